/*
 * Clears one output bit for each input byte above the threshold, using the byte's index as the bit
 * number, so no line width is needed.
 */
#include "StageG8ToLineart.h"

#include "CImageProcess_Parameter.h"
#include "StagePixelHelpers.h"

void InitG8ToLineart(CImageProcess_StageInformation*) {}

void ResetG8ToLineart(CImageProcess_StageInformation*) {}

void DoG8ToLineart(CImageProcess_StageInformation* info) {
    const u8 threshold =
        static_cast<const CImageProcess_Parameter_G8ToLineart*>(info->pParameter)->bThreshold;
    u8* out = stagepixel::BeginBitOutput(info);
    if (out == nullptr) {
        return;
    }
    const u8* in = info->pInput;
    for (u32 i = 0; i < info->dwInputSize; ++i) {
        // A threshold of 255 leaves all pixels dark.
        if (in[i] > threshold) {
            stagepixel::ClearBit(out, i);
        }
    }
}
