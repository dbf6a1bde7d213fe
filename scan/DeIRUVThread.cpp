#include "DeIRUVThread.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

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

constexpr u32 kBytesPerPixel = 3; // a discarded byte, the infrared and the ultraviolet sample
// Job start gives the forwarding buffer four transfers and the input buffer
// and each plane buffer one.
constexpr u64 kForwardBufferTransfers = 4;

// One run of the infrared/ultraviolet splitter over its job, on the stage
// loop: the splitter's work is the data packet and the routing of the other
// packets of an infrared and ultraviolet page.
//
// On an infrared and ultraviolet page the infrared half goes to the output
// as it comes: the reader sees that page first anyway. The ultraviolet half
// is held in the splitter's ultraviolet pipe, which only this thread reads,
// and moves to the output at the page's status packet. The held page may be
// larger than the pipe's maximum, so the pipe grows before a write rather
// than make the thread wait for itself.
class CIRUVSplitter : public CStageThread {
public:
    explicit CIRUVSplitter(CScannerManagerScannerItem* item);

private:
    bool Data(const PIPEPACKET_HEADER& h) override;
    bool Pass(const PIPEPACKET_HEADER& h) override;
    void Passed(const PIPEPACKET_HEADER& h) override;
    // Keeps a packet of the ultraviolet page; false when the held page
    // cannot grow.
    bool Hold(const PIPEPACKET_HEADER& h, const u8* payload);
    // Moves the held page to the output, up to and including its status
    // packet.
    bool MergeHeldPage();
    void StartPage();

    CExtPipe* pHeld;
    u8* pInBuffer;
    u8* pIRPlane;
    u8* pUVPlane;
    u32 dwDataCapacity;
    bool blEveryPageIRUV;

    bool blIRUVPage;
    bool blPageStarted = false;
    u32 dwPageCounter = 0;
};

CIRUVSplitter::CIRUVSplitter(CScannerManagerScannerItem* item)
    : CStageThread(
          item, "DeIRUVThread", item->pFrontIOPipe, item->pDeIRUVOutPipe, item->pRearIOBuffer,
          static_cast<u32>(std::min<u64>(u64{item->dwTransferSize} * kForwardBufferTransfers, UINT32_MAX)),
          PIPEPACKET_TYPE_STATUS),
      pHeld(item->pDeIRUVUVPipe), pInBuffer(item->pIRUVInBuffer), pIRPlane(item->pIRPlaneBuffer),
      pUVPlane(item->pUVPlaneBuffer), dwDataCapacity(item->dwTransferSize) {
    SCANPARAMETER_UNION dev;
    item->pScanner->GetNewScanParameter(&dev);
    blEveryPageIRUV = dev.ScanMode == TL_COLOUR_INFRARED || dev.ScanMode == TL_COLOUR_ULTRAVIOLET;
    blIRUVPage = blEveryPageIRUV;
}

void CIRUVSplitter::StartPage() {
    blPageStarted = true;
    ++dwPageCounter;
    DeleteDump("%.40s-DeIRUVRaw%03u_Normal.raw", Serial(), dwPageCounter);
    DeleteDump("%.40s-DeIRUVRaw%03u_IR.raw", Serial(), dwPageCounter);
    DeleteDump("%.40s-DeIRUVRaw%03u_UV.raw", Serial(), dwPageCounter);
}

bool CIRUVSplitter::Hold(const PIPEPACKET_HEADER& h, const u8* payload) {
    const u32 bytes = static_cast<u32>(sizeof h) + h.dwSize;
    while (pHeld->IsBufferFull(bytes)) {
        if (!pHeld->EnlargeBuffer(bytes)) {
            DbgPrintf(1, "DeIRUVThread: the ultraviolet page cannot be held");
            lFailure = TL_STATUS_NO_MEMORY;
            return false;
        }
    }
    return Put(pHeld, h, payload);
}

bool CIRUVSplitter::MergeHeldPage() {
    // The held page is in the pipe whole: nothing here waits.
    for (;;) {
        PIPEPACKET_HEADER h;
        if (!ReadPipePacketHeader(pHeld, &h, dwMaxPayload, false) || !pHeld->ReadNoWait(h.dwSize, pBuffer)) {
            return false;
        }
        ConsumedEndOfPage(pHeld, h.dwType);
        if (!Put(pOut, h, pBuffer)) {
            return false;
        }
        if (h.dwType == PIPEPACKET_TYPE_STATUS) {
            return true;
        }
    }
}

