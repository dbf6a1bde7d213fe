// Send-back mode: the host describes an image and hands its bytes over, a
// job sends them to the scanner's image processor and the processed image
// comes back through the callback, or only its information when the host
// gives no callback.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "ScanJobSupport.h"
#include "TlApiGuard.h"

using namespace scantest;

namespace {

using ScanSendBack = ScanInProcess;

// Clearing the whole union first leaves every field not set here at 0. Version and Size must be
// filled in, as a record with another version is refused.
SENDIMAGEINFORMATION_UNION SendInfo(u32 mode, u32 width, u32 height, u8 bits) {
    SENDIMAGEINFORMATION_UNION info;
    std::memset(&info, 0, sizeof info);
    info.Version = TL_RECORD_VERSION;
    info.Size = TL_SENDIMAGEINFORMATION_SIZE;
    info.ImageMode = mode;
    info.ImageWidth = width;
    info.ImageHeight = height;
    info.BitsPerPixel = bits;
    return info;
}

// Checks the header stored in the item for three valid descriptions, then that refused ones are
// reported and leave it untouched.
TEST_F(ScanSendBack, TheImageDescriptionBecomesTheDevicesHeader) {
    Open(Scanning());
    const struct {
        const char* szWhat;
        SENDIMAGEINFORMATION_UNION info;
        long lResult;
        // Numbers lie high byte first: width in bytes 8-11, height in 12-15 and the image size in
        // 16-19. For 1000 x 100 at 24 bits the size is 300000, or 0x000493E0. A line of 1001
        // one-bit pixels counts as 125 bytes, rounded down, so ten lines give 1250, or 0x04E2.
        std::array<u8, 20> head; // bytes 0-19; 20-35 are 0
    } cases[] = {
        {"colour, 24 bits, 1000 x 100", SendInfo(4, 1000, 100, 24), 0,
         {0, 0, 0x64, 0x24, 0, 0, 0, 0x80, 0, 0, 0x03, 0xE8, 0, 0, 0, 0x64, 0, 0x04, 0x93, 0xE0}},
        {"line art 1001 wide: 125 bytes a line", SendInfo(0, 1001, 10, 1), 0,
         {0, 0, 0x64, 0x24, 0, 0, 0, 1, 0, 0, 0x03, 0xE9, 0, 0, 0, 10, 0, 0, 0x04, 0xE2}},
        {"grey of 12 bits: no image-type bit", SendInfo(2, 8, 2, 12), 0,
         {0, 0, 0x64, 0x24, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 2, 0, 0, 0, 24}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szWhat);
        // The call takes a pointer to a record it may change, so it gets a copy of the constant
        // case.
        SENDIMAGEINFORMATION_UNION info = c.info;
        ASSERT_EQ(TLSendImageInfo(0, &hDevice, &info), c.lResult);
        const u8* h = TlFindItem(hDevice)->SendImageHeader;
        EXPECT_EQ(std::vector<u8>(h, h + 20), std::vector<u8>(c.head.begin(), c.head.end()));
        EXPECT_EQ(std::vector<u8>(h + 20, h + 36), std::vector<u8>(16, 0));
    }
    // Refused records leave the stored header as it was.
    const std::vector<u8> kept(TlFindItem(hDevice)->SendImageHeader, TlFindItem(hDevice)->SendImageHeader + 36);
    SENDIMAGEINFORMATION_UNION mode6 = SendInfo(6, 8, 8, 8);
    SENDIMAGEINFORMATION_UNION version = SendInfo(2, 8, 8, 8);
    version.Version = 199;
    // 100000 x 100000 pixels of 6 bytes do not fit the header's 32-bit size field.
    SENDIMAGEINFORMATION_UNION huge = SendInfo(4, 100000, 100000, 48); // 60 GB
    for (SENDIMAGEINFORMATION_UNION* bad : {&mode6, &version, &huge}) {
        EXPECT_EQ(TLSendImageInfo(0, &hDevice, bad), TL_STATUS_PARAMETER_ERROR);
    }
    const u8* h = TlFindItem(hDevice)->SendImageHeader;
    EXPECT_EQ(std::vector<u8>(h, h + 36), kept);
    EXPECT_EQ(TLSendImageInfo(0, &hDevice, nullptr), TL_STATUS_PARAMETER_ERROR);
    u32 unknown = 77;
    // A handle that belongs to no device gives its own status, distinct from that of a bad record.
    EXPECT_EQ(TLStartSend(0, &unknown), TL_STATUS_NO_SCANNER);
}

TEST_F(ScanSendBack, DataBlocksAreCollectedInOrderAndTheirSizeStaysWithin32Bits) {
    Open(Scanning());
    std::vector<u8> all;
    ASSERT_EQ(TLStartSend(0, &hDevice), 0);
    for (u32 n : {10u, 20u, 30u}) {
        std::vector<u8> block(n);
        for (u32 i = 0; i < n; ++i) {
            // The size collected so far shifts the pattern, so the blocks start at 0, 10 and 30
            // and a swapped order would show.
            block[i] = static_cast<u8>(all.size() + i * 7);
        }
        ASSERT_EQ(TLSendImageData(0, &hDevice, block.data(), n), 0);
        all.insert(all.end(), block.begin(), block.end());
    }
    // A null pointer is accepted together with length 0 and adds nothing; the total below stays
    // 60.
    EXPECT_EQ(TLSendImageData(0, &hDevice, nullptr, 0), 0);
    EXPECT_EQ(TLStopSend(0, &hDevice), 0);
    CScannerManagerScannerItem* item = TlFindItem(hDevice);
    ASSERT_EQ(item->dwSendImageSize, 60u);
    EXPECT_EQ(std::vector<u8>(item->pSendImage, item->pSendImage + 60), all);
    // A block that would take the size past 32 bits is refused and changes
    // nothing.
    const u32 size = item->dwSendImageSize;
    // The size is forged because collecting 4 GB is impractical. Adding 32 would wrap to 0x10, and
    // the real buffer holds just 60 bytes, so the refusal has to come before any copying.
    item->dwSendImageSize = 0xFFFFFFF0u;
    u8 more[32] = {};
    EXPECT_EQ(TLSendImageData(0, &hDevice, more, sizeof more), TL_STATUS_PARAMETER_ERROR);
    EXPECT_EQ(item->dwSendImageSize, 0xFFFFFFF0u);
    // The true size is restored before the driver handles the buffer again.
    item->dwSendImageSize = size;
    // Starting a new collection drops the old one; stopping had kept it, as the checks above show.
    ASSERT_EQ(TLStartSend(0, &hDevice), 0);
    EXPECT_EQ(item->dwSendImageSize, 0u);
    EXPECT_EQ(item->pSendImage, nullptr);
}

// The helpers keep the order the mode needs: SendImage collects the data first, then StartJob
// sends them to the device. Calling StartJob alone gives a job without an image.
class ScanSendBackRead : public ScanSendBack {
protected:
    // A grey image of 200 x 50 handed over in three blocks.
    std::vector<u8> SendImage() {
        std::vector<u8> image(200 * 50);
        for (std::size_t i = 0; i < image.size(); ++i) {
            // The row number is mixed in so that rows differ: row 0 starts with 0 and row 1 with
            // 57.
            image[i] = static_cast<u8>(i * 31 + i / 200);
        }
        SENDIMAGEINFORMATION_UNION info = SendInfo(2, 200, 50, 8);
        // EXPECT is used throughout this helper because ASSERT cannot be used in a function that
        // returns a value.
        EXPECT_EQ(TLSendImageInfo(0, &hDevice, &info), 0);
        EXPECT_EQ(TLStartSend(0, &hDevice), 0);
        // The 10000 bytes go out as 4000, 4000 and 2000; the minimum keeps the last block inside
        // the image.
        for (std::size_t at = 0; at < image.size(); at += 4000) {
            const u32 n = static_cast<u32>(std::min<std::size_t>(4000, image.size() - at));
            EXPECT_EQ(TLSendImageData(0, &hDevice, image.data() + at, n), 0);
        }
        EXPECT_EQ(TLStopSend(0, &hDevice), 0);
        return image;
    }
    void StartJob() {
        scanner.Update([](emu::CEmuState& s) { s.bPaperStatus = 0; }); // no sheet is needed
        ASSERT_EQ(TLStartJob(0, &hDevice), 0);
        SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_GREY, 8, 200, 50);
        ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
    }
};

