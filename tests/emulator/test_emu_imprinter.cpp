// The emulated scanner's imprinter on the model's wire side: the blocks a
// host sends it, checked, kept and logged in order, the records it reads,
// and a device that has none.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "CEmuImprinter.h"
#include "CEmuScanner.h"
#include "EmuScanFixture.h"

namespace {

using namespace emu_scan_test;

// 0, 0, 1, the length field, then the body; the field is the block's size
// unless given.
Bytes Framed(const Bytes& body, std::optional<u32> field = std::nullopt) {
    // Seven header bytes precede the body, so body byte n ends up at block byte 7 + n; the byte
    // numbers poked by the cases below count from the block's start.
    Bytes b(7 + body.size(), 0);
    b[2] = 1;
    // The length is a big-endian u32 at bytes 3 to 6. Without a given field it counts the header
    // too: the 7-byte clock body makes a 14-byte block with 14 in byte 6.
    SetBe32(&b[3], field.value_or(static_cast<u32>(b.size())));
    std::copy(body.begin(), body.end(), b.begin() + 7);
    return b;
}

// A date-time (6 entries) or counter (10 entries) block: the direction, 0,
// the entries (first byte 0x10 + i, second byte seconds[i]) and 2 x their sum
// of data bytes.
Bytes Entries(u32 entries, const std::vector<u8>& seconds, int extraBytes = 0) {
    // These two bytes land at block bytes 7 and 8, so the entries start at byte 9. For kCounter,
    // seconds {2, 0, 1} give 4 + 0 + 2 = 6 data bytes after ten 2-byte entries: 7 + 2 + 20 + 6 =
    // 35 bytes.
    Bytes body = {3, 0};
    u32 data = 0;
    for (u32 i = 0; i < entries; ++i) {
        const u8 second = i < seconds.size() ? seconds[i] : 0;
        body.push_back(static_cast<u8>(0x10 + i));
        body.push_back(second);
        data += 2u * second;
    }
    // The sum is unsigned, so an extraBytes of -1 needs at least one data byte; with none the
    // limit would wrap to a huge count. Entries(6, {1}, -1) has data = 2 and writes one byte.
    for (u32 i = 0; i < data + extraBytes; ++i) {
        body.push_back(static_cast<u8>(0xA0 + i));
    }
    // The length field is taken after extraBytes has been applied, so a block with a byte too few
    // or too many still states its true size and contradicts just its own entries.
    return Framed(body);
}

// The 39-byte parameter: counter start, length and Y position, image Y,
// date-time Y, counter control.
Bytes Parameter(u32 counterStart, u32 imageY, u32 dateTimeY) {
    // 32 body bytes and the 7 of the header make 39. The fields sit at block bytes 7, 11, 15, 19
    // and 23, the counter control at 27, and the bytes from 28 on stay zero.
    Bytes body(32, 0);
    SetBe32(&body[0], counterStart);
    // A start of 0 means no counter: its length, position and control are then zero as well, so
    // the block asks for nothing that a control block would have had to switch on.
    SetBe32(&body[4], counterStart != 0 ? 6 : 0);
    SetBe32(&body[8], counterStart != 0 ? 50 : 0);
    SetBe32(&body[12], imageY);
    SetBe32(&body[16], dateTimeY);
    body[20] = counterStart != 0 ? 0x11 : 0;
    return Framed(body);
}

// The block comes in by value, so poking a shared constant such as kClock changes a copy. The at()
// call throws on an index past the end, which keeps a mistyped case from writing outside the
// block.
Bytes Poked(Bytes b, std::size_t at, u8 value) {
    b.at(at) = value;
    return b;
}

// The year is big-endian in bytes 7 and 8, 0x07EA = 2026; month, day, hour, minute and second
// follow at bytes 9 to 13.
const Bytes kClock = Framed({0x07, 0xEA, 3, 15, 9, 30, 59});
// A control block of flags carries 1 in its length field although it is 8 bytes long. That is what
// sets it apart from the multi-page list kList, whose field is its full size of 10.
const Bytes kControlAll = Framed({kImprintImage | kImprintCounter | kImprintDateTime | 0x20}, 1);
const Bytes kControlOff = Framed({0}, 1);
const Bytes kCounter = Entries(10, {2, 0, 1});
const Bytes kPrintImage = Framed({9, 8, 7, 6, 5});
const Bytes kDateTime = Entries(6, {0, 1});
const Bytes kParameterAll = Parameter(100, 200, 300);
const Bytes kList = Framed({kImprintImage, kImprintCounter, kImprintDateTime});
// This block is written out because its length, 9, sits in byte 4 rather than byte 6, where Framed
// would put it.
const Bytes kB2 = {0, 0, 1, 0, 9, 0, 0, 0, 0};

// Head and motor blocks share this shape: one value at byte 7 and a fixed length field.
Bytes Switch(u8 value) {
    return Framed({value}, kImprinterSwitchSize);
}

class EmuImprinter : public EmuScanFixture {
protected:
    // The base set-up runs first, and the imprinter is switched on afterwards in the state it
    // leaves. The test of a device without one switches it off again.
    void SetUp() override {
        EmuScanFixture::SetUp();
        scanner.Update([](CEmuState& s) { s.imprinter.blPresent = true; });
    }

