// What a model fixes in its own derivation of the device-side scan
// parameters: the resolutions it scans as asked, the resolution it scans the
// others at, its device-JPEG colour mode, where the pixel boundary comes
// from, how the pixel count is rounded and on which side the padding is cut.
// The derivation itself is CScanner::InitializeModelScanParameter.
#pragma once

#include <span>

#include "TLDrvTypes.h"
#include "tlscan.h"

// One row of a snapping table: a host XRes up to wUpToXRes is scanned at
// wXRes x wYRes.
struct CResolutionSnap {
    u16 wUpToXRes;
    u16 wXRes;
    u16 wYRes;
};

// The side of the page on which the padding of the pixel alignment is cut.
enum class ECutSide : u8 {
    Right,
    // dwCutRight on the flatbed (scan method 0), dwCutLeft with a feeder.
    RightOnFlatbedElseLeft,
};

// Colour modes of the device-JPEG switch.
inline constexpr u32 kDeviceJpegColourH2V1 = 0x4000004;
inline constexpr u32 kDeviceJpegColour444 = 0x5000004;
inline constexpr u32 kDeviceJpegGrey = 0x6000002;
inline constexpr u16 kDeviceJpegCompression = 0x0084;

struct CModelScanRules {
    // XRes values scanned as the host gave them (with the host's YRes).
    std::span<const u16> KeptXRes;
    // Rows by rising wUpToXRes; an XRes above every row takes the last row.
    // An empty table keeps every resolution.
    std::span<const CResolutionSnap> Snaps;
    // The colour mode a colour scan becomes as device JPEG; 0 when the
    // model has no device-JPEG step (the step also needs feature 65).
    u32 dwJPEGColourMode = 0;
    // The pixel boundary is that of the host's mode and depth instead of
    // the device-side mode.
    bool blBoundaryFromHostMode = false;
    // n = floor(p / b) x b instead of ceil(p / b) x b.
    bool blRoundDown = false;
    ECutSide CutSide = ECutSide::Right;
    // After a resolution change the cut side still grows by n - p.
    bool blCutWhenResolutionChanged = false;
    // Further mode rewrites of the model on the device-side record; true
    // when it changed the mode. Null for none.
    bool (*pModeRewrite)(SCANPARAMETER_UNION* fw) = nullptr;
};

// The key of the debug configuration file that keeps a JPEG-capable device
// scanning raw colour and grey.
inline constexpr const char kScanRealRawKey[] = "LLDScanRealRaw";

// Reads the file (the debug configuration file in use): the last line whose
// first word is "LLDScanRealRaw" decides, its second word read as a base-10
// number; non-zero is true. A missing file, one that is not to be trusted
// (OpenDebugConfFile), or no such line, gives false.
// Lines of more than 1023 characters are read in pieces of that size; a word
// of more than 255 characters makes its line count as no line.
bool ReadScanRealRawFlag(const char* path);
