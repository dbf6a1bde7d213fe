// The scaling stages of the driver's table: exact outputs on small images
// worked out here from the mapping rules, pages split into blocks in
// different ways, pages after a Reset, and the records they refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "device/FailingAllocator.h"
#include "stage_test_util.h"
#include "tlstatus.h"

using namespace stagetest;

namespace {

constexpr u32 kOne = 1u << 23;

CImageProcess_Parameter_Scale YRate(u32 width, u32 num, u32 den, u32 bpp) {
    CImageProcess_Parameter_Scale p = Scale(width, 0, width, 0, bpp);
    p.dwYRateFraction[0] = num;
    p.dwYRateFraction[1] = den;
    p.blUseYRateFraction = 1;
    return p;
}

// The two interpolation weights of a position p between floor(p) and the
// next source position.
void Weights(double p, u32* w0, u32* w1) {
    double b = std::floor(p);
    *w0 = static_cast<u32>((1.0 - (p - b)) * kOne);
    *w1 = static_cast<u32>((1.0 - ((b + 1.0) - p)) * kOne);
}

} // namespace

TEST(BiLinearScaleStage, EqualSizesReproduceThePageInAnySplit) {
    for (u32 bpp : {8u, 16u, 24u, 48u}) {
        const u32 width = 7, length = 9;
        const std::size_t line = width * bpp / 8;
        auto chain = Build(kStageBiLinearScale, Scale(width, length, width, length, bpp));
        ASSERT_NE(chain, nullptr);
        Bytes page = Pattern(line * length, bpp);
        for (std::size_t block : {1u, 2u, 4u, 9u}) {
            EXPECT_EQ(RunPage(*chain, page, line, block), page) << bpp << " bits, blocks of " << block;
        }
    }
}

TEST(BiLinearScaleStage, DoublingTheWidthInterpolatesBetweenNeighbours) {
    // 8 bits: a, (a+b)/2, b, (b+c)/2, c, c; the last destination pixel lies
    // beyond the last source pixel and takes it.
    const u8 a = 10, b = 21, c = 200;
    auto grey = Build(kStageBiLinearScale, Scale(3, 1, 6, 1, 8));
    ASSERT_NE(grey, nullptr);
    Bytes out = RunPage(*grey, {a, b, c}, 3, 1);
    EXPECT_EQ(out, (Bytes{a, static_cast<u8>((a + b) / 2), b, static_cast<u8>((b + c) / 2), c, c}));

    // 24 bits: each byte position on its own; the last pixel is the last
    // source pixel's three bytes.
    auto colour = Build(kStageBiLinearScale, Scale(3, 1, 6, 1, 24));
    ASSERT_NE(colour, nullptr);
    Bytes src = {1, 2, 3, 101, 102, 103, 51, 251, 9};
    Bytes expected;
    for (int x = 0; x < 6; ++x) {
        for (int n = 0; n < 3; ++n) {
            int s0 = std::min(x / 2, 2), s1 = std::min((x + 1) / 2, 2);
            int v = x % 2 == 0 || x == 5 ? src[3 * s0 + n] : (src[3 * s0 + n] + src[3 * s1 + n]) / 2;
            expected.push_back(static_cast<u8>(v));
        }
    }
    EXPECT_EQ(RunPage(*colour, src, 9, 1), expected);
    EXPECT_EQ(Bytes(expected.end() - 3, expected.end()), Bytes(src.end() - 3, src.end()));
}

// 11 lines to 5: destination line j lies at source position 2.5 j. Whatever
// the block size, the lines of earlier blocks that a position needs come
// from the carried lines, and blocks that give no line move the position on.
TEST(BiLinearScaleStage, ReducingTheLengthGivesTheSamePageInEverySplit) {
    const u32 width = 4, srcL = 11, destL = 5;
    Bytes page = Pattern(width * srcL, 7);
    Bytes expected;
    for (u32 j = 0; j < destL; ++j) {
        double p = j * (srcL - 1.0) / (destL - 1.0);
        u32 w0, w1;
        Weights(p, &w0, &w1);
        u32 b = static_cast<u32>(std::floor(p));
        for (u32 x = 0; x < width; ++x) {
            u32 v = page[b * width + x] * w0;
            if (w1 != 0) {
                v += page[(b + 1) * width + x] * w1;
            }
            expected.push_back(static_cast<u8>(std::min<u32>(v >> 23, 255)));
        }
    }
    auto chain = Build(kStageBiLinearScale, Scale(width, srcL, width, destL, 8));
    ASSERT_NE(chain, nullptr);
    for (std::size_t block : {11u, 1u, 2u, 3u, 4u}) {
        EXPECT_EQ(RunPage(*chain, page, width, block), expected) << "blocks of " << block;
    }
}

