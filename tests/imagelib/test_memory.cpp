/*
 * Checks the image library's allocators and the usage counters that follow them: what a block
 * adds, when it is reused or grown, and how zeroing, refused sizes and user hooks behave. The
 * expected totals rest on one rule, that a recorded block counts as its requested size plus 24
 * bytes. Counters and hooks are state shared by the whole process, so the cases set up accounting
 * before they allocate, free what they took and put the built-in allocator back.
 */
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "JPGCommon.h"
#include "Public.h"
#include "imagelib_test_util.h"

namespace {

using imagelib_test::Accounting;
using imagelib_test::DebugWord;
using imagelib_test::TempFolder;

TEST(ImagelibAccounting, FollowsAllocationReuseGrowthAndFree) {
    Accounting accounting;
    void* p = AllocateMemoryInternal(nullptr, 100, 0);
    ASSERT_NE(p, nullptr);
    // 100 requested bytes plus 24 make 124.
    EXPECT_EQ(MemoryUsage_Current(), 124u);
    // A request the block already holds returns the block and records nothing.
    EXPECT_EQ(AllocateMemoryInternal(p, 50, 0), p);
    EXPECT_EQ(MemoryUsage_Current(), 124u);
    void* q = AllocateMemoryInternal(nullptr, 1000, 0);
    EXPECT_EQ(MemoryUsage_Current(), 124u + 1024u);
    // Growing a block raises its record to the new size plus 24.
    p = AllocateMemoryInternal(p, 10000, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(MemoryUsage_Current(), 10024u + 1024u);
    FreeMemoryInternal(q);
    EXPECT_EQ(MemoryUsage_Current(), 10024u);
    FreeMemoryInternal(p);
    EXPECT_EQ(MemoryUsage_Current(), 0u);
    // The peak is 11048, reached while both blocks lived. Growth replaces the old record, so the
    // earlier 124 is not part of it.
    EXPECT_EQ(MemoryUsage_Max(), 10024u + 1024u);
    MemoryUsage_Reset();
    EXPECT_EQ(MemoryUsage_Max(), 0u);
}

TEST(ImagelibAccounting, UnknownBlocksAndBlocksOutsideAccountingLeaveCountersAlone) {
    void* before = nullptr;
    {
        // The inner scope limits the zero debug word to this one allocation.
        DebugWord quiet(0, "");
        before = AllocateMemoryInternal(nullptr, 300, 0); // accounting off: not recorded
    }
    Accounting accounting;
    void* p = jpgAllocateRetry(nullptr, 40);
    ASSERT_NE(p, nullptr);
    void* foreign = std::malloc(16);
    MemoryUsage_Sub(foreign);
    // This block has no record, so freeing it must not lower the total, which stays at 40 + 24 =
    // 64 for p.
    FreeMemoryInternal(before);
    EXPECT_EQ(MemoryUsage_Current(), 64u);
    FreeMemoryInternal(nullptr);
    EXPECT_EQ(FreeMemory(nullptr), 0);
    EXPECT_EQ(MemoryUsage_Current(), 64u);
    FreeMemoryInternal(p);
    std::free(foreign);
    EXPECT_EQ(MemoryUsage_Current(), 0u);
}

TEST(ImagelibAccounting, SizesAboveFourGigabytesDoNotWrap) {
    Accounting accounting;
    // Recorded without allocating: the record must hold the whole size.
    int marker = 0;
    const unsigned long big = 5ul << 30;
    MemoryUsage_Add(nullptr, &marker, big);
    // 5 GiB does not fit the 32-bit result, so the reading stops at the largest value instead of
    // wrapping to about 1 GiB.
    EXPECT_EQ(MemoryUsage_Current(), 0xFFFFFFFFu);
    int small = 0;
    MemoryUsage_Add(nullptr, &small, 100);
    MemoryUsage_Sub(&marker);
    // Only the reading is capped. Taking the big record away leaves exactly 100 + 24, which a
    // total clipped at 32 bits could not give.
    EXPECT_EQ(MemoryUsage_Current(), 124u);
    MemoryUsage_Sub(&small);
    EXPECT_EQ(MemoryUsage_Current(), 0u);
}

TEST(ImagelibAllocator, NegativeSizesAreRefused) {
    EXPECT_EQ(jpgAllocateRetry(nullptr, -1), nullptr);
    EXPECT_EQ(jpgAllocateRetryExt(nullptr, -4096), nullptr);
    void* p = jpgAllocateRetry(nullptr, 8);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(jpgAllocateRetry(p, -8), nullptr); // p stays valid
    FreeMemoryInternal(p);
}

TEST(ImagelibAllocator, ZeroFlagClearsReusedAndResizedBlocks) {
    auto* p = static_cast<unsigned char*>(AllocateMemoryInternal(nullptr, 64, 0));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xAB, 64);
    ASSERT_EQ(AllocateMemoryInternal(p, 32, JPG_ALLOC_ZERO), p);
    for (int i = 0; i < 32; ++i) {
        ASSERT_EQ(p[i], 0) << i;
    }
    // Dirty the block again, so that the resize has to clear the old bytes as well as the added
    // ones.
    std::memset(p, 0xAB, 64);
    p = static_cast<unsigned char*>(AllocateMemory(p, 5000, JPG_ALLOC_ZERO));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 5000; ++i) {
        ASSERT_EQ(p[i], 0) << i;
    }
    FreeMemory(p);
}

