/*
 * Records the host exchanges with the driver's scan functions: the scan
 * parameters (TLSetParameter), the device's own image processing for one
 * paper side (TLSetHWProcess) and the description of an image handed back to
 * the scanner in send-back mode (TLSendImageInfo).
 *
 * Every record begins with a 16-bit version, which must be 200, and a 16-bit
 * size, which the driver logs but does not check. The records are packed:
 * multi-byte fields are in the host's byte order and several lie at odd
 * offsets, so the driver reads them only through the packed member access or
 * byte-wise copies, never through an aligned wide load. The offsets are part
 * of the interface; the assertions at the end of this header pin them.
 */
#ifndef TLDRV_TLSCAN_H
#define TLDRV_TLSCAN_H

#include <stddef.h>
#include <stdint.h>

#include "tldrv_export.h"

/* The only record version the driver accepts. */
#define TL_RECORD_VERSION 200

#define TL_SCANPARAMETER_SIZE 116
#define TL_HWIMAGEPROCPARAMETER_SIZE 132
#define TL_SENDIMAGEINFORMATION_SIZE 36

/* ScanMode: the low 24 bits are the colour mode, the top byte the format. */
#define TL_SCANMODE_COLOUR_MASK 0x00FFFFFFu
#define TL_SCANMODE_FORMAT_SHIFT 24

enum TLColourMode {
    TL_COLOUR_LINEART = 0, /* line art with a fixed threshold */
    TL_COLOUR_HALFTONE = 1,
    TL_COLOUR_GREY = 2,
    TL_COLOUR_LINEART_DYNAMIC = 3, /* line art with a dynamic threshold */
    TL_COLOUR_COLOUR = 4,
    TL_COLOUR_ERROR_DIFFUSION = 5,
    TL_COLOUR_INFRARED = 6,
    TL_COLOUR_ULTRAVIOLET = 7
};

enum TLScanFormat {
    TL_FORMAT_RAW = 0, /* uncompressed */
    TL_FORMAT_YCC422 = 1,
    TL_FORMAT_YCC420 = 2,
    TL_FORMAT_JPEG_H2V2 = 3, /* JPEG, colour, 4:2:0 sampling */
    TL_FORMAT_JPEG_H2V1 = 4, /* JPEG, colour, 4:2:2 sampling */
    TL_FORMAT_JPEG_444 = 5,  /* JPEG, colour, 4:4:4 sampling */
    TL_FORMAT_JPEG_GREY = 6,
    TL_FORMAT_JBIG = 7,
    TL_FORMAT_WITH_IR = 8,    /* the image plus an infrared page */
    TL_FORMAT_WITH_UV = 9,    /* the image plus an ultraviolet page */
    TL_FORMAT_WITH_IR_UV = 10 /* the image plus an infrared and an ultraviolet page */
};

enum TLScanMethod {
    TL_METHOD_FLATBED = 0,
    TL_METHOD_FEEDER_FRONT = 1,
    /* methods 2 and 3 need inquiry scan-method bit 0x08 */
    TL_METHOD_FEEDER_DUPLEX = 4, /* feeder, both sides */
    TL_METHOD_FEEDER_REAR = 5    /* feeder, rear side only */
};

/* CtrlMode bits; further bits are carried unchanged. */
#define TL_CTRL_PAGE_MODE 0x0001u    /* the device-read thread waits for each TLStartScan */
#define TL_CTRL_FIXED_LENGTH 0x0002u /* fixed page length instead of the end of the paper */
#define TL_CTRL_CONTINUOUS 0x0004u   /* continuous scanning */

/* LineNum of a page whose length is not known in advance. */
#define TL_LINENUM_UNKNOWN (-1)

/* ExtParam0 fields read by the scan engine. */
#define TL_EXT0_EJECT_DIRECTION_MASK 0x00000007u /* 1 to 7; 0 keeps the device's default */
#define TL_EXT0_MULTIFEED_SHIFT 4
#define TL_EXT0_MULTIFEED_MASK 0x00000030u /* 0 goes on after a multi-feed */
#define TL_EXT0_SKEW_SHIFT 6
#define TL_EXT0_SKEW_MASK 0x000001C0u /* 1 goes on after a skewed sheet */
#define TL_EXT0_IMPRINTER_CONTROL 0x00004000u

/* CropDeskewMargin*: the low byte is sign (bit 7, set = negative) and
   magnitude (bits 0-6); the whole 16-bit value goes to the device. */
#define TL_MARGIN_SIGN 0x80u
#define TL_MARGIN_MAGNITUDE_MASK 0x7Fu

#pragma pack(push, 1)

