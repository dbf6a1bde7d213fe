/*
 * Runs the own JPEG codec behind image ids: slots hold one codec state per id, and the encode and
 * decode calls find their state there. Encoding sets up a state, takes bands of lines in order,
 * builds the JPEG in the state at the last line and hands it over once through a copying call that
 * releases the id. Decoding parses a JPEG into a state, then writes bands in order until the last
 * one releases the id. Failures inside a running band release the id too, so a caller has to start
 * again. EXIF texts are read and inserted directly on JPEG bytes, without any id.
 */
#include "JPGJpegLib.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "JPGDecoder.h"
#include "JPGEncoder.h"
#include "JPGInfoSettings.h"
#include "Public.h"
#include "debug.h"

namespace {

constexpr int kSlots = JPG_MAX_IMAGE_ID + 1; // indexed by image id; id 0 is never assigned
// Sweeps over the slots before an assignment gives up. There is no pause between sweeps, so
// waiting for an id is a short busy loop, not a real wait.
constexpr int kAssignPasses = 1000;

// jpegId[i] belongs to the thread that took slot i; the in-use flag hands it
// over: a release clears the pointer before it clears the flag (release
// order), a take sets the flag before it looks at the pointer (acquire).
JPGCodecState* jpegId[kSlots];
// 0 means free, 1 means taken. This flag alone decides who may touch the pointer of the same
// index.
std::atomic<int> pnJpegId[kSlots];
// 0 until the first reset, which only clears the slots.
std::atomic<int> nLibraryHasReset{0};

// Destroys the state of a taken slot and frees the slot. Calling it on a free slot does nothing,
// so a double release through an old id is harmless as long as no other caller has taken that id
// since.
void ReleaseSlot(int i) {
    // A free slot holds no state: leave it alone, so a release never clears
    // the flag of an id another thread has just taken.
    if (pnJpegId[i].load(std::memory_order_acquire) == 0) {
        return;
    }
    JPGCodecState* state = jpegId[i];
    // Until the first reset has finished, a pointer found here is dropped without being destroyed;
    // afterwards the slot owns its state and the release has to free it.
    if (state != nullptr && nLibraryHasReset.load(std::memory_order_relaxed) != 0) {
        jpgDestroyCodecState(state);
    }
    jpegId[i] = nullptr;
    pnJpegId[i].store(0, std::memory_order_release);
}

// The plain load skips taken slots cheaply; the compare-exchange then settles a race, so that of
// two threads seeing the same 0 just one gets the slot.
bool TakeSlot(int i) {
    int expected = 0;
    return pnJpegId[i].load(std::memory_order_relaxed) == 0 &&
           pnJpegId[i].compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
}

} // namespace

// Releases the image of the id and sets the caller's id to 0. An id of -1 releases every slot;
// other values outside the table release nothing but still become 0. The result is JPGMsg_Ok in
// every case, even for a null pointer, so error paths can call it without a check.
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
    // Set after the releases above, not before, because the very first reset must still see 0 and
    // leave the pointers undestroyed.
    nLibraryHasReset.store(1, std::memory_order_relaxed);
    JPGLOG(4, "[%s:%d] %s Out: pnJPGImageId[0]=%d\n", *pnJPGImageId);
    JPGLOG(4, "[%s:%d] %s MSGOut: %d\n", static_cast<int>(JPGMsg_Ok));
    return JPGMsg_Ok;
}

// Releases whatever the caller's id stands for, then takes the lowest free slot from 1 up. An
// incoming -1 therefore releases all images first. When every sweep finds all slots taken, the
// result is JPGMsg_NoFreeId and the caller's id stays at the 0 the reset left. The new slot holds
// no state yet: the caller must store one through jpgStateSlot.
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
            // The flag is already ours here, so a pointer left in the slot can be destroyed
            // without another thread reading it through this id's slot.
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

// Returns the address of the slot, not the state, so that a caller can store a freshly built state
// in it. Null for an id outside 1 to JPG_MAX_IMAGE_ID and for one that is not taken.
JPGCodecState** jpgStateSlot(int nId) {
    if (nId < 1 || nId > JPG_MAX_IMAGE_ID || pnJpegId[nId].load(std::memory_order_acquire) == 0) {
        return nullptr;
    }
    return &jpegId[nId];
}

// Null has two causes here: the id is not in use, or it was assigned and no state has been stored
// yet. Callers treat both as having no image.
JPGCodecState* jpgGetCodecState(int nId) {
    JPGCodecState** slot = jpgStateSlot(nId);
    return slot != nullptr ? *slot : nullptr;
}

// ---------------------------------------------------------------------------
// Own encoder: set-up, band encoding, copy-out of the finished JFIF, and the
// EXIF insert.
// ---------------------------------------------------------------------------

