// The device ability record: its fields from inquiry records the emulated
// scanner gives, the model features that change them, refilling a record and
// the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "CLLDMemoryManager.h"
#include "CScanner.h"
#include "CScannerManager.h"
#include "TlApiGuard.h"
#include "device/FakeImageLibrary.h"
#include "device/DriverFixtures.h"
#include "device/LogTexts.h"
#include "emulator/CEmuInquiryBuilder.h"
#include "emulator/CEmuScanner.h"
#include "io/CInProcessIO.h"
#include "runtime/dbg_test_support.h"
#include "tlapi.h"
#include "tlapi_DeviceAbility.h"

namespace {

using emu::CEmuInquiryBuilder;

// A null pointer becomes a visible text, because constructing a std::string from null is
// undefined; a missing text then fails its comparison and stays distinct from an empty one.
std::string TextOf(const char* text) {
    return text != nullptr ? std::string(text) : std::string("(null)");
}

// Offsets of the bytes the record leaves 0.
std::vector<u32> UnnamedBytes() {
    // The list is used in two directions: a new record must hold 0 at these offsets, and the
    // refill test first writes 0xA5 there to see that a reused record is cleared as well.
    std::vector<u32> out = {82, 83, 85, 86, 87, 106, 133, 134, 174, 175, 176, 177};
    for (u32 k = 148; k < 158; ++k) {
        out.push_back(k);
    }
    for (u32 k = 184; k < TL_DEVICEABILITY_SIZE; ++k) {
        out.push_back(k);
    }
    return out;
}

// Open brings an inquiry record in through the emulated device, while Keep replaces the model's
// copy directly, so a test can try many records after one opening. NewRecord then builds an
// ability record from what is kept. The test owns that record and returns it with Free, which the
// block counts depend on.
class DeviceAbilityTest : public devtest::InProcessDriverTest {
protected:

    // Starts the driver and opens its one device.
    void Open(const emu::Bytes& inquiry) {
        // The record must be in the emulator before TLInitializeDevice, the call that brings it
        // into the model. Starting the driver alone is not enough: the test of a device never
        // opened gets empty texts.
        scanner.Update([&](emu::CEmuState& s) { s.inquiry = inquiry; });
        ASSERT_EQ(TLInitializeDriver(0x1234), 0);
        ASSERT_EQ(TLInitializeDevice(0, nullptr, &handle), 0);
        item = TlFindItem(handle);
        ASSERT_NE(item, nullptr);
    }
    // The model keeps another record, as an opening would keep it.
    void Keep(const emu::Bytes& inquiry) {
        emu::Bytes copy = inquiry;
        ASSERT_TRUE(item->pScanner->SetInquiryData(copy.data(), static_cast<u32>(copy.size())));
    }
    // A new record of the device; null when the call failed.
    SCANNERDEVICEABILITY* NewRecord() {
        // A null pointer going in asks for a new record. A pointer to an existing record would
        // have that one refilled, as ARecordPassedBackIsRefilledInPlace does.
        void* record = nullptr;
        EXPECT_EQ(TLGetDeviceAbility(0, &handle, &record), 0);
        return static_cast<SCANNERDEVICEABILITY*>(record);
    }
    static void Free(SCANNERDEVICEABILITY* rec) {
        if (rec == nullptr) {
            return;
        }
        // The texts go back before the record, since their pointers are stored in it. Together
        // these are the six blocks that a new record adds to the memory manager's count.
        TLMemFree(0, rec->pszInquiryText1);
        TLMemFree(0, rec->pszInquiryText2);
        TLMemFree(0, rec->pszInquiryText3);
        TLMemFree(0, rec->pszInterface);
        TLMemFree(0, rec->pszInterface2);
        TLMemFree(0, rec);
    }
    void SetInterfaceTexts(const char* first, const char* second) {
        // The texts are written straight into the I/O object, where the next ability record picks
        // them up. snprintf cuts a text that is too long and terminates it.
        std::snprintf(item->pIoObject->szInterface, sizeof item->pIoObject->szInterface, "%s", first);
        std::snprintf(item->pIoObject->szInterface2, sizeof item->pIoObject->szInterface2, "%s", second);
    }
    std::vector<std::string> Texts() const { return devtest::LogTexts(LogLines(folder.path())); }

