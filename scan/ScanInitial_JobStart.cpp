// Job start: the device prepared for image reading and the window sent (on
// the host's thread, under the device's lock), then the job's chains,
// buffers, pipes and threads as its thread plan asks.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "CExtPipe.h"
#include "CImageProcess.h"
#include "CImprinter.h"
#include "CScanner.h"
#include "CScannerManagerScannerItem.h"
#include "DeDuplexThread.h"
#include "DeIRUVThread.h"
#include "DumpImageProcessVariables.h"
#include "IOThread.h"
#include "ImageProcessThread.h"
#include "JpegDecodeThread.h"
#include "JpegEncodeThread.h"
#include "IoFields.h"
#include "PipePacket.h"
#include "ScanDataTypes.h"
#include "ScanInitial.h"
#include "TLDrvThreadType.h"
#include "TLJFIFWriter.h"
#include "ThreadPlan.h"
#include "dbg.h"
#include "tlapi_NVM.h"
#include "tlstatus.h"

namespace {

// Added once per packet when pipe limits are worked out, so a limit given in bytes still holds the
// intended number of full transfers.
constexpr u32 kPacketHeaderSize = 28;
constexpr u64 kLargestPage = 150000000000ull;
// Stands in for both the device page and the host page when the line count is unknown, so buffers
// and pipes still get a starting size.
constexpr u64 kUnknownHostPage = 0x400000;
// A host page below this gets one buffer for the whole page; from this size on, the buffer holds
// as many whole device lines as fit.
constexpr u64 kWholePageBufferLimit = 0x3200000; // 50 MiB
// Used when the host gives no usable cache size; unlike a size from the host, it is not halved for
// duplex.
constexpr u64 kDefaultPipeLimit = 0x8000000;     // 128 MiB
constexpr u64 kLargestCacheSize = 0x20000000;    // 512 MiB
constexpr u64 kMiB = 0x100000;
constexpr u32 kVirtualDeviceTimeout = 180;

// A step of job start that failed with a code already in lLastStatus.
struct JobStartCode {};
// A device step that failed; the I/O object holds its code.
struct JobStartIo {};
// A failure already logged with its code in lLastStatus.
struct JobStartLogged {};

// A code of 0 is replaced by the system error, so a failed step cannot leave the same value that a
// started job resets lLastStatus to. It throws, so nothing after a call runs; StartJob catches it.
[[noreturn]] void FailCode(CScannerManagerScannerItem* item, i32 code) {
    item->lLastStatus = code != 0 ? code : TL_STATUS_SYSTEM_ERROR;
    throw JobStartCode{};
}

// For settings or model values the job cannot run with. Callers rely on it not returning: the
// divisions and casts that follow their checks assume the refused value is gone.
[[noreturn]] void Refuse(CScannerManagerScannerItem* item, const char* why) {
    DbgPrintf(1, "StartJob: %s", why);
    FailCode(item, TL_STATUS_PARAMETER_ERROR);
}

// Drops the bits below the shift, so two modes that differ only there count as the same format.
u32 FormatOf(u32 scanMode) {
    return scanMode >> TL_SCANMODE_FORMAT_SHIFT;
}

// A range test, so it depends on the JPEG format constants being consecutive, from H2V2 up to
// grey.
bool JpegFormat(u32 format) {
    return format >= TL_FORMAT_JPEG_H2V2 && format <= TL_FORMAT_JPEG_GREY;
}

bool Feeder(u32 method) {
    return method == TL_METHOD_FEEDER_FRONT || method == TL_METHOD_FEEDER_DUPLEX ||
           method == TL_METHOD_FEEDER_REAR;
}

u32 Gcd(u32 a, u32 b) {
    return GetGCD(a, b);
}

// The least common multiple, refused when it does not fit 32 bits or an
// operand is 0.
u32 Lcm(CScannerManagerScannerItem* item, u32 a, u32 b) {
    // Must come before the division below, since a divisor of 0 would have no defined result.
    if (a == 0 || b == 0) {
        Refuse(item, "a line boundary or interleave unit of 0");
    }
    // Divides before multiplying, in 64 bits, so that the range check sees the true result. For 6
    // and 4: the divisor is 2, and 6 / 2 * 4 = 12.
    const u64 l = u64{a} / Gcd(a, b) * b;
    if (l > std::numeric_limits<u32>::max()) {
        Refuse(item, "a read unit that does not fit 32 bits");
    }
    return static_cast<u32>(l);
}

void LogDeviceParameter(const SCANPARAMETER_UNION& p) {
    DbgPrintf(1, "IO.ScanParameter.Size    = %i", p.Size);
    DbgPrintf(1, "IO.ScanParameter.BaseRes    = %i", p.BaseRes);
    DbgPrintf(1, "IO.ScanParameter.Left    = %i", p.Left);
    DbgPrintf(1, "IO.ScanParameter.Top    = %i", p.Top);
    DbgPrintf(1, "IO.ScanParameter.Width    = %i", p.Width);
    DbgPrintf(1, "IO.ScanParameter.Length    = %i", p.Length);
    DbgPrintf(1, "IO.ScanParameter.XRes    = %i", p.XRes);
    DbgPrintf(1, "IO.ScanParameter.YRes    = %i", p.YRes);
    DbgPrintf(1, "IO.ScanParameter.PixelNum    = %i", p.PixelNum);
    DbgPrintf(1, "IO.ScanParameter.LineNum    = %i", p.LineNum);
    DbgPrintf(1, "IO.ScanParameter.BytesPerLine    = %i", p.BytesPerLine);
    DbgPrintf(1, "IO.ScanParameter.ScanMode     = 0x%08X", p.ScanMode);
    DbgPrintf(1, "IO.ScanParameter.ScanMethod    = %i", p.ScanMethod);
    DbgPrintf(1, "IO.ScanParameter.Compression    = 0x%04X", p.Compression);
    DbgPrintf(1, "IO.ScanParameter.BitsPerPixel    = %i", p.BitsPerPixel);
    DbgPrintf(1, "IO.ScanParameter.CtrlMode    = 0x%04X", p.CtrlMode);
    DbgPrintf(1, "IO.ScanParameter.CacheMode    = %i", p.CacheMode);
    DbgPrintf(1, "IO.ScanParameter.CacheSize    = %i", p.CacheSize);
    DbgPrintf(1, "IO.ScanParameter.JobPages    = %i", p.JobPages);
    DbgPrintf(1, "IO.ScanParameter.byBackgroundLines    = %i", p.byBackgroundLines);
    DbgPrintf(1, "IO.ScanParameter.ExtParam0 = 0x%08X", p.ExtParam0);
}

// The 68-byte device record of one side's image processing.
void SendHWRecord(CScannerManagerScannerItem* item, const HWIMAGEPROCPARAMETER_UNION& p, u8 side) {
    // The initialiser sets bytes 0 to 4 and zeroes the rest, so byte 5 and everything from byte 40
    // on go out as 0. Single bytes are copied in blocks; the wider fields are written one by one
    // in big-endian order, whatever the host's own order is.
    u8 r[kHWProcessBlockSize] = {0, 0, 100, static_cast<u8>(kHWProcessBlockSize), side};
    std::memcpy(r + 6, p.bData + 4, 11);
    PutBE16(r + 17, p.CropDeskewMarginBottom);
    PutBE16(r + 19, p.CropDeskewMarginRight);
    PutBE16(r + 21, p.CropDeskewMarginTop);
    PutBE16(r + 23, p.CropDeskewMarginLeft);
    r[25] = p.Rotate;
    PutBE32(r + 26, p.ImageWidthResize);
    PutBE32(r + 30, p.ImageHeightResize);
    std::memcpy(r + 34, p.bData + 32, 6);
    if (!item->pIoObject->Send(r, sizeof r, kDataTypeHWProcess)) {
        throw JobStartIo{};
    }
}

// The first half: the device prepared for the job and the window sent.
void PrepareDevice(CScannerManagerScannerItem* item) {
    IoObject* io = item->pIoObject;
    CScanner* model = item->pScanner;
    if (!io->PrepareReadImage() || !io->IoLockStart()) {
        FailCode(item, io->lLastStatus);
    }
    // The virtual device's timeout applies to the reserve command; 0 is set again before the next
    // command goes out.
    if (item->DeviceInfo.dwInterfaceKind == kTlInterfaceVirtual) {
        io->SetIOTimeout(kVirtualDeviceTimeout);
    }
    if (!io->ReserveUnit(kUnitJob)) {
        throw JobStartIo{};
    }
    io->SetIOTimeout(0);

    // An image kept from earlier is handed to the device, its header first; byte 3 of the header
    // is the header's own length. The buffer is freed only after both sends succeed, so a failed
    // start still has it, and clearing pointer and size keeps a later start from sending it twice.
    if (item->blSendBackRead != 0 && item->dwSendImageSize != 0 && item->pSendImage != nullptr) {
        if (!io->Send(item->SendImageHeader, item->SendImageHeader[3], kDataTypeSendBackHeader) ||
            !io->Send(item->pSendImage, item->dwSendImageSize, kDataTypeImage)) {
            throw JobStartIo{};
        }
        delete[] item->pSendImage;
        item->pSendImage = nullptr;
        item->dwSendImageSize = 0;
    }

    // The refreshed data reaches the model before it transforms the scan parameters and builds the
    // window. Both the model's feature and the device's inquiry bit must allow the read.
    if (model->GetFeature(DF_NVM_REFRESH) &&
        (model->InquiryData.GetByte(kInqNvmAccess) & kInqNvmReadRecord) != 0) {
        u8 nvm[kNVMBufferSize] = {};
        u8 version = 0;
        u16 size = 0;
        if (InternalReadNVMData_Full(item, nvm, &version, &size) != TL_STATUS_OK) {
            FailCode(item, item->lLastStatus);
        }
        model->SetNVMData(nvm, version, size);
    }

    SCANPARAMETER_UNION ap;
    model->GetAPScanParameter(&ap);
    // Decided from the host's parameters, as the device's do not exist until the transform below.
    // A send-back read or a scan without the feeder skips the question and takes a media status of
    // 1.
    if (item->blSendBackRead == 0 && Feeder(ap.ScanMethod)) {
        u8 media[kMediaCheckSize] = {};
        if (!io->MediaCheck(media, sizeof media, kMediaCheckPaper)) {
            FailCode(item, io->lLastStatus);
        }
        item->bMediaStatus = media[4];
        if ((media[4] & kMediaPaperPresent) == 0) {
            DbgPrintf(1, "StartJob: no paper in the feeder");
            FailCode(item, TL_STATUS_NO_PAPER);
        }
    } else {
        item->bMediaStatus = 1;
    }
    // DoLightCheck has already put its code in lLastStatus, so the exception is thrown without
    // FailCode.
    if (!DoLightCheck(item)) {
        throw JobStartCode{};
    }

    // The transform must run before GetNewScanParameter. From here on, ap is what the host asked
    // for and dev is what the device will be told; the two can differ in format, size and scan
    // method.
    model->TransformScanParameter(item);
    SCANPARAMETER_UNION dev;
    model->GetNewScanParameter(&dev);
    LogDeviceParameter(dev);
    const u32 devFormat = FormatOf(dev.ScanMode);
    if (JpegFormat(devFormat)) {
        // Picks the table level from XRes: up to 100 gives 2, up to 300 gives 3, up to 500 gives
        // 5, and above that 8. An XRes of 200 therefore takes level 3, and 600 takes level 8.
        const int level = dev.XRes < 101 ? 2 : dev.XRes < 301 ? 3 : dev.XRes < 501 ? 5 : 8;
        int channels = 3;
        int sampling = 0;
        if (dev.ScanMode == 0x06000002) {
            channels = 1;
        } else if (dev.ScanMode == 0x03000004) {
            sampling = 3;
        } else if (dev.ScanMode == 0x04000004 || dev.ScanMode == 0x05000004) {
            sampling = 1;
        }
        // The tables are built from the device's pixel and line counts, not the host's, and kept
        // on the item. Only a return of 1 counts as success.
        const int ret = TLJFIFGetQuantTb(level, channels, sampling, dev.PixelNum, dev.LineNum,
                                         item->QuantTableLuma, item->QuantTableChroma);
        if (ret != 1) {
            DbgPrintf(1, "TLJFIF Get Quantization Table return = %i", ret);
            FailCode(item, TL_STATUS_PARAMETER_ERROR);
        }
    }

    // The counters and flags of the previous job are cleared while no thread of this job exists
    // yet. lLastStatus is cleared here, after the checks above that may set it; later failures set
    // it again.
    item->bRearMediaStatus = 0;
    item->dwPageCount = 0;
    item->dwEndedPageCount = 0;
    item->dwHostEndedPageCount = 0;
    item->lLastStatus = 0;
    item->lLastMessage = 0;
    item->EOFOffset[0] = item->EOFOffset[1] = item->EOFOffset[2] = 0;
    item->blEOFReached = 0;
    item->blJpegEncode = 0;
    item->blJpegDecode = 0;
    const u32 multiFeed = (dev.ExtParam0 & TL_EXT0_MULTIFEED_MASK) >> TL_EXT0_MULTIFEED_SHIFT;
    // Page mode wins: with both bits set, the job is not continuous.
    item->blContinuousScan =
        (dev.CtrlMode & TL_CTRL_CONTINUOUS) != 0 && (dev.CtrlMode & TL_CTRL_PAGE_MODE) == 0;
    item->blUnknownLength = dev.LineNum == TL_LINENUM_UNKNOWN ? 1 : 0;
    // A field of 0 lets the job go on after a multiple feed. A field of 1 stops it and also sets
    // the duplex style below; other values only leave this flag at 0.
    item->blMultiFeedContinue = multiFeed == 0 ? 1 : 0;
    item->blSkewContinue = ((dev.ExtParam0 & TL_EXT0_SKEW_MASK) >> TL_EXT0_SKEW_SHIFT) == 1 ? 1 : 0;
    item->blDeviceJPEG = JpegFormat(devFormat) ? 1 : 0;
    // Set when the device sends JPEG but the host asked for another format, which is why both
    // parameter sets are compared.
    item->blJpegDecodeForHost =
        model->GetFeature(DF_JPEG_TRANSPORT) && !JpegFormat(FormatOf(ap.ScanMode)) && JpegFormat(devFormat)
            ? 1
            : 0;
    item->blIRUV = devFormat >= TL_FORMAT_WITH_IR && devFormat <= TL_FORMAT_WITH_IR_UV ? 1 : 0;
    if (multiFeed == 1) {
        DbgPrintf(
            1, " Multiple feed detection, stop scan and eject current scan page => set multi-feed both side");
        // Style 2 is read back further down, where it changes how duplex transfer modes 4 and 5
        // are handled.
        model->SetDuplexMultiFeedStyle(DeviceDuplexMultiFeedStyle{2});
    }
    // The model's default; duplex transfer modes 2 and 3 overwrite it below.
    item->blK5EOPStyle = model->IsK5EOPStyle() ? 1 : 0;

    TL_WindowDataSet_VER2 window;
    window.Clear();
    model->GetWindowDescriptor(item, &window);
    if (model->GetFeature(DF_IRUV_WINDOW) && item->blIRUV != 0) {
        // The bits are added with OR, so those the model already set in this field survive. A
        // devFormat of 9, for example, would add 0x02000000.
        window.SetDWord(kWinModeBits, window.GetDWord(kWinModeBits) | ((devFormat - 7u) << 24));
    }
    DbgPrintf(1, "Dump Window Descriptor");
    DbgDump(1, window.bData, kWindowDataSize);
    DbgPrintf(1, "IOThread:Set Window");
    if (!io->SetWindow(window.bData, kWindowDataSize)) {
        throw JobStartIo{};
    }
    // Recorded only once the device has accepted the window, so the item never shows parameters
    // from a rejected one.
    item->DeviceScanParameter = dev;

    // Side 0 is the front and side 1 the rear. A duplex scan sends the front record first and the
    // rear one only if the two differ in any byte.
    if (model->blHWProcessOn != 0) {
        HWIMAGEPROCPARAMETER_UNION front;
        HWIMAGEPROCPARAMETER_UNION rear;
        model->GetAPHWImageProcParm(&front, kHWRecordFront);
        model->GetAPHWImageProcParm(&rear, kHWRecordRear);
        if (dev.ScanMethod == TL_METHOD_FEEDER_DUPLEX) {
            SendHWRecord(item, front, 0);
            if (std::memcmp(&front, &rear, sizeof front) != 0) {
                SendHWRecord(item, rear, 1);
            }
        } else if (dev.ScanMethod == TL_METHOD_FEEDER_REAR) {
            SendHWRecord(item, rear, 1);
        } else {
            SendHWRecord(item, front, 0);
        }
    }
    // A present imprinter of a feeder scan starts its motor (and head).
    if (item->pImprinter != nullptr && item->pImprinter->ImprinterPresent() && CImprinter::ServesMethod(dev.ScanMethod) &&
        !item->pImprinter->StartForJob((ap.ExtParam0 & TL_EXT0_IMPRINTER_CONTROL) != 0)) {
        throw JobStartIo{};
    }

    // Cleared for each job because only the duplex branch sets them; otherwise a one-sided job
    // after a duplex one would keep its rear-side flags.
    item->dwDuplexMode = 0;
    item->blDuplexRear = item->blDeMuxDuplex = item->blEOFDuplex = item->blMX552Duplex = 0;
    item->blContinuousDuplex = 0;
    if (dev.ScanMethod == TL_METHOD_FEEDER_DUPLEX) {
        u8 block[kDuplexModeBlockSize] = {};
        // The device reports its transfer mode in byte 4 and its interleave information as a
        // big-endian word in bytes 5 and 6. The flags set from them decide which chains, threads
        // and read units BuildJob makes.
        if (!io->Read(block, sizeof block, kDataTypeDuplexMode)) {
            throw JobStartIo{};
        }
        model->SetDuplexMode(DeviceDuplexMode{block[4]});
        model->SetDeMuxDuplex(GetBE16(block + 5));
        item->dwDuplexMode = model->GetDuplexMode();
        DbgPrintf(1, " - Get duplex transfer mode = %d", item->dwDuplexMode);
        // Continuous duplex delivery of JPEG data is refused whatever the transfer mode.
        if (item->blDeviceJPEG != 0 && item->blContinuousScan != 0) {
            FailCode(item, TL_STATUS_PARAMETER_ERROR);
        }
        // Mode 0 only adds the rear side. Modes 1 to 3 also mark the stream as interleaved, so it
        // has to be split. Mode 2, for example, sets blDuplexRear, blDeMuxDuplex and blK5EOPStyle;
        // mode 3 sets the first two and clears the last; mode 1 keeps the model's end-of-page
        // style.
        switch (item->dwDuplexMode) {
        case 0:
            item->blDuplexRear = 1;
            break;
        case 1:
        case 2:
        case 3:
            item->blDuplexRear = 1;
            item->blDeMuxDuplex = 1;
            if (item->dwDuplexMode != 1) {
                item->blK5EOPStyle = item->dwDuplexMode == 2 ? 1 : 0;
            }
            break;
        case 4:
        case 5:
            if (item->blContinuousScan != 0) {
                FailCode(item, TL_STATUS_PARAMETER_ERROR);
            }
            // With style 2, set above when a multiple feed stops the job, the model is switched to
            // mode 6 and the rear side gets flags of its own. Without it, blDuplexRear stays 0 and
            // BuildJob makes no rear chain.
            if (model->GetDuplexMultiFeedStyle() == 2) {
                DbgPrintf(1, " duplex multi-feed: set both page(status), reset duplex transfer mode = %d", 6);
                model->SetDuplexMode(DeviceDuplexMode{6});
                item->blDuplexRear = 1;
                item->blEOFDuplex = 1;
            }
            break;
        case 6:
        case 7:
            // Their rear pages travel in packets of their own, which a
            // continuous delivery of both sides side by side cannot take.
            if (item->blContinuousScan != 0) {
                DbgPrintf(1, "StartJob: duplex transfer mode %d has no continuous form", item->dwDuplexMode);
                FailCode(item, TL_STATUS_PARAMETER_ERROR);
            }
            item->blDuplexRear = 1;
            (item->dwDuplexMode == 6 ? item->blEOFDuplex : item->blMX552Duplex) = 1;
            break;
        default:
            Refuse(item, "the device reports an unknown duplex transfer mode");
        }
        // Modes 4 to 7 have already failed for a continuous scan, so this can become 1 only in
        // modes 0 to 3.
        item->blContinuousDuplex =
            item->blContinuousScan != 0 && !model->GetFeature(DF_NO_CONTINUOUS_DUPLEX) ? 1 : 0;
    }
    // The host wants the rear alone, but the device has to scan both sides to deliver it.
    item->blRearOnly =
        dev.ScanMethod == TL_METHOD_FEEDER_DUPLEX && ap.ScanMethod == TL_METHOD_FEEDER_REAR ? 1 : 0;
}

// The log text is a format string that must take exactly one int. The unique_ptr frees the chain
// if Initialize fails and the exception leaves; on success the caller releases it to the item,
// which then holds it.
std::unique_ptr<CImageProcess> BuildChain(CScannerManagerScannerItem* item, u32 count,
                                          CImageProcess_InitializeParameter* list, const char* log) {
    DbgPrintf(1, log, static_cast<int>(count));
    DumpImageProcessVariables(1, count, list);
    auto chain = std::make_unique<CImageProcess>();
    if (!chain->Initialize(count, list)) {
        FailCode(item, chain->lLastError != 0 ? chain->lLastError : TL_STATUS_PARAMETER_ERROR);
    }
    return chain;
}

// The paths of a job that this driver does not run yet are refused before
// anything of the job exists; a job must not report success for work that
// is not done.
void RefuseUnavailablePaths(CScannerManagerScannerItem* item, const CScanner& model,
                            const SCANPARAMETER_UNION& ap, const SCANPARAMETER_UNION& dev) {
    const u32 hostFormat = FormatOf(ap.ScanMode);
    const u32 devFormat = FormatOf(dev.ScanMode);
    if (hostFormat == TL_FORMAT_JBIG || devFormat == TL_FORMAT_JBIG) {
        Refuse(item, "JBIG pages are not delivered by this driver");
    }
    // JPEG heights are 16-bit: the frame, the page information and the
    // JFIF writer's record cannot carry a longer page.
    const bool jpeg = JpegFormat(hostFormat) || JpegFormat(devFormat);
    // Either side being JPEG is enough, and both line counts are tested: 65535 lines pass, 65536
    // are refused.
    if (jpeg && (dev.LineNum > 0xFFFF || ap.LineNum > 0xFFFF)) {
        Refuse(item, "a JPEG page of more than 65535 lines");
    }

    // The IR/UV splitter runs, but the delivery does not yet tell the
    // infrared and ultraviolet pages from the normal ones.
    if (devFormat >= TL_FORMAT_WITH_IR && devFormat <= TL_FORMAT_WITH_IR_UV) {
        Refuse(item, "infrared and ultraviolet pages are not delivered by this driver");
    }

    // The page list could not cut the padding the model added (a cut of
    // 1-bit pixels that is not whole bytes): the padding would stay in the
    // lines while the next stage takes the cut width.
    if (model.blUnavailableCut != 0) {
        Refuse(item, "a cut of the device's lines that is not whole pixels or bytes");
    }
}

void CreatePipes(CScannerManagerScannerItem* item, const ThreadPlan& plan, u64 s, u64 m, u64 hh, u32 t) {
    // Pipes between stages are sized in full packets, 12 at least and 20 at most. With a transfer
    // size of 65536, that is 12 * 65564 = 786768 to 20 * 65564 = 1311280 bytes.
    const long long stageMin = static_cast<long long>(12 * (u64{t} + kPacketHeaderSize));
    const long long stageMax = static_cast<long long>(20 * (u64{t} + kPacketHeaderSize));
    for (u32 i = 0; i < plan.dwPipeCount; ++i) {
        const PlanPipe& p = plan.Pipes[i];
        long long min = 0;
        long long max = 0;
        switch (p.eSize) {
        case kPipeSizeIO:
            min = static_cast<long long>(s);
            max = static_cast<long long>(m);
            break;
        case kPipeSizeStage:
            min = stageMin;
            max = stageMax;
            break;
        case kPipeSizeHolding:
            // A whole page that waits for the page before it: it may grow to
            // the job's pipe limit, and never makes its writer wait.
            min = static_cast<long long>(hh);
            // The maximum is never below the minimum, even when one and a half host pages exceed
            // the pipe limit.
            max = static_cast<long long>(std::max<u64>(hh, item->qwPipeDiskModeHardLimit));
            break;
        case kPipeSizeStageToIOMax:
            min = stageMin;
            max = static_cast<long long>(m);
            break;
        }
        DbgPrintf(1, PipeSlotLog(p.eSlot), min, max);
        CExtPipe* pipe = new CExtPipe(item, min, max); // std::bad_alloc: an allocation failure
        if (p.eSize == kPipeSizeHolding) {
            pipe->SetHolding();
        }
        *PipeSlot(item, p.eSlot) = pipe;
        // The job's pipe list in the plan's order, of the pipes made so far,
        // so that job end frees them also after a failure here.
        u32 n = 0;
        // The whole list is rebuilt after every new pipe, because the plan's list order need not
        // be its creation order. A null slot means "not made yet", so the slots must be null
        // before the first pipe is made.
        for (u32 k = 0; k < plan.dwPipeCount; ++k) {
            CExtPipe* made = *PipeSlot(item, plan.JobPipes[k]);
            if (made != nullptr) {
                item->pJobPipes[n++] = made;
            }
        }
    }
    // Runs after all pipes exist. A wire copies a pointer, so two slots then share one pipe;
    // pJobPipes is left alone, so the second slot adds no entry to it.
    for (u32 w = 0; w < plan.dwWireCount; ++w) {
        *PipeSlot(item, plan.Wires[w].eTo) = *PipeSlot(item, plan.Wires[w].eFrom);
    }
}

// The second half: chains, sizes, buffers, pipes and threads.
void BuildJob(CScannerManagerScannerItem* item) {
    // The order matters: the chains settle the flags that choose the thread plan, the line and
    // read units give the transfer size, that gives the buffer and pipe sizes, and the threads
    // come last because they may use all of it as soon as they are created. Chains, pipes and
    // buffers are put on the item as they are made, so they stay reachable if a later step throws.
    CScanner* model = item->pScanner;
    SCANPARAMETER_UNION ap;
    SCANPARAMETER_UNION dev;
    model->GetAPScanParameter(&ap);
    model->GetNewScanParameter(&dev);
    RefuseUnavailablePaths(item, *model, ap, dev);
    // Bytes in one device line, rounded down: 2480 pixels of 1 bit give 310. A negative pixel
    // count becomes 0 and is refused, and the 64-bit product cannot wrap before the range check.
    const u64 b64 = (u64{dev.BitsPerPixel} * static_cast<u32>(std::max(dev.PixelNum, 0))) / 8;
    if (b64 == 0 || b64 > std::numeric_limits<u32>::max()) {
        Refuse(item, "the device's lines hold no whole byte or more than 32 bits count");
    }
    const u32 b = static_cast<u32>(b64);
    // BytesPerLine is a divisor in the buffer fallback below, and PixelNum is cast to unsigned for
    // the page size, so neither may be 0 or negative.
    if (ap.BytesPerLine <= 0 || ap.PixelNum <= 0) {
        Refuse(item, "the host's lines hold no byte");
    }

    if (item->blDeMuxDuplex != 0) {
        u8 flag = 0;
        model->GetDeMuxDuplexInformation(&flag, &item->dwDeMuxUnit);
        // A flag of 1 means the model gave the interleave unit in lines, which are turned into
        // bytes here; otherwise the value is taken as it is. With 16 lines of 7440 bytes the unit
        // becomes 119040.
        if (flag == 1) {
            const u64 unit = u64{item->dwDeMuxUnit} * b;
            if (unit > std::numeric_limits<u32>::max()) {
                Refuse(item, "an interleave unit that does not fit 32 bits");
            }
            item->dwDeMuxUnit = static_cast<u32>(unit);
        }
        if (item->dwDeMuxUnit == 0) {
            Refuse(item, "an interleave unit of 0");
        }
    }

    u32 count = 0;
    CImageProcess_InitializeParameter* list = nullptr;
    model->GetImageProcessVariable(kStageListPageFront, &count, &list);
    if (count != 0) {
        item->pFrontImageProcess =
            BuildChain(item, count, list, "Front Page Image Process Count = %i").release();
        // A chain on a JPEG stream turns the decoder on; without a chain for either side, the
        // compressed data can pass through undecoded.
        if (item->blDeviceJPEG != 0) {
            item->blJpegDecode = 1;
        }
    }
    if (item->blDuplexRear != 0) {
        model->GetImageProcessVariable(kStageListPageRear, &count, &list);
        if (count != 0) {
            item->pRearImageProcess =
                BuildChain(item, count, list, "Rear Page Image Process Count = %i").release();
            if (item->blDeviceJPEG != 0) {
                item->blJpegDecode = 1;
            }
        }
    }
    if (item->blIRUV != 0) {
        model->GetIRUVImageProcessVariable(&count, &list);
        if (count != 0) {
            item->pIRUVImageProcess =
                BuildChain(item, count, list, "IR & UV Image Process Count = %i").release();
        }
    }
    // For a JPEG stream the encoder runs only when the decoder does not and the fixed-length bit
    // is set.
    if (model->GetFeature(DF_JPEG_REENCODE) && JpegFormat(FormatOf(dev.ScanMode))) {
        item->blJpegEncode = item->blJpegDecode != 0   ? 0
                             : item->blDeviceJPEG != 0 ? ((dev.CtrlMode & TL_CTRL_FIXED_LENGTH) != 0 ? 1 : 0)
                                                       : item->blJpegEncode;
    }

    item->dwPipeDivisor = item->blDuplexRear != 0 ? 4 : 2;
    u64 limit = kDefaultPipeLimit;
    // CacheSize counts as bytes only in cache mode 0 and from 1 byte to 512 MiB; anything else
    // leaves the default. With a rear side the host's amount is split, so 256 MiB becomes a limit
    // of 128 MiB.
    if (ap.CacheMode == 0 && ap.CacheSize >= 1 && static_cast<u64>(ap.CacheSize) <= kLargestCacheSize) {
        limit = static_cast<u64>(ap.CacheSize);
        if (item->blDuplexRear != 0) {
            limit /= 2;
        }
    }
    item->qwPipeDiskModeHardLimit = limit;
    item->dwBatchScanPageRangeLow = 2;
    item->dwBatchScanPageRangeHigh = 4;
    // Sits 1 MiB under the limit, so 128 MiB gives 127 MiB. A limit of 1 MiB or less is used
    // unchanged, which keeps the unsigned subtraction from reaching 0 or wrapping.
    item->qwBatchScanDisableThreshold = limit > kMiB ? limit - kMiB : limit;
    DbgPrintf(1, " BatchScan - PipeMemoryUsageDivider = %d", item->dwPipeDivisor);
    DbgPrintf(1, " BatchScan - PipeDiskModeHardLimit = %d", static_cast<int>(limit));
    DbgPrintf(1, " BatchScan - BatchScanPageRange = %d ~ %d ", item->dwBatchScanPageRangeLow,
              item->dwBatchScanPageRangeHigh);
    DbgPrintf(1, " BatchScan - BatchScanDisableThreshold = %d",
              static_cast<int>(item->qwBatchScanDisableThreshold));

    // The number is worked out from the item alone, so the duplex flags, chains and JPEG flags
    // above must be final by now.
    const u32 planNumber = ThreadPlanNumber(item);
    DbgPrintf(1, " - Thread plan number = %d", planNumber);
    const ThreadPlan* plan = FindThreadPlan(planNumber);
    if (plan == nullptr) {
        DbgPrintf(1, "StartJob: thread plan %d has no pipe layout", planNumber);
        FailCode(item, TL_STATUS_PARAMETER_ERROR);
    }
    EJobThread threads[kJobThreadCount];
    bool deMuxWithoutSplitter = false;
    const u32 threadCount = JobThreads(item, threads, &deMuxWithoutSplitter);
    if (deMuxWithoutSplitter) {
        Refuse(item, "an interleaved duplex stream without a duplex transfer mode of 1 to 3");
    }
    // All threads of the plan are checked before any buffer, pipe or thread is made, so a plan
    // that cannot run is turned down as a whole.
    for (u32 i = 0; i < threadCount; ++i) {
        if (!JobThreadAvailable(threads[i])) {
            DbgPrintf(1, "StartJob: thread plan %d needs the %s thread, which this driver does not run",
                      planNumber, JobThreadName(threads[i]));
            FailCode(item, TL_STATUS_PARAMETER_ERROR);
        }
    }

    u64 hostPage = 0;
    const u32 devFormat = FormatOf(dev.ScanMode);
    if (item->blUnknownLength != 0) {
        item->qwPageBytes = kUnknownHostPage;
        hostPage = kUnknownHostPage;
    } else {
        u64 l = b;
        if (devFormat == TL_FORMAT_WITH_IR || devFormat == TL_FORMAT_WITH_IR_UV) {
            l = u64{static_cast<u32>(dev.PixelNum)} * (dev.BitsPerPixel / 8u + 1u);
        }
        if (item->blContinuousScan != 0) {
            // A continuous scan has no page length, so a page of 14 * YRes lines is assumed: 4200
            // lines at a YRes of 300, or 31248000 bytes with lines of 7440.
            item->qwPageBytes = l * 14u * dev.YRes;
            hostPage = item->qwPageBytes;
        } else {
            item->qwPageBytes = l * static_cast<u32>(std::max(dev.LineNum, 0));
            // Worked out from the host's own pixels, bits and lines, as its page can differ in
            // size from the device's. A negative line count becomes 0 and is refused below.
            hostPage = (u64{static_cast<u32>(ap.PixelNum)} * ap.BitsPerPixel / 8) *
                       static_cast<u32>(std::max(ap.LineNum, 0));
        }
    }
    if (item->qwPageBytes == 0 || hostPage == 0) {
        Refuse(item, "a page of no lines");
    }

    u32 t = model->GetTransferSize();
    if (t == 0) {
        Refuse(item, "a transfer size of 0");
    }
    u32 boundary = 0;
    if (devFormat == TL_FORMAT_YCC422 || devFormat == TL_FORMAT_YCC420) {
        // These formats need an even number of lines, so the model's boundary is raised to a
        // common multiple with 2: a boundary of 3 lines becomes 6.
        const u64 bb = u64{b} * Lcm(item, model->GetLineBoundary(), 2);
        if (bb > std::numeric_limits<u32>::max()) {
            Refuse(item, "a line boundary that does not fit 32 bits");
        }
        boundary = static_cast<u32>(bb);
    } else if (JpegFormat(devFormat)) {
        // The JPEG boundary is used as bytes directly, since compressed data has no lines of fixed
        // length to multiply by.
        boundary = model->GetJPEGSizeBoundary();
    } else {
        const u64 bb = u64{model->GetLineBoundary()} * b;
        if (bb > std::numeric_limits<u32>::max()) {
            Refuse(item, "a line boundary that does not fit 32 bits");
        }
        boundary = static_cast<u32>(bb);
    }
    if (boundary == 0) {
        Refuse(item, "a line boundary of 0");
    }
    u32 unit = 0;
    // In mode 3 a read must cover whole pairs of interleave units, one for each side. Unless the
    // model takes the pair directly, it must also end on a whole line and is repeated to fill the
    // transfer size: a unit of 3000 and lines of 2000 give 6000, and with a transfer size of 65536
    // ten of them, 60000.
    if (dev.ScanMethod == TL_METHOD_FEEDER_DUPLEX && model->GetDuplexMode() == 3) {
        if (model->GetFeature(DF_DEMUX_UNIT_DIRECT)) {
            unit = Lcm(item, 2 * item->dwDeMuxUnit, 1);
        } else {
            unit = Lcm(item, 2 * item->dwDeMuxUnit, b);
            if (unit < t) {
                unit = t / unit * unit;
            }
        }
    } else {
        if (item->blDeMuxDuplex != 0) {
            // A read of an interleaved stream must end on a line boundary, on a pair of interleave
            // units and on a whole line at once. A boundary of 4000, a unit of 6000 and lines of
            // 1000 give 12000, doubled to 24000.
            boundary = Lcm(item, 2 * Lcm(item, boundary, item->dwDeMuxUnit), b);
        }
        unit = boundary;
        // Takes the largest multiple of the boundary that fits the transfer size: with 7440 and
        // 65536 that is 8 * 7440 = 59520. A boundary larger than the transfer size stays as one
        // unit, and the transfer size is raised to it below.
        if (unit <= t) {
            unit = t / unit * unit;
        }
    }
    if (unit == 0) {
        Refuse(item, "a read unit of 0");
    }
    item->dwLineBoundaryBytes = boundary;
    item->dwReadUnit = unit;
    // The transfer size may only grow here, so that one buffer part holds a whole read unit and a
    // pair of interleave units. The read unit is not worked out again from the larger value.
    if (item->blDeMuxDuplex != 0) {
        t = std::max(t, 2 * item->dwDeMuxUnit);
    }
    t = std::max(t, unit);
    // Keeps 16 * t within a signed 32-bit number, so the 32-bit product in the log line below
    // cannot wrap. The largest size that passes is 134217727.
    if (u64{t} * 16 > std::numeric_limits<i32>::max()) {
        Refuse(item, "a transfer size too large for the job's buffers");
    }
    item->dwTransferSize = t;

    DbgPrintf(1, "Allocate buffer size=%d", 16 * t);
    // One allocation serves three users: the front I/O buffer has the first 4 * t bytes, the rear
    // one the next 4 * t, and image processing the last 8 * t. Only pJobBuffer may be deleted; the
    // others point into it.
    item->pJobBuffer = new u8[u64{16} * t];
    item->pFrontIOBuffer = item->pJobBuffer;
    item->pRearIOBuffer = item->pJobBuffer + u64{4} * t;
    item->pImageProcessBuffer = item->pJobBuffer + u64{8} * t;
    DbgPrintf(1, "AP buffer size=%lld", static_cast<long long>(hostPage));
    u64 apSize = 0;
    // A block size of 0 stands for the whole page, which is kept while the page is small enough. A
    // larger page gets a block of whole device lines instead: lines of 7440 bytes give 7046 lines,
    // 52422240 bytes. A block size already set is used unchanged.
    if (item->dwAPBlockSize == 0 && hostPage < kWholePageBufferLimit) {
        apSize = hostPage;
    } else if (item->dwAPBlockSize == 0) {
        apSize = b * (kWholePageBufferLimit / b);
        DbgPrintf(1, "AP buffer size more than 50MB , need decrease.");
        DbgPrintf(1, "Reallocate AP buffer size=%lld", static_cast<long long>(apSize));
        item->dwAPBlockSize = static_cast<u32>(apSize);
        item->blAPBufferReallocated = 1;
    } else {
        apSize = item->dwAPBlockSize;
    }
    // This allocation may fail without ending the job, so it must not throw. The smaller one tried
    // next does throw, and StartJob then reports a lack of memory.
    item->pAPBuffer = new (std::nothrow) u8[apSize];
    if (item->pAPBuffer == nullptr) {
        const u32 hostLine = static_cast<u32>(ap.BytesPerLine);
        u32 size = unit;
        // Formats 1 to 7 keep the plain read unit; the others are cut to whole host lines. A unit
        // of 59520 with host lines of 5000 gives 11 lines, 55000 bytes; the JPEG transport case
        // then rounds that down to a multiple of 16, 54992.
        if (FormatOf(ap.ScanMode) < 1 || FormatOf(ap.ScanMode) > 7) {
            // At least one line: a block of no lines would read as "the
            // whole page".
            size = std::max(unit / hostLine, 1u) * hostLine;
            if (model->GetFeature(DF_JPEG_TRANSPORT) && JpegFormat(devFormat)) {
                size &= ~0xFu;
            }
        }
        item->dwAPBlockSize = size;
        DbgPrintf(1, "Allocate AP buffer fail!! , adjust AP read size = %d", size);
        DbgPrintf(1, "AP buffer size=%d", size);
        apSize = size;
        item->pAPBuffer = new u8[apSize];
        item->blAPBufferReallocated = 1;
    }
    item->qwAPBufferSize = apSize;
    DbgPrintf(1, "Alloc Buffer @ =%" PRIxPTR " ", reinterpret_cast<uintptr_t>(item->pJobBuffer));
    DbgPrintf(1, "  IO  Buffer @ =%" PRIxPTR " / %" PRIxPTR " ",
              reinterpret_cast<uintptr_t>(item->pFrontIOBuffer),
              reinterpret_cast<uintptr_t>(item->pRearIOBuffer));
    DbgPrintf(1, "Image Buffer @ =%" PRIxPTR " / %" PRIxPTR " ",
              reinterpret_cast<uintptr_t>(item->pImageProcessBuffer),
              reinterpret_cast<uintptr_t>(item->pImageProcessBuffer + u64{4} * t));
    DbgPrintf(1, "  AP  Buffer @ =%" PRIxPTR " ", reinterpret_cast<uintptr_t>(item->pAPBuffer));

    // Thrown by hand so that an oversized page ends in the same no-memory status as a real
    // allocation failure.
    if (item->blContinuousScan == 0 && item->blUnknownLength == 0 && hostPage > kLargestPage) {
        throw std::bad_alloc();
    }
    const u64 p = item->qwPageBytes;
    u64 s = 0;
    u64 hh = 0;
    if (p <= kLargestPage) {
        // Room for one page with a header for each full transfer, 12 packets to spare and 254
        // bytes more. A page of 1000000 bytes with a transfer size of 65536 needs 1000000 + 28 *
        // 27 + 254 = 1001010. A holding pipe starts at one and a half host pages.
        s = p + kPacketHeaderSize * (p / t + 12) + 254;
        hh = hostPage + hostPage / 2;
    } else {
        s = hh = kLargestPage;
    }
    u64 m = 0;
    // In page mode, or with an unknown length, the pipe holds one page at a time. Otherwise it may
    // hold four, and an interleaved stream doubles both limits because both sides share it.
    if ((dev.CtrlMode & TL_CTRL_PAGE_MODE) != 0 || item->blUnknownLength != 0) {
        m = std::max(s, hh);
    } else {
        DbgPrintf(1, " BatchScan - BatchScanCachePage = %d", item->dwBatchScanPageRangeHigh);
        m = s * item->dwBatchScanPageRangeHigh;
        if (item->blDeMuxDuplex != 0) {
            s *= 2;
            m *= 2;
        }
        // The maximum is cut to the threshold but never below the minimum s. With s at 40 MiB,
        // four pages need 160 MiB, which the default limit cuts to 127 MiB.
        if (m > item->qwBatchScanDisableThreshold) {
            m = std::max(s, item->qwBatchScanDisableThreshold);
        }
    }

    CreatePipes(item, *plan, s, m, hh, t);
    if (plan->blIRUVBuffers) {
        item->pIRUVBuffer = new u8[u64{3} * t];
        item->pIRUVInBuffer = item->pIRUVBuffer;
        item->pIRPlaneBuffer = item->pIRUVBuffer + t;
        item->pUVPlaneBuffer = item->pIRUVBuffer + u64{2} * t;
    }
    if (plan->blJpegDecodeBuffer) {
        item->pJpegDecodeBuffer = new u8[t];
    }
    if (plan->blJpegEncodeBuffer) {
        item->pJpegEncodeBuffer = new u8[u64{2} * t];
    }
    // In cache mode 1 CacheSize is a number of pages, not bytes; a negative one becomes 0.
    if (ap.CacheMode == 1 && item->pFrontIOPipe != nullptr) {
        item->pFrontIOPipe->SetMaximumPageCount(static_cast<u32>(std::max(ap.CacheSize, 0)));
    }
    if (item->blContinuousScan != 0) {
        DbgPrintf(1, "Continuous scan reset variables");
        TL_CONTINUOUS_READ_STATE& s0 = item->ContinuousReadState;
        // The free-length setting has to outlive the clearing of the whole state, so it is saved
        // first and put back after.
        const u8 freeLength = s0.blFreePageLength;
        std::memset(&s0, 0, sizeof s0);
        s0.blFreePageLength = freeLength;
        s0.dwReadStage = 3;
        s0.dwPacketType = PIPEPACKET_TYPE_EOP;
        s0.bPacketMediaStatus = item->bMediaStatus;
        // Valid only now: CreatePipes has filled these slots, and the memset above would have
        // wiped an earlier value.
        s0.pCurrentReadPipe = item->pFrontReadPipe;
        s0.pCurrentRearReadPipe = item->pRearReadPipe;
        // The cancel flag is cleared under its own lock, before any thread of the job starts.
        TlCriticalSectionLock lock(&item->CancelCriticalSection);
        item->blCancel = 0;
    }

    // These must be reset before the loop below, since a new thread may read them at once.
    item->blIOThreadStop = 0;
    item->dwPageModeGiven = 0;
    item->dwPageModeTaken = 0;
    for (u32 i = 0; i < threadCount; ++i) {
        TL_THREAD_RECORD* record = nullptr;
        void* (*body)(void*) = nullptr;
        switch (threads[i]) {
        case kThreadJpegEncode:
            record = &item->JpegEncodeThreadHandle;
            body = &JpegEncodeThread;
            break;
        case kThreadImageProcess:
            record = &item->ImageProcessThreadHandle;
            body = &ImageProcesingThread;
            break;
        case kThreadJpegDecode:
            record = &item->JpegDecodeThreadHandle;
            body = &JpegDecodeThread;
            break;
        case kThreadDeIRUV:
            record = &item->DeIRUVThreadHandle;
            body = &DeIRUVThread;
            break;
        case kThreadDeDuplex:
            DbgPrintf(1, "Create DeMux thread");
            record = &item->DeDuplexThreadHandle;
            body = &DeDuplexThread;
            break;
        case kThreadIO:
            DbgPrintf(1, "Create IO thread");
            record = &item->IOThreadHandle;
            body = &IOThread;
            break;
        default:
            continue; // refused above: the driver does not run it
        }
        if (!CreateTlThread(&record->hThread, body, item, &record->dwThreadId)) {
            DestroyTlThread(&record->hThread);
            DbgPrintf(1, "StartJob: the %s thread cannot be created", JobThreadName(threads[i]));
            FailCode(item, TL_STATUS_SYSTEM_ERROR);
        }
        // Only the I/O thread marks the job as running. StartJob takes its result from this flag,
        // so a start counts as successful only if that thread was created.
        if (threads[i] == kThreadIO) {
            item->blJobInProgress = 1;
        }
    }
}

} // namespace

