// The network listing and transport object against the emulated scanner on
// 127.0.0.1: the descriptors read over the link, the record listed through
// the transport table, and commands carried end to end. Every closed client
// costs a second, so each test opens as few connections as it can.
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "IoFields.h"
#include "QMIOLinux_DirectLink.h"
#include "io/DirectLinkSupport.h"
#include "io/IoFixture.h"
#include "tlstatus.h"

using emu::Bytes;
using emu::CEmuDescriptorSet;
using emu::CEmuFault;
using emu::CEmuNetFault;
using emu::CEmuNetRequest;
using emu::EEmuFault;
using emu::EEmuNetFault;

namespace {

struct Listing {
    TlDrvDeviceInformation* pList = nullptr;
    u32 dwCount = 0xEEEE;
    ~Listing() { delete[] pList; }
};

// ---- the listing ----

struct ListCase {
    const char* szWhat;
    CEmuDescriptorSet (*descriptors)(const emu::CEmuIdentity&);
    std::vector<CEmuNetFault> faults;
    const char* szGreeting; // null: the identity
    u32 dwCount = 0;
    u8 bIn = 0;
    u8 bOut = 0;
    u8 bInterrupt = 0;
};

// Printer interfaces of 16 endpoints each ahead of the scanner's: a
// configuration of 39 + 3 * 121 = 402 bytes, longer than a reply buffer of
// 256 bytes would hold behind its header.
CEmuDescriptorSet LongConfiguration(const emu::CEmuIdentity& id) {
    CEmuDescriptorSet d = CEmuDescriptorSet::ForIdentity(id);
    d.interfaces.clear();
    for (u8 n = 0; n < 3; ++n) {
        emu::CEmuInterface printer = CEmuDescriptorSet::PrinterInterface(n, 4);
        printer.endpoints.clear();
        for (u8 e = 0; e < 16; ++e) {
            printer.endpoints.push_back({static_cast<u8>(0x84 + (e % 8)), emu::kTransferBulk, 512, 0});
        }
        d.interfaces.push_back(printer);
    }
    d.interfaces.push_back(CEmuDescriptorSet::ScannerInterface(3));
    d.nScannerInterface = 3;
    return d;
}

// Cases print as their description.
void PrintTo(const ListCase& c, std::ostream* os) {
    *os << c.szWhat;
}

const ListCase kLists[] = {
    {"the scanner's tables", CEmuDescriptorSet::ForIdentity, {}, nullptr, 1, 1, 2, 3},
    {"printer interface first", CEmuDescriptorSet::PrinterInterfaceFirst, {}, nullptr, 1, 1, 2, 3},
    {"only a printer interface", CEmuDescriptorSet::PrinterInterfaceOnly, {}, nullptr, 1, 0, 0, 0},
    {"a configuration longer than 204 bytes", LongConfiguration, {}, nullptr, 1, 1, 2, 3},
    {"second descriptor reply with another length",
     CEmuDescriptorSet::ForIdentity,
     {{EEmuNetFault::DescriptorLength, emu::kUrbGetDescriptor, 2}},
     nullptr,
     0},
    {"a peer that closes in a descriptor reply",
     CEmuDescriptorSet::ForIdentity,
     {{EEmuNetFault::CloseMidFrame, emu::kUrbGetDescriptor, 3}},
     nullptr,
     0},
    {"a busy peer", CEmuDescriptorSet::ForIdentity, {}, "BUSY_1", 0},
};

class DirectLinkListing : public NetPeerTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(DirectLinkListing, ReadsTheDescriptorsOfTheDeviceInTheFile) {
    const ListCase& c = GetParam();
    peer.SetDescriptors(c.descriptors(scanner.State().identity));
    for (const CEmuNetFault& f : c.faults) {
        peer.InjectFault(f);
    }
    if (c.szGreeting != nullptr) {
        peer.GreetWith(c.szGreeting);
    }
    WriteDeviceFile();
    Listing l;
    CQMIO_DIRECTLINK::GetDeviceList(&l.pList, &l.dwCount);
    ASSERT_EQ(l.dwCount, c.dwCount);
    if (c.dwCount == 0) {
        EXPECT_EQ(l.pList, nullptr);
        return;
    }
    ASSERT_NE(l.pList, nullptr);
    const TlDrvDeviceInformation& r = l.pList[0];
    EXPECT_EQ(r.bBulkInEndpoint, c.bIn);
    EXPECT_EQ(r.bBulkOutEndpoint, c.bOut);
    EXPECT_EQ(r.bInterruptInEndpoint, c.bInterrupt);

