// The firmware's JPEG coder: a page of lines as baseline JPEG (libjpeg),
// with the device's quantisation tables, the standard Huffman tables, the
// sampling of the window's format and a restart interval, as a whole JFIF
// file or as its entropy-coded data only; and the fault that garbles a
// page's entropy-coded data.
#pragma once

#include <array>
#include <functional>
#include <string>

#include "CEmuWindow.h"
#include "EmuBytes.h"

namespace emu {

struct CEmuJpegSettings {
    EEmuPageFormat eFormat = EEmuPageFormat::JpegGrey;
    // Steps in natural (row-major) order, as bytes 4-67 and 68-131 of the
    // 0x8B block carry them; a step of 0 is coded as 1.
    std::array<u8, 64> bLuma{};
    std::array<u8, 64> bChroma{};
    u16 wRestartInterval = 0; // in MCUs; 0: none
    // True: the whole file (SOI, APP0, DQT, SOF0, DHT, DRI when there is a
    // restart interval, SOS, the data, EOI). False: the bytes after the SOS
    // segment up to the EOI, without the EOI.
    bool blHeaders = true;
    u16 wXRes = 0; // the APP0 density in dots per inch
    u16 wYRes = 0;
};

class CEmuJpeg {
public:
    // The tables of a 132-byte 0x8B block into the settings: bytes 4-67 the
    // luminance steps, 68-131 the chrominance steps; bytes a shorter block
    // lacks are steps of 1.
    static void TablesOf(const Bytes& block, CEmuJpegSettings& settings);

    // Line y (0 to height - 1) of the page into out: width bytes of grey or
    // 3 x width of R, G, B, as the format is.
    using LineSource = std::function<void(u32 y, u8* out)>;

    // The page as the settings ask; false, with error set, when libjpeg
    // refuses it. The lines are asked one by one, top to bottom.
    static bool Encode(const CEmuJpegSettings& settings, u32 width, u32 height, const LineSource& line,
                       Bytes& out, std::string& error);

    // Where the entropy-coded data of a page start and end: in a file from
    // behind the SOS segment to its EOI (not counted), without headers all
    // of it. Restart markers lie within.
    static std::size_t EntropyStart(const Bytes& jpeg, bool headers);
    static std::size_t EntropyEnd(const Bytes& jpeg, bool headers);

    // The fault of a corrupt page: from byte p = the later of from and the
    // entropy data's first byte to their end, the bytes become FF 00 FF 00
    // ... (FF at p); when the byte before p is FF (a marker or a stuffed FF
    // whose 00 is at p) p moves one on. The decoder reads one-bits only from
    // there, which no code of the standard Huffman tables is, and reports a
    // bad Huffman code or the marker it runs into (a point so close to the
    // end that only the last code's rest and the fill bits lie behind it
    // may go unnoticed). The page keeps its size; a point at or behind the
    // data's end garbles nothing.
    static void Corrupt(Bytes& jpeg, bool headers, std::size_t from);
};

} // namespace emu
