// Opening, closing and status of a device over the emulated scanner: the
// in-process link for the device's answers and faults, the network direct
// link on 127.0.0.1 end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "CLLDMemoryManager.h"
#include "CScanner.h"
#include "CScannerManager.h"
#include "TlApiGuard.h"
#include "device/FailingAllocator.h"
#include "device/FakeImageLibrary.h"
#include "device/DriverFixtures.h"
#include "device/LogTexts.h"
#include "emulator/CEmuDeviceFile.h"
#include "emulator/CEmuInquiryBuilder.h"
#include "emulator/CEmuNetPeer.h"
#include "emulator/CEmuScanner.h"
#include "io/CInProcessIO.h"
#include "runtime/dbg_test_support.h"
#include "tlapi.h"
#include "tlapi_DeviceAbility.h"
#include "tlapi_GeneralOperation.h"
#include "tlapi_devices.h"

namespace {

using emu::CEmuFault;
using emu::CEmuInquiryBuilder;
using emu::CEmuSense;

// A record with the emulated scanner's texts and one capability byte.
emu::Bytes InquiryWith(u32 offset, u8 bits) {
    // The builder starts from its own defaults, so the one capability byte is what separates these
    // records in the tests. Offsets count from the start of the inquiry record, as in byte 120 for
    // the gamma entries or byte 125 for the date block.
    return CEmuInquiryBuilder().Texts("TLDRV", "Emulated Scanner", "1.00").Capability(offset, bits).Build();
}

// The commands a device saw, one short text each: opcode and length for
// inquiry, opcode, data type and length for Read and Send, opcode and
// argument for request sense.
std::vector<std::string> Commands(const emu::CEmuScanner& scanner) {
    // Tests compare the whole list, so a command too many, one missing or a changed order fails
    // them alike. An inquiry head of five bytes reads "E2 5", and the 32 byte date block sent
    // under data type 0x00A8 reads "AA 00A8 32".
    std::vector<std::string> out;
    char text[48];
    for (const emu::CEmuLogEntry& e : scanner.CommandLog()) {
        if (e.bOpcode == emu::kOpRead || e.bOpcode == emu::kOpSend) {
            std::snprintf(text, sizeof text, "%02X %04X %u", e.bOpcode, e.wDataType, e.dwLength);
        } else if (e.bOpcode == emu::kOpRequestSense) {
            // The argument tells two uses apart: "E3 arg 0" follows a command that ended in a
            // check condition, "E3 arg 1" is the question TLDeviceStatus asks of its own accord.
            std::snprintf(text, sizeof text, "E3 arg %u", e.bBlock[11]);
        } else {
            std::snprintf(text, sizeof text, "%02X %u", e.bOpcode, e.dwLength);
        }
        out.push_back(text);
    }
    return out;
}

// The length is taken from the record the emulator holds at the moment of the call, so call this
// after SetInquiry and before the record is replaced. A record of 156 bytes gives "E2 156".
std::string InquiryFull(const emu::CEmuScanner& scanner) {
    return "E2 " + std::to_string(scanner.State().inquiry.size());
}

// Both sides lie in one block of 2 * sideSize bytes, and the default content is the byte's index
// modulo 256: 0, 1, up to 255, then 0 again. The size is checked first so that the loop does not
// read a block made for another entry width.
bool DefaultGammaTables(const CScannerManagerScannerItem* item, u32 sideSize) {
    if (item->pGammaTable == nullptr || item->wGammaTableSize != sideSize) {
        return false;
    }
    for (u32 k = 0; k < 2 * sideSize; ++k) {
        if (item->pGammaTable[k] != static_cast<u8>(k % 256)) {
            return false;
        }
    }
    return true;
}

// ---- over the in-process link ----

class DeviceOpeningTest : public devtest::InProcessDriverTest {
protected:
    // The detach also runs for tests that never attached the second scanner. The protocol check
    // comes last, so it covers commands sent during the teardown too.
    void TearDown() override {
        InProcessDriverTest::TearDown();
        CInProcessIO::Detach(&second);
        ExpectNoProtocolErrors();
    }

    // Starts the driver and forgets the commands of the enumeration.
    void Start() {
        // ASSERT_EQ returns from the function it stands in, so this helper has to be void.
        // Clearing both logs lets each test list exactly the commands of its own calls.
        ASSERT_EQ(TLInitializeDriver(0x1234), 0);
        scanner.ClearLog();
        second.ClearLog();
    }
    // Walks the driver's handle map, so it needs a running driver. An unknown handle gives an
    // empty string, which a test can use to see whether a device was enumerated at all.
    std::string NameOf(u32 handle) const {
        for (TlDrvDeviceHandleMapNode* n = pManager->pHandleMapHead; n != nullptr; n = n->pNextNode) {
            if (n->dwHandle == handle) {
                return n->szDeviceName;
            }
        }
        return "";
    }
    // The log is read from the folder again on each call, so counts cover everything written since
    // the file was last removed, not just the latest driver call.
    std::vector<std::string> Texts() const { return devtest::LogTexts(LogLines(folder.path())); }
    int Logged(const std::string& text) const {
        std::vector<std::string> t = Texts();
        return static_cast<int>(std::count(t.begin(), t.end(), text));
    }
    // Starts the log anew, with the driver stopped.
    void StopAndClearLog() {
        // Loops that expect a line exactly once need this between their cases, because Logged
        // counts over the whole file. Stopping the driver also drops its items, so the next Start
        // begins with an unprepared device.
        ASSERT_EQ(TLTerminateDriver(), 0);
        std::remove((folder.path() + "/" + kLogFileName).c_str());
    }
    // The driver sees the new record only when it next sends an inquiry, so set it before the
    // opening that should act on it.
    void SetInquiry(const emu::Bytes& record) {
        scanner.Update([&](emu::CEmuState& s) { s.inquiry = record; });
    }

