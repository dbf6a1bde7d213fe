// The frame of a job's stage thread: the thread gets its log column, runs
// its body object over the device item, and gives the column back.
#pragma once

#include "CScannerManagerScannerItem.h"
#include "TLDrvThreadType.h"
#include "dbg.h"

// The job's cancel flag, read under its lock.
inline bool JobCancelled(CScannerManagerScannerItem* item) {
    TlCriticalSectionLock lock(&item->CancelCriticalSection);
    return item->blCancel != 0;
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
