// The colour-to-grey stage, the hottest of the pixel-coding stages (every
// grey scan of a colour device passes through it): an A4 colour page at
// 300 dpi (2480 x 3508 pixels, 26 MB) through a one-stage chain in blocks of
// 64 lines, beside a memcpy of the same input bytes into a buffer of the
// page's size (the reference: the least a pass over the page costs). The
// error-diffusion stage on the grey page runs as well, against a memcpy of
// the grey page. Figures: time per page and MB/s of input; the ratios are
// printed at the end.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "CImageProcess.h"
#include "CImageProcess_Parameter.h"
#include "CScanner.h"
#include "bench_ratio.h"

namespace {

constexpr u32 kWidth = 2480;
constexpr u32 kHeight = 3508;
constexpr u32 kBlockLines = 64;

std::vector<u8> Page(u32 bytesPerPixel) {
    std::vector<u8> page(static_cast<std::size_t>(kWidth) * kHeight * bytesPerPixel);
    std::mt19937 gen(5);
    for (std::size_t i = 0; i < page.size(); ++i) {
        // Smooth areas with a little noise, like a scanned page.
        page[i] = static_cast<u8>((i / 997) % 200 + 20 + (gen() & 7));
    }
    return page;
}

void RunChain(benchmark::State& state, u32 id, const void* record, u32 bytesPerPixel) {
    std::vector<u8> page = Page(bytesPerPixel);
    CImageProcess chain;
    CImageProcess_InitializeParameter entry{id, const_cast<void*>(record)};
    if (!chain.Initialize(1, &entry)) {
        state.SkipWithError("the chain was refused");
        return;
    }
    const u32 block = kWidth * bytesPerPixel * kBlockLines;
    for (auto _ : state) {
        chain.Reset();
        for (std::size_t at = 0; at < page.size(); at += block) {
            u32 size = static_cast<u32>(std::min<std::size_t>(block, page.size() - at));
            u8* out = nullptr;
            u32 outSize = 0;
            if (!chain.Process(page.data() + at, size, &out, &outSize)) {
                state.SkipWithError("a block failed");
                return;
            }
            benchmark::DoNotOptimize(out);
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.size()));
}

void BM_ColorToGray8(benchmark::State& state) {
    CImageProcess_Parameter_ColorToGray rec{kWidth, 0.212671, 0.71516, 0.072169, 0};
    RunChain(state, kStageC24ToG8, &rec, 3);
}

void BM_ErrorDiffusion(benchmark::State& state) {
    CImageProcess_Parameter_Pixel rec{kWidth};
    RunChain(state, kStageG8ToErrorDiffusion, &rec, 1);
}

void BM_Memcpy(benchmark::State& state) {
    const u32 bytesPerPixel = static_cast<u32>(state.range(0));
    std::vector<u8> page = Page(bytesPerPixel);
    std::vector<u8> copy(page.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), page.data(), page.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.size()));
}

BENCHMARK(BM_ColorToGray8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ErrorDiffusion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy)->Arg(3)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return tlbench::RunWithRatios(
        argc, argv, {{"BM_ColorToGray8", "BM_Memcpy/3", false}, {"BM_ErrorDiffusion", "BM_Memcpy/1", false}});
}
