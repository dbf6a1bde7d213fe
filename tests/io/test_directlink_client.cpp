// The direct link's socket client against the emulated scanner's network
// peer: the greeting check, the bytes of the headers, split bulk-in, large
// bulk-out to a slow reader, and a peer that breaks off or answers out of
// turn.
#include <array>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "QMClient_DirectLink.h"
#include "io/DirectLinkSupport.h"

using emu::Bytes;
using emu::CEmuNetFault;
using emu::CEmuNetRequest;
using emu::EEmuNetFault;

namespace {

constexpr u16 kVid = 0x04A5;
constexpr u16 kPid = 0x001B;

// A command block of the device's command set with the fixture's id.
std::array<u8, 12> Block(u8 opcode, u16 dataType, u32 length) {
    std::array<u8, 12> b{};
    b[0] = opcode;
    b[1] = NetPeerTest::kCtrlId >> 8;
    b[2] = NetPeerTest::kCtrlId & 0xFF;
    if (opcode == emu::kOpInquiry) {
        b[9] = static_cast<u8>(length >> 8);
        b[10] = static_cast<u8>(length);
        return b;
    }
    b[3] = static_cast<u8>(dataType >> 8);
    b[4] = static_cast<u8>(dataType);
    emu::SetBe32(&b[7], length);
    return b;
}

// ---- the greeting ----

struct GreetingCase {
    const char* szWhat;
    std::string szGreeting;
    const char* szSerial; // the expected serial
    i32 lResult;
    int iStatus; // the logged status of a refusal; 0 for an accepted greeting
};

// A serial that makes the identity greeting exactly 125 characters long.
const std::string kLongSerial(125 - 7, 'Q');

const GreetingCase kGreetings[] = {
    {"busy", "BUSY", "SN01", 0, 6},
    {"busy in small letters", "busy", "SN01", 0, 6},
    {"busy with a suffix, any case", "busy_3", "SN01", 0, 6},
    {"busy with an empty suffix", "BUSY_", "SN01", 0, 6},
    {"busy run on is no busy", "BUSYX", "SN01", 0, 4},
    {"real device plugged in", "HAVEREALDEVICEPLUGIN", "SN01", 0, 7},
    {"real device plugged in, small letters", "haverealdeviceplugin", "SN01", 0, 7},
    {"real device plugged in, run on", "HAVEREALDEVICEPLUGIN2", "SN01", 0, 4},
    {"no device", "NODEVICE", "SN01", 0, 5},
    {"no device, mixed case", "NoDevice", "SN01", 0, 5},
    {"the identity, serial in another case", "4A5&1B&sn01", "SN01", 1, 0},
    {"the identity in small letters", "4a5&1b&SN01", "SN01", 1, 0},
    {"the identity with 0x prefixes", "0x4a5&0x1b&SN01", "SN01", 1, 0},
    {"the identity, serial ends at white space", "4a5&1b&SN01 rest", "SN01", 1, 0},
    {"another vendor id", "4A6&1B&SN01", "SN01", 0, 4},
    {"vendor id beyond 16 bits", "104A5&1B&SN01", "SN01", 0, 4},
    {"another product id", "4A5&1C&SN01", "SN01", 0, 4},
    {"another serial", "4A5&1B&SN02", "SN01", 0, 4},
    {"a longer serial", "4A5&1B&SN011", "SN01", 0, 4},
    {"a shorter serial", "4A5&1B&SN0", "SN01", 0, 4},
    {"no serial", "4A5&1B&", "SN01", 0, 4},
    {"no separator", "4A5-1B-SN01", "SN01", 0, 4},
    {"not hexadecimal", "G4A5&1B&SN01", "SN01", 0, 4},
    {"126 characters are judged on the first 125", "4a5&1b&" + kLongSerial + "X", kLongSerial.c_str(), 1, 0},
};

class DirectLinkGreeting : public NetPeerTest {};

// One client meets every greeting in turn: a refused Connect closes its own
// socket, and a new Connect closes an accepted one first, so that the
// table costs one client and one second.
TEST_F(DirectLinkGreeting, EachGreetingIsJudgedAsTheTableSays) {
    LogCapture log;
    CQMClient_DIRECTLINK client;
    for (const GreetingCase& c : kGreetings) {
        SCOPED_TRACE(c.szWhat);
        peer.GreetWith(c.szGreeting);
        log.Take();
        EXPECT_EQ(client.Connect("127.0.0.1", peer.Port(), kVid, kPid, c.szSerial, 3), c.lResult);
        std::vector<std::string> lines = log.Take();
        if (c.lResult == 1) {
            EXPECT_GE(client.lSocket, 0);
            EXPECT_TRUE(LogCapture::Has(lines, " NetLink check pass!")) << Joined(lines);
        } else {
            EXPECT_EQ(client.lSocket, -1);
            EXPECT_TRUE(LogCapture::Has(lines, "status = " + std::to_string(c.iStatus))) << Joined(lines);
            // The refusal's reason, for a host that lists no device.
            const char* reason = c.iStatus == 6   ? "the device is busy"
                                 : c.iStatus == 7 ? "the device is plugged in at the peer"
                                 : c.iStatus == 5 ? "the peer has no device"
                                                  : "the peer is not the listed device";
            EXPECT_TRUE(LogCapture::Has(lines, " connection to 127.0.0.1:" + std::to_string(peer.Port()) +
                                                   " refused: " + reason))
                << Joined(lines);
        }
        bool failLine = LogCapture::Has(lines, " NetLink check fail!! = " + c.szGreeting.substr(0, 125));
        EXPECT_EQ(failLine, c.iStatus == 4) << Joined(lines);
    }
    EXPECT_EQ(peer.Connections(), std::size(kGreetings));
}

TEST_F(DirectLinkGreeting, APeerThatSaysNothingIsGivenUpAfterThreeSeconds) {
    LogCapture log;
    peer.StaySilent();
    CQMClient_DIRECTLINK client;
    EXPECT_EQ(client.Connect("127.0.0.1", peer.Port(), kVid, kPid, "SN01", 3), 0);
    EXPECT_EQ(client.lSocket, -1);
    EXPECT_TRUE(log.Has("timeout!!")) << Joined(log.Lines());
    EXPECT_TRUE(log.Has(" no greeting from 127.0.0.1:" + std::to_string(peer.Port()) + " within 3000 ms"))
        << Joined(log.Lines());
}

TEST_F(DirectLinkGreeting, NoListenerIsAConnectError) {
    // A port that was free a moment ago: the peer stops listening on it.
    u16 port = peer.Port();
    peer.Stop();
    LogCapture log;
    CQMClient_DIRECTLINK client;
    EXPECT_EQ(client.Connect("127.0.0.1", port, kVid, kPid, "SN01", 3), 0);
    EXPECT_EQ(client.lSocket, -1);
    std::vector<std::string> lines = log.Lines();
    bool refused = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("connect error: ", 0) == 0 || l == "status = 4";
    });
    EXPECT_TRUE(refused) << Joined(lines);
    // Refused at once or when the greeting is awaited, the log says so.
    const std::string at = " connection to 127.0.0.1:" + std::to_string(port) + " refused: ";
    EXPECT_TRUE(LogCapture::Has(lines, at + "Connection refused") || LogCapture::Has(lines, at + "no greeting"))
        << Joined(lines);
}

