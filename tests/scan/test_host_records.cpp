// The host's scan records: their layout in C and C++, and the converters
// that accept them from the host.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TransToUnion.h"
#include "host_record_fields.h"
#include "tlscan.h"

// The three arrays run in parallel, so entry i of each describes one field. The caller reads as
// many entries as the return value says and copies each name into a string.
extern "C" int HostRecordLayoutFromC(const char** names, size_t* offsets, size_t* sizes, int max);
extern "C" size_t HostRecordSizeFromC(int record);

namespace {

// One row of a layout table. The name carries its record as well, since fields such as Version and
// Size occur in more than one record.
struct FieldLayout {
    std::string szName;
    size_t offset;
    size_t size;
    // Comparing whole vectors of rows with one EXPECT_EQ needs this operator. It takes in name,
    // offset and size, so a field that keeps its place but changes its width still fails.
    bool operator==(const FieldLayout&) const = default;
};

// gtest finds this through the namespace of FieldLayout and prints rows as, for example,
// "SCANPARAMETER_UNION.Left at 8 (4)". Without it a mismatch would be shown as raw bytes.
std::ostream& operator<<(std::ostream& os, const FieldLayout& f) {
    return os << f.szName << " at " << f.offset << " (" << f.size << ")";
}

// Offsets and sizes as the host interface fixes them.
const std::vector<FieldLayout> kExpected = {
    {"SCANPARAMETER_UNION.Version", 0, 2},
    {"SCANPARAMETER_UNION.Size", 2, 2},
    {"SCANPARAMETER_UNION.BaseRes", 4, 2},
    {"SCANPARAMETER_UNION.Left", 8, 4},
    {"SCANPARAMETER_UNION.Top", 12, 4},
    {"SCANPARAMETER_UNION.Width", 16, 4},
    {"SCANPARAMETER_UNION.Length", 20, 4},
    {"SCANPARAMETER_UNION.XRes", 24, 2},
    {"SCANPARAMETER_UNION.YRes", 26, 2},
    {"SCANPARAMETER_UNION.PixelNum", 28, 4},
    {"SCANPARAMETER_UNION.LineNum", 32, 4},
    {"SCANPARAMETER_UNION.BytesPerLine", 36, 4},
    {"SCANPARAMETER_UNION.ScanMode", 40, 4},
    {"SCANPARAMETER_UNION.ScanMethod", 44, 2},
    {"SCANPARAMETER_UNION.Compression", 46, 2},
    {"SCANPARAMETER_UNION.BitsPerPixel", 48, 1},
    {"SCANPARAMETER_UNION.SpeedMode", 49, 1},
    {"SCANPARAMETER_UNION.Contrast", 50, 1},
    {"SCANPARAMETER_UNION.Brightness", 51, 1},
    {"SCANPARAMETER_UNION.DitherIndex", 52, 1},
    {"SCANPARAMETER_UNION.Highlight", 53, 1},
    {"SCANPARAMETER_UNION.Shadow", 54, 1},
    {"SCANPARAMETER_UNION.ColorFilter", 55, 1},
    {"SCANPARAMETER_UNION.Invert", 56, 1},
    {"SCANPARAMETER_UNION.CtrlMode", 57, 2},
    {"SCANPARAMETER_UNION.CacheMode", 59, 1},
    {"SCANPARAMETER_UNION.CacheSize", 60, 4},
    {"SCANPARAMETER_UNION.JobPages", 64, 4},
    {"SCANPARAMETER_UNION.DetectFeedLength", 68, 4},
    {"SCANPARAMETER_UNION.byBackgroundLines", 72, 1},
    {"SCANPARAMETER_UNION.Threshold", 73, 1},
    {"SCANPARAMETER_UNION.TuneScanLengthBottom", 74, 2},
    {"SCANPARAMETER_UNION.TuneScanLengthTop", 76, 2},
    {"SCANPARAMETER_UNION.TuneScanLengthLeft", 78, 2},
    {"SCANPARAMETER_UNION.TuneScanLengthRight", 80, 2},
    {"SCANPARAMETER_UNION.ExtParam0", 96, 4},
    {"SCANPARAMETER_UNION.ExtParam1", 100, 4},
    {"SCANPARAMETER_UNION.ExtParam2", 104, 4},
    {"SCANPARAMETER_UNION.ExtParam3", 108, 4},
    {"SCANPARAMETER_UNION.ExtParam4", 112, 4},
    {"HWIMAGEPROCPARAMETER_UNION.Version", 0, 2},
    {"HWIMAGEPROCPARAMETER_UNION.Size", 2, 2},
    {"HWIMAGEPROCPARAMETER_UNION.AutoColor", 4, 1},
    {"HWIMAGEPROCPARAMETER_UNION.BlurLevel", 5, 1},
    {"HWIMAGEPROCPARAMETER_UNION.SharpenLevel", 6, 1},
    {"HWIMAGEPROCPARAMETER_UNION.RemoveBG", 7, 1},
    {"HWIMAGEPROCPARAMETER_UNION.BlankDetect", 8, 1},
    {"HWIMAGEPROCPARAMETER_UNION.Hori_MagSwitch", 9, 1},
    {"HWIMAGEPROCPARAMETER_UNION.Ver_MagSwitch", 10, 1},
    {"HWIMAGEPROCPARAMETER_UNION.WatermarkSwitch", 11, 1},
    {"HWIMAGEPROCPARAMETER_UNION.ImageMode", 12, 1},
    {"HWIMAGEPROCPARAMETER_UNION.AutoOrientation", 13, 1},
    {"HWIMAGEPROCPARAMETER_UNION.CropDeskew", 14, 1},
    {"HWIMAGEPROCPARAMETER_UNION.CropDeskewMarginBottom", 15, 2},
    {"HWIMAGEPROCPARAMETER_UNION.CropDeskewMarginRight", 17, 2},
    {"HWIMAGEPROCPARAMETER_UNION.CropDeskewMarginTop", 19, 2},
    {"HWIMAGEPROCPARAMETER_UNION.CropDeskewMarginLeft", 21, 2},
    {"HWIMAGEPROCPARAMETER_UNION.Rotate", 23, 1},
    {"HWIMAGEPROCPARAMETER_UNION.ImageWidthResize", 24, 4},
    {"HWIMAGEPROCPARAMETER_UNION.ImageHeightResize", 28, 4},
    {"HWIMAGEPROCPARAMETER_UNION.CropBgPaddingR", 32, 1},
    {"HWIMAGEPROCPARAMETER_UNION.CropBgPaddingG", 33, 1},
    {"HWIMAGEPROCPARAMETER_UNION.CropBgPaddingB", 34, 1},
    {"HWIMAGEPROCPARAMETER_UNION.EraseVerticalLine", 35, 1},
    {"HWIMAGEPROCPARAMETER_UNION.Descreen", 36, 1},
    {"HWIMAGEPROCPARAMETER_UNION.ColorMatrix", 37, 1},
    {"HWIMAGEPROCPARAMETER_UNION.CropCarrierSheetMode", 38, 1},
    {"SENDIMAGEINFORMATION_UNION.Version", 0, 2},
    {"SENDIMAGEINFORMATION_UNION.Size", 2, 2},
    {"SENDIMAGEINFORMATION_UNION.ImageMode", 4, 4},
    {"SENDIMAGEINFORMATION_UNION.ImageWidth", 8, 4},
    {"SENDIMAGEINFORMATION_UNION.ImageHeight", 12, 4},
    {"SENDIMAGEINFORMATION_UNION.BitsPerPixel", 16, 1},
};

// Checks the layout as a C compilation reports it. The rows are taken in the order they come, so a
// missing, added or swapped field fails as surely as a wrong offset.
TEST(HostRecords, CGivesEveryFieldItsInterfaceOffset) {
    const char* names[128];
    size_t offsets[128];
    size_t sizes[128];
    // The limit passed here must match the length of the three arrays. The expected table has 73
    // rows, which leaves room for more fields before 128 has to grow.
    const int n = HostRecordLayoutFromC(names, offsets, sizes, 128);
    std::vector<FieldLayout> fromC;
    for (int i = 0; i < n; ++i) {
        fromC.push_back({names[i], offsets[i], sizes[i]});
    }
    EXPECT_EQ(fromC, kExpected);
    // A record can run on past its last listed field, which no row would show, so the total sizes
    // are compared separately.
    EXPECT_EQ(HostRecordSizeFromC(0), 116u);
    EXPECT_EQ(HostRecordSizeFromC(1), 132u);
    EXPECT_EQ(HostRecordSizeFromC(2), 36u);
}

// Turns one field into one row. TL_FIELD(SCANPARAMETER_UNION, Left) joins three literals into
// "SCANPARAMETER_UNION.Left" and adds 8 and 4. The comma at the end lets rows follow each other
// directly, and a braced list permits it after the last row too.
#define TL_FIELD(record, field) {#record "." #field, offsetof(record, field), sizeof(record::field)},

// Compares the C++ view with the same table as the C view, so the two languages can't drift apart
// without one of the tests failing.
TEST(HostRecords, CxxGivesEveryFieldItsInterfaceOffset) {
    const std::vector<FieldLayout> fromCxx = {TL_HOST_RECORD_FIELDS(TL_FIELD)};
    EXPECT_EQ(fromCxx, kExpected);
}

#undef TL_FIELD

// One converter under test, over the bytes of a record.
struct Converter {
    const char* szName;
    // Both the length of the buffers built for a converter and the number of bytes compared after
    // it.
    size_t size;
    // Untyped pointers give the three converters one common signature, so the tests can loop over
    // them. The result is true when the record was accepted.
    bool (*convert)(void* out, const void* host);
};

// The lambdas capture nothing and so convert to plain function pointers. Each one only restores
// the output type its converter expects.
const Converter kConverters[] = {
    {"scan parameters", sizeof(SCANPARAMETER_UNION),
     [](void* out, const void* host) {
         return TransToUnionScanParameter(static_cast<SCANPARAMETER_UNION*>(out), host);
     }},
    {"image processing", sizeof(HWIMAGEPROCPARAMETER_UNION),
     [](void* out, const void* host) {
         return TransToUnionHWImageProcParm(static_cast<HWIMAGEPROCPARAMETER_UNION*>(out), host);
     }},
    {"send-back image", sizeof(SENDIMAGEINFORMATION_UNION),
     [](void* out, const void* host) {
         return TransToUnionSendImageInfo(static_cast<SENDIMAGEINFORMATION_UNION*>(out), host);
     }},
};

// A host record at an odd address inside a larger buffer: version and size
// in host order, every further byte distinct, guard bytes after the record.
std::vector<u8> HostBytes(size_t size, u16 version, u16 sizeField) {
    // One leading byte, the record, then eight guard bytes. A 36-byte record gives 45 bytes: index
    // 0 leads, 1 to 36 hold the record, 37 to 44 are the guard.
    std::vector<u8> bytes(1 + size + 8);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Distinct values make a byte copied from the wrong place visible. They repeat only after
        // 256 bytes, and a 132-byte record needs just 141.
        bytes[i] = static_cast<u8>(0x30 + i);
    }
    // Version and size overwrite the pattern at record offsets 0 and 2, which are indices 1 and 3
    // here. Copying bytes avoids a 16-bit store at an odd address.
    std::memcpy(&bytes[1], &version, 2);
    std::memcpy(&bytes[3], &sizeField, 2);
    return bytes;
}

