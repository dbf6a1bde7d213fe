// Band decoding through the codec interface: argument checks, band order,
// what each band writes, the output layouts, failures in the right band, the
// whole-image form, the frame query and the release of the image id.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "imagelib_test_util.h"
#include "own_decoder_util.h"

namespace {

using imagelib_test::Bytes;
using imagelib_test::DecodeOwn;
using imagelib_test::OwnDecode;

// Buffers are prefilled with this value so that an untouched byte can be told from a written one.
// It is not zero because the fourth byte of a 32-bit pixel is expected to be written as 0, and a
// zero fill would hide a missing write.
constexpr u8 kFill = 0xA5;

// Loads a file and hands its image id to the caller, who must bring it to an end: by decoding the
// last line, by a refused call, or by loading again with the same variable. The 0 after the size
// asks for a real load, not information only, and the ten null pointers show that no frame value
// has to be fetched. The check is an EXPECT because ASSERT cannot be used in a function that
// returns a value.
int Load(const Bytes& jpeg) {
    int id = 0;
    EXPECT_EQ(PTJPGWriteJFIF(&id, jpeg.data(), static_cast<long>(jpeg.size()), 0, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              1);
    return id;
}

// Position of the first byte of the scan data.
size_t ScanDataStart(const Bytes& jpeg) {
    // A plain byte search for FF DA that does not step over header segments, so it relies on
    // fixtures that have no such pair earlier in the file. The bound i + 3 keeps both length bytes
    // readable.
    for (size_t i = 0; i + 3 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) {
            // The big-endian segment length counts its own two bytes but not the marker, hence the
            // 2. With length bytes 00 0C the data starts at i + 2 + 12 = i + 14.
            return i + 2 + ((jpeg[i + 2] << 8) | jpeg[i + 3]);
        }
    }
    // Without a scan header the result is the file size, so a search that starts there finds
    // nothing.
    return jpeg.size();
}

// Positions of the restart markers in the scan data.
std::vector<size_t> RestartMarkers(const Bytes& jpeg) {
    std::vector<size_t> at;
    // The search starts behind the headers, whose payload may hold any byte pair. In scan data an
    // FF that belongs to the data is followed by 00, so FF D0 to FF D7 can only be a restart
    // marker.
    for (size_t i = ScanDataStart(jpeg); i + 1 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] >= 0xD0 && jpeg[i + 1] <= 0xD7) {
            at.push_back(i);
        }
    }
    return at;
}

// Each row spoils one call on a freshly loaded image. Codes are -2 for a bad argument and -4 for a
// pixel format that does not suit the image or the depth. Whatever the reason, the refusal must
// consume the image: the caller's id becomes 0, the state is gone and the buffer is left as it
// was.
TEST(ImagelibDecoderBand, RefusedBandsReleaseTheId) {
    const Bytes colour = imagelib_test::ReadFixture("c420.jpg"); // 100 x 50
    const Bytes grey = imagelib_test::ReadFixture("grey.jpg");   // 37 x 21
    struct Case {
        const char* what;
        const Bytes* jpeg;
        bool nullBuffer;
        long bits, seq, posY, lines, stride, code;
    } cases[] = {
        {"16 bits per pixel", &colour, false, 16, 1, 0, 16, 300, -2},
        {"channel sequence 6", &colour, false, 24, 6, 0, 16, 300, -2},
        {"negative channel sequence", &colour, false, 24, -1, 0, 16, 300, -2},
        {"no buffer", &colour, true, 24, 1, 0, 16, 300, -2},
        {"line stride too small", &colour, false, 24, 1, 0, 16, 299, -2},
        {"32-bit line stride too small", &colour, false, 32, 2, 0, 16, 399, -2},
        {"band above the image", &colour, false, 24, 1, -16, 16, 300, -2},
        {"band below the image", &colour, false, 24, 1, 50, 16, 300, -2},
        {"band start far below the image", &colour, false, 24, 1, LONG_MAX, 16, 300, -2},
        {"negative band height", &colour, false, 24, 1, 0, -16, 300, -2},
        {"8 lines before the last line", &colour, false, 24, 1, 0, 8, 300, -2},
        {"first band not at the top", &colour, false, 24, 1, 16, 16, 300, -2},
        {"colour image to 8 bits", &colour, false, 8, 0, 0, 16, 300, -4},
        {"4-byte layout R,G,B,X in 24 bits", &colour, false, 24, 2, 0, 16, 300, -4},
        {"4-byte layout B,G,R,X in 24 bits", &colour, false, 24, 4, 0, 16, 300, -4},
        {"4-byte layout X,R,G,B in 24 bits", &colour, false, 24, 5, 0, 16, 300, -4},
        {"grey image to 24 bits", &grey, false, 24, 1, 0, 16, 111, -4},
        {"grey image to 32 bits", &grey, false, 32, 2, 0, 16, 148, -4},
    };
    for (const Case& c : cases) {
        imagelib_test::Accounting accounting;
        int id = Load(*c.jpeg);
        // The call sets id to 0, so the number is kept here to look up the state afterwards.
        const int loaded = id;
        // Made anew for each case, so that a stray write is reported under the case that caused
        // it.
        Bytes buffer(400 * 64, kFill);
        EXPECT_EQ(PTJPGJpegDecoderStrip(&id, c.nullBuffer ? nullptr : buffer.data(), c.bits, c.seq, c.posY,
                                        c.lines, c.stride),
                  c.code)
            << c.what;
        EXPECT_EQ(id, 0) << c.what;
        EXPECT_EQ(jpgGetCodecState(loaded), nullptr) << c.what;
        EXPECT_EQ(MemoryUsage_Current(), 0u) << c.what << ": the image's memory is freed";
        EXPECT_EQ(buffer, Bytes(400 * 64, kFill)) << c.what << ": nothing is written";
    }
}

