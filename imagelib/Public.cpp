/*
 * Routes allocations and releases either to four caller-supplied hooks or to the system heap,
 * according to how many hooks are set at the moment of the call. A block therefore has to be
 * released under the same hook setting it was allocated with. While the memory bit of the debug
 * word is on, both routes report to one linked list and two counters guarded by memoryLock.
 * Separately, GetCurrentPath feeds the process map through the line reader into FolderOfMapping
 * and caches the folder it finds.
 */
#include "Public.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Interface.h"
#include "debug.h"

namespace {

// Plain pointers read without a lock, so they must not change while another thread allocates or
// frees.
PTAllocFunction pAllocFunction = nullptr;
PTFreeFunction pFreeFunction = nullptr;
PTReallocFunction pReallocFunction = nullptr;
PTGlobalSizeFunction pGlobalSizeFunction = nullptr;

enum HookSet { kNoHooks, kAllHooks, kPartlySet };

// Each comparison adds 0 or 1, so three set hooks give 3 and count as kPartlySet. The state is
// worked out afresh on each call and needs no separate flag.
HookSet Hooks() {
    const int set = (pAllocFunction != nullptr) + (pFreeFunction != nullptr) + (pReallocFunction != nullptr) +
                    (pGlobalSizeFunction != nullptr);
    return set == 0 ? kNoHooks : set == 4 ? kAllHooks : kPartlySet;
}

bool AccountingOn() {
    return (nDebugLevel.load(std::memory_order_relaxed) & JPG_DBG_MEMORY) != 0;
}

// One accounted block. Nodes come from the system heap, outside the accounting.
struct MemoryNode {
    void* pBlock;
    // Bytes charged for the block, overhead included. It never shrinks while the node lives, and
    // exactly this amount is taken off again on release.
    std::uint64_t qwRecord;
    MemoryNode* pNext;
};

// Added to the size of each recorded block: 100 bytes are charged as 124.
constexpr std::uint64_t kNodeOverhead = 24;

// Sizes and counters are 64-bit so that no block size wraps; the two
// reporting functions saturate at the 32-bit maximum.
MemoryNode* pFirst = nullptr;
std::uint64_t unMemoryUsage = 0;
std::uint64_t unMemoryUsageMax = 0;
std::mutex memoryLock;

// A plain cast would turn 0x100000005 into 5; this returns 0xFFFFFFFF instead.
unsigned int Saturate32(std::uint64_t v) {
    return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned int>(v);
}

constexpr size_t kProbeSize = 4096;
constexpr int kMapsLineSize = 2048;
constexpr int kMapsBufferSize = 2048;
constexpr int kFolderCacheSize = 320;

char strCurrentPath[kFolderCacheSize];
// 0 means that no folder is known yet. It is set only after a successful search, so a failed one
// is repeated on the next call.
int nStrPathLen = 0;

// End of the valid bytes in the caller's read buffer, kept between calls of
// the line reader (one per thread, so two readers never share it).
thread_local char* scpCharOfZeroTerminate = nullptr;

// A line of the maps file names the folder of our code when it is an
// executable mapping of a file whose address range holds the given address.
// Returns the folder's length (written to folder) or 0.
int FolderOfMapping(const char* line, std::uintptr_t address, char* folder, int folderSize) {
    // The blanks tie the match to the permissions column, and the slash test drops mappings
    // without a path, such as [vdso]. It also guarantees that the two slash searches further down
    // find something.
    if (std::strstr(line, " r-xp ") == nullptr || std::strchr(line, '/') == nullptr) {
        return 0;
    }
    const char* field = line;
    while (*field == ' ' || *field == '\t') {
        ++field;
    }
    const char* fieldEnd = field;
    while (*fieldEnd != 0 && *fieldEnd != ' ' && *fieldEnd != '\t') {
        ++fieldEnd;
    }
    const char* dash = nullptr;
    for (const char* c = field; c < fieldEnd; ++c) {
        if (*c == '-') {
            dash = c;
        }
    }
    if (dash == nullptr) {
        return 0;
    }
    char* parsedEnd = nullptr;
    const std::uintptr_t start = std::strtoull(field, &parsedEnd, 16);
    // strtoull stops at the first character that is not a hex digit, so stopping exactly at the
    // dash proves that the whole start address was read.
    if (parsedEnd != dash) {
        return 0;
    }
    const std::uintptr_t end = std::strtoull(dash + 1, &parsedEnd, 16);
    // The range is half open: for 1000-2000, address 0x1fff matches and 0x2000 does not.
    if (parsedEnd != fieldEnd || address < start || address >= end) {
        return 0;
    }
    const char* first = std::strchr(line, '/');
    const char* last = std::strrchr(line, '/');
    // Counts from the first slash through the last one: "/a/b/lib.so" gives 4 - 0 + 1 = 5, which
    // is "/a/b/".
    const int length = static_cast<int>(last - first) + 1;
    if (length >= folderSize) {
        return 0;
    }
    std::memcpy(folder, first, length);
    folder[length] = 0;
    return length;
}

// Reads at most bufSize - 1 bytes, leaving the caller room for a terminator. A read interrupted by
// a signal is repeated; end of data and a read error both come back as 0.
int ReadChunk(int fd, char* buf, int bufSize) {
    ssize_t n;
    do {
        n = read(fd, buf, static_cast<size_t>(bufSize - 1));
    } while (n < 0 && errno == EINTR);
    return n > 0 ? static_cast<int>(n) : 0;
}

// Does not check for space: the caller must have made sure that count characters and the
// terminator fit behind copied.
void Append(char* line, int& copied, const char* from, int count) {
    std::memcpy(line + copied, from, static_cast<size_t>(count));
    copied += count;
    line[copied] = 0;
}

} // namespace

