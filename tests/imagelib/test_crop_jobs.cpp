// Crop jobs and their input: ids, raw strips kept raw, the turn into JPEG
// strips at 32 inches and in compact mode, JPEG strips joined into one
// stream, refusals. The library runs with libjpeg-turbo, so every strip the
// jobs encode equals libjpeg-turbo's own file of those lines, and a joined
// page must decode to exactly the strips decoded one by one.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec_test_util.h"
#include "crop_test_util.h"

namespace {

using crop_test::AddJpeg;
using crop_test::AddRaw;
using crop_test::Bytes;
using crop_test::ImagesOf;
using crop_test::LibjpegStrip;
using crop_test::RawAdd;

// Every test here gets its own library start through the member, while the base class is built
// before it and destroyed after it. The tests count on finding all job ids free, since several
// expect exact numbers such as 1 or 2.
class CropJobInput : public crop_test::CropJobs {
protected:
    codec_test::StartedLibrary library_;
};

// The test needs an empty job table at its start: the loop expects id i + 1 in round i, which
// holds only if no earlier job is still open.
TEST_F(CropJobInput, IdsAreHandedOutUntilTheNinthIsRefused) {
    // The bytes start at zero because an assignment first releases the job that the caller's byte
    // names. Zero names none, so no round gives back an id taken by an earlier one.
    unsigned char ids[JPG_CROP_MAX_JOB_ID] = {};
    long status = 1;
    for (int i = 0; i < JPG_CROP_MAX_JOB_ID; ++i) {
        ASSERT_EQ(jpgPTAssignedImageId(&ids[i], &status), 0);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(ids[i], i + 1);
        EXPECT_EQ(jpgPTIdInUse(ids[i]), 1);
    }
    // A refused assignment must leave the byte at zero, so that a caller who ignores the return
    // code does not hold a number that belongs to another job.
    unsigned char ninth = 0;
    EXPECT_EQ(jpgPTAssignedImageId(&ninth, &status), PT_MSG_FAILURE);
    EXPECT_EQ(status, PT_STATUS_SEQUENCE);
    EXPECT_EQ(ninth, 0);

    // Releasing an id from the middle shows that the lowest free number is handed out next: with 1
    // to 3 and 5 to 8 taken, the call that was refused before now gets 4.
    jpgPTReset(&ids[3], 0);
    EXPECT_EQ(ids[3], 0);
    EXPECT_EQ(jpgPTIdInUse(4), 0);
    EXPECT_EQ(jpgPTAssignedImageId(&ninth, &status), 0);
    EXPECT_EQ(ninth, 4);

    EXPECT_EQ(jpgPTAssignedImageId(nullptr, &status), PT_MSG_BAD_BUFFERS);
    EXPECT_EQ(status, PT_STATUS_NULL_POINTER);
    // Ids above 8 name no job: a reset of one only clears the byte.
    unsigned char big = 9;
    jpgPTReset(&big, 0);
    EXPECT_EQ(big, 0);
    jpgPTReset(nullptr, 0);
    // A null id with a second argument of 1 releases all jobs at once. The loop below depends on
    // it, because the other ids were never reset one by one.
    jpgPTReset(nullptr, 1);
    for (unsigned char id = 1; id <= JPG_CROP_MAX_JOB_ID; ++id) {
        EXPECT_EQ(jpgPTIdInUse(id), 0);
    }
}

TEST_F(CropJobInput, AssignmentReleasesTheCallersJob) {
    const Bytes page = codec_test::Page(40, 10, 3);
    RawAdd a;
    a.width = 40;
    // This job holds id 1, so the job under test gets id 2. An assignment that looked for a free
    // id before releasing the old job would then hand out 3 instead of 2 again.
    unsigned char other = 0;
    unsigned char id = 0;
    ASSERT_EQ(jpgPTAssignedImageId(&other, nullptr), 0);
    ASSERT_EQ(jpgPTAssignedImageId(&id, nullptr), 0);
    ASSERT_EQ(AddRaw(&id, page, a, 0, 10), 0);
    ASSERT_NE(jpgPTCropRecord(id)->pFirst, nullptr);
    const unsigned char before = id;
    ASSERT_EQ(jpgPTAssignedImageId(&id, nullptr), 0);
    EXPECT_EQ(id, before) << "the released id is the lowest free one again";
    EXPECT_EQ(jpgPTCropRecord(id)->pFirst, nullptr) << "a fresh job";
    jpgPTReset(&id, 0);
    jpgPTReset(&other, 0);
}

// The limit follows from keeping a strip below 65,536 blocks. For 2,480 columns a row has 310
// blocks, 65,535 / 310 gives 211 rows, and 211 * 8 is 1,688 lines; with 16-line MCUs this drops to
// 105 * 16 = 1,680. Narrow pages would get far more lines and are capped at 65,488.
TEST_F(CropJobInput, StripLinesAreWholeMcuRowsOfBothEncoders) {
    struct Case {
        long width;
        long bits;
        unsigned char quality;
        long lines;
    } cases[] = {
        {2480, 24, 0x1A, 1688},                        // luma 1x1: 310 blocks a row, 211 rows of blocks
        {2480, 24, 0x3A, 1680},                        // luma 2x2: whole rows of 16
        {2480, 24, 0x2A, 1680},                        // luma 1x2
        {2480, 24, 0x0A, 1688},                        // luma 2x1: rows of 8
        {2480, 8, 0x3A, 1688},                         // grey is one block high whatever the byte says
        {4000, 32, 0x3A, 1040}, {17, 24, 0x1A, 65488}, // narrow: the tallest strip both encoders take
        {64, 8, 0x1A, 65488},   {65535, 24, 0x1A, 56}, {65535, 24, 0x3A, 48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.bits << " q " << int(c.quality));
        const long lines = jpgPTMaxStripLines(c.width, c.bits, c.quality);
        EXPECT_EQ(lines, c.lines);
        // Blocks across are rounded up, as a partly filled block is still coded. The bound is
        // strict: 65,535 columns make 8,192 blocks a row, and 8 rows would be exactly 65,536, so
        // that width gets only 7 rows, or 56 lines.
        EXPECT_LT((c.width + 7) / 8 * (lines / 8), 65536) << "blocks of one strip";
    }
}

TEST_F(CropJobInput, RawStripsOfAShortPageStayInOneImage) {
    const long width = 33;
    const Bytes page = codec_test::Page(width, 30, 3);
    RawAdd a;
    a.width = width;
    unsigned char id = 0;
    ASSERT_EQ(jpgPTAssignedImageId(&id, nullptr), 0);
    // The first strip sets the job's stride; later strips with a shorter or
    // longer one are copied line by line, never past their own buffer.
    const long strides[] = {width * 3 + 5, width * 3, width * 3 + 40};
    for (int i = 0; i < 3; ++i) {
        a.stride = strides[i];
        ASSERT_EQ(AddRaw(&id, page, a, 10 * i, 10), 0) << "strip " << i;
    }
    const JPGCrop* r = jpgPTCropRecord(id);
    EXPECT_EQ(r->nIsJpeg, 0);
    EXPECT_EQ(r->nChannels, 3);
    EXPECT_EQ(r->nChannelSeq, 1);
    EXPECT_EQ(r->nImageWidth, width);
    EXPECT_EQ(r->nImageHeight, 30);
    // The job keeps the first stride, 33 * 3 + 5 = 104 bytes, although the later strips come with
    // 99 and 139. All offsets into the image below are therefore multiples of 104.
    EXPECT_EQ(r->nImageWidthStep, strides[0]);
    EXPECT_EQ(r->nImageStripNum, 1);
    const std::vector<crop_test::Image> images = ImagesOf(id);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].lines, 30);
    // This stays at the 10 lines of the first strip while the image grows to 30.
    EXPECT_EQ(r->pFirst->nFirstStripLines, 10);
    ASSERT_EQ(images[0].data.size(), static_cast<size_t>(30 * strides[0]));
    for (long y = 0; y < 30; ++y) {
        const auto* line = &images[0].data[static_cast<size_t>(y * strides[0])];
        EXPECT_EQ(std::memcmp(line, &page[static_cast<size_t>(y * width * 3)], width * 3), 0) << "line " << y;
        // Bytes 99 to 103 of each stored line are padding. They must be zero for every strip,
        // whatever stride it arrived with, so no unset memory ends up in the image.
        for (long x = width * 3; x < strides[0]; ++x) {
            EXPECT_EQ(line[x], 0) << "padding of line " << y;
        }
    }
    jpgPTReset(&id, 0);
}

