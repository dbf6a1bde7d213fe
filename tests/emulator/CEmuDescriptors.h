// The emulated scanner's USB descriptors, as a device answers GET_DESCRIPTOR:
// the device descriptor, configuration 1 with its interfaces and endpoints,
// and the string descriptors (the language list and UTF-16LE texts). Every
// adapter that presents the scanner as a USB device (the USB adapter, the
// network peer) answers from the same tables.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "CEmuScanner.h"
#include "EmuBytes.h"

namespace emu {

// Descriptor types (high byte of wValue of GET_DESCRIPTOR).
enum : u8 {
    kDescriptorDevice = 1,
    kDescriptorConfiguration = 2,
    kDescriptorString = 3,
    kDescriptorInterface = 4,
    kDescriptorEndpoint = 5,
};

// Endpoint transfer types (bmAttributes & 3).
enum : u8 {
    kEndpointControl = 0,
    kEndpointIsochronous = 1,
    kEndpointBulk = 2,
    kEndpointInterrupt = 3,
};

// Interface classes the scanner's tables use.
enum : u8 {
    kClassImage = 6,
    kClassPrinter = 7,
    kClassMassStorage = 8,
    kClassVendor = 0xFF,
};

constexpr u8 kDeviceDescriptorSize = 18;
constexpr u8 kConfigurationHeaderSize = 9;
constexpr u8 kInterfaceDescriptorSize = 9;
constexpr u8 kEndpointDescriptorSize = 7;
constexpr u16 kLangIdEnglishUs = 0x0409;

struct CEmuEndpoint {
    u8 bAddress;    // bit 7: IN
    u8 bAttributes; // transfer type in bits 0-1
    u16 wMaxPacketSize;
    u8 bInterval;
};

struct CEmuInterface {
    u8 bClass;
    u8 bSubClass;
    u8 bProtocol;
    std::vector<CEmuEndpoint> endpoints;
};

struct CEmuDescriptors {
    u16 wVendorId = 0;
    u16 wProductId = 0;
    u16 wBcdDevice = 0x0100;
    // String descriptor texts; index 1, 2 and 3.
    std::string szManufacturer;
    std::string szProduct;
    std::string szSerial;
    u8 bConfigurationValue = 1;
    std::vector<CEmuInterface> interfaces;
    // When set, answered for the configuration in place of the bytes built
    // from the interfaces (descriptors that lie about their lengths).
    std::optional<Bytes> rawConfiguration;

    // The scanner's own tables for an identity: one vendor-specific
    // interface with bulk IN 0x81, bulk OUT 0x02 and interrupt IN 0x83
    // (8 bytes); wTotalLength 39.
    static CEmuDescriptors ForIdentity(const CEmuIdentity& identity);
    // Variants of the interface list.
    static CEmuDescriptors PrinterInterfaceFirst(const CEmuIdentity& identity);
    static CEmuDescriptors PrinterInterfaceOnly(const CEmuIdentity& identity);
    static CEmuDescriptors WithoutInterruptEndpoint(const CEmuIdentity& identity);
    static CEmuDescriptors MassStorageOnly(const CEmuIdentity& identity);
    // The scanner's endpoints in one interface of the given class.
    static CEmuInterface ScannerInterface(u8 interfaceClass = kClassVendor);

    // The 18-byte device descriptor.
    Bytes Device() const;
    // The whole configuration: the 9-byte header with wTotalLength, then
    // each interface descriptor followed by its endpoint descriptors.
    Bytes Configuration() const;
    // String descriptor index: 0 is the language list (English, US); 1-3
    // the texts in UTF-16LE; empty for an unknown index or language.
    Bytes String(u8 index, u16 langId) const;
    // The descriptor of a GET_DESCRIPTOR request (type and index from
    // wValue, the language from wIndex); empty when the device has none.
    Bytes Descriptor(u8 type, u8 index, u16 langId) const;
};

} // namespace emu
