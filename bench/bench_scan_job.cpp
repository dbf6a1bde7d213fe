// Whole scan jobs through the exported functions, from the emulated
// scanner's network peer over loopback, in batch mode, each page handed to
// the host's callback whole; the figure is pages per minute.
//
// Raw grey: 20 sheets of 8-bit grey A4 at 300 dpi (2480 x 3508, 8,699,840
// bytes a page). The reference moves the same bytes through a plain
// loopback socket in the link's pieces of 131,072 bytes, from a sending
// thread to a reading one.
//
// Colour JPEG: 5 sheets of colour A4 at 300 dpi that the host takes as JPEG
// from a model that re-encodes the device's JPEG for fixed-length pages: the
// driver decodes each device page and encodes it again at the job's quality
// (72, 4:2:0). The reference is libjpeg-turbo encoding the same raw pages
// at the same settings, alone, in the same run.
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
#include "EmuPattern.h"
#include "TestScannerModel.h"
#include "bench_libjpeg.h"
#include "bench_ratio.h"
#include "tlapi.h"

namespace {

constexpr u32 kSheets = 20;
constexpr u32 kPixels = 2480;
constexpr u32 kLines = 3508;
constexpr u64 kPageBytes = u64{kPixels} * kLines;
constexpr u32 kPiece = 131072;
constexpr u32 kColourSheets = 5;
constexpr int kHostQuality = 72; // of the job's quality byte 0x3A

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

// The driver started over the emulated scanner behind its peer, for one
// benchmark; with every scan mode, the device also makes JPEG.
struct Driver {
    emu::CEmuScanner scanner;
    emu::CEmuNetPeer peer{scanner};
    emu::CEmuTempHome home;
    u32 hDevice = 0;
    bool blReady = false;

    explicit Driver(bool everyMode = false) {
        scanner.Update([&](emu::CEmuState& s) {
            emu::CEmuInquiryBuilder b = emu::CEmuScanner::ScanningInquiryBuilder(s.identity);
            if (everyMode) {
                b.ScanModes(0xFFFFFF);
            }
            s.inquiry = b.Build();
        });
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

void PagesPerMinute(benchmark::State& state, u32 sheets, u64 pageBytes) {
    state.SetItemsProcessed(static_cast<i64>(state.iterations()) * sheets);
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * static_cast<i64>(pageBytes * sheets));
    state.counters["pages_per_minute"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * sheets * 60.0, benchmark::Counter::kIsRate);
}

// Runs one job of the sheets per iteration; false (with the error set) when
// a job did not run through.
bool RunJobs(benchmark::State& state, Driver& d, SCANPARAMETER_UNION p, u32 sheets) {
    if (!d.blReady) {
        state.SkipWithError("the driver did not open the emulated scanner");
        return false;
    }
    for (auto _ : state) {
        state.PauseTiming();
        d.scanner.LoadFeeder(std::vector<emu::CEmuSheet>(sheets));
        gDelivered = 0;
        gPagesEnded = 0;
        state.ResumeTiming();
        if (TLStartJob(0, &d.hDevice) != 0 || TLSetParameter(0, &d.hDevice, &p) != 0) {
            state.SkipWithError("the job did not start");
            return false;
        }
        for (u32 page = 1; page <= sheets; ++page) {
            if (TLStartScan(0, &d.hDevice, &CountingCallback, 0) != 0) {
                state.SkipWithError("a page did not start");
                return false;
            }
            while (gPagesEnded.load() < static_cast<int>(page)) {
                std::this_thread::yield();
            }
            if (TLStopScan(0, &d.hDevice, 0) != 0) {
                state.SkipWithError("a page failed");
                return false;
            }
        }
        TLStopJob(0, &d.hDevice);
        const bool whole = p.ScanMode == TL_COLOUR_GREY ? gDelivered.load() == kPageBytes * sheets
                                                        : gDelivered.load() != 0;
        if (!whole) {
            state.SkipWithError("the pages were not delivered whole");
            return false;
        }
    }
    return true;
}

void BM_ScanJob(benchmark::State& state) {
    Driver d;
    if (RunJobs(state, d, A4Grey300(), kSheets)) {
        PagesPerMinute(state, kSheets, kPageBytes);
    }
}

SCANPARAMETER_UNION A4ColourJpeg300() {
    SCANPARAMETER_UNION p = A4Grey300();
    p.BytesPerLine = 3 * kPixels;
    p.ScanMode = 0x03000004; // JPEG 4:2:0 colour
    p.BitsPerPixel = 24;
    p.CtrlMode = TL_CTRL_FIXED_LENGTH;
    return p;
}

void BM_ColourJpegJob(benchmark::State& state) {
    scantest::CScopedTestModel model({DF_JPEG_REENCODE}, {});
    Driver d(true);
    if (RunJobs(state, d, A4ColourJpeg300(), kColourSheets)) {
        PagesPerMinute(state, kColourSheets, 3 * kPageBytes);
    }
}

void BM_LibjpegEncodePages(benchmark::State& state) {
    std::vector<std::vector<u8>> pages;
    for (u32 sheet = 1; sheet <= kColourSheets; ++sheet) {
        pages.push_back(emu::PatternPage(emu::kImageColour24, sheet, 0, kPixels, kPixels, kLines));
    }
    for (auto _ : state) {
        for (const std::vector<u8>& page : pages) {
            benchmark::DoNotOptimize(tlbench::LibjpegEncode(page.data(), kPixels, kLines, 3, kHostQuality));
        }
    }
    PagesPerMinute(state, kColourSheets, 3 * kPageBytes);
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
    PagesPerMinute(state, kSheets, kPageBytes);
}

BENCHMARK(BM_ScanJob)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SocketCopy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ColourJpegJob)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LibjpegEncodePages)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return tlbench::RunWithRatios(
        argc, argv,
        {{"BM_ScanJob/iterations:3/real_time", "BM_SocketCopy/iterations:3/real_time", true},
         {"BM_ColourJpegJob/iterations:3/real_time", "BM_LibjpegEncodePages/iterations:3/real_time", true}});
}
