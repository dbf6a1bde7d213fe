// How the device-read thread prepares the device for a job and for its
// later pages: calibration gains from the device's calibration strip, the
// inquiry bits that keep the window, tuning, calibration and gamma tables
// for the whole job, the length-tuning blocks, the colour matrix and gamma
// blocks, the background capture, and a failure in each step.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>

#include "ScanInitial.h"
#include "ScanJobSupport.h"
#include "TestScannerModel.h"
#include "TlApiGuard.h"

using namespace scantest;

namespace {

using ScanPreparation = ScanInProcess;

constexpr u32 kInqOptions = 88; // bit 3: window, tuning and calibration once; bit 4: gamma once
constexpr u32 kInqTuning = 91;  // bits 0 and 1: the two values of each tuning block

// The commands of an opcode, and of a data type when one is given.
std::vector<emu::CEmuLogEntry> Commands(const emu::CEmuScanner& scanner, u8 opcode,
                                        std::optional<u16> type = std::nullopt) {
    std::vector<emu::CEmuLogEntry> out;
    for (const emu::CEmuLogEntry& e : scanner.CommandLog()) {
        if (e.bOpcode == opcode && (!type || e.wDataType == *type)) {
            out.push_back(e);
        }
    }
    return out;
}

// An empty result counts as 0, so one helper covers both "sent n times" and "not sent". The count
// takes in whatever the log holds, so tests that count a single job clear the log after the device
// is initialized.
u32 Count(const emu::CEmuScanner& scanner, u8 opcode, std::optional<u16> type = std::nullopt) {
    return static_cast<u32>(Commands(scanner, opcode, type).size());
}

// The gain for a column the device reads at `level` (the mean the strip
// gives) and a target: target x 2^22 in 32 bits over the level, kept within
// 0x4000 and 0xFFFF.
u16 ExpectedGain(u16 target, u32 level) {
    // The widening to 64 bits keeps the shift whole and the cast then drops what lies above bit
    // 31: a target of 1024 would become 0. With target 300 and level 0x8000 the result is
    // 1258291200 / 32768 = 38400, or 0x9600. The level must not be 0, because it is the divisor.
    const u32 scaled = static_cast<u32>(u64{target} << 22);
    // The lower bound takes effect for target 200 once the level passes 51200, since 838860800 /
    // 51200 is exactly 0x4000. The upper bound catches dark columns, whose quotient would not fit
    // the 16-bit gain.
    return static_cast<u16>(std::clamp<u32>(scaled / level, 0x4000, 0xFFFF));
}

// The column level a mean over the strip finds: 1-byte samples carry the
// level's high byte, counted as that byte x 256.
u32 MeanLevel(u32 column, u8 bytesPerSample) {
    const u32 level = emu::CEmuScanner::CalibrationLevel(column);
    // The shifts clear the low byte, so a level of 0x9C7F becomes 0x9C00. Expected gains for
    // 1-byte strips must start from this coarser level, or they would differ from what the driver
    // can compute.
    return bytesPerSample == 1 ? (level >> 8) << 8 : level;
}

// Unpacks a gain block as the device received it: seven bytes are skipped, then come 16-bit gains
// with the low byte first, so 0x00 0x96 reads as 0x9600. A block too short for one gain yields an
// empty vector, which the caller's size check reports.
std::vector<u16> Gains(const emu::Bytes& block) {
    std::vector<u16> out;
    for (std::size_t i = 7; i + 1 < block.size(); i += 2) {
        out.push_back(static_cast<u16>(block[i] | block[i + 1] << 8));
    }
    return out;
}

// One strip layout and what the driver must make of it. In the rows below, flag value 0x01 goes
// with three gain blocks and 0 with one. dwGreyTarget has no effect on colour rows, which pick the
// target by block number.
struct CalibrationCase {
    const char* szName;
    u32 dwMode;
    u8 bBits;
    u8 bColorFilter;
    u8 bBytesPerSample;
    u8 bLines;
    u8 bFlags;
    u32 dwBlocks;     // gain blocks the device gets
    u32 dwGreyTarget; // for grey: the target the colour filter chooses (0 red, 1 green, 2 blue)
};

class ScanCalibration : public ScanPreparation, public ::testing::WithParamInterface<CalibrationCase> {};

// Runs a whole one-page job, then recomputes every gain from the emulator's own column levels and
// compares it with the blocks the device received. Both sides use integer division, so the
// comparison is exact.
TEST_P(ScanCalibration, TheGainsBringEveryColumnOfTheStripToItsTarget) {
    const CalibrationCase& c = GetParam();
    const bool colour = c.dwMode == TL_COLOUR_COLOUR;
    constexpr u16 kPixels = 48;
    // Targets below 1024 keep target x 2^22 within 32 bits; the blue one
    // gives gains below 0x4000 for the brighter columns.
    const std::array<u16, 3> targets{300, 250, 200};
    // The strip description is set before the device is opened and the job runs, so the
    // calibration step finds this case's layout.
    scanner.Update([&](emu::CEmuState& s) {
        s.calibrationInfo = emu::CEmuScanner::CalibrationInfo(kPixels, c.bBytesPerSample, c.bLines, c.bFlags,
                                                             targets);
    });
    Open(Scanning());
    scanner.LoadFeeder({emu::CEmuSheet{}});
    SCANPARAMETER_UNION p = PageParameters(c.dwMode, c.bBits, 200, 60);
    p.ColorFilter = c.bColorFilter;
    ScanOnePage(p);

    // Grey and colour calibration data are read under different data types, so finding one entry
    // here also shows that the driver chose the right type for the mode.
    const std::vector<emu::CEmuLogEntry> reads =
        Commands(scanner, emu::kOpRead, colour ? emu::kTypeCalibrationColour : emu::kTypeCalibrationGrey);
    ASSERT_EQ(reads.size(), 1u);
    // The length is samples x lines x pixels plus 5 extra bytes, with no factor of three for
    // colour: 2 bytes, 7 lines and 48 pixels ask for 677 bytes, and a colour strip of 22 lines
    // asks for 2117.
    EXPECT_EQ(reads[0].dwLength, u32{c.bBytesPerSample} * c.bLines * kPixels + 5);
    const std::vector<emu::Bytes> blocks = scanner.State().gainBlocks;
    // This and the size check in the loop are assertions because the code after them indexes the
    // vectors; a plain expectation would go on and read past their end.
    ASSERT_EQ(blocks.size(), c.dwBlocks);
    for (u32 k = 0; k < c.dwBlocks; ++k) {
        SCOPED_TRACE("block " + std::to_string(k));
        const std::vector<u16> got = Gains(blocks[k]);
        ASSERT_EQ(got.size(), kPixels);
        for (u32 x = 0; x < kPixels; ++x) {
            // Colour columns hold the three channels of a pixel side by
            // side; block k carries channel k.
            const u32 column = colour ? 3 * x + k : x;
            // Pixel 5 of block 2 comes from column 17 and uses the blue target. Colour in one
            // block has k = 0 alone, so it is checked against the red columns and the red target.
            const u16 target = targets[colour ? k : c.dwGreyTarget];
            EXPECT_EQ(got[x], ExpectedGain(target, MeanLevel(column, c.bBytesPerSample))) << "pixel " << x;
        }
    }
}

// szName becomes the suffix of the test's name, so it must be unique in the list and hold no
// spaces or punctuation. Filter 0 expects target 1, the same green one that filter 2 would stand
// for, while filters 1 and 3 expect targets 0 and 2.
INSTANTIATE_TEST_SUITE_P(
    Strips, ScanCalibration,
    ::testing::Values(
        CalibrationCase{"GreyWithoutFilterTakesTheGreenTarget", TL_COLOUR_GREY, 8, 0, 2, 7, 0, 1, 1},
        CalibrationCase{"GreyWithTheRedFilter", TL_COLOUR_GREY, 8, 1, 2, 9, 0, 1, 0},
        CalibrationCase{"GreyWithTheBlueFilter", TL_COLOUR_GREY, 8, 3, 2, 7, 0, 1, 2},
        CalibrationCase{"GreyOfOneByteSamples", TL_COLOUR_GREY, 8, 0, 1, 8, 0, 1, 1},
        CalibrationCase{"ColourInOneBlockSendsTheRedGains", TL_COLOUR_COLOUR, 24, 0, 2, 21, 0, 1, 0},
        CalibrationCase{"ColourInThreeBlocks", TL_COLOUR_COLOUR, 24, 0, 2, 22, 0x01, 3, 0},
        CalibrationCase{"ColourOfOneByteSamplesInThreeBlocks", TL_COLOUR_COLOUR, 24, 0, 1, 21, 0x01, 3, 0}),
    [](const ::testing::TestParamInfo<CalibrationCase>& info) { return info.param.szName; });

// Counts the commands of a three-page job under the four settings of the two inquiry bits. The
// bits act independently: 0x08 brings window, tuning and calibration down from 3 to 1 and leaves 9
// gamma blocks, 0x10 brings gamma down to 3 and leaves the rest, and 0x18 does both.
TEST_F(ScanPreparation, AStepRunsOncePerJobWhenTheInquiryAsksForIt) {
    // Three pages of a grey job without a colour filter: three gamma blocks a
    // send. The registered model calibrates before every page.
    struct Case {
        u8 bOptions;
        u32 dwWindows, dwTunings, dwCalibrations, dwGammaBlocks;
    } cases[] = {{0x00, 3, 3, 3, 9}, {0x08, 1, 1, 1, 9}, {0x10, 3, 3, 3, 3}, {0x18, 1, 1, 1, 3}};
    // This first opening sets up the driver and a device handle, which each pass of the loop then
    // closes and opens again with its own inquiry data.
    Open(Scanning().Capability(kInqTuning, 0x03));
    for (const Case& c : cases) {
        SCOPED_TRACE("inquiry byte 88 = " + std::to_string(c.bOptions));
        TLTerminateDevice(0, &hDevice);
        const emu::Bytes inquiry =
            Scanning().Capability(kInqTuning, 0x03).Capability(kInqOptions, c.bOptions).Build();
        // The inquiry data are swapped while the device is closed, so that the TLInitializeDevice
        // below meets the new option byte.
        scanner.Update([&](emu::CEmuState& s) { s.inquiry = inquiry; });
        ASSERT_EQ(TLInitializeDevice(0, nullptr, &hDevice), 0);
        scanner.LoadFeeder(std::vector<emu::CEmuSheet>(3));
        // Clearing after initialization keeps its commands out of the counts, which must hold what
        // the job itself sent.
        scanner.ClearLog();
        ASSERT_EQ(TLStartJob(0, &hDevice), 0);
        SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, 200, 60);
        // The test sets a value for the bottom edge alone, yet both tuning blocks are expected,
        // since the top-left block is sent even when its values are zero.
        p.TuneScanLengthBottom = 4;
        ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
        for (int page = 0; page < 3; ++page) {
            // StartPage has to come before TLStartScan, because from then on the callback can
            // deliver data and the end of the page.
            host.StartPage();
            ASSERT_EQ(TLStartScan(CHost::kContext, &hDevice, &CHost::Callback, 0), 0);
            ASSERT_TRUE(host.WaitPageEnd());
            EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0);
        }
        // The counts are read after the job has closed, so they include anything sent up to its
        // end.
        EXPECT_EQ(TLStopJob(0, &hDevice), 0);
        EXPECT_EQ(Count(scanner, emu::kOpSetWindow), c.dwWindows);
        EXPECT_EQ(Count(scanner, emu::kOpSend, emu::kTypeTuningBottomRight), c.dwTunings);
        EXPECT_EQ(Count(scanner, emu::kOpSend, emu::kTypeTuningTopLeft), c.dwTunings);
        // The information read stands for the whole calibration step here; a second calibration
        // could not pass without showing up in this count.
        EXPECT_EQ(Count(scanner, emu::kOpRead, emu::kTypeCalibrationInfo), c.dwCalibrations);
        EXPECT_EQ(Count(scanner, emu::kOpSend, emu::kTypeGamma), c.dwGammaBlocks);
    }
}

