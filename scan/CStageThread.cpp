/*
 * Moves one job's packets from an input pipe to an output pipe until a finished status packet or a
 * pipe failure. Run routes each packet to Data, Drop or Pass, and a false result from any of them
 * leads to Fail. The two drop flags are only ever set, so work once stopped stays stopped for the
 * whole run. CStageSides picks the pipe pair for alternating sides and closes down the pair not in
 * use.
 */
#include "CStageThread.h"

#include <cstdarg>
#include <cstdio>

#include "CExtPipe.h"
#include "CScannerManagerScannerItem.h"
#include "JobThread.h"
#include "dbg.h"
#include "tlstatus.h"

namespace {

constexpr u32 kDumpLevel = 3;
constexpr std::size_t kDumpNameSize = 96;

// A dump file's name, formatted into a bounded buffer: a longer name is cut.
struct DumpName {
    char text[kDumpNameSize];
};

DumpName FormatDumpName(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
DumpName FormatDumpName(const char* format, va_list args) {
    DumpName name;
    // At most 95 characters are kept, plus the terminator.
    std::vsnprintf(name.text, sizeof name.text, format, args);
    return name;
}

} // namespace

CStageThread::CStageThread(CScannerManagerScannerItem* item, const char* logName, CExtPipe* in, CExtPipe* out,
                           u8* buffer, u32 maxPayload, u32 previousType)
    : pItem(item), pIn(in), pOut(out), pBuffer(buffer), dwMaxPayload(maxPayload),
      lFailure(TL_STATUS_SYSTEM_ERROR), pszLogName(logName), dwPreviousType(previousType) {}

void CStageThread::Run() {
    for (;;) {
        PIPEPACKET_HEADER h;
        if (!ReadPipePacketHeader(pIn, &h, dwMaxPayload)) {
            Fail();
            return;
        }
        // Stored before the packet is handled, so that Fail reports the status of the packet that
        // broke off.
        bMediaStatus = h.bMediaStatus;
        // An empty data packet, such as one from ReportFailure, goes to Pass and so still reaches
        // the reader after a cancel.
        const bool data = h.dwType == PIPEPACKET_TYPE_DATA && h.dwSize > 0;
        const bool ok = data ? (Dropping() ? Drop(h) : Data(h)) : Pass(h);
        if (!ok) {
            Fail();
            return;
        }
        bool ends = false;
        if (h.dwType == PIPEPACKET_TYPE_STATUS) {
            // The flag is sampled only here, so data packets before the next status packet are
            // still processed after a cancel.
            blCancelled = blCancelled || JobCancelled(pItem);
            // Must be asked before Passed, where a derived class may move on to its next page or
            // side.
            ends = h.blJobFinished != 0 && EndsJob(h);
        }
        Passed(h);
        dwPreviousType = h.dwType;
        if (ends) {
            return;
        }
    }
}

bool CStageThread::Drop(const PIPEPACKET_HEADER& h) {
    // The payload has to leave the pipe even though it is unwanted, or the next header would be
    // read from its bytes.
    return pIn->Read(h.dwSize, nullptr);
}

bool CStageThread::Pass(const PIPEPACKET_HEADER& h) {
    return Forward(h);
}

void CStageThread::Rewrite(const PIPEPACKET_HEADER&, u8*) {}

void CStageThread::Passed(const PIPEPACKET_HEADER&) {}

bool CStageThread::EndsJob(const PIPEPACKET_HEADER&) {
    return true;
}

void CStageThread::Fail() {
    DbgPrintf(1, "%s: the job's packets cannot be passed on (%d)", pszLogName, lFailure);
    pIn->Abort();
    WriteFailureAndJobEnd(pOut, bMediaStatus, lFailure);
}

bool CStageThread::Forward(const PIPEPACKET_HEADER& h) {
    DbgPrintf(1, "%s: Forward Packet (Type=%d)", pszLogName, h.dwType);
    // The payload fits because Run accepted the header only within dwMaxPayload.
    if (!pIn->Read(h.dwSize, pBuffer)) {
        return false;
    }
    ConsumedEndOfPage(pIn, h.dwType);
    if (h.dwSize != 0) {
        Rewrite(h, pBuffer);
    }
    return Put(pOut, h, pBuffer);
}

bool CStageThread::Put(CExtPipe* out, const PIPEPACKET_HEADER& h, const u8* payload) {
    if (!WritePipePacket(out, h, payload)) {
        return false;
    }
    // Counted only after the whole packet is written, so a failed write never adds a page.
    if (IsEndOfPagePacket(h.dwType)) {
        out->IncreasePageCount();
    }
    return true;
}

// The payload of h must already have been read, as nothing here takes it from the input. The other
// header fields go out unchanged.
bool CStageThread::ReportFailure(const PIPEPACKET_HEADER& h, i32 status) {
    DbgPrintf(1, "%s: the processing failed (%d), later data is dropped", pszLogName, status);
    blFailed = true;
    PIPEPACKET_HEADER failure = h;
    failure.dwSize = 0;
    failure.dwEffectiveSize = 0;
    failure.lStatusLong = status;
    return Put(pOut, failure, nullptr);
}

const char* CStageThread::Serial() const {
    return pItem->DeviceInfo.szSerialNumber;
}

bool CStageThread::Dumping() {
    return gdwDebugLevel >= kDumpLevel;
}

void CStageThread::DeleteDump(const char* format, ...) {
    if (!Dumping()) {
        return;
    }
    va_list args;
    va_start(args, format);
    const DumpName name = FormatDumpName(format, args);
    va_end(args);
    DeleteDebugRawFile(name.text);
}

void CStageThread::AppendDump(const u8* bytes, u32 n, const char* format, ...) {
    if (!Dumping() || n == 0 || bytes == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    const DumpName name = FormatDumpName(format, args);
    va_end(args);
    AppendDebugRawFile(name.text, bytes, n);
}

void CStageSides::Next(u32 pageIndex, CExtPipe** in, CExtPipe** out) {
    if (!blAlternate) {
        return;
    }
    // Gives the side of the following page: after page 1 (front) it is 1, after page 2 (rear) it
    // is 0.
    dwSide = pageIndex % 2 != 0 ? 1 : 0;
    *in = Ins[dwSide];
    *out = Outs[dwSide];
}

void CStageSides::FailOther(const CExtPipe* in, const CExtPipe* out, u8 mediaStatus, i32 failure) const {
    // With dwSide 0 this is entry 1, and the reverse. A null pipe, or one the caller already
    // handles, is skipped.
    CExtPipe* otherIn = Ins[1 - dwSide];
    CExtPipe* otherOut = Outs[1 - dwSide];
    if (otherIn != nullptr && otherIn != in) {
        otherIn->Abort();
    }
    if (otherOut != nullptr && otherOut != out) {
        WriteFailureAndJobEnd(otherOut, mediaStatus, failure);
    }
}
