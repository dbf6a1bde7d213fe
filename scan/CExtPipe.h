// The byte pipe between two threads of a scan job. Bytes live in a ring of
// 2 MiB memory blocks that grows on demand up to the pipe's maximum, or, when
// the memory the machine can spare is below the pipe's minimum, in one
// temporary file used as a ring of the maximum's size.
//
// A pipe has one writer thread and one reader thread at a time. Counters,
// positions, wait fields, page fields and the ring's links change only under
// PipeMutex; the bytes are copied outside it, since the region from the write
// position to the read position belongs to the writer and the unread region
// to the reader. Each condition has at most one waiter (the reader waits on
// DataReadyCondition, the writer on FreeReadyCondition) and is signalled
// after the mutex is released; every wait tests its condition again.
//
// A pipe fails when a write cannot be stored (more than the pipe can ever
// hold, a failed temporary file) and is aborted when its job is torn down.
// Either way both sides are woken; a failed pipe still hands out the whole
// packets written before the failure and then reports false, an aborted pipe
// reports false at once. So a reader never takes the bytes of a later packet
// for the payload of a header whose payload was lost.
//
// The fields are open like those of the other job records; nothing outside
// the pipe writes them. Other threads read the counters through the locked
// getters.
#pragma once

#include <cstdio>

#include "TLDrvThreadType.h"
#include "TLDrvTypes.h"

struct CScannerManagerScannerItem;

struct PipeBlockNode {
    PipeBlockNode* pNext; // next node of the ring
    u8* pData;            // the block's qBlockSize bytes
};

class CExtPipe {
public:
    static constexpr i64 kBlockSize = 0x200000; // bytes per memory block

    // Takes the memory divider and the size cap from the device item and
    // builds the pipe with the given minimum and maximum. Throws
    // std::bad_alloc when a block or the temporary file cannot be had.
    CExtPipe(const CScannerManagerScannerItem* item, long long min, long long max);
    ~CExtPipe();
    CExtPipe(const CExtPipe&) = delete;
    CExtPipe& operator=(const CExtPipe&) = delete;

    // Sizes the pipe for min and max and rebuilds it empty.
    bool Reset(long long min, long long max);
    // Rebuilds the pipe empty with the sizes already chosen; throws
    // std::bad_alloc when a block or the temporary file cannot be had.
    bool Reset();
    void InitialThresholdValues();

    // Appends size bytes (a null buf advances without copying). False when
    // the bytes cannot be stored (more than the pipe can ever hold, a failed
    // temporary file: the pipe then fails) and on a failed or aborted pipe.
    bool Write(u32 size, const u8* buf);
    // Takes size bytes (a null buf discards them), waiting for them. False,
    // with nothing taken, when size is more than a disk-mode pipe can ever
    // hold, when the pipe has failed and fewer bytes are present, or when it
    // is aborted.
    bool Read(u32 size, u8* buf);
    // Read without waiting: false, with nothing taken, when fewer than size
    // bytes are present.
    bool ReadNoWait(u32 size, u8* buf);

    // Ends every wait of the pipe, present and future, with false: its job is
    // being torn down and no packet will be consumed any more.
    void Abort();
    // True once the pipe has failed or was aborted.
    bool Failed();

    // The waits return false when the pipe fails or is aborted.
    bool WaitFree(long long size);
    // Waits until size bytes are free and no more than page complete pages
    // are in the pipe.
    bool WaitFreeAndPageCount(long long size, u32 page);
    bool WaitData(long long size);

    // Back-pressure of the writer: true when the space still obtainable is
    // below the minimum or the page limit is reached.
    bool IsHighUsage();
    // Blocks until the pipe has drained to its low mark; false when the pipe
    // fails or is aborted meanwhile.
    bool WaitToLowUsage();

    bool IsBufferFull(u32 size);
    // Adds one block beyond the maximum; false when it cannot be allocated
    // (or in disk mode, which has no blocks). Called by the writer.
    bool EnlargeBuffer(u32 size);

