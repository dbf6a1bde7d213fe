/*
 * Reads a scan job's image data from the device and queues it as packets in the front pipe, and
 * for some duplex forms in the rear pipe too. Run calls Prepare once and then, page by page, waits
 * for the host if needed, sets up and reserves the unit, lets ReadPage fetch the blocks and asks
 * EndOfPage whether another page follows. Put and PutData do the queuing; a step that cannot go on
 * throws through Fail, and Handler then releases the unit and closes the pipes. Cancel and stop
 * flags, pending messages and the media status are shared with the host through the job's item.
 */
#include "IOThread.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "CExtPipe.h"
#include "CScanner.h"
#include "CScannerManagerScannerItem.h"
#include "IoFields.h"
#include "JobThread.h"
#include "PipePacket.h"
#include "ScanDataTypes.h"
#include "ScanInitial.h"
#include "TLDrvThreadType.h"
#include "dbg.h"
#include "tlapi_background.h"
#include "tlstatus.h"

namespace {

// Raw dumps need debug level 3 or higher; Run fills in the dump file names under the same
// condition, so the two tests have to stay alike.
constexpr u32 kDumpLevel = 3;
constexpr u8 kInqCropBits = kInqCropPair1 | kInqCropPair2;

bool Feeder(u32 method) {
    return method == TL_METHOD_FEEDER_FRONT || method == TL_METHOD_FEEDER_DUPLEX ||
           method == TL_METHOD_FEEDER_REAR;
}

// The image fields the device reported with the last end condition, taken
// together with the read that ended.
struct ImageFields {
    // Copied from the I/O object inside the same lock as the read itself and used later by
    // PutPageInfo; reading them there directly could pick up values left by a host call in
    // between.
    u32 dwWidth = 0;
    u32 dwHeight = 0;
    u32 dwSize = 0;
    u16 wDRI = 0;
    u32 dwBytesPerLine = 0;
    u32 dwScanMode = 0;
};

// Fills a 10-byte length-tuning block from two values (bit 15 the sign,
// bits 0-14 the magnitude); a value whose inquiry bit is clear contributes
// nothing.
void BuildTuneBlock(u8 block[kTuneBlockSize], u16 first, u16 second, bool useFirst, bool useSecond) {
    std::memset(block, 0, kTuneBlockSize);
    block[2] = 1;
    block[3] = static_cast<u8>(kTuneBlockSize);
    // Bit 0 is the first value's sign, bit 1 tells whether the second sign differs from the first.
    // With both in use, 0x8005 and 0x0003 give flags 3 and magnitudes 5 and 3; 0x8005 and 0x8003
    // give flags 1.
    u16 flags = 0;
    if (useFirst) {
        flags |= (first & 0x8000) != 0 ? 0x0001 : 0;
        PutBE16(block + 6, first & 0x7FFF);
    }
    if (useSecond) {
        // Without a first value its sign counts as plus, so bit 1 is then simply the sign of the
        // second value.
        const bool firstSign = useFirst && (first & 0x8000) != 0;
        flags |= ((second & 0x8000) != 0) != firstSign ? 0x0002 : 0;
        PutBE16(block + 8, second & 0x7FFF);
    }
    PutBE16(block + 4, flags);
}

// One run of the device-read thread over its job.
class CDeviceReader {
public:
    // The pointers are borrowed from the item, which has to outlive the reader; the reader frees
    // none of them.
    explicit CDeviceReader(CScannerManagerScannerItem* item)
        : pItem(item), pIo(item->pIoObject), pModel(item->pScanner), pFront(item->pFrontIOPipe),
          pRear(item->pRearIOPipe) {}

    void Run();

private:
    // ---- device steps ----

    // Runs one device step under the device's lock and keeps the status a
    // failing step left in the I/O object, so that a host call between two
    // steps cannot change what this thread reads. Like the I/O object's own
    // status it stays until a consumed event clears it.
    template <class Step> bool Device(Step&& step) {
        // The lock is held until the status has been copied; releasing it after the step would let
        // a host call overwrite lLastStatus first.
        auto lock = pIo->DeviceLock();
        const bool ok = step();
        if (!ok) {
            lIoStatus = pIo->lLastStatus;
        }
        return ok;
    }
    // The status this thread consumed is cleared, in the I/O object too.
    void ClearIoStatus() {
        auto lock = pIo->DeviceLock();
        pIo->lLastStatus = 0;
        lIoStatus = 0;
    }
    // Leaves the current step by exception, for Run to catch. With own at 0 an earlier own failure
    // is kept and the device's status explains the end. The switch in CheckStoredMediaStatus
    // relies on this never returning: its cases end with Fail and have no break.
    [[noreturn]] void Fail(int stage, i32 own = 0) {
        if (own != 0) {
            lOwnFailure = own;
        }
        throw IOThreadStage{stage};
    }
    bool Feature(Device_Features id) const { return pModel->GetFeature(id); }
    bool Cancelled() { return JobCancelled(pItem); }

    // ---- the steps of the thread ----

    void Prepare();
    void SendTuneBlocks(int stage);
    void SendWindowAgain();
    // False when the job ended while the thread waited for the host.
    bool PageModeGate();
    void CheckStoredMediaStatus();
    void ReadPage();
    void PageEndByMark(bool eos, bool blank);
    void ContinuousPageBoundary(bool eos, bool blank);
    bool StopChecks(bool failedBlock);
    // True when the job ends.
    bool EndOfPage();
    void CancelWhileWaiting();
    void Handler(int stage);
    void Exit();

    // ---- duplex forms ----

    // Whether the block being read belongs to the rear side (end-of-feed
    // flow: the side counter is odd; alternating flow: the current side).
    bool ReadingRear() const {
        // dwSide starts at 0 for the front, so 1 means the rear is being read. The answer changes
        // as soon as the counter or the flag moves on, so callers take it before they end a side.
        return (dwMode == kModeEOFFlow && (dwSide & 1u) != 0) || (dwMode == kModeAlternating && blRearSide);
    }
    // The pipe of the side being read: the rear pipe only in the forms
    // whose rear pages travel with their own packets.
    CExtPipe* SidePipe() const { return ReadingRear() ? pRear : pFront; }
    // Here dwPageCounter counts sides: odd pages are first sides, even pages second sides. In the
    // other duplex modes one count stands for a whole sheet.
    bool SidePages() const { return dwMode == 4 || dwMode == 5; }
    bool RearFlows() const { return dwMode == kModeEOFFlow || dwMode == kModeAlternating; }
    // In these modes the last packet of a page keeps the full block length as its size, and the
    // effective size tells how many of its bytes the device delivered.
    bool WholeBlocks() const { return dwMode == 2 || dwMode == 3; }
    // The second side of a sheet in the forms where each side is a page.
    bool SecondSide() const { return SidePages() && (dwPageCounter % 2) == 0; }
    // Ends one side of the sheet in the two-pipe forms; true when the sheet
    // (the page) is over.
    bool SideEnded();

    // ---- packets ----

    void Put(CExtPipe* pipe, const PIPEPACKET_HEADER& h, const u8* payload);
    // A data packet from the read buffers (bytes points into the front read
    // buffer, or is null), into pipe or, when null, into the side's pipe; in
    // the side-by-side form the rear bytes of the same place go raw into the
    // rear pipe.
    void PutData(u32 size, u32 effective, i32 status, const u8* bytes, bool lastOfPage, CExtPipe* pipe = nullptr);
    // The closing packets of a page or a job go into both pipes in the
    // two-pipe forms.
    void PutClosing(const PIPEPACKET_HEADER& h, bool countPage);
    void PutPageInfo(CExtPipe* pipe);
    void PutEndOfPage(CExtPipe* pipe, u32 type, i32 message, bool jobFinished);
    void Dump(const char* name, const u8* bytes, u32 n) const;

    CScannerManagerScannerItem* pItem;
    IoObject* pIo;
    CScanner* pModel;
    CExtPipe* pFront;
    CExtPipe* pRear;

    // The duplex transfer mode of a duplex job; kSimplex otherwise.
    static constexpr u32 kSimplex = 0xFF;
    static constexpr u32 kModeSideBySide = 0;
    static constexpr u32 kModeEOFFlow = 6;
    static constexpr u32 kModeAlternating = 7;
    u32 dwMode = kSimplex;
    u32 dwSide = 0;           // end-of-feed flow: +1 at each side's end
    bool blRearSide = false;  // alternating flow: the next block is the rear's
    bool blFrontDone = false; // alternating flow: the sides that ended
    bool blRearDone = false;
    u64 qwFirstSideBytes = 0; // sides as pages: what the first side delivered

