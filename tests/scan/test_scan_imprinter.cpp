// The imprinter of a device over the network link: device opening reads
// its records, the host's settings reach it as the blocks the imprinter
// takes, a feeder job starts and stops its motor and head, TLInitializeNVM
// rewrites its own record, and refused settings send nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "CEmuImprinter.h"
#include "ScanJobSupport.h"
#include "TlApiGuard.h"
#include "tlimprinter.h"

using namespace scantest;

namespace {

using emu::Bytes;

// Reads the four bytes from b[at] as a big-endian number, so 00 00 03 E8 gives 1000. The bytes are
// widened to u32 before the shift, since a promoted int could overflow at 24 bits. There is no
// range check: callers assert the block's size first.
u32 Be32(const Bytes& b, u32 at) {
    return u32{b[at]} << 24 | u32{b[at + 1]} << 16 | u32{b[at + 2]} << 8 | b[at + 3];
}

// Prepares an emulated device with an imprinter and gives two views of what the driver sent it:
// the imprinter blocks taken, counted from a moving mark, and the reads in the command log.
class ScanImprinter : public ScanOverNetwork {
protected:
    // The device's state is filled in before Open, because opening already reads the imprinter's
    // status and information. With no sheets the feeder stays empty, which is enough for tests
    // that only exchange settings.
    void OpenWithImprinter(u32 sheets = 0) {
        scanner.Update([](emu::CEmuState& s) {
            // With the NVM record's reads and writes (byte 89) for
            // TLInitializeNVM.
            s.inquiry =
                emu::CEmuScanner::ScanningInquiryBuilder(s.identity).Imprinter().Capability(89, 0x1E).Build();
            s.nvm = emu::CEmuScanner::BuildNvmRecord(2);
            s.imprinter.blPresent = true;
            // Bytes 14 to 33 get the values 0x4E to 0x61, each different, so the ability test can
            // tell from a value which status byte it came from.
            for (u32 i = 14; i < 34; ++i) {
                s.imprinter.status[i] = static_cast<u8>(0x40 + i);
            }
            // Entry i holds (i + 1) times 0x01020304: entry 1 is 0x02040608. The bytes within a
            // number differ, so a wrong byte order shows as well as a wrong entry.
            for (u32 i = 0; i < s.imprinter.dwInformation.size(); ++i) {
                s.imprinter.dwInformation[i] = 0x01020304u * (i + 1);
            }
        });
        Open(std::vector<emu::CEmuSheet>(sheets));
    }

    // The data types of the imprinter blocks taken since the last call.
    std::vector<u16> TakenBlocks() {
        const emu::CEmuState s = scanner.State();
        std::vector<u16> types;
        for (std::size_t i = dwSeen; i < s.imprinter.blocks.size(); ++i) {
            types.push_back(s.imprinter.blocks[i].wDataType);
        }
        // Moves the mark to the end of the list, so a call whose result is ignored serves to drop
        // everything taken so far. The tests do this just before the step they examine.
        dwSeen = s.imprinter.blocks.size();
        return types;
    }

    // Counts over the whole command log, thus from the last ClearLog or, without one, including
    // the commands of device opening.
    u32 Reads(u16 dataType) const {
        u32 n = 0;
        for (const emu::CEmuLogEntry& e : scanner.CommandLog()) {
            n += e.bOpcode == emu::kOpRead && e.wDataType == dataType ? 1 : 0;
        }
        return n;
    }

