// The driver started and stopped over its own transport table, with the
// emulated scanner as a network peer on 127.0.0.1 described by the device
// file in a temporary HOME.
#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <string>
#include <thread>
#include <vector>

#include "CLLDMemoryManager.h"
#include "CScannerManager.h"
#include "TlApiGuard.h"
#include "device/DeviceListUtil.h"
#include "device/FakeImageLibrary.h"
#include "emulator/CEmuDeviceFile.h"
#include "emulator/CEmuNetPeer.h"
#include "emulator/CEmuScanner.h"
#include "runtime/dbg_test_support.h"
#include "tlapi.h"

namespace {

// Counts the names in /proc/self/fd, so it needs Linux's proc file system. -1 means the folder
// could not be opened and cannot be mistaken for a count, since an opened folder lists at least
// its own descriptor.
int OpenDescriptors() {
    int n = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    while (dirent* e = readdir(dir)) {
        // The comparison adds 1 for a descriptor and 0 for "." and "..", whose names start with a
        // dot.
        n += e->d_name[0] != '.';
    }
    closedir(dir);
    return n - 1; // the folder's own descriptor
}

// The peer is built over the scanner, so the scanner is declared first and outlives it. A failed
// ASSERT in SetUp skips the test body, but TearDown still runs.
class DriverOverNetwork : public dbgtest::DebugConfTest {
protected:
    void SetUp() override {
        DebugConfTest::SetUp();
        CScannerManager::SetTransportTable(nullptr); // the driver's own: USB, then the network link
        WriteConf("DebugLevel 1\nSavePath " + folder.path() + "\nBufferedLog 0\n");
        ASSERT_TRUE(peer.Start());
        ASSERT_FALSE(home.Path().empty());
    }
    void TearDown() override {
        // The driver stops while the peer still runs, so the connection can close from the
        // driver's end. A test that has already stopped the driver may pass here again: a second
        // stop returns 0.
        TLTerminateDriver();
        peer.Stop();
        DebugConfTest::TearDown();
        // Read after both ends have stopped, so errors from closing the connection count too.
        EXPECT_EQ(Joined(scanner.ProtocolErrors()), "");
        EXPECT_EQ(Joined(peer.Errors()), "");
    }
    static std::string Joined(const std::vector<std::string>& lines) {
        std::string s;
        for (const std::string& l : lines) {
            s += l + "\n";
        }
        return s;
    }
    // A failed ASSERT here leaves this helper, not the test that called it.
    void WriteDeviceFile() { ASSERT_TRUE(home.Write(peer.DeviceFile())); }