// ---- framed transfers over one connection ----

// A client connected to the peer with the scanner's identity and its
// endpoints (bulk-in 1, bulk-out 2, interrupt-in 3).
class DirectLinkClient : public NetPeerTest {
protected:
    void SetUp() override {
        NetPeerTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        Connect();
    }

    void Connect() {
        emu::CEmuIdentity id = scanner.State().identity;
        ASSERT_EQ(client.Connect("127.0.0.1", peer.Port(), id.wVendorId, id.wProductId, id.szSerial.c_str(), 3),
                  1);
        client.SetEndpointAddress(1, 2, 3);
    }

    // Sends the command, moves the data phase, reads the status; true when
    // every transfer went and the status is good.
    bool Exchange(const std::array<u8, 12>& block, u8* data, u32 inLength, u32 outLength) {
        std::array<u8, 12> b = block;
        if (client.Io(QMIO_CONTROL_OUT, b.data(), 12) != 1) {
            return false;
        }
        if (inLength > 0 && client.Io(QMIO_BULK_IN, data, inLength) != 1) {
            return false;
        }
        if (outLength > 0 && client.Io(QMIO_BULK_OUT, data, outLength) != 1) {
            return false;
        }
        u8 status[3] = {};
        return client.Io(QMIO_BULK_IN, status, 3) == 1 && status[0] == (kCtrlId >> 8) &&
               status[1] == (kCtrlId & 0xFF) && status[2] == 0;
    }

