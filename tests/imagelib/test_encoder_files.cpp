// Files of the own encoder read back by libjpeg-turbo: every file decodes
// without a warning, its stored coefficients are the encoder's own quantised
// blocks, its pixels are close to the source, and its framing is as written.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "JPGEncoder.h"
#include "JPGJpegLib.h"
#include "encoder_test_util.h"
#include "libjpeg_reference.h"

namespace {

using encoder_test::Bytes;
using encoder_test::Image;
using encoder_test::Settings;

struct Mode {
    const char* szName;
    long lBytesPerPixel;
    long lChannelSeq;
    long lSampling;
    long lQuality;
};

const Mode kModes[] = {
    {"grey_q75_sampling_ignored", 1, 0, 0x30, 75},
    {"grey_q100", 1, 0, 0x00, 100},
    {"grey_q0", 1, 0, 0x00, 0},
    {"rgb_444_q75", 3, 1, 0x00, 75},
    {"rgb_440_q75", 3, 1, 0x10, 75},
    {"rgb_422_q75", 3, 1, 0x20, 75},
    {"rgb_420_q75", 3, 1, 0x30, 75},
    {"rgb_420_q100", 3, 1, 0x30, 100},
    {"rgb_444_q10", 3, 1, 0x00, 10},
    {"bgr_420_q80", 3, 3, 0x30, 80},
    {"rgbx_422_q60", 4, 2, 0x20, 60},
    {"bgrx_420_q75", 4, 4, 0x30, 75},
    {"xrgb_444_q90", 4, 5, 0x00, 90},
    {"rgb_untransformed_420_q75", 3, 0, 0x30, 75},
    {"rgb_untransformed_444_q95", 3, 0, 0x00, 95},
};

const std::pair<long, long> kSizes[] = {{1, 1},  {7, 5},   {8, 8},   {16, 16},
                                        {17, 9}, {37, 23}, {64, 48}, {3, 40}};

// Offsets of R, G and B in a pixel for each channel sequence.
const int kRgbOffsets[6][3] = {{0, 1, 2}, {0, 1, 2}, {0, 1, 2}, {2, 1, 0}, {2, 1, 0}, {1, 2, 3}};

class EncoderFile : public testing::TestWithParam<std::tuple<Mode, std::pair<long, long>>> {};

TEST_P(EncoderFile, DecodesToTheEncodersBlocks) {
    const auto& [mode, size] = GetParam();
    const Image img = encoder_test::MakeImage(size.first, size.second, mode.lBytesPerPixel, 7);
    const Settings set{mode.lSampling, mode.lQuality, mode.lChannelSeq};
    const Bytes jpeg = encoder_test::EncodeWhole(img, set, 300, 150);
    ASSERT_FALSE(jpeg.empty());

    const imagelib_test::RefCoefficients read = imagelib_test::LibjpegCoefficients(jpeg);
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.warnings, 0) << read.firstWarning;
    EXPECT_EQ(read.width, size.first);
    EXPECT_EQ(read.height, size.second);
    EXPECT_EQ(read.restartInterval, 0);
    const bool grey = mode.lBytesPerPixel == 1;
    const bool untransformed = mode.lBytesPerPixel == 3 && mode.lChannelSeq == 0;
    ASSERT_EQ(read.components.size(), grey ? 1u : 3u);
    EXPECT_EQ(read.colorSpace, grey ? JCS_GRAYSCALE : (untransformed ? JCS_RGB : JCS_YCbCr));
    EXPECT_EQ(read.adobe, untransformed);
    EXPECT_EQ(read.jfif, !untransformed);
    if (untransformed) {
        EXPECT_EQ(read.adobeTransform, 0);
    } else {
        EXPECT_EQ(read.densityUnit, 1);
        EXPECT_EQ(read.xDensity, 300);
        EXPECT_EQ(read.yDensity, 150);
    }
    const int h = grey ? 1 : 1 + static_cast<int>((mode.lSampling >> 5) & 1);
    const int v = grey ? 1 : 1 + static_cast<int>((mode.lSampling >> 4) & 1);
    EXPECT_EQ(read.components[0].h, h);
    EXPECT_EQ(read.components[0].v, v);
    for (size_t c = 1; c < read.components.size(); ++c) {
        EXPECT_EQ(read.components[c].h, 1);
        EXPECT_EQ(read.components[c].v, 1);
    }