// Bit 15 of a host value is its sign and the low bits its magnitude, so 0x8005 is minus 5. Each
// block pairs two edges: bottom with right, then top with left. A value whose inquiry bit is off
// goes out as 0 and adds no sign.
TEST_F(ScanPreparation, TheTuningBlocksCarryTheSignsAndMagnitudesTheInquiryLets) {
    struct Case {
        const char* szWhat;
        u8 bTuning; // inquiry byte 91
        u16 wBottom, wRight, wTop, wLeft;
        // Byte 5 holds the signs, bytes 6-7 the first magnitude and bytes 8-9 the second, high
        // byte first. With both values on, the sign byte is 0 for two positives, 1 for two
        // negatives, 2 when the second alone is negative and 3 when the first alone is. With the
        // first value only, a negative one gives 1.
        emu::Bytes bottomRight, topLeft; // none sent when empty
    } cases[] = {
        {"both values, signs differ", 0x03, 0x8005, 0x0003, 0, 0, {0, 0, 1, 10, 0, 3, 0, 5, 0, 3},
         {0, 0, 1, 10, 0, 0, 0, 0, 0, 0}},
        {"both values, same signs", 0x03, 0x8005, 0x8003, 0x0007, 0x8009, {0, 0, 1, 10, 0, 1, 0, 5, 0, 3},
         {0, 0, 1, 10, 0, 2, 0, 7, 0, 9}},
        {"the first value only", 0x01, 0x8005, 0x8003, 0x0007, 0x8009, {0, 0, 1, 10, 0, 1, 0, 5, 0, 0},
         {0, 0, 1, 10, 0, 0, 0, 7, 0, 0}},
        {"the second value only", 0x02, 0x8005, 0x8003, 0x0107, 0x0009, {0, 0, 1, 10, 0, 2, 0, 0, 0, 3},
         {0, 0, 1, 10, 0, 0, 0, 0, 0, 9}},
        {"neither", 0x00, 0x8005, 0x8003, 0x0007, 0x8009, {}, {}},
    };
    Open(Scanning());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        TLTerminateDevice(0, &hDevice);
        const emu::Bytes inquiry = Scanning().Capability(kInqTuning, c.bTuning).Build();
        // As the driver is expected to take the tuning bits from the inquiry, each case replaces
        // it between closing and opening the device.
        scanner.Update([&](emu::CEmuState& s) { s.inquiry = inquiry; });
        ASSERT_EQ(TLInitializeDevice(0, nullptr, &hDevice), 0);
        scanner.LoadFeeder({emu::CEmuSheet{}});
        scanner.ClearLog();
        SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, 200, 60);
        p.TuneScanLengthBottom = c.wBottom;
        p.TuneScanLengthRight = c.wRight;
        p.TuneScanLengthTop = c.wTop;
        p.TuneScanLengthLeft = c.wLeft;
        ScanOnePage(p);
        const auto first = Commands(scanner, emu::kOpSend, emu::kTypeTuningBottomRight);
        const auto second = Commands(scanner, emu::kOpSend, emu::kTypeTuningTopLeft);
        // An empty bottomRight stands for the pair: with both inquiry bits off, neither block may
        // be sent, even though the host gave non-zero values.
        if (c.bottomRight.empty()) {
            EXPECT_TRUE(first.empty());
            EXPECT_TRUE(second.empty());
            continue;
        }
        ASSERT_EQ(first.size(), 1u);
        ASSERT_EQ(second.size(), 1u);
        EXPECT_EQ(first[0].data, c.bottomRight);
        EXPECT_EQ(second[0].data, c.topLeft);
    }
}

