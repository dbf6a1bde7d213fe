// The scanner model base class: its defaults, the inquiry and NVM records it
// keeps, its feature bitmap, the stored duplex settings, the stage-list
// look-up and the order of the job-start derivation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CKR410.h"
#include "CScanner.h"
#include "emulator/CEmuInquiryBuilder.h"

namespace {

// An exactly sized heap copy, so that ASan sees any read past the bytes.
std::unique_ptr<u8[]> HeapCopy(const std::vector<u8>& bytes) {
    auto p = std::make_unique<u8[]>(bytes.size());
    std::memcpy(p.get(), bytes.data(), bytes.size());
    return p;
}

// Fills the record with a running pattern (1, 8, 15, ...) so that a shifted copy shows, then
// writes the version to byte 2 and the length to bytes 3 and 4, high byte first. The stated length
// is independent of the real size: 2000 becomes 0x07 0xD0 even in a 1024-byte record. The size
// must be at least 5.
std::vector<u8> InquiryRecord(u8 version, u16 length, std::size_t size) {
    std::vector<u8> r(size);
    for (std::size_t i = 0; i < size; ++i) {
        r[i] = static_cast<u8>(i * 7 + 1);
    }
    r[2] = version;
    r[3] = static_cast<u8>(length >> 8);
    r[4] = static_cast<u8>(length);
    return r;
}

TEST(ScannerModel, TheBaseStartsWithItsDefaults) {
    CScanner model;
    EXPECT_EQ(model.dwBaseTransferSize, 0x10000u);
    EXPECT_TRUE(model.GetQualityMode());
    EXPECT_EQ(model.blEOPStyle, 0);
    EXPECT_EQ(model.GetDuplexMode(), DeviceDuplexMode{0});
    EXPECT_EQ(model.GetDuplexMultiFeedStyle(), DeviceDuplexMultiFeedStyle{0});
    EXPECT_EQ(model.GetJPEGSizeBoundary(), 16u);
    EXPECT_EQ(model.GetFlashRAMCCDType(), 0u);
    EXPECT_EQ(model.bNVMVersion, 0);
    EXPECT_EQ(model.blCalibrated, 0);
    EXPECT_EQ(model.dwCutLeft + model.dwCutRight + model.dwCutTop + model.dwAddedLines, 0u);
    EXPECT_NE(model.pStageParameterBlock, nullptr);
    for (u32 i = 0; i < kStageParameterBlockSize; ++i) {
        ASSERT_EQ(model.pStageParameterBlock[i], 0) << i;
    }
    TL_InquiryData_UNION inquiry;
    // Every byte starts non-zero, so the zeros checked below can only come from the copy
    // GetInquiryData makes.
    std::memset(&inquiry, 0xFF, sizeof inquiry);
    model.GetInquiryData(&inquiry);
    for (u8 b : inquiry.bData) {
        ASSERT_EQ(b, 0);
    }
    // Both outputs start at 9, so a call that left them unwritten would fail the checks.
    u8 flag = 9;
    u32 value = 9;
    model.GetDeMuxDuplexInformation(&flag, &value);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(value, 0u);
}

TEST(ScannerModel, AModelWithoutAListReportsNoFeature) {
    CScanner model;
    for (u32 id = 0; id < 100; ++id) {
        EXPECT_FALSE(model.GetFeature(static_cast<Device_Features>(id))) << id;
    }
    EXPECT_FALSE(model.IsK5EOPStyle());
}

TEST(ScannerModel, FeaturesOutsideTheBitmapAreNotSet) {
    // Feature 71 is the last id the bitmap holds. 72 is in the list as well but must read as
    // unset, like the ids that were not listed.
    const Device_Features list[] = {DF_NO_MAX_RESOLUTION, static_cast<Device_Features>(71),
                                    static_cast<Device_Features>(72), DF_END_OF_LIST};
    CScanner model(list);
    EXPECT_TRUE(model.GetFeature(DF_NO_MAX_RESOLUTION));
    EXPECT_TRUE(model.GetFeature(static_cast<Device_Features>(71)));
    // The largest ids would index far outside the bitmap, so the look-up has to compare the id
    // with the bitmap's range before it reads a bit.
    for (u32 id : {72u, 73u, 80u, 1000u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(model.GetFeature(static_cast<Device_Features>(id))) << id;
    }
}

TEST(ScannerModel, K5EndOfPageStyle) {
    // The first feature turns the style on by itself. The optional one also needs blEOPStyle to be
    // non-zero, so the same model answers false first and true once the field is set.
    const Device_Features always[] = {DF_K5_EOP_STYLE, DF_END_OF_LIST};
    const Device_Features optional[] = {DF_K5_EOP_STYLE_OPTIONAL, DF_END_OF_LIST};
    CScanner alwaysModel(always);
    CScanner optionalModel(optional);
    EXPECT_TRUE(alwaysModel.IsK5EOPStyle());
    EXPECT_FALSE(optionalModel.IsK5EOPStyle());
    optionalModel.blEOPStyle = 1;
    EXPECT_TRUE(optionalModel.IsK5EOPStyle());
    // The registered model lacks feature 22 and keeps the style at 0.
    std::unique_ptr<CScanner> kr410(CKR410::Create());
    EXPECT_FALSE(kr410->IsK5EOPStyle());
}

// The record's own rules are pinned with TL_InquiryData_UNION; here the
// model's slot keeps what the record accepts and leaves the rest.
TEST(ScannerModel, TheInquirySlotKeepsVersion2RecordsWithinTheBytesRead) {
    CScanner model;
    const std::vector<u8> first = emu::CEmuInquiryBuilder().Texts("TLDRV", "Model", "1.00").Build();
    // The heap copy is freed at the end of this statement, so the text read back later has to come
    // from bytes the model copied for itself.
    ASSERT_TRUE(model.SetInquiryData(HeapCopy(first).get(), static_cast<u32>(first.size())));
    std::vector<u8> version1 = first;
    // Only the version byte differs from the accepted record, so the refusal can have no other
    // cause.
    version1[2] = 1;
    EXPECT_FALSE(model.SetInquiryData(HeapCopy(version1).get(), static_cast<u32>(version1.size())));
    TL_InquiryData_UNION kept;
    model.GetInquiryData(&kept);
    EXPECT_EQ(kept.GetText(0), "TLDRV") << "the refused record changed nothing";

    // A record that says 2000 bytes: 1157 of a long buffer, 1024 of a
    // 1024-byte read.
    for (std::size_t read : {2000u, 1024u}) {
        SCOPED_TRACE(read);
        const std::vector<u8> bytes = InquiryRecord(2, 2000, read);
        ASSERT_TRUE(model.SetInquiryData(HeapCopy(bytes).get(), static_cast<u32>(read)));
        model.GetInquiryData(&kept);
        // A read of 2000 is capped at the slot's 1157 bytes; a read of 1024 is kept whole and the
        // remaining 133 bytes must be 0. The first pass filled those bytes with the pattern, so
        // the second one also shows that storing a record clears what the previous one left.
        const std::size_t n = std::min<std::size_t>(read, kInquiryDataSize);
        EXPECT_EQ(std::memcmp(kept.bData, bytes.data(), n), 0);
        for (std::size_t i = n; i < kInquiryDataSize; ++i) {
            ASSERT_EQ(kept.bData[i], 0) << i;
        }
    }
}

TEST(ScannerModel, NVMRecordsByVersion) {
    // The version times 100 selects the store: 100 to 199 is version 1, 200 and above is version
    // 2, and anything below 100 is refused. The size is cut to the store's own size, so 200 bytes
    // of version 1 keep 132 and 300 bytes of version 2 keep 261, while 50 bytes stay 50.
    struct Case {
        u8 bVersionX100;
        u16 wSize;
        bool blKept;
        u8 bVersion;
        u32 dwV1Bytes;
        u32 dwV2Bytes;
    } cases[] = {
        {100, 200, true, 1, 132, 0}, {100, 50, true, 1, 50, 0},   {199, 132, true, 1, 132, 0},
        {200, 100, true, 2, 0, 100}, {250, 300, true, 2, 0, 261}, {255, 261, true, 2, 0, 261},
        {99, 100, false, 0, 0, 0},   {0, 100, false, 0, 0, 0},
    };
    std::vector<u8> data(300);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<u8>(i + 1);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bVersionX100);
        CScanner model;
        EXPECT_EQ(model.SetNVMData(data.data(), c.bVersionX100, c.wSize), c.blKept);
        EXPECT_EQ(model.bNVMVersion, c.bVersion);
        // Both stores are compared in full for every case, so bytes written to the wrong version's
        // store, or past the given size, show as non-zero.
        for (u32 i = 0; i < kNVMDataV1Size; ++i) {
            ASSERT_EQ(model.NVMDataV1[i], i < c.dwV1Bytes ? data[i] : 0) << i;
        }
        for (u32 i = 0; i < kNVMDataV2Size; ++i) {
            ASSERT_EQ(model.NVMDataV2[i], i < c.dwV2Bytes ? data[i] : 0) << i;
        }
    }
}

