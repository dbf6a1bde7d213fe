// The JFIF writer joining device strips: files read back with libjpeg-turbo
// must hold exactly what the strips hold, byte layouts of the joins and
// headers, and refusals that leave the record as it was.
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "TLJFIFWriter.h"
#include "scan/jfif_test_util.h"

namespace {

using jfif_test::Bytes;
using jfif_test::Page;
using jfif_test::StripFormat;

// A record for one page, freed at the end of the test.
struct Writer {
    // Value-initialised, so each field starts at zero or null and a test sets just the fields its
    // case depends on.
    _JFIF record{};
    // Runs on every way out of a test, including the early return of a failed ASSERT, so the
    // record is released there too.
    ~Writer() { TLJFIFFree(&record); }
    // The last argument 0 asks for no header, so the strip is only collected and the record stays
    // open for more.
    int Add(const Bytes& strip) {
        return TLJFIFWrite(&record, strip.data(), static_cast<int>(strip.size()), 0);
    }
    // A null strip of size 0 with header request 1 closes the page from what was collected. The
    // result is returned, because some tests expect it to fail.
    int Finish() { return TLJFIFWrite(&record, nullptr, 0, 1); }
    // Copies the bytes, so the result stays valid after the record is freed. Call it after
    // Finish(), when pJFIF and nJFIFSize describe the finished file.
    Bytes File() const { return Bytes(record.pJFIF, record.pJFIF + record.nJFIFSize); }
};

// The record and the bytes it has collected.
struct Snapshot {
    // A plain copy of the struct: its pointers still lead to the live buffers, which is why the
    // collected bytes need a copy of their own.
    _JFIF record;
    Bytes collected;
    // A record without data has no bytes to copy; the null and size checks leave collected empty
    // for it.
    explicit Snapshot(const _JFIF& r) : record(r) {
        if (r.pJFIF != nullptr && r.nJFIFSize > 0) {
            collected.assign(r.pJFIF, r.pJFIF + r.nJFIFSize);
        }
    }
};

// The memcmp covers pointers and inner counters too, so a buffer that merely moved counts as a
// change. The second snapshot then compares the bytes behind pJFIF, which the record comparison
// cannot see.
void ExpectUnchanged(const Snapshot& before, const _JFIF& after) {
    EXPECT_EQ(0, std::memcmp(&before.record, &after, sizeof after));
    const Snapshot now(after);
    EXPECT_EQ(before.collected, now.collected);
}

// A grey scan has one 8 x 8 block per MCU whatever its sampling factors; a colour MCU spans 8
// pixels per luminance factor, so h = 2 gives 16.
int McuWidth(const StripFormat& f) {
    return f.components == 1 ? 8 : 8 * f.h;
}
int McuHeight(const StripFormat& f) {
    return f.components == 1 ? 8 : 8 * f.v;
}
// Rounds the width up to whole MCUs, since a partly filled one is still coded, and expects the
// strip height to divide evenly. A 90 pixel wide 2 x 2 strip of 16 lines gives (90 + 15) / 16 = 6
// MCUs across, times 1 row.
int McusPerStrip(int width, int stripHeight, const StripFormat& f) {
    return (width + McuWidth(f) - 1) / McuWidth(f) * (stripHeight / McuHeight(f));
}

// A failed ASSERT leaves only this helper, and the calling test goes on.
void ExpectPage(const Bytes& file, const Page& page, int width, int height) {
    const imagelib_test::RefImage image = imagelib_test::LibjpegDecode(file);
    ASSERT_TRUE(image.ok) << image.error;
    // libjpeg repairs damaged scan data and merely warns, so a wrong restart marker could pass as
    // a successful decode without this check.
    EXPECT_EQ(0, image.warnings);
    EXPECT_EQ(width, image.width);
    EXPECT_EQ(height, image.height);
    // EXPECT_TRUE on the comparison keeps a failure from printing every pixel of both images.
    EXPECT_TRUE(image.pixels == page.pixels) << "decoded page differs from its strips";
}

// ---- strips of entropy-coded data only: the writer makes the whole header ----

struct EntropyCase {
    const char* name;
    int components;
    // Sampling factors the strips are encoded with. For colour they must agree with nSampling: 1x1
    // is 0, 2x1 is 1, 1x2 is 2 and 2x2 is 3.
    int h, v;
    int nSampling; // what the record says; grey ignores it
    // The height need not be a multiple of stripHeight; the last strip then holds the remaining
    // lines.
    int width, height, stripHeight;
    int nSize;         // of the page's quantisation tables
    bool zigzagSorted; // the tables are handed over as the strips store them
    bool endsWithEOI;  // the strips come with their EOI
};

// GreyTenStrips has nine joins, one more than the eight restart markers, so the numbering must
// wrap. ColourH2V2ShortLastStrip has 72 lines in strips of 16: four full strips and one of 8
// lines, half an MCU high.
const EntropyCase kEntropyCases[] = {
    {"Grey", 1, 1, 1, 0, 100, 64, 16, 0, false, false},
    {"GreyIgnoresSampling", 1, 1, 1, 3, 40, 24, 8, 2, false, true},
    {"GreyTenStrips", 1, 1, 1, 0, 16, 80, 8, 0, false, false},
    {"Colour444", 3, 1, 1, 0, 50, 40, 8, 0, false, false},
    {"ColourH2V1", 3, 2, 1, 1, 70, 32, 8, 1, true, false},
    {"ColourH1V2", 3, 1, 2, 2, 40, 48, 16, 0, false, true},
    {"ColourH2V2ShortLastStrip", 3, 2, 2, 3, 90, 72, 16, 6, true, false},
};

class EntropyStrips : public ::testing::TestWithParam<EntropyCase> {};

TEST_P(EntropyStrips, FileDecodesToTheStripsContent) {
    const EntropyCase& c = GetParam();
    u8 luma[64];
    u8 chroma[64];
    // The same tables encode the strips and go into the record. Different ones would still give a
    // readable file, but with other pixels than the strips hold.
    ASSERT_EQ(1, TLJFIFGetQuantTb(c.nSize, c.components, c.nSampling, c.width, c.height, luma, chroma));
    StripFormat format;
    format.components = c.components;
    format.h = c.h;
    format.v = c.v;
    format.luma = luma;
    format.chroma = chroma;
    const Page page = jfif_test::MakePage(c.width, c.height, c.stripHeight, format, 7);

    // The strips store their tables in zigzag order, one DQT segment each.
    Bytes zigzagLuma;
    // Stays empty for a grey page, whose strips are searched for one table only.
    Bytes zigzagChroma;
    const int tables = c.components == 3 ? 2 : 1;
    for (int t = 0; t < tables; ++t) {
        const Bytes segment = jfif_test::FindSegment(page.strips[0], 0xDB, t);
        // 2 marker bytes, 2 length bytes, 1 table byte and 64 entries make 69.
        ASSERT_EQ(69u, segment.size());
        // The table byte holds the precision in its high half and the table number in its low
        // half; 8-bit entries make it equal to the number.
        ASSERT_EQ(t, segment[4]);
        (t == 0 ? zigzagLuma : zigzagChroma).assign(segment.begin() + 5, segment.end());
    }

    Writer w;
    w.record.nBitPerPixel = c.components * 8;
    w.record.nWidth = c.width;
    w.record.nHeight = c.height;
    w.record.nHeightStrip = c.stripHeight;
    // The two resolutions differ so that a swap of X and Y would show in the density checks below.
    w.record.nResolutionX = 300;
    w.record.nResolutionY = 150;
    w.record.nSampling = c.nSampling;
    w.record.nDRI = 1; // a restart interval is used; the strip height gives its value
    w.record.nIsZigzagSorted = c.zigzagSorted ? 1 : 0;
    w.record.pLumaTable = c.zigzagSorted ? zigzagLuma.data() : luma;
    // data() of an empty vector need not be null, so a grey page with sorted tables would get an
    // explicit null. The cases above sort only colour tables.
    w.record.pChromaTable = c.zigzagSorted ? (zigzagChroma.empty() ? nullptr : zigzagChroma.data()) : chroma;
    for (const Bytes& strip : page.strips) {
        // Only the coded data is handed over. Without header segments in the strips, the writer
        // has to rely on the record's fields for size, sampling and tables.
        Bytes data = jfif_test::EntropyData(strip);
        // A strip's own EOI must not survive a join, or a decoder would stop at the end of the
        // first strip.
        if (c.endsWithEOI) {
            data.push_back(0xFF);
            data.push_back(0xD9);
        }
        ASSERT_EQ(1, w.Add(data));
    }
    ASSERT_EQ(1, w.Finish());
    const Bytes file = w.File();
    ExpectPage(file, page, c.width, c.height);
    // The placeholder 1 has been replaced by the MCUs of one strip: for Grey, (100 + 7) / 8 = 13
    // across times 2 rows, so 26.
    EXPECT_EQ(McusPerStrip(c.width, c.stripHeight, format), w.record.nDRI);

    const imagelib_test::RefCoefficients coef = imagelib_test::LibjpegCoefficients(file);
    ASSERT_TRUE(coef.ok) << coef.error;
    EXPECT_TRUE(coef.jfif);
    // Unit 1 in the JFIF header means dots per inch.
    EXPECT_EQ(1, coef.densityUnit);
    EXPECT_EQ(300, coef.xDensity);
    EXPECT_EQ(150, coef.yDensity);
    EXPECT_EQ(static_cast<unsigned>(w.record.nDRI), coef.restartInterval);
    ASSERT_EQ(static_cast<size_t>(c.components), coef.components.size());
    for (int i = 0; i < 64; ++i) {
        // luma is in natural order, so the cases handing over zigzag tables must end up with the
        // same entries as the others.
        EXPECT_EQ(luma[i], coef.components[0].quant[i]) << "luminance entry " << i;
        if (c.components == 3) {
            EXPECT_EQ(chroma[i], coef.components[1].quant[i]) << "chrominance entry " << i;
        }
    }
    // One EOI, at the end.
    const Bytes scan = jfif_test::ScanData(file);
    size_t eois = 0;
    // Coded data follows each 0xFF byte with a stuffed zero or a marker code, so the pair FF D9
    // can only be an EOI. Writing the bound as i + 1 keeps it from wrapping when the scan is
    // empty.
    for (size_t i = 0; i + 1 < scan.size(); ++i) {
        eois += scan[i] == 0xFF && scan[i + 1] == 0xD9 ? 1 : 0;
    }
    EXPECT_EQ(1u, eois);
    EXPECT_EQ(0xD9, file.back());
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Pages, EntropyStrips, ::testing::ValuesIn(kEntropyCases),
                         [](const ::testing::TestParamInfo<EntropyCase>& info) { return info.param.name; });

// ---- device strips that bring their own header segments ----

struct DeviceCase {
    const char* name;
    int components;
    int h, v;
    int width, height, stripHeight;
    bool driSegment; // the strips carry a DRI segment
    bool rgb;        // the strips carry APP14 instead of APP0
};

// ColourH2V1WithoutDRISegment has four strips but no DRI segment in them, so the interval in the
// file has to come from the record. OneStrip has no join and should get no interval at all.
const DeviceCase kDeviceCases[] = {
    {"Grey", 1, 1, 1, 64, 48, 16, true, false},
    {"ColourH2V2ShortLastStrip", 3, 2, 2, 80, 72, 16, true, false},
    {"ColourH2V1WithoutDRISegment", 3, 2, 1, 48, 32, 8, false, false},
    {"RGBWithAdobeSegment", 3, 1, 1, 40, 24, 8, true, true},
    {"OneStrip", 3, 1, 1, 32, 24, 24, false, false},
};

class DeviceStrips : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(DeviceStrips, FileDecodesToTheStripsContent) {
    const DeviceCase& c = GetParam();
    StripFormat format;
    format.components = c.components;
    format.h = c.h;
    format.v = c.v;
    format.rgb = c.rgb;
    // Needs only the components and sampling factors, so it can be worked out before restartMCUs
    // is set from it. The 80 pixel wide 2 x 2 case gives 5 x 1.
    const int mcus = McusPerStrip(c.width, c.stripHeight, format);
    format.restartMCUs = c.driSegment ? mcus : 0;
    const Page page = jfif_test::MakePage(c.width, c.height, c.stripHeight, format, 11);
    const bool joined = page.strips.size() > 1;

