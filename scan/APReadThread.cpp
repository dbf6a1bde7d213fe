/*
 * Delivers one host page from the job's pipes to the host's callback. APReadThread runs
 * CPageDelivery::Run, which repeatedly fills the host buffer through ReadScanInternal and passes
 * the bytes on with their lines, codes and end marks, or first gathers JPEG strips into one JFIF
 * file. ReadScanInternal copies the rest of the current packet and, when it is used up, takes the
 * next header in page mode or continuous mode. What must outlast a read lies in the item:
 * ContinuousReadState holds the packet rest, the stage and pending messages, EOFOffset the lines
 * of a host page already delivered, and lLastStatus the standing status.
 */
#include "APReadThread.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "CExtPipe.h"
#include "CScanner.h"
#include "CScannerManagerScannerItem.h"
#include "JobThread.h"
#include "PipePacket.h"
#include "ScanDataTypes.h"
#include "ScanInitial.h"
#include "TLDrvThreadType.h"
#include "TLJFIFWriter.h"
#include "TlApiGuard.h"
#include "dbg.h"
#include "tlapi_scan.h"
#include "tlstatus.h"

namespace {

// From this debug level on, the bytes given to the host are also appended to the raw dump file.
constexpr u32 kDumpLevel = 3;
// Stages of page mode. An "ended" stage means that the side's last packet has been taken and that
// the next step reports the end of page. Continuous mode counts through 1, 2 and 3 in the same
// field with meanings of its own.
constexpr u32 kReadStageFront = 0;
constexpr u32 kReadStageFrontEnded = 1;
constexpr u32 kReadStageRear = 4;
constexpr u32 kReadStageRearEnded = 5;

// Each thread has its own copy. APReadThread sets it for the length of a delivery, so
// OnDeliveryThread can tell whether the caller runs inside the delivery of that item, for example
// from within the host's callback.
thread_local const CScannerManagerScannerItem* tlsDeliveryItem = nullptr;

u32 FormatOf(u32 scanMode) {
    return scanMode >> TL_SCANMODE_FORMAT_SHIFT;
}

bool Feeder(u32 method) {
    return method == TL_METHOD_FEEDER_FRONT || method == TL_METHOD_FEEDER_DUPLEX ||
           method == TL_METHOD_FEEDER_REAR;
}


void LogHeader(const char* prefix, const PIPEPACKET_HEADER& h) {
    DbgPrintf(1, "%s Get Packet type=%d ", prefix, h.dwType);
    DbgPrintf(1, "%s Get Packet dwSize=%d ", prefix, h.dwSize);
    DbgPrintf(1, "%s Get Packet bADFStatus=%d ", prefix, h.bMediaStatus);
    DbgPrintf(1, "%s Get Packet lStatusLong=%d ", prefix, h.lStatusLong);
    DbgPrintf(1, "%s Get Packet lMessageStatusLong=%d ", prefix, h.lMessageStatusLong);
    DbgPrintf(1, "%s Get Packet blJobFinished=%d ", prefix, h.blJobFinished);
}

// Takes the page information into ImageInfo and the job's JPEG tables.
bool TakePageInfo(CScannerManagerScannerItem* item, CExtPipe* pipe) {
    // The record is read whole before anything is stored, so a failed read leaves the item's page
    // information and tables as they were. HandOverWrapped later uses the tables and the restart
    // interval for the JFIF file.
    PIPEPACKET_PAGEINFO info;
    if (!pipe->Read(sizeof info, reinterpret_cast<u8*>(&info))) {
        return false;
    }
    item->ImageInfo.dwWidth = info.dwImageWidth;
    item->ImageInfo.dwHeight = info.dwImageHeight;
    item->ImageInfo.dwImageSize = info.dwImageSize;
    item->ImageInfo.wJpegDRI = info.wJpegDRI;
    item->ImageInfo.dwBytesPerLine = info.dwBytesPerLine;
    item->ImageInfo.dwImageType = info.dwImageType;
    std::memcpy(item->QuantTableLuma, info.QuantTableLuma, sizeof item->QuantTableLuma);
    std::memcpy(item->QuantTableChroma, info.QuantTableChroma, sizeof item->QuantTableChroma);
    return true;
}

// A pipe that ended under the reader is a failure of the job's system
// side; it reaches the host as a status.
bool PipeEnded(CScannerManagerScannerItem* item) {
    DbgPrintf(1, "The read pipe ended before the page's end");
    // An earlier status is kept, since it tells the first cause. The result is false in both
    // cases, which lets callers return this function's value directly.
    if (item->lLastStatus == 0) {
        item->lLastStatus = TL_STATUS_SYSTEM_ERROR;
    }
    return false;
}

void ReadMICR(CScannerManagerScannerItem* item, CExtPipe* pipe) {
    if (!pipe->Read(kMICRRecordSize, item->MICRRecord)) {
        PipeEnded(item);
        return;
    }
    PIPEPACKET_MICR micr;
    // Copying the bytes into the structure avoids reading the byte array through a structure
    // pointer, which its alignment need not allow.
    std::memcpy(&micr, item->MICRRecord, sizeof micr);
    DbgPrintf(1, "AP get micr data ");
    DbgPrintf(1, "RecordNo=%d", static_cast<int>(micr.Record.qwRecordNo));
    DbgPrintf(1, "FontType=%d", static_cast<int>(micr.Record.dwFontType));
    if (gdwDebugLevel >= 1) {
        DbgPrintf(1, "Dump micr data");
        // The added row covers a record whose size is no multiple of 16, and the second condition
        // drops it again when the size is a multiple, so no empty row is logged.
        for (u32 row = 0; row < kMICRRecordSize / 16 + 1 && row * 16 < kMICRRecordSize; ++row) {
            char text[16 * 3 + 16 + 1] = {};
            int n = 0;
            const u32 end = std::min<u32>(kMICRRecordSize, (row + 1) * 16);
            for (u32 i = row * 16; i < end; ++i) {
                n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "%02X ",
                                   item->MICRRecord[i]);
            }
            for (u32 i = row * 16; i < end; ++i) {
                const u8 c = item->MICRRecord[i];
                const bool shown = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
                // Sixteen bytes take 48 characters of hex and 16 of text, 64 of the 65 in the
                // array. The array starts as zeros, so the text is ended without a further step.
                text[n++] = shown ? static_cast<char>(c) : '.';
            }
            DbgPrintf(1, "%s", text);
        }
    }
}

} // namespace

bool OnDeliveryThread(const CScannerManagerScannerItem* item) {
    return tlsDeliveryItem == item;
}

