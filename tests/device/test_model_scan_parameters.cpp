// The model form of the device-side derivation: kept and snapped
// resolutions, mode rewrites, device JPEG and the raw-scan key of the debug
// configuration file, the pixel alignment with its cut side.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "CScanner.h"
#include "device/ScanParameterUtil.h"
#include "runtime/dbg_test_support.h"

namespace {

using scanparams::HostRecord;
using scanparams::InquiryBoundaries;
using scanparams::StoreInquiry;

// A model whose slot 18 is the model derivation with the given rules.
class CRulesModel : public CScanner {
public:
    // The rules are copied into the model, so a test may pass a local object that it alters for
    // each case.
    CRulesModel(const Device_Features* list, const CModelScanRules& rules) : CScanner(list), Rules(rules) {}
    // Hands the derivation to the shared routine with this model's rules; nothing is added here,
    // so the tests below exercise that routine and not a real model.
    void InitializeNewScanParameter() override { InitializeModelScanParameter(Rules); }
    CModelScanRules Rules;
};

// Lets the tests call the helper by a short name; the model has to hold an inquiry record before
// the call.
SCANPARAMETER_UNION Derive(CScanner& model, const SCANPARAMETER_UNION& host) {
    return scanparams::Derive(model, host);
}

// Rules of the shapes the model families use.
constexpr u16 kKept200To600[] = {200, 300, 600};
constexpr u16 kKept300And600[] = {300, 600};
constexpr u16 kKept300To1200[] = {300, 600, 1200};
// An entry is an upper limit, then the X and Y resolution to scan at. The first limit not below
// the request applies: 150 gives 200 x 200, 250 gives 300 x 300 and 301 gives 600 x 600. The
// limits must ascend, and 0xFFFF last catches whatever is above.
constexpr CResolutionSnap kSnapTo600[] = {{200, 200, 200}, {300, 300, 300}, {0xFFFF, 600, 600}};
// Requests up to 200 dpi scan at 300 across but only 200 down, so 150 x 150 becomes 300 x 200.
// From 201 on both directions are equal again.
constexpr CResolutionSnap kSnap300x200[] = {
    {200, 300, 200}, {300, 300, 300}, {600, 600, 600}, {0xFFFF, 1200, 1200}};
// The first limit is 299, so 300 itself is not covered by that entry; it is in the kept list and
// is not looked up.
constexpr CResolutionSnap kSnap300Or600[] = {{299, 300, 300}, {0xFFFF, 600, 600}};

// Names no cut side, so the cases below show the default: padding is cut at the right, also with a
// feeder.
const CModelScanRules kRulesKeep200 = {
    .KeptXRes = kKept200To600, .Snaps = kSnapTo600, .dwJPEGColourMode = kDeviceJpegColourH2V1};
const CModelScanRules kRules300x200 = {
    .KeptXRes = kKept300To1200, .Snaps = kSnap300x200, .dwJPEGColourMode = kDeviceJpegColour444};
const CModelScanRules kRulesMethodSide = {.KeptXRes = kKept300To1200,
                                          .Snaps = kSnap300x200,
                                          .dwJPEGColourMode = kDeviceJpegColourH2V1,
                                          .CutSide = ECutSide::RightOnFlatbedElseLeft};
// Differs from the rules above only in cutting padding after a resolution change as well, which
// lets the cut cases compare the two settings directly.
const CModelScanRules kRulesCutOnChange = {.KeptXRes = kKept300To1200,
                                           .Snaps = kSnap300x200,
                                           .dwJPEGColourMode = kDeviceJpegColourH2V1,
                                           .CutSide = ECutSide::RightOnFlatbedElseLeft,
                                           .blCutWhenResolutionChanged = true};
// Neither of the two rounding sets names a JPEG colour mode, which leaves the device-JPEG step out
// for them even when feature and device would allow it.
const CModelScanRules kRulesRoundDown = {
    .KeptXRes = kKept300And600, .Snaps = kSnap300Or600, .blRoundDown = true};
const CModelScanRules kRulesRoundUp = {.KeptXRes = kKept300And600, .Snaps = kSnap300Or600};

const Device_Features kNoFeatures[] = {DF_END_OF_LIST};
// With this feature a kept resolution is aligned too. Without it only a changed resolution or a
// rewritten mode leads to alignment.
const Device_Features kAlignment[] = {DF_PIXEL_ALIGNMENT, DF_END_OF_LIST};

// Host resolution first, then what the device should scan. The added lines are the difference
// between the aligned line count and the lines of the length.
struct ResolutionCase {
    const CModelScanRules* pRules;
    u16 wXRes;
    u16 wYRes;
    u16 wDeviceXRes;
    u16 wDeviceYRes;
    bool blChanged;
    i32 lDevicePixelNum;
    i32 lDeviceLineNum;
    u32 dwAddedLines;
};

// No features are set, so the kept rows keep their pixel count unaligned and the snapped rows show
// that a change of resolution aligns by itself.
TEST(ModelScanParameters, ResolutionsAreKeptOrSnapped) {
    // Colour: pixels align to 7, lines to 6. Width 2550, Length 3300.
    const ResolutionCase cases[] = {
        // Kept with the host's YRes: no step changes the pixels.
        {&kRulesKeep200, 200, 100, 200, 100, false, 1700, 1104, 4},
        {&kRulesKeep200, 600, 300, 600, 300, false, 5100, 3300, 0},
        // Snapped: the pixels come from the width at the new resolution,
        // the lines from the length.
        {&kRulesKeep200, 250, 250, 300, 300, true, 2555, 3300, 0},
        {&kRulesKeep200, 1200, 1200, 600, 600, true, 5103, 6600, 0},
        {&kRulesKeep200, 150, 150, 200, 200, true, 1701, 2202, 2},
        {&kRulesKeep200, 301, 301, 600, 600, true, 5103, 6600, 0},
        {&kRules300x200, 150, 150, 300, 200, true, 2555, 2202, 2},
        {&kRules300x200, 200, 200, 300, 200, true, 2555, 2202, 2},
        {&kRules300x200, 800, 800, 1200, 1200, true, 10206, 13200, 0},
        {&kRules300x200, 1200, 600, 1200, 600, false, 10200, 6600, 0},
        {&kRulesRoundUp, 250, 250, 300, 300, true, 2555, 3300, 0},
        {&kRulesRoundUp, 200, 200, 300, 300, true, 2555, 3300, 0},
        {&kRulesRoundDown, 700, 700, 600, 600, true, 5096, 6600, 0},
    };
    for (const ResolutionCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.wXRes << " x " << c.wYRes);
        CRulesModel model(kNoFeatures, *c.pRules);
        ASSERT_TRUE(StoreInquiry(model, {}));
        SCANPARAMETER_UNION host = HostRecord();
        host.XRes = c.wXRes;
        host.YRes = c.wYRes;
        // The host's counts are those of its own resolution, so a snapped row fails if the
        // derivation aligns these instead of counting again from width and length.
        host.PixelNum = c.wXRes * 2550 / 300;
        host.LineNum = c.wYRes * 3300 / 300;
        host.BytesPerLine = host.PixelNum * 3;
        const SCANPARAMETER_UNION fw = Derive(model, host);
        EXPECT_EQ(fw.XRes, c.wDeviceXRes);
        EXPECT_EQ(fw.YRes, c.wDeviceYRes);
        EXPECT_EQ(model.blResolutionChanged, c.blChanged ? 1 : 0);
        EXPECT_EQ(fw.PixelNum, c.lDevicePixelNum);
        EXPECT_EQ(fw.BytesPerLine, c.lDevicePixelNum * 3);
        EXPECT_EQ(fw.LineNum, c.lDeviceLineNum);
        // The length is in 1/300 inch and must not follow the resolution, nor grow with the lines
        // added for the boundary.
        EXPECT_EQ(fw.Length, 3300);
        EXPECT_EQ(model.dwAddedLines, c.dwAddedLines);
        // A changed resolution cuts nothing: the page list scales instead.
        EXPECT_EQ(model.dwCutLeft + model.dwCutRight, 0u);
    }
}

