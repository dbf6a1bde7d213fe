// The emulated scanner's firmware: one transport-independent model of the
// device side of the 12-byte command protocol. Thin adapters carry it over a
// link (in process, TCP, USB, the service link); they call the wire side of
// this class from their own threads, and every public operation is
// serialised by one lock.
//
// An exchange, from the device's side:
//   ReceiveCommand -> [ReceiveData ... until the out-phase length is in]
//   -> the reply (in-data, then the 3-byte status) waits in the in-stream,
//   which the adapter drains with TakeInData.
// The model decodes and encodes everything itself; it knows nothing of the
// driver beyond the wire.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "CEmuCommand.h"
#include "CEmuFaultList.h"
#include "CEmuFeeder.h"
#include "CEmuImprinter.h"
#include "CEmuInquiryBuilder.h"
#include "CEmuSense.h"
#include "CEmuWindow.h"
#include "EmuBytes.h"

namespace emu {

// Registry code that matches every code of an (opcode, phase).
constexpr u32 kAnyCode = 0xFFFFFFFFu;

// What the device says about itself: its USB identity and strings.
struct CEmuIdentity {
    u16 wVendorId;
    u16 wProductId;
    std::string szVendor;
    std::string szProduct;
    std::string szSerial;
    std::string szFirmware;
};

// Data types of the control blocks the firmware knows.
enum : u16 {
    kTypeNvm = 0x69,       // Read: the NVM record, its 5-byte head first
    kTypeNvmWrite = 0x85,  // Send: the whole NVM record behind a 7-byte (v2) or 6-byte (v1) header
    kTypeNvmField = 0x100, // Read and Send: NVM field tag t is kTypeNvmField + t - 1, tags 1-21
    kTypeDateTime = 0xA8,  // Send: the 32-byte date and time
    kTypeReset = 0xFF,     // Send: the 12-byte device reset
};

// Data types of a scan.
enum : u16 {
    kTypeImage = 0x00,             // Read: image data of the sheet in the transport
    kTypeCalibrationInfo = 0x60,   // Read: the 36-byte calibration information
    kTypeCalibrationGrey = 0x61,   // Read: the calibration strip's samples, one channel
    kTypeCalibrationColour = 0x62, // Read: the same, three channels side by side
    kTypeGains = 0x82,             // Send: the gains of one channel behind a 7-byte head
    kTypeGamma = 0x81,             // Send: a gamma table behind an 8-byte head
    kTypeColourMatrix = 0x83,      // Send: nine big-endian words
    kTypeJpegTables = 0x8B,        // Read and Send: the 132-byte quantisation tables
    kTypeTuningBottomRight = 0x95, // Send: the 10-byte length tuning of the bottom and right edges
    kTypeTuningTopLeft = 0x96,     // Send: the same of the top and left edges
    kTypeHardwareRecord = 0x98,    // Send: the 68-byte image-processing record of one side
    kTypePaperRelease = 0x99,      // Send: the 7-byte paper release
    kTypeBackground = 0x9B,        // Read: lines of the background, no controller id
    kTypeLamp = 0xA0,              // Read: the lamp state (5 bytes); Send: lamp on {0, 0, 1, 5, 1}
    kTypeDuplexMode = 0xB2,        // Read: the duplex transfer mode (7 bytes)
    kTypeSendBackHeader = 0x9A,    // Send: the 36-byte header of an image to process
    kTypeSendBackInfo = 0x43,      // Read: the 36-byte information of the processed image
};

// Data types of the service commands (see CEmuState). Some share their code
// with a block of the other direction, which tells them apart: Read 0x60 is
// the calibration information, Send 0x99 the paper release, Send 0x9A the
// send-back header, Send 0x9C a setting block.
enum : u16 {
    kTypeButtons = 0xA1,          // Read: the 20-byte button state
    kTypeCalibrationRuns = 0x6F,  // Read: the calibration runs the device needs (8 bytes)
    kTypeCalibrationStart = 0x60, // Send: the 8-byte calibration start
    kTypeCalibrationState = 0x6D, // Read: the 8-byte calibration state
    kTypeRawDataRequest = 0x93,   // Send: the 20-byte raw-data request
    kTypeRawDataInfo = 0x99,      // Read: the 36-byte raw-data answer
    kTypeRawData = 0x9A,          // Read: the sensor's raw data, no controller id
    kTypeUltrasonic = 0x9C,       // Read: the ultrasonic sensor's data
};

constexpr u32 kButtonReplySize = 20;
constexpr u8 kButtonRecordVersion = 200;
constexpr u32 kServiceStateSize = 8; // the blocks of 0x60 (Send), 0x6D and 0x6F
constexpr u32 kRawDataRequestSize = 20;
constexpr u32 kRawDataInfoSize = 36;

// A button event: the press state, five button indexes, the function number
// and a spare byte.
using CEmuButtonEvent = std::array<u8, 8>;

// Inquiry byte 96 bits 0-1 = 01: the device's JPEG pages carry their own
// headers (whole JFIF files); any other value: entropy-coded data only.
constexpr u32 kInquiryJpegOptions = 96;
constexpr u8 kInquiryJpegHeaderMask = 0x03;
constexpr u8 kInquiryJpegOwnHeaders = 0x01;

constexpr u32 kLampBlockSize = 5;
constexpr u32 kDuplexModeBlockSize = 7;
constexpr u32 kSendBackHeaderSize = 36;
constexpr u32 kCalibrationInfoSize = 36;
constexpr u32 kGammaHeadSize = 8;
constexpr u32 kColourMatrixSize = 18;
constexpr u32 kJpegTablesSize = 132;
constexpr u32 kTuningBlockSize = 10;
constexpr u32 kHardwareRecordSize = 68;
constexpr u32 kPaperReleaseSize = 7;

// Data types of the setting blocks (the tagged settings). A Read answers the
// block the state keeps for its type (except 0x9C, whose Read is the
// ultrasonic sensor's data); a Send is kept when its head is right
// (SettingBlockValid).
constexpr u16 kSettingTypes[] = {0x8C, 0x8E, 0x9C, 0x9D, 0xD5, 0xE0, 0xE1, 0xE2, 0xF0, 0x20F, 0x210};

// True when a block sent with a setting type has the head and size that type
// asks for: 0, 0, 1, then per type its length field (0xE0 20, 0xE1 and 0xD5
// 6, 0xE2 265 big-endian in bytes 3-4, 0xF0 its size big-endian in bytes
// 3-6, 0x8E its size's low byte, 0x20F 0, 0, 0, 9 in bytes 3-6), or its
// fixed size (0x9C 12, 0x9D 4), or for 0x8C zeros in bytes 3-6 and 8 x byte 8
// entry bytes after byte 8.
bool SettingBlockValid(u16 dataType, const Bytes& block);

constexpr u32 kDateTimeBlockSize = 32;
constexpr u32 kResetBlockSize = 12;
constexpr u32 kNvmRecordV1Size = 132;
constexpr u32 kNvmRecordV2Size = 261;
constexpr u32 kNvmWriteV1Size = 134;
constexpr u32 kNvmWriteV2Size = 263;
constexpr u16 kNvmWriteQualifier = 20;
constexpr u32 kNvmLastTag = 21;

// Where the firmware keeps NVM field tag t in the record (device form).
struct CEmuNvmField {
    u32 dwOffset = 0;
    u32 dwLength = 0;
};

// The local date and time a host gave the device, as the block carries it.
struct CEmuDateTime {
    u16 wYear = 0;  // years since 1900
    u16 wMonth = 0; // 0-11
    u16 wDay = 0;   // 1-31
    u16 wHour = 0;
    u16 wMinute = 0;
    u16 wSecond = 0; // 0-60
};

// The device state that handlers read and change.
struct CEmuState {
    CEmuIdentity identity;
    Bytes inquiry;                         // the record answered to inquiry page 0
    Bytes window;                          // the last window set
    u32 dwWindowCount = 0;                 // windows set so far
    bool blReserved = false;               // the unit is reserved
    u8 bReserveMode = 0;                   // mode of the last reserve
    u8 bPaperStatus = 0;                   // media check, mode 0, byte 4 (bit 0: paper present)
    CEmuSense current;                     // what request sense reports with nothing pending
    std::optional<CEmuSense> pendingSense; // held from a check condition until the next request sense
    // The NVM record in the device's form (big-endian fields); empty when
    // the device has none, and a Read of it is refused.
    Bytes nvm;
    bool blNvmKeepsWrites = true;         // false: NVM writes are taken but not stored
    std::optional<CEmuDateTime> dateTime; // the last date and time set
    u32 dwDateTimeCount = 0;              // date-and-time blocks taken
    u32 dwResetCount = 0;                 // reset blocks taken
    std::array<u8, 8> bResetData{};       // the data bytes of the last one
    // Setting blocks by data type: what a Read of the type answers (no entry:
    // the Read is refused as unsupported), and the last block a Send of the
    // type delivered with a right head.
    std::map<u16, Bytes> settingBlocks;
    std::map<u16, Bytes> sentSettings;
    u32 dwSettingSendCount = 0; // setting blocks kept