    // The command announces the block's real size, so a block that is too short or too long
    // reaches the device complete, and it is the device's own check of the contents that has to
    // refuse it.
    u8 Send(u16 type, const Bytes& block) {
        return Status(Typed(kOpSend, type, static_cast<u32>(block.size())), block);
    }

    // The in-data of a good read.
    Bytes Read(u16 type, u32 n) {
        // The reply is the data followed by the status. A wrong size or status is reported without
        // stopping, and the resize then pads a short reply with zeros, so that callers can index n
        // bytes either way.
        Bytes in = Exchange(Typed(kOpRead, type, n));
        EXPECT_EQ(in.size(), n + kStatusSize);
        EXPECT_EQ(in.empty() ? 0xFF : in.back(), kStatusGood);
        in.resize(n);
        return in;
    }

    // The return by value gives a snapshot, which later commands do not change.
    CEmuImprinter Imprinter() const { return scanner.State().imprinter; }
};

TEST_F(EmuImprinter, BlocksAreKeptAsSentLoggedInOrderAndSetTheImprintersState) {
    // What the state shows after each block: imprinting, configured,
    // multi-page, head enabled, motor running.
    using Flags = std::array<bool, 5>;
    // One byte differs from the default, so a device that accepted the block but kept its old
    // record would be noticed at the end.
    Bytes record = CEmuImprinter::DefaultRecord(kImprinterRecordDefaultSize);
    record[20] = 0x55;
    // The rows build on each other and cannot be reordered freely. The control precedes the
    // parameter, because a parameter naming an item that is switched off is refused; switching
    // imprinting off also clears "configured", so the parameter is sent again under the list.
    const struct Step {
        const char* szWhat;
        u16 wType;
        Bytes block;
        Flags after;
    } steps[] = {
        {"clock", kTypeImprinterClock, kClock, {false, false, false, false, false}},
        {"control, every item on", kTypeImprinterControl, kControlAll, {true, false, false, false, false}},
        {"counter", kTypeImprinterCounter, kCounter, {true, false, false, false, false}},
        {"print image", kTypeImprinterPrintImage, kPrintImage, {true, false, false, false, false}},
        {"date-time", kTypeImprinterDateTime, kDateTime, {true, false, false, false, false}},
        {"parameter", kTypeImprinterParameter, kParameterAll, {true, true, false, false, false}},
        {"motor start with prefire",
         kTypeImprinterMotor,
         Switch(kMotorStartPrefire),
         {true, true, false, false, true}},
        {"head enable", kTypeImprinterHead, Switch(1), {true, true, false, true, true}},
        {"0xB2", kTypeImprinterB2, kB2, {true, true, false, true, true}},
        {"head disable", kTypeImprinterHead, Switch(0), {true, true, false, false, true}},
        {"motor stop with check",
         kTypeImprinterMotor,
         Switch(kMotorStopCheck),
         {true, true, false, false, false}},
        {"control, imprinting off", kTypeImprinterControl, kControlOff, {false, false, false, false, false}},
        {"multi-page list", kTypeImprinterControl, kList, {true, false, true, false, false}},
        {"parameter under the list",
         kTypeImprinterParameter,
         kParameterAll,
         {true, true, true, false, false}},
        {"motor start", kTypeImprinterMotor, Switch(kMotorStart), {true, true, true, false, true}},
        {"record", kTypeImprinterRecord, record, {true, true, true, false, true}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.szWhat);
        // A refused block would make the expectations of the later rows meaningless, hence the
        // stop.
        ASSERT_EQ(Send(step.wType, step.block), kStatusGood);
        const CEmuImprinter i = Imprinter();
        EXPECT_EQ((Flags{i.blImprinting, i.blConfigured, i.blMultiPage, i.blHeadEnabled, i.blMotorRunning}),
                  step.after);
    }
    EXPECT_TRUE(scanner.ProtocolErrors().empty());

    const CEmuImprinter i = Imprinter();
    // The loop below indexes steps by the log's length, so a log longer than the 16 steps must end
    // the test here.
    ASSERT_EQ(i.blocks.size(), std::size(steps));
    std::map<u16, u32> counts;
    for (std::size_t k = 0; k < i.blocks.size(); ++k) {
        SCOPED_TRACE(steps[k].szWhat);
        EXPECT_EQ(i.blocks[k].wDataType, steps[k].wType);
        EXPECT_EQ(i.blocks[k].data, steps[k].block);
        ++counts[steps[k].wType];
    }
    // Comparing whole maps also catches a type counted that was never sent. Here control and motor
    // count 3 each, head and parameter 2, and the other six types 1.
    EXPECT_EQ(i.blockCounts, counts);
    // The flags are still those of the last flag-type control, kControlOff; the list sent after it
    // turns imprinting on without touching them.
    EXPECT_EQ(i.bControlFlags, 0);
    EXPECT_EQ(i.multiPageList, (Bytes{kImprintImage, kImprintCounter, kImprintDateTime}));
    EXPECT_EQ(i.parameter, kParameterAll);
    EXPECT_EQ(i.counter, kCounter);
    EXPECT_EQ(i.printImage, kPrintImage);
    EXPECT_EQ(i.dateTime, kDateTime);
    EXPECT_EQ(i.bMotorCommand, kMotorStart);
    EXPECT_EQ(i.record, record);
    ASSERT_TRUE(i.clock.has_value());
    // The members are widened to u32 so that they compare, and print, as numbers: 0x07EA reads
    // back as 2026.
    EXPECT_EQ((std::array<u32, 6>{i.clock->wYear, i.clock->bMonth, i.clock->bDay, i.clock->bHour,
                                  i.clock->bMinute, i.clock->bSecond}),
              (std::array<u32, 6>{2026, 3, 15, 9, 30, 59}));
}

// Each case takes a block and spoils one thing in it, so that the refusal can be tied to that
// thing. None may leave a trace in the state, which is checked once at the end.
TEST_F(EmuImprinter, MalformedBlocksAreRefusedRecordedAndNotKept) {
    const Bytes record = CEmuImprinter::DefaultRecord(kImprinterRecordDefaultSize);
    // The parameter cases start from all zeros because no control has been sent and every item is
    // still off. The three "left off" cases are well formed and fail just because of that state.
    const struct Case {
        const char* szWhat;
        u16 wType;
        Bytes block;
    } cases[] = {
        {"parameter with byte 2 = 0", kTypeImprinterParameter, Poked(Parameter(0, 0, 0), 2, 0)},
        {"parameter with a controller id", kTypeImprinterParameter, Poked(Parameter(0, 0, 0), 0, 0x12)},
        {"parameter with length field 38", kTypeImprinterParameter, Poked(Parameter(0, 0, 0), 6, 38)},
        {"parameter with byte 28 set", kTypeImprinterParameter, Poked(Parameter(0, 0, 0), 28, 1)},
        {"parameter of 40 bytes", kTypeImprinterParameter, Framed(Bytes(33, 0))},
        {"parameter with a counter the control left off", kTypeImprinterParameter, Parameter(100, 0, 0)},
        {"parameter with an image the control left off", kTypeImprinterParameter, Parameter(0, 200, 0)},
        {"parameter with a date-time the control left off", kTypeImprinterParameter, Parameter(0, 0, 300)},
        {"control with length field 2", kTypeImprinterControl, Framed({1}, 2)},
        {"multi-page list with its length one short", kTypeImprinterControl, Framed({1, 2}, 8)},
        {"date-time one data byte short", kTypeImprinterDateTime, Entries(6, {1}, -1)},
        {"date-time with byte 8 set", kTypeImprinterDateTime, Poked(kDateTime, 8, 1)},
        {"counter one data byte over", kTypeImprinterCounter, Entries(10, {1}, 1)},
        {"counter with its length field one over", kTypeImprinterCounter,
         Poked(kCounter, 6, kCounter[6] + 1)},
        {"print image with length field 0", kTypeImprinterPrintImage, Framed({1, 2}, 0)},
        {"clock month 13", kTypeImprinterClock, Poked(kClock, 9, 13)},
        {"clock day 0", kTypeImprinterClock, Poked(kClock, 10, 0)},
        {"clock hour 24", kTypeImprinterClock, Poked(kClock, 11, 24)},
        {"clock of 13 bytes", kTypeImprinterClock, Framed({0x07, 0xEA, 3, 15, 9, 30})},
        {"head byte 7 = 2", kTypeImprinterHead, Switch(2)},
        {"head with length field 7", kTypeImprinterHead, Framed({1}, 7)},
        {"motor byte 7 = 3", kTypeImprinterMotor, Switch(3)},
        {"0xB2 with byte 4 = 8", kTypeImprinterB2, Poked(kB2, 4, 8)},
        {"0xB2 with byte 2 = 0", kTypeImprinterB2, Poked(kB2, 2, 0)},
        {"record one byte short", kTypeImprinterRecord, Bytes(record.begin(), record.end() - 1)},
        {"record with byte 2 = 0", kTypeImprinterRecord, Poked(record, 2, 0)},
    };
    // Counts the refusals so far: every bad block must add exactly one protocol error, neither
    // none nor several.
    std::size_t errors = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(Send(c.wType, c.block), kStatusCheckCondition);
        const Sense sense = RequestSense();
        // Sense 5/26/00 is SCSI's illegal request with an invalid field in the parameter list: the
        // type is known, its block is not acceptable. A device without an imprinter answers
        // 5/20/00 instead.
        EXPECT_EQ((std::array<u8, 3>{sense.bKey, sense.bAsc, sense.bAscq}), (std::array<u8, 3>{5, 0x26, 0}));
        const std::vector<std::string> problems = scanner.ProtocolErrors();
        // This has to stop on a mismatch, since problems.back() below needs a non-empty list.
        ASSERT_EQ(problems.size(), ++errors);
        char type[16];
        // The type is printed with at least two hexadecimal digits, the form in which the error
        // text is expected to name it.
        std::snprintf(type, sizeof type, "0x%02X", c.wType);
        EXPECT_NE(problems.back().find(type), std::string::npos) << problems.back();
    }
    const CEmuImprinter i = Imprinter();
    EXPECT_TRUE(i.blocks.empty());
    EXPECT_TRUE(i.blockCounts.empty());
    EXPECT_TRUE(i.parameter.empty());
    EXPECT_FALSE(i.clock.has_value());
    EXPECT_FALSE(i.blImprinting);
    // Both refused records left the default in place, not a shortened or poked copy.
    EXPECT_EQ(i.record, record);
}

