// The emulated scanner's inquiry record, built from the device's side.
//
// Layout: a fixed part of 128 bytes (bytes 0-127), then the variable part in
// this order: the three texts (each zero-terminated), the halftone pattern
// list, the second list (each a count byte and its entries), the byte that
// bytes 48-49 point to and the extension block (its 16-bit length 6, the
// maximum X resolution of flatbed scans, two zero bytes). The offsets of
// what is present are written into the fixed part; an absent part keeps
// offset 0. Multi-byte fields are big-endian. The length in bytes 3-4 is the
// built size unless a test sets another.
//
// Raw pokes are applied last, after the layout, so that a test can break a
// record on purpose (an offset past the end, a count beyond the record).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "EmuBytes.h"

namespace emu {

// Capability bits the emulated scanner acts on: byte 97 bit 0x04, the
// device has an imprinter; byte 125 bit 0x20, the host reads the buttons in
// bulk (Read 0xA1).
constexpr u32 kInquiryImprinterOptions = 97;
constexpr u8 kInquiryImprinter = 0x04;
constexpr u32 kInquiryButtonOptions = 125;
constexpr u8 kInquiryBulkButtons = 0x20;

class CEmuInquiryBuilder {
public:
    static constexpr u32 kFixedPartSize = 128;

    // A version-2 record with every field 0 and no texts.
    CEmuInquiryBuilder();

    CEmuInquiryBuilder& Version(u8 version);
    CEmuInquiryBuilder& Texts(std::string text1, std::string text2, std::string text3);
    CEmuInquiryBuilder& BaseResolution(u16 dpi);
    // Six extents in 1/base-resolution inch; the third is the full width.
    CEmuInquiryBuilder& AreaExtents(const std::array<u32, 6>& extents);
    // The six words of bytes 36-47.
    CEmuInquiryBuilder& AbilityWords(const std::array<u16, 6>& words);
    // A byte in the variable part that bytes 48-49 point to.
    CEmuInquiryBuilder& OffsetByte(u8 value);
    CEmuInquiryBuilder& ScanModes(u32 bits24);
    CEmuInquiryBuilder& ScanMethods(u16 bits);
    CEmuInquiryBuilder& ExtraModes(u16 bits);
    CEmuInquiryBuilder& Resolutions(u16 maxX, u16 maxYFeeder, u16 maxYFlatbed, u16 minimum);
    CEmuInquiryBuilder& HalftoneList(std::vector<u8> patterns);
    CEmuInquiryBuilder& SecondList(std::vector<u8> entries);
    // Bytes 70-77: six pixel boundaries, then bytes 76 and 77.
    CEmuInquiryBuilder& PixelBoundaries(const std::array<u8, 8>& bytes);
    // Bytes 112-119.
    CEmuInquiryBuilder& LineBoundaries(const std::array<u8, 8>& bytes);
    // Bytes 80-87: each a 2-bit unit (bits 14-15) and a 14-bit value.
    CEmuInquiryBuilder& UnitValues(const std::array<u16, 4>& words);
    // One capability byte of the fixed part (88 to 102, 120, 125, ...); an
    // offset beyond the fixed part is ignored.
    CEmuInquiryBuilder& Capability(u32 offset, u8 bits);
    // Byte 97 gets bit 0x04 (an imprinter), byte 125 bit 0x20 (buttons read
    // in bulk); their other bits stay.
    CEmuInquiryBuilder& Imprinter();
    CEmuInquiryBuilder& BulkButtons();
    // Three colours of R, G, B, bytes 103-111.
    CEmuInquiryBuilder& BackgroundColours(const std::array<u8, 9>& rgb);
    CEmuInquiryBuilder& Words121And123(u16 word121, u16 word123);
    // An extension block holding the flatbed maximum X resolution; byte 125
    // gets its bit 0x80.
    CEmuInquiryBuilder& ExtensionBlock(u16 maxXFlatbed);
    // The length field claims this many bytes instead of the built size.
    CEmuInquiryBuilder& Length(u16 length);
    // The record holds at least this many bytes (zeros at the end).
    CEmuInquiryBuilder& PadTo(u32 size);
    // Raw bytes written after the layout; the record grows to hold them.
    CEmuInquiryBuilder& Poke(u32 offset, u8 value);
    CEmuInquiryBuilder& PokeWord(u32 offset, u16 value);

    Bytes Build() const;

private:
    Bytes fixed;
    std::optional<std::array<std::string, 3>> texts;
    std::optional<Bytes> halftoneList;
    std::optional<Bytes> secondList;
    std::optional<u8> offsetByte;
    std::optional<u16> extensionMaxX;
    std::optional<u16> length;
    u32 dwPadTo = 0;
    std::vector<std::pair<u32, u8>> pokes;
};

} // namespace emu