    // No size, depth or tables are set here: the writer must take them from the strips' own
    // segments.
    Writer w;
    w.record.nResolutionX = 300;
    w.record.nResolutionY = 200;
    // The device reports its restart interval with the page when strips are joined.
    w.record.nDRI = joined ? mcus : 0;
    for (const Bytes& strip : page.strips) {
        ASSERT_EQ(1, w.Add(strip));
    }
    EXPECT_EQ(1, w.record.in.nHasHeader);
    EXPECT_EQ(c.components * 8, w.record.nBitPerPixel);
    EXPECT_EQ(c.width, w.record.nWidth);
    // Still the full strip height after a short last strip: 16 in the 72 line case, whose fifth
    // strip has 8 lines.
    EXPECT_EQ(c.stripHeight, w.record.nHeightStrip);
    ASSERT_EQ(1, w.Finish());
    const Bytes file = w.File();
    ExpectPage(file, page, c.width, c.height);

    const imagelib_test::RefCoefficients coef = imagelib_test::LibjpegCoefficients(file);
    ASSERT_TRUE(coef.ok) << coef.error;
    // A page of one strip has no joins, hence no restart markers and no interval.
    EXPECT_EQ(joined ? static_cast<unsigned>(mcus) : 0u, coef.restartInterval);
    EXPECT_EQ(c.rgb, coef.adobe);
    EXPECT_EQ(!c.rgb, coef.jfif);
    if (!c.rgb) {
        // The driver's APP0, not the device's.
        EXPECT_EQ(1, coef.densityUnit);
        EXPECT_EQ(300, coef.xDensity);
        EXPECT_EQ(200, coef.yDensity);
    }
    // The device's own APP0 or APP14 segment is gone: the file has one.
    const std::vector<u8> markers = jfif_test::HeaderMarkers(file);
    // Guards the three indexed reads below, which expect SOI, the application segment and the
    // comment in that order.
    ASSERT_GE(markers.size(), 3u);
    EXPECT_EQ(0xD8, markers[0]);
    EXPECT_EQ(c.rgb ? 0xEE : 0xE0, markers[1]);
    EXPECT_EQ(0xFE, markers[2]);
    EXPECT_EQ(1, std::count(markers.begin(), markers.end(), c.rgb ? 0xEE : 0xE0));
    EXPECT_EQ(0, std::count(markers.begin(), markers.end(), c.rgb ? 0xE0 : 0xEE));
}

INSTANTIATE_TEST_SUITE_P(Pages, DeviceStrips, ::testing::ValuesIn(kDeviceCases),
                         [](const ::testing::TestParamInfo<DeviceCase>& info) { return info.param.name; });

// ---- byte layouts ----

// A grey record whose header needs no strip height.
void GreyRecord(_JFIF* r, int dri) {
    // Static because the record keeps just the pointer, and the table is read when the header is
    // made, long after this function has returned.
    static u8 table[64];
    std::memset(table, 16, sizeof table);
    r->nBitPerPixel = 8;
    r->nWidth = 8;
    r->nHeight = 8;
    r->nDRI = dri;
    r->pLumaTable = table;
}

TEST(JFIFWriterLayout, StripsJoinWithRestartMarkersInTurnOrLoseTheirEOI) {
    struct Case {
        int dri;
        int strips;
        Bytes data; // after the SOS segment
    };
    // With nDRI 0 the strips run straight on. Otherwise a marker stands between neighbours, D0 to
    // D7 in turn and then D0 again, as before the tenth strip; the end of the last strip gets the
    // EOI instead.
    const Case cases[] = {
        {0, 2, {0x10, 0x11, 0xFF, 0xD9}},
        {5, 2, {0x10, 0xFF, 0xD0, 0x11, 0xFF, 0xD9}},
        {5, 10, {0x10, 0xFF, 0xD0, 0x11, 0xFF, 0xD1, 0x12, 0xFF, 0xD2, 0x13, 0xFF, 0xD3, 0x14, 0xFF, 0xD4,
                 0x15, 0xFF, 0xD5, 0x16, 0xFF, 0xD6, 0x17, 0xFF, 0xD7, 0x18, 0xFF, 0xD0, 0x19, 0xFF, 0xD9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("nDRI " + std::to_string(c.dri) + ", " + std::to_string(c.strips) + " strips");
        Writer w;
        GreyRecord(&w.record, c.dri);
        for (int i = 0; i < c.strips; ++i) {
            ASSERT_EQ(1, w.Add(Bytes{static_cast<u8>(0x10 + i)}));
        }
        // Counts one per strip, not per join: ten strips give 10 although the finished file shows
        // nine restart markers.
        EXPECT_EQ(c.dri != 0 ? c.strips : 0, w.record.in.nRSTCount);
        ASSERT_EQ(1, w.Finish());
        const Bytes file = w.File();
        EXPECT_EQ(c.data, jfif_test::ScanData(file));
        const Bytes dri = jfif_test::FindSegment(file, 0xDD);
        if (c.dri != 0) {
            // The length 4 counts itself and the 16-bit interval, which is stored high byte first.
            EXPECT_EQ((Bytes{0xFF, 0xDD, 0x00, 0x04, 0x00, static_cast<u8>(c.dri)}), dri);
        } else {
            EXPECT_TRUE(dri.empty());
        }
    }
}

TEST(JFIFWriterLayout, FullHeaderSegmentsInOrder) {
    struct Case {
        int bitsPerPixel;
        int colourTransform;
        std::vector<u8> markers;
    };
    // Grey needs one quantisation table and two Huffman tables, DC and AC; colour needs two and
    // four. Colour transform 1 swaps APP0 for APP14 and leaves the rest alone.
    const Case cases[] = {
        {8, 0, {0xD8, 0xE0, 0xFE, 0xDB, 0xC0, 0xC4, 0xC4, 0xDD, 0xDA}},
        {24, 0, {0xD8, 0xE0, 0xFE, 0xDB, 0xDB, 0xC0, 0xC4, 0xC4, 0xC4, 0xC4, 0xDD, 0xDA}},
        {24, 1, {0xD8, 0xEE, 0xFE, 0xDB, 0xDB, 0xC0, 0xC4, 0xC4, 0xC4, 0xC4, 0xDD, 0xDA}},
    };
    // All zeros will do, as this test looks at the segments and does not decode the file.
    u8 table[64] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bitsPerPixel) + " bits, transform " +
                     std::to_string(c.colourTransform));
        Writer w;
        w.record.nBitPerPixel = c.bitsPerPixel;
        w.record.nWidth = 640;
        w.record.nHeight = 480;
        w.record.nDRI = 3;
        w.record.nEncoderColorTransform = c.colourTransform;
        w.record.pLumaTable = table;
        w.record.pChromaTable = table;
        // Strip and header request in one call. The temporary Bytes lives until the whole
        // expression ends, so the pointer is valid throughout the call.
        ASSERT_EQ(1, TLJFIFWrite(&w.record, Bytes{0x42}.data(), 1, 1));
        const Bytes file = w.File();
        EXPECT_EQ(c.markers, jfif_test::HeaderMarkers(file));
        const Bytes frame = jfif_test::FindSegment(file, 0xC0);
        ASSERT_GE(frame.size(), 9u);
        // After the marker, length and precision the frame holds the height first, then the width:
        // 480 is 01E0 and 640 is 0280.
        EXPECT_EQ((Bytes{0x01, 0xE0, 0x02, 0x80}), Bytes(frame.begin() + 5, frame.begin() + 9));
        EXPECT_EQ(70u, jfif_test::FindSegment(file, 0xFE).size());
        EXPECT_EQ((Bytes{0x42, 0xFF, 0xD9}), jfif_test::ScanData(file));
    }
}

