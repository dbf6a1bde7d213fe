/*
 * Turns each log call into one line ending in CR LF and brings it to the log file, directly or
 * through a ring. ThreadvPrintf, in which the other print calls end, holds critPrint while it
 * formats, so one line is built at a time; in buffered mode it waits for room, formats straight
 * into the ring and hands the bytes over with CheckUpdate. DebugPrintThread polls the ring, copies
 * its offsets under the ring lock, writes the file with the lock released and then moves R on. The
 * destructor asks that thread to stop and waits for it before the locks and the buffer go away.
 */
#include "DbgPrint.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

#include "dbg.h"

namespace {

// Bytes of a line before its CR LF: the line then holds at most
// kLineSize - 1 bytes and the formatter's terminator still fits in kLineSize.
constexpr u32 kContentMax = CDbgPrint::kLineSize - 3;
constexpr u32 kIndentPerColumn = 4;
constexpr useconds_t kPollMicroseconds = 10;

// Appends formatted text at *len; text beyond kContentMax is cut.
void AppendV(char* out, u32* len, const char* format, va_list args) {
    if (*len >= kContentMax) {
        return;
    }
    // The size leaves room for the terminator, and n is the length the full text would have had.
    // With *len at 250 and 20 bytes of text, 3 bytes and the terminator are stored and *len stops
    // at 253.
    int n = std::vsnprintf(out + *len, kContentMax + 1 - *len, format, args);
    if (n > 0) {
        *len = std::min<u32>(*len + static_cast<u32>(n), kContentMax);
    }
}

void Append(char* out, u32* len, const char* format, ...) __attribute__((format(printf, 3, 4)));
void Append(char* out, u32* len, const char* format, ...) {
    va_list args;
    va_start(args, format);
    AppendV(out, len, format, args);
    va_end(args);
}

void WriteAll(int fd, const u8* data, u32 n) {
    while (n > 0) {
        ssize_t done = ::write(fd, data, n);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return;
        }
        data += done;
        n -= static_cast<u32>(done);
    }
}

} // namespace

// ---- ring arithmetic ----

u32 DbgRingFree(const DbgRingState& ring) {
    if (ring.dwWrite < ring.dwRead) {
        return ring.dwRead - ring.dwWrite;
    }
    // The sum counts the part after W and the part before R. With R at 0 and W at 523776 it is
    // 512, and 256 once the slot is held back, so the writer waits until R has moved.
    u32 free = ring.dwSize + ring.dwRead - ring.dwWrite;
    if (ring.dwRead == 0) {
        // The line written next may end within a line slot of the end and
        // wrap W to 0, onto R; keep that slot until the print thread has
        // moved R on.
        free = free > CDbgPrint::kLineSize ? free - CDbgPrint::kLineSize : 0;
    }
    return free;
}

void DbgRingAdvance(DbgRingState& ring, u32 n) {
    ring.dwWrite += n;
    // Lines are formatted in one piece at W, so W must not be left with less than a full slot
    // before the end. At W = 524100 only 188 bytes remain: they become the tail and W goes to 0.
    if (ring.dwSize - ring.dwWrite < CDbgPrint::kLineSize) {
        ring.dwTail = ring.dwSize - ring.dwWrite;
        ring.dwWrite = 0;
    }
    ring.pWrite = ring.pStart + ring.dwWrite;
}

bool DbgRingBeginPass(const DbgRingState& ring, DbgRingPass* pass) {
    pass->dwRead = ring.dwRead;
    pass->dwWrite = ring.dwWrite;
    pass->dwTail = ring.dwTail;
    return pass->dwRead != pass->dwWrite;
}

void DbgRingEndPass(DbgRingState& ring, const DbgRingPass& pass) {
    ring.dwRead = pass.dwWrite;
    ring.pRead = ring.pStart + ring.dwRead;
    // W below R in the pass means it wrote up to the tail and then from 0. A wrap made while a
    // pass with W above R was writing keeps its dwTail, which the next pass needs to find where
    // the data ends.
    if (pass.dwWrite < pass.dwRead) {
        ring.dwTail = 0;
    }
}

// ---- writer ----

