// A model of the KR150S family that rounds its pixel count up, and whose
// device never offers device JPEG: its inquiry record is kept without the
// JPEG bits.
#pragma once

#include "CKR150S.h"

class CRQMB : public CKR150S {
public:
    CRQMB();
    explicit CRQMB(const Device_Features* list);

    // A new model object; an allocation failure is passed on as
    // std::bad_alloc.
    static CScanner* Create();

    // Slot 0. Keeps the record as the base does, with the device-JPEG bits
    // of the scan modes (grey 0x010000 and colour 0x001000) cleared in the
    // kept copy; the caller's record is not changed.
    bool SetInquiryData(u8* inquiry, u32 size) override;
    // Slot 18. As CKR150S with the pixel count rounded up.
    void InitializeNewScanParameter() override;
};