// A null id pointer is a bad argument (-2), while an id without a loaded image gives -6. In the
// second case the caller's variable is set to 0 although there was nothing to release.
TEST(ImagelibDecoderBand, CallsWithoutALoadedImage) {
    Bytes buffer(64, 0);
    EXPECT_EQ(PTJPGJpegDecoderStrip(nullptr, buffer.data(), 8, 0, 0, 16, 8), -2);
    EXPECT_EQ(PTJPGJpegDecoder(nullptr, buffer.data(), 8, 0, 8), -2);
    for (int unknown : {0, -1, 64, 65, 1000}) {
        int id = unknown;
        EXPECT_EQ(PTJPGJpegDecoderStrip(&id, buffer.data(), 8, 0, 0, 16, 8), -6) << unknown;
        EXPECT_EQ(id, 0);
        // The band call has just set id to 0, so the value under test must be put back for the
        // whole-image call.
        id = unknown;
        EXPECT_EQ(PTJPGJpegDecoder(&id, buffer.data(), 8, 0, 8), -6) << unknown;
        EXPECT_EQ(id, 0);
    }
    // An id that is taken but holds no decoder state.
    int id = 0;
    // This takes an id without loading a file. The decoder must treat it like an unknown one and
    // still clear the variable.
    ASSERT_EQ(jpgAssignImageId(&id), 1);
    EXPECT_EQ(PTJPGJpegDecoderStrip(&id, buffer.data(), 8, 0, 0, 16, 8), -6);
    EXPECT_EQ(id, 0);
}

TEST(ImagelibDecoderBand, BandsOutOfOrderAreRefused) {
    const Bytes jpeg = imagelib_test::ReadFixture("c420.jpg");
    Bytes buffer(300 * 16, 0);
    struct Case {
        const char* what;
        long secondPosY;
    } cases[] = {{"the same band again", 0}, {"a band skipped", 32}};
    for (const Case& c : cases) {
        int id = Load(jpeg);
        // This must succeed, or the refusal below could come from the first call and prove nothing
        // about the order.
        ASSERT_EQ(PTJPGJpegDecoderStrip(&id, buffer.data(), 24, 1, 0, 16, 300), 1);
        EXPECT_EQ(PTJPGJpegDecoderStrip(&id, buffer.data(), 24, 1, c.secondPosY, 16, 300), -2) << c.what;
        EXPECT_EQ(id, 0) << c.what;
    }
    // The whole-image form after a band is out of order too.
    int id = Load(jpeg);
    Bytes whole(300 * 50, 0);
    ASSERT_EQ(PTJPGJpegDecoderStrip(&id, whole.data(), 24, 1, 0, 16, 300), 1);
    EXPECT_EQ(PTJPGJpegDecoder(&id, whole.data(), 24, 1, 300), -2);
    EXPECT_EQ(id, 0);
}