CDbgPrint::CDbgPrint(const char* path, u32 flags, u32 level)
    : dwLevel(level), dwPrintTime(flags & kFlagTime), dwPrintIds(flags & kFlagIds),
      dwBuffered(flags & kFlagBuffered), dwBit3(flags & kFlagBit3) {
    std::size_t n = strnlen(path, kPathSize - 1);
    std::memcpy(szLogPath, path, n);
    szLogPath[n] = '\0';
    // At level 0 no locks, buffer or thread are made, and the destructor and the column methods
    // return early for the same reason.
    if (dwLevel == 0) {
        return;
    }
    qwColumns[0] = GetCurrentTlThreadId();
    InitialInvalidTlCriticalSection(&critRing);
    InitialInvalidTlCriticalSection(&critPrint);
    bool ok = CreateTlCriticalSection(&critRing) && CreateTlCriticalSection(&critPrint);
    if (ok) {
        dwBufferSize = dwBuffered ? kRingSize : kLineSize;
        pBuffer = new (std::nothrow) u8[dwBufferSize];
        ok = pBuffer != nullptr;
    }
    if (ok && dwBuffered) {
        ring = DbgRingState{pBuffer, pBuffer, pBuffer, 0, 0, kRingSize, 0, &critRing};
        control.dwStopRequest.store(0);
        control.dwStopped.store(0);
        control.pszLogPath = szLogPath;
        control.pRing = &ring;
        ok = CreateTlThread(&hPrintThread, DebugPrintThread, &control, &idPrintThread);
    }
    if (!ok) {
        delete[] pBuffer;
        pBuffer = nullptr;
        DestroyTlCriticalSection(&critPrint);
        DestroyTlCriticalSection(&critRing);
        throw std::bad_alloc();
    }
}

CDbgPrint::~CDbgPrint() {
    if (dwLevel == 0) {
        return;
    }
    if (dwBuffered) {
        control.dwStopRequest.store(1, std::memory_order_release);
        // The thread reads the ring, its lock and the path, which are members of this object, so
        // it must have ended before they are torn down.
        WaitTlThread(&hPrintThread);
        DestroyTlThread(&hPrintThread);
    }
    DestroyTlCriticalSection(&critPrint);
    DestroyTlCriticalSection(&critRing);
    delete[] pBuffer;
}

u32 CDbgPrint::ColumnOf(u64 threadId) const {
    for (u32 i = 0; i < kColumns; ++i) {
        if (qwColumns[i] == threadId) {
            return i;
        }
    }
    return 0;
}

int CDbgPrint::ThreadvPrintf(u64 threadId, u32 level, const char* format, va_list args) {
    // The null test also covers a level 0 call on a writer made with level 0, which would pass the
    // first test but has no buffer.
    if (level > dwLevel || pBuffer == nullptr) {
        return 0;
    }
    TlCriticalSectionLock lock(&critPrint);
    u32 column = ColumnOf(threadId);
    char* out;
    if (dwBuffered) {
        // critPrint admits one writer at a time, so the room found here can only grow until
        // CheckUpdate moves W.
        WaitFreeSpace();
        out = reinterpret_cast<char*>(ring.pWrite);
    } else {
        out = reinterpret_cast<char*>(pBuffer);
    }
    u32 len = 0;
    if (dwPrintIds) {
        Append(out, &len, "%x-%x:", GetCurrentTlProcessId(), static_cast<u32>(threadId));
    }
    if (dwPrintTime) {
        Append(out, &len, "%.3f : ", MyGetTickCount());
    }
    // len is at most kContentMax here, so the subtraction cannot wrap. Column 2 gives 8 spaces.
    u32 indent = std::min(column * kIndentPerColumn, kContentMax - len);
    std::memset(out + len, ' ', indent);
    len += indent;
    AppendV(out, &len, format, args);
    out[len++] = '\r';
    out[len++] = '\n';
    if (dwBuffered) {
        CheckUpdate(static_cast<int>(len));
    } else {
        DebugSaveFileBin(szLogPath, out, len, kSaveAppend);
    }
    return static_cast<int>(len);
}

int CDbgPrint::ThreadPrintf(u64 threadId, u32 level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = ThreadvPrintf(threadId, level, format, args);
    va_end(args);
    return n;
}

int CDbgPrint::Printf(u32 level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = ThreadvPrintf(GetCurrentTlThreadId(), level, format, args);
    va_end(args);
    return n;
}