namespace {

// The entropy-coded segment starts at 2 MiB and grows in steps of at least
// 1 MiB, always keeping room for the worst case of the next MCU row.
constexpr long kECSInitialSize = 0x200000;
constexpr long kECSGrowStep = 0x100000;
constexpr long kBandLines = 16; // every band that does not end the image is a multiple of this
// The largest width or height that the 16-bit size fields of a JPEG frame header can hold.
constexpr long kMaxDimension = 65535;

// Ends a failed set-up: the reset also destroys the state if it is already in its slot, and the
// code passes through so that the caller can return in one step.
long EncoderSetupFail(int* pnJPGImageId, long code) {
    PTJPGResetJpeg(pnJPGImageId);
    return code;
}

// Component layout and tables of a new encoder state.
long SetUpComponents(JPGCodecState* s, long lJpgSampling, long lQuality, int id) {
    // A grey image uses table set 0 alone. A colour image uses set 0 for the first component and
    // set 1 for the other two, which is what the selectors below record.
    const int tables = s->nBytesPerPixel == 1 ? 1 : 2;
    if (s->nBytesPerPixel == 1) {
        s->nComponents = 1;
        s->byHFactor[0] = 1;
        s->byVFactor[0] = 1;
        s->bNoColorTransform = 0;
        s->byQuantSel[0] = 0;
        s->byDCSel[0] = 0;
        s->byACSel[0] = 0;
    } else {
        s->nComponents = 3;
        // Among colour inputs only 24-bit pixels with channel sequence 0 set this flag; 32-bit
        // pixels with sequence 0 leave it at 0.
        s->bNoColorTransform = (s->nBytesPerPixel == 3 && s->nChannelSeq == 0) ? 1 : 0;
        const JPGLumaSampling sampling = jpgSamplingFromCodecValue(lJpgSampling);
        s->byHFactor[0] = static_cast<i8>(jpgSamplingHFactor(sampling));
        s->byVFactor[0] = static_cast<i8>(jpgSamplingVFactor(sampling));
        // The second and third components stay at 1x1, so the sampling is expressed by the factors
        // of the first component alone.
        for (int c = 1; c < 3; ++c) {
            s->byHFactor[c] = 1;
            s->byVFactor[c] = 1;
        }
        s->byQuantSel[0] = 0;
        s->byDCSel[0] = 0;
        s->byACSel[0] = 0;
        for (int c = 1; c < 3; ++c) {
            s->byQuantSel[c] = 1;
            s->byDCSel[c] = 1;
            s->byACSel[c] = 1;
        }
    }
    JPGQuantTable* quant[2] = {nullptr, nullptr};
    JPGHuffTable* dc[2] = {nullptr, nullptr};
    JPGHuffTable* ac[2] = {nullptr, nullptr};
    // Each set needs a quantisation table, a DC table and an AC table. After a failure the later
    // steps are skipped and r keeps the first error. Tables already prepared belong to the state
    // and go with it when the caller resets the id.
    for (int t = 0; t < tables; ++t) {
        long r = jpgPrepareQuantTb(s, t, &quant[t]);
        if (r == JPGMsg_Ok) {
            r = jpgPrepareHuffTb(s, JPG_HUFF_DC, t, &dc[t]);
        }
        if (r == JPGMsg_Ok) {
            r = jpgPrepareHuffTb(s, JPG_HUFF_AC, t, &ac[t]);
        }
        if (r != JPGMsg_Ok) {
            JPGLOG(1, "[%s:%d] %s Error!!ID=%d, MSGOut: %d, Allocate size: %d\n", id, static_cast<int>(r),
                   static_cast<int>(sizeof(JPGHuffTable)));
            return r;
        }
    }
    // The MCU covers 8 pixels per unit of the largest factor. With a first component of 2x1 and
    // the others 1x1, hMax is 2 and vMax is 1, so an MCU is 16 pixels wide and 8 high.
    int hMax = 1;
    int vMax = 1;
    for (int c = 0; c < s->nComponents; ++c) {
        hMax = s->byHFactor[c] > hMax ? s->byHFactor[c] : hMax;
        vMax = s->byVFactor[c] > vMax ? s->byVFactor[c] : vMax;
    }
    s->nMCUWidth = 8 * hMax;
    s->nMCUHeight = 8 * vMax;
    // How many pixels one sample of the component spans. For 2x1 the first component gets steps 1
    // and 1, the others 2 across and 1 down. This needs the final maxima, hence the second loop.
    for (int c = 0; c < s->nComponents; ++c) {
        s->byHStep[c] = static_cast<i8>(hMax / s->byHFactor[c]);
        s->byVStep[c] = static_cast<i8>(vMax / s->byVFactor[c]);
    }
    // For a grey image the second entry stays null, as do dc[1] and ac[1]; the fill functions are
    // told in this way that there is no second set.
    u8* steps[2] = {quant[0]->byTable, quant[1] != nullptr ? quant[1]->byTable : nullptr};
    long r = jpgInitBaselineDCTQuantTb(steps, static_cast<i32>(lQuality));
    if (r >= JPGMsg_Ok) {
        r = jpgInitBaselineDCTHuffmanTb(dc, ac);
    }
    if (r >= JPGMsg_Ok) {
        // Comes last because it works on the tables that the two calls before have filled.
        r = jpgBuildCodecTables(s, 1, 11);
    }
    return r;
}

} // namespace

// Sets up an encoding and leaves its id in *pnJPGImageId; lines follow through PTJPGWriteStrip or
// PTJPGWriteImage. Arguments are checked before anything is released, so a refused call leaves the
// former image and id as they were. Once the checks pass, the former image is gone even if the
// set-up fails later.
long PTJPGJpegEncoder(int* pnJPGImageId, long lCompactMode, long lJpgSampling, long lQuality,
                      long bitsPerPixel, long channelSeq, long width, long height, long xResolution,
                      long yResolution) {
    JPGLOG(3, "[%s:%d] %s In\n");
    JPGLOG(3, "[%s:%d] %s In: pnJPGImageId=%p\n", static_cast<void*>(pnJPGImageId));
    JPGLOG(3, "[%s:%d] %s In: lCompactMode=%d\n", static_cast<int>(lCompactMode));
    JPGLOG(3, "[%s:%d] %s In: lJpgSampling=%d\n", static_cast<int>(lJpgSampling));
    JPGLOG(3, "[%s:%d] %s In: lQuality=%d\n", static_cast<int>(lQuality));
    JPGLOG(3, "[%s:%d] %s In: bitsPerPixel=%d\n", static_cast<int>(bitsPerPixel));
    JPGLOG(3, "[%s:%d] %s In: channelSeq=%d\n", static_cast<int>(channelSeq));
    JPGLOG(3, "[%s:%d] %s In: width=%d\n", static_cast<int>(width));
    JPGLOG(3, "[%s:%d] %s In: height=%d\n", static_cast<int>(height));
    JPGLOG(3, "[%s:%d] %s In: xResolution=%d\n", static_cast<int>(xResolution));
    JPGLOG(3, "[%s:%d] %s In: yResolution=%d\n", static_cast<int>(yResolution));
    long code = JPGMsg_Ok;
    // The order of the tests decides the code when several arguments are bad: a quality of 101
    // with a width of 70000 reports JPGMsg_BadArgument, the width alone JPGMsg_Unsupported.
    if (pnJPGImageId == nullptr) {
        code = JPGMsg_BadArgument;
    } else if (jpgSamplingFromCodecValue(lJpgSampling) == JPGLumaSampling::Refused) {
        code = JPGMsg_BadArgument;
    } else if (lQuality < 0 || lQuality > 100) {
        code = JPGMsg_BadArgument;
    } else if (bitsPerPixel != 8 && bitsPerPixel != 24 && bitsPerPixel != 32) {
        code = JPGMsg_Unsupported;
    } else if (channelSeq >= 6 || width > kMaxDimension || height > kMaxDimension) {
        code = JPGMsg_Unsupported;
    } else if (width < 1 || height < 0) {
        code = JPGMsg_BadArgument;
    }
    if (code != JPGMsg_Ok) {
        JPGLOG(1, "[%s:%d] %s Error!!MSGOut: %d\n", static_cast<int>(code));
        return code;
    }
    JPGLOG(3, "[%s:%d] %s In: pnJPGImageId[0]=%d\n", *pnJPGImageId);
    // Height 0 is accepted here and stands for the maximum, so the state expects 65535 lines and
    // the encoding ends only when that line is reached.
    if (height == 0) {
        height = kMaxDimension;
    }
    PTJPGResetJpeg(pnJPGImageId);
    code = jpgAssignImageId(pnJPGImageId);
    if (code != JPGMsg_Ok) {
        return code;
    }
    const int id = *pnJPGImageId;
    JPGCodecState** slot = jpgStateSlot(id);
    JPGCodecState* s = jpgCreateCodecState();
    // The state is not in its slot yet, so the reset in EncoderSetupFail would not find it; it has
    // to be destroyed here. From the assignment below on, the slot owns it and a reset is enough.
    if (slot == nullptr || s == nullptr) {
        jpgDestroyCodecState(s);
        JPGLOG(1, "[%s:%d] %s Error!!ID=%d, MSGOut: %d, Allocate size: %d\n", id,
               static_cast<int>(JPGMsg_NoMemory), static_cast<int>(sizeof(JPGCodecState)));
        return EncoderSetupFail(pnJPGImageId, JPGMsg_NoMemory);
    }
    *slot = s;
    s->bCompactMode = lCompactMode != 0 ? 1 : 0;
    s->nBytesPerPixel = static_cast<i32>(bitsPerPixel / 8);
    s->nChannelSeq = static_cast<i32>(channelSeq);
    s->nPrecision = 8;
    s->nWidth = static_cast<i32>(width);
    s->nHeight = static_cast<i32>(height);
    s->nXResolution = static_cast<i32>(xResolution);
    s->nYResolution = static_cast<i32>(yResolution);
    // 0xC0 is the SOF0 marker, baseline sequential DCT with Huffman coding, which goes with the
    // precision of 8 bits set above.
    s->nSOFMarker = 0xC0;
    code = SetUpComponents(s, lJpgSampling, lQuality, id);
    if (code < JPGMsg_Ok) {
        return EncoderSetupFail(pnJPGImageId, code);
    }
    // The strip count is handed over by address; PTJPGWriteStrip refuses a state whose count is
    // below 1 or whose first segment is null.
    s->pFirstECS = jpgAllocateFirstECS(&s->nStripCount, kECSInitialSize, kECSGrowStep);
    if (s->pFirstECS == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!ID=%d, MSGOut: %d, Allocate ECS\n", id,
               static_cast<int>(JPGMsg_NoMemory));
        return EncoderSetupFail(pnJPGImageId, JPGMsg_NoMemory);
    }
    s->pCurrentECS = s->pFirstECS;
    s->nStripMCUCount = 0;
    // The line the next band must start at. PTJPGWriteStrip compares it with lPosY and moves it on
    // after each band.
    s->nEncodedLines = 0;
    JPGLOG(3, "[%s:%d] %s Out: pnJPGImageId[0]=%d\n", *pnJPGImageId);
    JPGLOG(3, "[%s:%d] %s MSGOut: %d\n", static_cast<int>(JPGMsg_Ok));
    return JPGMsg_Ok;
}

