// The check of the host's scan parameters against the device: each rule's
// refusal with its log text, the cases each rule lets pass, the order of the
// rules, and the pixel boundary by mode with and without host-side
// alignment.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "CScanner.h"
#include "CScannerManagerScannerItem.h"
#include "ScanInitial.h"
#include "device/ScanParameterUtil.h"
#include "emulator/CEmuInquiryBuilder.h"
#include "io/LinkSupport.h"

namespace {

// The device's side of a case. The defaults describe a device that takes
// every mode, method and eject direction at 50 to 600 dpi, with pixel
// boundaries of 1.
struct Device {
    // Bits 0 to 16 set. As the cases use them: 0x01 line art, 0x02 halftone, 0x04 error diffusion,
    // 0x08, 0x10 and 0x20 grey, 0x80, 0x100 and 0x200 colour, 0x400 YCC, 0x800 dynamic threshold,
    // 0x1000 colour JPEG, 0x2000, 0x4000 and 0x8000 JBIG, 0x10000 grey JPEG. The cases set fields
    // by designated initializers, which must follow declaration order, so a field moved within
    // this struct breaks them.
    u32 dwModes = 0x1FFFF;
    // A flatbed scan passes on 0x20 or 0x80, the front feeder on 0x10 or 0x40, methods 2 and 3 on
    // 0x08, duplex and rear on 0x04.
    u16 wMethods = 0xFF;
    // 0x1000 stands for the infrared light and 0x2000 for the ultraviolet one; these modes are
    // judged by this word, not by dwModes.
    u16 wLights = 0x3000;
    // Limits X for feeder and flatbed alike, except where a flatbed scan takes its X limit from
    // the extension block.
    u16 wMaxX = 600;
    u16 wMaxYFeeder = 600;
    u16 wMaxYFlatbed = 600;
    // DF_MIN_RESOLUTION_75 puts 75 in place of this value, whether that raises or lowers it.
    u16 wMinRes = 50;
    // By index: line art, grey, colour, halftone, error diffusion, 4-bit grey. The pixel count
    // must be a multiple of the byte chosen; a byte of 0 switches the rule off. The last two
    // entries stay 0 in every case here.
    std::array<u8, 8> pixel = {1, 1, 1, 1, 1, 1, 0, 0};
    // Bit 0x04 lets the X and Y resolutions differ.
    u8 bQ88 = 0x04;
    // Eject direction n needs bit n - 1, so 0x7F covers directions 1 to 7.
    u8 bQ92 = 0x7F;
    // Bit 6 (0x40) permits 4:2:2 sampling. Bit 7 (0x80) permits 4:2:0 and also lifts the general
    // YCC rule.
    u8 bQ93 = 0xC0;
    bool blExtension = false; // an extension block with wExtensionMaxX
    // Read only when blExtension is set. A value of 0 in a block that is present makes the check
    // fall back on wMaxX.
    u16 wExtensionMaxX = 0;
};

// The host's side of a case: the fields the rules read, over a consistent
// 300-dpi colour scan on the front feeder.
struct Host {
    // The top byte picks the variant (YCC, JPEG, JBIG, added infrared or ultraviolet pages) and
    // the low byte the base mode. The whole value must be a known one, middle bytes included.
    u32 dwScanMode = TL_COLOUR_COLOUR;
    // Has to be changed along with dwScanMode: the JPEG and pixel boundary rules read the depth as
    // well as the mode.
    u8 bBitsPerPixel = 24;
    u16 wCompression = 0;
    u16 wScanMethod = TL_METHOD_FEEDER_FRONT;
    u16 wXRes = 300;
    u16 wYRes = 300;
    // 2550 by 3300 at 300 dpi is a page of 8.5 by 11 inches. A case that changes the resolution
    // can leave these counts alone, since the rules tested here do not compare the two.
    i32 lPixelNum = 2550;
    // -1 means a length not known beforehand. Values below -1 are refused for duplex scans but
    // pass on the front and rear feeders.
    i32 lLineNum = 3300;
    // Bits 0 to 2 hold the eject direction; the check ignores the higher bits when it looks for
    // the direction.
    u32 dwExtParam0 = 0;
};

// Turns the device's side of a case into inquiry bytes with the emulator's builder, so that the
// capabilities reach the check through CScanner::SetInquiryData and not by setting fields of the
// model.
std::vector<u8> InquiryOf(const Device& d) {
    emu::CEmuInquiryBuilder b;
    b.ScanModes(d.dwModes)
        .ScanMethods(d.wMethods)
        .ExtraModes(d.wLights)
        .Resolutions(d.wMaxX, d.wMaxYFeeder, d.wMaxYFlatbed, d.wMinRes)
        .PixelBoundaries(d.pixel)
        .Capability(kInqDeviceOptions, d.bQ88)
        .Capability(kInqEjectDirections, d.bQ92)
        .Capability(kInqYccBits, d.bQ93);
    // Added on request only, because a device without the block and one whose block holds 0 are
    // separate cases, though both end up limited by wMaxX.
    if (d.blExtension) {
        b.ExtensionBlock(d.wExtensionMaxX);
    }
    return b.Build();
}

// Starts from the shared host record and overwrites the nine fields a case can vary, so anything
// else in the record is the same for every case.
SCANPARAMETER_UNION RecordOf(const Host& h) {
    SCANPARAMETER_UNION p = scanparams::HostRecord();
    p.ScanMode = h.dwScanMode;
    p.BitsPerPixel = h.bBitsPerPixel;
    p.Compression = h.wCompression;
    p.ScanMethod = h.wScanMethod;
    p.XRes = h.wXRes;
    p.YRes = h.wYRes;
    p.PixelNum = h.lPixelNum;
    p.LineNum = h.lLineNum;
    p.ExtParam0 = h.dwExtParam0;
    return p;
}

// One check of a host record on a device with a model of the given
// features; the log lines it wrote.
struct Outcome {
    // What CheckScanParameter returned: true when no rule refused the record.
    bool blAccepted;
    std::vector<std::string> lines;
};

// Runs one case from scratch: a new model, the device's inquiry data, the host's record, then the
// check. Nothing carries over between cases. The features are taken by value because the list is
// extended here.
Outcome Check(const Device& d, const Host& h, std::vector<Device_Features> features = {}) {
    // The model gets a bare pointer without a length, so the list must end with this marker.
    // Callers pass their features without it.
    features.push_back(DF_END_OF_LIST);
    CScanner model(features.data());
    std::vector<u8> inquiry = InquiryOf(d);
    // An EXPECT and not an ASSERT, because the fatal assertions need a function that returns void
    // and this one returns an Outcome.
    EXPECT_TRUE(model.SetInquiryData(inquiry.data(), static_cast<u32>(inquiry.size())));
    const SCANPARAMETER_UNION host = RecordOf(h);
    model.SetAPScanParameter(&host);
    auto item = std::make_unique<CScannerManagerScannerItem>();
    item->pScanner = &model;
    // Created after the set-up and just before the check, so that the lines collected belong to
    // the check and not to the building of the model.
    LogCapture log;
    Outcome out;
    out.blAccepted = CheckScanParameter(item.get());
    out.lines = log.Lines();
    // The model is a local of this function and not the item's to own. The item is destroyed
    // first, so it lets go of the pointer before its destructor runs.
    item->pScanner = nullptr;
    return out;
}

// One row of a table. An empty pair of braces for device, host or features means the defaults, so
// a row spells out just what makes it differ from a scan that passes.
struct Case {
    const char* szName;
    Device device;
    Host host;
    std::vector<Device_Features> features;
    const char* szReason; // nullptr: accepted
};

// Runs a table of cases. An accepted record must leave the log empty, and a refused one must leave
// exactly one line, the fixed prefix followed by the reason.
void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        const Outcome out = Check(c.device, c.host, c.features);
        if (c.szReason == nullptr) {
            EXPECT_TRUE(out.blAccepted);
            // front() is evaluated only when the expectation fails, that is when there is at least
            // one line, so it does not touch an empty vector.
            EXPECT_TRUE(out.lines.empty()) << out.lines.front();
        } else {
            EXPECT_FALSE(out.blAccepted);
            // Comparing the whole vector also catches a check that goes on after the first refusal
            // and logs a second reason.
            EXPECT_EQ(out.lines,
                      std::vector<std::string>{std::string("Check Scan Parameter error = ") + c.szReason});
        }
    }
}

