/*
 * Exported C interface of the scanner driver. Every function returns a long
 * status code (see tlstatus.h); the first argument is the caller's own value.
 * Device functions take a pointer to the device handle as their second
 * argument.
 */
#ifndef TLDRV_TLAPI_H
#define TLDRV_TLAPI_H

#include <stddef.h>
#include <stdint.h>

#include "tldeviceability.h"
#include "tldrv_export.h"
#include "tlimprinter.h"
#include "tlnvm.h"
#include "tlscan.h"
#include "tlservice.h"
#include "tlstatus.h"

/* The version every record exchanged with the host carries. */
#define TL_DEVLIST_VERSION 200

/* One device of the host's device list. Every text is a block of its own,
   returned with TLMemFree like the node array and the list header. */
typedef struct DEVLISTNODE {
    char* DeviceName;   /* 256 bytes: the name to pass to TLInitializeDevice */
    char* VendorName;   /* 64 bytes */
    char* ModelName;    /* 64 bytes */
    char* SerialNumber; /* 128 bytes */
    char* Interface;    /* 10 bytes: "usb", "scsi", "dualusb", "tcpip", "virtual" or "???" */
    uint32_t VID;
    uint32_t PID;
    char* Address;                   /* null */
    struct DEVLISTNODE* pNextDevice; /* the next node of the array, null in the last */
} DEVLISTNODE;

#define TL_DEVLIST_NAME_SIZE 256
#define TL_DEVLIST_VENDOR_SIZE 64
#define TL_DEVLIST_MODEL_SIZE 64
#define TL_DEVLIST_SERIAL_SIZE 128
#define TL_DEVLIST_INTERFACE_SIZE 10

#pragma pack(push, 1)
/* The host's device list: 10 bytes, the node pointer unaligned. */
typedef struct DEVLIST {
    uint16_t wVersion;        /* 200 */
    DEVLISTNODE* pDeviceNode; /* the first node of the array, null without devices */
} DEVLIST;
#pragma pack(pop)

TL_STATIC_ASSERT(offsetof(DEVLIST, pDeviceNode) == 2, "the node pointer follows the version");
TL_STATIC_ASSERT(sizeof(void*) != 8 || sizeof(DEVLIST) == 10, "the device list is 10 bytes");
TL_STATIC_ASSERT(sizeof(void*) != 8 || sizeof(DEVLISTNODE) == 64, "a device node is 64 bytes");
TL_STATIC_ASSERT(sizeof(void*) != 8 || offsetof(DEVLISTNODE, VID) == 40, "VID at 40");
TL_STATIC_ASSERT(sizeof(void*) != 8 || offsetof(DEVLISTNODE, Address) == 48, "Address at 48");
TL_STATIC_ASSERT(sizeof(void*) != 8 || offsetof(DEVLISTNODE, pNextDevice) == 56, "pNextDevice at 56");

TL_BEGIN_C_DECLS

/* Starts the driver: the debug log, the controller id (the low 16 bits of the
   argument, or the high 16 bits when the low half is 0), the devices (listed,
   matched, opened and given handles from 1), the memory handed to the host and
   the image library. A second call while the driver runs lists the devices
   anew. 0; -2006 when memory cannot be had; -2023 when the image library does
   not start (the driver is stopped then). */
TL_EXPORT long TLInitializeDriver(uint32_t dwCtrlId);

/* Stops the driver: running jobs, the devices, the image library and every
   block the host has not returned. Always 0. */
TL_EXPORT long TLTerminateDriver(void);

/* The devices the driver serves, as listed at the last start. *ppDevList
   null: a new list is made; otherwise it must be a list this function
   returned for the same devices, which is filled again. 0; -2005 for a null
   pointer; -2006 when memory cannot be had (the count is then 0). */
TL_EXPORT long TLGetDeviceList(uint32_t dwCallerValue, DEVLIST** ppDevList, uint32_t* pdwDeviceCount);

