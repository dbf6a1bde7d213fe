// Reading the Software and Artist texts of a JPEG's Exif segment.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "own_decoder_util.h"

namespace {

using imagelib_test::Bytes;
using imagelib_test::JpegBuilder;

// One directory entry for ExifTexts to write. count and offsetShift let a test make the entry lie
// about its text while the text itself stays intact.
struct Entry {
    unsigned tag;
    std::string text; // written after the directory, through its offset
    unsigned count;   // 0: the text's length with its terminator
    // Added to the offset written in the entry only; the text stays where it is, so a non-zero
    // shift makes the entry point elsewhere.
    unsigned offsetShift = 0;
};

// An Exif payload whose IFD0 (at TIFF offset 8) lists the entries.
Bytes ExifTexts(bool mostSignificantFirst, const std::vector<Entry>& entries, unsigned claimedEntries = 0) {
    Bytes tiff;
    auto word = [&](unsigned v) {
        const u8 hi = static_cast<u8>(v >> 8);
        const u8 lo = static_cast<u8>(v);
        tiff.insert(tiff.end(), {mostSignificantFirst ? hi : lo, mostSignificantFirst ? lo : hi});
    };
    // word already orders the bytes within each half, so only the order of the two halves is
    // chosen here.
    auto dword = [&](unsigned v) {
        if (mostSignificantFirst) {
            word(v >> 16), word(v & 0xFFFF);
        } else {
            word(v & 0xFFFF), word(v >> 16);
        }
    };
    const Bytes mark = mostSignificantFirst ? Bytes{'M', 'M', 0x00, 0x2A} : Bytes{'I', 'I', 0x2A, 0x00};
    tiff.insert(tiff.end(), mark.begin(), mark.end());
    dword(8);
    // A non-zero claimedEntries changes only this number. Claiming 9 with one entry announces a
    // directory of 2 + 9 x 12 bytes, far more than is written.
    word(claimedEntries != 0 ? claimedEntries : static_cast<unsigned>(entries.size()));
    // Offset of the first text, counted from the TIFF header: header 8, entry count 2, 12 for each
    // entry, next-directory link 4. One entry gives 26; with two, the first text is at 38 and, if
    // that is "scan app" with its terminator, the second at 47.
    unsigned value = 8 + 2 + 12 * static_cast<unsigned>(entries.size()) + 4;
    for (const Entry& e : entries) {
        const unsigned count = e.count != 0 ? e.count : static_cast<unsigned>(e.text.size() + 1);
        // Type 2 is ASCII. The last field is an offset even for a text of four bytes or fewer.
        word(e.tag), word(2), dword(count), dword(value + e.offsetShift);
        value += static_cast<unsigned>(e.text.size() + 1);
    }
    dword(0);
    for (const Entry& e : entries) {
        tiff.insert(tiff.end(), e.text.begin(), e.text.end());
        tiff.push_back(0);
    }
    // The zero fill supplies the two zero bytes that must follow "Exif"; the TIFF data starts at
    // byte 6.
    Bytes payload(6 + tiff.size(), 0);
    std::memcpy(payload.data(), "Exif", 4);
    std::copy(tiff.begin(), tiff.end(), payload.begin() + 6);
    return payload;
}

Bytes JpegWithAPP1(const Bytes& app1) {
    return JpegBuilder().SOI().APP0(1, 72, 72).Segment(0xE1, app1).GreyHeader(8, 8).Data();
}

// A non-zero fill tells a field that was never written from one that was zero-filled.
EXIFIMAGEINFO Unread() {
    EXIFIMAGEINFO info;
    std::memset(&info, 'Q', sizeof info);
    return info;
}

bool Untouched(const EXIFIMAGEINFO& info) {
    const EXIFIMAGEINFO unread = Unread();
    return std::memcmp(&info, &unread, sizeof info) == 0;
}

// The bound matters for a field still full of 'Q', which has no terminator.
std::string Text(const char* field) {
    return std::string(field, strnlen(field, 256));
}

long Read(const Bytes& jpeg, EXIFIMAGEINFO* info) {
    return PTJPGReadEXIFImageInfo(info, jpeg.data(), static_cast<long>(jpeg.size()));
}

TEST(ImagelibExifRead, TextsOfAForeignWriter) {
    EXIFIMAGEINFO info = Unread();
    ASSERT_EQ(Read(imagelib_test::ReadFixture("grey_exif.jpg"), &info), 1);
    EXPECT_EQ(Text(info.Software), "fixture software 1.0");
    EXPECT_EQ(Text(info.Artist), "fixture artist name");
    // This is the byte after the terminator; it held 'Q' before the call, so zero shows that the
    // fill goes on past the text.
    EXPECT_EQ(info.Artist[strlen("fixture artist name") + 1], 0) << "the field is zero-filled";
}

TEST(ImagelibExifRead, BothByteOrders) {
    for (bool msb : {true, false}) {
        EXIFIMAGEINFO info = Unread();
        // "op" takes 3 bytes with its terminator and is still found through its offset.
        ASSERT_EQ(Read(JpegWithAPP1(ExifTexts(msb, {{0x0131, "scan app", 0}, {0x013B, "op", 0}})), &info), 1);
        EXPECT_EQ(Text(info.Software), "scan app") << msb;
        EXPECT_EQ(Text(info.Artist), "op") << msb;
    }
}

// The 0x010F entry is passed over without an error, and writing Artist must not clear Software.
TEST(ImagelibExifRead, OnlyTheTextsPresentAreWritten) {
    EXIFIMAGEINFO info = Unread();
    ASSERT_EQ(Read(JpegWithAPP1(ExifTexts(true, {{0x010F, "maker", 0}, {0x013B, "artist", 0}})), &info), 1);
    EXPECT_EQ(Text(info.Artist), "artist");
    EXPECT_EQ(std::string(info.Software, 256), std::string(256, 'Q'));
}

// A text keeps at most 255 characters: the field always ends with a
// terminator, and nothing is written beyond it.
TEST(ImagelibExifRead, LongTextIsCutAt255) {
    for (size_t length : {254u, 255u, 256u, 300u}) {
        const std::string text(length, 'x');
        EXIFIMAGEINFO info = Unread();
        ASSERT_EQ(Read(JpegWithAPP1(ExifTexts(false, {{0x0131, text, 0}})), &info), 1) << length;
        const size_t kept = std::min<size_t>(length, 255);
        EXPECT_EQ(std::string(info.Software, kept), std::string(kept, 'x')) << length;
        // At 254 two zero bytes remain, from 255 on exactly one.
        EXPECT_EQ(std::string(info.Software + kept, 256 - kept), std::string(256 - kept, '\0')) << length;
        EXPECT_EQ(std::string(info.Artist, 256), std::string(256, 'Q')) << length;
    }
}

// Having no usable Exif segment is not an error: the call returns 1 and the record keeps every
// byte.
TEST(ImagelibExifRead, FilesWithoutExifTextsLeaveTheRecord) {
    Bytes shortAPP1 = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8};
    Bytes otherAPP1 = ExifTexts(true, {{0x0131, "hidden", 0}});
    // Byte 5 is the second zero after "Exif"; the TIFF data behind it remains valid.
    otherAPP1[5] = 0xFF;
    Bytes badTiff = ExifTexts(true, {{0x0131, "hidden", 0}});
    // Payload byte 9 is TIFF byte 3, the low byte of the 0x002A mark.
    badTiff[9] = 0x2B;
    Bytes afterScan = JpegBuilder().GreyHeader(8, 8).SOS({{1, 0x11, 0, 0}}).Raw({0x3F}).Data();
    const Bytes tail = JpegBuilder().Segment(0xE1, ExifTexts(true, {{0x0131, "late", 0}})).EOI().Data();
    afterScan.insert(afterScan.end(), tail.begin(), tail.end());
    Bytes pastTheEnd = JpegWithAPP1(ExifTexts(true, {{0x0131, "cut", 0}}));
    // The APP1 payload alone is 6 + 30 bytes, so 40 bytes of file end inside it.
    pastTheEnd.resize(40);
    struct Case {
        const char* what;
        Bytes jpeg;
    } cases[] = {
        {"no APP1", imagelib_test::ReadFixture("grey.jpg")},
        {"an XMP packet", imagelib_test::ReadFixture("grey_xmp.jpg")},
        {"an APP1 shorter than 18 bytes", JpegWithAPP1(shortAPP1)},
        {"an APP1 without Exif 00 00", JpegWithAPP1(otherAPP1)},
        {"a bad TIFF header", JpegWithAPP1(badTiff)},
        {"an APP1 after the scan", afterScan},
        {"an APP1 that runs past the data", pastTheEnd},
    };
    for (const Case& c : cases) {
        EXIFIMAGEINFO info = Unread();
        EXPECT_EQ(Read(c.jpeg, &info), 1) << c.what;
        EXPECT_TRUE(Untouched(info)) << c.what;
    }
}

