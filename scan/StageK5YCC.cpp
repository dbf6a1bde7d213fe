/*
 * Converts between 3-byte colour pixels and 6-byte groups that describe a 2x2 square: four luma
 * bytes, then one Cr and one Cb shared by the four pixels. Both directions therefore work on pairs
 * of lines and drop an input remainder that fills no pair. Towards colour, Init prepares integer
 * coefficients once and Do applies them; the other way, RGBtoYCrCb works in doubles straight from
 * the record.
 */
#include "StageK5YCC.h"

#include <cmath>
#include <cstring>

#include "CImageProcess_Parameter.h"
#include "StagePixelHelpers.h"

namespace {

// Has to match the 2000 written out in ComputeYCCCoefficients, since it is stored beside those
// coefficients as their divisor.
constexpr i32 kYCCDivisor = 2000;

} // namespace

// Solves the luma equation for each colour, scaled by 2000. Parts of 0.25, 0.5 and 0.25 give c0 =
// 3000, c2 = -1500, c3 = -1500 and c5 = 3000; c1 and c4 are 0 because red doesn't depend on Cb,
// nor blue on Cr.
void ComputeYCCCoefficients(const CImageProcess_Parameter_YCCToC24* rec, CImageProcess_YCCCoefficients* k) {
    const double kr = rec->fYCCRPart;
    const double kg = rec->fYCCGPart;
    const double kb = rec->fYCCBPart;
    k->c0 = stagepixel::TruncToI32((2 - 2 * kr) * 2000);
    k->c1 = 0;
    k->c2 = stagepixel::TruncToI32(((kr - kr * kr) * -2 / kg) * 2000);
    k->c3 = stagepixel::TruncToI32(((kb - kb * kb) * -2 / kg) * 2000);
    k->c4 = 0;
    k->c5 = stagepixel::TruncToI32((2 - 2 * kb) * 2000);
    k->lDivisor = kYCCDivisor;
}

// Works in place: the pointers bring in red, green and blue and take back luma, Cr and Cb. Luma is
// limited to 0 to 255, but Cr and Cb are computed from the unlimited y.
void RGBtoYCrCb(const CImageProcess_Parameter_C24ToK5YCC* rec, i32* R, i32* G, i32* B) {
    const double kr = rec->fYCCRPart;
    const double kb = rec->fYCCBPart;
    const double y = kr * *R + rec->fYCCGPart * *G + kb * *B;
    // Cr and Cb stay signed here. Once narrowed to a byte, an offset of -128 is the same as one of
    // +128, as the two differ by 256.
    const i32 cr = stagepixel::TruncToI32((*R - y) / (2 - 2 * kr) - 128);
    const i32 cb = stagepixel::TruncToI32((*B - y) / (2 - 2 * kb) - 128);
    i32 luma;
    if (y > 255) {
        luma = 255;
    } else if (y < 0) {
        luma = 0;
    } else {
        luma = static_cast<i32>(y);
    }
    *R = luma;
    *G = cr;
    *B = cb;
}

void InitK5YCCToC24(CImageProcess_StageInformation* info) {
    const auto* rec = static_cast<const CImageProcess_Parameter_YCCToC24*>(info->pParameter);
    // Half the line is the number of groups per line pair; the stage
    // divides by it.
    if (rec->Pixel < 2 || !stagepixel::CheckLineSize(info, 6 * static_cast<u64>(rec->Pixel))) {
        info->lError = TL_STATUS_PARAMETER_ERROR;
        return;
    }
    if (!CImageProcess::AllocateStageWork(info, sizeof(CImageProcess_YCCCoefficients))) {
        // This stage reports its own code for a failed allocation.
        info->lError = stagepixel::kYCCInitNoMemory;
        return;
    }
    ComputeYCCCoefficients(rec, static_cast<CImageProcess_YCCCoefficients*>(info->pWork));
}

void ResetK5YCCToC24(CImageProcess_StageInformation*) {}

