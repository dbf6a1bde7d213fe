/*
 * Maps the first three bytes of each pixel through gamma tables, one table per byte position. Init
 * refuses line sizes that Do could not divide by, and Do handles whole lines in one pass.
 */
#include "StageSWGamma.h"

#include <cstring>

#include "CImageProcess_Parameter.h"
#include "StagePixelHelpers.h"

namespace {

u64 LineBytes(const CImageProcess_Parameter_SWGamma* rec) {
    return static_cast<u64>(rec->dwSamplesPerPixel) * rec->dwPixelsPerLine;
}

} // namespace

void InitSWGamma(CImageProcess_StageInformation* info) {
    stagepixel::CheckLineSize(
        info, LineBytes(static_cast<const CImageProcess_Parameter_SWGamma*>(info->pParameter)));
}

void ResetSWGamma(CImageProcess_StageInformation*) {}

void DoSWGamma(CImageProcess_StageInformation* info) {
    const auto* rec = static_cast<const CImageProcess_Parameter_SWGamma*>(info->pParameter);
    const u64 lineBytes = LineBytes(rec);
    // Rounds down to whole lines, and so to whole pixels, which keeps the loops below within the
    // block.
    const u32 bytes = static_cast<u32>(info->dwInputSize / lineBytes * lineBytes);
    if (!CImageProcess::ResizeStageBuffer(info, bytes)) {
        return;
    }
    const u32 samples = rec->dwSamplesPerPixel;
    const u32 mapped = samples < 3 ? samples : 3;
    const u8* in = info->pInput;
    u8* out = info->pOutput;
    // Copying first keeps bytes beyond the third; done after the mapping, it would overwrite the
    // mapped values.
    if (samples > mapped) {
        std::memcpy(out, in, bytes);
    }
    for (u32 at = 0; at < bytes; at += samples) {
        for (u32 j = 0; j < mapped; ++j) {
            out[at + j] = rec->bGammaTable[j][in[at + j]];
        }
    }
    info->dwOutputSize = bytes;
}
