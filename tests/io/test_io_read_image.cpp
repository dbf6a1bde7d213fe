// ReadImage: one block of the front side, the rear side or both, and how
// their end conditions merge.
#include <algorithm>
#include <optional>

#include "io/IoFixture.h"
#include "tlstatus.h"

using emu::CEmuFault;
using emu::CEmuSense;

namespace {

// Bytes asked for per side, and the upper limit of the valid count: a device that claims 5000 is
// cut to this value.
constexpr u32 kBlock = 1000;

// One side of the block: not asked for, read whole, or ended by a condition.
struct Side {
    // When false, ReadImage gets a null pointer for this side and must not send a read for it.
    bool blAsked = false;
    // Empty means the read ends without a check condition. It is looked at only when blAsked is
    // set.
    std::optional<CEmuSense> condition;
};

Side No() {
    return {};
}
Side Good() {
    return {true, std::nullopt};
}
Side Ends(const CEmuSense& sense) {
    return {true, sense};
}

// Stands for a condition that is a real failure, unlike the ends of page, file or scan: no data
// counts as valid after it.
CEmuSense Jam() {
    return CEmuSense::Condition(2, 0x80, 0x01);
}

struct MergeCase {
    const char* szWhat;
    bool blDetection; // the window turned multi-feed detection on
    Side front;
    Side rear;
    bool blOk;
    i32 lStatus;
    // The front side's count when the front was asked for, otherwise the rear's. It is 0 when the
    // block failed outright.
    u32 dwValid;
    // Read commands the device must see. 1 with both sides asked for means that the front's
    // condition stopped the rear from being read.
    int iReads;
};

// An end of page on the front does not stop the rear read, and the two results are merged. Front
// end of page at 300 with a rear multi-feed gives TL_STATUS_EOP_MULTIFEED and 300 valid bytes; end
// of file wins over end of page from either side. A good front keeps the count at 1000 whatever
// end the rear reports. With detection off a multi-feed is a plain failure: the count is 0, and if
// the front raised it the rear is not read.
const MergeCase kCases[] = {
    {"both sides whole", true, Good(), Good(), true, 0, kBlock, 2},
    {"front alone whole", true, Good(), No(), true, 0, kBlock, 1},
    {"neither side", true, No(), No(), true, 0, kBlock, 0},
    {"front end of page 300, rear multi-feed", true, Ends(CEmuSense::EndOfPage(300)),
     Ends(CEmuSense::Multifeed()), false, TL_STATUS_EOP_MULTIFEED, 300, 2},
    {"front end of page, rear end of file", true, Ends(CEmuSense::EndOfPage(300)),
     Ends(CEmuSense::EndOfFile(300)), false, TL_STATUS_END_OF_FILE, 300, 2},
    {"front end of file, rear end of page", true, Ends(CEmuSense::EndOfFile(10)),
     Ends(CEmuSense::EndOfPage(10)), false, TL_STATUS_END_OF_FILE, 10, 2},
    {"front good, rear end of file", true, Good(), Ends(CEmuSense::EndOfFile(0)), false,
     TL_STATUS_END_OF_FILE, kBlock, 2},
    {"both end of page", true, Ends(CEmuSense::EndOfPage(400)), Ends(CEmuSense::EndOfPage(400)), false,
     TL_STATUS_END_OF_PAGE, 400, 2},
    {"front end of page, rear whole", true, Ends(CEmuSense::EndOfPage(300)), Good(), false,
     TL_STATUS_END_OF_PAGE, 300, 2},
    {"rear alone end of page", true, No(), Ends(CEmuSense::EndOfPage(100)), false, TL_STATUS_END_OF_PAGE, 100,
     1},
    {"front end of scan beats end of page", true, Ends(CEmuSense::EndOfScan(50)),
     Ends(CEmuSense::EndOfPage(50)), false, TL_STATUS_END_OF_SCAN, 50, 2},
    {"front alone end of scan", true, Ends(CEmuSense::EndOfScan(50)), No(), false, TL_STATUS_END_OF_SCAN, 50,
     1},
    {"rear alone end of scan fails", true, No(), Ends(CEmuSense::EndOfScan(50)), false, TL_STATUS_END_OF_SCAN,
     0, 1},
    {"valid count beyond the block is cut", true, Ends(CEmuSense::EndOfPage(5000)), No(), false,
     TL_STATUS_END_OF_PAGE, kBlock, 1},
    {"front end of page with multi-feed, detection on", true, Ends(CEmuSense::EndOfPageMultifeed(200)), No(),
     false, TL_STATUS_EOP_MULTIFEED, 200, 1},
    {"rear end of page with multi-feed, detection on", true, Good(), Ends(CEmuSense::EndOfPageMultifeed(200)),
     false, TL_STATUS_EOP_MULTIFEED, kBlock, 2},
    {"front end of page with multi-feed, detection off", false, Ends(CEmuSense::EndOfPageMultifeed(200)),
     Good(), false, TL_STATUS_EOP_MULTIFEED, 0, 1},
    {"front multi-feed, detection on", true, Ends(CEmuSense::Multifeed()), Good(), false, TL_STATUS_MULTIFEED,
     kBlock, 2},
    {"front multi-feed, detection off, rear not read", false, Ends(CEmuSense::Multifeed()), Good(), false,
     TL_STATUS_MULTIFEED, 0, 1},
    {"rear multi-feed, detection off", false, Good(), Ends(CEmuSense::Multifeed()), false,
     TL_STATUS_MULTIFEED, 0, 2},
    {"front jam, rear not read", true, Ends(Jam()), Good(), false, TL_STATUS_PAPER_JAM, 0, 1},
    {"rear jam after a front end of page", true, Ends(CEmuSense::EndOfPage(300)), Ends(Jam()), false,
     TL_STATUS_PAPER_JAM, 0, 2},
};

class ReadImageMerge : public IoOverEmulator, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(ReadImageMerge, MergesTheEndsOfBothSides) {
    const MergeCase& c = GetParam();
    std::vector<u8> window(96, 0);
    // Bit 3 of byte 62 switches detection off when set.
    window[62] = c.blDetection ? 0x00 : 0x08;
    ASSERT_TRUE(io->SetWindow(window.data(), 96));
    scanner.SetReadBlock(0x00, std::vector<u8>(kBlock, 0x77));

