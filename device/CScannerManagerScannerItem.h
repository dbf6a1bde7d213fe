// The record of one device: the one record the device model and the scan
// engine share. The scanner manager allocates one per enumerated device,
// gives it its defaults (CScannerManager::InternalInitializeItem) and
// releases it (CScannerManager::InternalDeleteItem). It is a plain record
// without a constructor of its own: every field starts at zero unless the
// defaults below name another value. Fields are read and written directly,
// under the locks named at the fields.
#pragma once

#include <atomic>

#include "IoObject.h"
#include "TLDrvThreadType.h"
#include "TLDrvTypes.h"
#include "TLJFIFTables.h"
#include "TlDrvDeviceInformation.h"
#include "tlscan.h"

class CScanner;
class CExtPipe;
class CImageProcess;
class CImprinter;

// One job thread: its handle, then its id (both 0 while there is no thread).
struct TL_THREAD_RECORD {
    TlThreadHandle hThread;
    TlThreadId dwThreadId;
};

// The image information of the last delivered page.
struct TL_IMAGE_INFO {
    u32 dwWidth;
    u32 dwHeight;
    u32 dwImageSize;
    u32 dwBytesPerLine;
    u32 dwImageType; // image-type bits
    u16 wJpegDRI;    // JPEG restart interval
};

// The read state of the delivery side.
struct TL_CONTINUOUS_READ_STATE {
    u32 dwPacketRemain;
    CExtPipe* pCurrentReadPipe;
    CExtPipe* pCurrentRearReadPipe;
    u8 bPacketMediaStatus;
    u32 blEOPPadding;
    u32 blMessagePending;
    i32 lPendingMessage;
    u32 blNotEnoughData;
    u32 dwPrevPacketType;
    u32 dwPacketType;
    u8 blFreePageLength; // the page is neither padded nor cut to the requested length
    u32 dwReadStage;
    u32 dwPacketSize;
    u32 dwFrontPageBytes;
    u32 blForwardPending;
    u32 blForwardIsMessage;
    u32 dwForwardBytes;
    i32 lForwardCode;
    u32 dwForwardStep;
};

inline constexpr u32 kGrayWeightCount = 3;
inline constexpr u32 kPaddingValueCount = 6;
inline constexpr u8 kDefaultPaddingValue = 220;
inline constexpr u32 kBackgroundKeyCount = 4;
inline constexpr i32 kNoBackgroundKey = -1;
inline constexpr u32 kJobPipeCount = 8;
inline constexpr u32 kMICRRecordSize = 104;
inline constexpr u32 kSendImageHeaderSize = 36;
inline constexpr u32 kRawDataBlockSize = 36;
inline constexpr u32 kRawDataRequestSize = 20;

// Grey weights of R, G and B for the YCC colour matrix and the YCC stages.
inline constexpr double kDefaultGrayWeight[kGrayWeightCount] = {0.299, 0.587, 0.114};

struct CScannerManagerScannerItem {
    // ---- device and identity ----
    IoObject* pIoObject; // owned: deleted with the item, which closes the device
    CScanner* pScanner;  // owned
    CScannerManagerScannerItem* pNextItem;
    TlDrvDeviceInformation DeviceInfo; // the record the device was enumerated with
    u8 blDeviceInitialized;            // TLInitializeDevice has prepared the device

    // ---- send-back mode ----
    u8 SendImageHeader[kSendImageHeaderSize];
    u32 dwSendImageSize;
    u8* pSendImage;
    u8 blSendBackRead;
    u8 blSendBackNoCallback;
    u32 dwStartScanContext;

    // ---- gamma, padding and colour weights ----
    u8* pGammaTable;     // two blocks of wGammaTableSize bytes (front, rear); array
    u16 wGammaTableSize; // 0x400 or 0x800 once the device is prepared
    u32 blBackgroundStale;
    u8 bPaddingValue[kPaddingValueCount]; // front R, G, B, rear R, G, B
    double dGrayWeight[kGrayWeightCount];

