// The scan side of the firmware: the feeder's reserve, release and media
// check, image reads from the feeder (page by page or as a stream) and the
// control blocks a host sends or reads around them.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "CEmuScanner.h"

namespace emu {

namespace {

// An image read with no sheet in the transport, or with no window the
// device can scan with: illegal request, command sequence error.
CEmuSense SequenceError() {
    return CEmuSense::Condition(5, 0x2C, 0x00);
}

// 0, 0, 1 and the block's length in byte 3 (the head of most blocks a host
// sends), and the size the data type has.
bool HasHead(const Bytes& b, u32 size, u8 lengthByte) {
    return b.size() == size && b[0] == 0 && b[1] == 0 && b[2] == 1 && b[3] == lengthByte;
}

// The window's scan method of both sides.
constexpr u16 kScanMethodDuplex = 4;

// The duplex modes of one interleaved stream per sheet (mode 3 pads the last
// pair's front rest to a whole unit).
bool InterleavedMode(u8 mode) {
    return mode >= 1 && mode <= 3;
}

// The duplex modes that make each side a page of its own.
bool PagePerSideMode(u8 mode) {
    return mode == 4 || mode == 5;
}

bool Interleaved(const CEmuFedSheet& f) {
    return f.bDuplexMode && InterleavedMode(*f.bDuplexMode);
}

bool PagePerSide(const CEmuFedSheet& f) {
    return f.bDuplexMode && PagePerSideMode(*f.bDuplexMode);
}

// What a side of the fed sheet delivers. An interleaved stream scans the
// rear with the front's lines: both sides pass the sensors together.
CEmuPageGeometry SideGeometry(const CEmuFedSheet& f, u32 side) {
    const CEmuPageGeometry front = CEmuPageGeometry::Of(*f.window, f.sheet.front);
    if (side == 0) {
        return front;
    }
    CEmuPageGeometry rear = CEmuPageGeometry::Of(*f.window, f.sheet.rear);
    if (Interleaved(f)) {
        rear.dwLines = front.dwLines;
        rear.qwBytes = front.qwBytes;
    }
    return rear;
}

// The duplex form a sheet fed under the window gets: the device's mode under
// a good window of both sides, except the page-per-side modes under a window
// of continuous scanning, which serve the front only.
void ChooseSides(const CEmuState& s, CEmuFedSheet& f, const std::string& name, CEmuReply& r) {
    if (!f.window || !f.window->problems.empty() || f.window->wScanMethod != kScanMethodDuplex ||
        s.bDuplexMode > 7 || (f.window->blContinuous && PagePerSideMode(s.bDuplexMode))) {
        return;
    }
    if (InterleavedMode(s.bDuplexMode) && f.window->Jpeg()) {
        r.problems.push_back(name + " fed under a JPEG window in interleaved duplex mode " +
                             std::to_string(s.bDuplexMode) +
                             ", which carries raw lines only; the device serves its front only");
        return;
    }
    f.bDuplexMode = s.bDuplexMode;
    f.wInterleaveUnit = s.wInterleaveUnit;
    const u64 front = CEmuPageGeometry::Of(*f.window, f.sheet.front).qwBytes;
    const u64 rear = CEmuPageGeometry::Of(*f.window, f.sheet.rear).qwBytes;
    if (InterleavedMode(s.bDuplexMode) && rear != front) {
        r.problems.push_back(name + " has a rear of " + std::to_string(rear) + " bytes and a front of " +
                             std::to_string(front) + " in interleaved duplex mode " +
                             std::to_string(s.bDuplexMode) + "; the rear is scanned with the front's lines");
    }
}

// Ejects the sheet in the transport and feeds the next one of the feeder
// under the window set; false, with the transport empty, when the feeder is.
bool FeedSheet(CEmuState& s, CEmuReply& r) {
    s.sheet.reset();
    if (s.feeder.empty()) {
        return false;
    }
    CEmuFedSheet fed;
    fed.dwNumber = static_cast<u32>(s.sheetReads.size() + 1);
    fed.sheet = s.feeder.front();
    fed.window = s.scanWindow;
    s.feeder.pop_front();
    s.sheetReads.emplace_back();
    const std::string name = "sheet " + std::to_string(fed.dwNumber);
    if (!fed.window) {
        r.problems.push_back(name + " fed with no window set");
    } else {
        for (const std::string& p : fed.window->problems) {
            r.problems.push_back(name + " fed under a bad window: " + p);
        }
    }
    ChooseSides(s, fed, name, r);
    s.sheet = std::move(fed);
    return true;
}

// True when the sheet in the transport has not ended its page yet (a duplex
// sheet: not both sides).
bool PageToCome(const CEmuState& s) {
    return s.sheet && !s.sheetReads.at(s.sheet->dwNumber - 1).blPageEnded;
}

// A sheet of a page per side whose front is the page: a page release leaves
// it in the transport and the next page reserve turns it to its rear.
bool RearToTurnTo(const CEmuState& s) {
    return s.sheet && PagePerSide(*s.sheet) && s.sheet->dwSide == 0 && !s.sheet->blPageOver;
}

// A sheet of a page per side whose rear has not ended yet.
bool RearToCome(const CEmuState& s) {
    return s.sheet && PagePerSide(*s.sheet) && !s.sheet->blPageOver &&
           !s.sheetReads.at(s.sheet->dwNumber - 1).blSideEnded[1];
}

// The sides a sheet's reads serve have all ended.
bool AllSidesEnded(const CEmuFedSheet& f, const CEmuSheetReads& reads) {
    return reads.blSideEnded[0] && (!f.bDuplexMode || reads.blSideEnded[1]);
}

// A run of a block's bytes: bytes [qwFrom, qwFrom + qwLength) of a side, or
// filler (the interleaved stream of mode 3).
struct CRun {
    static constexpr u32 kFiller = 2;
    u32 dwSide = 0; // 0 front, 1 rear, kFiller
    u64 qwFrom = 0;
    u64 qwLength = 0;
};

// The interleaved stream of a sheet (modes 1-3): units of U bytes of the
// front and the rear in turn, each side P bytes.
struct CInterleave {
    u64 qwSide = 0;
    u64 qwUnit = 1;
    bool blFiller = false; // mode 3: the front's rest is padded to a unit

