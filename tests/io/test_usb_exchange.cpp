// The command exchange over USB: the command on the control pipe, data and
// status on the bulk pipes, the buttons on the interrupt pipe, and how each
// kind of device failure ends an exchange: with a failure status, in time.
#include <array>
#include <chrono>
#include <climits>
#include <functional>
#include <thread>

#include "io/IoFixture.h"
#include "io/UsbFixture.h"
#include "tlstatus.h"

using emu::Bytes;
using emu::CEmuFault;
using emu::CEmuSense;
using emu::CEmuUsbDevice;
using emu::EEmuFault;

namespace {

constexpr u8 kBulkIn = emu::kScannerBulkIn;
constexpr u8 kBulkOut = emu::kScannerBulkOut;
constexpr u8 kInterruptIn = emu::kScannerInterruptIn;
constexpr u16 kNvmType = 0x69;      // a typed block: bytes 0-1 carry the controller id
constexpr u16 kNvmWriteType = 0x85; // a block the driver sends

// The bytes wrap modulo 256. Since 7 is odd, `i * 7` alone would repeat every 256 bytes; the `i /
// 251` term shifts each stretch, so byte 256 is seed + 1 and not seed again. A chunk that lands
// 256 bytes off its place therefore shows up in a comparison. Two patterns whose seeds differ by
// one differ in every byte.
Bytes Pattern(std::size_t n, u8 seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<u8>(seed + i * 7 + i / 251);
    }
    return b;
}

// Each test starts with the standard device plugged in and `io` open on it. A test that needs
// another descriptor set has to use the base fixture and call `Plug` itself, because here the
// device is on the bus before the test body runs.
class UsbExchange : public UsbOverEmulator {
protected:
    void SetUp() override {
        UsbOverEmulator::SetUp();
        Plug();
        Open();
    }
};

TEST_F(UsbExchange, DataInAndOutCrossTheBusWhole) {
    // The buffer is larger than the inquiry data, so only the first `inquiry.size()` bytes are
    // compared; an inquiry block in the emulator must not grow beyond 256 bytes.
    u8 record[256] = {};
    ASSERT_TRUE(io->Inquiry(record, sizeof record)) << io->lLastStatus;
    Bytes inquiry = Scanner().State().inquiry;
    EXPECT_EQ(Bytes(record, record + inquiry.size()), inquiry);

    Bytes window = Pattern(96, 3);
    ASSERT_TRUE(io->SetWindow(window.data(), static_cast<u32>(window.size())));
    EXPECT_EQ(Scanner().State().window, window);

    Bytes received;
    // The handler keeps a reference to the local `received`, so the scanner must get no further
    // send of this type once the test body has returned.
    Scanner().RegisterHandler(
        emu::kOpSend, emu::EPhase::Out, kNvmWriteType,
        [&received](const emu::CEmuCommand& c, emu::CEmuState&, emu::CEmuReply&) { received = c.out; });
    // 300000 does not fit into 16 bits, so a length cut to two bytes anywhere on the way would
    // lose data and fail the comparison.
    Bytes block = Pattern(300000, 11);
    ASSERT_TRUE(io->Send(block.data(), static_cast<u32>(block.size()), kNvmWriteType));
    EXPECT_EQ(received, block);

    // Data type 0 is image data, which carries no controller id, so the block must come back
    // unchanged from its first byte. A block of `kNvmType` would have its first two bytes
    // replaced.
    Bytes image = Pattern(300000, 5);
    Scanner().SetReadBlock(0, image);
    Bytes read(image.size());
    ASSERT_TRUE(io->Read(read.data(), static_cast<u32>(read.size()), 0));
    EXPECT_EQ(read, image);
}

// ---- the device answering in short pieces ----

struct PieceCase {
    u32 dwPiece;  // bytes per bulk IN transfer at most
    u32 dwLength; // of the typed block read
};

void PrintTo(const PieceCase& c, std::ostream* os) {
    *os << c.dwLength << " bytes in pieces of " << c.dwPiece;
}

class UsbShortPieces : public UsbExchange, public ::testing::WithParamInterface<PieceCase> {};

