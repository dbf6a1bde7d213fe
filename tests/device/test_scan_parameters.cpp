// The base derivation of the device-side scan parameters: boundaries by
// mode, background lines, pixel and line alignment, the transfer size, and
// the registered model's form of them.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "CKR410.h"
#include "CScanner.h"
#include "CScannerManagerScannerItem.h"
#include "device/ScanParameterUtil.h"

namespace {

using scanparams::Derive;
using scanparams::HostRecord;
using scanparams::InquiryBoundaries;
using scanparams::StoreInquiry;

// Used for both the line count and the length. As -1 it has to bypass alignment, since rounding it
// to a multiple would turn "unknown" into a real count.
constexpr i32 kUnknown = -1;

// Each feature list ends with DF_END_OF_LIST, so an empty set still needs that one entry. The
// lists are static because the scanners receive only a pointer to them.
const Device_Features kNoFeatures[] = {DF_END_OF_LIST};
const Device_Features kAlignment[] = {DF_PIXEL_ALIGNMENT, DF_END_OF_LIST};
const Device_Features kBackground[] = {DF_BACKGROUND_LINES, DF_END_OF_LIST};

// One device-side mode and depth with the line multiple expected for it. An expected 1 means that
// no inquiry byte applies and lines need no rounding.
struct LineCase {
    u32 dwScanMode;
    u8 bBitsPerPixel;
    u32 dwExpected;
};

// Each inquiry byte carries a different value, so a result shows which byte was read: line art
// gives 2 from the first, 4-bit grey gives 12 from the sixth. Depth matters for grey, where 8, 4
// and 16 bits give 4, 12 and 1, but not for colour, where 24 and 48 bits both give 6. Modes with a
// format byte have their own entries, or fall back to 1, as mode 8 does.
TEST(DeviceScanParameters, TheLineBoundaryFollowsTheDeviceSideModeAndDepth) {
    // Line bytes 112-119 hold 2, 4, ..., 16.
    const LineCase cases[] = {
        {TL_COLOUR_LINEART, 1, 2},
        {TL_COLOUR_LINEART_DYNAMIC, 1, 2},
        {TL_COLOUR_HALFTONE, 1, 8},
        {TL_COLOUR_GREY, 8, 4},
        {TL_COLOUR_GREY, 4, 12},
        {TL_COLOUR_GREY, 16, 1},
        {TL_COLOUR_INFRARED, 8, 4},
        {TL_COLOUR_ULTRAVIOLET, 4, 12},
        {TL_COLOUR_COLOUR, 24, 6},
        {TL_COLOUR_COLOUR, 48, 6},
        {TL_COLOUR_ERROR_DIFFUSION, 1, 10},
        {0x6000002, 8, 14},
        {0x3000004, 24, 16},
        {0x4000004, 24, 16},
        {0x5000004, 24, 16},
        {0x1000004, 24, 1},
        {0x7000000, 1, 1},
        {0x8000004, 24, 1},
        {8, 8, 1},
    };
    CScanner model(kNoFeatures);
    ASSERT_TRUE(StoreInquiry(model, {}));
    for (const LineCase& c : cases) {
        // The device-side record is written directly, without a derivation, because
        // GetLineBoundary takes its mode and depth from there and has no arguments. One model can
        // serve all cases since both fields are overwritten in each pass.
        model.FWScanParameter.ScanMode = c.dwScanMode;
        model.FWScanParameter.BitsPerPixel = c.bBitsPerPixel;
        EXPECT_EQ(model.GetLineBoundary(), c.dwExpected)
            << std::hex << c.dwScanMode << std::dec << " at " << int{c.bBitsPerPixel};
    }
}

// The same mode and depth can have three different boundaries: one for the derivation, one for
// what the device accepts and one for what the host must supply.
struct PixelCase {
    u32 dwScanMode;
    u8 bBitsPerPixel;
    u32 dwDerivation; // the boundary the derivations align to
    u32 dwDeviceSide;
    // With the alignment feature the host only has to fill whole bytes: 8 pixels at 1 bit, 2
    // pixels at 4 bits, and 1 pixel from 8 bits up.
    u32 dwHostSideWithAlignment;
};

// Distinct odd numbers in the pixel bytes keep them apart from the fixed 16, 8, 2 and 1. Mode
// 0x6000002 at 8 bits shows the split: the derivation uses the grey byte, 5, the device side
// reports 16, and a host with alignment needs only 1.
TEST(DeviceScanParameters, PixelBoundariesOfTheDeviceAndTheHostSide) {
    // Pixel bytes 70-75: line art 3, grey 5, colour 7, halftone 11, error
    // diffusion 13, 4-bit grey 17.
    const PixelCase cases[] = {
        {TL_COLOUR_LINEART, 1, 3, 3, 8},
        {TL_COLOUR_LINEART_DYNAMIC, 1, 3, 3, 8},
        {TL_COLOUR_HALFTONE, 1, 11, 11, 8},
        {TL_COLOUR_ERROR_DIFFUSION, 1, 13, 13, 8},
        {TL_COLOUR_GREY, 8, 5, 5, 1},
        {TL_COLOUR_GREY, 4, 17, 17, 2},
        {TL_COLOUR_INFRARED, 8, 5, 5, 1},
        {TL_COLOUR_ULTRAVIOLET, 4, 17, 17, 2},
        {TL_COLOUR_COLOUR, 24, 7, 7, 1},
        // A format byte: the device side takes 16, the derivations the
        // colour mode's byte.
        {0x6000002, 8, 5, 16, 1},
        {0x6000002, 4, 17, 16, 2},
        {0x4000004, 24, 7, 16, 1},
        {0x1000004, 24, 7, 16, 1},
        {0x8000002, 8, 5, 16, 1},
        {8, 8, 1, 16, 1},
    };
    // The two models differ only in the alignment feature, so a difference between their results
    // comes from that feature alone.
    CScanner plain(kNoFeatures);
    CScanner aligning(kAlignment);
    ASSERT_TRUE(StoreInquiry(plain, {}));
    ASSERT_TRUE(StoreInquiry(aligning, {}));
    auto plainItem = std::make_unique<CScannerManagerScannerItem>();
    auto aligningItem = std::make_unique<CScannerManagerScannerItem>();
    // The boundary functions are static and reach the model through the item, so pScanner must be
    // set before they are called. The models are declared before the items and therefore outlive
    // them.
    plainItem->pScanner = &plain;
    aligningItem->pScanner = &aligning;
    for (const PixelCase& c : cases) {
        SCANPARAMETER_UNION p = HostRecord();
        p.ScanMode = c.dwScanMode;
        p.BitsPerPixel = c.bBitsPerPixel;
        SCOPED_TRACE(testing::Message()
                     << std::hex << c.dwScanMode << std::dec << " at " << int{c.bBitsPerPixel});
        EXPECT_EQ(plain.GetModePixelBoundary(c.dwScanMode, c.bBitsPerPixel), c.dwDerivation);
        EXPECT_EQ(CScanner::GetPixelBoundaryFWSide(plainItem.get(), &p), c.dwDeviceSide);
        // The feature relaxes only the host side; the device's own requirement is the same for
        // both models.
        EXPECT_EQ(CScanner::GetPixelBoundaryFWSide(aligningItem.get(), &p), c.dwDeviceSide);
        // Without feature 28 the host must meet the device's boundary.
        EXPECT_EQ(CScanner::GetPixelBoundaryAPSide(plainItem.get(), &p), c.dwDeviceSide);
        EXPECT_EQ(CScanner::GetPixelBoundaryAPSide(aligningItem.get(), &p), c.dwHostSideWithAlignment);
    }
}

// Rounding to a multiple of 0 would divide by zero, so a reported 0 has to act as 1. 2551 is prime
// and 1001 is odd, so rounding to a small even boundary would show up as a changed count.
TEST(DeviceScanParameters, ADeviceReportingBoundariesOfZeroIsAlignedToOne) {
    InquiryBoundaries zero;
    zero.pixel = {};
    zero.line = {};
    CScanner model(kAlignment);
    ASSERT_TRUE(StoreInquiry(model, zero));
    auto item = std::make_unique<CScannerManagerScannerItem>();
    item->pScanner = &model;
    for (u32 mode : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u}) {
        SCANPARAMETER_UNION host = HostRecord();
        host.ScanMode = mode;
        // The depth is matched to the mode: 24 bits for colour, 4 for grey, which selects the
        // separate 4-bit grey boundary, and 1 for the remaining modes.
        host.BitsPerPixel = mode == TL_COLOUR_COLOUR ? 24 : mode == TL_COLOUR_GREY ? 4 : 1;
        host.PixelNum = 2551;
        host.LineNum = 1001;
        host.Length = 1001;
        const SCANPARAMETER_UNION fw = Derive(model, host);
        EXPECT_EQ(fw.PixelNum, 2551) << mode;
        EXPECT_EQ(fw.LineNum, 1001) << mode;
        EXPECT_EQ(model.dwAddedLines, 0u) << mode;
        EXPECT_EQ(model.GetLineBoundary(), 1u) << mode;
        // Only a lower bound is checked: 0 fails, while larger boundaries are accepted whatever
        // the mode.
        EXPECT_GE(CScanner::GetPixelBoundaryFWSide(item.get(), &host), 1u) << mode;
    }
}

