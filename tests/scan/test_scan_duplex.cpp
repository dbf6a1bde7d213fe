// Duplex jobs: both sides of each sheet, in every transfer form the device
// may report, reach the host as a front page and a rear page; pages of
// unknown length larger than the pipes that hold them; multi-feeds on a
// duplex sheet by the model's multi-feed style; a cancel and a lost link
// during a rear page.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "ScanJobSupport.h"
#include "TestScannerModel.h"
#include "TlApiGuard.h"

using namespace scantest;

namespace {

constexpr u32 kPixels = 800;
constexpr u32 kLines = 600;

// The rear side's pattern page.
std::vector<u8> ExpectedRear(const SCANPARAMETER_UNION& p, u32 sheet, u32 lines) {
    return emu::PatternPage(ImageTypeOf(p.ScanMode, p.BitsPerPixel), sheet, 1, static_cast<u32>(p.PixelNum),
                            static_cast<u32>(p.PixelNum), lines);
}

SCANPARAMETER_UNION DuplexParameters(u32 lines = kLines) {
    SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_COLOUR, 24, kPixels, lines);
    p.ScanMethod = TL_METHOD_FEEDER_DUPLEX;
    return p;
}

struct DuplexForm {
    const char* szName;
    u8 bMode;
    u16 wUnitLines; // interleave unit of the one-stream forms
};

class ScanDuplex : public ScanOverNetwork {
protected:
    void OpenDuplex(u8 mode, u16 unitLines, std::vector<emu::CEmuSheet> sheets) {
        scanner.Update([&](emu::CEmuState& s) {
            s.bDuplexMode = mode;
            s.wInterleaveUnit = unitLines;
        });
        Open(std::move(sheets));
    }
    // Pages of one job until the host's page count; each page's TLStopScan.
    std::vector<long> ScanPages(const SCANPARAMETER_UNION& p, u32 pages, u32 blockSize = 0) {
        std::vector<long> results;
        if (TLStartJob(0, &hDevice) != 0) {
            ADD_FAILURE() << "the job did not start";
            return results;
        }
        SCANPARAMETER_UNION copy = p;
        EXPECT_EQ(TLSetParameter(0, &hDevice, &copy), 0);
        for (u32 k = 0; k < pages; ++k) {
            const long started = ScanPage(blockSize);
            EXPECT_EQ(started, 0) << "page " << k + 1;
            if (started != 0) {
                break;
            }
            results.push_back(TLStopScan(0, &hDevice, 0));
        }
        return results;
    }
};

class ScanDuplexForms : public ScanDuplex, public ::testing::WithParamInterface<DuplexForm> {};

TEST_P(ScanDuplexForms, ThreeSheetsAreSixPagesFrontThenRear) {
    const DuplexForm& form = GetParam();
    OpenDuplex(form.bMode, form.wUnitLines, std::vector<emu::CEmuSheet>(3));
    const SCANPARAMETER_UNION p = DuplexParameters();
    const int threads = ThreadCount();
    const std::vector<long> results = ScanPages(p, 6);
    EXPECT_EQ(results, std::vector<long>(6, 0));
    EXPECT_EQ(TLStopJob(0, &hDevice), 0);
    EXPECT_EQ(ThreadCount(), threads) << "the job's threads are joined";
    const std::vector<ReceivedPage> pages = host.Pages();
    ASSERT_EQ(pages.size(), 6u);
    for (u32 sheet = 1; sheet <= 3; ++sheet) {
        EXPECT_EQ(pages[2 * sheet - 2].bytes, Expected(p, sheet, kLines)) << "front of sheet " << sheet;
        EXPECT_EQ(pages[2 * sheet - 1].bytes, ExpectedRear(p, sheet, kLines)) << "rear of sheet " << sheet;
    }
    const emu::CEmuState s = scanner.State();
    EXPECT_EQ(s.sheetReads.size(), 3u);
    // A page release per sheet; where each side is a page the unit is
    // released after each side, except in the form that keeps it.
    EXPECT_EQ(s.releaseCounts.at(0), form.bMode == 4 ? 6u : 3u);
    EXPECT_FALSE(s.blReserved);
    EXPECT_TRUE(scanner.ProtocolErrors().empty());
}

