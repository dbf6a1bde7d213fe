// The whole-page crop engine on both codecs: raw and JPEG pages in and out,
// JPEG output built from 128-line chunks (each chunk must decode exactly as
// the same lines encoded on their own), the fixed-size geometry, the
// automatic crop of a slightly rotated document, a source that is also the
// output buffer, refused calls, and no image id or byte left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "JPGPTJpegCrop.h"
#include "codec_test_util.h"
#include "imagelib_test_util.h"

namespace {

using imagelib_test::Bytes;

// ---- Calling the engine -----------------------------------------------------

struct CropCall {
    long lDoCrop = 0;
    long lFixed = 0;
    bool bJpegIn = false;
    Bytes src;
    long lBits = 24;
    long lSeq = 1;
    long lWidth = 0;
    long lHeight = 0;
    long lStride = 0;
    long lXRes = 300;
    long lYRes = 300;
    bool bJpegOut = false;
    long lQuality = 0x1F; // level 15, luma 1 x 1
    long lDesSeq = 1;
    long plPad[3] = {200, 100, 50};
    long lTargetWidth = 0;
    long lTargetHeight = 0;
    long lTargetStride = 0;
    bool bSourceIsOutput = false;
};

struct CropResult {
    long message = 1;
    long status = 1;
    long lWidth = -1;
    long lHeight = -1;
    long lStride = -1;
    unsigned long ulJpegSize = 0;
    Bytes out; // raw lines (lStride apart) or the JPEG file
};

CropResult RunCrop(const CropCall& c) {
    CropResult r;
    r.lWidth = c.lTargetWidth;
    r.lHeight = c.lTargetHeight;
    r.lStride = c.lTargetStride;
    void* des = nullptr;
    static std::uint8_t empty = 0; // a stream that is there but has no bytes
    void* src = c.src.empty() ? &empty : const_cast<std::uint8_t*>(c.src.data());
    if (c.bSourceIsOutput) {
        // A buffer of the caller's that holds the source and takes the output.
        const size_t size = std::max<size_t>(c.src.size(), 16u << 20);
        des = AllocateMemory(nullptr, size, 0);
        std::memcpy(des, c.src.data(), c.src.size());
        src = des;
    }
    r.message = JPGVUDezeCrop(1, c.lDoCrop, c.lFixed, c.bJpegIn ? 1 : 0, src, c.src.size(), c.lBits, c.lSeq,
                              c.lWidth, c.lHeight, c.lStride, c.lXRes, c.lYRes, c.bJpegOut ? 1 : 0,
                              c.lQuality, &des, &r.ulJpegSize, c.lDesSeq, const_cast<long*>(c.plPad),
                              &r.lWidth, &r.lHeight, &r.lStride, &r.status);
    if (r.message == PT_MSG_OK && des != nullptr) {
        const size_t size = c.bJpegOut ? r.ulJpegSize : static_cast<size_t>(r.lStride * r.lHeight);
        const auto* p = static_cast<const std::uint8_t*>(des);
        r.out.assign(p, p + size);
    }
    FreeMemory(des);
    EXPECT_EQ(codec_test::IdsInUse(), 0) << "image ids left in use";
    return r;
}

// ---- Both codecs ------------------------------------------------------------

class CropPage : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) {
            library_ = std::make_unique<codec_test::StartedLibrary>();
            ASSERT_EQ(jpgPTIsLibJPEGLoaded(), 1);
        } else {
            ASSERT_EQ(jpgPTIsLibJPEGLoaded(), 0);
        }
    }
    void TearDown() override {
        library_.reset();
        EXPECT_EQ(MemoryUsage_Current(), 0u) << "bytes left behind";
    }
    bool LibJpeg() const { return GetParam(); }

    // One chunk encoded on its own by the codec under test.
    Bytes EncodeAlone(const std::uint8_t* pixels, long stride, long bits, long seq, long width, long lines,
                      long quality, long xRes, long yRes) const {
        Bytes out;
        if (LibJpeg()) {
            unsigned char id = 0;
            long status = 0;
            EXPECT_EQ(jpgLibJPEGEncoderInitialize(&id, static_cast<unsigned char>(quality), seq, bits, width,
                                                  lines, xRes, yRes, &status),
                      0);
            EXPECT_EQ(jpgLibJPEGEncoderWriteStrip(&id, pixels, lines, stride, &status), 0);
            unsigned char* jpeg = nullptr;
            unsigned long size = 0;
            EXPECT_EQ(jpgLibJPEGEncoderFinish(&id, &jpeg, &size, &status), 0);
            out.assign(jpeg, jpeg + size);
            FreeMemory(jpeg);
            return out;
        }
        int id = 0;
        unsigned long size = 0;
        const long sampling =
            jpgCodecSamplingValue(jpgSamplingFromQualityByte(static_cast<unsigned long>(quality)));
        EXPECT_EQ(PTJPGJpegEncoderImage(&id, pixels, 0, sampling, (quality & 15) * 5 + 25, bits, seq, width,
                                        lines, stride, xRes, yRes, &size),
                  1);
        out.resize(size);
        EXPECT_EQ(PTJPGReadJFIF(&id, out.data(), size), 1);
        return out;
    }

    // The page's lines encoded in chunks of 128 on their own, each decoded,
    // stacked: what the engine's JPEG output must decode to.
    Bytes StackedChunks(const Bytes& page, long stride, long bits, long seq, long width, long height,
                        long quality) const {
        Bytes stacked;
        for (long y = 0; y < height; y += JPG_CROP_STRIP_LINES) {
            const long lines = std::min(JPG_CROP_STRIP_LINES, height - y);
            const Bytes chunk =
                EncodeAlone(page.data() + y * stride, stride, bits, seq, width, lines, quality, 300, 300);
            const imagelib_test::RefImage ref = imagelib_test::LibjpegDecode(chunk);
            EXPECT_TRUE(ref.ok) << ref.error;
            stacked.insert(stacked.end(), ref.pixels.begin(), ref.pixels.end());
        }
        return stacked;
    }

