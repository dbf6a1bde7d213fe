// Helpers of the pipe tests: pipes in a chosen mode, packet streams whose
// bytes can be checked, and a bounded wait for the other thread's state.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "CExtPipe.h"
#include "CScannerManagerScannerItem.h"
#include "PipePacket.h"

namespace pipetest {

inline constexpr long long MiB = 0x100000;

// A device item whose pipes are memory rings (1 GiB cap, the whole of the
// free memory) or temporary files (a cap below every pipe's minimum).
struct MemoryItem : CScannerManagerScannerItem {
    MemoryItem() : CScannerManagerScannerItem{} {
        dwPipeDivisor = 1;
        qwPipeDiskModeHardLimit = 1024 * MiB;
    }
};

struct DiskItem : CScannerManagerScannerItem {
    DiskItem() : CScannerManagerScannerItem{} {
        dwPipeDivisor = 2;
        qwPipeDiskModeHardLimit = 1 * MiB;
    }
};

inline std::unique_ptr<CExtPipe> MemoryPipe(long long min, long long max) {
    MemoryItem item;
    auto pipe = std::make_unique<CExtPipe>(&item, min, max);
    EXPECT_FALSE(pipe->DiskMode()) << "the machine has too little free memory for a memory pipe";
    return pipe;
}

inline std::unique_ptr<CExtPipe> DiskPipe(long long min, long long max) {
    DiskItem item;
    auto pipe = std::make_unique<CExtPipe>(&item, min, max);
    EXPECT_TRUE(pipe->DiskMode());
    return pipe;
}

// Byte i of stream `seed`: differs between neighbouring bytes and between
// streams, so that a lost, doubled or shifted run shows.
inline u8 PatternByte(u64 seed, u64 i) {
    u64 x = (seed + 1) * 0x9E3779B97F4A7C15ull + i * 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return static_cast<u8>(x ^ (x >> 17));
}

inline std::vector<u8> Pattern(u64 seed, u64 start, std::size_t n) {
    std::vector<u8> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = PatternByte(seed, start + i);
    }
    return v;
}

// Index of the first byte that differs from the pattern, or -1.
inline long long FirstMismatch(const std::vector<u8>& got, u64 seed, u64 start) {
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i] != PatternByte(seed, start + i)) {
            return static_cast<long long>(i);
        }
    }
    return -1;
}

inline PIPEPACKET_HEADER Header(u32 type, u32 size, i32 status = 0) {
    PIPEPACKET_HEADER h{};
    h.dwType = type;
    h.dwSize = size;
    h.dwEffectiveSize = size;
    h.lStatusLong = status;
    return h;
}

inline bool WriteHeader(CExtPipe& pipe, const PIPEPACKET_HEADER& h) {
    return pipe.Write(sizeof h, reinterpret_cast<const u8*>(&h));
}

inline bool ReadHeader(CExtPipe& pipe, PIPEPACKET_HEADER* h) {
    return pipe.Read(sizeof *h, reinterpret_cast<u8*>(h));
}

// Polls until pred holds (true) or about five seconds have passed (false).
inline bool WaitUntil(const std::function<bool()>& pred) {
    for (int i = 0; i < 5000; ++i) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

// The wait fields, read under the pipe's mutex.
inline long long WriteWaitSize(CExtPipe& pipe) {
    TlMutexLock lock(&pipe.PipeMutex);
    return pipe.qWriteWaitSize;
}

inline long long ReadWaitSize(CExtPipe& pipe) {
    TlMutexLock lock(&pipe.PipeMutex);
    return pipe.qReadWaitSize;
}

} // namespace pipetest
