// Device JPEG decoded by the image library's own decoder, as on a machine
// without libjpeg-turbo: its pages are as close to the pattern as those
// libjpeg-turbo decodes, and it conceals damaged data as libjpeg-turbo does.
#include <gtest/gtest.h>

#include "ScanJpegSupport.h"
#include "TlApiGuard.h"

using namespace scantest;
using namespace scanjpeg;

namespace {

TEST_F(ScanJpeg, TheOwnDecoderGivesRawPagesCloseToThePattern) {
    CScopedTestModel model({DF_JPEG_TRANSPORT}, {}, &kJpegTransport);
    OpenJpeg(0, false, std::vector<emu::CEmuSheet>(2));
    SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_COLOUR, 24, kPixels, kLines, 600);
    ScanJob(p, 2);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<ReceivedPage> got = host.Pages();
    ASSERT_EQ(got.size(), 2u);
    for (u32 k = 0; k < 2; ++k) {
        ASSERT_EQ(got[k].bytes.size(), std::size_t{3} * kPixels * kLines);
        const std::vector<u8> pattern = emu::PatternPage(emu::kImageColour24, k + 1, 0, kPixels, kPixels, kLines);
        EXPECT_GE(Psnr(Luma(got[k].bytes, 3), Luma(pattern, 3)), 35.0) << "page " << k + 1;
    }
}

// Damaged entropy-coded data is the image library's to conceal: the page
// comes with the lines it made of them and no status, the job goes on and
// the next page is as close to the pattern as ever.
TEST_F(ScanJpeg, DamagedDeviceDataAreConcealedAndTheJobGoesOn) {
    CScopedTestModel model({DF_JPEG_TRANSPORT}, {}, &kJpegTransport);
    std::vector<emu::CEmuSheet> sheets(2);
    sheets[0].event = emu::CEmuSheetEvent{emu::EEmuSheetEvent::CorruptJpeg, 1000, 0};
    OpenJpeg(0, false, std::move(sheets));
    SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, kPixels, kLines, 600);
    ScanJob(p, 2);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<ReceivedPage> got = host.Pages();
    ASSERT_EQ(got.size(), 2u);
    for (u32 k = 0; k < 2; ++k) {
        SCOPED_TRACE("page " + std::to_string(k + 1));
        ASSERT_EQ(got[k].bytes.size(), std::size_t{kPixels} * kLines);
        const std::vector<u8> pattern = emu::PatternPage(emu::kImageGrey8, k + 1, 0, kPixels, kPixels, kLines);
        const double psnr = Psnr(Luma(got[k].bytes, 1), Luma(pattern, 1));
        if (k == 0) {
            EXPECT_LT(psnr, 20.0) << "the damage shows";
        } else {
            EXPECT_GE(psnr, 35.0);
        }
    }
}

} // namespace
