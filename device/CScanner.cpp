/*
 * Turns a host scan request into the parameters the device is given, and into lists of image
 * stages that bring the device's data back to what the host asked for. The derivation copies
 * APScanParameter to FWScanParameter, adapts mode, resolution and width, and notes the cuts, the
 * added lines and whether the resolution changed. The list builders then read both records and
 * those notes, and append stages whose records lie in one parameter block. The derivation must
 * therefore run first, also before a transfer size or window descriptor is taken from
 * FWScanParameter.
 */
#include "CScanner.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "CScannerManager.h"
#include "CScannerManagerScannerItem.h"
#include "CStageParameterBlock.h"
#include "dbg.h"

namespace {

// LineNum and Length of a page whose length is not known in advance.
constexpr u32 kUnknownLength = 0xFFFFFFFF;
constexpr u8 kBackgroundLinesMax = 100;
// A device JPEG or JBIG scan reads this much at 1200 dpi.
constexpr u32 kHighResolutionTransferSize = 0x80000;
constexpr u16 kHighResolution = 1200;
// Pixel boundary of a mode with a format byte.
constexpr u32 kFormatPixelBoundary = 16;
constexpr u32 kAreaUnit = 300; // Width and Length are in 1/300 inch

// Each value joins a format part with a colour mode: 0x3000004 and 0x1000004 differ in format but
// share the colour part 4. FormatOf and ColourOf take them apart; the switches below compare whole
// values.
constexpr u32 kScanModeJpegColourH2V2 = 0x3000004;
constexpr u32 kScanModeYCC422Colour = 0x1000004;
constexpr u32 kScanModeJbigBase = 0x7000000;
constexpr u32 kScanModeGreyWithIR = 0x8000002;
constexpr u32 kScanModeColourWithIR = 0x8000004;
constexpr u32 kScanModeGreyWithIRUV = 0xA000002;
constexpr u32 kScanModeColourWithIRUV = 0xA000004;

// Gamma tables: 256 entries of levels 0 to 255.
constexpr u32 kGammaEntries = 256;
constexpr int kMaxLevel = 255;

// Grey weights of the colour-to-grey stages.
constexpr double kGreyWeightR = 0.212671;
constexpr double kGreyWeightG = 0.71516;
constexpr double kGreyWeightB = 0.072169;
constexpr u8 kLineartThreshold = 128;
// Halftone patterns the driver has built in (feature 30) and the pattern
// numbers the halftone stage knows.
constexpr u32 kBuiltInHalftonePatterns = 5;
constexpr u8 kHalftonePatternLimit = 16;
// A host compression that asks for the K5 YCC form of 12-bit colour.
constexpr u16 kK5YCCCompression = 0x0102;
constexpr u8 kK5YCCBitsPerPixel = 12;

u32 FormatOf(u32 scanMode) {
    return scanMode >> TL_SCANMODE_FORMAT_SHIFT;
}

u32 ColourOf(u32 scanMode) {
    return scanMode & TL_SCANMODE_COLOUR_MASK;
}

// The inquiry pixel-boundary byte of a colour mode at a depth; false for a
// mode without one.
bool PixelBoundaryByte(u32 mode, u8 bitsPerPixel, EInquiryBoundary* which) {
    switch (mode) {
    case TL_COLOUR_LINEART:
    case TL_COLOUR_LINEART_DYNAMIC:
        *which = kBoundaryLineart;
        return true;
    case TL_COLOUR_HALFTONE:
        *which = kBoundaryHalftone;
        return true;
    // Each depth other than 4 takes the 8-bit byte, 16-bit grey included.
    case TL_COLOUR_GREY:
    case TL_COLOUR_INFRARED:
    case TL_COLOUR_ULTRAVIOLET:
        *which = bitsPerPixel == 4 ? kBoundaryGrey4 : kBoundaryGrey8;
        return true;
    case TL_COLOUR_COLOUR:
        *which = kBoundaryColour;
        return true;
    case TL_COLOUR_ERROR_DIFFUSION:
        *which = kBoundaryErrorDiffusion;
        return true;
    default:
        return false;
    }
}

// The smallest multiple of b that is not below p (32-bit, as the device
// fields are).
u32 RoundUpTo(u32 p, u32 b) {
    // b must not be 0, which GetModePixelBoundary ensures. With p = 2550 and b = 16 the quotient
    // is 159 with 6 left over, so the result is 160 x 16 = 2560; a p of 2560 stays as it is.
    return (p / b + (p % b != 0 ? 1 : 0)) * b;
}

// The three weights add up to 1, so an equal red, green and blue keep their level as grey. The
// host's colour filter is passed along in the same record.
void FillColourToGrey(CImageProcess_Parameter_ColorToGray* r, u32 pixel, u8 colorFilter) {
    r->Pixel = pixel;
    r->CofficientR = kGreyWeightR;
    r->CofficientG = kGreyWeightG;
    r->CofficientB = kGreyWeightB;
    r->ColorFilter = colorFilter;
}

void FillYCCWeights(const CScannerManagerScannerItem* item, double* r, double* g, double* b) {
    *r = item->dGrayWeight[0];
    *g = item->dGrayWeight[1];
    *b = item->dGrayWeight[2];
}

void AppendK5YCC(const CScannerManagerScannerItem* item, CStageListWriter& list,
                 CImageProcess_Parameter_C24ToK5YCC* r, u32 pixel) {
    r->Pixel = pixel;
    FillYCCWeights(item, &r->fYCCRPart, &r->fYCCGPart, &r->fYCCBPart);
    list.Append(kStageC24ToK5YCC, r);
}

// The records 8-bit grey may become the host's 1-bit mode with: line art at
// the fixed threshold, halftone, and error diffusion where the list has it.
struct OneBitRecords {
    CImageProcess_Parameter_G8ToLineart* pLineart;
    CImageProcess_Parameter_G8ToHalftone* pHalftone;
    CImageProcess_Parameter_Pixel* pErrorDiffusion; // null: no such stage
};

// 8-bit grey made the host's 1-bit mode: line art at the fixed threshold,
// halftone with the pattern of the host's dither index (with countPatterns
// only when the index names one of the patterns; an index past the inquiry
// record's list gives pattern 0), error diffusion where the list has it.
void AppendGreyToOneBit(const CScanner& model, CStageListWriter& list, const OneBitRecords& r, u32 hostClass,
                        bool countPatterns) {
    const SCANPARAMETER_UNION& ap = model.APScanParameter;
    // A host depth other than 1 gets no stage here, so callers may come with a host mode that
    // turns out not to be 1-bit.
    if (ap.BitsPerPixel != 1) {
        return;
    }
    const u32 pixel = static_cast<u32>(ap.PixelNum);
    if (hostClass == TL_COLOUR_LINEART) {
        r.pLineart->Pixel = pixel;
        r.pLineart->bThreshold = kLineartThreshold;
        list.Append(kStageG8ToLineart, r.pLineart);
    } else if (hostClass == TL_COLOUR_HALFTONE &&
               (!countPatterns || ap.DitherIndex <= model.GetHalftonePatternCount())) {
        r.pHalftone->Pixel = pixel;
        r.pHalftone->blCustomHalftoneTable = 0;
        // The index is read from the host's record, because the derivation sets the device
        // record's DitherIndex to 0 when the driver makes the halftone itself.
        r.pHalftone->bTableIndex = model.GetHalftonePattern(ap.DitherIndex);
        list.Append(kStageG8ToHalftone, r.pHalftone);
    } else if (hostClass == TL_COLOUR_ERROR_DIFFUSION && r.pErrorDiffusion != nullptr) {
        r.pErrorDiffusion->Pixel = pixel;
        list.Append(kStageG8ToErrorDiffusion, r.pErrorDiffusion);
    }
}

// How the cut stage's record counts a device line: blColor lines of 3 bytes
// a pixel, else bytes; a pixel of the device's depth is dwBytes bytes, or
// dwPerByte pixels share a byte.
struct CutUnits {
    u8 blColor;
    u32 dwBytes;
    u32 dwPerByte;
};

// The units of a cut at the device's mode and depth; false when the cut
// cannot be made there: a cut of 1, 2 or 4-bit pixels that is not whole
// bytes, or a layout whose lines are not rows of whole pixels.
bool CutUnitsOf(u32 scanMode, u8 depth, u32 left, u32 right, CutUnits* units) {
    // units is filled in even when the result is false, so its content counts only after a true
    // result.
    const u32 format = FormatOf(scanMode);
    if (format == TL_FORMAT_YCC422 || format == TL_FORMAT_YCC420) {
        // YCC 4:2:2 comes as rows of one byte a pixel (the two lines' luma,
        // then Cb and Cr), and each row is cut alike; the 4:2:0 form shares
        // bytes between pixels.
        *units = {0, 1, 1};
        return format == TL_FORMAT_YCC422 && depth == 16;
    }
    if (depth == 24) {
        *units = {1, 1, 1};
        return true;
    }
    // Multi-byte pixels are counted in bytes: depth 16 gives 2 and depth 48 gives 6 bytes a pixel.
    // Depth 24 was taken above, where the record counts pixels.
    if (depth != 0 && depth % 8 == 0) {
        *units = {0, depth / 8u, 1};
        return true;
    }
    if (depth == 1 || depth == 2 || depth == 4) {
        // At depth 1 a byte holds 8 pixels, so a cut of 16 pixels passes and one of 10 does not.
        // At depth 4 two pixels share a byte and 10 passes.
        const u32 perByte = 8u / depth;
        *units = {0, 1, perByte};
        return left % perByte == 0 && right % perByte == 0;
    }
    return false;
}

// A count of pixels in the record's units; false when it does not fit.
bool CutCount(u32 pixels, const CutUnits& units, u32* out) {
    // The product is taken in 64 bits so that an oversized count is noticed instead of wrapping.
    // 2560 pixels give 320 at 1 bit and 5120 at 16 bits.
    const u64 n = u64{pixels} * units.dwBytes / units.dwPerByte;
    *out = static_cast<u32>(n);
    return n <= std::numeric_limits<u32>::max();
}

// The class of a mode for the background list: device JPEG counts as its
// colour mode, JBIG as its 1-bit mode.
u32 BackgroundModeClass(u32 mode) {
    switch (mode) {
    case kDeviceJpegGrey:
        return TL_COLOUR_GREY;
    case kScanModeJpegColourH2V2:
    case kDeviceJpegColourH2V1:
    case kDeviceJpegColour444:
        return TL_COLOUR_COLOUR;
    case kScanModeJbigBase | TL_COLOUR_LINEART:
    case kScanModeJbigBase | TL_COLOUR_HALFTONE:
    case kScanModeJbigBase | TL_COLOUR_LINEART_DYNAMIC:
    case kScanModeJbigBase | TL_COLOUR_ERROR_DIFFUSION:
        return ColourOf(mode);
    default:
        // Modes without a case keep their format part, so YCC 4:2:2 colour equals none of the
        // plain colour classes and is compared by its whole value.
        return mode;
    }
}

} // namespace