long SetAllocFunctions(PTAllocFunction pAlloc, PTFreeFunction pFree, PTReallocFunction pRealloc,
                       PTGlobalSizeFunction pGlobalSize) {
    // A running library only causes a log line; the hooks are replaced all the same.
    if (GetInitializeStatus() > 0) {
        JPGLOG(1, "[%s:%d] %s Warning!!Should be called before InitializeLib() and after TerminateLib().\n");
    }
    pAllocFunction = pAlloc;
    pFreeFunction = pFree;
    pReallocFunction = pRealloc;
    pGlobalSizeFunction = pGlobalSize;
    return Hooks() == kAllHooks ? 1 : 0;
}

void* AllocateMemory(void* p, unsigned long size, unsigned long flags) {
    switch (Hooks()) {
    case kNoHooks:
        return AllocateMemoryInternal(p, size, flags & 0xFFFF);
    case kPartlySet:
        // Mixing hooks with the heap could hand a block to an allocator that did not create it, so
        // the request is refused.
        return nullptr;
    case kAllHooks:
        break;
    }
    void* result;
    if (p == nullptr) {
        JPGLOG(5, "[%s:%d] %s Allocate buffer with external user provided functions.\n");
        result = pAllocFunction(size);
    } else if (pGlobalSizeFunction(p) < size) {
        JPGLOG(5, "[%s:%d] %s Re-allocate buffer with external user provided functions.\n");
        result = pReallocFunction(p, size);
    } else {
        result = p;
    }
    // Leaving before the accounting keeps the record of p intact, since p is still a live block
    // when resizing fails.
    if (result == nullptr) {
        return nullptr;
    }
    if (flags & JPG_ALLOC_ZERO) {
        std::memset(result, 0, size);
    }
    if (AccountingOn()) {
        MemoryUsage_Add(p, result, size);
    }
    return result;
}

void* AllocateMemoryInternal(void* p, unsigned long size, unsigned long flags) {
    void* result;
    if (p == nullptr) {
        result = (flags & JPG_ALLOC_ZERO) ? std::calloc(1, size) : std::malloc(size);
    } else if (malloc_usable_size(p) < size) {
        result = std::realloc(p, size);
    } else {
        result = p;
    }
    if (result == nullptr) {
        return nullptr;
    }
    // calloc has already cleared a new block. A reused or resized one holds old bytes, and all of
    // the requested size is cleared: growing 100 to 200 bytes with the flag loses the first 100
    // too.
    if (p != nullptr && (flags & JPG_ALLOC_ZERO)) {
        std::memset(result, 0, size);
    }
    if (AccountingOn()) {
        MemoryUsage_Add(p, result, size);
    }
    return result;
}

long FreeMemory(void* pBlock) {
    switch (Hooks()) {
    case kNoHooks:
        FreeMemoryInternal(pBlock);
        break;
    case kAllHooks:
        if (pBlock != nullptr) {
            // The record goes before the block does. Once freed, the address may be given to
            // another thread, whose new record could then be mistaken for this one.
            if (AccountingOn()) {
                MemoryUsage_Sub(pBlock);
            }
            JPGLOG(5, "[%s:%d] %s Free buffer with external user provided functions.\n");
            pFreeFunction(pBlock);
        }
        break;
    case kPartlySet:
        break;
    }
    return 0;
}

long FreeMemoryInternal(void* p) {
    if (p == nullptr) {
        return 0;
    }
    if (AccountingOn()) {
        MemoryUsage_Sub(p);
    }
    std::free(p);
    return 0;
}

