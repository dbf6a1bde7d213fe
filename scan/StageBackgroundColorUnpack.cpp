/*
 * Turns interleaved 3-byte pixels into three planes, line by line, in an output as large as the
 * whole lines of the input. Init checks the line size that Do later divides by.
 */
#include "StageBackgroundColorUnpack.h"

#include "CImageProcess_Parameter.h"
#include "StagePixelHelpers.h"

void InitBackgroundColorUnpack(CImageProcess_StageInformation* info) {
    const auto* rec = static_cast<const CImageProcess_Parameter_Pixel*>(info->pParameter);
    stagepixel::CheckLineSize(info, 3 * static_cast<u64>(rec->Pixel));
}

void ResetBackgroundColorUnpack(CImageProcess_StageInformation*) {}

void DoBackgroundColorUnpack(CImageProcess_StageInformation* info) {
    const std::size_t pixel = static_cast<const CImageProcess_Parameter_Pixel*>(info->pParameter)->Pixel;
    const std::size_t lineBytes = 3 * pixel;
    // Bytes after the last whole line are dropped.
    const std::size_t lines = info->dwInputSize / lineBytes;
    if (!CImageProcess::ResizeStageBuffer(info, static_cast<u32>(lines * lineBytes))) {
        return;
    }
    for (std::size_t l = 0; l < lines; ++l) {
        const u8* in = info->pInput + l * lineBytes;
        u8* out = info->pOutput + l * lineBytes;
        for (std::size_t x = 0; x < pixel; ++x) {
            // With Pixel 2, the line a0 a1 a2 b0 b1 b2 becomes a0 b0 a1 b1 a2 b2.
            out[x] = in[3 * x];
            out[pixel + x] = in[3 * x + 1];
            out[2 * pixel + x] = in[3 * x + 2];
        }
    }
    info->dwOutputSize = static_cast<u32>(lines * lineBytes);
}
