/*
 * Moves bytes from a writing thread to a reading thread in first-in, first-out order, held either
 * in a ring of equal memory blocks that can grow or in one temporary file of fixed size. Write and
 * ReadBytes wait under PipeMutex for room or data, copy with the mutex released, then take it
 * again to publish the new positions and sizes. Until that last step, bytes being written are not
 * yet data and bytes being read are not yet free, so the two copies do not meet. Under the mutex,
 * qTotalBufferSize equals qFreeSize plus qDataSize. A failure or an abort ends the waits, which
 * then return false.
 */
#include "CExtPipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "CScannerManagerScannerItem.h"
#include "dbg.h"

namespace {

constexpr u32 kLogLevel = 2;
// The largest multiple of the block size that fits an i64. Dividing first drops the remainder, so
// the product cannot overflow.
constexpr i64 kLargestSize = (std::numeric_limits<i64>::max() / CExtPipe::kBlockSize) * CExtPipe::kBlockSize;

// A size rounded up to whole blocks; a multiple of the block size gains one
// block. Negative sizes count as 0, sizes near the top of the range are held
// at the largest multiple.
i64 RoundToBlocks(long long size) {
    // The division drops a part block and the + 1 at the end makes up for it: a size of 0 gives
    // one block, two and a half blocks give three, and exactly two blocks also give three.
    const i64 blocks = size < 0 ? 0 : size / CExtPipe::kBlockSize;
    // Tested with >= because the + 1 below would carry a size at the limit past the largest
    // multiple.
    if (blocks >= kLargestSize / CExtPipe::kBlockSize) {
        return kLargestSize;
    }
    return (blocks + 1) * CExtPipe::kBlockSize;
}

// Tests by subtraction because the sum itself could wrap. With b = 3 and a one below the maximum,
// a is above the maximum minus 3, so the maximum is returned.
u64 SaturatingAdd(u64 a, u64 b) {
    return a > std::numeric_limits<u64>::max() - b ? std::numeric_limits<u64>::max() : a + b;
}

// The folder for temporary files: TMPDIR when it names an absolute path,
// else /tmp.
const char* TempFolder() {
    // An empty or relative TMPDIR fails the test of the first character, so the folder does not
    // depend on the current directory.
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && dir[0] == '/' ? dir : "/tmp";
}

// A new temporary file that no other process can open by name: an unnamed
// file in the folder, or, where the file system has none, a file made with a
// unique name under O_EXCL and unlinked at once.
FILE* OpenTempFile() {
    const char* dir = TempFolder();
    // O_TMPFILE takes the folder, not a file name. Together with it, O_EXCL keeps the file from
    // being linked to a name later.
    int fd = open(dir, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        char path[4096];
        int n = std::snprintf(path, sizeof path, "%s/tldrvpipeXXXXXX", dir);
        // A result as large as the buffer means that the path was cut, and a cut path could lack
        // the XXXXXX that mkostemp needs at its end.
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) {
            return nullptr;
        }
        fd = mkostemp(path, O_CLOEXEC);
        if (fd < 0) {
            return nullptr;
        }
        // The open descriptor keeps the data alive without the name, so from here on nothing stays
        // in the folder if the process dies.
        unlink(path);
    }
    FILE* file = fdopen(fd, "w+b");
    // fdopen takes over the descriptor only when it succeeds; after a failure it must be closed
    // here.
    if (file == nullptr) {
        close(fd);
    }
    return file;
}

// Returns a block that is not yet in the ring: pNext is null until the caller links it. Lack of
// memory gives null instead of an exception, so that Write can wait and try again where Reset
// throws.
PipeBlockNode* NewNode(i64 blockSize) {
    auto* node = new (std::nothrow) PipeBlockNode{nullptr, nullptr};
    if (node == nullptr) {
        return nullptr;
    }
    node->pData = new (std::nothrow) u8[static_cast<std::size_t>(blockSize)];
    if (node->pData == nullptr) {
        delete node;
        return nullptr;
    }
    return node;
}

void DeleteNode(PipeBlockNode* node) {
    delete[] node->pData;
    delete node;
}

} // namespace

// A null item gives a hard limit of 0 and so a memory threshold of 0. Reset then takes disk mode,
// because the minimum is at least one block. Throws std::bad_alloc when a lock, a condition or the
// storage cannot be made.
CExtPipe::CExtPipe(const CScannerManagerScannerItem* item, long long min, long long max) {
    dwMemoryDivider = item != nullptr ? item->dwPipeDivisor : 0;
    qDiskModeHardLimit = item != nullptr ? item->qwPipeDiskModeHardLimit : 0;
    InitialThresholdValues();
    // All four are set to invalid before the first creation, because the handler below destroys
    // all four whichever creation failed.
    InitialInvalidTlMutex(&PipeMutex);
    InitialInvalidTlCondition(&DataReadyCondition);
    InitialInvalidTlCondition(&FreeReadyCondition);
    InitialInvalidTlCriticalSection(&MappingFileCriticalSection);
    try {
        if (!CreateTlMutex(&PipeMutex) || !CreateTlCondition(&DataReadyCondition) ||
            !CreateTlCondition(&FreeReadyCondition) ||
            !CreateTlCriticalSection(&MappingFileCriticalSection)) {
            throw std::bad_alloc();
        }
        Reset(min, max);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so everything built
        // so far is released here.
        DeleteBuffer();
        DestroyTlCriticalSection(&MappingFileCriticalSection);
        DestroyTlCondition(&FreeReadyCondition);
        DestroyTlCondition(&DataReadyCondition);
        DestroyTlMutex(&PipeMutex);
        throw;
    }
}