// Width and pixel count are separate fields so that a host can ask for more or fewer pixels than
// its width yields, which is what decides between cutting and scaling.
struct CutCase {
    const char* szName;
    const CModelScanRules* pRules;
    const Device_Features* pFeatures;
    u16 wXRes;
    u16 wScanMethod;
    i32 lWidth;
    i32 lPixelNum;
    // expected
    i32 lDevicePixelNum;
    u32 dwCutLeft;
    u32 dwCutRight;
    bool blChanged;
};

// Covers what becomes of the padding: cut at the right, cut at the left or scaled away, depending
// on the rules, the scan method and whether the resolution changed.
TEST(ModelScanParameters, AlignmentPaddingIsCutOnTheModelsSide) {
    // With p pixels from the width and n after alignment, 2551 becomes 2555 and 4 are cut. If the
    // host asks for 2600, n is smaller and there is nothing to cut, so the changed flag is set
    // although 300 dpi is kept. After a snap from 100 dpi the cut is 2555 - 2551 = 4, taken at the
    // device's resolution and not against the host's 850 pixels.
    const CutCase cases[] = {
        {"padding cut at the right", &kRulesKeep200, kAlignment, 300, TL_METHOD_FEEDER_FRONT, 2551, 2551,
         2555, 0, 4, false},
        {"a flatbed scan cuts at the right", &kRulesMethodSide, kAlignment, 300, TL_METHOD_FLATBED, 2549,
         2549, 2555, 0, 6, false},
        {"a feeder scan cuts at the left", &kRulesMethodSide, kAlignment, 300, TL_METHOD_FEEDER_FRONT, 2549,
         2549, 2555, 6, 0, false},
        {"fewer pixels than the host's scale instead", &kRulesKeep200, kAlignment, 300,
         TL_METHOD_FEEDER_FRONT, 2551, 2600, 2555, 0, 0, true},
        {"an aligned count is left alone", &kRulesKeep200, kAlignment, 300, TL_METHOD_FEEDER_FRONT, 2551,
         2555, 2555, 0, 0, false},
        {"without feature 28 a kept resolution is not aligned", &kRulesRoundDown, kNoFeatures, 300,
         TL_METHOD_FEEDER_FRONT, 2551, 2551, 2551, 0, 0, false},
        // 100 dpi is scanned at 300 x 200: p = 2551.
        {"a changed resolution cuts nothing", &kRulesMethodSide, kNoFeatures, 100, TL_METHOD_FEEDER_FRONT,
         2551, 850, 2555, 0, 0, true},
        {"or n - p on the model's side", &kRulesCutOnChange, kNoFeatures, 100, TL_METHOD_FEEDER_FRONT, 2551,
         850, 2555, 4, 0, true},
        {"n - p on the flatbed's side", &kRulesCutOnChange, kNoFeatures, 100, TL_METHOD_FLATBED, 2551, 850,
         2555, 0, 4, true},
        {"250 dpi rounded down", &kRulesRoundDown, kNoFeatures, 250, TL_METHOD_FEEDER_FRONT, 2551, 2125, 2548,
         0, 0, true},
        {"250 dpi rounded up", &kRulesRoundUp, kNoFeatures, 250, TL_METHOD_FEEDER_FRONT, 2551, 2125, 2555, 0,
         0, true},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.szName);
        CRulesModel model(c.pFeatures, *c.pRules);
        ASSERT_TRUE(StoreInquiry(model, {}));
        SCANPARAMETER_UNION host = HostRecord();
        host.XRes = c.wXRes;
        host.YRes = c.wXRes;
        host.ScanMethod = c.wScanMethod;
        host.Width = c.lWidth;
        // Set independently of the width, unlike in the resolution test, for the rows with 2600
        // and 2555 pixels.
        host.PixelNum = c.lPixelNum;
        host.BytesPerLine = c.lPixelNum * 3;
        const SCANPARAMETER_UNION fw = Derive(model, host);
        EXPECT_EQ(fw.PixelNum, c.lDevicePixelNum);
        EXPECT_EQ(fw.BytesPerLine, c.lDevicePixelNum * 3);
        EXPECT_EQ(model.dwCutLeft, c.dwCutLeft);
        EXPECT_EQ(model.dwCutRight, c.dwCutRight);
        // Despite its name the flag also stands for a page that has to be scaled at an unchanged
        // resolution, as in the row with 2600 host pixels.
        EXPECT_EQ(model.blResolutionChanged, c.blChanged ? 1 : 0);
    }
}

