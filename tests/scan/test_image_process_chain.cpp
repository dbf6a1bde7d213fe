// The stage chain: building it from stage lists, running it block by block
// over pages, resetting it between pages, its stage buffers and how a failing
// stage's code reaches the chain's last error. Most cases run over a table of
// small test stages; the driver's own table is used for its pass-through
// stage and for the ids it refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "CImageProcess.h"
#include "CImageProcess_Parameter.h"
#include "CScanner.h"
#include "device/FailingAllocator.h"
#include "tlstatus.h"

namespace {

// ---- test stages ----------------------------------------------------------

constexpr u32 kAddLineIndex = 0x100; // adds the page line index to every byte
// The ids continue from kAddLineIndex without a gap, because CallsOf uses the distance from it as
// an index.
constexpr u32 kDelayLines = 0x101;   // delays the page by a number of lines
constexpr u32 kFailing = 0x102;      // a copy that fails on request
constexpr u32 kAddWeight = 0x103;    // adds a value from a record of doubles

// Counts how often each function of one test stage was entered. Stage functions are plain function
// pointers without a context of their own, so the counts are global and add up over all chains of
// a test.
struct Calls {
    int init = 0;
    int reset = 0;
    int run = 0;
    int terminate = 0;
};
// One entry for each test stage; a further stage id needs a further entry.
Calls gCalls[4];
// Address of the record that the latest InitAddWeight received. It is kept only to be compared, as
// the record may go with its chain.
const void* gAddWeightParameter = nullptr;

Calls& CallsOf(u32 id) {
    // For example, kFailing is 0x102 and gives entry 2. An id outside the four test stages would
    // index past the array.
    return gCalls[id - kAddLineIndex];
}

// Parameter of the line index stage. The line length is a divisor in DoAddLineIndex and must not
// be zero.
struct LineRecord {
    u32 dwLineBytes;
};
struct DelayRecord {
    u32 dwLineBytes;
    u32 dwDelay;
};
// The codes are copied into the stage's lError at the matching step, with 0 meaning success, so
// one stage can fail in Init, Reset or Do.
struct FailRecord {
    i32 lInitError;
    i32 lResetError;
    i32 lDoError;
    u32 dwFailOnDoCall; // 1-based; 0 = never
};
// A double demands a stricter alignment than the 4-byte records, which makes a carelessly packed
// parameter block noticeable.
struct WeightRecord {
    double fAdd;
};

// Line number within the page, kept between blocks so that a page gives the same result however it
// is cut.
struct LineWork {
    u32 dwLine;
};
// A ring of held-back lines. dwStored counts the lines taken in while it fills up; once it is
// full, dwHead marks the oldest line, which leaves next.
struct DelayWork {
    u8* pRing;
    u32 dwStored;
    u32 dwHead;
};
// Counts Do calls over the whole life of the stage, since ResetFailing leaves it alone. No code
// here sets it to zero, so it relies on zeroed work memory.
struct FailWork {
    u32 dwDoCalls;
};
struct WeightWork {
    u8 bAdd;
};

void InitAddLineIndex(CImageProcess_StageInformation* info) {
    ++CallsOf(kAddLineIndex).init;
    CImageProcess::AllocateStageWork(info, sizeof(LineWork));
}
// Sets the line counter for the first time as well, so a chain has to be reset before its first
// page and not only between pages.
void ResetAddLineIndex(CImageProcess_StageInformation* info) {
    ++CallsOf(kAddLineIndex).reset;
    static_cast<LineWork*>(info->pWork)->dwLine = 0;
}
// Works on whole lines and drops a rest. With 3-byte lines, 7 input bytes give 2 lines and 6
// output bytes.
void DoAddLineIndex(CImageProcess_StageInformation* info) {
    ++CallsOf(kAddLineIndex).run;
    auto* rec = static_cast<const LineRecord*>(info->pParameter);
    auto* work = static_cast<LineWork*>(info->pWork);
    u32 lines = info->dwInputSize / rec->dwLineBytes;
    // Has to come before pOutput is used, because the buffer may be created or moved here. On
    // failure the error is already in info->lError, so returning is enough.
    if (!CImageProcess::ResizeStageBuffer(info, lines * rec->dwLineBytes)) {
        return;
    }
    // l starts again with every block while dwLine runs on. If the first block held 3 lines, the
    // second starts with index 3.
    for (u32 l = 0; l < lines; ++l, ++work->dwLine) {
        for (u32 b = 0; b < rec->dwLineBytes; ++b) {
            u32 at = l * rec->dwLineBytes + b;
            info->pOutput[at] = static_cast<u8>(info->pInput[at] + work->dwLine);
        }
    }
    info->dwOutputSize = lines * rec->dwLineBytes;
}

void InitDelayLines(CImageProcess_StageInformation* info) {
    ++CallsOf(kDelayLines).init;
    auto* rec = static_cast<const DelayRecord*>(info->pParameter);
    if (!CImageProcess::AllocateStageWork(info, sizeof(DelayWork))) {
        return;
    }
    auto* work = static_cast<DelayWork*>(info->pWork);
    // The extra byte keeps the size above zero when the delay is 0. MemoryFailuresGiveNoMemory
    // finds this allocation by its exact size, so the two must change together.
    work->pRing = new (std::nothrow) u8[rec->dwDelay * rec->dwLineBytes + 1];
    if (work->pRing == nullptr) {
        // The work record stays in place with a null ring, which TerminateDelayLines can delete
        // harmlessly.
        info->lError = TL_STATUS_NO_MEMORY;
    }
}
// The old lines stay in the ring but can't leave it: with dwStored at 0, each slot is overwritten
// before it is read again.
void ResetDelayLines(CImageProcess_StageInformation* info) {
    ++CallsOf(kDelayLines).reset;
    auto* work = static_cast<DelayWork*>(info->pWork);
    work->dwStored = 0;
    work->dwHead = 0;
}
// Holds back the first dwDelay lines and then gives one old line for each new one. With a delay of
// 2, lines A, B, C, D give A and B: C takes the slot of A, D that of B. The last dwDelay lines of
// a page stay in the ring and are not put out.
void DoDelayLines(CImageProcess_StageInformation* info) {
    ++CallsOf(kDelayLines).run;
    auto* rec = static_cast<const DelayRecord*>(info->pParameter);
    auto* work = static_cast<DelayWork*>(info->pWork);
    u32 n = rec->dwLineBytes;
    u32 lines = info->dwInputSize / n;
    // Room for the case that every input line yields an output line, although fewer may come out.
    if (!CImageProcess::ResizeStageBuffer(info, lines * n)) {
        return;
    }
    u32 out = 0;
    for (u32 l = 0; l < lines; ++l) {
        const u8* line = info->pInput + l * n;
        // Without a delay there is no slot to exchange with, and the modulo below would divide by
        // zero.
        if (rec->dwDelay == 0) {
            std::memcpy(info->pOutput + out++ * n, line, n);
        } else if (work->dwStored < rec->dwDelay) {
            std::memcpy(work->pRing + work->dwStored++ * n, line, n);
        } else {
            u8* slot = work->pRing + work->dwHead * n;
            // The old line must be copied out before the new one overwrites its slot.
            std::memcpy(info->pOutput + out++ * n, slot, n);
            std::memcpy(slot, line, n);
            // The next slot now holds the oldest line. With a delay of 3 the head goes 0, 1, 2, 0.
            work->dwHead = (work->dwHead + 1) % rec->dwDelay;
        }
    }
    // Zero is a regular result, for instance when a first block of one line meets a delay of 2.
    info->dwOutputSize = out * n;
}
void TerminateDelayLines(CImageProcess_StageInformation* info) {
    ++CallsOf(kDelayLines).terminate;
    // pWork is null if Init could not allocate it. Only the ring is released here; the work record
    // itself is left to the chain, as in the stages without a terminate function.
    if (info->pWork != nullptr) {
        delete[] static_cast<DelayWork*>(info->pWork)->pRing;
    }
}

void InitFailing(CImageProcess_StageInformation* info) {
    ++CallsOf(kFailing).init;
    if (CImageProcess::AllocateStageWork(info, sizeof(FailWork))) {
        // Set after the work record exists, so the stage fails with its requested code although
        // its memory was obtained.
        info->lError = static_cast<const FailRecord*>(info->pParameter)->lInitError;
    }
}
// Overwrites lError even with 0. An earlier Do error therefore outlives a reset only if the chain
// looks at lError before it calls this function.
void ResetFailing(CImageProcess_StageInformation* info) {
    ++CallsOf(kFailing).reset;
    info->lError = static_cast<const FailRecord*>(info->pParameter)->lResetError;
}
void DoFailing(CImageProcess_StageInformation* info) {
    ++CallsOf(kFailing).run;
    auto* rec = static_cast<const FailRecord*>(info->pParameter);
    auto* work = static_cast<FailWork*>(info->pWork);
    // The count is raised before the comparison, so the first call is number 1. A value of 0 in
    // the record does not match it.
    if (++work->dwDoCalls == rec->dwFailOnDoCall) {
        info->lError = rec->lDoError;
        return;
    }
    if (CImageProcess::ResizeStageBuffer(info, info->dwInputSize)) {
        std::memcpy(info->pOutput, info->pInput, info->dwInputSize);
        info->dwOutputSize = info->dwInputSize;
    }
}
void TerminateFailing(CImageProcess_StageInformation*) {
    ++CallsOf(kFailing).terminate;
}

void InitAddWeight(CImageProcess_StageInformation* info) {
    ++CallsOf(kAddWeight).init;
    // Noted before anything can fail, for the alignment check in
    // RecordsAreCopiedAndPlacedAtTheirAlignment.
    gAddWeightParameter = info->pParameter;
    if (CImageProcess::AllocateStageWork(info, sizeof(WeightWork))) {
        // A misplaced record copy is read here at the wrong alignment.
        static_cast<WeightWork*>(info->pWork)->bAdd =
            static_cast<u8>(static_cast<const WeightRecord*>(info->pParameter)->fAdd);
    }
}
// The stage keeps no page state, but its table row still names a reset function; only terminate is
// left null in this table.
void ResetNothing(CImageProcess_StageInformation*) {}
// Uses the value that Init took from the record, so the record itself is not read while blocks
// run.
void DoAddWeight(CImageProcess_StageInformation* info) {
    ++CallsOf(kAddWeight).run;
    if (!CImageProcess::ResizeStageBuffer(info, info->dwInputSize)) {
        return;
    }
    u8 add = static_cast<WeightWork*>(info->pWork)->bAdd;
    for (u32 i = 0; i < info->dwInputSize; ++i) {
        info->pOutput[i] = static_cast<u8>(info->pInput[i] + add);
    }
    info->dwOutputSize = info->dwInputSize;
}

// Each row holds the id, the size of the parameter record and the init, reset, do and terminate
// functions. The row with kStageTableEnd closes the table, so new stages go above it.
const CImageProcess_FunctionTableRow kTestTable[] = {
    {kAddLineIndex, sizeof(LineRecord), InitAddLineIndex, ResetAddLineIndex, DoAddLineIndex, nullptr},
    {kDelayLines, sizeof(DelayRecord), InitDelayLines, ResetDelayLines, DoDelayLines, TerminateDelayLines},
    {kFailing, sizeof(FailRecord), InitFailing, ResetFailing, DoFailing, TerminateFailing},
    {kAddWeight, sizeof(WeightRecord), InitAddWeight, ResetNothing, DoAddWeight, nullptr},
    {kStageTableEnd, 0, nullptr, nullptr, nullptr, nullptr},
};

// ---- helpers --------------------------------------------------------------

std::vector<u8> Page(u32 lines, u32 lineBytes, u8 seed) {
    std::vector<u8> page(lines * lineBytes);
    for (std::size_t i = 0; i < page.size(); ++i) {
        // Neighbouring bytes differ by 7 and the pattern repeats only after 256 bytes, so shifted
        // or swapped lines are noticed. A seed of 3 starts with 3, 10, 17.
        page[i] = static_cast<u8>(seed + i * 7);
    }
    return page;
}

// What AddLineIndex then DelayLines make of a whole page.
std::vector<u8> IndexedAndDelayed(const std::vector<u8>& page, u32 lineBytes, u32 delay) {
    u32 lines = static_cast<u32>(page.size() / lineBytes);
    std::vector<u8> out;
    for (u32 l = 0; l + delay < lines; ++l) {
        for (u32 b = 0; b < lineBytes; ++b) {
            out.push_back(static_cast<u8>(page[l * lineBytes + b] + l));
        }
    }
    return out;
}

// Runs one page through the chain in blocks of blockLines lines (the last
// block holds what is left); the outputs are joined.
std::vector<u8> RunPage(CImageProcess& chain, std::vector<u8> page, u32 lineBytes, u32 blockLines) {
    // The page comes by value because Process takes a writable pointer, and the caller still needs
    // its original for comparison.
    std::vector<u8> joined;
    // Must not be zero, or the loop below would not advance.
    std::size_t step = static_cast<std::size_t>(blockLines) * lineBytes;
    for (std::size_t at = 0; at < page.size(); at += step) {
        // Ten lines of 5 bytes in blocks of 3 lines give 15, 15, 15 and 5 bytes.
        u32 n = static_cast<u32>(std::min(step, page.size() - at));
        u8* out = nullptr;
        u32 outSize = 0;
        EXPECT_TRUE(chain.Process(page.data() + at, n, &out, &outSize)) << "block at " << at;
        // A delaying stage may hold back a whole block, so an empty output is no failure and its
        // pointer is not looked at.
        if (outSize != 0) {
            EXPECT_NE(out, nullptr);
            // Copied at once, because the next block reuses the stage's buffer.
            joined.insert(joined.end(), out, out + outSize);
        }
    }
    return joined;
}

class ImageProcessChain : public ::testing::Test {
protected:
    void SetUp() override {
        // The counters are global and would otherwise carry over from the test before.
        for (Calls& c : gCalls) {
            c = Calls{};
        }
        gAddWeightParameter = nullptr;
    }
    // Also runs when an ASSERT leaves a test early, so an armed allocation failure can't reach the
    // next test.
    void TearDown() override { failalloc::Disarm(); }
};

// ---- building -------------------------------------------------------------

TEST_F(ImageProcessChain, EmptyListGivesTheCallersBlockBack) {
    // A chain that was only constructed and one built from zero stages must behave alike, and a
    // null list is accepted when the count is 0.
    for (bool initialize : {false, true}) {
        SCOPED_TRACE(initialize ? "built from an empty list" : "only constructed");
        CImageProcess chain;
        if (initialize) {
            EXPECT_TRUE(chain.Initialize(0, nullptr));
        }
        EXPECT_EQ(chain.GetStageCount(), 0u);
        u8 block[5] = {1, 2, 3, 4, 5};
        u8* out = nullptr;
        u32 outSize = 0;
        EXPECT_TRUE(chain.Process(block, sizeof block, &out, &outSize));
        // The very same pointer comes back: without stages nothing is copied and no buffer is
        // made.
        EXPECT_EQ(out, block);
        EXPECT_EQ(outSize, sizeof block);
        EXPECT_TRUE(chain.Reset());
        EXPECT_EQ(chain.lLastError, 0);
    }
}

// All ids are looked up before the first Init is called, so a refused list leaves nothing half
// built. The driver's table is tried first, then the test table, whose counters can prove it.
TEST_F(ImageProcessChain, UnknownStageIdsAreRefusedBeforeAnyStageIsInitialised) {
    // Named in the stage-name table without a stage, the table's end mark,
    // the first id after the table and one of the named-only colour ids.
    const u32 unknown[] = {0x18, kStageTableEnd, 0x24, 0x01};
    CImageProcess_Parameter_Pixel pixel{16};
    for (u32 id : unknown) {
        SCOPED_TRACE(id);
        CImageProcess driverChain;
        CImageProcess_InitializeParameter list[] = {{kStageNoProcessing, &pixel}, {id, &pixel}};
        EXPECT_FALSE(driverChain.Initialize(2, list));
        EXPECT_EQ(driverChain.lLastError, TL_STATUS_PARAMETER_ERROR);

        // A refused chain does not run.
        u8 block[4] = {};
        // Starting values other than null and 0 show that Process clears both outputs when it
        // refuses.
        u8* out = block;
        u32 outSize = 1;
        EXPECT_FALSE(driverChain.Process(block, sizeof block, &out, &outSize));
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(outSize, 0u);
        EXPECT_FALSE(driverChain.Reset());
        EXPECT_EQ(driverChain.lLastError, TL_STATUS_PARAMETER_ERROR);
    }

    // With the unknown id last, the stages before it were never initialised.
    LineRecord line{4};
    CImageProcess_InitializeParameter list[] = {{kAddLineIndex, &line}, {kDelayLines, &line}, {0x24, &line}};
    {
        // The chain lives in its own block so that its destructor has run before the counters are
        // read.
        CImageProcess chain(kTestTable);
        EXPECT_FALSE(chain.Initialize(3, list));
        EXPECT_EQ(chain.lLastError, TL_STATUS_PARAMETER_ERROR);
    }
    EXPECT_EQ(CallsOf(kAddLineIndex).init, 0);
    EXPECT_EQ(CallsOf(kDelayLines).init, 0);
    EXPECT_EQ(CallsOf(kDelayLines).terminate, 0);
}

TEST_F(ImageProcessChain, MissingListOrRecordIsRefused) {
    CImageProcess noList(kTestTable);
    // With a count of 1 the null list is an error, unlike the empty list above.
    EXPECT_FALSE(noList.Initialize(1, nullptr));
    EXPECT_EQ(noList.lLastError, TL_STATUS_PARAMETER_ERROR);

    CImageProcess noRecord(kTestTable);
    CImageProcess_InitializeParameter list[] = {{kAddLineIndex, nullptr}};
    EXPECT_FALSE(noRecord.Initialize(1, list));
    EXPECT_EQ(noRecord.lLastError, TL_STATUS_PARAMETER_ERROR);
    EXPECT_EQ(CallsOf(kAddLineIndex).init, 0);
}

// Two records of different alignment go into one chain, which must keep copies of its own. They
// lie on the heap so that they can be deleted before the chain runs.
TEST_F(ImageProcessChain, RecordsAreCopiedAndPlacedAtTheirAlignment) {
    auto* line = new LineRecord{3};
    auto* weight = new WeightRecord{10.0};
    CImageProcess_InitializeParameter* list =
        new CImageProcess_InitializeParameter[2]{{kAddLineIndex, line}, {kAddWeight, weight}};
    CImageProcess chain(kTestTable);
    ASSERT_TRUE(chain.Initialize(2, list));
    EXPECT_NE(gAddWeightParameter, static_cast<const void*>(weight));
    // The record of doubles follows a 4-byte record in the parameter block.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(gAddWeightParameter) % alignof(WeightRecord), 0u);
    // The list and its records may go once the chain is built.
    delete line;
    delete weight;
    delete[] list;

    ASSERT_TRUE(chain.Reset());
    std::vector<u8> page = Page(4, 3, 1);
    // Blocks of 3 lines split the 4-line page, so the last line also tests the carried line
    // counter.
    std::vector<u8> got = RunPage(chain, page, 3, 3);
    ASSERT_EQ(got.size(), page.size());
    for (std::size_t i = 0; i < page.size(); ++i) {
        EXPECT_EQ(got[i], static_cast<u8>(page[i] + i / 3 + 10)) << i;
    }
}

// ---- running pages --------------------------------------------------------

TEST_F(ImageProcessChain, BlocksThatDoNotDivideThePageGiveTheWholePageResult) {
    constexpr u32 kLineBytes = 5;
    constexpr u32 kLines = 10;
    constexpr u32 kDelay = 2;
    LineRecord line{kLineBytes};
    DelayRecord delay{kLineBytes, kDelay};
    CImageProcess_InitializeParameter list[] = {{kAddLineIndex, &line}, {kDelayLines, &delay}};
    // 1 and 10 divide the page evenly, while 3 leaves a last block of one line and 4 one of two. A
    // single line is also shorter than the delay, so the first two blocks give no output.
    for (u32 blockLines : {1u, 3u, 4u, kLines}) {
        SCOPED_TRACE(blockLines);
        CImageProcess chain(kTestTable);
        ASSERT_TRUE(chain.Initialize(2, list));
        // Two pages with different content; the chain is reset at each page
        // start, so neither line counter nor carried lines pass between them.
        for (u8 seed : {u8{3}, u8{200}}) {
            SCOPED_TRACE(static_cast<int>(seed));
            ASSERT_TRUE(chain.Reset());
            std::vector<u8> page = Page(kLines, kLineBytes, seed);
            EXPECT_EQ(RunPage(chain, page, kLineBytes, blockLines),
                      IndexedAndDelayed(page, kLineBytes, kDelay));
        }
    }
    // One chain for each of the four block sizes, terminated once each although it ran two pages.
    EXPECT_EQ(CallsOf(kDelayLines).terminate, 4);
}

TEST_F(ImageProcessChain, StageResultsAreEachStagesOutputOfTheLastBlock) {
    LineRecord line{2};
    DelayRecord delay{2, 1};
    CImageProcess_InitializeParameter list[] = {{kAddLineIndex, &line}, {kDelayLines, &delay}};
    CImageProcess chain(kTestTable);
    ASSERT_TRUE(chain.Initialize(2, list));
    ASSERT_TRUE(chain.Reset());

    // The index stage makes 10, 11, 21, 22 of this block, and the delay stage puts out 10, 11 and
    // keeps 21, 22. The second block becomes 32, 33 and pushes out 21, 22.
    u8 first[4] = {10, 11, 20, 21}; // page lines 0 and 1
    u8 second[2] = {30, 31};        // page line 2
    u8* out = nullptr;
    u32 outSize = 0;
    ASSERT_TRUE(chain.Process(first, sizeof first, &out, &outSize));
    ASSERT_TRUE(chain.Process(second, sizeof second, &out, &outSize));

    u32 size = 0;
    u8* data = nullptr;
    ASSERT_TRUE(chain.GetStageResult(0, &size, &data));
    ASSERT_EQ(size, 2u);
    EXPECT_EQ(data[0], 32);
    EXPECT_EQ(data[1], 33);
    ASSERT_TRUE(chain.GetStageResult(1, &size, &data));
    // The last stage's result is the chain's output itself and not a copy.
    EXPECT_EQ(data, out);
    ASSERT_EQ(size, 2u);
    EXPECT_EQ(data[0], 21); // page line 1 plus its index, delayed by one line
    EXPECT_EQ(data[1], 22);
    EXPECT_EQ(first[0], 10); // the caller's block is only read

    // Set to something else first, so that the clearing for a stage number past the end can be
    // seen.
    data = first;
    size = 7;
    EXPECT_FALSE(chain.GetStageResult(2, &size, &data));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(data, nullptr);
}

// A buffer needs the block size plus 32 bytes, which covers 16 spare bytes and the shift to a
// 16-byte boundary. 100 bytes take 132, so 101 (133) forces a new buffer while smaller blocks keep
// the old one.
TEST_F(ImageProcessChain, PassThroughStageCopiesIntoAnAlignedBufferThatGrowsOnlyWhenNeeded) {
    CImageProcess_Parameter_Pixel pixel{100};
    CImageProcess_InitializeParameter list[] = {{kStageNoProcessing, &pixel}};
    CImageProcess chain;
    ASSERT_TRUE(chain.Initialize(1, list));
    ASSERT_TRUE(chain.Reset());

    std::vector<u8> block = Page(1, 200, 9);
    struct Step {
        u32 dwSize;
        bool blMoves; // against the buffer of the step before
    } steps[] = {
        {100, true},  // the first buffer: 100 + 32 bytes
        {50, false},  // smaller
        {100, false}, // the same
        {101, true},  // 101 + 32 no longer fits
        {0, false},   // an empty block
        {3, false},
    };
    u8* before = nullptr;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.dwSize);
        u8* out = nullptr;
        u32 outSize = 99;
        ASSERT_TRUE(chain.Process(block.data(), s.dwSize, &out, &outSize));
        ASSERT_EQ(outSize, s.dwSize);
        // Holds for the empty block too: its size is 0, but the buffer stays.
        ASSERT_NE(out, nullptr);
        EXPECT_NE(out, block.data());
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(out) % 16, 0u);
        EXPECT_EQ(std::memcmp(out, block.data(), s.dwSize), 0);
        if (before != nullptr) {
            EXPECT_EQ(out != before, s.blMoves);
        }
        // The buffer takes 16 bytes beyond the block.
        std::memset(out, 0xEE, s.dwSize + 16);
        before = out;
    }
}

