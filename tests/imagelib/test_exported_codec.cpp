// The exported encode and decode functions with libjpeg-turbo beside the
// program: the record's fields in and out, the area of the source, every
// pixel layout, the strip protocol, refusals, EXIF texts, which codec carries
// a page, and that no image id stays in use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "codec_test_util.h"
#include "imagelib_test_util.h"
#include "own_decoder_util.h"

namespace {

using codec_test::Bytes;
using codec_test::Decoded;
using codec_test::DecodeExported;
using codec_test::Encoded;
using codec_test::EncodeExported;
using codec_test::EncodeRecord;
using codec_test::IdsInUse;
using codec_test::kGrey;
using codec_test::kRGB;
using codec_test::kRGBX;
using codec_test::kXRGB;

class ImagelibExported : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(jpgDoRunLibJPEG(0), 1); }
    void TearDown() override { EXPECT_EQ(IdsInUse(), 0) << "an image id stayed in use"; }

    codec_test::StartedLibrary library_;
};

TEST_F(ImagelibExported, ColourPageThroughLibjpeg) {
    const long width = 64, height = 40;
    const Bytes rgb = codec_test::Page(width, height, 3);
    NIDATA ni = EncodeRecord(24, kRGB, 0x1A, width, height, 3 * width);
    ni.OutImage.OutMode = 0x2004;
    const Encoded e = EncodeExported(rgb, ni);
    ASSERT_EQ(e.message, 0);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(+e.ni.OutImage.OutMode, 0x2084);
    EXPECT_EQ(+e.ni.OutImage.ImageWidth, 64u);
    EXPECT_EQ(+e.ni.OutImage.ImageHeight, 40u);
    EXPECT_FALSE(codec_test::WrittenByOwnEncoder(e.jpeg));
    EXPECT_EQ(e.jpeg, codec_test::LibjpegFile(rgb, 3, 72, 1, 1, width, height));
}

// The area starts StartY lines and (StartX x bits + 7) / 8 bytes into the
// source: 10 and 2 on a 24-bit source are 2 lines and 30 bytes.
TEST_F(ImagelibExported, AreaInsideTheSource) {
    const long width = 40, height = 30, stride = 3 * 64;
    const Bytes source = codec_test::Page(64, 40, 3);
    Bytes area;
    for (long y = 0; y < height; ++y) {
        const auto line = source.begin() + (y + 2) * stride + 30;
        area.insert(area.end(), line, line + 3 * width);
    }
    NIDATA ni = EncodeRecord(24, kRGB, 0x1A, width, height, stride);
    ni.InImage.StartX = 10;
    ni.InImage.StartY = 2;
    const Encoded e = EncodeExported(source, ni);
    ASSERT_EQ(e.message, 0);
    EXPECT_EQ(e.jpeg, EncodeExported(area, EncodeRecord(24, kRGB, 0x1A, width, height, 3 * width)).jpeg);
    // A stride below the line's bytes is taken as the line's bytes.
    EXPECT_EQ(EncodeExported(area, EncodeRecord(24, kRGB, 0x1A, width, height, 5)).jpeg, e.jpeg);
}

// 32-bit pixels of every layout code, R,G,B among them, give the file of the
// 24-bit R, G, B page.
TEST_F(ImagelibExported, FourBytePixelsOfEveryLayout) {
    const long width = 33, height = 20;
    const Bytes rgb = codec_test::Page(width, height, 3);
    const Bytes expected = EncodeExported(rgb, EncodeRecord(24, kRGB, 0x3A, width, height, 3 * width)).jpeg;
    ASSERT_FALSE(expected.empty());
    struct Case {
        unsigned char layout;
        long seq;
    } cases[] = {{kRGBX, 2}, {kXRGB, 5}, {kRGB, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "layout " << static_cast<int>(c.layout));
        const Encoded e = EncodeExported(codec_test::ToLayout(rgb, c.seq, 4),
                                         EncodeRecord(32, c.layout, 0x3A, width, height, 4 * width));
        ASSERT_EQ(e.message, 0);
        EXPECT_EQ(e.jpeg, expected);
        EXPECT_EQ(+e.ni.OutImage.OutMode & 0xFF, (c.layout | 0x80));
    }
}

