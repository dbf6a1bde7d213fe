/*
 * Turns a scanned page into a cropped, padded or plainly converted output page, as raw lines or
 * JPEG, either whole in one call or strip by strip over a chain of images. Both engines fill a
 * Page record, detect the crop range in a first pass over the lines, settle the geometry, then
 * deliver the content in chunks in a second pass. Source lines come through one window that reads
 * raw memory in place or decodes forward only. JPEG chunks are encoded one by one and joined into
 * one file. The strip engine keeps geometry and position in the job record between calls.
 */
#include "JPGPTJpegCrop.h"

#include <cstring>

#include "JPGEncoder.h"
#include "JPGInfoSettings.h"
#include "JPGJpeg.h"
#include "JPGJpegLib.h"
#include "JPGPTCropJob.h"
#include "Public.h"
#include "debug.h"

namespace {

// The unit of both passes: the histogram strips, the decoder reads, the encoded chunks and the pad
// block all have this many lines. It must stay a multiple of 16, because a chunk other than the
// last has to end on a whole row of MCUs, which are 16 lines high with H2V2 sampling.
constexpr long kStrip = JPG_CROP_STRIP_LINES;
constexpr long kMaxField = 0x7FFFFFFFL; // the assembler's sizes are 32-bit fields

// Output buffer of the JPEG output: an estimate between these, allocated with
// the slack; an engine-owned buffer grows by the step.
constexpr long kOutputMin = 4194304;
constexpr long kOutputMax = 8388608;
constexpr long kOutputSlack = 4001024;
constexpr long kOutputGrowStep = 4194304;
// The chunk buffer: at least this, allocated with the slack.
constexpr long kChunkMin = 1048576;
constexpr long kChunkSlack = 1024;
// A JPEG source in the output buffer is copied with this slack.
constexpr long kSourceCopySlack = 4000000;
// A raw page this long (inches) in the output buffer is converted to JPEG
// instead of being copied; the quality byte of that conversion.
constexpr double kLongPageInches = 32.0;
constexpr unsigned long kConvertQuality = 44;

// Gives 16 for 1 and for 16, and 32 for 17. Zero stays 0 and a negative count does not become
// positive, so the check for fewer than one line in jpgCropLinesFetch still catches both.
long RoundUp16(long n) {
    return (n + 15) / 16 * 16;
}

// Adds a half and truncates, which rounds correctly for values of zero and up; the detector passes
// a resolution times a positive factor, such as 300 * 2.4, giving 720.
long RoundHalfUp(double v) {
    return static_cast<long>(v + 0.5);
}

long Min(long a, long b) {
    return a < b ? a : b;
}

long Max(long a, long b) {
    return a > b ? a : b;
}

// An own-codec result as message and status. A failed band (-301: the own
// decoder stops there and releases its id) is a failure, not a warning.
long OwnMessage(long lResult, long* pStatus) {
    // A result of 1 or more counts as success here. Callers test the message for being negative,
    // so a result below 1 that maps to message 0 has to be turned into an error or the step would
    // pass as done.
    long message = jpgGetPTMessage(lResult, pStatus);
    if (lResult < 1 && message == PT_MSG_OK) {
        message = PT_MSG_BAD_DATA;
        *pStatus = PT_STATUS_BAD_VALUE;
    }
    return message;
}

long Fail(long message, long status, long* pStatus) {
    *pStatus = status;
    return message;
}

// Keeps the first warning (a status that came with message 0) of a run of
// steps, each of which stores its own status.
void KeepWarning(long* plWarning, long lStatus) {
    if (*plWarning == PT_STATUS_OK) {
        *plWarning = lStatus;
    }
}

} // namespace

// ---- Quality, geometry, pad -------------------------------------------------

bool jpgCropQuality(long lQuality, bool bJpegOutput, JPGCropQuality* pQuality) {
    // Only the low byte of the quality value counts; higher bits are dropped before either codec
    // sees it.
    const unsigned long byte = static_cast<unsigned long>(lQuality) & 0xFF;
    pQuality->ulQualityByte = byte;
    // The low four bits give the own encoder's quality in steps of 5, from 25 for 0 to 100 for 15.
    // Byte 44 has the low bits 12, so it gives 12 * 5 + 25 = 85.
    pQuality->lOwnQuality = static_cast<long>(byte & 0x0F) * 5 + 25;
    pQuality->sampling = jpgSamplingFromQualityByte(byte);
    // Raw output leaves before the sampling is judged, so a quality byte whose sampling is refused
    // for JPEG still works for a raw page.
    if (!bJpegOutput) {
        pQuality->lLineMultiple = 1;
        return true;
    }
    // The height of one MCU row: 16 lines when the chroma is halved vertically, else 8.
    // OpenJpegPage adds it to the size of the decode window. A refused sampling also gets 8 here,
    // but the false result stops the call.
    pQuality->lLineMultiple = pQuality->sampling == JPGLumaSampling::H2V2 ? 16 : 8;
    return pQuality->sampling != JPGLumaSampling::Refused;
}

// The initializer follows the order top, bottom, left, right, left pad, output width, output
// height. Bottom and right are one past the last kept line and column, so that differences give
// sizes directly.
void jpgCropWholePage(JPGCropGeometry* pGeometry, long lWidth, long lHeight) {
    *pGeometry = {0, lHeight, 0, lWidth, 0, lWidth, lHeight};
}

// Fits the range found so far into a fixed output, centred across and held at the top downwards,
// so this must run after detection or after jpgCropWholePage. A range narrower or shorter than the
// target is left as it is and the rest becomes pad.
void jpgCropFixedSize(JPGCropGeometry* g, long lTargetWidth, long lTargetHeight) {
    const long contentWidth = g->lRight - g->lLeft;
    const long contentLines = g->lBottom - g->lTop;
    if (lTargetWidth < contentWidth) {
        // Cuts both sides equally: columns 200 to 1200 with a target of 800 become 300 to 1100.
        // With an odd difference the right side loses one column more, as the halving rounds down.
        g->lLeft += (contentWidth - lTargetWidth) / 2;
        g->lRight = g->lLeft + lTargetWidth;
        g->lPadLeft = 0;
    } else {
        // A range of 1000 columns in a target of 1300 gets 150 pad columns on the left. The right
        // pad is not stored; it is whatever remains up to the output width.
        g->lPadLeft = (lTargetWidth - contentWidth) / 2;
    }
    // Only the bottom moves, so surplus lines are lost at the end of the page. When the target is
    // taller, the output height simply exceeds the content lines, and the delivery steps fill the
    // difference with pad lines.
    if (lTargetHeight < contentLines) {
        g->lBottom = g->lTop + lTargetHeight;
    }
    g->lOutWidth = lTargetWidth;
    g->lOutHeight = lTargetHeight;
}

u8 jpgCropGreyPadLevel(const long* plPad) {
    // The usual luma weights for red, green and blue, plus a half to round. A pad of 255, 0, 0
    // gives 76.745 and so level 76. Values outside 0 to 255 are not clamped; the mask keeps their
    // low byte.
    const double level = 0.299 * static_cast<double>(plPad[0]) + 0.587 * static_cast<double>(plPad[1]) +
                         0.114 * static_cast<double>(plPad[2]) + 0.5;
    return static_cast<u8>(static_cast<long>(level) & 0xFF);
}

void jpgCropFillPad(u8* pLine, long lWidth, long lBytesPerPixel, const unsigned* pOffsets,
                    const long* plPad) {
    // Grey lines get the luma of the three pad values, so a coloured pad turns into its grey
    // equivalent on a grey page.
    if (lBytesPerPixel == 1) {
        std::memset(pLine, jpgCropGreyPadLevel(plPad), static_cast<size_t>(lWidth));
        return;
    }
    // One pixel is built in the output's channel order and repeated along the line. A fourth byte
    // that none of the three offsets names stays 0, as in jpgCropConvertPixels, so pad and content
    // agree in it.
    u8 pixel[4] = {0, 0, 0, 0};
    pixel[pOffsets[0]] = static_cast<u8>(plPad[0]);
    pixel[pOffsets[1]] = static_cast<u8>(plPad[1]);
    pixel[pOffsets[2]] = static_cast<u8>(plPad[2]);
    for (long x = 0; x < lWidth; ++x) {
        std::memcpy(pLine + x * lBytesPerPixel, pixel, static_cast<size_t>(lBytesPerPixel));
    }
}

// ---- Decoder ----------------------------------------------------------------

long jpgCropDecoderOpen(JPGCropDecoder* d, bool bLibJpeg, const u8* pStream, unsigned long ulSize,
                        long lXResolution, long lYResolution, long* pStatus) {
    *d = {};
    // The record has just been zeroed, so a decoder still open in it would lose its id;
    // OpenJpegPage closes it before it comes here. The zeroing also lets the failure path below
    // close whatever this call got as far as opening.
    d->bLibJpeg = bLibJpeg;
    long bits = 0;
    // The caller's resolution goes in as the starting value, and the decoder may replace it with
    // the one in the stream.
    long xRes = lXResolution;
    long yRes = lYResolution;
    long message = PT_MSG_OK;
    *pStatus = PT_STATUS_OK;
    if (bLibJpeg) {
        // Colour decodes to R, G, B; grey stays grey whatever is asked.
        message = jpgLibJPEGDecoderInitialize(&d->byLibId, pStream, ulSize, 1, &bits, &d->lWidth, &d->lHeight,
                                              &xRes, &yRes, pStatus);
    } else if (ulSize > static_cast<unsigned long>(kMaxField)) {
        // The own decoder takes its stream size as a signed value, so a longer stream is refused
        // here instead of being passed on cut or negative.
        message = Fail(PT_MSG_UNSUPPORTED, PT_STATUS_BAD_VALUE, pStatus);
    } else {
        const long result =
            PTJPGWriteJFIF(&d->nOwnId, pStream, static_cast<long>(ulSize), 0, &bits, &d->lWidth, &d->lHeight,
                           &xRes, &yRes, nullptr, nullptr, nullptr, nullptr, nullptr);
        message = OwnMessage(result, pStatus);
    }
    if (message < 0) {
        // The log line has to come before the close, which sets both ids back to 0.
        JPGLOG(1, "[%s:%d] %s Error!!Jpeg failed: ImageId=%d, Out=%d, Status=%d\n",
               bLibJpeg ? d->byLibId : d->nOwnId, static_cast<int>(message), static_cast<int>(*pStatus));
        jpgCropDecoderClose(d);
        return message;
    }
    d->lBits = bits;
    // A stream that gives no usable resolution, meaning a value below 1, keeps the one the caller
    // passed. The detector's window and the output header both depend on it.
    d->lXResolution = xRes >= 1 ? xRes : lXResolution;
    d->lYResolution = yRes >= 1 ? yRes : lYResolution;
    return message;
}

// Reads the next lines of the stream in order; there is no way back except to open it again.
// lLines may run past the end of the page, because jpgCropLinesFetch rounds it up. The position
// moves only when the read succeeds.
long jpgCropDecoderRead(JPGCropDecoder* d, u8* pBuffer, long lLines, long lStride, long* pStatus) {
    JPGLOG(9, "[%s:%d] %s Read input strip image, nPosY=%d, nStripLines=%d\n", static_cast<int>(d->lNextLine),
           static_cast<int>(lLines));
    long message = PT_MSG_OK;
    *pStatus = PT_STATUS_OK;
    if (d->bLibJpeg) {
        u8* buffer = pBuffer;
        message = jpgLibJPEGDecoderReadStrip(&d->byLibId, &buffer, lLines, lStride, pStatus);
        if (message == PT_MSG_OK && *pStatus == PT_STATUS_BAD_VALUE) {
            // libjpeg-turbo makes up the lines of a short or damaged stream
            // and only warns; the own decoder stops there. The strip fails
            // as the own decoder's would, so that both give the same page.
            JPGLOG(1, "[%s:%d] %s Error!!Damaged Jpeg data: ImageId=%d\n", d->byLibId);
            message = Fail(PT_MSG_BAD_DATA, PT_STATUS_BAD_VALUE, pStatus);
        }
    } else {
        // Whatever the stream holds beyond 8 bits is asked for as 24-bit R, G, B, also when the
        // decoder reported 32 bits. This matches the three bytes per pixel that OpenJpegPage
        // counts on.
        const long seq = d->lBits == 8 ? 0 : 1;
        const long result = PTJPGJpegDecoderStrip(&d->nOwnId, pBuffer, d->lBits == 8 ? 8 : 24, seq,
                                                  d->lNextLine, lLines, lStride);
        message = OwnMessage(result, pStatus);
    }
    if (message < 0) {
        JPGLOG(1, "[%s:%d] %s Error!!Jpeg failed: ImageId=%d, Out=%d, Status=%d\n",
               d->bLibJpeg ? d->byLibId : d->nOwnId, static_cast<int>(message), static_cast<int>(*pStatus));
        return message;
    }
    // Advances by the lines asked for, not by those the page still had, so the position can end
    // past the page height. jpgCropLinesFetch does its own count of the real lines.
    d->lNextLine += lLines;
    return message;
}