TEST(JFIFWriterLayout, BiLevelPageGetsTheImageHeaderAndLosesTheEOI) {
    Writer w;
    w.record.nBitPerPixel = 1;
    w.record.nWidth = 0x1234;
    w.record.nHeight = 0x0567;
    ASSERT_EQ(1, w.Add(Bytes{1, 2, 3}));
    ASSERT_EQ(1, w.Add(Bytes{4, 5}));
    ASSERT_EQ(1, w.Finish());
    // Width and height stand as 32-bit big-endian numbers at bytes 4 and 8. The strips follow the
    // header with nothing between them and no EOI after them.
    const Bytes expected = {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x12, 0x34, 0x00, 0x00, 0x05, 0x67, 0x00,
                            0x00, 0x00, 0x80, 0x10, 0x00, 0x00, 0x40, 1,    2,    3,    4,    5};
    EXPECT_EQ(expected, w.File());
}

TEST(JFIFWriterLayout, CallerBufferHoldsTheFileFromItsStart) {
    StripFormat format;
    format.components = 1;
    const Page page = jfif_test::MakePage(32, 32, 16, format, 3);
    // The filler makes leftover buffer bytes differ from zeros, should any end up in the file.
    Bytes buffer(8192, 0xAA);
    Writer w;
    w.record.pJFIF = buffer.data();
    w.record.nJFIFMemSize = static_cast<i32>(buffer.size());
    w.record.nDRI = 8; // (32 / 8) x (16 / 8) MCUs
    for (const Bytes& strip : page.strips) {
        ASSERT_EQ(1, w.Add(strip));
    }
    ASSERT_EQ(1, w.Finish());
    EXPECT_EQ(buffer.data(), w.record.pJFIF);
    // No work buffer of the writer's own was allocated. The file starts at the buffer's first byte
    // even though its header is made after the strips.
    EXPECT_EQ(nullptr, w.record.in.pJFIFMem);
    ExpectPage(w.File(), page, 32, 32);
}

