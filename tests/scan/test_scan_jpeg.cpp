// JPEG pages the device sends, delivered to the host as JFIF files: the
// driver's JFIF writer completes the device's strips (or takes the device's
// own file) and the host gets one file per page, in pieces of its block
// size when it gave one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "ScanJobSupport.h"
#include "TlApiGuard.h"
#include "libjpeg_reference.h"

using namespace scantest;

namespace {

constexpr u32 kPixels = 800;
constexpr u32 kLines = 600;

// The luma of R, G, B pixels (BT.601); grey pages as they are. The sheets'
// pattern is noise, whose colour a subsampled JPEG cannot keep: pages are
// compared by their luma.
std::vector<double> Luma(const std::vector<u8>& pixels, int components) {
    std::vector<double> y;
    if (components == 1) {
        y.assign(pixels.begin(), pixels.end());
        return y;
    }
    for (std::size_t i = 0; i + 2 < pixels.size(); i += 3) {
        y.push_back(0.299 * pixels[i] + 0.587 * pixels[i + 1] + 0.114 * pixels[i + 2]);
    }
    return y;
}

double Psnr(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size() || a.empty()) {
        return 0;
    }
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = a[i] - b[i];
        sum += d * d;
    }
    const double mse = sum / static_cast<double>(a.size());
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

class ScanJpeg : public ScanOverNetwork {
protected:
    void OpenJpeg(u8 duplexMode, bool ownHeaders, std::vector<emu::CEmuSheet> sheets) {
        scanner.Update([&](emu::CEmuState& s) {
            emu::CEmuInquiryBuilder b = emu::CEmuScanner::ScanningInquiryBuilder(s.identity).ScanModes(0xFFFFFF);
            if (ownHeaders) {
                b.Capability(emu::kInquiryJpegOptions, emu::kInquiryJpegOwnHeaders);
            }
            s.inquiry = b.Build();
            s.bDuplexMode = duplexMode;
            // Steps of 1: the device's JPEG keeps the noise of the pattern.
            std::fill(s.jpegTables.begin() + 4, s.jpegTables.end(), 1);
        });
        Open(std::move(sheets));
    }
};

struct JpegCase {
    const char* szName;
    u32 dwMode;      // host and device scan mode
    u8 bBits;
    u16 wMethod;     // scan method
    u8 bDuplexMode;
    bool blOwnHeaders;
    u32 dwBlockSize; // the host's block size, 0 none
};

class ScanJpegPages : public ScanJpeg, public ::testing::WithParamInterface<JpegCase> {};

TEST_P(ScanJpegPages, EachPageIsAJfifFileCloseToThePattern) {
    const JpegCase& c = GetParam();
    const bool duplex = c.wMethod == TL_METHOD_FEEDER_DUPLEX;
    const u32 sheets = 3;
    OpenJpeg(c.bDuplexMode, c.blOwnHeaders, std::vector<emu::CEmuSheet>(sheets));
    // At 600 dpi the driver gives the device its finest tables.
    SCANPARAMETER_UNION p = PageParameters(c.dwMode, c.bBits, kPixels, kLines, 600);
    p.ScanMethod = c.wMethod;
    ASSERT_EQ(TLStartJob(0, &hDevice), 0);
    ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
    const u32 pages = duplex ? 2 * sheets : sheets;
    for (u32 k = 0; k < pages; ++k) {
        ASSERT_EQ(ScanPage(c.dwBlockSize), 0) << "page " << k + 1;
        EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0) << "page " << k + 1;
    }
    EXPECT_EQ(TLStopJob(0, &hDevice), 0);
    const std::vector<ReceivedPage> got = host.Pages();
    ASSERT_EQ(got.size(), pages);
    const SCANPARAMETER_UNION raw =
        PageParameters(c.bBits == 8 ? TL_COLOUR_GREY : TL_COLOUR_COLOUR, c.bBits, kPixels, kLines);
    for (u32 k = 0; k < pages; ++k) {
        SCOPED_TRACE("page " + std::to_string(k + 1));
        const u32 sheet = duplex ? k / 2 + 1 : k + 1;
        const u32 side = duplex ? k % 2 : 0;
        const imagelib_test::RefImage image = imagelib_test::LibjpegDecode(got[k].bytes, imagelib_test::kDefaultDecode);
        ASSERT_TRUE(image.ok) << image.error;
        EXPECT_EQ(image.warnings, 0);
        EXPECT_EQ(image.width, static_cast<int>(kPixels));
        EXPECT_EQ(image.height, static_cast<int>(kLines));
        const std::vector<u8> pattern = emu::PatternPage(ImageTypeOf(raw.ScanMode, raw.BitsPerPixel), sheet, side,
                                                         kPixels, kPixels, kLines);
        EXPECT_GE(Psnr(Luma(image.pixels, image.components), Luma(pattern, image.components)), 35.0);
        if (c.dwBlockSize != 0) {
            for (std::size_t i = 0; i + 1 < got[k].calls.size(); ++i) {
                EXPECT_EQ(got[k].calls[i].dwSize, c.dwBlockSize);
                EXPECT_EQ(got[k].calls[i].lLines, -1);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, ScanJpegPages,
    ::testing::Values(JpegCase{"GreySimplex", 0x06000002u, 8, TL_METHOD_FEEDER_FRONT, 0, false, 0},
                      JpegCase{"ColourSimplexInBlocks", 0x03000004u, 24, TL_METHOD_FEEDER_FRONT, 0, false, 0x8000},
                      JpegCase{"ColourDuplexAlternating", 0x03000004u, 24, TL_METHOD_FEEDER_DUPLEX, 7, false, 0},
                      JpegCase{"ColourDuplexEndOfFeedFlow", 0x04000004u, 24, TL_METHOD_FEEDER_DUPLEX, 6, false, 0},
                      JpegCase{"DevicesOwnHeaders", 0x05000004u, 24, TL_METHOD_FEEDER_FRONT, 0, true, 0}),
    [](const ::testing::TestParamInfo<JpegCase>& info) { return info.param.szName; });

} // namespace
