// The scan entry points around a job, over the emulated scanner on the
// in-process link: gamma tables, the hardware records, image information,
// the sensors and the paper release.
#include <gtest/gtest.h>

#include <cstring>

#include "CLLDMemoryManager.h"
#include "ScanJobSupport.h"
#include "TestScannerModel.h"

using namespace scantest;

namespace {

using ScanEntryPoints = ScanInProcess;

TEST_F(ScanEntryPoints, GammaTablesTheHostSetsReachTheDeviceAtTheNextJob) {
    Open(Scanning());
    scanner.LoadFeeder({emu::CEmuSheet{}, emu::CEmuSheet{}});
    u8 table[256];
    for (int i = 0; i < 256; ++i) {
        table[i] = static_cast<u8>(255 - i);
    }
    // Head 1 filter 2 (the green table of the front), then head 0 filter 0:
    // filters 1 to 3 of both heads, table 0 left as it is.
    ASSERT_EQ(TLSetGamma(0, &hDevice, table, 256, 8, 2, 1), 0);
    SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, 200, 60);
    p.JobPages = 1;
    ScanOnePage(p);
    // A grey job without a colour filter sends the front's tables 1, 2, 3 as
    // channels 0, 1, 2.
    emu::CEmuState s = scanner.State();
    ASSERT_EQ(s.gammaTables.count(1), 1u);
    EXPECT_EQ(s.gammaTables.at(1), emu::Bytes(table, table + 256));
    EXPECT_EQ(s.gammaTables.at(0)[10], 10); // the default table 1
    // Head 0 with filter 0: filters 1 to 3 of both heads.
    ASSERT_EQ(TLSetGamma(0, &hDevice, table, 256, 8, 0, 0), 0);
    ScanOnePage(p);
    s = scanner.State();
    EXPECT_EQ(s.gammaTables.at(0), emu::Bytes(table, table + 256));
    EXPECT_EQ(s.gammaTables.at(2), emu::Bytes(table, table + 256));
    EXPECT_EQ(TLSetGamma(0, &hDevice, table, 256, 8, 5, 0), 0);     // an unknown filter on both heads
    EXPECT_EQ(TLSetGamma(0, &hDevice, table, 256, 8, 5, 1), -2005); // on one head
    EXPECT_EQ(TLSetGamma(0, &hDevice, table, 256, 8, 1, 3), -2005);
    EXPECT_EQ(TLSetGamma(0, &hDevice, table, 100, 8, 1, 1), -2005); // no widening for one-byte entries
    EXPECT_EQ(TLSetGamma(0, &hDevice, nullptr, 256, 8, 1, 1), -2005);
}

TEST_F(ScanEntryPoints, AHalfSizeTableIsWidenedForTwoByteEntries) {
    Open(Scanning().Capability(120, 0x10));
    scanner.LoadFeeder({emu::CEmuSheet{}});
    u8 table[256];
    for (int i = 0; i < 256; ++i) {
        table[i] = static_cast<u8>(i ^ 0x5A);
    }
    ASSERT_EQ(TLSetGamma(0, &hDevice, table, 256, 8, 1, 1), 0);
    ScanOnePage(PageParameters(TL_COLOUR_GREY, 8, 200, 60));
    const emu::CEmuState s = scanner.State();
    ASSERT_EQ(s.gammaTables.at(0).size(), 512u);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(s.gammaTables.at(0)[2 * i], 0);
        EXPECT_EQ(s.gammaTables.at(0)[2 * i + 1], table[i]);
    }
}

TEST_F(ScanEntryPoints, ImageInformationOfTheLastPage) {
    Open(Scanning());
    scanner.LoadFeeder({emu::CEmuSheet{}});
    ScanOnePage(PageParameters(TL_COLOUR_COLOUR, 24, 160, 50));
    void* record = nullptr;
    ASSERT_EQ(TLRequestImageInfo(0, &hDevice, &record), 0);
    ASSERT_NE(record, nullptr);
    IMAGEINFORMATION info;
    std::memcpy(&info, record, sizeof info);
    EXPECT_EQ(info.Version, TL_RECORD_VERSION);
    EXPECT_EQ(info.Size, TL_IMAGEINFORMATION_SIZE);
    EXPECT_EQ(info.Width, 160);
    EXPECT_EQ(info.Height, 50);
    EXPECT_EQ(info.BytesPerLine, 480);
    EXPECT_EQ(info.ImageSize, 480 * 50);
    EXPECT_EQ(info.ScanMode, static_cast<u32>(TL_COLOUR_COLOUR));
    EXPECT_EQ(TLMemFree(0, record), 0);
    EXPECT_EQ(TLRequestImageInfo(0, &hDevice, nullptr), -2005);
}