CScanner::CScanner() : CScanner(nullptr) {}

CScanner::CScanner(const Device_Features* list) {
    InitObject(list);
}

CScanner::~CScanner() = default;

// Brings every field to a known state before a derivation has run: no cuts, no added lines, empty
// stage lists and a zeroed parameter block. A derived constructor may change the defaults
// afterwards.
void CScanner::InitObject(const Device_Features* list) {
    InquiryData.Clear();
    bNVMVersion = 0;
    std::memset(NVMDataV1, 0, sizeof NVMDataV1);
    std::memset(NVMDataV2, 0, sizeof NVMDataV2);
    Clear(); // both scan-parameter records, both flags, both image-processing records
    dwBaseTransferSize = kScannerBaseTransferSize;
    blQualityMode = 1;
    blEOPStyle = 0;
    DuplexMode = DeviceDuplexMode{0};
    wDeMuxDuplex = 0;
    DuplexMultiFeedStyle = DeviceDuplexMultiFeedStyle{0};
    dwAddedLines = 0;
    dwCutLeft = 0;
    dwCutRight = 0;
    dwCutTop = 0;
    dwWorkLineNum = 0;
    dwWorkLength = 0;
    blResolutionChanged = 0;
    blCalibrated = 0;
    blUnavailableCut = 0;
    // An allocation failure here ends the construction; the factory passes
    // it on.
    pStageParameterBlock.reset(new u8[kStageParameterBlockSize]());
    dwImageStageCount = 0;
    dwBackgroundStageCount = 0;
    dwIRUVStageCount = 0;
    std::memset(ImageStages, 0, sizeof ImageStages);
    std::memset(BackgroundStages, 0, sizeof BackgroundStages);
    std::memset(IRUVStages, 0, sizeof IRUVStages);
    // Without a list, or without memory for the bitmap, the model reports no
    // feature.
    FeatureBitmap.Build(list);
}

bool CScanner::SetInquiryData(u8* inquiry, u32 size) {
    return InquiryData.Store(inquiry, size);
}

// Front and rear pages share one list, and so do the two backgrounds. The caller receives a
// pointer into this object, not a copy, so the next list building changes what it sees. An unknown
// kind gives a null list with count 0.
u32 CScanner::GetImageProcessVariable(u32 kind, u32* count, CImageProcess_InitializeParameter** list) {
    switch (kind) {
    case kStageListPageFront:
    case kStageListPageRear:
        *count = dwImageStageCount;
        *list = ImageStages;
        break;
    case kStageListBackgroundFront:
    case kStageListBackgroundRear:
        *count = dwBackgroundStageCount;
        *list = BackgroundStages;
        break;
    default:
        *count = 0;
        *list = nullptr;
        break;
    }
    return *count;
}

u32 CScanner::GetIRUVImageProcessVariable(u32* count, CImageProcess_InitializeParameter** list) {
    *count = dwIRUVStageCount;
    *list = IRUVStages;
    return *count;
}

void CScanner::SetQualityMode(bool on) {
    blQualityMode = on ? 1 : 0;
}