    // Not attached by default, so most tests see one device. Its serial text EMU0002 keeps its
    // name distinct from the first scanner's. TearDown detaches it before this member is
    // destroyed.
    emu::CEmuScanner second{
        emu::CEmuIdentity{0x1209, 0x0001, "TLDRV", "Emulated Scanner", "EMU0002", "1.00"}};
};

TEST_F(DeviceOpeningTest, OpeningIdentifiesTheDeviceAndMakesDefaultGammaTables) {
    Start();
    CScannerManagerScannerItem* item = TlFindItem(1);
    ASSERT_NE(item, nullptr);
    // Fills the scan parameters with a nonzero pattern, so that the all-zero check further down
    // proves the opening cleared them and not that they were zero from the start.
    std::memset(&item->DeviceScanParameter, 0xA5, sizeof item->DeviceScanParameter);
    u32 handle = 0;
    ASSERT_EQ(TLInitializeDevice(0, NameOf(1).c_str(), &handle), 0);
    EXPECT_EQ(handle, 1u);
    EXPECT_EQ(item->blDeviceInitialized, 1);
    // Inquiry head, then the record; a device that does not ask for the date
    // and time gets none, one without whole NVM reads is not read.
    EXPECT_EQ(Commands(scanner), (std::vector<std::string>{"E2 5", InquiryFull(scanner)}));
    EXPECT_EQ(item->pScanner->InquiryData.GetVersion(), 2);
    EXPECT_EQ(item->pScanner->InquiryData.GetText(1), "Emulated Scanner");
    EXPECT_EQ(item->pScanner->bNVMVersion, 0);
    EXPECT_EQ(item->blHWProcessAvailable, 0);
    EXPECT_TRUE(DefaultGammaTables(item, kGammaTableSize8Bit));
    const u8* p = reinterpret_cast<const u8*>(&item->DeviceScanParameter);
    EXPECT_TRUE(std::all_of(p, p + sizeof item->DeviceScanParameter, [](u8 b) { return b == 0; }));
    EXPECT_EQ(Logged("=> TLInitializeDevice *******> Target ID = " + NameOf(1)), 1);
    EXPECT_EQ(Logged("*******> Get Device Handle = 1"), 1); // the log takes leading blanks as indentation
    EXPECT_EQ(Logged("<= TLInitializeDevice ret=0"), 1);
}

TEST_F(DeviceOpeningTest, InquiryBitsChooseGammaEntriesImageProcessingAndTheDateBlock) {
    // Near misses stand beside the hits: 0x20 in byte 120 must not choose the large tables that
    // 0x10 does, and 0x7B in byte 125 sets bits 0 to 6 except 0x04, the one that asks for the date
    // block.
    struct Case {
        const char* szWhat;
        u32 dwOffset;
        u8 bBits;
        u16 wGammaSize;
        u8 blHWProcess;
        bool blDateTime;
    } cases[] = {
        {"nothing", 125, 0x00, kGammaTableSize8Bit, 0, false},
        {"two-byte gamma entries", 120, 0x10, kGammaTableSize16Bit, 0, false},
        {"another gamma format", 120, 0x20, kGammaTableSize8Bit, 0, false},
        {"gamma tagged-write bit only", 120, 0x01, kGammaTableSize8Bit, 0, false},
        {"image processing, byte 98", 98, 0x01, kGammaTableSize8Bit, 1, false},
        {"image processing, byte 100", 100, 0x80, kGammaTableSize8Bit, 1, false},
        {"image processing, byte 101 bit 0x04", 101, 0x04, kGammaTableSize8Bit, 1, false},
        {"byte 101 low bits only", 101, 0x03, kGammaTableSize8Bit, 0, false},
        {"date and time", 125, 0x04, kGammaTableSize8Bit, 0, true},
        {"other bits of byte 125", 125, 0x7B, kGammaTableSize8Bit, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        SetInquiry(InquiryWith(c.dwOffset, c.bBits));
        Start(); // a new item each time
        u32 handle = 0;
        ASSERT_EQ(TLInitializeDevice(0, nullptr, &handle), 0);
        CScannerManagerScannerItem* item = TlFindItem(handle);
        EXPECT_TRUE(DefaultGammaTables(item, c.wGammaSize));
        EXPECT_EQ(item->blHWProcessAvailable, c.blHWProcess);
        // The flag doubles as the expected number of log lines: one when image processing is
        // reported, none otherwise.
        EXPECT_EQ(Logged("Support ASIC do image processing."), c.blHWProcess);
        std::vector<std::string> expected = {"E2 5", InquiryFull(scanner)};
        if (c.blDateTime) {
            expected.push_back("AA 00A8 32");
        }
        EXPECT_EQ(Commands(scanner), expected);
        StopAndClearLog();
    }
}

TEST_F(DeviceOpeningTest, TheDeviceGetsTheLocalDateAndTime) {
    SetInquiry(InquiryWith(125, 0x04));
    Start();
    u32 handle = 0;
    // The clock may tick over during the opening, so the times before and after enclose the one
    // the driver took, and every second between them is accepted.
    std::time_t before = std::time(nullptr);
    ASSERT_EQ(TLInitializeDevice(0, nullptr, &handle), 0);
    std::time_t after = std::time(nullptr);
    std::optional<emu::CEmuDateTime> got = scanner.State().dateTime;
    ASSERT_TRUE(got.has_value()) << "the device refused the block or got none";
    bool matched = false;
    for (std::time_t t = before; t <= after; ++t) {
        std::tm local{};
        localtime_r(&t, &local);
        // The fields travel as raw tm values: the year counts from 1900 and the month from 0, so
        // December 2025 arrives as year 125 and month 11. Converting either side to calendar
        // numbers would break the match.
        matched |= got->wYear == local.tm_year && got->wMonth == local.tm_mon && got->wDay == local.tm_mday &&
                   got->wHour == local.tm_hour && got->wMinute == local.tm_min &&
                   got->wSecond == local.tm_sec;
    }
    EXPECT_TRUE(matched) << got->wYear << "-" << got->wMonth << "-" << got->wDay << " " << got->wHour << ":"
                         << got->wMinute << ":" << got->wSecond;
}

// The year 0x0102 has two different bytes, so a swapped order would show; it is 258, hence 1900 +
// 258 = 2158. Second 60 is the leap second that tm allows and must pass unchanged.
TEST(DateTimeBlock, SixBigEndianFieldsBehindTheHeader) {
    std::tm t{};
    t.tm_year = 0x0102; // 2158
    t.tm_mon = 11;
    t.tm_mday = 31;
    t.tm_hour = 23;
    t.tm_min = 59;
    t.tm_sec = 60;
    u8 block[kDateTimeBlockSize];
    // A byte that BuildDateTimeBlock leaves unwritten keeps 0xEE and fails the comparison.
    // Elements of the expected array that are not listed are zero, so the block must be filled to
    // its full size.
    std::memset(block, 0xEE, sizeof block);
    BuildDateTimeBlock(t, block);
    const u8 expected[kDateTimeBlockSize] = {0, 0, 1, 0x20, 0x01, 0x02, 0, 11, 0, 31, 0, 23, 0, 59, 0, 60};
    EXPECT_EQ(std::memcmp(block, expected, sizeof block), 0);
}

TEST_F(DeviceOpeningTest, NamesFindTheirDeviceWithoutRegardToCase) {
    CInProcessIO::Attach(&second);
    Start();
    const std::string firstName = NameOf(1);
    const std::string secondName = NameOf(2);
    ASSERT_NE(secondName, "");
    std::string upper = secondName;
    // The lambda takes an unsigned char because toupper is undefined for negative values other
    // than EOF, which a plain char may hold.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    // Without a lower-case letter in the name, the upper-case copy would equal it and the lookup
    // below would prove nothing about case.
    ASSERT_NE(upper, secondName);

    u32 handle = 0;
    EXPECT_EQ(TLInitializeDevice(0, upper.c_str(), &handle), 0);
    EXPECT_EQ(handle, 2u);
    EXPECT_EQ(TlFindItem(1)->blDeviceInitialized, 0) << "the other device is left alone";
    EXPECT_TRUE(Commands(scanner).empty());
    EXPECT_EQ(Commands(second).size(), 2u);
    handle = 0;
    EXPECT_EQ(TLInitializeDevice(0, nullptr, &handle), 0);
    EXPECT_EQ(handle, 1u) << "no name: the first device";
    EXPECT_EQ(TlFindItem(1)->blDeviceInitialized, 1);

    scanner.ClearLog();
    second.ClearLog();
    // An empty string is a name that matches nothing, unlike a null pointer, which means the first
    // device. The list also covers a name one character short, one character long, and the serial
    // text alone, so only whole names match.
    for (const std::string& name :
         {std::string(""), firstName.substr(0, firstName.size() - 1), firstName + "1", std::string("EMU0001"),
          std::string("tcpip:127.0.0.1")}) {
        SCOPED_TRACE(name);
        // A value no device has shows that a failed lookup leaves the caller's handle untouched.
        handle = 77;
        EXPECT_EQ(TLInitializeDevice(0, name.c_str(), &handle), -2019);
        EXPECT_EQ(handle, 77u);
    }
    EXPECT_TRUE(Commands(scanner).empty());
    EXPECT_TRUE(Commands(second).empty());
    // The lookup of a tcpip: name has a side effect even when it fails with -2019: the address
    // goes into the list with its prefix kept.
    ASSERT_NE(pIPAddressListHead, nullptr) << "a tcpip: id is recorded";
    EXPECT_STREQ(pIPAddressListHead->szAddress, "tcpip:127.0.0.1");
    EXPECT_EQ(TLInitializeDevice(0, firstName.c_str(), nullptr), -2005);
}

// The null check comes before the search for a device, so a null handle pointer gives -2005 even
// with no driver. Closing returns 0 here, while status and opening return -2019.
TEST_F(DeviceOpeningTest, WithoutARunningDriverNothingIsOpened) {
    u32 handle = 5;
    EXPECT_EQ(TLInitializeDevice(0, nullptr, &handle), -2019);
    EXPECT_EQ(handle, 5u);
    EXPECT_EQ(TLInitializeDevice(0, nullptr, nullptr), -2005);
    EXPECT_EQ(TLDeviceStatus(0, &handle), -2019);
    EXPECT_EQ(TLTerminateDevice(0, &handle), 0);
    EXPECT_TRUE(Commands(scanner).empty());
}

TEST_F(DeviceOpeningTest, ASecondOpeningResetsTheDeviceAndKeepsItPrepared) {
    SetInquiry(InquiryWith(125, 0x04));
    Start();
    u32 handle = 0;
    ASSERT_EQ(TLInitializeDevice(0, nullptr, &handle), 0);
    CScannerManagerScannerItem* item = TlFindItem(handle);
    // One changed entry is enough to tell whether the second opening writes the default tables
    // again; index 5 holds 5 by default.
    item->pGammaTable[5] = 0; // a table the host has changed
    scanner.ClearLog();
    u32 again = 0;
    ASSERT_EQ(TLInitializeDevice(0, NameOf(1).c_str(), &again), 0);
    EXPECT_EQ(again, 1u);
    EXPECT_EQ(item->blDeviceInitialized, 1);
    // The reset of mode 0 prepares the device once more, then sends the
    // reset block with the eight zero data bytes.
    EXPECT_EQ(Commands(scanner),
              (std::vector<std::string>{"E2 5", InquiryFull(scanner), "AA 00A8 32", "AA 00FF 12"}));
    EXPECT_EQ(scanner.State().dwResetCount, 1u);
    EXPECT_EQ(scanner.State().bResetData, (std::array<u8, 8>{}));
    EXPECT_TRUE(DefaultGammaTables(item, kGammaTableSize8Bit));

    // A reset that fails does not change the result or the state.
    scanner.InjectFault(CEmuFault::Check(emu::kOpSend, emu::kTypeReset, CEmuSense::Condition(2, 0x80, 0x03)));
    EXPECT_EQ(TLInitializeDevice(0, nullptr, &again), 0);
    EXPECT_EQ(item->blDeviceInitialized, 1);
    EXPECT_EQ(item->lLastStatus, -2015) << "the reset's failure is only recorded";
    // Now the renewed preparation itself fails at its first command. The list then holds the
    // inquiry head and the sense request that fetches the reason, and the device keeps its
    // prepared state from before.
    scanner.InjectFault(CEmuFault::Check(emu::kOpInquiry, 0, CEmuSense::Condition(2, 0x80, 0x03)));
    scanner.ClearLog();
    EXPECT_EQ(TLInitializeDevice(0, nullptr, &again), 0);
    EXPECT_EQ(item->blDeviceInitialized, 1);
    EXPECT_EQ(Commands(scanner), (std::vector<std::string>{"E2 5", "E3 arg 0"}))
        << "no reset block after a failed preparation";
}

TEST_F(DeviceOpeningTest, AFailedPreparationReportsTheDevicesCodeAndLeavesTheDeviceUnprepared) {
    const CEmuSense noPaper = CEmuSense::Condition(2, 0x80, 0x03);   // -2015
    const CEmuSense jam = CEmuSense::Condition(3, 0x80, 0x01);       // -2013
    const CEmuSense coverOpen = CEmuSense::Condition(2, 0x80, 0x02); // -2014
    emu::Bytes nvmVersion3 = emu::CEmuScanner::BuildNvmRecord(3);
    emu::Bytes nvmTooLarge = emu::CEmuScanner::BuildNvmRecord(2);
    // In a version 2 record the size is a big-endian pair at bytes 3 and 4, so 0x02 and 0x01 make
    // 2 * 256 + 1 = 513. The head read alone then carries the bad size.
    nvmTooLarge[3] = 0x02; // 513 bytes
    nvmTooLarge[4] = 0x01;
    // An empty inquiry stands for the emulator's standard record, an empty nvm for no NVM data. A
    // last argument of 2 in a fault aims it at the second matching command: the first inquiry
    // fetches the head, the second the full record. A refused date block and an absent device fail
    // without TLTerminateDevice being run.
    struct Case {
        const char* szWhat;
        emu::Bytes inquiry;
        emu::Bytes nvm;
        std::vector<CEmuFault> faults;
        bool blAbsent;
        long lResult;
        bool blReleased; // TLTerminateDevice ran for the failure
    } cases[] = {
        {"inquiry head fails", {}, {}, {CEmuFault::Check(emu::kOpInquiry, 0, noPaper)}, false, -2015, true},
        {"inquiry record fails", {}, {}, {CEmuFault::Check(emu::kOpInquiry, 0, jam, 2)}, false, -2013, true},
        {"inquiry status undefined",
         {},
         {},
         {CEmuFault::Of(emu::EEmuFault::UndefinedStatus, emu::kOpInquiry)},
         false,
         -2023,
         true},
        {"inquiry version 1", CEmuInquiryBuilder().Version(1).Build(), {}, {}, false, -2023, true},
        {"date block refused",
         InquiryWith(125, 0x04),
         {},
         {CEmuFault::Check(emu::kOpSend, emu::kTypeDateTime, coverOpen)},
         false,
         -2014,
         false},
        {"NVM head fails",
         InquiryWith(89, 0x10),
         emu::CEmuScanner::BuildNvmRecord(1),
         {CEmuFault::Check(emu::kOpRead, emu::kTypeNvm, jam)},
         false,
         -2013,
         true},
        {"NVM record fails",
         InquiryWith(89, 0x10),
         emu::CEmuScanner::BuildNvmRecord(2),
         {CEmuFault::Check(emu::kOpRead, emu::kTypeNvm, noPaper, 2)},
         false,
         -2015,
         true},
        {"NVM of version 3", InquiryWith(89, 0x10), nvmVersion3, {}, false, -2023, true},
        {"NVM larger than the buffer", InquiryWith(89, 0x10), nvmTooLarge, {}, false, -2023, true},
        {"device gone", {}, {}, {}, true, -2019, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        SetInquiry(c.inquiry.empty() ? emu::CEmuScanner::BuildInquiryRecord(scanner.State().identity)
                                     : c.inquiry);
        scanner.Update([&](emu::CEmuState& s) { s.nvm = c.nvm; });
        Start();
        // Faults go in after Start, so commands of the enumeration cannot use them up.
        for (const CEmuFault& f : c.faults) {
            scanner.InjectFault(f);
        }
        if (c.blAbsent) {
            scanner.SetPresent(false);
        }
        // Taken before the opening, so the difference afterwards counts only a release that this
        // failure caused.
        const int releases = Logged("=> TLTerminateDevice -------> HDevice = 1");
        u32 handle = 0;
        EXPECT_EQ(TLInitializeDevice(0, nullptr, &handle), c.lResult);
        EXPECT_EQ(handle, 1u) << "the handle is given before the preparation";
        CScannerManagerScannerItem* item = TlFindItem(1);
        EXPECT_EQ(item->blDeviceInitialized, 0);
        EXPECT_EQ(item->lLastStatus, c.lResult);
        EXPECT_EQ(Logged("=> TLTerminateDevice -------> HDevice = 1") - releases, c.blReleased ? 1 : 0);
        EXPECT_EQ(Logged("<= TLInitializeDevice ret=" + std::to_string(c.lResult)), 1);

        // Once the device answers, the next opening prepares it (no reset).
        scanner.ClearFaults();
        // The default record is restored along with the device's presence. It asks for neither
        // date nor NVM, so two inquiries are the complete list, and no reset block follows because
        // the device was never marked prepared.
        scanner.SetPresent(true);
        SetInquiry(emu::CEmuScanner::BuildInquiryRecord(scanner.State().identity));
        scanner.ClearLog();
        EXPECT_EQ(TLInitializeDevice(0, nullptr, &handle), 0);
        EXPECT_EQ(item->blDeviceInitialized, 1);
        EXPECT_EQ(Commands(scanner), (std::vector<std::string>{"E2 5", InquiryFull(scanner)}));
        StopAndClearLog();
    }
}

TEST_F(DeviceOpeningTest, ModelsWithFeature41TryTheInquiryOnceMore) {
    static const Device_Features kRetry[] = {DF_INQUIRY_RETRY, DF_END_OF_LIST};
    // One failure with the retry gives a failed head, a good head and then the record, so the
    // opening succeeds. Two failures use up both tries and the code of the last one, -2015, is
    // returned.
    struct Case {
        bool blRetry;
        u32 dwFailures;
        long lResult;
    } cases[] = {{false, 1, -2015}, {true, 1, 0}, {true, 2, -2015}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.blRetry) + " " + std::to_string(c.dwFailures));
        Start();
        if (c.blRetry) {
            // The feature list goes to the model that the enumeration made, so this must follow
            // Start and come before the opening, whose inquiry consults it.
            TlFindItem(1)->pScanner->InitObject(kRetry);
        }
        for (u32 k = 0; k < c.dwFailures; ++k) {
            // The head of each inquiry in turn.
            scanner.InjectFault(
                CEmuFault::Check(emu::kOpInquiry, 0, CEmuSense::Condition(2, 0x80, 0x03), 1 + k));
        }
        u32 handle = 0;
        EXPECT_EQ(TLInitializeDevice(0, nullptr, &handle), c.lResult);
        size_t inquiries = 0;
        for (const std::string& cmd : Commands(scanner)) {
            // A search anchored at position 0 is a prefix test. It counts the heads and passes
            // over the full record, whose length begins with another digit, as in "E2 156".
            inquiries += cmd.rfind("E2 5", 0) == 0;
        }
        EXPECT_EQ(inquiries, c.blRetry ? 2u : 1u);
        StopAndClearLog();
        scanner.ClearFaults();
    }
}

TEST_F(DeviceOpeningTest, TheNVMRecordReachesTheModelInHostOrder) {
    // Version 1 keeps its size in one byte at offset 3, version 2 in two bytes at 3 and 4, which
    // moves what follows: the birth year sits at 36 in the first and at 37 in the second.
    struct Case {
        u8 bVersion;
        u32 dwShift; // fields behind the size lie one byte later in version 2
        u32 dwSize;
    } cases[] = {{1, 0, 132}, {2, 1, 261}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bVersion);
        emu::Bytes nvm = emu::CEmuScanner::BuildNvmRecord(c.bVersion);
        const u32 s = c.dwShift;
        emu::SetBe32(nvm.data() + 4 + s, 0x01020304);                     // PadScanCount
        emu::SetBe16(nvm.data() + 20 + s, 0xFFFE);                        // LeadingEdgeFletbed, -2
        emu::SetBe16(nvm.data() + 36 + s, 2025);                          // BornYear
        // The 24 characters fill the field completely, so code that prints the serial number must
        // stop at the field's length and not look for a zero.
        std::memcpy(nvm.data() + 50 + s, "SN-0123456789ABCDEFGHIJK", 24); // no zero at its end
        nvm[48 + s] = 0x77;                                               // CCDType
        emu::SetBe32(nvm.data() + 128 + s, 0xFFFFFFF0);                   // PowerOnTime
        if (c.bVersion == 2) {
            // This offset takes no shift, since the field exists only in version 2; a version 1
            // record ends at 132 bytes.
            emu::SetBe32(nvm.data() + 168, 0x0A0B0C0D); // CleanCounter
        }
        SetInquiry(InquiryWith(89, 0x10));
        scanner.Update([&](emu::CEmuState& st) { st.nvm = nvm; });
        Start();
        u32 handle = 0;
        ASSERT_EQ(TLInitializeDevice(0, nullptr, &handle), 0);
        // The NVM is read in two steps like the inquiry: five bytes of head first, enough to hold
        // the version and either form of the size, then the record at the size found there.
        EXPECT_EQ(Commands(scanner), (std::vector<std::string>{"E2 5", InquiryFull(scanner), "A8 0069 5",
                                                               "A8 0069 " + std::to_string(c.dwSize)}));
        CScanner* model = TlFindItem(1)->pScanner;
        ASSERT_EQ(model->bNVMVersion, c.bVersion);
        const u8* r = c.bVersion == 1 ? model->NVMDataV1 : model->NVMDataV2;
        // Copies instead of casting because the shifted offsets are odd in version 2, for example
        // 4 + 1 = 5, where a direct u32 read would be misaligned.
        auto host32 = [](const u8* p) {
            u32 v;
            std::memcpy(&v, p, 4);
            return v;
        };
        auto host16 = [](const u8* p) {
            u16 v;
            std::memcpy(&v, p, 2);
            return v;
        };
        EXPECT_EQ(host16(r), 0x1234) << "the controller id the device stamped";
        EXPECT_EQ(r[2], c.bVersion * 100);
        if (c.bVersion == 2) {
            EXPECT_EQ(host16(r + 3), 261);
        } else {
            EXPECT_EQ(r[3], 132);
        }
        EXPECT_EQ(host32(r + 4 + s), 0x01020304u);
        EXPECT_EQ(static_cast<i16>(host16(r + 20 + s)), -2);
        EXPECT_EQ(host16(r + 36 + s), 2025);
        EXPECT_EQ(r[48 + s], 0x77);
        EXPECT_EQ(std::memcmp(r + 50 + s, "SN-0123456789ABCDEFGHIJK", 24), 0);
        EXPECT_EQ(host32(r + 128 + s), 0xFFFFFFF0u);
        if (c.bVersion == 2) {
            EXPECT_EQ(host32(r + 168), 0x0A0B0C0Du);
        }
        EXPECT_EQ(Logged("NVMData.SN = SN-0123456789ABCDEFGHIJK"), 1);
        // 0xFFFFFFF0 must be logged as unsigned, 4294967280, whereas the edge value 0xFFFE must be
        // logged as signed, -2. Mixing up the two formats fails one of these lines.
        EXPECT_EQ(Logged("NVMData.PowerOnTime = 4294967280"), 1);
        EXPECT_EQ(Logged("NVMData.LeadingEdgeFletbed = -2"), 1);
        EXPECT_EQ(Logged(c.bVersion == 1 ? "NVMData.byte122 = 0" : "NVMData.byte123 = 0"), 1);
        StopAndClearLog();
    }
}

