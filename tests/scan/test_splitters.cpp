// The two splitter threads of a scan job, each run on real pipes: the duplex
// splitter's units, filler and partial pairs, its page of several packets,
// its end and cancel, a rear output that grows for a page of unknown length
// or stops when it cannot; the IR/UV splitter's planes and page information,
// the order of normal and IR/UV pages, a page larger than its own pipes; and
// packets neither thread can take.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "CScanner.h"
#include "DeDuplexThread.h"
#include "DeIRUVThread.h"
#include "pipe_test_support.h"
#include "stage_thread_test_support.h"
#include "tlstatus.h"

using namespace pipetest;
using namespace stagetest;

namespace {

using ThreadBody = StageThreadJob::ThreadBody;
using std::chrono::seconds;

// A packet lies in a pipe as this many header bytes followed by its payload, which lets a test
// work out how many bytes unread packets leave behind.
constexpr u32 kHeaderSize = sizeof(PIPEPACKET_HEADER);

// Builds the header the front output should carry for a split packet. Both sizes come from the
// effective size, so filler is not counted: 4000 bytes with 2600 effective become 1300 and 1300.
// The header is taken by value, so the caller's copy keeps its sizes and can still be sent or
// compared.
PIPEPACKET_HEADER Halved(PIPEPACKET_HEADER h) {
    h.dwSize = h.dwEffectiveSize = h.dwEffectiveSize / 2;
    return h;
}

// A stretch of a payload, given as a byte offset from its start and a byte count.
struct Range {
    u32 start;
    u32 length;
};

// Joins the ranges in the order given, which is the order the splitter should write them. Nothing
// is checked against the end of the payload, so a range must lie wholly inside it.
std::vector<u8> Pick(const std::vector<u8>& bytes, const std::vector<Range>& ranges) {
    std::vector<u8> v;
    for (const Range& r : ranges) {
        v.insert(v.end(), bytes.begin() + r.start, bytes.begin() + r.start + r.length);
    }
    return v;
}

// Appends the front and the rear units of a payload of whole unit pairs.
void SplitPairs(const std::vector<u8>& payload, u32 unit, std::vector<u8>* front, std::vector<u8>* rear) {
    // Only whole pairs are taken, and a remainder shorter than two units is left out, so callers
    // pass payloads that are a multiple of 2 * unit. The outputs are appended to and not cleared,
    // which lets one rear vector collect the bytes of several packets.
    for (std::size_t at = 0; at + 2 * unit <= payload.size(); at += 2 * unit) {
        front->insert(front->end(), payload.begin() + at, payload.begin() + at + unit);
        rear->insert(rear->end(), payload.begin() + at + unit, payload.begin() + at + 2 * unit);
    }
}

// The buffers job start gives the splitters and memory pipes in every
// splitter slot.
class SplitterJob : public StageThreadJob {
public:
    // The item receives raw pointers into the vectors and pipes owned here, so neither may be
    // resized or replaced while the thread runs. The rear buffer holds four transfers and the
    // IR/UV buffers one each; the cases with oversized packets depend on these sizes.
    explicit SplitterJob(u32 transferSize)
        : StageThreadJob(transferSize), rearIOBuffer(4 * transferSize), irUVIn(transferSize),
          irPlane(transferSize), uvPlane(transferSize) {
        item.dwDuplexMode = 1;
        item.pRearIOBuffer = rearIOBuffer.data();
        item.pIRUVInBuffer = irUVIn.data();
        item.pIRPlaneBuffer = irPlane.data();
        item.pUVPlaneBuffer = uvPlane.data();
        in = MemoryPipe(0, 0);
        front = MemoryPipe(0, 0);
        out = MemoryPipe(0, 0);
        ir = MemoryPipe(0, 0);
        item.pFrontIOPipe = in.get();
        item.pFrontDeDuplexOutPipe = front.get();
        item.pDeIRUVOutPipe = out.get();
        item.pDeIRUVIRPipe = ir.get();
        SetRear(MemoryPipe(0, 0));
        SetUltraviolet(MemoryPipe(0, 0));
    }
    // The thread has to be stopped here and not left to the base destructor: by then the pipes and
    // buffers it uses would be destroyed, and AbortAll would no longer resolve to the override
    // below.
    ~SplitterJob() override { Stop(); }

    // The assignment destroys the previous pipe, so the item's pointer must be renewed at once.
    // Call it before the thread is started, and before FillRear, whose bytes would be lost with
    // the old pipe.
    void SetRear(std::unique_ptr<CExtPipe> pipe) {
        rear = std::move(pipe);
        item.pRearDeDuplexOutPipe = rear.get();
    }
    // Follows the same rule as SetRear: replace the pipe only while no thread is running on the
    // item.
    void SetUltraviolet(std::unique_ptr<CExtPipe> pipe) {
        uv = std::move(pipe);
        item.pDeIRUVUVPipe = uv.get();
    }
    // Writes a packet into the input as the device-read thread does.
    void Send(const PIPEPACKET_HEADER& h, const Bytes& payload = {}) {
        StageThreadJob::Send(*in, h, payload);
    }
    void AbortAll() override {
        // The thread may be waiting on any of its inputs or outputs, and which one is not known
        // here, so every pipe is aborted. The constructor fills all six, so none is null.
        for (CExtPipe* pipe : {in.get(), front.get(), rear.get(), out.get(), ir.get(), uv.get()}) {
            pipe->Abort();
        }
    }

