/*
 * Gathers the strips of a page, raw lines or baseline JPEG, into the images of a job kept in a
 * static table. The id from jpgPTAssignedImageId goes into the jpgPTSetInput calls,
 * jpgPTFinishInput encodes the lines still pending, and jpgPTReset frees the job. JPEG strips are
 * joined without decoding: one header, then the coded data of the strips, parted by restart
 * markers. Raw lines are stored until compact mode or the page length calls for JPEG; from then on
 * they are buffered, encoded and fed back through jpgPTSetInput. A failed add resets the job and
 * zeroes the caller's id.
 */
#include "JPGPTCropJob.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

#include "JPGJpeg.h"
#include "Public.h"
#include "debug.h"
#include "tlimagelib.h"

namespace {

// The job table; index = job id.
JPGCrop jpgCrop[JPG_CROP_RECORDS];
// 1 while the id is assigned. Taken with compare-and-swap, released after the
// record is emptied, so that two threads never hold one job.
std::atomic<u32> pnPTJpegId[JPG_CROP_RECORDS];

// Passes over the whole table before jpgPTAssignedImageId gives up. There is no wait between
// passes, so this bounds a busy loop, not a time.
constexpr int kAssignPasses = 1000;
// The header of a JPEG strip (up to its SOS marker) lies in these bytes.
constexpr unsigned long kTagSearchBytes = 2048;
// The end of image of a JPEG strip lies in its last bytes.
constexpr unsigned long kEndSearchBytes = 64;
// Bytes a JPEG image is given per strip beyond the strip's own size: room
// for an inserted DRI segment and the end of image.
constexpr long kStripReserve = 64;
// Shorter input is refused before it is parsed.
constexpr unsigned long kMinJpegStripSize = 256;
// Lines allocated beyond nMaxStripLines. AddPending stops at nMaxStripLines, so the fill level
// does not reach them.
constexpr long kPendingSpareLines = 16;
// The restart interval of a JPEG is a 16-bit field, so a strip with more MCUs cannot be described
// by it and has to stand alone in its image.
constexpr long kMaxMCUCount = 65535;
// Bounds the 8x8 blocks per component in an encoded strip. An MCU covers at least one such block,
// so the MCU count of the strip then fits the restart interval too.
constexpr long kMaxBlocksPerStrip = 65535;
// The tallest strip both encoders take (libjpeg-turbo ends at 65,500 lines),
// a multiple of 16.
constexpr long kMaxEncodedStripLines = 65488;
// Image buffers are counted in 32-bit fields.
constexpr long long kMaxImageBytes = INT32_MAX - JPG_CROP_IMAGE_SPARE;
constexpr unsigned char kJpegCompression = 2;

// Stores the status and hands the message back, so a caller can end with one return. It serves
// success as well, with PT_MSG_OK and PT_STATUS_OK. pStatus may be null.
long Fail(long message, long status, long* pStatus) {
    if (pStatus != nullptr) {
        *pStatus = status;
    }
    return message;
}

void Store(long* pStatus, long status) {
    if (pStatus != nullptr) {
        *pStatus = status;
    }
}

u32 ReadBE16(const u8* p) {
    return static_cast<u32>(p[0]) << 8 | p[1];
}

// JPEG fields are stored high byte first: 300 becomes 0x01 0x2C. Just the low 16 bits are written,
// so the value has to be at most 65535.
void WriteBE16(u8* p, long value) {
    p[0] = static_cast<u8>((value >> 8) & 0xFF);
    p[1] = static_cast<u8>(value & 0xFF);
}

void FreeImages(JPGCropImage* image) {
    while (image != nullptr) {
        // The link is read before the node that holds it is freed.
        JPGCropImage* next = image->pNext;
        FreeMemoryInternal(image->pMemory);
        FreeMemoryInternal(image);
        image = next;
    }
}

// Frees what a record holds and empties it; the in-use flag is not touched.
void ClearRecord(JPGCrop* r) {
    // Both buffers go before the record is overwritten, because the assignment wipes the record's
    // pointers to them.
    FreeImages(r->pFirst);
    FreeMemoryInternal(r->pPendingLines);
    *r = JPGCrop{};
}

void ResetRecord(int id) {
    // The record is emptied while the id still counts as taken. The release store pairs with the
    // compare-and-swap in jpgPTAssignedImageId, so the next holder sees the empty record.
    ClearRecord(&jpgCrop[id]);
    pnPTJpegId[id].store(0, std::memory_order_release);
}

// Strips are added at the end of the list, so this is the image a new strip may continue. The
// result is null for a job without images.
JPGCropImage* LastImage(const JPGCrop* r) {
    JPGCropImage* image = r->pFirst;
    while (image != nullptr && image->pNext != nullptr) {
        image = image->pNext;
    }
    return image;
}

long PackedLineBytes(long bits, long width) {
    // Rounds up to whole bytes. At 24 bits and 101 pixels it gives (2424 + 7) / 8 = 303.
    return (bits * width + 7) / 8;
}

// The encoder's description of raw lines (JpegEncoder), without the line
// count and stride, which each strip sets.
NIDATA EncoderRecord(long bits, long seq, long width, long xres, long yres, unsigned char quality) {
    NIDATA ni;
    // Fields not set below are handed to the encoder as zero.
    std::memset(&ni, 0, sizeof ni);
    if (bits == 8) {
        ni.InImage.ScanMode = 2;
        ni.InImage.SamplePerPixel = 1;
        ni.OutImage.Gray.Compression = kJpegCompression;
        ni.OutImage.Gray.JPEGQuality = quality;
        ni.OutImage.OutMode = 2;
    } else {
        unsigned char layout = 4;
        unsigned char samples = 3;
        if (seq == 2) {
            layout = 8;
            samples = 4;
        } else if (seq == 5) {
            layout = 16;
            samples = 4;
        }
        ni.InImage.ScanMode = layout;
        ni.InImage.SamplePerPixel = samples;
        ni.OutImage.OutMode = layout;
        ni.OutImage.Color.Compression = kJpegCompression;
        ni.OutImage.Color.JPEGQuality = quality;
    }
    ni.InImage.BitsPerPixel = static_cast<unsigned char>(bits);
    ni.InImage.Pixel = static_cast<unsigned int>(width);
    ni.InImage.XRes = static_cast<unsigned short>(xres);
    ni.InImage.YRes = static_cast<unsigned short>(yres);
    return ni;
}

// The input the crop job was asked to add, passed on to the helpers.
struct StripRequest {
    long lIsRearSide;
    long lDoDirectJpegOut;
    // Nonzero makes AddRawStrip encode raw lines from the first strip on, whatever the page
    // length.
    long lIsCompactMode;
    long lIsJpegOut;
    unsigned char byJpegQuality; // as given (passed on to nested adds)
    // Equals byJpegQuality when lIsJpegOut is nonzero, else JPG_CROP_RAW_OUT_QUALITY.
    unsigned char byQuality;     // the quality of the strips the job encodes
};

// Encodes lines raw lines (stride apart) described by desc and adds the
// result to the job *pbyId as one JPEG strip.
long EncodeAndAdd(unsigned char* pbyId, const StripRequest& rq, const NIDATA& desc, const u8* lines,
                  long count, long stride, long* pStatus) {
    // A copy, because ConvertToJpeg uses one description for many strips while the line count and
    // the stride belong to this strip.
    NIDATA ni = desc;
    ni.InImage.Line = static_cast<unsigned int>(count);
    ni.InImage.BytesPerLine = static_cast<unsigned int>(stride);
    void* jpeg = nullptr;
    unsigned long size = 0;
    long status = PT_STATUS_OK;
    long message = JpegEncoder(const_cast<u8*>(lines), &jpeg, &ni, &size, &status);
    if (message != PT_MSG_OK) {
        JPGLOG(1, "[%s:%d] %s Error!!Jpeg encoder failed: Out=%d, Status=%d\n", static_cast<int>(message),
               static_cast<int>(status));
        FreeMemory(jpeg);
        return Fail(message, status, pStatus);
    }
    // Re-enters the public add with the strip marked as JPEG, so it is parsed and joined like one
    // from a caller. The layout arguments are 0 because the JPEG header supplies them. If this add
    // fails, it has already reset the job and set *pbyId to 0.
    message = jpgPTSetInput(pbyId, rq.lIsRearSide, 1, rq.lIsJpegOut != 0 ? 1 : 0, rq.lIsCompactMode,
                            rq.lIsJpegOut, rq.byJpegQuality, jpeg, size, 0, 0, 0, 0, 0, 0, 0, &status);
    // The add copies the coded data into the job's own memory, so the encoder's buffer can go
    // whether it succeeded or not.
    FreeMemory(jpeg);
    if (message != PT_MSG_OK) {
        JPGLOG(1, "[%s:%d] %s Error!!Input failed: Out=%d, Status=%d\n", static_cast<int>(message),
               static_cast<int>(status));
    }
    return Fail(message, status, pStatus);
}

// The record set-up of a job's first image.
void SetUpRecord(JPGCrop* r, bool jpeg, const StripRequest& rq, long bits, long seq, long width, long stride,
                 long xres, long yres) {
    // The pending fields and nMaxStripLines are deliberately not among those set here: the first
    // strip encoded from pending lines arrives through this function while its buffer is still in
    // use.
    r->nIsJpeg = jpeg ? 1 : 0;
    // The condition covers the whole expression before the question mark. Compact mode turns
    // direct output on for a JPEG job but not for a raw one.
    r->nDirectJpegOut = rq.lDoDirectJpegOut != 0 || (rq.lIsCompactMode != 0 && jpeg) ? 1 : 0;
    r->nDepth = 8;
    r->nChannels = static_cast<i32>(bits / 8);
    // A JPEG job has a fixed channel order, 0 for gray and 1 for colour, while a raw job keeps the
    // caller's order for comparison with later strips.
    r->nChannelSeq = static_cast<i32>(jpeg ? (bits == 8 ? 0 : 1) : seq);
    r->nImageWidth = static_cast<i32>(width);
    r->nResolutionX = static_cast<i32>(xres);
    r->nResolutionY = static_cast<i32>(yres);
    // A raw job takes over the stride of its first strip, and StoreRaw brings later strips to it.
    // For JPEG there is no stored line, so the packed size stands in.
    r->nImageWidthStep = static_cast<i32>(jpeg ? PackedLineBytes(bits, width) : stride);
    r->nImageHeight = 0;
    r->nImageStripNum = 0;
    r->nCropTop = r->nCropLeft = r->nCropRight = r->nCropBottom = 0;
    r->nPadLeft = r->nContentRight = r->nContentHeight = 0;
    r->nOutWidth = r->nOutHeight = r->nOutWidthStep = 0;
    r->nNowPosOfImage = r->nNowPosOfPage = 0;
}

// The pending buffer of a job that encodes raw lines of this layout, and the
// record's description of the JPEG strips they become.
long MakePendingBuffer(JPGCrop* r, long bits, long seq, long width, long xres, long yres,
                       unsigned char quality, long* pStatus) {
    // ConvertToJpeg may have set the strip height already. It is kept, so that the pending strip
    // has the height by which the earlier lines were cut.
    if (r->nMaxStripLines <= 0) {
        r->nMaxStripLines = static_cast<i32>(jpgPTMaxStripLines(width, bits, quality));
    }
    const long packed = PackedLineBytes(bits, width);
    // Widened to 64 bits before the product, so that a wide line cannot overflow before the limit
    // is checked.
    const long long bytes = static_cast<long long>(r->nMaxStripLines + kPendingSpareLines) * packed;
    u8* buffer = bytes <= kMaxImageBytes
                     ? static_cast<u8*>(AllocateMemoryInternal(nullptr, static_cast<unsigned long>(bytes), 0))
                     : nullptr;
    if (buffer == nullptr) {
        JPGLOG(1, "[%s:%d] %s Low memory. Size = %d.\n",
               static_cast<int>(std::min<long long>(bytes, INT_MAX)));
        return Fail(PT_MSG_NO_MEMORY, PT_STATUS_NO_MEMORY, pStatus);
    }
    r->pPendingLines = buffer;
    r->nPendingLines = 0;
    // The pending fields describe the raw lines, the fields after them the JPEG strips. At 32 bits
    // and 1000 pixels nPendingWidthStep is 4000, but nChannels is 3 and nImageWidthStep is 3000.
    // AddRawStrip compares new input with the first set, AddJpegStrip with the second.
    r->nPendingBits = static_cast<i32>(bits);
    r->nPendingChannelSeq = static_cast<i32>(seq);
    r->nPendingWidthStep = static_cast<i32>(packed);
    r->nChannels = bits == 8 ? 1 : 3;
    r->nDepth = 8;
    r->nChannelSeq = bits == 8 ? 0 : 1;
    r->nResolutionX = static_cast<i32>(xres);
    r->nResolutionY = static_cast<i32>(yres);
    r->nImageWidth = static_cast<i32>(width);
    r->nImageWidthStep = static_cast<i32>(PackedLineBytes(r->nChannels * 8, width));
    return PT_MSG_OK;
}

// The pending lines of the job *pbyId encoded as one JPEG strip and added.
long EncodePending(unsigned char* pbyId, const StripRequest& rq, long* pStatus) {
    JPGCrop* r = &jpgCrop[*pbyId];
    const NIDATA desc = EncoderRecord(r->nPendingBits, r->nPendingChannelSeq, r->nImageWidth, r->nResolutionX,
                                      r->nResolutionY, rq.byQuality);
    // Read before the field is zeroed. The zero has to be there before the nested add, because
    // AddJpegStrip refuses a strip while lines are pending.
    const long count = r->nPendingLines;
    // The lines are no longer pending once they are handed to the encoder;
    // the added strip then counts them.
    r->nPendingLines = 0;
    return EncodeAndAdd(pbyId, rq, desc, r->pPendingLines, count, r->nPendingWidthStep, pStatus);
}

// ---- Raw strips ------------------------------------------------------------------------

struct RawStrip {
    // Borrowed for the call: StoreRaw and AddPending copy the lines they keep.
    const u8* pSrc;
    long lBits;
    long lSeq;
    long lWidth;
    long lHeight;
    // Distance between line starts in bytes. It may exceed the packed line but not fall below it,
    // which AddRawStrip checks.
    long lStride;
    long lXRes;
    long lYRes;
};

// Whether a strip of lines (mcus MCUs, 0 for raw) needs a new image behind
// last; a last image that cannot take it is closed.
bool NeedsNewImage(JPGCropImage* last, long mcus, long lines) {
    JPGLOG(3, "[%s:%d] %s Check if need to create a new image...\n");
    // The caller's new image becomes the last one, so a strip with too many MCUs needs no closing
    // of the image before it.
    if (last == nullptr || mcus > kMaxMCUCount || last->nClosed != 0) {
        return true;
    }
    // An image has one restart interval, so its strips must have equal height apart from a shorter
    // final one. With two strips of 64 lines, a strip of 80 closes the image, while one of 32 is
    // still let in. Raw images leave nStripNum untouched, so for them just the line limit counts.
    if ((last->nStripNum > 0 && last->nLines / last->nStripNum < lines) ||
        last->nLines + lines >= JPG_CROP_IMAGE_LINE_LIMIT) {
        last->nClosed = 1;
        return true;
    }
    return false;
}

// Raw lines stored in the job's last image (or a new one), each line's own
// bytes copied from the caller's stride to the job's.
long StoreRaw(unsigned char byId, const StripRequest& rq, const RawStrip& s, long* pStatus) {
    JPGCrop* r = &jpgCrop[byId];
    // Must be tested before the first image is linked into the list, since an empty list is what
    // marks the first strip.
    if (r->pFirst == nullptr) {
        SetUpRecord(r, false, rq, s.lBits, s.lSeq, s.lWidth, s.lStride, s.lXRes, s.lYRes);
    }
    JPGCropImage* last = LastImage(r);
    const bool fresh = NeedsNewImage(last, 0, s.lHeight);
    // The job's stride, which can differ from that of this strip.
    const long stride = r->nImageWidthStep;
    const long long bytes = static_cast<long long>(stride) * s.lHeight;
    JPGCropImage* image = fresh ? nullptr : last;
    // The limit applies to the whole image, so what a continued image already holds is counted in.
    // last is not null when fresh is false.
    if (bytes + (fresh ? 0 : last->nImageSize) <= kMaxImageBytes) {
        if (fresh) {
            image = jpgPTCreateImage(byId, static_cast<long>(bytes), nullptr);
        } else if (jpgPTDoJpegResize(last, static_cast<long>(bytes)) == 0) {
            image = nullptr;
        }
    } else {
        image = nullptr;
    }
    if (image == nullptr) {
        JPGLOG(1, "[%s:%d] %s Low memory. Size = %d.\n",
               static_cast<int>(std::min<long long>(bytes, INT_MAX)));
        return Fail(PT_MSG_NO_MEMORY, PT_STATUS_NO_MEMORY, pStatus);
    }
    // Width and depth match the first strip, whose stride was at least this long, so the padding
    // below is not negative. It is zeroed, which keeps bytes beyond the caller's packed line out
    // of the image.
    const long lineBytes = PackedLineBytes(s.lBits, s.lWidth);
    // Taken after the resize, which may have moved the memory.
    u8* to = image->pMemory + image->nImageSize;
    for (long y = 0; y < s.lHeight; ++y, to += stride) {
        std::memcpy(to, s.pSrc + y * s.lStride, static_cast<size_t>(lineBytes));
        std::memset(to + lineBytes, 0, static_cast<size_t>(stride - lineBytes));
    }
    image->nImageSize += static_cast<i32>(bytes);
    if (image->nLines == 0) {
        image->nFirstStripLines = static_cast<i32>(s.lHeight);
    }
    image->nLines += static_cast<i32>(s.lHeight);
    if (fresh) {
        // nImageStripNum counts the images of the job, not the strips, so it grows just when one
        // was started.
        ++r->nImageStripNum;
    }
    r->nImageHeight += static_cast<i32>(s.lHeight);
    return PT_MSG_OK;
}

// Raw lines appended to the pending lines; every full strip is encoded and
// added.
long AddPending(unsigned char* pbyId, const StripRequest& rq, const RawStrip& s, long* pStatus) {
    JPGCrop* r = &jpgCrop[*pbyId];
    if (r->pPendingLines == nullptr) {
        const long message =
            MakePendingBuffer(r, s.lBits, s.lSeq, s.lWidth, s.lXRes, s.lYRes, rq.byQuality, pStatus);
        if (message != PT_MSG_OK) {
            return message;
        }
    }
    // The pending buffer is packed, so its line size is both the bytes to copy and the step
    // between lines.
    const long lineBytes = r->nPendingWidthStep;
    long y = 0;
    while (y < s.lHeight) {
        // Looked up in each round because EncodePending runs a nested add on this job.
        r = &jpgCrop[*pbyId];
        // Takes what still fits. With a strip height of 1000, 900 lines pending and 250 arriving,
        // 100 are copied and the strip is encoded, then 150 stay pending. A full buffer is emptied
        // at once, so count is at least 1 and the loop moves on.
        const long count = std::min<long>(s.lHeight - y, r->nMaxStripLines - r->nPendingLines);
        u8* to = r->pPendingLines + static_cast<long>(r->nPendingLines) * lineBytes;
        for (long i = 0; i < count; ++i) {
            std::memcpy(to + i * lineBytes, s.pSrc + (y + i) * s.lStride, static_cast<size_t>(lineBytes));
        }
        r->nPendingLines += static_cast<i32>(count);
        y += count;
        // After the encoding nPendingLines is 0, and the next lines overwrite the buffer from its
        // start.
        if (r->nPendingLines >= r->nMaxStripLines) {
            const long message = EncodePending(pbyId, rq, pStatus);
            if (message != PT_MSG_OK) {
                return message;
            }
        }
    }
    return Fail(PT_MSG_OK, PT_STATUS_OK, pStatus);
}

// A raw job turned into JPEG strips under a new id in *pbyId: its lines are
// encoded strip by strip; the last lines that do not fill a strip become the
// pending lines.
long ConvertToJpeg(unsigned char* pbyId, const StripRequest& rq, long* pStatus) {
    JPGCrop* r = &jpgCrop[*pbyId];
    // The images are detached first, because the reset below frees whatever the record still
    // holds. From here on this function owns them and must free them on every path.
    JPGCropImage* taken = r->pFirst;
    r->pFirst = nullptr;
    // The layout is read out now, since the reset empties the record.
    const long stride = r->nImageWidthStep;
    const long bits = static_cast<long>(r->nChannels) * r->nDepth;
    const long seq = r->nChannelSeq;
    const long width = r->nImageWidth;
    const long xres = r->nResolutionX;
    const long yres = r->nResolutionY;
    jpgPTReset(pbyId, 0);
    long status = PT_STATUS_OK;
    // The id may differ from the one just released. Callers must go on with the value in *pbyId,
    // which is 0 if no id was free.
    long message = jpgPTAssignedImageId(pbyId, &status);
    if (message != PT_MSG_OK) {
        FreeImages(taken);
        return Fail(message, status, pStatus);
    }
    r = &jpgCrop[*pbyId];
    if (r->nMaxStripLines <= 0) {
        // The same value MakePendingBuffer would compute. It is needed earlier here to cut the
        // stored lines.
        r->nMaxStripLines = static_cast<i32>(jpgPTMaxStripLines(width, bits, rq.byQuality));
    }
    const long maxLines = r->nMaxStripLines;
    r->nPendingLines = 0;
    const NIDATA desc = EncoderRecord(bits, seq, width, xres, yres, rq.byQuality);
    while (taken != nullptr && message == PT_MSG_OK) {
        JPGCropImage* image = taken;
        const bool lastImage = image->pNext == nullptr;
        if (image->pMemory == nullptr || stride < 1 || image->nLines < 1) {
            JPGLOG(1, "[%s:%d] %s Error!!Illegal input parameters.\n");
            message = Fail(PT_MSG_BAD_DATA, PT_STATUS_EMPTY_IMAGE, &status);
            break;
        }
        const long lines = image->nLines;
        long y = 0;
        // Full strips are cut from each image, and the rest of any image but the last goes out as
        // a short strip. With maxLines 1688 and images of 4000 and 2000 lines, the strips are
        // 1688, 1688, 624 and 1688, and 312 lines become pending.
        while (message == PT_MSG_OK && (lines - y >= maxLines || (!lastImage && y < lines))) {
            const long count = std::min(maxLines, lines - y);
            message = EncodeAndAdd(pbyId, rq, desc, image->pMemory + y * stride, count, stride, &status);
            y += count;
        }
        // Just the last image can have lines left here. If it came out even there is no buffer
        // yet, and the next AddPending makes it.
        if (message == PT_MSG_OK && y < lines) {
            r = &jpgCrop[*pbyId];
            message = MakePendingBuffer(r, bits, seq, width, xres, yres, rq.byQuality, &status);
            if (message == PT_MSG_OK) {
                const long lineBytes = r->nPendingWidthStep;
                for (long i = 0; i < lines - y; ++i) {
                    std::memcpy(r->pPendingLines + i * lineBytes, image->pMemory + (y + i) * stride,
                                static_cast<size_t>(lineBytes));
                }
                r->nPendingLines = static_cast<i32>(lines - y);
            }
        }
        // Unlinked before it is freed, so that FreeImages stops after this one. Each raw image
        // goes as soon as it is encoded, which keeps the memory needed at one time down.
        taken = image->pNext;
        image->pNext = nullptr;
        FreeImages(image);
    }
    // After a failure this frees the images not yet encoded; after success the list is empty.
    FreeImages(taken);
    return Fail(message, status, pStatus);
}

long AddRawStrip(unsigned char* pbyId, const StripRequest& rq, const RawStrip& s, long* pStatus) {
    // Whole bytes per pixel are required, as the record keeps the depth as a channel count of 8
    // bits each.
    if (s.lBits != 8 && s.lBits != 24 && s.lBits != 32) {
        JPGLOG(1, "[%s:%d] %s Error!!Bad value: BitsPerPixel=0x%d\n", static_cast<int>(s.lBits));
        return Fail(PT_MSG_UNSUPPORTED, PT_STATUS_UNSUPPORTED_MODE, pStatus);
    }
    // A three-byte pixel has no room for the four-byte layouts.
    if (s.lBits == 24 && (s.lSeq == 2 || s.lSeq == 4 || s.lSeq == 5)) {
        JPGLOG(1, "[%s:%d] %s Error!!Bad value: BitsPerPixel=0x%d\n", static_cast<int>(s.lBits));
        return Fail(PT_MSG_UNSUPPORTED, PT_STATUS_UNSUPPORTED_MODE, pStatus);
    }
    JPGCrop* r = &jpgCrop[*pbyId];
    // The page's line count is kept in a 32-bit field.
    if (s.lWidth < 1 || s.lHeight < 1 || s.lXRes < 1 || s.lYRes < 1 || s.lSeq < 0 || s.lSeq > 5 ||
        s.lHeight > INT32_MAX - r->nImageHeight || s.lStride < PackedLineBytes(s.lBits, s.lWidth)) {
        JPGLOG(1, "[%s:%d] %s Error!!Illegal input parameters.\n");
        return Fail(PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, pStatus);
    }
    // Every raw strip of a job has the job's width and pixel layout.
    const bool pending = r->pPendingLines != nullptr;
    // With a pending buffer the raw layout is in the nPending fields, because nChannels then
    // describes the JPEG strips. A JPEG job without a buffer has no raw layout to compare, so just
    // the width must agree.
    const bool mismatch =
        pending
            ? (s.lWidth != r->nImageWidth || s.lBits != r->nPendingBits || s.lSeq != r->nPendingChannelSeq)
        : r->pFirst != nullptr
            ? (s.lWidth != r->nImageWidth ||
               (r->nIsJpeg == 0 && (s.lBits != r->nChannels * 8 || s.lSeq != r->nChannelSeq)))
            : false;
    if (mismatch) {
        JPGLOG(1, "[%s:%d] %s Error!!Illegal input parameters.\n");
        return Fail(PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, pStatus);
    }
    // Once a job has turned to JPEG it stays so; raw lines no longer reach StoreRaw.
    if (r->nIsJpeg != 0 || pending) {
        return AddPending(pbyId, rq, s, pStatus);
    }
    // The page length with this strip included: 3000 stored lines and 300 new ones at 300 lines
    // per inch make 11 inches.
    const double inches = static_cast<double>(r->nImageHeight + s.lHeight) / static_cast<double>(s.lYRes);
    if (rq.lIsCompactMode != 0 || inches >= JPG_CROP_JPEG_PAGE_INCHES) {
        if (r->pFirst != nullptr) {
            const long message = ConvertToJpeg(pbyId, rq, pStatus);
            if (message != PT_MSG_OK) {
                return message;
            }
        }
        // Uses *pbyId again, which the conversion may have changed.
        return AddPending(pbyId, rq, s, pStatus);
    }
    return StoreRaw(*pbyId, rq, s, pStatus);
}

// ---- JPEG strips -----------------------------------------------------------------------

// What the header walk of a JPEG strip finds.
struct StripHeader {
    unsigned long ulSofHeightPos = 0; // the frame's height field (0: no baseline frame)
    unsigned long ulDriValuePos = 0;  // the restart interval field (0: no DRI)
    unsigned long ulSosPos = 0;       // the SOS marker
    unsigned long ulHeaderEnd = 0;    // the first byte after the SOS segment
    unsigned long ulDataEnd = 0;      // the end of the entropy-coded data
    std::uint64_t ulCodingKey = 0;    // digest of the segments that decide the decoding
};

// FNV-1a hash, continued from the value already in key, so that the segments of one header are
// chained. The same segments in another order give another key.
void Digest(std::uint64_t* key, const u8* p, unsigned long n) {
    std::uint64_t h = *key;
    for (unsigned long i = 0; i < n; ++i) {
        h = (h ^ p[i]) * 0x100000001B3ULL;
    }
    *key = h;
}

// Start of image, end of image and the restart markers D0 to D7 stand alone, without a length
// field. Codes below C0 are treated the same way, and the walk steps over just their two bytes.
bool HasLength(int code) {
    return code >= 0xC0 && code != 0xD8 && code != 0xD9 && (code < 0xD0 || code > 0xD7);
}

// Walks the header segments by their lengths, every position checked against
// the strip's size. The frame, the tables, the colour transform and the scan
// header make the coding key; the frame's height is left out of it.
bool ReadStripHeader(const u8* p, unsigned long size, StripHeader* h) {
    if (size < 4 || p[0] != 0xFF || p[1] != 0xD8) {
        return false;
    }
    h->ulCodingKey = 0xCBF29CE484222325ULL;
    unsigned long pos = 2;
    // Bounds where a marker may start. A segment that begins inside may end beyond it, as segment
    // ends are checked against the full size.
    const unsigned long limit = std::min(size, kTagSearchBytes);
    while (pos + 1 < limit) {
        if (p[pos] != 0xFF || p[pos + 1] == 0xFF) {
            ++pos; // fill bytes and stray bytes between segments
            continue;
        }
        const unsigned long marker = pos;
        const int code = p[pos + 1];
        pos += 2;
        if (!HasLength(code)) {
            if (code == 0xD9) {
                return false; // end of image before any scan
            }
            continue;
        }
        if (pos + 2 > size) {
            return false;
        }
        // The length counts its own two bytes but not the marker, so adding it to pos gives the
        // start of the next segment.
        const unsigned long length = ReadBE16(p + pos);
        const unsigned long end = pos + length;
        if (length < 2 || end > size) {
            return false;
        }
        switch (code) {
        case 0xC0:
            if (length < 8) {
                return false;
            }
            // Marker, length and sample precision take five bytes, then come the two of the
            // height. The digest skips those two because strips of different height may share an
            // image; the width stays in it.
            h->ulSofHeightPos = marker + 5;
            Digest(&h->ulCodingKey, p + marker, 5);
            Digest(&h->ulCodingKey, p + marker + 7, end - marker - 7);
            break;
        case 0xDD:
            if (length != 4) {
                return false;
            }
            // The interval is not digested, as NewJpegImage puts the strip's MCU count in its
            // place.
            h->ulDriValuePos = marker + 4;
            break;
        case 0xC4:
        case 0xDB:
        case 0xEE:
            // Huffman tables, quantization tables and the Adobe segment with the colour transform:
            // coded data can be read only with the tables it was made with.
            Digest(&h->ulCodingKey, p + marker, end - marker);
            break;
        case 0xDA:
            if (h->ulSofHeightPos == 0) {
                return false; // a frame other than baseline
            }
            Digest(&h->ulCodingKey, p + marker, end - marker);
            h->ulSosPos = marker;
            h->ulHeaderEnd = end;
            // The data ends at the end of image among the last bytes.
            h->ulDataEnd = size;
            // Searches backwards, at most through the last 64 bytes and not into the header, so
            // padding after the end of image is dropped. Inside coded data FF is followed by 00 or
            // a restart marker, so FF D9 cannot be data. If none is found, the data runs to the
            // end of the strip.
            for (unsigned long i = size - 2; i + 1 > std::max(end, size - std::min(size, kEndSearchBytes));
                 --i) {
                if (p[i] == 0xFF && p[i + 1] == 0xD9) {
                    h->ulDataEnd = i;
                    break;
                }
            }
            return true;
        default:
            if (code >= 0xC1 && code <= 0xCF && code != 0xC8 && code != 0xCC) {
                return false; // a frame other than baseline
            }
            break;
        }
        pos = end;
    }
    return false;
}

struct JpegStrip {
    const u8* pSrc;
    unsigned long ulSize;
    long lBits;
    long lWidth;
    long lHeight;
    long lXRes;
    long lYRes;
    // Goes into the restart interval when it is between 1 and 65535.
    long lMCUs;
    // Two or more means the strip is divided by restart markers of its own. Their numbering would
    // clash with the markers between strips, so it gets an image to itself.
    long lIntervals;
    long lMCUHeight;
    StripHeader header;
};

// A new image that starts with the strip's header: the DRI holds the
// strip's MCU count (a DRI is inserted before the SOS when the strip has
// none), unless the strip keeps restart intervals of its own.
JPGCropImage* NewJpegImage(unsigned char byId, const JpegStrip& s) {
    // The reserve covers the six bytes of an inserted DRI and the two of the end of image. The
    // image is returned with just its header; AddJpegStrip appends the data.
    JPGCropImage* image = jpgPTCreateImage(byId, static_cast<long>(s.ulSize) + kStripReserve, nullptr);
    if (image == nullptr) {
        return nullptr;
    }
    const StripHeader& h = s.header;
    const bool mcusFit = s.lMCUs >= 1 && s.lMCUs <= kMaxMCUCount;
    u8* to = image->pMemory;
    long used = 0;
    if (h.ulDriValuePos != 0) {
        std::memcpy(to, s.pSrc, h.ulHeaderEnd);
        used = static_cast<long>(h.ulHeaderEnd);
        // With the interval equal to the MCUs of one strip, a decoder expects a restart marker
        // exactly where the next strip is joined.
        if (mcusFit && s.lIntervals <= 1) {
            WriteBE16(to + h.ulDriValuePos, s.lMCUs);
        }
    } else {
        std::memcpy(to, s.pSrc, h.ulSosPos);
        used = static_cast<long>(h.ulSosPos);
        if (mcusFit) {
            // Marker and length; with the two-byte value the segment takes six bytes.
            const u8 dri[4] = {0xFF, 0xDD, 0x00, 0x04};
            std::memcpy(to + used, dri, sizeof dri);
            WriteBE16(to + used + 4, s.lMCUs);
            used += 6;
        }
        std::memcpy(to + used, s.pSrc + h.ulSosPos, h.ulHeaderEnd - h.ulSosPos);
        used += static_cast<long>(h.ulHeaderEnd - h.ulSosPos);
    }
    image->nImageSize = static_cast<i32>(used);
    // Still valid after the insertion, because the frame header lies before the SOS, where the DRI
    // goes in.
    image->nSofHeightPos = static_cast<i32>(h.ulSofHeightPos);
    image->ulCodingKey = h.ulCodingKey;
    return image;
}

long AddJpegStrip(unsigned char byId, const StripRequest& rq, const void* pSrc, unsigned long ulSize,
                  long* pStatus) {
    if (ulSize < kMinJpegStripSize) {
        JPGLOG(1, "[%s:%d] %s Error!!Illegal input buffer: pSrc=%p, ulSrcJFIFSize=%u\n", pSrc,
               static_cast<unsigned>(ulSize));
        return Fail(PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, pStatus);
    }
    JpegStrip s{};
    s.pSrc = static_cast<const u8*>(pSrc);
    s.ulSize = ulSize;
    long status = PT_STATUS_OK;
    long stripMCUs = 0;
    long mcuWidth = 0;
    const long message =
        jpgGetJFIFImageInfo(pSrc, ulSize, &s.lBits, &s.lWidth, &s.lHeight, &s.lXRes, &s.lYRes, &s.lMCUs,
                            &s.lIntervals, &stripMCUs, &mcuWidth, &s.lMCUHeight, &status);
    if (message != PT_MSG_OK) {
        JPGLOG(1, "[%s:%d] %s Error!! Out=%d, Status=%d\n", static_cast<int>(message),
               static_cast<int>(status));
        return Fail(message, status, pStatus);
    }
    if (s.lBits != 8 && s.lBits != 24 && s.lBits != 32) {
        JPGLOG(1, "[%s:%d] %s Error!!Bad value: BitsPerPixel=%d\n", static_cast<int>(s.lBits));
        return Fail(PT_MSG_UNSUPPORTED, PT_STATUS_UNSUPPORTED_MODE, pStatus);
    }
    if (s.lWidth < 1 || s.lHeight < 1 || s.lXRes < 1 || s.lYRes < 1) {
        JPGLOG(1, "[%s:%d] %s Error!!Illegal input parameters.\n");
        return Fail(PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, pStatus);
    }
    JPGLOG(3, "[%s:%d] %s Detect tag of JFIF\n");
    // Needed before any data is copied: the positions found here drive the copying, and the data
    // length must not be negative.
    if (!ReadStripHeader(s.pSrc, ulSize, &s.header) || s.header.ulDataEnd < s.header.ulHeaderEnd) {
        JPGLOG(1, "[%s:%d] %s Error!!Unsupport Jpeg image format.\n");
        return Fail(PT_MSG_UNSUPPORTED, PT_STATUS_BAD_VALUE, pStatus);
    }
    // Pending raw lines lie above this strip on the page, so the strip must not overtake them.
    JPGCrop* r = &jpgCrop[byId];
    // The strips of a job have one width and one pixel size, and a job holds
    // either JPEG strips or raw lines.
    if ((r->pFirst != nullptr &&
         (r->nIsJpeg == 0 || s.lWidth != r->nImageWidth || s.lBits != r->nChannels * 8)) ||
        r->nPendingLines > 0) {
        JPGLOG(1, "[%s:%d] %s Error!!Illegal input parameters.\n");
        return Fail(PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, pStatus);
    }
    JPGCropImage* last = LastImage(r);
    // The last image may take the strip by its height and size; whether the coding agrees is
    // checked next.
    bool fresh = NeedsNewImage(last, s.lMCUs, s.lHeight);
    // Strips with restart intervals of their own, and strips coded with other
    // tables or another frame, cannot continue an image.
    if (!fresh && (s.lIntervals >= 2 || last->ulCodingKey != s.header.ulCodingKey)) {
        last->nClosed = 1;
        fresh = true;
    }
    if (r->pFirst == nullptr) {
        SetUpRecord(r, true, rq, s.lBits, 0, s.lWidth, 0, s.lXRes, s.lYRes);
    }
    // The strip's full size is counted although its header is dropped when it continues an image,
    // so this is an upper estimate.
    const long long grown = static_cast<long long>(ulSize) + kStripReserve + (fresh ? 0 : last->nImageSize);
    JPGCropImage* image = nullptr;
    if (grown <= kMaxImageBytes) {
        if (fresh) {
            image = NewJpegImage(byId, s);
        } else if (jpgPTDoJpegResize(last, static_cast<long>(ulSize) + kStripReserve) != 0) {
            image = last;
        }
    }
    if (image == nullptr) {
        JPGLOG(1, "[%s:%d] %s Low memory. Size = %d.\n",
               static_cast<int>(std::min<long long>(grown, INT_MAX)));
        return Fail(PT_MSG_NO_MEMORY, PT_STATUS_NO_MEMORY, pStatus);
    }
    // The image ends in FF D9 from the previous add, so changing the last byte is enough. The
    // first join writes D0, the eighth D7 and the ninth D0 again, the cycle the JPEG standard
    // sets.
    if (!fresh) {
        // NeedsNewImage has turned away taller strips, so an unequal one is shorter. It may end
        // the image, but no strip can follow it.
        if (image->nClosed == 0 && image->nStripNum > 0 && image->nLines / image->nStripNum != s.lHeight) {
            image->nClosed = 1;
        }
        // The end of image becomes the next restart marker.
        image->pMemory[image->nImageSize - 1] = static_cast<u8>(0xD0 + (image->nStripNum - 1) % 8);
    }
    // Strips that are not whole MCU rows would move every later strip down.
    if (s.lMCUs < 1 || s.lMCUs > kMaxMCUCount || s.lIntervals >= 2 ||
        (s.lMCUHeight > 0 && s.lHeight % s.lMCUHeight != 0)) {
        // This strip still goes in, but none after it. A strip of 100 lines with 16-line MCUs
        // decodes to 7 rows, or 112 lines, so the next one would start 12 lines too low.
        image->nClosed = 1;
    }
    // Just the coded data is taken; a continued image already has an equivalent header. The end of
    // image is written anew, whether or not the strip had one.
    const unsigned long dataBytes = s.header.ulDataEnd - s.header.ulHeaderEnd;
    u8* to = image->pMemory + image->nImageSize;
    std::memcpy(to, s.pSrc + s.header.ulHeaderEnd, dataBytes);
    to[dataBytes] = 0xFF;
    to[dataBytes + 1] = 0xD9;
    image->nImageSize += static_cast<i32>(dataBytes + 2);
    if (image->nLines == 0) {
        image->nFirstStripLines = static_cast<i32>(s.lHeight);
    }
    image->nLines += static_cast<i32>(s.lHeight);
    // The frame height is brought up to date with each strip, so the image is a complete JPEG
    // after every add.
    WriteBE16(image->pMemory + image->nSofHeightPos, image->nLines);
    ++image->nStripNum;
    if (fresh) {
        ++r->nImageStripNum;
    }
    r->nImageHeight += static_cast<i32>(s.lHeight);
    return Fail(PT_MSG_OK, PT_STATUS_OK, pStatus);
}

// Writes the log line and nothing else; the reset itself is done by EndOfCall.
void LogReset(long side, long message, long status, const char* fn = "jpgPTSetInput") {
    JPGLOG_FOR(fn, 1, "[%s:%d] %s Reset JpegCrop: IsRearSide=%d, msg=%d, lStatus=%d\n",
               static_cast<int>(side), static_cast<int>(message), static_cast<int>(status));
}

// The end of an add or finish call: a failure resets the job (the local id
// becomes 0), the id goes back to the caller.
long EndOfCall(const char* fn, unsigned char* pbyId, unsigned char id, long side, long message, long status,
               long* pStatus) {
    if (message != PT_MSG_OK) {
        LogReset(side, message, status, fn);
        // The id is already 0 if a nested add failed and reset the job, so it is not reset twice.
        // On success the id can differ from the one passed in, because ConvertToJpeg may move the
        // job.
        if (id != 0) {
            jpgPTReset(&id, 0);
        }
    }
    *pbyId = id;
    Store(pStatus, status);
    JPGLOG_FOR(fn, 3, "[%s:%d] %s Out: Id=%d, Msg=%d, Status=%d\n", id, static_cast<int>(message),
               static_cast<int>(status));
    return message;
}

} // namespace

