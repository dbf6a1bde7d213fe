// A model of the family with its own features; otherwise the registered model.
#pragma once

#include "CKR410.h"

class CMQT7200 : public CKR410 {
public:
    CMQT7200();
    explicit CMQT7200(const Device_Features* list);

    // A new model object; an allocation failure is passed on as
    // std::bad_alloc.
    static CScanner* Create();
};
