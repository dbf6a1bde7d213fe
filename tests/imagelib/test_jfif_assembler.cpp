// The JFIF strip assembler: strips made by libjpeg-turbo and by the own
// encoder, joined as whole JFIF files (first header kept) and as bare
// entropy-coded data (the assembler's own header), must decode with both
// decoders to exactly the stacked, separately decoded strips; the restart
// markers, the reserve for the header, the end of a finished record and the
// bounds of every header walk.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "JPGEncoder.h"
#include "JPGJpegLib.h"
#include "imagelib_test_util.h"
#include "own_decoder_util.h"

namespace {

using imagelib_test::Bytes;

// ---- Strips -----------------------------------------------------------------

struct StripCase {
    const char* szName;
    // Picks the encoder in EncodeStrip: false is libjpeg-turbo, true the own codec through
    // PTJPGJpegEncoderImage.
    bool bOwnEncoder;
    int nComponents; // 1 grey, 3 colour
    int nH;          // luminance sampling factors
    int nV;
};

// The order matters: a later test takes entry 1 by its position and relies on it being
// libjpeg-turbo's 2 x 2 colour case.
const StripCase kStripCases[] = {
    {"libjpeg_444", false, 3, 1, 1}, {"libjpeg_420", false, 3, 2, 2}, {"libjpeg_grey", false, 1, 1, 1},
    {"own_444", true, 3, 1, 1},      {"own_420", true, 3, 2, 2},      {"own_422", true, 3, 2, 1},
    {"own_grey", true, 1, 1, 1},
};

// 50 pixels take 7 MCUs of 8 pixels or 4 of 16, so the right edge is padded in both cases.
constexpr int kWidth = 50;          // not a whole number of MCUs
constexpr int kStripLines = 32;     // a multiple of every MCU height
constexpr int kLastStripLines = 20; // the last strip ends inside an MCU row
constexpr int kStrips = 4;
// 3 * 32 + 20 = 116 lines.
constexpr int kHeight = (kStrips - 1) * kStripLines + kLastStripLines;

// Encodes one strip as a complete JFIF file. The own encoder needs two calls: the first encodes
// and reports the size under an image id, the second copies the file out under that id. No reset
// follows here, yet the parameterised test expects a memory use of 0 at its end, so it counts on
// the read to release the image.
Bytes EncodeStrip(const StripCase& c, const Bytes& pixels, int lines) {
    if (!c.bOwnEncoder) {
        imagelib_test::EncodeOptions options;
        options.components = c.nComponents;
        options.h = c.nH;
        options.v = c.nV;
        options.quality = 80;
        return imagelib_test::LibjpegEncode(pixels, kWidth, lines, options);
    }
    // The codec interface has its own sampling scale, so the factors are converted first: 2 x 2
    // becomes 0x30, 2 x 1 becomes 0x20.
    const long sampling = jpgCodecSamplingValue(jpgSamplingFromFactors(c.nH, c.nV));
    int id = 0;
    unsigned long size = 0;
    const long code = PTJPGJpegEncoderImage(&id, pixels.data(), 0, sampling, 80, 8L * c.nComponents,
                                            c.nComponents == 1 ? 0 : 1, kWidth, lines,
                                            static_cast<long>(kWidth) * c.nComponents, 300, 300, &size);
    EXPECT_EQ(code, JPGMsg_Ok);
    Bytes out(size);
    EXPECT_EQ(PTJPGReadJFIF(&id, out.data(), size), JPGMsg_Ok);
    return out;
}

// The page cut into strips, each encoded on its own.
std::vector<Bytes> EncodeStrips(const StripCase& c, const Bytes& page) {
    std::vector<Bytes> strips;
    const size_t line = static_cast<size_t>(kWidth) * c.nComponents;
    for (int s = 0; s < kStrips; ++s) {
        const int lines = s + 1 < kStrips ? kStripLines : kLastStripLines;
        const auto first = page.begin() + static_cast<long>(line * s * kStripLines);
        strips.push_back(EncodeStrip(c, Bytes(first, first + static_cast<long>(line * lines)), lines));
    }
    return strips;
}

// Offset of the first marker FF code at or after from in a JPEG's header.
size_t FindMarker(const Bytes& jpeg, int code, size_t from = 2) {
    for (size_t i = from; i + 1 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == code) {
            return i;
        }
    }
    return std::string::npos;
}

// The length field is big-endian and counts its own two bytes but not the marker, hence the extra
// 2: FF DD 00 04 ends at at + 6. The four bytes from at on must exist, so npos must not be passed
// in.
size_t SegmentEnd(const Bytes& jpeg, size_t at) {
    return at + 2 + (static_cast<size_t>(jpeg[at + 2]) << 8 | jpeg[at + 3]);
}

// The entropy-coded data of a strip: after its SOS segment, before its EOI.
Bytes EntropyData(const Bytes& jpeg) {
    // The last two bytes are cut off without a look at them, so the strip has to end in its EOI.
    const size_t sos = FindMarker(jpeg, 0xDA);
    return Bytes(jpeg.begin() + static_cast<long>(SegmentEnd(jpeg, sos)), jpeg.end() - 2);
}