TEST(JFIFWriterLayout, WorkBufferGrowsAndKeepsTheCollectedData) {
    Writer w;
    GreyRecord(&w.record, 0);
    Bytes expected;
    constexpr int kStrips = 6;
    constexpr size_t kStripSize = 1u << 20;
    for (int i = 0; i < kStrips; ++i) {
        Bytes strip(kStripSize);
        for (size_t k = 0; k < strip.size(); ++k) {
            // Values stay at 250 or below, so no byte looks like the start of a marker, and the
            // offset of 13 per strip makes a lost or swapped strip visible.
            strip[k] = static_cast<u8>((k * 7 + static_cast<size_t>(i) * 13) % 251);
        }
        ASSERT_EQ(1, w.Add(strip));
        expected.insert(expected.end(), strip.begin(), strip.end());
    }
    // Strictly greater, because the buffer must hold more than the 6 MiB of strips: the header and
    // the EOI need room too.
    EXPECT_GT(static_cast<size_t>(w.record.nJFIFMemSize), kStrips * kStripSize);
    ASSERT_EQ(1, w.Finish());
    expected.push_back(0xFF);
    expected.push_back(0xD9);
    EXPECT_TRUE(jfif_test::ScanData(w.File()) == expected);
}

// ---- the restart interval when the strip height gives none ----

