#include "ImageProcessThread.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "CExtPipe.h"
#include "CImageProcess.h"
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

// Zero bytes for the padding of the lockstep duplex variant.
constexpr u32 kZeroBlockSize = 0x10000;
const u8 kZeroBlock[kZeroBlockSize] = {};

// Image states of the infrared/ultraviolet variant: the page that runs.
constexpr u32 kImageStateNormal = 0;
constexpr u32 kImageStateInfrared = 1;
constexpr u32 kImageStateUltraviolet = 2;
constexpr u32 kImageStateCount = 3;
// Bits per pixel at which the infrared/ultraviolet page keeps the host's
// line length; at other depths its line has a third of the host's bytes.
constexpr u32 kPlaneDepthLow = 8;
constexpr u32 kPlaneDepthHigh = 15;
constexpr u32 kPlaneLineDivisor = 3;

u32 Clamp32(u64 v) {
    return static_cast<u32>(std::min<u64>(v, UINT32_MAX));
}

u32 NotNegative(i32 v) {
    return v > 0 ? static_cast<u32>(v) : 0;
}

// One chain of a variant, its stage count (read once at thread start) and
// the part of its dump names that tells the side.
struct Chain {
    CImageProcess* pProcess;
    u32 dwStages;
    const char* pszSide;
};

Chain MakeChain(CImageProcess* process, const char* side) {
    return {process, process != nullptr ? process->GetStageCount() : 0, side};
}

// The code a failed chain reports.
i32 ChainError(const Chain& chain) {
    const i32 code = chain.pProcess != nullptr ? chain.pProcess->lLastError : 0;
    return code != 0 ? code : TL_STATUS_SYSTEM_ERROR;
}

// What the variants share: the page start of a chain, the run of a block
// through it with its stage dumps, the processed bytes of the page, data
// packets within the job's payload bound and the page-information patch.
class CImageProcessStage : public CStageThread {
protected:
    CImageProcessStage(CScannerManagerScannerItem* item, CExtPipe* in, CExtPipe* out, u32 previousType);

    void Passed(const PIPEPACKET_HEADER& h) override;

    // Resets the chain for a new page and deletes its dumps of the page.
    void StartChainPage(const Chain& chain);
    // Runs the block of size bytes in the buffer through the chain; a null
    // chain passes the block on as it is. False when the chain failed.
    bool Process(const Chain& chain, u32 size, u8** out, u32* outSize);
    // The common handling of a data packet on pIn and pOut: the page start,
    // the payload through the chain, the output or the chain's failure.
    bool ProcessPacket(const PIPEPACKET_HEADER& h, const Chain& chain);
    // Writes n processed bytes followed by zeros zero bytes as the data of
    // packet h. A packet carries at most dwMaxPayload bytes, which the
    // reader insists on, so a larger output goes out as several data
    // packets: the status and message codes travel with the first, the
    // last-of-page flag with the last. The effective size keeps the share of
    // image bytes that h announced; zero bytes count as image bytes.
    bool WriteData(CExtPipe* out, const PIPEPACKET_HEADER& h, const u8* bytes, u32 n, u64 zeros);
    // Raw zero bytes, in parts of at most one transfer.
    bool WriteZeros(CExtPipe* out, u64 n) const;
    // The page information for the image the thread produced: the host's
    // width and line length and the image type of its colour mode; height
    // and size from the page's processed bytes, or both 0 without them. The
    // processed bytes start again from 0.
    void PatchPageInfo(u8* payload, bool withSize);

    SCANPARAMETER_UNION Host;
    u32 dwPageIndex = 1; // of the dump names
    u64 qwProcessed = 0; // output bytes of the current page
    // A data packet of the current page has come. A page starts at the
    // first data packet after a page end, so that a record or an empty
    // message packet inside a page does not reset the chains mid-page.
    bool blPageOpen = false;
};

CImageProcessStage::CImageProcessStage(CScannerManagerScannerItem* item, CExtPipe* in, CExtPipe* out,
                                       u32 previousType)
    : CStageThread(item, "ImageProcessThread", in, out, item->pImageProcessBuffer, JobMaxPayload(item),
                   previousType) {
    item->pScanner->GetAPScanParameter(&Host);
}

void CImageProcessStage::Passed(const PIPEPACKET_HEADER& h) {
    if (IsEndOfPagePacket(h.dwType)) {
        blPageOpen = false;
    }
}

