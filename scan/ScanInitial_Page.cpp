// Page start, page end and job end, on the host's thread.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "APReadThread.h"
#include "CExtPipe.h"
#include "CImageProcess.h"
#include "CScanner.h"
#include "CScannerManagerScannerItem.h"
#include "JobThread.h"
#include "PipePacket.h"
#include "ScanDataTypes.h"
#include "ScanInitial.h"
#include "TLDrvThreadType.h"
#include "dbg.h"
#include "tlstatus.h"

namespace {

// Debug level from which StartPage prepares raw dump files; below it no dump names are formed.
constexpr u32 kDumpLevel = 3;

// A range test, so it relies on the JPEG format codes being consecutive from H2V2 to GREY. A
// format added between them counts as JPEG, and one added outside them does not.
bool JpegFormat(u32 format) {
    return format >= TL_FORMAT_JPEG_H2V2 && format <= TL_FORMAT_JPEG_GREY;
}


// Logs one MICR record. The record is copied into a local structure because the byte buffer
// carries no alignment guarantee for its fields. The caller must have filled at least sizeof micr
// bytes and, for the dump, kMICRRecordSize bytes.
void LogMICR(const u8* record) {
    PIPEPACKET_MICR micr;
    std::memcpy(&micr, record, sizeof micr);
    DbgPrintf(1, "AP get micr data ");
    DbgPrintf(1, "RecordNo=%d", static_cast<int>(micr.Record.qwRecordNo));
    DbgPrintf(1, "FontType=%d", static_cast<int>(micr.Record.dwFontType));
    // DbgPrintf gets its own level with each call; this early return saves building the dump text
    // when level 1 is off.
    if (gdwDebugLevel < 1) {
        return;
    }
    DbgPrintf(1, "Dump micr data");
    for (u32 row = 0; row < 5; ++row) {
        // A full row needs 16 * 3 characters of hex, 16 of text and a terminator, 65 in all. The
        // array starts zeroed, so the text written by index below is terminated without a further
        // step. Both inner loops stop at kMICRRecordSize, so a short last row prints fewer columns
        // and nothing past the record is read.
        char text[16 * 3 + 16 + 1] = {};
        int n = 0;
        for (u32 i = row * 16; i < row * 16 + 16 && i < kMICRRecordSize; ++i) {
            n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "%02X ", record[i]);
        }
        for (u32 i = row * 16; i < row * 16 + 16 && i < kMICRRecordSize; ++i) {
            const u8 c = record[i];
            const bool shown = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
            text[n++] = shown ? static_cast<char>(c) : '.';
        }
        DbgPrintf(1, "%s", text);
    }
}

// One read pass of page end over a pipe: headers up to and including the
// next status packet, each payload skipped. onData sees each data packet
// first. False when the pipe ended before a status packet came (the job
// can then only end).
class CPagePass {
public:
    explicit CPagePass(CScannerManagerScannerItem* item) : pItem(item) {}

    // Reads packet by packet until a status packet is stored in Status or the pipe ends. It can be
    // called again on the same object: Status is replaced, while blResult and blMessageTaken keep
    // what earlier passes found. The callback runs before the payload is taken from this pipe, so
    // it may read the matching bytes of another pipe first.
    template <class OnData> bool Run(CExtPipe* pipe, const char* prefix, OnData&& onData) {
        for (;;) {
            PIPEPACKET_HEADER h;
            if (!ReadPipePacketHeader(pipe, &h, JobMaxPayload(pItem), true)) {
                return Ended();
            }
            DbgPrintf(1, "%s Get Packet type=%d ", prefix, h.dwType);
            DbgPrintf(1, "%s Get Packet dwSize=%d ", prefix, h.dwSize);
            DbgPrintf(1, "%s Get Packet bADFStatus=%d ", prefix, h.bMediaStatus);
            DbgPrintf(1, "%s Get Packet lStatusLong=%d ", prefix, h.lStatusLong);
            DbgPrintf(1, "%s Get Packet lMessageStatusLong=%d ", prefix, h.lMessageStatusLong);
            DbgPrintf(1, "%s Get Packet blJobFinished=%d ", prefix, h.blJobFinished);
            switch (h.dwType) {
            case PIPEPACKET_TYPE_DATA:
                // A status outranks a message: when a packet carries both, only the status is
                // recorded and the pass is marked failed. A message is recorded without failing
                // the page.
                if (h.lStatusLong != 0) {
                    pItem->lLastStatus = h.lStatusLong;
                    DbgPrintf(1, "  EndPage ImagePacket before ReleaseUnit packet get status %d.",
                              h.lStatusLong);
                    blResult = false;
                } else if (h.lMessageStatusLong != 0) {
                    pItem->lLastMessage = h.lMessageStatusLong;
                    blMessageTaken = true;
                    DbgPrintf(1, "  EndPage: ImagePacket before ReleaseUnit packet get message %d.",
                              h.lMessageStatusLong);
                }
                onData(h);
                break;
            case PIPEPACKET_TYPE_MICR:
                // The MICR payload has a fixed length and is kept in the item, so it is read here
                // by that length and not by the header's dwSize. The continue then skips the
                // general payload read below, which would otherwise take bytes belonging to the
                // next header.
                if (!pipe->Read(kMICRRecordSize, pItem->MICRRecord)) {
                    return Ended();
                }
                LogMICR(pItem->MICRRecord);
                continue;
            case PIPEPACKET_TYPE_STATUS:
                Status = h;
                return true;
            default:
                // Packets of other types are reported before their payload is dropped. They do not
                // end the pass; a status packet does.
                ConsumedEndOfPage(pipe, h.dwType);
                break;
            }
            // A null destination discards the payload. It has to be consumed in full, or the next
            // header would be read from the middle of the data.
            if (h.dwSize != 0 && !pipe->Read(h.dwSize, nullptr)) {
                return Ended();
            }
        }
    }