    const encoder_test::OwnBlocks own = encoder_test::OwnQuantisedBlocks(img, set);
    ASSERT_EQ(own.components.size(), read.components.size());
    for (size_t c = 0; c < read.components.size(); ++c) {
        SCOPED_TRACE(testing::Message() << "component " << c);
        const imagelib_test::RefComponent& theirs = read.components[c];
        const encoder_test::ComponentBlocks& ours = own.components[c];
        for (int i = 0; i < 64; ++i) {
            ASSERT_EQ(theirs.quant[i], own.bySteps[c == 0 ? 0 : 1][i]) << "step " << i;
        }
        ASSERT_EQ(theirs.blocksWide, ours.nBlocksWide);
        ASSERT_EQ(theirs.blocksHigh, ours.nBlocksHigh);
        for (int by = 0; by < ours.nBlocksHigh; ++by) {
            for (int bx = 0; bx < ours.nBlocksWide; ++bx) {
                for (int i = 0; i < 64; ++i) {
                    ASSERT_EQ(theirs.Block(bx, by)[i], ours.Block(bx, by)[i])
                        << "block " << bx << "," << by << " coefficient " << i;
                }
            }
        }
    }

    const imagelib_test::RefImage px = imagelib_test::LibjpegDecode(jpeg, imagelib_test::kAccurateDecode);
    ASSERT_TRUE(px.ok) << px.error;
    EXPECT_EQ(px.warnings, 0);
}

INSTANTIATE_TEST_SUITE_P(ModesAndSizes, EncoderFile,
                         testing::Combine(testing::ValuesIn(kModes), testing::ValuesIn(kSizes)),
                         [](const auto& info) {
                             const Mode& m = std::get<0>(info.param);
                             const auto& s = std::get<1>(info.param);
                             return std::string(m.szName) + "_" + std::to_string(s.first) + "x" +
                                    std::to_string(s.second);
                         });

// The pixels of a smooth image come back close to the source, each channel in
// its place: a swapped channel or a wrong colour conversion is far off.
class EncoderPixels : public testing::TestWithParam<Mode> {};

TEST_P(EncoderPixels, CloseToTheSource) {
    const Mode& mode = GetParam();
    const Image img = encoder_test::MakeSmooth(45, 29, mode.lBytesPerPixel);
    const Bytes jpeg =
        encoder_test::EncodeWhole(img, Settings{mode.lSampling, mode.lQuality, mode.lChannelSeq});
    const imagelib_test::RefImage px = imagelib_test::LibjpegDecode(jpeg, imagelib_test::kAccurateDecode);
    ASSERT_TRUE(px.ok) << px.error;
    EXPECT_EQ(px.warnings, 0);
    const bool grey = mode.lBytesPerPixel == 1;
    ASSERT_EQ(px.components, grey ? 1 : 3);
    for (int c = 0; c < px.components; ++c) {
        double sum = 0;
        for (long y = 0; y < img.lHeight; ++y) {
            for (long x = 0; x < img.lWidth; ++x) {
                const int src = img.Pixel(x, y)[grey ? 0 : kRgbOffsets[mode.lChannelSeq][c]];
                sum +=
                    std::abs(src - px.pixels[static_cast<size_t>((y * img.lWidth + x) * px.components + c)]);
            }
        }
        const double meanError = sum / static_cast<double>(img.lWidth * img.lHeight);
        // The chroma of a subsampled image is the top-left pixel of its
        // group, half a pixel off on a gradient.
        const double limit = mode.lQuality <= 10 ? 25.0 : (!grey && mode.lSampling != 0 ? 6.0 : 3.0);
        EXPECT_LT(meanError, limit) << "channel " << c;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, EncoderPixels, testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.szName); });