TEST_F(DeviceOpeningTest, GammaTablesThatCannotBeHadFailTheOpeningWithNoMemory) {
    SetInquiry(InquiryWith(120, 0x10));
    Start();
    // The two sides are requested as one block, so failing just this size hits the gamma tables.
    // One recorded failure shows that the driver asks once and does not try again.
    failalloc::FailAllocationsOf(2 * kGammaTableSize16Bit);
    u32 handle = 0;
    EXPECT_EQ(TLInitializeDevice(0, nullptr, &handle), -2006);
    failalloc::Disarm();
    EXPECT_EQ(failalloc::Failures(), 1);
    CScannerManagerScannerItem* item = TlFindItem(1);
    EXPECT_EQ(item->blDeviceInitialized, 0);
    EXPECT_EQ(item->pGammaTable, nullptr);
    EXPECT_EQ(item->wGammaTableSize, 0) << "no size without its tables";
    // The earlier failure left the device unprepared, so this opening runs the full preparation
    // and must build the tables afresh.
    EXPECT_EQ(TLInitializeDevice(0, nullptr, &handle), 0);
    EXPECT_TRUE(DefaultGammaTables(item, kGammaTableSize16Bit));

    // Prepared again (the device reset's mode 0) without memory for new
    // tables: the device keeps the tables it has.
    failalloc::FailAllocationsOf(2 * kGammaTableSize16Bit);
    u8 reset[8] = {};
    // The zero first byte of the data selects mode 0. Unlike a second TLInitializeDevice, this
    // route hands the failure of the preparation back to the caller. The old tables may be given
    // up only once new ones exist, or the device would be left without any.
    EXPECT_EQ(TLGeneralOperation(0, &handle, 2, 0x4014, 2, 8, reset), -2006);
    failalloc::Disarm();
    EXPECT_EQ(failalloc::Failures(), 1);
    ASSERT_NE(item->pGammaTable, nullptr);
    EXPECT_TRUE(DefaultGammaTables(item, kGammaTableSize16Bit));
}

