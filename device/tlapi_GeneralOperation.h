// Tagged device settings: the host reads and writes numbered settings through
// TLGeneralOperation (tlapi.h). Reads (tags 1 to 34) give values derived from
// the inquiry record, the item's JPEG tables and small device blocks; writes
// (tags 0x400B to 0x4015) send small device blocks, and tag 0x4014 resets the
// device. Each device transfer runs in a device-access bracket of its own
// (ReadIOCommand, SendIOCommand).
#pragma once

#include "CScannerManagerScannerItem.h"
#include "TLDrvTypes.h"

// Operations of TLGeneralOperation (the low byte is compared).
inline constexpr u32 kGeneralOperationRead = 1;
inline constexpr u32 kGeneralOperationWrite = 2;

// Read tags.
enum : u32 {
    kTagScaledValue1 = 1, // tags 1 to 8: the four scaled inquiry values, two tags each
    kTagQuantLuma = 9,
    kTagQuantChroma = 10,
    kTagHuffmanFirst = 11, // tags 11 to 18: counts and values of the four Huffman tables
    kTagHuffmanLast = 18,
    kTagFlag80 = 20,
    kTagFlag40 = 21,
    kTagBlock9DWord = 22,
    kTagFlag20 = 23,
    kTagBlock9DByte = 24,
    kTagReadE0 = 25,
    kTagReadE1 = 26,
    kTagReadE2 = 27,
    kTagInquiryTable = 28,
    kTagF0Length = 29,
    kTagReadF0 = 30,
    kTagReadD5 = 31,
    kTagRead20F = 32,
    kTagRead210 = 34,
};

// Write tags.
enum : u32 {
    kTagWriteE0 = 0x400B,
    kTagWriteE1 = 0x400C,
    kTagWriteE2 = 0x400D,
    kTagWrite8C = 0x400E,
    kTagWrite9C = 0x400F,
    kTagWrite9D = 0x4010,
    kTagWriteF0 = 0x4011,
    kTagWrite8E = 0x4012,
    kTagWriteD5 = 0x4013,
    kTagDeviceReset = 0x4014,
    kTagWrite20F = 0x4015,
};

// The device reset and its block.
inline constexpr u16 kDataTypeDeviceReset = 0xFF;
inline constexpr u32 kDeviceResetDataSize = 8;
inline constexpr u32 kDeviceResetBlockSize = 12;
// Host element type of the reset the device opening writes (1-byte elements).
inline constexpr u32 kDeviceResetElementType = 6;

// The largest value of read tag 30 (its element count).
inline constexpr u32 kF0ReadMaxCount = 128;
// One entry of the 0xE1 and 0xE2 blocks.
inline constexpr u32 kTableEntrySize = 260;

// Bytes of count elements of a host data type: the element size of types
// 2 to 15 times the count, 0 for every other type.
u64 DdsByteCount(u32 type, u32 count);

// One Read or Send inside a device-access bracket of its own (IoLockEnd also
// after a failure). False with the I/O object's code in the item's last
// status; while a job is open on the device nothing is transferred and the
// item's last status is -2001.
bool ReadIOCommand(CScannerManagerScannerItem* item, u8* buffer, u32 length, u16 dataType);
bool SendIOCommand(CScannerManagerScannerItem* item, u8* buffer, u32 length, u16 dataType);

// A read or write tag with count elements of the given type. False with the
// code in the item's last status.
bool GeneralRead(u32 callerValue, u32* phDevice, CScannerManagerScannerItem* item, u32 tag, u32 type,
                 u32 count, void* data);
bool GeneralSend(u32 callerValue, u32* phDevice, CScannerManagerScannerItem* item, u32 tag, u32 type,
                 u32 count, void* data);

// The device reset of tag 0x4014 with byteCount bytes of host data. Data
// byte 0 selects the mode: 0 releases and prepares the device again and
// then sends the reset block; 1 sends the block on a device that has inquiry
// byte 120 bit 0x01 (else -2005); any other value does nothing. Fewer than 8
// data bytes are refused with -2005. False with the code in the item's last
// status.
bool DeviceResetOperation(u32 callerValue, u32* phDevice, CScannerManagerScannerItem* item, const u8* data,
                          u64 byteCount);
