// Small helpers of the pixel-coding stages (widening, grey, YCC, gamma,
// plane split, line art, halftone, error diffusion): sized output buffers,
// the checked line sizes of their Init entries, number conversions that stay
// defined for any record value, and the 1-bit output they share.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "CImageProcess.h"
#include "TLDrvTypes.h"
#include "tlstatus.h"

namespace stagepixel {

// Init code of the two YCC-to-colour stages when their state block cannot be
// had (the other stages report -2006).
inline constexpr i32 kYCCInitNoMemory = 123;

// Gives the stage an output buffer for n bytes; a size that does not fit the
// stage's 32-bit sizes cannot be had (-2006), like a failed allocation.
inline bool ResizeOutput(CImageProcess_StageInformation* info, u64 n) {
    if (n > UINT32_MAX) {
        info->lError = TL_STATUS_NO_MEMORY;
        return false;
    }
    return CImageProcess::ResizeStageBuffer(info, static_cast<u32>(n));
}

// Checks a line size an Init entry computes from its record: a line of 0
// bytes, or one that does not fit 32 bits, would make the stage divide by 0
// or count wrong lines. Refused with -2005.
inline bool CheckLineSize(CImageProcess_StageInformation* info, u64 lineBytes) {
    if (lineBytes == 0 || lineBytes > UINT32_MAX) {
        info->lError = TL_STATUS_PARAMETER_ERROR;
        return false;
    }
    return true;
}

// A double truncated toward zero to a 32-bit integer; values beyond the
// range give its ends and NaN gives 0 (a plain conversion of such values is
// undefined).
inline i32 TruncToI32(double v) {
    if (std::isnan(v)) {
        return 0;
    }
    if (v >= 2147483647.0) {
        return INT32_MAX;
    }
    if (v <= -2147483648.0) {
        return INT32_MIN;
    }
    return static_cast<i32>(v);
}

// The same to an unsigned 32-bit integer: negative values and NaN give 0.
inline u32 TruncToU32(double v) {
    if (std::isnan(v) || v <= 0.0) {
        return 0;
    }
    if (v >= 4294967295.0) {
        return UINT32_MAX;
    }
    return static_cast<u32>(v);
}

inline u8 ClampToByte(i64 v) {
    return static_cast<u8>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// The 1-bit output of the line-art, halftone and error-diffusion stages:
// one bit per pixel, the top bit of each byte first, 1 for a dark pixel.
// The buffer starts all dark (0xFF) and each light pixel clears its bit; the
// bits of a block run on from line to line. The output size is the input
// size over 8; the byte of a trailing group of fewer than 8 pixels lies
// within the buffer's slack. Null when the buffer cannot be had.
inline u8* BeginBitOutput(CImageProcess_StageInformation* info) {
    u32 bytes = info->dwInputSize / 8;
    if (!CImageProcess::ResizeStageBuffer(info, bytes)) {
        return nullptr;
    }
    std::memset(info->pOutput, 0xFF, static_cast<std::size_t>(bytes) + 1);
    info->dwOutputSize = bytes;
    return info->pOutput;
}

inline void ClearBit(u8* out, u64 bit) {
    out[bit >> 3] = static_cast<u8>(out[bit >> 3] & ~(0x80u >> (bit & 7)));
}

} // namespace stagepixel