// Compares bands with a reference decoded at the same stride, so that byte x of band line y lies
// at (band start + y) * stride + x in the reference. All bytes outside the picture must still hold
// the fill value.
TEST(ImagelibDecoderBand, EachBandWritesOnlyItsLinesAndWidth) {
    const Bytes jpeg = imagelib_test::ReadFixture("c420.jpg"); // 100 x 50
    for (long bits : {24L, 32L}) {
        const long line = bits / 8 * 100;
        // The 13 extra bytes give each line a gap that must stay untouched: 300 bytes of pixels in
        // a stride of 313 at 24 bits, 400 in 413 at 32 bits.
        const long stride = line + 13;
        const OwnDecode whole = DecodeOwn(jpeg, bits, 1, 0, stride, kFill);
        ASSERT_EQ(whole.result, 1);
        int id = Load(jpeg);
        // The last band asks for more lines than are left: 18 are written.
        const long bands[][2] = {{0, 16}, {16, 16}, {32, 32}};
        for (const auto& band : bands) {
            // For the band at 32 this is min(32, 50 - 32) = 18, and the 14 requested lines below
            // the image count as outside.
            const long written = std::min(band[1], 50 - band[0]);
            // One line more than requested is allocated as a guard. The loop below runs to y <=
            // band[1] to check that line too.
            Bytes buffer(static_cast<size_t>(stride * (band[1] + 1)), kFill);
            ASSERT_EQ(PTJPGJpegDecoderStrip(&id, buffer.data(), bits, 1, band[0], band[1], stride), 1);
            for (long y = 0; y <= band[1]; ++y) {
                for (long x = 0; x < stride; ++x) {
                    const u8 got = buffer[static_cast<size_t>(y * stride + x)];
                    if (y < written && x < line) {
                        ASSERT_EQ(got, whole.pixels[static_cast<size_t>((band[0] + y) * stride + x)])
                            << bits << " bits, band " << band[0] << ", line " << y << ", byte " << x;
                    } else {
                        ASSERT_EQ(got, kFill) << bits << " bits, band " << band[0] << ", line " << y
                                              << ", byte " << x << " is outside the band";
                    }
                }
            }
        }
        // Writing the last line of the image releases it without a separate call.
        EXPECT_EQ(id, 0);
    }
}

// Reads each layout back through its byte offsets and compares it with a plain R, G, B reference.
// For c422.jpg the reference comes from the same decoder, so that file checks only where channels
// go. For rgb.jpg it comes from libjpeg-turbo, so the values are checked as well.
TEST(ImagelibDecoderBand, OutputLayoutsPlaceEachChannel) {
    // Sequence 5 puts the unused byte first, so red is at offset 1. At 24 bits only sequences 0, 1
    // and 3 are listed, as 2, 4 and 5 need four bytes and are refused there.
    struct Layout {
        long bits, seq;
        int r, g, b, x; // byte offsets; x -1: no fourth byte
    } layouts[] = {
        {24, 0, 0, 1, 2, -1}, {24, 1, 0, 1, 2, -1}, {24, 3, 2, 1, 0, -1},
        {32, 0, 0, 1, 2, 3},  {32, 1, 0, 1, 2, 3},  {32, 2, 0, 1, 2, 3},
        {32, 3, 2, 1, 0, 3},  {32, 4, 2, 1, 0, 3},  {32, 5, 1, 2, 3, 0},
    };
    // A YCbCr image, and one stored as R, G, B (no colour transform), whose
    // reference is libjpeg-turbo's own R, G, B output.
    for (const char* name : {"c422.jpg", "rgb.jpg"}) {
        const Bytes jpeg = imagelib_test::ReadFixture(name);
        Bytes reference;
        if (std::string(name) == "rgb.jpg") {
            const imagelib_test::RefImage ref = imagelib_test::LibjpegDecode(jpeg);
            ASSERT_TRUE(ref.ok);
            reference = ref.pixels;
        } else {
            const OwnDecode rgb = DecodeOwn(jpeg, 24, 1, 16);
            ASSERT_EQ(rgb.result, 1);
            reference = imagelib_test::Packed(rgb);
        }
        for (const Layout& l : layouts) {
            // Pixel p is read at p * bytes below, which holds only if the lines follow each other
            // without padding. The fill value makes the check for a zero fourth byte meaningful.
            const OwnDecode d = DecodeOwn(jpeg, l.bits, l.seq, 16, 0, kFill);
            ASSERT_EQ(d.result, 1) << name << " " << l.bits << " bits, sequence " << l.seq;
            const long bytes = l.bits / 8;
            for (long p = 0; p < d.width * d.height; ++p) {
                const u8* px = d.pixels.data() + p * bytes;
                const u8* rgb = reference.data() + p * 3;
                ASSERT_EQ(px[l.r], rgb[0]) << name << " sequence " << l.seq << " pixel " << p;
                ASSERT_EQ(px[l.g], rgb[1]) << name << " sequence " << l.seq << " pixel " << p;
                ASSERT_EQ(px[l.b], rgb[2]) << name << " sequence " << l.seq << " pixel " << p;
                if (l.x >= 0) {
                    ASSERT_EQ(px[l.x], 0)
                        << name << " sequence " << l.seq << " pixel " << p << ": fourth byte";
                }
            }
        }
    }
}

