// The loop every stage thread of a scan job runs between its input pipe and
// its output pipe. It reads each header (refusing one that announces more
// than the thread's payload bound), hands a data packet with payload to the
// thread's own work and every other packet to its passing, which by default
// forwards header and payload unchanged and moves the page counts at a page
// end (the input's falls, the output's rises). At every status packet it
// reads the job's cancel flag under its lock; a status packet with the job
// finished set ends the loop once it has been passed on.
//
// Two conditions stop the thread's own work without ending the loop: a
// cancel, and a failure of that work, which the thread reports as an empty
// data packet with the failure code (ReportFailure). From then on data
// payloads are read and dropped while every other packet still passes, so
// the pages and the job still end for the reader. A pipe that ends (a
// refused header, an aborted or failed pipe) ends the loop at once through
// Fail: the input is aborted, so that its writer does not wait for a reader
// that is gone, and the output's reader gets the failure and the job's end.
//
// The thread's own parts are the virtual members below; Run calls them from
// the thread that runs the loop, one packet at a time.
#pragma once

#include <cstddef>

#include "PipePacket.h"
#include "TLDrvTypes.h"

class CExtPipe;
struct CScannerManagerScannerItem;

class CStageThread {
public:
    CStageThread(const CStageThread&) = delete;
    CStageThread& operator=(const CStageThread&) = delete;

    // Runs the packets of the job up to its end, or until a pipe ends.
    void Run();

protected:
    // in and out are the pipes the loop reads and forwards to; buffer holds
    // maxPayload bytes and takes the payloads of forwarded packets.
    // previousType stands for the packet before the first one.
    CStageThread(CScannerManagerScannerItem* item, const char* logName, CExtPipe* in, CExtPipe* out,
                 u8* buffer, u32 maxPayload, u32 previousType);
    virtual ~CStageThread() = default;

    // ---- the thread's own parts ----

    // The thread's work on a data packet with payload, whose payload is
    // still in the input. False when a pipe ended.
    virtual bool Data(const PIPEPACKET_HEADER& h) = 0;
    // A data packet with payload after a cancel or a failure: its payload is
    // read and dropped.
    virtual bool Drop(const PIPEPACKET_HEADER& h);
    // Every other packet; by default Forward.
    virtual bool Pass(const PIPEPACKET_HEADER& h);
    // Forward's chance to rewrite a payload before it goes out (page
    // information for the image the thread produced).
    virtual void Rewrite(const PIPEPACKET_HEADER& h, u8* payload);
    // Called after every packet; PreviousType still tells the packet before.
    virtual void Passed(const PIPEPACKET_HEADER& h);
    // Whether a status packet with the job finished set ends the thread;
    // asked before Passed of that packet.
    virtual bool EndsJob(const PIPEPACKET_HEADER& h);
    // A pipe ended: see the class comment.
    virtual void Fail();

    // ---- what the parts use ----

    // Reads the payload into the buffer, counts a page end on the input,
    // rewrites the payload and puts the packet on the output.
    bool Forward(const PIPEPACKET_HEADER& h);
    // Writes header and payload and counts a page end on out.
    static bool Put(CExtPipe* out, const PIPEPACKET_HEADER& h, const u8* payload);
    // The thread's work failed on packet h: the output gets h with no
    // payload and the status, and later data is dropped. False when the
    // output ended.
    bool ReportFailure(const PIPEPACKET_HEADER& h, i32 status);
    bool Dropping() const { return blCancelled || blFailed; }
    u32 PreviousType() const { return dwPreviousType; }
    const char* LogName() const { return pszLogName; }
    // The device's serial text, the prefix of the dump names.
    const char* Serial() const;

    // Raw dump files of the thread's bytes, written at debug level 3 and
    // above. The name is formatted into a bounded buffer; nothing is
    // formatted or written below that level.
    static bool Dumping();
    static void DeleteDump(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void AppendDump(const u8* bytes, u32 n, const char* format, ...)
        __attribute__((format(printf, 3, 4)));

    CScannerManagerScannerItem* pItem;
    CExtPipe* pIn;
    CExtPipe* pOut;
    u8* pBuffer;
    u32 dwMaxPayload;
    i32 lFailure;        // the status Fail reports
    u8 bMediaStatus = 0; // of the last header read

private:
    const char* pszLogName;
    bool blCancelled = false;
    bool blFailed = false;
    u32 dwPreviousType;
};

// The two sides of a stage thread that serves one side at a time. When the
// sides alternate (duplex jobs), odd page indexes are front pages and even
// ones rear pages, front first.
class CStageSides {
public:
    CStageSides(CExtPipe* frontIn, CExtPipe* frontOut, CExtPipe* rearIn, CExtPipe* rearOut, bool alternate)
        : Ins{frontIn, rearIn}, Outs{frontOut, rearOut}, blAlternate(alternate) {}

    bool Alternates() const { return blAlternate; }
    // 0 front, 1 rear.
    u32 Side() const { return dwSide; }
    // A status packet with the job finished set ends the thread only after a
    // rear page: the rear page of the last sheet still follows its front.
    bool EndsJob(u32 pageIndex) const { return !blAlternate || pageIndex % 2 == 0; }
    // After the status packet of page pageIndex: the next page's side and
    // its pipes in *in and *out (unchanged when the sides do not alternate).
    void Next(u32 pageIndex, CExtPipe** in, CExtPipe** out);
    // A pipe of the current side (in, out) ended: the other side's input is
    // aborted, so that its writer does not wait, and its output's reader
    // gets the failure and the job's end.
    void FailOther(const CExtPipe* in, const CExtPipe* out, u8 mediaStatus, i32 failure) const;

private:
    CExtPipe* Ins[2];
    CExtPipe* Outs[2];
    bool blAlternate;
    u32 dwSide = 0;
};
