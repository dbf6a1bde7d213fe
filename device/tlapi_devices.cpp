// The device functions of the host: the device list, and opening, closing
// and status of a device.
#include "tlapi_devices.h"

#include <cstring>
#include <memory>
#include <new>
#include <strings.h>

#include "CImprinter.h"
#include "CLLDMemoryManager.h"
#include "CScanner.h"
#include "CScannerManager.h"
#include "TlApiGuard.h"
#include "dbg.h"
#include "tlapi.h"
#include "tlapi_GeneralOperation.h"
#include "tlapi_NVM.h"

namespace {

constexpr char kTcpIpPrefix[] = "tcpip:";

// The manager's list lock, held while one opening runs.
class CListLock {
public:
    explicit CListLock(CScannerManager* manager) : pManager(manager) {
        if (pManager != nullptr) {
            pManager->LockListOperate();
        }
    }
    ~CListLock() {
        if (pManager != nullptr) {
            pManager->UnlockListOperate();
        }
    }
    CListLock(const CListLock&) = delete;
    CListLock& operator=(const CListLock&) = delete;

private:
    CScannerManager* pManager;
};

// Ends a failed preparation: the I/O object's last error becomes the item's
// last status, or own when the device gave none (a reply the driver refuses
// leaves the I/O object without an error), and the bracket is closed.
bool FailPreparation(CScannerManagerScannerItem* item, i32 own) {
    IoObject* io = item->pIoObject;
    item->lLastStatus = io->lLastStatus != 0 ? io->lLastStatus : own;
    io->IoLockEnd();
    return false;
}

// Makes the default tables in place of the old ones: eight tables (four for
// the front, four for the rear) of 256 one-byte or 512 two-byte-entry bytes,
// byte i of each holding i modulo 256. The new tables are made before the
// old ones go, so that a device prepared again without memory keeps its
// tables.
bool MakeDefaultGammaTables(CScannerManagerScannerItem* item, bool twoByteEntries) {
    const u16 sideSize = twoByteEntries ? kGammaTableSize16Bit : kGammaTableSize8Bit;
    const u32 tableSize = sideSize / 4;
    u8* tables = new (std::nothrow) u8[2u * sideSize];
    if (tables == nullptr) {
        return false;
    }
    delete[] item->pGammaTable;
    for (u32 t = 0; t < 8; ++t) {
        for (u32 i = 0; i < tableSize; ++i) {
            tables[t * tableSize + i] = static_cast<u8>(i);
        }
    }
    item->pGammaTable = tables;
    item->wGammaTableSize = sideSize;
    return true;
}

} // namespace

void BuildDateTimeBlock(const std::tm& local, u8 block[kDateTimeBlockSize]) {
    std::memset(block, 0, kDateTimeBlockSize);
    block[2] = 1;
    block[3] = static_cast<u8>(kDateTimeBlockSize);
    const int values[] = {local.tm_year, local.tm_mon, local.tm_mday,
                          local.tm_hour, local.tm_min, local.tm_sec};
    u8* p = block + 4;
    for (int v : values) {
        *p++ = static_cast<u8>(static_cast<u32>(v) >> 8);
        *p++ = static_cast<u8>(v);
    }
}

bool InternalInitializeScanner(CScannerManagerScannerItem* item, bool* connectionFailed) {
    bool lost = false;
    if (connectionFailed == nullptr) {
        connectionFailed = &lost;
    }
    *connectionFailed = false;
    u8 inquiry[kInquiryReadSize] = {};
    u8 nvm[kNVMBufferSize] = {};
    u8 dateTime[kDateTimeBlockSize] = {};
    IoObject* io = item->pIoObject;
    CScanner* scanner = item->pScanner;

    if (!io->IoLockStart()) {
        *connectionFailed = true;
        return FailPreparation(item, TL_STATUS_NO_SCANNER);
    }
    bool ok = io->Inquiry(inquiry, kInquiryReadSize);
    if (!ok && scanner->GetFeature(DF_INQUIRY_RETRY)) {
        ok = io->Inquiry(inquiry, kInquiryReadSize);
    }
    // A record of another version is refused by the model.
    if (!ok || !scanner->SetInquiryData(inquiry, kInquiryReadSize)) {
        return FailPreparation(item, TL_STATUS_SYSTEM_ERROR);
    }
    const TL_InquiryData_UNION& record = scanner->InquiryData;

    if (record.GetByte(kInqOptions125) & kInqWantsDateTime) {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        BuildDateTimeBlock(local, dateTime);
        if (!io->Send(dateTime, sizeof dateTime, kDataTypeDateTime)) {
            *connectionFailed = true;
            return FailPreparation(item, TL_STATUS_SYSTEM_ERROR);
        }
    }

    if (record.HasImageProcessing()) {
        DbgPrintf(1, "Support ASIC do image processing.");
        item->blHWProcessAvailable = 1;
    }

    if (record.GetByte(kInqNvmAccess) & kInqNvmReadRecord) {
        u8 version = 0;
        u16 size = 0;
        const long status = InternalReadNVMData_Full(item, nvm, &version, &size);
        if (status != TL_STATUS_OK) {
            return FailPreparation(item, static_cast<i32>(status));
        }
        scanner->SetNVMData(nvm, version, size);
    }

    std::memset(&item->DeviceScanParameter, 0, sizeof item->DeviceScanParameter);

    if (!MakeDefaultGammaTables(item, record.GammaEntries16Bit())) {
        item->lLastStatus = TL_STATUS_NO_MEMORY;
        io->IoLockEnd();
        return false;
    }

    // A device with an imprinter gets its object, which looks for the
    // imprinter and its head; the information of a present imprinter must
    // be readable.
    if (record.GetByte(kInqOptions97) & kInqImprinter) {
        delete item->pImprinter;
        item->pImprinter = nullptr;
        item->pImprinter = new (std::nothrow) CImprinter(io);
        if (item->pImprinter == nullptr) {
            item->lLastStatus = TL_STATUS_NO_MEMORY;
            io->IoLockEnd();
            return false;
        }
        item->pImprinter->FindImprinter();
        item->pImprinter->CheckImprinterHead();
        if (item->pImprinter->ImprinterPresent() && !item->pImprinter->GetImprinterInfo(nullptr)) {
            return FailPreparation(item, TL_STATUS_SYSTEM_ERROR);
        }
    }

    io->IoLockEnd();
    return true;
}