    // ---- scanning ----

    std::optional<CEmuWindow> scanWindow; // the last window set, decoded
    // The feeder. Until a script is loaded (CEmuScanner::LoadFeeder) the
    // device has none: media check answers bPaperStatus, reserve unit feeds
    // nothing and image reads find no sheet. Once loaded, media check mode 0
    // answers byte 4 = 1 while sheets wait (a next sheet follows) and 0 when
    // the feeder is empty (a stream, below, counts its own sheet too, and so
    // does a sheet of duplex mode 4 or 5 whose rear has not ended), and
    // reserve unit mode 0 or 3 feeds the next sheet (an empty feeder answers
    // no paper).
    bool blFeederLoaded = false;
    std::deque<CEmuSheet> feeder;      // sheets waiting, the next first
    std::optional<CEmuFedSheet> sheet; // the sheet in the transport
    // Per fed sheet in feeding order, sheet n at n - 1: its size is the count
    // of sheets fed so far.
    std::vector<CEmuSheetReads> sheetReads;
    std::map<u8, u32> reserveCounts; // reserve unit commands by mode
    std::map<u8, u32> releaseCounts; // release unit commands by mode

    // A stream: a page reserve (mode 0) that feeds a sheet under a window of
    // continuous scanning (CEmuWindow::blContinuous) starts it, and the
    // device then feeds the sheets of its feeder one after another without
    // further reserves, image reads running across the sheets' ends:
    // - The read that reaches the end of a page answers its end of page
    //   (plain, or the sheet's MultiFeedAtEnd or Blank form) with the valid
    //   bytes of the ending page in that block. In that moment the ended
    //   sheet goes out and the next is fed under the window set then (a
    //   sheetReads record of its own). The rest of the block is zeros, and
    //   the next sheet's data come with the next read; with
    //   blContinuousBlockRest it is the next sheet's first bytes, and its
    //   position moves on by them (zeros when no sheet follows, and behind a
    //   next page shorter than the rest).
    // - After the last sheet's page has ended it stays in the transport and
    //   further reads answer end of page with no valid bytes.
    // - Media check mode 0 answers byte 4 = 1 while a sheet is still to come
    //   (the sheet in the transport has not ended its page, or the feeder
    //   holds more), 0 once the last sheet's page has ended.
    // - A release unit of any mode ends the stream and ejects what is in the
    //   transport, except a release of mode 0 right after a page end (before
    //   the next image read) while a next sheet was fed: its ended sheet is
    //   out already and the stream goes on. A page reserve there takes the
    //   sheet fed at the page end as its page; any other page reserve ejects
    //   the sheet in the transport and feeds a new one (a new stream under a
    //   continuous window).
    // - The cancel button (EEmuSheetEvent::CancelButton) ends the stream with
    //   the stopped sheet in the transport.
    // - A stream of duplex sheets (below) is described there.
    bool blContinuousBlockRest = false; // a device setting
    bool blStreaming = false;           // a stream runs
    bool blStreamPageEnded = false;     // a page of the stream ended and no image read came since

