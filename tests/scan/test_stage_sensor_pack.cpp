// The sensor stages of the driver's table: colour planes to pixels and the
// two contact-sensor layouts, with the expected lines worked out here pixel
// by pixel from the sensors' layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "StageSensorPack.h"
#include "device/FailingAllocator.h"
#include "stage_test_util.h"
#include "tlstatus.h"

using namespace stagetest;

namespace {

CImageProcess_Parameter_TrestleCisPack Trestle(u32 resolution, u32 size, u32 left, u32 pixels, bool reverse) {
    return {resolution, size, left, pixels, static_cast<u8>(reverse ? 1 : 0)};
}

// The raw pixel (3k + s) of a Trestle line for rearranged pixel t: sections
// one after the other, section s holding its N/3 pixels.
u32 TrestleRawPixel(u32 n, u32 t, bool reverse) {
    // Mirroring happens before the section lookup, so a cut's left edge counts from the start of
    // the reversed line: with n = 2580, t = 0 becomes 2579.
    if (reverse) {
        t = n - 1 - t;
    }
    const u32 third = n / 3;
    // The raw line interleaves the three sections pixel by pixel, so the quotient picks the
    // section and the remainder the place in it. For n = 2580 a section holds 860 pixels, and t =
    // 861 gives 3 × 1 + 1 = raw pixel 4.
    return 3 * (t % third) + t / third;
}

// Starts from a zeroed record, so no cuts, no reversal and the sections in the order 0 to 3; the
// tests then set just the fields they are about.
CImageProcess_Parameter_VM6100RgbCisPack Vm(u32 s, u32 b, u32 left, u32 pixels) {
    CImageProcess_Parameter_VM6100RgbCisPack p{};
    p.dwPixelsPerSection = s;
    p.dwBytesPerPixel = b;
    p.dwLeft = left;
    p.dwPixels = pixels;
    p.bSectionOrder[0] = 0;
    p.bSectionOrder[1] = 1;
    p.bSectionOrder[2] = 2;
    p.bSectionOrder[3] = 3;
    return p;
}

// The (section, pixel) pairs of a four-section line in output order.
std::vector<std::pair<u32, u32>> VmPixels(const CImageProcess_Parameter_VM6100RgbCisPack& p) {
    // Indexed by section number, not by place in the output, so a section keeps its own cuts
    // wherever the order moves it.
    const u8 cuts[4][2] = {{p.bCutSection0Left, p.bCutSection0Right},
                           {p.bCutSection1Left, p.bCutSection1Right},
                           {p.bCutSection2Left, p.bCutSection2Right},
                           {p.bCutSection3Left, p.bCutSection3Right}};
    std::vector<std::pair<u32, u32>> order;
    for (u32 place = 0; place < 4; ++place) {
        u32 s = p.blNotReorderSection ? place : p.bSectionOrder[place];
        u32 from = p.blNotCutUnUsedPixels ? 0 : cuts[s][0];
        u32 to = p.dwPixelsPerSection - (p.blNotCutUnUsedPixels ? 0 : cuts[s][1]);
        for (u32 j = from; j < to; ++j) {
            order.emplace_back(s, j);
        }
    }
    // Reversal comes last, over the cut and reordered pixels, so dwLeft and dwPixels select from
    // the line as already reversed.
    if (p.blReverse) {
        std::reverse(order.begin(), order.end());
    }
    return order;
}

// Builds the output one raw line at a time: the window of dwPixels pixels from dwLeft is looked up
// in the pixel order, and each pixel's bytes are gathered from their planes. A rest shorter than a
// raw line is ignored by the division.
Bytes VmExpected(const CImageProcess_Parameter_VM6100RgbCisPack& p, const Bytes& raw) {
    const u32 s = p.dwPixelsPerSection, b = p.dwBytesPerPixel, rawLine = 4 * s * b;
    const auto order = VmPixels(p);
    Bytes out;
    for (std::size_t k = 0; k < raw.size() / rawLine; ++k) {
        for (u32 i = p.dwLeft; i < p.dwLeft + p.dwPixels; ++i) {
            for (u32 n = 0; n < b; ++n) {
                if (i < order.size()) {
                    auto [section, j] = order[i];
                    // A raw line is b planes of 4 × s bytes, one for each byte of a pixel, and
                    // within a plane the four sections alternate byte by byte. With s = 5, byte 1
                    // of pixel 1 in section 3 lies at 20 + 4 + 3 = 27.
                    out.push_back(raw[k * rawLine + n * 4 * s + 4 * j + section]);
                } else {
                    // Window positions past the last valid pixel still give b bytes each, so the
                    // output line length depends on dwPixels alone.
                    out.push_back(0xFF);
                }
            }
        }
    }
    return out;
}

} // namespace