    // Index of the first block TakenBlocks has not yet returned. It relies on the emulator's list
    // only growing during a test.
    std::size_t dwSeen = 0;
};

// A counter of 2 entries (2 x 3 data bytes), an image of 5 bytes and a
// date-time of type 3.
IMPRINTERPARAMETER FullParameter() {
    IMPRINTERPARAMETER p;
    // Fields not set below stay zero, so the settings for several pages are off until a test
    // enables them.
    std::memset(&p, 0, sizeof p);
    p.EnableCounter = 1;
    p.EnablePrintImage = 1;
    p.CounterLength = 6;
    p.DigitNumberDirection = 1;
    p.CounterFirst[0] = 0x31;
    // CounterSecond decides how much data the counter block carries: with 1 and 2 here it ends in
    // 6 data bytes, and with all zeros it has none.
    p.CounterSecond[0] = 1;
    p.CounterFirst[1] = 0x32;
    p.CounterSecond[1] = 2;
    // The start value and the three positions are all different (1000, 11, 22, 33), so fields
    // exchanged in the parameter block would be noticed.
    p.dwCounterStartValue = 1000;
    p.dwCounterYPosition = 11;
    p.dwPrintImageYPosition = 22;
    p.dwPrintImageSize = 5;
    p.DateTimeType = 3;
    p.DateTimeSeparateSymbolDirection = 2;
    p.DateTimeFirst[0] = 0x41;
    p.DateTimeSecond[0] = 2;
    p.dwDateTimeYPosition = 33;
    p.CounterControl = 0x5A;
    return p;
}

TEST_F(ScanImprinter, OpeningReadsTheImprinterAndTheAbilityRecordCarriesItsFields) {
    OpenWithImprinter();
    EXPECT_EQ(Reads(emu::kTypeImprinterStatus), 2u) << "the imprinter, then its head";
    EXPECT_EQ(Reads(emu::kTypeImprinterInfo), 1u);
    IMPRINTERABILITY* ability = nullptr;
    void* out = nullptr;
    ASSERT_EQ(TLGetImprinterAbility(0, &hDevice, &out), 0);
    ability = static_cast<IMPRINTERABILITY*>(out);
    EXPECT_EQ(ability->Version, 200);
    EXPECT_EQ(ability->Size, TL_IMPRINTERABILITY_SIZE);
    // Status begins at byte 18 of the device's status, so Status[0] is 0x52, while the four bytes
    // before it, 14 to 17, go to StatusWord.
    for (u32 i = 0; i < 16; ++i) {
        EXPECT_EQ(ability->Status[i], 0x40 + 18 + i);
    }
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(ability->StatusWord[i], 0x40 + 14 + i);
        u32 v = 0;
        // Copied out as bytes, so the number need not be aligned within the record.
        std::memcpy(&v, &ability->Information[i], sizeof v);
        // The record leaves out the device's first information number: Information[0] is entry 1,
        // 0x02040608.
        EXPECT_EQ(v, 0x01020304u * (i + 2)) << "information number " << i + 2;
    }
    const u8* bytes = reinterpret_cast<const u8*>(ability);
    for (u32 at : {0u + 4, 21u, 36u, 41u, 61u, 120u}) {
        EXPECT_EQ(bytes[at], 0) << "byte " << at;
    }
    // The ability record is allocated by the driver and belongs to the host, which gives it back
    // with TLMemFree.
    EXPECT_EQ(TLMemFree(0, out), 0);
    EXPECT_EQ(TLGetImprinterAbility(0, &hDevice, nullptr), TL_STATUS_PARAMETER_ERROR);
    ExpectNoProtocolErrors();
}

