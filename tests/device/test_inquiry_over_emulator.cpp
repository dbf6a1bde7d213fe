// The inquiry record as the device opening gets it: read in two steps from
// the emulated scanner into a buffer of at most 1024 bytes, then kept.
#include <gtest/gtest.h>

#include <memory>

#include "TL_InquiryData.h"
#include "emulator/CEmuInquiryBuilder.h"
#include "io/IoFixture.h"

namespace {

using emu::Bytes;
using emu::CEmuInquiryBuilder;

// Holds the path the tests share: a built record goes into the emulated scanner's state, is read
// back through io, and ends in the inquiry object that the test then queries. Each test clears
// that object once, before its first read.
class InquiryOverEmulator : public IoOverEmulator {
protected:
    // Inquiry into a heap buffer of the opening's size, then Store.
    bool ReadAndStore(const Bytes& record, TL_InquiryData_UNION& inquiry) {
        scanner.Update([&](emu::CEmuState& s) { s.inquiry = record; });
        auto buffer = std::make_unique<u8[]>(kInquiryReadSize);
        std::fill_n(buffer.get(), kInquiryReadSize, 0);
        // False stands for a failed read as well as for a refused record. After a failed read
        // Store is not reached, so the inquiry object stays as it was.
        if (!io->Inquiry(buffer.get(), kInquiryReadSize)) {
            return false;
        }
        return inquiry.Store(buffer.get(), kInquiryReadSize);
    }
};

TEST_F(InquiryOverEmulator, ARecordReadInTwoStepsKeepsItsFields) {
    const Bytes record = CEmuInquiryBuilder()
                             .Texts("TLDRV", "Emulated Scanner", "2.10")
                             .BaseResolution(600)
                             .AreaExtents({1, 2, 5100, 4, 5, 6})
                             .ScanModes(0x0003BF)
                             .ScanMethods(0x00B4)
                             .Resolutions(600, 600, 1200, 75)
                             .HalftoneList({3, 1, 4})
                             .PixelBoundaries({8, 1, 1, 8, 8, 2, 0, 0})
                             .Capability(89, 0x10)
                             .Capability(97, 0x04)
                             .ExtensionBlock(1200)
                             .Build();
    TL_InquiryData_UNION inquiry;
    inquiry.Clear();
    ASSERT_TRUE(ReadAndStore(record, inquiry));

    const std::vector<emu::CEmuLogEntry> log = scanner.CommandLog();
    // Exactly two commands may be logged: one for the head, then one whose length is that of the
    // full record and not of the remainder.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].dwLength, kInquiryHeadSize);
    EXPECT_EQ(log[1].dwLength, record.size());

    EXPECT_EQ(inquiry.GetText(1), "Emulated Scanner");
    EXPECT_EQ(inquiry.GetText(2), "2.10");
    EXPECT_EQ(inquiry.GetScanAreaWidth(), 5100u);
    EXPECT_EQ(inquiry.GetScanModeBits(), 0x0003BFu);
    EXPECT_TRUE(inquiry.ScanMethodSupported(4));
    // The builder's first two resolutions are both 600, so 1200 and 75 can only come from the
    // third and fourth.
    EXPECT_EQ(inquiry.GetMaxXResolutionForMethod(0), 1200);
    EXPECT_EQ(inquiry.GetMinResolution(), 75);
    EXPECT_EQ(inquiry.GetListCount(kInquiryHalftoneList), 3);
    // Among the eight boundaries given above the value 2 stands only at index 5, so a look-up at
    // another index fails here.
    EXPECT_EQ(inquiry.GetPixelBoundary(kBoundaryGrey4), 2);
    EXPECT_NE(inquiry.GetByte(kInqNvmAccess) & kInqNvmReadRecord, 0);
    EXPECT_NE(inquiry.GetByte(kInqOptions97) & kInqImprinter, 0);
}

TEST_F(InquiryOverEmulator, ARecordLongerThanTheReadIsKeptToTheRead) {
    // The device describes 2000 bytes; the opening reads 1024 of them.
    const Bytes record = CEmuInquiryBuilder()
                             .Texts("A", "B", "C")
                             .Length(2000)
                             .PadTo(2000)
                             .Poke(1023, 0x11)
                             .Poke(1024, 0x22)
                             .Build();
    TL_InquiryData_UNION inquiry;
    inquiry.Clear();
    ASSERT_TRUE(ReadAndStore(record, inquiry));
    EXPECT_EQ(scanner.CommandLog().back().dwLength, kInquiryReadSize);
    // The length is the 2000 the device describes, not the 1024 bytes read. Offset 1023 is the
    // last byte inside the read and keeps 0x11; the 0x22 at offset 1024 does not arrive and reads
    // as 0.
    EXPECT_EQ(inquiry.GetLength(), 2000);
    EXPECT_EQ(inquiry.GetByte(1023), 0x11);
    EXPECT_EQ(inquiry.GetByte(1024), 0);
    EXPECT_EQ(inquiry.GetText(0), "A");
}

TEST_F(InquiryOverEmulator, ARecordOfAnotherVersionIsRefused) {
    TL_InquiryData_UNION inquiry;
    inquiry.Clear();
    ASSERT_TRUE(ReadAndStore(CEmuInquiryBuilder().Texts("A", "B", "C").Build(), inquiry));
    // The same object is used again without a Clear, so the text "A" below shows that a refused
    // record leaves the earlier one in place.
    EXPECT_FALSE(ReadAndStore(CEmuInquiryBuilder().Version(1).Texts("X", "Y", "Z").Build(), inquiry));
    EXPECT_EQ(inquiry.GetText(0), "A");
}

} // namespace
