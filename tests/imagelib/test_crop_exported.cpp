// The exported crop functions with libjpeg-turbo beside the program: the
// scan engine's JPEG encoder protocol end to end (raw strips in compact
// mode, the JPEG page in one call, the job released), the call protocol and
// its refusals, pages in pieces, and the crop output paths.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "JPGPTJpegCrop.h"
#include "codec_test_util.h"
#include "crop_test_util.h"

namespace {

using crop_test::Bytes;
using crop_test::Cuts;
using crop_test::EnginePage;
using crop_test::EngineRecord;
using crop_test::Page;

class CropExported : public crop_test::CropJobs {
protected:
    codec_test::StartedLibrary library_;
};

TEST_F(CropExported, TheEncoderThreadsProtocol) {
    struct Case {
        long bits;
        unsigned char quality;
        long width;
        long height;
        long stripLines;
    } cases[] = {
        {24, 0x3A, 2480, 1690, 100}, // luma 2x2: two strips, 1,680 and 10 lines
        {24, 0x1A, 2482, 1680, 64},  // exactly one strip of the job
        {8, 0x0A, 2480, 1689, 1},    // one line a call
        {24, 0x3A, 2480, 3508, 100}, // A4 at 300 dpi
        {32, 0x1A, 640, 900, 64},    // X,R,G,B strips
        {24, 0x3A, 17, 9900, 100},   // 33 inches, narrow
        {8, 0x1A, 2480, 9900, 64},   // 33 inches
        {8, 0x3A, 2482, 15, 100},    // fewer lines than one strip call
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.bits << " bits, q 0x" << std::hex << int(c.quality) << std::dec << ", " << c.width
                     << " x " << c.height << " in strips of " << c.stripLines);
        const int components = c.bits == 8 ? 1 : 3;
        const Bytes rgb = codec_test::Page(static_cast<int>(c.width), static_cast<int>(c.height), components);
        const Bytes page = c.bits == 32 ? codec_test::ToLayout(rgb, 5, 4) : rgb;
        NIDATA ni = EngineRecord(c.bits, c.width, c.quality);
        const Page out = EnginePage(&ni, page, c.width, c.height, c.stripLines);
        ASSERT_EQ(out.message, 0);
        EXPECT_EQ(out.status, 0);
        EXPECT_EQ(out.lines, c.height);
        EXPECT_EQ(out.idAfterOutput, 0) << "the output call releases the job";
        EXPECT_EQ(out.releaseMessage, 0);
        EXPECT_EQ(+ni.OutImage.ImageWidth, static_cast<unsigned>(c.width));
        EXPECT_EQ(+ni.OutImage.ImageHeight, static_cast<unsigned>(c.height));
        EXPECT_EQ(ni.OutImage.OutMode & 0x80, 0x80);
        EXPECT_EQ(+ni.InImage.Line, static_cast<unsigned>(c.height));
        crop_test::ExpectDecodesLikeStrips(out.jpeg, rgb, components, c.width,
                                           Cuts(c.width, c.height, c.bits, c.quality), c.quality);
    }
}

// The record is not set up again between pages: after the output call it
// describes the gathered strips, which for packed 8- and 24-bit strips is
// what the thread set.
TEST_F(CropExported, OneRecordServesSeveralPages) {
    const long width = 300;
    NIDATA ni = EngineRecord(24, width, 0x3A);
    const NIDATA set = ni;
    for (int pageNumber = 0; pageNumber < 3; ++pageNumber) {
        SCOPED_TRACE(testing::Message() << "page " << pageNumber);
        const long height = 500 + 300 * pageNumber;
        const Bytes page =
            codec_test::Page(width, static_cast<int>(height), 3, static_cast<unsigned>(pageNumber));
        const Page out = EnginePage(&ni, page, width, height, 64);
        ASSERT_EQ(out.message, 0);
        EXPECT_EQ(out.idAfterOutput, 0);
        EXPECT_EQ(ni.InImage.ScanMode, set.InImage.ScanMode);
        EXPECT_EQ(ni.InImage.BitsPerPixel, set.InImage.BitsPerPixel);
        EXPECT_EQ(ni.InImage.SamplePerPixel, set.InImage.SamplePerPixel);
        EXPECT_EQ(+ni.InImage.BytesPerLine, +set.InImage.BytesPerLine);
        EXPECT_EQ(ni.OutImage.OutMode, set.OutImage.OutMode | 0x80);
        crop_test::ExpectDecodesLikeStrips(out.jpeg, page, 3, width, Cuts(width, height, 24, 0x3A), 0x3A);
    }
}