// The same value as the default of Device::dwModes. The cases clear single bits from it to show
// that one missing bit is enough for a refusal.
constexpr u32 kAllModes = 0x1FFFF;

// The baseline of the tables below: default device, default host, no features. If this fails,
// refusals elsewhere may come from the defaults and not from the rule under test.
TEST(ScanParameterCheck, ACapableDeviceTakesTheHostRecord) {
    RunCases({{"raw colour", {}, {}, {}, nullptr}});
}

// Some rows clear one bit and leave the rest set, which shows that no other bit stands in for it.
// Others set a single bit, which shows that it suffices. 0x380 holds the three colour bits
// together and still does not admit grey. Infrared and ultraviolet pass with dwModes 0 as long as
// their light is there.
TEST(ScanParameterCheck, PlainScanModesNeedTheirInquiryBits) {
    const Host lineart{.dwScanMode = TL_COLOUR_LINEART, .bBitsPerPixel = 1};
    const Host grey{.dwScanMode = TL_COLOUR_GREY, .bBitsPerPixel = 8};
    RunCases({
        {"grey on a device of grey bit 0x08 only", {.dwModes = 0x08}, grey, {}, nullptr},
        {"colour on a device of grey bit 0x08 only", {.dwModes = 0x08}, {}, {}, "Not support color"},
        {"grey bit 0x20", {.dwModes = 0x20}, grey, {}, nullptr},
        {"colour bit 0x100", {.dwModes = 0x100}, {}, {}, nullptr},
        {"grey on colour bits", {.dwModes = 0x380}, grey, {}, "Not support Gray"},
        {"line art", {.dwModes = kAllModes & ~0x01u}, lineart, {}, "Not support Lineart (threshold control)"},
        {"halftone",
         {.dwModes = kAllModes & ~0x02u},
         {.dwScanMode = TL_COLOUR_HALFTONE, .bBitsPerPixel = 1},
         {},
         "Not support Halftone"},
        {"dynamic threshold",
         {.dwModes = kAllModes & ~0x800u},
         {.dwScanMode = TL_COLOUR_LINEART_DYNAMIC, .bBitsPerPixel = 1},
         {},
         "Not support Lineart (Dynamic threshold)"},
        {"dynamic threshold on the plain line-art bit",
         {.dwModes = 0x01},
         {.dwScanMode = TL_COLOUR_LINEART_DYNAMIC, .bBitsPerPixel = 1},
         {},
         "Not support Lineart (Dynamic threshold)"},
        {"error diffusion",
         {.dwModes = kAllModes & ~0x04u},
         {.dwScanMode = TL_COLOUR_ERROR_DIFFUSION, .bBitsPerPixel = 1},
         {},
         "Not support Error Diffusion"},
        {"infrared",
         {.wLights = 0x2000},
         {.dwScanMode = TL_COLOUR_INFRARED, .bBitsPerPixel = 8},
         {},
         "Not support IR"},
        {"infrared light",
         {.dwModes = 0, .wLights = 0x1000},
         {.dwScanMode = TL_COLOUR_INFRARED, .bBitsPerPixel = 8},
         {},
         nullptr},
        {"ultraviolet",
         {.wLights = 0x1000},
         {.dwScanMode = TL_COLOUR_ULTRAVIOLET, .bBitsPerPixel = 8},
         {},
         "Not support UV"},
        {"ultraviolet light",
         {.dwModes = 0, .wLights = 0x2000},
         {.dwScanMode = TL_COLOUR_ULTRAVIOLET, .bBitsPerPixel = 8},
         {},
         nullptr},
    });
}