TEST(BiLinearScaleStage, ResetStartsTheNextPageAfresh) {
    auto chain = Build(kStageBiLinearScale, Scale(5, 11, 3, 5, 8));
    auto fresh = Build(kStageBiLinearScale, Scale(5, 11, 3, 5, 8));
    ASSERT_NE(chain, nullptr);
    ASSERT_NE(fresh, nullptr);
    Bytes first = Pattern(55, 1), second = Pattern(55, 2);
    RunPage(*chain, first, 5, 3);
    Bytes again = RunPage(*chain, second, 5, 3);
    EXPECT_EQ(again.size(), 15u);
    EXPECT_EQ(again, RunPage(*fresh, second, 5, 3));
}

TEST(NearestScaleStage, ThreeHundredToTwoHundredInLengthMode) {
    // Two destination lines for every three source lines; in blocks of a
    // multiple of three lines the page is the same. Columns take source
    // pixel trunc(1.5 x + 0.5).
    const u32 srcW = 6, destW = 4, srcL = 9, destL = 6;
    Bytes page = Pattern(srcW * srcL, 3);
    Bytes expected;
    for (u32 j = 0; j < destL; ++j) {
        u32 row = std::min<u32>(static_cast<u32>(j * 1.5 + 0.5), srcL - 1);
        for (u32 x = 0; x < destW; ++x) {
            u32 col = std::min<u32>(static_cast<u32>(x * 1.5 + 0.5), srcW - 1);
            expected.push_back(page[row * srcW + col]);
        }
    }
    auto chain = Build(kStageNearestScale, Scale(srcW, srcL, destW, destL, 8));
    ASSERT_NE(chain, nullptr);
    for (std::size_t block : {9u, 3u, 6u}) {
        EXPECT_EQ(RunPage(*chain, page, srcW, block), expected) << "blocks of " << block;
    }
    // Blocks of one line: each count is the difference of the running targets.
    ASSERT_TRUE(chain->Reset());
    std::vector<u32> counts;
    for (u32 k = 0; k < srcL; ++k) {
        Bytes out;
        i32 error = 0;
        ASSERT_TRUE(
            RunBlock(*chain, Bytes(page.begin() + k * srcW, page.begin() + (k + 1) * srcW), &out, &error));
        counts.push_back(static_cast<u32>(out.size() / destW));
    }
    std::vector<u32> targets;
    u32 made = 0;
    for (u32 k = 1; k <= srcL; ++k) {
        u32 target = std::max<u32>(1, k * destL / srcL);
        targets.push_back(target - made);
        made = target;
    }
    EXPECT_EQ(counts, targets);
    EXPECT_EQ(made, destL);
}

TEST(NearestScaleStage, EnlargingRepeatsSourceLinesAndColumns) {
    const u32 width = 3, srcL = 2, destL = 5;
    Bytes page = Pattern(width * 3 * srcL, 4);
    auto chain = Build(kStageNearestScale, Scale(width, srcL, 2 * width, destL, 24));
    ASSERT_NE(chain, nullptr);
    Bytes out = RunPage(*chain, page, width * 3, 2);
    ASSERT_EQ(out.size(), 5u * 6 * 3);
    for (u32 j = 0; j < destL; ++j) {
        u32 row = j * srcL / destL;
        for (u32 x = 0; x < 2 * width; ++x) {
            u32 col = std::min<u32>((x + 1) / 2, width - 1);
            for (u32 n = 0; n < 3; ++n) {
                EXPECT_EQ(out[(j * 6 + x) * 3 + n], page[(row * width + col) * 3 + n]) << j << "," << x;
            }
        }
    }
}

