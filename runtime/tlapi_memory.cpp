// TLMemFree: the host returns a block that the driver handed out.
#include "tlapi.h"

#include "CLLDMemoryManager.h"
#include "dbg.h"

TL_API long TLMemFree(uint32_t /*dwCallerValue*/, void* pBlock) {
    DbgPrintf(1, "=> TLMemFree");
    if (pMemManager != nullptr) {
        pMemManager->DeleteMem(pBlock);
    }
    long ret = TL_STATUS_OK;
    DbgPrintf(1, "<= TLMemFree ret=%d", static_cast<int>(ret));
    return ret;
}
