// The encoder's tables: the quality curve and its step tables, the example
// Huffman tables, the colour tables and the byte writers. The T.81 example
// tables come independently from libjpeg-turbo's defaults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <vector>

#include <jpeglib.h>

#include "JPGEncoder.h"

namespace {

// One pair of step tables in natural order, row by row, the same order as libjpeg's quantval.
struct Steps {
    u8 lum[64];
    u8 chroma[64];
};

Steps StepsAt(i32 quality) {
    Steps s;
    // A recognisable fill, 238 in each byte, so that an entry the function leaves out does not
    // pass for a small step.
    std::memset(&s, 0xEE, sizeof s);
    u8* pair[2] = {s.lum, s.chroma};
    EXPECT_EQ(jpgInitBaselineDCTQuantTb(pair, quality), JPGMsg_Ok);
    return s;
}

// libjpeg-turbo's defaults: the T.81 Annex K example tables.
struct ExampleTables {
    // Plain copies, in libjpeg's layout, that stay valid after the compressor they came from is
    // destroyed.
    int lum[64];
    int chroma[64];
    JHUFF_TBL huff[4]; // DC luminance, DC chrominance, AC luminance, AC chrominance
};

ExampleTables LibjpegExamples() {
    ExampleTables t{};
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    // The error manager has to be in place before the compressor is created, because creation
    // itself can report an error through it.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    // The colour space and component count must be set before the defaults, which libjpeg derives
    // from them.
    c.in_color_space = JCS_RGB;
    c.input_components = 3;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 50, TRUE); // scale 100 %: the example tables as they are
    for (int i = 0; i < 64; ++i) {
        t.lum[i] = c.quant_tbl_ptrs[0]->quantval[i];
        t.chroma[i] = c.quant_tbl_ptrs[1]->quantval[i];
    }
    // Copies the structures themselves. The destroy call below frees the originals, so keeping the
    // pointers would not do.
    t.huff[0] = *c.dc_huff_tbl_ptrs[0];
    t.huff[1] = *c.dc_huff_tbl_ptrs[1];
    t.huff[2] = *c.ac_huff_tbl_ptrs[0];
    t.huff[3] = *c.ac_huff_tbl_ptrs[1];
    jpeg_destroy_compress(&c);
    return t;
}

TEST(EncoderQuality, DivisorCheckpoints) {
    // The curve is not monotonic: it climbs to 2.56 at quality 49, falls back to 1.0576 at 50 and
    // climbs again to 305.04 at 128. A larger divisor means smaller steps.
    const struct {
        i32 q;
        double d;
    } kPoints[] = {{20, 0.451584}, {30, 0.984064}, {46, 2.262016}, {49, 2.56},  {50, 1.0576},  {74, 2.44},
                   {75, 3.44},     {89, 31.44},    {90, 38.64},    {98, 96.24}, {100, 110.64}, {128, 305.04}};
    for (const auto& p : kPoints) {
        float scale = 0;
        const float d = jpgQualityDivisor(p.q, &scale);
        // The tolerance is relative, as float precision is, so it suits both 0.45 and 305.
        EXPECT_NEAR(d, p.d, p.d * 2e-6) << "quality " << p.q;
        EXPECT_NEAR(scale * d, 1.0f, 2e-6f) << "quality " << p.q;
    }
    float scale = 0;
    // The lower edge: a divisor of 0 with an infinite scale, which the table builder has to turn
    // into the largest step.
    EXPECT_EQ(jpgQualityDivisor(-1, &scale), 0.0f);
    EXPECT_TRUE(std::isinf(scale));
    // Far above the range the curve stays at its value for 128.
    EXPECT_EQ(jpgQualityDivisor(INT32_MAX, &scale), 305.04f);
    EXPECT_EQ(scale, 0.0032782587f);
}

TEST(EncoderQuality, CheckpointRows) {
    const Steps q50 = StepsAt(50);
    const std::vector<int> lum50(q50.lum, q50.lum + 8);
    const std::vector<int> chroma50(q50.chroma, q50.chroma + 8);
    // The first entry is 16 / 1.0576 = 15.1, cut to 15, then 15 * 0.9 + 0.5 = 14. The fourth is
    // also 16 in the example table but takes no factor and stays 15.
    EXPECT_EQ(lum50, (std::vector<int>{14, 9, 9, 15, 21, 33, 43, 54}));
    EXPECT_EQ(chroma50, (std::vector<int>{14, 15, 21, 44, 88, 84, 84, 88}));
    const Steps q75 = StepsAt(75);
    // Here the bias of 2 counts: (16 + 2) / 3.44 = 5.2 is cut to 5, and 5 * 0.9 + 0.5 gives 5
    // again.
    EXPECT_EQ(std::vector<int>(q75.lum, q75.lum + 8), (std::vector<int>{5, 3, 3, 5, 7, 11, 14, 17}));
}

