// The device table: each row says how a found device is recognised and which
// scanner model serves it.
#pragma once

#include "TLDrvTypes.h"
#include "TlDrvDeviceInformation.h"

class CScanner;

class CDeviceDescription {
public:
    using Factory = CScanner* (*)();

    // An end row: interface 0, no factory, ids and texts cleared, class "?".
    CDeviceDescription();
    // A USB-style row; a null class name gives "?". The other fields stay
    // as they were (zero in the static table).
    CDeviceDescription(u32 interfaceKind, const char* modelClassName, Factory create, u16 vendorId,
                       u16 productId);
    // A dual-USB row with its second id pair.
    CDeviceDescription(u32 interfaceKind, const char* modelClassName, Factory create, u16 vendorId,
                       u16 productId, u16 vendorId2, u16 productId2);
    // A row with vendor and product texts (each copied when not null).
    CDeviceDescription(u32 interfaceKind, const char* modelClassName, Factory create, char* vendor,
                       char* product);
    // A row from a description text of ':'-separated fields: the kind word
    // ("usb", "scsi", "tcpip", "dualusb", "virtual", without regard to case)
    // and its fields. Ids are read with strtoul base 0. Another kind word
    // gives an end row whose match name is that word. Only the first 256
    // characters and the first sixteen fields count.
    explicit CDeviceDescription(const char* description);
    ~CDeviceDescription();

    // True when this row accepts the found device.
    bool CheckMatch(TlDrvDeviceInformation* info) const;
    // True when this row accepts a device described by another row (its
    // interface kind and its 128 bytes of ids or texts).
    bool CheckMatch(CDeviceDescription* other) const;
    // Writes a readable description of the row into a buffer of at least
    // kDescriptionStringSize bytes and returns its length; 0 for a null
    // buffer.
    u32 GetDescriptionString(char* out) const;

    // Writes the device name of a found device into its szDeviceName: the
    // interface's prefix and its ids or texts, then ":" and the serial text
    // when there is one. Bounded by the 256 bytes of the name; the texts are
    // read no further than their fields.
    static void FillDeviceName(DeviceInformation* info);
    // The name prefix of an interface kind, also the interface text of the
    // host's device list: "usb", "scsi" (SCSI and FireWire), "dualusb",
    // "tcpip", "virtual", else "???".
    static const char* InterfaceName(u32 interfaceKind);

    static constexpr u32 kDescriptionStringSize = 256;

    char szModelClassName[64];
    // The ids of USB-style rows, or the texts of SCSI, FireWire and TCP/IP
    // rows, in the same 128 bytes.
    union {
        struct {
            u16 wVendorID;
            u16 wProductID;
            u16 wVendorID2;
            u16 wProductID2;
        };
        struct {
            char szVendor[8];
            char szProduct[120];
        };
    };
    char szMatchName[128]; // serial or address text the device must carry; empty accepts any
    u32 dwInterface;       // interface kind; 0 ends the table
    Factory pfnCreate;
};

// The built-in device table, ended by a row of interface kind 0.
extern CDeviceDescription DeviceConfigurationArray[];

// True when a row of the device table accepts the record; changes nothing.
bool MatchDefaultDeviceArray(TlDrvDeviceInformation* info);
