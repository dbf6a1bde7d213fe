// The emulated scanner's USB descriptors, byte by byte as a host reads them.
#include <gtest/gtest.h>

#include "CEmuDescriptors.h"

using namespace emu;

namespace {

const CEmuIdentity kIdentity{0x1209, 0x0001, "TLDRV", "Emulated Scanner", "EMU0001", "1.00"};

TEST(EmuDescriptors, TheDeviceDescriptorNamesTheIdsAndThreeStrings) {
    const Bytes device = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x09, 0x12, 0x01, 0x00, 0x00, 0x01, 1, 2, 3, 1};
    EXPECT_EQ(CEmuDescriptors::ForIdentity(kIdentity).Device(), device);
}

TEST(EmuDescriptors, TheConfigurationHoldsOneInterfaceWithThreeEndpoints) {
    const Bytes configuration = {
        9, 2, 39, 0, 1, 1, 0, 0xC0, 50,   // configuration 1, wTotalLength 39, one interface
        9, 4, 0, 0, 3, 0xFF, 0, 0, 0,     // interface 0, vendor class, three endpoints
        7, 5, 0x81, 2, 0x00, 0x02, 0,     // bulk IN 1, 512 bytes
        7, 5, 0x02, 2, 0x00, 0x02, 0,     // bulk OUT 2
        7, 5, 0x83, 3, 0x08, 0x00, 10,    // interrupt IN 3, 8 bytes
    };
    EXPECT_EQ(CEmuDescriptors::ForIdentity(kIdentity).Configuration(), configuration);
}

TEST(EmuDescriptors, VariantsChangeOnlyTheInterfaceList) {
    Bytes printerFirst = CEmuDescriptors::PrinterInterfaceFirst(kIdentity).Configuration();
    ASSERT_EQ(printerFirst.size(), 9u + 9 + 2 * 7 + 9 + 3 * 7);
    EXPECT_EQ(printerFirst[2], printerFirst.size());
    EXPECT_EQ(printerFirst[4], 2);
    EXPECT_EQ(printerFirst[9 + 5], kClassPrinter);
    EXPECT_EQ(printerFirst[9 + 9 + 14 + 2], 1); // the second interface is number 1
    EXPECT_EQ(printerFirst[9 + 9 + 14 + 5], kClassVendor);

    Bytes noInterrupt = CEmuDescriptors::WithoutInterruptEndpoint(kIdentity).Configuration();
    EXPECT_EQ(noInterrupt.size(), 32u);
    EXPECT_EQ(noInterrupt[9 + 4], 2);
    Bytes storage = CEmuDescriptors::MassStorageOnly(kIdentity).Configuration();
    EXPECT_EQ(storage[9 + 5], kClassMassStorage);
    Bytes printerOnly = CEmuDescriptors::PrinterInterfaceOnly(kIdentity).Configuration();
    EXPECT_EQ(printerOnly[4], 1);
    EXPECT_EQ(printerOnly[9 + 5], kClassPrinter);
}

TEST(EmuDescriptors, StringsAreTheLanguageListAndUtf16Texts) {
    CEmuDescriptors d = CEmuDescriptors::ForIdentity(kIdentity);
    EXPECT_EQ(d.Descriptor(kDescriptorString, 0, 0), Bytes({4, 3, 0x09, 0x04}));
    EXPECT_EQ(d.Descriptor(kDescriptorString, 3, kLangIdEnglishUs),
              Bytes({16, 3, 'E', 0, 'M', 0, 'U', 0, '0', 0, '0', 0, '0', 0, '1', 0}));
    Bytes product = d.Descriptor(kDescriptorString, 2, kLangIdEnglishUs);
    EXPECT_EQ(product.size(), 2u + 2 * kIdentity.szProduct.size());
    EXPECT_EQ(product[0], product.size());
    EXPECT_TRUE(d.Descriptor(kDescriptorString, 4, kLangIdEnglishUs).empty());
    EXPECT_TRUE(d.Descriptor(kDescriptorString, 1, 0x0407).empty());
    EXPECT_TRUE(d.Descriptor(kDescriptorDevice, 1, 0).empty());
    EXPECT_TRUE(d.Descriptor(kDescriptorConfiguration, 1, 0).empty());
}

TEST(EmuDescriptors, ALongTextStaysWithinOneDescriptor) {
    CEmuIdentity id = kIdentity;
    id.szSerial = std::string(300, 'S');
    Bytes serial = CEmuDescriptors::ForIdentity(id).String(3, kLangIdEnglishUs);
    EXPECT_EQ(serial.size(), 254u);
    EXPECT_EQ(serial[0], 254);
}

TEST(EmuDescriptors, ARawConfigurationIsAnsweredAsItStands) {
    CEmuDescriptors d = CEmuDescriptors::ForIdentity(kIdentity);
    d.rawConfiguration = Bytes{9, 2, 200, 0, 7};
    EXPECT_EQ(d.Descriptor(kDescriptorConfiguration, 0, 0), Bytes({9, 2, 200, 0, 7}));
}

} // namespace