    // Status and message of the status packet read last.
    void TakeStatus() {
        // Kept apart from Run so that a caller looping over several passes of a cancelled job
        // applies just the last status packet. After a pipe that ended, Status has zero in both
        // fields and this changes nothing.
        if (Status.lStatusLong != 0) {
            pItem->lLastStatus = Status.lStatusLong;
            DbgPrintf(1, "  EndPage release unit packet get status %d.", Status.lStatusLong);
            blResult = false;
        } else if (Status.lMessageStatusLong != 0) {
            pItem->lLastMessage = Status.lMessageStatusLong;
            blMessageTaken = true;
            DbgPrintf(1, "  EndPage release unit packet get message %d.", Status.lMessageStatusLong);
        }
    }

    PIPEPACKET_HEADER Status{};
    bool blResult = true;
    bool blMessageTaken = false;
    bool blPipeEnded = false;

private:
    // Turns a pipe that ended early into a made-up final status packet with blJobFinished set and
    // no paper bit. Callers can go on to TakeStatus and the paper rule without a special case, and
    // the job comes to its end.
    bool Ended() {
        DbgPrintf(1, "  EndPage: the read pipe ended before the page's status");
        // An earlier status says more about the cause than a general system error, so it is kept.
        if (pItem->lLastStatus == 0) {
            pItem->lLastStatus = TL_STATUS_SYSTEM_ERROR;
        }
        blResult = false;
        blPipeEnded = true;
        std::memset(&Status, 0, sizeof Status);
        Status.dwType = PIPEPACKET_TYPE_STATUS;
        Status.blJobFinished = 1;
        return false;
    }

    CScannerManagerScannerItem* pItem;
};

// The job goes on only with the paper bit set, no cancel, no status and
// the job's threads still running.
void PaperRule(CScannerManagerScannerItem* item, u8 media) {
    // This can clear blJobStarted but does not set it, so calling it again cannot revive a job
    // that was already ended.
    if ((media & kMediaPaperPresent) == 0 || JobCancelled(item) || item->lLastStatus != 0 ||
        item->blJobInProgress == 0) {
        item->blJobStarted = 0;
    }
}

