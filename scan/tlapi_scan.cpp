// The exported scan functions a host calls around a job: TLStartJob,
// TLSetParameter, TLSetHWProcess, TLSetGamma, TLStartScan, TLStopScan,
// TLStopJob, TLRequestImageInfo, TLSensorStatus and TLReleasePaper.
#include "tlapi_scan.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "APReadThread.h"
#include "CLLDMemoryManager.h"
#include "CImprinter.h"
#include "CScanner.h"
#include "CScannerManagerScannerItem.h"
#include "PipePacket.h"
#include "ScanDataTypes.h"
#include "ScanInitial.h"
#include "TLDrvThreadType.h"
#include "TlApiGuard.h"
#include "TransToUnion.h"
#include "dbg.h"
#include "tlapi.h"
#include "tlstatus.h"

namespace {

// The job's entry and exit lines, which two functions write in a form of
// their own.
template <class Body> long JobCall(const char* name, u32* phDevice, Body&& body) noexcept {
    // The function is noexcept, so an exception that left it would end the process. Whatever a
    // body throws has to be turned into a status inside TlDeviceCallLogged.
    return TlDeviceCallLogged("=>%s -------> HDevice = %d", "<=%s out = %i", name, phDevice,
                              std::forward<Body>(body));
}

// The bytes of a host record the dump shows: its size field, but never
// more than the record.
u32 DumpSize(const void* record, u32 fixed) {
    // The size field is the 16-bit value at byte 2, copied out because a host record need not be
    // aligned. A field of 500 with a fixed size of 128 gives 128, so a wrong size cannot make the
    // dump read past the record. The record must not be null.
    u16 size = 0;
    std::memcpy(&size, static_cast<const u8*>(record) + 2, sizeof size);
    return std::min<u32>(size, fixed);
}

// Logs the record after its conversion to the union form, so the values can differ from the raw
// dump written just before. The three bit lines under CtrlMode are a fixed legend and not the
// decoded state of the current value.
void LogScanParameter(const SCANPARAMETER_UNION& p) {
    DbgPrintf(1, "======= Union version = %i =======", p.Version);
    DbgPrintf(1, "AP.ScanParameter.Size    = %i", p.Size);
    DbgPrintf(1, "AP.ScanParameter.BaseRes    = %i", p.BaseRes);
    DbgPrintf(1, "AP.ScanParameter.Left    = %i", p.Left);
    DbgPrintf(1, "AP.ScanParameter.Top    = %i", p.Top);
    DbgPrintf(1, "AP.ScanParameter.Width    = %i", p.Width);
    DbgPrintf(1, "AP.ScanParameter.Length    = %i", p.Length);
    DbgPrintf(1, "AP.ScanParameter.XRes    = %i", p.XRes);
    DbgPrintf(1, "AP.ScanParameter.YRes    = %i", p.YRes);
    DbgPrintf(1, "AP.ScanParameter.PixelNum    = %i", p.PixelNum);
    DbgPrintf(1, "AP.ScanParameter.LineNum    = %i", p.LineNum);
    DbgPrintf(1, "AP.ScanParameter.BytesPerLine    = %i", p.BytesPerLine);
    DbgPrintf(1, "AP.ScanParameter.ScanMode     = 0x%08X", p.ScanMode);
    DbgPrintf(1, "AP.ScanParameter.ScanMethod    = %i", p.ScanMethod);
    DbgPrintf(1, "AP.ScanParameter.Compression    = 0x%04X", p.Compression);
    DbgPrintf(1, "AP.ScanParameter.BitsPerPixel    = %i", p.BitsPerPixel);
    DbgPrintf(1, "AP.ScanParameter.SpeedMode    = %i", p.SpeedMode);
    DbgPrintf(1, "AP.ScanParameter.Contrast    = %i", p.Contrast);
    DbgPrintf(1, "AP.ScanParameter.Brightness    = %i", p.Brightness);
    DbgPrintf(1, "AP.ScanParameter.DitherIndex    = %i", p.DitherIndex);
    DbgPrintf(1, "AP.ScanParameter.Highlight    = %i", p.Highlight);
    DbgPrintf(1, "AP.ScanParameter.Shadow    = %i", p.Shadow);
    DbgPrintf(1, "AP.ScanParameter.ColorFilter    = %i", p.ColorFilter);
    DbgPrintf(1, "AP.ScanParameter.Invert    = %i", p.Invert);
    DbgPrintf(1, "AP.ScanParameter.CtrlMode    = 0x%04X", p.CtrlMode);
    DbgPrintf(1, "      bit 0: 0 batch, 1 page mode (each page waits for TLStartScan)");
    DbgPrintf(1, "      bit 1: 0 page ends at the paper's end, 1 fixed page length");
    DbgPrintf(1, "      bit 2: 1 continuous scanning");
    DbgPrintf(1, "AP.ScanParameter.CacheMode    = %i", p.CacheMode);
    DbgPrintf(1, "AP.ScanParameter.CacheSize    = %i", p.CacheSize);
    DbgPrintf(1, "AP.ScanParameter.JobPages    = %i", p.JobPages);
    DbgPrintf(1, "AP.ScanParameter.DetectFeedLength    = %i", p.DetectFeedLength);
    DbgPrintf(1, "AP.ScanParameter.byBackgroundLines    = %i", p.byBackgroundLines);
    DbgPrintf(1, "AP.ScanParameter.Threshold    = %i", p.Threshold);
    DbgPrintf(1, "AP.ScanParameter.TuneScanLengthBottom    = 0x%04X", p.TuneScanLengthBottom);
    DbgPrintf(1, "AP.ScanParameter.TuneScanLengthTop    = 0x%04X", p.TuneScanLengthTop);
    DbgPrintf(1, "AP.ScanParameter.TuneScanLengthLeft    = 0x%04X", p.TuneScanLengthLeft);
    DbgPrintf(1, "AP.ScanParameter.TuneScanLengthRight    = 0x%04X", p.TuneScanLengthRight);
    DbgPrintf(1, "AP.ScanParameter.ExtParam0 = 0x%08X", p.ExtParam0);
    DbgPrintf(1, "AP.ScanParameter.ExtParam1 = 0x%08X", p.ExtParam1);
    DbgPrintf(1, "AP.ScanParameter.ExtParam2 = 0x%08X", p.ExtParam2);
    DbgPrintf(1, "AP.ScanParameter.ExtParam3 = 0x%08X", p.ExtParam3);
    DbgPrintf(1, "AP.ScanParameter.ExtParam4 = 0x%08X", p.ExtParam4);
}

// The four crop margins are passed through CropMarginValue first, so the log shows its result and
// not the field as stored.
void LogHWProcess(const HWIMAGEPROCPARAMETER_UNION& p) {
    DbgPrintf(1, "AP.HWImageProcParam.AutoColor              = %i", p.AutoColor);
    DbgPrintf(1, "AP.HWImageProcParam.BlurLevel              = %i", p.BlurLevel);
    DbgPrintf(1, "AP.HWImageProcParam.SharpenLevel           = %i", p.SharpenLevel);
    DbgPrintf(1, "AP.HWImageProcParam.RemoveBG               = %i", p.RemoveBG);
    DbgPrintf(1, "AP.HWImageProcParam.BlankDetect            = %i", p.BlankDetect);
    DbgPrintf(1, "AP.HWImageProcParam.Hori_MagSwitch         = %i", p.Hori_MagSwitch);
    DbgPrintf(1, "AP.HWImageProcParam.Ver_MagSwitch          = %i", p.Ver_MagSwitch);
    DbgPrintf(1, "AP.HWImageProcParam.WatermarkSwitch        = %i", p.WatermarkSwitch);
    DbgPrintf(1, "AP.HWImageProcParam.ImageMode              = %i", p.ImageMode);
    DbgPrintf(1, "AP.HWImageProcParam.AutoOrientation        = %i", p.AutoOrientation);
    DbgPrintf(1, "AP.HWImageProcParam.CropDeskew             = %i", p.CropDeskew);
    DbgPrintf(1, "AP.HWImageProcParam.CropDeskewMarginBottom = %i",
              CropMarginValue(p.CropDeskewMarginBottom));
    DbgPrintf(1, "AP.HWImageProcParam.CropDeskewMarginRight  = %i", CropMarginValue(p.CropDeskewMarginRight));
    DbgPrintf(1, "AP.HWImageProcParam.CropDeskewMarginTop    = %i", CropMarginValue(p.CropDeskewMarginTop));
    DbgPrintf(1, "AP.HWImageProcParam.CropDeskewMarginLeft   = %i", CropMarginValue(p.CropDeskewMarginLeft));
    DbgPrintf(1, "AP.HWImageProcParam.Rotate                 = %i", p.Rotate);
    DbgPrintf(1, "AP.HWImageProcParam.ImageWidthResize       = %i", p.ImageWidthResize);
    DbgPrintf(1, "AP.HWImageProcParam.ImageHeightResize      = %i", p.ImageHeightResize);
    DbgPrintf(1, "AP.HWImageProcParam.CropBgPaddingR         = %i", p.CropBgPaddingR);
    DbgPrintf(1, "AP.HWImageProcParam.CropBgPaddingG         = %i", p.CropBgPaddingG);
    DbgPrintf(1, "AP.HWImageProcParam.CropBgPaddingB         = %i", p.CropBgPaddingB);
    DbgPrintf(1, "AP.HWImageProcParam.EraseVerticalLine      = %i", p.EraseVerticalLine);
    DbgPrintf(1, "AP.HWImageProcParam.Descreen               = %i", p.Descreen);
    DbgPrintf(1, "AP.HWImageProcParam.ColorMatrix            = %i", p.ColorMatrix);
    DbgPrintf(1, "AP.HWImageProcParam.CropCarrierSheetMode   = %i", p.CropCarrierSheetMode);
}

// The crop margins and padding colours are left out on purpose of the test: they tune the cropping
// but switch no processing on by themselves. The result decides which log line TLSetHWProcess
// writes.
bool ProcessingOn(const HWIMAGEPROCPARAMETER_UNION& p) {
    return p.AutoColor || p.BlurLevel || p.SharpenLevel || p.RemoveBG || p.BlankDetect || p.Hori_MagSwitch ||
           p.Ver_MagSwitch || p.WatermarkSwitch || p.ImageMode || p.AutoOrientation || p.CropDeskew ||
           p.Rotate || p.ImageWidthResize || p.ImageHeightResize || p.EraseVerticalLine || p.Descreen ||
           p.ColorMatrix || p.CropCarrierSheetMode;
}

// Names the settings that can give a page other dimensions than the scan parameters ask for.
// TLSetHWProcess records the answer in blHWImageDeform, and TLStartScan then no longer treats the
// page length as fixed.
bool GeometryChanging(const HWIMAGEPROCPARAMETER_UNION& p) {
    return p.AutoColor || p.AutoOrientation || p.CropDeskew || p.Rotate || p.ImageWidthResize ||
           p.ImageHeightResize;
}

bool PageModeJob(CScannerManagerScannerItem* item) {
    SCANPARAMETER_UNION ap;
    item->pScanner->GetAPScanParameter(&ap);
    // Three things must agree: the host asked for page mode, the model supports it, and the
    // running job has it switched on. TLStartJob clears blPageMode, so a setting from an earlier
    // job does not count.
    return (ap.CtrlMode & TL_CTRL_PAGE_MODE) != 0 && item->pScanner->GetFeature(DF_PAGE_MODE) &&
           item->blPageMode != 0;
}

// Inquiry bytes 54-55 name a flatbed and no feeder.
bool FlatbedOnly(CScannerManagerScannerItem* item) {
    const u16 bits = item->pScanner->InquiryData.GetScanMethodBits();
    // A value of 0x80 is a pure flatbed; 0x90 also has a feeder bit and gives false.
    return (bits & 0x80) != 0 && (bits & 0x70) == 0;
}

long SetGammaOne(CScannerManagerScannerItem* item, const u8* table, int size, int filter, int head) {
    // Each head owns wGammaTableSize bytes, divided into one table per filter. With a
    // wGammaTableSize of 1024 and tables of 256 bytes, head 2 and filter 3 start at 1024 + 768 =
    // 1792. Callers must have checked head and filter, as nothing here bounds the offset.
    u8* target = item->pGammaTable + static_cast<u32>(item->wGammaTableSize) * static_cast<u32>(head - 1) +
                 static_cast<u32>(size) * static_cast<u32>(filter);
    // An identical table returns early so that a host repeating its gamma before each job does not
    // make the stored background stale.
    if (std::memcmp(target, table, static_cast<u32>(size)) == 0) {
        return TL_STATUS_OK;
    }
    // During a job the table stays as it is. The host still gets an OK, and the warning in the log
    // is the sole sign that its table was ignored.
    if (IsJobOpen(item)) {
        DbgPrintf(1, "WARNING: GammaTable set different value in job");
        return TL_STATUS_OK;
    }
    std::memcpy(target, table, static_cast<u32>(size));
    // The background's capture key holds no gamma data, so this flag is what makes
    // GetBackgroundToBuffer read again after a table change.
    item->blBackgroundStale = 1;
    return TL_STATUS_OK;
}

} // namespace