namespace {

// A failed band gives up the whole encoding: the id is released and the size becomes 0, since the
// entropy-coded data cannot be resumed from the middle of a band. withId must be false when
// pnJPGImageId is null, because the log line reads the id through it.
long StripFail(int* pnJPGImageId, unsigned long* pulJFIFSize, long code, bool withId) {
    if (withId) {
        JPGLOG(1, "[%s:%d] %s Error!!ID=%d, MSGOut: %d\n", *pnJPGImageId, static_cast<int>(code));
    } else {
        JPGLOG(1, "[%s:%d] %s Error!!MSGOut: %d\n", static_cast<int>(code));
    }
    PTJPGResetJpeg(pnJPGImageId);
    if (pulJFIFSize != nullptr) {
        *pulJFIFSize = 0;
    }
    return code;
}

// Grows the segment so that the worst case of the next MCU row fits.
bool EnsureRowRoom(JPGECSRecord* r, long rowWorst) {
    // The growth step is the larger of 1 MiB and the row's worst case, so one step is enough for a
    // very wide image too. The record takes the new pointer and size only after a successful
    // allocation.
    long capacity = r->nSize;
    const long step = rowWorst > kECSGrowStep ? rowWorst : kECSGrowStep;
    u8* data = jpgAllocateECSData(r->pData, r->nBytePos, &capacity, kECSInitialSize, step);
    if (data == nullptr) {
        return false;
    }
    r->pData = data;
    r->nSize = static_cast<i32>(capacity);
    return true;
}

// One band's encoding work on a state.
struct BandEncoder {
    JPGCodecState* s;
    JPGECSRecord* r;
    JPGSamplingFn sample;
    // Byte positions of the colour channels inside one pixel, filled by jpgGetRGBChannelSequence
    // for the state's pixel size and channel sequence.
    unsigned offsets[4];
    // Image width in pixels, rounded up to whole MCUs.
    long paddedWidth;
    // Bytes per line of the padded work buffer.
    long workStride;
    // Upper bound in bytes for one encoded MCU row.
    long rowWorst;

    // Goes through one MCU row from left to right: the sampling function fills the record's blocks
    // from the pixels, then jpgEncodeMCU appends them at the record's byte and bit position. That
    // position and the DC predictors live in the record and carry over to the next row, so rows
    // must be encoded in image order. src must offer paddedWidth pixels on nMCUHeight lines.
    long EncodeRow(const u8* src, long stride) {
        const long bpp = s->nBytesPerPixel;
        for (long x = 0; x < paddedWidth; x += s->nMCUWidth) {
            sample(s->bNoColorTransform, src + x * bpp, r->Block, bpp, offsets, stride, s->nComponents,
                   s->nMCUWidth, s->nMCUHeight, jpgR, jpgG, jpgB, JPG_YCC_SHIFT, s->byHStep, s->byVStep);
            const long code = jpgEncodeMCU(r, &r->nBytePos, &r->nBitPos, s, r->Block, r->nDCPred);
            if (code != JPGMsg_Ok) {
                return code;
            }
        }
        return JPGMsg_Ok;
    }
};

} // namespace

