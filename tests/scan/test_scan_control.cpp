// How a job is held back and stopped: the page-mode hand-over, the cache
// limit of a batch job, a pipe in its file form, cancels from the host and
// from the callback, and many jobs started and cancelled in a row.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "CExtPipe.h"
#include "ScanJobSupport.h"
#include "TestScannerModel.h"
#include "TlApiGuard.h"

using namespace scantest;

namespace {

using ScanControl = ScanOverNetwork;

u32 Fed(const emu::CEmuScanner& scanner) {
    return static_cast<u32>(scanner.State().sheetReads.size());
}

// Polls the emulated device until cond holds or about two seconds passed.
template <class Cond> bool Eventually(Cond cond) {
    for (int i = 0; i < 200; ++i) {
        if (cond()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

TEST_F(ScanControl, InPageModeTheNextSheetWaitsForTheHostAndACancelWakesTheWait) {
    Open(std::vector<emu::CEmuSheet>(4));
    ASSERT_EQ(TLStartJob(0, &hDevice), 0);
    SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, 200, 120);
    p.CtrlMode = TL_CTRL_PAGE_MODE;
    ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
    for (u32 page = 1; page <= 2; ++page) {
        ASSERT_EQ(ScanPage(), 0);
        EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(Fed(scanner), page) << "the device read ahead of the host";
    }
    // The device-read thread waits for the third page: the job's stop wakes it.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TLStopJob(0, &hDevice), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(Fed(scanner), 2u);
    const emu::CEmuState s = scanner.State();
    EXPECT_EQ(s.releaseCounts.at(2), 1u);
    EXPECT_FALSE(s.blReserved);
    const std::vector<ReceivedPage> pages = host.Pages();
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[1].bytes, Expected(p, 2, 120));
}

TEST_F(ScanControl, ACacheOfTwoPagesHoldsTheDeviceTwoPagesAhead) {
    Open(std::vector<emu::CEmuSheet>(6));
    ASSERT_EQ(TLStartJob(0, &hDevice), 0);
    SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, 200, 120);
    p.CacheMode = 1;
    p.CacheSize = 2;
    ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
    for (u32 page = 1; page <= 6; ++page) {
        ASSERT_EQ(ScanPage(), 0);
        EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0);
        // The host ended this page; the device may have two more.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_LE(Fed(scanner), page + 2) << "after page " << page;
    }
    const std::vector<ReceivedPage> pages = host.Pages();
    ASSERT_EQ(pages.size(), 6u);
    for (u32 k = 0; k < 6; ++k) {
        EXPECT_EQ(pages[k].bytes, Expected(p, k + 1, 120)) << "page " << k + 1;
    }
}

TEST_F(ScanControl, WithoutACacheLimitTheDeviceReadsAheadAsThePipeAllows) {
    // The contrast of the test above: the same job reads every sheet while
    // the host still holds its first page.
    Open(std::vector<emu::CEmuSheet>(6));
    ASSERT_EQ(TLStartJob(0, &hDevice), 0);
    SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, 200, 120);
    ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
    ASSERT_EQ(ScanPage(), 0);
    EXPECT_TRUE(Eventually([&] { return Fed(scanner) == 6u; }));
    EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0);
}

TEST_F(ScanControl, APipeInItsFileFormGivesTheSamePages) {
    // A cache size below a pipe's smallest memory ring puts the IO pipe into
    // a temporary file.
    Open(std::vector<emu::CEmuSheet>(3));
    ASSERT_EQ(TLStartJob(0, &hDevice), 0);
    SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_COLOUR, 24, 300, 200);
    p.CacheSize = 0x100000;
    ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
    bool diskMode = false;
    for (u32 page = 1; page <= 3; ++page) {
        ASSERT_EQ(ScanPage(7000), 0);
        if (page == 1) {
            CScannerManagerScannerItem* item = TlFindItem(hDevice);
            ASSERT_NE(item, nullptr);
            ASSERT_NE(item->pFrontIOPipe, nullptr);
            diskMode = item->pFrontIOPipe->DiskMode();
        }
        EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0);
    }
    EXPECT_TRUE(diskMode);
    const std::vector<ReceivedPage> pages = host.Pages();
    ASSERT_EQ(pages.size(), 3u);
    for (u32 k = 0; k < 3; ++k) {
        EXPECT_EQ(pages[k].bytes, Expected(p, k + 1, 200)) << "page " << k + 1;
    }
}

