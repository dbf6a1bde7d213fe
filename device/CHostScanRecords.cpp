/*
 * Keeps the scan records as plain byte copies, so neither the caller's buffer nor the kept record
 * depends on the other afterwards. SetAPScanParameter leaves FWScanParameter alone, so
 * GetNewScanParameter does not reflect a new host setting by itself.
 */
#include "CHostScanRecords.h"

#include <cstring>

void CHostScanRecords::Clear() {
    std::memset(&APScanParameter, 0, sizeof APScanParameter);
    std::memset(&FWScanParameter, 0, sizeof FWScanParameter);
    blHWProcessOn = 0;
    blHWImageDeform = 0;
    std::memset(APHWImageProcParm, 0, sizeof APHWImageProcParm);
}

void CHostScanRecords::SetAPScanParameter(const SCANPARAMETER_UNION* param) {
    std::memcpy(&APScanParameter, param, sizeof APScanParameter);
}

void CHostScanRecords::GetAPScanParameter(SCANPARAMETER_UNION* out) const {
    std::memcpy(out, &APScanParameter, sizeof *out);
}

void CHostScanRecords::GetNewScanParameter(SCANPARAMETER_UNION* out) const {
    std::memcpy(out, &FWScanParameter, sizeof *out);
}

// Sides count from 1 and records from 0: a record set for side 1 is read back with k = 0, one set
// for side 2 with k = 1.
bool CHostScanRecords::SetAPHWImageProcParm(const HWIMAGEPROCPARAMETER_UNION* parm, int side) {
    switch (side) {
    case kHWSideBoth:
        std::memcpy(&APHWImageProcParm[kHWRecordFront], parm, sizeof *parm);
        std::memcpy(&APHWImageProcParm[kHWRecordRear], parm, sizeof *parm);
        return true;
    case kHWSideFront:
        std::memcpy(&APHWImageProcParm[kHWRecordFront], parm, sizeof *parm);
        return true;
    case kHWSideRear:
        std::memcpy(&APHWImageProcParm[kHWRecordRear], parm, sizeof *parm);
        return true;
    default:
        return false;
    }
}

bool CHostScanRecords::GetAPHWImageProcParm(HWIMAGEPROCPARAMETER_UNION* out, int k) const {
    if (k != kHWRecordFront && k != kHWRecordRear) {
        // Clearing the output keeps a caller that ignores the result from using stale bytes.
        std::memset(out, 0, sizeof *out);
        return false;
    }
    std::memcpy(out, &APHWImageProcParm[k], sizeof *out);
    return true;
}
