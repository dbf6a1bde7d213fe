// Byte order of device fields. The device is big-endian; the driver runs on a
// little-endian host, so every function swaps unconditionally and the same
// call converts in both directions.
#pragma once

#include "TLDrvTypes.h"

u32 DeviceToHostDWORD(u32 value);
u16 DeviceToHostWORD(u16 value);
// The pointer forms work on any address (the bytes are read and stored one by
// one) and convert in place.
void DeviceToHostQWORDPtr(void* value);
u32 DeviceToHostDWORDPtr(void* value);
u16 DeviceToHostWORDPtr(void* value);
