// A device that answers any inquiry record: every field, text, list and the
// extension block are read from what it keeps, and nothing outside the
// bytes read or the kept record may be touched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "TL_InquiryData.h"

namespace {

// Sinks every value, so that no read is optimised away.
volatile u32 gSink;

void Touch(u32 value) {
    gSink = gSink + value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The record in a buffer of exactly the bytes the device sent.
    const u32 n = static_cast<u32>(size < 2 * kInquiryDataSize ? size : 2 * kInquiryDataSize);
    std::unique_ptr<u8[]> buffer(new u8[n == 0 ? 1 : n]);
    std::memcpy(buffer.get(), data, n);
    TL_InquiryData_UNION q;
    q.Clear();
    if (!q.Store(n == 0 ? nullptr : buffer.get(), n)) {
        return 0;
    }
    for (u32 i = 0; i < 4; ++i) {
        const std::string_view text = q.GetText(i);
        for (char c : text) {
            Touch(static_cast<u8>(c));
        }
    }
    for (u32 i = 0; i < 7; ++i) {
        Touch(q.GetAreaExtent(i) + q.GetAbilityWord(i) + q.GetUnitValue(i));
        Touch(q.ScanMethodSupported(i) + q.EjectDirectionSupported(i));
    }
    for (u32 i = 0; i < kBoundaryCount + 1; ++i) {
        Touch(q.GetPixelBoundary(i) + q.GetLineBoundary(i));
    }
    for (EInquiryList list : {kInquiryHalftoneList, kInquirySecondList}) {
        const u32 count = q.GetListCount(list);
        for (u32 k = 0; k <= count + 1; ++k) {
            u8 entry = 0;
            Touch(q.GetListEntry(list, k, &entry) + entry);
        }
        u8 copied[8];
        if (q.CopyList(list, copied, sizeof copied) > sizeof copied) {
            std::abort();
        }
    }
    u8 area[kInquiryExtensionSize];
    Touch(q.GetExtensionBlock(area) + area[5]);
    Touch(q.GetOffsetByte() + q.GetMaxXResolutionForMethod(0) + q.GetMaxYResolutionForMethod(1) +
          q.HasNoFeeder() + q.HasImageProcessing() + q.GammaEntries16Bit() + q.JpegStripsCarryHeaders() +
          q.GetBackgroundColour(2, 2) + q.GetScanModeBits());
    return 0;
}
