// The EXIF segment and its insertion into a JFIF file; read back by
// libjpeg-turbo and, where it is installed, by exiftool.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "JPGEncoder.h"
#include "JPGJpegLib.h"
#include "encoder_test_util.h"
#include "imagelib_test_util.h"
#include "libjpeg_reference.h"

namespace {

using encoder_test::Bytes;

// Compares EXIF segments with hand-counted layouts, then checks where the inserter places them in
// JPEG files. Texts become a zeroed info record here; the segment builder turns that into bytes,
// and those bytes also serve as the expected value in the placement table. The segment layout test
// therefore underpins the insertion tests. Later tests write in place, shrink the destination and
// damage the headers, and the last ones hand the result to outside readers.
EXIFIMAGEINFO Info(const std::string& software, const std::string& artist) {
    EXIFIMAGEINFO info;
    std::memset(&info, 0, sizeof info);
    std::memcpy(info.Software, software.data(), std::min(software.size(), sizeof info.Software));
    std::memcpy(info.Artist, artist.data(), std::min(artist.size(), sizeof info.Artist));
    return info;
}

// Starting at position 2 rather than 0 shows that the writer honours and advances the caller's
// position. The buffer holds two lead-in bytes, the segment and two 0xEE guard bytes; the return
// value drops both margins.
Bytes App1(const EXIFIMAGEINFO& info) {
    Bytes out(jpgEXIFAPP1Size(&info) + 4, 0xEE);
    u32 pos = 2;
    EXPECT_EQ(jpgWriteEXIFAPP1(&info, out.data(), &pos), JPGMsg_Ok);
    EXPECT_EQ(pos, 2 + jpgEXIFAPP1Size(&info));
    EXPECT_EQ(out[pos], 0xEE); // nothing written past the segment
    return Bytes(out.begin() + 2, out.begin() + pos);
}

TEST(EncoderExifSegment, Layout) {
    // A text shorter than 4 characters is padded to 5 bytes: a value of 4
    // bytes or less would be read from the offset field itself.
    const Bytes got = App1(Info("abcde", "xy"));
    // The segment is 59 bytes, and its length field says 57 because the two marker bytes are not
    // counted. Text offsets count from the first 'M', not from the marker: 8 + 2 + 2 * 12 + 4 = 38
    // for Software, and 6 bytes later 44 for Artist.
    const Bytes expected = {
        0xFF, 0xE1, 0x00, 0x39, 'E',  'x',  'i',  'f',  0, 0,          // marker, length 57, "Exif" 00 00
        'M',  'M',  0x00, 0x2A, 0x00, 0x00, 0x00, 0x08,                // TIFF header, IFD0 at 8
        0x00, 0x02,                                                    // two entries
        0x01, 0x31, 0x00, 0x02, 0,    0,    0,    6,    0, 0, 0, 0x26, // Software, ASCII, 6, at 38
        0x01, 0x3B, 0x00, 0x02, 0,    0,    0,    5,    0, 0, 0, 0x2C, // Artist, ASCII, 5, at 44
        0,    0,    0,    0,                                           // no next IFD
        'a',  'b',  'c',  'd',  'e',  0,    'x',  'y',  0, 0, 0,
    };
    EXPECT_EQ(got, expected);
}

TEST(EncoderExifSegment, EmptyAndLongTexts) {
    // Neither text: the 24-byte segment with no entry.
    const Bytes none = App1(Info("", ""));
    // 24 is 10 bytes up to the end of the Exif identifier, 8 of TIFF header, 2 of entry count and
    // 4 of next-IFD offset. The count therefore sits at index 18.
    ASSERT_EQ(none.size(), 24u);
    EXPECT_EQ(none[3], 22);
    EXPECT_EQ(none[18] << 8 | none[19], 0);
    // Artist only: its entry is the first, its text at 14 + 12.
    const Bytes artist = App1(Info("", "me"));
    ASSERT_EQ(artist.size(), 24u + 12u + 5u);
    EXPECT_EQ(artist[20] << 8 | artist[21], 0x013B);
    // The entry spans indexes 20 to 31, with the text offset in its last four bytes, so index 31
    // is the low byte. Offset 26 from the TIFF header is index 36 of the segment.
    EXPECT_EQ(artist[31], 26);
    // 300 characters of Software: cut to 256, count 257.
    const std::string longText(300, 'S');
    const Bytes cut = App1(Info(longText, ""));
    ASSERT_EQ(cut.size(), 24u + 12u + 257u);
    EXPECT_EQ(cut[24] << 24 | cut[25] << 16 | cut[26] << 8 | cut[27], 257);
    EXPECT_EQ(std::string(cut.begin() + 36, cut.end() - 1), longText.substr(0, 256));
    EXPECT_EQ(cut.back(), 0);
    // A field of 256 characters has no terminator of its own.
    const Bytes full = App1(Info(std::string(256, 'A'), std::string(256, 'B')));
    // Both texts gain a terminator that their fields had no room for, hence 257 bytes apiece. At
    // 562 bytes the length field holds 560, which needs its high byte too.
    EXPECT_EQ(full.size(), 24u + 24u + 2u * 257u);
    EXPECT_EQ(full.size(), 562u);
}

TEST(EncoderExifSegment, Refusals) {
    EXIFIMAGEINFO info = Info("a", "b");
    u8 buf[64] = {};
    u32 pos = 3;
    EXPECT_EQ(jpgWriteEXIFAPP1(nullptr, buf, &pos), JPGMsg_BadArgument);
    EXPECT_EQ(jpgWriteEXIFAPP1(&info, nullptr, &pos), JPGMsg_BadArgument);
    EXPECT_EQ(jpgWriteEXIFAPP1(&info, buf, nullptr), JPGMsg_BadArgument);
    // A refused call must leave the position alone and write no marker byte at it, so a caller can
    // carry on with the same buffer.
    EXPECT_EQ(pos, 3u);
    EXPECT_EQ(buf[3], 0);
    EXPECT_EQ(jpgEXIFAPP1Size(nullptr), 0u);
}

// ---- insertion ---------------------------------------------------------------

Bytes Encoded(long seq = 1) {
    // The default sequence 1 yields a YCbCr file that opens with APP0. Sequence 0 stores the three
    // channels as they are and yields APP14, which gives the insertion tests their second kind of
    // header.
    const encoder_test::Image img = encoder_test::MakeImage(24, 16, 3);
    return encoder_test::EncodeWhole(img, encoder_test::Settings{0x30, 70, seq});
}

Bytes Segment(int marker, const std::string& payload) {
    Bytes s(4 + payload.size());
    s[0] = 0xFF;
    s[1] = static_cast<u8>(marker);
    // The big-endian length counts its own two bytes but not the marker. A payload of 20 gives 22
    // in the field and 24 bytes in all. Payloads above 65533 bytes would not fit the field.
    s[2] = static_cast<u8>((payload.size() + 2) >> 8);
    s[3] = static_cast<u8>(payload.size() + 2);
    std::memcpy(s.data() + 4, payload.data(), payload.size());
    return s;
}

// A file with extra segments placed after the first `at` bytes.
Bytes With(const Bytes& file, size_t at, const std::vector<Bytes>& segments) {
    // The offset must not exceed the file size. It should also fall on a segment boundary, or the
    // result no longer parses as a chain of segments.
    Bytes out(file.begin(), file.begin() + static_cast<long>(at));
    for (const Bytes& s : segments) {
        out.insert(out.end(), s.begin(), s.end());
    }
    out.insert(out.end(), file.begin() + static_cast<long>(at), file.end());
    return out;
}

Bytes Insert(EXIFIMAGEINFO* info, const Bytes& src, long expectedCode = JPGMsg_Ok) {
    // The spare 1000 bytes exceed the largest segment, 562 bytes, so capacity never decides the
    // outcome here. A refusal that leaves the size at 0 returns an empty vector.
    Bytes dst(src.size() + 1000, 0xEE);
    unsigned long size = 0;
    EXPECT_EQ(PTJPGWriteEXIFImageInfo(info, src.data(), static_cast<long>(src.size()), dst.data(), dst.size(),
                                      &size),
              expectedCode);
    dst.resize(size);
    return dst;
}

// The explicit length is needed because the text contains zero bytes, at which a plain literal
// conversion would stop. The payload is a big-endian TIFF header with an empty IFD.
const std::string kExifPayload = std::string("Exif\0\0MM\0\x2A\0\0\0\x08\0\0\0\0\0\0", 20);
// This is also an APP1 payload, so the marker alone cannot tell it from EXIF; the identifier at
// its start has to be compared.
const std::string kXmpPayload = std::string("http://ns.adobe.com/xap/1.0/\0<x/>", 33);

TEST(EncoderExifInsert, WherePlacedAndWhatReplaced) {
    const Bytes file = Encoded();
    const Bytes grey = Encoded(0); // APP14 instead of APP0
    // SOI takes 2 bytes and APP0 18: its marker plus a length of 16. APP14 takes 16, which is why
    // the second case uses 2 + 16.
    const size_t afterApp0 = 2 + 18;
    EXIFIMAGEINFO info = Info("scanner software 1.0", "someone");
    const Bytes app1 = App1(info);
    const Bytes oldExif = Segment(0xE1, kExifPayload);
    const Bytes xmp = Segment(0xE1, kXmpPayload);
    const Bytes com = Segment(0xFE, "note");
    struct Case {
        const char* name;
        Bytes src;
        Bytes expected;
    };
    // The rows fix one search rule: skip APP0 or APP14, then look for an Exif APP1 among the later
    // segments and replace it where it stands. If none is found, the new segment goes directly
    // behind APP0 or APP14, or behind SOI without them. In the last row the old 24-byte segment
    // lies before APP0, so it is kept and the new one lands at 2 + 24 + 18 = 44.
    const Case kCases[] = {
        {"after APP0", file, With(file, afterApp0, {app1})},
        {"after APP14", grey, With(grey, 2 + 16, {app1})},
        {"an Exif APP1 after APP0 is replaced", With(file, afterApp0, {oldExif}),
         With(file, afterApp0, {app1})},
        {"an Exif APP1 further on is replaced in its place", With(file, afterApp0, {com, oldExif}),
         With(file, afterApp0, {com, app1})},
        {"another APP1 stays", With(file, afterApp0, {xmp}), With(file, afterApp0, {app1, xmp})},
        {"another APP1 stays, the Exif one behind it is replaced", With(file, afterApp0, {xmp, oldExif}),
         With(file, afterApp0, {xmp, app1})},
        {"without APP0 or APP14: after SOI", With(Bytes{0xFF, 0xD8}, 2, {com}),
         With(With(Bytes{0xFF, 0xD8}, 2, {com}), 2, {app1})},
        {"an Exif APP1 before APP0 stays", With(file, 2, {oldExif}),
         With(With(file, 2, {oldExif}), 2 + 24 + 18, {app1})},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(Insert(&info, c.src), c.expected) << c.name;
    }
    // Without texts the file is copied as it is.
    EXPECT_EQ(Insert(nullptr, With(file, afterApp0, {oldExif})), With(file, afterApp0, {oldExif}));
}

TEST(EncoderExifInsert, InPlaceAndOverlapping) {
    const Bytes file = Encoded();
    EXIFIMAGEINFO info = Info("sw", "art");
    // The result made with separate buffers is the reference for both overlapping calls.
    const Bytes expected = Insert(&info, file);
    // The same buffer.
    Bytes buf(file.size() + 600);
    std::memcpy(buf.data(), file.data(), file.size());
    unsigned long size = 0;
    // Everything behind APP0 moves up by 58 bytes (24 + 24 + 5 + 5) within the same memory. A
    // plain forward copy would overwrite source bytes before they are read.
    ASSERT_EQ(PTJPGWriteEXIFImageInfo(&info, buf.data(), static_cast<long>(file.size()), buf.data(),
                                      buf.size(), &size),
              JPGMsg_Ok);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<long>(size)), expected);
    // A destination a few bytes into the source.
    std::memcpy(buf.data(), file.data(), file.size());
    // The source is loaded again because the previous call changed it. Now the two parts move by
    // different distances: the bytes before the insertion point by 5, the rest by 63.
    ASSERT_EQ(PTJPGWriteEXIFImageInfo(&info, buf.data(), static_cast<long>(file.size()), buf.data() + 5,
                                      buf.size() - 5, &size),
              JPGMsg_Ok);
    EXPECT_EQ(Bytes(buf.begin() + 5, buf.begin() + 5 + static_cast<long>(size)), expected);
}