// The host's values come first, then what the device record must hold after the derivation. Width
// and pixel count are separate inputs because they may disagree, and the width then decides.
struct AlignCase {
    const char* szName;
    const Device_Features* pFeatures;
    u32 dwScanMode;
    u8 bBitsPerPixel;
    u16 wXRes;
    i32 lWidth;
    i32 lPixelNum;
    i32 lBytesPerLine;
    i32 lLineNum;
    i32 lLength;
    // expected
    i32 lDevicePixelNum;
    i32 lDeviceBytesPerLine;
    i32 lDeviceLineNum;
    i32 lDeviceLength;
    u32 dwAddedLines;
};

// Pixels are width * resolution / 300, rounded up. At 200 dpi a width of 2550 gives 1700, and the
// next multiple of 7 is 1701; rounding the host's 1702 would have given 1708. Colour bytes per
// line follow as 1701 * 3 = 5103, while line art truncates 2553 / 8 to 319. Lines round up
// separately: 2200 becomes 2202 at a boundary of 6, so 2 lines are added and the length stays as
// it was.
TEST(DeviceScanParameters, PixelsAndLinesAreAlignedToTheDeviceBoundaries) {
    // Colour pixels align to 7, line art to 3, grey to 5; colour lines to
    // 6, halftone lines to 8, 16-bit grey lines to 1.
    const AlignCase cases[] = {
        {"colour width 2551 grows to the boundary", kAlignment, TL_COLOUR_COLOUR, 24, 300, 2551, 2551, 7653,
         3300, 3300, 2555, 7665, 3300, 3300, 0},
        {"the count comes from the width, not the host's pixels", kAlignment, TL_COLOUR_COLOUR, 24, 200, 2550,
         1702, 5106, 2200, 3300, 1701, 5103, 2202, 3300, 2},
        {"line art bytes per line are pixels / 8", kAlignment, TL_COLOUR_LINEART, 1, 300, 2551, 2551, 319,
         3300, 3300, 2553, 319, 3300, 3300, 0},
        {"an aligned count keeps the host's bytes per line", kAlignment, TL_COLOUR_COLOUR, 24, 300, 2551,
         2555, 1234, 3300, 3300, 2555, 1234, 3300, 3300, 0},
        {"without feature 28 nothing is aligned", kNoFeatures, TL_COLOUR_COLOUR, 24, 300, 2551, 2551, 7653,
         3300, 3300, 2551, 7653, 3300, 3300, 0},
        {"a mode with a format byte aligns by its colour mode", kAlignment, 0x1000004, 24, 300, 2551, 2551,
         7653, 3300, 3300, 2555, 7665, 3300, 3300, 0},
        {"1001 lines become 1008 at a boundary of 8", kNoFeatures, TL_COLOUR_HALFTONE, 1, 300, 2552, 2552,
         319, 1001, 1001, 2552, 319, 1008, 1001, 7},
        {"1000 lines are aligned already", kNoFeatures, TL_COLOUR_HALFTONE, 1, 300, 2552, 2552, 319, 1000,
         1000, 2552, 319, 1000, 1000, 0},
        {"16-bit grey has line boundary 1", kNoFeatures, TL_COLOUR_GREY, 16, 300, 2550, 2550, 5100, 1001,
         1001, 2550, 5100, 1001, 1001, 0},
        {"an unknown length stays unknown", kAlignment, TL_COLOUR_HALFTONE, 1, 300, 2551, 2551, 319, kUnknown,
         kUnknown, 2552, 319, kUnknown, kUnknown, 0},
        {"an unknown line count is not aligned", kNoFeatures, TL_COLOUR_HALFTONE, 1, 300, 2552, 2552, 319,
         kUnknown, 3300, 2552, 319, kUnknown, 3300, 0},
    };
    for (const AlignCase& c : cases) {
        SCOPED_TRACE(c.szName);
        // A new model for each case takes that case's feature list and keeps added lines or cuts
        // from an earlier case out of the result.
        CScanner model(c.pFeatures);
        ASSERT_TRUE(StoreInquiry(model, {}));
        SCANPARAMETER_UNION host = HostRecord();
        host.ScanMode = c.dwScanMode;
        host.BitsPerPixel = c.bBitsPerPixel;
        host.XRes = c.wXRes;
        host.YRes = c.wXRes;
        host.Width = c.lWidth;
        host.PixelNum = c.lPixelNum;
        host.BytesPerLine = c.lBytesPerLine;
        host.LineNum = c.lLineNum;
        host.Length = c.lLength;
        const SCANPARAMETER_UNION fw = Derive(model, host);
        EXPECT_EQ(fw.PixelNum, c.lDevicePixelNum);
        EXPECT_EQ(fw.BytesPerLine, c.lDeviceBytesPerLine);
        EXPECT_EQ(fw.LineNum, c.lDeviceLineNum);
        EXPECT_EQ(fw.Length, c.lDeviceLength);
        EXPECT_EQ(model.dwAddedLines, c.dwAddedLines);
        // For an unknown line count the cast turns -1 into 0xFFFFFFFF, so the unsigned working
        // count carries the same marker as the record.
        EXPECT_EQ(model.dwWorkLineNum, static_cast<u32>(c.lDeviceLineNum));
        // The base changes neither the resolution nor the sides.
        EXPECT_EQ(fw.XRes, c.wXRes);
        EXPECT_EQ(model.dwCutLeft + model.dwCutRight, 0u);
        EXPECT_EQ(model.blResolutionChanged, 0);
        // The host's copy stays as the host gave it.
        SCANPARAMETER_UNION ap;
        model.GetAPScanParameter(&ap);
        EXPECT_EQ(ap.PixelNum, c.lPixelNum);
        EXPECT_EQ(ap.LineNum, c.lLineNum);
    }
}

