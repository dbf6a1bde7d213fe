// The scanner manager: the registry of the devices the driver serves. It
// keeps the process-wide controller id of the driver.
#pragma once

#include "TLDrvTypes.h"

class CScannerManager {
public:
    // The controller id of the driver, set by the driver start; 0 before.
    static u16 CtrlID;
    static u16 GetCtrlID();

    // Hands the controller id and the device-table match to the I/O layer.
    static void InstallIoServices();
};