TEST_F(CropJobInput, RawImagesHoldFewerThan65521Lines) {
    const Bytes page(65521, 0x80);
    RawAdd a;
    a.bits = 8;
    a.seq = 0;
    a.width = 1;
    // The high resolution keeps the page raw. At 300 dpi it would reach 32 inches after 9,600
    // lines and turn into JPEG strips long before the line limit of a raw image is met.
    a.yres = 4000; // 65,521 lines are 16 inches
    unsigned char id = 0;
    ASSERT_EQ(jpgPTAssignedImageId(&id, nullptr), 0);
    ASSERT_EQ(AddRaw(&id, page, a, 0, 65000), 0);
    ASSERT_EQ(AddRaw(&id, page, a, 65000, 520), 0);
    EXPECT_EQ(ImagesOf(id).size(), 1u) << "65,520 lines fit";
    // One more line would make 65,521, so the first image is closed as it stands and the line
    // opens a second one. The limit applies to an image and not to the page, whose height goes on
    // counting.
    ASSERT_EQ(AddRaw(&id, page, a, 65520, 1), 0);
    const std::vector<crop_test::Image> images = ImagesOf(id);
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].lines, 65520);
    EXPECT_TRUE(images[0].closed);
    EXPECT_EQ(images[1].lines, 1);
    // Despite its name the field counts images here: three strips were added, but only two images
    // exist.
    EXPECT_EQ(jpgPTCropRecord(id)->nImageStripNum, 2);
    EXPECT_EQ(jpgPTCropRecord(id)->nImageHeight, 65521);
    jpgPTReset(&id, 0);
}