TEST_F(ImagelibExported, EncoderRefusals) {
    const Bytes grey = codec_test::Page(16, 16, 1);
    const NIDATA good = EncodeRecord(8, kGrey, 0x1A, 16, 16, 16);
    struct Case {
        const char* what;
        bool src, des, record, size;
        void (*change)(NIDATA*);
        long message, status;
    } cases[] = {
        {"no record", true, true, false, true, nullptr, -4003, -1013},
        {"no size", true, true, true, false, nullptr, -4003, -1013},
        {"no source", false, true, true, true, nullptr, -4007, -1018},
        {"no destination", true, false, true, true, nullptr, -4007, -1018},
        {"layout code 1", true, true, true, true, [](NIDATA* n) { n->InImage.ScanMode = 0x81; }, -4003,
         -1006},
        {"grey without JPEG compression", true, true, true, true,
         [](NIDATA* n) { n->OutImage.Gray.Compression = 1; }, -4003, -1006},
        {"colour without JPEG compression", true, true, true, true,
         [](NIDATA* n) {
             n->InImage.BitsPerPixel = 24;
             n->OutImage.Color.Compression = 0;
         },
         -4003, -1006},
        {"16 bits", true, true, true, true, [](NIDATA* n) { n->InImage.BitsPerPixel = 16; }, -4002, -1014},
        {"no lines", true, true, true, true, [](NIDATA* n) { n->InImage.Line = 0; }, -4003, -1007},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        imagelib_test::Accounting accounting;
        NIDATA ni = good;
        if (c.change != nullptr) {
            c.change(&ni);
        }
        void* des = nullptr;
        unsigned long size = 77;
        long status = 0;
        EXPECT_EQ(JpegEncoder(c.src ? const_cast<std::uint8_t*>(grey.data()) : nullptr,
                              c.des ? &des : nullptr, c.record ? &ni : nullptr, c.size ? &size : nullptr,
                              &status),
                  c.message);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(des, nullptr);
        EXPECT_EQ(+ni.OutImage.OutMode, +good.OutImage.OutMode) << "the record is not written";
        EXPECT_EQ(MemoryUsage_Current(), 0u);
    }
}

TEST_F(ImagelibExported, EncoderResetReportsTheSizeGiven) {
    NIDATA ni = EncodeRecord(8, kGrey, 0x1A, 16, 16, 16);
    unsigned long size = 0;
    long status = 0;
    EXPECT_EQ(JpegEncoder(nullptr, nullptr, &ni, &size, &status), -4000);
    EXPECT_EQ(status, -1015);
    size = 1234;
    EXPECT_EQ(JpegEncoder(nullptr, nullptr, &ni, &size, &status), 0);
    EXPECT_EQ(status, 0);
}

// The scan engine's protocol: a 1000-line JPEG in strips of 64 lines takes
// 16 calls, the last delivers 40 lines and leaves the id 0; the lines equal
// a whole decode and libjpeg-turbo's own.
TEST_F(ImagelibExported, StripsEqualTheWholeImage) {
    const long width = 48, height = 1000;
    for (int components : {1, 3}) {
        SCOPED_TRACE(testing::Message() << components << " components");
        const Bytes jpeg = codec_test::LibjpegFile(codec_test::Page(width, height, components), components,
                                                   80, 2, 2, width, height);
        const Decoded strips = DecodeExported(jpeg, 64);
        ASSERT_EQ(strips.message, 0);
        EXPECT_EQ(strips.calls, 16);
        EXPECT_EQ(strips.idAfter, 0);
        EXPECT_EQ(+strips.ni.InImage.Line, 1000u);
        EXPECT_EQ(+strips.ni.InImage.Pixel, 48u);
        EXPECT_EQ(+strips.ni.OutImage.ImageHeight, 1000u);
        EXPECT_EQ(+strips.ni.InImage.BytesPerLine, static_cast<unsigned>(components * width));
        EXPECT_EQ(strips.ni.InImage.BitsPerPixel, 8 * components);
        EXPECT_EQ(strips.ni.InImage.SamplePerPixel, components);
        EXPECT_EQ(strips.ni.InImage.ScanMode, components == 1 ? 2 : 4);
        EXPECT_EQ(+strips.ni.InImage.XRes, 300);
        EXPECT_EQ(+strips.ni.InImage.YRes, 200);
        const Decoded whole = DecodeExported(jpeg, 0);
        ASSERT_EQ(whole.message, 0);
        EXPECT_EQ(whole.calls, 1);
        EXPECT_EQ(strips.pixels, whole.pixels);
        EXPECT_EQ(whole.pixels, imagelib_test::LibjpegDecode(jpeg, imagelib_test::kDefaultDecode).pixels);
    }
}

