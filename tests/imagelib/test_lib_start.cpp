// Start and stop of the image library (with "libjpeg-turbo.so" beside the
// program), its version text and its debug mode.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "codec_test_util.h"
#include "imagelib_test_util.h"

namespace {

using imagelib_test::FileExists;
using imagelib_test::TempFolder;

// Each case runs in a process of its own; these leave the library stopped.
class ImagelibStart : public testing::Test {
protected:
    void TearDown() override {
        while (GetInitializeStatus() > 0) {
            TerminateLib();
        }
        DebugVarInitilize(0, "");
    }
};

TEST_F(ImagelibStart, OnlyTheFirstStartAndTheLastStopWork) {
    ASSERT_EQ(GetInitializeStatus(), 0);
    EXPECT_EQ(jpgPTIsLibJPEGLoaded(), 0);
    EXPECT_EQ(InitializeLib(), 0);
    EXPECT_EQ(GetInitializeStatus(), 1);
    EXPECT_EQ(jpgPTIsLibJPEGLoaded(), 1);
    EXPECT_EQ(jpgDoRunLibJPEG(0), 1);
    EXPECT_EQ(InitializeLib(), 0);
    EXPECT_EQ(GetInitializeStatus(), 2);

    // An image that a stop must release.
    unsigned char id = 0;
    long status = 0;
    ASSERT_EQ(jpgLibJPEGEncoderInitialize(&id, 0x1A, 1, 24, 8, 8, 300, 300, &status), 0);
    int own = 0;
    ASSERT_EQ(jpgAssignImageId(&own), 1);

    EXPECT_EQ(TerminateLib(), 0);
    EXPECT_EQ(GetInitializeStatus(), 1);
    EXPECT_EQ(jpgPTIsLibJPEGLoaded(), 1) << "still started";
    EXPECT_EQ(codec_test::IdsInUse(), 2);
    EXPECT_EQ(TerminateLib(), 0);
    EXPECT_EQ(GetInitializeStatus(), 0);
    EXPECT_EQ(jpgPTIsLibJPEGLoaded(), 0);
    EXPECT_EQ(codec_test::IdsInUse(), 0);
    // A stop too many resets again and leaves the count at 0.
    EXPECT_EQ(TerminateLib(), 0);
    EXPECT_EQ(GetInitializeStatus(), 0);
    // A start after the stop does the whole work again.
    EXPECT_EQ(InitializeLib(), 0);
    EXPECT_EQ(jpgPTIsLibJPEGLoaded(), 1);
}

TEST_F(ImagelibStart, ExtendedStartsStoreTheirValue) {
    unsigned int out = 0;
    EXPECT_EQ(InitializeLibEx(7, &out), 0);
    EXPECT_EQ(out, 0x60000u);
    out = 0;
    EXPECT_EQ(InitializeLibEx2(1, 2, 3, 4, &out), 0);
    EXPECT_EQ(out, 0x60000u);
    EXPECT_EQ(GetInitializeStatus(), 2);
    EXPECT_EQ(InitializeLibEx(0, nullptr), 0);
    EXPECT_EQ(GetInitializeStatus(), 3);
}

TEST(ImagelibVersion, TextCutToTheBuffer) {
    struct Case {
        long size;
        long result;
        const char* text; // the bytes expected in buf[0..size)
    } cases[] = {{9, 9, "1.2.158.0"}, {20, 9, "1.2.158.0"}, {10, 9, "1.2.158.0"}, {3, 3, "1.2"}, {0, 0, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size);
        char buf[24];
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(GetPixelTroveVersion(c.size, buf), c.result);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(c.result)), c.text);
        for (long i = c.result; i < c.size; ++i) {
            EXPECT_EQ(buf[i], 0) << "byte " << i << " zero-filled";
        }
        EXPECT_EQ(buf[c.size], '#') << "nothing written past the buffer";
    }
    EXPECT_EQ(GetPixelTroveVersion(20, nullptr), 0);
    EXPECT_EQ(GetPixelTroveVersion(-1, nullptr), 0);
}