/* Opens a device by the name of its device list node (letter case aside; a
   null name opens the first device) and writes its handle to *phDevice. The
   first opening prepares the device: inquiry, the local date and time when
   the device asks for them, its NVM record when it can be read whole and the
   default gamma tables. A later opening resets the device instead. 0; -2005
   for a null handle pointer; -2019 when no device has that name; else the
   device's status code. */
TL_EXPORT long TLInitializeDevice(uint32_t dwCallerValue, const char* szTargetID, uint32_t* phDevice);

/* Releases what the opening made that needs releasing; the device stays
   prepared and keeps its handle. 0 (also when the driver is stopped); -2019
   for an unknown handle; else the device's status code. */
TL_EXPORT long TLTerminateDevice(uint32_t dwCallerValue, uint32_t* phDevice);

/* Asks the device for its condition. 0 when it reports none; -2001 while a
   job is open on it; -2019 for an unknown handle; else the condition's code. */
TL_EXPORT long TLDeviceStatus(uint32_t dwCallerValue, uint32_t* phDevice);

/* Reads the device's NVM record (tag 0, NVMDATA_UNION: the bytes the device
   reported, at most 132 or 261 after its layout) or one field (tags 1-21: its bare value in host order,
   1 to 16 bytes). *ppData null: the block is made and stored there, to be
   returned with TLMemFree; otherwise the data are copied into the host's
   block, which must be large enough. 0; -2005 for a null pointer, a tag above
   21, an operation the device lacks or a version-2 field on a version-1
   device; -2006 when memory cannot be had; -2019 for an unknown handle; else
   the device's status code. */
TL_EXPORT long TLReadNVMData(uint32_t dwCallerValue, uint32_t* phDevice, void** ppData, uint32_t dwTag);

/* Writes the whole NVM record (tag 0; its byte 2 must be the device's NVM
   version times 100) or one field (tags 1-21, the value of the width the type
   number names, which must be the field's width). WriteToDevice is only
   logged: every write goes to the device. 0; -2005 for a refused record, tag
   or type; -2019 for an unknown handle; else the device's status code. */
TL_EXPORT long TLWriteNVMData(uint32_t dwCallerValue, uint32_t* phDevice, uint32_t dwTag, uint32_t dwType,
                              void* pData, uint32_t dwWriteToDevice);

/* Checks that the device stores its NVM record: writes today's date into the
   born and first-scan dates, reads the record back and writes the record as
   found back in every case. 0 when the dates came back; -2999 when they did
   not; -2019 for an unknown handle; else the device's status code. */
TL_EXPORT long TLTestNVM(uint32_t dwCallerValue, uint32_t* phDevice);

/* Gives the device its factory NVM record: the edge offsets kept, today's
   born date, the parameter's serial number, sensor type and function index,
   the timer defaults and every counter 0. 0; -2005 for a null or refused
   parameter (version other than 200); -2019 for an unknown handle; else the
   device's status code. */
TL_EXPORT long TLInitializeNVM(uint32_t dwCallerValue, uint32_t* phDevice, const NVMINITIALIZEPARAMETER* pParameter);

/* What the device can do, from the inquiry data the opening kept (a device
   never opened reports zeros and empty inquiry texts); no device I/O.
   *ppAbility null: a new SCANNERDEVICEABILITY is made and stored there; its
   five texts and the record are returned with TLMemFree. Otherwise it must be
   a record this function returned for the same device, which is filled
   again. 0; -2005 for a null pointer or a record of another version than
   200; -2006 when memory cannot be had; -2019 for an unknown handle. */
TL_EXPORT long TLGetDeviceAbility(uint32_t dwCallerValue, uint32_t* phDevice, void** ppAbility);

/* Returns a block the driver handed to the host. A pointer the driver did not
   hand out, or one already returned, is ignored. Always 0. */
TL_EXPORT long TLMemFree(uint32_t dwCallerValue, void* pBlock);

/* ---- tagged device settings ---- */

/* Element type of the data of TLGeneralOperation: element sizes of 1 byte
   (types 2, 6, 9, 10), 2 bytes (3, 7, 11), 4 bytes (4, 8, 12, 14) or
   8 bytes (5, 13, 15); any other type counts 0 bytes. */
