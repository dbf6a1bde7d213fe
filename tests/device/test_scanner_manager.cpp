// The scanner manager over a transport table of fake transports: enumeration
// and handles, the look-ups, deletion with the connections, the device items'
// defaults and the host's device list.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CKR410.h"
#include "CLLDMemoryManager.h"
#include "CScannerManager.h"
#include "device/DeviceListUtil.h"
#include "device/FailingAllocator.h"
#include "device/FakeTransport.h"
#include "io/DirectLinkSupport.h"
#include "tlapi.h"

namespace {

using fake::UsbDevice;
using fake::VirtualDevice;
using Handles = std::vector<std::pair<u32, std::string>>;

// Each test scripts its devices with fake::SetDevices and then calls Enumerate. The fake
// transports, the transport table and the armed allocation failure are not members of the fixture,
// so they outlive a test unless SetUp and TearDown reset them.
class ScannerManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake::Reset();
        // The table has to be in place before a manager exists, because constructing the manager
        // already enumerates through it.
        CScannerManager::SetTransportTable(fake::kTable);
    }
    void TearDown() override {
        // The manager goes first because its devices count as open while it lives. Reading
        // OpenDevices before this reset would report a leak in any test that still has devices
        // enumerated.
        manager.reset();
        EXPECT_EQ(fake::OpenDevices(), 0) << "a device was left open";
        CScannerManager::SetTransportTable(nullptr);
        failalloc::Disarm();
        fake::Reset();
    }

    // Called a second time, this builds the new manager before the old one is destroyed, so for a
    // moment both hold their devices.
    void Enumerate() { manager = std::make_unique<CScannerManager>(); }

    // (handle, serial text of the device) in map order.
    Handles HandleMap() const {
        // The serial is read through the node's item from the transport object, not from the
        // node's name. A node that points at another device's item therefore shows up as a wrong
        // serial.
        Handles out;
        for (const TlDrvDeviceHandleMapNode* n = manager->pHandleMapHead; n != nullptr; n = n->pNextNode) {
            out.emplace_back(n->dwHandle, fake::SerialOf(n->pItem->pIoObject));
        }
        return out;
    }

    // Serial texts of the item list, and a check that the count and the tail
    // agree with it.
    std::vector<std::string> ItemSerials() const {
        std::vector<std::string> out;
        // Stays null for an empty list, so the check below then demands a null tail and a count of
        // 0.
        const CScannerManagerScannerItem* last = nullptr;
        for (const CScannerManagerScannerItem* i = manager->pItemHead; i != nullptr; i = i->pNextItem) {
            out.push_back(i->DeviceInfo.szSerialNumber);
            last = i;
        }
        EXPECT_EQ(manager->lItemCount, static_cast<i32>(out.size()));
        EXPECT_EQ(manager->pItemTail, last);
        return out;
    }

    std::unique_ptr<CScannerManager> manager;
};

TEST_F(ScannerManagerTest, HandlesFollowTheEnumerationOrderOverBothTransports) {
    // Handles run on from one transport table entry to the next: the two devices of entry 0 take 1
    // and 2, and the first of entry 1 takes 3 instead of starting over.
    fake::SetDevices(0, {UsbDevice("A"), UsbDevice("B")});
    fake::SetDevices(1, {VirtualDevice("N")});
    Enumerate();
    EXPECT_EQ(HandleMap(), (Handles{{1, "A"}, {2, "B"}, {3, "N"}}));
    EXPECT_EQ(ItemSerials(), (std::vector<std::string>{"A", "B", "N"}));
    EXPECT_EQ(fake::OpenDevices(), 3);
    for (const TlDrvDeviceHandleMapNode* n = manager->pHandleMapHead; n != nullptr; n = n->pNextNode) {
        EXPECT_EQ(manager->GetTargetScannerItem(n->dwHandle), n->pItem);
        EXPECT_NE(dynamic_cast<CKR410*>(n->pItem->pScanner), nullptr) << "row 0 makes the model";
    }
    EXPECT_STREQ(manager->pHandleMapHead->szDeviceName, "usb:0x1209:0x0001:A");
    EXPECT_STREQ(manager->pHandleMapHead->pNextNode->pNextNode->szDeviceName, "virtual:0x1209:0x0001:N");
}

