// The cut, line-difference, mirror, padding and width stages of the driver's
// table: exact outputs worked out here from their line rules, pages in
// several block splits, pages after a Reset and the records they refuse.
#include <gtest/gtest.h>

#include <vector>

#include "device/FailingAllocator.h"
#include "stage_test_util.h"
#include "tlstatus.h"

using namespace stagetest;

namespace {

CImageProcess_Parameter_CutImage Cut(bool colour, bool delay, u32 pixel, u32 left, u32 right, u32 top) {
    CImageProcess_Parameter_CutImage p{};
    p.blColor = colour ? 1 : 0;
    p.blDelayCutTop = delay ? 1 : 0;
    p.Pixel = pixel;
    p.dwCutLeft = left;
    p.dwCutRight = right;
    p.dwCutTop = top;
    return p;
}

// Lines first..last-1 of a page, each cut to bytes [from, from + kept).
Bytes Lines(const Bytes& page, std::size_t line, std::size_t first, std::size_t last, std::size_t from,
            std::size_t kept) {
    Bytes out;
    for (std::size_t k = first; k < last; ++k) {
        auto start = page.begin() + static_cast<std::ptrdiff_t>(k * line + from);
        out.insert(out.end(), start, start + static_cast<std::ptrdiff_t>(kept));
    }
    return out;
}

} // namespace

TEST(CutImageStage, DropsTopLinesAndSideColumns) {
    // Colour lines of 6 pixels, 1 cut at the left and 2 at the right, the
    // first 3 lines dropped, in every split.
    const std::size_t line = 18;
    Bytes page = Pattern(line * 10, 1);
    auto chain = Build(kStageCutImage, Cut(true, false, 6, 1, 2, 3));
    ASSERT_NE(chain, nullptr);
    const Bytes expected = Lines(page, line, 3, 10, 3, 9);
    for (std::size_t block : {1u, 2u, 3u, 4u, 10u}) {
        EXPECT_EQ(RunPage(*chain, page, line, block), expected) << "blocks of " << block;
    }

    // Blocks of 2 grey lines: the first gives nothing, the second its
    // second line (page line 3).
    auto grey = Build(kStageCutImage, Cut(false, false, 5, 0, 0, 3));
    ASSERT_NE(grey, nullptr);
    ASSERT_TRUE(grey->Reset());
    Bytes out;
    i32 error = 0;
    ASSERT_TRUE(RunBlock(*grey, Bytes(page.begin(), page.begin() + 10), &out, &error));
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(RunBlock(*grey, Bytes(page.begin() + 10, page.begin() + 20), &out, &error));
    EXPECT_EQ(out, Bytes(page.begin() + 15, page.begin() + 20));
}

TEST(CutImageStage, DelayModeHoldsBackTheLastTopLines) {
    // Ten lines delayed by 3: page lines 0 to 6, whatever the split; the next
    // page starts with an empty ring again.
    const std::size_t line = 8;
    auto chain = Build(kStageCutImage, Cut(false, true, 8, 2, 1, 3));
    ASSERT_NE(chain, nullptr);
    for (u32 seed : {1u, 2u}) {
        Bytes page = Pattern(line * 10, seed);
        const Bytes expected = Lines(page, line, 0, 7, 2, 5);
        for (std::size_t block : {1u, 2u, 4u, 10u}) {
            EXPECT_EQ(RunPage(*chain, page, line, block), expected)
                << "page " << seed << ", blocks of " << block;
        }
    }
}

TEST(CutImageStage, WholeLineCutsAndRestsOfLines) {
    // Cuts that take the whole line keep nothing; a rest shorter than a line
    // is not output.
    auto all = Build(kStageCutImage, Cut(false, true, 4, 2, 2, 1));
    ASSERT_NE(all, nullptr);
    EXPECT_TRUE(RunPage(*all, Pattern(16), 4, 2).empty());
    auto some = Build(kStageCutImage, Cut(false, false, 4, 1, 0, 0));
    ASSERT_NE(some, nullptr);
    ASSERT_TRUE(some->Reset());
    Bytes block = Pattern(4 * 2 + 3), out;
    i32 error = 0;
    ASSERT_TRUE(RunBlock(*some, block, &out, &error));
    EXPECT_EQ(out, Lines(block, 4, 0, 2, 1, 3));
}

TEST(LineDifferenceStage, ColoursComeFromLinesFurtherDown) {
    // Skips 0, 2, 4: output line k is byte 0 of line k, byte 1 of line k + 2
    // and byte 2 of line k + 4; ten lines give six in every split and again
    // after a Reset.
    CImageProcess_Parameter_LineDifference p{5, {0, 2, 4}};
    const std::size_t line = 15;
    auto chain = Build(kStageLineDifference, p);
    ASSERT_NE(chain, nullptr);
    for (u32 seed : {3u, 4u}) {
        Bytes page = Pattern(line * 10, seed);
        Bytes expected;
        for (std::size_t k = 0; k < 6; ++k) {
            for (std::size_t x = 0; x < 5; ++x) {
                for (std::size_t c = 0; c < 3; ++c) {
                    expected.push_back(page[(k + p.dwSkipLines[c]) * line + 3 * x + c]);
                }
            }
        }
        for (std::size_t block : {1u, 3u, 4u, 10u}) {
            EXPECT_EQ(RunPage(*chain, page, line, block), expected)
                << "page " << seed << ", blocks of " << block;
        }
    }
}

