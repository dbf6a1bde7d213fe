// The image the emulated scanner's sheets carry: a deterministic pattern that
// a test computes on its own, without the emulator, to check the bytes a host
// received. Header-only and free of other headers of the emulator.
//
// A pixel's value depends on the sheet (counted from 1 in feeding order), the
// side (0 front, 1 rear), the column x, the line y and the channel (0 for
// grey; 0, 1, 2 for red, green, blue). It is a hash, so that neighbouring
// pixels, lines, sheets and channels all differ and a shifted or repeated
// piece of data does not match by chance. Pixels at or beyond the width of
// the side (sidePixels) are the background, 0xFF in every channel.
//
// Lines in the device's formats, by the image-type bits of the window:
//   0x1, 0x2, 0x4  1 bit per pixel, most significant bit first; a bit is the
//                  top bit of the grey value (1: set)
//   0x10           8-bit grey: the grey value (channel 0)
//   0x20           16-bit grey: value x 257, big-endian
//   0x80           24-bit colour: R, G, B per pixel
//   0x200          48-bit colour: R, G, B per pixel, each value x 257, big-endian
// A line holds pixels x bits / 8 whole bytes, as the window's bytes per line;
// the pixels of a partial last byte are not sent.
//
// YCC 4:2:2, the device's layout of colour in pairs of lines (a window of
// encoding 1 or 2 with sub-type 1): lines 2k and 2k + 1 of a page of P
// pixels a line come as four rows of P bytes (4 x P bytes, 2 a pixel):
//   row 0  Y of line 2k, pixel by pixel
//   row 1  Y of line 2k + 1
//   row 2  Cb of each column x, one for both lines
//   row 3  Cr of each column x
// computed from the colour pattern (R, G, B: channels 0, 1, 2, the
// background 0xFF beyond the side's pixels) in BT.601 full range (the JFIF
// coefficients) with integer arithmetic, t and b the column's pixels of the
// top and bottom line:
//   Y  = (19595 R + 38470 G + 7471 B + 32768) >> 16
//   Cb = (Ct(t) + Ct(b) + 2^24 + 65535) >> 17,  Ct = -11059 R - 21709 G + 32768 B
//   Cr = (Rt(t) + Rt(b) + 2^24 + 65535) >> 17,  Rt = 32768 R - 27439 G - 5329 B
// Every sum is positive, so the shifts divide; every result lies in 0-255
// (the background is Y 255, Cb and Cr 128). A YCC page has an even number
// of lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace emu {

enum : std::uint32_t {
    kImageLineArt = 0x1,
    kImageHalftone = 0x2,
    kImageErrorDiffusion = 0x4,
    kImageGrey8 = 0x10,
    kImageGrey16 = 0x20,
    kImageColour24 = 0x80,
    kImageColour48 = 0x200,
};

constexpr std::uint8_t kPatternBackground = 0xFF;

namespace pattern_detail {

// The part of the hash that is fixed for a line of one channel.
inline std::uint32_t LineSeed(std::uint32_t sheet, std::uint32_t side, std::uint32_t y,
                              std::uint32_t channel) {
    return y * 0x85EBCA77u + sheet * 0xC2B2AE3Du + side * 0x27D4EB2Fu + channel * 0x165667B1u;
}

inline std::uint8_t Mix(std::uint32_t x, std::uint32_t seed) {
    std::uint32_t h = x * 0x9E3779B1u ^ seed;
    h ^= h >> 16;
    h *= 0x2C1B3C6Du;
    return static_cast<std::uint8_t>(h >> 24);
}

// Bytes per pixel channel value: 1 (the value) or 2 (value x 257, big-endian).
template <std::uint32_t kChannels, std::uint32_t kBytes>
inline void Bytewise(std::uint32_t sheet, std::uint32_t side, std::uint32_t y, std::uint32_t pixels,
                     std::uint32_t sidePixels, std::uint8_t* out) {
    const std::uint32_t shown = sidePixels < pixels ? sidePixels : pixels;
    std::uint32_t seed[kChannels];
    for (std::uint32_t c = 0; c < kChannels; ++c) {
        seed[c] = LineSeed(sheet, side, y, c);
    }
    for (std::uint32_t x = 0; x < shown; ++x) {
        for (std::uint32_t c = 0; c < kChannels; ++c) {
            const std::uint8_t v = Mix(x, seed[c]);
            for (std::uint32_t b = 0; b < kBytes; ++b) {
                *out++ = v; // v x 257 is v in both bytes
            }
        }
    }
    for (std::uint32_t i = shown * kChannels * kBytes; i < pixels * kChannels * kBytes; ++i) {
        *out++ = kPatternBackground;
    }
}

} // namespace pattern_detail