// Checks the nine words the device receives. Grey without a filter repeats the three weights in
// each row, so the three output channels carry the same grey. One filter, or colour, gets the
// identity matrix whatever the weights are.
TEST_F(ScanPreparation, TheColourMatrixOfAModelThatAlwaysWantsOne) {
    // Words: bit 12 the sign, bits 10-11 the integer part, bits 0-9 the
    // thousandths, truncated.
    const std::array<u16, 9> identity{0x0400, 0, 0, 0, 0x0400, 0, 0, 0, 0x0400};
    struct Case {
        const char* szWhat;
        u32 dwMode;
        u8 bBits;
        u8 bColorFilter;
        std::array<double, 3> weights;
        std::array<u16, 9> words;
    } cases[] = {
        {"grey in every channel, default weights", TL_COLOUR_GREY, 8, 0, {0.299, 0.587, 0.114},
         {0x012B, 0x024B, 0x0072, 0x012B, 0x024B, 0x0072, 0x012B, 0x024B, 0x0072}},
        {"grey in every channel, the item's weights", TL_COLOUR_GREY, 8, 0, {0.25, 0.5, 0.25},
         {0x00FA, 0x01F4, 0x00FA, 0x00FA, 0x01F4, 0x00FA, 0x00FA, 0x01F4, 0x00FA}},
        {"grey of one filter", TL_COLOUR_GREY, 8, 2, {0.299, 0.587, 0.114}, identity},
        {"colour", TL_COLOUR_COLOUR, 24, 0, {0.299, 0.587, 0.114}, identity},
    };
    // The model is registered before Open so that the device is opened as a model with this
    // feature, and it stays registered for all the cases.
    CScopedTestModel model({DF_YCC_MATRIX_ALWAYS}, {});
    Open(Scanning());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        scanner.LoadFeeder({emu::CEmuSheet{}});
        CScannerManagerScannerItem* item = TlFindItem(hDevice);
        ASSERT_NE(item, nullptr);
        // The weights are written straight into the device's item before the job starts. They stay
        // there for later jobs, so every case writes its own, including those that expect the
        // identity matrix.
        std::copy(c.weights.begin(), c.weights.end(), item->dGrayWeight);
        // Dropping the stored matrix makes each case prove its own send; two neighbouring cases
        // expect the same identity words, and a leftover would satisfy the second.
        scanner.Update([](emu::CEmuState& s) { s.colourMatrix.reset(); });
        SCANPARAMETER_UNION p = PageParameters(c.dwMode, c.bBits, 200, 60);
        p.ColorFilter = c.bColorFilter;
        ScanOnePage(p);
        const emu::CEmuState s = scanner.State();
        // Asserted rather than expected, because the next line dereferences the optional.
        ASSERT_TRUE(s.colourMatrix.has_value());
        EXPECT_EQ(*s.colourMatrix, c.words);
    }
}

