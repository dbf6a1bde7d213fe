// The own decoder's front half on hand-made streams: readers, the marker
// walker, the header parser's fields, the entropy-coded chunks and the
// limits that keep outside data from costing unbounded work or memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "JPGEncoder.h"
#include "own_decoder_util.h"

namespace {

using imagelib_test::BitWriter;
using imagelib_test::Bytes;
using imagelib_test::JpegBuilder;

// A parse of one stream into a fresh state, released at the end.
struct Parsed {
    // The state is made first and then filled by the parse. It stays in place when the parse
    // fails, so a test can still look at what was read up to the refusal.
    Parsed(const Bytes& jpeg, long infoOnly = 0) : s(jpgCreateCodecState()) {
        result = jpgReadJFIFInfo(s, jpeg.data(), jpeg.size(), infoOnly);
    }
    ~Parsed() { jpgDestroyCodecState(s); }
    // The destructor frees the state, so a copy would free it a second time.
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;

    // Copies the list in order into plain vectors that can be compared as a whole. It takes nSize
    // bytes of each chunk, without the slack behind them; no chunks give an empty vector.
    std::vector<Bytes> Chunks() const {
        std::vector<Bytes> out;
        for (const JPGECSRecord* c = s->pFirstECS; c != nullptr; c = c->pNext) {
            out.emplace_back(c->pData, c->pData + c->nSize);
        }
        return out;
    }

