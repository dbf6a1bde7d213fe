// Feeds arbitrary bytes to the own decoder as a JPEG: the EXIF text reader,
// the information-only parse, loading, and the decode of every band into a
// buffer of exactly the band's lines (so any write beyond them is caught).
// The output layout and band height come from the input's last byte, so the
// seeds (plain JPEG files) reach every layout.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "JPGJpegLib.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > (1u << 20)) {
        return 0;
    }
    const long length = static_cast<long>(size);
    EXIFIMAGEINFO info;
    PTJPGReadEXIFImageInfo(&info, data, length);

    long bits = 0, width = 0, height = 0, xRes = 0, yRes = 0, mcus = 0, chunks = 0, interval = 0, mcuW = 0,
         mcuH = 0;
    PTJPGWriteJFIF(nullptr, data, length, 1, &bits, &width, &height, &xRes, &yRes, &mcus, &chunks, &interval,
                   &mcuW, &mcuH);
    int id = 0;
    if (PTJPGWriteJFIF(&id, data, length, 0, &bits, &width, &height, &xRes, &yRes, &mcus, &chunks, &interval,
                       &mcuW, &mcuH) != 1) {
        return 0;
    }
    // Large frames from a few bytes: bands of at most 16 MiB, down to line 4096.
    const std::uint8_t pick = data[size - 1];
    const long bytes = bits == 8 ? 1 : ((pick & 1) != 0 ? 4 : 3);
    static const long kFourByteSeqs[] = {1, 2, 3, 4, 5};
    static const long kThreeByteSeqs[] = {0, 1, 3};
    const long seq =
        bytes == 4 ? kFourByteSeqs[(pick >> 1) % 5] : (bytes == 3 ? kThreeByteSeqs[(pick >> 1) % 3] : 0);
    const long band = 16L * (1 + (pick >> 4) % 4);
    const long stride = bytes * width + ((pick & 8) != 0 ? 3 : 0);
    if (static_cast<long long>(stride) * band > (1LL << 24)) {
        PTJPGResetJpeg(&id);
        return 0;
    }
    const long lastLine = height < 4096 ? height : 4096;
    std::vector<std::uint8_t> buffer;
    for (long y = 0; y < lastLine && id != 0; y += band) {
        const long lines = height - y < band ? height - y : band;
        buffer.assign(static_cast<std::size_t>(stride * lines), 0);
        if (PTJPGJpegDecoderStrip(&id, buffer.data(), 8 * bytes, seq, y, band, stride) < 1) {
            break;
        }
    }
    PTJPGResetJpeg(&id);
    return 0;
}
