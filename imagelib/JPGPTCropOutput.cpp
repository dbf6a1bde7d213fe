/*
 * Turns a page into the caller's output, as raw lines or a JFIF stream, from one buffer or a
 * gathered crop job. jpgPTJpegCrop takes one buffer: CropOneImage settles both layouts, then
 * copies lines, hands the stream on or runs the whole-page engine. jpgPTJpegCropStrip takes a job:
 * DeliverJob may run it through jpgPTJpegCrop in one go, on a copy of the caller's record, and
 * otherwise delivers one piece per call. The position between those calls is kept in the JPGCrop
 * record, so the caller repeats the call while the status is PT_STATUS_MORE_STRIPS.
 */
#include "JPGPTCropOutput.h"

#include <climits>
#include <cstring>

#include "JPGCommon.h"
#include "JPGJpeg.h"
#include "JPGPTCropJob.h"
#include "JPGPTJpegCrop.h"
#include "Public.h"
#include "debug.h"

namespace {

// ScanMode and OutMode share this split: the top bit of the low byte marks JPEG, the seven bits
// below it hold the layout code. A colour JPEG input therefore gets ScanMode 0x84 and a grey one
// 0x82.
constexpr unsigned char kJpegBit = 0x80;
constexpr unsigned char kLayoutMask = 0x7F;
constexpr unsigned char kJpegCompression = 2;
// Bit of AutoCrop. While it is set, OutImage.ImageWidth and ImageHeight are the wanted size on
// entry; without it they are written as results and their old values are not used.
constexpr unsigned char kFixedSizeBit = 4;
// Pages from this length in inches on are cut to a fixed size only after
// they were gathered again (held as JPEG strips).
constexpr double kLongPageInches = 42.0;
// A fixed size is cut from the decoded page when it has at most this many
// lines.
constexpr long kDecodedPageLines = 32768;
// Size of the local block that the single-crop ways pass as pExtra to the nested jpgPTJpegCrop
// call; its first four bytes are what TakeSingleCropOutput copies on to the caller.
constexpr long kExtraBlockBytes = 260;
// Added to the stream size when PassThrough allocates the output itself. The size reported through
// pulSize stays that of the stream alone.
constexpr unsigned long kPassThroughSpare = 4000000;
constexpr unsigned long kImageDeliverySpare = 4001024;
// Lines of one strip the strip-wise engine delivers as JPEG.
constexpr long kJpegStripLines = 65520;
// Buffer sizes are computed in 64 bits and compared with this limit before they are narrowed to
// long, so that a product such as stride times lines cannot wrap into a small allocation.
constexpr long long kMaxBuffer = INT32_MAX;

// Ends successful calls as well as failed ones: the status goes out through pStatus, which may be
// null, and the message becomes the return value.
long Fail(long message, long status, long* pStatus) {
    if (pStatus != nullptr) {
        *pStatus = status;
    }
    return message;
}

// Rounds up to whole bytes, without alignment to a larger unit: 5 pixels of 24 bits give (120 + 7)
// / 8 = 15 bytes.
long PackedLineBytes(long bits, long width) {
    return (bits * width + 7) / 8;
}

// The channel sequence of a raw layout code (bits 0-6 of ScanMode or OutMode).
long SequenceOfLayout(unsigned layout) {
    return layout == 8 ? 2 : (layout == 16 ? 5 : 1);
}

// Bits 7 and up of OutMode survive, the JPEG bit among them: 0x81 with layout 4 becomes 0x84. The
// JPEG bit is set separately, once a JPEG output has really been produced.
void SetLayoutBits(NIDATA* ni, unsigned layout) {
    ni->OutImage.OutMode = static_cast<unsigned short>((ni->OutImage.OutMode & ~kLayoutMask) | layout);
}

// Sets the first four bytes of the caller's block to 0 and leaves the rest alone. memcpy is used
// so that pExtra needs no particular alignment.
void ClearExtraWord(void* pExtra) {
    if (pExtra != nullptr) {
        const u32 zero = 0;
        std::memcpy(pExtra, &zero, sizeof zero);
    }
}

// At debug level 9 and above the output is zeroed before it is filled, so a buffer that is too
// small shows up at that point. A relaxed load is enough because no other data depends on the
// order in which the level is seen.
bool ZeroOutputForChecks() {
    return (nDebugLevel.load(std::memory_order_relaxed) & JPG_DBG_LEVEL_MASK) >= 9;
}

// A buffer for the caller (public allocator); null for a size beyond the
// 32-bit counts.
void* AllocateOutput(long long bytes) {
    return bytes > 0 && bytes <= kMaxBuffer ? jpgAllocateRetryExt(nullptr, static_cast<long>(bytes))
                                            : nullptr;
}

// A fixed target of 2^31 or more lines or columns: the engines count the
// output in signed 32 bits, so such a target is refused before any work.
bool FixedTargetTooLarge(const NIDATA* ni) {
    // Without the fixed-size bit the two fields are no target, so whatever an earlier call left in
    // them must not cause a refusal.
    if ((ni->AutoCrop & kFixedSizeBit) == 0) {
        return false;
    }
    const unsigned int width = ni->OutImage.ImageWidth;
    const unsigned int height = ni->OutImage.ImageHeight;
    // 2147483647 still passes and 2147483648 is refused; beyond that the later casts to signed
    // values could turn negative.
    if (width <= static_cast<unsigned int>(INT32_MAX) && height <= static_cast<unsigned int>(INT32_MAX)) {
        return false;
    }
    JPGLOG(1, "[%s:%d] %s Error!!Bad value: ImageWidth=%u, ImageHeight=%u\n", width, height);
    return true;
}

// The output: bits per pixel, channel sequence, JPEG or raw, quality byte.
struct OutputLayout {
    // The defaults describe raw grey output; DescribeOutput overwrites what differs. byQuality
    // stays 0 for raw output.
    long lBits = 8;
    long lSeq = 0;
    bool bJpeg = false;
    unsigned char byQuality = 0;
};

// The output of an input of inBits and inSeq as the record asks for it; the
// layout bits of OutImage.OutMode are brought in line. fromJpeg: a colour
// layout the raw output cannot name gives R, G, B (a JPEG decodes so).
OutputLayout DescribeOutput(NIDATA* ni, long inBits, long inSeq, bool fromJpeg) {
    OutputLayout out;
    // Grey input stays grey whatever the colour settings say: only the Gray compression decides
    // between JPEG and raw here.
    if (inBits == 8) {
        SetLayoutBits(ni, 2);
        out.bJpeg = ni->OutImage.Gray.Compression == kJpegCompression;
        out.byQuality = out.bJpeg ? ni->OutImage.Gray.JPEGQuality : 0;
        return out;
    }
    // JPEG output of a colour page is 24 bits in sequence 1, even when the input has four bytes
    // per pixel or OutMode names a four-byte layout. This test must therefore come before the
    // layout is looked at.
    if (ni->OutImage.Color.Compression == kJpegCompression) {
        SetLayoutBits(ni, 4);
        out.lBits = 24;
        out.lSeq = 1;
        out.bJpeg = true;
        out.byQuality = ni->OutImage.Color.JPEGQuality;
        return out;
    }
    // The requested layout is read before SetLayoutBits can replace it. For raw output, 8 and 16
    // ask for four-byte pixels, so a 24-bit input with OutMode 8 yields 32 bits in sequence 2.
    const unsigned layout = ni->OutImage.OutMode & kLayoutMask;
    if (layout == 8 || layout == 16) {
        out.lBits = 32;
        out.lSeq = SequenceOfLayout(layout);
    } else if (layout == 4 || fromJpeg) {
        SetLayoutBits(ni, 4);
        out.lBits = 24;
        out.lSeq = 1;
    } else {
        // A raw input with no recognised output layout keeps its own bits and sequence, so that
        // CopyLines later finds equal layouts and copies the bytes without converting them.
        SetLayoutBits(ni, 4);
        out.lBits = inBits;
        out.lSeq = inSeq;
    }
    return out;
}

// The pad colour of the record: a grey page pads with its grey level in all
// three values.
void PadValues(const NIDATA* ni, long inBits, long* pad) {
    for (int i = 0; i < 3; ++i) {
        pad[i] = inBits == 8 ? ni->OutImage.Gray.PadValue : ni->OutImage.Color.PadValue[i];
    }
}

// Copies or converts lines of width pixels: from in (inStride apart, inBits
// in the layout inSeq) to out (outLine apart, outBits in outSeq). Equal
// layouts copy each line's own bytes; others move red, green and blue to the
// output's positions (the fourth byte of a four-byte output is 0). out may be
// in itself: each line is read from a copy of it, and the lines are taken
// in the order that never writes over a line still to be read.
bool CopyLines(const u8* in, long inStride, long inBits, long inSeq, u8* out, long outLine, long outBits,
               long outSeq, long width, long lines) {
    const long inBytes = inBits / 8;
    const long outBytes = outBits / 8;
    // Grey has no channel order, so equal depth is enough there; colour also needs the same
    // sequence. When this holds, the offset lookup below is skipped and the offsets are not used.
    const bool same = inBits == outBits && (inBits == 8 || inSeq == outSeq);
    unsigned inOffsets[4] = {0, 1, 2, 0};
    unsigned outOffsets[4] = {0, 1, 2, 0};
    if (!same &&
        (jpgGetRGBChannelSequence(inBytes, static_cast<unsigned long>(inSeq), inOffsets) != JPGMsg_Ok ||
         jpgGetRGBChannelSequence(outBytes, static_cast<unsigned long>(outSeq), outOffsets) != JPGMsg_Ok)) {
        return false;
    }
    // The bytes that belong to pixels, without stride padding. A line of 100 pixels at 24 bits has
    // 300 of them even if the lines lie 304 bytes apart.
    const long inLine = PackedLineBytes(inBits, width);
    const bool inPlace = in == out;
    u8* copy = nullptr;
    // Converting within one buffer needs a copy of the line: a four-byte output pixel would
    // overwrite three-byte input pixels further along the same line before they are read.
    if (inPlace && !same) {
        copy = static_cast<u8*>(jpgAllocateRetry(nullptr, inLine));
        if (copy == nullptr) {
            return false;
        }
    }
    const bool backwards = inPlace && outLine > inStride;
    for (long i = 0; i < lines; ++i) {
        const long y = backwards ? lines - 1 - i : i;
        const u8* from = in + y * inStride;
        u8* to = out + y * outLine;
        if (same) {
            // memmove is needed because source and target line may overlap when the buffer is
            // packed in place. The smaller of line and stride is taken, so a copy never reaches
            // into the next source line.
            std::memmove(to, from, static_cast<size_t>(inLine < inStride ? inLine : inStride));
            continue;
        }
        if (copy != nullptr) {
            std::memcpy(copy, from, static_cast<size_t>(inLine));
            from = copy;
        }
        jpgCropConvertPixels(from, inBytes, inSeq, inOffsets, to, outBytes, outSeq, outOffsets, width);
    }
    FreeMemoryInternal(copy);
    return true;
}

// The caller's arguments that travel unchanged through DeliverJob into a nested jpgPTJpegCrop
// call. CropOneImage uses them to refuse a JPEG input whose accompanying request has a pointer but
// size 0 while lIsContScan is set.
struct Request {
    long lDoSetLongPage;
    long lIsContScan;
    void* pSrcRequest;
    unsigned long ulSrcRequestJFIFSize;
    long lSrcRequestLines;
};

// The image that jpgPTJpegCrop turns into the output.
struct Source {
    // Filled by CropOneImage from the caller's record for raw input and from the stream's own
    // header for JPEG input. For JPEG, lStride is the packed length of a decoded line and lSeq is
    // 0 for grey or 1 for colour.
    bool bJpeg;
    long lBits;
    long lSeq;
    long lWidth;
    long lHeight;
    long lStride;
    long lXRes;
    long lYRes;
};

// Raw lines to raw lines without a fixed size.
long CopyPage(const Source& s, const OutputLayout& out, void* pSrc, void** pDes, NIDATA* ni, long* pStatus) {
    ni->InImage.BytesPerLine = static_cast<unsigned int>(s.lStride);
    // Output lines are packed. A caller that passes its own buffer in pDes[0] must provide outLine
    // times lHeight bytes, since its size is not known here; with a null pDes[0] the buffer is
    // allocated and belongs to the caller, also after a later failure.
    const long outLine = PackedLineBytes(out.lBits, s.lWidth);
    const long long bytes = static_cast<long long>(outLine) * s.lHeight;
    if (pDes[0] == nullptr) {
        pDes[0] = AllocateOutput(bytes);
        JPGLOG(3, "[%s:%d] %s AllocateMemory. pDes[0]=%p, Size=%u.\n", pDes[0], static_cast<unsigned>(bytes));
        if (pDes[0] == nullptr) {
            JPGLOG(1, "[%s:%d] %s Low memory. Size=%u\n", static_cast<unsigned>(bytes));
            return Fail(PT_MSG_NO_MEMORY, PT_STATUS_NO_MEMORY, pStatus);
        }
    }
    // The caller may name the source buffer as the output. It must not be zeroed for the debug
    // check then, because that would wipe the page before it is read.
    const bool inPlace = pDes[0] == pSrc;
    if (!inPlace && ZeroOutputForChecks()) {
        JPGLOG(9, "[%s:%d] %s Check if pDes buffer was valid.\n");
        std::memset(pDes[0], 0, static_cast<size_t>(bytes));
    }
    const bool sameSequence = s.lBits == out.lBits && (s.lBits == 8 || s.lSeq == out.lSeq);
    // Same buffer and same layout means there is nothing to do: the lines stay where they are, at
    // the input stride. In the other cases CopyLines packs or converts them.
    if (!(inPlace && sameSequence) &&
        !CopyLines(static_cast<const u8*>(pSrc), s.lStride, s.lBits, s.lSeq, static_cast<u8*>(pDes[0]),
                   outLine, out.lBits, out.lSeq, s.lWidth, s.lHeight)) {
        return Fail(PT_MSG_NO_MEMORY, PT_STATUS_NO_MEMORY, pStatus);
    }
    ni->OutImage.ImageWidth = static_cast<unsigned int>(s.lWidth);
    ni->OutImage.ImageHeight = static_cast<unsigned int>(s.lHeight);
    return Fail(PT_MSG_OK, PT_STATUS_OK, pStatus);
}

// The JFIF stream handed out unchanged.
long PassThrough(const Source& s, void* pSrc, unsigned long size, void** pDes, unsigned long* pulSize,
                 NIDATA* ni, long* pStatus) {
    // For a JPEG this is the length of a decoded line, taken from the stream's width and depth,
    // not a distance between bytes in the stream.
    ni->InImage.BytesPerLine = static_cast<unsigned int>(s.lStride);
    if (pDes[0] == nullptr) {
        pDes[0] = AllocateOutput(static_cast<long long>(size + kPassThroughSpare));
        JPGLOG(3, "[%s:%d] %s AllocateMemory. pDes[0]=%p, Size=%u.\n", pDes[0],
               static_cast<unsigned>(size + kPassThroughSpare));
        if (pDes[0] == nullptr) {
            JPGLOG(1, "[%s:%d] %s Low memory. Size=%u\n", static_cast<unsigned>(size + kPassThroughSpare));
            return Fail(PT_MSG_NO_MEMORY, PT_STATUS_NO_MEMORY, pStatus);
        }
    }
    // With source and output the same buffer, neither the zeroing nor the copy may run: the first
    // would erase the stream, and memcpy must not be given overlapping ranges.
    if (pDes[0] != pSrc) {
        if (ZeroOutputForChecks()) {
            JPGLOG(9, "[%s:%d] %s Check if pDes buffer was valid.\n");
            std::memset(pDes[0], 0, size);
        }
        std::memcpy(pDes[0], pSrc, size);
    }
    // The size can be stored without a null test: this route needs JPEG output, and CropOneImage
    // has refused a null pulSize for that already.
    ni->OutImage.OutMode = static_cast<unsigned short>(ni->OutImage.OutMode | kJpegBit);
    *pulSize = size;
    ni->OutImage.ImageWidth = static_cast<unsigned int>(s.lWidth);
    ni->OutImage.ImageHeight = static_cast<unsigned int>(s.lHeight);
    return Fail(PT_MSG_OK, PT_STATUS_OK, pStatus);
}

// What a crop engine delivered, into the record: the JPEG bit and size, the
// output size; a failure is logged and passed on.
long TakeEngineOutput(long message, long status, const OutputLayout& out, unsigned long jpegSize, long width,
                      long height, unsigned long* pulSize, NIDATA* ni, void* pExtra, long* pStatus) {
    // On failure the caller's record, size and extra block stay as they were; the engine's own
    // message and status are what the caller sees.
    if (message != PT_MSG_OK) {
        JPGLOG(1, "[%s:%d] %s Error!! Out=%d, Status=%d\n", static_cast<int>(message),
               static_cast<int>(status));
        return Fail(message, status, pStatus);
    }
    // A raw output leaves pulSize alone, and it may be null in that case.
    if (out.bJpeg) {
        ni->OutImage.OutMode = static_cast<unsigned short>(ni->OutImage.OutMode | kJpegBit);
        *pulSize = jpegSize;
    }
    ni->OutImage.ImageWidth = static_cast<unsigned int>(width);
    ni->OutImage.ImageHeight = static_cast<unsigned int>(height);
    ClearExtraWord(pExtra);
    // The engine's status is passed on even with a good message. The strip-wise engine's
    // PT_STATUS_MORE_STRIPS reaches the caller this way; a fixed PT_STATUS_OK would end the
    // delivery after the first piece.
    return Fail(PT_MSG_OK, status, pStatus);
}

// Every other case: the whole-page crop engine, without automatic crop.
long RunWholePageEngine(const Source& s, const OutputLayout& out, bool fixed, void* pSrc, unsigned long size,
                        void** pDes, unsigned long* pulSize, NIDATA* ni, void* pExtra, long* pStatus) {
    long pad[3];
    PadValues(ni, s.lBits, pad);
    // Width, height and stride are passed by address and read back as the result. With a fixed
    // size they start as the target, for example 1000 pixels at 24 bits with a stride of 3000;
    // otherwise they start at 0.
    long width = fixed ? static_cast<long>(ni->OutImage.ImageWidth) : 0;
    long height = fixed ? static_cast<long>(ni->OutImage.ImageHeight) : 0;
    long stride = fixed ? PackedLineBytes(out.lBits, width) : 0;
    unsigned long jpegSize = 0;
    long status = PT_STATUS_OK;
    const long message =
        JPGVUDezeCrop(1, 0, fixed ? 1 : 0, s.bJpeg ? 1 : 0, pSrc, size, s.lBits, s.lSeq, s.lWidth, s.lHeight,
                      s.lStride, s.lXRes, s.lYRes, out.bJpeg ? 1 : 0, out.byQuality, pDes, &jpegSize,
                      out.lSeq, pad, &width, &height, &stride, &status);
    return TakeEngineOutput(message, status, out, jpegSize, width, height, pulSize, ni, pExtra, pStatus);
}

// Checks the arguments, describes the input as a Source, derives the output layout from it and
// then picks one of three routes. For JPEG input the caller's InImage is rewritten from the
// stream, and the nested calls rely on that when they read their copy of the record afterwards.
long CropOneImage(const Request& rq, long lDoDirectJpegOutput, void* pSrc, unsigned long ulSize, void** pDes,
                  unsigned long* pulSize, NIDATA* ni, void* pExtra, long* pStatus) {
    // Ids 0 to 8 pass. Id 0 is accepted because a single buffer needs no job behind it.
    if (ni->PTJPGImageId >= JPG_CROP_RECORDS) {
        JPGLOG(1, "[%s:%d] %s Error!!Illegal image Id: byId=%d\n", ni->PTJPGImageId);
        return Fail(PT_MSG_FAILURE, PT_STATUS_SEQUENCE, pStatus);
    }
    if (pSrc == nullptr || pDes == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!Illegal input buffer: pSrc=%p, pDes=%p\n", pSrc,
               static_cast<void*>(pDes));
        return Fail(PT_MSG_BAD_BUFFERS, PT_STATUS_BAD_BUFFER, pStatus);
    }
    Source s{};
    s.bJpeg = (ni->InImage.ScanMode & kJpegBit) != 0;
    if (!s.bJpeg) {
        s.lBits = ni->InImage.BitsPerPixel;
        s.lSeq = jpgPTCropChannelSeq(ni);
        // A three-byte pixel has no room for a four-byte layout.
        if ((ni->InImage.ScanMode & 7) == 1 || (s.lBits != 8 && s.lBits != 24 && s.lBits != 32) ||
            (s.lBits == 24 && s.lSeq != 1)) {
            JPGLOG(1, "[%s:%d] %s Error!!Unsupport: ScanMode=%d\n", ni->InImage.ScanMode);
            return Fail(PT_MSG_UNSUPPORTED, PT_STATUS_UNSUPPORTED_MODE, pStatus);
        }
        s.lWidth = ni->InImage.Pixel;
        s.lHeight = ni->InImage.Line;
        s.lStride = ni->InImage.BytesPerLine;
        s.lXRes = ni->InImage.XRes;
        s.lYRes = ni->InImage.YRes;
        // The stride may be larger than the packed line but not smaller: 100 pixels at 32 bits
        // need at least 400 bytes, otherwise reading a line would run into the next one and, at
        // the last line, past the buffer.
        if (s.lWidth < 1 || s.lHeight < 1 || s.lStride < PackedLineBytes(s.lBits, s.lWidth)) {
            JPGLOG(1, "[%s:%d] %s Error!!Illegal input parameters.\n");
            return Fail(PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, pStatus);
        }
    } else {
        if (ulSize == 0 ||
            (rq.lIsContScan != 0 && rq.pSrcRequest != nullptr && rq.ulSrcRequestJFIFSize == 0)) {
            JPGLOG(1, "[%s:%d] %s Error!!Bad value: ulSrcJFIFSize=%u\n", static_cast<unsigned>(ulSize));
            return Fail(PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, pStatus);
        }
        long status = PT_STATUS_OK;
        // The stream's header is the authority for depth, size and resolution; what the caller
        // wrote into InImage for a JPEG is not used, apart from the resolution when the stream
        // names none.
        const long message =
            jpgGetJFIFImageInfo(pSrc, ulSize, &s.lBits, &s.lWidth, &s.lHeight, &s.lXRes, &s.lYRes, nullptr,
                                nullptr, nullptr, nullptr, nullptr, &status);
        if (message != PT_MSG_OK) {
            JPGLOG(1, "[%s:%d] %s Error!! Out=%d, Status=%d\n", static_cast<int>(message),
                   static_cast<int>(status));
            return Fail(message, status, pStatus);
        }
        // The record is brought in line with the stream.
        ni->InImage.BitsPerPixel = static_cast<unsigned char>(s.lBits);
        ni->InImage.ScanMode = static_cast<unsigned char>(kJpegBit | (s.lBits == 8 ? 2 : 4));
        ni->InImage.StartX = 0;
        ni->InImage.StartY = 0;
        ni->InImage.Pixel = static_cast<unsigned int>(s.lWidth);
        ni->InImage.Line = static_cast<unsigned int>(s.lHeight);
        // A stream without a resolution keeps the one in the caller's record. Both values are read
        // back from the record below, so that the engine and the caller work with the same
        // numbers.
        if (s.lXRes > 0) {
            ni->InImage.XRes = static_cast<unsigned short>(s.lXRes);
        }
        if (s.lYRes > 0) {
            ni->InImage.YRes = static_cast<unsigned short>(s.lYRes);
        }
        s.lXRes = ni->InImage.XRes;
        s.lYRes = ni->InImage.YRes;
        ni->InImage.SamplePerPixel = static_cast<unsigned char>(s.lBits == 8 ? 1 : s.lBits / 8);
        s.lStride = PackedLineBytes(s.lBits, s.lWidth);
        s.lSeq = s.lBits == 8 ? 0 : 1;
    }
    // Must come after the input is settled, as it depends on the depth, and before the pulSize
    // test, as only JPEG output needs that pointer. MakeRawPage relies on this and passes null.
    const OutputLayout out = DescribeOutput(ni, s.lBits, s.lSeq, s.bJpeg);
    if (out.bJpeg && pulSize == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!Bad pointer: pulDesJFIFSize=%p\n", static_cast<void*>(pulSize));
        return Fail(PT_MSG_BAD_VALUE, PT_STATUS_NULL_POINTER, pStatus);
    }
    const bool fixed = (ni->AutoCrop & kFixedSizeBit) != 0;
    if (!fixed && !s.bJpeg && !out.bJpeg) {
        return CopyPage(s, out, pSrc, pDes, ni, pStatus);
    }
    // The stream is handed on without decoding, so the requested quality is not applied. It needs
    // JPEG on both sides, no fixed size and the caller's permission.
    if (!fixed && s.bJpeg && out.bJpeg && lDoDirectJpegOutput != 0) {
        return PassThrough(s, pSrc, ulSize, pDes, pulSize, ni, pStatus);
    }
    // What remains is a fixed size, a change between raw and JPEG, or a JPEG that has to be
    // encoded anew.
    return RunWholePageEngine(s, out, fixed, pSrc, ulSize, pDes, pulSize, ni, pExtra, pStatus);
}

