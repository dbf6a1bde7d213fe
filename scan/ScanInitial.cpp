/*
 * Decides whether the device can scan with the host's stored parameters, builds the list of status
 * codes for the host, and turns JFIF writer codes into driver statuses. The check gathers
 * parameters, inquiry record and model in one record and hands it to a chain of rules; a rule
 * answers with a reason text or null, and the first text ends the chain. The status list is filled
 * through one running index, and a table splits composite codes. The three parts share no state
 * and keep nothing between calls.
 */
#include "ScanInitial.h"

#include <cstring>

#include "CModelScanRules.h"
#include "CScanner.h"
#include "CScannerManagerScannerItem.h"
#include "TLJFIFWriter.h"
#include "TL_InquiryData.h"
#include "dbg.h"
#include "tlstatus.h"

namespace {

// Scan modes with a format byte.
constexpr u32 kYcc422 = 0x01000004;
constexpr u32 kYcc420 = 0x02000004;
constexpr u32 kJpegColourH2V2 = 0x03000004;
constexpr u32 kJbigLineart = 0x07000000;
constexpr u32 kJbigHalftone = 0x07000001;
constexpr u32 kJbigLineartDynamic = 0x07000003;
constexpr u32 kJbigErrorDiffusion = 0x07000005;
// In the modes with extra light the top byte 0x08 adds infrared, 0x09 ultraviolet and 0x0A both,
// while low byte 2 stands for grey and 4 for colour. 0x08000007 and 0x09000006 both ask for the
// two lights together, without a grey or colour image.
constexpr u32 kGreyWithIR = 0x08000002;
constexpr u32 kColourWithIR = 0x08000004;
constexpr u32 kUVWithIR = 0x08000007;
constexpr u32 kGreyWithUV = 0x09000002;
constexpr u32 kColourWithUV = 0x09000004;
constexpr u32 kIRWithUV = 0x09000006;
constexpr u32 kGreyWithIRUV = 0x0A000002;
constexpr u32 kColourWithIRUV = 0x0A000004;

constexpr u16 kFixedMinimumResolution = 75;
// Both light bits at once. Rules that need the pair compare with the whole mask, because a test
// for nonzero would pass a device with one of the lights.
constexpr u16 kIRAndUV = kInqExtraInfrared | kInqExtraUltraviolet;

// The device's answers the rules read, taken once from the model.
struct CheckInput {
    SCANPARAMETER_UNION ap;
    TL_InquiryData_UNION inq;
    const CScanner* pModel;
    u32 dwModes; // inquiry bytes 51-53
    u16 wLights; // inquiry bytes 56-57

