/*
 * The device ability record (TLGetDeviceAbility): what a prepared device can
 * do, as its inquiry data and its model describe it.
 *
 * The record is packed: multi-byte fields are in the host's byte order and
 * many lie at odd offsets, so they are read only through the packed member
 * access or byte-wise copies, never through an aligned wide load. Every byte
 * without a name is 0. The offsets are part of the interface; the assertions
 * at the end pin them (for 64-bit pointers).
 */
#ifndef TLDRV_TLDEVICEABILITY_H
#define TLDRV_TLDEVICEABILITY_H

#include <stddef.h>
#include <stdint.h>

#include "tldrv_export.h"

/* The one version of the record; the size it carries. */
#define TL_DEVICEABILITY_VERSION 200
#define TL_DEVICEABILITY_SIZE 242
#define TL_DEVICEABILITY_LIST_SIZE 8

/* dwScanModeBits: device JPEG in colour and in grey. */
#define TL_ABILITY_MODE_JPEG_COLOUR 0x001000u
#define TL_ABILITY_MODE_JPEG_GREY 0x010000u
/* dwExtraModeBits. */
#define TL_ABILITY_EXTRA_INFRARED 0x1000u
#define TL_ABILITY_EXTRA_ULTRAVIOLET 0x2000u
/* bYCCBits. */
#define TL_ABILITY_YCC420 0x80u
#define TL_ABILITY_YCC422 0x40u
/* dwDeviceAbility: eject directions 1-6 and catching after the eject. */
#define TL_ABILITY_EJECT_SHIFT 23
#define TL_ABILITY_EJECT_MASK 0x1F800000u
/* dwDeviceAbility2. */
#define TL_ABILITY2_IMPRINTER 0x2000u
#define TL_ABILITY2_BUTTONS_BULK 0x8000000u

#pragma pack(push, 1)

typedef union SCANNERDEVICEABILITY {
    TL_EXTENSION struct {
        uint16_t wVersion; /* 200 */
        uint16_t wSize;    /* 242 */
        /* Texts of the device's inquiry data (vendor, model, firmware
           version as the device gives them); each a block of its own. */
        char* pszInquiryText1;
        char* pszInquiryText2;
        char* pszInquiryText3;
        /* The interface the device is reached through and its transport. */
        char* pszInterface;
        char* pszInterface2;
        uint16_t wBaseResolution; /* dpi of the extents */
        /* Six extents in 1/wBaseResolution inch; the third is the full
           width of the scan area. */
        uint32_t dwAreaExtent[6];
        uint16_t wInquiryWord[6];
        uint8_t bReserved82[2];
        uint8_t bOffsetByte;
        uint8_t bReserved85[3];
        uint32_t dwScanModeBits; /* 24 bits */
        uint32_t dwScanMethodBits;
        uint32_t dwExtraModeBits; /* TL_ABILITY_EXTRA_* */
        uint16_t wMaxXResolution;
        uint16_t wMaxYResolution;        /* every scan method but the flatbed */
        uint16_t wMaxYResolutionMethod0; /* the flatbed */
        uint8_t bReserved106;
        uint8_t bHalftonePatternCount; /* at most 8 */
        uint8_t bHalftonePattern[TL_DEVICEABILITY_LIST_SIZE];
        uint8_t bSecondListCount; /* at most 8 */
        uint8_t bSecondList[TL_DEVICEABILITY_LIST_SIZE];
        /* Pixel-count multiples of line art, 8-bit grey, colour, halftone,
           error diffusion and 4-bit grey, then two further bytes. */
        uint8_t bPixelBoundary[8];
        uint8_t bReserved133[2];
        uint8_t bYCCBits; /* TL_ABILITY_YCC* */
        uint16_t wMinResolution;
        uint8_t BackgroundColor[9]; /* three colours of R, G, B */
        uint8_t bInquiry97Bit4;
        uint8_t bReserved148[10];
        uint32_t dwImageProcessAbility;
        uint32_t dwDeviceAbility;
        uint32_t dwDeviceAbility2;
        uint32_t dwDeviceAbility3;
        uint8_t bReserved174[4];
        uint16_t wInquiryWord121;
        uint16_t wInquiryWord123;
        uint16_t wMaxXResolutionMethod0; /* 0 when the device gives none */
        uint8_t bReserved184[58];
    };
    uint8_t bData[TL_DEVICEABILITY_SIZE];
} SCANNERDEVICEABILITY;