TEST(ZE417ColorPackStage, PlanesBecomePixels) {
    auto chain = Build(kStageZE417ColorPack, CImageProcess_Parameter_Pixel{4});
    ASSERT_NE(chain, nullptr);
    Bytes page = Pattern(12 * 3);
    Bytes expected;
    for (int k = 0; k < 3; ++k) {
        for (int x = 0; x < 4; ++x) {
            for (int plane = 0; plane < 3; ++plane) {
                // A 12-byte line is three planes of 4 bytes: pixel 1 takes bytes 1, 5 and 9.
                expected.push_back(page[k * 12 + plane * 4 + x]);
            }
        }
    }
    for (std::size_t block : {1u, 3u}) {
        EXPECT_EQ(RunPage(*chain, page, 12, block), expected);
    }
}

TEST(TrestleCisPackStage, SectionsOneAfterTheOther) {
    struct Case {
        u32 resolution;
        u32 size;
        u32 left;
        u32 pixels;
        bool reverse;
    };
    // The windows at 1700 and 855 each cross a section boundary: at 600 the sections are 1720
    // pixels long, and at 200, reversed, t runs from 1724 down to 1715 across 1720.
    const Case cases[] = {{300, 1, 0, 2580, false},
                          {600, 2, 1700, 40, false},
                          {600, 3, 0, 5160, true},
                          {200, 2, 855, 10, true}};
    for (const Case& c : cases) {
        // Resolution 200 uses the same 2580-pixel raw line as 300.
        const u32 n = c.resolution == 600 ? 5160 : 2580;
        auto chain = Build(kStageTrestleCisPack, Trestle(c.resolution, c.size, c.left, c.pixels, c.reverse));
        ASSERT_NE(chain, nullptr);
        const std::size_t raw = n * c.size;
        Bytes page = Pattern(raw * 2, c.size);
        Bytes expected;
        for (int k = 0; k < 2; ++k) {
            for (u32 t = c.left; t < c.left + c.pixels; ++t) {
                u32 pixel = TrestleRawPixel(n, t, c.reverse);
                for (u32 b = 0; b < c.size; ++b) {
                    expected.push_back(page[k * raw + pixel * c.size + b]);
                }
            }
        }
        EXPECT_EQ(RunPage(*chain, page, raw, 1), expected) << c.resolution << " " << c.left;
    }
}

TEST(TrestleCisPackStage, ReversedFirstPixelIsTheLastRawPixel) {
    // 300 dpi: 2580 raw pixels; reversed, the first kept pixel is raw pixel
    // 3 × 859 + 2.
    auto chain = Build(kStageTrestleCisPack, Trestle(300, 1, 0, 1, true));
    ASSERT_NE(chain, nullptr);
    Bytes raw(2580, 0);
    raw[3 * 859 + 2] = 0x5A;
    EXPECT_EQ(RunPage(*chain, raw, 2580, 1), Bytes{0x5A});
}

TEST(VM6100RgbCisPackStage, ReordersCutsAndReversesSections) {
    auto plain = Vm(5, 2, 0, 20);
    plain.blNotReorderSection = 1;
    plain.blNotCutUnUsedPixels = 1;
    // The cuts leave 4, 3, 5 and 3 pixels of sections 0 to 3, 15 in all, so the window of pixels 1
    // to 12 needs no filling.
    auto cut = Vm(5, 2, 1, 12);
    cut.bCutSection0Left = 1;
    cut.bCutSection1Right = 2;
    cut.bCutSection3Left = 1;
    cut.bCutSection3Right = 1;
    cut.bSectionOrder[0] = 3;
    cut.bSectionOrder[1] = 0;
    cut.bSectionOrder[2] = 2;
    cut.bSectionOrder[3] = 1;
    auto reversed = cut;
    reversed.blReverse = 1;
    reversed.dwLeft = 0;
    reversed.dwPixels = 20; // 15 valid pixels, then 0xFF
    auto beyond = cut;
    beyond.dwLeft = 15; // the first pixel past the valid ones
    beyond.dwPixels = 3;
    for (const auto& p : {plain, cut, reversed, beyond}) {
        auto chain = Build(kStageVM6100RgbCisPack, p);
        ASSERT_NE(chain, nullptr);
        // 4 sections × 5 pixels × 2 bytes make a 40-byte raw line; three lines in blocks of two
        // leave a shorter last block.
        Bytes page = Pattern(40 * 3, p.dwLeft + 1);
        Bytes expected = VmExpected(p, page);
        EXPECT_EQ(RunPage(*chain, page, 40, 2), expected) << p.dwLeft << " " << int(p.blReverse);
        if (p.dwLeft == 15) {
            // Checks the helper itself: 3 lines of 3 pixels of 2 bytes, all filler, since the
            // window starts just past the 15 valid pixels.
            EXPECT_EQ(expected, Bytes(3 * 3 * 2, 0xFF));
        }
    }
}

