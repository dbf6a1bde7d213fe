// Crop jobs on several threads at once (also under TSan): the threads of
// several scan jobs take and release crop-job ids, and no two of them ever
// hold the same job.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "codec_test_util.h"
#include "crop_test_util.h"

namespace {

// Each thread writes its own number into the owner slot of the id it was given, and the slot must
// have been empty. A wrong handout shows up there or as a record width changed by someone else.
TEST(CropJobThreads, NoTwoThreadsHoldOneJob) {
    jpgPTReset(nullptr, 1);
    // As many threads as ids, and a thread holds at most one id at a time, so a free id must exist
    // for every request and any refusal is an error.
    constexpr int kThreads = JPG_CROP_MAX_JOB_ID;
    constexpr int kRounds = 400;
    std::atomic<int> owner[JPG_CROP_RECORDS] = {};
    std::atomic<int> shared{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    // Thread numbers start at 1 because 0 in owner marks a slot that nobody holds.
    for (int t = 1; t <= kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                unsigned char id = 0;
                if (jpgPTAssignedImageId(&id, nullptr) != 0 || id == 0) {
                    ++refused;
                    continue;
                }
                // The exchange stores and tests in one atomic step. If thread 2 still holds id 5
                // when thread 3 gets it, thread 3 reads back 2 and counts the clash.
                if (owner[id].exchange(t) != 0) {
                    ++shared;
                }
                // The holder works on its record alone.
                jpgPTCropRecord(id)->nImageWidth = t;
                // Gives other threads a chance to run between the write and the check, where a
                // shared record would be overwritten.
                std::this_thread::yield();
                if (jpgPTCropRecord(id)->nImageWidth != t) {
                    ++shared;
                }
                // The slot is cleared before the id is released. In the other order the next
                // holder could take the id at once and find the old number still there, a false
                // clash.
                owner[id].store(0);
                jpgPTReset(&id, 0);
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    EXPECT_EQ(shared.load(), 0);
    EXPECT_EQ(refused.load(), 0) << "eight threads always find one of eight ids";
    for (unsigned char id = 1; id <= JPG_CROP_MAX_JOB_ID; ++id) {
        EXPECT_EQ(jpgPTIdInUse(id), 0);
    }
}

// The JPEG encoder threads of several scan jobs at once, each with its own
// record: every page equals the one-thread result.
TEST(CropJobThreads, EncoderThreadsOnTheirOwnRecords) {
    codec_test::StartedLibrary library;
    constexpr int kThreads = 4;
    constexpr int kPages = 3;
    std::vector<crop_test::Bytes> pages;
    std::vector<crop_test::Bytes> alone;
    // The reference pages are made one after another before any thread starts. Even threads use 24
    // bits with three channels, odd ones 8 bits with one, and widths run from 200 to 203, so no
    // two threads share a page layout.
    for (int t = 0; t < kThreads; ++t) {
        const long bits = t % 2 == 0 ? 24 : 8;
        pages.push_back(codec_test::Page(200 + t, 700, static_cast<int>(bits / 8), static_cast<unsigned>(t)));
        NIDATA ni = crop_test::EngineRecord(bits, 200 + t, 0x3A);
        alone.push_back(crop_test::EnginePage(&ni, pages.back(), 200 + t, 700, 64).jpeg);
        ASSERT_FALSE(alone.back().empty());
    }
    // Each thread changes only its own element and the vector keeps its size, so plain integers do
    // until the joins.
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const long bits = t % 2 == 0 ? 24 : 8;
            // One record serves all three pages of its thread, so state left over from one page
            // would show in the next.
            NIDATA ni = crop_test::EngineRecord(bits, 200 + t, 0x3A);
            for (int page = 0; page < kPages; ++page) {
                const crop_test::Page out =
                    crop_test::EnginePage(&ni, pages[static_cast<size_t>(t)], 200 + t, 700, 64);
                if (out.message != 0 || out.status != 0 || out.idAfterOutput != 0 ||
                    out.jpeg != alone[static_cast<size_t>(t)]) {
                    ++failures[static_cast<size_t>(t)];
                }
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[static_cast<size_t>(t)], 0) << "thread " << t;
    }
    // Checked after the joins: every id must be free again.
    for (unsigned char id = 1; id <= JPG_CROP_MAX_JOB_ID; ++id) {
        EXPECT_EQ(jpgPTIdInUse(id), 0);
    }
}

} // namespace