// ---- Delivery of a gathered job ----------------------------------------------------------

// The record takes the job's input description.
void DescribeJob(NIDATA* ni, const JPGCrop* r) {
    // Bits per pixel are bytes per pixel times bits per channel, such as 3 * 8 = 24. ScanMode is
    // not touched here; SingleCropImage sets its layout bits itself.
    ni->InImage.BitsPerPixel = static_cast<unsigned char>(r->nChannels * r->nDepth);
    ni->InImage.SamplePerPixel = static_cast<unsigned char>(r->nChannels);
    ni->InImage.StartX = 0;
    ni->InImage.StartY = 0;
    ni->InImage.Pixel = static_cast<unsigned int>(r->nImageWidth);
    ni->InImage.Line = static_cast<unsigned int>(r->nImageHeight);
    ni->InImage.BytesPerLine = static_cast<unsigned int>(r->nImageWidthStep);
    ni->InImage.XRes = static_cast<unsigned short>(r->nResolutionX);
    ni->InImage.YRes = static_cast<unsigned short>(r->nResolutionY);
}

// The layout code of the job's pixels.
unsigned char JobLayout(const JPGCrop* r) {
    // The reverse of SequenceOfLayout: sequence 2 goes back to layout 8 and 5 to 16, any other
    // colour sequence to 4, while one-channel jobs use 2.
    if (r->nChannels == 1) {
        return 2;
    }
    return r->nChannelSeq == 2 ? 8 : (r->nChannelSeq == 5 ? 16 : 4);
}

