// The scan engine's JPEG encoder path: an A4 page at 300 dpi (grey, and
// colour with luma 2 x 2) fed to JpegCrop in raw strips of 64 lines in
// compact mode, the JPEG page taken in one call and the job released, in one
// run beside the reference:
//   Compact - the crop-job protocol with libjpeg-turbo beside the program;
//   Libjpeg - one libjpeg-turbo encode of the same page with the bridge's
//             settings into a buffer of the page's size (the reference).
// Both also run on 1, 2 and 4 threads at once, each thread with its own
// record (and crop job) or its own libjpeg-turbo encoder. Figures: ms per
// page, M pixels/s (all threads); the ratios to the reference at the same
// thread count, and of 2 and 4 threads to 1, are printed at the end.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_page.h"
#include "bench_ratio.h"
#include "tlimagelib.h"

namespace {

using tlbench::Bytes;
using tlbench::kHeight;
using tlbench::kWidth;

constexpr unsigned kStripLines = 64;

// The encoder thread's record, set once.
NIDATA CropRecord(int components) {
    NIDATA ni = tlbench::PageRecord(components);
    ni.InImage.Line = 0; // each strip call sets its own line count
    ni.OutImage.OutMode = static_cast<unsigned short>(0x2000 | ni.InImage.ScanMode);
    return ni;
}

void PageCounters(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kWidth) * kHeight);
}

void BM_CropCompact(benchmark::State& state) {
    const int components = static_cast<int>(state.range(0));
    Bytes pixels = tlbench::Pixels(components);
    const size_t stride = static_cast<size_t>(kWidth) * static_cast<size_t>(components);
    NIDATA ni = CropRecord(components);
    unsigned long size = 0;
    for (auto _ : state) {
        long status = 0;
        for (unsigned y = 0; y < kHeight; y += kStripLines) {
            ni.InImage.Line = y + kStripLines <= kHeight ? kStripLines : kHeight - y;
            if (JpegCrop(pixels.data() + stride * y, nullptr, &ni, nullptr, &status, 0, nullptr) != 0) {
                state.SkipWithError("a strip was refused");
                return;
            }
        }
        void* des = nullptr;
        long lines = 0;
        if (JpegCrop(nullptr, &des, &ni, &size, &status, 0, &lines) != 0 || status != 0 || lines != kHeight) {
            state.SkipWithError("the page was not delivered whole");
            FreeMemory(des);
            return;
        }
        benchmark::DoNotOptimize(des);
        FreeMemory(des);
        JpegCrop(nullptr, nullptr, &ni, nullptr, &status, 0, nullptr);
    }
    state.counters["jpeg_bytes"] = static_cast<double>(size);
    PageCounters(state);
}

void BM_CropLibjpeg(benchmark::State& state) {
    const int components = static_cast<int>(state.range(0));
    const Bytes& pixels = tlbench::Pixels(components);
    Bytes out(pixels.size() + 4000000);
    size_t size = 0;
    for (auto _ : state) {
        size = tlbench::LibjpegEncode(pixels, components, &out);
        if (size == 0) {
            state.SkipWithError("libjpeg-turbo failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["jpeg_bytes"] = static_cast<double>(size);
    PageCounters(state);
}

void Args(benchmark::internal::Benchmark* b) {
    b->ArgName("components")->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();
    b->Threads(1)->Threads(2)->Threads(4);
}

BENCHMARK(BM_CropLibjpeg)->Apply(Args);
BENCHMARK(BM_CropCompact)->Apply(Args);

std::vector<tlbench::Ratio> Ratios() {
    std::vector<tlbench::Ratio> ratios;
    for (int components : {1, 3}) {
        const std::string args = "/components:" + std::to_string(components) + "/real_time/threads:";
        for (int threads : {1, 2, 4}) {
            const std::string t = args + std::to_string(threads);
            ratios.push_back({"BM_CropCompact" + t, "BM_CropLibjpeg" + t, true});
        }
        for (const char* path : {"BM_CropCompact", "BM_CropLibjpeg"}) {
            for (int threads : {2, 4}) {
                ratios.push_back({path + args + std::to_string(threads), path + args + "1", true});
            }
        }
    }
    return ratios;
}

} // namespace

int main(int argc, char** argv) {
    InitializeLib();
    // The pages are made before any thread runs.
    tlbench::Pixels(1);
    tlbench::Pixels(3);
    const int result = tlbench::RunWithRatios(argc, argv, Ratios());
    TerminateLib();
    return result;
}
