// The pipe between a writer thread and a reader thread: packet streams of
// random sizes in both modes, a reader that waits for the writer, a writer
// held back by a full ring or by the page limit, the end of data, a side
// that stops early, a writer that enlarges the ring beside a running reader,
// and a temporary file that fails while the reader waits.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <random>
#include <string>
#include <thread>

#include "pipe_test_support.h"

using namespace pipetest;

namespace {

// One packet of a generated stream; the header's status field numbers the
// packets and the payload is the pattern of that number.
struct PacketPlan {
    u32 type;
    u32 size;
};

std::vector<PacketPlan> RandomPlan(u32 seed, int count, u32 maxSize, bool allowHuge) {
    std::mt19937 gen(seed);
    auto rng = [&gen] { return static_cast<u32>(gen()); };
    std::vector<PacketPlan> plan;
    for (int i = 0; i < count; ++i) {
        const u32 pick = rng() % 16;
        if (pick == 0) {
            plan.push_back({PIPEPACKET_TYPE_PAGE_INFO, kPipePageInfoSize});
        } else if (pick == 1) {
            plan.push_back({PIPEPACKET_TYPE_EOP, 0});
        } else if (pick == 2) {
            plan.push_back({PIPEPACKET_TYPE_STATUS, 0});
        } else if (pick == 3) {
            plan.push_back({PIPEPACKET_TYPE_MICR, kPipeMICRSize});
        } else if (pick == 4 && allowHuge) {
            plan.push_back({PIPEPACKET_TYPE_DATA, 3 * static_cast<u32>(MiB) + rng() % 1000});
        } else if (pick == 5) {
            plan.push_back({PIPEPACKET_TYPE_DATA, rng() % 64}); // tiny, also 0
        } else {
            plan.push_back({PIPEPACKET_TYPE_DATA, rng() % maxSize});
        }
    }
    plan.push_back({PIPEPACKET_TYPE_STATUS, 0}); // the job's last packet
    return plan;
}

void WritePlan(CExtPipe& pipe, const std::vector<PacketPlan>& plan, bool enlargeWhenFull = false) {
    for (std::size_t i = 0; i < plan.size(); ++i) {
        PIPEPACKET_HEADER h = Header(plan[i].type, plan[i].size, static_cast<i32>(i));
        h.blJobFinished = i + 1 == plan.size() ? 1 : 0;
        const std::vector<u8> payload = Pattern(i, 0, plan[i].size);
        if (enlargeWhenFull) {
            while (pipe.IsBufferFull(static_cast<u32>(sizeof h + payload.size()))) {
                ASSERT_TRUE(pipe.EnlargeBuffer(plan[i].size));
            }
        }
        ASSERT_TRUE(WriteHeader(pipe, h));
        ASSERT_TRUE(pipe.Write(plan[i].size, payload.data()));
        if (plan[i].type == PIPEPACKET_TYPE_EOP) {
            pipe.IncreasePageCount();
        }
    }
}

// Reads up to the job's last packet and checks each packet's place and
// bytes; returns the number of packets read.
std::size_t ReadAndCheck(CExtPipe& pipe, const std::vector<PacketPlan>& plan, std::string* error) {
    std::size_t n = 0;
    std::vector<u8> payload;
    for (;;) {
        PIPEPACKET_HEADER h{};
        if (!ReadHeader(pipe, &h)) {
            *error = "header read failed at packet " + std::to_string(n);
            return n;
        }
        if (n >= plan.size() || h.lStatusLong != static_cast<i32>(n) || h.dwType != plan[n].type ||
            h.dwSize != plan[n].size || !IsValidPipePacketHeader(h, 8 * MiB)) {
            *error = "packet " + std::to_string(n) + " arrived as number " + std::to_string(h.lStatusLong) +
                     " type " + std::to_string(h.dwType) + " size " + std::to_string(h.dwSize);
            return n;
        }
        payload.resize(h.dwSize);
        if (!pipe.Read(h.dwSize, payload.data())) {
            *error = "payload read failed at packet " + std::to_string(n);
            return n;
        }
        if (FirstMismatch(payload, n, 0) != -1) {
            *error = "payload of packet " + std::to_string(n) + " differs";
            return n;
        }
        if (h.dwType == PIPEPACKET_TYPE_EOP) {
            pipe.DecreasePageCount();
        }
        ++n;
        if (h.blJobFinished) {
            return n;
        }
    }
}

struct StressCase {
    const char* name;
    bool disk;
    long long min;
    long long max;
    u32 maxSize;
    bool huge;
    int count;
};

class PipeStress : public ::testing::TestWithParam<StressCase> {};

TEST_P(PipeStress, RandomPacketsArriveWholeAndInOrder) {
    const StressCase& c = GetParam();
    for (u32 seed : {1u, 2u}) {
        auto pipe = c.disk ? DiskPipe(c.min, c.max) : MemoryPipe(c.min, c.max);
        const std::vector<PacketPlan> plan = RandomPlan(seed, c.count, c.maxSize, c.huge);
        std::thread writer([&] { WritePlan(*pipe, plan); });
        std::string error;
        const std::size_t got = ReadAndCheck(*pipe, plan, &error);
        writer.join();
        EXPECT_EQ(got, plan.size()) << error << " (seed " << seed << ")";
        EXPECT_EQ(pipe->DataSize(), 0);
        EXPECT_EQ(pipe->CurrentPageCount(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PipeStress,
    ::testing::Values(StressCase{"FixedMemoryRing", false, 0, 0, 300 * 1024, true, 150},
                      StressCase{"GrowingMemoryRing", false, 0, 16 * MiB, 600 * 1024, true, 150},
                      StressCase{"TemporaryFile", true, 0, 4 * MiB, 300 * 1024, true, 100},
                      StressCase{"SmallPackets", false, 0, 0, 2000, false, 3000}),
    [](const ::testing::TestParamInfo<StressCase>& info) { return std::string(info.param.name); });

TEST(PipeThreads, EnlargingBesideARunningReaderKeepsTheStream) {
    // The writer enlarges the ring instead of waiting whenever it is full;
    // the reader runs at the same time and sees every packet intact.
    auto pipe = MemoryPipe(0, 0);
    const std::vector<PacketPlan> plan = RandomPlan(3, 150, 200 * 1024, true);
    std::thread writer([&] { WritePlan(*pipe, plan, true); });
    std::string error;
    const std::size_t got = ReadAndCheck(*pipe, plan, &error);
    writer.join();
    EXPECT_EQ(got, plan.size()) << error;
}

TEST(PipeThreads, ReaderWaitsForTheWriter) {
    for (bool disk : {false, true}) {
        auto pipe = disk ? DiskPipe(0, 0) : MemoryPipe(0, 0);
        std::vector<u8> in(100000);
        std::atomic<bool> done{false};
        std::atomic<bool> ok{false};
        std::thread reader([&] {
            ok = pipe->Read(static_cast<u32>(in.size()), in.data());
            done = true;
        });
        ASSERT_TRUE(WaitUntil([&] { return ReadWaitSize(*pipe) == 100000; }));
        const std::vector<u8> a = Pattern(12, 0, 60000);
        const std::vector<u8> b = Pattern(12, 60000, 40000);
        ASSERT_TRUE(pipe->Write(60000, a.data()));
        EXPECT_FALSE(done); // 60000 bytes are not enough
        ASSERT_TRUE(pipe->Write(40000, b.data()));
        reader.join();
        EXPECT_TRUE(ok);
        EXPECT_EQ(FirstMismatch(in, 12, 0), -1);
        EXPECT_EQ(pipe->DataSize(), 0);
    }
}

TEST(PipeThreads, FullRingHoldsTheWriterUntilTheReaderFreesSpace) {
    // The ring is at its maximum: the writer waits and nothing is inserted.
    auto pipe = MemoryPipe(0, 0);
    const std::vector<u8> first = Pattern(13, 0, 4 * MiB);
    ASSERT_TRUE(pipe->Write(4 * MiB, first.data()));
    const std::vector<u8> second = Pattern(13, 4 * MiB, MiB);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        EXPECT_TRUE(pipe->Write(MiB, second.data()));
        written = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return WriteWaitSize(*pipe) == MiB; }));
    EXPECT_FALSE(written);
    std::vector<u8> in(MiB);
    ASSERT_TRUE(pipe->Read(MiB, in.data()));
    writer.join();
    EXPECT_EQ(pipe->TotalBufferSize(), 4 * MiB);
    in.resize(4 * MiB);
    ASSERT_TRUE(pipe->Read(4 * MiB, in.data()));
    EXPECT_EQ(FirstMismatch(in, 13, MiB), -1);
}

TEST(PipeThreads, ExactlyFilledRingMakesTheNextWriteWaitWithoutGrowing) {
    // Room to grow, but the write and read positions meet: a block placed
    // between them would land inside unread bytes.
    auto pipe = MemoryPipe(0, 8 * MiB); // ring 4 MiB, maximum 10 MiB
    const std::vector<u8> first = Pattern(14, 0, 4 * MiB);
    ASSERT_TRUE(pipe->Write(4 * MiB, first.data()));
    ASSERT_EQ(pipe->pWriteBlock, pipe->pReadBlock);
    ASSERT_EQ(pipe->qWriteOffset, pipe->qReadOffset);
    const std::vector<u8> next = Pattern(14, 4 * MiB, 1000);
    std::thread writer([&] { EXPECT_TRUE(pipe->Write(1000, next.data())); });
    ASSERT_TRUE(WaitUntil([&] { return WriteWaitSize(*pipe) != 0; }));
    EXPECT_EQ(pipe->TotalBufferSize(), 4 * MiB);
    std::vector<u8> in(4 * MiB);
    ASSERT_TRUE(pipe->Read(4 * MiB, in.data()));
    EXPECT_EQ(FirstMismatch(in, 14, 0), -1);
    in.resize(1000);
    ASSERT_TRUE(pipe->Read(1000, in.data()));
    writer.join();
    EXPECT_EQ(FirstMismatch(in, 14, 4 * MiB), -1);
}

TEST(PipeThreads, WriteLargerThanTheRingGrowsOnceTheReaderLeavesTheSharedBlock) {
    // The writer is behind the reader in one block, so the ring cannot grow
    // there; a write larger than the whole ring must not wait for free space
    // the ring does not have, but grow as soon as the reader has moved on.
    auto pipe = MemoryPipe(0, 16 * MiB); // ring 4 MiB of two blocks, maximum 18 MiB
    ASSERT_TRUE(pipe->Write(3 * MiB, nullptr));
    ASSERT_TRUE(pipe->Read(3 * MiB, nullptr));
    const std::vector<u8> first = Pattern(16, 0, 7 * MiB / 2);
    ASSERT_TRUE(pipe->Write(7 * MiB / 2, first.data()));
    ASSERT_EQ(pipe->pWriteBlock, pipe->pReadBlock);
    ASSERT_LT(pipe->qWriteOffset, pipe->qReadOffset);
    const std::vector<u8> big = Pattern(16, 7 * MiB / 2, 5 * MiB);
    std::thread writer([&] { EXPECT_TRUE(pipe->Write(5 * MiB, big.data())); });
    ASSERT_TRUE(WaitUntil([&] { return WriteWaitSize(*pipe) != 0; }));
    std::vector<u8> in(MiB); // the rest of the shared block
    ASSERT_TRUE(pipe->Read(MiB, in.data()));
    writer.join();
    EXPECT_GT(pipe->TotalBufferSize(), 4 * MiB);
    EXPECT_EQ(FirstMismatch(in, 16, 0), -1);
    in.resize(15 * MiB / 2);
    ASSERT_TRUE(pipe->Read(static_cast<u32>(in.size()), in.data()));
    EXPECT_EQ(FirstMismatch(in, 16, MiB), -1);
}

TEST(PipeThreads, PageLimitHoldsTheWriterUntilOnePageAndTheLowMark) {
    // Minimum 2 MiB, maximum 10 MiB, ring 4 MiB: the low mark is 4 MiB, an
    // empty ring. Two pages of 1 MiB sit in the pipe.
    for (bool dataFirst : {false, true}) {
        auto pipe = MemoryPipe(0, 8 * MiB);
        pipe->SetMaximumPageCount(2);
        for (int page = 0; page < 2; ++page) {
            ASSERT_TRUE(pipe->Write(MiB, nullptr));
            pipe->IncreasePageCount();
        }
        ASSERT_TRUE(pipe->IsHighUsage());
        std::atomic<bool> released{false};
        std::thread writer([&] {
            pipe->WaitToLowUsage();
            released = true;
        });
        ASSERT_TRUE(WaitUntil([&] { return WriteWaitSize(*pipe) == 4 * MiB; }));
        if (dataFirst) {
            ASSERT_TRUE(pipe->Read(2 * MiB, nullptr)); // low mark reached, still two pages
        } else {
            ASSERT_TRUE(pipe->Read(MiB, nullptr));
            pipe->DecreasePageCount(); // one page, free space below the low mark
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(released) << (dataFirst ? "data first" : "page first");
        if (dataFirst) {
            pipe->DecreasePageCount();
        } else {
            ASSERT_TRUE(pipe->Read(MiB, nullptr));
        }
        writer.join();
        EXPECT_TRUE(released);
        EXPECT_EQ(pipe->CurrentPageCount(), 1u);
    }
}

TEST(PipeThreads, ReaderStoppingEarlyLetsTheDrainFinishTheWriter) {
    // The reader leaves after a few packets; a second reader drops the rest
    // (null buffers) up to the job's last packet, so the writer is never
    // stuck and no packet is skipped.
    auto pipe = MemoryPipe(0, 0);
    const std::vector<PacketPlan> plan = RandomPlan(4, 200, 500 * 1024, true);
    std::thread writer([&] { WritePlan(*pipe, plan); });
    std::size_t seen = 0;
    std::thread early([&] {
        for (; seen < 5; ++seen) {
            PIPEPACKET_HEADER h{};
            ASSERT_TRUE(ReadHeader(*pipe, &h));
            ASSERT_TRUE(pipe->Read(h.dwSize, nullptr));
        }
    });
    early.join();
    for (;;) {
        PIPEPACKET_HEADER h{};
        ASSERT_TRUE(ReadHeader(*pipe, &h));
        ASSERT_EQ(h.lStatusLong, static_cast<i32>(seen));
        ASSERT_TRUE(pipe->Read(h.dwSize, nullptr));
        ++seen;
        if (h.blJobFinished) {
            break;
        }
    }
    writer.join();
    EXPECT_EQ(seen, plan.size());
    EXPECT_EQ(pipe->DataSize(), 0);
}

TEST(PipeThreads, WriterStoppingEarlyEndsTheReaderAtTheLastPacket) {
    // The writer ends a page part-way with a failure status and the job's
    // last packet; the reader ends there, and a no-wait read then finds
    // nothing instead of waiting.
    for (bool disk : {false, true}) {
        auto pipe = disk ? DiskPipe(0, 0) : MemoryPipe(0, 0);
        std::vector<PacketPlan> plan = {{PIPEPACKET_TYPE_DATA, 70000},
                                        {PIPEPACKET_TYPE_DATA, 0},
                                        {PIPEPACKET_TYPE_EOP, 0},
                                        {PIPEPACKET_TYPE_STATUS, 0}};
        std::thread writer([&] { WritePlan(*pipe, plan); });
        std::string error;
        EXPECT_EQ(ReadAndCheck(*pipe, plan, &error), plan.size()) << error;
        writer.join();
        PIPEPACKET_HEADER h{};
        EXPECT_FALSE(pipe->ReadNoWait(sizeof h, reinterpret_cast<u8*>(&h)));
    }
}

TEST(PipeThreads, FailingTemporaryFileWakesTheWaitingReader) {
    auto pipe = DiskPipe(0, 0);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    auto* oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old;
    lim.rlim_cur = 64 * 1024;
    setrlimit(RLIMIT_FSIZE, &lim);
    std::atomic<int> result{-1};
    std::thread reader([&] {
        std::vector<u8> in(200000);
        result = pipe->Read(static_cast<u32>(in.size()), in.data()) ? 1 : 0;
    });
    const bool waiting = WaitUntil([&] { return ReadWaitSize(*pipe) != 0; });
    const std::vector<u8> out = Pattern(15, 0, 200000);
    const bool written = pipe->Write(static_cast<u32>(out.size()), out.data());
    reader.join();
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_TRUE(waiting);
    EXPECT_FALSE(written);
    EXPECT_EQ(result, 0);
}

TEST(PipeThreads, APayloadTooLargeForThePipeFailsItAndWakesTheReaderWaitingForIt) {
    // The header went in; its payload cannot: the reader waiting for the
    // payload must learn it instead of waiting, or of taking later bytes.
    auto pipe = MemoryPipe(0, 0); // 4 MiB ring at its maximum
    const PIPEPACKET_HEADER h = Header(PIPEPACKET_TYPE_DATA, 5 * MiB, 1);
    ASSERT_TRUE(WriteHeader(*pipe, h));
    PIPEPACKET_HEADER got{};
    ASSERT_TRUE(ReadHeader(*pipe, &got));
    std::atomic<int> result{-1};
    std::thread reader([&] { result = pipe->Read(got.dwSize, nullptr) ? 1 : 0; });
    ASSERT_TRUE(WaitUntil([&] { return ReadWaitSize(*pipe) != 0; }));
    EXPECT_FALSE(pipe->Write(5 * MiB, nullptr));
    reader.join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(pipe->Failed());
    const std::vector<u8> more = Pattern(17, 0, 100);
    EXPECT_FALSE(pipe->Write(100, more.data())); // nothing after the lost payload
}

TEST(PipeThreads, AbortEndsEveryWaitOfBothSides) {
    // A reader waiting for data, a writer waiting for room and a writer
    // waiting for the low mark all return false.
    auto reading = MemoryPipe(0, 0);
    std::atomic<int> readResult{-1};
    std::thread reader([&] { readResult = reading->Read(100, nullptr) ? 1 : 0; });
    ASSERT_TRUE(WaitUntil([&] { return ReadWaitSize(*reading) != 0; }));

    auto writing = MemoryPipe(0, 0);
    ASSERT_TRUE(writing->Write(4 * MiB, nullptr));
    std::atomic<int> writeResult{-1};
    std::thread writer([&] { writeResult = writing->Write(MiB, nullptr) ? 1 : 0; });
    ASSERT_TRUE(WaitUntil([&] { return WriteWaitSize(*writing) != 0; }));

    auto draining = MemoryPipe(0, 0);
    ASSERT_TRUE(draining->Write(3 * MiB, nullptr));
    ASSERT_TRUE(draining->IsHighUsage());
    std::atomic<int> lowResult{-1};
    std::thread low([&] { lowResult = draining->WaitToLowUsage() ? 1 : 0; });
    ASSERT_TRUE(WaitUntil([&] { return WriteWaitSize(*draining) != 0; }));

    reading->Abort();
    writing->Abort();
    draining->Abort();
    reader.join();
    writer.join();
    low.join();
    EXPECT_EQ(readResult, 0);
    EXPECT_EQ(writeResult, 0);
    EXPECT_EQ(lowResult, 0);
    // An aborted pipe hands out nothing more, even bytes it holds.
    EXPECT_FALSE(writing->Read(1, nullptr));
    EXPECT_FALSE(draining->WaitFree(1));
}

TEST(PipeThreads, ANoWaitReadLeavesTheNextReadWaiting) {
    auto pipe = MemoryPipe(0, 0);
    PIPEPACKET_HEADER h{};
    EXPECT_FALSE(pipe->ReadNoWait(sizeof h, reinterpret_cast<u8*>(&h)));
    std::atomic<int> result{-1};
    std::thread reader([&] { result = ReadHeader(*pipe, &h) ? 1 : 0; });
    ASSERT_TRUE(WaitUntil([&] { return ReadWaitSize(*pipe) == static_cast<i64>(sizeof h); }));
    EXPECT_EQ(result, -1);
    ASSERT_TRUE(WriteHeader(*pipe, Header(PIPEPACKET_TYPE_EOP, 0, 7)));
    reader.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(h.lStatusLong, 7);
}

TEST(PipeThreads, AReachedPageLimitHoldsTheWriterAlsoWithRoomToSpare) {
    // Two small pages fill the page limit of 2 but leave the ring above its
    // low mark (2 MiB free of a 4 MiB ring at its maximum): the writer still
    // waits until the reader has taken a page.
    auto pipe = MemoryPipe(0, 0);
    pipe->SetMaximumPageCount(2);
    for (int page = 0; page < 2; ++page) {
        ASSERT_TRUE(pipe->Write(1000, nullptr));
        pipe->IncreasePageCount();
    }
    ASSERT_TRUE(pipe->IsHighUsage());
    std::atomic<bool> released{false};
    std::thread writer([&] {
        EXPECT_TRUE(pipe->WaitToLowUsage());
        released = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return WriteWaitSize(*pipe) != 0; }));
    ASSERT_TRUE(pipe->Read(1000, nullptr)); // the bytes of a page, not yet its end
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(released);
    pipe->DecreasePageCount();
    writer.join();
    EXPECT_TRUE(released);
    EXPECT_EQ(pipe->CurrentPageCount(), 1u);
}

} // namespace