bool IsColourJob(const JPGCrop* r) {
    return r->nChannels == 3 || r->nChannels == 4;
}

// What the single-crop ways end with.
enum class Way { Done, FallBack, Gathered };

// Done means message and status are final, for success and failure alike. FallBack means the job
// is still intact and is delivered piece by piece. Gathered means ni now names a new job that
// takes the old one's place. Message and status are read for Done alone.
struct Outcome {
    Way way;
    long message;
    long status;
};

// The output of a single crop into the caller's record.
void TakeSingleCropOutput(NIDATA* ni, const NIDATA& copy, const u8* extra, long* plDesStripHeight,
                          void* pExtra) {
    // The nested call worked on a copy of the record, so its results have to be carried over by
    // hand. The page came in one piece, which makes the strip height equal to the image height.
    ni->OutImage.OutMode = copy.OutImage.OutMode;
    ni->OutImage.ImageWidth = copy.OutImage.ImageWidth;
    ni->OutImage.ImageHeight = copy.OutImage.ImageHeight;
    *plDesStripHeight = static_cast<long>(copy.OutImage.ImageHeight);
    if (pExtra != nullptr) {
        std::memcpy(pExtra, extra, sizeof(u32));
    }
}

// A raw page (the copy's output in tmp) gathered into a new job, held as
// JPEG strips, to be cut to the fixed size strip-wise.
Outcome GatherAgain(NIDATA* ni, const NIDATA& copy, void* tmp) {
    // The size comes from the copy's OutImage, where MakeRawPage left the dimensions of the raw
    // page it produced, not from ni, which still holds the fixed target.
    const long bits = copy.InImage.BitsPerPixel;
    const long width = copy.OutImage.ImageWidth;
    const long height = copy.OutImage.ImageHeight;
    const long stride = PackedLineBytes(bits, width);
    ni->InImage.ScanMode = static_cast<unsigned char>(copy.InImage.ScanMode & kLayoutMask);
    ni->InImage.BitsPerPixel = copy.InImage.BitsPerPixel;
    ni->InImage.SamplePerPixel = copy.InImage.SamplePerPixel;
    ni->InImage.StartX = 0;
    ni->InImage.StartY = 0;
    ni->InImage.Pixel = static_cast<unsigned int>(width);
    ni->InImage.Line = static_cast<unsigned int>(height);
    ni->InImage.BytesPerLine = static_cast<unsigned int>(stride);
    ni->InImage.XRes = copy.InImage.XRes;
    ni->InImage.YRes = copy.InImage.YRes;
    // The fixed-size bit alone stays set. DeliverJob reads AutoCrop again after this function and
    // so sends the new job to the strip-wise engine with the target still in ni's OutImage.
    ni->AutoCrop = kFixedSizeBit;
    ni->Rotate = 0;
    ni->EdgeCleanup = 0;
    // The old job is released here, with its images, so tmp must already hold the page. From this
    // point there is nothing to fall back to, which is why the failures below return Way::Done
    // with an error instead of Way::FallBack.
    jpgPTReset(&ni->PTJPGImageId, 0);
    long status = PT_STATUS_OK;
    long message = jpgPTAssignedImageId(&ni->PTJPGImageId, &status);
    if (message != PT_MSG_OK) {
        FreeMemory(tmp);
        return {Way::Done, message, status};
    }
    unsigned char quality = 0;
    // Reads the depth from ni's InImage, as the next call does with ScanMode; both must therefore
    // follow the assignments above.
    const bool jpegOut = jpgPTCropJpegOutput(ni, &quality);
    const long seq = jpgPTCropChannelSeq(ni);
    // The whole page goes in as one raw strip. The id is passed by address because the job can
    // come back under another id, or under 0 after a failure, and DeliverJob looks the record up
    // by the value left in ni.
    message = jpgPTSetInput(&ni->PTJPGImageId, 0, 0, 0, 0, jpegOut ? 1 : 0, quality, tmp, 0, bits, seq, width,
                            height, stride, ni->InImage.XRes, ni->InImage.YRes, &status);
    if (message == PT_MSG_OK) {
        // Lines that did not fill a whole strip are still pending after the input call; without
        // this step the end of the page would be missing from the new job.
        message = jpgPTFinishInput(&ni->PTJPGImageId, 0, jpegOut ? 1 : 0, quality, &status);
    }
    FreeMemory(tmp);
    if (message != PT_MSG_OK) {
        JPGLOG(1, "[%s:%d] %s Error!!\n");
        return {Way::Done, PT_MSG_FAILURE, PT_STATUS_SEQUENCE};
    }
    return {Way::Gathered, PT_MSG_OK, PT_STATUS_OK};
}

