/*
 * Turns a host's window bytes into a CEmuWindow and notes whatever is unacceptable in it. Decode
 * first copies fixed offsets into fields, then checks the head, and lastly lets DecodeFormat judge
 * the encoding from those fields. Nothing throws or stops the decoding: each failed check appends
 * a line to problems, so the fields stay readable even in a refused window.
 */
#include "CEmuWindow.h"

#include <cstdio>

#include "EmuPattern.h"

namespace emu {

namespace {

// Formats at most two unsigned values; a message needing three is joined from two calls. Text
// beyond 127 characters is cut, and b is ignored when the format uses only one value.
std::string Text(const char* format, unsigned a, unsigned b = 0) {
    char text[128];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

// The format of the encoding and its sub-type, and the image type, bytes
// per line and size it asks for.
void DecodeFormat(CEmuWindow& w) {
    // An early return here leaves eFormat at its default Raw, so eFormat means something only
    // while problems is empty.
    switch (w.bEncoding) {
    case 0:
        w.eFormat = EEmuPageFormat::Raw;
        break;
    case 1:
    case 2:
        if (w.bEncodingSubType != 1) {
            w.problems.push_back(
                Text("window YCC sub-type %u (the device delivers YCC 4:2:2, sub-type 1, only)",
                     w.bEncodingSubType));
            return;
        }
        w.eFormat = EEmuPageFormat::Ycc422;
        break;
    case 3:
    case 4: {
        static constexpr EEmuPageFormat kJpeg[] = {EEmuPageFormat::JpegH2V2, EEmuPageFormat::JpegH2V1,
                                                   EEmuPageFormat::Jpeg444, EEmuPageFormat::JpegGrey};
        if (w.bEncodingSubType < 1 || w.bEncodingSubType > 4) {
            w.problems.push_back(Text("window JPEG sub-type %u (1 to 4 expected)", w.bEncodingSubType));
            return;
        }
        // The range check above keeps the index within 0 to 3: sub-type 1 picks JpegH2V2, 4 picks
        // JpegGrey.
        w.eFormat = kJpeg[w.bEncodingSubType - 1];
        break;
    }
    default:
        w.problems.push_back(
            Text("window encoding %u (the device delivers raw lines, YCC 4:2:2 and JPEG only)", w.bEncoding));
        return;
    }

    if (w.eFormat == EEmuPageFormat::Raw) {
        const u32 bits = PatternBitsPerPixel(w.dwImageType);
        // The product is divided last and rounded down: 2550 pixels at 1 bit need 318 bytes, and
        // the six pixels left over are dropped.
        if (bits == 0) {
            w.problems.push_back(Text("window image type 0x%08X is none the device delivers", w.dwImageType));
        } else if (w.dwBytesPerLine != w.dwPixels * bits / 8) {
            w.problems.push_back(
                Text("window bytes per line %u do not fit its pixels (%u)", w.dwBytesPerLine, w.dwPixels) +
                Text(" at %u bits", bits));
        }
        return;
    }
    if (w.eFormat == EEmuPageFormat::Ycc422) {
        if (w.dwImageType != 0 && w.dwImageType != kImageColour24) {
            w.problems.push_back(
                Text("window image type 0x%08X with YCC (0 or 0x80 expected)", w.dwImageType));
        }
        if (w.dwBytesPerLine != 2 * w.dwPixels) {
            w.problems.push_back(Text("window bytes per line %u with YCC of %u pixels (2 a pixel expected)",
                                      w.dwBytesPerLine, w.dwPixels));
        }
        // The unknown-length marker 0xFFFFFFFF is itself odd, so it has to be exempted before the
        // parity test.
        if (!w.UnknownLength() && w.dwLines % 2 != 0) {
            w.problems.push_back(Text("window of %u lines with YCC (pairs of lines expected)", w.dwLines));
        }
        return;
    }
    const bool grey = w.eFormat == EEmuPageFormat::JpegGrey;
    const u32 type = grey ? kImageGrey8 : kImageColour24;
    // The three JPEG checks are independent, so one window can report several problems.
    if (w.dwImageType != type) {
        w.problems.push_back(
            Text("window image type 0x%08X with JPEG sub-type %u", w.dwImageType, w.bEncodingSubType) +
            Text(" (0x%02X expected)", type));
    }
    if (w.dwBytesPerLine != w.dwPixels * (grey ? 1 : 3)) {
        w.problems.push_back(
            Text("window bytes per line %u do not fit its JPEG pixels (%u)", w.dwBytesPerLine, w.dwPixels));
    }
    // The unknown-length marker also exceeds the maximum, hence its exemption; the width is
    // checked regardless.
    if (w.dwPixels < 1 || w.dwPixels > kJpegMaxDimension ||
        (!w.UnknownLength() && (w.dwLines < 1 || w.dwLines > kJpegMaxDimension))) {
        w.problems.push_back(Text("window of %u pixels and %u lines is no JPEG size", w.dwPixels, w.dwLines));
    }
}

} // namespace

CEmuWindow CEmuWindow::Decode(const Bytes& bytes, u16 ctrlId) {
    Bytes b = bytes;
    // Padding or cutting the copy to 96 bytes makes every offset below valid, even for empty
    // input.
    b.resize(kWindowSize, 0);
    CEmuWindow w;
    w.wCtrlId = Be16(&b[0]);
    w.dwLeft = Be32(&b[7]);
    w.dwTop = Be32(&b[11]);
    w.dwWidth = Be32(&b[15]);
    w.dwLength = Be32(&b[19]);
    w.wXRes = Be16(&b[23]);
    w.wYRes = Be16(&b[25]);
    w.dwPixels = Be32(&b[27]);
    w.dwLines = Be32(&b[31]);
    w.dwBytesPerLine = Be32(&b[35]);
    w.dwImageType = Be32(&b[39]);
    w.wScanMethod = Be16(&b[43]);
    w.bEncoding = b[45];
    w.bEncodingSubType = b[46];
    w.bCompression = b[47];
    w.wPageCount = Be16(&b[57]);
    w.bBackgroundLines = b[59];
    w.bOptions = {b[62], b[63], b[64]};
    w.blContinuous = (b[62] & 0x01) != 0;

    // Tests the caller's buffer, since the copy always has the right size by now.
    if (bytes.size() != kWindowSize) {
        w.problems.push_back(Text("window of %u bytes", static_cast<unsigned>(bytes.size())));
    }
    if (w.wCtrlId != ctrlId) {
        w.problems.push_back(
            Text("window carries controller id 0x%04X, its command 0x%04X", w.wCtrlId, ctrlId));
    }
    if (b[2] != 2 || Be16(&b[3]) != kWindowSize || Be16(&b[5]) != 300) {
        w.problems.push_back(Text("window head 0x%02X, length %u", b[2], Be16(&b[3])) +
                             Text(", unit %u (2, 96, 300 expected)", Be16(&b[5])));
    }
    // Must follow the field assignments, because it reads the encoding, image type and sizes from
    // w.
    DecodeFormat(w);
    return w;
}

} // namespace emu
