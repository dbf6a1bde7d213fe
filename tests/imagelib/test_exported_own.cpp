// The exported encode and decode functions in a program without
// "libjpeg-turbo.so" beside it: the start switches libjpeg-turbo off and the
// own codec does all the work. libjpeg-turbo is linked into this program only
// as the tests' oracle; the library never finds it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "codec_test_util.h"
#include "crop_test_util.h"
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

class ImagelibOwnCodec : public testing::Test {
protected:
    // The switch is off for the process from the failed first start on, and
    // the own codec does all the work. Whether a library is loaded is not
    // asked: in a run of the whole program the loader still knows the link
    // of LaterLibraryIsNotUsed by its name after the link was removed.
    void SetUp() override { ASSERT_EQ(jpgDoRunLibJPEG(0), 0); }
    void TearDown() override { EXPECT_EQ(IdsInUse(), 0) << "an image id stayed in use"; }

    codec_test::StartedLibrary library_;
};

// The own encoder's file of a page, made through the codec interface.
Bytes OwnFile(const Bytes& pixels, long sampling, long quality, long bits, long seq, long width,
              long height) {
    int id = 0;
    unsigned long size = 0;
    EXPECT_EQ(PTJPGJpegEncoderImage(&id, pixels.data(), 1, sampling, quality, bits, seq, width, height,
                                    bits / 8 * width, 300, 200, &size),
              1);
    Bytes out(size);
    EXPECT_EQ(PTJPGReadJFIF(&id, out.data(), size), 1);
    return out;
}

TEST(ImagelibStartWithout, LibjpegIsSwitchedOff) {
    imagelib_test::TempFolder folder;
    SetDebugMode(1, folder.Path().c_str());
    EXPECT_EQ(InitializeLib(), 0);
    EXPECT_EQ(jpgPTIsLibJPEGLoaded(), 0);
    EXPECT_EQ(jpgDoRunLibJPEG(0), 0);
    TerminateLib();
    SetDebugMode(0, "");
    const std::string log = imagelib_test::ReadFile(folder.File("PTJPGDebugLog.Log"));
    EXPECT_NE(log.find("Warning!!Load libjpeg library failed!"), std::string::npos);
    EXPECT_NE(log.find("libjpeg-turbo.so"), std::string::npos);
    EXPECT_NE(log.find("Load libjpeg failed! Disable libjpeg..."), std::string::npos);
}

TEST(ImagelibStartWithout, StartAndStopResetEveryCropJob) {
    crop_test::ExpectStartAndStopResetJobs();
}

// libjpeg-turbo that appears beside the program after a failed first start
// is loaded by a later start but not used: the switch is for the process.
TEST(ImagelibStartWithout, LaterLibraryIsNotUsed) {
    char folder[300];
    ASSERT_GT(GetCurrentPath(sizeof folder, folder), 0);
    const std::string link = std::string(folder) + "libjpeg-turbo.so";
    InitializeLib();
    ASSERT_EQ(jpgDoRunLibJPEG(0), 0);
    TerminateLib();
    ASSERT_EQ(symlink(TL_LIBJPEG62, link.c_str()), 0) << link;
    InitializeLib();
    const bool loaded = jpgPTIsLibJPEGLoaded() == 1;
    const Encoded e = EncodeExported(codec_test::Page(32, 16, 3), EncodeRecord(24, kRGB, 0x1A, 32, 16, 96));
    TerminateLib();
    unlink(link.c_str());
    EXPECT_TRUE(loaded);
    EXPECT_EQ(jpgDoRunLibJPEG(0), 0);
    ASSERT_EQ(e.message, 0);
    EXPECT_TRUE(codec_test::WrittenByOwnEncoder(e.jpeg));
}

// The colour page of the libjpeg-turbo case: the same record fields, an
// equivalent file from the own encoder.
TEST_F(ImagelibOwnCodec, ColourPage) {
    const long width = 64, height = 48;
    const Bytes rgb = codec_test::Page(width, height, 3);
    NIDATA ni = EncodeRecord(24, kRGB, 0x1A, width, height, 3 * width);
    ni.OutImage.OutMode = 0x2004;
    const Encoded e = EncodeExported(rgb, ni);
    ASSERT_EQ(e.message, 0);
    EXPECT_EQ(+e.ni.OutImage.OutMode, 0x2084);
    EXPECT_EQ(+e.ni.OutImage.ImageWidth, 64u);
    EXPECT_EQ(+e.ni.OutImage.ImageHeight, 48u);
    EXPECT_EQ(e.jpeg, OwnFile(rgb, 0x00, 72, 24, 1, width, height));
    // Equivalent to libjpeg-turbo's file of the same settings: the two
    // decode as far from the page as each other (the quality curves differ a
    // little), and to the same frame.
    imagelib_test::EncodeOptions options;
    options.quality = 72;
    const Bytes theirs = imagelib_test::LibjpegEncode(rgb, width, height, options);
    const imagelib_test::RefImage ownRead = imagelib_test::LibjpegDecode(e.jpeg);
    const double ownError = codec_test::MeanDifference(ownRead.pixels, rgb);
    const double theirError = codec_test::MeanDifference(imagelib_test::LibjpegDecode(theirs).pixels, rgb);
    EXPECT_LT(ownError, 1.3 * theirError);
    EXPECT_LT(theirError, 1.3 * ownError);
    EXPECT_EQ(ownRead.warnings, 0);
    EXPECT_EQ(ownRead.mcuWidth, 8);
    EXPECT_EQ(ownRead.mcuHeight, 8);
}