// A long fixed target: the page is first made raw in its own layout, without
// a fixed size, into a temporary buffer (the copy describes the result).
long MakeRawPage(const Request& rq, NIDATA* copy, void* pSrc, unsigned long size, void** tmp, u8* extra,
                 long* pStatus) {
    // The output layout is set to the input's layout without the JPEG bit, and both compressions
    // are cleared, so DescribeOutput arrives at raw lines. Raw input then takes the copy route and
    // a JPEG is decoded by the whole-page engine. The caller frees *tmp with FreeMemory, also when
    // the call fails.
    copy->OutImage.OutMode = static_cast<unsigned short>(copy->InImage.ScanMode & kLayoutMask);
    copy->OutImage.Gray.Compression = 0;
    copy->OutImage.Color.Compression = 0;
    copy->AutoCrop = static_cast<unsigned char>(copy->AutoCrop & ~kFixedSizeBit);
    *tmp = nullptr;
    return jpgPTJpegCrop(rq.lDoSetLongPage, rq.lIsContScan, 0, pSrc, size, rq.pSrcRequest,
                         rq.ulSrcRequestJFIFSize, rq.lSrcRequestLines, tmp, nullptr, copy, extra, pStatus);
}

// A fixed size on a JPEG job of several images: the page decoded whole and
// cut in one call.
Outcome SingleCropDecoded(const Request& rq, void** pDes, unsigned long* pulSize, long* plDesStripHeight,
                          NIDATA* ni, void* pExtra) {
    const JPGCrop* r = jpgPTCropRecord(ni->PTJPGImageId);
    const long stride = r->nImageWidthStep;
    // Computed in 64 bits: stride times lines of a large page can exceed the 32-bit range, and
    // such a page falls back to the strip-wise way instead of being decoded whole.
    const long long bytes = static_cast<long long>(stride) * r->nImageHeight;
    u8* page = bytes > 0 && bytes <= kMaxBuffer
                   ? static_cast<u8*>(AllocateMemoryInternal(nullptr, static_cast<unsigned long>(bytes), 0))
                   : nullptr;
    JPGLOG(3, "[%s:%d] %s AllocateMemory. pSrcImageMem=%p, Size=%u.\n", static_cast<void*>(page),
           static_cast<unsigned>(bytes));
    if (page == nullptr) {
        return {Way::FallBack, 0, 0};
    }
    long y = 0;
    // The images are decoded one below the other into the same buffer, y counting the lines
    // already filled. With images of 1000 and 800 lines, the second starts at 1000 * stride.
    for (const JPGCropImage* image = r->pFirst; image != nullptr; image = image->pNext) {
        NIDATA d;
        std::memset(&d, 0, sizeof d);
        void* to = page + y * stride;
        unsigned long size = static_cast<unsigned long>(image->nImageSize);
        long status = PT_STATUS_OK;
        const long message = JpegDecoder(image->pMemory, &to, &d, &size, &status);
        // A stream with another line count than the job recorded would shift the images below it
        // or leave a gap. Setting y to -1 makes the height test after the loop fail, so that this
        // and a decoder error share one exit.
        if (message != PT_MSG_OK || static_cast<long>(d.InImage.Line) != image->nLines) {
            JPGLOG(1, "[%s:%d] %s Jpeg failed! Don't support single cropping and deskewing.\n");
            y = -1;
            break;
        }
        y += image->nLines;
    }
    // The decoded lines must add up to the gathered height, or part of the page buffer would never
    // have been written. The job itself is untouched, so the strip-wise way can still deliver it.
    if (y != r->nImageHeight) {
        JPGLOG(1, "[%s:%d] %s Don't support single cropping and deskewing.\n");
        FreeMemoryInternal(page);
        return {Way::FallBack, 0, 0};
    }
    NIDATA copy = *ni;
    const bool grey = r->nChannels == 1;
    // The copy describes decoded raw lines, without the JPEG bit. That is why the nested calls
    // below pass 0 as the stream size.
    copy.InImage.ScanMode = grey ? 2 : 4;
    copy.InImage.BitsPerPixel = grey ? 8 : 24;
    copy.InImage.SamplePerPixel = grey ? 1 : 3;
    copy.InImage.StartX = 0;
    copy.InImage.StartY = 0;
    copy.InImage.Pixel = static_cast<unsigned int>(r->nImageWidth);
    copy.InImage.Line = static_cast<unsigned int>(r->nImageHeight);
    copy.InImage.BytesPerLine = static_cast<unsigned int>(stride);
    copy.InImage.XRes = static_cast<unsigned short>(r->nResolutionX);
    copy.InImage.YRes = static_cast<unsigned short>(r->nResolutionY);
    u8 extra[kExtraBlockBytes] = {};
    long status = PT_STATUS_OK;
    // The target's length in inches decides, not the gathered page's: at 300 dots per inch, 12600
    // lines are exactly 42 inches and count as long, 12599 do not. DeliverJob has made sure that
    // the resolution is above 0.
    const bool longTarget =
        static_cast<double>(ni->OutImage.ImageHeight) / r->nResolutionY >= kLongPageInches;
    if (!longTarget) {
        const long message =
            jpgPTJpegCrop(rq.lDoSetLongPage, rq.lIsContScan, r->nDirectJpegOut, page, 0, rq.pSrcRequest,
                          rq.ulSrcRequestJFIFSize, rq.lSrcRequestLines, pDes, pulSize, &copy, extra, &status);
        // The output lies in a buffer of its own, so the decoded page is freed before the result
        // is looked at, on success and failure alike.
        FreeMemoryInternal(page);
        if (message != PT_MSG_OK) {
            JPGLOG(1, "[%s:%d] %s Don't support single cropping and deskewing.\n");
            return {Way::FallBack, 0, 0};
        }
        TakeSingleCropOutput(ni, copy, extra, plDesStripHeight, pExtra);
        return {Way::Done, PT_MSG_OK, status};
    }
    void* tmp = nullptr;
    const long message = MakeRawPage(rq, &copy, page, 0, &tmp, extra, &status);
    FreeMemoryInternal(page);
    if (message != PT_MSG_OK) {
        JPGLOG(1, "[%s:%d] %s Don't support single cropping and deskewing.\n");
        FreeMemory(tmp);
        return {Way::FallBack, 0, 0};
    }
    // tmp passes into GatherAgain, which frees it on each of its paths.
    return GatherAgain(ni, copy, tmp);
}