// Fills the part of a buffer behind a page's end with the padding colour, in the pixel layout the
// host asked for. The colour needs three bytes for the colour modes and one for the others.
void EOPPadding(CScannerManagerScannerItem* item, u8* buffer, u32 size, const u8* colour) {
    SCANPARAMETER_UNION ap;
    item->pScanner->GetAPScanParameter(&ap);
    // Writes whole pixels of 16-bit samples and fills a broken last pixel with the first colour
    // byte. With three samples a pixel takes 6 bytes, so 20 bytes get three pixels and 2 single
    // bytes. The memcpy is needed because the buffer position may be odd.
    auto fillWords = [&](u32 perPixel) {
        const u32 unit = 2 * perPixel;
        u32 at = 0;
        for (; at + unit <= size; at += unit) {
            for (u32 c = 0; c < perPixel; ++c) {
                const u16 v = colour[c];
                std::memcpy(buffer + at + 2 * c, &v, sizeof v);
            }
        }
        std::memset(buffer + at, colour[0], size - at);
    };
    // The mode is compared whole, without a mask. A mode with further bits set, or a depth not
    // listed here, takes the last branch and repeats the first colour byte.
    if (ap.ScanMode == TL_COLOUR_GREY && ap.BitsPerPixel == 16) {
        fillWords(1);
    } else if (ap.ScanMode == TL_COLOUR_COLOUR && ap.BitsPerPixel == 24) {
        u32 at = 0;
        for (; at + 3 <= size; at += 3) {
            buffer[at] = colour[0];
            buffer[at + 1] = colour[1];
            buffer[at + 2] = colour[2];
        }
        std::memset(buffer + at, colour[0], size - at);
    } else if (ap.ScanMode == TL_COLOUR_COLOUR && ap.BitsPerPixel == 48) {
        fillWords(3);
    } else {
        std::memset(buffer, colour[0], size);
    }
}

// Drops the unread rest of the current packet, so that the next read from the pipe starts at a
// header. In a continuous duplex scan the rear pipe holds as many bytes for the same packet and
// must be advanced by the same amount, or the two sides would drift apart.
void ReadScanWithdrawBuffer(CScannerManagerScannerItem* item) {
    TL_CONTINUOUS_READ_STATE& s = item->ContinuousReadState;
    DbgPrintf(1, "Skip pipe : Front=%d Rear=%d Size=%d", s.pCurrentReadPipe != nullptr ? 1 : 0,
              s.pCurrentRearReadPipe != nullptr && item->blContinuousDuplex ? 1 : 0, s.dwPacketRemain);
    if (s.dwPacketRemain != 0 && s.pCurrentReadPipe != nullptr) {
        s.pCurrentReadPipe->Read(s.dwPacketRemain, nullptr);
        if (item->blContinuousDuplex && s.pCurrentRearReadPipe != nullptr) {
            s.pCurrentRearReadPipe->Read(s.dwPacketRemain, nullptr);
        }
    }
    s.dwPacketRemain = 0;
}

namespace {

// A duplex sheet whose rear side the host takes as a page of its own.
bool DuplexSheet(const CScannerManagerScannerItem* item) {
    SCANPARAMETER_UNION ap;
    item->pScanner->GetAPScanParameter(&ap);
    return ap.ScanMethod == TL_METHOD_FEEDER_DUPLEX && item->blContinuousDuplex == 0;
}

// Reads one header of a page from pipe and takes it as the page reader
// does: message, status, page information, MICR, the packet's bytes; an end
// of page moves to ended. On the front page of a duplex sheet a multi-feed
// is forwarded to the rear page by the model's multi-feed style.
bool ReadPageHeader(CScannerManagerScannerItem* item, CExtPipe* pipe, const char* prefix, bool front,
                    u32 ended) {
    TL_CONTINUOUS_READ_STATE& s = item->ContinuousReadState;
    PIPEPACKET_HEADER h;
    // ReadScanInternal sets blAPBufferChanged at its start, so the first header for a buffer is
    // waited for. Later headers for the same buffer are waited for only when the host has set a
    // block size; otherwise a missing header ends the read and the host gets what has arrived.
    const bool wait = item->dwAPBlockSize != 0 || item->blAPBufferChanged != 0;
    if (wait) {
        item->blAPBufferChanged = 0;
    }
    if (!ReadPipePacketHeader(pipe, &h, JobMaxPayload(item), wait)) {
        // No header yet and a pipe in order is no failure: the flag tells ReadScanInternal to end
        // this read without raising a status.
        if (!wait && !pipe->Failed()) {
            s.blNotEnoughData = 1;
            return false;
        }
        return PipeEnded(item);
    }
    LogHeader(prefix, h);
    const bool duplex = DuplexSheet(item);
    const u32 style = item->pScanner->GetDuplexMultiFeedStyle();
    bool ok = true;
    i32 status = h.lStatusLong;
    if (h.lMessageStatusLong != 0) {
        s.blMessagePending = 1;
        s.lPendingMessage = h.lMessageStatusLong;
        // Styles 1 and 2 both repeat the message on the rear page; style 1 also takes it away from
        // the front page, while style 2 leaves it on both.
        if (front && duplex && h.lMessageStatusLong == TL_STATUS_MULTIFEED && (style == 1 || style == 2)) {
            s.blForwardPending = 1;
            s.blForwardIsMessage = 1;
            // The place includes the packet at hand, which is added to dwFrontPageBytes only
            // further down. With 1000 front bytes so far and a packet of 500, the rear page raises
            // the message at byte 1500.
            s.dwForwardBytes = s.dwFrontPageBytes + h.dwSize;
            s.lForwardCode = TL_STATUS_MULTIFEED;
            s.dwForwardStep = 0;
            if (style == 2) {
                DbgPrintf(1, "Get Multi Feed Message: Forward multi feed message to rear");
            } else {
                DbgPrintf(1, " Get Multi Feed Message: Reset front message");
                s.blMessagePending = 0;
                s.lPendingMessage = 0;
            }
        }
    }
    // Only style 1 moves a multi-feed error. Clearing the local status lets the front page go on
    // to its end, and the error comes up on the rear page instead. Under other styles it stays
    // with the front page.
    if (status != 0 && front && duplex && status == TL_STATUS_MULTIFEED && style == 1) {
        DbgPrintf(1, " Get Multi Feed error : Forward multi feed error to rear");
        s.blForwardPending = 1;
        s.blForwardIsMessage = 0;
        s.dwForwardBytes = s.dwFrontPageBytes + h.dwSize;
        s.lForwardCode = TL_STATUS_MULTIFEED;
        s.dwForwardStep = 0;
        status = 0;
    }
    // The read fails, but the steps below still record the packet, so that dwPacketRemain keeps
    // telling how many of its bytes lie unread in the pipe.
    if (status != 0) {
        item->lLastStatus = status;
        ok = false;
    }
    if (h.dwType == PIPEPACKET_TYPE_PAGE_INFO) {
        // Records leave before dwPacketType is set. The type of the last image packet therefore
        // stands, and ReadScanInternal still recognises the step from data to end of page.
        s.dwPacketRemain = 0;
        return TakePageInfo(item, pipe) ? ok : PipeEnded(item);
    }
    if (h.dwType == PIPEPACKET_TYPE_MICR) {
        s.dwPacketRemain = 0;
        ReadMICR(item, pipe);
        return ok;
    }
    s.dwPacketType = h.dwType;
    s.dwPacketRemain = h.dwSize;
    s.bPacketMediaStatus = h.bMediaStatus;
    if (front && duplex) {
        // This sum gives a raw rear page its length and a forwarded multi-feed its place, so it
        // has to count every front packet, including the end packet's own bytes.
        s.dwFrontPageBytes += h.dwSize;
    }
    if (!front && h.dwType == PIPEPACKET_TYPE_DATA && s.blForwardPending != 0) {
        // A rear page with its own packets raises the forwarded multi-feed
        // with the packet that reaches its place.
        s.dwPacketSize += h.dwSize;
        // Example: with the place at 1500 and rear packets of 800 bytes counted from 0, the first
        // reaches 800 and passes quietly, the second reaches 1600 and raises the multi-feed.
        // Clearing blForwardPending keeps it from being raised twice.
        if (s.dwPacketSize >= s.dwForwardBytes) {
            s.blForwardPending = 0;
            if (s.blForwardIsMessage != 0) {
                DbgPrintf(1, " Raise forwarded message (2nd time) : set message");
                s.blMessagePending = 1;
                s.lPendingMessage = s.lForwardCode;
            } else {
                DbgPrintf(1, " Raise forwarded status (2nd time) : set status");
                item->lLastStatus = s.lForwardCode;
                ok = false;
            }
        }
    }
    // On the rear side only these two types end the page, while the front side takes each type
    // that IsEndOfPagePacket accepts.
    const bool endsPage = front ? IsEndOfPagePacket(h.dwType)
                                : h.dwType == PIPEPACKET_TYPE_EOP_EOF || h.dwType == PIPEPACKET_TYPE_EOP;
    if (endsPage) {
        // Only the stage changes here. The packet's own bytes are still to be copied.
        s.dwReadStage = ended;
        ConsumedEndOfPage(pipe, h.dwType);
    }
    return ok;
}

// The rear page of a sheet whose rear pipe holds the rear bytes alone: the
// front page's byte count tells their length; a forwarded multi-feed comes
// up at its place.
bool TakeRawRearPage(CScannerManagerScannerItem* item) {
    TL_CONTINUOUS_READ_STATE& s = item->ContinuousReadState;
    s.dwPacketType = PIPEPACKET_TYPE_DATA;
    // Nothing to forward: the whole rear page is taken as one packet as long as the front page,
    // and the next step reports its end.
    if (s.blForwardPending == 0) {
        s.dwPacketRemain = s.dwFrontPageBytes;
        s.dwReadStage = kReadStageRearEnded;
        return true;
    }
    // A forwarded multi-feed splits the page in two. With 3000 front bytes and the place at 1500,
    // the first call offers 1500 bytes and keeps the stage; the second offers the other 1500,
    // raises the code and ends the page.
    if (s.dwForwardStep == 0) {
        DbgPrintf(1, " Raise Forwarded message/status (1st time) : Not send error");
        s.dwForwardStep = 1;
        // The cap keeps the two parts together exactly as long as the front page, since the second
        // part subtracts the same minimum.
        s.dwPacketRemain = std::min(s.dwForwardBytes, s.dwFrontPageBytes);
        return true;
    }
    s.dwPacketRemain = s.dwFrontPageBytes - std::min(s.dwForwardBytes, s.dwFrontPageBytes);
    s.dwReadStage = kReadStageRearEnded;
    s.blForwardPending = 0;
    if (s.blForwardIsMessage != 0) {
        DbgPrintf(1, " Raise forwarded message (2nd time) : set message");
        s.blMessagePending = 1;
        s.lPendingMessage = s.lForwardCode;
        return true;
    }
    DbgPrintf(1, " Raise forwarded status (2nd time) : set status");
    item->lLastStatus = s.lForwardCode;
    return false;
}

} // namespace

