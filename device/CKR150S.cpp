/*
 * Sets up a scanner with duplex mode 0 and derives its scan parameters by handing the KR150S rules
 * to the shared routine.
 */
#include "CKR150S.h"

#include "ModelFamilyRules.h"

CKR150S::CKR150S() : CKR150S(KR150SFeatures) {}

CKR150S::CKR150S(const Device_Features* list) : CScanner(list) {
    // Models that pass their own feature list through this constructor get the same defaults.
    InitializeVariables();
}

CScanner* CKR150S::Create() {
    return new CKR150S();
}

void CKR150S::InitializeVariables() {
    SetModelDefaults(DeviceDuplexMode{0});
}

void CKR150S::GetDeMuxDuplexInformation(u8* flag, u32* value) const {
    *flag = 1;
    *value = wDeMuxDuplex;
}

u32 CKR150S::GetFlashRAMCCDType() const {
    return kKR150SFlashRAMCCDType;
}

void CKR150S::InitializeNewScanParameter() {
    InitializeModelScanParameter(GetModelScanRules(EModelScanRules::KR150S));
}
