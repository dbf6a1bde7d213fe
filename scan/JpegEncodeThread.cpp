#include "JpegEncodeThread.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "CExtPipe.h"
#include "CPixelTrove.h"
#include "CScanner.h"
#include "CScannerManagerScannerItem.h"
#include "CStageThread.h"
#include "JobThread.h"
#include "PipePacket.h"
#include "dbg.h"
#include "tlimagelib.h"
#include "tlscan.h"
#include "tlstatus.h"

namespace {

// The media status of the data packets the thread makes.
constexpr u8 kMadeMediaStatus = 1;
// The status of a page the image library cannot encode.
constexpr i32 kEncodeFailure = TL_STATUS_UNKNOWN;
// Line counts of a page are 16-bit.
constexpr long kMaxLines = 0xFFFF;

// The library's record: layouts, the JPEG output code and the compact mode,
// in which the raw strips are gathered as JPEG strips from the start.
constexpr unsigned char kLayoutGrey = 2;
constexpr unsigned char kLayoutRGB = 4;
constexpr unsigned char kJpegCompression = 2;
constexpr unsigned short kCompactOutput = 0x2000;
// Quality bytes of the host's JPEG modes: bits 4 to 6 the luma sampling
// (0 2 x 1, 1 1 x 1, 3 2 x 2), bits 0 to 3 the level.
constexpr unsigned char kQualityModeH2V1 = 0x1A;
constexpr unsigned char kQualityModeH2V2 = 0x3A;
constexpr unsigned char kQualityOther = 0x0A;
// Depths that have one sample a pixel.
constexpr u8 kOneSampleLow = 8;
constexpr u8 kOneSampleHigh = 15;

constexpr u32 ScanModeOf(u32 format, u32 colour) {
    return format << TL_SCANMODE_FORMAT_SHIFT | colour;
}
constexpr u32 kModeH2V2 = ScanModeOf(TL_FORMAT_JPEG_H2V2, TL_COLOUR_COLOUR);
constexpr u32 kModeH2V1 = ScanModeOf(TL_FORMAT_JPEG_H2V1, TL_COLOUR_COLOUR);
constexpr u32 kMode444 = ScanModeOf(TL_FORMAT_JPEG_444, TL_COLOUR_COLOUR);
constexpr u32 kModeGrey = ScanModeOf(TL_FORMAT_JPEG_GREY, TL_COLOUR_GREY);

u32 NotNegative(i32 v) {
    return v > 0 ? static_cast<u32>(v) : 0;
}

PIPEPACKET_HEADER MadeData(u32 size, i32 status = 0) {
    return MakePipePacketHeader(PIPEPACKET_TYPE_DATA, kMadeMediaStatus, size, size, status, 0, false, false);
}

// The thread's input on a side: the image-processing output when the job
// decodes the device's JPEG (decode, process, encode), else the pipe job
// start puts between the device-read thread and the encoder.
CExtPipe* InputOf(const CScannerManagerScannerItem* item, u32 side) {
    if (item->blJpegDecode != 0) {
        return side == 0 ? item->pFrontImageProcessOutPipe : item->pRearImageProcessOutPipe;
    }
    return side == 0 ? item->pFrontJpegDecodeOutPipe : item->pRearJpegDecodeOutPipe;
}

// One run of the encoder over its job. The stage loop hands it the raw data
// packets, which go to the library's crop job of the page, and every other
// packet; the page information finishes the page's JPEG and goes out after
// it.
class CJpegEncoder : public CStageThread {
public:
    explicit CJpegEncoder(CScannerManagerScannerItem* item);
    ~CJpegEncoder() override { ResetPage(); }

private:
    bool Data(const PIPEPACKET_HEADER& h) override { return Strip(h, false); }
    bool Drop(const PIPEPACKET_HEADER& h) override { return Strip(h, true); }
    bool Pass(const PIPEPACKET_HEADER& h) override;
    // In duplex jobs the job ends after a rear page only.
    bool EndsJob(const PIPEPACKET_HEADER&) override { return Sides.EndsJob(dwPageIndex); }
    void Passed(const PIPEPACKET_HEADER& h) override;
    // Both readers get the end: the other side's reader may be the one that
    // waits.
    void Fail() override;