// A grey page of 50 dpi turns into JPEG strips when it reaches 32 inches
// (1,600 lines): under a new id, cut into strips of 1,048 lines.
TEST_F(CropJobInput, ARawPageTurnsIntoJpegStripsAt32Inches) {
    // A grey row of 4,000 columns has 500 blocks, and 65,535 / 500 gives 131 rows, so a full JPEG
    // strip has 131 * 8 = 1,048 lines. The 2,000 lines of the page then make one full strip and a
    // rest of 952.
    const long width = 4000;
    const Bytes page = codec_test::Page(width, 2000, 1);
    RawAdd a;
    a.bits = 8;
    a.seq = 0;
    a.width = width;
    a.yres = 50;
    a.quality = 0x1A;
    // This job exists only to occupy id 1, so that the page starts under id 2. Once it is
    // released, the move to a new id shows up as 2 becoming 1.
    unsigned char first = 0;
    unsigned char id = 0;
    ASSERT_EQ(jpgPTAssignedImageId(&first, nullptr), 0);
    ASSERT_EQ(jpgPTAssignedImageId(&id, nullptr), 0);
    ASSERT_EQ(id, 2);
    jpgPTReset(&first, 0); // the conversion then finds id 1 free
    for (long y = 0; y < 1500; y += 500) {
        ASSERT_EQ(AddRaw(&id, page, a, y, 500), 0);
    }
    EXPECT_EQ(id, 2);
    EXPECT_EQ(jpgPTCropRecord(id)->nIsJpeg, 0) << "30 inches stay raw";
    // This strip takes the page from 30 to 40 inches. All 2,000 raw lines are cut anew, regardless
    // of the 500-line strips they came in: 1,048 are encoded at once and 952 wait for more lines.
    ASSERT_EQ(AddRaw(&id, page, a, 1500, 500), 0);
    EXPECT_EQ(id, 1) << "the job moved to a new id";
    EXPECT_EQ(jpgPTIdInUse(2), 0);
    // The record has to be looked up after the move, because the id names another record now.
    // Callers must likewise go on with the id the call wrote back and not with a saved copy.
    const JPGCrop* r = jpgPTCropRecord(id);
    EXPECT_EQ(r->nIsJpeg, 1);
    EXPECT_EQ(r->nMaxStripLines, 1048);
    EXPECT_EQ(r->nImageHeight, 1048);
    EXPECT_EQ(r->nPendingLines, 952);
    EXPECT_EQ(r->nDirectJpegOut, 1) << "JPEG output was asked for";
    long status = 1;
    // Waiting lines are not part of the image until the input is finished. This call encodes them
    // as a shorter last strip, which raises the height from 1,048 to 2,000.
    ASSERT_EQ(jpgPTFinishInput(&id, 0, 1, a.quality, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(r->pPendingLines, nullptr);
    EXPECT_EQ(r->nImageHeight, 2000);
    const std::vector<crop_test::Image> images = ImagesOf(id);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].strips, 2);
    // Two joined strips have one seam, so there is a single restart marker and its number is 0.
    EXPECT_EQ(crop_test::RestartMarkers(images[0].data), std::vector<int>{0});
    crop_test::ExpectDecodesLikeStrips(images[0].data, page, 1, width, {1048, 952}, a.quality);
    jpgPTReset(&id, 0);
}