// A job of one image: that image turned into the page in one call.
Outcome SingleCropImage(const Request& rq, bool fixed, void** pDes, unsigned long* pulSize,
                        long* plDesStripHeight, NIDATA* ni, void* pExtra) {
    JPGCrop* r = jpgPTCropRecord(ni->PTJPGImageId);
    const JPGCropImage* image = r->pFirst;
    NIDATA copy = *ni;
    // The stored image is described as it lies in the job: the JPEG bit is added for JPEG jobs,
    // and a raw job gives its layout code alone.
    copy.InImage.ScanMode = static_cast<unsigned char>(JobLayout(r) | (r->nIsJpeg != 0 ? kJpegBit : 0));
    copy.InImage.SamplePerPixel = static_cast<unsigned char>(r->nChannels);
    copy.InImage.BitsPerPixel = static_cast<unsigned char>(r->nChannels * r->nDepth);
    copy.InImage.StartX = 0;
    copy.InImage.StartY = 0;
    copy.InImage.Pixel = static_cast<unsigned int>(r->nImageWidth);
    copy.InImage.Line = static_cast<unsigned int>(r->nImageHeight);
    copy.InImage.BytesPerLine = static_cast<unsigned int>(r->nImageWidthStep);
    copy.InImage.XRes = static_cast<unsigned short>(r->nResolutionX);
    copy.InImage.YRes = static_cast<unsigned short>(r->nResolutionY);
    u8 extra[kExtraBlockBytes] = {};
    long status = PT_STATUS_OK;
    // A long target matters only with a fixed size; otherwise ImageHeight is no target and must
    // not steer the choice.
    const bool longTarget =
        fixed && static_cast<double>(ni->OutImage.ImageHeight) / r->nResolutionY >= kLongPageInches;
    if (!longTarget) {
        // The job's own permission is passed along, so a JPEG image with JPEG output and no fixed
        // size is handed out unchanged.
        const long message =
            jpgPTJpegCrop(rq.lDoSetLongPage, rq.lIsContScan, r->nDirectJpegOut, image->pMemory,
                          static_cast<unsigned long>(image->nImageSize), rq.pSrcRequest,
                          rq.ulSrcRequestJFIFSize, rq.lSrcRequestLines, pDes, pulSize, &copy, extra, &status);
        if (message != PT_MSG_OK) {
            JPGLOG(1, "[%s:%d] %s Don't support long page cropping on single strip.\n");
            return {Way::FallBack, 0, 0};
        }
        TakeSingleCropOutput(ni, copy, extra, plDesStripHeight, pExtra);
        // The record takes the job's input description.
        ni->InImage.ScanMode =
            static_cast<unsigned char>(ni->InImage.ScanMode | (copy.InImage.ScanMode & kLayoutMask));
        // DescribeJob writes depth and channel count as the job knows them. The copy's values
        // replace them afterwards, because the nested call may have corrected them from the
        // stream's header; the other order would lose that.
        DescribeJob(ni, r);
        ni->InImage.BitsPerPixel = copy.InImage.BitsPerPixel;
        ni->InImage.SamplePerPixel = copy.InImage.SamplePerPixel;
        return {Way::Done, PT_MSG_OK, status};
    }
    r->nDirectJpegOut = 0;
    void* tmp = nullptr;
    const long message = MakeRawPage(rq, &copy, image->pMemory, static_cast<unsigned long>(image->nImageSize),
                                     &tmp, extra, &status);
    if (message != PT_MSG_OK) {
        JPGLOG(1, "[%s:%d] %s Don't support long page cropping on single strip.\n");
        FreeMemory(tmp);
        return {Way::FallBack, 0, 0};
    }
    return GatherAgain(ni, copy, tmp);
}