CExtPipe::~CExtPipe() {
    DeleteBuffer();
    DestroyTlMutex(&PipeMutex);
    DestroyTlCondition(&DataReadyCondition);
    DestroyTlCondition(&FreeReadyCondition);
    DestroyTlCriticalSection(&MappingFileCriticalSection);
}

// The low 32 bits of the address, used to tell pipes apart in the log; two pipes could share the
// value.
u32 CExtPipe::LogId() const {
    return static_cast<u32>(reinterpret_cast<std::uintptr_t>(this));
}

// Turns free memory plus buffers plus page cache, which the kernel lists in units of 1024 bytes,
// into a byte limit, held at hardLimit. With MemFree 1000, Buffers 200, Cached 300 and divider 4,
// the sum is 1500, the factor 256 and the result 384000, unless hardLimit is lower.
i64 CExtPipe::ComputeMemoryThreshold(FILE* meminfo, u32 divider, u64 hardLimit) {
    bool haveMemFree = false;
    u64 memFree = 0;
    u64 buffers = 0;
    u64 cached = 0;
    if (meminfo != nullptr) {
        char line[256];
        while (std::fgets(line, sizeof line, meminfo) != nullptr) {
            char key[64];
            unsigned long long value = 0;
            if (std::sscanf(line, "%63s %llu", key, &value) != 2) {
                continue;
            }
            // The keys are compared whole, colon included, so a line such as SwapCached: does not
            // count as Cached:.
            if (std::strcmp(key, "MemFree:") == 0) {
                memFree = value;
                haveMemFree = true;
            } else if (std::strcmp(key, "Buffers:") == 0) {
                buffers = value;
            } else if (std::strcmp(key, "Cached:") == 0) {
                cached = value;
            }
        }
    }
    // Without the file or its MemFree line the sum stays at the maximum, and hardLimit alone
    // decides as long as the factor is not 0.
    u64 sum = std::numeric_limits<u64>::max();
    if (haveMemFree) {
        sum = SaturatingAdd(SaturatingAdd(memFree, buffers), cached);
    }
    // Joins the step from 1024-byte units to bytes with the division. Divider 3 gives 341 and
    // divider 0 counts as 1. A divider above 1024 gives 0, which makes the threshold 0 and leads
    // to disk mode.
    const u32 factor = 1024u / (divider != 0 ? divider : 1u);
    u64 threshold = 0;
    if (factor != 0) {
        threshold =
            sum > std::numeric_limits<u64>::max() / factor ? std::numeric_limits<u64>::max() : sum * factor;
    }
    const u64 capped = std::min(threshold, hardLimit);
    return capped > static_cast<u64>(std::numeric_limits<i64>::max()) ? std::numeric_limits<i64>::max()
                                                                      : static_cast<i64>(capped);
}

void CExtPipe::InitialThresholdValues() {
    // The e in the mode keeps the descriptor from passing to a program started by exec.
    FILE* meminfo = std::fopen("/proc/meminfo", "re");
    qMemoryThreshold = ComputeMemoryThreshold(meminfo, dwMemoryDivider, qDiskModeHardLimit);
    if (meminfo != nullptr) {
        std::fclose(meminfo);
    }
}

// Takes new limits and rebuilds the storage. A maximum below the minimum is raised to it, since
// the growth and usage sums rely on the minimum not being above the maximum.
bool CExtPipe::Reset(long long min, long long max) {
    qRequestedMinimum = min;
    i64 maxSize = RoundToBlocks(max);
    const i64 minSize = RoundToBlocks(min);
    if (maxSize < minSize) {
        maxSize = minSize;
    }
    qMinimizeAllocateSize = minSize;
    qMaximumAllocateSize = maxSize;
    DbgPrintf(kLogLevel, "Pipe=%x Allocate size = %lld ~ %lld", LogId(), static_cast<long long>(minSize),
              static_cast<long long>(maxSize));
    return Reset();
}

