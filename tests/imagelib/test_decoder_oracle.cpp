// The own decoder against libjpeg-turbo: frame information, coefficients
// (exactly equal), pixels (within a pinned bound of the fast integer IDCT
// without fancy upsampling) and band-wise decoding (equal to one whole
// decode), on the committed fixtures and on pictures made with the encoder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "JPGJpeg.h"
#include "own_decoder_util.h"

namespace {

using imagelib_test::Bytes;
using imagelib_test::DecodeOwn;
using imagelib_test::OwnDecode;

// Largest difference to libjpeg-turbo's pixels. The IDCT, the sampling and
// the replication of subsampled components are the same arithmetic, so grey
// images and images stored as R, G, B match exactly; the YCbCr to R, G, B
// conversion uses 12-bit factors and rounds down where libjpeg-turbo uses
// 16-bit factors and rounds to nearest, one step at most.
constexpr int kGreyBound = 0;
constexpr int kColourBound = 1;

// Each name is read with ReadFixture, and an empty result stops the loop at that name, so the
// names after it are not tried.
const char* const kFixtures[] = {
    "c444.jpg",
    "c422.jpg",
    "c440.jpg",
    "c420.jpg",
    "c420_restart_row.jpg",
    "c420_restart_3.jpg",
    "c444_optimize_q95.jpg",
    "c422_restart_1_q30.jpg",
    "c420_1x1.jpg",
    "rgb.jpg",
    "grey.jpg",
    "grey_2x2.jpg",
    "grey_restart_2_q100.jpg",
    "c422_jpegtran_restart_row.jpg",
    "c420_comment.jpg",
    "grey_exif.jpg",
    "grey_xmp.jpg",
};

// Picks the pixel bound for three-component files: with no colour conversion involved, the match
// has to be exact. It looks at the raw bytes and does not walk the markers.
bool StoredAsRGB(const Bytes& jpeg) {
    // The Adobe segment with colour transform 0 that "cjpeg -rgb" writes.
    const std::string text(jpeg.begin(), jpeg.end());
    // The string is built from a byte range, so zero bytes before the segment do not end the
    // search.
    const size_t at = text.find("Adobe");
    // The transform byte is the last of the segment: five letters, then version, flags0 and flags1
    // of two bytes each, so 5 + 6 = 11 from the 'A'. The size is tested before the index because a
    // file may end inside the segment.
    return at != std::string::npos && at + 11 < text.size() && jpeg[at + 11] == 0;
}

// Returns the largest absolute difference of two bytes at the same index, 0 for two empty buffers.
int MaxDifference(const Bytes& a, const Bytes& b) {
    // 256 is more than two bytes can differ by (255), so buffers of different length fail against
    // either bound even when their common part is equal.
    int worst = a.size() == b.size() ? 0 : 256;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        worst = std::max(worst, std::abs(a[i] - b[i]));
    }
    return worst;
}

