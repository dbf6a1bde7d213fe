// Job control of the scan engine: the check of the host's scan parameters
// against the device, and the status list that goes with every block the
// host's data callback receives.
//
// The job start, page and job end steps and the calibration of this unit
// follow with the scan entry points.
#pragma once

#include "TLDrvTypes.h"
#include "tlscan.h"

class CScannerManagerScannerItem;

// Whether the host's scan parameters stored in the item's model can be
// scanned by the device: the scan mode, scan method, resolutions, pixel
// boundary, line count and eject direction against the inquiry record and
// the model's features. The first rule that fails is logged at level 1 as
// "Check Scan Parameter error = <reason>" and gives false. Nothing is
// changed. The item must have a model.
bool CheckScanParameter(CScannerManagerScannerItem* item);

// A composite status code and the plain codes it stands for.
struct MultipleErrorRow {
    i64 lCode;
    i32 nCount;
    i64 lCodes[TL_STATUSLIST_CODES];
};

// The composite codes, ended by a row of code 0 and count 0.
extern const MultipleErrorRow MultipleErrorTable[];

// Codes of -60000 and below are composite.
inline constexpr i64 kFirstCompositeStatus = -60000;

// Fills the whole list: the status, then the message (a composite code is
// replaced by its plain codes, one without a row adds nothing), then the
// end of scan, end of feed and end of page marks that are set, as long as
// entries are free; the rest is 0.
void AnalyzeStatusToList(long lStatus, long lMessage, int blEOP, int blEOF, int blEOS, STATUSLIST* list);

// The driver status of a JFIF writer return code: 0 for success and for
// codes the writer does not give.
long AnalyzeTLJFIFWriterErr(int code);