TEST_F(DeviceOpeningTest, StatusAsksTheDeviceForItsCondition) {
    Start();
    u32 handle = 0;
    ASSERT_EQ(TLInitializeDevice(0, nullptr, &handle), 0);
    scanner.ClearLog();
    EXPECT_EQ(TLDeviceStatus(0, &handle), 0);
    EXPECT_EQ(Commands(scanner), (std::vector<std::string>{"E3 arg 1"}));

    // The same sense key can give different codes: key 2 with 0x80 yields -2014 or -2015 by its
    // last byte, and with zeros -2009. Key 0 counts as no error even when the last byte is 6.
    struct Case {
        CEmuSense sense;
        long lCode;
    } cases[] = {{CEmuSense::Condition(2, 0x80, 0x02), -2014},
                 {CEmuSense::Condition(2, 0x80, 0x03), -2015},
                 {CEmuSense::Condition(2, 0x00, 0x00), -2009},
                 {CEmuSense::Condition(0, 0x00, 0x06), 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lCode);
        scanner.Update([&](emu::CEmuState& s) { s.current = c.sense; });
        // Cleared so that a code found afterwards was written by this call and not left from the
        // case before.
        TlFindItem(1)->lLastStatus = 0;
        EXPECT_EQ(TLDeviceStatus(0, &handle), c.lCode);
        EXPECT_EQ(TlFindItem(1)->lLastStatus, c.lCode);
    }
    // Back to a default condition, so the errors checked next come from the transfer and the job
    // flag alone.
    scanner.Update([](emu::CEmuState& s) { s.current = CEmuSense(); });

    // A transfer that fails, and a job that is open.
    scanner.InjectFault(CEmuFault::Of(emu::EEmuFault::UndefinedStatus, emu::kOpRequestSense));
    EXPECT_EQ(TLDeviceStatus(0, &handle), -2023);
    scanner.ClearLog();
    // The flag is set by hand in place of a real job. Status must refuse with -2001 before it
    // sends anything, which the empty command list confirms.
    TlFindItem(1)->blJobStarted = 1;
    EXPECT_EQ(TLDeviceStatus(0, &handle), -2001);
    EXPECT_TRUE(Commands(scanner).empty());
    TlFindItem(1)->blJobStarted = 0;

    u32 unknown = 9;
    EXPECT_EQ(TLDeviceStatus(0, &unknown), -2019);
    EXPECT_EQ(TLDeviceStatus(0, nullptr), -2005);
    EXPECT_EQ(Logged("=> TLDeviceStatus -------> HDevice = 9"), 1);
    EXPECT_EQ(Logged("<= TLDeviceStatus ret=-2019"), 1);
}