void CImageProcessStage::StartChainPage(const Chain& chain) {
    if (chain.pProcess == nullptr) {
        DeleteDump("%.40s-IPRawNome-%03u.raw", Serial(), dwPageIndex);
        return;
    }
    // A stage that fails here fails the page's first block, which reports it.
    if (!chain.pProcess->Reset()) {
        DbgPrintf(1, "ImageProcessThread : Reset failed (%d)", chain.pProcess->lLastError);
    }
    for (u32 i = 0; i < chain.dwStages; ++i) {
        DeleteDump("%.40s-IPRaw%s%02u-%03u.raw", Serial(), chain.pszSide, i, dwPageIndex);
    }
}

bool CImageProcessStage::Process(const Chain& chain, u32 size, u8** out, u32* outSize) {
    if (chain.pProcess == nullptr) {
        DbgPrintf(1, "ImageProcessThread : No need process, pass data.");
        AppendDump(pBuffer, size, "%.40s-IPRawNome-%03u.raw", Serial(), dwPageIndex);
        *out = pBuffer;
        *outSize = size;
        return true;
    }
    DbgPrintf(1, "ImageProcessThread : Process start");
    const bool ok = chain.pProcess->Process(pBuffer, size, out, outSize);
    DbgPrintf(1, "ImageProcessThread : Process end");
    if (!ok) {
        return false;
    }
    if (Dumping()) {
        for (u32 i = 0; i < chain.dwStages; ++i) {
            u32 n = 0;
            u8* bytes = nullptr;
            if (chain.pProcess->GetStageResult(i, &n, &bytes)) {
                AppendDump(bytes, n, "%.40s-IPRaw%s%02u-%03u.raw", Serial(), chain.pszSide, i, dwPageIndex);
            }
        }
    }
    return true;
}

bool CImageProcessStage::ProcessPacket(const PIPEPACKET_HEADER& h, const Chain& chain) {
    DbgPrintf(1, "ImageProcessThread : Get Image Packet size=%d", h.dwSize);
    if (!blPageOpen) {
        StartChainPage(chain);
        blPageOpen = true;
    }
    if (!pIn->Read(h.dwSize, pBuffer)) {
        return false;
    }
    u8* out = nullptr;
    u32 n = 0;
    if (!Process(chain, h.dwSize, &out, &n)) {
        return ReportFailure(h, ChainError(chain));
    }
    qwProcessed += n;
    return WriteData(pOut, h, out, n, 0);
}

bool CImageProcessStage::WriteData(CExtPipe* out, const PIPEPACKET_HEADER& h, const u8* bytes, u32 n,
                                   u64 zeros) {
    const u64 total = u64{n} + zeros;
    u64 effective = h.dwEffectiveSize >= h.dwSize ? n : u64{n} * h.dwEffectiveSize / h.dwSize;
    effective += zeros;
    u64 done = 0;
    do {
        const u32 part = static_cast<u32>(std::min<u64>(total - done, dwMaxPayload));
        PIPEPACKET_HEADER p = h;
        p.dwSize = part;
        p.dwEffectiveSize = static_cast<u32>(std::min<u64>(part, effective));
        effective -= p.dwEffectiveSize;
        if (done != 0) {
            p.lStatusLong = 0;
            p.lMessageStatusLong = 0;
        }
        p.blLastOfPage = done + part == total ? h.blLastOfPage : 0;
        if (!out->Write(sizeof p, reinterpret_cast<const u8*>(&p))) {
            return false;
        }
        const u32 fromBytes = done < n ? static_cast<u32>(std::min<u64>(part, n - done)) : 0;
        if (fromBytes != 0 && !out->Write(fromBytes, bytes + done)) {
            return false;
        }
        if (!WriteZeros(out, part - fromBytes)) {
            return false;
        }
        done += part;
    } while (done < total);
    return true;
}

bool CImageProcessStage::WriteZeros(CExtPipe* out, u64 n) const {
    const u32 most = std::max<u32>(1, std::min(kZeroBlockSize, pItem->dwTransferSize));
    while (n > 0) {
        const u32 part = static_cast<u32>(std::min<u64>(n, most));
        if (!out->Write(part, kZeroBlock)) {
            return false;
        }
        n -= part;
    }
    return true;
}

