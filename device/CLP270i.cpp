#include "CLP270i.h"

namespace {

// The tables the reshaping reads: 256 entries of two bytes, the second of
// each reshaped.
constexpr u32 kWideTableSize = 512;

// Offset and white point of each dropout colour on a grey scan, by
// ColorFilter 1 to 3.
struct GreyDrop {
    int lOffset;
    int lWhite;
};
constexpr GreyDrop kGreyDrops[] = {{31, 105}, {21, 71}, {15, 75}};

} // namespace

CLP270i::CLP270i() : CKR180(LP270iFeatures) {}

CLP270i::CLP270i(const Device_Features* list) : CKR180(list) {}

CScanner* CLP270i::Create() {
    return new CLP270i();
}

void CLP270i::AdjustSendingGammaTable(u8* table, u8 /*channel*/, u32 size, SCANPARAMETER_UNION* param) {
    // Line art and halftone keep their tables (their reshaping, white 255
    // and offset 0, is the identity), as does every other mode. The reshaping
    // takes 512 bytes; a smaller table is not read past its end, and a table
    // of another format is not reshaped.
    const u8 filter = param->ColorFilter;
    if (param->ScanMode != TL_COLOUR_GREY || filter < 1 || filter > 3 || size != kWideTableSize) {
        return;
    }
    const GreyDrop& drop = kGreyDrops[filter - 1];
    ApplySpecialGamma(table, 1, 2, drop.lOffset, drop.lWhite);
}
