// Driver start and stop, the host's device list and the guard of the
// exported device functions, over fake transports and a recording image
// library. The log goes to a folder of the test's own at level 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "CLLDMemoryManager.h"
#include "CPixelTrove.h"
#include "CScannerManager.h"
#include "TlApiGuard.h"
#include "device/DeviceListUtil.h"
#include "device/FakeImageLibrary.h"
#include "device/LogTexts.h"
#include "device/FakeTransport.h"
#include "emulator/CEmuScanner.h"
#include "io/CInProcessIO.h"
#include "runtime/dbg_test_support.h"
#include "tlapi.h"

namespace {

using fake::UsbDevice;

// The fake transports keep their devices and counters outside the fixture, so they are reset
// before and after a test. TearDown stops the driver whatever the test did, then checks that no
// device, manager, allocator or bridge is left.
class DriverStartTest : public dbgtest::DebugConfTest {
protected:
    void SetUp() override {
        DebugConfTest::SetUp();
        fake::Reset();
        // The table must be in place before the driver starts or lists devices, since both go
        // through it to find and open them.
        CScannerManager::SetTransportTable(fake::kTable);
        WriteConf("DebugLevel 1\nSavePath " + folder.path() + "\nBufferedLog 0\n");
    }
    void TearDown() override {
        // Harmless after a test that stopped the driver itself: a stop without a start returns 0
        // and changes nothing.
        TLTerminateDriver();
        EXPECT_EQ(fake::OpenDevices(), 0) << "a device was left open";
        EXPECT_EQ(pManager, nullptr);
        EXPECT_EQ(pMemManager, nullptr);
        EXPECT_EQ(pPixelTrove, nullptr);
        // Null selects the driver's own transports again, so a later test in this process does not
        // meet the fakes.
        CScannerManager::SetTransportTable(nullptr);
        fake::Reset();
        DebugConfTest::TearDown();
    }

    // The texts of the log lines so far, without their prefixes.
    std::vector<std::string> Texts() const { return devtest::LogTexts(LogLines(folder.path())); }
    // Compares whole lines, so a text that is just part of a logged line does not count as found.
    bool Logged(const std::string& text) const {
        std::vector<std::string> t = Texts();
        return std::find(t.begin(), t.end(), text) != t.end();
    }

    // Follows the list's links in order and copies the names, so the result stays valid after the
    // list is freed.
    static std::vector<std::string> Names(DEVLIST* list) {
        std::vector<std::string> names;
        for (DEVLISTNODE* n = list->pDeviceNode; n != nullptr; n = n->pNextDevice) {
            names.push_back(n->DeviceName);
        }
        return names;
    }

