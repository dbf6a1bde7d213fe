// Send-back mode: the host hands an image to the scanner's own image
// processor. These functions collect the image's description and data in
// the device item; job start sends them and the device-read thread reads
// the processed image back (TLStartRead, TLStopRead frame that read).
#include <cstring>
#include <limits>
#include <new>

#include "CScannerManagerScannerItem.h"
#include "IoFields.h"
#include "TlApiGuard.h"
#include "TransToUnion.h"
#include "dbg.h"
#include "tlapi.h"
#include "tlstatus.h"

namespace {

constexpr u32 kHighestSendImageMode = 5;

// The device's image-type bits of an image mode and depth; 0 for a depth
// the mode has no bit for.
u32 SendImageTypeBits(u32 mode, u8 bits) {
    // Only modes 2 and 4 look at the depth: mode 4 at 24 bits gives 128, while mode 2 at 24 bits
    // matches none of its depths and gives 0. The other known modes give one fixed bit whatever
    // the depth.
    switch (mode) {
    case 0:
    case 3:
        return 1;
    case 1:
        return 2;
    case 5:
        return 4;
    case 2:
        return bits == 16 ? 32 : bits == 8 ? 16 : bits == 4 ? 8 : 0;
    case 4:
        return bits == 48 ? 512 : bits == 32 ? 256 : bits == 24 ? 128 : bits == 8 ? 64 : 0;
    default:
        return 0;
    }
}

} // namespace

TL_API long TLSendImageInfo(uint32_t /*dwCallerValue*/, uint32_t* phDevice, void* pInfo) {
    return TlDeviceCall("TLSendImageInfoHWProcess", phDevice, [&](CScannerManagerScannerItem* item) -> long {
        if (pInfo == nullptr) {
            return TL_STATUS_PARAMETER_ERROR;
        }
        u16 version = 0;
        // Copied out bytewise because the host's pointer may have no particular alignment. The
        // version is read before the conversion so that the message about an unsupported one can
        // still name it.
        std::memcpy(&version, pInfo, sizeof version);
        DbgPrintf(1, "======= User Send Image Info version = %i =======", version);
        DbgDump(1, static_cast<const u8*>(pInfo), TL_SENDIMAGEINFORMATION_SIZE);
        SENDIMAGEINFORMATION_UNION info;
        // The converter decides whether the version is known; the fields of info are used only
        // after it succeeds.
        if (!TransToUnionSendImageInfo(&info, pInfo)) {
            DbgPrintf(1, "Not support version = %d", version);
            return TL_STATUS_PARAMETER_ERROR;
        }
        DbgPrintf(1, "======= Union version = %i =======", info.Version);
        DbgPrintf(1, "AP.ImageInfo.Size         = %i", info.Size);
        DbgPrintf(1, "AP.ImageInfo.ImageMode    = %i", static_cast<int>(info.ImageMode));
        DbgPrintf(1, "AP.ImageInfo.ImageWidth   = %i", static_cast<int>(info.ImageWidth));
        DbgPrintf(1, "AP.ImageInfo.ImageHeight  = %i", static_cast<int>(info.ImageHeight));
        DbgPrintf(1, "AP.ImageInfo.BitsPerPixel = %i", info.BitsPerPixel);
        if (info.ImageMode > kHighestSendImageMode) {
            DbgPrintf(1, " APParam.ImageMode %d is not support.", static_cast<int>(info.ImageMode));
            return TL_STATUS_PARAMETER_ERROR;
        }
        // The header's image size is a 32-bit field: an image whose size
        // does not fit it cannot be described to the device.
        const u64 size = u64{u64{info.BitsPerPixel} * info.ImageWidth / 8} * info.ImageHeight;
        // For example, 24 bits at 2550 by 3300 makes 7650 bytes a line and 25245000 in all, which
        // passes. 24 bits at 70000 by 70000 makes 14700000000, above the limit of 4294967295, and
        // is refused.
        if (size > std::numeric_limits<u32>::max()) {
            DbgPrintf(1, " An image of %llu bytes does not fit the device's header",
                      static_cast<unsigned long long>(size));
            return TL_STATUS_PARAMETER_ERROR;
        }
        // The item is written only from here on, after the last check, so a refused description
        // leaves the header of an earlier call as it was.
        u8* h = item->SendImageHeader;
        // Clears what an earlier image left, so bytes that are not set below are 0.
        std::memset(h, 0, kSendImageHeaderSize);
        h[2] = 100;
        // The header carries its own length in one byte, so kSendImageHeaderSize must not grow
        // past 255.
        h[3] = static_cast<u8>(kSendImageHeaderSize);
        // Four 32-bit fields follow each other at offsets 4, 8, 12 and 16: type bits, width,
        // height and size in bytes.
        PutBE32(h + 4, SendImageTypeBits(info.ImageMode, info.BitsPerPixel));
        PutBE32(h + 8, info.ImageWidth);
        PutBE32(h + 12, info.ImageHeight);
        PutBE32(h + 16, static_cast<u32>(size));
        return TL_STATUS_OK;
    });
}