// Ends both kinds of decoder and clears the ids, so that the record can be opened again for a
// second pass or the next image. It also runs on records that were never opened, since ReleasePage
// calls it on all paths.
void jpgCropDecoderClose(JPGCropDecoder* d) {
    if (d->byLibId != 0) {
        long status = 0;
        // A finish that fails, for example after a read that stopped before the last line, is only
        // logged: the lines needed are already out, and the reset below gives the id back in
        // either case.
        const long message = jpgLibJPEGDecoderFinish(&d->byLibId, &status);
        if (message < 0) {
            JPGLOG(1, "[%s:%d] %s Warning!!Jpeg Decoder reset failed, still continue: Msg=%d\n",
                   static_cast<int>(message));
        }
        jpgReset(&d->byLibId, 0);
    }
    PTJPGResetJpeg(&d->nOwnId);
    d->byLibId = 0;
    d->nOwnId = 0;
}

// ---- Page lines ---------------------------------------------------------------

namespace {

void DropLinesAbove(JPGCropLines* p, long lY) {
    const long drop = Min(lY - p->lFirst, p->lCount);
    if (drop <= 0) {
        return;
    }
    // The kept lines move down within one buffer and may overlap their old place, so this has to
    // be a memmove.
    std::memmove(p->pBuffer, p->pBuffer + drop * p->lStride,
                 static_cast<size_t>((p->lCount - drop) * p->lStride));
    p->lFirst += drop;
    p->lCount -= drop;
}

} // namespace

long jpgCropLinesFetch(JPGCropLines* p, long lY, long lLines, long lLimit, const u8** ppLine, long* pStatus) {
    *pStatus = PT_STATUS_OK;
    // Raw pages need no window: the pointer goes straight into the source, and the limit and the
    // decoder are not used.
    if (p->pRaw != nullptr) {
        *ppLine = p->pRaw + lY * p->lStride;
        return PT_MSG_OK;
    }
    // Lines above lY are given up for good, so callers must ask for ranges that do not go
    // backwards. The pointer handed out holds only until the next fetch, which may shift or
    // overwrite the buffer.
    DropLinesAbove(p, lY);
    long warning = PT_STATUS_OK;
    while (p->lFirst + p->lCount < lY + lLines) {
        JPGCropDecoder* d = p->pDecoder;
        long lines = kStrip;
        // Near the limit only the rows still needed are decoded, rounded up to 16 lines. With the
        // crop bottom at 450 and the decoder at 384, 66 lines are wanted and 80 are read instead
        // of 128.
        if (lLimit < d->lNextLine + kStrip) {
            lines = RoundUp16(lLimit - d->lNextLine);
        }
        // Catches a request beyond the limit, beyond the page or larger than the window. For
        // requests of up to 128 lines the room suffices: before a read at most 127 lines are held,
        // and 127 + 128 = 255 is less than the smallest window of 260 lines.
        if (lines < 1 || d->lNextLine >= p->lHeight || p->lCount + lines > p->lBufferLines) {
            JPGLOG(1, "[%s:%d] %s Error!!Failed: nMsg=%d\n", static_cast<int>(PT_MSG_BAD_DATA));
            return Fail(PT_MSG_BAD_DATA, PT_STATUS_SEQUENCE, pStatus);
        }
        const long first = d->lNextLine;
        const long message =
            jpgCropDecoderRead(d, p->pBuffer + p->lCount * p->lStride, lines, p->lStride, pStatus);
        if (message < 0) {
            return message;
        }
        // A fetch may take several reads, so the first warning is kept apart; otherwise a later
        // clean read would overwrite it.
        KeepWarning(&warning, *pStatus);
        // Counts only lines the page really has. On a page of 1000 lines with the decoder at 896,
        // 112 lines are read but 104 are added, so made-up lines below the page are not handed
        // out.
        p->lCount += Min(lines, p->lHeight - first);
        DropLinesAbove(p, lY);
    }
    *ppLine = p->pBuffer + (lY - p->lFirst) * p->lStride;
    *pStatus = warning;
    return PT_MSG_OK;
}

// ---- Detection ----------------------------------------------------------------

long jpgCropDetectorStart(JPGCropDetector* d, long lBytesPerPixel, long lChannelSeq, long lWidth,
                          long lHeight, long lXResolution, long lYResolution, long* pStatus) {
    *d = {};
    *pStatus = PT_STATUS_OK;
    // Window and factor depend on the vertical resolution alone and are used for columns and lines
    // alike. A page of 600 dpi keeps 5 and 4.0, 151 to 400 dpi take 3 and 2.4, and up to 150 dpi
    // take 1 and 0.8.
    d->lHalfWindow = 5;
    d->dFactor = 4.0;
    if (lYResolution < 151) {
        d->lHalfWindow = 1;
        d->dFactor = 0.8;
    } else if (lYResolution < 401) {
        d->lHalfWindow = 3;
        d->dFactor = 2.4;
    }
    d->lBytesPerPixel = lBytesPerPixel;
    d->lChannelSeq = lChannelSeq;
    d->lWidth = lWidth;
    d->lHeight = lHeight;
    d->lXResolution = lXResolution;
    d->lYResolution = lYResolution;
    // 16 guards, columns, 32 guards, lines, 32 guards, backing row, 16 guards.
    const long bytes = (2 * lWidth + lHeight + 96) * static_cast<long>(sizeof(int));
    // One block holds all the arrays, so there is one allocation to check and one to free. For a
    // page of 2480 by 3508 it has 2 * 2480 + 3508 + 96 = 8564 entries.
    d->pCounts = static_cast<int*>(jpgAllocateRetry(nullptr, bytes));
    if (d->pCounts == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!Memory allocated failed, size=%u\n", static_cast<unsigned>(bytes));
        return Fail(PT_MSG_NO_MEMORY, PT_STATUS_NO_MEMORY, pStatus);
    }
    // The same arrays are handed to the histogram for all strips of the page, so they are cleared
    // once here and not per strip. The guards between them are cleared too.
    std::memset(d->pCounts, 0, static_cast<size_t>(bytes));
    // These three point into the block at pCounts and must not be freed on their own.
    d->pColumns = d->pCounts + 16;
    d->pLines = d->pColumns + lWidth + 32;
    d->pBacking = d->pLines + lHeight + 32;
    return PT_MSG_OK;
}

long jpgCropDetectorAdd(JPGCropDetector* d, const u8* pStrip, long lStride, long lStartLine, long lLines,
                        long* pStatus) {
    *pStatus = PT_STATUS_OK;
    // Line numbers count from the top of the page being detected. For a job of several images that
    // is the whole gathered page, which is why DetectOverImages adds the lines of the earlier
    // images to lStartLine.
    const long result = jpgPositionHistogram(
        pStrip, 8, d->lBytesPerPixel, d->lChannelSeq, d->lWidth, d->lHeight, lStride, d->lXResolution,
        d->lYResolution, lStartLine, lLines, d->lHalfWindow, d->pColumns, d->pLines, d->pBacking);
    if (result < 1) {
        JPGLOG(1, "[%s:%d] %s Error!!Failed: Msg=%d\n", static_cast<int>(result));
        return Fail(PT_MSG_BAD_DATA, PT_STATUS_SEQUENCE, pStatus);
    }
    return PT_MSG_OK;
}

long jpgCropDetectorFinish(JPGCropDetector* d, JPGCropGeometry* g, long* pStatus) {
    *pStatus = PT_STATUS_OK;
    int left = 0;
    int right = 0;
    int top = 0;
    int bottom = 0;
    // Columns give the left and right edge; lines give the top and bottom, with the same window
    // but their own resolution. At 300 dpi the third value is 300 * 2.4 = 720. The lines are not
    // searched when the columns fail, and the geometry is written only when both succeed.
    long result = jpgGetPosition(d->pColumns, d->lWidth, d->lHalfWindow,
                                 RoundHalfUp(static_cast<double>(d->lXResolution) * d->dFactor),
                                 d->lXResolution, &left, &right);
    if (result == JPGMsg_Ok) {
        result = jpgGetPosition(d->pLines, d->lHeight, d->lHalfWindow,
                                RoundHalfUp(static_cast<double>(d->lYResolution) * d->dFactor),
                                d->lYResolution, &top, &bottom);
    }
    if (result != JPGMsg_Ok) {
        JPGLOG(1, "[%s:%d] %s Error!!Failed: nMsg=%d\n", static_cast<int>(result));
        return Fail(PT_MSG_BAD_DATA, PT_STATUS_SEQUENCE, pStatus);
    }
    *g = {top, bottom, left, right, 0, right - left, bottom - top};
    return PT_MSG_OK;
}

void jpgCropDetectorFree(JPGCropDetector* d) {
    // Also runs after a failed start, when the block is null. Clearing the record afterwards
    // removes the three pointers into the freed block.
    FreeMemoryInternal(d->pCounts);
    *d = {};
}

// The first pass over one page. It moves the line window to the end of the page, so a JPEG source
// has to be opened again before its content can be delivered; raw lines can simply be read once
// more.
long jpgCropDetect(JPGCropLines* pLines, long lBytesPerPixel, long lChannelSeq, long lWidth, long lHeight,
                   long lXResolution, long lYResolution, JPGCropGeometry* g, long* pStatus) {
    JPGCropDetector d;
    long message = jpgCropDetectorStart(&d, lBytesPerPixel, lChannelSeq, lWidth, lHeight, lXResolution,
                                        lYResolution, pStatus);
    long warning = PT_STATUS_OK;
    for (long y = 0; y < lHeight && message == PT_MSG_OK; y += kStrip) {
        const long n = Min(kStrip, lHeight - y);
        const u8* strip = nullptr;
        // The limit is the full height, because detection needs every line down to the last one.
        // The second pass uses the crop bottom instead and can stop decoding earlier.
        message = jpgCropLinesFetch(pLines, y, n, lHeight, &strip, pStatus);
        if (message == PT_MSG_OK) {
            KeepWarning(&warning, *pStatus);
            message = jpgCropDetectorAdd(&d, strip, pLines->lStride, y, n, pStatus);
        }
    }
    if (message == PT_MSG_OK) {
        message = jpgCropDetectorFinish(&d, g, pStatus);
    }
    jpgCropDetectorFree(&d);
    if (message == PT_MSG_OK) {
        *pStatus = warning;
    }
    return message;
}

void jpgCropConvertPixels(const u8* pIn, long lInBytes, long lInSeq, const unsigned* pInOffsets, u8* pOut,
                          long lOutBytes, long lOutSeq, const unsigned* pOutOffsets, long lCount) {
    // A grey input is copied without looking at the output's pixel size, so the output must be
    // grey as well; SetLayouts and EncoderBytes both keep it so. Equal size and sequence also
    // allow a plain copy, and then the fourth byte is kept rather than zeroed.
    if (lInBytes == 1 || (lInBytes == lOutBytes && lInSeq == lOutSeq)) {
        std::memcpy(pOut, pIn, static_cast<size_t>(lCount * lInBytes));
        return;
    }
    for (long x = 0; x < lCount; ++x) {
        const u8* s = pIn + x * lInBytes;
        u8* d = pOut + x * lOutBytes;
        const u8 r = s[pInOffsets[0]];
        const u8 g = s[pInOffsets[1]];
        const u8 b = s[pInOffsets[2]];
        if (lOutBytes == 4) {
            std::memset(d, 0, 4); // the fourth byte, wherever the layout has it
        }
        d[pOutOffsets[0]] = r;
        d[pOutOffsets[1]] = g;
        d[pOutOffsets[2]] = b;
    }
}

// ---- Chunk encoder ------------------------------------------------------------

