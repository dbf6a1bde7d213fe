// The captured background of a feeder scanner: a strip of the area behind
// the paper, read once per set of scan parameters, put into the host's
// format by the model's background stage list and kept in the device item,
// and the padding colours derived from it (or from the gamma tables) with
// which the delivery side fills what the device did not deliver.
#pragma once

struct CScannerManagerScannerItem;

// Captures the background unless the stored one still matches the job's
// parameters. Always true: a failed read leaves zeroed areas and asks for a
// new capture at the next job; an allocation failure leaves none.
bool GetBackgroundToBuffer(CScannerManagerScannerItem* item);
// Fills bPaddingValue from the captured background, or from the gamma
// tables when there is none. Always true.
bool CountingPaddingValues(CScannerManagerScannerItem* item);
// The capture hook of models that scan their background themselves; the
// models of this driver need none. Always true.
bool ScanBackgroundToBuffer(CScannerManagerScannerItem* item);