// One model is reused on purpose here, since leftovers only show on a second derivation. The first
// rounds 1001 halftone lines to 1008 and leaves 7 added lines; the second starts at 1000, a
// multiple of 8, and must bring that back to 0.
TEST(DeviceScanParameters, EachDerivationStartsFromTheHostRecordAgain) {
    CScanner model(kNoFeatures);
    ASSERT_TRUE(StoreInquiry(model, {}));
    SCANPARAMETER_UNION host = HostRecord();
    host.ScanMode = TL_COLOUR_HALFTONE;
    host.BitsPerPixel = 1;
    host.LineNum = 1001;
    Derive(model, host);
    // Without a nonzero value here, the later check for 0 would prove nothing, so the test stops
    // if this fails.
    ASSERT_EQ(model.dwAddedLines, 7u);
    // The base derivation sets no cuts itself, so nonzero ones are planted to show that the next
    // derivation clears them.
    model.dwCutLeft = 5;
    model.dwCutRight = 6;
    host.LineNum = 1000;
    const SCANPARAMETER_UNION fw = Derive(model, host);
    EXPECT_EQ(fw.LineNum, 1000);
    EXPECT_EQ(model.dwAddedLines, 0u);
    EXPECT_EQ(model.dwCutLeft, 0u);
    EXPECT_EQ(model.dwCutRight, 0u);
}

