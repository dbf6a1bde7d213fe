// The emulated scanner's feeder: a script of sheets that the host feeds one
// by one (reserve unit, mode 0 or 3), reads as image data (Read, data type 0)
// and ejects (release unit); under a window of continuous scanning one
// reserve starts a stream that feeds them all (CEmuState). Each side of a
// sheet carries the pattern of EmuPattern.h in the geometry of the window
// that was set when the sheet was fed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "CEmuJpeg.h"
#include "CEmuWindow.h"
#include "EmuBytes.h"

namespace emu {

using u64 = std::uint64_t;

// One side of a sheet.
struct CEmuSheetSide {
    u32 dwPixels =
        0; // pixels per line that carry the pattern; 0: the window's full width (beyond: background)
    u32 dwLines = 0; // lines of the side; 0: as many as the window asks for
};

// What happens to a sheet while it is read. A jam or the cancel button at a
// byte delivers the block's data up to the byte, then zeros; a multi-feed or
// a skew delivers the whole block. The sense counts the valid bytes.
enum class EEmuSheetEvent {
    Jam,        // check condition, jam (80 01); the sheet reads on from the byte
    Disconnect, // the device drops every open link on receiving the read
    Stall,      // the device takes the read and answers nothing
    // Check condition, multi-feed (80 05), when the window turned multi-feed
    // detection on; the page goes on behind the block. With detection off the
    // device does not see it and the read goes on as if nothing happened.
    MultiFeed,
    // The page's end of page comes as end of page with multi-feed (80 16)
    // when detection is on, else as a plain end of page; no byte.
    MultiFeedAtEnd,
    Skew, // check condition, skew (80 1C); the page goes on behind the block
    // The user pressed the cancel button: check condition, aborted command
    // (key 0x0B, 00 00); the page is over, further reads of it end the page
    // with no bytes, and a stream feeds no further sheet.
    CancelButton,
    Blank, // the page's end of page comes as blank page (80 21); no byte
    // A side scanned as JPEG comes with its entropy-coded data garbled from
    // byte dwAfterBytes of the side's JPEG bytes on (CEmuJpeg::Corrupt), so
    // that a decoder fails on it; the reads go on as usual. It happens when
    // the device makes the side's JPEG (the side's first image read); a side
    // scanned raw or YCC never gets it.
    CorruptJpeg,
};

// Something that happens to a sheet while it is read: the image read that
// would deliver byte dwAfterBytes (counted from 0, in the side's own bytes:
// a JPEG side's JPEG bytes) of side dwSide gets the event instead of its
// data (CorruptJpeg: the side's data themselves, above; MultiFeedAtEnd and
// Blank: the read that ends that side, whatever dwAfterBytes says; in an
// interleaved duplex form that is the read that ends the sheet's stream). A
// sheet whose side is shorter, or a rear the device does not scan, never
// gets it. Each event happens once. An event whose byte the device
// delivered already as the rest of the block that ended the page before (a
// stream with the block rest on) comes due on the next read, with no valid
// bytes. The duplex forms (CEmuScanner.h, CEmuState::bDuplexMode) say which
// reads carry which side's bytes.
struct CEmuSheetEvent {
    EEmuSheetEvent eKind = EEmuSheetEvent::Jam;
    u32 dwAfterBytes = 0;
    u32 dwSide = 0; // 0 front, 1 rear
};

struct CEmuSheet {
    CEmuSheetSide front;
    CEmuSheetSide rear;
    std::optional<CEmuSheetEvent> event;
};

// The length of a sheet scanned with a window of unknown length whose side
// gives no line count.
constexpr u32 kDefaultSheetInches = 11;

// What one side of a fed sheet delivers under its window.
struct CEmuPageGeometry {
    u32 dwPixels = 0;     // the window's pixels per line
    u32 dwSidePixels = 0; // pixels that carry the pattern
    u32 dwLines = 0;
    u32 dwBytesPerLine = 0;
    u32 dwImageType = 0;
    EEmuPageFormat eFormat = EEmuPageFormat::Raw;
    u16 wXRes = 0;
    u16 wYRes = 0;
    // Lines x bytes per line: the bytes of the raw (or YCC) page. A JPEG
    // page delivers the bytes of its JPEG instead.
    u64 qwBytes = 0;