// Makes one step in page mode: it either takes the next header or reports the end of a side.
// ReadScanInternal calls it only when the current packet has no bytes left.
bool GetImageToBufferPageScan(CScannerManagerScannerItem* item) {
    TL_CONTINUOUS_READ_STATE& s = item->ContinuousReadState;
    switch (s.dwReadStage) {
    case kReadStageFrontEnded:
    case kReadStageRearEnded:
        // The end of page is made up here without reading a pipe, which a raw rear page needs
        // because its pipe carries no end packet. Setting the previous type to data and the type
        // to end of page, together with the padding flag, makes the rest of the host buffer
        // padding.
        s.blEOPPadding = 1;
        s.dwPacketRemain = 0;
        s.dwPrevPacketType = PIPEPACKET_TYPE_DATA;
        s.dwPacketType = PIPEPACKET_TYPE_EOP;
        // After the front side of a duplex sheet the rear side follows; in the other cases the
        // next page starts at the front again. The old stage is read before the assignment, so
        // testing it here is sound.
        s.dwReadStage = s.dwReadStage == kReadStageFrontEnded && DuplexSheet(item) ? kReadStageRear
                                                                                   : kReadStageFront;
        return true;
    case kReadStageFront:
        s.pCurrentReadPipe = item->pFrontReadPipe;
        return ReadPageHeader(item, item->pFrontReadPipe, "", true, kReadStageFrontEnded);
    case kReadStageRear:
        s.pCurrentReadPipe = item->pRearReadPipe;
        // With neither flag set the rear pipe holds bare image bytes. Reading a header there would
        // take image bytes for a header.
        if (item->blEOFDuplex == 0 && item->blMX552Duplex == 0) {
            return TakeRawRearPage(item);
        }
        return ReadPageHeader(item, item->pRearReadPipe, " (Rear)", false, kReadStageRearEnded);
    default:
        return true; // stages 2 and 3 read nothing
    }
}

// Makes one step in continuous mode. Headers come from the front pipe alone and are always waited
// for; ReadScanInternal reads the rear bytes of the same length alongside the front ones.
bool GetImageToBufferContinuousScan(CScannerManagerScannerItem* item) {
    TL_CONTINUOUS_READ_STATE& s = item->ContinuousReadState;
    DbgPrintf(1, "  Continous mode, entry stage=%d", s.dwReadStage);
    CExtPipe* pipe = item->pFrontReadPipe;
    s.pCurrentReadPipe = pipe;
    PIPEPACKET_HEADER h;
    if (!ReadPipePacketHeader(pipe, &h, JobMaxPayload(item), true)) {
        return PipeEnded(item);
    }
    LogHeader("", h);
    if (h.lMessageStatusLong != 0) {
        s.blMessagePending = 1;
        s.lPendingMessage = h.lMessageStatusLong;
    }
    if (h.lStatusLong != 0) {
        item->lLastStatus = h.lStatusLong;
    }
    // Page information and MICR records carry no image bytes: they keep the
    // packet type, so that the end of page behind a page's last data is seen
    // as such, and whatever the stage they are read as what they are.
    const bool record = h.dwType == PIPEPACKET_TYPE_PAGE_INFO || h.dwType == PIPEPACKET_TYPE_MICR;
    if (!record) {
        s.dwPacketType = h.dwType;
        s.dwPacketRemain = h.dwSize;
    }
    // A new packet ends the padding of the page before it.
    s.blEOPPadding = 0;
    s.bPacketMediaStatus = h.bMediaStatus;
    // Counts the packets after a page end. Without the continuous-read feature three data packets
    // lead through 2 and 3 to 0; with it two lead through 3 to 0. An end of page puts the stage
    // back to 1 further down, whatever this step chose.
    switch (s.dwReadStage) {
    case 1:
        s.dwReadStage = item->pScanner->GetFeature(DF_CONTINUOUS_READ) ? 3 : 2;
        break;
    case 2:
        s.dwReadStage = h.dwType == PIPEPACKET_TYPE_DATA ? 3 : 0;
        break;
    case 3:
        s.dwReadStage = 0;
        break;
    default:
        break;
    }
    // Every end of page counts, also one that follows its predecessor within
    // the stages after a page end (a page of one block).
    switch (h.dwType) {
    case PIPEPACKET_TYPE_DATA:
        break;
    case PIPEPACKET_TYPE_PAGE_INFO:
        if (!TakePageInfo(item, pipe)) {
            return PipeEnded(item);
        }
        break;
    case PIPEPACKET_TYPE_EOP_EOF:
    case PIPEPACKET_TYPE_EOP_EOS:
    case PIPEPACKET_TYPE_EOP:
        s.dwReadStage = 1;
        // The item's media status is taken from end-of-page packets only, while bPacketMediaStatus
        // follows each packet.
        item->bMediaStatus = h.bMediaStatus;
        ConsumedEndOfPage(pipe, h.dwType);
        break;
    case PIPEPACKET_TYPE_MICR:
        ReadMICR(item, pipe);
        break;
    default:
        DbgPrintf(1, "  [Error] Continous image to %d Packet Type", h.dwType);
        break;
    }
    DbgPrintf(1, "  Continous mode, exit stage=%d", s.dwReadStage);
    // A status makes the step fail although the packet is recorded, so its bytes still count as
    // unread in dwPacketRemain.
    return h.lStatusLong == 0;
}