TEST_F(ScannerManagerTest, DevicesLeftOutTakeNoHandle) {
    fake::FakeDevice closed = UsbDevice("CLOSED");
    closed.blOpenFails = true;
    // Three of the four are left out for different reasons: OTHER has another product id, CLOSED
    // matches but fails to open, OTHERVENDOR has another vendor id. A still gets handle 1, so a
    // skipped device leaves no gap.
    fake::SetDevices(0, {UsbDevice("OTHER", 0x1209, 0x0002), closed, UsbDevice("A"),
                         UsbDevice("OTHERVENDOR", 0x1234, 0x0001)});
    fake::SetDevices(1, {VirtualDevice("N")});
    Enumerate();
    EXPECT_EQ(HandleMap(), (Handles{{1, "A"}, {2, "N"}}));
    // The two are A and N. The failed open of CLOSED is not part of this count.
    EXPECT_EQ(fake::OpenedInAll(), 2) << "a device no row matches is never opened";
}

TEST_F(ScannerManagerTest, EnumeratingAgainClosesEveryDeviceAndStartsAtOne) {
    fake::SetDevices(0, {UsbDevice("A"), UsbDevice("B")});
    Enumerate();
    ASSERT_EQ(HandleMap(), (Handles{{1, "A"}, {2, "B"}}));
    // A moves from first to second place, so its handle changes from 1 to 2. A handle belongs to
    // one enumeration and must not be kept across a refresh.
    fake::SetDevices(0, {UsbDevice("C"), UsbDevice("A")});
    manager->RefreshItemList();
    EXPECT_EQ(HandleMap(), (Handles{{1, "C"}, {2, "A"}}));
    EXPECT_EQ(fake::OpenDevices(), 2) << "the first enumeration's devices are closed";
    // Two opens per enumeration make four: A is closed and opened again, not carried over.
    EXPECT_EQ(fake::OpenedInAll(), 4);
    fake::SetDevices(0, {});
    manager->RefreshItemList();
    EXPECT_TRUE(HandleMap().empty());
    EXPECT_EQ(fake::OpenDevices(), 0);
    // With no device left, a slot that is not 0 would mean a handle still marked as taken.
    for (u32 slot : manager->dwHandleSlot) {
        EXPECT_EQ(slot, 0u);
    }
}

TEST_F(ScannerManagerTest, AtMost127DevicesHoldHandlesAndTheRestAreNeverOpened) {
    std::vector<fake::FakeDevice> many;
    // 130 devices are three more than there are handles, so S127, S128 and S129 must be left out.
    for (int i = 0; i < 130; ++i) {
        many.push_back(UsbDevice("S" + std::to_string(i)));
    }
    fake::SetDevices(0, many);
    // The capture has to exist before the enumeration, which is when the lines counted below are
    // written.
    LogCapture log;
    Enumerate();
    Handles map = HandleMap();
    ASSERT_EQ(map.size(), 127u);
    for (u32 h = 1; h <= 127; ++h) {
        // Handles start at 1 and indexes at 0, so handle 1 is S0 and handle 127 is S126.
        EXPECT_EQ(map[h - 1], (std::pair<u32, std::string>{h, "S" + std::to_string(h - 1)}));
    }
    EXPECT_EQ(fake::OpenedInAll(), 127);
    // 0 and 128 are the values just outside the valid range of 1 to 127, and both must give null
    // instead of reaching a neighbouring slot.
    EXPECT_EQ(manager->GetTargetScannerItem(0), nullptr);
    EXPECT_EQ(manager->GetTargetScannerItem(128), nullptr);
    int leftOut = 0;
    for (const std::string& line : log.Lines()) {
        // The comparison adds 1 for a matching line and 0 otherwise. The total of 3 means one
        // message for each device left out.
        leftOut += line.find("all 127 device handles in use") != std::string::npos;
    }
    EXPECT_EQ(leftOut, 3);
}

