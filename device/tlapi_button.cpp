// TLReadPushButton: the buttons pressed on the device's panel, read in bulk
// (a 0xA1 block) when inquiry byte 125 bit 0x20 says the device answers so,
// else from the connection's button events.
#include <cstring>

#include "CLLDMemoryManager.h"
#include "CScanner.h"
#include "IoObject.h"
#include "TlApiGuard.h"
#include "dbg.h"
#include "tlapi.h"
#include "tlservice.h"
#include "tlstatus.h"

namespace {

constexpr u16 kDataTypeButtons = 0xA1;
constexpr u16 kButtonRecordVersion = 200;
// The event's bytes in the record: press state, five indexes, function
// number and the interrupt event's eighth byte.
constexpr u32 kEventAt = 4;
constexpr u32 kBulkEventBytes = 7;

void LogDevice(const u8* reply) {
    DbgPrintf(1, "pButtonStatus->PressStatus: %x", reply[4]);
    for (u32 i = 0; i < TL_BUTTON_INDEXES; ++i) {
        DbgPrintf(1, "pButtonStatus->ButtonIndex[%u]: %x", i, reply[5 + i]);
    }
    DbgPrintf(1, "pButtonStatus->FuncNum: %x", reply[10]);
}

void LogRecord(const BUTTONSTATUS& r) {
    DbgPrintf(1, "pButtonIndex->PressState: %x", r.PressStatus);
    for (u32 i = 0; i < TL_BUTTON_INDEXES; ++i) {
        DbgPrintf(1, "pButtonIndex->ButtonIndex[%u]: %x", i, r.ButtonIndex[i]);
    }
    DbgPrintf(1, "pButtonIndex->FuncNum: %x", r.FuncNum);
}

// Fills the record; false when the device's read failed.
bool ReadButtons(CScannerManagerScannerItem* item, BUTTONSTATUS* record) {
    // The whole record is written: nothing of an earlier reply stays in it.
    std::memset(record, 0, sizeof *record);
    u8* bytes = reinterpret_cast<u8*>(record);
    if ((item->pScanner->InquiryData.GetByte(kInqOptions125) & kInqButtonsBulk) != 0) {
        CTlIoBracket bracket(item);
        DbgPrintf(1, "bulk read button status");
        u8 reply[TL_BUTTONSTATUS_SIZE] = {};
        if (!item->pIoObject->Read(reply, sizeof reply, kDataTypeButtons)) {
            return false;
        }
        LogDevice(reply);
        record->Version = reply[2];
        std::memcpy(bytes + kEventAt, reply + kEventAt, kBulkEventBytes);
        LogRecord(*record);
    } else {
        DbgPrintf(1, "interrupt read button status");
        if (!item->pIoObject->GetButtonStatus(bytes + kEventAt)) {
            std::memset(record, 0, sizeof *record);
            return false;
        }
        record->Version = kButtonRecordVersion;
    }
    record->Size = TL_BUTTONSTATUS_SIZE;
    return true;
}

} // namespace

TL_API long TLReadPushButton(uint32_t /*dwCallerValue*/, uint32_t* phDevice, void** ppButtonStatus) {
    return TlDeviceCall("TLReadPushButton", phDevice, [&](CScannerManagerScannerItem* item) -> long {
        if (ppButtonStatus == nullptr) {
            return TL_STATUS_PARAMETER_ERROR;
        }
        const bool made = *ppButtonStatus == nullptr;
        auto* record = static_cast<BUTTONSTATUS*>(*ppButtonStatus);
        if (made) {
            if (pMemManager == nullptr) {
                return TL_STATUS_NO_MEMORY;
            }
            record = static_cast<BUTTONSTATUS*>(pMemManager->NewMem(sizeof(BUTTONSTATUS)));
        }
        if (item->blJobStarted != 0) {
            // The job's device-read thread owns the connection.
            DbgPrintf(1, "APJobWorking");
            std::memset(record, 0, sizeof *record);
            *ppButtonStatus = record;
            return TL_STATUS_OK;
        }
        if (!ReadButtons(item, record)) {
            if (made) {
                pMemManager->DeleteMem(record);
            }
            TlFailWithIoStatus(item);
        }
        *ppButtonStatus = record;
        return TL_STATUS_OK;
    });
}
