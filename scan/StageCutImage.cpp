/*
 * Copies the kept middle of each line, and either skips a page's first lines or sends the page
 * through a ring buffer that returns each line dwCutTop lines later. Init turns the record into
 * byte counts and allocates the ring, Reset starts a page, and Do carries the page line and ring
 * positions from block to block until Terminate frees the ring.
 */
#include "StageCutImage.h"

#include <cstring>
#include <new>

#include "CImageProcess_Parameter.h"
#include "StageLines.h"

namespace {

struct CutImageWork {
    u32 dwPageLine;
    u32 dwLeftOffset; // bytes
    u32 dwRightCut;   // bytes
    u32 dwKeptBytes;
    u32 dwInputLineBytes;
    // Delay mode only: dwCutTop kept lines.
    u8* pRing;
    u32 dwRingBytes;
    u32 dwWrite;
    u32 dwRead;
};

const CImageProcess_Parameter_CutImage* CutRecord(const CImageProcess_StageInformation* info) {
    return static_cast<const CImageProcess_Parameter_CutImage*>(info->pParameter);
}

// A delay of 0 lines counts as plain mode, so it needs no ring.
bool DelayMode(const CImageProcess_Parameter_CutImage* p) {
    return p->blDelayCutTop != 0 && p->dwCutTop != 0;
}

} // namespace

void InitCutImage(CImageProcess_StageInformation* info) {
    const CImageProcess_Parameter_CutImage* p = CutRecord(info);
    const u64 unit = p->blColor != 0 ? 3 : 1;
    // Added in 64 bits so that two large cuts can't wrap round and pass the width check. Cuts
    // equal to Pixel are accepted and leave 0 kept bytes.
    const u64 cuts = static_cast<u64>(p->dwCutLeft) + p->dwCutRight;
    const u64 lineBytes = p->Pixel * unit;
    if (p->Pixel == 0 || cuts > p->Pixel || !FitsStageBuffer(lineBytes)) {
        RefuseStageRecord(info);
        return;
    }
    const u64 kept = (p->Pixel - cuts) * unit;
    const u64 ringBytes = DelayMode(p) ? kept * p->dwCutTop : 0;
    if (!FitsStageBuffer(ringBytes)) {
        info->lError = TL_STATUS_NO_MEMORY;
        return;
    }
    if (!CImageProcess::AllocateStageWork(info, sizeof(CutImageWork))) {
        return;
    }
    auto* w = static_cast<CutImageWork*>(info->pWork);
    w->dwLeftOffset = static_cast<u32>(p->dwCutLeft * unit);
    w->dwRightCut = static_cast<u32>(p->dwCutRight * unit);
    w->dwKeptBytes = static_cast<u32>(kept);
    w->dwInputLineBytes = static_cast<u32>(lineBytes);
    if (ringBytes != 0) {
        w->pRing = new (std::nothrow) u8[ringBytes];
        if (w->pRing == nullptr) {
            info->lError = TL_STATUS_NO_MEMORY;
            return;
        }
        w->dwRingBytes = static_cast<u32>(ringBytes);
    }
}

// The ring's bytes needn't be cleared: the first dwCutTop lines of a page only write, so a slot is
// filled before it is read.
void ResetCutImage(CImageProcess_StageInformation* info) {
    auto* w = static_cast<CutImageWork*>(info->pWork);
    w->dwPageLine = 0;
    w->dwWrite = 0;
    w->dwRead = 0;
}

void DoCutImage(CImageProcess_StageInformation* info) {
    const CImageProcess_Parameter_CutImage* p = CutRecord(info);
    auto* w = static_cast<CutImageWork*>(info->pWork);
    const u32 lines = info->dwInputSize / w->dwInputLineBytes;
    // Lines of this block at or past the cut.
    const u64 first = w->dwPageLine;
    // With dwCutTop 10 and 8 lines already seen, a block of 5 lines skips 2 and produces 3.
    u64 skipped = first >= p->dwCutTop ? 0 : p->dwCutTop - first;
    if (skipped > lines) {
        skipped = lines;
    }
    const u64 produced = lines - skipped;
    if (!ResizeStageLines(info, produced, w->dwKeptBytes)) {
        return;
    }
    const std::size_t kept = w->dwKeptBytes;
    u8* out = info->pOutput;
    for (u32 k = 0; k < lines; ++k) {
        const u8* in = info->pInput + static_cast<std::size_t>(k) * w->dwInputLineBytes + w->dwLeftOffset;
        const bool past = first + k >= p->dwCutTop;
        if (!DelayMode(p)) {
            if (past) {
                std::memcpy(out, in, kept);
                out += kept;
            }
            continue;
        }
        // No ring was allocated for empty lines, so it must not be touched.
        if (kept == 0) {
            continue;
        }
        if (past) {
            std::memcpy(out, w->pRing + w->dwRead, kept);
            out += kept;
            w->dwRead += w->dwKeptBytes;
            if (w->dwRead >= w->dwRingBytes) {
                w->dwRead = 0;
            }
        }
        std::memcpy(w->pRing + w->dwWrite, in, kept);
        w->dwWrite += w->dwKeptBytes;
        if (w->dwWrite >= w->dwRingBytes) {
            w->dwWrite = 0;
        }
    }
    w->dwPageLine += lines;
    info->dwOutputSize = static_cast<u32>(produced * kept);
}

// Copes with an Init that stopped early: without a work block there is nothing to free, and
// deleting a null pRing does nothing.
void TerminateCutImage(CImageProcess_StageInformation* info) {
    auto* w = static_cast<CutImageWork*>(info->pWork);
    if (w == nullptr) {
        return;
    }
    delete[] w->pRing;
    w->pRing = nullptr;
}