void MemoryUsage_Add(void* pOld, void* pNew, unsigned long size) {
    bool noNode = false;
    {
        std::lock_guard<std::mutex> guard(memoryLock);
        MemoryNode* node = nullptr;
        MemoryNode* tail = nullptr;
        // Finds the record to update, or else ends with tail on the last node for appending. With
        // pOld null nothing can match, so the walk covers the whole list and its cost grows with
        // the number of recorded blocks.
        for (MemoryNode* n = pFirst; n != nullptr; n = n->pNext) {
            if (pOld != nullptr && n->pBlock == pOld) {
                node = n;
                break;
            }
            tail = n;
        }
        if (node == nullptr) {
            // Taken straight from malloc: AllocateMemoryInternal would come back here and block on
            // memoryLock, which this thread already holds.
            node = static_cast<MemoryNode*>(std::malloc(sizeof(MemoryNode)));
            if (node != nullptr) {
                *node = MemoryNode{nullptr, 0, nullptr};
                (tail != nullptr ? tail->pNext : pFirst) = node;
            }
        }
        if (node != nullptr) {
            const std::uint64_t wanted = static_cast<std::uint64_t>(size) + kNodeOverhead;
            // A block of 100 bytes has the record 124. Reused for 60 it wants 84, so the increment
            // is 0; resized to 200 it wants 224, so 100 is added.
            const std::uint64_t increment = wanted > node->qwRecord ? wanted - node->qwRecord : 0;
            node->pBlock = pNew;
            node->qwRecord += increment;
            unMemoryUsage += increment;
            if (unMemoryUsage > unMemoryUsageMax) {
                unMemoryUsageMax = unMemoryUsage;
            }
        } else {
            noNode = true;
        }
    }
    // Logging opens and writes a file, so it waits until the lock is released.
    if (noNode) {
        JPGLOG(1, "[%s:%d] %s Warning!!Memory allocation failed on MemoryUsage.\n");
    }
}

// An address without a record, such as a block allocated while accounting was off, leaves list and
// counters unchanged.
void MemoryUsage_Sub(void* p) {
    std::lock_guard<std::mutex> guard(memoryLock);
    MemoryNode* previous = nullptr;
    for (MemoryNode* n = pFirst; n != nullptr; previous = n, n = n->pNext) {
        if (n->pBlock == p) {
            // Stops at 0, because an unsigned subtraction below it would wrap to a huge value.
            unMemoryUsage = unMemoryUsage > n->qwRecord ? unMemoryUsage - n->qwRecord : 0;
            (previous != nullptr ? previous->pNext : pFirst) = n->pNext;
            std::free(n);
            return;
        }
    }
}

// Drops only the records; the blocks stay allocated, and releasing them later finds no node and
// subtracts nothing.
void MemoryUsage_Reset() {
    std::lock_guard<std::mutex> guard(memoryLock);
    while (pFirst != nullptr) {
        MemoryNode* next = pFirst->pNext;
        std::free(pFirst);
        pFirst = next;
    }
    unMemoryUsage = 0;
    unMemoryUsageMax = 0;
}

unsigned int MemoryUsage_Current() {
    std::lock_guard<std::mutex> guard(memoryLock);
    return Saturate32(unMemoryUsage);
}

unsigned int MemoryUsage_Max() {
    std::lock_guard<std::mutex> guard(memoryLock);
    return Saturate32(unMemoryUsageMax);
}

long MemoryAllocationTest(void* pBuffer, long* pStatus) {
    long message = PT_MSG_OK;
    long status = PT_STATUS_OK;
    JPGLOG(1, "[%s:%d] %s In\n");
    // Only the level bits count here: a debug word with nothing but flag bits set skips the probe
    // and reports OK.
    if ((nDebugLevel.load(std::memory_order_relaxed) & JPG_DBG_LEVEL_MASK) != 0) {
        if (pBuffer != nullptr) {
            JPGLOG(2, "[%s:%d] %s In: Testing to read from pBuffer, pBuffer=%p\n", pBuffer);
        }
        JPGLOG(2, "[%s:%d] %s In: Memory allocation testing...\n");
        // Goes to the system heap directly, so the result says nothing about user hooks.
        void* probe = AllocateMemoryInternal(nullptr, kProbeSize, 0);
        if (probe == nullptr) {
            JPGLOG(1, "[%s:%d] %s : Exception!!Critical issue!!Memory Test - Failed!!\n");
            message = PT_MSG_CRITICAL;
            status = PT_STATUS_MEMORY_TEST;
        }
        FreeMemoryInternal(probe);
    }
    JPGLOG(1, "[%s:%d] %s Out: Memory Test - Msg=%d, Status=%d\n", static_cast<int>(message),
           static_cast<int>(status));
    if (pStatus != nullptr) {
        *pStatus = status;
    }
    return message;
}