TEST_F(ImageProcessChain, StageBufferSizeThatWouldWrapIsRefused) {
    CImageProcess_StageInformation info{};
    // UINT32_MAX - 31 is the smallest size for which adding 32 wraps, here exactly to 0. An
    // unchecked sum would ask for an empty buffer and report success.
    EXPECT_FALSE(CImageProcess::ResizeStageBuffer(&info, UINT32_MAX - 31));
    EXPECT_EQ(info.lError, TL_STATUS_NO_MEMORY);
    EXPECT_EQ(info.pOutputBuffer, nullptr);
    EXPECT_EQ(info.dwOutputBufferSize, 0u);
}

// ---- failures -------------------------------------------------------------

TEST_F(ImageProcessChain, FailingInitStopsTheBuildAndOnlyInitialisedStagesAreTerminated) {
    LineRecord line{1};
    // Only Init fails, with 123, a code that must reach lLastError unchanged.
    FailRecord fail{123, 0, 0, 0};
    DelayRecord delay{1, 1};
    CImageProcess_InitializeParameter list[] = {
        {kAddLineIndex, &line}, {kFailing, &fail}, {kDelayLines, &delay}};
    {
        CImageProcess chain(kTestTable);
        EXPECT_FALSE(chain.Initialize(3, list));
        EXPECT_EQ(chain.lLastError, 123);
        EXPECT_EQ(CallsOf(kDelayLines).init, 0);
        u8 block[1] = {};
        u8* out = nullptr;
        u32 outSize = 0;
        EXPECT_FALSE(chain.Process(block, 1, &out, &outSize));
        EXPECT_EQ(CallsOf(kAddLineIndex).run, 0);
    }
    EXPECT_EQ(CallsOf(kAddLineIndex).init, 1);
    EXPECT_EQ(CallsOf(kFailing).init, 1);
    // The stage whose Init failed counts as initialised here: its terminate function runs, so it
    // can release what it obtained before the error. The delay stage was not reached and is not
    // terminated.
    EXPECT_EQ(CallsOf(kFailing).terminate, 1);
    EXPECT_EQ(CallsOf(kDelayLines).terminate, 0);
}