// The version alone decides. With 200 the sizes 0, 500 and 116 are accepted alike for all three
// records, while 116 does not save a wrong version. 0xC800 is 200 (0x00C8) with its bytes swapped,
// so a record in the other byte order is refused.
TEST(HostRecords, ConvertersAcceptOnlyVersion200) {
    struct Case {
        u16 wVersion;
        u16 wSize;
        bool blAccepted;
    } cases[] = {{200, 0, true},    {200, 500, true}, {200, 116, true},     {199, 116, false},
                 {201, 116, false}, {0, 0, false},    {0xC800, 116, false}, {100, 116, false}};
    for (const Converter& k : kConverters) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << k.szName << ", version " << c.wVersion << ", size " << c.wSize);
            const std::vector<u8> host = HostBytes(k.size, c.wVersion, c.wSize);
            // The output lies at an odd address as well, with guard bytes.
            std::vector<u8> out(1 + k.size + 8, 0xEE);
            EXPECT_EQ(k.convert(&out[1], &host[1]), c.blAccepted);
            if (c.blAccepted) {
                // An accepted record arrives byte for byte, including a size field that does not
                // match its real length.
                EXPECT_EQ(std::memcmp(&out[1], &host[1], k.size), 0);
            } else {
                // A refused record must leave the output alone. The record starts at index 1, so
                // these two lines look at its first and last byte.
                EXPECT_EQ(out[1], 0xEE);
                EXPECT_EQ(out[k.size], 0xEE);
            }
            // The bytes just before and just after the record must survive in both cases, which
            // catches a copy that starts early or runs long.
            EXPECT_EQ(out[0], 0xEE);
            EXPECT_EQ(out[1 + k.size], 0xEE);
        }
    }
}

