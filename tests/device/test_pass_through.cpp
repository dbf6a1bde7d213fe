// Pass-through entry points over the emulated scanner: raw command blocks in
// three phases, raw USB transfers, and the device-access bracket the host
// opens and closes.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "device/TaggedDeviceFixture.h"

namespace {

using devtest::InquiryWithCapabilities;
using devtest::kTestCtrlId;
using emu::Bytes;

// A Read or Send command block of the device protocol.
std::array<u8, 12> Command(u8 opcode, u16 dataType, u32 length) {
    return {opcode,
            static_cast<u8>(kTestCtrlId >> 8),
            static_cast<u8>(kTestCtrlId & 0xFF),
            static_cast<u8>(dataType >> 8),
            static_cast<u8>(dataType),
            0,
            0,
            static_cast<u8>(length >> 24),
            static_cast<u8>(length >> 16),
            static_cast<u8>(length >> 8),
            static_cast<u8>(length),
            0};
}

const Bytes kGoodStatus = {kTestCtrlId >> 8, kTestCtrlId & 0xFF, 0};

TL_SCSI_PASSTHROUGH Phases(u8 commandLength, void* data, u32 dataLength, u32 dataKind, void* status,
                           u32 statusLength) {
    TL_SCSI_PASSTHROUGH p;
    std::memset(&p, 0, sizeof p);
    p.bCmdLength = commandLength;
    p.dwCmdIoType = TL_USBIO_BULK_OUT;
    p.pDataBuffer = data;
    p.dwDataLength = dataLength;
    p.dwDataIoType = dataKind;
    p.pStatusBuffer = status;
    p.dwStatusLength = statusLength;
    p.dwStatusIoType = TL_USBIO_BULK_IN;
    return p;
}

TL_USB_BYPASS Bulk(u32 direct, u32 size, u32 timeout = 5) {
    TL_USB_BYPASS b;
    std::memset(&b, 0, sizeof b);
    b.PipeType = 1;
    b.u.Pipe.Direct = direct;
    b.u.Pipe.dwDataSize = size;
    b.u.Pipe.dwTimeOut = timeout;
    return b;
}

class PassThroughTest : public devtest::TaggedDeviceTest {
protected:
    void SetUp() override {
        TaggedDeviceTest::SetUp();
        Open(InquiryWithCapabilities({}));
        SetBlock(0x9D, {0, 0, 0, 0, 0x12, 0x34, 0x56});
    }
};

TEST_F(PassThroughTest, ACommandBlockRunsItsThreePhasesOverTheDevice) {
    std::array<u8, 12> read = Command(emu::kOpRead, 0x9D, 7);
    Bytes data(7, 0xEE);
    Bytes status(3, 0xEE);
    EXPECT_EQ(TLSCSICommand(0, &hDevice, read.data(),
                            Phases(12, data.data(), 7, TL_USBIO_BULK_IN, status.data(), 3)),
              0);
    EXPECT_EQ(data, (Bytes{0x12, 0x34, 0, 0, 0x12, 0x34, 0x56})); // the id, then the block
    EXPECT_EQ(status, kGoodStatus);
    EXPECT_EQ(Commands(), std::vector<std::string>{"A8 009D 7"});
    EXPECT_EQ(Logged("=> TLSCSICommand -------> HDevice = 1"), 1);
    EXPECT_EQ(Logged("TLSCSICommand: Cmd, size=12 IOtype=4"), 1);
    EXPECT_EQ(Logged("0000 : a8 12 34 00 9d 00 00 00 00 00 07 00"), 1);
    EXPECT_EQ(Logged("TLSCSICommand: Data, size=7 IOtype=3"), 1);
    EXPECT_EQ(Logged("TLSCSICommand: Status, size=3 IOtype=3"), 1);
    EXPECT_EQ(Logged("<= TLSCSICommand ret=0"), 1);

    // Out: a Send whose data phase goes to the device.
    std::array<u8, 12> send = Command(emu::kOpSend, 0x9D, 4);
    Bytes block = {0, 0, 1, 0x42};
    EXPECT_EQ(TLSCSICommand(0, &hDevice, send.data(),
                            Phases(12, block.data(), 4, TL_USBIO_BULK_OUT, status.data(), 3)),
              0);
    EXPECT_EQ(status, kGoodStatus);
    EXPECT_EQ(scanner.State().sentSettings.at(0x9D), block);

    // The device's condition is the host's to read: the status says so.
    scanner.InjectFault(emu::CEmuFault::Check(emu::kOpRead, 0x9D, emu::CEmuSense::Condition(2, 0, 0)));
    EXPECT_EQ(TLSCSICommand(0, &hDevice, read.data(),
                            Phases(12, data.data(), 7, TL_USBIO_BULK_IN, status.data(), 3)),
              0);
    EXPECT_EQ(status, (Bytes{0x12, 0x34, 2}));
}

TEST_F(PassThroughTest, PhasesWithoutLengthOrBufferAreSkipped) {
    std::array<u8, 12> read = Command(emu::kOpRead, 0x9D, 7);
    Bytes data(7, 0);
    Bytes status(3, 0);
    // Command and data, no status buffer; then the status alone, the command
    // phase skipped for its length of 0.
    EXPECT_EQ(
        TLSCSICommand(0, &hDevice, read.data(), Phases(12, data.data(), 7, TL_USBIO_BULK_IN, nullptr, 3)), 0);
    EXPECT_EQ(Logged("TLSCSICommand: Status"), 0);
    EXPECT_EQ(
        TLSCSICommand(0, &hDevice, read.data(), Phases(0, nullptr, 0, TL_USBIO_BULK_IN, status.data(), 3)),
        0);
    EXPECT_EQ(data, (Bytes{0x12, 0x34, 0, 0, 0x12, 0x34, 0x56}));
    EXPECT_EQ(status, kGoodStatus);
    EXPECT_EQ(Logged("TLSCSICommand: Cmd"), 1);
    EXPECT_EQ(Logged("TLSCSICommand: Data"), 1);
    EXPECT_EQ(Logged("TLSCSICommand: Status"), 1);
    EXPECT_EQ(Commands(), std::vector<std::string>{"A8 009D 7"});

    // Nothing to run at all.
    EXPECT_EQ(TLSCSICommand(0, &hDevice, nullptr, Phases(12, nullptr, 7, TL_USBIO_BULK_IN, status.data(), 0)),
              0);
    EXPECT_EQ(Commands(), std::vector<std::string>{"A8 009D 7"});
}

TEST_F(PassThroughTest, AFailingPhaseEndsTheCallWithItsCode) {
    std::array<u8, 12> read = Command(emu::kOpRead, 0x9D, 7);
    Bytes data(7, 0);
    Bytes status(3, 0);
    // A device that takes the command and answers nothing: the data phase
    // fails and the status phase never runs.
    scanner.InjectFault(emu::CEmuFault::Of(emu::EEmuFault::Stall, emu::kOpRead, 0x9D));
    EXPECT_EQ(TLSCSICommand(0, &hDevice, read.data(),
                            Phases(12, data.data(), 7, TL_USBIO_BULK_IN, status.data(), 3)),
              TL_STATUS_SYSTEM_ERROR);
    EXPECT_EQ(item->lLastStatus, TL_STATUS_SYSTEM_ERROR);
    EXPECT_EQ(Logged("TLSCSICommand: Data"), 1);
    EXPECT_EQ(Logged("TLSCSICommand: Status"), 0);
    EXPECT_EQ(Logged("<= TLSCSICommand ret=-2023"), 1);

    // A device that is gone and cannot be opened again fails the bracket.
    scanner.SetPresent(false);
    EXPECT_EQ(TLSCSICommand(0, &hDevice, read.data(),
                            Phases(12, data.data(), 7, TL_USBIO_BULK_IN, status.data(), 3)),
              TL_STATUS_NO_SCANNER);
    EXPECT_EQ(Logged("TLSCSICommand: Cmd"), 1);
    // Back again: the bracket opens it anew.
    scanner.SetPresent(true);
    EXPECT_EQ(TLSCSICommand(0, &hDevice, read.data(),
                            Phases(12, data.data(), 7, TL_USBIO_BULK_IN, status.data(), 3)),
              0);
    EXPECT_EQ(status, kGoodStatus);
}

TEST_F(PassThroughTest, CommandBlocksOtherThanTheDevicesTwelveBytesAreRefused) {
    std::array<u8, 12> read = Command(emu::kOpRead, 0x9D, 7);
    Bytes data(7, 0);
    Bytes status(3, 0);
    for (u8 length : {1, 6, 10, 11, 13, 16, 255}) {
        SCOPED_TRACE(static_cast<int>(length));
        std::vector<u8> block(255, 0);
        std::copy(read.begin(), read.end(), block.begin());
        EXPECT_EQ(TLSCSICommand(0, &hDevice, block.data(),
                                Phases(length, data.data(), 7, TL_USBIO_BULK_IN, status.data(), 3)),
                  TL_STATUS_PARAMETER_ERROR);
    }
    EXPECT_EQ(Commands(), std::vector<std::string>{});
    EXPECT_EQ(Logged("TLSCSICommand: Data"), 0);
}

TEST_F(PassThroughTest, BypassTransfersByPipeType) {
    // Bulk with a zero direction sends: a request sense; bulk with a
    // non-zero direction receives its data and status.
    std::array<u8, 12> sense = {
        emu::kOpRequestSense, kTestCtrlId >> 8, kTestCtrlId & 0xFF, 0, 0, 0, 0, 0, 0, 0, 44, 1};
    EXPECT_EQ(TLUSBBypass(0, &hDevice, Bulk(0, 12), sense.data()), 0);
    Bytes reply(44, 0xEE);
    EXPECT_EQ(TLUSBBypass(0, &hDevice, Bulk(1, 44), reply.data()), 0);
    Bytes status(3, 0xEE);
    EXPECT_EQ(TLUSBBypass(0, &hDevice, Bulk(7, 3), status.data()), 0);
    EXPECT_EQ(reply[4] & 0x7F, 0x70); // a sense record
    EXPECT_EQ(status, kGoodStatus);
    EXPECT_EQ(Commands(), std::vector<std::string>{"E3 0000 44"});
    EXPECT_EQ(Logged("PipeType = 1"), 3);
    EXPECT_EQ(Logged("Direct = 0"), 1);
    EXPECT_EQ(Logged("Direct = 7"), 1);
    EXPECT_EQ(Logged("dwDataSize = 44"), 1);
    EXPECT_EQ(Logged("dwTimeOut = 5"), 3);

    // Interrupt: the panel's next event.
    scanner.PressButtons({1, 2, 3, 4, 5, 6, 7, 8});
    TL_USB_BYPASS interrupt = Bulk(0, 8);
    interrupt.PipeType = 2;
    Bytes event(8, 0);
    EXPECT_EQ(TLUSBBypass(0, &hDevice, interrupt, event.data()), 0);
    EXPECT_EQ(event, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));

