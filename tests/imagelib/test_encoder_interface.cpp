// The encoder's entry points: set-up checks, bands (in order, whole MCU rows,
// refused when out of order or of the wrong size), the copy-out and the
// release of the image id on failure; band-wise files equal whole-image files.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "JPGEncoder.h"
#include "JPGJpegLib.h"
#include "encoder_test_util.h"
#include "imagelib_test_util.h"
#include "libjpeg_reference.h"

namespace {

using encoder_test::Bytes;
using encoder_test::Image;
using encoder_test::Settings;
using imagelib_test::Accounting;

TEST(EncoderSetup, StateOfANewImage) {
    // Sampling picks the MCU size of a colour image: 0x10 doubles its height, 0x20 its width, 0x30
    // both. A grey image keeps 8 x 8 even with 0x30 (first row). At 24 bits, sequence 0 is the one
    // that turns the colour transform off; at 32 bits it does not, and the fourth byte adds no
    // component.
    struct Case {
        long bits, seq, sampling;
        int components, mcuW, mcuH, noTransform;
    };
    for (const Case& c :
         {Case{8, 0, 0x30, 1, 8, 8, 0}, Case{24, 1, 0x00, 3, 8, 8, 0}, Case{24, 1, 0x10, 3, 8, 16, 0},
          Case{24, 1, 0x20, 3, 16, 8, 0}, Case{24, 1, 0x30, 3, 16, 16, 0}, Case{24, 0, 0x30, 3, 16, 16, 1},
          Case{32, 0, 0x00, 3, 8, 8, 0}}) {
        SCOPED_TRACE(testing::Message()
                     << c.bits << " bits, sequence " << c.seq << ", sampling " << c.sampling);
        int id = 0;
        ASSERT_EQ(PTJPGJpegEncoder(&id, 1, c.sampling, 50, c.bits, c.seq, 100, 50, 200, 100), JPGMsg_Ok);
        // Ids start at 1, because 0 in the caller's variable stands for no image.
        ASSERT_GE(id, 1);
        const JPGCodecState* s = jpgGetCodecState(id);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->nComponents, c.components);
        EXPECT_EQ(s->nMCUWidth, c.mcuW);
        EXPECT_EQ(s->nMCUHeight, c.mcuH);
        EXPECT_EQ(s->bNoColorTransform, c.noTransform);
        EXPECT_EQ(s->bCompactMode, 1);
        EXPECT_EQ(s->nSOFMarker, 0xC0);
        EXPECT_EQ(s->nBytesPerPixel, c.bits / 8);
        for (int k = 0; k < c.components; ++k) {
            // A step is the number of blocks the MCU spans divided by the component's factor. In a
            // 16-pixel-wide MCU a factor of 2 gives 16 / 8 / 2 = 1, so every pixel is read, and a
            // factor of 1 gives 2, so every second pixel is read.
            EXPECT_EQ(s->byHStep[k], c.mcuW / 8 / s->byHFactor[k]);
            EXPECT_EQ(s->byVStep[k], c.mcuH / 8 / s->byVFactor[k]);
        }
        // Grey needs the first pair of tables alone. With three components the second pair is
        // there as well, and slot 2 stays empty, so the last two components have to share the
        // second pair.
        EXPECT_EQ(s->pQuantTb[1] != nullptr, c.components == 3);
        EXPECT_EQ(s->pACTb[1] != nullptr, c.components == 3);
        EXPECT_EQ(s->pQuantTb[2], nullptr);
        // An assertion, because the size check below reads through this pointer. A new image owns
        // one segment of 2 MiB before any band arrives, and the wide noise test relies on that
        // first size.
        ASSERT_NE(s->pFirstECS, nullptr);
        EXPECT_EQ(s->nStripCount, 1);
        EXPECT_EQ(s->pFirstECS->nSize, 0x200000);
        // An accepted set-up keeps its id until the image is reset, read out or refused a band, so
        // each case has to give it back. The state pointer must not be used after this.
        PTJPGResetJpeg(&id);
    }
}