    TL_InquiryData_UNION Inquiry{};
    SCANPARAMETER_UNION Dev{};
    // Zero switches off the cutting to whole lines, which would otherwise divide by it.
    u32 dwBytesPerLine = 0;
    u32 dwModeClass = 0;
    bool blFeeder = false;
    bool blJpegClass = false;
    // The device may deliver another size than the one calculated, so the page is read to its end
    // mark and no block is cut to whole lines.
    bool blSizeChanging = false;
    bool blInfrared = false;
    bool blUltraviolet = false;
    bool blK5 = false;
    bool blForwardMultiFeed = false;
    bool blContinuous = false;
    bool blPageMode = false;
    bool blRearIntoFront = false; // scan methods 5 and 12 read the rear side
    // In a continuous scan, the part of a block behind the page's end mark is then dropped instead
    // of opening the next page.
    bool blNoBlockRest = false;
    // Zero means no limit. It is compared with dwPageCounter, so it has to count the same thing,
    // sheets or sides.
    u32 dwPageLimit = 0;
    // Four leading bytes, then the luma and the chroma table. It stays zero for a job without JPEG
    // data, and PutPageInfo copies the tables into the page information either way.
    u8 JpegBlock[kJpegTableBlockSize] = {};
    // How far the thread has got: 0 preparing, 1 setting up a page, 2 reading, 3 after a release.
    // It ends up in Handler's log line and decides nothing there.
    int iStage = 0;
    const char* szReason = "";

    i32 lIoStatus = 0;   // the I/O object's status, kept with the step that left it
    i32 lOwnFailure = 0; // a failure the I/O object does not know (memory, calibration, pipes)
    // Result of the media check after the previous page, kept until CheckStoredMediaStatus charges
    // it to the page that follows.
    i32 lMediaCheckStatus = 0;
    ImageFields Fields;

    u32 dwPageCounter = 0;
    // Starts as true because no check precedes the first page.
    bool blLastMediaCheckGood = true;