// The driver has to go on reading until it has the full length, since a short transfer is not the
// end of the block, and it must not take bytes of the following status into the data.
TEST_P(UsbShortPieces, ReadCollectsTheBlockAndTheStatusFromPieces) {
    const PieceCase& c = GetParam();
    Bytes block = Pattern(c.dwLength, 1);
    Scanner().SetReadBlock(kNvmType, block);
    Device().SetInPieceSize(c.dwPiece);
    Bytes read(c.dwLength);
    ASSERT_TRUE(io->Read(read.data(), c.dwLength, kNvmType)) << io->lLastStatus;
    // The device puts its id into bytes 0-1 of the typed block.
    block[0] = 0x12;
    block[1] = 0x34;
    EXPECT_EQ(read, block);
    // Each piece is one transfer: the data's pieces, then the status's.
    u32 pieces = (c.dwLength + c.dwPiece - 1) / c.dwPiece + (3 + c.dwPiece - 1) / c.dwPiece;
    // Both divisions round up, and the 3-byte status is counted apart from the data because it
    // starts its own transfer. 400 bytes in pieces of 1 give 400 + 3 = 403 reads; 5000 in pieces
    // of 7 give 715 + 1 = 716; 70000 in pieces of 512 give 137 + 1 = 138.
    EXPECT_EQ(Logged("LibUsb_ReadFile : Read data transferred return = "), pieces);
}

// Pieces of 1 split the controller id and the status into single bytes, and pieces of 2 split the
// status into 2 + 1. Neither 7 nor 512 divides its block: 5000 leaves a last piece of 2 bytes,
// 70000 one of 368.
INSTANTIATE_TEST_SUITE_P(Cases, UsbShortPieces,
                         ::testing::Values(PieceCase{1, 400}, PieceCase{2, 600}, PieceCase{7, 5000},
                                           PieceCase{512, 70000}),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter name, so the text from `PrintTo`, which has spaces,
                             // cannot serve here.
                             return "piece" + std::to_string(info.param.dwPiece) + "_length" +
                                    std::to_string(info.param.dwLength);
                         });

// ---- failures ----

enum class EOp { ReadTyped, Send };

struct FailureCase {
    const char* szWhat;
    // Gets both halves of the emulator: the USB device to halt, silence or empty a pipe, and the
    // scanner to spoil its answer to a command that arrived intact.
    std::function<void(CEmuUsbDevice&, emu::CEmuScanner&)> inject;
    EOp eOp;
    i32 lStatus;
    // Most failures end in the same status, so this line is what tells a failed command, data or
    // status step from the others.
    const char* szLogLine; // the step that failed
    // The exact sequence of opcodes. It is empty where the control pipe fails, because the command
    // then does not reach the scanner.
    std::vector<u8> ops;   // what the device received
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.szWhat;
}

const u8 R = emu::kOpRead;
const u8 S = emu::kOpSend;
const u8 RS = emu::kOpRequestSense;