TEST_F(ScannerManagerTest, AnItemThatCannotBeAllocatedLeavesItsDeviceOutCleanly) {
    fake::SetDevices(0, {UsbDevice("A"), UsbDevice("B")});
    // The failure is picked by allocation size. It strikes once, on A's item, and B's item of the
    // same size is then allocated normally.
    failalloc::FailAllocationsOf(sizeof(CScannerManagerScannerItem));
    Enumerate();
    EXPECT_EQ(failalloc::Failures(), 1);
    // B takes handle 1; A's node never points at another device's item.
    EXPECT_EQ(HandleMap(), (Handles{{1, "B"}}));
    EXPECT_EQ(ItemSerials(), (std::vector<std::string>{"B"}));
    EXPECT_EQ(fake::OpenDevices(), 1) << "A was closed again";
}

TEST_F(ScannerManagerTest, AModelThatCannotBeMadeLeavesItsDeviceOut) {
    fake::SetDevices(0, {UsbDevice("A"), UsbDevice("B")});
    // Same pattern for the scanner object: A has no model and must not stay open or take a handle,
    // while the enumeration goes on to B.
    failalloc::FailAllocationsOf(sizeof(CKR410));
    Enumerate();
    EXPECT_EQ(failalloc::Failures(), 1);
    EXPECT_EQ(HandleMap(), (Handles{{1, "B"}}));
    EXPECT_EQ(fake::OpenDevices(), 1);
}

TEST_F(ScannerManagerTest, AHandleNodeThatCannotBeAllocatedLeavesItsDeviceOut) {
    fake::SetDevices(0, {UsbDevice("A"), UsbDevice("B")});
    failalloc::FailAllocationsOf(sizeof(TlDrvDeviceHandleMapNode));
    Enumerate();
    EXPECT_EQ(HandleMap(), (Handles{{1, "B"}}));
    // The item list is checked as well as the map, since an item for A without a node would be
    // unreachable by handle yet still be counted.
    EXPECT_EQ(ItemSerials(), (std::vector<std::string>{"B"}));
    EXPECT_EQ(fake::OpenDevices(), 1);
}

TEST_F(ScannerManagerTest, FindsADeviceByNameWithoutRegardToCase) {
    fake::SetDevices(0, {UsbDevice("abc"), UsbDevice("XYZ")});
    Enumerate();
    // The second name goes on the second node, so a match on it must give handle 2 and cannot be
    // confused with the null case, which gives the first.
    std::strcpy(manager->pHandleMapHead->pNextNode->szSecondName, "second-name");
    struct Case {
        const char* szName;
        bool blFound;
        u32 dwHandle;
    } cases[] = {
        {nullptr, true, 1},
        {"usb:0x1209:0x0001:abc", true, 1},
        {"USB:0X1209:0X0001:ABC", true, 1},
        {"usb:0x1209:0x0001:xyz", true, 2},
        {"Second-Name", true, 2},
        {"", false, 0},
        {"usb:0x1209:0x0001", false, 0},
        {"usb:0x1209:0x0001:abcd", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName != nullptr ? c.szName : "(null)");
        // Starts at 0 for each case, so a handle left over from the row before cannot make a later
        // row pass.
        u32 handle = 0;
        EXPECT_EQ(manager->FindDeviceHandle(c.szName, &handle), c.blFound);
        EXPECT_EQ(handle, c.dwHandle);
    }
}

TEST_F(ScannerManagerTest, AnEmptyMapFindsNothing) {
    Enumerate();
    // 7 is a handle that no device here has. It must still be there afterwards, as a failed
    // look-up leaves the output alone.
    u32 handle = 7;
    EXPECT_FALSE(manager->FindDeviceHandle(nullptr, &handle));
    EXPECT_FALSE(manager->FindDeviceHandle("usb:0x1209:0x0001", &handle));
    EXPECT_EQ(handle, 7u);
    EXPECT_EQ(manager->GetTargetScannerItem(1), nullptr);
}