// A narrow page whose whole raw part fits into one strip: after the turn
// every later strip waits with the pending lines (none is stored raw again).
TEST_F(CropJobInput, LaterStripsOfATurnedPageWaitWithThePendingLines) {
    // A row of 17 columns in three colours has 3 blocks, so the strip limit is the cap of 65,488
    // lines. The 500 lines of the page can never fill a strip.
    const long width = 17;
    const Bytes page = codec_test::Page(width, 500, 3);
    RawAdd a;
    a.width = width;
    a.yres = 10; // 32 inches are 320 lines
    a.jpegOut = false;
    unsigned char id = 0;
    ASSERT_EQ(jpgPTAssignedImageId(&id, nullptr), 0);
    for (long y = 0; y < 500; y += 100) {
        ASSERT_EQ(AddRaw(&id, page, a, y, 100), 0) << "strip at " << y;
    }
    const JPGCrop* r = jpgPTCropRecord(id);
    EXPECT_EQ(r->pFirst, nullptr) << "no strip is full yet";
    EXPECT_EQ(r->nPendingLines, 500);
    EXPECT_EQ(r->nDirectJpegOut, 0);
    ASSERT_EQ(jpgPTFinishInput(&id, 0, 0, 0, nullptr), 0);
    const std::vector<crop_test::Image> images = ImagesOf(id);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].lines, 500);
    // Raw output: the job encodes at its own quality byte 30.
    crop_test::ExpectDecodesLikeStrips(images[0].data, page, 3, width, {500}, JPG_CROP_RAW_OUT_QUALITY);
    jpgPTReset(&id, 0);
}

// Compact mode with luma 2x2: the strips are whole rows of 16-line MCUs, so
// that every joined strip lands where it belongs.
TEST_F(CropJobInput, CompactStripsOf2x2PagesJoinAtTheirLines) {
    // With 500 blocks a row the block limit alone would allow 1,048 lines, which is 65.5 MCU rows
    // of 16. The strip is cut to 1,040, since a seam inside an MCU row would push every line after
    // it out of place.
    const long width = 4000;
    const long height = 1100;
    const Bytes page = codec_test::Page(width, height, 3);
    RawAdd a;
    a.width = width;
    a.compact = true;
    a.quality = 0x3A;
    unsigned char id = 0;
    ASSERT_EQ(jpgPTAssignedImageId(&id, nullptr), 0);
    for (long y = 0; y < height; y += 100) {
        ASSERT_EQ(AddRaw(&id, page, a, y, 100), 0);
    }
    ASSERT_EQ(jpgPTFinishInput(&id, 0, 1, a.quality, nullptr), 0);
    const std::vector<crop_test::Image> images = ImagesOf(id);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].strips, 2);
    // The frame header must give the height of the whole page. The field lies 5 bytes after the
    // start of the marker, behind the marker, the segment length and the sample precision.
    EXPECT_EQ(crop_test::SegmentField(images[0].data, 0xC0, 5), height);
    EXPECT_EQ(crop_test::SegmentField(images[0].data, 0xDD, 4), 250 * 65) << "MCUs of one 1,040-line strip";
    crop_test::ExpectDecodesLikeStrips(images[0].data, page, 3, width, {1040, 60}, a.quality);
    jpgPTReset(&id, 0);
}

// Four-byte pixels wait in their own layout and are encoded from it.
TEST_F(CropJobInput, FourBytePendingLinesKeepTheirLayout) {
    const long width = 48;
    const Bytes rgb = codec_test::Page(width, 64, 3);
    // Sequence 2 is R,G,B,X and 5 is X,R,G,B. Both runs must decode to the same colours, which
    // fails if the encoder is told the wrong position of the unused byte.
    for (long seq : {2L, 5L}) {
        SCOPED_TRACE(testing::Message() << "sequence " << seq);
        const Bytes page = codec_test::ToLayout(rgb, seq, 4);
        RawAdd a;
        a.bits = 32;
        a.seq = seq;
        a.width = width;
        a.compact = true;
        unsigned char id = 0;
        ASSERT_EQ(jpgPTAssignedImageId(&id, nullptr), 0);
        ASSERT_EQ(AddRaw(&id, page, a, 0, 40), 0);
        ASSERT_EQ(AddRaw(&id, page, a, 40, 24), 0);
        const JPGCrop* r = jpgPTCropRecord(id);
        // Two layouts live side by side in the record: the waiting lines keep 4 bytes a pixel, or
        // 192 a line, while the image fields already describe the 3-channel result with 144 a
        // line. Code that reads waiting lines must use the pending fields.
        EXPECT_EQ(r->nPendingBits, 32);
        EXPECT_EQ(r->nPendingWidthStep, width * 4);
        EXPECT_EQ(r->nChannels, 3) << "the record describes the JPEG strips";
        EXPECT_EQ(r->nImageWidthStep, width * 3);
        ASSERT_EQ(jpgPTFinishInput(&id, 0, 1, a.quality, nullptr), 0);
        const std::vector<crop_test::Image> images = ImagesOf(id);
        ASSERT_EQ(images.size(), 1u);
        crop_test::ExpectDecodesLikeStrips(images[0].data, rgb, 3, width, {64}, a.quality);
        jpgPTReset(&id, 0);
    }
}

