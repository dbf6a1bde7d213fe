// The encoder's working stages one by one: work-buffer padding, sampling and
// colour conversion, the forward DCT with quantisation, the bit writer and the
// entropy coder's bit strings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "JPGEncoder.h"
#include "JPGInfoSettings.h"
#include "JPGJpegLib.h"

namespace {

// ---- work buffer ----------------------------------------------------------

TEST(EncoderSetBuffer, PadsColumnsAndLines) {
    // The padded sizes are multiples of 8, and the last row shows that more than one block of
    // padding is possible: a single pixel fills 8 columns and 16 lines.
    struct Case {
        long bpp, width, lines, paddedWidth, paddedLines;
    };
    for (const Case& c : {Case{3, 10, 5, 16, 8}, Case{1, 10, 5, 16, 8}, Case{4, 3, 2, 8, 8},
                          Case{3, 16, 8, 16, 8}, Case{1, 1, 1, 8, 16}}) {
        SCOPED_TRACE(testing::Message() << c.bpp << " bytes, " << c.width << "x" << c.lines);
        // Five spare bytes end each source line, so code that took the width for the stride would
        // read from the wrong place.
        const long srcStride = c.width * c.bpp + 5;
        std::vector<u8> src(static_cast<size_t>(srcStride * c.lines));
        for (size_t i = 0; i < src.size(); ++i) {
            // Consecutive bytes differ by 7 modulo 256 and a value returns only after 256 bytes,
            // so a small slip in position changes the result.
            src[i] = static_cast<u8>(i * 7 + 3);
        }
        // Two guard bytes follow each padded line. They keep the fill value unless the copy runs
        // too far.
        const long dstStride = c.paddedWidth * c.bpp + 2;
        std::vector<u8> dst(static_cast<size_t>(dstStride * c.paddedLines), 0xEE);
        jpgSetBuffer(src.data(), dst.data(), 8, c.bpp, c.width, c.lines, srcStride, c.paddedWidth,
                     c.paddedLines, dstStride);
        for (long y = 0; y < c.paddedLines; ++y) {
            const long sy = y < c.lines ? y : c.lines - 1; // the last line repeated
            for (long x = 0; x < c.paddedWidth; ++x) {
                const long sx = x < c.width ? x : c.width - 1; // the last pixel repeated, whole
                for (long b = 0; b < c.bpp; ++b) {
                    ASSERT_EQ(dst[static_cast<size_t>(y * dstStride + x * c.bpp + b)],
                              src[static_cast<size_t>(sy * srcStride + sx * c.bpp + b)])
                        << "x " << x << " y " << y << " byte " << b;
                }
            }
            // Nothing beyond the padded width is touched.
            EXPECT_EQ(dst[static_cast<size_t>(y * dstStride + c.paddedWidth * c.bpp)], 0xEE);
        }
    }
}

// ---- sampling and colour ------------------------------------------------

struct Mcu {
    // A packed pixel block whose lines follow each other without padding, so its stride is w * bpp
    // bytes. The accessor returns the first byte of a pixel and does not check the range.
    long w, h, bpp;
    std::vector<u8> px;
    u8* At(long x, long y) { return &px[static_cast<size_t>((y * w + x) * bpp)]; }
};

TEST(EncoderSampling, GreyBlockIsLevelShifted) {
    Mcu m{8, 8, 1, std::vector<u8>(64)};
    for (int i = 0; i < 64; ++i) {
        // Runs from 0 to 252 in steps of 4, so the shifted samples cover -128 to 124 and every
        // position has its own value.
        m.px[static_cast<size_t>(i)] = static_cast<u8>(i * 4);
    }
    JPGBlockStore stores[4] = {};
    const i8 one[4] = {1, 1, 1, 1};
    const unsigned offsets[4] = {0, 0, 0, 0};
    // The colour tables are passed although this test never fills them. The expected values depend
    // on the samples alone.
    jpgSampling_C1(0, m.px.data(), stores, 1, offsets, 8, 1, 8, 8, jpgR, jpgG, jpgB, 12, one, one);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(stores[0].nCoef[0][i], i * 4 - 128);
    }
}

