// The defaults and the release of a device item.
#include "CScannerManagerScannerItem.h"

#include <cstring>

#include "CScannerManager.h"

// The zero fill must come first because it wipes the whole record, and the steps after it set what
// zero cannot express. It releases nothing, so running this on an item already in use would lose
// its gamma table and background buffer.
void CScannerManager::InternalInitializeItem(CScannerManagerScannerItem* item) {
    std::memset(static_cast<void*>(item), 0, sizeof *item);
    item->blDeviceInitialized = 0;
    std::memcpy(item->QuantTableLuma, bDQT_Y, sizeof item->QuantTableLuma);
    std::memcpy(item->QuantTableChroma, bDQT_C, sizeof item->QuantTableChroma);
    FillDhtRecord(&item->HuffmanTableLumaAC, bDHT_Y_AC_L, bDHT_Y_AC_V, kHuffmanAcValueCount);
    FillDhtRecord(&item->HuffmanTableLumaDC, bDHT_Y_DC_L, bDHT_Y_DC_V, kHuffmanDcValueCount);
    FillDhtRecord(&item->HuffmanTableChromaAC, bDHT_C_AC_L, bDHT_C_AC_V, kHuffmanAcValueCount);
    FillDhtRecord(&item->HuffmanTableChromaDC, bDHT_C_DC_L, bDHT_C_DC_V, kHuffmanDcValueCount);
    for (i32& key : item->BackgroundCaptureKey) {
        key = kNoBackgroundKey;
    }
    // The weights add up to 1, so equal channels keep their level: 200 gives 59.8 + 117.4 + 22.8 =
    // 200.
    std::memcpy(item->dGrayWeight, kDefaultGrayWeight, sizeof item->dGrayWeight);
    std::memset(item->bPaddingValue, kDefaultPaddingValue, sizeof item->bPaddingValue);
    // An object that cannot be created stays invalid; its users fail then.
    InitialInvalidTlCriticalSection(&item->CancelCriticalSection);
    CreateTlCriticalSection(&item->CancelCriticalSection);
    InitialInvalidTlMutex(&item->PageModeMutex);
    CreateTlMutex(&item->PageModeMutex);
    InitialInvalidTlCondition(&item->PageModeCondition);
    CreateTlCondition(&item->PageModeCondition);
    InitialInvalidTlCondition(&item->PageModeAckCondition);
    CreateTlCondition(&item->PageModeAckCondition);
}

// No thread may still hold or wait on these objects when they are destroyed. The item's own memory
// is not freed here.
void CScannerManager::InternalDeleteItem(CScannerManagerScannerItem* item) {
    DestroyTlCriticalSection(&item->CancelCriticalSection);
    DestroyTlMutex(&item->PageModeMutex);
    DestroyTlCondition(&item->PageModeCondition);
    DestroyTlCondition(&item->PageModeAckCondition);
    delete[] item->pGammaTable;
    item->pGammaTable = nullptr;
    DoClearBackground(item);
}

// An item without a background is accepted too, since delete[] on null does nothing.
void DoClearBackground(CScannerManagerScannerItem* item) {
    delete[] item->pBackgroundBuffer;
    item->pBackgroundBuffer = nullptr;
    for (i32& key : item->BackgroundCaptureKey) {
        key = kNoBackgroundKey;
    }
    item->dwBackgroundAreaBytes = 0;
    // This pointer is only reset, not deleted.
    item->pRearBackgroundArea = nullptr;
    // A newly initialised item has 0 here, although its keys are also -1.
    item->blBackgroundStale = 1;
}