// The value of one pixel's channel, 0-255.
inline std::uint8_t PatternValue(std::uint32_t sheet, std::uint32_t side, std::uint32_t x, std::uint32_t y,
                                 std::uint32_t channel) {
    return pattern_detail::Mix(x, pattern_detail::LineSeed(sheet, side, y, channel));
}

// Bits per pixel of one image type; 0 for bits that are no single type the
// device delivers.
inline std::uint32_t PatternBitsPerPixel(std::uint32_t imageType) {
    switch (imageType) {
    case kImageLineArt:
    case kImageHalftone:
    case kImageErrorDiffusion:
        return 1;
    case kImageGrey8:
        return 8;
    case kImageGrey16:
        return 16;
    case kImageColour24:
        return 24;
    case kImageColour48:
        return 48;
    default:
        return 0;
    }
}

inline std::uint32_t PatternLineBytes(std::uint32_t imageType, std::uint32_t pixels) {
    return pixels * PatternBitsPerPixel(imageType) / 8;
}

inline void PatternGrey8Line(std::uint32_t sheet, std::uint32_t side, std::uint32_t y, std::uint32_t pixels,
                             std::uint32_t sidePixels, std::uint8_t* out) {
    pattern_detail::Bytewise<1, 1>(sheet, side, y, pixels, sidePixels, out);
}

inline void PatternGrey16Line(std::uint32_t sheet, std::uint32_t side, std::uint32_t y, std::uint32_t pixels,
                              std::uint32_t sidePixels, std::uint8_t* out) {
    pattern_detail::Bytewise<1, 2>(sheet, side, y, pixels, sidePixels, out);
}

inline void PatternColour24Line(std::uint32_t sheet, std::uint32_t side, std::uint32_t y,
                                std::uint32_t pixels, std::uint32_t sidePixels, std::uint8_t* out) {
    pattern_detail::Bytewise<3, 1>(sheet, side, y, pixels, sidePixels, out);
}

inline void PatternColour48Line(std::uint32_t sheet, std::uint32_t side, std::uint32_t y,
                                std::uint32_t pixels, std::uint32_t sidePixels, std::uint8_t* out) {
    pattern_detail::Bytewise<3, 2>(sheet, side, y, pixels, sidePixels, out);
}

inline void PatternLineArtLine(std::uint32_t sheet, std::uint32_t side, std::uint32_t y, std::uint32_t pixels,
                               std::uint32_t sidePixels, std::uint8_t* out) {
    const std::uint32_t seed = pattern_detail::LineSeed(sheet, side, y, 0);
    for (std::uint32_t i = 0; i < pixels / 8; ++i) {
        std::uint8_t byte = 0;
        for (std::uint32_t b = 0; b < 8; ++b) {
            const std::uint32_t x = 8 * i + b;
            const std::uint8_t v = x < sidePixels ? pattern_detail::Mix(x, seed) : kPatternBackground;
            byte = static_cast<std::uint8_t>(byte << 1 | v >> 7);
        }
        out[i] = byte;
    }
}

// The luma and the two chroma terms of one colour pixel (above).
inline std::uint8_t PatternYccLuma(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return static_cast<std::uint8_t>((19595u * r + 38470u * g + 7471u * b + 32768u) >> 16);
}

inline std::int32_t PatternYccBlueTerm(std::int32_t r, std::int32_t g, std::int32_t b) {
    return -11059 * r - 21709 * g + 32768 * b;
}

inline std::int32_t PatternYccRedTerm(std::int32_t r, std::int32_t g, std::int32_t b) {
    return 32768 * r - 27439 * g - 5329 * b;
}