TEST_F(ImagelibExported, DecoderLayouts) {
    const long width = 20, height = 18;
    const Bytes jpeg =
        codec_test::LibjpegFile(codec_test::Page(width, height, 3), 3, 80, 2, 1, width, height);
    const Bytes rgb = imagelib_test::LibjpegDecode(jpeg, imagelib_test::kDefaultDecode).pixels;
    struct Case {
        unsigned short outMode;
        long seq, bytes;
        unsigned char scanMode;
    } cases[] = {{0, 1, 3, 4}, {4, 1, 3, 4}, {8, 2, 4, 8}, {16, 5, 4, 16}, {0x2010, 5, 4, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "OutMode " << c.outMode);
        const Decoded d = DecodeExported(jpeg, 16, c.outMode);
        ASSERT_EQ(d.message, 0);
        EXPECT_EQ(d.ni.InImage.ScanMode, c.scanMode);
        EXPECT_EQ(d.ni.InImage.SamplePerPixel, c.bytes);
        EXPECT_EQ(d.ni.InImage.BitsPerPixel, 8 * c.bytes);
        EXPECT_EQ(d.pixels, codec_test::ToLayout(rgb, c.seq, c.bytes, 0));
    }
}

TEST_F(ImagelibExported, DecoderRefusals) {
    const Bytes jpeg = codec_test::LibjpegFile(codec_test::Page(16, 16, 1), 1, 80, 1, 1, 16, 16);
    struct Case {
        const char* what;
        bool src, des, record, size;
        unsigned posY, lines;
        unsigned long jpegSize;
        long message, status;
    } cases[] = {
        {"no record", true, true, false, true, 0, 0, jpeg.size(), -4003, -1013},
        {"no size", true, true, true, false, 0, 0, jpeg.size(), -4003, -1013},
        {"strips of 20 lines", true, true, true, true, 0, 20, jpeg.size(), -4003, -1007},
        {"a strip position without strip lines", true, true, true, true, 16, 0, jpeg.size(), -4003, -1007},
        {"size 0", true, true, true, true, 0, 16, 0, -4007, -1018},
        {"no source", false, true, true, true, 0, 16, jpeg.size(), -4007, -1018},
        {"not a JPEG", true, true, true, true, 0, 16, 40, -4005, -1007},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        imagelib_test::Accounting accounting;
        NIDATA ni = codec_test::DecodeRecord(c.lines);
        ni.Jpeg.JPEGPosY = static_cast<unsigned short>(c.posY);
        void* des = nullptr;
        unsigned long size = c.jpegSize;
        long status = 0;
        Bytes data = std::string(c.what) == "not a JPEG" ? Bytes(40, 0x11) : jpeg;
        EXPECT_EQ(JpegDecoder(c.src ? data.data() : nullptr, c.des ? &des : nullptr, c.record ? &ni : nullptr,
                              c.size ? &size : nullptr, &status),
                  c.message);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(des, nullptr);
        EXPECT_EQ(+ni.InImage.Pixel, 0u) << "the record is not written";
        EXPECT_EQ(MemoryUsage_Current(), 0u);
    }
}

// The JPEG with its frame header claiming another size.
Bytes WithFrameSize(Bytes jpeg, unsigned width, unsigned height) {
    for (size_t i = 0; i + 9 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<std::uint8_t>(height);
            jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<std::uint8_t>(width);
            return jpeg;
        }
    }
    ADD_FAILURE() << "no frame header";
    return jpeg;
}