u32 CScanner::GetJPEGSizeBoundary() const {
    return kJPEGSizeBoundary;
}

// Works on the device-side record, so the result changes with each derivation. Compressed formats
// have no fixed size per pixel and take the base size, or the larger fixed size at 1200 dpi.
u32 CScanner::GetTransferSize() const {
    const SCANPARAMETER_UNION& fw = FWScanParameter;
    const u32 base = dwBaseTransferSize;
    const u32 format = FormatOf(fw.ScanMode);
    if (format >= TL_FORMAT_JPEG_H2V2 && format <= TL_FORMAT_JBIG) {
        return fw.XRes == kHighResolution ? kHighResolutionTransferSize : base;
    }
    // The base size is meant for 24-bit data and is scaled by depth: 8-bit data take a third of
    // it, 1-bit data a twenty-fourth.
    const u32 byDepth = fw.BitsPerPixel * base / 24;
    if (GetFeature(DF_TRANSFER_BY_DEPTH)) {
        return byDepth;
    }
    const u16 method = fw.ScanMethod;
    const bool feeder = method == TL_METHOD_FEEDER_FRONT || method == TL_METHOD_FEEDER_DUPLEX ||
                        method == TL_METHOD_FEEDER_REAR;
    const u16 ctrl = fw.CtrlMode;
    // Page mode set beside the continuous bit takes the scan out of this case, and the size then
    // follows the depth again.
    const bool continuousBatch = (ctrl & TL_CTRL_CONTINUOUS) != 0 && (ctrl & TL_CTRL_PAGE_MODE) == 0;
    if (feeder && continuousBatch && !GetFeature(DF_CONTINUOUS_RELEASE)) {
        // One inch of data at most. The product is taken wide: a wrapped
        // value could come out as a few bytes, or none.
        const u64 inch = u64{fw.BitsPerPixel} * static_cast<u32>(fw.PixelNum) / 8 * fw.YRes;
        // For 24-bit colour of 2550 pixels at 300 dpi an inch is 7650 x 300 = 2295000 bytes, and
        // the smaller of that and the base size is used. The base is not scaled by depth here.
        return static_cast<u32>(std::min<u64>(base, inch));
    }
    return byDepth;
}

bool CScanner::GetFeature(Device_Features id) const {
    return FeatureBitmap.GetFeature(id);
}

bool CScanner::GetQualityMode() const {
    return blQualityMode != 0;
}

// The first feature settles it alone; with the optional one, blEOPStyle decides.
bool CScanner::IsK5EOPStyle() const {
    return GetFeature(DF_K5_EOP_STYLE) || (GetFeature(DF_K5_EOP_STYLE_OPTIONAL) && blEOPStyle != 0);
}

// Compares the whole mode, format included. YCC, JBIG and the combined infrared and ultraviolet
// modes therefore reach the default of 1, and FinishNewScanParameter adds no lines for them.
u32 CScanner::GetLineBoundary() const {
    const u32 mode = FWScanParameter.ScanMode;
    const u8 depth = FWScanParameter.BitsPerPixel;
    switch (mode) {
    case TL_COLOUR_LINEART:
    case TL_COLOUR_LINEART_DYNAMIC:
        return InquiryData.GetLineBoundary(kBoundaryLineart);
    case TL_COLOUR_HALFTONE:
        return InquiryData.GetLineBoundary(kBoundaryHalftone);
    case TL_COLOUR_GREY:
    case TL_COLOUR_INFRARED:
    case TL_COLOUR_ULTRAVIOLET:
        if (depth == 4) {
            return InquiryData.GetLineBoundary(kBoundaryGrey4);
        }
        // Unlike the pixel boundary, a grey depth other than 4 or 8 has no line boundary of its
        // own.
        return depth == 8 ? InquiryData.GetLineBoundary(kBoundaryGrey8) : 1;
    case TL_COLOUR_COLOUR:
        return InquiryData.GetLineBoundary(kBoundaryColour);
    case TL_COLOUR_ERROR_DIFFUSION:
        return InquiryData.GetLineBoundary(kBoundaryErrorDiffusion);
    case kDeviceJpegGrey:
        return InquiryData.GetLineBoundary(kBoundaryJpegGrey);
    case kScanModeJpegColourH2V2:
    case kDeviceJpegColourH2V1:
    case kDeviceJpegColour444:
        return InquiryData.GetLineBoundary(kBoundaryJpegColour);
    default:
        return 1;
    }
}

DeviceDuplexMultiFeedStyle CScanner::GetDuplexMultiFeedStyle() const {
    return DuplexMultiFeedStyle;
}

void CScanner::SetDuplexMultiFeedStyle(DeviceDuplexMultiFeedStyle style) {
    DuplexMultiFeedStyle = style;
}

void CScanner::SetDeMuxDuplex(u16 lines) {
    wDeMuxDuplex = lines;
}

void CScanner::GetDeMuxDuplexInformation(u8* flag, u32* value) const {
    *flag = 0;
    *value = 0;
}

void CScanner::SetDuplexMode(DeviceDuplexMode mode) {
    DuplexMode = mode;
}

DeviceDuplexMode CScanner::GetDuplexMode() const {
    return DuplexMode;
}

u32 CScanner::GetFlashRAMCCDType() const {
    return 0;
}

void CScanner::AdjustSendingGammaTable(u8* /*table*/, u8 /*channel*/, u32 /*size*/,
                                       SCANPARAMETER_UNION* /*param*/) {}

// The derivation for a model without rules of its own: the host's mode and resolution stay, and
// only the width may grow. Models with snapping or device JPEG override this and call
// InitializeModelScanParameter.
void CScanner::InitializeNewScanParameter() {
    StartNewScanParameter();
    SCANPARAMETER_UNION& fw = FWScanParameter;
    if (GetFeature(DF_PIXEL_ALIGNMENT) && ColourOf(fw.ScanMode) < 8) {
        const u32 b = GetModePixelBoundary(fw.ScanMode, fw.BitsPerPixel);
        // The host's pixel count is tested, but the new one is worked out from the width: 200 dpi
        // x 2550 / 300 = 1700 pixels, which a boundary of 16 raises to 1712. b is at least 1, so
        // the remainder is defined.
        if (static_cast<u32>(fw.PixelNum) % b != 0) {
            const u32 p = u32{fw.XRes} * static_cast<u32>(fw.Width) / kAreaUnit;
            const u32 n = RoundUpTo(p, b);
            fw.PixelNum = static_cast<i32>(n);
            fw.BytesPerLine = static_cast<i32>(n * fw.BitsPerPixel / 8);
        }
    }
    FinishNewScanParameter();
}