    // Conditions the device answers once and then forgets (for example
    // CEmuSense::Multifeed or CEmuSense::Skew of the sheet just handled):
    // the next release unit, of mode bReleaseConditionMode when that is set,
    // does its work and answers releaseCondition; the next media check fills
    // its data as always and answers mediaCheckCondition.
    std::optional<CEmuSense> releaseCondition;
    std::optional<u8> bReleaseConditionMode;
    std::optional<CEmuSense> mediaCheckCondition;
    // When set, the media check condition waits for a media check made
    // while this sheet (numbered from 1) is in the transport.
    std::optional<u32> dwMediaCheckConditionSheet;

    // Control blocks of a scan. What a Read answers is configurable; what a
    // Send delivers is kept when its head is right (otherwise the Send is
    // refused and recorded as a protocol error).
    u8 bLampState = 1; // Read 0xA0 byte 4: 0 off, 1 ready, another value warming up
    u32 dwLampOnCount = 0;
    std::map<u8, Bytes> gammaTables; // the table of the last gamma block by channel (byte 6)
    u32 dwGammaCount = 0;
    std::optional<std::array<u16, 9>> colourMatrix; // the last one, row by row
    std::vector<Bytes> hardwareRecords;             // 0x98 records as they came
    std::vector<Bytes> paperReleases;               // 0x99 blocks as they came
    // ---- send-back: the device's own image processor ----
    // Send 0x9A describes an image (36 bytes: 0, 0, 100, 36, then big-endian
    // image-type bits, width, height and size); Send with data type 0 hands
    // over its bytes. A reserve of mode 3 while image bytes are there makes
    // them the processed image, the page, every byte inverted (b -> 255 - b), in
    // place of a sheet: image reads serve it and the read that reaches its
    // end answers end of page with the header's image fields. A release of
    // mode 3 ends it. Read 0x43 answers the processed image's information:
    // bytes 4-7 width, 8-11 height, 12-15 size, 16-17 0, 18-21 bytes per
    // line, 22-25 image-type bits, all big-endian.
    Bytes sendBackHeader;              // the last Send 0x9A
    Bytes sendBackImage;               // image data sent and not yet processed
    Bytes sentBackImage;               // the last image data sent, as it came
    std::optional<Bytes> sendBackPage; // the processed image while it is the page
    u64 qwSendBackPosition = 0;
    u8 bDuplexMode = 0;                             // Read 0xB2 byte 4
    u16 wInterleaveUnit = 0;                        // Read 0xB2 bytes 5-6

