// libjpeg-turbo as the decoder tests' oracle (linked into the tests only):
// its decoded coefficients, its pixels with the fast integer IDCT and
// without fancy upsampling (plain replication, as the own decoder does), and
// JPEG files made with its encoder. The program runs libjpeg-turbo's plain C
// code (no SIMD), so its fast IDCT is the reference arithmetic itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace imagelib_test {

using Bytes = std::vector<std::uint8_t>;

struct RefImage {
    bool ok = false;
    std::string error;
    int width = 0;
    int height = 0;
    int components = 0;           // output components: 1 grey, 3 R,G,B
    unsigned restartInterval = 0; // in MCUs
    int mcuWidth = 0;             // of the scan (a one-component scan has 8 x 8)
    int mcuHeight = 0;
    Bytes pixels; // width x components bytes a line, no padding
};

// Decodes to grey (one component) or R, G, B.
RefImage LibjpegDecode(const Bytes& jpeg);

struct RefCoefficients {
    bool ok = false;
    std::string error;
    // Per component: the block grid libjpeg-turbo keeps (whole MCUs) and its
    // quantised coefficients, 64 a block in natural order, blocks row-major.
    std::vector<int> blocksWide;
    std::vector<int> blocksHigh;
    std::vector<std::vector<std::int16_t>> blocks;
};

RefCoefficients LibjpegCoefficients(const Bytes& jpeg);

struct EncodeOptions {
    int components = 3; // 1 grey or 3 YCbCr
    int h = 1;          // luminance sampling factors (chrominance 1 x 1)
    int v = 1;
    int quality = 75;
    bool optimize = false; // optimised Huffman tables
    int restartMCUs = 0;   // restart interval in MCUs, 0 for none
};

// Encodes width x height pixels of options.components bytes each.
Bytes LibjpegEncode(const Bytes& pixels, int width, int height, const EncodeOptions& options);

// A fixture file of tests/imagelib/fixtures.
Bytes ReadFixture(const std::string& name);

// A deterministic test picture: gradients, hard edges, saturated patches and
// noise, components bytes a pixel.
Bytes TestPicture(int width, int height, int components, std::uint32_t seed);

} // namespace imagelib_test