// Builds the page list in the order cut, scale, convert, fit the line. The cut needs the device's
// width and the scale its depth; the conversions and the line fit count host pixels, so they must
// follow the scale.
void CScanner::InitializeImageVariables(CScannerManagerScannerItem* item) {
    // Only the infrared and ultraviolet models have an IR/UV list.
    CStageListWriter iruv(IRUVStages, &dwIRUVStageCount);
    CStageListWriter list(ImageStages, &dwImageStageCount);
    CPageStageRecords* r =
        StartStageRecords<CPageStageRecords>(pStageParameterBlock.get(), kPageStageRecordsOffset);
    const SCANPARAMETER_UNION& ap = APScanParameter;
    const SCANPARAMETER_UNION& fw = FWScanParameter;
    // The driver decodes device JPEG before the stages run.
    const u32 mode = GetFeature(DF_JPEG_TRANSPORT) ? ColourOf(fw.ScanMode) : fw.ScanMode;
    const u8 depth = fw.BitsPerPixel;
    blUnavailableCut = 0;

    const u32 width = AppendCut(list, &r->Cut, depth);
    // Back to the host's resolution and width.
    if (blResolutionChanged != 0) {
        // An unknown line count leaves no lengths to scale between, so the ratio of the
        // resolutions is used instead.
        AppendScale(list, &r->Scale, width, mode, dwWorkLineNum == kUnknownLength);
    }
    // Both mode and depth must differ. Line art and dynamic line art, both of 1 bit, differ in
    // mode only and are passed on unconverted.
    if (ap.ScanMode != mode && ap.BitsPerPixel != depth) {
        AppendPageConversions(item, list, r, mode, depth);
    }
    AppendModifyWidth(list, &r->ModifyWidth);
}

// Returns the width the next stage will see. For 24-bit data of 2560 pixels with 10 to cut at the
// right, the record gets 2560 and 10 and the result is 2550.
u32 CScanner::AppendCut(CStageListWriter& list, CImageProcess_Parameter_CutImage* cut, u8 depth) {
    const u32 pixels = static_cast<u32>(FWScanParameter.PixelNum);
    if (dwCutLeft == 0 && dwCutRight == 0 && dwCutTop == 0) {
        return pixels;
    }
    // The pixels the derivation added to reach the device's boundary. The
    // record counts whole bytes: a pixel of 2 or 6 bytes is counted in
    // bytes, 1-bit pixels in bytes of 8.
    CutUnits units{};
    // The sum is taken in 64 bits; a wrapped one could look small enough, and the subtraction at
    // the end would then go below zero.
    const bool fits = u64{dwCutLeft} + dwCutRight <= pixels;
    if (!fits || !CutUnitsOf(FWScanParameter.ScanMode, depth, dwCutLeft, dwCutRight, &units) ||
        !CutCount(pixels, units, &cut->Pixel) || !CutCount(dwCutLeft, units, &cut->dwCutLeft) ||
        !CutCount(dwCutRight, units, &cut->dwCutRight)) {
        // No stage is appended here, so the uncut width is returned and a following scale starts
        // from the padded line. The flag tells others that the cut was not made.
        blUnavailableCut = 1;
        return pixels;
    }
    cut->blColor = units.blColor;
    cut->blDelayCutTop = 0;
    cut->dwCutTop = dwCutTop;
    list.Append(kStageCutImage, cut);
    return pixels - dwCutLeft - dwCutRight;
}

// Appends one scale from the given width to the host's pixel count, at the device's depth. The
// chosen stage id is returned so that the infrared and ultraviolet planes can be scaled by the
// same method.
u32 CScanner::AppendScale(CStageListWriter& list, CImageProcess_Parameter_Scale* scale, u32 width, u32 mode,
                          bool byRate) {
    const SCANPARAMETER_UNION& ap = APScanParameter;
    const SCANPARAMETER_UNION& fw = FWScanParameter;
    scale->dwSrcWidth = width;
    scale->dwDestWidth = static_cast<u32>(ap.PixelNum);
    scale->dwBitsPerPixel = fw.BitsPerPixel;
    // The fraction is host over device resolution: a 200 dpi request scanned at 300 dpi gives
    // 200/300.
    if (byRate) {
        scale->blUseYRateFraction = 1;
        scale->dwYRateFraction[0] = ap.YRes;
        scale->dwYRateFraction[1] = fw.YRes;
    } else {
        scale->blUseYRateFraction = 0;
        // Lines added only to meet the device's line boundary are left out of the source. If 3300
        // lines were raised to 3304, 3300 are scaled to the host's 2200, and the proportions hold.
        scale->dwSrcLength = dwWorkLineNum - dwAddedLines;
        scale->dwDestLength = static_cast<u32>(ap.LineNum);
    }
    // Bilinear scaling blends neighbouring pixels, which packed 1-bit data cannot take, so those
    // modes go to the nearest-pixel stage. Quality mode off sends the rest there too.
    const bool bilinear = mode >= TL_COLOUR_GREY && mode != TL_COLOUR_LINEART_DYNAMIC &&
                          mode != TL_COLOUR_ERROR_DIFFUSION && blQualityMode != 0;
    const u32 id = bilinear ? kStageBiLinearScale : kStageNearestScale;
    list.Append(id, scale);
    return id;
}

void CScanner::AppendModifyWidth(CStageListWriter& list, CImageProcess_Parameter_ModifyWidth* modify) {
    // The host's line may hold more (or fewer) bytes than its pixels fill.
    const SCANPARAMETER_UNION& ap = APScanParameter;
    // With 2550 pixels of 8-bit grey and a host line of 2552 bytes, the stage goes from 2550 to
    // 2552 bytes with padding value 0. It comes last because it counts bytes of the host's
    // finished format.
    const u32 apBytes = static_cast<u32>(ap.PixelNum) * ap.BitsPerPixel / 8;
    if (static_cast<u32>(ap.BytesPerLine) != apBytes) {
        modify->dwSrcBytesPerLine = apBytes;
        modify->dwDstBytesPerLine = static_cast<u32>(ap.BytesPerLine);
        modify->bPaddingValue = 0;
        list.Append(kStageModifyWidth, modify);
    }
}

// mode and depth are local copies that follow the data from stage to stage. YCC data for a
// line-art host pass three steps: YCC to 24-bit colour, colour to 8-bit grey, grey to line art.
void CScanner::AppendPageConversions(CScannerManagerScannerItem* item, CStageListWriter& list,
                                     CPageStageRecords* r, u32 mode, u8 depth) {
    const SCANPARAMETER_UNION& ap = APScanParameter;
    const u32 apPixels = static_cast<u32>(ap.PixelNum);
    const bool hostColour = ap.ScanMode == TL_COLOUR_COLOUR || ap.BitsPerPixel == 24;

    if (mode == kScanModeYCC422Colour && depth == 16) {
        CImageProcess_Parameter_YCCToC24& ycc = r->YCCToC24;
        ycc.Pixel = apPixels;
        FillYCCWeights(item, &ycc.fYCCRPart, &ycc.fYCCGPart, &ycc.fYCCBPart);
        ycc.blApplyGamma = 0;
        list.Append(kStageTrestleYCC422ToC24, &ycc);
        mode = TL_COLOUR_COLOUR;
        depth = 24;
    }

    if (mode == TL_COLOUR_COLOUR && depth == 24) {
        // For a colour host the data are finished here, whether they were scanned as colour or
        // have just been made colour from YCC.
        if (hostColour) {
            return;
        }
        if (ap.ScanMode == TL_COLOUR_GREY && ap.BitsPerPixel == 16) {
            FillColourToGrey(&r->ColorToGray, apPixels, ap.ColorFilter);
            list.Append(kStageC24ToG16, &r->ColorToGray);
            return;
        }
        // The compression value and a depth of 12 together ask for the YCC form. It must be tested
        // before the grey conversion below, which takes each remaining host format.
        if (ap.Compression == kK5YCCCompression && ap.BitsPerPixel == kK5YCCBitsPerPixel) {
            AppendK5YCC(item, list, &r->C24ToK5YCC, apPixels);
            return;
        }
        FillColourToGrey(&r->ColorToGray, apPixels, ap.ColorFilter);
        list.Append(kStageC24ToG8, &r->ColorToGray);
        mode = TL_COLOUR_GREY;
        depth = 8;
    }

    if (mode == TL_COLOUR_GREY && depth == 8 && ap.ScanMode != TL_COLOUR_GREY && ap.BitsPerPixel != 8) {
        AppendGreyToOneBit(*this, list, {&r->Lineart, &r->Halftone, nullptr}, ap.ScanMode, true);
    }
}