int GetCurrentPath(int size, char* buf) {
    if (size <= 0 || buf == nullptr) {
        return 0;
    }
    // Every later failure return thus leaves an empty string in buf.
    buf[0] = 0;
    if (nStrPathLen <= 0) {
        const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return 0;
        }
        // The address of this very function serves as the search key, since it lies in the
        // executable mapping of the library's code.
        const auto self = reinterpret_cast<std::uintptr_t>(&GetCurrentPath);
        char line[kMapsLineSize];
        char readBuffer[kMapsBufferSize];
        char* cursor = nullptr;
        int length = 0;
        while (length == 0 && PTGetLineFromAFileDescriptor(fd, line, sizeof line, readBuffer,
                                                           sizeof readBuffer, &cursor) == 0) {
            length = FolderOfMapping(line, self, strCurrentPath, kFolderCacheSize);
        }
        close(fd);
        if (length == 0) {
            return 0;
        }
        nStrPathLen = length;
    }
    // Equality fails too, because the terminator needs a byte: a folder of 10 characters needs a
    // size of 11.
    if (nStrPathLen >= size) {
        return 0;
    }
    std::memcpy(buf, strCurrentPath, static_cast<size_t>(nStrPathLen) + 1);
    return nStrPathLen;
}

// The end mark belongs to the thread, not to the descriptor, so one thread must finish reading one
// descriptor before starting another. The caller must also keep buf and cursor untouched between
// calls.
int PTGetLineFromAFileDescriptor(int fd, char* line, int lineSize, char* buf, int bufSize, char** cursor) {
    if (line == nullptr || lineSize < 1 || buf == nullptr || bufSize < 2 || cursor == nullptr) {
        if (line != nullptr && lineSize >= 1) {
            line[0] = 0;
        }
        return -1;
    }
    line[0] = 0;
    // A null cursor starts a new read and discards the end mark that an earlier one may have left.
    if (*cursor == nullptr) {
        scpCharOfZeroTerminate = nullptr;
    }
    if (*cursor == nullptr || *cursor == scpCharOfZeroTerminate) {
        const int count = ReadChunk(fd, buf, bufSize);
        if (count == 0) {
            return -1;
        }
        buf[count] = 0;
        *cursor = buf;
        scpCharOfZeroTerminate = buf + count;
    }
    int copied = 0;
    for (;;) {
        // Characters that still fit, one byte being kept for the terminator.
        const int room = lineSize - 1 - copied;
        const int rest = static_cast<int>(scpCharOfZeroTerminate - *cursor);
        const char* newline = static_cast<const char*>(std::memchr(*cursor, '\n', static_cast<size_t>(rest)));
        if (newline != nullptr && newline - *cursor <= room) {
            Append(line, copied, *cursor, static_cast<int>(newline - *cursor));
            *cursor = const_cast<char*>(newline) + 1;
            return 0;
        }
        // The line does not fit, so a full piece is delivered and the cursor stays inside the
        // line. With lineSize 5, "abcdefg" comes back as "abcd" and then "efg".
        if (newline != nullptr || rest > room) {
            Append(line, copied, *cursor, room);
            *cursor += room;
            return 0;
        }
        // The tail of the buffer must be saved before the next read overwrites it; the loop then
        // continues the same line.
        Append(line, copied, *cursor, rest);
        const int count = ReadChunk(fd, buf, bufSize);
        // The data ended without a newline: what was gathered is delivered now, and the null
        // cursor makes the next call read again and return -1.
        if (count == 0) {
            *cursor = nullptr;
            scpCharOfZeroTerminate = nullptr;
            return 0;
        }
        buf[count] = 0;
        *cursor = buf;
        scpCharOfZeroTerminate = buf + count;
    }
}

void SetFixedFolder(const char* path) {
    // Null keeps the present folder. DebugPath itself is skipped because snprintf must not copy a
    // buffer onto itself; the folder is still created below.
    if (path != nullptr && path != DebugPath) {
        std::snprintf(DebugPath, sizeof DebugPath, "%s", path);
    }
    if (DebugPath[0] != 0 && nDebugLevel.load(std::memory_order_relaxed) != 0) {
        // Creates only the last part of the path, so its parent must exist, and the process umask
        // narrows the mode.
        mkdir(DebugPath, 0777); // an existing folder is no error
    }
}

void SetPixelTroveINIPath(void) {}
