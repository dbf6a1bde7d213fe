/*
 * Pins down two behaviours of the own codec's result handling: how an internal result becomes a
 * pair of message and status, and how the switch for libjpeg goes off. The mapping test is a plain
 * table of cases, while the switch test depends on the order of its calls, because each return
 * value reflects the calls before it.
 */
#include <gtest/gtest.h>

#include "JPGCommon.h"
#include "JPGJpeg.h"
#include "imagelib_test_util.h"

namespace {

using imagelib_test::CountOf;
using imagelib_test::DebugWord;
using imagelib_test::ReadFile;
using imagelib_test::TempFolder;

TEST(ImagelibResultCodes, OwnCodecResultsMapOntoMessageAndStatus) {
    struct Case {
        long result, message, status;
    } cases[] = {
        {1, PT_MSG_OK, PT_STATUS_OK},
        {0, PT_MSG_OK, PT_STATUS_OK},
        {5, PT_MSG_OK, PT_STATUS_OK},
        {JPGMsg_BadArgument, PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE},
        {-3, PT_MSG_CRITICAL, PT_STATUS_SEQUENCE},
        {JPGMsg_Unsupported, PT_MSG_UNSUPPORTED, PT_STATUS_BAD_VALUE},
        {JPGMsg_NoImage, PT_MSG_BAD_DATA, PT_STATUS_SEQUENCE},
        {JPGMsg_NoMemory, PT_MSG_NO_MEMORY, PT_STATUS_NO_MEMORY},
        {-10, PT_MSG_BAD_VALUE, PT_STATUS_NULL_POINTER},
        {JPGMsg_DamagedData, PT_MSG_OK, PT_STATUS_BAD_VALUE}, // decoding went on
        {JPGMsg_DamagedHeader, PT_MSG_BAD_DATA, PT_STATUS_BAD_VALUE},
        {JPGMsg_NoFreeId, PT_MSG_FAILURE, PT_STATUS_BAD_VALUE},
        {-1, PT_MSG_FAILURE, PT_STATUS_BAD_VALUE},
        {-5, PT_MSG_FAILURE, PT_STATUS_BAD_VALUE},
        {-303, PT_MSG_FAILURE, PT_STATUS_BAD_VALUE},
    };
    for (const Case& c : cases) {
        // No row expects 12345, so a status that was never written fails even where the expected
        // status is OK.
        long status = 12345;
        EXPECT_EQ(jpgGetPTMessage(c.result, &status), c.message) << c.result;
        EXPECT_EQ(status, c.status) << c.result;
        EXPECT_EQ(jpgGetPTMessage(c.result, nullptr), c.message) << c.result;
    }
}

TEST(ImagelibResultCodes, LibJpegSwitchGoesOffOnceAndForGood) {
    TempFolder folder;
    DebugWord word(1, folder.Path());
    EXPECT_EQ(jpgDoRunLibJPEG(0), 1);
    // The 1 turns the switch off and already returns the new state. None of the later arguments
    // may turn it on again or add a second warning to the log.
    EXPECT_EQ(jpgDoRunLibJPEG(1), 0);
    EXPECT_EQ(jpgDoRunLibJPEG(0), 0);
    EXPECT_EQ(jpgDoRunLibJPEG(1), 0);
    EXPECT_EQ(jpgDoRunLibJPEG(-7), 0);
    const std::string log = ReadFile(folder.File("PTJPGDebugLog.Log"));
    EXPECT_EQ(CountOf(log, "Warning!!LibJPEG throws exception.\n"), 1) << log;
}

} // namespace
