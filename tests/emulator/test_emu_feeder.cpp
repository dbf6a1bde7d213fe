// The emulated scanner scanning: sheets fed from its feeder, read as image
// blocks, ended and ejected, and the control blocks of a scan, all on the
// model's wire side.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "CEmuNetPeer.h"
#include "CEmuScanner.h"
#include "EmuNetClient.h"
#include "EmuPattern.h"
#include "EmuScanFixture.h"

using namespace emu;
using namespace emu_scan_test;

namespace {

// Checks the emulated scanner through the commands a host would send: set a window, reserve a unit
// to feed a sheet, read image blocks until a check condition ends the page, fetch the sense, then
// release to eject. Expected bytes come from the pattern functions, so the first two tests pin
// those down before the fed pages are compared with them. The fixture's scanner and link carry
// state from step to step, such as sheet numbers, counters, logged commands and protocol errors,
// and many checks depend on the order of the calls before them. The last test sends the same
// sequence through a network peer with a scanner of its own.
class EmuFeeder : public EmuScanFixture {};

// ---- the pattern ----

TEST(EmuPattern, LinesAreThePixelValuesInTheDevicesFormats) {
    // The side is 21 pixels wide under a line of 24, so pixels 21 to 23 must come out as white,
    // 0xFF. In line art these three share the last byte with pixels 16 to 20, which tests the edge
    // inside a byte. kPixels has to stay a multiple of 8 for the kPixels / 8 bytes of lineArt to
    // hold the whole line.
    constexpr u32 kSheet = 3, kSide = 1, kY = 17, kPixels = 24, kSidePixels = 21;
    auto value = [](u32 x, u32 channel) -> u8 {
        return x < kSidePixels ? PatternValue(kSheet, kSide, x, kY, channel) : 0xFF;
    };
    Bytes grey, grey16, colour, colour48, lineArt(kPixels / 8, 0);
    for (u32 x = 0; x < kPixels; ++x) {
        grey.push_back(value(x, 0));
        // Multiplying by 257 puts the same value in the high and the low byte: 0x12 becomes
        // 0x1212. The two pushed bytes are therefore equal.
        grey16.insert(grey16.end(), {value(x, 0), value(x, 0)}); // v x 257, big-endian
        for (u32 c = 0; c < 3; ++c) {
            colour.push_back(value(x, c));
            colour48.insert(colour48.end(), {value(x, c), value(x, c)});
        }
        // A pixel of 128 or more sets its bit, and the leftmost pixel takes the highest bit: x = 0
        // goes to bit 7 of byte 0, x = 9 to bit 6 of byte 1. White beyond the side therefore gives
        // 1 bits.
        lineArt[x / 8] |= static_cast<u8>((value(x, 0) >> 7) << (7 - x % 8));
    }
    struct Case {
        u32 dwImageType;
        Bytes line;
    } cases[] = {{kImageGrey8, grey},
                 {kImageGrey16, grey16},
                 {kImageColour24, colour},
                 {kImageColour48, colour48},
                 {kImageLineArt, lineArt},
                 {kImageHalftone, lineArt},
                 {kImageErrorDiffusion, lineArt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dwImageType);
        EXPECT_EQ(PatternLine(c.dwImageType, kSheet, kSide, kY, kPixels, kSidePixels), c.line);
        EXPECT_EQ(PatternLineBytes(c.dwImageType, kPixels), c.line.size());
    }
    // A type outside the table yields an empty line, not a line of some default format.
    EXPECT_TRUE(PatternLine(0x40, kSheet, kSide, kY, kPixels, kSidePixels).empty());
}

TEST(EmuPattern, ValuesDifferBetweenNeighbouringPixelsLinesSheetsSidesAndChannels) {
    struct Case {
        const char* szWhat;
        u32 dwSheet, dwSide, dwDx, dwY, dwChannel;
    } cases[] = {{"next pixel", 1, 0, 1, 0, 0}, {"pixel 8 on", 1, 0, 8, 0, 0},
                 {"next line", 1, 0, 0, 1, 0},  {"next sheet", 2, 0, 0, 0, 0},
                 {"rear side", 1, 1, 0, 0, 0},  {"next channel", 1, 0, 0, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        u32 same = 0;
        for (u32 x = 0; x < 1024; ++x) {
            same += PatternValue(1, 0, x, 0, 0) ==
                    PatternValue(c.dwSheet, c.dwSide, x + c.dwDx, c.dwY, c.dwChannel);
        }
        // Unrelated byte values agree once in 256, which gives 4 in 1024. The limit of 24 leaves
        // room for chance, yet a pattern that ignored the coordinate would reach 1024.
        EXPECT_LT(same, 24u) << "about 4 in 1024 agree by chance";
    }
}

// ---- image reads ----

TEST_F(EmuFeeder, AFedSheetDeliversItsPatternBlockByBlockAndEndsThePage) {
    // The block sizes put the page end in different places. Grey has 280 bytes: seven blocks of 37
    // make 259, and the eighth holds the last 21. Colour has 195 bytes, leaving 3 after three
    // blocks of 64; line art has 72, leaving 2 after fourteen blocks of 5. The 16-bit page is
    // exactly one block of 80.
    struct Case {
        const char* szWhat;
        WindowOf window;
        CEmuSheet sheet;
        u32 dwBlock;
        u32 dwLines; // of the page
    } cases[] = {
        {"grey", {kImageGrey8, 40, 7, 40}, {}, 37, 7},
        {"colour, a narrower and shorter sheet", {kImageColour24, 13, 6, 39}, SheetOf(9, 5), 64, 5},
        {"line art", {kImageLineArt, 64, 9, 8}, {}, 5, 9},
        {"16-bit grey", {kImageGrey16, 10, 4, 20}, {}, 80, 4},
    };
    // Sheet numbers run on across LoadFeeder calls: the four loads of one sheet each are numbered
    // 1 to 4. The pattern depends on the number, so restarting the count for each case would make
    // the comparison fail.
    u32 sheetNumber = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        scanner.LoadFeeder({c.sheet});
        Feed(c.window);
        ++sheetNumber;
        // A sheet width of 0 means that the sheet is as wide as the window. The colour case has 9
        // pixels under a window of 13, so the last 4 pixels of each line are white.
        const u32 sidePixels = c.sheet.front.dwPixels != 0 ? c.sheet.front.dwPixels : c.window.dwPixels;
        const Bytes page =
            PatternPage(c.window.dwImageType, sheetNumber, 0, c.window.dwPixels, sidePixels, c.dwLines);
        ASSERT_EQ(page.size(), c.dwLines * c.window.dwBytesPerLine);

        Bytes got;
        for (;;) {
            Block b = ReadImage(c.dwBlock);
            const std::size_t rest = page.size() - got.size();
            // The comparison is strict because the block that takes the last byte already reports
            // the end, even when it is full. In the 16-bit case rest and block are both 80, so the
            // first read ends the page and no zeros follow.
            if (rest > c.dwBlock) {
                ASSERT_EQ(b.bStatus, kStatusGood) << "at byte " << got.size();
                got.insert(got.end(), b.data.begin(), b.data.end());
                continue;
            }
            // The page's last bytes, then zeros to the asked length.
            ASSERT_EQ(b.bStatus, kStatusCheckCondition);
            got.insert(got.end(), b.data.begin(), b.data.begin() + static_cast<long>(rest));
            EXPECT_EQ(Bytes(b.data.begin() + static_cast<long>(rest), b.data.end()),
                      Bytes(c.dwBlock - rest, 0));
            // The page end is reported with sense key 0, so it is no error. The information field
            // counts the valid bytes of this last block, 21 in the grey case, and is what tells a
            // host where the zeros begin.
            Sense s = RequestSense();
            EXPECT_EQ((std::array<u32, 4>{s.bKey, s.bAsc, s.bAscq, s.dwInformation}),
                      (std::array<u32, 4>{0, 0x80, 0x04, static_cast<u32>(rest)}));
            EXPECT_EQ((std::array<u32, 5>{s.dwWidth, s.dwHeight, s.dwSize, s.dwBytesPerLine, s.dwImageType}),
                      (std::array<u32, 5>{c.window.dwPixels, c.dwLines, static_cast<u32>(page.size()),
                                          c.window.dwBytesPerLine, c.window.dwImageType}));
            break;
        }
        EXPECT_EQ(got, page);
        // The release ejects the sheet before the next case loads and feeds its own.
        EXPECT_EQ(Status(Unit(kOpReleaseUnit, 0)), kStatusGood);
    }
    EXPECT_TRUE(scanner.ProtocolErrors().empty());
}

// The page length is the smaller of the window's lines and the sheet's lines, where a sheet length
// of 0 sets no limit. With an unknown window length the sheet decides, and if it has no length
// either, 11 inches at the vertical resolution apply: 11 x 20 = 220 lines.
TEST_F(EmuFeeder, PageLengthFollowsTheSheetAndTheWindow) {
    struct Case {
        const char* szWhat;
        u32 dwWindowLines;
        u32 dwSheetLines;
        u16 wYRes;
        u32 dwLines;
    } cases[] = {{"the window's", 7, 0, 300, 7},
                 {"a shorter sheet", 7, 5, 300, 5},
                 {"a longer sheet is cut", 7, 9, 300, 7},
                 {"unknown length: the sheet's", kUnknownLineCount, 4, 300, 4},
                 {"unknown length, no sheet length: 11 inches", kUnknownLineCount, 0, 20, 220}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        scanner.LoadFeeder({SheetOf(0, c.dwSheetLines)});
        Feed({kImageGrey8, 3, c.dwWindowLines, 3, c.wYRes});
        // One block for all, then one after the page's last byte.
        const u32 block = 1000;
        // The longest page is 220 lines of 3 bytes, 660 in all, so a block of 1000 reaches the end
        // of every case in one read. A longer case would need a larger block.
        Block b = ReadImage(block);
        EXPECT_EQ(b.bStatus, kStatusCheckCondition);
        Sense s = RequestSense();
        EXPECT_EQ(s.dwInformation, 3 * c.dwLines);
        EXPECT_EQ(s.dwHeight, c.dwLines);
        // Reading on after the end is allowed: it repeats the page-end sense with 0 valid bytes
        // and a block of zeros. The scanner does not move on to another sheet by itself.
        b = ReadImage(block);
        EXPECT_EQ(b.bStatus, kStatusCheckCondition);
        EXPECT_EQ(b.data, Bytes(block, 0));
        s = RequestSense();
        EXPECT_EQ((std::array<u32, 3>{s.bAsc, s.bAscq, s.dwInformation}),
                  (std::array<u32, 3>{0x80, 0x04, 0}));
        EXPECT_EQ(s.dwHeight, c.dwLines) << "the image fields stay those of the page";
        Status(Unit(kOpReleaseUnit, 0));
    }
}

TEST_F(EmuFeeder, EmptyFeederAnswersNoPaperAndMediaCheckCountsTheSheetsDown) {
    // Without a script, media check answers the configured paper status and
    // a page reserve feeds nothing.
    scanner.Update([](CEmuState& s) { s.bPaperStatus = 1; });
    EXPECT_EQ(MediaCheck(), 1);
    EXPECT_EQ(Status(Unit(kOpReserveUnit, 0)), kStatusGood);
    EXPECT_FALSE(scanner.State().sheet.has_value());

    scanner.LoadFeeder({CEmuSheet{}, CEmuSheet{}});
    ASSERT_EQ(Status(kSetWindow, Window({kImageGrey8, 8, 2, 8})), kStatusGood);
    for (u32 sheet = 1; sheet <= 2; ++sheet) {
        SCOPED_TRACE(sheet);
        EXPECT_EQ(MediaCheck(), 1) << "a sheet waits";
        EXPECT_EQ(Status(Unit(kOpReserveUnit, 0)), kStatusGood);
        EXPECT_EQ(scanner.State().sheet->dwNumber, sheet);
        // A sheet that has been fed no longer counts as waiting. With sheet 1 in the transport
        // sheet 2 still waits, so the answer is 1; with sheet 2 in the transport it is 0.
        EXPECT_EQ(MediaCheck(), sheet == 1 ? 1 : 0) << "a next sheet follows";
        EXPECT_EQ(Status(Unit(kOpReleaseUnit, 0)), kStatusGood);
    }
    // After the loaded sheets have run out, a page reserve fails with 0x80/0x03. This differs from
    // the reserve at the start of the test, which succeeded without feeding anything.
    EXPECT_EQ(Status(Unit(kOpReserveUnit, 0)), kStatusCheckCondition);
    Sense s = RequestSense();
    EXPECT_EQ((std::array<u8, 2>{s.bAsc, s.bAscq}), (std::array<u8, 2>{0x80, 0x03}));
    EXPECT_EQ(MediaCheck(), 0);

    // No sheet in the transport: an image read is out of sequence and
    // counts for no sheet.
    Block b = ReadImage(16);
    EXPECT_EQ(b.bStatus, kStatusCheckCondition);
    EXPECT_EQ(b.data, Bytes(16, 0));
    s = RequestSense();
    EXPECT_EQ((std::array<u8, 3>{s.bKey, s.bAsc, s.bAscq}), (std::array<u8, 3>{5, 0x2C, 0x00}));
    CEmuState state = scanner.State();
    ASSERT_EQ(state.sheetReads.size(), 2u);
    // Both counts are unsigned, so a sum of 0 means that each is 0. The refused read was not added
    // to the sheet ejected last.
    EXPECT_EQ(state.sheetReads[0].dwBlocks + state.sheetReads[1].dwBlocks, 0u);
}

TEST_F(EmuFeeder, SheetEventsComeDueOnTheBlockThatReachesTheirByte) {
    constexpr u32 kBlock = 32;
    // The second block covers bytes 32 to 63 of a page of 128, so the event at byte 50 comes due
    // 18 bytes into it. The first block must pass untouched, and after the event enough of the
    // page is left for a full third block.
    constexpr u32 kAt = 50; // in the second block
    // One sheet for each event, in this order.
    const EEmuSheetEvent kinds[] = {EEmuSheetEvent::Jam, EEmuSheetEvent::Stall, EEmuSheetEvent::Disconnect};
    std::vector<CEmuSheet> sheets;
    for (EEmuSheetEvent kind : kinds) {
        sheets.emplace_back().event = CEmuSheetEvent{kind, kAt};
    }
    scanner.LoadFeeder(sheets);
    ASSERT_EQ(Status(kSetWindow, Window({kImageGrey8, 16, 8, 16})), kStatusGood);
    for (u32 sheet = 1; sheet <= 3; ++sheet) {
        const EEmuSheetEvent kind = kinds[sheet - 1];
        SCOPED_TRACE(sheet);
        const Bytes page = PatternPage(kImageGrey8, sheet, 0, 16, 16, 8);
        ASSERT_EQ(Status(Unit(kOpReserveUnit, 0)), kStatusGood);
        Block first = ReadImage(kBlock);
        EXPECT_EQ(first.bStatus, kStatusGood);
        EXPECT_EQ(first.data, Bytes(page.begin(), page.begin() + kBlock));

        // The raw answer is taken here, because two of the three events leave it empty, without
        // even a status byte.
        const Bytes read = Typed(kOpRead, kTypeImage, kBlock);
        Bytes second = Exchange(read);
        // After a stall or a disconnect the page goes on at byte 32: the block that was never
        // delivered used up none of the sheet. Only the jam moves this position, since its 18
        // bytes did reach the host.
        u32 resume = kBlock;
        switch (kind) {
        case EEmuSheetEvent::Jam: {
            // The bytes up to the jam, then zeros; the sense counts them.
            ASSERT_EQ(second.size(), kBlock + kStatusSize);
            EXPECT_EQ(second.back(), kStatusCheckCondition);
            Bytes expected(page.begin() + kBlock, page.begin() + kAt);
            expected.resize(kBlock, 0);
            EXPECT_EQ(Bytes(second.begin(), second.begin() + kBlock), expected);
            Sense s = RequestSense();
            EXPECT_EQ((std::array<u32, 3>{s.bAsc, s.bAscq, s.dwInformation}),
                      (std::array<u32, 3>{0x80, 0x01, kAt - kBlock}));
            resume = kAt;
            break;
        }
        case EEmuSheetEvent::Stall:
            EXPECT_TRUE(second.empty());
            // A stalled command keeps the link busy and is logged with status -1, as no status was
            // sent. The link stays open, and the third read below goes through on it.
            EXPECT_FALSE(scanner.Idle(link));
            EXPECT_EQ(scanner.CommandLog().back().iStatus, -1);
            break;
        case EEmuSheetEvent::Disconnect:
            EXPECT_TRUE(second.empty());
            EXPECT_FALSE(scanner.LinkAlive(link));
            // The sheet belongs to the scanner and not to the link, so the third read continues
            // the same page over the new link. Without this assignment the commands that follow
            // would use the dead one.
            link = scanner.OpenLink();
            break;
        default: // the kinds of test_emu_stream.cpp
            break;
        }
        // The event is spent: the sheet reads on where it left off.
        Block third = ReadImage(kBlock);
        EXPECT_EQ(third.bStatus, kStatusGood);
        EXPECT_EQ(third.data, Bytes(page.begin() + resume, page.begin() + resume + kBlock));
        // The interrupted read counts as a block too, whether or not any of its data arrived:
        // first, second and third make 3.
        EXPECT_EQ(scanner.State().sheetReads.at(sheet - 1).dwBlocks, 3u);
        ASSERT_EQ(Status(Unit(kOpReleaseUnit, 0)), kStatusGood);
    }
}

TEST_F(EmuFeeder, AJobCountsItsReservesReleasesAndTheBlocksOfEachSheet) {
    scanner.LoadFeeder({CEmuSheet{}, CEmuSheet{}, CEmuSheet{}});
    const WindowOf window{kImageGrey8, 10, 10, 10}; // 100 bytes a page
    // Unit 2 reserves the whole job, while unit 0 feeds a single page. The job reserve feeds no
    // sheet, so the window can still be set after it and before the first page.
    ASSERT_EQ(Status(Unit(kOpReserveUnit, 2)), kStatusGood);
    ASSERT_EQ(Status(kSetWindow, Window(window)), kStatusGood);
    // Sheet 1 read to its end in blocks of 40; sheet 2 ejected after one
    // block; sheet 3 starts at its first byte.
    ASSERT_EQ(Status(Unit(kOpReserveUnit, 0)), kStatusGood);
    // Blocks of 40 from a page of 100 bytes carry 40, 40 and 20 bytes, so the third read reports
    // the page end.
    for (u8 status : {kStatusGood, kStatusGood, kStatusCheckCondition}) {
        EXPECT_EQ(ReadImage(40).bStatus, status);
    }
    RequestSense();
    ASSERT_EQ(Status(Unit(kOpReleaseUnit, 0)), kStatusGood);
    ASSERT_EQ(Status(Unit(kOpReserveUnit, 0)), kStatusGood);
    ReadImage(40);
    ASSERT_EQ(Status(Unit(kOpReleaseUnit, 0)), kStatusGood);
    ASSERT_EQ(Status(Unit(kOpReserveUnit, 0)), kStatusGood);
    EXPECT_EQ(ReadImage(10).data, PatternLine(kImageGrey8, 3, 0, 0, 10, 10));
    // Sheet 3 gets no page release of its own. That is why unit 0 counts three reserves but only
    // two releases below.
    ASSERT_EQ(Status(Unit(kOpReleaseUnit, 2)), kStatusGood);

    CEmuState s = scanner.State();
    EXPECT_EQ(s.reserveCounts, (std::map<u8, u32>{{0, 3}, {2, 1}}));
    EXPECT_EQ(s.releaseCounts, (std::map<u8, u32>{{0, 2}, {2, 1}}));
    EXPECT_FALSE(s.blReserved);
    EXPECT_FALSE(s.sheet.has_value()) << "the job's release ejects the last sheet";
    ASSERT_EQ(s.sheetReads.size(), 3u);
    struct Expected {
        u32 dwBlocks;
        u64 qwBytes;
        // Sheet 1 counts 100 bytes although its three blocks sent 120: the zeros after the page
        // end are not counted. Sheets 2 and 3 were ejected early, so their pages never ended.
        bool blPageEnded;
    } expected[] = {{3, 100, true}, {1, 40, false}, {1, 10, false}};
    for (u32 i = 0; i < 3; ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(s.sheetReads[i].dwBlocks, expected[i].dwBlocks);
        EXPECT_EQ(s.sheetReads[i].qwBytes, expected[i].qwBytes);
        EXPECT_EQ(s.sheetReads[i].blPageEnded, expected[i].blPageEnded);
    }
    // Image reads are in the log with their length but without their data.
    u32 reads = 0;
    for (const CEmuLogEntry& e : scanner.CommandLog()) {
        if (e.bOpcode == kOpRead && e.wDataType == kTypeImage) {
            ++reads;
            EXPECT_TRUE(e.data.empty());
            // The first four reads are the three of sheet 1 and the one of sheet 2, each asking
            // for 40 bytes; the fifth is the read of 10 from sheet 3. Only the third read met a
            // page end.
            EXPECT_EQ(e.dwLength, reads <= 4 ? 40u : 10u);
            EXPECT_EQ(e.iStatus, reads == 3 ? kStatusCheckCondition : kStatusGood);
        }
    }
    EXPECT_EQ(reads, 5u);
    EXPECT_TRUE(scanner.ProtocolErrors().empty());
}

TEST_F(EmuFeeder, WindowsAreDecodedAndBadOnesAreReportedWhenASheetIsFedUnderThem) {
    // The fields written here are big-endian and mostly have values of their own, so a field
    // decoded from the wrong offset shows up in the comparisons below.
    Bytes good = Window({kImageColour24, 100, 50, 300, 200, 4, 6});
    SetBe32(&good[7], 11);
    SetBe32(&good[11], 12);
    SetBe32(&good[15], 13);
    SetBe32(&good[19], 14);
    SetBe16(&good[57], 7);
    good[62] = 0x09;
    ASSERT_EQ(Status(kSetWindow, good), kStatusGood);
    const CEmuWindow w = *scanner.State().scanWindow;
    EXPECT_EQ((std::array<u32, 8>{w.wCtrlId, w.dwLeft, w.dwTop, w.dwWidth, w.dwLength, w.wYRes, w.dwPixels,
                                  w.dwLines}),
              (std::array<u32, 8>{kId, 11, 12, 13, 14, 200, 100, 50}));
    EXPECT_EQ((std::array<u32, 5>{w.dwBytesPerLine, w.dwImageType, w.wScanMethod, w.wPageCount,
                                  w.bBackgroundLines}),
              (std::array<u32, 5>{300, kImageColour24, 4, 7, 6}));
    EXPECT_FALSE(w.MultifeedDetection());
    EXPECT_TRUE(w.blContinuous);
    EXPECT_TRUE(w.problems.empty());

    struct Case {
        const char* szWhat;
        u32 dwOffset;
        u8 bValue;
    } cases[] = {{"another controller id", 1, 0x35},
                 {"head byte 2", 2, 1},
                 {"record length", 4, 95},
                 {"area unit", 6, 0x2D},
                 {"bytes per line", 38, 0x2D},
                 {"image type of no single format", 42, 0x81},
                 {"an encoding", 45, 3}};
    // Each case reserves a page, so the feeder gets one sheet for each. With fewer sheets a later
    // reserve would fail for lack of paper and not test the window.
    scanner.LoadFeeder(std::vector<CEmuSheet>(std::size(cases)));
    std::size_t errors = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        Bytes bad = good;
        bad[c.dwOffset] = c.bValue;
        EXPECT_EQ(Status(kSetWindow, bad), kStatusGood) << "any window is taken";
        // A bad window is accepted without a status or a protocol error; the error is recorded
        // once, by the reserve that feeds under it. A host that only looks at the status of the
        // window command would not notice.
        EXPECT_EQ(scanner.ProtocolErrors().size(), errors);
        EXPECT_EQ(Status(Unit(kOpReserveUnit, 0)), kStatusGood);
        EXPECT_EQ(scanner.ProtocolErrors().size(), ++errors) << "the feed finds the window bad";
        // No image can be read under a bad window, even though the reserve succeeded. The read is
        // refused as out of sequence, with the same code as a read without a sheet.
        EXPECT_EQ(ReadImage(8).bStatus, kStatusCheckCondition);
        EXPECT_EQ(RequestSense().bAsc, 0x2C);
    }
}