void DoK5YCCToC24(CImageProcess_StageInformation* info) {
    const auto* rec = static_cast<const CImageProcess_Parameter_YCCToC24*>(info->pParameter);
    const auto* k = static_cast<const CImageProcess_YCCCoefficients*>(info->pWork);
    const std::size_t pixel = rec->Pixel;
    const std::size_t groups = pixel / 2;
    // Each pair takes 6 bytes per group. With Pixel 5 there are 2 groups, so a block of 30 bytes
    // holds 2 pairs of 12 and its last 6 bytes are unused.
    const std::size_t pairs = info->dwInputSize / (3 * groups) / 2;
    const std::size_t lineBytes = 3 * pixel;
    if (!stagepixel::ResizeOutput(info, static_cast<u64>(pairs) * 2 * lineBytes)) {
        return;
    }
    const u8* in = info->pInput;
    const bool gamma = rec->blApplyGamma != 0;
    for (std::size_t p = 0; p < pairs; ++p) {
        u8* top = info->pOutput + p * 2 * lineBytes;
        u8* bottom = top + lineBytes;
        for (std::size_t g = 0; g < groups; ++g, in += 6) {
            const i32 cr = in[4];
            const i32 cb = in[5];
            // Y0 top-left, Y1 bottom-left, Y2 top-right, Y3 bottom-right.
            u8* at[4] = {top + 6 * g, bottom + 6 * g, top + 6 * g + 3, bottom + 6 * g + 3};
            for (int i = 0; i < 4; ++i) {
                const i32 y = in[i];
                u8 r = stagepixel::ClampToByte(YCCChannel(y, k->c0, cr, k->c1, cb));
                u8 gr = stagepixel::ClampToByte(YCCChannel(y, k->c2, cr, k->c3, cb));
                u8 b = stagepixel::ClampToByte(YCCChannel(y, k->c4, cr, k->c5, cb));
                // The gamma tables are indexed by the colour value, so the clamp to a byte must
                // come first.
                if (gamma) {
                    r = rec->bGammaTable[1][r];
                    gr = rec->bGammaTable[2][gr];
                    b = rec->bGammaTable[3][b];
                }
                at[i][0] = r;
                at[i][1] = gr;
                at[i][2] = b;
            }
        }
        // An odd line has no group for its last pixel: it is written black
        // rather than left as whatever the buffer held.
        if (pixel % 2 != 0) {
            std::memset(top + lineBytes - 3, 0, 3);
            std::memset(bottom + lineBytes - 3, 0, 3);
        }
    }
    info->dwOutputSize = static_cast<u32>(pairs * 2 * lineBytes);
}

void InitC24ToK5YCC(CImageProcess_StageInformation* info) {
    const auto* rec = static_cast<const CImageProcess_Parameter_C24ToK5YCC*>(info->pParameter);
    stagepixel::CheckLineSize(info, 3 * static_cast<u64>(rec->Pixel));
}

void ResetC24ToK5YCC(CImageProcess_StageInformation*) {}

void DoC24ToK5YCC(CImageProcess_StageInformation* info) {
    const auto* rec = static_cast<const CImageProcess_Parameter_C24ToK5YCC*>(info->pParameter);
    const std::size_t lineBytes = 3 * static_cast<std::size_t>(rec->Pixel);
    const std::size_t pairs = info->dwInputSize / lineBytes / 2;
    // An odd line's last pixel belongs to no group and isn't read.
    const std::size_t groups = rec->Pixel / 2;
    if (!stagepixel::ResizeOutput(info, static_cast<u64>(pairs) * 6 * groups)) {
        return;
    }
    u8* out = info->pOutput;
    for (std::size_t p = 0; p < pairs; ++p) {
        const u8* top = info->pInput + 2 * p * lineBytes;
        const u8* bottom = top + lineBytes;
        for (std::size_t g = 0; g < groups; ++g, out += 6) {
            // Top-left, bottom-left, top-right, bottom-right.
            const u8* px[4] = {top + 6 * g, bottom + 6 * g, top + 6 * g + 3, bottom + 6 * g + 3};
            // Wide enough for the sum of four i32 values of any size.
            i64 crSum = 0;
            i64 cbSum = 0;
            for (int i = 0; i < 4; ++i) {
                i32 y = px[i][0];
                i32 cr = px[i][1];
                i32 cb = px[i][2];
                RGBtoYCrCb(rec, &y, &cr, &cb);
                out[i] = static_cast<u8>(y);
                crSum += cr;
                cbSum += cb;
            }
            // Averages the signed values first and then keeps the low byte: four grey pixels, with
            // parts that sum to 1, give -512 / 4 = -128, stored as 128.
            out[4] = static_cast<u8>(crSum / 4);
            out[5] = static_cast<u8>(cbSum / 4);
        }
    }
    info->dwOutputSize = static_cast<u32>(pairs * 6 * groups);
}