// Either pointer may be null, and the converter must answer false without touching the other one.
TEST(HostRecords, ConvertersRefuseMissingRecords) {
    for (const Converter& k : kConverters) {
        SCOPED_TRACE(k.szName);
        const std::vector<u8> host = HostBytes(k.size, 200, 0);
        std::vector<u8> out(k.size);
        EXPECT_FALSE(k.convert(out.data(), nullptr));
        EXPECT_FALSE(k.convert(nullptr, host.data()));
    }
}

// A packed field by value: gtest takes its arguments by reference, which a
// field at an odd address cannot bind.
template <typename T> T Value(T field) {
    return field;
}

// Writes a host-order value at a byte offset of the buffer.
template <typename T> void Put(std::vector<u8>& bytes, size_t offset, T value) {
    // The type has to be named at the call: a plain 200 would be deduced as int and write four
    // bytes over the next field. The value must fit within the buffer, since nothing checks the
    // offset.
    std::memcpy(&bytes[offset], &value, sizeof value);
}

// Places values at the raw interface offsets and reads them back through the struct members. The
// values have high bits or differing bytes set, so lost halves, swapped bytes and wrong signedness
// show up.
TEST(HostRecords, FieldsAtOddOffsetsArriveWhole) {
    // The record starts at an odd address, so that CtrlMode (57) and the
    // margins (15 to 21) lie at even addresses and every 32-bit field off
    // its alignment.
    std::vector<u8> scan(1 + sizeof(SCANPARAMETER_UNION), 0);
    u8* const s = &scan[1];
    Put<u16>(scan, 1 + 0, 200);
    Put<i32>(scan, 1 + 8, -12345);
    Put<u32>(scan, 1 + 40, 0x0A000004u);
    Put<i32>(scan, 1 + 32, -1);
    Put<i8>(scan, 1 + 51, -7);
    // 0x8005 uses both bytes of the field, and both flags tested below must lie within its bits.
    Put<u16>(scan, 1 + 57, 0x8005);
    Put<u8>(scan, 1 + 59, 0x42);
    Put<i32>(scan, 1 + 60, 0x7FFFFFFF);
    // The top bit is set, so the comparison below holds only for an unsigned field; a signed one
    // would read as -16657.
    Put<u16>(scan, 1 + 80, 0xBEEF);
    Put<u32>(scan, 1 + 96, 0x00004033u);
    // ExtParam4 is the last field and ends at byte 116, so its value shows that the copy reaches
    // the end of the record.
    Put<u32>(scan, 1 + 112, 0xDEADBEEFu);
    SCANPARAMETER_UNION param;
    // The checks below read a variable that is filled only on success, hence ASSERT and not
    // EXPECT.
    ASSERT_TRUE(TransToUnionScanParameter(&param, s));
    EXPECT_EQ(Value(param.Left), -12345);
    EXPECT_EQ(Value(param.ScanMode), 0x0A000004u);
    EXPECT_EQ(Value(param.LineNum), TL_LINENUM_UNKNOWN);
    EXPECT_EQ(Value(param.Brightness), -7);
    EXPECT_EQ(Value(param.CtrlMode), 0x8005);
    EXPECT_EQ(Value(param.CtrlMode) & TL_CTRL_PAGE_MODE, TL_CTRL_PAGE_MODE);
    EXPECT_EQ(Value(param.CtrlMode) & TL_CTRL_CONTINUOUS, TL_CTRL_CONTINUOUS);
    EXPECT_EQ(Value(param.CacheMode), 0x42);
    EXPECT_EQ(Value(param.CacheSize), 0x7FFFFFFF);
    EXPECT_EQ(Value(param.TuneScanLengthRight), 0xBEEF);
    EXPECT_EQ(Value(param.ExtParam0) & TL_EXT0_EJECT_DIRECTION_MASK, 3u);
    EXPECT_EQ((Value(param.ExtParam0) & TL_EXT0_MULTIFEED_MASK) >> TL_EXT0_MULTIFEED_SHIFT, 3u);
    EXPECT_NE(Value(param.ExtParam0) & TL_EXT0_IMPRINTER_CONTROL, 0u);
    EXPECT_EQ(Value(param.ExtParam4), 0xDEADBEEFu);

    std::vector<u8> hw(1 + sizeof(HWIMAGEPROCPARAMETER_UNION), 0);
    Put<u16>(hw, 1 + 0, 200);
    // The four margins follow each other without a gap from 15 to 22, with Rotate right behind at
    // 23. Different values in each reveal a margin read one byte off or taken for its neighbour.
    Put<u16>(hw, 1 + 15, 0x0085);
    Put<u16>(hw, 1 + 17, 0x0005);
    Put<u16>(hw, 1 + 19, 0x1280);
    Put<u16>(hw, 1 + 21, 0xFFFF);
    Put<u8>(hw, 1 + 23, 90);
    Put<u32>(hw, 1 + 24, 0x01020304u);
    Put<u32>(hw, 1 + 28, 0xA0B0C0D0u);
    Put<u8>(hw, 1 + 38, 2);
    HWIMAGEPROCPARAMETER_UNION parm;
    ASSERT_TRUE(TransToUnionHWImageProcParm(&parm, &hw[1]));
    EXPECT_EQ(Value(parm.CropDeskewMarginBottom), 0x0085);
    EXPECT_EQ(Value(parm.CropDeskewMarginRight), 0x0005);
    EXPECT_EQ(Value(parm.CropDeskewMarginTop), 0x1280);
    EXPECT_EQ(Value(parm.CropDeskewMarginLeft), 0xFFFF);
    EXPECT_EQ(Value(parm.Rotate), 90);
    EXPECT_EQ(Value(parm.ImageWidthResize), 0x01020304u);
    EXPECT_EQ(Value(parm.ImageHeightResize), 0xA0B0C0D0u);
    EXPECT_EQ(Value(parm.CropCarrierSheetMode), 2);
}

// Only the low byte counts: bit 7 is the sign and the lower seven bits the magnitude. 0x1285 drops
// 0x12, and 0x85 gives -5. 0x0080 is a negative zero and comes out as 0, and the range is -127 to
// 127.
TEST(HostRecords, CropMarginsAreSignAndMagnitude) {
    struct Case {
        u16 wMargin;
        int iValue;
    } cases[] = {{0x0085, -5},   {0x0005, 5}, {0x0000, 0},  {0x0080, 0},   {0x007F, 127},
                 {0x00FF, -127}, {0xFF05, 5}, {0x1285, -5}, {0xFFFF, -127}};
    for (const Case& c : cases) {
        EXPECT_EQ(CropMarginValue(c.wMargin), c.iValue) << std::hex << c.wMargin;
    }
}

} // namespace