TEST(ScannerModel, StageListsByKind) {
    CScanner model;
    // The three counts differ, so a mixed-up list shows in the count as well as in the pointer.
    model.dwImageStageCount = 3;
    model.dwBackgroundStageCount = 1;
    model.dwIRUVStageCount = 2;
    struct Case {
        u32 dwKind;
        u32 dwCount;
        const CImageProcess_InitializeParameter* pList;
    } cases[] = {
        {0, 3, model.ImageStages},      {1, 3, model.ImageStages}, {2, 1, model.BackgroundStages},
        {3, 1, model.BackgroundStages}, {4, 0, nullptr},           {0xFFFFFFFF, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dwKind);
        u32 count = 99;
        // Starts at a list that none of the kinds may return, so an unknown kind has to write null
        // and a count of 0 itself.
        CImageProcess_InitializeParameter* list = model.IRUVStages;
        EXPECT_EQ(model.GetImageProcessVariable(c.dwKind, &count, &list), c.dwCount);
        EXPECT_EQ(count, c.dwCount);
        EXPECT_EQ(list, c.pList);
    }
    u32 count = 0;
    CImageProcess_InitializeParameter* list = nullptr;
    EXPECT_EQ(model.GetIRUVImageProcessVariable(&count, &list), 2u);
    EXPECT_EQ(list, model.IRUVStages);
}

