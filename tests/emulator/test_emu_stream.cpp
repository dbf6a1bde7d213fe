// The emulated scanner streaming the sheets of its feeder under a window of
// continuous scanning, the events that come up while a page is read, and the
// conditions a release or a media check answers.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "CEmuScanner.h"
#include "EmuPattern.h"
#include "EmuScanFixture.h"

using namespace emu;
using namespace emu_scan_test;

namespace {

// Loads sheets into the emulated feeder, feeds the first under a grey window and reads the image
// in blocks whose size seldom divides a page. Expected bytes come from the pattern of the sheet's
// number, so a test can tell which sheet and offset each byte belongs to. After a check condition
// the sense gives the reason and, in dwInformation, how many bytes of the block belong to the
// page. A release then takes the sheet out of the transport, which the next case relies on.
constexpr u8 kContinuous = 0x01;
constexpr u8 kNoMultifeedDetection = 0x08;
constexpr u32 kPixels = 16; // grey: 16 bytes a line

class EmuStream : public EmuScanFixture {
protected:
    // A grey window of unknown length: each sheet's page is its own lines.
    static WindowOf GreyWindow(u8 options) {
        // With the line count unknown, the length of the page comes from the sheet: SheetOf(0, 8)
        // gives 8 lines of 16 bytes, 128 in all. The options carry the continuous and the
        // multi-feed bits.
        return {kImageGrey8, kPixels, kUnknownLineCount, kPixels, 300, 1, 0, options};
    }

    // Sheets are numbered from 1 in the order they are fed, and the count runs on over later loads
    // until Renew. Tests that do not renew therefore keep a sheet counter of their own.
    static Bytes Page(u32 sheet, u32 lines) {
        return PatternPage(kImageGrey8, sheet, 0, kPixels, kPixels, lines);
    }

    // Bytes [from, to) of a page.
    static Bytes Slice(const Bytes& page, u32 from, u32 to) {
        return Bytes(page.begin() + from, page.begin() + to);
    }