// One image of the job per call, unchanged (JPEG) or in the output layout
// (raw).
long DeliverImage(JPGCrop* r, const OutputLayout& out, void** pDes, unsigned long* pulSize,
                  long* plDesStripHeight, NIDATA* ni, long* pStatus) {
    // Finds the image that starts at the current position by adding up line counts. With images of
    // 1000, 1000 and 500 lines and position 1000, the first is skipped and the second taken. Once
    // the position has reached the end, or for an empty job, no image is left and the call fails
    // with a bad value.
    const JPGCropImage* image = r->pFirst;
    long first = 0;
    while (image != nullptr && first + image->nLines <= r->nNowPosOfImage) {
        first += image->nLines;
        image = image->pNext;
    }
    if (image == nullptr || image->pMemory == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!! Out=%d, Status=%d\n", static_cast<int>(PT_MSG_BAD_VALUE),
               static_cast<int>(PT_STATUS_BAD_VALUE));
        return Fail(PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, pStatus);
    }
    // The first call fixes the window to the whole page; later calls read width, height and stride
    // from the record, so these must stay unchanged until the last image is out.
    if (r->nNowPosOfImage == 0) {
        r->nCropTop = 0;
        r->nCropLeft = 0;
        r->nCropRight = r->nImageWidth;
        r->nCropBottom = r->nImageHeight;
        r->nOutWidth = r->nImageWidth;
        r->nOutHeight = r->nImageHeight;
        r->nOutWidthStep = r->nImageWidthStep;
    }
    if (r->nIsJpeg != 0) {
        const unsigned long size = static_cast<unsigned long>(image->nImageSize);
        if (pDes[0] == nullptr) {
            pDes[0] = AllocateOutput(static_cast<long long>(size + kImageDeliverySpare));
            JPGLOG(3, "[%s:%d] %s AllocateMemory. pDes[0]=%p, Size=%u.\n", pDes[0],
                   static_cast<unsigned>(size + kImageDeliverySpare));
            if (pDes[0] == nullptr) {
                JPGLOG(1, "[%s:%d] %s Low memory!! Size=%u\n",
                       static_cast<unsigned>(size + kImageDeliverySpare));
                return Fail(PT_MSG_NO_MEMORY, PT_STATUS_NO_MEMORY, pStatus);
            }
        }
        // Runs for a buffer from the caller too, which must hold the whole stream of this image.
        if (ZeroOutputForChecks()) {
            JPGLOG(9, "[%s:%d] %s Check if pDes buffer was valid.\n");
            std::memset(pDes[0], 0, size);
        }
        std::memcpy(pDes[0], image->pMemory, size);
        *pulSize = size;
        ni->OutImage.OutMode = static_cast<unsigned short>(ni->OutImage.OutMode | kJpegBit);
    } else {
        const long outLine = PackedLineBytes(out.lBits, r->nOutWidth);
        // One line more than the image holds is allocated; the strip height reported to the caller
        // counts the real lines.
        const long long bytes = static_cast<long long>(image->nLines + 1) * outLine;
        if (pDes[0] == nullptr) {
            pDes[0] = AllocateOutput(bytes);
            JPGLOG(3, "[%s:%d] %s AllocateMemory. pDes[0]=%p, Size=%u.\n", pDes[0],
                   static_cast<unsigned>(bytes));
            if (pDes[0] == nullptr) {
                JPGLOG(1, "[%s:%d] %s Low memory!! Size=%u\n", static_cast<unsigned>(bytes));
                return Fail(PT_MSG_NO_MEMORY, PT_STATUS_NO_MEMORY, pStatus);
            }
        }
        if (ZeroOutputForChecks()) {
            JPGLOG(9, "[%s:%d] %s Check if pDes buffer was valid.\n");
            std::memset(pDes[0], 0, static_cast<size_t>(outLine) * static_cast<size_t>(image->nLines));
        }
        // The raw lines are read at the stored stride and written packed, converted if the output
        // layout differs from the job's.
        if (!CopyLines(image->pMemory, r->nOutWidthStep, static_cast<long>(r->nChannels) * 8, r->nChannelSeq,
                       static_cast<u8*>(pDes[0]), outLine, out.lBits, out.lSeq, r->nOutWidth,
                       image->nLines)) {
            return Fail(PT_MSG_NO_MEMORY, PT_STATUS_NO_MEMORY, pStatus);
        }
    }
    *plDesStripHeight = image->nLines;
    // The record reports the size of the whole page on each call, while plDesStripHeight gives the
    // lines of this piece.
    ni->OutImage.ImageWidth = static_cast<unsigned int>(r->nOutWidth);
    ni->OutImage.ImageHeight = static_cast<unsigned int>(r->nOutHeight);
    // The position moves on only after the piece is complete, so a call that failed for lack of
    // memory can be repeated and gets the same image. For 1000, 1000 and 500 lines it goes to 1000
    // and 2000 with more strips announced, then to 2500, which equals the page height and gives
    // PT_STATUS_OK.
    r->nNowPosOfImage += image->nLines;
    if (r->nNowPosOfImage < r->nOutHeight) {
        return Fail(PT_MSG_OK, PT_STATUS_MORE_STRIPS, pStatus);
    }
    r->nNowPosOfImage = r->nOutHeight;
    return Fail(PT_MSG_OK, PT_STATUS_OK, pStatus);
}

