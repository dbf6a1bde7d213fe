// The libjpeg-turbo bridge, with "libjpeg-turbo.so" beside this program (a
// link to the system's libjpeg.so.62): quality bytes, the encoder and decoder
// operations per image id, refusals and their codes, libjpeg's errors and
// warnings, and that no image id stays in use.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "codec_test_util.h"
#include "imagelib_test_util.h"

namespace {

using codec_test::Bytes;
using codec_test::IdsInUse;
using imagelib_test::EncodeOptions;
using imagelib_test::LibjpegCoefficients;
using imagelib_test::LibjpegEncode;

// The two results of a bridge call: message is the function's return value, status is what it
// stores through its last parameter. Both are 0 on plain success, while a warning leaves message
// at 0 and sets status alone.
struct Codes {
    long message;
    long status;
};

// The assertion in SetUp is fatal, so without the loaded library the test body is skipped instead
// of failing call by call. TearDown runs while library_ still exists, since members are destroyed
// after it, so the ids are counted before the library object goes away.
class ImagelibBridge : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(jpgPTIsLibJPEGLoaded(), 1) << "libjpeg-turbo.so beside the program"; }
    void TearDown() override { EXPECT_EQ(IdsInUse(), 0) << "an image id stayed in use"; }

    codec_test::StartedLibrary library_;
};

// Encodes width x height pixels (bits per pixel, channel sequence) through
// the bridge in one strip; the JPEG or empty.
Bytes BridgeEncode(const Bytes& pixels, unsigned char quality, long seq, long bits, long width, long height,
                   Codes* codes = nullptr) {
    // 0 stands for no image. The initialise stores the id it took here, and the later calls get
    // the same variable so that they can set it back to 0.
    unsigned char id = 0;
    long status = 0;
    // The two densities differ, so exchanging x and y would show in the file. They are also those
    // of codec_test::LibjpegFile, which the tests compare with byte for byte.
    long message = jpgLibJPEGEncoderInitialize(&id, quality, seq, bits, width, height, 300, 200, &status);
    if (message == 0) {
        // The lines are tightly packed: 37 pixels of 24 bits give a stride of 111 bytes.
        message = jpgLibJPEGEncoderWriteStrip(&id, pixels.data(), height, width * bits / 8, &status);
    }
    Bytes out;
    if (message == 0) {
        unsigned char* jpeg = nullptr;
        unsigned long size = 0;
        message = jpgLibJPEGEncoderFinish(&id, &jpeg, &size, &status);
        // The finished JPEG belongs to the caller and goes back through FreeMemory. This tests the
        // pointer and not the message, so a buffer handed out along with an error is released as
        // well.
        if (jpeg != nullptr) {
            out.assign(jpeg, jpeg + size);
            FreeMemory(jpeg);
        }
    }
    // Holds on the failing paths too: a refused initialise or strip has to leave 0 here without a
    // call to the finish.
    EXPECT_EQ(id, 0) << "the id is released at the end";
    if (codes != nullptr) {
        *codes = {message, status};
    }
    return out;
}

// Decodes all lines through the bridge in strips of stripLines.
Bytes BridgeDecode(const Bytes& jpeg, long seq, long stripLines, long* bits = nullptr,
                   Codes* codes = nullptr) {
    unsigned char id = 0;
    long status = 0, b = 0, width = 0, height = 0;
    long message = jpgLibJPEGDecoderInitialize(&id, jpeg.data(), jpeg.size(), seq, &b, &width, &height,
                                               nullptr, nullptr, &status);
    Bytes out;
    // After a failed initialise b and width may still be 0; the loop below is then skipped because
    // message is not 0.
    const long stride = b / 8 * width;
    for (long y = 0; message == 0 && y < height; y += stripLines) {
        // A null pointer asks the bridge to allocate the strip, so each round starts from null and
        // frees what it got. A caller's own buffer is used when the pointer is set, as in
        // ReadingAfterTheLastLineReadsNothing.
        unsigned char* strip = nullptr;
        message = jpgLibJPEGDecoderReadStrip(&id, &strip, stripLines, stride, &status);
        if (strip != nullptr) {
            // The last strip may hold fewer lines than asked for: 53 lines in strips of 16 come as
            // 16, 16, 16 and 5. Without the minimum the copy would take bytes past the image's
            // last line.
            out.insert(out.end(), strip, strip + std::min(stripLines, height - y) * stride);
            FreeMemory(strip);
        }
    }
    // Called after a failure too, when the id may already be 0, and with no status wanted. The
    // codes handed out below are therefore those of the last read, or of the initialise when
    // nothing was read.
    jpgLibJPEGDecoderFinish(&id, nullptr);
    if (bits != nullptr) {
        *bits = b;
    }
    if (codes != nullptr) {
        *codes = {message, status};
    }
    return out;
}

