// The NVM functions of the host over the emulated scanner: the whole record
// and its fields read and written in both layouts, the store test and the
// factory record, the refusals, and a device whose record is short, too long
// or that fails. The in-process link carries most cases; one runs over the
// network direct link.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CScanner.h"
#include "CScannerManager.h"
#include "TlApiGuard.h"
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
#include "tlnvm.h"

namespace {

using emu::CEmuFault;
using emu::CEmuSense;

// Inquiry byte 89: whole read, field read, whole write, field write.
constexpr u8 kAllNvmBits = 0x10 | 0x08 | 0x04 | 0x02;
// The failure tests inject this sense and expect -2014 both as the return value and, where they
// check it, as the handle's lLastStatus.
const CEmuSense kCoverOpen = CEmuSense::Condition(2, 0x80, 0x02); // -2014 in the driver

// Byte 89 is the one inquiry value that varies between the tests, so a different answer from the
// driver can be traced to the support bits alone.
emu::Bytes InquiryWith(u8 byte89) {
    return emu::CEmuInquiryBuilder().Texts("TLDRV", "Emulated Scanner", "1.00").Capability(89, byte89).Build();
}

// Version 1 comes to 132 bytes and version 2 to 261, head included. What is sent in a whole write
// is two bytes longer than this.
u32 RecordSize(u8 version) {
    return version == 1 ? TL_NVMDATA_VER1_SIZE : TL_NVMDATA_VER2_SIZE;
}

// The Read and Send commands a device saw: opcode, data type and length.
std::vector<std::string> Commands(const emu::CEmuScanner& scanner) {
    // Filtering to Read and Send keeps other commands out of the comparison, so an expected list
    // needs to name only the NVM traffic. An entry looks like "AA 0085 263", and 32 characters
    // also hold the longest possible one, with a ten-digit length.
    std::vector<std::string> out;
    char text[32];
    for (const emu::CEmuLogEntry& e : scanner.CommandLog()) {
        if (e.bOpcode == emu::kOpRead || e.bOpcode == emu::kOpSend) {
            std::snprintf(text, sizeof text, "%02X %04X %u", e.bOpcode, e.wDataType, e.dwLength);
            out.push_back(text);
        }
    }
    return out;
}

// Gives the text Commands produces for a Read, so expected and seen commands compare as plain
// strings: Read(0x69, 5) is "A8 0069 5". The format must stay the same as in Commands.
std::string Read(u16 type, u32 length) {
    char text[32];
    std::snprintf(text, sizeof text, "A8 %04X %u", type, length);
    return text;
}

// The counterpart for a Send: Send(0x85, 134) is "AA 0085 134", a whole version 1 write.
std::string Send(u16 type, u32 length) {
    char text[32];
    std::snprintf(text, sizeof text, "AA %04X %u", type, length);
    return text;
}

// The data of the Read and Send commands of a data type, in order.
std::vector<emu::Bytes> DataOf(const emu::CEmuScanner& scanner, u16 type) {
    // The data is copied out of the log, so the result stays usable after ClearLog. Reads and
    // Sends of the type are mixed in one list; the tests ask for 0x85 and the field types, where
    // the position in the list tells which command is meant.
    std::vector<emu::Bytes> out;
    for (const emu::CEmuLogEntry& e : scanner.CommandLog()) {
        if ((e.bOpcode == emu::kOpRead || e.bOpcode == emu::kOpSend) && e.wDataType == type) {
            out.push_back(e.data);
        }
    }
    return out;
}

// Without a matching command the result is empty rather than back() being called on an empty
// vector, which would be undefined. A test that expects data then fails on its comparison.
emu::Bytes LastData(const emu::CEmuScanner& scanner, u16 type) {
    const std::vector<emu::Bytes> all = DataOf(scanner, type);
    return all.empty() ? emu::Bytes{} : all.back();
}

// A device-form record with a distinct value in every byte behind the head,
// so that a field converted at a wrong place or width shows.
emu::Bytes PatternRecord(u8 version) {
    // BuildNvmRecord supplies the head, which the pattern must leave alone because the driver
    // takes version and size from it. The head is 4 bytes in version 1 and 5 in version 2, whose
    // size field is two bytes wide.
    emu::Bytes record = emu::CEmuScanner::BuildNvmRecord(version);
    // Multiplying by 7, an odd number, gives 256 different bytes for 256 consecutive offsets.
    // Version 2 fills offsets 5 to 260, exactly 256 of them, so no value repeats: offset 5 holds
    // 38 and offset 260 holds 31.
    for (u32 k = version == 1 ? 4 : 5; k < record.size(); ++k) {
        record[k] = static_cast<u8>(k * 7 + 3);
    }
    return record;
}

// The defaulted comparison lets a date be matched as a whole against the days taken before and
// after a driver call.
struct Date {
    u16 wMonth, wDay, wYear;
    bool operator==(const Date&) const = default;
};

// The day in local time, in the numbering the record uses: tm_mon counts from 0 and tm_year from
// 1900, so 0 and 124 become month 1 and year 2024.
Date Today() {
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    return {static_cast<u16>(t.tm_mon + 1), static_cast<u16>(t.tm_mday), static_cast<u16>(t.tm_year + 1900)};
}

// Reads six bytes as three big-endian words in the order month, day, year. The caller must pass a
// pointer with that many bytes behind it.
Date DeviceDate(const u8* p) {
    return {emu::Be16(p), emu::Be16(p + 2), emu::Be16(p + 4)};
}

// Born date (v1 offset 32) and first-scan date (v1 offset 38).
u32 At(u8 version, u32 v1Offset) {
    // The longer head of version 2 moves the dates by one byte: At(1, 32) is 32 and At(2, 32) is
    // 33. Elsewhere the tests write the same shift as a local s.
    return v1Offset + (version == 2 ? 1 : 0);
}

// Each case calls Open, makes its driver calls and then looks at the emulated scanner's log and
// state. Tests that loop over cases end each round with TLTerminateDriver, because the next Open
// initialises the driver again.
class NvmTest : public devtest::InProcessDriverTest {
protected:
    // The protocol check comes after the base teardown, so errors logged while that runs are
    // counted as well.
    void TearDown() override {
        InProcessDriverTest::TearDown();
        ExpectNoProtocolErrors();
    }