// Whole step tables at qualities 50 and 75 from libjpeg-turbo's example
// tables and the curve: scale 1 / D, bias trunc(D) - 1, the first seven
// zig-zag positions (looked up through the natural index) by 0.9 and the next
// nine by 0.95.
TEST(EncoderQuality, WholeTablesFollowTheExampleTables) {
    // Holds the natural index for each zig-zag position, but is read with a natural index below.
    // Index 3 finds 16 and takes no factor, while index 4 finds 9 and takes 0.95. Swapping in the
    // inverse table would change the expected values.
    static const u8 kZigZag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                   12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                   35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                   58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    const ExampleTables ex = LibjpegExamples();
    for (const auto& [quality, bias, scale] :
         {std::tuple{50, 0, 1.0f / 1.0576f}, std::tuple{75, 2, 1.0f / 3.44f}}) {
        const Steps got = StepsAt(quality);
        for (int table = 0; table < 2; ++table) {
            for (int i = 0; i < 64; ++i) {
                const int base = table == 0 ? ex.lum[i] : ex.chroma[i];
                // The order of rounding matters: the scaled value is cut off first, and only the
                // product with 0.9 or 0.95 is rounded.
                int v = static_cast<int>(static_cast<float>(base + bias) * scale);
                if (kZigZag[i] < 7) {
                    v = static_cast<int>(static_cast<float>(v) * 0.9f + 0.5f);
                } else if (kZigZag[i] < 16) {
                    v = static_cast<int>(static_cast<float>(v) * 0.95f + 0.5f);
                }
                // A step must fit in a byte and must not be 0, since coefficients are divided by
                // it.
                v = v < 1 ? 1 : (v > 255 ? 255 : v);
                EXPECT_EQ((table == 0 ? got.lum : got.chroma)[i], v)
                    << "quality " << quality << " table " << table << " index " << i;
            }
        }
    }
}

TEST(EncoderQuality, RangesOfTheCurve) {
    // Both bounds are inclusive.
    const auto all = [](const u8* t, int lo, int hi) {
        for (int i = 0; i < 64; ++i) {
            if (t[i] < lo || t[i] > hi) {
                return false;
            }
        }
        return true;
    };
    // These end at the coarsest table, with every step clamped to 255; just below, from -2 down,
    // the result jumps to the finest one.
    for (i32 q : {0, -1}) {
        const Steps s = StepsAt(q);
        EXPECT_TRUE(all(s.lum, 255, 255) && all(s.chroma, 255, 255)) << "quality " << q;
    }
    for (i32 q : {-2, -3, -100, INT32_MIN}) {
        const Steps s = StepsAt(q);
        EXPECT_TRUE(all(s.lum, 1, 1) && all(s.chroma, 1, 1)) << "quality " << q;
    }
    const Steps q100 = StepsAt(100);
    EXPECT_TRUE(all(q100.lum, 1, 2));
    // Even quality 100 is not free of loss in luminance: at least one step is still 2.
    EXPECT_TRUE(std::count(q100.lum, q100.lum + 64, 2) > 0);
    EXPECT_TRUE(all(q100.chroma, 1, 1));
    for (i32 q = 90; q <= 100; ++q) {
        const Steps s = StepsAt(q);
        EXPECT_TRUE(all(s.lum, 1, 4) && all(s.chroma, 1, 4)) << "quality " << q;
        if (q >= 93) {
            EXPECT_TRUE(all(s.lum, 1, 2) && all(s.chroma, 1, 2)) << "quality " << q;
        }
    }
    // Quality 49 divides by 2.56, quality 50 by 1.0576: 49 is the finer one.
    const Steps q49 = StepsAt(49);
    const Steps q50 = StepsAt(50);
    int finer = 0;
    for (int i = 0; i < 64; ++i) {
        EXPECT_LE(q49.lum[i], q50.lum[i]) << i;
        // Counts the entries that are strictly smaller. More than half must be, since equal tables
        // would satisfy the comparison above.
        finer += q49.lum[i] < q50.lum[i];
    }
    EXPECT_GT(finer, 32);
}

TEST(EncoderQuality, MissingTablesAreSkipped) {
    u8 lum[64];
    std::memset(lum, 0, sizeof lum);
    // A null entry means that this table is not wanted, and the other is still filled. A null
    // array is an error.
    u8* onlyLum[2] = {lum, nullptr};
    EXPECT_EQ(jpgInitBaselineDCTQuantTb(onlyLum, 50), JPGMsg_Ok);
    EXPECT_EQ(lum[0], 14);
    EXPECT_EQ(jpgInitBaselineDCTQuantTb(nullptr, 50), JPGMsg_BadArgument);
}