// ---- internal steps ----

void PageModeHandOver(CScannerManagerScannerItem* item) {
    // Each wait is bounded so that the state is tested again also when two
    // host threads wait at once (a condition wakes one waiter).
    constexpr i32 kRetestMilliseconds = 100;
    // The mutex guards the whole exchange with the device-read thread: wait until it waits, give
    // it one page, then wait until it confirms. A finished thread ends either wait, since it would
    // never answer.
    TlMutexLock lock(&item->PageModeMutex);
    while (item->blIOThreadWaiting == 0 && item->blIOThreadFinished == 0) {
        TimedWaitTlCondition(&item->PageModeAckCondition, &item->PageModeMutex, kRetestMilliseconds);
    }
    if (item->blIOThreadFinished != 0) {
        return;
    }
    // The waiting mark is taken back here, under the mutex, so that a second host thread cannot
    // answer the same wait with another page. The page itself is given through a counter, which
    // stays raised even if the signal finds nobody waiting.
    item->blIOThreadWaiting = 0;
    ++item->dwPageModeGiven;
    SignalTlCondition(&item->PageModeCondition);
    while (item->blContinueNextPage == 0 && item->blIOThreadFinished == 0) {
        TimedWaitTlCondition(&item->PageModeAckCondition, &item->PageModeMutex, kRetestMilliseconds);
    }
    // Consumes the confirmation. Left set, it would let the next hand-over return before the
    // thread had taken its page.
    item->blContinueNextPage = 0;
}

