/*
 * Builds the model on the CorvelQ70LFeatures list unless given another, and takes its scan
 * parameters from the KR180 rules.
 */
#include "CCorvelQ70.h"

#include "ModelFamilyRules.h"

CCorvelQ70::CCorvelQ70() : CCorvelQ70(CorvelQ70LFeatures) {}

CCorvelQ70::CCorvelQ70(const Device_Features* list) : CInterleavedDuplexScanner(list) {}

CScanner* CCorvelQ70::Create() {
    return new CCorvelQ70();
}

void CCorvelQ70::InitializeNewScanParameter() {
    InitializeModelScanParameter(GetModelScanRules(EModelScanRules::KR180));
}
