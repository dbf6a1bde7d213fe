/*
 * Sets the shared defaults at construction and reports the current interleave unit on request.
 */
#include "CInterleavedDuplexScanner.h"

CInterleavedDuplexScanner::CInterleavedDuplexScanner(const Device_Features* list) : CScanner(list) {
    // During construction this virtual call stops at this class; an override in a derived model is
    // not reached.
    InitializeVariables();
}

void CInterleavedDuplexScanner::InitializeVariables() {
    SetModelDefaults(kModelDuplexMode7);
}

u32 CInterleavedDuplexScanner::GetJPEGSizeBoundary() const {
    return kJPEGSizeBoundary32;
}

void CInterleavedDuplexScanner::GetDeMuxDuplexInformation(u8* flag, u32* value) const {
    *flag = 1;
    *value = wDeMuxDuplex;
}