// A lost interval must not be noticed at load time, nor spoil the bands before it. Decoding fails
// with -301 exactly in the band that needs the lost data.
TEST(ImagelibDecoderBand, LostRestartIntervalFailsItsBand) {
    // One restart interval per MCU row of 16 lines: cut the file right after
    // the k-th restart marker and the band of row k + 1 has no data.
    const Bytes jpeg = imagelib_test::ReadFixture("c420_restart_row.jpg");
    const OwnDecode whole = DecodeOwn(jpeg, 24, 1, 16);
    ASSERT_EQ(whole.result, 1);
    const std::vector<size_t> markers = RestartMarkers(jpeg);
    // Three markers separate four intervals, one for each band.
    ASSERT_EQ(markers.size(), 3u);
    for (size_t k = 0; k < markers.size(); ++k) {
        // The + 2 keeps the marker itself, so the file ends where the next interval should begin.
        // For k = 0 band 16 fails, for k = 2 band 48.
        const Bytes cut(jpeg.begin(), jpeg.begin() + static_cast<long>(markers[k] + 2));
        const OwnDecode d = DecodeOwn(cut, 24, 1, 16);
        ASSERT_EQ(d.load, 1);
        EXPECT_EQ(d.result, -301) << "cut after marker " << k;
        EXPECT_EQ(d.failedBand, 16 * static_cast<long>(k + 1)) << "cut after marker " << k;
        EXPECT_EQ(d.idAfter, 0);
        const size_t good = static_cast<size_t>(d.failedBand * d.stride);
        EXPECT_TRUE(
            std::equal(d.pixels.begin(), d.pixels.begin() + static_cast<long>(good), whole.pixels.begin()))
            << "the bands before the cut are whole";
    }
    // The restart markers removed: the image has one chunk where it needs
    // four, and the band that needs the second fails.
    Bytes merged;
    const size_t start = ScanDataStart(jpeg);
    for (size_t i = 0; i < jpeg.size(); ++i) {
        if (i >= start && i + 1 < jpeg.size() && jpeg[i] == 0xFF && jpeg[i + 1] >= 0xD0 &&
            jpeg[i + 1] <= 0xD7) {
            // Together with the loop's own step this skips both bytes of the marker. All scan data
            // stays in the file, yet it now forms a single chunk, which serves only the first row.
            ++i;
            continue;
        }
        merged.push_back(jpeg[i]);
    }
    const OwnDecode d = DecodeOwn(merged, 24, 1, 16);
    ASSERT_EQ(d.load, 1);
    EXPECT_EQ(d.result, -301);
    EXPECT_EQ(d.failedBand, 16);
}