/* The host's scan parameters. */
typedef union SCANPARAMETER_UNION {
    TL_EXTENSION struct {
        uint16_t Version; /* 200 */
        uint16_t Size;    /* 116, not checked */
        uint16_t BaseRes; /* unit of Left, Top, Width, Length in dots per inch */
        uint8_t Reserved6[2];
        int32_t Left; /* in BaseRes units */
        int32_t Top;
        int32_t Width;
        int32_t Length;
        uint16_t XRes; /* dpi */
        uint16_t YRes;
        int32_t PixelNum; /* pixels per line */
        int32_t LineNum;  /* lines per page; -1 when not known in advance */
        int32_t BytesPerLine;
        uint32_t ScanMode;    /* colour mode and format */
        uint16_t ScanMethod;  /* enum TLScanMethod */
        uint16_t Compression; /* argument of the JPEG and YCC formats */
        uint8_t BitsPerPixel;
        uint8_t SpeedMode;
        int8_t Contrast;
        int8_t Brightness;
        uint8_t DitherIndex; /* halftone pattern index, from 1 */
        uint8_t Highlight;
        uint8_t Shadow;
        uint8_t ColorFilter; /* colour drop-out channel */
        uint8_t Invert;
        uint16_t CtrlMode; /* TL_CTRL_* bits; at an odd offset */
        uint8_t CacheMode;
        int32_t CacheSize;
        int32_t JobPages;
        int32_t DetectFeedLength;  /* feed length for multi-feed detection */
        uint8_t byBackgroundLines; /* background lines to capture */
        uint8_t Threshold;         /* line-art threshold */
        uint16_t TuneScanLengthBottom;
        uint16_t TuneScanLengthTop;
        uint16_t TuneScanLengthLeft;
        uint16_t TuneScanLengthRight;
        uint8_t Reserved82[14];
        uint32_t ExtParam0; /* TL_EXT0_* fields and window options */
        uint32_t ExtParam1; /* logged only */
        uint32_t ExtParam2;
        uint32_t ExtParam3;
        uint32_t ExtParam4;
    };
    uint8_t bData[TL_SCANPARAMETER_SIZE];
} SCANPARAMETER_UNION;

/* The device's own image processing for one paper side. The meaning of each
   processing field is the device's. */
typedef union HWIMAGEPROCPARAMETER_UNION {
    TL_EXTENSION struct {
        uint16_t Version; /* 200 */
        uint16_t Size;    /* 132, not checked */
        uint8_t AutoColor;
        uint8_t BlurLevel;
        uint8_t SharpenLevel;
        uint8_t RemoveBG;
        uint8_t BlankDetect;
        uint8_t Hori_MagSwitch;
        uint8_t Ver_MagSwitch;
        uint8_t WatermarkSwitch;
        uint8_t ImageMode;
        uint8_t AutoOrientation;
        uint8_t CropDeskew;
        uint16_t CropDeskewMarginBottom; /* sign and magnitude in the low byte */
        uint16_t CropDeskewMarginRight;
        uint16_t CropDeskewMarginTop;
        uint16_t CropDeskewMarginLeft;
        uint8_t Rotate;
        uint32_t ImageWidthResize;
        uint32_t ImageHeightResize;
        uint8_t CropBgPaddingR;
        uint8_t CropBgPaddingG;
        uint8_t CropBgPaddingB;
        uint8_t EraseVerticalLine;
        uint8_t Descreen;
        uint8_t ColorMatrix;
        uint8_t CropCarrierSheetMode;
        uint8_t Reserved39[93];
    };
    uint8_t bData[TL_HWIMAGEPROCPARAMETER_SIZE];
} HWIMAGEPROCPARAMETER_UNION;

/* Description of the image the host hands to the scanner's own image
   processor in send-back mode. */
typedef union SENDIMAGEINFORMATION_UNION {
    TL_EXTENSION struct {
        uint16_t Version;     /* 200 */
        uint16_t Size;        /* 36, not checked */
        uint32_t ImageMode;   /* 0 line art, 1 halftone, 2 grey, 3 line art (dynamic
                                 threshold), 4 colour, 5 error diffusion */
        uint32_t ImageWidth;  /* pixels per line */
        uint32_t ImageHeight; /* lines */
        uint8_t BitsPerPixel;
        uint8_t Reserved17[19];
    };
    uint8_t bData[TL_SENDIMAGEINFORMATION_SIZE];
} SENDIMAGEINFORMATION_UNION;

#pragma pack(pop)

