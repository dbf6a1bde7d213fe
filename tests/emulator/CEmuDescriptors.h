// The scanner's USB descriptors: the device descriptor, the configuration
// with its interfaces and endpoints, and the string descriptors, built from
// one table. Every link that shows the device as a USB device serves them
// from here: the USB adapter and the network peer's descriptor reads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "CEmuScanner.h"
#include "EmuBytes.h"

namespace emu {

// Descriptor types and the transfer types of endpoint attributes.
enum : u8 {
    kDescriptorDevice = 1,
    kDescriptorConfiguration = 2,
    kDescriptorString = 3,
    kDescriptorInterface = 4,
    kDescriptorEndpoint = 5,
};
enum : u8 {
    kTransferControl = 0,
    kTransferIsochronous = 1,
    kTransferBulk = 2,
    kTransferInterrupt = 3,
};
// Interface classes the tests meet.
enum : u8 {
    kClassStillImage = 0x06,
    kClassPrinter = 0x07,
    kClassMassStorage = 0x08,
    kClassVendor = 0xFF,
};

constexpr u16 kLangIdEnglishUs = 0x0409;

struct CEmuEndpoint {
    u8 bAddress = 0;    // bit 7: IN
    u8 bAttributes = 0; // transfer type in bits 0-1
    u16 wMaxPacketSize = 512;
    u8 bInterval = 0;

    u8 Type() const { return bAttributes & 0x03; }
    bool In() const { return (bAddress & 0x80) != 0; }
};

struct CEmuInterface {
    u8 bNumber = 0;
    u8 bClass = kClassVendor;
    u8 bSubClass = 0xFF;
    u8 bProtocol = 0xFF;
    std::vector<CEmuEndpoint> endpoints;
};

// Default endpoints of the scanner interface.
constexpr u8 kScannerBulkIn = 0x81;
constexpr u8 kScannerBulkOut = 0x02;
constexpr u8 kScannerInterruptIn = 0x83;

struct CEmuDescriptorSet {
    u16 wVendorId = 0;
    u16 wProductId = 0;
    u16 wBcdDevice = 0x0100;
    u8 bConfigurationValue = 1;
    std::vector<CEmuInterface> interfaces;
    // The interface whose endpoints carry the scanner's protocol (an index
    // into interfaces).
    std::size_t nScannerInterface = 0;
    // String indexes (0: the device has no such string) and their texts.
    u8 iManufacturer = 1;
    u8 iProduct = 2;
    u8 iSerialNumber = 3;
    std::string szManufacturer;
    std::string szProduct;
    std::string szSerialNumber;
    // When set, answered for the configuration in place of the bytes built
    // from the interfaces (descriptors that lie about their lengths).
    std::optional<Bytes> rawConfiguration;

    // The scanner: one vendor-class interface with bulk IN 0x81, bulk OUT
    // 0x02 and interrupt IN 0x83 (8 bytes), the identity's ids and texts.
    static CEmuDescriptorSet ForIdentity(const CEmuIdentity& identity);
    // The scanner interface of ForIdentity as interface number `number`,
    // its endpoints numbered from `firstEndpoint`.
    static CEmuInterface ScannerInterface(u8 number, u8 firstEndpoint = 1);
    // A printer-class interface (bulk IN and OUT) as interface `number`.
    static CEmuInterface PrinterInterface(u8 number, u8 firstEndpoint);
    // Variants of the interface list the driver must cope with. The
    // scanner's endpoints keep their numbers (1, 2, 3) in each.
    static CEmuDescriptorSet PrinterInterfaceFirst(const CEmuIdentity& identity);
    static CEmuDescriptorSet PrinterInterfaceOnly(const CEmuIdentity& identity);
    static CEmuDescriptorSet WithoutInterruptEndpoint(const CEmuIdentity& identity);
    static CEmuDescriptorSet MassStorageOnly(const CEmuIdentity& identity);

    const CEmuInterface& Scanner() const { return interfaces.at(nScannerInterface); }
    // The endpoint with this address in any interface, or none.
    std::optional<CEmuEndpoint> FindEndpoint(u8 address) const;
    // The interface that lists this endpoint address, or none.
    std::optional<u8> InterfaceOf(u8 address) const;

    // The 18-byte device descriptor.
    Bytes DeviceDescriptor() const;
    // The whole configuration: configuration, interface and endpoint
    // descriptors (wTotalLength bytes).
    Bytes ConfigurationDescriptor() const;
    // String descriptor `index` in UTF-16LE; index 0 is the language table.
    // None for an index without a string.
    std::optional<Bytes> StringDescriptor(u8 index) const;
    // The ASCII text of string `index`, or none.
    std::optional<std::string> StringText(u8 index) const;
    // The answer to GET_DESCRIPTOR (type and index from wValue, the language
    // from wIndex); empty when the device has no such descriptor.
    Bytes Descriptor(u8 type, u8 index, u16 langId) const;
};

} // namespace emu