    // Three descriptor reads, numbered 1 to 3, the last for the whole
    // configuration.
    Bytes configuration = c.descriptors(scanner.State().identity).ConfigurationDescriptor();
    std::vector<CEmuNetRequest> requests = peer.Requests();
    ASSERT_EQ(requests.size(), 3u);
    const u32 lengths[] = {18, 9, static_cast<u32>(configuration.size())};
    const Bytes setups[] = {{0x80, 6, 0, 1, 0, 0, 18, 0},
                            {0x80, 6, 0, 2, 0, 0, 9, 0},
                            {0x80, 6, 0, 2, 0, 0, static_cast<u8>(lengths[2]), static_cast<u8>(lengths[2] >> 8)}};
    for (u32 i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i].dwCommand, 1u);
        EXPECT_EQ(requests[i].dwSeqnum, i + 1);
        EXPECT_EQ(requests[i].dwDevid, 1u);
        EXPECT_EQ(requests[i].dwDirection, 1u);
        EXPECT_EQ(requests[i].dwEp, 0u);
        EXPECT_EQ(requests[i].wUrbFunction, emu::kUrbGetDescriptor);
        EXPECT_EQ(requests[i].dwTransferFlags, 2u);
        EXPECT_EQ(requests[i].dwLength, lengths[i]);
        EXPECT_EQ(Bytes(requests[i].bSetup.begin(), requests[i].bSetup.end()), setups[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DirectLinkListing, ::testing::ValuesIn(kLists),
                         [](const auto& info) { return CaseName(info.param.szWhat); });

// ---- end to end ----

// Lists the devices of every transport of the table and creates the object
// of the network device, as the device model does at driver start.
std::unique_ptr<IoObject> ListAndCreate(TlDrvDeviceInformation* record) {
    for (const IoObjectsRow* row = IoObjects; row->GetDeviceList != nullptr; ++row) {
        Listing l;
        row->GetDeviceList(&l.pList, &l.dwCount);
        for (u32 i = 0; i < l.dwCount; ++i) {
            if (l.pList[i].dwInterfaceKind == kTlInterfaceVirtual) {
                *record = l.pList[i];
                return std::unique_ptr<IoObject>(row->Create(record));
            }
        }
    }
    return nullptr;
}

class DirectLinkTransport : public NetPeerTest {};

TEST_F(DirectLinkTransport, CarriesTheCommandProtocolToTheListedDevice) {
    LogCapture log;
    WriteDeviceFile(1); // pieces of 65,536 bytes
    TlDrvDeviceInformation record;
    std::unique_ptr<IoObject> io = ListAndCreate(&record);
    ASSERT_NE(io, nullptr) << Joined(log.Lines());
    EXPECT_EQ(peer.Connections(), 2u); // the listing's, then the object's

    emu::CEmuIdentity id = scanner.State().identity;
    EXPECT_EQ(record.wVID, id.wVendorId);
    EXPECT_EQ(record.wPID, id.wProductId);
    EXPECT_STREQ(record.szVendorName, id.szVendor.c_str());
    EXPECT_STREQ(record.szModelName, id.szProduct.c_str());
    EXPECT_STREQ(record.szSerialNumber, id.szSerial.c_str());
    EXPECT_STREQ(record.szLinkAddress, "127.0.0.1");
    EXPECT_EQ(record.wLinkPort, peer.Port());
    EXPECT_EQ(record.dwMaxTransferSize, 65536u);
    EXPECT_EQ(std::memcmp(&io->DeviceInformation, &record, sizeof record), 0);

    // Inquiry in its two steps.
    Bytes inquiry = scanner.State().inquiry;
    Bytes got(inquiry.size());
    ASSERT_TRUE(io->Inquiry(got.data(), static_cast<u32>(got.size())));
    EXPECT_EQ(got, inquiry);

    // A check condition is followed by request sense.
    ExpectCheckConditionIsSensed(*io, scanner);

    // Raw data carries no controller id, so none is compared.
    scanner.SetReadBlock(0x9A, Bytes(8, 0x77));
    scanner.InjectFault(CEmuFault::Of(EEmuFault::WrongCtrlIdInData, emu::kOpRead, 0x9A));
    u8 raw[8] = {};
    EXPECT_TRUE(io->Read(raw, sizeof raw, 0x9A));
    EXPECT_EQ(raw[7], 0x77);

    // An image block of 150,000 bytes comes in pieces of the device type.
    Bytes image(150000);
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<u8>(i * 7 + i / 251);
    }
    scanner.SetReadBlock(0, image);
    peer.ClearRequests();
    Bytes block(image.size());
    ASSERT_TRUE(io->Read(block.data(), static_cast<u32>(block.size()), 0));
    EXPECT_EQ(block, image);
    std::vector<CEmuNetRequest> in = RequestsOf(emu::kUrbBulkOrInterrupt);
    ASSERT_EQ(in.size(), 4u);
    EXPECT_EQ(in[0].dwLength, 65536u);
    EXPECT_EQ(in[1].dwLength, 65536u);
    EXPECT_EQ(in[2].dwLength, 150000u - 2 * 65536u);
    EXPECT_EQ(in[3].dwLength, 3u);

    // A window goes out on the bulk-out endpoint.
    u8 window[96];
    for (u32 i = 0; i < sizeof window; ++i) {
        window[i] = static_cast<u8>(i);
    }
    ASSERT_TRUE(io->SetWindow(window, sizeof window));
    EXPECT_EQ(scanner.State().window, Bytes(window, window + sizeof window));

    // The button state: bytes 4-11 of a bare 20-byte bulk-in, zeros when no
    // button was pressed.
    scanner.PressButtons({1, 2, 3, 4, 5, 6, 7, 8});
    peer.ClearRequests();
    u8 buttons[8] = {};
    ASSERT_TRUE(io->GetButtonStatus(buttons));
    EXPECT_EQ(Bytes(buttons, buttons + 8), Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    std::vector<CEmuNetRequest> query = peer.Requests();
    ASSERT_EQ(query.size(), 1u);
    EXPECT_EQ(query[0].wUrbFunction, emu::kUrbBulkOrInterrupt);
    EXPECT_EQ(query[0].dwLength, 20u);
    EXPECT_EQ(query[0].dwDirection, 1u);
    std::memset(buttons, 0xEE, sizeof buttons);
    ASSERT_TRUE(io->GetButtonStatus(buttons));
    EXPECT_EQ(Bytes(buttons, buttons + 8), Bytes(8, 0));

    // Trace lines of the link.
    EXPECT_TRUE(log.Has("=>CQMIO_DIRECTLINK::DoIo  cmd=0xE2  12  34  00  00  00  00  00  00  00  05  00"))
        << Joined(log.Lines());
    EXPECT_TRUE(log.Has("<=CQMIO_DIRECTLINK::DoIo ret=1"));
    EXPECT_TRUE(log.Has("<=CQMIO_DIRECTLINK::InitializeDevice ret=1"));

    // Closed, the object sends nothing.
    ASSERT_TRUE(io->TerminateDevice());
    peer.ClearRequests();
    EXPECT_FALSE(io->Read(raw, sizeof raw, 0x9A));
    EXPECT_EQ(io->lLastStatus, TL_STATUS_SYSTEM_ERROR);
    EXPECT_TRUE(log.Has("Not connected."));
    EXPECT_FALSE(io->GetButtonStatus(buttons));
    EXPECT_TRUE(peer.Requests().empty());
}

TEST_F(DirectLinkTransport, ACommandAfterThePeerDroppedTheConnectionFailsAndTheNextBracketConnectsAgain) {
    WriteDeviceFile();
    TlDrvDeviceInformation record;
    std::unique_ptr<IoObject> io = ListAndCreate(&record);
    ASSERT_NE(io, nullptr);
    u8 head[8] = {};
    ASSERT_TRUE(io->Inquiry(head, sizeof head));

    scanner.DropLinks();
    EXPECT_FALSE(io->Inquiry(head, sizeof head));
    EXPECT_EQ(io->lLastStatus, TL_STATUS_SYSTEM_ERROR);
    // The lost connection fails every transfer without ending the process,
    // and the device is no longer reported present.
    u8 buttons[8] = {};
    EXPECT_FALSE(io->GetButtonStatus(buttons));
    EXPECT_EQ(io->lLastStatus, TL_STATUS_SYSTEM_ERROR);
    EXPECT_FALSE(io->CheckDevice());
    ASSERT_TRUE(io->IoLockStart());
    EXPECT_EQ(peer.Connections(), 3u);
    EXPECT_TRUE(io->Inquiry(head, sizeof head));
    EXPECT_TRUE(io->GetButtonStatus(buttons));
}

// A peer that answers one request of a command wrongly: the command fails
// within its time-out, and the next access bracket connects again, so that
// the next command starts on a clean connection.
struct HostileCase {
    const char* szWhat;
    CEmuNetFault fault;
};

void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.szWhat;
}

const HostileCase kHostile[] = {
    {"an answer that trickles in", {EEmuNetFault::SlowAnswer, emu::kUrbBulkOrInterrupt, 1, 50}},
    {"an answer with another sequence number", {EEmuNetFault::WrongSeqnum, emu::kUrbBulkOrInterrupt, 1}},
    {"an answer longer than asked", {EEmuNetFault::LongAnswer, emu::kUrbBulkOrInterrupt, 1, 100}},
    {"stray bytes after the data", {EEmuNetFault::StrayBytes, emu::kUrbBulkOrInterrupt, 1, 7}},
    {"stray bytes after the status", {EEmuNetFault::StrayBytes, emu::kUrbBulkOrInterrupt, 2, 7}},
};

class DirectLinkHostilePeer : public NetPeerTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(DirectLinkHostilePeer, FailsTheCommandAndTheNextBracketConnectsAgain) {
    WriteDeviceFile();
    TlDrvDeviceInformation record;
    std::unique_ptr<IoObject> io = ListAndCreate(&record);
    ASSERT_NE(io, nullptr);
    io->SetIOTimeout(1);
    peer.InjectFault(GetParam().fault);
    u8 head[5] = {};
    EXPECT_FALSE(io->Inquiry(head, sizeof head));
    EXPECT_EQ(io->lLastStatus, TL_STATUS_SYSTEM_ERROR);
    EXPECT_FALSE(io->CheckDevice());

    const u32 connections = peer.Connections();
    ASSERT_TRUE(io->IoLockStart());
    EXPECT_EQ(peer.Connections(), connections + 1);
    EXPECT_TRUE(io->CheckDevice());
    ASSERT_TRUE(io->Inquiry(head, sizeof head));
    const Bytes inquiry = scanner.State().inquiry;
    EXPECT_EQ(Bytes(head, head + 5), Bytes(inquiry.begin(), inquiry.begin() + 5));
}

INSTANTIATE_TEST_SUITE_P(Cases, DirectLinkHostilePeer, ::testing::ValuesIn(kHostile),
                         [](const auto& info) { return CaseName(info.param.szWhat); });

TEST_F(DirectLinkTransport, ADeviceThatRefusesTheSecondConnectionIsNotCreated) {
    WriteDeviceFile();
    Listing l;
    CQMIO_DIRECTLINK::GetDeviceList(&l.pList, &l.dwCount);
    ASSERT_EQ(l.dwCount, 1u);
    peer.GreetWith("HAVEREALDEVICEPLUGIN");
    EXPECT_EQ(CQMIO_DIRECTLINK::Create(&l.pList[0]), nullptr);
    EXPECT_EQ(peer.Connections(), 2u);
}

} // namespace