TEST_F(ScanImprinter, SettingsReachTheImprinterInOrderAndAFeederJobDrivesMotorAndHead) {
    OpenWithImprinter(1);
    IMPRINTERPARAMETER p = FullParameter();
    u8 counter[6] = {1, 2, 3, 4, 5, 6};
    u8 image[5] = {9, 8, 7, 6, 5};
    u8 dateTime[4] = {0xD1, 0xD2, 0xD3, 0xD4};
    // Drops any blocks from device opening, so the next list holds those of the settings alone.
    TakenBlocks();
    ASSERT_EQ(TLSetImprinterParameter(0, &hDevice, &p, counter, image, dateTime, nullptr), 0);
    // The control block goes ahead of the data blocks and the parameter block comes last.
    EXPECT_EQ(TakenBlocks(), (std::vector<u16>{emu::kTypeImprinterClock, emu::kTypeImprinterControl,
                                               emu::kTypeImprinterCounter, emu::kTypeImprinterPrintImage,
                                               emu::kTypeImprinterDateTime, emu::kTypeImprinterParameter}));
    emu::CEmuState s = scanner.State();
    EXPECT_EQ(s.imprinter.bControlFlags,
              emu::kImprintImage | emu::kImprintCounter | emu::kImprintDateTime | 0x20);
    EXPECT_TRUE(s.imprinter.blConfigured);
    // The size is asserted before Be32 and the index below read at fixed offsets.
    ASSERT_EQ(s.imprinter.parameter.size(), emu::kImprinterParameterSize);
    EXPECT_EQ(Be32(s.imprinter.parameter, 7), 1000u);
    EXPECT_EQ(Be32(s.imprinter.parameter, 11), 6u);
    EXPECT_EQ(Be32(s.imprinter.parameter, 15), 11u);
    EXPECT_EQ(Be32(s.imprinter.parameter, 19), 22u);
    EXPECT_EQ(Be32(s.imprinter.parameter, 23), 33u);
    EXPECT_EQ(s.imprinter.parameter[27], 0x5A);
    const Bytes counterBlock = s.imprinter.counter;
    // A 29-byte header followed by the 6 counter bytes. The values checked fit pairs of
    // CounterFirst and CounterSecond from byte 9 on: 0x31, 1, 0x32, 2.
    ASSERT_EQ(counterBlock.size(), 29u + 6u);
    EXPECT_EQ(counterBlock[7], 1);
    EXPECT_EQ(counterBlock[9], 0x31);
    EXPECT_EQ(counterBlock[12], 2);
    EXPECT_TRUE(std::equal(counter, counter + 6, counterBlock.begin() + 29));
    ASSERT_EQ(s.imprinter.printImage.size(), 7u + 5u);
    EXPECT_TRUE(std::equal(image, image + 5, s.imprinter.printImage.begin() + 7));
    ASSERT_EQ(s.imprinter.dateTime.size(), 21u + 4u);
    EXPECT_TRUE(std::equal(dateTime, dateTime + 4, s.imprinter.dateTime.begin() + 21));
    ASSERT_TRUE(s.imprinter.clock.has_value());

    // A duplex job: the motor starts with prefire and the head is enabled;
    // TLStopJob disables the head, stops the motor with its check and
    // switches imprinting off.
    SCANPARAMETER_UNION job = PageParameters(TL_COLOUR_GREY, 8, 200, 100);
    // Duplex makes two pages of the one sheet loaded, which is why ScanPage runs twice below.
    job.ScanMethod = TL_METHOD_FEEDER_DUPLEX;
    ASSERT_EQ(TLStartJob(0, &hDevice), 0);
    ASSERT_EQ(TLSetParameter(0, &hDevice, &job), 0);
    ASSERT_EQ(ScanPage(), 0);
    s = scanner.State();
    EXPECT_TRUE(s.imprinter.blMotorRunning);
    EXPECT_EQ(s.imprinter.bMotorCommand, emu::kMotorStartPrefire);
    EXPECT_TRUE(s.imprinter.blHeadEnabled);
    // The motor is started before the head is enabled. Both stay on between pages: the next list,
    // taken after TLStopJob, has no blocks for the second page.
    EXPECT_EQ(TakenBlocks(), (std::vector<u16>{emu::kTypeImprinterMotor, emu::kTypeImprinterHead}));
    EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0);
    ASSERT_EQ(ScanPage(), 0);
    EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0);
    EXPECT_EQ(TLStopJob(0, &hDevice), 0);
    EXPECT_EQ(TakenBlocks(), (std::vector<u16>{emu::kTypeImprinterHead, emu::kTypeImprinterMotor,
                                               emu::kTypeImprinterControl}));
    s = scanner.State();
    EXPECT_FALSE(s.imprinter.blHeadEnabled);
    EXPECT_FALSE(s.imprinter.blMotorRunning);
    EXPECT_EQ(s.imprinter.bMotorCommand, emu::kMotorStopCheck);
    EXPECT_FALSE(s.imprinter.blImprinting);
    ExpectNoProtocolErrors();
}

