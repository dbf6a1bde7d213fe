// The stage-list dump: the name line of every entry and its record's fields,
// in the debug log's own words. The log runs without its writer here, so
// each line lands in the log file bare, ended by a line feed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "CImageProcess.h"
#include "CImageProcess_Parameter.h"
#include "CScanner.h"
#include "DumpImageProcessVariables.h"
#include "dbg.h"

namespace {

// An absent file gives an empty string, just as an empty file does, because nothing can be copied
// from a stream that failed to open. Binary mode keeps the bytes as written.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Points the log's global file name and level at a fresh temporary folder for the length of one
// test, then puts both back. These globals belong to the whole process, so two of these tests must
// not run at once in it.
class StageListDump : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tl-stages-XXXXXX";
        // mkdtemp writes the folder's real name over the X's, so the pattern has to be a writable
        // array and not a string literal.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        log_ = dir_ + "/TLDrv.txt";
        ASSERT_EQ(pDbg, nullptr);
        savedLevel_ = gdwDebugLevel;
        // The whole array is saved, not just the text up to its terminator, so that TearDown can
        // restore it byte for byte.
        std::memcpy(savedLogFile_, szLogFile, sizeof savedLogFile_);
        std::snprintf(szLogFile, sizeof szLogFile, "%s", log_.c_str());
        // At this level a dump asked for at 1 is written and one asked for at 2 is not.
        gdwDebugLevel = 1;
    }
    void TearDown() override {
        gdwDebugLevel = savedLevel_;
        std::memcpy(szLogFile, savedLogFile_, sizeof savedLogFile_);
        // With an error_code a failed removal is reported in ec instead of being thrown out of
        // TearDown.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Splits the log at its line feeds. The feed that ends the last line adds no empty entry, and
    // a log that was never created gives an empty list.
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        std::istringstream in(ReadAll(log_));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    std::string dir_;
    std::string log_;

private:
    u32 savedLevel_ = 0;
    char savedLogFile_[sizeof szLogFile] = {};
};

TEST_F(StageListDump, EachEntryGivesItsNameAndItsRecordsFields) {
    CImageProcess_Parameter_ColorToGray grey{};
    grey.Pixel = 1700;
    // The coefficients are printed with three decimals, so 0.212671 has to come out as 0.213 and
    // 0.072169 as 0.072.
    grey.CofficientR = 0.212671;
    grey.CofficientG = 0.71516;
    grey.CofficientB = 0.072169;
    grey.ColorFilter = 2;
    CImageProcess_Parameter_SWGamma gamma{};
    // The gamma entry is expected to give its name line alone, so this value must not appear in
    // the log.
    gamma.dwSamplesPerPixel = 3;
    CImageProcess_Parameter_Scale scale{};
    scale.dwSrcWidth = 2550;
    scale.dwSrcLength = 3300;
    scale.dwDestWidth = 1700;
    scale.dwDestLength = 2200;
    // Both elements share one output line, "200/300". The flag blUseYRateFraction set below gets
    // no line of its own.
    scale.dwYRateFraction[0] = 200;
    scale.dwYRateFraction[1] = 300;
    scale.dwBitsPerPixel = 24;
    scale.blUseYRateFraction = 1;
    CImageProcess_Parameter_CutImage cut{};
    cut.blColor = 1;
    cut.blDelayCutTop = 0;
    cut.Pixel = 2592;
    cut.dwCutLeft = 12;
    cut.dwCutRight = 30;
    cut.dwCutTop = 4;
    CImageProcess_Parameter_CutImage duplex{}; // 0x18 reads the start of it
    // Only Pixel and blColor are wanted from this entry; a line for a cut field, even one holding
    // zero, would break the comparison.
    duplex.blColor = 1;
    duplex.Pixel = 864;
    CImageProcess_Parameter_YCCToC24 ycc{};
    ycc.Pixel = 1200;
    ycc.fYCCRPart = 0.299;
    ycc.fYCCGPart = 0.587;
    ycc.fYCCBPart = 0.114;
    ycc.blApplyGamma = 0;
    // The padding byte is wanted in decimal: 0xFF reads 255 in the log.
    CImageProcess_Parameter_ModifyWidth width{2550, 2552, 0xFF};
    CImageProcess_Parameter_Pixel pixel{640};

    // An entry whose name is "?" lists no fields, even though its record is a valid Pixel record.
    // The table-end value at position 8 does not stop the dump either: position 9 must still be
    // printed, so the count alone bounds the list.
    CImageProcess_InitializeParameter list[] = {
        {kStageC24ToG8, &grey},           {kStageSWGamma, &gamma},     {0x24, &pixel},
        {kStageNearestScale, &scale},     {kStageCutImage, &cut},      {0x18, &duplex},
        {kStageTrestleYCC422ToC24, &ycc}, {kStageModifyWidth, &width}, {kStageTableEnd, &pixel},
        {kStageNoProcessing, &pixel},
    };
    DumpImageProcessVariables(1, sizeof list / sizeof list[0], list);

    // Stage numbers are positions in the list, counted from 0, and not the stages' identifiers.
    const std::vector<std::string> expected = {
        "ImageProcess Stage 0 : Color 24 to Gray 8",
        " -> Pixel : 1700",
        " -> CofficientR : 0.213",
        " -> CofficientG : 0.715",
        " -> CofficientB : 0.072",
        " -> ColorFilter : 2",
        "ImageProcess Stage 1 : Software gamma",
        "ImageProcess Stage 2 : ?",
        "ImageProcess Stage 3 : Nearest Scale",
        " -> dwSrcWidth : 2550",
        " -> dwSrcLength : 3300",
        " -> dwDestWidth : 1700",
        " -> dwDestLength : 2200",
        " -> dwYRateFraction : 200/300",
        " -> dwBitsPerPixel : 24",
        "ImageProcess Stage 4 : Cut Image",
        " -> Pixel : 2592",
        " -> blColor : 1",
        " -> blDelayCutTop : 0",
        " -> dwCutLeft : 12",
        " -> dwCutRight : 30",
        " -> dwCutTop : 4",
        "ImageProcess Stage 5 : TL238 Duplex to Face Down",
        " -> Pixel : 864",
        " -> blColor : 1",
        "ImageProcess Stage 6 : Trestle YCC422 to C24",
        " -> Pixel : 1200",
        " -> fYCCRPart : 0.299",
        " -> fYCCGPart : 0.587",
        " -> fYCCBPart : 0.114",
        " -> blApplyGamma : 0",
        "ImageProcess Stage 7 : Modify Width",
        " -> dwSrcBytesPerLine : 2550",
        " -> dwDstBytesPerLine : 2552",
        " -> bPaddingValue : 255",
        "ImageProcess Stage 8 : ?",
        "ImageProcess Stage 9 : No Processing",
        " -> Pixel : 640",
    };
    EXPECT_EQ(Lines(), expected);
}

