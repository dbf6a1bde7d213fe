#include "JpegDecodeThread.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "CExtPipe.h"
#include "CPixelTrove.h"
#include "CScanner.h"
#include "CScannerManagerScannerItem.h"
#include "CStageThread.h"
#include "Device_Features.h"
#include "JobThread.h"
#include "PipePacket.h"
#include "ScanInitial.h"
#include "TLJFIFWriter.h"
#include "TL_InquiryData.h"
#include "dbg.h"
#include "tlimagelib.h"
#include "tlscan.h"
#include "tlstatus.h"

namespace {

// The media status of the data packets the thread makes.
constexpr u8 kMadeMediaStatus = 1;
// The status of a page the image library cannot decode, or whose decoded
// lines do not fit the page.
constexpr i32 kDecodeFailure = TL_STATUS_UNKNOWN;
// Strips are whole multiples of the decoder's strip unit, and line counts
// of a page are 16-bit.
constexpr u32 kStripUnit = 16;
constexpr u32 kMaxLines = 0xFFFF;
constexpr u32 kMaxStripLines = kMaxLines / kStripUnit * kStripUnit;
// Bytes of one pixel of a colour padding.
constexpr u32 kColourPixelBytes = 3;
// The multi-feed setting (ExtParam0 bits 4 and 5) that stops and ejects the
// sheet.
constexpr u32 kMultiFeedStopAndEject = 1;

constexpr u32 ScanModeOf(u32 format, u32 colour) {
    return format << TL_SCANMODE_FORMAT_SHIFT | colour;
}

// The JFIF writer's sampling code of the device's JPEG scan modes; another
// mode keeps the current code.
i32 SamplingOf(u32 scanMode, i32 current) {
    switch (scanMode) {
    case ScanModeOf(TL_FORMAT_JPEG_H2V2, TL_COLOUR_COLOUR):
        return 3;
    case ScanModeOf(TL_FORMAT_JPEG_H2V1, TL_COLOUR_COLOUR):
        return 1;
    case ScanModeOf(TL_FORMAT_JPEG_444, TL_COLOUR_COLOUR):
    case ScanModeOf(TL_FORMAT_JPEG_GREY, TL_COLOUR_GREY):
        return 0;
    default:
        return current;
    }
}

i32 WriterDimension(i64 v) {
    return static_cast<i32>(std::clamp<i64>(v, 0, INT32_MAX));
}

PIPEPACKET_HEADER MadeData(u32 size, i32 status = 0) {
    return MakePipePacketHeader(PIPEPACKET_TYPE_DATA, kMadeMediaStatus, size, size, status, 0, false, false);
}

// One run of the decoder over its job. The stage loop hands it the data
// packets (the page's JPEG strips) and every other packet; the page's
// information and end are held back until its status packet, which decodes
// the page and passes them on after its raw data.
class CJpegDecoder : public CStageThread {
public:
    explicit CJpegDecoder(CScannerManagerScannerItem* item);
    ~CJpegDecoder() override;

private:
    bool Data(const PIPEPACKET_HEADER& h) override { return Strip(h, false); }
    bool Drop(const PIPEPACKET_HEADER& h) override { return Strip(h, true); }
    bool Pass(const PIPEPACKET_HEADER& h) override;
    // In duplex jobs the job ends after a rear page only: the rear page of
    // the last sheet still follows its front page.
    bool EndsJob(const PIPEPACKET_HEADER&) override { return Sides.EndsJob(dwPageIndex); }
    void Passed(const PIPEPACKET_HEADER& h) override;
    // Both readers get the end: the other side's reader may be the one that
    // waits.
    void Fail() override;