namespace {

// True when the job was marked; a job with no page started is not.
bool SetCancelFlag(CScannerManagerScannerItem* item) {
    TlCriticalSectionLock lock(&item->CancelCriticalSection);
    // The result is read back from the flag, so a job that was already marked also gives true on a
    // later call.
    if (item->dwPageCount != 0) {
        item->blCancel = 1;
    }
    return item->blCancel != 0;
}

} // namespace

void DoCancel(CScannerManagerScannerItem* item) {
    DbgPrintf(1, "=> DoCancel");
    // The mark has to come before the signal. In the other order the woken thread could test the
    // flag too early and go on with the next page.
    const bool marked = SetCancelFlag(item);
    if (marked && PageModeJob(item)) {
        // A device-read thread waiting for the next page wakes and sees the
        // cancel; one that does not wait yet finds the hand-over when it
        // comes to wait. Nothing here waits for the thread, so a cancel
        // from the host's callback cannot block against a thread that waits
        // for the pipe the callback's delivery drains.
        DbgPrintf(1, " Page mode set event to let IOThread continue scan.");
        TlMutexLock lock(&item->PageModeMutex);
        ++item->dwPageModeGiven;
        SignalTlCondition(&item->PageModeCondition);
    }
    DbgPrintf(1, "<= DoCancel ");
}

long IntenalSetGamma(CScannerManagerScannerItem* item, const u8* table, int size, int bits, int filter,
                     int head) {
    // Head 0 stands for both heads and filter 0 for the three colour tables, so 0 and 0 together
    // expand into six calls, filters 1 to 3 on heads 1 and 2. With a given head, filter 0 is not
    // expanded and addresses the first table of that head.
    if (head == 0) {
        if (filter == 0) {
            for (int h = 1; h <= 2; ++h) {
                for (int f = 1; f <= 3; ++f) {
                    IntenalSetGamma(item, table, size, bits, f, h);
                }
            }
        } else {
            IntenalSetGamma(item, table, size, bits, filter, 1);
            IntenalSetGamma(item, table, size, bits, filter, 2);
        }
        return TL_STATUS_OK;
    }
    if (head < 0 || head > 2) {
        DbgPrintf(1, "Illegal head =%d", head);
        return TL_STATUS_PARAMETER_ERROR;
    }
    if (filter < 0 || filter >= 4) {
        DbgPrintf(1, "Illegal Filter =%d", filter);
        return TL_STATUS_PARAMETER_ERROR;
    }
    return SetGammaOne(item, table, size, filter, head);
}

// ---- exported functions ----