    u32 handle = 0;
    CScannerManagerScannerItem* item = nullptr;
};

TEST_F(DeviceAbilityTest, EveryFieldComesFromTheInquiryRecordWithoutDeviceIO) {
    Open(CEmuInquiryBuilder()
             .Texts("TLDRV", "Emulated Scanner", "1.00")
             .BaseResolution(1200)
             .AreaExtents({0x010203, 0x000010, 0x00A0B0, 0xFEDCBA, 0x000001, 0x7FFFFF})
             .AbilityWords({0x0102, 0xA0B0, 3, 0xFFFF, 0x8000, 7})
             .OffsetByte(0x5A)
             .ScanModes(0x01F3FF)
             .ScanMethods(0x00F4)
             .ExtraModes(0x3000)
             .Resolutions(600, 1200, 300, 50)
             .HalftoneList({4, 7, 9})
             .SecondList({0x11, 0x22})
             .PixelBoundaries({8, 1, 3, 16, 32, 2, 0x4C, 0x4D})
             .Capability(93, 0xC0)
             .BackgroundColours({1, 2, 3, 4, 5, 6, 7, 8, 9})
             .Words121And123(0x1234, 0xBEEF)
             .ExtensionBlock(2400)
             .Build());
    // Opening the device has filled the command log. Emptying it here means that any entry found
    // after NewRecord was caused by the ability call itself.
    scanner.ClearLog();
    // The baseline is taken after opening, so the blocks of the open device are not counted: one
    // record and five texts make the difference of 6, and Free must bring the count back to this
    // value.
    const u32 blocksBefore = pMemManager->Count();
    SCANNERDEVICEABILITY* rec = NewRecord();
    ASSERT_NE(rec, nullptr);
    EXPECT_TRUE(scanner.CommandLog().empty()) << "the record comes from the kept inquiry data";
    EXPECT_EQ(pMemManager->Count(), blocksBefore + 6) << "the record and its five texts";

    // The unary plus makes a temporary from the field, so EXPECT_EQ, which takes its arguments by
    // reference, does not bind to the field in the record. It also promotes u8 values to int, so a
    // failure prints them as numbers.
    EXPECT_EQ(+rec->wVersion, 200);
    EXPECT_EQ(+rec->wSize, 242);
    EXPECT_EQ(TextOf(rec->pszInquiryText1), "TLDRV");
    EXPECT_EQ(TextOf(rec->pszInquiryText2), "Emulated Scanner");
    EXPECT_EQ(TextOf(rec->pszInquiryText3), "1.00");
    // The interface texts come from the I/O object and not from the inquiry record, which is why
    // the builder above sets nothing for them.
    EXPECT_EQ(TextOf(rec->pszInterface), "Unknown");
    EXPECT_EQ(TextOf(rec->pszInterface2), "Unknown");
    EXPECT_EQ(+rec->wBaseResolution, 1200);
    // The six extents differ from one another, as do the six words, so two exchanged entries fail
    // at their index k. Values such as 0xFEDCBA and 0xFFFF also show a sign extension or a lost
    // upper byte.
    const u32 extents[6] = {0x010203, 0x000010, 0x00A0B0, 0xFEDCBA, 0x000001, 0x7FFFFF};
    const u16 words[6] = {0x0102, 0xA0B0, 3, 0xFFFF, 0x8000, 7};
    for (u32 k = 0; k < 6; ++k) {
        EXPECT_EQ(+rec->dwAreaExtent[k], extents[k]) << k;
        EXPECT_EQ(+rec->wInquiryWord[k], words[k]) << k;
    }
    EXPECT_EQ(+rec->bOffsetByte, 0x5A);
    EXPECT_EQ(+rec->dwScanModeBits, 0x01F3FFu);
    EXPECT_EQ(+rec->dwScanMethodBits, 0x00F4u);
    EXPECT_EQ(+rec->dwExtraModeBits, 0x3000u);
    // The arguments 600, 1200, 300 and 50 of Resolutions arrive in this order: largest X, largest
    // Y, largest Y for method 0, smallest. The largest X for method 0 is not among them; it is the
    // 2400 of the extension block, checked further down.
    EXPECT_EQ(+rec->wMaxXResolution, 600);
    EXPECT_EQ(+rec->wMaxYResolution, 1200);
    EXPECT_EQ(+rec->wMaxYResolutionMethod0, 300);
    EXPECT_EQ(+rec->wMinResolution, 50);
    EXPECT_EQ(+rec->bHalftonePatternCount, 3);
    // Comparing all eight places, and not just the three counted ones, shows that the places
    // behind the list are 0.
    EXPECT_EQ(std::vector<u8>(rec->bHalftonePattern, rec->bHalftonePattern + 8),
              (std::vector<u8>{4, 7, 9, 0, 0, 0, 0, 0}));
    EXPECT_EQ(+rec->bSecondListCount, 2);
    EXPECT_EQ(std::vector<u8>(rec->bSecondList, rec->bSecondList + 8),
              (std::vector<u8>{0x11, 0x22, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(std::vector<u8>(rec->bPixelBoundary, rec->bPixelBoundary + 8),
              (std::vector<u8>{8, 1, 3, 16, 32, 2, 0x4C, 0x4D}));
    EXPECT_EQ(+rec->bYCCBits, 0xC0);
    EXPECT_EQ(std::vector<u8>(rec->BackgroundColor, rec->BackgroundColor + 9),
              (std::vector<u8>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(+rec->wInquiryWord121, 0x1234);
    EXPECT_EQ(+rec->wInquiryWord123, 0xBEEF);
    EXPECT_EQ(+rec->wMaxXResolutionMethod0, 2400);
    // Byte 125 carries only the extension bit: no bit word has a bit.
    EXPECT_EQ(+rec->dwImageProcessAbility, 0u);
    EXPECT_EQ(+rec->dwDeviceAbility, 0u);
    EXPECT_EQ(+rec->dwDeviceAbility2, 0u);
    EXPECT_EQ(+rec->dwDeviceAbility3, 0u);
    for (u32 k : UnnamedBytes()) {
        EXPECT_EQ(+rec->bData[k], 0) << "byte " << k;
    }
    // Multi-byte fields in host order at their offsets.
    u32 modes = 0;
    // Reading by byte offset checks the layout itself, which a read through the field name cannot
    // do. memcpy is used because it needs no alignment at that address.
    std::memcpy(&modes, rec->bData + 88, sizeof modes);
    EXPECT_EQ(modes, 0x01F3FFu);
    u16 base = 0;
    // Offset 44 follows from the start of the record: 4 bytes of version and size, then five text
    // pointers. With 8-byte pointers that is 4 + 5 * 8 = 44.
    std::memcpy(&base, rec->bData + 44, sizeof base);
    EXPECT_EQ(base, 1200);

    std::vector<std::string> t = Texts();
    EXPECT_EQ(std::count(t.begin(), t.end(), "=> TLGetDeviceAbility -------> HDevice = 1"), 1);
    EXPECT_EQ(std::count(t.begin(), t.end(), "<= TLGetDeviceAbility ret=0"), 1);
    Free(rec);
    EXPECT_EQ(pMemManager->Count(), blocksBefore);
}

// Each row: the inquiry bytes that are set, the bit word and its expected
// value.
TEST_F(DeviceAbilityTest, BitWordsFollowTheInquiryBits) {
    // The enumerators index the words array in the loop below, so their order must match the order
    // of the fields there.
    enum EWord { kImage, kDevice, kDevice2, kDevice3 };
    // Some rows test bit pairs in which the second bit changes the meaning of the first. In byte
    // 98, 0x40 gives 0x4, 0xC0 gives 0x8 in place of 0x4, and 0x80 alone gives nothing.
    struct Case {
        const char* szWhat;
        // Several bytes are needed where a result depends on a combination. Byte 101 with 0x02
        // gives 0x80000, but 0x100000 once byte 100 has 0x01. Likewise 0x4000000 appears when 0x40
        // in byte 125 joins the bits of bytes 97 and 120, and is absent with those two alone.
        std::vector<std::pair<u32, u8>> bytes;
        EWord word;
        // Rows marked as a value expect a small number moved into place instead of single flags:
        // 0x1C of byte 91 is shifted left by 2 to give 0x70, and 0xA0 of byte 102 by 4 to give
        // 0xA00.
        u32 dwExpected;
    } cases[] = {
        {"89 bit 0x01", {{89, 0x01}}, kImage, 0x1},
        {"90 bit 0x10", {{90, 0x10}}, kImage, 0x2},
        {"98 0x40 alone", {{98, 0x40}}, kImage, 0x4},
        {"98 0x40 with 0x80", {{98, 0xC0}}, kImage, 0x8},
        {"98 0x80 without 0x40", {{98, 0x80}}, kImage, 0x0},
        {"98 0x30", {{98, 0x30}}, kImage, 0x30},
        {"98 0x08 / 0x0C", {{98, 0x08}}, kImage, 0x40},
        {"98 0x0C", {{98, 0x0C}}, kImage, 0x80},
        {"98 0x03", {{98, 0x03}}, kImage, 0x200},
        {"99 all", {{99, 0xFF}}, kImage, 0x800 | 0x2000 | 0x8000 | 0x20000},
        {"99 test bits only", {{99, 0xAA}}, kImage, 0x400 | 0x1000 | 0x4000 | 0x10000},
        {"100 all", {{100, 0xFF}}, kImage, 0x80000 | 0x200000 | 0x2000000 | 0x8000000},
        {"100 test bits only", {{100, 0xAA}}, kImage, 0x40000 | 0x100000 | 0x1000000 | 0x4000000},
        {"101 0x80 / 0xC0", {{101, 0x80}}, kImage, 0x400000},
        {"101 0xCC", {{101, 0xCC}}, kImage, 0x800000 | 0x80000000},
        {"101 0x08", {{101, 0x08}}, kImage, 0x40000000},

        {"88 options", {{88, 0xE6}}, kDevice, 0x1 | 0x2 | 0x4 | 0x8 | 0x10},
        {"89 NVM and timer", {{89, 0xDE}}, kDevice, 0x20 | 0x40 | 0x80 | 0x100 | 0x200 | 0x400},
        {"90 0x28", {{90, 0x28}}, kDevice, 0x800 | 0x1000},
        {"91 0x40 hides 0x20", {{91, 0x60}}, kDevice, 0x8000},
        {"91 0x20 alone", {{91, 0x20}}, kDevice, 0x10000},
        {"91 0x03", {{91, 0x03}}, kDevice, 0x80000 | 0x100000},
        {"96 0x1C", {{96, 0x1C}}, kDevice, 0x2000 | 0x20000 | 0x40000},
        {"92 0x05: directions 1 and 3", {{92, 0x05}}, kDevice, 0x00800000 | 0x02000000},
        {"92 all", {{92, 0xFF}}, kDevice, 0x200000 | 0x400000 | 0x1F800000},
        {"97 0xE0", {{97, 0xE0}}, kDevice, 0xE0000000},

        {"90 0x07 value", {{90, 0x05}}, kDevice2, 0x5},
        {"91 bits 2-4 value", {{91, 0x1C}}, kDevice2, 0x70},
        {"102 upper nibble value", {{102, 0xA0}}, kDevice2, 0xA00},
        {"97 low nibble", {{97, 0x0F}}, kDevice2, 0x1000 | 0x2000 | 0x4000 | 0x8000},
        {"120 0x0F", {{120, 0x0F}}, kDevice2, 0x10000 | 0x20000 | 0x40000 | 0x200000},
        {"101 0x02 alone", {{101, 0x02}}, kDevice2, 0x80000},
        {"101 0x02 with 100 0x01", {{101, 0x02}, {100, 0x01}}, kDevice2, 0x100000},
        {"102 0x08 / 0x0C", {{102, 0x08}}, kDevice2, 0x400000},
        {"102 0x0C", {{102, 0x0C}}, kDevice2, 0x800000},
        {"102 0x02 / 0x03", {{102, 0x03}}, kDevice2, 0x2000000},
        {"102 0x02", {{102, 0x02}}, kDevice2, 0x1000000},
        {"all three of 97, 120, 125",
         {{97, 0x08}, {120, 0x04}, {125, 0x40}},
         kDevice2,
         0x1000 | 0x20000 | 0x4000000},
        {"two of the three", {{97, 0x08}, {120, 0x04}}, kDevice2, 0x1000 | 0x20000},
        {"125 0x38", {{125, 0x38}}, kDevice2, 0x8000000 | 0x10000000 | 0x40000000},
        {"90 0x80", {{90, 0x80}}, kDevice2, 0x20000000},

        {"125 0x02", {{125, 0x02}}, kDevice3, 0x1},
        {"125 0x03", {{125, 0x03}}, kDevice3, 0x2},
        {"125 0x01 alone", {{125, 0x01}}, kDevice3, 0x0},
    };
    // One opening serves the whole table. Each row replaces the kept record through Keep, so bits
    // of an earlier row cannot remain in the inquiry data.
    Open(CEmuInquiryBuilder().Build());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        CEmuInquiryBuilder builder;
        for (const auto& [offset, bits] : c.bytes) {
            builder.Capability(offset, bits);
        }
        Keep(builder.Build());
        SCANNERDEVICEABILITY* rec = NewRecord();
        ASSERT_NE(rec, nullptr);
        const u32 words[] = {rec->dwImageProcessAbility, rec->dwDeviceAbility, rec->dwDeviceAbility2,
                             rec->dwDeviceAbility3};
        // The whole word is compared, so an extra bit fails the row just as a missing one does.
        // The other three words are not checked for that row.
        EXPECT_EQ(words[c.word], c.dwExpected) << std::hex << words[c.word];
        EXPECT_EQ(+rec->bInquiry97Bit4, 0);
        Free(rec);
    }
    Keep(CEmuInquiryBuilder().Capability(97, 0x10).Build());
    SCANNERDEVICEABILITY* rec = NewRecord();
    ASSERT_NE(rec, nullptr);
    // Bit 0x10 of byte 97 has a byte field of its own. The rows above leave that bit clear and
    // expect 0 here; with the bit set, the field is 1 and the three words checked next stay 0.
    EXPECT_EQ(+rec->bInquiry97Bit4, 1);
    EXPECT_EQ(+rec->dwDeviceAbility | rec->dwDeviceAbility2 | rec->dwImageProcessAbility, 0u);
    Free(rec);
}

TEST_F(DeviceAbilityTest, ModelFeaturesAdjustModesBoundariesAndMinimumResolution) {
    struct Case {
        const char* szWhat;
        std::vector<Device_Features> features; // without the terminating 0
        // The JPEG feature removes two mode bits, 0x10000 and 0x1000: 0x01FFFF without 0x011000 is
        // 0x00EFFF.
        u32 dwModes;
        u16 wMinResolution;
        // The alignment feature replaces the first six boundaries with 8, 1, 1, 8, 8, 2. The last
        // two, 0x76 and 0x77, must still come from the inquiry record.
        std::vector<u8> boundaries;
    } cases[] = {
        {"no features", {}, 0x01FFFF, 50, {16, 4, 4, 16, 16, 4, 0x76, 0x77}},
        {"device JPEG not reported", {DF_JPEG_TRANSPORT}, 0x00EFFF, 50, {16, 4, 4, 16, 16, 4, 0x76, 0x77}},
        {"minimum resolution 75", {DF_MIN_RESOLUTION_75}, 0x01FFFF, 75, {16, 4, 4, 16, 16, 4, 0x76, 0x77}},
        {"host-side pixel boundaries", {DF_PIXEL_ALIGNMENT}, 0x01FFFF, 50, {8, 1, 1, 8, 8, 2, 0x76, 0x77}},
        {"all three",
         {DF_PIXEL_ALIGNMENT, DF_JPEG_TRANSPORT, DF_MIN_RESOLUTION_75},
         0x00EFFF,
         75,
         {8, 1, 1, 8, 8, 2, 0x76, 0x77}},
    };
    Open(CEmuInquiryBuilder()
             .ScanModes(0x01FFFF)
             .Resolutions(600, 600, 600, 50)
             .PixelBoundaries({16, 4, 4, 16, 16, 4, 0x76, 0x77})
             .Build());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        std::vector<Device_Features> list = c.features;
        list.push_back(DF_END_OF_LIST);
        // Build has to drop the features of the row before: the row for the minimum resolution
        // expects 0x01FFFF again, although the previous row had the JPEG bits removed.
        item->pScanner->FeatureBitmap.Build(list.data());
        SCANNERDEVICEABILITY* rec = NewRecord();
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(+rec->dwScanModeBits, c.dwModes) << std::hex << rec->dwScanModeBits;
        EXPECT_EQ(+rec->wMinResolution, c.wMinResolution);
        EXPECT_EQ(std::vector<u8>(rec->bPixelBoundary, rec->bPixelBoundary + 8), c.boundaries);
        Free(rec);
    }
    // A device without the minimum in its inquiry still reports 75 with the
    // feature.
    Keep(CEmuInquiryBuilder().Build());
    // The bitmap of the last row is still in force here, with all three features. The record kept
    // now gives no minimum, so the 75 can come from the feature alone.
    SCANNERDEVICEABILITY* rec = NewRecord();
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(+rec->wMinResolution, 75);
    Free(rec);
}

TEST_F(DeviceAbilityTest, InterfaceTextsFollowTheIoObjectAndFeature35) {
    // With the feature, a first text that begins with usb in any case turns both texts into USB,
    // and one that begins with virtual gives virtual and USB. So uSbFs with bulk becomes USB
    // twice, and the second text is lost. Other texts, and any text without the feature, pass
    // through unchanged, including their case.
    struct Case {
        const char* szWhat;
        const char* szFirst;
        const char* szSecond;
        bool blFeature35;
        const char* szExpected1;
        const char* szExpected2;
    } cases[] = {
        {"USB with the feature", "USB", "USB", true, "USB", "USB"},
        {"usb prefix, any case", "uSbFs", "bulk", true, "USB", "USB"},
        {"virtual, any case", "VIRTUAL-net", "tcp", true, "virtual", "USB"},
        {"network device", "Unknown", "Unknown", true, "Unknown", "Unknown"},
        {"too short for usb", "us", "x", true, "us", "x"},
        {"USB without the feature", "usb", "Net", false, "usb", "Net"},
        {"virtual without the feature", "virtual", "Net", false, "virtual", "Net"},
        {"empty texts", "", "", true, "", ""},
    };
    Open(CEmuInquiryBuilder().Build());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        static const Device_Features kWith35[] = {DF_USB_INTERFACE_TEXT, DF_END_OF_LIST};
        // A null list stands for no features. Building on each pass also removes the feature that
        // an earlier row switched on.
        item->pScanner->FeatureBitmap.Build(c.blFeature35 ? kWith35 : nullptr);
        SetInterfaceTexts(c.szFirst, c.szSecond);
        SCANNERDEVICEABILITY* rec = NewRecord();
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(TextOf(rec->pszInterface), c.szExpected1);
        EXPECT_EQ(TextOf(rec->pszInterface2), c.szExpected2);
        Free(rec);
    }
    // An interface field without its terminating zero ends at the field.
    item->pScanner->FeatureBitmap.Build(nullptr);
    std::memset(item->pIoObject->szInterface, 'A', sizeof item->pIoObject->szInterface);
    SCANNERDEVICEABILITY* rec = NewRecord();
    ASSERT_NE(rec, nullptr);
    // The expected text is as long as the field itself, one character more than a terminated text
    // could have there. The block in the record therefore needs sizeof szInterface + 1 bytes.
    EXPECT_EQ(TextOf(rec->pszInterface), std::string(sizeof item->pIoObject->szInterface, 'A'));
    Free(rec);
}

TEST_F(DeviceAbilityTest, ListsAreCutToEightAndOffsetsOutsideTheRecordReadAsAbsent) {
    struct Case {
        const char* szWhat;
        emu::Bytes inquiry;
        // The count is cut together with the list: twelve patterns are reported as 8, so the host
        // can use the count as a bound for the eight-byte array.
        u8 bHalftoneCount;
        std::vector<u8> halftone;
        // In the last row the list starts 3 bytes before the end of the record with a count byte
        // of 200. Just two entry bytes follow it, so the count is reduced to 2 and the entries are
        // 0x31 and 0x32.
        u8 bSecondCount;
        std::vector<u8> second;
        // The row that pokes 0xFFF0 into words 8, 48 and 66 has stored a text, an offset byte and
        // a halftone list before. Once the offsets point past the record, these must read as an
        // empty text, 0 and an empty list.
        std::string text1;
        u8 bOffsetByte;
    } cases[] = {
        {"no lists",
         CEmuInquiryBuilder().Build(),
         0,
         {0, 0, 0, 0, 0, 0, 0, 0},
         0,
         {0, 0, 0, 0, 0, 0, 0, 0},
         "",
         0},
        {"twelve patterns cut to eight",
         CEmuInquiryBuilder().HalftoneList({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}).SecondList({9}).Build(),
         8,
         {1, 2, 3, 4, 5, 6, 7, 8},
         1,
         {9, 0, 0, 0, 0, 0, 0, 0},
         "",
         0},
        {"offsets past the record",
         CEmuInquiryBuilder()
             .Texts("A", "B", "C")
             .HalftoneList({1, 2})
             .OffsetByte(7)
             .PokeWord(8, 0xFFF0)
             .PokeWord(48, 0xFFF0)
             .PokeWord(66, 0xFFF0)
             .Build(),
         0,
         {0, 0, 0, 0, 0, 0, 0, 0},
         0,
         {0, 0, 0, 0, 0, 0, 0, 0},
         "",
         0},
        {"count beyond the stored record",
         CEmuInquiryBuilder()
             .PokeWord(68, kInquiryDataSize - 3)
             .PadTo(kInquiryDataSize)
             .Poke(kInquiryDataSize - 3, 200)
             .Poke(kInquiryDataSize - 2, 0x31)
             .Poke(kInquiryDataSize - 1, 0x32)
             .Build(),
         0,
         {0, 0, 0, 0, 0, 0, 0, 0},
         2,
         {0x31, 0x32, 0, 0, 0, 0, 0, 0},
         "",
         0},
    };
    Open(CEmuInquiryBuilder().Build());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        // Keep also asserts that the model accepts these records. A bad offset does not make the
        // record as a whole invalid; it takes effect when the field behind it is read.
        Keep(c.inquiry);
        SCANNERDEVICEABILITY* rec = NewRecord();
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(+rec->bHalftonePatternCount, c.bHalftoneCount);
        EXPECT_EQ(std::vector<u8>(rec->bHalftonePattern, rec->bHalftonePattern + 8), c.halftone);
        EXPECT_EQ(+rec->bSecondListCount, c.bSecondCount);
        EXPECT_EQ(std::vector<u8>(rec->bSecondList, rec->bSecondList + 8), c.second);
        EXPECT_EQ(TextOf(rec->pszInquiryText1), c.text1);
        EXPECT_EQ(+rec->bOffsetByte, c.bOffsetByte);
        Free(rec);
    }
}

TEST_F(DeviceAbilityTest, ARecordPassedBackIsRefilledInPlace) {
    Open(CEmuInquiryBuilder()
             .Texts("TLDRV", "Emulated Scanner", "1.00")
             .Resolutions(600, 600, 300, 100)
             .Build());
    void* record = nullptr;
    ASSERT_EQ(TLGetDeviceAbility(0, &handle, &record), 0);
    auto* rec = static_cast<SCANNERDEVICEABILITY*>(record);
    // The block addresses are kept to tell a refilled text from a newly allocated one, which the
    // text's content alone could not show.
    char* const texts[5] = {rec->pszInquiryText1, rec->pszInquiryText2, rec->pszInquiryText3,
                            rec->pszInterface, rec->pszInterface2};
    const u32 blocks = pMemManager->Count();
    // Stale values of the host: every unnamed byte and a field.
    for (u32 k : UnnamedBytes()) {
        rec->bData[k] = 0xA5;
    }
    // All bits are set so that a refill which only adds bits to the old word would fail. wSize can
    // be spoiled too, since it is written anew, but wVersion must stay as it is: it decides
    // whether the record is accepted for refilling.
    rec->dwDeviceAbility = 0xFFFFFFFF;
    rec->wSize = 0;

    // Same texts, a changed record: the same blocks, filled anew.
    Keep(CEmuInquiryBuilder().Texts("TLDRV", "Emulated", "2").Resolutions(1200, 600, 300, 100).Build());
    ASSERT_EQ(TLGetDeviceAbility(0, &handle, &record), 0);
    EXPECT_EQ(record, rec);
    char* const again[5] = {rec->pszInquiryText1, rec->pszInquiryText2, rec->pszInquiryText3,
                            rec->pszInterface, rec->pszInterface2};
    // The new texts are no longer than the old ones, so their blocks can be reused: Emulated needs
    // 9 bytes where Emulated Scanner needed 17.
    EXPECT_TRUE(std::equal(texts, texts + 5, again));
    EXPECT_EQ(pMemManager->Count(), blocks) << "nothing allocated";
    EXPECT_EQ(TextOf(rec->pszInquiryText2), "Emulated");
    EXPECT_EQ(TextOf(rec->pszInquiryText3), "2");
    EXPECT_EQ(+rec->wMaxXResolution, 1200);
    EXPECT_EQ(+rec->wSize, 242);
    EXPECT_EQ(+rec->dwDeviceAbility, 0u);
    for (u32 k : UnnamedBytes()) {
        EXPECT_EQ(+rec->bData[k], 0) << "byte " << k;
    }

    // A text longer than its block gets a new block; the old one goes back.
    Keep(CEmuInquiryBuilder().Texts("TLDRV", "A Much Longer Model Name", "2").Build());
    // The new name has 24 characters and needs 25 bytes with its zero, but the block was made for
    // a text of 16 characters. The first text is unchanged and keeps its block, so the choice is
    // made for each text separately.
    ASSERT_EQ(TLGetDeviceAbility(0, &handle, &record), 0);
    EXPECT_EQ(record, rec);
    EXPECT_EQ(+rec->pszInquiryText1, texts[0]);
    EXPECT_NE(+rec->pszInquiryText2, texts[1]) << "the old block is too short for the new text";
    EXPECT_EQ(TextOf(rec->pszInquiryText2), "A Much Longer Model Name");
    EXPECT_EQ(pMemManager->Count(), blocks) << "one block replaced by another";

    // A missing text block is made anew.
    TLMemFree(0, rec->pszInquiryText3);
    // The pointer has to be cleared after the free. A refill writes into the block a non-null text
    // pointer names, and this one has already gone back.
    rec->pszInquiryText3 = nullptr;
    ASSERT_EQ(TLGetDeviceAbility(0, &handle, &record), 0);
    EXPECT_EQ(TextOf(rec->pszInquiryText3), "2");
    EXPECT_EQ(pMemManager->Count(), blocks);

    DeleteDeviceAbilityDataBuffer(rec);
    // For a record of version 200 the delete call returns the five texts as well as the record,
    // the same six blocks that Free returns one by one.
    EXPECT_EQ(pMemManager->Count(), blocks - 6);
}

TEST_F(DeviceAbilityTest, RefusalsLeaveTheRecordPointerAlone) {
    Open(CEmuInquiryBuilder().Texts("TLDRV", "Emulated Scanner", "1.00").Build());
    void* record = nullptr;
    const u32 blocks = pMemManager->Count();
    // Null arguments give -2005, as does the foreign record below, while a handle that names no
    // device gives -2019.
    EXPECT_EQ(TLGetDeviceAbility(0, nullptr, &record), -2005);
    EXPECT_EQ(TLGetDeviceAbility(0, &handle, nullptr), -2005);
    u32 unknown = 99;
    EXPECT_EQ(TLGetDeviceAbility(0, &unknown, &record), -2019);
    EXPECT_EQ(record, nullptr);
    // An unchanged count shows that the refused calls left no block behind.
    EXPECT_EQ(pMemManager->Count(), blocks);

    // A record of another version: its pointers are not trusted, nothing of
    // it is touched.
    SCANNERDEVICEABILITY foreign;
    // The record lies on the stack and its text pointers consist of 0x5C bytes. Following or
    // freeing one of them would be undefined, and a write into the record shows in the memcmp with
    // the copy.
    std::memset(foreign.bData, 0x5C, sizeof foreign.bData);
    foreign.wVersion = 199;
    const SCANNERDEVICEABILITY before = foreign;
    record = &foreign;
    EXPECT_EQ(TLGetDeviceAbility(0, &handle, &record), -2005);
    EXPECT_EQ(record, &foreign);
    EXPECT_EQ(std::memcmp(foreign.bData, before.bData, sizeof foreign.bData), 0);
    std::vector<std::string> t = Texts();
    // The three lines belong to the two calls with a null argument and the one with the foreign
    // record. The unknown handle was refused with -2019 and is not counted.
    EXPECT_EQ(std::count(t.begin(), t.end(), "<= TLGetDeviceAbility ret=-2005"), 3);

    // After the driver's stop the handle is unknown.
    ASSERT_EQ(TLTerminateDriver(), 0);
    // Without this, the call would still pass the foreign record. A null pointer makes the unknown
    // handle the one thing left to refuse.
    record = nullptr;
    EXPECT_EQ(TLGetDeviceAbility(0, &handle, &record), -2019);
    EXPECT_EQ(record, nullptr);
}

TEST_F(DeviceAbilityTest, ADeviceNeverOpenedReportsZerosAndItsInterfaceTexts) {
    scanner.Update([](emu::CEmuState& s) {
        s.inquiry = CEmuInquiryBuilder().Texts("TLDRV", "X", "1").Resolutions(600, 600, 600, 50).Build();
    });
    ASSERT_EQ(TLInitializeDriver(0x1234), 0);
    // No opening hands out a handle here, so it is set by hand. 1 is what opening gives the single
    // device, as the log line checked in the first test shows.
    handle = 1;
    item = TlFindItem(handle);
    ASSERT_NE(item, nullptr);
    // This is the condition the test stands on: starting the driver has made an item for the
    // device but not initialized it, so the inquiry set above has not reached the model.
    ASSERT_EQ(item->blDeviceInitialized, 0);
    scanner.ClearLog();
    SCANNERDEVICEABILITY* rec = NewRecord();
    ASSERT_NE(rec, nullptr);
    EXPECT_TRUE(scanner.CommandLog().empty());
    EXPECT_EQ(TextOf(rec->pszInquiryText1), "");
    EXPECT_EQ(TextOf(rec->pszInquiryText2), "");
    EXPECT_EQ(TextOf(rec->pszInquiryText3), "");
    EXPECT_EQ(TextOf(rec->pszInterface), "Unknown");
    EXPECT_EQ(TextOf(rec->pszInterface2), "Unknown");
    EXPECT_EQ(+rec->wVersion, 200);
    EXPECT_EQ(+rec->wSize, 242);
    EXPECT_EQ(+rec->wMaxXResolution, 0);
    // The range starts behind version, size and the five text pointers, which are not 0 even for
    // an unopened device, and runs to the end of the record.
    EXPECT_TRUE(std::all_of(rec->bData + 4 + 5 * sizeof(char*), rec->bData + sizeof rec->bData, [](u8 b) {
        return b == 0;
    })) << "every field after the texts is 0";
    Free(rec);
}

TEST(DeviceAbilityRecord, DeletingAForeignVersionReturnsOnlyTheRecord) {
    CLLDMemoryManager* const saved = pMemManager;
    CLLDMemoryManager memory;
    // The global manager is replaced by a local one, so the counts below cover just the two blocks
    // made here. It must be put back before the local manager goes out of scope, or the global
    // pointer would dangle.
    pMemManager = &memory;
    auto* rec = static_cast<SCANNERDEVICEABILITY*>(memory.NewMem(sizeof(SCANNERDEVICEABILITY)));
    std::memset(rec->bData, 0, sizeof rec->bData);
    rec->wVersion = 100;
    rec->pszInquiryText1 = static_cast<char*>(memory.NewMem(4));
    ASSERT_EQ(memory.Count(), 2u);
    DeleteDeviceAbilityDataBuffer(rec);
    // The count falls from 2 to 1: the record is returned, while the text it points to stays
    // allocated because the version is 100.
    EXPECT_EQ(memory.Count(), 1u) << "the text of a record of another version is not trusted";
    // Deleting null is allowed and changes nothing, so a caller may pass on the result of a failed
    // call.
    DeleteDeviceAbilityDataBuffer(nullptr);
    EXPECT_EQ(memory.Count(), 1u);
    pMemManager = saved;
}

} // namespace
