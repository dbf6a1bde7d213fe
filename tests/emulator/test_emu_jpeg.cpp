// The emulated scanner coding its pages: JPEG pages in each format, whole
// files or entropy-coded data that the driver's JFIF writer completes, read
// back with libjpeg against the pattern; their end-of-page fields, tables,
// restart intervals and duplex sides; the corrupt-page fault; the YCC 4:2:2
// layout; and the windows the firmware takes and refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "CEmuJpeg.h"
#include "CEmuScanner.h"
#include "EmuPattern.h"
#include "EmuScanFixture.h"
#include "TLJFIFWriter.h"

using namespace emu;
using namespace emu_scan_test;

namespace {

// For 4:2:0, with units of 16 by 16, 61 by 45 needs 4 by 3 of them, and the last column and row
// each hold just 13 pixels of image.
constexpr u32 kPixels = 61; // odd sizes: the edge MCUs are cut both ways
constexpr u32 kLines = 45;
// Small enough that a page takes several reads and normally ends inside a block, not on its
// border.
constexpr u32 kBlock = 500;
// In decibels. 35 dB allows a mean squared error of about 20.6, or roughly 4.5 levels per sample
// on average.
constexpr double kMinPsnr = 35.0;

// A JPEG format as the window asks for it and as a JPEG file describes it.
struct Format {
    const char* szName;
    // This code and nSampling below number the same formats differently: 4:2:0 is sub-type 1 in
    // the window but 3 for the writer, so neither may stand in for the other.
    u8 bSubType;  // window byte 46
    int h, v;     // luminance sampling factors
    int sampling; // the JFIF writer's nSampling
    bool blGrey;
};
constexpr Format kGrey{"grey", 4, 1, 1, 0, true};
constexpr Format kH2V2{"colour 4:2:0", 1, 2, 2, 3, false};
constexpr Format kH2V1{"colour 4:2:2", 2, 2, 1, 1, false};
constexpr Format k444{"colour 4:4:4", 3, 1, 1, 0, false};
constexpr Format kFormats[] = {kGrey, kH2V2, kH2V1, k444};

u32 ImageType(const Format& f) {
    return f.blGrey ? kImageGrey8 : kImageColour24;
}

// The line length passed to the window is that of the uncompressed image, 3 bytes a pixel in
// colour and 1 in grey. Scan method 1 is the default; the duplex tests pass 4.
Bytes JpegWindow(const Format& f, u32 pixels, u32 lines, u16 scanMethod = 1, u8 options = 0) {
    Bytes w = Window({ImageType(f), pixels, lines, pixels * (f.blGrey ? 1 : 3), 300, scanMethod, 0, options});
    // Byte 45 is the encoding, with 3 for JPEG, and byte 46 chooses the format within it.
    w[45] = 3;
    w[46] = f.bSubType;
    return w;
}

// Fine tables, so that the noise of the pattern survives within the PSNR
// bound, and uneven ones, so that steps used in another order than the
// block's would show.
Bytes FineTables() {
    // A 4-byte header precedes 64 luminance and 64 chrominance steps, so the tables begin at bytes
    // 4 and 68 of the 132.
    Bytes b = {0, 0, 1, static_cast<u8>(kJpegTablesSize)};
    for (u32 i = 0; i < 64; ++i) {
        b.push_back(static_cast<u8>(1 + i % 3));
    }
    for (u32 i = 0; i < 64; ++i) {
        // Chrominance mixes row and column differently from luminance: entry 1 is 3 here but 2
        // there, and entry 8 is 2 here but 3 there. Transposed or exchanged tables therefore
        // change the picture.
        b.push_back(static_cast<u8>(1 + (i / 8 + 2 * (i % 8)) % 3));
    }
    return b;
}

// ---- libjpeg as the reader ----

struct ErrorManager {
    // This must stay the first member: libjpeg hands back a pointer to it, and the two handlers
    // cast that pointer to the whole ErrorManager.
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    int warnings;
};

void OnError(j_common_ptr info) {
    auto* err = reinterpret_cast<ErrorManager*>(info->err);
    (*info->err->format_message)(info, err->message);
    // libjpeg does not expect error_exit to return, so control goes back to the setjmp in
    // Decompress. The message is formatted before that, while the details of the error are at
    // hand.
    std::longjmp(err->jump, 1);
}

// Warnings (level -1) are counted, nothing is printed.
void OnMessage(j_common_ptr info, int level) {
    if (level < 0) {
        ++reinterpret_cast<ErrorManager*>(info->err)->warnings;
    }
}

// When ok is false, error and warnings are set, but the other members hold just what had been read
// before the failure.
struct Decoded {
    bool ok = false;
    std::string error;
    int warnings = 0;
    int width = 0, height = 0, components = 0;
    int h = 0, v = 0; // of component 1
    unsigned restartInterval = 0;
    std::array<int, 64> luma{}, chroma{}; // the steps, natural order
    Bytes samples;                        // grey, or Y, Cb, Cr per pixel, chroma repeated over its block
};

// The frame of one decode; no object with a destructor lives here across
// the jump back from an error.
bool Decompress(const Bytes& file, Decoded& d, Bytes& samples) {
    jpeg_decompress_struct info{};
    ErrorManager err{};
    info.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = OnError;
    err.pub.emit_message = OnMessage;
    // The jump target has to be set before the first libjpeg call, since any of them may raise an
    // error. After a jump the decoder is destroyed here, so both ways out release it.
    if (setjmp(err.jump) != 0) {
        d.error = err.message;
        d.warnings = err.warnings;
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    // libjpeg reads straight from the caller's bytes without copying, so file has to outlive the
    // decode. An empty file is an error to it and ends in the branch above, which is how a failed
    // Completed shows.
    jpeg_mem_src(&info, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&info, TRUE);
    // Keeping the file's own colour space avoids a conversion to RGB, whose rounding and clipping
    // would add to the error being measured.
    info.out_color_space = info.num_components == 1 ? JCS_GRAYSCALE : JCS_YCbCr;
    // Smooth upsampling would blend neighbouring chroma samples. Repeating each one over its block
    // is what ExpectedSamples models with its block means.
    info.do_fancy_upsampling = FALSE;
    info.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&info);
    d.width = static_cast<int>(info.output_width);
    d.height = static_cast<int>(info.output_height);
    d.components = info.output_components;
    d.h = info.comp_info[0].h_samp_factor;
    d.v = info.comp_info[0].v_samp_factor;
    d.restartInterval = info.restart_interval;
    for (int t = 0; t < 2; ++t) {
        // A grey file may define a single table; the missing slot is a null pointer, and the steps
        // for it stay zero.
        if (const JQUANT_TBL* q = info.quant_tbl_ptrs[t]) {
            for (int i = 0; i < 64; ++i) {
                (t == 0 ? d.luma : d.chroma)[i] = q->quantval[i];
            }
        }
    }
    const std::size_t stride = static_cast<std::size_t>(d.width) * static_cast<std::size_t>(d.components);
    // The buffer gets its full size once, before any row pointer into it is taken. It belongs to
    // the caller, so a jump cannot skip its destructor.
    samples.assign(stride * static_cast<std::size_t>(d.height), 0);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = samples.data() + stride * info.output_scanline;
        // Each call advances output_scanline by the rows delivered, which both moves the row
        // pointer and ends the loop.
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    d.warnings = err.warnings;
    return true;
}

Decoded Decode(const Bytes& file) {
    Decoded d;
    Bytes samples;
    d.ok = Decompress(file, d, samples);
    // The samples are handed over after a failure too, so they mean something only when ok is
    // true.
    d.samples = std::move(samples);
    return d;
}

// The side's pattern as the format carries it: grey, or Y, Cb, Cr (the JFIF
// coefficients) with the chroma the mean over its sampling block.
std::vector<double> ExpectedSamples(const Format& f, u32 sheet, u32 side, u32 pixels, u32 sidePixels,
                                    u32 lines) {
    const auto value = [&](u32 x, u32 y, u32 c) -> double {
        // Columns beyond the side's own width are white, as the device fills a side that is
        // narrower than the window.
        return x < sidePixels ? PatternValue(sheet, side, x, y, c) : 0xFF;
    };
    if (f.blGrey) {
        std::vector<double> out;
        for (u32 y = 0; y < lines; ++y) {
            for (u32 x = 0; x < pixels; ++x) {
                out.push_back(value(x, y, 0));
            }
        }
        return out;
    }
    std::vector<double> out(3 * static_cast<std::size_t>(pixels) * lines);
    // The samples are interleaved: Y at this index, Cb at the next and Cr at the one after.
    const auto at = [&](u32 x, u32 y) { return 3 * (static_cast<std::size_t>(y) * pixels + x); };
    for (u32 y = 0; y < lines; ++y) {
        for (u32 x = 0; x < pixels; ++x) {
            const double r = value(x, y, 0), g = value(x, y, 1), b = value(x, y, 2);
            // White (255, 255, 255) gives Y = 255 and Cb = Cr = 128, so the filled columns have
            // neutral chroma.
            out[at(x, y)] = 0.299 * r + 0.587 * g + 0.114 * b;
            out[at(x, y) + 1] = 128 - 0.168736 * r - 0.331264 * g + 0.5 * b;
            out[at(x, y) + 2] = 128 + 0.5 * r - 0.418688 * g - 0.081312 * b;
        }
    }
    const u32 h = static_cast<u32>(f.h), v = static_cast<u32>(f.v);
    // Chroma is averaged block by block and written back in place. The blocks do not overlap, and
    // each sum is complete before its samples are overwritten. With 4:4:4 a block is one pixel,
    // which leaves the values as they are.
    for (u32 by = 0; by < lines; by += v) {
        for (u32 bx = 0; bx < pixels; bx += h) {
            for (u32 c = 1; c < 3; ++c) {
                double sum = 0;
                u32 n = 0;
                for (u32 y = by; y < std::min(by + v, lines); ++y) {
                    for (u32 x = bx; x < std::min(bx + h, pixels); ++x, ++n) {
                        sum += out[at(x, y) + c];
                    }
                }
                for (u32 y = by; y < std::min(by + v, lines); ++y) {
                    for (u32 x = bx; x < std::min(bx + h, pixels); ++x) {
                        out[at(x, y) + c] = sum / n;
                    }
                }
            }
        }
    }
    return out;
}

double Psnr(const Bytes& got, const std::vector<double>& expected) {
    if (got.size() != expected.size() || got.empty()) {
        // Zero decibels is below kMinPsnr, so a picture of the wrong size fails the check and is
        // not compared out of step.
        return 0;
    }
    double sum = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const double d = got[i] - expected[i];
        sum += d * d;
    }
    const double mse = sum / static_cast<double>(got.size());
    // Equal pictures would divide by zero, so they get a fixed high value. For scale, an error of
    // exactly 1 in every sample gives about 48.1 dB.
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The driver's JFIF writer puts its headers around entropy-coded data: the
// page's size, format, tables (the 132-byte block) and restart interval.
Bytes Completed(const Bytes& data, const Format& f, const Bytes& tables, u16 restartInterval, u32 width,
                u32 height) {
    // The writer takes plain pointers to the tables. These copies live to the end of the function
    // and so outlast both of its calls.
    Bytes luma(tables.begin() + 4, tables.begin() + 68);
    Bytes chroma(tables.begin() + 68, tables.begin() + 132);
    _JFIF j{};
    j.nBitPerPixel = f.blGrey ? 8 : 24;
    j.nWidth = static_cast<i32>(width);
    j.nHeight = static_cast<i32>(height);
    j.nResolutionX = 300;
    j.nResolutionY = 300;
    j.nSampling = f.sampling;
    j.nDRI = restartInterval;
    j.pLumaTable = luma.data();
    j.pChromaTable = chroma.data();
    Bytes file;
    // The first call passes the data, and the second, with no data and a final argument of 1,
    // closes the file. If either fails, file stays empty, and decoding it fails in turn.
    if (TLJFIFWrite(&j, data.data(), static_cast<int>(data.size()), 0) == kJFIFSuccess &&
        TLJFIFWrite(&j, nullptr, 0, 1) == kJFIFSuccess) {
        // The writer owns its buffer, so the bytes are copied out before TLJFIFFree releases it.
        // The free runs after a failure as well.
        file.assign(j.pJFIF, j.pJFIF + j.nJFIFSize);
    }
    TLJFIFFree(&j);
    return file;
}

// Restart markers RST0-RST7 in the bytes.
u32 RestartMarkers(const Bytes& data) {
    u32 n = 0;
    for (std::size_t i = 0; i + 1 < data.size(); ++i) {
        // Entropy-coded data follow a data byte of 0xFF with a stuffed zero, so 0xFF and then 0xD0
        // to 0xD7 is a marker and not picture data.
        n += data[i] == 0xFF && data[i + 1] >= 0xD0 && data[i + 1] <= 0xD7 ? 1 : 0;
    }
    return n;
}

u32 Mcus(const Format& f, u32 width, u32 height) {
    // A picture with one component is coded in single 8 by 8 blocks, whatever its sampling factors
    // say.
    const u32 w = f.blGrey ? 8 : 8 * static_cast<u32>(f.h);
    const u32 hgt = f.blGrey ? 8 : 8 * static_cast<u32>(f.v);
    // Units cut by the edge count whole. For 61 by 45 that is 4 * 3 = 12 in 4:2:0, 4 * 6 = 24 in
    // 4:2:2, and 8 * 6 = 48 in 4:4:4 and grey.
    return ((width + w - 1) / w) * ((height + hgt - 1) / hgt);
}

bool StartsAsAFile(const Bytes& b) {
    // 0xFF 0xD8 is the start-of-image marker, which bare entropy-coded data do not begin with.
    return b.size() >= 4 && b[0] == 0xFF && b[1] == 0xD8;
}

bool EndsWithEoi(const Bytes& b) {
    return b.size() >= 2 && b[b.size() - 2] == 0xFF && b.back() == 0xD9;
}

// The end of page as the sense reports it.
struct PageEnd {
    std::array<u32, 3> code{};
    // dwValid counts the page's bytes in the last read alone, whereas dwSize is the coded size of
    // the whole side. A further read after the end reports 0 valid and the same size.
    u32 dwValid = 0, dwWidth = 0, dwHeight = 0, dwSize = 0;
    u16 wRestartInterval = 0;
    u32 dwBytesPerLine = 0, dwImageType = 0;
};

class EmuJpeg : public EmuScanFixture {
protected:
    // The device: its inquiry byte 96 and its restart interval; the host
    // sends the tables.
    void SetUpDevice(u8 inquiry96, u16 restartInterval, const Bytes& tables) {
        scanner.Update([&](CEmuState& s) {
            // The inquiry is rebuilt from the state's identity. A test that replaces the whole
            // state must do so before calling this, or the settings made here are lost.
            s.inquiry = CEmuScanner::ScanningInquiryBuilder(s.identity)
                            .Capability(kInquiryJpegOptions, inquiry96)
                            .Build();
            s.wJpegRestartInterval = restartInterval;
        });
        // With no tables given, nothing is sent, and the device goes on coding with the tables it
        // reports itself.
        if (!tables.empty()) {
            ASSERT_EQ(Status(Typed(kOpSend, kTypeJpegTables, kJpegTablesSize), tables), kStatusGood);
        }
    }

