// Feeds arbitrary bytes to the JFIF writer as the strips of one page: the
// first bytes choose the record (bits per pixel, sampling, restart interval,
// strip height, a caller's buffer or the writer's own), the rest is cut into
// strips at every SOI followed by a marker (FF D8 FF), each handed in from a
// buffer of exactly its size; the page is then finished and released. The
// sanitizers catch any access outside the strips or the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "TLJFIFWriter.h"

namespace {

std::vector<std::vector<std::uint8_t>> Strips(const std::uint8_t* data, std::size_t size) {
    std::vector<std::vector<std::uint8_t>> strips;
    std::size_t start = 0;
    for (std::size_t i = 1; i + 2 < size && strips.size() < 31; ++i) {
        if (data[i] == 0xFF && data[i + 1] == 0xD8 && data[i + 2] == 0xFF) {
            strips.emplace_back(data + start, data + i);
            start = i;
        }
    }
    strips.emplace_back(data + start, data + size);
    return strips;
}

bool Known(int code) {
    return code == kJFIFSuccess || code == kJFIFWrongParameters || code == kJFIFNotSupported ||
           code == kJFIFWrongSequence || code == kJFIFLowMemory || code == kJFIFInvalidMCUCount;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kControl = 6;
    if (size < kControl || size > (1u << 20)) {
        return 0;
    }
    static const int kBits[4] = {1, 8, 24, 16};
    static std::uint8_t luma[64];
    static std::uint8_t chroma[64];
    std::memset(luma, 16, sizeof luma);
    std::memset(chroma, 17, sizeof chroma);

    _JFIF record{};
    record.nBitPerPixel = kBits[data[0] & 3];
    record.nSampling = (data[0] >> 2) & 7;
    record.nEncoderColorTransform = (data[0] >> 5) & 1;
    record.nIsZigzagSorted = (data[0] >> 6) & 1;
    const bool callerBuffer = (data[0] & 0x80) != 0;
    record.nDRI = static_cast<std::int8_t>(data[1]); // -128 to 127: -1 and the refused values too
    record.nHeightStrip = data[2];
    record.nWidth = (data[3] << 4) | 1;
    record.nHeight = data[4] << 2;
    record.pLumaTable = luma;
    record.pChromaTable = (data[5] & 1) != 0 ? chroma : nullptr;
    std::vector<std::uint8_t> buffer;
    if (callerBuffer) {
        buffer.resize(kJFIFHeaderReserve + size + 64);
        record.pJFIF = buffer.data();
        record.nJFIFMemSize = static_cast<std::int32_t>(buffer.size());
    }

    for (const std::vector<std::uint8_t>& strip : Strips(data + kControl, size - kControl)) {
        // Each strip from a heap block of exactly its size.
        auto* copy = static_cast<std::uint8_t*>(std::malloc(strip.empty() ? 1 : strip.size()));
        if (!strip.empty()) {
            std::memcpy(copy, strip.data(), strip.size());
        }
        const int code = TLJFIFWrite(&record, copy, static_cast<int>(strip.size()), 0);
        std::free(copy);
        if (!Known(code)) {
            std::abort();
        }
    }
    const int code = TLJFIFWrite(&record, nullptr, 0, 1);
    if (!Known(code)) {
        std::abort();
    }
    if (code == kJFIFSuccess || code == kJFIFWrongParameters || code == kJFIFInvalidMCUCount) {
        // Whatever was finished lies within the buffer: read it all.
        volatile std::uint8_t sum = 0;
        if (record.pJFIF != nullptr && record.nJFIFSize > 0) {
            for (std::int32_t i = 0; i < record.nJFIFSize; ++i) {
                sum = static_cast<std::uint8_t>(sum + record.pJFIF[i]);
            }
        }
        if (record.nJFIFSize > record.nJFIFMemSize) {
            std::abort();
        }
    }
    TLJFIFFree(&record);
    return 0;
}