// The step tables of a JPEG's DQT segments, in zig-zag order, by table id.
std::vector<Bytes> StepTables(const Bytes& jpeg) {
    // There is room for table ids 0 and 1 only, luminance and chrominance, which is what the
    // strips here use.
    std::vector<Bytes> tables(2);
    for (size_t at = FindMarker(jpeg, 0xDB); at != std::string::npos; at = FindMarker(jpeg, 0xDB, at + 2)) {
        // One DQT segment may hold several tables. An 8-bit table takes 65 bytes, its id and 64
        // steps, and p starts after the marker and the length.
        for (size_t p = at + 4; p + 65 <= SegmentEnd(jpeg, at); p += 65) {
            tables[jpeg[p] & 3].assign(jpeg.begin() + static_cast<long>(p) + 1,
                                       jpeg.begin() + static_cast<long>(p) + 65);
        }
        if (FindMarker(jpeg, 0xDA) < at) {
            break;
        }
    }
    return tables;
}

// Appends the number of each restart marker, 0 to 7, to order and returns how many there are.
// Starting at the SOS keeps header bytes out of the count, and inside entropy-coded data a literal
// FF is followed by 00, so FF D0 to FF D7 can only be real markers.
int CountRestartMarkers(const Bytes& jpeg, std::vector<int>* order) {
    int count = 0;
    for (size_t i = FindMarker(jpeg, 0xDA); i + 1 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] >= 0xD0 && jpeg[i + 1] <= 0xD7) {
            ++count;
            order->push_back(jpeg[i + 1] - 0xD0);
        }
    }
    return count;
}

// Copies the bytes, so the result stays valid after jpgJFIFFree. The record must be finished:
// before that its data starts with the space reserved for the header.
Bytes FileOf(const PTJPGJFIF& rec) {
    return Bytes(rec.pJFIF, rec.pJFIF + rec.nJFIFSize);
}

// Joins the strips as they are: whole JFIF files.
Bytes AssembleFiles(const std::vector<Bytes>& strips) {
    PTJPGJFIF rec{};
    rec.nWidth = kWidth;
    rec.nHeight = kHeight;
    // -1 has the assembler work out the restart interval. Neither strip height nor sampling is set
    // here, so both have to come from the header of the first strip.
    rec.nDRI = -1;
    for (const Bytes& s : strips) {
        EXPECT_EQ(jpgJFIFWrite(&rec, s.data(), static_cast<long>(s.size()), 0), JPGMsg_Ok);
    }
    EXPECT_EQ(rec.in.nHasHeader, 1);
    // The count is one per strip, although the file ends up with one marker fewer: the last strip
    // keeps its EOI.
    EXPECT_EQ(rec.in.nRSTCount, kStrips);
    // A call without data but with the finish flag adds no strip; it only completes the file.
    EXPECT_EQ(jpgJFIFWrite(&rec, nullptr, 0, 1), JPGMsg_Ok);
    Bytes file = FileOf(rec);
    jpgJFIFFree(&rec);
    return file;
}

// Joins the strips' entropy-coded data under the assembler's own header.
Bytes AssembleBare(const StripCase& c, const std::vector<Bytes>& strips) {
    // The record points into these tables, so they have to live until the finishing call has
    // written the header.
    const std::vector<Bytes> tables = StepTables(strips[0]);
    PTJPGJFIF rec{};
    rec.nBitPerPixel = 8 * c.nComponents;
    rec.nWidth = kWidth;
    rec.nHeight = kHeight;
    // Bare data carries no frame header, so the strip height for the restart interval must be
    // given.
    rec.nHeightStrip = kStripLines;
    rec.nResolutionX = 300;
    rec.nResolutionY = 300;
    // The assembler counts sampling on another scale than the codec: 2 x 1 is 16 here and 0x20
    // there.
    rec.nSampling = static_cast<i32>(jpgAssemblerSamplingCode(jpgSamplingFromFactors(c.nH, c.nV)));
    rec.nDRI = -1;
    // StepTables returns the steps in the zig-zag order of the DQT segment, so they must not be
    // sorted again.
    rec.nIsZigzagSorted = 1;
    rec.pLumaTable = tables[0].data();
    rec.pChromaTable = c.nComponents == 3 ? tables[1].data() : nullptr;
    for (const Bytes& s : strips) {
        // This block is gone after each round, so the assembler must have copied it by the time
        // jpgJFIFWrite returns.
        const Bytes data = EntropyData(s);
        EXPECT_EQ(jpgJFIFWrite(&rec, data.data(), static_cast<long>(data.size()), 0), JPGMsg_Ok);
    }
    EXPECT_EQ(rec.in.nHasHeader, 0);
    EXPECT_EQ(jpgJFIFWrite(&rec, nullptr, 0, 1), JPGMsg_Ok);
    Bytes file = FileOf(rec);
    jpgJFIFFree(&rec);
    return file;
}

class AssembledStrips : public ::testing::TestWithParam<StripCase> {};