TEST(LineDifferenceStage, NoSkipsStillTakesTheFirstLine) {
    CImageProcess_Parameter_LineDifference p{2, {0, 0, 0}};
    auto chain = Build(kStageLineDifference, p);
    ASSERT_NE(chain, nullptr);
    Bytes page = Pattern(6 * 4);
    EXPECT_EQ(RunPage(*chain, page, 6, 2), Bytes(page.begin() + 6, page.end()));
}

TEST(HorizontalMirrorStage, ReversesPixelsKeepingTheirBytes) {
    CImageProcess_Parameter_HorizontalMirror p{3, 3};
    auto chain = Build(kStageHorizontalMirror, p);
    ASSERT_NE(chain, nullptr);
    // A B C -> C B A; two lines in one block.
    Bytes page = {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    Bytes expected;
    for (int k = 0; k < 2; ++k) {
        for (int x = 2; x >= 0; --x) {
            for (int n = 0; n < 3; ++n) {
                expected.push_back(page[k * 9 + x * 3 + n]);
            }
        }
    }
    EXPECT_EQ(RunPage(*chain, page, 9, 2), expected);
    EXPECT_EQ(Bytes(expected.begin(), expected.begin() + 3), (Bytes{7, 8, 9}));
}

TEST(LeftRightPaddingStage, PadsBothEnds) {
    CImageProcess_Parameter_LeftRightPadding p{3, 2, 1, 0xAB};
    auto chain = Build(kStageLeftRightPadding, p);
    ASSERT_NE(chain, nullptr);
    Bytes page = Pattern(9);
    Bytes expected;
    for (int k = 0; k < 3; ++k) {
        expected.insert(expected.end(), {0xAB, 0xAB});
        expected.insert(expected.end(), page.begin() + 3 * k, page.begin() + 3 * k + 3);
        expected.push_back(0xAB);
    }
    for (std::size_t block : {1u, 3u}) {
        EXPECT_EQ(RunPage(*chain, page, 3, block), expected);
    }
}

TEST(ModifyWidthStage, PadsOrCutsAtTheEnd) {
    Bytes page = Pattern(40);
    auto wider = Build(kStageModifyWidth, CImageProcess_Parameter_ModifyWidth{5, 8, 0xFF});
    ASSERT_NE(wider, nullptr);
    Bytes expected;
    for (int k = 0; k < 8; ++k) {
        expected.insert(expected.end(), page.begin() + 5 * k, page.begin() + 5 * k + 5);
        expected.insert(expected.end(), {0xFF, 0xFF, 0xFF});
    }
    EXPECT_EQ(RunPage(*wider, page, 5, 3), expected);

    auto narrower = Build(kStageModifyWidth, CImageProcess_Parameter_ModifyWidth{8, 5, 0xFF});
    ASSERT_NE(narrower, nullptr);
    EXPECT_EQ(RunPage(*narrower, page, 8, 2), Lines(page, 8, 0, 5, 0, 5));
}

TEST(GeometryStages, RecordsTheStagesCannotWorkWithAreRefused) {
    struct Case {
        const char* name;
        i32 error;
    };
    std::vector<Case> results;
    i32 error = 0;
    Build(kStageCutImage, Cut(false, false, 0, 0, 0, 0), &error);
    results.push_back({"cut of 0 pixels", error});
    Build(kStageCutImage, Cut(true, false, 5, 3, 3, 0), &error);
    results.push_back({"cuts wider than the line", error});
    Build(kStageCutImage, Cut(false, false, 5, 0xFFFFFFFFu, 2, 0), &error);
    results.push_back({"cuts whose sum wraps", error});
    Build(kStageLineDifference, CImageProcess_Parameter_LineDifference{0, {1, 0, 0}}, &error);
    results.push_back({"line difference of 0 pixels", error});
    Build(kStageHorizontalMirror, CImageProcess_Parameter_HorizontalMirror{4, 0}, &error);
    results.push_back({"mirror of 0-byte pixels", error});
    Build(kStageHorizontalMirror, CImageProcess_Parameter_HorizontalMirror{0x10000, 0x10000}, &error);
    results.push_back({"mirror line beyond 4 GiB", error});
    Build(kStageLeftRightPadding, CImageProcess_Parameter_LeftRightPadding{0, 1, 1, 0}, &error);
    results.push_back({"padding of 0-byte lines", error});
    Build(kStageLeftRightPadding, CImageProcess_Parameter_LeftRightPadding{1, 0xFFFFFFFFu, 1, 0}, &error);
    results.push_back({"padded line beyond 4 GiB", error});
    Build(kStageModifyWidth, CImageProcess_Parameter_ModifyWidth{0, 4, 0}, &error);
    results.push_back({"width of 0-byte lines", error});
    for (const Case& c : results) {
        EXPECT_EQ(c.error, TL_STATUS_PARAMETER_ERROR) << c.name;
    }
}

TEST(GeometryStages, RingAllocationFailureFailsTheChain) {
    // The delay ring of 3 lines of 7 bytes, the three colour rings of
    // (3 × 4 − 0 − 1 − 4) × 5 bytes.
    failalloc::FailAllocationsOf(21);
    i32 error = 0;
    EXPECT_EQ(Build(kStageCutImage, Cut(false, true, 9, 1, 1, 3), &error), nullptr);
    EXPECT_GE(failalloc::Failures(), 1);
    failalloc::Disarm();
    EXPECT_EQ(error, TL_STATUS_NO_MEMORY);

    failalloc::FailAllocationsOf(35);
    EXPECT_EQ(Build(kStageLineDifference, CImageProcess_Parameter_LineDifference{5, {0, 1, 4}}, &error),
              nullptr);
    EXPECT_GE(failalloc::Failures(), 1);
    failalloc::Disarm();
    EXPECT_EQ(error, TL_STATUS_NO_MEMORY);
}
