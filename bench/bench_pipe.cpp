// The job pipe between a writer thread and a reader thread: 32 MiB per
// iteration as packets (a 28-byte header, then the payload), the way the
// device-read thread hands blocks to the next stage. References in the same
// run: a plain byte queue of the same ring size under one std::mutex with two
// std::condition_variables, moving the same packets between two threads, and
// one thread copying the same bytes into a ring and out again (the two copies
// every pipe byte takes, without any hand-over).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CExtPipe.h"
#include "CScannerManagerScannerItem.h"
#include "PipePacket.h"
#include "bench_ratio.h"

namespace {

constexpr std::size_t kTotal = 32u << 20;
constexpr std::size_t kRing = 4u << 20; // the ring of a pipe made with minimum and maximum 0

// A byte ring under one mutex: the writer waits for room, the reader for data.
class PlainByteQueue {
public:
    explicit PlainByteQueue(std::size_t size) : ring_(size) {}

    void Write(const u8* p, std::size_t n) {
        std::unique_lock<std::mutex> lock(m_);
        notFull_.wait(lock, [&] { return ring_.size() - count_ >= n; });
        const std::size_t first = std::min(n, ring_.size() - tail_);
        lock.unlock();
        std::memcpy(ring_.data() + tail_, p, first);
        std::memcpy(ring_.data(), p + first, n - first);
        lock.lock();
        tail_ = (tail_ + n) % ring_.size();
        count_ += n;
        notEmpty_.notify_one();
    }

    void Read(u8* p, std::size_t n) {
        std::unique_lock<std::mutex> lock(m_);
        notEmpty_.wait(lock, [&] { return count_ >= n; });
        const std::size_t first = std::min(n, ring_.size() - head_);
        lock.unlock();
        std::memcpy(p, ring_.data() + head_, first);
        std::memcpy(p + first, ring_.data(), n - first);
        lock.lock();
        head_ = (head_ + n) % ring_.size();
        count_ -= n;
        notFull_.notify_one();
    }

private:
    std::vector<u8> ring_;
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
    std::size_t count_ = 0;
    std::mutex m_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
};

std::vector<u8> Payload(std::size_t n) {
    std::vector<u8> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<u8>(i * 131 + 7);
    }
    return v;
}

// Packets of the payload size, and the header of each.
template <class Queue>
void MovePackets(Queue& q, std::size_t payload, const std::vector<u8>& src, std::vector<u8>& dst) {
    const std::size_t packets = kTotal / payload;
    std::thread writer([&] {
        PIPEPACKET_HEADER h{};
        h.dwSize = static_cast<u32>(payload);
        for (std::size_t i = 0; i < packets; ++i) {
            q.Write(reinterpret_cast<const u8*>(&h), sizeof h);
            q.Write(src.data(), payload);
        }
    });
    PIPEPACKET_HEADER h{};
    for (std::size_t i = 0; i < packets; ++i) {
        q.Read(reinterpret_cast<u8*>(&h), sizeof h);
        q.Read(dst.data(), h.dwSize);
    }
    writer.join();
    benchmark::DoNotOptimize(dst.data());
}

// The pipe's calls in the queue's shape.
struct PipeQueue {
    CExtPipe* pipe;
    void Write(const u8* p, std::size_t n) { pipe->Write(static_cast<u32>(n), p); }
    void Read(u8* p, std::size_t n) { pipe->Read(static_cast<u32>(n), p); }
};

void RunPipe(benchmark::State& state, bool disk) {
    const auto payload = static_cast<std::size_t>(state.range(0));
    CScannerManagerScannerItem item{};
    item.dwPipeDivisor = 1;
    item.qwPipeDiskModeHardLimit = disk ? 1u << 20 : 1u << 30;
    CExtPipe pipe(&item, 0, disk ? static_cast<long long>(kRing) - 1 : 0); // a 4 MiB ring or file
    PipeQueue q{&pipe};
    const std::vector<u8> src = Payload(payload);
    std::vector<u8> dst(payload);
    for (auto _ : state) {
        MovePackets(q, payload, src, dst);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_PipeMemory(benchmark::State& state) {
    RunPipe(state, false);
}

void BM_PipeFile(benchmark::State& state) {
    RunPipe(state, true);
}

void BM_PlainQueue(benchmark::State& state) {
    const auto payload = static_cast<std::size_t>(state.range(0));
    PlainByteQueue q(kRing);
    const std::vector<u8> src = Payload(payload);
    std::vector<u8> dst(payload);
    for (auto _ : state) {
        MovePackets(q, payload, src, dst);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_Memcpy(benchmark::State& state) {
    const auto payload = static_cast<std::size_t>(state.range(0));
    std::vector<u8> ring(kRing);
    const std::vector<u8> src = Payload(payload);
    std::vector<u8> dst(payload);
    for (auto _ : state) {
        std::size_t at = 0;
        for (std::size_t done = 0; done + payload <= kTotal; done += payload) {
            if (at + payload > ring.size()) {
                at = 0;
            }
            std::memcpy(ring.data() + at, src.data(), payload);
            std::memcpy(dst.data(), ring.data() + at, payload);
            at += payload;
            benchmark::ClobberMemory();
        }
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// Payloads of one small transfer and of the 256 KiB blocks of a colour page.
void Args(benchmark::internal::Benchmark* b) {
    b->Arg(16 << 10)->Arg(256 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_PipeMemory)->Apply(Args);
BENCHMARK(BM_PipeFile)->Apply(Args);
BENCHMARK(BM_PlainQueue)->Apply(Args);
BENCHMARK(BM_Memcpy)->Apply(Args);

std::vector<tlbench::Ratio> Ratios() {
    std::vector<tlbench::Ratio> ratios;
    for (const char* size : {"16384", "262144"}) {
        const std::string t = std::string("/") + size + "/real_time";
        ratios.push_back({"BM_PipeMemory" + t, "BM_PlainQueue" + t, false});
        ratios.push_back({"BM_PipeMemory" + t, "BM_Memcpy" + t, false});
        ratios.push_back({"BM_PipeFile" + t, "BM_PlainQueue" + t, false});
    }
    return ratios;
}

} // namespace

int main(int argc, char** argv) {
    return tlbench::RunWithRatios(argc, argv, Ratios());
}
