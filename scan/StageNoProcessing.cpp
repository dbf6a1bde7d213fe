/*
 * Passes each block on unchanged, including any partial line, by copying it into an output buffer
 * of the same size.
 */
#include "StageNoProcessing.h"

#include <cstring>

void InitNoProcessing(CImageProcess_StageInformation*) {}

void ResetNoProcessing(CImageProcess_StageInformation*) {}

void DoNoProcessing(CImageProcess_StageInformation* info) {
    if (!CImageProcess::ResizeStageBuffer(info, info->dwInputSize)) {
        return;
    }
    // memcpy requires valid pointers even for a length of zero.
    if (info->dwInputSize != 0) {
        std::memcpy(info->pOutput, info->pInput, info->dwInputSize);
    }
    info->dwOutputSize = info->dwInputSize;
}