TEST_F(ScannerManagerTest, RemovingOneDeviceClosesItAndFreesItsHandle) {
    fake::SetDevices(0, {UsbDevice("A"), UsbDevice("B"), UsbDevice("C"), UsbDevice("D")});
    Enumerate();
    // Head and tail are removed because they are the ends where the list's own pointers must move.
    // ItemSerials below checks the item count and tail after both.
    manager->RemoveFromDeviceHandleMap(1); // the head
    manager->RemoveFromDeviceHandleMap(4); // the tail
    manager->RemoveFromDeviceHandleMap(9); // no such handle
    EXPECT_EQ(HandleMap(), (Handles{{2, "B"}, {3, "C"}}));
    EXPECT_EQ(ItemSerials(), (std::vector<std::string>{"B", "C"}));
    EXPECT_EQ(fake::OpenDevices(), 2);
    // The lowest free handle goes to the next node.
    TlDrvDeviceHandleMapNode node;
    // The node is cleared so that it brings no handle or name of its own, and it borrows B's item
    // so that no further device is opened.
    std::memset(&node, 0, sizeof node);
    node.pItem = manager->pItemHead;
    ASSERT_TRUE(manager->AddInDeviceHandleMap(node));
    // Handles 1 and 4 are free and 1 is taken. The node still goes to the end, so the map now
    // reads 2, 3, 1: its order is that of insertion, not of the handles.
    EXPECT_EQ(HandleMap().back().first, 1u);
}

TEST_F(ScannerManagerTest, TheNameOfAnUnknownPairOfObjectsIsEmpty) {
    fake::SetDevices(0, {UsbDevice("A")});
    Enumerate();
    char name[kDeviceNameSize];
    // Filling with 'x' shows that the whole buffer is zeroed for an unknown pair. A lone
    // terminator at the front would leave 'x' bytes behind and fail the full-size comparison.
    std::memset(name, 'x', sizeof name);
    manager->FillDeviceName(manager->pItemHead->pIoObject, nullptr, name);
    EXPECT_EQ(std::string(name, sizeof name), std::string(sizeof name, '\0'));
    manager->FillDeviceName(manager->pItemHead->pIoObject, manager->pItemHead->pScanner, name);
    EXPECT_STREQ(name, "usb:0x1209:0x0001:A");
}