    PageEnd Sense() {
        Bytes b = Exchange(kRequestSense);
        EXPECT_EQ(b.size(), kSenseReplySize + kStatusSize);
        // The status byte is cut off; a reply that is too short, already reported above, is filled
        // with zeros so that the fields can be read.
        b.resize(kSenseReplySize, 0);
        PageEnd e;
        e.code = {b[5], b[7], b[8]};
        e.dwValid = Be32(&b[9]);
        e.dwWidth = Be32(&b[19]);
        e.dwHeight = Be32(&b[23]);
        e.dwSize = Be32(&b[27]);
        e.wRestartInterval = Be16(&b[31]);
        e.dwBytesPerLine = Be32(&b[33]);
        e.dwImageType = Be32(&b[37]);
        return e;
    }

    // Reads one side to its end of page: every block before the last comes
    // whole with good status, the last holds the valid bytes, then zeros.
    Bytes ReadSide(PageEnd* end, u32 block = kBlock) {
        Bytes got;
        // The limit turns a device that never ends its page into a failure instead of a hang.
        for (u32 reads = 0; reads < 10000; ++reads) {
            Block b = ReadImage(block);
            if (b.bStatus == kStatusGood) {
                got.insert(got.end(), b.data.begin(), b.data.end());
                continue;
            }
            EXPECT_EQ(b.bStatus, kStatusCheckCondition);
            *end = Sense();
            EXPECT_EQ(end->code, (std::array<u32, 3>{0, 0x80, 0x04})) << "end of page";
            EXPECT_LE(end->dwValid, block);
            // A valid count larger than the block has been reported by now; the minimum keeps it
            // from reaching past the data.
            const long valid = static_cast<long>(std::min(end->dwValid, block));
            got.insert(got.end(), b.data.begin(), b.data.begin() + valid);
            // The zero filling holds for a device that does not put the next sheet into the rest
            // of the block. The stream test therefore has a read loop of its own.
            EXPECT_TRUE(std::all_of(b.data.begin() + valid, b.data.end(), [](u8 v) { return v == 0; }));
            return got;
        }
        ADD_FAILURE() << "no end of page";
        return got;
    }

