// Device blocks of any length through the stage chains a scan builds from
// any host scan parameters the device's limits let pass: the model derives
// its device-side parameters and stage lists from the host's record, each
// side's list becomes a chain, and the device's blocks run through it page
// after page. The input is the 116-byte host record (its version is set to
// the one the driver takes), then the blocks: each a 2-byte length (the
// bytes that follow, cut to what is left) and its bytes; a length of 0
// starts a new page. Every stage must stay within its buffers, and a chain
// that fails must say why.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "CImageProcess.h"
#include "CImageProcess_Parameter.h"
#include "CScanner.h"
#include "CScannerManager.h"
#include "CScannerManagerScannerItem.h"
#include "ScanInitial.h"
#include "scan/fuzz_scan_support.h"

namespace {

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Pages wider than this many bytes per line are left out: the chains of a
// wide page only cost the run its memory. So are lines of no byte or less,
// which the parameter checks let pass and job start refuses before it
// builds any chain ("the host's lines hold no byte").
constexpr i64 kMaxLineBytes = 1 << 16;

bool LineFits(i64 bytes) {
    return bytes > 0 && bytes <= kMaxLineBytes;
}

struct Device {
    Device() {
        CScannerManager::InternalInitializeItem(&item);
        std::vector<u8> inquiry = fuzzscan::BroadInquiry();
        Require(model.SetInquiryData(inquiry.data(), static_cast<u32>(inquiry.size())));
        item.pScanner = &model;
    }
    ~Device() { CScannerManager::InternalDeleteItem(&item); }
    CScanner model;
    CScannerManagerScannerItem item;
};

void RunBlocks(CImageProcess& chain, const u8* data, std::size_t size) {
    std::vector<u8> block;
    std::size_t at = 0;
    while (at + 2 <= size) {
        std::size_t length = static_cast<std::size_t>(data[at]) << 8 | data[at + 1];
        at += 2;
        if (length == 0) {
            Require(chain.Reset() || chain.lLastError != 0);
            continue;
        }
        length = std::min(length, size - at);
        // A block of exactly its length, so that a read beyond it shows.
        block.assign(data + at, data + at + length);
        at += length;
        u8* out = nullptr;
        u32 outSize = 0;
        if (!chain.Process(block.data(), static_cast<u32>(block.size()), &out, &outSize)) {
            Require(chain.lLastError != 0 && out == nullptr && outSize == 0);
            return;
        }
        Require(outSize == 0 || out != nullptr);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < TL_SCANPARAMETER_SIZE) {
        return 0;
    }
    Device device;
    SCANPARAMETER_UNION host;
    std::memcpy(&host, data, sizeof host);
    host.Version = TL_RECORD_VERSION;
    host.Size = TL_SCANPARAMETER_SIZE;
    device.model.SetAPScanParameter(&host);
    if (!CheckScanParameter(&device.item)) {
        return 0;
    }
    device.model.TransformScanParameter(&device.item);
    SCANPARAMETER_UNION dev;
    device.model.GetNewScanParameter(&dev);
    const i64 hostLine = static_cast<i64>(host.PixelNum) * host.BitsPerPixel / 8;
    const i64 devLine = static_cast<i64>(dev.PixelNum) * dev.BitsPerPixel / 8;
    if (!LineFits(hostLine) || !LineFits(devLine) || !LineFits(dev.BytesPerLine) ||
        !LineFits(host.BytesPerLine)) {
        return 0;
    }
    const u32 sides = host.ScanMethod == TL_METHOD_FEEDER_DUPLEX ? 2 : 1;
    for (u32 side = 0; side < sides; ++side) {
        u32 count = 0;
        CImageProcess_InitializeParameter* list = nullptr;
        device.model.GetImageProcessVariable(side == 0 ? kStageListPageFront : kStageListPageRear, &count,
                                             &list);
        CImageProcess chain;
        if (!chain.Initialize(count, list)) {
            Require(chain.lLastError != 0);
            continue;
        }
        Require(chain.Reset() || chain.lLastError != 0);
        RunBlocks(chain, data + sizeof host, size - sizeof host);
    }
    return 0;
}
