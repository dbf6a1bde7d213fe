// The emulated scanner on its wire: raw command blocks in, raw replies out.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "CEmuScanner.h"

using namespace emu;

namespace {

// Its two bytes appear by hand as 0x12, 0x34 in bytes 1 and 2 of the literal command blocks below,
// so a new value here means editing those blocks and the expected replies too.
constexpr u16 kId = 0x1234;

class EmuWire : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so the injected faults, logs and stored
    // blocks of one test cannot reach the next.
    void SetUp() override { link = scanner.OpenLink(); }

    // Sends a block (and its out-data) and takes everything the device
    // answers.
    Bytes Exchange(const Bytes& block, const Bytes& out = {}) {
        // EXPECT is needed here because the ASSERT macros work only in functions that return void.
        // After a refusal the exchange therefore goes on, and the caller still compares whatever
        // comes back.
        EXPECT_TRUE(scanner.ReceiveCommand(link, block.data(), block.size()));
        if (!out.empty()) {
            EXPECT_TRUE(scanner.ReceiveData(link, out.data(), out.size()));
        }
        // One call takes up to 65536 bytes, and the returned count then trims the buffer, so a
        // stalled device yields an empty vector.
        Bytes in(1 << 16);
        in.resize(scanner.TakeInData(link, in.data(), in.size()));
        return in;
    }

    // The closing three bytes of a reply: the id with its high byte first, then the status.
    // Status(2) gives 12 34 02, and Status(0, 0x1335) gives 13 35 00.
    static Bytes Status(u8 s, u16 id = kId) { return {static_cast<u8>(id >> 8), static_cast<u8>(id), s}; }

