// The JPEG decoder and encoder threads on real pipes, with the image library
// started through its bridge. The decoder: the strips of a page, with and
// without the header the JFIF writer completes, decoded in strips of the
// read unit's lines and matching libjpeg-turbo's decode; the page's
// information, end and status after its lines; padding of a fixed-length
// page in the background colour; a multi-feed on a stop-and-eject page; a
// page that cannot be decoded, after which only control packets pass; a read
// unit of fewer than 16 lines; duplex jobs on the pipes of each side. The
// encoder: a page's raw strips made into a JPEG close to them, in packets of
// at most one transfer, with its page information rewritten; a page of no
// lines; the library's page reset at the status packet.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "CPixelTrove.h"
#include "CScanner.h"
#include "JobThread.h"
#include "JpegDecodeThread.h"
#include "JpegEncodeThread.h"
#include "jfif_test_util.h"
#include "pipe_test_support.h"
#include "stage_thread_test_support.h"
#include "tlstatus.h"

using namespace pipetest;
using namespace stagetest;

namespace {

constexpr u32 kTransfer = 0x10000;
constexpr u32 kReadUnit = 524288;
constexpr u8 kMade = 1; // the media status of the packets the threads make
constexpr i32 kFailure = TL_STATUS_UNKNOWN;
constexpr u32 kH2V1 = 0x4000004;
constexpr u32 k444 = 0x5000004;
constexpr u32 kGreyJpeg = 0x6000002;
constexpr u32 kOwnHeaders = 0x05; // inquiry byte 96: the low two bits 01

// The background colours of the inquiry record (bytes 103 to 111) and their
// grey averages.
constexpr u8 kBackground[3][3] = {{11, 22, 33}, {44, 55, 67}, {77, 88, 100}};
constexpr u8 kGreyBackground[3] = {22, 55, 88};

PIPEPACKET_HEADER Made(u32 size, i32 status = 0) {
    return MakePipePacketHeader(PIPEPACKET_TYPE_DATA, kMade, size, size, status, 0, false, false);
}

Bytes Slice(const Bytes& b, std::size_t from, std::size_t n) {
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

// Cuts bytes into parts packets of nearly equal size.
std::vector<Bytes> Cut(const Bytes& b, std::size_t parts) {
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < parts; ++i) {
        const std::size_t from = b.size() * i / parts;
        out.push_back(Slice(b, from, b.size() * (i + 1) / parts - from));
    }
    return out;
}

PIPEPACKET_PAGEINFO InfoOf(const Bytes& payload) {
    PIPEPACKET_PAGEINFO info;
    std::memcpy(&info, payload.data(), sizeof info);
    return info;
}

Bytes BytesOf(const PIPEPACKET_PAGEINFO& info) {
    const u8* p = reinterpret_cast<const u8*>(&info);
    return Bytes(p, p + sizeof info);
}

// n bytes of a colour (3 bytes a pixel) or of a grey level.
Bytes Fill(std::size_t n, const u8* colour, u32 bytesPerPixel) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = colour[i % bytesPerPixel];
    }
    return b;
}

// The end packets of a page as the threads pass them on.
std::vector<Expected> PageEnd(const Bytes& info, bool finished) {
    return {{Packet(PIPEPACKET_TYPE_PAGE_INFO, kPipePageInfoSize), info},
            {Packet(PIPEPACKET_TYPE_EOP), {}},
            {Packet(PIPEPACKET_TYPE_STATUS, 0, 0, finished), {}}};
}

void Append(std::vector<Expected>* to, const std::vector<Expected>& more) {
    to->insert(to->end(), more.begin(), more.end());
}

