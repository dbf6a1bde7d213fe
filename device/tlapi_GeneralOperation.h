// Tagged device settings: the device reset the device opening uses, and the
// bracketed send that carries a setting's block to the device.
//
// TODO(tagged settings): TLGeneralOperation and its other read and write tags
// come with the exported tagged-settings function, whose write of tag 0x4014
// runs DeviceResetOperation.
#pragma once

#include "CScannerManagerScannerItem.h"
#include "TLDrvTypes.h"

// The write tag of the device reset and the data type of its block.
inline constexpr u32 kTagDeviceReset = 0x4014;
inline constexpr u16 kDataTypeDeviceReset = 0xFF;
inline constexpr u32 kDeviceResetDataSize = 8;
inline constexpr u32 kDeviceResetBlockSize = 12;

// One Send inside a device-access bracket of its own (IoLockEnd also after a
// failure). False with the I/O object's code in the item's last status.
bool SendIOCommand(CScannerManagerScannerItem* item, u8* buffer, u32 length, u16 dataType);

// The device reset of tag 0x4014 with byteCount bytes of host data. Data
// byte 0 selects the mode: 0 releases and prepares the device again and
// then sends the reset block; 1 sends the block on a device that has inquiry
// byte 120 bit 0x01 (else -2005); any other value does nothing. Fewer than 8
// data bytes are refused with -2005. False with the code in the item's last
// status.
bool DeviceResetOperation(u32 callerValue, u32* phDevice, CScannerManagerScannerItem* item, const u8* data,
                          u32 byteCount);
