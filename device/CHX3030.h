// A model of the family with its own features; otherwise the registered model.
#pragma once

#include "CKR410.h"

class CHX3030 : public CKR410 {
public:
    CHX3030();
    explicit CHX3030(const Device_Features* list);

    // A new model object; an allocation failure is passed on as
    // std::bad_alloc.
    static CScanner* Create();
};
