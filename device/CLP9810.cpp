/*
 * Builds on the interleaved-duplex defaults and uses the same KR180 rules as CKR180, so a change
 * to them reaches this model too.
 */
#include "CLP9810.h"

#include "ModelFamilyRules.h"

CLP9810::CLP9810() : CLP9810(LP9810LFeatures) {}

CLP9810::CLP9810(const Device_Features* list) : CInterleavedDuplexScanner(list) {}

CScanner* CLP9810::Create() {
    return new CLP9810();
}

void CLP9810::InitializeNewScanParameter() {
    InitializeModelScanParameter(GetModelScanRules(EModelScanRules::KR180));
}