TEST(EncoderExifInsert, DestinationCapacity) {
    imagelib_test::Accounting accounting;
    const Bytes file = Encoded();
    EXIFIMAGEINFO info = Info("software", "artist");
    const size_t needed = file.size() + jpgEXIFAPP1Size(&info);
    Bytes dst(needed + 1, 0xEE);
    // An arbitrary non-zero value, so that a refused call which still stores a size is noticed.
    unsigned long size = 12345;
    EXPECT_EQ(PTJPGWriteEXIFImageInfo(&info, file.data(), static_cast<long>(file.size()), dst.data(),
                                      needed - 1, &size),
              JPGMsg_BadArgument);
    EXPECT_EQ(size, 12345u);
    EXPECT_EQ(dst, Bytes(needed + 1, 0xEE)); // nothing written
    EXPECT_EQ(PTJPGWriteEXIFImageInfo(&info, file.data(), static_cast<long>(file.size()), dst.data(), needed,
                                      &size),
              JPGMsg_Ok);
    EXPECT_EQ(size, needed);
    EXPECT_EQ(dst[needed], 0xEE);
    // Replacing a larger Exif segment needs less room than the source.
    const Bytes withOld = With(file, 20, {Segment(0xE1, kExifPayload + std::string(500, 'x'))});
    // The old segment takes 524 bytes and the new one 64, so the destination is 460 bytes smaller
    // than the source. Capacity must be judged by the final size, not by the source length.
    EXPECT_EQ(PTJPGWriteEXIFImageInfo(&info, withOld.data(), static_cast<long>(withOld.size()), dst.data(),
                                      needed, &size),
              JPGMsg_Ok);
    EXPECT_EQ(size, needed);
    EXPECT_EQ(MemoryUsage_Current(), 0u);
}