TL_API long TLStartJob(uint32_t /*dwCallerValue*/, uint32_t* phDevice) {
    return JobCall("TLStartJob", phDevice, [](CScannerManagerScannerItem* item) -> long {
        // The test comes before any reset, because the fields below belong to the running job and
        // its device-read thread.
        if (IsJobOpen(item)) {
            DbgPrintf(1, "TLStartJob: a job is open on the device");
            return TL_STATUS_SCANNER_BUSY;
        }
        // These flags carry the page hand-over. A finished mark left from the last job would make
        // PageModeHandOver return at once without giving a page, and an old confirmation would end
        // its second wait too early.
        item->blPageMode = 0;
        item->blIOThreadWaiting = 0;
        item->blContinueNextPage = 0;
        item->blIOThreadFinished = 0;
        std::memset(&item->DeviceScanParameter, 0, sizeof item->DeviceScanParameter);
        item->blSendBackRead = 0;
        item->blSendBackNoCallback = 0;
        CScanner* model = item->pScanner;
        // Undoes the mark TLStopScan sets at the end of a job on such models, so TLSensorStatus
        // asks the device for paper again.
        if (model->GetFeature(DF_ONE_STACK_PER_JOB)) {
            item->blReportNoPaper = 0;
        }
        if (item->blHWProcessAvailable == 0) {
            return TL_STATUS_OK;
        }
        // Each job starts with image processing off, in the model's records for both sides as well
        // as in the device. A host that wants processing therefore has to call TLSetHWProcess
        // after TLStartJob, for its earlier settings are gone.
        HWIMAGEPROCPARAMETER_UNION off;
        std::memset(&off, 0, sizeof off);
        model->SetAPHWImageProcParm(&off, kHWSideBoth);
        model->blHWProcessOn = 0;
        model->blHWImageDeform = 0;
        CTlIoBracket bracket(item);
        // Apart from bytes 2 and 3 the block is zero, and byte 3 holds the block's own length. It
        // is sent inside the bracket, and a failed send is reported with the status of the I/O
        // object.
        u8 record[kHWProcessBlockSize] = {0, 0, 100, static_cast<u8>(kHWProcessBlockSize)};
        if (!item->pIoObject->Send(record, sizeof record, kDataTypeHWProcess)) {
            TlFailWithIoStatus(item);
        }
        return TL_STATUS_OK;
    });
}

TL_API long TLSetParameter(uint32_t /*dwCallerValue*/, uint32_t* phDevice, void* pParameter) {
    return TlDeviceCall("TLSetParameter", phDevice, [&](CScannerManagerScannerItem* item) -> long {
        std::unique_ptr<CTlIoBracket> bracket;
        // The bracket is created only while no job runs. It is held by a pointer so that it can
        // outlive this block and still cover the parameter check at the end of the call.
        if (item->blJobStarted == 0) {
            bracket = std::make_unique<CTlIoBracket>(item);
        }
        if (pParameter == nullptr) {
            return TL_STATUS_PARAMETER_ERROR;
        }
        u16 version = 0;
        // The version is copied out byte by byte because the host's pointer has no guaranteed
        // alignment. It is logged before the conversion, so a record that
        // TransToUnionScanParameter refuses still leaves its version and dump in the log.
        std::memcpy(&version, pParameter, sizeof version);
        DbgPrintf(1, "======= User set parameter version = %i =======", version);
        DbgDump(1, pParameter, DumpSize(pParameter, TL_SCANPARAMETER_SIZE));
        SCANPARAMETER_UNION p;
        if (!TransToUnionScanParameter(&p, pParameter)) {
            return TL_STATUS_PARAMETER_ERROR;
        }
        // The replacement comes before logging, comparing and storing. A host that repeats this
        // mode during a job is thus compared by the replaced value and counts as sending the same
        // record.
        if (p.ScanMode == 0x08000007) {
            DbgPrintf(1, " Set UV+IR as IR+UV !!");
            p.ScanMode = 0x09000006;
        }
        LogScanParameter(p);
        CScanner* model = item->pScanner;
        // A running job keeps its parameters whatever the host sends. The comparison merely
        // selects the log line, and the call returns OK in both cases.
        if (item->blJobStarted != 0) {
            SCANPARAMETER_UNION stored;
            model->GetAPScanParameter(&stored);
            if (std::memcmp(&stored, &p, sizeof p) == 0) {
                DbgPrintf(1, "AP transfer same scan parameter, we bypass it");
            } else {
                DbgPrintf(
                    1, "WARNING: AP transfer different scan parameter, we afread it will make error in the "
                       "next steps.");
            }
            return TL_STATUS_OK;
        }
        // The record is stored first because CheckScanParameter receives just the item and has to
        // find the parameters in the model.
        model->SetAPScanParameter(&p);
        return CheckScanParameter(item) ? static_cast<long>(TL_STATUS_OK)
                                        : static_cast<long>(TL_STATUS_PARAMETER_ERROR);
    });
}

TL_API long TLSetHWProcess(uint32_t /*dwCallerValue*/, uint32_t* phDevice, void* pParameter,
                           uint32_t dwSide) {
    return TlDeviceCall("TLSetHWProcess", phDevice, [&](CScannerManagerScannerItem* item) -> long {
        DbgPrintf(1, " Side=%d", static_cast<int>(dwSide));
        // Side 0 is both sides, 1 the front and 2 the rear. A device without image processing is
        // refused here, before the host's record is read.
        if (dwSide >= 3 || item->blHWProcessAvailable == 0 || pParameter == nullptr) {
            return TL_STATUS_PARAMETER_ERROR;
        }
        u16 version = 0;
        std::memcpy(&version, pParameter, sizeof version);
        DbgPrintf(1, "======= User set HW process parameter version = %i =======", version);
        DbgDump(1, pParameter, DumpSize(pParameter, TL_HWIMAGEPROCPARAMETER_SIZE));
        HWIMAGEPROCPARAMETER_UNION p;
        if (!TransToUnionHWImageProcParm(&p, pParameter)) {
            return TL_STATUS_PARAMETER_ERROR;
        }
        LogHWProcess(p);
        CScanner* model = item->pScanner;
        // As with the scan parameters, nothing changes during a job. Side 0 compares the record
        // with the front and the rear one, and a difference in either is enough for the warning.
        if (item->blJobStarted != 0) {
            bool differs = false;
            HWIMAGEPROCPARAMETER_UNION stored;
            if (dwSide == 0 || dwSide == 1) {
                model->GetAPHWImageProcParm(&stored, kHWRecordFront);
                differs = differs || std::memcmp(&stored, &p, sizeof p) != 0;
            }
            if (dwSide == 0 || dwSide == 2) {
                model->GetAPHWImageProcParm(&stored, kHWRecordRear);
                differs = differs || std::memcmp(&stored, &p, sizeof p) != 0;
            }
            DbgPrintf(1, differs
                             ? "WARNING: AP transfer different HW image process parameter, we afread it will "
                               "make error in the next steps."
                             : "AP transfer same HW image process parameter, we bypass it");
            return TL_STATUS_OK;
        }
        DbgPrintf(1, ProcessingOn(p) ? " Turn on HW image process" : " Turn off HW image process");
        model->blHWProcessOn = 1;
        model->SetAPHWImageProcParm(&p, static_cast<int>(dwSide));
        // The flag is only raised here. Front and rear can be set by separate calls, and a
        // harmless rear record must not cancel what the front record announced; TLStartJob lowers
        // the flag again.
        if (GeometryChanging(p)) {
            DbgPrintf(1, " May cause image deformed");
            model->blHWImageDeform = 1;
        }
        return TL_STATUS_OK;
    });
}

