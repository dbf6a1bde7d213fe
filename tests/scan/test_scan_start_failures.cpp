// A job start that cannot have its memory or its threads ends cleanly: the
// call reports -2006 or -2023, no job stays open (or, when only the page's
// delivery cannot start, the open job still ends), the unit is released and
// the next job runs.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

#include "ScanJobSupport.h"
#include "device/FailingAllocator.h"

using namespace scantest;

namespace {

// -1: threads are created; k >= 0: k more creations succeed, then one fails.
std::atomic<int> gThreadsBeforeFailure{-1};

} // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    int k = gThreadsBeforeFailure.load();
    while (k >= 0) {
        if (gThreadsBeforeFailure.compare_exchange_weak(k, k - 1)) {
            if (k == 0) {
                return EAGAIN;
            }
            break;
        }
    }
    return real(thread, attr, start, arg);
}

namespace {

class ScanStartFailure : public ScanOverNetwork {
protected:
    void SetUp() override {
        ScanOverNetwork::SetUp();
        std::vector<emu::CEmuSheet> sheets(8);
        Open(std::move(sheets));
        p = PageParameters(TL_COLOUR_GREY, 8, 200, 120);
        p.JobPages = 1; // each job ends after its page, the feeder keeps the rest
    }
    void TearDown() override {
        failalloc::Disarm();
        gThreadsBeforeFailure = -1;
        ScanOverNetwork::TearDown();
    }

    long StartOnePage() {
        EXPECT_EQ(TLStartJob(0, &hDevice), 0);
        EXPECT_EQ(TLSetParameter(0, &hDevice, &p), 0);
        host.StartPage();
        return TLStartScan(CHost::kContext, &hDevice, &CHost::Callback, 0);
    }

    // A job runs after the failure: the page arrives and the job ends.
    void ExpectAWorkingJob() {
        failalloc::Disarm();
        gThreadsBeforeFailure = -1;
        const std::size_t before = host.Pages().size();
        ASSERT_EQ(StartOnePage(), 0);
        ASSERT_TRUE(host.WaitPageEnd());
        EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0);
        EXPECT_EQ(TLStopJob(0, &hDevice), 0);
        const std::vector<ReceivedPage> pages = host.Pages();
        ASSERT_EQ(pages.size(), before + 1);
        EXPECT_EQ(pages.back().bytes.size(), 200u * 120u);
    }

    u32 Releases() const {
        const emu::CEmuState s = scanner.State();
        auto it = s.releaseCounts.find(2);
        return it != s.releaseCounts.end() ? it->second : 0;
    }

    SCANPARAMETER_UNION p{};
};

TEST_F(ScanStartFailure, MemoryThatCannotBeHadFailsTheStartWithNoJobLeft) {
    // The job's read buffer (16 transfers of 87381 bytes for this model and
    // mode), a pipe block, and both tries of the host buffer.
    struct Case {
        const char* what;
        std::size_t size;
        int times;
    };
    for (const Case& c : {Case{"job buffer", 16u * 87381u, 1}, Case{"pipe block", 0x200000, 1},
                          Case{"host buffer and its smaller retry", 200u * 120u, 1}}) {
        SCOPED_TRACE(c.what);
        const u32 releases = Releases();
        failalloc::FailAllocationsOf(c.size, c.times);
        if (c.size == 200u * 120u) {
            failalloc::AlsoFailAllocationsOf(87200); // the retry: a read unit's whole lines
        }
        EXPECT_EQ(StartOnePage(), TL_STATUS_NO_MEMORY);
        EXPECT_GE(failalloc::Failures(), 1);
        failalloc::Disarm();
        EXPECT_EQ(TLStartJob(0, &hDevice), 0) << "a job stayed open";
        EXPECT_EQ(Releases(), releases + 1);
        ExpectAWorkingJob();
    }
}

TEST_F(ScanStartFailure, AHostBufferOfAWholePageFallsBackToBlocksOfOneReadUnit) {
    failalloc::FailAllocationsOf(200u * 120u, 1);
    ASSERT_EQ(StartOnePage(), 0);
    ASSERT_TRUE(host.WaitPageEnd());
    EXPECT_EQ(failalloc::Failures(), 1);
    EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0);
    EXPECT_EQ(TLStopJob(0, &hDevice), 0);
    ASSERT_EQ(host.Pages().size(), 1u);
    EXPECT_EQ(host.Pages()[0].bytes, Expected(p, 1, 120));
}

TEST_F(ScanStartFailure, ADeviceReadThreadThatCannotStartFailsTheJob) {
    const u32 releases = Releases();
    gThreadsBeforeFailure = 0;
    EXPECT_EQ(StartOnePage(), TL_STATUS_SYSTEM_ERROR);
    EXPECT_EQ(TLStartJob(0, &hDevice), 0) << "a job stayed open";
    EXPECT_EQ(Releases(), releases + 1);
    ExpectAWorkingJob();
}

TEST_F(ScanStartFailure, ADeliveryThatCannotStartLeavesTheJobOpenUntilItIsStopped) {
    gThreadsBeforeFailure = 1; // the device-read thread starts, the delivery does not
    EXPECT_EQ(StartOnePage(), TL_STATUS_SYSTEM_ERROR);
    EXPECT_EQ(TLStartJob(0, &hDevice), TL_STATUS_SCANNER_BUSY);
    const u32 releases = Releases();
    // The open job is cancelled; its page may have been read whole before.
    const long rc = TLStopJob(0, &hDevice);
    EXPECT_TRUE(rc == 0 || rc == TL_STATUS_READ_ABORT) << rc;
    EXPECT_EQ(Releases(), releases + 1);
    EXPECT_EQ(TLStartJob(0, &hDevice), 0) << "the job stayed open";
    ExpectAWorkingJob();
}

TEST_F(ScanStartFailure, ACalibrationWithoutMemoryFailsTheJobWithItsOwnCode) {
    // 61 pixels of 2-byte samples in 7 lines: the data buffer is 859 bytes.
    // The device's status stays good, so the code is the calibration's own.
    scanner.Update([](emu::CEmuState& s) {
        s.calibrationInfo = emu::CEmuScanner::CalibrationInfo(61, 2, 7, 0, {300, 250, 200});
    });
    const u32 releases = Releases();
    failalloc::FailAllocationsOf(2u * 7u * 61u + 5u);
    ASSERT_EQ(StartOnePage(), 0);
    ASSERT_TRUE(host.WaitPageEnd());
    EXPECT_EQ(failalloc::Failures(), 1);
    EXPECT_EQ(TLStopScan(0, &hDevice, 0), TL_STATUS_NO_MEMORY);
    EXPECT_TRUE(host.Pages().back().HasCode(TL_STATUS_NO_MEMORY));
    EXPECT_EQ(TLStopJob(0, &hDevice), 0);
    EXPECT_EQ(Releases(), releases + 1);
    EXPECT_TRUE(scanner.State().gainBlocks.empty()) << "no unfilled gains";
    ExpectAWorkingJob();
    EXPECT_EQ(scanner.State().gainBlocks.size(), 1u);
}

} // namespace
