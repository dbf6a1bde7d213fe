// A model with the resolutions of CKR180_DPI200with300X200 and its own
// features: without feature 65 it never scans as device JPEG.
#pragma once

#include "CKR180_DPI200with300X200.h"

class CRQWT : public CKR180_DPI200with300X200 {
public:
    CRQWT();
    explicit CRQWT(const Device_Features* list);

    // A new model object; an allocation failure is passed on as
    // std::bad_alloc.
    static CScanner* Create();
};
