// Document detection of the automatic crop: the backing estimate and its
// zones, which pixels count (against the backing, then against the pixel
// below), strip boundaries and clipping, and the edge positions found in a
// count array.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "JPGInfoSettings.h"

namespace {

using Lines = std::vector<std::vector<int>>; // grey values, line by line

std::vector<unsigned char> GreyStrip(const Lines& lines) {
    std::vector<unsigned char> out;
    for (const auto& line : lines) {
        out.insert(out.end(), line.begin(), line.end());
    }
    return out;
}

struct Histograms {
    explicit Histograms(long width, long height)
        : columns(static_cast<size_t>(width)), lines(static_cast<size_t>(height)),
          backing(static_cast<size_t>(width)) {}
    std::vector<int> columns;
    std::vector<int> lines;
    std::vector<int> backing;
};

long CountGrey(const Lines& strip, long height, long xRes, long yRes, long startLine, long distance,
               Histograms* h, bool withBacking = true) {
    const std::vector<unsigned char> data = GreyStrip(strip);
    const long width = static_cast<long>(strip[0].size());
    return jpgPositionHistogram(data.data(), 8, 1, 0, width, height, width, xRes, yRes, startLine,
                                static_cast<long>(strip.size()), distance, h->columns.data(), h->lines.data(),
                                withBacking ? h->backing.data() : nullptr);
}

TEST(PositionHistogram, PixelCountsAgainstTheBackingThenAgainstThePixelBelow) {
    // One column: line 0 is the backing (0.05 inch at 20 dpi is one line),
    // line 1 the pixel, line 2 the pixel below it.
    struct Case {
        int nBacking;
        int nPixel;
        int nBelow;
        bool bWithBacking;
        int nCounted;
    };
    const Case cases[] = {
        {200, 160, 160, true, 1},  // 40 from the backing
        {200, 161, 161, true, 0},  // 39, and no edge below
        {200, 161, 181, true, 1},  // 39, but 20 from the pixel below
        {200, 161, 180, true, 0},  // 39 and 19
        {200, 120, 120, false, 0}, // no backing row: only the pixel below decides
        {200, 120, 140, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.nBacking << " " << c.nPixel << " " << c.nBelow);
        Histograms h(1, 3);
        ASSERT_EQ(CountGrey({{c.nBacking}, {c.nPixel}, {c.nBelow}}, 3, 1, 20, 0, 1, &h, c.bWithBacking),
                  JPGMsg_Ok);
        EXPECT_EQ(h.lines[1], c.nCounted);
    }
}

TEST(PositionHistogram, NoComparisonCrossesAStripAndLineCountsAreAbsolute) {
    Histograms h(2, 6);
    // No backing row. The last line of the first strip differs from the first
    // line of the second, but only lines inside one strip are compared.
    ASSERT_EQ(CountGrey({{10, 10}, {10, 90}, {10, 10}}, 6, 1, 20, 0, 1, &h, false), JPGMsg_Ok);
    ASSERT_EQ(CountGrey({{200, 200}, {200, 200}, {200, 200}}, 6, 1, 20, 3, 1, &h, false), JPGMsg_Ok);
    EXPECT_EQ(h.lines, (std::vector<int>{1, 1, 0, 0, 0, 0}));
    EXPECT_EQ(h.columns, (std::vector<int>{0, 2}));
}

TEST(PositionHistogram, StripPassingThePageEndIsClipped) {
    // Page of 5 lines, a strip of 4 lines from line 3: only lines 3 and 4
    // exist, and only they are read (the buffer holds exactly two lines).
    Histograms h(2, 5);
    const std::vector<unsigned char> data = {0, 0, 200, 200};
    ASSERT_EQ(jpgPositionHistogram(data.data(), 8, 1, 0, 2, 5, 2, 1, 20, 3, 4, 1, h.columns.data(),
                                   h.lines.data(), nullptr),
              JPGMsg_Ok);
    EXPECT_EQ(h.lines, (std::vector<int>{0, 0, 0, 2, 0}));
}

TEST(PositionHistogram, StripInTheLastLinesOfThePageIsLeftAlone) {
    // Line distance 3 on a page of 10 lines: from line 7 on, even a null strip
    // with arguments that are all wrong returns at once.
    Histograms h(2, 10);
    h.columns = {7, 7};
    h.backing = {9, 9};
    for (const long start : {7L, 8L, 12L}) {
        EXPECT_EQ(jpgPositionHistogram(nullptr, 0, 0, 99, 2, 10, 0, 0, 0, start, 0, 3, h.columns.data(),
                                       h.lines.data(), h.backing.data()),
                  JPGMsg_Ok);
    }
    EXPECT_EQ(h.columns, (std::vector<int>{7, 7}));
    EXPECT_EQ(h.lines, std::vector<int>(10, 0));
    EXPECT_EQ(h.backing, (std::vector<int>{9, 9}));
    // Line 6 is checked (and refused for its null strip).
    EXPECT_EQ(jpgPositionHistogram(nullptr, 8, 1, 0, 2, 10, 2, 1, 1, 6, 4, 3, h.columns.data(),
                                   h.lines.data(), h.backing.data()),
              JPGMsg_BadArgument);
}

TEST(PositionHistogram, RefusedArguments) {
    const std::vector<unsigned char> data(64, 0);
    std::vector<int> columns(4);
    std::vector<int> lines(4);
    struct Case {
        const char* szName;
        const unsigned char* pStrip;
        long lBits, lBytes, lSeq, lWidth, lHeight, lStride, lXRes, lYRes, lStart, lLines, lDistance;
        int* pColumns;
        int* pLines;
    };
    const unsigned char* d = data.data();
    int* c = columns.data();
    int* l = lines.data();
    const Case cases[] = {
        {"null strip", nullptr, 8, 1, 0, 4, 4, 4, 1, 1, 0, 2, 1, c, l},
        {"bits", d, 16, 1, 0, 4, 4, 4, 1, 1, 0, 2, 1, c, l},
        {"bytes per pixel", d, 8, 2, 0, 4, 4, 8, 1, 1, 0, 2, 1, c, l},
        {"width", d, 8, 1, 0, 0, 4, 4, 1, 1, 0, 2, 1, c, l},
        {"x resolution", d, 8, 1, 0, 4, 4, 4, 0, 1, 0, 2, 1, c, l},
        {"y resolution", d, 8, 1, 0, 4, 4, 4, 1, 0, 0, 2, 1, c, l},
        {"stride", d, 8, 3, 1, 4, 4, 11, 1, 1, 0, 2, 1, c, l},
        {"start line", d, 8, 1, 0, 4, 4, 4, 1, 1, -1, 2, 1, c, l},
        {"strip lines", d, 8, 1, 0, 4, 4, 4, 1, 1, 0, 0, 1, c, l},
        {"distance 0", d, 8, 1, 0, 4, 4, 4, 1, 1, 0, 2, 0, c, l},
        {"distance not below the strip", d, 8, 1, 0, 4, 4, 4, 1, 1, 0, 2, 2, c, l},
        {"column histogram", d, 8, 1, 0, 4, 4, 4, 1, 1, 0, 2, 1, nullptr, l},
        {"line histogram", d, 8, 1, 0, 4, 4, 4, 1, 1, 0, 2, 1, c, nullptr},
        {"channel sequence", d, 8, 3, 6, 4, 4, 12, 1, 1, 0, 2, 1, c, l},
        {"four-byte layout on three bytes", d, 8, 3, 5, 4, 4, 12, 1, 1, 0, 2, 1, c, l},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.szName);
        EXPECT_EQ(jpgPositionHistogram(k.pStrip, k.lBits, k.lBytes, k.lSeq, k.lWidth, k.lHeight, k.lStride,
                                       k.lXRes, k.lYRes, k.lStart, k.lLines, k.lDistance, k.pColumns,
                                       k.pLines, nullptr),
                  JPGMsg_BadArgument);
    }
    EXPECT_EQ(columns, (std::vector<int>(4, 0)));
    EXPECT_EQ(lines, (std::vector<int>(4, 0)));
}

