// A model with the rules of CKR180 in a class of its own, beside the KR180
// family like CLP9810.
#pragma once

#include "CInterleavedDuplexScanner.h"

class CCorvelQ70 : public CInterleavedDuplexScanner {
public:
    CCorvelQ70();
    explicit CCorvelQ70(const Device_Features* list);

    // A new model object; an allocation failure is passed on as
    // std::bad_alloc.
    static CScanner* Create();

    // Slot 18. As CKR180.
    void InitializeNewScanParameter() override;
};