TEST(NearestScaleStage, OneBitLinesCopyOrPickBits) {
    Bytes page = Pattern(2 * 5, 5); // 16 pixels a line, 5 lines
    auto same = Build(kStageNearestScale, Scale(16, 5, 16, 5, 1));
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(RunPage(*same, page, 2, 2), page);

    // Half the width: destination bit x is source bit 2x, most significant first.
    auto half = Build(kStageNearestScale, Scale(16, 5, 8, 5, 1));
    ASSERT_NE(half, nullptr);
    Bytes out = RunPage(*half, page, 2, 5);
    ASSERT_EQ(out.size(), 5u);
    for (u32 k = 0; k < 5; ++k) {
        u8 expected = 0;
        for (u32 x = 0; x < 8; ++x) {
            u32 s = 2 * x;
            u32 bit = (page[k * 2 + s / 8] >> (7 - s % 8)) & 1;
            expected = static_cast<u8>(expected | (bit << (7 - x)));
        }
        EXPECT_EQ(out[k], expected) << k;
    }
}

TEST(NearestScaleStage, OneBitWidthsOffWholeBytesStayInTheirLines) {
    // 20 pixels in 2 bytes (the last 4 bits are not part of the line) to 12
    // pixels in 1 byte: destination bit x is source bit trunc(x × 20/12 + 0.5),
    // limited to the 16 bits of the line.
    Bytes page = Pattern(2 * 3, 9);
    auto chain = Build(kStageNearestScale, Scale(20, 3, 12, 3, 1));
    ASSERT_NE(chain, nullptr);
    Bytes out = RunPage(*chain, page, 2, 3);
    ASSERT_EQ(out.size(), 3u);
    const float q = static_cast<float>(20.0 / 12.0);
    for (u32 k = 0; k < 3; ++k) {
        u8 expected = 0;
        for (u32 x = 0; x < 8; ++x) {
            u32 s = std::min<u32>(static_cast<u32>(static_cast<double>(static_cast<float>(x) * q) + 0.5), 15);
            u32 bit = (page[k * 2 + s / 8] >> (7 - s % 8)) & 1;
            expected = static_cast<u8>(expected | (bit << (7 - x)));
        }
        EXPECT_EQ(out[k], expected) << k;
    }
}

TEST(ScalingStages, FractionModeGivesSixLinesForEveryTenLineBlock) {
    for (u32 id : {kStageNearestScale, kStageBiLinearScale}) {
        auto chain = Build(id, YRate(4, 200, 300, 8));
        ASSERT_NE(chain, nullptr);
        ASSERT_TRUE(chain->Reset());
        for (u32 k = 0; k < 3; ++k) {
            Bytes out;
            i32 error = 0;
            ASSERT_TRUE(RunBlock(*chain, Pattern(40, k), &out, &error));
            EXPECT_EQ(out.size(), 6u * 4) << id << " block " << k;
        }
    }
}

TEST(ScalingStages, ALongBlockIsCountedPastThirtyTwoBits) {
    // 70,000 lines doubled by a fraction or lengths whose numerator times
    // the lines passes 2^32: every source line gives two lines.
    const u32 lines = 70000, width = 2;
    struct Case {
        const char* name;
        u32 id;
        CImageProcess_Parameter_Scale record;
    };
    const Case cases[] = {
        {"nearest, fraction", kStageNearestScale, YRate(width, 65536, 32768, 8)},
        {"bilinear, fraction", kStageBiLinearScale, YRate(width, 65536, 32768, 8)},
        {"high quality, lengths", kStageHighQualityScaleUp, Scale(width, 65536, width, 131072, 8)},
    };
    const Bytes block = Pattern(lines * width, 8);
    for (const Case& c : cases) {
        auto chain = Build(c.id, c.record);
        ASSERT_NE(chain, nullptr) << c.name;
        ASSERT_TRUE(chain->Reset());
        Bytes out;
        i32 error = 0;
        ASSERT_TRUE(RunBlock(*chain, block, &out, &error)) << c.name;
        ASSERT_EQ(out.size(), 2u * lines * width) << c.name;
        EXPECT_EQ(Bytes(out.end() - width, out.end()), Bytes(block.end() - width, block.end())) << c.name;
    }
}

