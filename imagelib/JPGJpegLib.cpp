#include "JPGJpegLib.h"

#include <atomic>

#include "JPGEncoder.h"
#include "debug.h"

namespace {

constexpr int kSlots = JPG_MAX_IMAGE_ID + 1; // indexed by image id; id 0 is never assigned
constexpr int kAssignPasses = 1000;

// jpegId[i] belongs to the thread that took slot i; the in-use flag hands it
// over: a release clears the pointer before it clears the flag (release
// order), a take sets the flag before it looks at the pointer (acquire).
JPGCodecState* jpegId[kSlots];
std::atomic<int> pnJpegId[kSlots];
// 0 until the first reset, which only clears the slots.
std::atomic<int> nLibraryHasReset{0};

void ReleaseSlot(int i) {
    // A free slot holds no state: leave it alone, so a release never clears
    // the flag of an id another thread has just taken.
    if (pnJpegId[i].load(std::memory_order_acquire) == 0) {
        return;
    }
    JPGCodecState* state = jpegId[i];
    if (state != nullptr && nLibraryHasReset.load(std::memory_order_relaxed) != 0) {
        jpgDestroyCodecState(state);
    }
    jpegId[i] = nullptr;
    pnJpegId[i].store(0, std::memory_order_release);
}

bool TakeSlot(int i) {
    int expected = 0;
    return pnJpegId[i].load(std::memory_order_relaxed) == 0 &&
           pnJpegId[i].compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
}

} // namespace

long PTJPGResetJpeg(int* pnJPGImageId) {
    JPGLOG(4, "[%s:%d] %s In\n");
    if (pnJPGImageId == nullptr) {
        JPGLOG(4, "[%s:%d] %s Message: null image Id pointer.\n");
        return JPGMsg_Ok;
    }
    JPGLOG(4, "[%s:%d] %s In: pnJPGImageId[0]=%d\n", *pnJPGImageId);
    const int id = *pnJPGImageId;
    if (id == -1) {
        for (int i = 0; i < kSlots; ++i) {
            ReleaseSlot(i);
        }
    } else if (id >= 0 && id < kSlots) {
        ReleaseSlot(id);
    }
    *pnJPGImageId = 0;
    nLibraryHasReset.store(1, std::memory_order_relaxed);
    JPGLOG(4, "[%s:%d] %s Out: pnJPGImageId[0]=%d\n", *pnJPGImageId);
    JPGLOG(4, "[%s:%d] %s MSGOut: %d\n", static_cast<int>(JPGMsg_Ok));
    return JPGMsg_Ok;
}

long jpgAssignImageId(int* pnJPGImageId) {
    JPGLOG(4, "[%s:%d] %s In\n");
    if (pnJPGImageId == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!MSGOut: %d\n", static_cast<int>(JPGMsg_BadArgument));
        return JPGMsg_BadArgument;
    }
    PTJPGResetJpeg(pnJPGImageId);
    for (int pass = 0; pass < kAssignPasses; ++pass) {
        for (int i = 1; i < kSlots; ++i) {
            if (!TakeSlot(i)) {
                continue;
            }
            if (jpegId[i] != nullptr) {
                jpgDestroyCodecState(jpegId[i]);
                jpegId[i] = nullptr;
            }
            *pnJPGImageId = i;
            JPGLOG(4, "[%s:%d] %s MSGOut: %d\n", static_cast<int>(JPGMsg_Ok));
            return JPGMsg_Ok;
        }
    }
    JPGLOG(1, "[%s:%d] %s Error!!Busy...MSGOut: %d\n", static_cast<int>(JPGMsg_NoFreeId));
    return JPGMsg_NoFreeId;
}

JPGCodecState** jpgStateSlot(int nId) {
    if (nId < 1 || nId > JPG_MAX_IMAGE_ID || pnJpegId[nId].load(std::memory_order_acquire) == 0) {
        return nullptr;
    }
    return &jpegId[nId];
}

JPGCodecState* jpgGetCodecState(int nId) {
    JPGCodecState** slot = jpgStateSlot(nId);
    return slot != nullptr ? *slot : nullptr;
}