    // A side's bytes as a file a decoder reads.
    Bytes FileOf(const Bytes& side, bool headers, const Format& f, const Bytes& tables, u16 restartInterval,
                 u32 width, u32 height) {
        // Whole files are decoded just as the device sent them, while bare data first pass through
        // the driver's writer, so that path is tested along with the device.
        return headers ? side : Completed(side, f, tables, restartInterval, width, height);
    }

    // The decoded file holds the side's pattern in the format, without a
    // warning.
    void ExpectPattern(const Bytes& file, const Format& f, u32 sheet, u32 side, u32 sidePixels, u32 lines,
                       u16 restartInterval) {
        // A failed ASSERT in here leaves this helper and not the calling test.
        const Decoded d = Decode(file);
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.warnings, 0);
        // The width is the window's even for a narrower side, which arrives filled up with white.
        // The height is the side's own.
        EXPECT_EQ((std::array<int, 5>{d.width, d.height, d.components, d.h, d.v}),
                  (std::array<int, 5>{static_cast<int>(kPixels), static_cast<int>(lines), f.blGrey ? 1 : 3,
                                      f.blGrey ? 1 : f.h, f.blGrey ? 1 : f.v}));
        EXPECT_EQ(d.restartInterval, restartInterval);
        const double psnr = Psnr(d.samples, ExpectedSamples(f, sheet, side, kPixels, sidePixels, lines));
        EXPECT_GE(psnr, kMinPsnr);
    }
};