// An H2V2 MCU without colour transform, so that each component shows where
// it was read: four luminance blocks (top-left, top-right, bottom-left,
// bottom-right), one sample of each 2x2 group (its top-left pixel) for the
// other two.
TEST(EncoderSampling, H2V2BlockOrderAndChromaPick) {
    Mcu m{16, 16, 3, std::vector<u8>(16 * 16 * 3)};
    for (long y = 0; y < 16; ++y) {
        for (long x = 0; x < 16; ++x) {
            // x + 16 * y gives each of the 256 pixels its own value from 0 to 255, and the second
            // channel holds the complement. A sample taken from a neighbouring pixel therefore
            // cannot go unnoticed in either.
            m.At(x, y)[0] = static_cast<u8>(x + 16 * y);
            m.At(x, y)[1] = static_cast<u8>(255 - (x + 16 * y));
            m.At(x, y)[2] = static_cast<u8>((x * 13 + y * 7) & 0xFF);
        }
    }
    JPGBlockStore stores[4] = {};
    // The first component takes every pixel, the other two every second one in both directions.
    // The fourth entry has no component to serve.
    const i8 hStep[4] = {1, 2, 2, 0};
    const i8 vStep[4] = {1, 2, 2, 0};
    const unsigned offsets[4] = {0, 1, 2, 0};
    jpgSampling_C3(1, m.px.data(), stores, 3, offsets, 16 * 3, 3, 16, 16, jpgR, jpgG, jpgB, 12, hStep, vStep);
    const long kOrigins[4][2] = {{0, 0}, {8, 0}, {0, 8}, {8, 8}};
    for (int b = 0; b < 4; ++b) {
        for (int r = 0; r < 8; ++r) {
            for (int k = 0; k < 8; ++k) {
                // Block 1, for example, starts at pixel (8, 0), whose first channel is 8, so its
                // first coefficient is 8 - 128 = -120.
                ASSERT_EQ(stores[0].nCoef[b][r * 8 + k],
                          m.At(kOrigins[b][0] + k, kOrigins[b][1] + r)[0] - 128)
                    << "block " << b;
            }
        }
    }
    for (int c = 1; c < 3; ++c) {
        for (int r = 0; r < 8; ++r) {
            for (int k = 0; k < 8; ++k) {
                // Sample (7, 7) comes from pixel (14, 14): the second channel holds 255 - 238 = 17
                // there, which gives -111. The other three pixels of a group are dropped, not
                // averaged.
                ASSERT_EQ(stores[c].nCoef[0][r * 8 + k], m.At(2 * k, 2 * r)[c] - 128) << "component " << c;
            }
        }
    }
}

TEST(EncoderSampling, ColourConversion) {
    // Fills the shared tables jpgR, jpgG and jpgB, which the conversion below reads, so it has to
    // come first.
    jpgGetRGBToYCbCrTables();
    struct Case {
        u8 r, g, b;
        // The results are cut off, not rounded. With the steps for 12 fraction bits, red gives Cr
        // = (255 * 2048 + 524288) / 4096 = 255.5, which becomes 255, and green gives Cb = 43.58,
        // which becomes 43.
        int y, cb, cr; // before the level shift
    };
    // White, black and grey keep Cb and Cr at 128; the primaries follow
    // Y = 0.299 R + 0.587 G + 0.114 B and the Cb/Cr differences.
    for (const Case& c :
         {Case{255, 255, 255, 255, 128, 128}, Case{0, 0, 0, 0, 128, 128}, Case{100, 100, 100, 100, 128, 128},
          Case{255, 0, 0, 76, 85, 255}, Case{0, 255, 0, 149, 43, 21}, Case{0, 0, 255, 29, 255, 107}}) {
        SCOPED_TRACE(testing::Message() << int(c.r) << "," << int(c.g) << "," << int(c.b));
        // B,G,R,X pixels (sequence 4) to see the channel offsets used.
        std::vector<u8> px(8 * 8 * 4);
        for (size_t i = 0; i < px.size(); i += 4) {
            px[i] = c.b;
            px[i + 1] = c.g;
            px[i + 2] = c.r;
            // The filler byte belongs to no channel and must not influence any component.
            px[i + 3] = 0x77;
        }
        unsigned offsets[4];
        ASSERT_EQ(jpgGetRGBChannelSequence(4, 4, offsets), JPGMsg_Ok);
        JPGBlockStore stores[4] = {};
        const i8 one[4] = {1, 1, 1, 1};
        jpgSampling_C3(0, px.data(), stores, 4, offsets, 8 * 4, 3, 8, 8, jpgR, jpgG, jpgB, 12, one, one);
        // All pixels are equal, so every position of a block holds the same value, and three
        // different positions are looked at.
        EXPECT_EQ(stores[0].nCoef[0][63], c.y - 128);
        EXPECT_EQ(stores[1].nCoef[0][0], c.cb - 128);
        EXPECT_EQ(stores[2].nCoef[0][27], c.cr - 128);
    }
}