// The data packets of a page's decoded lines followed by its padding: one a
// strip, the last decoded strip, when short, filled up with padding lines to
// the strip height, then the rest of the padding in strips.
void AppendStrips(std::vector<Expected>* to, const Bytes& lines, u32 bytesPerLine, u32 strip,
                  const Bytes& padding = {}) {
    Bytes all = lines;
    all.insert(all.end(), padding.begin(), padding.end());
    const std::size_t stripBytes = std::size_t{strip} * bytesPerLine;
    for (std::size_t at = 0; at < all.size(); at += stripBytes) {
        const std::size_t n = std::min(stripBytes, all.size() - at);
        to->push_back({Made(static_cast<u32>(n)), Slice(all, at, n)});
    }
}

// ---- the job ----

// A device item with the library bridge started and memory pipes in the
// slots of either thread; the packet buffer has the job's payload bound.
class JpegJob : public StageThreadJob {
public:
    explicit JpegJob(u32 readUnit = kReadUnit, u32 transfer = kTransfer) : StageThreadJob(transfer) {
        EXPECT_TRUE(bridge.Initialize());
        pPixelTrove = &bridge;
        item.dwReadUnit = readUnit;
        buffer.resize(JobMaxPayload(&item));
        item.pJpegDecodeBuffer = buffer.data();
        item.pJpegEncodeBuffer = buffer.data();
        for (u32 side = 0; side < 2; ++side) {
            in[side] = MemoryPipe(0, 64 * MiB);
            out[side] = MemoryPipe(0, 64 * MiB);
        }
        Device().XRes = Device().YRes = 300;
        Device().ScanMethod = TL_METHOD_FEEDER_FRONT;
        std::memcpy(model.InquiryData.bData + kInqBackgroundColours, kBackground, sizeof kBackground);
        Features({});
    }
    ~JpegJob() override {
        Stop();
        pPixelTrove = nullptr;
    }

    void Features(std::vector<Device_Features> list) {
        list.push_back(DF_END_OF_LIST);
        model.FeatureBitmap.Build(list.data());
    }
    // The device's JPEG page (colour or grey) of the width and line count.
    void DevicePage(u32 scanMode, u32 width, i32 lines) {
        const bool grey = scanMode == kGreyJpeg;
        Device().ScanMode = scanMode;
        Device().BitsPerPixel = grey ? 8 : 24;
        Device().PixelNum = static_cast<i32>(width);
        Device().LineNum = lines;
        Device().BytesPerLine = static_cast<i32>(grey ? width : 3 * width);
    }
    void Send(const PIPEPACKET_HEADER& h, const Bytes& payload = {}, u32 side = 0) {
        StageThreadJob::Send(*in[side], h, payload);
    }
    // A page as the device-read thread sends it: the JPEG in packets, the
    // page information, the end and the status.
    void SendPage(const std::vector<Bytes>& packets, const Bytes& info, bool finished, u32 side = 0,
                  i32 status = 0) {
        for (std::size_t i = 0; i < packets.size(); ++i) {
            const u32 n = static_cast<u32>(packets[i].size());
            Send(Data(n, n, i + 1 == packets.size(), 2), packets[i], side);
        }
        Send(Packet(PIPEPACKET_TYPE_PAGE_INFO, kPipePageInfoSize), info, side);
        Send(Packet(PIPEPACKET_TYPE_EOP), {}, side);
        PIPEPACKET_HEADER end = Packet(PIPEPACKET_TYPE_STATUS, 0, 0, finished);
        end.lStatusLong = status;
        Send(end, {}, side);
    }
    bool RunDecoder() {
        item.pFrontIOPipe = in[0].get();
        item.pRearIOPipe = in[1].get();
        item.pFrontJpegDecodeOutPipe = out[0].get();
        item.pRearJpegDecodeOutPipe = out[1].get();
        return Run(&JpegDecodeThread);
    }
    // The encoder reads the image-processing output when the job decodes,
    // else the pipe behind the device-read thread.
    bool RunEncoder(bool afterDecode) {
        item.blJpegDecode = afterDecode ? 1 : 0;
        item.blJpegEncode = 1;
        (afterDecode ? item.pFrontImageProcessOutPipe : item.pFrontJpegDecodeOutPipe) = in[0].get();
        (afterDecode ? item.pRearImageProcessOutPipe : item.pRearJpegDecodeOutPipe) = in[1].get();
        item.pFrontJpegEncodeOutPipe = out[0].get();
        item.pRearJpegEncodeOutPipe = out[1].get();
        return Run(&JpegEncodeThread);
    }
    void AbortAll() override {
        for (u32 side = 0; side < 2; ++side) {
            in[side]->Abort();
            out[side]->Abort();
        }
    }

