// A page scanned through the exported functions from the emulated scanner
// presented as a USB device, through the real libusb under umockdev.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "CScannerManager.h"
#include "ScanJobSupport.h"
#include "UsbIOLibUsb_10.h"
#include "emulator/CEmuDescriptors.h"
#include "emulator/CEmuUsbBus.h"
#include "emulator/CEmuUsbDevice.h"

using namespace scantest;

namespace {

// Runs the driver's exported functions over USB, the only transport it is given, against a scanner
// emulated on a mock bus. SetUp installs the transport table and builds the scanner, the bus and
// the device that joins them; the tests then initialize the driver themselves. TearDown ends the
// driver first, then reports protocol errors from both the scanner and the USB side, so a test can
// fail there even when its own checks passed.
class ScanOverUsb : public dbgtest::DebugConfTest {
protected:
    // The row of null pointers ends the table. It is static, so the pointer handed to the manager
    // stays valid after SetUp returns.
    static constexpr IoObjectsRow kUsbOnly[] = {
        {&CUsbIO::GetDeviceList, &CUsbIO::Create},
        {nullptr, nullptr},
    };

    void SetUp() override {
        ASSERT_TRUE(emu::CEmuUsbBus::Preloaded()) << "run under umockdev's preload library";
        DebugConfTest::SetUp();
        WriteConf("DebugLevel 1\nSavePath " + folder.path() + "\nBufferedLog 0\n");
        // Must come before TLInitializeDriver, so that the driver looks for devices on USB alone.
        CScannerManager::SetTransportTable(kUsbOnly);
        // One identity feeds both the inquiry and the USB descriptors, so the two describe the
        // same unit.
        const emu::CEmuIdentity identity = emu::CEmuScanner::DefaultIdentity();
        scanner = std::make_unique<emu::CEmuScanner>(identity);
        scanner->Update([&](emu::CEmuState& s) { s.inquiry = emu::CEmuScanner::ScanningInquiry(identity); });
        bus = std::make_unique<emu::CEmuUsbBus>();
        device = std::make_unique<emu::CEmuUsbDevice>(*bus, *scanner,
                                                      emu::CEmuDescriptorSet::ForIdentity(identity));
    }
    void TearDown() override {
        // The driver has to let go of the device before the emulated one is taken away below.
        TLTerminateDriver();
        CScannerManager::SetTransportTable(nullptr);
        for (const std::string& e : scanner->ProtocolErrors()) {
            ADD_FAILURE() << "device: " << e;
        }
        for (const std::string& e : device->ProtocolErrors()) {
            ADD_FAILURE() << "USB: " << e;
        }
        // The device was built on references to the bus and the scanner, so it is destroyed before
        // them.
        device.reset();
        bus.reset();
        scanner.reset();
        DebugConfTest::TearDown();
    }

    dbgtest::TempDir folder;
    fake::ImageLibrary library;
    std::unique_ptr<emu::CEmuScanner> scanner;
    std::unique_ptr<emu::CEmuUsbBus> bus;
    std::unique_ptr<emu::CEmuUsbDevice> device;
    CHost host;
};

TEST_F(ScanOverUsb, APageArrivesWholeAndTheUnitIsReleased) {
    scanner->LoadFeeder({emu::CEmuSheet{}});
    ASSERT_EQ(TLInitializeDriver(0x1234), 0);
    u32 handle = 0;
    ASSERT_EQ(TLInitializeDevice(0, nullptr, &handle), 0);
    ASSERT_EQ(TLStartJob(0, &handle), 0);
    SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, 400, 300);
    ASSERT_EQ(TLSetParameter(0, &handle, &p), 0);
    host.StartPage();
    ASSERT_EQ(TLStartScan(CHost::kContext, &handle, &CHost::Callback, 0), 0);
    // Waits for the page's end before stopping, so that the stop cannot cut the page short.
    ASSERT_TRUE(host.WaitPageEnd());
    EXPECT_EQ(TLStopScan(0, &handle, 0), 0);
    EXPECT_EQ(TLStopJob(0, &handle), 0);
    const std::vector<ReceivedPage> pages = host.Pages();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].bytes, emu::PatternPage(emu::kImageGrey8, 1, 0, 400, 400, 300));
    EXPECT_TRUE(pages[0].HasCode(TL_STATUS_END_OF_PAGE));
    const emu::CEmuState s = scanner->State();
    // The lookup with at throws if the unit was never reserved or released, so a missing count
    // fails the test too. One of each, with the reserved flag clear, means the job left nothing
    // held.
    EXPECT_EQ(s.reserveCounts.at(2), 1u);
    EXPECT_EQ(s.releaseCounts.at(2), 1u);
    EXPECT_FALSE(s.blReserved);
}

// The panel's presses come over the interrupt pipe in order, each once; a
// read with no press waiting gives an empty event.
TEST_F(ScanOverUsb, ButtonPressesArriveInOrderNoneLostNoneRepeated) {
    // The third event is all zeros yet still counts as an event. If the driver skipped it, read 3
    // would return the buttons 5, 4, 3, 2, 1 and fail.
    const std::vector<emu::CEmuButtonEvent> presses = {
        emu::CEmuScanner::ButtonEvent(1, {1, 0, 0, 0, 0}, 3), emu::CEmuScanner::ButtonEvent(1, {2, 3, 0, 0, 0}, 4),
        emu::CEmuScanner::ButtonEvent(0, {0, 0, 0, 0, 0}, 0), emu::CEmuScanner::ButtonEvent(1, {5, 4, 3, 2, 1}, 9)};
    scanner->ScriptButtons(presses);
    ASSERT_EQ(TLInitializeDriver(0x1234), 0);
    u32 handle = 0;
    ASSERT_EQ(TLInitializeDevice(0, nullptr, &handle), 0);
    for (std::size_t k = 0; k <= presses.size(); ++k) {
        SCOPED_TRACE("read " + std::to_string(k + 1));
        BUTTONSTATUS status{};
        void* record = &status;
        ASSERT_EQ(TLReadPushButton(0, &handle, &record), 0);
        // The record starts zeroed, so the driver must have written the version and size, even on
        // the last read, which finds no event.
        EXPECT_EQ(status.Version, 200);
        EXPECT_EQ(status.Size, TL_BUTTONSTATUS_SIZE);
        const emu::CEmuButtonEvent want = k < presses.size() ? presses[k] : emu::CEmuButtonEvent{};
        EXPECT_EQ(status.PressStatus, want[0]);
        EXPECT_TRUE(std::equal(status.ButtonIndex, status.ButtonIndex + 5, want.begin() + 1));
        EXPECT_EQ(status.FuncNum, want[6]);
    }
    // Five reads take four events: the zero event is counted, the empty read is not.
    EXPECT_EQ(scanner->State().dwButtonEventsTaken, presses.size());
}

} // namespace