// Ten grey strips of 16 lines from outside: one stream, one restart
// interval a strip, RST0 to RST7 and on with RST0.
TEST_F(CropJobInput, EqualJpegStripsJoinIntoOneStream) {
    const long width = 64;
    const Bytes page = codec_test::Page(width, 160, 1);
    // A grey strip of 64 by 16 has 8 * 2 = 16 MCUs, so an interval of 16 spans exactly one strip
    // and puts no marker inside it. Such strips can be joined just like those without any
    // interval.
    for (int restart : {0, 16}) {
        SCOPED_TRACE(restart == 0 ? "strips without DRI" : "strips with one interval of their own");
        unsigned char id = 0;
        ASSERT_EQ(jpgPTAssignedImageId(&id, nullptr), 0);
        for (long y = 0; y < 160; y += 16) {
            ASSERT_EQ(AddJpeg(&id, LibjpegStrip(page, 1, width, y, 16, 0x1A, restart)), 0)
                << "strip at " << y;
        }
        const JPGCrop* r = jpgPTCropRecord(id);
        EXPECT_EQ(r->nIsJpeg, 1);
        EXPECT_EQ(r->nDirectJpegOut, 1) << "JPEG strips in compact mode";
        EXPECT_EQ(r->nChannels, 1);
        EXPECT_EQ(r->nImageWidthStep, width);
        EXPECT_EQ(r->nImageHeight, 160);
        const std::vector<crop_test::Image> images = ImagesOf(id);
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ(images[0].strips, 10);
        // Equal strips leave the image open, so an eleventh could still be added.
        EXPECT_FALSE(images[0].closed);
        const Bytes& jpeg = images[0].data;
        EXPECT_EQ(crop_test::SegmentField(jpeg, 0xC0, 5), 160);
        EXPECT_EQ(crop_test::SegmentField(jpeg, 0xDD, 4), 16) << "MCUs of the first strip";
        // Ten strips have nine seams. Marker numbers run modulo 8, so the ninth is 0 again; a
        // decoder takes any other number as lost data.
        EXPECT_EQ(crop_test::RestartMarkers(jpeg), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 0}));
        EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
        EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
        // Only strips without an interval need one inserted. In the bytes below, 0x0004 is the
        // segment length, 0x0010 the 16 MCUs of a strip, and the closing 0xFF 0xDA the scan header
        // that must follow directly.
        if (restart == 0) {
            // The inserted DRI comes right before the SOS.
            const Bytes dri = {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x10, 0xFF, 0xDA};
            EXPECT_NE(std::search(jpeg.begin(), jpeg.end(), dri.begin(), dri.end()), jpeg.end());
        }
        crop_test::ExpectDecodesLikeStrips(jpeg, page, 1, width, std::vector<long>(10, 16), 0x1A);
        jpgPTReset(&id, 0);
    }
}