JPGCrop* jpgPTCropRecord(unsigned char byId) {
    // Null for an id outside the table. Whether the id is assigned is not looked at; jpgPTIdInUse
    // tells that.
    return byId < JPG_CROP_RECORDS ? &jpgCrop[byId] : nullptr;
}

int jpgPTIdInUse(unsigned char byId) {
    return byId < JPG_CROP_RECORDS ? static_cast<int>(pnPTJpegId[byId].load(std::memory_order_acquire)) : 0;
}

long jpgPTMaxStripLines(long lWidth, long lBitsPerPixel, unsigned char byQuality) {
    const long blocks = std::max<long>((lWidth + 7) / 8, 1);
    // The quality byte also decides the sampling. Colour with this bit set has MCUs of 16 lines,
    // other strips of 8.
    const long mcuHeight = lBitsPerPixel != 8 && (jpgSamplingOfByte(byQuality) & 0x10) != 0 ? 16 : 8;
    // At 2480 pixels a line has 310 blocks and 65535 / 310 = 211 block rows, so 1688 lines; with
    // 16-line MCUs this is cut to 1680. Whole MCU rows are needed for strips to join.
    long lines = std::min(kMaxBlocksPerStrip / blocks * 8, kMaxEncodedStripLines);
    lines -= lines % mcuHeight;
    // A line so wide that the division gives 0 still gets one MCU row.
    return std::max(lines, mcuHeight);
}

