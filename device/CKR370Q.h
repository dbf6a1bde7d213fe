// A model of the KR180 family that scans only 300 and 600 dpi as asked: a
// request of 200 dpi is scanned at 200 x 200 all the same and scaled.
#pragma once

#include "CKR180.h"

class CKR370Q : public CKR180 {
public:
    CKR370Q();
    explicit CKR370Q(const Device_Features* list);

    // A new model object; an allocation failure is passed on as
    // std::bad_alloc.
    static CScanner* Create();

    // Slot 18. Kept 300 and 600 dpi, the others at 200, 300 or 600.
    void InitializeNewScanParameter() override;
};
