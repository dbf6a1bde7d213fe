// Data type codes of the blocks the scan engine reads from and sends to the
// device (bytes 3-4 of the read and send commands), and the sizes of the
// fixed blocks.
#pragma once

#include "TLDrvTypes.h"

inline constexpr u16 kDataTypeImage = 0x00;             // image data (read; send-back image: send)
inline constexpr u16 kDataTypeSendBackInfo = 0x43;      // read: the processed image's information
inline constexpr u16 kDataTypeCalibrationInfo = 0x60;   // read: the calibration information
inline constexpr u16 kDataTypeCalibrationGrey = 0x61;   // read: grey calibration samples
inline constexpr u16 kDataTypeCalibrationColour = 0x62; // read: colour calibration samples
inline constexpr u16 kDataTypeGamma = 0x81;             // send: one gamma table
inline constexpr u16 kDataTypeGains = 0x82;             // send: calibration gains
inline constexpr u16 kDataTypeColourMatrix = 0x83;      // send: the colour matrix
inline constexpr u16 kDataTypeJpegTables = 0x8B;        // read or send: the JPEG tables
inline constexpr u16 kDataTypeTuneBottomRight = 0x95;   // send: length tuning, bottom and right
inline constexpr u16 kDataTypeTuneTopLeft = 0x96;       // send: length tuning, top and left
inline constexpr u16 kDataTypeHWProcess = 0x98;         // send: device image processing of a side
inline constexpr u16 kDataTypePaperRelease = 0x99;      // send: eject the paper
inline constexpr u16 kDataTypeSendBackHeader = 0x9A;    // send: the send-back image's header
inline constexpr u16 kDataTypeBackground = 0x9B;        // read: background lines
inline constexpr u16 kDataTypeLamp = 0xA0;              // read: lamp state; send: lamp on
inline constexpr u16 kDataTypeDuplexMode = 0xB2;        // read: the duplex transfer mode

inline constexpr u32 kLampBlockSize = 5;
inline constexpr u32 kDuplexModeBlockSize = 7;
inline constexpr u32 kHWProcessBlockSize = 68;
inline constexpr u32 kPaperReleaseBlockSize = 7;
inline constexpr u32 kMediaCheckSize = 5;
inline constexpr u32 kSelectionCheckSize = 36;
inline constexpr u32 kJpegTableBlockSize = 132;
inline constexpr u32 kTuneBlockSize = 10;
inline constexpr u32 kWindowSize = 96;
inline constexpr u32 kCalibrationInfoSize = 36;
inline constexpr u32 kColourMatrixBlockSize = 18;
inline constexpr u32 kGammaBlockHeaderSize = 8;
inline constexpr u32 kSendBackInfoSize = 36;

// Reserve and release codes of the unit.
inline constexpr u8 kUnitPage = 0;
inline constexpr u8 kUnitCancel = 1;
inline constexpr u8 kUnitJob = 2;
inline constexpr u8 kUnitSendBackPage = 3;

// Media-check modes.
inline constexpr u8 kMediaCheckPaper = 0;
inline constexpr u8 kMediaCheckSelection = 3;
// Bit 0 of the paper status: paper present, or a next sheet follows.
inline constexpr u8 kMediaPaperPresent = 0x01;

// The expected length of a page whose length the device does not know in
// advance; it never counts down to 0.
inline constexpr u64 kUnknownPageLength = 1234567;