// The number of lines the host asks for, where 0 leaves the choice to the driver, and the number
// that reaches the device record.
struct BackgroundCase {
    bool blFeature;
    u32 dwScanMode;
    u8 bLines;
    u8 bExpected;
};

// With the feature, a request of 0 is replaced by a default that depends on the format byte: 2 for
// 0x01 and 0x02, 0 for 0x03, 0x04, 0x06 and 0x07, and 1 for plain modes and 0x08. A nonzero
// request is kept up to 100, so 101 and 255 both become 100. Without the feature the value passes
// through untouched, even 150.
TEST(DeviceScanParameters, BackgroundLinesByFormatAndTheirLimit) {
    const BackgroundCase cases[] = {
        {true, 0x1000004, 0, 2},
        {true, 0x2000004, 0, 2},
        {true, 0x3000004, 0, 0},
        {true, 0x4000004, 0, 0},
        {true, 0x6000002, 0, 0},
        {true, 0x7000000, 0, 0},
        {true, TL_COLOUR_COLOUR, 0, 1},
        {true, TL_COLOUR_LINEART, 0, 1},
        {true, 0x8000004, 0, 1},
        {true, 0x1000004, 150, 100},
        {true, TL_COLOUR_COLOUR, 101, 100},
        {true, TL_COLOUR_COLOUR, 255, 100},
        {true, TL_COLOUR_COLOUR, 100, 100},
        {true, TL_COLOUR_COLOUR, 1, 1},
        {true, 0x4000004, 7, 7},
        {false, TL_COLOUR_COLOUR, 0, 0},
        {false, TL_COLOUR_COLOUR, 150, 150},
        {false, 0x1000004, 0, 0},
    };
    for (const BackgroundCase& c : cases) {
        CScanner model(c.blFeature ? kBackground : kNoFeatures);
        ASSERT_TRUE(StoreInquiry(model, {}));
        SCANPARAMETER_UNION host = HostRecord();
        host.ScanMode = c.dwScanMode;
        host.byBackgroundLines = c.bLines;
        const SCANPARAMETER_UNION fw = Derive(model, host);
        EXPECT_EQ(fw.byBackgroundLines, c.bExpected)
            << c.blFeature << " " << std::hex << c.dwScanMode << std::dec << " " << int{c.bLines};
    }
}