// Empties the pipe and rebuilds its storage from the present limits. It takes no lock and frees
// the blocks, so neither side may be using the pipe. An earlier failure or abort is cleared, but
// dwMaximumPageCount is kept. After an exception there is no storage, and Write and ReadBytes
// return false for sizes above 0.
bool CExtPipe::Reset() {
    dwCurrentPageCount = 0;
    dwWaitPageCount = 0;
    dwEarlyDecreaseCount = 0;
    DeleteBuffer();
    blFailed = 0;
    blAborted = 0;
    blReaderCopying = 0;
    blEnlargeWaiting = 0;
    qReadWaitSize = 0;
    qWriteWaitSize = 0;
    qDataSize = 0;
    // Memory mode needs a threshold that covers the minimum. Raising the minimum to the maximum
    // keeps the choice stable: a later Reset() without new limits compares the threshold with a
    // value that is no smaller and takes disk mode again.
    if (qMemoryThreshold < qMinimizeAllocateSize) {
        qMinimizeAllocateSize = qMaximumAllocateSize;
        DbgPrintf(kLogLevel, "  !!! disk mode");
        // The whole file counts as one block, so Copy wraps from its end to its start with the
        // same offset arithmetic as in memory.
        qBlockSize = qMaximumAllocateSize;
        if (!CreateMappingFile()) {
            DbgPrintf(kLogLevel, "Pipe=%x temporary file cannot be created (errno %d)", LogId(), errno);
            throw std::bad_alloc();
        }
        qTotalBufferSize = qMaximumAllocateSize;
        qFreeSize = qMaximumAllocateSize;
    } else {
        // The threshold need not be a multiple of the block size, and Write adds whole blocks
        // while the total is below this limit. A limit of two and a half blocks therefore lets the
        // ring reach three.
        qMaximumAllocateSize = std::min(qMemoryThreshold, qMaximumAllocateSize);
        DbgPrintf(kLogLevel, "  !!! memory mode");
        qBlockSize = kBlockSize;
        PipeBlockNode* first = NewNode(qBlockSize);
        PipeBlockNode* second = first != nullptr ? NewNode(qBlockSize) : nullptr;
        // A single block is not a ring yet, and FreeRing follows the links until it is back at the
        // head, so the first block is deleted directly.
        if (second == nullptr) {
            if (first != nullptr) {
                DeleteNode(first);
            }
            throw std::bad_alloc();
        }
        first->pNext = second;
        second->pNext = first;
        pHeadBlock = first;
        qTotalBufferSize = 2 * qBlockSize;
        // Two blocks exist whatever the minimum is; a minimum of five blocks adds three more.
        // Their order does not matter while all are empty.
        while (qTotalBufferSize < qMinimizeAllocateSize) {
            PipeBlockNode* node = NewNode(qBlockSize);
            if (node == nullptr) {
                FreeRing();
                qTotalBufferSize = 0;
                throw std::bad_alloc();
            }
            node->pNext = pHeadBlock->pNext;
            pHeadBlock->pNext = node;
            qTotalBufferSize += qBlockSize;
        }
        qFreeSize = qTotalBufferSize;
    }
    // Equal positions can mean an empty or a full pipe; qFreeSize tells the two apart, here by
    // being the whole total.
    pReadBlock = pHeadBlock;
    pWriteBlock = pHeadBlock;
    qReadOffset = 0;
    qWriteOffset = 0;
    DbgPrintf(kLogLevel, "Pipe=%x Reset Total=%lld Free=%lld Data=%lld", LogId(),
              static_cast<long long>(qTotalBufferSize), static_cast<long long>(qFreeSize),
              static_cast<long long>(qDataSize));
    return true;
}

void CExtPipe::FreeRing() {
    if (pHeadBlock == nullptr) {
        return;
    }
    // The head goes last because its address is the end mark of the loop.
    PipeBlockNode* node = pHeadBlock->pNext;
    while (node != pHeadBlock) {
        PipeBlockNode* next = node->pNext;
        DeleteNode(node);
        node = next;
    }
    DeleteNode(pHeadBlock);
    pHeadBlock = nullptr;
}

// Releases the storage of either mode and sets the sizes to 0. The failure flags and the wait
// sizes are left to Reset.
void CExtPipe::DeleteBuffer() {
    FreeRing();
    CloseMappingFile();
    pReadBlock = nullptr;
    pWriteBlock = nullptr;
    qReadOffset = 0;
    qWriteOffset = 0;
    qTotalBufferSize = 0;
    qFreeSize = 0;
    qDataSize = 0;
}

bool CExtPipe::CreateMappingFile() {
    CloseMappingFile();
    pMappingFile = OpenTempFile();
    if (pMappingFile == nullptr) {
        return false;
    }
    blDiskMode = 1;
    return true;
}

void CExtPipe::CloseMappingFile() {
    if (pMappingFile != nullptr) {
        std::fclose(pMappingFile);
        pMappingFile = nullptr;
    }
    // With the flag cleared and no ring, Write and ReadBytes recognise a pipe without storage.
    blDiskMode = 0;
}

bool CExtPipe::ReadMappingFile(u8* buf, long long size, long long offset) {
    // Reader and writer copy outside PipeMutex but share one stream with one file position, so the
    // seek and the transfer must happen as one step under this lock.
    TlCriticalSectionLock lock(&MappingFileCriticalSection);
    if (pMappingFile == nullptr || size <= 0 || offset < 0) {
        return false;
    }
    // The bytes are requested as one item of the full size, so a short read gives 0 and counts as
    // a failure. The seek is also what C requires between a write and a read on the same stream.
    return fseeko(pMappingFile, offset, SEEK_SET) == 0 &&
           std::fread(buf, static_cast<std::size_t>(size), 1, pMappingFile) == 1;
}