#pragma pack(pop)

TL_STATIC_ASSERT(sizeof(SCANNERDEVICEABILITY) == TL_DEVICEABILITY_SIZE,
                 "the device ability record is 242 bytes");
TL_STATIC_ASSERT(sizeof(void*) != 8 || offsetof(SCANNERDEVICEABILITY, pszInterface2) == 36,
                 "pszInterface2 at 36");
TL_STATIC_ASSERT(sizeof(void*) != 8 || offsetof(SCANNERDEVICEABILITY, wBaseResolution) == 44,
                 "wBaseResolution at 44");
TL_STATIC_ASSERT(sizeof(void*) != 8 || offsetof(SCANNERDEVICEABILITY, dwAreaExtent) == 46,
                 "dwAreaExtent at 46");
TL_STATIC_ASSERT(sizeof(void*) != 8 || offsetof(SCANNERDEVICEABILITY, bOffsetByte) == 84,
                 "bOffsetByte at 84");
TL_STATIC_ASSERT(sizeof(void*) != 8 || offsetof(SCANNERDEVICEABILITY, dwScanModeBits) == 88,
                 "dwScanModeBits at 88");
TL_STATIC_ASSERT(sizeof(void*) != 8 || offsetof(SCANNERDEVICEABILITY, wMaxYResolutionMethod0) == 104,
                 "wMaxYResolutionMethod0 at 104");
TL_STATIC_ASSERT(sizeof(void*) != 8 || offsetof(SCANNERDEVICEABILITY, bHalftonePatternCount) == 107,
                 "bHalftonePatternCount at 107");
TL_STATIC_ASSERT(sizeof(void*) != 8 || offsetof(SCANNERDEVICEABILITY, bSecondList) == 117,
                 "bSecondList at 117");
TL_STATIC_ASSERT(sizeof(void*) != 8 || offsetof(SCANNERDEVICEABILITY, bPixelBoundary) == 125,
                 "bPixelBoundary at 125");
TL_STATIC_ASSERT(sizeof(void*) != 8 || offsetof(SCANNERDEVICEABILITY, bYCCBits) == 135, "bYCCBits at 135");
TL_STATIC_ASSERT(sizeof(void*) != 8 || offsetof(SCANNERDEVICEABILITY, BackgroundColor) == 138,
                 "BackgroundColor at 138");
TL_STATIC_ASSERT(sizeof(void*) != 8 || offsetof(SCANNERDEVICEABILITY, bInquiry97Bit4) == 147,
                 "bInquiry97Bit4 at 147");
TL_STATIC_ASSERT(sizeof(void*) != 8 || offsetof(SCANNERDEVICEABILITY, dwImageProcessAbility) == 158,
                 "dwImageProcessAbility at 158");
TL_STATIC_ASSERT(sizeof(void*) != 8 || offsetof(SCANNERDEVICEABILITY, dwDeviceAbility3) == 170,
                 "dwDeviceAbility3 at 170");
TL_STATIC_ASSERT(sizeof(void*) != 8 || offsetof(SCANNERDEVICEABILITY, wInquiryWord121) == 178,
                 "wInquiryWord121 at 178");
TL_STATIC_ASSERT(sizeof(void*) != 8 || offsetof(SCANNERDEVICEABILITY, wMaxXResolutionMethod0) == 182,
                 "wMaxXResolutionMethod0 at 182");

#endif
