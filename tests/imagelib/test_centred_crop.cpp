// The centred crop and pad of a raw page (DeskewCropCont,
// GetDeskewCropContImage, DeskewCrop) and the edge cleanup's packed copy
// (INT_EdgeCleanup, EdgeCleanup). Inputs are held in buffers of exactly the
// bytes the record describes (the last line without its stride padding) and
// caller's outputs in buffers of exactly the output size, so that a read or
// write past either end shows under the address sanitizer.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Interface.h"
#include "Public.h"
#include "imagelib_test_util.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The pad bytes all lie below 0x80 while the page's pixel bytes all have that bit set, so pad and
// input can't be mistaken for each other. The three colour values differ, so a swapped channel
// order shows too.
constexpr std::uint8_t kGreyPad = 0x5A;
constexpr std::uint8_t kRedPad = 0x11;
constexpr std::uint8_t kGreenPad = 0x22;
constexpr std::uint8_t kBluePad = 0x33;
constexpr unsigned char kFixedSize = 4;
// Put in the status before a call, so that a call which returns without writing its status fails
// the comparison that follows.
constexpr long kUntouched = 12345;

// ---- Layouts and pages --------------------------------------------------------------

struct Layout {
    const char* name;
    unsigned char scanMode;
    unsigned char bits;
    unsigned short outMode;
    // Needs at least bits / 8 entries, since Expected copies that many bytes for each pad pixel.
    Bytes pad; // one pad pixel as the output must carry it
};

// Other tests pick entries by position: index 0 must stay an 8-bit grey layout and index 3 the
// 24-bit R, G, B one. The names become part of the test names, so they may hold only letters,
// digits and underscores and must be unique.
const Layout kLayouts[] = {
    {"grey", 2, 8, 0, {kGreyPad}},
    {"grey_with_grey_output", 2, 8, 2, {kGreyPad}},
    {"grey_without_layout_bit", 0, 8, 0, {kGreyPad}},
    {"rgb", 4, 24, 0, {kRedPad, kGreenPad, kBluePad}},
    {"rgbx", 8, 32, 0, {kRedPad, kGreenPad, kBluePad, 0}},
    {"xrgb", 16, 32, 0, {0, kRedPad, kGreenPad, kBluePad}},
    // Four-byte pixels without a four-byte layout bit: R, G, B and a fourth
    // byte, which the pad sets to 0.
    {"rgb_in_four_bytes", 4, 32, 0, {kRedPad, kGreenPad, kBluePad, 0}},
};

// Parameters are shown by name.
void PrintTo(const Layout& l, std::ostream* os) {
    *os << l.name;
}

// A raw page: pixel bytes that never equal a pad byte and differ from column
// to column and line to line.
struct Page {
    unsigned width;
    unsigned lines;
    unsigned stride;
    unsigned bytes; // per pixel
    Bytes data;     // stride x (lines - 1) + the last line

    // Needs at least one line, because h - 1 is unsigned and would wrap at 0. The data size uses
    // the stride, so stride must stay declared before data. A 9 x 5 page of 3-byte pixels with 3
    // bytes of padding has stride 30 and 4 x 30 + 27 = 147 bytes.
    Page(unsigned w, unsigned h, unsigned bytesPerPixel, unsigned stridePad)
        : width(w), lines(h), stride(w * bytesPerPixel + stridePad), bytes(bytesPerPixel),
          data(static_cast<size_t>(stride) * (h - 1) + static_cast<size_t>(w) * bytesPerPixel, 0xEE) {
        for (unsigned y = 0; y < h; ++y) {
            for (unsigned x = 0; x < w; ++x) {
                for (unsigned c = 0; c < bytes; ++c) {
                    data[Offset(x, y) + c] =
                        static_cast<std::uint8_t>(0x80 | ((x * 5 + y * 3 + c * 41) & 0x7F));
                }
            }
        }
    }
    size_t Offset(unsigned x, unsigned y) const { return static_cast<size_t>(y) * stride + x * bytes; }
};

// AutoCrop is left at 0 here, so a record has no fixed size until SetTarget is called.
// BytesPerLine carries the stride with its padding, not the bare pixel length.
NIDATA Record(const Layout& l, const Page& p) {
    NIDATA ni{};
    ni.InImage.ScanMode = l.scanMode;
    ni.InImage.BitsPerPixel = l.bits;
    ni.InImage.SamplePerPixel = static_cast<unsigned char>(l.bits / 8);
    ni.InImage.Pixel = p.width;
    ni.InImage.Line = p.lines;
    ni.InImage.BytesPerLine = p.stride;
    ni.OutImage.OutMode = l.outMode;
    ni.OutImage.Gray.PadValue = kGreyPad;
    ni.OutImage.Color.PadValue[0] = kRedPad;
    ni.OutImage.Color.PadValue[1] = kGreenPad;
    ni.OutImage.Color.PadValue[2] = kBluePad;
    return ni;
}

