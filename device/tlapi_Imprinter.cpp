// TLGetImprinterAbility and TLSetImprinterParameter: the host reads the
// imprinter's abilities and sets what it prints on each sheet. Both need a
// device opened with an imprinter object (-2019 otherwise).
#include <cstring>
#include <new>

#include "CImprinter.h"
#include "CLLDMemoryManager.h"
#include "CScanner.h"
#include "IoObject.h"
#include "TlApiGuard.h"
#include "dbg.h"
#include "tlapi.h"
#include "tlimprinter.h"
#include "tlscan.h"
#include "tlstatus.h"

namespace {

constexpr u16 kAbilityVersion = 200;
// Where the ability record takes its bytes from the status and the
// information record.
constexpr u32 kStatusBytesFrom = 18;
constexpr u32 kStatusWordFrom = 14;
constexpr u32 kInformationFrom = 7;

// Callers use the result without a null test: with no imprinter object the helper ends the call
// through TlFailWithOwnCode. Both host functions call it first, so a device without an imprinter
// gets that status even when the host's pointer is null too.
CImprinter* ImprinterOf(CScannerManagerScannerItem* item) {
    if (item->pImprinter == nullptr) {
        TlFailWithOwnCode(TL_STATUS_NO_SCANNER);
    }
    return item->pImprinter;
}

// Runs before StoreParameter checks the settings, so the log also shows the values of a refused
// call. The dw fields are cast to int: a value above 0x7FFFFFFF is printed as negative.
void LogParameter(const IMPRINTERPARAMETER& p) {
    DbgPrintf(1, " ImprinterParameter.EnableCounter = %d", p.EnableCounter);
    DbgPrintf(1, " ImprinterParameter.EnablePrintImage = %d", p.EnablePrintImage);
    DbgPrintf(1, " ImprinterParameter.CounterLength = %d", p.CounterLength);
    DbgPrintf(1, " ImprinterParameter.DigitNumberDirection = %d", p.DigitNumberDirection);
    DbgPrintf(1, " ImprinterParameter.dwCounterStartValue = %d", static_cast<int>(p.dwCounterStartValue));
    DbgPrintf(1, " ImprinterParameter.dwCounterYPosition = %d", static_cast<int>(p.dwCounterYPosition));
    DbgPrintf(1, " ImprinterParameter.dwPrintImageYPosition = %d", static_cast<int>(p.dwPrintImageYPosition));
    DbgPrintf(1, " ImprinterParameter.dwPrintImageSize = %d", static_cast<int>(p.dwPrintImageSize));
    DbgPrintf(1, " ImprinterParameter.DateTimeType = %d", p.DateTimeType);
    DbgPrintf(1, " ImprinterParameter.DateTimeSeparateSymbolDirection = %d",
              p.DateTimeSeparateSymbolDirection);
    DbgPrintf(1, " ImprinterParameter.dwDateTimeYPosition = %d", static_cast<int>(p.dwDateTimeYPosition));
    DbgPrintf(1, " ImprinterParameter.EnableMultiPagesSetting = %d", p.EnableMultiPagesSetting);
    DbgPrintf(1, " ImprinterParameter.dwMultiPagesSettingSize = %d",
              static_cast<int>(p.dwMultiPagesSettingSize));
    DbgPrintf(1, " ImprinterParameter.CounterControl = 0x%02x", p.CounterControl);
}

} // namespace