    CPixelTrove bridge;
    Bytes buffer;
    std::unique_ptr<CExtPipe> in[2];
    std::unique_ptr<CExtPipe> out[2];
};

// A JPEG of the page information's quantisation tables, made by
// libjpeg-turbo, and what libjpeg-turbo decodes it to with the defaults the
// library's bridge decodes with.
struct Jpeg {
    Bytes file;
    Bytes pixels;
};

Jpeg MakeJpeg(int width, int height, int components, int h, int v, const Bytes& info, std::uint32_t seed) {
    jfif_test::StripFormat format;
    format.components = components;
    format.h = h;
    format.v = v;
    format.luma = info.data() + offsetof(PIPEPACKET_PAGEINFO, QuantTableLuma);
    format.chroma = info.data() + offsetof(PIPEPACKET_PAGEINFO, QuantTableChroma);
    Jpeg jpeg;
    jpeg.file = jfif_test::MakePage(width, height, height, format, seed).strips[0];
    const imagelib_test::RefImage decoded =
        imagelib_test::LibjpegDecode(jpeg.file, imagelib_test::kDefaultDecode);
    EXPECT_TRUE(decoded.ok) << decoded.error;
    jpeg.pixels = decoded.pixels;
    return jpeg;
}

// ---- the decoder ----

struct CollectCase {
    const char* name;
    std::vector<Device_Features> features; // inquiry byte 96 says the strips carry their headers
    bool ownHeaders; // the strips are the device's JPEG file, else its entropy-coded data
    u32 scanMode;
    int h;
};

TEST(JpegDecodeThread, DecodesAPagesStripsInStripsOfTheReadUnitsLinesAfterThePacketsBeforeIt) {
    const CollectCase cases[] = {
        {"entropy-coded strips, the writer completes the header (feature 68 over inquiry byte 96)",
         {DF_JPEG_HEADER},
         false,
         kH2V1,
         2},
        {"the device's own JPEG (inquiry byte 96), the writer puts its SOI back", {}, true, k444, 1},
    };
    for (const CollectCase& c : cases) {
        SCOPED_TRACE(c.name);
        JpegJob job;
        job.Features(c.features);
        job.model.InquiryData.bData[kInqJpegOptions] = kOwnHeaders;
        job.DevicePage(c.scanMode, 3000, 200);
        // 9000 bytes a line: the read unit holds 58 lines, strips of 48.
        const Bytes info = PageInfo(3000, 100, 0, 9000, IMAGETYPE_COLOR24);
        const Jpeg jpeg = MakeJpeg(3000, 100, 3, c.h, 1, info, 1);
        ASSERT_EQ(jpeg.pixels.size(), 100u * 9000);
        const Bytes sent = c.ownHeaders ? jpeg.file : jfif_test::EntropyData(jpeg.file);
        // Packets inside the page pass at once, before the page's lines.
        PIPEPACKET_HEADER blank = Packet(PIPEPACKET_TYPE_DATA);
        blank.lMessageStatusLong = PIPEPACKET_MESSAGE_BLANK_PAGE;
        const Bytes micr = Pattern(3, 0, kPipeMICRSize);
        job.Send(blank);
        job.Send(Packet(PIPEPACKET_TYPE_MICR, kPipeMICRSize), micr);
        job.SendPage(Cut(sent, 3), info, true);
        std::vector<Expected> want = {{blank, {}}, {Packet(PIPEPACKET_TYPE_MICR, kPipeMICRSize), micr}};
        AppendStrips(&want, jpeg.pixels, 9000, 48);
        ASSERT_EQ(want.size(), 5u) << "strips of 48, 48 and 4 lines";
        Append(&want, PageEnd(info, true));
        ASSERT_TRUE(job.RunDecoder());
        ExpectStream(ReadStream(*job.out[0]), want);
        EXPECT_EQ(job.in[0]->DataSize(), 0);
        EXPECT_EQ(job.in[0]->CurrentPageCount(), 0u);
        EXPECT_EQ(job.out[0]->CurrentPageCount(), 1u);
    }
}

