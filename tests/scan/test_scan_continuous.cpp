// Continuous jobs: the device streams its sheets in one scan and the pages
// are cut at the ends of page it reports; block rests, cancels at a page
// boundary, the cancel button and the flags that let a job go on after a
// skewed or multi-fed sheet.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "ScanJobSupport.h"
#include "TestScannerModel.h"
#include "TlApiGuard.h"

using namespace scantest;

namespace {

using ScanContinuous = ScanOverNetwork;

constexpr u32 kPixels = 800;

std::vector<emu::CEmuSheet> SheetsOfLengths(const std::vector<u32>& lengths) {
    std::vector<emu::CEmuSheet> sheets;
    for (u32 lines : lengths) {
        emu::CEmuSheet s;
        s.front.dwLines = lines;
        sheets.push_back(s);
    }
    return sheets;
}

SCANPARAMETER_UNION ContinuousParameters() {
    SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, kPixels, 700);
    p.CtrlMode = TL_CTRL_CONTINUOUS;
    return p;
}

struct StreamCase {
    bool blBlockRest;
    std::vector<u32> lines; // of the five sheets
};

class ScanContinuousPages : public ScanContinuous, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(ScanContinuousPages, FiveSheetsOfOneStreamAreFivePagesByteForByte) {
    // With the block rest the device puts the next page's first bytes behind
    // a page's end in the same block; without it every page starts a block,
    // and a page shorter than a block is one block.
    const bool blockRest = GetParam().blBlockRest;
    const std::vector<u32>& kLines = GetParam().lines;
    std::optional<CScopedTestModel> model;
    if (blockRest) {
        model.emplace(std::initializer_list<Device_Features>{},
                      std::initializer_list<Device_Features>{DF_NO_BLOCK_REST});
    }
    scanner.Update([&](emu::CEmuState& s) { s.blContinuousBlockRest = blockRest; });
    Open(SheetsOfLengths(kLines));
    ASSERT_EQ(TLStartJob(0, &hDevice), 0);
    SCANPARAMETER_UNION p = ContinuousParameters();
    ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
    u64 unit = 0;
    for (u32 page = 1; page <= 5; ++page) {
        ASSERT_EQ(ScanPage(), 0) << "page " << page;
        if (page == 1) {
            unit = TlFindItem(hDevice)->dwReadUnit;
        }
        EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0);
    }
    // The last page told the feeder is empty.
    EXPECT_EQ(TLStartScan(CHost::kContext, &hDevice, &CHost::Callback, 0), TL_STATUS_NO_PAPER);
    EXPECT_EQ(TLStopJob(0, &hDevice), 0);
    const std::vector<ReceivedPage> pages = host.Pages();
    ASSERT_EQ(pages.size(), 5u);
    for (u32 k = 0; k < 5; ++k) {
        EXPECT_EQ(pages[k].bytes, Expected(p, k + 1, kLines[k])) << "page " << k + 1;
    }
    const emu::CEmuState s = scanner.State();
    ASSERT_EQ(s.sheetReads.size(), 5u);
    EXPECT_EQ(s.reserveCounts.at(0), 1u) << "one stream";
    EXPECT_FALSE(s.blReserved);
    // The stream's reads: with the block rest the pages follow one another
    // through the blocks, without it each page starts its own block.
    ASSERT_NE(unit, 0u);
    u64 blocks = 0;
    u64 bytes = 0;
    u64 ownBlocks = 0;
    for (u32 k = 0; k < 5; ++k) {
        blocks += s.sheetReads[k].dwBlocks;
        bytes += u64{kPixels} * kLines[k];
        ownBlocks += (u64{kPixels} * kLines[k] + unit - 1) / unit;
    }
    EXPECT_EQ(blocks, blockRest ? (bytes + unit - 1) / unit : ownBlocks);
}

// Page lengths in bytes against the read unit of 160000 bytes: with the
// block rest no page lies whole inside another's block (the emulated device
// feeds only the next sheet into a rest); without it the second page is one
// block.
INSTANTIATE_TEST_SUITE_P(Streams, ScanContinuousPages,
                         ::testing::Values(StreamCase{true, {300, 450, 620, 250, 500}},
                                           StreamCase{false, {300, 100, 620, 250, 500}}),
                         [](const ::testing::TestParamInfo<StreamCase>& info) {
                             return info.param.blBlockRest ? "WithBlockRest" : "WithoutBlockRest";
                         });

// The host cancels the second page of a five-sheet stream from its callback.
// A model without the cancel link reads the page to its end and stops at
// that page boundary; a model with it stops inside the page and says so
// when it releases the unit.
class ScanContinuousCancel : public ScanContinuous, public ::testing::WithParamInterface<bool> {};