    static Bytes Joined(Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    // The device as new; the link stays open.
    void Renew() {
        // Replaces the whole state, so sheet numbers, reserve counts and the list of sheet reads
        // start over for each case.
        CEmuScanner fresh;
        scanner.Update([&](CEmuState& s) { s = fresh.State(); });
    }

    // Key, ASC and ASCQ of the sense after a check condition.
    static std::array<u32, 3> Code(const Sense& s) { return {s.bKey, s.bAsc, s.bAscq}; }
};

TEST_F(EmuStream, OneReserveStreamsEverySheetAcrossThePageEnds) {
    // Pages of 112, 80 and 144 bytes read in blocks of 37: no page ends on a
    // block's end.
    constexpr u32 kBlock = 37;
    const u32 lines[] = {7, 5, 9};
    struct Case {
        const char* szWhat;
        bool blBlockRest;
        bool blReleaseAndReserve; // the host releases (0) and reserves (0) between pages
    } cases[] = {{"rest of the block zeros", false, false},
                 {"next page in the rest of the block", true, false},
                 {"a host that releases and reserves between pages", false, true},
                 {"the same with the block rest", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        Renew();
        scanner.Update([&](CEmuState& s) { s.blContinuousBlockRest = c.blBlockRest; });
        scanner.LoadFeeder({SheetOf(0, lines[0]), SheetOf(0, lines[1]), SheetOf(0, lines[2])});
        Feed(GreyWindow(kContinuous));

        // The host's view: the pages as the device ends them.
        std::vector<Bytes> pages(1);
        // The fourth entry, opened when page 3 ends, stops the loop. It takes 11 reads with zeros
        // behind each page and 10 with the block rest on; the limit of 40 only keeps a device that
        // never ends its pages from hanging the test.
        for (u32 reads = 0; pages.size() <= 3 && reads < 40; ++reads) {
            Block b = ReadImage(kBlock);
            if (b.bStatus == kStatusGood) {
                pages.back().insert(pages.back().end(), b.data.begin(), b.data.end());
                EXPECT_EQ(MediaCheck(), 1) << "the page in the transport is still to come";
                continue;
            }
            ASSERT_EQ(b.bStatus, kStatusCheckCondition);
            const Sense s = RequestSense();
            ASSERT_EQ(Code(s), (std::array<u32, 3>{0, 0x80, 0x04}));
            // Must hold before the count is used as an offset into the block below.
            ASSERT_LE(s.dwInformation, kBlock);
            // The next sheet may be in the transport by now, but the sense still describes the
            // page that has just ended.
            EXPECT_EQ(s.dwHeight, lines[pages.size() - 1]) << "the ending page's image fields";
            pages.back().insert(pages.back().end(), b.data.begin(), b.data.begin() + s.dwInformation);
            // Page 1 has 112 bytes, so its fourth block holds one valid byte and a rest of 36:
            // zeros, or the first 36 bytes of sheet 2.
            const Bytes rest(b.data.begin() + s.dwInformation, b.data.end());
            const bool more = pages.size() < 3;
            EXPECT_EQ(MediaCheck(), more ? 1 : 0);
            if (c.blReleaseAndReserve) {
                // At a page end with a sheet to come, a release of mode 0 does not stop the
                // stream, so the media check still finds paper. After the last page the same
                // release ejects the sheet.
                EXPECT_EQ(Status(Unit(kOpReleaseUnit, 0)), kStatusGood);
                EXPECT_EQ(MediaCheck(), more ? 1 : 0);
                if (more) {
                    EXPECT_EQ(Status(Unit(kOpReserveUnit, 0)), kStatusGood);
                }
            }
            pages.emplace_back();
            if (c.blBlockRest && more) {
                // Page 2 then begins with 36 bytes already received, and its reads go on from
                // there. Behind the last page there is no next sheet, so the rest must be zeros
                // even with this setting.
                pages.back() = rest;
            } else {
                EXPECT_EQ(rest, Bytes(rest.size(), 0));
            }
        }
        // Three pages and the empty one behind them; the loop below indexes the list, so a wrong
        // count has to stop the test here.
        ASSERT_EQ(pages.size(), 4u);
        for (u32 i = 0; i < 3; ++i) {
            EXPECT_EQ(pages[i], Page(i + 1, lines[i])) << "page " << i + 1;
        }
        EXPECT_TRUE(pages[3].empty());

        // Nothing more comes: the last sheet ends its page again, or the
        // host's release ejected it.
        Block after = ReadImage(kBlock);
        EXPECT_EQ(after.bStatus, kStatusCheckCondition);
        EXPECT_EQ(after.data, Bytes(kBlock, 0));
        const Sense s = RequestSense();
        // Without the release, sheet 3 is still in the transport and answers its page end again.
        // After it there is no sheet, and the read is refused with another sense.
        EXPECT_EQ(Code(s), c.blReleaseAndReserve ? (std::array<u32, 3>{5, 0x2C, 0})
                                                 : (std::array<u32, 3>{0, 0x80, 0x04}));
        EXPECT_EQ(s.dwInformation, 0u);

        const CEmuState state = scanner.State();
        // Feed reserves once; the host adds one reserve after page 1 and one after page 2.
        EXPECT_EQ(state.reserveCounts.at(0), c.blReleaseAndReserve ? 3u : 1u);
        ASSERT_EQ(state.sheetReads.size(), 3u);
        for (u32 i = 0; i < 3; ++i) {
            // Bytes sent in the rest of a block count for the sheet they come from, not for the
            // one whose page ended in that block.
            EXPECT_EQ(state.sheetReads[i].qwBytes, lines[i] * kPixels) << "sheet " << i + 1;
            EXPECT_TRUE(state.sheetReads[i].blPageEnded);
        }
        Status(Unit(kOpReleaseUnit, 2));
        EXPECT_FALSE(scanner.State().sheet.has_value());
        EXPECT_FALSE(scanner.State().blStreaming);
    }
    EXPECT_TRUE(scanner.ProtocolErrors().empty());
}

TEST_F(EmuStream, WithoutContinuousScanningAPageEndFeedsNothing) {
    // Set on purpose: the block rest has no effect unless the window asks for continuous scanning.
    scanner.Update([](CEmuState& s) { s.blContinuousBlockRest = true; });
    scanner.LoadFeeder({SheetOf(0, 2), SheetOf(0, 2)});
    Feed(GreyWindow(0));
    // A page of 32 bytes read in blocks of 100: first 32 valid bytes and 68 zeros, then none and
    // 100 zeros.
    for (u32 information : {2 * kPixels, 0u}) {
        Block b = ReadImage(100);
        EXPECT_EQ(b.bStatus, kStatusCheckCondition);
        EXPECT_EQ(Bytes(b.data.begin() + information, b.data.end()), Bytes(100 - information, 0));
        EXPECT_EQ(RequestSense().dwInformation, information);
    }
    const CEmuState s = scanner.State();
    EXPECT_FALSE(s.blStreaming);
    // Sheet 2 has stayed in the feeder, and sheet 1 is still the one in the transport.
    EXPECT_EQ(s.sheetReads.size(), 1u);
    EXPECT_EQ(s.sheet->dwNumber, 1u);
}

TEST_F(EmuStream, AReleaseEndsTheStreamAndEjectsTheSheetInTheTransport) {
    // Pages of 64 bytes in blocks of 40: two reads end sheet 1 and feed
    // sheet 2.
    struct Case {
        const char* szWhat;
        u32 dwReads;
        u8 bMode;
        u32 dwFed;
    } cases[] = {{"inside a page, mode 0", 1, 0, 1},
                 {"inside a page, the job", 1, 2, 1},
                 {"at a page end, the job", 2, 2, 2},
                 {"at a page end, cancel", 2, 1, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        Renew();
        scanner.LoadFeeder({SheetOf(0, 4), SheetOf(0, 4), SheetOf(0, 4)});
        Feed(GreyWindow(kContinuous));
        for (u32 i = 0; i < c.dwReads; ++i) {
            // The answers are dropped. The second read ends page 1 after 24 of its 40 bytes with a
            // check condition whose sense is not fetched, and the release that follows must answer
            // good all the same.
            ReadImage(40);
        }
        ASSERT_EQ(Status(Unit(kOpReleaseUnit, c.bMode)), kStatusGood);
        CEmuState s = scanner.State();
        EXPECT_FALSE(s.sheet.has_value());
        EXPECT_FALSE(s.blStreaming);
        // A sheet is listed as soon as it is fed: after a page end the count is 2, though no byte
        // of sheet 2 has been read.
        EXPECT_EQ(s.sheetReads.size(), c.dwFed);
        // A sheet is still waiting in the feeder, but a read without a new reserve must not fetch
        // it.
        EXPECT_EQ(ReadImage(40).bStatus, kStatusCheckCondition);
        EXPECT_EQ(RequestSense().bAsc, 0x2C) << "no sheet to read";
        EXPECT_EQ(scanner.State().sheetReads.size(), c.dwFed) << "and none fed";
    }
}

TEST_F(EmuStream, EventsInsideAPageAnswerTheirConditionOnTheBlockThatReachesThem) {
    // A page of 128 bytes in blocks of 32; the event at byte 50 is in the
    // second block. A multi-feed or a skew comes with the whole block and the
    // page goes on behind it; the cancel button cuts the block at its byte
    // and ends the page.
    constexpr u32 kBlock = 32, kAt = 50;
    struct Case {
        const char* szWhat;
        EEmuSheetEvent eKind;
        u8 bOptions;
        std::optional<std::array<u32, 3>> code; // none: the event goes unseen
        bool blWholeBlock;
    } cases[] = {
        {"multi-feed, detection on", EEmuSheetEvent::MultiFeed, 0, std::array<u32, 3>{0, 0x80, 0x05}, true},
        {"multi-feed, detection off", EEmuSheetEvent::MultiFeed, kNoMultifeedDetection, std::nullopt, true},
        {"skew", EEmuSheetEvent::Skew, 0, std::array<u32, 3>{3, 0x80, 0x1C}, true},
        {"cancel button", EEmuSheetEvent::CancelButton, 0, std::array<u32, 3>{0x0B, 0, 0}, false},
    };
    u32 sheet = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        CEmuSheet withEvent = SheetOf(0, 8);
        withEvent.event = CEmuSheetEvent{c.eKind, kAt};
        scanner.LoadFeeder({withEvent});
        Feed(GreyWindow(c.bOptions));
        // The scanner is not renewed between cases, so each one gets the next sheet number.
        const Bytes page = Page(++sheet, 8);
        EXPECT_EQ(ReadImage(kBlock).data, Slice(page, 0, kBlock));

        Block b = ReadImage(kBlock);
        // The cancel button at byte 50 leaves 50 - 32 = 18 valid bytes in the second block,
        // followed by 14 zeros.
        const u32 valid = c.blWholeBlock ? kBlock : kAt - kBlock;
        EXPECT_EQ(b.data, Joined(Slice(page, kBlock, kBlock + valid), Bytes(kBlock - valid, 0)));
        EXPECT_EQ(b.bStatus, c.code ? kStatusCheckCondition : kStatusGood);
        if (c.code) {
            const Sense s = RequestSense();
            EXPECT_EQ(Code(s), *c.code);
            EXPECT_EQ(s.dwInformation, valid) << "the sense counts the valid bytes";
        }

        b = ReadImage(kBlock);
        if (c.blWholeBlock) {
            EXPECT_EQ(b.bStatus, kStatusGood);
            // Bytes 64 to 95 with good status: the event was told once and no byte was lost or
            // sent twice behind it.
            EXPECT_EQ(b.data, Slice(page, 2 * kBlock, 3 * kBlock));
        } else {
            // The page is over: it ends with no further bytes.
            EXPECT_EQ(b.bStatus, kStatusCheckCondition);
            EXPECT_EQ(b.data, Bytes(kBlock, 0));
            const Sense s = RequestSense();
            EXPECT_EQ(Code(s), (std::array<u32, 3>{0, 0x80, 0x04}));
            EXPECT_EQ(s.dwInformation, 0u);
        }
        // Ejects the sheet and ends the reservation, so that the next case feeds its own sheet.
        ASSERT_EQ(Status(Unit(kOpReleaseUnit, 0)), kStatusGood);
    }
}

TEST_F(EmuStream, AMultiFeedOrSkewInTheBlockThatEndsThePageIsNotTold) {
    for (EEmuSheetEvent kind : {EEmuSheetEvent::MultiFeed, EEmuSheetEvent::Skew}) {
        CEmuSheet withEvent = SheetOf(0, 8);
        // With blocks of 96, byte 100 falls into the second block, which also holds the last 32 of
        // the page's 128 bytes. A block can answer one condition only, and the page end wins.
        withEvent.event = CEmuSheetEvent{kind, 100};
        scanner.LoadFeeder({withEvent});
        Feed(GreyWindow(0));
        EXPECT_EQ(ReadImage(96).bStatus, kStatusGood);
        EXPECT_EQ(ReadImage(96).bStatus, kStatusCheckCondition);
        const Sense s = RequestSense();
        EXPECT_EQ(Code(s), (std::array<u32, 3>{0, 0x80, 0x04})) << "a plain end of page";
        EXPECT_EQ(s.dwInformation, 32u);
        ASSERT_EQ(Status(Unit(kOpReleaseUnit, 0)), kStatusGood);
    }
}

TEST_F(EmuStream, EventsAtThePageEndChangeItsCondition) {
    // A page of 128 bytes in blocks of 48: the third read ends it with 32
    // bytes.
    struct Case {
        // Switching the detection off turns the multi-feed at the end into a plain page end, but
        // leaves the blank page condition as it is.
        const char* szWhat;
        EEmuSheetEvent eKind;
        u8 bOptions;
        u8 bAscq;
    } cases[] = {
        {"blank page", EEmuSheetEvent::Blank, 0, 0x21},
        {"blank page, multi-feed detection off", EEmuSheetEvent::Blank, kNoMultifeedDetection, 0x21},
        {"multi-feed, detection on", EEmuSheetEvent::MultiFeedAtEnd, 0, 0x16},
        {"multi-feed, detection off", EEmuSheetEvent::MultiFeedAtEnd, kNoMultifeedDetection, 0x04},
    };
    u32 sheet = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        CEmuSheet withEvent = SheetOf(0, 8);
        withEvent.event = CEmuSheetEvent{c.eKind, 0}; // the byte does not count
        scanner.LoadFeeder({withEvent});
        Feed(GreyWindow(c.bOptions));
        const Bytes page = Page(++sheet, 8);
        Bytes got;
        for (u8 status : {kStatusGood, kStatusGood, kStatusCheckCondition}) {
            Block b = ReadImage(48);
            EXPECT_EQ(b.bStatus, status);
            // Collects whole blocks, so got ends up with 144 bytes; the 16 behind the page are cut
            // off before the comparison.
            got.insert(got.end(), b.data.begin(), b.data.end());
        }
        EXPECT_EQ(Slice(got, 0, 128), page);
        Sense s = RequestSense();
        EXPECT_EQ(Code(s), (std::array<u32, 3>{0, 0x80, c.bAscq}));
        // 32 is what is left of the page after two blocks of 48, and 8 is its height in lines.
        EXPECT_EQ((std::array<u32, 2>{s.dwInformation, s.dwHeight}), (std::array<u32, 2>{32, 8}));
        // Spent: a further read ends the page plainly.
        EXPECT_EQ(ReadImage(48).bStatus, kStatusCheckCondition);
        s = RequestSense();
        EXPECT_EQ((std::array<u32, 2>{s.bAscq, s.dwInformation}), (std::array<u32, 2>{0x04, 0}));
        ASSERT_EQ(Status(Unit(kOpReleaseUnit, 0)), kStatusGood);
    }
}

TEST_F(EmuStream, EventsOfStreamedSheetsAndTheCancelButtonEndingTheStream) {
    // Pages of 128 bytes in blocks of 48 with the block rest on: sheet 1
    // ends blank, sheet 2 skews at byte 5, which came in the rest of sheet
    // 1's last block, so the next block tells it (whole), and the cancel
    // button stops sheet 3 at byte 40.
    std::vector<CEmuSheet> sheets(4, SheetOf(0, 8));
    sheets[0].event = CEmuSheetEvent{EEmuSheetEvent::Blank, 0};
    sheets[1].event = CEmuSheetEvent{EEmuSheetEvent::Skew, 5};
    sheets[2].event = CEmuSheetEvent{EEmuSheetEvent::CancelButton, 40};
    scanner.Update([](CEmuState& s) { s.blContinuousBlockRest = true; });
    scanner.LoadFeeder(sheets);
    Feed(GreyWindow(kContinuous));
    const Bytes p1 = Page(1, 8), p2 = Page(2, 8), p3 = Page(3, 8);
    const Bytes zeros(48, 0);
    // The offsets follow from the block rest. Page 1 ends 32 bytes into the third block, so 16
    // bytes of sheet 2 come with it and the next blocks start at bytes 16, 64 and 112 of that
    // sheet. Its last 16 bytes leave room for 32 of sheet 3, so the cancel at byte 40 leaves 8
    // valid bytes in the block after.
    struct Step {
        const char* szWhat;
        std::optional<std::array<u32, 3>> code; // none: good status
        u32 dwInformation;
        Bytes data;
        u32 dwFed; // sheets fed after the read
    } steps[] = {
        {"sheet 1", std::nullopt, 0, Slice(p1, 0, 48), 1},
        {"sheet 1 on", std::nullopt, 0, Slice(p1, 48, 96), 1},
        {"sheet 1 ends blank", std::array<u32, 3>{0, 0x80, 0x21}, 32,
         Joined(Slice(p1, 96, 128), Slice(p2, 0, 16)), 2},
        {"the skew behind the bytes sent", std::array<u32, 3>{3, 0x80, 0x1C}, 48, Slice(p2, 16, 64), 2},
        {"sheet 2 goes on", std::nullopt, 0, Slice(p2, 64, 112), 2},
        {"sheet 2 ends", std::array<u32, 3>{0, 0x80, 0x04}, 16, Joined(Slice(p2, 112, 128), Slice(p3, 0, 32)),
         3},
        {"the cancel button", std::array<u32, 3>{0x0B, 0, 0}, 8, Joined(Slice(p3, 32, 40), Bytes(40, 0)), 3},
        {"sheet 3 is over", std::array<u32, 3>{0, 0x80, 0x04}, 0, zeros, 3},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.szWhat);
        Block b = ReadImage(48);
        EXPECT_EQ(b.data, step.data);
        EXPECT_EQ(b.bStatus, step.code ? kStatusCheckCondition : kStatusGood);
        if (step.code) {
            const Sense s = RequestSense();
            EXPECT_EQ(Code(s), *step.code);
            EXPECT_EQ(s.dwInformation, step.dwInformation);
        }
        // The count rises with the very read that ends a page, not with the first read of the next
        // one.
        EXPECT_EQ(scanner.State().sheetReads.size(), step.dwFed);
    }
    const CEmuState s = scanner.State();
    EXPECT_FALSE(s.blStreaming);
    // Three of the four sheets were fed; the cancelled page ended without pulling in the last.
    EXPECT_EQ(s.feeder.size(), 1u);
    EXPECT_EQ(MediaCheck(), 1) << "sheet 4 waits";
}

TEST_F(EmuStream, AReleaseOrAMediaCheckAnswersItsConditionOnce) {
    struct Case {
        const char* szWhat;
        bool blMediaCheck;
        // Without a mode the test releases with mode 0. With one, the condition waits for a
        // release of that mode and lets others pass.
        std::optional<u8> mode; // a release of this mode only
        CEmuSense sense;
    } cases[] = {
        {"release, multi-feed", false, std::nullopt, CEmuSense::Multifeed()},
        {"release of the job, skew", false, 2, CEmuSense::Skew()},
        {"media check, multi-feed", true, std::nullopt, CEmuSense::Multifeed()},
        {"media check, skew", true, std::nullopt, CEmuSense::Skew()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        // Two sheets, so that one is left in the feeder after the feed and the media check has
        // paper to report.
        scanner.LoadFeeder({CEmuSheet{}, CEmuSheet{}});
        Feed({kImageGrey8, 8, 2, 8});
        scanner.Update([&](CEmuState& s) {
            (c.blMediaCheck ? s.mediaCheckCondition : s.releaseCondition) = c.sense;
            s.bReleaseConditionMode = c.mode;
        });
        const std::array<u32, 3> code{c.sense.bKey, c.sense.bAsc, c.sense.bAscq};
        if (c.blMediaCheck) {
            Bytes in = Exchange(kMediaCheck);
            // Stops the test before the paper byte is read from an answer that is too short.
            ASSERT_EQ(in.size(), 5 + kStatusSize);
            EXPECT_EQ(in.back(), kStatusCheckCondition);
            EXPECT_EQ(in[4], 1) << "the paper bit comes also with the condition";
            EXPECT_EQ(Code(RequestSense()), code);
            in = Exchange(kMediaCheck);
            // The first media check used the condition up.
            EXPECT_EQ(in.back(), kStatusGood);
            ASSERT_EQ(Status(Unit(kOpReleaseUnit, 0)), kStatusGood);
            continue;
        }
        const u8 mode = c.mode.value_or(0);
        if (c.mode) {
            EXPECT_EQ(Status(Unit(kOpReleaseUnit, 0)), kStatusGood) << "another mode leaves it";
            // The release of mode 0 went through and ended the reservation, so the unit is
            // reserved anew before the release that meets the condition.
            EXPECT_EQ(Status(Unit(kOpReserveUnit, 0)), kStatusGood);
        }
        EXPECT_EQ(Status(Unit(kOpReleaseUnit, mode)), kStatusCheckCondition);
        EXPECT_EQ(Code(RequestSense()), code);
        EXPECT_FALSE(scanner.State().sheet.has_value()) << "the release did its work";
        // The check condition came in addition to the release, not instead of it: the sheet is
        // gone, and the same release sent again finds no condition left.
        EXPECT_EQ(Status(Unit(kOpReleaseUnit, mode)), kStatusGood);
    }
}

} // namespace