    // A JPEG strip: appended to the page's JFIF, or read and dropped after
    // an error or a cancel.
    bool Strip(const PIPEPACKET_HEADER& h, bool drop);
    bool KeepPageInfo(const PIPEPACKET_HEADER& h);
    bool KeepEnd(const PIPEPACKET_HEADER& h);
    // The page's status packet: the page decoded, then its information, its
    // end and the status passed on.
    bool EndPage(const PIPEPACKET_HEADER& h);
    // A multi-feed that a stop-and-eject job reports on a page that still
    // came whole.
    bool MultiFeedIgnored(const PIPEPACKET_HEADER& h) const;
    // Finishes the page's JFIF and writes its raw lines and padding.
    // *decoded tells whether the page was decoded; false when a pipe ended.
    bool DecodePage(bool* decoded);
    bool DecodeStrips(u32 lines, u32 padding, u32 bytesPerLine, bool* decoded);
    // Writes bytes decoded bytes followed by padding bytes of the padding
    // colour as data packets within the job's payload bound: all in one
    // packet when they fit, else in packets of whole lines.
    bool WriteLines(const u8* decoded, u64 bytes, u64 padding);
    bool WriteFailure(i32 status) { return Put(pOut, MadeData(0, status), nullptr); }
    // The page is given up: the writer's code becomes the page's status.
    bool WriterFailed(int code);
    void ChoosePadding();
    // The decoder's image and the page's JFIF released.
    void ReleasePage();
    void ResetJfif();

    SCANPARAMETER_UNION Dev;
    TL_InquiryData_UNION Inquiry;
    CStageSides Sides;
    bool blHeaderNeeded = true; // the strips are entropy-coded data without headers
    bool blFixedLength = false; // pages are padded to the device's line count
    u32 dwPageIndex = 1;