    bool Feature(Device_Features id) const { return pModel->GetFeature(id); }
    bool HasYccFeature() const {
        return Feature(DF_YCC_SUPPORT_7) || Feature(DF_YCC_SUPPORT_1) || Feature(DF_YCC_SUPPORT_2) ||
               Feature(DF_YCC_SUPPORT_3) || Feature(DF_YCC_SUPPORT_4);
    }
};

// Each rule gives the reason of its refusal, or nullptr when it passes.
using Reason = const char*;

// Tests the base image of a mode. The combined light modes end here too, so a grey scan with
// infrared needs the same grey bit as a plain grey scan.
Reason GreyOrColour(const CheckInput& in, bool colour) {
    if (colour) {
        return (in.dwModes & kInqModeColour) != 0 ? nullptr : "Not support color";
    }
    return (in.dwModes & kInqModeGrey) != 0 ? nullptr : "Not support Gray";
}

Reason CheckYcc(const CheckInput& in) {
    const u8 ycc = in.inq.GetYccBits();
    if (!in.HasYccFeature() && (in.dwModes & kInqModeYcc) == 0 && (ycc & kInqYcc420) == 0) {
        return "Not support YCC";
    }
    // The sub-format bit is required even when a feature or the mode bit has passed the first
    // test.
    if (in.ap.ScanMode == kYcc422 && (ycc & kInqYcc422) == 0) {
        return "Not support YCC422";
    }
    if (in.ap.ScanMode == kYcc420 && (ycc & kInqYcc420) == 0) {
        return "Not support YCC420";
    }
    return in.ap.Compression == 0 ? nullptr : "Not support YCC compression argument";
}

Reason CheckJpeg(const CheckInput& in) {
    if (in.Feature(DF_JPEG_TRANSPORT)) {
        return "Not supported JPEG";
    }
    if (in.ap.ScanMode == kDeviceJpegGrey) {
        if ((in.dwModes & kInqModeJpegGrey) == 0 && in.ap.BitsPerPixel != 8) {
            return "Not supported JPEG(Gray mode)";
        }
    } else if ((in.dwModes & kInqModeJpegColour) == 0 && in.ap.BitsPerPixel != 24) {
        return "Not supported JPEG(Color mode)";
    }
    const u16 c = in.ap.Compression;
    // Two ranges of the argument pass, 0 to 4 and 129 to 132; 5 and 128, for example, are refused.
    return c <= 4 || (c >= 129 && c <= 132) ? nullptr : "Not support Jpeg compression argument";
}

Reason CheckScanMode(const CheckInput& in) {
    const u32 m = in.dwModes;
    const u16 l = in.wLights;
    switch (in.ap.ScanMode) {
    case TL_COLOUR_LINEART:
        return (m & kInqModeLineart) != 0 ? nullptr : "Not support Lineart (threshold control)";
    case TL_COLOUR_HALFTONE:
        return (m & kInqModeHalftone) != 0 ? nullptr : "Not support Halftone";
    case TL_COLOUR_GREY:
        return GreyOrColour(in, false);
    case TL_COLOUR_LINEART_DYNAMIC:
        return (m & kInqModeLineartDynamic) != 0 ? nullptr : "Not support Lineart (Dynamic threshold)";
    case TL_COLOUR_COLOUR:
        return GreyOrColour(in, true);
    case TL_COLOUR_ERROR_DIFFUSION:
        return (m & kInqModeErrorDiffusion) != 0 ? nullptr : "Not support Error Diffusion";
    case TL_COLOUR_INFRARED:
        return (l & kInqExtraInfrared) != 0 ? nullptr : "Not support IR";
    case TL_COLOUR_ULTRAVIOLET:
        return (l & kInqExtraUltraviolet) != 0 ? nullptr : "Not support UV";
    case kYcc422:
    case kYcc420:
        return CheckYcc(in);
    case kJpegColourH2V2:
    case kDeviceJpegColourH2V1:
    case kDeviceJpegColour444:
    case kDeviceJpegGrey:
        return CheckJpeg(in);
    case kJbigLineart:
    case kJbigLineartDynamic:
        return (m & kInqModeJbigLineart) != 0 ? nullptr : "Not support JBIG Lineart";
    case kJbigHalftone:
        return (m & kInqModeJbigHalftone) != 0 ? nullptr : "Not support JBIG Halftone";
    case kJbigErrorDiffusion:
        return (m & kInqModeJbigErrorDiffusion) != 0 ? nullptr : "Not support JBIG ErrorDiffusion";
    case kGreyWithIR:
    case kColourWithIR:
        if ((l & kInqExtraInfrared) == 0) {
            return "Not support with IR";
        }
        return GreyOrColour(in, in.ap.ScanMode == kColourWithIR);
    case kGreyWithUV:
    case kColourWithUV:
        if ((l & kInqExtraUltraviolet) == 0) {
            return "Not support with UV";
        }
        return GreyOrColour(in, in.ap.ScanMode == kColourWithUV);
    case kUVWithIR:
    case kIRWithUV:
        return (l & kIRAndUV) == kIRAndUV ? nullptr : "Not support with IR+UV";
    case kGreyWithIRUV:
    case kColourWithIRUV:
        if ((l & kIRAndUV) != kIRAndUV) {
            return "Not support with IR+UV";
        }
        return GreyOrColour(in, in.ap.ScanMode == kColourWithIRUV);
    default:
        return "Unknown scan mode";
    }
}

Reason CheckScanMethod(const CheckInput& in) {
    return in.inq.ScanMethodSupported(in.ap.ScanMethod) ? nullptr
                                                        : "Device does not support this scan method";
}

Reason CheckMaximumResolution(const CheckInput& in) {
    const u32 method = in.ap.ScanMethod;
    // The feature lifts the limit for the other methods; a flatbed scan is measured against the
    // inquiry limits even then.
    if (method != TL_METHOD_FLATBED && in.Feature(DF_NO_MAX_RESOLUTION)) {
        return nullptr;
    }
    if (in.ap.XRes > in.inq.GetMaxXResolutionForMethod(method) ||
        in.ap.YRes > in.inq.GetMaxYResolutionForMethod(method)) {
        return "Resolution exceed device's Maxmum resolution";
    }
    return nullptr;
}

Reason CheckMinimumResolution(const CheckInput& in) {
    // The feature replaces the inquiry minimum by 75, whether that is higher or lower. Either axis
    // below the minimum fails, so 75 x 74 is refused and 75 x 75 passes.
    const u16 minimum =
        in.Feature(DF_MIN_RESOLUTION_75) ? kFixedMinimumResolution : in.inq.GetMinResolution();
    if (in.ap.XRes < minimum || in.ap.YRes < minimum) {
        return "Resolution exceed device's Minimum resolution";
    }
    return nullptr;
}

Reason CheckResolutionPair(const CheckInput& in) {
    if (in.ap.XRes != in.ap.YRes && (in.inq.GetByte(kInqDeviceOptions) & kInqOptionXYDiffer) == 0) {
        return "Device does not support X/Y resolution different";
    }
    return nullptr;
}

// The device's own pixel boundary of a host mode, 1 for a mode the rule
// leaves unchecked. A boundary byte of 0 gives no divisor: such a mode is
// not checked either.
u32 DevicePixelBoundary(const CheckInput& in) {
    EInquiryBoundary which{};
    switch (in.ap.ScanMode) {
    case TL_COLOUR_LINEART:
    case TL_COLOUR_LINEART_DYNAMIC:
        which = kBoundaryLineart;
        break;
    case TL_COLOUR_HALFTONE:
        which = kBoundaryHalftone;
        break;
    case TL_COLOUR_GREY:
    case TL_COLOUR_INFRARED:
    case TL_COLOUR_ULTRAVIOLET:
        which = in.ap.BitsPerPixel == 4 ? kBoundaryGrey4 : kBoundaryGrey8;
        break;
    case TL_COLOUR_COLOUR:
    case kJpegColourH2V2:
    case kDeviceJpegColourH2V1:
    case kDeviceJpegColour444:
        which = kBoundaryColour;
        break;
    case TL_COLOUR_ERROR_DIFFUSION:
        which = kBoundaryErrorDiffusion;
        break;
    case kDeviceJpegGrey:
        which = kBoundaryGrey8;
        break;
    default:
        // The YCC, JBIG and combined light modes end here. With a divisor of 1 the remainder is 0
        // for any pixel count, so CheckPixelBoundary passes them.
        return 1;
    }
    const u8 b = in.inq.GetPixelBoundary(which);
    return b != 0 ? b : 1;
}

Reason CheckPixelBoundary(CScannerManagerScannerItem* item, const CheckInput& in) {
    // With host-side alignment the host needs whole bytes of 1-bit pixels
    // and pairs of 4-bit pixels only.
    const u32 b = in.Feature(DF_PIXEL_ALIGNMENT) ? CScanner::GetPixelBoundaryAPSide(item, &in.ap)
                                                 : DevicePixelBoundary(in);
    // The boundary must not be 0, since it divides here. With a boundary of 16, 1008 pixels pass
    // (63 x 16) and 1000 fail with a remainder of 8.
    const i64 pixels = in.ap.PixelNum;
    return pixels % static_cast<i64>(b) == 0 ? nullptr : "Pixel boundary is error";
}

Reason CheckLineCount(const CheckInput& in) {
    // Other scan methods are not tested. In feeder duplex TL_LINENUM_UNKNOWN itself passes and
    // values below it are refused.
    if (in.ap.ScanMethod == TL_METHOD_FEEDER_DUPLEX && in.ap.LineNum < TL_LINENUM_UNKNOWN) {
        return "Line count is too large";
    }
    return nullptr;
}

Reason CheckEjectDirection(const CheckInput& in) {
    const u32 d = in.ap.ExtParam0 & TL_EXT0_EJECT_DIRECTION_MASK;
    // A masked value of 0 asks for no direction and passes without a look at the inquiry record.
    if (d != 0 && !in.inq.EjectDirectionSupported(d)) {
        return "FW not support this direction of paper eject";
    }
    return nullptr;
}

} // namespace

