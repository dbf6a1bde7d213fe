// The stages that decode the Trestle device's YCC 4:2:2 layout: each pair of
// output lines arrives as four rows of Pixel bytes (luma of the top line,
// luma of the bottom line, Cb, Cr; a column's chroma serves both lines).
// TrestleYCC422ToC24 (0x1D) makes two lines of 24-bit colour of them,
// TrestleYCC422ToTrueGray (0x1E) keeps the two luma rows.
#pragma once

#include "CImageProcess.h"
#include "StageK5YCC.h"

// State of TrestleYCC422ToC24: the coefficients, one table per output
// channel indexed by a channel value from kLookupFirst to kLookupLast (the
// clamp to 0..255 and the gamma in one step), the chroma offsets (i - 128)
// and the scaled lumas (i x 2000).
struct CImageProcess_TrestleYCCWork {
    static constexpr i32 kLookupFirst = -384;
    static constexpr i32 kLookupLast = 639;
    CImageProcess_YCCCoefficients k;
    u8 bLookup[3][kLookupLast - kLookupFirst + 1];
    i32 lChromaOffset[256];
    i32 lScaledLuma[256];
};

// Record CImageProcess_Parameter_YCCToC24; Pixel 0 is refused (-2005), 123
// when the state cannot be had.
void InitTrestleYCC422ToC24(CImageProcess_StageInformation* info);
void ResetTrestleYCC422ToC24(CImageProcess_StageInformation* info);
void DoTrestleYCC422ToC24(CImageProcess_StageInformation* info);

// Record CImageProcess_Parameter_TrueGray; no state; Pixel 0 is refused
// (-2005).
void InitTrestleYCC422ToTrueGray(CImageProcess_StageInformation* info);
void ResetTrestleYCC422ToTrueGray(CImageProcess_StageInformation* info);
void DoTrestleYCC422ToTrueGray(CImageProcess_StageInformation* info);
