// The window a host sets before it scans (96 bytes, big-endian fields), as
// the firmware decodes it:
//
//   0-1 controller id      2 = 2        3-4 = 96 (length)   5-6 = 300 (unit)
//   7-10 left              11-14 top    15-18 width         19-22 length
//   23-24 x resolution     25-26 y resolution
//   27-30 pixels per line  31-34 lines (0xFFFFFFFF: the length is unknown)
//   35-38 bytes per line   39-42 image-type bits (EmuPattern.h)
//   43-44 scan method      45 encoding  57-58 page count    59 background lines
//   62-64 option bits (byte 62 bit 3 clear: multi-feed detection on; byte
//         62 bit 0 set: continuous scanning, one reserve feeds every sheet)
#pragma once

#include <array>
#include <string>
#include <vector>

#include "EmuBytes.h"

namespace emu {

constexpr u32 kWindowSize = 96;
constexpr u32 kUnknownLineCount = 0xFFFFFFFFu;

struct CEmuWindow {
    u16 wCtrlId = 0;
    u32 dwLeft = 0;
    u32 dwTop = 0;
    u32 dwWidth = 0;
    u32 dwLength = 0;
    u16 wXRes = 0;
    u16 wYRes = 0;
    u32 dwPixels = 0;
    u32 dwLines = 0;
    u32 dwBytesPerLine = 0;
    u32 dwImageType = 0;
    u16 wScanMethod = 0;
    u8 bEncoding = 0;
    u16 wPageCount = 0;
    u8 bBackgroundLines = 0;
    std::array<u8, 3> bOptions{}; // bytes 62, 63, 64
    bool blContinuous = false;    // byte 62 bit 0: the device streams the sheets of its feeder
    // What keeps the firmware from scanning with the window (a wrong head,
    // an image type it does not deliver, bytes per line that do not fit the
    // pixels, an encoding other than raw); empty for a good window.
    std::vector<std::string> problems;

    // Decodes what the bytes hold (missing bytes read 0) and checks them
    // against the controller id of the command that carried them.
    static CEmuWindow Decode(const Bytes& bytes, u16 ctrlId);

    bool UnknownLength() const { return dwLines == kUnknownLineCount; }
    bool MultifeedDetection() const { return (bOptions[0] & 0x08) == 0; }
};

} // namespace emu