bool InternalTerminateScanner(CScannerManagerScannerItem* item) {
    if (item->pImprinter == nullptr) {
        return true;
    }
    IoObject* io = item->pIoObject;
    if (!io->IoLockStart()) {
        item->lLastStatus = io->lLastStatus;
        return false;
    }
    delete item->pImprinter;
    item->pImprinter = nullptr;
    io->IoLockEnd();
    return true;
}

TL_API long TLGetDeviceList(uint32_t /*dwCallerValue*/, DEVLIST** ppDevList, uint32_t* pdwDeviceCount) {
    DbgPrintf(1, "=> TLGetDeviceList ");
    CScannerManagerScannerItem* const noItem = nullptr;
    return TlNamedCall("TLGetDeviceList", noItem, [&]() -> long {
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
}

TL_API long TLInitializeDevice(uint32_t dwCallerValue, const char* szTargetID, uint32_t* phDevice) {
    DbgPrintf(1, "=> TLInitializeDevice *******> Target ID = %s",
              szTargetID != nullptr ? szTargetID : "(null)");
    CListLock listLock(pManager);
    CScannerManagerScannerItem* item = nullptr;
    return TlNamedCall("TLInitializeDevice", item, [&]() -> long {
        if (phDevice == nullptr) {
            return TL_STATUS_PARAMETER_ERROR;
        }
        if (pManager == nullptr) {
            return TL_STATUS_NO_SCANNER;
        }
        if (szTargetID != nullptr && strncasecmp(szTargetID, kTcpIpPrefix, sizeof kTcpIpPrefix - 1) == 0) {
            AddInIPAddressList(szTargetID);
        }
        u32 handle = 0;
        if (!pManager->FindDeviceHandle(szTargetID, &handle) ||
            (item = pManager->GetTargetScannerItem(handle)) == nullptr) {
            return TL_STATUS_NO_SCANNER;
        }
        *phDevice = handle;
        DbgPrintf(1, " *******> Get Device Handle = %d", static_cast<int>(handle));
        if (item->blDeviceInitialized) {
            // Opened before: the device is reset instead (the tagged write of
            // the reset with eight zero bytes); whatever the reset reports,
            // the device stays prepared.
            u8 resetData[kDeviceResetDataSize] = {};
            TLGeneralOperation(dwCallerValue, phDevice, kGeneralOperationWrite, kTagDeviceReset,
                               kDeviceResetElementType, kDeviceResetDataSize, resetData);
            return TL_STATUS_OK;
        }
        bool connectionFailed = false;
        if (InternalInitializeScanner(item, &connectionFailed)) {
            item->blDeviceInitialized = 1;
            return TL_STATUS_OK;
        }
        if (!connectionFailed) {
            TLTerminateDevice(dwCallerValue, phDevice);
        }
        throw 0; // the item's code
    });
}

TL_API long TLTerminateDevice(uint32_t /*dwCallerValue*/, uint32_t* phDevice) {
    if (pManager == nullptr) {
        // Nothing was opened: also the shut-down path after the manager.
        DbgPrintf(1, "=> TLTerminateDevice -------> HDevice = %d",
                  phDevice != nullptr ? static_cast<int>(*phDevice) : 0);
        DbgPrintf(1, "<= TLTerminateDevice ret=%d", 0);
        return TL_STATUS_OK;
    }
    return TlDeviceCall("TLTerminateDevice", phDevice, [](CScannerManagerScannerItem* item) -> long {
        if (!InternalTerminateScanner(item)) {
            throw 0; // the item's code
        }
        return TL_STATUS_OK;
    });
}

TL_API long TLDeviceStatus(uint32_t /*dwCallerValue*/, uint32_t* phDevice) {
    return TlDeviceCall("TLDeviceStatus", phDevice, [](CScannerManagerScannerItem* item) -> long {
        if (IsJobOpen(item)) {
            // The device-read thread owns the device while a job runs.
            item->pIoObject->IoLockEnd();
            return TL_STATUS_SCANNER_BUSY;
        }
        CTlIoBracket bracket(item);
        if (!item->pIoObject->RequestSense(1)) {
            TlFailWithIoStatus(item);
        }
        return TL_STATUS_OK;
    });
}
