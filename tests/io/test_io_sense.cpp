// Sense translation: the device's sense data, as the emulated scanner
// encodes it, against the status code and image information the driver
// takes from it.
#include <vector>

#include "io/IoFixture.h"
#include "tlstatus.h"

using emu::CEmuFault;
using emu::CEmuSense;

namespace {

struct SenseCase {
    // Compared without bit 7: 0xF0 counts as 0x70 and 0xFF as 0x7F. Any row with another code,
    // such as 0x71, expects no condition.
    u8 bResponse;
    // Only the low four bits select the key, so 0xF2 acts as key 2.
    u8 bKey;
    u8 bAsc;
    u8 bAscq;
    bool blOk;
    // The status expected in lLastStatus, 0 where blOk is true.
    i32 lCode;
};

std::vector<SenseCase> SenseCases() {
    // The key decides as long as the pair is 00 00 or 00 06. Any other pair takes over, even one
    // the driver has no code for: key 2 gives TL_STATUS_WARMING_UP with 00 06 but
    // TL_STATUS_UNKNOWN with 12 34.
    std::vector<SenseCase> cases = {
        // The key alone.
        {0x70, 0x0, 0x00, 0x00, true, 0},
        {0x70, 0x1, 0x00, 0x00, true, 0},
        {0x70, 0x2, 0x00, 0x00, false, TL_STATUS_WARMING_UP},
        {0x70, 0x2, 0x00, 0x06, false, TL_STATUS_WARMING_UP},
        {0x70, 0x3, 0x00, 0x00, false, TL_STATUS_HANDSHAKE_TIMEOUT},
        {0x70, 0x4, 0x00, 0x00, false, TL_STATUS_HANDSHAKE_TIMEOUT},
        {0x70, 0x5, 0x00, 0x00, false, TL_STATUS_PARAMETER_ERROR},
        {0x70, 0x6, 0x00, 0x00, false, TL_STATUS_HANDSHAKE_TIMEOUT},
        {0x70, 0x7, 0x00, 0x06, true, 0},
        {0x70, 0x8, 0x00, 0x00, true, 0},
        {0x70, 0x9, 0x00, 0x00, false, TL_STATUS_HANDSHAKE_TIMEOUT},
        {0x70, 0xA, 0x00, 0x00, true, 0},
        {0x70, 0xB, 0x00, 0x00, false, TL_STATUS_READ_ABORT},
        {0x70, 0xC, 0x00, 0x00, true, 0},
        {0x70, 0xF, 0x00, 0x00, true, 0},
        {0x70, 0xF2, 0x00, 0x00, false, TL_STATUS_WARMING_UP}, // only the low 4 bits are the key
        // The pair replaces the key's code.
        {0x70, 0x2, 0x80, 0x01, false, TL_STATUS_PAPER_JAM},
        {0x70, 0x2, 0x12, 0x34, false, TL_STATUS_UNKNOWN},
        {0x70, 0x0, 0x12, 0x34, false, TL_STATUS_UNKNOWN},
        {0x70, 0x0, 0x00, 0x01, false, TL_STATUS_UNKNOWN},
        // The response code: bit 7 is ignored; other codes are not translated.
        {0xF0, 0x2, 0x00, 0x00, false, TL_STATUS_WARMING_UP},
        {0x7F, 0x2, 0x00, 0x00, false, TL_STATUS_WARMING_UP},
        {0xFF, 0x0, 0x80, 0x03, false, TL_STATUS_NO_PAPER},
        {0x71, 0x2, 0x80, 0x01, true, 0},
        {0x00, 0x2, 0x80, 0x01, true, 0},
    };
    // Pairs with the code each must give. The last two are gaps next to listed pairs, 80 06 and 15
    // 03, and check that a neighbour's code is not used for them.
    struct Pair {
        u8 bAsc;
        u8 bAscq;
        i32 lCode;
    } pairs[] = {
        {0x15, 0x02, TL_STATUS_DEVICE_1502},
        {0x15, 0x04, TL_STATUS_SCANNER_LOCKED},
        {0x15, 0x05, TL_STATUS_DEVICE_1505},
        {0x1A, 0x00, TL_STATUS_PARAMETER_ERROR},
        {0x20, 0x00, TL_STATUS_PARAMETER_ERROR},
        {0x26, 0x00, TL_STATUS_PARAMETER_ERROR},
        {0x26, 0x01, TL_STATUS_PARAMETER_ERROR},
        {0x26, 0x02, TL_STATUS_PARAMETER_ERROR},
        {0x2C, 0x02, TL_STATUS_PARAMETER_ERROR},
        {0x44, 0x01, TL_STATUS_FLATBED_DRAM},
        {0x44, 0x02, TL_STATUS_ADF_DRAM},
        {0x44, 0x03, TL_STATUS_NVRAM_WRITE_ERROR},
        {0x60, 0x01, TL_STATUS_FLATBED_LAMP},
        {0x60, 0x02, TL_STATUS_ADF_LAMP},
        {0x60, 0x03, TL_STATUS_DEVICE_6003},
        {0x62, 0x00, TL_STATUS_HOME_FAILED},
        {0x80, 0x01, TL_STATUS_PAPER_JAM},
        {0x80, 0x09, TL_STATUS_PAPER_JAM},
        {0x80, 0x02, TL_STATUS_ADF_COVER_OPEN},
        {0x80, 0x03, TL_STATUS_NO_PAPER},
        {0x80, 0x04, TL_STATUS_END_OF_PAGE},
        {0x80, 0x05, TL_STATUS_MULTIFEED},
        {0x80, 0x07, TL_STATUS_FLATBED_COVER_OPEN},
        {0x80, 0x15, TL_STATUS_DEVICE_8015},
        {0x80, 0x16, TL_STATUS_EOP_MULTIFEED},
        {0x80, 0x1C, TL_STATUS_SKEW},
        {0x80, 0x1D, TL_STATUS_DEVICE_801D},
        {0x80, 0x21, TL_STATUS_BLANK_PAGE},
        {0x80, 0x22, TL_STATUS_END_OF_FILE},
        {0x80, 0x23, TL_STATUS_DEVICE_8023},
        {0x80, 0x24, TL_STATUS_DEVICE_8024},
        {0x80, 0x25, TL_STATUS_STAPLE},
        {0x80, 0x26, TL_STATUS_END_OF_SCAN},
        {0x90, 0x00, TL_STATUS_SCANNER_BUSY},
        {0xA0, 0x01, TL_STATUS_SCANNER_BUSY},
        {0x80, 0x06, TL_STATUS_UNKNOWN},
        {0x15, 0x03, TL_STATUS_UNKNOWN},
    };
    for (const Pair& p : pairs) {
        // Key 0 alone would mean success, so the failure and its code can only come from the pair.
        cases.push_back({0x70, 0x0, p.bAsc, p.bAscq, false, p.lCode});
    }
    return cases;
}

TEST_F(IoOverEmulator, SenseTranslation) {
    scanner.SetReadBlock(0x69, {});
    u8 buffer[8];
    for (const SenseCase& c : SenseCases()) {
        // The bytes are cast to int because a stream would print a u8 as a character.
        SCOPED_TRACE(::testing::Message() << std::hex << "response " << int(c.bResponse) << " key "
                                          << int(c.bKey) << " pair " << int(c.bAsc) << " " << int(c.bAscq));
        CEmuSense sense = CEmuSense::Condition(c.bKey, c.bAsc, c.bAscq);
        // Condition takes the key and the pair but no response code, so the code under test is
        // written over the one it chose.
        sense.bResponseCode = c.bResponse;
        scanner.InjectFault(CEmuFault::Check(emu::kOpRead, 0x69, sense));
        // Cleared so that a row cannot pass on the status of the row before it.
        io->lLastStatus = 0;
        EXPECT_EQ(io->Read(buffer, sizeof buffer, 0x69), c.blOk);
        EXPECT_EQ(io->lLastStatus, c.lCode);
    }
}

TEST_F(IoOverEmulator, ImageInformationComesFromTheSenseOfACondition) {
    CEmuSense sense = CEmuSense::EndOfPage(300);
    sense.dwImageWidth = 2480;
    sense.dwImageHeight = 3508;
    // Four different bytes, so a swapped byte order or a shifted field would give another number.
    // The restart interval below works the same way.
    sense.dwImageSize = 0x01020304;
    sense.wJpegRestartInterval = 0xA1B2;
    sense.dwBytesPerLine = 7440;
    // The top bit is set to check that the field survives as a full unsigned 32-bit value.
    sense.dwScanMode = 0x80000011;
    scanner.InjectFault(CEmuFault::Check(emu::kOpRead, 0x00, sense));
    scanner.SetReadBlock(0x00, {});
    std::vector<u8> block(1024);
    EXPECT_FALSE(io->Read(block.data(), 1024, 0x00));
    EXPECT_EQ(io->lLastStatus, TL_STATUS_END_OF_PAGE);
    // The 300 passed to EndOfPage arrives as the sense information, the number ReadImage reports
    // as its valid count.
    EXPECT_EQ(io->dwSenseInfo, 300u);
    EXPECT_EQ(io->dwImageWidth, 2480u);
    EXPECT_EQ(io->dwImageHeight, 3508u);
    EXPECT_EQ(io->dwImageSize, 0x01020304u);
    EXPECT_EQ(io->wImageJPEGDRI, 0xA1B2);
    EXPECT_EQ(io->dwImageBytesPerLine, 7440u);
    EXPECT_EQ(io->dwImageScanMode, 0x80000011u);

    // A sense without a condition clears them.
    scanner.InjectFault(CEmuFault::Check(emu::kOpRead, 0x00, CEmuSense::Condition(7, 0x00, 0x06, 55)));
    EXPECT_TRUE(io->Read(block.data(), 1024, 0x00));
    EXPECT_EQ(io->dwSenseInfo, 0u);
    EXPECT_EQ(io->dwImageWidth, 0u);
    EXPECT_EQ(io->dwImageHeight, 0u);
    EXPECT_EQ(io->dwImageSize, 0u);
    EXPECT_EQ(io->wImageJPEGDRI, 0);
    EXPECT_EQ(io->dwImageBytesPerLine, 0u);
    EXPECT_EQ(io->dwImageScanMode, 0u);
}

// A status an earlier command left is not the request sense's own: data
// that is not translated reports no condition. The translation alone keeps
// a status recorded before it.
TEST_F(IoOverEmulator, UntranslatedSenseReportsNoConditionWhateverAnEarlierCommandLeft) {
    CEmuSense sense = CEmuSense::Condition(2, 0x80, 0x01);
    sense.bResponseCode = 0x71;
    // Sets the sense the device holds as its current state, so a plain request sense fetches it
    // without an injected fault.
    scanner.Update([&](emu::CEmuState& s) { s.current = sense; });
    io->lLastStatus = TL_STATUS_SKEW;
    // The skew planted above belongs to an earlier command. RequestSense must clear it first, or
    // untranslated data would appear to confirm it.
    EXPECT_TRUE(io->RequestSense(1));
    EXPECT_EQ(io->lLastStatus, 0);
    io->lLastStatus = TL_STATUS_SKEW;
    // Called directly on the sense data the request above fetched. It finds nothing to translate,
    // leaves the planted status in place and returns false because that status is not 0.
    EXPECT_FALSE(io->ProcessSense());
    EXPECT_EQ(io->lLastStatus, TL_STATUS_SKEW);
}

TEST_F(IoOverEmulator, RequestSenseReportsTheDevicesCurrentState) {
    EXPECT_TRUE(io->RequestSense(1));
    // No check condition is raised here: the request sense completes normally, and its data alone
    // must turn the result into a failure.
    scanner.Update([](emu::CEmuState& s) { s.current = CEmuSense::Condition(2, 0x80, 0x02); });
    EXPECT_FALSE(io->RequestSense(1));
    EXPECT_EQ(io->lLastStatus, TL_STATUS_ADF_COVER_OPEN);
}

} // namespace