TL_API long TLSetGamma(uint32_t /*dwCallerValue*/, uint32_t* phDevice, uint8_t* pTable, int iSize, int iBits,
                       int iFilter, int iHead) {
    return TlDeviceCall("TLSetGamma", phDevice, [&](CScannerManagerScannerItem* item) -> long {
        DbgPrintf(1, " Size=%d   bits=%d   Filter=%d   head=%d", iSize, iBits, iFilter, iHead);
        if (item->pGammaTable == nullptr || item->wGammaTableSize == 0) {
            DbgPrintf(1, "TLSetGamma: the device has not been opened");
            return TL_STATUS_PARAMETER_ERROR;
        }
        if (pTable == nullptr || iSize <= 0) {
            return TL_STATUS_PARAMETER_ERROR;
        }
        // The item's size covers the four tables of one head, so a quarter is what one call fills.
        // With a size of 2048 a table has 512 bytes, which on a device with two-byte entries are
        // 256 entries.
        const int deviceSize = item->wGammaTableSize / 4;
        const bool wide = (item->pScanner->InquiryData.GetByte(kInqGammaOptions) >> 4) == 1;
        const int deviceBits = wide ? 16 : 8;
        std::unique_ptr<u8[]> widened;
        const u8* table = pTable;
        if (iSize != deviceSize) {
            // A host table of another size is widened to two-byte entries;
            // it must hold one byte per device entry. A one-byte device has
            // no rule for another size.
            if (!wide || iSize < deviceSize / 2) {
                DbgPrintf(1, "TLSetGamma: a table of %d bytes does not fit the device's %d", iSize,
                          deviceSize);
                return TL_STATUS_PARAMETER_ERROR;
            }
            widened.reset(new (std::nothrow) u8[static_cast<u32>(deviceSize)]);
            if (!widened) {
                return TL_STATUS_NO_MEMORY;
            }
            // Each host byte becomes the second byte of an entry whose first byte is zero: a
            // pTable[1] of 5 gives widened[2] = 0 and widened[3] = 5. A 512-byte device table uses
            // the first 256 host bytes and ignores further ones.
            for (int i = 0; i < deviceSize / 2; ++i) {
                widened[2 * i] = 0;
                widened[2 * i + 1] = pTable[i];
            }
            table = widened.get();
        }
        DbgPrintf(1, " Transform *** Size=%d   bits=%d   Filter=%d   head=%d", deviceSize, deviceBits,
                  iFilter, iHead);
        return IntenalSetGamma(item, table, deviceSize, deviceBits, iFilter, iHead);
    });
}

