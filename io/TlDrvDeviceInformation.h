// The record of one listed device. A transport's GetDeviceList fills it, the
// device model matches it against its device table and names the device from
// it, and the I/O object that opens the device keeps a copy to open it again.
#pragma once

#include <cstddef>

#include "TLDrvTypes.h"

// Interface kinds of a device record (and of a device-table row).
enum TlDrvInterfaceKind : u32 {
    kTlInterfaceNone = 0,        // ends the device table
    kTlInterfaceUsb = 1,         // a USB device
    kTlInterfaceScsi = 2,        // a SCSI device
    kTlInterfaceFirewire = 3,    // a FireWire device, named as SCSI
    kTlInterfaceDualUsb = 0x101, // two vendor/product id pairs
    kTlInterfaceTcpIp = 0x201,   // a TCP/IP device
    kTlInterfaceVirtual = 0xF01, // reached over the network or service link, presented as USB
};

struct TlDrvDeviceInformation {
    char szDeviceName[256];   // written by the device model; transports leave it empty
    char szVendorName[64];    // USB manufacturer string, or "VendorName" of the device file
    char szModelName[64];     // USB product string, or "ProductName"
    char szSerialNumber[128]; // the match text: tells equal devices apart
    char szDeviceSerial[128]; // USB serial-number string as read
    // The identity by interface kind; the SCSI product text runs on into the
    // bytes that the other kinds leave zero.
    union {
        struct {
            u16 wVID;
            u16 wPID;
            u16 wVID2; // dual USB only
            u16 wPID2; // dual USB only
        };
        struct {
            u32 dwIPv4Address; // first octet in the lowest byte
            u16 wIPPort;
        };
        struct {
            char szSCSIVendor[8];
            char szSCSIProduct[120];
        };
        u8 bIdentity[128];
    };
    u32 dwInterfaceKind;    // TlDrvInterfaceKind
    u16 wReserved;          // 0
    char szLinkAddress[16]; // network link: "IpAddr"
    u16 wLinkPort;          // network link: "ScSiPort"
    u8 bBulkInEndpoint;     // network link: endpoint numbers without the direction bit
    u8 bBulkOutEndpoint;
    u8 bInterruptInEndpoint;
    u32 dwMaxTransferSize; // network link: largest bulk-in piece
    u8 bReserved2[740];
    char szLockFilePath[512]; // service link: the device's lock file
};

// The device model's second name of the record.
using DeviceInformation = TlDrvDeviceInformation;

static_assert(sizeof(TlDrvDeviceInformation) == 2052, "the device record is 2052 bytes");
static_assert(offsetof(TlDrvDeviceInformation, szSerialNumber) == 384);
static_assert(offsetof(TlDrvDeviceInformation, wVID) == 640);
static_assert(offsetof(TlDrvDeviceInformation, dwInterfaceKind) == 768);
static_assert(offsetof(TlDrvDeviceInformation, szLinkAddress) == 774);
static_assert(offsetof(TlDrvDeviceInformation, wLinkPort) == 790);
static_assert(offsetof(TlDrvDeviceInformation, bBulkInEndpoint) == 792);
static_assert(offsetof(TlDrvDeviceInformation, dwMaxTransferSize) == 796);
static_assert(offsetof(TlDrvDeviceInformation, szLockFilePath) == 1540);
