// The window descriptor: the 96-byte record that tells the device what to
// scan (area, resolution, pixel and line counts, mode, encoding, tone
// settings, page count and option bits). It is built from a device-side scan
// parameter record and sent with the set-window command. Every multi-byte
// field is big-endian; bytes without a field stay 0.
#pragma once

#include "TLDrvTypes.h"
#include "tlscan.h"

inline constexpr u32 kWindowDataSize = 96;
inline constexpr u8 kWindowVersion = 2;
inline constexpr u16 kWindowBaseResolution = 300;

// Byte offsets of the fields.
enum : u32 {
    kWinCtrlID = 0,           // u16
    kWinVersion = 2,          // u8
    kWinLength = 3,           // u16, 96
    kWinBaseResolution = 5,   // u16, 300
    kWinLeft = 7,             // u32, 1/300 inch
    kWinTop = 11,             // u32
    kWinWidth = 15,           // u32
    kWinAreaLength = 19,      // u32
    kWinXRes = 23,            // u16 dpi
    kWinYRes = 25,            // u16 dpi
    kWinPixelNum = 27,        // u32
    kWinLineNum = 31,         // u32
    kWinBytesPerLine = 35,    // u32
    kWinModeBits = 39,        // u32
    kWinScanMethod = 43,      // u16
    kWinEncoding = 45,        // u8
    kWinEncodingSubType = 46, // u8
    kWinCompression = 47,     // u8, device JPEG only
    kWinContrast = 50,        // u8
    kWinBrightness = 51,      // u8
    kWinDitherIndex = 52,     // u8
    kWinHighlight = 53,       // u8
    kWinShadow = 54,          // u8
    kWinSpeedFilterInvert = 55,
    kWinThreshold = 56,
    kWinPageCount = 57,        // u16
    kWinBackgroundLines = 59,  // u8
    kWinFeedLengthExcess = 60, // u16
    kWinOptions62 = 62,
    kWinOptions63 = 63,
    kWinOptions64 = 64,
    kWinReserved85 = 65, // byte 85 of the scan parameters, shifted left by 5
    kWinReserved82 = 66, // u16, bytes 82-83 of the scan parameters
    kWinReserved84 = 68, // byte 84 of the scan parameters
    kWinDynamicThreshold = 70,
};

// Mode bits (bytes 39-42) by colour mode and depth.
enum : u32 {
    kWinModeLineart = 0x0001,
    kWinModeHalftone = 0x0002,
    kWinModeErrorDiffusion = 0x0004,
    kWinModeGrey4 = 0x0008,
    kWinModeGrey8 = 0x0010,
    kWinModeGrey16 = 0x0020,
    kWinModeColour8 = 0x0040,
    kWinModeColour24 = 0x0080,
    kWinModeColour32 = 0x0100,
    kWinModeColour48 = 0x0200,
    kWinModeInfrared = 0x0400,
    kWinModeUltraviolet = 0x0800,
};

struct TL_WindowDataSet_VER2 {
    u8 bData[kWindowDataSize];

    // All bytes 0.
    void Clear();
    // Clears the record and fills it from the scan parameters, with the
    // driver's controller id in bytes 0-1.
    void Fill(u16 ctrlId, const SCANPARAMETER_UNION& param);

    // Big-endian fields by offset; a field that does not lie inside the
    // record reads as 0 and is not written.
    u16 GetWord(u32 offset) const;
    u32 GetDWord(u32 offset) const;
    void SetWord(u32 offset, u16 value);
    void SetDWord(u32 offset, u32 value);

    // The mode bits of a scan mode (the low 24 bits count) at a depth.
    static u32 ModeBits(u32 scanMode, u8 bitsPerPixel);
};

static_assert(sizeof(TL_WindowDataSet_VER2) == kWindowDataSize);