void CImageProcessStage::PatchPageInfo(u8* payload, bool withSize) {
    PIPEPACKET_PAGEINFO info;
    std::memcpy(&info, payload, sizeof info);
    const u32 bytesPerLine = NotNegative(Host.BytesPerLine);
    const u32 size = withSize ? Clamp32(qwProcessed) : 0;
    info.dwImageWidth = NotNegative(Host.PixelNum);
    info.dwBytesPerLine = bytesPerLine;
    info.dwImageSize = size;
    info.dwImageHeight = bytesPerLine != 0 ? size / bytesPerLine : 0;
    info.dwImageType = PageImageTypeBits(Host.ScanMode, Host.BitsPerPixel, info.dwImageType);
    std::memcpy(payload, &info, sizeof info);
    qwProcessed = 0;
}

// ---- simplex ----

class CSimplexImageProcess : public CImageProcessStage {
public:
    explicit CSimplexImageProcess(CScannerManagerScannerItem* item)
        : CImageProcessStage(item, item->pFrontImageProcessInPipe, item->pFrontImageProcessOutPipe,
                             PIPEPACKET_TYPE_EOP),
          Front(MakeChain(item->pFrontImageProcess, "")) {}

private:
    bool Data(const PIPEPACKET_HEADER& h) override { return ProcessPacket(h, Front); }
    void Rewrite(const PIPEPACKET_HEADER& h, u8* payload) override {
        if (h.dwType == PIPEPACKET_TYPE_PAGE_INFO) {
            PatchPageInfo(payload, true);
        }
    }
    void Passed(const PIPEPACKET_HEADER& h) override {
        CImageProcessStage::Passed(h);
        if (IsEndOfPagePacket(h.dwType)) {
            ++dwPageIndex;
        }
    }

    Chain Front;
};

// ---- duplex, both sides in lockstep ----

// The front input carries the packets, the rear input the rear bytes of
// each front data packet, as many as the front packet's size, without
// headers; the rear output gets the processed rear bytes without headers.
// Forwarded packets go to the front output with their payloads. The rear
// reader takes as many rear bytes as the front packets announce, so the
// shorter side of a page is padded with zero bytes at the page's last data
// packet.
class CDuplexImageProcess : public CImageProcessStage {
public:
    explicit CDuplexImageProcess(CScannerManagerScannerItem* item)
        : CImageProcessStage(item, item->pFrontImageProcessInPipe, item->pFrontImageProcessOutPipe,
                             PIPEPACKET_TYPE_EOP),
          pRearIn(item->pRearImageProcessInPipe), pRearOut(item->pRearImageProcessOutPipe),
          Front(MakeChain(item->pFrontImageProcess, "Front")),
          Rear(MakeChain(item->pRearImageProcess, "Rear")) {}

private:
    bool Data(const PIPEPACKET_HEADER& h) override;
    bool Drop(const PIPEPACKET_HEADER& h) override {
        return pRearIn->Read(h.dwSize, nullptr) && pIn->Read(h.dwSize, nullptr);
    }
    void Rewrite(const PIPEPACKET_HEADER& h, u8* payload) override {
        if (h.dwType == PIPEPACKET_TYPE_PAGE_INFO) {
            PatchPageInfo(payload, false);
        }
    }
    void Passed(const PIPEPACKET_HEADER& h) override {
        CImageProcessStage::Passed(h);
        if (IsEndOfPagePacket(h.dwType)) {
            qwFrontTotal = 0;
            qwRearTotal = 0;
            ++dwPageIndex;
        }
    }
    // Besides the loop's end, the rear sides get pipes that have ended: their
    // bytes carry no packets that could tell the end.
    void Fail() override {
        CStageThread::Fail();
        pRearIn->Abort();
        pRearOut->Abort();
    }
    // A rear output that cannot hold the page fails the job as out of memory.
    bool RearWritten(bool ok) {
        if (!ok && pRearOut->Holding()) {
            lFailure = TL_STATUS_NO_MEMORY;
        }
        return ok;
    }

    CExtPipe* pRearIn;
    CExtPipe* pRearOut;
    Chain Front;
    Chain Rear;
    u64 qwFrontTotal = 0; // processed bytes of the page, each side
    u64 qwRearTotal = 0;
};