    bool Strip(const PIPEPACKET_HEADER& h, bool drop);
    // The page information: the page's JPEG, then the information for it.
    bool EndPage(const PIPEPACKET_HEADER& h);
    // Takes the page's JPEG from the library and writes it. *header gets the
    // failure status, *info the JPEG's height, *size its bytes (0 on a
    // failure). False when the output ended.
    bool Finish(PIPEPACKET_HEADER* header, PIPEPACKET_PAGEINFO* info, u32* size);
    bool WriteJpeg(const u8* jpeg, u32 size);
    bool WriteFailure(i32 status) { return Put(pOut, MadeData(0, status), nullptr); }
    // The library's crop job of the page released.
    void ResetPage();
    void LogRecord() const;

    SCANPARAMETER_UNION Host;
    NIDATA Ni;
    CStageSides Sides;
    u32 dwPageIndex = 1;
    bool blPageOpen = false; // a strip of the current page has come
    // A strip or a page has failed: later strips of the job are dropped and
    // no page is encoded any more.
    bool blError = false;
};

CJpegEncoder::CJpegEncoder(CScannerManagerScannerItem* item)
    : CStageThread(item, "JpegEncodeThread", InputOf(item, 0), item->pFrontJpegEncodeOutPipe,
                   item->pJpegEncodeBuffer, JobMaxPayload(item), PIPEPACKET_TYPE_STATUS),
      Sides(InputOf(item, 0), item->pFrontJpegEncodeOutPipe, InputOf(item, 1), item->pRearJpegEncodeOutPipe,
            item->blDuplexRear != 0) {
    item->pScanner->GetAPScanParameter(&Host);
    std::memset(&Ni, 0, sizeof Ni);
    const u32 mode = Host.ScanMode;
    const bool colour = mode == kModeH2V1 || mode == kModeH2V2 || mode == kMode444;
    const unsigned char layout = colour ? kLayoutRGB : mode == kModeGrey ? kLayoutGrey : 0;
    Ni.InImage.ScanType = 1;
    Ni.InImage.ScanMode = layout;
    Ni.InImage.BitsPerPixel = Host.BitsPerPixel;
    Ni.InImage.SamplePerPixel =
        Host.BitsPerPixel >= kOneSampleLow && Host.BitsPerPixel <= kOneSampleHigh ? 1 : 3;
    Ni.InImage.Pixel = NotNegative(Host.PixelNum);
    Ni.InImage.XRes = Host.XRes;
    Ni.InImage.YRes = Host.YRes;
    Ni.InImage.BytesPerLine = NotNegative(Host.BytesPerLine);
    Ni.OutImage.OutMode = static_cast<unsigned short>(kCompactOutput | layout);
    Ni.OutImage.Gray.Compression = kJpegCompression;
    Ni.OutImage.Color.Compression = kJpegCompression;
    const unsigned char quality = mode == kModeH2V1   ? kQualityModeH2V1
                                  : mode == kModeH2V2 ? kQualityModeH2V2
                                                      : kQualityOther;
    Ni.OutImage.Gray.JPEGQuality = quality;
    Ni.OutImage.Color.JPEGQuality = quality;
    LogRecord();
}

void CJpegEncoder::LogRecord() const {
    DbgPrintf(1, "JpegEncodeThread: =====================================");
    DbgPrintf(1, "JpegEncodeThread: Ni.InImage.ScanType = %d", Ni.InImage.ScanType);
    DbgPrintf(1, "JpegEncodeThread: Ni.InImage.ScanMode = %d", Ni.InImage.ScanMode);
    DbgPrintf(1, "JpegEncodeThread: Ni.InImage.BitsPerPixel = %d", Ni.InImage.BitsPerPixel);
    DbgPrintf(1, "JpegEncodeThread: Ni.InImage.SamplePerPixel = %d", Ni.InImage.SamplePerPixel);
    DbgPrintf(1, "JpegEncodeThread: Ni.InImage.Pixel = %u", Ni.InImage.Pixel);
    DbgPrintf(1, "JpegEncodeThread: Ni.InImage.XRes = %d", Ni.InImage.XRes);
    DbgPrintf(1, "JpegEncodeThread: Ni.InImage.YRes = %d", Ni.InImage.YRes);
    DbgPrintf(1, "JpegEncodeThread: Ni.InImage.BytesPerLine = %u", Ni.InImage.BytesPerLine);
    DbgPrintf(1, "JpegEncodeThread: Ni.OutImage.OutMode = 0x%x", Ni.OutImage.OutMode);
    DbgPrintf(1, "JpegEncodeThread: Ni.OutImage.Gray.Compression = %d", Ni.OutImage.Gray.Compression);
    DbgPrintf(1, "JpegEncodeThread: Ni.OutImage.Gray.JPEGQuality = 0x%x", Ni.OutImage.Gray.JPEGQuality);
    DbgPrintf(1, "JpegEncodeThread: Ni.OutImage.Color.Compression = %d", Ni.OutImage.Color.Compression);
    DbgPrintf(1, "JpegEncodeThread: Ni.OutImage.Color.JPEGQuality = 0x%x", Ni.OutImage.Color.JPEGQuality);
    DbgPrintf(1, "JpegEncodeThread: =====================================");
}

void CJpegEncoder::ResetPage() {
    if (pPixelTrove != nullptr) {
        long status = 0;
        pPixelTrove->Trove_JpegCrop(nullptr, nullptr, &Ni, nullptr, &status, 0, nullptr);
    }
}

bool CJpegEncoder::Strip(const PIPEPACKET_HEADER& h, bool drop) {
    if (!blPageOpen) {
        blPageOpen = true;
        if (Sides.Alternates()) {
            Ni.InImage.ScanType = dwPageIndex % 2 != 0 ? 1 : 3;
        }
        DeleteDump("%.40s-JpegEncodeSrc%03u.raw", Serial(), dwPageIndex);
    }
    DbgPrintf(1, "JpegEncodeThread: Get Image Packet size=%d", h.dwSize);
    DbgPrintf(1, "JpegEncodeThread: Effective size=%d", h.dwEffectiveSize);
    DbgPrintf(1, "JpegEncodeThread: Is Last Image Packet=%d", h.blLastOfPage);
    if (drop || blError) {
        return pIn->Read(h.dwSize, nullptr);
    }
    if (!pIn->Read(h.dwSize, pBuffer)) {
        return false;
    }
    AppendDump(pBuffer, h.dwSize, "%.40s-JpegEncodeSrc%03u.raw", Serial(), dwPageIndex);
    Ni.InImage.Line = Ni.InImage.BytesPerLine != 0 ? h.dwSize / Ni.InImage.BytesPerLine : 0;
    DbgPrintf(1, "JpegEncodeThread: encode lines = %d", Ni.InImage.Line);
    long ret = PT_MSG_FAILURE;
    long status = PT_STATUS_OK;
    if (pPixelTrove != nullptr) {
        unsigned long size = 0;
        long height = 0;
        ret = pPixelTrove->Trove_JpegCrop(pBuffer, nullptr, &Ni, &size, &status, h.dwSize, &height);
    }
    if (ret == PT_MSG_OK) {
        return true;
    }
    DbgPrintf(1, "JpegEncodeThread: lTroveRet error=%d , lTroveStatus = %d", static_cast<int>(ret),
              static_cast<int>(status));
    blError = true;
    return WriteFailure(kEncodeFailure);
}

bool CJpegEncoder::Pass(const PIPEPACKET_HEADER& h) {
    return h.dwType == PIPEPACKET_TYPE_PAGE_INFO ? EndPage(h) : Forward(h);
}

bool CJpegEncoder::EndPage(const PIPEPACKET_HEADER& h) {
    PIPEPACKET_PAGEINFO info;
    if (!pIn->Read(kPipePageInfoSize, reinterpret_cast<u8*>(&info))) {
        return false;
    }
    PIPEPACKET_HEADER header = h;
    u32 size = 0;
    if (info.dwImageHeight == 0) {
        if (!Put(pOut, MadeData(0), nullptr)) {
            return false;
        }
    } else if (!blError && !Dropping() && !Finish(&header, &info, &size)) {
        return false;
    }
    info.dwImageSize = size;
    return Put(pOut, header, reinterpret_cast<const u8*>(&info));
}

bool CJpegEncoder::Finish(PIPEPACKET_HEADER* header, PIPEPACKET_PAGEINFO* info, u32* size) {
    void* jpeg = nullptr;
    unsigned long bytes = 0;
    long height = 0;
    long status = PT_STATUS_OK;
    const long ret = pPixelTrove != nullptr
                         ? pPixelTrove->Trove_JpegCrop(nullptr, &jpeg, &Ni, &bytes, &status, 0, &height)
                         : static_cast<long>(PT_MSG_FAILURE);
    // A page that comes in pieces is not one this thread can pass on.
    bool ok = ret == PT_MSG_OK && status != PT_STATUS_MORE_STRIPS;
    if (!ok) {
        DbgPrintf(1, "JpegEncodeThread: lTroveRet error=%d , lTroveStatus = %d", static_cast<int>(ret),
                  static_cast<int>(status));
    } else if (jpeg == nullptr || bytes == 0 || bytes > UINT32_MAX || height < 0 || height > kMaxLines) {
        // The JPEG goes out as the library announced it: a size or height
        // the packets cannot carry is a failure, not a cut.
        DbgPrintf(1, "JpegEncodeThread: the library's JPEG of %lu bytes and %ld lines cannot be passed on",
                  bytes, height);
        ok = false;
    }
    bool written = true;
    if (!ok) {
        header->lStatusLong = kEncodeFailure;
        DbgPrintf(1, "JpegEncodeThread: encode result , lDesJpegHeight = %d", static_cast<int>(height));
        blError = true;
    } else {
        if (status != PT_STATUS_OK) {
            DbgPrintf(1, "JpegEncodeThread: Warning!! has trove status = %d", static_cast<int>(status));
        }
        DbgPrintf(1, "JpegEncodeThread: encode result , lDesJpegHeight = %d", static_cast<int>(height));
        info->dwImageHeight = static_cast<u32>(height);
        *size = static_cast<u32>(bytes);
        written = WriteJpeg(static_cast<const u8*>(jpeg), *size);
    }
    if (jpeg != nullptr) {
        pPixelTrove->Trove_JFreeMemory(jpeg);
    }
    return written;
}

bool CJpegEncoder::WriteJpeg(const u8* jpeg, u32 size) {
    const u32 most =
        std::min(pItem->dwTransferSize != 0 ? pItem->dwTransferSize : dwMaxPayload, dwMaxPayload);
    for (u32 done = 0; done < size;) {
        const u32 part = std::min(size - done, most);
        if (!Put(pOut, MadeData(part), jpeg + done)) {
            return false;
        }
        done += part;
    }
    return true;
}

void CJpegEncoder::Passed(const PIPEPACKET_HEADER& h) {
    if (h.dwType != PIPEPACKET_TYPE_STATUS) {
        return;
    }
    // Also at the job's end, so that no crop job stays with the library.
    ResetPage();
    Sides.Next(dwPageIndex, &pIn, &pOut);
    ++dwPageIndex;
    blPageOpen = false;
}

void CJpegEncoder::Fail() {
    CStageThread::Fail();
    if (Sides.Alternates()) {
        Sides.FailOther(pIn, pOut, bMediaStatus, lFailure);
    }
}

} // namespace

void* JpegEncodeThread(void* arg) {
    return RunJobThread<CJpegEncoder>(arg);
}