    // Starts the driver and opens the device with this record and inquiry
    // byte 89; the log of commands starts empty.
    void Open(const emu::Bytes& record, u8 byte89 = kAllNvmBits) {
        // Every start reads the configuration; it is written anew each time.
        WriteLogConf();
        // Inquiry and record must be in place before the device is initialised: the driver reads
        // the record at opening and keeps a copy, which later calls such as TLInitializeNVM
        // compare against.
        scanner.Update([&](emu::CEmuState& s) {
            s.inquiry = InquiryWith(byte89);
            s.nvm = record;
        });
        // The ASSERT macros return from the enclosing function and so need it to be void, which is
        // why the handle comes back through the member and not as a result.
        ASSERT_EQ(TLInitializeDriver(0x1234), 0);
        ASSERT_EQ(TLInitializeDevice(0, nullptr, &handle), 0);
        // Opening sends commands of its own. Dropping them here lets the tests compare the
        // complete command list of the one call they examine.
        scanner.ClearLog();
    }
    emu::Bytes Nvm() const { return scanner.State().nvm; }
    // Lines of this text; the log's indentation takes leading blanks.
    int Logged(const std::string& text) const {
        // The text needs at least one character that is not a blank; otherwise the search gives
        // npos and substr throws.
        const std::string wanted = text.substr(text.find_first_not_of(' '));
        int n = 0;
        for (const std::string& t : devtest::LogTexts(LogLines(folder.path()))) {
            // The rest of the line must match completely, not just contain the text, and lines of
            // blanks alone do not count. This makes an expected count of exactly 1 meaningful.
            const std::size_t start = t.find_first_not_of(' ');
            n += start != std::string::npos && t.substr(start) == wanted ? 1 : 0;
        }
        return n;
    }