TEST(DeviceItem, ANewItemHasItsDefaults) {
    auto item = std::make_unique<CScannerManagerScannerItem>();
    // Overwrites whatever construction left in the item. A field that InternalInitializeItem does
    // not set would then read as 0x5A bytes instead of passing by chance as zero.
    std::memset(static_cast<void*>(item.get()), 0x5A, sizeof *item);
    CScannerManager::InternalInitializeItem(item.get());
    EXPECT_EQ(item->blDeviceInitialized, 0);
    EXPECT_EQ(item->lLastStatus, 0);
    EXPECT_EQ(item->lLastMessage, 0);
    EXPECT_EQ(item->pGammaTable, nullptr);
    EXPECT_EQ(item->wGammaTableSize, 0);
    EXPECT_EQ(item->pImprinter, nullptr);
    EXPECT_EQ(item->dwPageCount, 0u);
    for (u8 v : item->bPaddingValue) {
        EXPECT_EQ(v, 220);
    }
    // The weights add up to 1 (0.299 + 0.587 + 0.114), so a pixel with equal red, green and blue
    // keeps its level when turned to gray.
    EXPECT_DOUBLE_EQ(item->dGrayWeight[0], 0.299);
    EXPECT_DOUBLE_EQ(item->dGrayWeight[1], 0.587);
    EXPECT_DOUBLE_EQ(item->dGrayWeight[2], 0.114);
    for (i32 key : item->BackgroundCaptureKey) {
        EXPECT_EQ(key, -1);
    }
    EXPECT_EQ(std::memcmp(item->QuantTableLuma, bDQT_Y, 64), 0);
    EXPECT_EQ(std::memcmp(item->QuantTableChroma, bDQT_C, 64), 0);
    // The comparisons above only show that the item equals the shared tables. These literals also
    // pin the tables' first and last entries, so a change to a table itself is noticed.
    EXPECT_EQ(item->QuantTableLuma[0], 16);
    EXPECT_EQ(item->QuantTableLuma[63], 99);
    EXPECT_EQ(item->QuantTableChroma[0], 17);
    EXPECT_EQ(item->QuantTableChroma[63], 99);
    // dwValues is the number of symbols in use; the bytes of bValues from there up to 256 must be
    // zero. That is 244 bytes for a DC table and 94 for an AC table.
    struct Table {
        const char* szWhat;
        const DHT_RECORD* pRecord;
        u32 dwValues;
        const u8* pCounts;
    } tables[] = {
        {"luma DC", &item->HuffmanTableLumaDC, 12, bDHT_Y_DC_L},
        {"luma AC", &item->HuffmanTableLumaAC, 162, bDHT_Y_AC_L},
        {"chroma DC", &item->HuffmanTableChromaDC, 12, bDHT_C_DC_L},
        {"chroma AC", &item->HuffmanTableChromaAC, 162, bDHT_C_AC_L},
    };
    for (const Table& t : tables) {
        SCOPED_TRACE(t.szWhat);
        EXPECT_EQ(std::memcmp(t.pRecord->bCounts, t.pCounts, 16), 0);
        for (u32 i = t.dwValues; i < 256; ++i) {
            EXPECT_EQ(t.pRecord->bValues[i], 0) << "value " << i << " beyond the table";
        }
    }
    EXPECT_TRUE(IsValidTlCriticalSection(&item->CancelCriticalSection));
    EXPECT_TRUE(IsValidTlMutex(&item->PageModeMutex));
    EXPECT_TRUE(IsValidTlCondition(&item->PageModeCondition));
    EXPECT_EQ(item->StatusList.Version, 0) << "cleared, not filled";
    // This releases what the item holds but not the item itself, which the unique_ptr still owns.
    // That is why its fields can be read afterwards.
    CScannerManager::InternalDeleteItem(item.get());
    EXPECT_FALSE(IsValidTlCriticalSection(&item->CancelCriticalSection));
    EXPECT_FALSE(IsValidTlMutex(&item->PageModeMutex));
    EXPECT_FALSE(IsValidTlCondition(&item->PageModeCondition));
    EXPECT_EQ(item->blBackgroundStale, 1u);
}

TEST(DeviceItem, DeletingReleasesTheGammaTablesAndTheBackground) {
    auto item = std::make_unique<CScannerManagerScannerItem>();
    CScannerManager::InternalInitializeItem(item.get());
    // The item takes over these arrays, and InternalDeleteItem has to release them. The test
    // itself never deletes them.
    item->pGammaTable = new u8[2048];
    item->pBackgroundBuffer = new u8[4096];
    // The rear area is the second half of the same 4096-byte block, not an allocation of its own.
    // It must be set to null with the buffer but never freed separately.
    item->pRearBackgroundArea = item->pBackgroundBuffer + 2048;
    item->dwBackgroundAreaBytes = 2048;
    // Any key other than -1 will do here; going back to -1 shows that the deleted background no
    // longer counts as captured.
    item->BackgroundCaptureKey[0] = 300;
    CScannerManager::InternalDeleteItem(item.get());
    EXPECT_EQ(item->pGammaTable, nullptr);
    EXPECT_EQ(item->pBackgroundBuffer, nullptr);
    EXPECT_EQ(item->pRearBackgroundArea, nullptr);
    EXPECT_EQ(item->dwBackgroundAreaBytes, 0u);
    EXPECT_EQ(item->BackgroundCaptureKey[0], -1);
}

