/*
 * Gives the family its defaults, duplex unit and sensor type, and leaves parameter derivation to
 * CScanner.
 */
#include "CKR410.h"

CKR410::CKR410() : CKR410(KR410Features) {}

CKR410::CKR410(const Device_Features* list) : CScanner(list) {
    // Run here so that derived models need no call of their own.
    InitializeVariables();
}

CScanner* CKR410::Create() {
    return new CKR410();
}

void CKR410::InitializeVariables() {
    SetModelDefaults(DeviceDuplexMode{0});
}

void CKR410::GetDeMuxDuplexInformation(u8* flag, u32* value) const {
    *flag = 1;
    *value = wDeMuxDuplex;
}

u32 CKR410::GetFlashRAMCCDType() const {
    return kKR410FlashRAMCCDType;
}