// Compares everything the own decoder reports and produces for one JPEG.
void ExpectLikeLibjpeg(const Bytes& jpeg, const std::string& what) {
    // This helper is called in loops, so the trace names the picture in a failure message. A
    // failed ASSERT leaves just this function; the calling loop goes on with the next picture.
    SCOPED_TRACE(what);
    const imagelib_test::RefImage ref = imagelib_test::LibjpegDecode(jpeg);
    ASSERT_TRUE(ref.ok) << ref.error;

    long bits = 0, width = 0, height = 0, mcus = 0, chunks = 0, interval = 0, mcuW = 0, mcuH = 0;
    int id = 0;
    ASSERT_EQ(PTJPGWriteJFIF(&id, jpeg.data(), static_cast<long>(jpeg.size()), 0, &bits, &width, &height,
                             nullptr, nullptr, &mcus, &chunks, &interval, &mcuW, &mcuH),
              1);
    // Just the frame values were wanted from this parse. No band is decoded with this id, so
    // nothing else would end it; the decodes below start again from the JPEG bytes.
    PTJPGResetJpeg(&id);
    EXPECT_EQ(width, ref.width);
    EXPECT_EQ(height, ref.height);
    EXPECT_EQ(bits, 8 * ref.components);
    EXPECT_EQ(mcuW, ref.mcuWidth);
    EXPECT_EQ(mcuH, ref.mcuHeight);
    EXPECT_EQ(interval, static_cast<long>(ref.restartInterval));
    // Both directions round up, because a partly covered MCU is still coded. 100 x 20 with 16 x 16
    // MCUs gives 115 / 16 = 7 by 35 / 16 = 2, so 14 MCUs.
    const long mcuCount =
        ((ref.width + ref.mcuWidth - 1) / ref.mcuWidth) * ((ref.height + ref.mcuHeight - 1) / ref.mcuHeight);
    EXPECT_EQ(mcus, mcuCount);
    // The last interval may be shorter, so this rounds up too: 14 MCUs with an interval of 13 give
    // 26 / 13 = 2 chunks. Without restart markers the whole scan is one chunk.
    EXPECT_EQ(chunks,
              ref.restartInterval > 0 ? (mcuCount + ref.restartInterval - 1) / ref.restartInterval : 1);

    // Coefficients are compared before pixels, so a fault in entropy decoding shows up here by
    // component and block and is not mistaken for one in the IDCT or the colour conversion.
    const imagelib_test::RefCoefficients refCoef = imagelib_test::LibjpegCoefficients(jpeg);
    ASSERT_TRUE(refCoef.ok) << refCoef.error;
    const imagelib_test::OwnCoefficients ownCoef = imagelib_test::DecodeOwnCoefficients(jpeg);
    ASSERT_EQ(ownCoef.result, 1);
    ASSERT_EQ(ownCoef.blocks.size(), refCoef.components.size());
    for (size_t c = 0; c < refCoef.components.size(); ++c) {
        const imagelib_test::RefComponent& theirs = refCoef.components[c];
        // The coefficients lie in one flat array per component. Equal block counts in both
        // directions are needed before the same index means the same block on both sides.
        ASSERT_EQ(ownCoef.blocksWide[c], theirs.blocksWide) << "component " << c;
        ASSERT_EQ(ownCoef.blocksHigh[c], theirs.blocksHigh) << "component " << c;
        for (size_t i = 0; i < theirs.coef.size(); ++i) {
            // ASSERT stops at the first difference, as one wrong code usually spoils the blocks
            // after it as well. Index 130, for example, is reported as block 2, coefficient 2.
            ASSERT_EQ(ownCoef.blocks[c][i], theirs.coef[i])
                << "component " << c << " block " << i / 64 << " coefficient " << i % 64;
        }
    }

    // The last argument is the band height, with 0 for the whole picture in one call. This result
    // is the reference for the band-wise decodes below.
    const OwnDecode whole = DecodeOwn(jpeg, 0, 1, 0);
    ASSERT_EQ(whole.result, 1);
    EXPECT_EQ(whole.idAfter, 0) << "the last band releases the id";
    const int bound = ref.components == 1 || StoredAsRGB(jpeg) ? kGreyBound : kColourBound;
    EXPECT_LE(MaxDifference(imagelib_test::Packed(whole), ref.pixels), bound);

    // These heights are multiples of both 8 and 16, so bands end on an MCU row for either MCU
    // height. The result must equal the whole decode byte for byte, with no tolerance, since the
    // arithmetic is the same.
    for (long band : {16L, 32L, 48L}) {
        const OwnDecode bands = DecodeOwn(jpeg, 0, 1, band);
        ASSERT_EQ(bands.result, 1) << "bands of " << band;
        EXPECT_EQ(bands.pixels, whole.pixels) << "bands of " << band;
    }
}

TEST(ImagelibDecoderOracle, FixturesDecodeLikeLibjpeg) {
    for (const char* name : kFixtures) {
        const Bytes jpeg = imagelib_test::ReadFixture(name);
        ASSERT_FALSE(jpeg.empty()) << name;
        ExpectLikeLibjpeg(jpeg, name);
    }
}

