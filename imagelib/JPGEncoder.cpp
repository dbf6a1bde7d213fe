#include "JPGEncoder.h"

#include <cstring>

#include "Public.h"

namespace {

u8* NewZeroedData(long size) {
    auto* data = static_cast<u8*>(jpgAllocateRetry(nullptr, size + JPG_ECS_SLACK));
    if (data != nullptr) {
        std::memset(data, 0, static_cast<size_t>(size + JPG_ECS_SLACK));
    }
    return data;
}

} // namespace

u8* jpgAllocateECSData(u8* pOld, long lBytesInUse, long* plCapacity, long lInitialSize, long lGrowStep) {
    if (plCapacity == nullptr) {
        return nullptr;
    }
    const long capacity = *plCapacity;
    if (capacity - lBytesInUse > lGrowStep) {
        return pOld;
    }
    if (pOld != nullptr && capacity != 0) {
        if (lBytesInUse < 0 || lBytesInUse > capacity || lGrowStep < 0 ||
            capacity > JPG_ECS_MAX_CAPACITY - lGrowStep) {
            return nullptr;
        }
        const long grown = capacity + lGrowStep;
        u8* data = static_cast<u8*>(jpgAllocateRetry(nullptr, grown + JPG_ECS_SLACK));
        if (data == nullptr) {
            return nullptr;
        }
        // The byte at lBytesInUse may already hold bits of the code being written.
        const long kept = lBytesInUse + 1;
        std::memcpy(data, pOld, static_cast<size_t>(kept));
        std::memset(data + kept, 0, static_cast<size_t>(grown + JPG_ECS_SLACK - kept));
        FreeMemoryInternal(pOld);
        *plCapacity = grown;
        return data;
    }
    if (lInitialSize < 0 || lInitialSize > JPG_ECS_MAX_CAPACITY) {
        return nullptr;
    }
    u8* data = NewZeroedData(lInitialSize);
    if (data != nullptr) {
        *plCapacity = lInitialSize;
    }
    return data;
}

JPGECSRecord* jpgAllocateFirstECS(i32* pnStripCount, long lInitialSize, long lGrowStep) {
    if (pnStripCount == nullptr || *pnStripCount < 0 || *pnStripCount == 0x7FFFFFFF) {
        return nullptr;
    }
    auto* record = static_cast<JPGECSRecord*>(jpgAllocateRetry(nullptr, sizeof(JPGECSRecord)));
    if (record == nullptr) {
        return nullptr;
    }
    std::memset(record, 0, sizeof *record);
    long capacity = 0;
    record->pData = jpgAllocateECSData(nullptr, 0, &capacity, lInitialSize, lGrowStep);
    if (record->pData == nullptr) {
        FreeMemoryInternal(record);
        return nullptr;
    }
    record->nSize = static_cast<i32>(capacity);
    ++*pnStripCount;
    return record;
}

JPGECSRecord* jpgAllocateECS(i32* pnStripCount, JPGECSRecord* pCurrent, i32* pnBytePos, i32* pnBitPos,
                             long lInitialSize, long lGrowStep) {
    if (pCurrent == nullptr) {
        JPGECSRecord* first = jpgAllocateFirstECS(pnStripCount, lInitialSize, lGrowStep);
        if (first != nullptr && pnBytePos != nullptr && pnBitPos != nullptr) {
            *pnBytePos = 0;
            *pnBitPos = 0;
        }
        return first;
    }
    if (pnBytePos == nullptr) {
        JPGECSRecord* next = jpgAllocateFirstECS(pnStripCount, lInitialSize, lGrowStep);
        if (next != nullptr) {
            pCurrent->pNext = next;
        }
        return next;
    }
    const bool partialByte = pnBitPos != nullptr && *pnBitPos > 0;
    if (*pnBytePos == 0 && !partialByte) {
        return pCurrent;
    }
    const long size = static_cast<long>(*pnBytePos) + (partialByte ? 1 : 0);
    if (*pnBytePos < 0 || size > pCurrent->nSize) {
        return nullptr;
    }
    JPGECSRecord* next = jpgAllocateFirstECS(pnStripCount, lInitialSize, lGrowStep);
    if (next == nullptr) {
        return nullptr;
    }
    pCurrent->nSize = static_cast<i32>(size);
    if (pnBitPos != nullptr) {
        *pnBitPos = 0;
    }
    *pnBytePos = 0;
    if (size > 0) {
        u8* trimmed = static_cast<u8*>(jpgAllocateRetry(nullptr, size + JPG_ECS_SLACK));
        if (trimmed != nullptr) {
            std::memcpy(trimmed, pCurrent->pData, static_cast<size_t>(size));
            std::memset(trimmed + size, 0, JPG_ECS_SLACK);
            FreeMemoryInternal(pCurrent->pData);
            pCurrent->pData = trimmed;
        }
    }
    pCurrent->pNext = next;
    return next;
}

void jpgFreeECS(JPGECSRecord* pFirst) {
    while (pFirst != nullptr) {
        JPGECSRecord* next = pFirst->pNext;
        FreeMemoryInternal(pFirst->pData);
        FreeMemoryInternal(pFirst);
        pFirst = next;
    }
}

long jpgResetJpeg(JPGCodecState* pState) {
    if (pState == nullptr) {
        return JPGMsg_BadArgument;
    }
    FreeMemoryInternal(pState->pJFIF);
    jpgFreeECS(pState->pFirstECS);
    for (int i = 0; i < JPG_MAX_TABLES; ++i) {
        FreeMemoryInternal(pState->pQuantTb[i]);
        FreeMemoryInternal(pState->pDCTb[i]);
        FreeMemoryInternal(pState->pACTb[i]);
    }
    FreeMemoryInternal(pState->pZeroPosTb);
    // Everything owned is gone: every field is cleared, then the empty
    // state's MCU size and "no table" selectors are set.
    std::memset(pState, 0, sizeof *pState);
    pState->nMCUWidth = 8;
    pState->nMCUHeight = 8;
    std::memset(pState->byQuantSel, JPG_NO_TABLE, sizeof pState->byQuantSel);
    std::memset(pState->byDCSel, JPG_NO_TABLE, sizeof pState->byDCSel);
    std::memset(pState->byACSel, JPG_NO_TABLE, sizeof pState->byACSel);
    return JPGMsg_Ok;
}

JPGCodecState* jpgCreateCodecState() {
    auto* state = static_cast<JPGCodecState*>(jpgAllocateRetry(nullptr, sizeof(JPGCodecState)));
    if (state != nullptr) {
        std::memset(state, 0, sizeof *state); // owns nothing yet
        jpgResetJpeg(state);
    }
    return state;
}

void jpgDestroyCodecState(JPGCodecState* pState) {
    if (pState != nullptr) {
        jpgResetJpeg(pState);
        FreeMemoryInternal(pState);
    }
}