TEST_F(StageListDump, SensorPackRecordsListTheirFieldsInTheirOwnOrder) {
    CImageProcess_Parameter_TrestleCisPack cis{};
    cis.dwResolution = 600;
    cis.dwPixelSize = 3;
    cis.dwLeft = 10;
    cis.dwPixels = 5100;
    cis.blReverse = 1;
    CImageProcess_Parameter_VM6100RgbCisPack vm{};
    vm.dwPixelsPerSection = 432;
    vm.dwBytesPerPixel = 3;
    vm.dwLeft = 2;
    vm.dwPixels = 1700;
    vm.blReverse = 0;
    vm.blNotReorderSection = 1;
    vm.blNotCutUnUsedPixels = 0;
    vm.bCutSection0Left = 1;
    vm.bCutSection0Right = 2;
    vm.bCutSection1Left = 3;
    vm.bCutSection1Right = 4;
    vm.bCutSection2Left = 5;
    vm.bCutSection2Right = 6;
    vm.bCutSection3Left = 7;
    vm.bCutSection3Right = 8;
    // The four values differ, so an element printed under the wrong index would be noticed. They
    // are wanted before the cut fields, although they are filled in last here.
    const u8 order[4] = {3, 1, 0, 2};
    std::memcpy(vm.bSectionOrder, order, sizeof order);
    CImageProcess_InitializeParameter list[] = {{kStageTrestleCisPack, &cis}, {kStageVM6100RgbCisPack, &vm}};
    DumpImageProcessVariables(1, 2, list);

    const std::vector<std::string> expected = {
        "ImageProcess Stage 0 : Trestle Cis Pack",
        " -> dwLeft : 10",
        " -> dwPixels : 5100",
        " -> dwPixelSize : 3",
        " -> dwResolution : 600",
        " -> blReverse : 1",
        "ImageProcess Stage 1 : VM6100 RGB Cis Pack",
        " -> dwPixelsPerSection : 432",
        " -> dwBytesPerPixel : 3",
        " -> dwLeft : 2",
        " -> dwPixels : 1700",
        " -> blReverse : 0",
        " -> blNotReorderSection : 1",
        " -> blNotCutUnUsedPixels : 0",
        " -> bSectionOrder[0] : 3",
        " -> bSectionOrder[1] : 1",
        " -> bSectionOrder[2] : 0",
        " -> bSectionOrder[3] : 2",
        " -> bCutSection0Left : 1",
        " -> bCutSection0Right : 2",
        " -> bCutSection1Left : 3",
        " -> bCutSection1Right : 4",
        " -> bCutSection2Left : 5",
        " -> bCutSection2Right : 6",
        " -> bCutSection3Left : 7",
        " -> bCutSection3Right : 8",
    };
    EXPECT_EQ(Lines(), expected);
}

TEST_F(StageListDump, NothingIsWrittenWithoutEntriesOrAboveTheLevel) {
    CImageProcess_Parameter_Pixel pixel{8};
    CImageProcess_InitializeParameter list[] = {{kStageNoProcessing, &pixel}};
    DumpImageProcessVariables(1, 0, list);
    DumpImageProcessVariables(2, 1, list);
    // Asks for the file itself, because Lines() could not tell a log that was never created from
    // an empty one.
    EXPECT_FALSE(std::filesystem::exists(log_));
    // The same entry at the log's level is written.
    DumpImageProcessVariables(1, 1, list);
    // One name line and one Pixel line.
    EXPECT_EQ(Lines().size(), 2u);
}

TEST(ImageProcessTrace, AppendsToItsFileInTheCurrentFolder) {
    char pattern[] = "/tmp/tl-trace-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string dir = pattern;
    auto cwd = std::filesystem::current_path();
    // TRACE opens its file relative to the current folder, so the test moves there and back again
    // before it checks the result and deletes the folder.
    std::filesystem::current_path(dir);
    TRACE("stage %d of %s|", 2, "chain");
    TRACE("end");
    std::filesystem::current_path(cwd);
    // The backslash is an ordinary character in a POSIX file name, so this is one file inside the
    // folder. The joined text shows that the second call appended and that no line feed is added.
    EXPECT_EQ(ReadAll(dir + "/C:\\CImageDebug.txt"), "stage 2 of chain|end");
    std::filesystem::remove_all(dir);
}

} // namespace