struct PaddingCase {
    const char* name;
    u32 scanMode;
    u16 method;
    u32 width;
    u32 bytesPerLine;
    i32 deviceLines; // the JPEG has 100
    const u8* colour;
    u32 bytesPerPixel;
};

TEST(JpegDecodeThread, PadsAFixedLengthPageToTheDevicesLinesWithTheBackgroundColour) {
    const PaddingCase cases[] = {
        {"colour, 30 lines short, feeder front: colour 0", kH2V1, TL_METHOD_FEEDER_FRONT, 3000, 9000, 130,
         kBackground[0], 3},
        {"grey, 100 lines short, flatbed: the average of colour 2", kGreyJpeg, TL_METHOD_FLATBED, 9000, 9000,
         200, &kGreyBackground[2], 1},
    };
    for (const PaddingCase& c : cases) {
        SCOPED_TRACE(c.name);
        JpegJob job;
        job.Features({DF_JPEG_HEADER, DF_JPEG_REENCODE});
        job.DevicePage(c.scanMode, c.width, c.deviceLines);
        job.Device().ScanMethod = c.method;
        job.Device().CtrlMode = TL_CTRL_FIXED_LENGTH;
        const bool grey = c.scanMode == kGreyJpeg;
        const Bytes info =
            PageInfo(c.width, 100, 0, c.bytesPerLine, grey ? IMAGETYPE_GRAY8 : IMAGETYPE_COLOR24);
        const Jpeg jpeg = MakeJpeg(static_cast<int>(c.width), 100, grey ? 1 : 3, grey ? 1 : 2, 1, info, 2);
        job.SendPage(Cut(jfif_test::EntropyData(jpeg.file), 2), info, true);
        const u32 missing = static_cast<u32>(c.deviceLines) - 100;
        std::vector<Expected> want;
        AppendStrips(&want, jpeg.pixels, c.bytesPerLine, 48,
                     Fill(std::size_t{missing} * c.bytesPerLine, c.colour, c.bytesPerPixel));
        // The last decoded strip of 4 lines carries the first 44 padding
        // lines at most; the rest follows in strips of 48.
        EXPECT_EQ(want.back().h.dwSize, (grey ? 8u : 34u) * c.bytesPerLine);
        Append(&want, PageEnd(info, true));
        ASSERT_TRUE(job.RunDecoder());
        ExpectStream(ReadStream(*job.out[0]), want);
    }
}

struct MultiFeedCase {
    const char* name;
    u32 multiFeed; // ExtParam0 bits 4 and 5
    bool decoded;
};

TEST(JpegDecodeThread, AMultiFeedIsIgnoredOnAStopAndEjectPageOnly) {
    const MultiFeedCase cases[] = {
        {"stop and eject: the page is decoded", 1, true},
        {"another setting: the page is given up", 2, false},
    };
    for (const MultiFeedCase& c : cases) {
        SCOPED_TRACE(c.name);
        JpegJob job;
        job.Features({DF_JPEG_HEADER});
        job.DevicePage(kGreyJpeg, 64, 32);
        job.Device().ExtParam0 = c.multiFeed << TL_EXT0_MULTIFEED_SHIFT;
        const Bytes info = PageInfo(64, 32, 0, 64, IMAGETYPE_GRAY8);
        const Jpeg jpeg = MakeJpeg(64, 32, 1, 1, 1, info, 3);
        job.SendPage({jfif_test::EntropyData(jpeg.file)}, info, true, 0, TL_STATUS_MULTIFEED);
        std::vector<Expected> want;
        if (c.decoded) {
            want.push_back({Made(64 * 32), jpeg.pixels});
            want.push_back({Packet(PIPEPACKET_TYPE_PAGE_INFO, kPipePageInfoSize), info});
        }
        PIPEPACKET_HEADER status = Packet(PIPEPACKET_TYPE_STATUS, 0, 0, true);
        status.lStatusLong = TL_STATUS_MULTIFEED;
        want.push_back({Packet(PIPEPACKET_TYPE_EOP), {}});
        want.push_back({status, {}});
        ASSERT_TRUE(job.RunDecoder());
        ExpectStream(ReadStream(*job.out[0]), want);
    }
}

