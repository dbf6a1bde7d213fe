// Start and stop of the image library.
#pragma once

// The start count: raised by each library start, lowered by each stop; the
// library is started while it is above 0. Changed only by the host thread
// that starts and stops the driver.
extern int nPTInitializeCount;

// Returns the start count.
int GetInitializeStatus();