bool CDuplexImageProcess::Data(const PIPEPACKET_HEADER& h) {
    DbgPrintf(1, "ImageProcessThread : Get Image Packet size=%d", h.dwSize);
    if (!blPageOpen) {
        StartChainPage(Front);
        StartChainPage(Rear);
        blPageOpen = true;
    }
    u8* out = nullptr;
    u32 n = 0;
    if (!pRearIn->Read(h.dwSize, pBuffer)) {
        return false;
    }
    if (!Process(Rear, h.dwSize, &out, &n)) {
        return ReportFailure(h, ChainError(Rear)) && pIn->Read(h.dwSize, nullptr);
    }
    if (!RearWritten(pRearOut->Write(n, out))) {
        return false;
    }
    qwRearTotal += n;
    if (!pIn->Read(h.dwSize, pBuffer)) {
        return false;
    }
    if (!Process(Front, h.dwSize, &out, &n)) {
        return ReportFailure(h, ChainError(Front));
    }
    qwFrontTotal += n;
    if (h.blLastOfPage == 0 || qwFrontTotal == qwRearTotal) {
        return WriteData(pOut, h, out, n, 0);
    }
    if (qwRearTotal < qwFrontTotal) {
        const u64 missing = qwFrontTotal - qwRearTotal;
        qwRearTotal = qwFrontTotal;
        return WriteData(pOut, h, out, n, 0) && RearWritten(WriteZeros(pRearOut, missing));
    }
    const u64 missing = qwRearTotal - qwFrontTotal;
    qwFrontTotal = qwRearTotal;
    return WriteData(pOut, h, out, n, missing);
}

// ---- duplex, pages one after the other from the JPEG decoder ----

// One side at a time, each with its chain, input and output. On feeder
// duplex scans the sides alternate at each page's status packet, front
// first; the job ends at a status packet with the job finished set only
// after a rear page, since the rear page of the last sheet still follows a
// front page.
class CJpegDuplexImageProcess : public CImageProcessStage {
public:
    explicit CJpegDuplexImageProcess(CScannerManagerScannerItem* item)
        : CImageProcessStage(item, item->pFrontImageProcessInPipe, item->pFrontImageProcessOutPipe,
                             PIPEPACKET_TYPE_EOP),
          Sides(item->pFrontImageProcessInPipe, item->pFrontImageProcessOutPipe, item->pRearImageProcessInPipe,
                item->pRearImageProcessOutPipe, FeederDuplex(item)),
          Chains{MakeChain(item->pFrontImageProcess, ""), MakeChain(item->pRearImageProcess, "")} {}

private:
    static bool FeederDuplex(const CScannerManagerScannerItem* item) {
        SCANPARAMETER_UNION dev;
        item->pScanner->GetNewScanParameter(&dev);
        return dev.ScanMethod == TL_METHOD_FEEDER_DUPLEX;
    }

    bool Data(const PIPEPACKET_HEADER& h) override { return ProcessPacket(h, Chains[Sides.Side()]); }
    void Rewrite(const PIPEPACKET_HEADER& h, u8* payload) override {
        if (h.dwType == PIPEPACKET_TYPE_PAGE_INFO) {
            PatchPageInfo(payload, true);
        }
    }
    bool EndsJob(const PIPEPACKET_HEADER&) override { return Sides.EndsJob(dwPageIndex); }
    void Passed(const PIPEPACKET_HEADER& h) override {
        CImageProcessStage::Passed(h);
        if (h.dwType != PIPEPACKET_TYPE_STATUS) {
            return;
        }
        Sides.Next(dwPageIndex, &pIn, &pOut);
        ++dwPageIndex;
        blPageOpen = false;
    }
    // Both readers get the end: the other side's reader may be the one that
    // waits.
    void Fail() override {
        CStageThread::Fail();
        Sides.FailOther(pIn, pOut, bMediaStatus, lFailure);
    }

    CStageSides Sides;
    Chain Chains[2];
};

// ---- normal and infrared/ultraviolet pages ----