TEST(EncoderSetup, HeightZeroIsTheLargestHeight) {
    int id = 0;
    // Only the height may be 0: it is stored as 65535, the largest value that fits in 16 bits. A
    // width of 0 is refused, as is a height of 65536, both in the table of the next test.
    ASSERT_EQ(PTJPGJpegEncoder(&id, 0, 0, 50, 8, 0, 10, 0, 300, 300), JPGMsg_Ok);
    EXPECT_EQ(jpgGetCodecState(id)->nHeight, 65535);
    PTJPGResetJpeg(&id);
}

TEST(EncoderSetup, Refusals) {
    // Two codes are told apart. Values that make no sense, such as quality 101, width 0 or height
    // -1, are bad arguments, while meaningful ones beyond the encoder's reach, such as 16 bits,
    // sequence 6 or a side of 65536, are unsupported.
    struct Case {
        long sampling, quality, bits, seq, width, height;
        long code;
    };
    const Case kCases[] = {
        {0x40, 50, 8, 0, 10, 10, JPGMsg_BadArgument},    {0x11, 50, 8, 0, 10, 10, JPGMsg_BadArgument},
        {0x00, -1, 8, 0, 10, 10, JPGMsg_BadArgument},    {0x00, 101, 8, 0, 10, 10, JPGMsg_BadArgument},
        {0x00, 50, 16, 0, 10, 10, JPGMsg_Unsupported},   {0x00, 50, 1, 0, 10, 10, JPGMsg_Unsupported},
        {0x00, 50, 24, 6, 10, 10, JPGMsg_Unsupported},   {0x00, 50, 8, 0, 65536, 10, JPGMsg_Unsupported},
        {0x00, 50, 8, 0, 10, 65536, JPGMsg_Unsupported}, {0x00, 50, 8, 0, 0, 10, JPGMsg_BadArgument},
        {0x00, 50, 8, 0, 10, -1, JPGMsg_BadArgument},
    };
    // The caller's current image survives a refused set-up.
    int id = 0;
    // The variable must hold a live image before the refusals start. With an id of 0 the loop
    // could not tell an id that was left alone from one that was cleared.
    ASSERT_EQ(PTJPGJpegEncoder(&id, 0, 0, 50, 8, 0, 8, 8, 300, 300), JPGMsg_Ok);
    const int kept = id;
    for (const Case& c : kCases) {
        EXPECT_EQ(PTJPGJpegEncoder(&id, 0, c.sampling, c.quality, c.bits, c.seq, c.width, c.height, 300, 300),
                  c.code)
            << c.sampling << " " << c.quality << " " << c.bits << " " << c.seq << " " << c.width << "x"
            << c.height;
        EXPECT_EQ(id, kept);
    }
    // The unchanged number alone would not prove much, so the state behind it is looked up too. A
    // refused set-up differs here from a refused band, which does release the image.
    EXPECT_NE(jpgGetCodecState(kept), nullptr);
    EXPECT_EQ(PTJPGJpegEncoder(nullptr, 0, 0, 50, 8, 0, 8, 8, 300, 300), JPGMsg_BadArgument);
    PTJPGResetJpeg(&id);
}

// ---- bands -------------------------------------------------------------------

TEST(EncoderBands, BandWiseEqualsWhole) {
    // Each band height is a multiple of the MCU height, and only the last band may be shorter: 50
    // lines in bands of 16 leave 2, and 77 lines in bands of 48 leave 29. The last two rows fit
    // into a single band, one exactly and one with 5 lines out of 16.
    struct Case {
        long w, h, bpp, seq, sampling, band;
    };
    for (const Case& c :
         {Case{100, 40, 1, 0, 0, 16}, Case{37, 50, 3, 1, 0x30, 16}, Case{64, 48, 3, 1, 0x00, 32},
          Case{64, 47, 4, 2, 0x20, 16}, Case{33, 77, 3, 0, 0x10, 48}, Case{16, 16, 3, 1, 0x30, 16},
          Case{9, 5, 1, 0, 0, 16}}) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " bands of " << c.band);
        const Image img = encoder_test::MakeImage(c.w, c.h, c.bpp, 3);
        const Settings set{c.sampling, 80, c.seq};
        const Bytes whole = encoder_test::EncodeWhole(img, set);
        const Bytes bands = encoder_test::EncodeBands(img, set, c.band);
        // Two failed encodings would both be empty and compare equal, so the whole file has to
        // hold something first.
        ASSERT_FALSE(whole.empty());
        EXPECT_EQ(bands, whole);
    }
}