// ---- forward DCT -----------------------------------------------------------

// The quantised coefficients follow the JPEG forward DCT F(u, v), computed
// here in double precision: the transform's outputs are 8 c(u) c(v) F(u, v),
// divided by the built divisors.
TEST(EncoderFdct, FollowsTheDctWithinRounding) {
    JPGQuantTable q;
    std::memset(&q, 0, sizeof q);
    // A fixed seed repeats the same blocks in each run, so a failing trial can be reproduced.
    std::mt19937 rng(5);
    for (u8& step : q.byTable) {
        // Small steps from 1 to 4 leave large quotients, in which an error of the transform
        // remains visible.
        step = static_cast<u8>(1 + rng() % 4);
    }
    // Derives the divisors in nScaled from byTable. The transform divides by these, not by the
    // plain steps.
    ASSERT_EQ(jpgBuildQuantTb(1, &q, 11), JPGMsg_Ok);
    // The scale factors that the fast transform leaves in its output, one for each frequency and
    // direction.
    const auto c = [](int k) { return k == 0 ? 1.0 : std::sqrt(2.0) * std::cos(k * M_PI / 16); };
    for (int trial = 0; trial < 400; ++trial) {
        i32 block[64];
        double f[64];
        for (int i = 0; i < 64; ++i) {
            // Every fourth trial uses nothing but the two extreme samples, which drives the
            // coefficients towards the ends of their range. The others spread over -128 to 127.
            block[i] = trial % 4 == 0 ? ((rng() & 1) != 0 ? 127 : -128) : static_cast<i32>(rng() % 256) - 128;
            // A copy is needed because the transform overwrites the block with its result.
            f[i] = block[i];
        }
        jpgFDCTQuant(block, q.nScaled);
        // u is the vertical frequency and v the horizontal one, so coefficient (u, v) lies at u *
        // 8 + v, row by row and not in zig-zag order.
        for (int u = 0; u < 8; ++u) {
            for (int v = 0; v < 8; ++v) {
                double sum = 0;
                for (int y = 0; y < 8; ++y) {
                    for (int x = 0; x < 8; ++x) {
                        sum += f[y * 8 + x] * std::cos((2 * y + 1) * u * M_PI / 16) *
                               std::cos((2 * x + 1) * v * M_PI / 16);
                    }
                }
                const double cu = u == 0 ? 1 / std::sqrt(2.0) : 1;
                const double cv = v == 0 ? 1 / std::sqrt(2.0) : 1;
                const double dct = 0.25 * cu * cv * sum;
                const int i = u * 8 + v;
                // The divisor already contains the factor 8 c(u) c(v), so this comes close to the
                // true coefficient divided by the plain step.
                const double expected = dct * 8 * c(u) * c(v) / q.nScaled[i];
                // Truncation costs up to 1; the 8-bit constants of the fast
                // transform up to about 20 before the division.
                ASSERT_LE(std::fabs(block[i] - expected), 1.0 + 20.0 / q.nScaled[i])
                    << "trial " << trial << " u " << u << " v " << v << " got " << block[i] << " want "
                    << expected;
            }
        }
    }
}