    // Number of the read that a fault applies to, counted over the sides actually asked for. A
    // rear condition is tied to read 2 after a front read, but to read 1 when the rear is alone,
    // which is why a skipped side does not advance it.
    u32 nth = 1;
    for (const Side* side : {&c.front, &c.rear}) {
        if (!side->blAsked) {
            continue;
        }
        if (side->condition) {
            scanner.InjectFault(CEmuFault::Check(emu::kOpRead, 0x00, *side->condition, nth));
        }
        ++nth;
    }
    std::vector<u8> front(kBlock);
    std::vector<u8> rear(kBlock);
    // A value no case expects, so ReadImage has to write the count itself, even when it fails and
    // the count is 0.
    u32 valid = 12345;
    EXPECT_EQ(io->ReadImage(nullptr, c.front.blAsked ? front.data() : nullptr,
                            c.rear.blAsked ? rear.data() : nullptr, kBlock, 0x00, &valid),
              c.blOk);
    EXPECT_EQ(io->lLastStatus, c.lStatus);
    EXPECT_EQ(valid, c.dwValid);
    std::vector<u8> ops = Opcodes();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), emu::kOpRead), c.iReads);
    // Every block arrives whole, whatever ended it.
    if (c.front.blAsked) {
        // The vector starts as zeros and index 999 lies beyond a valid count such as 300. Finding
        // 0x77 there shows that the valid count does not shorten the transfer.
        EXPECT_EQ(front[kBlock - 1], 0x77);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadImageMerge, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return CaseName(info.param.szWhat); });

// The block after an end of page ends in a check condition whose sense is
// not translated: that block reports its own outcome, not the end of page
// an earlier block left.
TEST_F(IoOverEmulator, ABlockAfterAnEndOfPageReportsItsOwnCondition) {
    scanner.SetReadBlock(0x00, std::vector<u8>(kBlock, 0x77));
    CEmuSense untranslated = Jam();
    // The sense still names a paper jam, but this response code keeps it from being translated, so
    // the second block has to count as good.
    untranslated.bResponseCode = 0x71;
    // Both faults are set up in advance, and the last argument ties them to the first and the
    // second read.
    scanner.InjectFault(CEmuFault::Check(emu::kOpRead, 0x00, CEmuSense::EndOfPage(300), 1));
    scanner.InjectFault(CEmuFault::Check(emu::kOpRead, 0x00, untranslated, 2));
    std::vector<u8> front(kBlock);
    u32 valid = 0;
    EXPECT_FALSE(io->ReadImage(nullptr, front.data(), nullptr, kBlock, 0x00, &valid));
    EXPECT_EQ(io->lLastStatus, TL_STATUS_END_OF_PAGE);
    EXPECT_EQ(valid, 300u);

    // Neither the end-of-page status nor the count of 300 may carry over: the status returns to 0
    // and the count to the full 1000.
    EXPECT_TRUE(io->ReadImage(nullptr, front.data(), nullptr, kBlock, 0x00, &valid));
    EXPECT_EQ(io->lLastStatus, 0);
    EXPECT_EQ(valid, kBlock);
}

} // namespace