namespace {

// Room for lSize bytes in the chunk buffer: a chunk of noise at a high
// quality is larger than its raw lines.
bool ChunkRoom(JPGCropEncoder* e, unsigned long ulSize) {
    if (ulSize <= static_cast<unsigned long>(e->lChunkCapacity)) {
        return true;
    }
    if (ulSize > static_cast<unsigned long>(kMaxField)) {
        return false;
    }
    // At least doubles the buffer so that a run of large chunks does not reallocate each time.
    // With 1048576 bytes in hand, a chunk of 1500000 leads to 2097152, and one of 5000000 to
    // exactly 5000000.
    const long capacity = Max(static_cast<long>(ulSize), Min(2 * e->lChunkCapacity, kMaxField));
    u8* grown = static_cast<u8*>(jpgAllocateRetry(nullptr, capacity + kChunkSlack));
    if (grown == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!Memory allocated failed, size=%u\n", static_cast<unsigned>(capacity));
        return false;
    }
    // The old content is not copied, because room is made before the chunk is written. The old
    // buffer is freed only once the new one exists, so after a failure the encoder still holds a
    // valid buffer.
    FreeMemoryInternal(e->pChunk);
    e->pChunk = grown;
    e->lChunkCapacity = capacity;
    return true;
}

// Room in the output for a chunk of lChunk bytes: an engine-owned buffer
// grows (by at least the step); a caller's buffer is never enlarged and the
// assembler refuses what does not fit.
long OutputRoom(JPGCropEncoder* e, long lChunk, long* pStatus) {
    PTJPGJFIF* r = &e->jfif;
    // Before the first chunk the size is still 0 although the front of the buffer is reserved for
    // the header, so the reserve is the least that counts as used.
    const long used = Max(r->nJFIFSize, JPG_JFIF_HEADER_RESERVE);
    const long needed = used + lChunk + 2;
    if (!e->bOwnsOutput || needed <= r->nJFIFMemSize) {
        return PT_MSG_OK;
    }
    // From 4194304 bytes, a need of 4200000 gives one step more, 8388608. A need of 10000000 is
    // larger than one step and gives exactly 10000000. The slack is allocated on top but is not
    // reported to the assembler.
    const long capacity = r->nJFIFMemSize + Max(kOutputGrowStep, needed - r->nJFIFMemSize);
    u8* grown = capacity <= kMaxField
                    ? static_cast<u8*>(jpgAllocateRetryExt(nullptr, capacity + kOutputSlack))
                    : nullptr;
    if (grown == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!MSGOut: %d, Allocate size: %u\n", static_cast<int>(PT_MSG_NO_MEMORY),
               static_cast<unsigned>(capacity));
        return Fail(PT_MSG_NO_MEMORY, PT_STATUS_NO_MEMORY, pStatus);
    }
    // Only the bytes written so far are moved, which is none at the first chunk. Then the
    // assembler's pointer, the caller's pointer and the size must change together: a stale one
    // would mean writing to, returning or freeing the old buffer.
    std::memcpy(grown, r->pJFIF, static_cast<size_t>(r->nJFIFSize));
    FreeMemory(r->pJFIF);
    r->pJFIF = grown;
    *e->ppOut = grown;
    r->nJFIFMemSize = static_cast<i32>(capacity);
    return PT_MSG_OK;
}

// Encodes the lines as a complete JPEG of their own, with its own encoder id, and leaves it in the
// chunk buffer. The finished stream lives in a buffer from the public allocator and is freed here
// on success and on failure alike.
long EncodeWithLibJpeg(JPGCropEncoder* e, const u8* pLines, long lStride, long lBits, long lChannelSeq,
                       long lWidth, long lLines, unsigned long* pulSize, long* pStatus) {
    u8 id = 0;
    long message =
        jpgLibJPEGEncoderInitialize(&id, static_cast<unsigned char>(e->quality.ulQualityByte), lChannelSeq,
                                    lBits, lWidth, lLines, e->lXResolution, e->lYResolution, pStatus);
    const u8 usedId = id;
    if (message >= 0) {
        message = jpgLibJPEGEncoderWriteStrip(&id, pLines, lLines, lStride, pStatus);
    }
    u8* jpeg = nullptr;
    unsigned long size = 0;
    if (message >= 0) {
        message = jpgLibJPEGEncoderFinish(&id, &jpeg, &size, pStatus);
    }
    // A finish that reports success but hands out nothing is a failure, since an empty chunk would
    // leave a gap in the page.
    if (message >= 0 && (jpeg == nullptr || size == 0)) {
        message = Fail(PT_MSG_FAILURE, PT_STATUS_SEQUENCE, pStatus);
    }
    // The bridge hands out exactly the JPEG; it goes to the chunk buffer
    // within the buffer's capacity.
    if (message >= 0 && !ChunkRoom(e, size)) {
        message = Fail(PT_MSG_NO_MEMORY, PT_STATUS_NO_MEMORY, pStatus);
    }
    if (message >= 0) {
        std::memcpy(e->pChunk, jpeg, size);
        *pulSize = size;
    }
    FreeMemory(jpeg);
    if (message < 0) {
        JPGLOG(1, "[%s:%d] %s Error!!Jpeg failed: ImageId=%d, Out=%d, Status=%d\n", usedId,
               static_cast<int>(message), static_cast<int>(*pStatus));
    }
    // Reached on all paths, including a failed start, so no encoder id outlives its chunk.
    jpgReset(&id, 0);
    return message;
}

long EncodeWithOwnCodec(JPGCropEncoder* e, const u8* pLines, long lStride, long lBits, long lChannelSeq,
                        long lWidth, long lLines, unsigned long* pulSize, long* pStatus) {
    int id = 0;
    long result = PTJPGJpegEncoder(&id, 0, jpgCodecSamplingValue(e->quality.sampling), e->quality.lOwnQuality,
                                   lBits, lChannelSeq, lWidth, lLines, e->lXResolution, e->lYResolution);
    const int usedId = id;
    unsigned long size = 0;
    if (result == JPGMsg_Ok) {
        // The encoded size is known once the strip is written, while the stream is still inside
        // the codec. That is the moment to enlarge the chunk buffer, before PTJPGReadJFIF copies
        // the stream into it.
        result = PTJPGWriteStrip(&id, pLines, 0, lLines, lStride, &size);
    }
    if (result == JPGMsg_Ok && !ChunkRoom(e, size)) {
        // The lack of memory is stored as a codec result, so it takes the same way through the
        // reset and OwnMessage as a failure of the codec itself.
        result = JPGMsg_NoMemory;
    }
    if (result == JPGMsg_Ok) {
        result = PTJPGReadJFIF(&id, e->pChunk, static_cast<unsigned long>(e->lChunkCapacity));
    }
    PTJPGResetJpeg(&id);
    const long message = OwnMessage(result, pStatus);
    if (message < 0) {
        JPGLOG(1, "[%s:%d] %s Error!!Jpeg failed: ImageId=%d, Out=%d, Status=%d\n", usedId,
               static_cast<int>(message), static_cast<int>(*pStatus));
        return message;
    }
    *pulSize = size;
    return message;
}

} // namespace

// Prepares the joining of many small JPEGs into one output file. It can fail after it has put a
// new buffer into *ppOut, so the caller must go on to jpgCropEncoderFree with bFailed set, as
// ReleasePage does.
long jpgCropEncoderStart(JPGCropEncoder* e, bool bLibJpeg, const JPGCropQuality* pQuality, long lOutWidth,
                         long lOutHeight, long lBytesPerPixel, long lXResolution, long lYResolution,
                         void** ppOut, long* pStatus) {
    *e = {};
    e->bLibJpeg = bLibJpeg;
    e->quality = *pQuality;
    e->lXResolution = lXResolution;
    e->lYResolution = lYResolution;
    e->ppOut = ppOut;
    *pStatus = PT_STATUS_OK;
    const long sampling = lBytesPerPixel > 1 ? jpgAssemblerSamplingCode(pQuality->sampling) : 0;
    // A four-byte output layout also counts as 24 bits, because the chunks are encoded from
    // three-byte pixels.
    const long bitsPerPixel = lBytesPerPixel > 1 ? 24 : 8;
    // An output of several chunks gets a restart interval of one chunk's
    // MCUs, which the file names in 16 bits: a wider output is refused here,
    // before its first chunk is encoded.
    long interval = 0;
    // With MCUs of 8 by 8 pixels a chunk of 128 lines has 16 MCU rows. The largest interval of
    // 65535 then allows 4095 MCUs per row, a width of 32760 pixels. An output that fits in one
    // chunk needs no interval and skips the test.
    if (lOutHeight > kStrip &&
        jpgJFIFGetDRI(sampling, bitsPerPixel, lOutWidth, kStrip, &interval) != JPGMsg_Ok) {
        JPGLOG(1, "[%s:%d] %s Error!!Output image is too wide for its restart interval: width=%d, DRI=%d\n",
               static_cast<int>(lOutWidth), static_cast<int>(interval));
        return Fail(PT_MSG_BAD_DATA, PT_STATUS_SEQUENCE, pStatus);
    }
    const long lineLength = lOutWidth * lBytesPerPixel;
    long capacity = 0;
    if (*ppOut != nullptr) {
        // The caller's buffer holds at least this; it is never enlarged.
        capacity = Min(Max(kOutputMin, lineLength * lOutHeight), kMaxField);
    } else {
        // A rough guess from quality and raw size. For grey, 1653 by 2339 at quality 85, the
        // factor is 85 / 30 + 6 = 8, so the estimate is 1653 * 2339 + 1048576 = 4914943 bytes. A
        // colour page of 2480 by 3508 goes far beyond and is cut to 8388608; OutputRoom grows the
        // buffer when that is too little.
        const long estimate = 1048576 + ((pQuality->lOwnQuality / 30 + 6) * lineLength / 8) * lOutHeight;
        capacity = Min(Max(estimate, kOutputMin), kOutputMax);
        *ppOut = jpgAllocateRetryExt(nullptr, capacity + kOutputSlack);
        if (*ppOut == nullptr) {
            JPGLOG(1, "[%s:%d] %s Error!!Memory allocated failed, size=%u\n",
                   static_cast<unsigned>(capacity + kOutputSlack));
            return Fail(PT_MSG_NO_MEMORY, PT_STATUS_NO_MEMORY, pStatus);
        }
        // Set only when the buffer was allocated here. It decides two things later: whether the
        // output may grow, and whether it is freed when the page fails.
        e->bOwnsOutput = true;
    }
    // Starts at the size of the chunk's raw lines with 32 bytes more per line. For lines of 7440
    // bytes that is 7472 * 128 = 956416, so the minimum of 1048576 applies.
    e->lChunkCapacity = Max((lineLength + 32) * kStrip, kChunkMin);
    e->pChunk = static_cast<u8*>(jpgAllocateRetry(nullptr, e->lChunkCapacity + kChunkSlack));
    if (e->pChunk == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!Memory allocated failed, size=%u\n",
               static_cast<unsigned>(e->lChunkCapacity + kChunkSlack));
        return Fail(PT_MSG_NO_MEMORY, PT_STATUS_NO_MEMORY, pStatus);
    }
    PTJPGJFIF* r = &e->jfif;
    r->pJFIF = static_cast<u8*>(*ppOut);
    r->nJFIFMemSize = static_cast<i32>(capacity);
    r->nBitPerPixel = static_cast<i32>(bitsPerPixel);
    r->nWidth = static_cast<i32>(lOutWidth);
    r->nHeight = static_cast<i32>(lOutHeight);
    // The height of the first chunk: the whole output when it fits in one, else 128 lines. Chunks
    // written later must keep to it, apart from the last, which may be shorter.
    r->nHeightStrip = static_cast<i32>(lOutHeight <= kStrip ? lOutHeight : kStrip);
    r->nResolutionX = static_cast<i32>(lXResolution);
    r->nResolutionY = static_cast<i32>(lYResolution);
    r->nSampling = static_cast<i32>(sampling);
    // Splits at the same height as the interval check above, so the value -1 is set only for
    // widths whose interval has been accepted.
    r->nDRI = lOutHeight > kStrip ? -1 : 0;
    return PT_MSG_OK;
}

// Encodes one chunk, makes room in the output and appends it, in that order: the room depends on
// the encoded size. Chunks must arrive from top to bottom, and all but the last must have 128
// lines, because the restart interval covers exactly one such chunk.
long jpgCropEncodeChunk(JPGCropEncoder* e, const u8* pLines, long lStride, long lBits, long lChannelSeq,
                        long lWidth, long lLines, long* pStatus) {
    *pStatus = PT_STATUS_OK;
    unsigned long size = 0;
    long message =
        e->bLibJpeg
            ? EncodeWithLibJpeg(e, pLines, lStride, lBits, lChannelSeq, lWidth, lLines, &size, pStatus)
            : EncodeWithOwnCodec(e, pLines, lStride, lBits, lChannelSeq, lWidth, lLines, &size, pStatus);
    if (message < 0) {
        return message;
    }
    // The encoder's warning is held here so that it can be reported once the chunk has been
    // appended as well.
    const long warning = *pStatus;
    message = OutputRoom(e, static_cast<long>(size), pStatus);
    if (message < 0) {
        return message;
    }
    // The last argument 0 means that this chunk does not close the file; jpgCropEncoderFinish
    // passes 1 with no data after the last one.
    const long result = jpgJFIFWrite(&e->jfif, e->pChunk, static_cast<long>(size), 0);
    if (result != JPGMsg_Ok) {
        JPGLOG(1, "[%s:%d] %s Error!!Failed: nMsg=%d\n", static_cast<int>(result));
        return Fail(PT_MSG_BAD_DATA, PT_STATUS_SEQUENCE, pStatus);
    }
    *pStatus = warning;
    return PT_MSG_OK;
}