TEST(ImagelibQualityByte, LevelsAndSamplingCodes) {
    // The low four bits of the quality byte index this table: 0x1A has index 10 and means quality
    // 72.
    const long levels[16] = {20, 25, 30, 35, 40, 46, 51, 56, 61, 66, 72, 77, 82, 87, 92, 98};
    for (int q = 0; q < 16; ++q) {
        EXPECT_EQ(jpgQualityOfByte(static_cast<unsigned char>(q)), levels[q]) << q;
        // Sets the sampling bits and bit 7 around the same index, so 0xBA must still give 72: the
        // quality depends on the low four bits alone.
        EXPECT_EQ(jpgQualityOfByte(static_cast<unsigned char>(0x80 | 0x30 | q)), levels[q]) << "bit 7 unused";
    }
    // Indexed by bits 4 to 6. The values are H and V sampling codes of the bridge, not factors;
    // 255 marks codes 4 to 7, which the encoder refuses.
    const long sampling[8] = {0x20, 0x00, 0x10, 0x30, 255, 255, 255, 255};
    for (int code = 0; code < 8; ++code) {
        EXPECT_EQ(jpgSamplingOfByte(static_cast<unsigned char>(code << 4 | 0x0A)), sampling[code]) << code;
    }
}

TEST(ImagelibBridgeLibrary, FileNameOfTheInterface) {
    char buf[20];
    // The filler shows which calls touch the buffer: a size of 0 must leave the x, while a size
    // that is merely too small must leave an empty string.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(jpgLibJPEGGetLibraryFileName(buf, 0), 0);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(jpgLibJPEGGetLibraryFileName(nullptr, 20), 0);
    EXPECT_EQ(jpgLibJPEGGetLibraryFileName(buf, 13), 0);
    EXPECT_EQ(buf[0], 0);
    // "libjpeg.so.62" has 13 characters, so 14 bytes with the terminator are the smallest size
    // that fits, and 13 is one too few.
    EXPECT_EQ(jpgLibJPEGGetLibraryFileName(buf, 14), 1);
    EXPECT_STREQ(buf, "libjpeg.so.62");
}

// The bridge's files equal libjpeg-turbo's own with the settings the quality
// byte names: its IJG quality and the luma sampling (chroma 1 x 1).
TEST_F(ImagelibBridge, FilesFollowTheQualityByte) {
    // Worked from the byte: 0x3A has sampling code 3, which is 2 x 2, and index 10, which is
    // quality 72; 0x0F has code 0, 2 x 1, and index 15, quality 98.
    struct Case {
        unsigned char quality;
        int ijg, h, v;
    } cases[] = {{0x1A, 72, 1, 1}, {0x3A, 72, 2, 2}, {0x0F, 98, 2, 1}, {0x20, 20, 1, 2}, {0x15, 46, 1, 1}};
    // Neither side is a multiple of 8 or 16, so the right and lower edges need padding. With 2 x 2
    // sampling the 37 x 29 pixels take 3 x 2 MCUs of 16 x 16.
    const long width = 37, height = 29;
    const Bytes rgb = imagelib_test::TestPicture(width, height, 3, 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "quality byte " << static_cast<int>(c.quality));
        const Bytes jpeg = BridgeEncode(rgb, c.quality, 1, 24, width, height);
        ASSERT_FALSE(jpeg.empty());
        const imagelib_test::RefCoefficients read = LibjpegCoefficients(jpeg);
        ASSERT_TRUE(read.ok) << read.error;
        EXPECT_EQ(read.components[0].h, c.h);
        EXPECT_EQ(read.components[0].v, c.v);
        // Sampling factors are at least 1, so a product of 1 means that both are 1.
        EXPECT_EQ(read.components[1].h * read.components[1].v, 1);
        EXPECT_EQ(read.densityUnit, 1);
        EXPECT_EQ(read.xDensity, 300);
        EXPECT_EQ(read.yDensity, 200);
        EXPECT_EQ(jpeg, codec_test::LibjpegFile(rgb, 3, c.ijg, c.h, c.v, width, height));
    }
    // A grey image has one sampling, whatever the code.
    const Bytes grey = imagelib_test::TestPicture(width, height, 1, 4);
    // Code 0 would mean 2 x 1 for colour, but the expected file has 1 x 1; index 12 gives quality
    // 82. Grey goes with sequence 0 and 8 bits.
    EXPECT_EQ(BridgeEncode(grey, 0x0C, 0, 8, width, height),
              codec_test::LibjpegFile(grey, 1, 82, 1, 1, width, height));
}