TEST(PositionHistogram, GreyOfAColourPixelFollowsItsChannelSequence) {
    // Two lines of one 4-byte pixel: R, G, B equal in both lines, the fourth
    // byte far apart. X,R,G,B (5) reads bytes 1..3; R,G,B,X (2) bytes 0..2.
    const std::vector<unsigned char> data = {0, 90, 90, 90, 255, 90, 90, 90};
    for (const long seq : {5L, 2L}) {
        std::vector<int> columns(1);
        std::vector<int> lines(2);
        ASSERT_EQ(jpgPositionHistogram(data.data(), 8, 4, seq, 1, 2, 4, 1, 20, 0, 2, 1, columns.data(),
                                       lines.data(), nullptr),
                  JPGMsg_Ok);
        EXPECT_EQ(lines[0], seq == 5 ? 0 : 1) << seq;
    }
}

// ---- The backing estimate ---------------------------------------------------

// At 10 dpi a = 8 and b = 6 columns: a page of 60 columns has its left zone at
// columns 8..23 and its right zone at 36..51.
struct BackingCase {
    const char* szName;
    long lWidth;
    std::function<int(long)> value;    // backing line value of each column
    std::function<bool(long)> bMarked; // columns judged not to show the backing
};

bool InLeftZone(long x) {
    return x >= 8 && x < 24;
}