long jpgCropEncoderFinish(JPGCropEncoder* e, unsigned long* pulSize, long* pStatus) {
    *pStatus = PT_STATUS_OK;
    JPGLOG(3, "[%s:%d] %s Save output with Jpeg image. Send output image...\n");
    // To be called once, after the last chunk and before jpgCropEncoderFree, which gives up the
    // assembler's record. The size is valid only from here on.
    const long result = jpgJFIFWrite(&e->jfif, nullptr, 0, 1);
    if (result != JPGMsg_Ok) {
        JPGLOG(1, "[%s:%d] %s Error!!Failed: nMsg=%d\n", static_cast<int>(result));
        return Fail(PT_MSG_BAD_DATA, PT_STATUS_SEQUENCE, pStatus);
    }
    // With the engine's buffer given to the assembler as the caller's, the
    // file now starts at the buffer.
    *pulSize = static_cast<unsigned long>(e->jfif.nJFIFSize);
    return PT_MSG_OK;
}

// On success the output buffer stays with the caller; on failure an engine-owned one is freed and
// *ppOut becomes null, while a caller's buffer is left alone. For raw output the encoder was never
// started, so its record is all zero and no output is touched.
void jpgCropEncoderFree(JPGCropEncoder* e, bool bFailed) {
    FreeMemoryInternal(e->pChunk);
    e->pChunk = nullptr;
    jpgJFIFFree(&e->jfif);
    if (bFailed && e->bOwnsOutput && e->ppOut != nullptr) {
        FreeMemory(*e->ppOut);
        *e->ppOut = nullptr;
    }
    e->bOwnsOutput = false;
}

// ---- The whole-page crop engine -----------------------------------------------