// The inputs that can influence the transfer size. dwBase is the size for 24-bit data, from which
// other depths are scaled.
struct TransferCase {
    const char* szName;
    const Device_Features* pFeatures;
    u32 dwBase;
    u32 dwScanMode;
    u8 bBitsPerPixel;
    u16 wXRes;
    u16 wYRes;
    i32 lPixelNum;
    u16 wScanMethod;
    u16 wCtrlMode;
    u32 dwExpected;
};

// These two features each switch off the one-inch rule for continuous feeding, so the size goes by
// depth again.
const Device_Features kContinuousRelease[] = {DF_CONTINUOUS_RELEASE, DF_END_OF_LIST};
const Device_Features kByDepth[] = {DF_TRANSFER_BY_DEPTH, DF_END_OF_LIST};

// Plain modes scale the base by depth and truncate: 262144 * 8 / 24 = 87381. The compressed
// formats listed keep the base, doubled at 1200 dpi. Continuous feeder scans outside page mode
// take the smaller of the base and one inch of lines: 2000 bytes * 100 lines = 200000 fits, while
// 2000 * 200 = 400000 is held to 262144. The inch is compared with the unscaled base, so it can
// exceed the by-depth size.
TEST(DeviceScanParameters, TheTransferSizeByFormatDepthAndContinuousFeeding) {
    constexpr u32 T = 0x40000;
    constexpr u16 kFront = TL_METHOD_FEEDER_FRONT;
    constexpr u16 kContinuous = TL_CTRL_CONTINUOUS;
    const TransferCase cases[] = {
        {"colour at 24 bits", kNoFeatures, T, TL_COLOUR_COLOUR, 24, 300, 300, 2550, kFront, 0, 0x40000},
        {"colour at 48 bits", kNoFeatures, T, TL_COLOUR_COLOUR, 48, 300, 300, 2550, kFront, 0, 0x80000},
        {"grey at 8 bits", kNoFeatures, T, TL_COLOUR_GREY, 8, 300, 300, 2550, kFront, 0, 87381},
        {"line art", kNoFeatures, T, TL_COLOUR_LINEART, 1, 300, 300, 2552, kFront, 0, 10922},
        {"the base's own size", kNoFeatures, 0x10000, TL_COLOUR_GREY, 8, 300, 300, 2550, kFront, 0, 21845},
        {"device JPEG at 1200 dpi", kNoFeatures, T, 0x4000004, 24, 1200, 1200, 10200, kFront, 0, 0x80000},
        {"device JPEG at 600 dpi", kNoFeatures, T, 0x4000004, 24, 600, 600, 5100, kFront, 0, T},
        {"device JPEG grey at 300 dpi", kNoFeatures, T, 0x6000002, 8, 300, 300, 2550, kFront, 0, T},
        {"JBIG at 1200 dpi", kNoFeatures, T, 0x7000000, 1, 1200, 1200, 10200, kFront, 0, 0x80000},
        {"YCC goes by depth", kNoFeatures, T, 0x1000004, 16, 1200, 1200, 10200, kFront, 0, 174762},
        {"continuous feeding, one inch above the size", kNoFeatures, T, TL_COLOUR_GREY, 8, 200, 200, 2000,
         kFront, kContinuous, 0x40000},
        {"continuous feeding, one inch", kNoFeatures, T, TL_COLOUR_GREY, 8, 100, 100, 2000, kFront,
         kContinuous, 200000},
        {"continuous duplex", kNoFeatures, T, TL_COLOUR_GREY, 8, 100, 100, 2000, TL_METHOD_FEEDER_DUPLEX,
         kContinuous, 200000},
        {"continuous rear", kNoFeatures, T, TL_COLOUR_GREY, 8, 100, 100, 2000, TL_METHOD_FEEDER_REAR,
         kContinuous, 200000},
        {"continuous flatbed is not capped", kNoFeatures, T, TL_COLOUR_GREY, 8, 100, 100, 2000,
         TL_METHOD_FLATBED, kContinuous, 87381},
        {"continuous page mode is not capped", kNoFeatures, T, TL_COLOUR_GREY, 8, 100, 100, 2000, kFront,
         kContinuous | TL_CTRL_PAGE_MODE, 87381},
        {"feature 11 is not capped", kContinuousRelease, T, TL_COLOUR_GREY, 8, 100, 100, 2000, kFront,
         kContinuous, 87381},
        {"feature 31 always goes by depth", kByDepth, T, TL_COLOUR_GREY, 8, 100, 100, 2000, kFront,
         kContinuous, 87381},
        {"one inch of 1-bit lines", kNoFeatures, T, TL_COLOUR_LINEART, 1, 100, 100, 800, kFront, kContinuous,
         10000},
        // 4194304 bytes per line times 1024 lines is 2^32: the inch is far
        // above the base size, not 0.
        {"an inch beyond 32 bits", kNoFeatures, T, TL_COLOUR_GREY, 8, 100, 1024, 4194304, kFront, kContinuous,
         0x40000},
    };
    for (const TransferCase& c : cases) {
        SCOPED_TRACE(c.szName);
        CScanner model(c.pFeatures);
        model.dwBaseTransferSize = c.dwBase;
        // The device record is filled in directly, so neither an inquiry nor a derivation is
        // needed. BytesPerLine is not set; the expected inch follows from pixels and depth, as in
        // 800 * 1 / 8 * 100 = 10000.
        SCANPARAMETER_UNION& fw = model.FWScanParameter;
        fw.ScanMode = c.dwScanMode;
        fw.BitsPerPixel = c.bBitsPerPixel;
        fw.XRes = c.wXRes;
        fw.YRes = c.wYRes;
        fw.PixelNum = c.lPixelNum;
        fw.ScanMethod = c.wScanMethod;
        fw.CtrlMode = c.wCtrlMode;
        EXPECT_EQ(model.GetTransferSize(), c.dwExpected);
    }
}

