/*
 * Gives CKR180_IRUV the TL85CKFeatures list, or a caller's own list.
 */
#include "CTL85CK.h"

CTL85CK::CTL85CK() : CKR180_IRUV(TL85CKFeatures) {}

CTL85CK::CTL85CK(const Device_Features* list) : CKR180_IRUV(list) {}

CScanner* CTL85CK::Create() {
    return new CTL85CK();
}