TEST_F(ImagelibOwnCodec, EveryLayoutGivesTheSameFile) {
    const long width = 30, height = 20;
    const Bytes rgb = codec_test::Page(width, height, 3);
    const Bytes expected = EncodeExported(rgb, EncodeRecord(24, kRGB, 0x3A, width, height, 3 * width)).jpeg;
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(expected, OwnFile(rgb, 0x30, 72, 24, 1, width, height));
    struct Case {
        unsigned char layout;
        long seq;
    } cases[] = {{codec_test::kRGBX, 2}, {codec_test::kXRGB, 5}, {kRGB, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "layout " << static_cast<int>(c.layout));
        const Encoded e = EncodeExported(codec_test::ToLayout(rgb, c.seq, 4),
                                         EncodeRecord(32, c.layout, 0x3A, width, height, 4 * width));
        ASSERT_EQ(e.message, 0);
        EXPECT_EQ(e.jpeg, expected);
    }
    // 3-byte pixels with a 4-byte layout code: refused by both codecs.
    const Encoded wrong =
        EncodeExported(rgb, EncodeRecord(24, codec_test::kXRGB, 0x3A, width, height, 3 * width));
    EXPECT_EQ(wrong.message, -4002);
    EXPECT_EQ(wrong.status, -1006);
}

// The strip protocol on the own codec: 16 calls of 64 lines, the last with
// 40, the id 0 at the end, the lines equal to a whole decode and to the own
// decoder's; and within the decoder's bound of libjpeg-turbo's.
TEST_F(ImagelibOwnCodec, StripsEqualTheWholeImage) {
    const long width = 48, height = 1000;
    for (int components : {1, 3}) {
        SCOPED_TRACE(testing::Message() << components << " components");
        imagelib_test::EncodeOptions options;
        options.components = components;
        options.h = options.v = 2;
        const Bytes jpeg =
            imagelib_test::LibjpegEncode(codec_test::Page(width, height, components), width, height, options);
        const Decoded strips = DecodeExported(jpeg, 64);
        ASSERT_EQ(strips.message, 0);
        EXPECT_EQ(strips.calls, 16);
        EXPECT_EQ(strips.idAfter, 0);
        EXPECT_EQ(+strips.ni.InImage.Line, 1000u);
        EXPECT_EQ(+strips.ni.InImage.BytesPerLine, static_cast<unsigned>(components * width));
        const Decoded whole = DecodeExported(jpeg, 0);
        ASSERT_EQ(whole.message, 0);
        EXPECT_EQ(strips.pixels, whole.pixels);
        EXPECT_EQ(whole.pixels, imagelib_test::Packed(imagelib_test::DecodeOwn(jpeg, 0, 1, 0)));
        EXPECT_LE(codec_test::MaxDifference(whole.pixels, imagelib_test::LibjpegDecode(jpeg).pixels),
                  components == 1 ? 0 : 1);
    }
}

TEST_F(ImagelibOwnCodec, FourBytePixelsOut) {
    const long width = 20, height = 18;
    imagelib_test::EncodeOptions options;
    const Bytes jpeg =
        imagelib_test::LibjpegEncode(codec_test::Page(width, height, 3), width, height, options);
    const Bytes rgb = DecodeExported(jpeg, 0).pixels;
    const Decoded d = DecodeExported(jpeg, 16, 16);
    ASSERT_EQ(d.message, 0);
    EXPECT_EQ(d.ni.InImage.ScanMode, 16);
    EXPECT_EQ(d.ni.InImage.SamplePerPixel, 4);
    EXPECT_EQ(d.pixels, codec_test::ToLayout(rgb, 5, 4, 0));
}