    u64 Rest() const { return qwSide % qwUnit; }
    u64 Gap() const { return blFiller && Rest() != 0 ? qwUnit - Rest() : 0; }
    u64 Bytes() const { return 2 * qwSide + Gap(); }

    // The run that holds stream byte o, from o to the run's end.
    CRun At(u64 o) const {
        const u64 unit = qwUnit;
        const u64 whole = 2 * unit * (qwSide / unit); // the stream bytes of the whole pairs
        if (o < whole) {
            const u64 pair = o / (2 * unit);
            const u64 j = o % (2 * unit);
            return j < unit ? CRun{0, pair * unit + j, unit - j}
                            : CRun{1, pair * unit + j - unit, 2 * unit - j};
        }
        const u64 base = qwSide - Rest(); // side bytes of the whole pairs
        const u64 j = o - whole;
        if (j < Rest()) {
            return {0, base + j, Rest() - j};
        }
        if (j < Rest() + Gap()) {
            return {CRun::kFiller, 0, Rest() + Gap() - j};
        }
        return {1, base + j - Rest() - Gap(), 2 * Rest() + Gap() - j};
    }
};

CInterleave InterleaveOf(const CEmuFedSheet& f) {
    const CEmuPageGeometry front = SideGeometry(f, 0);
    CInterleave layout;
    layout.qwSide = front.qwBytes;
    layout.qwUnit = std::max<u64>(u64{std::max<u16>(f.wInterleaveUnit, 1)} * front.dwBytesPerLine, 1);
    layout.blFiller = *f.bDuplexMode == 3;
    return layout;
}

// The block's valid bytes: its runs' bytes without the filler.
u64 ValidBytes(const std::vector<CRun>& runs) {
    u64 n = 0;
    for (const CRun& run : runs) {
        n += run.dwSide == CRun::kFiller ? 0 : run.qwLength;
    }
    return n;
}

// The offset within the block of the point where an event of this side
// comes due: its byte, or the side's first byte of the block when that came
// already; none when the block does not reach the byte.
std::optional<u64> EventPoint(const std::vector<CRun>& runs, const CEmuSheetEvent& event) {
    u64 offset = 0;
    for (const CRun& run : runs) {
        if (run.dwSide == event.dwSide && event.dwAfterBytes < run.qwFrom + run.qwLength) {
            return offset + (std::max<u64>(event.dwAfterBytes, run.qwFrom) - run.qwFrom);
        }
        offset += run.qwLength;
    }
    return std::nullopt;
}

// Cuts the block's runs to their first n bytes.
void CutRuns(std::vector<CRun>& runs, u64 n) {
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (runs[i].qwLength >= n) {
            runs[i].qwLength = n;
            runs.resize(i + 1);
            return;
        }
        n -= runs[i].qwLength;
    }
}

// After an answered read of one side: the side the next read serves.
void TurnSides(CEmuFedSheet& f, const CEmuSheetReads& reads, u32 side) {
    if (!f.bDuplexMode) {
        return;
    }
    switch (*f.bDuplexMode) {
    case 0: // strictly in turn
        f.dwSide = side ^ 1;
        break;
    case 6: // the rear once the front has ended
        f.dwSide = reads.blSideEnded[0] ? 1 : 0;
        break;
    case 7: // in turn, the side that has not ended once one has
        f.dwSide = reads.blSideEnded[side ^ 1] ? side : side ^ 1;
        break;
    default: // a page per side: the reserve turns the sheet
        break;
    }
}

// Between two pages of a stream, before the next image read, with the next
// sheet fed: a host that releases and reserves around each page is here.
bool BetweenStreamPages(const CEmuState& s) {
    return s.blStreaming && s.blStreamPageEnded && PageToCome(s);
}

// Events that change how the page ends rather than happen at a byte.
bool EndsThePage(EEmuSheetEvent kind) {
    return kind == EEmuSheetEvent::MultiFeedAtEnd || kind == EEmuSheetEvent::Blank;
}

// Events that come due on the read whose block holds their byte (a corrupt
// JPEG changes the data when they are made).
bool AtAByte(EEmuSheetEvent kind) {
    return !EndsThePage(kind) && kind != EEmuSheetEvent::CorruptJpeg;
}

// How the device codes JPEG pages now.
CEmuJpegSettings JpegSettings(const CEmuState& s) {
    CEmuJpegSettings j;
    CEmuJpeg::TablesOf(!s.sentJpegTables.empty() ? s.sentJpegTables : s.jpegTables, j);
    j.wRestartInterval = s.wJpegRestartInterval;
    j.blHeaders = s.inquiry.size() > kInquiryJpegOptions &&
                  (s.inquiry[kInquiryJpegOptions] & kInquiryJpegHeaderMask) == kInquiryJpegOwnHeaders;
    return j;
}

// The calibration data of a read: the 5-byte head (the model stamps the id),
// then the strip's samples, low byte first, in the layout the information
// gives: grey L lines of W samples, colour L / 3 lines of 3 x W.
void ServeCalibrationData(const CEmuCommand& c, const CEmuState& s, bool colour, CEmuReply& r) {
    r.data.assign(c.dwLength, 0);
    const Bytes& info = s.calibrationInfo;
    if (info.size() < kCalibrationInfoSize) {
        return;
    }
    const u32 width = Be16(&info[4]);
    const u32 bytesPerSample = info[6];
    const u32 lines = colour ? info[7] / 3u : info[7];
    const u32 columns = colour ? 3 * width : width;
    const u64 size = u64{bytesPerSample} * info[7] * width;
    if (c.dwLength != size + 5 || (bytesPerSample != 1 && bytesPerSample != 2)) {
        r.problems.push_back("calibration data read of " + std::to_string(c.dwLength) + " bytes, not " +
                             std::to_string(size + 5));
        return;
    }
    u8* out = r.data.data() + 5;
    for (u32 line = 0; line < lines; ++line) {
        for (u32 column = 0; column < columns; ++column) {
            const u16 v = CEmuScanner::CalibrationSample(line, column);
            if (bytesPerSample == 2) {
                *out++ = static_cast<u8>(v);
                *out++ = static_cast<u8>(v >> 8);
            } else {
                *out++ = static_cast<u8>(v >> 8);
            }
        }
    }
}

Bytes DefaultCalibrationInfo() {
    Bytes b(kCalibrationInfoSize, 0);
    b[8] = 3; // the device needs no calibration
    return b;
}

// The quantisation tables of baseline JPEG at 50 % quality, luminance then
// chrominance, each in rows of eight.
Bytes DefaultJpegTables() {
    static constexpr u8 kLuma[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                     14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                     18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                     49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
    static constexpr u8 kChromaHead[4][4] = {
        {17, 18, 24, 47}, {18, 21, 26, 66}, {24, 26, 56, 99}, {47, 66, 99, 99}};
    Bytes b = {0, 0, 1, static_cast<u8>(kJpegTablesSize)};
    b.insert(b.end(), kLuma, kLuma + 64);
    for (u32 i = 0; i < 64; ++i) {
        const u32 row = i / 8;
        const u32 column = i % 8;
        b.push_back(row < 4 && column < 4 ? kChromaHead[row][column] : 99);
    }
    return b;
}

} // namespace

CEmuInquiryBuilder CEmuScanner::ScanningInquiryBuilder(const CEmuIdentity& identity) {
    // Extents at 1200 dpi: widths (the third the full width) and lengths of
    // the 8.5 x 14 inch area.
    CEmuInquiryBuilder b;
    b.Texts(identity.szVendor, identity.szProduct, identity.szFirmware)
        .BaseResolution(1200)
        .AreaExtents({10200, 16800, 10200, 16800, 10200, 16800})
        .ScanModes(0x000093)
        .ScanMethods(0x0094)
        .Resolutions(600, 600, 600, 50)
        .PixelBoundaries({8, 1, 1, 8, 8, 2, 0, 0})
        .LineBoundaries({1, 1, 1, 1, 1, 1, 1, 1})
        .Capability(125, 0x04);
    return b;
}

Bytes CEmuScanner::CalibrationInfo(u16 pixels, u8 bytesPerSample, u8 lines, u8 flags,
                                   const std::array<u16, 3>& targets) {
    Bytes b(kCalibrationInfoSize, 0);
    b[4] = static_cast<u8>(pixels >> 8);
    b[5] = static_cast<u8>(pixels);
    b[6] = bytesPerSample;
    b[7] = lines;
    b[9] = flags;
    for (u32 k = 0; k < 3; ++k) {
        b[13 + 2 * k] = static_cast<u8>(targets[k] >> 8);
        b[14 + 2 * k] = static_cast<u8>(targets[k]);
    }
    return b;
}

u16 CEmuScanner::CalibrationLevel(u32 column) {
    return static_cast<u16>(0x5000 + (column * 0x2F1u) % 0x8000u);
}

u16 CEmuScanner::CalibrationSample(u32 line, u32 column) {
    const u32 level = CalibrationLevel(column);
    if (line == 0) {
        return static_cast<u16>(level * 3 / 4);
    }
    if (line == 1) {
        return static_cast<u16>(std::min<u32>(level * 5 / 4, 0xFFFF));
    }
    return static_cast<u16>(level);
}

Bytes CEmuScanner::ScanningInquiry(const CEmuIdentity& identity) {
    return ScanningInquiryBuilder(identity).Build();
}

void CEmuScanner::ServeReserve(const CEmuCommand& c, CEmuState& s, CEmuReply& r) {
    ++s.reserveCounts[c.bArgument];
    // A page (mode 0, or 3 for a sent-back page) takes the next sheet from a
    // loaded feeder; a sheet still in the transport is ejected. Between the
    // pages of a stream the page is the sheet the stream fed already, and a
    // sheet of a page per side whose front was the page turns to its rear.
    const bool page = c.bArgument == 0 || c.bArgument == 3;
    if (c.bArgument == 3 && !s.sendBackImage.empty()) {
        // The processed image of a sent image is the page.
        Bytes processed = std::move(s.sendBackImage); // processed once
        s.sendBackImage.clear();
        for (u8& b : processed) {
            b = static_cast<u8>(255 - b);
        }
        s.sendBackPage = std::move(processed);
        s.qwSendBackPosition = 0;
    } else if (c.bArgument == 0 && RearToTurnTo(s)) {
        // A page per side: the sheet in the transport turns to its rear,
        // which is the page now.
        s.sheet->dwSide = 1;
    } else if (s.blFeederLoaded && page && !(c.bArgument == 0 && BetweenStreamPages(s))) {
        s.blStreaming = false;
        s.blStreamPageEnded = false;
        if (!FeedSheet(s, r)) {
            r.check = CEmuSense::NoPaper();
            return;
        }
        s.blStreaming = c.bArgument == 0 && s.sheet->window && s.sheet->window->blContinuous;
    }
    s.blReserved = true;
    s.bReserveMode = c.bArgument;
}

void CEmuScanner::ServeRelease(const CEmuCommand& c, CEmuState& s, CEmuReply& r) {
    ++s.releaseCounts[c.bArgument];
    if (c.bArgument == 3 || c.bArgument == 2) {
        s.sendBackPage.reset();
    }
    // Every release ejects the sheet in the transport (what was not read of
    // it is gone) and ends a stream, except a page release between the pages
    // of a stream: its sheet went out when the next was fed, and the stream
    // goes on; and a page release of a sheet of a page per side whose rear is
    // still to be turned to: it stays for its rear. Releasing the job (mode
    // 2) also ends the reservation.
    if (!(c.bArgument == 0 && (BetweenStreamPages(s) || RearToTurnTo(s)))) {
        s.sheet.reset();
        s.blStreaming = false;
        s.blStreamPageEnded = false;
    }
    if (c.bArgument == 2) {
        s.blReserved = false;
    }
    if (s.releaseCondition && (!s.bReleaseConditionMode || *s.bReleaseConditionMode == c.bArgument)) {
        r.check = s.releaseCondition;
        s.releaseCondition.reset();
        s.bReleaseConditionMode.reset();
    }
}

void CEmuScanner::ServeMediaCheck(const CEmuCommand& c, CEmuState& s, CEmuReply& r) {
    // Mode 0, byte 4 bit 0: a next sheet follows. In a stream that is also
    // the sheet in the transport while its page has not ended, and with a
    // page per side the rear of the sheet in the transport until it ends.
    r.data.assign(c.dwLength, 0);
    if (c.bArgument == 0 && r.data.size() > 4) {
        r.data[4] = s.bPaperStatus;
        if (s.blFeederLoaded) {
            r.data[4] = !s.feeder.empty() || (s.blStreaming && PageToCome(s)) || RearToCome(s) ? 1 : 0;
        }
    }
    // A condition the device found on the sheet comes with the data in full.
    const bool onSheet = !s.dwMediaCheckConditionSheet ||
                         (s.sheet && s.sheet->dwNumber == *s.dwMediaCheckConditionSheet);
    if (s.mediaCheckCondition && onSheet) {
        r.check = s.mediaCheckCondition;
        s.mediaCheckCondition.reset();
        s.dwMediaCheckConditionSheet.reset();
    }
}

void CEmuScanner::ServeSendBackRead(const CEmuCommand& c, CEmuState& s, CEmuReply& r) {
    const Bytes& page = *s.sendBackPage;
    const u64 rest = page.size() - s.qwSendBackPosition;
    const u64 valid = std::min<u64>(c.dwLength, rest);
    r.data.assign(page.begin() + static_cast<std::ptrdiff_t>(s.qwSendBackPosition),
                  page.begin() + static_cast<std::ptrdiff_t>(s.qwSendBackPosition + valid));
    s.qwSendBackPosition += valid;
    if (c.dwLength >= rest) {
        const Bytes& h = s.sendBackHeader;
        CEmuSense e = CEmuSense::EndOfPage(static_cast<u32>(valid));
        if (h.size() >= kSendBackHeaderSize) {
            e.dwScanMode = Be32(&h[4]);
            e.dwImageWidth = Be32(&h[8]);
            e.dwImageHeight = Be32(&h[12]);
            e.dwImageSize = Be32(&h[16]);
            e.dwBytesPerLine = e.dwImageHeight != 0 ? e.dwImageSize / e.dwImageHeight : 0;
        }
        r.check = e;
    }
}

void CEmuScanner::ServeImageRead(const CEmuCommand& c, CEmuState& s, CEmuReply& r) {
    if (s.sendBackPage) {
        ServeSendBackRead(c, s, r);
        return;
    }
    if (!s.sheet) {
        r.check = SequenceError();
        return;
    }
    s.blStreamPageEnded = false;
    CEmuFedSheet& fed = *s.sheet;
    CEmuSheetReads& reads = s.sheetReads.at(fed.dwNumber - 1);
    ++reads.dwBlocks;
    // A page per side: reading on after the front's end turns the sheet.
    if (PagePerSide(fed) && fed.dwSide == 0 && reads.blSideEnded[0] && !fed.blPageOver) {
        fed.dwSide = 1;
    }
    if (!fed.window || !fed.window->problems.empty()) {
        r.check = SequenceError(); // the feed recorded why
        return;
    }
    // The block's bytes as runs: the next bytes of the side this read
    // serves, or of the interleaved stream. Its end of page carries the
    // image fields of that side (an interleaved stream: the front's, both
    // sides alike).
    const bool interleaved = Interleaved(fed);
    const u32 side = interleaved ? 0 : fed.dwSide;
    const CEmuPageGeometry page = SideGeometry(fed, side);
    const bool jpeg = fed.window->Jpeg(); // never interleaved
    const u64 sideBytes = interleaved ? page.qwBytes : SideBytes(s, fed, side, r);
    std::vector<CRun> runs;
    u64 rest = 0;
    if (interleaved) {
        const CInterleave layout = InterleaveOf(fed);
        rest = fed.blPageOver ? 0 : layout.Bytes() - fed.qwStream;
        for (u64 o = fed.qwStream, end = o + std::min<u64>(c.dwLength, rest); o < end;) {
            CRun run = layout.At(o);
            run.qwLength = std::min(run.qwLength, end - o);
            runs.push_back(run);
            o += run.qwLength;
        }
    } else {
        rest = fed.blPageOver ? 0 : sideBytes - fed.qwPosition[side];
        runs.push_back({side, fed.qwPosition[side], std::min<u64>(c.dwLength, rest)});
    }
    // The block ends its side (an interleaved stream: both sides).
    const bool ends = c.dwLength >= rest;
    const auto endsSide = [&](u32 k) { return ends && (interleaved || k == side); };
    const bool detection = fed.window->MultifeedDetection();
    u64 valid = ValidBytes(runs);

    std::optional<CEmuSense> check;
    std::optional<CEmuSheetEvent>& pending = fed.sheet.event;
    // A multi-feed or skew inside the side is told with a block whose data
    // are whole; one that would fall into the block that ends its side is
    // not told (the side is over before it).
    const bool notice =
        pending && (pending->eKind == EEmuSheetEvent::MultiFeed || pending->eKind == EEmuSheetEvent::Skew);
    if (notice && endsSide(pending->dwSide)) {
        pending.reset();
    }
    if (pending && AtAByte(pending->eKind)) {
        if (const std::optional<u64> at = EventPoint(runs, *pending)) {
            const CEmuSheetEvent event = *pending;
            pending.reset();
            // The block's bytes before the event's point; none when its byte
            // came already.
            std::vector<CRun> before = runs;
            CutRuns(before, *at);
            const u32 validBefore = static_cast<u32>(ValidBytes(before));
            switch (event.eKind) {
            case EEmuSheetEvent::Stall:
                r.eOutcome = EEmuOutcome::Stall;
                return;
            case EEmuSheetEvent::Disconnect:
                r.eOutcome = EEmuOutcome::Disconnect;
                return;
            case EEmuSheetEvent::Jam:
                check = CEmuSense::Jam(validBefore);
                break;
            case EEmuSheetEvent::MultiFeed:
                if (detection) {
                    check = CEmuSense::Multifeed(static_cast<u32>(valid));
                }
                break;
            case EEmuSheetEvent::Skew:
                check = CEmuSense::Skew(static_cast<u32>(valid));
                break;
            case EEmuSheetEvent::CancelButton:
                check = CEmuSense::CancelButton(validBefore);
                fed.blPageOver = true;
                s.blStreaming = false;
                break;
            case EEmuSheetEvent::MultiFeedAtEnd:
            case EEmuSheetEvent::Blank:
            case EEmuSheetEvent::CorruptJpeg:
                break;
            }
            if (check && event.eKind != EEmuSheetEvent::MultiFeed && event.eKind != EEmuSheetEvent::Skew) {
                runs = std::move(before);
                valid = validBefore;
            }
        }
    }
    bool pageEnds = false;
    if (!check && ends) {
        // The block holds the rest of the side or stream (perhaps nothing),
        // then zeros or, in a simplex stream, perhaps the next page's first
        // bytes.
        CEmuSense e = CEmuSense::EndOfPage(static_cast<u32>(valid));
        if (pending && EndsThePage(pending->eKind) && endsSide(pending->dwSide)) {
            if (pending->eKind == EEmuSheetEvent::Blank) {
                e = CEmuSense::BlankPage(static_cast<u32>(valid));
            } else if (detection) {
                e = CEmuSense::EndOfPageMultifeed(static_cast<u32>(valid));
            }
            pending.reset();
        }
        e.dwImageWidth = page.dwPixels;
        e.dwImageHeight = page.dwLines;
        e.dwImageSize = static_cast<u32>(sideBytes);
        e.wJpegRestartInterval = jpeg ? SideJpeg(s, fed, side, r).wRestartInterval : 0;
        e.dwBytesPerLine = page.dwBytesPerLine;
        e.dwScanMode = page.dwImageType;
        check = e;
        reads.blSideEnded[side] = true;
        if (interleaved) {
            reads.blSideEnded[1] = true;
        }
        reads.blPageEnded = AllSidesEnded(fed, reads);
        pageEnds = true;
    }

    r.data.reserve(static_cast<std::size_t>(c.dwLength) +
                   kStatusSize); // the model pads it and adds the status
    for (const CRun& run : runs) {
        if (run.dwSide == CRun::kFiller) {
            r.data.insert(r.data.end(), static_cast<std::size_t>(run.qwLength), 0);
            fed.qwStream += run.qwLength;
            continue;
        }
        AppendSide(s, fed, run.dwSide, run.qwFrom, run.qwLength, r);
        fed.qwPosition[run.dwSide] += run.qwLength;
        reads.qwSideBytes[run.dwSide] += run.qwLength;
        if (interleaved) {
            fed.qwStream += run.qwLength;
        }
    }
    reads.qwBytes += valid;
    r.check = check;
    if (!interleaved) {
        TurnSides(fed, reads, side);
    }
    if (pageEnds && s.blStreaming) {
        if (!fed.bDuplexMode) {
            StreamNextSheet(s, c.dwLength - valid, r);
        } else if (reads.blPageEnded) {
            StreamNextSheet(s, 0, r); // the rest of a duplex sheet's last block is zeros
        } else {
            s.blStreamPageEnded = true; // a side's end: its other side is still to come
        }
    }
}

void CEmuScanner::StreamNextSheet(CEmuState& s, u64 room, CEmuReply& r) {
    s.blStreamPageEnded = true;
    if (s.feeder.empty()) {
        return; // the last page: its sheet stays, and nothing more comes
    }
    FeedSheet(s, r);
    CEmuFedSheet& next = *s.sheet;
    if (!s.blContinuousBlockRest || room == 0 || !next.window || !next.window->problems.empty() ||
        next.bDuplexMode) {
        return;
    }
    const u64 n = std::min(room, SideBytes(s, next, 0, r));
    AppendSide(s, next, 0, 0, n, r);
    next.qwPosition[0] = n;
    s.sheetReads.back().qwBytes += n;
    s.sheetReads.back().qwSideBytes[0] += n;
}

CEmuJpegPage& CEmuScanner::SideJpeg(CEmuState& s, CEmuFedSheet& f, u32 side, CEmuReply& r) {
    CEmuJpegPage& jpeg = pageSource.Jpeg(f.dwNumber, side, SideGeometry(f, side), JpegSettings(s));
    std::optional<CEmuSheetEvent>& event = f.sheet.event;
    if (event && event->eKind == EEmuSheetEvent::CorruptJpeg && event->dwSide == side) {
        CEmuJpeg::Corrupt(jpeg.bytes, jpeg.blHeaders, event->dwAfterBytes);
        event.reset();
    }
    if (!jpeg.szError.empty()) {
        // Told once; the side then delivers no bytes.
        r.problems.push_back("sheet " + std::to_string(f.dwNumber) + " side " + std::to_string(side) +
                             ": no JPEG made: " + jpeg.szError);
        jpeg.szError.clear();
    }
    return jpeg;
}

u64 CEmuScanner::SideBytes(CEmuState& s, CEmuFedSheet& f, u32 side, CEmuReply& r) {
    return f.window->Jpeg() ? SideJpeg(s, f, side, r).bytes.size() : SideGeometry(f, side).qwBytes;
}

void CEmuScanner::AppendSide(CEmuState& s, CEmuFedSheet& f, u32 side, u64 from, u64 n, CEmuReply& r) {
    if (!f.window->Jpeg()) {
        pageSource.Append(f.dwNumber, side, SideGeometry(f, side), from, n, r.data);
        return;
    }
    const Bytes& bytes = SideJpeg(s, f, side, r).bytes;
    r.data.insert(r.data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(from),
                  bytes.begin() + static_cast<std::ptrdiff_t>(from + n));
}

void CEmuScanner::SetUpScanning() {
    state.calibrationInfo = DefaultCalibrationInfo();
    state.jpegTables = DefaultJpegTables();

    handlers[{kOpRead, EPhase::In, kTypeImage}] = [this](const CEmuCommand& c, CEmuState& s, CEmuReply& r) {
        ServeImageRead(c, s, r);
    };

    handlers[{kOpRead, EPhase::In, kTypeLamp}] = [](const CEmuCommand&, CEmuState& s, CEmuReply& r) {
        r.data = {0, 0, 0, 0, s.bLampState};
    };
    handlers[{kOpSend, EPhase::Out, kTypeLamp}] = [](const CEmuCommand& c, CEmuState& s, CEmuReply& r) {
        if (!HasHead(c.out, kLampBlockSize, kLampBlockSize) || c.out[4] != 1) {
            RefuseBlock(c, r);
            return;
        }
        s.bLampState = 1;
        ++s.dwLampOnCount;
    };
    handlers[{kOpRead, EPhase::In, kTypeDuplexMode}] = [](const CEmuCommand&, CEmuState& s, CEmuReply& r) {
        r.data = {0,
                  0,
                  0,
                  0,
                  s.bDuplexMode,
                  static_cast<u8>(s.wInterleaveUnit >> 8),
                  static_cast<u8>(s.wInterleaveUnit)};
    };
    handlers[{kOpRead, EPhase::In, kTypeCalibrationInfo}] = [](const CEmuCommand&, CEmuState& s,
                                                               CEmuReply& r) { r.data = s.calibrationInfo; };
    handlers[{kOpRead, EPhase::In, kTypeCalibrationGrey}] = [](const CEmuCommand& c, CEmuState& s,
                                                               CEmuReply& r) {
        ServeCalibrationData(c, s, false, r);
    };
    handlers[{kOpRead, EPhase::In, kTypeCalibrationColour}] = [](const CEmuCommand& c, CEmuState& s,
                                                                 CEmuReply& r) {
        ServeCalibrationData(c, s, true, r);
    };
    handlers[{kOpSend, EPhase::Out, kTypeGains}] = [](const CEmuCommand& c, CEmuState& s, CEmuReply& r) {
        // Bytes 0-5 zero, byte 6 the block's length (2 x W + 7) >> 8, then W
        // gains, low byte first.
        const Bytes& b = c.out;
        const u32 width = s.calibrationInfo.size() >= kCalibrationInfoSize ? Be16(&s.calibrationInfo[4]) : 0;
        const u32 size = 2 * width + 7;
        if (b.size() != size || !std::all_of(b.begin(), b.begin() + 6, [](u8 v) { return v == 0; }) ||
            b[6] != static_cast<u8>(size >> 8)) {
            RefuseBlock(c, r);
            return;
        }
        s.gainBlocks.push_back(b);
    };
    handlers[{kOpSend, EPhase::Out, kTypeSendBackHeader}] = [](const CEmuCommand& c, CEmuState& s,
                                                                CEmuReply& r) {
        if (c.out.size() != kSendBackHeaderSize || c.out[2] != 100 || c.out[3] != kSendBackHeaderSize) {
            RefuseBlock(c, r);
            return;
        }
        s.sendBackHeader = c.out;
    };
    handlers[{kOpSend, EPhase::Out, kTypeImage}] = [](const CEmuCommand& c, CEmuState& s, CEmuReply&) {
        s.sendBackImage = c.out;
        s.sentBackImage = c.out;
    };
    handlers[{kOpRead, EPhase::In, kTypeSendBackInfo}] = [](const CEmuCommand&, CEmuState& s, CEmuReply& r) {
        r.data.assign(kSendBackHeaderSize, 0);
        const Bytes& h = s.sendBackHeader;
        if (h.size() >= kSendBackHeaderSize) {
            const u32 height = Be32(&h[12]);
            const u32 size = Be32(&h[16]);
            SetBe32(&r.data[4], Be32(&h[8]));
            SetBe32(&r.data[8], height);
            SetBe32(&r.data[12], size);
            SetBe32(&r.data[18], height != 0 ? size / height : 0);
            SetBe32(&r.data[22], Be32(&h[4]));
        }
    };
    handlers[{kOpRead, EPhase::In, kTypeJpegTables}] = [](const CEmuCommand&, CEmuState& s, CEmuReply& r) {
        // The tables the device encodes with: a host's, once it sent them.
        r.data = s.sentJpegTables.size() == s.jpegTables.size() ? s.sentJpegTables : s.jpegTables;
    };
    handlers[{kOpRead, EPhase::In, kTypeBackground}] = [](const CEmuCommand& c, CEmuState& s, CEmuReply& r) {
        ++s.dwBackgroundReads;
        r.data.assign(c.dwLength, s.bBackground[0]);
        if (!s.scanWindow || s.scanWindow->wScanMethod != 4) {
            return;
        }
        const u64 sideBytes = static_cast<u64>(s.scanWindow->dwBytesPerLine) * s.scanWindow->bBackgroundLines;
        if (sideBytes != 0 && c.dwLength == 2 * sideBytes) {
            std::fill(r.data.begin() + static_cast<long>(sideBytes), r.data.end(), s.bBackground[1]);
        } else if (sideBytes != 0 && c.dwLength == sideBytes) {
            std::fill(r.data.begin(), r.data.end(), s.bBackground[s.bNextBackgroundSide]);
            s.bNextBackgroundSide ^= 1;
        }
    };

    handlers[{kOpSend, EPhase::Out, kTypeGamma}] = [](const CEmuCommand& c, CEmuState& s, CEmuReply& r) {
        // 0, 0, 1, the block's length (big-endian 3-4), 0, the channel, the
        // head's length 8, then the table.
        const Bytes& b = c.out;
        if (b.size() < kGammaHeadSize || b[0] != 0 || b[1] != 0 || b[2] != 1 || Be16(&b[3]) != b.size() ||
            b[5] != 0 || b[7] != kGammaHeadSize) {
            RefuseBlock(c, r);
            return;
        }
        s.gammaTables[b[6]] = Bytes(b.begin() + kGammaHeadSize, b.end());
        ++s.dwGammaCount;
    };
    handlers[{kOpSend, EPhase::Out, kTypeColourMatrix}] = [](const CEmuCommand& c, CEmuState& s,
                                                             CEmuReply& r) {
        // Nine words: bit 12 the sign, bits 10-11 the integer part, bits 0-9
        // the thousandths (at most 999); bits 13-15 are 0.
        std::array<u16, 9> words{};
        bool ok = c.out.size() == kColourMatrixSize;
        for (u32 i = 0; ok && i < 9; ++i) {
            words[i] = Be16(&c.out[2 * i]);
            ok = (words[i] & 0xE000) == 0 && (words[i] & 0x3FF) <= 999;
        }
        if (!ok) {
            RefuseBlock(c, r);
            return;
        }
        s.colourMatrix = words;
    };
    handlers[{kOpSend, EPhase::Out, kTypeHardwareRecord}] = [](const CEmuCommand& c, CEmuState& s,
                                                               CEmuReply& r) {
        // 0, 0, 100, 68, the side (0 front, 1 rear), 0, the settings; bytes
        // 40-67 are 0.
        const Bytes& b = c.out;
        if (b.size() != kHardwareRecordSize || b[0] != 0 || b[1] != 0 || b[2] != 100 || b[3] != 68 ||
            b[4] > 1 || b[5] != 0 || !std::all_of(b.begin() + 40, b.end(), [](u8 v) { return v == 0; })) {
            RefuseBlock(c, r);
            return;
        }
        s.hardwareRecords.push_back(b);
    };
    handlers[{kOpSend, EPhase::Out, kTypePaperRelease}] = [](const CEmuCommand& c, CEmuState& s,
                                                             CEmuReply& r) {
        // 0, 0, 1, the direction, the catch flag (0 or 1), 0, 0.
        const Bytes& b = c.out;
        if (b.size() != kPaperReleaseSize || b[0] != 0 || b[1] != 0 || b[2] != 1 || b[4] > 1 || b[5] != 0 ||
            b[6] != 0) {
            RefuseBlock(c, r);
            return;
        }
        s.paperReleases.push_back(b);
    };
    const auto keep = [](Bytes CEmuState::*field, u32 size, u8 lengthByte) {
        return [field, size, lengthByte](const CEmuCommand& c, CEmuState& s, CEmuReply& r) {
            if (!HasHead(c.out, size, lengthByte)) {
                RefuseBlock(c, r);
                return;
            }
            s.*field = c.out;
        };
    };
    handlers[{kOpSend, EPhase::Out, kTypeTuningBottomRight}] =
        keep(&CEmuState::tuningBottomRight, kTuningBlockSize, kTuningBlockSize);
    handlers[{kOpSend, EPhase::Out, kTypeTuningTopLeft}] =
        keep(&CEmuState::tuningTopLeft, kTuningBlockSize, kTuningBlockSize);
    handlers[{kOpSend, EPhase::Out, kTypeJpegTables}] =
        keep(&CEmuState::sentJpegTables, kJpegTablesSize, static_cast<u8>(kJpegTablesSize));
}

} // namespace emu