// Decodes each strip alone with both decoders and stacks the pixels, then joins the strips in both
// ways and compares. Exact equality holds only if every join resets the DC prediction, which is
// what the restart markers are for. Each decoder is compared with its own stack, because the two
// may round colour pixels differently.
TEST_P(AssembledStrips, DecodeToTheStackedStripsWithOneRestartPerJoin) {
    const StripCase& c = GetParam();
    imagelib_test::Accounting accounting;
    const Bytes page = imagelib_test::TestPicture(kWidth, kHeight, c.nComponents, 7);
    const std::vector<Bytes> strips = EncodeStrips(c, page);
    Bytes stackedLib;
    Bytes stackedOwn;
    for (const Bytes& s : strips) {
        const imagelib_test::RefImage ref = imagelib_test::LibjpegDecode(s);
        ASSERT_TRUE(ref.ok) << ref.error;
        stackedLib.insert(stackedLib.end(), ref.pixels.begin(), ref.pixels.end());
        const Bytes own = imagelib_test::Packed(imagelib_test::DecodeOwn(s));
        stackedOwn.insert(stackedOwn.end(), own.begin(), own.end());
    }
    const int mcuW = 8 * c.nH;
    // A scan with one component has MCUs of a single 8 x 8 block, whatever its sampling factors
    // say.
    const int mcuH = c.nComponents == 1 ? 8 : 8 * c.nV;
    // The width is rounded up to whole MCUs: at 2 x 2 that is (50 + 15) / 16 = 4 across and 32 /
    // 16 = 2 down, so 8; at 1 x 1 it is 7 * 4 = 28.
    const unsigned mcusPerStrip = static_cast<unsigned>((kWidth + mcuW - 1) / mcuW * (kStripLines / mcuH));

    for (const bool bare : {false, true}) {
        SCOPED_TRACE(bare ? "entropy-coded data, own header" : "JFIF strips, first header kept");
        const Bytes file = bare ? AssembleBare(c, strips) : AssembleFiles(strips);
        std::vector<int> order;
        EXPECT_EQ(CountRestartMarkers(file, &order), kStrips - 1);
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));

        const imagelib_test::RefImage ref = imagelib_test::LibjpegDecode(file);
        ASSERT_TRUE(ref.ok) << ref.error;
        EXPECT_EQ(ref.width, kWidth);
        EXPECT_EQ(ref.height, kHeight);
        // The interval is that of a full strip. The shorter last strip holds fewer MCUs, which is
        // allowed because no marker follows it.
        EXPECT_EQ(ref.restartInterval, mcusPerStrip);
        EXPECT_TRUE(ref.pixels == stackedLib);

        const imagelib_test::OwnDecode own = imagelib_test::DecodeOwn(file);
        ASSERT_EQ(own.load, JPGMsg_Ok);
        EXPECT_EQ(own.result, JPGMsg_Ok);
        EXPECT_TRUE(imagelib_test::Packed(own) == stackedOwn);
    }
    EXPECT_EQ(MemoryUsage_Current(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Encoders, AssembledStrips, ::testing::ValuesIn(kStripCases),
                         [](const auto& info) { return std::string(info.param.szName); });

TEST(AssembledStrips, FirstLibjpegHeaderKeepsItsTablesAndGetsTheAssemblerFront) {
    // A colour file, hence the two step tables and four Huffman tables among the markers expected
    // below.
    const StripCase c = kStripCases[1];
    const Bytes page = imagelib_test::TestPicture(kWidth, kHeight, 3, 3);
    const std::vector<Bytes> strips = EncodeStrips(c, page);
    const Bytes file = AssembleFiles(strips);
    std::vector<int> markers;
    // Goes from segment to segment by their lengths, starting after the SOI. It has to stop at the
    // SOS, since the entropy-coded data behind it has no length field.
    for (size_t at = 2; at + 3 < file.size(); at = SegmentEnd(file, at)) {
        markers.push_back(file[at + 1]);
        if (file[at + 1] == 0xDA) {
            break;
        }
    }
    // SOI, APP0, COM, the inserted DRI, then libjpeg-turbo's DQT, SOF0, DHT and SOS.
    EXPECT_EQ(file[0], 0xFF);
    EXPECT_EQ(file[1], 0xD8);
    EXPECT_EQ(markers, (std::vector<int>{0xE0, 0xFE, 0xDD, 0xDB, 0xDB, 0xC0, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA}));
    // The kept SOF0 carries the page's height.
    const size_t sof = FindMarker(file, 0xC0);
    // The height follows the marker, the length and the precision byte, so it starts at offset 5.
    // The strip itself was encoded with 32 lines there; the joined file needs 116.
    EXPECT_EQ(file[sof + 5] << 8 | file[sof + 6], kHeight);
}

// ---- Sampling scales ----------------------------------------------------------

TEST(SamplingScales, OneSamplingByEachScale) {
    // One sampling on the three scales, with its factors; a refused code has the factors 0 x 0.
    // The codec and assembler scales use the same four numbers with 16 and 32 exchanged, so a
    // value passed to the wrong function is not refused but turns 2 x 1 into 1 x 2.
    struct Case {
        unsigned long ulQualityByte;
        long lCodecValue;
        long lAssemblerCode;
        long lH;
        long lV;
    };
    // The quality byte's code 0 is luma 2 x 1: codec value 0x20, assembler
    // code 16; code 2 is 1 x 2: 0x10 and 32.
    const Case cases[] = {
        {0x0A, 0x20, 16, 2, 1}, {0x1A, 0x00, 0, 1, 1}, {0x2A, 0x10, 32, 1, 2},
        {0x3A, 0x30, 48, 2, 2}, {0x4A, 255, -1, 0, 0}, {0x7F, 255, -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ulQualityByte);
        const JPGLumaSampling s = jpgSamplingFromQualityByte(c.ulQualityByte);
        EXPECT_EQ(jpgCodecSamplingValue(s), c.lCodecValue);
        EXPECT_EQ(jpgAssemblerSamplingCode(s), c.lAssemblerCode);
        EXPECT_EQ(jpgSamplingHFactor(s), c.lH);
        EXPECT_EQ(jpgSamplingVFactor(s), c.lV);
        // 255 and -1 only report a refusal, so there is no way back from them to a sampling.
        if (s != JPGLumaSampling::Refused) {
            EXPECT_EQ(jpgSamplingFromCodecValue(c.lCodecValue), s);
            EXPECT_EQ(jpgSamplingFromAssemblerCode(c.lAssemblerCode), s);
            EXPECT_EQ(jpgSamplingFromFactors(c.lH, c.lV), s);
        }
    }
    // These values lie on neither scale, so both conversions must refuse them.
    for (const long refused : {-1L, 8L, 0x11L, 0x40L}) {
        EXPECT_EQ(jpgSamplingFromCodecValue(refused), JPGLumaSampling::Refused);
        EXPECT_EQ(jpgSamplingFromAssemblerCode(refused), JPGLumaSampling::Refused);
    }
    EXPECT_EQ(jpgSamplingFromFactors(3, 1), JPGLumaSampling::Refused);
    EXPECT_EQ(jpgSamplingFromFactors(1, 0), JPGLumaSampling::Refused);
}

// ---- Restart interval of one strip -----------------------------------------

struct DRICase {
    // On the assembler's scale: 16 is 2 x 1, 32 is 1 x 2 and 48 is 2 x 2.
    long lSampling;
    long lBits;
    long lWidth;
    long lStripHeight;
    long lResult;
    long lInterval;
};

TEST(JFIFGetDRI, IntervalBySamplingAndRefusals) {
    // The interval is MCUs across times MCU rows. Code 16 at 2480 x 128 has MCUs of 16 x 8, so 155
    // * 16; code 32 turns them to 8 x 16, so 310 * 8. With 8 bits the sampling is ignored: code 48
    // at 100 x 16 gives 13 * 2. An interval too large for 16 bits is refused but still stored, as
    // the 8192 * 8190 row shows; the other refusals store 0.
    const DRICase cases[] = {
        {48, 24, 2480, 512, 1, 155 * 32},
        {16, 24, 2480, 128, 1, 155 * 16},
        {32, 24, 2480, 128, 1, 310 * 8},
        {0, 24, 2480, 128, 1, 310 * 16},
        {48, 8, 100, 16, 1, 13 * 2},
        {16, 24, 2480, 520, -2, 0},
        {0, 8, 65535, 65520, -2, 8192L * 8190},
        {8, 24, 100, 16, -2, 0},
        {0, 1, 100, 16, -4, 0},
        {0, 16, 100, 16, -2, 0},
        {0, 8, 0, 16, -2, 0},
        {0, 8, 100, 0, -2, 0},
        {0, 8, 0x80000000L, 16, -2, 0},
    };
    for (const DRICase& c : cases) {
        // Neither a result nor the 0 of a refusal, so a call that leaves the output untouched
        // shows up.
        long interval = -7;
        EXPECT_EQ(jpgJFIFGetDRI(c.lSampling, c.lBits, c.lWidth, c.lStripHeight, &interval), c.lResult)
            << c.lSampling << " " << c.lBits << " " << c.lWidth << " " << c.lStripHeight;
        EXPECT_EQ(interval, c.lInterval);
    }
    EXPECT_EQ(jpgJFIFGetDRI(0, 8, 100, 16, nullptr), JPGMsg_BadArgument);
}

// ---- Joining bare strips ----------------------------------------------------

const u8 kSteps[64] = {1};

// A record for bare grey strips. dri is the interval to use: 0 joins without restart markers and
// -1 has it computed. pJFIF stays null, so the assembler allocates the block and the test has to
// release it with jpgJFIFFree.
PTJPGJFIF GreyRecord(i32 dri) {
    PTJPGJFIF rec{};
    rec.nBitPerPixel = 8;
    rec.nWidth = 16;
    rec.nHeight = 16;
    rec.nDRI = dri;
    rec.pLumaTable = kSteps;
    return rec;
}

// What has been joined so far, without the space kept free for the header. It fits an unfinished
// record only, where nJFIFSize still includes that reserve; finishing moves the file to the start
// of the block.
Bytes Collected(const PTJPGJFIF& rec) {
    return Bytes(rec.pJFIF + JPG_JFIF_HEADER_RESERVE, rec.pJFIF + rec.nJFIFSize);
}

TEST(JFIFWrite, EndMarkersBecomeRestartMarkersInTurn) {
    imagelib_test::Accounting accounting;
    PTJPGJFIF rec = GreyRecord(4);
    Bytes expected;
    constexpr int kJoined = 10; // nine joins: RST0 to RST7, then RST0 again
    for (int s = 0; s < kJoined; ++s) {
        const u8 data[3] = {static_cast<u8>(0x10 + s), 0x55, static_cast<u8>(s)};
        ASSERT_EQ(jpgJFIFWrite(&rec, data, 3, 0), JPGMsg_Ok);
        // The EOI after strip s - 1 turns into a restart marker once strip s arrives. Strip 8
        // follows D0 + 7 = D7, and strip 9 starts over with D0 + 8 % 8 = D0.
        if (s > 0) {
            expected.push_back(0xFF);
            expected.push_back(static_cast<u8>(0xD0 + (s - 1) % 8));
        }
        expected.insert(expected.end(), data, data + 3);
    }
    // The data ends in an EOI after every call, finished or not.
    expected.push_back(0xFF);
    expected.push_back(0xD9);
    EXPECT_EQ(rec.in.nRSTCount, kJoined);
    EXPECT_EQ(Collected(rec), expected);
    jpgJFIFFree(&rec);
    EXPECT_EQ(MemoryUsage_Current(), 0u);
}

TEST(JFIFWrite, WithoutRestartTheStripsRunOnAndOneEndMarkerStays) {
    struct Case {
        const char* szName;
        std::vector<Bytes> strips;
        Bytes collected;
    };
    // The next strip overwrites the FF D9 left by the one before, so only the last remains. A
    // strip that brings its own EOI must give the same result as one without.
    const Case cases[] = {
        {"bare", {{1, 2}, {3, 4}, {5, 6}}, {1, 2, 3, 4, 5, 6, 0xFF, 0xD9}},
        {"ending in EOI", {{1, 0xFF, 0xD9}, {3, 0xFF, 0xD9}}, {1, 3, 0xFF, 0xD9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        PTJPGJFIF rec = GreyRecord(0);
        for (const Bytes& s : c.strips) {
            ASSERT_EQ(jpgJFIFWrite(&rec, s.data(), static_cast<long>(s.size()), 0), JPGMsg_Ok);
        }
        EXPECT_EQ(rec.in.nRSTCount, 0);
        EXPECT_EQ(Collected(rec), c.collected);
        jpgJFIFFree(&rec);
    }
    // With restart markers, a strip that ends in EOI gets no second one either.
    PTJPGJFIF rec = GreyRecord(2);
    const Bytes a = {7, 0xFF, 0xD9};
    ASSERT_EQ(jpgJFIFWrite(&rec, a.data(), 3, 0), JPGMsg_Ok);
    ASSERT_EQ(jpgJFIFWrite(&rec, a.data(), 3, 0), JPGMsg_Ok);
    // The first EOI became RST0 in place, and the second was kept instead of being followed by
    // another.
    EXPECT_EQ(Collected(rec), (Bytes{7, 0xFF, 0xD0, 7, 0xFF, 0xD9}));
    jpgJFIFFree(&rec);
}

TEST(JFIFWrite, OwnHeaderLengthsAndFront) {
    struct Case {
        i32 nBits;
        i32 nDRI;
        i32 nColorTransform;
        i32 nHeader;
        u8 byApp; // marker code after SOI
    };
    // An interval adds a DRI segment of 6 bytes: 388 becomes 394. In the last row the APP14
    // segment replaces APP0 and is 2 bytes shorter, so 683 + 6 - 2 = 687.
    const Case cases[] = {
        {8, 0, 0, 388, 0xE0},
        {8, 3, 0, 394, 0xE0},
        {24, 0, 0, 683, 0xE0},
        {24, 3, 1, 687, 0xEE},
    };
    const u8 data[4] = {0x12, 0x34, 0x56, 0x78};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nHeader);
        PTJPGJFIF rec = GreyRecord(c.nDRI);
        rec.nBitPerPixel = c.nBits;
        // Also set for the grey rows, where the header length shows that it is not written.
        rec.pChromaTable = kSteps;
        rec.nEncoderColorTransform = c.nColorTransform;
        // One call may both append a strip and finish the file.
        ASSERT_EQ(jpgJFIFWrite(&rec, data, 4, 1), JPGMsg_Ok);
        ASSERT_EQ(rec.nJFIFSize, c.nHeader + 4 + 2);
        const Bytes file = FileOf(rec);
        EXPECT_EQ(file[0], 0xFF);
        EXPECT_EQ(file[1], 0xD8);
        EXPECT_EQ(file[3], c.byApp);
        const size_t com = FindMarker(file, 0xFE);
        ASSERT_NE(com, std::string::npos);
        // The 60 bytes include the marker and the length field, so offset 59 is the last character
        // of the text.
        EXPECT_EQ(SegmentEnd(file, com) - com, 60u);
        EXPECT_EQ(file[com + 59], ' '); // space-padded text
        EXPECT_TRUE(std::equal(data, data + 4, file.end() - 6));
        EXPECT_EQ(FindMarker(file, 0xDD) != std::string::npos, c.nDRI != 0);
        jpgJFIFFree(&rec);
    }
}

TEST(JFIFWrite, CallersBufferHoldsTheReserveAndTheFileEndsAtItsStart) {
    const Bytes strip(100, 0x42);
    // The reserve, the strip and the two bytes of the EOI; one byte less must be refused.
    const long exact = JPG_JFIF_HEADER_RESERVE + 100 + 2;
    for (const long capacity : {exact - 1, exact}) {
        SCOPED_TRACE(capacity);
        Bytes buffer(static_cast<size_t>(capacity), 0xEE); // exact size: an overrun shows under ASan
        PTJPGJFIF rec = GreyRecord(0);
        rec.pJFIF = buffer.data();
        rec.nJFIFMemSize = static_cast<i32>(capacity);
        const long code = jpgJFIFWrite(&rec, strip.data(), 100, 0);
        if (capacity < exact) {
            EXPECT_EQ(code, JPGMsg_NoImage);
            // A refused strip leaves the record as it was, without even the reserve counted.
            EXPECT_EQ(rec.nJFIFSize, 0);
            continue;
        }
        ASSERT_EQ(code, JPGMsg_Ok);
        ASSERT_EQ(jpgJFIFWrite(&rec, nullptr, 0, 1), JPGMsg_Ok);
        EXPECT_EQ(rec.pJFIF, buffer.data());
        // The 388 header bytes are shorter than the reserve, so the strip moves forward to close
        // the gap and the size drops.
        EXPECT_EQ(rec.nJFIFSize, 388 + 100 + 2);
        EXPECT_EQ(buffer[0], 0xFF);
        EXPECT_EQ(buffer[1], 0xD8);
        // The header fills bytes 0 to 387 and the strip 388 to 487, so this is the last byte of
        // the strip.
        EXPECT_EQ(buffer[387 + 100], 0x42);
        jpgJFIFFree(&rec);
        // The block belongs to the vector, so the release may only forget the pointer; freeing the
        // memory would release it twice.
        EXPECT_EQ(rec.pJFIF, nullptr);
    }
    // A buffer smaller than the reserve takes nothing, not even the header.
    Bytes small(600);
    PTJPGJFIF rec = GreyRecord(0);
    rec.pJFIF = small.data();
    rec.nJFIFMemSize = 600;
    EXPECT_EQ(jpgJFIFWrite(&rec, nullptr, 0, 1), JPGMsg_NoImage);
}

TEST(JFIFWrite, AFinishedRecordTakesNoFurtherCall) {
    for (const long stripSize : {10L, 3000L}) { // the file below and above the reserve's size
        SCOPED_TRACE(stripSize);
        const Bytes strip(static_cast<size_t>(stripSize), 0x33);
        PTJPGJFIF rec = GreyRecord(0);
        ASSERT_EQ(jpgJFIFWrite(&rec, strip.data(), stripSize, 1), JPGMsg_Ok);
        const Bytes file = FileOf(rec);
        // A second header or another strip would spoil the finished file, so both kinds of call
        // are refused and its bytes stay the same.
        EXPECT_EQ(jpgJFIFWrite(&rec, nullptr, 0, 1), JPGMsg_NoImage);
        EXPECT_EQ(jpgJFIFWrite(&rec, strip.data(), stripSize, 0), JPGMsg_NoImage);
        EXPECT_EQ(FileOf(rec), file);
        jpgJFIFFree(&rec);
        // Freed, the record starts again.
        rec = GreyRecord(0);
        EXPECT_EQ(jpgJFIFWrite(&rec, strip.data(), stripSize, 1), JPGMsg_Ok);
        EXPECT_EQ(FileOf(rec), file);
        jpgJFIFFree(&rec);
    }
}

TEST(JFIFWrite, RefusedArgumentsAppendNothing) {
    struct Case {
        const char* szName;
        // Spoils one value of an otherwise valid call: the record, the strip size or the finish
        // flag, in this order.
        void (*change)(PTJPGJFIF*, long*, long*);
    };
    // The values lie just outside what is accepted. Width, height and interval end up in 16-bit
    // fields of the JPEG header, so 65536 is too large, while -1 is still a valid interval because
    // it asks for a computed one.
    const Case cases[] = {
        {"width 0", [](PTJPGJFIF* r, long*, long*) { r->nWidth = 0; }},
        {"width 65536", [](PTJPGJFIF* r, long*, long*) { r->nWidth = 65536; }},
        {"height -1", [](PTJPGJFIF* r, long*, long*) { r->nHeight = -1; }},
        {"height 65536", [](PTJPGJFIF* r, long*, long*) { r->nHeight = 65536; }},
        {"interval -2", [](PTJPGJFIF* r, long*, long*) { r->nDRI = -2; }},
        {"interval 65536", [](PTJPGJFIF* r, long*, long*) { r->nDRI = 65536; }},
        {"finish -1", [](PTJPGJFIF*, long*, long* finish) { *finish = -1; }},
        {"size -1", [](PTJPGJFIF*, long* size, long*) { *size = -1; }},
        {"size above 32 bits", [](PTJPGJFIF*, long* size, long*) { *size = 0x80000000L; }},
    };
    const u8 data[2] = {1, 2};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        PTJPGJFIF rec = GreyRecord(0);
        long size = 2;
        long finish = 0;
        c.change(&rec, &size, &finish);
        EXPECT_EQ(jpgJFIFWrite(&rec, data, size, finish), JPGMsg_BadArgument);
        // The check comes before the allocation, so a refused first call leaves nothing to free.
        EXPECT_EQ(rec.pJFIF, nullptr);
        EXPECT_EQ(rec.nJFIFSize, 0);
    }
    EXPECT_EQ(jpgJFIFWrite(nullptr, data, 2, 0), JPGMsg_BadArgument);
    jpgJFIFFree(nullptr);
}