    // Filled by Open and replaced at each new opening. The NVM functions take the handle by
    // address, so the tests pass a pointer to this member.
    u32 handle = 0;
};

TEST_F(NvmTest, TheWholeRecordReachesTheHostInHostOrder) {
    for (u8 version : {1, 2}) {
        SCOPED_TRACE(static_cast<int>(version));
        emu::Bytes record = PatternRecord(version);
        // Offsets below are those of version 1; s adds the extra head byte of version 2.
        const u32 s = version == 2 ? 1 : 0;
        emu::SetBe32(record.data() + 4 + s, 0x01020304);   // PadScanCount
        // As a signed 16-bit value 0xFF85 is 0xFF85 - 0x10000 = -123, so a field read without its
        // sign would come out as 65413.
        emu::SetBe16(record.data() + 22 + s, 0xFF85);      // SideEdgeFletbed, -123
        emu::SetBe16(record.data() + 36 + s, 2024);        // BornYear
        // The top bit is set, so a conversion passing through a signed type would show here.
        emu::SetBe32(record.data() + 128 + s, 0xF0E0D0C0); // PowerOnTime
        Open(record);

        void* block = nullptr;
        // A null block asks the driver to allocate one. The host then owns it and gives it back
        // with TLMemFree below.
        ASSERT_EQ(TLReadNVMData(0, &handle, &block, 0), 0);
        ASSERT_NE(block, nullptr);
        // The driver first reads the 5-byte head to learn the size and then reads the record again
        // from its start with that size.
        EXPECT_EQ(Commands(scanner), (std::vector<std::string>{Read(0x69, 5), Read(0x69, RecordSize(version))}));
        NVMDATA_UNION got;
        std::memcpy(&got, block, RecordSize(version));
        // The device's version 1 or 2 becomes 100 or 200 in the host's record; the write direction
        // turns it back.
        EXPECT_EQ(got.Data[2], version * 100);
        if (version == 1) {
            // The unary plus hands the macro a value instead of a reference to the field. The
            // layout has no padding, so a 4-byte field can lie at an odd offset such as 5, where a
            // reference to it would be misaligned.
            EXPECT_EQ(+got.Ver1.CtrlID, 0x1234);
            EXPECT_EQ(+got.Ver1.Size, 132);
            EXPECT_EQ(+got.Ver1.PadScanCount, 0x01020304u);
            EXPECT_EQ(+got.Ver1.SideEdgeFletbed, -123);
            EXPECT_EQ(+got.Ver1.BornYear, 2024);
            EXPECT_EQ(+got.Ver1.PowerOnTime, 0xF0E0D0C0u);
            EXPECT_EQ(+got.Ver1.RollerCount, emu::Be32(record.data() + 77));
            EXPECT_EQ(std::memcmp(got.Ver1.SN, record.data() + 50, 24), 0) << "texts are not converted";
        } else {
            EXPECT_EQ(+got.Ver2.CtrlID, 0x1234);
            EXPECT_EQ(+got.Ver2.Size, 261);
            EXPECT_EQ(+got.Ver2.PadScanCount, 0x01020304u);
            EXPECT_EQ(+got.Ver2.SideEdgeFletbed, -123);
            EXPECT_EQ(+got.Ver2.BornYear, 2024);
            EXPECT_EQ(+got.Ver2.PowerOnTime, 0xF0E0D0C0u);
            EXPECT_EQ(+got.Ver2.ERPSettingTime, emu::Be16(record.data() + 153));
            EXPECT_EQ(+got.Ver2.CleanCounter, emu::Be32(record.data() + 168));
            EXPECT_EQ(+got.Ver2.LowInkCartridgeWarning, record[167]);
            EXPECT_EQ(std::memcmp(got.Ver2.Tail, record.data() + 172, 89), 0) << "the tail is carried through";
        }
        EXPECT_EQ(TLMemFree(0, block), 0);

        // A block of the host's own gets exactly the record, nothing behind it.
        std::vector<u8> own(600, 0xEE);
        void* ownPointer = own.data();
        ASSERT_EQ(TLReadNVMData(0, &handle, &ownPointer, 0), 0);
        EXPECT_EQ(ownPointer, own.data());
        EXPECT_EQ(std::memcmp(own.data(), &got, RecordSize(version)), 0);
        EXPECT_EQ(own[RecordSize(version)], 0xEE);
        TLTerminateDriver();
    }
}

TEST_F(NvmTest, ShortAndOversizedRecords) {
    struct Case {
        const char* szName;
        u8 bVersion;
        u32 dwReported; // the size the head gives
        u32 dwHanded;   // bytes the host gets
        long lExpected;
    } cases[] = {
        {"version 2, 100 bytes", 2, 100, 100, 0},
        {"version 1, 40 bytes", 1, 40, 40, 0},
        {"version 1, 200 bytes", 1, 200, 132, 0},
        {"version 2, 300 bytes", 2, 300, 261, 0},
        {"version 2, the whole buffer", 2, 512, 261, 0},
        {"version 2, one byte past the buffer", 2, 513, 0, -2023},
        {"version 2, 65535 bytes", 2, 0xFFFF, 0, -2023},
        {"version 1, no body", 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        emu::Bytes record = PatternRecord(c.bVersion);
        // At least 5 bytes remain so that the head can still be read when the reported size is 0.
        // Longer records are filled up with 0x5A behind the pattern.
        record.resize(c.dwReported < 5 ? 5 : c.dwReported, 0x5A);
        // Version 1 has a single size byte at offset 3, so its cases stay below 256; version 2 has
        // a big-endian word at offsets 3 and 4.
        if (c.bVersion == 1) {
            record[3] = static_cast<u8>(c.dwReported);
        } else {
            emu::SetBe16(record.data() + 3, c.dwReported);
        }
        // The device opens with a well-formed record and gets the odd one only afterwards, so the
        // size handling is seen in the call under test and not in the opening.
        Open(PatternRecord(c.bVersion));
        scanner.Update([&](emu::CEmuState& st) { st.nvm = record; });
        std::vector<u8> own(600, 0xEE);
        void* ownPointer = own.data();
        ASSERT_EQ(TLReadNVMData(0, &handle, &ownPointer, 0), c.lExpected);
        if (c.lExpected == 0) {
            // Reported size and bytes handed over can differ: for version 1 with 200 bytes the
            // driver reads 200 from the device but copies 132, the size of the layout. With a
            // reported size of 0 this checks that even the first byte is untouched.
            const u32 n = c.dwHanded;
            EXPECT_EQ(own[n], 0xEE) << "nothing copied behind the reported size or the layout";
            if (n > 2) {
                EXPECT_EQ(own[2], c.bVersion * 100);
            }
            const u32 pad = c.bVersion == 1 ? 4 : 5; // PadScanCount
            if (n >= pad + 4) {
                u32 v;
                std::memcpy(&v, own.data() + pad, 4);
                EXPECT_EQ(v, emu::Be32(record.data() + pad)) << "in host order";
            }
            std::vector<std::string> expected{Read(0x69, 5)};
            // A size of 0 ends the call after the head, with success and no second command.
            if (c.dwReported > 0) {
                expected.push_back(Read(0x69, c.dwReported));
            }
            EXPECT_EQ(Commands(scanner), expected);
        } else {
            // 512 bytes still fit the driver's buffer; from 513 on it refuses on the strength of
            // the head alone, before any oversized transfer starts.
            EXPECT_EQ(Commands(scanner), (std::vector<std::string>{Read(0x69, 5)})) << "the record is not read";
            EXPECT_EQ(own[0], 0xEE) << "the host's block is untouched";
            EXPECT_EQ(TlFindItem(handle)->lLastStatus, c.lExpected);
        }
        TLTerminateDriver();
    }
}

TEST_F(NvmTest, FieldsComeBackAsHostOrderValues) {
    struct Case {
        u8 bVersion;
        u32 dwTag;
        u32 dwLength;
        u32 dwWords; // 16-bit words to compare (0: bytes as they are; 2 for one u32)
    } cases[] = {
        {1, 1, 16, 0}, {2, 2, 16, 0}, {1, 3, 6, 3}, {2, 3, 6, 3},  {1, 4, 4, 2},  {2, 5, 4, 2},
        {1, 6, 2, 1},  {2, 7, 2, 1},  {1, 8, 1, 0}, {2, 9, 1, 0},  {1, 10, 4, 2}, {2, 11, 4, 2},
        {2, 15, 4, 2}, {2, 16, 2, 1}, {2, 20, 1, 0}, {2, 21, 4, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.bVersion) + " tag " + std::to_string(c.dwTag));
        const emu::Bytes record = PatternRecord(c.bVersion);
        Open(record);
        // The optional is dereferenced unchecked, so each tag in the table must exist in its
        // version. The length check that follows ties the table to the emulator's field layout
        // before the offset is used.
        const emu::CEmuNvmField field = *emu::CEmuScanner::NvmField(c.bVersion, c.dwTag);
        ASSERT_EQ(field.dwLength, c.dwLength);
        const u8* deviceValue = record.data() + field.dwOffset;

        void* block = nullptr;
        ASSERT_EQ(TLReadNVMData(0, &handle, &block, c.dwTag), 0);
        // A tag travels as data type 0x100 + tag - 1, so tag 4 is type 0x103. The transfer is 4
        // bytes longer than the value because a header comes first; the host does not get that
        // header.
        EXPECT_EQ(Commands(scanner), (std::vector<std::string>{Read(static_cast<u16>(0x100 + c.dwTag - 1),
                                                                    c.dwLength + 4)}));
        const u8* got = static_cast<const u8*>(block);
        // Four-byte fields are compared as one number, since swapping them as two words would give
        // a different result. Only tag 3, with three words, and the 2-byte fields reach the word
        // loop.
        if (c.dwLength == 4) {
            u32 v;
            std::memcpy(&v, got, 4);
            EXPECT_EQ(v, emu::Be32(deviceValue));
        } else if (c.dwWords > 0) {
            for (u32 k = 0; k < c.dwWords; ++k) {
                u16 v;
                std::memcpy(&v, got + 2 * k, 2);
                EXPECT_EQ(v, emu::Be16(deviceValue + 2 * k)) << "word " << k;
            }
        } else {
            EXPECT_EQ(std::memcmp(got, deviceValue, c.dwLength), 0);
        }
        // A host block of its own gets the value's bytes only.
        std::vector<u8> own(24, 0xEE);
        void* ownPointer = own.data();
        ASSERT_EQ(TLReadNVMData(0, &handle, &ownPointer, c.dwTag), 0);
        EXPECT_EQ(std::memcmp(own.data(), got, c.dwLength), 0);
        EXPECT_EQ(own[c.dwLength], 0xEE);
        TLTerminateDriver();
    }
}

TEST_F(NvmTest, WritingTheRecordBackAsReadSendsTheDevicesBodyTwoPlacesLater) {
    for (u8 version : {1, 2}) {
        SCOPED_TRACE(static_cast<int>(version));
        const emu::Bytes record = PatternRecord(version);
        Open(record);
        void* block = nullptr;
        ASSERT_EQ(TLReadNVMData(0, &handle, &block, 0), 0);
        // A copy taken before the write, to show that the driver converts to device order in a
        // buffer of its own and not in the host's block.
        std::vector<u8> readBack(static_cast<u8*>(block), static_cast<u8*>(block) + RecordSize(version));
        scanner.ClearLog();

        ASSERT_EQ(TLWriteNVMData(0, &handle, 0, 0, block, 1), 0);
        // The extra two bytes are the qualifier between head and body, and the size in the sent
        // head counts them: 134 for version 1 and 263 for version 2.
        const u32 blockSize = RecordSize(version) + 2;
        EXPECT_EQ(Commands(scanner), (std::vector<std::string>{Send(0x85, blockSize)}));
        const emu::Bytes sent = LastData(scanner, 0x85);
        ASSERT_EQ(sent.size(), blockSize);
        const u32 body = version == 1 ? 4 : 5;
        EXPECT_EQ(emu::Be16(sent.data()), 0x1234) << "the record's controller id, big-endian";
        EXPECT_EQ(sent[2], version);
        EXPECT_EQ(version == 1 ? sent[3] : emu::Be16(sent.data() + 3), blockSize);
        EXPECT_EQ(emu::Be16(sent.data() + body), 20) << "the qualifier";
        // Behind the qualifier the body must equal the device's original bytes. For version 2 that
        // is sent offset 7 onward against record offset 5 onward, so reading and writing undo each
        // other's conversion.
        EXPECT_EQ(emu::Bytes(sent.begin() + body + 2, sent.end()), emu::Bytes(record.begin() + body, record.end()));
        EXPECT_EQ(Nvm(), record) << "the device keeps what it had";
        EXPECT_EQ(std::memcmp(block, readBack.data(), readBack.size()), 0) << "the host's record is not changed";
        TLTerminateDriver();
    }
}

TEST_F(NvmTest, AHostRecordWithChangedFieldsReachesTheDeviceBigEndian) {
    Open(PatternRecord(2));
    NVMDATA_UNION record;
    void* pointer = &record;
    ASSERT_EQ(TLReadNVMData(0, &handle, &pointer, 0), 0);
    // The changed fields cover a 4-byte count, a negative 16-bit offset, a year and a text, so
    // each kind of conversion is seen at its device offset. The -2 must arrive as 0xFFFE and the
    // text unswapped.
    record.Ver2.JamCount = 0x0A0B0C0D;
    record.Ver2.LeadingEgdeADFFrontPage = -2;
    record.Ver2.FirstScanYear = 2030;
    record.Ver2.CleanCounter = 7;
    std::memcpy(record.Ver2.FormalName, "FORMAL-NAME-0123", 16);
    ASSERT_EQ(TLWriteNVMData(0, &handle, 0, 0, &record, 0), 0) << "WriteToDevice 0 still writes";
    const emu::Bytes nvm = Nvm();
    EXPECT_EQ(emu::Be32(nvm.data() + 86), 0x0A0B0C0Du);
    EXPECT_EQ(emu::Be16(nvm.data() + 25), 0xFFFE);
    EXPECT_EQ(emu::Be16(nvm.data() + 43), 2030);
    EXPECT_EQ(emu::Be32(nvm.data() + 168), 7u);
    EXPECT_EQ(std::memcmp(nvm.data() + 107, "FORMAL-NAME-0123", 16), 0);
    u32 kept;
    // The driver's kept copy is in host order, hence the comparison with the converted pattern
    // value. It still holds the old count although the device already has 0x0A0B0C0D.
    std::memcpy(&kept, TlFindItem(handle)->pScanner->NVMDataV2 + 86, 4);
    EXPECT_EQ(kept, emu::Be32(PatternRecord(2).data() + 86))
        << "the model's copy changes only when the record is read at opening";
}

TEST_F(NvmTest, FieldWritesSendTheValueBigEndianBehindTheHeader) {
    // The type fixes how many bytes are taken and how they are swapped: 1, 2 and 3 stand for 1, 2
    // and 4 bytes, 4 for a 16-byte text and 6 for a date of three words, each swapped on its own.
    // The host values are written as little-endian bytes.
    struct Case {
        u8 bVersion;
        u32 dwTag;
        u32 dwType;
        std::vector<u8> value; // host order
        std::vector<u8> sent;  // the value as the device gets it
    } cases[] = {
        {1, 4, 3, {0x44, 0x33, 0x22, 0x11}, {0x11, 0x22, 0x33, 0x44}},
        {2, 3, 6, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, {0x02, 0x01, 0x04, 0x03, 0x06, 0x05}},
        {1, 6, 2, {0x0F, 0x00}, {0x00, 0x0F}},
        {2, 8, 1, {0x9C}, {0x9C}},
        {1, 1, 4, std::vector<u8>(std::begin("IDENT-0123456789"), std::begin("IDENT-0123456789") + 16),
         std::vector<u8>(std::begin("IDENT-0123456789"), std::begin("IDENT-0123456789") + 16)},
        {2, 16, 2, {0x34, 0x12}, {0x12, 0x34}},
        {2, 20, 1, {0x01}, {0x01}},
        {2, 21, 3, {0x78, 0x56, 0x34, 0x12}, {0x12, 0x34, 0x56, 0x78}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.bVersion) + " tag " + std::to_string(c.dwTag));
        Open(PatternRecord(c.bVersion));
        std::vector<u8> value = c.value;
        ASSERT_EQ(TLWriteNVMData(0, &handle, c.dwTag, c.dwType, value.data(), 1), 0);
        const u32 n = static_cast<u32>(c.value.size());
        const u16 type = static_cast<u16>(0x100 + c.dwTag - 1);
        EXPECT_EQ(Commands(scanner), (std::vector<std::string>{Send(type, n + 4)}));
        // The expected transfer is a 4-byte header, with 1 in byte 2 and the value's length in
        // byte 3, followed by the value. For tag 4 this gives 00 00 01 04 11 22 33 44.
        emu::Bytes expected(4 + n, 0);
        expected[2] = 1;
        expected[3] = static_cast<u8>(n);
        std::copy(c.sent.begin(), c.sent.end(), expected.begin() + 4);
        EXPECT_EQ(LastData(scanner, type), expected);
        EXPECT_EQ(value, c.value) << "the host's value is not changed";
        const emu::CEmuNvmField field = *emu::CEmuScanner::NvmField(c.bVersion, c.dwTag);
        const emu::Bytes nvm = Nvm();
        EXPECT_EQ(emu::Bytes(nvm.begin() + field.dwOffset, nvm.begin() + field.dwOffset + n), c.sent);

        std::vector<u8> readBack(n, 0);
        void* pointer = readBack.data();
        ASSERT_EQ(TLReadNVMData(0, &handle, &pointer, c.dwTag), 0);
        EXPECT_EQ(readBack, c.value) << "the value read back is the one written";
        TLTerminateDriver();
    }
}

