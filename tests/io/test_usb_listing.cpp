// Listing and opening USB devices through libusb: which interface of a
// device is taken, what the listing records, how equal devices are told
// apart, and the library reference that listing and opening hold.
#include <algorithm>
#include <memory>

#include "io/IoFixture.h"
#include "io/UsbFixture.h"
#include "tlstatus.h"

using emu::CEmuDescriptorSet;

namespace {

constexpr u16 kVendorId = 0x1209;
constexpr u16 kProductId = 0x0001;

// The records of the listing that carry the scanner's ids.
std::vector<TlDrvDeviceInformation> Ours(const std::vector<TlDrvDeviceInformation>& list) {
    std::vector<TlDrvDeviceInformation> ours;
    std::copy_if(list.begin(), list.end(), std::back_inserter(ours),
                 [](const TlDrvDeviceInformation& r) { return r.wVID == kVendorId && r.wPID == kProductId; });
    return ours;
}

// ---- descriptor layouts ----

void StillImageClass(CEmuDescriptorSet& d) {
    d.interfaces[0].bClass = emu::kClassStillImage;
}
void PrinterClassAlone(CEmuDescriptorSet& d) {
    d.interfaces[0].bClass = emu::kClassPrinter;
}
void MassStorageClass(CEmuDescriptorSet& d) {
    d.interfaces[0].bClass = emu::kClassMassStorage;
}
void PrinterFirst(CEmuDescriptorSet& d) {
    d.interfaces = {CEmuDescriptorSet::PrinterInterface(0, 1), CEmuDescriptorSet::ScannerInterface(1, 3)};
    d.nScannerInterface = 1;
}
void NoInterruptEndpoint(CEmuDescriptorSet& d) {
    d.interfaces[0].endpoints.pop_back();
}
void NoBulkOutEndpoint(CEmuDescriptorSet& d) {
    d.interfaces[0].endpoints.erase(d.interfaces[0].endpoints.begin() + 1);
}
void NoProductString(CEmuDescriptorSet& d) {
    d.iProduct = 0;
}
void ForeignIds(CEmuDescriptorSet& d) {
    d.wVendorId = 0x1234;
    d.wProductId = 0x5678;
}

struct LayoutCase {
    const char* szWhat;
    void (*layout)(CEmuDescriptorSet&);
    // The texts the listing records (empty when it could not open the device).
    const char* szVendor;
    const char* szModel;
    const char* szSerial;
    int iInterface; // claimed by the open; -1 when the device is refused
    const char* szLogLine;
};

void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.szWhat;
}

const LayoutCase kLayoutCases[] = {
    {"single vendor-class interface", nullptr, "TLDRV", "Emulated Scanner", "EMU0001", 0,
     "=>LibUsb-1.0: num of interfaces: 1"},
    {"single still-image interface", StillImageClass, "TLDRV", "Emulated Scanner", "EMU0001", 0,
     "<=LibUsb_InitializeInterface true"},
    {"single printer-class interface", PrinterClassAlone, "TLDRV", "Emulated Scanner", "EMU0001", 0,
     "<=LibUsb_InitializeInterface true"},
    {"single mass-storage interface is refused", MassStorageClass, "", "", "", -1,
     "<=LibUsb_InitializeInterface false"},
    {"printer interface first, scanner second", PrinterFirst, "TLDRV", "Emulated Scanner", "EMU0001", 1,
     "=>LibUsb-1.0: printer interface class founded.(MFP)"},
    {"no interrupt endpoint", NoInterruptEndpoint, "TLDRV", "Emulated Scanner", "EMU0001", 0,
     "Warning: Interrupt End Point is missing..."},
    {"no bulk-out endpoint is refused", NoBulkOutEndpoint, "", "", "", -1, "Not all pipe found"},
    {"no product string stops the strings", NoProductString, "TLDRV", "", "", 0,
     "Libusb return error code: "},
};

class UsbLayouts : public UsbOverEmulator, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(UsbLayouts, ListingAndOpeningTakeTheScannerInterface) {
    const LayoutCase& c = GetParam();
    Plug("EMU0001", c.layout);