    // The page being read.
    u32 dwBlockLength = 0;
    // Bytes the device delivered before an end condition, later cut to whole lines where that
    // applies. A block read without any condition counts with dwBlockLength instead.
    u32 dwGot = 0;
    // What is still expected of the page, or kUnknownPageLength. Outside a continuous scan, zero
    // is the signal on which StopChecks ends the page, so code that wants the page over sets it to
    // zero.
    u64 qwRemaining = 0;
    u64 qwPageBytes = 0;
    bool blEndOfPage = false;
    bool blEndOfScan = false;
    bool blBlank = false;
    bool blEndMarkSeen = false;    // the page ended by an end-of-page or blank event
    bool blAtPageBoundary = false; // a continuous scan's page ended with this block
    // A multi-feed has to be reported with this page: as a message when the job goes on after one,
    // as the failing status when it does not.
    bool blForward = false;
    bool blSkewError = false;
    // Set for a user cancel, a hardware cancel and a read error alike; blIoErrorCancel then marks
    // the read error, and without it the end is reported as TL_STATUS_READ_ABORT.
    bool blJobCancelled = false;
    bool blIoErrorCancel = false;
    bool blHardwareCancel = false;
    bool blPageFailed = false;
    // K5 end style: the bytes of a block after its end mark begin the next page.
    u32 dwCarryOffset = 0;
    u32 dwCarryLength = 0;
};

void CDeviceReader::Dump(const char* name, const u8* bytes, u32 n) const {
    if (gdwDebugLevel >= kDumpLevel && n != 0) {
        AppendDebugRawFile(name, bytes, n);
    }
}

// Turns a refused packet into an exception, so callers need no check of their own. Code that runs
// after a failure calls WritePipePacket directly, as a second exception would be of no use there.
void CDeviceReader::Put(CExtPipe* pipe, const PIPEPACKET_HEADER& h, const u8* payload) {
    if (!WritePipePacket(pipe, h, payload)) {
        DbgPrintf(1, "IOThread: the pipe takes no more packets");
        // A holding pipe fails when it cannot grow to take the page.
        Fail(iStage, pipe->Holding() ? TL_STATUS_NO_MEMORY : TL_STATUS_SYSTEM_ERROR);
    }
}

void CDeviceReader::PutData(u32 size, u32 effective, i32 status, const u8* bytes, bool lastOfPage,
                            CExtPipe* pipe) {
    // A pending message travels with the next data packet. It is taken and cleared before the
    // write, so the packets after it do not repeat it.
    const i32 message = static_cast<i32>(pItem->IOThreadMessage[1]);
    pItem->IOThreadMessage[0] = 0;
    pItem->IOThreadMessage[1] = 0;
    if (pipe == nullptr) {
        pipe = SidePipe();
    }
    const PIPEPACKET_HEADER h = MakePipePacketHeader(PIPEPACKET_TYPE_DATA, pItem->bCurrentMediaStatus, size,
                                                     effective, status, message, false, lastOfPage);
    Put(pipe, h, bytes);
    Dump(pipe == pRear ? pItem->szRearRawFileName : pItem->szFrontRawFileName, bytes, bytes != nullptr ? size : 0);
    if (dwMode == kModeSideBySide && bytes != nullptr && size != 0) {
        // The rear bytes lie at the same offset in their own buffer: a packet that starts 4096
        // bytes into the front buffer takes its rear part from 4096 bytes into the rear one. So
        // bytes must point into the front read buffer.
        const u8* rear = pItem->pRearIOBuffer + (bytes - pItem->pFrontIOBuffer);
        // No header is written here; the front packet queued just before carries the size that
        // belongs to these bytes.
        if (!pRear->Write(size, rear)) {
            DbgPrintf(1, "IOThread: the rear pipe takes no more bytes");
            Fail(iStage, TL_STATUS_NO_MEMORY);
        }
        Dump(pItem->szRearRawFileName, rear, size);
    }
}

// The page count goes up after the packet is in the pipe, so a counted page has its end packet
// there already. In the end-of-feed and alternating flows the rear pipe has a reader that needs
// the same ending.
void CDeviceReader::PutClosing(const PIPEPACKET_HEADER& h, bool countPage) {
    Put(pFront, h, nullptr);
    if (countPage) {
        pFront->IncreasePageCount();
    }
    if (RearFlows()) {
        Put(pRear, h, nullptr);
        if (countPage) {
            pRear->IncreasePageCount();
        }
    }
}

void CDeviceReader::PutPageInfo(CExtPipe* pipe) {
    PIPEPACKET_PAGEINFO info;
    // Clears the fields that are not set below, so no leftover stack bytes get into the pipe.
    std::memset(&info, 0, sizeof info);
    info.dwImageWidth = Fields.dwWidth;
    info.dwImageHeight = Fields.dwHeight;
    info.dwImageSize = Fields.dwSize;
    info.wJpegDRI = Fields.wDRI;
    info.dwBytesPerLine = Fields.dwBytesPerLine;
    info.dwImageType = Fields.dwScanMode;
    std::memcpy(info.QuantTableLuma, JpegBlock + 4, kPipeQuantTableSize);
    std::memcpy(info.QuantTableChroma, JpegBlock + 4 + kPipeQuantTableSize, kPipeQuantTableSize);
    const PIPEPACKET_HEADER h = MakePipePacketHeader(PIPEPACKET_TYPE_PAGE_INFO, pItem->bCurrentMediaStatus,
                                                     kPipePageInfoSize, 0, 0, 0, false, false);
    Put(pipe, h, reinterpret_cast<const u8*>(&info));
}

// The packet type tells the reader which event ended the page. Callers put the page's data and its
// page information first.
void CDeviceReader::PutEndOfPage(CExtPipe* pipe, u32 type, i32 message, bool jobFinished) {
    const PIPEPACKET_HEADER h =
        MakePipePacketHeader(type, pItem->bCurrentMediaStatus, 0, 0, 0, message, jobFinished, false);
    Put(pipe, h, nullptr);
    pipe->IncreasePageCount();
}

// Sends the bottom/right block and then the top/left block, to feeder scans on devices that report
// at least one of the two inquiry bits. The stage is passed on for a failure: 0 from Prepare, 1
// from a later page's set-up.
void CDeviceReader::SendTuneBlocks(int stage) {
    const u8 bits = Inquiry.GetByte(kInqCropPairs);
    if (!blFeeder || (bits & kInqCropBits) == 0) {
        return;
    }
    const bool first = (bits & kInqCropPair1) != 0;
    const bool second = (bits & kInqCropPair2) != 0;
    u8 block[kTuneBlockSize];
    BuildTuneBlock(block, Dev.TuneScanLengthBottom, Dev.TuneScanLengthRight, first, second);
    if (!Device([&] { return pIo->Send(block, sizeof block, kDataTypeTuneBottomRight); })) {
        Fail(stage);
    }
    BuildTuneBlock(block, Dev.TuneScanLengthTop, Dev.TuneScanLengthLeft, first, second);
    if (!Device([&] { return pIo->Send(block, sizeof block, kDataTypeTuneTopLeft); })) {
        Fail(stage);
    }
}

// Runs once before the first page. It takes its own copies of the inquiry data and the scan
// parameters, derives the flags the page loop tests, and then brings the device to the state for
// page one: tune blocks, JPEG tables, calibration, YCC matrix and gamma. A failing step ends the
// job through Fail, except for the background read.
void CDeviceReader::Prepare() {
    iStage = 0;
    pItem->IOThreadMessage[1] = 0;
    pItem->bCurrentMediaStatus = pItem->bMediaStatus;
    pModel->GetInquiryData(&Inquiry);
    pModel->GetNewScanParameter(&Dev);
    // Multiplied in 64 bits so that a wide line cannot overflow; a part of a byte is dropped. 24
    // bits by 2550 pixels give 7650 bytes, 1 bit by 2550 pixels gives 318.
    dwBytesPerLine = static_cast<u32>((u64{Dev.BitsPerPixel} * static_cast<u32>(Dev.PixelNum)) >> 3);
    dwModeClass = Dev.ScanMode >> TL_SCANMODE_FORMAT_SHIFT;
    blFeeder = Feeder(Dev.ScanMethod);
    blJpegClass = dwModeClass >= TL_FORMAT_JPEG_H2V2 && dwModeClass <= TL_FORMAT_JBIG;
    blSizeChanging = pModel->blHWImageDeform != 0;
    blInfrared = dwModeClass == TL_FORMAT_WITH_IR || dwModeClass == TL_FORMAT_WITH_IR_UV;
    blUltraviolet = dwModeClass == TL_FORMAT_WITH_UV || dwModeClass == TL_FORMAT_WITH_IR_UV;
    blK5 = pItem->blK5EOPStyle != 0;
    blContinuous = pItem->blContinuousScan != 0;
    blForwardMultiFeed = !blContinuous && Feature(DF_FORWARD_MULTIFEED);
    blPageMode = (Dev.CtrlMode & TL_CTRL_PAGE_MODE) != 0;
    blRearIntoFront = Dev.ScanMethod == TL_METHOD_FEEDER_REAR || Dev.ScanMethod == 12;
    blNoBlockRest = Feature(DF_NO_BLOCK_REST);
    // A page count of zero or below becomes 0, no limit; a plain cast would make a negative count
    // a huge limit.
    dwPageLimit = Dev.JobPages > 0 ? static_cast<u32>(Dev.JobPages) : 0;
    if (Dev.ScanMethod == TL_METHOD_FEEDER_DUPLEX) {
        dwMode = static_cast<u32>(pModel->GetDuplexMode());
        // Two sides make one pass of the page loop, except where each side is
        // a page of its own: the host's page limit then counts sheets.
        if (!SidePages() && dwPageLimit != 0) {
            // Rounded up, because an odd number of sides still needs its last sheet: 5 sides take
            // 3 passes.
            dwPageLimit = (dwPageLimit + 1) / 2;
        }
        blNoBlockRest = blNoBlockRest || WholeBlocks();
    }

    // With JPEG transport on such a model and format, both ways of getting the background are
    // skipped.
    const bool deviceJpegTransport = Feature(DF_JPEG_TRANSPORT) && dwModeClass >= 3 && dwModeClass <= 6;
    // Models with the background scan feature do it here, ahead of the other set-up; the rest read
    // the background after the gamma table below. The two conditions exclude each other, so at
    // most one of them runs.
    if (blFeeder && Feature(DF_BACKGROUND_SCAN) && Dev.byBackgroundLines != 0 && !deviceJpegTransport) {
        DbgPrintf(1, "IOThread: ScanBackground");
        ScanBackgroundToBuffer(pItem);
    }
    SendTuneBlocks(0);
    if (dwModeClass >= TL_FORMAT_JPEG_H2V2 && dwModeClass <= TL_FORMAT_JPEG_GREY) {
        // With this setting the host's own tables are sent to the device, otherwise the device's
        // tables are read. Either way JpegBlock ends up with the tables in use, which each page's
        // information repeats.
        if (Dev.Compression == 0x84) {
            std::memset(JpegBlock, 0, sizeof JpegBlock);
            JpegBlock[2] = 1;
            JpegBlock[3] = static_cast<u8>(kJpegTableBlockSize);
            std::memcpy(JpegBlock + 4, pItem->QuantTableLuma, kPipeQuantTableSize);
            std::memcpy(JpegBlock + 4 + kPipeQuantTableSize, pItem->QuantTableChroma, kPipeQuantTableSize);
            if (!Device([&] { return pIo->Send(JpegBlock, sizeof JpegBlock, kDataTypeJpegTables); })) {
                Fail(0);
            }
        } else if (!Device([&] { return pIo->Read(JpegBlock, sizeof JpegBlock, kDataTypeJpegTables); })) {
            Fail(0);
        }
    }
    // Calibration and gamma report a failure of their own through this variable; at 0 the device's
    // status counts.
    i32 own = 0;
    if (!Feature(DF_NO_CALIBRATION) && !Device([&] { return DoCalibration(pItem, &Dev, &own); })) {
        Fail(0, own);
    }
    if (dwModeClass == TL_FORMAT_YCC422 || dwModeClass == TL_FORMAT_YCC420 || Feature(DF_YCC_MATRIX_ALWAYS)) {
        if (!Device([&] { return DoSendYCCMatrix(pItem); })) {
            Fail(0);
        }
    }
    DbgPrintf(1, "IOThread:Send Gamma");
    if (!Device([&] { return DoSendGammaTable(pItem, &own); })) {
        Fail(0, own);
    }
    if (blFeeder && !Feature(DF_BACKGROUND_SCAN) && Dev.byBackgroundLines != 0 && !deviceJpegTransport) {
        DbgPrintf(1, "IOThread: ReadBackground");
        // The result is not tested: a background that cannot be read does not end the job.
        Device([&] { return GetBackgroundToBuffer(pItem); });
    }
    if (blFeeder) {
        DbgPrintf(1, "IOThread: Counting Padding Values");
        CountingPaddingValues(pItem);
    }
}

// In page mode the host hands over each further sheet of a feeder job, and the thread sleeps here
// until it does. The hand-over is a pair of counters, dwPageModeGiven and dwPageModeTaken, under
// PageModeMutex.
bool CDeviceReader::PageModeGate() {
    if (!blPageMode || !Feature(DF_PAGE_MODE)) {
        return true;
    }
    if (pItem->blPageMode == 0) {
        pItem->blPageMode = 1; // the job's first page starts without a hand-over
        return true;
    }
    // The second side of a sheet follows without a host call.
    if (!blFeeder || (SidePages() && (dwPageCounter % 2) == 1)) {
        return true;
    }
    DbgPrintf(1, "IOTHREAD: waiting for StartScan");
    LockTlMutex(&pItem->PageModeMutex);
    // Set under the mutex and signalled, so that a host waiting for the thread to arrive here sees
    // it.
    pItem->blIOThreadWaiting = 1;
    SignalTlCondition(&pItem->PageModeAckCondition);
    // Comparing counters keeps a hand-over made before the thread arrived: given 3 and taken 2
    // passes without a wait. The loop also covers a wake-up without cause, and the stop flag ends
    // it.
    while (pItem->dwPageModeTaken == pItem->dwPageModeGiven && pItem->blIOThreadStop == 0) {
        WaitTlCondition(&pItem->PageModeCondition, &pItem->PageModeMutex);
    }
    // Catches up with the host in one step, so several hand-overs made meanwhile count as one.
    pItem->dwPageModeTaken = pItem->dwPageModeGiven;
    pItem->blIOThreadWaiting = 0;
    pItem->blContinueNextPage = 1;
    SignalTlCondition(&pItem->PageModeAckCondition);
    UnlockTlMutex(&pItem->PageModeMutex);
    // Tested after the mutex is released: Fail throws, and nothing on the way out would unlock it.
    if (pItem->blIOThreadStop != 0) {
        Fail(1, TL_STATUS_SYSTEM_ERROR);
    }
    if (Cancelled()) {
        CancelWhileWaiting();
        return false;
    }
    return true;
}

// Reports a failed media check of the previous page's end on the page that is about to start.
// Multi-feed and skew become a message when the job is to go on after them; the other cases leave
// through Fail.
void CDeviceReader::CheckStoredMediaStatus() {
    if (blLastMediaCheckGood) {
        return;
    }
    DbgPrintf(1, "IOThread: Get error in Media Check");
    // Makes the old check's status the current one again, so that Handler reports this cause and
    // not a later step's.
    lIoStatus = lMediaCheckStatus;
    switch (lMediaCheckStatus) {
    case TL_STATUS_MULTIFEED:
        if (pItem->blMultiFeedContinue) {
            DbgPrintf(1, "IOThread: set multi feed message");
            pItem->IOThreadMessage[1] = static_cast<u32>(TL_STATUS_MULTIFEED);
            return;
        }
        DbgPrintf(1, "IOThread: treat multi feed as error");
        Fail(1);
    case TL_STATUS_SKEW:
        DbgPrintf(1, "IOThread: Get skew in Media Check");
        if (pItem->blSkewContinue) {
            DbgPrintf(1, "IOThread: set skew message");
            pItem->IOThreadMessage[1] = static_cast<u32>(TL_STATUS_SKEW);
            return;
        }
        DbgPrintf(1, "IOThread: treat skew as error");
        Fail(1);
    case TL_STATUS_READ_ABORT:
        DbgPrintf(1, "IOThread: *user press HW cancel");
        szReason = "(User/IoError) Cancel";
        // With this flag set and no read error, Handler reports TL_STATUS_READ_ABORT.
        blJobCancelled = true;
        blHardwareCancel = true;
        Fail(1);
    default:
        DbgPrintf(1, "IOThread: error = %ld", static_cast<long>(lMediaCheckStatus));
        Fail(1);
    }
}

// Repeats the set-up before the second and later pages, as far as the device does not keep it.
// Window and gamma have separate inquiry bits; tune blocks go with the window, and a calibration
// per page is likewise done only where the window is sent again.
void CDeviceReader::SendWindowAgain() {
    const u8 options = Inquiry.GetByte(kInqDeviceOptions);
    if ((options & kInqOptionKeepsWindow) == 0) {
        TL_WindowDataSet_VER2 window;
        window.Clear();
        pModel->GetWindowDescriptor(pItem, &window);
        if (Feature(DF_IRUV_WINDOW) && dwModeClass >= TL_FORMAT_WITH_IR &&
            dwModeClass <= TL_FORMAT_WITH_IR_UV) {
            const u32 bits = window.GetDWord(kWinModeBits);
            // Pages alternate between two mode settings by the parity of the page counter. The
            // first page does not come here: page 2 replaces the bits with 0x02000400, page 3 adds
            // 0x03000000 to the ones the descriptor has.
            window.SetDWord(kWinModeBits, (dwPageCounter & 1) != 0 ? (bits | 0x03000000u) : 0x02000400u);
        }
        DbgPrintf(1, "Dump Window Descriptor");
        DbgDump(1, window.bData, kWindowDataSize);
        DbgPrintf(1, "IOThread:Set Window");
        if (!Device([&] { return pIo->SetWindow(window.bData, kWindowDataSize); })) {
            Fail(1);
        }
        SendTuneBlocks(1);
    }
    i32 own = 0;
    if ((options & kInqOptionKeepsGamma) == 0) {
        DbgPrintf(1, "IOThread:Send Gamma");
        if (!Device([&] { return DoSendGammaTable(pItem, &own); })) {
            Fail(1, own);
        }
    }
    if (Feature(DF_CALIBRATE_EACH_PAGE) && !Feature(DF_NO_CALIBRATION) &&
        (options & kInqOptionKeepsWindow) == 0 && !Device([&] { return DoCalibration(pItem, &Dev, &own); })) {
        Fail(1, own);
    }
}

// Reads one page block by block and queues what arrives. After each block the status is sorted
// into an end mark, an end of file, a failure or a good block, and StopChecks decides whether to
// read on. In a continuous scan one call covers many pages, with ContinuousPageBoundary between
// them.
void CDeviceReader::ReadPage() {
    iStage = 2;
    blEndOfPage = blEndOfScan = blBlank = blEndMarkSeen = false;
    blForward = blSkewError = false;
    blPageFailed = false;
    qwPageBytes = 0;
    dwSide = 0;
    blRearSide = blFrontDone = blRearDone = false;
    u8* buffer = pItem->pFrontIOBuffer;
    // The bytes kept from the last block still lie in the read buffer, so they have to be queued
    // before the next read overwrites them.
    if (blK5 && dwCarryLength != 0) {
        DbgPrintf(1, "IOThread: K5 EOP Mark=> put last result in first block , from shift %d size %d",
                  dwCarryOffset, dwCarryLength);
        // They count towards this page: with 1000 bytes expected and 300 carried over, 700 remain.
        // The test keeps the unsigned subtraction from wrapping.
        qwRemaining = qwRemaining > dwCarryLength ? qwRemaining - dwCarryLength : 0;
        qwPageBytes = dwCarryLength;
        DbgPrintf(1, "IOThread: Remain %lld bytes", static_cast<long long>(qwRemaining));
        PutData(dwCarryLength, dwCarryLength, 0, buffer + dwCarryOffset, false);
    }
    dwCarryOffset = 0;
    dwCarryLength = 0;
    // True when the page's length is known and can be counted down. Otherwise blocks are requested
    // in full and the page runs until an end condition changes qwRemaining.
    const bool cutToRemaining =
        !blContinuous && !blJpegClass && !blSizeChanging && pItem->blUnknownLength == 0;
    for (;;) {
        dwBlockLength = pItem->dwReadUnit;
        if (cutToRemaining && !ReadingRear()) {
            if (qwRemaining < dwBlockLength) {
                dwBlockLength = static_cast<u32>(qwRemaining);
            }
            // Taken off before the read, so zero already means that this block is the last. With
            // 100000 bytes left and a read unit of 65536, the blocks are 65536 and 34464 bytes.
            qwRemaining -= dwBlockLength;
        }
        DbgPrintf(1, "IOThread: Read image %d Bytes remain %lld bytes", dwBlockLength,
                  static_cast<long long>(qwRemaining));
        blEndMarkSeen = false; // this block may belong to the next page of a continuous scan
        blAtPageBoundary = false;
        dwGot = 0;
        bool ok = Device([&] {
            // A rear-only scan reads its rear side into the front buffer, so the code below
            // handles one buffer whichever side it holds.
            u8* front = blRearIntoFront ? nullptr : buffer;
            u8* rear = blRearIntoFront                ? buffer
                       : dwMode == kModeSideBySide ? pItem->pRearIOBuffer
                                                   : nullptr;
            const bool read = pIo->ReadImage(pItem, front, rear, dwBlockLength, kDataTypeImage, &dwGot);
            Fields = {pIo->dwImageWidth,  pIo->dwImageHeight,       pIo->dwImageSize,
                      pIo->wImageJPEGDRI, pIo->dwImageBytesPerLine, pIo->dwImageScanMode};
            return read;
        });
        bool eof = false;
        bool failed = false;
        blEndOfPage = blEndOfScan = blBlank = false;
        if (!ok) {
            // Tells whether the status has been dealt with here. If so it is cleared, or a later
            // failure without a device status would be reported with this old one.
            bool consumed = true;
            switch (lIoStatus) {
            case TL_STATUS_BLANK_PAGE:
                DbgPrintf(1, "IOThread: Set BlankPaper as EOP");
                blBlank = blEndOfPage = true;
                break;
            case TL_STATUS_END_OF_SCAN:
                DbgPrintf(1, "IOThread: Set EOS for get EOS");
                blEndOfScan = true;
                break;
            case TL_STATUS_END_OF_PAGE:
                DbgPrintf(1, "IOThread: Set EOP for get EOP");
                blEndOfPage = true;
                break;
            case TL_STATUS_END_OF_FILE:
                DbgPrintf(1, "IOThread: Set EOF for get EOF");
                if (Dev.ScanMethod != TL_METHOD_FEEDER_DUPLEX && pItem->blEOFReached == 0) {
                    pItem->blEOFReached = 1;
                }
                eof = true;
                break;
            case TL_STATUS_EOP_MULTIFEED:
            case TL_STATUS_MULTIFEED: {
                // With the end of the page or inside it. A job that goes on
                // after a multi-feed carries it as the forward flag or as
                // the message; otherwise a forwarding model ends the page
                // there and reports it as a status, any other fails the
                // block.
                const bool withEnd = lIoStatus == TL_STATUS_EOP_MULTIFEED;
                DbgPrintf(1, withEnd ? "IOThread: Get EOP with multi feed in read image"
                                     : "IOThread: Get multi feed in read image");
                // When the job goes on, a multi-feed inside the page leaves the block valid, while
                // one with the page's end also ends the page. The report waits either in blForward
                // or in the pending message.
                if (pItem->blMultiFeedContinue) {
                    if (blForwardMultiFeed) {
                        DbgPrintf(1, "IOThread: Foward multifeed to release uit");
                        blForward = true;
                    } else {
                        DbgPrintf(1, "IOThread: set multi feed message");
                        pItem->IOThreadMessage[1] = static_cast<u32>(TL_STATUS_MULTIFEED);
                    }
                    if (withEnd) {
                        blEndOfPage = true;
                    } else {
                        ok = true; // the block counts as read
                    }
                } else if (blForwardMultiFeed) {
                    if (!withEnd) {
                        // The page is ended in the middle of a block, so the closing data packet
                        // carries no bytes of it.
                        dwGot = 0;
                    }
                    DbgPrintf(1, "IOThread: Foward multifeed status and virtual set EOP");
                    blForward = blEndOfPage = true;
                    consumed = false;
                } else {
                    // The failed block's packet reports TL_STATUS_MULTIFEED when this is set, so a
                    // multi-feed with the page's end shows the same code as one inside the page.
                    blForward = withEnd;
                    failed = true;
                    consumed = false;
                }
                break;
            }
            case TL_STATUS_SKEW:
                DbgPrintf(1, "IOThread: Get skew error in read image");
                if (pItem->blSkewContinue) {
                    pItem->IOThreadMessage[1] = static_cast<u32>(TL_STATUS_SKEW);
                    DbgPrintf(1, "IOThread: set skew error message");
                    ok = true;
                } else {
                    failed = true;
                    consumed = false;
                }
                break;
            // Other statuses, TL_STATUS_READ_ABORT among them, fail the block; StopChecks then
            // separates the cancel at the device from an error.
            default:
                failed = true;
                consumed = false;
                break;
            }
            if (consumed) {
                ClearIoStatus();
            }
        }

        if (blEndOfPage || blEndOfScan || blBlank) {
            PageEndByMark(blEndOfScan, blBlank);
            if (StopChecks(false)) {
                return;
            }
            continue;
        }
        if (eof) {
            const bool rearSide = dwMode == kModeEOFFlow && ReadingRear();
            DbgPrintf(1, rearSide ? "IOThread: Get EOF(R) size=%d" : "IOThread: Get EOF(F) size=%d", dwGot);
            if (!rearSide) {
                // Counts the front's bytes as delivered, before the cut to whole lines below.
                qwPageBytes += dwGot;
            }
            if (Dev.ScanMode < 5 && !blSizeChanging && dwBytesPerLine != 0) {
                // Drops an incomplete last line: 20000 bytes at 7650 per line become 15300.
                dwGot = dwGot / dwBytesPerLine * dwBytesPerLine;
            }
            CExtPipe* pipe = pFront;
            if (dwMode == kModeEOFFlow) {
                DbgPrintf(1, rearSide ? "IOThread: EOF duplex write data to (Rear) pipe."
                                      : "IOThread: EOF duplex write data to (Front) pipe.");
                pipe = SidePipe();
            }
            // The order is fixed: the last data, then the page information, then the end of the
            // page. With whole blocks the size stays dwBlockLength and the valid bytes go into the
            // effective size.
            PutData(WholeBlocks() ? dwBlockLength : dwGot, dwGot, 0, buffer, true, pipe);
            PutPageInfo(pipe);
            PutEndOfPage(pipe, PIPEPACKET_TYPE_EOP_EOF, 0, false);
            dwGot = 0;
            if (dwMode == kModeEOFFlow) {
                ++dwSide;
                // The rear side follows the front's end of feed; the page is
                // over at the rear's.
                qwRemaining = (dwSide & 1u) != 0 ? kUnknownPageLength : 0;
            }
        } else if (failed) {
            blPageFailed = true;
            // An empty data packet carries the failure in its place in the stream. In the
            // alternating flow it goes to the side being read, in the others to the front.
            PutData(0, 0, blForward ? TL_STATUS_MULTIFEED : lIoStatus, nullptr, false,
                    dwMode == kModeAlternating ? SidePipe() : pFront);
        } else {
            const bool rearSide = ReadingRear();
            if (dwMode == kModeAlternating) {
                DbgPrintf(1, rearSide ? "IOThread: MX552 duplex write data to (Rear) pipe."
                                      : "IOThread: MX552 duplex write data to (Front) pipe.");
            } else if (dwMode == kModeEOFFlow) {
                DbgPrintf(1, rearSide ? "IOThread: EOF duplex write data to (Rear) pipe."
                                      : "IOThread: EOF duplex write data to (Front) pipe.");
            }
            // The last-of-page mark can be set only for a counted page. One of unknown length gets
            // it with its end mark or end of file.
            PutData(dwBlockLength, dwBlockLength, 0, buffer, cutToRemaining && !rearSide && qwRemaining == 0);
            if (!(dwMode == kModeEOFFlow && rearSide)) {
                qwPageBytes += dwBlockLength;
            }
            // The sides take turns block by block. Once one of them has ended the switching stops,
            // and SideEnded has already pointed blRearSide at the other.
            if (dwMode == kModeAlternating && !blFrontDone && !blRearDone) {
                blRearSide = !blRearSide;
            }
            DbgPrintf(1, "IOThread: get image OK");
        }
        if (StopChecks(failed)) {
            return;
        }
    }
}

// Queues the last, mostly partial block of a page or side and its closing packets. A continuous
// scan then goes on to the page boundary; the other forms either set up the reading of the second
// side or set qwRemaining to zero so that StopChecks ends the page.
void CDeviceReader::PageEndByMark(bool eos, bool blank) {
    u8* buffer = pItem->pFrontIOBuffer;
    if (!(dwMode == kModeEOFFlow && ReadingRear())) {
        qwPageBytes += dwGot;
    }
    DbgPrintf(1, "IOThread: Get EOP/EOS size=%d", dwGot);
    if (Dev.ScanMode < 6 && !blSizeChanging && dwBytesPerLine != 0) {
        dwGot = dwGot / dwBytesPerLine * dwBytesPerLine;
    }
    if (dwMode == kModeAlternating) {
        // The side's valid bytes alone: the rest of the block is no data of
        // the page (for a JPEG page it would follow the file's end).
        PutData(dwGot, dwGot, 0, buffer, qwRemaining == 0);
    } else {
        PutData(WholeBlocks() ? dwBlockLength : dwGot, dwGot, 0, buffer, true);
    }
    // After an end of scan this stays false, and EndOfPage then queues an end-of-page packet of
    // its own.
    blEndMarkSeen = !eos;
    if (blContinuous) {
        ContinuousPageBoundary(eos, blank);
        return;
    }
    const i32 message = blank ? TL_STATUS_BLANK_PAGE : 0;
    if (RearFlows()) {
        CExtPipe* pipe = SidePipe();
        if (dwMode == kModeEOFFlow) {
            ++dwSide;
            // The counter has just moved on, so the test is turned round: 1 means the front has
            // ended and its pipe gets the closing packets, 2 means the rear.
            pipe = (dwSide & 1u) != 0 ? pFront : pRear;
        }
        PutPageInfo(pipe);
        PutEndOfPage(pipe, PIPEPACKET_TYPE_EOP, message, false);
        if (!SideEnded()) {
            blEndOfPage = false; // the other side is read on
        }
    } else {
        PutPageInfo(pFront);
        PutEndOfPage(pFront, eos ? PIPEPACKET_TYPE_EOP_EOS : PIPEPACKET_TYPE_EOP, message, false);
        qwRemaining = 0;
    }
    if (blK5) {
        // With a block of 65536 bytes and 60000 valid ones, 5536 bytes from offset 60000 on begin
        // the next page. dwGot has been cut to whole lines by now, so an incomplete line is part
        // of what is carried over.
        dwCarryOffset = dwGot;
        dwCarryLength = dwBlockLength > dwGot ? dwBlockLength - dwGot : 0;
        DbgPrintf(1, "IOThread: K5 EOP Mark=> Shift from %d size %d", dwCarryOffset, dwCarryLength);
    }
}

bool CDeviceReader::SideEnded() {
    // The page is over once both sides have ended; until then the expected
    // length, which counts the front alone, must not end it.
    bool over = false;
    // The caller has already raised dwSide: 1 after the front, 2 after the rear, so an even value
    // means that both are through.
    if (dwMode == kModeEOFFlow) {
        over = (dwSide & 1u) == 0;
    } else {
        (blRearSide ? blRearDone : blFrontDone) = true;
        over = blFrontDone && blRearDone;
        blRearSide = !over && !blRearDone; // the side still to come; the front when over
    }
    if (over) {
        qwRemaining = 0;
        blFrontDone = blRearDone = false;
    } else if (dwMode == kModeEOFFlow || blFrontDone) {
        // With the front through, the count says nothing about the rear, which is read to its own
        // mark. If the rear ends first in the alternating flow, the front's count stays in force.
        qwRemaining = kUnknownPageLength;
    }
    return over;
}

// Passes from one page to the next without leaving ReadPage: releases the unit where the model
// wants it, checks the media, closes the page, queues the rest of the block as the start of the
// next page, and sets up and reserves again.
void CDeviceReader::ContinuousPageBoundary(bool eos, bool blank) {
    u8* buffer = pItem->pFrontIOBuffer;
    blAtPageBoundary = true;
    const bool release = Feature(DF_CONTINUOUS_RELEASE) || Feature(DF_CONTINUOUS_RELEASE_2);
    if (release) {
        if (!Device([&] { return pIo->ReleaseUnit(kUnitPage); })) {
            Fail(3);
        }
        iStage = 3;
    }
    if (!eos) {
        DbgPrintf(1, "IOThread: Continuous scan media check ");
        // Zeroed, so byte 4 reads as no paper if a failing check fills nothing in.
        u8 media[kMediaCheckSize] = {};
        const bool ok = Device([&] { return pIo->MediaCheck(media, sizeof media, kMediaCheckPaper); });
        pItem->bCurrentMediaStatus = media[4];
        if (!ok) {
            if (lIoStatus == TL_STATUS_MULTIFEED && pItem->blMultiFeedContinue) {
                DbgPrintf(1, "IOThread: Continuous scan get multi feed and continue");
                pItem->IOThreadMessage[1] = static_cast<u32>(TL_STATUS_MULTIFEED);
            } else if (lIoStatus == TL_STATUS_SKEW && pItem->blSkewContinue) {
                DbgPrintf(1, "IOThread: Continuous scan get skew error and continue");
                pItem->IOThreadMessage[1] = static_cast<u32>(TL_STATUS_SKEW);
            } else {
                Fail(iStage);
            }
        }
    }
    // Queued after the media check, because the packet headers carry the media status it has just
    // updated.
    PutPageInfo(pFront);
    PutEndOfPage(pFront, eos ? PIPEPACKET_TYPE_EOP_EOS : PIPEPACKET_TYPE_EOP,
                 blank ? TL_STATUS_BLANK_PAGE : 0, false);
    if (!blNoBlockRest && dwBlockLength > dwGot) {
        // Follows the end-of-page packet, so the reader counts these bytes to the next page. With
        // 60000 valid bytes in a block of 65536, 5536 are passed on.
        PutData(dwBlockLength - dwGot, dwBlockLength - dwGot, 0, buffer + dwGot, false);
    }
    dwGot = 0;
    blBlank = blEndOfScan = blEndOfPage = false;
    if ((pItem->bCurrentMediaStatus & kMediaPaperPresent) == 0) {
        return; // the stop checks end the page: no paper
    }
    DbgPrintf(1, "IOThread: Continuous scan in EOP/EOS Wait Pipe");
    if (pFront->IsHighUsage() && !pFront->WaitToLowUsage()) {
        Fail(iStage, TL_STATUS_SYSTEM_ERROR);
    }
    // Run raises the counter once per call of ReadPage, so the further pages of a continuous scan
    // are counted here.
    ++dwPageCounter;
    if (release) {
        if (Feature(DF_CONTINUOUS_WINDOW)) {
            DbgPrintf(1, "IOThread: continuous scan simulate Set Window");
            TL_WindowDataSet_VER2 window;
            window.Clear();
            pModel->GetWindowDescriptor(pItem, &window);
            if (!Device([&] { return pIo->SetWindow(window.bData, kWindowDataSize); })) {
                Fail(1);
            }
            i32 own = 0;
            if (Feature(DF_CALIBRATE_EACH_PAGE) &&
                !Device([&] { return DoCalibration(pItem, &Dev, &own); })) {
                Fail(1, own);
            }
            if ((Dev.ScanMode != 6 || Feature(DF_YCC_MATRIX_ALWAYS)) &&
                !Device([&] { return DoSendYCCMatrix(pItem); })) {
                Fail(1);
            }
        }
        DbgPrintf(1, "IOThread: Reserve Unit");
        if (!Device([&] { return pIo->ReserveUnit(kUnitPage); })) {
            Fail(1);
        }
        iStage = 2;
    }
}

// Decides after each block whether the page loop ends, and sets the flags from which EndOfPage
// finds the reason. The order matters: a stop by job end comes before a cancel, and a cancel
// before the normal end of a page.
bool CDeviceReader::StopChecks(bool failedBlock) {
    TlCriticalSectionLock lock(&pItem->CancelCriticalSection);
    if (pItem->blIOThreadStop != 0) {
        // Job end tears the job down; nothing of this page will be read.
        blPageFailed = true;
        if (lOwnFailure == 0) {
            lOwnFailure = TL_STATUS_SYSTEM_ERROR;
        }
        return true;
    }
    // A cancel stops a page in the middle only on models that can say so to
    // the device (the cancel link); others read the page to its end, and a
    // continuous scan, whose pages do not count down, stops at the next
    // page boundary.
    if (pItem->blCancel != 0 && (qwRemaining == 0 || Feature(DF_CANCEL_LINK) || blAtPageBoundary)) {
        DbgPrintf(1, "IOThread: Remaining size=%lld *User Cancel", static_cast<long long>(qwRemaining));
        blJobCancelled = true;
        return true;
    }
    if (blContinuous && (pItem->bCurrentMediaStatus & kMediaPaperPresent) == 0) {
        DbgPrintf(1, "IOThread: Continuous scan no paper");
        return true;
    }
    // Comes before the test for a failed block. A failure in the last block therefore ends the
    // page here without the cancel flags, but ReadPage has set blPageFailed, so EndOfPage still
    // reports it.
    if (!blContinuous && qwRemaining == 0) {
        DbgPrintf(1, "IOThread: Remaining size=0");
        return true;
    }
    if (failedBlock) {
        if (lIoStatus == TL_STATUS_READ_ABORT) {
            DbgPrintf(1, "IOThread: *user press HW cancel");
            // Without blIoErrorCancel this end counts as a user cancel in EndOfPage.
            blHardwareCancel = true;
        } else {
            DbgPrintf(1, "IOThread: *IoErrorCancel");
            blIoErrorCancel = true;
        }
        DbgPrintf(1, "IOThread: Remaining size=%lld *IoErrorCancel", static_cast<long long>(qwRemaining));
        blJobCancelled = true;
        return true;
    }
    if (pItem->dwHostEndedPageCount != 0) {
        u32 n = pItem->dwHostEndedPageCount;
        if (dwMode != kSimplex && !SidePages()) {
            // Rounded up: side 5 lies on sheet 3.
            n = (n + 1) / 2; // the host counts sides, this thread sheets
        }
        if (blInfrared && blUltraviolet) {
            // The infrared and ultraviolet page are pages to the host as well, three per pass here
            // and two below, so host page 4 belongs to pass 2.
            n = (n + 2) / 3;
        } else if (blInfrared || blUltraviolet) {
            n = (n + 1) / 2;
        }
        // The request is used up even when its page is not the current one, so it cannot end a
        // later page by accident.
        pItem->dwHostEndedPageCount = 0;
        // A sheet whose rear is still to come is read on.
        const bool rearToCome = (dwMode == kModeEOFFlow && ReadingRear()) ||
                                (dwMode == kModeAlternating && blFrontDone && !blRearDone);
        if (n == dwPageCounter && !rearToCome) {
            DbgPrintf(1, "IOThread: AP end current scanning page (page %d)", dwPageCounter);
            return true;
        }
    }
    return false;
}

// Decides whether the job goes on, releases the unit, asks the feeder for more paper and queues
// the page's closing packets. The first part picks the reason, but a failing release or a missing
// sheet can still end the job afterwards. The status packet comes last because it carries the
// final result.
bool CDeviceReader::EndOfPage() {
    bool ends = false;
    bool mediaCheckDue = false;
    szReason = "";
    if (blEndOfScan) {
        szReason = "EOS scan next without media check";
    } else if (!blFeeder) {
        szReason = "Not ADF mode";
        ends = true;
    } else if (blForward && !pItem->blMultiFeedContinue) {
        szReason = "Stop for Multi feed";
        ends = true;
        blPageFailed = true;
    } else if (blPageFailed) {
        ends = true;
    } else if (blJobCancelled) {
        szReason = "(User/IoError) Cancel";
        ends = true;
    } else if (dwPageLimit != 0 && dwPageCounter == dwPageLimit) {
        szReason = "till max scan count";
        ends = true;
    } else if (!blContinuous) {
        szReason = "?";
        mediaCheckDue = true;
    } else {
        szReason = "Continuous scan end job";
        ends = true;
    }

    bool releaseFailed = false;
    // Between the two sides of a sheet the unit stays reserved in the form
    // that keeps it, and the feeder is not asked.
    const bool betweenSides = SidePages() && (dwPageCounter % 2) == 1 && !ends;
    const bool keepUnit = dwMode == 5 && betweenSides;
    if (keepUnit) {
        blLastMediaCheckGood = true;
        mediaCheckDue = false;
    } else {
        u8 link = kUnitPage;
        // Sending the sheet back takes precedence; the cancel form is used only where the model
        // supports it and there is a cancel to pass on.
        if (pItem->blSendBackRead) {
            link = kUnitSendBackPage;
        } else if (Feature(DF_CANCEL_LINK) && (Cancelled() || blHardwareCancel)) {
            link = kUnitCancel;
        }
        DbgPrintf(1, "IOThread: Release unit Control link = %d", link);
        if (!Device([&] { return pIo->ReleaseUnit(link); })) {
            if (lIoStatus == TL_STATUS_MULTIFEED) {
                DbgPrintf(1, "IOThread: Get multi feed in Release unit");
                if (pItem->blMultiFeedContinue) {
                    DbgPrintf(1, "IOThread: set multi feed message");
                    // Picked up below as the message of this page's status packet, unless a
                    // cancel's packets come first, which carry no message.
                    pItem->IOThreadMessage[1] = static_cast<u32>(TL_STATUS_MULTIFEED);
                } else {
                    DbgPrintf(1, "IOThread: treat multi feed as error");
                    blForward = true;
                    blPageFailed = true;
                    releaseFailed = true;
                }
            } else if (lIoStatus == TL_STATUS_SKEW) {
                DbgPrintf(1, "IOThread: Get skew in Release unit");
                if (pItem->blSkewContinue) {
                    DbgPrintf(1, "IOThread: set skew message");
                    pItem->IOThreadMessage[1] = static_cast<u32>(TL_STATUS_SKEW);
                } else {
                    DbgPrintf(1, "IOThread: treat skew as error");
                    blSkewError = true;
                    blPageFailed = true;
                    releaseFailed = true;
                }
            } else {
                blPageFailed = true;
                releaseFailed = true;
            }
        }
        iStage = 3;
    }

    if (keepUnit) {
        // Media status as it was, no check.
    } else if (betweenSides) {
        mediaCheckDue = false;
    } else if (blEndOfScan) {
        pItem->bCurrentMediaStatus = 1;
        mediaCheckDue = false;
    } else {
        // Without a media check this leaves no paper, which ends the job below.
        pItem->bCurrentMediaStatus = 0;
    }
    // A failed release makes the normal check pointless, since the job ends anyway. Models that
    // want a check for each page get it nevertheless, except while the unit is kept between two
    // sides.
    if (!keepUnit && ((mediaCheckDue && !releaseFailed) || Feature(DF_MEDIA_CHECK_EACH_PAGE))) {
        if (!Feature(DF_MEDIA_CHECK_EACH_PAGE)) {
            blLastMediaCheckGood = true;
        }
        u8 media[kMediaCheckSize] = {};
        const bool ok = Device([&] { return pIo->MediaCheck(media, sizeof media, kMediaCheckPaper); });
        pItem->bCurrentMediaStatus = media[4];
        // A failed check does not fail the finished page, whose data is complete;
        // CheckStoredMediaStatus raises it on the next page if there is one.
        blLastMediaCheckGood = ok;
        lMediaCheckStatus = ok ? 0 : lIoStatus;
        if (!ok) {
            DbgPrintf(1, "IOThread: Get error in Media Check and push error to next page.");
        }
    }

    if (blPageFailed) {
        szReason = "Have Error (After Release)";
        ends = true;
    } else if (!ends && (pItem->bCurrentMediaStatus & kMediaPaperPresent) == 0) {
        szReason = "No paper in ADF";
        ends = true;
        // Set before the closing packets are queued, so whoever reads the last status packet finds
        // the flag already there.
        pItem->blIOThreadFinished = 1;
    }
    if (ends) {
        DbgPrintf(1, "IOTHREAD: Do End Job , Reason=%s", szReason);
    }

    // A cancel at the device counts as well, since it sets blJobCancelled without blIoErrorCancel.
    const bool userCancel = blJobCancelled && !blIoErrorCancel;
    const u8 media = pItem->bCurrentMediaStatus;
    if (userCancel) {
        PutClosing(MakePipePacketHeader(PIPEPACKET_TYPE_DATA, media, 0, 0, TL_STATUS_READ_ABORT, 0, ends, false),
                   false);
    }
    // A page that was counted down, cancelled or broken off had no end mark, so its end-of-page
    // packet is written here.
    if (!blEndMarkSeen) {
        PutClosing(MakePipePacketHeader(PIPEPACKET_TYPE_EOP, media, 0, 0, 0, 0, userCancel && ends, false), true);
    }
    const i32 message = static_cast<i32>(pItem->IOThreadMessage[1]);
    pItem->IOThreadMessage[0] = 0;
    pItem->IOThreadMessage[1] = 0;
    i32 status = 0;
    i32 packetMessage = message;
    if (!blPageFailed) {
        if (blForward && pItem->blMultiFeedContinue) {
            packetMessage = TL_STATUS_MULTIFEED;
        }
    } else if (blForward && !pItem->blMultiFeedContinue) {
        status = TL_STATUS_MULTIFEED;
    } else if (blSkewError && !pItem->blSkewContinue) {
        status = TL_STATUS_SKEW;
    } else {
        // The first nonzero code wins: the device's status, then the thread's own, then a general
        // error. A failed page therefore cannot be reported with status 0.
        status = lIoStatus != 0 ? lIoStatus : (lOwnFailure != 0 ? lOwnFailure : TL_STATUS_SYSTEM_ERROR);
    }
    PutClosing(MakePipePacketHeader(PIPEPACKET_TYPE_STATUS, media, 0, 0, status, packetMessage, ends, false),
               false);
    return ends;
}

// Ends the job before another page starts: one status packet that says the job is finished. The
// results of the writes are not tested, so a pipe that has already ended causes no exception.
void CDeviceReader::CancelWhileWaiting() {
    DbgPrintf(1, "IOTHREAD: Do End Job , Reason=(User/IoError) Cancel");
    const PIPEPACKET_HEADER h = MakePipePacketHeader(PIPEPACKET_TYPE_STATUS, 0, 0, 0, 0, 0, true, false);
    WritePipePacket(pFront, h, nullptr);
    if (RearFlows()) {
        WritePipePacket(pRear, h, nullptr);
    }
}

// Last step of a job that left through Fail or another exception: releases the unit, settles on
// one status and closes the pipes. The stage is used for the log line only.
void CDeviceReader::Handler(int stage) {
    DbgPrintf(1, "IOTHREAD: Get Exception stage %d", stage);
    DbgPrintf(1, "IOTHREAD: Get Exception stage Scanning Withdraw paper");
    if (pItem->blSendBackRead) {
        Device([&] { return pIo->ReleaseUnit(kUnitSendBackPage); });
        u8 info[kSendBackInfoSize] = {};
        // The image fields of a sent-back sheet are overwritten only when the read succeeds. They
        // are big-endian: four-byte values at offsets 4, 8, 12, 18 and 22, and a two-byte one at
        // 16.
        if (Device([&] { return pIo->Read(info, sizeof info, kDataTypeSendBackInfo); })) {
            pItem->ImageInfo.dwWidth = GetBE32(info + 4);
            pItem->ImageInfo.dwHeight = GetBE32(info + 8);
            pItem->ImageInfo.dwImageSize = GetBE32(info + 12);
            pItem->ImageInfo.wJpegDRI = GetBE16(info + 16);
            pItem->ImageInfo.dwBytesPerLine = GetBE32(info + 18);
            pItem->ImageInfo.dwImageType = GetBE32(info + 22);
        }
    } else {
        // The release may fail too; restoring the status keeps the first cause in the report.
        const i32 kept = lIoStatus;
        Device([&] { return pIo->ReleaseUnit(kUnitPage); });
        lIoStatus = kept;
    }
    // No failure is reported as 0: a step the device did not fail carries
    // its own code.
    i32 status = blJobCancelled && !blIoErrorCancel ? TL_STATUS_READ_ABORT : lIoStatus;
    if (status == 0) {
        status = lOwnFailure != 0 ? lOwnFailure : TL_STATUS_SYSTEM_ERROR;
    }
    // Run also leaves through Fail when this read went well, so the status may be 0 here, which
    // the step above would have turned into an error.
    if (pItem->blSendBackNoCallback && lOwnFailure == 0 && !blJobCancelled) {
        status = lIoStatus; // the send-back read ends here by design
    }
    const u8 media = pItem->bCurrentMediaStatus;
    // A pipe may have ended; then nobody reads these packets.
    auto close = [&](CExtPipe* pipe) {
        // Each packet is written only if the one before it was accepted. The data packet carries
        // the failure; the status packet has status 0 and marks the job as finished.
        if (WritePipePacket(pipe,
                            MakePipePacketHeader(PIPEPACKET_TYPE_DATA, media, 0, 0, status, 0, false, false),
                            nullptr) &&
            WritePipePacket(pipe, MakePipePacketHeader(PIPEPACKET_TYPE_EOP, media, 0, 0, 0, 0, false, false),
                            nullptr)) {
            pipe->IncreasePageCount();
            WritePipePacket(pipe, MakePipePacketHeader(PIPEPACKET_TYPE_STATUS, media, 0, 0, 0, 0, true, false),
                            nullptr);
        }
    };
    close(pFront);
    if (RearFlows()) {
        close(pRear);
    }
}

// The inner handler takes the failures thrown by Fail, the outer ones a lack of memory and
// whatever else is thrown, including from Handler itself. In normal operation the loop is left
// through PageModeGate, a cancel or EndOfPage.
void CDeviceReader::Run() {
    try {
        try {
            Prepare();
            for (;;) {
                if (!PageModeGate()) {
                    return;
                }
                ++dwPageCounter;
                CheckStoredMediaStatus();
                if (gdwDebugLevel >= kDumpLevel) {
                    const char* serial = pItem->DeviceInfo.szSerialNumber;
                    const bool iruv = (blInfrared || blUltraviolet) && (dwPageCounter % 2) == 0;
                    std::snprintf(pItem->szFrontRawFileName, sizeof pItem->szFrontRawFileName,
                                  iruv ? "%.40s-IORawFront%03d_IRUV.raw" : "%.40s-IORawFront%03d.raw", serial,
                                  dwPageCounter);
                    std::snprintf(pItem->szRearRawFileName, sizeof pItem->szRearRawFileName,
                                  iruv ? "%.40s-IORawRear%03d_IRUV.raw" : "%.40s-IORawRear%03d.raw", serial,
                                  dwPageCounter);
                    // Dump appends, so a file of the same name from an earlier scan has to go
                    // first.
                    DeleteDebugRawFile(pItem->szFrontRawFileName);
                    if (dwMode == kModeSideBySide || dwMode == kModeAlternating) {
                        DeleteDebugRawFile(pItem->szRearRawFileName);
                    }
                }
                DbgPrintf(1, "IOThread: Wait Pipe");
                // Waits until the readers have drained the pipe before another sheet is fed; a
                // false result means the wait did not succeed, and the job ends.
                if (pFront->IsHighUsage() && !pFront->WaitToLowUsage()) {
                    Fail(1, TL_STATUS_SYSTEM_ERROR);
                }
                // A job cancelled since its last page feeds no further sheet;
                // the last page's end released the unit.
                if (dwPageCounter >= 2 && Cancelled()) {
                    CancelWhileWaiting();
                    return;
                }
                iStage = 1;
                // The second side of a sheet that is a page of its own needs
                // no set-up: its unit is the first side's.
                if (!SecondSide()) {
                    // The first page has had its set-up from Prepare.
                    if (dwPageCounter >= 2) {
                        SendWindowAgain();
                    }
                    if (pItem->blSendBackRead) {
                        DbgPrintf(1, "IOThread: Reserve Unit(3)");
                        if (!Device([&] { return pIo->ReserveUnit(kUnitSendBackPage); })) {
                            Fail(1);
                        }
                        if (pItem->blSendBackNoCallback) {
                            // This job wants the sheet back and no image. Fail with no code of its
                            // own leads to Handler, which releases the unit and reads the sheet's
                            // information.
                            Fail(1);
                        }
                    } else {
                        DbgPrintf(1, "IOThread: Reserve Unit(0)");
                        if (!Device([&] { return pIo->ReserveUnit(kUnitPage); })) {
                            Fail(1);
                        }
                    }
                }
                // A page of unknown length is read to its end mark; its
                // nominal page bytes only size the job's buffers.
                qwRemaining = blJpegClass || blSizeChanging || pItem->blUnknownLength != 0 ? kUnknownPageLength
                                                                                          : pItem->qwPageBytes;
                if (qwRemaining != kUnknownPageLength) {
                    if (dwMode >= 1 && dwMode <= 3) {
                        qwRemaining *= 2; // both sides in one stream
                    } else if (SecondSide()) {
                        // The second side is expected to be as long as the first one turned out to
                        // be, which may be less than the nominal page.
                        qwRemaining = qwFirstSideBytes;
                    }
                }
                // Cleared for each page, because EndOfPage judges the page by these flags.
                blJobCancelled = blIoErrorCancel = blHardwareCancel = false;
                ReadPage();
                qwFirstSideBytes = qwPageBytes;
                if (EndOfPage()) {
                    return;
                }
                iStage = 3;
            }
        } catch (const IOThreadStage& failure) {
            Handler(failure.iStage);
        }
    } catch (const std::bad_alloc&) {
        lOwnFailure = TL_STATUS_NO_MEMORY;
        Handler(iStage);
    } catch (...) {
        lOwnFailure = TL_STATUS_SYSTEM_ERROR;
        try {
            // Guarded once more, since an exception that left the thread function would end the
            // whole process.
            Handler(iStage);
        } catch (...) {
        }
    }
}

} // namespace

// Takes the job's item as its argument, which has to stay valid until the thread has ended. It
// returns null in any case; the result of the job is in the pipes' packets.
void* IOThread(void* arg) {
    auto* item = static_cast<CScannerManagerScannerItem*>(arg);
    DbgNewThread(GetCurrentTlThreadId());
    {
        // The block ends the reader's life before the thread is reported as finished, as the
        // reader still uses the item's pipes and I/O object.
        CDeviceReader reader(item);
        reader.Run();
    }
    // A host waiting for the hand-over learns that no thread will take it.
    LockTlMutex(&item->PageModeMutex);
    // Changed under the mutex and then signalled, so a host that has just tested the flag and is
    // about to wait cannot miss it.
    item->blIOThreadFinished = 1;
    SignalTlCondition(&item->PageModeAckCondition);
    UnlockTlMutex(&item->PageModeMutex);
    DbgDelThread(GetCurrentTlThreadId());
    return nullptr;
}
