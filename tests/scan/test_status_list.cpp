// The status list of the host's callback: the record's bytes, the order of
// status, message and end marks, composite codes replaced by their parts,
// the six-entry limit; and the driver status of the JFIF writer's codes.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "ScanInitial.h"
#include "tlscan.h"

namespace {

using Codes = std::array<i64, TL_STATUSLIST_CODES>;

// One call of AnalyzeStatusToList with the whole entry array it must leave. Entries that a row
// does not name in expected are zero, so each row also checks that the unused tail of the list is
// cleared.
struct ListCase {
    const char* szName;
    long lStatus;
    long lMessage;
    int blEOP;
    int blEOF;
    int blEOS;
    Codes expected;
};

// A list whose every byte is set, so that a field left unwritten shows.
STATUSLIST DirtyList() {
    STATUSLIST list;
    std::memset(&list, 0xA5, sizeof list);
    return list;
}

TEST(StatusList, EntriesByStatusMessageAndEndMarks) {
    // The expected order is status, message, then -2045 for blEOS, -2038 for blEOF and -2022 for
    // blEOP. A zero status or message takes no entry, and -60002, which has no composite row,
    // vanishes instead of being listed raw. Repeats stay: -2013 with -60001 and blEOP gives -2013,
    // -2022, -2039, -2022. Two composites fill four entries, so with all marks set only -2045 and
    // -2038 still fit and -2022 is lost.
    const ListCase cases[] = {
        {"nothing", 0, 0, 0, 0, 0, {}},
        {"end of page and multi-feed as status", -60000, 0, 0, 0, 0, {-2022, -3101}},
        {"plain status, composite message, end of page",
         -2013,
         -60001,
         1,
         0,
         0,
         {-2013, -2022, -2039, -2022}},
        {"message and every mark", 0, -3101, 1, 1, 1, {-3101, -2045, -2038, -2022}},
        {"composite without a row", -60002, 0, 1, 0, 1, {-2045, -2022}},
        {"far below the rows", -2147483647L - 1, -70000, 0, 1, 0, {-2038}},
        {"the highest plain code", -59999, 0, 0, 0, 0, {-59999}},
        {"a positive status", 5, 7, 0, 0, 0, {5, 7}},
        {"a message without a status", 0, -2039, 0, 0, 0, {-2039}},
        {"any non-zero flag counts", 0, 0, -1, 2, 0x100, {-2045, -2038, -2022}},
        {"status and message both composite", -60000, -60001, 0, 0, 0, {-2022, -3101, -2022, -2039}},
        {"the marks that do not fit are dropped",
         -60000,
         -60001,
         1,
         1,
         1,
         {-2022, -3101, -2022, -2039, -2045, -2038}},
        {"a status and every mark", -2013, 0, 1, 1, 1, {-2013, -2045, -2038, -2022}},
        {"a code beyond 32 bits", 0x100000000L, 0, 0, 0, 0, {0x100000000L}},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.szName);
        // A fresh dirty list for every row, so that no entry of the row before can pass for a
        // result.
        STATUSLIST list = DirtyList();
        AnalyzeStatusToList(c.lStatus, c.lMessage, c.blEOP, c.blEOF, c.blEOS, &list);
        EXPECT_EQ(list.Version, 200);
        // 88 bytes are 8 before the entries, six entries of 8 bytes and 32 reserved bytes after
        // them.
        EXPECT_EQ(list.Size, 88);
        for (u32 k = 0; k < TL_STATUSLIST_CODES; ++k) {
            EXPECT_EQ(list.StatusCode[k], c.expected[k]) << "entry " << k;
        }
        const std::array<u8, 4> zero4{};
        const std::array<u8, 32> zero32{};
        EXPECT_EQ(0, std::memcmp(list.Reserved4, zero4.data(), zero4.size()));
        EXPECT_EQ(0, std::memcmp(list.Reserved56, zero32.data(), zero32.size()));
    }
}

TEST(StatusList, AnEmptyListIsItsHeaderAndZeros) {
    STATUSLIST list = DirtyList();
    AnalyzeStatusToList(0, 0, 0, 0, 0, &list);
    std::array<u8, TL_STATUSLIST_SIZE> expected{};
    // Version 200 is 0xC8 at offset 0 and size 88 is 0x58 at offset 2, both in little-endian
    // order, so their high bytes stay zero.
    expected[0] = 0xC8;
    expected[2] = 0x58;
    std::array<u8, TL_STATUSLIST_SIZE> bytes{};
    std::memcpy(bytes.data(), &list, sizeof list);
    EXPECT_EQ(bytes, expected);
}

TEST(StatusList, EntriesLieAtTheirHostFacingOffsets) {
    STATUSLIST list = DirtyList();
    AnalyzeStatusToList(-2013, 0, 1, 0, 0, &list);
    u8 bytes[TL_STATUSLIST_SIZE];
    std::memcpy(bytes, &list, sizeof bytes);
    i64 first = 0;
    i64 second = 0;
    // Copied out with memcpy because a byte array is not sure to be aligned for i64.
    std::memcpy(&first, bytes + 8, sizeof first);
    std::memcpy(&second, bytes + 16, sizeof second);
    EXPECT_EQ(first, -2013);
    EXPECT_EQ(second, -2022);
    // Two 8-byte entries from offset 8 end at 24; everything from there on must be zero.
    for (u32 k = 24; k < TL_STATUSLIST_SIZE; ++k) {
        EXPECT_EQ(bytes[k], 0) << "byte " << k;
    }
}

TEST(StatusList, TheCompositeTableEndsWithItsEndRow) {
    const MultipleErrorRow* row = MultipleErrorTable;
    // A wrong code ends the test here, before a later row is read from a table that may be
    // shorter.
    ASSERT_EQ(row[0].lCode, -60000);
    EXPECT_EQ(row[0].nCount, 2);
    EXPECT_EQ(row[0].lCodes[0], -2022);
    EXPECT_EQ(row[0].lCodes[1], -3101);
    ASSERT_EQ(row[1].lCode, -60001);
    EXPECT_EQ(row[1].nCount, 2);
    EXPECT_EQ(row[1].lCodes[0], -2022);
    EXPECT_EQ(row[1].lCodes[1], -2039);
    EXPECT_EQ(row[2].lCode, 0);
    EXPECT_EQ(row[2].nCount, 0);
}

TEST(StatusList, JFIFWriterCodesAsDriverStatus) {
    struct Mapping {
        int code;
        long lStatus;
    };
    // Only codes from -8 to -1 give an error status. Neighbours such as -9 and 2 give 0, and so
    // does -2005, which is a driver status and not a writer code.
    const Mapping mappings[] = {
        {1, 0},      {0, 0},      {-1, -2005}, {-2, -2999}, {-3, -2005}, {-4, -2999}, {-5, -2006},
        {-6, -2006}, {-7, -2999}, {-8, -2005}, {-9, 0},     {2, 0},      {-2005, 0},  {INT32_MIN, 0},
    };
    for (const Mapping& m : mappings) {
        EXPECT_EQ(AnalyzeTLJFIFWriterErr(m.code), m.lStatus) << "writer code " << m.code;
    }
}

} // namespace
