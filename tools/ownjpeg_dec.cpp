// ownjpeg dec: decodes a JPEG file with the library's own decoder (never
// libjpeg-turbo) into a binary PGM (grey) or PPM (colour) file, band by band
// as the scan engine does.
//
//   ownjpeg dec [-b LINES] INPUT.jpg OUTPUT.pnm
//
// LINES (a multiple of 16, default 16; 0 for the whole image in one band) is
// the band height. Prints the frame and exits 0 on success; on failure prints
// the codec result and the band, and exits 1 (2 for a usage error).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "JPGJpegLib.h"

int OwnJpegDecodeMain(int argc, char** argv);

namespace {

int Usage() {
    std::fprintf(stderr, "usage: ownjpeg dec [-b LINES] INPUT.jpg OUTPUT.pnm\n"
                         "  LINES: band height, a multiple of 16 (default 16); 0 decodes in one band\n");
    return 2;
}

bool ReadWhole(const char* path, std::vector<u8>* data) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "ownjpeg dec: cannot open %s: %s\n", path, std::strerror(errno));
        return false;
    }
    u8 chunk[65536];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        data->insert(data->end(), chunk, chunk + n);
    }
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    if (!ok) {
        std::fprintf(stderr, "ownjpeg dec: cannot read %s\n", path);
    }
    return ok;
}

} // namespace

int OwnJpegDecodeMain(int argc, char** argv) {
    long bandLines = 16;
    int arg = 1;
    while (arg < argc && argv[arg][0] == '-') {
        if (std::strcmp(argv[arg], "-b") == 0 && arg + 1 < argc) {
            char* end = nullptr;
            bandLines = std::strtol(argv[arg + 1], &end, 10);
            if (*end != '\0' || bandLines < 0 || bandLines % 16 != 0) {
                return Usage();
            }
            arg += 2;
        } else {
            return Usage();
        }
    }
    if (argc - arg != 2) {
        return Usage();
    }
    const char* input = argv[arg];
    const char* output = argv[arg + 1];
    std::vector<u8> jpeg;
    if (!ReadWhole(input, &jpeg)) {
        return 1;
    }
    if (jpeg.size() > static_cast<size_t>(0x7FFFFFFF)) {
        std::fprintf(stderr, "ownjpeg dec: %s is too large\n", input);
        return 1;
    }
    int id = 0;
    long bits = 0, width = 0, height = 0, xRes = 0, yRes = 0, mcus = 0, chunks = 0, interval = 0, mcuW = 0,
         mcuH = 0;
    long r = PTJPGWriteJFIF(&id, jpeg.data(), static_cast<long>(jpeg.size()), 0, &bits, &width, &height,
                            &xRes, &yRes, &mcus, &chunks, &interval, &mcuW, &mcuH);
    if (r < 1) {
        std::fprintf(stderr, "ownjpeg dec: %s: cannot load the JPEG (result %ld)\n", input, r);
        return 1;
    }
    std::printf("%s: %ld x %ld, %ld bits per pixel, %ld x %ld dpi, MCU %ld x %ld, %ld MCUs, "
                "restart interval %ld, %ld chunks\n",
                input, width, height, bits, xRes, yRes, mcuW, mcuH, mcus, interval, chunks);
    const long bytes = bits / 8;
    const long stride = bytes * width;
    const long band = bandLines == 0 ? height : bandLines;
    std::vector<u8> pixels(static_cast<size_t>(stride) * static_cast<size_t>(height));
    for (long y = 0; y < height; y += band) {
        r = PTJPGJpegDecoderStrip(&id, pixels.data() + y * stride, bits, bytes == 3 ? 1 : 0, y, band, stride);
        if (r < 1) {
            std::fprintf(stderr, "ownjpeg dec: %s: the band from line %ld failed (result %ld)\n", input, y,
                         r);
            PTJPGResetJpeg(&id);
            return 1;
        }
    }
    std::FILE* f = std::fopen(output, "wb");
    if (f == nullptr) {
        std::fprintf(stderr, "ownjpeg dec: cannot create %s: %s\n", output, std::strerror(errno));
        return 1;
    }
    std::fprintf(f, "P%c\n%ld %ld\n255\n", bytes == 1 ? '5' : '6', width, height);
    const bool written = std::fwrite(pixels.data(), 1, pixels.size(), f) == pixels.size();
    if (std::fclose(f) != 0 || !written) {
        std::fprintf(stderr, "ownjpeg dec: cannot write %s\n", output);
        return 1;
    }
    return 0;
}

