/*
 * Checks how buffers and records for compressed segment data are created, grown, closed and freed,
 * and that a used codec state can be brought back to its initial form. A buffer has JPG_ECS_SLACK
 * zero bytes behind its capacity, a record owns one such buffer, and records are chained through
 * pNext from the head that a codec state holds. Closing a record cuts its buffer to the bytes used
 * and appends a new one. The tests count memory from their start and expect none in use once
 * everything is freed, so a leak on a refused call shows up too.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "JPGEncoder.h"
#include "JPGInfoSettings.h"
#include "imagelib_test_util.h"

namespace {

using imagelib_test::Accounting;

// The range excludes to. A failed ASSERT leaves only this helper, and the calling test goes on.
void ExpectZero(const u8* data, long from, long to, const char* what) {
    for (long i = from; i < to; ++i) {
        ASSERT_EQ(data[i], 0) << what << " at " << i;
    }
}

// A buffer is kept while its free space exceeds the growth step, otherwise it grows by that step.
// 16 free bytes against a step of 15 keep the pointer, while 9 in use leave 7 free against 32, so
// the capacity becomes 16 + 32 = 48.
TEST(ImagelibSegmentBuffer, NewGrownAndKeptBuffers) {
    Accounting accounting;
    long capacity = 0;
    u8* data = jpgAllocateECSData(nullptr, 0, &capacity, 16, 32);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(capacity, 16);
    ExpectZero(data, 0, 16 + JPG_ECS_SLACK, "new buffer");
    // More free space than the growth step: the same buffer.
    EXPECT_EQ(jpgAllocateECSData(data, 0, &capacity, 16, 15), data);
    EXPECT_EQ(capacity, 16);
    for (int i = 0; i < 10; ++i) {
        data[i] = static_cast<u8>(0xA0 + i);
    }
    // Nine bytes written and the tenth being filled: all ten move over.
    u8* grown = jpgAllocateECSData(data, 9, &capacity, 16, 32);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(capacity, 48);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(grown[i], 0xA0 + i) << i;
    }
    ExpectZero(grown, 10, 48 + JPG_ECS_SLACK, "grown buffer");
    // Only the grown buffer is freed here. The count can reach 0 only if growing has already
    // released the old one, so data must not be used any more.
    FreeMemoryInternal(grown);
    EXPECT_EQ(MemoryUsage_Current(), 0u);
}

TEST(ImagelibSegmentBuffer, OversizeAndInconsistentRequestsAreRefused) {
    Accounting accounting;
    long capacity = 0;
    u8* data = jpgAllocateECSData(nullptr, 0, &capacity, 16, 32);
    ASSERT_NE(data, nullptr);
    // A mark to show that refused requests neither free nor change the buffer.
    data[3] = 0x77;
    // The first row has 50 bytes free and asks for a step of 100, which would end 90 above the
    // limit. The buffer really has 16 bytes, so the refusal must come before anything is copied by
    // the claimed sizes.
    struct Case {
        const char* what;
        long inUse, capacity, growStep;
    } cases[] = {
        {"beyond the 32-bit capacity", JPG_ECS_MAX_CAPACITY - 60, JPG_ECS_MAX_CAPACITY - 10, 100},
        {"bytes in use beyond the capacity", 17, 16, 32},
        {"negative bytes in use", -1, 16, 32},
    };
    for (const Case& c : cases) {
        // A copy, so that the check below can see whether a refused call altered the capacity.
        long cap = c.capacity;
        EXPECT_EQ(jpgAllocateECSData(data, c.inUse, &cap, 16, c.growStep), nullptr) << c.what;
        EXPECT_EQ(cap, c.capacity) << c.what;
    }
    EXPECT_EQ(data[3], 0x77); // the old buffer is untouched and still ours
    long fresh = 0;
    EXPECT_EQ(jpgAllocateECSData(nullptr, 0, &fresh, -1, 32), nullptr);
    EXPECT_EQ(jpgAllocateECSData(nullptr, 0, &fresh, JPG_ECS_MAX_CAPACITY + 1, 32), nullptr);
    EXPECT_EQ(fresh, 0);
    EXPECT_EQ(jpgAllocateECSData(nullptr, 0, nullptr, 16, 32), nullptr);
    FreeMemoryInternal(data);
    EXPECT_EQ(MemoryUsage_Current(), 0u);
}

TEST(ImagelibSegmentRecords, FirstRecordIsCountedAndZeroed) {
    Accounting accounting;
    i32 count = 0;
    JPGECSRecord* record = jpgAllocateFirstECS(&count, 100, 50);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(record->nSize, 100);
    EXPECT_EQ(record->nBytePos, 0);
    EXPECT_EQ(record->nBitPos, 0);
    EXPECT_EQ(record->nMCUCount, 0);
    EXPECT_EQ(record->Block[3].nBlockCount, 0);
    EXPECT_EQ(record->nDCPred[2], 0);
    EXPECT_EQ(record->pNext, nullptr);
    ExpectZero(record->pData, 0, 100 + JPG_ECS_SLACK, "first record");
    // A negative count is refused and left alone, not raised to 0.
    i32 negative = -1;
    EXPECT_EQ(jpgAllocateFirstECS(&negative, 100, 50), nullptr);
    EXPECT_EQ(negative, -1);
    EXPECT_EQ(jpgAllocateFirstECS(nullptr, 100, 50), nullptr);
    jpgFreeECS(record);
    EXPECT_EQ(MemoryUsage_Current(), 0u);
}

// Follows one chain through the ways of ending a segment. The byte and bit positions passed in
// decide the final size of the current record and are set to 0 for the next one.
TEST(ImagelibSegmentRecords, ClosingASegmentTrimsItAndAppendsTheNext) {
    Accounting accounting;
    i32 count = 0;
    JPGECSRecord* first = jpgAllocateECS(&count, nullptr, nullptr, nullptr, 200, 64);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(count, 1);
    // Still empty: the same record.
    i32 bytePos = 0;
    i32 bitPos = 0;
    EXPECT_EQ(jpgAllocateECS(&count, first, &bytePos, &bitPos, 200, 64), first);
    EXPECT_EQ(count, 1);
    for (int i = 0; i <= 100; ++i) {
        first->pData[i] = static_cast<u8>(i + 1);
    }
    // Bit position 3 means byte 100 is partly filled and has to be kept, so the closed size is
    // 101. Had the bit position been 0, nothing of that byte would be in use.
    bytePos = 100;
    bitPos = 3;
    JPGECSRecord* second = jpgAllocateECS(&count, first, &bytePos, &bitPos, 200, 64);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(first->nSize, 101);
    EXPECT_EQ(first->pNext, second);
    EXPECT_EQ(bytePos, 0);
    EXPECT_EQ(bitPos, 0);
    for (int i = 0; i <= 100; ++i) {
        ASSERT_EQ(first->pData[i], i + 1) << i;
    }
    ExpectZero(first->pData, 101, 101 + JPG_ECS_SLACK, "slack of a closed segment");
    // Without a bit position the size is the byte position.
    second->pData[0] = 0xFF;
    second->pData[1] = 0xD0;
    bytePos = 2;
    JPGECSRecord* third = jpgAllocateECS(&count, second, &bytePos, nullptr, 200, 64);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(second->nSize, 2);
    ExpectZero(second->pData, 2, 2 + JPG_ECS_SLACK, "slack of a closed segment");
    // Without a byte position a record is only appended.
    JPGECSRecord* fourth = jpgAllocateECS(&count, third, nullptr, nullptr, 8, 8);
    ASSERT_NE(fourth, nullptr);
    EXPECT_EQ(third->pNext, fourth);
    EXPECT_EQ(third->nSize, 200);
    EXPECT_EQ(count, 4);
    // Positions beyond the record's buffer change nothing.
    bytePos = 8;
    bitPos = 1;
    // Byte position 8 with a bit begun needs a ninth byte, but the record has 8. The call fails
    // before it changes size, positions or count.
    EXPECT_EQ(jpgAllocateECS(&count, fourth, &bytePos, &bitPos, 8, 8), nullptr);
    EXPECT_EQ(fourth->nSize, 8);
    EXPECT_EQ(bytePos, 8);
    EXPECT_EQ(count, 4);
    // Freeing the first record frees all four through pNext.
    jpgFreeECS(first);
    EXPECT_EQ(MemoryUsage_Current(), 0u);
}

// Fills the state with tables, two segments, two buffers and changed fields, then expects a reset
// to free all of it and restore the starting values. Zeroing alone would not do, since the MCU
// size starts at 8 and the table selectors at 255.
TEST(ImagelibCodecState, ResetEmptiesTheStateAndFreesWhatItOwns) {
    Accounting accounting;
    JPGCodecState* state = jpgCreateCodecState();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->nMCUWidth, 8);
    EXPECT_EQ(state->nMCUHeight, 8);
    EXPECT_EQ(state->byQuantSel[3], 255);
    EXPECT_EQ(state->pFirstECS, nullptr);

    JPGQuantTable* quant = nullptr;
    JPGHuffTable* huff = nullptr;
    for (long id = 0; id < JPG_MAX_TABLES; ++id) {
        ASSERT_EQ(jpgPrepareQuantTb(state, id, &quant), 1);
        ASSERT_EQ(jpgPrepareHuffTb(state, JPG_HUFF_DC, id, &huff), 1);
        ASSERT_EQ(jpgPrepareHuffTb(state, JPG_HUFF_AC, id, &huff), 1);
    }
    state->pFirstECS = jpgAllocateFirstECS(&state->nStripCount, 32, 32);
    state->pCurrentECS = jpgAllocateECS(&state->nStripCount, state->pFirstECS, nullptr, nullptr, 32, 32);
    // From here on the state owns this buffer and the one below, and the reset has to free them.
    state->pJFIF = static_cast<u8*>(jpgAllocateRetry(nullptr, 64));
    state->nJFIFSize = 64;
    state->pZeroPosTb = static_cast<u8*>(jpgAllocateRetry(nullptr, 256));
    state->nWidth = 100;
    state->nHeight = 50;
    state->nComponents = 3;
    state->byHFactor[0] = 2;
    state->byVStep[2] = 2;
    state->nMCUWidth = 16;
    state->byDCSel[1] = 1;
    state->nSOFMarker = 0xC0;
    state->bCompactMode = 1;

    ASSERT_EQ(jpgResetJpeg(state), 1);
    // Only the state record itself is left.
    EXPECT_EQ(MemoryUsage_Current(), sizeof(JPGCodecState) + 24u);
    JPGCodecState* empty = jpgCreateCodecState();
    ASSERT_NE(empty, nullptr);
    // Compares the raw records, padding included, so any field or pointer that the reset forgets
    // makes this fail.
    EXPECT_EQ(std::memcmp(state, empty, sizeof *state), 0);
    jpgDestroyCodecState(empty);
    jpgDestroyCodecState(state);
    jpgDestroyCodecState(nullptr);
    EXPECT_EQ(MemoryUsage_Current(), 0u);
    EXPECT_EQ(jpgResetJpeg(nullptr), JPGMsg_BadArgument);
}

} // namespace
