// The JFIF writer's log lines at level 1: each names the file, line and
// function, the inputs, the result and the error text.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "TLJFIFWriter.h"
#include "dbg.h"

namespace {

// Sends the log lines (without a log writer: appended bare) to a file of the
// test's own for as long as it lives.
class LogToFile {
public:
    LogToFile() : path_("/tmp/jfif_writer_log_" + std::to_string(getpid()) + ".txt") {
        std::remove(path_.c_str());
        savedLevel_ = gdwDebugLevel;
        std::memcpy(savedFile_, szLogFile, sizeof savedFile_);
        std::snprintf(szLogFile, sizeof szLogFile, "%s", path_.c_str());
        gdwDebugLevel = 1;
    }
    ~LogToFile() {
        gdwDebugLevel = savedLevel_;
        std::memcpy(szLogFile, savedFile_, sizeof savedFile_);
        std::remove(path_.c_str());
    }
    std::string Text() const {
        std::ifstream in(path_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::string path_;
    u32 savedLevel_;
    char savedFile_[sizeof szLogFile];
};

TEST(JFIFWriterLog, InputsResultsAndErrorsAtLevelOne) {
    LogToFile log;
    _JFIF record{};
    EXPECT_EQ(-4, TLJFIFWrite(&record, nullptr, 0, 1));
    u8 luma[64];
    u8 chroma[64];
    ASSERT_EQ(1, TLJFIFGetQuantTb(60, 1, 0, 100, 100, luma, chroma));
    int dri = 0;
    EXPECT_EQ(-3, TLJFIFGetDRI(0, 1, 100, 8, &dri));
    TLJFIFFree(&record);

    const std::string text = log.Text();
    EXPECT_NE(std::string::npos, text.find("[TLJFIFWriter.cpp:")) << text;
    EXPECT_NE(std::string::npos, text.find("TLJFIFWrite In: pJFIF=")) << text;
    EXPECT_NE(std::string::npos, text.find("Error!! Wrong calling sequence.")) << text;
    EXPECT_NE(std::string::npos, text.find("Out: MSGOut: -4")) << text;
    EXPECT_NE(std::string::npos, text.find("Out: MSGOut: 1")) << text;
    EXPECT_NE(std::string::npos, text.find("   4    4    4    4    4    4    4    4 \n")) << text;
    EXPECT_NE(std::string::npos, text.find("Error!! Function not support!")) << text;
    EXPECT_NE(std::string::npos, text.find("TLJFIFFree In: pJFIF=")) << text;
}

} // namespace
