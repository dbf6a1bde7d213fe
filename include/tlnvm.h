/*
 * Records of the driver's NVM functions: the device's non-volatile record
 * (counters, edge offsets, dates, serial number and identity texts, timer
 * settings) in the host's form, and the parameters of TLInitializeNVM.
 *
 * The NVM record has two layouts, told by byte 2: 100 for a version-1 device
 * (132 bytes), 200 for a version-2 device (261 bytes). Both are packed and in
 * the host's byte order; version 2 has a two-byte size, so every field behind
 * it lies one byte later, and it has more counters. Multi-byte fields lie at
 * odd offsets: read them through the packed member access or byte-wise
 * copies. The assertions at the end of this header pin the offsets.
 */
#ifndef TLDRV_TLNVM_H
#define TLDRV_TLNVM_H

#include <stddef.h>
#include <stdint.h>

#include "tldrv_export.h"

#define TL_NVMDATA_VER1_SIZE 132
#define TL_NVMDATA_VER2_SIZE 261
#define TL_NVMINITIALIZEPARAMETER_SIZE 55

/* Tags of TLReadNVMData and TLWriteNVMData: 0 the whole record, 1 to 21 one
   field (11 to 21 only on version-2 devices). */
#define TL_NVM_TAG_WHOLE 0
#define TL_NVM_TAG_LAST 21

/* Width of a field value handed to TLWriteNVMData, by type number. */
enum TLNVMDataType {
    TL_NVM_TYPE_BYTE = 1,   /* 1 byte */
    TL_NVM_TYPE_WORD = 2,   /* 2 bytes */
    TL_NVM_TYPE_DWORD = 3,  /* 4 bytes */
    TL_NVM_TYPE_TEXT16 = 4, /* 16 bytes */
    TL_NVM_TYPE_TEXT24 = 5, /* 24 bytes */
    TL_NVM_TYPE_WORDS3 = 6  /* 6 bytes: three 16-bit words */
};

#pragma pack(push, 1)

/* The record of a version-1 device. */
typedef struct NVMDATA_VER1 {
    uint16_t CtrlID;
    uint8_t Version; /* 100 */
    uint8_t Size;    /* bytes the device reported */
    uint32_t PadScanCount;
    uint32_t ADFSingleModeScanCount;
    uint32_t ADFDuplexModeScanCount;
    uint32_t FlatbedScanCount;
    int16_t LeadingEdgeFletbed;
    int16_t SideEdgeFletbed;
    int16_t LeadingEgdeADFFrontPage;
    int16_t SideEdgeADFFrontPage;
    int16_t LeadingEdgeADFRearPage;
    int16_t SideEdgeADFRearPage;
    uint16_t BornMonth;
    uint16_t BornDay;
    uint16_t BornYear;
    uint16_t FirstScanMonth;
    uint16_t FirstScanDay;
    uint16_t FirstScanYear;
    uint16_t VerticalMagnification;
    uint16_t HorizontalMagnification;
    uint8_t CCDType;
    uint8_t ScanSpeed;
    char SN[24]; /* not necessarily zero-terminated */
    uint16_t PowerSavingTime;
    uint8_t Reserved1;
    uint32_t RollerCount;
    uint32_t MultifeedCount;
    uint32_t JamCount;
    uint8_t Reserved2;
    char IdentifyInfo[16];
    char FormalName[16];
    uint8_t byte122;
    uint8_t PreFeed;
    uint8_t PreFeedTime;
    uint8_t FunctionIndex;
    uint16_t PowerOffTime;
    uint32_t PowerOnTime;
} NVMDATA_VER1;

/* The record of a version-2 device. */
typedef struct NVMDATA_VER2 {
    uint16_t CtrlID;
    uint8_t Version; /* 200 */
    uint16_t Size;   /* bytes the device reported */
    uint32_t PadScanCount;
    uint32_t ADFSingleModeScanCount;
    uint32_t ADFDuplexModeScanCount;
    uint32_t FlatbedScanCount;
    int16_t LeadingEdgeFletbed;
    int16_t SideEdgeFletbed;
    int16_t LeadingEgdeADFFrontPage;
    int16_t SideEdgeADFFrontPage;
    int16_t LeadingEdgeADFRearPage;
    int16_t SideEdgeADFRearPage;
    uint16_t BornMonth;
    uint16_t BornDay;
    uint16_t BornYear;
    uint16_t FirstScanMonth;
    uint16_t FirstScanDay;
    uint16_t FirstScanYear;
    uint16_t VerticalMagnification;
    uint16_t HorizontalMagnification;
    uint8_t CCDType;
    uint8_t ScanSpeed;
    char SN[24];
    uint16_t PowerSavingTime;
    uint8_t Reserved1;
    uint32_t RollerCount;
    uint32_t MultifeedCount;
    uint32_t JamCount;
    uint8_t Reserved2;
    char IdentifyInfo[16];
    char FormalName[16];
    uint8_t byte123;
    uint8_t PreFeed;
    uint8_t PreFeedTime;
    uint8_t FunctionIndex;
    uint16_t PowerOffTime;
    uint32_t PowerOnTime;
    uint32_t ReverseRollerCount;
    uint32_t PickupRollerCount;
    uint32_t PadLife;
    uint32_t ReverseRollerLife;
    uint32_t PickupRollerLife;
    uint16_t ERPSettingTime;
    uint32_t ADFRollerLife;
    uint32_t FrictionRollerCount;
    uint32_t FrictionRollerLife;
    uint8_t LowInkCartridgeWarning;
    uint32_t CleanCounter;
    uint8_t Tail[89]; /* carried through unchanged */
} NVMDATA_VER2;