TEST_F(ScanSendBackRead, TheProcessedImageComesBackThroughTheCallback) {
    Open(Scanning());
    const std::vector<u8> image = SendImage();
    StartJob();
    host.StartPage();
    ASSERT_EQ(TLStartRead(CHost::kContext, &hDevice, &CHost::Callback, 0), 0);
    ASSERT_TRUE(host.WaitPageEnd());
    EXPECT_EQ(TLStopRead(0, &hDevice), 0);
    EXPECT_EQ(TLStopJob(0, &hDevice), 0);
    const emu::CEmuState s = scanner.State();
    EXPECT_EQ(s.sentBackImage, image) << "the device received the host's bytes";
    EXPECT_EQ(s.sendBackHeader, std::vector<u8>(TlFindItem(hDevice)->SendImageHeader,
                                                TlFindItem(hDevice)->SendImageHeader + 36));
    std::vector<u8> processed = image;
    for (u8& b : processed) {
        // The emulator's processing inverts each byte, so an image that came back unprocessed
        // would not match.
        b = static_cast<u8>(255 - b);
    }
    ASSERT_EQ(host.Pages().size(), 1u);
    EXPECT_EQ(host.Pages()[0].bytes, processed);
    EXPECT_EQ(s.reserveCounts.at(3), 1u);
    // At least one release is required rather than exactly one, so a repeated release is accepted.
    EXPECT_GE(s.releaseCounts.at(3), 1u);
    EXPECT_EQ(TlFindItem(hDevice)->blSendBackRead, 0);
    EXPECT_EQ(TlFindItem(hDevice)->dwSendImageSize, 0u) << "job start sent and dropped the data";
}

