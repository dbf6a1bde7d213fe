// The transport table. Each transport that lists devices adds its row here,
// in the order the device model is to try them; the row of two nulls ends
// the table.
#include "IoObject.h"
#include "UsbIOLibUsb_10.h"
#include "QMIOLinux_DirectLink.h"

const IoObjectsRow IoObjects[] = {
    {CUsbIO::GetDeviceList, CUsbIO::Create},
    {CQMIO_DIRECTLINK::GetDeviceList, CQMIO_DIRECTLINK::Create},
    {nullptr, nullptr},
};