bool CExtPipe::WriteMappingFile(const u8* buf, long long size, long long offset) {
    TlCriticalSectionLock lock(&MappingFileCriticalSection);
    if (pMappingFile == nullptr || size <= 0 || offset < 0) {
        return false;
    }
    // Flushed at once, so that a full disk shows here and not at a later
    // access of the reader.
    return fseeko(pMappingFile, offset, SEEK_SET) == 0 &&
           std::fwrite(buf, static_cast<std::size_t>(size), 1, pMappingFile) == 1 &&
           std::fflush(pMappingFile) == 0;
}

// Moves n bytes from pos into out, or from in to pos, and leaves pos behind the last byte; with
// both null it only advances pos. It works in pieces that end at a block border: with blocks of
// 100 bytes, offset 80 and n = 50, it copies 20, steps to the next block, copies 30 and stops at
// offset 30. Callers pass a local position and store it only after success, so a failed copy does
// not move the pipe's own positions.
bool CExtPipe::Copy(Position& pos, u8* out, const u8* in, i64 n) {
    while (n > 0) {
        const i64 chunk = std::min(n, qBlockSize - pos.qOffset);
        if (out != nullptr || in != nullptr) {
            if (blDiskMode) {
                const bool ok = out != nullptr ? ReadMappingFile(out, chunk, pos.qOffset)
                                               : WriteMappingFile(in, chunk, pos.qOffset);
                if (!ok) {
                    return false;
                }
            } else if (out != nullptr) {
                std::memcpy(out, pos.pBlock->pData + pos.qOffset, static_cast<std::size_t>(chunk));
            } else {
                std::memcpy(pos.pBlock->pData + pos.qOffset, in, static_cast<std::size_t>(chunk));
            }
            if (out != nullptr) {
                out += chunk;
            } else {
                in += chunk;
            }
        }
        n -= chunk;
        pos.qOffset += chunk;
        // Stepping on at once keeps the offset below qBlockSize between calls, so a full block
        // never appears as a position at its end.
        if (pos.qOffset == qBlockSize) {
            pos.pBlock = blDiskMode ? nullptr : pos.pBlock->pNext;
            pos.qOffset = 0;
        }
    }
    return true;
}

// Needs PipeMutex and a ring in which no unread data crosses the link behind the write block;
// otherwise the empty block would land in the middle of the data.
bool CExtPipe::InsertBlockAfterWriteBlock() {
    PipeBlockNode* node = NewNode(qBlockSize);
    if (node == nullptr) {
        return false;
    }
    node->pNext = pWriteBlock->pNext;
    pWriteBlock->pNext = node;
    qTotalBufferSize += qBlockSize;
    qFreeSize += qBlockSize;
    return true;
}

bool CExtPipe::MoveReadTailToNewBlock() {
    // The write block also holds the oldest unread bytes, behind the write
    // position: every link of the ring lies inside unread data. The oldest
    // bytes move to a new block placed after the write block, which becomes
    // the read block; their old place and the new block's head are free.
    PipeBlockNode* node = NewNode(qBlockSize);
    if (node == nullptr) {
        return false;
    }
    // The bytes keep their offset, so qReadOffset stays valid. With blocks of 100, write offset 30
    // and read offset 70, the 30 bytes from 70 on move. Free space was 40 and becomes 140: 70
    // bytes left in the old block and 70 at the head of the new one.
    std::memcpy(node->pData + qReadOffset, pReadBlock->pData + qReadOffset,
                static_cast<std::size_t>(qBlockSize - qReadOffset));
    node->pNext = pWriteBlock->pNext;
    pWriteBlock->pNext = node;
    pReadBlock = node;
    qTotalBufferSize += qBlockSize;
    qFreeSize += qBlockSize;
    return true;
}

// Needs PipeMutex held and releases it. The fixed result lets a caller fail and return in one
// statement.
bool CExtPipe::FailAndUnlock() {
    bool wakeReader = false;
    bool wakeWriter = false;
    FailLocked(&wakeReader, &wakeWriter);
    UnlockTlMutex(&PipeMutex);
    Wake(wakeReader, wakeWriter);
    return false;
}

// Both conditions are tested together because Read and DecreasePageCount each change one of them,
// and whichever completes the pair must wake the writer. A dwWaitPageCount of 0 means that no page
// limit is being waited for.
bool CExtPipe::WriterMayRelease() const {
    return qFreeSize >= qWriteWaitSize && (dwWaitPageCount == 0 || dwCurrentPageCount <= dwWaitPageCount);
}