INSTANTIATE_TEST_SUITE_P(Forms, ScanDuplexForms,
                         ::testing::Values(DuplexForm{"SideBySide", 0, 0}, DuplexForm{"Interleaved", 1, 20},
                                           DuplexForm{"InterleavedWholeBlocks", 2, 20},
                                           DuplexForm{"InterleavedWithFiller", 3, 20},
                                           DuplexForm{"SidesAsPages", 4, 0},
                                           DuplexForm{"SidesAsPagesOneReserve", 5, 0},
                                           DuplexForm{"EndOfFeedFlow", 6, 0}, DuplexForm{"Alternating", 7, 0}),
                         [](const ::testing::TestParamInfo<DuplexForm>& info) { return info.param.szName; });

TEST_F(ScanDuplex, FormsTheDriverCannotReadAreRefusedAtJobStart) {
    // A transfer mode beyond seven, and the forms whose rear pages travel in
    // packets of their own in a continuous scan.
    const struct {
        u8 bMode;
        u16 wCtrlMode;
    } cases[] = {{8, 0}, {6, TL_CTRL_CONTINUOUS}, {7, TL_CTRL_CONTINUOUS}};
    OpenDuplex(0, 0, std::vector<emu::CEmuSheet>(1));
    for (const auto& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.bMode));
        scanner.Update([&](emu::CEmuState& s) { s.bDuplexMode = c.bMode; });
        ASSERT_EQ(TLStartJob(0, &hDevice), 0);
        SCANPARAMETER_UNION p = DuplexParameters();
        p.CtrlMode = c.wCtrlMode;
        ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
        host.StartPage();
        EXPECT_EQ(TLStartScan(CHost::kContext, &hDevice, &CHost::Callback, 0), TL_STATUS_PARAMETER_ERROR);
        EXPECT_EQ(TLDeviceStatus(0, &hDevice), 0);
    }
    // A simplex job afterwards knows nothing of the duplex job's flags.
    SCANPARAMETER_UNION simplex = PageParameters(TL_COLOUR_GREY, 8, kPixels, kLines);
    ASSERT_EQ(TLStartJob(0, &hDevice), 0);
    ASSERT_EQ(TLSetParameter(0, &hDevice, &simplex), 0);
    ASSERT_EQ(ScanPage(), 0);
    EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0);
    EXPECT_EQ(TLStopJob(0, &hDevice), 0);
    EXPECT_EQ(host.Pages().back().bytes, Expected(simplex, 1, kLines));
    EXPECT_EQ(TlFindItem(hDevice)->blDuplexRear, 0u);
}

// A duplex job of unknown page length whose rear page is larger than the
// pipe that holds it while the front page is delivered: the holding pipe
// grows, and both pages come whole.
class ScanDuplexLong : public ScanDuplex, public ::testing::WithParamInterface<u8> {};

TEST_P(ScanDuplexLong, ARearPageOfTwentyFiveMegabytesComesWhole) {
    constexpr u32 kRearLines = 10500; // 25.2 MB of 24-bit colour at 800 pixels
    // Side by side, the rear bytes travel beside the front's: both sides
    // are long there.
    const u32 frontLines = GetParam() == 0 ? kRearLines : kLines;
    emu::CEmuSheet sheet;
    sheet.front.dwLines = frontLines;
    sheet.rear.dwLines = kRearLines;
    OpenDuplex(GetParam(), 0, {sheet});
    SCANPARAMETER_UNION p = DuplexParameters();
    p.LineNum = TL_LINENUM_UNKNOWN;
    const std::vector<long> results = ScanPages(p, 2);
    EXPECT_EQ(results, (std::vector<long>{0, 0}));
    EXPECT_EQ(TLStopJob(0, &hDevice), 0);
    const std::vector<ReceivedPage> pages = host.Pages();
    ASSERT_EQ(pages.size(), 2u);
    SCANPARAMETER_UNION shape = DuplexParameters();
    EXPECT_TRUE(pages[0].bytes == Expected(shape, 1, frontLines)) << "front of " << pages[0].bytes.size();
    EXPECT_TRUE(pages[1].bytes == ExpectedRear(shape, 1, kRearLines)) << "rear of " << pages[1].bytes.size();
    EXPECT_FALSE(scanner.State().blReserved);
}