// Fills one host buffer completely, with image bytes first and padding or zeros behind them.
// dwEffectiveSize counts only bytes that came from a pipe, so the caller can tell image from
// padding. A false result may also mean a mere message; the buffer then still holds valid image
// bytes.
bool ReadScanInternal(CScannerManagerScannerItem* item, READSCAN_PARAM* param) {
    TL_CONTINUOUS_READ_STATE& s = item->ContinuousReadState;
    DbgPrintf(1, "=>ReadScanInternal size=%d", param->dwBufferSize);
    param->dwEffectiveSize = 0;
    param->blEOP = param->blEOF = param->blEOS = 0;
    param->lStatusLong = 0;
    param->lMessageLong = 0;
    item->blAPBufferChanged = 1;
    SCANPARAMETER_UNION ap;
    item->pScanner->GetAPScanParameter(&ap);
    const bool pageMode = item->blContinuousScan == 0;
    // For a feeder scan whose last packet reported no paper, no further header is awaited: the
    // buffer is filled with zeros. The loop sets the same flag when a page ends without colour
    // padding.
    bool zeroPadding = Feeder(ap.ScanMethod) && (s.bPacketMediaStatus & kMediaPaperPresent) == 0;
    u8* buffer = param->pBuffer;
    u8* rearBuffer = param->pBufferRear;
    // True when the rear bytes travel beside the front ones in a pipe of their own. In page mode
    // the rear side is a page of its own, or is absent, and uses the one buffer.
    const bool bothSides = !pageMode && item->blContinuousDuplex != 0 && s.pCurrentRearReadPipe != nullptr;
    const bool rearOnly = bothSides && item->blRearOnly != 0;
    const u32 size = param->dwBufferSize;
    u32 filled = 0;
    u32 effective = 0;
    bool ok = true;
    // With a status already standing no pipe is touched. The buffer is zeroed below and the status
    // is reported again.
    if (item->lLastStatus == 0) {
        while (filled < size) {
            // Padding is tested before the packet rest, so once a page has ended the rest of this
            // buffer cannot take bytes of the next page.
            if (s.blEOPPadding != 0) {
                DbgPrintf(1, "ReadScanInternal : EOP padding to AP buffer size = %d", size - filled);
                // The first three bytes of bPaddingValue are the front colour, the next three the
                // rear colour.
                const u8* colour = item->bPaddingValue + (item->blRearPagePending ? 3 : 0);
                EOPPadding(item, buffer + filled, size - filled, colour);
                if (bothSides && !rearOnly && rearBuffer != nullptr) {
                    EOPPadding(item, rearBuffer + filled, size - filled, item->bPaddingValue + 3);
                }
                filled = size;
                break;
            }
            if (zeroPadding) {
                DbgPrintf(1, "ReadScanInternal : Do useless data padding to AP buffer size = %d",
                          size - filled);
                std::memset(buffer + filled, 0, size - filled);
                if (bothSides && rearBuffer != nullptr) {
                    std::memset(rearBuffer + filled, 0, size - filled);
                }
                filled = size;
                break;
            }
            if (s.dwPacketRemain > 0) {
                // A packet may span several buffers and a buffer several packets. With 5000 bytes
                // left in the packet and room for 4096, the buffer is filled and 904 bytes stay
                // for the next call.
                const u32 n = std::min(s.dwPacketRemain, size - filled);
                DbgPrintf(1, "ReadScanInternal : Copy from pipe to AP buffer size = %d", n);
                // A continuous duplex scan carries the rear bytes of each
                // front packet in the rear pipe: they go to the rear buffer
                // (or alone to the buffer when only the rear is wanted), and
                // are dropped when there is no rear buffer, so that they
                // never overwrite front bytes.
                bool read = true;
                if (bothSides) {
                    u8* rearTarget = rearOnly ? buffer + filled : (rearBuffer != nullptr ? rearBuffer + filled : nullptr);
                    read = s.pCurrentRearReadPipe->Read(n, rearTarget) &&
                           s.pCurrentReadPipe->Read(n, rearOnly ? nullptr : buffer + filled);
                } else {
                    read = s.pCurrentReadPipe->Read(n, buffer + filled);
                }
                if (!read) {
                    ok = PipeEnded(item);
                    break;
                }
                s.dwPacketRemain -= n;
                filled += n;
                effective += n;
                continue;
            }
            // Kept before the step, because the marks below depend on the change of type and not
            // on the type alone.
            const u32 previous = s.dwPacketType;
            DbgPrintf(1, "=>GetImageToBuffer");
            const bool read =
                pageMode ? GetImageToBufferPageScan(item) : GetImageToBufferContinuousScan(item);
            DbgPrintf(1, "<=GetImageToBuffer Ret=%d", read ? 1 : 0);
            if (!read) {
                ok = false;
                break;
            }
            const u32 now = s.dwPacketType;
            if (previous == PIPEPACKET_TYPE_EOP && now == PIPEPACKET_TYPE_DATA) {
                effective = 0;
            }
            // Marks are set only on the step from data to an end, so an end packet that directly
            // follows another end sets none. The type decides which one of the three marks the
            // host page gets.
            if (previous == PIPEPACKET_TYPE_DATA && IsEndOfPagePacket(now)) {
                param->blEOP = now == PIPEPACKET_TYPE_EOP ? 1 : param->blEOP;
                param->blEOF = now == PIPEPACKET_TYPE_EOP_EOF ? 1 : param->blEOF;
                param->blEOS = now == PIPEPACKET_TYPE_EOP_EOS ? 1 : param->blEOS;
                // A page of fixed length is filled up with the padding colour. A page of free
                // length or a continuous scan has no missing lines to imitate and gets zeros.
                if (pageMode && s.blFreePageLength == 0) {
                    s.blEOPPadding = 1;
                } else {
                    zeroPadding = true;
                }
            }
            s.dwPrevPacketType = now;
        }
    }
    if (!ok && s.blNotEnoughData != 0) {
        DbgPrintf(1, "Not enought data!!");
        s.blNotEnoughData = 0;
        // Running out of data is a success with fewer bytes, unless a status stands.
        ok = item->lLastStatus == 0;
    }
    if (filled < size) {
        DbgPrintf(1, "ReadScanInternal : Do useless data padding to AP buffer size = %d", size - filled);
        std::memset(buffer + filled, 0, size - filled);
        if (bothSides && rearBuffer != nullptr) {
            std::memset(rearBuffer + filled, 0, size - filled);
        }
    }
    param->dwEffectiveSize = effective;
    // A message is given out once and then cleared, unlike lLastStatus, which stays. It makes the
    // result false, so that the caller fetches the code with GetLastStatusCode.
    if (s.blMessagePending != 0) {
        DbgPrintf(1, "ReadScanInternal : Have Message = %d", s.lPendingMessage);
        s.blMessagePending = 0;
        item->lLastMessage = s.lPendingMessage;
        param->lMessageLong = s.lPendingMessage;
        ok = false;
    }
    param->lStatusLong = item->lLastStatus;
    if (item->lLastStatus != 0) {
        ok = false; // a status stands: the caller must see it, not an empty read
    }
    DbgPrintf(1, "<=ReadScanInternal effective=%d EOP=%d EOF=%d EOS=%d status=%d message=%d", effective,
              param->blEOP, param->blEOF, param->blEOS, static_cast<int>(param->lStatusLong),
              static_cast<int>(param->lMessageLong));
    return ok;
}