// Drops the data of an earlier image, so the next TLSendImageData begins at offset 0. The header
// is untouched, so TLSendImageInfo may come before or after this call. Pointer and size are reset
// together, because TLSendImageData trusts the size to tell how much the pointer holds and later
// deletes the pointer again.
TL_API long TLStartSend(uint32_t /*dwCallerValue*/, uint32_t* phDevice) {
    return TlDeviceCall("TLStartSend", phDevice, [&](CScannerManagerScannerItem* item) -> long {
        delete[] item->pSendImage;
        item->pSendImage = nullptr;
        item->dwSendImageSize = 0;
        return TL_STATUS_OK;
    });
}

// Appends one block to the image by moving everything to a larger buffer. Blocks of 1000 and then
// 500 bytes end in a buffer of 1500, with the second block at offset 1000. Each call copies all
// earlier data again, so many small blocks cost more than a few large ones.
TL_API long TLSendImageData(uint32_t /*dwCallerValue*/, uint32_t* phDevice, void* pData, uint32_t dwSize) {
    return TlDeviceCall("TLSendImageData", phDevice, [&](CScannerManagerScannerItem* item) -> long {
        DbgPrintf(1, "  size = %d", static_cast<int>(dwSize));
        // Tested before the pointer, so an empty block with a null pointer is accepted.
        if (dwSize == 0) {
            return TL_STATUS_OK;
        }
        if (pData == nullptr) {
            return TL_STATUS_PARAMETER_ERROR;
        }
        // Added in 64 bits, since a 32-bit sum would wrap: 4294967295 collected bytes plus 1 would
        // give 0 and a far too small buffer.
        const u64 total = u64{item->dwSendImageSize} + dwSize;
        if (total > std::numeric_limits<u32>::max()) {
            DbgPrintf(1, "TLSendImageData: %llu bytes do not fit the image's size",
                      static_cast<unsigned long long>(total));
            return TL_STATUS_PARAMETER_ERROR;
        }
        u8* grown = new (std::nothrow) u8[total];
        if (grown == nullptr) {
            return TL_STATUS_NO_MEMORY; // the data collected so far stay
        }
        // For the first block there is no old buffer, and memcpy must not be given a null pointer
        // even for 0 bytes.
        if (item->dwSendImageSize != 0) {
            std::memcpy(grown, item->pSendImage, item->dwSendImageSize);
        }
        std::memcpy(grown + item->dwSendImageSize, pData, dwSize);
        // The old buffer goes only after both copies are done, and the item takes over the new
        // one.
        delete[] item->pSendImage;
        item->pSendImage = grown;
        item->dwSendImageSize = static_cast<u32>(total);
        return TL_STATUS_OK;
    });
}

// Leaves the collected data and the header in the item, and only reports what TlDeviceCall makes
// of the handle.
TL_API long TLStopSend(uint32_t /*dwCallerValue*/, uint32_t* phDevice) {
    return TlDeviceCall("TLStopSend", phDevice, [](CScannerManagerScannerItem*) -> long { return TL_STATUS_OK; });
}

TL_API long TLStartRead(uint32_t dwCallerValue, uint32_t* phDevice, TL_DATA_CALLBACK pCallBack,
                        uint32_t dwBlockSize) {
    // The flags are set in a device call of their own, finished before TLStartScan starts the job,
    // so the job finds them in place. A missing callback is no error here; it is recorded in
    // blSendBackNoCallback.
    const long found = TlDeviceCall("TLStartRead", phDevice, [&](CScannerManagerScannerItem* item) -> long {
        item->blSendBackRead = 1;
        item->blSendBackNoCallback = pCallBack == nullptr ? 1 : 0;
        return TL_STATUS_OK;
    });
    if (found != TL_STATUS_OK) {
        return found;
    }
    return TLStartScan(dwCallerValue, phDevice, pCallBack, dwBlockSize);
}

TL_API long TLStopRead(uint32_t dwCallerValue, uint32_t* phDevice) {
    // The scan is stopped first, so the flags still hold while the job ends. The caller gets the
    // result of the stop; that of clearing the flags is dropped.
    const long ret = TLStopScan(dwCallerValue, phDevice, 0);
    TlDeviceCall("TLStopRead", phDevice, [](CScannerManagerScannerItem* item) -> long {
        item->blSendBackRead = 0;
        item->blSendBackNoCallback = 0;
        return TL_STATUS_OK;
    });
    return ret;
}