TEST_F(ScanImprinter, TheHostsImprinterControlLeavesTheHeadToTheHost) {
    // ExtParam0 bit 14: setting the parameter runs the feed check (head on,
    // 0xB2, head off, motor stopped); the job starts the motor with prefire
    // and leaves the head; TLStopJob leaves motor and head alone.
    OpenWithImprinter(1);
    SCANPARAMETER_UNION job = PageParameters(TL_COLOUR_GREY, 8, 200, 100);
    // The flag must be in force through TLSetParameter before the imprinter's settings are sent,
    // because it is that later call which runs the feed check.
    job.ExtParam0 |= TL_EXT0_IMPRINTER_CONTROL;
    ASSERT_EQ(TLStartJob(0, &hDevice), 0);
    ASSERT_EQ(TLSetParameter(0, &hDevice, &job), 0);
    IMPRINTERPARAMETER p = FullParameter();
    // With counter and image disabled, their data pointers may be null in the call below.
    p.EnableCounter = 0;
    p.EnablePrintImage = 0;
    p.DateTimeType = 1;
    std::fill(std::begin(p.CounterSecond), std::end(p.CounterSecond), 0); // a counter block of no data
    TakenBlocks();
    ASSERT_EQ(TLSetImprinterParameter(0, &hDevice, &p, nullptr, nullptr, nullptr, nullptr), 0);
    // A disabled counter still sends its block, without data, whereas the disabled image and a
    // date-time of type 1 send none.
    EXPECT_EQ(TakenBlocks(),
              (std::vector<u16>{emu::kTypeImprinterClock, emu::kTypeImprinterControl,
                                emu::kTypeImprinterCounter, emu::kTypeImprinterParameter,
                                emu::kTypeImprinterHead, emu::kTypeImprinterB2, emu::kTypeImprinterHead}));
    ASSERT_EQ(ScanPage(), 0);
    EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0);
    EXPECT_EQ(TakenBlocks(), (std::vector<u16>{emu::kTypeImprinterMotor}));
    EXPECT_EQ(scanner.State().imprinter.bMotorCommand, emu::kMotorStartPrefire);
    EXPECT_FALSE(scanner.State().imprinter.blHeadEnabled);
    EXPECT_EQ(TLStopJob(0, &hDevice), 0);
    EXPECT_EQ(TakenBlocks(), (std::vector<u16>{emu::kTypeImprinterControl}));
    ExpectNoProtocolErrors();
}

