/*
 * Builds the scanner on the interleaved-duplex defaults and hands the KR180 rules to the shared
 * parameter routine.
 */
#include "CKR180.h"

#include "ModelFamilyRules.h"

CKR180::CKR180() : CKR180(KR180LFeatures) {}

CKR180::CKR180(const Device_Features* list) : CInterleavedDuplexScanner(list) {}

CScanner* CKR180::Create() {
    return new CKR180();
}

void CKR180::InitializeNewScanParameter() {
    InitializeModelScanParameter(GetModelScanRules(EModelScanRules::KR180));
}