// Cuts the scan data at many places and uses the coefficient decoder to learn which MCU is the
// first one missing. The band decoder must then fail in the band that holds this MCU and leave all
// earlier bands equal to the full decode.
TEST(ImagelibDecoderBand, TruncatedDataFailsInTheBandOfTheFirstMissingBlock) {
    const Bytes jpeg = imagelib_test::ReadFixture("c444.jpg"); // 100 x 50, MCU 8 x 8: 13 per row
    const OwnDecode whole = DecodeOwn(jpeg, 24, 1, 16);
    ASSERT_EQ(whole.result, 1);
    const size_t start = ScanDataStart(jpeg);
    const size_t end = jpeg.size() - 2; // the EOI
    // 100 pixels need 13 blocks and 50 lines need 7, for three components: 273 blocks. At 2 bits
    // each that is 546 bits, so 68 bytes of scan data (544 bits) are refused at load and 69 (552
    // bits) are accepted.
    const size_t blocks3 = 13 * 7 * 3;
    int cutsThatFail = 0;
    for (size_t cut = start + 1; cut < end; cut += (end - start) / 23) {
        const Bytes truncated(jpeg.begin(), jpeg.begin() + static_cast<long>(cut));
        const imagelib_test::OwnCoefficients blocks = imagelib_test::DecodeOwnCoefficients(truncated);
        const OwnDecode d = DecodeOwn(truncated, 24, 1, 16);
        if ((cut - start) * 8 < blocks3 * 2) {
            // Too little data for 2 bits a block: refused as damaged at once.
            EXPECT_EQ(d.load, -302) << "cut at " << cut;
            continue;
        }
        ASSERT_EQ(d.load, 1) << "cut at " << cut;
        // A cut near the end may take no block away, and then the decode has to succeed.
        if (blocks.failedMCU < 0) {
            EXPECT_EQ(d.result, 1) << "cut at " << cut;
            continue;
        }
        ++cutsThatFail;
        const long row = blocks.failedMCU / 13;
        EXPECT_EQ(d.result, -301) << "cut at " << cut;
        EXPECT_EQ(d.failedBand, row * 8 / 16 * 16)
            << "cut at " << cut << ", first missing MCU " << blocks.failedMCU;
        const size_t good = static_cast<size_t>(d.failedBand * d.stride);
        EXPECT_TRUE(
            std::equal(d.pixels.begin(), d.pixels.begin() + static_cast<long>(good), whole.pixels.begin()))
            << "cut at " << cut;
    }
    // Guards against a test that passes because hardly any cut reached the checks above.
    EXPECT_GT(cutsThatFail, 15);
    // Without the EOI only: the data is complete.
    const Bytes noEOI(jpeg.begin(), jpeg.begin() + static_cast<long>(end));
    const OwnDecode d = DecodeOwn(noEOI, 24, 1, 16);
    EXPECT_EQ(d.result, 1);
    EXPECT_EQ(d.pixels, whole.pixels);
}

// One call for the whole image must give the same bytes as bands of 16 lines and must release the
// id as well. The stride of 400 is 100 pixels of 4 bytes without padding.
TEST(ImagelibDecoderBand, WholeImageFormEqualsBands) {
    const Bytes jpeg = imagelib_test::ReadFixture("c440.jpg");
    const OwnDecode bands = DecodeOwn(jpeg, 32, 5, 16);
    ASSERT_EQ(bands.result, 1);
    int id = Load(jpeg);
    Bytes pixels(bands.pixels.size(), kFill);
    EXPECT_EQ(PTJPGJpegDecoder(&id, pixels.data(), 32, 5, 400), 1);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(pixels, bands.pixels);
}

TEST(ImagelibDecoderBand, DecodedImageLeavesNoMemoryBehind) {
    imagelib_test::Accounting accounting;
    for (const char* name : {"c420_restart_3.jpg", "grey.jpg"}) {
        // A depth of 0 works for the colour and the grey file alike, whereas a fixed 24 would be
        // refused for the grey one.
        const OwnDecode d = DecodeOwn(imagelib_test::ReadFixture(name), 0, 1, 16);
        EXPECT_EQ(d.result, 1) << name;
        EXPECT_EQ(d.idAfter, 0) << name;
        EXPECT_EQ(MemoryUsage_Current(), 0u) << name;
        // Shows that allocations were really counted, without which a current use of 0 would say
        // nothing.
        EXPECT_GT(MemoryUsage_Max(), 0u) << name;
    }
}

