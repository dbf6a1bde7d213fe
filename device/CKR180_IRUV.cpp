/*
 * Routes three set-up steps to the infrared and ultraviolet handling: scan parameters by the
 * KR330UV rules, image and background variables by shared helpers.
 */
#include "CKR180_IRUV.h"

#include "ModelFamilyRules.h"

void CKR180_IRUV::InitializeNewScanParameter() {
    InitializeModelScanParameter(GetModelScanRules(EModelScanRules::KR330UV));
}

void CKR180_IRUV::InitializeImageVariables(CScannerManagerScannerItem* item) {
    InitializeIRUVImageVariables(item);
}

void CKR180_IRUV::InitializeBackgroundVariables(CScannerManagerScannerItem* item) {
    InitializeIRUVBackgroundVariables(item);
}