    // Control: the setup packet is only logged; this link carries no
    // control transfers, so the transfer fails with the link's code.
    TL_USB_BYPASS control;
    std::memset(&control, 0, sizeof control);
    const u8 setup[8] = {0xC0, 1, 2, 3, 4, 5, 6, 7};
    std::memcpy(control.u.Control.SetupPacket, setup, 8);
    control.u.Control.dwDataSize = 4;
    control.u.Control.dwTimeOut = 9;
    Bytes four(4, 0);
    EXPECT_EQ(TLUSBBypass(0, &hDevice, control, four.data()), TL_STATUS_SYSTEM_ERROR);
    EXPECT_EQ(item->lLastStatus, TL_STATUS_SYSTEM_ERROR);
    EXPECT_EQ(Logged("SetupPacket = 0xC0 0x01 0x02 0x03 0x04 0x05 0x06 0x07"), 1);
    EXPECT_EQ(Logged("dwTimeOut = 9"), 1);
    EXPECT_EQ(Logged("<= TLUSBBypass ret=-2023"), 1);

    // Another pipe type does nothing; a null data pointer is refused.
    scanner.ClearLog();
    TL_USB_BYPASS other = Bulk(0, 12);
    other.PipeType = 7;
    EXPECT_EQ(TLUSBBypass(0, &hDevice, other, sense.data()), 0);
    EXPECT_EQ(TLUSBBypass(0, &hDevice, Bulk(0, 12), nullptr), TL_STATUS_PARAMETER_ERROR);
    EXPECT_EQ(Commands(), std::vector<std::string>{});
}

