// The two services of the device model that the I/O layer uses: the
// controller id of the driver and the device-table match. The device model
// fills them in at start-up; until then the controller id is 0 and no device
// matches. The I/O layer reaches the device model only through these.
#pragma once

#include "TLDrvTypes.h"

struct TlDrvDeviceInformation;

struct IoDeviceModelServices {
    // The driver's controller id (0 before the driver has started).
    u16 (*pfnGetCtrlID)();
    // True when a row of the device table accepts the record; changes nothing.
    bool (*pfnMatchDefaultDeviceArray)(TlDrvDeviceInformation* info);
};

// Installs the services (a null member leaves the default in place).
void IoSetDeviceModelServices(const IoDeviceModelServices& services);

u16 IoGetCtrlID();
bool IoMatchDefaultDeviceArray(TlDrvDeviceInformation* info);
