// Whole jobs from the emulated scanner through the exported scan functions,
// over the network direct link.
#include <gtest/gtest.h>

#include "ScanJobSupport.h"

using namespace scantest;

namespace {

struct ModeCase {
    const char* name;
    u32 mode;
    u8 bits;
    u32 pixels;
};

class BatchJob : public ScanOverNetwork, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(BatchJob, ThreeSheetsGiveThreePagesOfThePattern) {
    const ModeCase& c = GetParam();
    Open({emu::CEmuSheet{}, emu::CEmuSheet{}, emu::CEmuSheet{}});
    ASSERT_EQ(TLStartJob(0, &hDevice), 0);
    SCANPARAMETER_UNION p = PageParameters(c.mode, c.bits, c.pixels, 120);
    ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
    for (int page = 1; page <= 3; ++page) {
        ASSERT_EQ(ScanPage(), 0) << "page " << page;
        EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0) << "page " << page;
    }
    const std::vector<ReceivedPage> pages = host.Pages();
    ASSERT_EQ(pages.size(), 3u);
    for (u32 k = 0; k < 3; ++k) {
        EXPECT_EQ(pages[k].bytes, Expected(p, k + 1, 120)) << "page " << k + 1;
        EXPECT_TRUE(pages[k].HasCode(TL_STATUS_END_OF_PAGE)) << "page " << k + 1;
    }
    EXPECT_EQ(TLStopJob(0, &hDevice), 0);
    const emu::CEmuState s = scanner.State();
    EXPECT_EQ(s.reserveCounts.at(2), 1u);
    EXPECT_EQ(s.releaseCounts.at(2), 1u);
    EXPECT_EQ(s.reserveCounts.at(0), 3u);
}

INSTANTIATE_TEST_SUITE_P(Modes, BatchJob,
                         ::testing::Values(ModeCase{"Grey", TL_COLOUR_GREY, 8, 200},
                                           ModeCase{"Colour", TL_COLOUR_COLOUR, 24, 200},
                                           ModeCase{"LineArt", TL_COLOUR_LINEART, 1, 200}),
                         [](const ::testing::TestParamInfo<ModeCase>& i) {
                             return std::string(i.param.name);
                         });

} // namespace