TEST(JFIFWriterRestartInterval, GivenIntervalIsKeptWhenTheStripHeightGivesNone) {
    struct Case {
        const char* name;
        int nSampling, nWidth, nHeightStrip, nDRI;
        int result;  // of the header request
        int written; // DRI in the file, 0 for a refused header
    };
    // With sampling 3 an MCU is 16 lines high, so 12 lines give no interval and the 7 stays. 8192
    // x 8191 MCUs exceed 16 bits, so the 5 stays. Both report an error yet still produce a file. A
    // negative interval has nothing to fall back on and the header is refused, unless the strip
    // height yields one: 8 x 2 = 16.
    const Case cases[] = {
        {"StripNotWholeMCUs", 3, 64, 12, 7, -1, 7},
        {"TooManyMCUs", 0, 65535, 65528, 5, -8, 5},
        {"NegativeWithoutStripHeight", 0, 64, 0, -1, -1, 0},
        {"NegativeStripNotWholeMCUs", 3, 64, 12, -1, -1, 0},
        {"NegativeFromStripHeight", 0, 64, 16, -1, 1, 16},
    };
    u8 table[64] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Writer w;
        w.record.nBitPerPixel = 24;
        w.record.nSampling = c.nSampling;
        w.record.nWidth = c.nWidth;
        w.record.nHeight = 64;
        w.record.nHeightStrip = c.nHeightStrip;
        w.record.nDRI = c.nDRI;
        w.record.pLumaTable = table;
        w.record.pChromaTable = table;
        // An interval of -1 is accepted while collecting; it is judged when the header is
        // requested.
        ASSERT_EQ(1, w.Add(Bytes{0x42}));
        const Snapshot before(w.record);
        EXPECT_EQ(c.result, w.Finish());
        // A refused header leaves no file to inspect, so the record is compared instead.
        if (c.written == 0) {
            ExpectUnchanged(before, w.record);
            continue;
        }
        const Bytes dri = jfif_test::FindSegment(w.File(), 0xDD);
        // The expected interval is cast to one byte with a zero above it, so new cases must keep
        // it at 255 or less.
        EXPECT_EQ((Bytes{0xFF, 0xDD, 0x00, 0x04, 0x00, static_cast<u8>(c.written)}), dri);
    }
}