// The infrared request of the extra-plane models: the device scans colour.
bool InfraredAsColour(SCANPARAMETER_UNION* fw) {
    // Other modes are left untouched and reported as not rewritten, which keeps a kept resolution
    // from being aligned on their account.
    if (fw->ScanMode != TL_COLOUR_INFRARED) {
        return false;
    }
    // Mode and depth have to change together, since the byte count of the device line is derived
    // from the depth.
    fw->ScanMode = 0x8000004;
    fw->BitsPerPixel = 24;
    return true;
}

// The expected dither index shows who makes the halftone: it keeps the host's 3 when the device
// does and is 0 when the driver works from grey.
struct RewriteCase {
    const char* szName;
    const Device_Features* pFeatures;
    bool blBoundaryFromHost;
    u32 dwScanMode;
    u8 bBitsPerPixel;
    i32 lPixelNum;
    // expected
    u32 dwDeviceScanMode;
    u8 bDeviceBitsPerPixel;
    u8 bDitherIndex;
    i32 lDevicePixelNum;
    u32 dwCutRight;
};

// The two features are independent. One of the cases sends error diffusion to a model with only
// the halftone feature and expects it to stay with the device.
const Device_Features kHalftoneByDriver[] = {DF_HALFTONE_BY_DRIVER, DF_END_OF_LIST};
const Device_Features kErrorDiffusionByDriver[] = {DF_ERROR_DIFFUSION_BY_DRIVER, DF_END_OF_LIST};