TEST(ScanParameterCheck, YccNeedsItsCapabilityItsSamplingAndNoCompression) {
    // Gives 0x1FBFF. Without the YCC mode bit, the general rule can be met only by a YCC feature
    // of the model or by bit 7 of byte 93.
    const u32 noYccBit = kAllModes & ~0x400u;
    // A top byte of 1 asks for 4:2:2 and one of 2 for 4:2:0, both over the colour base mode 4.
    const Host ycc422{.dwScanMode = 0x01000004};
    const Host ycc420{.dwScanMode = 0x02000004};
    // YCC passes two gates and the log text tells which one closed. With byte 93 at 0x80, a 4:2:2
    // scan gets through the general rule on bit 7 and then fails on the missing bit 6, so the
    // reason is "YCC422" and not "YCC". For 4:2:0 the same 0x80 opens both gates. Compression must
    // be 0: the rows with 1 and 3 are refused although their sampling is permitted.
    RunCases({
        {"4:2:2 without feature, mode bit or byte 93 bit 7",
         {.dwModes = noYccBit, .bQ93 = 0x40},
         ycc422,
         {},
         "Not support YCC"},
        {"4:2:2 with the mode bit", {.dwModes = noYccBit | 0x400, .bQ93 = 0x40}, ycc422, {}, nullptr},
        {"4:2:2 lifted by byte 93 bit 7 but without bit 6",
         {.dwModes = noYccBit, .bQ93 = 0x80},
         ycc422,
         {},
         "Not support YCC422"},
        {"4:2:2 with feature 1 but without bit 6",
         {.dwModes = noYccBit, .bQ93 = 0},
         ycc422,
         {DF_YCC_SUPPORT_1},
         "Not support YCC422"},
        {"4:2:2 with compression 3",
         {.dwModes = noYccBit, .bQ93 = 0x40},
         {.dwScanMode = 0x01000004, .wCompression = 3},
         {DF_YCC_SUPPORT_1},
         "Not support YCC compression argument"},
        {"4:2:0 lifted by byte 93 bit 7", {.dwModes = noYccBit, .bQ93 = 0x80}, ycc420, {}, nullptr},
        {"4:2:0 with feature 7 but without bit 7",
         {.dwModes = noYccBit, .bQ93 = 0x40},
         ycc420,
         {DF_YCC_SUPPORT_7},
         "Not support YCC420"},
        {"4:2:0 with the mode bit but without bit 7", {.bQ93 = 0x40}, ycc420, {}, "Not support YCC420"},
        {"4:2:0 with compression 1",
         {},
         {.dwScanMode = 0x02000004, .wCompression = 1},
         {},
         "Not support YCC compression argument"},
    });
}

TEST(ScanParameterCheck, EachYccFeatureLiftsTheGeneralRuleAndNoOtherDoes) {
    // The mode bit and bit 7 of byte 93 are both absent while bit 6 is present. The sampling rule
    // is thus met, and the outcome hangs on the feature alone.
    const Device device{.dwModes = kAllModes & ~0x400u, .bQ93 = 0x40};
    const Host ycc422{.dwScanMode = 0x01000004};
    for (Device_Features f :
         {DF_YCC_SUPPORT_1, DF_YCC_SUPPORT_2, DF_YCC_SUPPORT_3, DF_YCC_SUPPORT_4, DF_YCC_SUPPORT_7}) {
        SCOPED_TRACE(static_cast<int>(f));
        EXPECT_TRUE(Check(device, ycc422, {f}).blAccepted);
    }
    // Two further YCC features, given together, leave the general rule in force.
    const Outcome other = Check(device, ycc422, {DF_YCC_GAMMA_TABLE4, DF_YCC_MATRIX_ALWAYS});
    EXPECT_FALSE(other.blAccepted);
    EXPECT_EQ(other.lines, std::vector<std::string>{"Check Scan Parameter error = Not support YCC"});
}