INSTANTIATE_TEST_SUITE_P(Forms, ScanDuplexLong, ::testing::Values(u8{0}, u8{6}),
                         [](const ::testing::TestParamInfo<u8>& info) {
                             return info.param == 0 ? "SideBySide" : "EndOfFeedFlow";
                         });

// A multi-feed on the front of the second sheet, by the model's multi-feed
// style: style 0 ends the job at the front page; style 1 reports it on the
// rear page alone, as its status after the rear bytes up to the multi-feed's
// place; style 2 on both pages: the front page ends with it, and the rear
// page, delivered whole, ends the job with it. A duplex job that ends with
// the multi-feed keeps the unit reserved unless the host asked to stop and
// eject; the next job starts anyway.
struct MultiFeedCase {
    const char* szName;
    u32 dwStyle;     // set on the model, unless the host's setting makes it 2
    u32 dwMultiFeed; // ExtParam0 bits 4-5
    std::vector<long> results;
    bool blFrontCode; // page 3 carries -3101
    bool blRearCode;  // page 4 carries -3101
    bool blReservedAfter;
};

class ScanDuplexMultiFeed : public ScanDuplex, public ::testing::WithParamInterface<MultiFeedCase> {};

TEST_P(ScanDuplexMultiFeed, TheMultiFeedReachesThePagesTheStyleNames) {
    const MultiFeedCase& c = GetParam();
    host.ExpectStatus(TL_STATUS_MULTIFEED);
    emu::CEmuSheet fed;
    fed.event = emu::CEmuSheetEvent{emu::EEmuSheetEvent::MultiFeed, 300000};
    OpenDuplex(0, 0, {emu::CEmuSheet{}, fed, emu::CEmuSheet{}});
    TlFindItem(hDevice)->pScanner->SetDuplexMultiFeedStyle(DeviceDuplexMultiFeedStyle{c.dwStyle});
    SCANPARAMETER_UNION p = DuplexParameters();
    p.ExtParam0 = c.dwMultiFeed << TL_EXT0_MULTIFEED_SHIFT;
    const std::vector<long> results = ScanPages(p, static_cast<u32>(c.results.size()));
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(TLStopJob(0, &hDevice), 0);
    const std::vector<ReceivedPage> pages = host.Pages();
    ASSERT_EQ(pages.size(), c.results.size());
    EXPECT_EQ(pages[0].bytes, Expected(p, 1, kLines));
    EXPECT_EQ(pages[1].bytes, ExpectedRear(p, 1, kLines));
    EXPECT_EQ(pages[2].HasCode(TL_STATUS_MULTIFEED), c.blFrontCode);
    if (pages.size() > 3) {
        EXPECT_EQ(pages[3].HasCode(TL_STATUS_MULTIFEED), c.blRearCode);
    }
    EXPECT_EQ(scanner.State().blReserved, c.blReservedAfter);
    // The next job scans the third sheet.
    const std::vector<long> next = ScanPages(p, 2);
    EXPECT_EQ(next, (std::vector<long>{0, 0}));
    EXPECT_EQ(TLStopJob(0, &hDevice), 0);
    EXPECT_EQ(host.Pages().back().bytes, ExpectedRear(p, 3, kLines));
    EXPECT_FALSE(scanner.State().blReserved);
}

INSTANTIATE_TEST_SUITE_P(
    Styles, ScanDuplexMultiFeed,
    ::testing::Values(
        MultiFeedCase{"EndsAtTheFront", 0, 3, {0, 0, TL_STATUS_MULTIFEED}, true, false, true},
        MultiFeedCase{"StatusOnTheRear", 1, 3, {0, 0, 0, TL_STATUS_MULTIFEED}, false, true, true},
        MultiFeedCase{"BothPages", 2, 3, {0, 0, TL_STATUS_MULTIFEED, TL_STATUS_MULTIFEED}, true, false, true}),
    [](const ::testing::TestParamInfo<MultiFeedCase>& info) { return info.param.szName; });

// A cancel or a lost link while the rear page of the second sheet is
// delivered: the job ends, nothing waits for ever, every thread is joined.
class ScanDuplexBreak : public ScanDuplex, public ::testing::WithParamInterface<u8> {};

