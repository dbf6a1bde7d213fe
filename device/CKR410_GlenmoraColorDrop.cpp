/*
 * Reshapes a gamma table in place before it is sent, with a white point and offset chosen from the
 * dropout filter and the scan mode. Other modes, filters and table sizes pass through unchanged.
 * Nothing is kept between calls, so each table is judged by its own parameters.
 */
#include "CKR410_GlenmoraColorDrop.h"

namespace {

constexpr u32 kTableEntries = 256;
constexpr u32 kWideTableSize = 512;

// The white points and offsets of the dropout colours.
constexpr int kOneBitOffset = 30;
constexpr int kOneBitWhiteFilter2 = 160;
constexpr int kOneBitWhiteFilter3 = 168;
constexpr int kGreyWhiteFilter2 = 220;
constexpr int kGreyWhiteFilter3 = 232;
constexpr u32 kDeviceJpegGreyMode = 0x6000002;

bool IsOneBitMode(u32 mode) {
    return mode == TL_COLOUR_LINEART || mode == TL_COLOUR_HALFTONE || mode == TL_COLOUR_LINEART_DYNAMIC ||
           mode == TL_COLOUR_ERROR_DIFFUSION;
}

bool IsGreyMode(u32 mode) {
    return mode == TL_COLOUR_GREY || mode == kDeviceJpegGreyMode;
}

} // namespace

CKR410_GlenmoraColorDrop::CKR410_GlenmoraColorDrop()
    : CKR410_GlenmoraColorDrop(KR410_GlenmoraColorDropFeatures) {}

CKR410_GlenmoraColorDrop::CKR410_GlenmoraColorDrop(const Device_Features* list) : CKR410(list) {
    InitializeVariables();
}

CScanner* CKR410_GlenmoraColorDrop::Create() {
    return new CKR410_GlenmoraColorDrop();
}

void CKR410_GlenmoraColorDrop::AdjustSendingGammaTable(u8* table, u8 /*channel*/, u32 size,
                                                       SCANPARAMETER_UNION* param) {
    const u8 filter = param->ColorFilter;
    const u32 mode = param->ScanMode;
    const bool oneBit = IsOneBitMode(mode);
    // Past this test the filter is 2 or 3 and the mode is one-bit or grey, so the two-way choices
    // below cover every case.
    if ((filter != 2 && filter != 3) || (!oneBit && !IsGreyMode(mode))) {
        // ColorFilter 1 is in the colour-drop set too, but leaves the table.
        return;
    }
    // The division below must give a step of 1 or 2; 1024 bytes, for instance, would give 4.
    if (size != kTableEntries && size != kWideTableSize) {
        return;
    }
    int white = 0;
    int offset = 0;
    // A halftone scan with filter 3 and 512 bytes gets white 168, offset 30 and step 2; a grey one
    // gets white 232 and keeps offset 0.
    if (oneBit) {
        white = filter == 2 ? kOneBitWhiteFilter2 : kOneBitWhiteFilter3;
        offset = kOneBitOffset;
    } else {
        white = filter == 2 ? kGreyWhiteFilter2 : kGreyWhiteFilter3;
    }
    // A 256-byte table whole, a 512-byte one at its even offsets.
    ApplySpecialGamma(table, 0, size / kTableEntries, offset, white);
}
