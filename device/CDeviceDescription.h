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
    // A USB-style row; a null class name gives "?".
    CDeviceDescription(u32 interfaceKind, const char* modelClassName, Factory create, u16 vendorId,
                       u16 productId);
    ~CDeviceDescription();

    // True when this row accepts the found device.
    bool CheckMatch(TlDrvDeviceInformation* info) const;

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