// Returns true only when the device reports a lamp state of 1. Otherwise it leaves the reason in
// lLastStatus, so callers need not set one: warming up for any other nonzero state, lamp off or an
// I/O code for the rest.
bool DoLightCheck(CScannerManagerScannerItem* item) {
    IoObject* io = item->pIoObject;
    u8 lamp[kLampBlockSize] = {};
    if (!io->Read(lamp, sizeof lamp, kDataTypeLamp)) {
        item->lLastStatus = io->lLastStatus != 0 ? io->lLastStatus : TL_STATUS_SYSTEM_ERROR;
        return false;
    }
    if (lamp[4] == 1) {
        return true;
    }
    if (lamp[4] != 0) {
        item->lLastStatus = TL_STATUS_WARMING_UP;
        return false;
    }
    if ((item->pScanner->InquiryData.GetByte(kInqDeviceOptions) & kInqOptionLampControl) == 0) {
        item->lLastStatus = TL_STATUS_LAMP_OFF;
        return false;
    }
    // The lamp is switched on, but this start still fails with the lamp-off status even when the
    // command succeeds; the host has to start again once the lamp is ready.
    u8 on[kLampBlockSize] = {0, 0, 1, static_cast<u8>(kLampBlockSize), 1};
    item->lLastStatus = io->Send(on, sizeof on, kDataTypeLamp) ? TL_STATUS_LAMP_OFF
                        : io->lLastStatus != 0                 ? io->lLastStatus
                                                               : TL_STATUS_SYSTEM_ERROR;
    return false;
}

