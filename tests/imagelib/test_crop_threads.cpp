// Crop jobs on several threads at once (also under TSan): the threads of
// several scan jobs take and release crop-job ids, and no two of them ever
// hold the same job.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "crop_test_util.h"

namespace {

TEST(CropJobThreads, NoTwoThreadsHoldOneJob) {
    jpgPTReset(nullptr, 1);
    constexpr int kThreads = JPG_CROP_MAX_JOB_ID;
    constexpr int kRounds = 400;
    std::atomic<int> owner[JPG_CROP_RECORDS] = {};
    std::atomic<int> shared{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 1; t <= kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                unsigned char id = 0;
                if (jpgPTAssignedImageId(&id, nullptr) != 0 || id == 0) {
                    ++refused;
                    continue;
                }
                if (owner[id].exchange(t) != 0) {
                    ++shared;
                }
                // The holder works on its record alone.
                jpgPTCropRecord(id)->nImageWidth = t;
                std::this_thread::yield();
                if (jpgPTCropRecord(id)->nImageWidth != t) {
                    ++shared;
                }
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

} // namespace
