// The parameter records of the image-processing stages. A stage list entry
// (CImageProcess_InitializeParameter, in CScanner.h) names a stage id and
// points at one of these records; the scanner models fill them when they
// build their stage lists, and the stage chain copies each record whole when
// it is built, so a list and its records may be reused afterwards.
//
// The records are in-memory structures of the driver (never sent to the
// device or the host): field names are the ones the stage-list dump prints.
// "Pixel" is the number of pixels per line of the stage's input. Counts are
// unsigned, `bl` fields are bytes used as flags (0 = off), `f` fields are
// doubles.
#pragma once

#include "TLDrvTypes.h"

// Stage ids of the stage chain; the chain's function table and the stage-list
// dump know these numbers.
enum : u32 {
    kStageC24ToC48 = 0x04,
    kStageC24ToG16 = 0x05,
    kStageC24ToG8 = 0x06,
    kStageG8ToG16 = 0x0C,
    kStageG8ToLineart = 0x0D,
    kStageG8ToHalftone = 0x0E,
    kStageG8ToErrorDiffusion = 0x0F,
    kStageK5YCCToC24 = 0x10,
    kStageC24ToK5YCC = 0x11,
    kStageZE417ColorPack = 0x12,
    kStageBiLinearScale = 0x13,
    kStageNearestScale = 0x14,
    kStageHighQualityScaleUp = 0x15,
    kStageCutImage = 0x16,
    kStageLineDifference = 0x17,
    kStageBackgroundColorUnpack = 0x1A,
    kStageSWGamma = 0x1C,
    kStageTrestleYCC422ToC24 = 0x1D,
    kStageTrestleYCC422ToTrueGray = 0x1E,
    kStageTrestleCisPack = 0x1F,
    kStageVM6100RgbCisPack = 0x20,
    kStageHorizontalMirror = 0x21,
    kStageLeftRightPadding = 0x22,
    kStageModifyWidth = 0x23,
    kStageNoProcessing = 0xFFFE,
    // Ends the function table and the stage-name table; never a stage.
    kStageTableEnd = 0xFFFF,
};

// 0x04 C24ToC48, 0x0C G8ToG16, 0x0F G8ToErrorDiffusion, 0x12 ZE417ColorPack,
// 0x1A BackgroundColorUnpack, 0xFFFE NoProcessing.
struct CImageProcess_Parameter_Pixel {
    u32 Pixel;
};

// 0x05 C24ToG16, 0x06 C24ToG8.
struct CImageProcess_Parameter_ColorToGray {
    u32 Pixel;
    // Weights of the first, second and third byte of a pixel.
    double CofficientR;
    double CofficientG;
    double CofficientB;
    // 0 = weighted sum; 1, 2 or 3 = only the first, second or third byte.
    u8 ColorFilter;
};

// 0x0D G8ToLineart.
struct CImageProcess_Parameter_G8ToLineart {
    u32 Pixel;
    // A pixel value at or below it becomes a 1 bit.
    u8 bThreshold;
};

// 0x0E G8ToHalftone.
struct CImageProcess_Parameter_G8ToHalftone {
    u32 Pixel;
    // Use bHalftoneTable instead of a built-in pattern.
    u8 blCustomHalftoneTable;
    // Built-in pattern number, 0 to 15.
    u8 bTableIndex;
    // The caller's 8x8 threshold table, row by row.
    u8 bHalftoneTable[64];
};

// 0x10 K5YCCToC24, 0x1D TrestleYCC422ToC24.
struct CImageProcess_Parameter_YCCToC24 {
    u32 Pixel;
    // The luma weights Kr, Kg, Kb of the colour space.
    double fYCCRPart;
    double fYCCGPart;
    double fYCCBPart;
    // Pass each output channel through its table.
    u8 blApplyGamma;
    // Tables 1, 2 and 3 serve the first, second and third output byte of a
    // pixel; table 0 is not used by these stages.
    u8 bGammaTable[4][256];
};

