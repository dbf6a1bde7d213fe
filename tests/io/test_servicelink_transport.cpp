// The local service link against the emulated scanner behind the test
// sharing service: the listing from the device file, commands carried
// through the queues and segments, the buttons, and a service that answers
// with errors, late, wrongly or not at all.
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "io/IoFixture.h"
#include "io/ServiceLinkSupport.h"
#include "tlstatus.h"

using emu::Bytes;
using emu::CEmuServiceFault;
using emu::CEmuServiceRequest;
using emu::EEmuServiceFault;

namespace {

constexpr u16 kRawData = 0x9A; // read without the controller id in its data

std::vector<u32> Lengths(const std::vector<CEmuServiceRequest>& requests) {
    std::vector<u32> out;
    for (const CEmuServiceRequest& r : requests) {
        out.push_back(r.dwLength);
    }
    return out;
}

// ---- the listing ----

class ServiceLinkListing : public ServiceLinkWithoutService {};

TEST_F(ServiceLinkListing, ListsTheDeviceOfTheFileWithoutTraffic) {
    LogCapture log;
    emu::CEmuDeviceFile file = peer.DeviceFile();
    file.wPort = 7000;
    file.iDeviceType = 1; // read, not used
    ASSERT_TRUE(home.Write(file));
    TlDrvDeviceInformation* list = nullptr;
    u32 count = 0;
    CQMIO::GetDeviceList(&list, &count);
    ASSERT_EQ(count, 1u) << Joined(log.Lines());
    ASSERT_NE(list, nullptr);
    const TlDrvDeviceInformation& r = list[0];
    emu::CEmuIdentity id = scanner.State().identity;
    EXPECT_EQ(r.dwInterfaceKind, 0xF01u);
    EXPECT_EQ(r.wVID, id.wVendorId);
    EXPECT_EQ(r.wPID, id.wProductId);
    EXPECT_STREQ(r.szVendorName, id.szVendor.c_str());
    EXPECT_STREQ(r.szModelName, id.szProduct.c_str());
    EXPECT_STREQ(r.szSerialNumber, id.szSerial.c_str());
    EXPECT_STREQ(r.szLinkAddress, "127.0.0.1");
    EXPECT_EQ(r.wLinkPort, 7000);
    EXPECT_EQ(r.dwMaxTransferSize, 0u);
    EXPECT_EQ(r.bBulkInEndpoint | r.bBulkOutEndpoint | r.bInterruptInEndpoint, 0);
    EXPECT_STREQ(r.szDeviceName, "");
    char lockPath[600];
    std::snprintf(lockPath, sizeof lockPath, "/private/tmp/.lockfile_%04X%04X%s", id.wVendorId, id.wProductId,
                  id.szSerial.c_str());
    EXPECT_STREQ(r.szLockFilePath, lockPath);
    delete[] list;

    EXPECT_TRUE(log.Has("=>CQMIO::GetDeviceList"));
    EXPECT_TRUE(log.Has("<=CQMIO::GetDeviceList ret=1"));
    EXPECT_TRUE(log.Has(" device info QM Port = 7000"));
    // Listing sets up nothing of the link.
    EXPECT_FALSE(SegmentExists("QMRServiceSHM_BulkIn"));
    EXPECT_FALSE(QueueExists(home.Path(), 'M'));
}

TEST_F(ServiceLinkListing, WithoutTheDeviceFileOrHomeNothingIsListedOrCreated) {
    LogCapture log;
    // A record as an earlier listing gave it; the file is gone since.
    TlDrvDeviceInformation old{};
    TlDrvDeviceInformation* list = &old;
    u32 count = 5;
    old.dwInterfaceKind = kTlInterfaceVirtual;
    ASSERT_EQ(unlink(emu::DeviceFilePath(home.Path()).c_str()), 0);
    CQMIO::GetDeviceList(&list, &count);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(count, 0u);
    // Without the file the queues have no key.
    EXPECT_EQ(CQMIO::Create(&old), nullptr);
    EXPECT_TRUE(log.Has("<=CQMIO::InitializeDevice ret=0"));

    ASSERT_TRUE(home.Write(peer.DeviceFile()));
    std::string saved = home.Path();
    unsetenv("HOME");
    count = 5;
    CQMIO::GetDeviceList(&list, &count);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(CQMIO::Create(&old), nullptr);
    setenv("HOME", saved.c_str(), 1);
    EXPECT_TRUE(log.Has(" can't find HOME path !!"));
    EXPECT_FALSE(SegmentExists("QMRServiceSHM_ControlIn"));
}

// ---- commands ----

class ServiceLinkTransport : public ServicePeerTest {};

TEST_F(ServiceLinkTransport, CarriesTheCommandProtocolThroughTheService) {
    LogCapture log;
    std::unique_ptr<CQMIO> io = Open();
    ASSERT_NE(io, nullptr) << Joined(log.Lines());
    EXPECT_TRUE(log.Has("<=CQMIO::InitializeDevice ret=1"));
    EXPECT_EQ(std::memcmp(&io->DeviceInformation, &record, sizeof record), 0);

    // Inquiry in its two steps; the command goes in its segment with the
    // vendor request's setup bytes in the request.
    Bytes inquiry = scanner.State().inquiry;
    Bytes got(inquiry.size());
    ASSERT_TRUE(io->Inquiry(got.data(), static_cast<u32>(got.size())));
    EXPECT_EQ(got, inquiry);
    std::vector<CEmuServiceRequest> commands = RequestsOf(emu::kServiceControlOut);
    ASSERT_EQ(commands.size(), 2u);
    const Bytes head = {0xE2, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 5, 0};
    EXPECT_EQ(commands[0].data, head);
    EXPECT_EQ(Bytes(commands[0].bPayload.begin() + 8, commands[0].bPayload.end()),
              Bytes({0x40, 0x04, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x00}));
    EXPECT_TRUE(log.Has("=>CQMIO::DoIo  cmd=0xE2  12  34  00  00  00  00  00  00  00  05  00"))
        << Joined(log.Lines());
    EXPECT_TRUE(log.Has("<=CQMIO::DoIo ret=1"));
    EXPECT_TRUE(log.Has("IO receieve status 3 bytes"));

    // A data-in of 300,000 bytes comes in chunks of the segment, then the
    // status; each request under its segment's lock.
    Bytes block = Pattern(300000, 7);
    scanner.SetReadBlock(kRawData, block);
    peer.ClearRequests();
    Bytes data(block.size());
    ASSERT_TRUE(io->Read(data.data(), static_cast<u32>(data.size()), kRawData));
    EXPECT_EQ(data, block);
    std::vector<CEmuServiceRequest> in = RequestsOf(emu::kServiceBulkIn);
    EXPECT_EQ(Lengths(in), std::vector<u32>({131072, 131072, 37856, 3}));
    for (const CEmuServiceRequest& r : peer.Requests()) {
        EXPECT_TRUE(r.blLocked) << "request of type " << r.lType;
    }

    // A data-out longer than its segment goes in chunks, none of it lost.
    scanner.RegisterHandler(emu::kOpSend, emu::EPhase::Out, 0x85,
                            [](const emu::CEmuCommand&, emu::CEmuState&, emu::CEmuReply&) {});
    Bytes sent = Pattern(200000, 11);
    peer.ClearRequests();
    ASSERT_TRUE(io->Send(sent.data(), static_cast<u32>(sent.size()), 0x85));
    EXPECT_EQ(scanner.CommandLog().back().data, sent);
    std::vector<CEmuServiceRequest> out = RequestsOf(emu::kServiceBulkOut);
    EXPECT_EQ(Lengths(out), std::vector<u32>({131072, 200000 - 131072}));
    EXPECT_TRUE(log.Has("send data size = 68928"));

    // A check condition is followed by request sense.
    ExpectCheckConditionIsSensed(*io, scanner);

    // Closing keeps the client: the link still carries commands.
    ASSERT_TRUE(io->TerminateDevice());
    EXPECT_NE(io->pClient, nullptr);
    u8 five[5] = {};
    EXPECT_TRUE(io->Inquiry(five, sizeof five));
}

TEST_F(ServiceLinkTransport, AShortChunkIsFollowedFromWhereItEnded) {
    LogCapture log;
    std::unique_ptr<CQMIO> io = Open();
    ASSERT_NE(io, nullptr);
    Bytes block = Pattern(300000, 3);
    scanner.SetReadBlock(kRawData, block);
    peer.InjectFault({EEmuServiceFault::ShortData, emu::kServiceBulkIn, 1, 100});
    peer.ClearRequests();
    Bytes data(block.size());
    ASSERT_TRUE(io->Read(data.data(), static_cast<u32>(data.size()), kRawData));
    EXPECT_EQ(data, block);
    EXPECT_EQ(Lengths(RequestsOf(emu::kServiceBulkIn)), std::vector<u32>({131072, 131072, 131072, 37756, 3}));
    EXPECT_TRUE(log.Has("loop receive data size = 100"));
}

TEST_F(ServiceLinkTransport, ADataPendingReplyIsAskedAgainAtOnce) {
    LogCapture log;
    std::unique_ptr<CQMIO> io = Open();
    ASSERT_NE(io, nullptr);
    Bytes block = Pattern(1000, 5);
    scanner.SetReadBlock(kRawData, block);
    peer.InjectFault({EEmuServiceFault::Pending, emu::kServiceBulkIn, 1, 0});
    peer.InjectFault({EEmuServiceFault::Pending, emu::kServiceBulkIn, 2, 0});
    peer.ClearRequests();
    Bytes data(block.size());
    ASSERT_TRUE(io->Read(data.data(), static_cast<u32>(data.size()), kRawData));
    EXPECT_EQ(data, block);
    // Two pending replies, the data, then the status.
    EXPECT_EQ(Lengths(RequestsOf(emu::kServiceBulkIn)), std::vector<u32>({1000, 1000, 1000, 3}));
    EXPECT_TRUE(log.Has("data is pending..."));
}

// A service fault on one request of a command, and what the driver logs.
struct FaultCase {
    const char* szWhat;
    CEmuServiceFault fault;
    const char* szLine;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.szWhat;
}

const FaultCase kFaults[] = {
    {"an error status to the command",
     {EEmuServiceFault::Status, emu::kServiceControlOut, 1, 0x1234},
     "return status = 4660"},
    {"an error status to the data-in",
     {EEmuServiceFault::Status, emu::kServiceBulkIn, 1, 7},
     "return status = 7"},
    {"an error status to the status read",
     {EEmuServiceFault::Status, emu::kServiceBulkIn, 2, 0x80000000},
     "return status = -2147483648"},
    {"an error status to the data-out",
     {EEmuServiceFault::Status, emu::kServiceBulkOut, 1, 1},
     "return status = 1"},
    {"no reply to the command",
     {EEmuServiceFault::NoReply, emu::kServiceControlOut, 1, 0},
     "DoIo: Write command error"},
    {"no reply to the data-in",
     {EEmuServiceFault::NoReply, emu::kServiceBulkIn, 1, 0},
     "DoIo : Read data error"},
    {"no reply to the data-out",
     {EEmuServiceFault::NoReply, emu::kServiceBulkOut, 1, 0},
     " DoIO: Write data error"},
    {"more data-in than was asked for",
     {EEmuServiceFault::LongData, emu::kServiceBulkIn, 1, 1},
     "loop receive data size = 101"},
    {"a status reply longer than the status",
     {EEmuServiceFault::LongData, emu::kServiceBulkIn, 2, 200000},
     "DoIO: Read status from error"},
    {"a done reply without data",
     {EEmuServiceFault::ShortData, emu::kServiceBulkIn, 1, 0},
     " reply of 0 bytes to a request of 100, transfer failed"},
    {"data pending beyond the time-out",
     {EEmuServiceFault::PendingFor, emu::kServiceBulkIn, 1, 3000},
     " no data within 1000 ms, transfer failed"},
};

class ServiceLinkFaults : public ServicePeerTest, public ::testing::WithParamInterface<FaultCase> {};

// Each command reads 100 bytes or sends 100 bytes, by the fault's request,
// with an I/O time-out of one second.
TEST_P(ServiceLinkFaults, FailTheCommandWithoutTouchingMoreThanItsBuffer) {
    const FaultCase& c = GetParam();
    LogCapture log;
    std::unique_ptr<CQMIO> io = Open();
    ASSERT_NE(io, nullptr);
    io->SetIOTimeout(1);
    scanner.SetReadBlock(kRawData, Pattern(100, 1));
    scanner.RegisterHandler(emu::kOpSend, emu::EPhase::Out, 0x85,
                            [](const emu::CEmuCommand&, emu::CEmuState&, emu::CEmuReply&) {});
    peer.InjectFault(c.fault);
    // The buffer lies inside guard bytes.
    Bytes buffer(300, 0xEE);
    u8* data = buffer.data() + 100;
    bool ok =
        c.fault.lType == emu::kServiceBulkOut ? io->Send(data, 100, 0x85) : io->Read(data, 100, kRawData);
    EXPECT_FALSE(ok);
    EXPECT_EQ(io->lLastStatus, TL_STATUS_SYSTEM_ERROR);
    EXPECT_TRUE(log.Has(c.szLine)) << Joined(log.Lines());
    EXPECT_TRUE(log.Has("<=CQMIO::DoIo ret=0"));
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 100), Bytes(100, 0xEE));
    EXPECT_EQ(Bytes(buffer.begin() + 200, buffer.end()), Bytes(100, 0xEE));

    // The next access bracket sets the link up again, and the next command
    // goes through.
    EXPECT_FALSE(io->CheckDevice());
    ASSERT_TRUE(io->IoLockStart());
    u8 five[5] = {};
    EXPECT_TRUE(io->Inquiry(five, sizeof five)) << Joined(log.Lines());
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceLinkFaults, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return CaseName(info.param.szWhat); });

