// An emulated USB bus: a umockdev test bed whose sysfs and /dev tree hold
// the emulated USB devices, seen by an unmodified libusb in this process.
//
// The process must run with umockdev's preload library loaded
// (libumockdev-preload.so.0 in LD_PRELOAD, as umockdev-wrapper sets it):
// only then are /sys and /dev redirected into the test bed. libusb lists the
// devices when its context is created, so the devices of a test are added
// before the first listing.
#pragma once

#include <string>

#include "EmuBytes.h"

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace emu {

class CEmuUsbBus {
public:
    static constexpr u8 kBusNumber = 1;

    // A bus with its root hub (listed by libusb as a device of its own), or
    // a bare bus without any device.
    explicit CEmuUsbBus(bool withRootHub = true);
    ~CEmuUsbBus();

    CEmuUsbBus(const CEmuUsbBus&) = delete;
    CEmuUsbBus& operator=(const CEmuUsbBus&) = delete;

    // True when umockdev's preload library is loaded into the process.
    static bool Preloaded();

    UMockdevTestbed* Testbed() const { return pTestbed; }
    // The sysfs path of the root hub, empty on a bare bus.
    const std::string& RootHubPath() const { return szRootHub; }
    // Device numbers are handed out from 2 (the root hub has 1).
    u8 NextDeviceNumber() { return bNextDevice++; }

    // Adds a device's sysfs entry (with its "descriptors" attribute) and its
    // /dev/bus/usb node; returns the sysfs path.
    std::string AddDevice(const std::string& name, u8 deviceNumber, const Bytes& deviceDescriptor,
                          const Bytes& configuration, const std::string& manufacturer,
                          const std::string& product, const std::string& serial);
    // The /dev node of a device number.
    static std::string DeviceNode(u8 deviceNumber);

private:
    UMockdevTestbed* pTestbed;
    std::string szRootHub;
    u8 bNextDevice = 2;
};

} // namespace emu