    CQMClient_DIRECTLINK client;
};

TEST_F(DirectLinkClient, TheFirstHeaderOfANewClientIsOnTheWireAsSpelledOut) {
    const Bytes golden = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x04, 0x00, 0x00,
                          0x00, 0x00, 0x0C, 0x00};
    u8 head[5] = {};
    ASSERT_TRUE(Exchange(Block(emu::kOpInquiry, 0, 5), head, 5, 0));

    std::vector<CEmuNetRequest> requests = peer.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(Bytes(requests[0].bRaw.begin(), requests[0].bRaw.end()), golden);
    // The command went as the 12 bytes after the header; the data and the
    // status came with bulk-in requests on endpoint 1.
    ASSERT_EQ(scanner.CommandLog().size(), 1u);
    EXPECT_EQ(scanner.CommandLog()[0].bBlock, Block(emu::kOpInquiry, 0, 5));
    Bytes inquiry = scanner.State().inquiry;
    EXPECT_EQ(Bytes(head, head + 5), Bytes(inquiry.begin(), inquiry.begin() + 5));
    for (u32 i = 1; i < 3; ++i) {
        EXPECT_EQ(requests[i].dwSeqnum, i + 1);
        EXPECT_EQ(requests[i].wUrbFunction, emu::kUrbBulkOrInterrupt);
        EXPECT_EQ(requests[i].dwDirection, 1u);
        EXPECT_EQ(requests[i].dwEp, 1u);
        EXPECT_EQ(Bytes(requests[i].bSetup.begin(), requests[i].bSetup.end()),
                  Bytes(golden.begin() + 44, golden.end()));
    }
    EXPECT_EQ(requests[1].dwLength, 5u);
    EXPECT_EQ(requests[2].dwLength, 3u);
}

TEST_F(DirectLinkClient, BulkInIsSplitIntoPiecesOfTheMaximumWithConsecutiveSequenceNumbers) {
    LogCapture log;
    const Bytes image = Pattern(300000, 7);
    scanner.SetReadBlock(0, image);
    client.dwMaxTransferSize = 131072;
    // A bulk-in of 0 bytes asks for nothing at all.
    EXPECT_EQ(client.Io(QMIO_BULK_IN, nullptr, 0), 1);

    Bytes got(image.size());
    ASSERT_TRUE(Exchange(Block(emu::kOpRead, 0, 300000), got.data(), 300000, 0));
    EXPECT_EQ(got, image);

    std::vector<CEmuNetRequest> in = RequestsOf(emu::kUrbBulkOrInterrupt);
    ASSERT_EQ(in.size(), 4u);
    const u32 pieces[] = {131072, 131072, 37856, 3};
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(in[i].dwLength, pieces[i]);
        EXPECT_EQ(in[i].dwSeqnum, i + 2); // the command took 1
        EXPECT_EQ(in[i].dwEp, 1u);
    }
    std::vector<std::string> lines = log.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), " change transfer to = 131072"), 2);
    EXPECT_TRUE(LogCapture::Has(lines, " change transfer to = 37856"));
    EXPECT_TRUE(LogCapture::Has(lines, " change transfer to = 3"));
}