// The output size a record carries (its fields are unaligned: read by value).
using Size = std::pair<unsigned, unsigned>;
Size OutputSize(const NIDATA& ni) {
    const unsigned width = ni.OutImage.ImageWidth;
    const unsigned lines = ni.OutImage.ImageHeight;
    return {width, lines};
}

// Sets the fixed-size bit as well as the target. A test that wants the target without the bit must
// therefore clear AutoCrop after this call, not before it.
void SetTarget(NIDATA* ni, unsigned width, unsigned lines) {
    ni->AutoCrop = kFixedSize;
    ni->OutImage.ImageWidth = width;
    ni->OutImage.ImageHeight = lines;
}

// Where the input lands: input columns srcX to srcX + cols - 1 of the first
// rows lines go to output columns dstX on; everything else is pad.
struct Placement {
    // Only the columns are centred. A narrower output skips srcX = (input - output) / 2 columns
    // and a wider one starts at dstX = (output - input) / 2, both rounded down, so at least one of
    // the two is 0. Rows start at the top, so lines are dropped or padded at the bottom.
    unsigned outWidth;
    unsigned outLines;
    unsigned srcX;
    unsigned dstX;
    unsigned cols;
    unsigned rows;
};

// Builds the wanted image pixel by pixel, independently of the library's line copies. Output lines
// are tight: outWidth x bytes each, whatever stride the input has.
Bytes Expected(const Page& p, const Layout& l, const Placement& at) {
    const size_t line = static_cast<size_t>(at.outWidth) * p.bytes;
    Bytes out(line * at.outLines);
    for (unsigned y = 0; y < at.outLines; ++y) {
        for (unsigned x = 0; x < at.outWidth; ++x) {
            std::uint8_t* to = out.data() + y * line + x * p.bytes;
            if (y < at.rows && x >= at.dstX && x < at.dstX + at.cols) {
                // With 9 input columns in 12, dstX is 1: output column 1 takes input column 0 and
                // column 9 takes column 8, while columns 0, 10 and 11 fall to the pad branch.
                std::memcpy(to, p.data.data() + p.Offset(at.srcX + x - at.dstX, y), p.bytes);
            } else {
                std::memcpy(to, l.pad.data(), p.bytes);
            }
        }
    }
    return out;
}

// The first differing pixel, for a readable failure.
::testing::AssertionResult SameImage(const std::uint8_t* got, const Bytes& want, unsigned width,
                                     unsigned bytes) {
    // Reads want.size() bytes from got, so got must be at least that long; a shorter output is an
    // out-of-bounds read here. With width 6 and 3 bytes per pixel, index 20 is pixel 6 and is
    // reported as (0, 1), byte 2.
    for (size_t i = 0; i < want.size(); ++i) {
        if (got[i] != want[i]) {
            const size_t pixel = i / bytes;
            return ::testing::AssertionFailure()
                   << "pixel (" << pixel % width << ", " << pixel / width << ") byte " << i % bytes
                   << ": got 0x" << std::hex << int(got[i]) << ", want 0x" << int(want[i]);
        }
    }
    return ::testing::AssertionSuccess();
}

// ---- Placement over layouts -------------------------------------------------------

struct Geometry {
    const char* name;
    unsigned width;
    unsigned lines;
    unsigned stridePad;
    bool fixed;
    unsigned targetWidth; // also set without the fixed-size bit, where it must be ignored
    unsigned targetLines;
    Placement at;
};

