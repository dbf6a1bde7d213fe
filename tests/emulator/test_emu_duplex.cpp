// The emulated scanner serving both sides of its sheets under a window of
// both sides, in each duplex transfer mode it reports (Read 0xB2): blocks of
// one side in turn, interleaved streams with and without filler, a page per
// side, one side after the other, and the events of either side.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CEmuScanner.h"
#include "EmuPattern.h"
#include "EmuScanFixture.h"

using namespace emu;
using namespace emu_scan_test;

namespace {

constexpr u16 kBothSides = 4;   // window scan method
constexpr u16 kFrontSide = 1;   // the same, a feeder's front
constexpr u32 kPixels = 100;    // grey: 100 bytes a line
constexpr u32 kFrontLines = 23; // 2300 bytes a front
constexpr u32 kRearPixels = 60; // the rear's pattern is narrower; beyond it, background
constexpr u32 kStream = 2;      // Seen::dwSide of a block of an interleaved stream

using Code = std::array<u32, 3>;
constexpr Code kEndOfPage{0, 0x80, 0x04};
constexpr Code kBlankPage{0, 0x80, 0x21};
constexpr Code kMultifeed{0, 0x80, 0x05};
constexpr Code kJam{3, 0x80, 0x01};

bool IsEndOfPage(const Code& c) {
    return c[0] == 0 && c[1] == 0x80 && (c[2] == 0x04 || c[2] == 0x16 || c[2] == 0x21);
}

// How the device is set up and the host reads a job.
struct Form {
    u8 bMode = 0;
    u16 wUnitLines = 10; // modes 1-3: 1000-byte units
    u16 wScanMethod = kBothSides;
    bool blContinuous = false;
    bool blReleaseAndReserve = false; // a stream: the host releases and reserves (mode 0) at each end of page
    u32 dwBlock = 700;
    u32 dwPixels = kPixels;
    u32 dwWindowLines = 40;
    std::array<u32, 2> dwSideLines{kFrontLines, kFrontLines}; // the lines the host expects of each side
};

// What the host of a form does with a sheet.
enum class EHost { FrontOnly, SideBlocks, Stream, PagePerSide };

EHost HostOf(const Form& f) {
    const bool pagePerSide = f.bMode == 4 || f.bMode == 5;
    if (f.wScanMethod != kBothSides || f.bMode > 7 || (f.blContinuous && pagePerSide)) {
        return EHost::FrontOnly;
    }
    if (pagePerSide) {
        return EHost::PagePerSide;
    }
    return f.bMode >= 1 && f.bMode <= 3 ? EHost::Stream : EHost::SideBlocks;
}

// The side a host of blocks of one side expects the next read to serve.
u32 NextSide(u8 mode, u32 side, const std::array<bool, 2>& ended) {
    switch (mode) {
    case 0:
        return side ^ 1;
    case 6:
        return ended[0] ? 1 : 0;
    case 7:
        return ended[side ^ 1] ? side : side ^ 1;
    default:
        return side;
    }
}

// The interleaved stream as a host decodes it: P bytes a side in units of U,
// and the filler of mode 3 between the last pair's front and rear rests.
struct Interleave {
    u64 qwSide, qwUnit, qwGap;