    // ---- JPEG tables and JFIF writer ----
    u8 QuantTableLuma[kQuantTableSize]; // natural order
    u8 QuantTableChroma[kQuantTableSize];
    DHT_RECORD HuffmanTableLumaAC;
    DHT_RECORD HuffmanTableLumaDC;
    DHT_RECORD HuffmanTableChromaAC;
    DHT_RECORD HuffmanTableChromaDC;
    _JFIF JFIFWriter;

    // ---- job flags (0 or 1) ----
    u32 blContinuousScan;
    u32 blUnknownLength;
    u32 blContinuousDuplex;
    u32 blDuplexRear;
    u32 blIRUV;
    std::atomic<u32> blEOFReached; // also written by the device-read thread
    u32 blEOFDuplex;
    u32 blMX552Duplex;
    u32 blRearOnly;
    u32 blK5EOPStyle;
    u32 blDeMuxDuplex;
    u32 blMultiFeedContinue;
    u32 blSkewContinue;
    u32 blDeviceJPEG;
    u32 blJpegEncode;
    u32 blJpegDecode;
    u32 blJpegDecodeForHost;

    // ---- job sizes and counters ----
    u32 dwDeMuxUnit;
    u32 dwPipeDivisor;
    u64 qwPipeDiskModeHardLimit;
    u32 dwBatchScanPageRangeLow;
    u32 dwBatchScanPageRangeHigh;
    u64 qwBatchScanDisableThreshold;
    u8 blHWProcessAvailable;
    u32 dwTransferSize;
    u32 dwDuplexMode;
    std::atomic<u32> dwPageCount; // pages started in the job; devices with pages are stopped at shut-down
    u32 dwEndedPageCount;
    u32 dwHostEndedPageCount; // handed over under CancelCriticalSection
    // The job state, read by every host thread (IsJobOpen).
    std::atomic<u32> blJobInProgress;
    std::atomic<u32> blJobStarted;
    // A job is being started on the host's thread (TLStartScan's job start):
    // it counts as open for the other host threads, which must not change
    // the paper status or talk to the device under it.
    std::atomic<u8> blJobStarting;
    u32 blReportNoPaper;
    u8 blCancel; // read and written only under CancelCriticalSection
    crit_Info CancelCriticalSection;
    SCANPARAMETER_UNION DeviceScanParameter;
    char szAPRawFileName[256];
    char szAPRawRearFileName[256];

    // ---- page processing ----
    u32 EOFOffset[3];
    CImageProcess* pFrontImageProcess;
    CImageProcess* pRearImageProcess;
    CImageProcess* pIRUVImageProcess;
    u32 blRearPagePending;
    std::atomic<u8> bMediaStatus; // also written by the delivery side of a continuous scan
    u8 bRearMediaStatus;
    u64 qwPageBytes;

    // ---- job buffers ----
    u8* pJobBuffer;
    u8* pFrontIOBuffer;
    u8* pRearIOBuffer;
    u8* pImageProcessBuffer;
    u8* pWorkBuffer1;
    u8* pWorkBuffer2;
    u8* pWorkBuffer3;
    u8* pIRUVBuffer;
    u8* pIRUVInBuffer;
    u8* pIRPlaneBuffer;
    u8* pUVPlaneBuffer;
    u8* pJpegDecodeBuffer;
    u8* pJpegEncodeBuffer;
    u8* pAPBuffer;
    u64 qwAPBufferSize; // bytes of pAPBuffer; every fill of it stays within them
    u32 dwLineBoundaryBytes;
    u32 dwReadUnit;

    // ---- job pipes ----
    CExtPipe* pFrontIOPipe;
    CExtPipe* pRearIOPipe;
    CExtPipe* pJpegDecodeInFront;
    CExtPipe* pJpegDecodeInRear;
    CExtPipe* pFrontJpegDecodeOutPipe;
    CExtPipe* pRearJpegDecodeOutPipe;
    CExtPipe* pFrontJpegEncodeInPipe;
    CExtPipe* pRearJpegEncodeInPipe;
    CExtPipe* pFrontJpegEncodeOutPipe;
    CExtPipe* pRearJpegEncodeOutPipe;
    CExtPipe* pFrontDeDuplexOutPipe;
    CExtPipe* pRearDeDuplexOutPipe;
    CExtPipe* pDeIRUVOutPipe;
    CExtPipe* pDeIRUVIRPipe;
    CExtPipe* pDeIRUVUVPipe;
    CExtPipe* pFrontImageProcessInPipe;
    CExtPipe* pRearImageProcessInPipe;
    CExtPipe* pFrontImageProcessOutPipe;
    CExtPipe* pRearImageProcessOutPipe;
    CExtPipe* pFrontReadPipe;
    CExtPipe* pRearReadPipe;
    CExtPipe* pJobPipes[kJobPipeCount]; // every pipe the job owns, once each