TEST_F(PassThroughTest, ABypassThatFailsReportsTheTransfersCode) {
    // Bulk-in with nothing pending: fewer bytes than asked.
    Bytes reply(3, 0);
    EXPECT_EQ(TLUSBBypass(0, &hDevice, Bulk(1, 3), reply.data()), TL_STATUS_SYSTEM_ERROR);
    EXPECT_EQ(item->lLastStatus, TL_STATUS_SYSTEM_ERROR);
    // A command the device drops the link for.
    scanner.InjectFault(emu::CEmuFault::Of(emu::EEmuFault::Disconnect, emu::kOpRead, 0x9D));
    std::array<u8, 12> read = Command(emu::kOpRead, 0x9D, 7);
    EXPECT_EQ(TLUSBBypass(0, &hDevice, Bulk(0, 12), read.data()), 0);
    Bytes data(7, 0);
    EXPECT_EQ(TLUSBBypass(0, &hDevice, Bulk(1, 7), data.data()), TL_STATUS_SYSTEM_ERROR);
    // The bypass opens no bracket; the host's TLIOLock opens the device again.
    EXPECT_EQ(TLIOLock(0, &hDevice), 0);
    EXPECT_EQ(TLUSBBypass(0, &hDevice, Bulk(0, 12), read.data()), 0);
    EXPECT_EQ(TLUSBBypass(0, &hDevice, Bulk(1, 7), data.data()), 0);
    EXPECT_EQ(data, (Bytes{0x12, 0x34, 0, 0, 0x12, 0x34, 0x56}));
    EXPECT_EQ(TLIOUnlock(0, &hDevice), 0);
}