    static Interleave Of(const Form& f) {
        const u64 side = u64{f.dwSideLines[0]} * f.dwPixels;
        const u64 unit = u64{std::max<u16>(f.wUnitLines, 1)} * f.dwPixels;
        const u64 rest = side % unit;
        return {side, unit, f.bMode == 3 && rest != 0 ? unit - rest : 0};
    }
    u64 Length() const { return 2 * qwSide + qwGap; }
    // Where byte i of a side lies in the stream.
    u64 Offset(u32 side, u64 i) const {
        const u64 pairs = qwSide / qwUnit;
        const u64 pair = i / qwUnit;
        const u64 j = i % qwUnit;
        if (pair < pairs) {
            return 2 * pair * qwUnit + side * qwUnit + j;
        }
        return 2 * pairs * qwUnit + (side == 0 ? j : qwSide % qwUnit + qwGap + j);
    }
    u64 FillerFrom() const { return 2 * (qwSide - qwSide % qwUnit) + qwSide % qwUnit; }
};

// A check condition the host met.
struct Seen {
    u32 dwSheet;
    u32 dwSide; // 0, 1, or kStream
    u64 qwFrom; // the side's (or stream's) bytes the host had before the block
    Code code;
    u32 dwInformation;
};

CEmuSheet DuplexSheet(u32 rearLines, std::optional<CEmuSheetEvent> event = std::nullopt) {
    CEmuSheet s;
    s.front = {0, kFrontLines};
    s.rear = {kRearPixels, rearLines};
    s.event = event;
    return s;
}

Bytes Expected(u32 sheet, u32 side, u32 lines) {
    return PatternPage(kImageGrey8, sheet, side, kPixels, side == 0 ? kPixels : kRearPixels, lines);
}

Bytes Slice(const Bytes& page, u32 from, u32 to) {
    return Bytes(page.begin() + from, page.begin() + to);
}

Bytes Joined(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Compares the bytes of a side as they come with the pattern, one line at
// a time, so that a long page never lies in memory.
class PageChecker {
public:
    PageChecker(u32 sheet, u32 side, u32 pixels) : dwSheet(sheet), dwSide(side), dwPixels(pixels) {}

    void Take(const u8* data, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i, ++qwBytes) {
            const u64 x = qwBytes % dwPixels;
            if (x == 0) {
                line = PatternLine(kImageGrey8, dwSheet, dwSide, static_cast<u32>(qwBytes / dwPixels),
                                   dwPixels, dwPixels);
            }
            qwMismatches += data[i] != line[x] ? 1 : 0;
        }
    }
    u64 Count() const { return qwBytes; }
    u64 Mismatches() const { return qwMismatches; }

private:
    u32 dwSheet, dwSide, dwPixels;
    u64 qwBytes = 0;
    u64 qwMismatches = 0;
    std::vector<u8> line;
};

class EmuDuplex : public EmuScanFixture {
protected:
    using Sink = std::function<void(u32 sheet, u32 side, const u8* data, std::size_t n)>;

    // Sets the device's duplex mode and the window, loads the sheets and
    // reads them as the host of the form does, handing every side's bytes
    // in order to the sink and noting each check condition.
    void Run(const Form& f, const std::vector<CEmuSheet>& sheets, const Sink& sink) {
        form = f;
        sheetCount = static_cast<u32>(sheets.size());
        seen.clear();
        got = {};
        scanner.Update([&](CEmuState& s) {
            s.bDuplexMode = f.bMode;
            s.wInterleaveUnit = f.wUnitLines;
        });
        scanner.LoadFeeder(sheets);
        const WindowOf w{kImageGrey8,
                         f.dwPixels,
                         f.dwWindowLines,
                         f.dwPixels,
                         300,
                         f.wScanMethod,
                         0,
                         static_cast<u8>(f.blContinuous ? 0x01 : 0x00)};
        ASSERT_EQ(Status(kSetWindow, Window(w)), kStatusGood);
        for (u32 sheet = 1; sheet <= sheetCount; ++sheet) {
            SCOPED_TRACE("sheet " + std::to_string(sheet));
            if (!f.blContinuous || sheet == 1) {
                ASSERT_EQ(Status(Unit(kOpReserveUnit, 0)), kStatusGood);
            }
            switch (HostOf(f)) {
            case EHost::FrontOnly:
                ReadSideBlocks(sheet, 0, {true, false}, sink);
                break;
            case EHost::SideBlocks:
                ReadSideBlocks(sheet, 0, {true, true}, sink);
                break;
            case EHost::Stream:
                ReadStream(sheet, sink);
                break;
            case EHost::PagePerSide:
                ReadSideBlocks(sheet, 0, {true, false}, sink);
                ASSERT_EQ(Status(Unit(kOpReleaseUnit, 0)), kStatusGood);
                ASSERT_TRUE(scanner.State().sheet.has_value()) << "the sheet stays for its rear";
                ASSERT_EQ(Status(Unit(kOpReserveUnit, 0)), kStatusGood);
                ASSERT_EQ(scanner.State().sheetReads.size(), sheet) << "the reserve feeds nothing";
                ReadSideBlocks(sheet, 1, {false, true}, sink);
                break;
            }
            if (HasFatalFailure()) {
                return;
            }
            if (!f.blContinuous) {
                ExpectNothingMore();
                ASSERT_EQ(Status(Unit(kOpReleaseUnit, 0)), kStatusGood);
                EXPECT_FALSE(scanner.State().sheet.has_value());
            }
        }
        if (f.blContinuous && !f.blReleaseAndReserve) {
            ExpectNothingMore();
        }
    }