// The image state names the page that runs: 0 a normal page through the
// front chain, 1 an infrared and 2 an ultraviolet page through the IR/UV
// chain. It changes only at a page boundary (a status packet right after a
// page's end), so that it still names the page just finished when the
// boundary comes; the page information of a page does not touch it. The
// information of a normal page gets the full patch; that of an infrared or
// ultraviolet page gets the plane patch and keeps the image type the
// splitter gave it, which names its plane also on the jobs whose state does
// not alternate between 1 and 2.
class CIRUVImageProcess : public CImageProcessStage {
public:
    explicit CIRUVImageProcess(CScannerManagerScannerItem* item)
        : CImageProcessStage(item, item->pFrontImageProcessInPipe, item->pFrontImageProcessOutPipe,
                             PIPEPACKET_TYPE_STATUS),
          Normal(MakeChain(item->pFrontImageProcess, "")), Planes(MakeChain(item->pIRUVImageProcess, "")) {
        dwState = Host.ScanMode == TL_COLOUR_INFRARED      ? kImageStateInfrared
                  : Host.ScanMode == TL_COLOUR_ULTRAVIOLET ? kImageStateUltraviolet
                                                           : kImageStateNormal;
        DbgPrintf(1, "ImageProcessThread : Init image state=%d", dwState);
    }

private:
    const Chain& Current() const { return dwState == kImageStateNormal ? Normal : Planes; }

    bool Data(const PIPEPACKET_HEADER& h) override { return ProcessPacket(h, Current()); }
    void Rewrite(const PIPEPACKET_HEADER& h, u8* payload) override;
    void Passed(const PIPEPACKET_HEADER& h) override;

    Chain Normal;
    Chain Planes;
    u32 dwState;
};

void CIRUVImageProcess::Rewrite(const PIPEPACKET_HEADER& h, u8* payload) {
    if (h.dwType != PIPEPACKET_TYPE_PAGE_INFO) {
        return;
    }
    if (dwState == kImageStateNormal) {
        PatchPageInfo(payload, true);
        return;
    }
    PIPEPACKET_PAGEINFO info;
    std::memcpy(&info, payload, sizeof info);
    const u32 width = NotNegative(Host.PixelNum);
    const u32 bytesPerLine = NotNegative(Host.BytesPerLine);
    const u32 size = Clamp32(qwProcessed);
    info.dwImageWidth = width;
    info.dwImageSize = size;
    info.dwImageHeight = width != 0 ? size / width : 0;
    info.dwBytesPerLine = Host.BitsPerPixel >= kPlaneDepthLow && Host.BitsPerPixel <= kPlaneDepthHigh
                              ? bytesPerLine
                              : bytesPerLine / kPlaneLineDivisor;
    std::memcpy(payload, &info, sizeof info);
    qwProcessed = 0;
}

void CIRUVImageProcess::Passed(const PIPEPACKET_HEADER& h) {
    CImageProcessStage::Passed(h);
    if (h.dwType != PIPEPACKET_TYPE_STATUS || !IsEndOfPagePacket(PreviousType())) {
        return;
    }
    if (Host.ScanMode == TL_COLOUR_INFRARED) {
        dwState = kImageStateUltraviolet;
    } else if (Host.ScanMode == TL_COLOUR_ULTRAVIOLET) {
        dwState = kImageStateInfrared;
    } else {
        dwState = (dwState + 1) % kImageStateCount;
    }
    DbgPrintf(1, "ImageProcessThread : Set image state=%d", dwState);
    ++dwPageIndex;
}

} // namespace

void ImageProcessingThread_Simplex(CScannerManagerScannerItem* item) {
    CSimplexImageProcess(item).Run();
}

void ImageProcessingThread_Duplex(CScannerManagerScannerItem* item) {
    CDuplexImageProcess(item).Run();
}

void ImageProcessingThread_Duplex_JpegDecode(CScannerManagerScannerItem* item) {
    CJpegDuplexImageProcess(item).Run();
}

void ImageProcessingThread_SimplexWithIRUV(CScannerManagerScannerItem* item) {
    CIRUVImageProcess(item).Run();
}

void* ImageProcesingThread(void* arg) {
    auto* item = static_cast<CScannerManagerScannerItem*>(arg);
    DbgNewThread(GetCurrentTlThreadId());
    if (item->blIRUV != 0) {
        ImageProcessingThread_SimplexWithIRUV(item);
    } else if (item->blDuplexRear != 0) {
        if (item->blJpegDecode != 0) {
            ImageProcessingThread_Duplex_JpegDecode(item);
        } else {
            ImageProcessingThread_Duplex(item);
        }
    } else {
        ImageProcessingThread_Simplex(item);
    }
    DbgDelThread(GetCurrentTlThreadId());
    return nullptr;
}