TEST(JFIFWrite, SizesBeyondThe32BitFieldsAreRefusedBeforeAnyCopy) {
    const u8 data[16] = {};
    // The claimed size is never read: the strip cannot fit the 32-bit fields.
    const long huge = 0x7FFFFFFFL - 16;
    // The size itself fits 32 bits and passes the argument check; only with the reserve added does
    // it exceed 0x7FFFFFFF. The code tells who owns the block: JPGMsg_NoMemory if the assembler
    // has to allocate, JPGMsg_NoImage if the caller's buffer is too small.
    PTJPGJFIF rec = GreyRecord(0);
    EXPECT_EQ(jpgJFIFWrite(&rec, data, huge, 0), JPGMsg_NoMemory);
    EXPECT_EQ(rec.pJFIF, nullptr);
    Bytes buffer(2048);
    rec.pJFIF = buffer.data();
    rec.nJFIFMemSize = 2048;
    EXPECT_EQ(jpgJFIFWrite(&rec, data, huge, 0), JPGMsg_NoImage);
    EXPECT_EQ(rec.nJFIFSize, 0);
}

TEST(JFIFWrite, GrowingBlockKeepsTheCollectedStrips) {
    imagelib_test::Accounting accounting;
    PTJPGJFIF rec = GreyRecord(1);
    Bytes expected;
    // The second strip already takes the total to 6,000,000 bytes, past the first block of
    // 4194304, so the collected data must survive being moved to a larger one.
    for (int s = 0; s < 3; ++s) {
        Bytes strip(3'000'000, static_cast<u8>(0x20 + s));
        strip[0] = static_cast<u8>(s);
        ASSERT_EQ(jpgJFIFWrite(&rec, strip.data(), static_cast<long>(strip.size()), 0), JPGMsg_Ok);
        if (s > 0) {
            expected.push_back(0xFF);
            expected.push_back(static_cast<u8>(0xD0 + s - 1));
        }
        expected.insert(expected.end(), strip.begin(), strip.end());
    }
    expected.push_back(0xFF);
    expected.push_back(0xD9);
    EXPECT_GT(rec.nJFIFMemSize, 4194304); // grown beyond the first block
    EXPECT_TRUE(Collected(rec) == expected);
    jpgJFIFFree(&rec);
    EXPECT_EQ(MemoryUsage_Current(), 0u);
}