    std::vector<TlDrvDeviceInformation> ours = Ours(List());
    ASSERT_EQ(ours.size(), 1u);
    TlDrvDeviceInformation& record = ours[0];
    EXPECT_EQ(record.dwInterfaceKind, kTlInterfaceUsb);
    EXPECT_STREQ(record.szVendorName, c.szVendor);
    EXPECT_STREQ(record.szModelName, c.szModel);
    EXPECT_STREQ(record.szDeviceSerial, c.szSerial);
    EXPECT_STREQ(record.szSerialNumber, c.szSerial);
    EXPECT_STREQ(record.szDeviceName, "");
    EXPECT_EQ(CUsbIO::iLibusbAttachCount, 0);
    EXPECT_TRUE(Device().ClaimedInterfaces().empty());

    std::unique_ptr<IoObject> opened(CUsbIO::Create(&record));
    if (c.iInterface < 0) {
        EXPECT_EQ(opened, nullptr);
        ExpectNoDevice(record);
        EXPECT_TRUE(Scanner().CommandLog().empty());
    } else {
        ASSERT_NE(opened, nullptr);
        EXPECT_EQ(CUsbIO::iLibusbAttachCount, 1);
        EXPECT_EQ(Device().ClaimedInterfaces(), std::vector<u8>{static_cast<u8>(c.iInterface)});
        u8 head[5] = {};
        EXPECT_TRUE(opened->Inquiry(head, sizeof head)) << opened->lLastStatus;
        EXPECT_EQ(head[2], 2); // the record's version: the exchange ran on the interface's pipes
    }
    EXPECT_GE(Logged(c.szLogLine), 1u) << c.szLogLine;
}

INSTANTIATE_TEST_SUITE_P(Cases, UsbLayouts, ::testing::ValuesIn(kLayoutCases),
                         [](const auto& info) { return CaseName(info.param.szWhat); });

TEST_F(UsbOverEmulator, ListingKeepsDevicesTheTableDoesNotKnowWithTheirIdsOnly) {
    Plug("EMU0001", ForeignIds);
    std::vector<TlDrvDeviceInformation> list = List();
    // The root hub and the foreign device, in the order libusb lists them.
    ASSERT_EQ(list.size(), 2u);
    std::vector<std::pair<u16, u16>> ids;
    for (const TlDrvDeviceInformation& r : list) {
        ids.emplace_back(r.wVID, r.wPID);
        EXPECT_EQ(r.dwInterfaceKind, kTlInterfaceUsb);
        EXPECT_STREQ(r.szVendorName, "");
        EXPECT_STREQ(r.szSerialNumber, "");
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::pair<u16, u16>>{{0x1234, 0x5678}, {0x1D6B, 0x0002}}));
    EXPECT_EQ(Device().Opens(), 0u);
    EXPECT_EQ(Logged("Not match."), 2u);
}

class UsbOnBareBus : public UsbOverEmulator {
protected:
    bool BusWithRootHub() const override { return false; }
};

TEST_F(UsbOnBareBus, AnInterfaceWhoseEndpointsCannotBeParsedIsNotOpened) {
    // The interface announces two endpoints, but the first descriptor after
    // it claims more bytes than the configuration has left: libusb keeps
    // the count without an endpoint array.
    const emu::Bytes device = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x09, 0x12, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 1};
    const emu::Bytes configuration = {9, 2, 32, 0, 1, 1, 0, 0xC0, 0,    9, 4, 0, 0, 2, 6, 0,
                                      0, 0, 0x81, 7, 5, 2, 2, 0, 0, 7, 5, 2, 2, 0, 2, 0};
    bus->AddDevice("1-1", bus->NextDeviceNumber(), device, configuration, "", "", "");
    ExpectNoDevice(Record(""));
}

TEST_F(UsbOnBareBus, NothingAttachedListsNothingAndOpensNothing) {
    EXPECT_TRUE(List().empty());
    ExpectNoDevice(Record(""));
}