// 100 x 40 grey in bands of 16, 16 and 8 lines: the size is 0 until the last.
TEST(EncoderBands, SizeOnlyAfterTheLastBand) {
    const Image img = encoder_test::MakeImage(100, 40, 1);
    int id = 0;
    ASSERT_EQ(PTJPGJpegEncoder(&id, 0, 0, 75, 8, 0, 100, 40, 300, 300), JPGMsg_Ok);
    // Starts at a value other than 0, so that the check after the first band proves that the call
    // wrote to it.
    unsigned long size = 77;
    ASSERT_EQ(PTJPGWriteStrip(&id, img.Pixel(0, 0), 0, 16, img.lStride, &size), JPGMsg_Ok);
    EXPECT_EQ(size, 0u);
    size = 0;
    // The pointer addresses the band's own first line, not the top of the image, and the start
    // line must be where the previous band ended: 0, then 16, then 32.
    ASSERT_EQ(PTJPGWriteStrip(&id, img.Pixel(0, 16), 16, 16, img.lStride, &size), JPGMsg_Ok);
    EXPECT_EQ(size, 0u);
    // 32 + 8 reaches the height of 40, which makes this the last band. The call then finishes the
    // file and reports its length.
    ASSERT_EQ(PTJPGWriteStrip(&id, img.Pixel(0, 32), 32, 8, img.lStride, &size), JPGMsg_Ok);
    EXPECT_GT(size, 0u);
    // The finished file waits under the id; the segment is gone.
    const JPGCodecState* s = jpgGetCodecState(id);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->nJFIFSize, size);
    EXPECT_EQ(s->pFirstECS, nullptr);
    EXPECT_EQ(s->nStripCount, 0);
    Bytes f(size);
    ASSERT_EQ(PTJPGReadJFIF(&id, f.data(), size), JPGMsg_Ok);
    // A successful read also ends the image's life, so no reset follows.
    EXPECT_EQ(id, 0);
    EXPECT_EQ(f, encoder_test::EncodeWhole(img, Settings{0, 75, 0}));
}

// A band that the encoder refuses releases the image: the id variable is 0
// and nothing is left under the old id.
TEST(EncoderBands, RefusedBandsReleaseTheImage) {
    Accounting accounting;
    const Image img = encoder_test::MakeImage(40, 64, 3);
    struct Case {
        const char* name;
        long firstLines; // lines of a first, accepted band (0: none)
        long posY, lines, bpl;
        bool nullBuffer, nullSize;
        long code;
    };
    const long bpl = img.lStride;
    // The image is 40 x 64 with 16 x 16 MCUs. Eight lines at the top are neither whole MCU rows
    // nor the end of the image, 65 lines are one too many, and a stride of 40 * 3 - 1 = 119 bytes
    // is one short of a line.
    const Case kCases[] = {
        {"8 lines that do not end the image", 0, 0, 8, bpl, false, false, JPGMsg_BadArgument},
        {"a band that skips lines", 16, 32, 16, bpl, false, false, JPGMsg_BadArgument},
        {"a band given twice", 16, 0, 16, bpl, false, false, JPGMsg_BadArgument},
        {"a band that starts inside the previous one", 16, 8, 16, bpl, false, false, JPGMsg_BadArgument},
        {"more lines than the image", 0, 0, 65, bpl, false, false, JPGMsg_BadArgument},
        {"negative lines", 0, 0, -16, bpl, false, false, JPGMsg_BadArgument},
        {"start below the image", 0, 64, 16, bpl, false, false, JPGMsg_BadArgument},
        {"negative start", 0, -16, 16, bpl, false, false, JPGMsg_BadArgument},
        {"stride shorter than a line", 0, 0, 16, 40 * 3 - 1, false, false, JPGMsg_BadArgument},
        {"no buffer", 0, 0, 16, bpl, true, false, JPGMsg_BadArgument},
        {"no size pointer", 0, 0, 16, bpl, false, true, JPGMsg_BadArgument},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        int id = 0;
        ASSERT_EQ(PTJPGJpegEncoder(&id, 0, 0x30, 75, 24, 1, 40, 64, 300, 300), JPGMsg_Ok);
        unsigned long size = 5;
        if (c.firstLines > 0) {
            ASSERT_EQ(PTJPGWriteStrip(&id, img.Pixel(0, 0), 0, c.firstLines, bpl, &size), JPGMsg_Ok);
        }
        // The refusal sets the variable to 0, so the number is kept here to look up the old slot
        // afterwards.
        const int old = id;
        size = 5;
        EXPECT_EQ(PTJPGWriteStrip(&id, c.nullBuffer ? nullptr : img.Pixel(0, 0), c.posY, c.lines, c.bpl,
                                  c.nullSize ? nullptr : &size),
                  c.code);
        EXPECT_EQ(id, 0);
        // With a null size pointer the call cannot reach the variable, which keeps its 5.
        if (!c.nullSize) {
            EXPECT_EQ(size, 0u);
        }
        EXPECT_EQ(jpgGetCodecState(old), nullptr);
        // A cleared id could still hide a leak. The count must be back at 0 after every case, so
        // the state, its tables and the segment have all been freed. The test picture is still
        // alive at this point and is not part of the count.
        EXPECT_EQ(MemoryUsage_Current(), 0u);
    }
}