TEST(ScanParameterCheck, JpegNeedsTheModelTheColourOrGreyCapabilityAndAKnownArgument) {
    // Clears 0x1000 (colour JPEG) and 0x10000 (grey JPEG), leaving 0x0EFFF.
    const u32 noJpegBits = kAllModes & ~0x11000u;
    // A model with DF_JPEG_TRANSPORT is refused even though the default device has both JPEG bits.
    // After that the depth matters: colour at 24 bits and grey at 8 bits pass without a JPEG bit,
    // while other depths, such as colour at 8 or 16 and grey at 4, need the bit of their own kind.
    // The bit of the other kind does not help.
    RunCases({
        {"model without JPEG", {}, {.dwScanMode = 0x04000004}, {DF_JPEG_TRANSPORT}, "Not supported JPEG"},
        {"grey JPEG on a model without JPEG",
         {},
         {.dwScanMode = 0x06000002, .bBitsPerPixel = 8},
         {DF_JPEG_TRANSPORT},
         "Not supported JPEG"},
        {"colour JPEG at 24 bits without the colour JPEG bit",
         {.dwModes = noJpegBits},
         {.dwScanMode = 0x05000004},
         {},
         nullptr},
        {"colour JPEG at 8 bits without the bit",
         {.dwModes = noJpegBits},
         {.dwScanMode = 0x03000004, .bBitsPerPixel = 8},
         {},
         "Not supported JPEG(Color mode)"},
        {"colour JPEG at 8 bits with the bit",
         {.dwModes = noJpegBits | 0x1000},
         {.dwScanMode = 0x04000004, .bBitsPerPixel = 8},
         {},
         nullptr},
        {"colour JPEG on the grey JPEG bit",
         {.dwModes = noJpegBits | 0x10000},
         {.dwScanMode = 0x04000004, .bBitsPerPixel = 16},
         {},
         "Not supported JPEG(Color mode)"},
        {"grey JPEG at 8 bits without the grey JPEG bit",
         {.dwModes = noJpegBits},
         {.dwScanMode = 0x06000002, .bBitsPerPixel = 8},
         {},
         nullptr},
        {"grey JPEG at 4 bits without the bit",
         {.dwModes = noJpegBits},
         {.dwScanMode = 0x06000002, .bBitsPerPixel = 4},
         {},
         "Not supported JPEG(Gray mode)"},
        {"grey JPEG at 4 bits on the colour JPEG bit",
         {.dwModes = noJpegBits | 0x1000},
         {.dwScanMode = 0x06000002, .bBitsPerPixel = 4},
         {},
         "Not supported JPEG(Gray mode)"},
        {"grey JPEG at 4 bits with the bit",
         {.dwModes = noJpegBits | 0x10000},
         {.dwScanMode = 0x06000002, .bBitsPerPixel = 4},
         {},
         nullptr},
    });
}

TEST(ScanParameterCheck, JpegCompressionArguments) {
    struct Argument {
        u16 wCompression;
        bool blAccepted;
    };
    // The values sit on the edges of what is accepted: 4 passes and 5 does not, 129 and 132 pass
    // while 128 and 133 do not. 0x8000 has a low byte of 0, which would pass by itself, so its
    // refusal shows that the upper byte is read too.
    const Argument arguments[] = {{0, true},    {4, true},    {129, true},  {132, true},    {5, false},
                                  {128, false}, {133, false}, {255, false}, {0x8000, false}};
    for (u32 mode : {0x03000004u, 0x06000002u}) {
        for (const Argument& a : arguments) {
            SCOPED_TRACE(testing::Message()
                         << std::hex << mode << std::dec << " compression " << a.wCompression);
            // The default device has both JPEG mode bits, so a refusal at 8 bits can come only
            // from the compression argument, for the colour mode as for the grey one.
            const Outcome out =
                Check({}, {.dwScanMode = mode, .bBitsPerPixel = 8, .wCompression = a.wCompression});
            EXPECT_EQ(out.blAccepted, a.blAccepted);
            if (!a.blAccepted) {
                EXPECT_EQ(out.lines,
                          std::vector<std::string>{
                              "Check Scan Parameter error = Not support Jpeg compression argument"});
            }
        }
    }
}