// A frame larger than its data can hold (every block takes 2 bits at the
// least) is refused as damaged by both codecs before a page is allocated,
// whole or in strips; a flat page, whose data is as small as it gets,
// decodes.
TEST_F(ImagelibExported, FrameLargerThanItsDataIsRefused) {
    const Bytes small = codec_test::LibjpegFile(codec_test::Page(16, 16, 3), 3, 80, 2, 2, 16, 16);
    for (unsigned side : {1000u, 4000u}) {
        const Bytes claimed = WithFrameSize(small, side, side);
        for (unsigned strip : {0u, 64u}) {
            SCOPED_TRACE(testing::Message() << side << " x " << side << " in strips of " << strip);
            imagelib_test::Accounting accounting;
            const Decoded d = DecodeExported(claimed, strip);
            EXPECT_EQ(d.message, -4005);
            EXPECT_EQ(d.status, -1007);
            EXPECT_EQ(d.calls, 1);
            EXPECT_TRUE(d.pixels.empty());
            EXPECT_EQ(d.idAfter, 0);
            EXPECT_EQ(MemoryUsage_Current(), 0u);
        }
    }
    const long side = 2000;
    const Bytes flat = codec_test::LibjpegFile(Bytes(side * side, 128), 1, 80, 1, 1, side, side);
    const Decoded d = DecodeExported(flat, 0);
    ASSERT_EQ(d.message, 0);
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.pixels, Bytes(side * side, 128));
}