TEST_F(ScanEntryPoints, SensorsAndThePaperRelease) {
    Open(Scanning());
    scanner.LoadFeeder({emu::CEmuSheet{}});
    long sensor = 0;
    u8 status = 0xEE;
    EXPECT_EQ(TLSensorStatus(0, &hDevice, &sensor, &status, 0), 0);
    EXPECT_EQ(status, 1); // a sheet in the feeder
    sensor = 1;
    EXPECT_EQ(TLSensorStatus(0, &hDevice, &sensor, &status, 0), 0);
    sensor = 0;
    EXPECT_EQ(TLSensorStatus(0, &hDevice, &sensor, &status, 7), -2005);
    sensor = 9;
    EXPECT_EQ(TLSensorStatus(0, &hDevice, &sensor, &status, 0), -2005);
    EXPECT_EQ(TLSensorStatus(0, &hDevice, nullptr, &status, 0), -2005);

    EXPECT_EQ(TLReleasePaper(0, &hDevice, 3, 1, 0), 0);
    EXPECT_EQ(TLReleasePaper(0, &hDevice, 3, 1, 1), -2005); // catching needs inquiry byte 92 bit 0x10
    const emu::CEmuState s = scanner.State();
    ASSERT_EQ(s.paperReleases.size(), 1u);
    EXPECT_EQ(s.paperReleases[0], (emu::Bytes{0, 0, 1, 3, 0, 0, 0}));
}

TEST_F(ScanEntryPoints, ACatchAfterTheEjectIsSentWhereTheDeviceOffersIt) {
    Open(Scanning().Capability(92, 0x10));
    EXPECT_EQ(TLReleasePaper(0, &hDevice, 5, 1, 1), 0);
    const emu::CEmuState s = scanner.State();
    ASSERT_EQ(s.paperReleases.size(), 1u);
    EXPECT_EQ(s.paperReleases[0], (emu::Bytes{0, 0, 1, 5, 1, 0, 0}));
}

TEST_F(ScanEntryPoints, HardwareProcessingIsRefusedByADeviceWithoutIt) {
    Open(Scanning());
    HWIMAGEPROCPARAMETER_UNION hw;
    std::memset(&hw, 0, sizeof hw);
    hw.Version = TL_RECORD_VERSION;
    EXPECT_EQ(TLSetHWProcess(0, &hDevice, &hw, 0), -2005);
    EXPECT_EQ(TLSetHWProcess(0, &hDevice, &hw, 3), -2005);
    EXPECT_EQ(TLStartJob(0, &hDevice), 0);
    EXPECT_TRUE(scanner.State().hardwareRecords.empty()); // nothing is switched off in it either
}

TEST_F(ScanEntryPoints, TheHardwareRecordsOfADeviceWithProcessing) {
    // Device processing (inquiry byte 98): job start switches it off, and
    // the host's record for both sides is sent once at the next job.
    Open(Scanning().Capability(98, 0x01));
    scanner.LoadFeeder({emu::CEmuSheet{}});
    ASSERT_EQ(TLStartJob(0, &hDevice), 0);
    emu::CEmuState s = scanner.State();
    ASSERT_EQ(s.hardwareRecords.size(), 1u);
    emu::Bytes off(68, 0);
    off[2] = 100;
    off[3] = 68;
    EXPECT_EQ(s.hardwareRecords[0], off);
    HWIMAGEPROCPARAMETER_UNION hw;
    std::memset(&hw, 0, sizeof hw);
    hw.Version = TL_RECORD_VERSION;
    hw.SharpenLevel = 3;
    hw.CropDeskewMarginTop = 0x0085;
    hw.CropBgPaddingG = 0x77;
    ASSERT_EQ(TLSetHWProcess(0, &hDevice, &hw, 0), 0);
    SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, 200, 60);
    ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
    host.StartPage();
    ASSERT_EQ(TLStartScan(CHost::kContext, &hDevice, &CHost::Callback, 0), 0);
    ASSERT_TRUE(host.WaitPageEnd());
    EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0);
    s = scanner.State();
    ASSERT_EQ(s.hardwareRecords.size(), 2u);
    const emu::Bytes& sent = s.hardwareRecords[1];
    EXPECT_EQ(sent[4], 0); // the front side
    EXPECT_EQ(sent[8], 3); // SharpenLevel, host byte 6
    EXPECT_EQ(sent[21], 0x00);
    EXPECT_EQ(sent[22], 0x85); // the top margin, big-endian
    EXPECT_EQ(sent[35], 0x77); // CropBgPaddingG
}

} // namespace