// Puts in all size bytes or none that the reader can see. It first grows the ring, then waits for
// the reader if there is still too little room, and repeats both until the bytes fit. False means
// that the pipe has failed or was aborted, or has no storage.
bool CExtPipe::Write(u32 size, const u8* buf) {
    if (size == 0) {
        return true;
    }
    const i64 need = size;
    LockTlMutex(&PipeMutex);
    DbgPrintf(kLogLevel, "Pipe=%x Write Total=%lld Free=%lld Data=%lld", LogId(),
              static_cast<long long>(qTotalBufferSize), static_cast<long long>(qFreeSize),
              static_cast<long long>(qDataSize));
    if (Ended() || (!blDiskMode && pHeadBlock == nullptr)) {
        UnlockTlMutex(&PipeMutex);
        return false;
    }
    for (;;) {
        bool layoutBlocked = false;
        bool allocationFailed = false;
        while (qTotalBufferSize < qMaximumAllocateSize) {
            const bool readAhead =
                pWriteBlock == pReadBlock &&
                (qWriteOffset < qReadOffset || (qWriteOffset == qReadOffset && qFreeSize == 0));
            // Here the free space is just the gap between the write and read offsets, and the data
            // runs on over the link to the next block. A write that fits the gap goes ahead; for a
            // larger one no block can be inserted yet.
            if (readAhead && qReadOffset - qWriteOffset < need) {
                DbgPrintf(kLogLevel,
                          "Pipe=%x write & read in same block %x, Write offset %lld Read offset %lld data "
                          "size %lld",
                          LogId(), static_cast<u32>(reinterpret_cast<std::uintptr_t>(pWriteBlock)),
                          static_cast<long long>(qWriteOffset), static_cast<long long>(qReadOffset),
                          static_cast<long long>(qDataSize));
                DbgPrintf(kLogLevel,
                          "graw size skipped (Need wait), write & read in same block and may overran "
                          "existed data");
                layoutBlocked = true;
                break;
            }
            // When the next block is the read block, a write that would reach the end of the write
            // block already calls for growth: with blocks of 100, write offset 40 and need 60, a
            // block is added even if the free space would do. This keeps the write position from
            // stepping into the read block, where growth is blocked.
            const bool grow =
                pWriteBlock->pNext != pReadBlock ? need > qFreeSize : need >= qBlockSize - qWriteOffset;
            if (!grow) {
                break;
            }
            if (!InsertBlockAfterWriteBlock()) {
                allocationFailed = true;
                break;
            }
            DbgPrintf(kLogLevel, "Pipe=%x Write graw size Total=%lld Free=%lld Data=%lld", LogId(),
                      static_cast<long long>(qTotalBufferSize), static_cast<long long>(qFreeSize),
                      static_cast<long long>(qDataSize));
        }
        if (qFreeSize >= need) {
            break;
        }
        // Wait for the reader. Growth put off by the ring's layout is tried
        // again once the reader has left the write block; growth that failed
        // is tried again once the pipe is empty. A write that not even an
        // empty, fully grown pipe can take fails instead of waiting forever.
        i64 waitSize = need;
        // Waits only until the reader has finished this block. With blocks of 100, write offset
        // 30, read offset 70 and need 90, the free space is 40 and the wait is for 70, not 90; the
        // next pass can then insert a block.
        if (layoutBlocked) {
            waitSize = std::min(need, qFreeSize + (qBlockSize - qReadOffset));
        } else if (need > qTotalBufferSize) {
            if (!allocationFailed || qDataSize == 0) {
                DbgPrintf(kLogLevel, "Pipe=%x Write size=%lld exceeds the pipe (Total=%lld)", LogId(),
                          static_cast<long long>(need), static_cast<long long>(qTotalBufferSize));
                return FailAndUnlock();
            }
            // Growth failed for lack of memory, so this waits for an empty pipe and then tries to
            // grow again.
            waitSize = qTotalBufferSize;
        }
        if (blHolding != 0 && !layoutBlocked) {
            // A holding pipe is read only after another page; waiting for
            // its reader would stop its writer for good.
            DbgPrintf(kLogLevel, "Pipe=%x holding pipe cannot take size=%lld (Total=%lld)", LogId(),
                      static_cast<long long>(need), static_cast<long long>(qTotalBufferSize));
            return FailAndUnlock();
        }
        // Whoever frees the room clears qWriteWaitSize before signalling, so it is set anew on
        // each pass. After the wait the outer loop checks growth and room again from the start.
        while (qFreeSize < waitSize && !Ended()) {
            qWriteWaitSize = waitSize;
            DbgPrintf(kLogLevel, "Pipe=%x Need to wait free for size=%lld", LogId(),
                      static_cast<long long>(waitSize));
            WaitTlCondition(&FreeReadyCondition, &PipeMutex);
        }
        qWriteWaitSize = 0;
        if (Ended()) {
            UnlockTlMutex(&PipeMutex);
            return false;
        }
    }
    // The copy may run without the mutex because its target is still counted as free, and
    // ReadBytes takes no more than qDataSize.
    Position pos{pWriteBlock, qWriteOffset};
    UnlockTlMutex(&PipeMutex);

    DbgPrintf(kLogLevel, "Pipe=%x start to write data", LogId());
    const bool copied = Copy(pos, nullptr, buf, need);

    LockTlMutex(&PipeMutex);
    bool wakeReader = false;
    bool wakeWriter = false;
    if (!copied) {
        DbgPrintf(kLogLevel, "Pipe=%x temporary file write failed (errno %d)", LogId(), errno);
        FailLocked(&wakeReader, &wakeWriter);
    } else {
        qDataSize += need;
        qFreeSize -= need;
        pWriteBlock = pos.pBlock;
        qWriteOffset = pos.qOffset;
        DbgPrintf(kLogLevel, "Pipe=%x Write after write free space Total=%lld Free=%lld Data=%lld", LogId(),
                  static_cast<long long>(qTotalBufferSize), static_cast<long long>(qFreeSize),
                  static_cast<long long>(qDataSize));
        DbgPrintf(kLogLevel, "Pipe=%x Write read wait size=%lld", LogId(),
                  static_cast<long long>(qReadWaitSize));
        // The reader is woken only when its whole request is there, not for each part that
        // arrives.
        if (qReadWaitSize != 0 && qDataSize >= qReadWaitSize) {
            qReadWaitSize = 0;
            DbgPrintf(kLogLevel, "Pipe=%x Set read data ready", LogId());
            wakeReader = true;
        }
    }
    UnlockTlMutex(&PipeMutex);
    Wake(wakeReader, wakeWriter);
    return copied;
}

