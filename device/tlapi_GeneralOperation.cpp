#include "tlapi_GeneralOperation.h"

#include <cstring>

#include "CScanner.h"
#include "IoObject.h"
#include "dbg.h"
#include "tlapi_devices.h"
#include "tlstatus.h"

namespace {

bool Refuse(CScannerManagerScannerItem* item, i32 code) {
    item->lLastStatus = code;
    return false;
}

} // namespace

bool SendIOCommand(CScannerManagerScannerItem* item, u8* buffer, u32 length, u16 dataType) {
    IoObject* io = item->pIoObject;
    bool ok = io->IoLockStart() && io->Send(buffer, length, dataType);
    if (!ok) {
        item->lLastStatus = io->lLastStatus;
    }
    io->IoLockEnd();
    return ok;
}

bool DeviceResetOperation(u32 /*callerValue*/, u32* /*phDevice*/, CScannerManagerScannerItem* item,
                          const u8* data, u32 byteCount) {
    // The block carries eight data bytes: fewer from the host would be read
    // beyond its data.
    if (data == nullptr || byteCount < kDeviceResetDataSize) {
        return Refuse(item, TL_STATUS_PARAMETER_ERROR);
    }
    switch (data[0]) {
    case 0:
        // TODO(job stop): the scan entry points' TLStopJob, with the caller's
        // value and handle pointer, stops the device's job here. Until they
        // exist no job can be open; a device that has one is not prepared
        // again under it.
        if (item->blJobStarted) {
            return Refuse(item, TL_STATUS_SCANNER_BUSY);
        }
        if (!InternalTerminateScanner(item) || !InternalInitializeScanner(item)) {
            return false;
        }
        break;
    case 1: {
        TL_InquiryData_UNION inquiry;
        item->pScanner->GetInquiryData(&inquiry);
        if ((inquiry.GetByte(kInqGammaOptions) & kInqGammaTaggedWrite) == 0) {
            DbgPrintf(1, "not support this function");
            return Refuse(item, TL_STATUS_PARAMETER_ERROR);
        }
        break;
    }
    default:
        return true;
    }
    u8 block[kDeviceResetBlockSize] = {0, 0, 1, static_cast<u8>(kDeviceResetBlockSize)};
    std::memcpy(block + 4, data, kDeviceResetDataSize);
    return SendIOCommand(item, block, sizeof block, kDataTypeDeviceReset);
}