// None of the models here has the alignment feature, so the padding in the rewritten rows comes
// from the rewrite alone. For infrared the boundary flag chooses between the host mode's 5, which
// gives 2560 and a cut of 4, and the device mode's 7, which gives 2562 and a cut of 6.
TEST(ModelScanParameters, ModesTheDriverMakesItselfAreScannedAsGrey) {
    // At a kept 300 dpi with Width 2556: a rewritten mode is aligned (grey
    // to 5: 2560, colour to 7: 2562) and the padding cut.
    const RewriteCase cases[] = {
        {"halftone from grey", kHalftoneByDriver, false, TL_COLOUR_HALFTONE, 1, 2556, TL_COLOUR_GREY, 8, 0,
         2560, 4},
        {"an aligned rewrite is neither cut nor scaled", kHalftoneByDriver, false, TL_COLOUR_HALFTONE, 1,
         2560, TL_COLOUR_GREY, 8, 0, 2560, 0},
        {"halftone by the device", kNoFeatures, false, TL_COLOUR_HALFTONE, 1, 2556, TL_COLOUR_HALFTONE, 1, 3,
         2556, 0},
        {"error diffusion from grey", kErrorDiffusionByDriver, false, TL_COLOUR_ERROR_DIFFUSION, 1, 2556,
         TL_COLOUR_GREY, 8, 0, 2560, 4},
        {"error diffusion with the halftone feature only", kHalftoneByDriver, false,
         TL_COLOUR_ERROR_DIFFUSION, 1, 2556, TL_COLOUR_ERROR_DIFFUSION, 1, 3, 2556, 0},
        {"the model's own rewrite, device boundary", kNoFeatures, false, TL_COLOUR_INFRARED, 8, 2556,
         0x8000004, 24, 3, 2562, 6},
        {"the model's own rewrite, host boundary", kNoFeatures, true, TL_COLOUR_INFRARED, 8, 2556, 0x8000004,
         24, 3, 2560, 4},
        {"a mode the rewrite leaves", kNoFeatures, true, TL_COLOUR_GREY, 8, 2556, TL_COLOUR_GREY, 8, 3, 2556,
         0},
    };
    for (const RewriteCase& c : cases) {
        SCOPED_TRACE(c.szName);
        // A copy is altered for each case; the shared constant stays as it is for the other tests.
        // The rewrite function is installed in all the cases, also where the mode is not infrared,
        // to show that it leaves those alone.
        CModelScanRules rules = kRulesRoundUp;
        rules.pModeRewrite = InfraredAsColour;
        rules.blBoundaryFromHostMode = c.blBoundaryFromHost;
        CRulesModel model(c.pFeatures, rules);
        ASSERT_TRUE(StoreInquiry(model, {}));
        SCANPARAMETER_UNION host = HostRecord();
        host.ScanMode = c.dwScanMode;
        host.BitsPerPixel = c.bBitsPerPixel;
        // A non-zero index, so that clearing it can be told from never having set it.
        host.DitherIndex = 3;
        host.Width = 2556;
        host.PixelNum = c.lPixelNum;
        // For 1-bit requests the division truncates, 2556 / 8 = 319, and the expected value below
        // truncates in the same way.
        host.BytesPerLine = c.lPixelNum * c.bBitsPerPixel / 8;
        const SCANPARAMETER_UNION fw = Derive(model, host);
        EXPECT_EQ(fw.ScanMode, c.dwDeviceScanMode);
        EXPECT_EQ(fw.BitsPerPixel, c.bDeviceBitsPerPixel);
        EXPECT_EQ(fw.DitherIndex, c.bDitherIndex);
        EXPECT_EQ(fw.PixelNum, c.lDevicePixelNum);
        EXPECT_EQ(fw.BytesPerLine, c.lDevicePixelNum * c.bDeviceBitsPerPixel / 8);
        EXPECT_EQ(model.dwCutRight, c.dwCutRight);
        // The resolution is kept at 300 dpi throughout, and a rewritten mode must not count as a
        // change of it; otherwise the padding would be scaled instead of cut.
        EXPECT_EQ(model.blResolutionChanged, 0);
    }
}