// ---- Decoding: loading a JPEG, its frame information, band decoding, EXIF texts ----------

#include <algorithm>
#include <cstring>

#include "JPGDecoder.h"

namespace {

int IdOf(const int* pnJPGImageId) {
    return pnJPGImageId != nullptr ? *pnJPGImageId : 0;
}

long RefuseBadCall(long code) {
    JPGLOG(1, "[%s:%d] %s Error!!MSGOut: %d\n", static_cast<int>(code));
    return code;
}

long RefuseForId(const int* pnJPGImageId, long code) {
    JPGLOG(1, "[%s:%d] %s Error!!ID=%d, MSGOut: %d\n", IdOf(pnJPGImageId), static_cast<int>(code));
    return code;
}

// The frame information of a parsed state into the outputs that are given.
struct JPGFrameOutputs {
    long* bitsPerPixel;
    long* width;
    long* height;
    long* xResolution;
    long* yResolution;
    long* mcuCount;
    long* stripCount;
    long* stripMCUCount;
    long* mcuWidth;
    long* mcuHeight;
};

void ReportFrame(const JPGCodecState* s, const JPGFrameOutputs& out) {
    auto put = [](long* field, long value, const char* name) {
        if (field != nullptr) {
            *field = value;
            JPGLOG(3, "[%s:%d] %s Out: *%s=%d\n", name, static_cast<int>(value));
        }
    };
    const long long mcus = s->nMCUWidth > 0 && s->nMCUHeight > 0
                               ? static_cast<long long>((s->nHeight + s->nMCUHeight - 1) / s->nMCUHeight) *
                                     ((s->nWidth + s->nMCUWidth - 1) / s->nMCUWidth)
                               : 0;
    put(out.bitsPerPixel, static_cast<long>(s->nPrecision) * s->nComponents, "bitsPerPixel");
    put(out.width, s->nWidth, "width");
    put(out.height, s->nHeight, "height");
    put(out.xResolution, s->nXResolution, "xResolution");
    put(out.yResolution, s->nYResolution, "yResolution");
    put(out.mcuCount, static_cast<long>(mcus), "lMCUCount");
    put(out.stripCount, std::max<long>(s->nStripCount, 0), "lStripCount");
    put(out.stripMCUCount, std::max<long>(s->nStripMCUCount, 0), "lStripMCUCount");
    put(out.mcuWidth, std::max<long>(s->nMCUWidth, 0), "lMCUWidth");
    put(out.mcuHeight, std::max<long>(s->nMCUHeight, 0), "lMCUHeight");
}

void LogOutputPointers(const JPGFrameOutputs& out) {
    JPGLOG(3, "[%s:%d] %s In: bitsPerPixel=%p\n", static_cast<void*>(out.bitsPerPixel));
    JPGLOG(3, "[%s:%d] %s In: width=%p\n", static_cast<void*>(out.width));
    JPGLOG(3, "[%s:%d] %s In: height=%p\n", static_cast<void*>(out.height));
    JPGLOG(3, "[%s:%d] %s In: xResolution=%p\n", static_cast<void*>(out.xResolution));
    JPGLOG(3, "[%s:%d] %s In: yResolution=%p\n", static_cast<void*>(out.yResolution));
    JPGLOG(3, "[%s:%d] %s In: lMCUCount=%p\n", static_cast<void*>(out.mcuCount));
    JPGLOG(3, "[%s:%d] %s In: lStripCount=%p\n", static_cast<void*>(out.stripCount));
    JPGLOG(3, "[%s:%d] %s In: lStripMCUCount=%p\n", static_cast<void*>(out.stripMCUCount));
    JPGLOG(3, "[%s:%d] %s In: lMCUWidth=%p\n", static_cast<void*>(out.mcuWidth));
    JPGLOG(3, "[%s:%d] %s In: lMCUHeight=%p\n", static_cast<void*>(out.mcuHeight));
}

long Finish(int* pnJPGImageId, long result) {
    if (pnJPGImageId != nullptr) {
        JPGLOG(3, "[%s:%d] %s Out: pnJPGImageId[0]=%d\n", *pnJPGImageId);
    }
    JPGLOG(3, "[%s:%d] %s MSGOut: %d\n", static_cast<int>(result));
    return result;
}

// What a band can be written as: grey to one byte, colour to three or four,
// and a four-byte layout only into four-byte pixels.
bool OutputFits(const JPGCodecState* s) {
    const long bytes = s->nBytesPerPixel;
    if (s->nComponents == 1) {
        return bytes == 1;
    }
    if (bytes == 1) {
        return false;
    }
    const long seq = s->nChannelSeq;
    return bytes == 4 || (seq != 2 && seq != 4 && seq != 5);
}

} // namespace