TEST_F(ImageProcessChain, FailingMiddleStageGivesNoOutputAndItsCodeForGood) {
    LineRecord line{2};
    // Init and Reset succeed, and the second Do call fails with -2023. The first block therefore
    // passes through all three stages.
    FailRecord fail{0, 0, -2023, 2};
    DelayRecord delay{2, 0};
    CImageProcess_InitializeParameter list[] = {
        {kAddLineIndex, &line}, {kFailing, &fail}, {kDelayLines, &delay}};
    CImageProcess chain(kTestTable);
    ASSERT_TRUE(chain.Initialize(3, list));
    ASSERT_TRUE(chain.Reset());
    std::vector<u8> page = Page(3, 2, 0);
    u8* out = nullptr;
    u32 outSize = 0;
    ASSERT_TRUE(chain.Process(page.data(), 2, &out, &outSize));
    EXPECT_EQ(outSize, 2u);

    EXPECT_FALSE(chain.Process(page.data() + 2, 2, &out, &outSize));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(outSize, 0u);
    EXPECT_EQ(chain.lLastError, -2023);
    EXPECT_EQ(CallsOf(kDelayLines).run, 1); // not reached by the failed block

    u32 size = 0;
    u8* data = nullptr;
    // The stage before the failing one did its work, so its output can still be read.
    EXPECT_TRUE(chain.GetStageResult(0, &size, &data));
    EXPECT_EQ(size, 2u);
    EXPECT_FALSE(chain.GetStageResult(1, &size, &data));
    EXPECT_EQ(data, nullptr);

    // The stage's error stays: later pages fail at it with the same code.
    chain.lLastError = 0;
    // lLastError was cleared by hand, so the code seen afterwards must come from the stage's own
    // lError.
    EXPECT_FALSE(chain.Reset());
    EXPECT_EQ(chain.lLastError, -2023);
    chain.lLastError = 0;
    EXPECT_FALSE(chain.Process(page.data() + 4, 2, &out, &outSize));
    EXPECT_EQ(chain.lLastError, -2023);
    // One good call and one failing call. The third block stopped at the stored error without
    // running the stage again.
    EXPECT_EQ(CallsOf(kFailing).run, 2);
}

