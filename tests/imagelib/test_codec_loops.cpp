// Encode and decode loops through the exported functions, whichever codec
// the program has (also run under valgrind): every buffer and image id comes
// back, on success and on failure.
#include <gtest/gtest.h>

#include <cstring>

#include "codec_test_util.h"
#include "imagelib_test_util.h"

namespace {

using codec_test::Bytes;
using codec_test::Decoded;
using codec_test::DecodeExported;
using codec_test::Encoded;
using codec_test::EncodeExported;
using codec_test::EncodeRecord;

TEST(ImagelibCodecLoops, EncodeAndDecodeRepeatedly) {
    codec_test::StartedLibrary library;
    imagelib_test::Accounting accounting;
    EXIFIMAGEINFO info;
    std::memset(&info, 0, sizeof info);
    std::strcpy(info.Artist, "loop");
    for (int round = 0; round < 6; ++round) {
        for (int components : {1, 3}) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", " << components << " components");
            const long width = 40 + round, height = 50;
            const Encoded e = EncodeExported(
                codec_test::Page(width, height, components),
                EncodeRecord(8 * components, components == 1 ? codec_test::kGrey : codec_test::kRGB, 0x3A,
                             width, height, components * width),
                round % 2 == 0 ? &info : nullptr);
            ASSERT_EQ(e.message, 0);
            const Decoded strips = DecodeExported(e.jpeg, 16);
            ASSERT_EQ(strips.message, 0);
            EXPECT_EQ(strips.pixels, DecodeExported(e.jpeg, 0).pixels);
            // Failures on the way: a cut JPEG, strips of a wrong height.
            const Bytes cut(e.jpeg.begin(), e.jpeg.begin() + 20);
            EXPECT_NE(DecodeExported(cut, 16).message, 0);
            EXPECT_NE(DecodeExported(e.jpeg, 24).message, 0);
        }
    }
    EXPECT_EQ(codec_test::IdsInUse(), 0);
    EXPECT_EQ(MemoryUsage_Current(), 0u);
}

} // namespace