TEST(EncoderFdct, QuantisationTruncatesTowardZero) {
    // A flat block: only DC, the sum of the samples (8 x 8 x value).
    JPGQuantTable q;
    std::memset(&q, 0, sizeof q);
    std::memset(q.byTable, 3, sizeof q.byTable);
    ASSERT_EQ(jpgBuildQuantTb(1, &q, 11), JPGMsg_Ok);
    // A step of 3 times the transform's factor of 8 for DC, where both scale factors are 1.
    ASSERT_EQ(q.nScaled[0], 24);
    // -1 gives -64 / 24 = -2.67 and so -2, and 127 gives 8128 / 24 = 338.67 and so 338. Rounding
    // to nearest would give -3 and 339.
    for (const auto& [value, quantised] :
         {std::pair{-1, -2}, std::pair{1, 2}, std::pair{-128, -341}, std::pair{0, 0}, std::pair{127, 338}}) {
        i32 block[64];
        for (i32& b : block) {
            b = value;
        }
        jpgFDCTQuant(block, q.nScaled);
        EXPECT_EQ(block[0], quantised) << value; // 64 x value / 24, toward zero
        for (int i = 1; i < 64; ++i) {
            EXPECT_EQ(block[i], 0);
        }
    }
}

// ---- bit writer ------------------------------------------------------------

