// The device table's match, as the transports reach it through the I/O
// layer, and the controller id they take from the scanner manager.
#include <gtest/gtest.h>

#include <cstring>

#include <string>

#include "CDeviceDescription.h"
#include "CKR410.h"
#include "CScannerManager.h"
#include "IoDeviceModel.h"
#include "tl_device_ids.h"

namespace {

// Builds a record with just the fields the match and name code read for USB kinds. The serial is
// copied with its terminator and no length check, so it must be shorter than the field.
TlDrvDeviceInformation Record(u32 kind, u16 vid, u16 pid, const char* serial = "") {
    TlDrvDeviceInformation info;
    // Zeroing first makes every field not set below read as 0 or as an empty text, so the second
    // id pair, vendor, model and device name start out blank in each record.
    std::memset(&info, 0, sizeof info);
    info.dwInterfaceKind = kind;
    info.wVID = vid;
    info.wPID = pid;
    std::strcpy(info.szSerialNumber, serial);
    return info;
}

// The serial plays no part in this match, and a virtual record passes on the same ids as a USB
// one. A dual USB record fails even though its first id pair is right, because the kind is
// compared too.
TEST(DeviceTable, MatchesTheSupportedScannerOnly) {
    const u16 vid = TL_DEVICE_USB_VENDOR_ID;
    const u16 pid = TL_DEVICE_USB_PRODUCT_ID;
    // Each rejected case differs from the first accepted one in a single field, so a failure
    // points at the check for that field.
    struct Case {
        const char* szWhat;
        TlDrvDeviceInformation info;
        bool blMatch;
    } cases[] = {
        {"USB record with the ids", Record(kTlInterfaceUsb, vid, pid), true},
        {"USB record with the ids and a serial", Record(kTlInterfaceUsb, vid, pid, "SN01"), true},
        {"virtual record with the ids", Record(kTlInterfaceVirtual, vid, pid), true},
        {"another product id", Record(kTlInterfaceUsb, vid, static_cast<u16>(pid + 1)), false},
        {"another vendor id", Record(kTlInterfaceUsb, static_cast<u16>(vid + 1), pid), false},
        {"dual USB record", Record(kTlInterfaceDualUsb, vid, pid), false},
        {"kind 0", Record(kTlInterfaceNone, vid, pid), false},
        {"kind 0x555", Record(0x555, vid, pid), false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(MatchDefaultDeviceArray(&c.info), c.blMatch);
        // The transports ask through the I/O layer and get the same answer.
        EXPECT_EQ(IoMatchDefaultDeviceArray(&c.info), c.blMatch);
    }
}

// The ids and kind agree in every case, so the serial alone decides. A record with an empty serial
// still passes a row that asks for "SN01", and "sn01" fails because the comparison respects case.
TEST(DeviceTable, MatchNameRejectsOnlyAnotherNonEmptySerial) {
    CDeviceDescription row(kTlInterfaceUsb, "CKR410", nullptr, 0x0001, 0x0002);
    // The row is constructed without a match name, so the test writes it into the field directly.
    std::strcpy(row.szMatchName, "SN01");
    struct Case {
        const char* szSerial;
        bool blMatch;
    } cases[] = {{"SN01", true}, {"", true}, {"SN02", false}, {"sn01", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szSerial);
        TlDrvDeviceInformation info = Record(kTlInterfaceUsb, 0x0001, 0x0002, c.szSerial);
        EXPECT_EQ(row.CheckMatch(&info), c.blMatch);
    }
}

// Two different values are set in turn to show that the I/O layer reads the manager's current id
// instead of keeping the first one it saw.
TEST(ControllerId, TheIoLayerSeesTheManagersId) {
    CScannerManager::CtrlID = 0x0BAD;
    EXPECT_EQ(IoGetCtrlID(), 0x0BAD);
    // CtrlID is static and outlives the test, so ending on 0 also keeps 0x0BAD from reaching tests
    // that run later. The expectation above does not stop the test on failure, so this line is
    // still reached.
    CScannerManager::CtrlID = 0;
    EXPECT_EQ(IoGetCtrlID(), 0);
}

TlDrvDeviceInformation TcpRecord(u8 a, u8 b, u8 c, u8 d, u16 port, const char* vendor, const char* model,
                                 const char* serial) {
    TlDrvDeviceInformation info = Record(kTlInterfaceTcpIp, 0, 0, serial);
    info.dwIPv4Address = static_cast<u32>(a) | static_cast<u32>(b) << 8 | static_cast<u32>(c) << 16 |
                         static_cast<u32>(d) << 24;
    info.wIPPort = port;
    std::strcpy(info.szVendorName, vendor);
    std::strcpy(info.szModelName, model);
    return info;
}

TlDrvDeviceInformation ScsiRecord(const char* vendor, const char* product, const char* serial) {
    TlDrvDeviceInformation info = Record(kTlInterfaceScsi, 0, 0, serial);
    // strncpy pads a short text with zeros but adds no terminator when the text fills the field,
    // so readers of these two fields must stop at the field size.
    std::strncpy(info.szSCSIVendor, vendor, sizeof info.szSCSIVendor);
    std::strncpy(info.szSCSIProduct, product, sizeof info.szSCSIProduct);
    return info;
}

TEST(DeviceNames, EachInterfaceKindHasItsForm) {
    // Built ahead of the table because Record sets only the first id pair.
    TlDrvDeviceInformation dual = Record(kTlInterfaceDualUsb, 0x0A, 0xBC, "D1");
    dual.wVID2 = 0x1234;
    dual.wPID2 = 0xFFFF;
    struct Case {
        const char* szWhat;
        TlDrvDeviceInformation info;
        const char* szName;
    } cases[] = {
        {"USB, small ids, no serial", Record(kTlInterfaceUsb, 0x0A, 0xBC), "usb:0x000A:0x00BC"},
        {"USB with a serial", Record(kTlInterfaceUsb, 0x1209, 0xabcd, "SN01"), "usb:0x1209:0xABCD:SN01"},
        {"virtual", Record(kTlInterfaceVirtual, 0x1209, 0x0001, "NET"), "virtual:0x1209:0x0001:NET"},
        {"dual USB", dual, "dualusb:0x000A:0x00BC:0x1234:0xFFFF:D1"},
        {"TCP/IP", TcpRecord(192, 168, 0, 7, 8080, "Vend", "Model 1", ""),
         "tcpip:192.168.0.7:8080:Vend:Model 1"},
        {"TCP/IP with a serial", TcpRecord(10, 0, 0, 1, 0, "V", "M", "S"), "tcpip:10.0.0.1:0:V:M:S"},
        {"SCSI", ScsiRecord("VEND", "PRODUCT", "X"), "scsi:VEND:PRODUCT:X"},
        {"FireWire is named as SCSI",
         [] {
             // Starts from a SCSI record and changes only the kind, so the vendor and product
             // texts are in the fields that the SCSI form reads.
             TlDrvDeviceInformation i = ScsiRecord("FW", "P", "");
             i.dwInterfaceKind = kTlInterfaceFirewire;
             return i;
         }(),
         "scsi:FW:P"},
        {"kind 0 with a serial", Record(kTlInterfaceNone, 1, 2, "SN"), "???"},
        {"kind 0x555 with a serial", Record(0x555, 1, 2, "SN"), "???"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        // Filling the whole field with 'x' leaves no terminator in it, so the comparison holds
        // only if FillDeviceName writes from the start and ends the text itself.
        std::memset(c.info.szDeviceName, 'x', sizeof c.info.szDeviceName);
        CDeviceDescription::FillDeviceName(&c.info);
        EXPECT_STREQ(c.info.szDeviceName, c.szName);
    }
}

// The texts of a record may fill their fields to the end; the name reads
// each no further than its field and never grows past its 256 bytes.
TEST(DeviceNames, FullFieldsAreReadOnlyToTheirEndsAndTheNameIsCut) {
    TlDrvDeviceInformation tcp = TcpRecord(255, 255, 255, 255, 65535, "", "", "");
    // Vendor and model are filled to their last byte with no terminator. A reader that trusted a
    // terminator would run on into whatever follows the field.
    std::memset(tcp.szVendorName, 'V', sizeof tcp.szVendorName);
    std::memset(tcp.szModelName, 'M', sizeof tcp.szModelName);
    // The serial keeps its last byte, still 0 from Record, so unlike the two texts above it stays
    // terminated.
    std::memset(tcp.szSerialNumber, 'S', sizeof tcp.szSerialNumber - 1);
    CDeviceDescription::FillDeviceName(&tcp);
    const std::string head =
        "tcpip:255.255.255.255:65535:" + std::string(64, 'V') + ":" + std::string(64, 'M') + ":";
    const std::string name = tcp.szDeviceName;
    // 255 characters and the terminator fill the 256 bytes exactly.
    EXPECT_EQ(name.size(), 255u);
    EXPECT_EQ(name.substr(0, head.size()), head);
    // The address and port part takes 28 characters and the two 64-character texts with their
    // colons another 130, so the head is 158 long and 97 characters of the serial fit before the
    // cut.
    EXPECT_EQ(name.substr(head.size()), std::string(255 - head.size(), 'S'));

    TlDrvDeviceInformation scsi = ScsiRecord("", "", "");
    std::memset(scsi.szSCSIVendor, 'A', sizeof scsi.szSCSIVendor);
    std::memset(scsi.szSCSIProduct, 'B', sizeof scsi.szSCSIProduct);
    CDeviceDescription::FillDeviceName(&scsi);
    // This name is 134 characters long, so nothing is cut here and the lengths come from the two
    // fields alone. The empty serial adds no trailing colon.
    EXPECT_EQ(std::string(scsi.szDeviceName), "scsi:" + std::string(8, 'A') + ":" + std::string(120, 'B'));
}

// SCSI and FireWire share one text, so the text alone cannot be turned back into the kind.
TEST(DeviceNames, InterfaceTexts) {
    struct Case {
        u32 dwKind;
        const char* szText;
    } cases[] = {{kTlInterfaceUsb, "usb"},       {kTlInterfaceScsi, "scsi"},
                 {kTlInterfaceFirewire, "scsi"}, {kTlInterfaceDualUsb, "dualusb"},
                 {kTlInterfaceTcpIp, "tcpip"},   {kTlInterfaceVirtual, "virtual"},
                 {kTlInterfaceNone, "???"},      {0x555, "???"}};
    for (const Case& c : cases) {
        EXPECT_STREQ(CDeviceDescription::InterfaceName(c.dwKind), c.szText) << c.dwKind;
    }
}

// The text is split at colons and its first part picks the kind without regard to case. Numbers
// follow the C prefixes: 0x10 is 16, 010 is octal 8, and 4617 equals 0x1209. Missing parts become
// 0 or empty, and parts after the match name are ignored. For tcpip the address and port are
// skipped, so the vendor is the fourth part. An unknown kind such as "printer" becomes the match
// name itself.
TEST(DeviceDescription, RowsFromDescriptionTexts) {
    struct Case {
        const char* szText;
        u32 dwInterface;
        // In order: vendor id, product id, second vendor id, second product id.
        u16 wIds[4];
        // Null marks a row whose kind is described by ids; otherwise the vendor and product texts
        // are compared instead.
        const char* szVendor;
        const char* szProduct;
        const char* szMatch;
    } cases[] = {
        {"usb:0x1209:0x0001", kTlInterfaceUsb, {0x1209, 0x0001, 0, 0}, nullptr, nullptr, ""},
        {"USB:4617:1:SN01", kTlInterfaceUsb, {4617, 1, 0, 0}, nullptr, nullptr, "SN01"},
        {"virtual:0x10:010:NET", kTlInterfaceVirtual, {0x10, 8, 0, 0}, nullptr, nullptr, "NET"},
        {"dualusb:1:2:3:4:D", kTlInterfaceDualUsb, {1, 2, 3, 4}, nullptr, nullptr, "D"},
        {"usb:0x1209", kTlInterfaceUsb, {0x1209, 0, 0, 0}, nullptr, nullptr, ""},
        {"scsi:VEND:PROD:M", kTlInterfaceScsi, {}, "VEND", "PROD", "M"},
        {"scsi:VEND", kTlInterfaceScsi, {}, "VEND", "", ""},
        {"tcpip:10.0.0.1:80:Vend:Prod:Serial", kTlInterfaceTcpIp, {}, "Vend", "Prod", "Serial"},
        {"printer", kTlInterfaceNone, {0, 0, 0, 0}, nullptr, nullptr, "printer"},
        {"usb:1:2:M:4:5:6:7:8:9:10:11:12:13:14:15:16:17",
         kTlInterfaceUsb,
         {1, 2, 0, 0},
         nullptr,
         nullptr,
         "M"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szText);
        CDeviceDescription row(c.szText);
        EXPECT_EQ(row.dwInterface, c.dwInterface);
        // A description text names no model and no factory, so such a row can describe a device
        // but cannot create a scanner.
        EXPECT_STREQ(row.szModelClassName, "?");
        EXPECT_EQ(row.pfnCreate, nullptr);
        EXPECT_STREQ(row.szMatchName, c.szMatch);
        if (c.szVendor != nullptr) {
            EXPECT_STREQ(row.szVendor, c.szVendor);
            EXPECT_STREQ(row.szProduct, c.szProduct);
        } else {
            EXPECT_EQ(row.wVendorID, c.wIds[0]);
            EXPECT_EQ(row.wProductID, c.wIds[1]);
            EXPECT_EQ(row.wVendorID2, c.wIds[2]);
            EXPECT_EQ(row.wProductID2, c.wIds[3]);
        }
    }
    // A text longer than 256 characters counts up to there.
    const std::string longText = "usb:1:2:" + std::string(300, 'm');
    // The prefix "usb:1:2:" uses 8 of the 256 characters, leaving 248 for the match name. That is
    // still more than the field holds, so 127 characters and the terminator remain.
    CDeviceDescription longRow(longText.c_str());
    EXPECT_EQ(std::strlen(longRow.szMatchName), 127u) << "cut to its field";
}

TEST(DeviceDescription, DescriptionStrings) {
    // Passing character arrays in place of numbers selects the constructor that takes vendor and
    // product texts.
    char vendor[] = "VEND";
    char product[] = "Product";
    struct Case {
        CDeviceDescription row;
        const char* szText;
    } cases[] = {
        {CDeviceDescription(kTlInterfaceUsb, "M", nullptr, 0x1209, 0x0A), "USB 1209:000A"},
        {CDeviceDescription(kTlInterfaceVirtual, "M", nullptr, 0x1209, 0x0A), "Virtual USB 1209:000A"},
        {CDeviceDescription(kTlInterfaceDualUsb, "M", nullptr, 1, 2, 3, 4), "Dual USB 0001:0002+0003:0004"},
        {CDeviceDescription(kTlInterfaceScsi, "M", nullptr, vendor, product), "SCSI VEND Product"},
        {CDeviceDescription(kTlInterfaceFirewire, "M", nullptr, vendor, product), "Firewire VEND Product"},
        {CDeviceDescription(kTlInterfaceTcpIp, "M", nullptr, vendor, product), "TCPIP VEND Product"},
        {CDeviceDescription(), "None"},
        {CDeviceDescription(0x555, "M", nullptr, 1, 2), "???"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.szText);
        char out[CDeviceDescription::kDescriptionStringSize];
        // The return value is the length without the terminator.
        EXPECT_EQ(c.row.GetDescriptionString(out), std::strlen(c.szText));
        EXPECT_STREQ(out, c.szText);
    }
    // With no buffer nothing is written and the length is reported as 0.
    EXPECT_EQ(cases[0].row.GetDescriptionString(nullptr), 0u);
}

// The receiver is the table row and the argument describes the device. A USB row accepts a virtual
// device here as well, and SCSI vendor and product texts match without regard to case, so "vend"
// accepts "VEND", unlike the match name.
TEST(DeviceDescription, RowsAcceptRowsAsTheyAcceptRecords) {
    CDeviceDescription usbRow(kTlInterfaceUsb, "M", nullptr, 0x1209, 0x0001);
    CDeviceDescription virtualDevice(kTlInterfaceVirtual, nullptr, nullptr, 0x1209, 0x0001);
    CDeviceDescription otherDevice(kTlInterfaceUsb, nullptr, nullptr, 0x1209, 0x0002);
    CDeviceDescription dualRow(kTlInterfaceDualUsb, "M", nullptr, 1, 2, 3, 4);
    CDeviceDescription dualDevice("dualusb:1:2:3:4");
    char vendor[] = "vend";
    char product[] = "prod";
    CDeviceDescription scsiRow(kTlInterfaceScsi, "M", nullptr, vendor, product);
    CDeviceDescription scsiDevice("scsi:VEND:PROD");
    CDeviceDescription scsiOtherProduct("scsi:VEND:OTHER");
    EXPECT_TRUE(usbRow.CheckMatch(&virtualDevice));
    EXPECT_FALSE(usbRow.CheckMatch(&otherDevice));
    EXPECT_TRUE(dualRow.CheckMatch(&dualDevice));
    EXPECT_FALSE(usbRow.CheckMatch(&dualDevice));
    EXPECT_TRUE(scsiRow.CheckMatch(&scsiDevice));
    EXPECT_FALSE(scsiRow.CheckMatch(&scsiOtherProduct));
    // The cast picks the overload that takes a row; a bare nullptr would fit the record overload
    // just as well.
    EXPECT_FALSE(usbRow.CheckMatch(static_cast<CDeviceDescription*>(nullptr)));
    // A null model name is replaced by "?", so the field can be read as a text without a null
    // check.
    CDeviceDescription unnamed(kTlInterfaceUsb, nullptr, nullptr, 1, 2);
    EXPECT_STREQ(unnamed.szModelClassName, "?");
}

TEST(DeviceTable, RowZeroMakesTheRegisteredModel) {
    const CDeviceDescription& row = DeviceConfigurationArray[0];
    EXPECT_STREQ(row.szModelClassName, "CKR410");
    EXPECT_EQ(row.dwInterface, static_cast<u32>(kTlInterfaceUsb));
    // Stops the test here if there is no factory, since the next step calls through the pointer.
    ASSERT_NE(row.pfnCreate, nullptr);
    // The caller owns the scanner that the factory returns and deletes it at the end.
    CScanner* model = row.pfnCreate();
    ASSERT_NE(dynamic_cast<CKR410*>(model), nullptr);
    EXPECT_EQ(model->dwBaseTransferSize, 0x40000u);
    EXPECT_TRUE(model->GetQualityMode());
    EXPECT_EQ(model->blEOPStyle, 0);
    EXPECT_EQ(model->GetDuplexMode(), DeviceDuplexMode{0});
    // The feature list ends with DF_END_OF_LIST, which is tested before each query and so is not
    // itself asked for. A list without it would be read past its end.
    for (const Device_Features* f = KR410Features; *f != DF_END_OF_LIST; ++f) {
        EXPECT_TRUE(model->GetFeature(*f)) << *f;
    }
    delete model;
    // The row after the only model is an empty one with kind 0 and a null factory, so pfnCreate
    // must not be called on it.
    EXPECT_EQ(DeviceConfigurationArray[1].dwInterface, static_cast<u32>(kTlInterfaceNone));
    EXPECT_STREQ(DeviceConfigurationArray[1].szModelClassName, "?");
    EXPECT_EQ(DeviceConfigurationArray[1].pfnCreate, nullptr);
}

} // namespace