typedef uint32_t DDS_DATA_TYPE;

#define TL_GENERAL_READ 1  /* read a tag into the host's buffer */
#define TL_GENERAL_WRITE 2 /* write the host's data to a tag */

/* Reads (operation 1, tags 1 to 34) or writes (operation 2, tags 0x400B to
   0x4015) one numbered device setting with dwCount elements of eDataType at
   pData; only the low byte of the operation counts. A read zeroes the host's
   bytes and copies at most that many bytes of the value. Tag 0x4014 resets the
   device (data byte 0: 0 prepares it again and resets it, 1 resets it, any
   other value does nothing). 0; -2005 for a missing capability, a wrong byte
   count or a null pointer; -2006 when memory cannot be had; -2001 while a job
   is open; -2019 for an unknown handle; else the device's status code. */
TL_EXPORT long TLGeneralOperation(uint32_t dwCallerValue, uint32_t* phDevice, uint32_t dwOperation, uint32_t dwTag,
                                  DDS_DATA_TYPE eDataType, uint32_t dwCount, void* pData);

/* ---- pass-through ---- */

/* Transfer kinds of a pass-through phase. */
#define TL_USBIO_CONTROL 2
#define TL_USBIO_BULK_IN 3  /* bulk with a non-zero direction value */
#define TL_USBIO_BULK_OUT 4 /* bulk with a zero direction value */
#define TL_USBIO_INTERRUPT 5

/* The sizes the device's own command protocol uses. */
#define TL_PASSTHROUGH_COMMAND_SIZE 12
#define TL_PASSTHROUGH_STATUS_SIZE 3

#pragma pack(push, 1)
/* The three phases of TLSCSICommand: a phase runs when its length and its
   buffer are both non-zero. */
typedef struct TL_SCSI_PASSTHROUGH {
    uint8_t bCmdLength;      /* bytes of the command block */
    uint32_t dwCmdIoType;    /* transfer kind of the command phase */
    void* pDataBuffer;       /* data phase */
    uint32_t dwDataLength;
    uint32_t dwDataIoType;
    void* pStatusBuffer;     /* status phase */
    uint32_t dwStatusLength;
    uint32_t dwStatusIoType;
} TL_SCSI_PASSTHROUGH;

/* One raw USB transfer of TLUSBBypass. */
typedef struct TL_USB_BYPASS {
    uint8_t PipeType; /* 0 control, 1 bulk, 2 interrupt */
    union {
        struct {
            uint8_t SetupPacket[8]; /* logged only */
            uint32_t dwDataSize;
            uint32_t dwTimeOut;
        } Control;
        struct {
            uint32_t Direct; /* bulk: non-zero in, zero out */
            uint32_t dwDataSize;
            uint32_t dwTimeOut;
        } Pipe;
    } u;
} TL_USB_BYPASS;
#pragma pack(pop)

TL_STATIC_ASSERT(sizeof(void*) != 8 || sizeof(TL_SCSI_PASSTHROUGH) == 37, "the pass-through descriptor is 37 bytes");
TL_STATIC_ASSERT(sizeof(void*) != 8 || offsetof(TL_SCSI_PASSTHROUGH, pDataBuffer) == 5, "data buffer at 5");
TL_STATIC_ASSERT(sizeof(void*) != 8 || offsetof(TL_SCSI_PASSTHROUGH, pStatusBuffer) == 21, "status buffer at 21");
TL_STATIC_ASSERT(sizeof(void*) != 8 || offsetof(TL_SCSI_PASSTHROUGH, dwStatusIoType) == 33, "status kind at 33");
TL_STATIC_ASSERT(sizeof(TL_USB_BYPASS) == 17, "the USB bypass record is 17 bytes");

/* Passes a raw command block, its data and its status to the device in up to
   three phases, inside the device-access bracket; a failing phase ends the
   call. The command block must be TL_PASSTHROUGH_COMMAND_SIZE bytes. 0; -2005
   for another command length; -2001 while a job is open; -2019 for an unknown
   handle; else the I/O code of the failing phase. */
