// The quantisation tables and restart intervals the JFIF writer computes
// for a JPEG job; expected entries are worked out by hand from the example
// tables and the page's block count.
#include <cstring>

#include <gtest/gtest.h>

#include "TLJFIFWriter.h"

namespace {

struct Entry {
    int index; // natural order
    int luma;
    int chroma;
};

struct PageCase {
    const char* name;
    int nSize, nChannels, nSampling, nDocWidth, nDocHeight;
    Entry entries[3];
};

// s = K / max(blocks, 40000) x max(1, nSize) / 6, entry = trunc((base + trunc(s) - 1) / s), at least 4.
const PageCase kPageCases[] = {
    // 125 x 125 blocks count as 40000: s = 5.0625; entry 0 gives 3, raised to 4.
    {"Small1000x1000", 0, 1, 0, 1000, 1000, {{0, 4, 4}, {5, 8, 20}, {63, 20, 20}}},
    {"Letter300dpi", 1, 1, 0, 2550, 3300, {{0, 10, 11}, {5, 26, 64}, {63, 64, 64}}},
    {"H2V2Small", 0, 3, 3, 1000, 1000, {{0, 4, 4}, {5, 4, 7}, {63, 7, 7}}},
    {"H2V1Small", 0, 3, 1, 1000, 1000, {{0, 4, 4}, {5, 5, 13}, {63, 13, 13}}},
    {"OneChannelIgnoresSampling", 0, 1, 3, 1000, 1000, {{0, 4, 4}, {5, 8, 20}, {63, 20, 20}}},
    // s is held at 255: every entry comes out below 4 and is raised.
    {"TinyPageLargeSize", 60, 1, 0, 100, 100, {{0, 4, 4}, {5, 4, 4}, {63, 4, 4}}},
};

class QuantTablesForPage : public ::testing::TestWithParam<PageCase> {};

TEST_P(QuantTablesForPage, ScaledEntries) {
    const PageCase& c = GetParam();
    u8 luma[64];
    u8 chroma[64];
    ASSERT_EQ(1,
              TLJFIFGetQuantTb(c.nSize, c.nChannels, c.nSampling, c.nDocWidth, c.nDocHeight, luma, chroma));
    for (const Entry& e : c.entries) {
        EXPECT_EQ(e.luma, luma[e.index]) << "luminance entry " << e.index;
        EXPECT_EQ(e.chroma, chroma[e.index]) << "chrominance entry " << e.index;
    }
    for (int i = 0; i < 64; ++i) {
        EXPECT_GE(luma[i], 4);
        EXPECT_GE(chroma[i], 4);
        // Never coarser than the example tables.
        EXPECT_LE(luma[i], bDQT_Y[i] > 4 ? bDQT_Y[i] : 4);
    }
}

INSTANTIATE_TEST_SUITE_P(Pages, QuantTablesForPage, ::testing::ValuesIn(kPageCases),
                         [](const ::testing::TestParamInfo<PageCase>& info) { return info.param.name; });

TEST(QuantTables, LargePageKeepsTheExampleTables) {
    // A4 at 600 dpi: s falls below 1 and is held there.
    u8 luma[64];
    u8 chroma[64];
    ASSERT_EQ(1, TLJFIFGetQuantTb(1, 3, 0, 4960, 7016, luma, chroma));
    EXPECT_EQ(0, std::memcmp(luma, bDQT_Y, 64));
    EXPECT_EQ(0, std::memcmp(chroma, bDQT_C, 64));
}

TEST(QuantTables, WrongParametersAreRefused) {
    u8 luma[64];
    u8 chroma[64];
    EXPECT_EQ(-1, TLJFIFGetQuantTb(0, 2, 0, 1000, 1000, luma, chroma));
    EXPECT_EQ(-1, TLJFIFGetQuantTb(0, 3, 4, 1000, 1000, luma, chroma));
    EXPECT_EQ(-1, TLJFIFGetQuantTb(0, 3, -1, 1000, 1000, luma, chroma));
    EXPECT_EQ(-1, TLJFIFGetQuantTb(0, 1, 0, 1000, 1000, nullptr, chroma));
    EXPECT_EQ(-1, TLJFIFGetQuantTb(0, 1, 0, 1000, 1000, luma, nullptr));
    EXPECT_EQ(1, TLJFIFGetQuantTb(0, 1, 9, 1000, 1000, luma, chroma));

    EXPECT_EQ(-1, TLJFIFGetQuantTbQuality(101, 0, 3, luma, chroma));
    EXPECT_EQ(-1, TLJFIFGetQuantTbQuality(-1, 0, 3, luma, chroma));
    EXPECT_EQ(-1, TLJFIFGetQuantTbQuality(50, 0, 3, nullptr, chroma));
    EXPECT_EQ(-1, TLJFIFGetQuantTbPT(16, luma, chroma));
    EXPECT_EQ(-1, TLJFIFGetQuantTbPT(-1, luma, chroma));
    EXPECT_EQ(-1, TLJFIFGetQuantTbPT(3, luma, nullptr));
}

TEST(QuantTables, QualityAndLevelRules) {
    struct Case {
        const char* name;
        int (*make)(u8*, u8*);
        Entry entries[3];
    };
    const Case cases[] = {
        // Quality 100, one channel: divisor (37 x 0.6) = 22.2.
        {"Quality100Grey",
         [](u8* l, u8* c) { return TLJFIFGetQuantTbQuality(100, 0, 1, l, c); },
         {{0, 4, 4}, {5, 4, 5}, {63, 5, 5}}},
        // Quality 0, colour 4:4:4: divisor (9.8 x 0.25) = 2.45.
        {"Quality0Colour",
         [](u8* l, u8* c) { return TLJFIFGetQuantTbQuality(0, 0, 3, l, c); },
         {{0, 6, 7}, {5, 16, 40}, {63, 40, 40}}},
        // Level 5: quality 47, divisor (47 x 0.025 / 50 x 64) squared = 2.262.
        {"Level5",
         [](u8* l, u8* c) { return TLJFIFGetQuantTbPT(5, l, c); },
         {{0, 6, 6}, {2, 4, 10}, {63, 44, 44}}},
        // Level 15: quality 99, divisor 5 x 12 + 31.44.
        {"Level15",
         [](u8* l, u8* c) { return TLJFIFGetQuantTbPT(15, l, c); },
         {{0, 1, 1}, {2, 1, 1}, {63, 2, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        u8 luma[64];
        u8 chroma[64];
        ASSERT_EQ(1, c.make(luma, chroma));
        for (const Entry& e : c.entries) {
            EXPECT_EQ(e.luma, luma[e.index]) << "luminance entry " << e.index;
            EXPECT_EQ(e.chroma, chroma[e.index]) << "chrominance entry " << e.index;
        }
    }
}

TEST(RestartInterval, MCUsPerStrip) {
    struct Case {
        int nSampling, nBitPerPixel, nWidth, nHeightStrip;
        int result;
        int dri;
    };
    const Case cases[] = {
        {0, 24, 1000, 16, 1, 125 * 2},  {1, 24, 1000, 8, 1, 63},
        {2, 24, 1000, 16, 1, 125},      {3, 24, 1000, 32, 1, 63 * 2},
        {3, 8, 1000, 8, 1, 125},  // grey blocks whatever the sampling
        {3, 24, 1000, 8, -1, 0},  // 8 lines are no whole MCU row
        {4, 24, 1000, 16, -1, 0}, // no such sampling
        {0, 1, 1000, 16, -3, 0},  // bi-level
        {0, 16, 1000, 16, -1, 0},       {0, 8, 0, 16, -1, 0},
        {0, 8, 1000, 0, -1, 0},         {0, 8, 65535, 65528, -8, 8192 * 8191}, // too many, still written
        {0, 8, 4096, 128, 1, 512 * 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "sampling " << c.nSampling << ", " << c.nBitPerPixel << " bits, "
                                        << c.nWidth << " x " << c.nHeightStrip);
        int dri = -12345;
        EXPECT_EQ(c.result, TLJFIFGetDRI(c.nSampling, c.nBitPerPixel, c.nWidth, c.nHeightStrip, &dri));
        EXPECT_EQ(c.dri, dri);
    }
    EXPECT_EQ(-1, TLJFIFGetDRI(0, 8, 1000, 16, nullptr));
}

TEST(PutWordBuffer, BigEndian) {
    u8 bytes[3] = {0, 0, 0x77};
    PutWordBuffer(0xA1B2, bytes);
    EXPECT_EQ(0xA1, bytes[0]);
    EXPECT_EQ(0xB2, bytes[1]);
    EXPECT_EQ(0x77, bytes[2]);
}

} // namespace
