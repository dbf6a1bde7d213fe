// Helpers of the crop-job tests: strips added to a job, the job's images,
// JPEG strips made by libjpeg-turbo, and the oracle of a joined page: the
// strips decoded one by one and put one below the other.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "JPGPTCropJob.h"
#include "codec_test_util.h"
#include "libjpeg_reference.h"

namespace crop_test {

using imagelib_test::Bytes;

// Every job free before and after a case; the records' memory returned.
class CropJobs : public testing::Test {
protected:
    void SetUp() override { jpgPTReset(nullptr, 1); }
    void TearDown() override {
        for (unsigned char id = 1; id <= JPG_CROP_MAX_JOB_ID; ++id) {
            EXPECT_EQ(jpgPTIdInUse(id), 0) << "job " << int(id) << " left assigned";
        }
        jpgPTReset(nullptr, 1);
    }
};

// A raw strip of pixels, lines y to y + lines - 1 of a page of width pixels
// of bits, copied into a buffer of exactly lines x stride bytes (so a read
// past it is a fault under the sanitizers).
inline Bytes StripOf(const Bytes& page, long bits, long width, long y, long lines, long stride) {
    const long packed = bits * width / 8;
    Bytes out(static_cast<size_t>(lines * stride), 0xEE);
    for (long i = 0; i < lines; ++i) {
        std::memcpy(&out[static_cast<size_t>(i * stride)], &page[static_cast<size_t>((y + i) * packed)],
                    static_cast<size_t>(packed));
    }
    return out;
}

struct RawAdd {
    long bits = 24;
    long seq = 1;
    long width = 0;
    long stride = 0; // 0: packed
    long xres = 300;
    long yres = 300;
    bool compact = false;
    bool jpegOut = true;
    unsigned char quality = 0x1A;
};

// Adds lines y to y + lines - 1 of page as one raw strip.
inline long AddRaw(unsigned char* id, const Bytes& page, const RawAdd& a, long y, long lines,
                   long* status = nullptr) {
    const long stride = a.stride != 0 ? a.stride : a.bits * a.width / 8;
    const Bytes strip = StripOf(page, a.bits, a.width, y, lines, stride);
    long st = 0;
    const long message =
        jpgPTSetInput(id, 0, 0, 0, a.compact ? 1 : 0, a.jpegOut ? 1 : 0, a.quality, strip.data(), 0, a.bits,
                      a.seq, a.width, lines, stride, a.xres, a.yres, &st);
    if (status != nullptr) {
        *status = st;
    }
    return message;
}

inline long AddJpeg(unsigned char* id, const Bytes& jpeg, bool compact = true, long* status = nullptr) {
    long st = 0;
    const long message = jpgPTSetInput(id, 0, 1, 0, compact ? 1 : 0, 1, 0x1A, jpeg.data(), jpeg.size(), 0, 0,
                                       0, 0, 0, 0, 0, &st);
    if (status != nullptr) {
        *status = st;
    }
    return message;
}

// The images of a job, each as its bytes, with their line and strip counts.
struct Image {
    Bytes data;
    int lines = 0;
    int strips = 0;
    bool closed = false;
};
inline std::vector<Image> ImagesOf(unsigned char id) {
    std::vector<Image> out;
    const JPGCrop* r = jpgPTCropRecord(id);
    for (const JPGCropImage* i = r != nullptr ? r->pFirst : nullptr; i != nullptr; i = i->pNext) {
        out.push_back(
            {Bytes(i->pMemory, i->pMemory + i->nImageSize), i->nLines, i->nStripNum, i->nClosed != 0});
    }
    return out;
}

// libjpeg-turbo's JPEG of lines y to y + lines - 1 of a page (components
// bytes a pixel), as the bridge writes it for the quality byte.
inline Bytes LibjpegStrip(const Bytes& page, int components, long width, long y, long lines,
                          unsigned char quality, int restartMCUs = 0, int dpi = 300) {
    const size_t lineBytes = static_cast<size_t>(width * components);
    Bytes strip(page.begin() + static_cast<long>(y * static_cast<long>(lineBytes)),
                page.begin() + static_cast<long>((y + lines) * static_cast<long>(lineBytes)));
    imagelib_test::EncodeOptions o;
    o.components = components;
    o.quality = static_cast<int>(jpgQualityOfByte(quality));
    const long sampling = jpgSamplingOfByte(quality);
    o.h = components == 3 && (sampling & 0x20) != 0 ? 2 : 1;
    o.v = components == 3 && (sampling & 0x10) != 0 ? 2 : 1;
    o.restartMCUs = restartMCUs;
    o.densityUnit = 1;
    o.xDensity = dpi;
    o.yDensity = dpi;
    return imagelib_test::LibjpegEncode(strip, static_cast<int>(width), static_cast<int>(lines), o);
}

// The decoded page that strips of the given heights make when each is
// encoded by itself (the oracle of a joined page).
inline Bytes StripsDecoded(const Bytes& page, int components, long width, const std::vector<long>& heights,
                           unsigned char quality) {
    Bytes out;
    long y = 0;
    for (long h : heights) {
        const imagelib_test::RefImage ref =
            imagelib_test::LibjpegDecode(LibjpegStrip(page, components, width, y, h, quality));
        EXPECT_TRUE(ref.ok) << ref.error;
        out.insert(out.end(), ref.pixels.begin(), ref.pixels.end());
        y += h;
    }
    return out;
}

// Heights of the 128-line chunks of lines lines.
inline std::vector<long> Chunks(long lines) {
    std::vector<long> out;
    for (long y = 0; y < lines; y += 128) {
        out.push_back(std::min<long>(128, lines - y));
    }
    return out;
}

// A joined page decodes without warning to exactly its strips decoded one
// by one.
inline void ExpectDecodesLikeStrips(const Bytes& jpeg, const Bytes& page, int components, long width,
                                    const std::vector<long>& heights, unsigned char quality) {
    const imagelib_test::RefImage joined = imagelib_test::LibjpegDecode(jpeg);
    ASSERT_TRUE(joined.ok) << joined.error;
    EXPECT_EQ(joined.warnings, 0);
    EXPECT_EQ(joined.pixels, StripsDecoded(page, components, width, heights, quality));
}

// Positions of the restart markers (FF D0 .. FF D7) after the scan header.
inline std::vector<int> RestartMarkers(const Bytes& jpeg) {
    std::vector<int> out;
    size_t at = 2;
    while (at + 1 < jpeg.size() && !(jpeg[at] == 0xFF && jpeg[at + 1] == 0xDA)) {
        ++at;
    }
    for (; at + 1 < jpeg.size(); ++at) {
        if (jpeg[at] == 0xFF && jpeg[at + 1] >= 0xD0 && jpeg[at + 1] <= 0xD7) {
            out.push_back(jpeg[at + 1] - 0xD0);
        }
    }
    return out;
}

// The big-endian value of the segment field at offset within the first
// segment of this marker code (-1 when there is none).
inline long SegmentField(const Bytes& jpeg, int code, size_t offset) {
    size_t at = 2;
    while (at + 3 < jpeg.size() && jpeg[at] == 0xFF) {
        const int c = jpeg[at + 1];
        if (c == code && at + offset + 1 < jpeg.size()) {
            return jpeg[at + offset] << 8 | jpeg[at + offset + 1];
        }
        if (c == 0xDA) {
            break;
        }
        at += 2 + static_cast<size_t>(jpeg[at + 2] << 8 | jpeg[at + 3]);
    }
    return -1;
}

// The record of the scan engine's encoder thread: set once, compact mode,
// both compressions JPEG at one quality byte.
inline NIDATA EngineRecord(long bits, long width, unsigned char quality) {
    const unsigned char layout =
        bits == 8 ? codec_test::kGrey : (bits == 24 ? codec_test::kRGB : codec_test::kXRGB);
    NIDATA ni = codec_test::EncodeRecord(static_cast<int>(bits), layout, quality, width, 0, bits / 8 * width);
    ni.OutImage.OutMode = static_cast<unsigned short>(0x2000 | layout);
    ni.InImage.YRes = 300;
    return ni;
}

struct Page {
    long message = 1;
    long status = 1;
    long lines = 0;
    Bytes jpeg;
    int idAfterOutput = -1;
    long releaseMessage = 1;
};

// One page by the encoder thread's protocol: every raw strip with a null
// output, the page with a null source, then the call that ends the page.
inline Page EnginePage(NIDATA* ni, const Bytes& page, long width, long height, long stripLines) {
    Page out;
    const long bits = ni->InImage.BitsPerPixel;
    const long stride = ni->InImage.BytesPerLine;
    for (long y = 0; y < height; y += stripLines) {
        const long n = std::min(stripLines, height - y);
        Bytes strip = crop_test::StripOf(page, bits, width, y, n, stride);
        ni->InImage.Line = static_cast<unsigned int>(n);
        out.message = JpegCrop(strip.data(), nullptr, ni, nullptr, &out.status, 0, nullptr);
        if (out.message != 0) {
            return out;
        }
    }
    void* des = nullptr;
    unsigned long size = 0;
    out.message = JpegCrop(nullptr, &des, ni, &size, &out.status, 0, &out.lines);
    if (des != nullptr) {
        out.jpeg.assign(static_cast<std::uint8_t*>(des), static_cast<std::uint8_t*>(des) + size);
        FreeMemory(des);
    }
    out.idAfterOutput = ni->PTJPGImageId;
    long status = 1;
    out.releaseMessage = JpegCrop(nullptr, nullptr, ni, nullptr, &status, 0, nullptr);
    return out;
}

// The strip heights the job encodes a page in.
inline std::vector<long> Cuts(long width, long height, long bits, unsigned char quality) {
    const long max = jpgPTMaxStripLines(width, bits, quality);
    std::vector<long> cuts;
    for (long y = 0; y < height; y += max) {
        cuts.push_back(std::min(max, height - y));
    }
    return cuts;
}

// Library start and stop reset every crop job: a job held before the first
// start, and one held while started, which only the last stop frees.
// Leaves the library stopped.
inline void ExpectStartAndStopResetJobs() {
    const Bytes page = codec_test::Page(40, 20, 3);
    RawAdd a;
    a.width = 40;
    unsigned char before = 0;
    ASSERT_EQ(jpgPTAssignedImageId(&before, nullptr), 0);
    ASSERT_EQ(AddRaw(&before, page, a, 0, 10), 0);
    EXPECT_EQ(InitializeLib(), 0);
    EXPECT_EQ(jpgPTIdInUse(before), 0) << "the first start resets every job";
    EXPECT_EQ(jpgPTCropRecord(before)->pFirst, nullptr);

    unsigned char during = 0;
    ASSERT_EQ(jpgPTAssignedImageId(&during, nullptr), 0);
    a.compact = true;
    ASSERT_EQ(AddRaw(&during, page, a, 0, 20), 0);
    ASSERT_NE(jpgPTCropRecord(during)->pPendingLines, nullptr);
    EXPECT_EQ(InitializeLib(), 0);
    EXPECT_EQ(TerminateLib(), 0);
    EXPECT_EQ(jpgPTIdInUse(during), 1) << "a start and a stop that only count";
    EXPECT_EQ(TerminateLib(), 0);
    EXPECT_EQ(jpgPTIdInUse(during), 0) << "the last stop frees every job";
    EXPECT_EQ(jpgPTCropRecord(during)->pPendingLines, nullptr);
}

// A JPEG job of two images, the second cut short, delivered raw through
// the strip-wise engine with the codec the program has: the output fails
// as damaged when it meets the short image (the same with either codec),
// and leaves no job behind.
inline void ExpectShortLastImageFailsItsPiece() {
    const long width = 96;
    const Bytes page = codec_test::Page(width, 80, 3);
    NIDATA ni = codec_test::EncodeRecord(0, 0x80 | codec_test::kRGB, 0x1A, width, 0, 0);
    Bytes first = LibjpegStrip(page, 3, width, 0, 48, 0x1A);
    const Bytes whole = LibjpegStrip(page, 3, width, 48, 32, 0x1A);
    Bytes cut(whole.begin(), whole.begin() + static_cast<long>(whole.size() * 2 / 3));
    long status = 1;
    ASSERT_EQ(JpegCrop(first.data(), nullptr, &ni, nullptr, &status, first.size(), nullptr), 0);
    ASSERT_EQ(JpegCrop(cut.data(), nullptr, &ni, nullptr, &status, cut.size(), nullptr), 0);
    ni.OutImage.OutMode = codec_test::kRGB;
    ni.OutImage.Color.Compression = 0;
    long message = PT_MSG_OK;
    int calls = 0;
    do {
        void* des = nullptr;
        unsigned long size = 0;
        long lines = 0;
        status = 1;
        message = JpegCrop(nullptr, &des, &ni, &size, &status, 0, &lines);
        FreeMemory(des);
    } while (message == PT_MSG_OK && status == PT_STATUS_MORE_STRIPS && ++calls < 4);
    EXPECT_EQ(message, PT_MSG_BAD_DATA);
    EXPECT_EQ(status, PT_STATUS_BAD_VALUE);
    EXPECT_EQ(ni.PTJPGImageId, 0) << "the failed piece releases the job";
}

} // namespace crop_test