private:
    imagelib_test::Accounting accounting_;
    std::unique_ptr<codec_test::StartedLibrary> library_;
};

CropCall RawPage(const Bytes& pixels, long bits, long seq, long width, long height, long stride) {
    CropCall c;
    c.src = pixels;
    c.lBits = bits;
    c.lSeq = seq;
    c.lWidth = width;
    c.lHeight = height;
    c.lStride = stride;
    return c;
}

// Restart markers in the scan data.
int CountRestartMarkers(const Bytes& jpeg) {
    size_t scan = 0;
    while (scan + 1 < jpeg.size() && !(jpeg[scan] == 0xFF && jpeg[scan + 1] == 0xDA)) {
        ++scan;
    }
    int count = 0;
    for (size_t i = scan; i + 1 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] >= 0xD0 && jpeg[i + 1] <= 0xD7) {
            ++count;
        }
    }
    return count;
}

bool HasMarker(const Bytes& jpeg, int code) {
    for (size_t i = 0; i + 1 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == code) {
            return true;
        }
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) {
            return false;
        }
    }
    return false;
}

// ---- Raw to raw ---------------------------------------------------------------

TEST_P(CropPage, RawToRawIsTheSourceInTheOutputLayout) {
    struct Case {
        long lBytes;
        long lSeq;
        long lDesSeq;
        long lOutBytes;
    };
    const Case cases[] = {
        {1, 0, 1, 1}, {3, 1, 1, 3}, {3, 3, 3, 3}, {4, 2, 2, 4}, {3, 1, 3, 3},
        {4, 5, 1, 3}, {3, 1, 2, 4}, {3, 3, 5, 4}, {4, 4, 0, 4},
    };
    constexpr long kW = 37;
    constexpr long kH = 21;
    const Bytes rgb = imagelib_test::TestPicture(kW, kH, 3, 11);
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.lBytes << " bytes, seq " << k.lSeq << " to " << k.lDesSeq);
        const Bytes grey = imagelib_test::TestPicture(kW, kH, 1, 11);
        const Bytes packed = k.lBytes == 1 ? grey : codec_test::ToLayout(rgb, k.lSeq, k.lBytes);
        // Lines with 5 bytes of padding.
        const long stride = kW * k.lBytes + 5;
        Bytes src(static_cast<size_t>(stride * kH), 0xEE);
        for (long y = 0; y < kH; ++y) {
            std::memcpy(&src[y * stride], &packed[y * kW * k.lBytes], static_cast<size_t>(kW * k.lBytes));
        }
        CropCall c = RawPage(src, 8 * k.lBytes, k.lSeq, kW, kH, stride);
        c.lDesSeq = k.lDesSeq;
        const CropResult r = RunCrop(c);
        ASSERT_EQ(r.message, PT_MSG_OK);
        EXPECT_EQ(r.status, PT_STATUS_OK);
        EXPECT_EQ(r.lWidth, kW);
        EXPECT_EQ(r.lHeight, kH);
        EXPECT_EQ(r.lStride, kW * k.lOutBytes);
        EXPECT_EQ(r.ulJpegSize, 0u);
        Bytes expected;
        if (k.lBytes == 1) {
            expected = grey;
        } else if (k.lBytes == k.lOutBytes && k.lSeq == k.lDesSeq) {
            expected = packed;
        } else {
            // Converted pixels: R, G, B moved, 0 in a fourth byte.
            expected = codec_test::ToLayout(rgb, k.lDesSeq == 0 ? 1 : k.lDesSeq, k.lOutBytes, 0);
        }
        EXPECT_TRUE(r.out == expected);
    }
}