const FailureCase kFailureCases[] = {
    {"check condition then request sense",
     [](CEmuUsbDevice&, emu::CEmuScanner& s) {
         // The only case with a second command: the check condition makes the driver send request
         // sense, and the sense data, not the failed read, decides the final status.
         s.InjectFault(CEmuFault::Check(emu::kOpRead, kNvmType, CEmuSense::Condition(2, 0x80, 0x01)));
     },
     EOp::ReadTyped,
     TL_STATUS_PAPER_JAM,
     "=>CUsbIO::DoIo cmd=0xE3",
     {R, RS}},
    {"wrong controller id in the data",
     [](CEmuUsbDevice&, emu::CEmuScanner& s) {
         // Needs a typed read, as the id is looked for in the first two bytes of such a block.
         s.InjectFault(CEmuFault::Of(EEmuFault::WrongCtrlIdInData, R));
     },
     EOp::ReadTyped,
     TL_STATUS_SYSTEM_ERROR,
     "Control ID not match.",
     {R}},
    {"wrong controller id in the status",
     [](CEmuUsbDevice&, emu::CEmuScanner& s) {
         // Uses a send because its only bulk-in traffic is the status, so the mismatch cannot come
         // from data read before it.
         s.InjectFault(CEmuFault::Of(EEmuFault::WrongCtrlIdInStatus, S));
     },
     EOp::Send,
     TL_STATUS_SYSTEM_ERROR,
     "Control ID not match.",
     {S}},
    {"undefined status",
     [](CEmuUsbDevice&, emu::CEmuScanner& s) { s.InjectFault(CEmuFault::Of(EEmuFault::UndefinedStatus, R)); },
     EOp::ReadTyped,
     TL_STATUS_SYSTEM_ERROR,
     "Status return 1, undefined value",
     {R}},
    {"control pipe stalls",
     [](CEmuUsbDevice& d, emu::CEmuScanner&) { d.Halt(0); },
     EOp::ReadTyped,
     TL_STATUS_SYSTEM_ERROR,
     "DoIo: Write command error",
     {}},
    {"bulk-in pipe stalls",
     [](CEmuUsbDevice& d, emu::CEmuScanner&) { d.Halt(kBulkIn); },
     EOp::ReadTyped,
     TL_STATUS_SYSTEM_ERROR,
     "DoIo : Read data error",
     {R}},
    {"bulk-out pipe stalls",
     [](CEmuUsbDevice& d, emu::CEmuScanner&) { d.Halt(kBulkOut); },
     EOp::Send,
     TL_STATUS_SYSTEM_ERROR,
     " DoIO: Write data error",
     {S}},
    {"status pipe stalls after out-data",
     [](CEmuUsbDevice& d, emu::CEmuScanner&) { d.Halt(kBulkIn); },
     EOp::Send,
     TL_STATUS_SYSTEM_ERROR,
     "DoIO: Read status from error",
     {S}},
    {"control pipe silent",
     [](CEmuUsbDevice& d, emu::CEmuScanner&) { d.SetSilent(0, true); },
     EOp::ReadTyped,
     TL_STATUS_SYSTEM_ERROR,
     "DoIo: Write command error",
     {}},
    {"bulk-out pipe silent",
     [](CEmuUsbDevice& d, emu::CEmuScanner&) { d.SetSilent(kBulkOut, true); },
     EOp::Send,
     TL_STATUS_SYSTEM_ERROR,
     " DoIO: Write data error",
     {S}},
    {"bulk-in pipe silent",
     [](CEmuUsbDevice& d, emu::CEmuScanner&) { d.SetSilent(kBulkIn, true); },
     EOp::ReadTyped,
     TL_STATUS_SYSTEM_ERROR,
     "DoIo : Read data error",
     {R}},
    {"device takes the command and answers nothing",
     [](CEmuUsbDevice&, emu::CEmuScanner& s) { s.InjectFault(CEmuFault::Of(EEmuFault::Stall, R)); },
     EOp::ReadTyped,
     TL_STATUS_SYSTEM_ERROR,
     "DoIo : Read data error",
     {R}},
    {"bulk-in pipe sends empty packets",
     [](CEmuUsbDevice& d, emu::CEmuScanner&) { d.SetEmptyPackets(kBulkIn, true); },
     EOp::ReadTyped,
     TL_STATUS_SYSTEM_ERROR,
     "DoIo : Read data error",
     {R}},
    {"device drops the link",
     [](CEmuUsbDevice&, emu::CEmuScanner& s) { s.InjectFault(CEmuFault::Of(EEmuFault::Disconnect, R)); },
     EOp::ReadTyped,
     TL_STATUS_SYSTEM_ERROR,
     "DoIo : Read data error",
     {R}},
};

class UsbFailures : public UsbExchange, public ::testing::WithParamInterface<FailureCase> {};

