// Image ids of the own codec: 64 process-wide slots, each naming the codec
// state of one image between calls. The libjpeg-turbo bridge takes its ids
// from the same slots. The JPEG threads of several scan jobs take and release
// ids at once: taking a slot and releasing one are atomic with respect to each
// other, so two images never receive the same id. The work on one image id is
// confined to the thread that owns it.
#pragma once

#include "JPGCommon.h"

// Releases the image of *pnJPGImageId and sets *pnJPGImageId to 0. Releasing
// frees the id's codec state. -1 releases every image (the library's start
// and stop do this, while no JPEG work runs). Ids outside 1..64 release
// nothing. Returns 1 (also for a null pointer, which is only logged).
long PTJPGResetJpeg(int* pnJPGImageId);

// Releases the caller's current image, then takes the lowest free id into
// *pnJPGImageId. 1; -2 for a null pointer; -8 when no id came free within
// 1000 passes (*pnJPGImageId is then 0).
long jpgAssignImageId(int* pnJPGImageId);

// The codec-state slot of an assigned image id, for the thread that owns the
// id: null when nId is outside 1..64 or not assigned. The owner stores its
// state there (a state it created with jpgCreateCodecState); a release
// destroys it.
JPGCodecState** jpgStateSlot(int nId);

// The codec state of an assigned image id; null when there is none.
JPGCodecState* jpgGetCodecState(int nId);