TL_API long TLStartScan(uint32_t dwCallerValue, uint32_t* phDevice, TL_DATA_CALLBACK pCallBack,
                        uint32_t dwBlockSize) {
    return TlDeviceCall("TLStartScan", phDevice, [&](CScannerManagerScannerItem* item) -> long {
        DbgPrintf(1, " block size = %d", static_cast<int>(dwBlockSize));
        // The thread handle stays valid until TLStopScan has waited for the thread and destroyed
        // it. Each page therefore needs a TLStopScan before the next TLStartScan, or this call
        // would overwrite a handle still in use. The first test catches a call made from inside
        // the data callback.
        if (OnDeliveryThread(item) || IsValidTlThread(&item->APReadThreadHandle.hThread)) {
            DbgPrintf(1, "TLStartScan: the page before is still being delivered");
            return TL_STATUS_SCANNER_BUSY;
        }
        // Once the buffer has been reallocated the block size is kept, and the host's new value is
        // ignored.
        if (item->blAPBufferReallocated == 0) {
            item->dwAPBlockSize = dwBlockSize;
        }
        // The callback and its context are stored before the read thread is created, since that
        // thread gets nothing but the item.
        item->pCallBack = pCallBack;
        item->dwHostContext = dwCallerValue;
        item->dwStartScanContext = dwCallerValue;
        item->phHostDevice = phDevice;
        CScanner* model = item->pScanner;
        SCANPARAMETER_UNION ap;
        model->GetAPScanParameter(&ap);
        const u32 format = ap.ScanMode >> TL_SCANMODE_FORMAT_SHIFT;
        // The control bit alone does not fix the length: formats 1 to 7 always count as free. For
        // format 0 with the bit set, blFreePageLength becomes 0, unless image processing may
        // deform the page, which makes it 1 again.
        const bool fixed = (ap.CtrlMode & TL_CTRL_FIXED_LENGTH) != 0 && (format < 1 || format > 7);
        item->ContinuousReadState.blFreePageLength = fixed && model->blHWImageDeform == 0 ? 0 : 1;
        if ((ap.CtrlMode & TL_CTRL_PAGE_MODE) != 0 && model->GetFeature(DF_PAGE_MODE) &&
            item->blPageMode != 0 && item->EOFOffset[0] == 0) {
            const bool eofFlow = item->blEOFReached != 0 || item->blEOFDuplex != 0;
            // The count is the number of pages before this one, as dwPageCount is raised further
            // down. In the end-of-file flow the pages already ended are counted instead of those
            // started.
            const u32 count = eofFlow ? item->dwEndedPageCount : item->dwPageCount.load();
            // A duplex sheet gives two images but needs one hand-over. With a count of 1 the rear
            // of the same sheet is next and nothing is given; with 2 a new sheet is due and the
            // device-read thread is let on. In the other scan methods each page is handed over.
            if (!(ap.ScanMethod == TL_METHOD_FEEDER_DUPLEX && (count & 1) != 0)) {
                DbgPrintf(1, eofFlow ? " (EOF)Page mode set event to let IOThread continue scan."
                                     : " Page mode set event to let IOThread continue scan.");
                PageModeHandOver(item);
            }
        }
        bool started = true;
        // The job is started by its first page; later pages find blJobStarted set and go straight
        // to StartPage.
        if (item->blJobStarted == 0) {
            item->blJobStarting = 1;
            try {
                started = StartJob(item);
            } catch (const std::bad_alloc& e) {
                DbgPrintf(1, "memory allocation failed : %s", e.what());
                item->lLastStatus = TL_STATUS_NO_MEMORY;
                started = false;
            }
            item->blJobStarting = started ? 0 : 1; // a failed start stays in progress until its end
        }
        if (!started) {
            // EndJob runs while the start is still marked as in progress, and the mark is lowered
            // last. The page counts return to zero so that the next attempt begins with a first
            // page.
            EndJob(item);
            item->dwPageCount = 0;
            item->dwEndedPageCount = 0;
            item->blJobStarting = 0;
            throw 0; // the item's code
        }
        // The page is prepared and counted before the thread exists, so the thread finds both
        // complete.
        StartPage(item);
        ++item->dwPageCount;
        DbgPrintf(1, " Start scan page %d", item->dwPageCount.load());
        DbgPrintf(1, "Create AP read thread");
        // Has to be cleared before the thread is created; a leftover stop request could end the
        // delivery before it began.
        item->blAPReadExit = 0;
        if (!CreateTlThread(&item->APReadThreadHandle.hThread, &APReadThread, item,
                            &item->APReadThreadHandle.dwThreadId)) {
            // The handle is given up here, because one that still looked valid would make the next
            // TLStartScan report a busy device.
            DestroyTlThread(&item->APReadThreadHandle.hThread);
            return TL_STATUS_SYSTEM_ERROR;
        }
        return TL_STATUS_OK;
    });
}

TL_API long TLStopScan(uint32_t /*dwCallerValue*/, uint32_t* phDevice, long lCtrl) {
    return TlDeviceCall("TLStopScan", phDevice, [&](CScannerManagerScannerItem* item) -> long {
        DbgPrintf(1, " Ctrl = %ld", lCtrl);
        if (OnDeliveryThread(item)) {
            // It would wait for the thread it runs on.
            DbgPrintf(1, "TLStopScan: called from the data callback");
            return TL_STATUS_SCANNER_BUSY;
        }
        // The cancel comes before the wait below, so that the device side is already told to stop
        // while this call waits for the delivery to end. With another lCtrl the page is ended
        // without cancelling the job.
        if (lCtrl == 1) {
            DoCancel(item);
        }
        // The order is fixed: request the exit, wait for the thread, then destroy its handle.
        // EndPage further down runs only when no delivery is going on any more. The request is
        // lowered again once the thread is gone.
        item->blAPReadExit = 1;
        if (IsValidTlThread(&item->APReadThreadHandle.hThread)) {
            WaitTlThread(&item->APReadThreadHandle.hThread);
            DestroyTlThread(&item->APReadThreadHandle.hThread);
            item->APReadThreadHandle.dwThreadId = 0;
        }
        item->blAPReadExit = 0;
        // Cleared ahead of EndPage, so that a value found in it at the end of this call was set
        // after this point.
        item->MultiFeedForward[3] = 0;
        if (item->blJobStarted == 0) {
            DbgPrintf(1, " not in scanning state do nothing");
            return TL_STATUS_OK;
        }
        const bool pageEnded = EndPage(item);
        DbgPrintf(1, "  %d page end", item->dwPageCount.load());
        bool jobEnded = true;
        // A job was running before EndPage, so a zero here means that the page just ended was the
        // last one and the job has to be closed as well. While more pages are due, jobEnded keeps
        // its initial true.
        if (item->blJobStarted == 0) {
            DbgPrintf(1, "Do End Job ");
            jobEnded = EndJob(item);
            // On these models a job takes one stack. From here TLSensorStatus answers without
            // paper until the next TLStartJob, even if the feeder has been filled again.
            if (item->pScanner->GetFeature(DF_ONE_STACK_PER_JOB)) {
                item->blReportNoPaper = 1;
                DbgPrintf(1, " !!! after this flag , always return no paper");
            }
        }
        // The result is chosen in order. A page that ended well but whose job end failed gives the
        // last status; a clean page end with no multi-feed entry gives OK. Otherwise the last
        // status is returned, and the last message if that status is zero.
        if (pageEnded && !jobEnded) {
            return static_cast<long>(item->lLastStatus);
        }
        if (pageEnded && item->MultiFeedForward[3] == 0) {
            return TL_STATUS_OK;
        }
        return item->lLastStatus != 0 ? static_cast<long>(item->lLastStatus)
                                      : static_cast<long>(item->lLastMessage);
    });
}

