/*
 * Turns an array of stage entries into readable log lines and changes none of them. For an entry
 * the exported function looks the id up in a fixed name table, logs the index with the name, and
 * then passes the untyped record pointer to a switch that casts it according to the id. The id is
 * the sole evidence of a record's type here, so an entry whose id and record do not belong
 * together is read through the wrong structure. Nothing is kept between entries or between calls.
 */
#include "DumpImageProcessVariables.h"

#include <cstddef>

#include "CImageProcess_Parameter.h"
#include "CScanner.h"
#include "dbg.h"

namespace {

// One row of the name table. The lookup goes through the rows one after another, so their order
// does not matter, but the row with kStageTableEnd has to stay last because nothing else stops the
// search.
struct StageName {
    u32 dwStageId;
    // Stored in the row itself, terminating zero included, so a name may have at most 63
    // characters; a longer literal does not compile.
    char szName[64];
};

// Every stage id the driver has a name for, including ids the chain has no
// stage for (0x01 to 0x03, 0x07 to 0x0B, 0x18, 0x19, 0x1B).
const StageName kStageNames[] = {
    {0x01, "Color 48 to Color 24"},
    {0x02, "Color 48 to Gray 16"},
    {0x03, "Color 48 to Gray 8"},
    {0x04, "Color 24 to Color 48"},
    {0x05, "Color 24 to Gray 16"},
    {0x06, "Color 24 to Gray 8"},
    {0x07, "Gray 16 to Color 48"},
    {0x08, "Gray 16 to Color 24"},
    {0x09, "Gray 16 to Gray 8"},
    {0x0A, "Gray 8 to Color 48"},
    {0x0B, "Gray 8 to Color 24"},
    {0x0C, "Gray 8 to Gray 16"},
    {0x0D, "Gray 8 to Lineart"},
    {0x0E, "Gray 8 to Halftone"},
    {0x0F, "Gray 8 to Error Diffusion"},
    {0x10, "K5 YCC to Color 24"},
    {0x11, "Color 24 to K5 YCC"},
    {0x12, "ZE417 Color Pack"},
    {0x13, "Bilinear Scale"},
    {0x14, "Nearest Scale"},
    {0x15, "High Quality Scale up"},
    {0x16, "Cut Image"},
    {0x17, "Line Difference"},
    {0x18, "TL238 Duplex to Face Down"},
    {0x19, "TL238 Duplex to Face Up"},
    {0x1A, "Background Color Unpack"},
    {0x1B, "K5 Shift bug"},
    {0x1C, "Software gamma"},
    {0x1D, "Trestle YCC422 to C24"},
    {0x1E, "Trestle YCC422 to TrueGray"},
    {0x1F, "Trestle Cis Pack"},
    {0x20, "VM6100 RGB Cis Pack"},
    {0x21, "Horizontal Mirror"},
    {0x22, "Left Right Padding"},
    {0x23, "Modify Width"},
    {0xFFFE, "No Processing"},
    {kStageTableEnd, ""},
};

// The record of the named-only ids 0x18, 0x19 and 0x1B: laid out like the
// start of the cut record, its colour flag and then its pixel count.
struct DuplexFaceRecord {
    // One byte, followed by the padding that aligns Pixel; the checks below compare the resulting
    // offsets with those of the cut record.
    u8 blColor;
    u32 Pixel;
};
// If the cut record's layout changes, the build stops here; otherwise the dump of ids 0x18, 0x19
// and 0x1B would silently read its two values from the wrong places.
static_assert(offsetof(DuplexFaceRecord, blColor) == offsetof(CImageProcess_Parameter_CutImage, blColor));
static_assert(offsetof(DuplexFaceRecord, Pixel) == offsetof(CImageProcess_Parameter_CutImage, Pixel));

// Linear search by id. The end row is tested before its id is compared, so asking for
// kStageTableEnd gives null like an unknown id. The result points into the static table: it stays
// valid for the whole run and must not be freed.
const char* StageNameOf(u32 id) {
    for (const StageName* row = kStageNames; row->dwStageId != kStageTableEnd; ++row) {
        if (row->dwStageId == id) {
            return row->szName;
        }
    }
    return nullptr;
}

// Counts and bytes are written with %d, as numbers.
int D(u32 value) {
    // A value from 0x80000000 up shows as negative in the log: 0xFFFFFFFF is written as -1.
    return static_cast<int>(value);
}

// Shared by the records that have a Pixel field, so that the line reads the same for them whatever
// the stage.
void DumpPixel(u32 level, u32 pixel) {
    DbgPrintf(level, " -> Pixel : %d", D(pixel));
}

// Casts the record by id and logs its fields. The record must not be null, which the caller
// checks, and must really be of the type the id stands for, since nothing in the record is tested.
// A new stage with a record needs a case here, or its fields stay out of the log.
void DumpRecord(u32 level, u32 id, const void* record) {
    switch (id) {
    // Ids with a constant are written by name, the ones the chain has no stage for by number. For
    // this group the pixel count is the one value logged.
    case 0x01:
    case kStageC24ToC48:
    case 0x07:
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0B:
    case kStageG8ToG16:
    case kStageG8ToErrorDiffusion:
    case kStageZE417ColorPack:
    case kStageBackgroundColorUnpack:
    case kStageNoProcessing:
        DumpPixel(level, static_cast<const CImageProcess_Parameter_Pixel*>(record)->Pixel);
        break;
    // Four conversions to gray share one record: 0x02 and 0x03 start from 48-bit colour, the two
    // named ones from 24-bit colour.
    case 0x02:
    case 0x03:
    case kStageC24ToG16:
    case kStageC24ToG8: {
        auto* p = static_cast<const CImageProcess_Parameter_ColorToGray*>(record);
        DumpPixel(level, p->Pixel);
        // Written with three decimals, so the log is rounded: a coefficient of 0.2126 shows as
        // 0.213.
        DbgPrintf(level, " -> CofficientR : %.3f", p->CofficientR);
        DbgPrintf(level, " -> CofficientG : %.3f", p->CofficientG);
        DbgPrintf(level, " -> CofficientB : %.3f", p->CofficientB);
        DbgPrintf(level, " -> ColorFilter : %d", p->ColorFilter);
        break;
    }
    case kStageG8ToLineart: {
        auto* p = static_cast<const CImageProcess_Parameter_G8ToLineart*>(record);
        DumpPixel(level, p->Pixel);
        DbgPrintf(level, " -> bThreshold : %d", p->bThreshold);
        break;
    }
    case kStageG8ToHalftone: {
        auto* p = static_cast<const CImageProcess_Parameter_G8ToHalftone*>(record);
        DumpPixel(level, p->Pixel);
        DbgPrintf(level, " -> blCustomHalftoneTable : %d", p->blCustomHalftoneTable);
        DbgPrintf(level, " -> bTableIndex : %d", p->bTableIndex);
        break;
    }
    // Both conversions from YCC to 24-bit colour use one record, gamma flag included. The opposite
    // direction has a record type of its own and logs no gamma flag.
    case kStageK5YCCToC24:
    case kStageTrestleYCC422ToC24: {
        auto* p = static_cast<const CImageProcess_Parameter_YCCToC24*>(record);
        DumpPixel(level, p->Pixel);
        DbgPrintf(level, " -> fYCCRPart : %.3f", p->fYCCRPart);
        DbgPrintf(level, " -> fYCCGPart : %.3f", p->fYCCGPart);
        DbgPrintf(level, " -> fYCCBPart : %.3f", p->fYCCBPart);
        DbgPrintf(level, " -> blApplyGamma : %d", p->blApplyGamma);
        break;
    }
    case kStageC24ToK5YCC: {
        auto* p = static_cast<const CImageProcess_Parameter_C24ToK5YCC*>(record);
        DumpPixel(level, p->Pixel);
        DbgPrintf(level, " -> fYCCRPart : %.3f", p->fYCCRPart);
        DbgPrintf(level, " -> fYCCGPart : %.3f", p->fYCCGPart);
        DbgPrintf(level, " -> fYCCBPart : %.3f", p->fYCCBPart);
        break;
    }
    // The three scalers differ in method but take the same record, so a change to that structure
    // affects the dump of all three.
    case kStageBiLinearScale:
    case kStageNearestScale:
    case kStageHighQualityScaleUp: {
        auto* p = static_cast<const CImageProcess_Parameter_Scale*>(record);
        DbgPrintf(level, " -> dwSrcWidth : %d", D(p->dwSrcWidth));
        DbgPrintf(level, " -> dwSrcLength : %d", D(p->dwSrcLength));
        DbgPrintf(level, " -> dwDestWidth : %d", D(p->dwDestWidth));
        DbgPrintf(level, " -> dwDestLength : %d", D(p->dwDestLength));
        // The two parts are logged as a fraction and not divided: {2, 3} gives "2/3", which loses
        // no precision and cannot divide by zero.
        DbgPrintf(level, " -> dwYRateFraction : %d/%d", D(p->dwYRateFraction[0]), D(p->dwYRateFraction[1]));
        DbgPrintf(level, " -> dwBitsPerPixel : %d", D(p->dwBitsPerPixel));
        break;
    }
    case kStageCutImage: {
        auto* p = static_cast<const CImageProcess_Parameter_CutImage*>(record);
        DumpPixel(level, p->Pixel);
        DbgPrintf(level, " -> blColor : %d", p->blColor);
        DbgPrintf(level, " -> blDelayCutTop : %d", p->blDelayCutTop);
        DbgPrintf(level, " -> dwCutLeft : %d", D(p->dwCutLeft));
        DbgPrintf(level, " -> dwCutRight : %d", D(p->dwCutRight));
        DbgPrintf(level, " -> dwCutTop : %d", D(p->dwCutTop));
        break;
    }
    case kStageLineDifference: {
        auto* p = static_cast<const CImageProcess_Parameter_LineDifference*>(record);
        DumpPixel(level, p->Pixel);
        DbgPrintf(level, " -> dwSkipLines[0] : %d", D(p->dwSkipLines[0]));
        DbgPrintf(level, " -> dwSkipLines[1] : %d", D(p->dwSkipLines[1]));
        DbgPrintf(level, " -> dwSkipLines[2] : %d", D(p->dwSkipLines[2]));
        break;
    }
    // Read through the local two-field structure. The pixel count is logged first to match the
    // other stages, although the colour flag comes first in memory.
    case 0x18:
    case 0x19:
    case 0x1B: {
        auto* p = static_cast<const DuplexFaceRecord*>(record);
        DumpPixel(level, p->Pixel);
        DbgPrintf(level, " -> blColor : %d", p->blColor);
        break;
    }
    case kStageTrestleYCC422ToTrueGray: {
        auto* p = static_cast<const CImageProcess_Parameter_TrueGray*>(record);
        DumpPixel(level, p->Pixel);
        DbgPrintf(level, " -> blApplyGamma : %d", p->blApplyGamma);
        break;
    }
    // This record and the next have no field named Pixel; their line width is logged as dwPixels,
    // so a search of the log for the Pixel line does not find these stages.
    case kStageTrestleCisPack: {
        auto* p = static_cast<const CImageProcess_Parameter_TrestleCisPack*>(record);
        DbgPrintf(level, " -> dwLeft : %d", D(p->dwLeft));
        DbgPrintf(level, " -> dwPixels : %d", D(p->dwPixels));
        DbgPrintf(level, " -> dwPixelSize : %d", D(p->dwPixelSize));
        DbgPrintf(level, " -> dwResolution : %d", D(p->dwResolution));
        DbgPrintf(level, " -> blReverse : %d", p->blReverse);
        break;
    }
    case kStageVM6100RgbCisPack: {
        auto* p = static_cast<const CImageProcess_Parameter_VM6100RgbCisPack*>(record);
        DbgPrintf(level, " -> dwPixelsPerSection : %d", D(p->dwPixelsPerSection));
        DbgPrintf(level, " -> dwBytesPerPixel : %d", D(p->dwBytesPerPixel));
        DbgPrintf(level, " -> dwLeft : %d", D(p->dwLeft));
        DbgPrintf(level, " -> dwPixels : %d", D(p->dwPixels));
        DbgPrintf(level, " -> blReverse : %d", p->blReverse);
        DbgPrintf(level, " -> blNotReorderSection : %d", p->blNotReorderSection);
        DbgPrintf(level, " -> blNotCutUnUsedPixels : %d", p->blNotCutUnUsedPixels);
        // One line per section, with the index in the text, so the log shows which position of the
        // order array holds which section number.
        for (int k = 0; k < 4; ++k) {
            DbgPrintf(level, " -> bSectionOrder[%d] : %d", k, p->bSectionOrder[k]);
        }
        DbgPrintf(level, " -> bCutSection0Left : %d", p->bCutSection0Left);
        DbgPrintf(level, " -> bCutSection0Right : %d", p->bCutSection0Right);
        DbgPrintf(level, " -> bCutSection1Left : %d", p->bCutSection1Left);
        DbgPrintf(level, " -> bCutSection1Right : %d", p->bCutSection1Right);
        DbgPrintf(level, " -> bCutSection2Left : %d", p->bCutSection2Left);
        DbgPrintf(level, " -> bCutSection2Right : %d", p->bCutSection2Right);
        DbgPrintf(level, " -> bCutSection3Left : %d", p->bCutSection3Left);
        DbgPrintf(level, " -> bCutSection3Right : %d", p->bCutSection3Right);
        break;
    }
    case kStageHorizontalMirror: {
        auto* p = static_cast<const CImageProcess_Parameter_HorizontalMirror*>(record);
        DbgPrintf(level, " -> dwPixelPerLine : %d", D(p->dwPixelPerLine));
        DbgPrintf(level, " -> dwBytePerPixel : %d", D(p->dwBytePerPixel));
        break;
    }
    // The widths here are bytes and not pixels, unlike in most cases above; for 24-bit colour a
    // padding of 30 bytes is 10 pixels.
    case kStageLeftRightPadding: {
        auto* p = static_cast<const CImageProcess_Parameter_LeftRightPadding*>(record);
        DbgPrintf(level, " -> dwSourceBytesPerLine : %d", D(p->dwSourceBytesPerLine));
        DbgPrintf(level, " -> dwLeftPaddingBytes : %d", D(p->dwLeftPaddingBytes));
        DbgPrintf(level, " -> dwRightPaddingBytes : %d", D(p->dwRightPaddingBytes));
        DbgPrintf(level, " -> bPaddingValue : %d", p->bPaddingValue);
        break;
    }
    case kStageModifyWidth: {
        auto* p = static_cast<const CImageProcess_Parameter_ModifyWidth*>(record);
        DbgPrintf(level, " -> dwSrcBytesPerLine : %d", D(p->dwSrcBytesPerLine));
        DbgPrintf(level, " -> dwDstBytesPerLine : %d", D(p->dwDstBytesPerLine));
        DbgPrintf(level, " -> bPaddingValue : %d", p->bPaddingValue);
        break;
    }
    default:
        // Software gamma and every other id: the name line only.
        break;
    }
}

} // namespace

// The list must hold at least count entries; it is walked by count alone, and an end id inside it
// does not stop the loop.
void DumpImageProcessVariables(u32 level, u32 count, const CImageProcess_InitializeParameter* list) {
    // Testing the level once up front saves the lookups and the formatting of a whole list whose
    // lines would be dropped anyway.
    if (list == nullptr || !DbgLevelEnabled(level)) {
        return;
    }
    for (u32 i = 0; i < count; ++i) {
        const char* name = StageNameOf(list[i].dwStageId);
        if (name != nullptr) {
            DbgPrintf(level, "ImageProcess Stage %d : %s", D(i), name);
        } else {
            // An id without a table row still gets its line, so the stage numbers in the log stay
            // without gaps and match the list's indexes.
            DbgPrintf(level, "ImageProcess Stage %d : ?", D(i));
        }
        // DumpRecord reads through the pointer at once, so a stage that carries no parameters has
        // to be stopped here.
        if (list[i].pParameter != nullptr) {
            DumpRecord(level, list[i].dwStageId, list[i].pParameter);
        }
    }
}