// With a time-out of one second every failure, a silent device too, ends
// the exchange with a status instead of blocking the caller.
TEST_P(UsbFailures, ExchangeFailsWithAStatus) {
    const FailureCase& c = GetParam();
    Scanner().SetReadBlock(kNvmType, Pattern(8, 0));
    // The empty handler accepts the block and leaves the reply alone, so a send fails only through
    // the injected fault.
    Scanner().RegisterHandler(emu::kOpSend, emu::EPhase::Out, kNvmWriteType,
                              [](const emu::CEmuCommand&, emu::CEmuState&, emu::CEmuReply&) {});
    io->SetIOTimeout(1);
    c.inject(Device(), Scanner());
    // Both logs are emptied after set-up and injection, so that what opening the device left there
    // cannot satisfy or upset the checks below.
    Scanner().ClearLog();
    ClearLog();
    Bytes buffer = Pattern(8, 9);
    bool ok = c.eOp == EOp::ReadTyped ? io->Read(buffer.data(), 8, kNvmType)
                                      : io->Send(buffer.data(), 8, kNvmWriteType);
    EXPECT_FALSE(ok);
    EXPECT_EQ(io->lLastStatus, c.lStatus);
    EXPECT_GE(Logged(c.szLogLine), 1u) << c.szLogLine;
    // Comparing the whole sequence also shows that the driver neither repeats a failed command nor
    // sends request sense after a transport failure.
    EXPECT_EQ(Opcodes(Scanner()), c.ops);
}

INSTANTIATE_TEST_SUITE_P(Cases, UsbFailures, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return CaseName(info.param.szWhat); });

struct TimeoutCase {
    u32 dwIOTimeout; // seconds
    u32 dwTransferMs;
};

// Seconds become milliseconds, and 0 selects the default. A product beyond 32 bits must stop at
// `UINT_MAX`: with plain 32-bit arithmetic 4294968 seconds would come out as 704 ms, and libusb
// takes a time-out of 0 as no limit.
TEST_F(UsbExchange, TransferTimeOutFollowsTheIOTimeOut) {
    const TimeoutCase cases[] = {
        {0, CUsbIO::kDefaultTransferTimeoutMs},
        {1, 1000},
        {180, 180000},
        // Never wrapped to a short or an unlimited (0) wait.
        {0xFFFFFFFFu, UINT_MAX},
    };
    for (const TimeoutCase& c : cases) {
        io->SetIOTimeout(c.dwIOTimeout);
        EXPECT_EQ(io->TransferTimeout(), c.dwTransferMs) << c.dwIOTimeout;
    }
}

// ---- an exchange that broke off ----

// The device answers a read only after the driver gave up on it and keeps
// that reply in its bulk-in pipe. The next command must not take it for its
// own: an image block carries no controller id that would tell it apart.
TEST_F(UsbExchange, AReplyTheDriverGaveUpOnIsNotTakenByTheNextCommand) {
    Device().SetKeepsLateReplies(true);
    io->SetIOTimeout(1);
    Scanner().SetReadBlock(0x00, Pattern(64, 1));
    Device().SetSilent(kBulkIn, true);
    Bytes block(64);
    EXPECT_FALSE(io->Read(block.data(), 64, 0x00));
    EXPECT_EQ(io->lLastStatus, TL_STATUS_SYSTEM_ERROR);
    // The broken exchange leaves the link marked as unusable, which is what makes the next
    // `IoLockStart` set it up again.
    EXPECT_FALSE(io->CheckDevice());

    Device().SetSilent(kBulkIn, false);
    // The other seed makes each byte differ from the first block, so a stale reply would show at
    // byte 0 already: 1 where 2 is expected.
    const Bytes second = Pattern(64, 2);
    Scanner().SetReadBlock(0x00, second);
    // Must come before the next read: this is the step in which the link recovers and the reply
    // left in the pipe has to be got rid of.
    ASSERT_TRUE(io->IoLockStart());
    EXPECT_TRUE(io->CheckDevice());
    ASSERT_TRUE(io->Read(block.data(), 64, 0x00));
    EXPECT_EQ(block, second);
}

// ---- buttons ----

struct ButtonCase {
    const char* szWhat;
    std::function<void(CEmuUsbDevice&, emu::CEmuScanner&)> inject;
    bool blOk;
    // The expected output also applies to a failed read; `{}` stands for eight zero bytes.
    std::array<u8, 8> out;
};

void PrintTo(const ButtonCase& c, std::ostream* os) {
    *os << c.szWhat;
}