// Each placement is written out by hand rather than computed, so a rounding mistake can't hide in
// both places. From 599 to 600 the offset is 1 / 2 = 0 and the single pad column goes to the
// right; from 1000 x 800 to 800 x 1000, 100 columns go on either side and 200 pad lines follow
// below.
const Geometry kGeometries[] = {
    {"equal", 9, 5, 0, true, 9, 5, {9, 5, 0, 0, 9, 5}},
    {"no_fixed_size_keeps_the_input_size", 9, 5, 3, false, 4, 2, {9, 5, 0, 0, 9, 5}},
    {"narrower_even", 9, 5, 0, true, 7, 5, {7, 5, 1, 0, 7, 5}},
    // Input columns 1 to 6 stay: the extra dropped column is on the right.
    {"narrower_odd", 9, 5, 3, true, 6, 5, {6, 5, 1, 0, 6, 5}},
    {"wider_even", 9, 5, 0, true, 11, 5, {11, 5, 0, 1, 9, 5}},
    // Output columns 0, 10 and 11 are pad: the extra one is on the right.
    {"wider_odd", 9, 5, 3, true, 12, 5, {12, 5, 0, 1, 9, 5}},
    {"shorter", 9, 5, 2, true, 9, 3, {9, 3, 0, 0, 9, 3}},
    {"taller", 9, 5, 0, true, 9, 8, {9, 8, 0, 0, 9, 5}},
    {"narrower_taller", 9, 5, 1, true, 6, 8, {6, 8, 1, 0, 6, 5}},
    {"wider_shorter", 9, 5, 0, true, 12, 3, {12, 3, 0, 1, 9, 3}},
    {"one_column_more", 599, 2, 0, true, 600, 2, {600, 2, 0, 0, 599, 2}},
    {"one_column_less", 601, 2, 0, true, 600, 2, {600, 2, 0, 0, 600, 2}},
    {"landscape_into_portrait", 1000, 800, 0, true, 800, 1000, {800, 1000, 100, 0, 800, 800}},
};

void PrintTo(const Geometry& g, std::ostream* os) {
    *os << g.name;
}

class CentredCrop : public ::testing::TestWithParam<std::tuple<Layout, Geometry>> {};

// One call allocating the output and the two steps into a caller's buffer of
// exactly the output size give the same, expected, image.
TEST_P(CentredCrop, PlacesTheInputOnThePad) {
    const Layout& l = std::get<0>(GetParam());
    const Geometry& g = std::get<1>(GetParam());
    const Page page(g.width, g.lines, l.bits / 8, g.stridePad);
    const Bytes want = Expected(page, l, g.at);
    // The functions take a plain void pointer. Both halves of the test use the same page, so the
    // input has to come through the first call unchanged.
    void* src = const_cast<std::uint8_t*>(page.data.data());

    NIDATA ni = Record(l, page);
    SetTarget(&ni, g.targetWidth, g.targetLines);
    // Must follow SetTarget, which sets the bit. Without it the target stays in the record, so the
    // 4 x 2 of the case without a fixed size has to be ignored in favour of 9 x 5.
    ni.AutoCrop = g.fixed ? kFixedSize : 0;
    void* out = nullptr;
    long status = kUntouched;
    // A null pointer in out asks the library to allocate the output, which is handed back with
    // FreeMemory below.
    ASSERT_EQ(DeskewCrop(src, &out, &ni, nullptr, &status), PT_MSG_OK);
    EXPECT_EQ(status, PT_STATUS_OK);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(OutputSize(ni), Size(g.at.outWidth, g.at.outLines));
    EXPECT_TRUE(SameImage(static_cast<std::uint8_t*>(out), want, g.at.outWidth, page.bytes));
    FreeMemory(out);

    NIDATA two = Record(l, page);
    SetTarget(&two, g.targetWidth, g.targetLines);
    two.AutoCrop = g.fixed ? kFixedSize : 0;
    ASSERT_EQ(DeskewCropCont(src, nullptr, &two, nullptr, &status), PT_MSG_OK);
    // An assertion rather than an expectation, because the buffer below is sized from the expected
    // image: a record with a larger size could make the second step write past its end.
    ASSERT_EQ(OutputSize(two), Size(g.at.outWidth, g.at.outLines));
    // The filler equals none of the pad bytes, so a pad pixel that is never written is found.
    Bytes mine(want.size(), 0xCD);
    void* given = mine.data();
    status = kUntouched;
    // The fourth argument is the input here and null in the other calls of this step; the image
    // must be the same either way.
    ASSERT_EQ(GetDeskewCropContImage(src, &given, &two, src, &status), PT_MSG_OK);
    EXPECT_EQ(status, PT_STATUS_OK);
    // A buffer supplied by the caller must be used as it is, not replaced by an allocated one.
    EXPECT_EQ(given, mine.data());
    EXPECT_TRUE(SameImage(mine.data(), want, g.at.outWidth, page.bytes));
}