// ---- Raw to JPEG ----------------------------------------------------------------

TEST_P(CropPage, RawToJpegDecodesAsItsChunksAcrossTheChunkSize) {
    struct Case {
        long lBytes;
        long lQuality;
    };
    const Case kinds[] = {{3, 0x1F}, {3, 0x3A}, {3, 0x0C}, {1, 0x1F}};
    for (const long lines : {1L, 127L, 128L, 129L, 1000L}) {
        for (const Case& k : kinds) {
            SCOPED_TRACE(::testing::Message()
                         << lines << " lines, " << k.lBytes << " bytes, quality " << k.lQuality);
            constexpr long kW = 45;
            const Bytes page =
                imagelib_test::TestPicture(kW, static_cast<int>(lines), static_cast<int>(k.lBytes), 3);
            CropCall c = RawPage(page, 8 * k.lBytes, k.lBytes == 1 ? 0 : 1, kW, lines, kW * k.lBytes);
            c.bJpegOut = true;
            c.lQuality = k.lQuality;
            const CropResult r = RunCrop(c);
            ASSERT_EQ(r.message, PT_MSG_OK);
            EXPECT_EQ(r.lWidth, kW);
            EXPECT_EQ(r.lHeight, lines);
            EXPECT_EQ(r.lStride, 0);
            const imagelib_test::RefImage ref = imagelib_test::LibjpegDecode(r.out);
            ASSERT_TRUE(ref.ok) << ref.error;
            EXPECT_EQ(ref.width, kW);
            EXPECT_EQ(ref.height, lines);
            const long chunks = (lines + 127) / 128;
            EXPECT_EQ(CountRestartMarkers(r.out), chunks - 1);
            EXPECT_EQ(HasMarker(r.out, 0xDD), lines > 128);
            EXPECT_TRUE(ref.pixels == StackedChunks(page, kW * k.lBytes, 8 * k.lBytes, k.lBytes == 1 ? 0 : 1,
                                                    kW, lines, k.lQuality));
            // And near the source.
            EXPECT_LT(codec_test::MeanDifference(ref.pixels, page), 16.0);
        }
    }
}

TEST_P(CropPage, JpegOutputFromOtherLayoutsIsTheSamePicture) {
    // A 32-bit X,R,G,B page and its B,G,R copy encode as the R,G,B page does.
    constexpr long kW = 30;
    constexpr long kH = 140;
    const Bytes rgb = imagelib_test::TestPicture(kW, kH, 3, 8);
    CropCall c = RawPage(rgb, 24, 1, kW, kH, 3 * kW);
    c.bJpegOut = true;
    const CropResult base = RunCrop(c);
    ASSERT_EQ(base.message, PT_MSG_OK);
    const imagelib_test::RefImage expected = imagelib_test::LibjpegDecode(base.out);
    for (const long seq : {5L, 3L}) {
        const long bytes = seq == 5 ? 4 : 3;
        CropCall other = RawPage(codec_test::ToLayout(rgb, seq, bytes), 8 * bytes, seq, kW, kH, bytes * kW);
        other.bJpegOut = true;
        const CropResult r = RunCrop(other);
        ASSERT_EQ(r.message, PT_MSG_OK) << seq;
        EXPECT_TRUE(imagelib_test::LibjpegDecode(r.out).pixels == expected.pixels) << seq;
    }
}

TEST_P(CropPage, WideNoisePageAtHighQuality) {
    // Noise at the highest level is larger as JPEG than as raw lines.
    constexpr long kW = 6000;
    constexpr long kH = 480;
    Bytes noise(static_cast<size_t>(kW * kH * 3));
    unsigned state = 99;
    for (auto& b : noise) {
        state = state * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(state >> 23);
    }
    CropCall c = RawPage(noise, 24, 1, kW, kH, 3 * kW);
    c.bJpegOut = true;
    c.lQuality = 0x1F;
    const CropResult r = RunCrop(c);
    ASSERT_EQ(r.message, PT_MSG_OK);
    EXPECT_GT(r.ulJpegSize, static_cast<unsigned long>(kW * kH * 3));
    EXPECT_GT(r.ulJpegSize, 8388608u); // beyond the largest first output buffer: it grew
    const imagelib_test::RefImage ref = imagelib_test::LibjpegDecode(r.out);
    ASSERT_TRUE(ref.ok) << ref.error;
    EXPECT_TRUE(ref.pixels == StackedChunks(noise, 3 * kW, 24, 1, kW, kH, 0x1F));
}