// 4-byte pixels of every layout, and 3-byte B, G, R, are encoded from their
// R, G, B bytes: the same file as the 3-byte R, G, B image.
TEST_F(ImagelibBridge, EveryLayoutIsEncodedFromItsRGB) {
    const long width = 21, height = 18;
    const Bytes rgb = imagelib_test::TestPicture(width, height, 3, 8);
    const Bytes expected = BridgeEncode(rgb, 0x1A, 1, 24, width, height);
    ASSERT_FALSE(expected.empty());
    // Sequence 1 with 24 bits is missing because it is the reference itself. Sequences 4 and 5
    // come with 32 bits alone, as 24 bits do not fit a 4-byte layout.
    struct Case {
        long seq, bits;
    } cases[] = {{3, 24}, {1, 32}, {2, 32}, {3, 32}, {4, 32}, {5, 32}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "sequence " << c.seq << ", " << c.bits << " bits");
        EXPECT_EQ(
            BridgeEncode(codec_test::ToLayout(rgb, c.seq, c.bits / 8), 0x1A, c.seq, c.bits, width, height),
            expected);
    }
}

TEST_F(ImagelibBridge, EncoderRefusals) {
    // Two kinds of refusal come from the bridge's own checks: -4003 with -1007 for a value out of
    // range, and -4002 with -1006 for a pixel size that does not go with the sequence. The 70000
    // pixels pass these checks and fail in libjpeg-turbo, since a JPEG frame header has 16 bits
    // for the width.
    struct Case {
        const char* what;
        unsigned char quality;
        long seq, bits, width, height;
        Codes codes;
    } cases[] = {
        {"sampling code 4", 0x4F, 1, 24, 8, 8, {-4003, -1007}},
        {"grey with sequence 1", 0x1A, 1, 8, 8, 8, {-4002, -1006}},
        {"sequence 6", 0x1A, 6, 24, 8, 8, {-4003, -1007}},
        {"16 bits", 0x1A, 1, 16, 8, 8, {-4002, -1006}},
        {"3-byte pixels in a 4-byte layout", 0x1A, 5, 24, 8, 8, {-4002, -1006}},
        {"colour with sequence 0", 0x1A, 0, 32, 8, 8, {-4002, -1006}},
        {"width 0", 0x1A, 1, 24, 0, 8, {-4003, -1007}},
        {"height 0", 0x1A, 1, 24, 8, 0, {-4003, -1007}},
        // libjpeg-turbo's own refusal, raised by its start of compression.
        {"wider than a JPEG can be", 0x1A, 1, 24, 70000, 2, {-4005, -1015}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        imagelib_test::Accounting accounting;
        unsigned char id = 0;
        long status = 0;
        EXPECT_EQ(
            jpgLibJPEGEncoderInitialize(&id, c.quality, c.seq, c.bits, c.width, c.height, 300, 300, &status),
            c.codes.message);
        EXPECT_EQ(status, c.codes.status);
        EXPECT_EQ(id, 0);
        EXPECT_EQ(IdsInUse(), 0);
        // Matters most for the last case, which fails after the encoder has been set up: what was
        // allocated by then has to be released on the error path.
        EXPECT_EQ(MemoryUsage_Current(), 0u);
    }
    unsigned char id = 0;
    long status = 0;
    // With no place for an id the call still reports through status.
    EXPECT_EQ(jpgLibJPEGEncoderInitialize(nullptr, 0x1A, 1, 24, 8, 8, 300, 300, &status), -4000);
    EXPECT_EQ(status, -1015);
    // A new encoding on the byte of a running one releases that one.
    ASSERT_EQ(jpgLibJPEGEncoderInitialize(&id, 0x1A, 1, 24, 8, 8, 300, 300, &status), 0);
    const unsigned char first = id;
    // The id variable is passed in with the running image's id still in it, which is what makes
    // the bridge release that image before it takes a new one.
    ASSERT_EQ(jpgLibJPEGEncoderInitialize(&id, 0x1A, 1, 24, 8, 8, 300, 300, &status), 0);
    EXPECT_EQ(id, first) << "the released id is the lowest free one again";
    EXPECT_EQ(IdsInUse(), 1);
    // The encoding is dropped without a finish. Without this reset the id would still be in use
    // when TearDown counts.
    jpgReset(&id, 0);
}

TEST_F(ImagelibBridge, WritingNoLinesKeepsTheEncoder) {
    const Bytes rgb = imagelib_test::TestPicture(16, 16, 3, 2);
    unsigned char id = 0;
    // A value no call here is expected to return, so that the 0 after the empty strip must have
    // been stored by one of the two calls.
    long status = 5;
    ASSERT_EQ(jpgLibJPEGEncoderInitialize(&id, 0x1A, 1, 24, 16, 16, 300, 200, &status), 0);
    const unsigned char held = id;
    // Zero lines is a success and not a refusal: a refusal would release the encoder and set id to
    // 0.
    EXPECT_EQ(jpgLibJPEGEncoderWriteStrip(&id, rgb.data(), 0, 48, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(id, held);
    EXPECT_EQ(jpgLibJPEGEncoderWriteStrip(&id, rgb.data(), 16, 48, &status), 0);
    // Lines beyond the height are ignored.
    EXPECT_EQ(jpgLibJPEGEncoderWriteStrip(&id, rgb.data(), 16, 48, &status), 0);
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(jpgLibJPEGEncoderFinish(&id, &jpeg, &size, &status), 0);
    EXPECT_EQ(id, 0);
    // The surplus strip left no trace: the file equals that of the 16 lines alone, with quality 72
    // and 1 x 1 sampling from 0x1A.
    EXPECT_EQ(Bytes(jpeg, jpeg + size), codec_test::LibjpegFile(rgb, 3, 72, 1, 1, 16, 16));
    FreeMemory(jpeg);
}

// Finishing after 100 of 200 lines: message 0 with status -1007 and the
// warning in the log; the JPEG holds the lines written.
TEST_F(ImagelibBridge, FinishingEarlyIsAWarning) {
    imagelib_test::TempFolder folder;
    // Declared after the folder, so it is destroyed first and the log setting no longer points
    // into the folder when that is removed.
    imagelib_test::DebugWord word(1, folder.Path());
    const Bytes grey = imagelib_test::TestPicture(40, 200, 1, 3);
    unsigned char id = 0;
    long status = 0;
    ASSERT_EQ(jpgLibJPEGEncoderInitialize(&id, 0x1A, 0, 8, 40, 200, 300, 300, &status), 0);
    // Grey pixels take one byte, so the stride is the width, 40.
    ASSERT_EQ(jpgLibJPEGEncoderWriteStrip(&id, grey.data(), 100, 40, &status), 0);
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(jpgLibJPEGEncoderFinish(&id, &jpeg, &size, &status), 0);
    // The status alone tells a shortened file from a complete one; a caller that looks at the
    // message only sees success.
    EXPECT_EQ(status, -1007);
    EXPECT_EQ(id, 0);
    ASSERT_NE(jpeg, nullptr);
    const imagelib_test::RefImage read = imagelib_test::LibjpegDecode(Bytes(jpeg, jpeg + size));
    // The reference decoder worked on a copy, so the buffer can go before the assertion, which
    // would otherwise leave the function without freeing it.
    FreeMemory(jpeg);
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.width, 40);
    const std::string log = imagelib_test::ReadFile(folder.File("PTJPGDebugLog.Log"));
    EXPECT_NE(log.find("Warning!!Wrong jpeg length. byId="), std::string::npos);
    // Nothing written: refused.
    ASSERT_EQ(jpgLibJPEGEncoderInitialize(&id, 0x1A, 0, 8, 40, 200, 300, 300, &status), 0);
    // Here the message itself is an error, unlike after 100 lines, and the id is released all the
    // same.
    EXPECT_EQ(jpgLibJPEGEncoderFinish(&id, &jpeg, &size, &status), -4003);
    EXPECT_EQ(status, -1007);
    EXPECT_EQ(id, 0);
}

// A JPEG larger than the first output buffer (35 % of the raw image, at
// least 4,000,000 bytes): the buffer grows, the file equals libjpeg-turbo's,
// and nothing is left allocated.
TEST_F(ImagelibBridge, OutputBufferGrowsWithoutLoss) {
    imagelib_test::Accounting accounting;
    // 35 % of 9,000,000 bytes is 3,150,000, so the minimum of 4,000,000 decides the first buffer's
    // size.
    const long width = 2000, height = 1500; // 9 MB raw: the first buffer holds 4,000,000 bytes
    Bytes noise(static_cast<size_t>(width * height * 3));
    unsigned state = 1;
    for (std::uint8_t& b : noise) {
        // A linear congruential generator with a fixed start, so each run encodes the same
        // picture. Unsigned overflow wraps by definition, and the shift takes bits 23 to 30
        // because the low bits of such a generator repeat after short periods.
        state = state * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(state >> 23);
    }
    const Bytes jpeg = BridgeEncode(noise, 0x1F, 1, 24, width, height);
    // Guards the test's own premise: a file that fitted the first buffer would pass the comparison
    // below without the buffer having grown.
    EXPECT_GT(jpeg.size(), 4000000u);
    EXPECT_EQ(jpeg, codec_test::LibjpegFile(noise, 3, 98, 1, 1, width, height));
    // The pixel and file vectors are still alive here, so this count covers the library's
    // allocations and not theirs.
    EXPECT_EQ(MemoryUsage_Current(), 0u);
}

// Decoded lines equal libjpeg-turbo's (its default settings) in every
// layout, the fourth byte 0, whatever the strip height.
TEST_F(ImagelibBridge, DecodesEveryLayoutLikeLibjpeg) {
    // With 2 x 2 sampling an MCU is 16 x 16, so 45 x 53 leaves a partly filled MCU at the right
    // and at the bottom.
    const Bytes rgb = imagelib_test::TestPicture(45, 53, 3, 6);
    const Bytes jpeg = codec_test::LibjpegFile(rgb, 3, 85, 2, 2, 45, 53);
    const imagelib_test::RefImage ref = imagelib_test::LibjpegDecode(jpeg, imagelib_test::kDefaultDecode);
    ASSERT_TRUE(ref.ok);
    struct Case {
        long seq, bits;
    } cases[] = {{0, 24}, {1, 24}, {2, 32}, {3, 24}, {4, 32}, {5, 32}};
    for (const Case& c : cases) {
        // 16 lines are one row of MCUs, 7 makes strips start and end inside a row, 53 is the whole
        // image and 100 asks for more lines than there are.
        for (long strip : {16L, 7L, 53L, 100L}) {
            SCOPED_TRACE(testing::Message() << "sequence " << c.seq << ", strips of " << strip);
            long bits = 0;
            const Bytes lines = BridgeDecode(jpeg, c.seq, strip, &bits);
            EXPECT_EQ(bits, c.bits);
            // Sequence 0 gives colour as 3-byte R, G, B, the same as sequence 1, so 1 stands in
            // for it when the reference is rearranged.
            EXPECT_EQ(lines, codec_test::ToLayout(ref.pixels, c.seq == 0 ? 1 : c.seq, c.bits / 8, 0));
        }
    }
}

// Sequence 4 would mean 32 bits for a colour JPEG. Callers therefore have to size their lines by
// the bits the initialise returns, as BridgeDecode does, and not by the sequence they asked for.
TEST_F(ImagelibBridge, GreyJPEGDecodesToGreyWhateverTheLayout) {
    const Bytes grey = imagelib_test::TestPicture(30, 20, 1, 1);
    const Bytes jpeg = codec_test::LibjpegFile(grey, 1, 90, 1, 1, 30, 20);
    long bits = 0;
    const Bytes lines = BridgeDecode(jpeg, 4, 16, &bits);
    EXPECT_EQ(bits, 8);
    EXPECT_EQ(lines, imagelib_test::LibjpegDecode(jpeg, imagelib_test::kDefaultDecode).pixels);
}

// Unit 1 is dots per inch and is taken as it is. Unit 2 is dots per centimetre: 118 x 2.54 =
// 299.72 gives 300 and 40 x 2.54 = 101.6 gives 102, so the result is rounded, not cut. For units 0
// and 3 there is no resolution, and the caller's variables keep their -5.
TEST_F(ImagelibBridge, ResolutionFromTheDensity) {
    struct Case {
        int unit, density;
        long expected;
    } cases[] = {{1, 150, 150}, {2, 118, 300}, {2, 40, 102}, {0, 1, -5}, {3, 300, -5}};
    const Bytes grey = imagelib_test::TestPicture(8, 8, 1, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "unit " << c.unit << ", density " << c.density);
        EncodeOptions options;
        options.components = 1;
        options.densityUnit = c.unit;
        options.xDensity = c.density;
        options.yDensity = c.density;
        const Bytes jpeg = LibjpegEncode(grey, 8, 8, options);
        unsigned char id = 0;
        long x = -5, y = -5, status = 0;
        ASSERT_EQ(jpgLibJPEGDecoderInitialize(&id, jpeg.data(), jpeg.size(), 0, nullptr, nullptr, nullptr, &x,
                                              &y, &status),
                  0);
        EXPECT_EQ(x, c.expected);
        EXPECT_EQ(y, c.expected);
        jpgReset(&id, 0);
    }
}

TEST_F(ImagelibBridge, ReadingAfterTheLastLineReadsNothing) {
    const Bytes grey = imagelib_test::TestPicture(8, 8, 1, 1);
    const Bytes jpeg = codec_test::LibjpegFile(grey, 1, 90, 1, 1, 8, 8);
    unsigned char id = 0;
    long status = 0;
    ASSERT_EQ(jpgLibJPEGDecoderInitialize(&id, jpeg.data(), jpeg.size(), 0, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, &status),
              0);
    Bytes lines(64, 0xA5);
    // The pointer is set, so the strip goes into this buffer of 8 x 8 bytes and there is nothing
    // to free.
    unsigned char* out = lines.data();
    ASSERT_EQ(jpgLibJPEGDecoderReadStrip(&id, &out, 8, 8, &status), 0);
    // The size stays 64, so the vector does not reallocate and out still points to its data.
    lines.assign(64, 0xA5);
    status = 9;
    EXPECT_EQ(jpgLibJPEGDecoderReadStrip(&id, &out, 8, 8, &status), 0);
    EXPECT_EQ(status, 0);
    // The filler is intact, so the second read wrote nothing; the id checked next stays valid
    // until the finish.
    EXPECT_EQ(lines, Bytes(64, 0xA5));
    EXPECT_NE(id, 0);
    EXPECT_EQ(jpgLibJPEGDecoderFinish(&id, &status), 0);
    EXPECT_EQ(id, 0);
}

TEST_F(ImagelibBridge, DecoderRefusals) {
    const Bytes grey = imagelib_test::TestPicture(8, 8, 1, 1);
    const Bytes jpeg = codec_test::LibjpegFile(grey, 1, 90, 1, 1, 8, 8);
    struct Case {
        const char* what;
        Bytes data;
        long seq;
        Codes codes;
    } cases[] = {
        {"no data", {}, 0, {-4003, -1007}},
        {"sequence 6", jpeg, 6, {-4003, -1007}},
        {"not a JPEG", Bytes(100, 0x42), 0, {-4005, -1015}},
        // libjpeg's warning about the early end, then its error.
        {"cut in the header", Bytes(jpeg.begin(), jpeg.begin() + 30), 0, {-4005, -1007}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        imagelib_test::Accounting accounting;
        unsigned char id = 0;
        long status = 0;
        EXPECT_EQ(jpgLibJPEGDecoderInitialize(&id, c.data.empty() ? nullptr : c.data.data(), c.data.size(),
                                              c.seq, nullptr, nullptr, nullptr, nullptr, nullptr, &status),
                  c.codes.message);
        EXPECT_EQ(status, c.codes.status);
        EXPECT_EQ(id, 0);
        EXPECT_EQ(IdsInUse(), 0);
        EXPECT_EQ(MemoryUsage_Current(), 0u);
    }
    // A stride too small for the layout, a null buffer pointer.
    for (long stride : {7L, 0L}) {
        unsigned char id = 0;
        long status = 0;
        ASSERT_EQ(jpgLibJPEGDecoderInitialize(&id, jpeg.data(), jpeg.size(), 0, nullptr, nullptr, nullptr,
                                              nullptr, nullptr, &status),
                  0);
        unsigned char* out = nullptr;
        EXPECT_EQ(jpgLibJPEGDecoderReadStrip(&id, &out, 8, stride, &status), -4003);
        EXPECT_EQ(status, -1007);
        // The stride is checked without leaving an allocated strip behind, and the refusal
        // releases the id, so no reset follows here.
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(id, 0);
    }
}

// The description of a JPEG without decoding it, and of a running decoding.
TEST_F(ImagelibBridge, ImageInfo) {
    const Bytes jpeg = codec_test::LibjpegFile(imagelib_test::TestPicture(30, 20, 3, 2), 3, 80, 2, 1, 30, 20);
    unsigned char id = 0;
    long bits = 0, width = 0, height = 0, x = 0, y = 0, status = 1;
    // With id 0 the description comes from the data passed in, and no id may remain taken
    // afterwards.
    EXPECT_EQ(
        jpgLibJPEGDecoderGetImageInfo(&id, jpeg.data(), jpeg.size(), &bits, &width, &height, &x, &y, &status),
        0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(IdsInUse(), 0);
    EXPECT_EQ(bits, 24);
    EXPECT_EQ(width, 30);
    EXPECT_EQ(height, 20);
    EXPECT_EQ(x, 300);
    EXPECT_EQ(y, 200);
    ASSERT_EQ(jpgLibJPEGDecoderInitialize(&id, jpeg.data(), jpeg.size(), 5, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, &status),
              0);
    // Cleared so that the values checked below must come from the next call and not from the one
    // before.
    bits = width = 0;
    // With the id of a running decoding no data is needed, and outputs that are not wanted may be
    // null. The decoding goes on, so the id has to be reset afterwards.
    EXPECT_EQ(
        jpgLibJPEGDecoderGetImageInfo(&id, nullptr, 0, &bits, &width, nullptr, nullptr, nullptr, &status), 0);
    EXPECT_EQ(bits, 32) << "by the decoding's layout";
    EXPECT_EQ(width, 30);
    EXPECT_NE(id, 0);
    jpgReset(&id, 0);
    // After the reset there is neither a running decoding nor data to describe.
    EXPECT_EQ(jpgLibJPEGDecoderGetImageInfo(&id, nullptr, 0, &bits, &width, &height, &x, &y, &status), -4003);
}

// A JPEG whose data ends early decodes with libjpeg's premature-end warning:
// message 0, status -1007.
TEST_F(ImagelibBridge, ShortDataIsAWarning) {
    const Bytes rgb = imagelib_test::TestPicture(64, 64, 3, 3);
    const Bytes whole = codec_test::LibjpegFile(rgb, 3, 85, 1, 1, 64, 64);
    // The half that remains has to contain the whole header; a cut inside it fails the initialise,
    // as the 30-byte case in DecoderRefusals shows.
    const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2));
    Codes codes{};
    // One strip covers all 64 lines, so the status handed back is that of the read that met the
    // early end.
    const Bytes lines = BridgeDecode(cut, 1, 64, nullptr, &codes);
    EXPECT_EQ(codes.message, 0);
    EXPECT_EQ(codes.status, -1007);
    // The output has its full 12,288 bytes: libjpeg fills in what the data lacks, so the size does
    // not reveal the loss.
    EXPECT_EQ(lines.size(), 64u * 64u * 3u);
}

// Strip operations take ids 1 to 8. With those in use the initialise works
// on a higher id, which the strip operations refuse and release.
TEST_F(ImagelibBridge, IdsAbove8AreRefusedAndReleased) {
    // Takes ids 1 to 8 directly from the library, so the bridge's next image gets one above them.
    int held[8] = {};
    for (int& id : held) {
        ASSERT_EQ(jpgAssignImageId(&id), 1);
    }
    const Bytes grey = imagelib_test::TestPicture(16, 16, 1, 1);
    const Bytes jpeg = codec_test::LibjpegFile(grey, 1, 90, 1, 1, 16, 16);
    struct Case {
        const char* what;
        bool decoder;
    } cases[] = {{"encoder", false}, {"decoder", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unsigned char id = 0;
        long status = 0;
        if (c.decoder) {
            ASSERT_EQ(jpgLibJPEGDecoderInitialize(&id, jpeg.data(), jpeg.size(), 0, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, &status),
                      0);
        } else {
            ASSERT_EQ(jpgLibJPEGEncoderInitialize(&id, 0x1A, 0, 8, 16, 16, 300, 300, &status), 0);
        }
        EXPECT_GT(id, 8);
        EXPECT_EQ(IdsInUse(), 9);
        unsigned char* out = nullptr;
        EXPECT_EQ(c.decoder ? jpgLibJPEGDecoderReadStrip(&id, &out, 16, 16, &status)
                            : jpgLibJPEGEncoderWriteStrip(&id, grey.data(), 16, 16, &status),
                  -4005);
        EXPECT_EQ(status, -1015);
        EXPECT_EQ(id, 0);
        // Back to 8: the refused operation released its own id and left the eight held ones alone.
        EXPECT_EQ(IdsInUse(), 8);
    }
    for (int& id : held) {
        // Must come before the checks below, which need a low id again; it also lets TearDown
        // count 0.
        PTJPGResetJpeg(&id);
    }
    // A strip operation on an id the bridge does not run that operation on.
    unsigned char id = 0;
    long status = 0;
    ASSERT_EQ(jpgLibJPEGDecoderInitialize(&id, jpeg.data(), jpeg.size(), 0, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, &status),
              0);
    // The id is in range but belongs to a decoding. The encoder operation refuses it and releases
    // it too, so the decoding is lost to the caller.
    EXPECT_EQ(jpgLibJPEGEncoderWriteStrip(&id, grey.data(), 16, 16, &status), -4005);
    EXPECT_EQ(id, 0);
    // No image runs on 9 by now. The finish answers an id out of range with -4000, where the strip
    // operations above gave -4005, and still sets the variable to 0.
    id = 9;
    unsigned char* jpegOut = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(jpgLibJPEGEncoderFinish(&id, &jpegOut, &size, &status), -4000);
    EXPECT_EQ(status, -1015);
    EXPECT_EQ(id, 0);
}

// A libjpeg error is logged with libjpeg's code and text, and fails the
// operation.
TEST_F(ImagelibBridge, LibjpegErrorsAreLogged) {
    imagelib_test::TempFolder folder;
    imagelib_test::DebugWord word(1, folder.Path());
    // A JPEG starts with the bytes FF D8, so libjpeg rejects this data at its first marker.
    const Bytes garbage(64, 0x33);
    unsigned char id = 0;
    long status = 0;
    // The sign is enough here, as DecoderRefusals checks the exact codes for such data.
    EXPECT_LT(jpgLibJPEGDecoderInitialize(&id, garbage.data(), garbage.size(), 0, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, &status),
              0);
    const std::string log = imagelib_test::ReadFile(folder.File("PTJPGDebugLog.Log"));
    EXPECT_NE(log.find("Warning/Error!!libjpeg Code="), std::string::npos);
    // This text is libjpeg's own message, so finding it shows that the library's formatted error
    // reached the log and not just its number.
    EXPECT_NE(log.find("Not a JPEG file"), std::string::npos);
}

} // namespace
