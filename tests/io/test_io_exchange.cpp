// The command exchange of IoObject against the emulated scanner: the DoIo
// contract, the bytes of every command block, the two-step inquiry and the
// device-access bracket.
#include <array>
#include <cstring>
#include <functional>

#include "io/IoFixture.h"
#include "tlstatus.h"

using emu::Bytes;
using emu::CEmuFault;
using emu::CEmuSense;
using emu::EEmuFault;

namespace {

// ---- the DoIo contract ----

struct DoIoCase {
    const char* szWhat;
    u16 wDataType;
    u32 dwLength;
    // Injected in list order before the single Read. The two-entry cases put one fault on the read
    // and the other on the request sense that the read's check condition triggers.
    std::vector<CEmuFault> faults;
    // What Read returns. A check condition alone does not make this false: the translated sense
    // decides, so rows ending in a harmless sense expect true.
    bool blOk;
    i32 lStatus;
    // Opcodes in the order the device logged them. A trailing RS means the host fetched sense
    // data. A stall, a dropped link, an undefined status or a wrong id must end the exchange with
    // R alone.
    std::vector<u8> ops; // what the device received
};

// Faults the read by default. Pass another opcode to hit a different command, such as the request
// sense that follows a check condition.
CEmuFault Bad(EEmuFault kind, u8 op = emu::kOpRead) {
    return CEmuFault::Of(kind, op);
}

CEmuFault CheckOnRead(const CEmuSense& sense) {
    return CEmuFault::Check(emu::kOpRead, emu::kAnyCode, sense);
}

// Carries the key and pair of a paper jam but the response code 0x71, which the translation does
// not accept. A read that succeeds with this sense shows that the response code is looked at
// before the key and pair.
CEmuSense Untranslated() {
    CEmuSense s = CEmuSense::Condition(2, 0x80, 0x01);
    s.bResponseCode = 0x71;
    return s;
}

const u8 R = emu::kOpRead;
const u8 RS = emu::kOpRequestSense;

// A typed read such as 0x69 must find the controller id in the first two data bytes. Types 0x00,
// 0x9A and 0x9B carry raw bytes there, so the same data fault goes unnoticed for them. The id in
// the status is checked for image reads too. In the sense rows, key 7 with pair 00 06 counts as no
// condition, while key 2 with 80 01 fails as a paper jam.
const DoIoCase kDoIoCases[] = {
    {"typed read with the id", 0x69, 8, {}, true, 0, {R}},
    {"typed read, wrong id in data",
     0x69,
     8,
     {Bad(EEmuFault::WrongCtrlIdInData)},
     false,
     TL_STATUS_SYSTEM_ERROR,
     {R}},
    {"image read skips the id", 0x00, 8, {Bad(EEmuFault::WrongCtrlIdInData)}, true, 0, {R}},
    {"raw read skips the id", 0x9A, 8, {Bad(EEmuFault::WrongCtrlIdInData)}, true, 0, {R}},
    {"background read skips the id", 0x9B, 8, {Bad(EEmuFault::WrongCtrlIdInData)}, true, 0, {R}},
    {"one-byte typed read has no room for the id", 0x69, 1, {}, true, 0, {R}},
    {"wrong id in status",
     0x69,
     8,
     {Bad(EEmuFault::WrongCtrlIdInStatus)},
     false,
     TL_STATUS_SYSTEM_ERROR,
     {R}},
    {"wrong id in status of an image read",
     0x00,
     8,
     {Bad(EEmuFault::WrongCtrlIdInStatus)},
     false,
     TL_STATUS_SYSTEM_ERROR,
     {R}},
    {"check condition, no condition in the sense",
     0x69,
     8,
     {CheckOnRead(CEmuSense::Condition(0, 0, 0))},
     true,
     0,
     {R, RS}},
    {"check condition, key without code and pair 00 06",
     0x69,
     8,
     {CheckOnRead(CEmuSense::Condition(7, 0, 6))},
     true,
     0,
     {R, RS}},
    {"check condition, paper jam",
     0x69,
     8,
     {CheckOnRead(CEmuSense::Condition(2, 0x80, 0x01))},
     false,
     TL_STATUS_PAPER_JAM,
     {R, RS}},
    {"check condition, sense not to translate", 0x69, 8, {CheckOnRead(Untranslated())}, true, 0, {R, RS}},
    {"check condition, request sense stalls",
     0x69,
     8,
     {CheckOnRead(CEmuSense::Condition(2, 0x80, 0x01)), Bad(EEmuFault::Stall, RS)},
     false,
     TL_STATUS_SYSTEM_ERROR,
     {R, RS}},
    {"check condition, request sense with a wrong id",
     0x69,
     8,
     {CheckOnRead(CEmuSense::Condition(2, 0x80, 0x01)), Bad(EEmuFault::WrongCtrlIdInStatus, RS)},
     false,
     TL_STATUS_SYSTEM_ERROR,
     {R, RS}},
    {"undefined status 1", 0x69, 8, {Bad(EEmuFault::UndefinedStatus)}, false, TL_STATUS_SYSTEM_ERROR, {R}},
    {"device stalls", 0x69, 8, {Bad(EEmuFault::Stall)}, false, TL_STATUS_SYSTEM_ERROR, {R}},
    {"device drops the link", 0x69, 8, {Bad(EEmuFault::Disconnect)}, false, TL_STATUS_SYSTEM_ERROR, {R}},
};

class DoIoContract : public IoOverEmulator, public ::testing::WithParamInterface<DoIoCase> {};

TEST_P(DoIoContract, ReadFollowsTheContract) {
    const DoIoCase& c = GetParam();
    // The two 0xEE bytes hold the place where a typed read delivers the controller id; the payload
    // starts at index 2.
    scanner.SetReadBlock(c.wDataType, {0xEE, 0xEE, 1, 2, 3, 4, 5, 6});
    for (const CEmuFault& f : c.faults) {
        scanner.InjectFault(f);
    }
    // Sized to the requested length exactly. In the one-byte case there is no second byte to
    // compare, so the id check has to be skipped there.
    Bytes buffer(c.dwLength);
    EXPECT_EQ(io->Read(buffer.data(), c.dwLength, c.wDataType), c.blOk);
    EXPECT_EQ(io->lLastStatus, c.lStatus);
    // Comparing the whole list catches a missing request sense as well as a surplus one or a
    // repeated read.
    EXPECT_EQ(Opcodes(), c.ops);
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique
// within the suite, so the free text goes through CaseName. Keep szWhat distinct when adding a
// row.
INSTANTIATE_TEST_SUITE_P(Cases, DoIoContract, ::testing::ValuesIn(kDoIoCases),
                         [](const auto& info) { return CaseName(info.param.szWhat); });

TEST_F(IoOverEmulator, DataOfASuccessfulReadIsTheDevicesBlock) {
    scanner.SetReadBlock(0x69, {0, 0, 1, 2, 3});
    Bytes buffer(7, 0xEE);
    ASSERT_TRUE(io->Read(buffer.data(), 7, 0x69));
    // The device's block has five bytes and the request seven. The first two arrive as the
    // controller id 12 34 in place of the zeros, and the two missing bytes at the end arrive as
    // zeros, replacing the 0xEE fill.
    EXPECT_EQ(buffer, (Bytes{0x12, 0x34, 1, 2, 3, 0, 0}));
}

TEST_F(IoOverEmulator, CheckConditionOnRequestSenseItselfIsNotAskedAgain) {
    struct Case {
        CEmuSense sense;
        bool blOk;
        i32 lStatus;
    } cases[] = {
        {CEmuSense::Condition(0, 0x80, 0x03), false, TL_STATUS_NO_PAPER},
        {CEmuSense::Condition(0, 0x00, 0x00), true, 0},
    };
    for (const Case& c : cases) {
        scanner.ClearLog();
        // The request sense itself now ends in a check condition. The host must translate the
        // sense it got from that one exchange; asking again for each check condition could go on
        // without end.
        scanner.InjectFault(CEmuFault::Check(emu::kOpRequestSense, emu::kAnyCode, c.sense));
        EXPECT_EQ(io->RequestSense(1), c.blOk);
        EXPECT_EQ(io->lLastStatus, c.lStatus);
        // One RS in the log per case. The log is cleared at the top of the loop, so the second
        // case does not count the first one's command.
        EXPECT_EQ(Opcodes(), std::vector<u8>{RS});
    }
}

TEST_F(IoOverEmulator, CommandWithoutDataPhaseChecksTheStatusId) {
    // Reserve unit moves no data, so the status is the only place where its id can be checked.
    scanner.InjectFault(Bad(EEmuFault::WrongCtrlIdInStatus, emu::kOpReserveUnit));
    EXPECT_FALSE(io->ReserveUnit(2));
    EXPECT_EQ(io->lLastStatus, TL_STATUS_SYSTEM_ERROR);
    // The injected fault was spent on the first call. Success here shows that the rejected status
    // was consumed and the link is still in step.
    EXPECT_TRUE(io->ReserveUnit(2));
}

TEST_F(IoOverEmulator, ClosedLinkSendsNothing) {
    io->TerminateDevice();
    u8 buffer[8];
    EXPECT_FALSE(io->Read(buffer, sizeof buffer, 0x69));
    EXPECT_EQ(io->lLastStatus, TL_STATUS_SYSTEM_ERROR);
    // The failure has to come from the host's own check of the link, not from an exchange that
    // went wrong.
    EXPECT_TRUE(scanner.CommandLog().empty());
}

TEST_F(IoOverEmulator, RefusedArgumentsSendNothing) {
    struct Case {
        const char* szWhat;
        std::function<bool(IoObject&)> op;
    } cases[] = {
        {"read into no buffer", [](IoObject& io) { return io.Read(nullptr, 8, 0x69); }},
        {"inquiry buffer under 5 bytes",
         [](IoObject& io) {
             u8 b[4];
             // The first inquiry step reads 5 bytes, so a 4-byte buffer could not even hold that
             // header.
             return io.Inquiry(b, sizeof b);
         }},
        {"media check longer than its length byte",
         [](IoObject& io) {
             u8 b[256];
             // The length travels in byte 10 of the block alone. 256 would be cut to 0 there, so
             // 255 is the largest value the byte can carry.
             return io.MediaCheck(b, sizeof b, 0);
         }},
        {"window longer than its 24-bit length",
         [](IoObject& io) {
             u8 b[96] = {};
             // Bytes 8 to 10 of the block hold the length, so 0xFFFFFF is the limit. The array has
             // only 96 bytes, so the refusal must come before the data is touched.
             return io.SetWindow(b, 0x1000000);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        // Each refusal leaves the same status, so without this reset a later case could pass on
        // the value left by the one before.
        io->lLastStatus = 0;
        EXPECT_FALSE(c.op(*io));
        EXPECT_EQ(io->lLastStatus, TL_STATUS_PARAMETER_ERROR);
    }
    EXPECT_TRUE(scanner.CommandLog().empty());
}

// ---- the bytes of every command block ----

using Block = std::array<u8, 12>;

struct BlockCase {
    const char* szWhat;
    // Takes the object as a parameter, so the lambdas in the table need no capture of the fixture.
    std::function<bool(IoObject&)> op;
    // The blocks expected for one call, in sending order. Inquiry needs two entries because it
    // sends two commands.
    std::vector<Block> blocks;
};

TEST_F(IoOverEmulator, CommandBlocksOnTheWire) {
    // Gives the reads of types 0x169 and 0x69 a block to answer with. Its content does not matter
    // here, as the test looks at the command bytes.
    scanner.SetReadBlock(0x169, {});
    scanner.SetReadBlock(0x69, {});
    // The handlers accept the data phase of the two send types and discard it.
    for (u16 type : {0x85, 0x20D}) {
        scanner.RegisterHandler(emu::kOpSend, emu::EPhase::Out, type,
                                [](const emu::CEmuCommand&, emu::CEmuState&, emu::CEmuReply&) {});
    }
    scanner.RegisterHandler(emu::kOpInquiry, emu::EPhase::In, 0xC0,
                            [](const emu::CEmuCommand&, emu::CEmuState&, emu::CEmuReply& r) {
                                // Byte 4 states a total length of 8. With a 16-byte buffer the
                                // second inquiry must therefore ask for 8 bytes, not 16.
                                r.data = {0, 0, 2, 0, 8, 1, 2, 3};
                            });
    // A shorter record would lower the length of the second inquiry below 0x60 and break the first
    // row of the table for a reason unrelated to the block layout.
    ASSERT_GT(scanner.State().inquiry.size(), 96u);

    // Static, so the lambdas can use it without capturing it. It is as long as the longest
    // transfer in the table, 0x012345 or 74565 bytes.
    static Bytes big(0x012345);
    // Byte 0 is the opcode and bytes 1 and 2 the controller id 12 34. Read and send put the data
    // type in bytes 3 and 4, high byte first, and the length ends at byte 10, also high byte
    // first. Sending 300 bytes, which is 0x012C, thus gives 01 in byte 9 and 2C in byte 10.
    // Reserve and release carry the unit in byte 11, where a read carries its control link.
    const BlockCase cases[] = {
        {"inquiry of 96 bytes",
         [](IoObject& io) { return io.Inquiry(big.data(), 96); },
         {{0xE2, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0x00, 0x05, 0},
          {0xE2, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0x00, 0x60, 0}}},
        {"inquiry of page C0",
         [](IoObject& io) { return io.Inquiry(big.data(), 16, 0xC0); },
         {{0xE2, 0x12, 0x34, 0, 0xC0, 0, 0, 0, 0, 0x00, 0x05, 0},
          {0xE2, 0x12, 0x34, 0, 0xC0, 0, 0, 0, 0, 0x00, 0x08, 0}}},
        {"request sense 1",
         [](IoObject& io) { return io.RequestSense(1); },
         {{0xE3, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0x2C, 0x01}}},
        {"request sense 0",
         [](IoObject& io) { return io.RequestSense(0); },
         {{0xE3, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0x2C, 0x00}}},
        {"media check mode 0",
         [](IoObject& io) { return io.MediaCheck(big.data(), 5, 0); },
         {{0xE8, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0x00, 0x05, 0}}},
        {"media check mode 3",
         [](IoObject& io) { return io.MediaCheck(big.data(), 36, 3); },
         {{0xE8, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0x03, 0x24, 0}}},
        {"media check mode 2 sends",
         [](IoObject& io) { return io.MediaCheck(big.data(), 8, 2); },
         {{0xE8, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0x02, 0x08, 0}}},
        {"reserve unit 2",
         [](IoObject& io) { return io.ReserveUnit(2); },
         {{0xE6, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}}},
        {"release unit 3",
         [](IoObject& io) { return io.ReleaseUnit(3); },
         {{0xE7, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0x03}}},
        {"set window of 0x012345 bytes",
         [](IoObject& io) { return io.SetWindow(big.data(), 0x012345); },
         {{0xE4, 0x12, 0x34, 0, 0, 0, 0, 0, 0x01, 0x23, 0x45, 0}}},
        {"read of 0x012345 bytes of type 0x169",
         [](IoObject& io) { return io.Read(big.data(), 0x012345, 0x169); },
         {{0xA8, 0x12, 0x34, 0x01, 0x69, 0, 0, 0x00, 0x01, 0x23, 0x45, 0}}},
        {"read with control link, then a plain read",
         [](IoObject& io) {
             // The plain read follows on the same object to show that the link value 7 applies to
             // one command only: byte 11 must be back at 0.
             return io.ReadWithControlLink(big.data(), 4, 0x69, 7) && io.Read(big.data(), 4, 0x69);
         },
         {{0xA8, 0x12, 0x34, 0x00, 0x69, 0, 0, 0, 0, 0, 0x04, 0x07},
          {0xA8, 0x12, 0x34, 0x00, 0x69, 0, 0, 0, 0, 0, 0x04, 0x00}}},
        {"send of 300 bytes of type 0x85",
         [](IoObject& io) { return io.Send(big.data(), 300, 0x85); },
         {{0xAA, 0x12, 0x34, 0x00, 0x85, 0, 0, 0x00, 0x00, 0x01, 0x2C, 0}}},
        {"send of 0x0102 bytes of type 0x20D",
         [](IoObject& io) { return io.Send(big.data(), 0x0102, 0x20D); },
         {{0xAA, 0x12, 0x34, 0x02, 0x0D, 0, 0, 0x00, 0x00, 0x01, 0x02, 0}}},
    };
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        scanner.ClearLog();
        EXPECT_TRUE(c.op(*io));
        std::vector<Block> sent;
        for (const emu::CEmuLogEntry& e : scanner.CommandLog()) {
            sent.push_back(e.bBlock);
        }
        // Compares the number of blocks as well as their bytes, so an extra or missing command
        // fails the case.
        EXPECT_EQ(sent, c.blocks);
    }
}

// ---- inquiry ----

TEST_F(IoOverEmulator, InquiryStaysInStepWhenTheRecordIsLargerThanTheBuffer) {
    Bytes record = scanner.State().inquiry;
    ASSERT_GT(record.size(), 96u);
    Bytes buffer(96);
    ASSERT_TRUE(io->Inquiry(buffer.data(), 96));
    // The buffer receives the leading 96 bytes, including the 5 that the first step had already
    // read; the rest of the record is dropped.
    EXPECT_EQ(buffer, Bytes(record.begin(), record.begin() + 96));
    // The status of the second inquiry was taken in turn: the next exchange
    // works.
    EXPECT_TRUE(io->ReserveUnit(2));
    EXPECT_EQ(Opcodes(), (std::vector<u8>{emu::kOpInquiry, emu::kOpInquiry, emu::kOpReserveUnit}));
}

TEST_F(IoOverEmulator, InquiryReadsNoMoreThanTheRecord) {
    Bytes record(40, 0x5A);
    record[2] = 2;
    record[3] = 0;
    // States the record's full length, header included, so the second inquiry must ask for 40
    // bytes although the buffer has room for 96.
    record[4] = 40;
    scanner.Update([&](emu::CEmuState& s) { s.inquiry = record; });
    Bytes buffer(96, 0xEE);
    ASSERT_TRUE(io->Inquiry(buffer.data(), 96));
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 40), record);
    // The remaining 96 - 40 = 56 bytes must keep their fill: a short record is not padded in the
    // caller's buffer.
    EXPECT_EQ(Bytes(buffer.begin() + 40, buffer.end()), Bytes(56, 0xEE));
    EXPECT_EQ(scanner.CommandLog().back().dwLength, 40u);
}

// ---- window multi-feed flag and the released flag ----

TEST_F(IoOverEmulator, WindowTurnsMultifeedDetectionOnWhenByte62Bit3IsClear) {
    struct Case {
        u32 dwLength;
        u8 bByte62;
        bool blFlag;
    } cases[] = {{96, 0x00, true}, {96, 0xF7, true}, {96, 0x08, false}, {63, 0x00, true}, {62, 0x00, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dwLength);
        Bytes window(96, 0);
        window[62] = c.bByte62;
        // Reset before each window so that the check below proves SetWindow set the flag.
        io->blReleased = false;
        ASSERT_TRUE(io->SetWindow(window.data(), c.dwLength));
        EXPECT_EQ(io->blWindowMultifeed, c.blFlag);
        EXPECT_TRUE(io->blReleased);
        EXPECT_EQ(scanner.State().window, Bytes(window.begin(), window.begin() + c.dwLength));
    }
}

TEST_F(IoOverEmulator, MultifeedKeptBeforeTheFirstImageBlockIsReportedByIt) {
    // An all-zero window has bit 3 of byte 62 clear. It turns detection on and sets blReleased,
    // which is the state before the first image block.
    Bytes window(96, 0);
    ASSERT_TRUE(io->SetWindow(window.data(), 96));
    io->lLastStatus = TL_STATUS_MULTIFEED;
    bool retry = false;
    // The status planted above stands for a multi-feed reported by some earlier command. The
    // filter must set it aside, clear lLastStatus and ask for the command to be repeated.
    io->FilterAfterIo(nullptr, nullptr, 0, 0, &retry);
    EXPECT_TRUE(retry);
    EXPECT_EQ(io->lLastStatus, 0);

    scanner.SetReadBlock(0x00, {});
    u8 block[16];
    // The device has nothing to report here, so the failure comes from the multi-feed set aside
    // earlier. Delivering it also clears blReleased, and the second read succeeds because it is
    // reported once.
    EXPECT_FALSE(io->Read(block, sizeof block, 0x00));
    EXPECT_EQ(io->lLastStatus, TL_STATUS_MULTIFEED);
    EXPECT_FALSE(io->blReleased);
    EXPECT_TRUE(io->Read(block, sizeof block, 0x00));
}

// ---- the device-access bracket ----

TEST_F(IoOverEmulator, IoLockStartOnAPresentDeviceOnlyClearsTheStatus) {
    io->lLastStatus = TL_STATUS_PAPER_JAM;
    EXPECT_TRUE(io->IoLockStart());
    EXPECT_EQ(io->lLastStatus, 0);
    EXPECT_TRUE(io->IoLockEnd());
}

TEST_F(IoOverEmulator, IoLockStartOpensALostDeviceAgain) {
    // A copy, not a pointer into DeviceInformation, so the later comparison is not of the text
    // with itself after the device is opened again.
    std::string serial = io->DeviceInformation.szSerialNumber;
    scanner.DropLinks();
    u8 buffer[4];
    // The dropped link shows up as a failed command and leaves an error status, which IoLockStart
    // must clear when it reopens the device.
    EXPECT_FALSE(io->ReserveUnit(2));
    ASSERT_TRUE(io->IoLockStart());
    EXPECT_EQ(io->lLastStatus, 0);
    EXPECT_EQ(serial, io->DeviceInformation.szSerialNumber);
    scanner.SetReadBlock(0x69, {});
    EXPECT_TRUE(io->Read(buffer, sizeof buffer, 0x69));
}

TEST_F(IoOverEmulator, IoLockStartReportsADeviceThatCannotBeOpened) {
    scanner.SetPresent(false);
    EXPECT_FALSE(io->IoLockStart());
    EXPECT_EQ(io->lLastStatus, TL_STATUS_NO_SCANNER);
    scanner.SetPresent(true);
    // A failed start must not make the object unusable: the same object opens once the device is
    // back.
    EXPECT_TRUE(io->IoLockStart());
}

// A transport whose check keeps failing, or whose opening fails without a
// status of its own.
class CFlakyIO : public CInProcessIO {
public:
    using CInProcessIO::CInProcessIO;
    // With the switch off the base check is not run at all; with it on the real result counts.
    bool CheckDevice() override { return blCheckPasses && CInProcessIO::CheckDevice(); }
    bool InitializeDevice(TlDrvDeviceInformation* info) override {
        // Counted before the outcome is known, so a refused opening counts as an attempt too.
        ++iOpens;
        // When blOpens is false the base class is not called and lLastStatus is left alone. This
        // forces IoLockStart to supply a status itself.
        return blOpens && CInProcessIO::InitializeDevice(info);
    }
    bool blCheckPasses = true;
    bool blOpens = true;
    int iOpens = 0;
};

TEST_F(IoOverEmulator, IoLockStartOpensAgainAtMostOnceAndNeverReportsAFailureAsSuccess) {
    struct Case {
        const char* szWhat;
        bool blCheckPasses;
        bool blOpens;
    } cases[] = {{"check keeps failing after a good opening", false, true},
                 {"opening fails without a status", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        CFlakyIO flaky(scanner);
        // Opened while both switches are still true, so the object starts from a working device.
        // The counter is then reset to leave out what Open did.
        ASSERT_TRUE(flaky.Open());
        flaky.iOpens = 0;
        flaky.blCheckPasses = c.blCheckPasses;
        flaky.blOpens = c.blOpens;
        EXPECT_FALSE(flaky.IoLockStart());
        // Exactly one attempt: a check that keeps failing after a good opening must not turn into
        // a loop of openings.
        EXPECT_EQ(flaky.iOpens, 1);
        EXPECT_EQ(flaky.lLastStatus, TL_STATUS_NO_SCANNER);
    }
}

// ---- the rest of the object ----

TEST_F(IoOverEmulator, ConstructionTakesTheDriversControllerId) {
    u16 id = 0;
    EXPECT_TRUE(io->GetCtrlID(&id));
    EXPECT_EQ(id, kCtrlId);
    EXPECT_STREQ(io->szInterface, "Unknown");
    EXPECT_STREQ(io->szInterface2, "Unknown");
}

TEST_F(IoOverEmulator, PassThroughIsRefusedWithACode) {
    u8 buffer[4] = {1, 2, 3, 4};
    EXPECT_FALSE(io->DoIoPass(TLUSBIO_BULK_IN, buffer, sizeof buffer, 100));
    EXPECT_EQ(io->lLastStatus, TL_STATUS_PARAMETER_ERROR);
    // A refused transfer leaves the caller's buffer as it was.
    EXPECT_EQ(buffer[0], 1);
    EXPECT_TRUE(scanner.CommandLog().empty());
}

TEST_F(IoOverEmulator, ButtonStatusIsTheNextEventOrZeros) {
    scanner.PressButtons({1, 4, 0, 0, 0, 0, 9, 0});
    u8 out[8];
    ASSERT_TRUE(io->GetButtonStatus(out));
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 4);
    EXPECT_EQ(out[6], 9);
    // The first call consumed the only event. With none waiting the call still succeeds and
    // overwrites all eight bytes with zeros, so a caller cannot take old buttons for new ones.
    ASSERT_TRUE(io->GetButtonStatus(out));
    EXPECT_EQ(std::memcmp(out, std::array<u8, 8>{}.data(), 8), 0);
}

TEST(IoObjectNames, LockNameKeepsLettersAndDigitsAndFitsTheBuffer) {
    struct Case {
        const char* szIn;
        u32 dwSize;
        const char* szOut;
    } cases[] = {
        {"SN-01_a", 64, "Uomkgs\\RGStx5171ZKSJCVSN01a"},
        {"", 64, "Uomkgs\\RGStx5171ZKSJCV"},
        {"ABCDEF", 26, "Uomkgs\\RGStx5171ZKSJCVABC"},
    };
    // CtrlID is static and outlives a test, so it is set here rather than inherited from whichever
    // test ran before.
    CScannerManager::CtrlID = 0;
    emu::CEmuScanner scanner;
    CInProcessIO io(scanner);
    for (const Case& c : cases) {
        char out[64];
        // Filled with non-zero bytes so that the terminator can only come from GetLockName.
        std::memset(out, 'x', sizeof out);
        EXPECT_TRUE(io.GetLockName(c.szIn, out, c.dwSize));
        EXPECT_STREQ(out, c.szOut);
    }
}

TEST(IoObjectNames, CheckAndFixStringClearsOnlyAnUnterminatedText) {
    char unterminated[4] = {'a', 'b', 'c', 'd'};
    IoObject::CheckAndFixString(unterminated, 4);
    EXPECT_EQ(std::memcmp(unterminated, "\0\0\0\0", 4), 0);
    char terminated[4] = {'a', 'b', '\0', 'd'};
    IoObject::CheckAndFixString(terminated, 4);
    // Compares all four bytes: the d behind the terminator has to survive, which a string
    // comparison would not notice.
    EXPECT_EQ(std::memcmp(terminated, "ab\0d", 4), 0);
}

// ---- the in-process transport's listing ----

TEST(InProcessTransport, ListsAttachedScannersAndOpensTheOneWithTheMatchText) {
    emu::CEmuIdentity second = emu::CEmuScanner::DefaultIdentity();
    second.szSerial = "EMU0002";
    emu::CEmuScanner a;
    emu::CEmuScanner b(second);
    // The transport is given pointers to local objects, so both must be detached before this test
    // returns. A scanner left attached would also upset the count in a test that lists them.
    CInProcessIO::Attach(&a);
    CInProcessIO::Attach(&b);

    TlDrvDeviceInformation* list = nullptr;
    u32 count = 0;
    CInProcessIO::GetDeviceList(&list, &count);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(list[1].szSerialNumber, "EMU0002");
    EXPECT_EQ(list[1].dwInterfaceKind, kTlInterfaceUsb);

    // The caller owns the returned object and deletes it below, before its scanner is detached.
    IoObject* io = CInProcessIO::Create(&list[1]);
    ASSERT_NE(io, nullptr);
    EXPECT_TRUE(io->ReserveUnit(2));
    // The command must reach only the scanner whose serial number was in the chosen entry.
    EXPECT_TRUE(a.CommandLog().empty());
    EXPECT_EQ(b.CommandLog().size(), 1u);
    delete io;

    std::strcpy(list[1].szSerialNumber, "OTHER");
    // No attached scanner has this serial number. Create must return null instead of falling back
    // to another one.
    EXPECT_EQ(CInProcessIO::Create(&list[1]), nullptr);
    // GetDeviceList hands over an array that the caller has to free.
    delete[] list;
    CInProcessIO::Detach(&a);
    CInProcessIO::Detach(&b);
}

} // namespace