// The background is scaled first, because the later records count host pixels. The unpack stage
// depends on the host's format alone, so a colour host gets it even when no conversion was needed.
void CScanner::InitializeBackgroundVariables(CScannerManagerScannerItem* item) {
    CStageListWriter list(BackgroundStages, &dwBackgroundStageCount);
    CBackgroundStageRecords* r =
        StartStageRecords<CBackgroundStageRecords>(pStageParameterBlock.get(), kBackgroundStageRecordsOffset);
    const SCANPARAMETER_UNION& ap = APScanParameter;
    const u32 apPixels = static_cast<u32>(ap.PixelNum);

    AppendBackgroundScale(item, list, &r->Scale);
    AppendBackgroundConversions(item, list, r);

    if (BackgroundModeClass(ap.ScanMode) == TL_COLOUR_COLOUR && ap.BitsPerPixel == 24) {
        r->ColorUnpack.Pixel = apPixels;
        list.Append(kStageBackgroundColorUnpack, &r->ColorUnpack);
    }
}

void CScanner::AppendBackgroundScale(CScannerManagerScannerItem* item, CStageListWriter& list,
                                     CImageProcess_Parameter_Scale* scale) {
    const SCANPARAMETER_UNION& fw = FWScanParameter;
    const u32 apPixels = static_cast<u32>(APScanParameter.PixelNum);
    // The background is captured over the device's width, on its boundary.
    const u32 b = GetPixelBoundaryFWSide(item, &fw);
    // The area's width (32 bits) times the resolution is worked out in 64
    // bits; a width no line could hold stays beyond every stage's limit.
    const u64 areaPixels = static_cast<u64>(InquiryData.GetScanAreaWidth()) * fw.XRes / kAreaUnit;
    // Depending on the feature, the background is as wide as the device's page line or as the
    // whole scan area at the device's resolution.
    const u32 full = GetFeature(DF_BACKGROUND_DEVICE_WIDTH)
                         ? static_cast<u32>(fw.PixelNum)
                         : static_cast<u32>(std::min<u64>(areaPixels, UINT32_MAX));
    // Rounded down, so the width never exceeds what was captured. An area of 2600 pixels with a
    // boundary of 16 gives 2592, which is scaled to the host's count, say 2550. Neither boundary
    // source returns 0, so the division is defined.
    const u32 width = full / b * b;
    if (width != apPixels) {
        scale->dwSrcWidth = width;
        // Source and destination have the same number of lines: only the width is scaled.
        scale->dwSrcLength = fw.byBackgroundLines;
        scale->dwDestWidth = apPixels;
        scale->dwDestLength = fw.byBackgroundLines;
        scale->dwBitsPerPixel = fw.BitsPerPixel;
        scale->blUseYRateFraction = 0;
        list.Append(kStageNearestScale, scale);
    }
}

// Device JPEG is compared by its colour class, so JPEG colour for a grey host is handled like raw
// colour. As in the page list, deviceClass and depth follow the data after each stage.
void CScanner::AppendBackgroundConversions(CScannerManagerScannerItem* item, CStageListWriter& list,
                                           CBackgroundStageRecords* r) {
    const SCANPARAMETER_UNION& ap = APScanParameter;
    const SCANPARAMETER_UNION& fw = FWScanParameter;
    const u32 apPixels = static_cast<u32>(ap.PixelNum);
    const u32 hostClass = BackgroundModeClass(ap.ScanMode);
    u32 deviceClass = BackgroundModeClass(fw.ScanMode);
    u8 depth = fw.BitsPerPixel;
    if (deviceClass == hostClass || ap.BitsPerPixel == depth) {
        return;
    }

    if (deviceClass == TL_COLOUR_COLOUR && depth == 24) {
        if (hostClass == TL_COLOUR_GREY && ap.BitsPerPixel == 16) {
            FillColourToGrey(&r->ColorToGray, apPixels, ap.ColorFilter);
            list.Append(kStageC24ToG16, &r->ColorToGray);
            return;
        }
        // Here the YCC form is recognised by the host's YCC 4:2:2 mode at 12 bits without
        // compression, not by the compression value the page list looks for.
        if (ap.ScanMode == kScanModeYCC422Colour && ap.BitsPerPixel == kK5YCCBitsPerPixel &&
            ap.Compression == 0) {
            AppendK5YCC(item, list, &r->C24ToK5YCC, apPixels);
            return;
        }
        FillColourToGrey(&r->ColorToGray, apPixels, ap.ColorFilter);
        list.Append(kStageC24ToG8, &r->ColorToGray);
        deviceClass = TL_COLOUR_GREY;
        depth = 8;
    }

    if (deviceClass == TL_COLOUR_GREY && depth == 8 && hostClass != TL_COLOUR_GREY && ap.BitsPerPixel != 8) {
        AppendGreyToOneBit(*this, list, {&r->Lineart, &r->Halftone, nullptr}, hostClass, true);
    }
}

