// A model of the family that drops a colour in software for scans outside
// the colour modes: before a gamma table is sent, it is reshaped so that the
// dropped colour comes out lighter. Otherwise the registered model.
#pragma once

#include "CKR410.h"

class CKR410_GlenmoraColorDrop : public CKR410 {
public:
    CKR410_GlenmoraColorDrop();
    explicit CKR410_GlenmoraColorDrop(const Device_Features* list);

    // A new model object; an allocation failure is passed on as
    // std::bad_alloc.
    static CScanner* Create();

    // Slot 17. With a dropout colour (ColorFilter 2 or 3) on a line-art,
    // halftone, error-diffusion or grey scan, reshapes a 256-byte table, or
    // the bytes at even offsets of a 512-byte table; leaves every other
    // table as it is.
    void AdjustSendingGammaTable(u8* table, u8 channel, u32 size, SCANPARAMETER_UNION* param) override;
};
