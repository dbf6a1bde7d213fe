// JPEG pages the device sends, delivered to the host as JFIF files: the
// driver's JFIF writer completes the device's strips (or takes the device's
// own file) and the host gets one file per page, in pieces of its block
// size when it gave one.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "CImageProcess.h"
#include "CScanner.h"
#include "ScanJpegSupport.h"
#include "TLDrvThreadType.h"
#include "TlApiGuard.h"

using namespace scantest;
using namespace scanjpeg;

namespace {

// Scans pages that the emulated device sends as JPEG and judges what reaches the host, either as
// JFIF files or as raw pixels. JPEG loses detail, so pages are decoded and compared by the PSNR of
// their luma instead of byte for byte. Where the driver encodes a page itself, the bar is what
// libjpeg makes of the same pixels at the same settings. A CScopedTestModel, built before
// OpenJpeg, selects the path: re-encoding, decoding for a raw host or scaling; without one the
// page stays the device's JPEG. The last test makes the decoder fail and follows the error to the
// end of the job.
struct JpegCase {
    const char* szName;
    u16 wRestart;    // the device's restart interval, MCUs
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
    // The restart interval is set in the emulator before the job starts, so it holds for each page
    // of the job.
    scanner.Update([&](emu::CEmuState& s) { s.wJpegRestartInterval = c.wRestart; });
    // At 600 dpi the driver gives the device its finest tables.
    SCANPARAMETER_UNION p = PageParameters(c.dwMode, c.bBits, kPixels, kLines, 600);
    p.ScanMethod = c.wMethod;
    // Three sheets give three pages on one side and six in duplex.
    const u32 pages = duplex ? 2 * sheets : sheets;
    ScanJob(p, pages, c.dwBlockSize);
    // A fatal assertion inside ScanJob only leaves that helper, so the test has to ask for it
    // before it goes on.
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<ReceivedPage> got = host.Pages();
    ASSERT_EQ(got.size(), pages);
    // The pattern is drawn as raw pixels, so it needs a raw mode in place of the JPEG mode in the
    // case. The number of bits decides between grey and colour.
    const SCANPARAMETER_UNION raw =
        PageParameters(c.bBits == 8 ? TL_COLOUR_GREY : TL_COLOUR_COLOUR, c.bBits, kPixels, kLines);
    for (u32 k = 0; k < pages; ++k) {
        SCOPED_TRACE("page " + std::to_string(k + 1));
        // In duplex the two sides of a sheet follow each other: k = 3 is sheet 2, side 1. On one
        // side k = 3 would be sheet 4, side 0.
        const u32 sheet = duplex ? k / 2 + 1 : k + 1;
        const u32 side = duplex ? k % 2 : 0;
        const imagelib_test::RefImage image = imagelib_test::LibjpegDecode(got[k].bytes, imagelib_test::kDefaultDecode);
        ASSERT_TRUE(image.ok) << image.error;
        // libjpeg can return an image from damaged data and merely count a warning, so a
        // successful decode alone is not enough.
        EXPECT_EQ(image.warnings, 0);
        EXPECT_EQ(image.width, static_cast<int>(kPixels));
        EXPECT_EQ(image.height, static_cast<int>(kLines));
        const std::vector<u8> pattern = emu::PatternPage(ImageTypeOf(raw.ScanMode, raw.BitsPerPixel), sheet, side,
                                                         kPixels, kPixels, kLines);
        EXPECT_GE(Psnr(Luma(image.pixels, image.components), Luma(pattern, image.components)), 35.0);
        if (c.dwBlockSize != 0) {
            // The last piece holds the remainder and may be shorter, so it is left out. Writing i
            // + 1 < size also keeps an empty list from wrapping around, as size - 1 would.
            for (std::size_t i = 0; i + 1 < got[k].calls.size(); ++i) {
                EXPECT_EQ(got[k].calls[i].dwSize, c.dwBlockSize);
                // A piece of a compressed file has no line count, so -1 is expected where raw
                // blocks report their lines.
                EXPECT_EQ(got[k].calls[i].lLines, -1);
            }
        }
    }
}

// The fields of a case depend on each other: 8 bits go with the grey mode and 24 with the colour
// modes, and blOwnHeaders is set exactly where the mode is 0x05000004. Both duplex modes, 7 and 6,
// must give the pages in the same order.
INSTANTIATE_TEST_SUITE_P(
    Jobs, ScanJpegPages,
    ::testing::Values(JpegCase{"GreySimplex", 0, 0x06000002u, 8, TL_METHOD_FEEDER_FRONT, 0, false, 0},
                      JpegCase{"ColourSimplexInBlocks", 0, 0x03000004u, 24, TL_METHOD_FEEDER_FRONT, 0, false, 0x8000},
                      JpegCase{"ColourDuplexAlternating", 0, 0x03000004u, 24, TL_METHOD_FEEDER_DUPLEX, 7, false, 0},
                      JpegCase{"ColourDuplexEndOfFeedFlow", 0, 0x04000004u, 24, TL_METHOD_FEEDER_DUPLEX, 6, false, 0},
                      JpegCase{"DevicesOwnHeaders", 0, 0x05000004u, 24, TL_METHOD_FEEDER_FRONT, 0, true, 0},
                      JpegCase{"GreyWithRestarts", 25, 0x06000002u, 8, TL_METHOD_FEEDER_FRONT, 0, false, 0},
                      JpegCase{"ColourWithRestarts", 50, 0x03000004u, 24, TL_METHOD_FEEDER_FRONT, 0, false, 0},
                      JpegCase{"OwnHeadersWithRestarts", 50, 0x05000004u, 24, TL_METHOD_FEEDER_FRONT, 0, true, 0}),
    [](const ::testing::TestParamInfo<JpegCase>& info) { return info.param.szName; });

} // namespace

