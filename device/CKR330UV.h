// A model of the KR180 family with infrared and ultraviolet light.
#pragma once

#include "CKR180_IRUV.h"

class CKR330UV : public CKR180_IRUV {
public:
    CKR330UV();
    explicit CKR330UV(const Device_Features* list);

    // A new model object; an allocation failure is passed on as
    // std::bad_alloc.
    static CScanner* Create();
};