TEST(ScannerModel, StoredSettingsComeBack) {
    CScanner model;
    model.SetDuplexMode(DeviceDuplexMode{7});
    model.SetDuplexMultiFeedStyle(DeviceDuplexMultiFeedStyle{2});
    model.SetDeMuxDuplex(0x1234);
    model.SetQualityMode(false);
    EXPECT_EQ(model.GetDuplexMode(), DeviceDuplexMode{7});
    EXPECT_EQ(model.GetDuplexMultiFeedStyle(), DeviceDuplexMultiFeedStyle{2});
    EXPECT_EQ(model.wDeMuxDuplex, 0x1234);
    EXPECT_FALSE(model.GetQualityMode());
    HWIMAGEPROCPARAMETER_UNION both;
    std::memset(&both, 0x3C, sizeof both);
    model.SetAPHWImageProcParm(&both, kHWSideBoth);
    // One call with kHWSideBoth has to fill the front and the rear record; each is read back into
    // a zeroed copy.
    for (int k : {kHWRecordFront, kHWRecordRear}) {
        HWIMAGEPROCPARAMETER_UNION out;
        std::memset(&out, 0, sizeof out);
        model.GetAPHWImageProcParm(&out, k);
        EXPECT_EQ(std::memcmp(&out, &both, sizeof out), 0) << k;
    }
}

// A model that records the order of the derivation steps and its own
// destruction.
class RecordingModel : public CScanner {
public:
    // The model keeps both pointers without owning them, so the log and the flag must outlive it.
    // The tests declare them before the model.
    RecordingModel(std::vector<std::string>* log, bool* destroyed) : pLog(log), pDestroyed(destroyed) {}
    ~RecordingModel() override { *pDestroyed = true; }
    void InitializeNewScanParameter() override {
        // The base step still has to run, because the test later reads the device-side parameters
        // and the line count it derives.
        CScanner::InitializeNewScanParameter();
        pLog->push_back("parameters");
    }
    void InitializeImageVariables(CScannerManagerScannerItem* item) override {
        // The item is only compared with null and the base builder is not called. That is what
        // lets the test pass a pointer that is no real item.
        pLog->push_back(item != nullptr ? "page list with item" : "page list");
    }
    void InitializeBackgroundVariables(CScannerManagerScannerItem* item) override {
        pLog->push_back(item != nullptr ? "background list with item" : "background list");
    }

private:
    std::vector<std::string>* pLog;
    bool* pDestroyed;
};

TEST(ScannerModel, TheDerivationRunsItsThreeStepsInOrder) {
    std::vector<std::string> log;
    bool destroyed = false;
    RecordingModel model(&log, &destroyed);
    SCANPARAMETER_UNION host;
    std::memset(&host, 0, sizeof host);
    host.Version = 200;
    host.XRes = 300;
    host.LineNum = 1001;
    // The host's set must be stored before TransformScanParameter, which derives the device's set
    // from it.
    model.SetAPScanParameter(&host);
    auto* item = reinterpret_cast<CScannerManagerScannerItem*>(&log); // only passed on
    model.TransformScanParameter(item);
    EXPECT_EQ(log,
              (std::vector<std::string>{"parameters", "page list with item", "background list with item"}));
    SCANPARAMETER_UNION device;
    model.GetNewScanParameter(&device);
    EXPECT_EQ(device.XRes, 300);
    EXPECT_EQ(model.dwWorkLineNum, 1001u);
}

TEST(ScannerModel, AModelIsDestroyedWholeThroughTheBase) {
    std::vector<std::string> log;
    bool destroyed = false;
    // Deleting through a base pointer reaches the derived destructor only if the base destructor
    // is virtual. The flag lives in the test, so it can be read after the model is gone.
    CScanner* model = new RecordingModel(&log, &destroyed);
    delete model;
    EXPECT_TRUE(destroyed);
}

} // namespace
