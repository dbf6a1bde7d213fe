#include "CEmuDescriptors.h"

namespace emu {

namespace {

constexpr u8 kStringManufacturer = 1;
constexpr u8 kStringProduct = 2;
constexpr u8 kStringSerial = 3;

void PutLe16(Bytes& b, u32 v) {
    b.push_back(static_cast<u8>(v));
    b.push_back(static_cast<u8>(v >> 8));
}

CEmuDescriptors Of(const CEmuIdentity& identity, std::vector<CEmuInterface> interfaces) {
    CEmuDescriptors d;
    d.wVendorId = identity.wVendorId;
    d.wProductId = identity.wProductId;
    d.szManufacturer = identity.szVendor;
    d.szProduct = identity.szProduct;
    d.szSerial = identity.szSerial;
    d.interfaces = std::move(interfaces);
    return d;
}

CEmuInterface PrinterInterface() {
    // A printer function of its own (bulk OUT 0x04, bulk IN 0x85): the
    // driver must pass it over.
    return CEmuInterface{kClassPrinter,
                         1,
                         2,
                         {{0x04, kEndpointBulk, 512, 0}, {0x85, kEndpointBulk, 512, 0}}};
}

} // namespace

CEmuInterface CEmuDescriptors::ScannerInterface(u8 interfaceClass) {
    return CEmuInterface{interfaceClass,
                         0,
                         0,
                         {{0x81, kEndpointBulk, 512, 0},
                          {0x02, kEndpointBulk, 512, 0},
                          {0x83, kEndpointInterrupt, 8, 10}}};
}

CEmuDescriptors CEmuDescriptors::ForIdentity(const CEmuIdentity& identity) {
    return Of(identity, {ScannerInterface()});
}

CEmuDescriptors CEmuDescriptors::PrinterInterfaceFirst(const CEmuIdentity& identity) {
    return Of(identity, {PrinterInterface(), ScannerInterface()});
}

CEmuDescriptors CEmuDescriptors::PrinterInterfaceOnly(const CEmuIdentity& identity) {
    return Of(identity, {PrinterInterface()});
}

CEmuDescriptors CEmuDescriptors::WithoutInterruptEndpoint(const CEmuIdentity& identity) {
    CEmuInterface i = ScannerInterface();
    i.endpoints.pop_back();
    return Of(identity, {i});
}

CEmuDescriptors CEmuDescriptors::MassStorageOnly(const CEmuIdentity& identity) {
    return Of(identity, {ScannerInterface(kClassMassStorage)});
}

Bytes CEmuDescriptors::Device() const {
    Bytes b;
    b.push_back(kDeviceDescriptorSize);
    b.push_back(kDescriptorDevice);
    PutLe16(b, 0x0200); // bcdUSB 2.0
    b.push_back(0);     // class, subclass and protocol per interface
    b.push_back(0);
    b.push_back(0);
    b.push_back(64); // bMaxPacketSize0
    PutLe16(b, wVendorId);
    PutLe16(b, wProductId);
    PutLe16(b, wBcdDevice);
    b.push_back(kStringManufacturer);
    b.push_back(kStringProduct);
    b.push_back(kStringSerial);
    b.push_back(1); // bNumConfigurations
    return b;
}

Bytes CEmuDescriptors::Configuration() const {
    if (rawConfiguration) {
        return *rawConfiguration;
    }
    Bytes b;
    b.push_back(kConfigurationHeaderSize);
    b.push_back(kDescriptorConfiguration);
    PutLe16(b, 0); // wTotalLength, filled in below
    b.push_back(static_cast<u8>(interfaces.size()));
    b.push_back(bConfigurationValue);
    b.push_back(0);    // iConfiguration
    b.push_back(0xC0); // self-powered
    b.push_back(50);   // 100 mA
    u8 number = 0;
    for (const CEmuInterface& i : interfaces) {
        b.push_back(kInterfaceDescriptorSize);
        b.push_back(kDescriptorInterface);
        b.push_back(number++);
        b.push_back(0); // bAlternateSetting
        b.push_back(static_cast<u8>(i.endpoints.size()));
        b.push_back(i.bClass);
        b.push_back(i.bSubClass);
        b.push_back(i.bProtocol);
        b.push_back(0); // iInterface
        for (const CEmuEndpoint& e : i.endpoints) {
            b.push_back(kEndpointDescriptorSize);
            b.push_back(kDescriptorEndpoint);
            b.push_back(e.bAddress);
            b.push_back(e.bAttributes);
            PutLe16(b, e.wMaxPacketSize);
            b.push_back(e.bInterval);
        }
    }
    b[2] = static_cast<u8>(b.size());
    b[3] = static_cast<u8>(b.size() >> 8);
    return b;
}

Bytes CEmuDescriptors::String(u8 index, u16 langId) const {
    Bytes b = {0, kDescriptorString};
    if (index == 0) {
        PutLe16(b, kLangIdEnglishUs);
    } else {
        const std::string* texts[] = {&szManufacturer, &szProduct, &szSerial};
        if (index > 3 || langId != kLangIdEnglishUs) {
            return {};
        }
        // The texts are ASCII: each character is one UTF-16 code unit. A
        // descriptor holds at most 126 of them (its length is one byte).
        const std::string& text = *texts[index - 1];
        for (std::size_t i = 0; i < text.size() && i < 126; ++i) {
            PutLe16(b, static_cast<u8>(text[i]));
        }
    }
    b[0] = static_cast<u8>(b.size());
    return b;
}

Bytes CEmuDescriptors::Descriptor(u8 type, u8 index, u16 langId) const {
    switch (type) {
    case kDescriptorDevice:
        return index == 0 ? Device() : Bytes{};
    case kDescriptorConfiguration:
        return index == 0 ? Configuration() : Bytes{};
    case kDescriptorString:
        return String(index, langId);
    default:
        return {};
    }
}

} // namespace emu
