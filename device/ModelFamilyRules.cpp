/*
 * Holds the table of scan rules for the model families and the mode rewrite that one of its rows
 * refers to. A model picks its row by EModelScanRules value; the row gives the resolutions kept as
 * asked, the snap rows for the others and the JPEG, cut and rounding choices.
 */
#include "ModelFamilyRules.h"

#include <iterator>

namespace {

constexpr u32 kGreyWithIR = 0x8000002;
constexpr u32 kColourWithIR = 0x8000004;
constexpr u32 kUVWithIR = 0x8000007;
constexpr u32 kIRWithUV = 0x9000006;
constexpr u32 kGreyWithIRUV = 0xA000002;
constexpr u32 kColourWithIRUV = 0xA000004;
constexpr u16 kAnyXRes = 0xFFFF;

constexpr u16 kKept200To600[] = {200, 300, 600};
constexpr u16 kKept300And600[] = {300, 600};
constexpr u16 kKept300To1200[] = {300, 600, 1200};

// The first number of a row is the highest resolution it serves, so rows must ascend and end with
// kAnyXRes. Here 150 dpi scans at 200 x 200 and 400 dpi at 600 x 600.
constexpr CResolutionSnap kSnap200To600[] = {{200, 200, 200}, {300, 300, 300}, {kAnyXRes, 600, 600}};
constexpr CResolutionSnap kSnap300x200To1200[] = {
    {200, 300, 200}, {300, 300, 300}, {600, 600, 600}, {kAnyXRes, 1200, 1200}};
constexpr CResolutionSnap kSnap300To1200[] = {{300, 300, 300}, {600, 600, 600}, {kAnyXRes, 1200, 1200}};
// 300 dpi is kept, so the first row serves the resolutions below it.
constexpr CResolutionSnap kSnap300Or600[] = {{299, 300, 300}, {kAnyXRes, 600, 600}};

// In the order of EModelScanRules.
const CModelScanRules kRules[] = {
    {.KeptXRes = kKept200To600, .Snaps = kSnap200To600, .dwJPEGColourMode = kDeviceJpegColourH2V1},
    {.KeptXRes = kKept300And600, .Snaps = kSnap200To600, .dwJPEGColourMode = kDeviceJpegColourH2V1},
    {.KeptXRes = kKept300To1200, .Snaps = kSnap300x200To1200, .dwJPEGColourMode = kDeviceJpegColourH2V1},
    {.KeptXRes = kKept300To1200, .Snaps = kSnap300x200To1200, .dwJPEGColourMode = kDeviceJpegColour444},
    {.KeptXRes = kKept300And600,
     .Snaps = kSnap300Or600,
     .blBoundaryFromHostMode = true,
     .pModeRewrite = &ScanInfraredUltravioletWithColour},
    {.KeptXRes = kKept300To1200,
     .Snaps = kSnap300To1200,
     .dwJPEGColourMode = kDeviceJpegColourH2V1,
     .CutSide = ECutSide::RightOnFlatbedElseLeft},
    {.KeptXRes = kKept300To1200,
     .Snaps = kSnap300x200To1200,
     .dwJPEGColourMode = kDeviceJpegColourH2V1,
     .CutSide = ECutSide::RightOnFlatbedElseLeft,
     .blCutWhenResolutionChanged = true},
    {.KeptXRes = kKept300And600, .Snaps = kSnap300Or600, .blRoundDown = true},
    {.KeptXRes = kKept300And600, .Snaps = kSnap300Or600},
};

// This checks the number of rows, not their order, and relies on RQMB being the last enumerator.
static_assert(std::size(kRules) == static_cast<std::size_t>(EModelScanRules::RQMB) + 1,
              "a row of rules for every EModelScanRules value");

} // namespace

// The value is used as an index unchecked, so it must be a named enumerator.
const CModelScanRules& GetModelScanRules(EModelScanRules which) {
    return kRules[static_cast<u32>(which)];
}

// Mode and depth change together: 0xA000002 becomes 0xA000004 at 24 bits. Any unlisted mode
// returns false with both untouched.
bool ScanInfraredUltravioletWithColour(SCANPARAMETER_UNION* fw) {
    switch (fw->ScanMode) {
    case TL_COLOUR_INFRARED:
    case kGreyWithIR:
        fw->ScanMode = kColourWithIR;
        break;
    case kGreyWithIRUV:
    case kUVWithIR:
    case kIRWithUV:
        fw->ScanMode = kColourWithIRUV;
        break;
    default:
        return false;
    }
    fw->BitsPerPixel = 24;
    return true;
}
