/*
 * Keeps a bounded copy of the scanner's inquiry record and decodes its fields on request. Store
 * must succeed before the getters give device data; after Clear they read zeros. Nearly all
 * getters go through GetByte, which yields 0 outside the record, so a bad offset from the device
 * reads as an absent value. Multi-byte fields are big-endian, apart from the extension block's
 * length.
 */
#include "TL_InquiryData.h"

#include <algorithm>
#include <cstring>

#include "dbg.h"

void TL_InquiryData_UNION::Clear() {
    std::memset(bData, 0, sizeof bData);
}

// A rejected record returns false and leaves the earlier data in place. The size check comes first
// because the version and length bytes are read next. The source must not be this object's own
// bData, which is cleared before the copy.
bool TL_InquiryData_UNION::Store(const u8* record, u32 bufferSize) {
    if (record == nullptr || bufferSize < kInquiryHeadSize) {
        DbgPrintf(1, "Error , inquiry data too short: %u", record == nullptr ? 0u : bufferSize);
        return false;
    }
    if (record[kInqVersion] != kInquiryVersion) {
        DbgPrintf(1, "Error , not support inquiry version: %d", record[kInqVersion]);
        return false;
    }
    // The length field may describe more than the device sent and more than
    // the driver keeps: only bytes that were read are copied.
    const u32 length = static_cast<u32>(record[kInqLength]) << 8 | record[kInqLength + 1];
    // With a length field of 500 and a 96-byte buffer, at most 96 bytes are copied; the rest stay
    // 0 from Clear.
    const u32 n = std::min({length, kInquiryDataSize, bufferSize});
    Clear();
    std::memcpy(bData, record, n);
    return true;
}

u8 TL_InquiryData_UNION::GetByte(u32 offset) const {
    return offset < kInquiryDataSize ? bData[offset] : 0;
}

// High byte first: 0x01, 0x2C gives 300. A word that starts on the last byte of the record gets 0
// as its low byte.
u16 TL_InquiryData_UNION::GetWord(u32 offset) const {
    return static_cast<u16>(GetByte(offset) << 8 | GetByte(offset + 1));
}

u32 TL_InquiryData_UNION::GetTriple(u32 offset) const {
    return static_cast<u32>(GetByte(offset)) << 16 | static_cast<u32>(GetByte(offset + 1)) << 8 |
           GetByte(offset + 2);
}

u16 TL_InquiryData_UNION::GetTextOffset(u32 index) const {
    return index < 3 ? GetWord(kInqTextOffsets + 2 * index) : 0;
}

// The view points into bData, so it lasts only until the next Store or Clear. Text without a zero
// byte runs to the end of the record, so the view must not be used as a C string.
std::string_view TL_InquiryData_UNION::GetText(u32 index) const {
    if (index >= 3) {
        return {};
    }
    const u32 offset = GetTextOffset(index);
    if (offset >= kInquiryDataSize) {
        return {};
    }
    const char* text = reinterpret_cast<const char*>(bData + offset);
    const u32 room = kInquiryDataSize - offset;
    const void* end = std::memchr(text, 0, room);
    return {text, end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - text) : room};
}

u32 TL_InquiryData_UNION::GetAreaExtent(u32 index) const {
    return index < 6 ? GetTriple(kInqAreaExtents + 3 * index) : 0;
}

u16 TL_InquiryData_UNION::GetAbilityWord(u32 index) const {
    return index < 6 ? GetWord(kInqAbilityWords + 2 * index) : 0;
}

// Two steps: the word holds the position of the byte, and position 0 means there is none.
u8 TL_InquiryData_UNION::GetOffsetByte() const {
    const u32 offset = GetWord(kInqOffsetByteOffset);
    return offset != 0 ? GetByte(offset) : 0;
}

// The extension's value counts only for method 0 with its method bit set; if the block is missing
// or holds 0, the general maximum applies.
u16 TL_InquiryData_UNION::GetMaxXResolutionForMethod(u32 scanMethod) const {
    if (scanMethod == 0 && (GetScanMethodBits() & kInqMethodExtensionMaxX) != 0) {
        const u16 extension = GetExtensionMaxXResolution();
        if (extension != 0) {
            return extension;
        }
    }
    return GetMaxXResolution();
}

u16 TL_InquiryData_UNION::GetMaxYResolutionForMethod(u32 scanMethod) const {
    return scanMethod == 0 ? GetMaxYResolutionMethod0() : GetMaxYResolution();
}

// One set bit of a mask is enough, and methods 2 and 3, like 4 and 5, cannot be told apart here.
bool TL_InquiryData_UNION::ScanMethodSupported(u32 scanMethod) const {
    const u16 bits = GetScanMethodBits();
    switch (scanMethod) {
    case 0:
        return (bits & kInqMethodFlatbedMask) != 0;
    case 1:
        return (bits & kInqMethodFrontMask) != 0;
    case 2:
    case 3:
        return (bits & kInqMethod2And3Mask) != 0;
    case 4:
    case 5:
        return (bits & kInqMethodBothRearMask) != 0;
    default:
        return false;
    }
}

bool TL_InquiryData_UNION::HasNoFeeder() const {
    const u16 bits = GetScanMethodBits();
    return (bits & kInqMethodFlatbed) != 0 && (bits & kInqMethodFrontMask) == 0;
}