const ButtonCase kButtonCases[] = {
    {"no event pending", [](CEmuUsbDevice&, emu::CEmuScanner&) {}, true, {}},
    {"an event",
     [](CEmuUsbDevice&, emu::CEmuScanner& s) {
         // Eight bytes are pressed but the expected output ends in 0: over USB the caller gets the
         // first seven, and the eighth reads as zero.
         s.PressButtons({1, 2, 3, 4, 5, 6, 7, 8});
     },
     true,
     {1, 2, 3, 4, 5, 6, 7, 0}},
    {"empty packets",
     [](CEmuUsbDevice& d, emu::CEmuScanner&) { d.SetEmptyPackets(kInterruptIn, true); },
     true,
     {}},
    {"interrupt pipe stalls", [](CEmuUsbDevice& d, emu::CEmuScanner&) { d.Halt(kInterruptIn); }, false, {}},
};

class UsbButtons : public UsbExchange, public ::testing::WithParamInterface<ButtonCase> {};

TEST_P(UsbButtons, ButtonReadHandsOnEightInitialisedBytes) {
    const ButtonCase& c = GetParam();
    c.inject(Device(), Scanner());
    std::array<u8, 8> out;
    // The filler makes a byte that the read left unwritten visible, since no case expects 0xEE.
    out.fill(0xEE);
    EXPECT_EQ(io->GetButtonStatus(out.data()), c.blOk);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(io->lLastStatus, c.blOk ? 0 : TL_STATUS_SYSTEM_ERROR);
    // The event is taken once.
    if (c.blOk) {
        // Filled again so that the zeros of the second read are known to be written by it and not
        // left from the first.
        out.fill(0xEE);
        EXPECT_TRUE(io->GetButtonStatus(out.data()));
        EXPECT_EQ(out, (std::array<u8, 8>{}));
    }
    // Buttons travel on the interrupt pipe alone, so the scanner must have seen no command.
    EXPECT_TRUE(Scanner().CommandLog().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, UsbButtons, ::testing::ValuesIn(kButtonCases),
                         [](const auto& info) { return CaseName(info.param.szWhat); });

// Drops the last endpoint of the first interface. This relies on the interrupt endpoint being
// listed last; with another order a bulk pipe would go instead.
void WithoutInterruptEndpoint(emu::CEmuDescriptorSet& d) {
    d.interfaces[0].endpoints.pop_back();
}

TEST_F(UsbOverEmulator, ButtonReadWithoutInterruptEndpointFails) {
    Plug("EMU0001", WithoutInterruptEndpoint);
    Open();
    std::array<u8, 8> out;
    out.fill(0xEE);
    EXPECT_FALSE(io->GetButtonStatus(out.data()));
    EXPECT_EQ(io->lLastStatus, TL_STATUS_SYSTEM_ERROR);
    // The output is zeroed even though the read fails, so a caller that ignores the result sees no
    // button pressed.
    EXPECT_EQ(out, (std::array<u8, 8>{}));
    // The command pipes still work.
    EXPECT_TRUE(io->ReserveUnit(2));
}

// ---- the device leaving the bus ----

TEST_F(UsbExchange, UnpluggedDeviceFailsCleanly) {
    // The checks below depend on their order: transfers fail first, then the close must still
    // succeed, and only after it does `IoLockStart` try to open the device anew.
    Device().Unplug();
    // The transport does not notice by itself; the next transfer fails.
    EXPECT_TRUE(io->CheckDevice());
    u8 buffer[8] = {};
    EXPECT_FALSE(io->Read(buffer, sizeof buffer, kNvmType));
    EXPECT_EQ(io->lLastStatus, TL_STATUS_SYSTEM_ERROR);
    EXPECT_FALSE(io->GetButtonStatus(buffer));
    EXPECT_EQ(io->lLastStatus, TL_STATUS_SYSTEM_ERROR);

    EXPECT_TRUE(io->TerminateDevice());
    // The count is static, so an attach that was not given back would carry over into later tests.
    EXPECT_EQ(CUsbIO::iLibusbAttachCount, 0);
    // Opening again from the stored record finds nothing.
    EXPECT_FALSE(io->IoLockStart());
    // A failed open reports a missing scanner, unlike the system error of a failed transfer.
    EXPECT_EQ(io->lLastStatus, TL_STATUS_NO_SCANNER);
    EXPECT_EQ(CUsbIO::iLibusbAttachCount, 0);
}

TEST_F(UsbExchange, UnplugEndsAWaitingRead) {
    // No time-out is set: only the unplug can end the read.
    Device().SetSilent(kBulkIn, true);
    // Starts as true so that only the returning read can make it false. The main thread looks at
    // it after `join`, so the two threads do not race for it.
    bool ok = true;
    std::thread reader([this, &ok] {
        u8 buffer[8] = {};
        ok = io->Read(buffer, sizeof buffer, kNvmType);
    });
    // Waits up to about five seconds until the read is really pending in the device. Unplugging
    // earlier would only test a transfer that fails when it is started.
    for (int i = 0; i < 5000 && Device().WaitingTransfers(kBulkIn) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Must not become an `ASSERT`: returning here would destroy a thread that is still joinable,
    // which ends the whole test program.
    EXPECT_EQ(Device().WaitingTransfers(kBulkIn), 1u);
    Device().Unplug();
    reader.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(io->lLastStatus, TL_STATUS_SYSTEM_ERROR);
}

// ---- the exchange without request sense ----

struct SimpleIoCase {
    const char* szWhat;
    u16 wDataType;
    std::function<void(emu::CEmuScanner&)> inject;
    bool blOk;
};

void PrintTo(const SimpleIoCase& c, std::ostream* os) {
    *os << c.szWhat;
}

const SimpleIoCase kSimpleIoCases[] = {
    {"good status", kNvmType, [](emu::CEmuScanner&) {}, true},
    {"check condition counts as success", kNvmType,
     [](emu::CEmuScanner& s) {
         // The scanner reports a check condition, yet the call returns true and sends no request
         // sense, so the caller does not learn of the condition.
         s.InjectFault(CEmuFault::Check(R, kNvmType, CEmuSense::Condition(2, 0x80, 0x01)));
     },
     true},
    {"image data must carry the id too", 0, [](emu::CEmuScanner&) {}, false},
    {"undefined status", kNvmType,
     [](emu::CEmuScanner& s) { s.InjectFault(CEmuFault::Of(EEmuFault::UndefinedStatus, R)); }, false},
};

class UsbSimpleIo : public UsbExchange, public ::testing::WithParamInterface<SimpleIoCase> {};

TEST_P(UsbSimpleIo, ExchangeOnTheHandleRecord) {
    const SimpleIoCase& c = GetParam();
    // The filler 0xEE 0xEE is no valid id. For `kNvmType` the device overwrites it with 0x12 0x34
    // and the check passes; for type 0 it stays, and the exchange is refused.
    Scanner().SetReadBlock(c.wDataType, Bytes(8, 0xEE));
    c.inject(Scanner());
    // Bytes 1-2 hold the controller id, bytes 3-4 the data type with its high byte first, so 0x69
    // goes out as 00 69. The 8 in byte 10 is the length and must match `sizeof data`.
    u8 command[12] = {emu::kOpRead,
                      0x12,
                      0x34,
                      static_cast<u8>(c.wDataType >> 8),
                      static_cast<u8>(c.wDataType),
                      0,
                      0,
                      0,
                      0,
                      0,
                      8,
                      0};
    u8 data[8] = {};
    EXPECT_EQ(CUsbIO::DoSimpleIo(io->pHandle, command, data, sizeof data, 0), c.blOk);
    // The static call works on the handle record alone, so the object's last status stays 0 even
    // where the exchange fails.
    EXPECT_EQ(io->lLastStatus, 0);
    EXPECT_EQ(Opcodes(Scanner()), std::vector<u8>{R});
}

INSTANTIATE_TEST_SUITE_P(Cases, UsbSimpleIo, ::testing::ValuesIn(kSimpleIoCases),
                         [](const auto& info) { return CaseName(info.param.szWhat); });

} // namespace