    // ---- duplex: how image reads carry the two sides of a sheet ----
    //
    // A sheet fed under a window of both sides (scan method 4, window bytes
    // 43-44) while bDuplexMode is 0-7 is served in the form of that mode; the
    // mode and wInterleaveUnit are fixed for the sheet when it is fed
    // (CEmuFedSheet::bDuplexMode, wInterleaveUnit). Under any other scan
    // method, or with any other mode value, the device serves the front only,
    // as it does a simplex sheet. The front side is CEmuSheet::front in the
    // pattern of side 0, the rear CEmuSheet::rear in the pattern of side 1
    // (EmuPattern.h), each in CEmuPageGeometry::Of(window, that side): a
    // window of unknown length gives each side its own lines. P is the
    // bytes of a side (lines x bytes per line; a JPEG side: its JPEG's
    // bytes, below).
    //
    // Words: a block is one image read (Read, data type 0) of the asked
    // length L. A side "ends" with the read that delivers its last byte:
    // that read answers end of page (CEmuSense::EndOfPage, or the blank-page
    // or multi-feed form of the side's event) whose information is the valid
    // bytes of that side in this block and whose image fields (width,
    // height, size, bytes per line, image type) are that side's; the rest of
    // the block is zeros, and no byte of the other side follows in it. A
    // read served by a side that has ended answers end of page with no valid
    // bytes and that side's image fields.
    //
    // - Mode 0, alternating blocks: the reads of a sheet serve front, rear,
    //   front, rear, ... strictly in turn, the front first, each the next
    //   min(L, rest) bytes of its side; every answered read is a turn,
    //   whatever its status (in mode 7 too). The turns go on after one side
    //   has ended: its turns answer end of page with 0 bytes while the other
    //   side reads on in its own turns (mode 7 skips them). Once both have
    //   ended every read answers end of page with 0 bytes.
    // - Modes 1, 2 and 3, one interleaved stream: U = wInterleaveUnit lines
    //   x the window's bytes per line (a unit of 0 lines counts as 1). The
    //   stream is front [0, U), rear [0, U), front [U, 2U), rear [U, 2U), ...
    //   When r = P mod U is not 0 the last pair is front [P-r, P) then rear
    //   [P-r, P) in modes 1 and 2, and front [P-r, P), U - r filler bytes
    //   0x00, rear [P-r, P) in mode 3: the stream holds 2P bytes (mode 3 with
    //   a rest: 2P + U - r). A read delivers the next min(L, rest) stream
    //   bytes; the read that reaches the stream's end answers end of page
    //   whose information is the stream bytes of this block not counting the
    //   filler, though the block's bytes hold the filler where the stream has
    //   it. Example: U = 1000, P = 2300, reads of 2000 then 4000: the second
    //   holds F1000 R1000 F300, 700 zeros, R300, then 700 zeros, and reports
    //   2600 valid bytes. Its image fields are the front's (P per side); it
    //   ends both sides, and further reads answer end of page with 0 bytes.
    //   Both sides of a sheet pass the sensors together, so both have the
    //   front's P: a script whose rear has another length is scanned with
    //   the front's lines on the rear too (the rear keeps its own pixels),
    //   and the feed records a protocol error that names the sheet.
    // - Modes 4 and 5, a page per side: the page reserve (reserve unit mode
    //   0) that feeds the sheet makes its front the page; reads end it as
    //   a simplex page. The sheet then stays in the transport for its rear:
    //   while the rear has not been turned to (below), a release unit of mode
    //   0 leaves the sheet where it is, and the next page reserve (mode 0)
    //   feeds nothing but turns the sheet to its rear: the reads after it
    //   serve the rear and end it. An image read that comes after the front
    //   has ended, with no reserve between, turns the sheet to its rear as
    //   well (a host that keeps the unit, or releases the page and reads
    //   on). A release after that ejects the sheet as
    //   any release does; so does a release of another mode at any time, and
    //   a reserve of mode 3 feeds a new sheet. Media check mode 0 answers
    //   byte 4 bit 0 = 1 while the rear of the sheet in the transport has not
    //   ended, or the feeder holds more.
    // - Mode 6, front then rear: the whole front, ended by its end of page;
    //   the next read starts the rear, which ends by its end of page too.
    //   After that every read answers end of page with 0 bytes.
    // - Mode 7, alternating until a side ends: blocks alternate front, rear
    //   (the front first) while neither side has ended; once one has, every
    //   read serves the other until it ends. After both, end of page with 0
    //   bytes.
    //
    // Events of a duplex sheet (CEmuSheetEvent::dwSide) count their byte in
    // their side's own bytes in every form and come due on the read whose
    // block holds that byte: a jam or the cancel button cuts the block
    // there (its valid bytes are the block's bytes before that point, filler
    // not counted), and the stream or side reads on from the byte after a
    // jam; a multi-feed or skew comes with the whole block, and is not told
    // in a block that ends its side (modes 1-3: the stream); MultiFeedAtEnd
    // and Blank change the end of page that ends their side (modes 1-3: the
    // stream's end). A stall or disconnect leaves the sheet as it was: the
    // next read is served by the same side from the same byte. The cancel
    // button stops the whole sheet: every further read of it answers end of
    // page with 0 bytes, and the rear of a mode 4 or 5 sheet never comes.
    //
    // A stream (a window of continuous scanning) of duplex sheets runs in
    // modes 0-3, 6 and 7: the end of page of each side is a page end of the
    // stream (a release or reserve of mode 0 right after it keeps to the
    // sheet as between pages), the read that ends a sheet's last side feeds
    // the next sheet, and the rest of that block is zeros whatever
    // blContinuousBlockRest says. Under a window of continuous scanning
    // modes 4 and 5 serve the front only.
    //
    // sheetReads count both sides: dwBlocks every read, qwBytes the valid
    // bytes of both sides and qwSideBytes those of each, blSideEnded each
    // side's end of page and blPageEnded both.
    Bytes calibrationInfo;   // Read 0x60 (36 bytes); by default byte 8 = 3: no calibration needed
    std::vector<Bytes> gainBlocks; // Send 0x82 blocks as they came