struct BadPageCase {
    const char* name;
    bool ownHeaders;
    u32 infoBytesPerLine;
    u32 infoHeight;
    bool noLines; // the frame header of the device's JPEG says 0 lines
};

TEST(JpegDecodeThread, APageThatCannotBeDecodedGivesAnErrorThenOnlyControlPacketsPass) {
    const BadPageCase cases[] = {
        {"a JPEG whose frame has no lines", true, 192, 16, true},
        {"decoded lines longer than the page's", false, 96, 16, false},
        {"a page height beyond 16 bits", false, 192, 70000, false},
    };
    for (const BadPageCase& c : cases) {
        SCOPED_TRACE(c.name);
        JpegJob job;
        job.Features(c.ownHeaders ? std::vector<Device_Features>{}
                                  : std::vector<Device_Features>{DF_JPEG_HEADER});
        job.model.InquiryData.bData[kInqJpegOptions] = kOwnHeaders;
        job.DevicePage(k444, 64, 65535);
        const Bytes info = PageInfo(64, c.infoHeight, 0, c.infoBytesPerLine, IMAGETYPE_COLOR24);
        const Bytes good = PageInfo(64, 16, 0, 192, IMAGETYPE_COLOR24);
        const Jpeg jpeg = MakeJpeg(64, 16, 3, 1, 1, good, 4);
        Bytes sent = c.ownHeaders ? jpeg.file : jfif_test::EntropyData(jpeg.file);
        if (c.noLines) {
            const Bytes sof = jfif_test::FindSegment(jpeg.file, 0xC0);
            ASSERT_FALSE(sof.empty());
            auto at = std::search(sent.begin(), sent.end(), sof.begin(), sof.end());
            ASSERT_NE(at, sent.end());
            at[5] = at[6] = 0;
        }
        job.SendPage({sent}, info, false);
        // The next page is good, but after the failure only its control
        // packets pass.
        const Bytes micr = Pattern(5, 0, kPipeMICRSize);
        job.Send(Packet(PIPEPACKET_TYPE_MICR, kPipeMICRSize), micr);
        job.SendPage({c.ownHeaders ? jpeg.file : jfif_test::EntropyData(jpeg.file)}, good, true);
        const std::vector<Expected> want = {
            {Made(0, kFailure), {}},
            {Packet(PIPEPACKET_TYPE_EOP), {}},
            {Packet(PIPEPACKET_TYPE_STATUS), {}},
            {Packet(PIPEPACKET_TYPE_MICR, kPipeMICRSize), micr},
            {Packet(PIPEPACKET_TYPE_EOP), {}},
            {Packet(PIPEPACKET_TYPE_STATUS, 0, 0, true), {}},
        };
        ASSERT_TRUE(job.RunDecoder());
        ExpectStream(ReadStream(*job.out[0]), want);
        EXPECT_EQ(job.in[0]->DataSize(), 0);
        EXPECT_EQ(job.out[0]->CurrentPageCount(), 2u);
    }
}

struct ShortUnitCase {
    const char* name;
    u32 width;
    u32 bytesPerLine;
    u32 lines;
    std::vector<u32> packetLines; // each packet's lines
};

