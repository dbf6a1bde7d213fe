/*
 * Records of the imprinter functions: what the host asks the imprinter to
 * print on each sheet (TLSetImprinterParameter) and what it reads of the
 * imprinter's abilities (TLGetImprinterAbility).
 *
 * Both are packed and in the host's byte order; many multi-byte fields lie
 * at odd offsets, so read them through the packed member access or
 * byte-wise copies. The assertions at the end of this header pin the
 * offsets.
 */
#ifndef TLDRV_TLIMPRINTER_H
#define TLDRV_TLIMPRINTER_H

#include <stddef.h>
#include <stdint.h>

#include "tldrv_export.h"

#define TL_IMPRINTERPARAMETER_SIZE 96
#define TL_IMPRINTERABILITY_SIZE 121

/* Entries of the counter and date-time layouts. */
#define TL_IMPRINTER_COUNTER_ENTRIES 10
#define TL_IMPRINTER_DATETIME_ENTRIES 6

/* Bits of one byte of the multi-page list: the items printed on one page,
   with the date-time element's index in bits 4-7. */
#define TL_IMPRINTER_PAGE_IMAGE 0x01u
#define TL_IMPRINTER_PAGE_COUNTER 0x02u
#define TL_IMPRINTER_PAGE_DATETIME 0x08u
#define TL_IMPRINTER_PAGE_DATETIME_SHIFT 4

#pragma pack(push, 1)

/* What to print. The counter data hold 2 x the sum of CounterSecond bytes,
   the date-time data 2 x the sum of DateTimeSecond bytes; the image data
   dwPrintImageSize bytes and the multi-page list dwMultiPagesSettingSize
   bytes. */
typedef struct IMPRINTERPARAMETER {
    uint8_t Reserved0[4];
    uint8_t EnableCounter;
    uint8_t EnablePrintImage;
    uint8_t CounterLength;
    uint8_t DigitNumberDirection;
    uint8_t CounterFirst[TL_IMPRINTER_COUNTER_ENTRIES];
    uint8_t CounterSecond[TL_IMPRINTER_COUNTER_ENTRIES];
    uint32_t dwCounterStartValue;
    uint32_t dwCounterYPosition;
    uint32_t dwPrintImageYPosition;
    uint32_t dwPrintImageSize;
    uint8_t DateTimeType; /* 0 no date and time, 1 to 6 */
    uint8_t DateTimeSeparateSymbolDirection;
    uint8_t DateTimeFirst[TL_IMPRINTER_DATETIME_ENTRIES];
    uint8_t DateTimeSecond[TL_IMPRINTER_DATETIME_ENTRIES];
    uint32_t dwDateTimeYPosition;
    uint8_t EnableMultiPagesSetting;
    uint32_t dwMultiPagesSettingSize;
    uint8_t CounterControl;
    uint8_t Reserved1[28];
} IMPRINTERPARAMETER;

/* The imprinter's abilities: parts of its status and of its information
   record as the device reported them. */
typedef struct IMPRINTERABILITY {
    uint16_t Version; /* 200 */
    uint16_t Size;    /* 121 */
    uint8_t Reserved0;
    uint8_t Status[16]; /* status bytes 18-33 */
    uint8_t Reserved1[16];
    uint8_t StatusWord[4]; /* status bytes 14-17 */
    uint8_t Reserved2[4];
    uint32_t Information[4]; /* the second to fifth numbers of the information record */
    uint8_t Reserved3[60];
} IMPRINTERABILITY;

#pragma pack(pop)

TL_STATIC_ASSERT(sizeof(IMPRINTERPARAMETER) == TL_IMPRINTERPARAMETER_SIZE, "96 bytes");
TL_STATIC_ASSERT(offsetof(IMPRINTERPARAMETER, CounterFirst) == 8, "counter entries at 8");
TL_STATIC_ASSERT(offsetof(IMPRINTERPARAMETER, dwCounterStartValue) == 28, "start value at 28");
TL_STATIC_ASSERT(offsetof(IMPRINTERPARAMETER, dwPrintImageSize) == 40, "image size at 40");
TL_STATIC_ASSERT(offsetof(IMPRINTERPARAMETER, DateTimeType) == 44, "date-time type at 44");
TL_STATIC_ASSERT(offsetof(IMPRINTERPARAMETER, DateTimeSecond) == 52, "date-time entries at 46 and 52");
TL_STATIC_ASSERT(offsetof(IMPRINTERPARAMETER, dwDateTimeYPosition) == 58, "date-time position at 58");
TL_STATIC_ASSERT(offsetof(IMPRINTERPARAMETER, dwMultiPagesSettingSize) == 63, "multi-page size at 63");
TL_STATIC_ASSERT(offsetof(IMPRINTERPARAMETER, CounterControl) == 67, "counter control at 67");
TL_STATIC_ASSERT(sizeof(IMPRINTERABILITY) == TL_IMPRINTERABILITY_SIZE, "121 bytes");
TL_STATIC_ASSERT(offsetof(IMPRINTERABILITY, Status) == 5, "status bytes at 5");
TL_STATIC_ASSERT(offsetof(IMPRINTERABILITY, StatusWord) == 37, "status word at 37");
TL_STATIC_ASSERT(offsetof(IMPRINTERABILITY, Information) == 45, "information at 45");

#endif