// The device-JPEG step reads "/tmp/DrvLog/Debug.conf"; the fixture keeps
// the file of the machine aside.
using ModelDeviceJpeg = dbgtest::DebugConfTest;

const Device_Features kJpegTransport[] = {DF_JPEG_TRANSPORT, DF_END_OF_LIST};
// Joins the halftone rewrite with device JPEG to show their order: halftone first becomes grey,
// and that grey is then eligible for JPEG.
const Device_Features kJpegAndHalftone[] = {DF_JPEG_TRANSPORT, DF_HALFTONE_BY_DRIVER, DF_END_OF_LIST};

// One row sets the four things that decide the switch: the configuration text, the model's
// features, its rules and the modes the device offers.
struct JpegCase {
    const char* szName;
    const char* szConf; // null: no file
    const Device_Features* pFeatures;
    const CModelScanRules* pRules;
    u32 dwInquiryModes;
    u32 dwScanMode;
    u8 bBitsPerPixel;
    // expected
    u32 dwDeviceScanMode;
    u8 bDeviceBitsPerPixel;
    u16 wCompression;
};

// The switch needs the feature, a colour mode in the rules, the device's bit for that kind of scan
// and no raw key in force. The rows take these away one at a time and expect the host's mode,
// depth and compression to remain.
TEST_F(ModelDeviceJpeg, ColourAndGreyBecomeDeviceJpegUnlessTheRawKeyIsSet) {
    constexpr u32 kColourBit = kInqModeJpegColour;
    constexpr u32 kGreyBit = kInqModeJpegGrey;
    constexpr u32 kBoth = kColourBit | kGreyBit;
    constexpr u16 kHost = 0x0050; // the host's compression, kept on raw scans
    // A 48-bit colour request drops to 24 bits when it becomes JPEG. Halftone needs only the grey
    // bit, as it is grey by then. Each bit counts for its own kind: colour stays raw when the
    // device offers only grey JPEG, and the other way round.
    const JpegCase cases[] = {
        {"colour", nullptr, kJpegTransport, &kRulesKeep200, kBoth, TL_COLOUR_COLOUR, 48, 0x4000004, 24,
         0x0084},
        {"the model's colour mode", nullptr, kJpegTransport, &kRules300x200, kBoth, TL_COLOUR_COLOUR, 24,
         0x5000004, 24, 0x0084},
        {"grey", nullptr, kJpegTransport, &kRulesKeep200, kBoth, TL_COLOUR_GREY, 8, 0x6000002, 8, 0x0084},
        {"grey from halftone", nullptr, kJpegAndHalftone, &kRulesKeep200, kGreyBit, TL_COLOUR_HALFTONE, 1,
         0x6000002, 8, 0x0084},
        {"colour without the device's colour bit", nullptr, kJpegTransport, &kRulesKeep200, kGreyBit,
         TL_COLOUR_COLOUR, 24, TL_COLOUR_COLOUR, 24, kHost},
        {"grey without the device's grey bit", nullptr, kJpegTransport, &kRulesKeep200, kColourBit,
         TL_COLOUR_GREY, 8, TL_COLOUR_GREY, 8, kHost},
        {"line art stays", nullptr, kJpegTransport, &kRulesKeep200, kBoth, TL_COLOUR_LINEART, 1,
         TL_COLOUR_LINEART, 1, kHost},
        {"without feature 65", nullptr, kNoFeatures, &kRulesKeep200, kBoth, TL_COLOUR_COLOUR, 24,
         TL_COLOUR_COLOUR, 24, kHost},
        {"a model without the step", nullptr, kJpegTransport, &kRulesRoundUp, kBoth, TL_COLOUR_COLOUR, 24,
         TL_COLOUR_COLOUR, 24, kHost},
        {"raw key 1", "LLDScanRealRaw 1\n", kJpegTransport, &kRulesKeep200, kBoth, TL_COLOUR_COLOUR, 24,
         TL_COLOUR_COLOUR, 24, kHost},
        {"raw key 1 keeps grey", "LLDScanRealRaw 1\n", kJpegTransport, &kRulesKeep200, kBoth, TL_COLOUR_GREY,
         8, TL_COLOUR_GREY, 8, kHost},
        {"raw key 0", "LLDScanRealRaw 0\n", kJpegTransport, &kRulesKeep200, kBoth, TL_COLOUR_COLOUR, 24,
         0x4000004, 24, 0x0084},
        {"the last key counts", "LLDScanRealRaw 1\nDebugLevel 0\nLLDScanRealRaw 0\n", kJpegTransport,
         &kRulesKeep200, kBoth, TL_COLOUR_COLOUR, 24, 0x4000004, 24, 0x0084},
        {"among other keys", "DebugLevel 0\nLLDScanRealRaw 7\nSavePath /tmp/DrvLog/\n", kJpegTransport,
         &kRulesKeep200, kBoth, TL_COLOUR_COLOUR, 24, TL_COLOUR_COLOUR, 24, kHost},
    };
    for (const JpegCase& c : cases) {
        SCOPED_TRACE(c.szName);
        // The file of the preceding case is dropped first, so that a null szConf really means
        // there is none.
        std::filesystem::remove(kDebugConfPath);
        if (c.szConf != nullptr) {
            WriteConf(c.szConf);
        }
        CRulesModel model(c.pFeatures, *c.pRules);
        InquiryBoundaries inquiry;
        inquiry.dwScanModeBits = c.dwInquiryModes;
        ASSERT_TRUE(StoreInquiry(model, inquiry));
        SCANPARAMETER_UNION host = HostRecord();
        host.ScanMode = c.dwScanMode;
        host.BitsPerPixel = c.bBitsPerPixel;
        host.Compression = kHost;
        const SCANPARAMETER_UNION fw = Derive(model, host);
        EXPECT_EQ(fw.ScanMode, c.dwDeviceScanMode);
        EXPECT_EQ(fw.BitsPerPixel, c.bDeviceBitsPerPixel);
        EXPECT_EQ(fw.Compression, c.wCompression);
    }
}