std::string BitsOf(const u8* buf, i32 bytePos, i32 bitPos) {
    std::string s;
    // bitPos counts the bits already used in the byte at bytePos, so the two together are the
    // length of the stream. Bit 7 of a byte comes first.
    for (i32 i = 0; i < bytePos * 8 + bitPos; ++i) {
        s += (buf[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
    }
    return s;
}

TEST(EncoderBitWriter, AppendsMostSignificantFirst) {
    struct Write {
        u32 value;
        int n;
    };
    // In the second row 101 and seven ones make ten bits, so the second write is split over two
    // bytes. In the fourth, 0xFFFF3 leaves just its low four bits, 0011, and the final write adds
    // 10.
    struct Case {
        std::vector<Write> writes;
        std::string bits;
    };
    const Case kCases[] = {
        {{{0xA5, 8}}, "10100101"},
        {{{0x5, 3}, {0x7F, 7}}, "1011111111"},
        {{{0x1, 5}, {0xBEEF, 16}}, "000011011111011101111"},
        {{{0xFFFF3, 4}, {0, 0}, {0x2, 2}}, "001110"}, // only the low n bits count; n = 0 writes nothing
        {{{0x3, 2}, {0x3F, 6}, {0x1, 1}}, "111111111"},
    };
    for (const Case& c : kCases) {
        // The first byte is handed over as 0. The writer clears later bytes when it reaches them,
        // as the next test shows.
        u8 buf[16] = {};
        i32 bytePos = 0;
        i32 bitPos = 0;
        for (const Write& w : c.writes) {
            // Both positions carry over from one write to the next, which is what joins the codes
            // without gaps.
            jpgPutStreamWord(w.value, w.n, buf, &bytePos, &bitPos);
        }
        EXPECT_EQ(BitsOf(buf, bytePos, bitPos), c.bits);
        EXPECT_EQ(bytePos * 8 + bitPos, static_cast<i32>(c.bits.size()));
    }
}

TEST(EncoderBitWriter, FullByteAdvancesAndClearsTheNext) {
    // The bytes after the first are filled with ones, so that clearing them can be seen.
    u8 buf[4] = {0, 0xFF, 0xFF, 0xFF};
    i32 bytePos = 0;
    i32 bitPos = 0;
    jpgPutStreamWord(0xC3, 8, buf, &bytePos, &bitPos);
    EXPECT_EQ(bytePos, 1);
    EXPECT_EQ(bitPos, 0);
    EXPECT_EQ(buf[0], 0xC3);
    EXPECT_EQ(buf[1], 0x00);
    // Clearing goes one byte ahead and no further.
    EXPECT_EQ(buf[2], 0xFF); // untouched
    jpgPutStreamWord(0x1, 1, buf, &bytePos, &bitPos);
    // One bit of byte 1 is in use, so seven of the nine ones complete it and the other two open
    // byte 2 as 11000000. Only the low nine bits of 0x1FF are set, which is all of them.
    jpgPutStreamWord(0x1FF, 9, buf, &bytePos, &bitPos); // crosses into byte 2, which is cleared first
    EXPECT_EQ(bytePos, 2);
    EXPECT_EQ(bitPos, 2);
    EXPECT_EQ(buf[1], 0xFF);
    EXPECT_EQ(buf[2], 0xC0);
}

// ---- entropy coder ---------------------------------------------------------

// Codes of the example tables (T.81 K.3 and K.5) used below.
const std::string kEob = "1010";
// Stands for 16 zeros in a row. It is needed because a run in front of a value can be coded only
// up to 15.
const std::string kZrl = "11111111001";

// Codes one block (DC predictor 0) with the luminance tables of a grey encoder.
std::string CodeBlock(const std::vector<std::pair<int, i32>>& zigzagValues, i32 dc = 0) {
    int id = 0;
    // The set-up is here for its Huffman tables alone; the bits go into a local buffer and not
    // into the image's segment.
    EXPECT_EQ(PTJPGJpegEncoder(&id, 0, 0, 75, 8, 0, 8, 8, 300, 300), JPGMsg_Ok);
    const JPGCodecState* s = jpgGetCodecState(id);
    i32 block[64] = {};
    block[0] = dc;
    for (const auto& [k, v] : zigzagValues) {
        // The cases name zig-zag positions, while the coder takes its block in natural order, so
        // each position is mapped first.
        block[pZz2Org[k]] = v;
    }
    u8 buf[512] = {};
    i32 bytePos = 0;
    i32 bitPos = 0;
    i32 pred = 0;
    jpgEncodeBlock(buf, &bytePos, &bitPos, block, &pred, s->pDCTb[0], s->pACTb[0]);
    // The coder stores the block's DC value as the new predictor, ready for the next block of the
    // component.
    EXPECT_EQ(pred, dc);
    // The tables belong to the image, so it is released only after the block has been coded.
    PTJPGResetJpeg(&id);
    return BitsOf(buf, bytePos, bitPos);
}

TEST(EncoderEntropy, BitStrings) {
    struct Case {
        const char* name;
        // The run is counted from the previous coded position. A value at 17 has 16 zeros before
        // it, hence one ZRL and a run of 0. Between positions 1 and 63 lie 61 zeros: three times
        // 16 and a run of 13.
        std::vector<std::pair<int, i32>> ac; // zig-zag position, value
        i32 dc;
        std::string bits;
    };
    // A value is coded as its category, the number of bits of its magnitude, followed by that many
    // bits. A negative value v of category n is written as v + 2^n - 1: -3 becomes 0 in two bits,
    // -2 becomes 1, and -5 becomes 2 in three bits, 010.
    const Case kCases[] = {
        {"all zero: DC category 0, end of block", {}, 0, "00" + kEob},
        {"-1 is category 1 with the bit 0",
         {{1, -1}},
         0,
         "00"
         "00"
         "0" +
             kEob},
        {"-3 is category 2 with the bits 00",
         {{1, -3}},
         0,
         "00"
         "01"
         "00" +
             kEob},
        {"-2 is category 2 with the bits 01",
         {{1, -2}},
         0,
         "00"
         "01"
         "01" +
             kEob},
        {"+3 is category 2 with the bits 11",
         {{1, 3}},
         0,
         "00"
         "01"
         "11" +
             kEob},
        {"16 zeros, then a value: ZRL and (0, v)",
         {{17, 1}},
         0,
         "00" + kZrl +
             "00"
             "1" +
             kEob},
        {"17 zeros, then a value: ZRL and (1, v)",
         {{18, 1}},
         0,
         "00" + kZrl +
             "1100"
             "1" +
             kEob},
        {"15 zeros, then a value: (15, v), no ZRL",
         {{16, 1}},
         0,
         "00"
         "1111111111110101"
         "1" +
             kEob},
        {"position 63 set: no end of block",
         {{1, 1}, {63, 1}},
         0,
         "00"
         "00"
         "1" +
             kZrl + kZrl + kZrl +
             "11111111000"
             "1"}, // (0,1) 1, ZRL x3, (13,1)
        {"DC difference +5",
         {},
         5,
         "100"
         "101" +
             kEob},
        {"DC difference -5",
         {},
         -5,
         "100"
         "010" +
             kEob},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(CodeBlock(c.ac, c.dc), c.bits) << c.name;
    }
}

} // namespace
