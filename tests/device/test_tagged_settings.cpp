// Tagged device settings over the emulated scanner: read tags with the
// values they derive and the device blocks they read, write tags with the
// blocks the device receives, the device reset and the failure codes.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "TL_InquiryData.h"
#include "TLJFIFTables.h"
#include "device/TaggedDeviceFixture.h"
#include "tlapi_GeneralOperation.h"

namespace {

using devtest::InquiryWithCapabilities;
using emu::Bytes;

// With one byte per element, a row's count is also its byte count, so most sizes in the tables
// below can be read straight as bytes.
constexpr u32 kBytes = 2; // host element type of 1-byte elements
// Marks buffer bytes that a read has not written. It differs from 0, so zeros in the result prove
// that the call wrote them.
constexpr u8 kFill = 0xEE;

// Gives the value in the host's own byte order, as a caller of the API would see it. The device
// blocks below are spelled out byte by byte with the high byte first, so comparing the two also
// checks the byte order conversion.
Bytes U16(u16 v) {
    Bytes b(2);
    std::memcpy(b.data(), &v, 2);
    return b;
}

// The 4-byte counterpart of U16, also in host order: U32(12) is what a host reads back as the
// number 12.
Bytes U32(u32 v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// Appends the parts in the order given. A part may be a braced byte list or the result of another
// helper, and an empty one adds nothing.
Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// The parentheses choose the constructor that takes a count and a value; braces would be taken as
// a list of two elements.
Bytes Zeros(std::size_t n) {
    return Bytes(n, 0);
}

// Counts up from first and wraps after 0xFF because of the cast to u8. Range(0x0A, 10) ends at
// 0x13, while Range(0x40, 250) passes 0xFF and ends at 0x39.
Bytes Range(u8 first, std::size_t n) {
    Bytes b(n);
    for (std::size_t k = 0; k < n; ++k) {
        b[k] = static_cast<u8>(first + k);
    }
    return b;
}

// Every capability the tags test, base resolution 300, maximum X 600 and the
// four unit values: unit 0 value 100, unit 1 value 50, unit 2 value 10,
// unit 1 value 7.
Bytes FullInquiry(u16 baseResolution = 300) {
    // The top two bits of a unit value hold its unit, the rest its number: 0x4000 | 50 is unit 1
    // with 50. The driver scales by the maximum over the base resolution, here 600/300 = 2, so
    // 100, 50 and 7 become the 200, 100 and 14 that the read tests expect. Changing a number here
    // changes those results.
    return emu::CEmuInquiryBuilder()
        .Texts("TLDRV", "Emulated Scanner", "1.00")
        .BaseResolution(baseResolution)
        .Resolutions(600, 600, 600, 50)
        .UnitValues({100, 0x4000 | 50, 0x8000 | 10, 0x4000 | 7})
        .Capability(kInqCropPairs, 0x03)
        .Capability(kInqJpegOptions, 0xF0)
        .Capability(kInqOptions97, 0x8D)
        .Capability(kInqGammaOptions, 0x0D)
        .Build();
}

// The device's blocks as it keeps them (the model stamps the id).
void SetDeviceBlocks(emu::CEmuScanner& scanner) {
    // Replaces the whole block of that type, so a test can call SetDeviceBlocks first and then
    // erase or alter single blocks.
    auto set = [&](u16 type, Bytes b) {
        scanner.Update([&](emu::CEmuState& s) { s.settingBlocks[type] = b; });
    };
    set(0x9D, {0, 0, 0, 0, 0x12, 0x34, 0x56});
    set(0xE0, Join({Zeros(4), {1, 2, 3, 4, 5, 6}, Range(0x0A, 10)}));
    // 265 bytes are a 5-byte header and one entry of 260. The entry starts at byte 5 with the
    // big-endian word 0x1234, four single bytes, the words 0x0102 and 0x0304 and the byte 0x55;
    // the rest stays 0.
    Bytes e1 = Zeros(265);
    const Bytes entry = {0x12, 0x34, 1, 4, 0xAA, 0xBB, 1, 2, 3, 4, 0x55};
    std::copy(entry.begin(), entry.end(), e1.begin() + 5);
    set(0xE1, e1);
    // 527 bytes are a 7-byte header and two entries of 260, so entry A starts at 7 and entry B at
    // 7 + 260 = 267. Byte 7 + 1 is the low half of entry A's first big-endian word, which makes
    // that word 1.
    Bytes e2 = Zeros(527);
    e2[7 + 1] = 0x01;                                     // entry A: its u16 only
    const Bytes b = {0x00, 0x02, 1, 2, 0, 0, 0x00, 0x09}; // entry B: one more u16
    std::copy(b.begin(), b.end(), e2.begin() + 267);
    set(0xE2, e2);
    set(0xF0, Join({Zeros(3), {0, 0, 0, 19}, {0x77}, {1, 2, 3, 4}, {5, 6, 7, 8}, {0x0A, 0x0B, 0x0C}}));
    // A 4-byte header and 14 big-endian words 0x0100 to 0x010D give 4 + 28 = 32 bytes, the length
    // the read command has to ask for.
    Bytes d5 = Zeros(4);
    for (u8 k = 0; k < 14; ++k) {
        d5.push_back(0x01);
        d5.push_back(k);
    }
    set(0xD5, d5);
    set(0x20F, Join({Zeros(7), {0x21, 0x22}}));
    set(0x210, Join({Zeros(7), {0x0A, 0x0B, 0x0C, 0x0D}}));
}

// Sends reads and writes through the public TLGeneralOperation call, so each test covers the whole
// way from the host's arguments to the device command. A test calls Open before it touches hDevice
// or item.
class TaggedSettingsTest : public devtest::TaggedDeviceTest {
protected:
    // A read with a host buffer of kFill bytes; the bytes past the byte
    // count must stay untouched.
    long Read(u32 tag, u32 type, u32 count, Bytes* out, std::size_t byteCount) {
        // Filling the buffer again for each read keeps an earlier result from passing as the
        // current one. byteCount must stay within these 2048 bytes; the largest read in the tables
        // takes 520.
        buffer.assign(2048, kFill);
        long rc = TLGeneralOperation(0, &hDevice, kGeneralOperationRead, tag, type, count, buffer.data());
        // The bytes are handed over even when the call fails, because the tests also check that a
        // failed read leaves zeros in the host's buffer.
        out->assign(buffer.begin(), buffer.begin() + static_cast<long>(byteCount));
        for (std::size_t k = byteCount; k < buffer.size(); ++k) {
            if (buffer[k] != kFill) {
                // Reports the first stray byte only and lets the test go on, so one overrun does
                // not flood the output with a failure per byte.
                ADD_FAILURE() << "tag " << tag << ": byte " << k << " beyond the byte count written";
                break;
            }
        }
        return rc;
    }
    // Takes data by value, so callers can pass braced lists and the call gets a writable pointer
    // that lives until it returns. The count is passed on as given and not compared with the size
    // of data; some rows differ on purpose.
    long Write(u32 tag, u32 type, u32 count, Bytes data) {
        return TLGeneralOperation(0, &hDevice, kGeneralOperationWrite, tag, type, count, data.data());
    }
    // Gives each table its own starting value, so a tag that returns the wrong table fails the
    // comparison. Luminance quantization runs from 1 to 64 and chrominance from 0x80 to 0xBF.
    void SetJpegTables() {
        for (u32 k = 0; k < kQuantTableSize; ++k) {
            item->QuantTableLuma[k] = static_cast<u8>(k + 1);
            item->QuantTableChroma[k] = static_cast<u8>(0x80 + k);
        }
        // The sum of the 16 counts says how many values a table has: 0 + 1 + 5 and six times 1
        // make 12 for the luminance DC table. The loop fills the value array beyond that sum, so a
        // read that ignores the counts returns non-zero bytes where the test expects zeros.
        auto fill = [](DHT_RECORD& t, u8 first, const Bytes& counts) {
            std::memset(&t, 0, sizeof t);
            std::copy(counts.begin(), counts.end(), t.bCounts);
            for (u32 k = 0; k < kHuffmanValueSize; ++k) {
                t.bValues[k] = static_cast<u8>(first + k);
            }
        };
        // 162 AC values and 12 DC values, as the usual tables have.
        fill(item->HuffmanTableLumaAC, 0x10, {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D});
        fill(item->HuffmanTableLumaDC, 0x40, {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0});
        fill(item->HuffmanTableChromaAC, 0x60, {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77});
        fill(item->HuffmanTableChromaDC, 0x90, {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0});
    }

    Bytes buffer;
};

// One read and what must come of it. dwCount counts elements of dwType, not bytes. Each command
// string holds the opcode, the block type in hex and the transfer length in bytes; an empty list
// means the value must come without any transfer.
struct ReadCase {
    const char* szName;
    u32 dwTag;
    u32 dwType;
    u32 dwCount;
    long lResult;
    Bytes expected; // the host's bytes up to its byte count
    std::vector<std::string> commands;
};

TEST_F(TaggedSettingsTest, ReadTagsGiveTheirValuesOnADeviceWithEveryCapability) {
    Open(FullInquiry());
    SetDeviceBlocks(scanner);
    SetJpegTables();
    // The host's form of the entry that SetDeviceBlocks stores: words in host order, single bytes
    // unchanged. 2 + 4 + 2 + 2 + 1 + 249 gives the full 260 bytes, without the device's 5-byte
    // header.
    const Bytes e1Entry =
        Join({U16(0x1234), {1, 4, 0xAA, 0xBB}, U16(0x0102), U16(0x0304), {0x55}, Zeros(249)});
    // Both entries follow each other without the 7-byte header: 2 + 258 bytes for the first and 2
    // + 4 + 2 + 252 for the second, 520 in all.
    const Bytes e2Entries =
        Join({U16(0x0001), Zeros(258), U16(0x0002), {1, 2, 0, 0}, U16(0x0009), Zeros(252)});
    Bytes d5Words;
    for (u16 k = 0; k < 14; ++k) {
        d5Words = Join({d5Words, U16(static_cast<u16>(0x0100 + k))});
    }
    // Among tags 1 to 8 the odd ones accept units 0 and 1, the even ones unit 1 only, and unit 2
    // gives 0 for both. For block 0xF0 the length tag reads just the 7-byte header and returns 19
    // - 7 = 12; the data tag then asks for 7 + 12 = 19 bytes. 300 bytes are no multiple of the
    // 260-byte entry, so that 0xE2 row succeeds with zeros and no command, whereas 129 bytes of
    // 0xF0 are refused.
    const ReadCase cases[] = {
        {"unit 0 scaled by 600/300", 1, kBytes, 2, 0, U16(200), {}},
        {"unit 0 is no unit-1 value", 2, kBytes, 2, 0, U16(0), {}},
        {"unit 1 value", 3, kBytes, 2, 0, U16(100), {}},
        {"unit 1 value, unit-1 tag", 4, kBytes, 2, 0, U16(100), {}},
        {"unit 2 gives 0", 5, kBytes, 2, 0, U16(0), {}},
        {"unit 2 gives 0, unit-1 tag", 6, kBytes, 2, 0, U16(0), {}},
        {"fourth value", 7, kBytes, 2, 0, U16(14), {}},
        {"fourth value, unit-1 tag", 8, kBytes, 2, 0, U16(14), {}},
        {"one byte of the value", 1, kBytes, 1, 0, Bytes{U16(200)[0]}, {}},
        {"more room than the value", 1, kBytes, 4, 0, Join({U16(200), Zeros(2)}), {}},
        {"2-byte elements", 1, 3, 1, 0, U16(200), {}},
        {"a type without size copies nothing", 1, 16, 4, 0, {}, {}},
        {"first 10 bytes of the luminance table", 9, kBytes, 10, 0, Range(1, 10), {}},
        {"the table and zeros", 9, kBytes, 100, 0, Join({Range(1, 64), Zeros(36)}), {}},
        {"chrominance table", 10, kBytes, 64, 0, Range(0x80, 64), {}},
        {"luminance AC counts", 11, kBytes, 16, 0, {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D}, {}},
        {"162 luminance AC values", 12, kBytes, 200, 0, Join({Range(0x10, 162), Zeros(38)}), {}},
        {"luminance DC counts", 13, kBytes, 16, 0, {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, {}},
        {"12 luminance DC values", 14, kBytes, 20, 0, Join({Range(0x40, 12), Zeros(8)}), {}},
        {"chrominance AC values cut by the host", 16, kBytes, 100, 0, Range(0x60, 100), {}},
        {"chrominance DC counts", 17, kBytes, 16, 0, {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}, {}},
        {"12 chrominance DC values", 18, kBytes, 12, 0, Range(0x90, 12), {}},
        {"flag 0x80", 20, kBytes, 1, 0, {1}, {}},
        {"flag 0x40", 21, kBytes, 1, 0, {1}, {}},
        {"flag 0x20", 23, kBytes, 1, 0, {1}, {}},
        {"word of block 0x9D", 22, kBytes, 2, 0, U16(0x1234), {"A8 009D 7"}},
        {"byte of block 0x9D", 24, kBytes, 1, 0, {0x56}, {"A8 009D 7"}},
        {"block 0xE0",
         25,
         kBytes,
         16,
         0,
         Join({U32(0x01020304), U16(0x0506), Range(0x0A, 10)}),
         {"A8 00E0 20"}},
        {"block 0xE1 entry", 26, kBytes, 260, 0, e1Entry, {"A8 00E1 265"}},
        {"two 0xE2 entries", 27, kBytes, 520, 0, e2Entries, {"A8 00E2 527"}},
        {"0xE2 needs whole entries", 27, kBytes, 300, 0, Zeros(300), {}},
        {"0xF0 length", 29, kBytes, 4, 0, U32(12), {"A8 00F0 7"}},
        {"block 0xF0",
         30,
         kBytes,
         12,
         0,
         Join({{0x77}, U32(0x01020304), U32(0x05060708), U16(0x0A0B), {0x0C}}),
         {"A8 00F0 19"}},
        {"0xF0 above 128 bytes", 30, kBytes, 129, TL_STATUS_PARAMETER_ERROR, Zeros(129), {}},
        {"block 0xD5 words", 31, kBytes, 28, 0, d5Words, {"A8 00D5 32"}},
        {"block 0x20F", 32, kBytes, 2, 0, {0x21, 0x22}, {"A8 020F 9"}},
        {"block 0x210", 34, kBytes, 4, 0, U32(0x0A0B0C0D), {"A8 0210 11"}},
        {"tag 0", 0, kBytes, 4, 0, Zeros(4), {}},
        {"tag 19", 19, kBytes, 4, 0, Zeros(4), {}},
        {"tag 33", 33, kBytes, 4, 0, Zeros(4), {}},
        {"tag 35", 35, kBytes, 4, 0, Zeros(4), {}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.szName);
        // Clears what the previous row sent, so the command list holds this row's transfers alone.
        scanner.ClearLog();
        Bytes out;
        // Converts elements to bytes. For type 16 it has to give 0, as that row expects an empty
        // result and an untouched buffer.
        const u64 byteCount = DdsByteCount(c.dwType, c.dwCount);
        EXPECT_EQ(Read(c.dwTag, c.dwType, c.dwCount, &out, static_cast<std::size_t>(byteCount)), c.lResult);
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(Commands(), c.commands);
    }
}

TEST_F(TaggedSettingsTest, MissingCapabilitiesGiveZeroValuesOrRefuseWithoutAskingTheDevice) {
    Open(InquiryWithCapabilities({}));
    // The device does hold the blocks. Zeros together with an empty command list therefore show
    // that the driver decided from the inquiry data and not from a failed transfer.
    SetDeviceBlocks(scanner);
    // The tags differ in how they answer a missing capability: those up to 27 succeed with zeros,
    // while 29 to 34 return TL_STATUS_PARAMETER_ERROR. In both cases the host's bytes are zeroed.
    const ReadCase cases[] = {
        {"scaled value", 1, kBytes, 2, 0, U16(0), {}},
        {"fourth scaled value", 7, kBytes, 2, 0, U16(0), {}},
        {"flag 0x80", 20, kBytes, 1, 0, {0}, {}},
        {"flag 0x40", 21, kBytes, 1, 0, {0}, {}},
        {"word of block 0x9D", 22, kBytes, 2, 0, U16(0), {}},
        {"byte of block 0x9D", 24, kBytes, 1, 0, {0}, {}},
        {"block 0xE0", 25, kBytes, 16, 0, Zeros(16), {}},
        {"block 0xE1", 26, kBytes, 260, 0, Zeros(260), {}},
        {"block 0xE2", 27, kBytes, 260, 0, Zeros(260), {}},
        {"0xF0 length", 29, kBytes, 4, TL_STATUS_PARAMETER_ERROR, Zeros(4), {}},
        {"block 0xF0", 30, kBytes, 12, TL_STATUS_PARAMETER_ERROR, Zeros(12), {}},
        {"block 0xD5", 31, kBytes, 28, TL_STATUS_PARAMETER_ERROR, Zeros(28), {}},
        {"block 0x20F", 32, kBytes, 2, TL_STATUS_PARAMETER_ERROR, Zeros(2), {}},
        {"block 0x210", 34, kBytes, 4, TL_STATUS_PARAMETER_ERROR, Zeros(4), {}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.szName);
        scanner.ClearLog();
        Bytes out;
        // The count serves as the byte count here because every row of this table uses 1-byte
        // elements. A row with another type would need DdsByteCount, as in the test above.
        EXPECT_EQ(Read(c.dwTag, c.dwType, c.dwCount, &out, c.dwCount), c.lResult);
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(Commands(), c.commands);
    }
}

TEST_F(TaggedSettingsTest, ScaledValuesNeedTheirOwnCapabilityBitAndABaseResolution) {
    // Only the first pair: values 3 and 4 come from bit 0x01, 5 to 8 from 0x02.
    Open(emu::CEmuInquiryBuilder()
             .BaseResolution(300)
             .Resolutions(600, 600, 600, 50)
             .UnitValues({100, 0x4000 | 50, 0x4000 | 10, 0x4000 | 7})
             .Capability(kInqCropPairs, 0x01)
             .Build());
    Bytes out;
    // Tag 4 reads the second value, 50 in unit 1, which bit 0x01 enables: 50 * 600 / 300 = 100.
    EXPECT_EQ(Read(4, kBytes, 2, &out, 2), 0);
    EXPECT_EQ(out, U16(100));
    // The third value is in unit 1 here, unlike in FullInquiry, so its unit would allow 10 * 2 =
    // 20. The 0 can only come from the missing bit 0x02.
    EXPECT_EQ(Read(6, kBytes, 2, &out, 2), 0);
    EXPECT_EQ(out, U16(0));
    TLTerminateDriver();

    Open(FullInquiry(0)); // a base resolution of 0
    // Both capability bits are set this time, so the zeros come from the base resolution. It is
    // the divisor of the scaling, and the tags must give 0 with a success code instead of dividing
    // by it.
    for (u32 tag = 1; tag <= 8; ++tag) {
        EXPECT_EQ(Read(tag, kBytes, 2, &out, 2), 0);
        EXPECT_EQ(out, U16(0)) << "tag " << tag;
    }
}

TEST_F(TaggedSettingsTest, TheInquiryTableStopsAtTheEndOfTheStoredRecord) {
    // Starts from a valid record and makes it exactly 300 bytes long, so the second half of the
    // test can place a table right at its end.
    Bytes record = FullInquiry();
    record.resize(300, 0);
    // Bytes 3 and 4 carry the record's length, high byte first: 300 is 0x012C, stored as 0x01 and
    // 0x2C. It must agree with the resize above.
    record[3] = 300 >> 8;
    record[4] = 300 & 0xFF;
    // Two entries at 200, each a u16 and a big-endian u32.
    record[48] = 0;
    // Bytes 48 and 49 hold the table's offset in the record, high byte first.
    record[49] = 200;
    // The first byte is the number of entries, then come 6 bytes for each.
    const Bytes entries = {2, 0xA1, 0xA2, 0x01, 0x02, 0x03, 0x04, 0xB1, 0xB2, 0x05, 0x06, 0x07, 0x08};
    std::copy(entries.begin(), entries.end(), record.begin() + 200);
    // A count of 255 at 290 leaves room for one entry only.
    record[290] = 255;
    // The entry fills bytes 291 to 296. A second one would need 297 to 302, past the last byte
    // 299, so the driver has to stop after one whatever the count says.
    const Bytes last = {0xC1, 0xC2, 0x0A, 0x0B, 0x0C, 0x0D};
    std::copy(last.begin(), last.end(), record.begin() + 291);
    Open(record);

    Bytes out;
    EXPECT_EQ(Read(28, kBytes, 16, &out, 16), 0);
    // Two entries give 12 bytes and the rest of the 16 is zeroed. The leading pairs keep their
    // byte order, while the 4-byte numbers arrive in host order.
    EXPECT_EQ(out, Join({{0xA1, 0xA2}, U32(0x01020304), {0xB1, 0xB2}, U32(0x05060708), Zeros(4)}));
    // The table comes from the inquiry record taken at opening, so reading it sends nothing to the
    // device.
    EXPECT_EQ(Commands(), std::vector<std::string>{});

    // Points the offset at the table at 290, 0x0122. The device has to be opened again for the
    // driver to get the changed record.
    record[48] = 290 >> 8;
    record[49] = 290 & 0xFF;
    TLTerminateDriver();
    Open(record);
    EXPECT_EQ(Read(28, kBytes, 12, &out, 12), 0);
    EXPECT_EQ(out, Join({{0xC1, 0xC2}, U32(0x0A0B0C0D), Zeros(6)}));
}

TEST_F(TaggedSettingsTest, AFailedDeviceReadFailsTheTagWithItsCodeAndLeavesZeros) {
    Open(FullInquiry());
    SetDeviceBlocks(scanner);
    // The device reports sense 2/00/00 for this block, which the driver has to turn into its
    // warming-up code. The block itself holds 0x1234, so the zeros checked below show that nothing
    // of it reaches the host.
    scanner.InjectFault(emu::CEmuFault::Check(emu::kOpRead, 0x9D, emu::CEmuSense::Condition(2, 0x00, 0x00)));
    Bytes out;
    EXPECT_EQ(Read(22, kBytes, 2, &out, 2), TL_STATUS_WARMING_UP);
    EXPECT_EQ(out, U16(0));
    // The code is kept in the device's item as well as returned.
    EXPECT_EQ(item->lLastStatus, TL_STATUS_WARMING_UP);

    // A block the device does not have: illegal request.
    scanner.Update([](emu::CEmuState& s) { s.settingBlocks.erase(0x20F); });
    EXPECT_EQ(Read(32, kBytes, 2, &out, 2), TL_STATUS_PARAMETER_ERROR);
    EXPECT_EQ(out, Zeros(2));

    // A device that answers nothing.
    scanner.InjectFault(emu::CEmuFault::Of(emu::EEmuFault::Stall, emu::kOpRead, 0xD5));
    // A stalled transfer brings no sense data to translate, so it ends in the general system
    // error, again with the host's bytes zeroed.
    EXPECT_EQ(Read(31, kBytes, 28, &out, 28), TL_STATUS_SYSTEM_ERROR);
    EXPECT_EQ(out, Zeros(28));
}

// One write and the block the device must receive. data may be longer than dwCount says. When
// wDataType is 0 nothing may be sent and block is not looked at, whether the call succeeds or
// fails.
struct WriteCase {
    const char* szName;
    u32 dwTag;
    u32 dwType;
    u32 dwCount;
    Bytes data;
    long lResult;
    u16 wDataType; // of the block sent; 0 when none is
    Bytes block;
};

TEST_F(TaggedSettingsTest, WriteTagsSendTheirBlocksToTheDevice) {
    Open(FullInquiry());
    // 4 + 12 bytes. The first four are a number that goes out high byte first; the other twelve
    // are sent as they are.
    const Bytes e0Data = Join({U32(0x01020304), Range(0x05, 12)});
    // The host's 260-byte entry: 2 + 4 + 2 + 2 + 250. The block puts 5 bytes before it, the last
    // two being the total length 0x0109 = 265, and turns the three words to high byte first.
    const Bytes e2Data = Join({U16(0xABCD), {1, 4, 0x11, 0x22}, U16(0x0102), U16(0x0304), Range(0x40, 250)});
    const Bytes e2Block =
        Join({{0, 0, 1, 0x01, 0x09, 0xAB, 0xCD, 1, 4, 0x11, 0x22, 1, 2, 3, 4}, Range(0x40, 250)});
    // The length byte in several headers counts the header too: 0xE0 sends 4 + 16 = 20, 0xE1 4 + 2
    // = 6, 0x8E 4 + 3 = 7, and 0xF0 and 0x20F have a 7-byte header, giving 10 and 9. The second
    // 0xF0 row passes 12 host bytes but sends 3, since the element count is taken as the byte
    // count. For 0x8C the second byte gives the number of 8-byte entries, so one entry needs 2 + 8
    // bytes and 9 are refused. Tags outside the range succeed and send nothing.
    const WriteCase cases[] = {
        {"block 0xE0", 0x400B, kBytes, 16, e0Data, 0, 0xE0,
         Join({{0, 0, 1, 20, 1, 2, 3, 4}, Range(0x05, 12)})},
        {"block 0xE0 of 15 bytes", 0x400B, kBytes, 15, e0Data, TL_STATUS_PARAMETER_ERROR, 0, {}},
        {"block 0xE1, two 1-byte elements",
         0x400C,
         kBytes,
         2,
         U16(0x1234),
         0,
         0xE1,
         {0, 0, 1, 6, 0x12, 0x34}},
        {"block 0xE1 of 4 bytes",
         0x400C,
         3,
         2,
         Join({U16(0x1234), U16(0)}),
         TL_STATUS_PARAMETER_ERROR,
         0,
         {}},
        {"block 0xE2", 0x400D, kBytes, 260, e2Data, 0, 0xE2, e2Block},
        {"block 0xE2 of 261 bytes",
         0x400D,
         kBytes,
         261,
         Join({e2Data, {0}}),
         TL_STATUS_PARAMETER_ERROR,
         0,
         {}},
        {"block 0x8C with one entry", 0x400E, kBytes, 10, Join({{7, 1}, Range(0x30, 8)}), 0, 0x8C,
         Join({{0, 0, 1, 0, 0, 0, 0, 7, 1}, Range(0x30, 8)})},
        {"block 0x8C short of its entry",
         0x400E,
         kBytes,
         9,
         Join({{7, 1}, Range(0x30, 7)}),
         TL_STATUS_PARAMETER_ERROR,
         0,
         {}},
        {"block 0x9C", 0x400F, kBytes, 9, Range(0x50, 9), 0, 0x9C, Join({{0, 0, 1}, Range(0x50, 9)})},
        {"block 0x9D", 0x4010, kBytes, 1, {0x42}, 0, 0x9D, {0, 0, 1, 0x42}},
        {"block 0x9D of 2 bytes", 0x4010, kBytes, 2, {0x42, 0}, TL_STATUS_PARAMETER_ERROR, 0, {}},
        {"block 0xF0, bytes 0 and 1 swapped",
         0x4011,
         kBytes,
         3,
         {1, 2, 3},
         0,
         0xF0,
         {0, 0, 1, 0, 0, 0, 10, 2, 1, 3}},
        {"block 0xF0 counts elements as bytes",
         0x4011,
         4,
         3,
         Zeros(12),
         0,
         0xF0,
         {0, 0, 1, 0, 0, 0, 10, 0, 0, 0}},
        {"block 0x8E", 0x4012, kBytes, 3, {7, 8, 9}, 0, 0x8E, {0, 0, 1, 7, 7, 8, 9}},
        {"block 0x8E beyond the host's bytes", 0x4012, 0, 3, {7, 8, 9}, TL_STATUS_PARAMETER_ERROR, 0, {}},
        {"block 0xD5", 0x4013, 3, 1, U16(0x0607), 0, 0xD5, {0, 0, 1, 6, 6, 7}},
        {"block 0x20F", 0x4015, kBytes, 2, {0x11, 0x22}, 0, 0x20F, {0, 0, 1, 0, 0, 0, 9, 0x11, 0x22}},
        {"block 0x20F of 1 byte", 0x4015, kBytes, 1, {0x11, 0x22}, TL_STATUS_PARAMETER_ERROR, 0, {}},
        {"below the write tags", 0x400A, kBytes, 2, {1, 2}, 0, 0, {}},
        {"above the write tags", 0x4016, kBytes, 2, {1, 2}, 0, 0, {}},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.szName);
        scanner.ClearLog();
        // Some rows send the same block type twice, as 0xF0 does. Without clearing, a block left
        // by an earlier row could be taken for this one.
        scanner.Update([](emu::CEmuState& s) { s.sentSettings.clear(); });
        EXPECT_EQ(Write(c.dwTag, c.dwType, c.dwCount, c.data), c.lResult);
        // The lookup and its end() must come from the same map, so the state is held in one local
        // copy for the rest of the row.
        const emu::CEmuState state = scanner.State();
        if (c.wDataType == 0) {
            EXPECT_EQ(Commands(), std::vector<std::string>{});
            continue;
        }
        char command[32];
        // Builds the expected log entry from the block itself, for example "AA 00E0 20", so the
        // logged length is tied to the bytes compared below.
        std::snprintf(command, sizeof command, "AA %04X %zu", c.wDataType, c.block.size());
        EXPECT_EQ(Commands(), std::vector<std::string>{command});
        auto sent = state.sentSettings.find(c.wDataType);
        // Has to stop the test, because the next line would otherwise dereference the end
        // iterator.
        ASSERT_NE(sent, state.sentSettings.end()) << "the device refused the block";
        EXPECT_EQ(sent->second, c.block);
    }
}

TEST_F(TaggedSettingsTest, WriteTagsNeedTheirCapabilityAndHostData) {
    Open(InquiryWithCapabilities({}));
    // The write tags except 0x4014, decimal 16404, which is the device reset and has its own tests
    // below.
    const u32 tags[] = {0x400B, 0x400C, 0x400D, 0x400E, 0x400F, 0x4010, 0x4011, 0x4012, 0x4013, 0x4015};
    Bytes data(300, 1);
    for (u32 tag : tags) {
        SCOPED_TRACE(tag);
        // Cleared before each call, so the check after it shows that this very call stored the
        // code.
        item->lLastStatus = 0;
        EXPECT_EQ(TLGeneralOperation(0, &hDevice, kGeneralOperationWrite, tag, kBytes, 2, data.data()),
                  TL_STATUS_PARAMETER_ERROR);
        EXPECT_EQ(item->lLastStatus, TL_STATUS_PARAMETER_ERROR);
    }
    EXPECT_EQ(Commands(), std::vector<std::string>{});
    TLTerminateDriver();

    Open(FullInquiry());
    SetDeviceBlocks(scanner);
    for (u32 tag : tags) {
        SCOPED_TRACE(tag);
        // With the capabilities present, the missing host data alone must cause the refusal.
        EXPECT_EQ(TLGeneralOperation(0, &hDevice, kGeneralOperationWrite, tag, kBytes, 16, nullptr),
                  TL_STATUS_PARAMETER_ERROR);
    }
    // A read with room for nothing needs no buffer.
    EXPECT_EQ(TLGeneralOperation(0, &hDevice, kGeneralOperationRead, 22, kBytes, 0, nullptr), 0);
    // With room for 4 bytes the missing buffer is an error, although tag 9 needs no transfer.
    EXPECT_EQ(TLGeneralOperation(0, &hDevice, kGeneralOperationRead, 9, kBytes, 4, nullptr),
              TL_STATUS_PARAMETER_ERROR);
    // The read with room for nothing still fetched the whole 7-byte block. The refused calls
    // around it left no command.
    EXPECT_EQ(Commands(), std::vector<std::string>{"A8 009D 7"});
}

TEST_F(TaggedSettingsTest, TheDeviceRefusingABlockFailsTheWriteWithItsCode) {
    Open(FullInquiry());
    // Sense 5/26/00, an illegal request, has to come back as a parameter error even though the
    // driver itself accepted the data.
    scanner.InjectFault(emu::CEmuFault::Check(emu::kOpSend, 0x9D, emu::CEmuSense::Condition(5, 0x26, 0x00)));
    EXPECT_EQ(Write(0x4010, kBytes, 1, {0x42}), TL_STATUS_PARAMETER_ERROR);
    scanner.InjectFault(emu::CEmuFault::Of(emu::EEmuFault::Disconnect, emu::kOpSend, 0xE1));
    EXPECT_EQ(Write(0x400C, kBytes, 2, U16(1)), TL_STATUS_SYSTEM_ERROR);
    EXPECT_EQ(item->lLastStatus, TL_STATUS_SYSTEM_ERROR);
    // The next transfer's bracket opens the device again.
    EXPECT_EQ(Write(0x400C, kBytes, 2, U16(2)), 0);
    // The value 2 arrives high byte first after the 4-byte header, which proves that the device
    // got the second write and not the failed one with 1.
    EXPECT_EQ(scanner.State().sentSettings.at(0xE1), (Bytes{0, 0, 1, 6, 0, 2}));
}

TEST_F(TaggedSettingsTest, TheResetModes) {
    // The reset with mode 1 depends on bit 0x01 of this capability byte; the end of the test
    // repeats the write without it.
    Open(InquiryWithCapabilities({{kInqGammaOptions, 0x01}}));
    const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
    // The first data byte is the mode. Mode 1 sends the block at once, 4 header bytes and the 8
    // data bytes, which gives the 12 in the log.
    EXPECT_EQ(Write(kTagDeviceReset, kBytes, 8, data), 0);
    EXPECT_EQ(Commands(), std::vector<std::string>{"AA 00FF 12"});
    EXPECT_EQ(scanner.State().bResetData, (std::array<u8, 8>{1, 2, 3, 4, 5, 6, 7, 8}));

    scanner.ClearLog();
    // Modes 2 and 0xFF are accepted with a success code but send nothing.
    EXPECT_EQ(Write(kTagDeviceReset, kBytes, 8, {2, 0, 0, 0, 0, 0, 0, 0}), 0);
    EXPECT_EQ(Write(kTagDeviceReset, kBytes, 8, {0xFF, 0, 0, 0, 0, 0, 0, 0}), 0);
    EXPECT_EQ(Commands(), std::vector<std::string>{});

    // Mode 0 prepares the device again first: the inquiry, then the block.
    EXPECT_EQ(Write(kTagDeviceReset, kBytes, 8, {0, 9, 9, 9, 9, 9, 9, 9}), 0);
    // Only the first and last commands are checked, so the steps of preparing the device in
    // between can change without breaking this test.
    std::vector<std::string> commands = Commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.front().substr(0, 2), "E2");
    EXPECT_EQ(commands.back(), "AA 00FF 12");
    EXPECT_EQ(scanner.State().bResetData, (std::array<u8, 8>{0, 9, 9, 9, 9, 9, 9, 9}));

    // Fewer than eight bytes send nothing; a job open on the device is
    // stopped (its unit released) before the device is prepared again.
    scanner.ClearLog();
    EXPECT_EQ(Write(kTagDeviceReset, kBytes, 7, data), TL_STATUS_PARAMETER_ERROR);
    EXPECT_EQ(Commands(), std::vector<std::string>{});
    // Set by hand in place of starting a real job. Mode 0 must then release the unit first, seen
    // as the E7 command at the front, and clear the flag.
    item->blJobStarted = 1;
    EXPECT_EQ(Write(kTagDeviceReset, kBytes, 8, {0, 0, 0, 0, 0, 0, 0, 0}), TL_STATUS_OK);
    EXPECT_EQ(item->blJobStarted, 0u);
    commands = Commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.front(), "E7 0000 0");
    EXPECT_EQ(commands.back(), "AA 00FF 12");
    TLTerminateDriver();

