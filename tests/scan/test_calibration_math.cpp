// The arithmetic of the calibration: the trimmed mean of a column's samples
// and the gain of a column.
#include <gtest/gtest.h>

#include <vector>

#include "ScanInitial.h"

namespace {

TEST(CalibrationMean, DropsAboutAThirdOfTheValuesButNeverTheLast) {
    struct Case {
        std::vector<u16> values;
        u16 mean;
    };
    const Case cases[] = {
        {{}, 0},
        {{7}, 7},
        {{10, 20, 30}, 20},            // k = 0: nothing is dropped
        {{10, 20, 90, 30}, 20},        // k = 1, h = 0: the largest of the first three goes
        {{9, 1, 5, 5, 5, 5, 100}, 24}, // k = 2, h = 1: 1 and 9 go, 100 (the last) stays
        {{65535, 65535, 65535, 65535, 65535, 65535, 65535}, 65535},
    };
    for (const Case& c : cases) {
        std::vector<u16> v = c.values;
        EXPECT_EQ(BubbleSort(v.data(), static_cast<u8>(v.size())), c.mean) << v.size() << " values";
    }
}

TEST(CalibrationMean, TheMeanOfTheMiddlePartOfManyLines) {
    // 30 lines: k = 9, h = 4; the four smallest and five largest of the
    // first 29 are dropped.
    std::vector<u16> v;
    for (u16 i = 1; i <= 30; ++i) {
        v.push_back(static_cast<u16>(i * 100));
    }
    u32 sum = 0;
    for (u16 i = 5; i <= 24; ++i) {
        sum += i * 100u;
    }
    sum += 3000; // the last value is never moved out
    EXPECT_EQ(BubbleSort(v.data(), 30), static_cast<u16>(sum / 21));
}

TEST(CalibrationGain, KeepsThirtyTwoBitsAndTheLimits) {
    struct Case {
        u16 target;
        u16 mean;
        u16 gain;
    };
    const Case cases[] = {
        {512, 32768, 0xFFFF},                       // 65536 is held at the top
        {512, 65535, 32768},  {1024, 1000, 0x4000}, // 1024 x 2^22 loses its upper bits: 0, held at the bottom
        {256, 0, 0xFFFF},                           // a mean of 0 counts as 1
        {300, 40000, 31457},  {100, 65535, 0x4000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CalibrationGain(c.target, c.mean), c.gain) << c.target << " / " << c.mean;
    }
}

} // namespace
