#include "JPGCommon.h"

#include "Public.h"
#include "debug.h"

const u8 pZz2Org[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

namespace {

// Offsets of R, G, B and X for the channel-sequence codes 0 to 5.
constexpr unsigned kChannelOffsets[6][4] = {
    {0, 1, 2, 0}, {0, 1, 2, 0}, {0, 1, 2, 3}, {2, 1, 0, 0}, {2, 1, 0, 3}, {1, 2, 3, 0},
};

} // namespace

void* jpgAllocateRetry(void* p, long size) {
    if (size < 0) {
        return nullptr;
    }
    return AllocateMemoryInternal(p, static_cast<unsigned long>(size), 0);
}

void* jpgAllocateRetryExt(void* p, long size) {
    if (size < 0) {
        return nullptr;
    }
    return AllocateMemory(p, static_cast<unsigned long>(size), 0);
}

long jpgIsBigEndian() {
    return 0;
}

long jpgGetRGBChannelSequence(long channels, unsigned long sequence, unsigned* offsets) {
    JPGLOG(6, "[%s:%d] %s In\n");
    if ((channels != 1 && channels != 3 && channels != 4) || sequence >= 6 || offsets == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!! Wrong parameters.\n");
        return JPGMsg_BadArgument;
    }
    for (long i = 0; i < channels; ++i) {
        offsets[i] = static_cast<unsigned>(i);
    }
    if (channels >= 3) {
        for (int i = 0; i < 4; ++i) {
            offsets[i] = kChannelOffsets[sequence][i];
        }
    }
    JPGLOG(6, "[%s:%d] %s Out\n");
    return JPGMsg_Ok;
}
