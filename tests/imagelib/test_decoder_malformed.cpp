// Malformed JPEG streams, each with the code loading or decoding it gives.
// Every refusal releases the caller's id and frees all the memory the parse
// took; the sanitizer builds run the same table.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "imagelib_test_util.h"
#include "own_decoder_util.h"

namespace {

using imagelib_test::Bytes;
using imagelib_test::JpegBuilder;

using Comps = std::vector<JpegBuilder::Component>;
// The fields are component id, sampling factors, quantisation table, and the Huffman tables with
// DC in the high four bits and AC in the low four.
const Comps kGrey = {{1, 0x11, 0, 0x00}};
// Chrominance uses quantisation table 1 and Huffman tables 1, which Stream does not define by
// itself.
const Comps kColour = {{1, 0x22, 0, 0x00}, {2, 0x11, 1, 0x11}, {3, 0x11, 1, 0x11}};

// A valid 16 x 16 grey stream with a hook before the frame, one in place of
// the frame header, one in place of the scan header and the scan data.
struct Parts {
    std::function<void(JpegBuilder&)> beforeFrame = [](JpegBuilder&) {};
    std::function<void(JpegBuilder&)> frame = [](JpegBuilder& b) { b.SOF(0xC0, 16, 16, kGrey); };
    // One byte is exactly enough: 16 x 16 grey is four blocks, and each takes a 1-bit DC code and
    // a 1-bit end of block, 8 bits in all. A 48 x 8 frame has six blocks, needs 12 bits and is
    // refused.
    std::function<void(JpegBuilder&)> scan = [](JpegBuilder& b) { b.SOS(kGrey).Raw({0x00}); };
    bool eoi = true;
};

// The order matters to the cases: the beforeFrame hook runs ahead of the tables, and the Huffman
// tables come after the frame but before the scan. Quantisation table 0 and Huffman tables 0 are
// the only ones defined unless a hook adds more.
Bytes Stream(const Parts& parts) {
    JpegBuilder b;
    b.SOI();
    parts.beforeFrame(b);
    b.DQT(0x00, 1);
    parts.frame(b);
    // Each table has a single 1-bit code, 0, for symbol 0: DC category 0 in the first, end of
    // block in the second.
    b.DHT(0x00, {1}, {0x00}).DHT(0x10, {1}, {0x00});
    parts.scan(b);
    if (parts.eoi) {
        b.EOI();
    }
    return b.Data();
}

// This helper and the next two replace one hook and keep the other defaults, so the rest of the
// stream stays valid and the refusal comes from the replaced part.
Bytes WithBeforeFrame(std::function<void(JpegBuilder&)> f) {
    Parts p;
    p.beforeFrame = std::move(f);
    return Stream(p);
}

Bytes WithFrame(std::function<void(JpegBuilder&)> f) {
    Parts p;
    p.frame = std::move(f);
    return Stream(p);
}

Bytes WithScan(std::function<void(JpegBuilder&)> f) {
    Parts p;
    p.scan = std::move(f);
    return Stream(p);
}

// Changes only the frame header; tables and scan stay those of the grey default stream.
Bytes Sof(int precision, const Comps& comps, int code = 0xC0, int width = 16, int height = 16) {
    return WithFrame([=](JpegBuilder& b) { b.SOF(code, width, height, comps, precision); });
}

struct Case {
    const char* what;
    Bytes jpeg;
    // The expected return of the load: -302 for data that is cut short or contradicts itself, -4
    // for forms the decoder does not take, such as 12-bit samples, arithmetic coding or a second
    // scan.
    long code;
};

std::vector<Case> LoadCases() {
    Bytes cutDQT = JpegBuilder().SOI().DQT(0x00, 1).Data();
    // The segment keeps its declared length but loses its last ten bytes, so the length points
    // past the end.
    cutDQT.resize(cutDQT.size() - 10);
    // Sixteen lengths of 17 codes make 272, above the limit of 256, and the 272 symbols are all
    // present so that the segment itself is complete.
    std::vector<int> manyCounts(16, 17);
    std::vector<int> manySymbols(272, 1);
    return {
        // Each block takes 2 bits at the least: one byte holds four.
        {"six blocks over one byte of data", Sof(8, kGrey, 0xC0, 48, 8), -302},
        {"a grey frame of 30000 x 30000 over one byte", Sof(8, kGrey, 0xC0, 30000, 30000), -302},
        {"a colour frame of 4000 x 4000 over one byte",
         [] {
             Parts p;
             p.frame = [](JpegBuilder& b) { b.SOF(0xC0, 4000, 4000, kColour); };
             p.scan = [](JpegBuilder& b) { b.SOS(kColour).Raw({0x00}); };
             return Stream(p);
         }(),
         -302},
        {"no marker at all", {0x12, 0x34, 0x56}, -302},
        {"only SOI", JpegBuilder().SOI().Data(), -302},
        {"SOI and EOI", JpegBuilder().SOI().EOI().Data(), -302},
        {"a segment that runs past the data", cutDQT, -302},
        {"a segment length of 1", JpegBuilder().SOI().Raw({0xFF, 0xDB, 0x00, 0x01, 0x00}).Data(), -302},
        {"DQT length not a multiple of 65",
         WithBeforeFrame([](JpegBuilder& b) { b.Segment(0xDB, Bytes(64, 1)); }), -302},
        {"DQT table id 4", WithBeforeFrame([](JpegBuilder& b) { b.DQT(0x04, 1); }), -302},
        {"DQT with 16-bit values", WithBeforeFrame([](JpegBuilder& b) { b.DQT(0x10, 1); }), -4},
        {"DHT counts beyond the segment", WithBeforeFrame([](JpegBuilder& b) {
             // The counts ask for five 2-bit codes, but only two symbols follow.
             b.DHT(0x00, {0, 5}, {1, 2});
         }),
         -302},
        {"DHT table id 4", WithBeforeFrame([](JpegBuilder& b) { b.DHT(0x04, {1}, {0}); }), -302},
        {"DHT table without codes", WithBeforeFrame([](JpegBuilder& b) { b.DHT(0x01, {}, {}); }), -302},
        {"DHT over-subscribed", WithBeforeFrame([](JpegBuilder& b) {
             // Three codes of one bit, where only 0 and 1 exist.
             b.DHT(0x01, {3}, {0, 1, 2});
         }),
         -302},
        {"DHT of more than 256 codes",
         WithBeforeFrame([&](JpegBuilder& b) { b.DHT(0x00, manyCounts, manySymbols); }), -302},
        {"SOF shorter than its fixed part", WithFrame([](JpegBuilder& b) {
             // Precision, height and width are there, but the byte with the component count is
             // not.
             b.Segment(0xC0, {8, 0, 16, 0, 16});
         }),
         -302},
        {"SOF with fewer components than it counts", WithFrame([](JpegBuilder& b) {
             // The count says 3, but only the three bytes of one component follow.
             b.Segment(0xC0, {8, 0, 16, 0, 16, 3, 1, 0x11, 0});
         }),
         -302},
        {"12-bit samples", Sof(12, kGrey), -4},
        {"two components", Sof(8, {{1, 0x11, 0, 0}, {2, 0x11, 0, 0}}), -4},
        {"four components", Sof(8, {{1, 0x11, 0, 0}, {2, 0x11, 0, 0}, {3, 0x11, 0, 0}, {4, 0x11, 0, 0}}), -4},
        {"sampling factor 3", Sof(8, {{1, 0x31, 0, 0}}), -4},
        {"sampling factor 0", Sof(8, {{1, 0x10, 0, 0}}), -4},
        {"extended sequential frame", Sof(8, kGrey, 0xC1), -4},
        {"lossless frame", Sof(8, kGrey, 0xC3), -4},
        {"hierarchical frame", Sof(8, kGrey, 0xC5), -4},
        {"arithmetic-coded frame", Sof(8, kGrey, 0xC9), -4},
        {"width 0", Sof(8, kGrey, 0xC0, 0, 16), -302},
        {"height 0 and no DNL", Sof(8, kGrey, 0xC0, 16, 0), -302},
        {"scan before the frame", WithFrame([](JpegBuilder&) {}), -4},
        {"scan of two components in a grey frame", WithScan([](JpegBuilder& b) {
             b.SOS({{1, 0x11, 0, 0}, {2, 0x11, 0, 0}}).Raw({0x00});
         }),
         -4},
        {"scan header cut", WithScan([](JpegBuilder& b) {
             // Holds the count and one component, but not the three bytes for coefficient
             // selection and approximation that must follow.
             b.Segment(0xDA, {1, 1, 0x00}).Raw({0x00});
         }),
         -302},
        {"scan component not in the frame", WithScan([](JpegBuilder& b) {
             b.SOS({{7, 0x11, 0, 0}}).Raw({0x00});
         }),
         -302},
        {"scan DC table id 4", WithScan([](JpegBuilder& b) {
             // 0x40 selects DC table 4 and AC table 0; ids end at 3.
             b.SOS({{1, 0x11, 0, 0x40}}).Raw({0x00});
         }),
         -302},
        {"scan AC table that does not exist", WithScan([](JpegBuilder& b) {
             // 0x01 selects AC table 1, a permitted id, but only table 0 was defined.
             b.SOS({{1, 0x11, 0, 0x01}}).Raw({0x00});
         }),
         -302},
        {"quantisation table that does not exist", Sof(8, {{1, 0x11, 2, 0}}), -302},
        {"coefficient selection from 1", WithScan([](JpegBuilder& b) { b.SOS(kGrey, 1, 63, 0).Raw({0x00}); }),
         -4},
        {"coefficient selection to 62", WithScan([](JpegBuilder& b) { b.SOS(kGrey, 0, 62, 0).Raw({0x00}); }),
         -4},
        {"successive approximation", WithScan([](JpegBuilder& b) { b.SOS(kGrey, 0, 63, 0x01).Raw({0x00}); }),
         -4},
        {"no scan data", WithScan([](JpegBuilder& b) { b.SOS(kGrey); }), -302},
        {"scan header at the end of the data",
         [] {
             Parts p;
             p.scan = [](JpegBuilder& b) { b.SOS(kGrey); };
             // In the case before, the EOI marker still follows the scan header; here the header
             // is the last thing in the buffer.
             p.eoi = false;
             return Stream(p);
         }(),
         -302},
        {"a second scan", WithScan([](JpegBuilder& b) {
             // The DNL segment between the scans gives 16 lines, the height of the frame, so it
             // agrees with the frame and the second scan is what gets refused.
             b.SOS(kGrey).Raw({0x00}).Segment(0xDC, {0x00, 0x10}).SOS(kGrey).Raw({0x00});
         }),
         -4},
        {"DRI without its value", WithBeforeFrame([](JpegBuilder& b) { b.Segment(0xDD, {0x00}); }), -302},
        {"DNL without its value",
         WithScan([](JpegBuilder& b) { b.SOS(kGrey).Raw({0x00}).Segment(0xDC, {0x01}); }), -302},
        {"Exif APP1 with a bad TIFF header", WithBeforeFrame([](JpegBuilder& b) {
             // A TIFF header starts with II or MM for the byte order; MI is neither.
             b.Segment(0xE1, {'E', 'x', 'i', 'f', 0, 0, 'M', 'I', 0, 42, 0, 0, 0, 8});
         }),
         -302},
        {"colour frame with a missing chrominance DC table",
         [] {
             Parts p;
             // Adds quantisation table 1 for the chrominance, so that the missing Huffman table is
             // the only thing wrong.
             p.frame = [](JpegBuilder& b) { b.SOF(0xC0, 16, 16, kColour).DQT(0x01, 2); };
             p.scan = [](JpegBuilder& b) { b.SOS(kColour).Raw({0x00}); };
             return Stream(p);
         }(),
         -302},
    };
}

// Each case first loads a good image into id and then passes the same variable with the bad
// stream. An id of 0 and no memory in use afterwards show that the old image and the partly parsed
// new one are both gone.
TEST(ImagelibDecoderMalformed, LoadingRefusesWithItsCode) {
    for (const Case& c : LoadCases()) {
        imagelib_test::Accounting accounting;
        // The caller's variable names a loaded image, which the failure releases.
        const Bytes good = WithBeforeFrame([](JpegBuilder&) {});
        int id = 0;
        ASSERT_EQ(PTJPGWriteJFIF(&id, good.data(), static_cast<long>(good.size()), 0, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                  1);
        EXPECT_EQ(PTJPGWriteJFIF(&id, c.jpeg.data(), static_cast<long>(c.jpeg.size()), 0, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                  c.code)
            << c.what;
        EXPECT_EQ(id, 0) << c.what;
        // Checked inside the loop, so a leak is reported under the case that caused it.
        EXPECT_EQ(MemoryUsage_Current(), 0u) << c.what;
        // The information-only parse of the same stream keeps nothing either.
        long width = 0;
        // The return value is not compared, since the codes in the table are those of a full load;
        // only the memory counts here.
        PTJPGWriteJFIF(nullptr, c.jpeg.data(), static_cast<long>(c.jpeg.size()), 1, nullptr, &width, nullptr,
                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(MemoryUsage_Current(), 0u) << c.what << ", information only";
    }
    const Bytes good = WithBeforeFrame([](JpegBuilder&) {});
    // The counterpart to the table: the unchanged stream passes the information-only parse, even
    // without a variable for the id.
    EXPECT_EQ(PTJPGWriteJFIF(nullptr, good.data(), static_cast<long>(good.size()), 1, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              1);
    // A size beyond what the decoder takes is refused before anything is read.
    int id = 0;
    // The buffer is far smaller than the size passed, so the refusal has to come from the size
    // alone; reading that far would leave the buffer.
    EXPECT_EQ(PTJPGWriteJFIF(&id, good.data(), static_cast<long>(JPG_MAX_JPEG_SIZE) + 1, 0, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              -4);
}

// These streams have sound headers and enough scan bytes, so they load with 1. The damage shows
// only when the entropy-coded bits are decoded, which fails the first band with -301 and releases
// the id.
TEST(ImagelibDecoderMalformed, DamagedScanDataFailsTheBand) {
    struct DecodeCase {
        const char* what;
        Bytes jpeg;
    } cases[] = {
        // The grey tables know only the codes 0: a byte of one-bits matches none.
        {"no DC code matches", WithScan([](JpegBuilder& b) {
             // In scan data a byte FF is followed by a stuffed 00, so these four bytes stand for
             // 16 one-bits.
             b.SOS(kGrey).Raw({0xFF, 0x00, 0xFF, 0x00});
         })},
        {"no AC code matches", WithScan([](JpegBuilder& b) { b.SOS(kGrey).Raw({0x7F}); })},
        // 0, then runs of 16 zeros (01) until one passes coefficient 63.
        {"AC run past coefficient 63",
         [] {
             // Built by hand because Stream fixes the AC table at one code; this one has two 2-bit
             // codes, 00 for end of block and 01 for a run of 16 zeros. An 8 x 8 frame keeps it to
             // one block.
             JpegBuilder b;
             b.SOI()
                 .DQT(0x00, 1)
                 .SOF(0xC0, 8, 8, kGrey)
                 .DHT(0x00, {1}, {0x00})
                 .DHT(0x10, {0, 2}, {0x00, 0xF0});
             imagelib_test::BitWriter w;
             // The DC code for category 0, so the AC part begins at coefficient 1.
             w.Put(0, 1);
             // The position goes from 1 to 17, 33, 49 and then 65, so the fourth run is the one
             // that passes 63.
             for (int i = 0; i < 4; ++i) {
                 w.Put(1, 2);
             }
             return b.SOS(kGrey).Raw(w.Finish()).EOI().Data();
         }()},
    };
    for (const DecodeCase& c : cases) {
        imagelib_test::Accounting accounting;
        const imagelib_test::OwnDecode d = imagelib_test::DecodeOwn(c.jpeg, 8, 0, 16);
        // Loading must succeed first; otherwise the checks below would say nothing about decoding.
        ASSERT_EQ(d.load, 1) << c.what;
        EXPECT_EQ(d.result, -301) << c.what;
        EXPECT_EQ(d.failedBand, 0) << c.what;
        EXPECT_EQ(d.idAfter, 0) << c.what;
        EXPECT_EQ(MemoryUsage_Current(), 0u) << c.what;
    }
}

} // namespace
