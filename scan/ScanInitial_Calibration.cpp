// The calibration step of the device-read thread's preparation.
#include "CScannerManagerScannerItem.h"
#include "ScanDataTypes.h"
#include "ScanInitial.h"
#include "dbg.h"
#include "tlstatus.h"

namespace {

// Byte 8 of the calibration information: the device needs no calibration.
constexpr u32 kCalibrationStateByte = 8;
constexpr u8 kNoCalibrationNeeded = 3;

} // namespace

bool DoCalibration(CScannerManagerScannerItem* item, const SCANPARAMETER_UNION* /*param*/, i32* failure) {
    DbgPrintf(1, "=>DoCalibration");
    u8 info[kCalibrationInfoSize] = {};
    bool ok = item->pIoObject->Read(info, sizeof info, kDataTypeCalibrationInfo);
    if (ok && info[kCalibrationStateByte] == kNoCalibrationNeeded) {
        DbgPrintf(1, "=>There is no need to do calibration.");
    } else if (ok) {
        // Gains cannot be computed here; a job must not go on as if the
        // device had been calibrated.
        DbgPrintf(1, "Calibration of this device is not available in this driver");
        *failure = TL_STATUS_CALIBRATION_FAILED;
        ok = false;
    }
    DbgPrintf(1, "<=DoCalibration ret=%d", ok ? 1 : 0);
    return ok;
}