TEST_F(DeviceOpeningTest, ClosingKeepsTheDevicePreparedAndItsHandleValid) {
    Start();
    u32 handle = 0;
    ASSERT_EQ(TLInitializeDevice(0, nullptr, &handle), 0);
    CScannerManagerScannerItem* item = TlFindItem(handle);
    // Comparing the pointer, not the content, shows that closing neither frees nor rebuilds the
    // tables.
    const u8* tables = item->pGammaTable;
    scanner.ClearLog();
    EXPECT_EQ(TLTerminateDevice(0, &handle), 0);
    EXPECT_TRUE(Commands(scanner).empty()) << "nothing to release on the device";
    EXPECT_EQ(item->blDeviceInitialized, 1);
    EXPECT_EQ(item->pGammaTable, tables);
    EXPECT_EQ(item->pScanner->InquiryData.GetVersion(), 2);
    EXPECT_EQ(Logged("<= TLTerminateDevice ret=0"), 1);

    // The handle still works, and opening again resets the device.
    EXPECT_EQ(TLDeviceStatus(0, &handle), 0);
    EXPECT_EQ(TLTerminateDevice(0, &handle), 0);
    EXPECT_EQ(TLInitializeDevice(0, nullptr, &handle), 0);
    // The first opening sends no reset and closing sends none either, so a count of one belongs to
    // the reopening alone.
    EXPECT_EQ(scanner.State().dwResetCount, 1u);

    u32 unknown = 3;
    EXPECT_EQ(TLTerminateDevice(0, &unknown), -2019);
    EXPECT_EQ(TLTerminateDevice(0, nullptr), -2005);

    // After the driver's stop the handle names nothing.
    ASSERT_EQ(TLTerminateDriver(), 0);
    // With the driver stopped, closing a stale handle returns 0, while an unknown handle under a
    // running driver gave -2019 above. A host may therefore close its devices after stopping the
    // driver without getting an error.
    EXPECT_EQ(TLDeviceStatus(0, &handle), -2019);
    EXPECT_EQ(TLTerminateDevice(0, &handle), 0);
}

