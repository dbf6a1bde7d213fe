// Jobs that meet faults of the device or of the link: no paper, a jam, a
// dropped link, a stalled read. Each ends the job cleanly, with the fault's
// code where the host looks for it, and with the unit released.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "ScanJobSupport.h"
#include "TestScannerModel.h"

using namespace scantest;

namespace {

using ScanFault = ScanOverNetwork;

emu::CEmuSheet SheetWith(emu::EEmuSheetEvent kind, u32 afterBytes) {
    emu::CEmuSheet sheet;
    sheet.event = emu::CEmuSheetEvent{kind, afterBytes};
    return sheet;
}

TEST_F(ScanFault, AnEmptyFeederRefusesTheJobAndLeavesNoneOpen) {
    Open({});
    ASSERT_EQ(TLStartJob(0, &hDevice), 0);
    SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, 200, 120);
    ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
    EXPECT_EQ(TLStartScan(CHost::kContext, &hDevice, &CHost::Callback, 0), TL_STATUS_NO_PAPER);
    EXPECT_EQ(TLDeviceStatus(0, &hDevice), 0);
    EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0); // no job: nothing to do
    EXPECT_TRUE(host.Pages().empty());
    const emu::CEmuState s = scanner.State();
    EXPECT_EQ(s.reserveCounts.at(2), 1u);
    EXPECT_EQ(s.releaseCounts.at(2), 1u);
    EXPECT_FALSE(s.blReserved);
}

TEST_F(ScanFault, AJamOnTheSecondSheetKeepsTheFirstPageAndEndsTheJobWithItsCode) {
    Open({emu::CEmuSheet{}, SheetWith(emu::EEmuSheetEvent::Jam, 9000), emu::CEmuSheet{}});
    ASSERT_EQ(TLStartJob(0, &hDevice), 0);
    SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, 200, 120);
    ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
    ASSERT_EQ(ScanPage(), 0);
    EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0);
    ASSERT_EQ(ScanPage(), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TLStopScan(0, &hDevice, 0), TL_STATUS_PAPER_JAM);
    EXPECT_EQ(TLStopJob(0, &hDevice), 0); // the job has ended already
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    const std::vector<ReceivedPage> pages = host.Pages();
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].bytes, Expected(p, 1, 120));
    EXPECT_TRUE(pages[1].HasCode(TL_STATUS_PAPER_JAM));
    EXPECT_EQ(TLDeviceStatus(0, &hDevice), 0);
    const emu::CEmuState s = scanner.State();
    EXPECT_EQ(s.releaseCounts.at(2), 1u);
    EXPECT_FALSE(s.blReserved);
    EXPECT_EQ(s.sheetReads.size(), 2u); // the third sheet was never fed
}

TEST_F(ScanFault, ALinkDroppedInThePageEndsItWithASystemError) {
    Open({SheetWith(emu::EEmuSheetEvent::Disconnect, 9000)});
    ASSERT_EQ(TLStartJob(0, &hDevice), 0);
    SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, 200, 120);
    ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
    const int threads = ThreadCount();
    ASSERT_EQ(ScanPage(), 0);
    EXPECT_EQ(TLStopScan(0, &hDevice, 0), TL_STATUS_SYSTEM_ERROR);
    const std::vector<ReceivedPage> pages = host.Pages();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_TRUE(pages[0].HasCode(TL_STATUS_SYSTEM_ERROR));
    // The job is gone with its threads.
    EXPECT_EQ(ThreadCount(), threads);
    EXPECT_EQ(TLStartJob(0, &hDevice), 0);
}

TEST_F(ScanFault, AStalledReadEndsAtTheLinksBound) {
    Open({SheetWith(emu::EEmuSheetEvent::Stall, 9000)});
    ASSERT_EQ(TLStartJob(0, &hDevice), 0);
    SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, 200, 120);
    ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
    host.StartPage();
    ASSERT_EQ(TLStartScan(CHost::kContext, &hDevice, &CHost::Callback, 0), 0);
    EXPECT_TRUE(host.WaitPageEnd(std::chrono::seconds(90)));
    EXPECT_EQ(TLStopScan(0, &hDevice, 0), TL_STATUS_SYSTEM_ERROR);
    const std::vector<ReceivedPage> pages = host.Pages();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_TRUE(pages[0].HasCode(TL_STATUS_SYSTEM_ERROR));
}