// A JPEG output of several chunks whose chunk holds more than 65,535 MCUs
// cannot name its restart interval: it is refused before the first chunk is
// encoded, and the caller's buffer stays as it was. 32,760 columns of 8 x 8
// MCUs, or 32,768 of 16 x 16, still fit.
TEST_P(CropPage, JpegOutputTooWideForItsRestartIntervalIsRefusedAtOnce) {
    constexpr long kH = JPG_CROP_STRIP_LINES + 1;
    struct Case {
        long bits;
        long width;
        long quality;
        bool fits;
    } cases[] = {
        {8, 32768, 0x1A, false},
        {24, 32768, 0x1A, false}, // luma 1 x 1
        {8, 32760, 0x1A, true},
        {24, 32768, 0x3A, true}, // luma 2 x 2
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.width << " wide, q 0x" << std::hex
                                        << c.quality);
        const long bytes = c.bits / 8;
        const Bytes page(static_cast<size_t>(c.width * kH * bytes), 90);
        const size_t capacity = static_cast<size_t>(c.width * kH * bytes) + (8u << 20);
        void* des = AllocateMemory(nullptr, capacity, 0);
        ASSERT_NE(des, nullptr);
        std::memset(des, 0xA5, capacity);
        unsigned long size = 0;
        long pad[3] = {};
        long w = 0, h = 0, stride = 0, status = 1;
        const long message = JPGVUDezeCrop(1, 0, 0, 0, const_cast<std::uint8_t*>(page.data()), 0, c.bits,
                                           bytes == 1 ? 0 : 1, c.width, kH, c.width * bytes, 300, 300, 1,
                                           c.quality, &des, &size, 1, pad, &w, &h, &stride, &status);
        const auto* out = static_cast<const std::uint8_t*>(des);
        if (c.fits) {
            EXPECT_EQ(message, PT_MSG_OK);
            const imagelib_test::RefImage ref = imagelib_test::LibjpegDecode(Bytes(out, out + size));
            EXPECT_TRUE(ref.ok) << ref.error;
            EXPECT_EQ(ref.width, c.width);
        } else {
            EXPECT_EQ(message, PT_MSG_BAD_DATA);
            EXPECT_EQ(status, PT_STATUS_SEQUENCE);
            EXPECT_TRUE(std::all_of(out, out + capacity, [](std::uint8_t b) { return b == 0xA5; }))
                << "nothing was encoded";
        }
        FreeMemory(des);
    }
}

// ---- JPEG in ------------------------------------------------------------------

TEST_P(CropPage, JpegInAndOutKeepsTheSize) {
    for (const int components : {3, 1}) {
        SCOPED_TRACE(components);
        constexpr int kW = 203;
        constexpr int kH = 301;
        const Bytes page = codec_test::Page(kW, kH, components);
        imagelib_test::EncodeOptions options;
        options.components = components;
        options.h = 2;
        options.v = 2;
        options.quality = 95;
        CropCall c;
        c.bJpegIn = true;
        c.src = imagelib_test::LibjpegEncode(page, kW, kH, options);
        c.lWidth = kW;
        c.lHeight = kH;
        c.lSeq = components == 1 ? 0 : 1;
        c.bJpegOut = true;
        const CropResult r = RunCrop(c);
        ASSERT_EQ(r.message, PT_MSG_OK);
        EXPECT_EQ(r.lWidth, kW);
        EXPECT_EQ(r.lHeight, kH);
        const imagelib_test::RefImage ref = imagelib_test::LibjpegDecode(r.out);
        ASSERT_TRUE(ref.ok) << ref.error;
        EXPECT_EQ(ref.width, kW);
        EXPECT_EQ(ref.height, kH);
        EXPECT_EQ(ref.components, components);
        EXPECT_LT(codec_test::MeanDifference(ref.pixels, page), 8.0);
        // The same page as raw output.
        c.bJpegOut = false;
        const CropResult raw = RunCrop(c);
        ASSERT_EQ(raw.message, PT_MSG_OK);
        EXPECT_EQ(raw.lStride, kW * components);
        EXPECT_LT(codec_test::MeanDifference(raw.out, page), 4.0);
    }
}

