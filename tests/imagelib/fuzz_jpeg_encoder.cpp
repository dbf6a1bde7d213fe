// Feeds an arbitrary NIDATA record (269 bytes) and pixels to the exported
// encoder. A record whose image the encoder can take (8, 24 or 32 bits, a
// colour layout, JPEG compression, a size of at most a megapixel) is
// encoded from a buffer of exactly the bytes it describes from StartX,
// StartY, and the result must be a JFIF of the record's size; any other
// record is handed a buffer of a few bytes and must be refused with a
// status. Records of larger pages are skipped, to keep each input's memory
// bounded. The record's id is reset at the end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_imagelib_support.h"

namespace {

using fuzzimg::Require;

// Pages are kept to a megapixel: larger ones only slow each input down.
constexpr std::uint64_t kMaxEncodePixels = 1ULL << 20;

bool TakesDepth(const NIDATA& ni) {
    const unsigned bits = ni.InImage.BitsPerPixel;
    if ((ni.InImage.ScanMode & 0x7F) < 2) {
        return false;
    }
    if (bits == 8) {
        return ni.OutImage.Gray.Compression == 2;
    }
    return (bits == 24 || bits == 32) && ni.OutImage.Color.Compression == 2;
}

void RequireJfifOf(const void* jfif, unsigned long size, const NIDATA& ni) {
    const auto* bytes = static_cast<const std::uint8_t*>(jfif);
    Require(size >= 4 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[size - 2] == 0xFF &&
                bytes[size - 1] == 0xD9,
            "the result is not a whole JFIF");
    NIDATA described;
    std::memset(&described, 0, sizeof described);
    unsigned long jpegSize = size;
    long status = 0;
    Require(JpegDecoder(const_cast<void*>(jfif), nullptr, &described, &jpegSize, &status) == PT_MSG_OK,
            "the result cannot be read");
    Require(described.InImage.Pixel == ni.InImage.Pixel && described.InImage.Line == ni.InImage.Line,
            "the result's size differs from the record's");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool started = InitializeLib() == 0;
    if (!started || size < sizeof(NIDATA) || size > (1u << 20)) {
        return 0;
    }
    fuzzimg::Input in(data, size);
    NIDATA ni;
    in.Bytes(&ni, sizeof ni);
    const unsigned bits = ni.InImage.BitsPerPixel;
    const std::uint64_t lineBytes = (static_cast<std::uint64_t>(bits) * ni.InImage.Pixel + 7) / 8;
    const std::uint64_t stride = std::max<std::uint64_t>(ni.InImage.BytesPerLine, lineBytes);
    const std::size_t bytes = fuzzimg::RawBytes(bits, ni.InImage.Pixel, ni.InImage.Line, stride,
                                                ni.InImage.StartX, ni.InImage.StartY, kMaxEncodePixels);
    const bool sane = TakesDepth(ni) && bytes != 0;
    const bool empty = ni.InImage.Pixel == 0 || ni.InImage.Line == 0;
    if (!sane && TakesDepth(ni) && !empty) {
        // A page beyond the memory bound: skipped.
        return 0;
    }
    std::vector<std::uint8_t> pixels(sane ? bytes : 16);
    fuzzimg::FillFrom(&pixels, in);
    const unsigned char id = ni.PTJPGImageId;
    void* out = nullptr;
    unsigned long jfifSize = 0;
    long status = 0;
    const long message = JpegEncoder(pixels.data(), &out, &ni, &jfifSize, &status);
    if (!sane) {
        Require(message != PT_MSG_OK && status != PT_STATUS_OK, "a record without a sane image was taken");
    }
    if (message == PT_MSG_OK) {
        Require(out != nullptr, "success without a result");
        RequireJfifOf(out, jfifSize, ni);
    } else {
        Require(status != PT_STATUS_OK, "a refusal without a status");
        Require(out == nullptr, "a refusal handed out a buffer");
    }
    FreeMemory(out);
    // The reset of the record's id (jfifSize 0 is reported as a wrong size).
    ni.PTJPGImageId = id;
    JpegEncoder(nullptr, nullptr, &ni, &jfifSize, &status);
    fuzzimg::RequireNoIdsHeld();
    return 0;
}