namespace {

// A model that re-encodes the device's JPEG: fixed-length pages are decoded,
// padded with the front background colour of the inquiry record up to the
// device's line count and encoded again for the host.
TEST_F(ScanJpeg, ReencodedFixedLengthPagesArePaddedWithTheBackground) {
    CScopedTestModel model({DF_JPEG_REENCODE}, {});
    constexpr u32 kShort = 40;
    std::vector<emu::CEmuSheet> sheets(2);
    for (emu::CEmuSheet& s : sheets) {
        // Each sheet is 40 lines shorter than the page asked for, which leaves those lines to the
        // padding.
        s.front.dwLines = kLines - kShort;
    }
    OpenJpeg(0, false, std::move(sheets));
    std::array<u8, 3> background{};
    // The colour is read from the emulator's own inquiry record, so the test follows it if the
    // record changes.
    scanner.Update([&](emu::CEmuState& s) { std::copy_n(s.inquiry.begin() + 103, 3, background.begin()); });
    SCANPARAMETER_UNION p = PageParameters(0x03000004u, 24, kPixels, kLines, 600);
    // The flag is added to the control bits that PageParameters set, not put in their place.
    p.CtrlMode |= TL_CTRL_FIXED_LENGTH;
    ScanJob(p, 2);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<ReceivedPage> got = host.Pages();
    ASSERT_EQ(got.size(), 2u);
    const SCANPARAMETER_UNION raw = PageParameters(TL_COLOUR_COLOUR, 24, kPixels, kLines);
    for (u32 k = 0; k < 2; ++k) {
        SCOPED_TRACE("page " + std::to_string(k + 1));
        const imagelib_test::RefImage image = imagelib_test::LibjpegDecode(got[k].bytes, imagelib_test::kDefaultDecode);
        ASSERT_TRUE(image.ok) << image.error;
        EXPECT_EQ(image.warnings, 0);
        ASSERT_EQ(image.width, static_cast<int>(kPixels));
        ASSERT_EQ(image.height, static_cast<int>(kLines));
        // Bytes of the scanned lines at three per pixel; the padding starts at this offset in the
        // decoded image. The pattern below is drawn with the same number of lines, so both sides
        // of the comparison have equal length.
        const std::size_t scanned = std::size_t{3} * kPixels * (kLines - kShort);
        const std::vector<u8> top(image.pixels.begin(), image.pixels.begin() + static_cast<long>(scanned));
        const std::vector<u8> pattern = emu::PatternPage(ImageTypeOf(raw.ScanMode, raw.BitsPerPixel), k + 1, 0,
                                                         kPixels, kPixels, kLines - kShort);
        // The pattern is noise, the hardest case for a lossy coder: the
        // driver's encoding at the job's quality (72, 4:2:0) is held to what
        // libjpeg-turbo makes of the same lines at the same settings.
        imagelib_test::EncodeOptions o;
        o.h = o.v = 2;
        o.quality = 72;
        const imagelib_test::RefImage reference = imagelib_test::LibjpegDecode(
            imagelib_test::LibjpegEncode(pattern, kPixels, kLines - kShort, o), imagelib_test::kDefaultDecode);
        ASSERT_TRUE(reference.ok) << reference.error;
        const double referencePsnr = Psnr(Luma(reference.pixels, 3), Luma(pattern, 3));
        // The margin is half a decibel: if libjpeg reaches 30.0 on these lines, the driver must
        // reach 29.5. A fixed bar would depend on how hard the pattern is to code.
        EXPECT_GE(Psnr(Luma(top, 3), Luma(pattern, 3)), referencePsnr - 0.5);
        // The padding lines, a few lines clear of the last scanned block.
        std::size_t off = 0;
        // With 4:2:0 a coding unit is 16 lines high, and one that straddles the edge mixes pattern
        // and padding. Skipping 16 of the 40 padding lines leaves 24 that hold background alone.
        for (std::size_t i = scanned + std::size_t{3} * kPixels * 16; i < image.pixels.size(); i += 3) {
            for (u32 c = 0; c < 3; ++c) {
                // The largest difference is kept, not an average, so one wrong sample fails the
                // check. The bytes are widened to int before the subtraction, so a darker sample
                // gives a negative number and not a wrapped one.
                off = std::max<std::size_t>(off, static_cast<std::size_t>(std::abs(image.pixels[i + c] - background[c])));
            }
        }
        EXPECT_LE(off, 3u) << "the padding is not the background colour";
    }
}

// Here dwMode is the raw mode the host asks for. The JPEG mode used towards the device is the
// driver's choice and is checked separately in the test.
struct RawCase {
    const char* szName;
    u16 wRestart; // the device's restart interval, MCUs
    u32 dwMode;
    u8 bBits;
    u16 wMethod;
    u8 bDuplexMode;
};

class ScanJpegDecodedForHost : public ScanJpeg, public ::testing::WithParamInterface<RawCase> {};

TEST_P(ScanJpegDecodedForHost, RawPagesAreCloseToThePattern) {
    const RawCase& c = GetParam();
    CScopedTestModel model({DF_JPEG_TRANSPORT}, {}, &kJpegTransport);
    const bool duplex = c.wMethod == TL_METHOD_FEEDER_DUPLEX;
    const u32 sheets = 3;
    OpenJpeg(c.bDuplexMode, false, std::vector<emu::CEmuSheet>(sheets));
    scanner.Update([&](emu::CEmuState& s) { s.wJpegRestartInterval = c.wRestart; });
    SCANPARAMETER_UNION p = PageParameters(c.dwMode, c.bBits, kPixels, kLines, 600);
    p.ScanMethod = c.wMethod;
    ASSERT_EQ(TLStartJob(0, &hDevice), 0);
    ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
    const u32 pages = duplex ? 2 * sheets : sheets;
    for (u32 k = 0; k < pages; ++k) {
        ASSERT_EQ(ScanPage(), 0) << "page " << k + 1;
        EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0) << "page " << k + 1;
    }
    SCANPARAMETER_UNION device{};
    // Read while the job is still open: these are the parameters the driver made for the device,
    // and they must name a JPEG mode although the host asked for raw data.
    TlFindItem(hDevice)->pScanner->GetNewScanParameter(&device);
    EXPECT_EQ(device.ScanMode, c.dwMode == TL_COLOUR_COLOUR ? kDeviceJpegColourH2V1 : kDeviceJpegGrey);
    EXPECT_EQ(TLStopJob(0, &hDevice), 0);
    const std::vector<ReceivedPage> got = host.Pages();
    ASSERT_EQ(got.size(), pages);
    // 8 bits give one component and 24 give three.
    const int components = c.bBits / 8;
    for (u32 k = 0; k < pages; ++k) {
        SCOPED_TRACE("page " + std::to_string(k + 1));
        // Raw pages must have exactly the full size, and the test stops here otherwise, because
        // the comparison below needs buffers of equal length.
        ASSERT_EQ(got[k].bytes.size(), std::size_t{kPixels} * kLines * static_cast<u32>(components));
        const u32 sheet = duplex ? k / 2 + 1 : k + 1;
        // The host's mode is already a raw one, so it selects the pattern directly.
        const std::vector<u8> pattern = emu::PatternPage(ImageTypeOf(c.dwMode, c.bBits), sheet, duplex ? k % 2 : 0,
                                                         kPixels, kPixels, kLines);
        EXPECT_GE(Psnr(Luma(got[k].bytes, components), Luma(pattern, components)), 35.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, ScanJpegDecodedForHost,
    ::testing::Values(RawCase{"GreySimplex", 0, TL_COLOUR_GREY, 8, TL_METHOD_FEEDER_FRONT, 0},
                      RawCase{"ColourDuplexAlternating", 0, TL_COLOUR_COLOUR, 24, TL_METHOD_FEEDER_DUPLEX, 7},
                      RawCase{"ColourDuplexEndOfFeedFlow", 0, TL_COLOUR_COLOUR, 24, TL_METHOD_FEEDER_DUPLEX, 6},
                      RawCase{"ColourWithRestarts", 50, TL_COLOUR_COLOUR, 24, TL_METHOD_FEEDER_FRONT, 0}),
    [](const ::testing::TestParamInfo<RawCase>& info) { return info.param.szName; });

// A host JPEG page at a resolution the device does not scan: the device's
// JPEG is decoded, scaled by the model's chain and encoded again; the page
// information the host reads describes the encoded page.
constexpr CResolutionSnap kSnapTo600[] = {{0xFFFF, 600, 600}};
// These rules turn the 300 dpi request into a 600 dpi scan, so the device page has twice the width
// and twice the height of the host's page.
const CModelScanRules kScanAt600 = {.KeptXRes = kKept600, .Snaps = kSnapTo600};

TEST_F(ScanJpeg, ScaledPagesAreDecodedProcessedAndEncodedAgain) {
    CScopedTestModel model({}, {}, &kScanAt600);
    OpenJpeg(0, false, std::vector<emu::CEmuSheet>(2));
    const SCANPARAMETER_UNION p = PageParameters(0x03000004u, 24, kPixels / 2, kLines / 2, 300);
    ASSERT_EQ(TLStartJob(0, &hDevice), 0);
    // TLSetParameter takes a pointer it may write through, so it gets a copy and p stays constant.
    SCANPARAMETER_UNION copy = p;
    ASSERT_EQ(TLSetParameter(0, &hDevice, &copy), 0);
    CScannerManagerScannerItem* item = TlFindItem(hDevice);
    for (u32 k = 0; k < 2; ++k) {
        ASSERT_EQ(ScanPage(), 0) << "page " << k + 1;
        IMAGEINFORMATION info{};
        void* record = &info;
        // Asked for between ScanPage and TLStopScan, while this page is the current one. The size
        // must equal the file just received, not the size of the raw pixels.
        ASSERT_EQ(TLRequestImageInfo(0, &hDevice, &record), 0);
        EXPECT_EQ(info.Width, kPixels / 2);
        EXPECT_EQ(info.Height, kLines / 2);
        EXPECT_EQ(info.ImageSize, host.Pages().back().bytes.size());
        EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0);
    }
    // The chain the job ran, run directly on the device's page as raw data.
    u32 count = 0;
    CImageProcess_InitializeParameter* list = nullptr;
    // The stage list is fetched and handed to the test's own chain before TLStopJob, while the job
    // that set it up is still open. The test does not free it.
    item->pScanner->GetImageProcessVariable(kStageListPageFront, &count, &list);
    ASSERT_NE(count, 0u);
    CImageProcess chain;
    ASSERT_TRUE(chain.Initialize(count, list));
    EXPECT_EQ(TLStopJob(0, &hDevice), 0);
    const std::vector<ReceivedPage> got = host.Pages();
    ASSERT_EQ(got.size(), 2u);
    for (u32 k = 0; k < 2; ++k) {
        SCOPED_TRACE("page " + std::to_string(k + 1));
        std::vector<u8> device =
            emu::PatternPage(emu::kImageColour24, k + 1, 0, kPixels, kPixels, kLines);
        // The same chain serves both pages, so it is reset to keep the first page's state out of
        // the second.
        chain.Reset();
        u8* result = nullptr;
        u32 size = 0;
        ASSERT_TRUE(chain.Process(device.data(), static_cast<u32>(device.size()), &result, &size));
        // The result lies in memory the test did not allocate, so it is copied before the chain
        // runs again.
        const std::vector<u8> expected(result, result + size);
        // Half the width and half the height leave a quarter of the device page's bytes.
        ASSERT_EQ(expected.size(), std::size_t{3} * (kPixels / 2) * (kLines / 2));
        const imagelib_test::RefImage image = imagelib_test::LibjpegDecode(got[k].bytes, imagelib_test::kDefaultDecode);
        ASSERT_TRUE(image.ok) << image.error;
        EXPECT_EQ(image.warnings, 0);
        ASSERT_EQ(image.width, static_cast<int>(kPixels / 2));
        ASSERT_EQ(image.height, static_cast<int>(kLines / 2));
        imagelib_test::EncodeOptions o;
        o.h = o.v = 2;
        o.quality = 72;
        const imagelib_test::RefImage reference = imagelib_test::LibjpegDecode(
            imagelib_test::LibjpegEncode(expected, kPixels / 2, kLines / 2, o), imagelib_test::kDefaultDecode);
        ASSERT_TRUE(reference.ok) << reference.error;
        // Both sides are measured against the scaled pixels, not the device's pattern, so that
        // only the loss from coding counts and the scaling does not.
        EXPECT_GE(Psnr(Luma(image.pixels, 3), Luma(expected, 3)),
                  Psnr(Luma(reference.pixels, 3), Luma(expected, 3)) - 0.5);
    }
}

// An image library that fails every decode: the page carries -2999 and no
// data, its information never reaches the host, the job ends with the unit
// released and every thread joined.
class ScanJpegFailingLibrary : public ScanJpeg {
protected:
    void SetUp() override {
        // The qualified call goes straight to ScanOverNetwork and passes over the setup in
        // ScanJpeg.
        ScanOverNetwork::SetUp(); // the test's library, not the driver's own
        library.lCodecResult = PT_MSG_BAD_DATA;
    }
};

TEST_F(ScanJpegFailingLibrary, ADecodeFailureFailsThePageAndTheJobEnds) {
    CScopedTestModel model({DF_JPEG_TRANSPORT}, {}, &kJpegTransport);
    OpenJpeg(0, false, std::vector<emu::CEmuSheet>(1));
    SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, kPixels, kLines, 600);
    ASSERT_EQ(TLStartJob(0, &hDevice), 0);
    ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
    // The page still starts without error. The failure shows up later, as a code in the callback
    // and as the result of TLStopScan.
    ASSERT_EQ(ScanPage(), 0);
    EXPECT_EQ(TLStopScan(0, &hDevice, 0), TL_STATUS_UNKNOWN);
    const std::vector<ReceivedPage> got = host.Pages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].HasCode(TL_STATUS_UNKNOWN));
    EXPECT_TRUE(got[0].bytes.empty());
    // A failed page does not close the job, so the host still has to stop it, and that must
    // succeed.
    EXPECT_EQ(TLStopJob(0, &hDevice), 0);
    EXPECT_FALSE(scanner.State().blReserved);
    // The device's item is still there after the job, so its thread handles can be examined; a
    // handle that is no longer valid shows that the thread is gone.
    CScannerManagerScannerItem* item = TlFindItem(hDevice);
    EXPECT_FALSE(IsValidTlThread(&item->JpegDecodeThreadHandle.hThread));
    EXPECT_FALSE(IsValidTlThread(&item->IOThreadHandle.hThread));
}

} // namespace
