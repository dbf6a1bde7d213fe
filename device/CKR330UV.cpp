/*
 * Supplies only a feature list and a factory; the scan set-up is inherited from CKR180_IRUV.
 */
#include "CKR330UV.h"

CKR330UV::CKR330UV() : CKR180_IRUV(KR330UVFeatures) {}

CKR330UV::CKR330UV(const Device_Features* list) : CKR180_IRUV(list) {}

CScanner* CKR330UV::Create() {
    return new CKR330UV();
}