// Damaged data stops the page with a failure in the strip that meets it;
// the strips before it are delivered.
TEST_F(ImagelibOwnCodec, DamagedDataFailsItsStrip) {
    const long width = 64, height = 64;
    imagelib_test::EncodeOptions options;
    const Bytes whole =
        imagelib_test::LibjpegEncode(codec_test::Page(width, height, 3), width, height, options);
    const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(whole.size() * 2 / 3));
    const Decoded d = DecodeExported(cut, 16);
    EXPECT_EQ(d.message, -4005);
    EXPECT_EQ(d.status, -1007);
    EXPECT_EQ(d.idAfter, 0);
    EXPECT_GT(d.calls, 1);
    EXPECT_EQ(d.pixels.size(), static_cast<size_t>(d.calls - 1) * 16 * 3 * width);
}

TEST_F(ImagelibOwnCodec, ExifTextsRoundTrip) {
    const long width = 40, height = 24;
    const Bytes grey = codec_test::Page(width, height, 1);
    EXIFIMAGEINFO info;
    std::memset(&info, 0, sizeof info);
    std::strcpy(info.Software, "tldrv scan 1.0");
    std::memset(info.Artist, 'a', sizeof info.Artist); // 256 characters, no terminator
    const Encoded e = EncodeExported(grey, EncodeRecord(8, kGrey, 0x1A, width, height, width), &info);
    ASSERT_EQ(e.message, 0);
    EXIFIMAGEINFO back;
    std::memset(&back, 0x55, sizeof back);
    NIDATA ni = codec_test::DecodeRecord(0);
    unsigned long size = e.jpeg.size();
    long status = 0;
    ASSERT_EQ(JpegDecoderEXIF(const_cast<std::uint8_t*>(e.jpeg.data()), nullptr, &ni, &back, &size, &status),
              0);
    EXPECT_EQ(std::memcmp(back.Software, info.Software, sizeof back.Software), 0);
    // The 256 characters written come back as 255 and a terminator.
    EXPECT_EQ(std::string(back.Artist, sizeof back.Artist), std::string(255, 'a') + '\0');
    EXPECT_EQ(+ni.InImage.Pixel, 40u) << "the description as well";
}