    Open(InquiryWithCapabilities({}));
    // Mode 1 without the capability bit is refused before any transfer, and the log says so once.
    EXPECT_EQ(Write(kTagDeviceReset, kBytes, 8, data), TL_STATUS_PARAMETER_ERROR);
    EXPECT_EQ(Logged("not support this function"), 1);
    EXPECT_EQ(Commands(), std::vector<std::string>{});
}

TEST_F(TaggedSettingsTest, ASecondOpeningResetsThroughTheTaggedWrite) {
    Open(InquiryWithCapabilities({}));
    // The device is already open, so this second call takes the reset path. The log shows tag
    // 16404 with eight elements. The inquiry has no capabilities, under which the mode 1 write
    // above is refused, yet this reset with mode 0 goes through.
    ASSERT_EQ(TLInitializeDevice(0, nullptr, &hDevice), 0);
    EXPECT_EQ(Logged("=> TLGeneralOperation -------> HDevice = 1"), 1);
    EXPECT_EQ(Logged("Operation=Write, Tag=16404, DataType=6 , Data Count=8"), 1);
    EXPECT_EQ(Logged("GeneralSend:Tag 16404,DataType 6, Count8"), 1);
    EXPECT_EQ(Logged("<= TLGeneralOperation ret=0"), 1);
    EXPECT_EQ(Commands().back(), "AA 00FF 12");
    // All eight bytes are zero, hence mode 0. The command checked just before shows that they were
    // really sent.
    EXPECT_EQ(scanner.State().bResetData, (std::array<u8, 8>{}));
}

