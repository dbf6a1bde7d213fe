// The identification and capability record a device answers to inquiry,
// kept as the byte image the device sent. Its multi-byte fields are
// big-endian and many lie at odd offsets, so every field is read through an
// accessor that takes its bytes one by one.
//
// Offsets and counts inside the record come from the device. Every accessor
// checks them against the record and reads nothing outside it: a text, list,
// byte or block that lies outside reads as absent (an empty text, a count of
// 0, a zero byte).
#pragma once

#include <string_view>

#include "TLDrvTypes.h"

// Bytes of a record the driver keeps.
inline constexpr u32 kInquiryDataSize = 1157;
// Bytes of a record the device opening reads; the record may describe more.
inline constexpr u32 kInquiryReadSize = 1024;
// The first bytes of every answer: they give the version and the length.
inline constexpr u32 kInquiryHeadSize = 5;
// The one record version the driver accepts.
inline constexpr u8 kInquiryVersion = 2;
// Bytes of the extension block the driver takes.
inline constexpr u32 kInquiryExtensionSize = 6;

// Byte offsets of the fields.
enum : u32 {
    kInqVersion = 2,                // u8
    kInqLength = 3,                 // u16, bytes counted from byte 0
    kInqTextOffsets = 8,            // three u16 offsets of zero-terminated texts (8, 10, 12)
    kInqBaseResolution = 16,        // u16 dpi of the extents and of unit-1 values
    kInqAreaExtents = 18,           // six u24 extents in 1/base-resolution inch (18 to 35)
    kInqAbilityWords = 36,          // six u16 copied into the ability record (36 to 47)
    kInqOffsetByteOffset = 48,      // u16 offset of one byte
    kInqScanModeBits = 51,          // u24
    kInqScanMethodBits = 54,        // u16
    kInqExtraModeBits = 56,         // u16
    kInqMaxXResolution = 58,        // u16 dpi
    kInqMaxYResolution = 60,        // u16 dpi, every scan method but 0
    kInqMaxYResolutionMethod0 = 62, // u16 dpi, scan method 0
    kInqHalftoneListOffset = 66,    // u16 offset of a count byte and that many pattern numbers
    kInqSecondListOffset = 68,      // u16 offset of a second list of that form
    kInqPixelBoundaries = 70,       // six pixel boundaries, then bytes 76 and 77
    kInqUnitValues = 80,            // four u16: unit in bits 14-15, value in bits 0-13
    kInqDeviceOptions = 88,
    kInqNvmAccess = 89,
    kInqOptions90 = 90,
    kInqCropPairs = 91,
    kInqEjectDirections = 92,
    kInqYccBits = 93,
    kInqMinResolution = 94, // u16 dpi
    kInqJpegOptions = 96,
    kInqOptions97 = 97,
    kInqImageProcessBits = 98, // four bytes, 98 to 101
    kInqOptions102 = 102,
    kInqBackgroundColours = 103, // three colours of R, G, B (103 to 111)
    kInqLineBoundaries = 112,    // eight line boundaries (112 to 119)
    kInqGammaOptions = 120,
    kInqWord121 = 121, // u16
    kInqWord123 = 123, // u16
    kInqOptions125 = 125,
    kInqExtensionOffset = 126, // u16 offset of the extension block
};

// Scan-mode bits, bytes 51-53.
enum : u32 {
    kInqModeLineart = 0x000001,
    kInqModeHalftone = 0x000002,
    kInqModeErrorDiffusion = 0x000004,
    kInqModeGrey = 0x000038,   // any of these bits
    kInqModeColour = 0x000380, // any of these bits
    kInqModeYcc = 0x000400,
    kInqModeLineartDynamic = 0x000800,
    kInqModeJpegColour = 0x001000,
    kInqModeJbigLineart = 0x002000,
    kInqModeJbigHalftone = 0x004000,
    kInqModeJbigErrorDiffusion = 0x008000,
    kInqModeJpegGrey = 0x010000,
};

// Scan-method bits, bytes 54-55, as each scan method tests them.
enum : u16 {
    kInqMethodFlatbedMask = 0x00A0,   // scan method 0
    kInqMethodFrontMask = 0x0070,     // scan method 1
    kInqMethod2And3Mask = 0x0008,     // scan methods 2 and 3
    kInqMethodBothRearMask = 0x0004,  // scan methods 4 and 5
    kInqMethodFlatbed = 0x0080,       // with none of 0x0070: a device without a feeder
    kInqMethodExtensionMaxX = 0x0020, // the extension block holds the scan method 0 maximum X resolution
};