TEST(ScanParameterCheck, JbigAndTheInfraredAndUltravioletPages) {
    // A top byte of 8 adds infrared to the base mode, 9 adds ultraviolet and 0x0A adds both. Such
    // a scan needs the light and also a mode bit for its grey or colour page.
    const Host greyIR{.dwScanMode = 0x08000002, .bBitsPerPixel = 8};
    const Host greyUV{.dwScanMode = 0x09000002, .bBitsPerPixel = 8};
    const Host greyBoth{.dwScanMode = 0x0A000002, .bBitsPerPixel = 8};
    // JBIG dynamic threshold shares bit 0x2000 with JBIG line art, unlike the uncompressed mode,
    // which has 0x800 to itself. Modes 0x08000007 and 0x09000006 consist of infrared and
    // ultraviolet pages alone: they need both lights, log "IR+UV" whichever is missing, and pass
    // with dwModes 0.
    RunCases({
        {"JBIG line art",
         {.dwModes = kAllModes & ~0x2000u},
         {.dwScanMode = 0x07000000, .bBitsPerPixel = 1},
         {},
         "Not support JBIG Lineart"},
        {"JBIG dynamic threshold",
         {.dwModes = kAllModes & ~0x2000u},
         {.dwScanMode = 0x07000003, .bBitsPerPixel = 1},
         {},
         "Not support JBIG Lineart"},
        {"JBIG dynamic threshold on the JBIG line-art bit",
         {.dwModes = 0x2000},
         {.dwScanMode = 0x07000003, .bBitsPerPixel = 1},
         {},
         nullptr},
        {"JBIG halftone",
         {.dwModes = kAllModes & ~0x4000u},
         {.dwScanMode = 0x07000001, .bBitsPerPixel = 1},
         {},
         "Not support JBIG Halftone"},
        {"JBIG error diffusion",
         {.dwModes = kAllModes & ~0x8000u},
         {.dwScanMode = 0x07000005, .bBitsPerPixel = 1},
         {},
         "Not support JBIG ErrorDiffusion"},
        {"grey and infrared without infrared", {.wLights = 0x2000}, greyIR, {}, "Not support with IR"},
        {"grey and infrared without grey",
         {.dwModes = 0x380, .wLights = 0x1000},
         greyIR,
         {},
         "Not support Gray"},
        {"grey and infrared", {.dwModes = 0x10, .wLights = 0x1000}, greyIR, {}, nullptr},
        {"colour and infrared without colour",
         {.dwModes = 0x38},
         {.dwScanMode = 0x08000004},
         {},
         "Not support color"},
        {"colour and ultraviolet without ultraviolet",
         {.wLights = 0x1000},
         {.dwScanMode = 0x09000004},
         {},
         "Not support with UV"},
        {"grey and ultraviolet without grey",
         {.dwModes = 0x380, .wLights = 0x2000},
         greyUV,
         {},
         "Not support Gray"},
        {"colour and ultraviolet",
         {.dwModes = 0x200, .wLights = 0x2000},
         {.dwScanMode = 0x09000004},
         {},
         nullptr},
        {"infrared and ultraviolet pages without ultraviolet",
         {.wLights = 0x1000},
         {.dwScanMode = 0x08000007, .bBitsPerPixel = 8},
         {},
         "Not support with IR+UV"},
        {"ultraviolet and infrared pages without infrared",
         {.wLights = 0x2000},
         {.dwScanMode = 0x09000006, .bBitsPerPixel = 8},
         {},
         "Not support with IR+UV"},
        {"infrared and ultraviolet pages need no mode bit",
         {.dwModes = 0},
         {.dwScanMode = 0x09000006, .bBitsPerPixel = 8},
         {},
         nullptr},
        {"grey with both without infrared", {.wLights = 0x2000}, greyBoth, {}, "Not support with IR+UV"},
        {"grey with both without grey", {.dwModes = 0x380}, greyBoth, {}, "Not support Gray"},
        {"colour with both without colour",
         {.dwModes = 0x38},
         {.dwScanMode = 0x0A000004},
         {},
         "Not support color"},
        {"colour with both", {.dwModes = 0x80}, {.dwScanMode = 0x0A000004}, {}, nullptr},
    });
}

TEST(ScanParameterCheck, OtherScanModesAreUnknown) {
    // Many of these join a known top byte to a base mode it does not go with, such as YCC over
    // grey (0x01000002) or grey JPEG over colour (0x06000004). 0x0B and 0xFF are unknown top
    // bytes. 0x00000104 has a low byte of 4, plain colour if read alone, so it shows that the
    // middle bytes are compared as well.
    for (u32 mode : {8u, 0x01000002u, 0x02000002u, 0x03000002u, 0x06000004u, 0x07000002u, 0x07000004u,
                     0x08000006u, 0x09000007u, 0x0A000007u, 0x0B000004u, 0xFF000004u, 0x00000104u}) {
        SCOPED_TRACE(testing::Message() << std::hex << mode);
        const Outcome out = Check({}, {.dwScanMode = mode});
        EXPECT_FALSE(out.blAccepted);
        EXPECT_EQ(out.lines, std::vector<std::string>{"Check Scan Parameter error = Unknown scan mode"});
    }
}

TEST(ScanParameterCheck, ScanMethodsNeedTheirInquiryBits) {
    struct MethodCase {
        u16 wMethod;
        // One bit by itself that is enough for the method. Methods that accept either of two bits
        // have a row for each.
        u16 wPassing;
        // Lacks each bit that would let the method pass but keeps others: 0x5F for the flatbed has
        // neither 0x20 nor 0x80, yet still has the feeder bits.
        u16 wFailing;
    };
    const MethodCase cases[] = {
        {TL_METHOD_FLATBED, 0x20, 0x5F},
        {TL_METHOD_FLATBED, 0x80, 0x5F},
        {TL_METHOD_FEEDER_FRONT, 0x10, 0x8F},
        {TL_METHOD_FEEDER_FRONT, 0x40, 0x8F},
        {2, 0x08, 0xF7},
        {3, 0x08, 0xF7},
        {TL_METHOD_FEEDER_DUPLEX, 0x04, 0xFB},
        {TL_METHOD_FEEDER_REAR, 0x04, 0xFB},
    };
    for (const MethodCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "method " << c.wMethod << " bits " << std::hex << c.wPassing);
        const Host host{.wScanMethod = c.wMethod};
        EXPECT_TRUE(Check({.wMethods = c.wPassing}, host).blAccepted);
        const Outcome out = Check({.wMethods = c.wFailing}, host);
        EXPECT_FALSE(out.blAccepted);
        EXPECT_EQ(out.lines, std::vector<std::string>{
                                 "Check Scan Parameter error = Device does not support this scan method"});
    }
    // All 16 bits are set here, so the refusal comes from the method number itself and not from a
    // missing capability.
    for (u16 method : {6, 7, 0xFFFF}) {
        SCOPED_TRACE(method);
        const Outcome out = Check({.wMethods = 0xFFFF}, {.wScanMethod = method});
        EXPECT_FALSE(out.blAccepted);
        EXPECT_EQ(out.lines, std::vector<std::string>{
                                 "Check Scan Parameter error = Device does not support this scan method"});
    }
}