namespace {

// One call of the engine: its arguments, what it derived and what it holds.
struct Page {
    // Arguments.
    long lDoCrop;
    // False as well when a fixed size was asked for with a target that is not positive. Pad values
    // and target size are read only when this is true.
    bool bFixed;
    // Can change from false to true during the call, when a long raw page sharing the output
    // buffer is converted to JPEG first.
    bool bJpegIn;
    bool bJpegOut;
    // What is being read now: the caller's source, its copy, the converted JPEG or, in a strip
    // call, the current image's stream.
    const u8* pSrc;
    unsigned long ulSrcSize;
    void** pDes;
    long lDesSeq;
    const long* plPad;
    long lTargetWidth;
    long lTargetHeight;
    // The page as it is read.
    bool bLibJpeg;
    // For a JPEG source, this field and the ones down to the resolution describe the decoded lines
    // and are overwritten each time the stream is opened.
    long lBits;
    long lBytes;
    long lSeq;
    long lWidth;
    long lHeight;
    long lStride;
    long lXRes;
    long lYRes;
    unsigned inOffsets[4];
    // The output.
    long lOutSeq;
    long lOutBytes;
    unsigned outOffsets[4];
    JPGCropQuality quality;
    // In lines of the page, except while a strip is delivered: then DeliverStrip sets it to lines
    // of the image that holds the strip.
    JPGCropGeometry g;
    // Held resources.
    u8* pSourceCopy;  // internal allocator
    void* pConverted; // public allocator: the page converted to JPEG
    JPGCropDecoder decoder;
    JPGCropLines lines;
    // Allocated at the first opening and kept for later ones.
    u8* pStripBuffer; // decoded lines
    JPGCropEncoder encoder;
    u8* pEncoderStrip; // chunk lines in the encoder's layout
    u8* pPadBlock;     // 128 pad lines in the encoder's layout
    bool bOwnsRawOutput;
    // Results.
    unsigned long ulJpegSize;
};

void ReleasePage(Page* p, bool bFailed) {
    // Runs once at the end of both engines, on success and failure, and also when the arguments
    // were refused, which works because the record starts zeroed. Buffers from jpgAllocateRetry go
    // back through FreeMemoryInternal, and those the caller could receive through FreeMemory; the
    // two must not be mixed.
    jpgCropEncoderFree(&p->encoder, bFailed);
    FreeMemoryInternal(p->pPadBlock);
    FreeMemoryInternal(p->pEncoderStrip);
    FreeMemoryInternal(p->pStripBuffer);
    FreeMemoryInternal(p->pSourceCopy);
    FreeMemory(p->pConverted);
    jpgCropDecoderClose(&p->decoder);
    if (bFailed && p->bOwnsRawOutput) {
        FreeMemory(*p->pDes);
        *p->pDes = nullptr;
    }
}

long LogUnsupported(long message, long status, long* pStatus) {
    JPGLOG(1, "[%s:%d] %s Error!!Tolvane Jpeg unsupported: Out=%d, Status=%d\n", static_cast<int>(message),
           static_cast<int>(status));
    return Fail(message, status, pStatus);
}

long LogFailed(long message, long status, long* pStatus) {
    JPGLOG(1, "[%s:%d] %s Error!!Tolvane Jpeg failed: Out=%d, Status=%d\n", static_cast<int>(message),
           static_cast<int>(status));
    return Fail(message, status, pStatus);
}

long NoMemory(long lSize, long* pStatus) {
    JPGLOG(1, "[%s:%d] %s Error!!Memory allocated failed, size=%u\n", static_cast<unsigned>(lSize));
    return Fail(PT_MSG_NO_MEMORY, PT_STATUS_NO_MEMORY, pStatus);
}

// Converts the raw page to JPEG in one strip: libjpeg-turbo first, the own
// encoder when it is not in use, fails or gives nothing.
long ConvertToJpeg(Page* p, long* pStatus) {
    JPGLOG(3, "[%s:%d] %s Convert RAW image into Jpeg format.\n");
    // A failure in this branch does not end the call. Its buffer is freed and the own encoder
    // tries the same lines, so only the second result decides the message and status.
    if (p->bLibJpeg) {
        u8 id = 0;
        long message =
            jpgLibJPEGEncoderInitialize(&id, static_cast<unsigned char>(kConvertQuality), p->lSeq, p->lBits,
                                        p->lWidth, p->lHeight, p->lXRes, p->lYRes, pStatus);
        if (message >= 0) {
            message = jpgLibJPEGEncoderWriteStrip(&id, p->pSrc, p->lHeight, p->lStride, pStatus);
        }
        u8* jpeg = nullptr;
        unsigned long size = 0;
        if (message >= 0) {
            message = jpgLibJPEGEncoderFinish(&id, &jpeg, &size, pStatus);
        }
        jpgReset(&id, 0);
        if (message >= 0 && jpeg != nullptr && size > 0) {
            // The buffer now belongs to the page and is freed in ReleasePage. The caller of this
            // function still has to point pSrc at it and mark the page as JPEG.
            p->pConverted = jpeg;
            p->ulSrcSize = size;
            return PT_MSG_OK;
        }
        FreeMemory(jpeg);
    }
    void* jpeg = nullptr;
    unsigned long size = 0;
    const long message =
        jpgEncoder(p->pSrc, &jpeg, 0, static_cast<unsigned char>(kConvertQuality), p->lBits, p->lSeq,
                   p->lWidth, p->lHeight, p->lStride, p->lXRes, p->lYRes, &size, pStatus);
    if (message < 0 || jpeg == nullptr || size == 0) {
        FreeMemory(jpeg);
        const long failed = message < 0 ? message : static_cast<long>(PT_MSG_FAILURE);
        JPGLOG(1, "[%s:%d] %s Error!!Tolvane Jpeg failed: Out=%d, Status=%d\n", static_cast<int>(failed),
               static_cast<int>(*pStatus));
        return failed;
    }
    p->pConverted = jpeg;
    p->ulSrcSize = size;
    return PT_MSG_OK;
}

// A source that is also the output buffer is read from a copy.
long TakeSourceOutOfTheOutput(Page* p, long* pStatus) {
    // Needed because the output is written, and with a fixed size first filled with pad, while
    // source lines are still being read. It must therefore run before the output is prepared. The
    // copy or conversion replaces pSrc for the rest of the call.
    if (p->bJpegIn) {
        const long size = static_cast<long>(p->ulSrcSize) + kSourceCopySlack;
        p->pSourceCopy = static_cast<u8*>(jpgAllocateRetry(nullptr, size));
        if (p->pSourceCopy == nullptr) {
            return NoMemory(size, pStatus);
        }
        std::memcpy(p->pSourceCopy, p->pSrc, p->ulSrcSize);
        p->pSrc = p->pSourceCopy;
        return PT_MSG_OK;
    }
    // At 300 dpi a page of 9599 lines is still copied, while 9600 lines make 32 inches and are
    // converted, which saves a second raw page in memory. Without a resolution the length is
    // unknown, so the page is converted too.
    if (p->lYRes > 0 && static_cast<double>(p->lHeight) / static_cast<double>(p->lYRes) < kLongPageInches) {
        const long size = p->lStride * p->lHeight;
        p->pSourceCopy = static_cast<u8*>(jpgAllocateRetry(nullptr, size));
        if (p->pSourceCopy != nullptr) {
            std::memcpy(p->pSourceCopy, p->pSrc, static_cast<size_t>(size));
            p->pSrc = p->pSourceCopy;
            return PT_MSG_OK;
        }
        JPGLOG(1, "[%s:%d] %s Warning!!Memory allocated failed, convert to Jpeg.\n");
    }
    // Also the way out when the raw copy could not be allocated. The converted page is then
    // decoded like any JPEG source, and OpenJpegPage sets its stride and layout anew.
    const long message = ConvertToJpeg(p, pStatus);
    if (message < 0) {
        return message;
    }
    p->pSrc = static_cast<const u8*>(p->pConverted);
    p->bJpegIn = true;
    return PT_MSG_OK;
}

// Opens the JPEG page (again, for the second pass) and its line window.
long OpenJpegPage(Page* p, long* pStatus) {
    // Called at the start, again after detection, and once per image in the strip engine, so the
    // previous decoder has to go first.
    jpgCropDecoderClose(&p->decoder);
    long message =
        jpgCropDecoderOpen(&p->decoder, p->bLibJpeg, p->pSrc, p->ulSrcSize, p->lXRes, p->lYRes, pStatus);
    if (message < 0) {
        return message;
    }
    const JPGCropDecoder& d = p->decoder;
    // The stream's own size is checked here, since the sizes passed by the caller play no part in
    // reading a JPEG page.
    if ((d.lBits != 8 && d.lBits != 24 && d.lBits != 32) || d.lWidth < 1 || d.lWidth > 65535 ||
        d.lHeight < 1 || d.lHeight > 65535) {
        JPGLOG(1, "[%s:%d] %s Error!!Not supported mode: nBitsPerPixel=%d\n", static_cast<int>(d.lBits));
        return Fail(PT_MSG_UNSUPPORTED, PT_STATUS_UNSUPPORTED_MODE, pStatus);
    }
    p->lBits = d.lBits == 8 ? 8 : 24; // decoded as grey or R, G, B
    p->lBytes = p->lBits / 8;
    p->lSeq = p->lBytes == 1 ? 0 : 1;
    p->lWidth = d.lWidth;
    p->lHeight = d.lHeight;
    p->lStride = p->lBytes * d.lWidth;
    p->lXRes = d.lXResolution;
    p->lYRes = d.lYResolution;
    // The buffer is made with the line length of the first stream and not enlarged later. That
    // holds because a second pass reads the same stream, and OpenImage refuses an image of another
    // width before reading a line from it.
    if (p->pStripBuffer == nullptr) {
        // Gives 290 lines for a multiple of 16, 274 for 8 and 260 for raw output, each above the
        // 255 lines that jpgCropLinesFetch can need at once.
        const long bufferLines = (p->quality.lLineMultiple + 129) * 2;
        const long size = bufferLines * p->lStride;
        p->pStripBuffer = static_cast<u8*>(jpgAllocateRetry(nullptr, size));
        if (p->pStripBuffer == nullptr) {
            return NoMemory(size, pStatus);
        }
        p->lines.lBufferLines = bufferLines;
    }
    // The window must restart together with the decoder. Keeping lFirst or lCount from the first
    // pass would present old lines as the top of the page.
    p->lines.pRaw = nullptr;
    p->lines.pDecoder = &p->decoder;
    p->lines.pBuffer = p->pStripBuffer;
    p->lines.lStride = p->lStride;
    p->lines.lHeight = p->lHeight;
    p->lines.lFirst = 0;
    p->lines.lCount = 0;
    return PT_MSG_OK;
}

void PutPixels(const Page* p, const u8* pIn, u8* pOut, long lOutBytes, const unsigned* pOutOffsets,
               long lOutSeq, long n) {
    jpgCropConvertPixels(pIn, p->lBytes, p->lSeq, p->inOffsets, pOut, lOutBytes, lOutSeq, pOutOffsets, n);
}

// The layout the chunks are encoded from: grey, or R, G, B.
constexpr unsigned kEncoderOffsets[4] = {0, 1, 2, 0};

// Depends on the input alone, not on the layout asked for: four-byte pixels are reduced to three
// for JPEG, and grey stays one byte.
long EncoderBytes(const Page* p) {
    return p->lBytes == 1 ? 1 : 3;
}

long EncoderSeq(const Page* p) {
    return p->lBytes == 1 ? 0 : 1;
}

// Without a fixed size the encoder reads held lines in place when they are
// in its layout already.
bool EncodesInPlace(const Page* p) {
    // True for grey lines, for lines decoded from JPEG and for raw R, G, B lines. Raw pages with
    // another sequence or with four bytes per pixel, and pages that need pad, go through
    // pEncoderStrip. PrepareOutput asks the same question, so the strip exists whenever
    // DeliverChunk uses it.
    return !p->bFixed && p->lBytes == EncoderBytes(p) && p->lSeq == EncoderSeq(p);
}

// Delivers the content lines lFirst to lFirst + lLines - 1 (content line
// numbers, 0 at the top of the range) held at pIn; *plOutLines receives the
// output lines it made (pad lines included).
long DeliverChunk(Page* p, const u8* pIn, long lFirst, long lLines, long* plOutLines, long* pStatus) {
    *plOutLines = lLines;
    const JPGCropGeometry& g = p->g;
    const long contentWidth = g.lRight - g.lLeft;
    // Skips the columns left of the crop; the page's stride then carries this offset down all the
    // lines.
    const u8* from = pIn + g.lLeft * p->lBytes;
    if (!p->bJpegOut) {
        // Output lines are packed without gaps. Their place follows from the content line number,
        // and only the content columns are written, because PrepareOutput has already laid the pad
        // over the whole output.
        const long outLine = g.lOutWidth * p->lOutBytes;
        u8* out = static_cast<u8*>(*p->pDes);
        for (long i = 0; i < lLines; ++i) {
            PutPixels(p, from + i * p->lStride, out + (lFirst + i) * outLine + g.lPadLeft * p->lOutBytes,
                      p->lOutBytes, p->outOffsets, p->lOutSeq, contentWidth);
        }
        return PT_MSG_OK;
    }
    const long bytes = EncoderBytes(p);
    if (EncodesInPlace(p)) {
        // Without a fixed size the content width is the output width, so the encoder can read the
        // kept columns directly out of the wider source lines.
        return jpgCropEncodeChunk(&p->encoder, from, p->lStride, 8 * bytes, EncoderSeq(p), contentWidth,
                                  lLines, pStatus);
    }
    const long encLine = g.lOutWidth * bytes;
    long chunkLines = lLines;
    for (long i = 0; i < lLines; ++i) {
        u8* line = p->pEncoderStrip + i * encLine;
        // The pad line goes in first and the content is laid over it, which covers the left and
        // the right margin in one step.
        if (p->bFixed) {
            std::memcpy(line, p->pPadBlock, static_cast<size_t>(encLine));
        }
        PutPixels(p, from + i * p->lStride, line + g.lPadLeft * bytes, bytes, kEncoderOffsets, EncoderSeq(p),
                  contentWidth);
    }
    // The last content chunk of a taller fixed size is topped up with pad
    // lines to a whole chunk, so that every chunk but the last has 128 lines.
    const long contentLines = g.lBottom - g.lTop;
    // With 300 content lines in an output of 500, the last content chunk starts at 256 and has 44
    // lines. It becomes min(128, 500 - 256) = 128 lines by adding 84 pad lines, and DeliverPage
    // makes the remaining 116. Without this the short chunk would sit in the middle of the file.
    if (p->bFixed && lFirst + lLines == contentLines && g.lOutHeight > contentLines) {
        chunkLines = Min(kStrip, g.lOutHeight - lFirst);
        for (long i = lLines; i < chunkLines; ++i) {
            std::memcpy(p->pEncoderStrip + i * encLine, p->pPadBlock, static_cast<size_t>(encLine));
        }
    }
    *plOutLines = chunkLines;
    return jpgCropEncodeChunk(&p->encoder, p->pEncoderStrip, encLine, 8 * bytes, EncoderSeq(p), g.lOutWidth,
                              chunkLines, pStatus);
}

// The second pass: every content line in order, in chunks of 128, then the
// pad lines below the content.
long DeliverPage(Page* p, long* pStatus) {
    JPGLOG(3, "[%s:%d] %s Send output image...\n");
    const JPGCropGeometry& g = p->g;
    const long contentLines = g.lBottom - g.lTop;
    long produced = 0;
    long warning = PT_STATUS_OK;
    for (long done = 0; done < contentLines;) {
        const long n = Min(kStrip, contentLines - done);
        const u8* held = nullptr;
        // The limit is the bottom of the crop, so a JPEG page is decoded no further than its last
        // kept line needs.
        long message = jpgCropLinesFetch(&p->lines, g.lTop + done, n, g.lBottom, &held, pStatus);
        if (message < 0) {
            return message;
        }
        KeepWarning(&warning, *pStatus);
        long outLines = 0;
        message = DeliverChunk(p, held, done, n, &outLines, pStatus);
        if (message < 0) {
            return message;
        }
        KeepWarning(&warning, *pStatus);
        // Counts output lines, including pad lines added to the chunk, while done counts content
        // lines only. They differ just at the last content chunk, and the pad loop below continues
        // from produced.
        produced = done + outLines;
        done += n;
    }
    // Only JPEG output gets its lower pad here, since raw output was filled beforehand. With no
    // content lines at all, as in a strip below the content, the loop above does nothing and the
    // whole output is made here.
    if (p->bJpegOut && p->bFixed) {
        const long encLine = g.lOutWidth * EncoderBytes(p);
        while (produced < g.lOutHeight) {
            const long n = Min(kStrip, g.lOutHeight - produced);
            const long message = jpgCropEncodeChunk(&p->encoder, p->pPadBlock, encLine, 8 * EncoderBytes(p),
                                                    EncoderSeq(p), g.lOutWidth, n, pStatus);
            if (message < 0) {
                return message;
            }
            KeepWarning(&warning, *pStatus);
            produced += n;
        }
    }
    *pStatus = warning;
    return PT_MSG_OK;
}

// Needs the settled geometry and layouts. Whatever it has allocated when it fails is recorded in
// the page and freed by ReleasePage.
long PrepareOutput(Page* p, long* pStatus) {
    const JPGCropGeometry& g = p->g;
    if (!p->bJpegOut) {
        const long outLine = g.lOutWidth * p->lOutBytes;
        // A buffer passed in by the caller is taken as it is and must hold all output lines;
        // bOwnsRawOutput then stays false, so a failure does not free it.
        if (*p->pDes == nullptr) {
            *p->pDes = jpgAllocateRetryExt(nullptr, outLine * g.lOutHeight);
            if (*p->pDes == nullptr) {
                return NoMemory(outLine * g.lOutHeight, pStatus);
            }
            p->bOwnsRawOutput = true;
        }
        // The first line is built pixel by pixel and the others are copied from it. Without a
        // fixed size the content covers the whole output, so no filling is needed.
        if (p->bFixed) {
            u8* out = static_cast<u8*>(*p->pDes);
            jpgCropFillPad(out, g.lOutWidth, p->lOutBytes, p->outOffsets, p->plPad);
            for (long y = 1; y < g.lOutHeight; ++y) {
                std::memcpy(out + y * outLine, out, static_cast<size_t>(outLine));
            }
        }
        return PT_MSG_OK;
    }
    long message = jpgCropEncoderStart(&p->encoder, p->bLibJpeg, &p->quality, g.lOutWidth, g.lOutHeight,
                                       p->lOutBytes, p->lXRes, p->lYRes, p->pDes, pStatus);
    if (message < 0) {
        return message;
    }
    const long bytes = EncoderBytes(p);
    const long encLine = g.lOutWidth * bytes;
    if (!EncodesInPlace(p)) {
        p->pEncoderStrip = static_cast<u8*>(jpgAllocateRetry(nullptr, encLine * kStrip));
        if (p->pEncoderStrip == nullptr) {
            return NoMemory(encLine * kStrip, pStatus);
        }
    }
    // A whole chunk of pad lines serves two uses: single lines for margins and topping up in
    // DeliverChunk, and full chunks below the content in DeliverPage.
    if (p->bFixed) {
        p->pPadBlock = static_cast<u8*>(jpgAllocateRetry(nullptr, encLine * kStrip));
        if (p->pPadBlock == nullptr) {
            return NoMemory(encLine * kStrip, pStatus);
        }
        jpgCropFillPad(p->pPadBlock, g.lOutWidth, bytes, kEncoderOffsets, p->plPad);
        for (long y = 1; y < kStrip; ++y) {
            std::memcpy(p->pPadBlock + y * encLine, p->pPadBlock, static_cast<size_t>(encLine));
        }
    }
    return PT_MSG_OK;
}

// Sets up the page's layouts: the input's, and the output's from the
// requested channel sequence (grey stays grey; code 0 keeps the input's
// bytes per pixel).
long SetLayouts(Page* p, long* pStatus) {
    // Must follow the opening of a JPEG page, which sets the pixel size and sequence, and must
    // come before detection and output, which read the results. The codes 0 to 5 are accepted for
    // both sides.
    if (p->lSeq < 0 || p->lSeq > 5 || p->lDesSeq < 0 || p->lDesSeq > 5) {
        return Fail(PT_MSG_UNSUPPORTED, PT_STATUS_UNSUPPORTED_FORMAT, pStatus);
    }
    // Three-byte pixels have no fourth byte for a layout that names one.
    if (p->lBytes == 3 && (p->lSeq == 2 || p->lSeq == 4 || p->lSeq == 5)) {
        return Fail(PT_MSG_UNSUPPORTED, PT_STATUS_UNSUPPORTED_FORMAT, pStatus);
    }
    // A requested sequence has no effect on a grey page, whose output stays one byte per pixel.
    p->lOutSeq = p->lBytes == 1 ? 0 : p->lDesSeq;
    // Codes 1 and 3 give three bytes, codes 2, 4 and 5 give four, and 0 takes the input's size. A
    // four-byte page asked for with code 1 thus comes out with three bytes per pixel, and with
    // code 0 it keeps four.
    p->lOutBytes = p->lOutSeq == 0 ? p->lBytes : (p->lOutSeq == 1 || p->lOutSeq == 3 ? 3 : 4);
    long result = jpgGetRGBChannelSequence(p->lBytes, static_cast<unsigned long>(p->lSeq), p->inOffsets);
    if (result == JPGMsg_Ok) {
        result =
            jpgGetRGBChannelSequence(p->lOutBytes, static_cast<unsigned long>(p->lOutSeq), p->outOffsets);
    }
    if (result != JPGMsg_Ok) {
        const long message = jpgGetPTMessage(result, pStatus);
        JPGLOG(1, "[%s:%d] %s Error!!Jpeg failed: Out=%d, Status=%d\n", static_cast<int>(message),
               static_cast<int>(*pStatus));
        return message;
    }
    return PT_MSG_OK;
}

// The crop range and the output geometry.
long SettleGeometry(Page* p, long* plWarning, long* pStatus) {
    if (p->lDoCrop != 0) {
        long message = jpgCropDetect(&p->lines, p->lBytes, p->lSeq, p->lWidth, p->lHeight, p->lXRes, p->lYRes,
                                     &p->g, pStatus);
        if (message < 0) {
            return message;
        }
        KeepWarning(plWarning, *pStatus);
        if (p->bJpegIn) {
            message = OpenJpegPage(p, pStatus); // again, for the second pass
            if (message < 0) {
                return message;
            }
        }
    } else {
        jpgCropWholePage(&p->g, p->lWidth, p->lHeight);
    }
    if (p->bFixed) {
        // Applied to the detected range, so that the content found is centred in the target, and
        // not the page around it.
        jpgCropFixedSize(&p->g, p->lTargetWidth, p->lTargetHeight);
    }
    // A detected size is known only now, so the JPEG limits cannot be left to the argument checks.
    // Testing before the output is prepared means that nothing has been allocated or encoded in
    // vain.
    if (p->bJpegOut &&
        (p->g.lOutWidth > JPG_CROP_MAX_JPEG_WIDTH || p->g.lOutHeight > JPG_CROP_MAX_JPEG_HEIGHT)) {
        JPGLOG(1,
               "[%s:%d] %s Error!!Output image is too large. Tolvane Jpeg unsupported: Out=%d, Status=%d\n",
               static_cast<int>(PT_MSG_UNSUPPORTED), static_cast<int>(PT_STATUS_BAD_VALUE));
        return Fail(PT_MSG_UNSUPPORTED, PT_STATUS_BAD_VALUE, pStatus);
    }
    return PT_MSG_OK;
}

// The output of the page as its geometry says: prepared, delivered, and
// for JPEG output the file finished.
long OutputPage(Page* p, long* plWarning, long* pStatus) {
    long message = PrepareOutput(p, pStatus);
    if (message == PT_MSG_OK) {
        message = DeliverPage(p, pStatus);
        KeepWarning(plWarning, *pStatus);
    }
    // The file is closed only after all chunks have been delivered; after a failure ulJpegSize
    // stays 0.
    if (message == PT_MSG_OK && p->bJpegOut) {
        message = jpgCropEncoderFinish(&p->encoder, &p->ulJpegSize, pStatus);
    }
    return message;
}

// The steps of one page. A step's warning (status with message 0) is
// reported when the page succeeds.
long CropPage(Page* p, long* pStatus) {
    long warning = PT_STATUS_OK;
    long message = PT_MSG_OK;
    // Compares just the two start addresses. A null output pointer differs from the source, so the
    // engine then allocates the output and reads the source in place.
    if (p->pDes[0] == p->pSrc) {
        message = TakeSourceOutOfTheOutput(p, pStatus);
        if (message < 0) {
            return message;
        }
        KeepWarning(&warning, *pStatus);
    }
    // Tested after the step above, which may have turned a raw page into a JPEG one.
    if (p->bJpegIn) {
        message = OpenJpegPage(p, pStatus);
        if (message < 0) {
            return message;
        }
        KeepWarning(&warning, *pStatus);
    } else {
        p->lines.pRaw = p->pSrc;
        p->lines.lStride = p->lStride;
        p->lines.lHeight = p->lHeight;
    }
    // The order is fixed: layouts from the opened page, geometry from the layouts, output from the
    // geometry.
    message = SetLayouts(p, pStatus);
    if (message == PT_MSG_OK) {
        message = SettleGeometry(p, &warning, pStatus);
    }
    if (message == PT_MSG_OK) {
        message = OutputPage(p, &warning, pStatus);
    }
    if (message < 0) {
        return message;
    }
    *pStatus = warning;
    return PT_MSG_OK;
}

} // namespace

