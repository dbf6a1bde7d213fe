// Helpers of the own encoder's tests: test images, whole-image and band-wise
// encoding through the codec interface, and the encoder's own quantised blocks
// of an image, gathered MCU by MCU from its sampler and MCU coder over an
// image padded here by repeating the last column and line.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "JPGEncoder.h"
#include "JPGJpegLib.h"

namespace encoder_test {

using Bytes = std::vector<u8>;

// Raw image as the encoder takes it: lines of width x bytes per pixel, with
// `stride` bytes from line to line.
struct Image {
    long lWidth = 0;
    long lHeight = 0;
    long lBytesPerPixel = 0;
    long lStride = 0;
    Bytes byData;
    const u8* Pixel(long x, long y) const { return &byData[y * lStride + x * lBytesPerPixel]; }
};

// Smooth gradients with some noise and a few hard edges: every channel
// different, so that a swapped channel or a misplaced block shows. Bytes of
// the stride beyond the pixels are 0xA5.
inline Image MakeImage(long width, long height, long bytesPerPixel, unsigned seed = 1, long extraStride = 3) {
    Image img;
    img.lWidth = width;
    img.lHeight = height;
    img.lBytesPerPixel = bytesPerPixel;
    img.lStride = width * bytesPerPixel + extraStride;
    img.byData.assign(static_cast<size_t>(img.lStride * height), 0xA5);
    std::mt19937 rng(seed);
    for (long y = 0; y < height; ++y) {
        for (long x = 0; x < width; ++x) {
            u8* p = &img.byData[y * img.lStride + x * bytesPerPixel];
            for (long c = 0; c < bytesPerPixel; ++c) {
                long v = (x * (40 + 30 * c) + y * (25 + 17 * c)) / 4 + static_cast<long>(rng() % 24);
                if (((x / 5 + y / 7 + c) & 3) == 0) {
                    v += 90;
                }
                p[c] = static_cast<u8>(v & 0xFF);
            }
        }
    }
    return img;
}

// An image of zero bytes without padding between lines.
inline Image Blank(long width, long height, long bytesPerPixel) {
    Image img;
    img.lWidth = width;
    img.lHeight = height;
    img.lBytesPerPixel = bytesPerPixel;
    img.lStride = width * bytesPerPixel;
    img.byData.resize(static_cast<size_t>(img.lStride * height));
    return img;
}

// Gentle gradients, a different one in each channel.
inline Image MakeSmooth(long width, long height, long bytesPerPixel) {
    Image img = Blank(width, height, bytesPerPixel);
    for (long y = 0; y < height; ++y) {
        for (long x = 0; x < width; ++x) {
            const long values[4] = {30 + 3 * x + y, 220 - 3 * y + x / 2, 60 + 2 * x + 2 * y, 128};
            for (long c = 0; c < bytesPerPixel; ++c) {
                img.byData[static_cast<size_t>(y * img.lStride + x * bytesPerPixel + c)] =
                    static_cast<u8>(values[c]);
            }
        }
    }
    return img;
}

// Uniform random bytes.
inline Image MakeNoise(long width, long height, long bytesPerPixel, unsigned seed) {
    Image img = Blank(width, height, bytesPerPixel);
    std::mt19937 rng(seed);
    for (u8& b : img.byData) {
        b = static_cast<u8>(rng());
    }
    return img;
}

struct Settings {
    long lSampling = 0x00;
    long lQuality = 75;
    long lChannelSeq = 1;
};

inline long Bits(const Image& img) {
    return img.lBytesPerPixel * 8;
}

// The finished JFIF of a whole-image encoding; empty on failure.
inline Bytes EncodeWhole(const Image& img, const Settings& s, long xRes = 300, long yRes = 300) {
    int id = 0;
    unsigned long size = 0;
    long code = PTJPGJpegEncoderImage(&id, img.byData.data(), 0, s.lSampling, s.lQuality, Bits(img),
                                      s.lChannelSeq, img.lWidth, img.lHeight, img.lStride, xRes, yRes, &size);
    EXPECT_EQ(code, JPGMsg_Ok);
    if (code != JPGMsg_Ok) {
        return {};
    }
    Bytes out(size);
    EXPECT_EQ(PTJPGReadJFIF(&id, out.data(), size), JPGMsg_Ok);
    EXPECT_EQ(id, 0);
    return out;
}

// The same image handed over in bands of `bandLines` lines (the last band
// takes what is left), each band in a buffer of its own so that a read
// outside the band is caught by the sanitizers.
inline Bytes EncodeBands(const Image& img, const Settings& s, long bandLines) {
    int id = 0;
    EXPECT_EQ(PTJPGJpegEncoder(&id, 0, s.lSampling, s.lQuality, Bits(img), s.lChannelSeq, img.lWidth,
                               img.lHeight, 300, 300),
              JPGMsg_Ok);
    unsigned long size = 0;
    for (long y = 0; y < img.lHeight; y += bandLines) {
        const long lines = y + bandLines <= img.lHeight ? bandLines : img.lHeight - y;
        const long lineBytes = img.lWidth * img.lBytesPerPixel;
        Bytes band(static_cast<size_t>(lineBytes * lines));
        for (long i = 0; i < lines; ++i) {
            std::memcpy(&band[i * lineBytes], img.Pixel(0, y + i), static_cast<size_t>(lineBytes));
        }
        const long code = PTJPGWriteStrip(&id, band.data(), y, lines, lineBytes, &size);
        EXPECT_EQ(code, JPGMsg_Ok) << "band at " << y;
        if (code != JPGMsg_Ok) {
            return {};
        }
        if (y + lines < img.lHeight) {
            EXPECT_EQ(size, 0u);
        }
    }
    Bytes out(size);
    EXPECT_EQ(PTJPGReadJFIF(&id, out.data(), size), JPGMsg_Ok);
    return out;
}

// Quantised blocks of one component, on the grid of whole MCUs.
struct ComponentBlocks {
    int nBlocksWide = 0;
    int nBlocksHigh = 0;
    std::vector<i32> nCoef; // 64 per block, natural order, row by row
    const i32* Block(int bx, int by) const {
        return &nCoef[(static_cast<size_t>(by) * nBlocksWide + bx) * 64];
    }
};

struct OwnBlocks {
    std::vector<ComponentBlocks> components;
    u8 bySteps[2][64] = {}; // quantisation tables 0 and 1, natural order
};

// The encoder's own quantised blocks of an image.
inline OwnBlocks OwnQuantisedBlocks(const Image& img, const Settings& set) {
    OwnBlocks out;
    int id = 0;
    const long code = PTJPGJpegEncoder(&id, 0, set.lSampling, set.lQuality, Bits(img), set.lChannelSeq,
                                       img.lWidth, img.lHeight, 300, 300);
    EXPECT_EQ(code, JPGMsg_Ok);
    if (code != JPGMsg_Ok) {
        return out;
    }
    const JPGCodecState* s = jpgGetCodecState(id);
    for (int t = 0; t < 2; ++t) {
        if (s->pQuantTb[t] != nullptr) {
            std::memcpy(out.bySteps[t], s->pQuantTb[t]->byTable, 64);
        }
    }
    const long mcuW = s->nMCUWidth;
    const long mcuH = s->nMCUHeight;
    const long mcusX = (img.lWidth + mcuW - 1) / mcuW;
    const long mcusY = (img.lHeight + mcuH - 1) / mcuH;
    const long bpp = img.lBytesPerPixel;
    const long paddedW = mcusX * mcuW;
    const long paddedH = mcusY * mcuH;
    // Padded copy: the last column and the last line repeated.
    Bytes padded(static_cast<size_t>(paddedW * paddedH * bpp));
    for (long y = 0; y < paddedH; ++y) {
        for (long x = 0; x < paddedW; ++x) {
            const long sx = x < img.lWidth ? x : img.lWidth - 1;
            const long sy = y < img.lHeight ? y : img.lHeight - 1;
            std::memcpy(&padded[(y * paddedW + x) * bpp], img.Pixel(sx, sy), static_cast<size_t>(bpp));
        }
    }
    unsigned offsets[4] = {};
    EXPECT_EQ(jpgGetRGBChannelSequence(bpp, static_cast<unsigned long>(set.lChannelSeq), offsets), JPGMsg_Ok);
    jpgGetRGBToYCbCrTables();
    const JPGSamplingFn sample = s->nComponents == 1 ? jpgSampling_C1 : jpgSampling_C3;
    for (int c = 0; c < s->nComponents; ++c) {
        ComponentBlocks cb;
        cb.nBlocksWide = static_cast<int>(mcusX * s->byHFactor[c]);
        cb.nBlocksHigh = static_cast<int>(mcusY * s->byVFactor[c]);
        cb.nCoef.resize(static_cast<size_t>(cb.nBlocksWide) * cb.nBlocksHigh * 64);
        out.components.push_back(std::move(cb));
    }
    // A scratch segment with room for one MCU at a time.
    std::vector<u8> scratch(4096);
    JPGECSRecord rec{};
    for (int c = 0; c < s->nComponents; ++c) {
        rec.Block[c].nBlockCount = s->byHFactor[c] * s->byVFactor[c];
    }
    for (long my = 0; my < mcusY; ++my) {
        for (long mx = 0; mx < mcusX; ++mx) {
            std::fill(scratch.begin(), scratch.end(), 0);
            rec.pData = scratch.data();
            i32 bytePos = 0;
            i32 bitPos = 0;
            const u8* origin = &padded[(my * mcuH * paddedW + mx * mcuW) * bpp];
            sample(s->bNoColorTransform, origin, rec.Block, bpp, offsets, paddedW * bpp, s->nComponents, mcuW,
                   mcuH, jpgR, jpgG, jpgB, JPG_YCC_SHIFT, s->byHStep, s->byVStep);
            EXPECT_EQ(jpgEncodeMCU(&rec, &bytePos, &bitPos, s, rec.Block, rec.nDCPred), JPGMsg_Ok);
            for (int c = 0; c < s->nComponents; ++c) {
                const int h = s->byHFactor[c];
                for (int b = 0; b < rec.Block[c].nBlockCount; ++b) {
                    const int bx = static_cast<int>(mx * h + b % h);
                    const int by = static_cast<int>(my * s->byVFactor[c] + b / h);
                    ComponentBlocks& cb = out.components[static_cast<size_t>(c)];
                    std::memcpy(&cb.nCoef[(static_cast<size_t>(by) * cb.nBlocksWide + bx) * 64],
                                rec.Block[c].nCoef[b], 64 * sizeof(i32));
                }
            }
        }
    }
    PTJPGResetJpeg(&id);
    return out;
}

} // namespace encoder_test
