// libjpeg-turbo as the image library tests' oracle (linked into the tests
// only, never into the driver): the quantised coefficients of every block as
// stored with the file's header facts and the warnings libjpeg-turbo raised,
// decoded pixels (by default with the fast integer IDCT and without fancy
// upsampling, that is plain replication, as the own decoder does), and JPEG
// files made with its encoder. The program runs libjpeg-turbo's plain C code
// (no SIMD), so its fast IDCT is the reference arithmetic itself.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace imagelib_test {

using Bytes = std::vector<std::uint8_t>;

struct DecodeOptions {
    J_DCT_METHOD dct = JDCT_IFAST;
    bool fancyUpsampling = false;
};
// The accurate integer IDCT, without fancy upsampling.
inline constexpr DecodeOptions kAccurateDecode{JDCT_ISLOW, false};
// libjpeg-turbo's own defaults (accurate IDCT, fancy upsampling), as the
// library's bridge decodes.
inline constexpr DecodeOptions kDefaultDecode{JDCT_ISLOW, true};

struct RefImage {
    bool ok = false;
    std::string error;
    int warnings = 0; // libjpeg-turbo's warnings while decoding
    int width = 0;
    int height = 0;
    int components = 0;           // output components: 1 grey, 3 R,G,B
    unsigned restartInterval = 0; // in MCUs
    int mcuWidth = 0;             // of the scan (a one-component scan has 8 x 8)
    int mcuHeight = 0;
    Bytes pixels; // width x components bytes a line, no padding
};

// Decodes to grey (one component) or R, G, B.
RefImage LibjpegDecode(const Bytes& jpeg, const DecodeOptions& options = {});

struct RefComponent {
    int h = 0;
    int v = 0;
    int quant[64] = {}; // steps, natural order
    // The block grid libjpeg-turbo keeps (whole MCUs) and its quantised
    // coefficients, 64 a block in natural order, blocks row-major.
    int blocksWide = 0;
    int blocksHigh = 0;
    std::vector<std::int16_t> coef;
    const std::int16_t* Block(int bx, int by) const {
        return &coef[(static_cast<size_t>(by) * static_cast<size_t>(blocksWide) + static_cast<size_t>(bx)) *
                     64];
    }
};

struct RefCoefficients {
    bool ok = false;
    std::string error;
    int warnings = 0;
    std::string firstWarning;
    int width = 0;
    int height = 0;
    bool jfif = false;
    int densityUnit = 0;
    int xDensity = 0;
    int yDensity = 0;
    bool adobe = false;
    int adobeTransform = -1;
    unsigned restartInterval = 0;
    J_COLOR_SPACE colorSpace = JCS_UNKNOWN;
    std::vector<RefComponent> components;
};

RefCoefficients LibjpegCoefficients(const Bytes& jpeg);

struct EncodeOptions {
    int components = 3; // 1 grey or 3 YCbCr
    int h = 1;          // luminance sampling factors (chrominance 1 x 1)
    int v = 1;
    int quality = 75;
    bool optimize = false; // optimised Huffman tables
    int restartMCUs = 0;   // restart interval in MCUs, 0 for none
    int densityUnit = 0;   // JFIF density, as libjpeg-turbo's defaults
    int xDensity = 1;
    int yDensity = 1;
};

// Encodes width x height pixels of options.components bytes each.
Bytes LibjpegEncode(const Bytes& pixels, int width, int height, const EncodeOptions& options);

// A fixture file of tests/imagelib/fixtures.
Bytes ReadFixture(const std::string& name);

// A deterministic test picture: gradients, hard edges, saturated patches and
// noise, components bytes a pixel.
Bytes TestPicture(int width, int height, int components, std::uint32_t seed);

} // namespace imagelib_test
