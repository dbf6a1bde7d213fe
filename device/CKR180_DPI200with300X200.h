// A model of the KR180 family that scans 300, 600 and 1200 dpi as asked and
// a request of 200 dpi or less at 300 x 200, scaling it back.
#pragma once

#include "CKR180.h"

class CKR180_DPI200with300X200 : public CKR180 {
public:
    CKR180_DPI200with300X200();
    explicit CKR180_DPI200with300X200(const Device_Features* list);

    // A new model object; an allocation failure is passed on as
    // std::bad_alloc.
    static CScanner* Create();

    // Slot 18. Kept 300, 600 and 1200 dpi; 200 dpi and below at 300 x 200,
    // the others at the next kept resolution.
    void InitializeNewScanParameter() override;
};