    // ---- how the device codes a page: raw, YCC 4:2:2 or JPEG ----
    //
    // The window's encoding (byte 45) and sub-type (byte 46) choose the
    // format (CEmuWindow.h, EEmuPageFormat); the fixed-length forms (byte 45
    // = 2, 4) are served as the others. A window the firmware cannot scan
    // with (JBIG, YCC 4:2:0, a JPEG sub-type other than 1-4, an image type
    // or bytes per line that do not fit the format) is refused when a sheet
    // is fed under it, as every bad window is.
    //
    // YCC 4:2:2 (byte 45 = 1 or 2, byte 46 = 1): a side's bytes are its
    // colour pattern in the layout of EmuPattern.h (PatternYcc422Pair: per
    // pair of lines the luma row of each line, then one Cb and one Cr row
    // for both, the layout the driver's YCC 4:2:2 to colour stage reads),
    // P = lines x 2 x pixels bytes, the lines even (an odd last line of the
    // sheet is not sent). Image reads serve them as the bytes of a raw page,
    // in every duplex form; the end of page carries the fields of a raw
    // page (size P, bytes per line 2 x pixels, the window's image-type bits).
    //
    // JPEG (byte 45 = 3 or 4; byte 46 = 1 colour 4:2:0, 2 colour 4:2:2, 3
    // colour 4:4:4, 4 grey): a side is the pattern its raw page would have
    // (24-bit colour or 8-bit grey, in CEmuPageGeometry::Of(window, side):
    // the window's pixels, the side's lines), coded as baseline JPEG
    // (CEmuJpeg) with
    // - the quantisation tables sentJpegTables when a host sent them (Send
    //   0x8B), else jpegTables (what Read 0x8B reports): bytes 4-67 the
    //   luminance and 68-131 the chrominance steps, each in natural
    //   (row-major) order, the order the driver keeps and writes its tables
    //   from (its JFIF writer zig-zags them into the DQT);
    // - the standard Huffman tables of baseline JPEG (libjpeg's defaults,
    //   not optimised);
    // - the sampling of the format: luminance 2 x 2 (4:2:0), 2 x 1 (4:2:2)
    //   or 1 x 1 (4:4:4), chrominance 1 x 1; component ids 1, 2, 3 with
    //   quantisation and Huffman tables 0 (Y) and 1 (Cb, Cr); grey one
    //   component, id 1, tables 0: as the driver's JFIF writer's headers
    //   describe them;
    // - a restart interval of wJpegRestartInterval MCUs (0: none), RST0-RST7
    //   in turn between the intervals;
    // - when inquiry byte 96 bits 0-1 are 01 (the device's JPEG carries its
    //   own headers) the whole JFIF file: SOI, APP0 (JFIF, dots per inch at
    //   the window's resolutions), DQT, SOF0, DHT, DRI (an interval not 0),
    //   SOS, the data, EOI. Otherwise the entropy-coded data only: the bytes
    //   behind the SOS segment up to the EOI, the EOI left out. A host puts
    //   SOI, the two DQT, SOF0 of the format and size, the standard DHT,
    //   a DRI of the interval (sense bytes 31-32) and SOS in front and an
    //   EOI behind; the driver's JFIF writer does, with its nDRI set to the
    //   interval (it adds the EOI itself).
    // The device makes a side's JPEG when the first block of that side is
    // asked for (its first image read, or the block rest of a stream), with
    // the tables, interval and inquiry of that moment, and keeps it while
    // the side is read: one JPEG per side, so a sheet of duplex mode 0 or 7
    // holds its front's and its rear's at once. Image reads deliver its
    // bytes exactly as they do those of a raw page, P being the JPEG's size:
    // in blocks of the asked length, the read that reaches the end answering
    // end of page with the valid bytes of the block, and with image fields
    // width (pixels), height (lines), size P, the restart interval, bytes per
    // line of the raw page (the window's) and the image-type bits (the
    // window's). Events count their byte in the JPEG's bytes.
    //
    // Duplex modes 0 and 4-7 serve both sides this way, each side its own
    // JPEG of its own lines. The interleaved modes 1-3 carry raw (or YCC)
    // lines only: a sheet fed under a JPEG window in one of them is served
    // front only, as a simplex sheet, and its feed records a protocol error.
    // A stream of JPEG sheets runs as one of raw sheets; the block rest holds
    // the next sheet's first JPEG bytes.
    //
    // The fault EEmuSheetEvent::CorruptJpeg garbles a side's entropy-coded
    // data from its byte on (CEmuJpeg::Corrupt: FF 00 pairs, which read as
    // one-bits, no code of the standard tables) when that JPEG is made.
    Bytes jpegTables;             // Read 0x8B (132 bytes); by default the tables of 50 % quality
    Bytes sentJpegTables;         // the last Send 0x8B; Read 0x8B then answers it
    u16 wJpegRestartInterval = 0; // MCUs between the restart markers of a JPEG page; 0: none
    Bytes tuningBottomRight;      // the last Send 0x95
    Bytes tuningTopLeft;          // the last Send 0x96
    // Read 0x9B answers the asked length in the background value of a side:
    // the front's, except in a window of both sides (scan method 4), where a
    // read of both sides (twice a side's bytes per line x background lines)
    // has the front half then the rear half, and reads of one side alternate
    // front, rear from the window on (bNextBackgroundSide).
    std::array<u8, 2> bBackground{0xE6, 0xE6};
    u32 dwBackgroundReads = 0;
    u8 bNextBackgroundSide = 0;