u8 TL_InquiryData_UNION::GetPixelBoundary(u32 boundary) const {
    return boundary < kBoundaryCount ? GetByte(kInqPixelBoundaries + boundary) : 0;
}

// A zero or missing boundary becomes 1, whereas GetPixelBoundary hands the 0 on to its caller.
u8 TL_InquiryData_UNION::GetLineBoundary(u32 boundary) const {
    const u8 value = boundary < kBoundaryCount ? GetByte(kInqLineBoundaries + boundary) : 0;
    return value != 0 ? value : 1;
}

u16 TL_InquiryData_UNION::GetListOffset(EInquiryList list) const {
    switch (list) {
    case kInquiryHalftoneList:
        return GetWord(kInqHalftoneListOffset);
    case kInquirySecondList:
        return GetWord(kInqSecondListOffset);
    }
    return 0;
}

u8 TL_InquiryData_UNION::GetListCount(EInquiryList list) const {
    const u32 offset = GetListOffset(list);
    return offset != 0 ? GetByte(offset) : 0;
}

// Entries count from 1, because the byte at the list's offset is the count: with offset 200, entry
// 1 is byte 201. The value is set to 0 on failure.
bool TL_InquiryData_UNION::GetListEntry(EInquiryList list, u32 k, u8* value) const {
    const u32 offset = GetListOffset(list);
    // Testing k alone first keeps offset + k from wrapping round for a huge k. The limit is the
    // record's end, not the list's count.
    const bool inside = offset != 0 && k != 0 && k < kInquiryDataSize && offset + k < kInquiryDataSize;
    *value = inside ? bData[offset + k] : 0;
    return inside;
}

// Returns the number of entries copied, without the count byte. A count of 10 with max 8 copies 8,
// or fewer if the record ends sooner.
u32 TL_InquiryData_UNION::CopyList(EInquiryList list, u8* out, u32 max) const {
    const u32 offset = GetListOffset(list);
    if (offset == 0 || offset >= kInquiryDataSize) {
        return 0;
    }
    const u32 room = kInquiryDataSize - offset - 1;
    const u32 n = std::min({static_cast<u32>(bData[offset]), max, room});
    std::memcpy(out, bData + offset + 1, n);
    return n;
}

u16 TL_InquiryData_UNION::GetUnitValue(u32 index) const {
    return index < 4 ? GetWord(kInqUnitValues + 2 * index) : 0;
}

// Directions 1 to 7 map to bits 0 to 6, so direction 3 tests bit 2. The range test also keeps the
// shift valid.
bool TL_InquiryData_UNION::EjectDirectionSupported(u32 direction) const {
    return direction >= 1 && direction <= 7 && (GetByte(kInqEjectDirections) >> (direction - 1) & 1) != 0;
}

bool TL_InquiryData_UNION::JpegStripsCarryHeaders() const {
    return (GetByte(kInqJpegOptions) & kInqJpegHeaderMask) == kInqJpegOwnHeaders;
}

bool TL_InquiryData_UNION::HasImageProcessing() const {
    return GetByte(kInqImageProcessBits) != 0 || GetByte(kInqImageProcessBits + 1) != 0 ||
           GetByte(kInqImageProcessBits + 2) != 0 ||
           (GetByte(kInqImageProcessBits + 3) & kInqImageProcess101Mask) != 0;
}

bool TL_InquiryData_UNION::GammaEntries16Bit() const {
    return (GetByte(kInqGammaOptions) >> 4) == kInqGamma16Bit;
}

// Three channel bytes per colour: colour 2, channel 1 is byte 7 of the table.
u8 TL_InquiryData_UNION::GetBackgroundColour(u32 colour, u32 channel) const {
    return colour < 3 && channel < 3 ? GetByte(kInqBackgroundColours + 3 * colour + channel) : 0;
}

// The area is zeroed before any test, so a false return or a short block leaves zeros, not stale
// bytes. The length counts from the block's start and so includes its own two bytes.
bool TL_InquiryData_UNION::GetExtensionBlock(u8 area[kInquiryExtensionSize]) const {
    std::memset(area, 0, kInquiryExtensionSize);
    const u32 offset = GetWord(kInqExtensionOffset);
    if ((GetByte(kInqOptions125) & kInqExtensionBlock) == 0 || offset >= kInquiryDataSize) {
        return false;
    }
    // The block's own length is read in host order; it only limits the
    // copy, which never leaves the record.
    u16 length = 0;
    // At least 1, as the offset was checked above. A block on the record's last byte thus supplies
    // only one byte of its length.
    const u32 room = kInquiryDataSize - offset;
    std::memcpy(&length, bData + offset, std::min<u32>(sizeof length, room));
    std::memcpy(area, bData + offset, std::min({static_cast<u32>(length), kInquiryExtensionSize, room}));
    return true;
}

// Bytes 2 and 3 are big-endian, unlike the length before them. A block of length 2 leaves them 0,
// which GetMaxXResolutionForMethod takes as no value.
u16 TL_InquiryData_UNION::GetExtensionMaxXResolution() const {
    u8 area[kInquiryExtensionSize];
    if (!GetExtensionBlock(area)) {
        return 0;
    }
    return static_cast<u16>(area[2] << 8 | area[3]);
}
