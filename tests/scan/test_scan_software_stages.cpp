// Jobs whose host format needs the driver's own image processing: the
// model's stage chain runs in the image-processing thread over the device's
// blocks, and the page the host gets is what the same chain makes of the
// same blocks when run directly.
#include <gtest/gtest.h>

#include "CImageProcess.h"
#include "CScanner.h"
#include "ScanJobSupport.h"
#include "TLDrvThreadType.h"
#include "TestScannerModel.h"
#include "TlApiGuard.h"

using namespace scantest;

namespace {

using ScanSoftwareStages = ScanInProcess;

// The chain of the job's front pages run over the device page in blocks of
// the device-read unit, as the device-read thread hands them on.
std::vector<u8> ProcessedDirectly(CScannerManagerScannerItem* item, std::vector<u8> device, u32 unit) {
    u32 count = 0;
    CImageProcess_InitializeParameter* list = nullptr;
    item->pScanner->GetImageProcessVariable(kStageListPageFront, &count, &list);
    EXPECT_NE(count, 0u) << "the job needs a stage chain";
    CImageProcess chain;
    EXPECT_TRUE(chain.Initialize(count, list));
    std::vector<u8> out;
    for (u32 at = 0; at < device.size(); at += unit) {
        const u32 n = std::min<u32>(unit, static_cast<u32>(device.size()) - at);
        u8* result = nullptr;
        u32 size = 0;
        EXPECT_TRUE(chain.Process(device.data() + at, n, &result, &size));
        out.insert(out.end(), result, result + size);
    }
    return out;
}

TEST_F(ScanSoftwareStages, WiderHostLinesComeFromTheChainInItsThread) {
    // The registered model widens a host line longer than its pixels with a
    // stage of its own; the same chain run directly on the device's blocks
    // gives the same page.
    const struct {
        const char* szWhat;
        u32 dwMode;
        u8 bBits;
        i32 lBytesPerLine;
    } cases[] = {
        {"grey", TL_COLOUR_GREY, 8, 816},
        {"colour", TL_COLOUR_COLOUR, 24, 2448},
    };
    Open(Scanning());
    u32 sheet = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szWhat);
        scanner.LoadFeeder({emu::CEmuSheet{}});
        SCANPARAMETER_UNION p = PageParameters(c.dwMode, c.bBits, 800, 600);
        p.BytesPerLine = c.lBytesPerLine;
        ScanOnePage(p);
        ++sheet;
        CScannerManagerScannerItem* item = TlFindItem(hDevice);
        EXPECT_FALSE(IsValidTlThread(&item->ImageProcessThreadHandle.hThread)) << "the job's threads are joined";
        const SCANPARAMETER_UNION device = PageParameters(c.dwMode, c.bBits, 800, 600);
        const std::vector<u8> expected = ProcessedDirectly(item, ExpectedPage(device, sheet, 600), item->dwReadUnit);
        const std::vector<ReceivedPage> pages = host.Pages();
        ASSERT_EQ(pages.size(), sheet);
        const std::vector<u8>& got = pages.back().bytes;
        EXPECT_EQ(got.size(), static_cast<std::size_t>(c.lBytesPerLine) * 600u);
        EXPECT_TRUE(got == expected) << got.size() << " bytes, expected " << expected.size();
    }
}

// A model that scans line art as grey and makes the line art itself, and
// scans every resolution at 200 dpi and scales to the host's.
bool LineArtAsGrey(SCANPARAMETER_UNION* fw) {
    if (fw->ScanMode != TL_COLOUR_LINEART) {
        return false;
    }
    fw->ScanMode = TL_COLOUR_GREY;
    fw->BitsPerPixel = 8;
    return true;
}
constexpr u16 kKept200[] = {200};
constexpr CResolutionSnap kSnapTo200[] = {{0xFFFF, 200, 200}};
const CModelScanRules kGreyAt200 = {.KeptXRes = kKept200, .Snaps = kSnapTo200, .pModeRewrite = &LineArtAsGrey};

TEST_F(ScanSoftwareStages, LineArtAndScalingChainsInTheirThreadMatchTheChainsRunDirectly) {
    const struct {
        const char* szWhat;
        SCANPARAMETER_UNION Host;
        SCANPARAMETER_UNION Device; // what the device scans for it
    } cases[] = {
        {"grey to line art", PageParameters(TL_COLOUR_LINEART, 1, 800, 600),
         PageParameters(TL_COLOUR_GREY, 8, 800, 600)},
        {"grey scaled from 200 to 100 dpi", PageParameters(TL_COLOUR_GREY, 8, 400, 300, 100),
         PageParameters(TL_COLOUR_GREY, 8, 800, 600)},
        {"colour scaled from 200 to 150 dpi", PageParameters(TL_COLOUR_COLOUR, 24, 600, 450, 150),
         PageParameters(TL_COLOUR_COLOUR, 24, 800, 600)},
        {"line art scaled from 200 to 100 dpi", PageParameters(TL_COLOUR_LINEART, 1, 400, 300, 100),
         PageParameters(TL_COLOUR_GREY, 8, 800, 600)},
    };
    CScopedTestModel model({}, {}, &kGreyAt200);
    Open(Scanning());
    u32 sheet = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szWhat);
        scanner.LoadFeeder({emu::CEmuSheet{}});
        ScanOnePage(c.Host);
        ++sheet;
        CScannerManagerScannerItem* item = TlFindItem(hDevice);
        SCANPARAMETER_UNION device{};
        item->pScanner->GetNewScanParameter(&device);
        EXPECT_EQ(device.PixelNum, c.Device.PixelNum);
        EXPECT_EQ(device.LineNum, c.Device.LineNum);
        EXPECT_EQ(device.ScanMode, c.Device.ScanMode);
        const std::vector<u8> expected =
            ProcessedDirectly(item, ExpectedPage(c.Device, sheet, 600), item->dwReadUnit);
        const std::vector<ReceivedPage> pages = host.Pages();
        ASSERT_EQ(pages.size(), sheet);
        const std::vector<u8>& got = pages.back().bytes;
        EXPECT_EQ(got.size(), static_cast<std::size_t>(c.Host.BytesPerLine) * static_cast<u32>(c.Host.LineNum));
        EXPECT_TRUE(got == expected) << got.size() << " bytes, expected " << expected.size();
    }
}

} // namespace
