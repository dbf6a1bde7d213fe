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

    // dst[i] = src[T[i]] for the 256 entries, T being the identity spread
    // between black and white (with the contrast taken off both ends),
    // moved by offset and clamped to 0..255, then raised to 1 / gamma.
    static void MakeSpecialGamma(const u8* src, u8* dst, double gamma, int offset, int contrast, int white,
                                 int black);
};