// Ends the rear side of a sheet whose front EndPage set blRearPagePending. In the EOF and MX552
// flows the rear pipe has its own headers and status packet, which are read here. In the other
// flow the front page has already read the status, and what remains is a cancel or a multi-feed
// held back in MultiFeedForward.
void EndPageRear(CScannerManagerScannerItem* item, CPagePass& pass) {
    DbgPrintf(1, "  EndPage rear page.");
    DbgPrintf(1, "  EndPage withdraw rear image data in pipe.");
    ReadScanWithdrawBuffer(item);
    item->blRearPagePending = 0;
    // The front page parked the paper state in bRearMediaStatus. It takes effect now, because the
    // decision on a further sheet belongs after the rear side.
    item->bMediaStatus = item->bRearMediaStatus;
    const bool eofFlows = item->blEOFDuplex != 0 || item->blMX552Duplex != 0;
    if (eofFlows) {
        if (item->blJobInProgress != 0) {
            DbgPrintf(1, "  (EOF/MX552 duplex mode) EndPage wait release unit packet.");
            {
                // The ended-page count is published under the lock that also guards the cancel
                // flag, and before the wait below, so a thread holding that lock sees a complete
                // update.
                TlCriticalSectionLock lock(&item->CancelCriticalSection);
                DbgPrintf(1, "  (EOF/MX552 duplex mode) Ending page (%d)", item->dwEndedPageCount);
                item->dwHostEndedPageCount = item->blEOFReached != 0 || item->blEOFDuplex != 0
                                                 ? item->dwEndedPageCount
                                                 : item->dwPageCount.load();
            }
            for (;;) {
                if (!pass.Run(item->pRearReadPipe, " (Rear)", [](const PIPEPACKET_HEADER&) {})) {
                    break;
                }
                // Without a cancel one status packet ends the page. With a cancel the loop goes
                // on, page by page, until a status packet reports the job as finished.
                if (!JobCancelled(item)) {
                    break;
                }
                if (pass.Status.bMediaStatus != 0) {
                    DbgPrintf(1, "  Cancel in (rear) Page.");
                    DbgPrintf(1, "  Has next Page.");
                    DbgPrintf(1, "  MX552 duplex mode clear front pipe data to prevent dead lock.");
                    // The writer can block on a full front pipe while this thread waits on the
                    // rear one, so one front page is emptied too. A separate pass object keeps the
                    // front packet from replacing the rear Status, although a status or message
                    // found there is still stored in the item.
                    CPagePass front(item);
                    front.Run(item->pFrontReadPipe, " (Front)", [](const PIPEPACKET_HEADER&) {});
                }
                if (pass.Status.blJobFinished != 0) {
                    break;
                }
            }
            pass.TakeStatus();
            item->blJobInProgress = pass.Status.blJobFinished != 0 ? 0 : 1;
        }
        PaperRule(item, item->bMediaStatus);
        return;
    }
    if (JobCancelled(item)) {
        // The front pipe is emptied if paper is present and no multi-feed status was forwarded. A
        // forwarded message does not prevent it, since a message does not stop the job.
        if ((item->bMediaStatus & kMediaPaperPresent) != 0 &&
            (item->MultiFeedForward[0] == 0 || item->MultiFeedForward[1] != 0)) {
            DbgPrintf(1, "  Cancel in (rear) Page wait release unit.");
            for (;;) {
                // In this flow headers travel in the front pipe alone, and the rear pipe holds
                // bare data of the same sizes. For a front packet of 4096 bytes, 4096 bytes are
                // therefore dropped from the rear pipe as well, which keeps the two in step.
                const bool read = pass.Run(item->pFrontReadPipe, "", [item](const PIPEPACKET_HEADER& h) {
                    if (h.dwSize != 0) {
                        item->pRearReadPipe->Read(h.dwSize, nullptr);
                    }
                });
                if (!read || pass.Status.blJobFinished != 0) {
                    break;
                }
            }
        }
        // A cancelled job ends without leaving a status or message behind from the pages that were
        // thrown away.
        item->lLastStatus = 0;
        item->lLastMessage = 0;
        item->blJobInProgress = 0;
        item->blJobStarted = 0;
        return;
    }
    // MultiFeedForward carries a multi-feed from the front page to the rear one: entry 0 says that
    // something is forwarded, entry 1 tells a message (nonzero) from a status (zero), and entry 2
    // holds the code.
    if (item->MultiFeedForward[0] == 0) {
        PaperRule(item, item->bMediaStatus);
        return;
    }
    // A forwarded message lets the rear page succeed. A forwarded status fails it, and the paper
    // rule below then also ends the job because lLastStatus is nonzero.
    if (item->MultiFeedForward[1] != 0) {
        DbgPrintf(1, "  forward message(%d) in rear Page.", static_cast<int>(item->MultiFeedForward[2]));
        item->MultiFeedForward[3] = 1;
        item->lLastMessage = static_cast<i32>(item->MultiFeedForward[2]);
    } else {
        DbgPrintf(1, "  forward status(%d) in rear Page.", static_cast<int>(item->MultiFeedForward[2]));
        item->lLastStatus = static_cast<i32>(item->MultiFeedForward[2]);
        pass.blResult = false;
    }
    PaperRule(item, item->bMediaStatus);
}

} // namespace

// Euclid's method. For 12 and 18 the pairs run (12, 18), (18, 12), (12, 6), (6, 0), giving 6. If
// one operand is 0 the result is the other, and for two zeros it is 0.
u32 GetGCD(u32 a, u32 b) {
    while (b != 0) {
        const u32 r = a % b;
        a = b;
        b = r;
    }
    return a;
}

i32 GetLCM(u32 a, u32 b) {
    if (a == 0 || b == 0) {
        return 0; // no multiple of 0 is defined; the operands are refused before
    }
    // Dividing before multiplying keeps the intermediate value no larger than the result: for 12
    // and 18 it is 12 / 6 * 18 = 36. The zero test above also keeps the divisor from being 0.
    return static_cast<i32>(a / GetGCD(a, b) * b);
}