TEST_P(ScanContinuousCancel, ACancelStopsTheStream) {
    const bool cancelLink = GetParam();
    std::optional<CScopedTestModel> model;
    if (cancelLink) {
        model.emplace(std::initializer_list<Device_Features>{DF_CANCEL_LINK},
                      std::initializer_list<Device_Features>{});
    }
    Open(SheetsOfLengths({600, 600, 600, 600, 600}));
    ASSERT_EQ(TLStartJob(0, &hDevice), 0);
    SCANPARAMETER_UNION p = ContinuousParameters();
    p.CacheMode = 1;
    p.CacheSize = 1;
    ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
    ASSERT_EQ(ScanPage(), 0);
    EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0);
    host.SetAnswer(2);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(ScanPage(), 0);
    // A continuous page ends without a status of its own; the job's end
    // takes the stream's last status.
    EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0);
    const long job = TLStopJob(0, &hDevice);
    EXPECT_TRUE(job == 0 || job == TL_STATUS_READ_ABORT) << job;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    const std::vector<ReceivedPage> pages = host.Pages();
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].bytes, Expected(p, 1, 600));
    // The cache of one page lets the device run one page ahead of the host,
    // and the stream feeds the next sheet at each page end: the cancel on
    // page 2 reaches the device in sheet 3 at the latest.
    const emu::CEmuState s = scanner.State();
    EXPECT_GE(s.feeder.size(), 1u) << "the stream stopped";
    EXPECT_FALSE(s.blReserved);
    EXPECT_EQ(s.releaseCounts.count(1) != 0 ? s.releaseCounts.at(1) : 0u, cancelLink ? 1u : 0u);
    u32 read = 0;
    for (std::size_t k = 0; k < s.sheetReads.size(); ++k) {
        read += s.sheetReads[k].qwBytes != 0 ? 1 : 0;
        if (!cancelLink) {
            // At a page boundary: every sheet fed was read to its page's
            // end, or not at all.
            EXPECT_TRUE(s.sheetReads[k].blPageEnded || s.sheetReads[k].qwBytes == 0) << "sheet " << k + 1;
        }
    }
    EXPECT_LE(read, 3u);
}

INSTANTIATE_TEST_SUITE_P(Models, ScanContinuousCancel, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithTheCancelLink" : "WithoutTheCancelLink";
                         });

// The cancel button on the third sheet of a stream ends the page with the
// cancel code; the stream feeds no further sheet.
TEST_F(ScanContinuous, TheCancelButtonEndsTheStream) {
    std::vector<emu::CEmuSheet> sheets = SheetsOfLengths({300, 300, 300, 300, 300});
    sheets[2].event = emu::CEmuSheetEvent{emu::EEmuSheetEvent::CancelButton, 200000};
    Open(sheets);
    ASSERT_EQ(TLStartJob(0, &hDevice), 0);
    SCANPARAMETER_UNION p = ContinuousParameters();
    ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
    const int threads = ThreadCount();
    for (u32 page = 1; page <= 2; ++page) {
        ASSERT_EQ(ScanPage(), 0);
        EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0);
    }
    ASSERT_EQ(ScanPage(), 0);
    EXPECT_EQ(TLStopScan(0, &hDevice, 0), TL_STATUS_READ_ABORT);
    EXPECT_EQ(TLStopJob(0, &hDevice), 0);
    EXPECT_EQ(ThreadCount(), threads) << "the job's threads are joined";
    const std::vector<ReceivedPage> pages = host.Pages();
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[1].bytes, Expected(p, 2, 300));
    EXPECT_TRUE(pages[2].HasCode(TL_STATUS_READ_ABORT));
    const emu::CEmuState s = scanner.State();
    EXPECT_EQ(s.sheetReads.size(), 3u);
    EXPECT_EQ(s.feeder.size(), 2u);
    EXPECT_FALSE(s.blReserved);
}

// A multi-feed the device reports at the media check between the first two
// pages of a stream: with the job's flag to go on, a message that comes with
// the next page; otherwise the status that ends the first page and the job.
class ScanContinuousMediaCheck : public ScanContinuous, public ::testing::WithParamInterface<bool> {};

TEST_P(ScanContinuousMediaCheck, AMultiFeedAtThePageBoundary) {
    const bool goesOn = GetParam();
    // The stream fed sheet 2 when sheet 1's page ended: the media check of
    // that page boundary finds it in the transport.
    scanner.Update([](emu::CEmuState& s) {
        s.mediaCheckCondition = emu::CEmuSense::Multifeed();
        s.dwMediaCheckConditionSheet = 2;
    });
    Open(SheetsOfLengths({300, 300, 300}));
    ASSERT_EQ(TLStartJob(0, &hDevice), 0);
    SCANPARAMETER_UNION p = ContinuousParameters();
    p.ExtParam0 = goesOn ? 0 : 1u << 4;
    ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
    if (!goesOn) {
        host.ExpectStatus(TL_STATUS_MULTIFEED);
    }
    ASSERT_EQ(ScanPage(), 0);
    EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0);
    ASSERT_EQ(host.Pages()[0].bytes, Expected(p, 1, 300));
    EXPECT_EQ(host.Pages()[0].HasCode(TL_STATUS_MULTIFEED), !goesOn);
    if (goesOn) {
        for (u32 page = 2; page <= 3; ++page) {
            ASSERT_EQ(ScanPage(), 0);
            EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0);
            EXPECT_EQ(host.Pages().back().bytes, Expected(p, page, 300));
        }
        EXPECT_TRUE(host.Pages()[1].HasCode(TL_STATUS_MULTIFEED));
    }
    EXPECT_EQ(TLStopJob(0, &hDevice), 0);
    const emu::CEmuState s = scanner.State();
    EXPECT_EQ(s.sheetReads.size(), goesOn ? 3u : 2u);
    EXPECT_FALSE(s.blReserved);
}

INSTANTIATE_TEST_SUITE_P(MultiFeedHandling, ScanContinuousMediaCheck, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "GoesOn" : "Stops";
                         });

} // namespace