long PTJPGWriteJFIF(int* pnJPGImageId, const u8* pJFIF, long ulJFIFSize, long nDoReadInfoOnly,
                    long* bitsPerPixel, long* width, long* height, long* xResolution, long* yResolution,
                    long* lMCUCount, long* lStripCount, long* lStripMCUCount, long* lMCUWidth,
                    long* lMCUHeight) {
    JPGLOG(3, "[%s:%d] %s In\n");
    JPGLOG(3, "[%s:%d] %s In: pnJPGImageId=%p\n", static_cast<void*>(pnJPGImageId));
    JPGLOG(3, "[%s:%d] %s In: pJFIF=%p\n", static_cast<const void*>(pJFIF));
    JPGLOG(3, "[%s:%d] %s In: ulJFIFSize=%ld\n", ulJFIFSize);
    JPGLOG(3, "[%s:%d] %s In: nDoReadInfoOnly=%d\n", static_cast<int>(nDoReadInfoOnly));
    const JPGFrameOutputs outputs{bitsPerPixel, width,       height,         xResolution, yResolution,
                                  lMCUCount,    lStripCount, lStripMCUCount, lMCUWidth,   lMCUHeight};
    LogOutputPointers(outputs);
    const bool infoOnly = nDoReadInfoOnly != 0;
    if (!infoOnly && pnJPGImageId == nullptr) {
        return Finish(nullptr, RefuseBadCall(JPGMsg_BadArgument));
    }
    if (pnJPGImageId != nullptr) {
        JPGLOG(3, "[%s:%d] %s In: pnJPGImageId[0]=%d\n", *pnJPGImageId);
    }
    long result = JPGMsg_Ok;
    JPGCodecState* state = nullptr;
    if (pJFIF == nullptr || ulJFIFSize <= 0) {
        result = RefuseForId(pnJPGImageId, JPGMsg_BadArgument);
    } else if ((state = jpgCreateCodecState()) == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!ID=%d, MSGOut: %d, Allocate size: %d\n", IdOf(pnJPGImageId),
               static_cast<int>(JPGMsg_NoMemory), static_cast<int>(sizeof(JPGCodecState)));
        result = JPGMsg_NoMemory;
    } else {
        result = jpgReadJFIFInfo(state, pJFIF, static_cast<unsigned long>(ulJFIFSize), nDoReadInfoOnly);
    }
    if (result >= JPGMsg_Ok) {
        ReportFrame(state, outputs);
        if (!infoOnly) {
            result = jpgAssignImageId(pnJPGImageId);
            if (result >= JPGMsg_Ok) {
                state->pCurrentECS = state->pFirstECS;
                *jpgStateSlot(*pnJPGImageId) = state;
                return Finish(pnJPGImageId, JPGMsg_Ok);
            }
        }
    }
    jpgDestroyCodecState(state);
    if (!infoOnly) {
        PTJPGResetJpeg(pnJPGImageId);
    }
    return Finish(pnJPGImageId, result);
}