// Further mode bits, bytes 56-57.
enum : u16 {
    kInqExtraInfrared = 0x1000,
    kInqExtraUltraviolet = 0x2000,
};

// Option bits.
enum : u8 {
    kInqYcc420 = 0x80, // byte 93
    kInqYcc422 = 0x40,

    kInqOptionXYDiffer = 0x04,    // byte 88: X and Y resolution may differ
    kInqOptionKeepsWindow = 0x08, // the device keeps the window and calibration for later pages
    kInqOptionKeepsGamma = 0x10,  // the device keeps the gamma tables for later pages
    kInqOptionLampControl = 0x20,

    kInqNvmWriteField = 0x02, // byte 89
    kInqNvmWriteRecord = 0x04,
    kInqNvmReadField = 0x08,
    kInqNvmReadRecord = 0x10,
    kInqNvmPowerOffTimer = 0x40,

    kInqCropPair1 = 0x01, // byte 91: the first pair of unit values
    kInqCropPair2 = 0x02, // the second pair

    kInqEjectCatch = 0x10, // byte 92: direction 5, also catch the paper after ejecting it

    kInqJpegHeaderMask = 0x03, // byte 96: the value 1 means the JPEG strips carry their headers
    kInqJpegOwnHeaders = 0x01,

    kInqImprinter = 0x04, // byte 97

    kInqImageProcess101Mask = 0xFC, // byte 101: the bits that mean device image processing

    kInqGammaTaggedWrite = 0x01, // byte 120; bits 4-7 the gamma table format
    kInqGamma16Bit = 0x01,       // that format: 16-bit entries

    kInqWantsDateTime = 0x04, // byte 125
    kInqButtonsBulk = 0x20,
    kInqExtensionBlock = 0x80,
};

// Boundary bytes by scan mode: pixel boundaries at 70 (the first six) and
// line boundaries at 112 (all eight).
enum EInquiryBoundary : u32 {
    kBoundaryLineart = 0,        // scan modes 0 and 3
    kBoundaryGrey8 = 1,          // modes 2, 6 and 7
    kBoundaryColour = 2,         // mode 4
    kBoundaryHalftone = 3,       // mode 1
    kBoundaryErrorDiffusion = 4, // mode 5
    kBoundaryGrey4 = 5,          // modes 2, 6 and 7 at 4 bits per pixel
    kBoundaryJpegGrey = 6,       // line boundary of 0x6000002
    kBoundaryJpegColour = 7,     // line boundary of 0x3000004, 0x4000004, 0x5000004
    kBoundaryCount = 8,
};

// The two lists the record points to.
enum EInquiryList : u32 {
    kInquiryHalftoneList = 0, // offset in bytes 66-67
    kInquirySecondList = 1,   // offset in bytes 68-69
};

union TL_InquiryData_UNION {
    u8 bData[kInquiryDataSize];

    // ---- storing ----

    // All bytes 0.
    void Clear();
    // Keeps a record read from the device into a buffer of bufferSize bytes.
    // Refuses a buffer shorter than the head and a version other than 2
    // (logged); the kept record is then unchanged. Otherwise copies
    // min(length field, 1157, bufferSize) bytes, never more than were read,
    // and the rest reads as 0.
    bool Store(const u8* record, u32 bufferSize);

    // ---- fields by offset; bytes outside the record read as 0 ----

    u8 GetByte(u32 offset) const;
    u16 GetWord(u32 offset) const;   // big-endian
    u32 GetTriple(u32 offset) const; // big-endian, 24 bits

    // ---- header and texts ----

    u8 GetVersion() const { return GetByte(kInqVersion); }
    u16 GetLength() const { return GetWord(kInqLength); }
    u16 GetTextOffset(u32 index) const; // index 0 to 2; 0 for another index
    // The zero-terminated text at the index's offset, without its zero. A
    // text that meets the end of the record ends there; an offset outside the
    // record gives an empty text. The view points into this record.
    std::string_view GetText(u32 index) const;

    // ---- geometry and resolutions ----