TEST(ScanParameterCheck, ResolutionLimits) {
    // The spelling is that of the logged text and has to match it letter for letter.
    const char* kMax = "Resolution exceed device's Maxmum resolution";
    const char* kMin = "Resolution exceed device's Minimum resolution";
    const Host feeder600{.wXRes = 600, .wYRes = 600};
    const Host flatbed600{.wScanMethod = TL_METHOD_FLATBED, .wXRes = 600, .wYRes = 600};
    // X is twice the default maximum of 600 and Y is just at its limit, so the X limit, and with
    // it the extension block, decides the outcome.
    const Host flatbed1200x600{.wScanMethod = TL_METHOD_FLATBED, .wXRes = 1200, .wYRes = 600};
    // The extension value replaces wMaxX and does not merely raise it: 600 in the block refuses an
    // X of 1200 even with wMaxX at 2400. It counts only for flatbed scans on a device with method
    // bit 0x20; with 0x80 alone the flatbed is allowed but the block is not used.
    // DF_NO_MAX_RESOLUTION lifts the maximum for the feeder, not for the flatbed, and leaves the
    // minimum in force.
    RunCases({
        {"feeder at the maximum",
         {.wMaxX = 600, .wMaxYFeeder = 600, .wMaxYFlatbed = 300},
         feeder600,
         {},
         nullptr},
        {"feeder above maxX", {.wMaxX = 300}, feeder600, {}, kMax},
        {"feeder above maxX with feature 70", {.wMaxX = 300}, feeder600, {DF_NO_MAX_RESOLUTION}, nullptr},
        {"feeder above the feeder Y maximum",
         {.wMaxYFeeder = 300, .wMaxYFlatbed = 1200},
         feeder600,
         {},
         kMax},
        {"feeder above both with feature 70",
         {.wMaxX = 100, .wMaxYFeeder = 100},
         feeder600,
         {DF_NO_MAX_RESOLUTION},
         nullptr},
        {"flatbed above maxX with feature 70", {.wMaxX = 300}, flatbed600, {DF_NO_MAX_RESOLUTION}, kMax},
        {"flatbed above the flatbed Y maximum",
         {.wMaxYFeeder = 1200, .wMaxYFlatbed = 300},
         flatbed600,
         {},
         kMax},
        {"flatbed at the flatbed Y maximum",
         {.wMaxYFeeder = 300, .wMaxYFlatbed = 600},
         flatbed600,
         {},
         nullptr},
        {"flatbed X from the extension block",
         {.wMethods = 0x20, .blExtension = true, .wExtensionMaxX = 1200},
         flatbed1200x600,
         {},
         nullptr},
        {"extension block without scan-method bit 0x20",
         {.wMethods = 0x80, .blExtension = true, .wExtensionMaxX = 1200},
         flatbed1200x600,
         {},
         kMax},
        {"extension block of 0",
         {.wMethods = 0x20, .blExtension = true, .wExtensionMaxX = 0},
         flatbed1200x600,
         {},
         kMax},
        {"extension block below the host's X",
         {.wMethods = 0x20, .wMaxX = 2400, .blExtension = true, .wExtensionMaxX = 600},
         flatbed1200x600,
         {},
         kMax},
        {"the extension block is not asked for feeder scans",
         {.wMethods = 0xFF, .blExtension = true, .wExtensionMaxX = 1200},
         {.wXRes = 1200, .wYRes = 600},
         {},
         kMax},
        {"X below the minimum", {.wMinRes = 100}, {.wXRes = 80, .wYRes = 300}, {}, kMin},
        {"Y below the minimum", {.wMinRes = 100}, {.wXRes = 300, .wYRes = 80}, {}, kMin},
        {"at the minimum", {.wMinRes = 100}, {.wXRes = 100, .wYRes = 100}, {}, nullptr},
        {"feature 67 raises the minimum to 75",
         {.wMinRes = 50},
         {.wXRes = 60, .wYRes = 60},
         {DF_MIN_RESOLUTION_75},
         kMin},
        {"feature 67 lowers the minimum to 75",
         {.wMinRes = 100},
         {.wXRes = 75, .wYRes = 75},
         {DF_MIN_RESOLUTION_75},
         nullptr},
        {"feature 70 keeps the minimum",
         {.wMinRes = 100},
         {.wXRes = 80, .wYRes = 80},
         {DF_NO_MAX_RESOLUTION},
         kMin},
        {"X and Y differ without byte 88 bit 0x04",
         {.bQ88 = 0xFB},
         {.wXRes = 200, .wYRes = 300},
         {},
         "Device does not support X/Y resolution different"},
        {"X and Y differ with the bit", {.bQ88 = 0x04}, {.wXRes = 200, .wYRes = 300}, {}, nullptr},
        {"X and Y equal without the bit", {.bQ88 = 0}, {.wXRes = 200, .wYRes = 200}, {}, nullptr},
    });
}

struct BoundaryCase {
    u32 dwScanMode;
    u8 bBitsPerPixel;
    bool blHostSide; // feature 28
    // The divisor expected for the pixel count, chosen from the device's bytes, or set by the
    // host-side rule when blHostSide is true.
    u32 dwBoundary;  // 1: not checked
};