long PTJPGGetJFIFInfo(int* pnJPGImageId, long* bitsPerPixel, long* width, long* height, long* xResolution,
                      long* yResolution, long* lMCUCount, long* lStripCount, long* lStripMCUCount,
                      long* lMCUWidth, long* lMCUHeight) {
    JPGLOG(3, "[%s:%d] %s In\n");
    JPGLOG(3, "[%s:%d] %s In: pnJPGImageId=%p\n", static_cast<void*>(pnJPGImageId));
    const JPGFrameOutputs outputs{bitsPerPixel, width,       height,         xResolution, yResolution,
                                  lMCUCount,    lStripCount, lStripMCUCount, lMCUWidth,   lMCUHeight};
    LogOutputPointers(outputs);
    if (pnJPGImageId == nullptr) {
        return Finish(nullptr, RefuseBadCall(JPGMsg_BadArgument));
    }
    JPGLOG(3, "[%s:%d] %s In: pnJPGImageId[0]=%d\n", *pnJPGImageId);
    if (*pnJPGImageId < 1) {
        return Finish(pnJPGImageId, RefuseForId(pnJPGImageId, JPGMsg_NoImage));
    }
    const JPGCodecState* state = jpgGetCodecState(*pnJPGImageId);
    if (bitsPerPixel == nullptr || width == nullptr || height == nullptr || state == nullptr) {
        return Finish(pnJPGImageId, RefuseForId(pnJPGImageId, JPGMsg_BadArgument));
    }
    ReportFrame(state, outputs);
    return Finish(pnJPGImageId, JPGMsg_Ok);
}

long PTJPGJpegDecoderStrip(int* pnJPGImageId, u8* pBuffer, long lImgBitsPerPixel, long lImgChannelSeq,
                           long lPosY, long lLinesNum, long lBytesPerLine) {
    JPGLOG(3, "[%s:%d] %s In\n");
    JPGLOG(3, "[%s:%d] %s In: pnJPGImageId=%p\n", static_cast<void*>(pnJPGImageId));
    JPGLOG(3, "[%s:%d] %s In: pBuffer=%p\n", static_cast<void*>(pBuffer));
    JPGLOG(3, "[%s:%d] %s In: lImgBitsPerPixel=%d\n", static_cast<int>(lImgBitsPerPixel));
    JPGLOG(3, "[%s:%d] %s In: lImgChannelSeq=%d\n", static_cast<int>(lImgChannelSeq));
    JPGLOG(3, "[%s:%d] %s In: lPosY=%d\n", static_cast<int>(lPosY));
    JPGLOG(3, "[%s:%d] %s In: lLinesNum=%d\n", static_cast<int>(lLinesNum));
    JPGLOG(3, "[%s:%d] %s In: lBytesPerLine=%d\n", static_cast<int>(lBytesPerLine));
    if (pnJPGImageId == nullptr) {
        return Finish(nullptr, RefuseBadCall(JPGMsg_BadArgument));
    }
    JPGLOG(3, "[%s:%d] %s In: pnJPGImageId[0]=%d\n", *pnJPGImageId);
    auto fail = [pnJPGImageId](long code) {
        PTJPGResetJpeg(pnJPGImageId);
        return Finish(pnJPGImageId, code);
    };
    if ((lImgBitsPerPixel != 8 && lImgBitsPerPixel != 24 && lImgBitsPerPixel != 32) || lImgChannelSeq < 0 ||
        lImgChannelSeq >= 6) {
        return fail(RefuseBadCall(JPGMsg_BadArgument));
    }
    JPGCodecState* s = jpgGetCodecState(*pnJPGImageId);
    if (s == nullptr || s->pFirstECS == nullptr || s->nStripCount < 1 || !jpgCheckDecoderState(s)) {
        return fail(RefuseForId(pnJPGImageId, JPGMsg_NoImage));
    }
    s->nBytesPerPixel = static_cast<i32>(lImgBitsPerPixel / 8);
    s->nChannelSeq = static_cast<i32>(lImgChannelSeq);
    if (s->nBytesPerPixel >= 3 && (lImgChannelSeq < 1 || lImgChannelSeq > 5)) {
        s->nChannelSeq = 1;
    }
    // A band may ask for more lines than are left (they are cut at the image
    // height); before the last line it holds a multiple of 16 lines.
    const bool inImage = lPosY >= 0 && lPosY < s->nHeight && lLinesNum >= 0;
    const long endY = inImage ? lPosY + std::min<long>(lLinesNum, s->nHeight - lPosY) : 0;
    if (pBuffer == nullptr || lBytesPerLine < static_cast<long>(s->nBytesPerPixel) * s->nWidth || !inImage ||
        (lLinesNum % 16 != 0 && endY < s->nHeight)) {
        return fail(RefuseForId(pnJPGImageId, JPGMsg_BadArgument));
    }
    if (!OutputFits(s)) {
        return fail(RefuseForId(pnJPGImageId, JPGMsg_Unsupported));
    }
    if (lPosY != jpgNextBandLine(s)) {
        JPGLOG(1, "[%s:%d] %s Error!!ID=%d, MSGOut: %d, band out of order: lPosY=%d\n", *pnJPGImageId,
               static_cast<int>(JPGMsg_BadArgument), static_cast<int>(lPosY));
        return fail(JPGMsg_BadArgument);
    }
    const long decoded = jpgDecodeBandMCUs(s, pBuffer, lPosY, endY, lBytesPerLine);
    const long lines = endY - lPosY;
    const long converted = jpgConvertYCbCrToRGB(s->bNoColorTransform, pBuffer, pBuffer, s->nPrecision,
                                                s->nComponents, s->nBytesPerPixel, s->nChannelSeq, s->nWidth,
                                                lines, lBytesPerLine, s->nWidth, lines, lBytesPerLine, 12);
    const long result = decoded < JPGMsg_Ok ? decoded : converted;
    if (result < JPGMsg_Ok || endY >= s->nHeight) {
        PTJPGResetJpeg(pnJPGImageId);
    }
    return Finish(pnJPGImageId, result);
}

