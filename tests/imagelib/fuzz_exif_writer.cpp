// Feeds arbitrary EXIF texts and an arbitrary JFIF header (its APP segments
// from the fuzz input) to the EXIF segment writer: into a new buffer, in
// place in the source's own buffer, and into buffers of exactly the size
// needed and one byte less. The in-place result must equal the separate one,
// the short buffer must be refused, and when the source holds no other APP1
// segment the texts must read back. Then the exported encoder writes a small
// image with the same texts into a buffer of its own and into the caller's.
// Input: two length bytes of the texts, the texts, one byte of options, the
// JFIF.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "JPGEncoder.h"
#include "JPGJpeg.h"
#include "fuzz_imagelib_support.h"

namespace {

using fuzzimg::Require;

// The texts as the reader gives them back: at most 255 characters, the rest
// zero.
EXIFIMAGEINFO ReadBack(const EXIFIMAGEINFO& texts) {
    EXIFIMAGEINFO expected;
    std::memset(&expected, 0, sizeof expected);
    std::memcpy(expected.Software, texts.Software, strnlen(texts.Software, 255));
    std::memcpy(expected.Artist, texts.Artist, strnlen(texts.Artist, 255));
    return expected;
}

void RequireTexts(const void* jfif, unsigned long size, const EXIFIMAGEINFO& texts) {
    EXIFIMAGEINFO read;
    long status = 0;
    Require(jpgReadEXIFImageInfo(jfif, size, &read, &status) == PT_MSG_OK,
            "the written texts cannot be read");
    const EXIFIMAGEINFO expected = ReadBack(texts);
    Require(std::memcmp(&read, &expected, sizeof read) == 0, "the texts read back differ");
}

bool HoldsApp1(const std::uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i + 1 < size; ++i) {
        if (data[i] == 0xFF && data[i + 1] == 0xE1) {
            return true;
        }
    }
    return false;
}

void RewriteSegments(const std::uint8_t* jfif, std::size_t size, const EXIFIMAGEINFO& texts) {
    // Into a buffer of the writer's own.
    void* out = nullptr;
    unsigned long outSize = 0;
    long status = 0;
    const long message = jpgWriteEXIFImageInfo(jfif, size, &out, 0, &outSize, &texts, &status);
    Require((message == PT_MSG_OK) == (out != nullptr), "a buffer is handed out only with success");
    if (message != PT_MSG_OK) {
        Require(status != PT_STATUS_OK, "a refusal without a status");
        return;
    }
    const std::vector<std::uint8_t> separate(static_cast<std::uint8_t*>(out),
                                             static_cast<std::uint8_t*>(out) + outSize);
    FreeMemory(out);
    EXIFIMAGEINFO copy = texts;
    Require(outSize <= size + jpgEXIFAPP1Size(&copy), "the result is longer than the source and the segment");
    if (!HoldsApp1(jfif, size)) {
        RequireTexts(separate.data(), outSize, texts);
    }

    // In place: the source in a buffer with room for the new segment.
    std::vector<std::uint8_t> inPlace(size + jpgEXIFAPP1Size(&copy));
    std::memcpy(inPlace.data(), jfif, size);
    unsigned long inPlaceSize = 0;
    Require(PTJPGWriteEXIFImageInfo(&copy, inPlace.data(), static_cast<long>(size), inPlace.data(),
                                    inPlace.size(), &inPlaceSize) == JPGMsg_Ok,
            "the in-place rewrite fails where the separate one succeeded");
    Require(inPlaceSize == outSize && std::memcmp(inPlace.data(), separate.data(), outSize) == 0,
            "the in-place rewrite differs from the separate one");

    // Exactly the room needed, then one byte less.
    std::vector<std::uint8_t> exact(outSize);
    unsigned long exactSize = 0;
    Require(PTJPGWriteEXIFImageInfo(&copy, jfif, static_cast<long>(size), exact.data(), exact.size(),
                                    &exactSize) == JPGMsg_Ok &&
                exactSize == outSize,
            "a buffer of exactly the result's size is refused");
    std::vector<std::uint8_t> tight(outSize - 1);
    Require(PTJPGWriteEXIFImageInfo(&copy, jfif, static_cast<long>(size), tight.data(), tight.size(),
                                    &exactSize) < JPGMsg_Ok,
            "a buffer one byte short is taken");
}

void EncodeWithTexts(std::uint8_t options, const EXIFIMAGEINFO& texts) {
    static const unsigned kBits[] = {8, 24, 32, 24};
    const unsigned bits = kBits[options & 3];
    const unsigned width = 1 + ((options >> 2) & 7) * 5;
    const unsigned height = 1 + (options >> 5) * 3;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * (bits / 8), options);
    NIDATA ni;
    std::memset(&ni, 0, sizeof ni);
    ni.InImage.ScanMode = bits == 8 ? 2 : (bits == 24 ? 4 : 16);
    ni.InImage.BitsPerPixel = static_cast<unsigned char>(bits);
    ni.InImage.Pixel = width;
    ni.InImage.Line = height;
    ni.InImage.BytesPerLine = width * (bits / 8);
    ni.OutImage.Gray.Compression = 2;
    ni.OutImage.Color.Compression = 2;
    ni.OutImage.Gray.JPEGQuality = 0x18;
    ni.OutImage.Color.JPEGQuality = 0x28;
    EXIFIMAGEINFO copy = texts;
    void* out = nullptr;
    unsigned long size = 0;
    long status = 0;
    Require(JpegEncoderEXIF(pixels.data(), &out, &ni, &copy, &size, &status) == PT_MSG_OK && out != nullptr,
            "a small image with texts cannot be encoded");
    RequireTexts(out, size, texts);
    const std::vector<std::uint8_t> first(static_cast<std::uint8_t*>(out),
                                          static_cast<std::uint8_t*>(out) + size);
    FreeMemory(out);

    // The caller's buffer of exactly the result's size.
    std::vector<std::uint8_t> caller(first.size());
    void* des = caller.data();
    unsigned long callerSize = 0;
    ni.OutImage.OutMode = 0;
    Require(JpegEncoderEXIF(pixels.data(), &des, &ni, &copy, &callerSize, &status) == PT_MSG_OK &&
                des == caller.data(),
            "the caller's buffer of the result's size is not used");
    Require(callerSize == first.size() && std::memcmp(caller.data(), first.data(), callerSize) == 0,
            "the result in the caller's buffer differs");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool started = InitializeLib() == 0;
    if (!started || size > (1u << 16)) {
        return 0;
    }
    fuzzimg::Input in(data, size);
    // Each text up to 256 characters; a text of 256 has no terminator.
    EXIFIMAGEINFO texts;
    std::memset(&texts, 0, sizeof texts);
    const std::size_t softwareLength = in.Byte() + (in.Byte() & 1);
    const std::size_t artistLength = in.Byte() + (in.Byte() & 1);
    in.Bytes(texts.Software, softwareLength);
    in.Bytes(texts.Artist, artistLength);
    const std::uint8_t options = in.Byte();
    if (in.RestSize() > 0) {
        const std::vector<std::uint8_t> jfif(in.Rest(), in.Rest() + in.RestSize());
        RewriteSegments(jfif.data(), jfif.size(), texts);
    }
    EncodeWithTexts(options, texts);
    fuzzimg::RequireNoIdsHeld();
    return 0;
}