// Runs the rules tested separately above through a concrete model with its own feature list and
// base size. Rounding 3301 colour lines to a multiple of 6 gives 3306, hence 5 added lines.
TEST(DeviceScanParameters, TheRegisteredModelDerivesWithTheBaseRules) {
    CKR410 model;
    ASSERT_TRUE(StoreInquiry(model, {}));
    SCANPARAMETER_UNION host = HostRecord();
    host.Width = 2551;
    host.PixelNum = 2551;
    host.LineNum = 3301;
    host.Length = 3301;
    host.byBackgroundLines = 0;
    SCANPARAMETER_UNION fw = Derive(model, host);
    // Background lines, no pixel alignment, colour lines to 6.
    EXPECT_EQ(fw.byBackgroundLines, 1);
    EXPECT_EQ(fw.PixelNum, 2551);
    EXPECT_EQ(fw.LineNum, 3306);
    EXPECT_EQ(model.dwAddedLines, 5u);
    EXPECT_EQ(model.GetTransferSize(), 0x40000u);
    auto item = std::make_unique<CScannerManagerScannerItem>();
    item->pScanner = &model;
    // This model does not align pixels itself, so the host has to meet the device's colour
    // boundary of 7.
    EXPECT_EQ(CScanner::GetPixelBoundaryAPSide(item.get(), &host), 7u);

    // A continuous feeder scan reads at most one inch.
    host.ScanMode = TL_COLOUR_GREY;
    host.BitsPerPixel = 8;
    host.XRes = 100;
    host.YRes = 100;
    // This count does not match the width at 100 dpi, but it survives the derivation because the
    // model leaves pixels unaligned.
    host.PixelNum = 2000;
    host.CtrlMode = TL_CTRL_CONTINUOUS;
    // The size is computed from the device record, so the edited host record must be derived again
    // first. One inch is then 2000 bytes * 100 lines = 200000, below the base of 262144.
    fw = Derive(model, host);
    EXPECT_EQ(model.GetTransferSize(), 200000u);
}

} // namespace