// Processes one page. With a fixed size, plDesWidth and plDesHeight bring in the target; on return
// they hold the output size. A null pDes[0] asks the engine for a buffer. The status is built in a
// local variable, so pStatus may be null.
long JPGVUDezeCrop(long lNumThreads, long lDoCrop, long lDoFixedSizeCrop, long lDoInputJpeg, void* pSrc,
                   unsigned long ulJpegSizeSrc, long lBitsPerPixel, long lChannelSeq, long lSrcWidth,
                   long lSrcHeight, long lSrcBytesPerLine, long lXResolution, long lYResolution,
                   long lDoOutputJpeg, long lQuality, void** pDes, unsigned long* pulJpegSizeDes,
                   long lDesRGBChannelSeq, long* plDesImagePadVal, long* plDesWidth, long* plDesHeight,
                   long* plDesBytesPerLine, long* pStatus) {
    JPGLOG(3, "[%s:%d] %s In\n");
    JPGLOG(3, "[%s:%d] %s In: lNumThreads=%d\n", static_cast<int>(lNumThreads));
    JPGLOG(3, "[%s:%d] %s In: lDoCrop=%d\n", static_cast<int>(lDoCrop));
    JPGLOG(3, "[%s:%d] %s In: lDoFixedSizeCrop=%d\n", static_cast<int>(lDoFixedSizeCrop));
    JPGLOG(3, "[%s:%d] %s In: lDoInputJpeg=%d\n", static_cast<int>(lDoInputJpeg));
    JPGLOG(3, "[%s:%d] %s In: pSrc=%p\n", pSrc);
    JPGLOG(3, "[%s:%d] %s In: ulJpegSizeSrc=%u\n", static_cast<unsigned>(ulJpegSizeSrc));
    JPGLOG(3, "[%s:%d] %s In: lBitsPerPixel=%d\n", static_cast<int>(lBitsPerPixel));
    JPGLOG(3, "[%s:%d] %s In: lChannelSeq=%d\n", static_cast<int>(lChannelSeq));
    JPGLOG(3, "[%s:%d] %s In: lSrcWidth=%d\n", static_cast<int>(lSrcWidth));
    JPGLOG(3, "[%s:%d] %s In: lSrcHeight=%d\n", static_cast<int>(lSrcHeight));
    JPGLOG(3, "[%s:%d] %s In: lSrcBytesPerLine=%d\n", static_cast<int>(lSrcBytesPerLine));
    JPGLOG(3, "[%s:%d] %s In: lXResolution=%d\n", static_cast<int>(lXResolution));
    JPGLOG(3, "[%s:%d] %s In: lYResolution=%d\n", static_cast<int>(lYResolution));
    JPGLOG(3, "[%s:%d] %s In: lDoOutputJpeg=%d\n", static_cast<int>(lDoOutputJpeg));
    JPGLOG(3, "[%s:%d] %s In: lQuality=%d\n", static_cast<int>(lQuality));
    JPGLOG(3, "[%s:%d] %s In: pDes=%p\n", static_cast<void*>(pDes));
    if (pDes != nullptr) {
        JPGLOG(3, "[%s:%d] %s In: pDes[0]=%p\n", pDes[0]);
    }
    JPGLOG(3, "[%s:%d] %s In: pulJpegSizeDes=%p\n", static_cast<void*>(pulJpegSizeDes));
    JPGLOG(3, "[%s:%d] %s In: lDesRGBChannelSeq=%d\n", static_cast<int>(lDesRGBChannelSeq));
    JPGLOG(3, "[%s:%d] %s In: plDesImagePadVal=%p\n", static_cast<void*>(plDesImagePadVal));
    JPGLOG(3, "[%s:%d] %s In: plDesWidth=%p\n", static_cast<void*>(plDesWidth));
    JPGLOG(3, "[%s:%d] %s In: plDesHeight=%p\n", static_cast<void*>(plDesHeight));
    JPGLOG(3, "[%s:%d] %s In: plDesBytesPerLine=%p\n", static_cast<void*>(plDesBytesPerLine));
    JPGLOG(3, "[%s:%d] %s In: pStatus=%p\n", static_cast<void*>(pStatus));

    long status = PT_STATUS_OK;
    long message = PT_MSG_OK;
    // Zeroed so that ReleasePage finds nothing to free when one of the checks below refuses the
    // call.
    Page page{};
    Page* p = &page;
    p->pDes = pDes;
    const bool fixed = lDoFixedSizeCrop != 0;
    const bool jpegIn = lDoInputJpeg != 0;
    const bool jpegOut = lDoOutputJpeg != 0;
    // The thread count is checked but otherwise not used. The order of the tests matters: those
    // further down read through plDesWidth and plDesHeight, which the second test has found not to
    // be null.
    if (lNumThreads < 1) {
        message = LogFailed(PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, &status);
    } else if (pSrc == nullptr || pDes == nullptr || pulJpegSizeDes == nullptr || plDesWidth == nullptr ||
               plDesHeight == nullptr || plDesBytesPerLine == nullptr ||
               (fixed && plDesImagePadVal == nullptr)) {
        message = LogFailed(PT_MSG_BAD_VALUE, PT_STATUS_NULL_POINTER, &status);
    } else if (jpegIn && (ulJpegSizeSrc == 0 || lSrcWidth >= 65536 || lSrcHeight >= 65521)) {
        // For a JPEG source the width and height passed in serve only this test; the real size is
        // taken from the stream.
        message = LogFailed(PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, &status);
    } else if (!jpegIn && lBitsPerPixel != 8 && lBitsPerPixel != 24 && lBitsPerPixel != 32) {
        message = LogUnsupported(PT_MSG_UNSUPPORTED, PT_STATUS_CROP_UNSUPPORTED, &status);
    } else if (!jpegIn &&
               (lSrcWidth < 1 || lSrcHeight < 1 || lSrcBytesPerLine < lBitsPerPixel * lSrcWidth / 8)) {
        // Lines may be longer than their pixels need but not shorter: a 24-bit page of 2480 pixels
        // needs at least 7440 bytes per line.
        message = LogFailed(PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, &status);
    } else if (jpegOut && fixed && (plDesWidth[0] >= 65536 || plDesHeight[0] >= 65521)) {
        message = LogUnsupported(PT_MSG_UNSUPPORTED, PT_STATUS_CROP_UNSUPPORTED, &status);
    } else if (!jpgCropQuality(lQuality, jpegOut, &p->quality)) {
        message = LogFailed(PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, &status);
    }
    if (message == PT_MSG_OK) {
        p->bFixed = fixed;
        // A target that is not positive does not fail the call; the page is delivered at its own
        // or its detected size. The bytes per line must be positive too, though the value itself
        // is not used, as output lines are packed.
        if (fixed && (plDesWidth[0] <= 0 || plDesHeight[0] <= 0 || plDesBytesPerLine[0] <= 0)) {
            JPGLOG(1,
                   "[%s:%d] %s Warning!!Wrong arugments. Disable FixedSizeCrop mode. plDesWidth[0]=%d, "
                   "plDesHeight[0]=%d, plDesBytesPerLine[0]=%d\n",
                   static_cast<int>(plDesWidth[0]), static_cast<int>(plDesHeight[0]),
                   static_cast<int>(plDesBytesPerLine[0]));
            p->bFixed = false;
        }
        p->lDoCrop = lDoCrop;
        p->bJpegIn = jpegIn;
        p->bJpegOut = jpegOut;
        p->pSrc = static_cast<const u8*>(pSrc);
        p->ulSrcSize = ulJpegSizeSrc;
        p->lDesSeq = lDesRGBChannelSeq;
        p->plPad = plDesImagePadVal;
        p->lTargetWidth = plDesWidth[0];
        p->lTargetHeight = plDesHeight[0];
        // One codec for the whole call: every strip of the page gets the same tables.
        p->bLibJpeg = jpgDoRunLibJPEG(0) != 0 && jpgPTIsLibJPEGLoaded() != 0;
        p->lBits = lBitsPerPixel;
        p->lBytes = lBitsPerPixel / 8;
        p->lSeq = lChannelSeq;
        p->lWidth = lSrcWidth;
        p->lHeight = lSrcHeight;
        p->lStride = lSrcBytesPerLine;
        p->lXRes = lXResolution;
        p->lYRes = lYResolution;
        message = CropPage(p, &status);
    }
    const bool failed = message < 0;
    // Comes before the results are reported. It frees buffers and ids but leaves the geometry and
    // the JPEG size in the record, which the lines below still read.
    ReleasePage(p, failed);
    if (pDes != nullptr && plDesWidth != nullptr && plDesHeight != nullptr && pulJpegSizeDes != nullptr &&
        plDesBytesPerLine != nullptr) {
        // A failure after the geometry was settled still reports the size the page would have had;
        // an earlier one reports 0 by 0. The byte counts are 0 after any failure.
        const bool settled = p->g.lOutWidth > 0;
        plDesWidth[0] = settled ? p->g.lOutWidth : 0;
        plDesHeight[0] = settled ? p->g.lOutHeight : 0;
        pulJpegSizeDes[0] = failed || !jpegOut ? 0 : p->ulJpegSize;
        plDesBytesPerLine[0] = failed || jpegOut ? 0 : p->g.lOutWidth * p->lOutBytes;
        JPGLOG(3, "[%s:%d] %s Out: plDesWidth[0]=%d\n", static_cast<int>(plDesWidth[0]));
        JPGLOG(3, "[%s:%d] %s Out: plDesHeight[0]=%d\n", static_cast<int>(plDesHeight[0]));
        JPGLOG(3, "[%s:%d] %s Out: pulJpegSizeDes[0]=%u\n", static_cast<unsigned>(pulJpegSizeDes[0]));
        JPGLOG(3, "[%s:%d] %s Out: plDesBytesPerLine[0]=%d\n", static_cast<int>(plDesBytesPerLine[0]));
    }
    if (pStatus != nullptr) {
        *pStatus = status;
        JPGLOG(3, "[%s:%d] %s Out: *pStatus=%d\n", static_cast<int>(status));
    }
    JPGLOG(3, "[%s:%d] %s MSGOut: %d\n", static_cast<int>(message));
    return message;
}

// ---- The strip-wise crop engine -------------------------------------------------