TEST(SensorStages, RecordsBeyondTheirLinesAreRefused) {
    struct Case {
        const char* name;
        u32 id;
        const void* record;
    };
    auto tooLong = Trestle(600, 13, 0, 1, false); // 67080 raw bytes
    // 2500 + 81 = 2581, one pixel more than the 2580 of the line.
    auto pastEnd = Trestle(300, 1, 2500, 81, false);
    auto noBytes = Trestle(300, 0, 0, 1, false);
    auto vmLong = Vm(8193, 2, 0, 1); // 65544 raw bytes
    auto vmCuts = Vm(5, 1, 0, 1);
    // 3 + 3 cut pixels exceed the section's 5, though either cut alone would fit.
    vmCuts.bCutSection2Left = 3;
    vmCuts.bCutSection2Right = 3;
    auto vmOrder = Vm(5, 1, 0, 1);
    vmOrder.bSectionOrder[1] = 4;
    auto vmEmpty = Vm(0, 3, 0, 1);
    const CImageProcess_Parameter_Pixel noPixels{0};
    const Case cases[] = {
        {"trestle line beyond 65536 bytes", kStageTrestleCisPack, &tooLong},
        {"trestle kept pixels past the line", kStageTrestleCisPack, &pastEnd},
        {"trestle 0-byte pixels", kStageTrestleCisPack, &noBytes},
        {"four sections beyond 65536 bytes", kStageVM6100RgbCisPack, &vmLong},
        {"section cuts wider than the section", kStageVM6100RgbCisPack, &vmCuts},
        {"section number 4", kStageVM6100RgbCisPack, &vmOrder},
        {"sections of 0 pixels", kStageVM6100RgbCisPack, &vmEmpty},
        {"colour planes of 0 pixels", kStageZE417ColorPack, &noPixels},
    };
    for (const Case& c : cases) {
        // The records have different types and are reached through untyped pointers, so the chain
        // is initialised directly and its error read from lLastError.
        auto chain = std::make_unique<CImageProcess>();
        CImageProcess_InitializeParameter list[] = {{c.id, const_cast<void*>(c.record)}};
        EXPECT_FALSE(chain->Initialize(1, list)) << c.name;
        EXPECT_EQ(chain->lLastError, TL_STATUS_PARAMETER_ERROR) << c.name;
    }
    // A section number above 3 is not read when the sections keep their order.
    vmOrder.blNotReorderSection = 1;
    // The same record was refused above with its section number 4; only the flag differs.
    EXPECT_NE(Build(kStageVM6100RgbCisPack, vmOrder), nullptr);
}

TEST(SensorStages, TableAllocationFailureGivesTheSensorCode) {
    // Work blocks: 8 bytes of counts, then the 16-bit table.
    failalloc::FailAllocationsOf(8 + 2 * 2580);
    i32 error = 0;
    EXPECT_EQ(Build(kStageTrestleCisPack, Trestle(300, 1, 0, 10, false), &error), nullptr);
    failalloc::Disarm();
    // The sensor stages report a code of their own here, not the TL_STATUS_NO_MEMORY that the
    // geometry and scaling tests expect.
    EXPECT_EQ(error, kSensorTableError);

    // One 16-bit entry for each raw byte of a line: 4 sections × 7 pixels × 3 bytes = 84 entries,
    // 176 bytes with the counts.
    failalloc::FailAllocationsOf(8 + 2 * 4 * 7 * 3);
    EXPECT_EQ(Build(kStageVM6100RgbCisPack, Vm(7, 3, 0, 10), &error), nullptr);
    failalloc::Disarm();
    EXPECT_EQ(error, kSensorTableError);
}