TEST_P(CropPage, DamagedJpegLeavesNothingBehind) {
    constexpr int kW = 64;
    constexpr int kH = 200;
    const Bytes good = imagelib_test::LibjpegEncode(imagelib_test::TestPicture(kW, kH, 3, 1), kW, kH, {});
    // A header that is no JPEG: refused by both codecs.
    Bytes garbage = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x03, 0x01};
    garbage.resize(300, 0x11);
    // Cut in the middle of the scan: a failure, or a warning in the status.
    const Bytes cut(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
    for (const bool jpegOut : {false, true}) {
        CropCall c;
        c.bJpegIn = true;
        c.bJpegOut = jpegOut;
        c.src = garbage;
        CropResult r = RunCrop(c);
        EXPECT_LT(r.message, 0);
        EXPECT_TRUE(r.out.empty());
        c.src = cut;
        r = RunCrop(c);
        EXPECT_TRUE(r.message < 0 || r.status == PT_STATUS_BAD_VALUE) << r.message << " " << r.status;
        if (r.message < 0) {
            EXPECT_EQ(r.lStride, 0);
            EXPECT_EQ(r.ulJpegSize, 0u);
        }
    }
}

// ---- Fixed size -----------------------------------------------------------------

// The fixed-size output of a page as a model: content from the range's
// left column, pad around it and below it.
Bytes FixedModel(const Bytes& page, long width, long height, long bytes, long tw, long th, const Bytes& pad) {
    Bytes out(static_cast<size_t>(tw * th * bytes));
    const long left = tw < width ? (width - tw) / 2 : 0;
    const long padLeft = tw < width ? 0 : (tw - width) / 2;
    const long contentWidth = std::min(width, tw);
    for (long y = 0; y < th; ++y) {
        for (long x = 0; x < tw; ++x) {
            u8* d = &out[static_cast<size_t>((y * tw + x) * bytes)];
            const long sx = x - padLeft + left;
            if (y < height && x >= padLeft && x < padLeft + contentWidth) {
                std::memcpy(d, &page[static_cast<size_t>((y * width + sx) * bytes)],
                            static_cast<size_t>(bytes));
            } else {
                std::memcpy(d, pad.data(), static_cast<size_t>(bytes));
            }
        }
    }
    return out;
}

struct FixedCase {
    long lTargetWidth;
    long lTargetHeight;
};

const FixedCase kFixedCases[] = {
    {30, 24},            // narrower by an even number of columns
    {31, 24},            // odd difference: the extra column goes on the right
    {50, 24},            // wider: content in the middle
    {51, 24},  {40, 10}, // shorter: cut at the bottom
    {40, 300},           // taller: pad lines below, more than a chunk of them
    {20, 5},
};

TEST_P(CropPage, FixedSizeGeometryOnRawOutput) {
    constexpr long kW = 40;
    constexpr long kH = 24;
    const Bytes rgb = imagelib_test::TestPicture(kW, kH, 3, 2);
    const Bytes grey = imagelib_test::TestPicture(kW, kH, 1, 2);
    for (const FixedCase& f : kFixedCases) {
        SCOPED_TRACE(::testing::Message() << f.lTargetWidth << " x " << f.lTargetHeight);
        // Colour into B,G,R: pad red 200, green 100, blue 50 at their places.
        CropCall c = RawPage(rgb, 24, 1, kW, kH, 3 * kW);
        c.lFixed = 1;
        c.lDesSeq = 3;
        c.lTargetWidth = f.lTargetWidth;
        c.lTargetHeight = f.lTargetHeight;
        c.lTargetStride = 3 * f.lTargetWidth;
        CropResult r = RunCrop(c);
        ASSERT_EQ(r.message, PT_MSG_OK);
        EXPECT_EQ(r.lWidth, f.lTargetWidth);
        EXPECT_EQ(r.lHeight, f.lTargetHeight);
        EXPECT_EQ(r.lStride, 3 * f.lTargetWidth);
        const Bytes bgr = codec_test::ToLayout(rgb, 3, 3);
        EXPECT_TRUE(r.out == FixedModel(bgr, kW, kH, 3, f.lTargetWidth, f.lTargetHeight, {50, 100, 200}));
        // Grey: the pad is the grey level of the pad colour.
        c = RawPage(grey, 8, 0, kW, kH, kW);
        c.lFixed = 1;
        c.lTargetWidth = f.lTargetWidth;
        c.lTargetHeight = f.lTargetHeight;
        c.lTargetStride = f.lTargetWidth;
        r = RunCrop(c);
        ASSERT_EQ(r.message, PT_MSG_OK);
        const u8 level = static_cast<u8>(0.299 * 200 + 0.587 * 100 + 0.114 * 50 + 0.5);
        EXPECT_TRUE(r.out == FixedModel(grey, kW, kH, 1, f.lTargetWidth, f.lTargetHeight, {level}));
    }
}

