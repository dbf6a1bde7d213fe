#include "IoDeviceModel.h"

#include <atomic>

namespace {

u16 NoCtrlID() {
    return 0;
}
bool NoMatch(TlDrvDeviceInformation*) {
    return false;
}

// Installed once at start-up and read by every transport; atomic so that a
// late installation is seen whole by any thread.
std::atomic<u16 (*)()> gpfnGetCtrlID{NoCtrlID};
std::atomic<bool (*)(TlDrvDeviceInformation*)> gpfnMatch{NoMatch};

} // namespace

void IoSetDeviceModelServices(const IoDeviceModelServices& services) {
    if (services.pfnGetCtrlID != nullptr) {
        gpfnGetCtrlID.store(services.pfnGetCtrlID);
    }
    if (services.pfnMatchDefaultDeviceArray != nullptr) {
        gpfnMatch.store(services.pfnMatchDefaultDeviceArray);
    }
}

u16 IoGetCtrlID() {
    return gpfnGetCtrlID.load()();
}

bool IoMatchDefaultDeviceArray(TlDrvDeviceInformation* info) {
    return gpfnMatch.load()(info);
}
