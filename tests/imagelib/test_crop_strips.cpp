// The strip-wise crop engine on gathered jobs (libjpeg-turbo beside the
// program): strips that end at image boundaries, JPEG strips cut to 64,000
// lines, raw strips lowered when their buffer cannot be had, pad lines of a
// taller fixed size, a page delivered strip by strip equal to the whole-page
// engine's page, failures that keep the position, refusals.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "JPGPTJpegCrop.h"
#include "codec_test_util.h"
#include "crop_test_util.h"
#include "imagelib_test_util.h"

namespace {

using crop_test::Bytes;

// Each test gets a fresh fixture object, so the library member is built before the test body and
// destroyed after it. A test that must act before the library starts cannot use this fixture,
// which is why the low-memory test below stands outside it.
class CropStrips : public crop_test::CropJobs {
protected:
    codec_test::StartedLibrary library_;
};

// A JPEG job of strips from outside: one strip per entry, images as the
// joining rules make them.
unsigned char JpegJob(const Bytes& page, int components, long width, const std::vector<long>& heights,
                      int dpi = 100) {
    // The id is filled in by the assignment call and then passed by address to each AddJpeg, so
    // all strips land in the same job. The heights may sum to less than the page, as in the
    // low-memory test that takes 2,000 of 3,000 lines, but must not exceed it.
    unsigned char id = 0;
    EXPECT_EQ(jpgPTAssignedImageId(&id, nullptr), 0);
    long y = 0;
    for (long h : heights) {
        EXPECT_EQ(
            crop_test::AddJpeg(&id, crop_test::LibjpegStrip(page, components, width, y, h, 0x1A, 0, dpi)), 0);
        y += h;
    }
    return id;
}

// The job's page as the engine reads it: every image decoded by the
// library's own exported decoder, one below the other.
Bytes DecodedJob(unsigned char id) {
    // JPEG is lossy, so the source page would not match what the engine reads. Tests that compare
    // pixels take this decoded page as their input or reference instead.
    Bytes out;
    for (const crop_test::Image& image : crop_test::ImagesOf(id)) {
        const codec_test::Decoded d = codec_test::DecodeExported(image.data, 0);
        EXPECT_EQ(d.message, 0);
        out.insert(out.end(), d.pixels.begin(), d.pixels.end());
    }
    return out;
}

// The defaults ask for raw output with no crop and no fixed size. A request of 0 lies outside the
// valid range and so means the largest strip, 65,520 lines. The targets matter when fixed is set.
struct StripCall {
    bool jpegOut = false;
    long request = 0;
    unsigned char quality = 0x1A;
    long outSeq = 1;
    long doCrop = 0;
    bool fixed = false;
    long targetWidth = 0;
    long targetHeight = 0;
    long pad[3] = {250, 20, 90};
};

// The line count starts at -1, which no delivered strip can hold, so an output the engine leaves
// unwritten shows up in a comparison. Width, height and stride lose their -1 in NextStrip, which
// loads them with the requested target before the call.
struct Strip {
    long message = 1;
    long status = 1;
    long lines = -1;
    long width = -1;
    long height = -1;
    long stride = -1;
    unsigned long size = 1;
    Bytes data; // raw lines or the JPEG
    bool desNull = false;
};

// Makes one engine call and copies its result. The position within the page lives in the job's
// record, not here, so calling again with the same id and settings yields the following strip.
Strip NextStrip(unsigned char id, const StripCall& c) {
    Strip s;
    JPGCrop* r = jpgPTCropRecord(id);
    // Width, height and stride go in as the wanted size and come out as the delivered one. With a
    // fixed size the stride is preset to four bytes a pixel, for example 333 * 4 = 1,332;
    // otherwise it goes in as 0.
    s.width = c.targetWidth;
    s.height = c.targetHeight;
    s.stride = c.fixed ? c.targetWidth * 4 : 0;
    void* des = nullptr;
    s.message = JPGVUDezeCropStrip(1, c.doCrop, c.fixed ? 1 : 0, r->nIsJpeg, r, c.jpegOut ? 1 : 0, c.request,
                                   c.quality, &des, &s.size, c.outSeq, const_cast<long*>(c.pad), &s.lines,
                                   &s.width, &s.height, &s.stride, &s.status);
    // Noted before the buffer is freed, so tests can tell a call that handed out no buffer from
    // one that delivered an empty strip.
    s.desNull = des == nullptr;
    if (des != nullptr) {
        // JPEG output has no stride (it comes back as 0), so its length is the reported size; raw
        // output is measured as lines times stride. The caller owns the buffer and must give it
        // back through FreeMemory.
        const size_t bytes = c.jpegOut ? s.size : static_cast<size_t>(s.lines * s.stride);
        s.data.assign(static_cast<std::uint8_t*>(des), static_cast<std::uint8_t*>(des) + bytes);
        FreeMemory(des);
    }
    return s;
}

// Every strip until the status is 0 (at most 20).
std::vector<Strip> AllStrips(unsigned char id, const StripCall& c) {
    // The strip that ends the loop is kept too, be it the last one or a failure, so the result is
    // never empty and back() can be used without a check. The cap of 20 stops an engine that keeps
    // reporting more strips from hanging the test.
    std::vector<Strip> out;
    do {
        out.push_back(NextStrip(id, c));
    } while (out.back().message == 0 && out.back().status == PT_STATUS_MORE_STRIPS && out.size() < 20);
    return out;
}

// Each JPEG strip is a complete image of its own, so the strips are decoded one by one and their
// pixels appended; joining the compressed bytes would not give one valid JPEG.
Bytes Joined(const std::vector<Strip>& strips, bool decode) {
    Bytes out;
    for (const Strip& s : strips) {
        if (decode) {
            const imagelib_test::RefImage ref = imagelib_test::LibjpegDecode(s.data);
            out.insert(out.end(), ref.pixels.begin(), ref.pixels.end());
        } else {
            out.insert(out.end(), s.data.begin(), s.data.end());
        }
    }
    return out;
}

// The whole-page engine on the decoded job page.
Bytes WholePage(const Bytes& page, int components, long width, long height, const StripCall& c,
                long* outHeight) {
    // The input is described as an uncompressed page with 8 bits per component, lines packed
    // without padding (width * components) and 100 dpi both ways, the resolution JpegJob gives its
    // strips by default.
    void* des = nullptr;
    unsigned long size = 0;
    long w = c.targetWidth;
    long h = c.targetHeight;
    long stride = c.fixed ? c.targetWidth * 4 : 0;
    long status = 1;
    const long message = JPGVUDezeCrop(
        1, c.doCrop, c.fixed ? 1 : 0, 0, const_cast<std::uint8_t*>(page.data()), 0, 8L * components,
        components == 1 ? 0 : 1, width, height, width * components, 100, 100, c.jpegOut ? 1 : 0, c.quality,
        &des, &size, c.outSeq, const_cast<long*>(c.pad), &w, &h, &stride, &status);
    EXPECT_EQ(message, 0);
    Bytes out;
    if (des != nullptr) {
        const size_t bytes = c.jpegOut ? size : static_cast<size_t>(h * stride);
        out.assign(static_cast<std::uint8_t*>(des), static_cast<std::uint8_t*>(des) + bytes);
        FreeMemory(des);
    }
    *outHeight = h;
    // JPEG output is returned as pixels, because the whole page and the strips are encoded in
    // different pieces and their compressed bytes need not agree. Joined decodes with the same
    // decoder, so the two can be compared directly.
    return c.jpegOut ? imagelib_test::LibjpegDecode(out).pixels : out;
}

// Two JPEG images of 40,000 and 30,000 lines come as two JPEG strips.
TEST_F(CropStrips, JpegStripsEndAtImages) {
    // A JPEG stores its height in 16 bits, so 70,000 lines cannot be one image and the job has to
    // hold two. The small width keeps the long page cheap.
    const long width = 8;
    const Bytes page = codec_test::Page(width, 70000, 1);
    const unsigned char id = JpegJob(page, 1, width, {40000, 30000});
    ASSERT_EQ(crop_test::ImagesOf(id).size(), 2u);
    const Bytes decoded = DecodedJob(id);
    StripCall c;
    c.jpegOut = true;
    // The request would allow 65,520 lines, so a first strip of 40,000 shows that the image
    // boundary ended it and not the request.
    c.request = 65520;
    const Strip first = NextStrip(id, c);
    ASSERT_EQ(first.message, 0);
    EXPECT_EQ(first.status, PT_STATUS_MORE_STRIPS);
    EXPECT_EQ(first.lines, 40000);
    EXPECT_EQ(first.height, 70000) << "the page's output height";
    EXPECT_EQ(first.stride, 0) << "JPEG output";
    const Strip second = NextStrip(id, c);
    ASSERT_EQ(second.message, 0);
    EXPECT_EQ(second.status, PT_STATUS_OK);
    EXPECT_EQ(second.lines, 30000);
    // Each strip is the decoded lines encoded in chunks of 128.
    const Bytes top(decoded.begin(), decoded.begin() + 40000 * width);
    // At one byte a pixel the second strip starts at byte 40,000 * 8 = 320,000 of the decoded
    // page.
    const Bytes bottom(decoded.begin() + 40000 * width, decoded.end());
    crop_test::ExpectDecodesLikeStrips(first.data, top, 1, width, crop_test::Chunks(40000), c.quality);
    crop_test::ExpectDecodesLikeStrips(second.data, bottom, 1, width, crop_test::Chunks(30000), c.quality);
    // After the last strip: nothing more, status 0.
    const Strip after = NextStrip(id, c);
    EXPECT_EQ(after.message, 0);
    EXPECT_EQ(after.status, PT_STATUS_OK);
    EXPECT_EQ(after.lines, 0);
    jpgPTReset(nullptr, 1);
}

TEST_F(CropStrips, JpegStripsHoldAtMost64000Lines) {
    imagelib_test::TempFolder folder;
    // The debug word must be set before the strips are fetched, since the warning checked at the
    // end is logged while they are made. The folder is declared first and therefore outlives the
    // word that was given its path.
    imagelib_test::DebugWord word(1, folder.Path());
    const long width = 8;
    const Bytes page = codec_test::Page(width, 65000, 1);
    const unsigned char id = JpegJob(page, 1, width, {65000});
    StripCall c;
    c.jpegOut = true;
    c.request = 0; // outside 1 to 65,520: 65,520
    const std::vector<Strip> strips = AllStrips(id, c);
    // The 65,000 lines are a single image and within the request, so the cut comes from the
    // 64,000-line limit alone: 64,000 lines, then the remaining 1,000.
    ASSERT_EQ(strips.size(), 2u);
    EXPECT_EQ(strips[0].lines, 64000);
    EXPECT_EQ(strips[0].status, PT_STATUS_MORE_STRIPS);
    EXPECT_EQ(strips[1].lines, 1000);
    EXPECT_EQ(strips[1].status, PT_STATUS_OK);
    const Bytes decoded = DecodedJob(id);
    crop_test::ExpectDecodesLikeStrips(strips[0].data,
                                       Bytes(decoded.begin(), decoded.begin() + 64000 * width), 1, width,
                                       crop_test::Chunks(64000), c.quality);
    crop_test::ExpectDecodesLikeStrips(strips[1].data, Bytes(decoded.begin() + 64000 * width, decoded.end()),
                                       1, width, crop_test::Chunks(1000), c.quality);
    const std::string log = imagelib_test::ReadFile(folder.File("PTJPGDebugLog.Log"));
    EXPECT_NE(log.find("over the spec of JPEG!! nDesStripHeight Org=65000, Final=64000"), std::string::npos);
    jpgPTReset(nullptr, 1);
}

// Public allocations above a limit fail (the raw output of a strip comes
// from the public allocator); set while the library is stopped.
std::atomic<size_t> gAllocationLimit{0};
// A size equal to the limit still succeeds. That matters for the third case below, whose limit is
// one byte under the 499,200 bytes it needs.
void* LimitedAlloc(size_t size) {
    return size > gAllocationLimit.load() ? nullptr : std::malloc(size);
}
// A refusal returns null and leaves the old block untouched, as callers of realloc expect.
void* LimitedRealloc(void* p, size_t size) {
    return size > gAllocationLimit.load() ? nullptr : std::realloc(p, size);
}
// The size query has to match the allocator: it works here because the blocks come from malloc and
// realloc of the same C library.
size_t UsableSize(void* p) {
    return malloc_usable_size(p);
}

// Each case starts and stops the library itself, as the allocation functions are exchanged while
// it is stopped. The buffer takes 16 lines more than the strip, at 200 bytes a line: 3,016 lines
// need 603,200 bytes and are refused at 500,000, while 2,480 + 16 lines need 499,200 and fit. The
// strip dropped by 520 lines, as it does from 2,600 to 2,080.
TEST(CropStripsLowMemory, RawStripsAreLoweredUntilTheirBufferIsHad) {
    jpgPTReset(nullptr, 1);
    const long width = 200;
    const Bytes page = codec_test::Page(width, 3000, 1);
    struct Case {
        const char* what;
        long height;
        long target; // a taller fixed size, 0 for none
        size_t limit;
        std::vector<long> lines; // the strips delivered
        const char* warning;
    } cases[] = {
        // 3,016 lines are refused, 2,496 had.
        {"lowered once", 3000, 0, 500000, {2480, 520}, "Org=3000, Final=2480"},
        // 2,080 lines hold the content; the pad lines come in a strip of
        // their own.
        {"pad lines after the content", 2000, 2600, 500000, {2080, 520}, "Org=2600, Final=2080"},
        // Below 2,480 lines it would drop under 2,048: the last try fails.
        {"the last try fails", 3000, 0, 499199, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Kept high while the library starts, the job is built and the reference page is made, so
        // that the low limit set later touches the strip calls alone.
        gAllocationLimit = 1u << 30;
        ASSERT_EQ(SetAllocFunctions(LimitedAlloc, std::free, LimitedRealloc, UsableSize), 1);
        InitializeLib();
        imagelib_test::TempFolder folder;
        imagelib_test::DebugWord word(1, folder.Path()); // after the start, which sets its defaults
        const unsigned char id = JpegJob(page, 1, width, {c.height});
        StripCall raw;
        raw.outSeq = 0;
        raw.fixed = c.target != 0;
        raw.targetWidth = width;
        raw.targetHeight = c.target;
        long wholeHeight = 0;
        const Bytes whole = WholePage(DecodedJob(id), 1, width, c.height, raw, &wholeHeight);
        gAllocationLimit = c.limit;
        std::vector<Strip> strips = AllStrips(id, raw);
        gAllocationLimit = 1u << 30;
        // A null warning marks the case that must fail: 2,480 lines need 499,200 bytes against a
        // limit of 499,199, and another 520 lines less would be 1,960, under the floor of 2,048.
        // AllStrips stops at the first failure, hence one entry.
        if (c.warning == nullptr) {
            ASSERT_EQ(strips.size(), 1u);
            EXPECT_EQ(strips[0].message, PT_MSG_NO_MEMORY);
            EXPECT_EQ(strips[0].status, PT_STATUS_NO_MEMORY);
            EXPECT_TRUE(strips[0].desNull);
            EXPECT_EQ(jpgPTCropRecord(id)->nNowPosOfImage, 0) << "the same strip can be asked for again";
            // Asked again with memory available, the job must deliver the full page. The
            // comparison with the whole page below then proves that the failed call skipped no
            // lines.
            strips = AllStrips(id, raw);
        } else {
            std::vector<long> lines;
            for (const Strip& s : strips) {
                lines.push_back(s.lines);
            }
            EXPECT_EQ(lines, c.lines);
            const std::string log = imagelib_test::ReadFile(folder.File("PTJPGDebugLog.Log"));
            EXPECT_NE(log.find(std::string("memory allocated failed!! nDesStripHeight ") + c.warning),
                      std::string::npos);
        }
        EXPECT_EQ(strips.back().status, PT_STATUS_OK);
        EXPECT_EQ(Joined(strips, false), whole);
        // The reset takes a pointer to a modifiable id, so the constant one is copied first.
        unsigned char job = id;
        jpgPTReset(&job, 0);
        TerminateLib();
        // Done after the library has stopped, so the limited functions are no longer installed
        // when a later test starts it.
        SetAllocFunctions(nullptr, nullptr, nullptr, nullptr);
    }
}

// A page delivered strip by strip is the whole-page engine's page of the same
// lines: raw or JPEG output, a fixed size narrower and taller (the last
// content strip carries the pad lines), the automatic crop of a document
// whose top lies in the second image.
TEST_F(CropStrips, StripWiseEqualsTheWholePage) {
    const long width = 400;
    const long height = 768;
    // A dark document (lines 300 to 699, columns 100 to 299) on light,
    // slightly noisy paper.
    Bytes page(static_cast<size_t>(width * height * 3));
    // The fixed seed gives the same noise on every run; the unsigned arithmetic wraps by
    // definition.
    unsigned state = 7;
    for (long y = 0; y < height; ++y) {
        for (long x = 0; x < width; ++x) {
            state = state * 1103515245u + 12345u;
            const bool document = y >= 300 && y < 700 && x >= 100 && x < 300;
            for (int k = 0; k < 3; ++k) {
                // Document values run from 40 to 105 and paper from 225 to 231, so they never
                // overlap and each fits a byte. At x = 100, y = 300, k = 0 the value is 40 + 400 %
                // 60 = 80 plus noise of 0 to 6.
                const int v =
                    (document ? 40 + (x + y + 20 * k) % 60 : 225) + static_cast<int>((state >> 16) % 7);
                page[static_cast<size_t>((y * width + x) * 3 + k)] = static_cast<std::uint8_t>(v);
            }
        }
    }
    struct Case {
        const char* what;
        StripCall c;
        size_t strips;
    };
    StripCall rawOut;
    StripCall jpegOut;
    jpegOut.jpegOut = true;
    jpegOut.request = 65520;
    StripCall fixedRaw;
    fixedRaw.fixed = true;
    // The target is 67 columns narrower than the page and 232 lines taller, so one case covers
    // both cutting and padding.
    fixedRaw.targetWidth = 333;
    fixedRaw.targetHeight = 1000;
    fixedRaw.outSeq = 5;
    StripCall fixedJpeg = fixedRaw;
    fixedJpeg.jpegOut = true;
    fixedJpeg.outSeq = 1;
    StripCall detected = rawOut;
    detected.doCrop = 1;
    StripCall detectedJpeg = jpegOut;
    detectedJpeg.doCrop = 1;
    const Case cases[] = {
        {"raw", rawOut, 2},
        {"JPEG", jpegOut, 2},
        {"fixed size, raw X,R,G,B", fixedRaw, 2},
        {"fixed size, JPEG", fixedJpeg, 2},
        {"automatic crop, raw", detected, 1},
        {"automatic crop, JPEG", detectedJpeg, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const unsigned char id = JpegJob(page, 3, width, {256, 512});
        ASSERT_EQ(crop_test::ImagesOf(id).size(), 2u);
        const Bytes decoded = DecodedJob(id);
        long wholeHeight = 0;
        const Bytes whole = WholePage(decoded, 3, width, height, k.c, &wholeHeight);
        const std::vector<Strip> strips = AllStrips(id, k.c);
        ASSERT_EQ(strips.size(), k.strips);
        long lines = 0;
        for (const Strip& s : strips) {
            EXPECT_EQ(s.message, 0);
            // Every strip reports the height of the finished page, not its own; its own share is
            // in lines, and those must add up to the page.
            EXPECT_EQ(s.height, wholeHeight);
            lines += s.lines;
        }
        EXPECT_EQ(strips.back().status, PT_STATUS_OK);
        EXPECT_EQ(lines, wholeHeight);
        EXPECT_EQ(Joined(strips, k.c.jpegOut), whole);
        if (k.c.doCrop != 0) {
            // The crop top counts from the top of the page: measured within the second image it
            // would be near 300 - 256 = 44.
            EXPECT_NEAR(jpgPTCropRecord(id)->nCropTop, 300, 4) << "the top lies in the second image";
        }
        unsigned char job = id;
        jpgPTReset(&job, 0);
    }
}

TEST_F(CropStrips, AFailedStripKeepsThePosition) {
    const long width = 64;
    const Bytes page = codec_test::Page(width, 96, 1);
    const unsigned char id = JpegJob(page, 1, width, {32, 64});
    StripCall c;
    ASSERT_EQ(NextStrip(id, c).lines, 32);
    // The second image's Huffman tables made unusable.
    JPGCropImage* second = jpgPTCropRecord(id)->pFirst->pNext;
    // The search starts behind the two-byte start marker. In a table segment the marker and length
    // take four bytes and the table's class and id one, so the 16 counts of codes per length begin
    // at offset 5. Setting them to 255 claims 255 codes of one bit, where two are possible.
    for (int i = 2; i + 4 < second->nImageSize; ++i) {
        if (second->pMemory[i] == 0xFF && second->pMemory[i + 1] == 0xC4) {
            std::memset(second->pMemory + i + 5, 0xFF, 16); // over-subscribed code counts
        }
    }
    const Strip failed = NextStrip(id, c);
    EXPECT_LT(failed.message, 0);
    EXPECT_TRUE(failed.desNull);
    EXPECT_EQ(failed.lines, 0);
    // Both positions stay at 32, where the first strip ended, so the failed strip counts neither
    // in the image nor in the output page.
    EXPECT_EQ(jpgPTCropRecord(id)->nNowPosOfImage, 32);
    EXPECT_EQ(jpgPTCropRecord(id)->nNowPosOfPage, 32);
    EXPECT_EQ(codec_test::IdsInUse(), 0) << "the codecs are reset";
    jpgPTReset(nullptr, 1);
}

TEST_F(CropStrips, RefusedCalls) {
    const Bytes page = codec_test::Page(16, 16, 1);
    const unsigned char id = JpegJob(page, 1, 16, {16});
    JPGCrop* r = jpgPTCropRecord(id);
    // Zero-initialised, so it is a valid record pointer with no images behind it, unlike the null
    // record of the first case.
    JPGCrop empty{};
    void* des = nullptr;
    unsigned long size = 0;
    long pad[3] = {0, 0, 0};
    long lines = 0;
    long w = 0;
    long h = 0;
    long bpl = 0;
    long status = 0;
    struct Case {
        const char* what;
        long threads;
        JPGCrop* job;
        bool jpegOut;
        long quality;
        void** pDes;
        unsigned long* size;
        long* bpl;
        long message;
        long status;
    } cases[] = {
        {"no job record", 1, nullptr, false, 0x1A, &des, &size, &bpl, -4003, -1013},
        {"no thread", 0, r, false, 0x1A, &des, &size, &bpl, -4003, -1007},
        {"a job without images", 1, &empty, false, 0x1A, &des, &size, &bpl, -4003, -1007},
        {"no output pointer", 1, r, false, 0x1A, nullptr, &size, &bpl, -4003, -1013},
        {"raw output without a stride pointer", 1, r, false, 0x1A, &des, &size, nullptr, -4003, -1013},
        {"JPEG output without a size pointer", 1, r, true, 0x1A, &des, nullptr, &bpl, -4003, -1013},
        {"JPEG output with sampling index 4", 1, r, true, 0x4A, &des, &size, &bpl, -4003, -1007},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared before each call, so a status left by the case before cannot satisfy the check.
        // A refusal must also leave the output pointer null and the job's position at 0, which
        // lets the same record serve the next case and the successful call at the end.
        status = 0;
        EXPECT_EQ(JPGVUDezeCropStrip(c.threads, 0, 0, 1, c.job, c.jpegOut ? 1 : 0, 0, c.quality, c.pDes,
                                     c.size, 1, pad, &lines, &w, &h, c.bpl, &status),
                  c.message);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(des, nullptr);
        EXPECT_EQ(r->nNowPosOfImage, 0);
    }
    // With nowhere to store a status, the refusal can be seen in the return value alone.
    EXPECT_EQ(
        JPGVUDezeCropStrip(1, 0, 0, 1, r, 0, 0, 0x1A, &des, &size, 1, pad, &lines, &w, &h, &bpl, nullptr),
        PT_MSG_BAD_VALUE)
        << "no status pointer";
    // A fixed size without a target is ignored: the page comes unchanged.
    w = 0;
    h = 0;
    bpl = 0;
    ASSERT_EQ(
        JPGVUDezeCropStrip(1, 0, 1, 1, r, 0, 0, 0x1A, &des, &size, 0, pad, &lines, &w, &h, &bpl, &status), 0);
    EXPECT_EQ(lines, 16);
    EXPECT_EQ(w, 16);
    // 16 lines of 16 one-byte pixels make the 256 bytes compared.
    EXPECT_EQ(Bytes(static_cast<std::uint8_t*>(des), static_cast<std::uint8_t*>(des) + 256), DecodedJob(id));
    FreeMemory(des);
    jpgPTReset(nullptr, 1);
}

} // namespace
