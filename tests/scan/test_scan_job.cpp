// Whole jobs from the emulated scanner through the exported scan functions,
// over the network direct link.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "ScanJobSupport.h"

using namespace scantest;

namespace {

// Runs jobs against the emulated scanner through the TL functions and compares the pages the host
// callback collected with the expected pattern. A typical job goes in a fixed order: Open loads
// the sheets, TLStartJob opens the job, TLSetParameter sets the page format, and each ScanPage is
// followed by a TLStopScan. The same p that is sent to the driver is handed to Expected, so
// request and expectation cannot drift apart. ModeCase carries what differs between the batch
// runs; the other tests start from 8-bit grey, 200 pixels by 120 lines.
struct ModeCase {
    const char* name;
    u32 mode;
    u8 bits;
    u32 pixels;
};

class BatchJob : public ScanOverNetwork, public ::testing::WithParamInterface<ModeCase> {};

// The job is opened and given its parameters once, and only the ScanPage and TLStopScan pair
// repeats for each sheet. The emulator's counters at the end show whether the device was held and
// let go in the same rhythm.
TEST_P(BatchJob, ThreeSheetsGiveThreePagesOfThePattern) {
    const ModeCase& c = GetParam();
    Open({emu::CEmuSheet{}, emu::CEmuSheet{}, emu::CEmuSheet{}});
    ASSERT_EQ(TLStartJob(0, &hDevice), 0);
    // 120 lines of 200 pixels make 24000 bytes in grey, 72000 in colour and 3000 in line art,
    // where a line takes 25 bytes.
    SCANPARAMETER_UNION p = PageParameters(c.mode, c.bits, c.pixels, 120);
    ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
    for (int page = 1; page <= 3; ++page) {
        // A page that does not start leaves the test at once, because the page comparisons below
        // need all three. A bad TLStopScan result is only recorded.
        ASSERT_EQ(ScanPage(), 0) << "page " << page;
        EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0) << "page " << page;
    }
    const std::vector<ReceivedPage> pages = host.Pages();
    ASSERT_EQ(pages.size(), 3u);
    for (u32 k = 0; k < 3; ++k) {
        SCOPED_TRACE("page " + std::to_string(k + 1));
        // Sheets count from 1 and the page list from 0, so pages[0] is compared with sheet 1.
        const std::vector<u8> expected = Expected(p, k + 1, 120);
        EXPECT_EQ(pages[k].bytes, expected);
        // The end of page comes with the block that completes the page, not
        // before it, and never with a status.
        std::size_t bytes = 0;
        bool ended = false;
        for (const CallbackRecord& c : pages[k].calls) {
            // The block is added before its codes are looked at, so the call that carries the end
            // of page counts its own data too.
            bytes += c.data.size();
            const bool eop =
                std::find(c.codes.begin(), c.codes.end(), TL_STATUS_END_OF_PAGE) != c.codes.end();
            // Only the first end of page is measured against the page size; the flag then stays
            // set for the check after the loop.
            if (eop && !ended) {
                EXPECT_EQ(bytes, expected.size());
                ended = true;
            }
            for (i64 code : c.codes) {
                EXPECT_EQ(code, TL_STATUS_END_OF_PAGE);
            }
        }
        EXPECT_TRUE(ended);
    }
    EXPECT_EQ(TLStopJob(0, &hDevice), 0);
    const emu::CEmuState s = scanner.State();
    // Key 2 is counted once for the whole job and key 0 once for each page, so reserves and
    // releases balance at 1 and 3. at() throws for a key that was never counted, which fails the
    // test too.
    EXPECT_EQ(s.reserveCounts.at(2), 1u);
    EXPECT_EQ(s.releaseCounts.at(2), 1u);
    EXPECT_EQ(s.reserveCounts.at(0), 3u);
    EXPECT_EQ(s.releaseCounts.at(0), 3u);
    EXPECT_FALSE(s.blReserved);
}

INSTANTIATE_TEST_SUITE_P(Modes, BatchJob,
                         ::testing::Values(ModeCase{"Grey", TL_COLOUR_GREY, 8, 200},
                                           ModeCase{"Colour", TL_COLOUR_COLOUR, 24, 200},
                                           ModeCase{"LineArt", TL_COLOUR_LINEART, 1, 200}),
                         [](const ::testing::TestParamInfo<ModeCase>& i) {
                             // The name becomes the last part of the test's name, so it must be
                             // unique in the list and made of letters and digits.
                             return std::string(i.param.name);
                         });

} // namespace