TEST_F(ScanPreparation, AModelWithoutTheMatrixFeatureSendsNoneForGreyOrColour) {
    Open(Scanning());
    scanner.LoadFeeder({emu::CEmuSheet{}});
    ScanOnePage(PageParameters(TL_COLOUR_GREY, 8, 200, 60));
    scanner.LoadFeeder({emu::CEmuSheet{}});
    ScanOnePage(PageParameters(TL_COLOUR_COLOUR, 24, 200, 60));
    // The log is not cleared between the two jobs, so this one count covers both the grey and the
    // colour page.
    EXPECT_EQ(Count(scanner, emu::kOpSend, emu::kTypeColourMatrix), 0u);
}

// Compares the tables the device ends up with, keyed by channel, for one filter, for no filter and
// for a model that complements them. Comparing the whole map also fails when a table arrives for a
// channel that should have had none.
TEST_F(ScanPreparation, GammaBlocksByColourFilterAndTheirComplement) {
    u8 second[256];
    u8 all[256];
    for (int i = 0; i < 256; ++i) {
        // The two curves differ clearly, so a table sent to the wrong channel shows: entry 90 is
        // 45 in the first and 225 in the other.
        second[i] = static_cast<u8>(i / 2);
        all[i] = static_cast<u8>(255 - i / 3);
    }
    auto complement = [](const u8* t) {
        // Works on a copy, so the host's own table stays as it was for the cases that expect it
        // unchanged. Entry 90 of the halved curve, 45, becomes 210.
        emu::Bytes out(t, t + 256);
        for (u8& b : out) {
            b = static_cast<u8>(255 - b);
        }
        return out;
    };
    struct Case {
        const char* szWhat;
        bool blComplement;
        u8 bColorFilter;
        std::map<u8, emu::Bytes> tables; // by device channel
    } cases[] = {
        {"one filter: its table alone, as channel filter - 1", false, 2, {{1, emu::Bytes(second, second + 256)}}},
        {"no filter: tables 1 to 3 as channels 0 to 2", false, 0,
         {{0, emu::Bytes(all, all + 256)}, {1, emu::Bytes(second, second + 256)}, {2, emu::Bytes(all, all + 256)}}},
        {"a model that complements its tables", true, 2, {{1, complement(second)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        // Declared inside the loop so that the model lasts for one case. It is destroyed at the
        // end of the pass, after TLTerminateDriver has shut the driver down.
        std::optional<CScopedTestModel> model;
        if (c.blComplement) {
            model.emplace(std::initializer_list<Device_Features>{DF_GAMMA_COMPLEMENT},
                          std::initializer_list<Device_Features>{});
        }
        ASSERT_EQ(TLInitializeDriver(0x1234), 0);
        const emu::Bytes inquiry = Scanning().Build();
        scanner.Update([&](emu::CEmuState& s) {
            s.inquiry = inquiry;
            // Tables from the previous case are removed; otherwise a case that sends one channel
            // would still find the three of the case before it.
            s.gammaTables.clear();
        });
        ASSERT_EQ(TLInitializeDevice(0, nullptr, &hDevice), 0);
        // Filters 1 to 3 of both heads, then filter 2 of the front head.
        ASSERT_EQ(TLSetGamma(0, &hDevice, all, 256, 8, 0, 0), 0);
        // The order of the two calls matters: this one replaces a table that the call above has
        // just set for every filter, and the other way round it would be lost.
        ASSERT_EQ(TLSetGamma(0, &hDevice, second, 256, 8, 2, 1), 0);
        scanner.LoadFeeder({emu::CEmuSheet{}});
        scanner.ClearLog();
        SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, 200, 60);
        p.ColorFilter = c.bColorFilter;
        ScanOnePage(p);
        EXPECT_EQ(scanner.State().gammaTables, c.tables);
        for (const emu::CEmuLogEntry& e : Commands(scanner, emu::kOpSend, emu::kTypeGamma)) {
            // 0, 0, 1, the block's length, 0, the channel, the head's 8.
            ASSERT_EQ(e.data.size(), 264u);
            // The length 0x0108 is 264: 8 header bytes and 256 entries. The channel byte is copied
            // from the block itself, so this line checks only the bytes around it; the map
            // comparison above covers the channel.
            EXPECT_EQ(emu::Bytes(e.data.begin(), e.data.begin() + 8),
                      (emu::Bytes{0, 0, 1, 0x01, 0x08, 0, e.data[6], 8}));
        }
        TLTerminateDriver();
    }
}

// Runs the same filter 2 job with a host table of each size and checks the block header as well as
// the bytes stored by the device.
TEST_F(ScanPreparation, TwoByteGammaEntriesTakeTheHostTableAsTheValueBytes) {
    // Inquiry byte 120 high nibble 1: tables of 512 bytes. A host table of
    // 256 bytes becomes the value bytes behind zero high bytes; one of 512
    // bytes is taken as it is.
    u8 narrow[256];
    u8 wide[512];
    for (int i = 0; i < 256; ++i) {
        narrow[i] = static_cast<u8>(255 - i);
        // Entry 200 becomes the bytes 12 and 200. The non-zero high bytes show that a full-size
        // table is passed through and not rebuilt from its low bytes.
        wide[2 * i] = static_cast<u8>(i >> 4);
        wide[2 * i + 1] = static_cast<u8>(i);
    }
    emu::Bytes widened;
    for (u8 v : narrow) {
        // Each entry goes out as a zero byte followed by the value, so the first entry, 255,
        // becomes 0, 255.
        widened.push_back(0);
        widened.push_back(v);
    }
    Open(Scanning().Capability(120, 0x10));
    for (int size : {256, 512}) {
        SCOPED_TRACE("host table of " + std::to_string(size));
        ASSERT_EQ(TLSetGamma(0, &hDevice, size == 256 ? narrow : wide, size, 16, 2, 1), 0);
        scanner.Update([](emu::CEmuState& s) { s.gammaTables.clear(); });
        scanner.LoadFeeder({emu::CEmuSheet{}});
        scanner.ClearLog();
        SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, 200, 60);
        p.ColorFilter = 2;
        ScanOnePage(p);
        const std::vector<emu::CEmuLogEntry> sends = Commands(scanner, emu::kOpSend, emu::kTypeGamma);
        ASSERT_EQ(sends.size(), 1u);
        // The length is now 0x0208, or 520: 8 header bytes and 512 table bytes, for both host
        // sizes. Channel 1 belongs to filter 2.
        EXPECT_EQ(emu::Bytes(sends[0].data.begin(), sends[0].data.begin() + 8),
                  (emu::Bytes{0, 0, 1, 0x02, 0x08, 0, 1, 8}));
        const emu::Bytes expected = size == 256 ? widened : emu::Bytes(wide, wide + 512);
        EXPECT_EQ(scanner.State().gammaTables, (std::map<u8, emu::Bytes>{{1, expected}}));
    }
    // A host table smaller than one byte per entry has no rule.
    EXPECT_EQ(TLSetGamma(0, &hDevice, narrow, 200, 8, 2, 1), TL_STATUS_PARAMETER_ERROR);
}

// Calls the inversion directly on the tables that initialization left in the item, without a job,
// once for 1-byte and once for 2-byte entries.
TEST_F(ScanPreparation, InvertingTheTablesComplementsTheirValueBytes) {
    for (u8 options : {u8{0x00}, u8{0x10}}) {
        SCOPED_TRACE("inquiry byte 120 = " + std::to_string(options));
        ASSERT_EQ(TLInitializeDriver(0x1234), 0);
        const emu::Bytes inquiry = Scanning().Capability(120, options).Build();
        scanner.Update([&](emu::CEmuState& s) { s.inquiry = inquiry; });
        ASSERT_EQ(TLInitializeDevice(0, nullptr, &hDevice), 0);
        CScannerManagerScannerItem* item = TlFindItem(hDevice);
        ASSERT_NE(item, nullptr);
        // Makes sure no inversion is in force yet, so the bytes copied below are the plain tables.
        EXPECT_FALSE(IsInvertScan(item));
        const u32 total = 2u * item->wGammaTableSize;
        // The buffer is twice wGammaTableSize long and doubles with 2-byte entries, from 2048 to
        // 4096 bytes. The check comes before the copy because total sets how far the buffer is
        // read.
        ASSERT_EQ(total, options == 0 ? 0x800u : 0x1000u);
        // A copy is needed because DoInvertGammaTable changes the buffer in place.
        const std::vector<u8> before(item->pGammaTable, item->pGammaTable + total);
        DoInvertGammaTable(item);
        for (u32 i = 0; i < total; ++i) {
            // With 1-byte entries every byte is a value. With 2-byte entries the value is the odd
            // byte, and the even high byte must stay as it was.
            const bool value = options == 0 || i % 2 == 1;
            ASSERT_EQ(item->pGammaTable[i], value ? 255 - before[i] : before[i]) << "byte " << i;
        }
        TLTerminateDriver();
    }
}

// 1.402 gives 0x0591, with 401 thousandths and not 402, because its fraction is slightly below
// 0.402 in binary and is truncated. 4.25 gives 0x00FA: the integer part has two bits, so 4 wraps
// to 0. Negative zero carries no sign bit, and -2.5 is 0x1000 + 0x0800 + 500.
TEST(ColourMatrixWord, SignIntegerPartAndTruncatedThousandths) {
    const struct {
        double x;
        u16 word;
    } cases[] = {{0.299, 0x012B}, {-0.169, 0x10A9}, {1.0, 0x0400}, {0.5, 0x01F4},
                 {1.402, 0x0591}, {-0.0, 0x0000},   {4.25, 0x00FA}, {-2.5, 0x19F4}};
    for (const auto& c : cases) {
        const u16 device = ConvertDoubleToColorMatrixWord(c.x);
        // The word lies big-endian in memory.
        const u8* bytes = reinterpret_cast<const u8*>(&device);
        // Putting the word together from its two bytes checks the order in memory, and gives the
        // same answer whatever the byte order of the machine running the test.
        EXPECT_EQ(static_cast<u16>(bytes[0] << 8 | bytes[1]), c.word) << c.x;
    }
}

// Runs five jobs on one open device and follows the emulator's count of background reads.
// Repeating a job reuses the captured value, while new gamma tables or another resolution cause
// one more read.
TEST_F(ScanPreparation, TheBackgroundIsReadOnceForItsKeyAndAgainAfterNewGammaTables) {
    // A sheet of 50 lines on a fixed page of 120: the padding comes from the
    // measured background.
    emu::CEmuSheet shortSheet;
    shortSheet.front.dwLines = 50;
    scanner.Update([](emu::CEmuState& s) { s.bBackground = {0x9C, 0x9C}; });
    Open(Scanning());
    SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, 200, 120);
    p.CtrlMode = TL_CTRL_FIXED_LENGTH;
    u8 table[256];
    for (int i = 0; i < 256; ++i) {
        table[i] = static_cast<u8>(255 - i);
    }
    struct Step {
        const char* szWhat;
        // A plain function pointer suffices because the lambdas capture nothing; what they need
        // comes in as arguments. They return void, which ASSERT_EQ requires, and a failed
        // assertion leaves the lambda but not the test.
        void (*before)(u32* device, SCANPARAMETER_UNION& p, u8* table);
        // The numbers are running totals, so a step that reuses the captured background repeats
        // the number of the step before it.
        u32 dwReads; // after the job
    } steps[] = {
        {"the first job", [](u32*, SCANPARAMETER_UNION&, u8*) {}, 1},
        {"the same key", [](u32*, SCANPARAMETER_UNION&, u8*) {}, 1},
        {"new gamma tables", [](u32* device, SCANPARAMETER_UNION&, u8* t) { ASSERT_EQ(TLSetGamma(0, device, t, 256, 8, 0, 0), 0); },
         2},
        {"the same key again", [](u32*, SCANPARAMETER_UNION&, u8*) {}, 2},
        {"another resolution", [](u32*, SCANPARAMETER_UNION& q, u8*) {
             // Building the record anew drops the fixed-length setting, so it has to be set again
             // or the short sheet would not be padded.
             q = PageParameters(TL_COLOUR_GREY, 8, 200, 120, 150);
             q.CtrlMode = TL_CTRL_FIXED_LENGTH;
         },
         3},
    };
    // Counts sheets across all the jobs, since the expected image depends on which sheet of the
    // run is being scanned.
    u32 sheet = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.szWhat);
        step.before(&hDevice, p, table);
        scanner.LoadFeeder({shortSheet});
        ScanOnePage(p);
        ++sheet;
        EXPECT_EQ(scanner.State().dwBackgroundReads, step.dwReads);
        std::vector<u8> padded = ExpectedPage(p, sheet, 50);
        // The 50 scanned lines are 10000 bytes; resize keeps them and fills the other 14000 with
        // the background. The value stays 0x9C in the later steps too, although the host's table
        // inverts.
        padded.resize(200u * 120u, 0x9C);
        EXPECT_EQ(host.Pages().back().bytes, padded);
    }
}

