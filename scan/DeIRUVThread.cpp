#include "DeIRUVThread.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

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

constexpr u32 kDumpLevel = 3;
constexpr u32 kBytesPerPixel = 3; // a discarded byte, the infrared and the ultraviolet sample
// Job start gives the forwarding buffer four transfers and the input buffer
// and each plane buffer one.
constexpr u64 kForwardBufferTransfers = 4;
constexpr std::size_t kDumpNameSize = 96;

// One run of the infrared/ultraviolet splitter over its job.
//
// On an infrared and ultraviolet page the infrared half goes to the output
// as it comes: the reader sees that page first anyway. The ultraviolet half
// is held in the splitter's ultraviolet pipe, which only this thread reads,
// and moves to the output at the page's status packet. The held page may be
// larger than the pipe's maximum, so the pipe grows before a write rather
// than make the thread wait for itself.
class CIRUVSplitter {
public:
    explicit CIRUVSplitter(CScannerManagerScannerItem* item);

    void Run();

private:
    bool Cancelled() { return JobCancelled(pItem); }
    // A data packet with payload. False when the job cannot go on.
    bool Data(const PIPEPACKET_HEADER& h);
    // Every other packet.
    bool Other(const PIPEPACKET_HEADER& h);
    bool Put(const PIPEPACKET_HEADER& h, const u8* payload);
    // Keeps a packet of the ultraviolet page; false when the held page
    // cannot grow.
    bool Hold(const PIPEPACKET_HEADER& h, const u8* payload);
    // Moves the held page to the output, up to and including its status
    // packet.
    bool MergeHeldPage();
    void StartPage();
    void Dump(const char* name, const u8* bytes, u32 n) const;
    // The job cannot go on: the output's reader gets the failure and the
    // job's end, the device-read thread an input that nobody reads any more.
    void Fail();

    CScannerManagerScannerItem* pItem;
    CExtPipe* pIn;
    CExtPipe* pOut;
    CExtPipe* pHeld;
    u8* pInBuffer;
    u8* pIRPlane;
    u8* pUVPlane;
    u8* pForwardBuffer;
    u32 dwDataCapacity;
    u32 dwCapacity;
    bool blEveryPageIRUV;

    bool blIRUVPage;
    bool blCancelled = false;
    bool blPageStarted = false;
    u32 dwPageCounter = 0;
    u32 dwPrevType = PIPEPACKET_TYPE_STATUS;
    u8 bMediaStatus = 0;
    i32 lFailure = TL_STATUS_SYSTEM_ERROR;
    char szNormalDump[kDumpNameSize] = {};
    char szIRDump[kDumpNameSize] = {};
    char szUVDump[kDumpNameSize] = {};
};

CIRUVSplitter::CIRUVSplitter(CScannerManagerScannerItem* item)
    : pItem(item), pIn(item->pFrontIOPipe), pOut(item->pDeIRUVOutPipe), pHeld(item->pDeIRUVUVPipe),
      pInBuffer(item->pIRUVInBuffer), pIRPlane(item->pIRPlaneBuffer), pUVPlane(item->pUVPlaneBuffer),
      pForwardBuffer(item->pRearIOBuffer), dwDataCapacity(item->dwTransferSize),
      dwCapacity(
          static_cast<u32>(std::min<u64>(u64{item->dwTransferSize} * kForwardBufferTransfers, UINT32_MAX))) {
    SCANPARAMETER_UNION dev;
    item->pScanner->GetNewScanParameter(&dev);
    blEveryPageIRUV = dev.ScanMode == TL_COLOUR_INFRARED || dev.ScanMode == TL_COLOUR_ULTRAVIOLET;
    blIRUVPage = blEveryPageIRUV;
}

void CIRUVSplitter::Dump(const char* name, const u8* bytes, u32 n) const {
    if (gdwDebugLevel >= kDumpLevel && n != 0) {
        AppendDebugRawFile(name, bytes, n);
    }
}

void CIRUVSplitter::StartPage() {
    blPageStarted = true;
    ++dwPageCounter;
    const char* serial = pItem->DeviceInfo.szSerialNumber;
    std::snprintf(szNormalDump, sizeof szNormalDump, "%.40s-DeIRUVRaw%03d_Normal.raw", serial, dwPageCounter);
    std::snprintf(szIRDump, sizeof szIRDump, "%.40s-DeIRUVRaw%03d_IR.raw", serial, dwPageCounter);
    std::snprintf(szUVDump, sizeof szUVDump, "%.40s-DeIRUVRaw%03d_UV.raw", serial, dwPageCounter);
    if (gdwDebugLevel >= kDumpLevel) {
        DeleteDebugRawFile(szNormalDump);
        DeleteDebugRawFile(szIRDump);
        DeleteDebugRawFile(szUVDump);
    }
}

