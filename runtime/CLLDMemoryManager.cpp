/*
 * Hands out malloc blocks and records each one in a growing table of slots, so that a block can be
 * released on its own or, at the latest, by the destructor. NewMem and DeleteMem scan that table
 * under m_lock, which keeps dwCount equal to the number of slots in use.
 */
#include "CLLDMemoryManager.h"

#include <cstdlib>
#include <cstring>
#include <new>

CLLDMemoryManager* pMemManager = nullptr;


CLLDMemoryManager::CLLDMemoryManager() {
    InitialInvalidTlMutex(&m_lock);
    CreateTlMutex(&m_lock);
}

CLLDMemoryManager::~CLLDMemoryManager() {
    // Runs at driver stop, when no other thread uses the manager.
    for (u32 i = 0; i < dwCapacity; ++i) {
        if (pTable[i].dwInUse) {
            std::free(pTable[i].pBlock);
        }
    }
    std::free(pTable);
    DestroyTlMutex(&m_lock);
}

void* CLLDMemoryManager::NewMem(u32 size) {
    TlMutexLock guard(&m_lock);
    if (dwCount == dwCapacity) {
        u32 newCapacity = dwCapacity + kGrowth;
        // calloc leaves the added slots with dwInUse at 0, so they read as free.
        auto* table = static_cast<Slot*>(std::calloc(newCapacity, sizeof(Slot)));
        if (table == nullptr) {
            throw std::bad_alloc();
        }
        if (pTable != nullptr) {
            std::memcpy(table, pTable, dwCapacity * sizeof(Slot));
        }
        std::free(pTable);
        pTable = table;
        dwCapacity = newCapacity;
    }
    // A free slot exists here, because the table has just grown if all were taken, so the scan
    // needs no bound.
    u32 slot = 0;
    while (pTable[slot].dwInUse) {
        ++slot;
    }
    // malloc(0) may return null; a zero-size request still gets a block.
    void* block = std::malloc(size != 0 ? size : 1);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    pTable[slot].dwInUse = 1;
    pTable[slot].pBlock = block;
    ++dwCount;
    return block;
}

void CLLDMemoryManager::DeleteMem(void* block) {
    if (block == nullptr) {
        return;
    }
    TlMutexLock guard(&m_lock);
    for (u32 i = 0; i < dwCapacity; ++i) {
        if (pTable[i].dwInUse && pTable[i].pBlock == block) {
            std::free(block);
            pTable[i].dwInUse = 0;
            pTable[i].pBlock = nullptr;
            --dwCount;
            return;
        }
    }
}
