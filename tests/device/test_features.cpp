// The model feature lists and the bitmap the model object builds from them.
#include <gtest/gtest.h>

#include <set>

#include "CFeatureBitmap.h"
#include "Device_Features.h"

namespace {

// Ids the test asks: every id the bitmap can hold, the ids just beyond it
// and a few far outside.
std::vector<u32> AskedIds() {
    std::vector<u32> ids;
    // Goes 16 ids past the limit, so an id in the bytes just behind the bitmap would show up as a
    // reported feature.
    for (u32 id = 0; id < kFeatureIdLimit + 16; ++id) {
        ids.push_back(id);
    }
    // Cut to 8 or 16 bits, 0x100 and 0x10000 would become id 0, and the two largest values would
    // become small ids too. Asking for them shows that the full id is compared.
    for (u32 id : {0x100u, 0x10000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        ids.push_back(id);
    }
    return ids;
}

// Checks both directions: an id in the set must be reported, and an asked id outside it must not.
void ExpectExactly(const CFeatureBitmap& bitmap, const std::set<u32>& set) {
    for (u32 id : AskedIds()) {
        EXPECT_EQ(bitmap.GetFeature(static_cast<Device_Features>(id)), set.count(id) == 1) << "id " << id;
    }
}

// Expected sets shared by several models below. The order of the ids has no meaning in a set.
// kKR330UV differs from kKR180 by having 38 and 63 in place of 64 and 65.
const std::set<u32> kKR180{9, 8, 19, 12, 60, 10, 25, 29, 15, 61, 67, 64, 65, 28};
const std::set<u32> kKR330UV{9, 8, 19, 38, 12, 60, 10, 25, 29, 61, 67, 28, 63, 15};
const std::set<u32> kKR150S{8, 9, 10, 12, 19, 36, 37, 48, 59, 60, 67, 68, 61};

TEST(ModelFeatures, EveryModelListSetsExactlyItsIds) {
    struct Model {
        const char* szList;
        const Device_Features* pList;
        std::set<u32> ids;
    } models[] = {
        {"KR410Features", KR410Features, {8, 10, 12, 19, 36, 37, 48, 59, 60}},
        {"MQT7200Features", MQT7200Features, {8, 9, 10, 12, 19, 36, 37, 48, 59, 60, 61, 62}},
        {"HX3030Features", HX3030Features, {8, 9, 10, 12, 19, 36, 37, 48, 60, 61}},
        {"KR410_GlenmoraColorDropFeatures",
         KR410_GlenmoraColorDropFeatures,
         {8, 9, 10, 12, 19, 36, 37, 48, 27, 59, 60}},
        {"TL440H_OneStackOfPaperPerJobFeatures",
         TL440H_OneStackOfPaperPerJobFeatures,
         {8, 10, 12, 19, 36, 37, 48, 59, 60, 69}},
        {"KR180LFeatures", KR180LFeatures, kKR180},
        {"KR180_DPI200with300X200Features", KR180_DPI200with300X200Features, kKR180},
        {"KR590GXFeatures", KR590GXFeatures, kKR180},
        {"RQWTFeatures", RQWTFeatures, {9, 8, 19, 12, 60, 10, 25, 29, 15, 61, 67, 64, 28}},
        {"KR330UVFeatures", KR330UVFeatures, kKR330UV},
        {"TL85CKFeatures", TL85CKFeatures, kKR330UV},
        {"KR370QFeatures", KR370QFeatures, {9, 8, 19, 12, 60, 10, 25, 29, 15, 30, 61, 59, 67, 64, 65, 28}},
        {"LP270iFeatures", LP270iFeatures, {9, 8, 19, 12, 60, 10, 25, 29, 15, 30, 61, 67, 64, 65, 28}},
        {"LP9810LFeatures", LP9810LFeatures, kKR180},
        {"CorvelQ70LFeatures", CorvelQ70LFeatures, kKR180},
        {"NV2860LFeatures", NV2860LFeatures, kKR180},
        {"KR150Features", KR150Features, kKR180},
        {"KR150SFeatures", KR150SFeatures, kKR150S},
        {"RQMBFeatures", RQMBFeatures, kKR150S},
    };
    for (const Model& m : models) {
        SCOPED_TRACE(m.szList);
        // Each id appears once in a list.
        std::multiset<u32> listed;
        // The lists carry no length; they are read up to DF_END_OF_LIST, which each one must
        // therefore end with.
        for (const Device_Features* id = m.pList; *id != DF_END_OF_LIST; ++id) {
            listed.insert(*id);
        }
        // The set drops repeats and the multiset keeps them, so equal sizes mean that no id is
        // listed twice.
        EXPECT_EQ(std::set<u32>(listed.begin(), listed.end()).size(), listed.size());
        const CFeatureBitmap bitmap(m.pList);
        ASSERT_TRUE(bitmap.HasBitmap());
        ExpectExactly(bitmap, m.ids);
    }
}

// Without a list there is no bitmap, and a question about a feature must still be answered with
// no. A default-constructed object behaves the same.
TEST(ModelFeatures, ANullListReportsNoFeature) {
    const CFeatureBitmap none(nullptr);
    EXPECT_FALSE(none.HasBitmap());
    ExpectExactly(none, {});
    const CFeatureBitmap unset;
    ExpectExactly(unset, {});
}

TEST(ModelFeatures, IdsBeyondTheBitmapAreLeftOutOfItAndNeverReported) {
    // The ids around the bitmap's end and far beyond it.
    const Device_Features list[] = {static_cast<Device_Features>(71),
                                    static_cast<Device_Features>(72),
                                    static_cast<Device_Features>(79),
                                    static_cast<Device_Features>(80),
                                    static_cast<Device_Features>(1000),
                                    static_cast<Device_Features>(0xFFFFFFFF),
                                    DF_YCC_SUPPORT_1,
                                    DF_END_OF_LIST};
    const CFeatureBitmap bitmap(list);
    // 71 is the last id the bitmap holds; 72 and above are dropped. Id 1 stands behind them in the
    // list, so an id out of range is skipped and does not end the build.
    ExpectExactly(bitmap, {1, 71});
}

TEST(ModelFeatures, ABuildReplacesTheBitmap) {
    CFeatureBitmap bitmap(KR410Features);
    bitmap.Build(HX3030Features);
    // 59 was in the first list and not in the second, so it must be gone: a build starts from an
    // empty bitmap and does not add to the old one.
    ExpectExactly(bitmap, {8, 9, 10, 12, 19, 36, 37, 48, 60, 61});
    // Building from null takes the bitmap away, leaving the object as if made without a list.
    bitmap.Build(nullptr);
    EXPECT_FALSE(bitmap.HasBitmap());
    ExpectExactly(bitmap, {});
}

} // namespace
