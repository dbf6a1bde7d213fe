/*
 * Adds a feature list and a factory to CKR410, whose constructor has already set the defaults.
 */
#include "CMQT7200.h"

CMQT7200::CMQT7200() : CKR410(MQT7200Features) {}

CMQT7200::CMQT7200(const Device_Features* list) : CKR410(list) {}

CScanner* CMQT7200::Create() {
    return new CMQT7200();
}