// ---- pages ----

TEST_F(EmuJpeg, PagesOfEveryFormatDecodeToThePatternWithAndWithoutHeaders) {
    // Bits 0 and 1 of the byte must be exactly 01 for whole files. 0x11 shows that a higher bit
    // does not matter, while both 0x03 and 0x00 give bare data.
    struct Coding {
        const char* szWhat;
        u8 bInquiry96;
        bool blHeaders;
        u16 wRestartInterval;
    } codings[] = {
        {"whole files (byte 96 bits 0-1 = 01)", 0x11, true, 0},
        {"whole files with a restart interval", 0x01, true, 3},
        {"entropy-coded data (bits 0-1 = 11)", 0x03, false, 0},
        {"entropy-coded data with a restart interval", 0x00, false, 5},
    };
    const Bytes tables = FineTables();
    // The pattern depends on the sheet's number, which the scanner goes on counting over all the
    // formats and codings. This counter has to keep step, so it is raised once for every page and
    // not reset.
    u32 sheet = 0;
    for (const Coding& c : codings) {
        for (const Format& f : kFormats) {
            SCOPED_TRACE(std::string(c.szWhat) + ", " + f.szName);
            SetUpDevice(c.bInquiry96, c.wRestartInterval, tables);
            scanner.LoadFeeder({CEmuSheet{}});
            ASSERT_EQ(Status(kSetWindow, JpegWindow(f, kPixels, kLines)), kStatusGood);
            // The unit is reserved after the sheet is loaded and the window accepted, and the
            // reads follow it; the release at the end of the loop makes room for the next round.
            ASSERT_EQ(Status(Unit(kOpReserveUnit, 0)), kStatusGood);
            ++sheet;
            PageEnd end;
            const Bytes side = ReadSide(&end);
            // ReadSide reports with EXPECT and returns normally, so its failures have to be looked
            // for before the bytes are used.
            ASSERT_FALSE(HasFailure());

            // The size must match the bytes really received, but the bytes per line remain those
            // of the uncompressed image: 61 * 3 = 183 in colour, 61 in grey.
            EXPECT_EQ((std::array<u32, 6>{end.dwWidth, end.dwHeight, end.dwSize, end.wRestartInterval,
                                          end.dwBytesPerLine, end.dwImageType}),
                      (std::array<u32, 6>{kPixels, kLines, static_cast<u32>(side.size()), c.wRestartInterval,
                                          kPixels * (f.blGrey ? 1 : 3), ImageType(f)}));
            EXPECT_EQ(StartsAsAFile(side), c.blHeaders);
            EXPECT_EQ(EndsWithEoi(side), c.blHeaders) << "entropy-coded data come without their EOI";
            const u32 mcus = Mcus(f, kPixels, kLines);
            // Markers stand between intervals, hence one fewer than the intervals. Grey has 48
            // units: with an interval of 5 that makes 10 intervals and 9 markers, with 3 it makes
            // 16 and 15.
            EXPECT_EQ(RestartMarkers(side),
                      c.wRestartInterval == 0 ? 0 : (mcus + c.wRestartInterval - 1) / c.wRestartInterval - 1);

            // The restart interval comes from the sense data, the way a host learns it. A wrong
            // one there would spoil the completed file.
            const Bytes file = FileOf(side, c.blHeaders, f, tables, end.wRestartInterval, kPixels, kLines);
            ExpectPattern(file, f, sheet, 0, kPixels, kLines, c.wRestartInterval);
            EXPECT_EQ(Status(Unit(kOpReleaseUnit, 0)), kStatusGood);
        }
    }
    EXPECT_TRUE(scanner.ProtocolErrors().empty());
}