TEST(EncoderExifInsert, Refusals) {
    const Bytes file = Encoded();
    EXIFIMAGEINFO info = Info("a", "b");
    Bytes dst(file.size() + 600);
    unsigned long size = 0;
    const long n = static_cast<long>(file.size());
    EXPECT_EQ(PTJPGWriteEXIFImageInfo(&info, nullptr, n, dst.data(), dst.size(), &size), JPGMsg_BadArgument);
    EXPECT_EQ(PTJPGWriteEXIFImageInfo(&info, file.data(), 0, dst.data(), dst.size(), &size),
              JPGMsg_BadArgument);
    EXPECT_EQ(PTJPGWriteEXIFImageInfo(&info, file.data(), -5, dst.data(), dst.size(), &size),
              JPGMsg_BadArgument);
    EXPECT_EQ(PTJPGWriteEXIFImageInfo(&info, file.data(), n, nullptr, dst.size(), &size), JPGMsg_BadArgument);
    EXPECT_EQ(PTJPGWriteEXIFImageInfo(&info, file.data(), n, dst.data(), dst.size(), nullptr),
              JPGMsg_BadArgument);
    // No SOI.
    const Bytes noSoi(file.begin() + 2, file.end());
    EXPECT_EQ(PTJPGWriteEXIFImageInfo(&info, noSoi.data(), static_cast<long>(noSoi.size()), dst.data(),
                                      dst.size(), &size),
              JPGMsg_DamagedHeader);
    // A header segment that runs past the data (the file cut inside COM).
    EXPECT_EQ(PTJPGWriteEXIFImageInfo(&info, file.data(), 30, dst.data(), dst.size(), &size),
              JPGMsg_DamagedHeader);
    // A length of 1 is impossible, since the field itself takes two bytes. Accepting it would put
    // the next segment inside this one's length field.
    const Bytes shortLength = With(Bytes{0xFF, 0xD8}, 2, {Bytes{0xFF, 0xE0, 0x00, 0x01}});
    EXPECT_EQ(PTJPGWriteEXIFImageInfo(&info, shortLength.data(), static_cast<long>(shortLength.size()),
                                      dst.data(), dst.size(), &size),
              JPGMsg_DamagedHeader);
}