TEST_F(NvmTest, RefusalsSendNothing) {
    // The table also pins the order of the checks: tag 22 is reported as unknown even when byte 89
    // is 0, so the tag is looked at before the support bits. Masks such as kAllNvmBits & ~0x10
    // remove just the bit the case needs.
    struct Case {
        const char* szName;
        u8 bVersion;
        u8 bByte89;
        bool blWrite;
        u32 dwTag;
        u32 dwType;
        u8 bRecordVersion; // byte 2 of the host's record (tag 0 writes)
        const char* szLine;
    } cases[] = {
        {"read tag 22", 2, kAllNvmBits, false, 22, 0, 0, "Unknow Tag."},
        {"read tag 22 without any bit", 2, 0, false, 22, 0, 0, "Unknow Tag."},
        {"write tag 22", 2, 0, true, 22, 3, 0, "Unknow Tag."},
        {"write tag 0xFFFFFFFF", 2, kAllNvmBits, true, 0xFFFFFFFF, 3, 0, "Unknow Tag."},
        {"whole read without its bit", 2, kAllNvmBits & ~0x10, false, 0, 0, 0, " Not support read whole NVRAM."},
        {"field read without its bit", 2, kAllNvmBits & ~0x08, false, 5, 0, 0,
         " Not support read specific tag NVRAM."},
        {"whole write without its bit", 2, kAllNvmBits & ~0x04, true, 0, 0, 200, " Not support write whole NVRAM."},
        {"field write without its bit", 2, kAllNvmBits & ~0x02, true, 5, 3, 0,
         " Not support write specific tag NVRAM."},
        {"read tag 11 on version 1", 1, kAllNvmBits, false, 11, 0, 0, "Not support version 2 tag."},
        {"read tag 21 on version 1", 1, kAllNvmBits, false, 21, 0, 0, "Not support version 2 tag."},
        {"write tag 11 on version 1", 1, kAllNvmBits, true, 11, 3, 0, "Not support version 2 tag."},
        {"type 0", 2, kAllNvmBits, true, 4, 0, 0, "Unknow Type."},
        {"type 7", 2, kAllNvmBits, true, 4, 7, 0, "Unknow Type."},
        {"type 1 for a 4-byte field", 2, kAllNvmBits, true, 4, 1, 0, "Type 1 gives 1 bytes, tag 4 holds 4."},
        {"type 5 for a 16-byte text", 2, kAllNvmBits, true, 1, 5, 0, "Type 5 gives 24 bytes, tag 1 holds 16."},
        {"record of version 100 on version 2", 2, kAllNvmBits, true, 0, 0, 100, " Version not match!"},
        {"record of version 200 on version 1", 1, kAllNvmBits, true, 0, 0, 200, " Version not match!"},
        {"record of version 150 on version 2", 2, kAllNvmBits, true, 0, 0, 150, " Version not match!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        Open(PatternRecord(c.bVersion), c.bByte89);
        const emu::Bytes before = Nvm();
        // Sized for the larger layout, so it can serve as record, field value or read target in
        // any case. Byte 2 matters only for whole writes, where it must be 100 or 200 to match the
        // device's version.
        u8 data[TL_NVMDATA_VER2_SIZE] = {};
        data[2] = c.bRecordVersion;
        long ret;
        if (c.blWrite) {
            ret = TLWriteNVMData(0, &handle, c.dwTag, c.dwType, data, 1);
        } else {
            void* pointer = data;
            ret = TLReadNVMData(0, &handle, &pointer, c.dwTag);
        }
        EXPECT_EQ(ret, -2005);
        // A refusal must be decided from what the driver already knows: no Read or Send goes out,
        // the device's record stays as it was and one log line gives the reason.
        EXPECT_EQ(Commands(scanner), std::vector<std::string>{});
        EXPECT_EQ(Nvm(), before);
        EXPECT_EQ(Logged(c.szLine), 1);
        TLTerminateDriver();
        // The log is deleted once the driver has stopped. Several cases expect the same line, so
        // leftovers would raise the next case's count above 1.
        std::remove((folder.path() + "/" + kLogFileName).c_str());
    }
}

TEST_F(NvmTest, MissingPointersAndUnknownHandles) {
    Open(PatternRecord(2));
    // A handle that was not handed out gives -2019, while a null pointer for the handle or the
    // data gives -2005. The distinction holds for the reads and for initialising.
    u32 unknown = 7;
    void* pointer = nullptr;
    u8 record[TL_NVMDATA_VER2_SIZE] = {};
    NVMINITIALIZEPARAMETER parameter{};
    parameter.wVersion = 200;
    EXPECT_EQ(TLReadNVMData(0, &unknown, &pointer, 0), -2019);
    EXPECT_EQ(TLWriteNVMData(0, &unknown, 0, 0, record, 1), -2019);
    EXPECT_EQ(TLTestNVM(0, &unknown), -2019);
    EXPECT_EQ(TLInitializeNVM(0, &unknown, &parameter), -2019);
    EXPECT_EQ(TLReadNVMData(0, nullptr, &pointer, 0), -2005);
    EXPECT_EQ(TLInitializeNVM(0, nullptr, &parameter), -2005);
    EXPECT_EQ(TLReadNVMData(0, &handle, nullptr, 0), -2005);
    EXPECT_EQ(TLWriteNVMData(0, &handle, 4, 3, nullptr, 1), -2005);
    EXPECT_EQ(TLInitializeNVM(0, &handle, nullptr), -2005);
    // The parameter's version has to be 200; with 100 the call is refused before the record is
    // read.
    parameter.wVersion = 100;
    EXPECT_EQ(TLInitializeNVM(0, &handle, &parameter), -2005);
    EXPECT_EQ(Commands(scanner), std::vector<std::string>{});
    // The refused reads left the host's pointer null, so there is no block to free.
    EXPECT_EQ(pointer, nullptr);
}

TEST_F(NvmTest, DeviceFailuresReachTheHostWithTheDevicesCode) {
    // dwNth picks which matching command fails. A whole read sends two Reads of type 0x69, so 1
    // hits the head and 2 the record itself.
    struct Case {
        const char* szName;
        u8 bOpcode;
        u16 wType;
        u32 dwNth;
        std::function<long(u32*)> call;
    } cases[] = {
        {"whole read, head", emu::kOpRead, 0x69, 1,
         [](u32* h) {
             void* p = nullptr;
             return TLReadNVMData(0, h, &p, 0);
         }},
        {"whole read, record", emu::kOpRead, 0x69, 2,
         [](u32* h) {
             void* p = nullptr;
             return TLReadNVMData(0, h, &p, 0);
         }},
        {"field read", emu::kOpRead, 0x103, 1,
         [](u32* h) {
             void* p = nullptr;
             return TLReadNVMData(0, h, &p, 4);
         }},
        {"field write", emu::kOpSend, 0x103, 1,
         [](u32* h) {
             u32 v = 5;
             return TLWriteNVMData(0, h, 4, 3, &v, 1);
         }},
        {"whole write", emu::kOpSend, 0x85, 1,
         [](u32* h) {
             NVMDATA_UNION r{};
             // Without the matching version the driver would refuse the record with -2005 before
             // sending, and the injected failure would not be reached.
             r.Data[2] = 200;
             return TLWriteNVMData(0, h, 0, 0, &r, 1);
         }},
        {"test, first read", emu::kOpRead, 0x69, 1, [](u32* h) { return TLTestNVM(0, h); }},
        {"initialise, read", emu::kOpRead, 0x69, 2,
         [](u32* h) {
             NVMINITIALIZEPARAMETER p{};
             p.wVersion = 200;
             return TLInitializeNVM(0, h, &p);
         }},
        {"initialise, write", emu::kOpSend, 0x85, 1,
         [](u32* h) {
             NVMINITIALIZEPARAMETER p{};
             p.wVersion = 200;
             return TLInitializeNVM(0, h, &p);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        const emu::Bytes record = PatternRecord(2);
        Open(record);
        // Injected after Open, so that the record read at opening does not use up the count in
        // dwNth.
        scanner.InjectFault(CEmuFault::Check(c.bOpcode, c.wType, kCoverOpen, c.dwNth));
        EXPECT_EQ(c.call(&handle), -2014);
        EXPECT_EQ(TlFindItem(handle)->lLastStatus, -2014);
        TLTerminateDriver();
    }
}

TEST_F(NvmTest, TheStoreTestWritesTodaysDatesAndRestoresTheRecord) {
    for (u8 version : {1, 2}) {
        SCOPED_TRACE(static_cast<int>(version));
        const emu::Bytes record = PatternRecord(version);
        Open(record, 0); // the test asks for no inquiry bit
        // The day is taken on both sides of the call, so a run across midnight still passes: the
        // driver's date may match either.
        const Date before = Today();
        ASSERT_EQ(TLTestNVM(0, &handle), 0);
        const Date after = Today();
        const u32 n = RecordSize(version);
        // The sequence is read, write with new dates, read back, write the original. The size is
        // asked for anew before the second read, which gives six commands.
        EXPECT_EQ(Commands(scanner), (std::vector<std::string>{Read(0x69, 5), Read(0x69, n), Send(0x85, n + 2),
                                                               Read(0x69, 5), Read(0x69, n), Send(0x85, n + 2)}));
        // The first 0x85 write carries the test dates; the second is the one that restores the
        // record.
        const emu::Bytes test = DataOf(scanner, 0x85).front();
        for (u32 v1Offset : {32u, 38u}) {
            // The 2 added is the qualifier in front of the body: the born date lies at 34 in a
            // version 1 transfer and at 35 in a version 2 one.
            const Date d = DeviceDate(test.data() + At(version, v1Offset) + 2);
            EXPECT_TRUE(d == before || d == after) << "date at " << v1Offset << ": " << d.wMonth << "/" << d.wDay
                                                   << "/" << d.wYear;
        }
        // Everything but the dates is the record found.
        emu::Bytes other(test.begin() + (version == 1 ? 6 : 7), test.end());
        emu::Bytes expected(record.begin() + (version == 1 ? 4 : 5), record.end());
        // Both dates are adjacent, 6 bytes each, so 12 bytes are blanked on both sides. Counted
        // from the start of the body they begin at 28 in either version.
        for (u32 k = 0; k < 12; ++k) {
            other[At(version, 32) - (version == 1 ? 4 : 5) + k] = 0;
            expected[At(version, 32) - (version == 1 ? 4 : 5) + k] = 0;
        }
        EXPECT_EQ(other, expected);
        EXPECT_EQ(Nvm(), record) << "the record found is back on the device";
        TLTerminateDriver();
    }
}

TEST_F(NvmTest, AFailedStoreTestStillRestoresTheRecord) {
    // The command counts show where the test broke off. A failed test write skips the read back
    // and goes straight to restoring, 4 commands; a failure in the fourth Read, the record read
    // back, still leaves 6.
    struct Case {
        const char* szName;
        bool blKeepsWrites;
        std::optional<CEmuFault> fault;
        long lExpected;
        u32 dwCommands;
        bool blRestoreWorks; // the restoring write goes through
    } cases[] = {
        {"the device does not keep the dates", false, std::nullopt, -2999, 6, true},
        {"the test write fails", true, CEmuFault::Check(emu::kOpSend, 0x85, kCoverOpen, 1), -2014, 4, true},
        {"the read back fails", true, CEmuFault::Check(emu::kOpRead, 0x69, kCoverOpen, 4), -2014, 6, true},
        {"the restoring write fails after a passed test", true,
         CEmuFault::Check(emu::kOpSend, 0x85, kCoverOpen, 2), -2014, 6, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        const emu::Bytes record = PatternRecord(2);
        Open(record);
        // With this false the device accepts the write but does not store it, so the record read
        // back lacks the new dates and the test ends with -2999 although no command failed.
        scanner.Update([&](emu::CEmuState& s) { s.blNvmKeepsWrites = c.blKeepsWrites; });
        if (c.fault) {
            scanner.InjectFault(*c.fault);
        }
        EXPECT_EQ(TLTestNVM(0, &handle), c.lExpected);
        const std::vector<std::string> commands = Commands(scanner);
        ASSERT_EQ(commands.size(), c.dwCommands);
        EXPECT_EQ(commands.back(), Send(0x85, 263)) << "the record found is written back";
        const emu::Bytes restored = LastData(scanner, 0x85);
        // Checked on what was sent, not on the device, so it also holds for the case in which the
        // restoring write is answered with an error.
        EXPECT_EQ(emu::Bytes(restored.begin() + 7, restored.end()), emu::Bytes(record.begin() + 5, record.end()));
        if (c.blRestoreWorks) {
            EXPECT_EQ(Nvm(), record);
        }
        TLTerminateDriver();
    }
}

TEST_F(NvmTest, InitialisingRefusesARecordOfAnotherLayoutThanTheKeptOne) {
    // The device reports another layout than it did when it was opened.
    for (u8 kept : {1, 2}) {
        SCOPED_TRACE(static_cast<int>(kept));
        // The driver keeps the layout seen at opening, while the device now answers with the other
        // one. The mismatch shows only after the record is read, so both Reads appear in the log
        // but no Send.
        const u8 now = kept == 1 ? 2 : 1;
        Open(PatternRecord(kept));
        const emu::Bytes record = PatternRecord(now);
        scanner.Update([&](emu::CEmuState& s) { s.nvm = record; });
        NVMINITIALIZEPARAMETER parameter{};
        parameter.wVersion = 200;
        EXPECT_EQ(TLInitializeNVM(0, &handle, &parameter), -2005);
        EXPECT_EQ(Commands(scanner), (std::vector<std::string>{Read(0x69, 5), Read(0x69, RecordSize(now))}));
        EXPECT_EQ(Nvm(), record);
        TLTerminateDriver();
    }
}

TEST_F(NvmTest, InitialisingWritesAFactoryRecord) {
    struct Case {
        u8 bVersion;
        u8 bByte89;
        u16 wPowerOffTime;
    } cases[] = {{2, 0, 0}, {2, 0x40, 240}, {1, 0x40, 240}, {1, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.bVersion) + " byte 89 " + std::to_string(c.bByte89));
        const emu::Bytes record = PatternRecord(c.bVersion);
        // The whole-read bit is added in each case, so only bit 0x40 differs. With it the factory
        // record gets a power-off time of 240, without it 0.
        Open(record, c.bByte89 | 0x10);
        NVMINITIALIZEPARAMETER parameter;
        // Any parameter byte the driver copies beyond the fields set below would put 0xA5 into the
        // record and fail the full comparison at the end.
        std::memset(&parameter, 0xA5, sizeof parameter); // the bytes not read
        // 200 is needed for a version 1 device too; the parameter's version does not follow the
        // record's layout.
        parameter.wVersion = 200;
        // The serial number fills its 24 bytes completely, so no terminator is stored.
        std::memcpy(parameter.SN, "SERIAL-000000000000-0042", 24);
        parameter.CCDType = 3;
        parameter.FunctionIndex = 9;
        const Date before = Today();
        ASSERT_EQ(TLInitializeNVM(0, &handle, &parameter), 0);
        const Date after = Today();
        const u32 n = RecordSize(c.bVersion);
        EXPECT_EQ(Commands(scanner), (std::vector<std::string>{Read(0x69, 5), Read(0x69, n), Send(0x85, n + 2)}));
        const emu::Bytes sent = LastData(scanner, 0x85);
        EXPECT_EQ(emu::Be16(sent.data()), 0) << "the controller id is zero too";

        const emu::Bytes nvm = Nvm();
        // The expectation starts from zeros and adds back what may be set, so counters, texts and
        // the first-scan date must have been cleared. Head and edge offsets are the parts carried
        // over from the old record.
        emu::Bytes expected(n, 0);
        std::copy(record.begin(), record.begin() + (c.bVersion == 1 ? 4 : 5), expected.begin()); // the head
        const u32 s = c.bVersion == 2 ? 1 : 0;
        std::copy(record.begin() + 20 + s, record.begin() + 32 + s, expected.begin() + 20 + s); // edge offsets
        // The date is taken from the device, checked against the current day and then placed in
        // the expectation. This way the full comparison does not depend on which side of midnight
        // the driver ran.
        const Date born = DeviceDate(nvm.data() + 32 + s);
        EXPECT_TRUE(born == before || born == after);
        emu::SetBe16(expected.data() + 32 + s, born.wMonth);
        emu::SetBe16(expected.data() + 34 + s, born.wDay);
        emu::SetBe16(expected.data() + 36 + s, born.wYear);
        std::memcpy(expected.data() + 50 + s, "SERIAL-000000000000-0042", 24);
        expected[48 + s] = 3;
        expected[125 + s] = 9;
        emu::SetBe16(expected.data() + 74 + s, 15);
        emu::SetBe16(expected.data() + 126 + s, c.wPowerOffTime);
        EXPECT_EQ(nvm, expected);
        TLTerminateDriver();
    }
}

// ---- end to end over the network direct link ----

class NvmOverNetwork : public devtest::NetworkDriverTest {
protected:
    // The record and inquiry are set before the driver starts, for the same reason as in the
    // in-process fixture: opening reads them.
    void SetUp() override {
        NetworkDriverTest::SetUp();
        record = PatternRecord(2);
        scanner.Update([&](emu::CEmuState& s) {
            s.inquiry = InquiryWith(kAllNvmBits);
            s.nvm = record;
        });
        StartDriver();
    }

    emu::Bytes record;
};

TEST_F(NvmOverNetwork, ReadWriteAndTestTheRecord) {
    u32 handle = 0;
    ASSERT_EQ(TLInitializeDevice(0, nullptr, &handle), 0);
    NVMDATA_UNION got;
    void* pointer = &got;
    ASSERT_EQ(TLReadNVMData(0, &handle, &pointer, 0), 0);
    EXPECT_EQ(+got.Ver2.Version, 200);
    EXPECT_EQ(+got.Ver2.PickupRollerCount, emu::Be32(record.data() + 137));

    // Tag 12 is the roller count at device offset 137. The zero high byte and three different
    // others make a wrong byte order visible, and the field read returns the same number to the
    // host.
    u32 count = 0x00C0FFEE;
    ASSERT_EQ(TLWriteNVMData(0, &handle, 12, 3, &count, 1), 0);
    EXPECT_EQ(emu::Be32(scanner.State().nvm.data() + 137), 0x00C0FFEEu);
    u32 readBack = 0;
    pointer = &readBack;
    ASSERT_EQ(TLReadNVMData(0, &handle, &pointer, 12), 0);
    EXPECT_EQ(readBack, 0x00C0FFEEu);

    // Taken after the count was written, so the store test has to restore the record as it is now
    // and not the one read at opening.
    const emu::Bytes beforeTest = scanner.State().nvm;
    EXPECT_EQ(TLTestNVM(0, &handle), 0);
    EXPECT_EQ(scanner.State().nvm, beforeTest);
    EXPECT_EQ(peer.Connections(), 2u) << "everything over the device's one connection";
}

} // namespace