// A failure of the device in a preparation step ends the job with the
// device's code in a status the host sees, and the job closes cleanly.
struct StepFailure {
    const char* szName;
    u8 bOpcode;
    u32 dwType;
    // Counted over the whole job, so it must agree with dwPage: the second window command belongs
    // to page 2, while the second gamma block still belongs to page 1, where a grey page without a
    // filter sends three.
    u32 dwNth;     // the n-th such command of the job fails
    u32 dwPage;    // the page that reports it
    bool blMatrix; // a model that sends the colour matrix
};

class ScanStepFailure : public ScanPreparation, public ::testing::WithParamInterface<StepFailure> {};

// Runs the good pages first, then the page whose preparation fails. The code must appear both in
// the status given to the callback and in the result of TLStopScan, while TLStopJob still succeeds
// and releases the device.
TEST_P(ScanStepFailure, EndsTheJobWithTheDevicesCode) {
    const StepFailure& c = GetParam();
    std::optional<CScopedTestModel> model;
    // Only the matrix case needs the extra feature; the others run on the registered model, which
    // would send no matrix to fail on.
    if (c.blMatrix) {
        model.emplace(std::initializer_list<Device_Features>{DF_YCC_MATRIX_ALWAYS},
                      std::initializer_list<Device_Features>{});
    }
    scanner.Update([](emu::CEmuState& s) {
        s.calibrationInfo = emu::CEmuScanner::CalibrationInfo(48, 2, 7, 0, {300, 250, 200});
    });
    Open(Scanning().Capability(kInqTuning, 0x03));
    scanner.LoadFeeder(std::vector<emu::CEmuSheet>(3));
    // Hardware error, 44 01: -3003.
    scanner.InjectFault(emu::CEmuFault::Check(c.bOpcode, c.dwType, emu::CEmuSense::Condition(4, 0x44, 0x01),
                                              c.dwNth));
    ASSERT_EQ(TLStartJob(0, &hDevice), 0);
    SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, 200, 60);
    p.TuneScanLengthBottom = 4;
    ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
    // Runs dwPage - 1 pages that must succeed; for a failure on page 1 the loop body is skipped.
    for (u32 page = 1; page < c.dwPage; ++page) {
        host.StartPage();
        ASSERT_EQ(TLStartScan(CHost::kContext, &hDevice, &CHost::Callback, 0), 0);
        ASSERT_TRUE(host.WaitPageEnd());
        EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0);
    }
    host.StartPage();
    // Starting the page still succeeds, because preparation runs on the device-read thread; the
    // failure reaches the host through the callback and the stop call.
    ASSERT_EQ(TLStartScan(CHost::kContext, &hDevice, &CHost::Callback, 0), 0);
    ASSERT_TRUE(host.WaitPageEnd());
    EXPECT_EQ(TLStopScan(0, &hDevice, 0), -3003);
    EXPECT_TRUE(host.Pages().back().HasCode(-3003));
    EXPECT_EQ(TLStopJob(0, &hDevice), 0);
    const emu::CEmuState s = scanner.State();
    // Preparation comes before the feed, so a failed page leaves its sheet in the feeder: a
    // failure on page 2 has read one sheet and one on page 1 none.
    EXPECT_EQ(s.sheetReads.size(), c.dwPage - 1) << "no sheet fed for the failed page";
    EXPECT_FALSE(s.blReserved);
    // The device is fine again: the next job scans.
    p.JobPages = 1;
    // Needs no new sheets: three were loaded and at most one has been read.
    ScanOnePage(p);
}