    // The writer counts a page after it has written the page's end, the
    // reader uncounts it when it has consumed that end. The count never
    // falls below 0; a decrease that comes before its page was counted is
    // kept and settles the next increase.
    void SetMaximumPageCount(u32 count);
    // A holding pipe keeps a whole page that is read only after another
    // page: a write that the pipe cannot take by growing fails the pipe
    // instead of waiting for the reader.
    void SetHolding() { blHolding = 1; }
    bool Holding() const { return blHolding != 0; }
    void IncreasePageCount();
    void DecreasePageCount();

    void DeleteBuffer();
    bool CreateMappingFile();
    void CloseMappingFile();
    bool ReadMappingFile(u8* buf, long long size, long long offset);
    bool WriteMappingFile(const u8* buf, long long size, long long offset);

    // The memory a pipe may use: (1024 / divider) times the kB that the
    // meminfo text gives as MemFree + Buffers + Cached, at most hardLimit.
    // A null file or a missing MemFree line counts as unlimited, so the cap
    // applies; a missing Buffers or Cached line counts as 0; divider 0 counts
    // as 1.
    static i64 ComputeMemoryThreshold(FILE* meminfo, u32 divider, u64 hardLimit);

    // Locked snapshots for threads other than the pipe's own two.
    i64 TotalBufferSize();
    i64 FreeSize();
    i64 DataSize();
    u32 CurrentPageCount();
    bool DiskMode();

    // ---- fields (see the class comment for who may touch them) ----
    PipeBlockNode* pHeadBlock = nullptr;
    i64 qTotalBufferSize = 0;
    i64 qFreeSize = 0;
    i64 qDataSize = 0;
    i64 qRequestedMinimum = 0;
    i64 qMaximumAllocateSize = 0;
    i64 qMinimizeAllocateSize = 0;
    i64 qBlockSize = 0;
    u32 dwMemoryDivider = 0;
    u64 qDiskModeHardLimit = 0;
    PipeBlockNode* pReadBlock = nullptr;
    i64 qReadOffset = 0;
    PipeBlockNode* pWriteBlock = nullptr;
    i64 qWriteOffset = 0;
    cond_Info DataReadyCondition{};
    cond_Info FreeReadyCondition{};
    i64 qReadWaitSize = 0;
    i64 qWriteWaitSize = 0;
    mutex_Info PipeMutex{};
    FILE* pMappingFile = nullptr;
    u8 blDiskMode = 0;
    crit_Info MappingFileCriticalSection{};
    i64 qMemoryThreshold = 0;
    u32 dwMaximumPageCount = 0;
    u32 blHolding = 0;
    u32 dwCurrentPageCount = 0;
    u32 dwWaitPageCount = 0;

private:
    // A position in ring order: a node (null in disk mode) and an offset.
    struct Position {
        PipeBlockNode* pBlock;
        i64 qOffset;
    };

    // Moves pos on by n bytes in ring order, block by block, copying them
    // out of the ring into out or into the ring from in (neither: skips).
    // False when a file access failed.
    bool Copy(Position& pos, u8* out, const u8* in, i64 n);
    // Writer-side ring growth (PipeMutex held); true when a block was added.
    bool InsertBlockAfterWriteBlock();
    // EnlargeBuffer's case of a write block that is also the read block with
    // unread bytes after the write position (PipeMutex held, reader idle).
    bool MoveReadTailToNewBlock();
    bool WriterMayRelease() const; // the wake rule of a waiting writer
    void FreeRing();
    bool ReadCanNeverComplete(u32 size) const;
    bool ReadBytes(u32 size, u8* buf, bool wait);
    // Marks the pipe failed and wakes both sides (PipeMutex held); returns
    // which conditions to signal after the mutex is released.
    void FailLocked(bool* wakeReader, bool* wakeWriter);
    // Fails the pipe from inside PipeMutex, releases it and wakes both
    // sides; false, for the caller to return.
    bool FailAndUnlock();
    void Wake(bool reader, bool writer);
    bool Ended() const { return blFailed != 0 || blAborted != 0; }
    u32 LogId() const;

    u8 blReaderCopying = 0;       // the reader copies outside the mutex
    u8 blEnlargeWaiting = 0;      // EnlargeBuffer waits for the reader's copy
    u8 blFailed = 0;              // a write could not be stored or a file access failed
    u8 blAborted = 0;             // the job is torn down
    u32 dwEarlyDecreaseCount = 0; // decreases that came before their increase
};
