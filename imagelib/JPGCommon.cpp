/*
 * Holds the zig-zag table, the channel offset lookup, two allocation fronts and the luma sampling
 * conversions of the JPEG codec. Each sampling conversion goes through JPGLumaSampling: one
 * function turns a plain number into the enum, another turns the enum into the number of the
 * target scale. Unknown input becomes Refused, which the output functions report as a value their
 * own scale does not use. Nothing here keeps state, so the calls need no order.
 */
#include "JPGCommon.h"

#include "Public.h"
#include "debug.h"

// Position 2 holds 8, which is row 1, column 0 of the 8 x 8 block.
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
    // Tested before the cast, since a negative long would turn into a huge unsigned size.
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
    // These identity offsets remain only for one channel; with 3 or 4 the table row below replaces
    // them.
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

JPGLumaSampling jpgSamplingFromQualityByte(unsigned long ulQualityByte) {
    // Bit 7 and the low four bits are masked off: 0x35 gives 3, so H2V2.
    switch ((ulQualityByte >> 4) & 7) {
    case 0:
        return JPGLumaSampling::H2V1;
    case 1:
        return JPGLumaSampling::H1V1;
    case 2:
        return JPGLumaSampling::H1V2;
    case 3:
        return JPGLumaSampling::H2V2;
    default:
        return JPGLumaSampling::Refused;
    }
}

JPGLumaSampling jpgSamplingFromCodecValue(long lValue) {
    if (lValue != 0x00 && lValue != 0x10 && lValue != 0x20 && lValue != 0x30) {
        return JPGLumaSampling::Refused;
    }
    // Bit 5 gives H and bit 4 gives V: 0x10 yields factors 1 and 2, so H1V2.
    return jpgSamplingFromFactors(1 + ((lValue >> 5) & 1), 1 + ((lValue >> 4) & 1));
}

JPGLumaSampling jpgSamplingFromAssemblerCode(long lCode) {
    switch (lCode) {
    case 0:
        return JPGLumaSampling::H1V1;
    // The codec scale reads the same 16 as H1V2, so a number must not pass from one scale to the
    // other unconverted.
    case 16:
        return JPGLumaSampling::H2V1;
    case 32:
        return JPGLumaSampling::H1V2;
    case 48:
        return JPGLumaSampling::H2V2;
    default:
        return JPGLumaSampling::Refused;
    }
}

JPGLumaSampling jpgSamplingFromFactors(long lH, long lV) {
    if ((lH != 1 && lH != 2) || (lV != 1 && lV != 2)) {
        return JPGLumaSampling::Refused;
    }
    if (lH == 1) {
        return lV == 1 ? JPGLumaSampling::H1V1 : JPGLumaSampling::H1V2;
    }
    return lV == 1 ? JPGLumaSampling::H2V1 : JPGLumaSampling::H2V2;
}

long jpgSamplingHFactor(JPGLumaSampling sampling) {
    switch (sampling) {
    case JPGLumaSampling::H1V1:
    case JPGLumaSampling::H1V2:
        return 1;
    case JPGLumaSampling::H2V1:
    case JPGLumaSampling::H2V2:
        return 2;
    default:
        return 0;
    }
}

long jpgSamplingVFactor(JPGLumaSampling sampling) {
    switch (sampling) {
    case JPGLumaSampling::H1V1:
    case JPGLumaSampling::H2V1:
        return 1;
    case JPGLumaSampling::H1V2:
    case JPGLumaSampling::H2V2:
        return 2;
    default:
        return 0;
    }
}

long jpgCodecSamplingValue(JPGLumaSampling sampling) {
    // Must come before the shifts, because the factors of Refused are 0 and would enter them as
    // -1.
    if (sampling == JPGLumaSampling::Refused) {
        return 255;
    }
    // H2V1 gives (2 - 1) << 5 = 0x20.
    return ((jpgSamplingHFactor(sampling) - 1) << 5) | ((jpgSamplingVFactor(sampling) - 1) << 4);
}

long jpgAssemblerSamplingCode(JPGLumaSampling sampling) {
    switch (sampling) {
    case JPGLumaSampling::H1V1:
        return 0;
    case JPGLumaSampling::H2V1:
        return 16;
    case JPGLumaSampling::H1V2:
        return 32;
    case JPGLumaSampling::H2V2:
        return 48;
    default:
        return -1;
    }
}
