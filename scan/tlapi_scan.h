// The internal steps of the exported scan functions that other units of
// the scan engine call.
#pragma once

#include "TLDrvTypes.h"

struct CScannerManagerScannerItem;

// Cancels the job: the cancel flag (once a page has started) and, in page
// mode, a hand-over that wakes the device-read thread waiting for the next
// page (or finds it when it comes to wait), so that it sees the cancel. It
// never waits, so the delivery thread calls it for a callback result of 2.
void DoCancel(CScannerManagerScannerItem* item);
// Wakes the device-read thread waiting for the next page and waits until it
// has taken the wake-up (or has ended).
void PageModeHandOver(CScannerManagerScannerItem* item);
// Copies one gamma table into the item's tables (outside a job); head 0
// sets both heads.
long IntenalSetGamma(CScannerManagerScannerItem* item, const u8* table, int size, int bits, int filter,
                     int head);