// User hooks that count their calls and sit on the system heap.
struct HookCalls {
    int alloc = 0, free = 0, realloc = 0, size = 0;
};
// The hooks receive no context argument, so their counts have to live in a global.
HookCalls calls;

void* CountingAlloc(size_t n) {
    ++calls.alloc;
    return std::malloc(n);
}
void CountingFree(void* p) {
    ++calls.free;
    std::free(p);
}
void* CountingRealloc(void* p, size_t n) {
    ++calls.realloc;
    return std::realloc(p, n);
}
size_t CountingSize(void* p) {
    ++calls.size;
    // This may report more than was requested, since malloc can round a block up.
    return malloc_usable_size(p);
}

class ImagelibHooks : public ::testing::Test {
protected:
    void SetUp() override { calls = HookCalls{}; }
    // Four nulls bring back the built-in allocator; hooks left in place would serve the tests that
    // follow.
    void TearDown() override { SetAllocFunctions(nullptr, nullptr, nullptr, nullptr); }
};

TEST_F(ImagelibHooks, AllFourHooksServeThePublicAllocator) {
    ASSERT_EQ(SetAllocFunctions(CountingAlloc, CountingFree, CountingRealloc, CountingSize), 1);
    Accounting accounting;
    auto* p = static_cast<unsigned char*>(AllocateMemory(nullptr, 100, 0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(calls.alloc, 1);
    EXPECT_EQ(MemoryUsage_Current(), 124u);
    std::memset(p, 0x5A, 100);
    // Large enough: the block itself, zeroed over the requested size.
    EXPECT_EQ(AllocateMemory(p, 40, JPG_ALLOC_ZERO), p);
    EXPECT_EQ(p[39], 0);
    // Zeroing stops at the 40 requested bytes, although the block holds 100.
    EXPECT_EQ(p[40], 0x5A);
    EXPECT_EQ(calls.realloc, 0);
    p = static_cast<unsigned char*>(AllocateMemory(p, 100000, 0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(calls.realloc, 1);
    EXPECT_EQ(MemoryUsage_Current(), 100024u);
    EXPECT_EQ(FreeMemory(p), 0);
    EXPECT_EQ(calls.free, 1);
    EXPECT_EQ(MemoryUsage_Current(), 0u);
    FreeMemory(nullptr);
    EXPECT_EQ(calls.free, 1);
    // The internal allocator never uses the hooks.
    void* internal = AllocateMemoryInternal(nullptr, 10, 0);
    FreeMemoryInternal(internal);
    EXPECT_EQ(calls.alloc, 1);
}

TEST_F(ImagelibHooks, PartlySetHooksAllocateAndFreeNothing) {
    EXPECT_EQ(SetAllocFunctions(CountingAlloc, nullptr, CountingRealloc, CountingSize), 0);
    EXPECT_EQ(AllocateMemory(nullptr, 16, 0), nullptr);
    EXPECT_EQ(jpgAllocateRetryExt(nullptr, 16), nullptr);
    void* mine = std::malloc(16);
    // An existing block is refused too, even though its 16 bytes would hold the 8 requested.
    EXPECT_EQ(AllocateMemory(mine, 8, 0), nullptr);
    EXPECT_EQ(FreeMemory(mine), 0);
    EXPECT_EQ(calls.alloc + calls.realloc + calls.size + calls.free, 0);
    std::free(mine); // FreeMemory left it alone
    // Clearing also returns 0, like the refused partial set, but allocation works again
    // afterwards.
    EXPECT_EQ(SetAllocFunctions(nullptr, nullptr, nullptr, nullptr), 0);
    void* p = AllocateMemory(nullptr, 16, 0);
    EXPECT_NE(p, nullptr);
    FreeMemory(p);
}

TEST(ImagelibMemoryProbe, AllocatesOnlyWhileTheDebugLevelIsSet) {
    TempFolder folder;
    struct Case {
        std::uint32_t word;
        // The peak is compared because the probe frees its block before returning, which leaves
        // the current total at 0.
        unsigned expectedPeak;
    } cases[] = {
        {JPG_DBG_MEMORY, 0u},            // level 0: nothing is allocated
        {JPG_DBG_MEMORY | 1, 4096 + 24}, // level 1: 4096 bytes allocated and freed
    };
    for (const Case& c : cases) {
        DebugWord word(c.word, folder.Path());
        // Clears the peak, so that each case measures only its own probe.
        MemoryUsage_Reset();
        long status = -1;
        int buffer = 0;
        EXPECT_EQ(MemoryAllocationTest(&buffer, &status), 0);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(MemoryAllocationTest(nullptr, nullptr), 0);
        EXPECT_EQ(MemoryUsage_Max(), c.expectedPeak) << std::hex << c.word;
        EXPECT_EQ(MemoryUsage_Current(), 0u);
        MemoryUsage_Reset();
    }
}

} // namespace
