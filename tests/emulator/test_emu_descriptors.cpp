// The scanner's USB descriptors, byte by byte as a host reads them.
#include <gtest/gtest.h>

#include "CEmuDescriptors.h"

using emu::Bytes;
using emu::CEmuDescriptorSet;

namespace {

// Builds a descriptor set from the default identity and compares its serialised bytes with literal
// arrays or with single bytes at computed offsets. Helper and factories return sets by value, so a
// test can change fields such as the interface list or a string index without touching another
// test. Field edits must come before the serialising call that is to show them.
CEmuDescriptorSet Scanner() {
    return CEmuDescriptorSet::ForIdentity(emu::CEmuScanner::DefaultIdentity());
}

TEST(EmuDescriptors, DeviceDescriptorCarriesTheIdsAndStringIndexes) {
    // Two-byte fields go low byte first: 0x09, 0x12 is vendor id 0x1209.
    EXPECT_EQ(Scanner().DeviceDescriptor(),
              (Bytes{18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x09, 0x12, 0x01, 0x00, 0x00, 0x01, 1, 2, 3, 1}));
}

TEST(EmuDescriptors, ConfigurationHoldsOneVendorInterfaceWithThreeEndpoints) {
    // The total length covers the whole block: 9 + 9 + 3 * 7 = 39. Bit 7 of an endpoint address
    // marks IN, and 0x00, 0x02 is a packet size of 512.
    EXPECT_EQ(Scanner().ConfigurationDescriptor(),
              (Bytes{9, 2, 39,   0, 1,    1,    0,    0xC0, 1, // configuration 1, 39 bytes
                     9, 4, 0,    0, 3,    0xFF, 0xFF, 0xFF, 0, // interface 0, vendor class
                     7, 5, 0x81, 2, 0x00, 0x02, 0,             // bulk IN
                     7, 5, 0x02, 2, 0x00, 0x02, 0,             // bulk OUT
                     7, 5, 0x83, 3, 8,    0,    4}));          // interrupt IN, 8 bytes
}

TEST(EmuDescriptors, PrinterFirstLayoutCountsBothInterfaces) {
    CEmuDescriptorSet d = Scanner();
    // The second argument is the first endpoint number, so the scanner's three endpoints become
    // 0x83, 0x04 and 0x85, clear of the printer's 1 and 2.
    d.interfaces = {CEmuDescriptorSet::PrinterInterface(0, 1), CEmuDescriptorSet::ScannerInterface(1, 3)};
    // Must follow the new list order, since Scanner() picks its interface by it.
    d.nScannerInterface = 1;
    Bytes c = d.ConfigurationDescriptor();
    ASSERT_EQ(c.size(), 9u + 9 + 2 * 7 + 9 + 3 * 7);
    EXPECT_EQ(c[2] | c[3] << 8, static_cast<int>(c.size()));
    EXPECT_EQ(c[4], 2); // interfaces
    EXPECT_EQ(c[9 + 5], emu::kClassPrinter);
    // Offset 32 skips the configuration header (9), the printer interface (9) and its two
    // endpoints (14).
    EXPECT_EQ(c[9 + 9 + 14 + 2], 1); // the second interface's number
    EXPECT_EQ(d.Scanner().endpoints[0].bAddress, 0x83);
    EXPECT_EQ(d.InterfaceOf(0x85), std::optional<emu::u8>(1));
    EXPECT_EQ(d.InterfaceOf(0x02), std::optional<emu::u8>(0));
    EXPECT_FALSE(d.FindEndpoint(0x87).has_value());
}

TEST(EmuDescriptors, VariantsChangeOnlyTheInterfaceList) {
    const emu::CEmuIdentity id = emu::CEmuScanner::DefaultIdentity();
    CEmuDescriptorSet printerFirst = CEmuDescriptorSet::PrinterInterfaceFirst(id);
    Bytes c = printerFirst.ConfigurationDescriptor();
    ASSERT_EQ(c.size(), 9u + 9 + 2 * 7 + 9 + 3 * 7);
    EXPECT_EQ(c[4], 2);
    EXPECT_EQ(c[9 + 5], emu::kClassPrinter);
    EXPECT_EQ(c[9 + 9 + 14 + 2], 1); // the second interface is number 1
    EXPECT_EQ(c[9 + 9 + 14 + 5], emu::kClassVendor);
    EXPECT_EQ(printerFirst.Scanner().endpoints[0].bAddress, 0x81); // the scanner keeps 1, 2, 3

    Bytes noInterrupt = CEmuDescriptorSet::WithoutInterruptEndpoint(id).ConfigurationDescriptor();
    // One 7-byte endpoint fewer than the default 39.
    EXPECT_EQ(noInterrupt.size(), 32u);
    EXPECT_EQ(noInterrupt[9 + 4], 2);
    Bytes storage = CEmuDescriptorSet::MassStorageOnly(id).ConfigurationDescriptor();
    EXPECT_EQ(storage[9 + 5], emu::kClassMassStorage);
    Bytes printerOnly = CEmuDescriptorSet::PrinterInterfaceOnly(id).ConfigurationDescriptor();
    EXPECT_EQ(printerOnly[4], 1);
    EXPECT_EQ(printerOnly[9 + 5], emu::kClassPrinter);
}

TEST(EmuDescriptors, StringsAreUtf16WithAnEnglishLanguageTable) {
    CEmuDescriptorSet d = Scanner();
    EXPECT_EQ(d.StringDescriptor(0), (Bytes{4, 3, 0x09, 0x04}));
    EXPECT_EQ(d.StringDescriptor(1), (Bytes{12, 3, 'T', 0, 'L', 0, 'D', 0, 'R', 0, 'V', 0}));
    EXPECT_EQ(d.StringText(3), std::optional<std::string>("EMU0001"));
    EXPECT_FALSE(d.StringDescriptor(4).has_value());
    // Index 0 means "no string", so a lookup of 0 must not match the product field that now holds
    // 0.
    d.iProduct = 0;
    EXPECT_FALSE(d.StringText(0).has_value());
    EXPECT_EQ(d.DeviceDescriptor()[15], 0);
}

TEST(EmuDescriptors, GetDescriptorAnswersByTypeIndexAndLanguage) {
    CEmuDescriptorSet d = Scanner();
    EXPECT_EQ(d.Descriptor(emu::kDescriptorString, 0, 0), Bytes({4, 3, 0x09, 0x04}));
    EXPECT_EQ(d.Descriptor(emu::kDescriptorString, 3, emu::kLangIdEnglishUs),
              Bytes({16, 3, 'E', 0, 'M', 0, 'U', 0, '0', 0, '0', 0, '0', 0, '1', 0}));
    // An unknown index or language yields empty bytes, not an optional as in StringDescriptor.
    EXPECT_TRUE(d.Descriptor(emu::kDescriptorString, 4, emu::kLangIdEnglishUs).empty());
    EXPECT_TRUE(d.Descriptor(emu::kDescriptorString, 1, 0x0407).empty());
    EXPECT_TRUE(d.Descriptor(emu::kDescriptorDevice, 1, 0).empty());
    EXPECT_TRUE(d.Descriptor(emu::kDescriptorConfiguration, 1, 0).empty());
    EXPECT_EQ(d.Descriptor(emu::kDescriptorDevice, 0, 0), d.DeviceDescriptor());
}

TEST(EmuDescriptors, ALongTextStaysWithinOneDescriptor) {
    CEmuDescriptorSet d = Scanner();
    d.szSerialNumber = std::string(300, 'S');
    Bytes serial = d.Descriptor(emu::kDescriptorString, 3, emu::kLangIdEnglishUs);
    // 300 characters would need 602 bytes, but the length field is one byte. The text is cut to
    // 126 UTF-16 units: 2 + 126 * 2 = 254.
    EXPECT_EQ(serial.size(), 254u);
    EXPECT_EQ(serial[0], 254);
}

TEST(EmuDescriptors, ARawConfigurationIsAnsweredAsItStands) {
    CEmuDescriptorSet d = Scanner();
    // The header claims 200 bytes while five exist; the raw bytes replace the built configuration
    // and their length is not corrected.
    d.rawConfiguration = Bytes{9, 2, 200, 0, 7};
    EXPECT_EQ(d.Descriptor(emu::kDescriptorConfiguration, 0, 0), Bytes({9, 2, 200, 0, 7}));
}

} // namespace