TEST_F(DirectLinkClient, AReplyWithAnotherSequenceNumberFailsItsTransferAndLeavesTheLinkInStep) {
    LogCapture log;
    const Bytes image = Pattern(300000, 9);
    scanner.SetReadBlock(0, image);
    client.dwMaxTransferSize = 131072;

    // The reply to a command.
    peer.InjectFault({EEmuNetFault::WrongSeqnum, emu::kUrbVendorDevice, 1});
    std::array<u8, 12> inquiry = Block(emu::kOpInquiry, 0, 5);
    EXPECT_EQ(client.Io(QMIO_CONTROL_OUT, inquiry.data(), 12), 0);
    EXPECT_TRUE(log.Has("error receive wrong seqnum"));

    // The reply to the second piece of a split bulk-in: the transfer fails
    // there and asks for no further piece.
    peer.InjectFault({EEmuNetFault::WrongSeqnum, emu::kUrbBulkOrInterrupt, 2});
    std::array<u8, 12> read = Block(emu::kOpRead, 0, 300000);
    ASSERT_EQ(client.Io(QMIO_CONTROL_OUT, read.data(), 12), 1);
    peer.ClearRequests();
    Bytes got(image.size());
    EXPECT_EQ(client.Io(QMIO_BULK_IN, got.data(), 300000), 0);
    EXPECT_EQ(RequestsOf(emu::kUrbBulkOrInterrupt).size(), 2u);

    // Each refused reply was read whole: the next exchange is in step.
    u8 head[5] = {};
    ASSERT_TRUE(Exchange(inquiry, head, 5, 0));
    EXPECT_EQ(head[3], scanner.State().inquiry[3]);
    EXPECT_EQ(head[4], scanner.State().inquiry[4]);
}

TEST_F(DirectLinkClient, APeerThatClosesInTheMiddleOfAReplyEndsTheReadAtOnce) {
    LogCapture log;
    scanner.SetReadBlock(0, Pattern(300000, 3));
    client.dwMaxTransferSize = 131072;
    peer.InjectFault({EEmuNetFault::CloseMidFrame, emu::kUrbBulkOrInterrupt, 2});
    std::array<u8, 12> read = Block(emu::kOpRead, 0, 300000);
    ASSERT_EQ(client.Io(QMIO_CONTROL_OUT, read.data(), 12), 1);
    Bytes got(300000);
    EXPECT_EQ(client.Io(QMIO_BULK_IN, got.data(), 300000), 0);
    std::vector<std::string> lines = log.Lines();
    EXPECT_TRUE(LogCapture::Has(lines, " connection closed by peer")) << Joined(lines);
    EXPECT_FALSE(LogCapture::Has(lines, " select timeout")) << Joined(lines);
    // The connection is gone: the next transfer fails too, without a signal
    // that would end the process.
    std::array<u8, 12> inquiry = Block(emu::kOpInquiry, 0, 5);
    EXPECT_EQ(client.Io(QMIO_CONTROL_OUT, inquiry.data(), 12), 0);
}

TEST_F(DirectLinkClient, AReplyThatTricklesInFailsAtTheTransfersDeadline) {
    LogCapture log;
    // Each byte comes well within the wait for data, the whole reply not
    // within the transfer's deadline.
    client.dwTransferWaitMs = 300;
    peer.InjectFault({EEmuNetFault::SlowAnswer, emu::kUrbVendorDevice, 1, 20});
    std::array<u8, 12> inquiry = Block(emu::kOpInquiry, 0, 5);
    EXPECT_EQ(client.Io(QMIO_CONTROL_OUT, inquiry.data(), 12), 0);
    EXPECT_TRUE(log.Has(" select timeout")) << Joined(log.Lines());
}