// Encodes one band of lines into the state's segment. Bands before the last return with the
// segment left open; the one that reaches the image height closes it, builds the finished JPEG in
// the state and reports its size. The JPEG then waits under the id for PTJPGReadJFIF.
long PTJPGWriteStrip(int* pnJPGImageId, const u8* pBuffer, long lPosY, long lLinesNum, long lBytesPerLine,
                     unsigned long* pulJFIFSize) {
    JPGLOG(3, "[%s:%d] %s In\n");
    JPGLOG(3, "[%s:%d] %s In: pnJPGImageId=%p\n", static_cast<void*>(pnJPGImageId));
    JPGLOG(3, "[%s:%d] %s In: pBuffer=%p\n", static_cast<const void*>(pBuffer));
    JPGLOG(3, "[%s:%d] %s In: lPosY=%d\n", static_cast<int>(lPosY));
    JPGLOG(3, "[%s:%d] %s In: lLinesNum=%d\n", static_cast<int>(lLinesNum));
    JPGLOG(3, "[%s:%d] %s In: lBytesPerLine=%d\n", static_cast<int>(lBytesPerLine));
    JPGLOG(3, "[%s:%d] %s In: pulJFIFSize=%p\n", static_cast<void*>(pulJFIFSize));
    // Cleared on the first band only; later bands leave the caller's value alone until the
    // encoding finishes or fails.
    if (pulJFIFSize != nullptr && lPosY < 1) {
        *pulJFIFSize = 0;
    }
    if (pnJPGImageId == nullptr) {
        return StripFail(pnJPGImageId, pulJFIFSize, JPGMsg_BadArgument, false);
    }
    JPGLOG(3, "[%s:%d] %s In: pnJPGImageId[0]=%d\n", *pnJPGImageId);
    JPGCodecState* s = jpgGetCodecState(*pnJPGImageId);
    if (s == nullptr) {
        return StripFail(pnJPGImageId, pulJFIFSize, JPGMsg_NoImage, true);
    }
    if (s->nWidth < 1 || s->nWidth > kMaxDimension || s->nHeight < 1 || s->nHeight > kMaxDimension) {
        return StripFail(pnJPGImageId, pulJFIFSize, JPGMsg_Unsupported, true);
    }
    const long height = s->nHeight;
    // A band that stops short of the image end must hold a multiple of 16 lines. MCUs are 8 or 16
    // lines high, so such a band never ends inside an MCU row. For a height of 100, a band of 48
    // lines may be followed by the remaining 52. A band of 0 lines passes and encodes nothing.
    if (pBuffer == nullptr || lPosY < 0 || lPosY >= height || lLinesNum < 0 || lLinesNum > height ||
        (lPosY + lLinesNum < height && lLinesNum % kBandLines != 0) || pulJFIFSize == nullptr) {
        return StripFail(pnJPGImageId, pulJFIFSize, JPGMsg_BadArgument, true);
    }
    // Bands come in order: each one starts right after the one before, so
    // every MCU row is encoded once and read only from its own band.
    if (lPosY != s->nEncodedLines) {
        return StripFail(pnJPGImageId, pulJFIFSize, JPGMsg_BadArgument, true);
    }
    const long endY = lPosY + lLinesNum < height ? lPosY + lLinesNum : height;

    BandEncoder band{};
    band.s = s;
    long code =
        jpgGetRGBChannelSequence(s->nBytesPerPixel, static_cast<unsigned long>(s->nChannelSeq), band.offsets);
    if (code != JPGMsg_Ok) {
        return StripFail(pnJPGImageId, pulJFIFSize, code, true);
    }
    band.r = s->pCurrentECS;
    if (s->pFirstECS == nullptr || s->nStripCount < 1 || band.r == nullptr) {
        return StripFail(pnJPGImageId, pulJFIFSize, JPGMsg_NoImage, true);
    }
    const long bpp = s->nBytesPerPixel;
    // A shorter stride would make neighbouring lines overlap and let the last line be read past
    // the end of the buffer.
    if (lBytesPerLine < bpp * s->nWidth) {
        return StripFail(pnJPGImageId, pulJFIFSize, JPGMsg_BadArgument, true);
    }
    // One segment for the whole image, no restart interval.
    s->nStripMCUCount = 0;
    // Called ahead of the row loop because EncodeRow hands jpgR, jpgG and jpgB to the sampling
    // function for every MCU.
    if (s->nComponents > 1) {
        jpgGetRGBToYCbCrTables();
    }
    band.sample = s->nComponents == 1 ? jpgSampling_C1 : jpgSampling_C3;
    // Blocks per MCU are the sum of the factor products: 4 + 1 + 1 = 6 for a 2x2 first component,
    // 1 for grey. Components the image does not have get 0, so that nothing of them is counted.
    long blocksPerMCU = 0;
    for (int c = 0; c < JPG_MAX_COMPONENTS; ++c) {
        band.r->Block[c].nBlockCount = c < s->nComponents ? s->byHFactor[c] * s->byVFactor[c] : 0;
        blocksPerMCU += band.r->Block[c].nBlockCount;
    }
    const long mcuW = s->nMCUWidth;
    const long mcuH = s->nMCUHeight;
    // For a width of 100, 3 bytes per pixel and 16-pixel MCUs with 6 blocks: paddedWidth is 112,
    // workStride 336, and the worst case is 7 MCUs x 6 blocks = 42 times JPG_MAX_BLOCK_BYTES.
    band.paddedWidth = (s->nWidth + mcuW - 1) / mcuW * mcuW;
    band.workStride = bpp * band.paddedWidth;
    band.rowWorst = band.paddedWidth / mcuW * blocksPerMCU * JPG_MAX_BLOCK_BYTES;
    const long workSize = band.workStride * mcuH;
    // Holds one padded MCU row and is reused for every row of the band. The loop below leaves by
    // break or by its condition, not by return, so that the single free after it is reached on
    // failures too.
    u8* work = static_cast<u8*>(jpgAllocateRetry(nullptr, workSize));
    if (work == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!ID=%d, MSGOut: %d, Allocate size: %d\n", *pnJPGImageId,
               static_cast<int>(JPGMsg_NoMemory), static_cast<int>(workSize));
        return StripFail(pnJPGImageId, pulJFIFSize, JPGMsg_NoMemory, true);
    }
    // With a width of whole MCUs, full rows can be sampled straight from the caller's buffer and
    // the copy is saved.
    const bool direct = s->nWidth % mcuW == 0;
    long y = lPosY;
    code = JPGMsg_Ok;
    while (code == JPGMsg_Ok && y < endY) {
        const long lines = endY - y < mcuH ? endY - y : mcuH; // fewer only in the image's last row
        const u8* src = pBuffer + (y - lPosY) * lBytesPerLine;
        long stride = lBytesPerLine;
        // Copies the row into the padded buffer when it lacks pixels at the right or lines at the
        // bottom. Without it the sampling would run into the next line's bytes, or past the
        // caller's buffer on the last row.
        if (!direct || lines < mcuH) {
            jpgSetBuffer(src, work, 8, bpp, s->nWidth, lines, lBytesPerLine, band.paddedWidth, mcuH,
                         band.workStride);
            src = work;
            stride = band.workStride;
        }
        // Done before each row because EncodeRow makes no room itself; the segment may move here,
        // which is why the record is read afresh on every use.
        if (!EnsureRowRoom(band.r, band.rowWorst)) {
            JPGLOG(1, "[%s:%d] %s Error!!ID=%d, MSGOut: %d, Allocate ECS\n", *pnJPGImageId,
                   static_cast<int>(JPGMsg_NoMemory));
            code = JPGMsg_NoMemory;
            break;
        }
        code = band.EncodeRow(src, stride);
        y += lines;
    }
    FreeMemoryInternal(work);
    if (code != JPGMsg_Ok) {
        return StripFail(pnJPGImageId, pulJFIFSize, code, true);
    }
    // Moves on only after the whole band is encoded; the next call must pass exactly this line as
    // lPosY.
    s->nEncodedLines = static_cast<i32>(endY);
    if (endY < height) {
        JPGLOG(3, "[%s:%d] %s Out: pnJPGImageId[0]=%d\n", *pnJPGImageId);
        JPGLOG(3, "[%s:%d] %s MSGOut: %d\n", static_cast<int>(JPGMsg_Ok));
        return JPGMsg_Ok;
    }
    // The last line: close the segment and build the file.
    band.r->nSize = band.r->nBytePos + (band.r->nBitPos > 0 ? 1 : 0);
    code = jpgWriteJFIFInfo(s);
    if (code != JPGMsg_Ok) {
        return StripFail(pnJPGImageId, pulJFIFSize, code, true);
    }
    *pulJFIFSize = s->nJFIFSize;
    // The segment data is needed until jpgWriteJFIFInfo has built the file, and no longer.
    // Clearing the pointers keeps the later destruction of the state from meeting freed memory and
    // leaves just the finished JPEG under the id.
    jpgFreeECS(s->pFirstECS);
    s->pFirstECS = nullptr;
    s->pCurrentECS = nullptr;
    s->nStripCount = 0;
    s->nStripIndex = 0;
    JPGLOG(3, "[%s:%d] %s Out: *pulJFIFSize=%ld\n", static_cast<long>(*pulJFIFSize));
    JPGLOG(3, "[%s:%d] %s Out: pnJPGImageId[0]=%d\n", *pnJPGImageId);
    JPGLOG(3, "[%s:%d] %s MSGOut: %d\n", static_cast<int>(JPGMsg_Ok));
    return JPGMsg_Ok;
}