namespace {

using ScanJob = ScanOverNetwork;

TEST_F(ScanJob, AHostBlockSizeCutsThePageIntoBlocksOfThatSize) {
    Open({emu::CEmuSheet{}, emu::CEmuSheet{}});
    ASSERT_EQ(TLStartJob(0, &hDevice), 0);
    SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, 200, 120);
    ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
    for (int page = 1; page <= 2; ++page) {
        ASSERT_EQ(ScanPage(5000), 0);
        EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0);
    }
    const std::vector<ReceivedPage> pages = host.Pages();
    ASSERT_EQ(pages.size(), 2u);
    for (u32 k = 0; k < 2; ++k) {
        EXPECT_EQ(pages[k].bytes, Expected(p, k + 1, 120));
        for (const CallbackRecord& c : pages[k].calls) {
            EXPECT_LE(c.dwSize, 5000u);
            // A grey line is 200 bytes, so a full block of 5000 bytes must report 25 lines. The
            // last block of a page may be shorter, which is why the size above is only an upper
            // bound.
            EXPECT_EQ(c.lLines, static_cast<long>(c.dwSize / 200));
            EXPECT_EQ(c.lPixels, 200);
        }
        // The integer division gives 4, the number of full blocks in 24000 bytes; the remaining
        // 4000 bytes are not counted in this lower bound.
        EXPECT_GE(pages[k].calls.size(), 24000u / 5000u);
    }
}

TEST_F(ScanJob, AShortSheetIsPaddedToAFixedLengthAndDeliveredAsItIsOtherwise) {
    // The sheet has 50 lines of the 120 asked. A fixed page length pads the
    // rest with the padding colour the background gives (the device's
    // background strip is 0xE6); otherwise the page has its real length.
    emu::CEmuSheet shortSheet;
    shortSheet.front.dwLines = 50;
    Open({shortSheet});
    ASSERT_EQ(TLStartJob(0, &hDevice), 0);
    SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, 200, 120);
    p.CtrlMode = TL_CTRL_FIXED_LENGTH;
    ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
    ASSERT_EQ(ScanPage(), 0);
    EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0);
    // Only the 50 real lines come from the pattern, 10000 bytes. The resize keeps them and appends
    // 14000 bytes of background to reach 24000.
    std::vector<u8> padded = Expected(p, 1, 50);
    padded.resize(200 * 120, 0xE6);
    std::vector<ReceivedPage> pages = host.Pages();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].bytes, padded);
    EXPECT_TRUE(pages[0].HasCode(TL_STATUS_END_OF_PAGE));
    EXPECT_EQ(TLStopJob(0, &hDevice), 0);

    // The first job used up the only sheet, so the feeder is filled again before the second job
    // opens on the same handle.
    scanner.LoadFeeder({shortSheet});
    ASSERT_EQ(TLStartJob(0, &hDevice), 0);
    p.CtrlMode = 0;
    ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
    ASSERT_EQ(ScanPage(), 0);
    EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0);
    pages = host.Pages();
    // The host's list keeps growing across jobs, so the second job's page is at index 1.
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[1].bytes, Expected(p, 2, 50)); // sheets count on across scripts
    IMAGEINFORMATION info{};
    void* record = &info;
    // The call takes the address of a pointer to the record, hence the extra variable. The height
    // must be the 50 lines delivered, not the 120 asked, and the size 10000 bytes.
    ASSERT_EQ(TLRequestImageInfo(0, &hDevice, &record), 0);
    EXPECT_EQ(info.Version, TL_RECORD_VERSION);
    EXPECT_EQ(info.Width, 200);
    EXPECT_EQ(info.Height, 50);
    EXPECT_EQ(info.ImageSize, 200 * 50);
    EXPECT_EQ(info.BytesPerLine, 200);
    EXPECT_EQ(info.ScanMode, static_cast<u32>(TL_COLOUR_GREY));
}