// A skewed or multi-fed second sheet of three, in the second of the page's
// blocks (the device tells no condition in the block that ends the page,
// so pages are of several blocks): with the job's flag to go on
// the page is whole, carries the code as a message and the job goes on;
// otherwise the page ends with the code as its status and the job ends
// without feeding the third sheet.
struct ConditionCase {
    const char* szName;
    emu::EEmuSheetEvent eKind;
    u32 dwExtParam0;
    i64 lCode;
    bool blGoesOn;
};

class ScanCondition : public ScanFault, public ::testing::WithParamInterface<ConditionCase> {};

TEST_P(ScanCondition, TheFlagsDecideWhetherTheJobGoesOn) {
    const ConditionCase& c = GetParam();
    Open({emu::CEmuSheet{}, SheetWith(c.eKind, 200000), emu::CEmuSheet{}});
    ASSERT_EQ(TLStartJob(0, &hDevice), 0);
    SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, 800, 600);
    p.ExtParam0 = c.dwExtParam0;
    ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
    ASSERT_EQ(ScanPage(), 0);
    EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0);
    if (!c.blGoesOn) {
        // The status may come in the call that hands over the page's last
        // bytes, where the host cannot tell it from a message by the list
        // alone: the host knows the page ends with it.
        host.ExpectStatus(c.lCode);
    }
    ASSERT_EQ(ScanPage(), 0);
    EXPECT_EQ(TLStopScan(0, &hDevice, 0), c.blGoesOn ? 0 : c.lCode);
    std::vector<ReceivedPage> pages = host.Pages();
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_TRUE(pages[1].HasCode(c.lCode));
    if (c.blGoesOn) {
        EXPECT_EQ(pages[1].bytes, Expected(p, 2, 600)) << "the block of the condition counts";
        ASSERT_EQ(ScanPage(), 0);
        EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0);
        pages = host.Pages();
        ASSERT_EQ(pages.size(), 3u);
        EXPECT_EQ(pages[2].bytes, Expected(p, 3, 600));
    }
    EXPECT_EQ(TLStopJob(0, &hDevice), 0);
    const emu::CEmuState s = scanner.State();
    EXPECT_EQ(s.sheetReads.size(), c.blGoesOn ? 3u : 2u);
    EXPECT_FALSE(s.blReserved);
}

// ExtParam0 bits 4-5 are the multi-feed handling (0 goes on, with the
// device's detection on), bits 6-8 the skew handling (1 goes on).
INSTANTIATE_TEST_SUITE_P(
    Flags, ScanCondition,
    ::testing::Values(ConditionCase{"SkewGoesOn", emu::EEmuSheetEvent::Skew, 1u << 6, TL_STATUS_SKEW, true},
                      ConditionCase{"SkewStops", emu::EEmuSheetEvent::Skew, 0, TL_STATUS_SKEW, false},
                      ConditionCase{"SkewOfOtherHandlingStops", emu::EEmuSheetEvent::Skew, 2u << 6,
                                    TL_STATUS_SKEW, false},
                      ConditionCase{"MultiFeedGoesOn", emu::EEmuSheetEvent::MultiFeed, 0, TL_STATUS_MULTIFEED,
                                    true}),
    [](const ::testing::TestParamInfo<ConditionCase>& info) { return info.param.szName; });

// A multi-feed the device reports when the first page's unit is released,
// after the page's data went to the host: TLStopScan gives it. With the job's
// flag to go on the job goes on, otherwise it ends there.
class ScanReleaseCondition : public ScanFault, public ::testing::WithParamInterface<bool> {};

