// The emulated scanner as a USB device on an emulated bus. It answers the
// usbfs requests that libusb sends for the device's node, as the kernel and
// the device's USB hardware would:
//  - standard control requests from the descriptor set (descriptors,
//    strings, configuration, endpoint halt);
//  - the command: vendor control OUT, request 4, value 0, index 0, 12
//    bytes, handed to the firmware model;
//  - bulk OUT on the scanner interface: out-data to the model;
//  - bulk IN: the model's reply stream (in-data, then the status), never
//    more than a transfer asks for; pending (NAK) while nothing waits;
//  - interrupt IN: one 8-byte button event; pending until an event comes.
// Every open of the node is one link of the model. umockdev does not tell
// when a node is closed, so what a handle left behind (a claim it did not
// release) stays until the device is destroyed.
//
// libusb's event loop polls the node, which always looks ready, and asks
// for completed transfers at once again; a request that finds none is
// answered after 1 ms, so that a waiting transfer does not spin a core.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CEmuDescriptors.h"
#include "CEmuScanner.h"
#include "CEmuUsbBus.h"

typedef struct _UMockdevIoctlBase UMockdevIoctlBase;

namespace emu {

class CEmuUsbDevice {
public:
    // Adds the device to the bus. The scanner and the bus must outlive it,
    // and libusb must have let go of the device (every handle closed, the
    // context ended) before it is destroyed.
    CEmuUsbDevice(CEmuUsbBus& bus, CEmuScanner& scanner, CEmuDescriptorSet descriptors);
    ~CEmuUsbDevice();

    CEmuUsbDevice(const CEmuUsbDevice&) = delete;
    CEmuUsbDevice& operator=(const CEmuUsbDevice&) = delete;

    // ---- faults ----

    // Another holder has the interfaces: every claim is refused as busy.
    void SetClaimRefused(bool refused);
    // The endpoint (0: the control pipe) answers STALL to every transfer
    // until the host clears the halt (CLEAR_FEATURE or a clear-halt request).
    void Halt(u8 endpoint);
    // Transfers on the endpoint (0: the control pipe) are never answered.
    void SetSilent(u8 endpoint, bool silent);
    // IN transfers on the endpoint end at once with no data.
    void SetEmptyPackets(u8 endpoint, bool empty);
    // Bulk IN transfers end after at most this many bytes (0: as many as
    // asked and waiting).
    void SetInPieceSize(u32 bytes);
    // The bulk IN pipe keeps a reply the host did not read to its end (one
    // it gave up waiting for): the next command's reply queues behind it.
    // Clearing the pipe's halt or resetting the device empties the pipe.
    void SetKeepsLateReplies(bool keep);
    // The device leaves the bus: waiting transfers end with "device gone",
    // every further request fails with ENODEV, libusb's hotplug monitor is
    // told, and the device is no longer listed.
    void Unplug();

    // ---- observation ----

    const CEmuDescriptorSet& Descriptors() const;
    const std::string& SysfsPath() const;
    // Interface numbers claimed and not released, ascending.
    std::vector<u8> ClaimedInterfaces() const;
    // How often the node has been opened.
    u32 Opens() const;
    // Transfers submitted and not yet reaped, and reaps waiting for an answer.
    u32 PendingTransfers() const;
    // Transfers on the endpoint (0: the control pipe) that wait for the device.
    u32 WaitingTransfers(u8 endpoint) const;
    // What the host did against the USB rules (a request the device does not
    // know, a transfer on an interface it did not claim, a transfer on an
    // endpoint of another interface); empty for a well-behaved host.
    std::vector<std::string> ProtocolErrors() const;

    class CState; // the state shared with umockdev's worker thread

private:
    UMockdevTestbed* pTestbed;
    UMockdevIoctlBase* pHandler = nullptr;
    std::string szSysfs;
    std::string szNode;
    std::shared_ptr<CState> pState;
};

} // namespace emu