TEST_P(CropPage, FixedSizeJpegIsTheModelInWholeChunks) {
    // Content, pad around and below it: the last content chunk is topped up
    // with pad lines, so every chunk but the last holds 128 lines.
    constexpr long kW = 40;
    constexpr long kH = 100;
    const Bytes rgb = imagelib_test::TestPicture(kW, kH, 3, 4);
    for (const FixedCase& f : {FixedCase{56, 300}, FixedCase{33, 129}, FixedCase{40, 60}}) {
        SCOPED_TRACE(::testing::Message() << f.lTargetWidth << " x " << f.lTargetHeight);
        CropCall c = RawPage(rgb, 24, 1, kW, kH, 3 * kW);
        c.lFixed = 1;
        c.bJpegOut = true;
        c.lTargetWidth = f.lTargetWidth;
        c.lTargetHeight = f.lTargetHeight;
        c.lTargetStride = 3 * f.lTargetWidth;
        const CropResult r = RunCrop(c);
        ASSERT_EQ(r.message, PT_MSG_OK);
        const Bytes model = FixedModel(rgb, kW, kH, 3, f.lTargetWidth, f.lTargetHeight, {200, 100, 50});
        const imagelib_test::RefImage ref = imagelib_test::LibjpegDecode(r.out);
        ASSERT_TRUE(ref.ok) << ref.error;
        EXPECT_EQ(ref.width, f.lTargetWidth);
        EXPECT_EQ(ref.height, f.lTargetHeight);
        EXPECT_TRUE(ref.pixels == StackedChunks(model, 3 * f.lTargetWidth, 24, 1, f.lTargetWidth,
                                                f.lTargetHeight, c.lQuality));
    }
}

TEST_P(CropPage, FixedSizeWithoutStrideIsIgnored) {
    constexpr long kW = 20;
    constexpr long kH = 10;
    const Bytes grey = imagelib_test::TestPicture(kW, kH, 1, 6);
    CropCall c = RawPage(grey, 8, 0, kW, kH, kW);
    c.lFixed = 1;
    c.lTargetWidth = 10;
    c.lTargetHeight = 5;
    c.lTargetStride = 0;
    const CropResult r = RunCrop(c);
    ASSERT_EQ(r.message, PT_MSG_OK);
    EXPECT_EQ(r.lWidth, kW);
    EXPECT_EQ(r.lHeight, kH);
    EXPECT_TRUE(r.out == grey);
}

// ---- Automatic crop -----------------------------------------------------------

struct Document {
    double dCx, dCy;       // centre
    double dHalfW, dHalfH; // half sides
    double dAngle;         // radians
    bool Contains(double x, double y) const {
        const double c = std::cos(dAngle);
        const double s = std::sin(dAngle);
        const double u = (x - dCx) * c + (y - dCy) * s;
        const double v = -(x - dCx) * s + (y - dCy) * c;
        return std::fabs(u) <= dHalfW && std::fabs(v) <= dHalfH;
    }
    // The bounding box of the rotated rectangle: left, top, right, bottom.
    void Box(double* box) const {
        const double ex = std::fabs(dHalfW * std::cos(dAngle)) + std::fabs(dHalfH * std::sin(dAngle));
        const double ey = std::fabs(dHalfW * std::sin(dAngle)) + std::fabs(dHalfH * std::cos(dAngle));
        box[0] = dCx - ex;
        box[1] = dCy - ey;
        box[2] = dCx + ex;
        box[3] = dCy + ey;
    }
};

// A dark, printed document on the light backing, R, G, B.
Bytes ScannedPage(long width, long height, const Document& doc) {
    Bytes out(static_cast<size_t>(width * height * 3));
    unsigned state = 17;
    for (long y = 0; y < height; ++y) {
        for (long x = 0; x < width; ++x) {
            state = state * 1103515245u + 12345u;
            const int noise = static_cast<int>((state >> 16) % 7) - 3;
            int v = 228 + noise; // the backing
            if (doc.Contains(static_cast<double>(x) + 0.5, static_cast<double>(y) + 0.5)) {
                v = ((x / 4 + y / 9) % 5 == 0 ? 20 : 80) + noise;
            }
            u8* p = &out[static_cast<size_t>((y * width + x) * 3)];
            p[0] = static_cast<u8>(v);
            p[1] = static_cast<u8>(v - 2);
            p[2] = static_cast<u8>(v + 3);
        }
    }
    return out;
}