// ---- refusals ----

TEST(JFIFWriterRefusal, WrongCallsLeaveTheRecordAsItWas) {
    EXPECT_EQ(-1, TLJFIFWrite(nullptr, nullptr, 0, 1));
    TLJFIFFree(nullptr);

    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table must not capture anything.
        void (*setup)(_JFIF*);
        bool collected; // one strip collected before the failing call
        bool strip;     // the failing call brings a strip
        int header;
        int result;
    };
    // Sizes and the interval are checked on a strip call, depth, sampling and tables on the header
    // request, so those last cases first collect a strip. 70000 and 65536 do not fit the 16-bit
    // fields of the file.
    const Case cases[] = {
        {"NegativeHeaderRequest", [](_JFIF*) {}, false, true, -1, -1},
        {"HeaderWithoutData", [](_JFIF*) {}, false, false, 1, -4},
        {"WidthTooLarge", [](_JFIF* r) { r->nWidth = 70000; }, false, true, 0, -1},
        {"NegativeHeight", [](_JFIF* r) { r->nHeight = -1; }, false, true, 0, -1},
        {"NegativeInterval", [](_JFIF* r) { r->nDRI = -2; }, false, true, 0, -8},
        {"IntervalTooLarge", [](_JFIF* r) { r->nDRI = 65536; }, true, true, 0, -8},
        {"SixteenBits", [](_JFIF* r) { r->nBitPerPixel = 16; }, true, false, 1, -1},
        {"ColourSampling", [](_JFIF* r) { r->nBitPerPixel = 24, r->nSampling = 4; }, true, false, 1, -1},
        {"NoLumaTable", [](_JFIF* r) { r->pLumaTable = nullptr; }, true, false, 1, -1},
        {"ColourWithoutChromaTable", [](_JFIF* r) { r->nBitPerPixel = 24, r->pChromaTable = nullptr; }, true,
         false, 1, -1},
    };
    static u8 table[64] = {};
    const Bytes strip{0x43};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Writer w;
        GreyRecord(&w.record, 0);
        // Present in every case, so that the colour sampling case fails on its sampling and not on
        // a missing table.
        w.record.pChromaTable = table;
        if (c.collected) {
            ASSERT_EQ(1, w.Add(Bytes{0x42}));
        }
        // Applied after the good strip and before the snapshot: the strip is accepted with valid
        // fields, and the setup's own change is not mistaken for one made by the writer.
        c.setup(&w.record);
        const Snapshot before(w.record);
        EXPECT_EQ(c.result,
                  TLJFIFWrite(&w.record, c.strip ? strip.data() : nullptr, c.strip ? 1 : 0, c.header));
        ExpectUnchanged(before, w.record);
    }
}

