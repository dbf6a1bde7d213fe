// The own encoder's output is pinned: for each fixture and setting listed in
// golden/encoder.sha256 (written by scripts/make-encoder-golden.sh through
// ownjpeg), the file made here has the listed SHA-256. A change of any bit of
// the output fails here until the list is written again on purpose.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "JPGJpegLib.h"
#include "PnmFile.h"
#include "sha256.h"

namespace {

struct GoldenCase {
    std::string szHash, szFixture, szSampling, szColour;
    long lQuality = 0;
};

std::vector<GoldenCase> ReadGolden() {
    std::vector<GoldenCase> cases;
    std::ifstream in(std::string(TL_GOLDEN_DIR) + "/encoder.sha256");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields(line);
        GoldenCase c;
        fields >> c.szHash >> c.szFixture >> c.lQuality >> c.szSampling >> c.szColour;
        cases.push_back(c);
    }
    return cases;
}

TEST(EncoderGolden, HashOfKnownText) {
    const std::string abc = "abc";
    EXPECT_EQ(imagelib_test::Sha256Hex(reinterpret_cast<const unsigned char*>(abc.data()), abc.size()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(imagelib_test::Sha256Hex(nullptr, 0),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"; // two blocks
    EXPECT_EQ(imagelib_test::Sha256Hex(reinterpret_cast<const unsigned char*>(two.data()), two.size()),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(EncoderGolden, OutputMatchesThePinnedHashes) {
    const std::vector<GoldenCase> cases = ReadGolden();
    ASSERT_GE(cases.size(), 10u);
    const std::pair<const char*, long> kSampling[] = {
        {"444", 0x00}, {"440", 0x10}, {"422", 0x20}, {"420", 0x30}};
    for (const GoldenCase& c : cases) {
        SCOPED_TRACE(c.szFixture + " quality " + std::to_string(c.lQuality) + " " + c.szSampling + " " +
                     c.szColour);
        CPnmImage image;
        std::string error;
        ASSERT_TRUE(ReadPnm(std::string(TL_GOLDEN_DIR) + "/" + c.szFixture, &image, &error)) << error;
        long sampling = -1;
        for (const auto& [name, code] : kSampling) {
            sampling = c.szSampling == name ? code : sampling;
        }
        ASSERT_GE(sampling, 0);
        // As ownjpeg encodes: R,G,B converted to YCbCr (sequence 1) or
        // stored as they are (sequence 0), 300 dpi.
        const long sequence = image.lChannels == 3 && c.szColour == "ycc" ? 1 : 0;
        int id = 0;
        unsigned long size = 0;
        ASSERT_EQ(PTJPGJpegEncoderImage(&id, image.byData.data(), 0, sampling, c.lQuality,
                                        image.lChannels * 8, sequence, image.lWidth, image.lHeight,
                                        image.lWidth * image.lChannels, 300, 300, &size),
                  JPGMsg_Ok);
        std::vector<u8> jpeg(size);
        ASSERT_EQ(PTJPGReadJFIF(&id, jpeg.data(), size), JPGMsg_Ok);
        EXPECT_EQ(imagelib_test::Sha256Hex(jpeg.data(), jpeg.size()), c.szHash);
    }
}

} // namespace