// Without an output buffer only the description is written; nothing is
// allocated for the caller.
TEST_F(ImagelibExported, DescriptionOnly) {
    imagelib_test::Accounting accounting;
    const Bytes jpeg = codec_test::LibjpegFile(codec_test::Page(50, 30, 3), 3, 80, 2, 2, 50, 30);
    NIDATA ni = codec_test::DecodeRecord(16);
    unsigned long size = jpeg.size();
    long status = 1;
    EXPECT_EQ(JpegDecoder(const_cast<std::uint8_t*>(jpeg.data()), nullptr, &ni, &size, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(+ni.InImage.Pixel, 50u);
    EXPECT_EQ(+ni.InImage.Line, 30u);
    EXPECT_EQ(ni.InImage.BitsPerPixel, 24);
    EXPECT_EQ(+ni.InImage.BytesPerLine, 150u);
    EXPECT_EQ(ni.InImage.ScanMode, 4);
    EXPECT_EQ(+ni.InImage.XRes, 300);
    EXPECT_EQ(ni.PTJPGImageId, 0);
    EXPECT_EQ(MemoryUsage_Current(), 0u);
}

TEST_F(ImagelibExported, ExifTextsRoundTrip) {
    const long width = 40, height = 24;
    const Bytes rgb = codec_test::Page(width, height, 3);
    EXIFIMAGEINFO info;
    std::memset(&info, 0, sizeof info);
    std::strcpy(info.Software, "tldrv scan 1.0");
    // The libjpeg-turbo result is exactly the JPEG; the segment needs room.
    const Encoded e = EncodeExported(rgb, EncodeRecord(24, kRGB, 0x1A, width, height, 3 * width), &info);
    ASSERT_EQ(e.message, 0);
    const Bytes plain = EncodeExported(rgb, EncodeRecord(24, kRGB, 0x1A, width, height, 3 * width)).jpeg;
    EXPECT_GT(e.jpeg.size(), plain.size());
    EXIFIMAGEINFO back;
    std::memset(&back, 0x55, sizeof back);
    NIDATA ni = codec_test::DecodeRecord(0);
    void* des = nullptr;
    unsigned long size = e.jpeg.size();
    long status = 0;
    ASSERT_EQ(JpegDecoderEXIF(const_cast<std::uint8_t*>(e.jpeg.data()), &des, &ni, &back, &size, &status), 0);
    EXPECT_STREQ(back.Software, "tldrv scan 1.0");
    EXPECT_EQ(std::string(back.Software + 15, back.Software + 256), std::string(241, '\0'));
    EXPECT_EQ(std::string(back.Artist, back.Artist + 256), std::string(256, '\0'));
    // The pixels are those of the file without the segment.
    const Decoded d = DecodeExported(plain, 0);
    EXPECT_EQ(Bytes(static_cast<std::uint8_t*>(des), static_cast<std::uint8_t*>(des) + d.pixels.size()),
              d.pixels);
    FreeMemory(des);

    // Into a caller's buffer with room for the segment.
    Bytes room(plain.size() + 2000, 0);
    void* mine = room.data();
    NIDATA rec = EncodeRecord(24, kRGB, 0x1A, width, height, 3 * width);
    unsigned long written = 0;
    ASSERT_EQ(JpegEncoderEXIF(const_cast<std::uint8_t*>(rgb.data()), &mine, &rec, &info, &written, &status),
              0);
    EXPECT_EQ(mine, room.data());
    EXPECT_EQ(Bytes(room.begin(), room.begin() + static_cast<long>(written)), e.jpeg);
}

// A page begun by libjpeg-turbo goes on with it even when libjpeg-turbo is
// switched off in between (the switch is for the process: the check runs in
// a child).
TEST_F(ImagelibExported, PageStaysWithLibjpeg) {
    const long width = 32, height = 80;
    const Bytes jpeg =
        codec_test::LibjpegFile(codec_test::Page(width, height, 3), 3, 80, 2, 2, width, height);
    const Bytes expected = DecodeExported(jpeg, 0).pixels;
    EXPECT_EXIT(
        {
            Bytes copy = jpeg;
            NIDATA ni = codec_test::DecodeRecord(32);
            Bytes lines;
            for (unsigned y = 0; y < height; y += 32) {
                if (codec_test::DecodeStripAt(copy, &ni, y, height, 3 * width, &lines) != 0) {
                    std::exit(2);
                }
                if (y == 0) {
                    jpgDoRunLibJPEG(1);
                }
            }
            std::exit(lines == expected && ni.PTJPGImageId == 0 && IdsInUse() == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// With ids 1 to 8 taken the bridge refuses the page, which the own codec
// then begins; it stays with the own codec when ids come free again.
TEST_F(ImagelibExported, PageStaysWithTheOwnCodec) {
    const long width = 40, height = 70;
    const Bytes jpeg =
        codec_test::LibjpegFile(codec_test::Page(width, height, 3), 3, 80, 2, 2, width, height);
    int held[8] = {};
    for (int& id : held) {
        ASSERT_EQ(jpgAssignImageId(&id), 1);
    }
    Bytes copy = jpeg;
    NIDATA ni = codec_test::DecodeRecord(32);
    Bytes lines;
    for (unsigned y = 0; y < height; y += 32) {
        ASSERT_EQ(codec_test::DecodeStripAt(copy, &ni, y, height, 3 * width, &lines), 0) << y;
        if (y == 0) {
            EXPECT_GT(ni.PTJPGImageId, 8);
            EXPECT_EQ(jpgLibJPEGCoderType(ni.PTJPGImageId), 0) << "an own-codec id";
            for (int& id : held) {
                PTJPGResetJpeg(&id);
            }
        }
    }
    EXPECT_EQ(ni.PTJPGImageId, 0);
    EXPECT_EQ(lines, imagelib_test::Packed(imagelib_test::DecodeOwn(jpeg, 24, 1, 0)));
}

// A failure in the middle of a page is reported (the own codec cannot go on
// with a page it did not begin) and releases the id.
TEST_F(ImagelibExported, FailureInTheMiddleOfAPage) {
    const long width = 32, height = 64;
    const Bytes jpeg =
        codec_test::LibjpegFile(codec_test::Page(width, height, 1), 1, 80, 1, 1, width, height);
    struct Case {
        const char* what;
        unsigned secondPosY;
        unsigned long secondSize;
        long message, status;
    } cases[] = {
        {"a strip skipped", 32, jpeg.size(), -4003, -1007},
        {"another JPEG size", 16, jpeg.size() - 1, -4005, -1015},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NIDATA ni = codec_test::DecodeRecord(16);
        unsigned long size = jpeg.size();
        long status = 0;
        void* des = nullptr;
        ASSERT_EQ(JpegDecoder(const_cast<std::uint8_t*>(jpeg.data()), &des, &ni, &size, &status), 0);
        FreeMemory(des);
        des = nullptr;
        ni.Jpeg.JPEGPosY = static_cast<unsigned short>(c.secondPosY);
        size = c.secondSize;
        EXPECT_EQ(JpegDecoder(const_cast<std::uint8_t*>(jpeg.data()), &des, &ni, &size, &status), c.message);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(des, nullptr);
        EXPECT_EQ(ni.PTJPGImageId, 0);
        EXPECT_EQ(IdsInUse(), 0);
    }
    // A page given up early is released by the reset call.
    NIDATA ni = codec_test::DecodeRecord(16);
    unsigned long size = jpeg.size();
    long status = 0;
    void* des = nullptr;
    ASSERT_EQ(JpegDecoder(const_cast<std::uint8_t*>(jpeg.data()), &des, &ni, &size, &status), 0);
    FreeMemory(des);
    EXPECT_EQ(IdsInUse(), 1);
    EXPECT_EQ(JpegDecoder(nullptr, nullptr, &ni, &size, &status), 0);
    EXPECT_EQ(ni.PTJPGImageId, 0);
}

// Each strip may come from another copy of the same JPEG.
TEST_F(ImagelibExported, StripsFromCopiesOfTheJPEG) {
    const long width = 24, height = 100;
    const Bytes jpeg =
        codec_test::LibjpegFile(codec_test::Page(width, height, 3), 3, 80, 2, 2, width, height);
    NIDATA ni = codec_test::DecodeRecord(16);
    Bytes lines;
    for (unsigned y = 0; y < height; y += 16) {
        auto copy = std::make_unique<Bytes>(jpeg);
        ASSERT_EQ(codec_test::DecodeStripAt(*copy, &ni, y, height, 3 * width, &lines), 0);
        copy.reset(); // the next strip must not read this one
    }
    EXPECT_EQ(lines, DecodeExported(jpeg, 0).pixels);
}

// With a debug level the first strip's JPEG is always dumped as
// "JPGJpegDE_9999_pSrc.jpg"; with raw dumps also under its page number, and
// the encoder's result; the raw-dump bit is left as it was.
TEST_F(ImagelibExported, DebugDumps) {
    const long width = 16, height = 16;
    const Bytes grey = codec_test::Page(width, height, 1);
    for (const bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "raw dumps" : "no raw dumps");
        imagelib_test::TempFolder folder;
        const std::uint32_t word = 1u | (raw ? JPG_DBG_RAW : 0u);
        imagelib_test::DebugWord debug(word, folder.Path());
        NIDATA ni = EncodeRecord(8, kGrey, 0x1A, width, height, width);
        ni.InImage.CurPages = 10007;
        const Encoded e = EncodeExported(grey, ni);
        ASSERT_EQ(e.message, 0);
        Bytes jpeg = e.jpeg;
        NIDATA dec = codec_test::DecodeRecord(0);
        dec.InImage.CurPages = 12;
        unsigned long size = jpeg.size();
        long status = 0;
        ASSERT_EQ(JpegDecoder(jpeg.data(), nullptr, &dec, &size, &status), 0);
        EXPECT_EQ(nDebugLevel.load(), word);
        EXPECT_EQ(imagelib_test::ReadFile(folder.File("JPGJpegDE_9999_pSrc.jpg")),
                  std::string(jpeg.begin(), jpeg.end()));
        EXPECT_EQ(imagelib_test::FileExists(folder.File("JPGJpegDE_0012_pSrc.jpg")), raw);
        EXPECT_EQ(imagelib_test::FileExists(folder.File("JPGJpegEn_0007_pDes.jpg")), raw);
        // A page without a number takes the next of the library's count.
        dec.InImage.CurPages = 0;
        ASSERT_EQ(JpegDecoder(jpeg.data(), nullptr, &dec, &size, &status), 0);
        EXPECT_EQ(imagelib_test::FileExists(folder.File("JPGJpegDE_0013_pSrc.jpg")), raw);
    }
}

// libjpeg-turbo's warning about data that ends early reaches the caller.
TEST_F(ImagelibExported, ShortJPEGDecodesWithAWarning) {
    const Bytes whole = codec_test::LibjpegFile(codec_test::Page(64, 64, 3), 3, 80, 1, 1, 64, 64);
    const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(whole.size() * 2 / 3));
    const Decoded d = DecodeExported(cut, 0);
    EXPECT_EQ(d.message, 0);
    EXPECT_EQ(d.status, -1007);
    EXPECT_EQ(d.pixels.size(), 64u * 64u * 3u);
}

} // namespace
