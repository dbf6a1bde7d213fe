// Converters of the records the host hands to the scan functions. Each takes
// the host's bytes as they are, at any address, refuses a record whose
// version is not 200 and otherwise copies the record's full fixed size; the
// size field is not looked at. The entry points answer a refusal with
// TL_STATUS_PARAMETER_ERROR.
#pragma once

#include "TLDrvTypes.h"
#include "tlscan.h"

// The 116-byte scan parameters of TLSetParameter.
bool TransToUnionScanParameter(SCANPARAMETER_UNION* out, const void* host);
// The 132-byte image-processing parameters of TLSetHWProcess.
bool TransToUnionHWImageProcParm(HWIMAGEPROCPARAMETER_UNION* out, const void* host);
// The 36-byte send-back image information of TLSendImageInfo.
bool TransToUnionSendImageInfo(SENDIMAGEINFORMATION_UNION* out, const void* host);

// A crop margin in the form the log shows it: the low byte's bit 7 is the
// sign and bits 0-6 the magnitude (0x0085 is -5); the high byte is not part
// of the value.
int CropMarginValue(u16 margin);
