// The emulated scanner's inquiry record, byte by byte.
#include <gtest/gtest.h>

#include "CEmuInquiryBuilder.h"
#include "CEmuScanner.h"

namespace emu {
namespace {

// There is no bounds check: from + n must lie within b, which is why the tests that call this
// assert the record's size first.
Bytes Slice(const Bytes& b, u32 from, u32 n) {
    return Bytes(b.begin() + from, b.begin() + from + n);
}

// Bytes 3 and 4 hold the record's length, so 128 shows as 0x00, 0x80. With no variable part the
// offset fields stay zero.
TEST(EmuInquiryBuilder, AnEmptyRecordIsTheFixedPartOfVersion2) {
    const Bytes r = CEmuInquiryBuilder().Build();
    Bytes expected(CEmuInquiryBuilder::kFixedPartSize, 0);
    expected[2] = 2;
    expected[4] = 128;
    EXPECT_EQ(r, expected);
}

TEST(EmuInquiryBuilder, FixedFieldsAreBigEndianAtTheirBytes) {
    // The values differ from byte to byte, and the lists are probed at their first and last
    // entries, so a swapped byte or a wrong stride shows.
    const Bytes r = CEmuInquiryBuilder()
                        .Version(7)
                        .BaseResolution(0x012C)
                        .AreaExtents({0x0A0B0C, 0, 0x010203, 0, 0, 0xFFFFFF})
                        .AbilityWords({0x1122, 0, 0, 0, 0, 0x3344})
                        .ScanModes(0x011387)
                        .ScanMethods(0x00A4)
                        .ExtraModes(0x3000)
                        .Resolutions(0x0258, 0x04B0, 0x0960, 0x0032)
                        .PixelBoundaries({1, 2, 3, 4, 5, 6, 7, 8})
                        .UnitValues({0x4064, 0, 0, 0xC001})
                        .BackgroundColours({9, 8, 7, 6, 5, 4, 3, 2, 1})
                        .LineBoundaries({11, 12, 13, 14, 15, 16, 17, 18})
                        .Capability(120, 0x15)
                        .Words121And123(0xBEEF, 0x1234)
                        .Capability(125, 0x24)
                        .Capability(200, 0xFF) // beyond the fixed part: ignored
                        .Build();
    // This size also proves that Capability(200) did not grow the record; Poke, in contrast, does
    // extend it.
    ASSERT_EQ(r.size(), 128u);
    EXPECT_EQ(r[2], 7);
    EXPECT_EQ(Slice(r, 16, 2), (Bytes{0x01, 0x2C}));
    EXPECT_EQ(Slice(r, 18, 3), (Bytes{0x0A, 0x0B, 0x0C}));
    EXPECT_EQ(Slice(r, 24, 3), (Bytes{0x01, 0x02, 0x03}));
    // The extents take 3 bytes each from byte 18, so the sixth is at 18 + 5 * 3 = 33.
    EXPECT_EQ(Slice(r, 33, 3), (Bytes{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(Slice(r, 36, 2), (Bytes{0x11, 0x22}));
    // The sixth 2-byte ability word is at 36 + 5 * 2 = 46, directly after the extents and the five
    // words before it.
    EXPECT_EQ(Slice(r, 46, 2), (Bytes{0x33, 0x44}));
    EXPECT_EQ(Slice(r, 51, 3), (Bytes{0x01, 0x13, 0x87}));
    EXPECT_EQ(Slice(r, 54, 4), (Bytes{0x00, 0xA4, 0x30, 0x00}));
    EXPECT_EQ(Slice(r, 58, 6), (Bytes{0x02, 0x58, 0x04, 0xB0, 0x09, 0x60}));
    // The fourth resolution is stored apart from the other three, which share bytes 58 to 63.
    EXPECT_EQ(Slice(r, 94, 2), (Bytes{0x00, 0x32}));
    EXPECT_EQ(Slice(r, 70, 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(Slice(r, 80, 2), (Bytes{0x40, 0x64}));
    EXPECT_EQ(Slice(r, 86, 2), (Bytes{0xC0, 0x01}));
    EXPECT_EQ(Slice(r, 103, 9), (Bytes{9, 8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(Slice(r, 112, 8), (Bytes{11, 12, 13, 14, 15, 16, 17, 18}));
    EXPECT_EQ(Slice(r, 120, 6), (Bytes{0x15, 0xBE, 0xEF, 0x12, 0x34, 0x24}));
}

TEST(EmuInquiryBuilder, VariablePartsFollowTheFixedPartWithTheirOffsets) {
    const Bytes r = CEmuInquiryBuilder()
                        .Texts("AB", "", "XYZ")
                        .HalftoneList({5, 6})
                        .SecondList({})
                        .OffsetByte(0x5A)
                        .ExtensionBlock(0x04B0)
                        .Capability(125, 0x01)
                        .Build();
    // An empty text still takes its terminator and an empty list its count byte, so both keep an
    // offset of their own. The extension block opens with its own size, 6, ahead of the value
    // 0x04B0.
    const Bytes variable = {'A',  'B',  0,    0,    'X', 'Y', 'Z', 0, // texts at 128, 131, 132
                            2,    5,    6,                            // halftone list at 136
                            0,                                        // second list at 139
                            0x5A,                                     // offset byte at 140
                            0x00, 0x06, 0x04, 0xB0, 0,   0};          // extension block at 141
    ASSERT_EQ(r.size(), 128 + variable.size());
    EXPECT_EQ(Slice(r, 128, static_cast<u32>(variable.size())), variable);
    // The length counts the variable parts as well: 8 bytes of texts, 3 and 1 of lists, 1 offset
    // byte and 6 of extension make 19, and 128 + 19 = 147.
    EXPECT_EQ(Slice(r, 3, 2), (Bytes{0x00, 147}));
    EXPECT_EQ(Slice(r, 8, 6), (Bytes{0, 128, 0, 131, 0, 132}));
    EXPECT_EQ(Slice(r, 48, 2), (Bytes{0, 140}));
    EXPECT_EQ(Slice(r, 66, 4), (Bytes{0, 136, 0, 139}));
    EXPECT_EQ(Slice(r, 126, 2), (Bytes{0, 141}));
    // Adding an extension block sets bit 0x80 of this byte beside the 0x01 given by the caller.
    EXPECT_EQ(r[125], 0x81);
}

TEST(EmuInquiryBuilder, LengthPaddingAndPokesShapeTheRecord) {
    // Length overrides the stated length, not the size: the record says 2000 (0x07D0) while it has
    // 306 bytes. PadTo fills up to 300 with zeros, and the poke at 305 extends it once more.
    const Bytes r = CEmuInquiryBuilder().Length(2000).PadTo(300).PokeWord(66, 0xFFFF).Poke(305, 0x77).Build();
    ASSERT_EQ(r.size(), 306u);
    EXPECT_EQ(Slice(r, 3, 2), (Bytes{0x07, 0xD0}));
    EXPECT_EQ(Slice(r, 66, 2), (Bytes{0xFF, 0xFF}));
    EXPECT_EQ(r[299], 0);
    EXPECT_EQ(r[305], 0x77);
}

// The bits are added to what Capability stored: 0x11 becomes 0x15 with 0x04, and 0x04 becomes 0x24
// with 0x20. Plain assignment would lose the earlier bits.
TEST(EmuInquiryBuilder, ImprinterAndBulkButtonBitsJoinTheirBytesOtherBits) {
    const Bytes r =
        CEmuInquiryBuilder().Capability(97, 0x11).Capability(125, 0x04).Imprinter().BulkButtons().Build();
    EXPECT_EQ(r[kInquiryImprinterOptions], 0x15);
    EXPECT_EQ(r[kInquiryButtonOptions], 0x24);
}

TEST(EmuInquiryBuilder, TheScannerAnswersItsIdentityTexts) {
    CEmuScanner scanner;
    const Bytes r = scanner.State().inquiry;
    const CEmuIdentity id = CEmuScanner::DefaultIdentity();
    // Each text ends in a zero byte, the last one too. The zeros are appended as characters
    // because a string literal would end at them.
    const std::string texts = id.szVendor + '\0' + id.szProduct + '\0' + id.szFirmware + '\0';
    ASSERT_EQ(r.size(), 128 + texts.size());
    // The string is built from a range, so the zeros inside take part in the comparison.
    EXPECT_EQ(std::string(r.begin() + 128, r.end()), texts);
    EXPECT_EQ(Be16(&r[8]), 128);
    // The stated length must equal the real size, as nothing overrides it here.
    EXPECT_EQ(Be16(&r[3]), r.size());
}

} // namespace
} // namespace emu
