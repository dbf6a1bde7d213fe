// Pass-through entry points (tlapi.h): raw command blocks and raw USB
// transfers from the host, and the device-access bracket the host opens and
// closes around a series of its own calls. The transfers go through the I/O
// object's raw pass-through transfer (IoObject::DoIoPass).
#pragma once

#include "TLDrvTypes.h"

// The time-out every phase of a raw command block is passed with.
inline constexpr u32 kPassThroughTimeout = 30;
