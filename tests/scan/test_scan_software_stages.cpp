// Jobs whose host format needs the driver's own image processing: the
// model's stage chain runs in the image-processing thread over the device's
// blocks, and the page the host gets is what the same chain makes of the
// same blocks when run directly.
#include <gtest/gtest.h>

#include <cmath>

#include "CImageProcess.h"
#include "CKR180.h"
#include "CScanner.h"
#include "ScanJobSupport.h"
#include "TLDrvThreadType.h"
#include "TestScannerModel.h"
#include "TlApiGuard.h"

using namespace scantest;

namespace {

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

class ScanSoftwareStages : public ScanInProcess {
protected:
    // One job of the host's page p from a new sheet; the job's device-side
    // parameters.
    SCANPARAMETER_UNION ScanSheet(const SCANPARAMETER_UNION& p) {
        scanner.LoadFeeder({emu::CEmuSheet{}});
        ScanOnePage(p);
        ++dwSheet;
        SCANPARAMETER_UNION device{};
        TlFindItem(hDevice)->pScanner->GetNewScanParameter(&device);
        return device;
    }

    // The host's last page, of the host's size p and equal to what the
    // job's front chain makes of the device's page run directly; returned.
    std::vector<u8> ExpectThePageOfTheChain(const SCANPARAMETER_UNION& p) {
        const u32 sheet = dwSheet;
        CScannerManagerScannerItem* item = TlFindItem(hDevice);
        SCANPARAMETER_UNION device{};
        item->pScanner->GetNewScanParameter(&device);
        const std::vector<u8> expected = ProcessedDirectly(
            item, ExpectedPage(device, sheet, static_cast<u32>(device.LineNum)), item->dwReadUnit);
        const std::vector<ReceivedPage> pages = host.Pages();
        EXPECT_EQ(pages.size(), sheet);
        if (pages.empty()) {
            return {};
        }
        const std::vector<u8>& got = pages.back().bytes;
        EXPECT_EQ(got.size(), static_cast<std::size_t>(p.BytesPerLine) * static_cast<u32>(p.LineNum));
        EXPECT_TRUE(got == expected) << got.size() << " bytes, expected " << expected.size();
        return got;
    }

    u32 dwSheet = 0;
};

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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szWhat);
        SCANPARAMETER_UNION p = PageParameters(c.dwMode, c.bBits, 800, 600);
        p.BytesPerLine = c.lBytesPerLine;
        ScanSheet(p);
        CScannerManagerScannerItem* item = TlFindItem(hDevice);
        EXPECT_FALSE(IsValidTlThread(&item->ImageProcessThreadHandle.hThread)) << "the job's threads are joined";
        ExpectThePageOfTheChain(p);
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szWhat);
        const SCANPARAMETER_UNION device = ScanSheet(c.Host);
        EXPECT_EQ(device.PixelNum, c.Device.PixelNum);
        EXPECT_EQ(device.LineNum, c.Device.LineNum);
        EXPECT_EQ(device.ScanMode, c.Device.ScanMode);
        ExpectThePageOfTheChain(c.Host);
    }
}

// A model that scans colour as the device's YCC 4:2:2: the driver's chain
// turns it into R, G, B.
bool ColourAsYcc(SCANPARAMETER_UNION* fw) {
    if (fw->ScanMode != TL_COLOUR_COLOUR || fw->BitsPerPixel != 24) {
        return false;
    }
    fw->ScanMode = 0x1000004; // YCC 4:2:2, two bytes a pixel
    fw->BitsPerPixel = 16;
    return true;
}
const CModelScanRules kColourAsYcc = {.KeptXRes = {}, .Snaps = {}, .pModeRewrite = &ColourAsYcc};

TEST_F(ScanSoftwareStages, YccPagesOfTheDeviceBecomeColourInTheChainsThread) {
    CScopedTestModel model({}, {}, &kColourAsYcc);
    Open(Scanning());
    scanner.LoadFeeder({emu::CEmuSheet{}});
    const SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_COLOUR, 24, 800, 600);
    ScanOnePage(p);
    CScannerManagerScannerItem* item = TlFindItem(hDevice);
    SCANPARAMETER_UNION device{};
    item->pScanner->GetNewScanParameter(&device);
    ASSERT_EQ(device.ScanMode, 0x1000004u);
    ASSERT_EQ(device.PixelNum, 800);
    // The device's page: pairs of lines, four rows of 800 bytes each.
    std::vector<u8> ycc(std::size_t{800} * 2 * 600);
    for (u32 pair = 0; pair < 300; ++pair) {
        emu::PatternYcc422Pair(1, 0, pair, 800, 800, ycc.data() + std::size_t{pair} * 4 * 800);
    }
    const std::vector<u8> expected = ProcessedDirectly(item, ycc, item->dwReadUnit);
    const std::vector<ReceivedPage> pages = host.Pages();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].bytes.size(), std::size_t{2400} * 600);
    EXPECT_TRUE(pages[0].bytes == expected) << pages[0].bytes.size() << " bytes, expected " << expected.size();
    // The device keeps each line's luma and shares the chroma of two lines:
    // the page's luma stays close to the pattern's, short of where the
    // shared chroma drives a channel past its range.
    const std::vector<u8> rgb = ExpectedPage(p, 1, 600);
    ASSERT_EQ(rgb.size(), pages[0].bytes.size());
    double sum = 0;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
        const auto y = [](const u8* c) { return 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2]; };
        const double d = y(&rgb[i]) - y(&pages[0].bytes[i]);
        sum += d * d;
    }
    const double psnr = 10.0 * std::log10(255.0 * 255.0 / (sum / (static_cast<double>(rgb.size()) / 3)));
    EXPECT_GE(psnr, 40.0);
}

