// The model families with rules of their own: every class with its
// features, defaults and slots; the device-side parameters each class
// derives from the host's (resolutions kept or snapped, modes rewritten,
// device JPEG, pixel alignment with its cut) and the window they give; the
// colour-drop gamma tables of CLP270i and the inquiry record CRQMB keeps.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "CCorvelQ70.h"
#include "CDeviceDescription.h"
#include "CImageProcess.h"
#include "CImageProcess_Parameter.h"
#include "CKR150.h"
#include "CKR150S.h"
#include "CKR180.h"
#include "CKR180_DPI200with300X200.h"
#include "CKR330UV.h"
#include "CKR370Q.h"
#include "CKR590GX.h"
#include "CLP270i.h"
#include "CLP9810.h"
#include "CNV2860.h"
#include "CRQMB.h"
#include "CRQWT.h"
#include "CScannerManagerScannerItem.h"
#include "CTL85CK.h"
#include "device/GammaTableUtil.h"
#include "device/ModelClassUtil.h"
#include "device/ScanParameterUtil.h"
#include "runtime/dbg_test_support.h"
#include "scan/stage_test_run.h"

namespace {

using scanparams::HostRecord;
using scanparams::InquiryBoundaries;
using scanparams::StoreInquiry;

using modeltest::IsA;
using modeltest::Listed;

// One row per model class, shared by the defaults test and the chain test below. Type checks are
// held as pointers to IsA instantiations, so one loop can ask each model about its own class and
// its base without naming the types in the loop.
struct FamilyClass {
    const char* szName;
    CScanner* (*pCreate)();
    const Device_Features* pFeatures;
    bool (*pIsClass)(const CScanner*);
    bool (*pIsBase)(const CScanner*); // its base in the class tree
    u32 dwJPEGSizeBoundary;
    u32 dwFlashRAMCCDType;
    u32 dwDuplexMode;
};

// The last two rows form a group of their own: JPEG boundary 16, CCD type 3 and duplex mode 0,
// against 32, 0 and 7 in the rows above. A new class needs a row here to be covered by both loops
// over this table. CRQWT and CKR590GX are checked against CKR180_DPI200with300X200, which in turn
// is checked against CKR180.
const FamilyClass kClasses[] = {
    {"CKR180", &CKR180::Create, KR180LFeatures, &IsA<CKR180>, &IsA<CScanner>, 32, 0, 7},
    {"CKR180_DPI200with300X200", &CKR180_DPI200with300X200::Create, KR180_DPI200with300X200Features,
     &IsA<CKR180_DPI200with300X200>, &IsA<CKR180>, 32, 0, 7},
    {"CRQWT", &CRQWT::Create, RQWTFeatures, &IsA<CRQWT>, &IsA<CKR180_DPI200with300X200>, 32, 0, 7},
    {"CKR590GX", &CKR590GX::Create, KR590GXFeatures, &IsA<CKR590GX>, &IsA<CKR180_DPI200with300X200>, 32, 0,
     7},
    {"CKR330UV", &CKR330UV::Create, KR330UVFeatures, &IsA<CKR330UV>, &IsA<CKR180>, 32, 0, 7},
    {"CKR370Q", &CKR370Q::Create, KR370QFeatures, &IsA<CKR370Q>, &IsA<CKR180>, 32, 0, 7},
    {"CTL85CK", &CTL85CK::Create, TL85CKFeatures, &IsA<CTL85CK>, &IsA<CKR180>, 32, 0, 7},
    {"CLP270i", &CLP270i::Create, LP270iFeatures, &IsA<CLP270i>, &IsA<CKR180>, 32, 0, 7},
    {"CLP9810", &CLP9810::Create, LP9810LFeatures, &IsA<CLP9810>, &IsA<CScanner>, 32, 0, 7},
    {"CCorvelQ70", &CCorvelQ70::Create, CorvelQ70LFeatures, &IsA<CCorvelQ70>, &IsA<CScanner>, 32, 0, 7},
    {"CNV2860", &CNV2860::Create, NV2860LFeatures, &IsA<CNV2860>, &IsA<CScanner>, 32, 0, 7},
    {"CKR150", &CKR150::Create, KR150Features, &IsA<CKR150>, &IsA<CNV2860>, 32, 0, 7},
    {"CKR150S", &CKR150S::Create, KR150SFeatures, &IsA<CKR150S>, &IsA<CScanner>, 16, 3, 0},
    {"CRQMB", &CRQMB::Create, RQMBFeatures, &IsA<CRQMB>, &IsA<CKR150S>, 16, 3, 0},
};

// Builds each class through its own Create function and reads it before any inquiry record or scan
// request is stored, so the values checked are those the constructors leave. The setters are tried
// only after the defaults have been compared.
TEST(ModelFamilies, EveryClassHasItsFeaturesDefaultsAndSlots) {
    for (const FamilyClass& c : kClasses) {
        SCOPED_TRACE(c.szName);
        std::unique_ptr<CScanner> model(c.pCreate());
        EXPECT_TRUE(c.pIsClass(model.get()));
        EXPECT_TRUE(c.pIsBase(model.get()));
        // Ids 1 to 71 are asked one by one and compared with membership in the class's list. That
        // catches both a listed feature the model denies and an unlisted one it reports.
        for (u32 id = 1; id < 72; ++id) {
            EXPECT_EQ(model->GetFeature(static_cast<Device_Features>(id)), Listed(c.pFeatures, id)) << id;
        }
        EXPECT_EQ(model->dwBaseTransferSize, 0x40000u);
        EXPECT_TRUE(model->GetQualityMode());
        EXPECT_EQ(model->blEOPStyle, 0);
        EXPECT_FALSE(model->IsK5EOPStyle());
        EXPECT_EQ(model->GetDuplexMode(), DeviceDuplexMode{c.dwDuplexMode});
        EXPECT_EQ(model->GetJPEGSizeBoundary(), c.dwJPEGSizeBoundary);
        EXPECT_EQ(model->GetFlashRAMCCDType(), c.dwFlashRAMCCDType);
        // The counts are the two ends of the u16 range and one value between them. A count of 0
        // must still report the flag as 1, so the flag cannot be derived from the count being
        // non-zero.
        for (u16 lines : {u16{0}, u16{24}, u16{0xFFFF}}) {
            model->SetDeMuxDuplex(lines);
            u8 flag = 0;
            // Flag and value start at 0 and 7, which match none of the expected answers, so a
            // getter that leaves its outputs unwritten fails.
            u32 value = 7;
            model->GetDeMuxDuplexInformation(&flag, &value);
            EXPECT_EQ(flag, 1);
            EXPECT_EQ(value, lines);
        }
        // The device's answer at job start replaces the default.
        model->SetDuplexMode(DeviceDuplexMode{3});
        // Mode 3 is neither of the table's defaults, 7 and 0, so this cannot pass on a value left
        // from construction.
        EXPECT_EQ(model->GetDuplexMode(), DeviceDuplexMode{3});
        // No row of the device table makes one.
        for (const CDeviceDescription* row = DeviceConfigurationArray; row->dwInterface != kTlInterfaceNone;
             ++row) {
            EXPECT_NE(row->pfnCreate, c.pCreate);
        }
    }
}

// Both device-JPEG capabilities together, for the rows where the device offers colour and grey and
// only the class's rules decide whether a switch happens.
constexpr u32 kJpegBits = kInqModeJpegColour | kInqModeJpegGrey;

// One host request and what a class derives from it. The host record is a
// 300-dpi colour page 2550 x 3300 (1/300 inch) on the front feeder, with the
// pixel and line counts its resolution gives; the inquiry record's pixel
// boundaries are line art 3, grey 5, colour 7 unless the case changes them.
struct DeriveCase {
    // Rows use designated initialisers, so a row states only what differs from the defaults. Those
    // initialisers must follow the declaration order of the fields; a new field goes where
    // existing rows stay in order.
    const char* szName;
    CScanner* (*pCreate)();
    u32 dwScanMode = TL_COLOUR_COLOUR;
    u8 bBits = 24;
    u16 wXRes = 300;
    u16 wYRes = 0; // 0: as wXRes
    // Width in 1/300 inch, which makes it equal to the pixel count at 300 dpi. At another
    // resolution the pixels are resolution x width / 300, for example 200 x 2550 / 300 = 1700.
    i32 lWidth = 2550;
    u16 wScanMethod = TL_METHOD_FEEDER_FRONT;
    u32 dwInquiryModes = 0;
    // Written to the colour slot of the inquiry record. The CKR150S and CRQMB rows that test
    // rounding use 8, so that 2551 pixels lie between 2544 and 2552.
    u8 bColourBoundary = 7;
    const char* szConf = nullptr; // the debug configuration file, if any
    // expected
    u16 wDeviceXRes = 300;
    // The expected defaults describe a request that reaches the device unchanged: 300 x 300, raw
    // 24-bit colour, 2550 pixels and no cut. The row for CKR150S with the JPEG bits names no
    // expected value and so demands exactly that, even though 2550 is not a multiple of 7.
    u16 wDeviceYRes = 300;
    u32 dwDeviceMode = TL_COLOUR_COLOUR;
    u8 bDeviceBits = 24;
    i32 lDevicePixels = 2550;
    // Expected blResolutionChanged. When it is set the page is scaled to the host's size, and in
    // most rows no padding is cut; CKR150 is the class whose rows expect both the flag and a cut.
    bool blChanged = false;
    // Padding pixels to drop at each side after alignment. No row expects a cut on both sides at
    // once.
    u32 dwCutLeft = 0;
    u32 dwCutRight = 0;
    // Expected compression word. Any non-zero value also switches the window checks at the end of
    // the loop from raw to JPEG.
    u16 wCompression = 0;
};

// The derivation reads "/tmp/DrvLog/Debug.conf" in the classes with
// feature 65; the fixture keeps the machine's file aside.
using ModelFamilyDerivation = dbgtest::DebugConfTest;

// Each row stores an inquiry record, derives the device's parameters from one host request and
// compares the record, the model's flag and cuts, and finally the window descriptor, which has to
// agree with the record.
TEST_F(ModelFamilyDerivation, EachClassDerivesTheDeviceSideParametersOfItsRules) {
    // Expected pixels follow from the width at the device's resolution, then the boundary. At 200
    // dpi, 1700 rounds up to 243 x 7 = 1701, a cut of 1. For 1200 dpi snapped to 600, 5100 becomes
    // 729 x 7 = 5103 with no cut, because the page is scaled. An infrared width of 2556 gives 512
    // x 5 = 2560; on the colour boundary it would be 2562. With a boundary of 8, 2551 goes down to
    // 318 x 8 = 2544 or up to 319 x 8 = 2552.
    const DeriveCase cases[] = {
        // Kept 200, 300, 600; others at the next of them.
        {.szName = "200 x 100 is kept and only aligned",
         .pCreate = &CKR180::Create,
         .wXRes = 200,
         .wYRes = 100,
         .wDeviceXRes = 200,
         .wDeviceYRes = 100,
         .lDevicePixels = 1701,
         .dwCutRight = 1},
        {.szName = "250 dpi at 300 x 300",
         .pCreate = &CKR180::Create,
         .wXRes = 250,
         .lDevicePixels = 2555,
         .blChanged = true},
        {.szName = "1200 dpi at 600 x 600",
         .pCreate = &CKR180::Create,
         .wXRes = 1200,
         .wDeviceXRes = 600,
         .wDeviceYRes = 600,
         .lDevicePixels = 5103,
         .blChanged = true},
        {.szName = "the parallel classes have the same rules",
         .pCreate = &CLP9810::Create,
         .wXRes = 1200,
         .wDeviceXRes = 600,
         .wDeviceYRes = 600,
         .lDevicePixels = 5103,
         .blChanged = true},
        {.szName = "CCorvelQ70 keeps 200 dpi",
         .pCreate = &CCorvelQ70::Create,
         .wXRes = 200,
         .wDeviceXRes = 200,
         .wDeviceYRes = 200,
         .lDevicePixels = 1701,
         .dwCutRight = 1},
        {.szName = "CLP270i has CKR180's rules",
         .pCreate = &CLP270i::Create,
         .wXRes = 250,
         .lDevicePixels = 2555,
         .blChanged = true},
        // Kept 300 and 600: 200 dpi is scanned as it is and still scaled.
        {.szName = "200 dpi at 200 x 200, changed",
         .pCreate = &CKR370Q::Create,
         .wXRes = 200,
         .wDeviceXRes = 200,
         .wDeviceYRes = 200,
         .lDevicePixels = 1701,
         .blChanged = true},
        // Kept 300, 600, 1200; 200 dpi and below at 300 x 200.
        {.szName = "150 dpi at 300 x 200",
         .pCreate = &CKR180_DPI200with300X200::Create,
         .wXRes = 150,
         .wDeviceYRes = 200,
         .lDevicePixels = 2555,
         .blChanged = true},
        {.szName = "1200 dpi is kept",
         .pCreate = &CKR180_DPI200with300X200::Create,
         .wXRes = 1200,
         .wDeviceXRes = 1200,
         .wDeviceYRes = 1200,
         .lDevicePixels = 10206,
         .dwCutRight = 6},
        {.szName = "800 dpi at 1200 x 1200",
         .pCreate = &CKR180_DPI200with300X200::Create,
         .wXRes = 800,
         .wDeviceXRes = 1200,
         .wDeviceYRes = 1200,
         .lDevicePixels = 10206,
         .blChanged = true},
        {.szName = "CRQWT shares them",
         .pCreate = &CRQWT::Create,
         .wXRes = 200,
         .wDeviceYRes = 200,
         .lDevicePixels = 2555,
         .blChanged = true},
        {.szName = "CKR590GX shares them",
         .pCreate = &CKR590GX::Create,
         .wXRes = 150,
         .wDeviceYRes = 200,
         .lDevicePixels = 2555,
         .blChanged = true},
        // Device JPEG, with feature 65 and the device's JPEG bits.
        {.szName = "colour becomes the 4:4:4 JPEG of CKR590GX",
         .pCreate = &CKR590GX::Create,
         .dwInquiryModes = kInqModeJpegColour,
         .dwDeviceMode = 0x5000004,
         .lDevicePixels = 2555,
         .dwCutRight = 5,
         .wCompression = 0x0084},
        {.szName = "colour becomes the 4:2:2 JPEG of CKR180",
         .pCreate = &CKR180::Create,
         .dwInquiryModes = kInqModeJpegColour,
         .dwDeviceMode = 0x4000004,
         .lDevicePixels = 2555,
         .dwCutRight = 5,
         .wCompression = 0x0084},
        {.szName = "grey becomes JPEG grey in CKR370Q",
         .pCreate = &CKR370Q::Create,
         .dwScanMode = TL_COLOUR_GREY,
         .bBits = 8,
         .dwInquiryModes = kJpegBits,
         .dwDeviceMode = 0x6000002,
         .bDeviceBits = 8,
         .lDevicePixels = 2550,
         .wCompression = 0x0084},
        {.szName = "the raw-scan key keeps raw colour",
         .pCreate = &CKR180::Create,
         .dwInquiryModes = kJpegBits,
         .szConf = "LLDScanRealRaw 1\n",
         .lDevicePixels = 2555,
         .dwCutRight = 5},
        {.szName = "the key at 0 does not",
         .pCreate = &CNV2860::Create,
         .dwInquiryModes = kJpegBits,
         .szConf = "LLDScanRealRaw 0\n",
         .dwDeviceMode = 0x4000004,
         .lDevicePixels = 2555,
         .dwCutLeft = 5,
         .wCompression = 0x0084},
        {.szName = "CRQWT never switches (no feature 65)",
         .pCreate = &CRQWT::Create,
         .dwInquiryModes = kJpegBits,
         .lDevicePixels = 2555,
         .dwCutRight = 5},
        {.szName = "nor does CKR330UV",
         .pCreate = &CKR330UV::Create,
         .dwInquiryModes = kJpegBits,
         .lDevicePixels = 2555,
         .dwCutRight = 5},
        {.szName = "nor CKR150S", .pCreate = &CKR150S::Create, .dwInquiryModes = kJpegBits},
        {.szName = "nor CRQMB, whose device never offers it",
         .pCreate = &CRQMB::Create,
         .dwInquiryModes = kJpegBits},
        // Infrared and ultraviolet requests are scanned with colour; the
        // pixel boundary is the host mode's (grey 5, not colour 7).
        {.szName = "infrared with colour",
         .pCreate = &CKR330UV::Create,
         .dwScanMode = TL_COLOUR_INFRARED,
         .bBits = 8,
         .lWidth = 2556,
         .dwDeviceMode = 0x8000004,
         .lDevicePixels = 2560,
         .dwCutRight = 4},
        {.szName = "grey with infrared",
         .pCreate = &CTL85CK::Create,
         .dwScanMode = 0x8000002,
         .bBits = 8,
         .lWidth = 2556,
         .dwDeviceMode = 0x8000004,
         .lDevicePixels = 2560,
         .dwCutRight = 4},
        {.szName = "grey with infrared and ultraviolet",
         .pCreate = &CKR330UV::Create,
         .dwScanMode = 0xA000002,
         .bBits = 8,
         .lWidth = 2556,
         .dwDeviceMode = 0xA000004,
         .lDevicePixels = 2560,
         .dwCutRight = 4},
        {.szName = "ultraviolet with infrared",
         .pCreate = &CTL85CK::Create,
         .dwScanMode = 0x8000007,
         .bBits = 8,
         .lWidth = 2556,
         .dwDeviceMode = 0xA000004,
         .lDevicePixels = 2560,
         .dwCutRight = 4},
        {.szName = "infrared with ultraviolet",
         .pCreate = &CKR330UV::Create,
         .dwScanMode = 0x9000006,
         .bBits = 8,
         .lWidth = 2556,
         .dwDeviceMode = 0xA000004,
         .lDevicePixels = 2560,
         .dwCutRight = 4},
        {.szName = "below 300 dpi at 300 x 300",
         .pCreate = &CKR330UV::Create,
         .wXRes = 200,
         .lDevicePixels = 2555,
         .blChanged = true},
        // Kept 300, 600, 1200; the padding on the scan method's side.
        {.szName = "400 dpi at 600 x 600",
         .pCreate = &CNV2860::Create,
         .wXRes = 400,
         .wDeviceXRes = 600,
         .wDeviceYRes = 600,
         .lDevicePixels = 5103,
         .blChanged = true},
        {.szName = "1200 x 600 is kept",
         .pCreate = &CNV2860::Create,
         .wXRes = 1200,
         .wYRes = 600,
         .wDeviceXRes = 1200,
         .wDeviceYRes = 600,
         .lDevicePixels = 10206,
         .dwCutLeft = 6},
        {.szName = "6 pixels of padding at the right on the flatbed",
         .pCreate = &CNV2860::Create,
         .lWidth = 2549,
         .wScanMethod = TL_METHOD_FLATBED,
         .lDevicePixels = 2555,
         .dwCutRight = 6},
        {.szName = "and at the left with a feeder",
         .pCreate = &CNV2860::Create,
         .lWidth = 2549,
         .lDevicePixels = 2555,
         .dwCutLeft = 6},
        // As NV2860 with 300 x 200 below 200 dpi, cutting n - p after a
        // resolution change: p = 300 x 2551 / 300.
        {.szName = "100 dpi at 300 x 200 cuts the new width's padding",
         .pCreate = &CKR150::Create,
         .wXRes = 100,
         .lWidth = 2551,
         .wDeviceYRes = 200,
         .lDevicePixels = 2555,
         .blChanged = true,
         .dwCutLeft = 4},
        {.szName = "on the flatbed at the right",
         .pCreate = &CKR150::Create,
         .wXRes = 100,
         .lWidth = 2551,
         .wScanMethod = TL_METHOD_FLATBED,
         .wDeviceYRes = 200,
         .lDevicePixels = 2555,
         .blChanged = true,
         .dwCutRight = 4},
        {.szName = "an aligned new width cuts nothing",
         .pCreate = &CKR150::Create,
         .wXRes = 100,
         .lWidth = 2555,
         .wDeviceYRes = 200,
         .lDevicePixels = 2555,
         .blChanged = true},
        // Kept 300 and 600, rounded down or up; no feature 28.
        {.szName = "250 dpi rounded down to 2544",
         .pCreate = &CKR150S::Create,
         .wXRes = 250,
         .lWidth = 2551,
         .bColourBoundary = 8,
         .lDevicePixels = 2544,
         .blChanged = true},
        {.szName = "250 dpi rounded up to 2552",
         .pCreate = &CRQMB::Create,
         .wXRes = 250,
         .lWidth = 2551,
         .bColourBoundary = 8,
         .lDevicePixels = 2552,
         .blChanged = true},
        {.szName = "300 dpi is not aligned (down)",
         .pCreate = &CKR150S::Create,
         .lWidth = 2551,
         .bColourBoundary = 8,
         .lDevicePixels = 2551},
        {.szName = "300 dpi is not aligned (up)",
         .pCreate = &CRQMB::Create,
         .lWidth = 2551,
         .bColourBoundary = 8,
         .lDevicePixels = 2551},
        {.szName = "800 dpi at 600 x 600",
         .pCreate = &CRQMB::Create,
         .wXRes = 800,
         .lWidth = 2551,
         .bColourBoundary = 8,
         .wDeviceXRes = 600,
         .wDeviceYRes = 600,
         .lDevicePixels = 5104,
         .blChanged = true},
    };
    for (const DeriveCase& c : cases) {
        SCOPED_TRACE(c.szName);
        // A file written for an earlier row must not reach this one, since its raw-scan key would
        // turn off the expected JPEG switch. Removing a file that does not exist is no error here,
        // so rows without a file can follow each other.
        std::filesystem::remove(kDebugConfPath);
        if (c.szConf != nullptr) {
            WriteConf(c.szConf);
        }
        // A new model for each row keeps the cuts and the changed flag of the previous derivation
        // out of this one.
        std::unique_ptr<CScanner> model(c.pCreate());
        InquiryBoundaries inquiry;
        inquiry.pixel[2] = c.bColourBoundary;
        inquiry.dwScanModeBits = c.dwInquiryModes;
        // The boundaries and JPEG bits come from the inquiry record, so it has to be stored before
        // the derivation. If it is refused the remaining checks would mean nothing, hence the
        // assertion.
        ASSERT_TRUE(StoreInquiry(*model, inquiry));
        SCANPARAMETER_UNION host = HostRecord();
        host.ScanMode = c.dwScanMode;
        host.BitsPerPixel = c.bBits;
        host.XRes = c.wXRes;
        // A zero wYRes stands for a square resolution; only the 200 x 100 and 1200 x 600 rows set
        // their own.
        host.YRes = c.wYRes != 0 ? c.wYRes : c.wXRes;
        host.Width = c.lWidth;
        // The division truncates, as in the CKR150 rows: 100 x 2551 / 300 gives 850 host pixels.
        // The device's count is expected from the width instead, 300 x 2551 / 300 = 2551, before
        // it is aligned.
        host.PixelNum = c.wXRes * c.lWidth / 300;
        host.LineNum = host.YRes * 3300 / 300;
        host.BytesPerLine = host.PixelNum * c.bBits / 8;
        host.ScanMethod = c.wScanMethod;
        // The host record is left as it was sent; fw is the derived record for the device, while
        // the cuts and the changed flag are read from the model.
        const SCANPARAMETER_UNION fw = scanparams::Derive(*model, host);
        EXPECT_EQ(fw.XRes, c.wDeviceXRes);
        EXPECT_EQ(fw.YRes, c.wDeviceYRes);
        EXPECT_EQ(fw.ScanMode, c.dwDeviceMode);
        EXPECT_EQ(fw.BitsPerPixel, c.bDeviceBits);
        EXPECT_EQ(fw.Compression, c.wCompression);
        EXPECT_EQ(fw.PixelNum, c.lDevicePixels);
        // The byte count has to follow the aligned pixels and the device's depth, not the host's
        // line. An infrared request of 2556 bytes a line becomes 2560 x 24 / 8 = 7680.
        EXPECT_EQ(fw.BytesPerLine, c.lDevicePixels * c.bDeviceBits / 8);
        EXPECT_EQ(model->blResolutionChanged, c.blChanged ? 1 : 0);
        EXPECT_EQ(model->dwCutLeft, c.dwCutLeft);
        EXPECT_EQ(model->dwCutRight, c.dwCutRight);
        // The lines of the length at the device's YRes, on the colour line
        // boundary of 6 (grey 4, JPEG 14 and 16).
        const u32 lines = u32{c.wDeviceYRes} * 3300 / 300;
        // Asked after the derivation because the boundary depends on the mode the device ends up
        // with: the same colour request has 6 when raw and 16 once it has become device JPEG.
        const u32 g = model->GetLineBoundary();
        // Lines round up whichever way the pixels round. At 200 dpi, 3300/300 inch is 2200 lines,
        // and (2200 + 5) / 6 * 6 gives 2202; for JPEG colour at 300 dpi, 3300 becomes 3312.
        EXPECT_EQ(static_cast<u32>(fw.LineNum), (lines + g - 1) / g * g);

        // The window the device gets says the same.
        TL_WindowDataSet_VER2 w;
        // The descriptor is built from the parameters just derived, so this must come after
        // Derive. It catches a rewrite that reaches the record but not what is sent to the device.
        model->GetWindowDescriptor(nullptr, &w);
        EXPECT_EQ(w.GetWord(kWinXRes), c.wDeviceXRes);
        EXPECT_EQ(w.GetWord(kWinYRes), c.wDeviceYRes);
        EXPECT_EQ(w.GetDWord(kWinPixelNum), static_cast<u32>(c.lDevicePixels));
        const bool jpeg = c.wCompression != 0;
        EXPECT_EQ(w.bData[kWinEncoding], jpeg ? 3 : 0);
        // The subtype tells the JPEG forms apart: 2 for mode 0x4000004, 3 for 0x5000004 and 4 for
        // the remaining one, which in this table is the grey mode 0x6000002. Raw scans must have
        // 0. A row with a new JPEG mode needs its own branch here, or it is expected to be 4.
        EXPECT_EQ(w.bData[kWinEncodingSubType], !jpeg                         ? 0
                                                : c.dwDeviceMode == 0x4000004 ? 2
                                                : c.dwDeviceMode == 0x5000004 ? 3
                                                                              : 4);
        EXPECT_EQ(w.bData[kWinCompression], jpeg ? 0x84 : 0);
    }
}

// Checks the hand-over from derivation to page list: the width rounded for the device has to be
// the source width of the scale stage, whichever way the class rounds.
TEST(ModelFamilyLists, TheKR150SFamilyScalesItsRoundedWidthToTheHosts) {
    // 250 dpi over 2551/300 inch is scanned at 300 dpi: 2551 pixels on a
    // boundary of 8, rounded down or up; the page list scales back to the
    // host's 2125 x 2750.
    const struct {
        CScanner* (*pCreate)();
        u32 dwDevicePixels;
    } cases[] = {{&CKR150S::Create, 2544}, {&CRQMB::Create, 2552}};
    for (const auto& c : cases) {
        std::unique_ptr<CScanner> model(c.pCreate());
        // The item only points at the model, which the unique_ptr above owns. Declared after it,
        // the item is destroyed first and never holds a pointer to a deleted scanner.
        auto item = std::make_unique<CScannerManagerScannerItem>();
        item->pScanner = model.get();
        InquiryBoundaries inquiry;
        // The boundary 8 replaces the default 7 so that 2551 falls strictly between two multiples
        // and the two rounding directions give different widths.
        inquiry.pixel[2] = 8;
        ASSERT_TRUE(StoreInquiry(*model, inquiry));
        SCANPARAMETER_UNION host = HostRecord();
        host.XRes = host.YRes = 250;
        host.Width = 2551;
        // 250 x 2551 / 300 is 2125.8, truncated to 2125 as a host would send it. This count, not
        // the width, is what the scaled page must reach.
        host.PixelNum = 2125;
        host.LineNum = 2750;
        host.BytesPerLine = 2125 * 3;
        // The request is stored first and then transformed: TransformScanParameter takes only the
        // item, so the host's values must already be in the model.
        model->SetAPScanParameter(&host);
        model->TransformScanParameter(item.get());
        SCOPED_TRACE(c.dwDevicePixels);
        // One stage is expected to do both jobs, undoing the rounding and the change from 300 to
        // 250 dpi; a separate cut stage would make the count 2. The assertion also guards the
        // reads of stage 0 below.
        ASSERT_EQ(model->dwImageStageCount, 1u);
        EXPECT_EQ(model->ImageStages[0].dwStageId, u32{kStageBiLinearScale});
        const auto* scale =
            static_cast<const CImageProcess_Parameter_Scale*>(model->ImageStages[0].pParameter);
        EXPECT_EQ(scale->dwSrcWidth, c.dwDevicePixels);
        EXPECT_EQ(scale->dwDestWidth, 2125u);
        // 300 dpi over 3300/300 inch is 3300 lines, already a multiple of 6, so no added lines
        // enter the source length.
        EXPECT_EQ(scale->dwSrcLength, 3300u);
        EXPECT_EQ(scale->dwDestLength, 2750u);
    }
}

// A host request of the representative set: Length 60/300 inch, so that
// the pages stay small.
struct ListHostCase {
    // The first fields are filled by position in the short rows of the tables below, so their
    // order matters. Rows that need a late field, such as blHostsLines, use designated
    // initialisers instead.
    const char* szName;
    u32 dwScanMode;
    u8 bBits;
    u16 wDpi;
    i32 lWidth;
    u32 dwInquiryModes = 0;
    // Sends TL_LINENUM_UNKNOWN and a length of -1. The size of the output cannot be foretold then,
    // so the checks only ask for whole host lines.
    bool blUnknownLength = false;
    // Bytes the host adds to each line beyond its pixels; the page list has to produce them too.
    // In grey at 2556 pixels, 3 extra bytes make a host line of 2559.
    i32 lExtraBytes = 0;
    u16 wScanMethod = TL_METHOD_FEEDER_FRONT;
    u16 wCtrlMode = 0;
    // The page list makes the host's lines (not for the requests whose page
    // stays the device's colour beside the extra planes).
    bool blHostsLines = true;
    // The background of 16-bit grey and 48-bit colour scales by nearest
    // neighbour, which the stage has no form for: left out.
    bool blBackgroundChain = true;
};

// Gives 60 lines at 300 dpi, 50 at 250 and 40 at 200, whole numbers at each resolution the lists
// use.
constexpr i32 kListLength = 60;

// The list's chain run over lines of lineBytes bytes of a pattern, or the
// lines as they are when the list is empty; empty, with the test failed,
// when the chain refuses the list or the lines.
std::vector<u8> RunList(u32 count, const CImageProcess_InitializeParameter* list, u32 lineBytes, u32 lines) {
    // The product is taken in size_t, so the buffer size is not limited to what 32 bits can hold.
    std::vector<u8> in(std::size_t{lineBytes} * lines);
    for (std::size_t i = 0; i < in.size(); ++i) {
        // i * 13 alone repeats after 256 bytes as a u8. Mixing in i >> 9 changes the pattern every
        // 512 bytes, so the lines are not all cut from one short repeating block.
        in[i] = static_cast<u8>((i * 13) ^ (i >> 9));
    }
    // An empty list is valid and means the device's lines are already the host's. No chain is
    // built for it, and the caller's size check applies to the input itself.
    if (count == 0) {
        return in;
    }
    stagetest::Chain chain(std::vector<CImageProcess_InitializeParameter>(list, list + count));
    // Not an assertion, because the function returns a value. A refused list is reported with the
    // chain's error number and gives an empty result, which the callers' size checks then reject
    // as well.
    EXPECT_TRUE(chain.built) << chain.chain.lLastError;
    return chain.built ? chain.Block(in) : std::vector<u8>{};
}

// Sends one request through the model and runs the resulting front page, front background and
// extra-plane lists over generated device lines. Sizes are compared, not pixel values. The caller
// must have stored an inquiry record in the model and set the item's scanner to it.
void ExpectListsOfTheRequest(CScanner& model, CScannerManagerScannerItem* item, const ListHostCase& c) {
    SCANPARAMETER_UNION host = HostRecord();
    host.ScanMode = c.dwScanMode;
    host.BitsPerPixel = c.bBits;
    host.XRes = host.YRes = c.wDpi;
    host.Width = c.lWidth;
    host.Length = kListLength;
    host.PixelNum = c.wDpi * c.lWidth / 300;
    host.LineNum = c.wDpi * kListLength / 300;
    // For 1-bit modes this packs eight pixels to a byte, 2552 / 8 = 319, before the extra bytes
    // are added.
    host.BytesPerLine = host.PixelNum * c.bBits / 8 + c.lExtraBytes;
    host.ScanMethod = c.wScanMethod;
    host.CtrlMode = c.wCtrlMode;
    // The background list runs over the device's own background line count, so the request has to
    // ask for some lines.
    host.byBackgroundLines = 4;
    if (c.blUnknownLength) {
        host.LineNum = TL_LINENUM_UNKNOWN;
        host.Length = -1;
    }
    model.SetAPScanParameter(&host);
    model.TransformScanParameter(item);
    // Filled by the next call with the device-side record. The input lines of the chains are sized
    // from this record, and the expected output from the host's.
    SCANPARAMETER_UNION fw;
    model.GetNewScanParameter(&fw);
    // blUnavailableCut has to stay 0 for each request used here. That is why the line art and
    // halftone rows have a width of 2552: on a boundary of 16 it becomes 2560, and the 8 padding
    // pixels are one whole byte.
    EXPECT_EQ(model.blUnavailableCut, 0);

    // The device's lines of the page, less those added for its boundary.
    const u32 lines = c.blUnknownLength ? 24 : model.dwWorkLineNum - model.dwAddedLines;
    const u32 hostLine = static_cast<u32>(host.BytesPerLine);
    u32 count = 0;
    CImageProcess_InitializeParameter* list = nullptr;
    model.GetImageProcessVariable(kStageListPageFront, &count, &list);
    // A device line is sized from the device's pixels and depth, which can exceed the host's: grey
    // with infrared arrives as 24-bit colour.
    const std::vector<u8> page =
        RunList(count, list, static_cast<u32>(fw.PixelNum) * fw.BitsPerPixel / 8, lines);
    // With a known length the output must match the host's page to the byte. Requests with
    // blHostsLines false get no size check here; for them RunList has only shown that the list
    // builds.
    if (c.blHostsLines && !c.blUnknownLength) {
        EXPECT_EQ(page.size(), std::size_t{hostLine} * static_cast<u32>(host.LineNum));
    } else if (c.blHostsLines) {
        // An empty result would pass the remainder test below, since 0 is a multiple of any line
        // size, so it is ruled out first.
        EXPECT_FALSE(page.empty());
        EXPECT_EQ(page.size() % hostLine, 0u);
    }

    if (c.blBackgroundChain) {
        model.GetImageProcessVariable(kStageListBackgroundFront, &count, &list);
        const u32 b = CScanner::GetPixelBoundaryFWSide(item, &fw);
        // Background lines hold only whole boundary units, so the count is rounded down even where
        // the page is not aligned. A colour line of 2556 pixels with b = 7 gives 2555 pixels, or
        // 7665 bytes.
        const u32 background = static_cast<u32>(fw.PixelNum) / b * b * fw.BitsPerPixel / 8;
        EXPECT_FALSE(RunList(count, list, background, fw.byBackgroundLines).empty());
    }

    // The 8-bit planes of the infrared and ultraviolet models reach the
    // host's width.
    model.GetIRUVImageProcessVariable(&count, &list);
    // A count of 0 means the request has no extra planes. Running the empty list anyway would
    // return the input unchanged and compare device lines with the host's size.
    if (count != 0) {
        // The planes have one byte per pixel whatever the depth of the page beside them, so the
        // device's pixel count is also the line size in bytes.
        const std::vector<u8> planes = RunList(count, list, static_cast<u32>(fw.PixelNum), lines);
        if (!c.blUnknownLength) {
            EXPECT_EQ(planes.size(),
                      static_cast<std::size_t>(host.PixelNum) * static_cast<u32>(host.LineNum));
        }
    }
}

// These requests go to each class. Together they cover an aligned page with a cut, a snapped
// resolution that scales, 16-bit and 48-bit samples, 1-bit modes, device JPEG and the flatbed.
// 2556 was chosen off both boundaries: grey rounds to 2560 and colour to 2562 wherever the class
// aligns at 300 dpi.
const ListHostCase kListHosts[] = {
    {"colour kept, aligned with a cut", TL_COLOUR_COLOUR, 24, 300, 2556},
    {"colour snapped", TL_COLOUR_COLOUR, 24, 250, 2550},
    {"colour snapped, unknown length", TL_COLOUR_COLOUR, 24, 250, 2550, 0, true},
    {"grey at 200 dpi", TL_COLOUR_GREY, 8, 200, 2550},
    {"grey with a wider host line", TL_COLOUR_GREY, 8, 300, 2556, 0, false, 3},
    {.szName = "grey 16",
     .dwScanMode = TL_COLOUR_GREY,
     .bBits = 16,
     .wDpi = 300,
     .lWidth = 2556,
     .blBackgroundChain = false},
    {.szName = "colour 48",
     .dwScanMode = TL_COLOUR_COLOUR,
     .bBits = 48,
     .wDpi = 300,
     .lWidth = 2556,
     .blBackgroundChain = false},
    {"line art with a cut of whole bytes", TL_COLOUR_LINEART, 1, 300, 2552},
    {"halftone", TL_COLOUR_HALFTONE, 1, 300, 2552},
    {"error diffusion", TL_COLOUR_ERROR_DIFFUSION, 1, 300, 2552},
    {"device JPEG colour", TL_COLOUR_COLOUR, 24, 300, 2556, kJpegBits},
    {"device JPEG grey, snapped", TL_COLOUR_GREY, 8, 250, 2550, kJpegBits},
    {"colour on the flatbed", TL_COLOUR_COLOUR, 24, 300, 2549, 0, false, 0, TL_METHOD_FLATBED},
};

// Shortens the rows that need nothing but mode, resolution and width. Depth is fixed at 8 bits,
// the host's depth in all the extra-plane requests here, and the remaining fields keep their
// defaults, including the full page check.
ListHostCase IRUVHost(const char* name, u32 mode, u16 dpi, i32 width) {
    return {.szName = name, .dwScanMode = mode, .bBits = 8, .wDpi = dpi, .lWidth = width};
}

// Infrared alone and the ultraviolet-and-infrared pair keep the device's
// colour page beside the planes.
const ListHostCase kIRUVHosts[] = {
    {.szName = "infrared",
     .dwScanMode = TL_COLOUR_INFRARED,
     .bBits = 8,
     .wDpi = 300,
     .lWidth = 2556,
     .blHostsLines = false},
    IRUVHost("grey with infrared, snapped", 0x8000002, 250, 2550),
    IRUVHost("grey with both planes", 0xA000002, 300, 2556),
    {.szName = "ultraviolet with infrared",
     .dwScanMode = 0x8000007,
     .bBits = 8,
     .wDpi = 300,
     .lWidth = 2550,
     .blHostsLines = false},
    {.szName = "infrared with ultraviolet, unknown length",
     .dwScanMode = 0x9000006,
     .bBits = 8,
     .wDpi = 250,
     .lWidth = 2550,
     .blUnknownLength = true,
     .blHostsLines = false},
    {.szName = "a continuous batch of grey with infrared",
     .dwScanMode = 0x8000002,
     .bBits = 8,
     .wDpi = 250,
     .lWidth = 2550,
     .wCtrlMode = TL_CTRL_CONTINUOUS},
};

// Crosses each class with each request it supports. The fixture is needed although no row writes a
// configuration file: a raw-scan key in the machine's own file would change what the JPEG rows
// test.
TEST_F(ModelFamilyDerivation, EveryListOfEveryClassBuildsIntoAChain) {
    // Slots 0 to 2 are line art, grey and colour. Grey and colour share no common factor, so a
    // width aligned with the wrong one of the two shows up in the sizes.
    const std::array<u8, 8> pixel = {16, 5, 7, 16, 16, 2, 0, 0};
    for (const FamilyClass& k : kClasses) {
        SCOPED_TRACE(k.szName);
        // One model and one item serve all requests of a class. State left behind by one request
        // therefore meets the next, as it does when a scanner is used for several jobs.
        std::unique_ptr<CScanner> model(k.pCreate());
        auto item = std::make_unique<CScannerManagerScannerItem>();
        item->pScanner = model.get();
        // Only CKR330UV and CTL85CK get the infrared and ultraviolet requests; the other classes
        // are tested with the common set alone.
        const bool iruv = IsA<CKR330UV>(model.get()) || IsA<CTL85CK>(model.get());
        std::vector<ListHostCase> hosts(std::begin(kListHosts), std::end(kListHosts));
        if (iruv) {
            hosts.insert(hosts.end(), std::begin(kIRUVHosts), std::end(kIRUVHosts));
        }
        for (const ListHostCase& c : hosts) {
            SCOPED_TRACE(c.szName);
            // Rebuilt for each request because the JPEG bits differ between rows; a record kept
            // from a JPEG row would switch the following raw rows as well.
            std::vector<u8> inquiry = emu::CEmuInquiryBuilder()
                                          .ScanModes(c.dwInquiryModes)
                                          .PixelBoundaries(pixel)
                                          .LineBoundaries(scanparams::kLineBytes)
                                          .AreaExtents({0, 0, 2592, 4200, 0, 0})
                                          .HalftoneList({4, 9, 2})
                                          .Build();
            ASSERT_TRUE(model->SetInquiryData(inquiry.data(), static_cast<u32>(inquiry.size())));
            // The scanner pointer in the item and the inquiry record in the model are both in
            // place by now, which the function relies on.
            ExpectListsOfTheRequest(*model, item.get(), c);
        }
    }
}

// Only a grey scan with filter 1, 2 or 3 may change the table, and then only the odd bytes. In the
// rows where the table is to stay as it is, the last two numbers are zero.
TEST(LP270iGamma, GreyDropoutScansReshapeTheOddBytesOfTheTable) {
    const gammatest::DropCase cases[] = {
        {TL_COLOUR_GREY, 2, 71, 21},
        {TL_COLOUR_GREY, 3, 75, 15},
        {TL_COLOUR_GREY, 1, 105, 31},
        // Line art and halftone keep the table with every filter.
        {TL_COLOUR_LINEART, 1, 0, 0},
        {TL_COLOUR_LINEART, 2, 0, 0},
        {TL_COLOUR_HALFTONE, 3, 0, 0},
        // No dropout colour, another filter, or another mode.
        {TL_COLOUR_GREY, 0, 0, 0},
        {TL_COLOUR_GREY, 4, 0, 0},
        {TL_COLOUR_COLOUR, 2, 0, 0},
        {TL_COLOUR_ERROR_DIFFUSION, 2, 0, 0},
        {0x6000002, 2, 0, 0},
    };
    // One model serves all rows, so the outcome has to depend on the parameters passed in and not
    // on an earlier call. A grey row that reshapes its table must not affect the line art rows
    // after it.
    CLP270i model;
    for (const gammatest::DropCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.dwMode << " filter " << int{c.bFilter});
        SCANPARAMETER_UNION p{};
        p.ScanMode = c.dwMode;
        p.ColorFilter = c.bFilter;
        // Working bytes (odd offsets) 0..255, even bytes a pattern of their
        // own.
        std::vector<u8> table(512);
        for (u32 i = 0; i < 256; ++i) {
            // Since 0xA5 is not zero, 0xA5 ^ i never equals i. The two bytes of an entry thus
            // always differ, and swapping them or writing at the wrong offset is noticed.
            table[2 * i] = static_cast<u8>(0xA5 ^ i);
            table[2 * i + 1] = static_cast<u8>(i);
        }
        // The table is changed in place. 512 is its size in bytes: 256 entries of two bytes each.
        model.AdjustSendingGammaTable(table.data(), 1, 512, &p);
        const std::array<u8, 256> expected = c.Expected();
        for (u32 i = 0; i < 256; ++i) {
            // Even bytes must come back untouched in every row, including those that reshape the
            // odd ones.
            ASSERT_EQ(table[2 * i], static_cast<u8>(0xA5 ^ i)) << i;
            ASSERT_EQ(table[2 * i + 1], expected[i]) << i;
        }
    }
}

