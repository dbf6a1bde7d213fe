/*
 * Builds a scanner of the NV2860 family and derives its scan parameters by passing the KR150 rules
 * to the shared routine.
 */
#include "CKR150.h"

#include "ModelFamilyRules.h"

CKR150::CKR150() : CKR150(KR150Features) {}

CKR150::CKR150(const Device_Features* list) : CNV2860(list) {
    InitializeVariables();
}

CScanner* CKR150::Create() {
    return new CKR150();
}

void CKR150::InitializeNewScanParameter() {
    InitializeModelScanParameter(GetModelScanRules(EModelScanRules::KR150));
}