    // Reads blocks of one side each, the side of each read as the form
    // says, until the wanted sides have ended.
    void ReadSideBlocks(u32 sheet, u32 side, std::array<bool, 2> wanted, const Sink& sink) {
        std::array<bool, 2> ended{};
        for (u32 reads = 0; (wanted[0] && !ended[0]) || (wanted[1] && !ended[1]); ++reads) {
            ASSERT_LT(reads, 1000u);
            SCOPED_TRACE("read " + std::to_string(reads) + " of side " + std::to_string(side));
            u64& have = got[sheet - 1][side];
            const u64 size = u64{form.dwSideLines[side]} * form.dwPixels;
            const u64 rest = size - have;
            Block b = ReadImage(form.dwBlock);
            u64 take = b.data.size();
            bool pageEnd = false;
            if (b.bStatus == kStatusGood) {
                EXPECT_GT(rest, form.dwBlock) << "a block that holds the side's end ends it";
            } else {
                ASSERT_EQ(b.bStatus, kStatusCheckCondition);
                const Sense s = RequestSense();
                const Code code{s.bKey, s.bAsc, s.bAscq};
                seen.push_back({sheet, side, have, code, s.dwInformation});
                if (IsEndOfPage(code)) {
                    EXPECT_EQ(s.dwInformation, ended[side] ? 0 : rest);
                    EXPECT_LE(ended[side] ? 0 : rest, form.dwBlock);
                    EXPECT_EQ((std::array<u32, 2>{s.dwHeight, s.dwSize}),
                              (std::array<u32, 2>{form.dwSideLines[side], static_cast<u32>(size)}))
                        << "the side's image fields";
                    ended[side] = pageEnd = true;
                    take = s.dwInformation;
                } else if (code == kJam) {
                    take = s.dwInformation;
                } else {
                    EXPECT_EQ(code, kMultifeed);
                }
                ASSERT_LE(take, b.data.size());
                EXPECT_TRUE(std::all_of(b.data.begin() + static_cast<long>(take), b.data.end(), [](u8 v) {
                    return v == 0;
                })) << "zeros behind the valid bytes";
            }
            sink(sheet, side, b.data.data(), static_cast<std::size_t>(take));
            have += take;
            AfterRead(sheet, pageEnd, (ended[0] || !wanted[0]) && (ended[1] || !wanted[1]));
            if (HostOf(form) == EHost::SideBlocks) {
                side = NextSide(form.bMode, side, ended);
            }
        }
    }

    // Reads the interleaved stream of a sheet to its end and hands each
    // side's bytes to the sink.
    void ReadStream(u32 sheet, const Sink& sink) {
        const Interleave layout = Interleave::Of(form);
        Bytes stream;
        for (u32 reads = 0;; ++reads) {
            ASSERT_LT(reads, 1000u);
            const u64 from = stream.size();
            const u64 rest = layout.Length() - from;
            Block b = ReadImage(form.dwBlock);
            if (b.bStatus == kStatusGood) {
                EXPECT_GT(rest, form.dwBlock);
                stream.insert(stream.end(), b.data.begin(), b.data.end());
                AfterRead(sheet, false, false);
                continue;
            }
            ASSERT_EQ(b.bStatus, kStatusCheckCondition);
            const Sense s = RequestSense();
            const Code code{s.bKey, s.bAsc, s.bAscq};
            seen.push_back({sheet, kStream, from, code, s.dwInformation});
            if (code == kJam) {
                stream.insert(stream.end(), b.data.begin(), b.data.begin() + s.dwInformation);
                AfterRead(sheet, false, false);
                continue;
            }
            if (!IsEndOfPage(code)) {
                EXPECT_EQ(code, kMultifeed);
                stream.insert(stream.end(), b.data.begin(), b.data.end());
                AfterRead(sheet, false, false);
                continue;
            }
            // The stream's end: its valid bytes in the block leave out the
            // filler the block holds.
            ASSERT_LE(rest, form.dwBlock);
            const u64 fillerFrom = std::max(layout.FillerFrom(), from);
            const u64 fillerTo = layout.FillerFrom() + layout.qwGap;
            const u64 filler = fillerTo > fillerFrom ? fillerTo - fillerFrom : 0;
            EXPECT_EQ(s.dwInformation, rest - filler);
            EXPECT_EQ((std::array<u32, 2>{s.dwHeight, s.dwSize}),
                      (std::array<u32, 2>{form.dwSideLines[0], static_cast<u32>(layout.qwSide)}));
            stream.insert(stream.end(), b.data.begin(), b.data.begin() + static_cast<long>(rest));
            EXPECT_TRUE(std::all_of(b.data.begin() + static_cast<long>(rest), b.data.end(),
                                    [](u8 v) { return v == 0; }));
            AfterRead(sheet, true, true);
            break;
        }
        ASSERT_EQ(stream.size(), layout.Length());
        for (u64 o = layout.FillerFrom(); o < layout.FillerFrom() + layout.qwGap; ++o) {
            ASSERT_EQ(stream[o], 0) << "filler at " << o;
        }
        for (u32 side = 0; side < 2; ++side) {
            Bytes bytes(layout.qwSide);
            for (u64 i = 0; i < layout.qwSide; ++i) {
                bytes[i] = stream[layout.Offset(side, i)];
            }
            sink(sheet, side, bytes.data(), bytes.size());
            got[sheet - 1][side] += bytes.size();
        }
    }

