/*
 * Checks the driver's status texts in two ways: by walking TLObj::ErrorTable row by row up to its
 * end marker, and by looking codes up with ErrorText, which gives null for a code without a row.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "tlobj.h"
#include "tlstatus.h"

namespace {

TEST(StatusTable, WalkStopsAtEndRowAfter31Codes) {
    int codes = 0;
    int timeouts = 0;
    const TLErrorTableRow* row = TLObj::ErrorTable;
    for (; row->lCode != TLObj::kErrorTableEnd; ++row) {
        ++codes;
        if (row->lCode == 172) {
            ++timeouts;
        }
        EXPECT_LE(std::strlen(row->szText), 32u);
    }
    // Rows are counted, not distinct codes: 172 takes two of the 31.
    EXPECT_EQ(codes, 31);
    EXPECT_EQ(timeouts, 2);
    // The loop leaves row on the end marker itself, whose text must be empty, not null.
    EXPECT_STREQ(row->szText, "");
}

TEST(StatusTable, ReferenceTextsAsShown) {
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {0, "OK"},
        {-2005, "Parameter Check Error"},
        {-2006, "Allocate Memory Failed"},
        {-2999, "unknow error"},
        {-3101, "Multiple feed"},
        {-60001, "EOP+Blank peper"},
        {172, "Read data time out"}, // the first of the two rows sharing 172
    };
    for (const auto& c : cases) {
        ASSERT_NE(TLObj::ErrorText(c.code), nullptr) << c.code;
        EXPECT_STREQ(TLObj::ErrorText(c.code), c.text);
    }
    EXPECT_EQ(TLObj::ErrorText(TL_STATUS_END_OF_FILE), nullptr); // raised by sense, not in the table
}

TEST(StatusTable, NewObjectStartsWithoutStatus) {
    TLObj obj;
    EXPECT_EQ(obj.lLastStatus, 0);
    EXPECT_EQ(obj.lReserved, 0);
}

} // namespace
