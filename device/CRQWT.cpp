/*
 * Passes its own feature list to a base that does the rest.
 */
#include "CRQWT.h"

CRQWT::CRQWT() : CKR180_DPI200with300X200(RQWTFeatures) {}

CRQWT::CRQWT(const Device_Features* list) : CKR180_DPI200with300X200(list) {}

CScanner* CRQWT::Create() {
    return new CRQWT();
}
