// A model with the rules of CKR180 in a class of its own, beside the KR180
// family rather than in it.
#pragma once

#include "CInterleavedDuplexScanner.h"

class CLP9810 : public CInterleavedDuplexScanner {
public:
    CLP9810();
    explicit CLP9810(const Device_Features* list);

    // A new model object; an allocation failure is passed on as
    // std::bad_alloc.
    static CScanner* Create();

    // Slot 18. As CKR180: kept 200, 300 and 600 dpi, the others scanned at
    // the next of them and scaled back.
    void InitializeNewScanParameter() override;
};
