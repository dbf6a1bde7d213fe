/*
 * Decodes groups of four input rows into two output lines, in colour or in grey. For colour, Init
 * puts the coefficients and lookup tables into the work block, so that Do needs only sums, one
 * division and one lookup per output byte; Do must not run unless Init succeeded. The grey stage
 * keeps no state and reads its gamma table straight from the record. Both work on whole groups and
 * set dwOutputSize once the output is written.
 */
#include "StageTrestleYCC422.h"

#include <cstring>

#include "CImageProcess_Parameter.h"
#include "StagePixelHelpers.h"

namespace {

using Work = CImageProcess_TrestleYCCWork;

// The table entry of a channel value. The standard weights keep every value
// within the table (-226 to 480); a value beyond it, from odd weights, reads
// the nearest end, which holds the same clamped result.
u8 Lookup(const u8* table, i64 v) {
    if (v < Work::kLookupFirst) {
        v = Work::kLookupFirst;
    } else if (v > Work::kLookupLast) {
        v = Work::kLookupLast;
    }
    // Shifts the range to start at 0: -384 reads entry 0 and 639 reads entry 1023, the last.
    return table[v - Work::kLookupFirst];
}

} // namespace

void InitTrestleYCC422ToC24(CImageProcess_StageInformation* info) {
    const auto* rec = static_cast<const CImageProcess_Parameter_YCCToC24*>(info->pParameter);
    // Two 3-byte output lines make 6 × Pixel bytes, more than the 4 × Pixel a group takes in.
    // Refusing Pixel 0 here also protects the division in Do.
    if (!stagepixel::CheckLineSize(info, 6 * static_cast<u64>(rec->Pixel))) {
        return;
    }
    if (!CImageProcess::AllocateStageWork(info, sizeof(Work))) {
        info->lError = stagepixel::kYCCInitNoMemory;
        return;
    }
    auto* work = static_cast<Work*>(info->pWork);
    ComputeYCCCoefficients(rec, &work->k);
    for (i32 v = Work::kLookupFirst; v <= Work::kLookupLast; ++v) {
        // The clamp comes before the gamma because a gamma table is indexed by a byte. For v =
        // 300, entry 684 holds the gamma of 255, or 255 itself without gamma.
        const u8 clamped = stagepixel::ClampToByte(v);
        for (int ch = 0; ch < 3; ++ch) {
            work->bLookup[ch][v - Work::kLookupFirst] =
                rec->blApplyGamma != 0 ? rec->bGammaTable[ch + 1][clamped] : clamped;
        }
    }
    for (i32 i = 0; i < 256; ++i) {
        work->lChromaOffset[i] = i - 128;
        work->lScaledLuma[i] = i * 2000;
    }
}

void ResetTrestleYCC422ToC24(CImageProcess_StageInformation*) {}

void DoTrestleYCC422ToC24(CImageProcess_StageInformation* info) {
    const auto* rec = static_cast<const CImageProcess_Parameter_YCCToC24*>(info->pParameter);
    const auto* work = static_cast<const Work*>(info->pWork);
    const std::size_t pixel = rec->Pixel;
    // Rows that do not fill a group of four are left out. With Pixel = 100 and 900 input bytes
    // there are 9 rows, so 2 groups give 1200 output bytes and the last row is not decoded.
    const std::size_t groups = info->dwInputSize / pixel / 4;
    if (!stagepixel::ResizeOutput(info, static_cast<u64>(groups) * 6 * pixel)) {
        return;
    }
    const CImageProcess_YCCCoefficients& k = work->k;
    for (std::size_t gi = 0; gi < groups; ++gi) {
        const u8* lumaTop = info->pInput + gi * 4 * pixel;
        const u8* lumaBottom = lumaTop + pixel;
        const u8* cbRow = lumaBottom + pixel;
        const u8* crRow = cbRow + pixel;
        u8* out[2] = {info->pOutput + gi * 6 * pixel, info->pOutput + gi * 6 * pixel + 3 * pixel};
        const u8* luma[2] = {lumaTop, lumaBottom};
        for (std::size_t x = 0; x < pixel; ++x) {
            // The chroma terms are worked out once per column and added to the luma of both lines;
            // a chroma byte of 128 adds nothing.
            const i64 cr = work->lChromaOffset[crRow[x]];
            const i64 cb = work->lChromaOffset[cbRow[x]];
            const i64 red = k.c0 * cr + k.c1 * cb;
            const i64 green = k.c2 * cr + k.c3 * cb;
            const i64 blue = k.c4 * cr + k.c5 * cb;
            for (int line = 0; line < 2; ++line) {
                const i64 y = work->lScaledLuma[luma[line][x]];
                u8* px = out[line] + 3 * x;
                px[0] = Lookup(work->bLookup[0], (y + red) / k.lDivisor);
                px[1] = Lookup(work->bLookup[1], (y + green) / k.lDivisor);
                px[2] = Lookup(work->bLookup[2], (y + blue) / k.lDivisor);
            }
        }
    }
    info->dwOutputSize = static_cast<u32>(groups * 6 * pixel);
}

void InitTrestleYCC422ToTrueGray(CImageProcess_StageInformation* info) {
    const auto* rec = static_cast<const CImageProcess_Parameter_TrueGray*>(info->pParameter);
    stagepixel::CheckLineSize(info, 4 * static_cast<u64>(rec->Pixel));
}

void ResetTrestleYCC422ToTrueGray(CImageProcess_StageInformation*) {}

void DoTrestleYCC422ToTrueGray(CImageProcess_StageInformation* info) {
    const auto* rec = static_cast<const CImageProcess_Parameter_TrueGray*>(info->pParameter);
    const std::size_t pixel = rec->Pixel;
    const std::size_t groups = info->dwInputSize / pixel / 4;
    if (!stagepixel::ResizeOutput(info, static_cast<u64>(groups) * 2 * pixel)) {
        return;
    }
    for (std::size_t gi = 0; gi < groups; ++gi) {
        // Only the first two rows of a group are read; the step of 4 × Pixel passes over the
        // chroma rows.
        const u8* in = info->pInput + gi * 4 * pixel;
        u8* out = info->pOutput + gi * 2 * pixel;
        if (rec->blApplyGamma != 0) {
            for (std::size_t i = 0; i < 2 * pixel; ++i) {
                out[i] = rec->bGammaTable[in[i]];
            }
        } else {
            std::memcpy(out, in, 2 * pixel);
        }
    }
    info->dwOutputSize = static_cast<u32>(groups * 2 * pixel);
}