TEST_F(ScanJob, JobsWhosePathsTheDriverDoesNotRunAreRefusedBeforeTheyStart) {
    // Each is refused with -2005 and a log line that names what is missing,
    // after the window and before any page, with no job left open.
    struct Case {
        const char* what;
        void (*change)(SCANPARAMETER_UNION&);
        const char* logged;
    };
    const Case cases[] = {
        {"a JBIG page",
         [](SCANPARAMETER_UNION& p) {
             p.ScanMode = 0x07000000u | TL_COLOUR_LINEART;
             p.BitsPerPixel = 1;
             // One bit for each of 200 pixels gives 200 / 8 = 25 bytes, in place of the 200 that
             // the grey parameters hold.
             p.BytesPerLine = 25;
         },
         "JBIG pages are not delivered"},
        {"a JPEG page of more than 65535 lines",
         [](SCANPARAMETER_UNION& p) {
             p.ScanMode = 0x06000000u | TL_COLOUR_GREY;
             p.LineNum = 70000;
             // Length has to grow with LineNum to keep the two in step: 70000 lines give 105000.
             p.Length = 70000 * 300 / 200;
         },
         "more than 65535 lines"},
    };
    // A device that names every scan mode, so that the scan-parameter check
    // lets each case reach job start.
    scanner.Update([](emu::CEmuState& s) {
        s.inquiry = emu::CEmuScanner::ScanningInquiryBuilder(s.identity).ScanModes(0xFFFFFF).Build();
    });
    Open({emu::CEmuSheet{}});
    u32 releases = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // This also tests the round before: a refused job that stayed open would make the new
        // start fail.
        ASSERT_EQ(TLStartJob(0, &hDevice), 0);
        SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, 200, 120);
        c.change(p);
        // The parameters themselves are accepted; the refusal is expected only from TLStartScan.
        ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
        host.StartPage();
        EXPECT_EQ(TLStartScan(CHost::kContext, &hDevice, &CHost::Callback, 0), TL_STATUS_PARAMETER_ERROR);
        EXPECT_EQ(TLDeviceStatus(0, &hDevice), 0); // no job is left open
        bool named = false;
        // The log is searched as a whole, earlier rounds included. Each case therefore needs a
        // text of its own, or a line from a previous case would satisfy it.
        for (const std::string& line : LogLines(folder.path())) {
            named = named || line.find(c.logged) != std::string::npos;
        }
        EXPECT_TRUE(named);
        const emu::CEmuState s = scanner.State();
        // The counter is raised here, so the first round expects 1 and the second 2. The window
        // count below is compared with the raised value, one window for each refused start.
        EXPECT_EQ(s.releaseCounts.at(2), ++releases);
        EXPECT_EQ(s.reserveCounts.count(0), 0u); // no page was started on the device
        EXPECT_EQ(s.dwWindowCount, releases);
    }
}

} // namespace

namespace {

using ScanCallback = ScanOverNetwork;

TEST_F(ScanCallback, AnAnswerOtherThanZeroOrTwoEndsOnlyThePagesDelivery) {
    // 3 ends the delivery like 1; the job goes on with the next sheet.
    Open({emu::CEmuSheet{}, emu::CEmuSheet{}});
    ASSERT_EQ(TLStartJob(0, &hDevice), 0);
    SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, 200, 120);
    ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
    host.SetAnswer(3);
    // Ending the delivery is no failure of the page: ScanPage and the TLStopScan after it still
    // return 0.
    ASSERT_EQ(ScanPage(4000), 0);
    EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0);
    host.SetAnswer(0);
    ASSERT_EQ(ScanPage(4000), 0);
    EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0);
    const std::vector<ReceivedPage> pages = host.Pages();
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].calls.size(), 1u);
    const std::vector<u8> first = Expected(p, 1, 120);
    // One block of 4000 bytes, 20 lines, arrives before the answer takes effect. The other 20000
    // bytes must not turn up in the next page, which is compared in full with sheet 2.
    EXPECT_EQ(pages[0].bytes, std::vector<u8>(first.begin(), first.begin() + 4000));
    EXPECT_EQ(pages[1].bytes, Expected(p, 2, 120));
    EXPECT_EQ(TLStopJob(0, &hDevice), 0);
}

