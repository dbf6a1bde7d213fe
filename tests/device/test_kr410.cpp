// The registered model's own slots: the interleaved duplex stream it
// describes, its flash-RAM sensor type and its defaults; everything else is
// the base model's.
#include <gtest/gtest.h>

#include <memory>

#include "CKR410.h"
#include "CScanner.h"

namespace {

TEST(KR410Model, DescribesTheInterleavedDuplexStreamTheDeviceGave) {
    std::unique_ptr<CScanner> model(CKR410::Create());
    CScanner base;
    for (u16 lines : {u16{0}, u16{1}, u16{16}, u16{0x1234}, u16{0xFFFF}}) {
        SCOPED_TRACE(lines);
        model->SetDeMuxDuplex(lines);
        base.SetDeMuxDuplex(lines);
        u8 flag = 7;
        u32 value = 7;
        model->GetDeMuxDuplexInformation(&flag, &value);
        EXPECT_EQ(flag, 1);
        EXPECT_EQ(value, lines);
        // The base model describes no such stream whatever it was given.
        base.GetDeMuxDuplexInformation(&flag, &value);
        EXPECT_EQ(flag, 0);
        EXPECT_EQ(value, 0u);
    }
}

TEST(KR410Model, HasItsOwnSensorTypeAndDefaults) {
    std::unique_ptr<CScanner> model(CKR410::Create());
    EXPECT_EQ(model->GetFlashRAMCCDType(), 3u);
    EXPECT_EQ(CScanner().GetFlashRAMCCDType(), 0u);
    EXPECT_EQ(model->dwBaseTransferSize, 0x40000u);
    EXPECT_TRUE(model->GetQualityMode());
    EXPECT_EQ(model->blEOPStyle, 0);
    EXPECT_EQ(model->GetDuplexMode(), DeviceDuplexMode{0});
    EXPECT_EQ(model->GetJPEGSizeBoundary(), 16u);
    // The duplex settings of a job are the device's and stay as set.
    model->SetDuplexMode(DeviceDuplexMode{7});
    EXPECT_EQ(model->GetDuplexMode(), DeviceDuplexMode{7});
}

TEST(KR410Model, AVariantPassesItsOwnFeatures) {
    const Device_Features list[] = {DF_K5_EOP_STYLE, DF_END_OF_LIST};
    CKR410 variant(list);
    CKR410 registered;
    EXPECT_TRUE(variant.GetFeature(DF_K5_EOP_STYLE));
    EXPECT_FALSE(variant.GetFeature(DF_BACKGROUND_LINES));
    EXPECT_TRUE(registered.GetFeature(DF_BACKGROUND_LINES));
    EXPECT_FALSE(registered.GetFeature(DF_K5_EOP_STYLE));
    // The family's defaults whatever the list.
    EXPECT_EQ(variant.dwBaseTransferSize, 0x40000u);
    u8 flag = 0;
    u32 value = 0;
    variant.SetDeMuxDuplex(8);
    variant.GetDeMuxDuplexInformation(&flag, &value);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(value, 8u);
    EXPECT_EQ(variant.GetFlashRAMCCDType(), 3u);
}

} // namespace
