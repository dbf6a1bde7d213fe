// The service functions of the sensor: the calibration-data service
// (TLResetCalibrationData, TLDoCalibrationData), the raw-data service a
// service tool uses to read the sensor's raw lines (TLSendRawDataControl,
// TLSendControlRawData, TLShadingCalibration, TLReadRawData), the flash-RAM
// read-out built on it (TLReadFlashRAMInfo, TLReadFlashRAMData) and the raw
// data of the ultrasonic multi-feed sensor (TLReadUltraSonicRawData).
//
// The raw-data service keeps its state in the device item between calls:
// the control block, the last request, the last answer and the shading
// answer. They are zero on a new item and change only by these calls.
#include <cstring>
#include <memory>

#include "CImageProcess.h"
#include "CImageProcess_Parameter.h"
#include "CScanner.h"
#include "IoFields.h"
#include "IoObject.h"
#include "TlApiGuard.h"
#include "dbg.h"
#include "tlapi.h"
#include "tlservice.h"
#include "tlstatus.h"

namespace {

constexpr u16 kRecordVersion = 200;

// Data type codes of the service blocks.
constexpr u16 kDataTypeCalibrationStart = 0x60;
constexpr u16 kDataTypeCalibrationBusy = 0x6D;
constexpr u16 kDataTypeCalibrationTimes = 0x6F;
constexpr u16 kDataTypeRawRequest = 0x93;
constexpr u16 kDataTypeRawAnswer = 0x99;
constexpr u16 kDataTypeRawData = 0x9A;
constexpr u16 kDataTypeUltrasonic = 0x9C;

constexpr u32 kCalibrationBlockSize = 8;
constexpr u32 kRawAnswerSize = 36;
// The size field of an information block: the bytes that carry values.
constexpr u16 kRawDataInfoSizeField = 20;

// The raw-data request's bytes.
constexpr u32 kRequestDataMode = 12;
constexpr u32 kRequestLines = 14;
constexpr u8 kColourDataMode = 4;
// The shading answer's word that asks for colour packing, and its bit.
constexpr u32 kPackingWordAt = 6;
constexpr u16 kPackingBit = 0x8000;
// The pixel count of a line in an answer.
constexpr u32 kPixelWordAt = 4;

// Flash-RAM information.
constexpr u8 kFlashKind = 1;
constexpr u8 kFlashCount = 4;
constexpr u32 kFlashSignature = 0x00AABBCC;

void PutHostWord(u8* block, u16 value) {
    std::memcpy(block, &value, sizeof value);
}

u16 HostWord(const u8* block, u32 at) {
    u16 v;
    std::memcpy(&v, block + at, sizeof v);
    return v;
}

// Sends the request to the device and keeps its answer as RawDataInfo,
// copied to info.
void SendControlRawData(CScannerManagerScannerItem* item, const u8* request, u8* info) {
    if (HostWord(request, 0) == kRecordVersion) {
        std::memcpy(item->RawDataRequest, request, kRawDataRequestSize);
    }
    u8 block[TL_RAWDATAREQUEST_SIZE] = {};
    block[2] = 1;
    block[3] = TL_RAWDATAREQUEST_SIZE;
    PutBE16(block + 4, HostWord(request, 4));
    std::memcpy(block + 6, request + 6, TL_RAWDATAREQUEST_SIZE - 6);
    CTlIoBracket bracket(item);
    u8 answer[kRawAnswerSize] = {};
    if (!item->pIoObject->Send(block, sizeof block, kDataTypeRawRequest) ||
        !item->pIoObject->Read(answer, sizeof answer, kDataTypeRawAnswer)) {
        TlFailWithIoStatus(item);
    }
    RAWDATAINFO r{};
    r.Version = kRecordVersion;
    r.Size = kRawDataInfoSizeField;
    for (u32 i = 0; i < TL_RAWDATA_WORDS; ++i) {
        r.Words[i] = GetBE16(answer + 4 + 2 * i);
    }
    std::memcpy(item->RawDataInfo, &r, sizeof r);
    std::memcpy(info, &r, sizeof r);
}

// Reads size bytes of raw data into buffer; a colour request whose shading
// answer asks for packing goes through the colour-pack stage.
void ReadRawData(CScannerManagerScannerItem* item, u8* buffer, u32 size) {
    std::unique_ptr<CImageProcess> chain;
    CImageProcess_Parameter_Pixel pixel{HostWord(item->RawDataInfo, kPixelWordAt)};
    const u32 packed = pixel.Pixel * item->RawDataRequest[kRequestLines] * 3;
    if (item->RawDataRequest[kRequestDataMode] == kColourDataMode &&
        (HostWord(item->ShadingInfo, kPackingWordAt) & kPackingBit) != 0) {
        if (packed > size) {
            // The lines the stage packs must lie in the host's buffer.
            DbgPrintf(1, "ReadRawData: %u bytes to pack, a buffer of %u", packed, size);
            TlFailWithOwnCode(TL_STATUS_PARAMETER_ERROR);
        }
        const CImageProcess_InitializeParameter stage{kStageZE417ColorPack, &pixel};
        chain = std::make_unique<CImageProcess>();
        if (!chain->Initialize(1, &stage)) {
            TlFailWithStatus(item, chain->lLastError);
        }
    }
    CTlIoBracket bracket(item);
    u32 valid = 0;
    if (!item->pIoObject->ReadImage(item, buffer, nullptr, size, kDataTypeRawData, &valid)) {
        TlFailWithIoStatus(item);
    }
    if (chain != nullptr && packed != 0) {
        u8* out = nullptr;
        u32 made = 0;
        if (!chain->Process(buffer, packed, &out, &made)) {
            TlFailWithStatus(item, chain->lLastError);
        }
        std::memcpy(buffer, out, std::min(made, size));
    }
}

} // namespace

