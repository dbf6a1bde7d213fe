// The inquiry record: what is kept of a device's answer, every field at its
// offset in a record the emulated scanner builds, and offsets and counts
// that point outside the record.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TL_InquiryData.h"
#include "emulator/CEmuInquiryBuilder.h"

namespace {

using emu::Bytes;
using emu::CEmuInquiryBuilder;

// The record as the device opening hands it over: in a heap buffer of
// exactly the bytes read, so that a read past them trips the address
// sanitizer.
bool StoreExact(TL_InquiryData_UNION& inquiry, const Bytes& record) {
    auto buffer = std::make_unique<u8[]>(record.size());
    std::memcpy(buffer.get(), record.data(), record.size());
    // The buffer is freed on return, so the record must have copied what it needs; a kept pointer
    // would trip the sanitizer at the first read.
    return inquiry.Store(buffer.get(), static_cast<u32>(record.size()));
}

// Clears the record first, so that a refused one comes back as zeros. The check inside does not
// end the test, it just marks it as failed.
TL_InquiryData_UNION Stored(const Bytes& record) {
    TL_InquiryData_UNION inquiry;
    inquiry.Clear();
    EXPECT_TRUE(StoreExact(inquiry, record));
    return inquiry;
}

// A full-length record whose every byte is non-zero, so that a text or list
// that reaches the end of the record finds no terminator.
CEmuInquiryBuilder FullRecord() {
    CEmuInquiryBuilder builder;
    // The buffer size and the length field are both set to the full record, since Store keeps no
    // more than the smaller of the two.
    builder.PadTo(kInquiryDataSize).Length(kInquiryDataSize);
    // Starts at 128 to leave the fixed fields below as the builder set them. Byte 128 becomes 'y',
    // because 128 % 26 is 24.
    for (u32 i = 128; i < kInquiryDataSize; ++i) {
        builder.Poke(i, static_cast<u8>('a' + i % 26));
    }
    return builder;
}

TEST(InquiryData, StoreKeepsOnlyBytesThatWereReadAndTheRecordDescribes) {
    // Store takes version 2 alone and needs at least the head in the buffer. It keeps the smallest
    // of the length field, the bytes read and the record size: a length of 2000 with 1024 bytes
    // read keeps 1024.
    struct Case {
        const char* szWhat;
        u8 bVersion;
        u32 dwLength; // the length field
        u32 dwRead;   // bytes in the buffer
        bool blStored;
        u32 dwKept;
    } cases[] = {
        {"version 1 refused", 1, 200, 1024, false, 0},
        {"version 3 refused", 3, 200, 1024, false, 0},
        {"version 0 refused", 0, 200, 1024, false, 0},
        {"a short record", 2, 200, 1024, true, 200},
        {"length 0x0400 of a 1024-byte read", 2, 0x0400, 1024, true, 1024},
        {"a length beyond the read", 2, 2000, 1024, true, 1024},
        {"a length beyond the record", 2, 2000, 1500, true, kInquiryDataSize},
        {"exactly the record", 2, kInquiryDataSize, kInquiryDataSize, true, kInquiryDataSize},
        {"a length inside the head", 2, 3, 1024, true, 3},
        {"a buffer of the head only", 2, 200, kInquiryHeadSize, true, kInquiryHeadSize},
        {"a buffer shorter than the head", 2, 200, kInquiryHeadSize - 1, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        Bytes record(c.dwRead);
        for (u32 i = 0; i < c.dwRead; ++i) {
            // Gives values from 1 to 251, so a zero in the stored record can only come from
            // clearing. The period of 251 also makes bytes that lie 256 apart differ.
            record[i] = static_cast<u8>(i % 251 + 1);
        }
        // The smallest buffer ends before the head does, so the version and the length are written
        // only where they fit.
        if (c.dwRead > kInqVersion) {
            record[kInqVersion] = c.bVersion;
        }
        if (c.dwRead > kInqLength + 1) {
            emu::SetBe16(&record[kInqLength], c.dwLength);
        }

        // A record kept earlier stays when the new one is refused.
        TL_InquiryData_UNION inquiry;
        // Filled with 0xEE to make both outcomes visible: a refused record leaves these bytes as
        // they are, an accepted one overwrites or zeroes them to the end.
        std::memset(inquiry.bData, 0xEE, sizeof inquiry.bData);
        ASSERT_EQ(StoreExact(inquiry, record), c.blStored);
        if (!c.blStored) {
            // The first and the last byte stand for the whole: neither copying nor clearing may
            // have begun before the refusal.
            EXPECT_EQ(inquiry.bData[0], 0xEE);
            EXPECT_EQ(inquiry.bData[kInquiryDataSize - 1], 0xEE);
            continue;
        }
        EXPECT_EQ(std::memcmp(inquiry.bData, record.data(), c.dwKept), 0);
        // What lies beyond the kept bytes must be zero, so nothing of an earlier record mixes with
        // the new one. ASSERT stops at the first wrong byte instead of reporting hundreds.
        for (u32 i = c.dwKept; i < kInquiryDataSize; ++i) {
            ASSERT_EQ(inquiry.bData[i], 0) << "byte " << i;
        }
    }
}

TEST(InquiryData, StoreRefusesNoRecord) {
    TL_InquiryData_UNION inquiry;
    inquiry.Clear();
    // A mark to show that a null buffer is refused before the old record is touched.
    inquiry.bData[0] = 7;
    EXPECT_FALSE(inquiry.Store(nullptr, kInquiryReadSize));
    EXPECT_EQ(inquiry.bData[0], 7);
}

TEST(InquiryData, EveryFieldReadsAtItsOffset) {
    // The values are mostly unlike each other, so a getter that reads a neighbouring field gives a
    // wrong number. Some use the full width of their field, such as 0xFFFFFF, to show that no high
    // byte is lost.
    const Bytes record = CEmuInquiryBuilder()
                             .Texts("TLDRV", "Emulated Scanner", "1.00")
                             .BaseResolution(300)
                             .AreaExtents({0x010203, 2550, 0x0ABCDE, 3300, 5, 0xFFFFFF})
                             .AbilityWords({0x0102, 0x0304, 0x0506, 0x0708, 0x090A, 0xFFFE})
                             .OffsetByte(0x5A)
                             .ScanModes(0x011387)
                             .ScanMethods(0x00A4)
                             .ExtraModes(0x3000)
                             .Resolutions(600, 1200, 2400, 50)
                             .HalftoneList({4, 9})
                             .SecondList({1, 2, 3})
                             .PixelBoundaries({8, 4, 2, 16, 32, 64, 0x77, 0x78})
                             .LineBoundaries({1, 2, 3, 4, 5, 6, 7, 0})
                             .UnitValues({0x4064, 0x80C8, 0x012C, 0xFFFF})
                             .Capability(88, 0x24)
                             .Capability(92, 0x05)
                             .Capability(93, 0xC0)
                             .Capability(96, 0x01)
                             .Capability(98, 0x00)
                             .Capability(101, 0x03)
                             .Capability(120, 0x15)
                             .Capability(125, 0x24)
                             .BackgroundColours({1, 2, 3, 4, 5, 6, 7, 8, 9})
                             .Words121And123(0xBEEF, 0x1234)
                             .ExtensionBlock(1200)
                             .Build();
    const TL_InquiryData_UNION q = Stored(record);
    u8 list[8] = {};
    // A unit value holds the unit in its top two bits and the value in the other 14: 0x4064 is
    // unit 1 and value 0x64 = 100, 0x80C8 is unit 2, and 0xFFFF has the value 0x3FFF. Scan methods
    // 0x00A4 contain bit 0x0020, so method 0 takes its maximum X of 1200 from the extension while
    // method 1 stays at 600.
    struct Field {
        const char* szName;
        u32 dwRead;
        u32 dwExpected;
    } fields[] = {
        {"version", q.GetVersion(), 2},
        {"length", q.GetLength(), static_cast<u32>(record.size())},
        {"base resolution", q.GetBaseResolution(), 300},
        {"extent 0", q.GetAreaExtent(0), 0x010203},
        {"extent 1", q.GetAreaExtent(1), 2550},
        {"scan area width", q.GetScanAreaWidth(), 0x0ABCDE},
        {"extent 3", q.GetAreaExtent(3), 3300},
        {"extent 4", q.GetAreaExtent(4), 5},
        {"extent 5", q.GetAreaExtent(5), 0xFFFFFF},
        {"extent 6 does not exist", q.GetAreaExtent(6), 0},
        {"ability word 0", q.GetAbilityWord(0), 0x0102},
        {"ability word 5", q.GetAbilityWord(5), 0xFFFE},
        {"offset byte", q.GetOffsetByte(), 0x5A},
        {"scan modes", q.GetScanModeBits(), 0x011387},
        {"scan methods", q.GetScanMethodBits(), 0x00A4},
        {"extra modes", q.GetExtraModeBits(), 0x3000},
        {"max X", q.GetMaxXResolution(), 600},
        {"max Y feeder", q.GetMaxYResolution(), 1200},
        {"max Y flatbed", q.GetMaxYResolutionMethod0(), 2400},
        {"max Y of method 0", q.GetMaxYResolutionForMethod(0), 2400},
        {"max Y of method 4", q.GetMaxYResolutionForMethod(4), 1200},
        {"min resolution", q.GetMinResolution(), 50},
        {"halftone count", q.GetListCount(kInquiryHalftoneList), 2},
        {"second count", q.GetListCount(kInquirySecondList), 3},
        {"second list copied", q.CopyList(kInquirySecondList, list, 8), 3},
        {"second list entry 3", list[2], 3},
        {"pixel boundary line art", q.GetPixelBoundary(kBoundaryLineart), 8},
        {"pixel boundary grey 8", q.GetPixelBoundary(kBoundaryGrey8), 4},
        {"pixel boundary colour", q.GetPixelBoundary(kBoundaryColour), 2},
        {"pixel boundary halftone", q.GetPixelBoundary(kBoundaryHalftone), 16},
        {"pixel boundary error diffusion", q.GetPixelBoundary(kBoundaryErrorDiffusion), 32},
        {"pixel boundary grey 4", q.GetPixelBoundary(kBoundaryGrey4), 64},
        {"byte 76", q.GetPixelBoundary(6), 0x77},
        {"byte 77", q.GetPixelBoundary(7), 0x78},
        {"line boundary line art", q.GetLineBoundary(kBoundaryLineart), 1},
        {"line boundary grey 4", q.GetLineBoundary(kBoundaryGrey4), 6},
        {"line boundary JPEG grey", q.GetLineBoundary(kBoundaryJpegGrey), 7},
        {"line boundary JPEG colour of 0 counts as 1", q.GetLineBoundary(kBoundaryJpegColour), 1},
        {"unit value 0", q.GetUnitValue(0), 0x4064},
        {"unit of value 0", TL_InquiryData_UNION::UnitOf(q.GetUnitValue(0)), 1},
        {"value of value 0", TL_InquiryData_UNION::ValueOf(q.GetUnitValue(0)), 100},
        {"unit of value 1", TL_InquiryData_UNION::UnitOf(q.GetUnitValue(1)), 2},
        {"value of value 3", TL_InquiryData_UNION::ValueOf(q.GetUnitValue(3)), 0x3FFF},
        {"lamp control", (q.GetByte(kInqDeviceOptions) & kInqOptionLampControl) != 0, 1},
        {"X and Y may differ", (q.GetByte(kInqDeviceOptions) & kInqOptionXYDiffer) != 0, 1},
        {"YCC bits", q.GetYccBits(), 0xC0},
        {"JPEG strips carry headers", q.JpegStripsCarryHeaders(), 1},
        {"image processing from byte 101 bits 0-1", q.HasImageProcessing(), 0},
        {"16-bit gamma", q.GammaEntries16Bit(), 1},
        {"background colour 0 red", q.GetBackgroundColour(0, 0), 1},
        {"background colour 1 green", q.GetBackgroundColour(1, 1), 5},
        {"background colour 2 blue", q.GetBackgroundColour(2, 2), 9},
        {"word 121", q.GetWord121(), 0xBEEF},
        {"word 123", q.GetWord123(), 0x1234},
        {"date and time wanted", (q.GetByte(kInqOptions125) & kInqWantsDateTime) != 0, 1},
        {"buttons by bulk read", (q.GetByte(kInqOptions125) & kInqButtonsBulk) != 0, 1},
        {"extension bit", (q.GetByte(kInqOptions125) & kInqExtensionBlock) != 0, 1},
        {"extension max X", q.GetExtensionMaxXResolution(), 1200},
        {"max X of method 0 from the extension", q.GetMaxXResolutionForMethod(0), 1200},
        {"max X of method 1", q.GetMaxXResolutionForMethod(1), 600},
    };
    for (const Field& f : fields) {
        EXPECT_EQ(f.dwRead, f.dwExpected) << f.szName;
    }
    EXPECT_EQ(q.GetText(0), "TLDRV");
    EXPECT_EQ(q.GetText(1), "Emulated Scanner");
    EXPECT_EQ(q.GetText(2), "1.00");
    // There are three texts, 0 to 2; an index past them gives an empty string.
    EXPECT_EQ(q.GetText(3), "");
    u8 entry = 0;
    // List entries are counted from 1: in the list {4, 9}, entry 2 is 9. An array filled by
    // CopyList is indexed from 0 as usual.
    EXPECT_TRUE(q.GetListEntry(kInquiryHalftoneList, 2, &entry));
    EXPECT_EQ(entry, 9);
}

TEST(InquiryData, ScanModeBitsNameTheModes) {
    // Against the second record, 0x000380, this value has the bits 0x010000 and 0x001000 in
    // addition. Both JPEG modes disappear with them, while colour, which lies in the common part,
    // stays.
    const TL_InquiryData_UNION both = Stored(CEmuInquiryBuilder().ScanModes(0x011380).Build());
    EXPECT_NE(both.GetScanModeBits() & kInqModeColour, 0u);
    EXPECT_NE(both.GetScanModeBits() & kInqModeJpegColour, 0u);
    EXPECT_NE(both.GetScanModeBits() & kInqModeJpegGrey, 0u);
    EXPECT_EQ(both.GetScanModeBits() & kInqModeGrey, 0u);

    const TL_InquiryData_UNION none = Stored(CEmuInquiryBuilder().ScanModes(0x000380).Build());
    EXPECT_NE(none.GetScanModeBits() & kInqModeColour, 0u);
    // One mask for both modes: the test fails if either JPEG bit is still set.
    EXPECT_EQ(none.GetScanModeBits() & (kInqModeJpegColour | kInqModeJpegGrey), 0u);
}

TEST(InquiryData, ScanMethodsAndFeeder) {
    // One bit can stand for several methods: 0x0080 gives method 0, 0x0020 gives 0 and 1, 0x0010
    // gives 1, 0x0008 gives 2 and 3, 0x0004 gives 4 and 5. Method 6 is refused even with every bit
    // set. A scanner has no feeder when method 0 is its sole method, so 0x0090 counts as having
    // one.
    struct Case {
        u16 wBits;
        bool blMethods[7]; // scan methods 0 to 6
        bool blNoFeeder;
    } cases[] = {
        {0x0080, {true, false, false, false, false, false, false}, true},
        {0x0020, {true, true, false, false, false, false, false}, false},
        {0x0010, {false, true, false, false, false, false, false}, false},
        {0x0090, {true, true, false, false, false, false, false}, false},
        {0x0008, {false, false, true, true, false, false, false}, false},
        {0x0004, {false, false, false, false, true, true, false}, false},
        {0xFFFF, {true, true, true, true, true, true, false}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wBits);
        const TL_InquiryData_UNION q = Stored(CEmuInquiryBuilder().ScanMethods(c.wBits).Build());
        for (u32 method = 0; method < 7; ++method) {
            EXPECT_EQ(q.ScanMethodSupported(method), c.blMethods[method]) << "method " << method;
        }
        EXPECT_EQ(q.HasNoFeeder(), c.blNoFeeder);
    }
}

TEST(InquiryData, EjectDirectionsFollowTheirBits) {
    const TL_InquiryData_UNION q = Stored(CEmuInquiryBuilder().Capability(92, 0x05).Build());
    // Direction d belongs to bit d - 1: 0x05 has bits 0 and 2 set, which gives directions 1 and 3.
    // Direction 0 has no bit and is refused.
    const bool expected[] = {false, true, false, true, false, false, false, false, false};
    for (u32 d = 0; d < 9; ++d) {
        EXPECT_EQ(q.EjectDirectionSupported(d), expected[d]) << "direction " << d;
    }
}

TEST(InquiryData, ImageProcessingAndGammaFormat) {
    // Image processing is reported for a bit in byte 98, 99 or 100, or in byte 101 above its two
    // lowest bits: 0x03 there does not count, 0x04 does. Gamma entries have 16 bits when the high
    // half of byte 120 is exactly 1, so 0x1F counts and 0x20 does not.
    struct Case {
        u32 dwOffset;
        u8 bValue;
        bool blImageProcessing;
        bool blGamma16;
    } cases[] = {
        {98, 0x01, true, false},   {99, 0x80, true, false},   {100, 0x02, true, false},
        {101, 0x03, false, false}, {101, 0x04, true, false},  {120, 0x10, false, true},
        {120, 0x1F, false, true},  {120, 0x20, false, false}, {120, 0x01, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "byte " << c.dwOffset << " = " << int(c.bValue));
        const TL_InquiryData_UNION q = Stored(CEmuInquiryBuilder().Capability(c.dwOffset, c.bValue).Build());
        EXPECT_EQ(q.HasImageProcessing(), c.blImageProcessing);
        EXPECT_EQ(q.GammaEntries16Bit(), c.blGamma16);
    }
}

TEST(InquiryData, HalftoneListByDitherIndex) {
    // Offset 0x90, three patterns 2, 5, 7.
    const TL_InquiryData_UNION q = Stored(CEmuInquiryBuilder()
                                              .PadTo(0xA0)
                                              .PokeWord(66, 0x0090)
                                              .Poke(0x90, 3)
                                              .Poke(0x91, 2)
                                              .Poke(0x92, 5)
                                              .Poke(0x93, 7)
                                              .Build());
    // The word at offset 66 points to the list. Its first byte is the count and the entries follow
    // directly, so entry 1 lies one byte after the count.
    EXPECT_EQ(q.GetListCount(kInquiryHalftoneList), 3);
    u8 pattern = 0xFF;
    EXPECT_TRUE(q.GetListEntry(kInquiryHalftoneList, 2, &pattern));
    EXPECT_EQ(pattern, 5);
    // Index 0 would hit the count byte, so it is refused. The output is set to 0 as well, so the 5
    // from the call before does not linger.
    EXPECT_FALSE(q.GetListEntry(kInquiryHalftoneList, 0, &pattern));
    EXPECT_EQ(pattern, 0);
    u8 copied[8] = {};
    ASSERT_EQ(q.CopyList(kInquiryHalftoneList, copied, 8), 3u);
    EXPECT_EQ(std::vector<u8>(copied, copied + 3), (std::vector<u8>{2, 5, 7}));
}

TEST(InquiryData, ListsAreCutToTheCopyLimit) {
    const TL_InquiryData_UNION q =
        Stored(CEmuInquiryBuilder().HalftoneList({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}).Build());
    // The count is reported as the device gave it; the limit applies to the copy alone.
    EXPECT_EQ(q.GetListCount(kInquiryHalftoneList), 12);
    // One byte more than the limit allows: it stays 0 unless the copy writes past 8 entries.
    u8 copied[9] = {};
    EXPECT_EQ(q.CopyList(kInquiryHalftoneList, copied, 8), 8u);
    EXPECT_EQ(copied[7], 8);
    EXPECT_EQ(copied[8], 0);
}

TEST(InquiryData, AbsentOffsetsReadAsNothing) {
    // Offsets of 0 and no extension bit. Bytes 0 and 1 are not zero: an
    // offset of 0 must not read them as a list or a byte.
    const TL_InquiryData_UNION q = Stored(CEmuInquiryBuilder().Poke(0, 0x06).Poke(1, 0x44).Build());
    u8 entry = 0xFF;
    u8 copied[8] = {};
    EXPECT_EQ(q.GetOffsetByte(), 0);
    EXPECT_EQ(q.GetListCount(kInquiryHalftoneList), 0);
    EXPECT_EQ(q.GetListCount(kInquirySecondList), 0);
    // With the list offset at 0 there is no entry 1, although byte 1 of the record holds 0x44.
    EXPECT_FALSE(q.GetListEntry(kInquiryHalftoneList, 1, &entry));
    EXPECT_EQ(q.CopyList(kInquirySecondList, copied, 8), 0u);
    u8 area[kInquiryExtensionSize];
    // Without the extension bit the block counts as absent, and its maximum X reads as 0.
    EXPECT_FALSE(q.GetExtensionBlock(area));
    EXPECT_EQ(q.GetExtensionMaxXResolution(), 0);
}

TEST(InquiryData, OffsetsAndCountsOutsideTheRecordReadNothingBeyondIt) {
    constexpr u32 kLast = kInquiryDataSize - 1;
    // The offsets changed here are the words at 8 for the first text, 66 for the halftone list, 48
    // for the offset byte and 126 for the extension block. A case then gives what the getters may
    // deliver from the bytes that still lie inside the record.
    struct Case {
        const char* szWhat;
        CEmuInquiryBuilder builder;
        std::string szText0;
        u32 dwHalftoneCount;
        u32 dwHalftoneCopied;
        bool blEntry1;
        u32 dwOffsetByte;
        u32 dwExtensionMaxX;
    } cases[] = {
        {"offsets far outside", FullRecord().PokeWord(8, 0xFFFF).PokeWord(66, 0xFFFF).PokeWord(48, 0x8000),
         "", 0, 0, false, 0, 0},
        {"offsets just past the end",
         FullRecord()
             .PokeWord(8, kInquiryDataSize)
             .PokeWord(66, kInquiryDataSize)
             .PokeWord(48, kInquiryDataSize),
         "", 0, 0, false, 0, 0},
        {"a text without terminator ends with the record",
         FullRecord()
             .PokeWord(8, kLast - 3)
             .Poke(kLast - 3, 'w')
             .Poke(kLast - 2, 'x')
             .Poke(kLast - 1, 'y')
             .Poke(kLast, 'z'),
         "wxyz", 0, 0, false, 0, 0},
        {"a count byte in the last byte", FullRecord().PokeWord(66, kLast).Poke(kLast, 5).PokeWord(48, kLast),
         "", 5, 0, false, 5, 0},
        {"a count beyond the record", FullRecord().PokeWord(66, kLast - 3).Poke(kLast - 3, 200), "", 200, 3,
         true, 0, 0},
        {"an extension block in the last bytes",
         FullRecord()
             .Poke(125, 0x80)
             .PokeWord(126, kLast - 2)
             .Poke(kLast - 2, 0xFF)
             .Poke(kLast - 1, 0xFF)
             .Poke(kLast, 0x03)
             .ScanMethods(0x0020),
         "", 0, 0, false, 0, 0x0300},
        {"an extension block in the last byte",
         FullRecord().Poke(125, 0x80).PokeWord(126, kLast).Poke(kLast, 0xFF).ScanMethods(0x0020), "", 0, 0,
         false, 0, 0},
        {"an extension block outside",
         FullRecord().Poke(125, 0x80).PokeWord(126, kInquiryDataSize).ScanMethods(0x0020), "", 0, 0, false, 0,
         0},
    };
    // Two cases traced: a list starting three bytes before the last byte and claiming 200 entries
    // reports 200 but copies 3. An extension block with three bytes left has a huge length and
    // 0x03 as the high byte of its maximum X; the low byte lies outside and reads as 0, so the
    // result is 0x0300.
    for (Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        const TL_InquiryData_UNION q = Stored(c.builder.Build());
        EXPECT_EQ(q.GetText(0), c.szText0);
        EXPECT_EQ(q.GetListCount(kInquiryHalftoneList), c.dwHalftoneCount);
        u8 copied[8] = {};
        EXPECT_EQ(q.CopyList(kInquiryHalftoneList, copied, 8), c.dwHalftoneCopied);
        u8 entry = 0;
        EXPECT_EQ(q.GetListEntry(kInquiryHalftoneList, 1, &entry), c.blEntry1);
        // Both indices lie beyond what the record can hold. Added to a 32-bit offset, 0xFFFFFFFF
        // would wrap round to the byte before the list, so a check made on the sum alone would let
        // it through.
        EXPECT_FALSE(q.GetListEntry(kInquiryHalftoneList, kInquiryDataSize, &entry));
        EXPECT_FALSE(q.GetListEntry(kInquiryHalftoneList, 0xFFFFFFFF, &entry));
        EXPECT_EQ(q.GetOffsetByte(), c.dwOffsetByte);
        EXPECT_EQ(q.GetExtensionMaxXResolution(), c.dwExtensionMaxX);
        // With no usable extension value the ordinary maximum X is taken, which these records
        // leave at 0, so the two numbers agree in all cases.
        EXPECT_EQ(q.GetMaxXResolutionForMethod(0), c.dwExtensionMaxX);
    }
    // The plain readers check the offset themselves and give 0 when the field does not fit: just
    // past the end, a word of which one byte is inside, and an offset so large that adding to it
    // wraps round.
    TL_InquiryData_UNION q;
    q.Clear();
    EXPECT_EQ(q.GetByte(kInquiryDataSize), 0);
    EXPECT_EQ(q.GetWord(kLast), 0);
    EXPECT_EQ(q.GetTriple(0xFFFFFFFF), 0u);
}

TEST(InquiryData, FlatbedMaximumXComesFromTheExtensionOnlyWhenAllowed) {
    // The extension's value is used when three things hold: the method is 0, bit 0x0020 is set and
    // the value is not 0. Each case but the first breaks one of them or leaves the block out, and
    // falls back to the ordinary 600.
    struct Case {
        const char* szWhat;
        bool blExtension;
        u16 wMethodBits;
        u16 wExtensionMaxX;
        u32 dwMethod;
        u16 wExpected;
    } cases[] = {
        {"extension and bit 0x0020", true, 0x0020, 1200, 0, 1200},
        {"extension without bit 0x0020", true, 0x0080, 1200, 0, 600},
        {"extension value 0", true, 0x0020, 0, 0, 600},
        {"no extension", false, 0x0020, 0, 0, 600},
        {"a feeder method", true, 0x0020, 1200, 1, 600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        CEmuInquiryBuilder builder;
        // The three maxima are all 600 and the extension says 1200, so the result tells which
        // source was read.
        builder.ScanMethods(c.wMethodBits).Resolutions(600, 600, 600, 50);
        if (c.blExtension) {
            builder.ExtensionBlock(c.wExtensionMaxX);
        }
        const TL_InquiryData_UNION q = Stored(builder.Build());
        EXPECT_EQ(q.GetMaxXResolutionForMethod(c.dwMethod), c.wExpected);
    }
}

TEST(InquiryData, ExtensionBlockLengthLimitsTheCopy) {
    // The block's length is read in host order: bytes 02 00 say 2 and take
    // the length itself only; bytes 00 06 say 0x0600 and take all six.
    struct Case {
        // The length counts its own two bytes. A length of 3 leaves one byte of the maximum X, 04,
        // and the rest reads as 0, giving 0x0400; a length of 4 takes both bytes and gives 0x04B0.
        // 0x0600 is cut to the size of the block.
        u8 bLength0;
        u8 bLength1;
        u16 wMaxX;
    } cases[] = {
        {0x02, 0x00, 0}, {0x03, 0x00, 0x0400}, {0x04, 0x00, 0x04B0}, {0x00, 0x06, 0x04B0}, {0x00, 0x00, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.bLength0) << " " << int(c.bLength1));
        const Bytes record =
            CEmuInquiryBuilder().ExtensionBlock(0x04B0).Build(); // block: length 00 06, then 04 B0 00 00
        // The word at 126 is the block's offset, stored high byte first, unlike the way the
        // block's length is read.
        const u32 offset = emu::Be16(&record[126]);
        Bytes changed = record;
        // Only the two length bytes change; the data behind them stays 04 B0, so a different
        // maximum X can come from the length alone.
        changed[offset] = c.bLength0;
        changed[offset + 1] = c.bLength1;
        const TL_InquiryData_UNION q = Stored(changed);
        u8 area[kInquiryExtensionSize];
        // The block counts as present even with a length of 0 or 2; it then holds no data, and the
        // maximum X is 0.
        EXPECT_TRUE(q.GetExtensionBlock(area));
        EXPECT_EQ(q.GetExtensionMaxXResolution(), c.wMaxX);
    }
}

} // namespace
