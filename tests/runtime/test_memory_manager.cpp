/*
 * Exercises the block table of CLLDMemoryManager, first directly and then through TLMemFree, which
 * goes through the global pMemManager. NewMem records a block and DeleteMem takes it back; Count
 * gives the blocks held and Capacity the slots of the table. The last test puts a manager into the
 * global pointer and has to clear it again, while the others own theirs.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "CLLDMemoryManager.h"
#include "tlapi.h"

namespace {

TEST(MemoryManager, GrowsByTenAndKeepsEarlierBlocks) {
    CLLDMemoryManager m;
    EXPECT_EQ(m.Capacity(), 0u);
    std::vector<void*> blocks;
    for (int i = 0; i < 10; ++i) {
        blocks.push_back(m.NewMem(16));
        std::memset(blocks.back(), i, 16);
    }
    EXPECT_EQ(m.Capacity(), 10u);
    blocks.push_back(m.NewMem(16));
    // The eleventh block finds all ten slots taken, so ten more are added: 11 blocks in 20 slots.
    EXPECT_EQ(m.Capacity(), 20u);
    EXPECT_EQ(m.Count(), 11u);
    // The first ten are still recorded: each one can be returned.
    for (int i = 0; i < 10; ++i) {
        // The last of the 16 bytes still holds the block's number, so growth left the caller's
        // pointers and contents alone.
        EXPECT_EQ(static_cast<unsigned char*>(blocks[i])[15], i);
        m.DeleteMem(blocks[i]);
    }
    EXPECT_EQ(m.Count(), 1u);
    m.DeleteMem(blocks[10]);
    EXPECT_EQ(m.Count(), 0u);
}

TEST(MemoryManager, ReturnedSlotIsReusedFirst) {
    CLLDMemoryManager m;
    void* a = m.NewMem(8);
    void* b = m.NewMem(8);
    void* c = m.NewMem(8);
    m.DeleteMem(b);
    EXPECT_EQ(m.Count(), 2u);
    void* d = m.NewMem(8);
    EXPECT_EQ(m.Count(), 3u);
    EXPECT_EQ(m.Capacity(), 10u);
    // d took the freed slot; returning a, c and d empties the table again.
    m.DeleteMem(a);
    m.DeleteMem(c);
    m.DeleteMem(d);
    EXPECT_EQ(m.Count(), 0u);
}

TEST(MemoryManager, UnknownNullAndRepeatedPointersAreIgnored) {
    CLLDMemoryManager m;
    m.DeleteMem(nullptr); // empty table
    int onStack = 0;
    m.DeleteMem(&onStack);
    void* a = m.NewMem(32);
    void* foreign = std::malloc(4);
    m.DeleteMem(foreign);
    EXPECT_EQ(m.Count(), 1u);
    m.DeleteMem(a);
    m.DeleteMem(a); // second return: nothing is freed twice (ASan would report it)
    EXPECT_EQ(m.Count(), 0u);
    // DeleteMem passed this pointer over, so it still belongs to the test.
    std::free(foreign);
}

// Blocks never returned are freed by the destructor (LeakSanitizer checks).
TEST(MemoryManager, DestructorFreesWhatIsLeft) {
    auto* m = new CLLDMemoryManager;
    // Twenty-five blocks take the table from 10 to 20 to 30 slots, so the destructor faces one
    // that has grown twice.
    for (int i = 0; i < 25; ++i) {
        m->NewMem(100 + i);
    }
    delete m;
}

TEST(MemoryManager, ConcurrentNewAndDelete) {
    CLLDMemoryManager m;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&m, t] {
            std::vector<void*> mine;
            for (int i = 0; i < 2000; ++i) {
                void* p = m.NewMem(24);
                std::memset(p, t, 24);
                mine.push_back(p);
                // Returns the thread's oldest block on every third round: 667 of the 2000 go here,
                // and the loop below returns the other 1333.
                if (i % 3 == 0) {
                    m.DeleteMem(mine.front());
                    mine.erase(mine.begin());
                }
            }
            for (void* p : mine) {
                EXPECT_EQ(static_cast<unsigned char*>(p)[23], t);
                m.DeleteMem(p);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(m.Count(), 0u);
}

TEST(TLMemFree, WithoutDriverAndWithManager) {
    ASSERT_EQ(pMemManager, nullptr);
    int x = 0;
    EXPECT_EQ(TLMemFree(0, &x), 0); // no manager: nothing is freed
    pMemManager = new CLLDMemoryManager;
    void* block = pMemManager->NewMem(64);
    EXPECT_EQ(TLMemFree(0, nullptr), 0);
    EXPECT_EQ(TLMemFree(0, &x), 0);
    EXPECT_EQ(pMemManager->Count(), 1u);
    // The result is 0 whether or not a block was freed, so only Count shows the release.
    EXPECT_EQ(TLMemFree(7, block), 0);
    EXPECT_EQ(pMemManager->Count(), 0u);
    EXPECT_EQ(TLMemFree(7, block), 0); // twice: ignored
    delete pMemManager;
    pMemManager = nullptr;
}

} // namespace
