/*
 * Works out the size of a scanned page and produces its bytes on demand. CEmuPageGeometry::Of
 * settles the dimensions from the window and the sheet side, and the page source generates pattern
 * lines to fit them. Raw and YCC pages are read by byte range through Append, while Jpeg returns a
 * whole encoded page. Both keep their last result in a slot per side, so alternating front and
 * rear reads do not evict each other.
 */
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
    g.eFormat = window.eFormat;
    g.wXRes = window.wXRes;
    g.wYRes = window.wYRes;
    if (window.UnknownLength()) {
        // At 300 lines per inch the default is 11 * 300 = 3300 lines.
        g.dwLines = side.dwLines != 0 ? side.dwLines : kDefaultSheetInches * window.wYRes;
    } else {
        g.dwLines = side.dwLines != 0 ? std::min(side.dwLines, window.dwLines) : window.dwLines;
    }
    if (g.eFormat == EEmuPageFormat::Ycc422) {
        g.dwLines -= g.dwLines % 2;
    } else if (window.Jpeg()) {
        g.dwLines = std::min(g.dwLines, kJpegMaxDimension);
    }
    // Follows the line limits above, and widens before multiplying because the product can exceed
    // 32 bits.
    g.qwBytes = static_cast<u64>(g.dwLines) * g.dwBytesPerLine;
    return g;
}

void CEmuPageSource::Append(u32 sheet, u32 side, const CEmuPageGeometry& page, u64 from, u64 n, Bytes& out) {
    // The unit built at a time: a line, or a pair of lines of YCC.
    const bool ycc = page.eFormat == EEmuPageFormat::Ycc422;
    const u32 unit = ycc ? 2 * page.dwBytesPerLine : page.dwBytesPerLine;
    CLine& line = lines[side & 1];
    while (n > 0) {
        // With 100-byte units, from = 250 and n = 100 take 50 bytes of unit 2 at offset 50, then
        // 50 bytes of unit 3.
        const u32 y = static_cast<u32>(from / unit);
        const u32 offset = static_cast<u32>(from % unit);
        // Every input of the pattern except the side, which picks the slot, must be compared here,
        // or a stale line would be served. The size check catches a changed bytes-per-line.
        if (!line.blValid || line.dwSheet != sheet || line.dwLine != y ||
            line.dwImageType != page.dwImageType || line.eFormat != page.eFormat ||
            line.dwPixels != page.dwPixels || line.dwSidePixels != page.dwSidePixels ||
            line.bytes.size() != unit) {
            // A window whose bytes per line do not fit its pixels is refused
            // before it comes here; the line is cut or padded to them anyway.
            if (ycc) {
                // Sized for the larger of the two so the pattern has room for its full width: two
                // lines at 2 bytes per pixel.
                line.bytes.assign(std::max(unit, 4 * page.dwPixels), 0);
                PatternYcc422Pair(sheet, side, y, page.dwPixels, page.dwSidePixels, line.bytes.data());
            } else {
                line.bytes.assign(std::max(unit, PatternLineBytes(page.dwImageType, page.dwPixels)), 0);
                PatternLine(page.dwImageType, sheet, side, y, page.dwPixels, page.dwSidePixels,
                            line.bytes.data());
            }
            line.bytes.resize(unit);
            line.blValid = true;
            line.dwSheet = sheet;
            line.dwLine = y;
            line.dwImageType = page.dwImageType;
            line.eFormat = page.eFormat;
            line.dwPixels = page.dwPixels;
            line.dwSidePixels = page.dwSidePixels;
        }
        const u64 k = std::min<u64>(n, unit - offset);
        out.insert(out.end(), line.bytes.begin() + offset,
                   line.bytes.begin() + static_cast<long>(offset + k));
        from += k;
        n -= k;
    }
}

CEmuJpegPage& CEmuPageSource::Jpeg(u32 sheet, u32 side, const CEmuPageGeometry& page,
                                   const CEmuJpegSettings& settings) {
    std::optional<CEmuJpegPage>& jpeg = jpegs[side & 1];
    CEmuPageGeometry& made = jpegGeometry[side & 1];
    // The settings are not compared, so a page already made keeps those it was encoded with.
    if (jpeg && jpeg->dwSheet == sheet && jpeg->dwSide == side && made.eFormat == page.eFormat &&
        made.dwPixels == page.dwPixels && made.dwSidePixels == page.dwSidePixels &&
        made.dwLines == page.dwLines) {
        return *jpeg;
    }
    // Frees the old bytes before encoding, so that two JPEGs of one side are not held at once.
    jpeg.reset(); // the JPEG before goes first
    CEmuJpegSettings s = settings;
    s.eFormat = page.eFormat;
    s.wXRes = page.wXRes;
    s.wYRes = page.wYRes;
    const u32 type = page.eFormat == EEmuPageFormat::JpegGrey ? kImageGrey8 : kImageColour24;
    const auto line = [&](u32 y, u8* out) {
        PatternLine(type, sheet, side, y, page.dwPixels, page.dwSidePixels, out);
    };
    CEmuJpegPage result;
    result.dwSheet = sheet;
    result.dwSide = side;
    result.blHeaders = s.blHeaders;
    result.wRestartInterval = s.wRestartInterval;
    // A failure is kept like a page, with szError set and no bytes, so repeated calls do not
    // encode again.
    if (!CEmuJpeg::Encode(s, page.dwPixels, page.dwLines, line, result.bytes, result.szError)) {
        result.bytes.clear();
    }
    jpeg = std::move(result);
    made = page;
    return *jpeg;
}

} // namespace emu