int CDbgPrint::Print(u32 level, const char* text) {
    return ThreadPrintf(GetCurrentTlThreadId(), level, "%s", text);
}

int CDbgPrint::NewThreadColumn(u64 threadId) {
    if (dwLevel == 0) {
        return 0;
    }
    TlCriticalSectionLock lock(&critPrint);
    for (u64& slot : qwColumns) {
        // 0 marks a free column, so a thread can take over one that DeleteThreadColumn has
        // released.
        if (slot == 0) {
            slot = threadId;
            return 1;
        }
    }
    return 0;
}

int CDbgPrint::DeleteThreadColumn(u64 threadId) {
    if (dwLevel == 0) {
        return 0;
    }
    TlCriticalSectionLock lock(&critPrint);
    for (u64& slot : qwColumns) {
        if (slot == threadId) {
            slot = 0;
            return 1;
        }
    }
    return 0;
}

void CDbgPrint::WaitFreeSpace() {
    for (;;) {
        u32 free;
        {
            TlCriticalSectionLock lock(ring.pLock);
            free = DbgRingFree(ring);
        }
        if (free > kLineSize) {
            return;
        }
        // The ring lock is released while sleeping, or the print thread could not publish R and no
        // room would ever appear.
        usleep(kPollMicroseconds);
    }
}

void CDbgPrint::CheckUpdate(int n) {
    TlCriticalSectionLock lock(ring.pLock);
    DbgRingAdvance(ring, static_cast<u32>(n));
}

bool CDbgPrint::PrintPass(DbgPrintThreadControl* control) {
    DbgRingState* ring = control->pRing;
    DbgRingPass pass;
    {
        TlCriticalSectionLock lock(ring->pLock);
        if (!DbgRingBeginPass(*ring, &pass)) {
            return false;
        }
    }
    // The bytes between R and W belong to the print thread until R is
    // published, so they are written without the lock.
    const u8* start = ring->pStart;
    if (pass.dwWrite > pass.dwRead) {
        DebugSaveFileBin(control->pszLogPath, start + pass.dwRead, pass.dwWrite - pass.dwRead, kSaveAppend);
    } else {
        // Bytes from tailEnd on hold no line of this round, so writing them would put stale
        // content in the log.
        u32 tailEnd = ring->dwSize - pass.dwTail;
        if (tailEnd > pass.dwRead) {
            DebugSaveFileBin(control->pszLogPath, start + pass.dwRead, tailEnd - pass.dwRead, kSaveAppend);
        }
        if (pass.dwWrite > 0) {
            DebugSaveFileBin(control->pszLogPath, start, pass.dwWrite, kSaveAppend);
        }
    }
    TlCriticalSectionLock lock(ring->pLock);
    DbgRingEndPass(*ring, pass);
    return true;
}

void* CDbgPrint::DebugPrintThread(void* arg) {
    auto* control = static_cast<DbgPrintThreadControl*>(arg);
    for (;;) {
        if (control->dwStopRequest.load(std::memory_order_acquire) != 0) {
            // Every line handed over before the stop request is written
            // before the thread ends.
            while (PrintPass(control)) {
            }
            control->dwStopped.store(1, std::memory_order_release);
            return nullptr;
        }
        usleep(kPollMicroseconds);
        PrintPass(control);
    }
}

void CDbgPrint::DebugSaveFileBin(const char* name, const void* data, u32 n, u32 mode) {
    char full[512];
    const char* path = name;
    if ((mode & kSaveInSavePath) != 0) {
        if (!BuildDebugFilePath(name, full, sizeof full)) {
            return;
        }
        path = full;
    }
    // The low byte selects the write mode, and 0x100 is a separate flag that may be combined with
    // it.
    bool anew = (mode & 0xFF) == kSaveNew;
    if (anew && n == 0) {
        ::unlink(path);
        return;
    }
    // O_NOFOLLOW: a symbolic link planted in the shared log folder must not
    // redirect the write to another file. A file made here is its owner's
    // alone: the folder is shared, the lines and dumps are not.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (anew ? O_TRUNC : O_APPEND);
    int fd = ::open(path, flags, 0600);
    if (fd < 0) {
        return;
    }
    WriteAll(fd, static_cast<const u8*>(data), n);
    ::close(fd);
}