TEST_F(PassThroughTest, ATransportWithoutRawTransfersFailsThemWithACode) {
    // The driver's own transports carry no raw transfer: the host is told,
    // not handed a success with nothing moved.
    CInProcessIO::CarryRawTransfers(false);
    std::array<u8, 12> read = Command(emu::kOpRead, 0x9D, 7);
    Bytes data(7, 0xEE);
    Bytes status(3, 0xEE);
    EXPECT_EQ(TLSCSICommand(0, &hDevice, read.data(),
                            Phases(12, data.data(), 7, TL_USBIO_BULK_IN, status.data(), 3)),
              TL_STATUS_PARAMETER_ERROR);
    EXPECT_EQ(Logged("TLSCSICommand: Data"), 0) << "no phase after the refused one";
    EXPECT_EQ(TLUSBBypass(0, &hDevice, Bulk(1, 7), data.data()), TL_STATUS_PARAMETER_ERROR);
    EXPECT_EQ(item->lLastStatus, TL_STATUS_PARAMETER_ERROR);
    EXPECT_EQ(Logged("Raw transfer (type 4, 12 bytes) not supported by this connection"), 1);
    EXPECT_EQ(Logged("Raw transfer (type 3, 7 bytes) not supported by this connection"), 1);
    EXPECT_EQ(data, Bytes(7, 0xEE));
    EXPECT_EQ(Commands(), std::vector<std::string>{});
}