    u16 GetBaseResolution() const { return GetWord(kInqBaseResolution); }
    u32 GetAreaExtent(u32 index) const; // index 0 to 5; 0 for another index
    // The full width of the scan area: the third extent.
    u32 GetScanAreaWidth() const { return GetAreaExtent(2); }
    u16 GetAbilityWord(u32 index) const; // bytes 36-47, index 0 to 5
    // The byte at the offset in bytes 48-49; 0 when that offset is 0 or
    // outside the record.
    u8 GetOffsetByte() const;
    u16 GetMaxXResolution() const { return GetWord(kInqMaxXResolution); }
    u16 GetMaxYResolution() const { return GetWord(kInqMaxYResolution); }
    u16 GetMaxYResolutionMethod0() const { return GetWord(kInqMaxYResolutionMethod0); }
    // The maximum X resolution of a scan method: for method 0 the extension
    // block's value when the block exists, scan-method bit 0x0020 is set and
    // the value is not 0; else bytes 58-59.
    u16 GetMaxXResolutionForMethod(u32 scanMethod) const;
    // Bytes 62-63 for scan method 0, bytes 60-61 for every other method.
    u16 GetMaxYResolutionForMethod(u32 scanMethod) const;
    u16 GetMinResolution() const { return GetWord(kInqMinResolution); }

    // ---- scan modes and methods ----

    u32 GetScanModeBits() const { return GetTriple(kInqScanModeBits); }
    u16 GetScanMethodBits() const { return GetWord(kInqScanMethodBits); }
    u16 GetExtraModeBits() const { return GetWord(kInqExtraModeBits); }
    u8 GetYccBits() const { return GetByte(kInqYccBits); }
    // Whether the scan-method bits allow the host's ScanMethod; methods of 6
    // and more never.
    bool ScanMethodSupported(u32 scanMethod) const;
    // Flatbed bit without any of the feeder bits 0x0010, 0x0020, 0x0040.
    bool HasNoFeeder() const;

    // ---- boundaries and lists ----

    // The pixel boundary byte as the device gives it (bytes 70-77).
    u8 GetPixelBoundary(u32 boundary) const;
    // The line boundary (bytes 112-119); a byte of 0 counts as 1.
    u8 GetLineBoundary(u32 boundary) const;
    u16 GetListOffset(EInquiryList list) const;
    // The count byte of a list; 0 when the list's offset is 0 or outside
    // the record.
    u8 GetListCount(EInquiryList list) const;
    // Entry k of a list, counted from 1 (the byte at offset + k). False, with
    // 0, for k of 0, for a list without offset and for an entry outside the
    // record; the entry is not compared with the count.
    bool GetListEntry(EInquiryList list, u32 k, u8* value) const;
    // Copies the first min(count, max) entries of a list, as far as they lie
    // inside the record; returns the number copied.
    u32 CopyList(EInquiryList list, u8* out, u32 max) const;

    // ---- option bytes ----

    // The raw word of unit value index 0 to 3 (bytes 80-87).
    u16 GetUnitValue(u32 index) const;
    static u8 UnitOf(u16 unitValue) { return static_cast<u8>(unitValue >> 14); }
    static u16 ValueOf(u16 unitValue) { return static_cast<u16>(unitValue & 0x3FFF); }
    // Paper eject direction 1 to 7: byte 92 bit (direction - 1).
    bool EjectDirectionSupported(u32 direction) const;
    // Byte 96 bits 0-1 hold 01: the device's JPEG strips carry their own
    // headers.
    bool JpegStripsCarryHeaders() const;
    // Any bit of bytes 98 to 100, or of bits 0xFC of byte 101.
    bool HasImageProcessing() const;
    // The gamma table format in bits 4-7 of byte 120 is 1: 16-bit entries.
    bool GammaEntries16Bit() const;
    // Channel 0 to 2 (R, G, B) of background colour 0 to 2; 0 for other
    // indexes.
    u8 GetBackgroundColour(u32 colour, u32 channel) const;
    u16 GetWord121() const { return GetWord(kInqWord121); }
    u16 GetWord123() const { return GetWord(kInqWord123); }

    // ---- extension block ----

    // Copies the first min(n, 6) bytes of the extension block into a zeroed
    // six-byte area, n being the block's first two bytes read in host order,
    // and no byte beyond the record. False, with the area zeroed, when byte
    // 125 has no extension bit or the block's offset lies outside the record.
    bool GetExtensionBlock(u8 area[kInquiryExtensionSize]) const;
    // The maximum X resolution of scan method 0 in the extension block
    // (its big-endian bytes 2-3); 0 without a block.
    u16 GetExtensionMaxXResolution() const;
};

static_assert(sizeof(TL_InquiryData_UNION) == kInquiryDataSize);
