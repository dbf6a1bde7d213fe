/*
 * Compares the codec's Huffman, quantization and constant tables with values worked out separately
 * here. Huffman tables start as counts per code length, are built by jpgBuildHuffTb and are then
 * judged by the codes they contain. Quantization tables are compared with computed scale factors,
 * and the zigzag order with a walk over the block. The last test joins the parts: records are
 * prepared by id inside a codec state, filled, built in one call and released with the state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "JPGEncoder.h"
#include "JPGInfoSettings.h"
#include "imagelib_test_util.h"

namespace {

using imagelib_test::Accounting;

// counts[i] is the number of codes with i + 1 bits, so {1, 0, 1} means one 1-bit and one 3-bit
// code. The sum is stored unchecked, which lets tests ask for more than 256 codes.
JPGHuffTable TableOfCounts(std::vector<int> counts) {
    JPGHuffTable t;
    std::memset(&t, 0, sizeof t);
    int sum = 0;
    for (size_t i = 0; i < counts.size() && i < 16; ++i) {
        t.byBits[i] = static_cast<u8>(counts[i]);
        sum += counts[i];
    }
    t.nCodeCount = sum;
    for (int i = 0; i < 256; ++i) {
        t.byHuffVal[i] = static_cast<u8>(i);
    }
    return t;
}

// Writes exactly byCodeSize digits from the highest bit down, so leading zeros survive: code 2 of
// size 3 gives "010".
std::string CodeText(const JPGHuffTable& t, int i) {
    std::string bits;
    for (int b = t.byCodeSize[i] - 1; b >= 0; --b) {
        bits += (t.wCode[i] >> b) & 1 ? '1' : '0';
    }
    return bits;
}

// Checks a built table against what its codes say, independently of how the
// builder got there: prefix-free increasing codes, the 8-bit look-up and the
// index of codes by their leading ones.
void ExpectConsistent(const JPGHuffTable& t) {
    std::vector<std::string> codes;
    for (int i = 0; i < t.nCodeCount; ++i) {
        codes.push_back(CodeText(t, i));
    }
    // Comparing neighbours is enough: in increasing text order, everything between a code and a
    // later code it prefixes would start with that code too.
    for (size_t i = 1; i < codes.size(); ++i) {
        ASSERT_LE(codes[i - 1].size(), codes[i].size());
        ASSERT_LT(codes[i - 1], codes[i]);
        ASSERT_NE(codes[i].rfind(codes[i - 1], 0), 0u) << "prefix " << codes[i - 1] << " of " << codes[i];
    }
    int shortCodes = 0;
    for (const std::string& c : codes) {
        shortCodes += c.size() <= 8;
    }
    EXPECT_EQ(t.nShortCodes, shortCodes);
    for (int b = 0; b < 256; ++b) {
        std::string byte;
        for (int k = 7; k >= 0; --k) {
            byte += (b >> k) & 1 ? '1' : '0';
        }
        // 255 stands for a byte that starts with no code of up to 8 bits. It can't be a real index
        // here: 256 such codes would all need 8 bits, and TableOfCounts stores at most 255 per
        // length.
        int expected = 255;
        for (int i = 0; i < shortCodes; ++i) {
            if (byte.rfind(codes[i], 0) == 0) {
                expected = i;
            }
        }
        ASSERT_EQ(t.byLookup[b], expected) << "byte " << b;
    }
    EXPECT_EQ(t.wFirstByOnes[0], 0);
    for (int j = 1; j <= 16; ++j) {
        // The entry for j is the first code with exactly j leading ones, or the code count when
        // there is none.
        int expected = t.nCodeCount;
        for (int i = 0; i < t.nCodeCount; ++i) {
            const size_t ones = codes[i].find('0');
            // A code made of ones only has no '0' to find, so its whole length counts.
            const int count =
                ones == std::string::npos ? static_cast<int>(codes[i].size()) : static_cast<int>(ones);
            if (count == j) {
                expected = i;
                break;
            }
        }
        EXPECT_EQ(t.wFirstByOnes[j], expected) << "ones " << j;
    }
}

TEST(ImagelibHuffmanTable, StandardLuminanceDcTable) {
    // The single 2-bit code is 00; adding one and doubling gives 010, the first of five 3-bit
    // codes ending at 110. The next step gives 1110.
    JPGHuffTable t = TableOfCounts({0, 1, 5, 1, 1, 1, 1, 1, 1});
    ASSERT_EQ(jpgBuildHuffTb(&t), 1);
    const char* expected[] = {"00",   "010",   "011",    "100",     "101",      "110",
                              "1110", "11110", "111110", "1111110", "11111110", "111111110"};
    ASSERT_EQ(t.nCodeCount, 12);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(CodeText(t, i), expected[i]) << i;
    }
    // These 32 bytes are the ones that start with 010, the code at index 1.
    for (int b = 0x40; b <= 0x5F; ++b) {
        EXPECT_EQ(t.byLookup[b], 1) << b;
    }
    EXPECT_EQ(t.byLookup[0xFF], 255);
    EXPECT_EQ(t.nShortCodes, 11);
    const u8 firstByOnes[17] = {0, 3, 5, 6, 7, 8, 9, 10, 11, 12, 12, 12, 12, 12, 12, 12, 12};
    for (int j = 0; j < 17; ++j) {
        EXPECT_EQ(t.wFirstByOnes[j], firstByOnes[j]) << j;
    }
    ExpectConsistent(t);
}

TEST(ImagelibHuffmanTable, LengthsWithoutCodesDoubleTheCode) {
    // After code 0 the next value is 1; it doubles to 10 for the empty 2-bit length and again to
    // 100 for 3 bits.
    JPGHuffTable t = TableOfCounts({1, 0, 1});
    ASSERT_EQ(jpgBuildHuffTb(&t), 1);
    EXPECT_EQ(CodeText(t, 0), "0");
    EXPECT_EQ(CodeText(t, 1), "100");
    ExpectConsistent(t);
}

TEST(ImagelibHuffmanTable, StandardLuminanceAcCounts) {
    JPGHuffTable t = TableOfCounts({0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 125});
    ASSERT_EQ(jpgBuildHuffTb(&t), 1);
    ASSERT_EQ(t.nCodeCount, 162);
    EXPECT_EQ(CodeText(t, 3), "1010"); // the end-of-block code of the standard table
    EXPECT_EQ(CodeText(t, 161), "1111111111111110");
    EXPECT_EQ(t.nShortCodes, 18);
    ExpectConsistent(t);
}

TEST(ImagelibHuffmanTable, FullTablesBuild) {
    // 256 codes (255 of 8 bits, one of 9) and a complete tree of two 1-bit codes.
    for (const std::vector<int>& counts :
         {std::vector<int>{0, 0, 0, 0, 0, 0, 0, 255, 1}, std::vector<int>{2}}) {
        // The second table has a Kraft sum of exactly 1, so its all-ones code "1" must be
        // accepted.
        JPGHuffTable t = TableOfCounts(counts);
        ASSERT_EQ(jpgBuildHuffTb(&t), 1);
        ExpectConsistent(t);
    }
}

TEST(ImagelibHuffmanTable, OversubscribedAndOversizeTablesAreRefused) {
    // The first three rows have Kraft sums of 3/2, 5/4 and 5/4. The 257 long codes would fit by
    // that sum and fail only on the number of symbols. The remaining rows have a code count that
    // disagrees with the lengths.
    struct Case {
        const char* what;
        std::vector<int> counts;
        int codeCount; // -1: the sum of the counts
    } cases[] = {
        {"three 1-bit codes", {3}, -1},
        {"two 1-bit codes and a 2-bit code", {2, 1}, -1},
        {"one 1-bit and three 2-bit codes", {1, 3}, -1},
        {"257 codes", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 255}, -1},
        {"count above the sum", {0, 1, 5}, 7},
        {"count below the sum", {0, 1, 5}, 5},
        {"count above 256", {0, 1}, 300},
        {"negative count", {0, 1}, -5},
    };
    for (const Case& c : cases) {
        JPGHuffTable t = TableOfCounts(c.counts);
        // -1 means "keep the sum", which is why the row with a negative count uses -5.
        if (c.codeCount != -1) {
            t.nCodeCount = c.codeCount;
        }
        // Index 0 and a count of 7 would look like usable content, so the builder has to reset
        // both even when it refuses.
        std::memset(t.byLookup, 0, sizeof t.byLookup);
        t.nShortCodes = 7;
        EXPECT_EQ(jpgBuildHuffTb(&t), JPGMsg_DamagedHeader) << c.what;
        // Nothing can be looked up in a refused table.
        EXPECT_EQ(t.nShortCodes, 0) << c.what;
        for (int b = 0; b < 256; ++b) {
            ASSERT_EQ(t.byLookup[b], 255) << c.what;
        }
    }
    EXPECT_EQ(jpgBuildHuffTb(nullptr), JPGMsg_BadArgument);
    EXPECT_EQ(jpgSortHuffTb(nullptr), JPGMsg_BadArgument);
}

TEST(ImagelibHuffmanTable, AcceptedExactlyWhenTheCodesFit) {
    // Random counts: the builder must accept a table exactly when the Kraft
    // sum of its lengths is at most 1, and then be consistent.
    std::mt19937 random(8);
    int accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        std::vector<int> counts(16);
        const int maxLength = 1 + static_cast<int>(random() % 16);
        for (int l = 0; l < maxLength; ++l) {
            // Short codes take the largest share of the code space, one bit alone using half, so
            // their counts stay at 2 or less while long ones reach 59.
            counts[l] = static_cast<int>(random() % (l < 4 ? 3 : l < 8 ? 20 : 60));
        }
        double kraft = 0;
        int sum = 0;
        for (int l = 0; l < 16; ++l) {
            // Each term is a whole number over a power of two, so the doubles are exact and a sum
            // of exactly 1 compares correctly.
            kraft += counts[l] / std::ldexp(1.0, l + 1);
            sum += counts[l];
        }
        JPGHuffTable t = TableOfCounts(counts);
        const bool fits = kraft <= 1.0 && sum <= 256;
        const long result = jpgBuildHuffTb(&t);
        ASSERT_EQ(result, fits ? JPGMsg_Ok : JPGMsg_DamagedHeader) << "round " << round;
        if (fits) {
            ++accepted;
            ExpectConsistent(t);
            // A failed ASSERT inside ExpectConsistent returns only from that helper, so the test
            // has to look for the failure itself to stop at this round.
            if (HasFatalFailure() || HasNonfatalFailure()) {
                FAIL() << "round " << round;
            }
        }
    }
    // Both bounds make sure the random tables really exercised acceptance and refusal.
    EXPECT_GT(accepted, 100);
    EXPECT_LT(accepted, 2900);
}

double AanFactor(int k) {
    return k == 0 ? 1.0 : std::sqrt(2.0) * std::cos(k * M_PI / 16.0);
}

TEST(ImagelibQuantTable, ScaledByTheAanFactors) {
    JPGQuantTable t;
    std::memset(&t, 2, sizeof t.byTable);
    // Value 2 and shift 1 leave the scale factors themselves.
    ASSERT_EQ(jpgBuildQuantTb(1, &t, 1), 1);
    for (int k = 0; k < 64; ++k) {
        // Entry k combines the factors of its row and column: k = 9 is row 1, column 1, and 16384
        // * 1.38704 * 1.38704 rounds to 31521.
        const long expected = std::lround(16384.0 * AanFactor(k / 8) * AanFactor(k % 8));
        EXPECT_EQ(t.nScaled[k], expected) << k;
    }
    // The decoder's shift 12: value 1 at DC gives the multiplier 4 (2 fractional bits).
    std::memset(&t, 1, sizeof t.byTable);
    ASSERT_EQ(jpgBuildQuantTb(0, &t, 12), 1);
    EXPECT_EQ(t.nScaled[0], 4);
    // The encoder's shift 11 with the largest value: no overflow, rounded.
    std::memset(&t, 255, sizeof t.byTable);
    ASSERT_EQ(jpgBuildQuantTb(1, &t, 11), 1);
    // Entry 9 has the largest scale factor. Adding 1024, half of 2^11, rounds to nearest: 8038879
    // >> 11 is 3925.
    EXPECT_EQ(t.nScaled[9], (255 * 31521 + 1024) >> 11);
    EXPECT_EQ(jpgBuildQuantTb(0, nullptr, 12), JPGMsg_BadArgument);
    EXPECT_EQ(jpgBuildQuantTb(0, &t, 0), JPGMsg_BadArgument);
    EXPECT_EQ(jpgBuildQuantTb(0, &t, 31), JPGMsg_BadArgument);
}

TEST(ImagelibConstantTables, LeadingOnesTable) {
    u8 table[256];
    ASSERT_EQ(jpgBuildZeroPositionTable(0, table), 1);
    // 255 is left out because counting would give 8 ones, while the table holds the marker 255
    // there.
    for (int b = 0; b < 255; ++b) {
        int ones = 0;
        while (b & (0x80 >> ones)) {
            ++ones;
        }
        ASSERT_EQ(table[b], ones) << b;
    }
    EXPECT_EQ(table[0x7F], 0);
    EXPECT_EQ(table[0xBF], 1);
    EXPECT_EQ(table[0xFE], 7);
    EXPECT_EQ(table[0xFF], 255);
    u8 untouched[256];
    std::memset(untouched, 9, sizeof untouched);
    // With a nonzero first argument the call reports success but leaves the table as it was.
    ASSERT_EQ(jpgBuildZeroPositionTable(1, untouched), 1);
    EXPECT_EQ(untouched[0], 9);
    EXPECT_EQ(jpgBuildZeroPositionTable(0, nullptr), JPGMsg_BadArgument);
}

TEST(ImagelibConstantTables, ZigZagOrder) {
    // Walk the anti-diagonals, alternating direction, from the top-left corner.
    int expected[64];
    int k = 0;
    for (int d = 0; d < 15; ++d) {
        for (int i = 0; i <= d; ++i) {
            // Even diagonals run upwards and odd ones downwards: d = 1 gives 1, 8 and d = 2 gives
            // 16, 9, 2.
            const int row = d % 2 == 0 ? d - i : i;
            const int column = d - row;
            // From the ninth diagonal on, part of the walk lies outside the 8 x 8 block and is
            // skipped.
            if (row < 8 && column < 8) {
                expected[k++] = row * 8 + column;
            }
        }
    }
    ASSERT_EQ(k, 64);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(pZz2Org[i], expected[i]) << i;
    }
}

TEST(ImagelibTableRecords, PreparedByTableIdAndBuiltTogether) {
    Accounting accounting;
    JPGCodecState* state = jpgCreateCodecState();
    ASSERT_NE(state, nullptr);
    JPGQuantTable* quant = nullptr;
    JPGHuffTable* huff = nullptr;
    // Ids 0 to 3 have a slot. A refused id must also leave the caller's pointer untouched, as the
    // null checks below confirm.
    for (long bad : {-1L, 4L, 15L}) {
        EXPECT_EQ(jpgPrepareQuantTb(state, bad, &quant), JPGMsg_BadArgument) << bad;
        EXPECT_EQ(jpgPrepareHuffTb(state, JPG_HUFF_DC, bad, &huff), JPGMsg_BadArgument) << bad;
    }
    EXPECT_EQ(quant, nullptr);
    EXPECT_EQ(huff, nullptr);
    EXPECT_EQ(jpgPrepareQuantTb(nullptr, 0, &quant), JPGMsg_BadArgument);
    ASSERT_EQ(jpgPrepareQuantTb(state, 1, &quant), 1);
    EXPECT_EQ(state->pQuantTb[1], quant);
    std::memset(quant->byTable, 1, sizeof quant->byTable);
    // A second table of the same id replaces the first in the same record.
    JPGQuantTable* again = nullptr;
    ASSERT_EQ(jpgPrepareQuantTb(state, 1, &again), 1);
    EXPECT_EQ(again, quant);
    // Preparing an id again clears its record, so the values have to be filled in once more before
    // building.
    EXPECT_EQ(quant->byTable[5], 0);
    std::memset(quant->byTable, 1, sizeof quant->byTable);

    // AC and DC tables have separate slots, so id 2 here leaves the DC slot 2 empty.
    ASSERT_EQ(jpgPrepareHuffTb(state, 0x1, 2, &huff), 1);
    EXPECT_EQ(state->pACTb[2], huff);
    EXPECT_EQ(state->pDCTb[2], nullptr);
    *huff = TableOfCounts({0, 1, 5, 1, 1, 1, 1, 1, 1});
    // Slots that were never prepared don't stop the build.
    ASSERT_EQ(jpgBuildCodecTables(state, 0, 12), 1);
    EXPECT_EQ(quant->nScaled[0], 4);
    EXPECT_EQ(huff->nShortCodes, 11);

    JPGHuffTable* dc = nullptr;
    ASSERT_EQ(jpgPrepareHuffTb(state, JPG_HUFF_DC, 3, &dc), 1);
    *dc = TableOfCounts({3});
    // Three 1-bit codes can't fit, and the failure of this one table becomes the result of the
    // whole call.
    EXPECT_EQ(jpgBuildCodecTables(state, 0, 12), JPGMsg_DamagedHeader);
    EXPECT_EQ(jpgBuildCodecTables(nullptr, 0, 12), JPGMsg_BadArgument);
    // The records belong to the state, so quant, huff and dc must not be used after this.
    jpgDestroyCodecState(state);
    EXPECT_EQ(MemoryUsage_Current(), 0u);
}

} // namespace
