#include "CScanner.h"

#include <cstring>

#include "dbg.h"

CScanner::CScanner() : CScanner(nullptr) {}

CScanner::CScanner(const Device_Features* list) {
    InitObject(list);
}

CScanner::~CScanner() = default;

void CScanner::InitObject(const Device_Features* list) {
    InquiryData.Clear();
    bNVMVersion = 0;
    std::memset(NVMDataV1, 0, sizeof NVMDataV1);
    std::memset(NVMDataV2, 0, sizeof NVMDataV2);
    Clear(); // both scan-parameter records, both flags, both image-processing records
    dwBaseTransferSize = kScannerBaseTransferSize;
    blQualityMode = 1;
    blEOPStyle = 0;
    DuplexMode = DeviceDuplexMode{0};
    wDeMuxDuplex = 0;
    DuplexMultiFeedStyle = DeviceDuplexMultiFeedStyle{0};
    dwAddedLines = 0;
    dwCutLeft = 0;
    dwCutRight = 0;
    dwCutTop = 0;
    dwWorkLineNum = 0;
    dwWorkLength = 0;
    blResolutionChanged = 0;
    blCalibrated = 0;
    // An allocation failure here ends the construction; the factory passes
    // it on.
    pStageParameterBlock.reset(new u8[kStageParameterBlockSize]());
    dwImageStageCount = 0;
    dwBackgroundStageCount = 0;
    dwIRUVStageCount = 0;
    std::memset(ImageStages, 0, sizeof ImageStages);
    std::memset(BackgroundStages, 0, sizeof BackgroundStages);
    std::memset(IRUVStages, 0, sizeof IRUVStages);
    // Without a list, or without memory for the bitmap, the model reports no
    // feature.
    FeatureBitmap.Build(list);
}

bool CScanner::SetInquiryData(u8* inquiry, u32 size) {
    return InquiryData.Store(inquiry, size);
}

u32 CScanner::GetImageProcessVariable(u32 kind, u32* count, CImageProcess_InitializeParameter** list) {
    switch (kind) {
    case kStageListPageFront:
    case kStageListPageRear:
        *count = dwImageStageCount;
        *list = ImageStages;
        break;
    case kStageListBackgroundFront:
    case kStageListBackgroundRear:
        *count = dwBackgroundStageCount;
        *list = BackgroundStages;
        break;
    default:
        *count = 0;
        *list = nullptr;
        break;
    }
    return *count;
}

u32 CScanner::GetIRUVImageProcessVariable(u32* count, CImageProcess_InitializeParameter** list) {
    *count = dwIRUVStageCount;
    *list = IRUVStages;
    return *count;
}

void CScanner::SetQualityMode(bool on) {
    blQualityMode = on ? 1 : 0;
}

u32 CScanner::GetJPEGSizeBoundary() const {
    return kJPEGSizeBoundary;
}

u32 CScanner::GetTransferSize() const {
    return dwBaseTransferSize;
}

bool CScanner::GetFeature(Device_Features id) const {
    return FeatureBitmap.GetFeature(id);
}

bool CScanner::GetQualityMode() const {
    return blQualityMode != 0;
}

bool CScanner::IsK5EOPStyle() const {
    return GetFeature(DF_K5_EOP_STYLE) || (GetFeature(DF_K5_EOP_STYLE_OPTIONAL) && blEOPStyle != 0);
}

u32 CScanner::GetLineBoundary() const {
    return 1;
}

DeviceDuplexMultiFeedStyle CScanner::GetDuplexMultiFeedStyle() const {
    return DuplexMultiFeedStyle;
}

void CScanner::SetDuplexMultiFeedStyle(DeviceDuplexMultiFeedStyle style) {
    DuplexMultiFeedStyle = style;
}

void CScanner::SetDeMuxDuplex(u16 lines) {
    wDeMuxDuplex = lines;
}

void CScanner::GetDeMuxDuplexInformation(u8* flag, u32* value) const {
    *flag = 0;
    *value = 0;
}

void CScanner::SetDuplexMode(DeviceDuplexMode mode) {
    DuplexMode = mode;
}

DeviceDuplexMode CScanner::GetDuplexMode() const {
    return DuplexMode;
}

u32 CScanner::GetFlashRAMCCDType() const {
    return 0;
}

void CScanner::AdjustSendingGammaTable(u8* /*table*/, u8 /*channel*/, u32 /*size*/,
                                       SCANPARAMETER_UNION* /*param*/) {}

void CScanner::InitializeNewScanParameter() {
    FWScanParameter = APScanParameter;
    dwWorkLineNum = static_cast<u32>(APScanParameter.LineNum);
    dwWorkLength = static_cast<u32>(APScanParameter.Length);
    dwAddedLines = 0;
    dwCutLeft = 0;
    dwCutRight = 0;
}

void CScanner::InitializeImageVariables(CScannerManagerScannerItem* /*item*/) {
    dwImageStageCount = 0;
    dwIRUVStageCount = 0;
}

void CScanner::InitializeBackgroundVariables(CScannerManagerScannerItem* /*item*/) {
    dwBackgroundStageCount = 0;
}

void CScanner::GetInquiryData(TL_InquiryData_UNION* out) const {
    *out = InquiryData;
}

bool CScanner::SetNVMData(const u8* data, u8 versionX100, u16 size) {
    bNVMVersion = static_cast<u8>(versionX100 / 100);
    switch (bNVMVersion) {
    case 1:
        std::memcpy(NVMDataV1, data, size < kNVMDataV1Size ? size : kNVMDataV1Size);
        return true;
    case 2:
        std::memcpy(NVMDataV2, data, size < kNVMDataV2Size ? size : kNVMDataV2Size);
        return true;
    default:
        return false;
    }
}

void CScanner::TransformScanParameter(CScannerManagerScannerItem* item) {
    InitializeNewScanParameter();
    InitializeImageVariables(item);
    InitializeBackgroundVariables(item);
}