// Which strips start a new image (heights in lines; each entry one strip).
TEST_F(CropJobInput, StripsThatCannotContinueAnImageStartANewOne) {
    const long width = 32;
    const Bytes grey = codec_test::Page(width, 400, 1);
    const Bytes colour = codec_test::Page(width, 400, 3);
    // An entry that gives only its lines is a grey strip of quality 0x1A without restart
    // intervals, so each case spells out just what sets it apart.
    struct Strip {
        long lines;
        unsigned char quality = 0x1A;
        int restart = 0;
        int components = 1;
    };
    // A joined image has one restart interval, the MCU count of its first strip. At 32 columns, 16
    // grey lines are 8 MCUs and 32 lines are 16, so a taller strip cannot join. A shorter one can,
    // but only as the last: 32 + 32 + 16 = 80 lines, then closed. Strips with markers inside, or
    // with 24 lines where an MCU row has 16, stand alone.
    struct Case {
        const char* what;
        std::vector<Strip> strips;
        std::vector<int> imageLines;
        std::vector<bool> closed;
    } cases[] = {
        {"a taller strip", {{16}, {16}, {32}}, {32, 32}, {true, false}},
        {"a shorter strip joins and closes", {{32}, {32}, {16}, {32}}, {80, 32}, {true, false}},
        {"another quality", {{16}, {16, 0x15}}, {16, 16}, {true, false}},
        {"restart intervals of its own", {{16}, {16, 0x1A, 1}, {16}}, {16, 16, 16}, {true, true, false}},
        {"not whole MCU rows (4:2:0, 24 lines)",
         {{24, 0x3A, 0, 3}, {24, 0x3A, 0, 3}},
         {24, 24},
         {true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unsigned char id = 0;
        ASSERT_EQ(jpgPTAssignedImageId(&id, nullptr), 0);
        // The start line moves on with each strip, so the strips of a case are successive parts of
        // one page.
        long y = 0;
        for (const Strip& s : c.strips) {
            const Bytes& page = s.components == 1 ? grey : colour;
            ASSERT_EQ(AddJpeg(&id, LibjpegStrip(page, s.components, width, y, s.lines, s.quality, s.restart)),
                      0);
            y += s.lines;
        }
        const std::vector<crop_test::Image> images = ImagesOf(id);
        ASSERT_EQ(images.size(), c.imageLines.size());
        for (size_t i = 0; i < images.size(); ++i) {
            EXPECT_EQ(images[i].lines, c.imageLines[i]) << "image " << i;
            EXPECT_EQ(images[i].closed, c.closed[i]) << "image " << i;
            // Every image has to be a complete file of its own, closed or not. The reference
            // decoder must read it without a warning and find the summed height in its header.
            const imagelib_test::RefImage ref = imagelib_test::LibjpegDecode(images[i].data);
            EXPECT_TRUE(ref.ok && ref.warnings == 0) << "image " << i << " " << ref.error;
            EXPECT_EQ(ref.height, c.imageLines[i]);
        }
        EXPECT_EQ(jpgPTCropRecord(id)->nImageStripNum, static_cast<int>(c.imageLines.size()));
        jpgPTReset(&id, 0);
    }
}

TEST_F(CropJobInput, FinishingWithoutPendingLinesChangesNothing) {
    const Bytes page = codec_test::Page(32, 32, 1);
    unsigned char id = 0;
    ASSERT_EQ(jpgPTAssignedImageId(&id, nullptr), 0);
    ASSERT_EQ(AddJpeg(&id, LibjpegStrip(page, 1, 32, 0, 32, 0x1A)), 0);
    const JPGCrop* r = jpgPTCropRecord(id);
    // The image pointer and its used size are kept to show that finishing neither replaces the
    // image nor writes into it when no lines wait.
    const JPGCropImage* image = r->pFirst;
    const int size = image->nImageSize;
    const unsigned char before = id;
    long status = 1;
    EXPECT_EQ(jpgPTFinishInput(&id, 0, 1, 0x1A, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(id, before);
    EXPECT_EQ(r->pFirst, image);
    EXPECT_EQ(image->nImageSize, size);
    EXPECT_EQ(r->nImageHeight, 32);
    EXPECT_EQ(r->nImageStripNum, 1);
    // An id outside the table and a null id pointer are both refused with the same message, as
    // neither names a job.
    unsigned char nine = 9;
    EXPECT_EQ(jpgPTFinishInput(&nine, 0, 1, 0x1A, &status), PT_MSG_FAILURE);
    EXPECT_EQ(status, PT_STATUS_SEQUENCE);
    EXPECT_EQ(jpgPTFinishInput(nullptr, 0, 1, 0x1A, &status), PT_MSG_FAILURE);
    jpgPTReset(&id, 0);
}

// Refused strips: the codes, and whether the job survives (only the id
// failures keep it).
TEST_F(CropJobInput, RefusedStripsResetTheJob) {
    const long width = 24;
    const Bytes page = codec_test::Page(width, 64, 3);
    const Bytes jpeg = LibjpegStrip(page, 3, width, 0, 16, 0x1A);
    // Turning the scan marker into a comment marker keeps the headers readable, because both
    // segments start with a length. The reader can walk over it but never comes to a scan.
    Bytes noScan = jpeg;
    for (size_t i = 2; i + 1 < noScan.size(); ++i) {
        if (noScan[i] == 0xFF && noScan[i + 1] == 0xDA) {
            noScan[i + 1] = 0xFE; // the scan header made a comment
        }
    }
    struct Case {
        const char* what;
        // Two values are special: 0 means the id of the job just made, and 255 makes the call pass
        // a real 0. Other values are passed as they are. A message of 0 in the table accepts any
        // negative code.
        unsigned char id; // 0: the job's own id
        bool jpegStrip;
        const void* src;
        unsigned long size;
        long bits, seq, w, h, stride, res;
        long message, status;
        bool kept;
    } cases[] = {
        {"id 9", 9, false, page.data(), 0, 24, 1, width, 4, width * 3, 300, -4000, -1015, true},
        {"id 0 names no job", 255, false, page.data(), 0, 24, 1, width, 4, width * 3, 300, -4000, -1015,
         true},
        {"no source", 0, false, nullptr, 0, 24, 1, width, 4, width * 3, 300, -4007, -1018, false},
        {"16 bits", 0, false, page.data(), 0, 16, 1, width, 4, width * 3, 300, -4002, -1014, false},
        {"24 bits, four-byte layout", 0, false, page.data(), 0, 24, 2, width, 4, width * 3, 300, -4002, -1014,
         false},
        {"no lines", 0, false, page.data(), 0, 24, 1, width, 0, width * 3, 300, -4003, -1007, false},
        {"stride below the line", 0, false, page.data(), 0, 24, 1, width, 4, width * 3 - 1, 300, -4003, -1007,
         false},
        {"no resolution", 0, false, page.data(), 0, 24, 1, width, 4, width * 3, 0, -4003, -1007, false},
        {"another width", 0, false, page.data(), 0, 24, 1, width - 1, 4, width * 3, 300, -4003, -1007, false},
        {"another layout", 0, false, page.data(), 0, 32, 2, width, 4, width * 4, 300, -4003, -1007, false},
        {"JPEG below 256 bytes", 0, true, jpeg.data(), 255, 0, 0, 0, 0, 0, 0, -4003, -1007, false},
        {"JPEG into a raw job", 0, true, jpeg.data(), jpeg.size(), 0, 0, 0, 0, 0, 0, -4003, -1007, false},
        {"JPEG without scan", 0, true, noScan.data(), noScan.size(), 0, 0, 0, 0, 0, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unsigned char id = 0;
        ASSERT_EQ(jpgPTAssignedImageId(&id, nullptr), 0);
        RawAdd a;
        a.width = width;
        // The job first gets 8 raw R,G,B lines of 24 columns. The cases with another width,
        // another layout or a JPEG strip are refused only because they contradict these lines, and
        // the stored image shows whether the job was dropped.
        ASSERT_EQ(AddRaw(&id, page, a, 0, 8), 0);
        // A refusal that drops the job also clears the id byte passed in, so the number is kept
        // here to look up the old record afterwards.
        const unsigned char own = id;
        unsigned char callId = c.id == 0 ? id : (c.id == 255 ? 0 : c.id);
        long status = 1;
        const long message = jpgPTSetInput(&callId, 1, c.jpegStrip ? 1 : 0, 0, 0, 1, 0x1A, c.src, c.size,
                                           c.bits, c.seq, c.w, c.h, c.stride, c.res, c.res, &status);
        if (c.message != 0) {
            EXPECT_EQ(message, c.message);
            EXPECT_EQ(status, c.status);
        } else {
            EXPECT_LT(message, 0) << "refused by the header reader";
        }
        // When the id itself is refused, the call cannot know which job is meant, so the open one
        // must stay untouched. Every other refusal ends the job, and a caller has to send the page
        // again from its first strip.
        EXPECT_EQ(jpgPTIdInUse(own) == 1, c.kept);
        if (!c.kept) {
            EXPECT_EQ(callId, 0);
            EXPECT_EQ(jpgPTCropRecord(own)->pFirst, nullptr);
        }
        jpgPTReset(&id, 0);
    }
}

// Damaged headers of outside strips: every length and position is checked
// against the strip; nothing is read or written outside it.
TEST_F(CropJobInput, DamagedJpegHeadersAreRefused) {
    const long width = 32;
    const Bytes page = codec_test::Page(width, 16, 3);
    // The strip is written with a restart interval of 4 so that it contains a DRI segment to
    // damage.
    const Bytes good = LibjpegStrip(page, 3, width, 0, 16, 0x1A, 4);
    // Returns the offset of the 0xFF of the first such marker. The search starts behind the SOI at
    // offset 2, so 0 can stand for not found.
    auto segment = [&](int code) {
        for (size_t i = 2; i + 1 < good.size(); ++i) {
            if (good[i] == 0xFF && good[i + 1] == code) {
                return i;
            }
        }
        return size_t{0};
    };
    const size_t sof = segment(0xC0);
    const size_t dri = segment(0xDD);
    const size_t sos = segment(0xDA);
    ASSERT_TRUE(sof != 0 && dri != 0 && sos != 0);
    // A case either overwrites bytes at an offset or cuts the strip. An offset of marker + 2 hits
    // the segment length, which must be 4 for a DRI, and marker + 1 hits the code itself, as where
    // 0xC0 becomes 0xC2.
    struct Case {
        const char* what;
        size_t at;
        std::vector<std::uint8_t> bytes;
        size_t cut; // 0: whole
    } cases[] = {
        {"DRI of 6 bytes", dri + 2, {0x00, 0x06}, 0},
        {"DRI of 3 bytes", dri + 2, {0x00, 0x03}, 0},
        {"SOS running past the strip", sos + 2, {0xFF, 0xF0}, 0},
        {"cut inside the SOS", 0, {}, sos + 6},
        {"cut after the DRI marker", 0, {}, dri + 2},
        {"progressive frame", sof + 1, {0xC2}, 0},
        {"no SOI", 0, {0x00, 0x00}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bad = good;
        std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + static_cast<long>(c.at));
        if (c.cut != 0) {
            // A strip below 256 bytes is refused for its size alone, so no cut goes lower and the
            // refusal has to come from the header checks. Giving back the spare capacity lets a
            // memory checker notice a read past the cut.
            bad.resize(std::max<size_t>(c.cut, 256));
            bad.shrink_to_fit();
        }
        unsigned char id = 0;
        ASSERT_EQ(jpgPTAssignedImageId(&id, nullptr), 0);
        // The status starts at 0 here and not at 1 as elsewhere, because the test expects the call
        // to set an error.
        long status = 0;
        EXPECT_LT(AddJpeg(&id, bad, true, &status), 0);
        EXPECT_NE(status, 0);
        EXPECT_EQ(id, 0) << "the job is reset";
    }
}

TEST_F(CropJobInput, ConversionMeetingAnEmptyImageFails) {
    const Bytes page = codec_test::Page(16, 16, 1);
    RawAdd a;
    a.bits = 8;
    a.seq = 0;
    a.width = 16;
    unsigned char id = 0;
    ASSERT_EQ(jpgPTAssignedImageId(&id, nullptr), 0);
    ASSERT_EQ(AddRaw(&id, page, a, 0, 8), 0);
    // With a null position the empty image is linked behind the one with 8 lines. Switching to
    // compact mode makes the next strip convert all stored images, so the walk passes the good one
    // and then meets this one.
    ASSERT_NE(jpgPTCreateImage(id, 100, nullptr), nullptr); // an image without lines
    a.compact = true;
    long status = 0;
    EXPECT_EQ(AddRaw(&id, page, a, 8, 8, &status), PT_MSG_BAD_DATA);
    EXPECT_EQ(status, PT_STATUS_EMPTY_IMAGE);
    // A conversion that fails halfway drops the whole job, including the lines that were stored
    // correctly before.
    EXPECT_EQ(id, 0);
}

TEST_F(CropJobInput, ImagesAreLinkedAndGrown) {
    unsigned char id = 0;
    ASSERT_EQ(jpgPTAssignedImageId(&id, nullptr), 0);
    EXPECT_EQ(jpgPTCreateImage(id, 0, nullptr), nullptr);
    EXPECT_EQ(jpgPTCreateImage(9, 10, nullptr), nullptr);
    // A null last argument appends, any other image is the one to insert in front of. The list
    // grows as a, then a c, then a b c, then first a b c, and the last step also has to move the
    // head of the record.
    JPGCropImage* a = jpgPTCreateImage(id, 10, nullptr);
    JPGCropImage* c = jpgPTCreateImage(id, 10, nullptr);
    JPGCropImage* b = jpgPTCreateImage(id, 10, c); // in front of c
    JPGCropImage* first = jpgPTCreateImage(id, 10, a);
    ASSERT_TRUE(a && b && c && first);
    const JPGCrop* r = jpgPTCropRecord(id);
    EXPECT_EQ(r->pFirst, first);
    EXPECT_EQ(first->pNext, a);
    EXPECT_EQ(a->pNext, b);
    EXPECT_EQ(b->pNext, c);
    EXPECT_EQ(c->pNext, nullptr);
    EXPECT_EQ(a->nMemorySize, 10);

    EXPECT_EQ(jpgPTDoJpegResize(nullptr, 1), 0);
    EXPECT_EQ(jpgPTDoJpegResize(a, -1), 0);
    // The second argument is the room needed beyond the used bytes. With 4 used, 6 more fit into
    // 10 and nothing changes, 100 more give a capacity of 104, and 0 shrinks the block to the 4
    // used bytes.
    a->nImageSize = 4;
    EXPECT_EQ(jpgPTDoJpegResize(a, 6), 1);
    EXPECT_EQ(a->nMemorySize, 10) << "it fits";
    std::memcpy(a->pMemory, "abcd", 4);
    EXPECT_EQ(jpgPTDoJpegResize(a, 100), 1);
    EXPECT_EQ(a->nMemorySize, 104);
    // The used bytes must survive a resize. The block may have moved, so the pointer is read from
    // the image again and never kept across the call.
    EXPECT_EQ(std::memcmp(a->pMemory, "abcd", 4), 0);
    EXPECT_EQ(jpgPTDoJpegResize(a, 0), 1);
    EXPECT_EQ(a->nMemorySize, 4) << "compacted to the used bytes";
    // A used size of 5 in a block of 4 contradicts itself. The resize refuses it, since copying 5
    // bytes would read beyond the block.
    a->nImageSize = 5;
    EXPECT_EQ(jpgPTDoJpegResize(a, 1), 0) << "used beyond the capacity";
    a->nImageSize = 4;
    jpgPTReset(&id, 0);
}

} // namespace
