// The device ability record of the host: the inquiry data the model object
// keeps, translated into the version-200 record, with the interface texts of
// the device's I/O object and a few model features. No device I/O.
#pragma once

#include "CScannerManagerScannerItem.h"
#include "TLDrvTypes.h"
#include "tldeviceability.h"

// Builds (*record null) or refills (*record a record of version 200) the
// ability record of the item's device. The record and its five texts are
// blocks of the tracked allocator. A new record is stored through record
// only when it is complete. 0; -2005 for a null record pointer or a record
// of another version; -2006 when memory cannot be had (a new record's
// blocks are then returned and *record stays null).
long Inquiry2ToScannerDeviceAbility200(CScannerManagerScannerItem* item, void** record);

// Returns a record and, when its version is 200, each of its texts that is
// set to the tracked allocator; nothing for a null pointer.
void DeleteDeviceAbilityDataBuffer(void* record);