TEST(EncoderBands, NoImageUnderTheId) {
    const Image img = encoder_test::MakeImage(8, 8, 1);
    unsigned long size = 5;
    // Negative ids, 0 and numbers that were never handed out all count as no image. Only a null
    // pointer to the id is a bad argument, as the end of the test shows.
    for (int id : {0, 7, 64, 65, -3}) {
        // Works on a copy, since a failing call may write to the variable. It is set again before
        // the second call so that both see the same id.
        int variable = id;
        EXPECT_EQ(PTJPGWriteStrip(&variable, img.Pixel(0, 0), 0, 8, 8, &size), JPGMsg_NoImage) << id;
        EXPECT_EQ(size, 0u);
        variable = id;
        EXPECT_EQ(PTJPGWriteImage(&variable, img.Pixel(0, 0), 8, &size), JPGMsg_NoImage) << id;
    }
    EXPECT_EQ(PTJPGWriteStrip(nullptr, img.Pixel(0, 0), 0, 8, 8, &size), JPGMsg_BadArgument);
    EXPECT_EQ(PTJPGWriteImage(nullptr, img.Pixel(0, 0), 8, &size), JPGMsg_BadArgument);
}

// Another band after the last one finds no segment and releases the image.
TEST(EncoderBands, BandAfterTheEnd) {
    const Image img = encoder_test::MakeImage(8, 8, 1);
    int id = 0;
    unsigned long size = 0;
    ASSERT_EQ(PTJPGJpegEncoder(&id, 0, 0, 75, 8, 0, 8, 8, 300, 300), JPGMsg_Ok);
    // The whole image goes in at once and is accepted, so the finished file now waits under the id
    // without a segment.
    ASSERT_EQ(PTJPGWriteImage(&id, img.Pixel(0, 0), 8, &size), JPGMsg_Ok);
    // The refusal costs the caller the finished file as well, because the id that held it is
    // released. It has to be read out before anything else is sent to that id.
    EXPECT_EQ(PTJPGWriteStrip(&id, img.Pixel(0, 0), 0, 8, 8, &size), JPGMsg_BadArgument);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(size, 0u);
}

// ---- copy-out ----------------------------------------------------------------

