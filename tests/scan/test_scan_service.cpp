// The buttons and the sensor's service functions over the network link:
// presses in order on both of the device's ways of answering, an empty
// record during a job, and the calibration, raw-data, flash-RAM and
// ultrasonic functions against the emulated scanner's blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "EmuPattern.h"
#include "ScanJobSupport.h"
#include "TlApiGuard.h"
#include "tlservice.h"

using namespace scantest;

namespace {

// Drives the exported TL service functions against an emulated scanner and checks both ends of the
// exchange: the record the caller gets, and the requests, counts and protocol errors the emulator
// kept. A test opens the device with OpenWith, then sets the emulator's state or arms a fault, and
// then makes the call that should notice it. Order matters in the raw-data tests, because the
// driver keeps the last control block and shading answer and later reads depend on both.
class ScanService : public ScanOverNetwork {
protected:
    // The inquiry is replaced before Open, so whatever opening reads from it already tells which
    // way of answering the buttons the device has. With the default of 0 sheets the feeder is
    // empty, which is enough for tests that scan nothing.
    void OpenWith(bool bulkButtons, u32 sheets = 0) {
        scanner.Update([&](emu::CEmuState& s) {
            emu::CEmuInquiryBuilder b = emu::CEmuScanner::ScanningInquiryBuilder(s.identity);
            if (bulkButtons) {
                b.BulkButtons();
            }
            s.inquiry = b.Build();
        });
        Open(std::vector<emu::CEmuSheet>(sheets));
    }

    // Hands the driver a pointer to the caller's own record, to be filled in place; a null record
    // pointer takes another path, tested further down. The return code is checked with EXPECT
    // because ASSERT works only in functions returning void.
    BUTTONSTATUS ReadButtons() {
        BUTTONSTATUS status;
        std::memset(&status, 0xEE, sizeof status); // nothing of it may stay
        void* record = &status;
        EXPECT_EQ(TLReadPushButton(0, &hDevice, &record), 0);
        return status;
    }
};

// The parameter picks the device's way of answering: true for the bulk read, false for the button
// query. The same expectations hold for both.
class ScanServiceButtons : public ScanService, public ::testing::WithParamInterface<bool> {};

TEST_P(ScanServiceButtons, PressesArriveInOrderNoneLostNoneRepeated) {
    const bool bulk = GetParam();
    OpenWith(bulk);
    const std::vector<emu::CEmuButtonEvent> presses = {emu::CEmuScanner::ButtonEvent(1, {1, 0, 0, 0, 0}, 3),
                                                       emu::CEmuScanner::ButtonEvent(1, {2, 3, 0, 0, 0}, 4),
                                                       emu::CEmuScanner::ButtonEvent(1, {5, 4, 3, 2, 1}, 9)};
    scanner.ScriptButtons(presses);
    // One read more than there are presses: reads 1 to 3 must give the three presses in order, and
    // read 4 finds none waiting and is compared with an all-zero event.
    for (std::size_t k = 0; k <= presses.size(); ++k) {
        SCOPED_TRACE("read " + std::to_string(k + 1));
        const BUTTONSTATUS status = ReadButtons();
        EXPECT_EQ(status.Version, 200) << "the device's version byte or the driver's own";
        EXPECT_EQ(status.Size, TL_BUTTONSTATUS_SIZE);
        const emu::CEmuButtonEvent want = k < presses.size() ? presses[k] : emu::CEmuButtonEvent{};
        EXPECT_EQ(status.PressStatus, want[0]);
        // The event's byte 0 is compared with the press status, bytes 1 to 5 with the button
        // indexes and byte 6 with the function number.
        EXPECT_TRUE(std::equal(status.ButtonIndex, status.ButtonIndex + 5, want.begin() + 1));
        EXPECT_EQ(status.FuncNum, want[6]);
        // ReadButtons filled the record with 0xEE, so zeros in bytes 12 to 19 prove that the
        // driver clears them itself.
        const u8* bytes = reinterpret_cast<const u8*>(&status);
        EXPECT_TRUE(std::all_of(bytes + 12, bytes + 20, [](u8 b) { return b == 0; }));
    }
    // Four reads but three events taken: the read that found nothing must not count as one.
    EXPECT_EQ(scanner.State().dwButtonEventsTaken, presses.size());
    ExpectNoProtocolErrors();
}

INSTANTIATE_TEST_SUITE_P(Ways, ScanServiceButtons, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "BulkRead" : "ButtonQuery";
                         });