// Covers sizes at and around MCU edges. 17 x 15 at 2 x 2 needs two MCUs, the second with one used
// column; its restart interval of 3 is longer than the picture and must still count as one chunk.
TEST(ImagelibDecoderOracle, EncodedPicturesDecodeLikeLibjpeg) {
    struct Case {
        int width, height, components, h, v, quality;
        bool optimize;
        // Restart interval in MCUs, 0 for none.
        int restart;
    } cases[] = {
        {1, 1, 1, 1, 1, 75, false, 0},     {8, 8, 1, 1, 1, 100, true, 1},   {9, 17, 1, 1, 1, 20, false, 2},
        {80, 3, 1, 1, 1, 90, true, 5},     {1, 1, 3, 2, 2, 75, false, 0},   {16, 16, 3, 2, 2, 5, false, 1},
        {17, 15, 3, 2, 2, 50, true, 3},    {31, 33, 3, 2, 1, 85, false, 4}, {33, 31, 3, 1, 2, 70, true, 2},
        {40, 9, 3, 1, 1, 100, false, 7},   {7, 40, 3, 2, 1, 1, false, 1},   {64, 48, 3, 2, 2, 95, true, 0},
        {100, 20, 3, 2, 2, 75, false, 13}, {3, 70, 3, 1, 2, 60, true, 5},   {55, 55, 1, 1, 1, 35, false, 11},
    };
    // Counts on through both loops, so each picture differs but a run can be repeated. A case put
    // in the middle changes the pictures of the cases after it.
    std::uint32_t seed = 1;
    for (const Case& c : cases) {
        imagelib_test::EncodeOptions options;
        options.components = c.components;
        options.h = c.h;
        options.v = c.v;
        options.quality = c.quality;
        options.optimize = c.optimize;
        options.restartMCUs = c.restart;
        const Bytes jpeg = imagelib_test::LibjpegEncode(
            imagelib_test::TestPicture(c.width, c.height, c.components, seed++), c.width, c.height, options);
        ASSERT_FALSE(jpeg.empty());
        ExpectLikeLibjpeg(jpeg, std::to_string(c.width) + "x" + std::to_string(c.height) + " components " +
                                    std::to_string(c.components) + " sampling " + std::to_string(c.h) + "x" +
                                    std::to_string(c.v) + " quality " + std::to_string(c.quality) +
                                    " restart " + std::to_string(c.restart));
    }
    // Files of the library's own encoder: every sampling, grey, R, G, B
    // stored without colour transform (channel sequence 0) and 4-byte input.
    struct OwnCase {
        int width, height;
        long bits, seq, sampling, quality;
    } own[] = {
        {1, 1, 8, 0, 0x00, 75},    {23, 17, 8, 0, 0x30, 100}, {64, 48, 24, 1, 0x00, 90},
        {33, 31, 24, 1, 0x10, 50}, {31, 33, 24, 1, 0x20, 20}, {17, 15, 24, 1, 0x30, 5},
        {40, 9, 24, 0, 0x00, 95},  {9, 40, 32, 4, 0x30, 72},  {100, 20, 32, 5, 0x20, 0},
    };
    for (const OwnCase& c : own) {
        const long bytes = c.bits / 8;
        // The test picture has one or three components. Four-byte input starts as three and is
        // spread out below.
        const Bytes picture = imagelib_test::TestPicture(c.width, c.height, bytes == 1 ? 1 : 3, seed++);
        Bytes pixels = picture;
        if (bytes == 4) {
            // R, G, B into the 4-byte layout of the sequence, the fourth byte noise.
            unsigned off[4];
            // Asks the library where R, G and B lie within a pixel of this sequence, so the test
            // does not repeat that table.
            jpgGetRGBChannelSequence(4, static_cast<unsigned long>(c.seq), off);
            // Three bytes a pixel become four: 9 x 40 is 1080 bytes, so 360 pixels and 1440 bytes.
            // The fill value stays in the position that off does not name.
            pixels.assign(picture.size() / 3 * 4, 0x3C);
            for (size_t i = 0; i < picture.size() / 3; ++i) {
                for (int k = 0; k < 3; ++k) {
                    pixels[4 * i + off[k]] = picture[3 * i + static_cast<size_t>(k)];
                }
            }
        }
        int id = 0;
        unsigned long size = 0;
        // The row stride is exactly bytes * width, without padding: 33 pixels of 24 bits are 99
        // bytes a row.
        ASSERT_EQ(PTJPGJpegEncoderImage(&id, pixels.data(), 0, c.sampling, c.quality, c.bits, c.seq, c.width,
                                        c.height, bytes * c.width, 300, 300, &size),
                  1);
        Bytes jpeg(size);
        // The encoder keeps its output under the id and reports the length, so the buffer can be
        // made only after that call; reading then fills it through the same id.
        ASSERT_EQ(PTJPGReadJFIF(&id, jpeg.data(), size), 1);
        ExpectLikeLibjpeg(jpeg, "own encoder " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                                    ", " + std::to_string(c.bits) + " bits, sequence " +
                                    std::to_string(c.seq) + ", sampling " + std::to_string(c.sampling) +
                                    ", quality " + std::to_string(c.quality));
    }
}

