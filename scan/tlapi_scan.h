// The internal steps of the exported scan functions that other units of
// the scan engine call.
#pragma once

#include "TLDrvTypes.h"

struct CScannerManagerScannerItem;

// Cancels the job on the host's thread: the cancel flag (once a page has
// started) and, in page mode, the hand-over that wakes a device-read thread
// waiting for the next page so that it sees the cancel.
void DoCancel(CScannerManagerScannerItem* item);
// The cancel of a callback result of 2, on the delivery thread: the flag
// and one wake-up of the page-mode gate, never a wait, so that the callback
// cannot block against a device-read thread that waits for the pipe the
// delivery drains.
void DoCancelFromCallback(CScannerManagerScannerItem* item);
// Wakes the device-read thread waiting for the next page and waits until it
// has taken the wake-up (or has ended).
void PageModeHandOver(CScannerManagerScannerItem* item);
// Copies one gamma table into the item's tables (outside a job); head 0
// sets both heads.
long IntenalSetGamma(CScannerManagerScannerItem* item, const u8* table, int size, int bits, int filter,
                     int head);