long PTJPGJpegDecoder(int* pnJPGImageId, u8* pBuffer, long lImgBitsPerPixel, long lImgChannelSeq,
                      long lBytesPerLine) {
    JPGLOG(3, "[%s:%d] %s In\n");
    JPGLOG(3, "[%s:%d] %s In: pnJPGImageId=%p\n", static_cast<void*>(pnJPGImageId));
    JPGLOG(3, "[%s:%d] %s In: pBuffer=%p\n", static_cast<void*>(pBuffer));
    JPGLOG(3, "[%s:%d] %s In: lImgBitsPerPixel=%d\n", static_cast<int>(lImgBitsPerPixel));
    JPGLOG(3, "[%s:%d] %s In: lImgChannelSeq=%d\n", static_cast<int>(lImgChannelSeq));
    JPGLOG(3, "[%s:%d] %s In: lBytesPerLine=%d\n", static_cast<int>(lBytesPerLine));
    if (pnJPGImageId == nullptr) {
        return Finish(nullptr, RefuseBadCall(JPGMsg_BadArgument));
    }
    JPGLOG(3, "[%s:%d] %s In: pnJPGImageId[0]=%d\n", *pnJPGImageId);
    const JPGCodecState* s = jpgGetCodecState(*pnJPGImageId);
    if (s == nullptr) {
        const long code = RefuseForId(pnJPGImageId, JPGMsg_NoImage);
        PTJPGResetJpeg(pnJPGImageId);
        return Finish(pnJPGImageId, code);
    }
    const long result = PTJPGJpegDecoderStrip(pnJPGImageId, pBuffer, lImgBitsPerPixel, lImgChannelSeq, 0,
                                              s->nHeight, lBytesPerLine);
    return Finish(pnJPGImageId, result);
}

namespace {

constexpr int kEXIFTextSize = 256;

// Segments the walk to the Exif APP1 steps over by their length.
bool HasLength(long code) {
    return code >= 0xC0 && !(code >= 0xD0 && code <= 0xD9);
}

// The Software or Artist text at TIFF offset `offset`, count bytes, all
// inside the TIFF block of `limit` bytes.
long ReadExifText(const u8* tiff, unsigned long limit, u32 offset, u32 count, char* field) {
    if (offset > limit || count > limit - offset) {
        JPGLOG(1, "[%s:%d] %s Error!!MSGOut: %d\n", static_cast<int>(JPGMsg_DamagedHeader));
        return JPGMsg_DamagedHeader;
    }
    std::memset(field, 0, kEXIFTextSize);
    std::memcpy(field, tiff + offset, std::min<size_t>(count, kEXIFTextSize));
    return JPGMsg_Ok;
}

} // namespace

