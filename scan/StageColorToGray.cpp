#include "StageColorToGray.h"

#include "CImageProcess_Parameter.h"
#include "StagePixelHelpers.h"

namespace {

constexpr u32 kWeightScale = 10000;

// Grey of the pixels of the block, each written Copies times.
template <u32 Copies> void ColorToGray(CImageProcess_StageInformation* info) {
    const auto* work = static_cast<const CImageProcess_ColorToGrayWork*>(info->pWork);
    const u32 pixels = info->dwInputSize / 3;
    if (!stagepixel::ResizeOutput(info, static_cast<u64>(pixels) * Copies)) {
        return;
    }
    const u8* in = info->pInput;
    u8* out = info->pOutput;
    if (work->bWeighted != 0) {
        const u32 wR = work->dwWeightR;
        const u32 wG = work->dwWeightG;
        const u32 wB = work->dwWeightB;
        for (u32 i = 0; i < pixels; ++i, in += 3, out += Copies) {
            // Unsigned 32-bit arithmetic: the sum wraps, the quotient's low
            // byte is the grey. The divisor is always kWeightScale, which
            // lets the division be a multiplication.
            u32 sum = in[0] * wR + in[1] * wG + in[2] * wB;
            u8 g = static_cast<u8>(sum / kWeightScale);
            for (u32 c = 0; c < Copies; ++c) {
                out[c] = g;
            }
        }
    } else {
        const u32 channel = work->bChannel;
        for (u32 i = 0; i < pixels; ++i, in += 3, out += Copies) {
            for (u32 c = 0; c < Copies; ++c) {
                out[c] = in[channel];
            }
        }
    }
    info->dwOutputSize = pixels * Copies;
}

} // namespace

void InitColorToGray(CImageProcess_StageInformation* info) {
    const auto* rec = static_cast<const CImageProcess_Parameter_ColorToGray*>(info->pParameter);
    // A filter beyond the third byte would read the next pixel's bytes (and
    // past the block at its last pixel).
    if (rec->ColorFilter > 3) {
        info->lError = TL_STATUS_PARAMETER_ERROR;
        return;
    }
    if (!CImageProcess::AllocateStageWork(info, sizeof(CImageProcess_ColorToGrayWork))) {
        return;
    }
    auto* work = static_cast<CImageProcess_ColorToGrayWork*>(info->pWork);
    work->dwDivisor = kWeightScale;
    if (rec->ColorFilter != 0) {
        work->bWeighted = 0;
        work->bChannel = static_cast<u8>(rec->ColorFilter - 1);
        return;
    }
    work->bWeighted = 1;
    work->dwWeightR = stagepixel::TruncToU32(rec->CofficientR * 10000.0);
    work->dwWeightG = stagepixel::TruncToU32(rec->CofficientG * 10000.0);
    work->dwWeightB = stagepixel::TruncToU32(rec->CofficientB * 10000.0);
}

void ResetC24ToG8(CImageProcess_StageInformation*) {}
void DoC24ToG8(CImageProcess_StageInformation* info) {
    ColorToGray<1>(info);
}

void ResetC24ToG16(CImageProcess_StageInformation*) {}
void DoC24ToG16(CImageProcess_StageInformation* info) {
    ColorToGray<2>(info);
}
