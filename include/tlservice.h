/*
 * Records of the functions that serve a host outside of scanning: the panel
 * buttons (TLReadPushButton) and the raw-data service a service tool uses to
 * read the sensor's raw lines and the flash RAM (TLSendRawDataControl,
 * TLSendControlRawData, TLShadingCalibration, TLReadRawData,
 * TLReadFlashRAMInfo, TLReadFlashRAMData).
 *
 * All are packed and in the host's byte order. The assertions at the end of
 * this header pin the offsets.
 */
#ifndef TLDRV_TLSERVICE_H
#define TLDRV_TLSERVICE_H

#include <stddef.h>
#include <stdint.h>

#include "tldrv_export.h"

#define TL_BUTTONSTATUS_SIZE 20
#define TL_RAWDATACONTROL_SIZE 36
#define TL_RAWDATAREQUEST_SIZE 20
#define TL_RAWDATAINFO_SIZE 36
#define TL_FLASHRAMINFO_SIZE 44
#define TL_BUTTON_INDEXES 5
#define TL_RAWDATA_WORDS 5

#pragma pack(push, 1)

/* The buttons pressed on the device's panel. During a job every byte is 0. */
typedef struct BUTTONSTATUS {
    uint16_t Version; /* 200, or the device's version byte */
    uint16_t Size;    /* 20 */
    uint8_t PressStatus;
    uint8_t ButtonIndex[TL_BUTTON_INDEXES];
    uint8_t FuncNum;
    uint8_t Spare; /* the eighth byte of an interrupt event */
    uint8_t Reserved[8];
} BUTTONSTATUS;

/* How the raw data of TLShadingCalibration are asked for. */
typedef struct RAWDATACONTROL {
    uint16_t Version; /* 200 */
    uint16_t Size;
    uint16_t Word0;    /* request bytes 4-5 */
    uint8_t Bytes6[6]; /* request bytes 6-11 */
    uint8_t Reserved0[8];
    uint8_t DataMode; /* request byte 12; bytes a pixel of the flash RAM */
    uint8_t LineMode; /* request byte 15 when 0, 1 or 5, else 1 */
    uint8_t Reserved1[14];
} RAWDATACONTROL;

/* One raw-data request to the device. Byte 12 is the data mode, byte 14
   the lines TLReadRawData reads. */
typedef struct RAWDATAREQUEST {
    uint16_t Version;  /* 200 */
    uint16_t Size;     /* 20 */
    uint16_t Word0;    /* sent big-endian */
    uint8_t Bytes[14]; /* request bytes 6-19, sent as they are */
} RAWDATAREQUEST;

/* The device's answer to a raw-data request: Words[0] is the pixel count of
   a line; bit 15 of Words[1] asks for colour packing. */
typedef struct RAWDATAINFO {
    uint16_t Version; /* 200 */
    uint16_t Size;    /* 20 */
    uint16_t Words[TL_RAWDATA_WORDS];
    uint8_t Reserved[22];
} RAWDATAINFO;

/* The size of the flash RAM's data, from the stored control block and the
   shading information. */
typedef struct FLASHRAMINFO {
    uint16_t Version; /* 200 */
    uint16_t Size;    /* 44 */
    uint8_t Kind;     /* 1 */
    uint8_t Count;    /* 4 */
    uint8_t Reserved0[4];
    uint32_t Signature; /* 0x00AABBCC */
    uint32_t DataSize;  /* bytes */
    uint8_t Reserved1[26];
} FLASHRAMINFO;

#pragma pack(pop)

TL_STATIC_ASSERT(sizeof(BUTTONSTATUS) == TL_BUTTONSTATUS_SIZE, "20 bytes");
TL_STATIC_ASSERT(offsetof(BUTTONSTATUS, PressStatus) == 4, "press status at 4");
TL_STATIC_ASSERT(offsetof(BUTTONSTATUS, FuncNum) == 10, "function number at 10");
TL_STATIC_ASSERT(sizeof(RAWDATACONTROL) == TL_RAWDATACONTROL_SIZE, "36 bytes");
TL_STATIC_ASSERT(offsetof(RAWDATACONTROL, DataMode) == 20, "data mode at 20");
TL_STATIC_ASSERT(offsetof(RAWDATACONTROL, LineMode) == 21, "line mode at 21");
TL_STATIC_ASSERT(sizeof(RAWDATAREQUEST) == TL_RAWDATAREQUEST_SIZE, "20 bytes");
TL_STATIC_ASSERT(sizeof(RAWDATAINFO) == TL_RAWDATAINFO_SIZE, "36 bytes");
TL_STATIC_ASSERT(offsetof(RAWDATAINFO, Words) == 4, "words at 4");
TL_STATIC_ASSERT(sizeof(FLASHRAMINFO) == TL_FLASHRAMINFO_SIZE, "44 bytes");
TL_STATIC_ASSERT(offsetof(FLASHRAMINFO, Signature) == 10, "signature at 10");
TL_STATIC_ASSERT(offsetof(FLASHRAMINFO, DataSize) == 14, "data size at 14");

#endif
