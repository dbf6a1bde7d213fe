// What the image library's fuzz targets share: a reader of the fuzz input,
// the check that every image id came back, the bytes a raw image of a record
// occupies, and a small JPEG made by the library's own encoder.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "JPGJpegLib.h"
#include "JPGPTCropJob.h"
#include "tlimagelib.h"

namespace fuzzimg {

// Ids of the codec's image slots.
constexpr int kCodecIds = 64;

// Pages of more pixels than this are not handed to the library: the decoded
// or gathered page must stay well inside the fuzzer's memory limit.
constexpr std::uint64_t kMaxPixels = 1ULL << 22;

// Ends the run with a report: libFuzzer keeps the input as a crash.
[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

inline void Require(bool holds, const char* what) {
    if (!holds) {
        Fail(what);
    }
}

// Reads the fuzz input from the front; past its end every read gives zeros.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : pData(data), nSize(size) {}

    std::uint8_t Byte() { return nPos < nSize ? pData[nPos++] : 0; }
    std::uint16_t U16() { return static_cast<std::uint16_t>(Byte() | (Byte() << 8)); }
    void Bytes(void* out, std::size_t count) {
        const std::size_t n = std::min(count, nSize - nPos);
        std::memcpy(out, pData + nPos, n);
        std::memset(static_cast<std::uint8_t*>(out) + n, 0, count - n);
        nPos += n;
    }
    const std::uint8_t* Rest() const { return pData + nPos; }
    std::size_t RestSize() const { return nSize - nPos; }

private:
    const std::uint8_t* pData;
    std::size_t nSize;
    std::size_t nPos = 0;
};

// Every codec image and crop job must be released once an input is done.
inline void RequireNoIdsHeld() {
    for (int id = 1; id <= kCodecIds; ++id) {
        if (jpgStateSlot(id) != nullptr) {
            std::fprintf(stderr, "codec image id %d still held\n", id);
            Fail("an image id was not released");
        }
    }
    for (int id = 1; id <= JPG_CROP_MAX_JOB_ID; ++id) {
        if (jpgPTIdInUse(static_cast<unsigned char>(id)) != 0) {
            std::fprintf(stderr, "crop job id %d still held\n", id);
            Fail("a crop job id was not released");
        }
    }
}

// Bytes of a raw image of `lines` lines of `pixels` pixels at `bits` per
// pixel, lines `stride` bytes apart, read from (startX, startY): the buffer
// the caller must hand in. 0 when the image is empty or larger than maxPixels.
inline std::size_t RawBytes(unsigned bits, std::uint64_t pixels, std::uint64_t lines, std::uint64_t stride,
                            std::uint64_t startX, std::uint64_t startY,
                            std::uint64_t maxPixels = kMaxPixels) {
    if (pixels == 0 || lines == 0 || pixels * lines > maxPixels ||
        (startX + pixels) * (startY + lines) > 4 * maxPixels) {
        return 0;
    }
    const std::uint64_t lineBytes = (bits * pixels + 7) / 8;
    const std::uint64_t total = (bits * startX + 7) / 8 + startY * stride + (lines - 1) * stride + lineBytes;
    return total > (64ULL << 20) ? 0 : static_cast<std::size_t>(total);
}

// Fills buffer with copies of the fuzz input's rest (zeros when none is left).
inline void FillFrom(std::vector<std::uint8_t>* buffer, const Input& in) {
    const std::size_t chunk = in.RestSize();
    if (chunk == 0) {
        return;
    }
    for (std::size_t at = 0; at < buffer->size(); at += chunk) {
        std::memcpy(buffer->data() + at, in.Rest(), std::min(chunk, buffer->size() - at));
    }
}

// A JPEG of the own encoder: a width x height gradient at 8, 24 or 32 bits.
inline std::vector<std::uint8_t> MakeJpeg(unsigned bits, unsigned width, unsigned height,
                                          unsigned char quality) {
    const unsigned bytes = bits / 8;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * bytes);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<std::uint8_t>(i * 7 + i / (width * bytes) * 13);
    }
    NIDATA ni;
    std::memset(&ni, 0, sizeof ni);
    ni.InImage.ScanMode = bits == 8 ? 2 : (bits == 24 ? 4 : 8);
    ni.InImage.BitsPerPixel = static_cast<unsigned char>(bits);
    ni.InImage.SamplePerPixel = static_cast<unsigned char>(bytes);
    ni.InImage.Pixel = width;
    ni.InImage.Line = height;
    ni.InImage.BytesPerLine = width * bytes;
    ni.InImage.XRes = 200;
    ni.InImage.YRes = 200;
    ni.OutImage.Gray.Compression = 2;
    ni.OutImage.Gray.JPEGQuality = quality;
    ni.OutImage.Color.Compression = 2;
    ni.OutImage.Color.JPEGQuality = quality;
    void* out = nullptr;
    unsigned long size = 0;
    long status = 0;
    if (JpegEncoder(pixels.data(), &out, &ni, &size, &status) != PT_MSG_OK || out == nullptr) {
        Fail("the seed image could not be encoded");
    }
    std::vector<std::uint8_t> jpeg(static_cast<std::uint8_t*>(out), static_cast<std::uint8_t*>(out) + size);
    FreeMemory(out);
    return jpeg;
}

} // namespace fuzzimg
