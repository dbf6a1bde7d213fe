// Tracked allocator for memory the driver hands to the host. Every block is
// recorded so that the host can return it with TLMemFree and so that blocks
// never returned are freed when the driver stops.
#pragma once

#include "TLDrvThreadType.h"
#include "TLDrvTypes.h"

class CLLDMemoryManager {
public:
    CLLDMemoryManager();
    ~CLLDMemoryManager();
    CLLDMemoryManager(const CLLDMemoryManager&) = delete;
    CLLDMemoryManager& operator=(const CLLDMemoryManager&) = delete;

    // A new recorded block of size bytes; throws std::bad_alloc on failure
    // with the table unchanged.
    void* NewMem(u32 size);
    // Frees a recorded block; null or unknown pointers are ignored.
    void DeleteMem(void* block);

    u32 Capacity() const { return dwCapacity; }
    u32 Count() const { return dwCount; }

    static constexpr u32 kGrowth = 10;

private:
    struct Slot {
        u32 dwInUse;
        void* pBlock;
    };

    mutex_Info m_lock;
    Slot* pTable = nullptr;
    u32 dwCapacity = 0;
    u32 dwCount = 0;
};

// The allocator of the running driver; null before start and after stop.
extern CLLDMemoryManager* pMemManager;
