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