// Two derivations on one model: first a page of unknown length, then the same request with its
// length known. The second must not be influenced by the unlimited count left by the first.
TEST_F(ModelDeviceJpeg, ASwitchAlignsToTheJpegBoundariesAndKeepsAnUnknownLength) {
    CRulesModel model(kJpegTransport, kRulesKeep200);
    InquiryBoundaries inquiry;
    inquiry.dwScanModeBits = kInqModeJpegColour;
    ASSERT_TRUE(StoreInquiry(model, inquiry));
    SCANPARAMETER_UNION host = HostRecord();
    host.XRes = 250; // scanned at 300 x 300
    host.YRes = 250;
    host.PixelNum = 2125;
    // The host marks an unknown length with -1 in both fields, and both have to reach the device
    // unchanged.
    host.LineNum = -1;
    host.Length = -1;
    const SCANPARAMETER_UNION fw = Derive(model, host);
    ASSERT_EQ(fw.ScanMode, 0x4000004u);
    // Device JPEG colour lines come in multiples of 16 (inquiry byte 119).
    EXPECT_EQ(model.GetLineBoundary(), 16u);
    // This is the -1 seen as an unsigned number. Rounding it up to a multiple of 16 would wrap
    // around to a small count, so no lines may be added to it.
    EXPECT_EQ(model.dwWorkLineNum, 0xFFFFFFFFu);
    EXPECT_EQ(model.dwAddedLines, 0u);
    EXPECT_EQ(fw.LineNum, -1);
    EXPECT_EQ(fw.Length, -1);
    EXPECT_EQ(model.blResolutionChanged, 1);
    EXPECT_EQ(fw.PixelNum, 2555);

    // A known length is counted at the new resolution and aligned to 16.
    host.LineNum = 2750;
    host.Length = 3300;
    const SCANPARAMETER_UNION known = Derive(model, host);
    EXPECT_EQ(known.LineNum, 3312);
    EXPECT_EQ(model.dwAddedLines, 12u);
}

