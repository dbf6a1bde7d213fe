/*
 * Keeps the defaults and duplex handling behind CKR180 but derives scan parameters from the KR370Q
 * rules.
 */
#include "CKR370Q.h"

#include "ModelFamilyRules.h"

CKR370Q::CKR370Q() : CKR180(KR370QFeatures) {}

CKR370Q::CKR370Q(const Device_Features* list) : CKR180(list) {}

CScanner* CKR370Q::Create() {
    return new CKR370Q();
}

void CKR370Q::InitializeNewScanParameter() {
    InitializeModelScanParameter(GetModelScanRules(EModelScanRules::KR370Q));
}