// ---- control blocks ----

TEST_F(EmuFeeder, ControlBlocksAreCheckedAndKept) {
    // Bytes 3 and 4 hold the length of the whole block, 12; byte 6 is the table number, 2; byte 7
    // is the length of the head, 8. The table's values follow the head, so only the last four
    // bytes are kept, under key 2.
    Bytes gamma = {0, 0, 1, 0x00, 12, 0, 2, 8, 10, 20, 30, 40};
    Bytes matrix(18, 0);
    SetBe16(&matrix[0], 0x0400);
    // The matrix is nine big-endian 16-bit values. 0x13E7 has bit 12 set and is accepted; the
    // refused case below turns the second value into 0x2000, which has bit 13 set.
    SetBe16(&matrix[16], 0x13E7);
    Bytes record(68, 0);
    record[2] = 100;
    record[3] = 68;
    record[4] = 1;
    record[6] = 0x55;
    Bytes tuning = {0, 0, 1, 10, 0, 3, 0, 5, 0, 3};
    Bytes jpeg(132, 9);
    jpeg[0] = jpeg[1] = 0;
    jpeg[2] = 1;
    jpeg[3] = 0x84;
    // The block is taken by value, so each variant differs from its valid base in one byte and the
    // base stays intact for the other cases.
    auto with = [](Bytes b, std::size_t at, u8 v) {
        b[at] = v;
        return b;
    };
    struct Case {
        const char* szWhat;
        u16 wType;
        Bytes block;
        bool blKept;
    } cases[] = {
        {"lamp on", kTypeLamp, {0, 0, 1, 5, 1}, true},
        {"lamp off is no request", kTypeLamp, {0, 0, 1, 5, 0}, false},
        {"gamma", kTypeGamma, gamma, true},
        {"gamma length", kTypeGamma, with(gamma, 4, 11), false},
        {"gamma head length", kTypeGamma, with(gamma, 7, 4), false},
        {"colour matrix", kTypeColourMatrix, matrix, true},
        {"colour matrix bit 13", kTypeColourMatrix, with(matrix, 2, 0x20), false},
        {"rear record", kTypeHardwareRecord, record, true},
        {"record of side 2", kTypeHardwareRecord, with(record, 4, 2), false},
        {"record tail", kTypeHardwareRecord, with(record, 67, 1), false},
        {"paper release", kTypePaperRelease, {0, 0, 1, 5, 1, 0, 0}, true},
        {"paper release catch 2", kTypePaperRelease, {0, 0, 1, 5, 2, 0, 0}, false},
        {"tuning 0x95", kTypeTuningBottomRight, tuning, true},
        {"tuning 0x96", kTypeTuningTopLeft, with(tuning, 9, 4), true},
        {"tuning length", kTypeTuningTopLeft, with(tuning, 3, 9), false},
        {"JPEG tables", kTypeJpegTables, jpeg, true},
        {"JPEG tables length", kTypeJpegTables, with(jpeg, 3, 0x83), false},
    };
    // With the lamp state at 0 beforehand, the 1 found at the end can only come from the accepted
    // lamp block.
    scanner.Update([](CEmuState& s) { s.bLampState = 0; });
    std::size_t errors = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        // The transfer length is the real size of the block in each case. The cases with a wrong
        // length therefore test the length written inside the block, such as 0x83 in a JPEG block
        // of 0x84 = 132 bytes.
        EXPECT_EQ(Status(Typed(kOpSend, c.wType, static_cast<u32>(c.block.size())), c.block),
                  c.blKept ? kStatusGood : kStatusCheckCondition);
        // A refused block gives sense 5/0x26/0 and adds one protocol error, while an accepted one
        // leaves the count as it was.
        if (!c.blKept) {
            Sense s = RequestSense();
            EXPECT_EQ((std::array<u8, 3>{s.bKey, s.bAsc, s.bAscq}), (std::array<u8, 3>{5, 0x26, 0}));
            ++errors;
        }
        EXPECT_EQ(scanner.ProtocolErrors().size(), errors);
    }
    CEmuState s = scanner.State();
    EXPECT_EQ(s.bLampState, 1);
    EXPECT_EQ(s.dwLampOnCount, 1u);
    // The refused variants came after the accepted block of their type, so these comparisons also
    // show that a refusal leaves the kept value and its counter alone.
    EXPECT_EQ(s.gammaTables, (std::map<u8, Bytes>{{2, {10, 20, 30, 40}}}));
    EXPECT_EQ(s.dwGammaCount, 1u);
    ASSERT_TRUE(s.colourMatrix.has_value());
    EXPECT_EQ(*s.colourMatrix, (std::array<u16, 9>{0x0400, 0, 0, 0, 0, 0, 0, 0, 0x13E7}));
    EXPECT_EQ(s.hardwareRecords, std::vector<Bytes>{record});
    EXPECT_EQ(s.paperReleases, (std::vector<Bytes>{{0, 0, 1, 5, 1, 0, 0}}));
    EXPECT_EQ(s.tuningBottomRight, tuning);
    EXPECT_EQ(s.tuningTopLeft, with(tuning, 9, 4));
    EXPECT_EQ(s.sentJpegTables, jpeg);
}