// Encodes the whole image as one band of the height given at set-up, so pBuffer must hold that
// many lines. An encoding that was set up with height 0 would need 65535 lines here. A missing
// image is refused without touching the caller's id.
long PTJPGWriteImage(int* pnJPGImageId, const u8* pBuffer, long lBytesPerLine, unsigned long* pulJFIFSize) {
    JPGLOG(3, "[%s:%d] %s In\n");
    if (pnJPGImageId == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!MSGOut: %d\n", static_cast<int>(JPGMsg_BadArgument));
        return JPGMsg_BadArgument;
    }
    const JPGCodecState* s = jpgGetCodecState(*pnJPGImageId);
    if (s == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!ID=%d, MSGOut: %d\n", *pnJPGImageId, static_cast<int>(JPGMsg_NoImage));
        return JPGMsg_NoImage;
    }
    const long code = PTJPGWriteStrip(pnJPGImageId, pBuffer, 0, s->nHeight, lBytesPerLine, pulJFIFSize);
    JPGLOG(3, "[%s:%d] %s MSGOut: %d\n", static_cast<int>(code));
    return code;
}

// Set-up and whole-image encoding in one call. On success the id stays in use and *pulJFIFSize
// tells how large a buffer PTJPGReadJFIF needs. Unlike PTJPGJpegEncoder it insists on a height of
// at least 1, because the buffer's line count has to be known.
long PTJPGJpegEncoderImage(int* pnJPGImageId, const u8* pBuffer, long lCompactMode, long lJpgSampling,
                           long lQuality, long bitsPerPixel, long channelSeq, long width, long height,
                           long lBytesPerLine, long xResolution, long yResolution,
                           unsigned long* pulJFIFSize) {
    JPGLOG(3, "[%s:%d] %s In\n");
    if (pulJFIFSize != nullptr) {
        *pulJFIFSize = 0;
    }
    long code = JPGMsg_Ok;
    if (pnJPGImageId == nullptr || pBuffer == nullptr ||
        jpgSamplingFromCodecValue(lJpgSampling) == JPGLumaSampling::Refused || lQuality > 100) {
        code = JPGMsg_BadArgument;
    } else if ((bitsPerPixel != 8 && bitsPerPixel != 24 && bitsPerPixel != 32) || channelSeq >= 6 ||
               width > kMaxDimension || height > kMaxDimension) {
        code = JPGMsg_Unsupported;
    } else if (width < 1 || height < 1 || pulJFIFSize == nullptr) {
        code = JPGMsg_BadArgument;
    }
    if (code != JPGMsg_Ok) {
        JPGLOG(1, "[%s:%d] %s Error!!MSGOut: %d\n", static_cast<int>(code));
        return code;
    }
    code = PTJPGJpegEncoder(pnJPGImageId, lCompactMode, lJpgSampling, lQuality, bitsPerPixel, channelSeq,
                            width, height, xResolution, yResolution);
    if (code == JPGMsg_Ok) {
        code = PTJPGWriteImage(pnJPGImageId, pBuffer, lBytesPerLine, pulJFIFSize);
    }
    // The band code has already reset the id after its own failures, and a second reset of 0 does
    // nothing. This one is for refusals that leave the id alone, such as a negative quality, which
    // is first caught in PTJPGJpegEncoder.
    if (code != JPGMsg_Ok) {
        PTJPGResetJpeg(pnJPGImageId);
        *pulJFIFSize = 0;
    }
    JPGLOG(3, "[%s:%d] %s MSGOut: %d\n", static_cast<int>(code));
    return code;
}

// Hands over the finished JPEG. It works once per encoding and only after the last band, because
// the state has no JPEG before that.
long PTJPGReadJFIF(int* pnJPGImageId, u8* pJFIF, unsigned long ulJFIFSize) {
    JPGLOG(3, "[%s:%d] %s In\n");
    JPGLOG(3, "[%s:%d] %s In: pnJPGImageId=%p\n", static_cast<void*>(pnJPGImageId));
    JPGLOG(3, "[%s:%d] %s In: pJFIF=%p\n", static_cast<void*>(pJFIF));
    JPGLOG(3, "[%s:%d] %s In: ulJFIFSize=%ld\n", static_cast<long>(ulJFIFSize));
    if (pnJPGImageId == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!MSGOut: %d\n", static_cast<int>(JPGMsg_BadArgument));
        return JPGMsg_BadArgument;
    }
    JPGLOG(3, "[%s:%d] %s In: pnJPGImageId[0]=%d\n", *pnJPGImageId);
    const JPGCodecState* s = jpgGetCodecState(*pnJPGImageId);
    long code = JPGMsg_Ok;
    // A buffer smaller than the JPEG is refused as a whole, nothing is copied in part. The caller
    // should size it from the value the last band reported.
    if (s == nullptr || s->pJFIF == nullptr || s->nJFIFSize == 0) {
        code = JPGMsg_NoImage;
    } else if (pJFIF == nullptr || ulJFIFSize < s->nJFIFSize) {
        code = JPGMsg_BadArgument;
    }
    if (code == JPGMsg_Ok) {
        std::memcpy(pJFIF, s->pJFIF, s->nJFIFSize);
    } else {
        JPGLOG(1, "[%s:%d] %s Error!!ID=%d, MSGOut: %d\n", *pnJPGImageId, static_cast<int>(code));
    }
    // The id is released in every case: a failed copy loses the image.
    PTJPGResetJpeg(pnJPGImageId);
    JPGLOG(3, "[%s:%d] %s Out: pnJPGImageId[0]=%d\n", *pnJPGImageId);
    JPGLOG(3, "[%s:%d] %s MSGOut: %d\n", static_cast<int>(code));
    return code;
}