TL_API long TLResetCalibrationData(uint32_t /*dwCallerValue*/, uint32_t* phDevice, uint32_t* pdwTimes) {
    return TlDeviceCall("TLResetCalibrationData", phDevice, [&](CScannerManagerScannerItem* item) -> long {
        if (pdwTimes == nullptr) {
            return TL_STATUS_PARAMETER_ERROR;
        }
        CTlIoBracket bracket(item);
        item->pScanner->blCalibrated = 0;
        u8 reply[kCalibrationBlockSize] = {};
        if (!item->pIoObject->Read(reply, sizeof reply, kDataTypeCalibrationTimes)) {
            TlFailWithIoStatus(item);
        }
        *pdwTimes = GetBE32(reply + 4);
        DbgPrintf(1, "Need do times = %d", static_cast<int>(*pdwTimes));
        return TL_STATUS_OK;
    });
}

TL_API long TLDoCalibrationData(uint32_t /*dwCallerValue*/, uint32_t* phDevice) {
    return TlDeviceCall("TLDoCalibrationData", phDevice, [&](CScannerManagerScannerItem* item) -> long {
        CScanner* model = item->pScanner;
        // Any failure, a lost device included, has the next call start the
        // calibration again.
        struct ClearOnFailure {
            CScanner* model;
            bool done = false;
            ~ClearOnFailure() {
                if (!done) {
                    model->blCalibrated = 0;
                }
            }
        } guard{model};
        CTlIoBracket bracket(item);
        if (model->blCalibrated == 0) {
            u8 start[kCalibrationBlockSize] = {};
            start[3] = kCalibrationBlockSize;
            if (!item->pIoObject->Send(start, sizeof start, kDataTypeCalibrationStart)) {
                TlFailWithStatus(item, TL_STATUS_CALIBRATION_FAILED);
            }
            model->blCalibrated = 1;
        }
        u8 state[kCalibrationBlockSize] = {};
        if (!item->pIoObject->Read(state, sizeof state, kDataTypeCalibrationBusy)) {
            TlFailWithStatus(item, TL_STATUS_CALIBRATION_FAILED);
        }
        DbgPrintf(1, state[4] != 0 ? "Calibration -- busy..." : "Calibration -- finish");
        guard.done = true;
        return TL_STATUS_OK;
    });
}

TL_API long TLSendRawDataControl(uint32_t /*dwCallerValue*/, uint32_t* phDevice, void* pControl) {
    return TlDeviceCall("TLSendRawDataControl", phDevice, [&](CScannerManagerScannerItem* item) -> long {
        if (pControl == nullptr) {
            return TL_STATUS_PARAMETER_ERROR;
        }
        const u16 version = HostWord(static_cast<const u8*>(pControl), 0);
        if (version != kRecordVersion) {
            DbgPrintf(1, "Not support version = %d", version);
            return TL_STATUS_PARAMETER_ERROR;
        }
        std::memcpy(item->RawDataControl, pControl, kRawDataBlockSize);
        return TL_STATUS_OK;
    });
}