// Prepares the read state for the next page. A continuous scan keeps its state running across
// pages, a pending rear page resets part of it, and a new front page resets it whole.
bool StartPage(CScannerManagerScannerItem* item) {
    DbgPrintf(1, "=>StartPage()");
    TL_CONTINUOUS_READ_STATE& s = item->ContinuousReadState;
    if (item->blContinuousScan != 0) {
        DbgPrintf(1, "Start Page Do nothing in continous mode");
    } else if (item->blRearPagePending != 0) {
        // The rear side continues the sheet begun by the front, so the pipes, the front byte
        // count, the forwarded multi-feed and the cancel flag stay as they are. Clearing them here
        // would lose what the front's EndPage left for the rear.
        DbgPrintf(1, "StartPage rear page do nothing");
        s.bPacketMediaStatus = item->bMediaStatus;
        s.dwReadStage = 4;
        s.dwPacketSize = 0;
        s.blEOPPadding = 0;
        s.blMessagePending = 0;
        s.lPendingMessage = 0;
        s.blNotEnoughData = 0;
    } else {
        DbgPrintf(1, " StartPage (1) Reset variable");
        s.bPacketMediaStatus = item->bMediaStatus;
        s.dwPrevPacketType = PIPEPACKET_TYPE_EOP;
        s.pCurrentReadPipe = item->pFrontReadPipe;
        s.pCurrentRearReadPipe = item->pRearReadPipe;
        s.dwReadStage = 0;
        s.dwPacketSize = 0;
        s.dwFrontPageBytes = 0;
        s.blForwardPending = 0;
        s.dwForwardStep = 0;
        s.blEOPPadding = 0;
        s.dwPacketRemain = 0;
        s.blMessagePending = 0;
        s.lPendingMessage = 0;
        s.blNotEnoughData = 0;
        // A new sheet starts with no multi-feed forwarded; one left over from the sheet before
        // would be reported again on this one's rear side. Entries 1 and 2 have a meaning only
        // while entry 0 is set.
        item->MultiFeedForward[0] = 0;
        // A cancel applies up to the next front page. The flag is cleared under its lock because
        // it can be set from another thread.
        TlCriticalSectionLock lock(&item->CancelCriticalSection);
        item->blCancel = 0;
    }
    if (gdwDebugLevel >= kDumpLevel) {
        SCANPARAMETER_UNION ap;
        item->pScanner->GetAPScanParameter(&ap);
        const bool jpeg = JpegFormat(ap.ScanMode >> TL_SCANMODE_FORMAT_SHIFT);
        const char* serial = item->DeviceInfo.szSerialNumber;
        // The number in the name is one more than the pages counted so far: with dwPageCount at 0
        // the front dump ends in 001. An existing file of that name is deleted, so a dump does not
        // mix with older data.
        std::snprintf(item->szAPRawFileName, sizeof item->szAPRawFileName,
                      jpeg ? "%s-APRawFront%03d.jpg" : "%s-APRawFront%03d.raw", serial,
                      item->dwPageCount.load() + 1);
        std::snprintf(item->szAPRawRearFileName, sizeof item->szAPRawRearFileName,
                      jpeg ? "%s-APRawRear%03d.jpg" : "%s-APRawRear%03d.raw", serial,
                      item->dwPageCount.load() + 1);
        DeleteDebugRawFile(item->szAPRawFileName);
        if (item->blContinuousDuplex != 0) {
            DeleteDebugRawFile(item->szAPRawRearFileName);
        }
    }
    DbgPrintf(1, "<=StartPage() ret=%d", 1);
    return true;
}