namespace {

// A marker segment of the header: its marker code and where it lies.
struct HeaderSegment {
    int nMarker;
    size_t nStart; // position of the FF of its marker
    size_t nEnd;   // position after its last byte
};

// The size test guards the comparison: 2 bytes marker, 2 bytes length and 6 bytes identifier make
// 10. The literal has one written zero and its own terminator, so the 6 compared bytes are "Exif"
// and two zeros.
bool IsExifSegment(const u8* data, const HeaderSegment& seg) {
    return seg.nMarker == 0xE1 && seg.nEnd - seg.nStart >= 10 &&
           std::memcmp(data + seg.nStart + 4, "Exif\0", 6) == 0;
}

// Where the new segment goes (after the first APP0 or APP14, else after SOI)
// and the Exif APP1 segment it replaces (the first one from there on), found
// in the header segments before the scan. -302 when there is no SOI or a
// segment runs past the data.
long FindExifPlace(const u8* data, size_t size, size_t* insertAt, HeaderSegment* replaced,
                   bool* hasReplaced) {
    // Skips any markers before the start of image (0xD8); pos then lies right behind it, which is
    // the default place for the insert.
    int pos = 0;
    long marker;
    do {
        marker = jpgReadJpegTag(data, &pos, size);
    } while (marker >= 0 && marker != 0xD8);
    if (marker < 0) {
        return JPGMsg_DamagedHeader;
    }
    *insertAt = static_cast<size_t>(pos);
    *hasReplaced = false;
    bool appFound = false;
    // Ends at the start of scan (0xDA) or the end of image (0xD9), so entropy-coded data is not
    // searched. Running out of markers also ends the loop, and what was found up to then counts.
    while ((marker = jpgReadJpegTag(data, &pos, size)) >= 0 && marker != 0xDA && marker != 0xD9) {
        if (!jpgMarkerHasLength(marker)) {
            continue;
        }
        unsigned long end = 0;
        if (!jpgSegmentEnd(data, size, static_cast<unsigned long>(pos), &end)) {
            return JPGMsg_DamagedHeader;
        }
        // pos stands on the length field here, so the marker's FF lies 2 bytes before it.
        const HeaderSegment seg{static_cast<int>(marker), static_cast<size_t>(pos) - 2, end};
        // Jumps over the segment's content, so that bytes inside it which look like a marker are
        // not taken for one.
        pos = static_cast<int>(end);
        // Only the first APP0 or APP14 moves the insert place. With SOI in bytes 0 to 1 and an
        // APP0 from 2 to 19, insertAt goes from 2 to 20, and an Exif segment from 20 on is the one
        // to replace.
        if (!appFound && (marker == 0xE0 || marker == 0xEE)) {
            appFound = true;
            *insertAt = seg.nEnd;
            // An Exif segment before the APP0 or APP14 segment stays.
            *hasReplaced = false;
        } else if (!*hasReplaced && seg.nStart >= *insertAt && IsExifSegment(data, seg)) {
            *replaced = seg;
            *hasReplaced = true;
        }
    }
    return JPGMsg_Ok;
}

// Treats both buffers as half-open ranges, so buffers that merely touch do not overlap. The
// addresses are compared as integers because C++ does not specify the order of pointers into
// different objects.
bool Overlaps(const u8* a, size_t aSize, const u8* b, size_t bSize) {
    const auto aBegin = reinterpret_cast<std::uintptr_t>(a);
    const auto bBegin = reinterpret_cast<std::uintptr_t>(b);
    return aBegin < bBegin + bSize && bBegin < aBegin + aSize;
}

} // namespace