// Fills two lists in step, one for the page and one for the extra planes. Both are cut and scaled
// alike; mode conversions and the line fit apply to the page alone.
void CScanner::InitializeIRUVImageVariables(CScannerManagerScannerItem* /*item*/) {
    CStageListWriter list(ImageStages, &dwImageStageCount);
    CStageListWriter iruv(IRUVStages, &dwIRUVStageCount);
    u8* block = pStageParameterBlock.get();
    CPageStageRecords* r = StartStageRecords<CPageStageRecords>(block, kPageStageRecordsOffset);
    CIRUVStageRecords* planes = StartStageRecords<CIRUVStageRecords>(block, kIRUVStageRecordsOffset);
    const SCANPARAMETER_UNION& ap = APScanParameter;
    const SCANPARAMETER_UNION& fw = FWScanParameter;
    blUnavailableCut = 0;

    // The padding of the alignment is cut from the page and from the 8-bit
    // infrared and ultraviolet planes alike, so that both reach the host's
    // width.
    const u32 width = AppendCut(list, &r->Cut, fw.BitsPerPixel);
    // The planes have 8 bits a pixel whatever the page's depth is, so the same cut gets its own
    // record in other units. A failure of either cut sets blUnavailableCut.
    const u32 planeWidth = AppendCut(iruv, &planes->Cut, 8);
    if (blResolutionChanged != 0) {
        // A continuous scan without page mode is scaled by rate even when a line count was given.
        const bool continuousBatch =
            (fw.CtrlMode & (TL_CTRL_CONTINUOUS | TL_CTRL_PAGE_MODE)) == TL_CTRL_CONTINUOUS;
        const bool byRate = dwWorkLineNum == kUnknownLength || continuousBatch;
        const u32 id = AppendScale(list, &r->Scale, width, fw.ScanMode, byRate);
        // The copy takes over the host width and the vertical scaling; only source width and depth
        // are then set to those of the planes.
        planes->Scale = r->Scale;
        planes->Scale.dwSrcWidth = planeWidth;
        planes->Scale.dwBitsPerPixel = 8;
        iruv.Append(id, &planes->Scale);
    }

    const u32 apPixels = static_cast<u32>(ap.PixelNum);
    if (fw.ScanMode != ap.ScanMode) {
        // The device scans colour beside the extra planes of a grey request.
        if ((fw.ScanMode == kScanModeColourWithIRUV && ap.ScanMode == kScanModeGreyWithIRUV) ||
            (fw.ScanMode == kScanModeColourWithIR && ap.ScanMode == kScanModeGreyWithIR)) {
            FillColourToGrey(&r->ColorToGray, apPixels, ap.ColorFilter);
            list.Append(kStageC24ToG8, &r->ColorToGray);
        } else if (fw.ScanMode == TL_COLOUR_GREY) {
            // Takes the halftone index without comparing it with the pattern count, and this list
            // has an error-diffusion stage, which the other callers do not offer.
            AppendGreyToOneBit(*this, list, {&r->Lineart, &r->Halftone, &r->ErrorDiffusion}, ap.ScanMode,
                               false);
        }
    }
    AppendModifyWidth(list, &r->ModifyWidth);
}

void CScanner::InitializeIRUVBackgroundVariables(CScannerManagerScannerItem* item) {
    CStageListWriter list(BackgroundStages, &dwBackgroundStageCount);
    CBackgroundStageRecords* r =
        StartStageRecords<CBackgroundStageRecords>(pStageParameterBlock.get(), kBackgroundStageRecordsOffset);
    const SCANPARAMETER_UNION& ap = APScanParameter;
    const SCANPARAMETER_UNION& fw = FWScanParameter;
    AppendBackgroundScale(item, list, &r->Scale);

    // Classes by colour mode, the infrared and ultraviolet planes as grey.
    const auto classOf = [](u32 mode) {
        // The format part is dropped, so colour with infrared and ultraviolet counts as colour.
        // BackgroundModeClass would leave such a combined mode whole, and it would match no class.
        const u32 c = ColourOf(mode);
        return c == TL_COLOUR_INFRARED || c == TL_COLOUR_ULTRAVIOLET ? u32{TL_COLOUR_GREY} : c;
    };
    const u32 hostClass = classOf(ap.ScanMode);
    const u32 deviceClass = classOf(fw.ScanMode);
    if (hostClass == deviceClass || ap.BitsPerPixel == fw.BitsPerPixel) {
        return;
    }
    if (deviceClass == TL_COLOUR_COLOUR && fw.BitsPerPixel == 24 && hostClass == TL_COLOUR_GREY &&
        ap.BitsPerPixel == 8) {
        FillColourToGrey(&r->ColorToGray, static_cast<u32>(ap.PixelNum), ap.ColorFilter);
        list.Append(kStageC24ToG8, &r->ColorToGray);
    } else if (deviceClass == TL_COLOUR_GREY && fw.BitsPerPixel == 8) {
        AppendGreyToOneBit(*this, list, {&r->Lineart, &r->Halftone, nullptr}, hostClass, true);
    }
}

// Replaces the base transfer size set by InitObject, so a model's constructor must call it after
// the base constructor has run.
void CScanner::SetModelDefaults(DeviceDuplexMode duplex) {
    dwBaseTransferSize = kModelBaseTransferSize;
    blQualityMode = 1;
    blEOPStyle = 0;
    DuplexMode = duplex;
}

// Builds a table of indices into src: the black and white ends are clipped and the middle
// stretched, then the offset is added, then the gamma curve applied. dst receives the src entries
// those indices select, so the curve already in src is kept and bent.
void CScanner::MakeSpecialGamma(const u8* src, u8* dst, double gamma, int offset, int contrast, int white,
                                int black) {
    int t[kGammaEntries];
    // With contrast 0 and white 255, a black of 20 gives lo = 20 and hi = 0. Inputs below 20 map
    // to 0, and 100 maps to 80 x 255 / 235 = 86. A contrast raises both lo and hi and so steepens
    // the middle.
    const int r = kMaxLevel - 2 * contrast;
    const int lo = black * r / kMaxLevel + contrast;
    const int hi = (kMaxLevel - white) * r / kMaxLevel + contrast;
    for (int i = 0; i < static_cast<int>(kGammaEntries); ++i) {
        if (i < lo) {
            t[i] = 0;
        } else if (i >= kMaxLevel - hi) {
            t[i] = kMaxLevel;
        } else {
            // lo <= i < 255 - hi, so the span is at least 1.
            t[i] = (i - lo) * kMaxLevel / (kMaxLevel - lo - hi);
        }
        // The offset comes before the gamma and may leave the table at either end, hence the
        // clamp.
        if (offset != 0) {
            t[i] = std::clamp(t[i] + offset, 0, kMaxLevel);
        }
        // A gamma above 1 brightens the middle: with 2.0, index 64 becomes the root of 64/255
        // times 255, about 127.7, and adding 0.5 before the truncation rounds it to 128. A gamma
        // of 1.0 changes nothing.
        const float ratio = static_cast<float>(t[i]) / 255.0f;
        const float product = static_cast<float>(std::pow(static_cast<double>(ratio), 1.0 / gamma)) * 255.0f;
        const double level = static_cast<double>(product) + 0.5;
        // A gamma that gives no number, or one outside the table, is held
        // to the table's ends.
        t[i] = std::isnan(level)
                   ? 0
                   : (level >= kMaxLevel ? kMaxLevel : (level <= 0 ? 0 : static_cast<int>(level)));
    }
    // src and dst may be the same table: look every entry up first.
    u8 out[kGammaEntries];
    for (u32 i = 0; i < kGammaEntries; ++i) {
        out[i] = src[t[i]];
    }
    std::memcpy(dst, out, kGammaEntries);
}

// Handles one channel of a table that may be interleaved: first = 1 and step = 3 touch entries 1,
// 4, up to 766, so the table must reach first + 255 x step. Only white and offset act here; with
// white 235, inputs from 235 up take the channel's last entry before the offset is added.
void CScanner::ApplySpecialGamma(u8* table, u32 first, u32 step, int offset, int white) {
    u8 work[kGammaEntries];
    for (u32 i = 0; i < kGammaEntries; ++i) {
        work[i] = table[first + i * step];
    }
    MakeSpecialGamma(work, work, 1.0, offset, 0, white, 0);
    for (u32 i = 0; i < kGammaEntries; ++i) {
        table[first + i * step] = work[i];
    }
}