namespace {

// Lines of one strip asked for at most; a JPEG strip has at most the second.
constexpr long kMaxStripRequest = 65520;
// Applied after the pad lines have been added, so a JPEG strip can be shorter than the lines asked
// for; the rest follows in the next strip.
constexpr long kMaxJpegStrip = 64000;
// The raw output buffer of a strip: 16 spare lines; tried up to the size
// below, lowered in steps of 512 lines, with one last try once it would drop
// to the lowest strip.
constexpr long kRawSpareLines = 16;
constexpr long long kRawTryBytes = 67108864;
constexpr long kRawLowerStep = 512;
constexpr long kRawLowestStrip = 2048;

// The engine's line window on one image of the job: raw lines in place, or
// the image's JPEG stream through a decoder.
long OpenImage(Page* p, const JPGCrop* r, const JPGCropImage* image, long* pStatus) {
    // Raw lines share the stride of the job, and the window is simply pointed at the image's
    // memory. Its line numbers start at 0 in each image.
    if (!p->bJpegIn) {
        p->lines.pRaw = image->pMemory;
        p->lines.lStride = p->lStride;
        p->lines.lHeight = image->nLines;
        return PT_MSG_OK;
    }
    p->pSrc = image->pMemory;
    p->ulSrcSize = static_cast<unsigned long>(image->nImageSize);
    const long message = OpenJpegPage(p, pStatus);
    if (message < 0) {
        return message;
    }
    // The images of a job share its width and pixel size.
    p->lXRes = r->nResolutionX;
    // Opening the stream has replaced the resolution by the image's own; the job's is put back so
    // that all output strips carry the same one.
    p->lYRes = r->nResolutionY;
    if (p->lWidth != r->nImageWidth || p->lHeight != image->nLines || p->lBytes != r->nChannels) {
        return LogFailed(PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, pStatus);
    }
    return PT_MSG_OK;
}

// The first pass of the automatic crop over every image of the job, page
// line by page line (each image's lines in strips of 128).
long DetectOverImages(Page* p, const JPGCrop* r, long* plWarning, long* pStatus) {
    JPGCropDetector d;
    long message = jpgCropDetectorStart(&d, p->lBytes, p->lSeq, r->nImageWidth, r->nImageHeight,
                                        r->nResolutionX, r->nResolutionY, pStatus);
    long first = 0;
    for (const JPGCropImage* image = r->pFirst; image != nullptr && message == PT_MSG_OK;
         image = image->pNext) {
        message = OpenImage(p, r, image, pStatus);
        for (long y = 0; y < image->nLines && message == PT_MSG_OK; y += kStrip) {
            const long n = Min(kStrip, image->nLines - y);
            const u8* strip = nullptr;
            message = jpgCropLinesFetch(&p->lines, y, n, image->nLines, &strip, pStatus);
            if (message == PT_MSG_OK) {
                KeepWarning(plWarning, *pStatus);
                message = jpgCropDetectorAdd(&d, strip, p->lines.lStride, first + y, n, pStatus);
            }
        }
        first += image->nLines;
        // Only one decoder is open at a time. The delivery opens the image it needs again.
        jpgCropDecoderClose(&p->decoder);
    }
    if (message == PT_MSG_OK) {
        message = jpgCropDetectorFinish(&d, &p->g, pStatus);
    }
    jpgCropDetectorFree(&d);
    return message;
}

// The first call settles the crop range and the output geometry of the
// whole page and keeps them in the job record.
long SettlePageGeometry(Page* p, JPGCrop* r, long* plWarning, long* pStatus) {
    // Runs while no output line has been delivered. Later calls take the stored values, so the
    // costly pass over all images is done once for a job that succeeds at its first strip.
    if (p->lDoCrop != 0) {
        const long message = DetectOverImages(p, r, plWarning, pStatus);
        if (message < 0) {
            return message;
        }
    } else {
        jpgCropWholePage(&p->g, r->nImageWidth, r->nImageHeight);
    }
    if (p->bFixed) {
        jpgCropFixedSize(&p->g, p->lTargetWidth, p->lTargetHeight);
    }
    const JPGCropGeometry& g = p->g;
    // Only the width is checked, because the height is cut into strips that are JPEG files of
    // their own.
    if (p->bJpegOut && g.lOutWidth > JPG_CROP_MAX_JPEG_WIDTH) {
        JPGLOG(1,
               "[%s:%d] %s Error!!Output image is too large. Tolvane Jpeg unsupported: Out=%d, Status=%d\n",
               static_cast<int>(PT_MSG_UNSUPPORTED), static_cast<int>(PT_STATUS_BAD_VALUE));
        return Fail(PT_MSG_UNSUPPORTED, PT_STATUS_BAD_VALUE, pStatus);
    }
    // Stored only after all checks have passed. The range is in lines of the gathered page, not of
    // one image.
    r->nCropTop = static_cast<i32>(g.lTop);
    r->nCropBottom = static_cast<i32>(g.lBottom);
    r->nCropLeft = static_cast<i32>(g.lLeft);
    r->nCropRight = static_cast<i32>(g.lRight);
    r->nPadLeft = static_cast<i32>(g.lPadLeft);
    // The first output column right of the content: a pad of 150 and 1000 content columns give
    // 1150.
    r->nContentRight = static_cast<i32>(g.lPadLeft + g.lRight - g.lLeft);
    r->nContentHeight = static_cast<i32>(g.lBottom - g.lTop);
    r->nOutWidth = static_cast<i32>(g.lOutWidth);
    r->nOutHeight = static_cast<i32>(g.lOutHeight);
    r->nOutWidthStep = static_cast<i32>(p->lOutBytes * g.lOutWidth);
    return PT_MSG_OK;
}

// The raw output buffer of a strip of *plLines lines: lowered in steps of
// 512 lines while it cannot be had.
long AllocateRawStrip(Page* p, long lLineBytes, long* plLines, long* pStatus) {
    // May shorten the strip, so the caller has to go on with the value returned in *plLines and
    // leave the other lines to later calls.
    const long wanted = *plLines;
    long lines = wanted;
    void* buffer = nullptr;
    for (;;) {
        // Computed in 64 bits, since a tall strip of wide lines can exceed what a 32-bit long
        // holds.
        const long long bytes = static_cast<long long>(lines + kRawSpareLines) * lLineBytes;
        if (bytes <= kRawTryBytes) {
            buffer = jpgAllocateRetryExt(nullptr, static_cast<long>(bytes));
            if (buffer != nullptr) {
                break;
            }
        }
        // With 7440 bytes per line, 10000 lines are over the limit and are lowered to 9488, which
        // is still too much, and then to 8976. That needs 8992 * 7440 = 66900480 bytes and is
        // tried. Rounding down to 16 keeps lowered strips at whole MCU rows.
        const long lower = (lines - kRawLowerStep) / 16 * 16;
        // The last try may exceed the usual limit, up to the largest 32-bit size, so that very
        // wide pages still get a strip. A strip that was short to begin with also comes here after
        // its first failed try.
        if (lower <= kRawLowestStrip) {
            buffer = bytes <= kMaxField ? jpgAllocateRetryExt(nullptr, static_cast<long>(bytes)) : nullptr;
            if (buffer == nullptr) {
                JPGLOG(1, "[%s:%d] %s Error!!Memory allocated failed, size=%u\n",
                       static_cast<unsigned>(bytes));
                return Fail(PT_MSG_NO_MEMORY, PT_STATUS_NO_MEMORY, pStatus);
            }
            break;
        }
        lines = lower;
    }
    if (lines != wanted) {
        JPGLOG(1,
               "[%s:%d] %s Warning!! Change output image size. Because of memory allocated failed!! "
               "nDesStripHeight Org=%d, Final=%d\n",
               static_cast<int>(wanted), static_cast<int>(lines));
    }
    *p->pDes = buffer;
    p->bOwnsRawOutput = true;
    *plLines = lines;
    if ((nDebugLevel.load(std::memory_order_relaxed) & JPG_DBG_LEVEL_MASK) >= 9) {
        JPGLOG(9, "[%s:%d] %s Check if pDes buffer was valid.\n");
        std::memset(buffer, 0, static_cast<size_t>(lines + kRawSpareLines) * static_cast<size_t>(lLineBytes));
    }
    return PT_MSG_OK;
}

// The image that holds page line lY, and the page line of its first line.
const JPGCropImage* ImageAt(const JPGCrop* r, long lY, long* plFirst) {
    long first = 0;
    const JPGCropImage* image = r->pFirst;
    while (image != nullptr && first + image->nLines <= lY) {
        JPGLOG(3, "[%s:%d] %s [Output Range]Jump to pJpgImage=%p\n", static_cast<const void*>(image));
        first += image->nLines;
        image = image->pNext;
    }
    *plFirst = first;
    return image;
}

// One output strip: from the current position to the end of its image or
// of the content (with the pad lines below the content when it ends there).
long DeliverStrip(Page* p, JPGCrop* r, long lRequest, long* plLines, long* pStatus) {
    *plLines = 0;
    // Two positions run side by side: nNowPosOfImage in lines of the gathered input and
    // nNowPosOfPage in output lines. They drift apart by the lines cut above the crop and the pad
    // lines below. When both are at their end, the call succeeds with no lines.
    const bool contentLeft = r->nNowPosOfImage < r->nCropBottom;
    if (!contentLeft && r->nNowPosOfPage >= r->nOutHeight) {
        return PT_MSG_OK;
    }
    JPGLOG(3, "[%s:%d] %s [Output Range]Calculate the image range.\n");
    // The first strip jumps from position 0 to the crop top; later ones continue where the last
    // one stopped.
    const long start = Max(r->nCropTop, r->nNowPosOfImage);
    long contentLines = 0;
    long imageFirst = 0;
    const JPGCropImage* image = nullptr;
    if (contentLeft) {
        image = ImageAt(r, start, &imageFirst);
        if (image == nullptr) {
            return LogFailed(PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, pStatus);
        }
        JPGLOG(3, "[%s:%d] %s [Output Range]Find top inside the range.\n");
        JPGLOG(3, "[%s:%d] %s [Output Range]Final nPosY=%d\n", static_cast<int>(imageFirst));
        const long rest = imageFirst + image->nLines - start;
        // A strip does not cross from one image into the next. With images of 3000 and 2000 lines,
        // a crop from 100 to 4500 and request 0, the first strip has 2900 lines and the second
        // 1500.
        contentLines = Min(lRequest == 0 ? rest : Min(lRequest, rest), r->nCropBottom - start);
    }
    // The strip that ends the content takes the output lines below it too
    // (a strip lowered below them leaves them to a strip of pad lines).
    long lines = contentLines;
    if (start + contentLines >= r->nCropBottom) {
        // Takes all output lines still missing, so pad lines below the content come with the last
        // content. Without a fixed size this is the same number as the content lines.
        lines = r->nOutHeight - r->nNowPosOfPage;
    }
    JPGLOG(3, "[%s:%d] %s Processing range Y, nPosYNow=%d, nDesStripHeight=%d\n", static_cast<int>(start),
           static_cast<int>(lines));
    if (lines <= 0) {
        return PT_MSG_OK;
    }
    if (p->bJpegOut && lines > kMaxJpegStrip) {
        JPGLOG(1,
               "[%s:%d] %s Warning!! Change output image size. Because the size is over the spec of JPEG!! "
               "nDesStripHeight Org=%d, Final=%d\n",
               static_cast<int>(lines), static_cast<int>(kMaxJpegStrip));
        lines = kMaxJpegStrip;
    }
    if (!p->bJpegOut) {
        JPGLOG(3, "[%s:%d] %s Save output image with RAW. Send output image...\n");
        // An engine buffer may come back for fewer lines than planned. A caller's buffer is used
        // for the full number, so it must be large enough for that.
        if (*p->pDes == nullptr) {
            const long message = AllocateRawStrip(p, p->lOutBytes * r->nOutWidth, &lines, pStatus);
            if (message < 0) {
                return message;
            }
        }
    }
    // When the strip was cut short, the content is cut with it. The position below then moves only
    // by the content really delivered, so the rest is not lost.
    contentLines = Min(contentLines, lines);
    long warning = PT_STATUS_OK;
    if (contentLines > 0) {
        if (p->bJpegIn) {
            JPGLOG(3, "[%s:%d] %s [Input Image]Initialize Jpeg decoder.\n");
        }
        // Each call opens the image anew, so in a JPEG image the lines above the strip are decoded
        // again and dropped.
        const long message = OpenImage(p, r, image, pStatus);
        if (message < 0) {
            return message;
        }
        KeepWarning(&warning, *pStatus);
    }
    // The strip as a page of its own: its content lines within the image,
    // the kept columns and pad, its output lines.
    const long top = contentLines > 0 ? start - imageFirst : 0;
    p->g = {top, top + contentLines, r->nCropLeft, r->nCropRight, r->nPadLeft, r->nOutWidth, lines};
    if (p->bJpegOut) {
        JPGLOG(3, "[%s:%d] %s [Output Image]Initialize Jpeg encoder.\n");
    }
    const long message = OutputPage(p, &warning, pStatus);
    if (message < 0) {
        return message;
    }
    JPGLOG(3, "[%s:%d] %s Send output image finished...\n");
    // The positions move only after the whole strip has been made, so a failed call can be
    // repeated for the same strip.
    r->nNowPosOfImage = static_cast<i32>(start + contentLines);
    r->nNowPosOfPage += static_cast<i32>(lines);
    *plLines = lines;
    *pStatus = warning;
    return PT_MSG_OK;
}

long CropStrip(Page* p, JPGCrop* r, long lRequest, long* plLines, long* pStatus) {
    long warning = PT_STATUS_OK;
    long message = SetLayouts(p, pStatus);
    // Position 0 marks the first call and also a first call that failed and is tried again; in
    // both cases the geometry is worked out afresh.
    if (message == PT_MSG_OK && r->nNowPosOfPage <= 0) {
        message = SettlePageGeometry(p, r, &warning, pStatus);
    } else if (message == PT_MSG_OK) {
        JPGLOG(3, "[%s:%d] %s Get the output image range, T=%d, L=%d, R=%d, B=%d\n", r->nCropTop,
               r->nCropLeft, r->nCropRight, r->nCropBottom);
    }
    if (message == PT_MSG_OK) {
        message = DeliverStrip(p, r, lRequest, plLines, pStatus);
        KeepWarning(&warning, *pStatus);
    }
    if (message < 0) {
        return message;
    }
    *pStatus = warning;
    return PT_MSG_OK;
}

void LogJob(const JPGCrop* r) {
    JPGLOG(3, "[%s:%d] %s In: pJPGCrop->pFirst=%p\n", static_cast<const void*>(r->pFirst));
    JPGLOG(3, "[%s:%d] %s In: pJPGCrop->nImageStripNum=%d\n", r->nImageStripNum);
    JPGLOG(3, "[%s:%d] %s In: pJPGCrop->nChannels=%d\n", r->nChannels);
    JPGLOG(3, "[%s:%d] %s In: pJPGCrop->nDepth=%d\n", r->nDepth);
    JPGLOG(3, "[%s:%d] %s In: pJPGCrop->nChannelSeq=%d\n", r->nChannelSeq);
    JPGLOG(3, "[%s:%d] %s In: pJPGCrop->nImageWidth=%d\n", r->nImageWidth);
    JPGLOG(3, "[%s:%d] %s In: pJPGCrop->nImageHeight=%d\n", r->nImageHeight);
    JPGLOG(3, "[%s:%d] %s In: pJPGCrop->nImageWidthStep=%d\n", r->nImageWidthStep);
    JPGLOG(3, "[%s:%d] %s In: pJPGCrop->nResolutionX=%d\n", r->nResolutionX);
    JPGLOG(3, "[%s:%d] %s In: pJPGCrop->nResolutionY=%d\n", r->nResolutionY);
    JPGLOG(3, "[%s:%d] %s In: pJPGCrop->nNowPosOfImage=%d\n", r->nNowPosOfImage);
    JPGLOG(3, "[%s:%d] %s In: pJPGCrop->nNowPosOfPage=%d\n", r->nNowPosOfPage);
}

// The checks of a strip call; 0 when it may go on.
long CheckStripCall(long lNumThreads, bool fixed, const JPGCrop* r, bool jpegOut, void** pDes,
                    unsigned long* pulJpegSizeDes, long* plDesImagePadVal, long* plDesStripHeight,
                    long* plDesWidth, long* plDesHeight, long* plDesBytesPerLine, long* pStatus) {
    // The first image is tested before the next check reads its memory pointer.
    if (lNumThreads < 1 || r->pFirst == nullptr) {
        return LogFailed(PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, pStatus);
    }
    if (pDes == nullptr || plDesStripHeight == nullptr || plDesWidth == nullptr || plDesHeight == nullptr ||
        (fixed && plDesImagePadVal == nullptr) || r->pFirst->pMemory == nullptr ||
        (!jpegOut && plDesBytesPerLine == nullptr) || (jpegOut && pulJpegSizeDes == nullptr)) {
        return LogFailed(PT_MSG_BAD_VALUE, PT_STATUS_NULL_POINTER, pStatus);
    }
    const long bits = static_cast<long>(r->nChannels) * r->nDepth;
    // The pixel size is tested for raw jobs only, because JPEG images are decoded to one or three
    // bytes per pixel whatever the record says.
    if (r->nIsJpeg == 0 && bits != 8 && bits != 24 && bits != 32) {
        return LogUnsupported(PT_MSG_UNSUPPORTED, PT_STATUS_CROP_UNSUPPORTED, pStatus);
    }
    if (r->nImageWidth < 1 || r->nImageHeight < 1 ||
        (r->nIsJpeg == 0 && r->nImageWidthStep < bits * r->nImageWidth / 8)) {
        return LogFailed(PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, pStatus);
    }
    return PT_MSG_OK;
}

} // namespace