TL_API long TLStopJob(uint32_t dwCallerValue, uint32_t* phDevice) {
    return JobCall("TLStopJob", phDevice, [&](CScannerManagerScannerItem* item) -> long {
        if (OnDeliveryThread(item)) {
            DbgPrintf(1, "TLStopJob: called from the data callback");
            return TL_STATUS_SCANNER_BUSY;
        }
        long ret = TL_STATUS_OK;
        if (item->blJobStarted != 0) {
            DbgPrintf(1, "TLStopJob have job stop");
            // A job that already failed is not cancelled again, so just a job without an error is
            // marked and its waiting thread woken.
            if (item->lLastStatus == 0) {
                DoCancel(item);
            }
            // Control value 0 is passed because the decision about cancelling has been made above;
            // a 1 would cancel a failed job too. Its result is kept while the imprinter is
            // stopped.
            ret = TLStopScan(dwCallerValue, phDevice, 0);
        }
        // A present imprinter of a feeder scan stops its head and motor and
        // drops the job's settings.
        CImprinter* imprinter = item->pImprinter;
        SCANPARAMETER_UNION ap;
        item->pScanner->GetAPScanParameter(&ap);
        // This part also runs when no job was open, so an imprinter is stopped in that case too.
        // The method is taken from the stored parameters, since the job itself may be over by now.
        if (imprinter != nullptr && imprinter->ImprinterPresent() && CImprinter::ServesMethod(ap.ScanMethod)) {
            CTlIoBracket bracket(item);
            if (!imprinter->StopForJob((ap.ExtParam0 & TL_EXT0_IMPRINTER_CONTROL) != 0)) {
                // The error of the scan takes precedence: a failing imprinter is reported only if
                // stopping the scan went well.
                if (ret != TL_STATUS_OK) {
                    return ret;
                }
                TlFailWithIoStatus(item);
            }
        }
        return ret;
    });
}

TL_API long TLRequestImageInfo(uint32_t /*dwCallerValue*/, uint32_t* phDevice, void** ppInfo) {
    return TlDeviceCall("TLRequestImageInfo", phDevice, [&](CScannerManagerScannerItem* item) -> long {
        if (ppInfo == nullptr) {
            return TL_STATUS_PARAMETER_ERROR;
        }
        // A host that passes a null record gets a block from the driver's memory manager through
        // the same pointer. A record of its own must have room for the full structure, because its
        // size is not checked before the copy below.
        if (*ppInfo == nullptr) {
            if (pMemManager == nullptr) {
                return TL_STATUS_NO_MEMORY;
            }
            void* block = pMemManager->NewMem(TL_IMAGEINFORMATION_SIZE);
            if (block == nullptr) {
                return TL_STATUS_NO_MEMORY;
            }
            *ppInfo = block;
        }
        // The answer is built in a zeroed local record and copied in one step, so fields that are
        // not set here reach the host as zero.
        IMAGEINFORMATION info;
        std::memset(&info, 0, sizeof info);
        info.Version = TL_RECORD_VERSION;
        info.Size = TL_IMAGEINFORMATION_SIZE;
        const TL_IMAGE_INFO& src = item->ImageInfo;
        info.Width = static_cast<i32>(src.dwWidth);
        info.Height = static_cast<i32>(src.dwHeight);
        info.ImageSize = static_cast<i32>(src.dwImageSize);
        info.BytesPerLine = static_cast<i32>(src.dwBytesPerLine);
        info.JPEGDRI = src.wJpegDRI;
        // The bit depth is lost in this mapping: grey images of 4, 8 and 16 bits all report the
        // grey mode, and the four colour depths report the colour mode.
        switch (src.dwImageType) {
        case IMAGETYPE_LINEART:
            info.ScanMode = TL_COLOUR_LINEART;
            break;
        case IMAGETYPE_HALFTONE:
            info.ScanMode = TL_COLOUR_HALFTONE;
            break;
        case IMAGETYPE_ERROR_DIFFUSION:
            info.ScanMode = TL_COLOUR_ERROR_DIFFUSION;
            break;
        case IMAGETYPE_GRAY4:
        case IMAGETYPE_GRAY8:
        case IMAGETYPE_GRAY16:
            info.ScanMode = TL_COLOUR_GREY;
            break;
        case IMAGETYPE_COLOR8:
        case IMAGETYPE_COLOR24:
        case IMAGETYPE_COLOR32:
        case IMAGETYPE_COLOR48:
            info.ScanMode = TL_COLOUR_COLOUR;
            break;
        case IMAGETYPE_INFRARED:
            info.ScanMode = TL_COLOUR_INFRARED;
            break;
        case IMAGETYPE_ULTRAVIOLET:
            info.ScanMode = TL_COLOUR_ULTRAVIOLET;
            break;
        default:
            // An unknown type is not an error for the host. It gets mode 0 together with the sizes
            // and an OK, and the type is found in the log.
            info.ScanMode = 0;
            DbgPrintf(1, " FW return unknow mode =0x%08X", src.dwImageType);
            break;
        }
        std::memcpy(*ppInfo, &info, sizeof info);
        DbgPrintf(1, "======= version = %i =======", info.Version);
        DbgPrintf(1, "ImageInformation.Size        = %i", info.Size);
        DbgPrintf(1, "ImageInformation.Width       = %i", info.Width);
        DbgPrintf(1, "ImageInformation.Height      = %i", info.Height);
        DbgPrintf(1, "ImageInformation.ImageSize   = %i", info.ImageSize);
        DbgPrintf(1, "ImageInformation.BytesPerLine= %i", info.BytesPerLine);
        DbgPrintf(1, "ImageInformation.ScanMode    = %i", info.ScanMode);
        DbgPrintf(1, "ImageInformation.JPEGDRI     = %i", info.JPEGDRI);
        return TL_STATUS_OK;
    });
}