TEST(JpegDecodeThread, AReadUnitOfFewerThan16LinesDecodesIn16LineStrips) {
    const ShortUnitCase cases[] = {
        {"three strips", 600, 600, 40, {16, 16, 8}},
        {"a page shorter than 16 lines, whole in one strip", 600, 600, 10, {10}},
        // 16 lines are more than a packet may carry: 7 lines a packet.
        {"strips larger than a packet", 9000, 9000, 20, {7, 7, 2, 4}},
    };
    for (const ShortUnitCase& c : cases) {
        SCOPED_TRACE(c.name);
        JpegJob job(4096);
        ASSERT_EQ(JobMaxPayload(&job.item), kTransfer);
        job.Features({DF_JPEG_HEADER});
        job.DevicePage(kGreyJpeg, c.width, 1000);
        const Bytes info = PageInfo(c.width, c.lines, 0, c.bytesPerLine, IMAGETYPE_GRAY8);
        const Jpeg jpeg = MakeJpeg(static_cast<int>(c.width), static_cast<int>(c.lines), 1, 1, 1, info, 6);
        job.SendPage({jfif_test::EntropyData(jpeg.file)}, info, true);
        std::vector<Expected> want;
        std::size_t at = 0;
        for (u32 n : c.packetLines) {
            const std::size_t bytes = std::size_t{n} * c.bytesPerLine;
            want.push_back({Made(static_cast<u32>(bytes)), Slice(jpeg.pixels, at, bytes)});
            at += bytes;
        }
        Append(&want, PageEnd(info, true));
        ASSERT_TRUE(job.RunDecoder());
        ExpectStream(ReadStream(*job.out[0]), want);
    }
}

TEST(JpegDecodeThread, DuplexJobsTakeTheSidesInTurnAndPadEachWithItsColour) {
    JpegJob job;
    job.item.blDuplexRear = 1;
    job.Features({DF_JPEG_HEADER, DF_JPEG_REENCODE});
    job.DevicePage(kGreyJpeg, 64, 24);
    job.Device().ScanMethod = TL_METHOD_FEEDER_DUPLEX;
    job.Device().CtrlMode = TL_CTRL_FIXED_LENGTH;
    const Bytes info = PageInfo(64, 20, 0, 64, IMAGETYPE_GRAY8);
    std::vector<Expected> want[2];
    // Two sheets; the second front page already carries the job's end,
    // which still lets its rear page through.
    for (u32 page = 0; page < 4; ++page) {
        const u32 side = page % 2;
        const Jpeg jpeg = MakeJpeg(64, 20, 1, 1, 1, info, 10 + page);
        job.SendPage({jfif_test::EntropyData(jpeg.file)}, info, page >= 2, side);
        Bytes lines = jpeg.pixels;
        const Bytes pad = Fill(4 * 64, &kGreyBackground[side], 1);
        lines.insert(lines.end(), pad.begin(), pad.end());
        want[side].push_back({Made(24 * 64), lines});
        Append(&want[side], PageEnd(info, page >= 2));
    }
    ASSERT_TRUE(job.RunDecoder());
    for (u32 side = 0; side < 2; ++side) {
        SCOPED_TRACE(side == 0 ? "front" : "rear");
        ExpectStream(ReadStream(*job.out[side]), want[side]);
        EXPECT_EQ(job.in[side]->DataSize(), 0);
        EXPECT_EQ(job.out[side]->CurrentPageCount(), 2u);
    }
}

TEST(PaddingLines, FillsGreyWithTheAverageAndColourByPixelAndLeavesOtherModes) {
    TL_InquiryData_UNION inquiry;
    inquiry.Clear();
    std::memcpy(inquiry.bData + kInqBackgroundColours, kBackground, sizeof kBackground);
    struct Case {
        u32 scanMode;
        BGPADDINGTYPE type;
        Bytes want;
    };
    const Case cases[] = {
        {kGreyJpeg, BGPADDING_COLOUR1, Bytes(7, 55)},
        {k444, BGPADDING_COLOUR2, {77, 88, 100, 77, 88, 100, 9}}, // 2 whole pixels
        {TL_COLOUR_LINEART, BGPADDING_COLOUR0, Bytes(7, 9)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scanMode);
        Bytes buffer(7, 9);
        PaddingLines(buffer.data(), 7, c.type, &inquiry, c.scanMode);
        EXPECT_EQ(buffer, c.want);
    }
}

