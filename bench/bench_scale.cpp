// The scaling stages on an A4 colour page scanned at 300 dpi (2480 × 3508
// pixels of 3 bytes) and brought to 200 dpi (1653 × 2339), through a stage
// chain in device blocks of 64 lines, the way the image-processing thread
// runs them. Reference in the same run: one memcpy of the same source bytes
// into a page buffer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "CImageProcess.h"
#include "CImageProcess_Parameter.h"
#include "CScanner.h"
#include "bench_ratio.h"

namespace {

// Measures how long a scaling stage needs for a whole page of pseudo-random pixels. Page builds
// the source once and all benchmarks share it; ScalePage sets up a one-stage chain outside the
// timed loop and pushes the page through it block by block, checking the output size of each
// iteration. The main function then sets both scalers against the plain copy. The sizes belong
// together: 3508 lines * 200 / 300 is 2338.67, taken as 2339.
constexpr u32 kSrcWidth = 2480, kSrcLength = 3508;
constexpr u32 kDestWidth = 1653, kDestLength = 2339;
constexpr u32 kLine = kSrcWidth * 3;
constexpr u32 kBlockLines = 64;

// The fixed start value gives the same bytes in every run. Each byte comes from bits 16 to 23 of
// the generator, because the low bits of such a generator repeat after short periods.
const std::vector<u8>& Page() {
    static const std::vector<u8> page = [] {
        std::vector<u8> v(static_cast<std::size_t>(kLine) * kSrcLength);
        u32 x = 1;
        for (auto& b : v) {
            x = x * 1103515245u + 12345u;
            b = static_cast<u8>(x >> 16);
        }
        return v;
    }();
    return page;
}

void ScalePage(benchmark::State& state, u32 stage) {
    CImageProcess_Parameter_Scale p{};
    p.dwSrcWidth = kSrcWidth;
    p.dwSrcLength = kSrcLength;
    p.dwDestWidth = kDestWidth;
    p.dwDestLength = kDestLength;
    // Numerator and denominator of the vertical rate, 200 dpi out of 300; they must agree with the
    // two lengths above.
    p.dwYRateFraction[0] = 200;
    p.dwYRateFraction[1] = 300;
    p.dwBitsPerPixel = 24;
    CImageProcess chain;
    CImageProcess_InitializeParameter list[] = {{stage, &p}};
    if (!chain.Initialize(1, list)) {
        state.SkipWithError("chain not built");
        return;
    }
    const std::vector<u8>& page = Page();
    // Process takes a writable pointer. The page is shared, so a stage that wrote into its input
    // would change the source of later iterations and benchmarks.
    u8* in = const_cast<u8*>(page.data());
    for (auto _ : state) {
        chain.Reset();
        u64 produced = 0;
        // A block is 7440 * 64 = 476,160 bytes. 3508 lines make 54 full blocks and a last one of
        // 52 lines, which the minimum cuts to 386,880 bytes.
        for (std::size_t at = 0; at < page.size(); at += static_cast<std::size_t>(kLine) * kBlockLines) {
            const std::size_t n =
                std::min<std::size_t>(static_cast<std::size_t>(kLine) * kBlockLines, page.size() - at);
            u8* out = nullptr;
            u32 size = 0;
            chain.Process(in + at, static_cast<u32>(n), &out, &size);
            benchmark::DoNotOptimize(out);
            produced += size;
        }
        // A full page is 1653 * 3 * 2339 = 11,599,101 bytes. Any other total means lines were lost
        // or added, and the timing would not stand for a whole page.
        if (produced != static_cast<u64>(kDestWidth) * 3 * kDestLength) {
            state.SkipWithError("wrong page size");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
}

void BM_BiLinearScaleA4(benchmark::State& state) {
    ScalePage(state, kStageBiLinearScale);
}

void BM_NearestScaleA4(benchmark::State& state) {
    ScalePage(state, kStageNearestScale);
}

void BM_MemcpyA4(benchmark::State& state) {
    const std::vector<u8>& page = Page();
    std::vector<u8> copy(page.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), page.data(), page.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
}

} // namespace

BENCHMARK(BM_BiLinearScaleA4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NearestScaleA4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyA4)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    return tlbench::RunWithRatios(
        argc, argv,
        {{"BM_BiLinearScaleA4", "BM_MemcpyA4", false}, {"BM_NearestScaleA4", "BM_MemcpyA4", false}});
}
