// The device's NVM record: read whole or one field at a time from the
// device, turned into the host's form (the same offsets, every multi-byte
// field in host order, byte 2 the version times 100) and back, checked when
// the host hands one in, and written whole or one field at a time; and the
// host's NVM functions built on them.
//
// The operations run inside the caller's device-access bracket and do no
// bracketing of their own. A failed transfer stores the I/O object's code as
// the item's last status and returns it; a refusal of the operation's own
// returns -2005 and stores nothing.
#pragma once

#include "CScannerManagerScannerItem.h"
#include "TLDrvTypes.h"

// Bytes of every caller's record buffer.
inline constexpr u32 kNVMBufferSize = 512;
// Data type of the whole record, read.
inline constexpr u16 kDataTypeNVM = 0x69;
// Data type of the whole record, written.
inline constexpr u16 kDataTypeNVMWrite = 0x85;
// Data type of field tag t: kDataTypeNVMField + t - 1.
inline constexpr u16 kDataTypeNVMField = 0x100;
// Bytes of the head that gives the record's version and size.
inline constexpr u32 kNVMHeadSize = 5;
// The highest field tag; tags from kNVMFirstVersion2Tag on exist only on
// version-2 devices. Tag 0 is the whole record.
inline constexpr long kNVMLastTag = 21;
inline constexpr long kNVMFirstVersion2Tag = 11;
// Bytes a caller's buffer for a field reply needs (the longest reply).
inline constexpr u32 kNVMTagReplySize = 20;
// Where the value starts in a field reply and a field block.
inline constexpr u32 kNVMTagValueOffset = 4;
// The data-type qualifier of every whole write.
inline constexpr u16 kNVMWriteQualifier = 20;
// Bytes of the whole-record write blocks.
inline constexpr u32 kNVMWriteBlockV1Size = 134;
inline constexpr u32 kNVMWriteBlockV2Size = 263;

// Reads the whole record into buffer (kNVMBufferSize bytes). 0 with the host
// form in the buffer, the version (100 or 200) and the size the device
// reported; otherwise the failure's code, also stored as the item's last
// status: the I/O object's for a failed transfer, -2023 for a version other
// than 1 or 2 and for a record larger than the buffer.
long InternalReadNVMData_Full(CScannerManagerScannerItem* item, u8* buffer, u8* version, u16* size);

// Reads field tag (1 to 21) into reply (kNVMTagReplySize bytes): the
// device's reply with the value in host order from byte 4 on, and its length
// (16, 6, 4, 2 or 1) in *size. -2005 for a tag outside 1-21 and for a
// version-2 tag when the model kept a version-1 record, before any command.
long InternalReadNVMData_Tag(CScannerManagerScannerItem* item, long tag, u8* reply, u16* size);

// True when a host record may be written to a device whose NVM version is
// deviceVersion (1 or 2): its byte 2 must be that version times 100. Logs the
// record's fields. Sends nothing.
bool CheckSendUserNVMData(const u8* record, u8 deviceVersion);

// Writes a host-form record of version 1 (132 bytes read) or 2 (261 bytes
// read) whole, with the qualifier, in the device's order. The record is not
// changed. -2005 for another version.
long InternalWriteNVMData_Full_WithDTQ(CScannerManagerScannerItem* item, const u8* record, u8 version,
                                       u16 qualifier);

// Writes field tag (1 to 21) from the host's value, whose width the host data
// type names (1 = 1 byte, 2 = 2, 3 = 4, 4 = 16, 5 = 24, 6 = 6). -2005 with
// nothing sent for a tag outside 1-21, a version-2 tag on a version-1 record,
// an unknown type and a type whose width is not the field's.
long InternalWriteNVMData_Tag(CScannerManagerScannerItem* item, long tag, u32 type, const void* value);

// The offset of a named field in the record of version (1 or 2); -1 when the
// layout has no such field.
int NVMFieldOffset(const char* name, u8 version);
