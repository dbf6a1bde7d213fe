// The debug log's two hot paths:
// - a DbgPrintf call while the log is off (level 0), against a plain load
//   and compare of a global, and against the out-of-line call the call site
//   avoids;
// - lines per second from 8 writer threads (and from one) in buffered mode
//   (ring and print thread) against direct mode (one open, append and close
//   per line).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "DbgPrint.h"
#include "TLDrvThreadType.h"
#include "bench_ratio.h"
#include "dbg.h"

// External linkage, like gdwDebugLevel, so that the compiler cannot take
// the reference level for a constant.
u32 gReferenceLevel = 0;

namespace {

std::string gFolder;
CDbgPrint* gWriter = nullptr;

// Each iteration makes eight calls, each followed by a compiler barrier so
// that the level is loaded again every time; the time per call is the time
// per iteration / 8, and the ratios compare like with like.
template <typename Call> inline void EightTimes(Call call) {
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
        call();
        benchmark::ClobberMemory();
    }
}

void BM_DbgPrintfLevelOff(benchmark::State& state) {
    gdwDebugLevel = 0;
    for (auto _ : state) {
        EightTimes([] { DbgPrintf(1, "=> TLDeviceStatus -------> HDevice = %d", 1); });
    }
    state.SetItemsProcessed(8 * state.iterations());
}
BENCHMARK(BM_DbgPrintfLevelOff);

// The reference has the call site's shape: a load and compare of a global
// level and a call, not taken, to an out-of-line function.
__attribute__((noinline)) int ReferenceSink(u32 level, const char* format, ...) {
    benchmark::DoNotOptimize(level);
    benchmark::DoNotOptimize(format);
    return 0;
}

void BM_LoadCompareReference(benchmark::State& state) {
    for (auto _ : state) {
        EightTimes([] {
            if (1 <= gReferenceLevel) {
                ReferenceSink(1, "=> TLDeviceStatus -------> HDevice = %d", 1);
            }
        });
    }
    state.SetItemsProcessed(8 * state.iterations());
}
BENCHMARK(BM_LoadCompareReference);

void BM_OutOfLineCallLevelOff(benchmark::State& state) {
    gdwDebugLevel = 0;
    for (auto _ : state) {
        EightTimes([] { (DbgPrintf)(1, "=> TLDeviceStatus -------> HDevice = %d", 1); });
    }
    state.SetItemsProcessed(8 * state.iterations());
}
BENCHMARK(BM_OutOfLineCallLevelOff);

// Lines as the driver writes them, from `threads` writers into one writer
// object; thread 0 makes the writer before the timed loop and removes it (and
// its file) afterwards.
void WriteLines(benchmark::State& state, u32 flags) {
    std::string path = gFolder + "/TLDrv.txt";
    if (state.thread_index() == 0) {
        gWriter = new CDbgPrint(path.c_str(), flags, 1);
    }
    u64 self = GetCurrentTlThreadId();
    int line = 0;
    for (auto _ : state) {
        gWriter->ThreadPrintf(self, 1, "<= TLReadScan ret=%d -------> HDevice = %d line %d", 0, 1, ++line);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        delete gWriter;
        gWriter = nullptr;
        ::unlink(path.c_str());
    }
}

void BM_BufferedLines(benchmark::State& state) {
    WriteLines(state, CDbgPrint::kFlagTime | CDbgPrint::kFlagIds | CDbgPrint::kFlagBuffered);
}
BENCHMARK(BM_BufferedLines)->Threads(1)->Threads(8)->UseRealTime();

void BM_DirectLines(benchmark::State& state) {
    WriteLines(state, CDbgPrint::kFlagTime | CDbgPrint::kFlagIds);
}
BENCHMARK(BM_DirectLines)->Threads(1)->Threads(8)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    char pattern[] = "/tmp/tl-bench-dbg-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        return 1;
    }
    gFolder = pattern;
    int rc = tlbench::RunWithRatios(
        argc, argv,
        {
            {"BM_DbgPrintfLevelOff", "BM_LoadCompareReference", false},
            {"BM_OutOfLineCallLevelOff", "BM_LoadCompareReference", false},
            {"BM_BufferedLines/real_time/threads:8", "BM_DirectLines/real_time/threads:8", true},
            {"BM_BufferedLines/real_time/threads:1", "BM_DirectLines/real_time/threads:1", true},
        });
    std::error_code ec;
    std::filesystem::remove_all(gFolder, ec);
    return rc;
}