TEST(EncoderReadJFIF, CopyOutReleasesTheIdInEveryCase) {
    const Image img = encoder_test::MakeImage(30, 20, 3);
    // Leaves a finished file under the id and returns its size. The check inside is an EXPECT
    // because a fatal assertion returns without a value, which a function with a result does not
    // allow.
    const auto encoded = [&](int* id) {
        unsigned long size = 0;
        EXPECT_EQ(PTJPGJpegEncoderImage(id, img.byData.data(), 0, 0x20, 60, 24, 1, 30, 20, img.lStride, 300,
                                        300, &size),
                  JPGMsg_Ok);
        return size;
    };
    int id = 0;
    unsigned long size = encoded(&id);
    // The fill value marks bytes that were not written: the first byte after a refused copy, and
    // the byte just past the file after an exact one.
    Bytes buffer(size + 10, 0xEE);
    // One byte too small: refused, and the file is gone with the id.
    EXPECT_EQ(PTJPGReadJFIF(&id, buffer.data(), size - 1), JPGMsg_BadArgument);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(buffer[0], 0xEE);
    // Even a retry with the right size comes too late, so a caller must get the size right the
    // first time.
    EXPECT_EQ(PTJPGReadJFIF(&id, buffer.data(), size), JPGMsg_NoImage);
    size = encoded(&id);
    EXPECT_EQ(PTJPGReadJFIF(&id, nullptr, size), JPGMsg_BadArgument);
    EXPECT_EQ(id, 0);
    // An image still being encoded has no file yet.
    ASSERT_EQ(PTJPGJpegEncoder(&id, 0, 0, 75, 8, 0, 8, 32, 300, 300), JPGMsg_Ok);
    // No band has been written yet, and still the read ends the encoding: the id is cleared as in
    // the other failures.
    EXPECT_EQ(PTJPGReadJFIF(&id, buffer.data(), buffer.size()), JPGMsg_NoImage);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(PTJPGReadJFIF(nullptr, buffer.data(), buffer.size()), JPGMsg_BadArgument);
    // Exactly the size: copied.
    size = encoded(&id);
    ASSERT_EQ(PTJPGReadJFIF(&id, buffer.data(), size), JPGMsg_Ok);
    // A JPEG file starts with the marker FF D8 and ends with FF D9, so these two bytes show that
    // both ends arrived.
    EXPECT_EQ(buffer[0], 0xFF);
    EXPECT_EQ(buffer[size - 1], 0xD9);
    EXPECT_EQ(buffer[size], 0xEE);
}

TEST(EncoderImage, OneCallRefusals) {
    const Image img = encoder_test::MakeImage(8, 8, 1);
    struct Case {
        bool nullId, nullBuffer, nullSize;
        long sampling, quality, bits, seq, width, height;
        long code;
    };
    // The rows cover null pointers, arguments that the set-up refuses and, last, a stride that is
    // too short. That height of 7 is valid in itself and serves as the switch for the stride
    // below.
    const Case kCases[] = {
        {true, false, false, 0, 50, 8, 0, 8, 8, JPGMsg_BadArgument},
        {false, true, false, 0, 50, 8, 0, 8, 8, JPGMsg_BadArgument},
        {false, false, true, 0, 50, 8, 0, 8, 8, JPGMsg_BadArgument},
        {false, false, false, 0x50, 50, 8, 0, 8, 8, JPGMsg_BadArgument},
        {false, false, false, 0, 101, 8, 0, 8, 8, JPGMsg_BadArgument},
        {false, false, false, 0, 50, 12, 0, 8, 8, JPGMsg_Unsupported},
        {false, false, false, 0, 50, 8, 9, 8, 8, JPGMsg_Unsupported},
        {false, false, false, 0, 50, 8, 0, 8, 0, JPGMsg_BadArgument},
        {false, false, false, 0, 50, 8, 0, 8, 7, JPGMsg_BadArgument}, // with a stride shorter than a line
    };
    for (const Case& c : kCases) {
        int id = 0;
        unsigned long size = 5;
        // A copy of exactly eight lines, so that a read past the image would leave the allocation.
        std::vector<u8> small(img.byData.begin(), img.byData.begin() + 8 * img.lStride);
        // A line has 8 bytes, so a stride of 7 is one too short. The other rows use the picture's
        // own stride.
        const long stride = c.height == 7 ? 7 : img.lStride;
        EXPECT_EQ(PTJPGJpegEncoderImage(c.nullId ? nullptr : &id, c.nullBuffer ? nullptr : small.data(), 0,
                                        c.sampling, c.quality, c.bits, c.seq, c.width, c.height, stride, 300,
                                        300, c.nullSize ? nullptr : &size),
                  c.code);
        EXPECT_EQ(id, 0);
        if (!c.nullSize) {
            EXPECT_EQ(size, 0u);
        }
    }
}

