/*
 * Status codes of the driver. Every exported driver function returns one of
 * these as a long: 0 for success, a negative value for a failure or a device
 * condition. Codes from -60000 downwards are composite: each stands for a list
 * of codes that the scan engine expands in the host's status list.
 */
#ifndef TLDRV_TLSTATUS_H
#define TLDRV_TLSTATUS_H

enum TLStatusCode {
    TL_STATUS_OK = 0,

    TL_STATUS_DRIVER_BUSY = -2000,         /* raised nowhere; kept for the table */
    TL_STATUS_SCANNER_BUSY = -2001,        /* unit reserved elsewhere (ASC 90 00, A0 01) */
    TL_STATUS_HANDSHAKE_TIMEOUT = -2003,   /* sense keys 3, 4, 6, 9 */
    TL_STATUS_PARAMETER_ERROR = -2005,     /* a parameter or record the driver or device refused */
    TL_STATUS_NO_MEMORY = -2006,           /* an allocation failed */
    TL_STATUS_SCANNER_LOCKED = -2008,      /* ASC 15 04 */
    TL_STATUS_WARMING_UP = -2009,          /* sense key 2; lamp not ready */
    TL_STATUS_READ_ABORT = -2010,          /* sense key 11 */
    TL_STATUS_PAPER_JAM = -2013,           /* ASC 80 01, 80 09 */
    TL_STATUS_ADF_COVER_OPEN = -2014,      /* ASC 80 02 */
    TL_STATUS_NO_PAPER = -2015,            /* ASC 80 03 */
    TL_STATUS_NO_ASPI = -2018,             /* raised nowhere; kept for the table */
    TL_STATUS_NO_SCANNER = -2019,          /* no such device or handle */
    TL_STATUS_CALIBRATION_FAILED = -2020,  /* calibration start or status transfer failed */
    TL_STATUS_HOME_FAILED = -2021,         /* ASC 62 00 */
    TL_STATUS_END_OF_PAGE = -2022,         /* ASC 80 04 */
    TL_STATUS_SYSTEM_ERROR = -2023,        /* a failed transfer or an unexpected reply */
    TL_STATUS_NVRAM_WRITE_ERROR = -2024,   /* ASC 44 03 */
    TL_STATUS_SKEW = -2033,                /* ASC 80 1C */
    TL_STATUS_DEVICE_1505 = -2036,         /* ASC 15 05 */
    TL_STATUS_END_OF_FILE = -2038,         /* ASC 80 22: no further sheet */
    TL_STATUS_BLANK_PAGE = -2039,          /* ASC 80 21 */
    TL_STATUS_DEVICE_8023 = -2040,         /* ASC 80 23 */
    TL_STATUS_LAMP_OFF = -2041,            /* the lamp is off or had to be switched on */
    TL_STATUS_DEVICE_8024 = -2042,         /* ASC 80 24 */
    TL_STATUS_STAPLE = -2044,              /* ASC 80 25 */
    TL_STATUS_END_OF_SCAN = -2045,         /* ASC 80 26 */
    TL_STATUS_UNKNOWN = -2999,             /* a sense pair the driver does not know */
    TL_STATUS_DEVICE_1502 = -3001,         /* ASC 15 02 */
    TL_STATUS_FLATBED_DRAM = -3003,        /* ASC 44 01 */
    TL_STATUS_ADF_DRAM = -3004,            /* ASC 44 02 */
    TL_STATUS_FLATBED_LAMP = -3005,        /* ASC 60 01 */
    TL_STATUS_ADF_LAMP = -3006,            /* ASC 60 02 */
    TL_STATUS_FLATBED_COVER_OPEN = -3007,  /* ASC 80 07 */
    TL_STATUS_DEVICE_6003 = -3010,         /* ASC 60 03 */
    TL_STATUS_MULTIFEED = -3101,           /* ASC 80 05 */
    TL_STATUS_DEVICE_8015 = -3208,         /* ASC 80 15 */
    TL_STATUS_DEVICE_801D = -3211,         /* ASC 80 1D */

    TL_STATUS_TIMEOUT = 172,               /* read and send time-out rows; raised nowhere */

    TL_STATUS_EOP_MULTIFEED = -60000,      /* composite: end of page + multi-feed (ASC 80 16) */
    TL_STATUS_EOP_BLANK_PAGE = -60001      /* composite: end of page + blank page */
};

#endif
