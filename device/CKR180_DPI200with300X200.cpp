/*
 * Reuses the construction of CKR180 and swaps in another rule set for the scan parameters.
 */
#include "CKR180_DPI200with300X200.h"

#include "ModelFamilyRules.h"

CKR180_DPI200with300X200::CKR180_DPI200with300X200()
    : CKR180_DPI200with300X200(KR180_DPI200with300X200Features) {}

CKR180_DPI200with300X200::CKR180_DPI200with300X200(const Device_Features* list) : CKR180(list) {}

CScanner* CKR180_DPI200with300X200::Create() {
    return new CKR180_DPI200with300X200();
}

// Replaces the version of CKR180 without calling it, so the KR180 rules are not applied first.
void CKR180_DPI200with300X200::InitializeNewScanParameter() {
    InitializeModelScanParameter(GetModelScanRules(EModelScanRules::KR180_DPI200with300X200));
}