namespace {

u32 MediaChecks(const emu::CEmuScanner& scanner) {
    u32 n = 0;
    for (const emu::CEmuLogEntry& e : scanner.CommandLog()) {
        n += e.bOpcode == emu::kOpMediaCheck ? 1 : 0;
    }
    return n;
}

TEST_F(ScanEntryPoints, APaperSensorOfAFlatbedOnlyDeviceAlwaysReportsPaper) {
    Open(Scanning().ScanMethods(0x0080));
    scanner.ClearLog();
    long sensor = 0;
    u8 status = 0;
    EXPECT_EQ(TLSensorStatus(0, &hDevice, &sensor, &status, 0), 0);
    EXPECT_EQ(status, 1);
    status = 0;
    EXPECT_EQ(TLSensorStatus(0, &hDevice, &sensor, &status, 1), 0);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(MediaChecks(scanner), 0u);
}

TEST_F(ScanEntryPoints, ThePaperSensorDuringAJobReportsTheLastStatusWithoutAsking) {
    Open(Scanning());
    scanner.LoadFeeder(std::vector<emu::CEmuSheet>(3));
    ASSERT_EQ(TLStartJob(0, &hDevice), 0);
    // In page mode the device-read thread has checked for the next sheet
    // when the page's end reaches the host, and then waits for the host's
    // next page: the device sees no commands of the job meanwhile.
    SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, 200, 60);
    p.CtrlMode = TL_CTRL_PAGE_MODE;
    ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
    host.StartPage();
    ASSERT_EQ(TLStartScan(CHost::kContext, &hDevice, &CHost::Callback, 0), 0);
    ASSERT_TRUE(host.WaitPageEnd());
    EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0);
    const u32 checks = MediaChecks(scanner);
    long sensor = 0;
    u8 status = 0;
    EXPECT_EQ(TLSensorStatus(0, &hDevice, &sensor, &status, 0), 0);
    EXPECT_EQ(status, 1); // the next sheet the job's last page reported
    EXPECT_EQ(TLSensorStatus(0, &hDevice, &sensor, &status, 1), 0);
    EXPECT_EQ(status & 1, 1);
    EXPECT_EQ(MediaChecks(scanner), checks); // the device-read thread owns the device
    // The job is cancelled; the device may have read its sheets already.
    const long rc = TLStopJob(0, &hDevice);
    EXPECT_TRUE(rc == 0 || rc == TL_STATUS_READ_ABORT) << rc;
}

TEST_F(ScanEntryPoints, AOneStackModelReportsNoPaperAfterItsJobUntilTheNextStarts) {
    CScopedTestModel model({DF_ONE_STACK_PER_JOB}, {});
    Open(Scanning());
    scanner.LoadFeeder(std::vector<emu::CEmuSheet>(3));
    SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, 200, 60);
    p.JobPages = 1;
    ScanOnePage(p);
    scanner.ClearLog();
    long sensor = 0;
    u8 status = 0xEE;
    EXPECT_EQ(TLSensorStatus(0, &hDevice, &sensor, &status, 0), 0);
    EXPECT_EQ(status, 0); // sheets are left, but the stack of the job is done
    EXPECT_EQ(MediaChecks(scanner), 0u);
    ASSERT_EQ(TLStartJob(0, &hDevice), 0);
    EXPECT_EQ(TLSensorStatus(0, &hDevice, &sensor, &status, 0), 0);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(MediaChecks(scanner), 1u);
}

TEST_F(ScanEntryPoints, TheSelectionNumberComesFromTheThirdMediaCheck) {
    Open(Scanning());
    scanner.RegisterHandler(emu::kOpMediaCheck, emu::EPhase::In, 3,
                            [](const emu::CEmuCommand& c, emu::CEmuState&, emu::CEmuReply& r) {
                                r.data.assign(c.dwLength, 0);
                                r.data[4] = 7;
                            });
    long sensor = 2;
    u8 status = 0;
    EXPECT_EQ(TLSensorStatus(0, &hDevice, &sensor, &status, 0), 0);
    EXPECT_EQ(status, 7);
    EXPECT_EQ(TLSensorStatus(0, &hDevice, &sensor, &status, 1), -2005);
    const std::vector<emu::CEmuLogEntry> log = scanner.CommandLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().bOpcode, emu::kOpMediaCheck);
    EXPECT_EQ(log.back().dwLength, 36u);
    EXPECT_EQ(log.back().bBlock[9], 3);
}

} // namespace