bool CExtPipe::ReadCanNeverComplete(u32 size) const {
    // A disk-mode pipe never grows; a memory ring may still grow by the writer.
    return blDiskMode && static_cast<i64>(size) > qTotalBufferSize;
}

bool CExtPipe::Read(u32 size, u8* buf) {
    return ReadBytes(size, buf, true);
}

bool CExtPipe::ReadNoWait(u32 size, u8* buf) {
    return ReadBytes(size, buf, false);
}

// Takes exactly size bytes or none. With wait false, too little data returns false at once and
// leaves the pipe usable, so the call can be repeated.
bool CExtPipe::ReadBytes(u32 size, u8* buf, bool wait) {
    if (size == 0) {
        return true;
    }
    const i64 need = size;
    LockTlMutex(&PipeMutex);
    DbgPrintf(kLogLevel, "Pipe=%x Read Total=%lld Free=%lld Data=%lld", LogId(),
              static_cast<long long>(qTotalBufferSize), static_cast<long long>(qFreeSize),
              static_cast<long long>(qDataSize));
    // Only an abort is refused at this point. After a failure, a read that is fully covered by
    // data already in the pipe still goes through.
    if (blAborted) {
        UnlockTlMutex(&PipeMutex);
        return false;
    }
    if ((!blDiskMode && pHeadBlock == nullptr) || ReadCanNeverComplete(size)) {
        DbgPrintf(kLogLevel, "Pipe=%x Read size=%lld exceeds the pipe (Total=%lld)", LogId(),
                  static_cast<long long>(need), static_cast<long long>(qTotalBufferSize));
        return FailAndUnlock();
    }
    while (qDataSize < need) {
        if (!wait || Ended()) {
            qReadWaitSize = 0;
            UnlockTlMutex(&PipeMutex);
            DbgPrintf(kLogLevel, "Not enough data for read package header!!");
            return false;
        }
        qReadWaitSize = need;
        WaitTlCondition(&DataReadyCondition, &PipeMutex);
    }
    qReadWaitSize = 0;
    // The bytes stay counted as data until the copy is done, so the writer cannot reuse their
    // place. blReaderCopying also tells EnlargeBuffer not to move them meanwhile.
    Position pos{pReadBlock, qReadOffset};
    blReaderCopying = 1;
    UnlockTlMutex(&PipeMutex);

    const bool copied = Copy(pos, buf, nullptr, need);

    LockTlMutex(&PipeMutex);
    blReaderCopying = 0;
    bool wakeReader = false;
    // A waiting EnlargeBuffer is woken whatever the amount of free space, because it waits for the
    // end of the copy and not for room.
    bool wakeWriter = blEnlargeWaiting != 0;
    blEnlargeWaiting = 0;
    if (!copied) {
        DbgPrintf(kLogLevel, "Pipe=%x temporary file read failed (errno %d)", LogId(), errno);
        FailLocked(&wakeReader, &wakeWriter);
    } else {
        qFreeSize += need;
        qDataSize -= need;
        pReadBlock = pos.pBlock;
        qReadOffset = pos.qOffset;
        DbgPrintf(kLogLevel, "Pipe=%x Read after read free space Total=%lld Free=%lld Data=%lld", LogId(),
                  static_cast<long long>(qTotalBufferSize), static_cast<long long>(qFreeSize),
                  static_cast<long long>(qDataSize));
        DbgPrintf(kLogLevel, "Pipe=%x Read write wait size=%lld", LogId(),
                  static_cast<long long>(qWriteWaitSize));
        if (qWriteWaitSize != 0 || dwWaitPageCount != 0) {
            DbgPrintf(kLogLevel, "Pipe=%x wait size=%lld wait page=%d  FreeSize=%lld PageCount=%d", LogId(),
                      static_cast<long long>(qWriteWaitSize), dwWaitPageCount,
                      static_cast<long long>(qFreeSize), dwCurrentPageCount);
        }
        // Clearing the wait here keeps a later read from signalling again for a wait that is
        // already served.
        if (qWriteWaitSize != 0 && WriterMayRelease()) {
            qWriteWaitSize = 0;
            dwWaitPageCount = 0;
            DbgPrintf(kLogLevel, "Pipe=%x Set write data ready", LogId());
            wakeWriter = true;
        }
    }
    UnlockTlMutex(&PipeMutex);
    Wake(wakeReader, wakeWriter);
    return copied;
}