TEST_F(ServiceLinkTransport, AReplyThatComesTooLateIsNotTakenForTheNextOne) {
    std::unique_ptr<CQMIO> io = Open();
    ASSERT_NE(io, nullptr);
    Bytes first = Pattern(5000, 1);
    scanner.SetReadBlock(kRawData, first);
    // The data-in reply comes after the driver gave up on it.
    peer.InjectFault({EEmuServiceFault::LateReply, emu::kServiceBulkIn, 1, 2 * kShortReplyWaitMs});
    Bytes data(first.size());
    EXPECT_FALSE(io->Read(data.data(), static_cast<u32>(data.size()), kRawData));
    AwaitReplies(2); // the command's and the late one

    Bytes second = Pattern(5000, 2);
    scanner.SetReadBlock(kRawData, second);
    ASSERT_TRUE(io->Read(data.data(), static_cast<u32>(data.size()), kRawData));
    EXPECT_EQ(data, second);
    u8 five[5] = {};
    EXPECT_TRUE(io->Inquiry(five, sizeof five));
}

TEST_F(ServiceLinkTransport, AServiceThatWentAwayFailsEveryTransferAtOnce) {
    LogCapture log;
    std::unique_ptr<CQMIO> io = Open();
    ASSERT_NE(io, nullptr);
    io->pClient->dwReplyWaitMs = kQMReplyWaitMs; // a failure must not be the time-out
    u8 five[5] = {};
    ASSERT_TRUE(io->Inquiry(five, sizeof five));
    peer.Stop();
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(io->Inquiry(five, sizeof five));
    EXPECT_EQ(io->lLastStatus, TL_STATUS_SYSTEM_ERROR);
    u8 buttons[8];
    EXPECT_FALSE(io->GetButtonStatus(buttons));
    EXPECT_EQ(io->lLastStatus, TL_STATUS_SYSTEM_ERROR);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    bool sendFailed = false;
    for (const std::string& line : log.Lines()) {
        sendFailed |= line.rfind("msgsnd: ", 0) == 0;
    }
    EXPECT_TRUE(sendFailed) << Joined(log.Lines());
}