bool StartJob(CScannerManagerScannerItem* item) {
    DbgPrintf(1, "=>StartJob()");
    // A second start during a running job touches neither the device nor the job's buffers; it
    // only confirms that the job has started.
    if (item->blJobInProgress != 0) {
        item->blJobStarted = 1;
        DbgPrintf(1, "<=StartJob() ret=%d", 1);
        return true;
    }
    IoObject* io = item->pIoObject;
    bool ok = false;
    try {
        {
            // The device lock covers PrepareDevice alone. It is released before BuildJob creates
            // the threads, so they do not begin while this thread still holds it.
            auto lock = io->DeviceLock();
            try {
                PrepareDevice(item);
            } catch (const JobStartIo&) {
                // Read inside the lock's scope, so the code belongs to the command that failed
                // here. The new exception type then keeps the outer handlers from setting or
                // logging a second code.
                item->lLastStatus = io->lLastStatus != 0 ? io->lLastStatus : TL_STATUS_SYSTEM_ERROR;
                DbgPrintf(1, "IO error!");
                throw JobStartLogged{};
            }
        }
        BuildJob(item);
        ok = item->blJobInProgress != 0;
    } catch (const JobStartCode&) {
        DbgPrintf(1, "Get error code=%d", item->lLastStatus);
    } catch (const JobStartLogged&) {
    } catch (const std::bad_alloc& e) {
        // Reached from any plain new in BuildJob as well as from the oversized page there.
        item->lLastStatus = TL_STATUS_NO_MEMORY;
        DbgPrintf(1, "memory allocation failed : %s", e.what());
    }
    if (!ok) {
        item->blJobInProgress = 0;
    }
    // Copies the final state, so after a failed start both flags read 0 and the next call begins
    // from the top.
    item->blJobStarted = item->blJobInProgress.load();
    DbgPrintf(1, "<=StartJob() ret=%d", ok ? 1 : 0);
    return ok;
}