// The press is queued before the job starts, so it is waiting when the buttons are read in the
// middle of the job. The later read of button 7 proves that the first one left it in the device.
TEST_F(ScanService, ButtonsReadDuringAJobAreAnEmptyRecordAndTakeNoPress) {
    OpenWith(true, 1);
    scanner.ScriptButtons({emu::CEmuScanner::ButtonEvent(1, {7, 0, 0, 0, 0}, 1)});
    const SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, 200, 100);
    ASSERT_EQ(TLStartJob(0, &hDevice), 0);
    // TLSetParameter takes a pointer it may write through, so it gets a copy and p stays const.
    SCANPARAMETER_UNION copy = p;
    ASSERT_EQ(TLSetParameter(0, &hDevice, &copy), 0);
    ASSERT_EQ(ScanPage(), 0);
    const BUTTONSTATUS during = ReadButtons();
    const u8* bytes = reinterpret_cast<const u8*>(&during);
    // Here even Version and Size are zero, unlike an idle read without a press, which still
    // carries 200 and the record's size.
    EXPECT_TRUE(std::all_of(bytes, bytes + TL_BUTTONSTATUS_SIZE, [](u8 b) { return b == 0; }));
    EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0);
    EXPECT_EQ(TLStopJob(0, &hDevice), 0);
    const BUTTONSTATUS after = ReadButtons();
    EXPECT_EQ(after.ButtonIndex[0], 7) << "the press waited for the job's end";
    // With a null record pointer the driver supplies the record itself, and the caller then owns
    // it and must give it back through TLMemFree. A null address of the pointer leaves nowhere to
    // put it and is refused.
    void* none = nullptr;
    ASSERT_EQ(TLReadPushButton(0, &hDevice, &none), 0);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(TLMemFree(0, none), 0);
    EXPECT_EQ(TLReadPushButton(0, &hDevice, nullptr), TL_STATUS_PARAMETER_ERROR);
}

TEST_F(ScanService, CalibrationServiceStartsOnceAfterAResetAndAgainAfterAFailure) {
    OpenWith(false);
    // One busy read makes the calibration span two calls. Both return 0, so the return code does
    // not tell busy from finished; the start count of 1 shows that the second call only continued
    // the first.
    scanner.Update([](emu::CEmuState& s) {
        s.dwCalibrationRuns = 3;
        s.dwCalibrationBusyReads = 1;
    });
    u32 times = 0;
    ASSERT_EQ(TLResetCalibrationData(0, &hDevice, &times), 0);
    EXPECT_EQ(times, 3u);
    EXPECT_EQ(TLDoCalibrationData(0, &hDevice), 0); // busy
    EXPECT_EQ(TLDoCalibrationData(0, &hDevice), 0); // finished
    EXPECT_EQ(scanner.State().dwCalibrationStarts, 1u);
    // The fault hits one call; the next succeeds without anything being reset, and the start count
    // has gone from 1 to 2.
    scanner.InjectFault(emu::CEmuFault::Check(emu::kOpRead, 0x6D, emu::CEmuSense::Condition(4, 0x44, 0x00)));
    EXPECT_EQ(TLDoCalibrationData(0, &hDevice), TL_STATUS_CALIBRATION_FAILED);
    EXPECT_EQ(TLDoCalibrationData(0, &hDevice), 0);
    EXPECT_EQ(scanner.State().dwCalibrationStarts, 2u) << "a failure starts the calibration again";
    EXPECT_EQ(TLResetCalibrationData(0, &hDevice, nullptr), TL_STATUS_PARAMETER_ERROR);
    ExpectNoProtocolErrors();
}

// Builds a control block the driver accepts, with version and size set. Word0 and the six bytes
// hold distinct values, so a swapped or misplaced byte shows in the request.
RAWDATACONTROL Control(u8 dataMode, u8 lineMode) {
    RAWDATACONTROL c;
    std::memset(&c, 0, sizeof c);
    c.Version = 200;
    c.Size = TL_RAWDATACONTROL_SIZE;
    c.Word0 = 0x1234;
    for (u32 i = 0; i < 6; ++i) {
        c.Bytes6[i] = static_cast<u8>(0x60 + i);
    }
    c.DataMode = dataMode;
    c.LineMode = lineMode;
    return c;
}

