// Job control of the scan engine: the check of the host's scan parameters
// against the device, the job start (device preparation, window, pipes,
// buffers and threads), page start, page end and job end, the device
// preparation the device-read thread runs (calibration, colour matrix and
// gamma tables), and the status list that goes with every block the host's
// data callback receives.
#pragma once

#include "TLDrvTypes.h"
#include "tlscan.h"

struct CScannerManagerScannerItem;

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

// ---- job start, page start, page end, job end ----

// Turns the item's stored host parameters into a running job: reserves the
// unit, checks paper and lamp, derives the device parameters and sends the
// window, builds chains, buffers and pipes of the job's thread plan and
// creates its threads, the device-read thread last. True when the job's
// threads run; false with the cause in lLastStatus. On return blJobStarted
// equals blJobInProgress. Whatever was made before a failure stays in the
// item for EndJob.
bool StartJob(CScannerManagerScannerItem* item);
// The lamp check of job start: true when the lamp is ready; false with
// lLastStatus set (-2009 warming up, -2041 off, or the transfer's code).
bool DoLightCheck(CScannerManagerScannerItem* item);
// Prepares the delivery side for a new host page. Always true.
bool StartPage(CScannerManagerScannerItem* item);
// Consumes what is left of the page in the read pipes up to its status
// packet, takes over its status and message and decides whether a further
// page follows (blJobStarted stays set) or the job ends (cleared). False
// when the page ended with a status.
bool EndPage(CScannerManagerScannerItem* item);
// Ends the job: lets every thread end, joins them, frees the job's buffers,
// pipes and chains and releases the unit. Never blocks on a thread that
// cannot end. True, except in a continuous scan whose last status packet
// carried a status.
bool EndJob(CScannerManagerScannerItem* item);
u32 GetGCD(u32 a, u32 b);
i32 GetLCM(u32 a, u32 b);

// ---- device preparation ----

// Calibrates the device: reads its calibration information (a device that
// needs none is done), its samples, and sends the gains of every sensor
// column. False on a device failure (the I/O object keeps the code) or with
// *failure set: -2006 without memory, -2020 for information that gives no
// samples or asks for gains the driver cannot compute. The parameter
// argument is not read; the model's device-side parameters count.
bool DoCalibration(CScannerManagerScannerItem* item, const SCANPARAMETER_UNION* param, i32* failure);
// The trimmed mean of n values: about a third of them (the smallest and the
// largest among all but the last) are left out; the values are reordered.
// 0 for n of 0.
u16 BubbleSort(u16* values, u8 n);
// The gain that brings a column of this mean to the target: target x 2^22
// in 32 bits over the mean (a mean of 0 counts as 1), within 0x4000-0xFFFF.
u16 CalibrationGain(u16 target, u16 mean);
// The colour matrix block (data type 0x83); the send's result.
bool DoSendYCCMatrix(CScannerManagerScannerItem* item);
// One gamma block per device channel (data type 0x81); false when a send
// fails or the send buffer cannot be had (then *failure is -2006).
bool DoSendGammaTable(CScannerManagerScannerItem* item, i32* failure);
// A colour-matrix coefficient in the device's fixed-point form, in device
// byte order.
u16 ConvertDoubleToColorMatrixWord(double x);

// Inverted scans are not asked for by any job: IsInvertScan logs and says
// no. DoInvertGammaTable complements the item's gamma tables in place, every
// byte of one-byte entries and the value byte of two-byte entries.
bool IsInvertScan(CScannerManagerScannerItem* item);
void DoInvertGammaTable(CScannerManagerScannerItem* item);