// ---- the encoder ----

// A picture of gentle gradients, which JPEG keeps close.
Bytes Smooth(u32 width, u32 lines, u32 components, u32 seed) {
    Bytes b(std::size_t{width} * lines * components);
    for (u32 y = 0; y < lines; ++y) {
        for (u32 x = 0; x < width; ++x) {
            for (u32 c = 0; c < components; ++c) {
                const double v =
                    128 + 60 * std::sin((x + 7.0 * c + seed) / 37.0) + 40 * std::cos((y + 3.0 * c) / 23.0);
                b[(std::size_t{y} * width + x) * components + c] = static_cast<u8>(v);
            }
        }
    }
    return b;
}

double Psnr(const Bytes& a, const Bytes& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        sum += d * d;
    }
    return 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / std::max(sum, 1.0));
}

// The data packets of a stream up to its page information, joined; every one
// a made packet of at most most bytes.
Bytes JoinData(const Stream& s, std::size_t* next, u32 most) {
    Bytes all;
    for (; *next < s.headers.size() && s.headers[*next].dwType == PIPEPACKET_TYPE_DATA; ++*next) {
        const PIPEPACKET_HEADER& h = s.headers[*next];
        EXPECT_EQ(h, Made(h.dwSize)) << "packet " << *next;
        EXPECT_LE(h.dwSize, most) << "packet " << *next;
        all.insert(all.end(), s.payloads[*next].begin(), s.payloads[*next].end());
    }
    return all;
}

struct EncodeCase {
    const char* name;
    u32 scanMode;
    u32 components;
    bool afterDecode;
};

TEST(JpegEncodeThread, EncodesAPagesRawStripsIntoAJpegInTransferSizedPackets) {
    const EncodeCase cases[] = {
        {"colour 2 x 1, from the device-read side", kH2V1, 3, false},
        {"grey, from the image processing of a decoding job", kGreyJpeg, 1, true},
    };
    constexpr u32 kWidth = 640;
    constexpr u32 kSmallTransfer = 512;
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        JpegJob job(kReadUnit, kSmallTransfer);
        job.Host().ScanMode = c.scanMode;
        job.Host().BitsPerPixel = static_cast<u8>(8 * c.components);
        job.Host().PixelNum = kWidth;
        job.Host().BytesPerLine = static_cast<i32>(kWidth * c.components);
        job.Host().XRes = job.Host().YRes = 200;
        const u32 line = kWidth * c.components;
        const Bytes picture = Smooth(kWidth, 48, c.components, 1);
        for (u32 strip = 0; strip < 3; ++strip) {
            job.Send(Data(16 * line, 16 * line, strip == 2, 2),
                     Slice(picture, std::size_t{strip} * 16 * line, 16 * line));
        }
        const Bytes info =
            PageInfo(kWidth, 999, 12345, line, c.components == 1 ? IMAGETYPE_GRAY8 : IMAGETYPE_COLOR24);
        job.Send(Packet(PIPEPACKET_TYPE_PAGE_INFO, kPipePageInfoSize), info);
        job.Send(Packet(PIPEPACKET_TYPE_EOP));
        job.Send(Packet(PIPEPACKET_TYPE_STATUS, 0, 0, true));
        ASSERT_TRUE(job.RunEncoder(c.afterDecode));
        const Stream s = ReadStream(*job.out[0]);
        std::size_t next = 0;
        const Bytes file = JoinData(s, &next, kSmallTransfer);
        ASSERT_GT(next, 1u) << "the JPEG in several packets";
        const imagelib_test::RefImage decoded =
            imagelib_test::LibjpegDecode(file, imagelib_test::kDefaultDecode);
        ASSERT_TRUE(decoded.ok) << decoded.error;
        EXPECT_EQ(decoded.width, static_cast<int>(kWidth));
        EXPECT_EQ(decoded.height, 48);
        ASSERT_EQ(decoded.pixels.size(), picture.size());
        EXPECT_GE(Psnr(decoded.pixels, picture), 35.0);
        PIPEPACKET_PAGEINFO want = InfoOf(info);
        want.dwImageHeight = 48;
        want.dwImageSize = static_cast<u32>(file.size());
        ASSERT_EQ(s.headers.size() - next, 3u);
        ExpectStream(Stream{{s.headers.begin() + static_cast<long>(next), s.headers.end()},
                            {s.payloads.begin() + static_cast<long>(next), s.payloads.end()}},
                     PageEnd(BytesOf(want), true));
        EXPECT_EQ(job.out[0]->CurrentPageCount(), 1u);
    }
}