TL_STATIC_ASSERT(sizeof(SCANPARAMETER_UNION) == TL_SCANPARAMETER_SIZE, "scan parameters are 116 bytes");
TL_STATIC_ASSERT(offsetof(SCANPARAMETER_UNION, ScanMode) == 40, "ScanMode at 40");
TL_STATIC_ASSERT(offsetof(SCANPARAMETER_UNION, CtrlMode) == 57, "CtrlMode at 57");
TL_STATIC_ASSERT(offsetof(SCANPARAMETER_UNION, CacheSize) == 60, "CacheSize at 60");
TL_STATIC_ASSERT(offsetof(SCANPARAMETER_UNION, ExtParam0) == 96, "ExtParam0 at 96");
TL_STATIC_ASSERT(offsetof(SCANPARAMETER_UNION, ExtParam4) == 112, "ExtParam4 at 112");

TL_STATIC_ASSERT(sizeof(HWIMAGEPROCPARAMETER_UNION) == TL_HWIMAGEPROCPARAMETER_SIZE,
                 "hardware image-processing parameters are 132 bytes");
TL_STATIC_ASSERT(offsetof(HWIMAGEPROCPARAMETER_UNION, CropDeskewMarginBottom) == 15, "margins at 15");
TL_STATIC_ASSERT(offsetof(HWIMAGEPROCPARAMETER_UNION, CropDeskewMarginLeft) == 21, "left margin at 21");
TL_STATIC_ASSERT(offsetof(HWIMAGEPROCPARAMETER_UNION, Rotate) == 23, "Rotate at 23");
TL_STATIC_ASSERT(offsetof(HWIMAGEPROCPARAMETER_UNION, ImageWidthResize) == 24, "resize at 24");
TL_STATIC_ASSERT(offsetof(HWIMAGEPROCPARAMETER_UNION, CropCarrierSheetMode) == 38, "carrier sheet at 38");

TL_STATIC_ASSERT(sizeof(SENDIMAGEINFORMATION_UNION) == TL_SENDIMAGEINFORMATION_SIZE,
                 "send-back image information is 36 bytes");
TL_STATIC_ASSERT(offsetof(SENDIMAGEINFORMATION_UNION, BitsPerPixel) == 16, "BitsPerPixel at 16");

/* The status list handed to the host's data callback with every block: the
   status, the message and the end marks of page, feed and scan of the block,
   each as a status code of its own. The filled entries come first; every
   unused entry is 0. */
#define TL_STATUSLIST_SIZE 88
#define TL_STATUSLIST_CODES 6

typedef struct STATUSLIST {
    uint16_t Version; /* 200 */
    uint16_t Size;    /* 88 */
    uint8_t Reserved4[4];
    int64_t StatusCode[TL_STATUSLIST_CODES];
    uint8_t Reserved56[32];
} STATUSLIST;

TL_STATIC_ASSERT(sizeof(STATUSLIST) == TL_STATUSLIST_SIZE, "the status list is 88 bytes");
TL_STATIC_ASSERT(offsetof(STATUSLIST, StatusCode) == 8, "StatusCode at 8");

/* The host's data callback: caller value, the host's handle pointer, the
   data, the bytes handed over, the lines and the pixels per line (-1 when not
   counted) and the status list. 0 goes on, 1 ends the page's delivery, 2
   cancels the job; any other value ends the delivery like 1. */
typedef long (*TL_DATA_CALLBACK)(uint32_t dwCallerValue, uint32_t* phDevice, void* pData,
                                 uint32_t dwReceivedSize, long lReceivedLines, long lReceivedPixels,
                                 STATUSLIST* pStatusList);

/* The information of the last delivered page (TLRequestImageInfo). */
#define TL_IMAGEINFORMATION_SIZE 64

#pragma pack(push, 1)
typedef struct IMAGEINFORMATION {
    uint16_t Version; /* 200 */
    uint16_t Size;    /* 64 */
    int32_t Width;    /* pixels */
    int32_t Height;   /* lines */
    int32_t ImageSize;
    int32_t BytesPerLine;
    uint32_t ScanMode; /* the colour mode of the page (enum TLColourMode) */
    uint16_t JPEGDRI;  /* JPEG restart interval */
    uint8_t Reserved26[38];
} IMAGEINFORMATION;
#pragma pack(pop)

TL_STATIC_ASSERT(sizeof(IMAGEINFORMATION) == TL_IMAGEINFORMATION_SIZE, "the image information is 64 bytes");
TL_STATIC_ASSERT(offsetof(IMAGEINFORMATION, ScanMode) == 20, "ScanMode at 20");
TL_STATIC_ASSERT(offsetof(IMAGEINFORMATION, JPEGDRI) == 24, "JPEGDRI at 24");

#endif