// The first six rows fail a step on page 1. The last three let page 1 pass and fail the repeat on
// page 2, which happens because the inquiry does not ask for once-per-job steps. Gamma fails on
// its second block, in the middle of the step.
INSTANTIATE_TEST_SUITE_P(
    Steps, ScanStepFailure,
    ::testing::Values(StepFailure{"Tuning", emu::kOpSend, emu::kTypeTuningBottomRight, 1, 1, false},
                      StepFailure{"CalibrationInformation", emu::kOpRead, emu::kTypeCalibrationInfo, 1, 1, false},
                      StepFailure{"CalibrationData", emu::kOpRead, emu::kTypeCalibrationGrey, 1, 1, false},
                      StepFailure{"Gains", emu::kOpSend, emu::kTypeGains, 1, 1, false},
                      StepFailure{"ColourMatrix", emu::kOpSend, emu::kTypeColourMatrix, 1, 1, true},
                      StepFailure{"Gamma", emu::kOpSend, emu::kTypeGamma, 2, 1, false},
                      StepFailure{"SecondPagesWindow", emu::kOpSetWindow, emu::kAnyCode, 2, 2, false},
                      StepFailure{"SecondPagesTuning", emu::kOpSend, emu::kTypeTuningTopLeft, 2, 2, false},
                      StepFailure{"SecondPagesCalibration", emu::kOpRead, emu::kTypeCalibrationInfo, 2, 2, false}),
    [](const ::testing::TestParamInfo<StepFailure>& info) { return info.param.szName; });