TEST(ScanParameterCheck, PixelBoundaryByModeDepthAndAlignment) {
    // Pixel bytes 70-75 are distinct primes: line art 3, grey 5, colour 7,
    // halftone 11, error diffusion 13, 4-bit grey 17. A count of b x 437
    // (19 x 23) is a multiple of b and of no other byte.
    const Device device{.pixel = {3, 5, 7, 11, 13, 17, 0, 0}};
    // With feature 28 the device's bytes no longer count: 1-bit modes need a multiple of 8, 4-bit
    // modes a multiple of 2, and deeper ones are unchecked. Without it, grey JPEG uses the grey
    // byte 5 even at 4 bits, where plain grey uses 17. YCC, JBIG and the modes with added infrared
    // or ultraviolet pages are not checked.
    const BoundaryCase cases[] = {
        {TL_COLOUR_LINEART, 1, false, 3},
        {TL_COLOUR_LINEART_DYNAMIC, 1, false, 3},
        {TL_COLOUR_HALFTONE, 1, false, 11},
        {TL_COLOUR_GREY, 8, false, 5},
        {TL_COLOUR_GREY, 4, false, 17},
        {TL_COLOUR_INFRARED, 8, false, 5},
        {TL_COLOUR_ULTRAVIOLET, 4, false, 17},
        {TL_COLOUR_COLOUR, 24, false, 7},
        {TL_COLOUR_ERROR_DIFFUSION, 1, false, 13},
        {0x03000004, 24, false, 7},
        {0x04000004, 24, false, 7},
        {0x05000004, 24, false, 7},
        {0x06000002, 8, false, 5},
        {0x06000002, 4, false, 5},
        {0x01000004, 24, false, 1},
        {0x07000000, 1, false, 1},
        {0x08000002, 8, false, 1},
        {0x0A000004, 24, false, 1},
        {TL_COLOUR_LINEART, 1, true, 8},
        {TL_COLOUR_HALFTONE, 1, true, 8},
        {TL_COLOUR_LINEART_DYNAMIC, 1, true, 8},
        {TL_COLOUR_ERROR_DIFFUSION, 1, true, 8},
        {TL_COLOUR_GREY, 4, true, 2},
        {TL_COLOUR_INFRARED, 4, true, 2},
        {TL_COLOUR_ULTRAVIOLET, 4, true, 2},
        {0x06000002, 4, true, 2},
        {TL_COLOUR_GREY, 8, true, 1},
        {0x06000002, 8, true, 1},
        {TL_COLOUR_COLOUR, 24, true, 1},
        {0x04000004, 24, true, 1},
        {0x07000000, 1, true, 1},
    };
    for (const BoundaryCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.dwScanMode << std::dec << " at "
                                        << int{c.bBitsPerPixel} << (c.blHostSide ? " with feature 28" : ""));
        const std::vector<Device_Features> features =
            c.blHostSide ? std::vector<Device_Features>{DF_PIXEL_ALIGNMENT} : std::vector<Device_Features>{};
        Host host{.dwScanMode = c.dwScanMode, .bBitsPerPixel = c.bBitsPerPixel};
        // For colour this gives 7 x 437 = 3059, which must pass. For a boundary of 1 it gives 437,
        // which none of the device's six bytes divides, so passing proves that none of them was
        // applied.
        host.lPixelNum = static_cast<i32>(c.dwBoundary * 437);
        EXPECT_TRUE(Check(device, host, features).blAccepted) << host.lPixelNum;
        if (c.dwBoundary > 1) {
            // One more than a multiple of a number above 1 is not a multiple of it: 3060 leaves 1
            // when divided by 7. With a boundary of 1 there is no such count, hence the condition.
            host.lPixelNum += 1;
            const Outcome out = Check(device, host, features);
            EXPECT_FALSE(out.blAccepted) << host.lPixelNum;
            EXPECT_EQ(out.lines,
                      std::vector<std::string>{"Check Scan Parameter error = Pixel boundary is error"});
        }
    }
}

TEST(ScanParameterCheck, PixelBoundaryEdges) {
    const Host lineart{.dwScanMode = TL_COLOUR_LINEART, .bBitsPerPixel = 1};
    // 1000 is 8 x 125 and passes the host-side rule, while 1001 leaves 1 over. The same 1001
    // passes without the feature, because the default device has a boundary of 1.
    Host l1000 = lineart;
    l1000.lPixelNum = 1000;
    Host l1001 = lineart;
    l1001.lPixelNum = 1001;
    // A boundary byte of 0 must be tested for before it is used as a divisor. A pixel count of 0
    // is a multiple of any boundary and so is accepted, here against the colour byte 7.
    RunCases({
        {"line art 1000 with feature 28", {}, l1000, {DF_PIXEL_ALIGNMENT}, nullptr},
        {"line art 1001 with feature 28", {}, l1001, {DF_PIXEL_ALIGNMENT}, "Pixel boundary is error"},
        {"line art 1001 on the device's boundary of 1", {}, l1001, {}, nullptr},
        {"a boundary byte of 0 leaves the count unchecked",
         {.pixel = {0, 0, 0, 0, 0, 0, 0, 0}},
         l1001,
         {},
         nullptr},
        {"no pixels", {.pixel = {3, 5, 7, 11, 13, 17, 0, 0}}, {.lPixelNum = 0}, {}, nullptr},
    });
}

