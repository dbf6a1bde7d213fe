/*
 * Follows the construction of its base but takes scan parameters from the KR590GX rules, without
 * running the base's version first.
 */
#include "CKR590GX.h"

#include "ModelFamilyRules.h"

CKR590GX::CKR590GX() : CKR180_DPI200with300X200(KR590GXFeatures) {}

CKR590GX::CKR590GX(const Device_Features* list) : CKR180_DPI200with300X200(list) {}

CScanner* CKR590GX::Create() {
    return new CKR590GX();
}

void CKR590GX::InitializeNewScanParameter() {
    InitializeModelScanParameter(GetModelScanRules(EModelScanRules::KR590GX));
}