TEST(JFIFWrite, IntervalFailureEndsAComputedCallButNotAGivenOne) {
    const u8 data[2] = {1, 2};
    // 65535 pixels and 128 lines are 131072 MCUs: no 16-bit restart interval.
    PTJPGJFIF rec = GreyRecord(-1);
    rec.nWidth = 65535;
    rec.nHeightStrip = 128;
    // Appending does not need the interval, so the problem appears only at the finishing call.
    ASSERT_EQ(jpgJFIFWrite(&rec, data, 2, 0), JPGMsg_Ok);
    EXPECT_EQ(jpgJFIFWrite(&rec, nullptr, 0, 1), JPGMsg_BadArgument);
    EXPECT_EQ(rec.in.nFinished, 0);
    // The failed finish leaves the collected block in the record, so it still has to be released.
    jpgJFIFFree(&rec);

    rec = GreyRecord(5);
    rec.nWidth = 65535;
    rec.nHeightStrip = 128;
    ASSERT_EQ(jpgJFIFWrite(&rec, data, 2, 0), JPGMsg_Ok);
    // The same code as above, but this time the file is complete. The return value alone does not
    // tell the two apart; nFinished does.
    EXPECT_EQ(jpgJFIFWrite(&rec, nullptr, 0, 1), JPGMsg_BadArgument);
    EXPECT_EQ(rec.in.nFinished, 1); // the header was written with the given interval
    const Bytes file = FileOf(rec);
    const size_t dri = FindMarker(file, 0xDD);
    ASSERT_NE(dri, std::string::npos);
    // The interval follows the marker and the length, so it starts at offset 4 of the DRI segment.
    EXPECT_EQ(file[dri + 4] << 8 | file[dri + 5], 5);
    jpgJFIFFree(&rec);
}