// Every code of the DC tables is a size category 0 to 11; every AC value is
// end-of-block, the run of sixteen zeros or a run of 0 to 15 with a size of 1
// to 10, each once.
TEST(DeviceItem, TheHuffmanTablesCoverTheirSymbolsOnce) {
    // Entry i holds how many codes are i + 1 bits long, so the sum over all 16 entries is the
    // number of symbols in the table.
    auto counted = [](const u8* counts) {
        u32 n = 0;
        for (int i = 0; i < 16; ++i) {
            n += counts[i];
        }
        return n;
    };
    EXPECT_EQ(counted(bDHT_Y_DC_L), 12u);
    EXPECT_EQ(counted(bDHT_C_DC_L), 12u);
    EXPECT_EQ(counted(bDHT_Y_AC_L), 162u);
    EXPECT_EQ(counted(bDHT_C_AC_L), 162u);
    for (const u8* values : {bDHT_Y_DC_V, bDHT_C_DC_V}) {
        for (u32 i = 0; i < 12; ++i) {
            EXPECT_EQ(values[i], i);
        }
    }
    for (const u8* values : {bDHT_Y_AC_V, bDHT_C_AC_V}) {
        bool seen[256] = {};
        for (u32 i = 0; i < 162; ++i) {
            const u8 v = values[i];
            // The high four bits are the run of zeros and the low four the size, so 0x16 is a run
            // of 1 and a size of 6. 16 runs times 10 sizes plus the two special values make 162,
            // so 162 valid values without a repeat must cover them all.
            const bool valid = v == 0x00 || v == 0xF0 || ((v & 0x0F) >= 1 && (v & 0x0F) <= 10);
            EXPECT_TRUE(valid) << std::hex << int(v);
            EXPECT_FALSE(seen[v]) << std::hex << int(v) << " twice";
            seen[v] = true;
        }
    }
    // A prefix code that leaves room: the Kraft sum stays below 1.
    for (const u8* counts : {bDHT_Y_DC_L, bDHT_C_DC_L, bDHT_Y_AC_L, bDHT_C_AC_L}) {
        double kraft = 0;
        for (int len = 1; len <= 16; ++len) {
            // A code of len bits uses up 1/2^len of the code space, a quarter for 2 bits. JPEG
            // does not allow a code made up of ones alone, so the sum has to stay short of 1.
            kraft += counts[len - 1] / static_cast<double>(1u << len);
        }
        EXPECT_LT(kraft, 1.0);
    }
}

TEST(IPAddressList, EachTargetIdIsRecordedOnce) {
    // The list is global and the test expects exactly two entries, so it must be empty at this
    // point. The second call differs from the first only in case; it adds nothing, and the first
    // spelling is kept.
    AddInIPAddressList("tcpip:10.0.0.1:80:A:B");
    AddInIPAddressList("TCPIP:10.0.0.1:80:a:b");
    AddInIPAddressList("tcpip:10.0.0.2:80:A:B");
    AddInIPAddressList("tcpip:10.0.0.1"); // the first entry begins with it
    std::vector<std::string> entries;
    for (const IPAddressNode* n = pIPAddressListHead; n != nullptr; n = n->pNext) {
        entries.push_back(n->szAddress);
    }
    EXPECT_EQ(entries, (std::vector<std::string>{"tcpip:10.0.0.1:80:A:B", "tcpip:10.0.0.2:80:A:B"}));
    // The id is 6 + 300 = 306 characters, but an entry keeps 255. The second call must recognise
    // the shortened entry as the same id; comparing the full text with it would add a duplicate.
    const std::string longId = "tcpip:" + std::string(300, '7');
    AddInIPAddressList(longId.c_str());
    AddInIPAddressList(longId.c_str());
    int longEntries = 0;
    for (const IPAddressNode* n = pIPAddressListHead; n != nullptr; n = n->pNext) {
        longEntries += std::strlen(n->szAddress) == 255;
    }
    EXPECT_EQ(longEntries, 1);
    DeleteIPAddressList();
    EXPECT_EQ(pIPAddressListHead, nullptr);
}

// ---- the host's device list ----