long jpgPTAssignedImageId(unsigned char* pbyJPGImageId, long* pStatus) {
    JPGLOG(3, "[%s:%d] %s In: pbyJPGImageId=%p\n", static_cast<void*>(pbyJPGImageId));
    if (pbyJPGImageId == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!Illegal pointer=%p\n", static_cast<void*>(pbyJPGImageId));
        return Fail(PT_MSG_BAD_BUFFERS, PT_STATUS_NULL_POINTER, pStatus);
    }
    // The job the byte names is freed first, so the byte must hold 0 or an id of the caller's own.
    jpgPTReset(pbyJPGImageId, 0);
    for (int pass = 0; pass < kAssignPasses; ++pass) {
        // Starts at 1, because 0 means no job.
        for (int id = 1; id <= JPG_CROP_MAX_JOB_ID; ++id) {
            // Set anew for each id, since a failed compare-and-swap writes the value it found into
            // it.
            u32 free = 0;
            if (pnPTJpegId[id].compare_exchange_strong(free, 1, std::memory_order_acq_rel)) {
                ClearRecord(&jpgCrop[id]);
                *pbyJPGImageId = static_cast<unsigned char>(id);
                JPGLOG(3, "[%s:%d] %s Out: Id=%d\n", id);
                return Fail(PT_MSG_OK, PT_STATUS_OK, pStatus);
            }
        }
        if (*pbyJPGImageId != 0) {
            return Fail(PT_MSG_OK, PT_STATUS_OK, pStatus);
        }
    }
    JPGLOG(1, "[%s:%d] %s Error!!Busy...\n");
    return Fail(PT_MSG_FAILURE, PT_STATUS_SEQUENCE, pStatus);
}

