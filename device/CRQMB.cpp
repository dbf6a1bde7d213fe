#include "CRQMB.h"

#include <algorithm>
#include <cstring>

#include "ModelFamilyRules.h"

namespace {

// The device-JPEG bits of inquiry bytes 51 (grey) and 52 (colour).
constexpr u8 kJpegGreyBit = 0x01;
constexpr u8 kJpegColourBit = 0x10;

} // namespace

CRQMB::CRQMB() : CKR150S(RQMBFeatures) {}

CRQMB::CRQMB(const Device_Features* list) : CKR150S(list) {}

CScanner* CRQMB::Create() {
    return new CRQMB();
}

bool CRQMB::SetInquiryData(u8* inquiry, u32 size) {
    if (inquiry == nullptr) {
        return CKR150S::SetInquiryData(inquiry, size);
    }
    // The base keeps at most kInquiryDataSize bytes: a copy of them is
    // changed, never the caller's buffer.
    u8 copy[kInquiryDataSize] = {};
    const u32 n = std::min(size, kInquiryDataSize);
    std::memcpy(copy, inquiry, n);
    if (n > kInqScanModeBits) {
        copy[kInqScanModeBits] &= static_cast<u8>(~kJpegGreyBit);
    }
    if (n > kInqScanModeBits + 1) {
        copy[kInqScanModeBits + 1] &= static_cast<u8>(~kJpegColourBit);
    }
    return CKR150S::SetInquiryData(copy, n);
}

void CRQMB::InitializeNewScanParameter() {
    InitializeModelScanParameter(GetModelScanRules(EModelScanRules::RQMB));
}
