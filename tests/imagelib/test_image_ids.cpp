/*
 * Checks how the codec hands out image ids from 1 to 64 and takes them back through the caller's
 * own variable. jpgAssignImageId gives up the id already in the variable and stores the lowest
 * free one; PTJPGResetJpeg releases the id and sets the variable to 0. The slots outlive a single
 * test, so the fixture releases them before and after; without that the exact ids expected here
 * would depend on the tests run earlier. A slot starts without a codec state, and a state stored
 * in it is freed along with the id.
 */
#include <gtest/gtest.h>

#include <climits>
#include <set>

#include "JPGEncoder.h"
#include "JPGInfoSettings.h"
#include "JPGJpegLib.h"
#include "imagelib_test_util.h"

namespace {

using imagelib_test::Accounting;

class ImagelibImageIds : public ::testing::Test {
protected:
    void SetUp() override { ReleaseAll(); }
    void TearDown() override { ReleaseAll(); }
    // -1 stands for every image; it goes through a variable because the call writes 0 back to it.
    static void ReleaseAll() {
        int all = -1;
        PTJPGResetJpeg(&all);
    }
};

TEST_F(ImagelibImageIds, AssigningReleasesTheOldImageAndTakesTheLowestFreeId) {
    int ids[5] = {};
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(jpgAssignImageId(&ids[i]), 1);
        EXPECT_EQ(ids[i], i + 1);
    }
    // The variable holding 5 gives 5 back and takes the lowest free id: 5 again.
    ASSERT_EQ(jpgAssignImageId(&ids[4]), 1);
    EXPECT_EQ(ids[4], 5);
    // Id 2 is now the lowest free one, so the variable holding 5 moves to 2 and leaves 5 for the
    // next caller.
    ASSERT_EQ(PTJPGResetJpeg(&ids[1]), 1);
    EXPECT_EQ(ids[1], 0);
    ASSERT_EQ(jpgAssignImageId(&ids[4]), 1);
    EXPECT_EQ(ids[4], 2);
    int fresh = 0;
    ASSERT_EQ(jpgAssignImageId(&fresh), 1);
    EXPECT_EQ(fresh, 5);
}

TEST_F(ImagelibImageIds, SixtyFourIdsThenNoneIsFree) {
    int ids[JPG_MAX_IMAGE_ID] = {};
    std::set<int> seen;
    for (int& id : ids) {
        ASSERT_EQ(jpgAssignImageId(&id), 1);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
    EXPECT_EQ(*seen.begin(), 1);
    EXPECT_EQ(*seen.rbegin(), 64);
    int extra = 0;
    EXPECT_EQ(jpgAssignImageId(&extra), JPGMsg_NoFreeId);
    EXPECT_EQ(extra, 0);
    // ids[36] holds 37, because an empty table hands out its ids in rising order from 1.
    ASSERT_EQ(PTJPGResetJpeg(&ids[36]), 1);
    ASSERT_EQ(jpgAssignImageId(&extra), 1);
    EXPECT_EQ(extra, 37);
    // -1 releases every image.
    int all = -1;
    ASSERT_EQ(PTJPGResetJpeg(&all), 1);
    EXPECT_EQ(all, 0);
    for (int id = 1; id <= JPG_MAX_IMAGE_ID; ++id) {
        EXPECT_EQ(jpgStateSlot(id), nullptr) << id;
    }
    int first = 0;
    ASSERT_EQ(jpgAssignImageId(&first), 1);
    EXPECT_EQ(first, 1);
}

TEST_F(ImagelibImageIds, IdsOutsideTheSlotsFindAndReleaseNothing) {
    int a = 0;
    int b = 0;
    ASSERT_EQ(jpgAssignImageId(&a), 1);
    ASSERT_EQ(jpgAssignImageId(&b), 1);
    for (int bad : {65, 1000, INT_MAX, -2, INT_MIN, 0}) {
        int id = bad;
        EXPECT_EQ(PTJPGResetJpeg(&id), 1) << bad;
        EXPECT_EQ(id, 0) << bad;
        EXPECT_EQ(jpgStateSlot(bad), nullptr) << bad;
        EXPECT_EQ(jpgGetCodecState(bad), nullptr) << bad;
    }
    // Both images are still assigned; a free id in range finds nothing either.
    EXPECT_NE(jpgStateSlot(a), nullptr);
    EXPECT_NE(jpgStateSlot(b), nullptr);
    EXPECT_EQ(jpgStateSlot(3), nullptr);
    EXPECT_EQ(PTJPGResetJpeg(nullptr), 1);
    EXPECT_EQ(jpgAssignImageId(nullptr), JPGMsg_BadArgument);
}

TEST_F(ImagelibImageIds, ReleaseFreesEverythingTheStateOwns) {
    Accounting accounting;
    int id = 0;
    ASSERT_EQ(jpgAssignImageId(&id), 1);
    JPGCodecState** slot = jpgStateSlot(id);
    ASSERT_NE(slot, nullptr);
    // An assigned id has a slot with a null state in it; an unassigned id has no slot pointer at
    // all.
    EXPECT_EQ(*slot, nullptr);
    JPGCodecState* state = jpgCreateCodecState();
    ASSERT_NE(state, nullptr);
    *slot = state;
    JPGQuantTable* quant = nullptr;
    JPGHuffTable* huff = nullptr;
    ASSERT_EQ(jpgPrepareQuantTb(state, 0, &quant), 1);
    ASSERT_EQ(jpgPrepareHuffTb(state, JPG_HUFF_AC, 3, &huff), 1);
    state->pFirstECS = jpgAllocateFirstECS(&state->nStripCount, 64, 32);
    ASSERT_NE(state->pFirstECS, nullptr);
    // The second strip hangs only on pNext, so the release has to follow the chain to bring the
    // memory use back to 0.
    state->pFirstECS->pNext = jpgAllocateFirstECS(&state->nStripCount, 16, 32);
    state->pJFIF = static_cast<u8*>(jpgAllocateRetry(nullptr, 100));
    state->pZeroPosTb = static_cast<u8*>(jpgAllocateRetry(nullptr, 256));
    EXPECT_EQ(jpgGetCodecState(id), state);
    EXPECT_GT(MemoryUsage_Current(), 0u);
    ASSERT_EQ(PTJPGResetJpeg(&id), 1);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(MemoryUsage_Current(), 0u);
}

} // namespace