TEST_F(ScanPreparation, ABackgroundOfOnePixelPadsWithTheGammaTablesValue) {
    // One pixel has no middle half to average: the padding is what the
    // gamma tables make of 220, and the job ends normally.
    emu::CEmuSheet shortSheet;
    shortSheet.front.dwLines = 50;
    scanner.Update([](emu::CEmuState& s) { s.bBackground = {0x9C, 0x9C}; });
    Open(Scanning());
    SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, 1, 120);
    p.CtrlMode = TL_CTRL_FIXED_LENGTH;
    scanner.LoadFeeder({shortSheet});
    ScanOnePage(p);
    // The read still takes place; it is the averaging that finds nothing to use. The 0x9C set
    // above must therefore not appear in the padding.
    EXPECT_EQ(scanner.State().dwBackgroundReads, 1u);
    std::vector<u8> padded = ExpectedPage(p, 1, 50);
    // One pixel by 120 lines is 120 bytes. No host gamma table was set, and the tables in force
    // turn 220 into 220.
    padded.resize(120u, 220);
    EXPECT_EQ(host.Pages().back().bytes, padded);
}

// A failed capture does not end the job, unlike the failures in the steps above: the page is
// delivered and its missing lines are filled with 0.
TEST_F(ScanPreparation, AFailedBackgroundReadLetsTheJobGoOnWithZeroPadding) {
    emu::CEmuSheet shortSheet;
    shortSheet.front.dwLines = 50;
    Open(Scanning());
    // The fault strikes one read only, so the second job's capture succeeds.
    scanner.InjectFault(emu::CEmuFault::Check(emu::kOpRead, emu::kTypeBackground,
                                              emu::CEmuSense::Condition(4, 0x44, 0x01)));
    scanner.LoadFeeder({shortSheet});
    SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, 200, 120);
    p.CtrlMode = TL_CTRL_FIXED_LENGTH;
    ScanOnePage(p);
    std::vector<u8> padded = ExpectedPage(p, 1, 50);
    padded.resize(200u * 120u, 0);
    EXPECT_EQ(host.Pages().back().bytes, padded);
    // The next job captures the background again.
    scanner.LoadFeeder({shortSheet});
    ScanOnePage(p);
    // The failed read is counted too, hence 2. A failure must not be kept as a captured
    // background, or the second page would be padded with 0 again.
    EXPECT_EQ(scanner.State().dwBackgroundReads, 2u);
    padded = ExpectedPage(p, 2, 50);
    // 0xE6 is the background the emulator reports when a test sets none.
    padded.resize(200u * 120u, 0xE6);
    EXPECT_EQ(host.Pages().back().bytes, padded);
}