TEST_F(ScanService, ShadingRequestsAreBuiltFromTheControlBlockAndTheAnswerIsKept) {
    OpenWith(false);
    // The first word, 5184, is the pixel count from which the flash RAM sizes below are worked
    // out.
    scanner.Update([](emu::CEmuState& s) { s.wRawDataInfo = {5184, 0x8001, 3, 4, 5}; });
    RAWDATACONTROL old = Control(3, 3);
    old.Version = 100;
    EXPECT_EQ(TLSendRawDataControl(0, &hDevice, &old), TL_STATUS_PARAMETER_ERROR);
    // Line mode 3 is sent as 1, while 5 and 0 go out unchanged.
    const struct {
        u8 bLineMode;
        u8 bSent; // request byte 15
    } cases[] = {{3, 1}, {5, 5}, {0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE("line mode " + std::to_string(c.bLineMode));
        RAWDATACONTROL control = Control(3, c.bLineMode);
        ASSERT_EQ(TLSendRawDataControl(0, &hDevice, &control), 0);
        // Only the low byte of 0x1A7 is sent, as 0xA7 in byte 13. The 1 in byte 14 is not its high
        // byte: it is the line count, and is also 1 when the argument is 0.
        ASSERT_EQ(TLShadingCalibration(0, &hDevice, 0x1A7), 0);
        const emu::Bytes sent = scanner.State().rawDataRequests.back();
        const emu::Bytes expected = {0,    0,    1, 20,   0x12, 0x34,    0x60, 0x61, 0x62, 0x63,
                                     0x64, 0x65, 3, 0xA7, 1,    c.bSent, 0,    0,    0,    0};
        EXPECT_EQ(sent, expected);
    }
    // The flash RAM's size follows the data mode and the shading answer's
    // pixel count.
    const struct {
        // With 5184 pixels, modes 3 and 4 give 5184 * 3 = 15552 bytes, modes 0 and 1 give 5184 / 8
        // = 648, and modes 2 and 7 give 5184. No new shading request is made in this loop, so the
        // pixel count must be the one kept from before.
        u8 bMode;
        u32 dwSize;
    } sizes[] = {{3, 15552}, {4, 15552}, {0, 648}, {1, 648}, {2, 5184}, {7, 5184}};
    for (const auto& c : sizes) {
        SCOPED_TRACE("data mode " + std::to_string(c.bMode));
        RAWDATACONTROL control = Control(c.bMode, 1);
        ASSERT_EQ(TLSendRawDataControl(0, &hDevice, &control), 0);
        FLASHRAMINFO info{};
        ASSERT_EQ(TLReadFlashRAMInfo(0, &hDevice, &info), 0);
        EXPECT_EQ(info.Version, 200);
        EXPECT_EQ(info.Size, TL_FLASHRAMINFO_SIZE);
        EXPECT_EQ(info.Kind, 1);
        EXPECT_EQ(info.Count, 4);
        // Packed fields at odd places: read by value.
        const u32 signature = info.Signature;
        const u32 size = info.DataSize;
        EXPECT_EQ(signature, 0x00AABBCCu);
        EXPECT_EQ(size, c.dwSize);
    }
    ExpectNoProtocolErrors();
}

TEST_F(ScanService, RawDataAreReadAsTheDeviceSendsThemOrPackedForColour) {
    OpenWith(false);
    // A request of data mode 1 and 2 lines: the bytes come unchanged.
    scanner.Update([](emu::CEmuState& s) { s.wRawDataInfo = {8, 0, 0, 0, 0}; });
    RAWDATAREQUEST request;
    std::memset(&request, 0, sizeof request);
    request.Version = 200;
    request.Size = TL_RAWDATAREQUEST_SIZE;
    request.Word0 = 0xBEEF;
    // Bytes begins at offset 6 of the request, so the index is the request's byte number less 6.
    request.Bytes[12 - 6] = 1;
    request.Bytes[14 - 6] = 2;
    RAWDATAINFO info;
    std::memset(&info, 0xEE, sizeof info);
    ASSERT_EQ(TLSendControlRawData(0, &hDevice, &request, &info), 0);
    EXPECT_EQ(info.Version, 200);
    EXPECT_EQ(info.Words[0], 8);
    const u8* infoBytes = reinterpret_cast<const u8*>(&info);
    // The 0xEE fill must be gone from the tail of the record too, not just from the words the
    // device sent.
    EXPECT_TRUE(std::all_of(infoBytes + 14, infoBytes + 36, [](u8 b) { return b == 0; }));
    EXPECT_EQ(scanner.State().rawDataRequests.back()[4], 0xBE) << "word 0 goes big-endian";
    std::vector<u8> raw(100);
    ASSERT_EQ(TLReadRawData(0, &hDevice, raw.data(), static_cast<u32>(raw.size())), 0);
    EXPECT_EQ(raw, emu::PatternServiceBytes(0x9A, 0, 100));

    // The flash RAM's data are the raw data behind zeros.
    std::vector<u8> flash(64, 0xEE);
    ASSERT_EQ(TLReadFlashRAMData(0, &hDevice, flash.data(), static_cast<u32>(flash.size())), 0);
    EXPECT_EQ(flash, emu::PatternServiceBytes(0x9A, 100, 64));

    // Colour (data mode 4) with packing asked for by the shading answer:
    // the lines go through the colour-pack stage, and a buffer smaller
    // than the lines to pack is refused before any read.
    scanner.Update([](emu::CEmuState& s) { s.wRawDataInfo = {8, 0x8000, 0, 0, 0}; });
    RAWDATACONTROL control = Control(4, 1);
    ASSERT_EQ(TLSendRawDataControl(0, &hDevice, &control), 0);
    ASSERT_EQ(TLShadingCalibration(0, &hDevice, 0), 0); // request byte 14 = 1: one line
    std::vector<u8> tooSmall(8 * 3 - 1);
    EXPECT_EQ(TLReadRawData(0, &hDevice, tooSmall.data(), static_cast<u32>(tooSmall.size())),
              TL_STATUS_PARAMETER_ERROR);
    // One line of 8 pixels in three colours takes 24 bytes, so 23 were refused and 24 are enough.
    std::vector<u8> line(8 * 3);
    ASSERT_EQ(TLReadRawData(0, &hDevice, line.data(), static_cast<u32>(line.size())), 0);
    EXPECT_NE(line, emu::PatternServiceBytes(0x9A, 0, 24)) << "packed, not as sent";
    EXPECT_EQ(TLReadRawData(0, &hDevice, nullptr, 10), TL_STATUS_PARAMETER_ERROR);
    ExpectNoProtocolErrors();
}

TEST_F(ScanService, UltrasonicRawDataAndTheFailuresOfTheServiceReads) {
    OpenWith(false);
    std::vector<u8> data(50, 0xEE);
    ASSERT_EQ(TLReadUltraSonicRawData(0, &hDevice, data.data(), static_cast<u32>(data.size())), 0);
    emu::Bytes expected = emu::PatternServiceBytes(0x9C, 0, 50);
    expected[0] = 0x12; // the controller id the read carries
    expected[1] = 0x34;
    EXPECT_EQ(data, expected);
    const emu::CEmuSense failure = emu::CEmuSense::Condition(4, 0x44, 0x00);
    // Each fault is armed just before the call whose read it should fail. These checks ask only
    // for a nonzero code, not for a particular one.
    scanner.InjectFault(emu::CEmuFault::Check(emu::kOpRead, 0x9C, failure));
    EXPECT_NE(TLReadUltraSonicRawData(0, &hDevice, data.data(), static_cast<u32>(data.size())), 0);
    scanner.InjectFault(emu::CEmuFault::Check(emu::kOpRead, 0x99, failure));
    RAWDATAREQUEST request{};
    request.Version = 200;
    RAWDATAINFO info{};
    EXPECT_NE(TLSendControlRawData(0, &hDevice, &request, &info), 0);
    scanner.InjectFault(emu::CEmuFault::Check(emu::kOpRead, 0x6F, failure));
    u32 times = 0;
    EXPECT_NE(TLResetCalibrationData(0, &hDevice, &times), 0);
    // The buffer is valid here, so the unknown handle alone decides the result.
    u32 unknown = 77;
    EXPECT_EQ(TLReadUltraSonicRawData(0, &unknown, data.data(), 1), TL_STATUS_NO_SCANNER);
}

} // namespace