// Lines 2 x pair and 2 x pair + 1 of a side in YCC 4:2:2: 4 x pixels bytes
// into out.
inline void PatternYcc422Pair(std::uint32_t sheet, std::uint32_t side, std::uint32_t pair,
                              std::uint32_t pixels, std::uint32_t sidePixels, std::uint8_t* out) {
    std::vector<std::uint8_t> rgb(2 * static_cast<std::size_t>(pixels) * 3);
    PatternColour24Line(sheet, side, 2 * pair, pixels, sidePixels, rgb.data());
    PatternColour24Line(sheet, side, 2 * pair + 1, pixels, sidePixels, rgb.data() + 3 * pixels);
    for (std::uint32_t x = 0; x < pixels; ++x) {
        const std::uint8_t* t = &rgb[3 * x];
        const std::uint8_t* b = &rgb[3 * (pixels + x)];
        out[x] = PatternYccLuma(t[0], t[1], t[2]);
        out[pixels + x] = PatternYccLuma(b[0], b[1], b[2]);
        const std::int32_t cb = PatternYccBlueTerm(t[0], t[1], t[2]) + PatternYccBlueTerm(b[0], b[1], b[2]);
        const std::int32_t cr = PatternYccRedTerm(t[0], t[1], t[2]) + PatternYccRedTerm(b[0], b[1], b[2]);
        out[2 * pixels + x] = static_cast<std::uint8_t>((cb + (1 << 24) + 65535) >> 17);
        out[3 * pixels + x] = static_cast<std::uint8_t>((cr + (1 << 24) + 65535) >> 17);
    }
}

// One line of an image type into out (PatternLineBytes bytes), or as a
// vector; false (an empty vector), with nothing written, for an image type
// the device does not deliver.
inline bool PatternLine(std::uint32_t imageType, std::uint32_t sheet, std::uint32_t side, std::uint32_t y,
                        std::uint32_t pixels, std::uint32_t sidePixels, std::uint8_t* out) {
    switch (imageType) {
    case kImageLineArt:
    case kImageHalftone:
    case kImageErrorDiffusion:
        PatternLineArtLine(sheet, side, y, pixels, sidePixels, out);
        return true;
    case kImageGrey8:
        PatternGrey8Line(sheet, side, y, pixels, sidePixels, out);
        return true;
    case kImageGrey16:
        PatternGrey16Line(sheet, side, y, pixels, sidePixels, out);
        return true;
    case kImageColour24:
        PatternColour24Line(sheet, side, y, pixels, sidePixels, out);
        return true;
    case kImageColour48:
        PatternColour48Line(sheet, side, y, pixels, sidePixels, out);
        return true;
    default:
        return false;
    }
}

inline std::vector<std::uint8_t> PatternLine(std::uint32_t imageType, std::uint32_t sheet, std::uint32_t side,
                                             std::uint32_t y, std::uint32_t pixels,
                                             std::uint32_t sidePixels) {
    std::vector<std::uint8_t> line(PatternLineBytes(imageType, pixels));
    if (!PatternLine(imageType, sheet, side, y, pixels, sidePixels, line.data())) {
        line.clear();
    }
    return line;
}

// The lines 0 to lines - 1 of a side, one after the other: the bytes a host
// reads of a page. Empty for an image type the device does not deliver.
inline std::vector<std::uint8_t> PatternPage(std::uint32_t imageType, std::uint32_t sheet, std::uint32_t side,
                                             std::uint32_t pixels, std::uint32_t sidePixels,
                                             std::uint32_t lines) {
    const std::uint32_t bytes = PatternLineBytes(imageType, pixels);
    std::vector<std::uint8_t> page(static_cast<std::size_t>(bytes) * lines);
    for (std::uint32_t y = 0; y < lines && bytes != 0; ++y) {
        PatternLine(imageType, sheet, side, y, pixels, sidePixels,
                    page.data() + static_cast<std::size_t>(y) * bytes);
    }
    return page;
}

// The bytes of the device's service reads that are no image (the sensor's
// raw data, the ultrasonic sensor's data): bytes from, from + 1, ...,
// from + n - 1 of the stream named by the read's data type code, a hash of
// the stream and the byte's place, so that a shifted or repeated piece does
// not match.
inline std::vector<std::uint8_t> PatternServiceBytes(std::uint32_t stream, std::uint32_t from,
                                                     std::uint32_t n) {
    std::vector<std::uint8_t> bytes(n);
    const std::uint32_t seed = stream * 0x27D4EB2Fu + 0x165667B1u;
    for (std::uint32_t i = 0; i < n; ++i) {
        bytes[i] = pattern_detail::Mix(from + i, seed);
    }
    return bytes;
}

} // namespace emu
