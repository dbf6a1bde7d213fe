// A host that hands in any bytes as its scan records: the scan parameters
// through TLSetParameter, the image-processing parameters of a side through
// TLSetHWProcess and the send-back image information through its converter,
// each from a host buffer of exactly the record's size, on an open device
// of a driver whose transport moves no data. The first input byte chooses
// the side; then follow the 116 bytes of the scan parameters, the 132 of the
// image-processing parameters and the 36 of the send-back record (missing
// bytes are zero). A record the converter refuses is refused by the entry
// point; one it takes is kept as converted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "CScanner.h"
#include "CScannerManager.h"
#include "TlApiGuard.h"
#include "TransToUnion.h"
#include "device/FakeTransport.h"
#include "scan/fuzz_scan_support.h"
#include "tlapi.h"
#include "tlstatus.h"

namespace {

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The driver, started once over one device of the fake transport, with
// the broad inquiry record kept by its model and the device's image
// processing available.
u32 OpenDevice() {
    fake::SetDevices(0, {fake::UsbDevice("FUZZ0001")});
    CScannerManager::SetTransportTable(fake::kTableFirstOnly);
    Require(TLInitializeDriver(0x1234) == 0);
    CScannerManagerScannerItem* item = TlFindItem(1);
    Require(item != nullptr);
    std::vector<u8> inquiry = fuzzscan::BroadInquiry();
    Require(item->pScanner->SetInquiryData(inquiry.data(), static_cast<u32>(inquiry.size())));
    item->blHWProcessAvailable = 1;
    return 1;
}

// A host record of recordSize bytes taken from the input at *at on, at an
// odd address: the host's records may lie anywhere. Its buffer ends with the
// record.
struct HostRecord {
    HostRecord(const u8* data, std::size_t size, std::size_t* at, std::size_t recordSize)
        : buffer(new u8[recordSize + 1]()) {
        const std::size_t n = *at < size ? std::min(size - *at, recordSize) : 0;
        if (n > 0) {
            std::memcpy(get(), data + *at, n);
        }
        *at += recordSize;
    }
    u8* get() { return buffer.get() + 1; }
    std::unique_ptr<u8[]> buffer;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static u32 handle = OpenDevice();
    if (size == 0) {
        return 0;
    }
    const u32 side = data[0] & 3u; // 3 is refused
    std::size_t at = 1;
    HostRecord scan(data, size, &at, TL_SCANPARAMETER_SIZE);
    HostRecord hw(data, size, &at, TL_HWIMAGEPROCPARAMETER_SIZE);
    HostRecord sendBack(data, size, &at, TL_SENDIMAGEINFORMATION_SIZE);
    CScannerManagerScannerItem* item = TlFindItem(handle);

    SCANPARAMETER_UNION converted;
    const bool scanTaken = TransToUnionScanParameter(&converted, scan.get());
    const long set = TLSetParameter(0, &handle, scan.get());
    Require(set == TL_STATUS_OK || set == TL_STATUS_PARAMETER_ERROR);
    if (!scanTaken) {
        Require(set == TL_STATUS_PARAMETER_ERROR);
    } else {
        // Kept as converted, whether the device's limits let it pass or not
        // (infrared with ultraviolet is kept in the device's order).
        if (converted.ScanMode == 0x08000007) {
            converted.ScanMode = 0x09000006;
        }
        SCANPARAMETER_UNION kept;
        item->pScanner->GetAPScanParameter(&kept);
        Require(std::memcmp(&kept, &converted, sizeof kept) == 0);
    }

    HWIMAGEPROCPARAMETER_UNION hwConverted;
    const bool hwTaken = TransToUnionHWImageProcParm(&hwConverted, hw.get());
    const long hwSet = TLSetHWProcess(0, &handle, hw.get(), side);
    Require(hwSet == TL_STATUS_OK || hwSet == TL_STATUS_PARAMETER_ERROR);
    Require(hwSet != TL_STATUS_OK || (hwTaken && side < 3));
    if (hwSet == TL_STATUS_OK) {
        HWIMAGEPROCPARAMETER_UNION kept;
        Require(item->pScanner->GetAPHWImageProcParm(&kept, side == 2 ? 1 : 0));
        Require(std::memcmp(&kept, &hwConverted, sizeof kept) == 0);
        for (u16 margin : {hwConverted.CropDeskewMarginBottom, hwConverted.CropDeskewMarginRight}) {
            const int value = CropMarginValue(margin);
            Require(value >= -127 && value <= 127);
        }
    }

    SENDIMAGEINFORMATION_UNION info;
    if (TransToUnionSendImageInfo(&info, sendBack.get())) {
        Require(std::memcmp(&info, sendBack.get(), TL_SENDIMAGEINFORMATION_SIZE) == 0);
    }
    return 0;
}