TEST_F(EmuJpeg, TablesAreTheReportedOnesUntilTheHostSendsItsOwn) {
    // Read 0x8B reports the device's tables (by default of 50 % quality);
    // a page coded before any Send 0x8B uses them, one after it the sent
    // ones: the file's tables are the block's, natural order.
    SetUpDevice(kInquiryJpegOwnHeaders, 0, {});
    Bytes reported = Exchange(Typed(kOpRead, kTypeJpegTables, kJpegTablesSize));
    ASSERT_EQ(reported.size(), kJpegTablesSize + kStatusSize);
    reported.resize(kJpegTablesSize);
    // The block keeps its 4-byte header while its steps become 10 to 73 and 80 to 143. As no two
    // are alike, a step stored at the wrong place, or in the wrong table, is found.
    Bytes own = FineTables();
    for (u32 i = 0; i < 64; ++i) {
        own[4 + i] = static_cast<u8>(10 + i); // every step of its own
        own[68 + i] = static_cast<u8>(80 + i);
    }
    // The cases that send nothing come first: once the host has sent tables, the device codes with
    // those, and its reported ones could no longer be seen in a page.
    struct Case {
        const char* szWhat;
        Format format;
        bool blSend;
    } cases[] = {{"the reported tables, colour", kH2V1, false},
                 {"the reported table, grey", kGrey, false},
                 {"the sent tables, colour", k444, true},
                 {"the sent table, grey", kGrey, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        if (c.blSend) {
            ASSERT_EQ(Status(Typed(kOpSend, kTypeJpegTables, kJpegTablesSize), own), kStatusGood);
        }
        const Bytes& tables = c.blSend ? own : reported;
        scanner.LoadFeeder({CEmuSheet{}});
        ASSERT_EQ(Status(kSetWindow, JpegWindow(c.format, kPixels, kLines)), kStatusGood);
        ASSERT_EQ(Status(Unit(kOpReserveUnit, 0)), kStatusGood);
        PageEnd end;
        // The device writes its own headers here, so the tables found by the decoder are the ones
        // it put in the file, not ones added by the writer.
        const Decoded d = Decode(ReadSide(&end));
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.warnings, 0);
        for (u32 i = 0; i < 64; ++i) {
            EXPECT_EQ(d.luma[i], tables[4 + i]) << "luminance step " << i;
            // A grey page has no chroma, so its second table is not looked at.
            if (!c.format.blGrey) {
                EXPECT_EQ(d.chroma[i], tables[68 + i]) << "chrominance step " << i;
            }
        }
        EXPECT_EQ(Status(Unit(kOpReleaseUnit, 0)), kStatusGood);
    }
}

TEST_F(EmuJpeg, ReadsOfAnySizeDeliverTheSameJpegAndAFurtherReadEndsThePageWithNoBytes) {
    // Sheets of one pattern per number: two scanners code the same page.
    const Bytes tables = FineTables();
    Bytes first;
    // 64 bytes cut the page into many pieces, while 1 MiB takes it in one read.
    for (u32 block : {64u, 1u << 20}) {
        SCOPED_TRACE(block);
        CEmuScanner fresh;
        // Replacing the state starts the sheet count again, so both rounds scan sheet 1 and its
        // pattern. SetUpDevice has to follow, as this undoes what it sets.
        scanner.Update([&](CEmuState& s) { s = fresh.State(); });
        SetUpDevice(kInquiryJpegOwnHeaders, 2, tables);
        scanner.LoadFeeder({CEmuSheet{}});
        ASSERT_EQ(Status(kSetWindow, JpegWindow(kH2V2, kPixels, kLines)), kStatusGood);
        ASSERT_EQ(Status(Unit(kOpReserveUnit, 0)), kStatusGood);
        PageEnd end;
        const Bytes side = ReadSide(&end, block);
        // One block for every started 64 bytes or 1 MiB: a page that fills its last block exactly
        // needs no extra read to end. The count is taken before the further read below.
        EXPECT_EQ(scanner.State().sheetReads.at(0).dwBlocks, (side.size() + block - 1) / block);
        if (first.empty()) {
            first = side;
        } else {
            EXPECT_TRUE(side == first);
        }
        // The page is over: end of page, no bytes, the page's fields.
        Block b = ReadImage(block);
        EXPECT_EQ(b.bStatus, kStatusCheckCondition);
        const PageEnd again = Sense();
        // Nothing valid is left, but the size and the restart interval of 2 are still reported.
        EXPECT_EQ((std::array<u32, 3>{again.dwValid, again.dwSize, again.wRestartInterval}),
                  (std::array<u32, 3>{0, static_cast<u32>(side.size()), 2}));
    }
}

// ---- duplex ----

