// The image-processing thread on real pipes: each variant chosen by the job
// flags runs its chains over the data packets and its output is what the
// same chain gives over the same blocks; page information follows the image
// produced; other packets pass with their page counts; the thread ends at
// the job's end; a chain failure or a cancel leaves only control packets; an
// output larger than a packet may carry is split; the lockstep duplex
// variant pads the shorter side; the JPEG-decode duplex variant takes the
// sides in turn; the IR/UV variant's image state runs through its cycle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "CImageProcess.h"
#include "CImageProcess_Parameter.h"
#include "CScanner.h"
#include "ImageProcessThread.h"
#include "pipe_test_support.h"
#include "stage_test_util.h"
#include "stage_thread_test_support.h"
#include "tlstatus.h"

using namespace pipetest;
using namespace stagetest;

namespace {

using Stages = std::vector<CImageProcess_InitializeParameter>;

// A data packet of a page as the thread reads it: every byte effective, and
// a media status the thread carries over to what it writes.
PIPEPACKET_HEADER PageData(u32 size, bool last, i32 message = 0) {
    return Data(size, size, last, 1, message);
}

// Works on a copy of the header: both sizes change together, while the type, message and
// last-packet flag stay as sent.
PIPEPACKET_HEADER Resized(PIPEPACKET_HEADER h, u32 size) {
    h.dwSize = h.dwEffectiveSize = size;
    return h;
}

// The device's page information as it reaches the thread.
Bytes DevicePageInfo(u32 type = IMAGETYPE_GRAY8) {
    // None of these four figures is a value the tests want back, so a field the thread forgot to
    // patch would fail the comparison.
    return PageInfo(999, 888, 777, 666, type);
}

// Concatenates the blocks in order, which allows a page's output to be compared or measured
// without regard to packet borders.
Bytes Join(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// Without a table the chain uses the one its default constructor chooses. A failed Initialize is
// recorded with the chain's last error, but the chain is still returned, so the test goes on.
std::unique_ptr<CImageProcess> Build(const Stages& stages,
                                     const CImageProcess_FunctionTableRow* table = nullptr) {
    auto chain =
        table != nullptr ? std::make_unique<CImageProcess>(table) : std::make_unique<CImageProcess>();
    EXPECT_TRUE(chain->Initialize(static_cast<u32>(stages.size()), stages.data())) << chain->lLastError;
    return chain;
}

// The outputs of a chain built from the stages over the blocks of one page,
// run directly.
std::vector<Bytes> RunDirect(const Stages& stages, const std::vector<Bytes>& blocks) {
    // One chain serves all the blocks and is reset only once, before the first, so whatever a
    // stage carries from block to block is carried here as within a page.
    auto chain = Build(stages);
    EXPECT_TRUE(chain->Reset());
    std::vector<Bytes> outs;
    // Each block is taken by value because Process wants writable input; the caller's blocks stay
    // intact and can still be sent to the thread.
    for (Bytes block : blocks) {
        u8* out = nullptr;
        u32 n = 0;
        EXPECT_TRUE(chain->Process(block.data(), static_cast<u32>(block.size()), &out, &n));
        // The output is copied out before the next Process call, since the pointer refers to
        // memory this function does not own.
        outs.emplace_back(out, out + n);
    }
    return outs;
}

std::vector<Bytes> Blocks(u64 seed, u32 count, u32 size) {
    std::vector<Bytes> blocks;
    for (u32 i = 0; i < count; ++i) {
        // The blocks are consecutive slices of one pattern: with a size of 512 they start at 0,
        // 512 and 1024. The offset is computed in 64 bits so that the product cannot wrap at 32.
        blocks.push_back(Pattern(seed, u64{i} * size, size));
    }
    return blocks;
}

// ---- a test stage that fails on request ----

constexpr u32 kFailingCopy = 0x100;
// A recognisable error code, which the failure test looks for in the status field of the packet
// the thread writes.
constexpr i32 kStageCode = -2099;

struct FailRecord {
    u32 dwFailOnDoCall; // 1-based; 0 = never
};
// The count lives in the stage's own work memory, so each chain built with this stage counts
// separately.
struct FailWork {
    u32 dwDoCalls;
};

void InitFailingCopy(CImageProcess_StageInformation* info) {
    CImageProcess::AllocateStageWork(info, sizeof(FailWork));
}
void ResetFailingCopy(CImageProcess_StageInformation* info) {
    // Calls are counted from the latest reset, not from the building of the chain.
    static_cast<FailWork*>(info->pWork)->dwDoCalls = 0;
}
void DoFailingCopy(CImageProcess_StageInformation* info) {
    const auto* rec = static_cast<const FailRecord*>(info->pParameter);
    // The count is raised before it is compared, so 2 means the second call. Only that call fails:
    // a third would count 3 and copy again. Later blocks therefore stay out of the output only if
    // the thread itself stops using the chain.
    if (++static_cast<FailWork*>(info->pWork)->dwDoCalls == rec->dwFailOnDoCall) {
        info->lError = kStageCode;
        return;
    }
    // pOutput may be written only once the buffer has been given room for the whole input; if that
    // fails the stage leaves without output.
    if (!CImageProcess::ResizeStageBuffer(info, info->dwInputSize)) {
        return;
    }
    std::memcpy(info->pOutput, info->pInput, info->dwInputSize);
    info->dwOutputSize = info->dwInputSize;
}

// The row with kStageTableEnd closes the table, so new test stages belong above it.
const CImageProcess_FunctionTableRow kTestTable[] = {
    {kFailingCopy, sizeof(FailRecord), InitFailingCopy, ResetFailingCopy, DoFailingCopy, nullptr},
    {kStageTableEnd, 0, nullptr, nullptr, nullptr, nullptr},
};

// ---- the job ----

// The packet buffer job start gives the thread (eight transfers) and memory
// pipes in the four image-processing slots.
class ImageProcessJob : public StageThreadJob {
public:
    // The job owns the buffer, pipes and chains, while item holds bare pointers to them. They must
    // therefore stay alive and unmoved for as long as the thread runs. For a transfer of 1024 the
    // buffer has 8192 bytes.
    explicit ImageProcessJob(u32 transferSize) : StageThreadJob(transferSize), buffer(8 * transferSize) {
        item.pImageProcessBuffer = buffer.data();
        frontIn = MemoryPipe(0, 0);
        frontOut = MemoryPipe(0, 0);
        rearIn = MemoryPipe(0, 0);
        rearOut = MemoryPipe(0, 0);
        item.pFrontImageProcessInPipe = frontIn.get();
        item.pFrontImageProcessOutPipe = frontOut.get();
        // The read pipe is the same object as the front output pipe, not a fifth pipe.
        item.pFrontReadPipe = frontOut.get();
        item.pRearImageProcessInPipe = rearIn.get();
        item.pRearImageProcessOutPipe = rearOut.get();
    }
    // Stop is called here because the pipes, chains and buffer still exist at this point and
    // AbortAll still resolves to this class. In the base destructor neither would hold any more.
    ~ImageProcessJob() override { Stop(); }

    // A grey host page of the width, 8 bits per pixel.
    void GreyHost(u32 width) {
        Host().ScanMode = TL_COLOUR_GREY;
        Host().BitsPerPixel = 8;
        Host().PixelNum = static_cast<i32>(width);
        Host().BytesPerLine = static_cast<i32>(width);
    }
    void SetFront(std::unique_ptr<CImageProcess> chain) {
        // The assignment destroys any chain set before, so the pointer in item has to be renewed
        // right after it, and chains may be changed only while the thread is not running.
        front = std::move(chain);
        item.pFrontImageProcess = front.get();
    }
    void SetRear(std::unique_ptr<CImageProcess> chain) {
        rear = std::move(chain);
        item.pRearImageProcess = rear.get();
    }
    void SetIRUV(std::unique_ptr<CImageProcess> chain) {
        iruv = std::move(chain);
        item.pIRUVImageProcess = iruv.get();
    }
    // The front chain as job start builds it: from the model's page list.
    void SetFrontFromModel(const Stages& stages) {
        model.dwImageStageCount = static_cast<u32>(stages.size());
        // The copy checks no bounds, so the list has to fit into the model's array; the callers
        // here pass one or two stages.
        std::copy(stages.begin(), stages.end(), model.ImageStages);
        u32 count = 0;
        CImageProcess_InitializeParameter* list = nullptr;
        // The chain is built from the list the model hands back, not from the argument, so the
        // model's lookup is tested along with the thread.
        model.GetImageProcessVariable(kStageListPageFront, &count, &list);
        SetFront(Build(Stages(list, list + count)));
    }
    using StageThreadJob::Send;
    // Shorthand for the front input pipe. Without the using declaration above, this overload would
    // hide the ones inherited from the base.
    void Send(const PIPEPACKET_HEADER& h, const Bytes& payload = {}) { Send(*frontIn, h, payload); }
    // The end of a page: its information, its end and its status.
    static void SendPageEnd(CExtPipe& pipe, bool finished, u32 end = PIPEPACKET_TYPE_EOP,
                            u32 type = IMAGETYPE_GRAY8) {
        // The order matters: information, page end, status. The status comes last because its
        // finished flag is what ends the job.
        Send(pipe, Packet(PIPEPACKET_TYPE_PAGE_INFO, kPipePageInfoSize), DevicePageInfo(type));
        Send(pipe, Packet(end));
        Send(pipe, Packet(PIPEPACKET_TYPE_STATUS, 0, 0, finished));
    }
    // Runs the thread entry; true when it ended by itself, else its pipes are
    // aborted so that it ends.
    bool Run() { return StageThreadJob::Run(&ImageProcesingThread); }
    // Runs the thread to the job's end: the front output is the packets
    // wanted, and every page end has moved from the input's count to the
    // output's.
    void RunExpectingFront(const std::vector<Expected>& want, u32 pages) {
        // Stops at once if the thread had to be aborted, since the streams and counts would then
        // mean little.
        ASSERT_TRUE(Run());
        ExpectStream(ReadStream(*frontOut), want);
        EXPECT_EQ(frontIn->CurrentPageCount(), 0u);
        EXPECT_EQ(frontOut->CurrentPageCount(), pages);
    }
    // All four pipes are aborted, as the thread may be waiting on a rear pipe as well as on a
    // front one, depending on the variant.
    void AbortAll() override {
        for (CExtPipe* pipe : {frontIn.get(), frontOut.get(), rearIn.get(), rearOut.get()}) {
            pipe->Abort();
        }
    }

    Bytes buffer;
    std::unique_ptr<CImageProcess> front;
    std::unique_ptr<CImageProcess> rear;
    std::unique_ptr<CImageProcess> iruv;
    std::unique_ptr<CExtPipe> frontIn;
    std::unique_ptr<CExtPipe> frontOut;
    std::unique_ptr<CExtPipe> rearIn;
    std::unique_ptr<CExtPipe> rearOut;
};

// The end packets of a page as the thread passes them on, its information
// patched for the image it produced.
std::vector<Expected> PageEnd(const Bytes& info, bool finished, u32 end = PIPEPACKET_TYPE_EOP) {
    // Mirrors the three packets of SendPageEnd. Only the information payload differs from what was
    // sent; the end type and the finished flag must come through unchanged.
    return {{Packet(PIPEPACKET_TYPE_PAGE_INFO, kPipePageInfoSize), info},
            {Packet(end), {}},
            {Packet(PIPEPACKET_TYPE_STATUS, 0, 0, finished), {}}};
}

void Append(std::vector<Expected>* to, const std::vector<Expected>& more) {
    to->insert(to->end(), more.begin(), more.end());
}

// ---- simplex ----

struct SimplexCase {
    const char* name;
    Stages stages;
    u32 inLineBytes;
    u32 inLines;
    // Has to divide inLines exactly, because the packet count is an integer division: 24 lines at
    // 8 a packet make 3 packets.
    u32 linesPerPacket;
    // the host page the chain makes
    u32 scanMode;
    u32 bitsPerPixel;
    u32 width;
    u32 outLineBytes;
    u32 outLines;
    u32 type;
};

TEST(ImageProcessThread, ASimplexPageIsTheChainsOutputAndItsInformationTellsItsSize) {
    // The first case takes 24 lines of 64 grey bytes to 1 bit per pixel and then to 32 by 12
    // pixels. A line of 32 pixels fills 4 bytes, so the page comes to 4 * 12 = 48 bytes.
    CImageProcess_Parameter_G8ToLineart lineart{64, 128};
    CImageProcess_Parameter_Scale toHalf1Bit = Scale(64, 24, 32, 12, 1);
    CImageProcess_Parameter_Scale halfWidth = Scale(40, 12, 20, 12, 8);
    const SimplexCase cases[] = {
        {"grey to line art, then half the size",
         {{kStageG8ToLineart, &lineart}, {kStageNearestScale, &toHalf1Bit}},
         64,
         24,
         8,
         TL_COLOUR_LINEART,
         1,
         32,
         4,
         12,
         IMAGETYPE_LINEART},
        {"half the width: half the bytes",
         {{kStageNearestScale, &halfWidth}},
         40,
         12,
         4,
         TL_COLOUR_GREY,
         8,
         20,
         20,
         12,
         IMAGETYPE_GRAY8},
    };
    for (const SimplexCase& c : cases) {
        SCOPED_TRACE(c.name);
        ImageProcessJob job(1024);
        // The host settings describe the page after the chain, not the one sent in, because the
        // patched page information is given in the host's terms.
        job.Host().ScanMode = c.scanMode;
        job.Host().BitsPerPixel = static_cast<u8>(c.bitsPerPixel);
        job.Host().PixelNum = static_cast<i32>(c.width);
        job.Host().BytesPerLine = static_cast<i32>(c.outLineBytes);
        job.SetFrontFromModel(c.stages);
        const u32 packets = c.inLines / c.linesPerPacket;
        const std::vector<Bytes> blocks = Blocks(1, packets, c.inLineBytes * c.linesPerPacket);
        // The wanted bytes come from a separate chain built from the same stages, so the test
        // compares the thread's handling and not the image arithmetic.
        const std::vector<Bytes> outs = RunDirect(c.stages, blocks);
        std::vector<Expected> want;
        for (u32 i = 0; i < packets; ++i) {
            const PIPEPACKET_HEADER h = PageData(static_cast<u32>(blocks[i].size()), i + 1 == packets);
            job.Send(h, blocks[i]);
            want.push_back({Resized(h, static_cast<u32>(outs[i].size())), outs[i]});
        }
        job.SendPageEnd(*job.frontIn, true);
        const u32 size = c.outLineBytes * c.outLines;
        // Checks the case's own figures against the real output before they are used as the wanted
        // page information.
        ASSERT_EQ(Join(outs).size(), size);
        Append(&want, PageEnd(PageInfo(c.width, c.outLines, size, c.outLineBytes, c.type), true));
        job.RunExpectingFront(want, 1);
    }
}

TEST(ImageProcessThread, PassesEveryOtherPacketUnchangedAndCountsEachPageEnd) {
    ImageProcessJob job(1024);
    job.GreyHost(20);
    CImageProcess_Parameter_Pixel pixel{20};
    job.SetFront(Build({{kStageNoProcessing, &pixel}}));
    // A data packet without payload that announces a blank page. It has to pass as it is and add
    // nothing to the page's size.
    PIPEPACKET_HEADER blank = Packet(PIPEPACKET_TYPE_DATA);
    blank.lMessageStatusLong = PIPEPACKET_MESSAGE_BLANK_PAGE;
    const std::vector<Expected> others = {
        {blank, {}},
        {Packet(PIPEPACKET_TYPE_MICR, kPipeMICRSize), Pattern(2, 0, kPipeMICRSize)},
        {Packet(9, 33), Pattern(3, 0, 33)}, // a type no stage knows
    };
    // One kind of end for each page; all three kinds have to move the page count from the input to
    // the output.
    const u32 ends[] = {PIPEPACKET_TYPE_EOP_EOF, PIPEPACKET_TYPE_EOP_EOS, PIPEPACKET_TYPE_EOP};
    std::vector<Expected> want;
    for (u32 page = 0; page < 3; ++page) {
        for (const Expected& p : others) {
            job.Send(p.h, p.payload);
        }
        // Only the third page's status is marked finished, otherwise the thread would end before
        // it had read the remaining pages.
        job.SendPageEnd(*job.frontIn, page == 2, ends[page]);
        Append(&want, others);
        // No image data went through the chain, so length and size are wanted as 0 in place of the
        // device's 888 and 777.
        Append(&want, PageEnd(PageInfo(20, 0, 0, 20, IMAGETYPE_GRAY8), page == 2, ends[page]));
    }
    job.RunExpectingFront(want, 3);
}

TEST(ImageProcessThread, EndsAfterPassingTheJobsLastStatusPacket) {
    ImageProcessJob job(1024);
    job.GreyHost(10);
    const Bytes block = Pattern(4, 0, 100);
    job.Send(PageData(100, true), block);
    job.SendPageEnd(*job.frontIn, true);
    // Bytes queued for the first job. Subtracting them further down leaves the size of the packets
    // after its end, which must still be in the pipe when the thread has returned.
    const i64 job1 = job.frontIn->DataSize();
    job.Send(PageData(100, true), block);
    job.Send(Packet(PIPEPACKET_TYPE_STATUS, 0, 0, true));
    const i64 later = job.frontIn->DataSize() - job1;
    ASSERT_TRUE(job.Run());
    EXPECT_EQ(job.frontIn->DataSize(), later) << "packets after the job's end were read";
    const Stream out = ReadStream(*job.frontOut);
    // No chain was set, yet the data packet still leads to one output packet; the information, the
    // end and the status make four.
    ASSERT_EQ(out.headers.size(), 4u);
    EXPECT_EQ(out.headers.back(), Packet(PIPEPACKET_TYPE_STATUS, 0, 0, true));
    EXPECT_EQ(job.frontOut->DataSize(), 0) << "the thread wrote past the job's end";
}

struct StopCase {
    const char* name;
    u32 failOnBlock; // 0: none
    bool cancel;     // the cancel flag is seen at the first page's status
};

TEST(ImageProcessThread, AfterAChainFailureOrACancelOnlyControlPacketsPass) {
    const StopCase cases[] = {
        {"the chain fails on the page's second block", 2, false},
        {"a cancel drops the next page", 0, true},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        ImageProcessJob job(1024);
        job.GreyHost(64);
        // In the cancel case the record holds 0, which the count never equals on these few calls,
        // so the stage is a plain copy.
        FailRecord rec{c.failOnBlock};
        job.SetFront(Build({{kFailingCopy, &rec}}, kTestTable));
        if (c.cancel) {
            // The flag is raised before the thread starts, yet the whole first page is wanted: its
            // effect begins only at that page's status packet.
            job.Cancel();
        }
        // Three blocks form the first page and the fourth is the second page. At 64 bytes a line
        // each block holds 8 lines.
        const std::vector<Bytes> blocks = Blocks(5, 4, 512);
        std::vector<Expected> want;
        u32 processed = 0;
        for (u32 i = 0; i < 3; ++i) {
            // The second packet carries a multi-feed message. When the chain fails on that packet
            // the message must survive in the failure packet.
            const PIPEPACKET_HEADER h = PageData(512, i == 2, i == 1 ? PIPEPACKET_MESSAGE_MULTI_FEED : 0);
            job.Send(h, blocks[i]);
            // Blocks after the failing one are sent but not wanted in the output.
            if (c.failOnBlock != 0 && i + 1 > c.failOnBlock) {
                continue;
            }
            if (i + 1 == c.failOnBlock) {
                // A failure is passed on as the same header with both sizes 0 and the stage's code
                // as its status, without payload.
                PIPEPACKET_HEADER failure = Resized(h, 0);
                failure.lStatusLong = kStageCode;
                want.push_back({failure, {}});
                continue;
            }
            want.push_back({h, blocks[i]});
            processed += 512;
        }
        job.SendPageEnd(*job.frontIn, false);
        // The information counts only what was really produced: 512 bytes and 8 lines when the
        // second block fails, 1536 bytes and 24 lines in the cancel case.
        Append(&want, PageEnd(PageInfo(64, processed / 64, processed, 64, IMAGETYPE_GRAY8), false));
        // This page is dropped in both cases, so its information is wanted with 0 lines, while its
        // end and its status still pass and finish the job.
        job.Send(PageData(512, true), blocks[3]);
        job.SendPageEnd(*job.frontIn, true, PIPEPACKET_TYPE_EOP_EOS);
        Append(&want, PageEnd(PageInfo(64, 0, 0, 64, IMAGETYPE_GRAY8), true, PIPEPACKET_TYPE_EOP_EOS));
        ASSERT_TRUE(job.Run());
        ExpectStream(ReadStream(*job.frontOut), want);
        // Dropped data must still be read, or the control packets queued behind it could not be
        // reached.
        EXPECT_EQ(job.frontIn->DataSize(), 0);
        EXPECT_EQ(job.frontOut->CurrentPageCount(), 2u);
    }
}

TEST(ImageProcessThread, AnOutputLargerThanAPacketMayCarryGoesOutInSeveralPackets) {
    constexpr u32 kTransfer = 1024;
    ImageProcessJob job(kTransfer);
    job.GreyHost(128);
    // Four times the width and the length give sixteen times the bytes: 1024 in, 16384 out. That
    // is also twice the job's packet buffer of 8192 bytes.
    CImageProcess_Parameter_Scale fourTimes = Scale(32, 32, 128, 128, 8);
    const Stages stages = {{kStageNearestScale, &fourTimes}};
    job.SetFront(Build(stages));
    const std::vector<Bytes> blocks = Blocks(6, 1, 32 * 32);
    const Bytes out = RunDirect(stages, blocks)[0];
    ASSERT_EQ(out.size(), 16u * kTransfer);
    PIPEPACKET_HEADER h = PageData(kTransfer, true, PIPEPACKET_MESSAGE_SKEW);
    job.Send(h, blocks[0]);
    job.SendPageEnd(*job.frontIn, true);
    ASSERT_TRUE(job.Run());
    const Stream s = ReadStream(*job.frontOut);
    // Sixteen data packets, then information, end and status.
    ASSERT_EQ(s.headers.size(), 16u + 3u);
    for (u32 i = 0; i < 16; ++i) {
        PIPEPACKET_HEADER part = Resized(h, kTransfer);
        // The message goes with the first part only, so it is reported once; the last-of-page flag
        // goes with the sixteenth only, so the page does not seem to end early.
        part.lMessageStatusLong = i == 0 ? h.lMessageStatusLong : 0;
        part.blLastOfPage = i == 15 ? 1 : 0;
        EXPECT_EQ(s.headers[i], part) << "packet " << i;
    }
    const std::vector<Bytes> parts(s.payloads.begin(), s.payloads.begin() + 16);
    EXPECT_TRUE(Join(parts) == out);
    // The page information counts the image as a whole, 128 lines and 16384 bytes, and not the
    // last part.
    EXPECT_TRUE(s.payloads[16] == PageInfo(128, 128, 16 * kTransfer, 128, IMAGETYPE_GRAY8));
}

// ---- duplex in lockstep ----

struct PaddingCase {
    const char* name;
    bool rearShorter;
};

TEST(ImageProcessThread, TheLockstepDuplexVariantPadsTheShorterSideAtThePagesLastPacket) {
    // Two packets of 5 lines of 100 grey pixels each side; one side keeps
    // its lines, the other loses 10 pixels of each: 100 bytes fewer.
    CImageProcess_Parameter_Pixel keep{100};
    // Five lines of 90 pixels make 450 bytes a packet, so the narrower side ends with 900 bytes
    // against 1000.
    CImageProcess_Parameter_Scale narrower = Scale(100, 10, 90, 10, 8);
    const Stages same = {{kStageNoProcessing, &keep}};
    const Stages shorter = {{kStageNearestScale, &narrower}};
    const PaddingCase cases[] = {{"rear shorter", true}, {"front shorter", false}};
    for (const PaddingCase& c : cases) {
        SCOPED_TRACE(c.name);
        ImageProcessJob job(1024);
        job.item.blDuplexRear = 1;
        job.GreyHost(100);
        const Stages& frontStages = c.rearShorter ? same : shorter;
        const Stages& rearStages = c.rearShorter ? shorter : same;
        job.SetFront(Build(frontStages));
        job.SetRear(Build(rearStages));
        const std::vector<Bytes> frontIn = Blocks(7, 2, 500);
        const std::vector<Bytes> rearIn = Blocks(8, 2, 500);
        std::vector<Bytes> front = RunDirect(frontStages, frontIn);
        std::vector<Bytes> rear = RunDirect(rearStages, rearIn);
        const std::size_t frontBytes = Join(front).size();
        const std::size_t rearBytes = Join(rear).size();
        // Measured before any padding is added. The sizes are unsigned, so the smaller one is
        // always taken from the larger.
        ASSERT_EQ(c.rearShorter ? frontBytes - rearBytes : rearBytes - frontBytes, 100u);
        std::vector<Expected> want;
        for (u32 i = 0; i < 2; ++i) {
            const PIPEPACKET_HEADER h = PageData(500, i == 1);
            job.Send(h, frontIn[i]);
            // The rear side arrives as bare bytes without packet headers, so its amount has to
            // match the front packet sent beside it.
            ASSERT_TRUE(job.rearIn->Write(500, rearIn[i].data()));
            Bytes payload = front[i];
            // The padding is zeros and belongs to the page's last packet: a shorter front side
            // grows there from 450 to 550 bytes, and the header has to state the new size.
            if (i == 1 && !c.rearShorter) {
                payload.resize(payload.size() + 100, 0);
            }
            want.push_back({Resized(h, static_cast<u32>(payload.size())), payload});
        }
        job.SendPageEnd(*job.frontIn, true);
        // The information wanted in this variant has 0 lines and 0 bytes, unlike that of a simplex
        // page.
        Append(&want, PageEnd(PageInfo(100, 0, 0, 100, IMAGETYPE_GRAY8), true));
        Bytes rearWanted = Join(rear);
        if (c.rearShorter) {
            rearWanted.resize(rearWanted.size() + 100, 0);
        }
        ASSERT_TRUE(job.Run());
        ExpectStream(ReadStream(*job.frontOut), want);
        // The rear output is also compared as bare bytes, with 100 zeros at its end when it was
        // the shorter side.
        EXPECT_TRUE(AllBytes(*job.rearOut) == rearWanted);
        EXPECT_EQ(job.rearIn->DataSize(), 0);
    }
}

// ---- duplex from the JPEG decoder ----

struct AlternationCase {
    const char* name;
    u16 method;
    bool alternates;
};

TEST(ImageProcessThread, TheJpegDecodeDuplexVariantTakesTheSidesInTurnOnFeederDuplexScans) {
    // The two sides are scaled to different widths, giving 200 bytes for a front page and 100 for
    // a rear page, so a page sent through the wrong chain would show.
    CImageProcess_Parameter_Scale half = Scale(40, 10, 20, 10, 8);
    CImageProcess_Parameter_Scale quarter = Scale(40, 10, 10, 10, 8);
    const Stages frontStages = {{kStageNearestScale, &half}};
    const Stages rearStages = {{kStageNearestScale, &quarter}};
    const AlternationCase cases[] = {
        {"feeder duplex: front, rear, front, rear", TL_METHOD_FEEDER_DUPLEX, true},
        {"another method: the front side only", TL_METHOD_FEEDER_FRONT, false},
    };
    for (const AlternationCase& c : cases) {
        SCOPED_TRACE(c.name);
        ImageProcessJob job(1024);
        job.item.blDuplexRear = 1;
        job.item.blJpegDecode = 1;
        // Both cases have the same flags and the same input; the scan method alone decides whether
        // the rear pipe is read.
        job.Device().ScanMethod = c.method;
        job.GreyHost(20);
        job.SetFront(Build(frontStages));
        job.SetRear(Build(rearStages));
        // Two sheets; the second sheet's front page already carries the
        // job's end, which still lets its rear page through.
        std::vector<Expected> wantFront;
        std::vector<Expected> wantRear;
        for (u32 sheet = 0; sheet < 2; ++sheet) {
            for (u32 side = 0; side < 2; ++side) {
                // Each page gets a seed of its own, 10 and 11 for the first sheet and 12 and 13
                // for the second, so pages taken out of order would differ.
                const Bytes block = Pattern(10 + 2 * sheet + side, 0, 400);
                CExtPipe& in = side == 0 ? *job.frontIn : *job.rearIn;
                job.Send(in, PageData(400, true), block);
                job.SendPageEnd(in, sheet == 1);
                const bool rearSide = side == 1 && c.alternates;
                if (side == 1 && !c.alternates) {
                    continue; // never read
                }
                const Bytes out = RunDirect(rearSide ? rearStages : frontStages, {block})[0];
                // The size in lines is the bytes made divided by the host's 20 bytes a line: 200 /
                // 20 = 10 for the front, 100 / 20 = 5 for the rear.
                const u32 width = rearSide ? 10 : 20;
                std::vector<Expected>& want = rearSide ? wantRear : wantFront;
                want.push_back({Resized(PageData(400, true), static_cast<u32>(out.size())), out});
                // The page information tells what the side's chain made, in
                // the host's line length.
                Append(&want,
                       PageEnd(PageInfo(20, width * 10 / 20, width * 10, 20, IMAGETYPE_GRAY8), sheet == 1));
            }
        }
        ASSERT_TRUE(job.Run());
        ExpectStream(ReadStream(*job.frontOut), wantFront);
        ExpectStream(ReadStream(*job.rearOut), wantRear);
        EXPECT_EQ(job.frontIn->DataSize(), 0);
        // When the sides do not alternate, the rear packets must still be waiting in their pipe.
        EXPECT_EQ(job.rearIn->DataSize() == 0, c.alternates);
        EXPECT_EQ(job.frontOut->CurrentPageCount(), 2u);
        EXPECT_EQ(job.rearOut->CurrentPageCount(), c.alternates ? 2u : 0u);
    }
}

// ---- normal and infrared/ultraviolet pages ----

struct StateCase {
    const char* name;
    u32 hostScanMode;
    std::vector<bool> planePages; // the pages that run through the IR/UV chain
};

TEST(ImageProcessThread, TheIRUVVariantsImageStateChoosesTheChainOfEachPage) {
    // Both chains halve the width; the IR/UV chain also mirrors the lines.
    CImageProcess_Parameter_Scale half = Scale(40, 10, 20, 10, 8);
    // Mirroring changes the order of the pixels but not the size, so only the content tells which
    // chain a page went through.
    CImageProcess_Parameter_HorizontalMirror mirror{20, 1};
    const Stages normalStages = {{kStageNearestScale, &half}};
    const Stages planeStages = {{kStageNearestScale, &half}, {kStageHorizontalMirror, &mirror}};
    const StateCase cases[] = {
        // normal, infrared, ultraviolet, and normal again
        {"normal pages with their infrared and ultraviolet pages",
         (TL_FORMAT_WITH_IR_UV << TL_SCANMODE_FORMAT_SHIFT) | TL_COLOUR_GREY,
         {false, true, true, false, true}},
        {"an infrared scan", TL_COLOUR_INFRARED, {true, true, true}},
    };
    for (const StateCase& c : cases) {
        SCOPED_TRACE(c.name);
        ImageProcessJob job(1024);
        job.item.blIRUV = 1;
        job.GreyHost(20);
        // Has to follow GreyHost, which sets the scan mode to grey and would undo this choice.
        job.Host().ScanMode = c.hostScanMode;
        job.SetFront(Build(normalStages));
        job.SetIRUV(Build(planeStages));
        const u32 planeTypes[] = {IMAGETYPE_INFRARED, IMAGETYPE_ULTRAVIOLET};
        std::vector<Expected> want;
        u32 planes = 0;
        for (std::size_t page = 0; page < c.planePages.size(); ++page) {
            const bool plane = c.planePages[page];
            const bool last = page + 1 == c.planePages.size();
            // The counter advances on infrared and ultraviolet pages only, so these alternate
            // between the two types whatever normal pages lie between them. In the first case
            // pages 1, 2 and 4 are infrared, ultraviolet and infrared.
            const u32 type = plane ? planeTypes[planes++ % 2] : IMAGETYPE_GRAY8;
            const Bytes block = Pattern(20 + page, 0, 400);
            job.Send(PageData(400, true), block);
            job.SendPageEnd(*job.frontIn, last, PIPEPACKET_TYPE_EOP, type);
            const Bytes out = RunDirect(plane ? planeStages : normalStages, {block})[0];
            ASSERT_EQ(out.size(), 200u);
            // Makes sure that the two chains really give different bytes for this block; otherwise
            // the stream comparison would prove nothing about the choice.
            ASSERT_FALSE(out == RunDirect(plane ? normalStages : planeStages, {block})[0])
                << "the page does not show which chain ran";
            want.push_back({Resized(PageData(400, true), 200), out});
            // An infrared or ultraviolet page keeps the image type the
            // splitter gave it.
            Append(&want, PageEnd(PageInfo(20, 10, 200, 20, plane ? type : IMAGETYPE_GRAY8), last));
        }
        ASSERT_TRUE(job.Run());
        ExpectStream(ReadStream(*job.frontOut), want);
    }
}

// ---- page image types ----

TEST(PageImageTypeBits, FollowTheColourModeAndDepth) {
    // The table also pins the less obvious results: colour at 16 bits keeps the old field, mode 8
    // gives 0 instead of keeping it, and the format bits above the colour mode do not disturb the
    // choice.
    const struct {
        u32 mode;
        u32 bits;
        u32 type;
    } cases[] = {
        {TL_COLOUR_LINEART, 1, IMAGETYPE_LINEART},
        {TL_COLOUR_LINEART_DYNAMIC, 1, IMAGETYPE_LINEART},
        {TL_COLOUR_HALFTONE, 1, IMAGETYPE_HALFTONE},
        {TL_COLOUR_ERROR_DIFFUSION, 1, IMAGETYPE_ERROR_DIFFUSION},
        {TL_COLOUR_INFRARED, 8, IMAGETYPE_INFRARED},
        {TL_COLOUR_ULTRAVIOLET, 8, IMAGETYPE_ULTRAVIOLET},
        {TL_COLOUR_GREY, 4, IMAGETYPE_GRAY4},
        {TL_COLOUR_GREY, 16, IMAGETYPE_GRAY16},
        {TL_COLOUR_GREY, 12, 0xABC}, // no bit of its own: the field stays
        {TL_COLOUR_COLOUR, 8, IMAGETYPE_COLOR8},
        {TL_COLOUR_COLOUR, 32, IMAGETYPE_COLOR32},
        {TL_COLOUR_COLOUR, 48, IMAGETYPE_COLOR48},
        {TL_COLOUR_COLOUR, 16, 0xABC},
        {(TL_FORMAT_JPEG_444 << TL_SCANMODE_FORMAT_SHIFT) | TL_COLOUR_COLOUR, 24, IMAGETYPE_COLOR24},
        {8, 8, 0},
    };
    for (const auto& c : cases) {
        // 0xABC stands in as the field's earlier value, so a result of 0xABC means that it was
        // left alone.
        EXPECT_EQ(PageImageTypeBits(c.mode, c.bits, 0xABC), c.type)
            << "mode " << c.mode << ", " << c.bits << " bits";
    }
}

} // namespace
