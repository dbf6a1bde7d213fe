// Jobs that meet faults of the device or of the link: no paper, a jam, a
// dropped link, a stalled read. Each ends the job cleanly, with the fault's
// code where the host looks for it, and with the unit released.
#include <gtest/gtest.h>

#include <chrono>

#include "ScanJobSupport.h"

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

} // namespace

namespace {

TEST_F(ScanFault, ADeviceThatAsksForCalibrationFailsTheJobWithTheCalibrationCode) {
    // The driver computes no gains: a job must not go on as calibrated.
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
