// The device functions of the host: the device list.
#include "tlapi.h"

#include <memory>
#include <new>

#include "CLLDMemoryManager.h"
#include "CScannerManager.h"
#include "TlApiGuard.h"
#include "dbg.h"

TL_API long TLGetDeviceList(uint32_t /*dwCallerValue*/, DEVLIST** ppDevList, uint32_t* pdwDeviceCount) {
    DbgPrintf(1, "=> TLGetDeviceList ");
    CScannerManagerScannerItem* const noItem = nullptr;
    long ret = TlRunGuarded(noItem, [&]() -> long {
        if (ppDevList == nullptr || pdwDeviceCount == nullptr) {
            if (pdwDeviceCount != nullptr) {
                *pdwDeviceCount = 0;
            }
            return TL_STATUS_PARAMETER_ERROR;
        }
        *pdwDeviceCount = 0;
        // Before the driver has started, a manager of this call lists the
        // devices (and closes them again at the end), and the memory for
        // the host comes from an allocator made now, which the driver's
        // start then keeps and its stop frees.
        std::unique_ptr<CScannerManager> temporary;
        CScannerManager* manager = pManager;
        if (manager == nullptr) {
            temporary = std::make_unique<CScannerManager>();
            manager = temporary.get();
        }
        if (pMemManager == nullptr) {
            pMemManager = new CLLDMemoryManager();
        }
        u32 count = 0;
        long result = manager->GetDeviceInformationArray(ppDevList, &count);
        *pdwDeviceCount = result == TL_STATUS_OK ? count : 0;
        return result;
    });
    if (ret != TL_STATUS_OK && pdwDeviceCount != nullptr) {
        *pdwDeviceCount = 0;
    }
    DbgPrintf(1, "<= TLGetDeviceList ret=%d", static_cast<int>(ret));
    return ret;
}