// The own-codec operations behind the exported functions refuse bad calls
// with their codes and hand out nothing.
TEST_F(ImagelibOwnCodec, OperationRefusals) {
    imagelib_test::Accounting accounting;
    const Bytes grey = codec_test::Page(16, 16, 1);
    void* out = nullptr;
    unsigned long size = 9;
    long status = 0;
    struct Case {
        const char* what;
        const void* image;
        void** jfif;
        unsigned char quality;
        long bits, seq, width, height, stride;
        long message, status;
    } encoder[] = {
        {"sequence 6", grey.data(), &out, 0x1A, 8, 6, 16, 16, 16, -4002, -1006},
        {"no image", nullptr, &out, 0x1A, 8, 0, 16, 16, 16, -4003, -1013},
        {"no output pointer", grey.data(), nullptr, 0x1A, 8, 0, 16, 16, 16, -4003, -1013},
        {"width 0", grey.data(), &out, 0x1A, 8, 0, 0, 16, 16, -4003, -1007},
        {"stride below the line", grey.data(), &out, 0x1A, 8, 0, 16, 16, 15, -4003, -1007},
        {"sampling code 5", grey.data(), &out, 0x5A, 8, 0, 16, 16, 16, -4003, -1007},
        {"12 bits", grey.data(), &out, 0x1A, 12, 0, 16, 16, 24, -4002, -1006},
        {"wider than 65535", grey.data(), &out, 0x1A, 8, 0, 70000, 1, 70000, -4002, -1007},
    };
    for (const Case& c : encoder) {
        SCOPED_TRACE(c.what);
        status = 0;
        EXPECT_EQ(jpgEncoder(c.image, c.jfif, 1, c.quality, c.bits, c.seq, c.width, c.height, c.stride, 300,
                             300, &size, &status),
                  c.message);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(out, nullptr);
    }
    status = 77;
    EXPECT_EQ(jpgEncoder(grey.data(), &out, 1, 0x1A, 8, 0, 16, 16, 16, 300, 300, nullptr, &status), -4003);
    EXPECT_EQ(status, 77) << "no status without a size pointer";

    EXIFIMAGEINFO info{};
    void* dst = nullptr;
    EXPECT_EQ(jpgWriteEXIFImageInfo(grey.data(), grey.size(), &dst, 0, nullptr, &info, &status), -4003);
    EXPECT_EQ(status, -1013);
    EXPECT_EQ(jpgWriteEXIFImageInfo(grey.data(), grey.size(), nullptr, 0, &size, &info, &status), -4003);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(jpgWriteEXIFImageInfo(grey.data(), 0, &dst, 0, &size, &info, &status), -4003);
    EXPECT_EQ(status, -1007);
    // Not a JPEG: the buffer made for the result is returned again.
    EXPECT_EQ(jpgWriteEXIFImageInfo(grey.data(), grey.size(), &dst, 0, &size, &info, &status), -4005);
    EXPECT_EQ(status, -1007);
    EXPECT_EQ(dst, nullptr);
    EXPECT_EQ(jpgReadEXIFImageInfo(nullptr, 10, &info, &status), -4003);
    EXPECT_EQ(status, -1013);
    EXPECT_EQ(jpgReadEXIFImageInfo(grey.data(), 0, &info, &status), -4003);
    EXPECT_EQ(status, -1007);
    EXPECT_EQ(jpgGetJFIFImageInfo(nullptr, 10, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, &status),
              -4003);
    EXPECT_EQ(status, -1013);
    unsigned char id = 0;
    long bits = 0, width = 0, height = 0, stride = 0;
    EXPECT_EQ(jpgDecoder(&id, grey.data(), &out, grey.size(), 0, 20, 0, &bits, &width, &height, &stride,
                         nullptr, nullptr, &status),
              -4005)
        << "not a JPEG";
    EXPECT_EQ(id, 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(MemoryUsage_Current(), 0u);
}

// The own decoder's strip rules: a strip that stops before the end holds a
// multiple of 16 lines; the whole image starts at line 0.
TEST_F(ImagelibOwnCodec, StripRules) {
    imagelib_test::EncodeOptions options;
    options.components = 1;
    const Bytes jpeg = imagelib_test::LibjpegEncode(codec_test::Page(24, 40, 1), 24, 40, options);
    struct Case {
        const char* what;
        long posY, lines;
        long message;
    } cases[] = {
        {"20 lines", 0, 20, -4003},
        {"the whole image", 0, 0, 0},
        {"all lines in one strip", 0, 40, 0},
        {"more lines than the image", 0, 64, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unsigned char id = 0;
        void* out = nullptr;
        long bits = 0, width = 0, height = 0, stride = 0, status = 0;
        EXPECT_EQ(jpgDecoder(&id, jpeg.data(), &out, jpeg.size(), c.posY, c.lines, 0, &bits, &width, &height,
                             &stride, nullptr, nullptr, &status),
                  c.message);
        EXPECT_EQ(id, 0);
        FreeMemory(out);
    }
}

// The scan engine's JPEG encoder protocol on the own codec: the page is the
// job's strips, each encoded by the own encoder, joined; it decodes exactly
// like those strips encoded one by one.
TEST_F(ImagelibOwnCodec, CropJobProtocol) {
    const long width = 4000;
    const long height = 1100;
    const Bytes page = codec_test::Page(width, height, 3);
    NIDATA ni = crop_test::EngineRecord(24, width, 0x3A);
    const crop_test::Page out = crop_test::EnginePage(&ni, page, width, height, 100);
    ASSERT_EQ(out.message, 0);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.lines, height);
    EXPECT_EQ(out.idAfterOutput, 0);
    EXPECT_TRUE(codec_test::WrittenByOwnEncoder(out.jpeg));
    Bytes expected;
    long y = 0;
    for (long h : crop_test::Cuts(width, height, 24, 0x3A)) {
        void* strip = nullptr;
        unsigned long size = 0;
        long status = 0;
        ASSERT_EQ(jpgEncoder(&page[static_cast<size_t>(y * width * 3)], &strip, 1, 0x3A, 24, 1, width, h,
                             width * 3, 300, 300, &size, &status),
                  0);
        const Bytes jpeg(static_cast<std::uint8_t*>(strip), static_cast<std::uint8_t*>(strip) + size);
        FreeMemory(strip);
        const imagelib_test::RefImage ref = imagelib_test::LibjpegDecode(jpeg);
        expected.insert(expected.end(), ref.pixels.begin(), ref.pixels.end());
        y += h;
    }
    EXPECT_EQ(y, height);
    const imagelib_test::RefImage joined = imagelib_test::LibjpegDecode(out.jpeg);
    ASSERT_TRUE(joined.ok) << joined.error;
    EXPECT_EQ(joined.warnings, 0);
    EXPECT_EQ(joined.pixels, expected);
    EXPECT_LT(codec_test::MeanDifference(joined.pixels, page), 10.0) << "near the page";
}

// The own decoder fails the piece of a short image, as the crop output
// through libjpeg-turbo does.
TEST_F(ImagelibOwnCodec, ShortLastImageFailsItsPiece) {
    crop_test::ExpectShortLastImageFailsItsPiece();
}

} // namespace