// A compact page of more than 65,520 lines comes in pieces, one image each,
// -1036 before the last.
TEST_F(CropExported, AVeryLongNarrowPageComesInPieces) {
    const long width = 17;
    const long height = 140000;
    const Bytes page = codec_test::Page(width, static_cast<int>(height), 1);
    NIDATA ni = EngineRecord(8, width, 0x1A);
    for (long y = 0; y < height; y += 4000) {
        Bytes strip = crop_test::StripOf(page, 8, width, y, 4000, width);
        ni.InImage.Line = 4000;
        long status = 1;
        ASSERT_EQ(JpegCrop(strip.data(), nullptr, &ni, nullptr, &status, 0, nullptr), 0);
    }
    const std::vector<long> cuts = Cuts(width, height, 8, 0x1A);
    ASSERT_EQ(cuts.size(), 3u) << "65,488 + 65,488 + 9,024 lines";
    long y = 0;
    for (size_t piece = 0; piece < cuts.size(); ++piece) {
        SCOPED_TRACE(testing::Message() << "piece " << piece);
        void* des = nullptr;
        unsigned long size = 0;
        long lines = 0;
        long status = 1;
        ASSERT_EQ(JpegCrop(nullptr, &des, &ni, &size, &status, 0, &lines), 0);
        EXPECT_EQ(status, piece + 1 < cuts.size() ? PT_STATUS_MORE_STRIPS : PT_STATUS_OK);
        EXPECT_EQ(lines, cuts[piece]);
        EXPECT_EQ(+ni.OutImage.ImageHeight, static_cast<unsigned>(height)) << "the page's height";
        EXPECT_EQ(ni.PTJPGImageId != 0, piece + 1 < cuts.size());
        const Bytes jpeg(static_cast<std::uint8_t*>(des), static_cast<std::uint8_t*>(des) + size);
        FreeMemory(des);
        const Bytes lines0(page.begin() + y * width, page.begin() + (y + lines) * width);
        crop_test::ExpectDecodesLikeStrips(jpeg, lines0, 1, width, {lines}, 0x1A);
        y += lines;
    }
}