    dbgtest::TempDir folder;
    fake::ImageLibrary library;
};

TEST_F(DriverStartTest, StartListsTheDevicesAndStopClosesThemBeforeTheLibrary) {
    // Rows 0 and 1 of the fake table get one device apiece, so the start has to walk beyond the
    // first transport to open two.
    fake::SetDevices(0, {UsbDevice("A")});
    fake::SetDevices(1, {fake::VirtualDevice("N")});
    ASSERT_EQ(TLInitializeDriver(0x1234), 0);
    EXPECT_NE(pManager, nullptr);
    EXPECT_NE(pMemManager, nullptr);
    EXPECT_NE(pPixelTrove, nullptr);
    EXPECT_EQ(fake::OpenDevices(), 2);
    // Handles start at 1; with two devices, 3 is the first one without an item.
    EXPECT_EQ(TlFindItem(1)->DeviceInfo.wVID, 0x1209);
    EXPECT_NE(TlFindItem(2), nullptr);
    EXPECT_EQ(TlFindItem(3), nullptr);
    // The configuration names the folder without a final slash; the library is given the path with
    // one.
    std::string savePath = folder.path() + "/";
    EXPECT_EQ(library.Calls(), (std::vector<std::string>{"InitializeLib", "SetDebugMode 1 " + savePath}));
    // Drops the start's calls, so that the next check sees those of the stop alone.
    library.ClearCalls();

    ASSERT_EQ(TLTerminateDriver(), 0);
    // Devices first, then the library (twice: the stop and the bridge's
    // destructor), the allocator last.
    const std::string stop = "TerminateLib manager=0 devices=0 allocator=1";
    // The record shows the state at the moment of the call: the manager gone, no device open, the
    // allocator still there. A changed order of the steps in the stop would alter these numbers.
    EXPECT_EQ(library.Calls(), (std::vector<std::string>{stop, stop}));
    EXPECT_EQ(pManager, nullptr);
    EXPECT_EQ(pMemManager, nullptr);
    EXPECT_EQ(pPixelTrove, nullptr);
    std::vector<std::string> t = Texts();
    std::vector<std::string> expected = {"=> TLInitializeDriver ", "*** Use PixelTrove static library.",
                                         "<= TLInitializeDriver ret=0", "=> TLTerminateDriver",
                                         "<= TLTerminateDriver ret=0"};
    // Keeps the log lines that occur in expected, in log order and with repeats. Other lines do
    // not matter, but a trace line that is absent, doubled or out of order fails the comparison.
    std::vector<std::string> traced;
    for (const std::string& line : t) {
        if (std::find(expected.begin(), expected.end(), line) != expected.end()) {
            traced.push_back(line);
        }
    }
    EXPECT_EQ(traced, expected);
}

TEST_F(DriverStartTest, TheControllerIdComesFromTheArgumentsHalves) {
    fake::SetDevices(0, {UsbDevice("A")});
    // The low half of the argument is the id unless it is 0; then the high half is taken. So
    // 0xABCD1234 gives 0x1234, 0xABCD0000 gives 0xABCD, and 0 gives 0.
    struct Case {
        u32 dwArgument;
        u16 wCtrlId;
    } cases[] = {
        {0x00000000, 0x0000}, {0x00001234, 0x1234}, {0xABCD1234, 0x1234},
        {0xABCD0000, 0xABCD}, {0x0000FFFF, 0xFFFF}, {0x00010000, 0x0001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dwArgument);
        ASSERT_EQ(TLInitializeDriver(c.dwArgument), 0);
        EXPECT_EQ(CScannerManager::CtrlID, c.wCtrlId);
        // The id goes into the shared inquiry command high byte first: 0x1234 puts 0x12 in byte 1
        // and 0x34 in byte 2.
        EXPECT_EQ(IoObject::bInquiryCommand[1], c.wCtrlId >> 8);
        EXPECT_EQ(IoObject::bInquiryCommand[2], c.wCtrlId & 0xFF);
        // The devices opened by the start carry it.
        EXPECT_EQ(TlFindItem(1)->pIoObject->wCtrlID, c.wCtrlId);
        // Stopping inside the loop makes the next case a first start, not a restart over open
        // devices.
        ASSERT_EQ(TLTerminateDriver(), 0);
    }
}

TEST_F(DriverStartTest, ASecondStartEnumeratesAgainAndKeepsTheHostsBlocks) {
    fake::SetDevices(0, {UsbDevice("A"), UsbDevice("B")});
    ASSERT_EQ(TLInitializeDriver(1), 0);
    DEVLIST* list = nullptr;
    u32 count = 0;
    ASSERT_EQ(TLGetDeviceList(0, &list, &count), 0);
    ASSERT_EQ(count, 2u);
    // The addresses are kept to show that the second start goes on with the same two objects. The
    // host still holds blocks of this allocator, so replacing it would cut the host's list off
    // from its owner.
    CLLDMemoryManager* allocator = pMemManager;
    CPixelTrove* bridge = pPixelTrove;
    const u32 blocks = allocator->Count();

    // A moves from first to second place, so the handles below show that the devices were
    // enumerated anew and not matched to their earlier numbers.
    fake::SetDevices(0, {UsbDevice("C"), UsbDevice("A")});
    ASSERT_EQ(TLInitializeDriver(1), 0);
    EXPECT_EQ(fake::OpenDevices(), 2) << "the first start's devices are closed";
    // Two opened by each start make 4; the listing between the starts opened none.
    EXPECT_EQ(fake::OpenedInAll(), 4);
    EXPECT_EQ(fake::SerialOf(TlFindItem(1)->pIoObject), "C");
    EXPECT_EQ(fake::SerialOf(TlFindItem(2)->pIoObject), "A");
    EXPECT_EQ(pMemManager, allocator);
    EXPECT_EQ(pPixelTrove, bridge);
    EXPECT_EQ(library.Calls(),
              (std::vector<std::string>{"InitializeLib", "SetDebugMode 1 " + folder.path() + "/"}))
        << "the library is started once";
    // The earlier list still belongs to the host and goes back whole.
    EXPECT_EQ(Names(list), (std::vector<std::string>{"usb:0x1209:0x0001:A", "usb:0x1209:0x0001:B"}));
    devtest::FreeDeviceList(list);
    // The list of two devices took 12 blocks, and freeing it returns exactly these. The second
    // start added none to the count and took none away.
    EXPECT_EQ(allocator->Count(), blocks - 12);
}

TEST_F(DriverStartTest, StopWithoutStartChangesNothing) {
    EXPECT_EQ(TLTerminateDriver(), 0);
    EXPECT_EQ(TLTerminateDriver(), 0);
    // The stop did not reach the library, which had not been started.
    EXPECT_TRUE(library.Calls().empty());
}

TEST_F(DriverStartTest, NoDeviceStillStarts) {
    ASSERT_EQ(TLInitializeDriver(0x1234), 0);
    DEVLIST* list = nullptr;
    // Starts at 5 so that the 0 must come from the call. With no device the host still gets a list
    // head, with its version set and no node behind it.
    u32 count = 5;
    ASSERT_EQ(TLGetDeviceList(0, &list, &count), 0);
    EXPECT_EQ(count, 0u);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->wVersion, 200);
    EXPECT_EQ(static_cast<DEVLISTNODE*>(list->pDeviceNode), nullptr); // the packed field by value
    EXPECT_TRUE(Logged("TotalDevice = 0"));
}

