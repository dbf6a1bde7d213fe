// Jobs whose host format needs the driver's own image processing: the
// model's stage chain runs in the image-processing thread over the device's
// blocks, and the page the host gets is what the same chain makes of the
// same blocks when run directly.
#include <gtest/gtest.h>


#include "CImageProcess.h"
#include "CScanner.h"
#include "ScanJobSupport.h"
#include "TLDrvThreadType.h"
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

} // namespace