TEST_F(EmuJpeg, DuplexSheetsGiveEachSideAJpegOfItsOwn) {
    // A front of the window's lines and a narrower, shorter rear; headerless
    // 4:2:2 pages completed by the JFIF writer.
    constexpr u32 kRearPixels = 40, kRearLines = 30;
    const Bytes tables = FineTables();
    for (u8 mode : {0, 4, 5, 6, 7}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        CEmuScanner fresh;
        scanner.Update([&](CEmuState& s) {
            s = fresh.State();
            s.bDuplexMode = mode;
        });
        // Byte 96 is 0, so both sides come without headers; the restart interval is 4.
        SetUpDevice(0x00, 4, tables);
        CEmuSheet sheet;
        sheet.rear = {kRearPixels, kRearLines};
        scanner.LoadFeeder({sheet});
        ASSERT_EQ(Status(kSetWindow, JpegWindow(kH2V1, kPixels, kLines, 4)), kStatusGood);
        ASSERT_EQ(Status(Unit(kOpReserveUnit, 0)), kStatusGood);

        std::array<Bytes, 2> sides;
        std::array<PageEnd, 2> ends;
        // In these two modes a side is read on its own: the front to its end, then a release and a
        // new reserve, then the rear.
        if (mode == 4 || mode == 5) {
            sides[0] = ReadSide(&ends[0]);
            ASSERT_EQ(Status(Unit(kOpReleaseUnit, 0)), kStatusGood);
            ASSERT_EQ(Status(Unit(kOpReserveUnit, 0)), kStatusGood); // turns the sheet to its rear
            sides[1] = ReadSide(&ends[1]);
        } else {
            // Blocks of one side each: mode 0 in turn, 6 the front first,
            // 7 in turn until a side has ended.
            std::array<bool, 2> ended{};
            // The device does not say which side a block belongs to, so this follows the order the
            // mode prescribes. A device that departs from it mixes the two sides, and their sizes
            // and pictures come out wrong.
            u32 side = 0;
            for (u32 reads = 0; !(ended[0] && ended[1]); ++reads) {
                ASSERT_LT(reads, 1000u);
                Block b = ReadImage(kBlock);
                u32 take = kBlock;
                if (b.bStatus != kStatusGood) {
                    const PageEnd e = Sense();
                    ASSERT_EQ(e.code, (std::array<u32, 3>{0, 0x80, 0x04}));
                    // The last block counts with its valid bytes only; the rest is not part of the
                    // side.
                    take = e.dwValid;
                    // Mode 0 keeps taking turns even when one side is over, so that side may
                    // report its end again with no valid bytes. The first report is the one kept.
                    if (!ended[side]) {
                        ends[side] = e;
                    }
                    ended[side] = true;
                }
                sides[side].insert(sides[side].end(), b.data.begin(), b.data.begin() + take);
                // In mode 7, when the rear ends first, the turn passes to the front and stays
                // there, because the other side has ended. Mode 0 would go back to the rear each
                // time.
                side = mode == 0   ? side ^ 1
                       : mode == 6 ? (ended[0] ? 1 : 0)
                                   : (ended[side ^ 1] ? side : side ^ 1);
            }
        }
        ASSERT_FALSE(HasFailure());
        const std::array<u32, 2> sidePixels{kPixels, kRearPixels};
        const std::array<u32, 2> lines{kLines, kRearLines};
        for (u32 s = 0; s < 2; ++s) {
            SCOPED_TRACE(s == 0 ? "front" : "rear");
            // Both sides have the window's width of 61, the rear with its 40 pixels filled up, but
            // each has its own height: 45 and 30 lines.
            EXPECT_EQ((std::array<u32, 4>{ends[s].dwWidth, ends[s].dwHeight, ends[s].dwSize,
                                          ends[s].wRestartInterval}),
                      (std::array<u32, 4>{kPixels, lines[s], static_cast<u32>(sides[s].size()), 4}));
            const Bytes file =
                Completed(sides[s], kH2V1, tables, ends[s].wRestartInterval, kPixels, lines[s]);
            // The fresh state makes this sheet 1 in every mode.
            ExpectPattern(file, kH2V1, 1, s, sidePixels[s], lines[s], 4);
        }
        EXPECT_TRUE(scanner.ProtocolErrors().empty());
    }
}

TEST_F(EmuJpeg, InterleavedDuplexModesServeTheFrontOnlyUnderAJpegWindow) {
    // SetUpDevice below changes the inquiry, the restart interval and the tables, so the duplex
    // mode and the unit set here survive it.
    scanner.Update([](CEmuState& s) {
        s.bDuplexMode = 2;
        s.wInterleaveUnit = 8;
    });
    SetUpDevice(kInquiryJpegOwnHeaders, 0, FineTables());
    scanner.LoadFeeder({CEmuSheet{}});
    ASSERT_EQ(Status(kSetWindow, JpegWindow(kGrey, kPixels, kLines, 4)), kStatusGood);
    ASSERT_EQ(Status(Unit(kOpReserveUnit, 0)), kStatusGood);
    // The error is there before the first image read: the device notes the conflict and still
    // serves the front.
    const std::vector<std::string> errors = scanner.ProtocolErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("interleaved duplex mode 2"), std::string::npos) << errors[0];
    PageEnd end;
    ExpectPattern(ReadSide(&end), kGrey, 1, 0, kPixels, kLines, 0);
    // The window asked for duplex, so these two checks make sure that no rear is announced or
    // delivered.
    EXPECT_EQ(MediaCheck(), 0) << "no rear to come";
    EXPECT_EQ(scanner.State().sheetReads.at(0).qwSideBytes[1], 0u);
}

// ---- streams ----

TEST_F(EmuJpeg, AStreamWithTheBlockRestCarriesTheNextSheetsFirstJpegBytes) {
    SetUpDevice(kInquiryJpegOwnHeaders, 0, FineTables());
    // With this setting the device fills the rest of a page's last block from the next sheet and
    // not with zeros.
    scanner.Update([](CEmuState& s) { s.blContinuousBlockRest = true; });
    scanner.LoadFeeder({CEmuSheet{}, CEmuSheet{}});
    // The last argument is the window's option byte, here 0x01 for the stream; both pages are read
    // under a single reserve.
    ASSERT_EQ(Status(kSetWindow, JpegWindow(kGrey, kPixels, kLines, 1, 0x01)), kStatusGood);
    ASSERT_EQ(Status(Unit(kOpReserveUnit, 0)), kStatusGood);
    std::array<Bytes, 2> pages;
    u32 page = 0;
    for (u32 reads = 0; page < 2; ++reads) {
        ASSERT_LT(reads, 1000u);
        Block b = ReadImage(kBlock);
        if (b.bStatus == kStatusGood) {
            pages[page].insert(pages[page].end(), b.data.begin(), b.data.end());
            continue;
        }
        const PageEnd e = Sense();
        ASSERT_EQ(e.code, (std::array<u32, 3>{0, 0x80, 0x04}));
        pages[page].insert(pages[page].end(), b.data.begin(), b.data.begin() + e.dwValid);
        // For the second page this holds only if the bytes that came in the first page's last
        // block are counted in.
        EXPECT_EQ(e.dwSize, pages[page].size());
        if (++page == 1) {
            // If page 1 had 1300 bytes, its third block would hold 300 valid ones, and the other
            // 200 would open page 2. Dropping them would cost that page its header.
            pages[1].assign(b.data.begin() + e.dwValid, b.data.end()); // the next page's first bytes
        }
    }
    for (u32 p = 0; p < 2; ++p) {
        SCOPED_TRACE(p);
        ExpectPattern(pages[p], kGrey, p + 1, 0, kPixels, kLines, 0);
    }
    EXPECT_TRUE(scanner.ProtocolErrors().empty());
}