bool CIRUVSplitter::Data(const PIPEPACKET_HEADER& h) {
    if (!blPageStarted) {
        StartPage();
    }
    DbgPrintf(1, blIRUVPage ? "DeIRUVThread: Image = IR + UV" : "DeIRUVThread: Image = Normal");
    DbgPrintf(1, "DeIRUVThread: Get Image Packet size=%d", h.dwSize);
    DbgPrintf(1, "DeIRUVThread: Effective size=%d", h.dwEffectiveSize);
    DbgPrintf(1, "DeIRUVThread: Is Last Image Packet=%d", h.blLastOfPage);
    if (h.dwSize > dwDataCapacity) {
        DbgPrintf(1, "DeIRUVThread: a packet larger than the buffer (%d)", dwDataCapacity);
        return false;
    }
    if (!pIn->Read(h.dwSize, pInBuffer)) {
        return false;
    }
    if (!blIRUVPage) {
        AppendDump(pInBuffer, h.dwSize, "%.40s-DeIRUVRaw%03u_Normal.raw", Serial(), dwPageCounter);
        return Put(pOut, h, pInBuffer);
    }
    // Lines of pixels lie one after another in the input and in both planes,
    // so pixel k of a line lands at position k of that line in each plane.
    const u32 pixels = h.dwSize / kBytesPerPixel;
    for (u32 i = 0; i < pixels; ++i) {
        pIRPlane[i] = pInBuffer[kBytesPerPixel * i + 1];
        pUVPlane[i] = pInBuffer[kBytesPerPixel * i + 2];
    }
    PIPEPACKET_HEADER plane = h;
    plane.dwSize = pixels;
    plane.dwEffectiveSize = h.dwEffectiveSize / kBytesPerPixel;
    AppendDump(pIRPlane, pixels, "%.40s-DeIRUVRaw%03u_IR.raw", Serial(), dwPageCounter);
    AppendDump(pUVPlane, pixels, "%.40s-DeIRUVRaw%03u_UV.raw", Serial(), dwPageCounter);
    return Put(pOut, plane, pIRPlane) && Hold(plane, pUVPlane);
}

bool CIRUVSplitter::Pass(const PIPEPACKET_HEADER& h) {
    if (!blIRUVPage) {
        return Forward(h);
    }
    DbgPrintf(1, "DeIRUVThread: Forward Packet (Type=%d)", h.dwType);
    if (!pIn->Read(h.dwSize, pBuffer)) {
        return false;
    }
    ConsumedEndOfPage(pIn, h.dwType);
    switch (h.dwType) {
    case PIPEPACKET_TYPE_PAGE_INFO: {
        PIPEPACKET_PAGEINFO info;
        std::memcpy(&info, pBuffer, sizeof info);
        info.dwBytesPerLine /= kBytesPerPixel;
        info.dwImageSize /= kBytesPerPixel;
        info.dwImageType = IMAGETYPE_INFRARED;
        if (!Put(pOut, h, reinterpret_cast<const u8*>(&info))) {
            return false;
        }
        info.dwImageType = IMAGETYPE_ULTRAVIOLET;
        return Hold(h, reinterpret_cast<const u8*>(&info));
    }
    case PIPEPACKET_TYPE_STATUS: {
        // The infrared page ends with a sheet still to come (the ultraviolet
        // page of the same sheet) and is not the job's last.
        PIPEPACKET_HEADER infrared = h;
        infrared.bMediaStatus = 1;
        infrared.blJobFinished = 0;
        return Put(pOut, infrared, nullptr) && Hold(h, nullptr) && MergeHeldPage();
    }
    default:
        return Put(pOut, h, pBuffer) && Hold(h, pBuffer);
    }
}

void CIRUVSplitter::Passed(const PIPEPACKET_HEADER& h) {
    if (h.dwType == PIPEPACKET_TYPE_STATUS && IsEndOfPagePacket(PreviousType())) {
        blPageStarted = false;
        if (!blEveryPageIRUV) {
            blIRUVPage = !blIRUVPage;
        }
    }
}

} // namespace

void* DeIRUVThread(void* arg) {
    return RunJobThread<CIRUVSplitter>(arg);
}
