// A model of the KR180 family with infrared and ultraviolet light and
// features of its own, scanning as CKR330UV does.
#pragma once

#include "CKR180_IRUV.h"

class CTL85CK : public CKR180_IRUV {
public:
    CTL85CK();
    explicit CTL85CK(const Device_Features* list);

    // A new model object; an allocation failure is passed on as
    // std::bad_alloc.
    static CScanner* Create();
};