TEST_P(CropPage, AutomaticCropFindsARotatedDocument) {
    struct Case {
        long lRes;
        long lWidth;
        long lHeight;
        bool bJpegIn;
    };
    const Case cases[] = {{100, 600, 500, false}, {100, 600, 500, true}, {200, 900, 760, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.lRes << " dpi" << (k.bJpegIn ? ", JPEG" : ""));
        const Document doc{k.lWidth * 0.47, k.lHeight * 0.55, k.lRes * 1.7, k.lRes * 1.2, 2.0 * M_PI / 180.0};
        double box[4];
        doc.Box(box);
        const Bytes page = ScannedPage(k.lWidth, k.lHeight, doc);
        CropCall c = RawPage(page, 24, 1, k.lWidth, k.lHeight, 3 * k.lWidth);
        c.lXRes = k.lRes;
        c.lYRes = k.lRes;
        c.lDoCrop = 1;
        if (k.bJpegIn) {
            imagelib_test::EncodeOptions options;
            options.quality = 95;
            options.densityUnit = 1;
            options.xDensity = static_cast<int>(k.lRes);
            options.yDensity = static_cast<int>(k.lRes);
            c.src = imagelib_test::LibjpegEncode(page, static_cast<int>(k.lWidth),
                                                 static_cast<int>(k.lHeight), options);
            c.bJpegIn = true;
        }
        const CropResult r = RunCrop(c);
        ASSERT_EQ(r.message, PT_MSG_OK);
        constexpr double kTolerance = 3.0;
        EXPECT_NEAR(r.lWidth, box[2] - box[0], 2 * kTolerance);
        EXPECT_NEAR(r.lHeight, box[3] - box[1], 2 * kTolerance);
        // The output is the page from the detected corner: find it near the
        // box (exactly for raw input, within the JPEG loss for JPEG input).
        double best = 256;
        for (long top = static_cast<long>(box[1] - kTolerance); top <= box[1] + kTolerance; ++top) {
            for (long left = static_cast<long>(box[0] - kTolerance); left <= box[0] + kTolerance; ++left) {
                if (top < 0 || left < 0 || top + r.lHeight > k.lHeight || left + r.lWidth > k.lWidth) {
                    continue;
                }
                Bytes region;
                for (long y = 0; y < r.lHeight; ++y) {
                    const auto from = page.begin() + ((top + y) * k.lWidth + left) * 3;
                    region.insert(region.end(), from, from + r.lStride);
                }
                best = std::min(best, codec_test::MeanDifference(region, r.out));
            }
        }
        EXPECT_LE(best, k.bJpegIn ? 3.0 : 0.0) << "the output is not the page near the document's corner";
    }
}

TEST_P(CropPage, PageWithoutAnInchOfDocumentIsNotCropped) {
    constexpr long kW = 300;
    constexpr long kH = 260;
    // At 100 dpi a document of 0.8 x 0.8 inches is shorter than the minimum.
    const Document doc{150, 130, 40, 40, 0.0};
    const Bytes page = ScannedPage(kW, kH, doc);
    CropCall c = RawPage(page, 24, 1, kW, kH, 3 * kW);
    c.lXRes = 100;
    c.lYRes = 100;
    c.lDoCrop = 1;
    const CropResult r = RunCrop(c);
    ASSERT_EQ(r.message, PT_MSG_OK);
    EXPECT_EQ(r.lWidth, kW);
    EXPECT_EQ(r.lHeight, kH);
    EXPECT_TRUE(r.out == page);
}

// ---- The source in the output buffer -------------------------------------------

TEST_P(CropPage, SourceInTheOutputBufferGivesTheSameResult) {
    constexpr long kW = 64;
    constexpr long kH = 150;
    const Bytes rgb = imagelib_test::TestPicture(kW, kH, 3, 9);
    CropCall raw = RawPage(rgb, 24, 1, kW, kH, 3 * kW);
    raw.lFixed = 1;
    raw.lTargetWidth = 50;
    raw.lTargetHeight = 170;
    raw.lTargetStride = 150;
    CropCall jpeg;
    jpeg.bJpegIn = true;
    jpeg.src = imagelib_test::LibjpegEncode(rgb, kW, kH, {});
    jpeg.lWidth = kW;
    jpeg.lHeight = kH;
    jpeg.bJpegOut = true;
    for (CropCall c : {raw, jpeg}) {
        const CropResult apart = RunCrop(c);
        ASSERT_EQ(apart.message, PT_MSG_OK);
        c.bSourceIsOutput = true;
        const CropResult shared = RunCrop(c);
        ASSERT_EQ(shared.message, PT_MSG_OK);
        EXPECT_EQ(shared.lWidth, apart.lWidth);
        EXPECT_EQ(shared.lHeight, apart.lHeight);
        EXPECT_TRUE(shared.out == apart.out);
    }
}

