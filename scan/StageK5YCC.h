// The stages between 24-bit colour and the device's K5 YCC layout:
// K5YCCToC24 (0x10) decodes it, C24ToK5YCC (0x11) codes colour into it.
//
// The layout codes a pair of lines as one group of six bytes per 2x2 block
// of pixels: the luma of the top-left, bottom-left, top-right and
// bottom-right pixel, then Cr and Cb shared by the four.
#pragma once

#include "CImageProcess.h"

struct CImageProcess_Parameter_C24ToK5YCC;
struct CImageProcess_Parameter_YCCToC24;

// Integer colour coefficients of a YCC-to-colour stage, truncated from the
// luma weights Kr, Kg, Kb: R = Y + c0 (Cr - 128), G = Y + c2 (Cr - 128) +
// c3 (Cb - 128), B = Y + c5 (Cb - 128), all over the divisor 2000.
struct CImageProcess_YCCCoefficients {
    i32 c0, c1, c2, c3, c4, c5;
    i32 lDivisor;
};

// Fills the coefficients from the record's weights.
void ComputeYCCCoefficients(const CImageProcess_Parameter_YCCToC24* rec, CImageProcess_YCCCoefficients* k);

// One colour of a YCC pixel before its clamp: (2000 Y + a (Cr - 128) +
// b (Cb - 128)) / 2000, the division truncating toward zero.
inline i64 YCCChannel(i32 y, i64 a, i32 cr, i64 b, i32 cb) {
    return (2000 * static_cast<i64>(y) + a * (cr - 128) + b * (cb - 128)) / 2000;
}

// Converts one pixel: Y, Cr and Cb come back in place of R, G and B. The
// luma is clamped to 0..255; Cr and Cb are the truncated values
// (R - Y) / (2 - 2 Kr) - 128 and (B - Y) / (2 - 2 Kb) - 128.
void RGBtoYCrCb(const CImageProcess_Parameter_C24ToK5YCC* rec, i32* R, i32* G, i32* B);

// K5YCCToC24: Pixel is the output pixels per line (at least 2; -2005
// otherwise). Its state is the coefficients; 123 when they cannot be had.
void InitK5YCCToC24(CImageProcess_StageInformation* info);
void ResetK5YCCToC24(CImageProcess_StageInformation* info);
void DoK5YCCToC24(CImageProcess_StageInformation* info);

// C24ToK5YCC: lines of Pixel colour pixels, taken in pairs; an odd last line
// and an odd last column are dropped. No state; Pixel 0 is refused (-2005).
void InitC24ToK5YCC(CImageProcess_StageInformation* info);
void ResetC24ToK5YCC(CImageProcess_StageInformation* info);
void DoC24ToK5YCC(CImageProcess_StageInformation* info);
