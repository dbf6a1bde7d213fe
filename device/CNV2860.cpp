/*
 * Passes the model's feature list and rule set to the shared base, where the scan parameters are
 * derived.
 */
#include "CNV2860.h"

#include "ModelFamilyRules.h"

CNV2860::CNV2860() : CNV2860(NV2860LFeatures) {}

CNV2860::CNV2860(const Device_Features* list) : CInterleavedDuplexScanner(list) {}

CScanner* CNV2860::Create() {
    return new CNV2860();
}

void CNV2860::InitializeNewScanParameter() {
    InitializeModelScanParameter(GetModelScanRules(EModelScanRules::NV2860));
}
