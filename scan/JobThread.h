// The frame of a job's stage thread: the thread gets its log column, runs
// its body object over the device item, and gives the column back.
#pragma once

#include <algorithm>

#include "CScannerManagerScannerItem.h"
#include "PipePacket.h"
#include "TLDrvThreadType.h"
#include "dbg.h"

// The job's cancel flag, read under its lock.
inline bool JobCancelled(CScannerManagerScannerItem* item) {
    TlCriticalSectionLock lock(&item->CancelCriticalSection);
    return item->blCancel != 0;
}

// The largest payload a packet between the job's threads may carry: a
// device block (one transfer or one read unit) or a structured payload. The
// delivery refuses a larger packet, so a stage whose output grows splits it.
inline u32 JobMaxPayload(const CScannerManagerScannerItem* item) {
    return std::max({item->dwTransferSize, item->dwReadUnit, kPipePageInfoSize, kPipeMICRSize});
}

template <class Body> void* RunJobThread(void* arg) {
    auto* item = static_cast<CScannerManagerScannerItem*>(arg);
    DbgNewThread(GetCurrentTlThreadId());
    {
        Body body(item);
        body.Run();
    }
    DbgDelThread(GetCurrentTlThreadId());
    return nullptr;
}
