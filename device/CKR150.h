// A model of the NV2860 family that scans a request of 200 dpi or less at
// 300 x 200, and cuts the alignment padding after a resolution change too.
#pragma once

#include "CNV2860.h"

class CKR150 : public CNV2860 {
public:
    CKR150();
    explicit CKR150(const Device_Features* list);

    // A new model object; an allocation failure is passed on as
    // std::bad_alloc.
    static CScanner* Create();

    // Slot 18. Kept 300, 600 and 1200 dpi; 200 dpi and below at 300 x 200,
    // the others at the next kept resolution; the padding of the new width
    // cut on the scan method's side.
    void InitializeNewScanParameter() override;
};
