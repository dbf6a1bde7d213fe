/*
 * Adds a weighted share of the neighbours' errors to each pixel's darkness, compares the sum with
 * 128 and stores the remainder for later pixels. Two error rows swap roles after each line, and
 * the parity of dwLineCounter tells the next block which one holds the previous line. Init
 * allocates the rows, and Reset makes Do refill them.
 */
#include "StageG8ToErrorDiffusion.h"

#include <cstdlib>
#include <new>
#include <utility>

#include "CImageProcess_Parameter.h"
#include "StagePixelHelpers.h"

namespace {

using Work = CImageProcess_ErrorDiffusionWork;

// Below this contrast of a pixel's 2x2 neighbourhood the error is carried.
constexpr int kContrastLimit = 71;
// Row B's last entry is at index 2 x Pixel, so at least one spare entry is needed.
constexpr std::size_t kErrorSpare = 45;

} // namespace

void InitG8ToErrorDiffusion(CImageProcess_StageInformation* info) {
    const u32 pixel = static_cast<const CImageProcess_Parameter_Pixel*>(info->pParameter)->Pixel;
    if (!stagepixel::CheckLineSize(info, pixel)) {
        return;
    }
    if (!CImageProcess::AllocateStageWork(info, sizeof(Work))) {
        return;
    }
    auto* work = static_cast<Work*>(info->pWork);
    work->dwLineCounter = 0;
    work->pError = new (std::nothrow) i16[2 * static_cast<std::size_t>(pixel) + kErrorSpare]();
    if (work->pError == nullptr) {
        info->lError = TL_STATUS_NO_MEMORY;
    }
}

void ResetG8ToErrorDiffusion(CImageProcess_StageInformation* info) {
    static_cast<Work*>(info->pWork)->dwLineCounter = 0;
}

void DoG8ToErrorDiffusion(CImageProcess_StageInformation* info) {
    const std::size_t pixel = static_cast<const CImageProcess_Parameter_Pixel*>(info->pParameter)->Pixel;
    auto* work = static_cast<Work*>(info->pWork);
    const std::size_t lines = info->dwInputSize / pixel;
    u8* out = stagepixel::BeginBitOutput(info);
    if (out == nullptr) {
        return;
    }
    i16* e = work->pError;
    // At a page's start, -1 stands in for the missing line above: with Pixel 2 or more and low
    // contrast, the first pixel gets s = -1 - 5 - 3 - 7 = -16 and carries -1.
    if (work->dwLineCounter == 0) {
        for (std::size_t i = 0; i < 2 * pixel; ++i) {
            e[i] = -1;
        }
    }
    // Previous-line and current-line error rows.
    i16* prev = e;
    i16* cur = e + pixel;
    if (work->dwLineCounter % 2 != 0) {
        std::swap(prev, cur);
    }
    const u8* in = info->pInput;
    u64 bit = 0;
    for (std::size_t l = 0; l < lines; ++l) {
        const u8* line = in + l * pixel;
        // The block's last line is its own lower neighbour.
        const u8* next = l + 1 < lines ? line + pixel : line;
        for (std::size_t x = 0; x < pixel; ++x, ++bit) {
            const bool last = x + 1 == pixel;
            const int c = 255 - line[x];
            const int b = 255 - next[x];
            const int r = last ? c : 255 - line[x + 1];
            const int br = last ? b : 255 - next[x + 1];
            // For a line's last pixel r is c and br is b, so a vertical difference of 36 counts
            // twice, gives 72 and stops the error.
            const int d = std::abs(c - r) + std::abs(b - br) + std::abs(c - b) + std::abs(br - r);
            int carried = 0;
            if (d < kContrastLimit) {
                // Because errors sit one entry to the right, prev[x], prev[x + 1] and prev[x + 2]
                // belong to the upper left, upper and upper right pixels, and cur[x] to the left
                // one. The last pixel has no upper right, so prev[x] takes the weights 1 + 5 + 3 =
                // 9.
                const int s = last ? 9 * prev[x] + 7 * cur[x]
                                   : prev[x] + 5 * prev[x + 1] + 3 * prev[x + 2] + 7 * cur[x];
                carried = s / 16;
            }
            const i16 v = static_cast<i16>(c + carried);
            // A v of 200 stays dark and leaves -55; a v of 100 turns light and leaves 100. Stored
            // errors therefore stay within -127 to 127.
            if (v >= 256) {
                cur[x + 1] = 0;
            } else if (v >= 128) {
                cur[x + 1] = static_cast<i16>(v - 255);
            } else {
                cur[x + 1] = v < 0 ? 0 : v;
                stagepixel::ClearBit(out, bit);
            }
        }
        std::swap(prev, cur);
    }
    work->dwLineCounter += static_cast<u32>(lines);
}

void TerminateG8ToErrorDiffusion(CImageProcess_StageInformation* info) {
    if (info->pWork == nullptr) {
        return;
    }
    auto* work = static_cast<Work*>(info->pWork);
    delete[] work->pError;
    work->pError = nullptr;
}