TEST_F(DriverStartTest, ALibraryThatDoesNotStartStopsTheDriver) {
    // starts holds the beginnings of the library calls expected before the stop. When
    // InitializeLib fails, SetDebugMode is not called; when SetDebugMode fails, both have been.
    struct Case {
        const char* szWhat;
        long lInitialize;
        long lDebugMode;
        const char* szLine;
        std::vector<std::string> starts;
    } cases[] = {
        {"the start fails", -4000, 0, "*** PixelTrove initialize fail lRet = -4000", {"InitializeLib"}},
        {"the debug mode fails",
         0,
         7,
         "*** PixelTrove initialize fail lRet = 7",
         {"InitializeLib", "SetDebugMode"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        fake::SetDevices(0, {UsbDevice("A"), UsbDevice("B")});
        library.lInitializeResult = c.lInitialize;
        library.lDebugModeResult = c.lDebugMode;
        library.ClearCalls();
        // Both library codes, -4000 and 7, become the same driver result -2023; the library's own
        // code is found in the log line.
        EXPECT_EQ(TLInitializeDriver(0x1234), -2023);
        EXPECT_EQ(pManager, nullptr);
        EXPECT_EQ(pMemManager, nullptr);
        EXPECT_EQ(pPixelTrove, nullptr);
        EXPECT_EQ(fake::OpenDevices(), 0) << "the devices opened by the start are closed";
        std::vector<std::string> calls = library.Calls();
        // Two TerminateLib calls follow the start calls, as in a normal stop: 1 + 2 = 3 calls in
        // the first case, 2 + 2 = 4 in the second.
        ASSERT_EQ(calls.size(), c.starts.size() + 2);
        for (std::size_t i = 0; i < c.starts.size(); ++i) {
            // Compares the beginning only, because the SetDebugMode record goes on with the level
            // and the path.
            EXPECT_EQ(calls[i].substr(0, c.starts[i].size()), c.starts[i]);
        }
        // The library is stopped after the devices, before the allocator.
        EXPECT_EQ(calls[c.starts.size()], "TerminateLib manager=0 devices=0 allocator=1");
        EXPECT_TRUE(Logged(c.szLine));
        EXPECT_TRUE(Logged("<= TLInitializeDriver ret=-2023"));
        // With no manager left, the lookup answers null for a handle instead of reaching into
        // freed items.
        EXPECT_EQ(TlFindItem(1), nullptr);
    }
    // The fake keeps its results between calls, so they are set back before the retry. The retry
    // shows that a failed start leaves nothing behind that blocks the next.
    library.lInitializeResult = 0;
    library.lDebugModeResult = 0;
    EXPECT_EQ(TLInitializeDriver(0x1234), 0) << "a later start works";
}

TEST_F(DriverStartTest, TheDeviceListBeforeStartMakesItsOwnManagerAndAnAllocator) {
    fake::SetDevices(0, {UsbDevice("A"), UsbDevice("B")});
    DEVLIST* list = nullptr;
    u32 count = 0;
    ASSERT_EQ(TLGetDeviceList(0, &list, &count), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(Names(list), (std::vector<std::string>{"usb:0x1209:0x0001:A", "usb:0x1209:0x0001:B"}));
    EXPECT_EQ(pManager, nullptr);
    EXPECT_EQ(fake::OpenDevices(), 0) << "the listing closes what it opened";
    // The temporary manager is gone, but the allocator has to stay: it owns the blocks of the list
    // now in the host's hands.
    ASSERT_NE(pMemManager, nullptr);
    CLLDMemoryManager* allocator = pMemManager;
    TLMemFree(0, list->pDeviceNode->DeviceName);
    // One string freed from the 12 blocks of a two-device list leaves 11.
    EXPECT_EQ(allocator->Count(), 11u);
    // The start keeps that allocator; the stop frees what the host kept.
    ASSERT_EQ(TLInitializeDriver(0x1234), 0);
    // Eleven blocks are still out here. TearDown stops the driver and checks that the allocator is
    // gone with them.
    EXPECT_EQ(pMemManager, allocator);
}

TEST_F(DriverStartTest, TheDeviceListRefusesNullPointers) {
    ASSERT_EQ(TLInitializeDriver(0x1234), 0);
    // Starts at 3: the call fails for the null list pointer, yet still clears the count it was
    // given.
    u32 count = 3;
    EXPECT_EQ(TLGetDeviceList(0, nullptr, &count), -2005);
    EXPECT_EQ(count, 0u);
    DEVLIST* list = nullptr;
    EXPECT_EQ(TLGetDeviceList(0, &list, nullptr), -2005);
    EXPECT_EQ(list, nullptr);
}

// ---- the guard of the exported device functions ----

TEST_F(DriverStartTest, DeviceFunctionsNeedARunningDriverAndAGivenHandle) {
    fake::SetDevices(0, {UsbDevice("A")});
    // Counts how often the guard lets the body run, which the return codes alone would not show.
    int bodies = 0;
    auto body = [&](CScannerManagerScannerItem*) -> long {
        ++bodies;
        return 0;
    };
    u32 handle = 1;
    // A handle without a running driver gives -2019, the same code as an unknown handle; a null
    // handle pointer gives -2005.
    EXPECT_EQ(TlDeviceCall("TLProbe", &handle, body), -2019) << "before the start";
    ASSERT_EQ(TLInitializeDriver(0x1234), 0);
    EXPECT_EQ(TlDeviceCall("TLProbe", nullptr, body), -2005);
    u32 unknown = 2;
    EXPECT_EQ(TlDeviceCall("TLProbe", &unknown, body), -2019);
    // Handles count from 1, so 0 is refused like an unknown one.
    u32 zero = 0;
    EXPECT_EQ(TlDeviceCall("TLProbe", &zero, body), -2019);
    EXPECT_EQ(TlDeviceCall("TLProbe", &handle, body), 0);
    // Five calls so far, and the body ran in the last one alone: the others were refused before
    // it.
    EXPECT_EQ(bodies, 1);
    // The refused call is logged as well, with the handle it was given and its result.
    EXPECT_TRUE(Logged("=> TLProbe -------> HDevice = 2"));
    EXPECT_TRUE(Logged("<= TLProbe ret=-2019"));
    EXPECT_TRUE(Logged("=> TLProbe -------> HDevice = 1"));
    EXPECT_TRUE(Logged("<= TLProbe ret=0"));
    ASSERT_EQ(TLTerminateDriver(), 0);
    // The same handle worked a moment ago; after the stop it is refused and the body count stays
    // at 1.
    EXPECT_EQ(TlDeviceCall("TLProbe", &handle, body), -2019) << "after the stop";
    EXPECT_EQ(bodies, 1);
}

TEST_F(DriverStartTest, FailingStepsBecomeTheFunctionsResult) {
    fake::SetDevices(0, {UsbDevice("A")});
    ASSERT_EQ(TLInitializeDriver(0x1234), 0);
    CScannerManagerScannerItem* item = TlFindItem(1);
    u32 handle = 1;
    // A case gives the item's status and message before the call, the body to run, and the call's
    // result and the item's status after it. Bodies without a return statement rely on the
    // TlFailWith functions not returning.
    struct Case {
        const char* szWhat;
        i32 lStatusBefore;
        i32 lMessageBefore;
        std::function<long(CScannerManagerScannerItem*)> body;
        long lResult;
        i32 lStatusAfter;
    } cases[] = {
        {"a step stores its status", 0, 0,
         [](CScannerManagerScannerItem* i) -> long { TlFailWithStatus(i, -2013); }, -2013, -2013},
        {"the I/O object's last error", 0, 0,
         [](CScannerManagerScannerItem* i) -> long {
             // The code starts in the I/O object alone; TlFailWithIoStatus has to carry it into
             // the item, from where it becomes the result.
             i->pIoObject->lLastStatus = -2022;
             TlFailWithIoStatus(i);
         },
         -2022, -2022},
        {"the message when no status is set", 0, -3101, [](CScannerManagerScannerItem*) -> long { throw 0; },
         -3101, 0},
        {"the own code wins", -2013, -3101,
         [](CScannerManagerScannerItem*) -> long { TlFailWithOwnCode(-2001); }, -2001, -2013},
        {"nothing stored is still a failure", 0, 0, [](CScannerManagerScannerItem*) -> long { throw 0; },
         -2023, 0},
        {"an allocation failure", 0, 0, [](CScannerManagerScannerItem*) -> long { throw std::bad_alloc(); },
         -2006, 0},
        {"any other exception", 0, 0,
         [](CScannerManagerScannerItem*) -> long { throw std::runtime_error("unexpected"); }, -2023, 0},
        {"a result of its own", -2013, 0, [](CScannerManagerScannerItem*) -> long { return -2005; }, -2005,
         -2013},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        // The cases share one item, so both fields are set anew; a code left by the case before
        // would otherwise decide the result.
        item->lLastStatus = c.lStatusBefore;
        item->lLastMessage = c.lMessageBefore;
        // After throw 0 the result is the item's status, else its message, else -2023. An own code
        // goes before both: with -2013 and -3101 stored, -2001 comes back. A body that returns
        // normally has its value passed on, whatever is stored.
        EXPECT_EQ(TlDeviceCall("TLProbe", &handle, c.body), c.lResult);
        // The status changes when a step stores one. A result taken from the message, an own code
        // or an exception is not written back to it.
        EXPECT_EQ(item->lLastStatus, c.lStatusAfter);
    }
    EXPECT_TRUE(Logged("memory allocation failed : std::bad_alloc"));
}

// Works on a bare item without a driver: the answer depends on the item's status and message
// alone.
TEST(LastStatusCode, StatusFirstThenMessage) {
    CScannerManagerScannerItem item;
    std::memset(static_cast<void*>(&item), 0, sizeof item);
    // A non-zero status is the code. With status 0 the message is used, even if that is 0 as well,
    // and the flag says so: (0, 0) gives code 0 with the flag true.
    struct Case {
        i32 lStatus;
        i32 lMessage;
        long lCode;
        bool blMessage;
    } cases[] = {
        {-2013, -3101, -2013, false}, {0, -3101, -3101, true}, {0, 0, 0, true}, {-2022, 0, -2022, false}};
    for (const Case& c : cases) {
        item.lLastStatus = c.lStatus;
        item.lLastMessage = c.lMessage;
        // Starts as the opposite of the expected flag, and code as a value no case expects, so a
        // call that leaves either untouched fails.
        bool isMessage = !c.blMessage;
        long code = 1;
        EXPECT_TRUE(GetLastStatusCode(&item, &isMessage, &code));
        EXPECT_EQ(code, c.lCode);
        EXPECT_EQ(isMessage, c.blMessage);
        code = 1;
        // The flag pointer may be null; the code is delivered all the same.
        EXPECT_TRUE(GetLastStatusCode(&item, nullptr, &code));
        EXPECT_EQ(code, c.lCode);
    }
}

// ---- the bridge's wrappers ----

TEST_F(DriverStartTest, TheBridgeWrapsEachLibraryCallInItsLogLines) {
    ASSERT_EQ(TLInitializeDriver(0x1234), 0);
    // A result the fake returns from its codec calls, to show that the wrappers pass it through.
    // The null arguments do no harm because the fake stands in for the library.
    library.lCodecResult = -4005;
    // The fake uses this to take a copy of the log while a library call is running. That is the
    // one way to see which lines were written before the call and which after.
    library.pfnLogLines = [this] { return Texts(); };
    library.ClearCalls();
    struct Case {
        const char* szName;
        std::function<long()> call;
    } cases[] = {
        {"JpegDecoder",
         [] { return pPixelTrove->Trove_JpegDecoder(nullptr, nullptr, nullptr, nullptr, nullptr); }},
        {"JpegEncoder",
         [] { return pPixelTrove->Trove_JpegEncoder(nullptr, nullptr, nullptr, nullptr, nullptr); }},
        {"JpegCrop",
         [] { return pPixelTrove->Trove_JpegCrop(nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr); }},
        {"JpegCropCont",
         [] {
             return pPixelTrove->Trove_JpegCropCont(nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                                                    0, 0, nullptr);
         }},
        {"FreeMemory", [] { return pPixelTrove->Trove_JFreeMemory(nullptr); }},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.szName);
        const std::string enter = std::string("=> Trove image - ") + c.szName;
        const std::string leave = std::string("<= Trove image - ") + c.szName;
        // Emptied for each case, so the single copy checked below belongs to this call.
        library.LinesAtCall.clear();
        EXPECT_EQ(c.call(), -4005) << "the library's result unchanged";
        ASSERT_EQ(library.LinesAtCall.size(), 1u);
        const std::vector<std::string>& during = library.LinesAtCall[0];
        ASSERT_FALSE(during.empty());
        // At the time of the library call the newest line is the entry line; the exit line follows
        // after the call has returned.
        EXPECT_EQ(during.back(), enter) << "the entry line comes before the call";
        EXPECT_EQ(Texts().back(), leave) << "the exit line after it";
    }
    EXPECT_EQ(library.Calls(), (std::vector<std::string>{"JpegDecoder", "JpegEncoder", "JpegCrop",
                                                         "JpegCropCont", "FreeMemory"}));
    // At level 0 the wrappers write nothing.
    library.pfnLogLines = nullptr;
    // Counted before the level drops; two wrapper calls at level 0 must leave the number as it is.
    const std::size_t lines = Texts().size();
    gdwDebugLevel = 0;
    pPixelTrove->Trove_JpegDecoder(nullptr, nullptr, nullptr, nullptr, nullptr);
    pPixelTrove->Trove_JFreeMemory(nullptr);
    // Back to the configured level, so the count below and the stop in TearDown run under the same
    // setting as the other tests.
    gdwDebugLevel = 1;
    EXPECT_EQ(Texts().size(), lines);
}

// ---- the controller id and the bracket on an emulated device ----

class DriverOverEmulatorTest : public DriverStartTest {
protected:
    // A row pairs the function that lists a transport's devices with the one that creates its I/O
    // object; the row of null pointers ends the table.
    static constexpr IoObjectsRow kInProcessTable[] = {
        {&CInProcessIO::GetDeviceList, &CInProcessIO::Create},
        {nullptr, nullptr},
    };
    // The base class installs the fake table, so it runs first and the in-process table then
    // replaces it. The scanner is attached before a test starts the driver, or the start would
    // find no device.
    void SetUp() override {
        DriverStartTest::SetUp();
        CScannerManager::SetTransportTable(kInProcessTable);
        CInProcessIO::Attach(&scanner);
    }
    // The scanner is detached before the base class stops the driver. Its protocol errors are read
    // last, so that they cover everything up to the end of the stop.
    void TearDown() override {
        CInProcessIO::Detach(&scanner);
        DriverStartTest::TearDown();
        std::string errors;
        for (const std::string& e : scanner.ProtocolErrors()) {
            errors += e + "\n";
        }
        EXPECT_EQ(errors, "");
    }
    emu::CEmuScanner scanner;
};

TEST_F(DriverOverEmulatorTest, TheControllerIdReachesTheDevice) {
    scanner.SetExpectedCtrlId(0x00AB);
    ASSERT_EQ(TLInitializeDriver(0x00AB0000), 0);
    CScannerManagerScannerItem* item = TlFindItem(1);
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->DeviceInfo.szSerialNumber, "EMU0001");
    u8 head[5] = {};
    ASSERT_TRUE(item->pIoObject->Inquiry(head, sizeof head));
    std::vector<emu::CEmuLogEntry> log = scanner.CommandLog();
    // An empty log would let the loop below pass without checking a single command.
    ASSERT_FALSE(log.empty());
    for (const emu::CEmuLogEntry& e : log) {
        EXPECT_EQ(e.wCtrlId, 0x00AB);
    }
}

TEST_F(DriverOverEmulatorTest, ALostDeviceFailsTheBracketWithTheIoObjectsStatus) {
    ASSERT_EQ(TLInitializeDriver(0x1234), 0);
    u32 handle = 1;
    int bodies = 0;
    auto body = [&](CScannerManagerScannerItem* item) -> long {
        // The bracket's constructor throws when the device cannot be reached, so the line after it
        // runs for a reachable device only.
        CTlIoBracket bracket(item);
        ++bodies;
        return 0;
    };
    EXPECT_EQ(TlDeviceCall("TLProbe", &handle, body), 0);
    scanner.SetPresent(false);
    EXPECT_EQ(TlDeviceCall("TLProbe", &handle, body), -2019);
    // The failure is also stored in the item, so a later status query by the host finds the same
    // -2019.
    EXPECT_EQ(TlFindItem(1)->lLastStatus, -2019);
    EXPECT_EQ(bodies, 1);
    scanner.SetPresent(true);
    // A call leaves a stored status in place even when it succeeds, so the old -2019 is cleared by
    // hand before the device is tried again.
    TlFindItem(1)->lLastStatus = 0;
    EXPECT_EQ(TlDeviceCall("TLProbe", &handle, body), 0) << "opened again from its record";
    // Two of the three calls ran past the bracket: the one before the loss and the one after the
    // return.
    EXPECT_EQ(bodies, 2);
}

} // namespace
