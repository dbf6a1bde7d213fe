// Transports for the scanner manager's tests: two table rows whose device
// lists the test sets, and an I/O object that moves no data. Each opened
// object counts as one open device until it is deleted.
#pragma once

#include <string>
#include <vector>

#include "IoObject.h"
#include "tl_device_ids.h"

namespace fake {

// One listed device.
struct FakeDevice {
    TlDrvDeviceInformation info;
    bool blOpenFails = false; // Create gives null
};

// A USB record with the supported ids (or others) and a serial text.
FakeDevice UsbDevice(const std::string& serial, u16 vid = TL_DEVICE_USB_VENDOR_ID,
                     u16 pid = TL_DEVICE_USB_PRODUCT_ID);
// A network record, presented as a virtual USB device.
FakeDevice VirtualDevice(const std::string& serial);

// The device lists of the two transports, in listing order.
void SetDevices(int transport, std::vector<FakeDevice> devices);
// Clears both lists and the counters.
void Reset();

// Objects opened and not yet deleted; objects opened in all.
int OpenDevices();
int OpenedInAll();
// Device lists asked for in all.
int Listings();

// The transport table: transport 0, transport 1, the null row.
extern const IoObjectsRow kTable[];
// A table with transport 0 only.
extern const IoObjectsRow kTableFirstOnly[];

// The serial text of the device an object was opened for.
std::string SerialOf(const IoObject* io);

} // namespace fake