bool InRightZone(long x) {
    return x >= 36 && x < 52;
}

int Noisy(long x) {
    return x % 2 == 0 ? 0 : 255;
}

TEST(PositionHistogram, BackingEstimateMarksColumnsByTheZones) {
    const BackingCase cases[] = {
        {"zones 24 apart: the left mean", 60, [](long x) { return InRightZone(x) ? 124 : 100; },
         [](long x) { return InRightZone(x); }},
        {"zones 23 apart: their average", 60, [](long x) { return InRightZone(x) ? 123 : 100; },
         [](long) { return false; }},
        {"only the right zone plain", 60, [](long x) { return InLeftZone(x) ? Noisy(x) : 124; },
         [](long x) { return InLeftZone(x); }},
        {"only the left zone plain", 60, [](long x) { return InRightZone(x) ? Noisy(x) : 30; },
         [](long x) { return InRightZone(x); }},
        {"no zone plain", 60, [](long x) { return InLeftZone(x) || InRightZone(x) ? Noisy(x) : 100; },
         [](long) { return false; }},
        {"too narrow for zones", 44, [](long x) { return x == 20 ? 0 : 100; }, [](long) { return false; }},
        {"one dark column", 60, [](long x) { return x == 30 ? 76 : 100; }, [](long x) { return x == 30; }},
    };
    for (const BackingCase& c : cases) {
        SCOPED_TRACE(c.szName);
        std::vector<int> line(static_cast<size_t>(c.lWidth));
        for (long x = 0; x < c.lWidth; ++x) {
            line[static_cast<size_t>(x)] = c.value(x);
        }
        Histograms h(c.lWidth, 2);
        ASSERT_EQ(CountGrey({line, line}, 2, 10, 20, 0, 1, &h), JPGMsg_Ok);
        for (long x = 0; x < c.lWidth; ++x) {
            EXPECT_EQ(h.backing[static_cast<size_t>(x)], c.bMarked(x) ? -1 : c.value(x)) << "column " << x;
        }
    }
}

TEST(PositionHistogram, BackingIsTheRoundedAverageOfTheFirstLines) {
    // 60 dpi: 0.05 inch is 3 lines; (10 + 11 + 11 + 1) / 3 = 11. A later strip
    // is compared with that backing, not estimated again.
    Histograms h(1, 8);
    ASSERT_EQ(CountGrey({{10}, {11}, {11}, {11}}, 8, 1, 60, 0, 1, &h), JPGMsg_Ok);
    EXPECT_EQ(h.backing[0], 11);
    ASSERT_EQ(CountGrey({{51}, {51}, {50}, {50}}, 8, 1, 60, 4, 1, &h), JPGMsg_Ok);
    EXPECT_EQ(h.backing[0], 11);
    EXPECT_EQ(h.lines, (std::vector<int>{0, 0, 0, 0, 1, 1, 0, 0}));
}

