// The device beside its job: host threads that ask for the device's status
// while the device-read thread reads never interleave their exchanges with
// its reads, and jobs one after another leave no thread or descriptor.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ScanJobSupport.h"

using namespace scantest;

namespace {

using ScanBeside = ScanOverNetwork;

TEST_F(ScanBeside, StatusCallsOfAnotherThreadNeverInterleaveWithTheReads) {
    // Another host thread asks for the device's condition (a request sense)
    // and the paper sensor all the time, also while jobs start and end.
    constexpr u32 kJobs = 6;
    Open(std::vector<emu::CEmuSheet>(kJobs));
    SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, 1200, 400);
    p.JobPages = 1;
    std::atomic<bool> stop{false};
    std::atomic<int> asked{0};
    std::atomic<int> failed{0};
    std::thread other([&] {
        u32 handle = hDevice;
        while (!stop) {
            long sensor = 1;
            u8 status = 0;
            failed += TLSensorStatus(0, &handle, &sensor, &status, 0) != 0 ? 1 : 0;
            sensor = 0;
            failed += TLSensorStatus(0, &handle, &sensor, &status, 0) != 0 ? 1 : 0;
            // Busy while a job is open, the device's answer outside it.
            const long rc = TLDeviceStatus(0, &handle);
            failed += rc != TL_STATUS_SCANNER_BUSY && rc != 0 ? 1 : 0;
            ++asked;
        }
    });
    for (u32 job = 1; job <= kJobs; ++job) {
        EXPECT_EQ(TLStartJob(0, &hDevice), 0);
        EXPECT_EQ(TLSetParameter(0, &hDevice, &p), 0);
        EXPECT_EQ(ScanPage(), 0) << "job " << job;
        EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0) << "job " << job;
        EXPECT_EQ(TLStopJob(0, &hDevice), 0) << "job " << job;
    }
    stop = true;
    other.join();
    const std::vector<ReceivedPage> pages = host.Pages();
    ASSERT_EQ(pages.size(), kJobs);
    for (u32 k = 0; k < kJobs; ++k) {
        EXPECT_EQ(pages[k].bytes, Expected(p, k + 1, 400)) << "page " << k + 1;
    }
    EXPECT_GT(asked.load(), static_cast<int>(kJobs));
    EXPECT_EQ(failed.load(), 0);
    // Every exchange of the other thread reached the device whole: the
    // device saw no command it could not make sense of (checked at the
    // fixture's end).
}

TEST_F(ScanBeside, FiftyJobsLeaveNoThreadAndNoDescriptorBehind) {
    Open(std::vector<emu::CEmuSheet>(50));
    SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, 160, 40);
    p.JobPages = 1;
    int threads = 0;
    int descriptors = 0;
    for (int job = 1; job <= 50; ++job) {
        ASSERT_EQ(TLStartJob(0, &hDevice), 0);
        ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
        ASSERT_EQ(ScanPage(), 0) << "job " << job;
        ASSERT_EQ(TLStopScan(0, &hDevice, 0), 0) << "job " << job;
        ASSERT_EQ(TLStopJob(0, &hDevice), 0) << "job " << job;
        if (job == 1) {
            threads = ThreadCount();
            descriptors = DescriptorCount();
        }
    }
    EXPECT_EQ(ThreadCount(), threads);
    EXPECT_EQ(DescriptorCount(), descriptors);
    const std::vector<ReceivedPage> pages = host.Pages();
    ASSERT_EQ(pages.size(), 50u);
    EXPECT_EQ(pages[49].bytes, Expected(p, 50, 40));
    const emu::CEmuState s = scanner.State();
    EXPECT_EQ(s.reserveCounts.at(2), 50u);
    EXPECT_EQ(s.releaseCounts.at(2), 50u);
}

} // namespace