TEST(ScanParameterCheck, LineCountAndEjectDirection) {
    const char* kEject = "FW not support this direction of paper eject";
    // The line count rule applies to duplex here; the same -2 passes on the front and rear
    // feeders. For the direction, 3 needs bit 2 (0x04), and 0x7B is 0x7F without that bit.
    // 0x00000008 has its low three bits clear, so it is direction 0 and needs no capability.
    // 0xFFFFFFFA ends in binary 010, so it is direction 2 and needs 0x02.
    RunCases({
        {"duplex, unknown length", {}, {.wScanMethod = TL_METHOD_FEEDER_DUPLEX, .lLineNum = -1}, {}, nullptr},
        {"duplex, below -1",
         {},
         {.wScanMethod = TL_METHOD_FEEDER_DUPLEX, .lLineNum = -2},
         {},
         "Line count is too large"},
        {"duplex, far below",
         {},
         {.wScanMethod = TL_METHOD_FEEDER_DUPLEX, .lLineNum = INT32_MIN},
         {},
         "Line count is too large"},
        {"front feeder, below -1", {}, {.lLineNum = -2}, {}, nullptr},
        {"rear feeder, below -1", {}, {.wScanMethod = TL_METHOD_FEEDER_REAR, .lLineNum = -2}, {}, nullptr},
        {"direction 3 without bit 2", {.bQ92 = 0x7B}, {.dwExtParam0 = 0x00000003}, {}, kEject},
        {"direction 3 with bit 2 only", {.bQ92 = 0x04}, {.dwExtParam0 = 0x00000003}, {}, nullptr},
        {"direction 1 without bit 0", {.bQ92 = 0x7E}, {.dwExtParam0 = 0x00000001}, {}, kEject},
        {"direction 7 with bit 6 only", {.bQ92 = 0x40}, {.dwExtParam0 = 0x00000007}, {}, nullptr},
        {"direction 0 needs nothing", {.bQ92 = 0}, {.dwExtParam0 = 0x00000008}, {}, nullptr},
        {"only bits 0-2 name the direction", {.bQ92 = 0x02}, {.dwExtParam0 = 0xFFFFFFFA}, {}, nullptr},
    });
}

TEST(ScanParameterCheck, TheFirstFailingRuleIsTheOneLogged) {
    // Each row breaks two neighbouring rules at once and expects the reason of the earlier one.
    // Together the rows fix the order: mode, method, maximum, minimum, X/Y pair, pixel boundary,
    // line count, eject direction. In the third row 300 dpi is above a maximum of 100 and below a
    // minimum of 400; in the fifth, 701 is 7 x 100 + 1. A new rule needs a row against each
    // neighbour.
    RunCases({
        {"unknown mode before the scan method",
         {},
         {.dwScanMode = 8, .wScanMethod = 6},
         {},
         "Unknown scan mode"},
        {"scan method before the resolution",
         {.wMaxX = 100},
         {.wScanMethod = 6},
         {},
         "Device does not support this scan method"},
        {"maximum before minimum",
         {.wMaxX = 100, .wMinRes = 400},
         {},
         {},
         "Resolution exceed device's Maxmum resolution"},
        {"minimum before the X/Y pair",
         {.wMinRes = 400, .bQ88 = 0},
         {.wXRes = 200, .wYRes = 300},
         {},
         "Resolution exceed device's Minimum resolution"},
        {"X/Y pair before the pixel boundary",
         {.pixel = {7, 7, 7, 7, 7, 7, 0, 0}, .bQ88 = 0},
         {.wXRes = 200, .wYRes = 300, .lPixelNum = 701},
         {},
         "Device does not support X/Y resolution different"},
        {"pixel boundary before the line count",
         {.pixel = {7, 7, 7, 7, 7, 7, 0, 0}},
         {.wScanMethod = TL_METHOD_FEEDER_DUPLEX, .lPixelNum = 701, .lLineNum = -5},
         {},
         "Pixel boundary is error"},
        {"line count before the eject direction",
         {.bQ92 = 0},
         {.wScanMethod = TL_METHOD_FEEDER_DUPLEX, .lLineNum = -5, .dwExtParam0 = 2},
         {},
         "Line count is too large"},
    });
}

// Does by hand what Check does, because the model has to be examined after the check and Check
// destroys its own.
TEST(ScanParameterCheck, TheCheckLeavesTheModelsRecordsAsTheyWere) {
    // Host-side alignment is chosen so that the record below is refused: line art with 1001 pixels
    // is not a multiple of 8.
    const Device_Features features[] = {DF_PIXEL_ALIGNMENT, DF_END_OF_LIST};
    CScanner model(features);
    std::vector<u8> inquiry = InquiryOf({});
    ASSERT_TRUE(model.SetInquiryData(inquiry.data(), static_cast<u32>(inquiry.size())));
    const SCANPARAMETER_UNION host =
        RecordOf({.dwScanMode = TL_COLOUR_LINEART, .bBitsPerPixel = 1, .lPixelNum = 1001});
    model.SetAPScanParameter(&host);
    auto item = std::make_unique<CScannerManagerScannerItem>();
    item->pScanner = &model;
    EXPECT_FALSE(CheckScanParameter(item.get()));
    item->pScanner = nullptr;
    SCANPARAMETER_UNION after;
    model.GetAPScanParameter(&after);
    // Compares the record byte for byte, so a check that rounded the pixel count to the boundary
    // within the stored record would show up here.
    EXPECT_EQ(0, std::memcmp(after.bData, host.bData, sizeof host.bData)) << "a refused record stays stored";
    SCANPARAMETER_UNION fw;
    model.GetNewScanParameter(&fw);
    const SCANPARAMETER_UNION zero{};
    // The device-side record still reads as zero bytes after the refusal, so a refused check must
    // not fill it in as a side effect.
    EXPECT_EQ(0, std::memcmp(fw.bData, zero.bData, sizeof zero.bData)) << "no device-side record is derived";
}

} // namespace