// Delivers the next strip of a gathered job. The caller repeats the call with the same record for
// as long as the status is PT_STATUS_MORE_STRIPS. With JPEG output each strip is a complete file.
long JPGVUDezeCropStrip(long lNumThreads, long lDoCrop, long lDoFixedSizeCrop, long lDoInputJpeg,
                        JPGCrop* pJPGCrop, long lDoOutputJpeg, long lDesStripHeight, long lQuality,
                        void** pDes, unsigned long* pulJpegSizeDes, long lDesRGBChannelSeq,
                        long* plDesImagePadVal, long* plDesStripHeight, long* plDesWidth, long* plDesHeight,
                        long* plDesBytesPerLine, long* pStatus) {
    JPGLOG(3, "[%s:%d] %s In\n");
    JPGLOG(3, "[%s:%d] %s In: lNumThreads=%d, lDoCrop=%d, lDoFixedSizeCrop=%d, lDoInputJpeg=%d\n",
           static_cast<int>(lNumThreads), static_cast<int>(lDoCrop), static_cast<int>(lDoFixedSizeCrop),
           static_cast<int>(lDoInputJpeg));
    JPGLOG(3, "[%s:%d] %s In: pJPGCrop=%p\n", static_cast<void*>(pJPGCrop));
    JPGLOG(3, "[%s:%d] %s In: lDoOutputJpeg=%d, lDesStripHeight=%d, lQuality=%d, lDesRGBChannelSeq=%d\n",
           static_cast<int>(lDoOutputJpeg), static_cast<int>(lDesStripHeight), static_cast<int>(lQuality),
           static_cast<int>(lDesRGBChannelSeq));
    JPGLOG(3, "[%s:%d] %s In: plDesStripHeight=%p\n", static_cast<void*>(plDesStripHeight));
    const bool jpegOut = lDoOutputJpeg != 0;
    long request = lDesStripHeight;
    // For JPEG a request below 1 or above 65520 becomes 65520. For raw output 0 is kept, since it
    // asks for everything up to the end of the current image, and larger values are cut to 65520.
    if (jpegOut) {
        request = request < 1 || request > kMaxStripRequest ? kMaxStripRequest : request;
    } else {
        request = Min(Max(request, 0), kMaxStripRequest);
    }
    // Unlike the whole-page call this one needs pStatus, because the status is the only sign that
    // more strips follow.
    if (pJPGCrop == nullptr || pStatus == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!Tolvane Jpeg failed: Out=%d, Status=%d\n",
               static_cast<int>(PT_MSG_BAD_VALUE), static_cast<int>(PT_STATUS_NULL_POINTER));
        if (pStatus != nullptr) {
            *pStatus = PT_STATUS_NULL_POINTER;
        }
        return PT_MSG_BAD_VALUE;
    }
    JPGCrop* r = pJPGCrop;
    LogJob(r);
    const bool fixedAsked = lDoFixedSizeCrop != 0;
    long status = PT_STATUS_OK;
    long message = CheckStripCall(lNumThreads, fixedAsked, r, jpegOut, pDes, pulJpegSizeDes, plDesImagePadVal,
                                  plDesStripHeight, plDesWidth, plDesHeight, plDesBytesPerLine, &status);
    Page page{};
    Page* p = &page;
    p->pDes = pDes;
    if (message == PT_MSG_OK && !jpgCropQuality(lQuality, jpegOut, &p->quality)) {
        message = LogFailed(PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, &status);
    }
    const long entryPosition = r->nNowPosOfImage;
    long lines = 0;
    if (message == PT_MSG_OK) {
        p->bFixed = fixedAsked;
        // The test is repeated in each call, although the target is used only while the geometry
        // is settled. As plDesBytesPerLine receives 0 after a JPEG strip, the caller has to fill
        // all three values again before the next call of a fixed-size job.
        if (fixedAsked && (plDesWidth[0] <= 0 || plDesHeight[0] <= 0 || plDesBytesPerLine == nullptr ||
                           plDesBytesPerLine[0] <= 0)) {
            JPGLOG(1,
                   "[%s:%d] %s Warning!!Wrong arugments. Disable FixedSizeCrop mode. plDesWidth[0]=%d, "
                   "plDesHeight[0]=%d, plDesBytesPerLine[0]=%d\n",
                   static_cast<int>(plDesWidth[0]), static_cast<int>(plDesHeight[0]),
                   static_cast<int>(plDesBytesPerLine != nullptr ? plDesBytesPerLine[0] : 0));
            p->bFixed = false;
        }
        p->lDoCrop = lDoCrop;
        p->bJpegIn = lDoInputJpeg != 0;
        p->bJpegOut = jpegOut;
        p->lDesSeq = lDesRGBChannelSeq;
        p->plPad = plDesImagePadVal;
        p->lTargetWidth = plDesWidth[0];
        p->lTargetHeight = plDesHeight[0];
        p->bLibJpeg = jpgDoRunLibJPEG(0) != 0 && jpgPTIsLibJPEGLoaded() != 0;
        // JPEG images decode to grey or R, G, B.
        p->lBytes = p->bJpegIn ? (r->nChannels == 1 ? 1 : 3) : r->nChannels;
        p->lBits = 8 * p->lBytes;
        // Decoded images come as grey or R, G, B, so the sequence in the record applies to raw
        // jobs only.
        p->lSeq = p->bJpegIn ? (p->lBytes == 1 ? 0 : 1) : r->nChannelSeq;
        p->lWidth = r->nImageWidth;
        p->lHeight = r->nImageHeight;
        p->lStride = p->bJpegIn ? p->lBytes * r->nImageWidth : r->nImageWidthStep;
        p->lXRes = r->nResolutionX;
        p->lYRes = r->nResolutionY;
        message = CropStrip(p, r, request, &lines, &status);
    }
    const bool failed = message < 0;
    ReleasePage(p, failed);
    if (failed) {
        // Leaves the record at the position the call found, so that the same strip can be asked
        // for again.
        if (r->nNowPosOfImage != entryPosition) {
            r->nNowPosOfImage = static_cast<i32>(entryPosition);
        }
    } else {
        // Once the output is complete, both positions go to their ends, also when the crop stopped
        // above the last input line. A further call then finds nothing left and delivers 0 lines.
        if (r->nNowPosOfPage >= r->nOutHeight) {
            r->nNowPosOfImage = r->nImageHeight;
            r->nNowPosOfPage = r->nOutHeight;
        }
        // While strips remain, this status replaces a warning; only the last strip can report one.
        status = r->nNowPosOfPage < r->nOutHeight ? static_cast<long>(PT_STATUS_MORE_STRIPS) : status;
    }
    if (plDesStripHeight != nullptr) {
        plDesStripHeight[0] = failed ? 0 : lines;
        JPGLOG(3, "[%s:%d] %s Out: plDesStripHeight[0]=%d\n", static_cast<int>(plDesStripHeight[0]));
    }
    // Taken from the job record, so the caller receives the size of the whole page each time, and
    // not that of the strip, whose height is in plDesStripHeight.
    if (plDesWidth != nullptr && plDesHeight != nullptr) {
        plDesWidth[0] = r->nOutWidth;
        plDesHeight[0] = r->nOutHeight;
        JPGLOG(3, "[%s:%d] %s Out: plDesWidth[0]=%d\n", static_cast<int>(plDesWidth[0]));
        JPGLOG(3, "[%s:%d] %s Out: plDesHeight[0]=%d\n", static_cast<int>(plDesHeight[0]));
    }
    // May be null for raw output, which has no JPEG size; CheckStripCall insists on it for JPEG
    // output only.
    if (pulJpegSizeDes != nullptr) {
        pulJpegSizeDes[0] = failed || !jpegOut ? 0 : p->ulJpegSize;
        JPGLOG(3, "[%s:%d] %s Out: pulJpegSizeDes[0]=%u\n", static_cast<unsigned>(pulJpegSizeDes[0]));
    }
    if (plDesBytesPerLine != nullptr) {
        plDesBytesPerLine[0] = failed || jpegOut ? 0 : r->nOutWidthStep;
        JPGLOG(3, "[%s:%d] %s Out: plDesBytesPerLine[0]=%d\n", static_cast<int>(plDesBytesPerLine[0]));
    }
    *pStatus = status;
    JPGLOG(3, "[%s:%d] %s Out: *pStatus=%d\n", static_cast<int>(status));
    JPGLOG(3, "[%s:%d] %s MSGOut: %d\n", static_cast<int>(message));
    return message;
}