    // ---- buttons ----
    //
    // One queue of button events feeds every link, each event delivered
    // once, the first queued first, whichever link asks:
    // - the USB interrupt IN pipe (CEmuUsbDevice): an event a transfer; the
    //   transfer waits while the queue is empty;
    // - the network peer's button query, a bulk-in with no command open
    //   (CEmuNetPeer): 20 bytes, 4-11 the event; zeros when none;
    // - the service link's interrupt-in (CEmuServicePeer): the event, else
    //   data pending (and with wait the event follows once one is queued);
    // - the in-process link's ReadButtons: the event; zeros when none;
    // - Read 0xA1 on a device whose inquiry byte 125 bit 0x20 is set (else
    //   refused as unsupported): 20 bytes, 0-1 the controller id, 2
    //   bButtonRecordVersion, 4-10 the event's bytes 0-6 (its spare byte is
    //   not sent), the rest 0; bytes 4-10 zero when none is queued. A check
    //   condition injected on the read still takes its event.
    std::deque<CEmuButtonEvent> buttons;
    u8 bButtonRecordVersion = kButtonRecordVersion;
    u32 dwButtonEventsTaken = 0; // events delivered over any link

    // ---- service commands ----
    //
    // Read 0x6F: 8 bytes, 4-7 the calibration runs the device needs,
    // big-endian.
    u32 dwCalibrationRuns = 0;
    // Send 0x60, the calibration start: 8 bytes, zeros but byte 3 = 8.
    u32 dwCalibrationStarts = 0;
    // Read 0x6D: 8 bytes, byte 4 = 1 (busy) while this count is not 0, each
    // such read taking one off; then byte 4 = 0 (finished).
    u32 dwCalibrationBusyReads = 0;
    // Send 0x93, a raw-data request (20 bytes: 0, 0, 1, 20, the request), as
    // they came; each starts Read 0x9A's stream anew.
    std::vector<Bytes> rawDataRequests;
    // Read 0x99: 36 bytes, 4-13 these five words big-endian.
    std::array<u16, 5> wRawDataInfo{};
    // Read 0x9A answers PatternServiceBytes(0x9A, dwRawDataPosition, length)
    // (EmuPattern.h) and moves the place on by the length. Read 0x9C answers
    // PatternServiceBytes(0x9C, 0, length), bytes 0-1 the controller id.
    u32 dwRawDataPosition = 0;
    // A check condition injected on one of these (CEmuFault::Check with the
    // opcode and the data type, so one direction of a shared code) changes
    // the answer only: the block sent was taken, a read's state moved on.

    // ---- imprinter (CEmuImprinter.h) ----
    CEmuImprinter imprinter;
};

// Takes the next button event of the queue, counting it.
std::optional<CEmuButtonEvent> NextButtonEvent(CEmuState& state);

enum class EEmuOutcome {
    Answer,     // in-data (if any) and status
    Stall,      // the command is taken and never answered
    Disconnect, // the device drops every open link
};

// A handler's answer to one command.
struct CEmuReply {
    Bytes data;                     // in-data; the model cuts or pads it to the asked length
    std::optional<CEmuSense> check; // a check condition with this sense; none: good status
    EEmuOutcome eOutcome = EEmuOutcome::Answer;
    std::vector<std::string> problems; // what the host did wrong, for the protocol errors
};

// A handler runs under the model's lock: it may change the state it is given
// but must not call the model.
using EmuHandler = std::function<void(const CEmuCommand& command, CEmuState& state, CEmuReply& reply)>;

// Refuses a Send whose block the firmware does not take (illegal request,
// invalid field) and records the host's error with the block's first bytes
// and why.
void RefuseBlock(const CEmuCommand& command, CEmuReply& reply, const std::string& why = {});

enum class EEmuFault {
    CheckCondition,      // status 2 with the fault's sense (on request sense: its data and status 2)
    WrongCtrlIdInStatus, // status bytes 0-1 carry another id
    WrongCtrlIdInData,   // in-data bytes 0-1 carry another id
    UndefinedStatus,     // the status byte is the fault's bStatus
    Stall,               // the device takes the command (and its data) and answers nothing
    Disconnect,          // the device drops every open link on receiving the command
};

// A fault that comes due on the n-th command of a kind, counted from its
// injection, and then is spent.
struct CEmuFault {
    EEmuFault eKind = EEmuFault::CheckCondition;
    u8 bOpcode = 0;
    u32 dwCode = kAnyCode; // data type (Read, Send) or argument; kAnyCode for every one
    u32 dwNth = 1;
    CEmuSense sense;         // CheckCondition
    u8 bStatus = 0x01;       // UndefinedStatus
    u16 wCtrlIdXor = 0x0101; // wrong ids: the command's id with these bits flipped