TEST(EncoderHuffman, ExampleTablesEqualLibjpegDefaults) {
    const ExampleTables ex = LibjpegExamples();
    JPGHuffTable t[4];
    // Filled with garbage so that the zeros expected after the last symbol must have been written
    // by the function.
    std::memset(t, 0x5A, sizeof t);
    JPGHuffTable* dc[2] = {&t[0], &t[1]};
    JPGHuffTable* ac[2] = {&t[2], &t[3]};
    ASSERT_EQ(jpgInitBaselineDCTHuffmanTb(dc, ac), JPGMsg_Ok);
    // DC has the 12 categories 0 to 11. AC has 16 runs times 10 sizes, plus end of block and ZRL,
    // which makes 162.
    const int kCounts[4] = {12, 12, 162, 162};
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(t[k].nCodeCount, kCounts[k]);
        for (int i = 0; i < 16; ++i) {
            // libjpeg counts code lengths from 1 and leaves bits[0] unused, hence the shift by
            // one.
            EXPECT_EQ(t[k].byBits[i], ex.huff[k].bits[i + 1]);
        }
        for (int i = 0; i < 256; ++i) {
            EXPECT_EQ(t[k].byHuffVal[i], i < kCounts[k] ? ex.huff[k].huffval[i] : 0) << i;
        }
        // Symbol to index: the inverse of byHuffVal, 0 for other bytes.
        std::vector<int> expected(256, 0);
        for (int i = 0; i < kCounts[k]; ++i) {
            // An index of 0 is ambiguous: it belongs to the first symbol and also to bytes that
            // are no symbol at all.
            expected[ex.huff[k].huffval[i]] = i;
        }
        for (int s = 0; s < 256; ++s) {
            EXPECT_EQ(t[k].bySymbolIndex[s], expected[static_cast<size_t>(s)]) << s;
        }
    }
    JPGHuffTable* none[2] = {nullptr, nullptr};
    EXPECT_EQ(jpgInitBaselineDCTHuffmanTb(none, none), JPGMsg_Ok);
    EXPECT_EQ(jpgInitBaselineDCTHuffmanTb(nullptr, ac), JPGMsg_BadArgument);
    EXPECT_EQ(jpgInitBaselineDCTHuffmanTb(dc, nullptr), JPGMsg_BadArgument);
}

TEST(EncoderColour, TableSteps) {
    std::vector<i32> t(9 * 256, -1);
    jpgCreateRGBToYCbCr(&t[0], &t[256], &t[512], &t[768], &t[1024], &t[1280], &t[1536], &t[1792], &t[2048],
                        12);
    // R to Y, Cb, Cr; G to ...; B to ...
    const i32 kSteps[9] = {1225, -690, 2048, 2404, -1356, -1714, 467, 2048, -332};
    // 524288 is 128 * 4096, the chroma offset. It sits in the blue tables only, so that a sum over
    // the three colours contains it once.
    const i32 kBase[9] = {0, 0, 0, 0, 0, 0, 0, 524288, 524288};
    for (int k = 0; k < 9; ++k) {
        for (int i : {0, 1, 128, 255}) {
            EXPECT_EQ(t[static_cast<size_t>(256 * k + i)], i * kSteps[k] + kBase[k])
                << "table " << k << " entry " << i;
        }
    }
    // The process-wide tables hold the same, in blocks of Y, Cb, Cr per colour.
    jpgGetRGBToYCbCrTables();
    for (int k = 0; k < 3; ++k) {
        // Each colour takes three blocks of 256, so green starts at 768 and blue at 1536 in the
        // local array.
        EXPECT_EQ(jpgR[256 * k + 200], t[static_cast<size_t>(256 * k + 200)]);
        EXPECT_EQ(jpgG[256 * k + 200], t[static_cast<size_t>(768 + 256 * k + 200)]);
        EXPECT_EQ(jpgB[256 * k + 200], t[static_cast<size_t>(1536 + 256 * k + 200)]);
    }
}

TEST(EncoderFraming, WordWritersWriteMostSignificantFirst) {
    // Chooses the functions behind jpgPutWord and jpgPutDWord, so it has to run before either is
    // used.
    jpgSelectPutWriters();
    u8 buf[8] = {};
    // Starts at an odd position to show that no alignment is needed. Two and four bytes later it
    // stands at 7.
    u32 pos = 1;
    // Only the low 16 bits are written, so the AB is dropped.
    jpgPutWord(0xAB1234, buf, &pos);
    jpgPutDWord(0x89ABCDEF, buf, &pos);
    EXPECT_EQ(pos, 7u);
    const u8 expected[8] = {0, 0x12, 0x34, 0x89, 0xAB, 0xCD, 0xEF, 0};
    EXPECT_EQ(std::memcmp(buf, expected, 8), 0);
    pos = 0;
    // Called directly, these variants store the low byte first on the machine this test expects,
    // the reverse of the order a JPEG file needs.
    jpgPutDWord_BigEndian(0x01020304, buf, &pos);
    jpgPutWord_BigEndian(0x0506, buf, &pos);
    const u8 reversed[6] = {4, 3, 2, 1, 6, 5};
    EXPECT_EQ(std::memcmp(buf, reversed, 6), 0);
}

} // namespace