class DeviceListTest : public ScannerManagerTest {
protected:
    void SetUp() override {
        ScannerManagerTest::SetUp();
        allocator = std::make_unique<CLLDMemoryManager>();
        // The global is a plain pointer to the allocator the fixture owns, and it must be set
        // before a test asks for a device list.
        pMemManager = allocator.get();
    }
    void TearDown() override {
        // The global is cleared before the allocator is destroyed, so it never points at a dead
        // object. The manager is destroyed later, in the base TearDown, when there is no allocator
        // any more.
        pMemManager = nullptr;
        allocator.reset();
        ScannerManagerTest::TearDown();
    }
    std::unique_ptr<CLLDMemoryManager> allocator;
};

TEST_F(DeviceListTest, NoDeviceGivesAHeaderWithoutNodes) {
    Enumerate();
    DEVLIST* list = nullptr;
    // Starts at 9 so that the 0 expected below must have been written by the call.
    u32 count = 9;
    ASSERT_EQ(manager->GetDeviceInformationArray(&list, &count), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->wVersion, 200);
    EXPECT_EQ(static_cast<DEVLISTNODE*>(list->pDeviceNode), nullptr); // the packed field by value
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(allocator->Count(), 1u);
    devtest::FreeDeviceList(list);
    EXPECT_EQ(allocator->Count(), 0u);
}

TEST_F(DeviceListTest, OneNodePerDeviceInOneArrayInEnumerationOrder) {
    // An empty serial drops the last colon along with the serial: the expected name ends at the
    // product id.
    fake::FakeDevice plain = UsbDevice("");
    fake::SetDevices(0, {UsbDevice("SN01"), plain});
    fake::SetDevices(1, {VirtualDevice("NET1")});
    Enumerate();
    DEVLIST* list = nullptr;
    u32 count = 0;
    ASSERT_EQ(manager->GetDeviceInformationArray(&list, &count), 0);
    ASSERT_EQ(count, 3u);
    DEVLISTNODE* nodes = list->pDeviceNode;
    ASSERT_NE(nodes, nullptr);
    struct Expect {
        const char* szName;
        const char* szSerial;
        const char* szInterface;
    } expect[] = {
        {"usb:0x1209:0x0001:SN01", "SN01", "usb"},
        {"usb:0x1209:0x0001", "", "usb"},
        {"virtual:0x1209:0x0001:NET1", "NET1", "virtual"},
    };
    for (u32 k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_STREQ(nodes[k].DeviceName, expect[k].szName);
        EXPECT_STREQ(nodes[k].VendorName, "TLDRV");
        EXPECT_STREQ(nodes[k].ModelName, "Fake Scanner");
        EXPECT_STREQ(nodes[k].SerialNumber, expect[k].szSerial);
        EXPECT_STREQ(nodes[k].Interface, expect[k].szInterface);
        EXPECT_EQ(nodes[k].VID, 0x1209u);
        EXPECT_EQ(nodes[k].PID, 0x0001u);
        EXPECT_EQ(nodes[k].Address, nullptr);
        // The nodes are one array and also a chain: node 0 points to node 1, node 1 to node 2, and
        // node 2 to null. A host can index or walk them.
        EXPECT_EQ(nodes[k].pNextDevice, k < 2 ? &nodes[k + 1] : nullptr);
    }
    // The items' own records took the formatted names.
    EXPECT_STREQ(manager->pItemHead->DeviceInfo.szDeviceName, "usb:0x1209:0x0001:SN01");
    // Header, node array and five texts per node.
    EXPECT_EQ(allocator->Count(), 2u + 3u * 5u);
    devtest::FreeDeviceList(list);
    EXPECT_EQ(allocator->Count(), 0u);
}