TL_API long TLSensorStatus(uint32_t /*dwCallerValue*/, uint32_t* phDevice, long* pSensor, uint8_t* pStatus,
                           int iItemType) {
    return TlDeviceCall("TLSensorStatus", phDevice, [&](CScannerManagerScannerItem* item) -> long {
        if (pSensor == nullptr || pStatus == nullptr) {
            return TL_STATUS_PARAMETER_ERROR;
        }
        const long sensor = *pSensor;
        DbgPrintf(1, " Sensor=%ld , ItemType=%d", sensor, iItemType);
        // The job state and the paper status are read and written under the
        // device's lock, which a job start holds while it checks the paper.
        auto deviceLock = item->pIoObject->DeviceLock();
        CScanner* model = item->pScanner;
        IoObject* io = item->pIoObject;
        // Read under the device lock, so the answer holds for the whole call.
        const bool noPaperReport = model->GetFeature(DF_ONE_STACK_PER_JOB) && item->blReportNoPaper != 0;
        // Byte 4 of the reply is stored whole in the item, and wholeByte decides how much of it
        // the host sees. A reply of 3 gives 1 for item type 0 and 3 for item type 1, while
        // bMediaStatus becomes 3 both times. Calls during a job answer from that stored byte.
        auto paperCheck = [&](bool wholeByte) -> long {
            CTlIoBracket bracket(item);
            u8 reply[kMediaCheckSize] = {};
            if (!io->MediaCheck(reply, sizeof reply, kMediaCheckPaper)) {
                TlFailWithIoStatus(item);
            }
            item->bMediaStatus = reply[4];
            DbgPrintf(1, " ADF media check return status= %x", item->bMediaStatus.load());
            *pStatus = wholeByte ? item->bMediaStatus.load() : static_cast<u8>(item->bMediaStatus & 1);
            return TL_STATUS_OK;
        };
        switch (sensor) {
        case 0:
            if (iItemType == 0) {
                if (FlatbedOnly(item)) {
                    item->bMediaStatus = 1;
                    *pStatus = 1;
                    DbgPrintf(1, " FB media check always return status= %x", 1);
                    return TL_STATUS_OK;
                }
                // The device is not asked while a job is open; the host gets bit 0 of the last
                // status, so a stored 3 is reported as 1.
                if (IsJobOpen(item)) {
                    *pStatus = item->bMediaStatus & 1;
                    DbgPrintf(1, " Job is working, return last status= %x", *pStatus);
                    return TL_STATUS_OK;
                }
                // Cleared before the query, so a check that fails leaves no paper behind as the
                // last status and not an outdated reply.
                item->bMediaStatus = 0;
                if (noPaperReport) {
                    DbgPrintf(1, " !!! always return no paper");
                    *pStatus = 0;
                    return TL_STATUS_OK;
                }
                return paperCheck(false);
            }
            if (iItemType == 1) {
                // For this item type the job test comes before the flatbed test, so during a job
                // even a pure flatbed answers with its stored status. The byte is handed out
                // unmasked.
                if (IsJobOpen(item)) {
                    *pStatus = item->bMediaStatus;
                    DbgPrintf(1, " Job is working, return last status= %x", *pStatus);
                    return TL_STATUS_OK;
                }
                item->bMediaStatus = 0;
                if (noPaperReport) {
                    DbgPrintf(1, " !!! always return no paper");
                    *pStatus = 0;
                    return TL_STATUS_OK;
                }
                if (FlatbedOnly(item)) {
                    CTlIoBracket bracket(item);
                    item->bMediaStatus = 1;
                    *pStatus = 1;
                    DbgPrintf(1, " FB media check always return status= %x", 1);
                    return TL_STATUS_OK;
                }
                return paperCheck(true);
            }
            DbgPrintf(1, " Item type (%d) is not support.", iItemType);
            return TL_STATUS_PARAMETER_ERROR;
        case 1: {
            CTlIoBracket bracket(item);
            // This sensor asks the device for its sense data. The host gets the outcome through
            // the return code alone, and its status byte is left as it was.
            if (!io->RequestSense(0)) {
                TlFailWithIoStatus(item);
            }
            return TL_STATUS_OK;
        }
        case 2: {
            // The item type is tested before the bracket is opened, so an unsupported request
            // causes no exchange with the device.
            if (iItemType != 0) {
                DbgPrintf(1, " Item type (%d) is not support.", iItemType);
                return TL_STATUS_PARAMETER_ERROR;
            }
            CTlIoBracket bracket(item);
            u8 reply[kSelectionCheckSize] = {};
            if (!io->MediaCheck(reply, sizeof reply, kMediaCheckSelection)) {
                TlFailWithIoStatus(item);
            }
            // Byte 4 again carries the answer, here the selection number. It goes to the host
            // unmasked and is not kept in the item.
            DbgPrintf(1, " selection number = %d", reply[4]);
            *pStatus = reply[4];
            return TL_STATUS_OK;
        }
        default:
            DbgPrintf(1, " Sensor ID (%ld) is not support.", sensor);
            return TL_STATUS_PARAMETER_ERROR;
        }
    });
}

TL_API long TLReleasePaper(uint32_t /*dwCallerValue*/, uint32_t* phDevice, uint32_t dwDirection,
                           uint32_t dwPages, uint32_t dwExtraSetting) {
    return TlDeviceCall("TLReleasePaper", phDevice, [&](CScannerManagerScannerItem* item) -> long {
        DbgPrintf(1, " Dir = %d , Pages = %d , ExtraSetting=0x%08x", static_cast<int>(dwDirection),
                  static_cast<int>(dwPages), dwExtraSetting);
        // Only bit 0 of the extra setting is used. Catching the paper is refused before anything
        // is sent if the inquiry data lacks the matching bit, whereas a plain release needs no
        // such support.
        const bool catchPaper = (dwExtraSetting & 1) != 0;
        if (catchPaper && (item->pScanner->InquiryData.GetByte(kInqEjectDirections) & kInqEjectCatch) == 0) {
            DbgPrintf(1, "Not support catch paper after eject");
            return TL_STATUS_PARAMETER_ERROR;
        }
        CTlIoBracket bracket(item);
        // Byte 3 takes the low 8 bits of the direction, so 0x101 would be sent as 1. Byte 4 is 1
        // when the paper is to be caught and 0 otherwise.
        u8 block[kPaperReleaseBlockSize] = {0, 0, 1, static_cast<u8>(dwDirection),
                                            static_cast<u8>(catchPaper)};
        if (!item->pIoObject->Send(block, sizeof block, kDataTypePaperRelease)) {
            TlFailWithIoStatus(item);
        }
        return TL_STATUS_OK;
    });
}
