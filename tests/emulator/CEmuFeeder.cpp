#include "CEmuFeeder.h"

#include <algorithm>

#include "EmuPattern.h"

namespace emu {

CEmuPageGeometry CEmuPageGeometry::Of(const CEmuWindow& window, const CEmuSheetSide& side) {
    CEmuPageGeometry g;
    g.dwPixels = window.dwPixels;
    g.dwSidePixels = side.dwPixels != 0 ? std::min(side.dwPixels, window.dwPixels) : window.dwPixels;
    g.dwImageType = window.dwImageType;
    g.dwBytesPerLine = window.dwBytesPerLine;
    if (window.UnknownLength()) {
        g.dwLines = side.dwLines != 0 ? side.dwLines : kDefaultSheetInches * window.wYRes;
    } else {
        g.dwLines = side.dwLines != 0 ? std::min(side.dwLines, window.dwLines) : window.dwLines;
    }
    g.qwBytes = static_cast<u64>(g.dwLines) * g.dwBytesPerLine;
    return g;
}

void CEmuPageSource::Append(u32 sheet, u32 side, const CEmuPageGeometry& page, u64 from, u64 n, Bytes& out) {
    const u32 bpl = page.dwBytesPerLine;
    CLine& line = lines[side & 1];
    while (n > 0) {
        const u32 y = static_cast<u32>(from / bpl);
        const u32 offset = static_cast<u32>(from % bpl);
        if (!line.blValid || line.dwSheet != sheet || line.dwLine != y ||
            line.dwImageType != page.dwImageType || line.dwPixels != page.dwPixels ||
            line.dwSidePixels != page.dwSidePixels || line.bytes.size() != bpl) {
            // A window whose bytes per line do not fit its pixels is refused
            // before it comes here; the line is cut or padded to them anyway.
            line.bytes.assign(std::max(bpl, PatternLineBytes(page.dwImageType, page.dwPixels)), 0);
            PatternLine(page.dwImageType, sheet, side, y, page.dwPixels, page.dwSidePixels,
                        line.bytes.data());
            line.bytes.resize(bpl);
            line.blValid = true;
            line.dwSheet = sheet;
            line.dwLine = y;
            line.dwImageType = page.dwImageType;
            line.dwPixels = page.dwPixels;
            line.dwSidePixels = page.dwSidePixels;
        }
        const u64 k = std::min<u64>(n, bpl - offset);
        out.insert(out.end(), line.bytes.begin() + offset,
                   line.bytes.begin() + static_cast<long>(offset + k));
        from += k;
        n -= k;
    }
}

} // namespace emu