INSTANTIATE_TEST_SUITE_P(LayoutsAndTargets, CentredCrop,
                         ::testing::Combine(::testing::ValuesIn(kLayouts), ::testing::ValuesIn(kGeometries)),
                         [](const auto& info) {
                             // Gives names such as rgb_wider_odd, so a failing combination can be
                             // read and filtered by layout and target.
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// ---- The two steps with the record changed between them --------------------------------

TEST(CentredCropSteps, TheImageFollowsTheRecordAsItIsAtTheSecondStep) {
    const Layout& rgb = kLayouts[3];
    const Page page(9, 5, 3, 2);
    void* src = const_cast<std::uint8_t*>(page.data.data());
    // The first group of fields is the record at the size step, the second the record at the image
    // step. The placement is worked out from the second group alone.
    struct Case {
        const char* what;
        bool fixedFirst;
        unsigned firstWidth, firstLines;
        bool fixedThen;
        unsigned thenWidth, thenLines;
        Placement at;
    } cases[] = {
        {"gains the fixed size", false, 0, 0, true, 6, 8, {6, 8, 1, 0, 6, 5}},
        {"changes the target", true, 12, 3, true, 7, 5, {7, 5, 1, 0, 7, 5}},
        {"loses the fixed size", true, 12, 3, false, 12, 3, {9, 5, 0, 0, 9, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NIDATA ni = Record(rgb, page);
        SetTarget(&ni, c.firstWidth, c.firstLines);
        ni.AutoCrop = c.fixedFirst ? kFixedSize : 0;
        // The null status pointer must be accepted too.
        ASSERT_EQ(DeskewCropCont(src, nullptr, &ni, nullptr, nullptr), PT_MSG_OK);
        // The size step writes its result into the same output fields, so the new target has to be
        // set after it.
        SetTarget(&ni, c.thenWidth, c.thenLines);
        ni.AutoCrop = c.fixedThen ? kFixedSize : 0;
        void* out = nullptr;
        long status = kUntouched;
        ASSERT_EQ(GetDeskewCropContImage(src, &out, &ni, nullptr, &status), PT_MSG_OK);
        EXPECT_EQ(status, PT_STATUS_OK);
        // The image step also writes the size it used: in the last case the fields go in as 12 x 3
        // and come out as 9 x 5.
        EXPECT_EQ(OutputSize(ni), Size(c.at.outWidth, c.at.outLines));
        EXPECT_TRUE(SameImage(static_cast<std::uint8_t*>(out), Expected(page, rgb, c.at), c.at.outWidth, 3));
        FreeMemory(out);
    }
}

// A record that gains the fixed-size bit with a zero target between the
// steps is refused at the second, which allocates nothing.
TEST(CentredCropSteps, AZeroTargetGainedBetweenTheStepsIsRefused) {
    imagelib_test::TempFolder folder;
    // With the debug word on, the library's log lands in the temporary folder, where it is read at
    // the end. The folder is declared first so that it outlives the debug word.
    imagelib_test::DebugWord word(1, folder.Path());
    const Page page(9, 5, 1, 0);
    void* src = const_cast<std::uint8_t*>(page.data.data());
    // One zero side is enough for a refusal, so width and height are each tried with the other one
    // valid.
    for (const auto& target : {std::pair{0u, 5u}, std::pair{9u, 0u}}) {
        NIDATA ni = Record(kLayouts[0], page);
        long status = kUntouched;
        ASSERT_EQ(DeskewCropCont(src, nullptr, &ni, nullptr, &status), PT_MSG_OK);
        SetTarget(&ni, target.first, target.second);
        void* out = nullptr;
        EXPECT_EQ(GetDeskewCropContImage(src, &out, &ni, nullptr, &status), PT_MSG_BAD_VALUE);
        EXPECT_EQ(status, PT_STATUS_BAD_VALUE);
        EXPECT_EQ(out, nullptr);
    }
    const std::string log = imagelib_test::ReadFile(folder.File("PTJPGDebugLog.Log"));
    // One line for each of the two targets. The text must match the library's message letter for
    // letter, its spelling included.
    EXPECT_EQ(imagelib_test::CountOf(log, "GetDeskewCropContImage : Error!!Wrong arugments. \n"), 2) << log;
}

// ---- The result block of the size step -------------------------------------------------

TEST(CentredCropSteps, TheSizeStepClearsItsResultBlockOnlyWithARecord) {
    const Page page(9, 5, 1, 0);
    void* src = const_cast<std::uint8_t*>(page.data.data());
    NIDATA ni = Record(kLayouts[0], page);
    // With a null output pointer DeskewCrop does only the size step, so both functions must treat
    // the block alike.
    for (auto* step : {&DeskewCropCont, &DeskewCrop}) {
        Bytes block(261, 0xAA); // one byte more than the block
        long status = kUntouched;
        EXPECT_EQ(step(src, nullptr, nullptr, block.data(), &status), PT_MSG_BAD_VALUE);
        EXPECT_EQ(status, PT_STATUS_BAD_VALUE);
        // Without a record the call fails before the block is touched, so all the filler is still
        // there.
        EXPECT_EQ(block, Bytes(261, 0xAA));

        EXPECT_EQ(step(src, nullptr, &ni, block.data(), &status), PT_MSG_OK);
        EXPECT_EQ(status, PT_STATUS_OK);
        Bytes want(261, 0);
        // Exactly 260 bytes are cleared; the extra byte keeps its filler and would show a clear
        // that runs one too far.
        want[260] = 0xAA;
        EXPECT_EQ(block, want);
    }
}

// ---- Nothing to do, and the refusals ---------------------------------------------------

TEST(CentredCropRefusals, AnEmptyImageOrNoBufferSucceedsWithoutWork) {
    imagelib_test::Accounting accounting;
    const Page page(9, 5, 3, 0);
    struct Case {
        const char* what;
        bool src;
        bool des;
        unsigned width, lines, bits;
    } cases[] = {
        {"no input", false, true, 9, 5, 24}, {"no output pointer", true, false, 9, 5, 24},
        {"no width", true, true, 0, 5, 24},  {"no lines", true, true, 9, 0, 24},
        {"no bits", true, true, 9, 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from a valid record and spoils one thing per case, so each condition is shown to
        // be enough by itself.
        NIDATA ni = Record(kLayouts[3], page);
        ni.InImage.Pixel = c.width;
        ni.InImage.Line = c.lines;
        ni.InImage.BitsPerPixel = static_cast<unsigned char>(c.bits);
        void* out = nullptr;
        long status = kUntouched;
        EXPECT_EQ(DeskewCrop(c.src ? const_cast<std::uint8_t*>(page.data.data()) : nullptr,
                             c.des ? &out : nullptr, &ni, nullptr, &status),
                  PT_MSG_OK);
        EXPECT_EQ(status, PT_STATUS_OK);
        EXPECT_EQ(out, nullptr);
        // The size is reported even when no image is made: a record without width gives 0 x 5, and
        // a missing input still gives 9 x 5.
        EXPECT_EQ(OutputSize(ni), Size(c.width, c.lines));
    }
    EXPECT_EQ(MemoryUsage_Current(), 0u);
}

// Records whose pixels the layout does not fit, strides that would read past
// the input and outputs no buffer can hold are refused before anything is
// read, written or allocated.
TEST(CentredCropRefusals, RecordsThatWouldReadOrWriteOutsideTheBuffersAreRefused) {
    imagelib_test::Accounting accounting;
    // Four-byte pixels make this 9 x 5 page 180 bytes, as large as the largest input described by
    // the table.
    const Page page(9, 5, 4, 0);
    struct Case {
        const char* what;
        unsigned char scanMode;
        unsigned char bits;
        unsigned short outMode;
        long strideChange; // added to the line length
        unsigned width, lines, targetWidth, targetLines;
        long message, status;
    } cases[] = {
        {"24 bits in R,G,B,X", 8, 24, 0, 0, 9, 5, 9, 5, PT_MSG_UNSUPPORTED, PT_STATUS_UNSUPPORTED_FORMAT},
        {"24 bits in X,R,G,B", 16, 24, 0, 0, 9, 5, 9, 5, PT_MSG_UNSUPPORTED, PT_STATUS_UNSUPPORTED_FORMAT},
        {"24 bits grey", 2, 24, 0, 0, 9, 5, 9, 5, PT_MSG_UNSUPPORTED, PT_STATUS_UNSUPPORTED_FORMAT},
        {"32 bits grey", 2, 32, 0, 0, 9, 5, 9, 5, PT_MSG_UNSUPPORTED, PT_STATUS_UNSUPPORTED_FORMAT},
        {"16 bits", 4, 16, 0, 0, 9, 5, 9, 5, PT_MSG_UNSUPPORTED, PT_STATUS_UNSUPPORTED_FORMAT},
        {"1 bit", 2, 1, 0, 0, 9, 5, 9, 5, PT_MSG_UNSUPPORTED, PT_STATUS_UNSUPPORTED_FORMAT},
        {"colour into grey output", 4, 24, 2, 0, 9, 5, 9, 5, PT_MSG_UNSUPPORTED,
         PT_STATUS_UNSUPPORTED_FORMAT},
        {"stride one byte short", 4, 24, 0, -1, 9, 5, 9, 5, PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE},
        {"stride 0", 4, 24, 0, -27, 9, 5, 9, 5, PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE},
        {"output beyond any address", 8, 32, 0, 0, 9, 5, 0xFFFFFFFFu, 0xFFFFFFFFu, PT_MSG_BAD_VALUE,
         PT_STATUS_BAD_VALUE},
        {"no record", 4, 24, 0, 0, 9, 5, 9, 5, PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NIDATA ni{};
        ni.InImage.ScanMode = c.scanMode;
        ni.InImage.BitsPerPixel = c.bits;
        ni.InImage.Pixel = c.width;
        ni.InImage.Line = c.lines;
        // The line length is made signed before the change is added, so that it can shrink: 9 x 24
        // / 8 = 27 bytes become 26 with -1 and 0 with -27.
        ni.InImage.BytesPerLine =
            static_cast<unsigned>(static_cast<long>(c.width * c.bits / 8) + c.strideChange);
        ni.OutImage.OutMode = c.outMode;
        SetTarget(&ni, c.targetWidth, c.targetLines);
        // The row is recognised by its text, so renaming it would quietly turn it into a case with
        // a valid record.
        const bool record = std::string(c.what) != "no record";
        // The image step is called here without a size step before it, so it has to make all these
        // checks itself.
        for (auto* call : {&DeskewCrop, &GetDeskewCropContImage}) {
            void* out = nullptr;
            long status = kUntouched;
            EXPECT_EQ(call(const_cast<std::uint8_t*>(page.data.data()), &out, record ? &ni : nullptr, nullptr,
                           &status),
                      c.message);
            EXPECT_EQ(status, c.status);
            EXPECT_EQ(out, nullptr);
        }
    }
    EXPECT_EQ(MemoryUsage_Current(), 0u);
}

// ---- Input and output in one buffer ----------------------------------------------------

// The input as the output buffer, and outputs that begin inside the input or
// end inside it, give the image of separate buffers.
TEST(CentredCropOverlap, OverlappingBuffersGiveTheImageOfSeparateOnes) {
    const Layout& rgb = kLayouts[3];
    const Page page(9, 5, 3, 3); // stride 30
    struct Case {
        const char* what;
        unsigned targetWidth, targetLines;
        // Non-negative values put the output at or after the input's start, negative ones before
        // it.
        long outFromIn; // output start minus input start, in bytes
    } cases[] = {
        {"in place, larger", 12, 8, 0},
        {"in place, smaller", 6, 3, 0},
        {"in place, same size", 9, 5, 0},
        {"output inside the input", 12, 8, 7},
        {"output ending inside the input", 12, 8, -7},
        {"output one line further", 6, 3, 30},
    };
    imagelib_test::Accounting accounting;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NIDATA ni = Record(rgb, page);
        SetTarget(&ni, c.targetWidth, c.targetLines);
        void* separate = nullptr;
        // The reference image comes from an output allocated apart from the input, made by the
        // same function; the other tests compare that form with images built by hand.
        ASSERT_EQ(DeskewCrop(const_cast<std::uint8_t*>(page.data.data()), &separate, &ni, nullptr, nullptr),
                  PT_MSG_OK);
        const size_t outSize = static_cast<size_t>(c.targetWidth) * 3 * c.targetLines;

        // Whichever of the two starts first sits at 0. For -7 the input is at 7 and the output at
        // 0; for 7 it is the other way round.
        const long inAt = c.outFromIn < 0 ? -c.outFromIn : 0;
        const long outAt = inAt + c.outFromIn;
        // Long enough for whichever ends last. The input has 147 bytes and a 12 x 8 output 288, so
        // an output offset of 7 needs 295; the 6 x 3 output at 30 ends at 84, so there the input's
        // 147 decide.
        Bytes buffer(std::max(inAt + page.data.size(), outAt + outSize), 0xCD);
        std::memcpy(buffer.data() + inAt, page.data.data(), page.data.size());
        NIDATA shared = Record(rgb, page);
        SetTarget(&shared, c.targetWidth, c.targetLines);
        void* out = buffer.data() + outAt;
        long status = kUntouched;
        ASSERT_EQ(DeskewCrop(buffer.data() + inAt, &out, &shared, nullptr, &status), PT_MSG_OK);
        EXPECT_EQ(status, PT_STATUS_OK);
        EXPECT_EQ(out, buffer.data() + outAt);
        EXPECT_EQ(std::memcmp(out, separate, outSize), 0);
        FreeMemory(separate);
    }
    // The reference is freed in each round and the shared output belongs to the vector, so
    // whatever is still counted would be the library's own working memory.
    EXPECT_EQ(MemoryUsage_Current(), 0u) << "the copy of the input is freed";
}

// ---- Allocation failures ------------------------------------------------------------

std::vector<size_t> gRequests;

// Notes the size before deciding, so refused requests are recorded as well. Anything above 1 MiB
// fails, which lets the test ask for gigabytes without the machine having to provide them.
void* SmallAlloc(size_t size) {
    gRequests.push_back(size);
    return size > (1u << 20) ? nullptr : std::malloc(size);
}
void* SmallRealloc(void* p, size_t size) {
    return size > (1u << 20) ? nullptr : std::realloc(p, size);
}
// Valid only for blocks from malloc or realloc, which is where both allocators above get theirs.
size_t UsableSize(void* p) {
    return malloc_usable_size(p);
}

class CentredCropAllocation : public ::testing::Test {
protected:
    void SetUp() override {
        gRequests.clear();
        ASSERT_EQ(SetAllocFunctions(SmallAlloc, std::free, SmallRealloc, UsableSize), 1);
    }
    void TearDown() override { SetAllocFunctions(nullptr, nullptr, nullptr, nullptr); }
};

// An output of 65,536 x 65,536 grey pixels asks for all its 4 GiB (not the
// 0 bytes of a 32-bit product); when that fails pDes[0] stays null. The input
// is never read before the output exists.
TEST_F(CentredCropAllocation, ALargeOutputIsAskedForWholeAndItsFailureReported) {
    imagelib_test::TempFolder folder;
    imagelib_test::DebugWord word(1, folder.Path());
    // The record claims 65,536 lines but only 16 bytes exist, so any real read of the input before
    // the allocation fails would run off this array.
    std::uint8_t tiny[16] = {};
    NIDATA ni{};
    ni.InImage.ScanMode = 2;
    ni.InImage.BitsPerPixel = 8;
    ni.InImage.Pixel = 65536;
    ni.InImage.Line = 65536;
    ni.InImage.BytesPerLine = 65536;
    for (auto* call : {&DeskewCrop, &EdgeCleanup, &INT_EdgeCleanup}) {
        gRequests.clear();
        void* out = nullptr;
        long status = kUntouched;
        EXPECT_EQ(call(tiny, &out, &ni, nullptr, &status), PT_MSG_NO_MEMORY);
        EXPECT_EQ(status, PT_STATUS_NO_MEMORY);
        EXPECT_EQ(out, nullptr);
        // Comparing the whole list also shows that the output is the only thing asked for: no
        // working buffer before it and no second try with a smaller size.
        EXPECT_EQ(gRequests, std::vector<size_t>{size_t{1} << 32});
    }
    const std::string log = imagelib_test::ReadFile(folder.File("PTJPGDebugLog.Log"));
    // The text starts at the colon so that it matches whatever function name precedes it; three
    // calls leave three lines.
    EXPECT_EQ(imagelib_test::CountOf(log, ": Error!!Low memory. \n"), 3) << log;
}

// ---- Edge cleanup ------------------------------------------------------------------

struct Packed {
    const char* what;
    unsigned bits;
    unsigned width, lines, stride;
};

// The lines of a page as they are packed: line length (bits x width + 7) / 8.
Bytes PackedLines(const Bytes& in, const Packed& c) {
    // Rounds up to whole bytes: 10 pixels of 1 bit need (10 + 7) / 8 = 2 bytes, so four such lines
    // at stride 4 pack into 8 bytes.
    const size_t line = (static_cast<size_t>(c.bits) * c.width + 7) / 8;
    Bytes out;
    for (unsigned y = 0; y < c.lines; ++y) {
        out.insert(out.end(), in.begin() + y * c.stride, in.begin() + y * c.stride + line);
    }
    return out;
}

Bytes StridedInput(const Packed& c) {
    const size_t line = (static_cast<size_t>(c.bits) * c.width + 7) / 8;
    // Needs at least one line. The last line ends without padding: four 2-byte lines at stride 4
    // take 3 x 4 + 2 = 14 bytes.
    Bytes in(static_cast<size_t>(c.stride) * (c.lines - 1) + line);
    for (size_t i = 0; i < in.size(); ++i) {
        // The stride padding gets the same running pattern as the pixels, and values repeat only
        // after 256 bytes, so copying padding or starting a line at the wrong place changes the
        // result.
        in[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    return in;
}

// The single line has stride 40 but only 21 bytes behind it, so reading a full stride would pass
// the end of the input.
const Packed kPacked[] = {
    {"grey, padded stride", 8, 5, 3, 8},
    {"R,G,B, padded stride", 24, 4, 3, 16},
    {"four bytes, tight stride", 32, 3, 2, 12},
    {"one bit, padded stride", 1, 10, 4, 4},
    {"one line", 24, 7, 1, 40},
};

TEST(EdgeCleanup, CopiesTheInputIntoPackedLines) {
    imagelib_test::Accounting accounting;
    for (const Packed& c : kPacked) {
        SCOPED_TRACE(c.what);
        const Bytes in = StridedInput(c);
        const Bytes want = PackedLines(in, c);
        NIDATA ni{};
        ni.InImage.BitsPerPixel = static_cast<unsigned char>(c.bits);
        ni.InImage.Pixel = c.width;
        ni.InImage.Line = c.lines;
        ni.InImage.BytesPerLine = c.stride;
        SetTarget(&ni, 2, 2); // the fixed size is not looked at

        void* out = nullptr;
        long status = kUntouched;
        ASSERT_EQ(EdgeCleanup(const_cast<std::uint8_t*>(in.data()), &out, &ni, nullptr, &status), PT_MSG_OK);
        EXPECT_EQ(status, PT_STATUS_OK);
        EXPECT_EQ(OutputSize(ni), Size(c.width, c.lines));
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(Bytes(static_cast<std::uint8_t*>(out), static_cast<std::uint8_t*>(out) + want.size()),
                  want);
        FreeMemory(out);

        Bytes mine(want.size(), 0xCD);
        void* given = mine.data();
        ASSERT_EQ(INT_EdgeCleanup(const_cast<std::uint8_t*>(in.data()), &given, &ni, nullptr, nullptr),
                  PT_MSG_OK);
        EXPECT_EQ(mine, want);

        // In place the lines are packed in the input's own buffer.
        Bytes shared = in;
        void* same = shared.data();
        ASSERT_EQ(INT_EdgeCleanup(shared.data(), &same, &ni, nullptr, &status), PT_MSG_OK);
        EXPECT_EQ(same, shared.data());
        // Only the packed part is compared; what remains behind it in the shared buffer is left
        // open.
        EXPECT_EQ(Bytes(shared.begin(), shared.begin() + want.size()), want);
    }
    EXPECT_EQ(MemoryUsage_Current(), 0u);
}

TEST(EdgeCleanup, RefusesABadRecordAndDoesNothingForAnEmptyOne) {
    imagelib_test::Accounting accounting;
    // A line takes 24 x 4 / 8 = 12 bytes, so the stride of 11 in the table is just one byte short.
    const Packed c{"R,G,B", 24, 4, 3, 16};
    const Bytes in = StridedInput(c);
    void* src = const_cast<std::uint8_t*>(in.data());
    struct Case {
        const char* what;
        bool record;
        unsigned bits, width, lines, stride;
        long message, status;
    } cases[] = {
        {"no record", false, 24, 4, 3, 16, PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE},
        {"stride below the line", true, 24, 4, 3, 11, PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE},
        {"no bits", true, 0, 4, 3, 16, PT_MSG_OK, PT_STATUS_OK},
        {"no width", true, 24, 0, 3, 16, PT_MSG_OK, PT_STATUS_OK},
        {"no lines", true, 24, 4, 0, 16, PT_MSG_OK, PT_STATUS_OK},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        NIDATA ni{};
        ni.InImage.BitsPerPixel = static_cast<unsigned char>(k.bits);
        ni.InImage.Pixel = k.width;
        ni.InImage.Line = k.lines;
        ni.InImage.BytesPerLine = k.stride;
        for (auto* call : {&EdgeCleanup, &INT_EdgeCleanup}) {
            void* out = nullptr;
            long status = kUntouched;
            EXPECT_EQ(call(src, &out, k.record ? &ni : nullptr, nullptr, &status), k.message);
            EXPECT_EQ(status, k.status);
            EXPECT_EQ(out, nullptr);
            // The size is expected in the record even when the stride is refused; without a record
            // there is nowhere to write it.
            if (k.record) {
                EXPECT_EQ(OutputSize(ni), Size(k.width, k.lines));
            }
        }
    }
    EXPECT_EQ(MemoryUsage_Current(), 0u);
}

} // namespace
