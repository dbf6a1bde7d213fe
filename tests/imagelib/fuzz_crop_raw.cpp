// Feeds an arbitrary NIDATA record (269 bytes) and pixels of a raw page to
// the crop engines: the crop job (the page whole with its first call, or
// gathered from up to four strips and delivered piece by piece, through
// JpegCrop or JpegCropEx), the centred crop and the edge cleanup. The first
// byte picks the engine; the record follows, then the pixels. Each raw strip
// comes in a buffer of exactly the bytes its record describes from StartX,
// StartY; pages (and fixed-size targets) above a megapixel are
// skipped, to keep each input's memory bounded. A refusal must come with a
// status, the edge cleanup's lines must be the input's, and every job id
// must be free at the end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Interface.h"
#include "fuzz_imagelib_support.h"

namespace {

using fuzzimg::Require;

// A job gathers up to four strips and encodes the page: pages and targets
// are kept to a megapixel so that each input stays quick.
constexpr std::uint64_t kMaxCropPixels = 1ULL << 20;

void RequireRefusalHasStatus(long message, long status) {
    if (message != PT_MSG_OK) {
        Require(status != PT_STATUS_OK, "a refusal without a status");
    }
}

std::vector<std::uint8_t> Pixels(const NIDATA& ni, fuzzimg::Input& in) {
    const std::size_t bytes =
        fuzzimg::RawBytes(ni.InImage.BitsPerPixel, ni.InImage.Pixel, ni.InImage.Line, ni.InImage.BytesPerLine,
                          ni.InImage.StartX, ni.InImage.StartY);
    std::vector<std::uint8_t> pixels(bytes);
    fuzzimg::FillFrom(&pixels, in);
    return pixels;
}

bool TargetTooLarge(const NIDATA& ni) {
    return (ni.AutoCrop & 4) != 0 &&
           static_cast<std::uint64_t>(ni.OutImage.ImageWidth) * ni.OutImage.ImageHeight > kMaxCropPixels;
}

long Crop(bool ex, void* src, void** des, NIDATA* ni, unsigned long* size, long* status,
          unsigned long srcSize, long* lines) {
    if (ex) {
        std::uint32_t extra[4] = {1, 2, 3, 4};
        const long message = JpegCropEx(src, des, ni, extra, size, status, srcSize, lines);
        if (message == PT_MSG_OK && des != nullptr && *status == PT_STATUS_OK) {
            Require(extra[0] == 0, "the extra word was not cleared");
        }
        return message;
    }
    return JpegCrop(src, des, ni, size, status, srcSize, lines);
}

void CropJob(std::uint8_t options, NIDATA ni, fuzzimg::Input& in) {
    const bool ex = (options & 8) != 0;
    ni.InImage.ScanMode &= 0x7F; // raw strips
    const std::uint8_t autoCrop = ni.AutoCrop;
    const std::uint8_t rotate = ni.Rotate;
    const std::uint8_t edge = ni.EdgeCleanup;
    long status = 0;
    if ((options & 16) != 0) {
        // The page whole with its first call.
        std::vector<std::uint8_t> pixels = Pixels(ni, in);
        if (pixels.empty()) {
            return;
        }
        void* des = nullptr;
        unsigned long size = 0;
        long lines = 0;
        const long message = Crop(ex, pixels.data(), &des, &ni, &size, &status, pixels.size(), &lines);
        RequireRefusalHasStatus(message, status);
        FreeMemory(des);
    } else {
        const int strips = 1 + ((options >> 5) & 3);
        for (int s = 0; s < strips; ++s) {
            std::vector<std::uint8_t> pixels = Pixels(ni, in);
            if (pixels.empty()) {
                break;
            }
            const long message =
                Crop(ex, pixels.data(), nullptr, &ni, nullptr, &status, pixels.size(), nullptr);
            RequireRefusalHasStatus(message, status);
            if (message != PT_MSG_OK) {
                break;
            }
        }
        status = PT_STATUS_MORE_STRIPS;
        for (int piece = 0; piece < 16 && status == PT_STATUS_MORE_STRIPS; ++piece) {
            void* des = nullptr;
            unsigned long size = 0;
            long lines = 0;
            const long message = Crop(ex, nullptr, &des, &ni, &size, &status, 0, &lines);
            RequireRefusalHasStatus(message, status);
            FreeMemory(des);
            if (message != PT_MSG_OK) {
                break;
            }
        }
    }
    Require(ni.AutoCrop == autoCrop && ni.Rotate == rotate && ni.EdgeCleanup == edge,
            "the crop options were not restored");
    Crop(ex, nullptr, nullptr, &ni, nullptr, &status, 0, nullptr);
    Require(ni.PTJPGImageId == 0, "the release left an id in the record");
}

void CentredCrop(NIDATA ni, fuzzimg::Input& in) {
    std::vector<std::uint8_t> pixels = Pixels(ni, in);
    if (pixels.empty()) {
        return;
    }
    std::uint8_t result[260];
    void* des = nullptr;
    long status = 0;
    const long message = DeskewCrop(pixels.data(), &des, &ni, result, &status);
    RequireRefusalHasStatus(message, status);
    if ((ni.AutoCrop & 4) == 0 && message == PT_MSG_OK) {
        Require(ni.OutImage.ImageWidth == ni.InImage.Pixel && ni.OutImage.ImageHeight == ni.InImage.Line,
                "the output size differs from the input's");
    }
    FreeMemory(des);
}

void EdgeClean(bool inPlace, NIDATA ni, fuzzimg::Input& in) {
    std::vector<std::uint8_t> pixels = Pixels(ni, in);
    if (pixels.empty()) {
        return;
    }
    const std::vector<std::uint8_t> source = pixels;
    void* des = inPlace ? pixels.data() : nullptr;
    long status = 0;
    const long message = EdgeCleanup(pixels.data(), &des, &ni, nullptr, &status);
    RequireRefusalHasStatus(message, status);
    if (message == PT_MSG_OK && des != nullptr) {
        const std::size_t lineBytes =
            (static_cast<std::size_t>(ni.InImage.BitsPerPixel) * ni.InImage.Pixel + 7) / 8;
        const auto* out = static_cast<const std::uint8_t*>(des);
        for (std::size_t y = 0; y < ni.InImage.Line; ++y) {
            Require(
                std::memcmp(out + y * lineBytes, source.data() + y * ni.InImage.BytesPerLine, lineBytes) == 0,
                "a packed line differs from the input's");
        }
    }
    if (!inPlace) {
        FreeMemory(des);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool started = InitializeLib() == 0;
    if (!started || size < 1 + sizeof(NIDATA) || size > (1u << 20)) {
        return 0;
    }
    fuzzimg::Input in(data, size);
    const std::uint8_t options = in.Byte();
    NIDATA ni;
    in.Bytes(&ni, sizeof ni);
    if (TargetTooLarge(ni)) {
        return 0;
    }
    switch (options & 3) {
    case 0:
    case 1:
        CropJob(options, ni, in);
        break;
    case 2:
        CentredCrop(ni, in);
        break;
    default:
        EdgeClean((options & 4) != 0, ni, in);
        break;
    }
    fuzzimg::RequireNoIdsHeld();
    return 0;
}
