// The window descriptor, byte by byte: header, area and counts in
// big-endian order, mode bits, encoding, tone settings, page count and the
// option bits.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>

#include "CScanner.h"
#include "CScannerManager.h"
#include "CScannerManagerScannerItem.h"
#include "TL_WindowDataSet_VER2.h"
#include "device/ScanParameterUtil.h"

namespace {

using scanparams::HostRecord;

// Sets the driver's controller id for the test and puts the old one back.
class WindowDescriptor : public ::testing::Test {
protected:
    // The id lands big-endian in bytes 0 and 1 of the window, so a fixed 0x1234 must show up there
    // as 0x12 and 0x34. It is a static of the driver and outlives the test, hence the restore in
    // TearDown, which gtest also runs after a fatal failure in the test body.
    void SetUp() override {
        savedCtrlId_ = CScannerManager::CtrlID;
        CScannerManager::CtrlID = 0x1234;
    }
    void TearDown() override { CScannerManager::CtrlID = savedCtrlId_; }

    // Builds a window straight from the given record, with no scanner item and no alignment step
    // in between, so a test sees just how one record maps to bytes.
    static TL_WindowDataSet_VER2 Window(const SCANPARAMETER_UNION& p) {
        TL_WindowDataSet_VER2 w;
        std::memset(&w, 0xEE, sizeof w); // the build clears what it does not fill
        CScanner::GetWindowDescriptor(nullptr, &w, &p);
        return w;
    }

private:
    u16 savedCtrlId_ = 0;
};

// The map holds the nonzero bytes only. An offset missing from it must read zero, so a leftover
// 0xEE, a leaked 0xA5 or a field written one byte off fails with its offset.
TEST_F(WindowDescriptor, EveryFieldAtItsOffsetAndNothingElse) {
    SCANPARAMETER_UNION p;
    // Fields the window does not take hold a pattern that must not show.
    std::memset(&p, 0xA5, sizeof p);
    // Four different bytes prove the order: offsets 7 to 10 read 01 02 03 04. Top is just as wide,
    // so 0x0A0B ends at 13 and 14 with zeros in 11 and 12.
    p.Left = 0x01020304;
    p.Top = 0x0A0B;
    p.Width = 2550;
    p.Length = 3300;
    p.XRes = 300;
    p.YRes = 600;
    // Two more than Width, so the pixel count (0x09F8 at 29 and 30) cannot be mistaken for the
    // area width (0x09F6 at 17 and 18). At 8 bits the bytes per line are 2552 as well.
    p.PixelNum = 2552;
    p.LineNum = 0xABCDEF;
    p.BitsPerPixel = 8;
    p.ScanMode = TL_COLOUR_GREY;
    p.ScanMethod = TL_METHOD_FEEDER_REAR;
    p.Compression = 0x1234; // a raw scan sends no compression
    p.Contrast = static_cast<int8_t>(0x90);
    p.Brightness = 0x70;
    p.DitherIndex = 0x21;
    p.Highlight = 0xF0;
    p.Shadow = 0x0F;
    // Shares byte 55 with the filter: 1 << 5 gives 0x20, the filter's low bits 2 << 1 give 0x04,
    // together 0x24.
    p.SpeedMode = 1;
    p.ColorFilter = 0x12; // the low four bits count
    p.Invert = 0;
    p.Threshold = 0x80;
    p.CtrlMode = TL_CTRL_FIXED_LENGTH;
    // Only the low word is sent, so 7 arrives in byte 58. The count is not halved because the rear
    // side alone is scanned.
    p.JobPages = 0x30007;
    // Zero means no excess is sent, even though Length is 3300.
    p.DetectFeedLength = 0;
    p.byBackgroundLines = 3;
    p.ExtParam0 = 0;
    // The host bytes 82 to 84 all hold 0xA5, so a wrong order among them would pass here;
    // ReservedHostBytesReachTheDevice checks it with distinct values. Byte 85 goes out shifted:
    // 0xA5 << 5 leaves 0xA0.
    const std::map<u32, u8> expected = {
        {0, 0x12},
        {1, 0x34},
        {2, 0x02},
        {3, 0x00},
        {4, 0x60},
        {5, 0x01},
        {6, 0x2C},
        {7, 0x01},
        {8, 0x02},
        {9, 0x03},
        {10, 0x04},
        {13, 0x0A},
        {14, 0x0B},
        {17, 0x09},
        {18, 0xF6},
        {21, 0x0C},
        {22, 0xE4},
        {23, 0x01},
        {24, 0x2C},
        {25, 0x02},
        {26, 0x58},
        {29, 0x09},
        {30, 0xF8},
        {32, 0xAB},
        {33, 0xCD},
        {34, 0xEF},
        {37, 0x09},
        {38, 0xF8},
        {42, 0x10},
        {44, 0x05},
        {50, 0x10},
        {51, 0xF0},
        {52, 0x21},
        {53, 0xF0},
        {54, 0x0F},
        {55, 0x24},
        {56, 0x80},
        {58, 0x07},
        {59, 0x03},
        {63, 0x05},
        // Bytes 82-85 of the record as the host left them.
        {65, 0xA0},
        {66, 0xA5},
        {67, 0xA5},
        {68, 0xA5},
    };
    const TL_WindowDataSet_VER2 w = Window(p);
    for (u32 i = 0; i < kWindowDataSize; ++i) {
        const auto it = expected.find(i);
        EXPECT_EQ(w.bData[i], it == expected.end() ? 0 : it->second) << "byte " << i;
    }
}

struct ModeCase {
    u32 dwScanMode;
    u8 bBitsPerPixel;
    // Zero is the expected answer for an unknown mode and for a depth the mode does not support.
    u32 dwModeBits;
};

// The low 24 bits choose the colour mode and the top byte is ignored here, so 0x4000004 at 24 bits
// gives the same 0x0080 as plain colour. Depth matters for grey and colour: grey at 24 or colour
// at 16 yields no bit at all.
TEST_F(WindowDescriptor, ModeBitsByColourModeAndDepth) {
    const ModeCase cases[] = {
        {TL_COLOUR_LINEART, 1, 0x0001},
        {TL_COLOUR_LINEART_DYNAMIC, 1, 0x0001},
        {TL_COLOUR_HALFTONE, 1, 0x0002},
        {TL_COLOUR_GREY, 16, 0x0020},
        {TL_COLOUR_GREY, 8, 0x0010},
        {TL_COLOUR_GREY, 4, 0x0008},
        {TL_COLOUR_GREY, 1, 0},
        {TL_COLOUR_GREY, 24, 0},
        {TL_COLOUR_COLOUR, 48, 0x0200},
        {TL_COLOUR_COLOUR, 32, 0x0100},
        {TL_COLOUR_COLOUR, 24, 0x0080},
        {TL_COLOUR_COLOUR, 8, 0x0040},
        {TL_COLOUR_COLOUR, 16, 0},
        {TL_COLOUR_ERROR_DIFFUSION, 1, 0x0004},
        {TL_COLOUR_INFRARED, 8, 0x0400},
        {TL_COLOUR_ULTRAVIOLET, 8, 0x0800},
        {8, 8, 0},
        {0xFFFFFF, 8, 0},
        {0x4000004, 24, 0x0080},
        {0x6000002, 8, 0x0010},
        {0x8000004, 24, 0x0080},
        {0x7000003, 1, 0x0001},
    };
    for (const ModeCase& c : cases) {
        // A fresh record per row keeps one case's settings out of the next.
        SCANPARAMETER_UNION p = HostRecord();
        p.ScanMode = c.dwScanMode;
        p.BitsPerPixel = c.bBitsPerPixel;
        const TL_WindowDataSet_VER2 w = Window(p);
        SCOPED_TRACE(testing::Message()
                     << std::hex << c.dwScanMode << std::dec << " at " << int{c.bBitsPerPixel});
        EXPECT_EQ(w.GetDWord(kWinModeBits), c.dwModeBits);
        // Byte 70 marks line art with a dynamic threshold.
        EXPECT_EQ(w.bData[kWinDynamicThreshold], (c.dwScanMode & 0xFFFFFF) == 3 ? 1 : 0);
    }
}

struct BytesPerLineCase {
    i32 lPixelNum;
    u8 bBitsPerPixel;
    u32 dwBytesPerLine;
};

// Pixels times bits, divided by 8 and rounded down: 2551 pixels at 1 bit are 318 bytes, dropping
// the last 7 pixels, while 2552 fill 319 exactly.
TEST_F(WindowDescriptor, BytesPerLineFromPixelsAndDepth) {
    const BytesPerLineCase cases[] = {
        {2550, 8, 2550}, {2552, 1, 319}, {2551, 1, 318}, {2551, 24, 7653}, {2550, 48, 15300}, {2550, 4, 1275},
    };
    for (const BytesPerLineCase& c : cases) {
        SCANPARAMETER_UNION p = HostRecord();
        p.PixelNum = c.lPixelNum;
        p.BitsPerPixel = c.bBitsPerPixel;
        p.BytesPerLine = 1; // the window computes its own
        EXPECT_EQ(Window(p).GetDWord(kWinBytesPerLine), c.dwBytesPerLine)
            << c.lPixelNum << " at " << int{c.bBitsPerPixel};
    }
}

struct EncodingCase {
    u32 dwScanMode;
    u16 wCtrlMode;
    // The host's value is 16 bits wide, but only its low byte can reach the window: 0x1290 is sent
    // as 0x90.
    u16 wCompression;
    u8 bEncoding;
    u8 bSubType;
    u8 bCompression;
};

// The top byte of the scan mode picks the format. Encodings come in pairs, with the fixed-length
// one higher: 1 or 2 for formats 1 and 2, 3 or 4 for formats 3 to 6, 5 or 6 for format 7. Formats
// 0 and 8 stay 0 whatever the control mode. The 0x0107 and 0x0100 rows show that the upper byte of
// the control mode has no say.
TEST_F(WindowDescriptor, EncodingAndSubTypeByFormatAndFixedLength) {
    const EncodingCase cases[] = {
        {0x1000004, 0, 0x0084, 1, 1, 0},
        {0x1000004, TL_CTRL_FIXED_LENGTH, 0x0084, 2, 1, 0},
        {0x2000004, 0, 0x0084, 1, 2, 0},
        {0x2000002, 0, 0x0084, 1, 0, 0},
        {0x3000004, 0, 0x0084, 3, 1, 0x84},
        {0x4000004, TL_CTRL_FIXED_LENGTH, 0x0084, 4, 2, 0x84},
        {0x5000004, 0, 0x1290, 3, 3, 0x90},
        {0x6000002, TL_CTRL_FIXED_LENGTH, 0x0050, 4, 4, 0x50},
        {0x6000004, 0, 0x0084, 3, 0, 0x84},
        {0x7000000, 0, 0x0084, 5, 0, 0},
        {0x7000000, TL_CTRL_FIXED_LENGTH, 0x0084, 6, 0, 0},
        {TL_COLOUR_COLOUR, TL_CTRL_FIXED_LENGTH, 0x0084, 0, 0, 0},
        {0x8000004, TL_CTRL_FIXED_LENGTH, 0x0084, 0, 0, 0},
        {0x3000004, 0x0107, 0x0084, 4, 1, 0x84},
        {0x3000004, 0x0100, 0x0084, 3, 1, 0x84},
    };
    for (const EncodingCase& c : cases) {
        SCANPARAMETER_UNION p = HostRecord();
        p.ScanMode = c.dwScanMode;
        p.CtrlMode = c.wCtrlMode;
        p.Compression = c.wCompression;
        const TL_WindowDataSet_VER2 w = Window(p);
        SCOPED_TRACE(testing::Message() << std::hex << c.dwScanMode << " ctrl " << c.wCtrlMode);
        EXPECT_EQ(w.bData[kWinEncoding], c.bEncoding);
        // The sub-type depends on format and colour together: format 2 gives 2 for colour but 0
        // for grey, and format 6 gives 4 for grey but 0 for colour.
        EXPECT_EQ(w.bData[kWinEncodingSubType], c.bSubType);
        // Formats 3 to 6 pass the compression on; the others must send 0 although the host set a
        // value.
        EXPECT_EQ(w.bData[kWinCompression], c.bCompression);
    }
}

struct PageCountCase {
    u16 wScanMethod;
    i32 lJobPages;
    u16 wPageCount;
};

// A duplex sheet carries two pages, so the count is halved and rounded up: 3 pages need 2 sheets.
// The cut to 16 bits comes first, which is why 0x10003 gives 2 and not 0x8002. The rounding needs
// more than 16 bits, or 0xFFFF + 1 would wrap to 0 instead of giving 0x8000.
TEST_F(WindowDescriptor, ADuplexJobCountsSheets) {
    const PageCountCase cases[] = {
        {TL_METHOD_FEEDER_DUPLEX, 3, 2},       {TL_METHOD_FEEDER_DUPLEX, 300, 150},
        {TL_METHOD_FEEDER_DUPLEX, 1, 1},       {TL_METHOD_FEEDER_DUPLEX, 0, 0},
        {TL_METHOD_FEEDER_DUPLEX, 0x10003, 2}, {TL_METHOD_FEEDER_DUPLEX, 0xFFFF, 0x8000},
        {TL_METHOD_FEEDER_FRONT, 3, 3},        {TL_METHOD_FLATBED, 0x12345, 0x2345},
        {TL_METHOD_FEEDER_REAR, 0, 0},         {TL_METHOD_FEEDER_FRONT, -1, 0xFFFF},
    };
    for (const PageCountCase& c : cases) {
        SCANPARAMETER_UNION p = HostRecord();
        p.ScanMethod = c.wScanMethod;
        p.JobPages = c.lJobPages;
        EXPECT_EQ(Window(p).GetWord(kWinPageCount), c.wPageCount) << c.wScanMethod << " " << c.lJobPages;
    }
}

struct ToneCase {
    u8 bContrast;
    u8 bBrightness;
    u8 bSpeedMode;
    u8 bColorFilter;
    u8 bInvert;
    u8 bByte50;
    u8 bByte51;
    u8 bByte55;
};

// Contrast and brightness have 128 subtracted, so 128 becomes 0 and 100 becomes -28, stored as
// 0xE4. Byte 55 holds the speed in bits 5 to 7, the filter in bits 1 to 4 and the inversion in bit
// 0: 2, 3 and 1 pack to 0x40 + 0x06 + 0x01 = 0x47. A speed of 8 is shifted out entirely, and any
// nonzero inversion, such as 2, counts as 1.
TEST_F(WindowDescriptor, ToneBytesAreCentredAndPacked) {
    const ToneCase cases[] = {
        {128, 100, 0, 0, 0, 0x00, 0xE4, 0x00},    {0, 0, 0, 0, 0, 0x80, 0x80, 0x00},
        {255, 127, 0, 0, 0, 0x7F, 0xFF, 0x00},    {128, 128, 2, 3, 1, 0x00, 0x00, 0x47},
        {128, 128, 0, 0x1F, 2, 0x00, 0x00, 0x1F}, {128, 128, 7, 0, 0, 0x00, 0x00, 0xE0},
        {128, 128, 8, 0, 0, 0x00, 0x00, 0x00},
    };
    for (const ToneCase& c : cases) {
        SCANPARAMETER_UNION p = HostRecord();
        // The record's field is signed, so the cast carries the bit pattern over: 128 is stored as
        // -128.
        p.Contrast = static_cast<int8_t>(c.bContrast);
        p.Brightness = static_cast<int8_t>(c.bBrightness);
        p.SpeedMode = c.bSpeedMode;
        p.ColorFilter = c.bColorFilter;
        p.Invert = c.bInvert;
        const TL_WindowDataSet_VER2 w = Window(p);
        SCOPED_TRACE(testing::Message()
                     << int{c.bContrast} << " " << int{c.bBrightness} << " " << int{c.bSpeedMode} << " "
                     << int{c.bColorFilter} << " " << int{c.bInvert});
        EXPECT_EQ(w.bData[kWinContrast], c.bByte50);
        EXPECT_EQ(w.bData[kWinBrightness], c.bByte51);
        EXPECT_EQ(w.bData[kWinSpeedFilterInvert], c.bByte55);
    }
}

struct OptionCase {
    u32 dwExtParam0;
    u16 wCtrlMode;
    u8 bByte62;
    u8 bByte63;
    u8 bByte64;
};

// Skew handling sits in extension bits 6 to 8 and multi-feed handling in bits 4 and 5; both are
// translated through codes, not copied. In the first row 0x86 holds skew 2, giving 0xE0, and bit
// 16 adds 0x02. Continuous mode adds 0x01, for 0xE3. Continuous or page mode also clears bit 0 of
// byte 63, and page mode combined with continuous leaves bit 0 of byte 62 clear.
TEST_F(WindowDescriptor, OptionBitsFromTheExtensionBitsAndTheControlMode) {
    const OptionCase cases[] = {
        {0x00010086, TL_CTRL_CONTINUOUS, 0xE3, 0xC4, 0x00},
        {0x00010046, TL_CTRL_CONTINUOUS, 0xA3, 0xC4, 0x00},
        {0x000000C0, 0, 0xC0, 0x05, 0x00}, // skew handling 3
        {0x00000100, 0, 0x80, 0x05, 0x00}, // 4 to 7 set only bit 7
        {0x000001C0, 0, 0x80, 0x05, 0x00},
        {0x00000010, 0, 0x0C, 0x05, 0x00}, // multi-feed handling 1
        {0x00000020, 0, 0x08, 0x05, 0x00},
        {0x00000030, 0, 0x00, 0x05, 0x00},
        {0x00000008, 0, 0x10, 0x05, 0x00},
        {0x00000007, TL_CTRL_CONTINUOUS, 0x01, 0xE4, 0x00},
        {0x00000400, TL_CTRL_PAGE_MODE, 0x00, 0x14, 0x00},
        {0x00000200, TL_CTRL_PAGE_MODE | TL_CTRL_CONTINUOUS, 0x00, 0x0C, 0x00},
        {0x00000800, 0, 0x00, 0x05, 0x80},
        {0x00001000, 0, 0x00, 0x05, 0x40},
        {0x00002000, 0, 0x00, 0x05, 0x20},
        {0x00004000, 0, 0x00, 0x05, 0x00}, // bit 14 is not a window option
        {0x00008000, 0, 0x00, 0x05, 0x10},
        {0x00010000, 0, 0x02, 0x05, 0x00},
        {0xFFFE0000, 0, 0x00, 0x05, 0x00},
        // Only the low byte of the control mode counts.
        {0, 0x0100, 0x00, 0x05, 0x00},
        {0, 0x0104, 0x01, 0x04, 0x00},
    };
    for (const OptionCase& c : cases) {
        SCANPARAMETER_UNION p = HostRecord();
        p.ExtParam0 = c.dwExtParam0;
        p.CtrlMode = c.wCtrlMode;
        const TL_WindowDataSet_VER2 w = Window(p);
        SCOPED_TRACE(testing::Message() << std::hex << c.dwExtParam0 << " ctrl " << c.wCtrlMode);
        EXPECT_EQ(w.bData[kWinOptions62], c.bByte62);
        EXPECT_EQ(w.bData[kWinOptions63], c.bByte63);
        EXPECT_EQ(w.bData[kWinOptions64], c.bByte64);
    }
}

struct FeedLengthCase {
    i32 lDetectFeedLength;
    i32 lLength;
    u16 wExcess;
};

// The excess is detected length minus page length, cut to 16 bits: 3600 - 3300 gives 300, and 3000
// - 3300 gives -300, sent as 0xFED4. A detected length of 0 skips the subtraction.
TEST_F(WindowDescriptor, TheFeedLengthBeyondThePage) {
    const FeedLengthCase cases[] = {
        {0, 3300, 0}, {3600, 3300, 300}, {3300, 3300, 0}, {3000, 3300, 0xFED4}, {0x12345678, 0, 0x5678},
    };
    for (const FeedLengthCase& c : cases) {
        SCANPARAMETER_UNION p = HostRecord();
        p.DetectFeedLength = c.lDetectFeedLength;
        p.Length = c.lLength;
        EXPECT_EQ(Window(p).GetWord(kWinFeedLengthExcess), c.wExcess)
            << c.lDetectFeedLength << " " << c.lLength;
    }
}

TEST_F(WindowDescriptor, ReservedHostBytesReachTheDevice) {
    SCANPARAMETER_UNION p = HostRecord();
    // Low byte first, as a little-endian host stores 0x1234.
    p.bData[82] = 0x34;
    p.bData[83] = 0x12;
    p.bData[84] = 0x56;
    p.bData[85] = 0x05;
    TL_WindowDataSet_VER2 w = Window(p);
    EXPECT_EQ(w.GetWord(kWinReserved82), 0x1234); // one host-order value, sent big-endian
    EXPECT_EQ(w.bData[kWinReserved84], 0x56);
    // The value moves up five bits: 0x05 << 5 is 0xA0. Below, 0x09 << 5 is 0x120, of which 0x20
    // remains.
    EXPECT_EQ(w.bData[kWinReserved85], 0xA0);
    p.bData[85] = 0x09; // bits shifted out of the byte are lost
    w = Window(p);
    EXPECT_EQ(w.bData[kWinReserved85], 0x20);
}

// Goes through the model instead of the Window helper. The order matters: the inquiry data and the
// host record have to be stored before TransformScanParameter derives the aligned record that the
// window is then read from.
TEST_F(WindowDescriptor, TheModelsWindowIsTheDeviceSideRecords) {
    const Device_Features alignment[] = {DF_PIXEL_ALIGNMENT, DF_BACKGROUND_LINES, DF_END_OF_LIST};
    CScanner model(alignment);
    ASSERT_TRUE(scanparams::StoreInquiry(model, {}));
    SCANPARAMETER_UNION host = HostRecord();
    // One more than a multiple of the alignment would hide little; 2551 pixels and 3301 lines both
    // need rounding up, so host and device-side counts differ.
    host.Width = 2551;
    host.PixelNum = 2551;
    host.LineNum = 3301;
    host.Length = 3301;
    model.SetAPScanParameter(&host);
    auto item = std::make_unique<CScannerManagerScannerItem>();
    item->pScanner = &model;
    model.TransformScanParameter(item.get());
    TL_WindowDataSet_VER2 w;
    std::memset(&w, 0xEE, sizeof w);
    // With no record passed, the window takes the model's device-side values.
    model.GetWindowDescriptor(item.get(), &w);
    // Colour pixels aligned to 7, lines to 6, one background line.
    EXPECT_EQ(w.GetDWord(kWinPixelNum), 2555u);
    // Follows the aligned count, 2555 pixels at 3 bytes each, not the host's 2551.
    EXPECT_EQ(w.GetDWord(kWinBytesPerLine), 7665u);
    EXPECT_EQ(w.GetDWord(kWinLineNum), 3306u);
    // The page area keeps the host's length; only the line count is rounded up.
    EXPECT_EQ(w.GetDWord(kWinAreaLength), 3301u);
    EXPECT_EQ(w.bData[kWinBackgroundLines], 1);
    EXPECT_EQ(w.GetWord(kWinCtrlID), 0x1234);
    // The host's record gives its own counts.
    EXPECT_EQ(Window(host).GetDWord(kWinPixelNum), 2551u);
}

// The record is 96 bytes long, so 92 is the last offset where a double word fits and 94 the last
// for a word.
TEST(WindowDescriptorFields, AccessesOutsideTheRecordReadZeroAndWriteNothing) {
    TL_WindowDataSet_VER2 w;
    w.Clear();
    w.SetDWord(92, 0x01020304);
    EXPECT_EQ(w.GetDWord(92), 0x01020304u);
    w.SetDWord(93, 0xFFFFFFFF);
    w.SetWord(95, 0xFFFF);
    // Near the top of the 32-bit range, offset plus size wraps to a small number (0xFFFFFFFF + 2
    // is 1), so a bounds check that adds first would let these through.
    w.SetWord(0xFFFFFFFF, 0xFFFF);
    w.SetDWord(0xFFFFFFFE, 0xFFFFFFFF);
    // A write that only partly fits is dropped whole, so the bytes at 93 to 95 keep their values.
    EXPECT_EQ(w.GetDWord(92), 0x01020304u);
    EXPECT_EQ(w.GetDWord(93), 0u);
    EXPECT_EQ(w.GetWord(95), 0u);
    EXPECT_EQ(w.GetWord(94), 0x0304);
    EXPECT_EQ(w.GetDWord(0xFFFFFFFF), 0u);
    // Catches a wrapped write that landed at the start of the record.
    for (u32 i = 0; i < 92; ++i) {
        ASSERT_EQ(w.bData[i], 0) << i;
    }
}

} // namespace