TEST_P(CropPage, LongRawPageInTheOutputBufferGoesThroughJpeg) {
    // 33 inches at 10 dpi: converted to JPEG (quality byte 44) instead of copied.
    constexpr long kW = 48;
    constexpr long kH = 330;
    const Bytes rgb = imagelib_test::TestPicture(kW, kH, 3, 12);
    CropCall c = RawPage(rgb, 24, 1, kW, kH, 3 * kW);
    c.lXRes = 10;
    c.lYRes = 10;
    c.bSourceIsOutput = true;
    const CropResult r = RunCrop(c);
    ASSERT_EQ(r.message, PT_MSG_OK);
    EXPECT_EQ(r.lWidth, kW);
    EXPECT_EQ(r.lHeight, kH);
    EXPECT_LT(codec_test::MeanDifference(r.out, rgb), 20.0);
    EXPECT_FALSE(r.out == rgb); // it went through JPEG
}

// ---- Refusals -------------------------------------------------------------------

TEST_P(CropPage, RefusedCalls) {
    const Bytes grey(400, 0x80);
    struct Case {
        const char* szName;
        void (*change)(CropCall*);
        long lMessage;
        long lStatus;
    };
    const Case cases[] = {
        {"JPEG size 0",
         [](CropCall* c) {
             c->bJpegIn = true;
             c->src.clear();
         },
         -4003, -1007},
        {"JPEG width 65536",
         [](CropCall* c) {
             c->bJpegIn = true;
             c->lWidth = 65536;
         },
         -4003, -1007},
        {"raw bits 16", [](CropCall* c) { c->lBits = 16; }, -4002, -1008},
        {"raw width 0", [](CropCall* c) { c->lWidth = 0; }, -4003, -1007},
        {"raw stride short", [](CropCall* c) { c->lStride = 19; }, -4003, -1007},
        {"fixed JPEG target too wide",
         [](CropCall* c) {
             c->bJpegOut = true;
             c->lFixed = 1;
             c->lTargetWidth = 65536;
             c->lTargetHeight = 10;
             c->lTargetStride = 1;
         },
         -4002, -1008},
        {"sampling code 4",
         [](CropCall* c) {
             c->bJpegOut = true;
             c->lQuality = 0x4F;
         },
         -4003, -1007},
        {"channel sequence 6", [](CropCall* c) { c->lDesSeq = 6; }, -4002, -1006},
        {"three bytes as X,R,G,B",
         [](CropCall* c) {
             c->lBits = 24;
             c->lSeq = 5;
             c->lWidth = 6;
         },
         -4002, -1006},
        {"JPEG output too wide",
         [](CropCall* c) {
             c->lWidth = 65536;
             c->lHeight = 1;
             c->lStride = 65536;
             c->src.resize(65536);
             c->bJpegOut = true;
         },
         -4002, -1007},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.szName);
        CropCall c = RawPage(grey, 8, 0, 20, 20, 20);
        k.change(&c);
        const CropResult r = RunCrop(c);
        EXPECT_EQ(r.message, k.lMessage);
        EXPECT_EQ(r.status, k.lStatus);
        EXPECT_EQ(r.ulJpegSize, 0u);
        EXPECT_EQ(r.lStride, 0);
    }
    // A sampling code of 4 is not looked at for raw output.
    CropCall c = RawPage(grey, 8, 0, 20, 20, 20);
    c.lQuality = 0x4F;
    EXPECT_EQ(RunCrop(c).message, PT_MSG_OK);
    // Threads and pointers.
    long status = 0;
    long w = 0;
    long h = 0;
    long stride = 0;
    unsigned long size = 0;
    void* des = nullptr;
    long pad[3] = {};
    void* src = const_cast<std::uint8_t*>(grey.data());
    EXPECT_EQ(JPGVUDezeCrop(0, 0, 0, 0, src, 0, 8, 0, 20, 20, 20, 300, 300, 0, 0, &des, &size, 0, pad, &w, &h,
                            &stride, &status),
              PT_MSG_BAD_VALUE);
    EXPECT_EQ(status, PT_STATUS_BAD_VALUE);
    EXPECT_EQ(JPGVUDezeCrop(1, 0, 0, 0, src, 0, 8, 0, 20, 20, 20, 300, 300, 0, 0, nullptr, &size, 0, pad, &w,
                            &h, &stride, &status),
              PT_MSG_BAD_VALUE);
    EXPECT_EQ(status, PT_STATUS_NULL_POINTER);
    EXPECT_EQ(JPGVUDezeCrop(1, 0, 1, 0, src, 0, 8, 0, 20, 20, 20, 300, 300, 0, 0, &des, &size, 0, nullptr, &w,
                            &h, &stride, &status),
              PT_MSG_BAD_VALUE);
    EXPECT_EQ(status, PT_STATUS_NULL_POINTER);
    EXPECT_EQ(des, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Codecs, CropPage, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "libjpeg" : "own"); });

} // namespace