// ---- wide noise ----------------------------------------------------------------

// Very wide images (libjpeg-turbo reads up to 65500 pixels) at quality 100:
// one MCU row of noise needs several MiB of
// entropy-coded data, more than the segment's first buffer and any 1 MiB of
// headroom. Under the sanitizers a write past the buffer fails the test.
TEST(EncoderWide, NoiseAtQuality100) {
    struct Case {
        long bpp, seq, sampling, height;
    };
    // The heights give two MCU rows without subsampling, one with 16 x 16 MCUs and three for grey.
    // A width of 65500 is no multiple of 8, so each line is padded to 65504 pixels, or 8188
    // blocks.
    for (const Case& c : {Case{3, 1, 0x00, 16}, Case{3, 1, 0x30, 16}, Case{1, 0, 0, 24}}) {
        SCOPED_TRACE(testing::Message() << c.bpp << " bytes, sampling " << c.sampling);
        const Image img = encoder_test::MakeNoise(65500, c.height, c.bpp, 11);
        const Settings set{c.sampling, 100, c.seq};
        const Bytes f = encoder_test::EncodeWhole(img, set);
        // Without this the test could pass on data that never made the buffer grow.
        ASSERT_GT(f.size(), 0x200000u); // more than the segment's first buffer
        const imagelib_test::RefCoefficients read = imagelib_test::LibjpegCoefficients(f);
        ASSERT_TRUE(read.ok) << read.error;
        // libjpeg carries on after damaged entropy data with just a warning, so a successful read
        // is not enough.
        EXPECT_EQ(read.warnings, 0) << read.firstWarning;
        EXPECT_EQ(read.width, 65500);
        // Quantised coefficients are compared instead of pixels. Entropy coding loses nothing, so
        // they must match exactly, and no rounding of an inverse transform gets in the way.
        const encoder_test::OwnBlocks own = encoder_test::OwnQuantisedBlocks(img, set);
        for (size_t comp = 0; comp < own.components.size(); ++comp) {
            // The sizes must agree first, since std::equal with three iterators reads as many
            // values from the second range as the first one has.
            ASSERT_EQ(read.components[comp].coef.size(), own.components[comp].nCoef.size());
            ASSERT_TRUE(std::equal(own.components[comp].nCoef.begin(), own.components[comp].nCoef.end(),
                                   read.components[comp].coef.begin()))
                << "component " << comp;
        }
    }
}

} // namespace

namespace {

// The entry points log their arguments and results at level 3, refusals at
// level 1.
TEST(EncoderLog, ArgumentsResultsAndRefusals) {
    imagelib_test::TempFolder folder;
    const Image img = encoder_test::MakeImage(8, 8, 1);
    {
        // Logging is switched on for this block alone, and the file is read once the block has
        // ended.
        imagelib_test::DebugWord word(3, folder.Path());
        int id = 0;
        unsigned long size = 0;
        ASSERT_EQ(
            PTJPGJpegEncoderImage(&id, img.byData.data(), 0, 0, 42, 8, 0, 8, 8, img.lStride, 300, 300, &size),
            JPGMsg_Ok);
        // 16 bits are refused, but the image from the call above stays under the id and still
        // needs the reset.
        EXPECT_EQ(PTJPGJpegEncoder(&id, 0, 0, 42, 16, 0, 8, 8, 300, 300), JPGMsg_Unsupported);
        PTJPGResetJpeg(&id);
    }
    const std::string log = imagelib_test::ReadFile(folder.File("PTJPGDebugLog.Log"));
    EXPECT_NE(log.find("PTJPGJpegEncoder In: lQuality=42\n"), std::string::npos);
    // The test never calls this function itself, so the line shows that the one-call encoder
    // passes its image through the band writer. The number is left out of the search because it
    // depends on the file.
    EXPECT_NE(log.find("PTJPGWriteStrip Out: *pulJFIFSize="), std::string::npos);
    // The refusal is logged as a number, -4 for JPGMsg_Unsupported.
    EXPECT_NE(log.find("PTJPGJpegEncoder Error!!MSGOut: -4\n"), std::string::npos);
}

} // namespace