TEST_P(ScanDuplexBreak, ACancelDuringTheRearPageEndsTheJob) {
    OpenDuplex(GetParam(), 0, std::vector<emu::CEmuSheet>(3));
    const int threads = ThreadCount();
    host.SetHook([this](u32) -> long { return host.Pages().size() == 4 ? 2 : 0; });
    SCANPARAMETER_UNION p = DuplexParameters();
    const auto start = std::chrono::steady_clock::now();
    const std::vector<long> results = ScanPages(p, 4, 0x20000);
    ASSERT_EQ(results.size(), 4u);
    EXPECT_TRUE(results[3] == 0 || results[3] == TL_STATUS_READ_ABORT) << results[3];
    EXPECT_EQ(TlFindItem(hDevice)->blJobStarted, 0u) << "the cancel ends the job";
    EXPECT_EQ(TLStopJob(0, &hDevice), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(ThreadCount(), threads);
    EXPECT_FALSE(scanner.State().blReserved);
    const std::vector<ReceivedPage> pages = host.Pages();
    EXPECT_EQ(pages[2].bytes, Expected(p, 2, kLines));
}

TEST_P(ScanDuplexBreak, ALostLinkDuringTheRearPageEndsTheJob) {
    emu::CEmuSheet broken;
    broken.event = emu::CEmuSheetEvent{emu::EEmuSheetEvent::Disconnect, 700000, 1};
    OpenDuplex(GetParam(), 0, {emu::CEmuSheet{}, broken, emu::CEmuSheet{}});
    const int threads = ThreadCount();
    SCANPARAMETER_UNION p = DuplexParameters();
    ASSERT_EQ(TLStartJob(0, &hDevice), 0);
    ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
    const auto start = std::chrono::steady_clock::now();
    long failed = 0;
    for (u32 page = 1; page <= 4 && failed == 0; ++page) {
        if (ScanPage() != 0) {
            break;
        }
        failed = TLStopScan(0, &hDevice, 0);
    }
    EXPECT_NE(failed, 0) << "the lost link ends the job with its code";
    TLStopJob(0, &hDevice);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(ThreadCount(), threads);
}

INSTANTIATE_TEST_SUITE_P(Forms, ScanDuplexBreak, ::testing::Values(u8{0}, u8{6}, u8{7}),
                         [](const ::testing::TestParamInfo<u8>& info) {
                             return info.param == 0 ? "SideBySide" : info.param == 6 ? "EndOfFeedFlow" : "Alternating";
                         });

// A continuous duplex scan: each page's callbacks come in pairs, the front
// bytes of a place, then the rear bytes of the same place.
TEST_F(ScanDuplex, AContinuousScanHandsOverTheRearBytesAfterTheFrontOfTheirPlace) {
    OpenDuplex(0, 0, std::vector<emu::CEmuSheet>(3));
    SCANPARAMETER_UNION p = DuplexParameters(700);
    p.CtrlMode = TL_CTRL_CONTINUOUS;
    const std::vector<long> results = ScanPages(p, 3, 0x30000);
    EXPECT_EQ(results, std::vector<long>(3, 0));
    EXPECT_EQ(TLStopJob(0, &hDevice), 0);
    const std::vector<ReceivedPage> pages = host.Pages();
    ASSERT_EQ(pages.size(), 3u);
    const SCANPARAMETER_UNION shape = DuplexParameters();
    for (u32 k = 0; k < 3; ++k) {
        SCOPED_TRACE("page " + std::to_string(k + 1));
        const std::vector<CallbackRecord>& calls = pages[k].calls;
        ASSERT_EQ(calls.size() % 2, 0u);
        EXPECT_FALSE(calls.back().codes.empty()) << "the last rear call ends the page";
        std::vector<u8> front;
        std::vector<u8> rear;
        for (std::size_t i = 0; i < calls.size(); i += 2) {
            EXPECT_EQ(calls[i].dwSize, calls[i + 1].dwSize);
            EXPECT_TRUE(calls[i].codes.empty()) << "the front call of a place carries no code";
            front.insert(front.end(), calls[i].data.begin(), calls[i].data.end());
            rear.insert(rear.end(), calls[i + 1].data.begin(), calls[i + 1].data.end());
        }
        EXPECT_TRUE(front == Expected(shape, k + 1, 700)) << front.size();
        EXPECT_TRUE(rear == ExpectedRear(shape, k + 1, 700)) << rear.size();
    }
}

} // namespace
