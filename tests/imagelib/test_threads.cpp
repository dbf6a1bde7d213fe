/*
 * Eight threads at a time work the image library's process-wide state: image ids with their codec
 * states, the memory accounting and the debug log. Each test starts its workers through
 * RunThreads, which joins them before it returns, and then checks the totals on the main thread.
 * Workers report through atomics or through what they leave in the library, not through
 * assertions. Ids outlive a test, so the id test releases them all before and after its run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "JPGEncoder.h"
#include "JPGJpegLib.h"
#include "Public.h"
#include "imagelib_test_util.h"

namespace {

using imagelib_test::Accounting;
using imagelib_test::CountOf;
using imagelib_test::DebugWord;
using imagelib_test::ReadFile;
using imagelib_test::TempFolder;

constexpr int kThreads = 8;

// Each thread gets its own copy of body, while whatever the lambda captured by reference stays
// shared. Joining before the return keeps those locals alive for as long as a thread can use them.
template <typename Body> void RunThreads(int count, Body body) {
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t) {
        threads.emplace_back(body, t);
    }
    for (std::thread& t : threads) {
        t.join();
    }
}

TEST(ImagelibThreads, ImageIdsAreNeverHandedOutTwice) {
    Accounting accounting;
    int all = -1;
    PTJPGResetJpeg(&all);
    // Indexed directly by id, so the extra element makes JPG_MAX_IMAGE_ID a valid index; element 0
    // stays unused.
    std::atomic<int> owners[JPG_MAX_IMAGE_ID + 1] = {};
    std::atomic<int> duplicates{0};
    std::atomic<int> failures{0};
    RunThreads(kThreads, [&](int t) {
        int ids[2] = {};
        for (int round = 0; round < 1500; ++round) {
            int& id = ids[round % 2];
            // Reassigning the variable first releases the image it named.
            if (id != 0) {
                // The count drops before the id is released; otherwise a thread that received the
                // freed id at once would look like a second owner.
                owners[id].fetch_sub(1);
            }
            if (jpgAssignImageId(&id) != 1 || id < 1 || id > JPG_MAX_IMAGE_ID) {
                failures.fetch_add(1);
                continue;
            }
            if (owners[id].fetch_add(1) != 0) {
                duplicates.fetch_add(1);
            }
            JPGCodecState** slot = jpgStateSlot(id);
            if (slot == nullptr || *slot != nullptr) {
                failures.fetch_add(1);
                continue;
            }
            *slot = jpgCreateCodecState();
            (*slot)->nWidth = t;
            // Rounds 0 and 3 clear ids[0] and ids[1], so round 2 assigns into an empty variable
            // while round 4 reassigns a live one.
            if (round % 3 == 0) {
                owners[id].fetch_sub(1);
                PTJPGResetJpeg(&id);
            }
        }
        for (int& id : ids) {
            if (id != 0) {
                owners[id].fetch_sub(1);
                PTJPGResetJpeg(&id);
            }
        }
    });
    EXPECT_EQ(duplicates.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    // Every state was freed with its id, and every id is free again.
    EXPECT_EQ(MemoryUsage_Current(), 0u);
    int ids[JPG_MAX_IMAGE_ID] = {};
    for (int& id : ids) {
        ASSERT_EQ(jpgAssignImageId(&id), 1);
    }
    // The first reset cleared the variable; -1 again releases every id for
    // the tests that follow in the same process.
    all = -1;
    PTJPGResetJpeg(&all);
}

TEST(ImagelibThreads, AccountingStaysConsistent) {
    Accounting accounting;
    RunThreads(kThreads, [](int t) {
        std::vector<void*> blocks;
        for (int round = 0; round < 400; ++round) {
            void* p = AllocateMemory(nullptr, 16 + static_cast<unsigned long>(t + round % 7), 0);
            p = AllocateMemory(p, 400, JPG_ALLOC_ZERO);
            blocks.push_back(p);
            if (round % 2 == 1) {
                FreeMemory(blocks.front());
                blocks.erase(blocks.begin());
            }
        }
        for (void* p : blocks) {
            FreeMemory(p);
        }
    });
    EXPECT_EQ(MemoryUsage_Current(), 0u);
    EXPECT_GE(MemoryUsage_Max(), 424u);
    // A thread gains one block every two rounds and peaks in its last round, with 400 pushed and
    // 199 freed, so 201 held.
    EXPECT_LE(MemoryUsage_Max(), kThreads * 201u * 424u);
}

TEST(ImagelibThreads, ConcurrentMessagesKeepOneHeaderPerFile) {
    TempFolder folder;
    DebugWord word(2, folder.Path());
    constexpr int kMessages = 40;
    RunThreads(kThreads, [](int t) {
        const std::string own = "thread-" + std::to_string(t) + ".log";
        for (int i = 0; i < kMessages; ++i) {
            JPGLOG(1, "[%s:%d] %s shared %d\n", i);
            MDBG(static_cast<long>(1 | JPG_DBG_MARK), own.c_str(), "", "own %d\n", i);
        }
    });
    const std::string shared = ReadFile(folder.File("PTJPGDebugLog.Log"));
    EXPECT_EQ(CountOf(shared, "Start time:"), 1);
    // 8 threads of 40 messages must leave 320 matches in the one shared log.
    EXPECT_EQ(CountOf(shared, " shared "), kThreads * kMessages);
    for (int t = 0; t < kThreads; ++t) {
        const std::string own = ReadFile(folder.File("thread-" + std::to_string(t) + ".log"));
        EXPECT_EQ(CountOf(own, "Start time:"), 1) << t;
        EXPECT_EQ(CountOf(own, "own "), kMessages) << t;
    }
}

} // namespace