TEST_F(EmuImprinter, ReadsAnswerTheRecordsTheDeviceKeeps) {
    // The state is filled with values that differ by position, so that a field read from the wrong
    // offset shows.
    scanner.Update([](CEmuState& s) {
        CEmuImprinter& i = s.imprinter;
        i.blHeadPresent = false;
        // The device adds its presence bits to what is stored: 0x80 reads as 0x81 with the
        // imprinter alone and as 0x83 with the head too.
        i.status[7] = 0x80; // a bit the device reports beside presence
        for (u32 k = 14; k < 34; ++k) {
            i.status[k] = static_cast<u8>(0x40 + k);
        }
        for (u32 k = 0; k < i.dwInformation.size(); ++k) {
            // The first word is 0x01020304 and the ninth 0x09121B24; no byte carries into the
            // next, so a shifted or swapped word is easy to see.
            i.dwInformation[k] = 0x01020304u * (k + 1);
        }
        i.wInformation = {0xA1B2, 0xC3D4};
        i.record = CEmuImprinter::DefaultRecord(40);
    });

    Bytes status = Read(kTypeImprinterStatus, kImprinterStatusSize);
    EXPECT_EQ(Be16(&status[0]), kId);
    EXPECT_EQ(status[7], 0x81) << "the imprinter, no head";
    for (u32 k = 14; k < 34; ++k) {
        EXPECT_EQ(status[k], 0x40 + k) << k;
    }
    scanner.Update([](CEmuState& s) { s.imprinter.blHeadPresent = true; });
    EXPECT_EQ(Read(kTypeImprinterStatus, kImprinterStatusSize)[7], 0x83) << "the imprinter and its head";

    const Bytes info = Read(kTypeImprinterInfo, kImprinterInfoSize);
    EXPECT_EQ(Be16(&info[0]), kId);
    for (u32 k = 0; k < 9; ++k) {
        EXPECT_EQ(Be32(&info[kImprinterInfoWordOffsets[k]]), 0x01020304u * (k + 1)) << k;
    }
    EXPECT_EQ(Be16(&info[42]), 0xA1B2);
    EXPECT_EQ(Be16(&info[44]), 0xC3D4);
    // The information block states the record's length without its 7 header bytes: 40 - 7 = 33.
    EXPECT_EQ(Be16(&info[kImprinterInfoRecordLength]), 33) << "the record's size minus 7";

    // The record reads with the controller id; a host sends it back as read,
    // changed, and the device keeps it.
    Bytes record = Read(kTypeImprinterRecord, 40);
    Bytes expected = CEmuImprinter::DefaultRecord(40);
    // The default record lacks the id that a read puts into bytes 0 and 1, so the expected copy
    // gets it by hand.
    SetBe16(&expected[0], kId);
    EXPECT_EQ(record, expected);
    record[30] = 0xEE;
    // The record goes back with the id still in its first two bytes, and that is accepted, whereas
    // a parameter block with a nonzero byte 0 is refused.
    EXPECT_EQ(Send(kTypeImprinterRecord, record), kStatusGood);
    EXPECT_EQ(Read(kTypeImprinterRecord, 40), record);
    EXPECT_TRUE(scanner.ProtocolErrors().empty());
}