TEST_F(ImagelibStart, DebugModeSetsWordAndFolder) {
    TempFolder folder;
    struct Case {
        const char* what;
        long level;
        std::string path;
        std::string folder; // DebugPath afterwards
        bool created;
    } cases[] = {
        {"empty path", 3, "", "./", false},
        {"a '/' is added", 3, folder.File("made"), folder.File("made") + "/", true},
        {"ending in '/'", 2, folder.File("slash") + "/", folder.File("slash") + "/", true},
        {"level 0 creates nothing", 0, folder.File("quiet"), folder.File("quiet") + "/", false},
        {"raw dumps only", static_cast<long>(JPG_DBG_RAW), folder.File("raw"), folder.File("raw") + "/",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SetDebugMode(c.level, c.path.c_str()), 0);
        EXPECT_EQ(nDebugLevel.load(), static_cast<std::uint32_t>(c.level));
        EXPECT_EQ(std::string(DebugPath), c.folder);
        EXPECT_EQ(nPTSetDebugMode, 1);
        if (!c.path.empty()) {
            EXPECT_EQ(FileExists(c.path), c.created);
        }
    }
    // A folder of 255 characters keeps its '/' within the limit.
    const std::string longPath = "/tmp/" + std::string(260, 'd');
    EXPECT_EQ(SetDebugMode(0, longPath.c_str()), 0);
    EXPECT_EQ(std::strlen(DebugPath), 255u);
    EXPECT_EQ(DebugPath[254], '/');
}

// The first start sets quiet defaults unless the debug mode was set before;
// the driver's SetDebugMode after the start takes over, and a stop keeps it.
TEST_F(ImagelibStart, DebugDefaultsOfTheFirstStart) {
    TempFolder folder;
    nPTSetDebugMode = 0;
    DebugVarInitilize(5, folder.File("before").c_str());
    InitializeLib();
    EXPECT_EQ(nDebugLevel.load(), 0u);
    EXPECT_STREQ(DebugPath, "/tmp/");
    EXPECT_EQ(SetDebugMode(3, folder.Path().c_str()), 0);
    TerminateLib();
    EXPECT_EQ(nDebugLevel.load(), 3u);
    EXPECT_EQ(std::string(DebugPath), folder.Path() + "/");
    InitializeLib();
    EXPECT_EQ(nDebugLevel.load(), 3u) << "set before this start";
    TerminateLib();
    const std::string log = imagelib_test::ReadFile(folder.File("PTJPGDebugLog.Log"));
    EXPECT_NE(log.find("JPG Library Version: 1.2.158.0"), std::string::npos);
    EXPECT_NE(log.find("Load libjpeg library success."), std::string::npos);
    EXPECT_NE(log.find("Out: TerminateLib, nPTInitializeCount = 0"), std::string::npos);
}

// The last stop logs the memory figures (bit 29) and clears them.
TEST_F(ImagelibStart, StopResetsTheMemoryAccounting) {
    TempFolder folder;
    InitializeLib();
    SetDebugMode(static_cast<long>(JPG_DBG_MEMORY | 1), folder.Path().c_str());
    void* block = AllocateMemoryInternal(nullptr, 1000, 0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(MemoryUsage_Current(), 1024u);
    TerminateLib();
    EXPECT_EQ(MemoryUsage_Current(), 0u);
    EXPECT_EQ(MemoryUsage_Max(), 0u);
    FreeMemoryInternal(block);
    EXPECT_EQ(MemoryUsage_Current(), 0u);
    const std::string log = imagelib_test::ReadFile(folder.File("PTJPGDebugLog.Log"));
    EXPECT_NE(log.find("Out: Current memory usage: 1024"), std::string::npos);
    EXPECT_NE(log.find("Out: Maximum memory usage: 1024"), std::string::npos);
}

} // namespace
