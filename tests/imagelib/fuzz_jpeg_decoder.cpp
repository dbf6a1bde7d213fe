// Drives the exported decode functions (libjpeg-turbo first, the own decoder
// after any failure of it) with input from outside, in two forms chosen by
// the first byte:
//   even: an arbitrary JPEG, with a strip height, output layout and buffer
//         choice from the next two bytes;
//   odd:  an arbitrary NIDATA record (269 bytes) with a valid small JPEG the
//         library made itself, its size possibly cut short.
// Each input is described, decoded whole or strip by strip into buffers of
// the library's own and again into the caller's buffers of exactly the size
// the description gives, its EXIF texts read, and the record's image id given
// up. A refusal must come with a status, and every image id must be free at
// the end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "JPGJpeg.h"
#include "fuzz_imagelib_support.h"

namespace {

using fuzzimg::Require;

constexpr int kMaxStrips = 64;

struct Seeds {
    std::vector<std::uint8_t> jpegs[4];
};

const Seeds& SeedJpegs() {
    static const Seeds seeds = [] {
        Seeds s;
        s.jpegs[0] = fuzzimg::MakeJpeg(8, 37, 50, 0x1A);
        s.jpegs[1] = fuzzimg::MakeJpeg(24, 40, 33, 0x25); // 4:2:2 sampling
        s.jpegs[2] = fuzzimg::MakeJpeg(24, 17, 70, 0x08);
        s.jpegs[3] = fuzzimg::MakeJpeg(32, 64, 20, 0x3F);
        return s;
    }();
    return seeds;
}

void RequireRefusalHasStatus(long message, long status) {
    if (message != PT_MSG_OK) {
        Require(status != PT_STATUS_OK, "a refusal without a status");
    }
}

// The lines the next strip (or the whole image) delivers after a description.
std::size_t StripBytes(const NIDATA& ni, unsigned posY, unsigned stripLines) {
    const unsigned long lines = ni.InImage.Line;
    if (posY >= lines) {
        return 0;
    }
    const unsigned long count = stripLines == 0 || posY + stripLines > lines ? lines - posY : stripLines;
    return static_cast<std::size_t>(ni.InImage.BytesPerLine) * count;
}

// Decodes the page strip by strip (or whole), each strip into a buffer of the
// library's own (callerBuffers false) or into one of exactly the bytes the
// strip needs. Returns the strips' bytes in order.
std::vector<std::uint8_t> Decode(const std::uint8_t* jpeg, unsigned long size, NIDATA ni, unsigned stripLines,
                                 bool callerBuffers, std::size_t firstBytes) {
    std::vector<std::uint8_t> page;
    ni.Jpeg.JPEGDecodeLines = static_cast<unsigned short>(stripLines);
    unsigned posY = ni.Jpeg.JPEGPosY;
    std::size_t bytes = firstBytes;
    for (int strip = 0; strip < kMaxStrips && (!callerBuffers || bytes != 0); ++strip) {
        ni.Jpeg.JPEGPosY = static_cast<unsigned short>(posY);
        std::vector<std::uint8_t> buffer(callerBuffers ? bytes : 0);
        void* des = callerBuffers ? buffer.data() : nullptr;
        unsigned long jpegSize = size;
        long status = 0;
        const long message = JpegDecoder(const_cast<std::uint8_t*>(jpeg), &des, &ni, &jpegSize, &status);
        RequireRefusalHasStatus(message, status);
        if (message != PT_MSG_OK) {
            Require(!callerBuffers || des == buffer.data(), "the caller's buffer was replaced");
            if (!callerBuffers) {
                FreeMemory(des);
            }
            break;
        }
        const std::size_t got = StripBytes(ni, posY, stripLines);
        if (callerBuffers) {
            Require(des == buffer.data(), "the caller's buffer was replaced");
            Require(got == bytes, "the strip's size differs from the description");
            page.insert(page.end(), buffer.begin(), buffer.end());
        } else {
            Require(des != nullptr || got == 0, "a decoded strip without a buffer");
            if (des != nullptr) {
                page.insert(page.end(), static_cast<std::uint8_t*>(des),
                            static_cast<std::uint8_t*>(des) + got);
            }
            FreeMemory(des);
        }
        posY += stripLines;
        if (stripLines == 0 || posY >= ni.InImage.Line || ni.PTJPGImageId == 0) {
            break;
        }
        bytes = StripBytes(ni, posY, stripLines);
    }
    // A page given up (or finished) releases its id.
    long status = 0;
    Require(JpegDecoder(nullptr, nullptr, &ni, nullptr, &status) == PT_MSG_OK, "the reset of an id failed");
    Require(ni.PTJPGImageId == 0, "the reset left an id in the record");
    return page;
}

void DecodeAll(const std::uint8_t* jpeg, unsigned long size, NIDATA ni) {
    // The description alone, then with the EXIF texts.
    NIDATA described = ni;
    unsigned long jpegSize = size;
    long status = 0;
    const long info = JpegDecoder(const_cast<std::uint8_t*>(jpeg), nullptr, &described, &jpegSize, &status);
    RequireRefusalHasStatus(info, status);
    EXIFIMAGEINFO texts;
    NIDATA exifRecord = ni;
    long message =
        JpegDecoderEXIF(const_cast<std::uint8_t*>(jpeg), nullptr, &exifRecord, &texts, &jpegSize, &status);
    RequireRefusalHasStatus(message, status);
    if (message == PT_MSG_OK) {
        Require(texts.Software[255] == 0 && texts.Artist[255] == 0, "an EXIF text without a terminator");
    }
    if (info != PT_MSG_OK ||
        static_cast<std::uint64_t>(described.InImage.Pixel) * described.InImage.Line > fuzzimg::kMaxPixels) {
        long resetStatus = 0;
        JpegDecoder(nullptr, nullptr, &ni, nullptr, &resetStatus);
        return;
    }

    const unsigned stripLines = ni.Jpeg.JPEGDecodeLines;
    const std::vector<std::uint8_t> own = Decode(jpeg, size, ni, stripLines, false, 0);
    // The first strip's bytes from a decode into the library's buffer, which
    // writes the output's line stride into the record.
    NIDATA first = ni;
    first.Jpeg.JPEGDecodeLines = static_cast<unsigned short>(stripLines);
    void* des = nullptr;
    message = JpegDecoder(const_cast<std::uint8_t*>(jpeg), &des, &first, &jpegSize, &status);
    FreeMemory(des);
    const std::size_t firstBytes =
        message == PT_MSG_OK ? StripBytes(first, first.Jpeg.JPEGPosY, stripLines) : 0;
    long resetStatus = 0;
    JpegDecoder(nullptr, nullptr, &first, nullptr, &resetStatus);
    if (message == PT_MSG_OK) {
        const std::vector<std::uint8_t> caller = Decode(jpeg, size, ni, stripLines, true, firstBytes);
        Require(caller == own, "the caller's buffers received other lines than the library's");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The bridge must be in use: libjpeg-turbo lies beside the program.
    static const bool started = InitializeLib() == 0 && jpgDoRunLibJPEG(0) != 0;
    fuzzimg::Require(started, "the library did not start with libjpeg-turbo");
    if (size < 1 || size > (1u << 20)) {
        return 0;
    }
    fuzzimg::Input in(data, size);
    const std::uint8_t form = in.Byte();
    NIDATA ni;
    std::memset(&ni, 0, sizeof ni);
    if ((form & 1) == 0) {
        static const unsigned short kLayouts[] = {0, 2, 4, 8, 16, 4, 8, 16};
        const std::uint8_t options = in.Byte();
        ni.OutImage.OutMode = kLayouts[options & 7];
        ni.Jpeg.JPEGDecodeLines = static_cast<unsigned short>(16 * ((options >> 3) & 7));
        if (in.RestSize() == 0) {
            return 0;
        }
        const std::vector<std::uint8_t> jpeg(in.Rest(), in.Rest() + in.RestSize());
        DecodeAll(jpeg.data(), jpeg.size(), ni);
    } else {
        in.Bytes(&ni, sizeof ni);
        const std::vector<std::uint8_t>& seed = SeedJpegs().jpegs[(form >> 1) & 3];
        // Bits 3-7 cut the stream short: 0 keeps all of it.
        const std::size_t cut = (form >> 3) == 0 ? seed.size() : seed.size() * (form >> 3) / 32;
        const std::vector<std::uint8_t> jpeg(seed.begin(), seed.begin() + static_cast<long>(cut));
        if (!jpeg.empty()) {
            DecodeAll(jpeg.data(), jpeg.size(), ni);
        }
        // A record's id that names no image of this input is released too.
        long status = 0;
        JpegDecoder(nullptr, nullptr, &ni, nullptr, &status);
    }
    fuzzimg::RequireNoIdsHeld();
    return 0;
}
