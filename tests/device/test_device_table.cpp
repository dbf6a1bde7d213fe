// The device table's match, as the transports reach it through the I/O
// layer, and the controller id they take from the scanner manager.
#include <gtest/gtest.h>

#include <cstring>

#include "CDeviceDescription.h"
#include "CScannerManager.h"
#include "IoDeviceModel.h"
#include "tl_device_ids.h"

namespace {

TlDrvDeviceInformation Record(u32 kind, u16 vid, u16 pid, const char* serial = "") {
    TlDrvDeviceInformation info;
    std::memset(&info, 0, sizeof info);
    info.dwInterfaceKind = kind;
    info.wVID = vid;
    info.wPID = pid;
    std::strcpy(info.szSerialNumber, serial);
    return info;
}

TEST(DeviceTable, MatchesTheSupportedScannerOnly) {
    const u16 vid = TL_DEVICE_USB_VENDOR_ID;
    const u16 pid = TL_DEVICE_USB_PRODUCT_ID;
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

TEST(DeviceTable, MatchNameRejectsOnlyAnotherNonEmptySerial) {
    CDeviceDescription row(kTlInterfaceUsb, "CKR410", nullptr, 0x0001, 0x0002);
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

TEST(ControllerId, TheIoLayerSeesTheManagersId) {
    CScannerManager::CtrlID = 0x0BAD;
    EXPECT_EQ(IoGetCtrlID(), 0x0BAD);
    CScannerManager::CtrlID = 0;
    EXPECT_EQ(IoGetCtrlID(), 0);
}

} // namespace