// Writes the source with a new Exif segment into the destination. With a null pEXIFImageInfo it is
// a plain copy that keeps an Exif segment already there. The source must have readable header
// segments in both cases, since the search runs first.
long PTJPGWriteEXIFImageInfo(EXIFIMAGEINFO* pEXIFImageInfo, const u8* pJFIFSrc, long ulJFIFSizeSrc,
                             u8* pJFIFDst, unsigned long ulJFIFCapacityDst, unsigned long* pulJFIFSizeDst) {
    JPGLOG(3, "[%s:%d] %s In\n");
    JPGLOG(3, "[%s:%d] %s In: pEXIFImageInfo=%p\n", static_cast<void*>(pEXIFImageInfo));
    JPGLOG(3, "[%s:%d] %s In: pJFIFSrc=%p\n", static_cast<const void*>(pJFIFSrc));
    JPGLOG(3, "[%s:%d] %s In: ulJFIFSizeSrc=%d\n", static_cast<int>(ulJFIFSizeSrc));
    JPGLOG(3, "[%s:%d] %s In: pJFIFDst=%p\n", static_cast<void*>(pJFIFDst));
    JPGLOG(3, "[%s:%d] %s In: pulJFIFSizeDst=%p\n", static_cast<void*>(pulJFIFSizeDst));
    if (pJFIFSrc == nullptr || ulJFIFSizeSrc <= 0 || pJFIFDst == nullptr || pulJFIFSizeDst == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!MSGOut: %d\n", static_cast<int>(JPGMsg_BadArgument));
        return JPGMsg_BadArgument;
    }
    const size_t srcSize = static_cast<size_t>(ulJFIFSizeSrc);
    size_t insertAt = 0;
    HeaderSegment replaced{};
    bool hasReplaced = false;
    long code = FindExifPlace(pJFIFSrc, srcSize, &insertAt, &replaced, &hasReplaced);
    if (code != JPGMsg_Ok) {
        JPGLOG(1, "[%s:%d] %s Error!!MSGOut: %d\n", static_cast<int>(code));
        return code;
    }
    // The final size is known before a byte is written: a source of 50000 bytes, a new segment of
    // 200 and a replaced one of 150 give 50050.
    size_t outSize = srcSize;
    if (pEXIFImageInfo != nullptr) {
        outSize += jpgEXIFAPP1Size(pEXIFImageInfo);
        if (hasReplaced) {
            outSize -= replaced.nEnd - replaced.nStart;
        }
    }
    // Besides the capacity, the size has to fit 32 bits, because the write position goes to
    // jpgWriteEXIFAPP1 as a u32.
    if (outSize > ulJFIFCapacityDst || outSize > 0xFFFFFFFFu) {
        JPGLOG(1, "[%s:%d] %s Error!!MSGOut: %d\n", static_cast<int>(JPGMsg_BadArgument));
        return JPGMsg_BadArgument;
    }
    // A destination that shares memory with the source is written from a
    // copy of the source.
    const u8* src = pJFIFSrc;
    u8* copy = nullptr;
    // The check takes the full capacity of the destination, not just outSize, so a shared buffer
    // is copied even where the written part would miss the source.
    if (Overlaps(pJFIFSrc, srcSize, pJFIFDst, ulJFIFCapacityDst)) {
        copy = static_cast<u8*>(jpgAllocateRetry(nullptr, static_cast<long>(srcSize)));
        if (copy == nullptr) {
            JPGLOG(1, "[%s:%d] %s Error!!MSGOut: %d, Allocate size: %d\n", static_cast<int>(JPGMsg_NoMemory),
                   static_cast<int>(srcSize));
            return JPGMsg_NoMemory;
        }
        std::memcpy(copy, pJFIFSrc, srcSize);
        src = copy;
    }
    size_t written = 0;
    // Copies source bytes from up to but not including to, and moves the write position on by the
    // same amount.
    auto append = [&](size_t from, size_t to) {
        std::memcpy(pJFIFDst + written, src + from, to - from);
        written += to - from;
    };
    if (pEXIFImageInfo == nullptr) {
        append(0, srcSize);
    } else {
        // The output is put together in order: the head up to the insert place, the segments
        // between it and the old Exif segment, the new segment, then the rest. A new segment thus
        // takes the exact place of the one it replaces; without one, rest equals insertAt and
        // nothing is left out.
        size_t rest = insertAt;
        append(0, insertAt);
        if (hasReplaced) {
            append(insertAt, replaced.nStart);
            rest = replaced.nEnd;
        }
        // The position goes in and comes back moved past the new segment, so it has to be copied
        // back before the rest is appended.
        u32 pos = static_cast<u32>(written);
        code = jpgWriteEXIFAPP1(pEXIFImageInfo, pJFIFDst, &pos);
        written = pos;
        if (code == JPGMsg_Ok) {
            append(rest, srcSize);
        }
    }
    // Runs on success and on failure alike, before the result is looked at. On failure
    // *pulJFIFSizeDst stays unset, although the destination may already hold the head of the file.
    FreeMemoryInternal(copy);
    if (code != JPGMsg_Ok) {
        return code;
    }
    *pulJFIFSizeDst = written;
    JPGLOG(3, "[%s:%d] %s Out: pulJFIFSizeDst[0]=%d\n", static_cast<int>(written));
    JPGLOG(3, "[%s:%d] %s MSGOut: %d\n", static_cast<int>(JPGMsg_Ok));
    return JPGMsg_Ok;
}

// ---- Decoding: loading a JPEG, its frame information, band decoding, EXIF texts ----------

namespace {

// For log lines only: the information-only call may come without an id pointer, and 0 stands in
// for it.
int IdOf(const int* pnJPGImageId) {
    return pnJPGImageId != nullptr ? *pnJPGImageId : 0;
}

// Logs a refusal and returns the code, so that callers can log and return in one expression. It
// leaves the id alone; releasing it is up to the caller.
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

// Fills the outputs from the state; null ones are skipped, so callers can ask for just the values
// they need.
void ReportFrame(const JPGCodecState* s, const JPGFrameOutputs& out) {
    auto put = [](long* field, long value, const char* name) {
        if (field != nullptr) {
            *field = value;
            JPGLOG(3, "[%s:%d] %s Out: *%s=%d\n", name, static_cast<int>(value));
        }
    };
    // Partial MCUs at the right and bottom count as whole ones: 100 x 50 pixels with 16 x 16 MCUs
    // give 7 x 4 = 28. The test before it avoids a division by zero when the state has no MCU
    // size.
    const long long mcus = s->nMCUWidth > 0 && s->nMCUHeight > 0
                               ? static_cast<long long>((s->nHeight + s->nMCUHeight - 1) / s->nMCUHeight) *
                                     ((s->nWidth + s->nMCUWidth - 1) / s->nMCUWidth)
                               : 0;
    // Describes the JPEG, not the output pixels: 8 bits times 3 components gives 24 even if the
    // caller later decodes to 32 bits.
    put(out.bitsPerPixel, static_cast<long>(s->nPrecision) * s->nComponents, "bitsPerPixel");
    put(out.width, s->nWidth, "width");
    put(out.height, s->nHeight, "height");
    put(out.xResolution, s->nXResolution, "xResolution");
    put(out.yResolution, s->nYResolution, "yResolution");
    put(out.mcuCount, static_cast<long>(mcus), "lMCUCount");
    // Counts and MCU sizes below 0 are reported as 0.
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

// Common exit of the decoding calls. It logs the id as it stands at this moment, so a reset has to
// come before it for the log to show the released id.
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

// Parses a JPEG into a new state and, unless only the information is wanted, stores the state
// under a new id for the band decoder. Parsing comes before the id is assigned, so a damaged JPEG
// never takes up a slot. With nDoReadInfoOnly set, the id is left untouched and may be null.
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
    // The outputs are filled before the id is assigned; they hold valid frame values even if no id
    // is free and the call fails.
    if (result >= JPGMsg_Ok) {
        ReportFrame(state, outputs);
        if (!infoOnly) {
            // Also releases the image that the caller's id stood for until now.
            result = jpgAssignImageId(pnJPGImageId);
            if (result >= JPGMsg_Ok) {
                state->pCurrentECS = state->pFirstECS;
                *jpgStateSlot(*pnJPGImageId) = state;
                // The slot owns the state from here on. Returning at once keeps it away from the
                // destruction below, which would leave a dangling pointer in the slot.
                return Finish(pnJPGImageId, JPGMsg_Ok);
            }
        }
    }
    // Reached by every failure past the first check and by a successful information-only call,
    // whose state has served its purpose once the outputs are filled.
    jpgDestroyCodecState(state);
    // A failed load releases the former image of the id as well, so the caller ends with id 0 and
    // not with an older picture.
    if (!infoOnly) {
        PTJPGResetJpeg(pnJPGImageId);
    }
    return Finish(pnJPGImageId, result);
}

// Reports the frame of an image already held under an id. Bits per pixel, width and height are
// required, the other outputs may be null. A refusal does not release the id.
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
    // An id below 1 gives JPGMsg_NoImage, whereas a higher id without a state falls into the next
    // test and gives JPGMsg_BadArgument.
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

// Decodes one band into pBuffer in two steps over the same memory: the component samples first,
// then their conversion to the wanted pixel layout in place. Bands must follow each other without
// gaps, and any refusal after the null check releases the id, so a caller cannot retry a band with
// corrected arguments.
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
    // The refusal helpers run while the argument is evaluated, thus before the reset, and so still
    // log the id that failed.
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
    // The wanted layout is stored in the state on every band, since the checks and the conversion
    // read it from there. For colour output, channel sequence 0 becomes 1; the other values from 1
    // to 5 stay.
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
    // The entropy-coded data is read forward, so a band can neither be skipped nor read twice.
    if (lPosY != jpgNextBandLine(s)) {
        JPGLOG(1, "[%s:%d] %s Error!!ID=%d, MSGOut: %d, band out of order: lPosY=%d\n", *pnJPGImageId,
               static_cast<int>(JPGMsg_BadArgument), static_cast<int>(lPosY));
        return fail(JPGMsg_BadArgument);
    }
    const long decoded = jpgDecodeBandMCUs(s, pBuffer, lPosY, endY, lBytesPerLine);
    // Only the lines actually in the image are converted; buffer lines beyond the image height are
    // left out of the conversion.
    const long lines = endY - lPosY;
    const long converted = jpgConvertYCbCrToRGB(s->bNoColorTransform, pBuffer, pBuffer, s->nPrecision,
                                                s->nComponents, s->nBytesPerPixel, s->nChannelSeq, s->nWidth,
                                                lines, lBytesPerLine, s->nWidth, lines, lBytesPerLine, 12);
    // The conversion runs even when the decoding has failed, but the decoding error takes
    // precedence in the result.
    const long result = decoded < JPGMsg_Ok ? decoded : converted;
    // The band that reaches the last line releases the image, so no separate finishing call is
    // needed and a further call with the returned id 0 gets JPGMsg_NoImage.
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
    // nHeight is read before the call; afterwards the state has been destroyed with its id, so s
    // must not be used again.
    const long result = PTJPGJpegDecoderStrip(pnJPGImageId, pBuffer, lImgBitsPerPixel, lImgChannelSeq, 0,
                                              s->nHeight, lBytesPerLine);
    return Finish(pnJPGImageId, result);
}

