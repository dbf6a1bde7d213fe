// The stages that make 1-bit lines of grey: line art by a threshold,
// halftone through 8x8 threshold patterns and error diffusion. Expected bits
// come from the patterns and the diffusion rules written out here on their
// own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <cstdlib>
#include <vector>

#include "CImageProcess.h"
#include "CImageProcess_Parameter.h"
#include "StageG8ToErrorDiffusion.h"
#include "StageG8ToHalftone.h"
#include "device/FailingAllocator.h"
#include "stage_test_run.h"
#include "tlstatus.h"

namespace {

using stagetest::Bytes;
using stagetest::Chain;
using stagetest::RandomBytes;

// Packs bits (1 = dark) the top bit first; bits past the last whole byte are
// not part of the output.
Bytes Pack(const std::vector<int>& bits) {
    // The integer division drops an incomplete last byte: ten bits give one byte, and bits 8 and 9
    // are not looked at.
    Bytes out(bits.size() / 8, 0);
    for (std::size_t i = 0; i < out.size() * 8; ++i) {
        if (bits[i] != 0) {
            out[i / 8] = static_cast<u8>(out[i / 8] | (0x80 >> (i % 8)));
        }
    }
    return out;
}

// A grey ramp over the lines and columns.
Bytes Gradient(std::size_t pixel, std::size_t lines) {
    Bytes out;
    for (std::size_t l = 0; l < lines; ++l) {
        for (std::size_t x = 0; x < pixel; ++x) {
            out.push_back(static_cast<u8>((x * 255 / (pixel > 1 ? pixel - 1 : 1) + l * 9) % 256));
        }
    }
    return out;
}

// ---- line art --------------------------------------------------------------

TEST(BilevelStages, LineArtSetsABitForEveryPixelAtOrBelowTheThreshold) {
    CImageProcess_Parameter_G8ToLineart rec{8, 128};
    Chain run(kStageG8ToLineart, &rec);
    ASSERT_TRUE(run.built);
    EXPECT_EQ(run.Block({0, 255, 0, 255, 0, 255, 0, 255}), (Bytes{0xAA}));
    EXPECT_EQ(run.Block({128, 129, 127, 130, 255, 0, 128, 129}), (Bytes{0xA6}));
    // Ten pixels: the last two bits do not reach the output.
    EXPECT_EQ(run.Block({0, 0, 0, 0, 255, 255, 255, 255, 0, 0}), (Bytes{0xF0}));

    Bytes in = Gradient(13, 5);
    for (u8 threshold : {0, 77, 254, 255}) {
        CImageProcess_Parameter_G8ToLineart t{13, threshold};
        Chain art(kStageG8ToLineart, &t);
        std::vector<int> bits;
        for (u8 p : in) {
            bits.push_back(p <= threshold ? 1 : 0);
        }
        EXPECT_EQ(art.Block(in), Pack(bits)) << int(threshold);
    }
}

// ---- halftone ----------------------------------------------------------

// Patterns 0, 3, 7 and 15, row by row.
const u8 kPattern0[64] = {127, 201, 174, 147, 120, 46,  73,  100, 103, 83,  56,  110, 137, 157, 184, 130,
                          53,  19,  26,  90,  194, 228, 221, 151, 76,  39,  32,  63,  164, 208, 215, 178,
                          117, 46,  70,  97,  124, 201, 171, 144, 140, 161, 188, 134, 107, 86,  59,  113,
                          194, 228, 221, 154, 53,  19,  26,  93,  167, 208, 215, 181, 80,  39,  32,  66};
const u8 kPattern3[64] = {127, 46, 154, 26, 134, 53, 161, 19, 73,  208, 100, 188, 80,  215, 120, 181,
                          167, 32, 140, 66, 174, 39, 147, 59, 113, 194, 86,  228, 120, 201, 93,  221,
                          134, 53, 161, 19, 127, 46, 154, 26, 80,  215, 120, 181, 73,  208, 100, 188,
                          174, 39, 147, 59, 167, 32, 140, 66, 120, 201, 93,  221, 113, 194, 86,  228};
const u8 kPattern7[64] = {45,  155, 234, 237, 81,  165, 233, 236, 194, 217, 240, 244, 200, 220, 240, 243,
                          229, 235, 111, 175, 231, 235, 135, 185, 238, 241, 206, 223, 238, 242, 211, 227,
                          98,  170, 233, 236, 63,  160, 234, 237, 203, 221, 239, 243, 197, 218, 240, 245,
                          232, 235, 147, 189, 230, 235, 122, 180, 238, 242, 214, 228, 238, 241, 208, 225};
const u8 kPattern15[64] = {6,  238, 62, 222, 10, 226, 50, 210, 134, 70,  190, 126, 138, 74,  178, 114,
                           38, 198, 22, 254, 42, 202, 26, 242, 166, 102, 150, 86,  170, 106, 154, 90,
                           14, 230, 54, 214, 2,  234, 58, 218, 142, 78,  182, 118, 130, 66,  186, 122,
                           46, 206, 30, 246, 34, 194, 18, 250, 174, 110, 158, 94,  162, 98,  146, 82};

// Bits of lines of the page; firstLine is the page line of in's first line.
std::vector<int> HalftoneBits(const u8* table, const Bytes& in, std::size_t pixel,
                              std::size_t firstLine = 0) {
    std::vector<int> bits;
    for (std::size_t l = 0; l < in.size() / pixel; ++l) {
        for (std::size_t x = 0; x < pixel; ++x) {
            std::size_t column = (l * pixel + x) % 8; // the pixel's place in its byte
            std::size_t row = (firstLine + l) % 8;
            bits.push_back(in[l * pixel + x] <= table[row * 8 + column] ? 1 : 0);
        }
    }
    return bits;
}

// The zeroed record leaves blCustomHalftoneTable off, so bTableIndex picks the pattern. A test
// that wants its own table has to set that flag and fill bHalftoneTable afterwards.
CImageProcess_Parameter_G8ToHalftone HalftoneRecord(u32 pixel, u8 index) {
    CImageProcess_Parameter_G8ToHalftone rec{};
    rec.Pixel = pixel;
    rec.bTableIndex = index;
    return rec;
}

TEST(BilevelStages, HalftonePatternZeroOnEightMidGreyPixels) {
    CImageProcess_Parameter_G8ToHalftone rec = HalftoneRecord(8, 0);
    Chain run(kStageG8ToHalftone, &rec);
    // One line uses only the first pattern row: 127, 201, 174, 147, 120, 46, 73, 100. 128 is at or
    // below the second, third and fourth value, which gives 01110000.
    EXPECT_EQ(run.Block(Bytes(8, 128)), (Bytes{0x70}));
}

TEST(BilevelStages, HalftoneOfAGradientFollowsThePattern) {
    // Besides the four patterns' own indexes the list has 8 and 12, which repeat 3 and 0, and 16
    // and 255, which fall back to pattern 0 instead of being refused.
    struct {
        u8 index;
        const u8* table;
    } cases[] = {{0, kPattern0}, {3, kPattern3},  {7, kPattern7},  {15, kPattern15},
                 {8, kPattern3}, {12, kPattern0}, {16, kPattern0}, {255, kPattern0}};
    const std::size_t pixel = 16;
    Bytes in = Gradient(pixel, 10); // ten lines: row 0 comes round again
    for (const auto& c : cases) {
        CImageProcess_Parameter_G8ToHalftone rec = HalftoneRecord(pixel, c.index);
        Chain run(kStageG8ToHalftone, &rec);
        ASSERT_TRUE(run.built);
        EXPECT_EQ(run.Block(in), Pack(HalftoneBits(c.table, in, pixel))) << "pattern " << int(c.index);
    }
}

TEST(BilevelStages, HalftoneRepeatsPatternsThreeToSixAndZero) {
    const std::size_t pixel = 8;
    Bytes in = RandomBytes(8 * pixel, 3);
    const u8 repeats[][2] = {{8, 3}, {9, 4}, {10, 5}, {11, 6}, {12, 0}};
    for (const auto& r : repeats) {
        CImageProcess_Parameter_G8ToHalftone a = HalftoneRecord(pixel, r[0]);
        CImageProcess_Parameter_G8ToHalftone b = HalftoneRecord(pixel, r[1]);
        Chain runA(kStageG8ToHalftone, &a);
        Chain runB(kStageG8ToHalftone, &b);
        EXPECT_EQ(runA.Block(in), runB.Block(in)) << int(r[0]);
    }
}

TEST(BilevelStages, HalftoneUsesTheCallersTableWhenAsked) {
    // Index 7 names a built-in pattern as well, and the flag has to win over it. The entries 0, 4,
    // 8 up to 252 all differ, so a swapped row or column changes the thresholds used.
    CImageProcess_Parameter_G8ToHalftone rec = HalftoneRecord(8, 7);
    rec.blCustomHalftoneTable = 1;
    for (int i = 0; i < 64; ++i) {
        rec.bHalftoneTable[i] = static_cast<u8>(i * 4);
    }
    Chain run(kStageG8ToHalftone, &rec);
    Bytes in = Gradient(8, 8);
    EXPECT_EQ(run.Block(in), Pack(HalftoneBits(rec.bHalftoneTable, in, 8)));
}

TEST(BilevelStages, HalftoneRowsRunOnAcrossBlocksAndStartAgainAfterReset) {
    const std::size_t pixel = 8;
    Bytes in = Gradient(pixel, 9);
    CImageProcess_Parameter_G8ToHalftone rec = HalftoneRecord(pixel, 0);
    Chain run(kStageG8ToHalftone, &rec);
    // Blocks of three lines use rows 0-2, 3-5, then 6, 7, 0.
    for (std::size_t first = 0; first < 9; first += 3) {
        Bytes block(in.begin() + static_cast<std::ptrdiff_t>(first * pixel),
                    in.begin() + static_cast<std::ptrdiff_t>((first + 3) * pixel));
        EXPECT_EQ(run.Block(block), Pack(HalftoneBits(kPattern0, block, pixel, first))) << first;
    }
    // Nine lines leave the next row at 1. The reset has to bring it back to 0; otherwise the
    // repeated first block would be coded with rows 1 to 3.
    ASSERT_TRUE(run.chain.Reset());
    Bytes block(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(3 * pixel));
    EXPECT_EQ(run.Block(block), Pack(HalftoneBits(kPattern0, block, pixel, 0)));
}

TEST(BilevelStages, HalftoneLinesOfOddWidthShareBytes) {
    // Five pixels a line: the second line starts at bit 5 of the first byte
    // and takes the table columns of those bits.
    const std::size_t pixel = 5;
    Bytes in = Gradient(pixel, 8);
    CImageProcess_Parameter_G8ToHalftone rec = HalftoneRecord(pixel, 3);
    Chain run(kStageG8ToHalftone, &rec);
    EXPECT_EQ(run.Block(in), Pack(HalftoneBits(kPattern3, in, pixel)));
}

// ---- error diffusion -------------------------------------------------------

// The diffusion over the page given as blocks: two error rows in one buffer
// of 2 x pixel + 45 entries (row A at 0, row B at pixel, each addressed 0 to
// pixel), the error of pixel x at x + 1, the rows started at -1 on the first
// block of a page.
class DiffusionReference {
public:
    explicit DiffusionReference(std::size_t pixel) : pixel_(pixel), e_(2 * pixel + 45, 0) {}