    static CEmuFault Check(u8 opcode, u32 code, const CEmuSense& sense, u32 nth = 1);
    static CEmuFault Of(EEmuFault kind, u8 opcode, u32 code = kAnyCode, u32 nth = 1);
};

// One command as the device saw it.
struct CEmuLogEntry {
    std::array<u8, kCommandSize> bBlock{};
    u8 bOpcode = 0;
    u16 wCtrlId = 0;
    u16 wDataType = 0;
    u32 dwLength = 0;
    Bytes data;       // the data of its phase: received (out) or delivered (in); none of image reads
    int iStatus = -1; // the status byte answered; -1 when none was (stall, disconnect)
};

class CEmuScanner {
public:
    // A device with the identity of the supported scanner and the handlers of
    // the protocol commands (inquiry, request sense, set window, reserve and
    // release unit, media check), of the control blocks, of a scan, of the
    // service commands and of an imprinter (which it has not: see
    // CEmuImprinter.h); its feeder is not loaded.
    CEmuScanner();
    explicit CEmuScanner(const CEmuIdentity& identity);

    CEmuScanner(const CEmuScanner&) = delete;
    CEmuScanner& operator=(const CEmuScanner&) = delete;

    static CEmuIdentity DefaultIdentity();
    // A version-2 inquiry record with the identity's three texts and every
    // capability 0 (CEmuInquiryBuilder builds richer ones).
    static Bytes BuildInquiryRecord(const CEmuIdentity& identity);
    // An NVM record of version 1 (132 bytes) or 2 (261 bytes) with its
    // version and size and every field 0; the controller id is stamped on
    // each read. Another version gives a 5-byte head of that version.
    static Bytes BuildNvmRecord(u8 version);
    // The place of NVM field tag (1-21) in a record of version (1 or 2);
    // none for a tag the version lacks (11-21 exist only in version 2).
    static std::optional<CEmuNvmField> NvmField(u8 version, u32 tag);
    // The inquiry record of a device that scans: line art, halftone, grey
    // and colour (scan modes 0x93), flatbed, front feeder and both sides
    // (scan methods 0x94), 50 to 600 dpi on a base of 1200, an area of 8.5 x
    // 14 inches, pixel boundaries 8, 1, 1, 8, 8, 2 (line art, grey, colour,
    // halftone, error diffusion, 4-bit grey), line boundaries 1, and byte 125
    // bit 0x04 (it asks the host for the date and time). The builder lets a
    // test change more.
    static CEmuInquiryBuilder ScanningInquiryBuilder(const CEmuIdentity& identity);
    static Bytes ScanningInquiry(const CEmuIdentity& identity);
    // The calibration information of a device that wants calibrating: W
    // pixels per line, 1- or 2-byte samples, L lines, the flags byte (bit 0:
    // colour gains come one channel at a time) and the red, green and blue
    // targets.
    static Bytes CalibrationInfo(u16 pixels, u8 bytesPerSample, u8 lines, u8 flags,
                                 const std::array<u16, 3>& targets);
    // The calibration strip as the sensor reads it (Read 0x61 and 0x62 in
    // the layout of the calibration information): sample column c has the
    // 16-bit level CalibrationLevel(c); line 0 reads 3/4 of it (dust), line 1
    // 5/4 of it up to 0xFFFF (glare), every other line the level. A device of
    // 1-byte samples sends their high bytes. A robust mean over 7 lines or
    // more that drops the smallest and the largest of them finds the level.
    static u16 CalibrationLevel(u32 column);
    static u16 CalibrationSample(u32 line, u32 column);

    // ---- configuration ----