class DirectLinkSlowReader : public DirectLinkClient {
protected:
    void SetUp() override {
        peer.SetSlowReader(true);
        DirectLinkClient::SetUp();
    }
};

TEST_F(DirectLinkSlowReader, EightMegabytesGoOutWhileThePeerReadsSlowly) {
    constexpr u32 kLength = 8u << 20;
    Bytes received;
    scanner.RegisterHandler(emu::kOpSend, emu::EPhase::Out, 0,
                            [&received](const emu::CEmuCommand& c, emu::CEmuState&, emu::CEmuReply&) {
                                received = c.out;
                            });
    Bytes data = Pattern(kLength, 11);
    ASSERT_TRUE(Exchange(Block(emu::kOpSend, 0, kLength), data.data(), 0, kLength));
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);
    std::vector<CEmuNetRequest> out = RequestsOf(emu::kUrbBulkOrInterrupt);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].dwDirection, 0u);
    EXPECT_EQ(out[0].dwEp, 2u);
    EXPECT_EQ(out[0].dwLength, kLength);
}

// ---- the free functions ----

TEST(DirectLinkHeader, ConversionTurnsEveryFieldButTheReservedAndSetupBytes) {
    usbip_header h;
    u8* bytes = reinterpret_cast<u8*>(&h);
    std::iota(bytes, bytes + sizeof h, 1);
    h.command = 3;
    usbip_header original = h;
    ASSERT_EQ(usbip_header_correct_endian(&h, true), 0);
    const u8* after = reinterpret_cast<const u8*>(&h);
    const u8* before = reinterpret_cast<const u8*>(&original);
    // Offsets 0-19 and 24-43 in 4-byte fields, 20-21 swapped, 22-23 and
    // 44-51 as they stand.
    auto reversedField = [&](std::size_t at, std::size_t width) {
        for (std::size_t i = 0; i < width; ++i) {
            if (after[at + i] != before[at + width - 1 - i]) {
                return false;
            }
        }
        return true;
    };
    for (std::size_t at = 0; at < 20; at += 4) {
        EXPECT_TRUE(reversedField(at, 4)) << "offset " << at;
    }
    EXPECT_TRUE(reversedField(20, 2));
    EXPECT_EQ(std::memcmp(after + 22, before + 22, 2), 0);
    for (std::size_t at = 24; at < 44; at += 4) {
        EXPECT_TRUE(reversedField(at, 4)) << "offset " << at;
    }
    EXPECT_EQ(std::memcmp(after + 44, before + 44, 8), 0);
    // Received: the command is read after the conversion; back to the start.
    ASSERT_EQ(usbip_header_correct_endian(&h, false), 0);
    EXPECT_EQ(std::memcmp(&h, &original, sizeof h), 0);
}

TEST(DirectLinkHeader, AnUnknownCommandConvertsOnlyTheFirstTwentyTwoBytes) {
    LogCapture log;
    usbip_header h;
    u8* bytes = reinterpret_cast<u8*>(&h);
    std::iota(bytes, bytes + sizeof h, 1);
    h.command = 2;
    usbip_header original = h;
    EXPECT_EQ(usbip_header_correct_endian(&h, true), -1);
    EXPECT_EQ(h.command, 0x02000000u);
    EXPECT_NE(std::memcmp(&h, &original, 22), 0);
    EXPECT_EQ(std::memcmp(bytes + 22, reinterpret_cast<u8*>(&original) + 22, 30), 0);
    EXPECT_TRUE(log.Has("unknown command in pdu header: 2"));
}

TEST(DirectLinkHeader, IsochronousDescriptorsHaveTheirFourFieldsTurned) {
    u8 d[32];
    std::iota(d, d + 32, 0);
    fix_iso_desc_endian(d, 2);
    for (u32 i = 0; i < 32; ++i) {
        EXPECT_EQ(d[i], (i & ~3u) + 3 - (i & 3u)) << i;
    }
}

} // namespace