    std::vector<int> Block(const Bytes& in) {
        std::vector<int> bits;
        const std::size_t lines = in.size() / pixel_;
        if (done_ == 0) {
            for (std::size_t i = 0; i < 2 * pixel_; ++i) {
                e_[i] = -1;
            }
        }
        for (std::size_t l = 0; l < lines; ++l) {
            const std::size_t page = done_ + l;
            const std::size_t prevBase = page % 2 == 0 ? 0 : pixel_;
            const std::size_t curBase = page % 2 == 0 ? pixel_ : 0;
            auto P = [&](std::size_t i) { return int(e_[prevBase + i]); };
            auto C = [&](std::size_t i) -> short& { return e_[curBase + i]; };
            // The last line of a block cannot see the next block and stands in as its own lower
            // neighbour. The result therefore depends on how a page is cut, and stage and
            // reference must get the same blocks.
            const std::size_t below = l + 1 < lines ? l + 1 : l;
            for (std::size_t x = 0; x < pixel_; ++x) {
                auto dark = [&](std::size_t line, std::size_t col) {
                    if (col >= pixel_) {
                        col = pixel_ - 1; // the last pixel is its own right neighbour
                    }
                    return 255 - int(in[line * pixel_ + col]);
                };
                int c = dark(l, x), r = dark(l, x + 1), b = dark(below, x), br = dark(below, x + 1);
                // The differences round the 2x2 square measure how flat it is. A step of 30
                // between two even lines counts twice, 60, and the errors are carried; a step of
                // 36 gives 72, and e stays 0.
                int d = std::abs(c - r) + std::abs(b - br) + std::abs(c - b) + std::abs(br - r);
                int e = 0;
                if (d < 71) {
                    // The weights add up to 16: P(x), P(x + 1) and P(x + 2) are the errors above
                    // left, above and above right, C(x) the one to the left. The last column gives
                    // the whole 9 to the error above left. The division cuts towards zero, so a
                    // sum of -15 carries nothing.
                    int s =
                        x + 1 < pixel_ ? P(x) + 5 * P(x + 1) + 3 * P(x + 2) + 7 * C(x) : 9 * P(x) + 7 * C(x);
                    e = s / 16;
                }
                int v = c + e;
                bits.push_back(v >= 128 ? 1 : 0);
                // A dark pixel passes on its distance from 255, a light one its own value: 200
                // leaves -55 and 100 leaves 100. Values outside 0 to 255 leave 0, so an error
                // stored here stays within -127 to 127.
                C(x + 1) = static_cast<short>(v >= 256 ? 0 : (v >= 128 ? v - 255 : (v >= 0 ? v : 0)));
            }
        }
        done_ += lines;
        return bits;
    }
    // The rows are left as they are; the next Block sets them to -1 when it finds no lines done.
    void Reset() { done_ = 0; }

private:
    std::size_t pixel_;
    std::vector<short> e_;
    std::size_t done_ = 0;
};

TEST(BilevelStages, ErrorDiffusionOfWhiteBlackAndAlternatingColumns) {
    CImageProcess_Parameter_Pixel rec{16};
    Chain run(kStageG8ToErrorDiffusion, &rec);
    ASSERT_TRUE(run.built);
    EXPECT_EQ(run.Block(Bytes(4 * 16, 255)), Bytes(8, 0x00));
    ASSERT_TRUE(run.chain.Reset());
    EXPECT_EQ(run.Block(Bytes(4 * 16, 0)), Bytes(8, 0xFF));
    ASSERT_TRUE(run.chain.Reset());
    Bytes alternating;
    for (int i = 0; i < 4 * 16; ++i) {
        alternating.push_back(i % 2 == 0 ? 0 : 255);
    }
    // Neighbouring columns differ by 255, so d is far above the limit and the errors are left out.
    // Only the last column, its own right neighbour, takes them, and there the sum is -9 at the
    // lowest, which divides to 0.
    EXPECT_EQ(run.Block(alternating), Bytes(8, 0xAA));
}

TEST(BilevelStages, ErrorDiffusionOfAGradientCarriesTheErrors) {
    struct {
        std::size_t pixel;
        std::size_t lines;
        std::vector<std::size_t> blockLines;
    } cases[] = {
        {16, 12, {12}},   // one block
        {16, 12, {1}},    // line by line: each line is its own lower neighbour
        {16, 12, {5, 2}}, // blocks of odd and even line counts
        {11, 8, {8}},     // lines that share bytes
        {1, 16, {16}},    // one pixel a line
        {9, 10, {3, 4}},
    };
    for (const auto& c : cases) {
        CImageProcess_Parameter_Pixel rec{static_cast<u32>(c.pixel)};
        Chain run(kStageG8ToErrorDiffusion, &rec);
        ASSERT_TRUE(run.built);
        Bytes page = Gradient(c.pixel, c.lines);
        // Mid greys with a little noise, so that most errors are carried.
        Bytes noise = RandomBytes(page.size(), static_cast<unsigned>(c.pixel));
        for (std::size_t i = 0; i < page.size(); ++i) {
            page[i] = static_cast<u8>(60 + page[i] / 2 + noise[i] % 5);
        }
        for (int pass = 0; pass < 2; ++pass) { // the page twice, with a reset between
            // The reference is new for each pass but the chain is kept: the second pass matches
            // only if Reset took the chain back to the start of a page.
            DiffusionReference ref(c.pixel);
            std::size_t at = 0;
            for (std::size_t i = 0; at < c.lines; ++i) {
                // The sizes are taken in turn and the last is cut to what is left: ten lines in
                // blocks of 3 and 4 become 3, 4 and 3. With nine pixels a line these blocks have
                // 27 or 36 pixels, and each loses its odd bits, 3 or 4.
                std::size_t n = std::min(c.blockLines[i % c.blockLines.size()], c.lines - at);
                Bytes block(page.begin() + static_cast<std::ptrdiff_t>(at * c.pixel),
                            page.begin() + static_cast<std::ptrdiff_t>((at + n) * c.pixel));
                EXPECT_EQ(run.Block(block), Pack(ref.Block(block)))
                    << "pixel " << c.pixel << " block at line " << at << " pass " << pass;
                at += n;
            }
            ASSERT_TRUE(run.chain.Reset());
        }
    }
}

// ---- refusals ------------------------------------------------------------

TEST(BilevelStages, NoPixelsOrNoMemoryAreRefused) {
    CImageProcess_Parameter_G8ToHalftone halftone0 = HalftoneRecord(0, 0);
    CImageProcess_Parameter_Pixel diffusion0{0};
    for (auto [id, rec] : {std::pair<u32, const void*>{kStageG8ToHalftone, &halftone0},
                           std::pair<u32, const void*>{kStageG8ToErrorDiffusion, &diffusion0}}) {
        Chain run(id, rec);
        EXPECT_FALSE(run.built) << id;
        EXPECT_EQ(run.chain.lLastError, TL_STATUS_PARAMETER_ERROR) << id;
    }

    CImageProcess_Parameter_G8ToHalftone halftone = HalftoneRecord(8, 0);
    CImageProcess_Parameter_Pixel diffusion{1000};
    struct {
        const char* what;
        u32 id;
        const void* rec;
        // The allocation to fail is picked by its size, so the sizes must match what the stage
        // asks for. For 1000 pixels the error rows are 2045 entries of two bytes, 4090 bytes.
        std::size_t size;
    } cases[] = {
        {"halftone state", kStageG8ToHalftone, &halftone, sizeof(CImageProcess_HalftoneWork)},
        {"diffusion state", kStageG8ToErrorDiffusion, &diffusion, sizeof(CImageProcess_ErrorDiffusionWork)},
        {"diffusion error rows", kStageG8ToErrorDiffusion, &diffusion, (2 * 1000 + 45) * sizeof(i16)},
    };
    for (const auto& c : cases) {
        failalloc::FailAllocationsOf(c.size);
        Chain run(c.id, c.rec);
        failalloc::Disarm();
        EXPECT_EQ(failalloc::Failures(), 1) << c.what;
        EXPECT_FALSE(run.built) << c.what;
        EXPECT_EQ(run.chain.lLastError, TL_STATUS_NO_MEMORY) << c.what;
    }
}

} // namespace
