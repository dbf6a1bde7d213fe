// The own decoder's back half on hand-made data: block decoding (codes,
// runs, DC prediction, the end of a chunk), the IDCT and the colour
// conversion.
#include <gtest/gtest.h>

#include <cstring>

#include "JPGEncoder.h"
#include "JPGInfoSettings.h"
#include "own_decoder_util.h"

namespace {

using imagelib_test::BitWriter;
using imagelib_test::Bytes;

// A chunk holding data, with the zeroed slack the decoder may read.
struct Chunk {
    explicit Chunk(const Bytes& data) : bytes(data) {
        bytes.resize(data.size() + JPG_ECS_SLACK, 0);
        std::memset(&record, 0, sizeof record);
        record.pData = bytes.data();
        record.nSize = static_cast<i32>(data.size());
    }
    Bytes bytes;
    JPGECSRecord record;
};

// Tables built as the decoder builds them: a code of each length in counts
// for the symbols in order.
struct Tables {
    Tables(const std::vector<u8>& dcCounts, const std::vector<u8>& dcSymbols, const std::vector<u8>& acCounts,
           const std::vector<u8>& acSymbols) {
        Fill(&dc, dcCounts, dcSymbols);
        Fill(&ac, acCounts, acSymbols);
        jpgBuildZeroPositionTable(0, zeroPos);
    }
    static void Fill(JPGHuffTable* t, const std::vector<u8>& counts, const std::vector<u8>& symbols) {
        std::memset(t, 0, sizeof *t);
        std::copy(counts.begin(), counts.end(), t->byBits);
        std::copy(symbols.begin(), symbols.end(), t->byHuffVal);
        t->nCodeCount = static_cast<i32>(symbols.size());
        EXPECT_EQ(jpgBuildHuffTb(t), 1);
    }
    long Decode(const Bytes& data, i32* pred, i32* coef, i32* bytePos = nullptr) {
        Chunk chunk(data);
        i32 at = 0;
        i32 bit = 0;
        const long r = jpgDecodeBlock(&chunk.record, &at, &bit, &dc, &ac, zeroPos, pred, coef);
        if (bytePos != nullptr) {
            *bytePos = at;
        }
        return r;
    }
    JPGHuffTable dc;
    JPGHuffTable ac;
    u8 zeroPos[256];
};

// DC: one 1-bit code "0" for category 0, "10" for category 3, "11" for a
// category given per case. AC: four 2-bit codes: 00 end of block, 01 a run
// of 16 zeros, 10 run 14 and size 1, 11 run 0 and size 1.
Tables RunTables(u8 thirdDC = 12) {
    return Tables({1, 2}, {0x00, 0x03, thirdDC}, {0, 4}, {0x00, 0xF0, 0xE1, 0x01});
}

TEST(ImagelibDecoderBlock, RunsAndCategories) {
    struct Case {
        const char* what;
        std::vector<std::pair<u32, int>> bits; // code, length
        long result;
        std::vector<std::pair<int, i32>> coefficients; // natural index, value (for results of 1)
    } cases[] = {
        {"end of block at once", {{0, 1}, {0, 2}}, 1, {}},
        {"DC 3 bits 101 is 5", {{2, 2}, {5, 3}, {0, 2}}, 1, {{0, 5}}},
        {"DC 3 bits 010 is -5", {{2, 2}, {2, 3}, {0, 2}}, 1, {{0, -5}}},
        {"size 1: 1 is 1, 0 is -1", {{0, 1}, {3, 2}, {1, 1}, {3, 2}, {0, 1}, {0, 2}}, 1, {{1, 1}, {8, -1}}},
        {"three runs of 16 and run 14 reach 63",
         {{0, 1}, {1, 2}, {1, 2}, {1, 2}, {2, 2}, {1, 1}},
         1,
         {{63, 1}}},
        {"run 14 from coefficient 50 passes 63",
         {{0, 1}, {1, 2}, {1, 2}, {1, 2}, {3, 2}, {1, 1}, {2, 2}, {1, 1}},
         -301,
         {}},
        {"a fourth run of 16 passes 63", {{0, 1}, {1, 2}, {1, 2}, {1, 2}, {3, 2}, {1, 1}, {1, 2}}, -301, {}},
        {"DC category 12", {{3, 2}, {0, 12}}, -301, {}},
    };
    for (const Case& c : cases) {
        BitWriter w;
        for (const auto& [code, length] : c.bits) {
            w.Put(code, length);
        }
        Tables t = RunTables();
        i32 pred = 0;
        i32 coef[64];
        EXPECT_EQ(t.Decode(w.Finish(false), &pred, coef), c.result) << c.what;
        if (c.result == 1) {
            i32 expected[64] = {};
            for (const auto& [index, value] : c.coefficients) {
                expected[index] = value;
            }
            for (int k = 0; k < 64; ++k) {
                EXPECT_EQ(coef[k], expected[k]) << c.what << ", coefficient " << k;
            }
        }
    }
    // Category 11 is the largest a DC difference has.
    BitWriter w;
    w.Put(3, 2);
    w.Put(0x7FF, 11);
    w.Put(0, 2);
    Tables t = RunTables(11);
    i32 pred = 0;
    i32 coef[64];
    EXPECT_EQ(t.Decode(w.Finish(false), &pred, coef), 1);
    EXPECT_EQ(coef[0], 2047);
}

TEST(ImagelibDecoderBlock, DCPredictionAddsUpAndWrapsAt16Bits) {
    Tables t = RunTables(11);
    BitWriter w;
    w.Put(3, 2);
    w.Put(0x7FF, 11); // +2047
    w.Put(0, 2);
    const Bytes block = w.Finish(false);
    i32 pred = 0;
    i32 coef[64];
    ASSERT_EQ(t.Decode(block, &pred, coef), 1);
    ASSERT_EQ(t.Decode(block, &pred, coef), 1);
    EXPECT_EQ(coef[0], 4094);
    EXPECT_EQ(pred, 4094);
    pred = 32767 - 2046;
    ASSERT_EQ(t.Decode(block, &pred, coef), 1);
    EXPECT_EQ(coef[0], -32768) << "the 16-bit coefficient wraps";
}

TEST(ImagelibDecoderBlock, EndOfTheChunkData) {
    Tables t = RunTables();
    i32 pred = 0;
    i32 coef[64];
    // No data: the block starts after the end.
    EXPECT_EQ(t.Decode({}, &pred, coef), -301);
    // Data that ends inside the AC part: the coefficients so far are kept.
    BitWriter w;
    w.Put(2, 2);
    w.Put(7, 3); // DC 7
    w.Put(3, 2);
    w.Put(1, 1); // coefficient 1 = 1
    w.Put(3, 2);
    w.Put(0, 1); // coefficient 8 = -1, the byte then ends
    const Bytes data = w.Finish(false);
    ASSERT_EQ(data.size(), 2u);
    i32 at = 0;
    ASSERT_EQ(t.Decode({data[0]}, &pred, coef, &at), 1);
    EXPECT_EQ(coef[0], 7);
    EXPECT_EQ(coef[1], 1);
    EXPECT_EQ(at, 1);
}

TEST(ImagelibDecoderBlock, LongCodesAreFound) {
    // Counts 0,0,0,0,0,0,0,1 (an 8-bit code 00000000), then one code of each
    // length 9 to 16: 000000010, 0000000110, ... all reached through the
    // leading-ones search of AC codes and the linear search of DC codes.
    std::vector<u8> counts = {0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    std::vector<u8> acSymbols = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x11};
    std::vector<u8> dcSymbols = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    Tables t(counts, dcSymbols, counts, acSymbols);
    for (int i = 1; i < 9; ++i) {
        const int length = 8 + i;
        const u32 code = t.ac.wCode[i];
        ASSERT_EQ(t.ac.byCodeSize[i], length);
        BitWriter w;
        w.Put(t.dc.wCode[i], length); // DC category i
        w.Put((1u << i) - 1, i);      // the largest value of the category
        w.Put(code, length);          // AC symbol acSymbols[i]
        const int s = acSymbols[i] & 0x0F;
        w.Put((1u << s) - 1, s);
        w.Put(0, 8); // end of block
        i32 pred = 0;
        i32 coef[64];
        ASSERT_EQ(t.Decode(w.Finish(false), &pred, coef), 1) << "length " << length;
        EXPECT_EQ(coef[0], (1 << i) - 1) << "length " << length;
        const int run = acSymbols[i] >> 4;
        EXPECT_EQ(coef[pZz2Org[1 + run]], (1 << s) - 1) << "length " << length;
    }
    // Bits that no code of the table begins: 16 one-bits.
    BitWriter w;
    w.Put(t.dc.wCode[0], 8);
    w.Put(0xFFFF, 16);
    i32 pred = 0;
    i32 coef[64];
    EXPECT_EQ(t.Decode(w.Finish(false), &pred, coef), -301);
}

TEST(ImagelibDecoderBlock, AcTableOfAll256Codes) {
    // 254 codes of 8 bits, then one of 9 and one of 10 bits: 256 codes, all
    // symbols once. The two long codes (indexes 254 and 255) carry run 0
    // size 1 and run 1 size 1.
    std::vector<u8> acCounts(16, 0);
    acCounts[7] = 254;
    acCounts[8] = 1;
    acCounts[9] = 1;
    std::vector<u8> acSymbols(256);
    for (int i = 0; i < 256; ++i) {
        acSymbols[i] = static_cast<u8>(i);
    }
    std::swap(acSymbols[1], acSymbols[254]);
    std::swap(acSymbols[0x11], acSymbols[255]);
    Tables t({1}, {0x00}, acCounts, acSymbols);
    ASSERT_EQ(t.ac.nCodeCount, 256);
    BitWriter w;
    w.Put(0, 1);                            // DC category 0
    w.Put(t.ac.wCode[254], 9);              // run 0, size 1
    w.Put(1, 1);                            // +1
    w.Put(t.ac.wCode[255], 10);             // run 1, size 1
    w.Put(0, 1);                            // -1
    w.Put(t.ac.wCode[0x23], 8);             // run 2, size 3
    w.Put(6, 3);                            // +6
    w.Put(t.ac.wCode[0], 8);                // end of block
    i32 pred = 0;
    i32 coef[64];
    ASSERT_EQ(t.Decode(w.Finish(false), &pred, coef), 1);
    EXPECT_EQ(coef[pZz2Org[1]], 1);
    EXPECT_EQ(coef[pZz2Org[3]], -1);
    EXPECT_EQ(coef[pZz2Org[6]], 6);
}

TEST(ImagelibDecoderIDCT, FlatBlocksAndClamping) {
    struct Case {
        i32 dc, multiplier;
        u8 sample;
    } cases[] = {
        // DC 8 with multiplier 4 (a table value 1): (32 >> 5) + 128.
        {8, 4, 129},
        {-8, 4, 127},
        {0, 4, 128},
        {-1, 4, 127},
        {2000, 4, 255},
        {-2000, 4, 0},
        // The largest 16-bit coefficient with the largest 8-bit multiplier.
        {32767, 1962, 255},
        {-32768, 1962, 0},
    };
    for (const Case& c : cases) {
        i32 coef[64] = {};
        i32 scaled[64];
        std::fill(scaled, scaled + 64, c.multiplier);
        coef[0] = c.dc;
        u8 samples[64];
        jpgInverseDCT(coef, scaled, samples);
        for (int k = 0; k < 64; ++k) {
            ASSERT_EQ(samples[k], c.sample) << "DC " << c.dc << " sample " << k;
        }
    }
}

TEST(ImagelibDecoderIDCT, ExtremeCoefficientsStayInRange) {
    // Every coefficient at the 16-bit limits with the largest multipliers:
    // the arithmetic must not overflow (the sanitizer builds check), and the
    // samples follow the sign pattern of the inputs.
    JPGQuantTable q;
    std::memset(q.byTable, 255, sizeof q.byTable);
    ASSERT_EQ(jpgBuildQuantTb(0, &q, 12), 1);
    i32 coef[64];
    std::fill(coef, coef + 64, 32767);
    u8 samples[64];
    jpgInverseDCT(coef, q.nScaled, samples);
    EXPECT_EQ(samples[0], 255);
    std::fill(coef, coef + 64, -32768);
    jpgInverseDCT(coef, q.nScaled, samples);
    EXPECT_EQ(samples[0], 0);
}

TEST(ImagelibDecoderColour, ConversionValues) {
    struct Case {
        u8 y, cb, cr;
        u8 r, g, b;
    } cases[] = {
        {128, 128, 128, 128, 128, 128}, // grey stays grey
        {0, 128, 0, 0, 91, 0},          // R clamped at 0, not wrapped
        {255, 128, 255, 255, 164, 255}, // R clamped at 255
        {100, 50, 200, 200, 75, 0},     // B clamped at 0
        {20, 255, 128, 20, 0, 245},     // G clamped at 0
    };
    for (const Case& c : cases) {
        const u8 src[3] = {c.y, c.cb, c.cr};
        u8 dst[3] = {};
        ASSERT_EQ(jpgConvertYCbCrToRGB(0, src, dst, 8, 3, 3, 1, 1, 1, 3, 1, 1, 3, 12), 1);
        EXPECT_EQ(dst[0], c.r) << int(c.y) << "," << int(c.cb) << "," << int(c.cr);
        EXPECT_EQ(dst[1], c.g) << int(c.y) << "," << int(c.cb) << "," << int(c.cr);
        EXPECT_EQ(dst[2], c.b) << int(c.y) << "," << int(c.cb) << "," << int(c.cr);
    }
}

TEST(ImagelibDecoderColour, InPlaceGrowthEqualsAConversionIntoAnotherBuffer) {
    const Bytes samples = imagelib_test::TestPicture(7, 3, 3, 9);
    for (long seq : {2L, 4L, 5L}) {
        for (long noTransform : {0L, 1L}) {
            Bytes inPlace(7 * 4 * 3, 0xA5);
            for (int y = 0; y < 3; ++y) {
                std::copy(samples.begin() + y * 21, samples.begin() + y * 21 + 21, inPlace.begin() + y * 28);
            }
            Bytes separate(7 * 4 * 3, 0xA5);
            Bytes source = inPlace;
            ASSERT_EQ(jpgConvertYCbCrToRGB(noTransform, inPlace.data(), inPlace.data(), 8, 3, 4, seq, 7, 3,
                                           28, 7, 3, 28, 12),
                      1);
            ASSERT_EQ(jpgConvertYCbCrToRGB(noTransform, source.data(), separate.data(), 8, 3, 4, seq, 7, 3,
                                           28, 7, 3, 28, 12),
                      1);
            EXPECT_EQ(inPlace, separate) << "sequence " << seq << ", no transform " << noTransform;
        }
    }
}

TEST(ImagelibDecoderColour, RefusalsAndCopies) {
    u8 a[64] = {};
    u8 b[64] = {};
    struct Case {
        const char* what;
        const u8* src;
        u8* dst;
        long precision, components, bytes, seq, width, fractionBits, code;
    } cases[] = {
        {"no source", nullptr, b, 8, 3, 3, 1, 2, 12, -2},
        {"no destination", a, nullptr, 8, 3, 3, 1, 2, 12, -2},
        {"grey to 3 bytes", a, b, 8, 1, 3, 1, 2, 12, -4},
        {"colour to 1 byte", a, b, 8, 3, 1, 0, 2, 12, -4},
        {"two components", a, b, 8, 2, 3, 1, 2, 12, -4},
        {"12-bit precision", a, b, 12, 3, 3, 1, 2, 12, -4},
        {"X,R,G,B in 3 bytes", a, b, 8, 3, 3, 5, 2, 12, -4},
        {"sequence 6", a, b, 8, 3, 3, 6, 2, 12, -2},
        {"10 fraction bits", a, b, 8, 3, 3, 1, 2, 10, -2},
        {"no pixels", a, b, 8, 3, 3, 1, 0, 12, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(jpgConvertYCbCrToRGB(0, c.src, c.dst, c.precision, c.components, c.bytes, c.seq, c.width, 2,
                                       8, c.width, 2, 8, c.fractionBits),
                  c.code)
            << c.what;
    }
    EXPECT_EQ(Bytes(b, b + 64), Bytes(64, 0)) << "nothing written";
    // Grey into another buffer: the smaller line count and stride.
    for (int i = 0; i < 64; ++i) {
        a[i] = static_cast<u8>(i + 1);
    }
    ASSERT_EQ(jpgConvertYCbCrToRGB(0, a, b, 8, 1, 1, 0, 5, 3, 8, 5, 2, 6, 12), 1);
    const Bytes expected = {1, 2, 3, 4, 5, 6, 9, 10, 11, 12, 13, 14, 0, 0};
    EXPECT_EQ(Bytes(b, b + 14), expected);
}

} // namespace
