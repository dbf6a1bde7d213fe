#include "CScannerManager.h"

#include "CDeviceDescription.h"
#include "IoDeviceModel.h"

u16 CScannerManager::CtrlID = 0;

u16 CScannerManager::GetCtrlID() {
    return CtrlID;
}

void CScannerManager::InstallIoServices() {
    IoSetDeviceModelServices({&CScannerManager::GetCtrlID, &MatchDefaultDeviceArray});
}

namespace {

// The services are in place when the library is loaded, before any
// transport lists or opens a device.
[[maybe_unused]] const bool blIoServicesInstalled = (CScannerManager::InstallIoServices(), true);

} // namespace
