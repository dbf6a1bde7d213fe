/*
 * Passes HX3030Features, or a caller's own list, to the CKR410 base.
 */
#include "CHX3030.h"

CHX3030::CHX3030() : CKR410(HX3030Features) {}

CHX3030::CHX3030(const Device_Features* list) : CKR410(list) {}

CScanner* CHX3030::Create() {
    return new CHX3030();
}
