// A model with the resolutions of CKR180_DPI200with300X200 whose device
// JPEG colour is sampled 4:4:4.
#pragma once

#include "CKR180_DPI200with300X200.h"

class CKR590GX : public CKR180_DPI200with300X200 {
public:
    CKR590GX();
    explicit CKR590GX(const Device_Features* list);

    // A new model object; an allocation failure is passed on as
    // std::bad_alloc.
    static CScanner* Create();

    // Slot 18. As its base, colour becoming device JPEG 0x5000004.
    void InitializeNewScanParameter() override;
};