TEST(JFIFWrite, KeptRestartIntervalOfTheFirstStripTakesTheGivenOne) {
    const StripCase c = kStripCases[0];
    const Bytes page = imagelib_test::TestPicture(kWidth, kHeight, 3, 5);
    // 7 MCUs across and 4 rows make 28. The last strip has 3 rows, so 21 MCUs, and gets no restart
    // marker inside either.
    const int mcus = (kWidth + 7) / 8 * (kStripLines / 8);
    std::vector<Bytes> strips;
    Bytes stacked;
    const size_t line = static_cast<size_t>(kWidth) * 3;
    for (int s = 0; s < kStrips; ++s) {
        const int lines = s + 1 < kStrips ? kStripLines : kLastStripLines;
        const auto first = page.begin() + static_cast<long>(line * s * kStripLines);
        imagelib_test::EncodeOptions options;
        options.restartMCUs = mcus; // a DRI segment, no restart marker inside the strip
        strips.push_back(imagelib_test::LibjpegEncode(Bytes(first, first + static_cast<long>(line * lines)),
                                                      kWidth, lines, options));
        const imagelib_test::RefImage ref = imagelib_test::LibjpegDecode(strips.back());
        stacked.insert(stacked.end(), ref.pixels.begin(), ref.pixels.end());
    }
    ASSERT_NE(FindMarker(strips[0], 0xDD), std::string::npos);
    PTJPGJFIF rec{};
    rec.nWidth = kWidth;
    rec.nHeight = kHeight;
    // Given rather than computed, and equal to the MCUs of a full strip, as the decoder expects a
    // marker after exactly that many.
    rec.nDRI = mcus;
    for (const Bytes& s : strips) {
        ASSERT_EQ(jpgJFIFWrite(&rec, s.data(), static_cast<long>(s.size()), 0), JPGMsg_Ok);
    }
    ASSERT_EQ(jpgJFIFWrite(&rec, nullptr, 0, 1), JPGMsg_Ok);
    const Bytes file = FileOf(rec);
    jpgJFIFFree(&rec);
    const imagelib_test::RefImage ref = imagelib_test::LibjpegDecode(file);
    ASSERT_TRUE(ref.ok) << ref.error;
    EXPECT_EQ(ref.restartInterval, static_cast<unsigned>(mcus));
    EXPECT_TRUE(ref.pixels == stacked);
    (void)c;
}

