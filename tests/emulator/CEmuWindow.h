// The window a host sets before it scans (96 bytes, big-endian fields), as
// the firmware decodes it:
//
//   0-1 controller id      2 = 2        3-4 = 96 (length)   5-6 = 300 (unit)
//   7-10 left              11-14 top    15-18 width         19-22 length
//   23-24 x resolution     25-26 y resolution
//   27-30 pixels per line  31-34 lines (0xFFFFFFFF: the length is unknown)
//   35-38 bytes per line   39-42 image-type bits (EmuPattern.h)
//   43-44 scan method      45 encoding  46 encoding sub-type
//   47 compression (JPEG)  57-58 page count    59 background lines
//   62-64 option bits (byte 62 bit 3 clear: multi-feed detection on; byte
//         62 bit 0 set: continuous scanning, one reserve feeds every sheet)
//
// The encoding byte and its sub-type choose how the device codes a page
// (EEmuPageFormat); every other pair is a problem:
//   45 = 0              raw lines of the image type (EmuPattern.h)
//   45 = 1 or 2, 46 = 1 YCC 4:2:2 (2: of a fixed length); image-type bits 0
//                       (colour at 16 bits has no bit of its own) or 0x80,
//                       bytes per line 2 x pixels, a known line count even.
//                       Sub-type 2 (YCC 4:2:0) the device does not deliver.
//   45 = 3 or 4         device JPEG (4: of a fixed length), by byte 46:
//                       1 colour 4:2:0 (H2V2), 2 colour 4:2:2 (H2V1), 3
//                       colour 4:4:4, all three with image type 0x80 and
//                       3 x pixels bytes per line; 4 grey with image type
//                       0x10 and pixels bytes per line. 1 to 65535 pixels,
//                       a known line count of at most 65535.
//   45 = 5 or 6 (JBIG) and every other value the device does not deliver.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "EmuBytes.h"

namespace emu {

constexpr u32 kWindowSize = 96;
constexpr u32 kUnknownLineCount = 0xFFFFFFFFu;
// The largest width and height of a JPEG page.
constexpr u32 kJpegMaxDimension = 65535;

// How the device codes the pages of a window.
enum class EEmuPageFormat {
    Raw,      // the lines of the image type
    Ycc422,   // YCC 4:2:2 in pairs of lines (EmuPattern.h, PatternYcc422Pair)
    JpegH2V2, // baseline JPEG, colour, chroma halved in both directions (4:2:0)
    JpegH2V1, // colour, chroma halved across the line (4:2:2)
    Jpeg444,  // colour, full chroma
    JpegGrey, // grey, one component
};

inline bool JpegFormat(EEmuPageFormat f) {
    return f == EEmuPageFormat::JpegH2V2 || f == EEmuPageFormat::JpegH2V1 || f == EEmuPageFormat::Jpeg444 ||
           f == EEmuPageFormat::JpegGrey;
}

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
    u8 bEncodingSubType = 0;
    u8 bCompression = 0; // byte 47, filled by a host for device JPEG; the device takes its tables from 0x8B
    EEmuPageFormat eFormat = EEmuPageFormat::Raw; // from the encoding and its sub-type
    u16 wPageCount = 0;
    u8 bBackgroundLines = 0;
    std::array<u8, 3> bOptions{}; // bytes 62, 63, 64
    bool blContinuous = false;    // byte 62 bit 0: the device streams the sheets of its feeder
    // What keeps the firmware from scanning with the window (a wrong head,
    // an image type it does not deliver, bytes per line that do not fit the
    // pixels, an encoding it does not deliver or whose image type, bytes per
    // line or size do not fit it); empty for a good window.
    std::vector<std::string> problems;

    // Decodes what the bytes hold (missing bytes read 0) and checks them
    // against the controller id of the command that carried them.
    static CEmuWindow Decode(const Bytes& bytes, u16 ctrlId);

    bool UnknownLength() const { return dwLines == kUnknownLineCount; }
    bool MultifeedDetection() const { return (bOptions[0] & 0x08) == 0; }
    bool Jpeg() const { return JpegFormat(eFormat); }
};

} // namespace emu
