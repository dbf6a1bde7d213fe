// The scan side of the firmware: image reads from the feeder and the control
// blocks a host sends or reads around them.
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

Bytes CEmuScanner::ScanningInquiry(const CEmuIdentity& identity) {
    return ScanningInquiryBuilder(identity).Build();
}

void CEmuScanner::ServeImageRead(const CEmuCommand& c, CEmuState& s, CEmuReply& r) {
    if (!s.sheet) {
        r.check = SequenceError();
        return;
    }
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
    const u64 rest = page.qwBytes - position;
    u64 valid = std::min<u64>(c.dwLength, rest);

    std::optional<CEmuSense> end;
    if (fed.sheet.event && fed.sheet.event->dwAfterBytes < position + valid) {
        const CEmuSheetEvent event = *fed.sheet.event;
        fed.sheet.event.reset();
        switch (event.eKind) {
        case EEmuSheetEvent::Stall:
            r.eOutcome = EEmuOutcome::Stall;
            return;
        case EEmuSheetEvent::Disconnect:
            r.eOutcome = EEmuOutcome::Disconnect;
            return;
        case EEmuSheetEvent::Jam:
            valid = event.dwAfterBytes - position;
            end = CEmuSense::Jam(static_cast<u32>(valid));
            break;
        }
    } else if (c.dwLength >= rest) {
        // The block holds the rest of the page (perhaps nothing) and zeros.
        CEmuSense e = CEmuSense::EndOfPage(static_cast<u32>(rest));
        e.dwImageWidth = page.dwPixels;
        e.dwImageHeight = page.dwLines;
        e.dwImageSize = static_cast<u32>(page.qwBytes);
        e.dwBytesPerLine = page.dwBytesPerLine;
        e.dwScanMode = page.dwImageType;
        end = e;
        reads.blPageEnded = true;
    }

    r.data.reserve(static_cast<std::size_t>(c.dwLength) +
                   kStatusSize); // the model pads it and adds the status
    pageSource.Append(fed.dwNumber, side, page, position, valid, r.data);
    fed.qwPosition[side] += valid;
    reads.qwBytes += valid;
    r.check = end;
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