TEST_F(DeviceOpeningTest, ResetModesOtherThanZero) {
    Start();
    u32 handle = 0;
    ASSERT_EQ(TLInitializeDevice(0, nullptr, &handle), 0);
    CScannerManagerScannerItem* item = TlFindItem(handle);
    // The first data byte is the mode. Mode 1 is accepted only if bit 0x01 of inquiry byte 120 is
    // set, mode 2 succeeds without sending, and fewer than eight bytes are refused with -2005.
    struct Case {
        const char* szWhat;
        u8 bByte120;
        std::array<u8, 8> data;
        u32 dwCount;
        bool blJob;
        bool blResult;
        i32 lStatus;
        bool blSent;
        std::vector<std::string> before; // commands ahead of the reset block
    } cases[] = {
        {"mode 2 does nothing", 0x00, {2}, 8, false, true, 0, false, {}},
        {"mode 1 without its bit", 0x00, {1}, 8, false, false, -2005, false, {}},
        {"mode 1", 0x01, {1, 9, 8, 7, 6, 5, 4, 3}, 8, false, true, 0, true, {}},
        {"fewer than eight bytes", 0x01, {1}, 7, false, false, -2005, false, {}},
        // The open job is stopped (its unit released), the device prepared
        // again, then reset.
        {"mode 0 under an open job", 0x00, {0}, 8, true, true, 0, true, {"E7 0", "E2 5", "E2 156"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        SetInquiry(InquiryWith(120, c.bByte120));
        // Puts the record straight into the model. Opening the device again would do the same but
        // would also send a reset and disturb the count. The emulator gets the same record because
        // mode 0 reads it anew.
        ASSERT_TRUE(item->pScanner->SetInquiryData(scanner.State().inquiry.data(),
                                                   static_cast<u32>(scanner.State().inquiry.size())));
        item->blJobStarted = c.blJob;
        item->lLastStatus = 0;
        scanner.ClearLog();
        // The emulator's count runs on through all cases, so each case compares against its own
        // starting value.
        const u32 resets = scanner.State().dwResetCount;
        EXPECT_EQ(DeviceResetOperation(0, &handle, item, c.data.data(), c.dwCount), c.blResult);
        EXPECT_EQ(item->lLastStatus, c.lStatus);
        std::vector<std::string> expected = c.before;
        if (c.blSent) {
            expected.push_back("AA 00FF 12");
        }
        EXPECT_EQ(Commands(scanner), expected);
        if (c.blSent) {
            EXPECT_EQ(scanner.State().dwResetCount, resets + 1);
            // All eight bytes must arrive as given, the mode byte included. The varied values 1,
            // 9, 8 down to 3 would reveal a shifted or reordered copy.
            EXPECT_EQ(scanner.State().bResetData, c.data);
        }
        item->blJobStarted = 0;
    }
}

// ---- end to end over the network direct link ----

class DeviceOpeningOverNetwork : public devtest::NetworkDriverTest {
protected:
    // The record is in place before the driver starts, and the log is cleared afterwards, so tests
    // begin with the enumeration's commands already forgotten.
    void SetUp() override {
        NetworkDriverTest::SetUp();
        scanner.Update([](emu::CEmuState& s) { s.inquiry = InquiryWith(125, 0x04); });
        StartDriver();
        scanner.ClearLog();
    }
};

TEST_F(DeviceOpeningOverNetwork, OpenStatusCloseAndOpenAgain) {
    u32 handle = 0;
    ASSERT_EQ(TLInitializeDevice(0, "virtual:0x1209:0x0001:emu0001", &handle), 0);
    EXPECT_EQ(handle, 1u);
    EXPECT_EQ(scanner.State().dwDateTimeCount, 1u);
    EXPECT_TRUE(DefaultGammaTables(TlFindItem(1), kGammaTableSize8Bit));
    EXPECT_EQ(TLDeviceStatus(0, &handle), 0);
    EXPECT_EQ(TLTerminateDevice(0, &handle), 0);
    // Closing leaves no trace in this list: the last entry is the status request, although
    // TLTerminateDevice ran after it.
    EXPECT_EQ(Commands(scanner),
              (std::vector<std::string>{"E2 5", InquiryFull(scanner), "AA 00A8 32", "E3 arg 1"}));

    scanner.ClearLog();
    ASSERT_EQ(TLInitializeDevice(0, nullptr, &handle), 0);
    EXPECT_EQ(Commands(scanner),
              (std::vector<std::string>{"E2 5", InquiryFull(scanner), "AA 00A8 32", "AA 00FF 12"}));
    EXPECT_EQ(scanner.State().dwResetCount, 1u);
    EXPECT_EQ(peer.Connections(), 2u) << "everything over the device's one connection";
}

TEST_F(DeviceOpeningOverNetwork, ADeviceThatFailsTheInquiryIsNotPrepared) {
    scanner.InjectFault(CEmuFault::Check(emu::kOpInquiry, 0, CEmuSense::Condition(2, 0x80, 0x02)));
    u32 handle = 0;
    EXPECT_EQ(TLInitializeDevice(0, nullptr, &handle), -2014);
    EXPECT_EQ(TlFindItem(1)->blDeviceInitialized, 0);
    // The inquiry decides whether the date block is wanted, so a failed inquiry must end the
    // preparation before that block is sent.
    EXPECT_EQ(scanner.State().dwDateTimeCount, 0u);
    // The injected fault has been used up by the first opening, so this one succeeds without the
    // faults being cleared.
    EXPECT_EQ(TLInitializeDevice(0, nullptr, &handle), 0);
    EXPECT_EQ(TlFindItem(1)->blDeviceInitialized, 1);
}

TEST_F(DeviceOpeningOverNetwork, TheOpenedDeviceReportsItsAbilitiesWithoutDeviceIO) {
    // Replacing the record after the driver's start still works, because the opening reads it
    // again. It also drops the date bit that SetUp had set.
    scanner.Update([](emu::CEmuState& s) {
        s.inquiry = CEmuInquiryBuilder()
                        .Texts("TLDRV", "Emulated Scanner", "1.00")
                        .BaseResolution(1200)
                        .Resolutions(600, 600, 300, 50)
                        .ScanModes(0x0107BF)
                        .ScanMethods(0x00F4)
                        .Capability(88, 0x26)
                        .Capability(92, 0x05)
                        .Build();
    });
    u32 handle = 0;
    ASSERT_EQ(TLInitializeDevice(0, "virtual:0x1209:0x0001:emu0001", &handle), 0);
    scanner.ClearLog();
    // Taken after the opening, so that only blocks made for the ability record count towards the
    // difference.
    const u32 blocks = pMemManager->Count();
    void* record = nullptr;
    ASSERT_EQ(TLGetDeviceAbility(0, &handle, &record), 0);
    auto* rec = static_cast<SCANNERDEVICEABILITY*>(record);
    ASSERT_NE(rec, nullptr);
    EXPECT_TRUE(scanner.CommandLog().empty());
    const CScannerManagerScannerItem* item = TlFindItem(handle);
    EXPECT_STREQ(rec->pszInquiryText1, "TLDRV");
    EXPECT_STREQ(rec->pszInquiryText2, "Emulated Scanner");
    EXPECT_STREQ(rec->pszInquiryText3, "1.00");
    // The network link names no USB interface: its texts are copied.
    EXPECT_STREQ(rec->pszInterface, item->pIoObject->szInterface);
    EXPECT_STREQ(rec->pszInterface2, item->pIoObject->szInterface2);
    // Unary plus passes a promoted copy to EXPECT_EQ, which otherwise takes its arguments by
    // reference; a packed field could not be bound that way.
    EXPECT_EQ(+rec->wBaseResolution, 1200);
    EXPECT_EQ(+rec->wMaxXResolution, 600);
    EXPECT_EQ(+rec->wMaxYResolution, 600);
    EXPECT_EQ(+rec->wMaxYResolutionMethod0, 300);
    EXPECT_EQ(+rec->dwScanMethodBits, 0x00F4u);
    EXPECT_EQ(+rec->dwDeviceAbility, 0x1Cu | 0x00800000u | 0x02000000u);
    // With the JPEG feature the driver withholds bit 0x010000 of the reported modes, so 0x0107BF
    // becomes 0x0007BF. The expectation asks the model, so it holds with or without that feature.
    EXPECT_EQ(+rec->dwScanModeBits, item->pScanner->GetFeature(DF_JPEG_TRANSPORT) ? 0x0007BFu : 0x0107BFu);
    // The inquiry offers 50 as the lowest resolution, and the model's feature raises it to 75.
    EXPECT_EQ(+rec->wMinResolution, item->pScanner->GetFeature(DF_MIN_RESOLUTION_75) ? 75 : 50);
    // Six blocks fit the record itself and its five texts, three from the inquiry and two for the
    // interface. Deleting the record must give all of them back, which the count checks at the
    // end.
    EXPECT_EQ(pMemManager->Count(), blocks + 6);
    DeleteDeviceAbilityDataBuffer(rec);
    EXPECT_EQ(pMemManager->Count(), blocks);
}

} // namespace