long PTJPGReadEXIFImageInfo(EXIFIMAGEINFO* pEXIFImageInfo, const u8* pJFIF, long ulJFIFSize) {
    JPGLOG(3, "[%s:%d] %s In\n");
    JPGLOG(3, "[%s:%d] %s In: pEXIFImageInfo=%p\n", static_cast<void*>(pEXIFImageInfo));
    JPGLOG(3, "[%s:%d] %s In: pJFIF=%p\n", static_cast<const void*>(pJFIF));
    JPGLOG(3, "[%s:%d] %s In: ulJFIFSize=%ld\n", ulJFIFSize);
    if (pEXIFImageInfo == nullptr || pJFIF == nullptr || ulJFIFSize <= 0) {
        return Finish(nullptr, RefuseBadCall(JPGMsg_BadArgument));
    }
    const unsigned long size = static_cast<unsigned long>(ulJFIFSize);
    unsigned pos = 0;
    unsigned length = 0;
    long code = 0;
    do {
        code = jpgReadJpegTagSize(pJFIF, &pos, &length, size);
    } while (code >= 0 && code != 0xD8);
    if (code < 0) {
        return Finish(nullptr, RefuseBadCall(JPGMsg_DamagedHeader));
    }
    // The first APP1 before the scan.
    for (;;) {
        code = jpgReadJpegTagSize(pJFIF, &pos, &length, size);
        if (code < 0 || code == 0xDA || code == 0xD9) {
            return Finish(nullptr, JPGMsg_Ok);
        }
        if (code == 0xE1) {
            break;
        }
        if (HasLength(code)) {
            if (static_cast<unsigned long>(pos) + length > size) {
                return Finish(nullptr, JPGMsg_Ok);
            }
            pos += length;
        }
    }
    if (length < 18 || static_cast<unsigned long>(pos) + length > size) {
        return Finish(nullptr, JPGMsg_Ok);
    }
    const u8* payload = pJFIF + pos + 2;
    const unsigned long end = length - 2; // payload bytes
    const bool msbFirst = std::memcmp(payload + 6, "MM\x00\x2A", 4) == 0;
    const bool lsbFirst = std::memcmp(payload + 6, "II\x2A\x00", 4) == 0;
    if (std::memcmp(payload, "Exif\0\0", 6) != 0 || (!msbFirst && !lsbFirst)) {
        return Finish(nullptr, JPGMsg_Ok);
    }
    JPGGetWordFunction word = msbFirst ? jpgGetWord_LittleEndian : jpgGetWord_BigEndian;
    u32 (*dword)(const u8*, i32*) = msbFirst ? jpgGetDWord_LittleEndian : jpgGetDWord_BigEndian;
    const u8* tiff = payload + 6;
    const unsigned long limit = end - 6;
    // IFD0 is taken at TIFF offset 8, as the library's own writer puts it.
    i32 at = 8;
    const unsigned entries = word(tiff, &at);
    for (unsigned e = 0; e < entries; ++e) {
        if (static_cast<unsigned long>(at) + 12 > limit) {
            return Finish(nullptr, RefuseBadCall(JPGMsg_DamagedHeader));
        }
        const unsigned tag = word(tiff, &at);
        at += 2; // type
        const u32 count = dword(tiff, &at);
        const u32 offset = dword(tiff, &at);
        char* field =
            tag == 0x0131 ? pEXIFImageInfo->Software : (tag == 0x013B ? pEXIFImageInfo->Artist : nullptr);
        if (field != nullptr) {
            const long r = ReadExifText(tiff, limit, offset, count, field);
            if (r < JPGMsg_Ok) {
                return Finish(nullptr, r);
            }
        }
    }
    return Finish(nullptr, JPGMsg_Ok);
}
