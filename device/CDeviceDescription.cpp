/*
 * Holds what identifies a device model and decides whether a found device fits it. A row comes
 * from ids, from vendor and product texts, or from one ':'-separated text; CheckMatch compares it
 * with a device, and MatchDefaultDeviceArray tries the built-in rows in turn. FillDeviceName
 * writes a device's name in the field order that the text constructor reads, so the two must
 * change together.
 */
#include "CDeviceDescription.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "CKR410.h"
#include "tl_device_ids.h"

namespace {

// Copies at most size - 1 characters and ends the text itself, so a longer source is cut: with
// size 9, a text of 10 characters keeps its first 8. The size must be at least 1, as size - 1
// would wrap at 0.
void CopyText(char* dst, std::size_t size, const char* src) {
    std::size_t n = strnlen(src, size - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// USB and virtual count as one group, so a row of either kind can match a device reported as the
// other. SCSI and Firewire are grouped the same way below.
bool IsUsbLike(u32 kind) {
    return kind == kTlInterfaceUsb || kind == kTlInterfaceVirtual;
}

bool IsScsiLike(u32 kind) {
    return kind == kTlInterfaceScsi || kind == kTlInterfaceFirewire;
}

} // namespace

CDeviceDescription::CDeviceDescription() : dwInterface(kTlInterfaceNone), pfnCreate(nullptr) {
    std::memset(szModelClassName, 0, sizeof szModelClassName);
    std::memset(szVendor, 0, sizeof szVendor);
    std::memset(szProduct, 0, sizeof szProduct);
    std::memset(szMatchName, 0, sizeof szMatchName);
    std::strcpy(szModelClassName, "?");
}

CDeviceDescription::CDeviceDescription(u32 interfaceKind, const char* modelClassName, Factory create,
                                       u16 vendorId, u16 productId)
    : CDeviceDescription() {
    dwInterface = interfaceKind;
    CopyText(szModelClassName, sizeof szModelClassName, modelClassName != nullptr ? modelClassName : "?");
    pfnCreate = create;
    wVendorID = vendorId;
    wProductID = productId;
}

CDeviceDescription::CDeviceDescription(u32 interfaceKind, const char* modelClassName, Factory create,
                                       u16 vendorId, u16 productId, u16 vendorId2, u16 productId2)
    : CDeviceDescription(interfaceKind, modelClassName, create, vendorId, productId) {
    wVendorID2 = vendorId2;
    wProductID2 = productId2;
}

// A null text leaves its field empty. For TCP/IP an empty vendor accepts any vendor, while for
// SCSI it equals only an empty one.
CDeviceDescription::CDeviceDescription(u32 interfaceKind, const char* modelClassName, Factory create,
                                       char* vendor, char* product)
    : CDeviceDescription() {
    dwInterface = interfaceKind;
    CopyText(szModelClassName, sizeof szModelClassName, modelClassName != nullptr ? modelClassName : "?");
    pfnCreate = create;
    if (vendor != nullptr) {
        CopyText(szVendor, sizeof szVendor, vendor);
    }
    if (product != nullptr) {
        CopyText(szProduct, sizeof szProduct, product);
    }
}

namespace {

constexpr std::size_t kDescriptionTextSize = 256;
// The longest forms, tcpip and dualusb, use six fields including the serial.
constexpr std::size_t kDescriptionFieldCount = 16;

// The ':'-separated fields of a description text, at most sixteen; further
// fields are not kept.
struct DescriptionFields {
    // The field pointers point into this buffer, so a copied object would still refer to the text
    // of the one it was copied from.
    char szText[kDescriptionTextSize + 1];
    const char* pField[kDescriptionFieldCount];
    std::size_t dwCount;

    explicit DescriptionFields(const char* text) : szText{}, pField{}, dwCount(0) {
        CopyText(szText, sizeof szText, text);
        char* p = szText;
        pField[dwCount++] = p;
        // Each ':' becomes the end of the field before it, and neighbouring colons give an empty
        // field: "usb::0x5678" has three. The search comes before the count test, so when the
        // sixteenth field is reached, p stands on the colon after it, or is null if there is none.
        while ((p = std::strchr(p, ':')) != nullptr && dwCount < kDescriptionFieldCount) {
            *p++ = '\0';
            pField[dwCount++] = p;
        }
        if (p != nullptr) {
            *p = '\0'; // the rest belongs to fields that are not kept
        }
    }

    // Field i, or an empty text when the description has fewer fields.
    const char* Text(std::size_t i) const { return i < dwCount ? pField[i] : ""; }
    // Base 0 lets the text choose the number system: "0x10" is 16, "10" is 10 and "010" is 8. A
    // text without digits gives 0, and larger values keep their low 16 bits, so 0x12345 becomes
    // 0x2345.
    u16 Id(std::size_t i) const {
        return i < dwCount ? static_cast<u16>(std::strtoul(pField[i], nullptr, 0)) : 0;
    }
};

} // namespace

CDeviceDescription::CDeviceDescription(const char* description) : CDeviceDescription() {
    if (description == nullptr) {
        return;
    }
    const DescriptionFields f(description);
    const char* kind = f.Text(0);
    std::size_t match = 0;
    if (strcasecmp(kind, "usb") == 0 || strcasecmp(kind, "virtual") == 0) {
        dwInterface = strcasecmp(kind, "usb") == 0 ? kTlInterfaceUsb : kTlInterfaceVirtual;
        wVendorID = f.Id(1);
        wProductID = f.Id(2);
        match = 3;
    } else if (strcasecmp(kind, "scsi") == 0) {
        dwInterface = kTlInterfaceScsi;
        CopyText(szVendor, sizeof szVendor, f.Text(1));
        CopyText(szProduct, sizeof szProduct, f.Text(2));
        match = 3;
    } else if (strcasecmp(kind, "tcpip") == 0) {
        // The address and the port are not part of the row.
        dwInterface = kTlInterfaceTcpIp;
        CopyText(szVendor, sizeof szVendor, f.Text(3));
        CopyText(szProduct, sizeof szProduct, f.Text(4));
        match = 5;
    } else if (strcasecmp(kind, "dualusb") == 0) {
        dwInterface = kTlInterfaceDualUsb;
        wVendorID = f.Id(1);
        wProductID = f.Id(2);
        wVendorID2 = f.Id(3);
        wProductID2 = f.Id(4);
        match = 5;
    }
    CopyText(szMatchName, sizeof szMatchName, f.Text(match));
}

CDeviceDescription::~CDeviceDescription() = default;

// The device's kind picks the comparison, and the row must then be of a kind that goes with it. An
// empty serial on either side skips the serial test; unlike the vendor and product texts, serials
// are compared with regard to case.
bool CDeviceDescription::CheckMatch(TlDrvDeviceInformation* info) const {
    if (info == nullptr) {
        return false;
    }
    // A serial the row asks for must be the device's, when the device has one.
    if (szMatchName[0] != '\0' && info->szSerialNumber[0] != '\0' &&
        std::strncmp(szMatchName, info->szSerialNumber, sizeof szMatchName) != 0) {
        return false;
    }
    switch (info->dwInterfaceKind) {
    case kTlInterfaceUsb:
    case kTlInterfaceVirtual:
        return IsUsbLike(dwInterface) && info->wVID == wVendorID && info->wPID == wProductID;
    case kTlInterfaceScsi:
    case kTlInterfaceFirewire:
        // Both texts must agree: a vendor text alone names no product.
        return IsScsiLike(dwInterface) && strncasecmp(info->szSCSIVendor, szVendor, sizeof szVendor) == 0 &&
               strncasecmp(info->szSCSIProduct, szProduct, sizeof szProduct) == 0;
    // The product text is not compared here. A virtual row is accepted too, and if it was built
    // from ids alone, its empty vendor text fits any vendor.
    case kTlInterfaceTcpIp:
        return (dwInterface == kTlInterfaceTcpIp || dwInterface == kTlInterfaceVirtual) &&
               (szVendor[0] == '\0' || strncasecmp(info->szVendorName, szVendor, sizeof szVendor) == 0);
    case kTlInterfaceDualUsb:
        return dwInterface == kTlInterfaceDualUsb && info->wVID == wVendorID && info->wPID == wProductID &&
               info->wVID2 == wVendorID2 && info->wPID2 == wProductID2;
    default:
        return false;
    }
}

// Puts the other row into the shape of a device, so that the same rules decide. The order matters:
// a virtual row can match a TCP/IP one, but a TCP/IP row does not match a virtual one.
bool CDeviceDescription::CheckMatch(CDeviceDescription* other) const {
    if (other == nullptr) {
        return false;
    }
    TlDrvDeviceInformation info;
    std::memset(&info, 0, sizeof info);
    info.dwInterfaceKind = other->dwInterface;
    static_assert(sizeof info.bIdentity == sizeof other->szVendor + sizeof other->szProduct);
    // One copy runs from szVendor through szProduct, so the two must stay next to each other in
    // this order; the assertion checks only their sizes.
    std::memcpy(info.bIdentity, other->szVendor, sizeof info.bIdentity);
    return CheckMatch(&info);
}

// The buffer must hold kDescriptionStringSize bytes. The result is the text's length without its
// terminator, 13 for "USB 1234:00AB", or 0 for a null buffer.
u32 CDeviceDescription::GetDescriptionString(char* out) const {
    if (out == nullptr) {
        return 0;
    }
    // Every form fits the buffer: the texts are read no further than their
    // fields.
    int n = 0;
    switch (dwInterface) {
    case kTlInterfaceUsb:
        n = std::snprintf(out, kDescriptionStringSize, "USB %04X:%04X", wVendorID, wProductID);
        break;
    case kTlInterfaceScsi:
    case kTlInterfaceFirewire:
    case kTlInterfaceTcpIp: {
        const char* word = dwInterface == kTlInterfaceScsi       ? "SCSI"
                           : dwInterface == kTlInterfaceFirewire ? "Firewire"
                                                                 : "TCPIP";
        n = std::snprintf(out, kDescriptionStringSize, "%s %.*s %.*s", word,
                          static_cast<int>(sizeof szVendor), szVendor, static_cast<int>(sizeof szProduct),
                          szProduct);
        break;
    }
    case kTlInterfaceVirtual:
        n = std::snprintf(out, kDescriptionStringSize, "Virtual USB %04X:%04X", wVendorID, wProductID);
        break;
    case kTlInterfaceDualUsb:
        n = std::snprintf(out, kDescriptionStringSize, "Dual USB %04X:%04X+%04X:%04X", wVendorID, wProductID,
                          wVendorID2, wProductID2);
        break;
    case kTlInterfaceNone:
        n = std::snprintf(out, kDescriptionStringSize, "None");
        break;
    default:
        n = std::snprintf(out, kDescriptionStringSize, "???");
        break;
    }
    return static_cast<u32>(n);
}

const char* CDeviceDescription::InterfaceName(u32 interfaceKind) {
    switch (interfaceKind) {
    case kTlInterfaceUsb:
        return "usb";
    case kTlInterfaceScsi:
    case kTlInterfaceFirewire:
        return "scsi";
    case kTlInterfaceDualUsb:
        return "dualusb";
    case kTlInterfaceTcpIp:
        return "tcpip";
    case kTlInterfaceVirtual:
        return "virtual";
    default:
        return "???";
    }
}

void CDeviceDescription::FillDeviceName(DeviceInformation* info) {
    char* name = info->szDeviceName;
    const std::size_t size = sizeof info->szDeviceName;
    // Used as precisions in the formats below, these sizes keep a text that fills its field
    // without a terminator from being read beyond it.
    constexpr int kVendor = sizeof info->szVendorName;
    constexpr int kModel = sizeof info->szModelName;
    constexpr int kScsiVendor = sizeof info->szSCSIVendor;
    constexpr int kScsiProduct = sizeof info->szSCSIProduct;
    int n = 0;
    switch (info->dwInterfaceKind) {
    case kTlInterfaceUsb:
    case kTlInterfaceVirtual:
        n = std::snprintf(name, size, "%s:0x%04X:0x%04X", InterfaceName(info->dwInterfaceKind), info->wVID,
                          info->wPID);
        break;
    case kTlInterfaceScsi:
    case kTlInterfaceFirewire:
        n = std::snprintf(name, size, "scsi:%.*s:%.*s", kScsiVendor, info->szSCSIVendor, kScsiProduct,
                          info->szSCSIProduct);
        break;
    case kTlInterfaceDualUsb:
        n = std::snprintf(name, size, "dualusb:0x%04X:0x%04X:0x%04X:0x%04X", info->wVID, info->wPID,
                          info->wVID2, info->wPID2);
        break;
    case kTlInterfaceTcpIp: {
        // The address bytes in memory order, the first octet lowest.
        const u32 a = info->dwIPv4Address;
        n = std::snprintf(name, size, "tcpip:%d.%d.%d.%d:%d:%.*s:%.*s", static_cast<int>(a & 0xFF),
                          static_cast<int>((a >> 8) & 0xFF), static_cast<int>((a >> 16) & 0xFF),
                          static_cast<int>(a >> 24), info->wIPPort, kVendor, info->szVendorName, kModel,
                          info->szModelName);
        break;
    }
    default:
        std::snprintf(name, size, "???");
        // Returns at once, so a device of unknown kind gets no serial after its name.
        return;
    }
    // snprintf returns the length the whole name would have had, so this test fails when the name
    // was cut and the serial is then left out. Otherwise there is room for at least the ':', and a
    // long serial is cut to what remains.
    if (info->szSerialNumber[0] != '\0' && n >= 0 && static_cast<std::size_t>(n) < size - 1) {
        std::snprintf(name + n, size - static_cast<std::size_t>(n), ":%.*s",
                      static_cast<int>(sizeof info->szSerialNumber), info->szSerialNumber);
    }
}

// Row 0 is the supported scanner.
CDeviceDescription DeviceConfigurationArray[] = {
    CDeviceDescription(kTlInterfaceUsb, "CKR410", &CKR410::Create, TL_DEVICE_USB_VENDOR_ID,
                       TL_DEVICE_USB_PRODUCT_ID),
    CDeviceDescription(),
};

bool MatchDefaultDeviceArray(TlDrvDeviceInformation* info) {
    for (const CDeviceDescription* row = DeviceConfigurationArray; row->dwInterface != kTlInterfaceNone;
         ++row) {
        if (row->CheckMatch(info)) {
            return true;
        }
    }
    return false;
}
