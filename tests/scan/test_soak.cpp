// A soak of mixed jobs on one open device over the network link: simplex
// and duplex raw pages, device JPEG delivered as JFIF files, a job the host
// cancels, a jam and a dropped link. After every job the unit is released
// and the next job scans; after the last one the process holds the threads,
// descriptors and tracked blocks it held before the first. The number of
// jobs is TL_SOAK_JOBS (default 24); scripts/soak.sh runs a long soak under
// the thread sanitizer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "CLLDMemoryManager.h"
#include "ScanJpegSupport.h"

using namespace scantest;
using namespace scanjpeg;

namespace {

constexpr u32 kSoakPixels = 400;
constexpr u32 kSoakLines = 240;

enum class EJob { GreySimplex, ColourDuplex, JpegGrey, Cancel, Jam, Disconnect, Count };

u32 SoakJobs() {
    const char* text = std::getenv("TL_SOAK_JOBS");
    const long n = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return n > 0 ? static_cast<u32>(n) : 24;
}

// The process's resident memory in KiB, only reported.
long ResidentKiB() {
    std::ifstream in("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    in >> pages >> resident;
    return resident * 4;
}

emu::CEmuSheet SheetWith(emu::EEmuSheetEvent kind, u32 afterBytes) {
    emu::CEmuSheet sheet;
    sheet.event = emu::CEmuSheetEvent{kind, afterBytes};
    return sheet;
}

class Soak : public ScanJpeg {
protected:
    // One job of the kind, checked to end as that kind of job ends.
    void RunJob(EJob kind) {
        SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, kSoakPixels, kSoakLines);
        std::vector<emu::CEmuSheet> sheets(2);
        u32 pages = 2;
        long lastStop = 0;
        switch (kind) {
        case EJob::ColourDuplex:
            p = PageParameters(TL_COLOUR_COLOUR, 24, kSoakPixels, kSoakLines);
            p.ScanMethod = TL_METHOD_FEEDER_DUPLEX;
            sheets.resize(1);
            break;
        case EJob::JpegGrey:
            p = PageParameters(0x06000002u, 8, kSoakPixels, kSoakLines, 600);
            sheets.resize(1);
            pages = 1;
            break;
        case EJob::Cancel:
            host.SetAnswer(2);
            pages = 1;
            break;
        case EJob::Jam:
            sheets[1] = SheetWith(emu::EEmuSheetEvent::Jam, 9000);
            lastStop = TL_STATUS_PAPER_JAM;
            break;
        case EJob::Disconnect:
            sheets[1] = SheetWith(emu::EEmuSheetEvent::Disconnect, 9000);
            lastStop = TL_STATUS_SYSTEM_ERROR;
            break;
        default:
            break;
        }
        scanner.LoadFeeder(std::move(sheets));
        ASSERT_EQ(TLStartJob(0, &hDevice), 0);
        ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
        for (u32 k = 0; k < pages; ++k) {
            ASSERT_EQ(ScanPage(), 0) << "page " << k + 1;
            const long stopped = TLStopScan(0, &hDevice, 0);
            if (kind != EJob::Cancel) {
                EXPECT_EQ(stopped, k + 1 == pages ? lastStop : 0) << "page " << k + 1;
            }
        }
        TLStopJob(0, &hDevice);
        host.SetAnswer(0);
        // Neither the host nor the emulated scanner keeps the pages and
        // commands of a finished job, so that the resident memory reported
        // at the end is mostly the driver's.
        host.ForgetPages();
        scanner.ClearLog();
        EXPECT_FALSE(scanner.State().blReserved) << "the unit is released";
    }
};

TEST_F(Soak, MixedJobsLeaveNoThreadDescriptorOrBlockBehind) {
    OpenJpeg(7, false, {});
    ASSERT_FALSE(HasFatalFailure());
    const int threads = ThreadCount();
    const int descriptors = DescriptorCount();
    const u32 blocks = pMemManager->Count();
    const long resident = ResidentKiB();
    const u32 jobs = SoakJobs();
    for (u32 j = 0; j < jobs; ++j) {
        const EJob kind = static_cast<EJob>(j % static_cast<u32>(EJob::Count));
        SCOPED_TRACE("job " + std::to_string(j + 1) + " of kind " + std::to_string(static_cast<int>(kind)));
        RunJob(kind);
        ASSERT_FALSE(HasFatalFailure());
    }
    // Every kind ends with a job that must scan whole.
    RunJob(EJob::GreySimplex);
    std::printf("soak: %u jobs; threads %d -> %d; descriptors %d -> %d; tracked blocks %u -> %u; "
                "resident %ld KiB -> %ld KiB\n",
                jobs + 1, threads, ThreadCount(), descriptors, DescriptorCount(), blocks,
                pMemManager->Count(), resident, ResidentKiB());
    EXPECT_EQ(ThreadCount(), threads);
    EXPECT_EQ(DescriptorCount(), descriptors);
    EXPECT_EQ(pMemManager->Count(), blocks);
}

} // namespace
