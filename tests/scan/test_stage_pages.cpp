// Every conversion and 1-bit stage over whole pages: the page cut into blocks
// of whole lines in different ways gives the same result as the page in one
// block, and a reset between pages makes the second page come out as it
// would on a new chain. (Error diffusion takes the block's last line as its
// own lower neighbour, so its result depends on the blocks; its tests follow
// the blocks instead.)
#include <gtest/gtest.h>

#include <vector>

#include "CImageProcess_Parameter.h"
#include "stage_test_run.h"

namespace {

using stagetest::Bytes;
using stagetest::Chain;
using stagetest::RandomBytes;

struct PageCase {
    const char* what;
    u32 id;
    const void* record;
    std::size_t unitBytes; // input bytes of the smallest whole unit (line, line pair, row group)
};

class StagePages : public ::testing::Test {
protected:
    StagePages() {
        ycc.Pixel = 6;
        ycc.fYCCRPart = 0.299;
        ycc.fYCCGPart = 0.587;
        ycc.fYCCBPart = 0.114;
        ycc.blApplyGamma = 1;
        for (int v = 0; v < 256; ++v) {
            for (int t = 0; t < 4; ++t) {
                ycc.bGammaTable[t][v] = static_cast<u8>(v ^ (t * 0x21));
            }
            gray.bGammaTable[v] = static_cast<u8>(255 - v);
            gamma.bGammaTable[0][v] = static_cast<u8>(v / 2);
            gamma.bGammaTable[1][v] = static_cast<u8>(255 - v);
            gamma.bGammaTable[2][v] = static_cast<u8>(v ^ 0x40);
        }
        gray.Pixel = 6;
        gray.blApplyGamma = 1;
        gamma.dwSamplesPerPixel = 3;
        gamma.dwPixelsPerLine = 6;
        halftone.Pixel = 16;
        halftone.bTableIndex = 2;
    }

    CImageProcess_Parameter_Pixel pixel6{6};
    CImageProcess_Parameter_ColorToGray grey{6, 0.212671, 0.71516, 0.072169, 0};
    CImageProcess_Parameter_YCCToC24 ycc{};
    CImageProcess_Parameter_C24ToK5YCC k5{6, 0.299, 0.587, 0.114};
    CImageProcess_Parameter_TrueGray gray{};
    CImageProcess_Parameter_SWGamma gamma{};
    CImageProcess_Parameter_G8ToLineart lineart{16, 100};
    CImageProcess_Parameter_G8ToHalftone halftone{};

    std::vector<PageCase> Cases() {
        return {
            {"colour to colour 48", kStageC24ToC48, &pixel6, 18},
            {"grey to grey 16", kStageG8ToG16, &pixel6, 6},
            {"colour to grey 8", kStageC24ToG8, &grey, 18},
            {"colour to grey 16", kStageC24ToG16, &grey, 18},
            {"K5 YCC to colour", kStageK5YCCToC24, &ycc, 2 * 9},
            {"colour to K5 YCC", kStageC24ToK5YCC, &k5, 2 * 18},
            {"Trestle to colour", kStageTrestleYCC422ToC24, &ycc, 4 * 6},
            {"Trestle to grey", kStageTrestleYCC422ToTrueGray, &gray, 4 * 6},
            {"software gamma", kStageSWGamma, &gamma, 18},
            {"colour planes", kStageBackgroundColorUnpack, &pixel6, 18},
            // Lines of 16 pixels are two whole output bytes.
            {"line art", kStageG8ToLineart, &lineart, 16},
            {"halftone", kStageG8ToHalftone, &halftone, 16},
        };
    }
};

TEST_F(StagePages, BlocksOfWholeLinesGiveTheWholePageResult) {
    const std::vector<std::vector<std::size_t>> cuts = {{1}, {2}, {3}, {1, 4}, {5, 2, 3}};
    for (const PageCase& c : Cases()) {
        Bytes page = RandomBytes(11 * c.unitBytes, 31);
        Chain whole(c.id, c.record);
        ASSERT_TRUE(whole.built) << c.what;
        Bytes expected = whole.Block(page);
        ASSERT_FALSE(expected.empty()) << c.what;
        for (const auto& cut : cuts) {
            std::vector<std::size_t> sizes;
            for (std::size_t units : cut) {
                sizes.push_back(units * c.unitBytes);
            }
            Chain split(c.id, c.record);
            EXPECT_EQ(split.Page(page, sizes), expected)
                << c.what << ", blocks of " << cut[0] << " units first";
        }
    }
}

TEST_F(StagePages, ResetBetweenPagesStartsTheNextPageAfresh) {
    for (const PageCase& c : Cases()) {
        // A first page of an odd number of lines leaves any line counter odd.
        Bytes first = RandomBytes(5 * c.unitBytes, 41);
        Bytes second = RandomBytes(7 * c.unitBytes, 43);
        Chain fresh(c.id, c.record);
        Bytes expected = fresh.Page(second, {2 * c.unitBytes});
        Chain reused(c.id, c.record);
        reused.Page(first, {3 * c.unitBytes});
        ASSERT_TRUE(reused.chain.Reset()) << c.what;
        EXPECT_EQ(reused.Page(second, {2 * c.unitBytes}), expected) << c.what;
    }
}

} // namespace