TL_EXPORT long TLSCSICommand(uint32_t dwCallerValue, uint32_t* phDevice, uint8_t* pCommand,
                             TL_SCSI_PASSTHROUGH PassThrough);
/* Passes one raw USB transfer of dwDataSize bytes at pData. A pipe type other
   than 0, 1 and 2 does nothing. 0; -2005 for a null data pointer; -2001 while
   a job is open; -2019 for an unknown handle; else the transfer's I/O code. */
TL_EXPORT long TLUSBBypass(uint32_t dwCallerValue, uint32_t* phDevice, TL_USB_BYPASS Bypass, void* pData);
/* Opens the device-access bracket around the host's own calls: checks the
   connection and opens a lost device again. It holds no lock and does not
   count. 0; -2001 while a job is open; -2019 for an unknown handle; else the
   I/O code. */
TL_EXPORT long TLIOLock(uint32_t dwCallerValue, uint32_t* phDevice);
/* Closes the bracket (also one that was never opened). 0; -2019 for an
   unknown handle. */
TL_EXPORT long TLIOUnlock(uint32_t dwCallerValue, uint32_t* phDevice);

/* ---- buttons and service functions ---- */

/* Reads the buttons pressed on the device's panel into *ppButtonStatus (a
   block from the driver when it is null, returned with TLMemFree). During a
   job every byte of the record is 0. 0; -2005 for a null pointer; -2006 when
   memory cannot be had; -2019 for an unknown handle; else the I/O code. */
TL_EXPORT long TLReadPushButton(uint32_t dwCallerValue, uint32_t* phDevice, void** ppButtonStatus);
/* Restarts the calibration service: the next TLDoCalibrationData starts a
   calibration. *pdwTimes gets the runs the device asks for. 0; -2005 for a
   null pointer; -2019; else the I/O code. */
TL_EXPORT long TLResetCalibrationData(uint32_t dwCallerValue, uint32_t* phDevice, uint32_t* pdwTimes);
/* Starts a calibration (first call after a reset or a failure) and reads
   whether it still runs; 0 both while it runs and when it is done. -2019;
   -2020 when a transfer fails. */
TL_EXPORT long TLDoCalibrationData(uint32_t dwCallerValue, uint32_t* phDevice);
/* Stores a RAWDATACONTROL block (version 200) for TLShadingCalibration and
   TLReadFlashRAMInfo. 0; -2005 for another version or a null pointer;
   -2019. No device I/O. */
TL_EXPORT long TLSendRawDataControl(uint32_t dwCallerValue, uint32_t* phDevice, void* pControl);
/* Sends a RAWDATAREQUEST and fills the 36-byte RAWDATAINFO at pInfo with the
   device's answer. 0; -2005 for a null pointer; -2019; else the I/O code. */
TL_EXPORT long TLSendControlRawData(uint32_t dwCallerValue, uint32_t* phDevice, void* pRequest, void* pInfo);
/* A raw-data request built from the stored control block, with the low byte
   of dwValue; its answer is kept for TLReadRawData. 0; -2019; else the I/O
   code. */
TL_EXPORT long TLShadingCalibration(uint32_t dwCallerValue, uint32_t* phDevice, uint32_t dwValue);
/* Reads dwSize bytes of the sensor's raw data; a colour request whose answer
   asks for packing is packed in place. 0; -2005 for a null buffer or one
   smaller than the lines to pack; -2019; else the I/O code. */
TL_EXPORT long TLReadRawData(uint32_t dwCallerValue, uint32_t* phDevice, void* pBuffer, uint32_t dwSize);
/* Fills the 44-byte FLASHRAMINFO at pInfo from the stored blocks. 0; -2005
   for a null pointer; -2019. No device I/O. */
TL_EXPORT long TLReadFlashRAMInfo(uint32_t dwCallerValue, uint32_t* phDevice, void* pInfo);
/* Zeroes dwSize bytes at pBuffer and reads the flash RAM's data into them
   as TLReadRawData does. */