// Grey with filter 2 is a combination that reshapes a 512-byte table in the test above, so here
// the size alone has to keep the table as it is.
TEST(LP270iGamma, TablesOfOtherSizesAreNeitherOverrunNorChanged) {
    CLP270i model;
    SCANPARAMETER_UNION p{};
    p.ScanMode = TL_COLOUR_GREY;
    p.ColorFilter = 2;
    // Each table in a buffer of exactly its size, so that a read or write
    // past its end shows under the address sanitizer.
    for (u32 size : {256u, 511u, 1024u}) {
        auto table = std::make_unique<u8[]>(size);
        for (u32 i = 0; i < size; ++i) {
            table[i] = static_cast<u8>(i * 7);
        }
        model.AdjustSendingGammaTable(table.get(), 1, size, &p);
        for (u32 i = 0; i < size; ++i) {
            ASSERT_EQ(table[i], static_cast<u8>(i * 7)) << size << " " << i;
        }
    }
}

// Stores one record in a CRQMB and in its base class CKR150S and compares what they keep, so that
// the cleared bits are shown to be the only difference.
TEST(RQMBInquiry, TheKeptRecordLosesTheJpegBitsAndTheCallersBufferKeepsThem) {
    std::vector<u8> record = emu::CEmuInquiryBuilder().ScanModes(0x011380).Build();
    // A copy taken before the call; comparing against it later shows whether the model cleared the
    // bits in its own record or in the caller's.
    const std::vector<u8> sent = record;
    CRQMB model;
    ASSERT_TRUE(model.SetInquiryData(record.data(), static_cast<u32>(record.size())));
    // 0x011380 less 0x000380 leaves 0x011000, so exactly two bits are removed, one in each of the
    // first two mode bytes. The other modes the device reports remain.
    EXPECT_EQ(model.InquiryData.GetScanModeBits(), 0x000380u);
    EXPECT_EQ(record, sent);
    // Every other byte is kept as the base keeps it.
    CKR150S base;
    ASSERT_TRUE(base.SetInquiryData(record.data(), static_cast<u32>(record.size())));
    EXPECT_EQ(base.InquiryData.GetScanModeBits(), 0x011380u);
    for (u32 i = 0; i < kInquiryDataSize; ++i) {
        // The scan-mode value has its highest byte first, so the two cleared bits lie in the first
        // two bytes. The third, 0x80, is compared like the rest of the record.
        if (i != kInqScanModeBits && i != kInqScanModeBits + 1) {
            ASSERT_EQ(model.InquiryData.bData[i], base.InquiryData.bData[i]) << i;
        }
    }

    // The base's checks stand: another version is refused and the kept
    // record stays; a record shorter than its scan-mode bytes is kept as
    // far as it was read.
    std::vector<u8> v1 = emu::CEmuInquiryBuilder().Version(1).ScanModes(0x001000).Build();
    // This record carries the bit 0x001000, one of the two that CRQMB removes. A refused record
    // must leave the model with the bits kept from the first call, not with a partly replaced
    // record.
    EXPECT_FALSE(model.SetInquiryData(v1.data(), static_cast<u32>(v1.size())));
    EXPECT_EQ(model.InquiryData.GetScanModeBits(), 0x000380u);
    // 52 bytes end before the scan-mode bytes, so these have to read as 0 afterwards rather than
    // keep the values of the earlier record.
    ASSERT_TRUE(model.SetInquiryData(record.data(), 52));
    EXPECT_EQ(model.InquiryData.GetByte(kInqScanModeBits), 0x00);
    EXPECT_EQ(model.InquiryData.GetByte(kInqScanModeBits + 1), 0x00);
    // The clearing step must not write to the caller's buffer on the short path either, where the
    // buffer goes on past the length given.
    EXPECT_EQ(record, sent);
}

} // namespace
