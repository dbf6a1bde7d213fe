// The scan side of the firmware: the feeder's reserve, release and media
// check, image reads from the feeder (page by page or as a stream) and the
// control blocks a host sends or reads around them.
#include <algorithm>
#include <cstdio>

#include "CEmuScanner.h"

namespace emu {

namespace {

// A block the firmware cannot take: illegal request, invalid field in the
// parameter list.
CEmuSense InvalidField() {
    return CEmuSense::Condition(5, 0x26, 0x00);
}

// An image read with no sheet in the transport, or with no window the
// device can scan with: illegal request, command sequence error.
CEmuSense SequenceError() {
    return CEmuSense::Condition(5, 0x2C, 0x00);
}

// Refuses a Send whose block the firmware does not take and tells the host's
// error with the block's first bytes.
void Refuse(const CEmuCommand& c, CEmuReply& r) {
    char text[96];
    std::snprintf(text, sizeof text, "Send of data type 0x%02X: block of %u bytes", c.wDataType,
                  static_cast<unsigned>(c.out.size()));
    std::string problem = text;
    for (std::size_t i = 0; i < std::min<std::size_t>(c.out.size(), 8); ++i) {
        std::snprintf(text, sizeof text, "%s%02X", i == 0 ? " starting " : " ", c.out[i]);
        problem += text;
    }
    r.problems.push_back(problem);
    r.check = InvalidField();
}

// 0, 0, 1 and the block's length in byte 3 (the head of most blocks a host
// sends), and the size the data type has.
bool HasHead(const Bytes& b, u32 size, u8 lengthByte) {
    return b.size() == size && b[0] == 0 && b[1] == 0 && b[2] == 1 && b[3] == lengthByte;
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
    s.sheet = std::move(fed);
    return true;
}

// True when the sheet in the transport has not ended its page yet.
bool PageToCome(const CEmuState& s) {
    return s.sheet && !s.sheetReads.at(s.sheet->dwNumber - 1).blPageEnded;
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
    // pages of a stream the page is the sheet the stream fed already.
    const bool page = c.bArgument == 0 || c.bArgument == 3;
    if (s.blFeederLoaded && page && !(c.bArgument == 0 && BetweenStreamPages(s))) {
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
    // Every release ejects the sheet in the transport (what was not read of
    // it is gone) and ends a stream, except a page release between the pages
    // of a stream: its sheet went out when the next was fed, and the stream
    // goes on. Releasing the job (mode 2) also ends the reservation.
    if (!(c.bArgument == 0 && BetweenStreamPages(s))) {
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
    // the sheet in the transport while its page has not ended.
    r.data.assign(c.dwLength, 0);
    if (c.bArgument == 0 && r.data.size() > 4) {
        r.data[4] = s.bPaperStatus;
        if (s.blFeederLoaded) {
            r.data[4] = !s.feeder.empty() || (s.blStreaming && PageToCome(s)) ? 1 : 0;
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

void CEmuScanner::ServeImageRead(const CEmuCommand& c, CEmuState& s, CEmuReply& r) {
    if (!s.sheet) {
        r.check = SequenceError();
        return;
    }
    s.blStreamPageEnded = false;
    CEmuFedSheet& fed = *s.sheet;
    CEmuSheetReads& reads = s.sheetReads.at(fed.dwNumber - 1);
    ++reads.dwBlocks;
    if (!fed.window || !fed.window->problems.empty()) {
        r.check = SequenceError(); // the feed recorded why
        return;
    }
    // The front side; the rear keeps its own position for the duplex forms.
    const u32 side = 0;
    const CEmuPageGeometry page = CEmuPageGeometry::Of(*fed.window, fed.sheet.front);
    const u64 position = fed.qwPosition[side];
    const u64 rest = fed.blPageOver ? 0 : page.qwBytes - position;
    const bool detection = fed.window->MultifeedDetection();
    u64 valid = std::min<u64>(c.dwLength, rest);

    std::optional<CEmuSense> check;
    // A multi-feed or skew inside the page is told with a block whose data
    // are whole; one that would fall into the block that ends the page is
    // not told (the page is over before it).
    const bool notice = fed.sheet.event && (fed.sheet.event->eKind == EEmuSheetEvent::MultiFeed ||
                                            fed.sheet.event->eKind == EEmuSheetEvent::Skew);
    if (notice && c.dwLength >= rest) {
        fed.sheet.event.reset();
    }
    if (fed.sheet.event && !EndsThePage(fed.sheet.event->eKind) &&
        fed.sheet.event->dwAfterBytes < position + valid) {
        const CEmuSheetEvent event = *fed.sheet.event;
        fed.sheet.event.reset();
        // The block's bytes before the event's; none when they came already.
        const u32 before = static_cast<u32>(std::max<u64>(event.dwAfterBytes, position) - position);
        switch (event.eKind) {
        case EEmuSheetEvent::Stall:
            r.eOutcome = EEmuOutcome::Stall;
            return;
        case EEmuSheetEvent::Disconnect:
            r.eOutcome = EEmuOutcome::Disconnect;
            return;
        case EEmuSheetEvent::Jam:
            check = CEmuSense::Jam(before);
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
            check = CEmuSense::CancelButton(before);
            fed.blPageOver = true;
            s.blStreaming = false;
            break;
        case EEmuSheetEvent::MultiFeedAtEnd:
        case EEmuSheetEvent::Blank:
            break;
        }
        if (check && event.eKind != EEmuSheetEvent::MultiFeed && event.eKind != EEmuSheetEvent::Skew) {
            valid = before;
        }
    }
    bool pageEnds = false;
    if (!check && c.dwLength >= rest) {
        // The block holds the rest of the page (perhaps nothing), then zeros
        // or, in a stream, perhaps the next page's first bytes.
        CEmuSense e = CEmuSense::EndOfPage(static_cast<u32>(rest));
        if (fed.sheet.event && EndsThePage(fed.sheet.event->eKind)) {
            if (fed.sheet.event->eKind == EEmuSheetEvent::Blank) {
                e = CEmuSense::BlankPage(static_cast<u32>(rest));
            } else if (detection) {
                e = CEmuSense::EndOfPageMultifeed(static_cast<u32>(rest));
            }
            fed.sheet.event.reset();
        }
        e.dwImageWidth = page.dwPixels;
        e.dwImageHeight = page.dwLines;
        e.dwImageSize = static_cast<u32>(page.qwBytes);
        e.dwBytesPerLine = page.dwBytesPerLine;
        e.dwScanMode = page.dwImageType;
        check = e;
        reads.blPageEnded = true;
        pageEnds = true;
    }

    r.data.reserve(static_cast<std::size_t>(c.dwLength) +
                   kStatusSize); // the model pads it and adds the status
    pageSource.Append(fed.dwNumber, side, page, position, valid, r.data);
    fed.qwPosition[side] += valid;
    reads.qwBytes += valid;
    r.check = check;
    if (pageEnds && s.blStreaming) {
        StreamNextSheet(s, c.dwLength - valid, r);
    }
}

void CEmuScanner::StreamNextSheet(CEmuState& s, u64 room, CEmuReply& r) {
    s.blStreamPageEnded = true;
    if (s.feeder.empty()) {
        return; // the last page: its sheet stays, and nothing more comes
    }
    FeedSheet(s, r);
    CEmuFedSheet& next = *s.sheet;
    if (!s.blContinuousBlockRest || room == 0 || !next.window || !next.window->problems.empty()) {
        return;
    }
    const CEmuPageGeometry page = CEmuPageGeometry::Of(*next.window, next.sheet.front);
    const u64 n = std::min(room, page.qwBytes);
    pageSource.Append(next.dwNumber, 0, page, 0, n, r.data);
    next.qwPosition[0] = n;
    s.sheetReads.back().qwBytes += n;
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
            Refuse(c, r);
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
            Refuse(c, r);
            return;
        }
        s.gainBlocks.push_back(b);
    };
    handlers[{kOpRead, EPhase::In, kTypeJpegTables}] = [](const CEmuCommand&, CEmuState& s, CEmuReply& r) {
        r.data = s.jpegTables;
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
            Refuse(c, r);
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
            Refuse(c, r);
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
            Refuse(c, r);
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
            Refuse(c, r);
            return;
        }
        s.paperReleases.push_back(b);
    };
    const auto keep = [](Bytes CEmuState::*field, u32 size, u8 lengthByte) {
        return [field, size, lengthByte](const CEmuCommand& c, CEmuState& s, CEmuReply& r) {
            if (!HasHead(c.out, size, lengthByte)) {
                Refuse(c, r);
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