bool CheckScanParameter(CScannerManagerScannerItem* item) {
    const CScanner* model = item->pScanner;
    CheckInput in{};
    model->GetAPScanParameter(&in.ap);
    model->GetInquiryData(&in.inq);
    in.pModel = model;
    in.dwModes = in.inq.GetScanModeBits();
    in.wLights = in.inq.GetExtraModeBits();

    // The mode comes first: the pixel boundary rule lets modes it does not list pass, so an
    // unknown one has to be stopped here.
    Reason reason = CheckScanMode(in);
    if (reason == nullptr) {
        reason = CheckScanMethod(in);
    }
    if (reason == nullptr) {
        reason = CheckMaximumResolution(in);
    }
    if (reason == nullptr) {
        reason = CheckMinimumResolution(in);
    }
    if (reason == nullptr) {
        reason = CheckResolutionPair(in);
    }
    if (reason == nullptr) {
        reason = CheckPixelBoundary(item, in);
    }
    if (reason == nullptr) {
        reason = CheckLineCount(in);
    }
    if (reason == nullptr) {
        reason = CheckEjectDirection(in);
    }
    if (reason != nullptr) {
        DbgPrintf(1, "Check Scan Parameter error = %s", reason);
        return false;
    }
    return true;
}

// AppendStatus walks the rows until code and count are both 0, so the last row must stay. A new
// row needs a code of -60000 or below, or it is not looked up, and a count that matches the codes
// listed.
const MultipleErrorRow MultipleErrorTable[] = {
    {TL_STATUS_EOP_MULTIFEED, 2, {TL_STATUS_END_OF_PAGE, TL_STATUS_MULTIFEED}},   // "EOP+Multifeed"
    {TL_STATUS_EOP_BLANK_PAGE, 2, {TL_STATUS_END_OF_PAGE, TL_STATUS_BLANK_PAGE}}, // "EOP+Blank peper"
    {0, 0, {}},
};