    // In a stream the next sheet is fed with the read that ends the last
    // side of the sheet before; a host that releases and reserves at each
    // end of page keeps to the stream's sheet.
    void AfterRead(u32 sheet, bool pageEnd, bool sheetEnded) {
        if (!form.blContinuous) {
            return;
        }
        const bool last = sheet == sheetCount;
        EXPECT_EQ(scanner.State().sheetReads.size(), sheet + (sheetEnded && !last ? 1 : 0));
        if (pageEnd && form.blReleaseAndReserve) {
            EXPECT_EQ(Status(Unit(kOpReleaseUnit, 0)), kStatusGood);
            if (!(last && sheetEnded)) {
                EXPECT_EQ(Status(Unit(kOpReserveUnit, 0)), kStatusGood);
                EXPECT_EQ(scanner.State().sheetReads.size(), sheet + (sheetEnded ? 1 : 0)) << "nothing fed";
            }
        }
    }

    // Every side has ended: a further read ends the page with no bytes.
    void ExpectNothingMore() {
        Block b = ReadImage(form.dwBlock);
        EXPECT_EQ(b.bStatus, kStatusCheckCondition);
        EXPECT_EQ(b.data, Bytes(form.dwBlock, 0));
        const Sense s = RequestSense();
        EXPECT_EQ((Code{s.bKey, s.bAsc, s.bAscq}), kEndOfPage);
        EXPECT_EQ(s.dwInformation, 0u);
    }

    // The sides of the job's sheets as the host put them together.
    std::array<std::array<Bytes, 2>, 2> ReadJob(const Form& f, const std::vector<CEmuSheet>& sheets) {
        std::array<std::array<Bytes, 2>, 2> sides;
        Run(f, sheets, [&](u32 sheet, u32 side, const u8* data, std::size_t n) {
            sides.at(sheet - 1)[side].insert(sides.at(sheet - 1)[side].end(), data, data + n);
        });
        return sides;
    }