// 0x11 C24ToK5YCC.
struct CImageProcess_Parameter_C24ToK5YCC {
    u32 Pixel;
    double fYCCRPart;
    double fYCCGPart;
    double fYCCBPart;
};

// 0x13 BiLinearScale, 0x14 NearestScale, 0x15 HighQualityScaleUp.
struct CImageProcess_Parameter_Scale {
    u32 dwSrcWidth;  // source pixels per line
    u32 dwSrcLength; // source lines of the page
    u32 dwDestWidth;
    u32 dwDestLength;
    // Destination over source vertical resolution: numerator, denominator.
    u32 dwYRateFraction[2];
    u32 dwBitsPerPixel;
    // The page length is not known: scale vertically by dwYRateFraction
    // instead of dwSrcLength and dwDestLength.
    u8 blUseYRateFraction;
};

// 0x16 CutImage.
struct CImageProcess_Parameter_CutImage {
    u8 blColor; // 3 bytes per pixel instead of 1
    // Delay the image by dwCutTop lines instead of dropping its first
    // dwCutTop lines.
    u8 blDelayCutTop;
    u32 Pixel;
    u32 dwCutLeft;  // pixels removed at the left of every line
    u32 dwCutRight; // pixels removed at the right of every line
    u32 dwCutTop;   // lines
};

// 0x17 LineDifference.
struct CImageProcess_Parameter_LineDifference {
    u32 Pixel;
    // For the first, second and third byte of a pixel: the number of lines by
    // which that colour is taken from further down the image.
    u32 dwSkipLines[3];
};

// 0x1C SWGamma.
struct CImageProcess_Parameter_SWGamma {
    u32 dwSamplesPerPixel; // bytes per pixel
    u32 dwPixelsPerLine;
    // One table per byte position of a pixel.
    u8 bGammaTable[3][256];
};

// 0x1E TrestleYCC422ToTrueGray.
struct CImageProcess_Parameter_TrueGray {
    u32 Pixel;
    u8 blApplyGamma;
    u8 bGammaTable[256];
};

// 0x1F TrestleCisPack.
struct CImageProcess_Parameter_TrestleCisPack {
    u32 dwResolution; // 600 selects the long sensor line
    u32 dwPixelSize;  // bytes per pixel
    // First pixel and number of pixels kept of the rearranged line.
    u32 dwLeft;
    u32 dwPixels;
    u8 blReverse; // reverse the pixel order
};

// 0x20 VM6100RgbCisPack.
struct CImageProcess_Parameter_VM6100RgbCisPack {
    u32 dwPixelsPerSection; // pixels of each of the four sensor sections
    u32 dwBytesPerPixel;
    // First pixel and number of pixels kept of the rearranged line.
    u32 dwLeft;
    u32 dwPixels;
    u8 blReverse;
    // Keep the sections in their natural order instead of bSectionOrder.
    u8 blNotReorderSection;
    // Keep every pixel of every section instead of cutting by bCutSection*.
    u8 blNotCutUnUsedPixels;
    // Pixels cut at the start and end of each section.
    u8 bCutSection0Left;
    u8 bCutSection0Right;
    u8 bCutSection1Left;
    u8 bCutSection1Right;
    u8 bCutSection2Left;
    u8 bCutSection2Right;
    u8 bCutSection3Left;
    u8 bCutSection3Right;
    // The section placed first, second, third and fourth.
    u8 bSectionOrder[4];
};

// 0x21 HorizontalMirror.
struct CImageProcess_Parameter_HorizontalMirror {
    u32 dwPixelPerLine;
    u32 dwBytePerPixel;
};

// 0x22 LeftRightPadding.
struct CImageProcess_Parameter_LeftRightPadding {
    u32 dwSourceBytesPerLine;
    u32 dwLeftPaddingBytes;
    u32 dwRightPaddingBytes;
    u8 bPaddingValue;
};

// 0x23 ModifyWidth.
struct CImageProcess_Parameter_ModifyWidth {
    u32 dwSrcBytesPerLine;
    u32 dwDstBytesPerLine;
    u8 bPaddingValue;
};