// ---- the corrupt page ----

TEST_F(EmuJpeg, ACorruptPageGarblesItsEntropyDataFromTheEventsByteAndFailsToDecode) {
    // The event garbles the side from this byte on. In a whole file that must lie behind the
    // headers, since it is the entropy-coded data that are to be damaged.
    constexpr u32 kAfter = 700;
    struct Case {
        const char* szWhat;
        Format format;
        bool blHeaders;
        u32 dwSide;
        u8 bDuplexMode; // 8: no duplex (a window of the front)
    } cases[] = {{"a whole file", k444, true, 0, 8},
                 {"entropy-coded data", kGrey, false, 0, 8},
                 {"the rear of a duplex sheet", kH2V2, false, 1, 6}};
    const Bytes tables = FineTables();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        // The same sheet on two devices, one with the event.
        std::array<std::array<Bytes, 2>, 2> sides;
        // The clean run comes first and serves as the reference. Both start from a fresh state, so
        // they scan the same sheet number and differ by the event alone.
        for (u32 faulty = 0; faulty < 2; ++faulty) {
            CEmuScanner fresh;
            scanner.Update([&](CEmuState& s) {
                s = fresh.State();
                s.bDuplexMode = c.bDuplexMode;
            });
            SetUpDevice(c.blHeaders ? kInquiryJpegOwnHeaders : 0, 0, tables);
            CEmuSheet sheet;
            if (faulty == 1) {
                sheet.event = CEmuSheetEvent{EEmuSheetEvent::CorruptJpeg, kAfter, c.dwSide};
            }
            scanner.LoadFeeder({sheet});
            // Mode 6 needs the duplex scan method; the other cases scan the front with method 1.
            ASSERT_EQ(Status(kSetWindow, JpegWindow(c.format, kPixels, kLines, c.bDuplexMode == 6 ? 4 : 1)),
                      kStatusGood);
            ASSERT_EQ(Status(Unit(kOpReserveUnit, 0)), kStatusGood);
            PageEnd end;
            sides[faulty][0] = ReadSide(&end);
            // Mode 6 delivers the whole front before the rear, so two calls in a row read the two
            // sides without a reserve between them.
            if (c.bDuplexMode == 6) {
                sides[faulty][1] = ReadSide(&end);
            }
            ASSERT_FALSE(HasFailure());
        }
        const Bytes& clean = sides[0][c.dwSide];
        const Bytes& corrupt = sides[1][c.dwSide];
        // The comparisons below walk both sides with the bounds of one, so equal sizes are a
        // condition and not merely a result.
        ASSERT_EQ(corrupt.size(), clean.size()) << "the page keeps its size";
        // The page must be longer than 1400 bytes, which leaves at least as much data after the
        // event's byte as before it.
        ASSERT_GT(clean.size(), 2 * kAfter);
        EXPECT_TRUE(std::equal(clean.begin(), clean.begin() + kAfter, corrupt.begin()))
            << "the bytes before the event's byte";
        EXPECT_FALSE(std::equal(clean.begin() + kAfter, clean.end(), corrupt.begin() + kAfter));
        // For the duplex case this shows that the front is untouched. In the other two cases both
        // of these are empty and trivially equal.
        EXPECT_TRUE(sides[1][c.dwSide ^ 1] == sides[0][c.dwSide ^ 1]) << "the other side";

        const u32 lines = kLines;
        const Decoded good = Decode(FileOf(clean, c.blHeaders, c.format, tables, 0, kPixels, lines));
        ASSERT_TRUE(good.ok) << good.error;
        EXPECT_EQ(good.warnings, 0);
        const Decoded bad = Decode(FileOf(corrupt, c.blHeaders, c.format, tables, 0, kPixels, lines));
        // Garbled Huffman data can either stop the decoder or be read on with warnings, so either
        // outcome counts as damage seen.
        EXPECT_TRUE(!bad.ok || bad.warnings > 0) << "libjpeg reports the damage";
    }
}

// ---- YCC ----