// ---- Edge positions ---------------------------------------------------------

constexpr long kGuard = 5;

struct PositionCase {
    const char* szName;
    std::vector<int> counts;
    long lHalfWindow;
    long lThreshold;
    long lMinLength;
    int nPos1;
    int nPos2;
};

TEST(GetPosition, FirstAndLastWindowReachingTheThreshold) {
    const PositionCase cases[] = {
        {"nothing reaches", {1, 2, 1, 0, 0, 0}, 0, 3, 1, 0, 6},
        {"one index", {0, 0, 0, 4, 0, 0}, 0, 3, 1, 3, 4},
        {"window spreads it", {0, 0, 3, 0, 0, 0}, 1, 3, 1, 1, 4},
        {"guards count as zero", {3, 0, 0, 0, 0, 0}, 2, 3, 1, 0, 3},
        {"shorter than the minimum", {0, 5, 5, 5, 0, 0}, 0, 3, 4, 0, 6},
        {"as long as the minimum", {0, 5, 5, 5, 0, 0}, 0, 3, 3, 1, 4},
        {"threshold 0", {0, 0, 0, 0, 0, 0}, 0, 0, 1, 0, 6},
        {"two parts", {0, 4, 0, 0, 4, 0}, 0, 4, 1, 1, 5},
    };
    for (const PositionCase& c : cases) {
        SCOPED_TRACE(c.szName);
        std::vector<int> guarded(static_cast<size_t>(kGuard), 0);
        guarded.insert(guarded.end(), c.counts.begin(), c.counts.end());
        guarded.insert(guarded.end(), static_cast<size_t>(kGuard), 0);
        int pos1 = -1;
        int pos2 = -1;
        EXPECT_EQ(jpgGetPosition(guarded.data() + kGuard, static_cast<long>(c.counts.size()), c.lHalfWindow,
                                 c.lThreshold, c.lMinLength, &pos1, &pos2),
                  JPGMsg_Ok);
        EXPECT_EQ(pos1, c.nPos1);
        EXPECT_EQ(pos2, c.nPos2);
    }
}

TEST(GetPosition, RefusalsStillGiveTheWholeRange) {
    const int counts[4] = {9, 9, 9, 9};
    struct Case {
        const int* pCounts;
        long lHalfWindow;
        long lThreshold;
        long lMinLength;
    };
    const Case cases[] = {{nullptr, 0, 1, 1}, {counts, -1, 1, 1}, {counts, 0, -1, 1}, {counts, 0, 1, 0}};
    for (const Case& c : cases) {
        int pos1 = -1;
        int pos2 = -1;
        EXPECT_EQ(jpgGetPosition(c.pCounts, 4, c.lHalfWindow, c.lThreshold, c.lMinLength, &pos1, &pos2),
                  JPGMsg_BadArgument);
        EXPECT_EQ(pos1, 0);
        EXPECT_EQ(pos2, 4);
    }
    int pos1 = -1;
    int pos2 = -1;
    EXPECT_EQ(jpgGetPosition(counts, 0, 0, 1, 1, &pos1, &pos2), JPGMsg_BadArgument);
    EXPECT_EQ(pos2, 0);
    EXPECT_EQ(jpgGetPosition(counts, 4, 0, 1, 1, nullptr, &pos2), JPGMsg_BadArgument);
    EXPECT_EQ(pos2, 4);
    EXPECT_EQ(jpgGetPosition(counts, 4, 0, 1, 1, &pos1, nullptr), JPGMsg_BadArgument);
    EXPECT_EQ(pos1, 0);
}

} // namespace