    // Replaces the handler of (opcode, phase, code); kAnyCode serves every
    // code that has no handler of its own.
    void RegisterHandler(u8 opcode, EPhase phase, u32 code, EmuHandler handler);
    // A Read of this data type answers the block (bytes 0-1 get the id when
    // the data type carries it).
    void SetReadBlock(u16 dataType, Bytes block);
    void InjectFault(const CEmuFault& fault);
    void ClearFaults();
    // Runs f on the state under the lock.
    void Update(const std::function<void(CEmuState&)>& f);
    CEmuState State() const;
    // An absent device breaks its links and cannot be opened.
    void SetPresent(bool present);
    // The device drops every open link (a new one can be opened).
    void DropLinks();
    // Queues one button event behind those waiting (CEmuState::buttons).
    void PressButtons(const CEmuButtonEvent& event);
    // Queues a script of presses behind those waiting, the first first.
    void ScriptButtons(const std::vector<CEmuButtonEvent>& presses);
    static CEmuButtonEvent ButtonEvent(u8 pressState, const std::array<u8, 5>& buttonIndexes, u8 function);
    // Commands whose bytes 1-2 differ are recorded as protocol errors.
    void SetExpectedCtrlId(u16 ctrlId);
    // Loads the feeder with these sheets, the first fed first, in place of
    // those still waiting (the sheet in the transport stays). An empty
    // script is a loaded, empty feeder.
    void LoadFeeder(std::vector<CEmuSheet> sheets);

    // ---- observation ----

    std::vector<CEmuLogEntry> CommandLog() const;
    void ClearLog();
    // What the host did against the protocol (malformed blocks, wrong ids,
    // data without a command, ...); empty for a well-behaved host.
    std::vector<std::string> ProtocolErrors() const;

    // ---- wire side, for the adapters ----

    // Opens a link; 0 when the device is absent.
    u32 OpenLink();
    // True while the link can carry exchanges.
    bool LinkAlive(u32 link) const;
    // A command block; a new command ends any exchange still open. False on
    // a dead link or a block that is not 12 bytes long.
    bool ReceiveCommand(u32 link, const u8* block, std::size_t n);
    // Out-phase bytes, in one piece or several. False on a dead link, with no
    // out-phase expected, or beyond its length.
    bool ReceiveData(u32 link, const u8* data, std::size_t n);
    // Up to max bytes of the pending reply (in-data, then the status); 0 when
    // nothing is pending (nothing answered yet, a stall, a dead link).
    std::size_t TakeInData(u32 link, u8* out, std::size_t max);
    // True when no exchange is open: no reply waits, no out-phase is due and
    // the device is not stalled.
    bool Idle(u32 link) const;
    // Takes the next button event (CEmuState::buttons); false when none is
    // queued.
    bool TakeButtonEvent(u32 link, u8* out8);

private:
    using Key = std::tuple<u8, EPhase, u32>;

    void RegisterProtocolHandlers();
    void RegisterControlBlockHandlers();
    // The handlers and default blocks of a scan.
    void SetUpScanning();
    // The handlers of the imprinter (CEmuImprinter.cpp) and of the service
    // commands (CEmuServiceCommands.cpp).
    void SetUpImprinter();
    void SetUpServiceCommands();
    // The feeder's side of reserve unit, release unit and media check, and
    // the image reads (CEmuScanning.cpp).
    static void ServeReserve(const CEmuCommand& command, CEmuState& state, CEmuReply& reply);
    static void ServeRelease(const CEmuCommand& command, CEmuState& state, CEmuReply& reply);
    static void ServeMediaCheck(const CEmuCommand& command, CEmuState& state, CEmuReply& reply);
    void ServeImageRead(const CEmuCommand& command, CEmuState& state, CEmuReply& reply);
    void ServeSendBackRead(const CEmuCommand& command, CEmuState& state, CEmuReply& reply);
    // At the end of a stream's page: feeds the next sheet and, with the block
    // rest on, appends its first bytes to the block (room bytes at most).
    void StreamNextSheet(CEmuState& state, u64 room, CEmuReply& reply);
    // The JPEG of a side of the fed sheet (a JPEG window), made with the
    // device's settings when it is first asked for; a CorruptJpeg event of
    // the side garbles it then.
    CEmuJpegPage& SideJpeg(CEmuState& state, CEmuFedSheet& fed, u32 side, CEmuReply& reply);
    // The bytes a side delivers: its raw or YCC page, or its JPEG.
    u64 SideBytes(CEmuState& state, CEmuFedSheet& fed, u32 side, CEmuReply& reply);
    // Appends bytes [from, from + n) of the side to the reply's data.
    void AppendSide(CEmuState& state, CEmuFedSheet& fed, u32 side, u64 from, u64 n, CEmuReply& reply);
    bool AliveLocked(u32 link) const;
    void ResetExchangeLocked();
    std::vector<CEmuFault> DueFaultsLocked(const CEmuCommand& command);
    void ExecuteLocked();
    void ProtocolError(const std::string& text);

    mutable std::mutex lock;
    CEmuState state;
    std::map<Key, EmuHandler> handlers;
    CEmuFaultList<CEmuFault> faults;
    std::vector<CEmuLogEntry> log;
    std::vector<std::string> protocolErrors;
    std::optional<u16> expectedCtrlId;
    CEmuPageSource pageSource; // the image reads' line cache and the JPEG of each side

    bool blPresent = true;
    u32 dwEpoch = 1; // links opened in an older epoch are dead

    // The open exchange.
    std::optional<CEmuCommand> command; // waiting for its out-phase
    std::vector<CEmuFault> commandFaults;
    Bytes outData;
    Bytes inStream;
    std::size_t inOffset = 0;
    bool blStalled = false; // the device answers nothing until the next command
};

} // namespace emu