TEST_F(DeviceListTest, AListPassedBackIsFilledAgainInItsOwnBlocks) {
    fake::SetDevices(0, {UsbDevice("A"), UsbDevice("B")});
    Enumerate();
    DEVLIST* list = nullptr;
    u32 count = 0;
    ASSERT_EQ(manager->GetDeviceInformationArray(&list, &count), 0);
    DEVLISTNODE* nodes = list->pDeviceNode;
    char* firstName = nodes[0].DeviceName;
    // Both texts written here fit in the blocks they overwrite: "scribbled" is shorter than the
    // device name and "zzz" is as long as "usb".
    std::strcpy(nodes[0].DeviceName, "scribbled");
    std::strcpy(nodes[1].Interface, "zzz");
    nodes[1].VID = 0;
    list->wVersion = 0;
    const u32 blocks = allocator->Count();
    // The incoming pointer decides what happens: null asks for a new list, anything else is taken
    // as an earlier list to fill again. A caller must therefore set it to null before the first
    // call.
    DEVLIST* again = list;
    count = 0;
    ASSERT_EQ(manager->GetDeviceInformationArray(&again, &count), 0);
    EXPECT_EQ(again, list);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(list->wVersion, 200);
    EXPECT_EQ(static_cast<DEVLISTNODE*>(list->pDeviceNode), nodes);
    EXPECT_EQ(nodes[0].DeviceName, firstName);
    EXPECT_STREQ(nodes[0].DeviceName, "usb:0x1209:0x0001:A");
    EXPECT_STREQ(nodes[1].Interface, "usb");
    EXPECT_EQ(nodes[1].VID, 0x1209u);
    EXPECT_EQ(nodes[1].pNextDevice, nullptr);
    EXPECT_EQ(allocator->Count(), blocks) << "nothing allocated";
    devtest::FreeDeviceList(list);
}

TEST_F(DeviceListTest, AShorterListPassedBackCountsTheNodesItHolds) {
    fake::SetDevices(0, {UsbDevice("A")});
    Enumerate();
    DEVLIST* list = nullptr;
    u32 count = 0;
    ASSERT_EQ(manager->GetDeviceInformationArray(&list, &count), 0);
    ASSERT_EQ(count, 1u);
    // A second device appears; the host passes back its one-node list.
    fake::SetDevices(0, {UsbDevice("A"), UsbDevice("B")});
    // This replaces the manager, yet the list stays usable because its blocks belong to the
    // allocator and not to the manager that filled them.
    Enumerate();
    count = 0;
    ASSERT_EQ(manager->GetDeviceInformationArray(&list, &count), 0);
    EXPECT_EQ(count, 1u) << "the host would walk past its one node";
    DEVLISTNODE* node = list->pDeviceNode;
    EXPECT_STREQ(node->DeviceName, "usb:0x1209:0x0001:A");
    EXPECT_EQ(node->pNextDevice, nullptr);
    devtest::FreeDeviceList(list);
}

TEST_F(DeviceListTest, ReturnedBlocksAreNotFreedAgainWhenTheAllocatorGoes) {
    fake::SetDevices(0, {UsbDevice("A")});
    Enumerate();
    DEVLIST* kept = nullptr;
    // Also starts as null, so the second call makes a separate list instead of refilling the
    // first.
    DEVLIST* returned = nullptr;
    u32 count = 0;
    ASSERT_EQ(manager->GetDeviceInformationArray(&kept, &count), 0);
    ASSERT_EQ(manager->GetDeviceInformationArray(&returned, &count), 0);
    devtest::FreeDeviceList(returned);
    // A list of one device takes 7 blocks: header, node array and five texts. Two lists made 14,
    // and returning one leaves 7.
    EXPECT_EQ(allocator->Count(), 7u);
    // The allocator frees the list the host kept; ASan and valgrind see a
    // double free or a leak here.
}

TEST_F(DeviceListTest, DestroyDeviceListReturnsEveryBlock) {
    fake::SetDevices(0, {UsbDevice("A"), UsbDevice("B")});
    Enumerate();
    DEVLIST* list = nullptr;
    u32 count = 0;
    ASSERT_EQ(manager->GetDeviceInformationArray(&list, &count), 0);
    // Here the manager itself takes the list apart: header, node array and ten texts, 12 blocks in
    // all, must go back to the allocator.
    manager->DestroyDeviceList(list);
    EXPECT_EQ(allocator->Count(), 0u);
    // A null list is accepted and does nothing that the test could trip over.
    manager->DestroyDeviceList(nullptr);
}

} // namespace