namespace {

// Appends a code, or the plain codes of a composite one, from entry *n on;
// codes beyond the last entry are dropped.
void AppendStatus(STATUSLIST* list, u32* n, i64 code) {
    if (code == 0) {
        return;
    }
    // -60000 itself already counts as composite; -2039, for example, lies above it and is stored
    // as it is. A full list drops the code silently.
    if (code > kFirstCompositeStatus) {
        if (*n < TL_STATUSLIST_CODES) {
            list->StatusCode[(*n)++] = code;
        }
        return;
    }
    for (const MultipleErrorRow* row = MultipleErrorTable; row->lCode != 0 || row->nCount != 0; ++row) {
        if (row->lCode != code) {
            continue;
        }
        // Three limits apply: the row's count, the size of its code array and the free entries.
        // When one entry is left, a two-code row is cut to its first code.
        for (i32 k = 0; k < row->nCount && k < TL_STATUSLIST_CODES && *n < TL_STATUSLIST_CODES; ++k) {
            list->StatusCode[(*n)++] = row->lCodes[k];
        }
        return;
    }
}

} // namespace

void AnalyzeStatusToList(long lStatus, long lMessage, int blEOP, int blEOF, int blEOS, STATUSLIST* list) {
    std::memset(list, 0, sizeof *list);
    list->Version = TL_RECORD_VERSION;
    list->Size = TL_STATUSLIST_SIZE;
    // One index runs through all the calls, so codes follow each other without gaps and the first
    // ones win when space is short. Repeats are kept: a composite code that holds end of page and
    // a set blEOP can list that mark twice.
    u32 n = 0;
    AppendStatus(list, &n, lStatus);
    AppendStatus(list, &n, lMessage);
    // Array order is list order, so of the three marks the end of page is the first to be lost
    // when the list fills up.
    const struct {
        int bl;
        i64 lCode;
    } marks[] = {
        {blEOS, TL_STATUS_END_OF_SCAN},
        {blEOF, TL_STATUS_END_OF_FILE},
        {blEOP, TL_STATUS_END_OF_PAGE},
    };
    for (const auto& mark : marks) {
        if (mark.bl != 0) {
            AppendStatus(list, &n, mark.lCode);
        }
    }
}

long AnalyzeTLJFIFWriterErr(int code) {
    // -2, -6 and -7 have no name in the writer; it does not give them today.
    switch (code) {
    case kJFIFInvalidMCUCount:
    case kJFIFNotSupported:
    case kJFIFWrongParameters:
        return TL_STATUS_PARAMETER_ERROR;
    case -7:
    case kJFIFWrongSequence:
    case -2:
        return TL_STATUS_UNKNOWN;
    case -6:
    case kJFIFLowMemory:
        return TL_STATUS_NO_MEMORY;
    // An unlisted code comes out as 0, just like success, so a new error code of the writer needs
    // a case of its own to be noticed.
    default:
        return 0;
    }
}