// Ends the page just read: drops what the host left unread, waits for the page's status packet,
// and decides whether a rear page or another sheet follows. The outcome is left in blJobStarted,
// blRearPagePending and bMediaStatus; the return value tells whether this page succeeded.
bool EndPage(CScannerManagerScannerItem* item) {
    DbgPrintf(1, "=>EndPage");
    SCANPARAMETER_UNION ap;
    SCANPARAMETER_UNION dev;
    CScanner* model = item->pScanner;
    model->GetAPScanParameter(&ap);
    model->GetNewScanParameter(&dev);
    const bool eofFlow = item->blEOFReached != 0 || item->blEOFDuplex != 0;
    // In these cases the pipes are not read at all, so page end comes down to the paper rule. A
    // cancel or a status takes an EOF page out of this shortcut, but not a continuous scan.
    if (item->blContinuousScan != 0 ||
        (item->EOFOffset[0] != 0 && !JobCancelled(item) && item->lLastStatus == 0)) {
        PaperRule(item, item->bMediaStatus);
        DbgPrintf(1, "<=EndPage Ret=%d", 1);
        return true;
    }
    // Counted before the rear and front branches part, so both sides of a duplex sheet add to it.
    if (eofFlow) {
        ++item->dwEndedPageCount;
    }
    CPagePass pass(item);
    // Used unchanged when the job is no longer in progress and there is no status packet left to
    // wait for.
    u8 paper = item->bMediaStatus;
    if (item->blRearPagePending != 0) {
        EndPageRear(item, pass);
    } else {
        if (item->blJobInProgress != 0) {
            DbgPrintf(1, "  EndPage withdraw image data in pipe.");
            ReadScanWithdrawBuffer(item);
            DbgPrintf(1, "  EndPage wait release unit packet.");
            {
                TlCriticalSectionLock lock(&item->CancelCriticalSection);
                if (eofFlow) {
                    DbgPrintf(1, "  In EOF flow ending page (%d)", item->dwEndedPageCount);
                    item->dwHostEndedPageCount = item->dwEndedPageCount;
                } else {
                    item->dwHostEndedPageCount = item->dwPageCount;
                }
            }
            // In split flows each side has its own headers and status packet. Otherwise the front
            // headers also describe the data in the rear pipe, and the callback below has to drain
            // both.
            const bool splitFlows = item->blEOFDuplex != 0 || item->blMX552Duplex != 0;
            for (;;) {
                // Sampled once per pass, so a cancel arriving midway does not switch the treatment
                // of the rear data between two packets of one page. The next pass picks it up.
                const bool cancelled = JobCancelled(item);
                const bool read = pass.Run(item->pFrontReadPipe, "", [&](const PIPEPACKET_HEADER& h) {
                    // A plain duplex job still has its rear page to deliver, so the rear pipe is
                    // left alone and the front bytes skipped here are added to the front page's
                    // count. After a cancel, or when both sides are delivered together, the rear
                    // data is of no more use and is dropped.
                    if (item->blDuplexRear != 0 && item->blContinuousDuplex == 0 && !cancelled) {
                        item->ContinuousReadState.dwFrontPageBytes += h.dwSize;
                    }
                    if (item->blDuplexRear != 0 && !splitFlows && h.dwSize != 0 &&
                        (cancelled || item->blContinuousDuplex != 0)) {
                        item->pRearReadPipe->Read(h.dwSize, nullptr);
                    }
                });
                if (!read) {
                    break;
                }
                if (!splitFlows) {
                    if (JobCancelled(item) && pass.Status.blJobFinished == 0) {
                        continue; // a cancelled job is consumed to its end
                    }
                    break;
                }
                const bool cancel = JobCancelled(item);
                // From here on for split flows: a cancel, an error or the reached page limit means
                // the rear pipe may not be read by the host any more. It has to be emptied here,
                // or its writer could block on it for good.
                const bool error = pass.Status.lStatusLong != 0 || item->lLastStatus != 0;
                const u32 ended = item->blEOFDuplex != 0 ? item->dwEndedPageCount : item->dwPageCount.load();
                const bool limit = ap.JobPages > 0 && ended == static_cast<u32>(ap.JobPages);
                if (cancel) {
                    DbgPrintf(1, "  Cancel in (front) Page.");
                }
                if (error) {
                    DbgPrintf(1, "  Error in (front) Page.");
                }
                if (limit) {
                    DbgPrintf(1, "  Till max scan count (%i) in (front) Page.", ap.JobPages);
                }
                if (!cancel && !error && !limit) {
                    break;
                }
                const u32 style = model->GetDuplexMultiFeedStyle();
                // With these two styles the rear page is still delivered after a multi-feed, so
                // its data must stay in the pipe.
                if (pass.Status.lStatusLong == TL_STATUS_MULTIFEED && (style == 1 || style == 2)) {
                    DbgPrintf(1, "  EOF duplex mode + forward multi-feed to rear, don't clear rear pipe.");
                    break;
                }
                DbgPrintf(1, "  EOF/MX552 duplex mode clear rear pipe data to prevent dead lock.");
                // Its own pass object, so that the front's Status stays in place for TakeStatus
                // and the decisions below.
                CPagePass rear(item);
                rear.Run(item->pRearReadPipe, " (Rear)", [](const PIPEPACKET_HEADER&) {});
                // Another round is needed only for a cancelled job where neither side has yet
                // reported its end.
                if (rear.Status.blJobFinished == 0 && JobCancelled(item) && pass.Status.blJobFinished == 0) {
                    continue;
                }
                break;
            }
            pass.TakeStatus();
            // In a sound MX552 duplex page the rear side still has to be read, so the front's
            // finished flag is not taken over. The rear page sets blJobInProgress from its own
            // status packet.
            if (!(item->blMX552Duplex != 0 && !JobCancelled(item) && item->lLastStatus == 0)) {
                item->blJobInProgress = pass.Status.blJobFinished != 0 ? 0 : 1;
            }
            if (pass.blMessageTaken && item->lLastMessage == TL_STATUS_MULTIFEED && item->blDuplexRear == 0) {
                DbgPrintf(1, "  simplex multi-feed (message)");
                item->MultiFeedForward[3] = 1;
            }
            paper = pass.Status.bMediaStatus;
        }
        // The decision on a next page.
        if (item->blDuplexRear == 0 || item->blContinuousDuplex != 0 || JobCancelled(item)) {
            item->bMediaStatus = paper;
            PaperRule(item, paper);
        } else if (pass.Status.lStatusLong == TL_STATUS_MULTIFEED) {
            // The style decides where a multi-feed status in duplex shows up. Style 1 moves it to
            // the rear page, style 2 gives the front a message and the rear the status, and other
            // values fail the front page and stop the job.
            const u32 style = model->GetDuplexMultiFeedStyle();
            if (style == 1) {
                DbgPrintf(1, "  duplex multi-feed: forward to rear page. (status)");
                item->blRearPagePending = 1;
                item->MultiFeedForward[0] = 1;
                item->MultiFeedForward[1] = 0;
                item->MultiFeedForward[2] = static_cast<u32>(TL_STATUS_MULTIFEED);
                if (item->blEOFDuplex != 0 || item->blMX552Duplex != 0) {
                    DbgPrintf(1, "  EOF/MX552 duplex mode, reset status.");
                    item->lLastStatus = 0;
                    item->lLastMessage = TL_STATUS_MULTIFEED;
                    item->blJobInProgress = 1;
                } else {
                    // The rear page reports the status; kept here it would
                    // stop the rear page from being read at all.
                    item->lLastStatus = 0;
                }
                pass.blResult = true;
            } else if (style == 2) {
                DbgPrintf(1, "  duplex multi-feed: set both page. (status)");
                DbgPrintf(1, "  set front page error as message. (status)");
                item->blRearPagePending = 1;
                item->bRearMediaStatus = pass.Status.bMediaStatus;
                item->MultiFeedForward[0] = 1;
                item->MultiFeedForward[1] = 0;
                item->MultiFeedForward[2] = static_cast<u32>(TL_STATUS_MULTIFEED);
                item->MultiFeedForward[3] = 1;
                // The front page must not fail in this style, so its status is turned into a
                // message; the status proper waits in MultiFeedForward until the rear page.
                item->lLastStatus = 0;
                item->lLastMessage = TL_STATUS_MULTIFEED;
                item->blJobInProgress = 1;
                // The unit is released at once for this setting, under the device lock. EndJob
                // tests the same field and does not keep the unit reserved when it is 1.
                if (((dev.ExtParam0 & TL_EXT0_MULTIFEED_MASK) >> TL_EXT0_MULTIFEED_SHIFT) == 1) {
                    auto lock = item->pIoObject->DeviceLock();
                    item->pIoObject->ReleaseUnit(kUnitJob);
                    item->pIoObject->IoLockEnd();
                }
                pass.blResult = true;
            } else {
                item->blJobStarted = 0;
                pass.blResult = false;
            }
        } else if (pass.blMessageTaken && item->lLastMessage == TL_STATUS_MULTIFEED) {
            // A multi-feed message does not stop the job, so the rear page follows in every style.
            // Style 0 reports it on the front alone, style 2 on both sides, and other values on
            // the rear alone.
            item->blRearPagePending = 1;
            item->bRearMediaStatus = pass.Status.bMediaStatus;
            const u32 style = model->GetDuplexMultiFeedStyle();
            if (style == 0) {
                item->MultiFeedForward[3] = 1;
                item->MultiFeedForward[0] = 0;
            } else {
                item->MultiFeedForward[3] = style == 2 ? 1 : 0;
                DbgPrintf(1, style == 2
                                 ? "  duplex multi-feed: forward to rear page. (message)"
                                 : "  duplex multi-feed: forward to rear page. (message) Reset front page "
                                   "message.");
                item->MultiFeedForward[0] = 1;
                item->MultiFeedForward[1] = 1;
                item->MultiFeedForward[2] = static_cast<u32>(TL_STATUS_MULTIFEED);
            }
        } else if (item->lLastStatus != 0) {
            item->blJobStarted = 0;
            pass.blResult = false;
        } else {
            // The usual duplex front page: the rear side comes next, and the paper state from the
            // status packet is put aside until that side has ended.
            item->blRearPagePending = 1;
            item->bRearMediaStatus = pass.Status.bMediaStatus;
        }
    }
    // The page limit, in the host's or the device's count.
    const u32 counted = eofFlow ? item->dwEndedPageCount : item->dwPageCount.load();
    // The limit is met on equality: with JobPages at 3 the job stops when the count reaches 3. A
    // value of 0 or less sets no limit. The host's and the device's limits are tested separately,
    // so the smaller positive one takes effect first.
    if ((ap.JobPages > 0 && counted == static_cast<u32>(ap.JobPages)) ||
        (dev.JobPages > 0 && counted == static_cast<u32>(dev.JobPages))) {
        item->blJobStarted = 0;
    }
    // A page that ended with a status fails, also when the delivery took the
    // status before page end could: a device failure in the job's set-up
    // comes in a data packet, not in the status packet.
    const bool ret = pass.blResult && item->lLastStatus == 0;
    DbgPrintf(1, "<=EndPage Ret=%d", ret ? 1 : 0);
    return ret;
}