    NIDATA Ni;
    _JFIF Jfif;
    PIPEPACKET_HEADER PageInfoHeader{};
    PIPEPACKET_PAGEINFO PageInfo{};
    PIPEPACKET_HEADER EndHeader{};
    bool blHasPageInfo = false;
    bool blHasEnd = false;
    bool blPrepared = false; // the JFIF got the page's header fields
    bool blPageOpen = false; // a strip of the current page has come
    // A strip, a page or a packet has failed: later strips of the job are
    // dropped and no page is decoded any more.
    bool blError = false;
    BGPADDINGTYPE Padding = BGPADDING_COLOUR0;
    u32 dwPaddingBytes = 0; // bytes at the buffer's start that hold the padding of this page
};

CJpegDecoder::CJpegDecoder(CScannerManagerScannerItem* item)
    : CStageThread(item, "JpegDecodeThread", item->pFrontIOPipe, item->pFrontJpegDecodeOutPipe,
                   item->pJpegDecodeBuffer, JobMaxPayload(item), PIPEPACKET_TYPE_STATUS),
      Sides(item->pFrontIOPipe, item->pFrontJpegDecodeOutPipe, item->pRearIOPipe, item->pRearJpegDecodeOutPipe,
            item->blDuplexRear != 0) {
    const CScanner* model = item->pScanner;
    model->GetNewScanParameter(&Dev);
    model->GetInquiryData(&Inquiry);
    blHeaderNeeded = model->GetFeature(DF_JPEG_HEADER) || !Inquiry.JpegStripsCarryHeaders();
    blFixedLength = model->GetFeature(DF_JPEG_REENCODE) && (Dev.CtrlMode & TL_CTRL_FIXED_LENGTH) != 0;
    std::memset(&Ni, 0, sizeof Ni);
    ResetJfif();
    DeleteDump("%.40s-JpegDecodeSrc%03u.jpg", Serial(), dwPageIndex);
}

CJpegDecoder::~CJpegDecoder() {
    ReleasePage();
}

void CJpegDecoder::ResetJfif() {
    std::memset(&Jfif, 0, sizeof Jfif);
    Jfif.nWidth = WriterDimension(Dev.PixelNum);
    Jfif.nHeight = WriterDimension(Dev.LineNum);
}

void CJpegDecoder::ReleasePage() {
    if (pPixelTrove != nullptr) {
        long status = 0;
        pPixelTrove->Trove_JpegDecoder(nullptr, nullptr, &Ni, nullptr, &status);
    }
    std::memset(&Ni, 0, sizeof Ni);
    TLJFIFFree(&Jfif);
    ResetJfif();
}

bool CJpegDecoder::Strip(const PIPEPACKET_HEADER& h, bool drop) {
    if (!blPageOpen) {
        blPageOpen = true;
        if (Sides.Alternates()) {
            Ni.InImage.ScanType = dwPageIndex % 2 != 0 ? 1 : 3;
        }
        DeleteDump("%.40s-JpegDecodeSrc%03u.jpg", Serial(), dwPageIndex);
    }
    DbgPrintf(1, "JpegDecodeThread: Get Image Packet size=%d", h.dwSize);
    DbgPrintf(1, "JpegDecodeThread: Effective size=%d", h.dwEffectiveSize);
    DbgPrintf(1, "JpegDecodeThread: Is Last Image Packet=%d", h.blLastOfPage);
    if (drop || blError) {
        return pIn->Read(h.dwSize, nullptr);
    }
    if (!pIn->Read(h.dwSize, pBuffer)) {
        return false;
    }
    if (h.dwEffectiveSize == 0) {
        return true;
    }
    // The header reader holds the effective size to the payload bound, which
    // the job's buffers keep far below INT_MAX.
    const int ret =
        TLJFIFWrite(&Jfif, pBuffer, static_cast<int>(std::min<u32>(h.dwEffectiveSize, INT_MAX)), 0);
    return ret == kJFIFSuccess || WriterFailed(ret);
}

bool CJpegDecoder::WriterFailed(int code) {
    DbgPrintf(1, "JpegDecodeThread: TLJFIF error=%d", code);
    blError = true;
    const long status = AnalyzeTLJFIFWriterErr(code);
    return WriteFailure(status != 0 ? static_cast<i32>(status) : kDecodeFailure);
}

bool CJpegDecoder::Pass(const PIPEPACKET_HEADER& h) {
    switch (h.dwType) {
    case PIPEPACKET_TYPE_PAGE_INFO:
        DbgPrintf(1, "JpegDecodeThread: Forward Packet (Type=%d)", h.dwType);
        return KeepPageInfo(h);
    case PIPEPACKET_TYPE_EOP_EOF:
    case PIPEPACKET_TYPE_EOP_EOS:
    case PIPEPACKET_TYPE_EOP:
        DbgPrintf(1, "JpegDecodeThread: Forward Packet (Type=%d)", h.dwType);
        return KeepEnd(h);
    case PIPEPACKET_TYPE_STATUS:
        DbgPrintf(1, "JpegDecodeThread: Forward Packet (Type=%d)", h.dwType);
        return EndPage(h);
    default:
        if (h.lStatusLong != 0) {
            blError = true;
            DbgPrintf(1, "JpegDecodeThread: lStatusLong=%d", h.lStatusLong);
        }
        return Forward(h);
    }
}

bool CJpegDecoder::KeepPageInfo(const PIPEPACKET_HEADER& h) {
    if (!pIn->Read(kPipePageInfoSize, reinterpret_cast<u8*>(&PageInfo))) {
        return false;
    }
    PageInfoHeader = h;
    blHasPageInfo = true;
    // The density of the APP0 segment, also of the short header the writer
    // puts in front of strips that carry their own segments.
    Jfif.nResolutionX = Dev.XRes;
    Jfif.nResolutionY = Dev.YRes;
    if (blHeaderNeeded && !blError) {
        Jfif.nBitPerPixel = Dev.BitsPerPixel;
        Jfif.nWidth = WriterDimension(PageInfo.dwImageWidth);
        Jfif.nHeight = WriterDimension(PageInfo.dwImageHeight);
        Jfif.nSampling = SamplingOf(Dev.ScanMode, Jfif.nSampling);
        Jfif.pLumaTable = PageInfo.QuantTableLuma;
        Jfif.pChromaTable = PageInfo.QuantTableChroma;
        blPrepared = true;
    }
    return true;
}

bool CJpegDecoder::KeepEnd(const PIPEPACKET_HEADER& h) {
    if (!pIn->Read(h.dwSize, nullptr)) {
        return false;
    }
    ConsumedEndOfPage(pIn, h.dwType);
    EndHeader = h;
    blHasEnd = true;
    if (h.lStatusLong != 0) {
        blError = true;
        DbgPrintf(1, "JpegDecodeThread: lStatusLong=%d", h.lStatusLong);
    }
    return true;
}

bool CJpegDecoder::MultiFeedIgnored(const PIPEPACKET_HEADER& h) const {
    const u32 multiFeed = (Dev.ExtParam0 & TL_EXT0_MULTIFEED_MASK) >> TL_EXT0_MULTIFEED_SHIFT;
    return multiFeed == kMultiFeedStopAndEject && h.lStatusLong == TL_STATUS_MULTIFEED &&
           blPrepared == blHeaderNeeded && blHasEnd;
}

bool CJpegDecoder::EndPage(const PIPEPACKET_HEADER& h) {
    // A cancelled job decodes nothing more: its strips were dropped.
    bool decoded = !blError && !Dropping();
    if (h.lStatusLong != 0) {
        if (MultiFeedIgnored(h)) {
            DbgPrintf(1, "JpegDecodeThread: ignore multi-feed error");
        } else {
            decoded = false;
        }
    }
    // A status packet that ends no page (no page information came) has
    // nothing to decode.
    if (decoded && blHasPageInfo && !DecodePage(&decoded)) {
        return false;
    }
    ReleasePage();
    if (!decoded) {
        blError = true;
    } else if (blHasPageInfo && !Put(pOut, PageInfoHeader, reinterpret_cast<const u8*>(&PageInfo))) {
        return false;
    }
    if (blHasEnd && !Put(pOut, EndHeader, nullptr)) {
        return false;
    }
    blHasPageInfo = blHasEnd = blPrepared = blPageOpen = false;
    return Put(pOut, h, nullptr);
}

bool CJpegDecoder::DecodePage(bool* decoded) {
    const u32 height = PageInfo.dwImageHeight;
    // A device line count that is not known (or 0) neither cuts nor pads.
    const bool known = Dev.LineNum > 0;
    const u32 deviceLines = known ? static_cast<u32>(Dev.LineNum) : 0;
    const u32 lines = known ? std::min(height, deviceLines) : height;
    const u32 outLines = blFixedLength && known ? deviceLines : lines;
    if (height > kMaxLines || outLines > kMaxLines) {
        DbgPrintf(1, "JpegDecodeThread: a page of %u lines (%u out) does not fit 16 bits", height, outLines);
        *decoded = false;
        return WriteFailure(kDecodeFailure);
    }
    // Entropy-coded strips get the whole header; strips that carried their
    // own segments get the short one, which puts the SOI back in front.
    const bool finish = blHeaderNeeded ? PageInfo.dwImageWidth != 0 && height != 0 : Jfif.nJFIFSize > 0;
    if (finish) {
        if (blHeaderNeeded) {
            DbgPrintf(1, "JpegDecodeThread: Need Add JpegHeader");
        }
        // The device's restart interval, as the delivery sets it: only for
        // the header, after the strips were joined as one stream.
        Jfif.nDRI = PageInfo.wJpegDRI;
        const int ret = TLJFIFWrite(&Jfif, nullptr, 0, 1);
        if (ret != kJFIFSuccess) {
            *decoded = false;
            return WriterFailed(ret);
        }
        AppendDump(Jfif.pJFIF, static_cast<u32>(std::max(Jfif.nJFIFSize, 0)), "%.40s-JpegDecodeSrc%03u.jpg",
                   Serial(), dwPageIndex);
    }
    const u32 padding = outLines - lines;
    DbgPrintf(1, "JpegDecodeThread: Need do padding lines = %d", padding);
    if (lines == 0 && padding == 0) {
        return Put(pOut, MadeData(0), nullptr);
    }
    const u32 bytesPerLine = PageInfo.dwBytesPerLine;
    if (bytesPerLine == 0 || (lines != 0 && pPixelTrove == nullptr)) {
        DbgPrintf(1, "JpegDecodeThread: no lines of %u bytes can be decoded (image library %s)", bytesPerLine,
                  pPixelTrove != nullptr ? "started" : "not started");
        *decoded = false;
        return WriteFailure(kDecodeFailure);
    }
    ChoosePadding();
    return DecodeStrips(lines, padding, bytesPerLine, decoded);
}

void CJpegDecoder::ChoosePadding() {
    if (Sides.Alternates()) {
        Padding = dwPageIndex % 2 != 0 ? BGPADDING_COLOUR0 : BGPADDING_COLOUR1;
        return;
    }
    switch (Dev.ScanMethod) {
    case TL_METHOD_FLATBED:
        Padding = BGPADDING_COLOUR2;
        break;
    case TL_METHOD_FEEDER_FRONT:
        Padding = BGPADDING_COLOUR0;
        break;
    case TL_METHOD_FEEDER_REAR:
        Padding = BGPADDING_COLOUR1;
        break;
    default:
        break; // the previous choice
    }
}

bool CJpegDecoder::DecodeStrips(u32 lines, u32 padding, u32 bytesPerLine, bool* decoded) {
    // The strip holds the lines of one read unit, a multiple of 16. A read
    // unit of fewer than 16 lines would give strips of 0 lines and a decode
    // that never ends: the strip is then 16 lines, so a page shorter than
    // that is decoded whole in its one strip.
    const u32 strip =
        std::clamp(pItem->dwReadUnit / bytesPerLine / kStripUnit * kStripUnit, kStripUnit, kMaxStripLines);
    DbgPrintf(1, "JpegDecodeThread: Start decode page (%d) ------->>> Jpeg Decode Lines = %d", dwPageIndex,
              lines);
    Ni.Jpeg.JPEGPosY = 0;
    Ni.Jpeg.JPEGDecodeLines = static_cast<unsigned short>(strip);
    dwPaddingBytes = 0;
    u32 done = 0;
    u32 padLeft = padding;
    u32 number = 0;
    while (done < lines || padLeft > 0) {
        if (done == lines) {
            const u32 n = std::min(padLeft, strip);
            padLeft -= n;
            if (!WriteLines(nullptr, 0, u64{n} * bytesPerLine)) {
                return false;
            }
            continue;
        }
        const u32 n = std::min(lines - done, strip);
        DbgPrintf(1, "JpegDecodeThread: ... decoding %d", ++number);
        void* strips = nullptr;
        unsigned long size = static_cast<unsigned long>(std::max(Jfif.nJFIFSize, 0));
        long status = 0;
        const long ret = pPixelTrove->Trove_JpegDecoder(Jfif.pJFIF, &strips, &Ni, &size, &status);
        bool fits = ret == PT_MSG_OK;
        if (!fits) {
            DbgPrintf(1, "JpegDecodeThread: lTroveRet error=%d , lTroveStatus = %d", static_cast<int>(ret),
                      static_cast<int>(status));
        } else {
            if (status != PT_STATUS_OK) {
                DbgPrintf(1, "JpegDecodeThread: Warning!! has trove status = %d", static_cast<int>(status));
            }
            // The strip the library made is held against the page before a
            // byte of it is written: lines of the page's length, at least
            // the lines wanted (more only where the page is cut short).
            const u32 made = Ni.InImage.Line > done ? std::min(strip, Ni.InImage.Line - done) : 0;
            fits = strips != nullptr && Ni.InImage.BytesPerLine == bytesPerLine && made >= n;
            if (!fits) {
                DbgPrintf(1,
                          "JpegDecodeThread: the decoded strip of %u lines of %u bytes does not hold %u "
                          "lines of %u bytes",
                          made, Ni.InImage.BytesPerLine, n, bytesPerLine);
            }
        }
        if (!fits) {
            if (strips != nullptr) {
                pPixelTrove->Trove_JFreeMemory(strips);
            }
            *decoded = false;
            const bool written = WriteFailure(kDecodeFailure);
            DbgPrintf(1, "JpegDecodeThread: End decode <<<-------");
            return written;
        }
        done += n;
        Ni.Jpeg.JPEGPosY = static_cast<unsigned short>(done);
        // The last strip, when short, takes the first padding lines along.
        const u32 along = done == lines && n < strip ? std::min(padLeft, strip - n) : 0;
        padLeft -= along;
        const bool written =
            WriteLines(static_cast<const u8*>(strips), u64{n} * bytesPerLine, u64{along} * bytesPerLine);
        pPixelTrove->Trove_JFreeMemory(strips);
        if (!written) {
            return false;
        }
    }
    DbgPrintf(1, "JpegDecodeThread: End decode <<<-------");
    return true;
}

bool CJpegDecoder::WriteLines(const u8* decoded, u64 bytes, u64 padding) {
    const u32 bytesPerLine = PageInfo.dwBytesPerLine;
    // Whole lines a packet, or whole pixels of a line longer than a packet
    // may carry, so that the padding colour keeps its pixels.
    const u32 most = dwMaxPayload >= bytesPerLine ? dwMaxPayload / bytesPerLine * bytesPerLine
                                                  : dwMaxPayload / kColourPixelBytes * kColourPixelBytes;
    if (padding != 0 && dwPaddingBytes == 0) {
        // Filled once a page; the buffer holds nothing else while the page
        // is written. Modes without a padding colour pad with zero bytes.
        dwPaddingBytes = dwMaxPayload / kColourPixelBytes * kColourPixelBytes;
        std::memset(pBuffer, 0, dwPaddingBytes);
        PaddingLines(pBuffer, dwPaddingBytes, Padding, &Inquiry, Dev.ScanMode);
    }
    const u64 total = bytes + padding;
    u64 done = 0;
    do {
        const u32 part = static_cast<u32>(std::min<u64>(total - done, most));
        const PIPEPACKET_HEADER h = MadeData(part);
        if (!pOut->Write(sizeof h, reinterpret_cast<const u8*>(&h))) {
            return false;
        }
        const u32 fromDecoded = done < bytes ? static_cast<u32>(std::min<u64>(part, bytes - done)) : 0;
        if (fromDecoded != 0 && !pOut->Write(fromDecoded, decoded + done)) {
            return false;
        }
        for (u32 rest = part - fromDecoded; rest > 0;) {
            const u32 n = std::min(rest, dwPaddingBytes);
            if (!pOut->Write(n, pBuffer)) {
                return false;
            }
            rest -= n;
        }
        done += part;
    } while (done < total);
    return true;
}

void CJpegDecoder::Passed(const PIPEPACKET_HEADER& h) {
    if (h.dwType != PIPEPACKET_TYPE_STATUS) {
        return;
    }
    Sides.Next(dwPageIndex, &pIn, &pOut);
    ++dwPageIndex;
}

void CJpegDecoder::Fail() {
    CStageThread::Fail();
    if (Sides.Alternates()) {
        Sides.FailOther(pIn, pOut, bMediaStatus, lFailure);
    }
}

} // namespace

void PaddingLines(u8* buffer, u32 size, BGPADDINGTYPE type, TL_InquiryData_UNION* inquiry, u32 scanMode) {
    if (buffer == nullptr || inquiry == nullptr) {
        return;
    }
    u8 colour[kColourPixelBytes];
    for (u32 c = 0; c < kColourPixelBytes; ++c) {
        colour[c] = inquiry->GetBackgroundColour(type, c);
    }
    switch (scanMode & TL_SCANMODE_COLOUR_MASK) {
    case TL_COLOUR_GREY:
        std::memset(buffer, (colour[0] + colour[1] + colour[2]) / 3, size);
        break;
    case TL_COLOUR_COLOUR:
        for (u32 p = 0; p < size / kColourPixelBytes; ++p) {
            std::memcpy(buffer + p * kColourPixelBytes, colour, kColourPixelBytes);
        }
        break;
    default:
        break;
    }
}

void* JpegDecodeThread(void* arg) {
    return RunJobThread<CJpegDecoder>(arg);
}