void CIRUVSplitter::Fail() {
    DbgPrintf(1, "DeIRUVThread: the job's packets cannot be passed on (%d)", lFailure);
    pIn->Abort();
    WriteFailureAndJobEnd(pOut, bMediaStatus, lFailure);
}

bool CIRUVSplitter::Put(const PIPEPACKET_HEADER& h, const u8* payload) {
    if (!WritePipePacket(pOut, h, payload)) {
        return false;
    }
    if (IsEndOfPagePacket(h.dwType)) {
        pOut->IncreasePageCount();
    }
    return true;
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
    if (!WritePipePacket(pHeld, h, payload)) {
        return false;
    }
    if (IsEndOfPagePacket(h.dwType)) {
        pHeld->IncreasePageCount();
    }
    return true;
}

bool CIRUVSplitter::MergeHeldPage() {
    // The held page is in the pipe whole: nothing here waits.
    for (;;) {
        PIPEPACKET_HEADER h;
        if (!ReadPipePacketHeader(pHeld, &h, dwCapacity, false) ||
            !pHeld->ReadNoWait(h.dwSize, pForwardBuffer)) {
            return false;
        }
        ConsumedEndOfPage(pHeld, h.dwType);
        if (!Put(h, pForwardBuffer)) {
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
    DbgPrintf(1, "DeIRUVThread: Get Image Packet size=%d", h.dwSize);
    DbgPrintf(1, "DeIRUVThread: Effective size=%d", h.dwEffectiveSize);
    DbgPrintf(1, "DeIRUVThread: Is Last Image Packet=%d", h.blLastOfPage);
    if (h.dwSize > dwDataCapacity) {
        DbgPrintf(1, "DeIRUVThread: a packet larger than the buffer (%d)", dwDataCapacity);
        return false;
    }
    if (blCancelled) {
        return pIn->Read(h.dwSize, nullptr);
    }
    if (!pIn->Read(h.dwSize, pInBuffer)) {
        return false;
    }
    if (!blIRUVPage) {
        Dump(szNormalDump, pInBuffer, h.dwSize);
        return Put(h, pInBuffer);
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
    Dump(szIRDump, pIRPlane, pixels);
    Dump(szUVDump, pUVPlane, pixels);
    return Put(plane, pIRPlane) && Hold(plane, pUVPlane);
}

bool CIRUVSplitter::Other(const PIPEPACKET_HEADER& h) {
    DbgPrintf(1, "DeIRUVThread: Forward Packet (Type=%d)", h.dwType);
    if (!pIn->Read(h.dwSize, pForwardBuffer)) {
        return false;
    }
    ConsumedEndOfPage(pIn, h.dwType);
    if (!blIRUVPage) {
        return Put(h, pForwardBuffer);
    }
    switch (h.dwType) {
    case PIPEPACKET_TYPE_PAGE_INFO: {
        PIPEPACKET_PAGEINFO info;
        std::memcpy(&info, pForwardBuffer, sizeof info);
        info.dwBytesPerLine /= kBytesPerPixel;
        info.dwImageSize /= kBytesPerPixel;
        info.dwImageType = IMAGETYPE_INFRARED;
        if (!Put(h, reinterpret_cast<const u8*>(&info))) {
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
        return Put(infrared, nullptr) && Hold(h, nullptr) && MergeHeldPage();
    }
    default:
        return Put(h, pForwardBuffer) && Hold(h, pForwardBuffer);
    }
}

void CIRUVSplitter::Run() {
    for (;;) {
        PIPEPACKET_HEADER h;
        // A header that announces more than the forwarding buffer holds is
        // refused.
        if (!ReadPipePacketHeader(pIn, &h, dwCapacity)) {
            Fail();
            return;
        }
        bMediaStatus = h.bMediaStatus;
        DbgPrintf(1, blIRUVPage ? "DeIRUVThread: Image = IR + UV" : "DeIRUVThread: Image = Normal");
        const bool pageEnd = h.dwType == PIPEPACKET_TYPE_STATUS && IsEndOfPagePacket(dwPrevType);
        dwPrevType = h.dwType;
        const bool ok = h.dwType == PIPEPACKET_TYPE_DATA && h.dwSize > 0 ? Data(h) : Other(h);
        if (!ok) {
            Fail();
            return;
        }
        if (h.dwType != PIPEPACKET_TYPE_STATUS) {
            continue;
        }
        blCancelled = blCancelled || Cancelled();
        if (pageEnd) {
            blPageStarted = false;
            if (!blEveryPageIRUV) {
                blIRUVPage = !blIRUVPage;
            }
        }
        if (h.blJobFinished != 0) {
            return;
        }
    }
}

} // namespace

void* DeIRUVThread(void* arg) {
    return RunJobThread<CIRUVSplitter>(arg);
}