TEST(ImagelibExifRead, RefusedData) {
    struct Case {
        const char* what;
        Bytes jpeg;
        long code;
    } cases[] = {
        {"text beyond the segment", JpegWithAPP1(ExifTexts(true, {{0x0131, "abc", 0, 40}})), -302},
        {"count beyond the segment", JpegWithAPP1(ExifTexts(true, {{0x013B, "abc", 500}})), -302},
        {"entries beyond the segment", JpegWithAPP1(ExifTexts(true, {{0x0131, "abc", 0}}, 9)), -302},
        {"no SOI", {0x00, 0x01, 0x02, 0x03}, -302},
        {"an empty buffer", {0xFF}, -302},
    };
    // Unlike a segment cut off by the end of the file, bad offsets or counts inside a complete
    // segment give -302. Only the code is checked, not the record's content.
    for (const Case& c : cases) {
        EXIFIMAGEINFO info = Unread();
        EXPECT_EQ(Read(c.jpeg, &info), c.code) << c.what;
    }
    EXIFIMAGEINFO info = Unread();
    const Bytes jpeg = imagelib_test::ReadFixture("grey_exif.jpg");
    // Null pointers and a zero length give -2, apart from the -302 for bad data, and leave the
    // record alone.
    EXPECT_EQ(PTJPGReadEXIFImageInfo(nullptr, jpeg.data(), static_cast<long>(jpeg.size())), -2);
    EXPECT_EQ(PTJPGReadEXIFImageInfo(&info, nullptr, 10), -2);
    EXPECT_EQ(PTJPGReadEXIFImageInfo(&info, jpeg.data(), 0), -2);
    EXPECT_TRUE(Untouched(info));
}

} // namespace
