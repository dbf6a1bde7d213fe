// Helpers of the tests of the exported encode and decode functions and of the
// libjpeg-turbo bridge: records for encoding and decoding, a whole page
// encoded or decoded (in strips) through the exported functions, test pages
// and the count of image ids in use.
//
// NIDATA is packed: its multi-byte fields are read by value in the tests
// (+ni.InImage.Pixel), never bound to a reference at a misaligned address.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Interface.h"
#include "JPGJpeg.h"
#include "JPGJpegLib.h"
#include "libjpeg_reference.h"
#include "tlimagelib.h"

namespace codec_test {

using imagelib_test::Bytes;

// Image ids in use: own-codec slots taken and ids the bridge works on.
inline int IdsInUse() {
    int n = 0;
    for (int i = 1; i <= JPG_MAX_IMAGE_ID; ++i) {
        if (jpgStateSlot(i) != nullptr || jpgLibJPEGCoderType(static_cast<unsigned char>(i)) != 0) {
            ++n;
        }
    }
    return n;
}

// The library started for the length of a test.
class StartedLibrary {
public:
    StartedLibrary() { InitializeLib(); }
    ~StartedLibrary() { TerminateLib(); }
    StartedLibrary(const StartedLibrary&) = delete;
    StartedLibrary& operator=(const StartedLibrary&) = delete;
};

// Layout codes of NIDATA.
constexpr unsigned char kGrey = 2;
constexpr unsigned char kRGB = 4;
constexpr unsigned char kRGBX = 8;
constexpr unsigned char kXRGB = 16;

// A record as the scan engine fills it for encoding a page.
inline NIDATA EncodeRecord(int bits, unsigned char layout, unsigned char quality, long width, long height,
                           long stride) {
    NIDATA ni;
    std::memset(&ni, 0, sizeof ni);
    ni.InImage.ScanType = 1;
    ni.InImage.ScanMode = layout;
    ni.InImage.BitsPerPixel = static_cast<unsigned char>(bits);
    ni.InImage.SamplePerPixel = static_cast<unsigned char>(bits / 8);
    ni.InImage.Pixel = static_cast<unsigned int>(width);
    ni.InImage.Line = static_cast<unsigned int>(height);
    ni.InImage.XRes = 300;
    ni.InImage.YRes = 200;
    ni.InImage.BytesPerLine = static_cast<unsigned int>(stride);
    ni.OutImage.OutMode = 0x2000;
    ni.OutImage.Gray.Compression = 2;
    ni.OutImage.Color.Compression = 2;
    ni.OutImage.Gray.JPEGQuality = quality;
    ni.OutImage.Color.JPEGQuality = quality;
    return ni;
}

// A record as the scan engine fills it for decoding a page in strips.
inline NIDATA DecodeRecord(unsigned stripLines, unsigned short outMode = 0) {
    NIDATA ni;
    std::memset(&ni, 0, sizeof ni);
    ni.InImage.ScanType = 1;
    ni.Jpeg.JPEGDecodeLines = static_cast<unsigned short>(stripLines);
    ni.OutImage.OutMode = outMode;
    return ni;
}

struct Encoded {
    long message = 1;
    long status = 1;
    Bytes jpeg;
    NIDATA ni{};
};

// JpegEncoder (or JpegEncoderEXIF with exif) into a buffer of its own,
// returned with FreeMemory.
inline Encoded EncodeExported(const Bytes& pixels, const NIDATA& record, EXIFIMAGEINFO* exif = nullptr) {
    Encoded out;
    out.ni = record;
    void* des = nullptr;
    unsigned long size = 0;
    void* src = const_cast<std::uint8_t*>(pixels.data());
    out.message = exif != nullptr ? JpegEncoderEXIF(src, &des, &out.ni, exif, &size, &out.status)
                                  : JpegEncoder(src, &des, &out.ni, &size, &out.status);
    if (des != nullptr) {
        const auto* p = static_cast<const std::uint8_t*>(des);
        out.jpeg.assign(p, p + size);
        FreeMemory(des);
    }
    return out;
}

struct Decoded {
    long message = 1;
    long status = 1;
    int calls = 0;
    int idAfter = -1;
    NIDATA ni{};
    Bytes pixels; // the whole image, lines of ni.InImage.BytesPerLine bytes
};

// The scan engine's calling protocol: JpegDecoder strip by strip (a buffer of
// its own each time) until the call that leaves the image id 0, or the whole
// image for stripLines 0. A failing call ends it.
inline Decoded DecodeExported(const Bytes& jpeg, unsigned stripLines, unsigned short outMode = 0) {
    Decoded out;
    out.ni = DecodeRecord(stripLines, outMode);
    unsigned long size = jpeg.size();
    void* src = const_cast<std::uint8_t*>(jpeg.data());
    do {
        void* des = nullptr;
        out.message = JpegDecoder(src, &des, &out.ni, &size, &out.status);
        ++out.calls;
        if (des != nullptr) {
            const unsigned height = out.ni.InImage.Line;
            const unsigned from = out.ni.Jpeg.JPEGPosY;
            const unsigned lines =
                stripLines == 0 ? height : std::min(stripLines, height > from ? height - from : 0u);
            const auto* p = static_cast<const std::uint8_t*>(des);
            if (out.message == 0) {
                out.pixels.insert(out.pixels.end(), p,
                                  p + static_cast<size_t>(lines) * out.ni.InImage.BytesPerLine);
            }
            FreeMemory(des);
        }
        out.ni.Jpeg.JPEGPosY = static_cast<unsigned short>(out.ni.Jpeg.JPEGPosY + stripLines);
    } while (out.message == 0 && stripLines != 0 && out.ni.PTJPGImageId != 0 && out.calls < 10000);
    out.idAfter = out.ni.PTJPGImageId;
    return out;
}

// libjpeg-turbo's own file of a page with the settings the bridge uses: IJG
// quality, luma sampling h x v (chroma 1 x 1), 300 x 200 dots per inch.
inline Bytes LibjpegFile(const Bytes& pixels, int components, int quality, int h, int v, long width,
                         long height) {
    imagelib_test::EncodeOptions options;
    options.components = components;
    options.quality = quality;
    options.h = h;
    options.v = v;
    options.densityUnit = 1;
    options.xDensity = 300;
    options.yDensity = 200;
    return imagelib_test::LibjpegEncode(pixels, static_cast<int>(width), static_cast<int>(height), options);
}

// One call of the strip protocol by hand: JpegDecoder for the strip at line
// y of stripLines lines (a buffer of its own), whose lines of lineBytes are
// appended to *lines. The message code.
inline long DecodeStripAt(Bytes& jpeg, NIDATA* ni, unsigned y, unsigned height, size_t lineBytes,
                          Bytes* lines) {
    ni->Jpeg.JPEGPosY = static_cast<unsigned short>(y);
    unsigned long size = jpeg.size();
    long status = 0;
    void* des = nullptr;
    const long message = JpegDecoder(jpeg.data(), &des, ni, &size, &status);
    if (des != nullptr) {
        const size_t count = std::min<size_t>(ni->Jpeg.JPEGDecodeLines, height - y) * lineBytes;
        lines->insert(lines->end(), static_cast<std::uint8_t*>(des), static_cast<std::uint8_t*>(des) + count);
        FreeMemory(des);
    }
    return message;
}

// The comment the own encoder writes into every file.
inline bool WrittenByOwnEncoder(const Bytes& jpeg) {
    const std::string text(jpeg.begin(), jpeg.end());
    return text.find("baseline JPEG written by own encoder") != std::string::npos;
}

// A page of text-like strokes on slightly noisy paper with a photo-like
// region, components bytes a pixel (R, G, B for 3).
inline Bytes Page(int width, int height, int components, unsigned seed = 5) {
    Bytes out(static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(components));
    unsigned state = seed;
    size_t at = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            state = state * 1103515245u + 12345u;
            const int noise = static_cast<int>((state >> 16) % 9) - 4;
            int v[3] = {235, 232, 228};
            const bool stroke = (y % 24) < 14 && ((x / 3 + y / 5) % 7 == 0 || (y % 24) == 6);
            if (stroke) {
                v[0] = v[1] = v[2] = 30;
            }
            if (x > width / 2 && y > height / 3 && y < 2 * height / 3) {
                v[0] = (x * 7 + y * 3) % 256;
                v[1] = (x * 2 + y * 5) % 256;
                v[2] = 255 - (x + y) % 256;
            }
            for (int c = 0; c < components; ++c) {
                const int s = (components == 1 ? (v[0] + v[1] + v[2]) / 3 : v[c]) + noise;
                out[at++] = static_cast<std::uint8_t>(s < 0 ? 0 : (s > 255 ? 255 : s));
            }
        }
    }
    return out;
}