TEST_F(UsbOverEmulator, EqualDevicesAreToldApartByTheirSerial) {
    Plug("SN-A");
    Plug("SN-B");
    std::vector<TlDrvDeviceInformation> ours = Ours(List());
    ASSERT_EQ(ours.size(), 2u);
    std::vector<std::string> serials = {ours[0].szSerialNumber, ours[1].szSerialNumber};
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(serials, (std::vector<std::string>{"SN-A", "SN-B"}));

    // Opens with a match text and sends one command; the index of the
    // scanner that received it.
    auto openAndUse = [this](const char* match) {
        TlDrvDeviceInformation info = Record(match);
        std::unique_ptr<IoObject> opened(CUsbIO::Create(&info));
        EXPECT_NE(opened, nullptr) << match;
        if (opened == nullptr) {
            return -1;
        }
        for (emu::CEmuScanner* s : {&Scanner(0), &Scanner(1)}) {
            s->ClearLog();
        }
        EXPECT_TRUE(opened->ReserveUnit(2));
        int used = -1;
        for (int i = 0; i < 2; ++i) {
            if (Scanner(i).CommandLog().size() == 1) {
                EXPECT_EQ(used, -1) << "both scanners received the command";
                used = i;
            }
        }
        return used;
    };
    EXPECT_EQ(openAndUse("SN-A"), 0);
    EXPECT_EQ(openAndUse("SN-B"), 1);
    // Without a match text the first device of the listing serves.
    EXPECT_EQ(openAndUse(""), ours[0].szSerialNumber == std::string("SN-A") ? 0 : 1);

    ExpectNoDevice(Record("SN-C"));
}

TEST_F(UsbOverEmulator, ClaimRefusedAsBusyLeavesTheReferenceCountAsItWas) {
    Plug("SN-A");
    Plug("SN-B");
    Device(1).SetClaimRefused(true);

    // The busy device stays in the listing with its ids alone.
    std::vector<TlDrvDeviceInformation> ours = Ours(List());
    ASSERT_EQ(ours.size(), 2u);
    std::vector<std::string> serials = {ours[0].szSerialNumber, ours[1].szSerialNumber};
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(serials, (std::vector<std::string>{"", "SN-A"}));
    EXPECT_GE(Logged("usb_claim_interface failure for interface 0"), 1u);
    EXPECT_GE(Logged("initialize fail."), 1u);
    EXPECT_EQ(CUsbIO::iLibusbAttachCount, 0);

    for (int held : {0, 1}) {
        SCOPED_TRACE(held);
        if (held == 1) {
            Open("SN-A");
        }
        EXPECT_EQ(CUsbIO::iLibusbAttachCount, held);
        ExpectNoDevice(Record("SN-B"));
    }
    io.reset();
    EXPECT_EQ(CUsbIO::iLibusbAttachCount, 0);
}

TEST_F(UsbOverEmulator, EachOpenObjectHoldsOneLibraryReference) {
    Plug("SN-A");
    Plug("SN-B");
    auto b = std::make_unique<CUsbIO>();
    CUsbIO a;
    TlDrvDeviceInformation infoA = Record("SN-A");
    TlDrvDeviceInformation infoB = Record("SN-B");
    ASSERT_TRUE(a.InitializeDevice(&infoA));
    EXPECT_EQ(CUsbIO::iLibusbAttachCount, 1);
    ASSERT_TRUE(b->InitializeDevice(&infoB));
    EXPECT_EQ(CUsbIO::iLibusbAttachCount, 2);
    // A listing takes its own reference and gives it back.
    EXPECT_EQ(Ours(List()).size(), 2u);
    EXPECT_EQ(CUsbIO::iLibusbAttachCount, 2);
    // Opening an open object again keeps one reference for it.
    ASSERT_TRUE(a.InitializeDevice(&infoA));
    EXPECT_EQ(CUsbIO::iLibusbAttachCount, 2);

    EXPECT_TRUE(a.TerminateDevice());
    EXPECT_EQ(CUsbIO::iLibusbAttachCount, 1);
    EXPECT_FALSE(a.CheckDevice());
    EXPECT_TRUE(a.TerminateDevice());
    EXPECT_EQ(CUsbIO::iLibusbAttachCount, 1);
    b.reset();
    EXPECT_EQ(CUsbIO::iLibusbAttachCount, 0);
    EXPECT_EQ(CUsbIO::pContext, nullptr);

    // The bracket opens a closed object again from its stored record.
    EXPECT_TRUE(a.IoLockStart());
    EXPECT_TRUE(a.CheckDevice());
    EXPECT_EQ(CUsbIO::iLibusbAttachCount, 1);
    EXPECT_TRUE(a.ReserveUnit(2));
    EXPECT_TRUE(a.TerminateDevice());
    EXPECT_EQ(CUsbIO::iLibusbAttachCount, 0);
}

} // namespace