// ---- independent readers -------------------------------------------------------

TEST(EncoderExifInsert, LibjpegReadsTheResult) {
    // The long Software text makes a 312-byte segment, so libjpeg has to skip it by a length with
    // a non-zero high byte. A wrong length would surface as an error or a warning.
    EXIFIMAGEINFO info = Info(std::string(300, 's'), "artist");
    const Bytes f = Insert(&info, Encoded());
    const imagelib_test::RefImage px = imagelib_test::LibjpegDecode(f, imagelib_test::kAccurateDecode);
    ASSERT_TRUE(px.ok) << px.error;
    EXPECT_EQ(px.warnings, 0);
    EXPECT_EQ(px.width, 24);
}

std::string RunExiftool(const std::string& path) {
    // The -s3 option prints bare values, one per line, and leaves out absent tags. Error text is
    // merged into the output, so a complaint from the tool fails the comparison. The path is
    // wrapped in single quotes and must not contain one.
    const std::string command = "exiftool -s3 -Software -Artist '" + path + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        // An empty result matches none of the expected texts, so a failed start is reported as a
        // mismatch.
        return {};
    }
    std::string out;
    char chunk[512];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        out.append(chunk, n);
    }
    pclose(pipe);
    return out;
}

TEST(EncoderExifInsert, ExiftoolReadsTheTexts) {
    if (!imagelib_test::FileExists("/usr/bin/exiftool")) {
        GTEST_SKIP() << "exiftool is not installed";
    }
    imagelib_test::TempFolder folder;
    struct Case {
        std::string software, artist, expected;
    };
    // The last row has two texts short enough to be padded; the padding zeros must not show up in
    // the values read.
    const Case kCases[] = {
        {"scanner driver 2.5", "J. Doe", "scanner driver 2.5\nJ. Doe\n"},
        {"only software", "", "only software\n"},
        {std::string(300, 'w'), "x", std::string(256, 'w') + "\nx\n"},
        {"ab", "xyz", "ab\nxyz\n"},
    };
    for (const Case& c : kCases) {
        EXIFIMAGEINFO info = Info(c.software, c.artist);
        const Bytes f = Insert(&info, Encoded());
        const std::string path = folder.File("exif.jpg");
        FILE* out = std::fopen(path.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fwrite(f.data(), 1, f.size(), out);
        // Closing flushes the buffered bytes, so it has to come before the tool opens the file.
        // Later rows reuse the name, and mode "wb" empties the file first.
        std::fclose(out);
        EXPECT_EQ(RunExiftool(path), c.expected);
    }
}

} // namespace