TEST_F(TaggedSettingsTest, OperationsHandlesAndJobs) {
    Open(FullInquiry());
    SetDeviceBlocks(scanner);
    u8 value[2] = {};
    // Only the low byte of the operation counts.
    EXPECT_EQ(TLGeneralOperation(0, &hDevice, 0x101, 22, kBytes, 2, value), 0);
    // 0x101 is logged and carried out as a read, the same as operation 1.
    EXPECT_EQ(Logged("Operation=Read, Tag=22, DataType=2 , Data Count=2"), 1);
    EXPECT_EQ(Logged("GeneralRead:Tag 22,DataType 2, Count2"), 1);
    // Another operation fails without a transfer, with a code.
    scanner.ClearLog();
    item->lLastStatus = 0;
    item->lLastMessage = 0;
    EXPECT_EQ(TLGeneralOperation(0, &hDevice, 3, 22, kBytes, 2, value), TL_STATUS_SYSTEM_ERROR);
    EXPECT_EQ(Logged("Operation=Unknow, Tag=22, DataType=2 , Data Count=2"), 1);
    // The number is the value of TL_STATUS_SYSTEM_ERROR, the code that the call above returned.
    EXPECT_EQ(Logged("<= TLGeneralOperation ret=-2023"), 1);
    EXPECT_EQ(Commands(), std::vector<std::string>{});

    // A handle that no opening gave out means no scanner, while a missing handle pointer is a
    // parameter error.
    u32 unknown = 7;
    EXPECT_EQ(TLGeneralOperation(0, &unknown, kGeneralOperationRead, 22, kBytes, 2, value),
              TL_STATUS_NO_SCANNER);
    EXPECT_EQ(TLGeneralOperation(0, nullptr, kGeneralOperationRead, 22, kBytes, 2, value),
              TL_STATUS_PARAMETER_ERROR);

    // A job's device-read thread owns the connection.
    item->blJobInProgress = 1;
    EXPECT_EQ(TLGeneralOperation(0, &hDevice, kGeneralOperationRead, 22, kBytes, 2, value),
              TL_STATUS_SCANNER_BUSY);
    // Writes are held off in the same way as reads while the job runs.
    EXPECT_EQ(Write(0x4010, kBytes, 1, {1}), TL_STATUS_SCANNER_BUSY);
    // Values that need no transfer are still given.
    EXPECT_EQ(TLGeneralOperation(0, &hDevice, kGeneralOperationRead, 20, kBytes, 1, value), 0);
    EXPECT_EQ(value[0], 1);
    // No real job is running that would clear the flag, so the test does it before the driver is
    // closed.
    item->blJobInProgress = 0;
    EXPECT_EQ(Commands(), std::vector<std::string>{});

    // After termination the old handle must be treated like an unknown one.
    TLTerminateDriver();
    EXPECT_EQ(TLGeneralOperation(0, &hDevice, kGeneralOperationRead, 22, kBytes, 2, value),
              TL_STATUS_NO_SCANNER);
}

} // namespace