TEST(JFIFWrite, HeaderWalksStopAtTheBytesPresent) {
    struct Case {
        const char* szName;
        Bytes first;
        Bytes later;
        Bytes collected; // after the reserve
    };
    // In the last case the comment segment holds a single FF and is followed by FF FF DA, where
    // the first FF is a fill byte. The walk has to step over the comment by its length and then
    // over the fill byte to find the SOS; what remains is 2, 3 and the EOI.
    const Case cases[] = {
        // A first strip whose APP0 claims more bytes than there are: the walk
        // ends and the rest is kept as it stands.
        {"first, segment past the end",
         {0xFF, 0xD8, 0xFF, 0xE0, 0x7F, 0xFF, 1},
         {},
         {0xFF, 0xE0, 0x7F, 0xFF, 1, 0xFF, 0xD9}},
        // A first strip ending inside a length field.
        {"first, cut length", {0xFF, 0xD8, 0xFF, 0xC0, 0x00}, {}, {0xFF, 0xC0, 0x00, 0xFF, 0xD9}},
        // A short SOF0 is kept but gives no frame facts.
        {"first, short frame",
         {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x04, 9, 9, 0xFF, 0xDA, 0x00, 0x02, 5},
         {},
         {0xFF, 0xC0, 0x00, 0x04, 9, 9, 0xFF, 0xDA, 0x00, 0x02, 5, 0xFF, 0xD9}},
        // A later strip whose header runs past its end keeps all after FF D8.
        {"later, segment past the end",
         {1},
         {0xFF, 0xD8, 0xFF, 0xC4, 0xFF, 0xFF, 2},
         {1, 0xFF, 0xC4, 0xFF, 0xFF, 2, 0xFF, 0xD9}},
        // A later strip: its header dropped up to and including the SOS.
        {"later, whole header",
         {1},
         {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x03, 0xFF, 0xFF, 0xFF, 0xDA, 0x00, 0x03, 0, 2, 3, 0xFF, 0xD9},
         {1, 2, 3, 0xFF, 0xD9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        PTJPGJFIF rec = GreyRecord(0);
        ASSERT_EQ(jpgJFIFWrite(&rec, c.first.data(), static_cast<long>(c.first.size()), 0), JPGMsg_Ok);
        if (!c.later.empty()) {
            ASSERT_EQ(jpgJFIFWrite(&rec, c.later.data(), static_cast<long>(c.later.size()), 0), JPGMsg_Ok);
        }
        // The FF D8 of a first strip is missing from the result, because the SOI is written with
        // the header when the file is finished.
        EXPECT_EQ(Collected(rec), c.collected);
        // A header that is cut off or too short must not replace the width given by the caller.
        EXPECT_EQ(rec.nWidth, 16);
        jpgJFIFFree(&rec);
    }
}

} // namespace