TEST(ImagelibDecoderLoad, FrameInformationAndTheId) {
    const Bytes jpeg = imagelib_test::ReadFixture("c420.jpg"); // 100 x 50, 4:2:0
    // Values that may rightly come out as 0 or 1 start at -1, so an output that was never written
    // is noticed.
    long bits = 0, width = 0, height = 0, xRes = -1, yRes = -1, mcus = 0, chunks = 0, interval = -1, mcuW = 0,
         mcuH = 0;
    // Information only: no id is taken, also without an id pointer.
    EXPECT_EQ(PTJPGWriteJFIF(nullptr, jpeg.data(), static_cast<long>(jpeg.size()), 1, &bits, &width, &height,
                             &xRes, &yRes, &mcus, &chunks, &interval, &mcuW, &mcuH),
              1);
    EXPECT_EQ(bits, 24);
    EXPECT_EQ(width, 100);
    EXPECT_EQ(height, 50);
    EXPECT_EQ(xRes, 1); // the JFIF density without a unit
    EXPECT_EQ(yRes, 1);
    // Partial MCUs count as whole ones: 100 / 16 gives 7 columns and 50 / 16 gives 4 rows, 28 in
    // all. Without a restart interval the scan is one chunk.
    EXPECT_EQ(mcus, 7 * 4);
    EXPECT_EQ(chunks, 1);
    EXPECT_EQ(interval, 0);
    EXPECT_EQ(mcuW, 16);
    EXPECT_EQ(mcuH, 16);
    // The probe gets id 1 only if nothing holds it, so this also depends on earlier tests in the
    // same process having released their ids.
    int probe = 0;
    ASSERT_EQ(jpgAssignImageId(&probe), 1);
    EXPECT_EQ(probe, 1) << "no id was taken";
    PTJPGResetJpeg(&probe);

    int id = Load(jpeg);
    ASSERT_GT(id, 0);
    long qBits = 0, qWidth = 0, qHeight = 0, qMcus = 0, qMcuW = 0;
    EXPECT_EQ(PTJPGGetJFIFInfo(&id, &qBits, &qWidth, &qHeight, nullptr, nullptr, &qMcus, nullptr, nullptr,
                               &qMcuW, nullptr),
              1);
    EXPECT_EQ(qBits, 24);
    EXPECT_EQ(qWidth, 100);
    EXPECT_EQ(qHeight, 50);
    EXPECT_EQ(qMcus, 28);
    EXPECT_EQ(qMcuW, 16);
    EXPECT_NE(jpgGetCodecState(id), nullptr) << "the id stays in use";
    // Bit depth, width and height are required outputs, as the null bit depth here shows. The call
    // above left out several of the others and succeeded.
    EXPECT_EQ(PTJPGGetJFIFInfo(&id, nullptr, &qWidth, &qHeight, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr),
              -2);
    EXPECT_EQ(PTJPGGetJFIFInfo(nullptr, &qBits, &qWidth, &qHeight, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr),
              -2);
    int none = 0;
    EXPECT_EQ(PTJPGGetJFIFInfo(&none, &qBits, &qWidth, &qHeight, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr),
              -6);
    int free = 60;
    EXPECT_EQ(PTJPGGetJFIFInfo(&free, &qBits, &qWidth, &qHeight, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr),
              -2);

    // Loading again with the same variable releases the first image.
    const int first = id;
    // States are compared, not ids, since a released number may be handed out again.
    JPGCodecState* firstState = jpgGetCodecState(first);
    ASSERT_EQ(PTJPGWriteJFIF(&id, jpeg.data(), static_cast<long>(jpeg.size()), 0, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              1);
    EXPECT_NE(jpgGetCodecState(id), firstState);

    // A failed load releases the caller's image too.
    const int held = id;
    // A size of 0 is a bad argument, yet the image held by id is released before the call returns,
    // just as with the damaged file below.
    EXPECT_EQ(PTJPGWriteJFIF(&id, jpeg.data(), 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr),
              -2);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(jpgGetCodecState(held), nullptr);
    id = Load(jpeg);
    const Bytes damaged(jpeg.begin(), jpeg.begin() + 100);
    EXPECT_EQ(PTJPGWriteJFIF(&id, damaged.data(), static_cast<long>(damaged.size()), 0, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              -302);
    EXPECT_EQ(id, 0);
    // The null id pointer that was fine for an information-only call is refused when an image is
    // to be loaded, as there is nowhere to put its id.
    EXPECT_EQ(PTJPGWriteJFIF(nullptr, jpeg.data(), static_cast<long>(jpeg.size()), 0, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              -2);
    EXPECT_EQ(PTJPGWriteJFIF(&id, nullptr, 100, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr),
              -2);
}

} // namespace