TL_EXPORT long TLReadFlashRAMData(uint32_t dwCallerValue, uint32_t* phDevice, void* pBuffer, uint32_t dwSize);
/* Zeroes dwSize bytes at pBuffer and reads the ultrasonic multi-feed
   sensor's raw data into them. 0; -2005 for a null buffer; -2019; else the
   I/O code. */
TL_EXPORT long TLReadUltraSonicRawData(uint32_t dwCallerValue, uint32_t* phDevice, void* pBuffer,
                                       uint32_t dwSize);

/* ---- imprinter ---- */

/* Reads the imprinter's abilities into *ppAbility (an IMPRINTERABILITY; a
   block from the driver when it is null). 0; -2005 for a null pointer;
   -2006; -2019 for an unknown handle or a device without an imprinter; else
   the I/O code. */
TL_EXPORT long TLGetImprinterAbility(uint32_t dwCallerValue, uint32_t* phDevice, void** ppAbility);
/* Sets what the imprinter prints on each sheet from the IMPRINTERPARAMETER
   at pParameter and its data (counter, image, date-time, multi-page list;
   each may be null when the settings need none), and sends it. 0; -2005 for
   a null parameter, missing data, a size past 32 bits or a multi-page list
   naming an item not enabled (settings cleared); -2006; -2019 for an
   unknown handle or a device without an imprinter; else the I/O code, with
   imprinting switched off. */
TL_EXPORT long TLSetImprinterParameter(uint32_t dwCallerValue, uint32_t* phDevice, void* pParameter,
                                       uint8_t* pCounterData, uint8_t* pPrintImageData, uint8_t* pDateTimeData,
                                       uint8_t* pMultiPagesSetting);

/* ---- scanning ---- */

/* A job: TLStartJob, then TLSetParameter, TLSetHWProcess and TLSetGamma,
   then per page TLStartScan (pages arrive through the callback) and
   TLStopScan, and TLStopJob at the end. */

/* Opens the host's side of a job: clears the page-mode and send-back state
   and, on a device that processes images itself, switches that processing
   off on both sides and in the device. 0; -2001 while a job is open; -2019
   for an unknown handle; else the device's status code. */
TL_EXPORT long TLStartJob(uint32_t dwCallerValue, uint32_t* phDevice);

/* Stores and checks the host's scan parameters (SCANPARAMETER_UNION of
   tlscan.h). While a job runs it only compares them with the stored ones
   and returns 0. 0; -2005 for a refused record (it stays stored); -2019 for
   an unknown handle; else the device's status code. */
TL_EXPORT long TLSetParameter(uint32_t dwCallerValue, uint32_t* phDevice, void* pParameter);

/* Stores the device's own image processing of one side
   (HWIMAGEPROCPARAMETER_UNION; side 0 both, 1 front, 2 rear); job start
   sends it. 0; -2005 for a refused record or side, or a device without such
   processing; -2019 for an unknown handle. */
TL_EXPORT long TLSetHWProcess(uint32_t dwCallerValue, uint32_t* phDevice, void* pParameter, uint32_t dwSide);

/* Sets gamma table iFilter (0 to 3) of head iHead (1 or 2; 0 both) from
   iSize bytes at pTable; iBits is only logged. While a job runs the tables
   stay as they are. 0; -2005 for an unknown head; -2006 when memory cannot
   be had; -2019 for an unknown handle. */
TL_EXPORT long TLSetGamma(uint32_t dwCallerValue, uint32_t* phDevice, uint8_t* pTable, int iSize, int iBits,
                          int iFilter, int iHead);

/* Starts one page; the first page of a job starts the job. The page's data
   arrive through pCallBack on a thread of the driver, in blocks of
   dwBlockSize bytes (0: the whole page at once). 0; -2001 while a page is
   already being delivered; -2005 for a job the parameters do not allow;
   -2015 when the feeder holds no paper; -2023 when the delivery cannot
   start; -2019 for an unknown handle; else the device's status code. */
TL_EXPORT long TLStartScan(uint32_t dwCallerValue, uint32_t* phDevice, TL_DATA_CALLBACK pCallBack,
                           uint32_t dwBlockSize);

