// The stages that change how pixels are coded: widening to 16 bits, colour
// to grey, the two YCC layouts, the software gamma and the colour-plane
// split. Expected outputs come from the conversion formulas written out here
// on their own, over small images.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "CImageProcess.h"
#include "CImageProcess_Parameter.h"
#include "StageColorToGray.h"
#include "StageK5YCC.h"
#include "StageTrestleYCC422.h"
#include "device/FailingAllocator.h"
#include "stage_test_run.h"
#include "tlstatus.h"

namespace {

using stagetest::Bytes;
using stagetest::Chain;
using stagetest::RandomBytes;

// ---- colour to grey ------------------------------------------------------

struct GreyCase {
    const char* what;
    double r, g, b;
    // 0 takes the weighted sum; 1 to 3 copy that byte of the pixel and leave the weights unused.
    u8 filter;
};

u8 ReferenceGrey(const GreyCase& c, const u8* px) {
    if (c.filter != 0) {
        return px[c.filter - 1];
    }
    // The weights become whole ten-thousandths, cut off rather than rounded: 0.212671 gives 2126.
    // Their product with 10000 must fit 32 bits, as it does for the largest one here, 300000, with
    // 3000000000.
    const u32 wr = static_cast<u32>(c.r * 10000.0);
    const u32 wg = static_cast<u32>(c.g * 10000.0);
    const u32 wb = static_cast<u32>(c.b * 10000.0);
    // The products and the sum are unsigned 32-bit values that wrap at 2^32, which the case with
    // the huge weights relies on; a wider type here would give other greys. The cast at the end
    // keeps the low byte.
    u32 sum = px[0] * wr;
    sum += px[1] * wg;
    sum += px[2] * wb;
    return static_cast<u8>(sum / 10000u);
}

TEST(ConversionStages, WideningWritesEveryByteAsA16BitSample) {
    const Bytes in = {0x00, 0x7F, 0x80, 0xFF, 0x12, 0x34, 0x01};
    for (u32 id : {kStageC24ToC48, kStageG8ToG16}) {
        CImageProcess_Parameter_Pixel rec{2};
        Chain run(id, &rec);
        ASSERT_TRUE(run.built);
        Bytes out = run.Block(in);
        ASSERT_EQ(out.size(), 2 * in.size()) << id;
        for (std::size_t i = 0; i < in.size(); ++i) {
            // Both bytes of a sample must be equal: 0x12 becomes 0x1212, which is 0x12 x 257, so
            // 0xFF reaches 0xFFFF. The seven input bytes are no whole number of colour pixels or
            // of lines, and still each one is widened.
            EXPECT_EQ(out[2 * i] << 8 | out[2 * i + 1], in[i] * 257) << id << " at " << i;
        }
    }
}

TEST(ConversionStages, StandardWeightsMakeWhite254AndBlack0) {
    const Bytes in = {255, 255, 255, 0, 0, 0};
    CImageProcess_Parameter_ColorToGray rec{2, 0.212671, 0.71516, 0.072169, 0};
    Chain g8(kStageC24ToG8, &rec);
    Chain g16(kStageC24ToG16, &rec);
    // The cut weights 2126, 7151 and 721 add up to 9998, so white is 255 x 9998 / 10000 = 254.
    EXPECT_EQ(g8.Block(in), (Bytes{254, 0}));
    EXPECT_EQ(g16.Block(in), (Bytes{254, 254, 0, 0}));
}

TEST(ConversionStages, ColourToGreyFollowsWeightsOrFilter) {
    // With a filter the weights of 0.3 must not matter: they would make white 229, while each of
    // the three filters gives 255.
    const GreyCase cases[] = {
        {"standard weights", 0.212671, 0.71516, 0.072169, 0},
        {"first byte", 0.3, 0.3, 0.3, 1},
        {"second byte", 0.3, 0.3, 0.3, 2},
        {"third byte", 0.3, 0.3, 0.3, 3},
        // 9999.9 truncates to 9999: white gives 254, not 255.
        {"weights truncated", 0.99999, 0.0, 0.0, 0},
        // Sums beyond 32 bits wrap before the division.
        {"sum wraps", 100000.0, 200000.0, 300000.0, 0},
    };
    Bytes in = RandomBytes(3 * 9, 7);
    in[0] = in[1] = in[2] = 255; // a white pixel first
    in.push_back(9);             // and two bytes that are no whole pixel
    in.push_back(9);
    for (const GreyCase& c : cases) {
        CImageProcess_Parameter_ColorToGray rec{9, c.r, c.g, c.b, c.filter};
        Chain g8(kStageC24ToG8, &rec);
        Chain g16(kStageC24ToG16, &rec);
        ASSERT_TRUE(g8.built && g16.built) << c.what;
        Bytes expected8, expected16;
        for (std::size_t p = 0; p < 9; ++p) {
            u8 g = ReferenceGrey(c, &in[3 * p]);
            expected8.push_back(g);
            expected16.push_back(g);
            expected16.push_back(g);
        }
        EXPECT_EQ(g8.Block(in), expected8) << c.what;
        EXPECT_EQ(g16.Block(in), expected16) << c.what;
    }
}

TEST(ConversionStages, ColourFilterBeyondTheThirdByteIsRefused) {
    // By the rule that filter n copies byte n - 1, 4 would point past the pixel. It is refused
    // when the chain is built, before any data comes.
    CImageProcess_Parameter_ColorToGray rec{4, 0.3, 0.3, 0.3, 4};
    for (u32 id : {kStageC24ToG8, kStageC24ToG16}) {
        Chain run(id, &rec);
        EXPECT_FALSE(run.built);
        EXPECT_EQ(run.chain.lLastError, TL_STATUS_PARAMETER_ERROR);
    }
}

// ---- YCC to colour -----------------------------------------------------

struct Coefficients {
    // All are scaled by 2000: c0 takes Cr to red, c2 Cr to green, c3 Cb to green and c5 Cb to
    // blue.
    i64 c0, c2, c3, c5;
};

// The coefficients of the standard weights 0.299, 0.587, 0.114.
constexpr Coefficients kStandard = {2804, -1428, -688, 3544};

Coefficients FromWeights(double kr, double kg, double kb) {
    // The products are cut towards zero, which turns -1428.27 into -1428. The green weight is a
    // divisor and must not be 0.
    return {static_cast<i64>((2 - 2 * kr) * 2000), static_cast<i64>(((kr - kr * kr) * -2 / kg) * 2000),
            static_cast<i64>(((kb - kb * kb) * -2 / kg) * 2000), static_cast<i64>((2 - 2 * kb) * 2000)};
}

int Clamp(i64 v) {
    return v < 0 ? 0 : (v > 255 ? 255 : static_cast<int>(v));
}

// R, G, B of one pixel before the gamma; unclamped when raw.
void ReferenceColour(const Coefficients& k, int y, int cr, int cb, i64 out[3]) {
    // The luma goes in before the division, because the cut then falls on the whole sum: luma 200
    // with Cr 127 gives (400000 - 2804) / 2000 = 198, while adding the cut quotient -1 to 200
    // would give 199.
    out[0] = (2000 * y + k.c0 * (cr - 128)) / 2000;
    out[1] = (2000 * y + k.c2 * (cr - 128) + k.c3 * (cb - 128)) / 2000;
    out[2] = (2000 * y + k.c5 * (cb - 128)) / 2000;
}

CImageProcess_Parameter_YCCToC24 YCCRecord(u32 pixel, bool gamma) {
    CImageProcess_Parameter_YCCToC24 rec{};
    rec.Pixel = pixel;
    rec.fYCCRPart = 0.299;
    rec.fYCCGPart = 0.587;
    rec.fYCCBPart = 0.114;
    rec.blApplyGamma = gamma ? 1 : 0;
    for (int v = 0; v < 256; ++v) {
        rec.bGammaTable[0][v] = 0x5A; // never used
        // The three colour tables differ, so that a channel sent through another one's table
        // shows. Gamma reads them at channel + 1.
        rec.bGammaTable[1][v] = static_cast<u8>(255 - v);
        rec.bGammaTable[2][v] = static_cast<u8>(v / 2);
        rec.bGammaTable[3][v] = static_cast<u8>(v ^ 0x33);
    }
    return rec;
}

u8 Gamma(const CImageProcess_Parameter_YCCToC24& rec, int channel, int v) {
    // v indexes a table of 256 entries, so the callers clamp the colour first.
    return rec.blApplyGamma != 0 ? rec.bGammaTable[channel + 1][v] : static_cast<u8>(v);
}

TEST(ConversionStages, K5YCCGroupsOfTheDocumentedValues) {
    CImageProcess_Parameter_YCCToC24 rec = YCCRecord(2, false);
    Chain run(kStageK5YCCToC24, &rec);
    ASSERT_TRUE(run.built);
    // Four lumas of 200 with neutral chroma: four grey pixels.
    EXPECT_EQ(run.Block({200, 200, 200, 200, 128, 128}), Bytes(12, 200));
    // Cr 255: red 200 + 2804 x 127 / 2000 = 378 is clamped.
    Bytes out = run.Block({200, 200, 200, 200, 255, 128});
    ASSERT_EQ(out.size(), 12u);
    i64 want[3];
    // Red and blue are checked against plain numbers, green is worked out: (400000 - 1428 x 127) /
    // 2000 = 109. Cb is neutral, so blue stays at the luma.
    ReferenceColour(kStandard, 200, 255, 128, want);
    for (int p = 0; p < 4; ++p) {
        EXPECT_EQ(out[3 * p], 255);
        EXPECT_EQ(out[3 * p + 1], Clamp(want[1]));
        EXPECT_EQ(out[3 * p + 2], 200);
    }
    // Luma 0, Cr 255: 2804 x 127 / 2000 = 178.05 (a coefficient of 2803
    // would give 177).
    out = run.Block({0, 0, 0, 0, 255, 128});
    EXPECT_EQ(out[0], 178);
}

TEST(ConversionStages, K5YCCPlacesTheFourLumasOfAGroupAndAppliesTheGammaTables) {
    for (bool gamma : {false, true}) {
        const u32 pixel = 4; // two groups per line pair
        CImageProcess_Parameter_YCCToC24 rec = YCCRecord(pixel, gamma);
        Chain run(kStageK5YCCToC24, &rec);
        ASSERT_TRUE(run.built);
        // Two line pairs, then one line's worth that makes no pair.
        Bytes in = RandomBytes(2 * 12 + 6, gamma ? 3 : 4);
        Bytes out = run.Block(in);
        // A line pair of four pixels takes two groups of six bytes. The last six bytes are half a
        // pair and give no output, which leaves two pairs: four lines of twelve bytes, 48.
        ASSERT_EQ(out.size(), 2u * 2 * 3 * pixel);
        for (std::size_t p = 0; p < 2; ++p) {
            for (std::size_t g = 0; g < 2; ++g) {
                const u8* grp = &in[p * 12 + g * 6];
                // Y0 top-left, Y1 bottom-left, Y2 top-right, Y3 bottom-right.
                const std::size_t line[4] = {2 * p, 2 * p + 1, 2 * p, 2 * p + 1};
                const std::size_t col[4] = {2 * g, 2 * g, 2 * g + 1, 2 * g + 1};
                for (int i = 0; i < 4; ++i) {
                    i64 want[3];
                    ReferenceColour(kStandard, grp[i], grp[4], grp[5], want);
                    const u8* px = &out[line[i] * 3 * pixel + col[i] * 3];
                    for (int ch = 0; ch < 3; ++ch) {
                        EXPECT_EQ(px[ch], Gamma(rec, ch, Clamp(want[ch])))
                            << "gamma " << gamma << " pair " << p << " group " << g << " luma " << i;
                    }
                }
            }
        }
    }
}

TEST(ConversionStages, K5YCCOddLineWidthWritesItsLastPixelBlack) {
    CImageProcess_Parameter_YCCToC24 rec = YCCRecord(3, false);
    Chain run(kStageK5YCCToC24, &rec);
    Bytes out = run.Block({10, 20, 30, 40, 128, 128});
    // One group covers two of the three columns. Its lumas run down before they run across, so the
    // upper line is 10, 30 and the lower 20, 40; the column without a group is filled with 0.
    EXPECT_EQ(out, (Bytes{10, 10, 10, 30, 30, 30, 0, 0, 0, 20, 20, 20, 40, 40, 40, 0, 0, 0}));
}

// ---- colour to the K5 YCC layout -------------------------------------------

// Y, Cr, Cb of one pixel.
void ReferenceYCrCb(double kr, double kg, double kb, int r, int g, int b, int out[3]) {
    const double y = kr * r + kg * g + kb * b;
    out[0] = y > 255 ? 255 : (y < 0 ? 0 : static_cast<int>(std::trunc(y)));
    // Cr and Cb are worked out from the luma before it is cut and clamped. The 128 is taken away,
    // not added: a grey pixel comes out near -128, and the cast to u8 in the test turns that into
    // about 128.
    out[1] = static_cast<int>(std::trunc((r - y) / (2 - 2 * kr) - 128));
    out[2] = static_cast<int>(std::trunc((b - y) / (2 - 2 * kb) - 128));
}

TEST(ConversionStages, ColourToK5YCCCodesPairsOfLinesIn2x2Blocks) {
    const u32 pixel = 5; // the odd last column is dropped
    CImageProcess_Parameter_C24ToK5YCC rec{pixel, 0.299, 0.587, 0.114};
    Chain run(kStageC24ToK5YCC, &rec);
    ASSERT_TRUE(run.built);
    const std::size_t line = 3 * pixel;
    Bytes in = RandomBytes(5 * line, 11); // the odd last line is dropped
    Bytes out = run.Block(in);
    ASSERT_EQ(out.size(), 2u * 2 * 6);
    for (std::size_t p = 0; p < 2; ++p) {
        for (std::size_t g = 0; g < 2; ++g) {
            // The pixels are taken column by column, upper before lower, which is the order of the
            // lumas in a group. Two groups cover four of the five columns, so column 4 is not
            // read.
            const u8* px[4] = {&in[2 * p * line + 6 * g], &in[(2 * p + 1) * line + 6 * g],
                               &in[2 * p * line + 6 * g + 3], &in[(2 * p + 1) * line + 6 * g + 3]};
            int crSum = 0, cbSum = 0;
            const u8* grp = &out[(p * 2 + g) * 6];
            for (int i = 0; i < 4; ++i) {
                int ycc[3];
                ReferenceYCrCb(0.299, 0.587, 0.114, px[i][0], px[i][1], px[i][2], ycc);
                EXPECT_EQ(grp[i], static_cast<u8>(ycc[0])) << p << " " << g << " " << i;
                crSum += ycc[1];
                cbSum += ycc[2];
            }
            // The values are averaged before the cast, not after. With -127, -128, -128 and -128
            // the sum of -511 gives -127, stored as 129; the same values cast first, 129 and three
            // times 128, would average to 128.
            EXPECT_EQ(grp[4], static_cast<u8>(crSum / 4)) << p << " " << g;
            EXPECT_EQ(grp[5], static_cast<u8>(cbSum / 4)) << p << " " << g;
        }
    }
}

TEST(ConversionStages, ColourThroughK5YCCAndBackKeepsFlatBlocks) {
    const u32 pixel = 6;
    CImageProcess_Parameter_C24ToK5YCC code{pixel, 0.299, 0.587, 0.114};
    CImageProcess_Parameter_YCCToC24 decode = YCCRecord(pixel, false);
    // The first stage's output is the second one's input, so both records must have the same width
    // and the same weights.
    Chain run({{kStageC24ToK5YCC, &code}, {kStageK5YCCToC24, &decode}});
    ASSERT_TRUE(run.built);
    // Each 2x2 block one colour, away from the ends of the range.
    Bytes in(4 * 3 * pixel);
    Bytes noise = RandomBytes(3 * 6, 5);
    for (std::size_t l = 0; l < 4; ++l) {
        for (std::size_t x = 0; x < pixel; ++x) {
            for (std::size_t c = 0; c < 3; ++c) {
                std::size_t block = (l / 2) * 3 + x / 2;
                in[(l * pixel + x) * 3 + c] = static_cast<u8>(40 + noise[block * 3 + c] * 170 / 255);
            }
        }
    }
    Bytes out = run.Block(in);
    ASSERT_EQ(out.size(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Both directions cut off fractions, so the colours come back only nearly. With one colour
        // to a block the four pixels lose nothing by sharing their chroma; a mixed block could
        // stray much further.
        EXPECT_LE(std::abs(out[i] - in[i]), 3) << "byte " << i;
    }
}

// ---- Trestle YCC 4:2:2 ---------------------------------------------------

TEST(ConversionStages, TrestleYCC422MakesTwoColourLinesOfFourRows) {
    struct {
        const char* what;
        double kr, kg, kb;
        bool gamma;
    } cases[] = {
        {"standard weights", 0.299, 0.587, 0.114, false},
        {"standard weights and gamma", 0.299, 0.587, 0.114, true},
        {"other weights", 0.2126, 0.7152, 0.0722, false},
        // A tiny green weight drives the green values far beyond the
        // table; they are clamped like any other.
        {"odd weights", 0.299, 0.01, 0.114, true},
    };
    const u32 pixel = 5;
    for (const auto& c : cases) {
        CImageProcess_Parameter_YCCToC24 rec = YCCRecord(pixel, c.gamma);
        rec.fYCCRPart = c.kr;
        rec.fYCCGPart = c.kg;
        rec.fYCCBPart = c.kb;
        Chain run(kStageTrestleYCC422ToC24, &rec);
        ASSERT_TRUE(run.built) << c.what;
        Bytes in = RandomBytes(2 * 4 * pixel + 3 * pixel, 21); // two groups, then three rows
        Bytes out = run.Block(in);
        // Each group of four rows gives two lines of three bytes a pixel. The three rows at the
        // end are no whole group and give nothing.
        ASSERT_EQ(out.size(), 2u * 6 * pixel) << c.what;
        // The coefficients come from the case's own weights. With the green weight of 0.01, c2 is
        // -83839, and a Cr of 255 pulls green down by more than 5300.
        const Coefficients k = FromWeights(c.kr, c.kg, c.kb);
        for (std::size_t gi = 0; gi < 2; ++gi) {
            const u8* rows = &in[gi * 4 * pixel];
            for (std::size_t line = 0; line < 2; ++line) {
                for (std::size_t x = 0; x < pixel; ++x) {
                    i64 want[3];
                    // Rows 0 and 1 of a group hold the lumas of its two lines, row 2 Cb and row 3
                    // Cr, and both lines share the chroma rows. ReferenceColour takes Cr first, so
                    // row 3 is passed before row 2.
                    ReferenceColour(k, rows[line * pixel + x], rows[3 * pixel + x], rows[2 * pixel + x],
                                    want);
                    const u8* px = &out[(2 * gi + line) * 3 * pixel + 3 * x];
                    for (int ch = 0; ch < 3; ++ch) {
                        EXPECT_EQ(px[ch], Gamma(rec, ch, Clamp(want[ch])))
                            << c.what << " group " << gi << " line " << line << " x " << x;
                    }
                }
            }
        }
    }
}

TEST(ConversionStages, TrestleYCC422WithZeroGammaTablesIsBlack) {
    CImageProcess_Parameter_YCCToC24 rec = YCCRecord(4, true);
    for (auto& table : rec.bGammaTable) {
        for (auto& v : table) {
            v = 0;
        }
    }
    Chain run(kStageTrestleYCC422ToC24, &rec);
    // Sixteen bytes are one group of four-pixel rows and give two lines of twelve bytes. All are 0
    // whatever the input, since the tables are applied last.
    EXPECT_EQ(run.Block(RandomBytes(16, 2)), Bytes(24, 0));
}

TEST(ConversionStages, TrestleTrueGrayKeepsTheLumaRows) {
    for (bool gamma : {false, true}) {
        const u32 pixel = 3;
        CImageProcess_Parameter_TrueGray rec{};
        rec.Pixel = pixel;
        rec.blApplyGamma = gamma ? 1 : 0;
        for (int v = 0; v < 256; ++v) {
            rec.bGammaTable[v] = static_cast<u8>(255 - v);
        }
        Chain run(kStageTrestleYCC422ToTrueGray, &rec);
        ASSERT_TRUE(run.built);
        Bytes in = RandomBytes(2 * 4 * pixel + 2, 9);
        Bytes expected;
        for (std::size_t gi = 0; gi < 2; ++gi) {
            // The first two rows of a group are expected and the other two skipped, so the output
            // is half the size of the whole groups. The two bytes after the second group leave no
            // output.
            for (std::size_t i = 0; i < 2 * pixel; ++i) {
                u8 b = in[gi * 4 * pixel + i];
                expected.push_back(gamma ? static_cast<u8>(255 - b) : b);
            }
        }
        EXPECT_EQ(run.Block(in), expected) << "gamma " << gamma;
    }
}

// ---- software gamma and colour planes -------------------------------------

TEST(ConversionStages, SoftwareGammaMapsEachBytePositionThroughItsTable) {
    for (u32 samples : {1u, 3u, 4u}) {
        CImageProcess_Parameter_SWGamma rec{};
        rec.dwSamplesPerPixel = samples;
        rec.dwPixelsPerLine = 2;
        for (int v = 0; v < 256; ++v) {
            rec.bGammaTable[0][v] = static_cast<u8>(255 - v);
            rec.bGammaTable[1][v] = static_cast<u8>(v / 3);
            rec.bGammaTable[2][v] = static_cast<u8>(v ^ 0x0F);
        }
        Chain run(kStageSWGamma, &rec);
        ASSERT_TRUE(run.built);
        const std::size_t line = 2 * samples;
        Bytes in = RandomBytes(2 * line + samples, 13); // half a line left over
        Bytes expected(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(2 * line));
        for (std::size_t i = 0; i < expected.size(); ++i) {
            std::size_t j = i % samples;
            // There are tables for three byte positions; the fourth byte of a four-byte pixel
            // stays as the copy above has it. With one byte a pixel only table 0 is used.
            if (j < 3) {
                expected[i] = rec.bGammaTable[j][in[i]];
            }
        }
        EXPECT_EQ(run.Block(in), expected) << samples << " bytes a pixel";
    }
}

TEST(ConversionStages, BackgroundColourUnpackSplitsEachLineIntoThreePlanes) {
    CImageProcess_Parameter_Pixel two{2};
    Chain small(kStageBackgroundColorUnpack, &two);
    EXPECT_EQ(small.Block({'R', 'G', 'B', 'r', 'g', 'b'}), (Bytes{'R', 'r', 'G', 'g', 'B', 'b'}));

    CImageProcess_Parameter_Pixel rec{3};
    Chain run(kStageBackgroundColorUnpack, &rec);
    Bytes in = RandomBytes(2 * 9 + 4, 17);
    Bytes expected;
    for (std::size_t l = 0; l < 2; ++l) {
        for (std::size_t plane = 0; plane < 3; ++plane) {
            for (std::size_t x = 0; x < 3; ++x) {
                expected.push_back(in[l * 9 + 3 * x + plane]);
            }
        }
    }
    EXPECT_EQ(run.Block(in), expected);
}

// ---- refusals ------------------------------------------------------------

TEST(ConversionStages, LineSizesTheStagesCannotDivideByAreRefused) {
    CImageProcess_Parameter_Pixel pixel0{0};
    CImageProcess_Parameter_YCCToC24 ycc0 = YCCRecord(0, false);
    CImageProcess_Parameter_YCCToC24 ycc1 = YCCRecord(1, false);
    CImageProcess_Parameter_C24ToK5YCC k5{0, 0.299, 0.587, 0.114};
    CImageProcess_Parameter_TrueGray gray0{};
    // Each of the two gamma records lacks one factor of the line size, samples x pixels, so the
    // product is 0 in both.
    CImageProcess_Parameter_SWGamma noSamples{};
    noSamples.dwPixelsPerLine = 10;
    CImageProcess_Parameter_SWGamma noPixels{};
    noPixels.dwSamplesPerPixel = 3;
    struct {
        const char* what;
        u32 id;
        const void* rec;
    } cases[] = {
        {"K5 YCC, no pixels", kStageK5YCCToC24, &ycc0},
        {"K5 YCC, one pixel (no whole group)", kStageK5YCCToC24, &ycc1},
        {"colour to K5 YCC", kStageC24ToK5YCC, &k5},
        {"Trestle to colour", kStageTrestleYCC422ToC24, &ycc0},
        {"Trestle to grey", kStageTrestleYCC422ToTrueGray, &gray0},
        {"gamma, no bytes a pixel", kStageSWGamma, &noSamples},
        {"gamma, no pixels", kStageSWGamma, &noPixels},
        {"colour planes", kStageBackgroundColorUnpack, &pixel0},
    };
    for (const auto& c : cases) {
        Chain run(c.id, c.rec);
        EXPECT_FALSE(run.built) << c.what;
        EXPECT_EQ(run.chain.lLastError, TL_STATUS_PARAMETER_ERROR) << c.what;
    }
}

TEST(ConversionStages, StateThatCannotBeHadFailsTheChainWithTheStagesCode) {
    CImageProcess_Parameter_ColorToGray grey{4, 0.3, 0.3, 0.3, 0};
    CImageProcess_Parameter_YCCToC24 ycc = YCCRecord(4, false);
    struct {
        const char* what;
        u32 id;
        const void* rec;
        std::size_t workSize;
        // The code depends on the stage: the two grey ones report TL_STATUS_NO_MEMORY, the two YCC
        // ones 123. A caller cannot test for one code alone.
        i32 code;
    } cases[] = {
        {"colour to grey 8", kStageC24ToG8, &grey, sizeof(CImageProcess_ColorToGrayWork),
         TL_STATUS_NO_MEMORY},
        {"colour to grey 16", kStageC24ToG16, &grey, sizeof(CImageProcess_ColorToGrayWork),
         TL_STATUS_NO_MEMORY},
        {"K5 YCC", kStageK5YCCToC24, &ycc, sizeof(CImageProcess_YCCCoefficients), 123},
        {"Trestle YCC", kStageTrestleYCC422ToC24, &ycc, sizeof(CImageProcess_TrestleYCCWork), 123},
    };
    for (const auto& c : cases) {
        // The failure is armed by size and only while the chain is built. The count of 1 below
        // ties the refusal to the stage's state and shows that the size was really asked for.
        failalloc::FailAllocationsOf(c.workSize);
        Chain run(c.id, c.rec);
        failalloc::Disarm();
        EXPECT_EQ(failalloc::Failures(), 1) << c.what;
        EXPECT_FALSE(run.built) << c.what;
        EXPECT_EQ(run.chain.lLastError, c.code) << c.what;
    }
}

} // namespace