TEST(HighQualityScaleUpStage, TripleWidthRepeatsEachPixelThrice) {
    const u32 srcW = 100, srcL = 2;
    Bytes page = Pattern(srcW * 2 * srcL, 6); // 16 bits a pixel
    auto chain = Build(kStageHighQualityScaleUp, Scale(srcW, srcL, 300, 6, 16));
    ASSERT_NE(chain, nullptr);
    Bytes out = RunPage(*chain, page, srcW * 2, 2);
    ASSERT_EQ(out.size(), 6u * 600);
    for (u32 j = 0; j < 6; ++j) {
        for (u32 x = 0; x < 300; ++x) {
            for (u32 n = 0; n < 2; ++n) {
                ASSERT_EQ(out[j * 600 + x * 2 + n], page[(j / 3) * 200 + (x / 3) * 2 + n]) << j << "," << x;
            }
        }
    }
    // Each block on its own: (lines × dest length) / source length lines.
    Bytes one;
    i32 error = 0;
    ASSERT_TRUE(RunBlock(*chain, Bytes(page.begin(), page.begin() + 200), &one, &error));
    EXPECT_EQ(one.size(), 3u * 600);
}

TEST(ScalingStages, RecordsTheStagesCannotWorkWithAreRefused) {
    struct Case {
        const char* name;
        u32 id;
        CImageProcess_Parameter_Scale record;
    };
    const Case cases[] = {
        {"nearest 16 bits", kStageNearestScale, Scale(8, 8, 8, 8, 16)},
        {"nearest 1 bit, fewer than 8 pixels", kStageNearestScale, Scale(7, 8, 8, 8, 1)},
        {"nearest source width 0", kStageNearestScale, Scale(0, 8, 8, 8, 8)},
        {"nearest destination width 0", kStageNearestScale, Scale(8, 8, 0, 8, 8)},
        {"nearest source length 0", kStageNearestScale, Scale(8, 0, 8, 8, 8)},
        {"nearest fraction over 0", kStageNearestScale, YRate(8, 2, 0, 8)},
        {"bilinear 1 bit", kStageBiLinearScale, Scale(16, 8, 16, 8, 1)},
        {"bilinear destination length 0", kStageBiLinearScale, Scale(8, 8, 8, 0, 8)},
        {"bilinear fraction numerator 0", kStageBiLinearScale, YRate(8, 0, 3, 8)},
        {"high quality 4 bits", kStageHighQualityScaleUp, Scale(8, 8, 16, 16, 4)},
        {"high quality source length 0", kStageHighQualityScaleUp, Scale(8, 0, 16, 16, 8)},
    };
    for (const Case& c : cases) {
        i32 error = 0;
        EXPECT_EQ(Build(c.id, c.record, &error), nullptr) << c.name;
        EXPECT_EQ(error, TL_STATUS_PARAMETER_ERROR) << c.name;
    }
}

TEST(ScalingStages, AnOutputNoBufferCanHoldFailsTheBlock) {
    // 60000 destination lines per source line of 100000 bytes: the block's
    // output passes 4 GiB and is refused before any buffer is asked for.
    auto chain = Build(kStageNearestScale, YRate(100000, 60000, 1, 8));
    ASSERT_NE(chain, nullptr);
    ASSERT_TRUE(chain->Reset());
    Bytes out;
    i32 error = 0;
    EXPECT_FALSE(RunBlock(*chain, Bytes(100000, 1), &out, &error));
    EXPECT_EQ(error, TL_STATUS_NO_MEMORY);
    EXPECT_TRUE(out.empty());
}

TEST(ScalingStages, TableAllocationFailureFailsTheChain) {
    // The nearest column table of 1000 entries and the bilinear carried
    // lines of 3 × 777 bytes (20 / 10 + 1 lines).
    struct Case {
        u32 id;
        CImageProcess_Parameter_Scale record;
        std::size_t size;
    };
    const Case cases[] = {
        {kStageNearestScale, Scale(500, 10, 1000, 10, 8), 1000 * sizeof(u32)},
        {kStageBiLinearScale, Scale(777, 20, 700, 10, 8), 3 * 777},
    };
    for (const Case& c : cases) {
        failalloc::FailAllocationsOf(c.size);
        i32 error = 0;
        EXPECT_EQ(Build(c.id, c.record, &error), nullptr) << c.id;
        EXPECT_GE(failalloc::Failures(), 1) << c.id;
        failalloc::Disarm();
        EXPECT_EQ(error, TL_STATUS_NO_MEMORY) << c.id;
    }
}