    dbgtest::TempDir folder;
    fake::ImageLibrary library;
    emu::CEmuScanner scanner;
    emu::CEmuNetPeer peer{scanner};
    emu::CEmuTempHome home;
};

TEST_F(DriverOverNetwork, TheNetworkScannerIsListedAsAVirtualDevice) {
    WriteDeviceFile();
    ASSERT_EQ(TLInitializeDriver(0x1234), 0);
    DEVLIST* list = nullptr;
    u32 count = 0;
    ASSERT_EQ(TLGetDeviceList(0, &list, &count), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(list->wVersion, 200);
    const DEVLISTNODE* node = list->pDeviceNode;
    ASSERT_NE(node, nullptr);
    EXPECT_STREQ(node->DeviceName, "virtual:0x1209:0x0001:EMU0001");
    EXPECT_STREQ(node->Interface, "virtual");
    EXPECT_STREQ(node->VendorName, "TLDRV");
    EXPECT_STREQ(node->ModelName, "Emulated Scanner");
    EXPECT_STREQ(node->SerialNumber, "EMU0001");
    EXPECT_EQ(node->VID, 0x1209u);
    EXPECT_EQ(node->PID, 0x0001u);
    EXPECT_EQ(node->Address, nullptr);
    EXPECT_EQ(node->pNextDevice, nullptr);
    devtest::FreeDeviceList(list);
    // The list's blocks were the allocator's whole content, so giving them back brings the count
    // to zero.
    EXPECT_EQ(pMemManager->Count(), 0u);
    u32 handle = 0;
    // The lookup ignores case: the listed name is "virtual:...:EMU0001", asked here as
    // "VIRTUAL:...:emu0001".
    EXPECT_TRUE(pManager->FindDeviceHandle("VIRTUAL:0x1209:0x0001:emu0001", &handle));
    EXPECT_EQ(handle, 1u);
}

TEST_F(DriverOverNetwork, ASecondStartConnectsAgainAndGivesHandleOneAgain) {
    WriteDeviceFile();
    ASSERT_EQ(TLInitializeDriver(0x1234), 0);
    const u32 first = peer.Connections();
    EXPECT_EQ(first, 2u) << "the listing's connection and the device's";
    ASSERT_EQ(TLInitializeDriver(0x1234), 0);
    // The peer serves one connection at a time: the new ones were served,
    // so the first start's device connection was closed.
    EXPECT_EQ(peer.Connections(), first + 2);
    CScannerManagerScannerItem* item = TlFindItem(1);
    ASSERT_NE(item, nullptr);
    // The second start replaces the items of the first; had it appended, the one scanner would
    // also sit at handle 2.
    EXPECT_EQ(TlFindItem(2), nullptr);
    u8 head[5] = {};
    EXPECT_TRUE(item->pIoObject->Inquiry(head, sizeof head)) << "the new connection carries commands";
    EXPECT_EQ(head[2], 2);
}

TEST_F(DriverOverNetwork, WithoutADeviceFileThereIsNoDevice) {
    ASSERT_EQ(TLInitializeDriver(0x1234), 0);
    DEVLIST* list = nullptr;
    // Starts at 7 so that the 0 below must have been written by the call.
    u32 count = 7;
    ASSERT_EQ(TLGetDeviceList(0, &list, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(static_cast<DEVLISTNODE*>(list->pDeviceNode), nullptr); // the packed field by value
    EXPECT_EQ(peer.Connections(), 0u);
}

TEST_F(DriverOverNetwork, TheControllerIdHalvesReachTheDevice) {
    WriteDeviceFile();
    // Set before the start, because the start already talks to the device. The argument's low half
    // is 0, so the id is its high half, 0x00AB.
    scanner.SetExpectedCtrlId(0x00AB);
    ASSERT_EQ(TLInitializeDriver(0x00AB0000), 0);
    u8 head[5] = {};
    ASSERT_TRUE(TlFindItem(1)->pIoObject->Inquiry(head, sizeof head));
    std::vector<emu::CEmuLogEntry> log = scanner.CommandLog();
    ASSERT_FALSE(log.empty());
    for (const emu::CEmuLogEntry& e : log) {
        EXPECT_EQ(e.wCtrlId, 0x00AB);
    }
}

TEST_F(DriverOverNetwork, StopLeavesNoThreadNoSocketAndNoBlock) {
    WriteDeviceFile();
    // Both baselines are taken with the peer already started, so what it holds by then is in the
    // counts before and after.
    const int threads = dbgtest::ThreadCount();
    const int descriptors = OpenDescriptors();
    ASSERT_EQ(TLInitializeDriver(0x1234), 0);
    DEVLIST* list = nullptr;
    u32 count = 0;
    ASSERT_EQ(TLGetDeviceList(0, &list, &count), 0); // kept by the host: the stop frees it
    EXPECT_GT(OpenDescriptors(), descriptors) << "the device's connection is open";
    ASSERT_EQ(TLTerminateDriver(), 0);
    // The peer, in this process too, closes its end once it has seen ours
    // close; give it a moment.
    for (int i = 0; i < 200 && OpenDescriptors() != descriptors; ++i) {
        // At most 200 waits of 10 ms, about two seconds; the loop ends as soon as the count is
        // back.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_EQ(dbgtest::ThreadCount(), threads);
    EXPECT_EQ(pMemManager, nullptr);
}

} // namespace
