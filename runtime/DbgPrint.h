// The debug log's writer: formats levelled lines with the process and thread
// ids, the process CPU time and a per-thread indentation, and stores them
// either straight in the log file (direct mode) or in a 512 KiB ring that a
// print thread drains (buffered mode), so that job threads never wait for a
// file write unless the ring is full.
#pragma once

#include <atomic>
#include <cstdarg>

#include "TLDrvThreadType.h"
#include "TLDrvTypes.h"

// Offsets of the ring shared by the writers and the print thread; every field
// is read and changed under the ring lock. R == W means the ring is empty;
// the writers never let W catch up with R from behind.
struct DbgRingState {
    u8* pStart;       // first byte of the ring
    u8* pRead;        // pStart + dwRead
    u8* pWrite;       // pStart + dwWrite: the next line is formatted here
    u32 dwRead;       // R: first byte the print thread has not written yet
    u32 dwWrite;      // W: end of the lines handed over
    u32 dwSize;       // S: ring size
    u32 dwTail;       // E: bytes left empty at the end when the writer wrapped
    crit_Info* pLock; // the ring lock
};

// One pass of the print thread: the offsets it saw under the ring lock. The
// bytes to write are [R, W) when W > R, else [R, S - E) and then [0, W).
struct DbgRingPass {
    u32 dwRead;
    u32 dwWrite;
    u32 dwTail;
};

// The ring arithmetic; callers hold the ring lock.
// Bytes a writer may still use. With R at 0 the last line slot before the
// end is held back: a wrap there would put W on R and make a full ring look
// empty.
u32 DbgRingFree(const DbgRingState& ring);
// Hands over n bytes formatted at the write position; wraps to the start when
// fewer than a line's 256 bytes remain after W.
void DbgRingAdvance(DbgRingState& ring, u32 n);
// Takes the offsets for a pass; false when there is nothing to write.
bool DbgRingBeginPass(const DbgRingState& ring, DbgRingPass* pass);
// Publishes what the pass wrote: R becomes the W the pass saw (lines handed
// over meanwhile stay for the next pass), and the wrap state is cleared only
// when this pass wrote the wrapped tail.
void DbgRingEndPass(DbgRingState& ring, const DbgRingPass& pass);

// The print thread's argument.
struct DbgPrintThreadControl {
    std::atomic<u32> dwStopRequest;
    std::atomic<u32> dwStopped;
    const char* pszLogPath;
    DbgRingState* pRing;
};

class CDbgPrint {
public:
    static constexpr u32 kFlagTime = 0x1;     // each line carries the process CPU time
    static constexpr u32 kFlagIds = 0x2;      // each line starts with the process and thread ids
    static constexpr u32 kFlagBuffered = 0x4; // ring buffer and print thread
    static constexpr u32 kFlagBit3 = 0x8;     // stored, not used
    static constexpr u32 kRingSize = 0x80000;
    // A line, prefixes and CR LF included, holds at most kLineSize - 1 bytes.
    static constexpr u32 kLineSize = 256;
    static constexpr u32 kColumns = 8;
    static constexpr u32 kPathSize = 260;

    // DebugSaveFileBin modes.
    static constexpr u32 kSaveInSavePath = 0x100; // name relative to szSavePath
    static constexpr u32 kSaveNew = 1;            // write anew; with n = 0 delete
    static constexpr u32 kSaveAppend = 2;         // append at the end

    // Throws std::bad_alloc when the buffer or the print thread cannot be had.
    CDbgPrint(const char* path, u32 flags, u32 level);
    ~CDbgPrint();
    CDbgPrint(const CDbgPrint&) = delete;
    CDbgPrint& operator=(const CDbgPrint&) = delete;

    // Formats one line for the thread; returns its length with CR LF, 0 when
    // the level is above the writer's level.
    int ThreadvPrintf(u64 threadId, u32 level, const char* format, va_list args);
    int ThreadPrintf(u64 threadId, u32 level, const char* format, ...) __attribute__((format(printf, 4, 5)));
    int Printf(u32 level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    int Print(u32 level, const char* text);

    // 1 when the thread got (or released) a column, 0 otherwise.
    int NewThreadColumn(u64 threadId);
    int DeleteThreadColumn(u64 threadId);

    void WaitFreeSpace();
    void CheckUpdate(int n);

    // Writes, appends or deletes a file (see the mode constants); failures
    // are ignored. Files are never opened through a symbolic link.
    static void DebugSaveFileBin(const char* name, const void* data, u32 n, u32 mode);

private:
    static void* DebugPrintThread(void* arg);
    static bool PrintPass(DbgPrintThreadControl* control);
    u32 ColumnOf(u64 threadId) const;

    u32 dwLevel;
    u32 dwPrintTime;
    u32 dwPrintIds;
    u32 dwBuffered;
    [[maybe_unused]] u32 dwBit3; // bit 3 of the flags: kept, nothing reads it
    char szLogPath[kPathSize];
    u8* pBuffer = nullptr;
    u32 dwBufferSize = 0;
    DbgRingState ring{};
    TlThreadHandle hPrintThread = 0;
    TlThreadId idPrintThread = 0;
    crit_Info critRing{};
    crit_Info critPrint{};
    u64 qwColumns[kColumns] = {};
    DbgPrintThreadControl control{};
};
