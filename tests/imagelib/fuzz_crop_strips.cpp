// Feeds arbitrary bytes to a crop job as JPEG strips from outside, through
// the exported crop function the scan engine uses: the input is cut into
// strips at every SOI followed by a marker (FF D8 FF), each strip is handed in
// from a buffer of exactly its size, then the page is taken piece by piece
// and the job released. The first byte chooses the output: JPEG or raw, and
// a fixed size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "JPGPTCropJob.h"
#include "tlimagelib.h"

namespace {

// Raw output decodes the page: pages beyond this many pixels are only
// gathered and released.
constexpr unsigned long long kMaxDecodedPixels = 1ULL << 22;

std::vector<std::vector<std::uint8_t>> Strips(const std::uint8_t* data, std::size_t size) {
    std::vector<std::vector<std::uint8_t>> strips;
    std::size_t start = 0;
    for (std::size_t i = 1; i + 2 < size && strips.size() < 15; ++i) {
        if (data[i] == 0xFF && data[i + 1] == 0xD8 && data[i + 2] == 0xFF) {
            strips.emplace_back(data + start, data + i);
            start = i;
        }
    }
    strips.emplace_back(data + start, data + size);
    return strips;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool started = InitializeLib() == 0;
    if (!started || size < 2 || size > (1u << 20)) {
        return 0;
    }
    const std::uint8_t options = data[0];
    NIDATA ni;
    std::memset(&ni, 0, sizeof ni);
    ni.InImage.ScanType = 1;
    ni.InImage.ScanMode = 0x80 | 4;
    ni.OutImage.OutMode = static_cast<unsigned short>(0x2000 | ((options & 1) != 0 ? 16 : 4));
    const bool jpegOut = (options & 2) == 0;
    ni.OutImage.Gray.Compression = jpegOut ? 2 : 0;
    ni.OutImage.Color.Compression = jpegOut ? 2 : 0;
    ni.OutImage.Gray.JPEGQuality = static_cast<unsigned char>(0x10 | (options >> 4));
    ni.OutImage.Color.JPEGQuality = ni.OutImage.Gray.JPEGQuality;
    if ((options & 4) != 0) {
        ni.AutoCrop = 4;
        ni.OutImage.ImageWidth = 64 + (options >> 3) * 8;
        ni.OutImage.ImageHeight = 48 + (options >> 3) * 16;
    }
    long status = 0;
    for (std::vector<std::uint8_t>& strip : Strips(data + 1, size - 1)) {
        ni.InImage.BitsPerPixel = 0; // taken from each stream
        if (JpegCrop(strip.data(), nullptr, &ni, nullptr, &status, strip.size(), nullptr) != 0) {
            break;
        }
    }
    const JPGCrop* job = jpgPTCropRecord(ni.PTJPGImageId);
    const bool small = job != nullptr && static_cast<unsigned long long>(job->nImageWidth) *
                                                 static_cast<unsigned long long>(job->nImageHeight) <=
                                             kMaxDecodedPixels;
    if (ni.PTJPGImageId != 0 && (small || ((options & 6) == 0))) {
        status = PT_STATUS_MORE_STRIPS;
        for (int piece = 0; piece < 8 && status == PT_STATUS_MORE_STRIPS; ++piece) {
            void* des = nullptr;
            unsigned long jpegSize = 0;
            long lines = 0;
            const long message = JpegCrop(nullptr, &des, &ni, &jpegSize, &status, 0, &lines);
            FreeMemory(des);
            if (message != 0) {
                break;
            }
        }
    }
    JpegCrop(nullptr, nullptr, &ni, nullptr, &status, 0, nullptr);
    return 0;
}