    static Bytes Join(Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    CEmuScanner scanner;
    // Zero stands for no link: OpenLink returns it when the device is not present.
    u32 link = 0;
};

// Bytes 3 and 4 hold the data type and bytes 7 to 10 the length, both high byte first, so this
// asks for 8 bytes of type 0x69.
const Bytes kRead69Of8 = {0xA8, 0x12, 0x34, 0x00, 0x69, 0, 0, 0x00, 0x00, 0x00, 0x08, 0};
const Bytes kRequestSense = {0xE3, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 44, 0};

TEST_F(EmuWire, InquiryAnswersTheHeadThenTheRecordPaddedToTheAskedLength) {
    // Taken from the model's own state, so the test follows a changed record. Bytes 3 and 4 must
    // give the size of the whole record, its five head bytes included. The size check comes first
    // because the lines after it index up to byte 4.
    Bytes record = scanner.State().inquiry;
    ASSERT_GE(record.size(), 5u);
    EXPECT_EQ(record[2], 2);
    u16 total = static_cast<u16>(record[3] << 8 | record[4]);
    EXPECT_EQ(total, record.size());

    Bytes head = Exchange({0xE2, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0x00, 0x05, 0});
    EXPECT_EQ(head, Join(Bytes(record.begin(), record.begin() + 5), Status(0)));

    // Ten bytes more than the record holds, so the reply must be filled up with ten zeros before
    // the status.
    u16 asked = static_cast<u16>(total + 10);
    Bytes full = Exchange(
        {0xE2, 0x12, 0x34, 0, 0, 0, 0, 0, 0, static_cast<u8>(asked >> 8), static_cast<u8>(asked), 0});
    Bytes padded = record;
    padded.resize(asked, 0);
    EXPECT_EQ(full, Join(padded, Status(0)));
}

TEST_F(EmuWire, TypedReadsCarryTheControllerIdExceptImageRawAndBackground) {
    struct Case {
        u16 wType;
        bool blStamped;
    } cases[] = {{0x69, true}, {0xA0, true}, {0x200, true}, {0x00, false}, {0x9A, false}, {0x9B, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wType);
        // The block begins with 0xAA 0xBB so that the two outcomes can be told apart: a stamped
        // type loses these bytes to 0x12 0x34, the others pass them through. Four bytes are stored
        // and six asked for, which also leaves two zeros at the end of either reply.
        scanner.SetReadBlock(c.wType, {0xAA, 0xBB, 0x01, 0x02});
        Bytes in = Exchange({0xA8, 0x12, 0x34, static_cast<u8>(c.wType >> 8), static_cast<u8>(c.wType), 0, 0,
                             0, 0, 0, 0x06, 0});
        Bytes data = c.blStamped ? Bytes{0x12, 0x34, 0x01, 0x02, 0, 0} : Bytes{0xAA, 0xBB, 0x01, 0x02, 0, 0};
        EXPECT_EQ(in, Join(data, Status(0)));
    }
}

TEST_F(EmuWire, CheckConditionDeliversTheDataInFullAndHoldsTheSenseUntilRequestSense) {
    scanner.SetReadBlock(0x69, {0, 0, 7, 7, 7, 7, 7, 7});
    // Nearly every byte of the fields has a value of its own, so a swapped or shifted field shows
    // up in the comparison below.
    CEmuSense sense = CEmuSense::Condition(2, 0x80, 0x01, 0x01020304);
    sense.dwImageWidth = 0x11121314;
    sense.dwImageHeight = 0x21222324;
    sense.dwImageSize = 0x31323334;
    sense.wJpegRestartInterval = 0x4142;
    sense.dwBytesPerLine = 0x51525354;
    sense.dwScanMode = 0x61626364;
    // The closing 2 makes the fault come due on the second matching read. The first read therefore
    // ends with status 0 and the second with status 2, both with the same data.
    scanner.InjectFault(CEmuFault::Check(kOpRead, 0x69, sense, 2));

    EXPECT_EQ(Exchange(kRead69Of8), Join({0x12, 0x34, 7, 7, 7, 7, 7, 7}, Status(0)));
    EXPECT_EQ(Exchange(kRead69Of8), Join({0x12, 0x34, 7, 7, 7, 7, 7, 7}, Status(2)));
    // Another command in between does not lose the condition.
    EXPECT_EQ(Exchange({0xE6, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 2}), Status(0));

    // The 44 bytes asked for: the id at 0, 0x70 at 4, the three condition codes at 5, 7 and 8, and
    // 0x01020304 from 9. From byte 19 follow width, height, image size, the two-byte restart
    // interval, bytes per line and scan mode, ending at byte 40. All are stored high byte first.
    Bytes expected = {0x12, 0x34, 0,    0,    0x70, 0x02, 0,    0x80, 0x01, 0x01, 0x02,
                      0x03, 0x04, 0,    0,    0,    0,    0,    0,    0x11, 0x12, 0x13,
                      0x14, 0x21, 0x22, 0x23, 0x24, 0x31, 0x32, 0x33, 0x34, 0x41, 0x42,
                      0x51, 0x52, 0x53, 0x54, 0x61, 0x62, 0x63, 0x64, 0,    0,    0};
    EXPECT_EQ(Exchange(kRequestSense), Join(expected, Status(0)));
    // Once reported, the condition is gone: the device reports its state.
    Bytes now = Exchange(kRequestSense);
    // 44 bytes of sense data and 3 of status. It must be an ASSERT because the next lines index
    // into the vector.
    ASSERT_EQ(now.size(), 47u);
    EXPECT_EQ(now[4], 0x70);
    EXPECT_EQ(now[5], 0);
    EXPECT_EQ(now[7], 0);
    EXPECT_EQ(now[8], 0);
}

TEST_F(EmuWire, UnsupportedCommandsAreRefusedAsIllegalRequests) {
    struct Case {
        const char* szWhat;
        Bytes block;
        // A refused command still delivers the data length it asked for before its status, so the
        // refused read answers 8 + 3 = 11 bytes. The unknown opcode has no data and answers 3.
        u32 dwInLength;
    } cases[] = {
        {"unknown opcode", {0x12, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"read of a data type without a handler", kRead69Of8, 8},
        {"inquiry page without a handler", {0xE2, 0x12, 0x34, 0, 0xC0, 0, 0, 0, 0, 0, 0x04, 0}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        Bytes in = Exchange(c.block);
        ASSERT_EQ(in.size(), c.dwInLength + 3);
        // Compares the status alone; what fills the data part of a refused command is left open.
        EXPECT_EQ(Bytes(in.end() - 3, in.end()), Status(2));
        Bytes sense = Exchange(kRequestSense);
        EXPECT_EQ(sense[5], 5);
        EXPECT_EQ(sense[7], 0x20);
        EXPECT_EQ(sense[8], 0x00);
    }
}

TEST_F(EmuWire, OutPhaseMayComeInPiecesAndNotBeyondItsLength) {
    Bytes window(96);
    // Each byte equals its position, so a second piece stored at the wrong offset would be
    // noticed. The pieces of 50 and 46 bytes add up to the 0x60 = 96 bytes the command announces.
    for (std::size_t i = 0; i < window.size(); ++i) {
        window[i] = static_cast<u8>(i);
    }
    Bytes block = {0xE4, 0x12, 0x34, 0, 0, 0, 0, 0, 0x00, 0x00, 0x60, 0};
    ASSERT_TRUE(scanner.ReceiveCommand(link, block.data(), block.size()));
    EXPECT_FALSE(scanner.Idle(link));
    ASSERT_TRUE(scanner.ReceiveData(link, window.data(), 50));
    Bytes status(3);
    EXPECT_EQ(scanner.TakeInData(link, status.data(), 3), 0u); // no status before the data is in
    ASSERT_TRUE(scanner.ReceiveData(link, window.data() + 50, 46));
    EXPECT_EQ(scanner.TakeInData(link, status.data(), 3), 3u);
    EXPECT_EQ(status, Status(0));
    EXPECT_EQ(scanner.State().window, window);
    EXPECT_TRUE(scanner.ProtocolErrors().empty());

    // The same command again, now followed by 97 bytes, one more than announced. The surplus makes
    // ReceiveData fail and leaves exactly one protocol error.
    ASSERT_TRUE(scanner.ReceiveCommand(link, block.data(), block.size()));
    Bytes tooMuch(97);
    EXPECT_FALSE(scanner.ReceiveData(link, tooMuch.data(), tooMuch.size()));
    EXPECT_EQ(scanner.ProtocolErrors().size(), 1u);
}

// A Send of a control block: the command for its length, then the block.
Bytes SendBlock(u16 type, std::size_t length) {
    // Only the low byte of the length is stored, so blocks of 256 bytes or more need byte 9 set by
    // the caller. For 265 bytes (0x0109) byte 9 must become 1, while byte 10 is already 9.
    return {0xAA,
            0x12,
            0x34,
            static_cast<u8>(type >> 8),
            static_cast<u8>(type),
            0,
            0,
            0,
            0,
            0,
            static_cast<u8>(length),
            0};
}

TEST_F(EmuWire, DateAndTimeBlocksAreCheckedAndKept) {
    // Bytes 0 and 1 stay zero when sending, byte 2 is 1 and byte 3 is the block's length, 0x20 =
    // 32. Six 16-bit values follow from byte 4, then zeros from byte 16. Month 11, hour 23, minute
    // 59 and second 60 are the highest values accepted, as the cases below show by going one
    // higher.
    const Bytes good = {0, 0, 1, 0x20, 0, 126, 0, 11, 0, 31, 0, 23, 0, 59, 0, 60,
                        0, 0, 0, 0,    0, 0,   0, 0,  0, 0,  0, 0,  0, 0,  0, 0};
    ASSERT_EQ(good.size(), kDateTimeBlockSize);
    EXPECT_EQ(Exchange(SendBlock(kTypeDateTime, 32), good), Status(0));
    ASSERT_TRUE(scanner.State().dateTime.has_value());
    CEmuDateTime t = *scanner.State().dateTime;
    EXPECT_EQ((std::array<u16, 6>{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond}),
              (std::array<u16, 6>{126, 11, 31, 23, 59, 60}));

    struct Case {
        const char* szWhat;
        std::size_t dwOffset;
        u8 bValue;
    } cases[] = {{"header byte 2", 2, 2}, {"length byte", 3, 0x1F}, {"month 12", 7, 12},
                 {"day 0", 9, 0},         {"hour 24", 11, 24},      {"minute 60", 13, 60},
                 {"second 61", 15, 61},   {"tail byte", 31, 1},     {"controller id", 0, 0x12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        // Starts from the good block each time, so exactly one byte is wrong and the refusal can
        // have no other cause.
        Bytes bad = good;
        bad[c.dwOffset] = c.bValue;
        EXPECT_EQ(Exchange(SendBlock(kTypeDateTime, 32), bad), Status(2));
        Bytes sense = Exchange(kRequestSense);
        EXPECT_EQ((Bytes{sense[5], sense[7], sense[8]}), (Bytes{5, 0x26, 0}));
    }
    EXPECT_EQ(scanner.State().dwDateTimeCount, 1u) << "only the good block was taken";
}

TEST_F(EmuWire, ResetBlocksAndTheNvmRecord) {
    // Byte 3 repeats the block's length, 12, and the last eight bytes are the payload the device
    // keeps. With 11 there the block no longer agrees with itself and the reset is not counted.
    Bytes reset = {0, 0, 1, 12, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(Exchange(SendBlock(kTypeReset, 12), reset), Status(0));
    EXPECT_EQ(scanner.State().dwResetCount, 1u);
    EXPECT_EQ(scanner.State().bResetData, (std::array<u8, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
    reset[3] = 11;
    EXPECT_EQ(Exchange(SendBlock(kTypeReset, 12), reset), Status(2));
    EXPECT_EQ(scanner.State().dwResetCount, 1u);
    // Fetches the pending condition so that it does not linger into the next part of the test.
    Exchange(kRequestSense);

    // Without a record the read is refused; with one, the head comes first.
    Bytes head = {0xA8, 0x12, 0x34, 0x00, 0x69, 0, 0, 0, 0, 0, 5, 0};
    Bytes refused = Exchange(head);
    ASSERT_EQ(refused.size(), 8u);
    EXPECT_EQ(Bytes(refused.end() - 3, refused.end()), Status(2));
    Exchange(kRequestSense);
    for (u8 version : {1, 2}) {
        SCOPED_TRACE(version);
        Bytes record = CEmuScanner::BuildNvmRecord(version);
        scanner.Update([&](CEmuState& s) { s.nvm = record; });
        // Version 1 has 132 in byte 3 and zero in byte 4. Version 2 uses both bytes for 0x0105 =
        // 261. A host must therefore look at the version in byte 2 before it reads the size.
        Bytes expected = version == 1 ? Bytes{0x12, 0x34, 1, 132, 0} : Bytes{0x12, 0x34, 2, 0x01, 0x05};
        EXPECT_EQ(Exchange(head), Join(expected, Status(0)));
        EXPECT_EQ(record.size(), version == 1 ? kNvmRecordV1Size : kNvmRecordV2Size);
    }
}

// A Read or Send of a typed block with a length of up to 32 bits.
Bytes TypedBlock(u8 opcode, u16 type, u32 length) {
    // Unlike SendBlock, this fills all four length bytes, 7 to 10. TypedBlock(kOpRead, 0x103, 8)
    // puts 01 03 in bytes 3 and 4 and 00 00 00 08 in bytes 7 to 10.
    Bytes block(12, 0);
    block[0] = opcode;
    SetBe16(block.data() + 1, kId);
    SetBe16(block.data() + 3, type);
    SetBe32(block.data() + 7, length);
    return block;
}

TEST_F(EmuWire, NvmWritesAreCheckedAgainstTheRecordAndItsFieldSizes) {
    Bytes record = CEmuScanner::BuildNvmRecord(2);
    // Starts after the five head bytes, which must stay valid. The varied body makes any change by
    // a refused write visible; past 255 the values begin again at 0.
    for (u32 k = 5; k < record.size(); ++k) {
        record[k] = static_cast<u8>(k);
    }
    scanner.Update([&](CEmuState& s) { s.nvm = record; });

    // Whole write: id, version, size 263, qualifier 20, the body.
    Bytes whole(kNvmWriteV2Size, 0x77);
    SetBe16(whole.data(), 0);
    whole[2] = 2;
    SetBe16(whole.data() + 3, kNvmWriteV2Size);
    SetBe16(whole.data() + 5, kNvmWriteQualifier);
    struct Case {
        const char* szWhat;
        std::size_t dwOffset;
        u8 bValue;
    } bad[] = {{"version 1", 2, 1}, {"size 262", 4, 0x06}, {"qualifier 21", 6, 21}};
    for (const Case& c : bad) {
        SCOPED_TRACE(c.szWhat);
        Bytes block = whole;
        block[c.dwOffset] = c.bValue;
        // The command announces the correct length in all three cases, so the refusal comes from
        // the block's contents. The 262-byte send further down tests the opposite: a correct head
        // with one byte missing.
        EXPECT_EQ(Exchange(TypedBlock(kOpSend, kTypeNvmWrite, kNvmWriteV2Size), block), Status(2));
        Exchange(kRequestSense);
    }
    EXPECT_EQ(Exchange(TypedBlock(kOpSend, kTypeNvmWrite, 262), Bytes(whole.begin(), whole.end() - 1)),
              Status(2));
    Exchange(kRequestSense);
    EXPECT_EQ(scanner.State().nvm, record) << "no refused block was stored";
    EXPECT_EQ(Exchange(TypedBlock(kOpSend, kTypeNvmWrite, kNvmWriteV2Size), whole), Status(0));
    Bytes stored = record;
    // A whole write has seven head bytes and the record five, so the 263 - 7 = 256 body bytes land
    // from byte 5 of the record on. The record's own head is not overwritten.
    std::fill(stored.begin() + 5, stored.end(), 0x77);
    EXPECT_EQ(scanner.State().nvm, stored);

    // Field 4 (four bytes): read as id, two bytes, the value; written only
    // with its own length.
    const CEmuNvmField field = *CEmuScanner::NvmField(2, 4);
    // The data types used here are the tag plus 0xFF: 4 gives 0x103 and 11 gives 0x10A. The value
    // is 0x77 because the whole write above filled the body.
    EXPECT_EQ(Exchange(TypedBlock(kOpRead, 0x103, 8)), Join({0x12, 0x34, 0, 0, 0x77, 0x77, 0x77, 0x77}, Status(0)));
    // This block agrees with itself, one value byte and a length byte of 1, but the field has four
    // bytes. The next one carries four bytes while its length byte says 2. Both must be refused.
    EXPECT_EQ(Exchange(TypedBlock(kOpSend, 0x103, 5), {0, 0, 1, 1, 9}), Status(2));
    Exchange(kRequestSense);
    EXPECT_EQ(Exchange(TypedBlock(kOpSend, 0x103, 8), {0, 0, 1, 2, 1, 2, 3, 4}), Status(2));
    Exchange(kRequestSense);
    EXPECT_EQ(Exchange(TypedBlock(kOpSend, 0x103, 8), {0, 0, 1, 4, 1, 2, 3, 4}), Status(0));
    EXPECT_EQ(Be32(scanner.State().nvm.data() + field.dwOffset), 0x01020304u);

    // A device that takes writes but keeps nothing.
    scanner.Update([](CEmuState& s) { s.blNvmKeepsWrites = false; });
    // The write still ends with status 0, so a host can notice the loss only by reading the value
    // back.
    EXPECT_EQ(Exchange(TypedBlock(kOpSend, 0x103, 8), {0, 0, 1, 4, 9, 9, 9, 9}), Status(0));
    EXPECT_EQ(Be32(scanner.State().nvm.data() + field.dwOffset), 0x01020304u);

    // Tags 11-21 do not exist on a version-1 record.
    scanner.Update([](CEmuState& s) { s.nvm = CEmuScanner::BuildNvmRecord(1); });
    Bytes refused = Exchange(TypedBlock(kOpRead, 0x10A, 8));
    EXPECT_EQ(Bytes(refused.end() - 3, refused.end()), Status(2));
    Exchange(kRequestSense);
    EXPECT_EQ(Exchange(TypedBlock(kOpSend, 0x10A, 8), {0, 0, 1, 4, 1, 2, 3, 4}), Status(2));
    Exchange(kRequestSense);
    EXPECT_FALSE(CEmuScanner::NvmField(1, 11).has_value());
    // The same field lies one byte further on in version 2, so an offset must be looked up with
    // the version of the record at hand.
    EXPECT_EQ(CEmuScanner::NvmField(1, 10)->dwOffset + 1, CEmuScanner::NvmField(2, 10)->dwOffset);
}

TEST_F(EmuWire, SettingBlocksAreCheckedByTheirTypeAndReadBack) {
    // Where a block states its length, it counts the whole block: 20 = 4 + 16 for 0xE0, and 0x0109
    // = 265 = 5 + 260 for 0xE2. For 0x8C the last head byte counts entries of eight bytes, so one
    // entry needs 9 + 8 = 17 bytes.
    struct Case {
        const char* szWhat;
        u16 wType;
        Bytes block;
        bool blKept;
    } cases[] = {
        {"0xE0", 0xE0, Join({0, 0, 1, 20}, Bytes(16, 7)), true},
        {"0xE0 length byte", 0xE0, Join({0, 0, 1, 19}, Bytes(16, 7)), false},
        {"0xE1", 0xE1, {0, 0, 1, 6, 0x12, 0x34}, true},
        {"0xD5", 0xD5, {0, 0, 1, 6, 0x12, 0x34}, true},
        {"0xD5 header byte 2", 0xD5, {0, 0, 2, 6, 0x12, 0x34}, false},
        {"0xE2", 0xE2, Join({0, 0, 1, 0x01, 0x09}, Bytes(260, 1)), true},
        {"0xE2 one byte short", 0xE2, Join({0, 0, 1, 0x01, 0x09}, Bytes(259, 1)), false},
        {"0x8C with one entry", 0x8C, Join({0, 0, 1, 0, 0, 0, 0, 7, 1}, Bytes(8, 2)), true},
        {"0x8C short of its entry", 0x8C, Join({0, 0, 1, 0, 0, 0, 0, 7, 1}, Bytes(7, 2)), false},
        {"0x9C", 0x9C, Join({0, 0, 1}, Bytes(9, 3)), true},
        {"0x9D", 0x9D, {0, 0, 1, 0x42}, true},
        {"0x9D with a controller id", 0x9D, {0x12, 0x34, 1, 0x42}, false},
        {"0xF0", 0xF0, {0, 0, 1, 0, 0, 0, 9, 1, 2}, true},
        {"0xF0 length", 0xF0, {0, 0, 1, 0, 0, 0, 7, 1, 2}, false},
        {"0x8E", 0x8E, {0, 0, 1, 6, 1, 2}, true},
        {"0x20F", 0x20F, {0, 0, 1, 0, 0, 0, 9, 1, 2}, true},
        {"0x20F length", 0x20F, {0, 0, 1, 0, 0, 0, 8, 1, 2}, false},
        {"0x210 is read only", 0x210, {0, 0, 1, 4}, false},
    };
    u32 kept = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        // Checks the validator directly and then the device with the same block, so the two cannot
        // drift apart unnoticed.
        EXPECT_EQ(SettingBlockValid(c.wType, c.block), c.blKept);
        Bytes send = SendBlock(c.wType, c.block.size());
        send[9] = static_cast<u8>(c.block.size() >> 8);
        EXPECT_EQ(Exchange(send, c.block), Status(c.blKept ? 0 : 2));
        if (c.blKept) {
            ++kept;
            EXPECT_EQ(scanner.State().sentSettings.at(c.wType), c.block);
        } else {
            Bytes sense = Exchange(kRequestSense);
            EXPECT_EQ((Bytes{sense[5], sense[7], sense[8]}), (Bytes{5, 0x26, 0}));
        }
    }
    EXPECT_EQ(scanner.State().dwSettingSendCount, kept);

    // A Read answers the block the device keeps, cut or padded, with the id;
    // without one it is refused.
    const Bytes read9D = {0xA8, 0x12, 0x34, 0x00, 0x9D, 0, 0, 0, 0, 0, 7, 0};
    // Sent blocks go to sentSettings, while this read answers from settingBlocks. The 0x9D block
    // accepted above therefore does not make the type readable; the Update below does.
    Bytes refused = Exchange(read9D);
    EXPECT_EQ(Bytes(refused.end() - 3, refused.end()), Status(2));
    Exchange(kRequestSense);
    scanner.Update([](CEmuState& s) { s.settingBlocks[0x9D] = {0, 0, 9, 8, 7}; });
    EXPECT_EQ(Exchange(read9D), Join({0x12, 0x34, 9, 8, 7, 0, 0}, Status(0)));
}

TEST_F(EmuWire, StatusAndDataFaults) {
    scanner.SetReadBlock(0x69, {0, 0, 1, 2});
    // The wrong id is 0x1335, each byte of 0x1234 raised by one. Each fault must spoil its own
    // part and leave the rest of the reply correct.
    struct Case {
        const char* szWhat;
        CEmuFault fault;
        Bytes reply;
    } cases[] = {
        {"wrong id in status", CEmuFault::Of(EEmuFault::WrongCtrlIdInStatus, kOpRead),
         Join({0x12, 0x34, 1, 2}, Status(0, 0x1335))},
        {"wrong id in data", CEmuFault::Of(EEmuFault::WrongCtrlIdInData, kOpRead),
         Join({0x13, 0x35, 1, 2}, Status(0))},
        {"undefined status", CEmuFault::Of(EEmuFault::UndefinedStatus, kOpRead),
         Join({0x12, 0x34, 1, 2}, Status(1))},
    };
    Bytes read = {0xA8, 0x12, 0x34, 0x00, 0x69, 0, 0, 0, 0, 0, 0x04, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        scanner.InjectFault(c.fault);
        EXPECT_EQ(Exchange(read), c.reply);
        EXPECT_EQ(Exchange(read), Join({0x12, 0x34, 1, 2}, Status(0))) << "a fault is spent once it came due";
    }
}

TEST_F(EmuWire, FaultsCountCommandsOfTheirKindOnly) {
    scanner.SetReadBlock(0x69, {0, 0, 1, 2});
    scanner.SetReadBlock(0xA0, {0, 0, 3, 4});
    // Due on the second read of type 0x69. If the two reads of 0xA0 in between were counted, the
    // fault would strike one of them instead of the last read.
    scanner.InjectFault(CEmuFault::Of(EEmuFault::UndefinedStatus, kOpRead, 0x69, 2));
    Bytes read69 = {0xA8, 0x12, 0x34, 0x00, 0x69, 0, 0, 0, 0, 0, 0x04, 0};
    Bytes readA0 = {0xA8, 0x12, 0x34, 0x00, 0xA0, 0, 0, 0, 0, 0, 0x04, 0};
    EXPECT_EQ(Exchange(read69).back(), 0);
    EXPECT_EQ(Exchange(readA0).back(), 0);
    EXPECT_EQ(Exchange(readA0).back(), 0);
    EXPECT_EQ(Exchange(read69).back(), 1);
}

TEST_F(EmuWire, StallAnswersNothingUntilTheNextCommand) {
    scanner.InjectFault(CEmuFault::Of(EEmuFault::Stall, kOpReserveUnit));
    Bytes reserve = {0xE6, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    EXPECT_TRUE(Exchange(reserve).empty());
    EXPECT_FALSE(scanner.Idle(link)) << "a stalled device is not idle: a read now is no button query";
    EXPECT_EQ(Exchange(reserve), Status(0));
    // The first entry is the stalled command; -1 records that it never got a status. The repeated
    // command shows that a stall is spent after one use.
    EXPECT_EQ(scanner.CommandLog().front().iStatus, -1);
}

TEST_F(EmuWire, DisconnectKillsOpenLinksButTheDeviceCanBeOpenedAgain) {
    scanner.InjectFault(CEmuFault::Of(EEmuFault::Disconnect, kOpReserveUnit));
    Bytes reserve = {0xE6, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    // The command that triggers the disconnect is still accepted; the link is dead afterwards, so
    // the next command on it fails.
    EXPECT_TRUE(scanner.ReceiveCommand(link, reserve.data(), reserve.size()));
    EXPECT_FALSE(scanner.LinkAlive(link));
    EXPECT_FALSE(scanner.ReceiveCommand(link, reserve.data(), reserve.size()));
    // Replaces the fixture's link, since Exchange sends on that one and the old number stays dead.
    link = scanner.OpenLink();
    EXPECT_EQ(Exchange(reserve), Status(0));

    scanner.SetPresent(false);
    EXPECT_FALSE(scanner.LinkAlive(link));
    EXPECT_EQ(scanner.OpenLink(), 0u);
    scanner.SetPresent(true);
    EXPECT_NE(scanner.OpenLink(), 0u);
}

TEST_F(EmuWire, LogAndProtocolErrorsShowWhatTheHostSent) {
    scanner.SetExpectedCtrlId(kId);
    Bytes send = {0xAA, 0x12, 0x34, 0x00, 0x85, 0, 0, 0, 0, 0, 0x03, 0};
    // A handler that does nothing is enough for a send to end with status 0, and its data must
    // still reach the log.
    scanner.RegisterHandler(kOpSend, EPhase::Out, 0x85, [](const CEmuCommand&, CEmuState&, CEmuReply&) {});
    Exchange(send, {9, 8, 7});
    // A foreign id is answered and logged like any other command; the mismatch appears only among
    // the protocol errors.
    Exchange({0xE6, 0x43, 0x21, 0, 0, 0, 0, 0, 0, 0, 0, 2});    // another controller id
    Exchange({0xE7, 0x12, 0x34, 0, 0, 0x55, 0, 0, 0, 0, 0, 2}); // byte 5 is no field

    std::vector<CEmuLogEntry> log = scanner.CommandLog();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].bOpcode, kOpSend);
    EXPECT_EQ(log[0].wDataType, 0x85);
    EXPECT_EQ(log[0].dwLength, 3u);
    EXPECT_EQ(log[0].data, (Bytes{9, 8, 7}));
    EXPECT_EQ(log[0].iStatus, 0);
    EXPECT_EQ(log[1].wCtrlId, 0x4321);
    std::vector<std::string> errors = scanner.ProtocolErrors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].find("0x4321"), std::string::npos) << errors[0];
    EXPECT_NE(errors[1].find("byte 5"), std::string::npos) << errors[1];
}

TEST_F(EmuWire, ButtonEventsQueueInOrder) {
    // Bytes 1 and 6 differ between the two events, which lets the checks below tell them apart.
    // Both are queued before the first is taken.
    scanner.PressButtons({1, 2, 0, 0, 0, 0, 5, 0});
    scanner.PressButtons({1, 3, 0, 0, 0, 0, 6, 0});
    u8 out[8];
    ASSERT_TRUE(scanner.TakeButtonEvent(link, out));
    EXPECT_EQ(out[1], 2);
    ASSERT_TRUE(scanner.TakeButtonEvent(link, out));
    EXPECT_EQ(out[6], 6);
    EXPECT_FALSE(scanner.TakeButtonEvent(link, out));
}

// Adapters call the model from their own threads while tests configure and
// observe it from theirs.
TEST(EmuScannerThreads, ExchangesRunWhileOtherThreadsConfigureAndObserve) {
    CEmuScanner scanner;
    scanner.SetReadBlock(0x69, {0, 0, 1, 2});
    constexpr int kRounds = 300;
    std::atomic<bool> done{false};
    std::thread host([&] {
        u32 link = scanner.OpenLink();
        Bytes read = {0xA8, 0x12, 0x34, 0x00, 0x69, 0, 0, 0, 0, 0, 0x04, 0};
        u8 in[8];
        for (int i = 0; i < kRounds; ++i) {
            // Return values are ignored because a fault may be due at any moment; the test judges
            // the run by the log at the end. The reply has 4 + 3 = 7 bytes and fits the buffer of
            // 8, which a button event also uses.
            scanner.ReceiveCommand(link, read.data(), read.size());
            scanner.TakeInData(link, in, sizeof in);
            scanner.TakeButtonEvent(link, in);
        }
        done = true;
    });
    std::thread tester([&] {
        while (!done) {
            scanner.PressButtons({1, 0, 0, 0, 0, 0, 0, 0});
            // This fault spoils the status but still lets the command finish. A disconnect here
            // would kill the link and break the count checked at the end.
            scanner.InjectFault(CEmuFault::Of(EEmuFault::UndefinedStatus, kOpRead));
            (void)scanner.CommandLog();
            scanner.Update([](CEmuState& s) { s.bPaperStatus ^= 1; });
        }
    });
    // The host is joined first because it sets the flag that ends the other loop. Both threads use
    // locals of this function by reference and must be finished before it returns.
    host.join();
    tester.join();
    // One entry per command, 300 in all, whether or not a fault changed its status.
    EXPECT_EQ(scanner.CommandLog().size(), static_cast<std::size_t>(kRounds));
}

} // namespace