TEST_F(EmuJpeg, YccPagesComeInPairsOfLumaAndChromaRows) {
    // 10 pixels, 7 of them the pattern; a sheet of 7 lines under a window
    // of 8: 6 lines, three pairs, 2 bytes a pixel.
    constexpr u32 kYccPixels = 10, kSidePixels = 7;
    // No image-type bit is set, and a line is 20 bytes: one for Y and, on average over the pair,
    // one for chroma per pixel.
    Bytes w = Window({0, kYccPixels, 8, 2 * kYccPixels});
    w[45] = 1;
    w[46] = 1;
    // Rows are coded in pairs, so the sheet's seventh line has no partner and is dropped, which
    // leaves 6 lines.
    scanner.LoadFeeder({SheetOf(kSidePixels, 7)});
    ASSERT_EQ(Status(kSetWindow, w), kStatusGood);
    ASSERT_EQ(Status(Unit(kOpReserveUnit, 0)), kStatusGood);
    PageEnd end;
    // 33 is no multiple of the 10-byte rows, so reads end in the middle of them. The 120 bytes
    // come as three full blocks, 99 bytes, and a last one with 21 valid.
    const Bytes page = ReadSide(&end, 33);
    EXPECT_EQ(
        (std::array<u32, 5>{end.dwWidth, end.dwHeight, end.dwSize, end.dwBytesPerLine, end.dwImageType}),
        (std::array<u32, 5>{kYccPixels, 6, 120, 20, 0}));
    ASSERT_EQ(page.size(), 120u);
    // Within rounding of the BT.601 full-range values: Y per pixel, Cb and
    // Cr the mean of the column's two pixels.
    const auto rgb = [](u32 x, u32 y, u32 c) -> double {
        return x < kSidePixels ? PatternValue(1, 0, x, y, c) : 0xFF;
    };
    for (u32 pair = 0; pair < 3; ++pair) {
        // A pair takes four rows of 10 bytes, two of Y, then one of Cb and one of Cr, so the pairs
        // start at bytes 0, 40 and 80.
        const u8* rows = &page[4 * kYccPixels * pair];
        for (u32 x = 0; x < kYccPixels; ++x) {
            SCOPED_TRACE("pair " + std::to_string(pair) + ", column " + std::to_string(x));
            double cb = 0, cr = 0;
            for (u32 line = 0; line < 2; ++line) {
                const u32 y = 2 * pair + line;
                const double r = rgb(x, y, 0), g = rgb(x, y, 1), b = rgb(x, y, 2);
                // Rounding to a whole number may be off by 0.5; the extra 0.01 leaves room for
                // slightly different coefficients.
                EXPECT_NEAR(rows[line * kYccPixels + x], 0.299 * r + 0.587 * g + 0.114 * b, 0.51);
                // Halving each line's value and adding gives the mean of the two lines. Chroma is
                // shared down a column, not between neighbouring columns.
                cb += (128 - 0.168736 * r - 0.331264 * g + 0.5 * b) / 2;
                cr += (128 + 0.5 * r - 0.418688 * g - 0.081312 * b) / 2;
            }
            EXPECT_NEAR(rows[2 * kYccPixels + x], cb, 0.51);
            EXPECT_NEAR(rows[3 * kYccPixels + x], cr, 0.51);
        }
    }
    EXPECT_TRUE(scanner.ProtocolErrors().empty());
}

// ---- windows ----

TEST(EmuJpegWindow, TheEncodingAndItsSubTypeChooseTheFormatOrKeepTheDeviceFromScanning) {
    // The windows are decoded directly, without a scanner. All are 10 pixels wide, so the bytes
    // per line tell the depth: 30 is colour, 20 two bytes a pixel, and 15 one and a half. JPEG
    // holds its height in 16 bits, which rules out 70000 lines.
    struct Case {
        const char* szWhat;
        u8 bEncoding, bSubType;
        u32 dwImageType, dwBytesPerLine, dwLines;
        std::optional<EEmuPageFormat> format; // none: a problem
    } cases[] = {
        {"raw", 0, 0, kImageColour24, 30, 9, EEmuPageFormat::Raw},
        {"JPEG 4:2:0", 3, 1, kImageColour24, 30, 9, EEmuPageFormat::JpegH2V2},
        {"JPEG 4:2:2, fixed length", 4, 2, kImageColour24, 30, 9, EEmuPageFormat::JpegH2V1},
        {"JPEG 4:4:4", 3, 3, kImageColour24, 30, 9, EEmuPageFormat::Jpeg444},
        {"JPEG grey", 3, 4, kImageGrey8, 10, 9, EEmuPageFormat::JpegGrey},
        {"JPEG without a sub-type", 3, 0, kImageColour24, 30, 9, std::nullopt},
        {"JPEG sub-type 5", 4, 5, kImageGrey8, 10, 9, std::nullopt},
        {"JPEG colour with a grey image type", 3, 1, kImageGrey8, 10, 9, std::nullopt},
        {"JPEG grey with 16-bit lines", 3, 4, kImageGrey8, 20, 9, std::nullopt},
        {"JPEG taller than 65535 lines", 3, 4, kImageGrey8, 10, 70000, std::nullopt},
        {"YCC 4:2:2, no image-type bit", 1, 1, 0, 20, 8, EEmuPageFormat::Ycc422},
        {"YCC 4:2:2, colour bit, fixed length", 2, 1, kImageColour24, 20, 8, EEmuPageFormat::Ycc422},
        {"YCC 4:2:2 of an odd line count", 1, 1, 0, 20, 9, std::nullopt},
        {"YCC 4:2:2 with 3 bytes a pixel", 1, 1, kImageColour24, 30, 8, std::nullopt},
        {"YCC 4:2:0", 1, 2, 0, 15, 8, std::nullopt},
        {"JBIG", 5, 0, kImageLineArt, 2, 8, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        Bytes b = Window({c.dwImageType, 10, c.dwLines, c.dwBytesPerLine});
        b[45] = c.bEncoding;
        b[46] = c.bSubType;
        // An arbitrary value that must come through decoding unchanged.
        b[47] = 0x84;
        const CEmuWindow w = CEmuWindow::Decode(b, kId);
        // Having a format and having a problem exclude each other, and the first problem's text is
        // printed when the two disagree.
        EXPECT_EQ(w.problems.empty(), c.format.has_value()) << (w.problems.empty() ? "" : w.problems[0]);
        if (c.format) {
            EXPECT_EQ(w.eFormat, *c.format);
        }
        // The raw bytes are kept for refused windows too, so this check applies to every case.
        EXPECT_EQ((std::array<u32, 3>{w.bEncoding, w.bEncodingSubType, w.bCompression}),
                  (std::array<u32, 3>{c.bEncoding, c.bSubType, 0x84}));
    }
}

} // namespace