    // ---- background capture ----
    i32 BackgroundCaptureKey[kBackgroundKeyCount]; // XRes, ScanMode, ScanMethod, lines; -1 none
    u32 dwBackgroundAreaBytes;
    u32 dwBackgroundPixelNum;
    u8* pBackgroundBuffer; // array
    u8* pRearBackgroundArea;
    u32 dwBackgroundRecapture;

    // ---- multi-feed forwarding ----
    u32 MultiFeedForward[4];

    // ---- threads ----
    TL_THREAD_RECORD IOThreadHandle;
    TL_THREAD_RECORD DeDuplexThreadHandle;
    TL_THREAD_RECORD DeIRUVThreadHandle;
    TL_THREAD_RECORD JpegDecodeThreadHandle;
    TL_THREAD_RECORD JpegEncodeThreadHandle;
    TL_THREAD_RECORD ImageProcessThreadHandle;
    TL_THREAD_RECORD APReadThreadHandle;

    // ---- page mode and callback ----
    // The hand-over between the host's threads and the device-read thread.
    // Everything below changes under PageModeMutex; each side waits on its
    // condition and tests its own state again after every wake-up. The host
    // hands over a page by raising dwPageModeGiven and waits on
    // PageModeAckCondition until the thread has taken it
    // (blContinueNextPage); the thread waits on PageModeCondition while
    // dwPageModeTaken equals dwPageModeGiven, so that a wake-up without a
    // hand-over starts no sheet and a hand-over given before the thread
    // waits is not lost.
    mutex_Info PageModeMutex;
    cond_Info PageModeCondition;    // the device-read thread waits on it
    cond_Info PageModeAckCondition; // the host's threads wait on it
    std::atomic<u8> blPageMode;
    std::atomic<u8> blIOThreadWaiting;
    std::atomic<u8> blContinueNextPage;
    std::atomic<u8> blIOThreadFinished;
    u32 dwPageModeGiven;
    u32 dwPageModeTaken;
    // Job end asks the device-read thread to stop (not a cancel: the cancel
    // flag keeps deciding the unit's release).
    std::atomic<u8> blIOThreadStop;
    TL_DATA_CALLBACK pCallBack;
    u32 dwHostContext;
    u32* phHostDevice;
    std::atomic<u8> blAPReadExit;
    u8 bCurrentMediaStatus;
    char szFrontRawFileName[64];
    char szRearRawFileName[64];
    u32 IOThreadMessage[2];
    TL_CONTINUOUS_READ_STATE ContinuousReadState;
    u32 dwAPBlockSize;
    u8 blAPBufferChanged;
    u8 blAPBufferReallocated;

    // ---- image information and options ----
    TL_IMAGE_INFO ImageInfo;
    CImprinter* pImprinter;
    u8 MICRRecord[kMICRRecordSize];
    STATUSLIST StatusList;
    i32 lLastStatus;
    i32 lLastMessage;
    u8 RawDataControl[kRawDataBlockSize];
    u8 ShadingInfo[kRawDataBlockSize];
    u8 RawDataRequest[kRawDataRequestSize];
    u8 RawDataInfo[kRawDataBlockSize];
};

// Discards the captured background: the buffer freed, the capture key -1,
// the area 0 and the background marked stale.
void DoClearBackground(CScannerManagerScannerItem* item);

// A job is open on the device: its host side (blJobStarted), its threads
// (blJobInProgress) or its start. The device-read thread owns the device then, and the
// device-control functions that would talk to it refuse with -2001.
inline bool IsJobOpen(const CScannerManagerScannerItem* item) {
    return item->blJobStarted != 0 || item->blJobInProgress != 0 || item->blJobStarting != 0;
}