void jpgPTReset(unsigned char* pbyJPGImageId, long all) {
    JPGLOG(3, "[%s:%d] %s In: pbyJPGImageId=%p, all=%d\n", static_cast<void*>(pbyJPGImageId),
           static_cast<int>(all));
    // Empties every record, including jobs that others still hold.
    if (all != 0) {
        for (int id = 0; id < JPG_CROP_RECORDS; ++id) {
            ResetRecord(id);
        }
    } else if (pbyJPGImageId != nullptr && *pbyJPGImageId >= 1 && *pbyJPGImageId < JPG_CROP_RECORDS) {
        // Record 0 is never assigned: many callers' bytes hold 0 at once, so
        // it is reset only with all the others.
        ResetRecord(*pbyJPGImageId);
    }
    // Zeroed even if no record was reset, so that the byte does not name a released job.
    if (pbyJPGImageId != nullptr) {
        *pbyJPGImageId = 0;
    }
    JPGLOG(3, "[%s:%d] %s Out\n");
}

JPGCropImage* jpgPTCreateImage(unsigned char byJPGImageId, long nImageSize, JPGCropImage* pImage) {
    JPGLOG(3, "[%s:%d] %s In: byJPGImageId=%d, nImageSize=%d\n", byJPGImageId, static_cast<int>(nImageSize));
    if (byJPGImageId >= JPG_CROP_RECORDS || nImageSize < 1 || nImageSize > kMaxImageBytes) {
        return nullptr;
    }
    auto* image =
        static_cast<JPGCropImage*>(AllocateMemoryInternal(nullptr, sizeof(JPGCropImage), JPG_ALLOC_ZERO));
    if (image == nullptr) {
        JPGLOG(1, "[%s:%d] %s Jpeg low memory. Size = %d.\n", static_cast<int>(sizeof(JPGCropImage)));
        return nullptr;
    }
    *image = JPGCropImage{};
    // The spare bytes lie beyond the capacity kept in nMemorySize, so the size checks do not count
    // on them.
    image->pMemory = static_cast<u8*>(
        AllocateMemoryInternal(nullptr, static_cast<unsigned long>(nImageSize + JPG_CROP_IMAGE_SPARE), 0));
    if (image->pMemory == nullptr) {
        FreeMemoryInternal(image);
        JPGLOG(1, "[%s:%d] %s Low memory. Size = %d.\n", static_cast<int>(nImageSize));
        return nullptr;
    }
    image->nMemorySize = static_cast<i32>(nImageSize);
    JPGCrop* r = &jpgCrop[byJPGImageId];
    // The new image goes before pImage; a null pImage puts it at the end. The job's list owns it
    // from here on.
    if (r->pFirst == nullptr || pImage == r->pFirst) {
        image->pNext = r->pFirst;
        r->pFirst = image;
    } else {
        JPGCropImage* before = r->pFirst;
        // Also stops at the last image when pImage is not in the list, which appends the new one.
        while (before->pNext != nullptr && before->pNext != pImage) {
            before = before->pNext;
        }
        image->pNext = before->pNext;
        before->pNext = image;
    }
    JPGLOG(3, "[%s:%d] %s Out: pImage=%p\n", static_cast<void*>(image));
    return image;
}