// Takes the job down in a fixed order: let the threads finish, join them, free buffers and pipes,
// then release the device. Freeing anything before the join would pull memory from under a running
// thread.
bool EndJob(CScannerManagerScannerItem* item) {
    DbgPrintf(1, "=>EndJob()");
    SCANPARAMETER_UNION dev;
    item->pScanner->GetNewScanParameter(&dev);
    bool ret = true;
    const bool ioThread = IsValidTlThread(&item->IOThreadHandle.hThread);
    if (!ioThread) {
        // Each stage that reads a pipe the device-read thread would have
        // written gets the job's end.
        const PIPEPACKET_HEADER end =
            MakePipePacketHeader(PIPEPACKET_TYPE_STATUS, 0, 0, 0, 0, 0, true, false);
        if (IsValidTlThread(&item->ImageProcessThreadHandle.hThread) &&
            item->pFrontImageProcessInPipe != nullptr) {
            WritePipePacket(item->pFrontImageProcessInPipe, end, nullptr);
        }
        const bool readsIO = IsValidTlThread(&item->DeIRUVThreadHandle.hThread) ||
                             IsValidTlThread(&item->DeDuplexThreadHandle.hThread) ||
                             IsValidTlThread(&item->JpegDecodeThreadHandle.hThread);
        if (readsIO && item->pFrontIOPipe != nullptr) {
            WritePipePacket(item->pFrontIOPipe, end, nullptr);
        }
        if (IsValidTlThread(&item->JpegDecodeThreadHandle.hThread) && item->pRearIOPipe != nullptr) {
            WritePipePacket(item->pRearIOPipe, end, nullptr);
        }
    } else if (item->blContinuousScan != 0 && item->pFrontReadPipe != nullptr) {
        DbgPrintf(1, "  EndJob continuous scan withdraw image data in pipe.");
        ReadScanWithdrawBuffer(item);
        for (;;) {
            PIPEPACKET_HEADER h;
            if (!ReadPipePacketHeader(item->pFrontReadPipe, &h, JobMaxPayload(item), true)) {
                ret = false;
                break;
            }
            if (h.dwType == PIPEPACKET_TYPE_STATUS) {
                item->lLastStatus = h.lStatusLong;
                ret = h.lStatusLong == 0;
                break;
            }
            ConsumedEndOfPage(item->pFrontReadPipe, h.dwType);
            if (h.dwSize != 0) {
                item->pFrontReadPipe->Read(h.dwSize, nullptr);
                // Front headers give the sizes for both sides, so the rear pipe is drained by the
                // same amount.
                if (item->blContinuousDuplex != 0 && item->pRearReadPipe != nullptr) {
                    item->pRearReadPipe->Read(h.dwSize, nullptr);
                }
            }
        }
        item->blJobInProgress = 0;
    }

    // Every thread is made able to end before it is joined: the device-read
    // thread is asked to stop (a page-mode wait woken for it), and the pipes
    // are aborted, which nothing reads any more, so that a thread blocked on
    // one returns. The cancel flag is not touched: it decides the release.
    item->blIOThreadStop = 1;
    // Signalling with the mutex held means that a thread which tests its condition under this
    // mutex cannot miss the wake-up between the test and its sleep.
    LockTlMutex(&item->PageModeMutex);
    SignalTlCondition(&item->PageModeCondition);
    UnlockTlMutex(&item->PageModeMutex);
    for (CExtPipe* pipe : item->pJobPipes) {
        if (pipe != nullptr) {
            pipe->Abort();
        }
    }
    TL_THREAD_RECORD* threads[] = {&item->IOThreadHandle,         &item->DeIRUVThreadHandle,
                                   &item->DeDuplexThreadHandle,   &item->JpegDecodeThreadHandle,
                                   &item->JpegEncodeThreadHandle, &item->ImageProcessThreadHandle,
                                   &item->APReadThreadHandle};
    // Threads that were not started for this job are skipped. The record is cleared after the
    // join, so a second call finds nothing to wait for.
    for (TL_THREAD_RECORD* t : threads) {
        if (IsValidTlThread(&t->hThread)) {
            WaitTlThread(&t->hThread);
            DestroyTlThread(&t->hThread);
            t->dwThreadId = 0;
        }
    }

    // Deleting a null pointer does nothing, so buffers this job did not need require no test.
    delete[] item->pJobBuffer;
    delete[] item->pIRUVBuffer;
    delete[] item->pJpegDecodeBuffer;
    delete[] item->pJpegEncodeBuffer;
    delete[] item->pAPBuffer;
    item->pJobBuffer = nullptr;
    item->pIRUVBuffer = nullptr;
    item->pAPBuffer = nullptr;
    item->qwAPBufferSize = 0;
    item->blRearPagePending = 0;
    item->dwPageCount = 0;
    item->dwEndedPageCount = 0;
    item->blAPBufferReallocated = 0;
    item->blPageMode = 0;
    item->blIOThreadWaiting = 0;
    item->blContinueNextPage = 0;
    item->blIOThreadFinished = 0;
    item->dwPageModeGiven = 0;
    item->dwPageModeTaken = 0;
    // These pointers are cleared without being freed; the five deletes above are the only buffer
    // releases here.
    item->pFrontIOBuffer = item->pRearIOBuffer = item->pImageProcessBuffer = nullptr;
    item->pWorkBuffer1 = item->pWorkBuffer2 = item->pWorkBuffer3 = nullptr;
    item->pIRUVInBuffer = item->pIRPlaneBuffer = item->pUVPlaneBuffer = nullptr;
    item->pJpegDecodeBuffer = item->pJpegEncodeBuffer = nullptr;

    // Pipes are deleted through this list alone. The named slots below are further pointers to
    // pipes and may share one, so deleting through them could free a pipe twice.
    for (CExtPipe*& pipe : item->pJobPipes) {
        delete pipe;
        pipe = nullptr;
    }
    // No slot keeps a pipe that is gone.
    CExtPipe** slots[] = {&item->pFrontIOPipe,
                          &item->pRearIOPipe,
                          &item->pJpegDecodeInFront,
                          &item->pJpegDecodeInRear,
                          &item->pFrontJpegDecodeOutPipe,
                          &item->pRearJpegDecodeOutPipe,
                          &item->pFrontJpegEncodeInPipe,
                          &item->pRearJpegEncodeInPipe,
                          &item->pFrontJpegEncodeOutPipe,
                          &item->pRearJpegEncodeOutPipe,
                          &item->pFrontDeDuplexOutPipe,
                          &item->pRearDeDuplexOutPipe,
                          &item->pDeIRUVOutPipe,
                          &item->pDeIRUVIRPipe,
                          &item->pDeIRUVUVPipe,
                          &item->pFrontImageProcessInPipe,
                          &item->pRearImageProcessInPipe,
                          &item->pFrontImageProcessOutPipe,
                          &item->pRearImageProcessOutPipe,
                          &item->pFrontReadPipe,
                          &item->pRearReadPipe};
    for (CExtPipe** slot : slots) {
        *slot = nullptr;
    }
    // The read state holds its own copies of the read pipes, which would otherwise point to
    // deleted objects until the next front page resets them.
    item->ContinuousReadState.pCurrentReadPipe = nullptr;
    item->ContinuousReadState.pCurrentRearReadPipe = nullptr;
    item->ContinuousReadState.dwPacketRemain = 0;

    delete item->pFrontImageProcess;
    delete item->pRearImageProcess;
    delete item->pIRUVImageProcess;
    item->pFrontImageProcess = item->pRearImageProcess = item->pIRUVImageProcess = nullptr;

    bool cancelled = false;
    {
        // Reading and clearing happen in one locked step, so a cancel from another thread cannot
        // fall between them and be wiped unseen. The local copy serves the decision below.
        TlCriticalSectionLock lock(&item->CancelCriticalSection);
        cancelled = item->blCancel != 0;
        item->blCancel = 0;
    }
    // The unit stays reserved only after a multi-feed status in a plain duplex job that was not
    // cancelled, and only if the device setting is not 1. A cancel or any other status leads to
    // the release.
    const bool keepReserved = ((dev.ExtParam0 & TL_EXT0_MULTIFEED_MASK) >> TL_EXT0_MULTIFEED_SHIFT) != 1 &&
                              item->blDuplexRear != 0 && item->blContinuousDuplex == 0 && !cancelled &&
                              item->lLastStatus == TL_STATUS_MULTIFEED;
    IoObject* io = item->pIoObject;
    {
        auto lock = io->DeviceLock();
        if (!keepReserved) {
            // A link that broke off during the job is opened again first:
            // the release must reach the device, or its unit stays reserved.
            if (!io->CheckDevice()) {
                io->IoLockStart();
            }
            io->ReleaseUnit(kUnitJob);
            io->IoLockEnd();
        }
        // Done whether or not the unit was released, and under the same device lock, so no other
        // user of that lock comes in between.
        io->FinishReadImage();
    }
    item->blJobInProgress = 0;
    item->blJobStarted = 0;
    // Reset after the join; clearing it earlier could let the device-read thread miss the request
    // to stop.
    item->blIOThreadStop = 0;
    DbgPrintf(1, "<=EndJob() ret=%d", ret ? 1 : 0);
    return ret;
}