TEST(JpegEncodeThread, APageOfNoLinesGivesOneEmptyPacketAndTheNextPageStartsAfresh) {
    constexpr u32 kWidth = 128;
    JpegJob job;
    job.Host().ScanMode = kGreyJpeg;
    job.Host().BitsPerPixel = 8;
    job.Host().PixelNum = kWidth;
    job.Host().BytesPerLine = kWidth;
    job.Host().XRes = job.Host().YRes = 300;
    // The first page's strips reach the library, but its information tells
    // no lines: the page is dropped at its status packet.
    const Bytes first = Smooth(kWidth, 32, 1, 2);
    job.Send(Data(kWidth * 32, kWidth * 32, true, 2), first);
    const Bytes none = PageInfo(kWidth, 0, 777, kWidth, IMAGETYPE_GRAY8);
    job.Send(Packet(PIPEPACKET_TYPE_PAGE_INFO, kPipePageInfoSize), none);
    job.Send(Packet(PIPEPACKET_TYPE_EOP));
    job.Send(Packet(PIPEPACKET_TYPE_STATUS));
    const Bytes second = Smooth(kWidth, 16, 1, 3);
    job.Send(Data(kWidth * 16, kWidth * 16, true, 2), second);
    const Bytes info = PageInfo(kWidth, 16, 0, kWidth, IMAGETYPE_GRAY8);
    job.Send(Packet(PIPEPACKET_TYPE_PAGE_INFO, kPipePageInfoSize), info);
    job.Send(Packet(PIPEPACKET_TYPE_EOP));
    job.Send(Packet(PIPEPACKET_TYPE_STATUS, 0, 0, true));
    ASSERT_TRUE(job.RunEncoder(false));
    const Stream s = ReadStream(*job.out[0]);
    ASSERT_GE(s.headers.size(), 7u);
    PIPEPACKET_PAGEINFO empty = InfoOf(none);
    empty.dwImageSize = 0;
    std::vector<Expected> want = {{Made(0), {}}};
    Append(&want, PageEnd(BytesOf(empty), false));
    ExpectStream(
        Stream{{s.headers.begin(), s.headers.begin() + 4}, {s.payloads.begin(), s.payloads.begin() + 4}},
        want);
    std::size_t next = 4;
    const Bytes file = JoinData(s, &next, kTransfer);
    const imagelib_test::RefImage decoded = imagelib_test::LibjpegDecode(file, imagelib_test::kDefaultDecode);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.height, 16) << "the first page's lines are gone";
    ASSERT_EQ(decoded.pixels.size(), second.size());
    EXPECT_GE(Psnr(decoded.pixels, second), 35.0);
    PIPEPACKET_PAGEINFO second_info = InfoOf(info);
    second_info.dwImageSize = static_cast<u32>(file.size());
    ASSERT_EQ(s.headers.size() - next, 3u);
    ExpectStream(Stream{{s.headers.begin() + static_cast<long>(next), s.headers.end()},
                        {s.payloads.begin() + static_cast<long>(next), s.payloads.end()}},
                 PageEnd(BytesOf(second_info), true));
}

} // namespace