long jpgPTDoJpegResize(JPGCropImage* pImage, long nAddSize) {
    if (pImage == nullptr || nAddSize < 0) {
        JPGLOG(1, "[%s:%d] %s Wrong parameters or input.\n");
        return 0;
    }
    if (pImage->nMemorySize < pImage->nImageSize) {
        JPGLOG(1, "[%s:%d] %s Wrong size. nImageSize=%d, nMemorySize=%d\n", pImage->nImageSize,
               pImage->nMemorySize);
        return 0;
    }
    // An nAddSize of 0 passes this by and reallocates to the bytes in use. With 1000 of 1200 bytes
    // used, adding 150 returns here, while adding 300 makes the capacity 1300.
    if (nAddSize != 0 && nAddSize <= pImage->nMemorySize - pImage->nImageSize) {
        return 1;
    }
    const long long capacity = static_cast<long long>(pImage->nImageSize) + nAddSize;
    void* grown = capacity <= kMaxImageBytes
                      ? AllocateMemoryInternal(pImage->pMemory,
                                               static_cast<unsigned long>(capacity + JPG_CROP_IMAGE_SPARE), 0)
                      : nullptr;
    // pMemory and nMemorySize are untouched on failure, so the image keeps its old block.
    if (grown == nullptr) {
        JPGLOG(1, "[%s:%d] %s Memory allocated failed, use the original buffer.\n");
        return 0;
    }
    // The block may have moved, so pointers into the old one must be taken again from pMemory.
    pImage->pMemory = static_cast<u8*>(grown);
    pImage->nMemorySize = static_cast<i32>(capacity);
    return 1;
}