/* Ends the page started last (lCtrl 1 cancels the job first) and, when no
   further page follows, the job. 0; -2001 from inside the callback; a
   page's status or message (for example -3101 after a multi-feed); -2019
   for an unknown handle. */
TL_EXPORT long TLStopScan(uint32_t dwCallerValue, uint32_t* phDevice, long lCtrl);

/* Cancels and ends an open job. 0; -2001 from inside the callback; -2019
   for an unknown handle; else the job's status. */
TL_EXPORT long TLStopJob(uint32_t dwCallerValue, uint32_t* phDevice);

/* The information of the last delivered page (IMAGEINFORMATION of
   tlscan.h). *ppInfo null: the record is made and stored there, to be
   returned with TLMemFree; otherwise the host's record is filled. 0; -2005
   for a null pointer; -2006 when memory cannot be had; -2019 for an unknown
   handle. */
TL_EXPORT long TLRequestImageInfo(uint32_t dwCallerValue, uint32_t* phDevice, void** ppInfo);

/* Reads a sensor: *pSensor 0 the paper sensor (iItemType 0 the paper bit,
   1 the whole status byte), 1 the device's condition, 2 the selection
   number; the value goes to *pStatus. During a job the paper sensor reports
   the last status seen. 0; -2005 for an unknown sensor or item type; -2019
   for an unknown handle; else the device's status code. */
TL_EXPORT long TLSensorStatus(uint32_t dwCallerValue, uint32_t* phDevice, long* pSensor, uint8_t* pStatus,
                              int iItemType);

/* Ejects the paper in dwDirection; bit 0 of dwExtraSetting also catches it
   after ejecting (when the device can). dwPages is only logged. 0; -2005
   for a catch the device lacks; -2019 for an unknown handle; else the
   device's status code. */
TL_EXPORT long TLReleasePaper(uint32_t dwCallerValue, uint32_t* phDevice, uint32_t dwDirection, uint32_t dwPages,
                              uint32_t dwExtraSetting);

/* Send-back mode: the scanner's own image processor works on an image the
   host hands over. The host describes it (TLSendImageInfo with a
   SENDIMAGEINFORMATION_UNION), collects its data (TLStartSend, then
   TLSendImageData as often as needed, TLStopSend), starts a job and reads
   the processed image back with TLStartRead and TLStopRead instead of
   TLStartScan and TLStopScan. Without a callback TLStartRead reads only the
   processed image's information, for TLRequestImageInfo. */

/* Stores the image's description. 0; -2005 for a record of another version,
   an image mode above 5 or an image whose size does not fit 32 bits; -2019
   for an unknown handle. */
TL_EXPORT long TLSendImageInfo(uint32_t dwCallerValue, uint32_t* phDevice, void* pInfo);
/* Drops the data collected so far. 0; -2019 for an unknown handle. */
TL_EXPORT long TLStartSend(uint32_t dwCallerValue, uint32_t* phDevice);
/* Appends dwSize bytes to the collected data. 0; -2005 when the data would
   exceed 32 bits of size; -2006 when memory cannot be had (the data
   collected so far stay); -2019 for an unknown handle. */
TL_EXPORT long TLSendImageData(uint32_t dwCallerValue, uint32_t* phDevice, void* pData, uint32_t dwSize);
/* Ends the collection. 0; -2019 for an unknown handle. */
TL_EXPORT long TLStopSend(uint32_t dwCallerValue, uint32_t* phDevice);
/* Starts reading the processed image: TLStartScan in send-back mode, whose
   job start sends the description and the data. */
TL_EXPORT long TLStartRead(uint32_t dwCallerValue, uint32_t* phDevice, TL_DATA_CALLBACK pCallBack,
                           uint32_t dwBlockSize);
/* Ends the read (TLStopScan) and send-back mode; TLStopScan's result. */
TL_EXPORT long TLStopRead(uint32_t dwCallerValue, uint32_t* phDevice);

TL_END_C_DECLS

#endif