TEST_F(ScanPreparation, CalibrationInformationOfNoKnownFormFailsTheJob) {
    // Samples of 3 bytes, and flags asking for a gain form the driver has no
    // table for (bit 4 without bit 0): -2020, and no gains are sent.
    for (u8 flags : {u8{0}, u8{0x10}}) {
        // Each pass has a single thing wrong: 3-byte samples with valid flags, then valid 2-byte
        // samples with the unsupported flag.
        const u8 bytesPerSample = flags == 0 ? 3 : 2;
        SCOPED_TRACE("flags " + std::to_string(flags));
        // A full start and shutdown in each pass keeps the failed calibration of the first from
        // affecting the second.
        ASSERT_EQ(TLInitializeDriver(0x1234), 0);
        const emu::Bytes inquiry = Scanning().Build();
        scanner.Update([&](emu::CEmuState& s) {
            s.inquiry = inquiry;
            s.calibrationInfo = emu::CEmuScanner::CalibrationInfo(48, bytesPerSample, 7, flags, {300, 250, 200});
        });
        ASSERT_EQ(TLInitializeDevice(0, nullptr, &hDevice), 0);
        scanner.LoadFeeder({emu::CEmuSheet{}});
        ASSERT_EQ(TLStartJob(0, &hDevice), 0);
        SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, 200, 60);
        ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
        host.StartPage();
        ASSERT_EQ(TLStartScan(CHost::kContext, &hDevice, &CHost::Callback, 0), 0);
        ASSERT_TRUE(host.WaitPageEnd());
        EXPECT_EQ(TLStopScan(0, &hDevice, 0), TL_STATUS_CALIBRATION_FAILED);
        EXPECT_EQ(TLStopJob(0, &hDevice), 0);
        // The driver must reject the description before sending any gains, and still give the
        // device back.
        EXPECT_TRUE(scanner.State().gainBlocks.empty());
        EXPECT_FALSE(scanner.State().blReserved);
        TLTerminateDriver();
    }
}

} // namespace