    Form form;
    u32 sheetCount = 0;
    std::vector<Seen> seen;
    std::array<std::array<u64, 2>, 2> got{};
};

TEST_F(EmuDuplex, EveryModeDeliversBothSidesOfEachSheetAndEndsEachSide) {
    // Fronts of 23 lines (2300 bytes) and narrower rears, read in blocks of
    // 700: no side ends on a block's end.
    struct Case {
        const char* szWhat;
        Form form;
    } cases[] = {
        {"mode 0, a shorter rear: its turns end with no bytes", {.bMode = 0, .dwSideLines = {23, 9}}},
        {"mode 0, a longer rear", {.bMode = 0, .dwSideLines = {23, 40}}},
        {"mode 1", {.bMode = 1}},
        {"mode 2", {.bMode = 2}},
        {"mode 2, blocks shorter than a unit", {.bMode = 2, .dwBlock = 300}},
        {"mode 3, filler behind the front's rest", {.bMode = 3}},
        {"mode 3, a unit longer than a side", {.bMode = 3, .wUnitLines = 30}},
        {"mode 3, sides of whole units", {.bMode = 3, .wUnitLines = 23}},
        {"mode 3, a unit of 0 lines is a line", {.bMode = 3, .wUnitLines = 0, .dwBlock = 160}},
        {"mode 4", {.bMode = 4, .dwSideLines = {23, 9}}},
        {"mode 5", {.bMode = 5, .dwSideLines = {23, 40}}},
        {"mode 6", {.bMode = 6, .dwSideLines = {23, 9}}},
        {"mode 7, the rear ends first", {.bMode = 7, .dwSideLines = {23, 9}}},
        {"mode 7, the front ends first", {.bMode = 7, .dwSideLines = {23, 40}}},
        {"mode 8: the front only", {.bMode = 8, .dwSideLines = {23, 9}}},
        {"a window of the front: the front only",
         {.bMode = 0, .wScanMethod = kFrontSide, .dwSideLines = {23, 9}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        CEmuScanner fresh;
        scanner.Update([&](CEmuState& s) { s = fresh.State(); });
        const u32 rearLines = c.form.dwSideLines[1];
        const auto sides = ReadJob(c.form, {DuplexSheet(rearLines), DuplexSheet(rearLines)});
        const bool rear = HostOf(c.form) != EHost::FrontOnly;
        for (u32 sheet = 1; sheet <= 2; ++sheet) {
            SCOPED_TRACE(sheet);
            EXPECT_TRUE(sides[sheet - 1][0] == Expected(sheet, 0, kFrontLines)) << "the front";
            EXPECT_TRUE(sides[sheet - 1][1] == (rear ? Expected(sheet, 1, rearLines) : Bytes{}))
                << "the rear";
        }
        // Each side the device serves ends once with its own end of page
        // (mode 0's shorter side: again in its turns); an interleaved stream
        // ends once.
        u32 ends = 0;
        for (const Seen& s : seen) {
            EXPECT_EQ(s.code, kEndOfPage);
            ends += s.dwInformation != 0 ? 1 : 0;
        }
        EXPECT_EQ(ends, HostOf(c.form) == EHost::Stream ? 2u : rear ? 4u : 2u);

        const CEmuState state = scanner.State();
        ASSERT_EQ(state.sheetReads.size(), 2u);
        const u64 rearBytes = rear ? u64{rearLines} * kPixels : 0;
        for (const CEmuSheetReads& r : state.sheetReads) {
            EXPECT_EQ(r.qwSideBytes, (std::array<u64, 2>{2300, rearBytes}));
            EXPECT_EQ(r.qwBytes, 2300 + rearBytes);
            EXPECT_EQ(r.blSideEnded, (std::array<bool, 2>{true, rear}));
            EXPECT_TRUE(r.blPageEnded);
        }
        EXPECT_TRUE(scanner.ProtocolErrors().empty());
    }
}

TEST_F(EmuDuplex, AnInterleavedStreamsLastBlockCountsItsValidBytesWithoutTheFiller) {
    // Sides of 2300 bytes; a read of 2000, then one of 4000 that ends the
    // stream. Pieces: side 0 or 1 and a range of its bytes, or filler.
    struct Piece {
        u32 dwSide; // 0, 1, or 2 for filler
        u32 dwFrom, dwTo;
    };
    struct Case {
        const char* szWhat;
        u8 bMode;
        u16 wUnitLines;
        std::vector<Piece> first, last;
        u32 dwValid;
    } cases[] = {
        {"mode 1",
         1,
         10,
         {{0, 0, 1000}, {1, 0, 1000}},
         {{0, 1000, 2000}, {1, 1000, 2000}, {0, 2000, 2300}, {1, 2000, 2300}},
         2600},
        {"mode 2",
         2,
         10,
         {{0, 0, 1000}, {1, 0, 1000}},
         {{0, 1000, 2000}, {1, 1000, 2000}, {0, 2000, 2300}, {1, 2000, 2300}},
         2600},
        {"mode 3",
         3,
         10,
         {{0, 0, 1000}, {1, 0, 1000}},
         {{0, 1000, 2000}, {1, 1000, 2000}, {0, 2000, 2300}, {2, 0, 700}, {1, 2000, 2300}},
         2600},
        {"mode 3, a unit longer than a side",
         3,
         30,
         {{0, 0, 2000}},
         {{0, 2000, 2300}, {2, 0, 700}, {1, 0, 2300}},
         2600},
        {"mode 3, sides of one whole unit", 3, 23, {{0, 0, 2000}}, {{0, 2000, 2300}, {1, 0, 2300}}, 2600},
    };
    u32 sheet = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        ++sheet;
        scanner.Update([&](CEmuState& s) {
            s.bDuplexMode = c.bMode;
            s.wInterleaveUnit = c.wUnitLines;
        });
        scanner.LoadFeeder({DuplexSheet(kFrontLines)});
        Feed({kImageGrey8, kPixels, kFrontLines, kPixels, 300, kBothSides});
        const std::array<Bytes, 2> sides{Expected(sheet, 0, kFrontLines), Expected(sheet, 1, kFrontLines)};
        const auto join = [&](const std::vector<Piece>& pieces, u32 length) {
            Bytes b;
            for (const Piece& p : pieces) {
                const Bytes part =
                    p.dwSide == 2 ? Bytes(p.dwTo - p.dwFrom, 0) : Slice(sides[p.dwSide], p.dwFrom, p.dwTo);
                b.insert(b.end(), part.begin(), part.end());
            }
            b.resize(length, 0);
            return b;
        };
        Block b = ReadImage(2000);
        EXPECT_EQ(b.bStatus, kStatusGood);
        EXPECT_TRUE(b.data == join(c.first, 2000));
        b = ReadImage(4000);
        EXPECT_EQ(b.bStatus, kStatusCheckCondition);
        EXPECT_TRUE(b.data == join(c.last, 4000));
        Sense s = RequestSense();
        EXPECT_EQ((Code{s.bKey, s.bAsc, s.bAscq}), kEndOfPage);
        EXPECT_EQ((std::array<u32, 4>{s.dwInformation, s.dwWidth, s.dwHeight, s.dwSize}),
                  (std::array<u32, 4>{c.dwValid, kPixels, kFrontLines, 2300}));
        b = ReadImage(4000);
        EXPECT_EQ(b.data, Bytes(4000, 0));
        EXPECT_EQ(RequestSense().dwInformation, 0u);
        const CEmuSheetReads reads = scanner.State().sheetReads.back();
        EXPECT_EQ(reads.qwBytes, 4600u) << "the filler is no valid byte";
        EXPECT_EQ(reads.dwBlocks, 3u);
        ASSERT_EQ(Status(Unit(kOpReleaseUnit, 0)), kStatusGood);
    }
    EXPECT_TRUE(scanner.ProtocolErrors().empty());
}

TEST_F(EmuDuplex, APagePerSideKeepsTheSheetInTheTransportForItsRear) {
    for (u8 mode : {4, 5}) {
        SCOPED_TRACE(static_cast<int>(mode));
        CEmuScanner fresh;
        scanner.Update([&](CEmuState& s) {
            s = fresh.State();
            s.bDuplexMode = mode;
        });
        // One sheet, so that media check tells the rear alone.
        scanner.LoadFeeder({DuplexSheet(9)});
        Feed({kImageGrey8, kPixels, 40, kPixels, 300, kBothSides});
        Block b = ReadImage(4000);
        EXPECT_EQ(b.bStatus, kStatusCheckCondition);
        EXPECT_TRUE(b.data == Joined(Expected(1, 0, kFrontLines), Bytes(1700, 0)));
        Sense s = RequestSense();
        EXPECT_EQ((std::array<u32, 2>{s.dwInformation, s.dwHeight}), (std::array<u32, 2>{2300, kFrontLines}));
        EXPECT_EQ(MediaCheck(), 1) << "the rear is to come";
        ASSERT_EQ(Status(Unit(kOpReleaseUnit, 0)), kStatusGood);
        ASSERT_TRUE(scanner.State().sheet.has_value());
        EXPECT_EQ(MediaCheck(), 1);
        ASSERT_EQ(Status(Unit(kOpReserveUnit, 0)), kStatusGood) << "no paper needed: the sheet turns";
        EXPECT_EQ(scanner.State().sheetReads.size(), 1u);
        b = ReadImage(4000);
        EXPECT_EQ(b.bStatus, kStatusCheckCondition);
        EXPECT_TRUE(b.data == Joined(Expected(1, 1, 9), Bytes(3100, 0)));
        s = RequestSense();
        EXPECT_EQ((std::array<u32, 2>{s.dwInformation, s.dwHeight}), (std::array<u32, 2>{900, 9}));
        EXPECT_EQ(MediaCheck(), 0) << "the rear has ended and the feeder is empty";
        ASSERT_EQ(Status(Unit(kOpReleaseUnit, 0)), kStatusGood);
        EXPECT_FALSE(scanner.State().sheet.has_value()) << "the release after the rear ejects";
        EXPECT_EQ(Status(Unit(kOpReserveUnit, 0)), kStatusCheckCondition);
        EXPECT_EQ(RequestSense().bAscq, 0x03) << "no paper: the reserve feeds again";

        // The job's release ejects a sheet whose rear is still to come.
        scanner.LoadFeeder({DuplexSheet(9)});
        ASSERT_EQ(Status(Unit(kOpReserveUnit, 0)), kStatusGood);
        EXPECT_EQ(ReadImage(4000).bStatus, kStatusCheckCondition);
        RequestSense();
        ASSERT_EQ(Status(Unit(kOpReleaseUnit, 2)), kStatusGood);
        EXPECT_FALSE(scanner.State().sheet.has_value());
        EXPECT_EQ(MediaCheck(), 0);
        const CEmuState state = scanner.State();
        EXPECT_EQ(state.sheetReads.at(1).qwSideBytes, (std::array<u64, 2>{2300, 0}));
        EXPECT_FALSE(state.sheetReads.at(1).blPageEnded);
        EXPECT_TRUE(scanner.ProtocolErrors().empty());
    }
}

TEST_F(EmuDuplex, EventsOfEitherSideComeWithTheBlockThatHoldsTheirByte) {
    // Sheet 2 carries the event at byte 1234 of its side; sides of 2300
    // bytes in blocks of 700 (modes 1-3: the byte lies in a whole pair, and
    // the stream's blocks of 700 do not end there).
    constexpr u32 kAt = 1234;
    const EEmuSheetEvent kinds[] = {EEmuSheetEvent::MultiFeed, EEmuSheetEvent::Jam, EEmuSheetEvent::Blank};
    for (u8 mode = 0; mode <= 7; ++mode) {
        for (EEmuSheetEvent kind : kinds) {
            for (u32 side : {0u, 1u}) {
                SCOPED_TRACE("mode " + std::to_string(mode) + ", side " + std::to_string(side) + ", event " +
                             std::to_string(static_cast<int>(kind)));
                CEmuScanner fresh;
                scanner.Update([&](CEmuState& s) { s = fresh.State(); });
                const Form f{.bMode = mode};
                const auto sides = ReadJob(
                    f, {DuplexSheet(kFrontLines), DuplexSheet(kFrontLines, CEmuSheetEvent{kind, kAt, side})});
                ASSERT_FALSE(HasFatalFailure());
                for (u32 sheet = 1; sheet <= 2; ++sheet) {
                    EXPECT_TRUE(sides[sheet - 1][0] == Expected(sheet, 0, kFrontLines)) << "front " << sheet;
                    EXPECT_TRUE(sides[sheet - 1][1] == Expected(sheet, 1, kFrontLines)) << "rear " << sheet;
                }
                std::vector<Seen> told;
                for (const Seen& s : seen) {
                    if (s.code != kEndOfPage) {
                        told.push_back(s);
                    }
                }
                ASSERT_EQ(told.size(), 1u);
                const Seen& e = told[0];
                EXPECT_EQ(e.dwSheet, 2u);
                const bool stream = HostOf(f) == EHost::Stream;
                if (kind == EEmuSheetEvent::Blank) {
                    // The end of page that ends the event's side (the stream's).
                    EXPECT_EQ(e.code, kBlankPage);
                    EXPECT_EQ(e.dwSide, stream ? kStream : side);
                    EXPECT_NE(e.dwInformation, 0u);
                    continue;
                }
                // The byte's place in what the host reads: the side, or the stream.
                const u64 at = stream ? Interleave::Of(f).Offset(side, kAt) : kAt;
                EXPECT_EQ(e.dwSide, stream ? kStream : side);
                EXPECT_LE(e.qwFrom, at);
                EXPECT_LT(at, e.qwFrom + f.dwBlock);
                EXPECT_EQ(e.code, kind == EEmuSheetEvent::Jam ? kJam : kMultifeed);
                EXPECT_EQ(e.dwInformation, kind == EEmuSheetEvent::Jam ? at - e.qwFrom : f.dwBlock)
                    << "a jam cuts the block at its byte, a multi-feed comes with the whole block";
            }
        }
    }
    EXPECT_TRUE(scanner.ProtocolErrors().empty());
}

TEST_F(EmuDuplex, AnUnknownLengthRearOfTwentyFiveMegabytesIsReadToItsEnd) {
    // A window of unknown length: the sides have their own lines, a front of
    // 100 000 bytes and a rear of 25 000 000, read in blocks of a mebibyte.
    // The host checks every byte as it comes and keeps none.
    constexpr u32 kWide = 2500, kRearLines = 10000;
    for (u8 mode : {0, 6}) {
        SCOPED_TRACE(static_cast<int>(mode));
        CEmuScanner fresh;
        scanner.Update([&](CEmuState& s) { s = fresh.State(); });
        CEmuSheet sheet;
        sheet.front = {0, 40};
        sheet.rear = {0, kRearLines};
        const Form f{.bMode = mode,
                     .dwBlock = 1u << 20,
                     .dwPixels = kWide,
                     .dwWindowLines = kUnknownLineCount,
                     .dwSideLines = {40, kRearLines}};
        std::array<PageChecker, 2> checkers{PageChecker(1, 0, kWide), PageChecker(1, 1, kWide)};
        Run(f, {sheet}, [&](u32, u32 side, const u8* data, std::size_t n) { checkers[side].Take(data, n); });
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(checkers[0].Count(), 100000u);
        EXPECT_EQ(checkers[1].Count(), 25000000u);
        EXPECT_EQ(checkers[0].Mismatches() + checkers[1].Mismatches(), 0u);
        // The rear's end: its last mebibyte's rest.
        ASSERT_FALSE(seen.empty());
        const Seen& end = seen.back();
        EXPECT_EQ(end.dwSide, 1u);
        EXPECT_EQ(end.dwInformation, 25000000u % (1u << 20));
        const CEmuSheetReads reads = scanner.State().sheetReads.at(0);
        EXPECT_EQ(reads.qwSideBytes, (std::array<u64, 2>{100000, 25000000}));
        EXPECT_TRUE(reads.blPageEnded);
    }
    EXPECT_TRUE(scanner.ProtocolErrors().empty());
}

TEST_F(EmuDuplex, AStreamFeedsTheNextSheetWhenBothSidesHaveEnded) {
    struct Case {
        const char* szWhat;
        Form form;
    } cases[] = {
        {"mode 0", {.bMode = 0, .blContinuous = true, .dwSideLines = {23, 9}}},
        {"mode 0, a host that releases and reserves at each end",
         {.bMode = 0, .blContinuous = true, .blReleaseAndReserve = true, .dwSideLines = {23, 9}}},
        {"mode 1", {.bMode = 1, .blContinuous = true}},
        {"mode 3", {.bMode = 3, .blContinuous = true}},
        {"mode 6", {.bMode = 6, .blContinuous = true, .dwSideLines = {23, 40}}},
        {"mode 7", {.bMode = 7, .blContinuous = true, .dwSideLines = {23, 9}}},
        {"mode 4 in a stream: the front only", {.bMode = 4, .blContinuous = true, .dwSideLines = {23, 9}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        CEmuScanner fresh;
        // With the block rest on no rest of a duplex sheet's last block
        // carries the next sheet (a simplex stream's would, which this host
        // does not take).
        scanner.Update([&](CEmuState& s) {
            s = fresh.State();
            s.blContinuousBlockRest = HostOf(c.form) != EHost::FrontOnly;
        });
        const u32 rearLines = c.form.dwSideLines[1];
        const auto sides = ReadJob(c.form, {DuplexSheet(rearLines), DuplexSheet(rearLines)});
        const bool rear = HostOf(c.form) != EHost::FrontOnly;
        for (u32 sheet = 1; sheet <= 2; ++sheet) {
            EXPECT_TRUE(sides[sheet - 1][0] == Expected(sheet, 0, kFrontLines)) << "front " << sheet;
            EXPECT_TRUE(sides[sheet - 1][1] == (rear ? Expected(sheet, 1, rearLines) : Bytes{}))
                << "rear " << sheet;
        }
        const CEmuState state = scanner.State();
        // One reserve, or one more after each end of page but the last.
        EXPECT_EQ(state.reserveCounts.at(0), c.form.blReleaseAndReserve ? static_cast<u32>(seen.size()) : 1u);
        ASSERT_EQ(state.sheetReads.size(), 2u);
        for (const CEmuSheetReads& r : state.sheetReads) {
            EXPECT_EQ(r.qwBytes, 2300u + (rear ? rearLines * kPixels : 0));
            EXPECT_TRUE(r.blPageEnded);
        }
        EXPECT_TRUE(scanner.ProtocolErrors().empty());
    }
}

TEST_F(EmuDuplex, AnInterleavedSheetWhoseRearDiffersIsScannedWithTheFrontsLines) {
    scanner.Update([](CEmuState& s) {
        s.bDuplexMode = 1;
        s.wInterleaveUnit = 10;
    });
    const Form f{.bMode = 1};
    const auto sides = ReadJob(f, {DuplexSheet(9)});
    EXPECT_TRUE(sides[0][0] == Expected(1, 0, kFrontLines));
    EXPECT_TRUE(sides[0][1] == Expected(1, 1, kFrontLines)) << "the rear runs as long as the front";
    const std::vector<std::string> errors = scanner.ProtocolErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("sheet 1 "), std::string::npos) << errors[0];
}

} // namespace
