// The model family of the registered model: its own slots (the interleaved
// duplex stream it describes, its flash-RAM sensor type), its defaults, the
// variants with their feature lists and the colour-drop variant's gamma
// tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "CHX3030.h"
#include "CKR410.h"
#include "CKR410_GlenmoraColorDrop.h"
#include "CMQT7200.h"
#include "CScanner.h"
#include "CTL440H_OneStackOfPaperPerJob.h"
#include "device/GammaTableUtil.h"
#include "device/ModelClassUtil.h"

namespace {

using gammatest::Identity;
using gammatest::Reshaped;

// Gives a model and a plain base object the same line counts and compares what each reports. The
// family model answers with flag 1 and the count, even for a count of 0, so the flag tells that
// the stream exists and not that lines were set.
TEST(KR410Model, DescribesTheInterleavedDuplexStreamTheDeviceGave) {
    std::unique_ptr<CScanner> model(CKR410::Create());
    CScanner base;
    // The counts go in as u16 and come out as u32: 0xFFFF has to return as 65535 without sign
    // extension, and 0x1234 would show swapped bytes.
    for (u16 lines : {u16{0}, u16{1}, u16{16}, u16{0x1234}, u16{0xFFFF}}) {
        SCOPED_TRACE(lines);
        model->SetDeMuxDuplex(lines);
        base.SetDeMuxDuplex(lines);
        // Starting at 7, which is neither expected result, proves that the call writes both
        // outputs. The base call then finds the model's results in them and has to overwrite these
        // with zeros.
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
    // The list ends with DF_END_OF_LIST and is declared before the model, so it outlives the model
    // whether or not the model keeps the pointer.
    const Device_Features list[] = {DF_K5_EOP_STYLE, DF_END_OF_LIST};
    CKR410 variant(list);
    CKR410 registered;
    // The two features are checked crosswise: a list passed to the constructor replaces the
    // registered model's list and does not add to it.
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

// One row of the family table: the factory, the feature list the model must match and the test for
// its class. The factory hands over a raw pointer that the caller has to own.
struct FamilyMember {
    const char* szName;
    CScanner* (*pCreate)();
    const Device_Features* pFeatures;
    bool (*pIsClass)(const CScanner*);
};

using modeltest::IsA;
using modeltest::Listed;

TEST(KR410Family, EveryMemberHasItsFeaturesAndTheFamilysSlots) {
    const FamilyMember members[] = {
        {"CKR410", &CKR410::Create, KR410Features, &IsA<CKR410>},
        {"CMQT7200", &CMQT7200::Create, MQT7200Features, &IsA<CMQT7200>},
        {"CHX3030", &CHX3030::Create, HX3030Features, &IsA<CHX3030>},
        {"CKR410_GlenmoraColorDrop", &CKR410_GlenmoraColorDrop::Create, KR410_GlenmoraColorDropFeatures,
         &IsA<CKR410_GlenmoraColorDrop>},
        {"CTL440H_OneStackOfPaperPerJob", &CTL440H_OneStackOfPaperPerJob::Create,
         TL440H_OneStackOfPaperPerJobFeatures, &IsA<CTL440H_OneStackOfPaperPerJob>},
    };
    for (const FamilyMember& m : members) {
        SCOPED_TRACE(m.szName);
        std::unique_ptr<CScanner> model(m.pCreate());
        EXPECT_TRUE(m.pIsClass(model.get()));
        // Holds for the variants too, so each of them must derive from CKR410 and can be used
        // wherever the family model is expected.
        EXPECT_TRUE(IsA<CKR410>(model.get()));
        // Comparing for equality catches a listed feature that the model lacks as well as one it
        // reports without listing. The ids run from 1 to 71, so a feature numbered 72 or above
        // needs a higher bound here.
        for (u32 id = 1; id < 72; ++id) {
            EXPECT_EQ(model->GetFeature(static_cast<Device_Features>(id)), Listed(m.pFeatures, id)) << id;
        }
        EXPECT_EQ(model->dwBaseTransferSize, 0x40000u);
        EXPECT_TRUE(model->GetQualityMode());
        EXPECT_EQ(model->GetDuplexMode(), DeviceDuplexMode{0});
        EXPECT_EQ(model->GetFlashRAMCCDType(), 3u);
        model->SetDeMuxDuplex(24);
        u8 flag = 0;
        u32 value = 0;
        model->GetDeMuxDuplexInformation(&flag, &value);
        EXPECT_EQ(flag, 1);
        EXPECT_EQ(value, 24u);
    }
    // Only the one-stack variant has feature 69.
    EXPECT_TRUE(Listed(TL440H_OneStackOfPaperPerJobFeatures, DF_ONE_STACK_PER_JOB));
    EXPECT_FALSE(Listed(KR410Features, DF_ONE_STACK_PER_JOB));
}

// Builds scan parameters in which only the mode and the colour filter are set, the two values the
// colour-drop cases vary.
SCANPARAMETER_UNION Scan(u32 mode, u8 filter) {
    SCANPARAMETER_UNION p{};
    p.ScanMode = mode;
    p.ColorFilter = filter;
    return p;
}

TEST(KR410ColorDrop, DropoutScansReshapeTheGammaTable) {
    // Mode and filter together choose the shape. For filters 2 and 3 the grey rows take 220 and
    // 232 with 0, while the lineart, halftone and error diffusion rows take 160 and 168 with 30.
    const gammatest::DropCase cases[] = {
        {TL_COLOUR_GREY, 2, 220, 0},
        {TL_COLOUR_GREY, 3, 232, 0},
        {0x6000002, 2, 220, 0},
        {0x6000002, 3, 232, 0},
        {TL_COLOUR_LINEART, 2, 160, 30},
        {TL_COLOUR_LINEART, 3, 168, 30},
        {TL_COLOUR_HALFTONE, 2, 160, 30},
        {TL_COLOUR_LINEART_DYNAMIC, 3, 168, 30},
        {TL_COLOUR_ERROR_DIFFUSION, 2, 160, 30},
        // No dropout, the drop of the first colour, or outside the modes.
        {TL_COLOUR_GREY, 0, 0, 0},
        {TL_COLOUR_GREY, 1, 0, 0},
        {TL_COLOUR_LINEART, 1, 0, 0},
        {TL_COLOUR_GREY, 4, 0, 0},
        {TL_COLOUR_COLOUR, 2, 0, 0},
        {TL_COLOUR_INFRARED, 2, 0, 0},
        {0x4000004, 3, 0, 0},
        {0x7000000, 2, 0, 0},
    };
    CKR410_GlenmoraColorDrop model;
    CKR410 plain;
    for (const gammatest::DropCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.dwMode << " filter " << int{c.bFilter});
        SCANPARAMETER_UNION p = Scan(c.dwMode, c.bFilter);
        // The adjustment works in place, so each case starts from a fresh identity table;
        // otherwise the shapes of earlier cases would add up.
        std::array<u8, 256> table = Identity();
        model.AdjustSendingGammaTable(table.data(), 1, 256, &p);
        EXPECT_EQ(table, c.Expected());
        // The registered model sends every table as it is.
        table = Identity();
        plain.AdjustSendingGammaTable(table.data(), 1, 256, &p);
        EXPECT_EQ(table, Identity());
    }
}

TEST(KR410ColorDrop, TablesOfTwoBytesAnEntryKeepTheirOddBytes) {
    CKR410_GlenmoraColorDrop model;
    SCANPARAMETER_UNION p = Scan(TL_COLOUR_GREY, 2);
    std::vector<u8> wide(512);
    // Even bytes hold the level, odd bytes a pattern that differs for every entry, so an odd byte
    // that was changed or moved to another entry would show.
    for (u32 i = 0; i < 256; ++i) {
        wide[2 * i] = static_cast<u8>(i);
        wide[2 * i + 1] = static_cast<u8>(0xA5 ^ i);
    }
    model.AdjustSendingGammaTable(wide.data(), 2, 512, &p);
    const std::array<u8, 256> expected = Reshaped(220, 0);
    for (u32 i = 0; i < 256; ++i) {
        ASSERT_EQ(wide[2 * i], expected[i]) << i;
        ASSERT_EQ(wide[2 * i + 1], static_cast<u8>(0xA5 ^ i)) << i;
    }
    // A table of another size is left alone.
    for (u32 size : {255u, 257u, 511u, 1024u}) {
        // The parameters are still those that reshaped the table above, so only the size can be
        // the reason for no change. 255 and 257 lie just either side of the accepted 256.
        std::vector<u8> other(size);
        for (u32 i = 0; i < size; ++i) {
            other[i] = static_cast<u8>(i);
        }
        const std::vector<u8> before = other;
        model.AdjustSendingGammaTable(other.data(), 1, size, &p);
        EXPECT_EQ(other, before) << size;
    }
}

TEST(KR410ColorDrop, SpecialGammaSpreadsOffsetsAndRaises) {
    // A source that is not the identity shows the look-up: src[i] = 255 - i.
    std::array<u8, 256> src{};
    for (u32 i = 0; i < 256; ++i) {
        src[i] = static_cast<u8>(255 - i);
    }
    std::array<u8, 256> dst{};
    // contrast 10, black 20, white 200: r = 235, lo = 28, hi = 60, so the
    // span 28..194 is spread over 167 steps.
    CKR410_GlenmoraColorDrop::MakeSpecialGamma(src.data(), dst.data(), 1.0, 0, 10, 200, 20);
    // With s = i - 28 the look-up index is s * 255 / 167, rounded down. Entry 100 gives 72 * 255 /
    // 167 = 109.9, so src[109]; entry 194 gives 253.5, so src[253]. Entries up to 28 take src[0] =
    // 255, and those from 195 take src[255] = 0.
    EXPECT_EQ(dst[27], 255);
    EXPECT_EQ(dst[28], 255);
    EXPECT_EQ(dst[100], 255 - 109);
    EXPECT_EQ(dst[194], 255 - 253);
    EXPECT_EQ(dst[195], 0);
    EXPECT_EQ(dst[255], 0);
    // A negative offset is held at 0.
    CKR410_GlenmoraColorDrop::MakeSpecialGamma(src.data(), dst.data(), 1.0, -40, 0, 255, 0);
    // Entry i looks up src[i - 40]: 41 gives src[1] = 254 and 255 gives src[215] = 40. Entry 10
    // would need index -30 and takes src[0] instead.
    EXPECT_EQ(dst[10], 255);
    EXPECT_EQ(dst[40], 255);
    EXPECT_EQ(dst[41], 254);
    EXPECT_EQ(dst[255], 40);
    // Gamma 2 takes the square root of each level.
    const std::array<u8, 256> id = Identity();
    // With the identity as source each entry is the look-up index itself, 255 * sqrt(i / 255)
    // rounded to nearest: 64 gives 127.7 and so 128, 128 gives 180.7 and so 181.
    CKR410_GlenmoraColorDrop::MakeSpecialGamma(id.data(), dst.data(), 2.0, 0, 0, 255, 0);
    EXPECT_EQ(dst[0], 0);
    EXPECT_EQ(dst[1], 16);
    EXPECT_EQ(dst[64], 128);
    EXPECT_EQ(dst[128], 181);
    EXPECT_EQ(dst[254], 254);
    EXPECT_EQ(dst[255], 255);
    // A gamma of 0 or below gives no out-of-table look-up.
    for (double gamma : {0.0, -1.0, 1e-9}) {
        CKR410_GlenmoraColorDrop::MakeSpecialGamma(id.data(), dst.data(), gamma, 0, 0, 255, 0);
        // The top level is 255 / 255 = 1, and 1 stays 1 under any power, so 255 is expected
        // whatever the gamma.
        EXPECT_EQ(dst[255], 255) << gamma;
    }
}

} // namespace