/* The NVM record as the host reads and writes it. */
typedef union NVMDATA_UNION {
    uint8_t Data[TL_NVMDATA_VER2_SIZE];
    NVMDATA_VER1 Ver1;
    NVMDATA_VER2 Ver2;
} NVMDATA_UNION;

/* What TLInitializeNVM writes into the device's new record. */
typedef struct NVMINITIALIZEPARAMETER {
    uint16_t wVersion; /* 200 */
    uint8_t Reserved1[2];
    char SN[24]; /* the serial number */
    uint8_t Reserved2[19];
    uint8_t CCDType; /* the sensor type */
    uint8_t Reserved3[6];
    uint8_t FunctionIndex;
} NVMINITIALIZEPARAMETER;

#pragma pack(pop)

TL_STATIC_ASSERT(sizeof(NVMDATA_VER1) == TL_NVMDATA_VER1_SIZE, "a version-1 record is 132 bytes");
TL_STATIC_ASSERT(sizeof(NVMDATA_VER2) == TL_NVMDATA_VER2_SIZE, "a version-2 record is 261 bytes");
TL_STATIC_ASSERT(sizeof(NVMDATA_UNION) == TL_NVMDATA_VER2_SIZE, "the union is as long as version 2");
TL_STATIC_ASSERT(offsetof(NVMDATA_VER1, PadScanCount) == 4, "v1 PadScanCount at 4");
TL_STATIC_ASSERT(offsetof(NVMDATA_VER1, LeadingEdgeFletbed) == 20, "v1 LeadingEdgeFletbed at 20");
TL_STATIC_ASSERT(offsetof(NVMDATA_VER1, BornMonth) == 32, "v1 BornMonth at 32");
TL_STATIC_ASSERT(offsetof(NVMDATA_VER1, CCDType) == 48, "v1 CCDType at 48");
TL_STATIC_ASSERT(offsetof(NVMDATA_VER1, SN) == 50, "v1 SN at 50");
TL_STATIC_ASSERT(offsetof(NVMDATA_VER1, RollerCount) == 77, "v1 RollerCount at 77");
TL_STATIC_ASSERT(offsetof(NVMDATA_VER1, IdentifyInfo) == 90, "v1 IdentifyInfo at 90");
TL_STATIC_ASSERT(offsetof(NVMDATA_VER1, byte122) == 122, "v1 byte122 at 122");
TL_STATIC_ASSERT(offsetof(NVMDATA_VER1, PowerOffTime) == 126, "v1 PowerOffTime at 126");
TL_STATIC_ASSERT(offsetof(NVMDATA_VER1, PowerOnTime) == 128, "v1 PowerOnTime at 128");
TL_STATIC_ASSERT(offsetof(NVMDATA_VER2, Size) == 3, "v2 Size at 3");
TL_STATIC_ASSERT(offsetof(NVMDATA_VER2, PadScanCount) == 5, "v2 PadScanCount at 5");
TL_STATIC_ASSERT(offsetof(NVMDATA_VER2, BornMonth) == 33, "v2 BornMonth at 33");
TL_STATIC_ASSERT(offsetof(NVMDATA_VER2, SN) == 51, "v2 SN at 51");
TL_STATIC_ASSERT(offsetof(NVMDATA_VER2, RollerCount) == 78, "v2 RollerCount at 78");
TL_STATIC_ASSERT(offsetof(NVMDATA_VER2, IdentifyInfo) == 91, "v2 IdentifyInfo at 91");
TL_STATIC_ASSERT(offsetof(NVMDATA_VER2, byte123) == 123, "v2 byte123 at 123");
TL_STATIC_ASSERT(offsetof(NVMDATA_VER2, PowerOnTime) == 129, "v2 PowerOnTime at 129");
TL_STATIC_ASSERT(offsetof(NVMDATA_VER2, ReverseRollerCount) == 133, "v2 ReverseRollerCount at 133");
TL_STATIC_ASSERT(offsetof(NVMDATA_VER2, ERPSettingTime) == 153, "v2 ERPSettingTime at 153");
TL_STATIC_ASSERT(offsetof(NVMDATA_VER2, LowInkCartridgeWarning) == 167, "v2 LowInkCartridgeWarning at 167");
TL_STATIC_ASSERT(offsetof(NVMDATA_VER2, CleanCounter) == 168, "v2 CleanCounter at 168");
TL_STATIC_ASSERT(offsetof(NVMDATA_VER2, Tail) == 172, "v2 tail at 172");
TL_STATIC_ASSERT(sizeof(NVMINITIALIZEPARAMETER) == TL_NVMINITIALIZEPARAMETER_SIZE, "55 bytes");
TL_STATIC_ASSERT(offsetof(NVMINITIALIZEPARAMETER, SN) == 4, "SN at 4");
TL_STATIC_ASSERT(offsetof(NVMINITIALIZEPARAMETER, CCDType) == 47, "CCDType at 47");
TL_STATIC_ASSERT(offsetof(NVMINITIALIZEPARAMETER, FunctionIndex) == 54, "FunctionIndex at 54");

#endif