// Needs PipeMutex held. It adds to the two wake flags without clearing one already set, and the
// caller signals after unlocking. The flags must be worked out before the wait fields are cleared,
// since those fields show who is waiting.
void CExtPipe::FailLocked(bool* wakeReader, bool* wakeWriter) {
    blFailed = 1;
    *wakeReader = *wakeReader || qReadWaitSize != 0;
    *wakeWriter = *wakeWriter || qWriteWaitSize != 0 || dwWaitPageCount != 0 || blEnlargeWaiting != 0;
    qReadWaitSize = 0;
    qWriteWaitSize = 0;
    dwWaitPageCount = 0;
    blEnlargeWaiting = 0;
}

void CExtPipe::Wake(bool reader, bool writer) {
    if (reader) {
        SignalTlCondition(&DataReadyCondition);
    }
    if (writer) {
        SignalTlCondition(&FreeReadyCondition);
    }
}

void CExtPipe::Abort() {
    LockTlMutex(&PipeMutex);
    DbgPrintf(kLogLevel, "Pipe=%x Abort", LogId());
    blAborted = 1;
    qReadWaitSize = 0;
    qWriteWaitSize = 0;
    dwWaitPageCount = 0;
    blEnlargeWaiting = 0;
    UnlockTlMutex(&PipeMutex);
    // Each condition has at most one waiter, and every wait tests the pipe's
    // end after waking.
    Wake(true, true);
}

bool CExtPipe::Failed() {
    TlMutexLock lock(&PipeMutex);
    return Ended();
}

// True means that the pipe has not ended, not that size bytes are free: a size above the total
// returns without waiting.
bool CExtPipe::WaitFree(long long size) {
    TlMutexLock lock(&PipeMutex);
    // Only the writer, who waits here, can grow the pipe: more free space
    // than the pipe holds never comes.
    if (size > qTotalBufferSize) {
        return !Ended();
    }
    while (size != 0 && qFreeSize < size && !Ended()) {
        DbgPrintf(kLogLevel, "Pipe=%x need to wait ", LogId());
        qWriteWaitSize = size;
        WaitTlCondition(&FreeReadyCondition, &PipeMutex);
    }
    qWriteWaitSize = 0;
    return !Ended();
}

// With size 1000, page 1 and three pages counted, it returns once 1000 bytes are free and two
// pages have been taken off. A page of 0 drops the page condition from the wait.
bool CExtPipe::WaitFreeAndPageCount(long long size, u32 page) {
    TlMutexLock lock(&PipeMutex);
    // The writer waits for both, the free space and the page count: a pipe
    // with room but with its page limit reached holds the writer too, so
    // that a cache of n pages never runs further ahead of its reader.
    if ((size == 0 || qFreeSize >= size || size > qTotalBufferSize) && page >= dwCurrentPageCount) {
        return !Ended();
    }
    if (size > qTotalBufferSize) {
        size = qTotalBufferSize; // more free space than the pipe holds never comes
    }
    // Woken by Read or DecreasePageCount once both hold; a wake-up without
    // them waits again.
    while (!(qFreeSize >= size && (page == 0 || dwCurrentPageCount <= page)) && !Ended()) {
        qWriteWaitSize = size;
        dwWaitPageCount = page;
        WaitTlCondition(&FreeReadyCondition, &PipeMutex);
    }
    qWriteWaitSize = 0;
    dwWaitPageCount = 0;
    return !Ended();
}

// Waits for data without taking any. Once the pipe has ended the result is false even if the bytes
// are there.
bool CExtPipe::WaitData(long long size) {
    TlMutexLock lock(&PipeMutex);
    while (size != 0 && qDataSize < size && !Ended()) {
        qReadWaitSize = size;
        WaitTlCondition(&DataReadyCondition, &PipeMutex);
    }
    qReadWaitSize = 0;
    return !Ended();
}

bool CExtPipe::IsHighUsage() {
    TlMutexLock lock(&PipeMutex);
    DbgPrintf(kLogLevel,
              "Pipe=%x Free size (%lld) + MaximumAllocateSize(%lld) - TotalBufferSize(%lld) : "
              "MinimizeAllocateSize(%lld)",
              LogId(), static_cast<long long>(qFreeSize), static_cast<long long>(qMaximumAllocateSize),
              static_cast<long long>(qTotalBufferSize), static_cast<long long>(qMinimizeAllocateSize));
    DbgPrintf(kLogLevel, "Pipe=%x MaximumPage Count = %d : Current Page Count= %d", LogId(),
              dwMaximumPageCount, dwCurrentPageCount);
    // Free space plus the growth still allowed equals the maximum minus the data held. With a
    // minimum of 2 blocks and a maximum of 10, usage is high above 8 blocks of data. In disk mode
    // minimum and maximum are equal, so any data at all counts as high. A page limit of 0 means
    // none.
    const bool high = qFreeSize + qMaximumAllocateSize - qTotalBufferSize < qMinimizeAllocateSize ||
                      (dwMaximumPageCount != 0 && dwCurrentPageCount >= dwMaximumPageCount);
    DbgPrintf(kLogLevel, "Pipe=%x <==IsHighUsage ret=%d", LogId(), high ? 1 : 0);
    return high;
}