long jpgPTSetInput(unsigned char* pbyId, long lIsRearSide, long lIsJpeg, long lDoDirectJpegOut,
                   long lIsCompactMode, long lIsJpegOut, unsigned char byJpegQuality, const void* pSrc,
                   unsigned long ulSrcJFIFSize, long lBitsPerPixel, long lChannelSeq, long lWidth,
                   long lHeight, long lWidthStep, long lResolutionX, long lResolutionY, long* pStatus) {
    JPGLOG(3, "[%s:%d] %s In: pbyId=%p, lIsRearSide=%d, lIsJpeg=%d, lDoDirectJpegOut=%d, lIsCompactMode=%d\n",
           static_cast<void*>(pbyId), static_cast<int>(lIsRearSide), static_cast<int>(lIsJpeg),
           static_cast<int>(lDoDirectJpegOut), static_cast<int>(lIsCompactMode));
    JPGLOG(3, "[%s:%d] %s In: lIsJpegOut=%d, byJpegQuality=%d, pSrc=%p, ulSrcJFIFSize=%u\n",
           static_cast<int>(lIsJpegOut), byJpegQuality, pSrc, static_cast<unsigned>(ulSrcJFIFSize));
    JPGLOG(3, "[%s:%d] %s In: lBitsPerPixel=%d, lChannelSeq=%d, lWidth=%d, lHeight=%d, lWidthStep=%d\n",
           static_cast<int>(lBitsPerPixel), static_cast<int>(lChannelSeq), static_cast<int>(lWidth),
           static_cast<int>(lHeight), static_cast<int>(lWidthStep));
    // Without a valid id there is no job to reset, so these early returns bypass EndOfCall.
    if (pbyId == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!Illegal image Id address: pbyId=%p\n", static_cast<void*>(pbyId));
        LogReset(lIsRearSide, PT_MSG_FAILURE, PT_STATUS_SEQUENCE);
        return Fail(PT_MSG_FAILURE, PT_STATUS_SEQUENCE, pStatus);
    }
    // The helpers work on this copy, and the caller's byte is written once, in EndOfCall.
    unsigned char id = *pbyId;
    // Id 0 names no job: its record is never assigned.
    if (id == 0 || id >= JPG_CROP_RECORDS) {
        JPGLOG(1, "[%s:%d] %s Error!!Illegal image Id: byId=%d\n", id);
        LogReset(lIsRearSide, PT_MSG_FAILURE, PT_STATUS_SEQUENCE);
        return Fail(PT_MSG_FAILURE, PT_STATUS_SEQUENCE, pStatus);
    }
    long status = PT_STATUS_OK;
    long message;
    if (pSrc == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!Illegal input buffer: pSrc=%p, ulSrcJFIFSize=%u\n", pSrc,
               static_cast<unsigned>(ulSrcJFIFSize));
        message = PT_MSG_BAD_BUFFERS;
        status = PT_STATUS_BAD_BUFFER;
    } else {
        // Both qualities are kept: the caller's goes unchanged into nested adds, which derive the
        // second one again by the same rule.
        const StripRequest rq{lIsRearSide,    lDoDirectJpegOut,
                              lIsCompactMode, lIsJpegOut,
                              byJpegQuality,  lIsJpegOut != 0 ? byJpegQuality : JPG_CROP_RAW_OUT_QUALITY};
        // A JPEG strip takes its layout from its own header, so the layout arguments are ignored.
        // The id is passed by value because this path does not change it, and by address for raw
        // lines, where a conversion can.
        if (lIsJpeg != 0) {
            message = AddJpegStrip(id, rq, pSrc, ulSrcJFIFSize, &status);
        } else {
            const RawStrip s{static_cast<const u8*>(pSrc),
                             lBitsPerPixel,
                             lChannelSeq,
                             lWidth,
                             lHeight,
                             lWidthStep,
                             lResolutionX,
                             lResolutionY};
            message = AddRawStrip(&id, rq, s, &status);
        }
    }
    return EndOfCall(__func__, pbyId, id, lIsRearSide, message, status, pStatus);
}

