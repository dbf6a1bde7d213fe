// Helpers shared by the stages that work on whole lines: the refusal of a
// record the stage cannot work with, and an output buffer sized for a number
// of lines whose byte count is checked before it is asked for.
#pragma once

#include <cstddef>
#include <cstdint>

#include "CImageProcess.h"
#include "tlstatus.h"

// Marks the stage's record as refused (a size the stage would divide by, a
// cut larger than its line, a table index beyond its line).
inline void RefuseStageRecord(CImageProcess_StageInformation* info) {
    info->lError = TL_STATUS_PARAMETER_ERROR;
}

// True when a count of bytes fits a stage buffer (the chain adds 32 bytes).
inline bool FitsStageBuffer(u64 bytes) {
    return bytes <= UINT32_MAX - 32u;
}

// Gives the stage an output buffer for lines × lineBytes bytes; a product
// that no buffer can hold fails like an allocation (-2006).
inline bool ResizeStageLines(CImageProcess_StageInformation* info, u64 lines, u64 lineBytes) {
    if (lineBytes != 0 && lines > UINT64_MAX / lineBytes) {
        info->lError = TL_STATUS_NO_MEMORY;
        return false;
    }
    u64 bytes = lines * lineBytes;
    if (!FitsStageBuffer(bytes)) {
        info->lError = TL_STATUS_NO_MEMORY;
        return false;
    }
    return CImageProcess::ResizeStageBuffer(info, static_cast<u32>(bytes));
}

// Runs lineFn(in, out) over every whole line of inBytes in the stage's
// input, each giving outBytes of output (a rest shorter than a line is not
// output), and sets the output size.
template <class LineFn>
void MapStageLines(CImageProcess_StageInformation* info, std::size_t inBytes, std::size_t outBytes,
                   LineFn lineFn) {
    const std::size_t lines = info->dwInputSize / inBytes;
    if (!ResizeStageLines(info, lines, outBytes)) {
        return;
    }
    for (std::size_t k = 0; k < lines; ++k) {
        lineFn(info->pInput + k * inBytes, info->pOutput + k * outBytes);
    }
    info->dwOutputSize = static_cast<u32>(lines * outBytes);
}
