// The pipe on one thread: sizing, memory threshold, modes, growth, the
// no-wait and discarding reads, page counting, back-pressure that needs no
// wait, enlarging, and a temporary file that cannot be made or written.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "pipe_test_support.h"

using namespace pipetest;

namespace {

// Inputs and expected sizes for one constructor call. The expected values follow one rule: a
// negative request counts as zero, the maximum is raised to at least the minimum, and each is
// rounded to the 2 MiB block strictly above it, so an exact multiple gains a whole block (4 MiB
// becomes 6 MiB) and zero still yields one block. The initial ring is the rounded minimum, but not
// less than two blocks.
struct SizingCase {
    long long min;
    long long max;
    long long minimum; // rounded minimum
    long long maximum; // rounded maximum
    long long ring;    // initial ring size
};

class PipeSizing : public ::testing::TestWithParam<SizingCase> {};

TEST_P(PipeSizing, RoundsToWholeBlocksAndBuildsTheRing) {
    const SizingCase& c = GetParam();
    auto pipe = MemoryPipe(c.min, c.max);
    // The request is kept exactly as passed, even when negative; only the derived sizes are
    // clamped and rounded.
    EXPECT_EQ(pipe->qRequestedMinimum, c.min);
    EXPECT_EQ(pipe->qMinimizeAllocateSize, c.minimum);
    EXPECT_EQ(pipe->qMaximumAllocateSize, c.maximum);
    EXPECT_EQ(pipe->qTotalBufferSize, c.ring);
    EXPECT_EQ(pipe->qFreeSize, c.ring);
    EXPECT_EQ(pipe->qDataSize, 0);
    EXPECT_EQ(pipe->qBlockSize, CExtPipe::kBlockSize);
}

// The third case has its maximum below its minimum: 1 MiB is lifted to 3 MiB, and both then round
// to 4 MiB. In the second and last cases the ring (4 MiB) is larger than the maximum (2 MiB), so
// such a pipe has no room to grow by writing; later tests rely on that.
INSTANTIATE_TEST_SUITE_P(Cases, PipeSizing,
                         ::testing::Values(SizingCase{4 * MiB, 8 * MiB, 6 * MiB, 10 * MiB, 6 * MiB},
                                           SizingCase{0, 0, 2 * MiB, 2 * MiB, 4 * MiB},
                                           SizingCase{3 * MiB, 1 * MiB, 4 * MiB, 4 * MiB, 4 * MiB},
                                           SizingCase{9 * MiB, 30 * MiB, 10 * MiB, 32 * MiB, 10 * MiB},
                                           SizingCase{-5 * MiB, -1, 2 * MiB, 2 * MiB, 4 * MiB}));

// The 64 MiB request is cut to the 7 MiB threshold. Because 7 MiB is not a multiple of the block
// size, the result also shows that the cap is applied after rounding and is not itself rounded.
TEST(PipeSizing, MemoryRingIsCappedByTheThreshold) {
    MemoryItem item;
    item.qwPipeDiskModeHardLimit = 7 * MiB;
    CExtPipe pipe(&item, 1 * MiB, 64 * MiB);
    EXPECT_FALSE(pipe.DiskMode());
    EXPECT_EQ(pipe.qMemoryThreshold, 7 * MiB);
    EXPECT_EQ(pipe.qMaximumAllocateSize, 7 * MiB);
}

// One meminfo text with the expected threshold in bytes. The amounts in the text are in kB, so the
// expected values multiply their sum by 1024 / divider, using integer division.
struct ThresholdCase {
    const char* text;
    u32 divider;
    u64 cap;
    long long expected;
};

class PipeThreshold : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(PipeThreshold, SumsFreeBuffersAndCached) {
    const ThresholdCase& c = GetParam();
    // fmemopen takes a non-const buffer and reads from it directly, so the text is copied into a
    // string that must stay alive until fclose.
    std::string text = c.text;
    FILE* f = fmemopen(text.data(), text.size(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(CExtPipe::ComputeMemoryThreshold(f, c.divider, c.cap), c.expected);
    std::fclose(f);
}

// All bits set, the largest unsigned cap. Read as a signed 64-bit number it would be -1, which is
// why a separate test checks that the result stays positive.
constexpr u64 kNoCap = ~0ull;
// Only MemFree, Buffers and Cached count: 1000 + 200 + 3000 = 4200 kB. MemAvailable and SwapCached
// are decoys; a parser that looked for "Cached:" anywhere in a line would wrongly add 7777.
constexpr const char* kMeminfo = "MemTotal:       16000 kB\n"
                                 "MemFree:         1000 kB\n"
                                 "MemAvailable:    9000 kB\n"
                                 "Buffers:          200 kB\n"
                                 "Cached:          3000 kB\n"
                                 "SwapCached:      7777 kB\n";

// The division comes before the multiplication, so divider 3 gives 341 * 4200 = 1432200 and not
// 1024 * 4200 / 3 = 1433600. The lines may come in a different order, and Buffers and Cached may
// be absent. Without MemFree the sum is not used at all: 5 + 6 kB at divider 2 would give 5632,
// yet the cap of 12345 is expected.
INSTANTIATE_TEST_SUITE_P(Cases, PipeThreshold,
                         ::testing::Values(ThresholdCase{kMeminfo, 2, kNoCap, 512LL * 4200},
                                           ThresholdCase{kMeminfo, 4, kNoCap, 256LL * 4200},
                                           ThresholdCase{kMeminfo, 3, kNoCap, 341LL * 4200}, // 1024 / 3 first
                                           ThresholdCase{kMeminfo, 0, kNoCap,
                                                         1024LL * 4200}, // no divider: all of it
                                           ThresholdCase{kMeminfo, 2, 1000000, 1000000}, // the cap applies
                                           ThresholdCase{kMeminfo, 2000, kNoCap, 0},     // 1024 / 2000 = 0
                                           ThresholdCase{"Cached: 30 kB\nBuffers: 2 kB\nMemFree: 100 kB\n", 1,
                                                         kNoCap, 1024LL * 132},
                                           ThresholdCase{"MemFree: 100 kB\n", 2, kNoCap, 512LL * 100},
                                           ThresholdCase{"Buffers: 5 kB\nCached: 6 kB\n", 2, 12345, 12345},
                                           ThresholdCase{"", 2, 5 * MiB, 5 * MiB},
                                           ThresholdCase{"MemFree: 100 kB\n", 2, kNoCap >> 1, 512LL * 100}));

// With no file to read, the cap alone decides. The result is signed, so an all-ones cap must be
// limited before conversion or it would turn negative.
TEST(PipeThreshold, NoFileLetsTheCapApplyAndHugeCapsStayPositive) {
    EXPECT_EQ(CExtPipe::ComputeMemoryThreshold(nullptr, 2, 3 * MiB), 3 * MiB);
    EXPECT_GT(CExtPipe::ComputeMemoryThreshold(nullptr, 2, kNoCap), 0);
}

// In file mode the whole file acts as a single block, so block size, minimum and maximum are all
// equal: the requested 8 MiB rounds up to 10 MiB. There is no list of memory blocks, hence the
// null head.
TEST(PipeModes, SmallThresholdMakesATemporaryFileOfTheMaximum) {
    auto pipe = DiskPipe(4 * MiB, 8 * MiB);
    EXPECT_NE(pipe->pMappingFile, nullptr);
    EXPECT_EQ(pipe->pHeadBlock, nullptr);
    EXPECT_EQ(pipe->qTotalBufferSize, 10 * MiB);
    EXPECT_EQ(pipe->qBlockSize, 10 * MiB);
    EXPECT_EQ(pipe->qMinimizeAllocateSize, 10 * MiB);
    EXPECT_EQ(pipe->qMaximumAllocateSize, 10 * MiB);
}

// Usage is high when the space still obtainable is below the minimum. A file pipe's minimum equals
// its full capacity and it cannot grow, so a single stored byte is enough to make it high, and
// reading that byte makes it low again.
TEST(PipeModes, DiskPipeIsHighWheneverItHoldsData) {
    auto pipe = DiskPipe(0, 0);
    EXPECT_FALSE(pipe->IsHighUsage());
    pipe->WaitToLowUsage(); // empty: returns at once
    u8 b = 1;
    ASSERT_TRUE(pipe->Write(1, &b));
    EXPECT_TRUE(pipe->IsHighUsage());
    ASSERT_TRUE(pipe->Read(1, &b));
    EXPECT_FALSE(pipe->IsHighUsage());
}

// Writes and reads pieces that cross the ring's end several times.
void RoundTripAcrossTheRingEnd(CExtPipe& pipe) {
    // 1.5 MiB plus an odd 17 bytes makes the split at the ring's end fall at a different place on
    // each crossing. Twelve rounds move 18874572 bytes, which passes the end of a 4 MiB ring four
    // times and of a 2 MiB file nine times. A chunk fits in either pipe, and each round empties
    // the pipe, so no call has to wait on this single thread.
    const std::size_t chunk = 3 * MiB / 2 + 17;
    u64 written = 0;
    u64 read = 0;
    for (int round = 0; round < 12; ++round) {
        std::vector<u8> out = Pattern(5, written, chunk);
        ASSERT_TRUE(pipe.Write(static_cast<u32>(chunk), out.data()));
        written += chunk;
        std::vector<u8> in(chunk);
        ASSERT_TRUE(pipe.Read(static_cast<u32>(chunk), in.data()));
        // A failed ASSERT leaves only this helper, not the test that called it, so the caller's
        // later checks still run.
        ASSERT_EQ(FirstMismatch(in, 5, read), -1) << "round " << round;
        read += chunk;
    }
    // An emptied pipe must have its entire size free again; a difference would mean the two
    // counters drifted apart while wrapping.
    EXPECT_EQ(pipe.DataSize(), 0);
    EXPECT_EQ(pipe.FreeSize(), pipe.TotalBufferSize());
}

TEST(PipeModes, BytesSurviveTheRingEndInMemory) {
    auto pipe = MemoryPipe(0, 0);
    RoundTripAcrossTheRingEnd(*pipe);
    EXPECT_EQ(pipe->TotalBufferSize(), 4 * MiB); // nothing grew
}

TEST(PipeModes, BytesSurviveTheRingEndInAFile) {
    auto pipe = DiskPipe(0, 0);
    RoundTripAcrossTheRingEnd(*pipe);
}

TEST(PipePackets, EveryTypeRoundTripsWithItsPayload) {
    for (bool disk : {false, true}) {
        auto pipe = disk ? DiskPipe(0, 0) : MemoryPipe(0, 0);
        PIPEPACKET_PAGEINFO info{};
        info.dwImageWidth = 2480;
        info.dwImageHeight = 3508;
        info.dwImageSize = 2480u * 3508u * 3u;
        info.wJpegDRI = 0x1234;
        info.dwBytesPerLine = 7440;
        info.dwImageType = IMAGETYPE_COLOR24 | IMAGETYPE_INFRARED;
        // The two tables get different contents, one rising and one falling, so swapped or shifted
        // tables would show in the comparison.
        for (u32 i = 0; i < kPipeQuantTableSize; ++i) {
            info.QuantTableLuma[i] = static_cast<u8>(i + 1);
            info.QuantTableChroma[i] = static_cast<u8>(200 - i);
        }
        PIPEPACKET_MICR micr{};
        micr.Record.qwRecordNo = 0x0102030405060708ull;
        micr.Record.dwFontType = 2;
        std::snprintf(micr.szCharacters, sizeof micr.szCharacters, "A012345678A 1234567890C");
        const std::vector<u8> image = Pattern(9, 0, 5000);

        struct Sent {
            PIPEPACKET_HEADER header;
            std::vector<u8> payload;
        };
        std::vector<Sent> sent;
        // The header is taken by value and its size set from the payload, so the stored size and
        // the bytes agree by construction. The payload is copied as well. A null pointer with
        // length 0 gives an empty vector.
        auto add = [&](PIPEPACKET_HEADER h, const void* p, std::size_t n) {
            h.dwSize = static_cast<u32>(n);
            sent.push_back({h, std::vector<u8>(static_cast<const u8*>(p), static_cast<const u8*>(p) + n)});
        };
        PIPEPACKET_HEADER h{};
        h.bMediaStatus = 0x41;
        h.dwEffectiveSize = 4000;
        h.blLastOfPage = 1;
        add(h, image.data(), image.size());
        h = Header(PIPEPACKET_TYPE_DATA, 0, -3101); // an empty data packet carrying a status
        add(h, nullptr, 0);
        add(Header(PIPEPACKET_TYPE_PAGE_INFO, 0), &info, sizeof info);
        add(Header(PIPEPACKET_TYPE_MICR, 0), &micr, sizeof micr);
        for (u32 type : {PIPEPACKET_TYPE_EOP_EOF, PIPEPACKET_TYPE_EOP_EOS, PIPEPACKET_TYPE_EOP}) {
            h = Header(type, 0);
            h.lMessageStatusLong = PIPEPACKET_MESSAGE_BLANK_PAGE;
            add(h, nullptr, 0);
        }
        add(Header(0x55, 0), image.data(), 33); // a type no stage knows
        h = Header(PIPEPACKET_TYPE_STATUS, 0, -2010);
        h.lMessageStatusLong = PIPEPACKET_MESSAGE_SKEW;
        h.blJobFinished = 1;
        add(h, nullptr, 0);

        // All nine packets are written before the first is read, so headers and payloads lie back
        // to back. One wrong length would shift every packet after it. Empty payloads also pass
        // through Write with size 0, which must succeed even if the data pointer is null.
        for (const Sent& s : sent) {
            ASSERT_TRUE(WriteHeader(*pipe, s.header));
            ASSERT_TRUE(pipe->Write(static_cast<u32>(s.payload.size()), s.payload.data()));
        }
        for (const Sent& s : sent) {
            PIPEPACKET_HEADER got{};
            ASSERT_TRUE(ReadHeader(*pipe, &got));
            // The whole header is compared byte for byte, so fields that a packet leaves at zero
            // are checked too.
            EXPECT_EQ(std::memcmp(&got, &s.header, sizeof got), 0) << "type " << s.header.dwType;
            EXPECT_TRUE(IsValidPipePacketHeader(got, 1 << 20)) << "type " << got.dwType;
            // The buffer is sized from the header just read, as a real reader has to do; the type
            // alone does not tell how long a data packet is.
            std::vector<u8> payload(got.dwSize);
            ASSERT_TRUE(pipe->Read(got.dwSize, payload.data()));
            EXPECT_EQ(payload, s.payload) << "type " << s.header.dwType;
        }
        EXPECT_EQ(pipe->DataSize(), 0) << (disk ? "disk" : "memory");
    }
}

// One header and whether it should be accepted when the largest allowed payload is 0x10000 bytes.
struct HeaderCase {
    u32 type;
    u32 size;
    u32 effective;
    bool valid;
};

class PipePacketCheck : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(PipePacketCheck, SizesMatchTheType) {
    const HeaderCase& c = GetParam();
    PIPEPACKET_HEADER h = Header(c.type, c.size);
    h.dwEffectiveSize = c.effective;
    EXPECT_EQ(IsValidPipePacketHeader(h, 0x10000), c.valid);
}

// Data may be as large as the limit, inclusive, and its effective size may not exceed its size (11
// of 10 is refused). Page info and MICR need their exact sizes, 150 and 104. The end-of-page types
// and status must carry no payload. Types without a rule of their own, such as 5 or 0x80000000,
// are accepted with a payload up to the limit, so a reader can skip them by size.
INSTANTIATE_TEST_SUITE_P(
    Cases, PipePacketCheck,
    ::testing::Values(
        HeaderCase{PIPEPACKET_TYPE_DATA, 0, 0, true}, HeaderCase{PIPEPACKET_TYPE_DATA, 0x10000, 0x8000, true},
        HeaderCase{PIPEPACKET_TYPE_DATA, 0x10001, 0, false}, HeaderCase{PIPEPACKET_TYPE_DATA, 10, 11, false},
        HeaderCase{PIPEPACKET_TYPE_PAGE_INFO, 150, 0, true},
        HeaderCase{PIPEPACKET_TYPE_PAGE_INFO, 151, 0, false},
        HeaderCase{PIPEPACKET_TYPE_PAGE_INFO, 149, 0, false}, HeaderCase{PIPEPACKET_TYPE_MICR, 104, 0, true},
        HeaderCase{PIPEPACKET_TYPE_MICR, 150, 0, false}, HeaderCase{PIPEPACKET_TYPE_EOP_EOF, 0, 0, true},
        HeaderCase{PIPEPACKET_TYPE_EOP_EOS, 1, 0, false}, HeaderCase{PIPEPACKET_TYPE_EOP, 4, 0, false},
        HeaderCase{PIPEPACKET_TYPE_STATUS, 28, 0, false}, HeaderCase{5, 77, 0, true},
        HeaderCase{0x80000000u, 0x10000, 0, true}));

TEST(PipeRead, NullBufferDiscardsExactlyTheSize) {
    auto pipe = MemoryPipe(0, 0);
    const std::vector<u8> out = Pattern(3, 0, 1000);
    ASSERT_TRUE(pipe->Write(1000, out.data()));
    ASSERT_TRUE(pipe->Read(300, nullptr));
    EXPECT_EQ(pipe->DataSize(), 700);
    std::vector<u8> in(700);
    ASSERT_TRUE(pipe->Read(700, in.data()));
    // The comparison starts at pattern position 300: the bytes left must be the ones right after
    // those discarded.
    EXPECT_EQ(FirstMismatch(in, 3, 300), -1);
}

// 27 bytes are too few for a header. The read must be all or nothing, because taking part of a
// header would leave the next read starting in its middle. The final read proves that both the
// count and the read position were left alone.
TEST(PipeRead, NoWaitReadOfAHeaderFromTooFewBytesTakesNothing) {
    for (bool disk : {false, true}) {
        auto pipe = disk ? DiskPipe(0, 0) : MemoryPipe(0, 0);
        const std::vector<u8> out = Pattern(4, 0, 27);
        ASSERT_TRUE(pipe->Write(27, out.data()));
        PIPEPACKET_HEADER h{};
        EXPECT_FALSE(pipe->ReadNoWait(sizeof h, reinterpret_cast<u8*>(&h)));
        EXPECT_EQ(pipe->DataSize(), 27);
        std::vector<u8> in(27);
        ASSERT_TRUE(pipe->Read(27, in.data()));
        EXPECT_EQ(FirstMismatch(in, 4, 0), -1);
    }
}

TEST(PipeWrite, NullBufferAdvancesTheWritePosition) {
    auto pipe = MemoryPipe(0, 0);
    const std::vector<u8> a = Pattern(6, 0, 10);
    ASSERT_TRUE(pipe->Write(10, a.data()));
    // No bytes are supplied, so the content of this gap is unspecified. The test therefore skips
    // it with a discarding read and compares only the 10 bytes that follow.
    ASSERT_TRUE(pipe->Write(500, nullptr));
    ASSERT_TRUE(pipe->Write(10, a.data()));
    EXPECT_EQ(pipe->DataSize(), 520);
    std::vector<u8> in(10);
    ASSERT_TRUE(pipe->Read(10, in.data()));
    ASSERT_TRUE(pipe->Read(500, nullptr));
    ASSERT_TRUE(pipe->Read(10, in.data()));
    EXPECT_EQ(FirstMismatch(in, 6, 0), -1);
}

// Nothing is read while writing, so room can come only from growth. The odd chunk size makes
// writes straddle block borders.
TEST(PipeWrite, WriterFarAheadGrowsTheRingUpToTheMaximum) {
    auto pipe = MemoryPipe(0, 20 * MiB); // ring 4 MiB, maximum 22 MiB
    const std::size_t chunk = 700 * 1024 + 3;
    u64 written = 0;
    // Stops before the maximum would be exceeded, since a write with no room and no reader could
    // not finish. 32 chunks of 716803 bytes fit, 22937696 in total.
    while (written + chunk <= 22 * MiB) {
        std::vector<u8> out = Pattern(7, written, chunk);
        ASSERT_TRUE(pipe->Write(static_cast<u32>(chunk), out.data()));
        written += chunk;
    }
    // Taken together, the three size checks leave one possible answer: the only multiple of 2 MiB
    // that is at least 22937696 and at most 22 MiB is 22 MiB itself.
    EXPECT_GE(pipe->TotalBufferSize(), static_cast<i64>(written));
    EXPECT_LE(pipe->TotalBufferSize(), 22 * MiB);
    EXPECT_EQ(pipe->TotalBufferSize() % CExtPipe::kBlockSize, 0);
    std::vector<u8> in(written);
    ASSERT_TRUE(pipe->Read(static_cast<u32>(written), in.data()));
    EXPECT_EQ(FirstMismatch(in, 7, 0), -1);
}

TEST(PipeWrite, GrowthKeepsUnreadBytesInOrderWhenTheWriterNearsTheReader) {
    // The reader sits inside the block after the writer's: growth must put
    // the new block between them, never inside unread bytes.
    auto pipe = MemoryPipe(0, 12 * MiB); // ring 4 MiB of two blocks
    u64 written = 0;
    u64 read = 0;
    auto write = [&](std::size_t n) {
        std::vector<u8> out = Pattern(8, written, n);
        ASSERT_TRUE(pipe->Write(static_cast<u32>(n), out.data()));
        written += n;
    };
    auto check = [&](std::size_t n) {
        std::vector<u8> in(n);
        ASSERT_TRUE(pipe->Read(static_cast<u32>(n), in.data()));
        ASSERT_EQ(FirstMismatch(in, 8, read), -1) << "at " << read;
        read += n;
    };
    write(3 * MiB);     // writer in block 2 at 1 MiB
    check(5 * MiB / 2); // reader in block 2 at 0.5 MiB
    write(3 * MiB / 2); // writer wraps to block 1 at 0.5 MiB; reader's block follows
    write(3 * MiB);     // does not fit before the reader's block: grows
    // Unread data was 0.5 MiB, then 2, then 5 after the growing write; this brings it to 10 MiB,
    // still below the rounded maximum of 14 MiB, so the write finishes without a reader.
    write(5 * MiB);
    EXPECT_GT(pipe->TotalBufferSize(), 4 * MiB);
    // Reads the remaining 12.5 - 2.5 = 10 MiB in one call, across old and newly inserted blocks. A
    // block linked in at the wrong place would show as a mismatch at its border.
    check(static_cast<std::size_t>(written - read));
}

TEST(PipeWrite, MoreThanThePipeCanEverHoldFailsAtOnceAndEndsThePipe) {
    // A packet whose payload is lost must not be followed by later bytes
    // the reader would take for that payload.
    auto memory = MemoryPipe(0, 0); // ring 4 MiB, no growth
    ASSERT_TRUE(memory->Write(10, nullptr));
    // One byte more than the entire ring: even a fully drained pipe could not take it, so waiting
    // would be pointless and the call must fail at once.
    EXPECT_FALSE(memory->Write(4 * MiB + 1, nullptr));
    EXPECT_TRUE(memory->Failed());
    // There is room for this byte, but the failure is permanent for writers.
    EXPECT_FALSE(memory->Write(1, nullptr));
    EXPECT_TRUE(memory->Read(10, nullptr)); // what came before stays
    // The pipe is empty and has ended, so the read must fail; waiting here would hang the test.
    EXPECT_FALSE(memory->Read(1, nullptr));
    auto disk = DiskPipe(0, 0); // a 2 MiB file
    // The same limit holds for readers: a request larger than the file could not be met by any
    // amount of writing, and it ends the pipe too.
    EXPECT_FALSE(disk->Read(2 * MiB + 1, nullptr));
    EXPECT_TRUE(disk->Failed());
    auto disk2 = DiskPipe(0, 0);
    // Filling the pipe to its exact capacity is allowed; only a larger single request is refused,
    // and that refusal leaves the stored bytes counted as before.
    EXPECT_TRUE(disk2->Write(2 * MiB, nullptr));
    EXPECT_EQ(disk2->DataSize(), 2 * MiB);
    EXPECT_FALSE(disk2->Write(2 * MiB + 1, nullptr));
    EXPECT_EQ(disk2->DataSize(), 2 * MiB);
}

// The writer and the reader count pages separately, so a decrease may arrive before its matching
// increase. The reported count stays at 0, but the debt is remembered: the next increase cancels
// it and does not show a page that is already gone.
TEST(PipePages, CountNeverFallsBelowZeroAndLimitsUsage) {
    auto pipe = MemoryPipe(0, 20 * MiB);
    pipe->DecreasePageCount(); // the reader took a page the writer has not counted yet
    EXPECT_EQ(pipe->CurrentPageCount(), 0u);
    pipe->IncreasePageCount(); // ... which it counts now
    EXPECT_EQ(pipe->CurrentPageCount(), 0u);
    pipe->SetMaximumPageCount(2);
    // Usage turns high when the count reaches the maximum, not when it passes it: 1 of 2 is low, 2
    // of 2 is high. The pipe holds no bytes here, so the page count alone makes the difference.
    pipe->IncreasePageCount();
    EXPECT_FALSE(pipe->IsHighUsage());
    pipe->IncreasePageCount();
    EXPECT_TRUE(pipe->IsHighUsage());
    pipe->DecreasePageCount();
    EXPECT_FALSE(pipe->IsHighUsage());
    pipe->WaitToLowUsage(); // free space at the low mark: returns at once
}

TEST(PipeUsage, HighWhenTheObtainableSpaceIsBelowTheMinimum) {
    auto pipe = MemoryPipe(4 * MiB, 8 * MiB);   // minimum 6, maximum 10, ring 6 MiB
    ASSERT_TRUE(pipe->Write(4 * MiB, nullptr)); // 2 free + 4 still to grow = 6
    EXPECT_FALSE(pipe->IsHighUsage());
    // One byte more leaves 6 MiB - 1 obtainable. The comparison is strict: exactly the minimum
    // still counts as low.
    ASSERT_TRUE(pipe->Write(1, nullptr));
    EXPECT_TRUE(pipe->IsHighUsage());
}

TEST(PipeEnlarge, AddsABlockBeyondTheMaximum) {
    auto pipe = MemoryPipe(0, 0); // maximum 2 MiB, ring 4 MiB
    ASSERT_TRUE(pipe->Write(3 * MiB, nullptr));
    // Only 1 MiB of the 4 MiB ring is free and writing cannot grow it, so 2 MiB do not fit. After
    // the extra block 3 MiB are free.
    EXPECT_TRUE(pipe->IsBufferFull(2 * MiB));
    ASSERT_TRUE(pipe->EnlargeBuffer(2 * MiB));
    EXPECT_EQ(pipe->TotalBufferSize(), 6 * MiB);
    EXPECT_FALSE(pipe->IsBufferFull(2 * MiB));
    // A file pipe has a fixed size, so enlarging it is refused.
    EXPECT_FALSE(DiskPipe(0, 0)->EnlargeBuffer(1));
}

// Here one block holds the writer's position and, after it, unread bytes. New space has to open
// between the two; a block added simply after this one would put the gap inside the unread data.
TEST(PipeEnlarge, KeepsTheBytesWhenTheWriterIsBehindTheReaderInOneBlock) {
    auto pipe = MemoryPipe(0, 0); // two blocks, no growth by writing
    u64 written = 0;
    u64 read = 0;
    auto write = [&](std::size_t n) {
        std::vector<u8> out = Pattern(10, written, n);
        ASSERT_TRUE(pipe->Write(static_cast<u32>(n), out.data()));
        written += n;
    };
    write(3 * MiB);
    ASSERT_TRUE(pipe->Read(3 * MiB, nullptr));
    read = 3 * MiB;
    write(7 * MiB / 2); // writer in block 2 at 0.5 MiB, reader there at 1 MiB
    // Guards the setup: if block size or initial ring changed, the positions would differ and the
    // test would no longer cover this case.
    ASSERT_EQ(pipe->pWriteBlock, pipe->pReadBlock);
    ASSERT_LT(pipe->qWriteOffset, pipe->qReadOffset);
    ASSERT_TRUE(pipe->EnlargeBuffer(1));
    EXPECT_EQ(pipe->TotalBufferSize(), 6 * MiB);
    // Half a MiB was free before (4 - 3.5), and the new block adds 2 MiB.
    EXPECT_EQ(pipe->FreeSize(), 5 * MiB / 2);
    write(5 * MiB / 2);                  // fills the ring exactly
    // In a full ring the writer stands exactly where the reader does, just as in an empty one, so
    // the offsets alone cannot tell the cases apart. Treating it as empty would lose or reorder
    // the 6 MiB held.
    ASSERT_TRUE(pipe->EnlargeBuffer(1)); // full, both positions in one block
    write(2 * MiB);
    // 11 MiB written less the 3 MiB discarded leaves 8 MiB, the full size of the twice enlarged
    // ring.
    std::vector<u8> in(written - read);
    ASSERT_TRUE(pipe->Read(static_cast<u32>(in.size()), in.data()));
    EXPECT_EQ(FirstMismatch(in, 10, read), -1);
}

TEST(PipeTempFile, ACreationFailureIsAnAllocationFailure) {
    const char* old = std::getenv("TMPDIR");
    // The value is copied because setenv may invalidate the pointer getenv returned; afterwards
    // the old pointer is used only to tell whether the variable was set.
    std::string saved = old != nullptr ? old : "";
    setenv("TMPDIR", "/nonexistent-folder-of-the-pipe-test", 1);
    DiskItem item;
    // The checks up to the restore are EXPECT, which does not leave the test on failure, so the
    // changed environment is not passed on to later tests.
    EXPECT_THROW({ CExtPipe pipe(&item, 0, 0); }, std::bad_alloc);
    MemoryItem memory;
    EXPECT_NO_THROW({ CExtPipe pipe(&memory, 0, 0); }); // memory pipes need no file
    if (old != nullptr) {
        setenv("TMPDIR", saved.c_str(), 1);
    } else {
        // A variable that was not set before is removed again, since an empty value is not the
        // same as an absent one.
        unsetenv("TMPDIR");
    }
}

TEST(PipeTempFile, FileHasNoNameAndIsPrivate) {
    auto pipe = DiskPipe(0, 0);
    const int fd = fileno(pipe->pMappingFile);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    // A link count of 0 means the open file has no directory entry, so its space is released once
    // it is closed, even if the process dies. The mode check below requires that group and others
    // have no permission bits.
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(st.st_mode & 0077, 0u);
}

// A file-size limit makes the temporary file's writes fail.
class FileSizeLimit {
public:
    // Exceeding the limit raises SIGXFSZ, which by default kills the process. The signal is
    // ignored before the limit is lowered, so a write past it fails with an error instead. Only
    // the soft limit changes, because an unprivileged process could not raise the hard limit
    // again.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim = old_;
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    // Undone in reverse order: the limit is lifted first, so there is no moment with a low limit
    // and the default signal action. Both settings are process-wide, so an object of this class
    // should live only around the writes it is meant to affect.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit old_{};
    void (*oldHandler_)(int) = nullptr;
};

TEST(PipeTempFile, AFailedWriteIsReportedAndEndsThePipe) {
    auto pipe = DiskPipe(0, 0);
    // Two writes of 614400 bytes make 1228800, which fits the 2 MiB file but passes the 1 MiB
    // limit. The second can therefore fail only because of the limit, not for lack of space in the
    // pipe.
    const std::vector<u8> out = Pattern(11, 0, 600 * 1024);
    {
        // The limit starts after the pipe has made its file and ends with this scope, so the later
        // calls run without it.
        FileSizeLimit limit(1 * MiB);
        ASSERT_TRUE(pipe->Write(static_cast<u32>(out.size()), out.data()));
        EXPECT_FALSE(pipe->Write(static_cast<u32>(out.size()), out.data())); // would pass 1 MiB
    }
    // Part of the second write may have reached the file before the limit stopped it; those bytes
    // must not be counted as data.
    EXPECT_EQ(pipe->DataSize(), static_cast<i64>(out.size())); // the good write stays
    std::vector<u8> in(out.size());
    ASSERT_TRUE(pipe->Read(static_cast<u32>(in.size()), in.data()));
    EXPECT_EQ(FirstMismatch(in, 11, 0), -1);
    EXPECT_FALSE(pipe->Read(1, in.data())); // nothing will come: no wait
    // The limit is gone and the pipe is empty, so this write fails only because the earlier
    // failure ended the pipe for good.
    EXPECT_FALSE(pipe->Write(1, out.data()));
}

} // namespace