TEST_P(ScanReleaseCondition, AMultiFeedAtTheReleaseIsAMessageOrTheJobsEnd) {
    const bool goesOn = GetParam();
    scanner.Update([](emu::CEmuState& s) {
        s.releaseCondition = emu::CEmuSense::Multifeed();
        s.bReleaseConditionMode = 0;
    });
    Open(std::vector<emu::CEmuSheet>(3));
    ASSERT_EQ(TLStartJob(0, &hDevice), 0);
    SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, 800, 600);
    p.ExtParam0 = goesOn ? 0 : 1u << 4;
    ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
    ASSERT_EQ(ScanPage(), 0);
    EXPECT_EQ(TLStopScan(0, &hDevice, 0), TL_STATUS_MULTIFEED);
    ASSERT_EQ(host.Pages().size(), 1u);
    EXPECT_EQ(host.Pages()[0].bytes, Expected(p, 1, 600));
    if (goesOn) {
        for (u32 page = 2; page <= 3; ++page) {
            ASSERT_EQ(ScanPage(), 0);
            EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0);
            EXPECT_EQ(host.Pages().back().bytes, Expected(p, page, 600));
        }
    }
    EXPECT_EQ(TLStopJob(0, &hDevice), 0);
    const emu::CEmuState s = scanner.State();
    EXPECT_EQ(s.sheetReads.size(), goesOn ? 3u : 1u);
    EXPECT_FALSE(s.blReserved);
}

INSTANTIATE_TEST_SUITE_P(MultiFeedHandling, ScanReleaseCondition, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "GoesOn" : "Stops";
                         });

// The user presses the device's cancel button while the third of four
// sheets is read: the page ends with the cancel code, the job ends, and a
// model with the cancel link says so when it releases the page.
class ScanCancelButton : public ScanFault, public ::testing::WithParamInterface<bool> {};

TEST_P(ScanCancelButton, TheCancelButtonOnTheThirdSheetEndsTheJob) {
    const bool cancelLink = GetParam();
    std::optional<CScopedTestModel> model;
    if (cancelLink) {
        model.emplace(std::initializer_list<Device_Features>{DF_CANCEL_LINK},
                      std::initializer_list<Device_Features>{});
    }
    Open({emu::CEmuSheet{}, emu::CEmuSheet{}, SheetWith(emu::EEmuSheetEvent::CancelButton, 200000),
          emu::CEmuSheet{}});
    ASSERT_EQ(TLStartJob(0, &hDevice), 0);
    SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, 800, 600);
    ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
    const int threads = ThreadCount();
    for (u32 page = 1; page <= 2; ++page) {
        ASSERT_EQ(ScanPage(), 0);
        EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0);
    }
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(ScanPage(), 0);
    EXPECT_EQ(TLStopScan(0, &hDevice, 0), TL_STATUS_READ_ABORT);
    EXPECT_EQ(TLStopJob(0, &hDevice), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(ThreadCount(), threads) << "the job's threads are joined";
    const std::vector<ReceivedPage> pages = host.Pages();
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_TRUE(pages[2].HasCode(TL_STATUS_READ_ABORT));
    const emu::CEmuState s = scanner.State();
    EXPECT_EQ(s.sheetReads.size(), 3u) << "the fourth sheet stays in the feeder";
    EXPECT_EQ(s.releaseCounts.count(1) != 0 ? s.releaseCounts.at(1) : 0u, cancelLink ? 1u : 0u);
    EXPECT_EQ(s.releaseCounts.at(2), 1u);
    EXPECT_FALSE(s.blReserved);
}

INSTANTIATE_TEST_SUITE_P(Models, ScanCancelButton, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithTheCancelLink" : "WithoutTheCancelLink";
                         });

} // namespace

namespace {

TEST_F(ScanFault, ADeviceThatAsksForCalibrationFailsTheJobWithTheCalibrationCode) {
    // The calibration information asks for a calibration but gives no
    // samples to compute gains from: a job must not go on as calibrated.
    scanner.Update([](emu::CEmuState& s) { s.calibrationInfo[8] = 0; });
    Open({emu::CEmuSheet{}});
    ASSERT_EQ(TLStartJob(0, &hDevice), 0);
    SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, 200, 120);
    ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
    ASSERT_EQ(ScanPage(), 0);
    EXPECT_EQ(TLStopScan(0, &hDevice, 0), TL_STATUS_CALIBRATION_FAILED);
    ASSERT_EQ(host.Pages().size(), 1u);
    EXPECT_TRUE(host.Pages()[0].HasCode(TL_STATUS_CALIBRATION_FAILED));
    EXPECT_TRUE(host.Pages()[0].bytes.empty());
    EXPECT_EQ(TLStartJob(0, &hDevice), 0) << "the job stayed open";
    const emu::CEmuState s = scanner.State();
    EXPECT_EQ(s.sheetReads.size(), 0u); // no sheet was fed
    EXPECT_FALSE(s.blReserved);
}

} // namespace