// A 4:2:0 picture of 100 x 50 (MCU 16 x 16, 96 x 48 whole MCUs) in bands of
// 16, 16 and 18 lines equals one whole decode.
TEST(ImagelibDecoderOracle, LastBandMayHaveAnyHeight) {
    const Bytes jpeg = imagelib_test::ReadFixture("c420.jpg");
    const OwnDecode whole = DecodeOwn(jpeg, 24, 1, 0);
    ASSERT_EQ(whole.result, 1);
    int id = 0;
    long width = 0, height = 0, bits = 0;
    ASSERT_EQ(PTJPGWriteJFIF(&id, jpeg.data(), static_cast<long>(jpeg.size()), 0, &bits, &width, &height,
                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              1);
    // The strides and band offsets below are written for exactly 100 x 50, so another fixture size
    // has to stop the test before pixels are written.
    ASSERT_EQ(width, 100);
    ASSERT_EQ(height, 50);
    // The fill makes lines that no band writes stand out in the final comparison.
    Bytes pixels(whole.pixels.size(), 0xA5);
    const long stride = 300;
    EXPECT_EQ(PTJPGJpegDecoderStrip(&id, pixels.data(), 24, 1, 0, 16, stride), 1);
    EXPECT_EQ(PTJPGJpegDecoderStrip(&id, pixels.data() + 16 * stride, 24, 1, 16, 16, stride), 1);
    EXPECT_NE(id, 0);
    EXPECT_EQ(PTJPGJpegDecoderStrip(&id, pixels.data() + 32 * stride, 24, 1, 32, 18, stride), 1);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(pixels, whole.pixels);
}

TEST(ImagelibDecoderOracle, ProgressiveAndArithmeticFilesAreRefused) {
    const Bytes progressive = imagelib_test::ReadFixture("progressive.jpg");
    const Bytes arithmetic = imagelib_test::ReadFixture("arithmetic.jpg");
    for (const Bytes* jpeg : {&progressive, &arithmetic}) {
        // A value other than 0 shows that a refusal clears the caller's id and does not leave it
        // as it was.
        int id = 7;
        EXPECT_EQ(PTJPGWriteJFIF(&id, jpeg->data(), static_cast<long>(jpeg->size()), 0, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                  -4);
        EXPECT_EQ(id, 0);
    }
    // Called with 0 it reports whether libjpeg-turbo is usable and switches nothing. Had the
    // process turned it off earlier, the progressive frame below would be refused with -4.
    ASSERT_EQ(jpgDoRunLibJPEG(0), 1);
    // While libjpeg-turbo is usable, the frame of a progressive file can be read.
    long bits = 0, width = 0, height = 0, mcuW = 0, mcuH = 0;
    EXPECT_EQ(PTJPGWriteJFIF(nullptr, progressive.data(), static_cast<long>(progressive.size()), 1, &bits,
                             &width, &height, nullptr, nullptr, nullptr, nullptr, nullptr, &mcuW, &mcuH),
              1);
    EXPECT_EQ(width, 64);
    EXPECT_EQ(height, 32);
    EXPECT_EQ(bits, 24);
    EXPECT_EQ(mcuW, 16);
    EXPECT_EQ(mcuH, 16);
    // An arithmetic-coded frame never.
    EXPECT_EQ(PTJPGWriteJFIF(nullptr, arithmetic.data(), static_cast<long>(arithmetic.size()), 1, &bits,
                             &width, &height, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              -4);
}

// The DeathTest suffix makes googletest run this suite before the ordinary ones. The child reports
// through its exit code, 0 just for the expected -4, since its variables are lost to the parent.
TEST(ImagelibDecoderOracleDeathTest, ProgressiveFrameIsRefusedOnceLibjpegIsOff) {
    const Bytes progressive = imagelib_test::ReadFixture("progressive.jpg");
    // The switch is one-way for the process: the check runs in a child.
    EXPECT_EXIT(
        {
            jpgDoRunLibJPEG(1);
            long width = 0;
            const long r = PTJPGWriteJFIF(nullptr, progressive.data(), static_cast<long>(progressive.size()),
                                          1, nullptr, &width, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
            std::exit(r == -4 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
