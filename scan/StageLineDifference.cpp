/*
 * Realigns three colours recorded on different lines by delaying each one by the number of lines
 * its skip falls short of the largest. Init sizes a delay ring per colour inside one allocation,
 * and Reset sets the starting state of a page before Do runs. Do first drops or stores lines until
 * every skip count is zero, then builds output lines from the rings and the current line. This
 * progress stays in the work block, so a page can arrive in several blocks.
 */
#include "StageLineDifference.h"

#include <algorithm>
#include <new>

#include "CImageProcess_Parameter.h"
#include "StageLines.h"

namespace {

struct LineDifferenceWork {
    bool blStarted;
    u32 dwToSkip[3];
    u32 dwRingBytes[3];
    u32 dwRingOffset[3];
    u8* pRing[3]; // inside pRings
    u8* pRings;
};

const CImageProcess_Parameter_LineDifference*
LineDifferenceRecord(const CImageProcess_StageInformation* info) {
    return static_cast<const CImageProcess_Parameter_LineDifference*>(info->pParameter);
}

// Lines the stage still takes in before its first output line.
u64 LinesBeforeStart(const LineDifferenceWork* w) {
    if (w->blStarted) {
        return 0;
    }
    u64 most = std::max({w->dwToSkip[0], w->dwToSkip[1], w->dwToSkip[2]});
    // With no skips one line is still used up, because DoLineDifference sets blStarted only after
    // it has handled a line.
    return most == 0 ? 1 : most;
}

void Advance(LineDifferenceWork* w, int c, u32 pixel) {
    w->dwRingOffset[c] += pixel;
    // Rings hold whole lines, so the offset lands exactly on the end and no line is split across
    // the wrap.
    if (w->dwRingOffset[c] >= w->dwRingBytes[c]) {
        w->dwRingOffset[c] = 0;
    }
}

} // namespace

void InitLineDifference(CImageProcess_StageInformation* info) {
    const CImageProcess_Parameter_LineDifference* p = LineDifferenceRecord(info);
    const u64 lineBytes = static_cast<u64>(p->Pixel) * 3;
    if (p->Pixel == 0 || !FitsStageBuffer(lineBytes)) {
        RefuseStageRecord(info);
        return;
    }
    const u64 most = std::max({p->dwSkipLines[0], p->dwSkipLines[1], p->dwSkipLines[2]});
    u64 ringBytes[3];
    u64 total = 0;
    for (int c = 0; c < 3; ++c) {
        // Skips of 0, 4 and 8 give rings of 8, 4 and 0 lines; the colour with the largest skip
        // needs no delay.
        ringBytes[c] = (most - p->dwSkipLines[c]) * p->Pixel;
        total += ringBytes[c];
    }
    if (!FitsStageBuffer(total)) {
        info->lError = TL_STATUS_NO_MEMORY;
        return;
    }
    if (!CImageProcess::AllocateStageWork(info, sizeof(LineDifferenceWork))) {
        return;
    }
    auto* w = static_cast<LineDifferenceWork*>(info->pWork);
    if (total != 0) {
        w->pRings = new (std::nothrow) u8[total];
        if (w->pRings == nullptr) {
            info->lError = TL_STATUS_NO_MEMORY;
            return;
        }
    }
    u64 offset = 0;
    for (int c = 0; c < 3; ++c) {
        w->dwRingBytes[c] = static_cast<u32>(ringBytes[c]);
        w->pRing[c] = ringBytes[c] != 0 ? w->pRings + offset : nullptr;
        offset += ringBytes[c];
        w->dwToSkip[c] = p->dwSkipLines[c];
    }
}

void ResetLineDifference(CImageProcess_StageInformation* info) {
    const CImageProcess_Parameter_LineDifference* p = LineDifferenceRecord(info);
    auto* w = static_cast<LineDifferenceWork*>(info->pWork);
    // Old ring bytes can stay, since the start-up lines overwrite each ring completely before it
    // is read.
    w->blStarted = false;
    for (int c = 0; c < 3; ++c) {
        w->dwToSkip[c] = p->dwSkipLines[c];
        w->dwRingOffset[c] = 0;
    }
}

void DoLineDifference(CImageProcess_StageInformation* info) {
    const CImageProcess_Parameter_LineDifference* p = LineDifferenceRecord(info);
    auto* w = static_cast<LineDifferenceWork*>(info->pWork);
    const u32 pixel = p->Pixel;
    const std::size_t lineBytes = static_cast<std::size_t>(pixel) * 3;
    const u32 lines = static_cast<u32>(info->dwInputSize / lineBytes);
    // Taken before the loop, which counts the skips down. The limit to lines keeps lines - before
    // from wrapping when a block ends during start-up.
    const u64 before = std::min<u64>(LinesBeforeStart(w), lines);
    if (!ResizeStageLines(info, lines - before, lineBytes)) {
        return;
    }
    u8* out = info->pOutput;
    for (u32 k = 0; k < lines; ++k) {
        const u8* in = info->pInput + k * lineBytes;
        if (!w->blStarted) {
            for (int c = 0; c < 3; ++c) {
                if (w->dwToSkip[c] != 0) {
                    --w->dwToSkip[c];
                } else if (w->dwRingBytes[c] != 0) {
                    u8* ring = w->pRing[c] + w->dwRingOffset[c];
                    for (u32 x = 0; x < pixel; ++x) {
                        ring[x] = in[3 * x + c];
                    }
                    Advance(w, c, pixel);
                }
            }
            w->blStarted = w->dwToSkip[0] == 0 && w->dwToSkip[1] == 0 && w->dwToSkip[2] == 0;
            continue;
        }
        for (int c = 0; c < 3; ++c) {
            if (w->dwRingBytes[c] == 0) {
                for (u32 x = 0; x < pixel; ++x) {
                    out[3 * x + c] = in[3 * x + c];
                }
                continue;
            }
            u8* ring = w->pRing[c] + w->dwRingOffset[c];
            for (u32 x = 0; x < pixel; ++x) {
                out[3 * x + c] = ring[x];
                ring[x] = in[3 * x + c];
            }
            Advance(w, c, pixel);
        }
        out += lineBytes;
    }
    info->dwOutputSize = static_cast<u32>((lines - before) * lineBytes);
}

void TerminateLineDifference(CImageProcess_StageInformation* info) {
    auto* w = static_cast<LineDifferenceWork*>(info->pWork);
    if (w == nullptr) {
        return;
    }
    // The pRing pointers lie inside this block and are not freed on their own.
    delete[] w->pRings;
    w->pRings = nullptr;
}