// A class of the KR180 family in the device table's first row. The device
// aligns every mode but line art to 16 pixels (line art to 12): the model
// scans the aligned width and cuts the padding, or scans 250 dpi at 300
// and scales back.
emu::CEmuInquiryBuilder FamilyInquiry(const emu::CEmuInquiryBuilder& scanning) {
    emu::CEmuInquiryBuilder b = scanning;
    b.PixelBoundaries({12, 16, 16, 16, 16, 2, 0, 0});
    return b;
}

std::vector<u8> FirstBytesOfEachLine(const std::vector<u8>& page, u32 lineBytes, u32 kept) {
    std::vector<u8> out;
    for (std::size_t at = 0; at + lineBytes <= page.size(); at += lineBytes) {
        out.insert(out.end(), page.begin() + static_cast<std::ptrdiff_t>(at),
                   page.begin() + static_cast<std::ptrdiff_t>(at + kept));
    }
    return out;
}

TEST_F(ScanSoftwareStages, AFamilyModelCutsAndScalesTheDevicesPagesToTheHostsSize) {
    const struct {
        const char* szWhat;
        SCANPARAMETER_UNION Host;
        u16 wDeviceRes;
        i32 lDevicePixels;
        i32 lDeviceLines;
    } cases[] = {
        {"grey at 250 dpi, scanned at 300 and scaled", PageParameters(TL_COLOUR_GREY, 8, 500, 400, 250), 300,
         608, 480},
        {"grey with its padding cut", PageParameters(TL_COLOUR_GREY, 8, 600, 400, 300), 300, 608, 400},
        {"grey 16 with its padding cut", PageParameters(TL_COLOUR_GREY, 16, 600, 400, 300), 300, 608, 400},
        {"colour 48 with its padding cut", PageParameters(TL_COLOUR_COLOUR, 48, 600, 400, 300), 300, 608,
         400},
        {"colour at 150 dpi, scanned at 200 and scaled", PageParameters(TL_COLOUR_COLOUR, 24, 300, 200, 150),
         200, 400, 266},
        {"line art with a cut of one byte", PageParameters(TL_COLOUR_LINEART, 1, 592, 400, 300), 300, 600,
         400},
    };
    CScopedModelRow row(&CKR180::Create);
    Open(FamilyInquiry(Scanning()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szWhat);
        const SCANPARAMETER_UNION device = ScanSheet(c.Host);
        ASSERT_NE(dynamic_cast<CKR180*>(TlFindItem(hDevice)->pScanner), nullptr);
        EXPECT_EQ(device.XRes, c.wDeviceRes);
        EXPECT_EQ(device.YRes, c.wDeviceRes);
        EXPECT_EQ(device.PixelNum, c.lDevicePixels);
        EXPECT_EQ(device.LineNum, c.lDeviceLines);
        const std::vector<u8> got = ExpectThePageOfTheChain(c.Host);
        if (device.XRes == c.Host.XRes) {
            // Only the padding was cut: each line is the start of the
            // device's line.
            EXPECT_TRUE(got ==
                        FirstBytesOfEachLine(ExpectedPage(device, dwSheet, static_cast<u32>(device.LineNum)),
                                             static_cast<u32>(device.BytesPerLine),
                                             static_cast<u32>(c.Host.BytesPerLine)));
        }
    }
}

TEST_F(ScanSoftwareStages, AFamilyModelsCutOfPartOfAByteIsRefusedAtJobStart) {
    // 608 line-art pixels align to 612: a cut of 4 pixels, half a byte.
    CScopedModelRow row(&CKR180::Create);
    Open(FamilyInquiry(Scanning()));
    scanner.LoadFeeder({emu::CEmuSheet{}});
    ASSERT_EQ(TLStartJob(0, &hDevice), 0);
    SCANPARAMETER_UNION p = PageParameters(TL_COLOUR_LINEART, 1, 608, 400, 300);
    ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
    host.StartPage();
    EXPECT_EQ(TLStartScan(CHost::kContext, &hDevice, &CHost::Callback, 0), TL_STATUS_PARAMETER_ERROR);
    EXPECT_EQ(TlFindItem(hDevice)->pScanner->blUnavailableCut, 1);
    EXPECT_EQ(TLDeviceStatus(0, &hDevice), 0);             // no job is left open
    EXPECT_EQ(scanner.State().reserveCounts.count(0), 0u); // no page was started on the device
    EXPECT_TRUE(host.Pages().back().bytes.empty());
    EXPECT_EQ(TLStopJob(0, &hDevice), 0);
}

} // namespace
