#include "CDeviceDescription.h"

#include <cstring>
#include <strings.h>

#include "tl_device_ids.h"

namespace {

void CopyText(char* dst, std::size_t size, const char* src) {
    std::size_t n = strnlen(src, size - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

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

CDeviceDescription::~CDeviceDescription() = default;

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

// Row 0 is the supported scanner; its model class's factory is registered
// with the scanner models.
CDeviceDescription DeviceConfigurationArray[] = {
    CDeviceDescription(kTlInterfaceUsb, "CKR410", nullptr, TL_DEVICE_USB_VENDOR_ID, TL_DEVICE_USB_PRODUCT_ID),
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