TEST(JFIFWriterRefusal, CallsAfterTheHeaderAreRefused) {
    for (const bool callerBuffer : {false, true}) {
        SCOPED_TRACE(callerBuffer ? "caller buffer" : "own buffer");
        // Declared before the Writer and so destroyed after it: the record must not outlive the
        // buffer it points to.
        Bytes buffer(4096);
        Writer w;
        GreyRecord(&w.record, 0);
        if (callerBuffer) {
            w.record.pJFIF = buffer.data();
            w.record.nJFIFMemSize = static_cast<i32>(buffer.size());
        }
        ASSERT_EQ(1, TLJFIFWrite(&w.record, Bytes{0x42}.data(), 1, 1));
        const Snapshot before(w.record);
        // Once the header is made, both another strip and a second header request are out of
        // sequence and give -4.
        EXPECT_EQ(-4, w.Add(Bytes{0x43}));
        EXPECT_EQ(-4, w.Finish());
        ExpectUnchanged(before, w.record);
    }
}

TEST(JFIFWriterRefusal, CallerBufferTooSmallForTheStrip) {
    // Beyond the header reserve there are 10 bytes: the first strip takes 8, which leaves too
    // little for the next 8 but just enough for the 2-byte EOI.
    Bytes buffer(kJFIFHeaderReserve + 10);
    Writer w;
    GreyRecord(&w.record, 0);
    w.record.pJFIF = buffer.data();
    w.record.nJFIFMemSize = static_cast<i32>(buffer.size());
    ASSERT_EQ(1, w.Add(Bytes(8, 0x11)));
    const Snapshot before(w.record);
    EXPECT_EQ(-4, w.Add(Bytes(8, 0x22)));
    ExpectUnchanged(before, w.record);
    // The refusal does not spoil the page: the first strip can still be finished.
    ASSERT_EQ(1, w.Finish());
}

