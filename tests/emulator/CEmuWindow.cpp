#include "CEmuWindow.h"

#include <cstdio>

#include "EmuPattern.h"

namespace emu {

namespace {

std::string Text(const char* format, unsigned a, unsigned b = 0) {
    char text[128];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

} // namespace

CEmuWindow CEmuWindow::Decode(const Bytes& bytes, u16 ctrlId) {
    Bytes b = bytes;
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
    w.wPageCount = Be16(&b[57]);
    w.bBackgroundLines = b[59];
    w.bOptions = {b[62], b[63], b[64]};
    w.blContinuous = (b[62] & 0x01) != 0;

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
    const u32 bits = PatternBitsPerPixel(w.dwImageType);
    if (bits == 0) {
        w.problems.push_back(Text("window image type 0x%08X is none the device delivers", w.dwImageType));
    } else if (w.dwBytesPerLine != w.dwPixels * bits / 8) {
        w.problems.push_back(
            Text("window bytes per line %u do not fit its pixels (%u)", w.dwBytesPerLine, w.dwPixels) +
            Text(" at %u bits", bits));
    }
    if (w.bEncoding != 0) {
        w.problems.push_back(Text("window encoding %u (the device delivers raw lines only)", w.bEncoding));
    }
    return w;
}

} // namespace emu