    std::vector<u8> rearIOBuffer;
    std::vector<u8> irUVIn;
    std::vector<u8> irPlane;
    std::vector<u8> uvPlane;
    std::unique_ptr<CExtPipe> in;
    std::unique_ptr<CExtPipe> front;
    std::unique_ptr<CExtPipe> rear;
    std::unique_ptr<CExtPipe> out;
    std::unique_ptr<CExtPipe> ir;
    std::unique_ptr<CExtPipe> uv;
};

// ---- duplex splitter ----

struct UnitCase {
    // A case fixes the transfer layout and lists, as offsets into the payload, what each side
    // should receive. The size counts the bytes in the pipe, while the effective size leaves out
    // the filler; the two differ only where the device padded the packet.
    const char* name; // the transfer mode and the packet's place
    u32 mode;
    u32 unit;
    u32 size;
    u32 effective;
    bool lastOfPage;
    std::vector<Range> front;
    std::vector<Range> rear;
};

TEST(DuplexSplitter, SplitsAPacketUnitByUnitAndNeverPastItsBytes) {
    // Take 2600 effective bytes in units of 1000. One whole pair uses 2000, and the other 600 are
    // shared as 300 and 300. The front part is at 2000 in each layout. In mode 3, on a page's last
    // packet, the rear part begins after a whole unit, at 3000; otherwise it follows directly at
    // 2300. With a packet of only 2600 bytes, offset 3000 is past the end and the rear gets
    // nothing more. A unit of 5000 exceeds the packet, so its effective bytes are halved: 4000
    // gives 2000 and 2000.
    const UnitCase cases[] = {
        // A final front part, filler up to a whole unit, the final rear part.
        {"3 last", 3, 1000, 4000, 2600, true, {{0, 1000}, {2000, 300}}, {{1000, 1000}, {3000, 300}}},
        // The final parts follow each other.
        {"2 last", 2, 1000, 4000, 2600, true, {{0, 1000}, {2000, 300}}, {{1000, 1000}, {2300, 300}}},
        {"whole pairs", 1, 1000, 4000, 4000, false, {{0, 1000}, {2000, 1000}}, {{1000, 1000}, {3000, 1000}}},
        // Partial pairs where the device sends none: what is there is split.
        {"3 inside", 3, 1000, 4000, 2600, false, {{0, 1000}, {2000, 300}}, {{1000, 1000}, {2300, 300}}},
        {"1 last", 1, 1000, 2600, 2600, true, {{0, 1000}, {2000, 300}}, {{1000, 1000}, {2300, 300}}},
        // The filler runs to the packet's end: no rear part is left.
        {"3 last, short", 3, 1000, 2600, 2600, true, {{0, 1000}, {2000, 300}}, {{1000, 1000}}},
        // Units larger than the packet.
        {"1 large unit", 1, 5000, 4000, 4000, false, {{0, 2000}}, {{2000, 2000}}},
        {"3 last, large unit", 3, 5000, 4000, 2600, true, {{0, 1300}}, {}},
    };
    for (const UnitCase& c : cases) {
        SCOPED_TRACE(c.name);
        SplitterJob job(c.size);
        job.item.dwDuplexMode = c.mode;
        job.item.dwDeMuxUnit = c.unit;
        const std::vector<u8> payload = Pattern(1, 0, c.size);
        const PIPEPACKET_HEADER data = Data(c.size, c.effective, c.lastOfPage, 3, PIPEPACKET_MESSAGE_SKEW);
        // The whole job is written before the thread starts, so the splitter finds each packet
        // complete and the outcome does not depend on timing.
        job.Send(data, payload);
        job.Send(Packet(PIPEPACKET_TYPE_EOP));
        job.Send(Packet(PIPEPACKET_TYPE_STATUS, 0, 0, true));
        ASSERT_TRUE(job.Run(&DeDuplexThread));
        ExpectStream(ReadStream(*job.front, false), {{Halved(data), Pick(payload, c.front)},
                                                     {Packet(PIPEPACKET_TYPE_EOP), {}},
                                                     {Packet(PIPEPACKET_TYPE_STATUS, 0, 0, true), {}}});
        // The rear pipe carries bare image bytes: headers and the other packets go to the front
        // alone. It is therefore compared as one run of bytes and not as a stream of packets.
        ExpectBytes(AllBytes(*job.rear), Pick(payload, c.rear), "rear bytes");
    }
}

TEST(DuplexSplitter, PassesPagesOfSeveralPacketsWithTheirOtherPackets) {
    constexpr u32 kUnit = 256;
    SplitterJob job(4096);
    job.item.dwDeMuxUnit = kUnit;
    // A data packet without payload only carries a message. It must reach the front unchanged,
    // since there is nothing to split or halve.
    PIPEPACKET_HEADER blankMessage = Packet(PIPEPACKET_TYPE_DATA, 0, 1);
    blankMessage.lMessageStatusLong = PIPEPACKET_MESSAGE_BLANK_PAGE;
    const std::vector<Expected> input = {
        {Data(2048, 2048, false, 1), Pattern(10, 0, 2048)},
        {Data(2048, 2048, false, 1, PIPEPACKET_MESSAGE_MULTI_FEED), Pattern(11, 0, 2048)},
        {blankMessage, {}},
        {Packet(PIPEPACKET_TYPE_MICR, kPipeMICRSize, 1), Pattern(12, 0, kPipeMICRSize)},
        {Data(1024, 1024, true, 1), Pattern(13, 0, 1024)},
        {Packet(PIPEPACKET_TYPE_PAGE_INFO, kPipePageInfoSize, 1), PageInfo(100, 40, 4000, 100, 0x10)},
        {Packet(PIPEPACKET_TYPE_EOP_EOF, 0, 1), {}},
        {Packet(PIPEPACKET_TYPE_STATUS, 0, 1), {}},
        {Data(1024, 1024, true), Pattern(14, 0, 1024)},
        {Packet(PIPEPACKET_TYPE_PAGE_INFO, kPipePageInfoSize), PageInfo(100, 4, 400, 100, 0x10)},
        {Packet(PIPEPACKET_TYPE_EOP), {}},
        {Packet(PIPEPACKET_TYPE_STATUS, 0, 0, true), {}},
    };
    std::vector<Expected> frontWanted;
    std::vector<u8> rearWanted;
    for (const Expected& p : input) {
        job.Send(p.h, p.payload);
        // Only data packets with a payload are split, so the expected front takes a halved header
        // and half the bytes for them. The MICR, page information, end and status packets are
        // expected exactly as sent, payload included. The rear vector grows across both pages,
        // because nothing in the rear pipe marks where a page ends.
        if (p.h.dwType == PIPEPACKET_TYPE_DATA && p.h.dwSize > 0) {
            std::vector<u8> front;
            SplitPairs(p.payload, kUnit, &front, &rearWanted);
            frontWanted.push_back({Halved(p.h), front});
        } else {
            frontWanted.push_back(p);
        }
    }
    ASSERT_TRUE(job.Run(&DeDuplexThread));
    // The splitter takes each page off the input's count and adds it to the front's, so two pages
    // sent leave 0 and 2.
    EXPECT_EQ(job.in->CurrentPageCount(), 0u);
    EXPECT_EQ(job.front->CurrentPageCount(), 2u);
    ExpectStream(ReadStream(*job.front, false), frontWanted);
    ExpectBytes(AllBytes(*job.rear), rearWanted, "rear bytes");
}

TEST(DuplexSplitter, TheUnitStartsAgainAfterAPagesLastPacket) {
    SplitterJob job(4000);
    job.item.dwDuplexMode = 3;
    job.item.dwDeMuxUnit = 1000;
    // The first page ends inside a pair, with 300 bytes for each side. If that position were
    // carried over, the second page would not begin with a whole front unit and its two sides
    // would be mixed.
    const std::vector<u8> first = Pattern(2, 0, 4000);
    const std::vector<u8> second = Pattern(3, 0, 4000);
    job.Send(Data(4000, 2600, true), first);
    job.Send(Packet(PIPEPACKET_TYPE_EOP));
    job.Send(Packet(PIPEPACKET_TYPE_STATUS));
    job.Send(Data(4000, 4000, false), second);
    job.Send(Packet(PIPEPACKET_TYPE_EOP));
    job.Send(Packet(PIPEPACKET_TYPE_STATUS, 0, 0, true));
    ASSERT_TRUE(job.Run(&DeDuplexThread));
    const Stream front = ReadStream(*job.front, false);
    ASSERT_EQ(front.headers.size(), 6u);
    // Index 3 is the second page's data packet, after the first page's data, end and status
    // packets.
    ExpectBytes(front.payloads[3], Pick(second, {{0, 1000}, {2000, 1000}}), "second page's front");
    std::vector<u8> rear = Pick(first, {{1000, 1000}, {3000, 300}});
    const std::vector<u8> secondRear = Pick(second, {{1000, 1000}, {3000, 1000}});
    rear.insert(rear.end(), secondRear.begin(), secondRear.end());
    ExpectBytes(AllBytes(*job.rear), rear, "rear bytes");
}

TEST(DuplexSplitter, EndsAfterTheJobsLastStatusPacket) {
    SplitterJob job(1024);
    job.item.dwDeMuxUnit = 128;
    job.Send(Data(512, 512, true), Pattern(4, 0, 512));
    job.Send(Packet(PIPEPACKET_TYPE_EOP));
    job.Send(Packet(PIPEPACKET_TYPE_STATUS, 0, 0, true));
    // These two packets come after a status packet marked as finishing the job. They are here only
    // to show that the thread stops reading at that mark.
    job.Send(Data(512, 512, true), Pattern(5, 0, 512));
    job.Send(Packet(PIPEPACKET_TYPE_STATUS, 0, 0, true));
    ASSERT_TRUE(job.Run(&DeDuplexThread));
    // What remains is the second data packet, a header and 512 bytes, and the header of the status
    // packet, which has no payload.
    EXPECT_EQ(job.in->DataSize(), kHeaderSize + 512 + kHeaderSize) << "packets after the job's end were read";
    const Stream front = ReadStream(*job.front, false);
    ASSERT_EQ(front.headers.size(), 3u);
    EXPECT_EQ(front.headers[2], Packet(PIPEPACKET_TYPE_STATUS, 0, 0, true));
    EXPECT_EQ(job.rear->DataSize(), 256);
    // A normal end must not abort the pipes: the rear reader still has 256 bytes to collect, and
    // neither side should take the end for a failure.
    EXPECT_FALSE(job.rear->Failed());
    EXPECT_FALSE(job.in->Failed());
}

TEST(DuplexSplitter, AfterACancelSeenAtAStatusPacketDataIsDroppedAndTheRestPasses) {
    SplitterJob job(1024);
    job.item.dwDeMuxUnit = 128;
    // The cancel is already set when the thread starts, yet the first data packet is still split,
    // because the thread looks for a cancel only when it handles a status packet. Data after that
    // status packet is dropped on both sides, while page information, end and status packets still
    // pass, so that readers of the front see the job close in order.
    job.Cancel();
    const std::vector<u8> before = Pattern(6, 0, 512);
    const PIPEPACKET_HEADER data = Data(512, 512, false);
    const std::vector<u8> info = PageInfo(10, 10, 100, 10, 0x10);
    job.Send(data, before);
    job.Send(Packet(PIPEPACKET_TYPE_STATUS));
    job.Send(Data(512, 512, true), Pattern(7, 0, 512));
    job.Send(Packet(PIPEPACKET_TYPE_PAGE_INFO, kPipePageInfoSize), info);
    job.Send(Packet(PIPEPACKET_TYPE_EOP));
    job.Send(Packet(PIPEPACKET_TYPE_STATUS, 0, 0, true));
    ASSERT_TRUE(job.Run(&DeDuplexThread));
    std::vector<u8> front;
    std::vector<u8> rear;
    SplitPairs(before, 128, &front, &rear);
    ExpectStream(ReadStream(*job.front, false), {{Halved(data), front},
                                                 {Packet(PIPEPACKET_TYPE_STATUS), {}},
                                                 {Packet(PIPEPACKET_TYPE_PAGE_INFO, kPipePageInfoSize), info},
                                                 {Packet(PIPEPACKET_TYPE_EOP), {}},
                                                 {Packet(PIPEPACKET_TYPE_STATUS, 0, 0, true), {}}});
    ExpectBytes(AllBytes(*job.rear), rear, "rear bytes");
}

// A rear output filled up to its last 100 bytes, which nobody reads while
// the page is split.
std::vector<u8> FillRear(SplitterJob& job) {
    // The 100 bytes left free are fewer than the 512-byte unit of the tests that use this, so the
    // first rear unit does not fit. The filler is returned because it stays at the head of the
    // pipe and belongs to the expected rear bytes.
    const std::vector<u8> filler =
        Pattern(20, 0, static_cast<std::size_t>(job.rear->TotalBufferSize() - 100));
    EXPECT_TRUE(job.rear->Write(static_cast<u32>(filler.size()), filler.data()));
    return filler;
}

TEST(DuplexSplitter, APageOfUnknownLengthGrowsTheRearOutputInsteadOfWaitingForItsReader) {
    constexpr u32 kUnit = 512;
    SplitterJob job(4096);
    job.item.dwDeMuxUnit = kUnit;
    job.Device().LineNum = TL_LINENUM_UNKNOWN;
    const i64 total = job.rear->TotalBufferSize();
    // The expected rear bytes start with the filler, and SplitPairs appends each packet's share
    // behind it.
    std::vector<u8> rear = FillRear(job);
    std::vector<Expected> frontWanted;
    // Three packets bring 3 * 2048 = 6144 rear bytes against 100 free. Nothing reads the rear
    // until the thread has ended, so the run can finish only if the pipe grows.
    for (u32 i = 0; i < 3; ++i) {
        const std::vector<u8> payload = Pattern(30 + i, 0, 4096);
        job.Send(Data(4096, 4096, i == 2), payload);
        std::vector<u8> front;
        SplitPairs(payload, kUnit, &front, &rear);
        frontWanted.push_back({Halved(Data(4096, 4096, i == 2)), front});
    }
    job.Send(Packet(PIPEPACKET_TYPE_EOP));
    job.Send(Packet(PIPEPACKET_TYPE_STATUS, 0, 0, true));
    frontWanted.push_back({Packet(PIPEPACKET_TYPE_EOP), {}});
    frontWanted.push_back({Packet(PIPEPACKET_TYPE_STATUS, 0, 0, true), {}});
    ASSERT_TRUE(job.Run(&DeDuplexThread)) << "the splitter waited for the rear reader";
    EXPECT_GT(job.rear->TotalBufferSize(), total);
    ExpectStream(ReadStream(*job.front, false), frontWanted);
    ExpectBytes(AllBytes(*job.rear), rear, "rear bytes");
}

TEST(DuplexSplitter, APageOfKnownLengthWaitsForTheRearReader) {
    SplitterJob job(4096);
    job.item.dwDeMuxUnit = 512;
    // A known line count selects the other behaviour: the rear output keeps its size and the
    // splitter waits for room.
    job.Device().LineNum = 40;
    const i64 total = job.rear->TotalBufferSize();
    const std::vector<u8> filler = FillRear(job);
    job.Send(Data(4096, 4096, true), Pattern(33, 0, 4096));
    job.Send(Packet(PIPEPACKET_TYPE_EOP));
    job.Send(Packet(PIPEPACKET_TYPE_STATUS, 0, 0, true));
    job.Start(&DeDuplexThread);
    // The waiting write has to be seen before the filler is read. Otherwise the room might be
    // there before the splitter needed it, and the test would pass without any wait.
    EXPECT_TRUE(WaitUntil([&] { return WriteWaitSize(*job.rear) > 0; }));
    EXPECT_EQ(job.rear->TotalBufferSize(), total);
    EXPECT_TRUE(job.rear->Read(static_cast<u32>(filler.size()), nullptr));
    EXPECT_TRUE(job.Join());
    // With the filler gone, exactly the rear half of the 4096-byte packet is left.
    EXPECT_EQ(job.rear->DataSize(), 2048);
}

TEST(DuplexSplitter, ARearOutputThatCannotGrowStopsWhileTheFrontGoesOn) {
    constexpr u32 kUnit = 512;
    SplitterJob job(4096);
    job.item.dwDeMuxUnit = kUnit;
    job.Device().LineNum = TL_LINENUM_UNKNOWN;
    job.SetRear(DiskPipe(0, 0)); // a temporary file never grows
    const std::vector<u8> filler = FillRear(job);
    std::vector<Expected> frontWanted;
    for (u32 i = 0; i < 2; ++i) {
        const std::vector<u8> payload = Pattern(40 + i, 0, 4096);
        const PIPEPACKET_HEADER data = Data(4096, 4096, i == 1);
        job.Send(data, payload);
        std::vector<u8> front;
        // The rear share is worked out only because SplitPairs fills both sides; it is thrown
        // away, as none of it should arrive.
        std::vector<u8> rear;
        SplitPairs(payload, kUnit, &front, &rear);
        PIPEPACKET_HEADER wanted = Halved(data);
        // The lack of memory is reported once, in the front header of the packet during which the
        // rear stopped. The next packet's header is plain again, though its rear half is lost too.
        wanted.lStatusLong = i == 0 ? TL_STATUS_NO_MEMORY : 0;
        frontWanted.push_back({wanted, front});
    }
    job.Send(Packet(PIPEPACKET_TYPE_EOP));
    job.Send(Packet(PIPEPACKET_TYPE_STATUS, 0, 0, true));
    frontWanted.push_back({Packet(PIPEPACKET_TYPE_EOP), {}});
    frontWanted.push_back({Packet(PIPEPACKET_TYPE_STATUS, 0, 0, true), {}});
    ASSERT_TRUE(job.Run(&DeDuplexThread));
    ExpectStream(ReadStream(*job.front, false), frontWanted);
    // Not even the 100 free bytes are used: a unit that does not fit is not written in part.
    ExpectBytes(AllBytes(*job.rear), filler, "rear bytes");
}

// ---- both splitters ----

struct FaultCase {
    const char* name;
    ThreadBody body;
    bool duplex;
    // The announced and the written size are kept apart so that a header can promise more than
    // follows: 800 announced with 300 written leaves the thread waiting for 500 bytes.
    u32 size;        // announced payload of the packet that fails
    u32 written;     // payload bytes written for it
    bool abortInput; // the input pipe ends while the thread waits for the rest
};

TEST(Splitters, APacketTheThreadCannotTakeEndsTheJobForEveryReader) {
    constexpr u32 kTransfer = 1024;
    const FaultCase cases[] = {
        {"duplex: larger than the packet buffer", &DeDuplexThread, true, 4 * kTransfer + 1, 0, false},
        {"duplex: the input ends inside a payload", &DeDuplexThread, true, 800, 300, true},
        {"IR/UV: larger than the input buffer", &DeIRUVThread, false, kTransfer + 3, kTransfer + 3, false},
        {"IR/UV: the input ends inside a payload", &DeIRUVThread, false, 800, 300, true},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        SplitterJob job(kTransfer);
        job.item.dwDeMuxUnit = 128;
        const std::vector<u8> good = Pattern(50, 0, 512);
        // A good packet goes first, to show that output made before the fault still reaches the
        // reader.
        job.Send(Data(512, 512, false), good);
        // The header is written by itself, because the payload that follows may be shorter than it
        // says or absent.
        ASSERT_TRUE(WriteHeader(*job.in, Data(c.size, c.size, true)));
        const std::vector<u8> part = Pattern(51, 0, c.written);
        ASSERT_TRUE(job.in->Write(c.written, part.data()));
        // A rear reader that takes bytes until its pipe ends.
        std::atomic<bool> rearReaderEnded{false};
        std::thread rearReader;
        if (c.duplex) {
            // The rear pipe has no packets to announce an end, so its reader learns of one only
            // when Read fails. That makes the thread responsible for ending this pipe after a
            // fault.
            rearReader = std::thread([&] {
                u8 byte = 0;
                while (job.rear->Read(1, &byte)) {
                }
                rearReaderEnded = true;
            });
        }
        job.Start(c.body);
        if (c.abortInput) {
            // The input is aborted only once the thread is waiting. The good packet and the 300
            // bytes are already in the pipe, so that wait can only be for the rest of the payload.
            EXPECT_TRUE(WaitUntil([&] { return ReadWaitSize(*job.in) > 0; }));
            job.in->Abort();
        }
        EXPECT_TRUE(job.Join());
        if (c.duplex) {
            EXPECT_TRUE(WaitUntil([&] { return rearReaderEnded.load(); })) << "the rear reader still waits";
            // By now the reader has normally ended. The abort releases it if the check above
            // failed, so that join cannot hang the test.
            job.rear->Abort();
            rearReader.join();
        }
        EXPECT_TRUE(job.in->Failed()) << "the input's writer would wait for a reader that is gone";
        const Stream s = ReadStream(c.duplex ? *job.front : *job.out, false);
        // The bad packet itself is not passed on. In its place come an empty data packet with the
        // error status and a status packet that finishes the job, so a reader of this output needs
        // no other signal.
        ASSERT_EQ(s.headers.size(), 3u);
        EXPECT_EQ(s.headers[0].dwType, PIPEPACKET_TYPE_DATA);
        EXPECT_EQ(s.headers[1], MakePipePacketHeader(PIPEPACKET_TYPE_DATA, 0, 0, 0, TL_STATUS_SYSTEM_ERROR, 0,
                                                     false, false));
        EXPECT_EQ(s.headers[2], Packet(PIPEPACKET_TYPE_STATUS, 0, 0, true));
    }
}

// ---- IR/UV splitter ----

std::vector<u8> Plane(const std::vector<u8>& pixels, u32 sample) {
    // Takes one byte from each group of three: sample 1 is the infrared plane and sample 2 the
    // ultraviolet one, while sample 0 is used by neither. An incomplete group at the end is
    // skipped.
    std::vector<u8> v;
    for (std::size_t i = 0; i + 2 < pixels.size(); i += 3) {
        v.push_back(pixels[i + sample]);
    }
    return v;
}

PIPEPACKET_HEADER WithMedia(PIPEPACKET_HEADER h, u8 media, bool finished) {
    h.bMediaStatus = media;
    h.blJobFinished = finished ? 1 : 0;
    return h;
}

TEST(IRUVSplitter, SplitsAPageIntoAnInfraredAndAnUltravioletPage) {
    SplitterJob job(1800);
    job.Device().ScanMode = TL_COLOUR_INFRARED; // every page carries both samples
    job.Device().PixelNum = 100;
    const std::vector<u8> top = Pattern(60, 0, 900);
    const std::vector<u8> bottom = Pattern(61, 0, 900);
    // The blank-page message is set to show that it is repeated on the status packets of both
    // resulting pages.
    PIPEPACKET_HEADER end = Packet(PIPEPACKET_TYPE_STATUS, 0, 0, true);
    end.lMessageStatusLong = PIPEPACKET_MESSAGE_BLANK_PAGE;
    job.Send(Data(900, 900, false, 1), top);
    job.Send(Data(900, 900, true, 1), bottom);
    job.Send(Packet(PIPEPACKET_TYPE_PAGE_INFO, kPipePageInfoSize, 1), PageInfo(100, 6, 1800, 300, 0x80));
    job.Send(Packet(PIPEPACKET_TYPE_EOP, 0, 1));
    job.Send(end);
    ASSERT_TRUE(job.Run(&DeIRUVThread));
    EXPECT_EQ(job.in->CurrentPageCount(), 0u);
    EXPECT_EQ(job.out->CurrentPageCount(), 2u);
    EXPECT_EQ(job.uv->CurrentPageCount(), 0u);
    // The infrared page must leave whole before the ultraviolet one, although their samples arrive
    // interleaved. Each 900-byte packet gives 300 bytes to each plane, and the page information
    // falls from 1800 bytes at 300 a line to 600 at 100, with pixels and lines unchanged. The
    // first status packet announces more media and does not finish the job, or readers would stop
    // before the ultraviolet page.
    ExpectStream(ReadStream(*job.out, false), {
                                                  {Data(300, 300, false, 1), Plane(top, 1)},
                                                  {Data(300, 300, true, 1), Plane(bottom, 1)},
                                                  {Packet(PIPEPACKET_TYPE_PAGE_INFO, kPipePageInfoSize, 1),
                                                   PageInfo(100, 6, 600, 100, IMAGETYPE_INFRARED)},
                                                  {Packet(PIPEPACKET_TYPE_EOP, 0, 1), {}},
                                                  {WithMedia(end, 1, false), {}},
                                                  {Data(300, 300, false, 1), Plane(top, 2)},
                                                  {Data(300, 300, true, 1), Plane(bottom, 2)},
                                                  {Packet(PIPEPACKET_TYPE_PAGE_INFO, kPipePageInfoSize, 1),
                                                   PageInfo(100, 6, 600, 100, IMAGETYPE_ULTRAVIOLET)},
                                                  {Packet(PIPEPACKET_TYPE_EOP, 0, 1), {}},
                                                  {end, {}},
                                              });
    // The ultraviolet plane is held in this pipe while the infrared page goes out, so it must be
    // empty again afterwards or the next page would begin with old bytes.
    EXPECT_EQ(job.uv->DataSize(), 0);
}

TEST(IRUVSplitter, NormalPagesPassAndEveryOtherPageIsSplit) {
    SplitterJob job(600);
    job.Device().ScanMode = (TL_FORMAT_WITH_IR_UV << TL_SCANMODE_FORMAT_SHIFT) | TL_COLOUR_COLOUR;
    job.Device().PixelNum = 100;
    // Each page has a different end packet, so a split page that did not repeat its own kind twice
    // would be noticed.
    const u32 ends[] = {PIPEPACKET_TYPE_EOP_EOF, PIPEPACKET_TYPE_EOP_EOS, PIPEPACKET_TYPE_EOP};
    std::vector<Expected> wanted;
    for (u32 page = 0; page < 3; ++page) {
        const std::vector<u8> pixels = Pattern(70 + page, 0, 600);
        const std::vector<u8> info = PageInfo(100, 2, 600, 300, IMAGETYPE_COLOR24);
        const PIPEPACKET_HEADER status = Packet(PIPEPACKET_TYPE_STATUS, 0, 1, page == 2);
        const std::vector<Expected> packets = {
            {Data(600, 600, true, 1), pixels},
            {Packet(PIPEPACKET_TYPE_PAGE_INFO, kPipePageInfoSize, 1), info},
            {Packet(ends[page], 0, 1), {}},
            {status, {}},
        };
        for (const Expected& p : packets) {
            job.Send(p.h, p.payload);
        }
        // Pages alternate within the job: indexes 0 and 2 pass untouched and index 1 is split.
        if (page != 1) {
            wanted.insert(wanted.end(), packets.begin(), packets.end());
            continue;
        }
        const u32 types[] = {IMAGETYPE_INFRARED, IMAGETYPE_ULTRAVIOLET};
        for (u32 side = 0; side < 2; ++side) {
            wanted.push_back({Data(200, 200, true, 1), Plane(pixels, side + 1)});
            wanted.push_back({packets[1].h, PageInfo(100, 2, 200, 100, types[side])});
            wanted.push_back(packets[2]);
            // The sent status already announces more media and does not finish the job, so both
            // halves of this page end with equal status packets.
            wanted.push_back({side == 0 ? WithMedia(status, 1, false) : status, {}});
        }
    }
    ASSERT_TRUE(job.Run(&DeIRUVThread));
    EXPECT_EQ(job.in->CurrentPageCount(), 0u);
    // Two passed pages and two made from the split one.
    EXPECT_EQ(job.out->CurrentPageCount(), 4u);
    ExpectStream(ReadStream(*job.out, false), wanted);
}

struct LargePageCase {
    const char* name;
    bool diskHold; // the ultraviolet pipe is a temporary file, which never grows
};

TEST(IRUVSplitter, APageLargerThanItsOwnPipesNeverBlocksTheThread) {
    constexpr u32 kTransfer = 0x18000;
    constexpr u32 kPackets = 160; // 15 MiB of pixels: 5 MiB in each plane
    // One sample in three goes to each plane, so a packet of 98304 bytes leaves 32768. The same
    // number is used as the pixel count, which makes every packet one full line.
    constexpr u32 kPlanePart = kTransfer / 3;
    const LargePageCase cases[] = {
        {"the ultraviolet pipe grows and the page completes", false},
        {"an ultraviolet pipe that cannot grow ends the job", true},
    };
    for (const LargePageCase& c : cases) {
        SCOPED_TRACE(c.name);
        SplitterJob job(kTransfer);
        job.Device().ScanMode = TL_COLOUR_ULTRAVIOLET;
        job.Device().PixelNum = static_cast<i32>(kPlanePart);
        if (c.diskHold) {
            job.SetUltraviolet(DiskPipe(0, 0));
        }
        const i64 held = job.uv->TotalBufferSize();
        // The case means something only if the plane, 160 * 32768 = 5 MiB, is larger than the
        // ultraviolet pipe at the start.
        ASSERT_LT(held, i64{kPackets} * kPlanePart);
        job.Start(&DeIRUVThread);
        // Writing and reading have their own threads because the page does not fit the pipes: the
        // splitter needs both ends served while this thread waits in Join with a time limit.
        std::thread writer([&] {
            const std::vector<u8> info =
                PageInfo(kPlanePart, kPackets, kPackets * kTransfer, kTransfer, 0x80);
            for (u32 k = 0; k < kPackets; ++k) {
                const std::vector<u8> pixels = Pattern(80, u64{k} * kTransfer, kTransfer);
                if (!WritePipePacket(job.in.get(), Data(kTransfer, kTransfer, k + 1 == kPackets),
                                     pixels.data())) {
                    return; // the splitter has ended the job
                }
            }
            if (WritePipePacket(job.in.get(), Packet(PIPEPACKET_TYPE_PAGE_INFO, kPipePageInfoSize),
                                info.data()) &&
                WritePipePacket(job.in.get(), Packet(PIPEPACKET_TYPE_EOP), nullptr)) {
                // The page is counted after its end packet and before the status packet, by hand,
                // since these writes do not go through SplitterJob::Send.
                job.in->IncreasePageCount();
                WritePipePacket(job.in.get(), Packet(PIPEPACKET_TYPE_STATUS, 0, 0, true), nullptr);
            }
        });
        Stream s;
        std::thread reader([&] { s = ReadStream(*job.out, true); });
        EXPECT_TRUE(job.Join(seconds(60))) << "the splitter is blocked";
        // The reader fills s, so it must be joined before s is looked at.
        reader.join();
        job.in->Abort(); // a writer still waiting for a reader that is gone
        writer.join();

        if (c.diskHold) {
            // The check comes first because the index size() - 2 would wrap on a shorter stream.
            // How many infrared packets left before the failure is not fixed, so only the two
            // closing packets are compared.
            ASSERT_GE(s.headers.size(), 2u);
            EXPECT_EQ(
                s.headers[s.headers.size() - 2],
                MakePipePacketHeader(PIPEPACKET_TYPE_DATA, 0, 0, 0, TL_STATUS_NO_MEMORY, 0, false, false));
            EXPECT_EQ(s.headers.back(), Packet(PIPEPACKET_TYPE_STATUS, 0, 0, true));
            continue;
        }
        EXPECT_GT(job.uv->TotalBufferSize(), held);
        // Each plane's page has 160 data packets and then page information, end and status, 163 in
        // all, so the ultraviolet page begins at index 163.
        ASSERT_EQ(s.headers.size(), 2 * (kPackets + 3));
        for (u32 side = 0; side < 2; ++side) {
            const std::size_t first = side * (kPackets + 3);
            long long mismatch = -1;
            for (u32 k = 0; k < kPackets && mismatch < 0; ++k) {
                ASSERT_EQ(s.headers[first + k], Data(kPlanePart, kPlanePart, k + 1 == kPackets))
                    << "packet " << k;
                const std::vector<u8>& plane = s.payloads[first + k];
                for (u32 i = 0; i < kPlanePart; ++i) {
                    // The expected byte is found from its place in the sent pixels. For packet 1,
                    // byte 0 of the ultraviolet plane, that is 32768 * 3 + 2 = 98306, the third
                    // byte of the second packet sent. The first mismatch ends both loops, so a
                    // shifted plane gives one failure and not millions.
                    if (plane[i] != PatternByte(80, (u64{k} * kPlanePart + i) * 3 + 1 + side)) {
                        mismatch = static_cast<long long>(u64{k} * kPlanePart + i);
                        break;
                    }
                }
            }
            EXPECT_EQ(mismatch, -1) << "plane " << side;
            EXPECT_EQ(s.headers[first + kPackets].dwType, PIPEPACKET_TYPE_PAGE_INFO);
            EXPECT_EQ(s.headers[first + kPackets + 1], Packet(PIPEPACKET_TYPE_EOP));
            // The infrared half announces more media and leaves the job open; the ultraviolet half
            // carries the status as it was sent, which finishes the job.
            EXPECT_EQ(s.headers[first + kPackets + 2],
                      Packet(PIPEPACKET_TYPE_STATUS, 0, side == 0 ? 1 : 0, side == 1));
        }
    }
}

} // namespace
