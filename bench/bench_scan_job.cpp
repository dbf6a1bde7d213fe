// A whole scan job through the exported functions: 20 sheets of raw 8-bit
// grey A4 at 300 dpi (2480 x 3508, 8,699,840 bytes a page) from the emulated
// scanner's network peer over loopback, in batch mode, each page handed to
// the host's callback whole. The reference moves the same bytes through a
// plain loopback socket in the link's pieces of 131,072 bytes, from a
// sending thread to a reading one. The figure is pages per minute; the
// ratio is the job's rate over the socket's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "CEmuDeviceFile.h"
#include "TLDrvTypes.h"
#include "CEmuFeeder.h"
#include "CEmuNetPeer.h"
#include "CEmuScanner.h"
#include "bench_ratio.h"
#include "tlapi.h"

namespace {

constexpr u32 kSheets = 20;
constexpr u32 kPixels = 2480;
constexpr u32 kLines = 3508;
constexpr u64 kPageBytes = u64{kPixels} * kLines;
constexpr u32 kPiece = 131072;

std::atomic<u64> gDelivered{0};
std::atomic<int> gPagesEnded{0};

long CountingCallback(uint32_t, uint32_t*, void*, uint32_t size, long, long, STATUSLIST* list) {
    if (size != 0xFFFFFFFFu) {
        gDelivered += size;
    }
    for (i64 code : list->StatusCode) {
        if (code == TL_STATUS_END_OF_PAGE) {
            ++gPagesEnded;
            break;
        }
    }
    return 0;
}

// The driver started once over the emulated scanner behind its peer.
struct Driver {
    emu::CEmuScanner scanner;
    emu::CEmuNetPeer peer{scanner};
    emu::CEmuTempHome home;
    u32 hDevice = 0;
    bool blReady = false;

    Driver() {
        scanner.Update([](emu::CEmuState& s) { s.inquiry = emu::CEmuScanner::ScanningInquiry(s.identity); });
        if (!peer.Start() || !home.Write(peer.DeviceFile()) || TLInitializeDriver(0x1234) != 0) {
            return;
        }
        blReady = TLInitializeDevice(0, nullptr, &hDevice) == 0;
    }
    ~Driver() {
        TLTerminateDriver();
        peer.Stop();
    }
};

Driver& TheDriver() {
    static Driver driver;
    return driver;
}

SCANPARAMETER_UNION A4Grey300() {
    SCANPARAMETER_UNION p;
    std::memset(&p, 0, sizeof p);
    p.Version = TL_RECORD_VERSION;
    p.Size = TL_SCANPARAMETER_SIZE;
    p.BaseRes = 300;
    p.XRes = p.YRes = 300;
    p.Width = kPixels;
    p.Length = kLines;
    p.PixelNum = kPixels;
    p.LineNum = kLines;
    p.BytesPerLine = kPixels;
    p.ScanMode = TL_COLOUR_GREY;
    p.BitsPerPixel = 8;
    p.ScanMethod = TL_METHOD_FEEDER_FRONT;
    return p;
}

void BM_ScanJob(benchmark::State& state) {
    Driver& d = TheDriver();
    if (!d.blReady) {
        state.SkipWithError("the driver did not open the emulated scanner");
        return;
    }
    SCANPARAMETER_UNION p = A4Grey300();
    for (auto _ : state) {
        state.PauseTiming();
        d.scanner.LoadFeeder(std::vector<emu::CEmuSheet>(kSheets));
        gDelivered = 0;
        gPagesEnded = 0;
        state.ResumeTiming();
        if (TLStartJob(0, &d.hDevice) != 0 || TLSetParameter(0, &d.hDevice, &p) != 0) {
            state.SkipWithError("the job did not start");
            return;
        }
        for (u32 page = 1; page <= kSheets; ++page) {
            if (TLStartScan(0, &d.hDevice, &CountingCallback, 0) != 0) {
                state.SkipWithError("a page did not start");
                return;
            }
            while (gPagesEnded.load() < static_cast<int>(page)) {
                std::this_thread::yield();
            }
            TLStopScan(0, &d.hDevice, 0);
        }
        TLStopJob(0, &d.hDevice);
        if (gDelivered.load() != kPageBytes * kSheets) {
            state.SkipWithError("the pages were not delivered whole");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<i64>(state.iterations()) * kSheets);
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * static_cast<i64>(kPageBytes * kSheets));
    state.counters["pages_per_minute"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kSheets * 60.0, benchmark::Counter::kIsRate);
}

void BM_SocketCopy(benchmark::State& state) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        state.SkipWithError("no loopback socket");
        return;
    }
    int out = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(out, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        state.SkipWithError("no loopback connection");
        return;
    }
    int in = accept(listener, nullptr, nullptr);
    close(listener);
    const u64 total = kPageBytes * kSheets;
    std::vector<u8> piece(kPiece, 0x5A);
    std::vector<u8> page(kPageBytes);
    for (auto _ : state) {
        std::thread sender([&] {
            for (u64 sent = 0; sent < total;) {
                const u64 n = std::min<u64>(kPiece, total - sent);
                const ssize_t w = send(out, piece.data(), n, 0);
                if (w <= 0) {
                    return;
                }
                sent += static_cast<u64>(w);
            }
        });
        u64 received = 0;
        while (received < total) {
            const u64 at = received % kPageBytes;
            const ssize_t r = recv(in, page.data() + at, std::min<u64>(kPiece, kPageBytes - at), 0);
            if (r <= 0) {
                break;
            }
            received += static_cast<u64>(r);
        }
        sender.join();
        benchmark::DoNotOptimize(page.data());
    }
    close(in);
    close(out);
    state.SetItemsProcessed(static_cast<i64>(state.iterations()) * kSheets);
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * static_cast<i64>(kPageBytes * kSheets));
    state.counters["pages_per_minute"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kSheets * 60.0, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ScanJob)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SocketCopy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return tlbench::RunWithRatios(
        argc, argv, {{"BM_ScanJob/iterations:3/real_time", "BM_SocketCopy/iterations:3/real_time", true}});
}