TEST(JFIFWriterRefusal, StripSizeBeyondTheRecordIsRefusedBeforeItIsRead) {
    const Bytes small(16, 0x11);
    for (const bool collected : {false, true}) {
        SCOPED_TRACE(collected ? "later strip" : "first strip");
        Writer w;
        GreyRecord(&w.record, 0);
        if (collected) {
            ASSERT_EQ(1, w.Add(small));
        }
        const Snapshot before(w.record);
        // Just 16 bytes exist behind the pointer, so the size alone must lead to the refusal.
        EXPECT_EQ(-1, TLJFIFWrite(&w.record, small.data(), INT_MAX, 0));
        // Here size and header reserve add up to exactly INT_MAX, which is refused as well.
        EXPECT_EQ(-1, TLJFIFWrite(&w.record, small.data(), INT_MAX - kJFIFHeaderReserve, 0));
        ExpectUnchanged(before, w.record);
    }
}

// Damaged device strips: every one is refused and nothing of it is taken.
TEST(JFIFWriterRefusal, DamagedStripsAreRefused) {
    struct Case {
        const char* name;
        bool later; // handed in after a good first strip
        Bytes strip;
    };
    // Lengths count their own two bytes, so 1 is impossible and a DRI length of 2 leaves no
    // interval. A frame length of 11 has room for one component (8 + 3), not the three it claims.
    // LaterPageTooTall adds 65528 lines to the 16 already collected, giving 65544, more than the
    // 16-bit height can hold.
    const Case cases[] = {
        {"SegmentPastTheEnd", false, {0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x40, 0x00, 0x01}},
        {"LengthBelowTwo", false, {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x01, 0x00, 0x00}},
        {"LengthFieldCut", false, {0xFF, 0xD8, 0xFF, 0xE0}},
        {"FrameShorterThanItsComponents",
         false,
         {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x10, 0x00, 0x10, 0x03, 0x01, 0x11, 0x00, 0xFF,
          0xD9}},
        {"FrameWithoutComponents",
         false,
         {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x08, 0x08, 0x00, 0x10, 0x00, 0x10, 0x00}},
        {"ShortRestartSegment", false, {0xFF, 0xD8, 0xFF, 0xDD, 0x00, 0x02, 0xFF, 0xD9}},
        {"LaterScanPastTheEnd", true, {0xFF, 0xD8, 0xFF, 0xDA, 0x7F, 0xFF, 0x00, 0x01, 0xFF, 0xD9}},
        {"LaterFrameCut", true, {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00}},
        {"LaterPageTooTall", true, {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0xFF, 0xF8, 0x00,
                                    0x10, 0x01, 0x01, 0x11, 0x00, 0xFF, 0xDA, 0x00, 0x08, 0x01,
                                    0x01, 0x00, 0x00, 0x3F, 0x00, 0x12, 0xFF, 0xD9}},
    };
    StripFormat format;
    format.components = 1;
    format.restartMCUs = 2;
    // 16 pixels across make 2 grey MCUs per 8 line strip, which matches both restartMCUs above and
    // the record's nDRI below.
    const Page good = jfif_test::MakePage(16, 16, 8, format, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Writer w;
        w.record.nDRI = 2;
        if (c.later) {
            ASSERT_EQ(1, w.Add(good.strips[0]));
            ASSERT_EQ(1, w.Add(good.strips[1]));
        }
        const Snapshot before(w.record);
        EXPECT_EQ(-1, w.Add(c.strip));
        ExpectUnchanged(before, w.record);
        // Finishing after the refusal shows that neither the data nor the restart numbering was
        // disturbed by the damaged strip.
        if (c.later) {
            // The page collected so far is still whole.
            ASSERT_EQ(1, w.Finish());
            ExpectPage(w.File(), good, 16, 16);
        }
    }
}

} // namespace