// Pixels of 3 bytes (R, G, B) in the layout of a channel sequence (2
// R,G,B,X; 3 B,G,R; 4 B,G,R,X; 5 X,R,G,B; 1 R,G,B, in 4 bytes when bytes is
// 4), the fourth byte set to x.
inline Bytes ToLayout(const Bytes& rgb, long seq, long bytes, std::uint8_t x = 0x5A) {
    unsigned off[4];
    jpgGetRGBChannelSequence(bytes, static_cast<unsigned long>(seq), off);
    const size_t pixels = rgb.size() / 3;
    Bytes out(pixels * static_cast<size_t>(bytes), x);
    for (size_t i = 0; i < pixels; ++i) {
        std::uint8_t* p = &out[i * static_cast<size_t>(bytes)];
        p[off[0]] = rgb[3 * i];
        p[off[1]] = rgb[3 * i + 1];
        p[off[2]] = rgb[3 * i + 2];
    }
    return out;
}

// Mean absolute difference of two images of the same size (256 for
// different sizes).
inline double MeanDifference(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size() || a.empty()) {
        return 256;
    }
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        sum += std::abs(a[i] - b[i]);
    }
    return sum / static_cast<double>(a.size());
}

inline int MaxDifference(const Bytes& a, const Bytes& b) {
    int worst = a.size() == b.size() ? 0 : 256;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        worst = std::max(worst, std::abs(a[i] - b[i]));
    }
    return worst;
}

} // namespace codec_test