// ---- framing -----------------------------------------------------------------

struct Segment {
    int nMarker;
    size_t nAt;     // position of FF
    size_t nLength; // the length field, 0 for SOI and EOI
};

// The marker segments up to SOS, then EOI at the end.
std::vector<Segment> Segments(const Bytes& f) {
    std::vector<Segment> out;
    size_t p = 0;
    while (p + 1 < f.size()) {
        EXPECT_EQ(f[p], 0xFF) << "at " << p;
        const int marker = f[p + 1];
        if (marker == 0xD8) {
            out.push_back({marker, p, 0});
            p += 2;
            continue;
        }
        const size_t length = static_cast<size_t>(f[p + 2] << 8 | f[p + 3]);
        out.push_back({marker, p, length});
        p += 2 + length;
        if (marker == 0xDA) {
            break;
        }
    }
    return out;
}

std::vector<int> Markers(const std::vector<Segment>& segs) {
    std::vector<int> m;
    for (const Segment& s : segs) {
        m.push_back(s.nMarker);
    }
    return m;
}

TEST(EncoderFraming, SegmentOrderPerKind) {
    struct Case {
        const char* name;
        long bpp, seq;
        std::vector<int> markers;
    };
    const Case kCases[] = {
        {"grey: one DQT, one DC and one AC table", 1, 0, {0xD8, 0xE0, 0xFE, 0xDB, 0xC0, 0xC4, 0xC4, 0xDA}},
        {"YCbCr: two of each", 3, 1, {0xD8, 0xE0, 0xFE, 0xDB, 0xDB, 0xC0, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA}},
        {"R,G,B as stored: APP14", 3, 0, {0xD8, 0xEE, 0xFE, 0xDB, 0xDB, 0xC0, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const Image img = encoder_test::MakeImage(21, 19, c.bpp);
        const Bytes f = encoder_test::EncodeWhole(img, Settings{0x20, 50, c.seq}, 200, 100);
        const std::vector<Segment> segs = Segments(f);
        ASSERT_EQ(Markers(segs), c.markers);
        const Segment& app = segs[1];
        if (app.nMarker == 0xEE) {
            const u8 adobe[16] = {0xFF, 0xEE, 0, 14, 'A', 'd', 'o', 'b', 'e', 0, 0, 0, 0, 0, 0, 0};
            EXPECT_EQ(std::memcmp(&f[app.nAt], adobe, 16), 0);
        } else {
            const u8 jfif[20] = {0xFF, 0xE0, 0, 16,  'J', 'F', 'I', 'F', 0,    1,
                                 0,    1,    0, 200, 0,   100, 0,   0,   0xFF, 0xFE};
            EXPECT_EQ(std::memcmp(&f[app.nAt], jfif, 20), 0);
        }
        EXPECT_EQ(segs[2].nLength, 2u + 57u); // the banner
        // DC tables first (class 0), then AC (class 1); each of its size.
        int dht = 0;
        for (const Segment& s : segs) {
            if (s.nMarker == 0xC4) {
                const int cls = f[s.nAt + 4] >> 4;
                EXPECT_EQ(cls, dht < (c.bpp == 1 ? 1 : 2) ? 0 : 1);
                int count = 0;
                for (int i = 0; i < 16; ++i) {
                    count += f[s.nAt + 5 + static_cast<size_t>(i)];
                }
                EXPECT_EQ(s.nLength, static_cast<size_t>(count + 19));
                ++dht;
            }
        }
        // Entropy data straight after SOS up to EOI: every FF stuffed, no
        // restart markers.
        const Segment& sos = segs.back();
        const size_t start = sos.nAt + 2 + sos.nLength;
        ASSERT_GE(f.size(), start + 2);
        EXPECT_EQ(f[f.size() - 2], 0xFF);
        EXPECT_EQ(f[f.size() - 1], 0xD9);
        for (size_t i = start; i + 2 < f.size(); ++i) {
            if (f[i] == 0xFF) {
                ASSERT_EQ(f[i + 1], 0x00) << "at " << i;
            }
        }
    }
}

// A segment full of FF bytes: each is stuffed, and the output is sized for it
// (the segment is larger than half of the first output buffer).
TEST(EncoderFraming, ByteStuffingOfAFullSegment) {
    int id = 0;
    ASSERT_EQ(PTJPGJpegEncoder(&id, 0, 0, 75, 8, 0, 8, 8, 300, 300), JPGMsg_Ok);
    JPGCodecState* s = jpgGetCodecState(id);
    JPGECSRecord* r = s->pFirstECS;
    const i32 n = 0x180000;
    ASSERT_GE(r->nSize, n);
    std::memset(r->pData, 0xFF, static_cast<size_t>(n));
    r->pData[0] = 0x12;
    r->nSize = n;
    ASSERT_EQ(jpgWriteJFIFInfo(s), JPGMsg_Ok);
    const Bytes f(s->pJFIF, s->pJFIF + s->nJFIFSize);
    const std::vector<Segment> segs = Segments(f);
    const size_t start = segs.back().nAt + 2 + segs.back().nLength;
    ASSERT_EQ(f.size(), start + 1 + 2 * static_cast<size_t>(n - 1) + 2);
    EXPECT_EQ(f[start], 0x12);
    for (size_t i = start + 1; i + 2 < f.size(); i += 2) {
        ASSERT_EQ(f[i], 0xFF);
        ASSERT_EQ(f[i + 1], 0x00);
    }
    PTJPGResetJpeg(&id);
}

TEST(EncoderFraming, WriterRefusals) {
    EXPECT_EQ(jpgWriteJFIFInfo(nullptr), JPGMsg_BadArgument);
    int id = 0;
    ASSERT_EQ(PTJPGJpegEncoder(&id, 0, 0, 75, 8, 0, 8, 8, 300, 300), JPGMsg_Ok);
    JPGCodecState* s = jpgGetCodecState(id);
    // SOF marker code 0: what was written so far stays as the output.
    s->nSOFMarker = 0;
    EXPECT_EQ(jpgWriteJFIFInfo(s), JPGMsg_BadArgument);
    ASSERT_NE(s->pJFIF, nullptr);
    EXPECT_GT(s->nJFIFSize, 2u + 18u + 61u);
    EXPECT_EQ(s->pJFIF[s->nJFIFSize - 69], 0xFF); // the DQT segment is the last one
    EXPECT_EQ(s->pJFIF[s->nJFIFSize - 68], 0xDB);
    // No segment: -6 and no output.
    jpgFreeECS(s->pFirstECS);
    s->pFirstECS = nullptr;
    s->nStripCount = 0;
    EXPECT_EQ(jpgWriteJFIFInfo(s), JPGMsg_NoImage);
    EXPECT_EQ(s->pJFIF, nullptr);
    EXPECT_EQ(s->nJFIFSize, 0u);
    PTJPGResetJpeg(&id);
}

// ---- entropy coding read back ------------------------------------------------

// Quantised blocks coded one after the other into a grey image one block high
// and read back by libjpeg-turbo: the values it finds are the ones coded.
TEST(EncoderEntropy, CodedBlocksReadBackUnchanged) {
    std::vector<std::array<i32, 64>> blocks;
    const auto add = [&](i32 dc, std::vector<std::pair<int, i32>> zigzag) {
        std::array<i32, 64> b{};
        b[0] = dc;
        for (const auto& [k, v] : zigzag) {
            b[pZz2Org[k]] = v;
        }
        blocks.push_back(b);
    };
    add(0, {});                                     // end of block only
    add(-1024, {{63, 1}});                          // last position: no end of block
    add(1016, {{17, 5}});                           // DC difference 2040, 16 zeros then a value
    add(1016, {{18, -5}, {35, 1023}, {36, -1023}}); // 17 zeros, extreme values
    add(-3, {{1, -1}, {2, -2}, {3, -3}, {62, 7}});  // negatives, position 62
    add(0, {{16, 1}, {48, -1}, {63, -1}});          // run of 15, two ZRL, position 63
    std::array<i32, 64> full{};
    for (int i = 0; i < 64; ++i) {
        full[static_cast<size_t>(i)] =
            (i % 2 != 0 ? 1 : -1) * (1023 - i); // every coefficient, the longest codes
    }
    blocks.push_back(full);
    add(5, {});

    const long width = 8 * static_cast<long>(blocks.size());
    int id = 0;
    ASSERT_EQ(PTJPGJpegEncoder(&id, 0, 0, 75, 8, 0, width, 8, 300, 300), JPGMsg_Ok);
    JPGCodecState* s = jpgGetCodecState(id);
    JPGECSRecord* r = s->pFirstECS;
    for (const auto& b : blocks) {
        jpgEncodeBlock(r->pData, &r->nBytePos, &r->nBitPos, b.data(), &r->nDCPred[0], s->pDCTb[0],
                       s->pACTb[0]);
    }
    r->nSize = r->nBytePos + (r->nBitPos > 0 ? 1 : 0);
    ASSERT_EQ(jpgWriteJFIFInfo(s), JPGMsg_Ok);
    const Bytes f(s->pJFIF, s->pJFIF + s->nJFIFSize);
    PTJPGResetJpeg(&id);

    const imagelib_test::RefCoefficients read = imagelib_test::LibjpegCoefficients(f);
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.warnings, 0) << read.firstWarning;
    ASSERT_EQ(read.components.size(), 1u);
    ASSERT_EQ(read.components[0].blocksWide, static_cast<int>(blocks.size()));
    for (size_t k = 0; k < blocks.size(); ++k) {
        for (int i = 0; i < 64; ++i) {
            ASSERT_EQ(read.components[0].Block(static_cast<int>(k), 0)[i], blocks[k][static_cast<size_t>(i)])
                << "block " << k << " coefficient " << i;
        }
    }
}

// Blocks that drive each coefficient to its largest magnitude (the sign
// pattern of its basis function, in full swing) at quality 100: every value
// stays within the categories of the example tables.
TEST(EncoderEntropy, ExtremeBlocksAtQuality100) {
    Image img = encoder_test::Blank(64 * 8, 16, 1);
    for (int u = 0; u < 8; ++u) {
        for (int v = 0; v < 8; ++v) {
            for (int flip = 0; flip < 2; ++flip) {
                const long bx = (u * 8 + v) * 8;
                for (int y = 0; y < 8; ++y) {
                    for (int x = 0; x < 8; ++x) {
                        const double basis =
                            std::cos((2 * y + 1) * u * M_PI / 16) * std::cos((2 * x + 1) * v * M_PI / 16);
                        const bool high = (basis >= 0) != (flip != 0);
                        img.byData[static_cast<size_t>((flip * 8 + y) * img.lStride + bx + x)] =
                            high ? 255 : 0;
                    }
                }
            }
        }
    }
    const Settings set{0, 100, 0};
    const Bytes f = encoder_test::EncodeWhole(img, set);
    const imagelib_test::RefCoefficients read = imagelib_test::LibjpegCoefficients(f);
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.warnings, 0) << read.firstWarning;
    const encoder_test::OwnBlocks own = encoder_test::OwnQuantisedBlocks(img, set);
    int largest = 0;
    for (int by = 0; by < 2; ++by) {
        for (int bx = 0; bx < 64; ++bx) {
            for (int i = 0; i < 64; ++i) {
                const i32 ours = own.components[0].Block(bx, by)[i];
                ASSERT_EQ(read.components[0].Block(bx, by)[i], ours);
                largest = std::max(largest, i == 0 ? 0 : std::abs(ours));
            }
        }
    }
    EXPECT_GT(largest, 900);
    EXPECT_LE(largest, 1023);
}

} // namespace