// AppendGreyToOneBit compares the host's index with this count, so it must come from the same
// source as the patterns in GetHalftonePattern.
u32 CScanner::GetHalftonePatternCount() const {
    return GetFeature(DF_HALFTONE_BY_DRIVER) ? kBuiltInHalftonePatterns
                                             : InquiryData.GetListCount(kInquiryHalftoneList);
}

// Index 0 means pattern 0. Built-in patterns are counted from 1 by the host, so index 3 gives
// pattern 2. The inquiry list is asked with the index as it is, and a pattern number the halftone
// stage does not know becomes 0.
u8 CScanner::GetHalftonePattern(u8 ditherIndex) const {
    if (ditherIndex == 0) {
        return 0;
    }
    u8 pattern = 0;
    if (GetFeature(DF_HALFTONE_BY_DRIVER)) {
        pattern = static_cast<u8>(ditherIndex - 1);
    } else if (!InquiryData.GetListEntry(kInquiryHalftoneList, ditherIndex, &pattern)) {
        return 0;
    }
    return pattern < kHalftonePatternLimit ? pattern : 0;
}

void CScanner::GetInquiryData(TL_InquiryData_UNION* out) const {
    *out = InquiryData;
}

// The version is a hundredfold value: 150 selects the first layout and 200 the second. A shorter
// block leaves the rest of the stored data as it was, a longer one is cut off. bNVMVersion is
// changed even when the result is false.
bool CScanner::SetNVMData(const u8* data, u8 versionX100, u16 size) {
    bNVMVersion = static_cast<u8>(versionX100 / 100);
    switch (bNVMVersion) {
    case 1:
        std::memcpy(NVMDataV1, data, size < kNVMDataV1Size ? size : kNVMDataV1Size);
        return true;
    case 2:
        std::memcpy(NVMDataV2, data, size < kNVMDataV2Size ? size : kNVMDataV2Size);
        return true;
    default:
        return false;
    }
}

// The order is required: both list builders read the device-side record, the cuts, the added lines
// and the resolution flag that the first call sets.
void CScanner::TransformScanParameter(CScannerManagerScannerItem* item) {
    InitializeNewScanParameter();
    InitializeImageVariables(item);
    InitializeBackgroundVariables(item);
}

// Both derivations begin here, with a fresh copy of the host's record. The cuts and added lines
// are cleared because the later steps add to them; without that a second scan would carry over the
// first one's padding.
void CScanner::StartNewScanParameter() {
    FWScanParameter = APScanParameter;
    dwWorkLineNum = static_cast<u32>(APScanParameter.LineNum);
    dwWorkLength = static_cast<u32>(APScanParameter.Length);
    dwAddedLines = 0;
    dwCutLeft = 0;
    dwCutRight = 0;
    if (!GetFeature(DF_BACKGROUND_LINES)) {
        return;
    }
    SCANPARAMETER_UNION& fw = FWScanParameter;
    // A request of 150 background lines becomes 100. A request of 0 is replaced by a count that
    // suits the format, and without the feature the host's number stays untouched.
    if (fw.byBackgroundLines > kBackgroundLinesMax) {
        fw.byBackgroundLines = kBackgroundLinesMax;
        DbgPrintf(1, "Reset Background Line to %d", kBackgroundLinesMax);
    } else if (fw.byBackgroundLines == 0) {
        // YCC data come in pairs of lines; compressed data carry none.
        const u32 format = FormatOf(fw.ScanMode);
        if (format == TL_FORMAT_YCC422 || format == TL_FORMAT_YCC420) {
            fw.byBackgroundLines = 2;
        } else if (format >= TL_FORMAT_JPEG_H2V2 && format <= TL_FORMAT_JBIG) {
            fw.byBackgroundLines = 0;
        } else {
            fw.byBackgroundLines = 1;
        }
        DbgPrintf(1, "Reset Background Line to %d", fw.byBackgroundLines);
    }
}

// Runs after the last change to dwWorkLineNum, since it rounds that count up and stores it. With a
// boundary of 8, 3300 lines leave 4 over, so 4 are added and 3304 are requested.
void CScanner::FinishNewScanParameter() {
    const u32 g = GetLineBoundary();
    if (dwWorkLineNum != kUnknownLength && g != 0 && dwWorkLineNum % g != 0) {
        const u32 added = g - dwWorkLineNum % g;
        dwAddedLines += added;
        dwWorkLineNum += added;
    }
    SCANPARAMETER_UNION& fw = FWScanParameter;
    // Only when both fields are unknown do they stay as they are; otherwise both are written from
    // the work values. The length is not raised with the added lines.
    const bool unknown =
        static_cast<u32>(fw.LineNum) == kUnknownLength && static_cast<u32>(fw.Length) == kUnknownLength;
    if (!unknown) {
        fw.LineNum = static_cast<i32>(dwWorkLineNum);
        fw.Length = static_cast<i32>(dwWorkLength);
    }
}

