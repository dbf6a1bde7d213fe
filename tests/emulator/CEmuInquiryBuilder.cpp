/*
 * Collects the fields of an inquiry record and lays them out in Build. Fields at fixed places are
 * written into the 128-byte fixed part at once, while texts, lists, the extension block, the
 * length and the pokes are only stored. Build then appends the variable parts to a copy of the
 * fixed part, so the setters of those parts may be called in any order and Build may be called
 * repeatedly.
 */
#include "CEmuInquiryBuilder.h"

#include <algorithm>

namespace emu {

namespace {

// Bits 24-31 are dropped: 0x00012345 is written as 01 23 45.
void SetBe24(u8* p, u32 v) {
    p[0] = static_cast<u8>(v >> 16);
    p[1] = static_cast<u8>(v >> 8);
    p[2] = static_cast<u8>(v);
}

// Appends a part to the record and writes its offset at the field.
void Place(Bytes& record, u32 offsetField, const Bytes& part) {
    // The offset is taken before the insert, when the record's size is exactly where the part will
    // start. The first part placed gets 128, the end of the fixed part.
    SetBe16(&record[offsetField], static_cast<u32>(record.size()));
    record.insert(record.end(), part.begin(), part.end());
}

Bytes List(const Bytes& entries) {
    // The count is a single byte, so it is right for up to 255 entries. Entries 3, 5 become 2, 3,
    // 5.
    Bytes part{static_cast<u8>(entries.size())};
    part.insert(part.end(), entries.begin(), entries.end());
    return part;
}

} // namespace

CEmuInquiryBuilder::CEmuInquiryBuilder() : fixed(kFixedPartSize, 0) {
    fixed[2] = 2;
}

CEmuInquiryBuilder& CEmuInquiryBuilder::Version(u8 version) {
    fixed[2] = version;
    return *this;
}

CEmuInquiryBuilder& CEmuInquiryBuilder::Texts(std::string text1, std::string text2, std::string text3) {
    texts = std::array<std::string, 3>{std::move(text1), std::move(text2), std::move(text3)};
    return *this;
}

CEmuInquiryBuilder& CEmuInquiryBuilder::BaseResolution(u16 dpi) {
    SetBe16(&fixed[16], dpi);
    return *this;
}

CEmuInquiryBuilder& CEmuInquiryBuilder::AreaExtents(const std::array<u32, 6>& extents) {
    for (u32 i = 0; i < 6; ++i) {
        SetBe24(&fixed[18 + 3 * i], extents[i]);
    }
    return *this;
}

CEmuInquiryBuilder& CEmuInquiryBuilder::AbilityWords(const std::array<u16, 6>& words) {
    for (u32 i = 0; i < 6; ++i) {
        SetBe16(&fixed[36 + 2 * i], words[i]);
    }
    return *this;
}

CEmuInquiryBuilder& CEmuInquiryBuilder::OffsetByte(u8 value) {
    offsetByte = value;
    return *this;
}

CEmuInquiryBuilder& CEmuInquiryBuilder::ScanModes(u32 bits24) {
    SetBe24(&fixed[51], bits24);
    return *this;
}

CEmuInquiryBuilder& CEmuInquiryBuilder::ScanMethods(u16 bits) {
    SetBe16(&fixed[54], bits);
    return *this;
}

CEmuInquiryBuilder& CEmuInquiryBuilder::ExtraModes(u16 bits) {
    SetBe16(&fixed[56], bits);
    return *this;
}

CEmuInquiryBuilder& CEmuInquiryBuilder::Resolutions(u16 maxX, u16 maxYFeeder, u16 maxYFlatbed, u16 minimum) {
    SetBe16(&fixed[58], maxX);
    SetBe16(&fixed[60], maxYFeeder);
    SetBe16(&fixed[62], maxYFlatbed);
    // The minimum lies apart from the three maxima, at bytes 94-95.
    SetBe16(&fixed[94], minimum);
    return *this;
}

CEmuInquiryBuilder& CEmuInquiryBuilder::HalftoneList(std::vector<u8> patterns) {
    halftoneList = std::move(patterns);
    return *this;
}

CEmuInquiryBuilder& CEmuInquiryBuilder::SecondList(std::vector<u8> entries) {
    secondList = std::move(entries);
    return *this;
}

CEmuInquiryBuilder& CEmuInquiryBuilder::PixelBoundaries(const std::array<u8, 8>& bytes) {
    std::copy(bytes.begin(), bytes.end(), fixed.begin() + 70);
    return *this;
}

CEmuInquiryBuilder& CEmuInquiryBuilder::LineBoundaries(const std::array<u8, 8>& bytes) {
    std::copy(bytes.begin(), bytes.end(), fixed.begin() + 112);
    return *this;
}

CEmuInquiryBuilder& CEmuInquiryBuilder::UnitValues(const std::array<u16, 4>& words) {
    for (u32 i = 0; i < 4; ++i) {
        SetBe16(&fixed[80 + 2 * i], words[i]);
    }
    return *this;
}

CEmuInquiryBuilder& CEmuInquiryBuilder::Capability(u32 offset, u8 bits) {
    if (offset < kFixedPartSize) {
        // Replaces the whole byte. For bytes 97 and 125, call this before Imprinter or
        // BulkButtons, or the bit they set is overwritten.
        fixed[offset] = bits;
    }
    return *this;
}

CEmuInquiryBuilder& CEmuInquiryBuilder::Imprinter() {
    fixed[kInquiryImprinterOptions] |= kInquiryImprinter;
    return *this;
}

CEmuInquiryBuilder& CEmuInquiryBuilder::BulkButtons() {
    fixed[kInquiryButtonOptions] |= kInquiryBulkButtons;
    return *this;
}

CEmuInquiryBuilder& CEmuInquiryBuilder::BackgroundColours(const std::array<u8, 9>& rgb) {
    std::copy(rgb.begin(), rgb.end(), fixed.begin() + 103);
    return *this;
}

CEmuInquiryBuilder& CEmuInquiryBuilder::Words121And123(u16 word121, u16 word123) {
    SetBe16(&fixed[121], word121);
    SetBe16(&fixed[123], word123);
    return *this;
}

CEmuInquiryBuilder& CEmuInquiryBuilder::ExtensionBlock(u16 maxXFlatbed) {
    extensionMaxX = maxXFlatbed;
    return *this;
}

CEmuInquiryBuilder& CEmuInquiryBuilder::Length(u16 value) {
    length = value;
    return *this;
}

CEmuInquiryBuilder& CEmuInquiryBuilder::PadTo(u32 size) {
    dwPadTo = size;
    return *this;
}

CEmuInquiryBuilder& CEmuInquiryBuilder::Poke(u32 offset, u8 value) {
    pokes.emplace_back(offset, value);
    return *this;
}

CEmuInquiryBuilder& CEmuInquiryBuilder::PokeWord(u32 offset, u16 value) {
    // Stored as two byte pokes, high byte first, so a word may straddle the record's end and the
    // record grows for it.
    pokes.emplace_back(offset, static_cast<u8>(value >> 8));
    pokes.emplace_back(offset + 1, static_cast<u8>(value));
    return *this;
}

Bytes CEmuInquiryBuilder::Build() const {
    Bytes record = fixed;
    if (texts) {
        for (u32 i = 0; i < 3; ++i) {
            // With texts "AB", "C" and "D" the zero-terminated parts start at 128, 131 and 133,
            // and the next part at 135.
            Bytes text((*texts)[i].begin(), (*texts)[i].end());
            text.push_back(0);
            Place(record, 8 + 2 * i, text);
        }
    }
    if (halftoneList) {
        Place(record, 66, List(*halftoneList));
    }
    if (secondList) {
        Place(record, 68, List(*secondList));
    }
    if (offsetByte) {
        Place(record, 48, Bytes{*offsetByte});
    }
    if (extensionMaxX) {
        Bytes block(6, 0);
        SetBe16(&block[0], 6);
        SetBe16(&block[2], *extensionMaxX);
        Place(record, 126, block);
        // Sets the bit in the copy, so the other bits of byte 125, such as the bulk-button bit,
        // stay.
        record[125] |= 0x80;
    }
    if (record.size() < dwPadTo) {
        record.resize(dwPadTo, 0);
    }
    // Written after the padding, so it counts the added zeros, and before the pokes: a poke that
    // grows the record leaves the field alone, and a poke at byte 3 or 4 overrides it.
    SetBe16(&record[3], length ? *length : static_cast<u32>(record.size()));
    // Pokes run in the order they were added, so the last one at an offset wins.
    for (const auto& [offset, value] : pokes) {
        if (offset >= record.size()) {
            record.resize(offset + 1, 0);
        }
        record[offset] = value;
    }
    return record;
}

} // namespace emu