TL_API long TLSendControlRawData(uint32_t /*dwCallerValue*/, uint32_t* phDevice, void* pRequest,
                                 void* pInfo) {
    return TlDeviceCall("SendControlRawData", phDevice, [&](CScannerManagerScannerItem* item) -> long {
        if (pRequest == nullptr || pInfo == nullptr) {
            return TL_STATUS_PARAMETER_ERROR;
        }
        SendControlRawData(item, static_cast<const u8*>(pRequest), static_cast<u8*>(pInfo));
        return TL_STATUS_OK;
    });
}

TL_API long TLShadingCalibration(uint32_t /*dwCallerValue*/, uint32_t* phDevice, uint32_t dwValue) {
    return TlDeviceCall("ShadingCalibration", phDevice, [&](CScannerManagerScannerItem* item) -> long {
        const u8* control = item->RawDataControl;
        u8 request[kRawDataRequestSize] = {};
        PutHostWord(request, kRecordVersion);
        PutHostWord(request + 2, kRawDataRequestSize);
        std::memcpy(request + 4, control + 4, 8);
        request[12] = control[20];
        request[13] = static_cast<u8>(dwValue);
        request[14] = 1;
        const u8 lineMode = control[21];
        request[15] = lineMode == 0 || lineMode == 1 || lineMode == 5 ? lineMode : 1;
        SendControlRawData(item, request, item->ShadingInfo);
        return TL_STATUS_OK;
    });
}

TL_API long TLReadRawData(uint32_t /*dwCallerValue*/, uint32_t* phDevice, void* pBuffer, uint32_t dwSize) {
    return TlDeviceCall("ReadRawData", phDevice, [&](CScannerManagerScannerItem* item) -> long {
        if (pBuffer == nullptr) {
            return TL_STATUS_PARAMETER_ERROR;
        }
        ReadRawData(item, static_cast<u8*>(pBuffer), dwSize);
        return TL_STATUS_OK;
    });
}

TL_API long TLReadFlashRAMInfo(uint32_t /*dwCallerValue*/, uint32_t* phDevice, void* pInfo) {
    return TlDeviceCall("ReadFlashRAMInfo", phDevice, [&](CScannerManagerScannerItem* item) -> long {
        if (pInfo == nullptr) {
            return TL_STATUS_PARAMETER_ERROR;
        }
        const u8 mode = item->RawDataControl[20];
        const u32 w = HostWord(item->ShadingInfo, kPixelWordAt);
        FLASHRAMINFO r{};
        r.Version = kRecordVersion;
        r.Size = TL_FLASHRAMINFO_SIZE;
        r.Kind = kFlashKind;
        r.Count = kFlashCount;
        r.Signature = kFlashSignature;
        r.DataSize = mode < 2 ? w / 8 : mode == 3 || mode == 4 ? 3 * w : w;
        std::memcpy(pInfo, &r, sizeof r);
        return TL_STATUS_OK;
    });
}

TL_API long TLReadFlashRAMData(uint32_t /*dwCallerValue*/, uint32_t* phDevice, void* pBuffer,
                               uint32_t dwSize) {
    return TlDeviceCall("ReadFlashRAMData", phDevice, [&](CScannerManagerScannerItem* item) -> long {
        if (pBuffer == nullptr) {
            return TL_STATUS_PARAMETER_ERROR;
        }
        std::memset(pBuffer, 0, dwSize);
        ReadRawData(item, static_cast<u8*>(pBuffer), dwSize);
        return TL_STATUS_OK;
    });
}

TL_API long TLReadUltraSonicRawData(uint32_t /*dwCallerValue*/, uint32_t* phDevice, void* pBuffer,
                                    uint32_t dwSize) {
    return TlDeviceCall("TLReadUltraSonicRawData", phDevice, [&](CScannerManagerScannerItem* item) -> long {
        if (pBuffer == nullptr) {
            return TL_STATUS_PARAMETER_ERROR;
        }
        std::memset(pBuffer, 0, dwSize);
        CTlIoBracket bracket(item);
        if (!item->pIoObject->Read(static_cast<u8*>(pBuffer), dwSize, kDataTypeUltrasonic)) {
            TlFailWithIoStatus(item);
        }
        return TL_STATUS_OK;
    });
}
