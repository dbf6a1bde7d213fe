// The exported functions with a stand-in "libjpeg-turbo.so" beside the
// program (stub/stub_libjpeg.c). Built twice: with a stand-in that lacks one
// of the 18 functions (TL_STUB_LACKS_MEM_SRC: the start unloads it and
// switches libjpeg-turbo off), and with one whose first compressor or
// decompressor raises the error that switches libjpeg-turbo off. Either way
// the own codec does the work, and after the switch the stand-in is not
// called again. The switch holds for the rest of the process, so the
// encoder-first and the decoder-first case (TL_STUB_DECODER_FIRST) are
// programs of their own.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "Public.h"
#include "codec_test_util.h"
#include "own_decoder_util.h"

namespace {

using codec_test::Bytes;
using codec_test::EncodeRecord;

// The stand-in's call counter, read through a handle of its own.
class StubCalls {
public:
    StubCalls() {
        char folder[300];
        if (GetCurrentPath(sizeof folder, folder) > 0) {
            handle_ = dlopen((std::string(folder) + "libjpeg-turbo.so").c_str(), RTLD_LAZY);
        }
        if (handle_ != nullptr) {
            calls_ = static_cast<int*>(dlsym(handle_, "tl_stub_calls"));
        }
    }
    ~StubCalls() {
        if (handle_ != nullptr) {
            dlclose(handle_);
        }
    }
    StubCalls(const StubCalls&) = delete;
    StubCalls& operator=(const StubCalls&) = delete;

    int Count() const { return calls_ != nullptr ? *calls_ : -1; }

private:
    void* handle_ = nullptr;
    int* calls_ = nullptr;
};

class ImagelibStubLibrary : public testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(codec_test::IdsInUse(), 0); }

    codec_test::StartedLibrary library_;
    StubCalls stub_;
};

// The own encoder's file and the own decoder's lines for a page.
Bytes OwnEncode(const Bytes& rgb, long width, long height) {
    int id = 0;
    unsigned long size = 0;
    EXPECT_EQ(
        PTJPGJpegEncoderImage(&id, rgb.data(), 1, 0x00, 72, 24, 1, width, height, 3 * width, 300, 200, &size),
        1);
    Bytes out(size);
    EXPECT_EQ(PTJPGReadJFIF(&id, out.data(), size), 1);
    return out;
}

#ifdef TL_STUB_LACKS_MEM_SRC

TEST_F(ImagelibStubLibrary, LibraryWithoutAllFunctionsIsNotUsed) {
    EXPECT_EQ(jpgPTIsLibJPEGLoaded(), 0);
    EXPECT_EQ(jpgDoRunLibJPEG(0), 0);
    const long width = 32, height = 24;
    const Bytes rgb = codec_test::Page(width, height, 3);
    const codec_test::Encoded e =
        codec_test::EncodeExported(rgb, EncodeRecord(24, codec_test::kRGB, 0x1A, width, height, 3 * width));
    ASSERT_EQ(e.message, 0);
    EXPECT_EQ(e.jpeg, OwnEncode(rgb, width, height));
    const codec_test::Decoded d = codec_test::DecodeExported(e.jpeg, 16);
    ASSERT_EQ(d.message, 0);
    EXPECT_EQ(d.pixels, imagelib_test::Packed(imagelib_test::DecodeOwn(e.jpeg, 24, 1, 0)));
    EXPECT_EQ(stub_.Count(), 0) << "nothing of the stand-in ran";
}

#elif !defined(TL_STUB_DECODER_FIRST)

TEST_F(ImagelibStubLibrary, FirstEncoderSwitchesLibjpegOff) {
    ASSERT_EQ(jpgPTIsLibJPEGLoaded(), 1);
    ASSERT_EQ(jpgDoRunLibJPEG(0), 1);
    const long width = 32, height = 24;
    const Bytes rgb = codec_test::Page(width, height, 3);
    const NIDATA record = EncodeRecord(24, codec_test::kRGB, 0x1A, width, height, 3 * width);
    const int before = stub_.Count();
    const codec_test::Encoded e = codec_test::EncodeExported(rgb, record);
    ASSERT_EQ(e.message, 0);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.jpeg, OwnEncode(rgb, width, height));
    EXPECT_EQ(jpgDoRunLibJPEG(0), 0);
    const int after = stub_.Count();
    EXPECT_GT(after, before);
    // Later work never reaches the stand-in.
    EXPECT_EQ(codec_test::EncodeExported(rgb, record).jpeg, e.jpeg);
    const codec_test::Decoded d = codec_test::DecodeExported(e.jpeg, 16);
    ASSERT_EQ(d.message, 0);
    EXPECT_EQ(d.pixels, imagelib_test::Packed(imagelib_test::DecodeOwn(e.jpeg, 24, 1, 0)));
    EXPECT_EQ(stub_.Count(), after);
}

#else

TEST_F(ImagelibStubLibrary, FirstDecoderSwitchesLibjpegOff) {
    ASSERT_EQ(jpgDoRunLibJPEG(0), 1);
    const long width = 40, height = 40;
    const Bytes jpeg = OwnEncode(codec_test::Page(width, height, 3), width, height);
    const int before = stub_.Count();
    const codec_test::Decoded d = codec_test::DecodeExported(jpeg, 16);
    ASSERT_EQ(d.message, 0);
    EXPECT_EQ(d.idAfter, 0);
    EXPECT_EQ(d.pixels, imagelib_test::Packed(imagelib_test::DecodeOwn(jpeg, 24, 1, 0)));
    EXPECT_EQ(jpgDoRunLibJPEG(0), 0);
    EXPECT_GT(stub_.Count(), before);
}

#endif

} // namespace