    JPGCodecState* s;
    // 1 for success. The failures expected in these tests are -302 for a damaged stream and -4 for
    // one the decoder refuses to take on.
    long result;
};

// The _LittleEndian readers take the first byte as the most significant, AB CD giving 0xABCD, and
// the _BigEndian ones take it as the least, EF 12 giving 0x12EF. Both move the position past what
// they read.
TEST(ImagelibDecoderStream, ReadersTakeTheirByteOrder) {
    const u8 bytes[] = {0xAB, 0xCD, 0xEF, 0x12, 0x34, 0x56};
    i32 pos = 0;
    EXPECT_EQ(jpgGetWord_LittleEndian(bytes, &pos), 0xABCD);
    EXPECT_EQ(pos, 2);
    EXPECT_EQ(jpgGetWord_BigEndian(bytes, &pos), 0x12EF);
    EXPECT_EQ(pos, 4);
    // An odd position: the readers must not depend on alignment.
    pos = 1;
    EXPECT_EQ(jpgGetDWord_LittleEndian(bytes, &pos), 0xCDEF1234u);
    EXPECT_EQ(pos, 5);
    pos = 1;
    EXPECT_EQ(jpgGetDWord_BigEndian(bytes, &pos), 0x3412EFCDu);

    struct Window {
        // Counted in bits from the top bit of the first byte. Offset 7 needs 39 bits and so a
        // fifth byte: AB CD EF 12 34 without its first seven bits and its last one is 0xE6F7891A.
        int offset;
        u32 bits;
    } windows[] = {{0, 0xABCDEF12u}, {3, 0x5E6F7891u}, {7, 0xE6F7891Au}};
    for (const Window& w : windows) {
        u8 out[4];
        jpgGetStreamDWord_LittleEndian(out, bytes, w.offset);
        u32 native = 0;
        // The _LittleEndian variant leaves a value that is right when loaded as a native u32,
        // while the _BigEndian variant leaves the most significant byte first. That is why the two
        // outputs are put together differently.
        std::memcpy(&native, out, 4);
        EXPECT_EQ(native, w.bits) << "offset " << w.offset;
        jpgGetStreamDWord_BigEndian(out, bytes, w.offset);
        EXPECT_EQ((u32{out[0]} << 24) | (u32{out[1]} << 16) | (u32{out[2]} << 8) | out[3], w.bits);
    }

    jpgSelectStreamReaders();
    EXPECT_EQ(jpgGetWord.load(), &jpgGetWord_LittleEndian);
    EXPECT_EQ(jpgGetStreamDWord.load(), &jpgGetStreamDWord_LittleEndian);

    u8 word[2] = {0, 0};
    // The low 16 bits, 0x34AB, are stored high byte first, but the value returned is shifted by 8
    // and not by 16: 0x1234AB gives 0x1234.
    EXPECT_EQ(jpgPutWordBuffer(0x1234AB, word), 0x1234u);
    EXPECT_EQ(word[0], 0x34);
    EXPECT_EQ(word[1], 0xAB);
}

TEST(ImagelibDecoderStream, MarkerWalkerSkipsFillAndChecksTheLengthField) {
    struct Case {
        const char* what;
        Bytes data;
        unsigned start;
        long code;
        // Position just behind the marker code. The length field is looked at but not passed: APP0
        // at 0 leaves 2, although its length 16 stands in bytes 2 and 3.
        unsigned pos;
        // The value as stored, or 0 for a marker without a length field and for a failure. At
        // least one byte has to follow the field, but the whole segment need not be present: APP0
        // with length 16 passes with a single byte after it.
        unsigned length;
    } cases[] = {
        {"SOI", {0xFF, 0xD8}, 0, 0xD8, 2, 0},
        {"fill and garbage before SOI", {0x00, 0x11, 0xFF, 0xFF, 0xFF, 0xD8}, 0, 0xD8, 6, 0},
        {"APP0 and its length", {0xFF, 0xE0, 0x00, 0x10, 0x4A}, 0, 0xE0, 2, 16},
        {"from a later position", {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00}, 2, 0xDB, 4, 0x43},
        {"EOI at the very end", {0x00, 0xFF, 0xD9}, 0, 0xD9, 3, 0},
        {"length field cut", {0xFF, 0xE0, 0x00}, 0, -1, 0, 0},
        {"length field without payload", {0xFF, 0xE0, 0x00, 0x10}, 0, -1, 0, 0},
        {"no marker", {0x12, 0x34, 0xFF}, 0, -1, 0, 0},
        {"only fill", {0xFF, 0xFF, 0xFF}, 0, -1, 0, 0},
    };
    for (const Case& c : cases) {
        unsigned pos = c.start;
        // A preset that no case expects, so the zero must really have been written.
        unsigned length = 99;
        EXPECT_EQ(jpgReadJpegTagSize(c.data.data(), &pos, &length, c.data.size()), c.code) << c.what;
        // A failed search leaves the position where it started.
        EXPECT_EQ(pos, c.code < 0 ? c.start : c.pos) << c.what;
        EXPECT_EQ(length, c.length) << c.what;
    }
    unsigned pos = 0;
    unsigned length = 0;
    const u8 soi[] = {0xFF, 0xD8};
    EXPECT_EQ(jpgReadJpegTagSize(nullptr, &pos, &length, 2), -1);
    EXPECT_EQ(jpgReadJpegTagSize(soi, nullptr, &length, 2), -1);
    EXPECT_EQ(jpgReadJpegTagSize(soi, &pos, &length, 0), -1);
    // The variant without a length, with a signed position, skips fill in the same way.
    int tagPos = 0;
    const u8 fill[] = {0xFF, 0xFF, 0xD9};
    EXPECT_EQ(jpgReadJpegTag(fill, &tagPos, sizeof fill), 0xD9);
    EXPECT_EQ(tagPos, 3);
}

// Completes a header with scan header, data and EOI. With a one-bit code 0 for symbol 0 in both
// tables, a block is two zero bits (DC difference 0, end of block); 0x3F is those two and six
// padding ones. The builder comes by value, so a caller can use its header again.
Bytes Grey8x8Scan(JpegBuilder b) {
    return b.SOS({{1, 0x11, 0, 0x00}}).Raw({0x3F}).EOI().Data();
}

TEST(ImagelibDecoderParse, FillBytesBeforeMarkersChangeNothing) {
    const Bytes plain = Grey8x8Scan(JpegBuilder().GreyHeader(8, 8));
    Bytes filled;
    for (size_t i = 0; i < plain.size(); ++i) {
        // Every marker (an FF not followed by a stuffed 00) gets fill bytes.
        if (plain[i] == 0xFF && i + 1 < plain.size() && plain[i + 1] != 0x00) {
            // FF D8 becomes FF FF FF FF D8. A stuffed FF 00 is left alone, as fill there would
            // alter the coded data. The method needs segment payloads without FF, since it does
            // not tell them from markers.
            filled.insert(filled.end(), {0xFF, 0xFF, 0xFF});
        }
        filled.push_back(plain[i]);
    }
    Parsed a(plain);
    Parsed b(filled);
    ASSERT_EQ(a.result, 1);
    ASSERT_EQ(b.result, 1);
    EXPECT_EQ(b.s->nWidth, 8);
    EXPECT_EQ(b.s->nHeight, 8);
    EXPECT_EQ(b.Chunks(), a.Chunks());
    // Compares the complete decode table, not just the fact that one was built.
    EXPECT_EQ(0, std::memcmp(b.s->pACTb[0], a.s->pACTb[0], sizeof(JPGHuffTable)));
}

TEST(ImagelibDecoderParse, ChunksHoldTheUnstuffedDataOfEachRestartInterval) {
    // Four 8 x 8 blocks, one a restart interval; the second interval's
    // marker follows the first at once (an empty interval).
    const Bytes jpeg = JpegBuilder()
                           .GreyHeader(32, 8)
                           .DRI(1)
                           .SOS({{1, 0x11, 0, 0x00}})
                           .Raw({0x3F, 0xFF, 0x00, 0x12})
                           .Raw({0xFF, 0xD0, 0x3F, 0xFF, 0xD1, 0xFF, 0xFF, 0xD2, 0x3F, 0xFF, 0xD3, 0x3F})
                           .EOI()
                           .Data();
    Parsed p(jpeg);
    ASSERT_EQ(p.result, 1);
    EXPECT_EQ(p.s->nStripMCUCount, 1);
    EXPECT_EQ(p.s->nStripCount, 4);
    // FF 00 is stored as a plain FF. Between D1 and D2 there is just a fill byte, and that empty
    // interval adds no chunk, so five stretches of the stream give four chunks.
    const std::vector<Bytes> expected = {{0x3F, 0xFF, 0x12}, {0x3F}, {0x3F}, {0x3F}};
    EXPECT_EQ(p.Chunks(), expected);
    EXPECT_EQ(p.s->pCurrentECS, p.s->pFirstECS);
    for (const JPGECSRecord* c = p.s->pFirstECS; c != nullptr; c = c->pNext) {
        // The buffer goes on for JPG_ECS_SLACK zero bytes behind the data. A 32-bit window taken
        // near the end of a chunk would reach into them.
        for (long i = 0; i < JPG_ECS_SLACK; ++i) {
            EXPECT_EQ(c->pData[c->nSize + i], 0) << "slack byte " << i;
        }
        EXPECT_EQ(c->nBytePos, 0);
        EXPECT_EQ(c->nMCUCount, 0);
    }
}

TEST(ImagelibDecoderParse, DataWithoutEOIRunsToTheEnd) {
    const Bytes jpeg =
        JpegBuilder().GreyHeader(16, 8).SOS({{1, 0x11, 0, 0x00}}).Raw({0x0F, 0xFF, 0x00, 0x77}).Data();
    Parsed p(jpeg);
    ASSERT_EQ(p.result, 1);
    // The end of the data closes the chunk like a marker does, with the stuffing removed. The two
    // blocks need just the first four bits; the bytes after them are kept all the same.
    const std::vector<Bytes> expected = {{0x0F, 0xFF, 0x77}};
    EXPECT_EQ(p.Chunks(), expected);
}

TEST(ImagelibDecoderParse, ForeignAPP1IsDamagedUnlessAnEOIFollows) {
    const Bytes xmp = {'h', 't', 't', 'p', ':', '/', '/', 'n', 's', '.', 'x', 0};
    JpegBuilder head;
    head.SOI()
        .Segment(0xE1, xmp)
        .DQT(0x00, 1)
        .SOF(0xC0, 8, 8, {{1, 0x11, 0, 0}})
        .DHT(0x00, {1}, {0})
        .DHT(0x10, {1}, {0});
    // The same header is completed twice, so the two streams differ in nothing but the EOI.
    Parsed withEOI(Grey8x8Scan(head));
    EXPECT_EQ(withEOI.result, 1);
    Bytes noEOI = Grey8x8Scan(head);
    // EOI is the last marker written, so two bytes less remove exactly that. Without the foreign
    // APP1 a missing EOI is accepted, as the test above shows.
    noEOI.resize(noEOI.size() - 2);
    Parsed withoutEOI(noEOI);
    EXPECT_EQ(withoutEOI.result, -302);
}

TEST(ImagelibDecoderParse, APP0DensityGivesTheResolution) {
    struct Case {
        int units, x, y;
        // Dots per inch. Units 0 and 1 are taken as they stand, unit 2 is per centimetre and
        // rounded to nearest (118 * 2.54 = 299.72 gives 300, 40 * 2.54 = 101.6 gives 102), and an
        // unknown unit gives 0.
        i32 xExpected, yExpected;
    } cases[] = {
        {0, 1, 2, 1, 2},
        {1, 300, 600, 300, 600},
        {2, 118, 40, 300, 102},
        {3, 300, 300, 0, 0},
    };
    for (const Case& c : cases) {
        JpegBuilder b;
        b.SOI().APP0(c.units, c.x, c.y);
        Parsed p(Grey8x8Scan(
            b.DQT(0, 1).SOF(0xC0, 8, 8, {{1, 0x11, 0, 0}}).DHT(0x00, {1}, {0}).DHT(0x10, {1}, {0})));
        ASSERT_EQ(p.result, 1) << "units " << c.units;
        EXPECT_EQ(p.s->nXResolution, c.xExpected) << "units " << c.units;
        EXPECT_EQ(p.s->nYResolution, c.yExpected) << "units " << c.units;
    }
}

// An Exif APP1 payload with the resolution tags in IFD0, each pointing to a
// rational after the directory.
Bytes ExifResolution(bool mostSignificantFirst, u32 xNum, u32 xDen, u32 yNum, u32 yDen, u32 ifdOffset = 8,
                     u32 valueShift = 0) {
    // Offsets inside the directory count from the byte-order mark, so this part is built alone and
    // the six-byte Exif prefix is put in front at the end.
    Bytes tiff;
    auto word = [&](u32 v) {
        if (mostSignificantFirst) {
            tiff.insert(tiff.end(), {static_cast<u8>(v >> 8), static_cast<u8>(v)});
        } else {
            tiff.insert(tiff.end(), {static_cast<u8>(v), static_cast<u8>(v >> 8)});
        }
    };
    auto dword = [&](u32 v) {
        if (mostSignificantFirst) {
            word(v >> 16);
            word(v & 0xFFFF);
        } else {
            word(v & 0xFFFF);
            word(v >> 16);
        }
    };
    const Bytes mark = mostSignificantFirst ? Bytes{'M', 'M', 0x00, 0x2A} : Bytes{'I', 'I', 0x2A, 0x00};
    tiff.insert(tiff.end(), mark.begin(), mark.end());
    dword(ifdOffset);
    word(3);
    // Header 8, entry count 2, three entries of 12 and the next-directory link 4 put the first
    // rational at 50 and the second at 58; the data ends at 66. valueShift moves the stored
    // offsets but not the rationals, so 20 points to 70, past the end.
    const u32 values = 8 + 2 + 3 * 12 + 4 + valueShift;
    word(0x0128), word(3), dword(1), dword(2); // ResolutionUnit, not read
    word(0x011A), word(5), dword(1), dword(values);
    word(0x011B), word(5), dword(1), dword(values + 8);
    dword(0);
    dword(xNum), dword(xDen), dword(yNum), dword(yDen);
    Bytes payload = {'E', 'x', 'i', 'f', 0, 0};
    payload.insert(payload.end(), tiff.begin(), tiff.end());
    return payload;
}

long ParseWithAPP1(const Bytes& app1, i32* x, i32* y) {
    JpegBuilder b;
    // The density of 72 is there to be replaced: a result of 72 would mean that the Exif values
    // were not used.
    b.SOI().APP0(1, 72, 72).Segment(0xE1, app1);
    Parsed p(
        Grey8x8Scan(b.DQT(0, 1).SOF(0xC0, 8, 8, {{1, 0x11, 0, 0}}).DHT(0x00, {1}, {0}).DHT(0x10, {1}, {0})));
    *x = p.s->nXResolution;
    *y = p.s->nYResolution;
    return p.result;
}

TEST(ImagelibDecoderParse, ExifResolutionReplacesTheDensity) {
    i32 x = 0, y = 0;
    // 3000000 / 10000 = 300 in the most-significant-first layout; the next call covers the other
    // order with 1200 / 2 = 600.
    EXPECT_EQ(ParseWithAPP1(ExifResolution(true, 3000000, 10000, 150, 0), &x, &y), 1);
    EXPECT_EQ(x, 300);
    EXPECT_EQ(y, 150) << "a zero denominator gives the numerator";
    EXPECT_EQ(ParseWithAPP1(ExifResolution(false, 600, 1, 1200, 2), &x, &y), 1);
    EXPECT_EQ(x, 600);
    EXPECT_EQ(y, 600);

    // The streams end in an EOI, which is enough for a foreign APP1. A payload that starts as Exif
    // is held to its own structure instead and fails as damaged.
    struct Refused {
        const char* what;
        Bytes app1;
    } refused[] = {
        {"IFD beyond the segment", ExifResolution(true, 1, 1, 1, 1, 4000)},
        {"rational beyond the segment", ExifResolution(true, 1, 1, 1, 1, 8, 20)},
        {"bad byte-order mark",
         [] {
             Bytes b = ExifResolution(true, 1, 1, 1, 1);
             // Index 6 is the first byte behind the Exif prefix, the first letter of the
             // byte-order mark.
             b[6] = 'X';
             return b;
         }()},
        {"bad TIFF magic",
         [] {
             Bytes b = ExifResolution(false, 1, 1, 1, 1);
             // Index 8 is the low byte of the magic number, which comes first in the II layout.
             b[8] = 0x2B;
             return b;
         }()},
        {"cut TIFF header", {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0x00}},
    };
    for (const Refused& r : refused) {
        EXPECT_EQ(ParseWithAPP1(r.app1, &x, &y), -302) << r.what;
    }
}

TEST(ImagelibDecoderParse, FrameGivesMCUSizeAndSteps) {
    struct Case {
        const char* what;
        std::vector<JpegBuilder::Component> comps;
        i32 mcuW, mcuH;
        // A step is the largest factor in the frame divided by the component's own. In 4:2:0 luma
        // gets 2 / 2 = 1 and chroma 2 / 1 = 2; the MCU side is 8 times the largest factor.
        std::vector<int> hStep, vStep;
    } cases[] = {
        {"4:2:0", {{1, 0x22, 0, 0x00}, {2, 0x11, 0, 0x00}, {3, 0x11, 0, 0x00}}, 16, 16, {1, 2, 2}, {1, 2, 2}},
        {"4:2:2", {{1, 0x21, 0, 0x00}, {2, 0x11, 0, 0x00}, {3, 0x11, 0, 0x00}}, 16, 8, {1, 2, 2}, {1, 1, 1}},
        {"chroma wider than luma",
         {{1, 0x11, 0, 0x00}, {2, 0x12, 0, 0x00}, {3, 0x11, 0, 0x00}},
         8,
         16,
         {1, 1, 1},
         {2, 1, 2}},
        {"grey", {{1, 0x11, 0, 0x00}}, 8, 8, {1}, {1}},
        // One component is never interleaved: its MCU is one block.
        {"grey with 2 x 2 factors", {{1, 0x22, 0, 0x00}}, 8, 8, {1}, {1}},
    };
    for (const Case& c : cases) {
        // At two bits a block, 16 zero bytes hold 64 blocks. The most that a case needs is 40, for
        // 8 x 16 MCUs: 5 x 2 MCUs of four blocks.
        const Bytes jpeg = JpegBuilder()
                               .SOI()
                               .DQT(0, 1)
                               .SOF(0xC0, 40, 24, c.comps)
                               .DHT(0x00, {1}, {0})
                               .DHT(0x10, {1}, {0})
                               .SOS(c.comps)
                               .Raw(Bytes(16, 0x00)) // room for every block
                               .EOI()
                               .Data();
        Parsed p(jpeg);
        ASSERT_EQ(p.result, 1) << c.what;
        EXPECT_EQ(p.s->nMCUWidth, c.mcuW) << c.what;
        EXPECT_EQ(p.s->nMCUHeight, c.mcuH) << c.what;
        for (size_t k = 0; k < c.hStep.size(); ++k) {
            EXPECT_EQ(p.s->byHStep[k], c.hStep[k]) << c.what << " component " << k;
            EXPECT_EQ(p.s->byVStep[k], c.vStep[k]) << c.what << " component " << k;
        }
        EXPECT_TRUE(jpgCheckDecoderState(p.s)) << c.what;

        // The same bytes parsed for information only must give the same MCU size, so that a caller
        // can plan its buffers before decoding.
        Parsed info(jpeg, 1);
        ASSERT_EQ(info.result, 1) << c.what;
        EXPECT_EQ(info.s->nMCUWidth, c.mcuW) << c.what;
        EXPECT_EQ(info.s->pZeroPosTb, nullptr) << c.what << ": information only builds no decode tables";
    }
}

TEST(ImagelibDecoderParse, AdobeSegmentSetsTheColourTransform) {
    // The last of the twelve bytes is the colour transform.
    const Bytes adobe0 = {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 0};
    const Bytes adobe1 = {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 1};
    struct Case {
        const char* what;
        std::vector<Bytes> app14; // empty: an APP0
        i32 noTransform;
    } cases[] = {
        {"transform 0", {adobe0}, 1},
        {"transform 1", {adobe1}, 0},
        {"transform 0, then APP0", {adobe0, {}}, 0},
    };
    for (const Case& c : cases) {
        JpegBuilder b;
        b.SOI();
        for (const Bytes& segment : c.app14) {
            if (segment.empty()) {
                b.APP0(1, 1, 1);
            } else {
                b.Segment(0xEE, segment);
            }
        }
        Parsed p(Grey8x8Scan(
            b.DQT(0, 1).SOF(0xC0, 8, 8, {{1, 0x11, 0, 0}}).DHT(0x00, {1}, {0}).DHT(0x10, {1}, {0})));
        ASSERT_EQ(p.result, 1) << c.what;
        EXPECT_EQ(p.s->bNoColorTransform, c.noTransform) << c.what;
    }
}

TEST(ImagelibDecoderParse, CommentIsSkippedWhole) {
    // Marker-like bytes inside a comment: an EOI and a frame header.
    const Bytes comment = {'a',  0xFF, 0xD9, 0xFF, 0xC0, 0x00, 0x0B, 0x08,
                           0x00, 0x01, 0x00, 0x01, 0x01, 0x01, 0x11, 0x00};
    JpegBuilder b;
    b.SOI().Segment(0xFE, comment);
    Parsed p(
        Grey8x8Scan(b.DQT(0, 1).SOF(0xC0, 8, 8, {{1, 0x11, 0, 0}}).DHT(0x00, {1}, {0}).DHT(0x10, {1}, {0})));
    ASSERT_EQ(p.result, 1);
    // The frame header inside the comment says 1 x 1. A walk that looked for markers within the
    // payload would report that size or stop at the false EOI.
    EXPECT_EQ(p.s->nWidth, 8);
    EXPECT_EQ(p.s->nHeight, 8);
}

TEST(ImagelibDecoderParse, ProgressiveFrameInformationNeverGoesBack) {
    // The frame information of a progressive file skips to its last bytes
    // to find the EOI; a scan header found there (cut short) must not send
    // the walk back to the same header again.
    const std::vector<JpegBuilder::Component> comp = {{1, 0x11, 0, 0x00}};
    const Bytes jpeg = JpegBuilder()
                           .SOI()
                           .SOF(0xC2, 24, 16, comp)
                           .SOS(comp, 0, 0, 0)
                           .Raw({0x12, 0x34, 0x56, 0x78, 0x9A})
                           .Raw({0xFF, 0xDA, 0x00})
                           .EOI()
                           .Data();
    Parsed p(jpeg, 1);
    // A walk that went back would not fail here but run without end, so coming back from the call
    // is part of what is tested.
    EXPECT_EQ(p.result, 1);
    EXPECT_EQ(p.s->nWidth, 24);
    EXPECT_EQ(p.s->nHeight, 16);
    Bytes noEOI = jpeg;
    noEOI.resize(noEOI.size() - 2);
    Parsed cut(noEOI, 1);
    EXPECT_EQ(cut.result, -302);
    // Progressive frames are accepted for information only; the same bytes are refused for
    // decoding.
    Parsed decode(jpeg, 0);
    EXPECT_EQ(decode.result, -4);
}

TEST(ImagelibDecoderParse, ChunksBeyondWhatTheFrameUsesAreNotKept) {
    // 16 x 8 grey: two MCUs, so at most two restart intervals.
    JpegBuilder intervals;
    intervals.GreyHeader(16, 8).DRI(1).SOS({{1, 0x11, 0, 0x00}}).Raw({0x3F});
    // Restart markers D0 to D4, each with data behind it, make six intervals in all, of which two
    // are kept.
    for (int i = 0; i < 5; ++i) {
        intervals.Raw({0xFF, static_cast<u8>(0xD0 + i), 0x3F});
    }
    Parsed p(intervals.EOI().Data());
    ASSERT_EQ(p.result, 1);
    EXPECT_EQ(p.s->nStripCount, 2);

    // Without a restart interval at most one chunk per MCU.
    JpegBuilder runs;
    // One MCU and no restart interval: three stretches of data, but one chunk at most.
    runs.GreyHeader(8, 8).SOS({{1, 0x11, 0, 0x00}}).Raw({0x3F, 0xFF, 0xD0, 0x3F, 0xFF, 0xD1, 0x3F});
    Parsed q(runs.EOI().Data());
    ASSERT_EQ(q.result, 1);
    EXPECT_EQ(q.s->nStripCount, 1);

    // More restart intervals than the decoder keeps chunks for: refused
    // before any is collected.
    JpegBuilder huge;
    // 65535 pixels are 8192 blocks, so this is 8192 * 8192 = 67108864 MCUs with an interval each.
    // The number follows from the header alone, however few bytes come after it.
    huge.GreyHeader(65535, 65535).DRI(1).SOS({{1, 0x11, 0, 0x00}}).Raw({0x3F, 0xFF, 0xD0, 0x3F});
    Parsed r(huge.EOI().Data());
    EXPECT_EQ(r.result, -4);
    EXPECT_EQ(r.s->pFirstECS, nullptr);
}

TEST(ImagelibDecoderParse, HeightMayComeFromDNL) {
    const Bytes jpeg = JpegBuilder()
                           .GreyHeader(8, 0)
                           .SOS({{1, 0x11, 0, 0x00}})
                           .Raw({0x0F})
                           .Segment(0xDC, {0x00, 0x10})
                           .EOI()
                           .Data();
    Parsed p(jpeg);
    ASSERT_EQ(p.result, 1);
    // The frame header gives height 0, and the DNL segment behind the scan sets 0x0010 = 16. That
    // makes two blocks, for which 0x0F has the four zero bits.
    EXPECT_EQ(p.s->nHeight, 16);
    // DNL ends the chunk like another marker; its payload is not taken as coded data.
    const std::vector<Bytes> expected = {{0x0F}};
    EXPECT_EQ(p.Chunks(), expected);
}

TEST(ImagelibDecoderParse, RestartMarkerBeforeTheScanIsIgnored) {
    JpegBuilder b;
    // A restart marker has no length field. Reading one would take the FF DB of the quantisation
    // table that follows as a length and skip the rest of the header.
    b.SOI().Marker(0xD3).DQT(0, 1).SOF(0xC0, 8, 8, {{1, 0x11, 0, 0}}).DHT(0x00, {1}, {0}).DHT(0x10, {1}, {0});
    Parsed p(Grey8x8Scan(b));
    EXPECT_EQ(p.result, 1);
    // The early marker does not count as the start of a chunk.
    EXPECT_EQ(p.s->nStripCount, 1);
}

} // namespace