// Raw strips gathered without compact mode and delivered raw: a short page
// comes whole, in the layout the record asks for.
TEST_F(CropExported, GatheredRawStripsComeOutWhole) {
    const long width = 50;
    const long height = 90;
    const Bytes rgb = codec_test::Page(width, height, 3);
    struct Case {
        const char* what;
        unsigned short outMode;
        long outBytes;
        long outSeq;
    } cases[] = {
        {"R,G,B kept", 4, 3, 1},
        {"into X,R,G,B", 16, 4, 5},
        {"into R,G,B,X", 8, 4, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NIDATA ni = codec_test::EncodeRecord(24, codec_test::kRGB, 0, width, 30, width * 3 + 2);
        ni.OutImage.OutMode = c.outMode;
        ni.OutImage.Color.Compression = 0;
        for (long y = 0; y < height; y += 30) {
            Bytes strip = crop_test::StripOf(rgb, 24, width, y, 30, width * 3 + 2);
            long status = 1;
            ASSERT_EQ(JpegCrop(strip.data(), nullptr, &ni, nullptr, &status, 0, nullptr), 0);
        }
        void* des = nullptr;
        unsigned long size = 7;
        long lines = 0;
        long status = 1;
        ASSERT_EQ(JpegCrop(nullptr, &des, &ni, &size, &status, 0, &lines), 0);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(size, 0u) << "no JPEG";
        EXPECT_EQ(lines, height);
        EXPECT_EQ(ni.PTJPGImageId, 0);
        const auto* p = static_cast<const std::uint8_t*>(des);
        const Bytes got(p, p + width * height * c.outBytes);
        FreeMemory(des);
        Bytes want = codec_test::ToLayout(rgb, c.outSeq, c.outBytes, 0);
        EXPECT_EQ(got, want);
    }
}

// A raw page in the output buffer itself, converted in one call: the
// conversion never overwrites pixels it has still to read.
TEST_F(CropExported, InPlaceConversionsOfOneCall) {
    const long width = 37;
    const long height = 11;
    const Bytes rgb = codec_test::Page(width, height, 3);
    struct Case {
        const char* what;
        long inBits;
        unsigned char inLayout;
        long inSeq;
        long inStride;
        unsigned short outMode;
        long outBits;
        long outSeq;
    } cases[] = {
        {"R,G,B kept as it is", 24, 4, 1, 37 * 3, 4, 24, 1},
        {"X,R,G,B into R,G,B (smaller)", 32, 16, 5, 37 * 4, 4, 24, 1},
        {"R,G,B into X,R,G,B (larger)", 24, 4, 1, 37 * 4, 16, 32, 5},
        {"padded R,G,B into R,G,B,X", 24, 4, 1, 37 * 3 + 9, 8, 32, 2},
        {"R,G,B,X into X,R,G,B", 32, 8, 2, 37 * 4, 16, 32, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes inPixels = codec_test::ToLayout(rgb, c.inSeq, c.inBits / 8, 0x77);
        const long bytes = std::max(c.inStride, width * c.outBits / 8) * height;
        Bytes buffer(static_cast<size_t>(bytes), 0xEE);
        for (long y = 0; y < height; ++y) {
            std::memcpy(&buffer[static_cast<size_t>(y * c.inStride)],
                        &inPixels[static_cast<size_t>(y * width * c.inBits / 8)],
                        static_cast<size_t>(width * c.inBits / 8));
        }
        NIDATA ni =
            codec_test::EncodeRecord(static_cast<int>(c.inBits), c.inLayout, 0, width, height, c.inStride);
        ni.OutImage.OutMode = c.outMode;
        ni.OutImage.Color.Compression = 0;
        void* des = buffer.data();
        long status = 1;
        long lines = 0;
        ASSERT_EQ(JpegCrop(buffer.data(), &des, &ni, nullptr, &status, 0, &lines), 0);
        EXPECT_EQ(des, buffer.data());
        EXPECT_EQ(lines, height);
        EXPECT_EQ(ni.PTJPGImageId, 0) << "the page was never gathered";
        const Bytes got(buffer.begin(), buffer.begin() + width * height * c.outBits / 8);
        EXPECT_EQ(got, codec_test::ToLayout(rgb, c.outSeq, c.outBits / 8, 0));
    }
}

// JPEG strips from outside in compact mode with JPEG output: the joined
// stream handed out unchanged.
TEST_F(CropExported, JpegStripsArePassedThrough) {
    const long width = 64;
    const Bytes page = codec_test::Page(width, 96, 3);
    NIDATA ni = codec_test::EncodeRecord(0, 0x80 | codec_test::kRGB, 0x1A, width, 0, 0);
    ni.OutImage.OutMode = 0x2004;
    for (long y = 0; y < 96; y += 32) {
        Bytes strip = crop_test::LibjpegStrip(page, 3, width, y, 32, 0x1A);
        ni.InImage.BitsPerPixel = 0; // found in the stream
        long status = 1;
        ASSERT_EQ(JpegCrop(strip.data(), nullptr, &ni, nullptr, &status, strip.size(), nullptr), 0);
        EXPECT_EQ(ni.InImage.BitsPerPixel, 24);
    }
    const unsigned char id = ni.PTJPGImageId;
    const Bytes joined = crop_test::ImagesOf(id).at(0).data;
    void* des = nullptr;
    unsigned long size = 0;
    long lines = 0;
    long status = 1;
    ASSERT_EQ(JpegCrop(nullptr, &des, &ni, &size, &status, 0, &lines), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(lines, 96);
    EXPECT_EQ(Bytes(static_cast<std::uint8_t*>(des), static_cast<std::uint8_t*>(des) + size), joined);
    FreeMemory(des);
    EXPECT_EQ(ni.PTJPGImageId, 0);
    crop_test::ExpectDecodesLikeStrips(joined, page, 3, width, {32, 32, 32}, 0x1A);

    // A first call that brings the whole JPEG page and asks for the output.
    const Bytes whole = crop_test::LibjpegStrip(page, 3, width, 0, 96, 0x1A);
    des = nullptr;
    ASSERT_EQ(
        JpegCrop(const_cast<std::uint8_t*>(whole.data()), &des, &ni, &size, &status, whole.size(), &lines),
        0);
    EXPECT_EQ(Bytes(static_cast<std::uint8_t*>(des), static_cast<std::uint8_t*>(des) + size), whole);
    FreeMemory(des);
    EXPECT_EQ(lines, 96);
    EXPECT_EQ(ni.PTJPGImageId, 0);
}

TEST_F(CropExported, CropOptionsOtherThanTheFixedSizeAreIgnoredAndRestored) {
    const long width = 20;
    const Bytes page = codec_test::Page(width, 10, 3);
    NIDATA ni = codec_test::EncodeRecord(24, codec_test::kRGB, 0, width, 10, width * 3);
    ni.OutImage.OutMode = 4;
    ni.OutImage.Color.Compression = 0;
    ni.AutoCrop = 1 | 128;
    ni.Rotate = 5;
    ni.EdgeCleanup = 3;
    void* des = nullptr;
    long status = 1;
    long lines = 0;
    Bytes src = page;
    ASSERT_EQ(JpegCrop(src.data(), &des, &ni, nullptr, &status, 0, &lines), 0);
    EXPECT_EQ(Bytes(static_cast<std::uint8_t*>(des), static_cast<std::uint8_t*>(des) + page.size()), page)
        << "no automatic crop, no rotation";
    FreeMemory(des);
    EXPECT_EQ(ni.AutoCrop, 1 | 128);
    EXPECT_EQ(ni.Rotate, 5);
    EXPECT_EQ(ni.EdgeCleanup, 3);
}

TEST_F(CropExported, CallsAndRefusalsOfTheProtocol) {
    const long width = 16;
    const Bytes page = codec_test::Page(width, 16, 3);
    long status = 1;
    // Both pointers null on a released record: nothing happens.
    NIDATA ni = EngineRecord(24, width, 0x1A);
    NIDATA before = ni;
    EXPECT_EQ(JpegCrop(nullptr, nullptr, &ni, nullptr, &status, 0, nullptr), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(std::memcmp(&ni, &before, sizeof ni), 0);
    // No record: the memory probe's codes, no job touched.
    EXPECT_EQ(JpegCrop(nullptr, nullptr, nullptr, nullptr, &status, 0, nullptr), 0);
    // The output of a record without a job: an id is taken, no image found,
    // the id released again.
    void* des = nullptr;
    unsigned long size = 0;
    long lines = 0;
    NIDATA raw = codec_test::EncodeRecord(24, codec_test::kRGB, 0, width, 16, width * 3);
    raw.OutImage.Gray.Compression = 0;
    raw.OutImage.Color.Compression = 0;
    EXPECT_EQ(JpegCrop(nullptr, &des, &raw, &size, &status, 0, &lines), PT_MSG_BAD_VALUE);
    EXPECT_EQ(status, PT_STATUS_BAD_VALUE);
    EXPECT_EQ(raw.PTJPGImageId, 0);
    EXPECT_EQ(des, nullptr);
    // JPEG output without a size pointer: refused, the job released.
    ni.InImage.Line = 16;
    Bytes strip = page;
    ASSERT_EQ(JpegCrop(strip.data(), nullptr, &ni, nullptr, &status, 0, nullptr), 0);
    ASSERT_NE(ni.PTJPGImageId, 0);
    EXPECT_EQ(JpegCrop(nullptr, &des, &ni, nullptr, &status, 0, &lines), PT_MSG_BAD_VALUE);
    EXPECT_EQ(status, PT_STATUS_NULL_POINTER);
    EXPECT_EQ(ni.PTJPGImageId, 0);
    // A failing strip releases the job; the next strip starts a new page.
    ASSERT_EQ(JpegCrop(strip.data(), nullptr, &ni, nullptr, &status, 0, nullptr), 0);
    ni.InImage.BitsPerPixel = 16;
    EXPECT_EQ(JpegCrop(strip.data(), nullptr, &ni, nullptr, &status, 0, nullptr), PT_MSG_UNSUPPORTED);
    EXPECT_EQ(status, PT_STATUS_UNSUPPORTED_MODE);
    EXPECT_EQ(ni.PTJPGImageId, 0);
    // An id left in a record after every job was reset (the library stopped
    // and started again) names no job: the next strip takes an id again, so
    // no other caller can be handed the same one.
    ni = EngineRecord(24, width, 0x1A);
    ni.InImage.Line = 16;
    ASSERT_EQ(JpegCrop(strip.data(), nullptr, &ni, nullptr, &status, 0, nullptr), 0);
    jpgPTReset(nullptr, 1);
    ASSERT_EQ(JpegCrop(strip.data(), nullptr, &ni, nullptr, &status, 0, nullptr), 0);
    EXPECT_EQ(jpgPTIdInUse(ni.PTJPGImageId), 1);
    unsigned char other = 0;
    ASSERT_EQ(jpgPTAssignedImageId(&other, nullptr), 0);
    EXPECT_NE(other, ni.PTJPGImageId);
    EXPECT_EQ(JpegCrop(nullptr, nullptr, &ni, nullptr, &status, 0, nullptr), 0);
    jpgPTReset(&other, 0);
}

// The continuous-scan forms: the same protocol, the request data checked.
TEST_F(CropExported, ContinuousFormsCheckTheirRequest) {
    const long width = 32;
    const Bytes page = codec_test::Page(width, 32, 3);
    const Bytes jpeg = crop_test::LibjpegStrip(page, 3, width, 0, 32, 0x1A);
    NIDATA ni = codec_test::EncodeRecord(0, 0x80 | codec_test::kRGB, 0x1A, width, 0, 0);
    ni.OutImage.OutMode = 0x2004;
    void* des = nullptr;
    unsigned long size = 0;
    long lines = 0;
    long status = 1;
    Bytes request(16, 1);
    EXPECT_EQ(JpegCropCont(const_cast<std::uint8_t*>(jpeg.data()), &des, &ni, &size, &status, jpeg.size(),
                           request.data(), 0, 5, &lines),
              PT_MSG_BAD_VALUE);
    EXPECT_EQ(status, PT_STATUS_BAD_VALUE);
    EXPECT_EQ(ni.PTJPGImageId, 0);
    std::uint32_t extra = 0xFFFFFFFF;
    ASSERT_EQ(JpegCropContEx(const_cast<std::uint8_t*>(jpeg.data()), &des, &ni, &extra, &size, &status,
                             jpeg.size(), request.data(), request.size(), 5, &lines),
              0);
    EXPECT_EQ(Bytes(static_cast<std::uint8_t*>(des), static_cast<std::uint8_t*>(des) + size), jpeg);
    FreeMemory(des);
    EXPECT_EQ(lines, 32);
    EXPECT_EQ(extra, 0u);
    EXPECT_EQ(ni.PTJPGImageId, 0);
}

// Raw images of more than 65,520 lines in all come out raw in pieces.
TEST_F(CropExported, RawPagesComeOutImageByImage) {
    const long width = 3;
    const long height = 70000;
    const Bytes page = codec_test::Page(width, static_cast<int>(height), 1);
    NIDATA ni = codec_test::EncodeRecord(8, codec_test::kGrey, 0, width, 10000, width);
    ni.OutImage.Gray.Compression = 0;
    ni.OutImage.OutMode = codec_test::kGrey; // not compact: the page stays raw
    ni.InImage.YRes = 4000;                  // 17.5 inches
    for (long y = 0; y < height; y += 10000) {
        Bytes strip = crop_test::StripOf(page, 8, width, y, 10000, width);
        long status = 1;
        ASSERT_EQ(JpegCrop(strip.data(), nullptr, &ni, nullptr, &status, 0, nullptr), 0);
    }
    Bytes got;
    std::vector<long> pieces;
    long status = PT_STATUS_MORE_STRIPS;
    while (status == PT_STATUS_MORE_STRIPS && pieces.size() < 5) {
        void* des = nullptr;
        unsigned long size = 0;
        long lines = 0;
        ASSERT_EQ(JpegCrop(nullptr, &des, &ni, &size, &status, 0, &lines), 0);
        pieces.push_back(lines);
        got.insert(got.end(), static_cast<std::uint8_t*>(des),
                   static_cast<std::uint8_t*>(des) + lines * width);
        FreeMemory(des);
    }
    EXPECT_EQ(pieces, (std::vector<long>{60000, 10000}));
    EXPECT_EQ(got, page);
    EXPECT_EQ(ni.PTJPGImageId, 0);
}

// The whole-page crop engine called directly on a raw R,G,B page: the
// oracle of the crop outputs that go through it.
Bytes EngineOutput(const Bytes& page, long width, long height, long yres, bool jpegOut, unsigned char quality,
                   long targetWidth, long targetHeight, const long* pad) {
    void* des = nullptr;
    unsigned long size = 0;
    const bool fixed = targetWidth > 0;
    long w = targetWidth;
    long h = targetHeight;
    long stride = fixed ? targetWidth * 3 : 0;
    long status = 1;
    EXPECT_EQ(JPGVUDezeCrop(1, 0, fixed ? 1 : 0, 0, const_cast<std::uint8_t*>(page.data()), 0, 24, 1, width,
                            height, width * 3, 300, yres, jpegOut ? 1 : 0, quality, &des, &size, 1,
                            const_cast<long*>(pad), &w, &h, &stride, &status),
              0);
    const size_t bytes = jpegOut ? size : static_cast<size_t>(w * h * 3);
    Bytes out(static_cast<std::uint8_t*>(des), static_cast<std::uint8_t*>(des) + bytes);
    FreeMemory(des);
    return out;
}

struct CropPage {
    long message = 1;
    long status = 1;
    long lines = 0;
    Bytes data;
    unsigned char idAfter = 255;
};

// The output call of a gathered job, or the one call with the source.
CropPage Output(void* src, NIDATA* ni) {
    CropPage out;
    void* des = nullptr;
    unsigned long size = 0;
    out.message = JpegCrop(src, &des, ni, &size, &out.status, 0, &out.lines);
    if (des != nullptr) {
        const size_t bytes = size != 0 ? size : static_cast<size_t>(out.lines) * ni->OutImage.ImageWidth * 3;
        out.data.assign(static_cast<std::uint8_t*>(des), static_cast<std::uint8_t*>(des) + bytes);
        FreeMemory(des);
    }
    out.idAfter = ni->PTJPGImageId;
    return out;
}

NIDATA ColourRecord(long width, long lines, long yres, bool jpegOut) {
    NIDATA ni = codec_test::EncodeRecord(24, codec_test::kRGB, 0x1A, width, lines, width * 3);
    ni.OutImage.OutMode = codec_test::kRGB;
    ni.OutImage.Color.Compression = jpegOut ? 2 : 0;
    ni.InImage.YRes = static_cast<unsigned short>(yres);
    ni.OutImage.Color.PadValue[0] = 10;
    ni.OutImage.Color.PadValue[1] = 200;
    ni.OutImage.Color.PadValue[2] = 30;
    return ni;
}

// The crop outputs that go through a crop engine: a raw page made JPEG in
// one call, a fixed size in one call (the page is gathered first), a fixed
// size on a JPEG job of two images (decoded whole, one call), a fixed target
// of 50 inches on a page of one image (gathered again, delivered by the
// strip-wise engine).
TEST_F(CropExported, OutputsThroughTheCropEngines) {
    const long width = 300;
    const long pad[3] = {10, 200, 30};
    {
        SCOPED_TRACE("raw page to JPEG in one call");
        Bytes page = codec_test::Page(width, 700, 3);
        NIDATA ni = ColourRecord(width, 700, 300, true);
        const CropPage out = Output(page.data(), &ni);
        ASSERT_EQ(out.message, 0);
        EXPECT_EQ(out.lines, 700);
        EXPECT_EQ(out.idAfter, 0);
        EXPECT_EQ(ni.OutImage.OutMode & 0x80, 0x80);
        crop_test::ExpectDecodesLikeStrips(out.data, page, 3, width, crop_test::Chunks(700), 0x1A);
    }
    {
        SCOPED_TRACE("fixed size in one call");
        Bytes page = codec_test::Page(width, 700, 3);
        NIDATA ni = ColourRecord(width, 700, 300, true);
        ni.AutoCrop = 4;
        ni.OutImage.ImageWidth = 250;
        ni.OutImage.ImageHeight = 800;
        const CropPage out = Output(page.data(), &ni);
        ASSERT_EQ(out.message, 0);
        EXPECT_EQ(out.status, 0);
        EXPECT_EQ(out.lines, 800);
        EXPECT_EQ(out.idAfter, 0);
        EXPECT_EQ(out.data, EngineOutput(page, width, 700, 300, true, 0x1A, 250, 800, pad));
    }
    {
        SCOPED_TRACE("fixed size on a JPEG job of two images");
        const Bytes page = codec_test::Page(width, 3000, 3);
        NIDATA ni = codec_test::EncodeRecord(0, 0x80 | codec_test::kRGB, 0x1A, width, 0, 0);
        ni.OutImage.OutMode = 0x2004;
        ni.OutImage.Color.PadValue[0] = 10;
        ni.OutImage.Color.PadValue[1] = 200;
        ni.OutImage.Color.PadValue[2] = 30;
        const std::vector<long> heights = {1000, 2000};
        long y = 0;
        for (long h : heights) {
            Bytes strip = crop_test::LibjpegStrip(page, 3, width, y, h, 0x1A);
            long status = 1;
            ASSERT_EQ(JpegCrop(strip.data(), nullptr, &ni, nullptr, &status, strip.size(), nullptr), 0);
            y += h;
        }
        ASSERT_EQ(crop_test::ImagesOf(ni.PTJPGImageId).size(), 2u);
        Bytes decoded;
        for (const crop_test::Image& image : crop_test::ImagesOf(ni.PTJPGImageId)) {
            const codec_test::Decoded d = codec_test::DecodeExported(image.data, 0);
            decoded.insert(decoded.end(), d.pixels.begin(), d.pixels.end());
        }
        ni.AutoCrop = 4;
        ni.OutImage.ImageWidth = 320;
        ni.OutImage.ImageHeight = 2500;
        const CropPage out = Output(nullptr, &ni);
        ASSERT_EQ(out.message, 0);
        EXPECT_EQ(out.status, 0) << "in one call";
        EXPECT_EQ(out.lines, 2500);
        EXPECT_EQ(out.idAfter, 0);
        EXPECT_EQ(out.data, EngineOutput(decoded, width, 3000, 300, true, 0x1A, 320, 2500, pad));
    }
    {
        SCOPED_TRACE("a fixed target of 50 inches");
        Bytes page = codec_test::Page(width, 1000, 3);
        NIDATA ni = ColourRecord(width, 1000, 100, true);
        long status = 1;
        ASSERT_EQ(JpegCrop(page.data(), nullptr, &ni, nullptr, &status, 0, nullptr), 0);
        ni.AutoCrop = 4;
        ni.OutImage.ImageWidth = width;
        ni.OutImage.ImageHeight = 5000;
        const CropPage out = Output(nullptr, &ni);
        ASSERT_EQ(out.message, 0);
        EXPECT_EQ(out.status, 0);
        EXPECT_EQ(out.lines, 5000);
        EXPECT_EQ(out.idAfter, 0);
        EXPECT_EQ(
            imagelib_test::LibjpegDecode(out.data).pixels,
            imagelib_test::LibjpegDecode(EngineOutput(page, width, 1000, 100, true, 0x1A, width, 5000, pad))
                .pixels);
    }
}

// A fixed target of 2^31 lines or columns or more is refused before any
// work, with nothing handed out, and the job is released.
TEST_F(CropExported, FixedTargetsBeyondSignedCountsAreRefused) {
    const long width = 300;
    struct Case {
        unsigned targetWidth;
        unsigned targetHeight;
        bool jpegOut;
    } cases[] = {
        {250, 0x80000000u, true},
        {0x80000000u, 800, true},
        {250, 0xFFFFFFFFu, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.targetWidth << " x " << c.targetHeight << ", JPEG "
                                        << c.jpegOut);
        Bytes page = codec_test::Page(width, 700, 3);
        NIDATA ni = ColourRecord(width, 700, 300, c.jpegOut);
        long status = 1;
        ASSERT_EQ(JpegCrop(page.data(), nullptr, &ni, nullptr, &status, 0, nullptr), 0);
        ASSERT_NE(ni.PTJPGImageId, 0);
        ni.AutoCrop = 4;
        ni.OutImage.ImageWidth = c.targetWidth;
        ni.OutImage.ImageHeight = c.targetHeight;
        const CropPage out = Output(nullptr, &ni);
        EXPECT_EQ(out.message, PT_MSG_BAD_VALUE);
        EXPECT_EQ(out.status, PT_STATUS_BAD_VALUE);
        EXPECT_EQ(out.lines, 0);
        EXPECT_TRUE(out.data.empty());
        EXPECT_EQ(out.idAfter, 0);
    }
}

// libjpeg-turbo only warns about a short image and makes up its lines; the
// crop output fails its piece as the own codec does.
TEST_F(CropExported, ShortLastImageFailsItsPiece) {
    ASSERT_EQ(jpgPTIsLibJPEGLoaded(), 1);
    crop_test::ExpectShortLastImageFailsItsPiece();
}

// Compact raw strips delivered raw: held as JPEG strips at the job's own
// quality, decoded by the engine.
TEST_F(CropExported, CompactStripsDeliveredRaw) {
    const long width = 400;
    const long height = 900;
    const Bytes page = codec_test::Page(width, height, 3);
    NIDATA ni = EngineRecord(24, width, 0x1A);
    ni.OutImage.Color.Compression = 0;
    ni.OutImage.OutMode = 0x2000 | codec_test::kRGB;
    for (long y = 0; y < height; y += 100) {
        Bytes strip = crop_test::StripOf(page, 24, width, y, 100, width * 3);
        ni.InImage.Line = 100;
        long status = 1;
        ASSERT_EQ(JpegCrop(strip.data(), nullptr, &ni, nullptr, &status, 0, nullptr), 0);
    }
    const CropPage out = Output(nullptr, &ni);
    ASSERT_EQ(out.message, 0);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.lines, height);
    EXPECT_EQ(out.idAfter, 0);
    // The job's strips, decoded as the library decodes (libjpeg-turbo's
    // defaults).
    Bytes expected;
    long y = 0;
    for (long h : Cuts(width, height, 24, JPG_CROP_RAW_OUT_QUALITY)) {
        const imagelib_test::RefImage ref = imagelib_test::LibjpegDecode(
            crop_test::LibjpegStrip(page, 3, width, y, h, JPG_CROP_RAW_OUT_QUALITY),
            imagelib_test::kDefaultDecode);
        expected.insert(expected.end(), ref.pixels.begin(), ref.pixels.end());
        y += h;
    }
    EXPECT_EQ(out.data, expected);
    EXPECT_LT(codec_test::MeanDifference(out.data, page), 3.0);
}

TEST_F(CropExported, UnsupportedRawLayoutIsRefused) {
    Bytes page = codec_test::Page(16, 16, 3);
    NIDATA ni = ColourRecord(16, 16, 300, false);
    ni.InImage.ScanMode = 1;
    const CropPage out = Output(page.data(), &ni);
    EXPECT_EQ(out.message, PT_MSG_UNSUPPORTED);
    EXPECT_EQ(out.status, PT_STATUS_UNSUPPORTED_MODE);
    EXPECT_EQ(out.idAfter, 0);
}

// The last strip may come with the output pointer: the page is the whole
// gathered page, also after the job moved to another id when it reached 32
// inches.
TEST_F(CropExported, TheLastStripBringsThePage) {
    const long width = 64;
    const long height = 500;
    const Bytes page = codec_test::Page(width, height, 1);
    NIDATA ni = codec_test::EncodeRecord(8, codec_test::kGrey, 0x1A, width, 100, width);
    ni.OutImage.OutMode = codec_test::kGrey; // not compact
    ni.InImage.YRes = 10;                    // 32 inches are 320 lines
    unsigned char other = 0;
    ASSERT_EQ(jpgPTAssignedImageId(&other, nullptr), 0);
    Bytes strip = crop_test::StripOf(page, 8, width, 0, 100, width);
    long status = 1;
    ASSERT_EQ(JpegCrop(strip.data(), nullptr, &ni, nullptr, &status, 0, nullptr), 0);
    const unsigned char first = ni.PTJPGImageId;
    jpgPTReset(&other, 0); // the turn into JPEG strips finds a lower id free
    for (long y = 100; y < height - 100; y += 100) {
        strip = crop_test::StripOf(page, 8, width, y, 100, width);
        ASSERT_EQ(JpegCrop(strip.data(), nullptr, &ni, nullptr, &status, 0, nullptr), 0);
    }
    EXPECT_NE(ni.PTJPGImageId, first) << "the job moved";
    strip = crop_test::StripOf(page, 8, width, height - 100, 100, width);
    void* des = nullptr;
    unsigned long size = 0;
    long lines = 0;
    ASSERT_EQ(JpegCrop(strip.data(), &des, &ni, &size, &status, 0, &lines), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(lines, height) << "the gathered page, not the last strip alone";
    const Bytes jpeg(static_cast<std::uint8_t*>(des), static_cast<std::uint8_t*>(des) + size);
    FreeMemory(des);
    EXPECT_EQ(ni.PTJPGImageId, 0);
    crop_test::ExpectDecodesLikeStrips(jpeg, page, 1, width, {height}, 0x1A);
}

} // namespace