TEST_F(EmuImprinter, ADeviceWithoutOneRefusesEveryImprinterTypeAsUnknown) {
    scanner.Update([](CEmuState& s) { s.imprinter.blPresent = false; });
    // The Sends carry well-formed blocks, so the missing imprinter is the reason left for refusing
    // them.
    const struct Case {
        u8 bOpcode;
        u16 wType;
        Bytes block; // the Send's block; a Read asks for 71 bytes
    } cases[] = {
        {kOpRead, kTypeImprinterStatus, {}},
        {kOpRead, kTypeImprinterInfo, {}},
        {kOpRead, kTypeImprinterRecord, {}},
        {kOpSend, kTypeImprinterParameter, Parameter(0, 0, 0)},
        {kOpSend, kTypeImprinterControl, kControlOff},
        {kOpSend, kTypeImprinterDateTime, kDateTime},
        {kOpSend, kTypeImprinterCounter, kCounter},
        {kOpSend, kTypeImprinterPrintImage, kPrintImage},
        {kOpSend, kTypeImprinterClock, kClock},
        {kOpSend, kTypeImprinterRecord, CEmuImprinter::DefaultRecord(kImprinterRecordDefaultSize)},
        {kOpSend, kTypeImprinterHead, Switch(1)},
        {kOpSend, kTypeImprinterMotor, Switch(kMotorStart)},
        {kOpSend, kTypeImprinterB2, kB2},
    };
    std::size_t sends = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wType);
        const bool send = c.bOpcode == kOpSend;
        const Bytes in =
            Exchange(Typed(c.bOpcode, c.wType, send ? static_cast<u32>(c.block.size()) : 71), c.block);
        ASSERT_FALSE(in.empty());
        EXPECT_EQ(in.back(), kStatusCheckCondition);
        const Sense sense = RequestSense();
        // Sense 5/20/00 is SCSI's invalid command code, as for a type the device has never heard
        // of.
        EXPECT_EQ((std::array<u8, 3>{sense.bKey, sense.bAsc, sense.bAscq}), (std::array<u8, 3>{5, 0x20, 0}));
        // A refused Read adds no protocol error: a host may find out by reading whether there is
        // an imprinter. The three reads leave the count at 0 and the ten Sends bring it to 10.
        sends += send ? 1 : 0;
        EXPECT_EQ(scanner.ProtocolErrors().size(), sends)
            << "a Send to a missing imprinter is the host's error";
    }
    EXPECT_TRUE(Imprinter().blocks.empty());
}

} // namespace