    // Lines: the side's own or the window's, the fewer; with a window of
    // unknown length the side's own, or 11 inches at the window's y
    // resolution when the side gives none. A YCC page drops an odd last
    // line (it comes in pairs of lines); a JPEG page has 65535 lines at
    // most.
    static CEmuPageGeometry Of(const CEmuWindow& window, const CEmuSheetSide& side);
};

// The JPEG of one side of a sheet, as the device made it.
struct CEmuJpegPage {
    u32 dwSheet = 0;
    u32 dwSide = 0;
    Bytes bytes;              // what image reads deliver of the side
    bool blHeaders = true;    // a whole file, or the entropy-coded data only
    u16 wRestartInterval = 0; // the interval it was made with
    std::string szError;      // why libjpeg refused it (no bytes then)
};

// The sheet in the transport, between its feed and its eject.
struct CEmuFedSheet {
    u32 dwNumber = 0;                 // counted from 1 in feeding order
    CEmuSheet sheet;                  // its event is spent once it happened
    std::optional<CEmuWindow> window; // the window it is scanned with; none when none was set
    std::array<u64, 2> qwPosition{};  // bytes of the front and rear side read so far
    bool blPageOver = false;          // the cancel button stopped the sheet: no side of it reads on
    // The duplex transfer mode (0-7) its sides come in, fixed at the feed
    // from the device's CEmuState::bDuplexMode under a window of both sides;
    // none: the device serves its front only.
    std::optional<u8> bDuplexMode;
    u16 wInterleaveUnit = 0; // modes 1-3: the interleave unit in lines, as the device had it at the feed
    u32 dwSide = 0;          // modes 0 and 4-7: the side the next image read serves
    u64 qwStream = 0;        // modes 1-3: bytes of the interleaved stream delivered, filler included
};

// What the host read of one fed sheet. In a stream the device feeds a sheet
// at the end of the page before, whether or not the host reads on: the count
// of these records and their blocks tell how far it ran ahead of the host.
struct CEmuSheetReads {
    u32 dwBlocks = 0; // image reads received while the sheet was in the transport
    // Valid image bytes delivered, with those a block that ended the page
    // before carried as its rest (a stream with the block rest on), of both
    // sides; the filler of an interleaved stream is no valid byte.
    u64 qwBytes = 0;
    std::array<u64, 2> qwSideBytes{}; // the same by side: front, rear
    // Every side the device serves of the sheet has reported its end of page
    // (plain, with multi-feed or blank): the front, or both sides of a
    // duplex sheet.
    bool blPageEnded = false;
    std::array<bool, 2> blSideEnded{}; // by side; the end of an interleaved stream ends both
};

// Builds the bytes of a page one line (a YCC page: one pair of lines) at a
// time and keeps the last one of each side, so that a host reading in
// blocks of any size, one side or both sides in turn, costs one build per
// line; a raw page of any length never lies in memory as a whole. A JPEG
// page is made in one go from its lines and kept, one per side: the JPEG of
// the page being read of that side, until a page of another sheet is asked
// for there.
class CEmuPageSource {
public:
    // Appends bytes [from, from + n) of the side's raw or YCC page to out;
    // the range lies within the page.
    void Append(u32 sheet, u32 side, const CEmuPageGeometry& page, u64 from, u64 n, Bytes& out);
    // The JPEG of the side's page (a JPEG format), made with the settings
    // (their format and resolutions from the page) when this sheet's side
    // has none yet. The reference holds until the next call for the side.
    CEmuJpegPage& Jpeg(u32 sheet, u32 side, const CEmuPageGeometry& page, const CEmuJpegSettings& settings);

private:
    struct CLine {
        bool blValid = false;
        u32 dwSheet = 0;
        u32 dwLine = 0; // a YCC page: the pair
        u32 dwImageType = 0;
        EEmuPageFormat eFormat = EEmuPageFormat::Raw;
        u32 dwPixels = 0;
        u32 dwSidePixels = 0;
        Bytes bytes;
    };
    std::array<CLine, 2> lines;                       // the last line built, by side
    std::array<std::optional<CEmuJpegPage>, 2> jpegs; // by side
    std::array<CEmuPageGeometry, 2> jpegGeometry;     // what each was made of
};

} // namespace emu
