// A model of the KR180 family that drops a colour on grey scans by the
// gamma tables it sends: with a dropout colour the tables are reshaped so
// that the dropped colour comes out white.
#pragma once

#include "CKR180.h"

class CLP270i : public CKR180 {
public:
    CLP270i();
    explicit CLP270i(const Device_Features* list);

    // A new model object; an allocation failure is passed on as
    // std::bad_alloc.
    static CScanner* Create();

    // Slot 17. On a grey scan (ScanMode 2) with ColorFilter 1, 2 or 3,
    // reshapes the bytes at odd offsets of a 512-byte table; every other
    // scan, and a table of any other size, keeps its table as it is.
    void AdjustSendingGammaTable(u8* table, u8 channel, u32 size, SCANPARAMETER_UNION* param) override;
};