bool CExtPipe::WaitToLowUsage() {
    LockTlMutex(&PipeMutex);
    // The target is held at the present total because waiting does not grow the ring. With a
    // minimum of 2 blocks and a maximum of 10, a ring of 10 waits for 8 free, while a ring of 6
    // waits until it is empty, as does a file.
    const i64 low = std::min(qTotalBufferSize,
                             std::max(qMaximumAllocateSize - qMinimizeAllocateSize, qMinimizeAllocateSize));
    DbgPrintf(kLogLevel, "Pipe=%x Low size = %lld ", LogId(), static_cast<long long>(low));
    const bool pageLimit = dwMaximumPageCount != 0 && dwCurrentPageCount >= dwMaximumPageCount;
    // Released first, because the wait functions called below take the mutex themselves.
    UnlockTlMutex(&PipeMutex);
    // The minimum is at least one block, so a target of 0 means that the pipe has no storage.
    if (low == 0) {
        return !Failed();
    }
    return pageLimit ? WaitFreeAndPageCount(low, 1) : WaitFree(low);
}

// Looks at the present free space only; a ring that could still grow may be reported as full.
bool CExtPipe::IsBufferFull(u32 size) {
    TlMutexLock lock(&PipeMutex);
    return qFreeSize < static_cast<i64>(size);
}

// Adds one block whatever size is asked for, even beyond qMaximumAllocateSize. A file cannot be
// enlarged, so disk mode gives false.
bool CExtPipe::EnlargeBuffer(u32 /*size*/) {
    TlMutexLock lock(&PipeMutex);
    bool done = false;
    if (!blDiskMode && pHeadBlock != nullptr && !Ended()) {
        auto readAhead = [this] {
            return pWriteBlock == pReadBlock &&
                   (qWriteOffset < qReadOffset || (qWriteOffset == qReadOffset && qFreeSize == 0));
        };
        // Moving the oldest bytes needs a reader that is not copying them.
        while (readAhead() && blReaderCopying && !Ended()) {
            blEnlargeWaiting = 1;
            WaitTlCondition(&FreeReadyCondition, &PipeMutex);
        }
        // The layout is tested again because the reader may have left the block during the wait,
        // and then a plain insertion is enough.
        done = !Ended() && (readAhead() ? MoveReadTailToNewBlock() : InsertBlockAfterWriteBlock());
    }
    if (done) {
        DbgPrintf(kLogLevel, "Pipe=%x Graw size Total=%lld Free=%lld Data=%lld", LogId(),
                  static_cast<long long>(qTotalBufferSize), static_cast<long long>(qFreeSize),
                  static_cast<long long>(qDataSize));
    } else {
        DbgPrintf(kLogLevel, "Pipe=%x  <==Enlarge buffer ret=%d", LogId(), 0);
    }
    return done;
}

void CExtPipe::SetMaximumPageCount(u32 count) {
    TlMutexLock lock(&PipeMutex);
    dwMaximumPageCount = count;
}

void CExtPipe::IncreasePageCount() {
    TlMutexLock lock(&PipeMutex);
    // The writer counts a page after writing its end, so the reader may have
    // taken that page already: its decrease is settled here.
    if (dwEarlyDecreaseCount > 0) {
        --dwEarlyDecreaseCount;
    } else {
        ++dwCurrentPageCount;
    }
    DbgPrintf(kLogLevel, "Pipe=%x IncreasePageCount after=%d", LogId(), dwCurrentPageCount);
}

void CExtPipe::DecreasePageCount() {
    LockTlMutex(&PipeMutex);
    // The count is unsigned and must not drop below 0. A decrease at 0 is noted instead: the early
    // count becomes 1, and the next IncreasePageCount uses it up, leaving the page count at 0.
    if (dwCurrentPageCount > 0) {
        --dwCurrentPageCount;
    } else {
        ++dwEarlyDecreaseCount;
    }
    DbgPrintf(kLogLevel, "Pipe=%x DecreasePageCount after=%d", LogId(), dwCurrentPageCount);
    bool wakeWriter = false;
    if (qWriteWaitSize != 0 && WriterMayRelease()) {
        qWriteWaitSize = 0;
        dwWaitPageCount = 0;
        DbgPrintf(kLogLevel, "Pipe=%x Set write data ready", LogId());
        wakeWriter = true;
    }
    UnlockTlMutex(&PipeMutex);
    if (wakeWriter) {
        SignalTlCondition(&FreeReadyCondition);
    }
}

// This and the following queries lock for a consistent value, but the other thread may change it
// as soon as they return.
i64 CExtPipe::TotalBufferSize() {
    TlMutexLock lock(&PipeMutex);
    return qTotalBufferSize;
}

i64 CExtPipe::FreeSize() {
    TlMutexLock lock(&PipeMutex);
    return qFreeSize;
}

i64 CExtPipe::DataSize() {
    TlMutexLock lock(&PipeMutex);
    return qDataSize;
}

u32 CExtPipe::CurrentPageCount() {
    TlMutexLock lock(&PipeMutex);
    return dwCurrentPageCount;
}

bool CExtPipe::DiskMode() {
    TlMutexLock lock(&PipeMutex);
    return blDiskMode != 0;
}