TEST_F(ScanImprinter, RefusedSettingsSendNothingAndAFailedSendSwitchesImprintingOff) {
    OpenWithImprinter();
    // Long enough for the 6 counter bytes and the 5 image bytes of FullParameter.
    u8 data[8] = {};
    // Each case changes a fresh FullParameter and chooses which pointers are null. The oversized
    // image tests the sum with its 7-byte header: 0xFFFFFFFF + 7 would wrap to 6 in 32 bits.
    struct Case {
        const char* szWhat;
        void (*change)(IMPRINTERPARAMETER&);
        bool blCounterData;
        bool blImageData;
        bool blList;
        u8 bListByte;
    } cases[] = {
        {"counter data missing", [](IMPRINTERPARAMETER&) {}, false, true, false, 0},
        {"image data missing", [](IMPRINTERPARAMETER&) {}, true, false, false, 0},
        {"an image past 32 bits with its header",
         [](IMPRINTERPARAMETER& p) { p.dwPrintImageSize = 0xFFFFFFFFu; }, true, true, false, 0},
        {"a list naming a disabled item",
         [](IMPRINTERPARAMETER& p) {
             p.EnablePrintImage = 0;
             p.EnableMultiPagesSetting = 1;
             p.dwMultiPagesSettingSize = 1;
         },
         true, true, true, TL_IMPRINTER_PAGE_IMAGE},
        {"a date-time element its type does not have",
         [](IMPRINTERPARAMETER& p) {
             // The list byte selects date-time element 1, which a date-time of type 1 does not
             // have.
             p.DateTimeType = 1;
             p.EnableMultiPagesSetting = 1;
             p.dwMultiPagesSettingSize = 1;
         },
         true, true, true, TL_IMPRINTER_PAGE_DATETIME | 1u << TL_IMPRINTER_PAGE_DATETIME_SHIFT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        IMPRINTERPARAMETER p = FullParameter();
        c.change(p);
        u8 list[1] = {c.bListByte};
        TakenBlocks();
        // Cleared for each case, so the empty log below also rules out reads and other commands
        // that are not imprinter blocks.
        scanner.ClearLog();
        EXPECT_EQ(TLSetImprinterParameter(0, &hDevice, &p, c.blCounterData ? data : nullptr,
                                          c.blImageData ? data : nullptr, nullptr, c.blList ? list : nullptr),
                  TL_STATUS_PARAMETER_ERROR);
        EXPECT_TRUE(TakenBlocks().empty());
        EXPECT_TRUE(scanner.CommandLog().empty()) << "no command before the refusal";
    }
    EXPECT_EQ(TLSetImprinterParameter(0, &hDevice, nullptr, nullptr, nullptr, nullptr, nullptr),
              TL_STATUS_PARAMETER_ERROR);

    // The counter block fails: its code comes back and imprinting is off.
    scanner.InjectFault(emu::CEmuFault::Check(emu::kOpSend, emu::kTypeImprinterCounter,
                                              emu::CEmuSense::Condition(4, 0x44, 0x00)));
    IMPRINTERPARAMETER p = FullParameter();
    // The control block has gone out before the counter block fails, so the zero flags below show
    // that the driver switched imprinting off again afterwards.
    EXPECT_NE(TLSetImprinterParameter(0, &hDevice, &p, data, data, nullptr, nullptr), 0);
    const emu::CEmuState s = scanner.State();
    EXPECT_EQ(s.imprinter.bControlFlags, 0);
    EXPECT_FALSE(s.imprinter.blImprinting);

    // A handle of no open device is refused before the null output pointer is looked at; with a
    // valid handle the same null gives TL_STATUS_PARAMETER_ERROR.
    u32 none = 0;
    EXPECT_EQ(TLGetImprinterAbility(0, &none, nullptr), TL_STATUS_NO_SCANNER);
}

TEST_F(ScanImprinter, InitializeNvmRewritesTheImprintersOwnRecord) {
    OpenWithImprinter();
    NVMINITIALIZEPARAMETER p;
    std::memset(&p, 0, sizeof p);
    p.wVersion = 200;
    std::memcpy(p.SN, "SERIAL-0123456789ABCDEFG", sizeof p.SN);
    const Bytes before = scanner.State().imprinter.record;
    ASSERT_EQ(TLInitializeNVM(0, &hDevice, &p), 0);
    const Bytes after = scanner.State().imprinter.record;
    ASSERT_EQ(after.size(), before.size());
    // Starting from the old record and changing just the bytes that should differ makes the
    // comparison cover the whole record, so a stray write anywhere else fails it.
    Bytes expected = before;
    // The record goes back as it was read, with the controller id the read
    // carried in bytes 0-1.
    expected[0] = 0x12;
    expected[1] = 0x34;
    std::fill(expected.begin() + 17, expected.begin() + 25, 0);
    // Big-endian: 06 B4 9D 20 is 0x06B49D20.
    expected[25] = 0x06;
    expected[26] = 0xB4;
    expected[27] = 0x9D;
    expected[28] = 0x20; // 112500000
    std::fill(expected.begin() + 55, expected.begin() + 61, 0);
    // The literal's 24 characters fill bytes 89 to 112, right up to the date at 113.
    std::copy(p.SN, p.SN + sizeof p.SN, expected.begin() + 89);
    // Bytes 113-118 carry today's date; the rest is as it was.
    std::copy(after.begin() + 113, after.begin() + 119, expected.begin() + 113);
    EXPECT_EQ(after, expected);
    // The date depends on the day of the run, so its bytes were taken from the result, and the
    // month, big-endian in bytes 113 and 114, is checked by range.
    const u32 month = u32{after[113]} << 8 | after[114];
    EXPECT_GE(month, 1u);
    EXPECT_LE(month, 12u);

    // A record longer than the driver's 521 bytes is refused before it is
    // read, and nothing goes back.
    scanner.Update([](emu::CEmuState& s) { s.imprinter.record = emu::CEmuImprinter::DefaultRecord(600); });
    // Without this the count below would include the record's read from the successful call above.
    scanner.ClearLog();
    EXPECT_NE(TLInitializeNVM(0, &hDevice, &p), 0);
    EXPECT_EQ(Reads(emu::kTypeImprinterRecord), 0u);
    EXPECT_EQ(scanner.State().imprinter.record, emu::CEmuImprinter::DefaultRecord(600));
    ExpectNoProtocolErrors();
}

} // namespace