// Fills the record from two sources: the status bytes the imprinter object holds and the
// information that GetImprinterInfo obtains. A null *ppAbility asks for a block from pMemManager,
// which the host then receives; otherwise the host's own block is filled.
TL_API long TLGetImprinterAbility(uint32_t /*dwCallerValue*/, uint32_t* phDevice, void** ppAbility) {
    return TlDeviceCall("TLGetImprinterAbility", phDevice, [&](CScannerManagerScannerItem* item) -> long {
        CImprinter* imprinter = ImprinterOf(item);
        if (ppAbility == nullptr) {
            return TL_STATUS_PARAMETER_ERROR;
        }
        CTlIoBracket bracket(item);
        // Remembered because it decides ownership on failure: only a block allocated here may go
        // to DeleteMem, never the host's.
        const bool made = *ppAbility == nullptr;
        auto* record = static_cast<IMPRINTERABILITY*>(*ppAbility);
        if (made) {
            if (pMemManager == nullptr) {
                return TL_STATUS_NO_MEMORY;
            }
            record = static_cast<IMPRINTERABILITY*>(pMemManager->NewMem(sizeof(IMPRINTERABILITY)));
        }
        // A block supplied by the host must hold sizeof(IMPRINTERABILITY) bytes, since the whole
        // structure is cleared before it is filled.
        std::memset(record, 0, sizeof *record);
        record->Version = kAbilityVersion;
        record->Size = TL_IMPRINTERABILITY_SIZE;
        const auto& status = imprinter->Status();
        std::memcpy(record->Status, &status[kStatusBytesFrom], sizeof record->Status);
        std::memcpy(record->StatusWord, &status[kStatusWordFrom], sizeof record->StatusWord);
        // On failure an allocated block is freed and *ppAbility stays null, because the pointer is
        // stored only at the end. A host block keeps the version, size and status already written,
        // with its information bytes zero.
        if (!imprinter->GetImprinterInfo(nullptr)) {
            if (made) {
                pMemManager->DeleteMem(record);
            }
            TlFailWithIoStatus(item);
        }
        std::memcpy(record->Information, &imprinter->Information()[kInformationFrom],
                    sizeof record->Information);
        *ppAbility = record;
        return TL_STATUS_OK;
    });
}

TL_API long TLSetImprinterParameter(uint32_t /*dwCallerValue*/, uint32_t* phDevice, void* pParameter,
                                    uint8_t* pCounterData, uint8_t* pPrintImageData, uint8_t* pDateTimeData,
                                    uint8_t* pMultiPagesSetting) {
    return TlDeviceCall("TLSetImprinterParameter", phDevice, [&](CScannerManagerScannerItem* item) -> long {
        CImprinter* imprinter = ImprinterOf(item);
        if (pParameter == nullptr) {
            return TL_STATUS_PARAMETER_ERROR;
        }
        IMPRINTERPARAMETER p;
        // The copy needs no alignment of the host's pointer, and logging, checking and storing all
        // work on the same values.
        std::memcpy(&p, pParameter, sizeof p);
        LogParameter(p);
        // The settings are checked and built before any I/O: a refused one
        // leaves them cleared and sends nothing.
        long stored = TL_STATUS_OK;
        // Running out of memory can interrupt StoreParameter halfway, so the partly built settings
        // are cleared before the exception goes on to the caller.
        try {
            stored = imprinter->StoreParameter(p, pCounterData, pPrintImageData, pDateTimeData,
                                               pMultiPagesSetting);
        } catch (const std::bad_alloc&) {
            imprinter->ClearAllData();
            throw;
        }
        if (stored != TL_STATUS_OK) {
            return stored;
        }
        // Opened only once the settings are accepted, and held to the end of the lambda so that
        // the setting, the feed check and the switching off share one bracket.
        CTlIoBracket bracket(item);
        SCANPARAMETER_UNION ap;
        item->pScanner->GetAPScanParameter(&ap);
        bool ok = imprinter->InternalSetImprinterParameter();
        // The feed check runs only if the settings were sent, an imprinter is present, the control
        // bit is set and the scan method is served. If one of the last three is missing, ok stays
        // true and the call succeeds without the check.
        if (ok && imprinter->ImprinterPresent() && (ap.ExtParam0 & TL_EXT0_IMPRINTER_CONTROL) != 0 &&
            CImprinter::ServesMethod(ap.ScanMethod)) {
            ok = imprinter->RunFeedCheck();
        }
        if (!ok) {
            // The device's code stands; imprinting is switched off again.
            const i32 code = item->pIoObject->lLastStatus;
            imprinter->ClearAllData();
            imprinter->InternalSetImprinterParameter();
            TlFailWithStatus(item, code);
        }
        return TL_STATUS_OK;
    });
}