TEST_F(ScanCallback, StoppingFromInsideTheCallbackIsRefused) {
    Open({emu::CEmuSheet{}});
    ASSERT_EQ(TLStartJob(0, &hDevice), 0);
    SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, 200, 120);
    ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
    // The callback writes these and the test reads them later, possibly from another thread, so
    // they are atomic.
    std::atomic<long> stopScan{1};
    std::atomic<long> stopJob{1};
    std::atomic<long> startScan{1};
    // The calls take the handle by address, so the hook works on its own copy and hDevice stays as
    // it is for the test.
    u32 handle = hDevice;
    host.SetHook([&](u32 call) -> long {
        // A page of 24000 bytes brings several calls at 5000 each. Trying once is enough, and
        // returning 0 lets the rest of the page arrive for the comparison below.
        if (call == 1) {
            stopScan = TLStopScan(0, &handle, 1);
            stopJob = TLStopJob(0, &handle);
            startScan = TLStartScan(CHost::kContext, &handle, &CHost::Callback, 0);
        }
        return 0;
    });
    ASSERT_EQ(ScanPage(5000), 0);
    EXPECT_EQ(stopScan.load(), TL_STATUS_SCANNER_BUSY);
    EXPECT_EQ(stopJob.load(), TL_STATUS_SCANNER_BUSY);
    EXPECT_EQ(startScan.load(), TL_STATUS_SCANNER_BUSY);
    EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0);
    ASSERT_EQ(host.Pages().size(), 1u);
    EXPECT_EQ(host.Pages()[0].bytes, Expected(p, 1, 120));
}

TEST_F(ScanCallback, ACancelFromTheCallbackInPageModeEndsTheJobWithoutWaiting) {
    // The device-read thread waits for the host before the second page; the
    // cancel from the callback wakes it without waiting itself.
    Open({emu::CEmuSheet{}, emu::CEmuSheet{}, emu::CEmuSheet{}});
    ASSERT_EQ(TLStartJob(0, &hDevice), 0);
    SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, 200, 120);
    p.CtrlMode = TL_CTRL_PAGE_MODE;
    ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
    ASSERT_EQ(ScanPage(), 0);
    EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0);
    // In page mode the second sheet waits for the host's next page.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(scanner.State().sheetReads.size(), 1u);
    // The answer changes only after the first page is complete, so the cancel falls on the second
    // page's first block.
    host.SetAnswer(2);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(ScanPage(8000), 0);
    const long rc = TLStopScan(0, &hDevice, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(rc == 0 || rc == TL_STATUS_READ_ABORT) << rc;
    // No TLStopJob comes before this, so the start succeeds only if the cancel itself closed the
    // job.
    EXPECT_EQ(TLStartJob(0, &hDevice), 0) << "the cancelled job stayed open";
    const emu::CEmuState s = scanner.State();
    EXPECT_EQ(s.releaseCounts.at(2), 1u);
    EXPECT_LE(s.sheetReads.size(), 2u); // the third sheet was never fed
    const std::vector<ReceivedPage> pages = host.Pages();
    ASSERT_EQ(pages.size(), 2u);
    // The cancel cut the second page short, so only the first is compared byte for byte.
    EXPECT_EQ(pages[0].bytes, Expected(p, 1, 120));
}

TEST_F(ScanCallback, APageLimitEndsTheJobWithSheetsLeft) {
    Open({emu::CEmuSheet{}, emu::CEmuSheet{}, emu::CEmuSheet{}});
    ASSERT_EQ(TLStartJob(0, &hDevice), 0);
    SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, 200, 120);
    p.JobPages = 2;
    ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
    for (int page = 1; page <= 2; ++page) {
        ASSERT_EQ(ScanPage(), 0);
        EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0);
    }
    // TLStopJob is left out on purpose of the check: reaching the second page must close the job
    // by itself.
    EXPECT_EQ(TLStartJob(0, &hDevice), 0) << "the job did not end at its page limit";
    const emu::CEmuState s = scanner.State();
    EXPECT_EQ(s.sheetReads.size(), 2u);
    long sensor = 0;
    u8 paper = 0;
    EXPECT_EQ(TLSensorStatus(0, &hDevice, &sensor, &paper, 0), 0);
    EXPECT_EQ(paper, 1); // the third sheet waits in the feeder
}

} // namespace

namespace {

TEST_F(ScanJob, StoppingTheDriverEndsAnOpenJobAndReleasesTheUnit) {
    Open({emu::CEmuSheet{}, emu::CEmuSheet{}, emu::CEmuSheet{}});
    ASSERT_EQ(TLStartJob(0, &hDevice), 0);
    SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, 200, 120);
    ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
    // Counted with the job open but before its first page, so that the threads started for
    // scanning stand out against this number.
    const int threads = ThreadCount();
    ASSERT_EQ(ScanPage(), 0);
    // No TLStopScan, no TLStopJob: the page's delivery and the job's threads
    // are still there when the host stops the driver.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TLTerminateDriver(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(ThreadCount(), threads);
    const emu::CEmuState s = scanner.State();
    EXPECT_EQ(s.releaseCounts.at(2), 1u);
    EXPECT_FALSE(s.blReserved);
    hDevice = 0; // nothing left to stop
}

} // namespace