TEST_F(ScanControl, ACallbackCancelOnTheSecondOfFivePagesStopsThePageAndTheJob) {
    // A model with the cancel link stops the page after the current block
    // and tells the device so; a cache of one page keeps the device from
    // feeding the third sheet.
    CScopedTestModel model({DF_CANCEL_LINK}, {});
    Open(std::vector<emu::CEmuSheet>(5));
    ASSERT_EQ(TLStartJob(0, &hDevice), 0);
    SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, 2400, 3000);
    p.CacheMode = 1;
    p.CacheSize = 1;
    ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
    ASSERT_EQ(ScanPage(100000), 0);
    EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0);
    host.SetAnswer(2);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(ScanPage(5000), 0);
    EXPECT_EQ(TLStopScan(0, &hDevice, 0), TL_STATUS_READ_ABORT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(TLStartJob(0, &hDevice), 0) << "the cancelled job stayed open";
    const emu::CEmuState s = scanner.State();
    EXPECT_EQ(s.sheetReads.size(), 2u); // three sheets stay in the feeder
    EXPECT_EQ(s.releaseCounts.count(1) != 0 ? s.releaseCounts.at(1) : 0u, 1u);
    EXPECT_EQ(s.releaseCounts.at(2), 1u);
    EXPECT_LT(s.sheetReads[1].qwBytes, 2400u * 3000u); // the page stopped inside
    EXPECT_EQ(host.Pages()[0].bytes, Expected(p, 1, 3000));
}

TEST_F(ScanControl, StoppingTheJobWhileASheetIsReadEndsItAndReleasesTheUnit) {
    Open(std::vector<emu::CEmuSheet>(4));
    ASSERT_EQ(TLStartJob(0, &hDevice), 0);
    SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, 2400, 3000);
    p.CacheMode = 1;
    p.CacheSize = 1;
    ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
    ASSERT_EQ(ScanPage(100000), 0);
    EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0);
    // Page 2 is delivered; the job is stopped from another thread once its
    // first block came.
    std::atomic<bool> firstBlock{false};
    host.SetHook([&](u32) {
        firstBlock = true;
        return 0L;
    });
    host.StartPage();
    ASSERT_EQ(TLStartScan(CHost::kContext, &hDevice, &CHost::Callback, 5000), 0);
    ASSERT_TRUE(Eventually([&] { return firstBlock.load(); }));
    const int threadsBefore = ThreadCount();
    const auto start = std::chrono::steady_clock::now();
    const long rc = TLStopJob(0, &hDevice);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(rc == 0 || rc == TL_STATUS_READ_ABORT) << rc;
    EXPECT_LT(ThreadCount(), threadsBefore); // the delivery and device-read threads are gone
    EXPECT_EQ(TLStartJob(0, &hDevice), 0) << "the job stayed open";
    const emu::CEmuState s = scanner.State();
    EXPECT_EQ(s.releaseCounts.at(2), 1u);
    EXPECT_FALSE(s.blReserved);
    EXPECT_LE(s.sheetReads.size(), 3u);
}

class ScanCycles : public devtest::InProcessDriverTest {};

TEST_F(ScanCycles, JobsStartedAndCancelledAgainAndAgainLeaveNothingBehind) {
    scanner.Update([](emu::CEmuState& s) { s.inquiry = emu::CEmuScanner::ScanningInquiry(s.identity); });
    ASSERT_EQ(TLInitializeDriver(0x1234), 0);
    u32 handle = 0;
    ASSERT_EQ(TLInitializeDevice(0, nullptr, &handle), 0);
    SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, 400, 300);
    CHost host;
    int threads = 0;
    int descriptors = 0;
    for (int cycle = 1; cycle <= 200; ++cycle) {
        scanner.LoadFeeder(std::vector<emu::CEmuSheet>(2));
        ASSERT_EQ(TLStartJob(0, &handle), 0);
        ASSERT_EQ(TLSetParameter(0, &handle, &p), 0);
        host.StartPage();
        ASSERT_EQ(TLStartScan(CHost::kContext, &handle, &CHost::Callback, 4000), 0) << "cycle " << cycle;
        // Cancel at once, or after the page's first block.
        if (cycle % 2 == 0) {
            host.WaitPageEnd(std::chrono::seconds(5));
        }
        const long stop = TLStopScan(0, &handle, 1);
        ASSERT_TRUE(stop == 0 || stop == TL_STATUS_READ_ABORT) << "cycle " << cycle << ": " << stop;
        const long job = TLStopJob(0, &handle);
        ASSERT_TRUE(job == 0 || job == TL_STATUS_READ_ABORT) << "cycle " << cycle << ": " << job;
        ASSERT_EQ(TLStartJob(0, &handle), 0) << "cycle " << cycle << ": the job stayed open";
        if (cycle == 1) {
            threads = ThreadCount();
            descriptors = DescriptorCount();
        }
    }
    EXPECT_EQ(ThreadCount(), threads);
    EXPECT_EQ(DescriptorCount(), descriptors);
    EXPECT_FALSE(scanner.State().blReserved);
    TLTerminateDriver();
}

} // namespace
