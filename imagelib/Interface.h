// Start and stop of the image library, its version and debug mode, and the
// exported encode and decode functions over NIDATA (declared in
// tlimagelib.h).
#pragma once

#include "tlimagelib.h"

// The start count: raised by each library start, lowered by each stop; the
// library is started while it is above 0. Changed only by the host thread
// that starts and stops the driver.
extern int nPTInitializeCount;
// 1 once SetDebugMode or the first start has set the debug word and folder.
extern int nPTSetDebugMode;

// The library's version text.
extern const char kPixelTroveVersion[];

// Returns the start count.
int GetInitializeStatus();