namespace {

// Bytes cleared per text field, terminator included; Software and Artist must each be at least
// this large.
constexpr int kEXIFTextSize = 256;

// The Software or Artist text at TIFF offset `offset`, count bytes, all
// inside the TIFF block of `limit` bytes. At most 255 characters are kept,
// so that the field always ends with a terminator.
long ReadExifText(const u8* tiff, unsigned long limit, u32 offset, u32 count, char* field) {
    // Compared in two steps because the 32-bit sum could wrap: offset 0xFFFFFFF0 plus count 0x20
    // would give 0x10 and pass a simple test.
    if (offset > limit || count > limit - offset) {
        JPGLOG(1, "[%s:%d] %s Error!!MSGOut: %d\n", static_cast<int>(JPGMsg_DamagedHeader));
        return JPGMsg_DamagedHeader;
    }
    std::memset(field, 0, kEXIFTextSize);
    // A count of 300 copies 255 bytes and leaves the last byte of the field at the zero from the
    // memset.
    std::memcpy(field, tiff + offset, std::min<size_t>(count, kEXIFTextSize - 1));
    return JPGMsg_Ok;
}

} // namespace

// Looks for the Software and Artist texts in the first APP1 segment of the header. A JPEG without
// usable Exif data is not an error: the result is JPGMsg_Ok and the fields keep their former
// content, so a caller who wants empty texts has to clear them first.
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
        // Reaching the scan, the end of the image or the end of the data without an APP1 means
        // that there are no texts.
        code = jpgReadJpegTagSize(pJFIF, &pos, &length, size);
        if (code < 0 || code == 0xDA || code == 0xD9) {
            return Finish(nullptr, JPGMsg_Ok);
        }
        // The search stops at this first APP1 even if it turns out not to be Exif; a later one is
        // not tried.
        if (code == 0xE1) {
            break;
        }
        // The length counts its own 2 bytes and pos stands on them, so adding it lands on the next
        // marker.
        if (jpgMarkerHasLength(code)) {
            if (static_cast<unsigned long>(pos) + length > size) {
                return Finish(nullptr, JPGMsg_Ok);
            }
            pos += length;
        }
    }
    // 18 bytes are the least that the reads below need: 2 for the length, 6 for the identifier, 8
    // for the TIFF header and 2 for the entry count.
    if (length < 18 || static_cast<unsigned long>(pos) + length > size) {
        return Finish(nullptr, JPGMsg_Ok);
    }
    const u8* payload = pJFIF + pos + 2;
    const unsigned long end = length - 2; // payload bytes
    // A TIFF block states its byte order first: MM for most significant byte first, II for least
    // significant first, each followed by the number 42 in that order.
    const bool msbFirst = std::memcmp(payload + 6, "MM\x00\x2A", 4) == 0;
    const bool lsbFirst = std::memcmp(payload + 6, "II\x2A\x00", 4) == 0;
    if (std::memcmp(payload, "Exif\0\0", 6) != 0 || (!msbFirst && !lsbFirst)) {
        return Finish(nullptr, JPGMsg_Ok);
    }
    // Both functions are chosen by the same flag and have to be changed together, since an entry
    // mixes 2-byte and 4-byte values.
    JPGGetWordFunction word = msbFirst ? jpgGetWord_LittleEndian : jpgGetWord_BigEndian;
    u32 (*dword)(const u8*, i32*) = msbFirst ? jpgGetDWord_LittleEndian : jpgGetDWord_BigEndian;
    const u8* tiff = payload + 6;
    // Size of the TIFF block. Offsets in the entries count from tiff, not from the start of the
    // file, so this is the bound they are checked against.
    const unsigned long limit = end - 6;
    // IFD0 is taken at TIFF offset 8, as the library's own writer puts it.
    i32 at = 8;
    // The read functions move at along; after the count it stands at 10, on the first entry.
    const unsigned entries = word(tiff, &at);
    for (unsigned e = 0; e < entries; ++e) {
        // An entry is 12 bytes: tag 2, type 2, count 4, offset 4. The check is made per entry
        // because the count comes from the data; the first entry at 10 needs a block of at least
        // 22 bytes.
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
            // A text outside the block ends the reading with an error, while a text stored from an
            // earlier entry stays in its field.
            const long r = ReadExifText(tiff, limit, offset, count, field);
            if (r < JPGMsg_Ok) {
                return Finish(nullptr, r);
            }
        }
    }
    return Finish(nullptr, JPGMsg_Ok);
}
