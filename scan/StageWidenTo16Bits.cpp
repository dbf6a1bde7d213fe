/*
 * Widens samples by writing each input byte twice; both stages share one routine, since the
 * doubling does not depend on how many channels a pixel has.
 */
#include "StageWidenTo16Bits.h"

#include "StagePixelHelpers.h"

namespace {

void DoubleEveryByte(CImageProcess_StageInformation* info) {
    const u32 n = info->dwInputSize;
    // The size is doubled in 64 bits so that it cannot wrap before ResizeOutput gets it.
    if (!stagepixel::ResizeOutput(info, 2 * static_cast<u64>(n))) {
        return;
    }
    const u8* in = info->pInput;
    u8* out = info->pOutput;
    for (u32 i = 0; i < n; ++i) {
        out[2 * static_cast<std::size_t>(i)] = in[i];
        out[2 * static_cast<std::size_t>(i) + 1] = in[i];
    }
    info->dwOutputSize = 2 * n;
}

} // namespace

void InitC24ToC48(CImageProcess_StageInformation*) {}
void ResetC24ToC48(CImageProcess_StageInformation*) {}
void DoC24ToC48(CImageProcess_StageInformation* info) {
    DoubleEveryByte(info);
}

void InitG8ToG16(CImageProcess_StageInformation*) {}
void ResetG8ToG16(CImageProcess_StageInformation*) {}
void DoG8ToG16(CImageProcess_StageInformation* info) {
    DoubleEveryByte(info);
}