TEST_F(EmuFeeder, ControlReadsAnswerTheConfiguredBlocks) {
    // Reads a control block of the given length, checks that a good status follows the data, and
    // returns the data without that status byte.
    auto data = [this](u16 type, u32 length) {
        Bytes in = Exchange(Typed(kOpRead, type, length));
        EXPECT_EQ(in.size(), length + kStatusSize);
        EXPECT_EQ(in.back(), kStatusGood);
        in.resize(length);
        return in;
    };
    EXPECT_EQ(data(kTypeLamp, 5), (Bytes{0x12, 0x34, 0, 0, 1}));
    EXPECT_EQ(data(kTypeDuplexMode, 7), (Bytes{0x12, 0x34, 0, 0, 0, 0, 0}));
    Bytes calibration = data(kTypeCalibrationInfo, 36);
    EXPECT_EQ(calibration[8], 3) << "no calibration needed";
    Bytes tables = data(kTypeJpegTables, 132);
    EXPECT_EQ((Bytes(tables.begin(), tables.begin() + 5)), (Bytes{0x12, 0x34, 1, 0x84, 16}));
    // The count starts at byte 4, behind the four head bytes, and covers the rest of the block.
    EXPECT_EQ(std::count(tables.begin() + 4, tables.end(), 0), 0) << "no quantiser is 0";

    // The configured block begins with zeros, yet the answer must begin with 0x12, 0x34: the
    // scanner puts the controller id over the first two bytes and passes the others on unchanged.
    Bytes info(36, 0);
    info[4] = 0x0A;
    scanner.Update([&](CEmuState& s) {
        s.bLampState = 2;
        s.bDuplexMode = 6;
        // The two bytes differ so that their order shows: they must arrive as 1, 2, high byte
        // first.
        s.wInterleaveUnit = 0x0102;
        s.calibrationInfo = info;
        s.bBackground = {0x30, 0x40};
    });
    EXPECT_EQ(data(kTypeLamp, 5)[4], 2);
    EXPECT_EQ(data(kTypeDuplexMode, 7), (Bytes{0x12, 0x34, 0, 0, 6, 1, 2}));
    EXPECT_EQ(data(kTypeCalibrationInfo, 36),
              (Bytes{0x12, 0x34, 0, 0, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                     0,    0,    0, 0, 0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // Background lines carry no controller id. A window of both sides with
    // 2 lines of 4 bytes: both at once, front then rear; one side at a time
    // alternating.
    EXPECT_EQ(data(kTypeBackground, 6), Bytes(6, 0x30)) << "no window: the front";
    ASSERT_EQ(Status(kSetWindow, Window({kImageGrey8, 4, 10, 4, 300, 4, 2})), kStatusGood);
    // One side is 2 lines x 4 bytes = 8 bytes. A read of 16 thus covers both sides, and reads of 8
    // take them in turn, starting at the front again after the read of both.
    EXPECT_EQ(data(kTypeBackground, 16), (Bytes{0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x40, 0x40,
                                                0x40, 0x40, 0x40, 0x40, 0x40, 0x40}));
    EXPECT_EQ(data(kTypeBackground, 8), Bytes(8, 0x30));
    EXPECT_EQ(data(kTypeBackground, 8), Bytes(8, 0x40));
    // The reads of 6, 16, 8 and 8 bytes each count once, so a read of both sides is still one
    // read.
    EXPECT_EQ(scanner.State().dwBackgroundReads, 4u);
}

TEST(EmuScanningInquiry, OffersWhatAHostNeedsToScan) {
    const CEmuIdentity id = CEmuScanner::DefaultIdentity();
    const Bytes r = CEmuScanner::ScanningInquiry(id);
    // This must stop the test when it fails, since the checks below index the reply up to byte
    // 125.
    ASSERT_GE(r.size(), 128u);
    EXPECT_EQ(Be16(&r[3]), r.size());
    EXPECT_EQ(Be16(&r[16]), 1200);
    EXPECT_EQ(Be24(&r[24]), 10200u);
    EXPECT_EQ(Be24(&r[51]), 0x000093u);
    EXPECT_EQ(Be16(&r[54]), 0x0094);
    EXPECT_EQ((std::array<u16, 4>{Be16(&r[58]), Be16(&r[60]), Be16(&r[62]), Be16(&r[94])}),
              (std::array<u16, 4>{600, 600, 600, 50}));
    EXPECT_EQ(Bytes(r.begin() + 70, r.begin() + 78), (Bytes{8, 1, 1, 8, 8, 2, 0, 0}));
    EXPECT_EQ(Bytes(r.begin() + 112, r.begin() + 120), Bytes(8, 1));
    EXPECT_EQ(r[125] & 0x04, 0x04);
    // Bytes 10 and 11 hold the offset of the product name within the reply. The name is read as a
    // C string, so it has to end in a zero byte.
    const char* product = reinterpret_cast<const char*>(&r[Be16(&r[10])]);
    EXPECT_EQ(std::string(product), id.szProduct);
}

// ---- through the network peer ----

TEST(EmuFeederOverTheNetwork, ReadsOfAMebibyteCarryThePageAndItsEnd) {
    // The page has 2550 x 600 = 1,530,000 bytes and a block 1,048,576. The first read is full, and
    // the second holds the last 481,424 bytes followed by 567,152 zeros.
    constexpr u32 kPixels = 2550, kLines = 600, kBlock = 1u << 20;
    constexpr u32 kPage = kPixels * kLines;
    CEmuScanner scanner;
    scanner.LoadFeeder({CEmuSheet{}});
    CEmuNetPeer peer(scanner);
    ASSERT_TRUE(peer.Start());
    RawNetClient client;
    ASSERT_TRUE(client.Connect(peer.Port(), peer.Greeting().size()));

    // The last argument is the number of data bytes expected back. The status byte follows them,
    // so a command without data returns one byte and a read returns its length plus one.
    EXPECT_EQ(client.Exchange(kSetWindow, Window({kImageGrey8, kPixels, kLines, kPixels}), 0),
              Bytes{kStatusGood});
    EXPECT_EQ(client.Exchange(Unit(kOpReserveUnit, 0), {}, 0), Bytes{kStatusGood});
    Bytes first = client.Exchange(Typed(kOpRead, kTypeImage, kBlock), {}, kBlock);
    Bytes second = client.Exchange(Typed(kOpRead, kTypeImage, kBlock), {}, kBlock);
    // The sense must be fetched right after the read that ended the page, as it describes that
    // read. It is checked as raw bytes here: codes at 7 and 8, the big-endian count of valid bytes
    // at 9.
    Bytes sense = client.Exchange(kRequestSense, {}, kSenseReplySize);
    ASSERT_EQ(first.size(), kBlock + 1);
    ASSERT_EQ(second.size(), kBlock + 1);
    ASSERT_EQ(sense.size(), kSenseReplySize + 1);
    EXPECT_EQ(first.back(), kStatusGood);
    EXPECT_EQ(second.back(), kStatusCheckCondition);
    EXPECT_EQ((std::array<u32, 3>{sense[7], sense[8], Be32(&sense[9])}),
              (std::array<u32, 3>{0x80, 0x04, kPage - kBlock}));

    Bytes got(first.begin(), first.end() - 1);
    got.insert(got.end(), second.begin(), second.begin() + (kPage - kBlock));
    EXPECT_TRUE(got == PatternPage(kImageGrey8, 1, 0, kPixels, kPixels, kLines)) << "the page's bytes";
    // The range stops one short of the end to leave out the status byte, which is not part of the
    // zeros.
    EXPECT_TRUE(
        std::all_of(second.begin() + (kPage - kBlock), second.end() - 1, [](u8 b) { return b == 0; }));
    // The peer is stopped first, so that both error lists are read after the traffic has ended.
    peer.Stop();
    EXPECT_TRUE(peer.Errors().empty());
    EXPECT_TRUE(scanner.ProtocolErrors().empty());
}

} // namespace