// The next strip from the strip-wise crop engine.
long RunStripEngine(JPGCrop* r, const OutputLayout& out, bool fixed, void** pDes, unsigned long* pulSize,
                    long* plDesStripHeight, NIDATA* ni, void* pExtra, long* pStatus) {
    long pad[3];
    // The depth passed here just selects between the grey and the colour pad values; four-byte
    // jobs count as colour as well.
    PadValues(ni, IsColourJob(r) ? 24 : 8, pad);
    long width = fixed ? static_cast<long>(ni->OutImage.ImageWidth) : 0;
    long height = fixed ? static_cast<long>(ni->OutImage.ImageHeight) : 0;
    long stride = fixed ? PackedLineBytes(out.lBits, width) : 0;
    long lines = 0;
    unsigned long jpegSize = 0;
    long status = PT_STATUS_OK;
    // The record is handed over as a whole because the engine keeps its window and position there
    // from one call to the next. For JPEG output a line count per strip is given, for raw output
    // 0.
    const long message = JPGVUDezeCropStrip(1, 0, fixed ? 1 : 0, r->nIsJpeg, r, out.bJpeg ? 1 : 0,
                                            out.bJpeg ? kJpegStripLines : 0, out.byQuality, pDes, &jpegSize,
                                            out.lSeq, pad, &lines, &width, &height, &stride, &status);
    if (message == PT_MSG_OK) {
        *plDesStripHeight = lines;
    }
    return TakeEngineOutput(message, status, out, jpegSize, width, height, pulSize, ni, pExtra, pStatus);
}

// First tries to deliver the page in one call, then goes on with the job piece by piece. A failed
// attempt that left the job intact is not an error for the caller.
long DeliverJob(const Request& rq, void** pDes, unsigned long* pulSize, long* plDesStripHeight, NIDATA* ni,
                void* pExtra, long* pStatus) {
    const bool fixed = (ni->AutoCrop & kFixedSizeBit) != 0;
    const JPGCrop* r = jpgPTCropRecord(ni->PTJPGImageId);
    Outcome single{Way::FallBack, 0, 0};
    // A fixed cut of several JPEG images is made on the decoded page while that has at most 32768
    // lines. A single image goes out in one call if nothing has been delivered yet and the page is
    // shorter than 42 inches, which is 12599 lines at 300 dots per inch. The resolution test
    // guards the divisions by it.
    if (fixed && r->nImageStripNum >= 2 && r->nIsJpeg != 0 && r->nImageHeight <= kDecodedPageLines &&
        r->nResolutionY > 0) {
        single = SingleCropDecoded(rq, pDes, pulSize, plDesStripHeight, ni, pExtra);
    } else if (r->nImageStripNum == 1 && r->nNowPosOfImage == 0 && r->nResolutionY > 0 &&
               static_cast<double>(r->nImageHeight) / r->nResolutionY < kLongPageInches) {
        single = SingleCropImage(rq, fixed, pDes, pulSize, plDesStripHeight, ni, pExtra);
    }
    if (single.way == Way::Done) {
        return Fail(single.message, single.status, pStatus);
    }
    // Looked up again, like the fixed-size bit, because GatherAgain may have released the old job
    // and put another id into ni; the earlier pointer must not be used from here on.
    JPGCrop* job = jpgPTCropRecord(ni->PTJPGImageId);
    const bool fixedNow = (ni->AutoCrop & kFixedSizeBit) != 0;
    DescribeJob(ni, job);
    const OutputLayout out =
        IsColourJob(job) ? DescribeOutput(ni, static_cast<long>(job->nChannels) * 8, job->nChannelSeq, false)
                         : DescribeOutput(ni, 8, 0, false);
    if (out.bJpeg && pulSize == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!Bad value: pulDesJFIFSize=%p\n", static_cast<void*>(pulSize));
        return Fail(PT_MSG_BAD_VALUE, PT_STATUS_NULL_POINTER, pStatus);
    }
    // The stored images can go out one by one if no decoding or encoding is needed: a JPEG job
    // with JPEG output and permission, or a raw job with raw output. Differing raw layouts are no
    // obstacle, as DeliverImage converts them.
    const bool sameKind = job->nIsJpeg != 0 ? out.bJpeg && job->nDirectJpegOut != 0 : !out.bJpeg;
    if (!fixedNow && sameKind) {
        return DeliverImage(job, out, pDes, pulSize, plDesStripHeight, ni, pStatus);
    }
    return RunStripEngine(job, out, fixedNow, pDes, pulSize, plDesStripHeight, ni, pExtra, pStatus);
}

