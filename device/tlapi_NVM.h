// The device's NVM record: read whole from the device and turned into the
// host's form (the same offsets, every multi-byte field in host order, byte 2
// the version times 100).
//
// TODO(NVM entry points): the field reads and writes, the whole write and the
// check of a host record come with the exported NVM functions; the device
// opening needs the whole read only.
#pragma once

#include "CScannerManagerScannerItem.h"
#include "TLDrvTypes.h"

// Bytes of every caller's record buffer.
inline constexpr u32 kNVMBufferSize = 512;
// Data type of the whole record.
inline constexpr u16 kDataTypeNVM = 0x69;
// Bytes of the head that gives the record's version and size.
inline constexpr u32 kNVMHeadSize = 5;

// Reads the whole record into buffer (kNVMBufferSize bytes) inside the
// caller's device-access bracket. 0 with the host form in the buffer, the
// version (100 or 200) and the size the device reported; otherwise the
// failure's code, also stored as the item's last status: the I/O object's
// for a failed transfer, -2023 for a version other than 1 or 2 and for a
// record larger than the buffer.
long InternalReadNVMData_Full(CScannerManagerScannerItem* item, u8* buffer, u8* version, u16* size);
