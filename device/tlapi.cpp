// Driver start and stop, and the failure rule every exported device
// function reports through.
#include "tlapi.h"

#include <new>

#include "CLLDMemoryManager.h"
#include "CPixelTrove.h"
#include "CScannerManager.h"
#include "IoObject.h"
#include "TlApiGuard.h"
#include "dbg.h"

CScannerManager* pManager = nullptr;

namespace {

// Takes the driver down in the order that keeps every user of a service
// ahead of it: the devices and their jobs first (a job's JPEG threads use
// the image library, its items the allocator's blocks), then the image
// library, then the memory handed to the host.
void TakeDriverDown() {
    if (pManager != nullptr) {
        DeleteIPAddressList();
        pManager->TerminateAllJobAndDevice();
        delete pManager; // every item deleted, every device closed
        pManager = nullptr;
    }
    if (pPixelTrove != nullptr) {
        pPixelTrove->Terminate();
        delete pPixelTrove; // stops the library once more
        pPixelTrove = nullptr;
    }
    delete pMemManager; // every block the host has not returned
    pMemManager = nullptr;
}

// The low 16 bits of the argument, or the high 16 bits when the low half is 0.
u16 ControllerIdOf(u32 value) {
    const u16 low = static_cast<u16>(value & 0xFFFF);
    return low != 0 ? low : static_cast<u16>(value >> 16);
}

long StartDriver() {
    try {
        if (pManager == nullptr) {
            pManager = new CScannerManager(); // enumerates and opens the devices
        } else {
            // Jobs end before their items go away.
            pManager->TerminateAllJobAndDevice();
            pManager->RefreshItemList();
        }
        if (pMemManager == nullptr) {
            pMemManager = new CLLDMemoryManager();
        }
    } catch (const std::bad_alloc& e) {
        DbgPrintf(1, "memory allocation failed : %s", e.what());
        return TL_STATUS_NO_MEMORY;
    }
    if (pPixelTrove == nullptr) {
        pPixelTrove = new (std::nothrow) CPixelTrove();
        if (pPixelTrove == nullptr) {
            return TL_STATUS_NO_MEMORY;
        }
        if (!pPixelTrove->Initialize()) {
            // The bridge is stopped and deleted with the rest of the driver,
            // after the devices.
            return TL_STATUS_SYSTEM_ERROR;
        }
    }
    return TL_STATUS_OK;
}

} // namespace

TL_API long TLInitializeDriver(uint32_t dwCtrlId) {
    InitializeDbg(nullptr);
    DbgPrintf(1, "=> TLInitializeDriver ");
    const u16 ctrlId = ControllerIdOf(dwCtrlId);
    CScannerManager::CtrlID = ctrlId;
    IoObject::bInquiryCommand[1] = static_cast<u8>(ctrlId >> 8);
    IoObject::bInquiryCommand[2] = static_cast<u8>(ctrlId & 0xFF);
    CScannerManager::InstallIoServices();
    long ret = StartDriver();
    if (ret != TL_STATUS_OK) {
        TakeDriverDown();
    }
    DbgPrintf(1, "<= TLInitializeDriver ret=%d", static_cast<int>(ret));
    return ret;
}

TL_API long TLTerminateDriver(void) {
    DbgPrintf(1, "=> TLTerminateDriver");
    TakeDriverDown();
    DbgPrintf(1, "<= TLTerminateDriver ret=%d", 0);
    TerminateDbg();
    return TL_STATUS_OK;
}

bool GetLastStatusCode(CScannerManagerScannerItem* item, bool* isMessage, long* code) {
    if (item->lLastStatus != 0) {
        if (isMessage != nullptr) {
            *isMessage = false;
        }
        *code = item->lLastStatus;
    } else {
        if (isMessage != nullptr) {
            *isMessage = true;
        }
        *code = item->lLastMessage;
    }
    return true;
}

void TlFailWithStatus(CScannerManagerScannerItem* item, i32 code) {
    item->lLastStatus = code;
    throw 0;
}

void TlFailWithIoStatus(CScannerManagerScannerItem* item) {
    item->lLastStatus = item->pIoObject->lLastStatus;
    throw 0;
}

void TlFailWithOwnCode(long code) {
    throw static_cast<int>(code);
}

CScannerManagerScannerItem* TlFindItem(u32 handle) {
    return pManager != nullptr ? pManager->GetTargetScannerItem(handle) : nullptr;
}

CTlIoBracket::CTlIoBracket(CScannerManagerScannerItem* item)
    : pItem(item), lock(item->pIoObject->DeviceLock()) {
    if (!pItem->pIoObject->IoLockStart()) {
        pItem->pIoObject->IoLockEnd();
        TlFailWithIoStatus(pItem);
    }
}

CTlIoBracket::~CTlIoBracket() {
    pItem->pIoObject->IoLockEnd();
}
