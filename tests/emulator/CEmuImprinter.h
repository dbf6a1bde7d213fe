// The emulated scanner's imprinter: the unit that prints a counter, a date
// and time and a small image on each sheet. The firmware keeps its records
// and every block a host sends it; the handlers (CEmuImprinter.cpp) answer
// its data types through the scanner's Read and Send.
//
// A device without an imprinter (blPresent false) refuses every imprinter
// data type as it refuses data types it does not know (illegal request,
// invalid command operation code); a Send is recorded as a protocol error
// too, since a host learns of the imprinter from the status read. A device
// tells a host it has one with inquiry byte 97 bit 0x04
// (CEmuInquiryBuilder::Imprinter); the state and the inquiry are set apart,
// so that a test can make them disagree.
//
// Reads (bytes 0-1 carry the controller id, stamped by the model; the asked
// length cuts or pads the answer):
//   0x200 status       71 bytes: status as kept, byte 7 bit 0x01 set (the
//                      imprinter is there) and bit 0x02 = blHeadPresent
//   0x201 information  71 bytes, big-endian: dwInformation at bytes 3, 7,
//                      11, 15, 19, 26, 30, 34, 38 (kImprinterInfoWordOffsets),
//                      wInformation at 42 and 44, and at 23-24 the size of
//                      the imprinter record minus 7
//   0x20B record       the imprinter record as kept (record.size() bytes)
//
// Sends. Every block starts 0, 0, 1 (the record: bytes 0-1 not looked at,
// a host sends back what it read) and bytes 3-6 hold a big-endian length
// field; a block whose head, size or fields are wrong is refused (illegal
// request, invalid field) and recorded as a protocol error, and nothing of
// it is kept. A block taken is appended to blocks and counted in
// blockCounts by data type.
//   0x202 parameter    39 bytes, field 39, bytes 28-38 zero. The fields of
//                      an item the last control block did not switch on are
//                      zero: counter (7-18 and 27) without flag 0x06, image
//                      Y (19-22) without 0x01, date-time Y (23-26) without
//                      0x08; not checked under a multi-page list. Kept in
//                      parameter; with imprinting on, the settings are
//                      complete (blConfigured).
//   0x203 control      8 bytes, field 1, byte 7 the flags (0x01 image, 0x06
//                      counter, 0x08 date-time with its index in bits 4-7):
//                      bControlFlags; imprinting is on (blImprinting) for
//                      flags other than 0, and off with 0. It ends a
//                      multi-page list and clears blConfigured.
//   0x203 multi-page   more than 7 bytes, field = the size, the list from
//                      byte 7 (multiPageList): imprinting on, blMultiPage,
//                      blConfigured cleared.
//   0x204 date-time    field = the size = 21 + 2 x the sum of bytes 10, 12,
//                      ... 20 (the six entries' second bytes), byte 8 zero
//   0x205 counter      field = the size = 29 + 2 x the sum of bytes 10, 12,
//                      ... 28 (the ten entries' second bytes), byte 8 zero
//   0x206 print image  field = the size, 7 or more
//   0x207 clock        14 bytes, field 14: year (7-8), month 1-12, day 1-31,
//                      hour 0-23, minute 0-59, second 0-60; kept in clock
//   0x20B record       the record's size, field = that size: kept as the
//                      record
//   0x20C head         8 bytes, field 8, byte 7 1 enable or 0 disable:
//                      blHeadEnabled
//   0x20D motor        8 bytes, field 8, byte 7 1 (start with prefire), 5
//                      (start), 2 (stop with check) or 0 (stop):
//                      blMotorRunning, bMotorCommand
//   0xB2 (Send)        9 bytes 0, 0, 1, 0, 9, 0, 0, 0, 0
// The last date-time, counter and print-image blocks are kept whole.
//
// A check-condition fault (CEmuFault) on one of these data types changes
// the answer only: the block was taken as any other.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "EmuBytes.h"