// Stages are reset in list order, and the first error ends the walk, so the line index stage
// behind it is not reset.
TEST_F(ImageProcessChain, FailingResetStopsAtThatStage) {
    FailRecord fail{0, -2005, 0, 0};
    LineRecord line{1};
    CImageProcess_InitializeParameter list[] = {{kFailing, &fail}, {kAddLineIndex, &line}};
    CImageProcess chain(kTestTable);
    ASSERT_TRUE(chain.Initialize(2, list));
    EXPECT_FALSE(chain.Reset());
    EXPECT_EQ(chain.lLastError, TL_STATUS_PARAMETER_ERROR);
    EXPECT_EQ(CallsOf(kAddLineIndex).reset, 0);
}

TEST_F(ImageProcessChain, MemoryFailuresGiveNoMemory) {
    // Sizes no other allocation of these steps has.
    constexpr u32 kBlock = 5011;
    CImageProcess_Parameter_Pixel pixel{kBlock};
    CImageProcess_InitializeParameter one[] = {{kStageNoProcessing, &pixel}};
    std::vector<u8> block(kBlock, 7);
    {
        SCOPED_TRACE("output buffer");
        CImageProcess chain;
        ASSERT_TRUE(chain.Initialize(1, one));
        // Armed only after the build, so the failure can only hit the output buffer that Process
        // requests, 5011 + 32 = 5043 bytes.
        failalloc::FailAllocationsOf(kBlock + 32);
        u8* out = block.data();
        u32 outSize = 1;
        EXPECT_FALSE(chain.Process(block.data(), kBlock, &out, &outSize));
        // Exactly one failure proves that the chosen size matched a real request; otherwise the
        // test would say nothing about the error path.
        EXPECT_EQ(failalloc::Failures(), 1);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(outSize, 0u);
        EXPECT_EQ(chain.lLastError, TL_STATUS_NO_MEMORY);
    }
    DelayRecord delay{1001, 3};
    // The line index stage can take a DelayRecord because both records begin with dwLineBytes.
    CImageProcess_InitializeParameter list[] = {{kDelayLines, &delay}, {kAddLineIndex, &delay}};
    struct Case {
        const char* name;
        std::size_t size;
    } cases[] = {
        {"stage records", 2 * sizeof(CImageProcess_StageInformation)},
        {"ring of a stage's Init", 3 * 1001 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CImageProcess chain(kTestTable);
        failalloc::FailAllocationsOf(c.size);
        EXPECT_FALSE(chain.Initialize(2, list));
        EXPECT_EQ(failalloc::Failures(), 1);
        EXPECT_EQ(chain.lLastError, TL_STATUS_NO_MEMORY);
        failalloc::Disarm();
    }
}

TEST_F(ImageProcessChain, BuildingAgainReleasesTheFormerStages) {
    DelayRecord delay{1, 1};
    CImageProcess_InitializeParameter first[] = {{kDelayLines, &delay}};
    LineRecord line{1};
    CImageProcess_InitializeParameter second[] = {{kAddLineIndex, &line}};
    CImageProcess chain(kTestTable);
    ASSERT_TRUE(chain.Initialize(1, first));
    ASSERT_TRUE(chain.Initialize(1, second));
    // The chain is still alive, so this call comes from the second Initialize and not from the
    // destructor.
    EXPECT_EQ(CallsOf(kDelayLines).terminate, 1);
    EXPECT_EQ(chain.GetStageCount(), 1u);
    ASSERT_TRUE(chain.Reset());
    u8 block[2] = {5, 5};
    u8* out = nullptr;
    u32 outSize = 0;
    ASSERT_TRUE(chain.Process(block, 2, &out, &outSize));
    ASSERT_EQ(outSize, 2u);
    // The second line has index 1, so 5 becomes 6. The new stage is at work, as the old one would
    // have put out 5.
    EXPECT_EQ(out[1], 6);
}

} // namespace
