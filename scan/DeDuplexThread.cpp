#include "DeDuplexThread.h"

#include <algorithm>
#include <cstdint>

#include "CExtPipe.h"
#include "CScanner.h"
#include "CScannerManagerScannerItem.h"
#include "JobThread.h"
#include "PipePacket.h"
#include "TLDrvThreadType.h"
#include "dbg.h"
#include "tlscan.h"
#include "tlstatus.h"

namespace {

// Job start gives the packet buffer four transfers.
constexpr u64 kBufferTransfers = 4;
// Transfer modes whose last packet of a page may end in a partial unit pair.
constexpr u32 kDuplexModeFinalPair = 2;
constexpr u32 kDuplexModeFinalPairWithFiller = 3;

// One run of the duplex splitter over its job.
class CDuplexSplitter {
public:
    explicit CDuplexSplitter(CScannerManagerScannerItem* item);

    void Run();

private:
    bool Cancelled() { return JobCancelled(pItem); }
    // Passes a packet other than image data to the front output. False when
    // it could not be passed on.
    bool Forward(const PIPEPACKET_HEADER& h);
    // Splits the data packet whose payload is in the buffer. False when an
    // output took no more bytes.
    bool Split(PIPEPACKET_HEADER h);
    // Grows the rear output until it can take bytes more without waiting for
    // its reader; false when it cannot grow.
    bool MakeRoomOnRear(u32 bytes);
    // The job cannot go on: the front reader gets an error and the job's end,
    // the rear reader a pipe that has ended, the device-read thread an input
    // that nobody reads any more.
    void Fail();
    void ResetUnit() {
        dwUnit = pItem->dwDeMuxUnit;
        dwGap = 0;
    }

    CScannerManagerScannerItem* pItem;
    CExtPipe* pIn;
    CExtPipe* pFront;
    CExtPipe* pRear;
    u8* pBuffer;
    u32 dwCapacity;
    u32 dwMode;
    bool blUnknownLength;

    u32 dwUnit = 0; // bytes of each side in the current step
    u32 dwGap = 0;  // filler between a final front part and its rear part
    bool blRearOn = true;
    bool blCancelled = false;
    u8 bMediaStatus = 0;
};

CDuplexSplitter::CDuplexSplitter(CScannerManagerScannerItem* item)
    : pItem(item), pIn(item->pFrontIOPipe), pFront(item->pFrontDeDuplexOutPipe),
      pRear(item->pRearDeDuplexOutPipe), pBuffer(item->pRearIOBuffer),
      dwCapacity(static_cast<u32>(std::min<u64>(u64{item->dwTransferSize} * kBufferTransfers, UINT32_MAX))),
      dwMode(item->dwDuplexMode) {
    SCANPARAMETER_UNION dev;
    item->pScanner->GetNewScanParameter(&dev);
    blUnknownLength = dev.LineNum == TL_LINENUM_UNKNOWN;
    ResetUnit();
}

void CDuplexSplitter::Fail() {
    DbgPrintf(1, "DeMuxThread: the job's packets cannot be passed on");
    pIn->Abort();
    WriteFailureAndJobEnd(pFront, bMediaStatus, TL_STATUS_SYSTEM_ERROR);
    // The rear reader takes raw bytes only: an ended pipe is what wakes it.
    pRear->Abort();
}

bool CDuplexSplitter::MakeRoomOnRear(u32 bytes) {
    while (pRear->IsBufferFull(bytes)) {
        if (!pRear->EnlargeBuffer(bytes)) {
            return false;
        }
    }
    return true;
}

bool CDuplexSplitter::Forward(const PIPEPACKET_HEADER& h) {
    DbgPrintf(1, "DeMuxThread: Forward Packet (Type=%d)", h.dwType);
    if (!pIn->Read(h.dwSize, pBuffer)) {
        return false;
    }
    ConsumedEndOfPage(pIn, h.dwType);
    if (!WritePipePacket(pFront, h, pBuffer)) {
        return false;
    }
    if (IsEndOfPagePacket(h.dwType)) {
        pFront->IncreasePageCount();
        ResetUnit();
    }
    return true;
}

bool CDuplexSplitter::Split(PIPEPACKET_HEADER h) {
    const u32 size = h.dwSize;
    const u32 half = h.dwEffectiveSize / 2;
    const bool lastOfPage = h.blLastOfPage != 0;
    h.dwSize = half;
    h.dwEffectiveSize = half;
    // A page of unknown length may run far ahead of the rear reader, which
    // only starts on the rear page once the front page is delivered: the rear
    // output grows instead of holding the front side back.
    if (blUnknownLength && blRearOn && !MakeRoomOnRear(half)) {
        DbgPrintf(1, "DeMuxThread: the rear pipe cannot grow, rear output stops");
        h.lStatusLong = TL_STATUS_NO_MEMORY;
        blRearOn = false;
    }
    if (!pFront->Write(sizeof h, reinterpret_cast<const u8*>(&h))) {
        return false;
    }
    // Each step takes one unit of each side. The effective size is at most
    // the payload, so the front parts are always there whole; only the rear
    // part of a packet that holds less than its units is cut to what is
    // there. A unit of 0 takes the packet in one step.
    bool rearFailed = false;
    u32 pos = 0;
    u32 rest = half;
    while (rest > 0) {
        if (lastOfPage && (dwMode == kDuplexModeFinalPair || dwMode == kDuplexModeFinalPairWithFiller) &&
            rest < dwUnit) {
            dwGap = dwMode == kDuplexModeFinalPairWithFiller ? dwUnit - rest : 0;
            dwUnit = rest;
        }
        const u32 unit = dwUnit != 0 ? std::min(dwUnit, rest) : rest;
        const u32 front = std::min(unit, size - pos);
        if (!pFront->Write(front, pBuffer + pos)) {
            return false;
        }
        pos += front;
        pos += std::min(dwGap, size - pos);
        const u32 rear = std::min(unit, size - pos);
        if (blRearOn && !pRear->Write(rear, pBuffer + pos)) {
            // The front packet is finished first, so that its reader gets the
            // error as a packet of its own.
            rearFailed = true;
            blRearOn = false;
        }
        pos += rear;
        rest -= unit;
    }
    if (lastOfPage) {
        ResetUnit();
    }
    return !rearFailed;
}

void CDuplexSplitter::Run() {
    for (;;) {
        PIPEPACKET_HEADER h;
        // A header that announces more than the buffer holds is refused.
        if (!ReadPipePacketHeader(pIn, &h, dwCapacity)) {
            Fail();
            return;
        }
        bMediaStatus = h.bMediaStatus;
        if (h.dwType == PIPEPACKET_TYPE_DATA && h.dwSize > 0) {
            DbgPrintf(1, "DeMuxThread: Get Image Packet size=%d", h.dwSize);
            DbgPrintf(1, "DeMuxThread: Is Last Image Packet=%d", h.blLastOfPage);
            DbgPrintf(1, "DeMuxThread: Effective size=%d", h.dwEffectiveSize);
            const bool ok =
                blCancelled ? pIn->Read(h.dwSize, nullptr) : pIn->Read(h.dwSize, pBuffer) && Split(h);
            if (!ok) {
                Fail();
                return;
            }
            continue;
        }
        if (!Forward(h)) {
            Fail();
            return;
        }
        if (h.dwType == PIPEPACKET_TYPE_STATUS) {
            blCancelled = blCancelled || Cancelled();
            if (h.blJobFinished != 0) {
                return;
            }
        }
    }
}

} // namespace

void* DeDuplexThread(void* arg) {
    return RunJobThread<CDuplexSplitter>(arg);
}