TEST_F(PassThroughTest, TheBracketNeitherNestsNorBlocks) {
    // Closing a bracket that was never opened.
    EXPECT_EQ(TLIOUnlock(0, &hDevice), 0);
    // Opened twice, closed once: nobody waits on it.
    EXPECT_EQ(TLIOLock(0, &hDevice), 0);
    EXPECT_EQ(TLIOLock(0, &hDevice), 0);
    EXPECT_EQ(TLDeviceStatus(0, &hDevice), 0);
    u8 value[2] = {};
    SetBlock(0x9D, {0, 0, 0, 0, 0x12, 0x34, 0x56});
    EXPECT_EQ(TLUSBBypass(0, &hDevice, Bulk(0, 12), Command(emu::kOpRead, 0x9D, 7).data()), 0);
    EXPECT_EQ(TLIOUnlock(0, &hDevice), 0);
    EXPECT_EQ(TLIOUnlock(0, &hDevice), 0);
    (void)value;
    EXPECT_EQ(Logged("=> TLIOLock -------> HDevice = 1"), 2);
    EXPECT_EQ(Logged("<= TLIOLock ret=0"), 2);
    EXPECT_EQ(Logged("=> TLIOUnlock -------> HDevice = 1"), 3);
    EXPECT_EQ(Logged("<= TLIOUnlock ret=0"), 3);

    // A lost device: the bracket opens it again, or reports why it cannot.
    scanner.DropLinks();
    EXPECT_EQ(TLIOLock(0, &hDevice), 0);
    EXPECT_EQ(TLDeviceStatus(0, &hDevice), 0);
    scanner.SetPresent(false);
    EXPECT_EQ(TLIOLock(0, &hDevice), TL_STATUS_NO_SCANNER);
    EXPECT_EQ(item->lLastStatus, TL_STATUS_NO_SCANNER);
    EXPECT_EQ(TLIOUnlock(0, &hDevice), 0);
}

TEST_F(PassThroughTest, UnknownHandlesNullPointersAndOpenJobs) {
    std::array<u8, 12> read = Command(emu::kOpRead, 0x9D, 7);
    Bytes data(7, 0);
    Bytes status(3, 0);
    const TL_SCSI_PASSTHROUGH phases = Phases(12, data.data(), 7, TL_USBIO_BULK_IN, status.data(), 3);
    for (u32* handle : {static_cast<u32*>(nullptr), new u32(9)}) {
        const long expected = handle == nullptr ? TL_STATUS_PARAMETER_ERROR : TL_STATUS_NO_SCANNER;
        EXPECT_EQ(TLSCSICommand(0, handle, read.data(), phases), expected);
        EXPECT_EQ(TLUSBBypass(0, handle, Bulk(0, 12), read.data()), expected);
        EXPECT_EQ(TLIOLock(0, handle), expected);
        EXPECT_EQ(TLIOUnlock(0, handle), expected);
        delete handle;
    }
    EXPECT_EQ(Commands(), std::vector<std::string>{});

    // A job's device-read thread owns the connection: no raw transfer then.
    for (int flag = 0; flag < 2; ++flag) {
        (flag == 0 ? item->blJobStarted : item->blJobInProgress) = 1;
        EXPECT_EQ(TLSCSICommand(0, &hDevice, read.data(), phases), TL_STATUS_SCANNER_BUSY);
        EXPECT_EQ(TLUSBBypass(0, &hDevice, Bulk(0, 12), read.data()), TL_STATUS_SCANNER_BUSY);
        EXPECT_EQ(TLIOLock(0, &hDevice), TL_STATUS_SCANNER_BUSY);
        EXPECT_EQ(TLIOUnlock(0, &hDevice), 0);
        item->blJobStarted = 0;
        item->blJobInProgress = 0;
    }
    EXPECT_EQ(Commands(), std::vector<std::string>{});

    TLTerminateDriver();
    EXPECT_EQ(TLIOLock(0, &hDevice), TL_STATUS_NO_SCANNER);
    EXPECT_EQ(TLIOUnlock(0, &hDevice), TL_STATUS_NO_SCANNER);
}

} // namespace