// ---- buttons ----

TEST_F(ServiceLinkTransport, ButtonsComeFromTheRequestThatIsStillOutstanding) {
    LogCapture log;
    std::unique_ptr<CQMIO> io = Open();
    ASSERT_NE(io, nullptr);
    // No event yet: the service answers data pending.
    u8 buttons[8];
    std::memset(buttons, 0xEE, sizeof buttons);
    ASSERT_TRUE(io->GetButtonStatus(buttons));
    EXPECT_EQ(Bytes(buttons, buttons + 8), Bytes(8, 0));
    std::vector<CEmuServiceRequest> asked = RequestsOf(emu::kServiceInterruptIn);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].bWait, 1);
    EXPECT_EQ(asked[0].dwLength, 8u);
    EXPECT_TRUE(asked[0].blLocked);
    EXPECT_EQ(io->pClient->bPending, 1);

    // The event answers the request still outstanding: no new request.
    scanner.PressButtons({1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_TRUE(io->GetButtonStatus(buttons));
    EXPECT_EQ(Bytes(buttons, buttons + 8), Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(RequestsOf(emu::kServiceInterruptIn).size(), 1u);
    EXPECT_EQ(io->pClient->bPending, 0);

    // With an event queued the next request is answered at once.
    scanner.PressButtons({9, 0, 0, 0, 0, 0, 0, 1});
    ASSERT_TRUE(io->GetButtonStatus(buttons));
    EXPECT_EQ(Bytes(buttons, buttons + 8), Bytes({9, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(RequestsOf(emu::kServiceInterruptIn).size(), 2u);
    EXPECT_TRUE(log.Has("<=CQMIO::GetButtonStatus ret=1"));
}

TEST_F(ServiceLinkTransport, ButtonsWithoutAReplyWithinTheSecondReadAsZero) {
    LogCapture log;
    std::unique_ptr<CQMIO> io = Open();
    ASSERT_NE(io, nullptr);
    peer.InjectFault({EEmuServiceFault::NoReply, emu::kServiceInterruptIn, 1, 0});
    u8 buttons[8];
    std::memset(buttons, 0xEE, sizeof buttons);
    ASSERT_TRUE(io->GetButtonStatus(buttons));
    EXPECT_EQ(Bytes(buttons, buttons + 8), Bytes(8, 0));
    EXPECT_TRUE(log.Has(" 1 sec timeout..."));
    // A time-out leaves the pending flag as it was: the next call asks again.
    EXPECT_EQ(io->pClient->bPending, 0);
    scanner.PressButtons({4, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(io->GetButtonStatus(buttons));
    EXPECT_EQ(buttons[0], 4);
}

TEST_F(ServiceLinkTransport, AButtonReplyThatComesTooLateDoesNotAnswerTheNextRequest) {
    std::unique_ptr<CQMIO> io = Open();
    ASSERT_NE(io, nullptr);
    // The event's reply comes after the read's second.
    peer.InjectFault({EEmuServiceFault::LateReply, emu::kServiceInterruptIn, 1, 1500});
    scanner.PressButtons({1, 2, 3, 4, 5, 6, 7, 8});
    u8 buttons[8];
    ASSERT_TRUE(io->GetButtonStatus(buttons));
    EXPECT_EQ(Bytes(buttons, buttons + 8), Bytes(8, 0));
    AwaitReplies(1);

    // No event since: the next request is answered data pending.
    ASSERT_TRUE(io->GetButtonStatus(buttons));
    EXPECT_EQ(Bytes(buttons, buttons + 8), Bytes(8, 0));
    EXPECT_EQ(io->pClient->bPending, 1);
    // A new event answers the request outstanding.
    scanner.PressButtons({9, 0, 0, 0, 0, 0, 0, 1});
    ASSERT_TRUE(io->GetButtonStatus(buttons));
    EXPECT_EQ(Bytes(buttons, buttons + 8), Bytes({9, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(RequestsOf(emu::kServiceInterruptIn).size(), 2u);
}

// A button read that the service answers wrongly, and what the driver logs.
struct ButtonFaultCase {
    const char* szWhat;
    CEmuServiceFault fault;
    const char* szLine;
};

void PrintTo(const ButtonFaultCase& c, std::ostream* os) {
    *os << c.szWhat;
}

const ButtonFaultCase kButtonFaults[] = {
    {"an error status", {EEmuServiceFault::Status, emu::kServiceInterruptIn, 1, 9}, "return status = 9"},
    {"a shorter event",
     {EEmuServiceFault::ShortData, emu::kServiceInterruptIn, 1, 4},
     "return wrong data size = 4"},
    {"a longer event",
     {EEmuServiceFault::LongData, emu::kServiceInterruptIn, 1, 1},
     "return wrong data size = 9"},
    {"an event longer than its segment",
     {EEmuServiceFault::LongData, emu::kServiceInterruptIn, 1, 100},
     "return wrong data size = 108"},
};

class ServiceLinkButtonFaults : public ServicePeerTest,
                                public ::testing::WithParamInterface<ButtonFaultCase> {};

TEST_P(ServiceLinkButtonFaults, FailTheButtonReadWithinItsOutput) {
    const ButtonFaultCase& c = GetParam();
    LogCapture log;
    std::unique_ptr<CQMIO> io = Open();
    ASSERT_NE(io, nullptr);
    peer.InjectFault(c.fault);
    scanner.PressButtons({1, 2, 3, 4, 5, 6, 7, 8});
    // The output lies inside guard bytes.
    Bytes buffer(24, 0xEE);
    EXPECT_FALSE(io->GetButtonStatus(buffer.data() + 8));
    EXPECT_EQ(io->lLastStatus, TL_STATUS_SYSTEM_ERROR);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 8), Bytes(8, 0xEE));
    EXPECT_EQ(Bytes(buffer.begin() + 16, buffer.end()), Bytes(8, 0xEE));
    EXPECT_EQ(io->pClient->bPending, 0);
    EXPECT_TRUE(log.Has(c.szLine)) << Joined(log.Lines());
    EXPECT_TRUE(log.Has("<=CQMIO::GetButtonStatus ret=0"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceLinkButtonFaults, ::testing::ValuesIn(kButtonFaults),
                         [](const auto& info) { return CaseName(info.param.szWhat); });

// ---- who sets up and removes the queues and segments ----

TEST_F(ServiceLinkTransport, ReleasingTheObjectLeavesTheServicesQueuesAndSegments) {
    std::unique_ptr<CQMIO> io = Open();
    ASSERT_NE(io, nullptr);
    io.reset();
    EXPECT_TRUE(QueueExists(home.Path(), 'M'));
    EXPECT_TRUE(QueueExists(home.Path(), 'N'));
    for (const emu::CEmuServiceSegment& s : emu::kServiceSegments) {
        EXPECT_TRUE(SegmentExists(s.szName)) << s.szName;
    }
    // A second object is served as the first was.
    io = Open();
    ASSERT_NE(io, nullptr);
    u8 five[5] = {};
    EXPECT_TRUE(io->Inquiry(five, sizeof five));
}

TEST_F(ServiceLinkWithoutService, WithoutAServiceTheObjectSetsUpTheLinkAndRemovesItAgain) {
    LogCapture log;
    std::unique_ptr<CQMIO> io = Open();
    ASSERT_NE(io, nullptr);
    EXPECT_TRUE(QueueExists(home.Path(), 'M'));
    EXPECT_TRUE(SegmentExists("QMRServiceSHM_InterruptIn"));
    // Nobody answers: the command fails after the reply wait.
    u8 five[5] = {};
    EXPECT_FALSE(io->Inquiry(five, sizeof five));
    EXPECT_EQ(io->lLastStatus, TL_STATUS_SYSTEM_ERROR);
    EXPECT_TRUE(log.Has("DoIo: Write command error"));
    io.reset();
    EXPECT_FALSE(QueueExists(home.Path(), 'M'));
    EXPECT_FALSE(QueueExists(home.Path(), 'N'));
    for (const emu::CEmuServiceSegment& s : emu::kServiceSegments) {
        EXPECT_FALSE(SegmentExists(s.szName)) << s.szName;
    }
}

TEST_F(ServiceLinkWithoutService, ALinkPlantedAtALockFileIsNotFollowed) {
    const char* lockFile = emu::kServiceSegments[3].szLockFile;
    std::string target = home.Path() + "/planted";
    unlink(lockFile); // the lock files stay from earlier runs
    ASSERT_EQ(symlink(target.c_str(), lockFile), 0);
    // The link goes again however the test ends.
    std::unique_ptr<const char, int (*)(const char*)> planted(lockFile, unlink);
    TlDrvDeviceInformation* list = nullptr;
    u32 count = 0;
    CQMIO::GetDeviceList(&list, &count);
    ASSERT_EQ(count, 1u);
    IoObject* io = CQMIO::Create(list);
    delete[] list;
    EXPECT_EQ(io, nullptr);
    delete io;
    EXPECT_NE(access(target.c_str(), F_OK), 0);
    // What the failed set-up created is removed again.
    EXPECT_FALSE(QueueExists(home.Path(), 'M'));
    EXPECT_FALSE(SegmentExists("QMRServiceSHM_ControlIn"));
}

// ---- the client ----

TEST_F(ServiceLinkWithoutService, ACommandOfNoDataGoesOutWithoutABuffer) {
    std::unique_ptr<CQMIO> io = Open();
    ASSERT_NE(io, nullptr);
    CQMClient& client = *io->pClient;
    // Nobody answers: the transfer fails after the reply wait, but its
    // request went out and no buffer was read for it.
    EXPECT_EQ(client.Io(QMMSG_CONTROL_OUT, nullptr, 0), 0);
    msgQM request;
    ASSERT_EQ(msgrcv(client.lRequestQueue, &request, kQMPayloadSize, QMMSG_CONTROL_OUT, IPC_NOWAIT),
              static_cast<ssize_t>(kQMPayloadSize));
    EXPECT_EQ(Bytes(request.mtext + 8, request.mtext + 16), Bytes({0x40, 0x04, 0, 0, 0, 0, 0x0C, 0}));
}

TEST_F(ServiceLinkTransport, TheClientRefusesWhatItsSegmentsCannotCarry) {
    LogCapture log;
    std::unique_ptr<CQMIO> io = Open();
    ASSERT_NE(io, nullptr);
    CQMClient& client = *io->pClient;
    u8 buffer[100] = {};
    EXPECT_EQ(client.Io(QMMSG_INTERRUPT_IN, buffer, 8), 0);
    EXPECT_TRUE(log.Has(" Io not support this message type 5"));
    EXPECT_EQ(client.Io(QMMSG_CONTROL_OUT, buffer, 65), 0);
    EXPECT_TRUE(peer.Requests().empty());
    // A bulk-in of nothing asks nothing.
    EXPECT_EQ(client.Io(QMMSG_BULK_IN, buffer, 0), 1);
    EXPECT_TRUE(peer.Requests().empty());
}

TEST_F(ServiceLinkTransport, AButtonReadWithoutWaitTakesWhatTheServiceHasNow) {
    std::unique_ptr<CQMIO> io = Open();
    ASSERT_NE(io, nullptr);
    CQMClient& client = *io->pClient;
    u8 buttons[8];
    std::memset(buttons, 0xEE, sizeof buttons);
    // Nothing yet: data pending, nothing copied and nothing left outstanding.
    EXPECT_EQ(client.InterruptIn(false, 0, buttons, 8), 1);
    EXPECT_EQ(Bytes(buttons, buttons + 8), Bytes(8, 0xEE));
    EXPECT_EQ(client.bPending, 0);
    scanner.PressButtons({5, 0, 0, 0, 0, 0, 0, 6});
    EXPECT_EQ(client.InterruptIn(false, 0, buttons, 8), 1);
    EXPECT_EQ(Bytes(buttons, buttons + 8), Bytes({5, 0, 0, 0, 0, 0, 0, 6}));
    std::vector<CEmuServiceRequest> asked = RequestsOf(emu::kServiceInterruptIn);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].bWait, 0);
}

} // namespace
