// A USB device whose configuration descriptor is any bytes, on an emulated
// bus (umockdev's test bed; the program starts itself again under its
// preload library when needed): libusb parses the bytes and the opening's
// interface and endpoint walk runs over what it made. The walk must stay
// within the interfaces and endpoints listed, and a refused opening comes
// with a status code. The device answers no transfer, so an interface that
// the walk takes is then refused at its claim.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <umockdev.h>
#include <unistd.h>

#include "UsbIOLibUsb_10.h"
#include "emulator/CEmuScanner.h"
#include "emulator/CEmuUsbBus.h"
#include "tl_device_ids.h"

namespace {

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

} // namespace

// libusb's own parser loses an interface's settings array on some malformed
// configurations, inside the parse and its free; that is none of the
// driver's doing. Leaks of what the driver allocates itself have no libusb
// frame and are still reported.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libusb-1.0.so\n";
}

extern "C" const char* __lsan_default_options() {
    return "print_suppressions=0";
}

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** argv) {
    if (!emu::CEmuUsbBus::Preloaded()) {
        // A static sanitizer runtime needs no place in the preload list.
        Require(::setenv("LD_PRELOAD", "libumockdev-preload.so.0", 1) == 0);
        ::execv("/proc/self/exe", *argv);
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kLongestConfiguration = 4096;
    constexpr std::size_t kHeader = 9; // the bus reads the header's fields
    if (size > kLongestConfiguration) {
        return 0;
    }
    emu::Bytes configuration(data, data + size);
    if (configuration.size() < kHeader) {
        configuration.resize(kHeader, 0);
    }
    const u16 vendor = TL_DEVICE_USB_VENDOR_ID;
    const u16 product = TL_DEVICE_USB_PRODUCT_ID;
    const emu::Bytes device = {
        18,           1,    0x00, 0x02, 0, 0, 0, 64, vendor & 0xFF, vendor >> 8, product & 0xFF,
        product >> 8, 0x00, 0x01, 0,    0, 0, 1};
    // One bus for the whole run (a test bed that is made and dropped again
    // keeps some of its descriptors open), released when the run ends; the
    // device is plugged for the input and removed after it.
    static emu::CEmuUsbBus* bus = [] {
        static emu::CEmuUsbBus* made = new emu::CEmuUsbBus(false);
        std::atexit([] { delete made; });
        return made;
    }();
    static const u8 number = bus->NextDeviceNumber();
    const std::string path = bus->AddDevice("1-1", number, device, configuration, "", "", "");

    TlDrvDeviceInformation record;
    std::memset(&record, 0, sizeof record);
    record.dwInterfaceKind = kTlInterfaceUsb;
    record.wVID = vendor;
    record.wPID = product;
    CUsbIO io;
    bool opened = io.InitializeDevice(&record);
    Require(opened || io.lLastStatus != 0);
    io.TerminateDevice();
    Require(CUsbIO::iLibusbAttachCount == 0);
    umockdev_testbed_remove_device(bus->Testbed(), path.c_str());
    return 0;
}
