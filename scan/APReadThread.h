// The delivery side of a scan job: for every host page one delivery thread
// pulls the page out of the job's read pipes and hands it to the host's
// data callback in the host's block size, with a status list that carries
// the status, the message and the end marks of page, feed and scan.
#pragma once

#include "TLDrvTypes.h"

struct CScannerManagerScannerItem;

// The thread body; the argument is the device item.
void* APReadThread(void* item);

// True on the delivery thread of the item: the host's callback runs there.
bool OnDeliveryThread(const CScannerManagerScannerItem* item);

// One fill of the host buffer.
struct READSCAN_PARAM {
    u8* pBuffer;         // front (or only) destination
    u8* pBufferRear;     // rear destination; null: the front buffer
    u32 dwBufferSize;    // bytes to fill
    u32 dwEffectiveSize; // out: bytes of real image data placed
    u32 blEOP;           // out: end of page
    u32 blEOF;           // out: end of file
    u32 blEOS;           // out: end of scan
    i64 lStatusLong;     // out
    i64 lMessageLong;    // out
};

// Fills the buffer from the read pipes; false when a status or message came
// up (the caller takes the code from the item).
bool ReadScanInternal(CScannerManagerScannerItem* item, READSCAN_PARAM* param);
// Read and interpret one packet header; false when the packet carried a
// status, or (page mode) when a header read that must not wait found none.
bool GetImageToBufferPageScan(CScannerManagerScannerItem* item);
bool GetImageToBufferContinuousScan(CScannerManagerScannerItem* item);
// Fills size bytes with the padding colour (three bytes) in the host's
// format.
void EOPPadding(CScannerManagerScannerItem* item, u8* buffer, u32 size, const u8* colour);
// Drops what the delivery state still holds of a half-read data packet.
void ReadScanWithdrawBuffer(CScannerManagerScannerItem* item);
