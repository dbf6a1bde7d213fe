// The stage lists a scan derives: the page list and the background list of
// the base model, from host and device-side parameter sets to the stage ids
// and record fields in order; the records' places in the stage-parameter
// block; and the lists as the stage chain builds them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "CImageProcess.h"
#include "CImageProcess_FunctionTable.h"
#include "CImageProcess_Parameter.h"
#include "CKR330UV.h"
#include "CKR410.h"
#include "CScanner.h"
#include "CScannerManagerScannerItem.h"
#include "CStageParameterBlock.h"
#include "device/ScanParameterUtil.h"
#include "emulator/CEmuInquiryBuilder.h"
#include "scan/stage_test_run.h"

namespace {

using scanparams::HostRecord;

// Weights of the item that differ from the defaults, so that a record
// taking the defaults or the grey constants instead shows.
constexpr double kItemWeights[3] = {0.25, 0.625, 0.125};
// The colour-to-grey records must hold these constants whatever weights the item carries; the YCC
// records must hold the item's weights instead. ExpectWeights checks both, so the two sets have to
// stay different for a mix-up to show.
constexpr double kGreyWeights[3] = {0.212671, 0.71516, 0.072169};

// Pixel boundaries: line art 3, grey 8 5, colour 7, halftone 11, error
// diffusion 13, grey 4 17. The device's full width is 2592/300 inch.
constexpr u32 kAreaWidth = 2592;
// The inquiry list of halftone patterns: three entries, the last outside
// the stage's range.
const std::vector<u8> kHalftonePatterns = {4, 9, 20};

// Every feature list ends with DF_END_OF_LIST, so this one is a model with no feature at all
// rather than a null list.
const Device_Features kNoFeatures[] = {DF_END_OF_LIST};
// With this feature the dither index picks one of five built-in patterns, index 1 to 5 giving
// pattern 0 to 4. Without it the index picks an entry of the inquiry's list, so index 2 gives
// pattern 1 here and pattern 9 from kHalftonePatterns.
const Device_Features kDriverHalftone[] = {DF_HALFTONE_BY_DRIVER, DF_END_OF_LIST};
// Lets the page list treat a device JPEG mode as the plain grey or colour it decodes to. Without
// it the same mode pair adds no conversion stage.
const Device_Features kJpegTransport[] = {DF_JPEG_TRANSPORT, DF_END_OF_LIST};
// The background width then comes from the device's pixel count instead of the full area width of
// the inquiry record.
const Device_Features kDeviceWidth[] = {DF_BACKGROUND_DEVICE_WIDTH, DF_END_OF_LIST};

// Builds the inquiry record the list builders read and stores it in the model. The area width
// counts 1/300 inch: 2592 gives 2592 pixels at 300 dpi and 5184 at 600, before the width is cut
// down to a pixel boundary. A later call replaces the record, which the test with the very wide
// area uses.
bool StoreListInquiry(CScanner& model, u32 areaWidth = kAreaWidth) {
    // The builder takes eight boundary bytes. Those not covered by kPixelBytes stay 0, and
    // kPixelBytes must not be longer than eight.
    std::array<u8, 8> pixel{};
    std::memcpy(pixel.data(), scanparams::kPixelBytes.data(), scanparams::kPixelBytes.size());
    std::vector<u8> r = emu::CEmuInquiryBuilder()
                            .PixelBoundaries(pixel)
                            .LineBoundaries(scanparams::kLineBytes)
                            .AreaExtents({0, 0, areaWidth, 4200, 0, 0})
                            .HalftoneList(kHalftonePatterns)
                            .Build();
    return model.SetInquiryData(r.data(), static_cast<u32>(r.size()));
}

// One expected list entry: the stage id and the record's key fields in the
// order KeyFields gives them.
struct ExpectedStage {
    u32 dwId;
    // The values must follow the order in which KeyFields lists them for this id; a vector of
    // another length fails the comparison too.
    std::vector<u32> Fields;
};

// The fields a list builder sets, by record type. Weights are checked by
// ExpectWeights.
std::vector<u32> KeyFields(u32 id, const void* record) {
    // The record arrives as an untyped pointer, so the id alone decides the cast. A caller must
    // know that the record was written for this id, which is why ExpectList compares the ids
    // before it calls this. A new stage needs a case here, or every list that holds it fails.
    switch (id) {
    case kStageCutImage: {
        // All cut values share one unit, pixels or bytes depending on the depth, and Pixel is the
        // line's width before the cut. {1, 0, 2560, 6, 2, 5} is a colour line of 2560 pixels that
        // loses 6 on the left, 2 on the right and 5 lines at the top.
        const auto* r = static_cast<const CImageProcess_Parameter_CutImage*>(record);
        return {r->blColor, r->blDelayCutTop, r->Pixel, r->dwCutLeft, r->dwCutRight, r->dwCutTop};
    }
    case kStageBiLinearScale:
    case kStageNearestScale: {
        // Both scale stages use this record. A known length fills the two length fields and leaves
        // the fraction at 0, 0. An unknown one leaves the lengths at 0, sets the last field to 1
        // and gives the fraction as host over device resolution, for example 300 and 600.
        const auto* r = static_cast<const CImageProcess_Parameter_Scale*>(record);
        return {r->dwSrcWidth,         r->dwSrcLength,        r->dwDestWidth,    r->dwDestLength,
                r->dwYRateFraction[0], r->dwYRateFraction[1], r->dwBitsPerPixel, r->blUseYRateFraction};
    }
    case kStageTrestleYCC422ToC24: {
        const auto* r = static_cast<const CImageProcess_Parameter_YCCToC24*>(record);
        return {r->Pixel, r->blApplyGamma};
    }
    case kStageC24ToG16:
    case kStageC24ToG8: {
        const auto* r = static_cast<const CImageProcess_Parameter_ColorToGray*>(record);
        return {r->Pixel, r->ColorFilter};
    }
    case kStageC24ToK5YCC:
        return {static_cast<const CImageProcess_Parameter_C24ToK5YCC*>(record)->Pixel};
    case kStageG8ToLineart: {
        const auto* r = static_cast<const CImageProcess_Parameter_G8ToLineart*>(record);
        return {r->Pixel, r->bThreshold};
    }
    case kStageG8ToHalftone: {
        const auto* r = static_cast<const CImageProcess_Parameter_G8ToHalftone*>(record);
        // The pattern number is the last value. The middle one stays 0 in every expected list, as
        // the builders choose a numbered pattern and no custom table.
        return {r->Pixel, r->blCustomHalftoneTable, r->bTableIndex};
    }
    case kStageBackgroundColorUnpack:
    case kStageG8ToErrorDiffusion:
        return {static_cast<const CImageProcess_Parameter_Pixel*>(record)->Pixel};
    case kStageModifyWidth: {
        const auto* r = static_cast<const CImageProcess_Parameter_ModifyWidth*>(record);
        return {r->dwSrcBytesPerLine, r->dwDstBytesPerLine, r->bPaddingValue};
    }
    default:
        // The failure is recorded here, and the empty result then differs from the expected fields
        // as well.
        ADD_FAILURE() << "unexpected stage " << std::hex << id;
        return {};
    }
}

void ExpectWeights(u32 id, const void* record) {
    // The 8-bit and the 16-bit grey stage share one record type and the same constants.
    if (id == kStageC24ToG16 || id == kStageC24ToG8) {
        const auto* r = static_cast<const CImageProcess_Parameter_ColorToGray*>(record);
        EXPECT_DOUBLE_EQ(r->CofficientR, kGreyWeights[0]);
        EXPECT_DOUBLE_EQ(r->CofficientG, kGreyWeights[1]);
        EXPECT_DOUBLE_EQ(r->CofficientB, kGreyWeights[2]);
    } else if (id == kStageTrestleYCC422ToC24) {
        const auto* r = static_cast<const CImageProcess_Parameter_YCCToC24*>(record);
        EXPECT_DOUBLE_EQ(r->fYCCRPart, kItemWeights[0]);
        EXPECT_DOUBLE_EQ(r->fYCCGPart, kItemWeights[1]);
        EXPECT_DOUBLE_EQ(r->fYCCBPart, kItemWeights[2]);
        // The gamma tables must stay zero, which goes with the blApplyGamma of 0 in the expected
        // fields. The failed assertion leaves only this function, so the caller goes on with the
        // next entry.
        for (const auto& table : r->bGammaTable) {
            for (u8 v : table) {
                ASSERT_EQ(v, 0);
            }
        }
    } else if (id == kStageC24ToK5YCC) {
        const auto* r = static_cast<const CImageProcess_Parameter_C24ToK5YCC*>(record);
        EXPECT_DOUBLE_EQ(r->fYCCRPart, kItemWeights[0]);
        EXPECT_DOUBLE_EQ(r->fYCCGPart, kItemWeights[1]);
        EXPECT_DOUBLE_EQ(r->fYCCBPart, kItemWeights[2]);
    }
}

// Searches the chain's function table once for each entry, up to the row marked kStageTableEnd. An
// empty list gives true, so ExpectList also builds a chain of no stages and expects that to
// succeed.
bool AllStagesInTheChainTable(u32 count, const CImageProcess_InitializeParameter* list) {
    for (u32 i = 0; i < count; ++i) {
        bool found = false;
        for (const CImageProcess_FunctionTableRow* row = CImageProcess_FunctionTable;
             row->dwStageId != kStageTableEnd; ++row) {
            found = found || row->dwStageId == list[i].dwStageId;
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

// The list holds the expected stages in order; every record lies inside the
// list's own area of the block. A list whose stages the chain has is built
// into a chain, which must accept it.
void ExpectList(const CScanner& model, u32 count, const CImageProcess_InitializeParameter* list,
                const std::vector<ExpectedStage>& expected, u32 areaBegin, u32 areaEnd) {
    // Must stop here on a mismatch: the loop below indexes the expected list with the model's
    // count and could otherwise run past its end.
    ASSERT_EQ(count, expected.size());
    const u8* block = model.pStageParameterBlock.get();
    for (u32 i = 0; i < count; ++i) {
        SCOPED_TRACE(testing::Message() << "entry " << i);
        EXPECT_EQ(list[i].dwStageId, expected[i].dwId) << std::hex << list[i].dwStageId;
        const u8* p = static_cast<const u8*>(list[i].pParameter);
        // The area is half open. Its end is the start of the next list's records, so a record
        // placed one area too far fails even though it still lies inside the block.
        ASSERT_GE(p, block + areaBegin);
        ASSERT_LT(p, block + areaEnd);
        // A record of another stage has another type, and reading it through this cast would
        // compare meaningless fields. The id mismatch has already been reported above.
        if (list[i].dwStageId != expected[i].dwId) {
            continue;
        }
        EXPECT_EQ(KeyFields(list[i].dwStageId, p), expected[i].Fields);
        ExpectWeights(list[i].dwStageId, p);
    }
    // The entries after the count must have been cleared. Otherwise a shorter list built over a
    // longer one would keep pointers to records of the earlier job.
    for (u32 i = count; i < kMaxStageCount; ++i) {
        EXPECT_EQ(list[i].pParameter, nullptr) << "entry " << i << " beyond the count";
    }
    // The chain can only build stages it has a table row for, so lists with any other stage are
    // checked by their records alone.
    if (AllStagesInTheChainTable(count, list)) {
        CImageProcess chain;
        EXPECT_TRUE(chain.Initialize(count, list)) << chain.lLastError;
        EXPECT_EQ(chain.GetStageCount(), count);
    }
}

// The page list (kind 0 or 1) or the background list (kind 2 or 3) of the
// model holds the expected stages.
void ExpectStageList(CScanner& model, u32 kind, const std::vector<ExpectedStage>& expected) {
    // A count of 99 and a null list make an output that was not written visible in the checks that
    // follow.
    u32 count = 99;
    CImageProcess_InitializeParameter* list = nullptr;
    EXPECT_EQ(model.GetImageProcessVariable(kind, &count, &list), expected.size());
    // The block holds the page records first, then the background records, then the IR/UV records,
    // so each area ends at the offset where the next begins.
    if (kind == kStageListPageFront || kind == kStageListPageRear) {
        ExpectList(model, count, list, expected, kPageStageRecordsOffset, kBackgroundStageRecordsOffset);
    } else {
        ExpectList(model, count, list, expected, kBackgroundStageRecordsOffset, kIRUVStageRecordsOffset);
    }
}

// A model with the list inquiry record and an item pointing at it.
template <typename TModel = CScanner> struct ListModel {
    // Both constructors are compiled only for a model type that uses them. CSnappingModel has no
    // default constructor and works through this one, while CKR410 is built through the other,
    // which takes no feature list.
    explicit ListModel(const Device_Features* features) : Model(features) { Attach(); }
    ListModel() { Attach(); }
    void Attach() {
        EXPECT_TRUE(StoreListInquiry(Model));
        // The item keeps the address of the Model member, so a ListModel has to stay where it was
        // constructed. Item is declared after Model and is therefore destroyed first, while the
        // scanner it points at still exists.
        Item->pScanner = &Model;
        std::memcpy(Item->dGrayWeight, kItemWeights, sizeof kItemWeights);
    }
    // Derives the device-side parameters and both lists from the host's.
    void Transform(const SCANPARAMETER_UNION& host) {
        // The derivation reads the stored host set, so it has to be stored first. Calling this
        // again on the same model replaces both lists, which the job-start test relies on.
        Model.SetAPScanParameter(&host);
        Model.TransformScanParameter(Item.get());
    }
    TModel Model;
    std::unique_ptr<CScannerManagerScannerItem> Item = std::make_unique<CScannerManagerScannerItem>();
};

// Host and device-side values of one case; the rest of both records is the
// host record of a 300-dpi colour page of 2550 x 3300.
struct PageCase {
    // The defaults describe a page scanned as asked, with the same mode, size and resolution on
    // both sides, and so give an empty list. A case names only what differs, and each difference
    // accounts for the stages it expects.
    const char* szName = "";
    const Device_Features* pFeatures = kNoFeatures;
    u32 dwHostMode = TL_COLOUR_COLOUR;
    u8 bHostBits = 24;
    i32 lHostPixels = 2550;
    i32 lHostBytesPerLine = -1; // -1: the host's pixels fill the line exactly
    u16 wHostCompression = 0;
    u8 bDitherIndex = 0;
    u8 bColorFilter = 0;
    u32 dwDeviceMode = TL_COLOUR_COLOUR;
    u8 bDeviceBits = 24;
    i32 lDevicePixels = 2550;
    // Used for both directions of the device's resolution, since SetUpRecords writes it to XRes
    // and YRes.
    u16 wDeviceYRes = 300;
    u32 dwCutLeft = 0;
    u32 dwCutRight = 0;
    u32 dwCutTop = 0;
    // The scale cases set this together with the resolution. A different pixel count without it is
    // handled by the cuts and by the line width, not by a scale.
    bool blResolutionChanged = false;
    // Lines at the device's resolution, including dwAddedLines. The scale's source length leaves
    // the added ones out: 6606 lines with 6 added give 6600.
    u32 dwWorkLineNum = 3300;
    u32 dwAddedLines = 0;
    bool blQuality = true;
    u16 wCtrlMode = 0;
    std::vector<ExpectedStage> Expected = {};
};

// Stores the host's set, then writes the device's set and the derived values straight into the
// model. InitializeNewScanParameter is not run, so a list builder sees exactly the combination the
// case names, including pairs of modes a derivation might not choose.
void SetUpRecords(CScanner& model, const PageCase& c) {
    SCANPARAMETER_UNION ap = HostRecord();
    ap.ScanMode = c.dwHostMode;
    ap.BitsPerPixel = c.bHostBits;
    ap.PixelNum = c.lHostPixels;
    // Any value from 0 up is taken as given. The computed width drops a part byte: 2550 pixels at
    // 24 bits are 7650 bytes, and at 1 bit 318. The page builder rounds its own line in the same
    // way, so a case that leaves the value at -1 needs no width change at the end.
    ap.BytesPerLine = c.lHostBytesPerLine >= 0 ? c.lHostBytesPerLine : c.lHostPixels * c.bHostBits / 8;
    ap.Compression = c.wHostCompression;
    ap.DitherIndex = c.bDitherIndex;
    ap.ColorFilter = c.bColorFilter;
    // The page list does not use this count. The background list uses it as both source and target
    // length of its scale, hence the 4 in those expected records.
    ap.byBackgroundLines = 4;
    ap.CtrlMode = c.wCtrlMode;
    model.SetAPScanParameter(&ap);
    // Fields that no case varies are equal on both sides because the device's set starts as a copy
    // of the host's. The lines below replace only the mode, the depth, the width and the
    // resolution.
    SCANPARAMETER_UNION fw = ap;
    fw.ScanMode = c.dwDeviceMode;
    fw.BitsPerPixel = c.bDeviceBits;
    fw.PixelNum = c.lDevicePixels;
    // Rounded down like the host's line, but from the device's own width and depth.
    fw.BytesPerLine = c.lDevicePixels * c.bDeviceBits / 8;
    fw.XRes = c.wDeviceYRes;
    fw.YRes = c.wDeviceYRes;
    model.FWScanParameter = fw;
    model.dwCutLeft = c.dwCutLeft;
    model.dwCutRight = c.dwCutRight;
    model.dwCutTop = c.dwCutTop;
    model.blResolutionChanged = c.blResolutionChanged ? 1 : 0;
    model.dwWorkLineNum = c.dwWorkLineNum;
    model.dwAddedLines = c.dwAddedLines;
    model.SetQualityMode(c.blQuality);
}

constexpr u32 kC2G = kStageC24ToG8;
// As a line count this means that the page length is not known before the scan. The scale then has
// to work from the ratio of the resolutions.
constexpr u32 kUnknown = 0xFFFFFFFF;

// The stages come in a fixed order: cut, scale, YCC to colour, colour to grey, grey to 1 bit, line
// width. The case with every step shows the values passed on: 5104 pixels less a cut of 4 are
// 5100, and 6604 lines less 4 added are 6600. These scale to 2550 x 3300 while still 16-bit YCC,
// then become colour, grey and halftone, and the 318-byte line is widened to 320.
TEST(PageStageList, ParameterSetsGiveTheirStagesInOrder) {
    // The dither index counts from 1. Over the inquiry's list, 1 and 2 give patterns 4 and 9, 3
    // finds 20 and falls back to 0, and 4 is past the count and adds no stage. Bilinear scaling
    // needs the quality mode and a mode of continuous tone. The two dynamic line art and error
    // diffusion cases scale at 8 bits and still use nearest neighbour, so the mode decides and not
    // only the depth.
    const PageCase cases[] = {
        {.szName = "colour as asked"},
        {.szName = "grey 8 from colour",
         .dwHostMode = TL_COLOUR_GREY,
         .bHostBits = 8,
         .bColorFilter = 2,
         .Expected = {{kC2G, {2550, 2}}}},
        {.szName = "grey 16 from colour",
         .dwHostMode = TL_COLOUR_GREY,
         .bHostBits = 16,
         .bColorFilter = 1,
         .Expected = {{kStageC24ToG16, {2550, 1}}}},
        {.szName = "K5 YCC from colour",
         .dwHostMode = 0x1000004,
         .bHostBits = 12,
         .wHostCompression = 0x0102,
         .Expected = {{kStageC24ToK5YCC, {2550}}}},
        {.szName = "12 bits without the K5 compression is grey",
         .dwHostMode = 0x1000004,
         .bHostBits = 12,
         .wHostCompression = 0x0201,
         .Expected = {{kC2G, {2550, 0}}}},
        {.szName = "line art from colour",
         .dwHostMode = TL_COLOUR_LINEART,
         .bHostBits = 1,
         .bColorFilter = 3,
         .Expected = {{kC2G, {2550, 3}}, {kStageG8ToLineart, {2550, 128}}}},
        {.szName = "line art from grey",
         .dwHostMode = TL_COLOUR_LINEART,
         .bHostBits = 1,
         .dwDeviceMode = TL_COLOUR_GREY,
         .bDeviceBits = 8,
         .Expected = {{kStageG8ToLineart, {2550, 128}}}},
        {.szName = "dynamic line art is not converted",
         .dwHostMode = TL_COLOUR_LINEART_DYNAMIC,
         .bHostBits = 1,
         .dwDeviceMode = TL_COLOUR_GREY,
         .bDeviceBits = 8},
        {.szName = "halftone of the inquiry's first pattern",
         .dwHostMode = TL_COLOUR_HALFTONE,
         .bHostBits = 1,
         .bDitherIndex = 1,
         .dwDeviceMode = TL_COLOUR_GREY,
         .bDeviceBits = 8,
         .Expected = {{kStageG8ToHalftone, {2550, 0, 4}}}},
        {.szName = "halftone of the inquiry's second pattern",
         .dwHostMode = TL_COLOUR_HALFTONE,
         .bHostBits = 1,
         .bDitherIndex = 2,
         .dwDeviceMode = TL_COLOUR_GREY,
         .bDeviceBits = 8,
         .Expected = {{kStageG8ToHalftone, {2550, 0, 9}}}},
        {.szName = "a pattern number of 16 or more is pattern 0",
         .dwHostMode = TL_COLOUR_HALFTONE,
         .bHostBits = 1,
         .bDitherIndex = 3,
         .dwDeviceMode = TL_COLOUR_GREY,
         .bDeviceBits = 8,
         .Expected = {{kStageG8ToHalftone, {2550, 0, 0}}}},
        {.szName = "a dither index past the inquiry's count adds no stage",
         .dwHostMode = TL_COLOUR_HALFTONE,
         .bHostBits = 1,
         .bDitherIndex = 4,
         .dwDeviceMode = TL_COLOUR_GREY,
         .bDeviceBits = 8},
        {.szName = "built-in halftone pattern",
         .pFeatures = kDriverHalftone,
         .dwHostMode = TL_COLOUR_HALFTONE,
         .bHostBits = 1,
         .bDitherIndex = 5,
         .dwDeviceMode = TL_COLOUR_GREY,
         .bDeviceBits = 8,
         .Expected = {{kStageG8ToHalftone, {2550, 0, 4}}}},
        {.szName = "built-in halftone past its five patterns",
         .pFeatures = kDriverHalftone,
         .dwHostMode = TL_COLOUR_HALFTONE,
         .bHostBits = 1,
         .bDitherIndex = 6,
         .dwDeviceMode = TL_COLOUR_GREY,
         .bDeviceBits = 8},
        {.szName = "halftone from colour",
         .pFeatures = kDriverHalftone,
         .dwHostMode = TL_COLOUR_HALFTONE,
         .bHostBits = 1,
         .bDitherIndex = 2,
         .Expected = {{kC2G, {2550, 0}}, {kStageG8ToHalftone, {2550, 0, 1}}}},
        {.szName = "error diffusion is not converted by the base",
         .dwHostMode = TL_COLOUR_ERROR_DIFFUSION,
         .bHostBits = 1,
         .dwDeviceMode = TL_COLOUR_GREY,
         .bDeviceBits = 8},
        {.szName = "YCC to colour",
         .dwDeviceMode = 0x1000004,
         .bDeviceBits = 16,
         .Expected = {{kStageTrestleYCC422ToC24, {2550, 0}}}},
        {.szName = "YCC to grey",
         .dwHostMode = TL_COLOUR_GREY,
         .bHostBits = 8,
         .dwDeviceMode = 0x1000004,
         .bDeviceBits = 16,
         .Expected = {{kStageTrestleYCC422ToC24, {2550, 0}}, {kC2G, {2550, 0}}}},
        {.szName = "YCC to line art",
         .dwHostMode = TL_COLOUR_LINEART,
         .bHostBits = 1,
         .dwDeviceMode = 0x1000004,
         .bDeviceBits = 16,
         .Expected = {{kStageTrestleYCC422ToC24, {2550, 0}},
                      {kC2G, {2550, 0}},
                      {kStageG8ToLineart, {2550, 128}}}},
        {.szName = "YCC at 24 bits is not unpacked",
         .dwHostMode = TL_COLOUR_GREY,
         .bHostBits = 8,
         .dwDeviceMode = 0x1000004,
         .bDeviceBits = 24},
        {.szName = "the same depth converts nothing", .dwHostMode = TL_COLOUR_INFRARED, .bHostBits = 24},
        {.szName = "device JPEG grey is decoded first",
         .pFeatures = kJpegTransport,
         .dwHostMode = TL_COLOUR_LINEART,
         .bHostBits = 1,
         .dwDeviceMode = 0x6000002,
         .bDeviceBits = 8,
         .Expected = {{kStageG8ToLineart, {2550, 128}}}},
        {.szName = "device JPEG grey without decoding",
         .dwHostMode = TL_COLOUR_LINEART,
         .bHostBits = 1,
         .dwDeviceMode = 0x6000002,
         .bDeviceBits = 8},
        {.szName = "device JPEG colour is decoded to colour",
         .pFeatures = kJpegTransport,
         .dwHostMode = TL_COLOUR_GREY,
         .bHostBits = 8,
         .dwDeviceMode = 0x4000004,
         .Expected = {{kC2G, {2550, 0}}}},
        {.szName = "wider host line",
         .dwHostMode = TL_COLOUR_GREY,
         .bHostBits = 8,
         .lHostBytesPerLine = 2553,
         .dwDeviceMode = TL_COLOUR_GREY,
         .bDeviceBits = 8,
         .Expected = {{kStageModifyWidth, {2550, 2553, 0}}}},
        {.szName = "narrower host line",
         .lHostBytesPerLine = 7600,
         .Expected = {{kStageModifyWidth, {7650, 7600, 0}}}},
        {.szName = "a right cut at 1 bit is in bytes",
         .dwHostMode = TL_COLOUR_LINEART,
         .bHostBits = 1,
         .lHostPixels = 2552,
         .dwDeviceMode = TL_COLOUR_LINEART,
         .bDeviceBits = 1,
         .lDevicePixels = 2560,
         .dwCutRight = 8,
         .Expected = {{kStageCutImage, {0, 0, 320, 0, 1, 0}}}},
        {.szName = "colour cut on both sides and the top",
         .lHostPixels = 2552,
         .lDevicePixels = 2560,
         .dwCutLeft = 6,
         .dwCutRight = 2,
         .dwCutTop = 5,
         .Expected = {{kStageCutImage, {1, 0, 2560, 6, 2, 5}}}},
        {.szName = "a grey cut",
         .dwHostMode = TL_COLOUR_GREY,
         .bHostBits = 8,
         .lHostPixels = 2552,
         .dwDeviceMode = TL_COLOUR_GREY,
         .bDeviceBits = 8,
         .lDevicePixels = 2555,
         .dwCutLeft = 3,
         .Expected = {{kStageCutImage, {0, 0, 2555, 3, 0, 0}}}},
        {.szName = "a decoded JPEG colour cut is a colour cut",
         .pFeatures = kJpegTransport,
         .lHostPixels = 2552,
         .dwDeviceMode = 0x4000004,
         .lDevicePixels = 2560,
         .dwCutRight = 8,
         .Expected = {{kStageCutImage, {1, 0, 2560, 0, 8, 0}}}},
        {.szName = "colour scaled back bilinearly",
         .lDevicePixels = 5100,
         .wDeviceYRes = 600,
         .blResolutionChanged = true,
         .dwWorkLineNum = 6606,
         .dwAddedLines = 6,
         .Expected = {{kStageBiLinearScale, {5100, 6600, 2550, 3300, 0, 0, 24, 0}}}},
        {.szName = "quality mode off scales by nearest neighbour",
         .lDevicePixels = 5100,
         .wDeviceYRes = 600,
         .blResolutionChanged = true,
         .dwWorkLineNum = 6600,
         .blQuality = false,
         .Expected = {{kStageNearestScale, {5100, 6600, 2550, 3300, 0, 0, 24, 0}}}},
        {.szName = "grey scales bilinearly",
         .dwHostMode = TL_COLOUR_GREY,
         .bHostBits = 8,
         .dwDeviceMode = TL_COLOUR_GREY,
         .bDeviceBits = 8,
         .lDevicePixels = 1700,
         .wDeviceYRes = 200,
         .blResolutionChanged = true,
         .dwWorkLineNum = 2200,
         .Expected = {{kStageBiLinearScale, {1700, 2200, 2550, 3300, 0, 0, 8, 0}}}},
        {.szName = "line art scales by nearest neighbour",
         .dwHostMode = TL_COLOUR_LINEART,
         .bHostBits = 1,
         .dwDeviceMode = TL_COLOUR_LINEART,
         .bDeviceBits = 1,
         .lDevicePixels = 1700,
         .wDeviceYRes = 200,
         .blResolutionChanged = true,
         .dwWorkLineNum = 2200,
         .Expected = {{kStageNearestScale, {1700, 2200, 2550, 3300, 0, 0, 1, 0}}}},
        {.szName = "halftone scales by nearest neighbour",
         .dwHostMode = TL_COLOUR_HALFTONE,
         .bHostBits = 1,
         .dwDeviceMode = TL_COLOUR_HALFTONE,
         .bDeviceBits = 1,
         .lDevicePixels = 1700,
         .wDeviceYRes = 200,
         .blResolutionChanged = true,
         .dwWorkLineNum = 2200,
         .Expected = {{kStageNearestScale, {1700, 2200, 2550, 3300, 0, 0, 1, 0}}}},
        {.szName = "dynamic line art scales by nearest neighbour",
         .dwHostMode = TL_COLOUR_LINEART_DYNAMIC,
         .bHostBits = 8,
         .dwDeviceMode = TL_COLOUR_LINEART_DYNAMIC,
         .bDeviceBits = 8,
         .lDevicePixels = 1700,
         .wDeviceYRes = 200,
         .blResolutionChanged = true,
         .dwWorkLineNum = 2200,
         .Expected = {{kStageNearestScale, {1700, 2200, 2550, 3300, 0, 0, 8, 0}}}},
        {.szName = "error diffusion scales by nearest neighbour",
         .dwHostMode = TL_COLOUR_ERROR_DIFFUSION,
         .bHostBits = 8,
         .dwDeviceMode = TL_COLOUR_ERROR_DIFFUSION,
         .bDeviceBits = 8,
         .lDevicePixels = 1700,
         .wDeviceYRes = 200,
         .blResolutionChanged = true,
         .dwWorkLineNum = 2200,
         .Expected = {{kStageNearestScale, {1700, 2200, 2550, 3300, 0, 0, 8, 0}}}},
        {.szName = "an unknown length scales by the resolution ratio",
         .lDevicePixels = 5100,
         .wDeviceYRes = 600,
         .blResolutionChanged = true,
         .dwWorkLineNum = kUnknown,
         .Expected = {{kStageBiLinearScale, {5100, 0, 2550, 0, 300, 600, 24, 1}}}},
        {.szName = "the scale starts from the cut width",
         .lDevicePixels = 5104,
         .wDeviceYRes = 600,
         .dwCutLeft = 1,
         .dwCutRight = 3,
         .blResolutionChanged = true,
         .dwWorkLineNum = 6600,
         .Expected = {{kStageCutImage, {1, 0, 5104, 1, 3, 0}},
                      {kStageBiLinearScale, {5100, 6600, 2550, 3300, 0, 0, 24, 0}}}},
        {.szName = "every step",
         .pFeatures = kDriverHalftone,
         .dwHostMode = TL_COLOUR_HALFTONE,
         .bHostBits = 1,
         .lHostBytesPerLine = 320,
         .bDitherIndex = 3,
         .dwDeviceMode = 0x1000004,
         .bDeviceBits = 16,
         .lDevicePixels = 5104,
         .wDeviceYRes = 600,
         .dwCutRight = 4,
         .blResolutionChanged = true,
         .dwWorkLineNum = 6604,
         .dwAddedLines = 4,
         .Expected = {{kStageCutImage, {0, 0, 5104, 0, 4, 0}},
                      {kStageBiLinearScale, {5100, 6600, 2550, 3300, 0, 0, 16, 0}},
                      {kStageTrestleYCC422ToC24, {2550, 0}},
                      {kC2G, {2550, 0}},
                      {kStageG8ToHalftone, {2550, 0, 2}},
                      {kStageModifyWidth, {318, 320, 0}}}},
    };
    for (const PageCase& c : cases) {
        SCOPED_TRACE(c.szName);
        // A new model for each case, so no record or count of the previous case can hide a field
        // the builder did not set.
        ListModel<> m(c.pFeatures);
        SetUpRecords(m.Model, c);
        // Only the page builder runs. It reads the sets and cuts stored just before, and the item
        // for its weights, so SetUpRecords has to come first.
        m.Model.InitializeImageVariables(m.Item.get());
        ExpectStageList(m.Model, kStageListPageFront, c.Expected);
        // The front and the rear share one list, so both kinds must give the same stages.
        ExpectStageList(m.Model, kStageListPageRear, c.Expected);
        // The base model has no IR/UV list.
        u32 count = 99;
        // The count starts at 99 and the base has to write an answer, even though it has nothing
        // to list.
        CImageProcess_InitializeParameter* list = nullptr;
        EXPECT_EQ(m.Model.GetIRUVImageProcessVariable(&count, &list), 0u);
    }
}

// The values a background list depends on; cuts, added lines and the page length are left at the
// defaults of PageCase. The default width of 2555 is a multiple of both 7 and 5, so a case in
// colour or grey that keeps it needs no scale.
struct BackgroundCase {
    const char* szName = "";
    // By default the width follows the device's pixels. The cases with kNoFeatures use the area
    // width instead, which is why one of them expects 2590 although the device's line is 2555.
    const Device_Features* pFeatures = kDeviceWidth;
    u32 dwHostMode = TL_COLOUR_COLOUR;
    u8 bHostBits = 24;
    i32 lHostPixels = 2555;
    u16 wHostCompression = 0;
    u8 bDitherIndex = 0;
    u32 dwDeviceMode = TL_COLOUR_COLOUR;
    u8 bDeviceBits = 24;
    i32 lDevicePixels = 2555;
    // Turns the area width into pixels: 2592 at 600 dpi is 5184, cut down to 5180 on the boundary
    // of 7.
    u16 wDeviceXRes = 300;
    std::vector<ExpectedStage> Expected = {};
};

constexpr u32 kUnpack = kStageBackgroundColorUnpack;

// The width is cut down to its boundary first, and a scale is added only if the result differs
// from the host's width. 2560 colour pixels become 2555 and scale to 2550; 2555 pixels in a JPEG
// mode become 2544. After that come the depth conversions, or the unpack stage where the host
// wants 24-bit colour. K5 YCC is expected here for compression 0, and 0x0102 gives grey, whereas
// the page list makes it for 0x0102.
TEST(BackgroundStageList, ParameterSetsGiveTheirStagesInOrder) {
    // Four background lines; colour pixels align to 7, grey to 5, line art
    // to 3, a mode with a format byte to 16.
    const BackgroundCase cases[] = {
        {.szName = "colour of the background's width", .Expected = {{kUnpack, {2555}}}},
        {.szName = "colour narrower than the device's line",
         .lHostPixels = 2550,
         .lDevicePixels = 2560,
         .Expected = {{kStageNearestScale, {2555, 4, 2550, 4, 0, 0, 24, 0}}, {kUnpack, {2550}}}},
        {.szName = "the full line at 300 dpi",
         .pFeatures = kNoFeatures,
         .lHostPixels = 2590,
         .Expected = {{kUnpack, {2590}}}},
        {.szName = "the full line at 600 dpi",
         .pFeatures = kNoFeatures,
         .lHostPixels = 5100,
         .lDevicePixels = 5100,
         .wDeviceXRes = 600,
         .Expected = {{kStageNearestScale, {5180, 4, 5100, 4, 0, 0, 24, 0}}, {kUnpack, {5100}}}},
        {.szName = "grey 8 from colour",
         .dwHostMode = TL_COLOUR_GREY,
         .bHostBits = 8,
         .Expected = {{kC2G, {2555, 0}}}},
        {.szName = "grey 16 from colour",
         .dwHostMode = TL_COLOUR_GREY,
         .bHostBits = 16,
         .Expected = {{kStageC24ToG16, {2555, 0}}}},
        {.szName = "K5 YCC from colour",
         .dwHostMode = 0x1000004,
         .bHostBits = 12,
         .Expected = {{kStageC24ToK5YCC, {2555}}}},
        {.szName = "K5 YCC with a compression is grey",
         .dwHostMode = 0x1000004,
         .bHostBits = 12,
         .wHostCompression = 0x0102,
         .Expected = {{kC2G, {2555, 0}}}},
        {.szName = "line art from colour",
         .dwHostMode = TL_COLOUR_LINEART,
         .bHostBits = 1,
         .Expected = {{kC2G, {2555, 0}}, {kStageG8ToLineart, {2555, 128}}}},
        {.szName = "line art from grey",
         .dwHostMode = TL_COLOUR_LINEART,
         .bHostBits = 1,
         .lHostPixels = 2550,
         .dwDeviceMode = TL_COLOUR_GREY,
         .bDeviceBits = 8,
         .lDevicePixels = 2550,
         .Expected = {{kStageG8ToLineart, {2550, 128}}}},
        {.szName = "halftone from grey",
         .dwHostMode = TL_COLOUR_HALFTONE,
         .bHostBits = 1,
         .bDitherIndex = 2,
         .dwDeviceMode = TL_COLOUR_GREY,
         .bDeviceBits = 8,
         .lDevicePixels = 2555,
         .Expected = {{kStageG8ToHalftone, {2555, 0, 9}}}},
        {.szName = "a dither index past the count",
         .dwHostMode = TL_COLOUR_HALFTONE,
         .bHostBits = 1,
         .bDitherIndex = 4,
         .Expected = {{kC2G, {2555, 0}}}},
        {.szName = "device JPEG colour is colour",
         .lHostPixels = 2560,
         .dwDeviceMode = 0x4000004,
         .lDevicePixels = 2560,
         .Expected = {{kUnpack, {2560}}}},
        {.szName = "device JPEG aligns to 16",
         .lHostPixels = 2550,
         .dwDeviceMode = 0x3000004,
         .lDevicePixels = 2555,
         .Expected = {{kStageNearestScale, {2544, 4, 2550, 4, 0, 0, 24, 0}}, {kUnpack, {2550}}}},
        {.szName = "device JPEG grey to line art",
         .dwHostMode = TL_COLOUR_LINEART,
         .bHostBits = 1,
         .lHostPixels = 2544,
         .dwDeviceMode = 0x6000002,
         .bDeviceBits = 8,
         .Expected = {{kStageG8ToLineart, {2544, 128}}}},
        {.szName = "JBIG line art from grey",
         .dwHostMode = 0x7000000,
         .bHostBits = 1,
         .lHostPixels = 2550,
         .dwDeviceMode = TL_COLOUR_GREY,
         .bDeviceBits = 8,
         .lDevicePixels = 2550,
         .Expected = {{kStageG8ToLineart, {2550, 128}}}},
        {.szName = "JBIG halftone from grey",
         .dwHostMode = 0x7000001,
         .bHostBits = 1,
         .lHostPixels = 2550,
         .bDitherIndex = 1,
         .dwDeviceMode = TL_COLOUR_GREY,
         .bDeviceBits = 8,
         .lDevicePixels = 2550,
         .Expected = {{kStageG8ToHalftone, {2550, 0, 4}}}},
        {.szName = "JPEG colour for the host is unpacked",
         .dwHostMode = 0x4000004,
         .lHostPixels = 2560,
         .dwDeviceMode = 0x4000004,
         .lDevicePixels = 2560,
         .Expected = {{kUnpack, {2560}}}},
        {.szName = "the same depth converts nothing", .dwHostMode = TL_COLOUR_INFRARED, .bHostBits = 24},
    };
    for (const BackgroundCase& c : cases) {
        SCOPED_TRACE(c.szName);
        ListModel<> m(c.pFeatures);
        // Fields not named keep the PageCase defaults. The quality mode is therefore on, and the
        // background still scales by nearest neighbour, unlike a colour page. The X resolution is
        // passed as wDeviceYRes because SetUpRecords uses that one value for both directions.
        PageCase page{.dwHostMode = c.dwHostMode,
                      .bHostBits = c.bHostBits,
                      .lHostPixels = c.lHostPixels,
                      .wHostCompression = c.wHostCompression,
                      .bDitherIndex = c.bDitherIndex,
                      .dwDeviceMode = c.dwDeviceMode,
                      .bDeviceBits = c.bDeviceBits,
                      .lDevicePixels = c.lDevicePixels,
                      .wDeviceYRes = c.wDeviceXRes};
        SetUpRecords(m.Model, page);
        // The page builder is not run first, so the background list must not depend on anything
        // the page list leaves behind.
        m.Model.InitializeBackgroundVariables(m.Item.get());
        ExpectStageList(m.Model, kStageListBackgroundFront, c.Expected);
        // The rear background uses the same list as the front one.
        ExpectStageList(m.Model, kStageListBackgroundRear, c.Expected);
    }
}

TEST(BackgroundStageList, TheAreaWidthTimesTheResolutionPassesThirtyTwoBits) {
    // 24,000 inches at 600 dpi: the full line is 14,400,000 pixels, cut to
    // the colour boundary of 7.
    ListModel<> m(kNoFeatures);
    // Replaces the record the constructor stored. The width is 7,200,000, and times 600 it is
    // 4,320,000,000, which is more than 32 bits hold. A 32-bit product would wrap to 25,032,704
    // and give a width of 83,440. The 64-bit one gives 14,400,000 after the division by 300, and
    // 14,399,994 on the boundary of 7.
    ASSERT_TRUE(StoreListInquiry(m.Model, 24000 * 300));
    // The host keeps its default 2550 colour pixels, so the list is one large scale followed by
    // the unpack stage.
    SetUpRecords(m.Model, PageCase{.wDeviceYRes = 600});
    m.Model.InitializeBackgroundVariables(m.Item.get());
    ExpectStageList(m.Model, kStageListBackgroundFront,
                    {{kStageNearestScale, {14399994, 4, 2550, 4, 0, 0, 24, 0}}, {kUnpack, {2550}}});
}

// Builds the page list, then the background list, then a second page list on one model. After each
// step it checks that the other list's records still hold their values, since all of them live in
// the same block.
TEST(StageLists, EachListKeepsItsOwnRecords) {
    ListModel<> m(kDeviceWidth);
    // Grey 8 from colour at another resolution: both lists scale and convert.
    PageCase c{.dwHostMode = TL_COLOUR_GREY,
               .bHostBits = 8,
               .lDevicePixels = 5100,
               .wDeviceYRes = 600,
               .blResolutionChanged = true,
               .dwWorkLineNum = 6600};
    SetUpRecords(m.Model, c);
    m.Model.InitializeImageVariables(m.Item.get());
    ASSERT_EQ(m.Model.dwImageStageCount, 2u);
    // Taken after the page list and before the background list, and compared once both exist. It
    // covers the block from its start up to the background's area.
    std::vector<u8> pageBytes(m.Model.pStageParameterBlock.get(),
                              m.Model.pStageParameterBlock.get() + kBackgroundStageRecordsOffset);
    m.Model.InitializeBackgroundVariables(m.Item.get());
    ASSERT_EQ(m.Model.dwBackgroundStageCount, 2u);
    for (u32 i = 0; i < 2; ++i) {
        // The two lists hold the same kinds of stage here, so a builder using the wrong area would
        // give equal addresses.
        EXPECT_NE(m.Model.ImageStages[i].pParameter, m.Model.BackgroundStages[i].pParameter) << i;
    }
    EXPECT_EQ(0, std::memcmp(pageBytes.data(), m.Model.pStageParameterBlock.get(), pageBytes.size()))
        << "building the background list changed a page record";
    // The page scales its full 5100 pixels, bilinearly. The background scales from 5096, the
    // nearest multiple of 7 below, by nearest neighbour and over 4 lines.
    EXPECT_EQ(KeyFields(kStageBiLinearScale, m.Model.ImageStages[0].pParameter),
              (std::vector<u32>{5100, 6600, 2550, 3300, 0, 0, 24, 0}));
    EXPECT_EQ(KeyFields(kStageNearestScale, m.Model.BackgroundStages[0].pParameter),
              (std::vector<u32>{5096, 4, 2550, 4, 0, 0, 24, 0}));

    // A second page list over the first: fields the first set and the
    // second does not are cleared, and the count shrinks.
    PageCase next{};
    // One byte more than the 7650 of the default colour line, so the new list has a single stage
    // that pads each line.
    next.lHostBytesPerLine = 7651;
    SetUpRecords(m.Model, next);
    m.Model.InitializeImageVariables(m.Item.get());
    ASSERT_EQ(m.Model.dwImageStageCount, 1u);
    EXPECT_EQ(m.Model.ImageStages[0].dwStageId, u32{kStageModifyWidth});
    // This entry held the grey conversion of the first list; clearing it keeps the count and the
    // pointers in agreement.
    EXPECT_EQ(m.Model.ImageStages[1].pParameter, nullptr);
    // No list entry points at the scale record any more, so it is found by its fixed place in the
    // block. Its source width was 5100, and 0 shows that the builder clears the page records
    // before it fills in the new ones.
    const auto* scale = reinterpret_cast<const CImageProcess_Parameter_Scale*>(
        m.Model.pStageParameterBlock.get() + kPageStageRecordsOffset + offsetof(CPageStageRecords, Scale));
    EXPECT_EQ(scale->dwSrcWidth, 0u);
    // The background list is untouched by it.
    EXPECT_EQ(KeyFields(kStageNearestScale, m.Model.BackgroundStages[0].pParameter),
              (std::vector<u32>{5096, 4, 2550, 4, 0, 0, 24, 0}));
}

// A model whose slot 18 is the model derivation: halftone is scanned as grey
// (feature 30) and 250 dpi is scanned at 300.
class CSnappingModel : public CScanner {
public:
    // The list has to reach the base constructor, as the model derivation and both list builders
    // ask for features.
    explicit CSnappingModel(const Device_Features* list) : CScanner(list) {}
    // Replaces the base derivation with the one driven by rules. TransformScanParameter calls it
    // before the two list builders, so the lists see the mode and resolution it chose.
    void InitializeNewScanParameter() override { InitializeModelScanParameter(kRules); }

    // These X resolutions are scanned as the host asks. 250 is not among them and goes to the snap
    // list, whose first entry gives 300 x 300.
    static constexpr u16 kKept[] = {200, 300, 600};
    static constexpr CResolutionSnap kSnaps[] = {{300, 300, 300}, {0xFFFF, 600, 600}};
    // The rules refer to the two arrays above, which are static, so they stay valid for as long as
    // any model uses them.
    static constexpr CModelScanRules kRules = {.KeptXRes = kKept, .Snaps = kSnaps};
};

const Device_Features kSnappingFeatures[] = {DF_HALFTONE_BY_DRIVER, DF_BACKGROUND_LINES,
                                             DF_BACKGROUND_DEVICE_WIDTH, DF_END_OF_LIST};

// Unlike the tests above, nothing is written into the device's set here. Both lists come from the
// host's record through the whole derivation, twice on one model, so the second job also has to
// replace the first one's lists.
TEST(StageLists, TheJobStartDerivationBuildsBothLists) {
    ListModel<CSnappingModel> m(kSnappingFeatures);

    // Halftone scanned as grey at the host's resolution: the page list is
    // the halftone stage only; the background is grey made halftone, on
    // the grey boundary (2550 is a multiple of 5).
    SCANPARAMETER_UNION host = HostRecord();
    host.ScanMode = TL_COLOUR_HALFTONE;
    host.BitsPerPixel = 1;
    // 318 whole bytes, which is also the line width the builder computes for 2550 pixels at 1 bit,
    // so no width stage follows the halftone.
    host.BytesPerLine = 2550 / 8;
    // The model uses the built-in patterns, where index 4 is pattern 3. The inquiry's list of
    // three entries would have given no stage.
    host.DitherIndex = 4;
    m.Transform(host);
    ExpectStageList(m.Model, kStageListPageFront, {{kStageG8ToHalftone, {2550, 0, 3}}});
    ExpectStageList(m.Model, kStageListBackgroundFront, {{kStageG8ToHalftone, {2550, 0, 3}}});

    // 250 dpi colour of unknown length, scanned at 300: the page scales
    // back by the resolution ratio. The width at 300 dpi is 2550 pixels,
    // 2555 on the colour boundary.
    host = HostRecord();
    host.XRes = 250;
    host.YRes = 250;
    // 2125 pixels at 250 dpi are 8.5 inches, which is 2550 pixels at 300 dpi and 2555 once rounded
    // up to a multiple of 7.
    host.PixelNum = 2125;
    host.BytesPerLine = 2125 * 3;
    // With the line count unknown the scale record has lengths of 0 and takes the ratio 250 to 300
    // instead.
    host.LineNum = TL_LINENUM_UNKNOWN;
    host.Length = -1;
    m.Transform(host);
    ExpectStageList(m.Model, kStageListPageRear,
                    {{kStageBiLinearScale, {2555, 0, 2125, 0, 250, 300, 24, 1}}});
    // The background starts from the same 2555 pixels but has a line count of its own. It
    // therefore scales by lengths, 1 line to 1, even though the page's length is unknown.
    ExpectStageList(m.Model, kStageListBackgroundRear,
                    {{kStageNearestScale, {2555, 1, 2125, 1, 0, 0, 24, 0}}, {kUnpack, {2125}}});
}

TEST(StageLists, TheRegisteredModelBuildsTheBaseLists) {
    ListModel<CKR410> m;
    // Colour as asked, of the background's width: nothing for the page,
    // the colour unpack for the background.
    SCANPARAMETER_UNION host = HostRecord();
    // 2555 is 7 times 365, so the width already lies on the colour boundary and neither a padding
    // cut nor a scale is needed.
    host.PixelNum = 2555;
    host.BytesPerLine = 2555 * 3;
    m.Transform(host);
    ExpectStageList(m.Model, kStageListPageFront, {});
    ExpectStageList(m.Model, kStageListBackgroundFront, {{kUnpack, {2555}}});
    u32 count = 99;
    CImageProcess_InitializeParameter* list = nullptr;
    EXPECT_EQ(m.Model.GetIRUVImageProcessVariable(&count, &list), 0u);
}

// The IR/UV list (the infrared and ultraviolet models) holds the expected
// stages, its records in its own area of the block.
void ExpectIRUVList(CScanner& model, const std::vector<ExpectedStage>& expected) {
    u32 count = 99;
    CImageProcess_InitializeParameter* list = nullptr;
    EXPECT_EQ(model.GetIRUVImageProcessVariable(&count, &list), expected.size());
    ExpectList(model, count, list, expected, kIRUVStageRecordsOffset, kStageRecordsEnd);
}

// A case of the infrared and ultraviolet models' lists: the page case and
// the IR/UV list it gives.
struct IRUVPageCase {
    // The page list is in Page.Expected. Planes is the list for the infrared and ultraviolet
    // planes; left empty, it means that the model must report a count of 0.
    PageCase Page;
    std::vector<ExpectedStage> Planes = {};
};

// The top byte 8 marks the infrared plane on top of the plain mode, 2 for grey and 4 for colour.
// The cases with both planes use 0xA there.
constexpr u32 kGreyIR = 0x8000002;
constexpr u32 kColourIR = 0x8000004;

// A host mode from a device mode, and the page list they give.
PageCase Modes(const char* name, u32 hostMode, u8 hostBits, u32 deviceMode, u8 deviceBits,
               std::vector<ExpectedStage> expected = {}) {
    // Everything not named stays at the PageCase defaults, which are 2550 pixels at 300 dpi on
    // both sides with no cut. The result can be passed on through At600 and With.
    return {.szName = name,
            .dwHostMode = hostMode,
            .bHostBits = hostBits,
            .dwDeviceMode = deviceMode,
            .bDeviceBits = deviceBits,
            .Expected = std::move(expected)};
}

// The same scanned at 600 dpi, pixels wide, and scaled back to 300.
PageCase At600(PageCase c, i32 pixels = 5100) {
    c.lDevicePixels = pixels;
    c.wDeviceYRes = 600;
    c.blResolutionChanged = true;
    // 6600 is twice the host's 3300 lines. An unknown length set earlier is kept, so the
    // unknown-length case can apply With first and At600 around it.
    c.dwWorkLineNum = c.dwWorkLineNum == kUnknown ? kUnknown : 6600;
    return c;
}

// Takes a plain function pointer, so the lambdas must not capture anything. The compiler cannot
// deduce T from a lambda, which is why the calls spell out With<PageCase>; the conversion to a
// pointer then happens by itself.
template <typename T> T With(T c, void (*change)(T&)) {
    change(c);
    return c;
}

// The page list cuts, scales and converts. The IR/UV list gets the same cut and scale at 8 bits
// and no conversion, so it is empty when the page needs neither. Colour becomes grey only if both
// sides carry the same planes: grey with infrared from colour with both planes converts nothing.
// Error diffusion does get a stage here, which the base leaves out.
TEST(IRUVStageLists, TheInfraredModelsBuildThePageAndTheIRUVList) {
    // The scale of a 600-dpi page of 5100 pixels back to the host's
    // 2550 x 3300, by its id, depth and vertical rule.
    const auto scale = [](u32 id, u32 bits, bool byRate) {
        // By ratio, the lengths are 0 and the fraction is 300 over 600. By length, 6600 device
        // lines become 3300 and the fraction stays 0. A continuous batch uses the ratio even
        // though its case has a known line count; adding the page-mode flag brings the lengths
        // back.
        return byRate ? ExpectedStage{id, {5100, 0, 2550, 0, 300, 600, bits, 1}}
                      : ExpectedStage{id, {5100, 6600, 2550, 3300, 0, 0, bits, 0}};
    };
    const u32 bi = kStageBiLinearScale;
    const IRUVPageCase cases[] = {
        {With<PageCase>(
            Modes("grey with infrared from colour with it", kGreyIR, 8, kColourIR, 24, {{kC2G, {2550, 2}}}),
            [](PageCase& c) { c.bColorFilter = 2; })},
        {Modes("grey with both planes from colour with them", 0xA000002, 8, 0xA000004, 24,
               {{kC2G, {2550, 0}}})},
        {Modes("infrared alone keeps the colour page", TL_COLOUR_INFRARED, 8, kColourIR, 24)},
        {Modes("other pairs convert nothing", kGreyIR, 8, 0xA000004, 24)},
        {Modes("line art from grey", TL_COLOUR_LINEART, 1, TL_COLOUR_GREY, 8,
               {{kStageG8ToLineart, {2550, 128}}})},
        {With<PageCase>(Modes("halftone from grey", TL_COLOUR_HALFTONE, 1, TL_COLOUR_GREY, 8,
                              {{kStageG8ToHalftone, {2550, 0, 9}}}),
                        [](PageCase& c) { c.bDitherIndex = 2; })},
        // The index is not compared with the list's count; past the record
        // the device sent it reads pattern 0.
        {With<PageCase>(Modes("an index past the list still gets a stage", TL_COLOUR_HALFTONE, 1,
                              TL_COLOUR_GREY, 8, {{kStageG8ToHalftone, {2550, 0, 0}}}),
                        [](PageCase& c) { c.bDitherIndex = 200; })},
        {Modes("error diffusion from grey", TL_COLOUR_ERROR_DIFFUSION, 1, TL_COLOUR_GREY, 8,
               {{kStageG8ToErrorDiffusion, {2550}}})},
        {At600(Modes("scaled back, the planes at 8 bits", kGreyIR, 8, kColourIR, 24,
                     {scale(bi, 24, false), {kC2G, {2550, 0}}})),
         {scale(bi, 8, false)}},
        {With<PageCase>(At600(Modes("a continuous batch scales by the resolution ratio", TL_COLOUR_COLOUR, 24,
                                    kColourIR, 24, {scale(bi, 24, true)})),
                        [](PageCase& c) { c.wCtrlMode = TL_CTRL_CONTINUOUS; }),
         {scale(bi, 8, true)}},
        {With<PageCase>(At600(Modes("continuous page mode is no batch", TL_COLOUR_COLOUR, 24, kColourIR, 24,
                                    {scale(bi, 24, false)})),
                        [](PageCase& c) { c.wCtrlMode = TL_CTRL_CONTINUOUS | TL_CTRL_PAGE_MODE; }),
         {scale(bi, 8, false)}},
        {At600(With<PageCase>(Modes("an unknown length scales by the ratio", TL_COLOUR_COLOUR, 24, kColourIR,
                                    24, {scale(bi, 24, true)}),
                              [](PageCase& c) { c.dwWorkLineNum = kUnknown; })),
         {scale(bi, 8, true)}},
        {At600(Modes("line art scales by nearest neighbour", TL_COLOUR_LINEART, 1, TL_COLOUR_LINEART, 1,
                     {{kStageNearestScale, {5104, 6600, 2550, 3300, 0, 0, 1, 0}}}),
               5104),
         {{kStageNearestScale, {5104, 6600, 2550, 3300, 0, 0, 8, 0}}}},
        {With<PageCase>(At600(Modes("and so does every mode with the quality mode off", TL_COLOUR_COLOUR, 24,
                                    kColourIR, 24, {scale(kStageNearestScale, 24, false)})),
                        [](PageCase& c) { c.blQuality = false; }),
         {scale(kStageNearestScale, 8, false)}},
        // The alignment's padding is cut from the colour page and from the
        // planes, so that both reach the host's width.
        {With<PageCase>(Modes("the padding cut from the page and the planes", kGreyIR, 8, kColourIR, 24,
                              {{kStageCutImage, {1, 0, 2555, 0, 5, 0}}, {kC2G, {2550, 0}}}),
                        [](PageCase& c) {
                            // The host's 2550 pixels plus 5 of padding. The colour page is cut as
                            // colour and the planes as 8-bit data, with the same counts, so that
                            // both end at 2550.
                            c.lDevicePixels = 2555;
                            c.dwCutRight = 5;
                        }),
         {{kStageCutImage, {0, 0, 2555, 0, 5, 0}}}},
        {With<PageCase>(Modes("a wider host line", kGreyIR, 8, kColourIR, 24,
                              {{kC2G, {2550, 0}}, {kStageModifyWidth, {2550, 2553, 0}}}),
                        [](PageCase& c) { c.lHostBytesPerLine = 2553; })},
    };
    for (const IRUVPageCase& c : cases) {
        SCOPED_TRACE(c.Page.szName);
        // No features are set, so the expected stages follow from the model class and the
        // parameter sets alone.
        ListModel<CKR330UV> m(kNoFeatures);
        SetUpRecords(m.Model, c.Page);
        m.Model.FWScanParameter.CtrlMode = c.Page.wCtrlMode;
        m.Model.InitializeImageVariables(m.Item.get());
        ExpectStageList(m.Model, kStageListPageFront, c.Page.Expected);
        // One call to InitializeImageVariables fills this list together with the page list; no
        // separate builder is called for it.
        ExpectIRUVList(m.Model, c.Planes);
        // Every cut in these cases is one the cut stage can make, so the flag that would refuse
        // the job must stay clear.
        EXPECT_EQ(m.Model.blUnavailableCut, 0);
    }
}

// The differences from the base are in the conversions: 24-bit colour stays packed, line art is
// not made from colour by way of grey, and infrared counts as grey. The widths follow the same
// rule as before: 2555 pixels with a format byte become 2544, which equals a host line of 2544 and
// needs a scale to 2550. Unlike this model's page list, a dither index of 4 is compared with the
// three patterns and adds no stage.
TEST(IRUVStageLists, TheBackgroundConvertsByModeClassWithoutUnpacking) {
    // Host mode, depth, pixels and dither index; device mode, depth and
    // pixels; the list. Modes with a format byte align the background to 16.
    const struct {
        const char* szName;
        u32 dwHostMode;
        u8 bHostBits;
        i32 lHostPixels;
        u8 bDitherIndex;
        u32 dwDeviceMode;
        u8 bDeviceBits;
        i32 lDevicePixels;
        std::vector<ExpectedStage> Expected;
    } cases[] = {
        {"colour with infrared is colour, not unpacked", kColourIR, 24, 2544, 0, kColourIR, 24, 2555, {}},
        {"grey with infrared from colour with it",
         kGreyIR,
         8,
         2544,
         0,
         kColourIR,
         24,
         2555,
         {{kC2G, {2544, 0}}}},
        {"infrared counts as grey",
         TL_COLOUR_INFRARED,
         8,
         2550,
         0,
         kColourIR,
         24,
         2555,
         {{kStageNearestScale, {2544, 4, 2550, 4, 0, 0, 24, 0}}, {kC2G, {2550, 0}}}},
        {"colour as asked is not unpacked", TL_COLOUR_COLOUR, 24, 2555, 0, TL_COLOUR_COLOUR, 24, 2555, {}},
        {"line art from grey",
         TL_COLOUR_LINEART,
         1,
         2555,
         0,
         TL_COLOUR_GREY,
         8,
         2555,
         {{kStageG8ToLineart, {2555, 128}}}},
        {"halftone from grey",
         TL_COLOUR_HALFTONE,
         1,
         2555,
         2,
         TL_COLOUR_GREY,
         8,
         2555,
         {{kStageG8ToHalftone, {2555, 0, 9}}}},
        {"the background compares the index with the count",
         TL_COLOUR_HALFTONE,
         1,
         2555,
         4,
         TL_COLOUR_GREY,
         8,
         2555,
         {}},
        {"line art is not made from colour", TL_COLOUR_LINEART, 1, 2544, 0, kColourIR, 24, 2555, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        // The width comes from the device's pixels, so the 2555 of the cases is what gets cut down
        // to the boundary.
        ListModel<CKR330UV> m(kDeviceWidth);
        PageCase page = Modes(c.szName, c.dwHostMode, c.bHostBits, c.dwDeviceMode, c.bDeviceBits);
        // Modes leaves the widths at 2550 and the dither index at 0, so the values of the case are
        // filled in before the records are stored.
        page.lHostPixels = c.lHostPixels;
        page.bDitherIndex = c.bDitherIndex;
        page.lDevicePixels = c.lDevicePixels;
        SetUpRecords(m.Model, page);
        m.Model.InitializeBackgroundVariables(m.Item.get());
        ExpectStageList(m.Model, kStageListBackgroundFront, c.Expected);
    }
}

// 8-bit grey and 24-bit colour are counted in pixels, every other accepted depth in bytes. At 16
// bits, 2555 pixels with cuts of 2 and 3 give 5110, 4 and 6. At 48 bits a pixel is 6 bytes, so
// cuts of 1 and 4 give 6 and 24. A cut of 4 pixels at 1 bit, or of 5 at 4 bits, ends inside a byte
// and gets no record.
TEST(PageStageList, TheCutIsSizedInBytesOfTheDevicesPixels) {
    // The host's and the device's mode and depth; the device's pixels and
    // the cuts, the host's pixels those between them; the cut record
    // (blColor, blDelayCutTop, Pixel, dwCutLeft, dwCutRight, dwCutTop), none
    // for a cut the stage cannot make, which is left out and refused at
    // job start.
    const struct {
        const char* szName;
        u32 dwMode;
        u8 bBits;
        i32 lDevicePixels;
        u32 dwCutLeft;
        u32 dwCutRight;
        std::vector<u32> Record;
    } cases[] = {
        {"grey 8 in pixels", TL_COLOUR_GREY, 8, 2555, 2, 3, {0, 0, 2555, 2, 3, 0}},
        {"grey 16 in bytes", TL_COLOUR_GREY, 16, 2555, 2, 3, {0, 0, 5110, 4, 6, 0}},
        {"colour 24 in pixels of three bytes", TL_COLOUR_COLOUR, 24, 2555, 0, 5, {1, 0, 2555, 0, 5, 0}},
        {"colour 48 in bytes", TL_COLOUR_COLOUR, 48, 2555, 1, 4, {0, 0, 15330, 6, 24, 0}},
        {"colour with the extra planes is colour", kColourIR, 24, 2555, 0, 5, {1, 0, 2555, 0, 5, 0}},
        {"1-bit in whole bytes", TL_COLOUR_LINEART, 1, 2560, 8, 8, {0, 0, 320, 1, 1, 0}},
        {"1-bit, not whole bytes", TL_COLOUR_LINEART, 1, 2556, 0, 4, {}},
        {"4-bit grey, half a byte", TL_COLOUR_GREY, 4, 2555, 0, 5, {}},
        {"YCC 4:2:0 shares bytes between pixels", 0x2000004, 12, 2556, 0, 6, {}},
        {"cuts wider than the line", TL_COLOUR_GREY, 8, 8, 5, 5, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        ListModel<> m(kNoFeatures);
        PageCase page = Modes(c.szName, c.dwMode, c.bBits, c.dwMode, c.bBits);
        page.lDevicePixels = c.lDevicePixels;
        // The host's line is what the cuts leave. The last case cuts 10 pixels from a line of 8,
        // and the lower limit of 1 keeps its host width positive.
        page.lHostPixels = std::max<i32>(1, c.lDevicePixels - static_cast<i32>(c.dwCutLeft + c.dwCutRight));
        page.dwCutLeft = c.dwCutLeft;
        page.dwCutRight = c.dwCutRight;
        SetUpRecords(m.Model, page);
        m.Model.InitializeImageVariables(m.Item.get());
        // The flag and the cut record exclude each other: it is 1 exactly where the case has no
        // record.
        EXPECT_EQ(m.Model.blUnavailableCut, c.Record.empty() ? 1 : 0);
        if (c.Record.empty()) {
            // Other stages may still be listed when the cut is left out, so only the absence of a
            // cut stage is checked.
            for (u32 i = 0; i < m.Model.dwImageStageCount; ++i) {
                EXPECT_NE(m.Model.ImageStages[i].dwStageId, u32{kStageCutImage});
            }
            continue;
        }
        ExpectStageList(m.Model, kStageListPageFront, {{kStageCutImage, c.Record}});
        // Two device lines through the cut alone: each keeps its whole
        // pixels between the cuts.
        const u32 pixels = static_cast<u32>(c.lDevicePixels);
        // The division is exact for the accepted cases, because their lines and cuts all end on
        // whole bytes. The rejected ones do not get this far.
        const auto bytes = [&](u32 n) { return n * c.bBits / 8; };
        const u32 line = bytes(pixels);
        // Two lines, so that a stage which lost its place at the end of the first line would give
        // wrong bytes in the second.
        std::vector<u8> device(2 * line);
        for (std::size_t i = 0; i < device.size(); ++i) {
            // Neighbouring bytes differ by 4 or 5, so a cut that is off by one byte changes the
            // result.
            device[i] = static_cast<u8>(i * 31 / 7);
        }
        // Runs the model's own record instead of a copy made for the test, so the units it was
        // written in have to match what the stage expects.
        stagetest::Chain chain({m.Model.ImageStages[0]});
        ASSERT_TRUE(chain.built);
        std::vector<u8> expected;
        for (u32 k = 0; k < 2; ++k) {
            const u8* first = device.data() + k * line;
            // Keeps the bytes from the end of the left cut to the start of the right one. For
            // 16-bit grey these are bytes 4 to 5103 of 5110, which is 5100 bytes or the host's
            // 2550 pixels.
            expected.insert(expected.end(), first + bytes(c.dwCutLeft), first + bytes(pixels - c.dwCutRight));
        }
        EXPECT_EQ(chain.Block(device), expected);
    }
}

} // namespace
