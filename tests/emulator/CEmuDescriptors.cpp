/*
 * Turns a small table of ids, texts and interfaces into the bytes a host reads while it enumerates
 * a USB device. The variants start from ForIdentity and then change the interface list, so they
 * share its ids and texts. Descriptor picks a builder by type and index and turns a missing
 * descriptor into an empty answer. The builders keep no cache, so a field changed between two
 * calls shows in the next answer. FindEndpoint and InterfaceOf search the interface table and
 * ignore rawConfiguration, so they can disagree with the bytes served when that is set.
 */
#include "CEmuDescriptors.h"

#include <algorithm>

namespace emu {

namespace {

// Sent as the first byte of each descriptor, so a size must change together with the bytes its
// builder pushes.
constexpr u8 kDeviceDescriptorSize = 18;
constexpr u8 kConfigurationDescriptorSize = 9;
constexpr u8 kInterfaceDescriptorSize = 9;
constexpr u8 kEndpointDescriptorSize = 7;
constexpr u8 kMaxPacketSize0 = 64;
// Self-powered, no remote wake-up; 2 mA units.
constexpr u8 kConfigurationAttributes = 0xC0;
// One unit, so the device reports a draw of 2 mA.
constexpr u8 kMaxPower = 1;
// The button pipe: 8 bytes, polled every 4 frames.
constexpr u16 kInterruptPacketSize = 8;
constexpr u8 kInterruptInterval = 4;

// USB sends 16-bit fields low byte first: 0x0409 goes out as 09 04.
void PutLe16(Bytes& b, u16 v) {
    b.push_back(static_cast<u8>(v));
    b.push_back(static_cast<u8>(v >> 8));
}

} // namespace

// Uses three endpoint numbers in a row; 0x80 marks the IN direction, so firstEndpoint 1 gives
// 0x81, 0x02 and 0x83. An endpoint number has four bits, which limits firstEndpoint to 13. The
// interrupt endpoint must stay last, because WithoutInterruptEndpoint removes the last entry.
CEmuInterface CEmuDescriptorSet::ScannerInterface(u8 number, u8 firstEndpoint) {
    CEmuInterface i;
    i.bNumber = number;
    i.endpoints = {
        {static_cast<u8>(0x80 | firstEndpoint), kTransferBulk, 512, 0},
        {static_cast<u8>(firstEndpoint + 1), kTransferBulk, 512, 0},
        {static_cast<u8>(0x80 | (firstEndpoint + 2)), kTransferInterrupt, kInterruptPacketSize,
         kInterruptInterval},
    };
    return i;
}

CEmuInterface CEmuDescriptorSet::PrinterInterface(u8 number, u8 firstEndpoint) {
    CEmuInterface i;
    i.bNumber = number;
    i.bClass = kClassPrinter;
    i.bSubClass = 0x01; // printers
    i.bProtocol = 0x02; // bidirectional
    i.endpoints = {
        {static_cast<u8>(0x80 | firstEndpoint), kTransferBulk, 512, 0},
        {static_cast<u8>(firstEndpoint + 1), kTransferBulk, 512, 0},
    };
    return i;
}

CEmuDescriptorSet CEmuDescriptorSet::ForIdentity(const CEmuIdentity& identity) {
    CEmuDescriptorSet d;
    d.wVendorId = identity.wVendorId;
    d.wProductId = identity.wProductId;
    d.interfaces = {ScannerInterface(0)};
    d.szManufacturer = identity.szVendor;
    d.szProduct = identity.szProduct;
    d.szSerialNumber = identity.szSerial;
    return d;
}

CEmuDescriptorSet CEmuDescriptorSet::PrinterInterfaceFirst(const CEmuIdentity& identity) {
    // A printer function of its own (bulk IN 0x84, bulk OUT 0x05) ahead of
    // the scanner's interface: the driver must pass it over.
    CEmuDescriptorSet d = ForIdentity(identity);
    // The printer starts at endpoint 4 to keep clear of the scanner's 1 to 3, as an address must
    // be unique within a configuration.
    d.interfaces = {PrinterInterface(0, 4), ScannerInterface(1)};
    // This is a position in the list, which Scanner() uses; InterfaceOf returns bNumber instead.
    // Both are 1 here.
    d.nScannerInterface = 1;
    return d;
}

CEmuDescriptorSet CEmuDescriptorSet::PrinterInterfaceOnly(const CEmuIdentity& identity) {
    CEmuDescriptorSet d = ForIdentity(identity);
    // nScannerInterface stays 0, so Scanner() yields the printer interface in this variant.
    d.interfaces = {PrinterInterface(0, 4)};
    return d;
}

CEmuDescriptorSet CEmuDescriptorSet::WithoutInterruptEndpoint(const CEmuIdentity& identity) {
    CEmuDescriptorSet d = ForIdentity(identity);
    d.interfaces[0].endpoints.pop_back();
    return d;
}

CEmuDescriptorSet CEmuDescriptorSet::MassStorageOnly(const CEmuIdentity& identity) {
    CEmuDescriptorSet d = ForIdentity(identity);
    // Only the class triple changes. The endpoints remain those of the scanner, so a host can tell
    // the difference by class but not by endpoints.
    d.interfaces[0].bClass = kClassMassStorage;
    d.interfaces[0].bSubClass = 0x06; // SCSI
    d.interfaces[0].bProtocol = 0x50; // bulk only
    return d;
}

std::optional<CEmuEndpoint> CEmuDescriptorSet::FindEndpoint(u8 address) const {
    for (const CEmuInterface& i : interfaces) {
        for (const CEmuEndpoint& e : i.endpoints) {
            // The direction bit takes part in the comparison: 0x01 does not find 0x81.
            if (e.bAddress == address) {
                return e;
            }
        }
    }
    return std::nullopt;
}

std::optional<u8> CEmuDescriptorSet::InterfaceOf(u8 address) const {
    for (const CEmuInterface& i : interfaces) {
        for (const CEmuEndpoint& e : i.endpoints) {
            if (e.bAddress == address) {
                return i.bNumber;
            }
        }
    }
    return std::nullopt;
}

Bytes CEmuDescriptorSet::DeviceDescriptor() const {
    // The pushes below must add up to 18: 2 for this header, 2 version, 3 class, 1 packet size, 6
    // ids and release, 3 string indexes, 1 configuration count.
    Bytes b = {kDeviceDescriptorSize, kDescriptorDevice};
    PutLe16(b, 0x0200); // USB 2.0
    b.push_back(0);     // class per interface
    b.push_back(0);
    b.push_back(0);
    b.push_back(kMaxPacketSize0);
    PutLe16(b, wVendorId);
    PutLe16(b, wProductId);
    PutLe16(b, wBcdDevice);
    b.push_back(iManufacturer);
    b.push_back(iProduct);
    b.push_back(iSerialNumber);
    b.push_back(1); // one configuration
    return b;
}

Bytes CEmuDescriptorSet::ConfigurationDescriptor() const {
    if (rawConfiguration) {
        return *rawConfiguration;
    }
    // The body is built first because the header in front of it carries the total length. For
    // ForIdentity that is 9 + 9 + 3 * 7 = 39 bytes.
    Bytes body;
    for (const CEmuInterface& i : interfaces) {
        // The two literal zeros are the alternate setting and the index of the interface string
        // (none).
        body.insert(body.end(), {kInterfaceDescriptorSize, kDescriptorInterface, i.bNumber, 0,
                                 static_cast<u8>(i.endpoints.size()), i.bClass, i.bSubClass, i.bProtocol, 0});
        for (const CEmuEndpoint& e : i.endpoints) {
            body.insert(body.end(),
                        {kEndpointDescriptorSize, kDescriptorEndpoint, e.bAddress, e.bAttributes});
            PutLe16(body, e.wMaxPacketSize);
            body.push_back(e.bInterval);
        }
    }
    Bytes b = {kConfigurationDescriptorSize, kDescriptorConfiguration};
    PutLe16(b, static_cast<u16>(kConfigurationDescriptorSize + body.size()));
    b.push_back(static_cast<u8>(interfaces.size()));
    b.push_back(bConfigurationValue);
    b.push_back(0); // no configuration string
    b.push_back(kConfigurationAttributes);
    b.push_back(kMaxPower);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

std::optional<std::string> CEmuDescriptorSet::StringText(u8 index) const {
    // Must come before the comparisons: a string field set to 0 means "no string", and index 0
    // would otherwise match it and return its text.
    if (index == 0) {
        return std::nullopt;
    }
    if (index == iManufacturer) {
        return szManufacturer;
    }
    if (index == iProduct) {
        return szProduct;
    }
    if (index == iSerialNumber) {
        return szSerialNumber;
    }
    return std::nullopt;
}

std::optional<Bytes> CEmuDescriptorSet::StringDescriptor(u8 index) const {
    if (index == 0) {
        Bytes b = {4, kDescriptorString};
        PutLe16(b, kLangIdEnglishUs);
        return b;
    }
    std::optional<std::string> text = StringText(index);
    if (!text) {
        return std::nullopt;
    }
    // A descriptor holds at most 126 characters.
    std::size_t n = std::min<std::size_t>(text->size(), 126);
    // The length must fit one byte: 126 characters give 2 + 252 = 254, while 127 would give 256
    // and wrap to 0.
    Bytes b = {static_cast<u8>(2 + 2 * n), kDescriptorString};
    for (std::size_t k = 0; k < n; ++k) {
        // Widens each byte to one UTF-16 unit. The cast to u8 stops a negative char from being
        // sign-extended, so 0xE9 becomes 0x00E9 and not 0xFFE9.
        PutLe16(b, static_cast<u8>((*text)[k]));
    }
    return b;
}

Bytes CEmuDescriptorSet::Descriptor(u8 type, u8 index, u16 langId) const {
    switch (type) {
    case kDescriptorDevice:
        return index == 0 ? DeviceDescriptor() : Bytes{};
    case kDescriptorConfiguration:
        return index == 0 ? ConfigurationDescriptor() : Bytes{};
    case kDescriptorString:
        // Index 0 is answered for any language, since the host reads the language table before it
        // knows which one to ask for.
        if (index != 0 && langId != kLangIdEnglishUs) {
            return {};
        }
        return StringDescriptor(index).value_or(Bytes{});
    // Interface and endpoint descriptors also end here; they are served only inside the
    // configuration.
    default:
        return {};
    }
}

} // namespace emu