struct RawKeyCase {
    const char* szName;
    std::string text;
    bool blExpected;
};

// Tests the reader of the key alone, without a model. Whatever cannot be read as a non-zero number
// after the exact key counts as not set.
TEST(ScanRealRawKey, TheLastLineWithTheKeyDecides) {
    // The two strings lie on either side of the longest word that is accepted. The long zeros
    // follow a line that sets the key, so the result turns false if the 256-character word is read
    // after all. The 255 ones exceed any integer type and must still count as non-zero.
    const std::string longZeros(256, '0');
    const std::string longOnes(255, '1');
    const RawKeyCase cases[] = {
        {"empty file", "", false},
        {"1", "LLDScanRealRaw 1\n", true},
        {"0", "LLDScanRealRaw 0\n", false},
        {"any non-zero number", "LLDScanRealRaw 12\n", true},
        {"a negative number", "LLDScanRealRaw -1\n", true},
        {"not a number", "LLDScanRealRaw yes\n", false},
        {"without a line feed", "LLDScanRealRaw 1", true},
        {"leading blanks", "   LLDScanRealRaw\t1\n", true},
        {"key without a value", "LLDScanRealRaw\n", false},
        {"the key's case counts", "lldscanrealraw 1\n", false},
        {"a longer key", "LLDScanRealRawX 1\n", false},
        {"the last line counts", "LLDScanRealRaw 0\nLLDScanRealRaw 1\n", true},
        {"the last line counts, the other way", "LLDScanRealRaw 1\nLLDScanRealRaw 0\n", false},
        {"a word of 256 characters leaves its line out",
         "LLDScanRealRaw 1\nLLDScanRealRaw " + longZeros + "\n", true},
        {"a word of 255 characters is read", "LLDScanRealRaw " + longOnes + "\n", true},
    };
    dbgtest::TempDir dir;
    const std::string path = dir.path() + "/Debug.conf";
    for (const RawKeyCase& c : cases) {
        // Each case writes its text to the same path, so the reader has to look at the file again
        // on each call and cannot reuse an earlier answer.
        dbgtest::WriteFile(path, c.text);
        EXPECT_EQ(ReadScanRealRawFlag(path.c_str()), c.blExpected) << c.szName;
    }
    // A missing file means the same as a missing key: device JPEG stays allowed.
    EXPECT_FALSE(ReadScanRealRawFlag((dir.path() + "/missing.conf").c_str()));

    // A file another user could have written or planted is not read.
    dbgtest::WriteFile(path, "LLDScanRealRaw 1\n");
    // Shows first that this very file is accepted and sets the key. The refusals below are then
    // due to the link and the file mode, not to the content.
    ASSERT_TRUE(ReadScanRealRawFlag(path.c_str()));
    const std::string link = dir.path() + "/link.conf";
    // The link leads to the file just accepted, so only the way it is reached differs. It has to
    // be tried before the mode is changed, or the target's own permissions could explain the
    // refusal.
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    EXPECT_FALSE(ReadScanRealRawFlag(link.c_str())) << "a symbolic link";
    // chmod is used because it sets the mode exactly, whereas a mode given on creating a file is
    // reduced by the process's umask.
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    EXPECT_FALSE(ReadScanRealRawFlag(path.c_str())) << "writable by others";
}

} // namespace
