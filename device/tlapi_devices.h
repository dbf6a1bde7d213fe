// The device functions of the host: the device list, and opening, closing
// and status of a device. This header gives the preparation and release that
// the device reset shares with the opening.
#pragma once

#include <ctime>

#include "CScannerManagerScannerItem.h"
#include "TLDrvTypes.h"

// The local date and time a device asks for when it is opened.
inline constexpr u16 kDataTypeDateTime = 0xA8;
inline constexpr u32 kDateTimeBlockSize = 32;
// Bytes of each default gamma table: one-byte and two-byte entries.
inline constexpr u16 kGammaTableSize8Bit = 0x400;
inline constexpr u16 kGammaTableSize16Bit = 0x800;

// Prepares the device for use: inquiry (tried twice on models with feature
// 41) kept by the model, the local date and time when the device asks for
// them, the device image-processing flag, the NVM record when the device can
// read it whole, cleared device-side parameters and default gamma tables.
// False with the failure's code in the item's last status (-2006 when the
// gamma tables cannot be had). *connectionFailed, when given, tells whether
// the failure lay in restoring the connection or in sending the date and
// time: then nothing was made that needs releasing.
bool InternalInitializeScanner(CScannerManagerScannerItem* item, bool* connectionFailed = nullptr);

// Releases what the preparation made that needs releasing. The device stays
// prepared. False with the code in the item's last status.
bool InternalTerminateScanner(CScannerManagerScannerItem* item);

// The 32-byte date-and-time block of a local time: 0, 0, 1, 32, then year
// minus 1900, month 0-11, day, hour, minute and second as big-endian u16,
// then zeros.
void BuildDateTimeBlock(const std::tm& local, u8 block[kDateTimeBlockSize]);