// Applies a model's rules in a fixed order: resolution, driver-made modes, model rewrites, device
// JPEG, then width and line count. Each step sees the mode left by the one before, so a halftone
// turned into grey can still travel as grey JPEG.
void CScanner::InitializeModelScanParameter(const CModelScanRules& rules) {
    StartNewScanParameter();
    SCANPARAMETER_UNION& fw = FWScanParameter;
    bool modeChanged = false;

    // Resolutions the device does not scan are snapped; the page list
    // scales back to the host's.
    blResolutionChanged = 0;
    const u16 xres = fw.XRes;
    const bool kept = std::find(rules.KeptXRes.begin(), rules.KeptXRes.end(), xres) != rules.KeptXRes.end();
    if (!kept && !rules.Snaps.empty()) {
        const CResolutionSnap* row = &rules.Snaps.back();
        // The first row whose limit is not below the host's value wins, hence the need for rising
        // rows. With limits 300, 600 and 1200, a request of 400 takes the 600 row and one of 1600
        // keeps the last.
        for (const CResolutionSnap& r : rules.Snaps) {
            if (xres <= r.wUpToXRes) {
                row = &r;
                break;
            }
        }
        // The row sets both directions, so the host's YRes is dropped here as well; the scale
        // stage returns to it later.
        fw.XRes = row->wXRes;
        fw.YRes = row->wYRes;
        blResolutionChanged = 1;
        modeChanged = true;
    }

    // Halftone and error diffusion the driver makes from grey.
    if ((fw.ScanMode == TL_COLOUR_HALFTONE && GetFeature(DF_HALFTONE_BY_DRIVER)) ||
        (fw.ScanMode == TL_COLOUR_ERROR_DIFFUSION && GetFeature(DF_ERROR_DIFFUSION_BY_DRIVER))) {
        // The device now delivers plain 8-bit grey and needs no dither index. The host's own index
        // stays in APScanParameter, where the halftone stage reads it.
        fw.ScanMode = TL_COLOUR_GREY;
        fw.BitsPerPixel = 8;
        fw.DitherIndex = 0;
        modeChanged = true;
    }
    if (rules.pModeRewrite != nullptr && rules.pModeRewrite(&fw)) {
        modeChanged = true;
    }

    // Device JPEG as a transport, unless the debug configuration asks for
    // raw data.
    if (GetFeature(DF_JPEG_TRANSPORT) && rules.dwJPEGColourMode != 0 &&
        !ReadScanRealRawFlag(kDebugConfPath)) {
        // The device must offer JPEG for the very mode at hand. A model that clears these bits
        // from its kept inquiry record, as CRQMB does, stays with raw data. The debug file is read
        // last, only when the other two conditions hold.
        const u32 modeBits = InquiryData.GetScanModeBits();
        if (fw.ScanMode == TL_COLOUR_COLOUR && (modeBits & kInqModeJpegColour) != 0) {
            fw.ScanMode = rules.dwJPEGColourMode;
            fw.BitsPerPixel = 24;
            fw.Compression = kDeviceJpegCompression;
            modeChanged = true;
        } else if (fw.ScanMode == TL_COLOUR_GREY && (modeBits & kInqModeJpegGrey) != 0) {
            fw.ScanMode = kDeviceJpegGrey;
            fw.BitsPerPixel = 8;
            fw.Compression = kDeviceJpegCompression;
            modeChanged = true;
        }
    }

    const u32 b = rules.blBoundaryFromHostMode
                      ? GetModePixelBoundary(APScanParameter.ScanMode, APScanParameter.BitsPerPixel)
                      : GetModePixelBoundary(fw.ScanMode, fw.BitsPerPixel);
    const u32 pixelNum = static_cast<u32>(fw.PixelNum);
    if ((GetFeature(DF_PIXEL_ALIGNMENT) && pixelNum % b != 0) || modeChanged) {
        // The host's count no longer fits after a snap, so the pixels are worked out again at the
        // device's resolution: 300 x 2550 / 300 = 2550, whatever the host's XRes was.
        const u32 p = u32{fw.XRes} * static_cast<u32>(fw.Width) / kAreaUnit;
        const u32 n = rules.blRoundDown ? p / b * b : RoundUpTo(p, b);
        // A reference, so the additions below land directly in the member of the chosen side. The
        // other side stays 0 from StartNewScanParameter.
        u32& cut = rules.CutSide == ECutSide::RightOnFlatbedElseLeft && fw.ScanMethod != TL_METHOD_FLATBED
                       ? dwCutLeft
                       : dwCutRight;
        if (blResolutionChanged == 0) {
            // Rounding down leaves fewer pixels than the host wants, for example 2544 of 2550.
            // Nothing can be cut then, so the flag is set and a scale stage stretches the line to
            // 2550.
            if (n < pixelNum) {
                blResolutionChanged = 1;
            } else {
                // 2550 host pixels raised to 2560 leave 10 to cut. Since n is not below pixelNum
                // here, the unsigned difference cannot wrap.
                cut += n - pixelNum;
            }
        } else if (rules.blCutWhenResolutionChanged && n > p) {
            // The padding is measured against p, the unpadded width at the device's resolution,
            // because the host's count belongs to another resolution. Without this rule the padded
            // line is scaled whole.
            cut += n - p;
        }
        fw.PixelNum = static_cast<i32>(n);
        fw.BytesPerLine = static_cast<i32>(n * fw.BitsPerPixel / 8);
        if (dwWorkLength != kUnknownLength) {
            // The line count must follow the device's YRes: a length of 3300 gives 3300 lines at
            // 300 dpi and 6600 at 600 dpi. Boundary lines are added only afterwards.
            dwWorkLineNum = u32{fw.YRes} * dwWorkLength / kAreaUnit;
        }
    }
    FinishNewScanParameter();
}

// The format part is dropped first, so device JPEG uses the boundary of its colour mode. The
// result is at least 1, also for unknown modes and an empty inquiry byte, because callers divide
// by it.
u32 CScanner::GetModePixelBoundary(u32 scanMode, u8 bitsPerPixel) const {
    EInquiryBoundary which{};
    if (!PixelBoundaryByte(ColourOf(scanMode), bitsPerPixel, &which)) {
        return 1;
    }
    const u8 b = InquiryData.GetPixelBoundary(which);
    return b != 0 ? b : 1;
}

// A mode above the plain colour modes, which includes each one with a format part, gets the fixed
// boundary of 16. For the others the model held by item is asked, so item and its pScanner must be
// set.
u32 CScanner::GetPixelBoundaryFWSide(CScannerManagerScannerItem* item, const SCANPARAMETER_UNION* param) {
    const u32 mode = param->ScanMode;
    if (mode > TL_COLOUR_ULTRAVIOLET) {
        return kFormatPixelBoundary;
    }
    return item->pScanner->GetModePixelBoundary(mode, param->BitsPerPixel);
}

// The boundary the host's own pixel count must meet. With the alignment feature the derivation
// pads the device's line itself, so the host only has to fill whole bytes; without it the device's
// boundary applies to the host directly.
u32 CScanner::GetPixelBoundaryAPSide(CScannerManagerScannerItem* item, const SCANPARAMETER_UNION* param) {
    if (!item->pScanner->GetFeature(DF_PIXEL_ALIGNMENT)) {
        return GetPixelBoundaryFWSide(item, param);
    }
    const u32 mode = param->ScanMode;
    switch (mode) {
    case TL_COLOUR_LINEART:
    case TL_COLOUR_HALFTONE:
    case TL_COLOUR_LINEART_DYNAMIC:
    case TL_COLOUR_ERROR_DIFFUSION:
        return 8; // whole bytes of 1-bit pixels
    case TL_COLOUR_GREY:
    case TL_COLOUR_INFRARED:
    case TL_COLOUR_ULTRAVIOLET:
    case kDeviceJpegGrey:
        // Two pixels of 4-bit grey share a byte; deeper grey has at least a byte for each pixel.
        return param->BitsPerPixel == 4 ? 2 : 1;
    default:
        return 1;
    }
}

// Describes the device-side record, so it is meaningful only after a derivation. The overload it
// calls logs the same two texts, and one call therefore leaves each of them in the log twice.
void CScanner::GetWindowDescriptor(CScannerManagerScannerItem* item, TL_WindowDataSet_VER2* out) const {
    DbgPrintf(1, "=>CScanner::GetWindowDescriptor");
    GetWindowDescriptor(item, out, &FWScanParameter);
    DbgPrintf(1, "<=CScanner::GetWindowDescriptor");
}

void CScanner::GetWindowDescriptor(CScannerManagerScannerItem* /*item*/, TL_WindowDataSet_VER2* out,
                                   const SCANPARAMETER_UNION* param) {
    DbgPrintf(1, "=>CScanner::GetWindowDescriptor");
    out->Fill(CScannerManager::GetCtrlID(), *param);
    DbgPrintf(1, "<=CScanner::GetWindowDescriptor");
}