namespace {

// The delivery of one host page.
class CPageDelivery {
public:
    // Keeps a plain pointer and owns nothing of the item, which has to outlive the delivery.
    explicit CPageDelivery(CScannerManagerScannerItem* item) : pItem(item) {}
    void Run();

private:
    long CallBack(void* data, u32 size, long lines, long pixels);
    // A wrapped JPEG page: the strip goes into the JFIF writer; at the
    // page's end the file is finished and handed over. False when the writer
    // failed (the host has been told).
    bool HandOverWrapped(u64 d, long lines, long pixels, long status, long message, u32 eop, u32 eof, u32 eos,
                         long* result);
    // One read into the host buffer from offset on, at most size bytes.
    bool Read(u32 offset, u32 size, READSCAN_PARAM* param);

    CScannerManagerScannerItem* pItem;
    SCANPARAMETER_UNION Ap{};
    // The length of a line in the host's layout; byte counts are turned into lines with it.
    u32 dwBytesPerLine = 0;
    u64 qwBufferSize = 0;
    // Size of the first planned read, never above the host buffer. A finished JFIF file is handed
    // over in pieces of this size.
    u32 dwChunk = 0;
    // The rear bytes of a continuous duplex scan, handed over in a callback
    // of their own after the front bytes of the same place.
    std::unique_ptr<u8[]> pRearBuffer;
};

// The offset and size together must stay within qwBufferSize. The same offset applies to the rear
// buffer, so bytes of the same place on both sides stay at equal positions.
bool CPageDelivery::Read(u32 offset, u32 size, READSCAN_PARAM* param) {
    std::memset(param, 0, sizeof *param);
    param->pBuffer = pItem->pAPBuffer + offset;
    param->pBufferRear = pRearBuffer ? pRearBuffer.get() + offset : nullptr;
    param->dwBufferSize = size;
    return ReadScanInternal(pItem, param);
}

// Hands one piece to the host together with the item's StatusList, which the caller must fill
// beforehand. Failures are told with a null pointer and -1 for size, lines and pixels.
long CPageDelivery::CallBack(void* data, u32 size, long lines, long pixels) {
    DbgPrintf(1, " *** CallBack --> dwReceivedSize=%d, lReceivedLines=%ld, lReceivedPixels=%ld", size, lines,
              pixels);
    const STATUSLIST& list = pItem->StatusList;
    DbgPrintf(1, " *** CallBack --> StatusCode %lld %lld %lld %lld %lld %lld",
              static_cast<long long>(list.StatusCode[0]), static_cast<long long>(list.StatusCode[1]),
              static_cast<long long>(list.StatusCode[2]), static_cast<long long>(list.StatusCode[3]),
              static_cast<long long>(list.StatusCode[4]), static_cast<long long>(list.StatusCode[5]));
    // The null check also keeps the failure calls out of the dump, whose size of -1 would
    // otherwise count as a huge length.
    if (gdwDebugLevel >= kDumpLevel && data != nullptr && size != 0) {
        AppendDebugRawFile(pItem->szAPRawFileName, static_cast<const u8*>(data), size);
    }
    const long ret = pItem->pCallBack(pItem->dwHostContext, pItem->phHostDevice, data, size, lines, pixels,
                                      &pItem->StatusList);
    DbgPrintf(1, " *** AP return --> lAPRet=%ld", ret);
    // Only the low 32 bits count, with their sign: a return of 0x100000000 is taken as 0, and so
    // as "go on".
    return static_cast<i32>(ret);
}

bool CPageDelivery::HandOverWrapped(u64 d, long lines, long pixels, long status, long message, u32 eop, u32 eof,
                                    u32 eos, long* result) {
    _JFIF& j = pItem->JFIFWriter;
    const bool ended = eop != 0 || eof != 0 || eos != 0;
    // Tells the host about a writer error: the code goes into the status list first, as CallBack
    // sends that list. The lambda returns false so that the caller can pass it straight on to Run.
    auto writerFailed = [&](int ret) {
        const long code = AnalyzeTLJFIFWriterErr(ret);
        DbgPrintf(1, " ****** TLJFIFRet has error = %d", ret);
        AnalyzeStatusToList(code, 0, 0, 0, 0, &pItem->StatusList);
        DbgPrintf(1, " *** CallBack --> dwReceivedSize=-1, lReceivedLines=-1, lReceivedPixels=-1");
        DbgPrintf(1, " *** CallBack --> lStatus=%d, lMessage=0, blEOP=0, blEOF=0, blEOS=0", static_cast<int>(code));
        *result = CallBack(nullptr, static_cast<u32>(-1), -1, -1);
        return false;
    };
    // A status before the page's end means that no file will be finished. The host gets the status
    // without data, and true is returned because the writer itself did not fail; Run leaves its
    // loop on the status.
    if (!ended && status != 0) {
        DbgPrintf(1, " *** CallBack --> Has error lStatus=%ld", status);
        *result = CallBack(nullptr, 0, 0, 0);
        return true;
    }
    if (d != 0) {
        DbgPrintf(1, " *** Write to TLJFIF size=%d", static_cast<int>(d));
        const int ret = TLJFIFWrite(&j, pItem->pAPBuffer, static_cast<int>(d), 0);
        DbgPrintf(1, " *** TLJFIFRet=%d", ret);
        if (ret != kJFIFSuccess) {
            return writerFailed(ret);
        }
    }
    // Strips are gathered without calling the host. The zero result keeps Run reading until an end
    // mark comes.
    if (!ended) {
        *result = 0;
        return true;
    }
    j.nResolutionX = Ap.XRes;
    j.nResolutionY = Ap.YRes;
    j.nBitPerPixel = Ap.BitsPerPixel;
    j.nWidth = static_cast<i32>(pItem->ImageInfo.dwWidth);
    // A JPEG frame header stores the height in 16 bits, hence the cap at 65535.
    j.nHeight = static_cast<i32>(std::min<u32>(pItem->ImageInfo.dwHeight, 0xFFFF));
    switch (Ap.ScanMode) {
    case 0x3000004:
        j.nSampling = 3;
        break;
    case 0x4000004:
        j.nSampling = 1;
        break;
    default:
        j.nSampling = 0;
        break;
    }
    j.pLumaTable = pItem->QuantTableLuma;
    j.pChromaTable = pItem->QuantTableChroma;
    // The device's restart interval, set only now: the pieces above were
    // joined as one stream (with an interval set, the writer would put a
    // restart marker at every piece's end), and the header the writer
    // builds for strips without their own gets the DRI segment that their
    // restart markers need.
    j.nDRI = pItem->ImageInfo.wJpegDRI;
    // A write without bytes and with the last argument set finishes the file, so the fields above
    // must be complete by now.
    const int ret = TLJFIFWrite(&j, nullptr, 0, 1);
    if (ret != kJFIFSuccess) {
        return writerFailed(ret);
    }
    // The message held back comes with the file.
    AnalyzeStatusToList(status, message, static_cast<int>(eop), static_cast<int>(eof), static_cast<int>(eos),
                        &pItem->StatusList);
    // Saved because the loop below clears the list for each earlier piece; only the last piece
    // carries the page's codes and marks.
    const STATUSLIST final = pItem->StatusList;
    pItem->ImageInfo.dwImageSize = static_cast<u32>(j.nJFIFSize);
    const u8* file = j.pJFIF;
    u32 left = static_cast<u32>(j.nJFIFSize);
    *result = 0;
    // A file of 10000 bytes with a chunk of 4096 goes out as 4096, 4096 and 1808 bytes. The
    // comparison is strict, so a file that is an exact multiple keeps a full last piece instead of
    // an empty one.
    while (left > dwChunk && *result == 0 && pItem->blAPReadExit == 0) {
        // The file's pieces before its last: no lines, no status.
        std::memset(&pItem->StatusList, 0, sizeof pItem->StatusList);
        DbgPrintf(1, " *** CallBack --> dwReceivedSize=%d, lReceivedLines=-1, lReceivedPixels=-1", dwChunk);
        DbgPrintf(1, " *** CallBack --> lStatus=0, lMessage=0, blEOP=0, blEOF=0, blEOS=0");
        *result = CallBack(const_cast<u8*>(file), dwChunk, -1, -1);
        file += dwChunk;
        left -= dwChunk;
    }
    // After a nonzero answer from the host or a request to exit, the last piece is not sent.
    if (*result == 0 && pItem->blAPReadExit == 0) {
        pItem->StatusList = final;
        *result = CallBack(const_cast<u8*>(file), left, lines, pixels);
    }
    return true;
}

// Delivers one host page: it works out how many bytes the page still needs, checks the buffers,
// then reads and calls the host until the page ends, a status has been told or the host stops.
// EOFOffset carries over to the next run when the source ends before the host's page is full.
void CPageDelivery::Run() {
    DbgPrintf(1, " *** AP thread start!");
    if (pItem->pCallBack == nullptr) {
        DbgPrintf(1, " *** CallBackFunc is NULL!");
        DbgPrintf(1, " *** AP thread end!");
        return;
    }
    CScanner* model = pItem->pScanner;
    model->GetAPScanParameter(&Ap);
    TL_CONTINUOUS_READ_STATE& s = pItem->ContinuousReadState;
    const u32 format = FormatOf(Ap.ScanMode);
    // Both range checks rest on the numeric order of the format constants, so a new format has to
    // be placed with that in mind.
    const bool compressed = format >= TL_FORMAT_YCC422 && format <= TL_FORMAT_JBIG;
    const bool jpegClass = format >= TL_FORMAT_JPEG_H2V2 && format <= TL_FORMAT_JBIG;
    // Device JPEG becomes a JFIF file, unless the device's strips carry
    // their headers and the job decodes and encodes them itself.
    TL_InquiryData_UNION inquiry;
    model->GetInquiryData(&inquiry);
    const bool ownHeaders = (inquiry.GetByte(kInqJpegOptions) & kInqJpegHeaderMask) == kInqJpegOwnHeaders;
    const bool wrap = jpegClass && !(!model->GetFeature(DF_JPEG_HEADER) && ownHeaders &&
                                     pItem->blJpegDecode != 0 && pItem->blJpegEncode != 0);
    const bool deform = model->blHWImageDeform != 0;
    const bool freeLength = s.blFreePageLength != 0;
    dwBytesPerLine = static_cast<u32>(Ap.BytesPerLine);
    const u32 pixelNum = static_cast<u32>(Ap.PixelNum);
    qwBufferSize = pItem->qwAPBufferSize;

    if (model->blHWProcessOn == 0) {
        const u32 mode = Ap.ScanMode & TL_SCANMODE_COLOUR_MASK;
        u32 type = 0;
        switch (mode) {
        case TL_COLOUR_LINEART:
        case TL_COLOUR_LINEART_DYNAMIC:
            type = IMAGETYPE_LINEART;
            break;
        case TL_COLOUR_HALFTONE:
            type = IMAGETYPE_HALFTONE;
            break;
        case TL_COLOUR_ERROR_DIFFUSION:
            type = IMAGETYPE_ERROR_DIFFUSION;
            break;
        case TL_COLOUR_GREY:
            type = Ap.BitsPerPixel == 4    ? IMAGETYPE_GRAY4
                   : Ap.BitsPerPixel == 16 ? IMAGETYPE_GRAY16
                                           : IMAGETYPE_GRAY8;
            break;
        case TL_COLOUR_COLOUR:
            type = Ap.BitsPerPixel == 8    ? IMAGETYPE_COLOR8
                   : Ap.BitsPerPixel == 32 ? IMAGETYPE_COLOR32
                   : Ap.BitsPerPixel == 48 ? IMAGETYPE_COLOR48
                                           : IMAGETYPE_COLOR24;
            break;
        default:
            break;
        }
        // The type is added to the bits already there and does not replace them.
        pItem->ImageInfo.dwImageType |= type;
    }

    // The first entry says that this host page continues an earlier delivery, the second counts
    // the lines delivered so far, the third the lines of the latest piece.
    const u32 offsetLines = pItem->EOFOffset[0] != 0 ? pItem->EOFOffset[1] : 0;
    // A page of unknown length expects as many lines as a page can count;
    // it ends by its end mark.
    const u32 lineNum = Ap.LineNum == TL_LINENUM_UNKNOWN ? 0xFFFFFFFFu
                        : Ap.LineNum > 0                 ? static_cast<u32>(Ap.LineNum)
                                                         : 0;
    // Bytes still owed to the host. With 3000 lines, 1000 of them delivered and 2550 bytes a line,
    // that is 2000 * 2550 = 5,100,000. The 64-bit product also holds the largest line count, used
    // for a page of unknown length.
    u64 r = u64{lineNum > offsetLines ? lineNum - offsetLines : 0} * dwBytesPerLine;
    if (pItem->EOFOffset[0] != 0) {
        SCANPARAMETER_UNION dev;
        model->GetNewScanParameter(&dev);
        // A continued page needs scan parameters that reach at least to the lines already
        // delivered. Otherwise the host gets an error and no data are read.
        if (dev.LineNum >= 0 && static_cast<u32>(dev.LineNum) < offsetLines) {
            DbgPrintf(1, " *** EOF Wrong remain lines, EOF offset line = %d", offsetLines);
            AnalyzeStatusToList(TL_STATUS_UNKNOWN, 0, 0, 0, 0, &pItem->StatusList);
            CallBack(nullptr, static_cast<u32>(-1), -1, -1);
            return;
        }
        // The earlier deliveries already filled the page. The host gets the end of page without
        // data, and clearing EOFOffset makes the next run start a new page.
        if (r == 0) {
            pItem->ImageInfo.dwHeight = 0;
            pItem->ImageInfo.dwImageSize = 0;
            if (!compressed && !deform) {
                pItem->ImageInfo.dwWidth = pixelNum;
                pItem->ImageInfo.dwBytesPerLine = dwBytesPerLine;
            }
            pItem->EOFOffset[0] = pItem->EOFOffset[1] = pItem->EOFOffset[2] = 0;
            DbgPrintf(1, " *** EOF remain lines = 0, set EOP!");
            AnalyzeStatusToList(TL_STATUS_END_OF_PAGE, 0, 0, 0, 0, &pItem->StatusList);
            CallBack(nullptr, 0, 0, pItem->ImageInfo.dwWidth);
            return;
        }
    }
    const bool hostBlock = pItem->dwAPBlockSize != 0;
    // The chunk never exceeds the host buffer: the buffer is sized from the
    // pixel width, the page from the host's bytes per line.
    u64 chunk = hostBlock ? pItem->dwAPBlockSize : r;
    chunk = std::min<u64>(chunk, qwBufferSize);
    // A zero chunk comes from a page without lines or bytes per line when no block size is set, or
    // from an empty buffer. The upper bound is needed since sizes are passed on in 32 bits.
    if (chunk == 0 || chunk > 0xFFFFFFFFu) {
        DbgPrintf(1, " *** AP buffer of %llu bytes cannot take the page",
                  static_cast<unsigned long long>(qwBufferSize));
        AnalyzeStatusToList(TL_STATUS_NO_MEMORY, 0, 0, 0, 0, &pItem->StatusList);
        CallBack(nullptr, static_cast<u32>(-1), -1, -1);
        return;
    }
    u32 c = static_cast<u32>(chunk);
    dwChunk = c;
    if (wrap) {
        // Drops what an earlier page left in the writer before this page's strips are added.
        TLJFIFFree(&pItem->JFIFWriter);
        pItem->JFIFWriter.nWidth = static_cast<i32>(pixelNum);
        pItem->JFIFWriter.nHeight = static_cast<i32>(std::min<u32>(lineNum, 0xFFFF));
    }
    bool writerFailed = false;
    if (pItem->blContinuousDuplex != 0 && pItem->blRearOnly == 0) {
        // It matches the host buffer in size because both sides are read with the same offset and
        // length. The non-throwing form lets a lack of memory be reported to the host as its own
        // status.
        pRearBuffer.reset(new (std::nothrow) u8[qwBufferSize]);
        if (!pRearBuffer) {
            DbgPrintf(1, " *** no memory for the rear side's buffer");
            AnalyzeStatusToList(TL_STATUS_NO_MEMORY, 0, 0, 0, 0, &pItem->StatusList);
            CallBack(nullptr, static_cast<u32>(-1), -1, -1);
            return;
        }
    }

    bool firstEndHandled = false;
    bool lastReadEnded = false;
    u64 totalBytes = 0;
    u64 totalLines = 0;
    long status = 0;
    long lastResult = 0;
    bool end = false;
    READSCAN_PARAM rp{};
    while (!end) {
        // A page of fixed length is done when no bytes are owed. With free length the count is
        // only an estimate, so reading goes on until a read brings an end mark. A status ends the
        // loop here, one round after the host was told.
        if ((r == 0 && (!freeLength || lastReadEnded)) || status != 0 || lastResult != 0 || writerFailed) {
            break;
        }
        long message = 0;
        status = 0;
        // A false result carries either a message, which travels with the data while the page goes
        // on, or a status, which ends the page after this round's callback.
        if (!Read(0, c, &rp)) {
            bool isMessage = false;
            long code = 0;
            GetLastStatusCode(pItem, &isMessage, &code);
            if (isMessage) {
                message = code;
            } else {
                status = code;
            }
        }
        const u32 e = rp.dwEffectiveSize;
        u32 eop = rp.blEOP;
        u32 eof = rp.blEOF;
        const u32 eos = rp.blEOS;
        lastReadEnded = eop != 0 || eof != 0 || eos != 0;
        u64 d = 0;
        long lines = 0;
        long pixels = static_cast<long>(pixelNum);
        // Describes the page from what was delivered in this run. Modes not listed keep the image
        // type they have.
        auto completeInfo = [&] {
            pItem->ImageInfo.dwBytesPerLine = dwBytesPerLine;
            pItem->ImageInfo.dwWidth = pixelNum;
            pItem->ImageInfo.dwHeight = static_cast<u32>(totalLines);
            pItem->ImageInfo.dwImageSize = static_cast<u32>(totalBytes);
            switch (Ap.ScanMode) {
            case TL_COLOUR_GREY:
                pItem->ImageInfo.dwImageType = IMAGETYPE_GRAY8;
                break;
            case TL_COLOUR_COLOUR:
                pItem->ImageInfo.dwImageType = IMAGETYPE_COLOR24;
                break;
            case TL_COLOUR_INFRARED:
                pItem->ImageInfo.dwImageType = IMAGETYPE_INFRARED;
                break;
            case TL_COLOUR_ULTRAVIOLET:
                pItem->ImageInfo.dwImageType = IMAGETYPE_ULTRAVIOLET;
                break;
            default:
                break;
            }
        };
        // Books n bytes as delivered. Only whole lines count: 10000 bytes at 2550 a line are 3
        // lines. The owed count stops at 0 and cannot wrap.
        auto take = [&](u64 n) {
            d = n;
            lines = dwBytesPerLine != 0 ? static_cast<long>(n / dwBytesPerLine) : 0;
            totalBytes += n;
            totalLines += static_cast<u64>(lines);
            r -= std::min(r, n);
        };
        if (!freeLength) {
            // With a host block size the full block counts, padding included, except at the end of
            // the source, where only real bytes do. Without one, real bytes count until the page's
            // end has been seen, and after that the whole chunk, which is then padding.
            d = hostBlock ? (eof != 0 ? e : c) : (firstEndHandled ? c : e);
            if (eop != 0) {
                if (d < r && !hostBlock) {
                    u64 padSize = r - d;
                    // A continued page is filled only up to the length of its latest piece. At 100
                    // bytes a line and 50 lines that is 5000 bytes; with 3000 read, 2000 are
                    // padded, and later reads use 5000 as their size.
                    if (pItem->EOFOffset[0] != 0 && pItem->EOFOffset[2] < lineNum) {
                        const u64 part = u64{dwBytesPerLine} * pItem->EOFOffset[2];
                        padSize = part > d ? part - d : 0;
                        c = static_cast<u32>(std::min<u64>(part, qwBufferSize));
                    }
                    padSize = std::min<u64>(padSize, qwBufferSize - d);
                    DbgPrintf(1, "vvvvvvvvvvvvvvvvvvv Padding raw data...size = %d",
                              static_cast<int>(padSize));
                    // A separate parameter block keeps the marks and sizes of the real read. In
                    // page mode the padding flag is set by now, so this read writes the padding
                    // colour behind the image and takes nothing from the pipe.
                    READSCAN_PARAM pad{};
                    Read(static_cast<u32>(d), static_cast<u32>(padSize), &pad);
                    d += padSize;
                } else if (d > r) {
                    pItem->ImageInfo.dwHeight = pItem->EOFOffset[0] != 0 ? pItem->EOFOffset[2] : lineNum;
                    d = r;
                }
                // The device's end mark is held back while lines are still owed; the host gets it
                // once r has come down to 0.
                eop = 0;
                firstEndHandled = true;
            }
            take(std::min(d, r));
            if (r == 0) {
                completeInfo();
                const bool readEof = eof != 0;
                eop = 1;
                pItem->EOFOffset[0] = pItem->EOFOffset[1] = pItem->EOFOffset[2] = 0;
                if (readEof) {
                    pItem->EOFOffset[0] = 1;
                    pItem->EOFOffset[1] = static_cast<u32>(lines);
                    pItem->EOFOffset[2] = static_cast<u32>(lines);
                }
            } else if (eof != 0 || (pItem->EOFOffset[0] != 0 && firstEndHandled)) {
                eof = 1;
                pItem->EOFOffset[1] =
                    (pItem->EOFOffset[0] != 0 ? pItem->EOFOffset[1] : 0) + static_cast<u32>(lines);
                pItem->EOFOffset[0] = 1;
                pItem->EOFOffset[2] = static_cast<u32>(lines);
                r = 0;
            }
        } else {
            d = e;
            // The end of the source also ends the host's page when its lines exceed the page. With
            // 3000 lines wanted, 1000 delivered and a height of 2100, the sum of 3100 turns the
            // mark into an end of page.
            if (eof != 0 && lineNum < pItem->ImageInfo.dwHeight + offsetLines) {
                eof = 0;
                eop = 1;
            }
            if (pItem->EOFOffset[0] != 0 && (compressed || deform) && r <= d) {
                eop = 1;
            }
            if (eof != 0 && eop == 0) {
                pixels = static_cast<long>(pItem->ImageInfo.dwWidth);
                long l = 0;
                // The byte count of compressed data says nothing about lines, so the height from
                // the page information is used.
                if (compressed) {
                    l = static_cast<long>(pItem->ImageInfo.dwHeight);
                } else if (deform) {
                    l = pItem->ImageInfo.dwWidth != 0 ? static_cast<long>(e / pItem->ImageInfo.dwWidth) : 0;
                } else {
                    l = dwBytesPerLine != 0 ? static_cast<long>(e / dwBytesPerLine) : 0;
                }
                lines = l;
                totalBytes += e;
                totalLines += static_cast<u64>(l);
                pItem->EOFOffset[1] =
                    (pItem->EOFOffset[0] != 0 ? pItem->EOFOffset[1] : 0) + static_cast<u32>(l);
                pItem->EOFOffset[0] = 1;
                pItem->EOFOffset[2] = static_cast<u32>(l);
                r = 0;
            } else if (eop == 0 && eos == 0) {
                // In the middle of such a page the line count is unknown, and -1 tells the host
                // so; the real numbers come with the end.
                if (compressed || deform) {
                    lines = -1;
                    pixels = -1;
                    r -= std::min<u64>(r, e);
                } else {
                    take(std::min<u64>(r, e));
                    if (r == 0) {
                        completeInfo();
                        eop = 1;
                        pItem->EOFOffset[0] = pItem->EOFOffset[1] = pItem->EOFOffset[2] = 0;
                    }
                }
            } else {
                const u32 hostLines = lineNum > offsetLines ? lineNum - offsetLines : 0;
                if (compressed) {
                    // With the fixed-length flag the host is told the lines it asked for,
                    // otherwise the device's height, capped at that number: for 3000 wanted and
                    // 2200 scanned, 3000 or 2200.
                    if ((Ap.CtrlMode & TL_CTRL_FIXED_LENGTH) != 0) {
                        lines = static_cast<long>(hostLines);
                        pItem->ImageInfo.dwHeight = hostLines;
                    } else {
                        lines = static_cast<long>(std::min(hostLines, pItem->ImageInfo.dwHeight));
                        pItem->ImageInfo.dwHeight = static_cast<u32>(lines);
                    }
                    pixels = static_cast<long>(pItem->ImageInfo.dwWidth);
                } else if (deform) {
                    lines = static_cast<long>(pItem->ImageInfo.dwHeight);
                    pixels = static_cast<long>(pItem->ImageInfo.dwWidth);
                } else {
                    take(std::min<u64>(r, e));
                    completeInfo();
                }
                pItem->EOFOffset[0] = pItem->EOFOffset[1] = pItem->EOFOffset[2] = 0;
                r = 0;
            }
        }
        if (jpegClass) {
            // Overrides the sizes worked out above, as padding is no part of a compressed stream.
            d = e; // compressed data as they came
        }
        if (wrap) {
            // The message waits for the file.
            AnalyzeStatusToList(status, 0, static_cast<int>(eop), static_cast<int>(eof), static_cast<int>(eos),
                                &pItem->StatusList);
            writerFailed = !HandOverWrapped(d, lines, pixels, status, message, eop, eof, eos, &lastResult);
        } else {
            // With the rear side in a call of its own, that call carries the
            // page's codes and marks, so that the host knows the page whole
            // only once both sides of its last place are in.
            if (pRearBuffer) {
                // The front call gets an empty status list, so neither a status nor an end mark is
                // seen too early.
                AnalyzeStatusToList(0, 0, 0, 0, 0, &pItem->StatusList);
                lastResult = CallBack(pItem->pAPBuffer, static_cast<u32>(d), lines, pixels);
            }
            AnalyzeStatusToList(status, message, static_cast<int>(eop), static_cast<int>(eof),
                                static_cast<int>(eos), &pItem->StatusList);
            if (!pRearBuffer) {
                // If the host stops at the front bytes, the rear bytes of that place are not sent.
                lastResult = CallBack(pItem->pAPBuffer, static_cast<u32>(d), lines, pixels);
            } else if (lastResult == 0 && pItem->blAPReadExit == 0) {
                DbgPrintf(1, " *** CallBack --> rear side of the same place");
                lastResult = CallBack(pRearBuffer.get(), static_cast<u32>(d), lines, pixels);
            }
        }
        // The host's answer steers the loop: 0 goes on, 1 ends this page, 2 also cancels the job,
        // and other values just end the delivery.
        if (lastResult == 1) {
            r = 0;
            end = true;
        } else if (lastResult == 2) {
            DoCancel(pItem);
            end = true;
        } else if (lastResult != 0) {
            end = true;
        }
        // Looked at after the callback, so a request to exit takes effect before another read can
        // wait on a pipe.
        if (pItem->blAPReadExit != 0) {
            end = true;
        }
        if (pItem->blContinuousScan != 0 && (eop != 0 || eos != 0)) {
            ++pItem->dwPageCount;
        }
    }
    if (wrap) {
        TLJFIFFree(&pItem->JFIFWriter);
    }
    if (lastResult != 0 || pItem->blAPReadExit != 0) {
        DbgPrintf(1, " AP call exit!!");
    }
    DbgPrintf(1, " *** AP thread end!");
}

} // namespace

// Runs one delivery on the calling thread. The item is borrowed and must stay alive until the
// function returns; the outcome lies in the item, as the return value is always null.
void* APReadThread(void* arg) {
    auto* item = static_cast<CScannerManagerScannerItem*>(arg);
    tlsDeliveryItem = item;
    DbgNewThread(GetCurrentTlThreadId());
    // An exception that left a thread's entry function would end the whole process.
    try {
        CPageDelivery delivery(item);
        delivery.Run();
    } catch (...) {
        // A failure of the delivery itself (memory) reaches the host as a
        // status of its own, never as success.
        DbgPrintf(1, " *** AP thread failed");
        if (item->lLastStatus == 0) {
            item->lLastStatus = TL_STATUS_SYSTEM_ERROR;
        }
    }
    // Placed behind the handler so that the log column is released after a failure too, matching
    // DbgNewThread above.
    DbgDelThread(GetCurrentTlThreadId());
    // Cleared last, so that a thread used again is not taken for the delivery thread of this item.
    tlsDeliveryItem = nullptr;
    return nullptr;
}