long jpgPTFinishInput(unsigned char* pbyId, long lIsRearSide, long lIsJpegOut, unsigned char byJpegQuality,
                      long* pStatus) {
    JPGLOG(3, "[%s:%d] %s In: pbyId=%p, lIsRearSide=%d, lIsJpegOut=%d, byJpegQuality=%d\n",
           static_cast<void*>(pbyId), static_cast<int>(lIsRearSide), static_cast<int>(lIsJpegOut),
           byJpegQuality);
    if (pbyId == nullptr || *pbyId >= JPG_CROP_RECORDS) {
        if (pbyId == nullptr) {
            JPGLOG(1, "[%s:%d] %s Error!!Illegal image Id: pbyId=%p\n", static_cast<void*>(pbyId));
        } else {
            JPGLOG(1, "[%s:%d] %s Error!!Illegal image Id: byId=%d\n", *pbyId);
        }
        LogReset(lIsRearSide, PT_MSG_FAILURE, PT_STATUS_SEQUENCE, __func__);
        return Fail(PT_MSG_FAILURE, PT_STATUS_SEQUENCE, pStatus);
    }
    unsigned char id = *pbyId;
    long message = PT_MSG_OK;
    long status = PT_STATUS_OK;
    if (id == 0) {
        // No job, nothing pending.
        return EndOfCall(__func__, pbyId, id, lIsRearSide, message, status, pStatus);
    }
    JPGCrop* r = &jpgCrop[id];
    // The last lines make a shorter strip. A raw job that was not converted has no buffer, and its
    // images stay as they are.
    if (r->pPendingLines != nullptr && r->nPendingLines >= 1) {
        const StripRequest rq{
            lIsRearSide, lIsJpegOut != 0 ? 1 : 0, 1,
            lIsJpegOut,  byJpegQuality,           lIsJpegOut != 0 ? byJpegQuality : JPG_CROP_RAW_OUT_QUALITY};
        message = EncodePending(&id, rq, &status);
    }
    // Looked up again because the nested add may have changed id.
    r = &jpgCrop[id];
    FreeMemoryInternal(r->pPendingLines);
    // Cleared after the free, so that a later ClearRecord does not free the block a second time.
    r->pPendingLines = nullptr;
    r->nPendingLines = 0;
    // A later pending buffer then works out its strip height afresh from the quality it is given.
    r->nMaxStripLines = 0;
    return EndOfCall(__func__, pbyId, id, lIsRearSide, message, status, pStatus);
}