// Also runs after refused arguments, so each pointer is tested first; jpgPTJpegCrop has no strip
// height and passes null for it.
void LogOut(void** pDes, unsigned long* pulSize, long* plDesStripHeight, long message, long status) {
    if (pDes != nullptr) {
        JPGLOG(3, "[%s:%d] %s Out: *pDes=%p\n", pDes[0]);
    }
    if (pulSize != nullptr) {
        JPGLOG(3, "[%s:%d] %s Out: *pulDesJFIFSize=%u\n", static_cast<unsigned>(*pulSize));
    }
    if (plDesStripHeight != nullptr) {
        JPGLOG(3, "[%s:%d] %s Out: *plDesStripHeight=%d\n", static_cast<int>(*plDesStripHeight));
    }
    JPGLOG(3, "[%s:%d] %s Out: msg=%d, lStatus=%d\n", static_cast<int>(message), static_cast<int>(status));
}

} // namespace

// The input depth chooses which compression setting counts: Gray for 8 bits, Color for 24 and 32.
// Any other depth gives false. pbyQuality must not be null; it receives 0 when the output is raw.
bool jpgPTCropJpegOutput(const NIDATA* pNi, unsigned char* pbyQuality) {
    const long bits = pNi->InImage.BitsPerPixel;
    if (bits == 8 && pNi->OutImage.Gray.Compression == kJpegCompression) {
        *pbyQuality = pNi->OutImage.Gray.JPEGQuality;
        return true;
    }
    if ((bits == 24 || bits == 32) && pNi->OutImage.Color.Compression == kJpegCompression) {
        *pbyQuality = pNi->OutImage.Color.JPEGQuality;
        return true;
    }
    *pbyQuality = 0;
    return false;
}

// Grey has sequence 0. For colour the JPEG bit is masked off first, so ScanMode 0x88 and 0x08 both
// give sequence 2.
long jpgPTCropChannelSeq(const NIDATA* pNi) {
    return pNi->InImage.BitsPerPixel == 8 ? 0 : SequenceOfLayout(pNi->InImage.ScanMode & kLayoutMask);
}

long jpgPTJpegCrop(long lDoSetLongPage, long lIsContScan, long lDoDirectJpegOutput, void* pSrc,
                   unsigned long ulSrcJFIFSize, void* pSrcRequest, unsigned long ulSrcRequestJFIFSize,
                   long lSrcRequestLines, void** pDes, unsigned long* pulDesJFIFSize, NIDATA* pNi,
                   void* pExtra, long* pStatus) {
    JPGLOG(3, "[%s:%d] %s In: lDoSetLongPage=%d, lIsContScan=%d, lDoDirectJpegOutput=%d\n",
           static_cast<int>(lDoSetLongPage), static_cast<int>(lIsContScan),
           static_cast<int>(lDoDirectJpegOutput));
    JPGLOG(3, "[%s:%d] %s In: pSrc=%p, ulSrcJFIFSize=%u, pDes=%p, pNi=%p\n", pSrc,
           static_cast<unsigned>(ulSrcJFIFSize), static_cast<void*>(pDes), static_cast<void*>(pNi));
    if (pNi == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!Bad value: pNi=%p\n", static_cast<void*>(pNi));
        return Fail(PT_MSG_BAD_VALUE, PT_STATUS_NULL_POINTER, pStatus);
    }
    if (FixedTargetTooLarge(pNi)) {
        return Fail(PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, pStatus);
    }
    // Kept so that the id byte in the caller's record is the same after the call as before it.
    const unsigned char id = pNi->PTJPGImageId;
    const Request rq{lDoSetLongPage, lIsContScan, pSrcRequest, ulSrcRequestJFIFSize, lSrcRequestLines};
    // A local status lets the result be logged even when the caller passes no pStatus.
    long status = PT_STATUS_OK;
    const long message = CropOneImage(rq, lDoDirectJpegOutput, pSrc, ulSrcJFIFSize, pDes, pulDesJFIFSize, pNi,
                                      pExtra, &status);
    pNi->PTJPGImageId = id;
    if (message == PT_MSG_OK) {
        ClearExtraWord(pExtra);
    }
    LogOut(pDes, pulDesJFIFSize, nullptr, message, status);
    return Fail(message, status, pStatus);
}

// Delivers a gathered job. The caller repeats the call with the same record while the status is
// PT_STATUS_MORE_STRIPS, taking plDesStripHeight lines from each piece; a buffer allocated into
// pDes[0] is reused by the next call unless the caller sets it back to null.
long jpgPTJpegCropStrip(long lDoSetLongPage, long lIsContScan, void* pSrcRequest,
                        unsigned long ulSrcRequestJFIFSize, long lSrcRequestLines, void** pDes,
                        unsigned long* pulDesJFIFSize, long* plDesStripHeight, NIDATA* pNi, void* pExtra,
                        long* pStatus) {
    JPGLOG(3, "[%s:%d] %s In: lDoSetLongPage=%d, lIsContScan=%d\n", static_cast<int>(lDoSetLongPage),
           static_cast<int>(lIsContScan));
    if (pNi == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!Bad value: pNi=%p\n", static_cast<void*>(pNi));
        return Fail(PT_MSG_BAD_VALUE, PT_STATUS_NULL_POINTER, pStatus);
    }
    if ((pNi->AutoCrop & kFixedSizeBit) != 0) {
        JPGLOG(3, "[%s:%d] %s In: FixedSizeCrop mode: ImageWidth=%d, ImageHeight=%d\n",
               static_cast<int>(pNi->OutImage.ImageWidth), static_cast<int>(pNi->OutImage.ImageHeight));
    }
    // This must precede the buffer test below, whose log line reads the job's record: for an id
    // above 8 there is none and the lookup returns null.
    if (pNi->PTJPGImageId >= JPG_CROP_RECORDS) {
        JPGLOG(1, "[%s:%d] %s Error!!Illegal image Id: byId=%d\n", pNi->PTJPGImageId);
        return Fail(PT_MSG_FAILURE, PT_STATUS_SEQUENCE, pStatus);
    }
    if (pDes == nullptr || plDesStripHeight == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!Illegal input buffer: nImageStripNum=%d, pDes=%p\n",
               jpgPTCropRecord(pNi->PTJPGImageId)->nImageStripNum, static_cast<void*>(pDes));
        return Fail(PT_MSG_BAD_BUFFERS, PT_STATUS_BAD_BUFFER, pStatus);
    }
    if (FixedTargetTooLarge(pNi)) {
        return Fail(PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, pStatus);
    }
    const Request rq{lDoSetLongPage, lIsContScan, pSrcRequest, ulSrcRequestJFIFSize, lSrcRequestLines};
    long status = PT_STATUS_OK;
    const long message = DeliverJob(rq, pDes, pulDesJFIFSize, plDesStripHeight, pNi, pExtra, &status);
    if (message == PT_MSG_OK) {
        // A good result ends with a zero word here, whichever way DeliverJob took, including the
        // single crops that copied their own word before.
        ClearExtraWord(pExtra);
        if (status != PT_STATUS_OK && status != PT_STATUS_MORE_STRIPS) {
            // A warning of the last piece: the page is complete all the same,
            // and the caller releases the job on status 0.
            JPGLOG(1, "[%s:%d] %s Warning!!The last piece came with a warning: Status=%d\n",
                   static_cast<int>(status));
            status = PT_STATUS_OK;
        }
    }
    LogOut(pDes, pulDesJFIFSize, plDesStripHeight, message, status);
    return Fail(message, status, pStatus);
}
