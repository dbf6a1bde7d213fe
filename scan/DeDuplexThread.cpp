#include "DeDuplexThread.h"

#include <algorithm>
#include <cstdint>

#include "CExtPipe.h"
#include "CScanner.h"
#include "CScannerManagerScannerItem.h"
#include "CStageThread.h"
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

// One run of the duplex splitter over its job: the stage loop passes the
// packets other than image data to the front output; the splitter's own work
// is the data packet.
class CDuplexSplitter : public CStageThread {
public:
    explicit CDuplexSplitter(CScannerManagerScannerItem* item);

private:
    bool Data(const PIPEPACKET_HEADER& h) override;
    void Passed(const PIPEPACKET_HEADER& h) override;
    // The job cannot go on: besides the loop's end, the rear reader, which
    // takes raw bytes only, gets a pipe that has ended.
    void Fail() override;
    // Splits the data packet whose payload is in the buffer. False when an
    // output took no more bytes.
    bool Split(PIPEPACKET_HEADER h);
    // Grows the rear output until it can take bytes more without waiting for
    // its reader; false when it cannot grow.
    bool MakeRoomOnRear(u32 bytes);
    void ResetUnit() {
        dwUnit = pItem->dwDeMuxUnit;
        dwGap = 0;
    }

    CExtPipe* pRear;
    u32 dwMode;
    bool blUnknownLength;

    u32 dwUnit = 0; // bytes of each side in the current step
    u32 dwGap = 0;  // filler between a final front part and its rear part
    bool blRearOn = true;
};

CDuplexSplitter::CDuplexSplitter(CScannerManagerScannerItem* item)
    : CStageThread(item, "DeMuxThread", item->pFrontIOPipe, item->pFrontDeDuplexOutPipe, item->pRearIOBuffer,
                   static_cast<u32>(std::min<u64>(u64{item->dwTransferSize} * kBufferTransfers, UINT32_MAX)),
                   PIPEPACKET_TYPE_STATUS),
      pRear(item->pRearDeDuplexOutPipe), dwMode(item->dwDuplexMode) {
    SCANPARAMETER_UNION dev;
    item->pScanner->GetNewScanParameter(&dev);
    blUnknownLength = dev.LineNum == TL_LINENUM_UNKNOWN;
    ResetUnit();
}

void CDuplexSplitter::Fail() {
    CStageThread::Fail();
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

void CDuplexSplitter::Passed(const PIPEPACKET_HEADER& h) {
    if (IsEndOfPagePacket(h.dwType)) {
        ResetUnit();
    }
}

bool CDuplexSplitter::Data(const PIPEPACKET_HEADER& h) {
    DbgPrintf(1, "DeMuxThread: Get Image Packet size=%d", h.dwSize);
    DbgPrintf(1, "DeMuxThread: Is Last Image Packet=%d", h.blLastOfPage);
    DbgPrintf(1, "DeMuxThread: Effective size=%d", h.dwEffectiveSize);
    return pIn->Read(h.dwSize, pBuffer) && Split(h);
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
    if (!pOut->Write(sizeof h, reinterpret_cast<const u8*>(&h))) {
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
        if (!pOut->Write(front, pBuffer + pos)) {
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

} // namespace

void* DeDuplexThread(void* arg) {
    return RunJobThread<CDuplexSplitter>(arg);
}