TEST_F(ScanSendBackRead, WithoutACallbackOnlyTheImageInformationComesBack) {
    Open(Scanning());
    SendImage();
    StartJob();
    // A null callback is a valid request and not an error; it sets the flag checked next, which
    // TLStopRead clears again.
    EXPECT_EQ(TLStartRead(CHost::kContext, &hDevice, nullptr, 0), 0);
    EXPECT_EQ(TlFindItem(hDevice)->blSendBackNoCallback, 1);
    TLStopRead(0, &hDevice);
    EXPECT_EQ(TlFindItem(hDevice)->blSendBackRead, 0);
    EXPECT_EQ(TlFindItem(hDevice)->blSendBackNoCallback, 0);
    EXPECT_EQ(TLStopJob(0, &hDevice), 0);
    IMAGEINFORMATION info{};
    void* record = &info;
    // The information outlives the job: it is asked for after TLStopJob. The call takes the
    // address of a pointer to the record and fills info through it.
    ASSERT_EQ(TLRequestImageInfo(0, &hDevice, &record), 0);
    EXPECT_EQ(info.Width, 200);
    EXPECT_EQ(info.Height, 50);
    EXPECT_EQ(info.ImageSize, 200 * 50);
    EXPECT_EQ(info.BytesPerLine, 200);
    EXPECT_EQ(info.ScanMode, static_cast<u32>(TL_COLOUR_GREY));
    EXPECT_TRUE(host.Pages().empty());
    // The device still received the full image, so leaving out the callback affects the way back
    // and not the sending.
    EXPECT_EQ(scanner.State().sentBackImage.size(), 200u * 50u);
}

TEST_F(ScanSendBackRead, AJobWithNoCollectedDataSendsNothing) {
    Open(Scanning());
    StartJob();
    host.StartPage();
    // The results of these calls are deliberately left open; the test fixes only that neither a
    // header nor image bytes reach the device.
    TLStartRead(CHost::kContext, &hDevice, &CHost::Callback, 0);
    // The wait is bounded and its result ignored, since the end of a page is not required here.
    host.WaitPageEnd(std::chrono::seconds(5));
    TLStopRead(0, &hDevice);
    TLStopJob(0, &hDevice);
    EXPECT_TRUE(scanner.State().sentBackImage.empty());
    EXPECT_TRUE(scanner.State().sendBackHeader.empty());
}

} // namespace
