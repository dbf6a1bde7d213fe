// The scan records a model object keeps: the host's scan parameters as the
// host set them, the device-side parameters derived from them (same layout),
// and the device image-processing record of each paper side with the two
// flags the host's image-processing settings raise. Every record is copied
// whole; nothing is converted.
#pragma once

#include "TLDrvTypes.h"
#include "tlscan.h"

// Sides of the host's image-processing settings (TLSetHWProcess).
enum : int {
    kHWSideBoth = 0,
    kHWSideFront = 1,
    kHWSideRear = 2,
};

// Indexes of the kept image-processing records.
enum : int {
    kHWRecordFront = 0,
    kHWRecordRear = 1,
};

class CHostScanRecords {
public:
    CHostScanRecords() { Clear(); }

    // Every record and flag 0.
    void Clear();

    void SetAPScanParameter(const SCANPARAMETER_UNION* param);
    void GetAPScanParameter(SCANPARAMETER_UNION* out) const;
    // The device-side parameters.
    void GetNewScanParameter(SCANPARAMETER_UNION* out) const;

    // Side 0 stores the record as front and rear record, side 1 as the front
    // record, side 2 as the rear record; another side stores nothing and
    // gives false.
    bool SetAPHWImageProcParm(const HWIMAGEPROCPARAMETER_UNION* parm, int side);
    // Copies record k (0 front, 1 rear) out; another k clears out and gives
    // false.
    bool GetAPHWImageProcParm(HWIMAGEPROCPARAMETER_UNION* out, int k) const;

    SCANPARAMETER_UNION APScanParameter;
    SCANPARAMETER_UNION FWScanParameter;
    u8 blHWProcessOn;   // the host turned the device's image processing on
    u8 blHWImageDeform; // the host's settings may change the page's size or shape
    HWIMAGEPROCPARAMETER_UNION APHWImageProcParm[2];
};