namespace emu {

// Data types of the imprinter.
enum : u16 {
    kTypeImprinterStatus = 0x200,     // Read: the 71-byte status
    kTypeImprinterInfo = 0x201,       // Read: the 71-byte information
    kTypeImprinterParameter = 0x202,  // Send: the 39-byte parameter block
    kTypeImprinterControl = 0x203,    // Send: the 8-byte control block or a multi-page list
    kTypeImprinterDateTime = 0x204,   // Send: the date-time block
    kTypeImprinterCounter = 0x205,    // Send: the counter block
    kTypeImprinterPrintImage = 0x206, // Send: the print image
    kTypeImprinterClock = 0x207,      // Send: the 14-byte clock
    kTypeImprinterRecord = 0x20B,     // Read and Send: the imprinter's own record
    kTypeImprinterHead = 0x20C,       // Send: head enable or disable (8 bytes)
    kTypeImprinterMotor = 0x20D,      // Send: motor start or stop (8 bytes)
    kTypeImprinterB2 = 0xB2,          // Send: the 9-byte block (a Read of 0xB2 is the duplex mode)
};

constexpr u32 kImprinterStatusSize = 71;
constexpr u32 kImprinterInfoSize = 71;
constexpr u32 kImprinterParameterSize = 39;
constexpr u32 kImprinterClockSize = 14;
constexpr u32 kImprinterSwitchSize = 8; // control, head and motor blocks
constexpr u32 kImprinterB2Size = 9;
constexpr u32 kImprinterRecordHeadSize = 7;
constexpr u32 kImprinterRecordDefaultSize = 128;
// Where the information's big-endian u32 and u16 fields lie.
constexpr u32 kImprinterInfoWordOffsets[9] = {3, 7, 11, 15, 19, 26, 30, 34, 38};
constexpr u32 kImprinterInfoShortOffsets[2] = {42, 44};
constexpr u32 kImprinterInfoRecordLength = 23; // u16: the record's size minus 7

// Control flags (0x203 byte 7).
enum : u8 {
    kImprintImage = 0x01,
    kImprintCounter = 0x06,
    kImprintDateTime = 0x08,
};

// Motor commands (0x20D byte 7).
enum : u8 {
    kMotorStop = 0,
    kMotorStartPrefire = 1,
    kMotorStopCheck = 2,
    kMotorStart = 5,
};

// The local time a host set the imprinter's clock to.
struct CEmuImprinterClock {
    u16 wYear = 0;
    u8 bMonth = 0; // 1-12
    u8 bDay = 0;
    u8 bHour = 0;
    u8 bMinute = 0;
    u8 bSecond = 0;
};

// One block the imprinter took, as it came.
struct CEmuImprinterBlock {
    u16 wDataType = 0;
    Bytes data;
};

struct CEmuImprinter {
    bool blPresent = false;    // the device has an imprinter and answers its data types
    bool blHeadPresent = true; // status byte 7 bit 0x02
    Bytes status = Bytes(kImprinterStatusSize, 0);
    std::array<u32, 9> dwInformation{}; // at kImprinterInfoWordOffsets
    std::array<u16, 2> wInformation{};  // at kImprinterInfoShortOffsets
    // The imprinter's own record, in the device's form: by default
    // DefaultRecord(kImprinterRecordDefaultSize).
    Bytes record = DefaultRecord(kImprinterRecordDefaultSize);

    // ---- what hosts sent ----
    std::vector<CEmuImprinterBlock> blocks; // every block taken, in order
    std::map<u16, u32> blockCounts;         // blocks taken by data type
    u8 bControlFlags = 0;                   // of the last control block
    bool blImprinting = false;              // imprinting switched on (control flags or a list)
    bool blMultiPage = false;               // a multi-page list is in force
    bool blConfigured = false;              // imprinting on and its parameter block came after
    Bytes multiPageList;                    // the list of the last multi-page block
    Bytes parameter;                        // the last parameter block
    Bytes dateTime;                         // the last date-time block
    Bytes counter;                          // the last counter block
    Bytes printImage;                       // the last print-image block
    std::optional<CEmuImprinterClock> clock;
    bool blHeadEnabled = false;
    bool blMotorRunning = false;
    std::optional<u8> bMotorCommand; // of the last motor block

    // A record of this size (at least 7): 0, 0, 1, the size big-endian in
    // bytes 3-6, then byte i = i & 0xFF.
    static Bytes DefaultRecord(u32 size);

    Bytes Status() const;
    Bytes Information() const;
    // Checks a block sent with an imprinter data type and keeps it; what is
    // wrong with it when it is refused.
    std::optional<std::string> Take(u16 dataType, const Bytes& block);
};

} // namespace emu
