// The scan records a model object keeps for the host: whole copies, and the
// image-processing record of each paper side.
#include <gtest/gtest.h>

#include <cstring>

#include "CHostScanRecords.h"

namespace {

// Byte i is seed + i, wrapped at 256. Two records with different seeds therefore differ in each
// byte, so even a partly copied record is noticed.
HWIMAGEPROCPARAMETER_UNION HWRecord(u8 seed) {
    HWIMAGEPROCPARAMETER_UNION r;
    for (u32 i = 0; i < sizeof r.bData; ++i) {
        r.bData[i] = static_cast<u8>(seed + i);
    }
    return r;
}

bool Same(const HWIMAGEPROCPARAMETER_UNION& a, const HWIMAGEPROCPARAMETER_UNION& b) {
    return std::memcmp(a.bData, b.bData, sizeof a.bData) == 0;
}

TEST(HostScanRecords, ImageProcessingRecordsPerSide) {
    const HWIMAGEPROCPARAMETER_UNION before = HWRecord(0x10);
    const HWIMAGEPROCPARAMETER_UNION given = HWRecord(0x80);
    // Both writes the two records, front or rear writes one and keeps the other. The sides 3 and
    // -1 are refused and change neither.
    struct Case {
        int iSide;
        bool blStored;
        bool blFront; // the front record is the given one afterwards
        bool blRear;
    } cases[] = {
        {kHWSideBoth, true, true, true}, {kHWSideFront, true, true, false}, {kHWSideRear, true, false, true},
        {3, false, false, false},        {-1, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.iSide);
        CHostScanRecords records;
        // Fills both sides with a known record first, so that a side the call should leave alone
        // can be told from one it wrote.
        ASSERT_TRUE(records.SetAPHWImageProcParm(&before, kHWSideBoth));
        EXPECT_EQ(records.SetAPHWImageProcParm(&given, c.iSide), c.blStored);
        HWIMAGEPROCPARAMETER_UNION front;
        HWIMAGEPROCPARAMETER_UNION rear;
        ASSERT_TRUE(records.GetAPHWImageProcParm(&front, kHWRecordFront));
        ASSERT_TRUE(records.GetAPHWImageProcParm(&rear, kHWRecordRear));
        EXPECT_TRUE(Same(front, c.blFront ? given : before));
        EXPECT_TRUE(Same(rear, c.blRear ? given : before));
    }
}

TEST(HostScanRecords, ARecordIndexOutsideFrontAndRearGivesNothing) {
    CHostScanRecords records;
    const HWIMAGEPROCPARAMETER_UNION given = HWRecord(1);
    records.SetAPHWImageProcParm(&given, kHWSideBoth);
    for (int k : {2, -1, 100}) {
        // Filled with other bytes beforehand: a refused read must return false and also zero the
        // caller's record, not leave old content in it.
        HWIMAGEPROCPARAMETER_UNION out = HWRecord(0xFF);
        EXPECT_FALSE(records.GetAPHWImageProcParm(&out, k));
        EXPECT_TRUE(Same(out, HWIMAGEPROCPARAMETER_UNION{}));
    }
}

// The host's record and the device-side one are separate: setting the first leaves the second at
// zero, and a new object starts with both empty.
TEST(HostScanRecords, ScanParametersAreCopiedWholeAndTheDeviceSideKeptApart) {
    CHostScanRecords records;
    SCANPARAMETER_UNION zero{};
    SCANPARAMETER_UNION host;
    for (u32 i = 0; i < sizeof host.bData; ++i) {
        host.bData[i] = static_cast<u8>(0xA0 ^ i);
    }
    records.SetAPScanParameter(&host);
    SCANPARAMETER_UNION out;
    records.GetAPScanParameter(&out);
    EXPECT_EQ(std::memcmp(out.bData, host.bData, sizeof host.bData), 0);
    records.GetNewScanParameter(&out);
    EXPECT_EQ(std::memcmp(out.bData, zero.bData, sizeof zero.bData), 0);

    // GetNewScanParameter delivers FWScanParameter, so a value written to that field directly
    // shows up in its copy.
    records.FWScanParameter.XRes = 300;
    records.GetNewScanParameter(&out);
    // The cast hands the field over by value; the macro would otherwise bind a reference to it.
    EXPECT_EQ(static_cast<u16>(out.XRes), 300);
    records.blHWProcessOn = 1;
    // Clear empties the host's record and resets the processing flag, so nothing set for one scan
    // is carried into the next.
    records.Clear();
    records.GetAPScanParameter(&out);
    EXPECT_EQ(std::memcmp(out.bData, zero.bData, sizeof zero.bData), 0);
    EXPECT_EQ(records.blHWProcessOn, 0);
}

} // namespace
