// The device's sense data: what it reports to a request sense after a check
// condition, and its 44-byte reply.
#pragma once

#include "EmuBytes.h"

namespace emu {

constexpr u32 kSenseReplySize = 44;

struct CEmuSense {
    u8 bResponseCode = 0x70; // 0x70: current condition
    u8 bKey = 0;
    u8 bAsc = 0;
    u8 bAscq = 0;
    u32 dwInformation = 0; // valid bytes of a block that ended a page, file or scan
    u32 dwImageWidth = 0;
    u32 dwImageHeight = 0;
    u32 dwImageSize = 0;
    u16 wJpegRestartInterval = 0;
    u32 dwBytesPerLine = 0;
    u32 dwScanMode = 0; // image-type bits

    static CEmuSense Condition(u8 key, u8 asc, u8 ascq, u32 information = 0);
    // The end conditions of an image block, with the valid bytes of the block.
    static CEmuSense EndOfPage(u32 validBytes);
    static CEmuSense EndOfFile(u32 validBytes);
    static CEmuSense EndOfScan(u32 validBytes);
    // The end of a page on which the device found a multi-feed (80 16).
    static CEmuSense EndOfPageMultifeed(u32 validBytes);
    // The end of a page the device found blank (80 21).
    static CEmuSense BlankPage(u32 validBytes);
    // Two sheets fed at once (80 05), found inside a page (the valid bytes of
    // the block before it), on a release or on a media check (0).
    static CEmuSense Multifeed(u32 validBytes = 0);
    // A sheet fed askew (medium error, 80 1C), found the same ways.
    static CEmuSense Skew(u32 validBytes = 0);
    // A sheet jammed in the transport (medium error, 80 01), with the valid
    // bytes of the block that ran into it.
    static CEmuSense Jam(u32 validBytes);
    // The user pressed the device's cancel button (aborted command, 00 00),
    // with the valid bytes of the block it stopped.
    static CEmuSense CancelButton(u32 validBytes);
    // No sheet in the feeder (not ready, 80 03).
    static CEmuSense NoPaper();
    // A command the firmware has no handler for, also when only its data
    // type or page is unknown (illegal request, invalid command operation
    // code, 20 00).
    static CEmuSense Unsupported();
    // A block the firmware cannot take (illegal request, invalid field in
    // the parameter list, 26 00).
    static CEmuSense InvalidField();

    // The 44-byte reply: bytes 0-1 the controller id of the request.
    Bytes Encode(u16 ctrlId) const;
};

} // namespace emu
