/*
 * Packs a scan parameter record into the 96-byte window descriptor. Fill drives the work: it
 * zeroes the record, stores plain values through the big-endian setters, and lets ModeBits and the
 * file-local helpers translate the scan mode and the packed option flags into the device's codes.
 * The helpers keep no state, so the result depends on the arguments alone.
 */
#include "TL_WindowDataSet_VER2.h"

#include <cstring>

namespace {

// Device JPEG modes and the sub-type the device knows them by.
struct JpegSubType {
    u32 dwScanMode;
    u8 bSubType;
};
constexpr JpegSubType kJpegSubTypes[] = {
    {0x3000004, 1},
    {0x4000004, 2},
    {0x5000004, 3},
    {0x6000002, 4},
};

constexpr u32 kYcc422Colour = 0x1000004;
constexpr u32 kYcc420Colour = 0x2000004;
constexpr u32 kScanMethodDuplex = 4;

bool Bit(u32 value, u32 bit) {
    return ((value >> bit) & 1u) != 0;
}

// Encoding (byte 45), sub-type (byte 46) and whether byte 47 carries the
// compression, by the format byte of the scan mode.
void Encoding(u32 scanMode, bool fixedLength, u8* encoding, u8* subType, bool* jpeg) {
    const u32 format = scanMode >> TL_SCANMODE_FORMAT_SHIFT;
    *encoding = 0;
    *subType = 0;
    *jpeg = false;
    // The odd code stands for variable length and the next even one for fixed length, here and in
    // the branches below. The sub-type compares the whole scan mode, so a YCC format with another
    // colour mode keeps sub-type 0.
    if (format == TL_FORMAT_YCC422 || format == TL_FORMAT_YCC420) {
        *encoding = fixedLength ? 2 : 1;
        *subType = scanMode == kYcc422Colour ? 1 : scanMode == kYcc420Colour ? 2 : 0;
    } else if (format >= TL_FORMAT_JPEG_H2V2 && format <= TL_FORMAT_JPEG_GREY) {
        *encoding = fixedLength ? 4 : 3;
        // A JPEG format whose full scan mode is not in the table keeps sub-type 0, yet still
        // reports jpeg, so Fill sends its compression value.
        for (const JpegSubType& t : kJpegSubTypes) {
            if (t.dwScanMode == scanMode) {
                *subType = t.bSubType;
            }
        }
        *jpeg = true;
    } else if (format == TL_FORMAT_JBIG) {
        *encoding = fixedLength ? 6 : 5;
    }
}

// Byte 62: skew handling (ExtParam0 bits 6-8), multi-feed handling (bits
// 4-5), bits 3 and 16, and continuous scanning without page mode.
u8 Options62(u32 ext, u8 ctrl) {
    u8 b = 0;
    // Any non-zero value sets 0x80, and the values 1 to 3 add their own bits: 1 gives 0xA0, 2
    // gives 0xE0, 3 gives 0xC0. The values 4 to 7 leave 0x80 alone.
    const u32 skew = (ext >> 6) & 7u;
    if (skew != 0) {
        b |= 0x80;
    }
    if (skew == 1) {
        b |= 0x20;
    } else if (skew == 2) {
        b |= 0x60;
    } else if (skew == 3) {
        b |= 0x40;
    }
    // Value 3 sets no bit, the same as 0.
    const u32 multiFeed = (ext >> 4) & 3u;
    if (multiFeed == 1) {
        b |= 0x0C;
    } else if (multiFeed == 2) {
        b |= 0x08;
    }
    if (Bit(ext, 3)) {
        b |= 0x10;
    }
    if (Bit(ext, 16)) {
        b |= 0x02;
    }
    // Page mode clears this bit even when continuous scanning is on. Options63 reports the case
    // where both flags are off, so the two low bits are never set together.
    if ((ctrl & (TL_CTRL_PAGE_MODE | TL_CTRL_CONTINUOUS)) == TL_CTRL_CONTINUOUS) {
        b |= 0x01;
    }
    return b;
}

// Byte 63: the paper-eject direction, bits 10 and 9, the fixed bit 2, and
// neither page mode nor continuous scanning.
u8 Options63(u32 ext, u8 ctrl) {
    // The direction moves up by five bits, clear of the flags below: direction 5 becomes 0xA0.
    u8 b = static_cast<u8>((ext & TL_EXT0_EJECT_DIRECTION_MASK) << 5);
    if (Bit(ext, 10)) {
        b |= 0x10;
    }
    if (Bit(ext, 9)) {
        b |= 0x08;
    }
    b |= 0x04;
    if ((ctrl & (TL_CTRL_PAGE_MODE | TL_CTRL_CONTINUOUS)) == 0) {
        b |= 0x01;
    }
    return b;
}

// Byte 64: ExtParam0 bits 11, 12, 13 and 15.
u8 Options64(u32 ext) {
    // Bit 14 of the parameter is not passed on, and the low four bits of the result stay 0.
    u8 b = 0;
    if (Bit(ext, 11)) {
        b |= 0x80;
    }
    if (Bit(ext, 12)) {
        b |= 0x40;
    }
    if (Bit(ext, 13)) {
        b |= 0x20;
    }
    if (Bit(ext, 15)) {
        b |= 0x10;
    }
    return b;
}

} // namespace

void TL_WindowDataSet_VER2::Clear() {
    std::memset(bData, 0, sizeof bData);
}

u16 TL_WindowDataSet_VER2::GetWord(u32 offset) const {
    // Comparing with size minus 2 avoids an addition that could wrap for a huge offset. 94 is the
    // last offset accepted.
    if (offset > kWindowDataSize - 2) {
        return 0;
    }
    return static_cast<u16>((bData[offset] << 8) | bData[offset + 1]);
}

u32 TL_WindowDataSet_VER2::GetDWord(u32 offset) const {
    if (offset > kWindowDataSize - 4) {
        return 0;
    }
    // Each byte is widened to u32 first; a byte of 0x80 or more shifted by 24 as a plain int would
    // reach the sign bit.
    return (u32{bData[offset]} << 24) | (u32{bData[offset + 1]} << 16) | (u32{bData[offset + 2]} << 8) |
           bData[offset + 3];
}

void TL_WindowDataSet_VER2::SetWord(u32 offset, u16 value) {
    if (offset > kWindowDataSize - 2) {
        return;
    }
    bData[offset] = static_cast<u8>(value >> 8);
    bData[offset + 1] = static_cast<u8>(value);
}

void TL_WindowDataSet_VER2::SetDWord(u32 offset, u32 value) {
    if (offset > kWindowDataSize - 4) {
        return;
    }
    bData[offset] = static_cast<u8>(value >> 24);
    bData[offset + 1] = static_cast<u8>(value >> 16);
    bData[offset + 2] = static_cast<u8>(value >> 8);
    bData[offset + 3] = static_cast<u8>(value);
}

// The mask drops the format byte, so a compressed mode yields the same bits as the raw mode of
// that colour and depth. Depth matters for grey and colour alone; an unlisted depth or colour mode
// gives 0, which Fill stores without reporting an error.
u32 TL_WindowDataSet_VER2::ModeBits(u32 scanMode, u8 bitsPerPixel) {
    switch (scanMode & TL_SCANMODE_COLOUR_MASK) {
    case TL_COLOUR_LINEART:
    case TL_COLOUR_LINEART_DYNAMIC:
        return kWinModeLineart;
    case TL_COLOUR_HALFTONE:
        return kWinModeHalftone;
    case TL_COLOUR_GREY:
        switch (bitsPerPixel) {
        case 16:
            return kWinModeGrey16;
        case 8:
            return kWinModeGrey8;
        case 4:
            return kWinModeGrey4;
        default:
            return 0;
        }
    case TL_COLOUR_COLOUR:
        switch (bitsPerPixel) {
        case 48:
            return kWinModeColour48;
        case 32:
            return kWinModeColour32;
        case 24:
            return kWinModeColour24;
        case 8:
            return kWinModeColour8;
        default:
            return 0;
        }
    case TL_COLOUR_ERROR_DIFFUSION:
        return kWinModeErrorDiffusion;
    case TL_COLOUR_INFRARED:
        return kWinModeInfrared;
    case TL_COLOUR_ULTRAVIOLET:
        return kWinModeUltraviolet;
    default:
        return 0;
    }
}

void TL_WindowDataSet_VER2::Fill(u16 ctrlId, const SCANPARAMETER_UNION& p) {
    // Compression, feed length excess and the dynamic threshold flag are written under conditions,
    // so they rely on this clearing to read 0 otherwise.
    Clear();
    SetWord(kWinCtrlID, ctrlId);
    bData[kWinVersion] = kWindowVersion;
    SetWord(kWinLength, static_cast<u16>(kWindowDataSize));
    SetWord(kWinBaseResolution, kWindowBaseResolution);
    SetDWord(kWinLeft, static_cast<u32>(p.Left));
    SetDWord(kWinTop, static_cast<u32>(p.Top));
    SetDWord(kWinWidth, static_cast<u32>(p.Width));
    SetDWord(kWinAreaLength, static_cast<u32>(p.Length));
    SetWord(kWinXRes, p.XRes);
    SetWord(kWinYRes, p.YRes);
    const u32 pixelNum = static_cast<u32>(p.PixelNum);
    SetDWord(kWinPixelNum, pixelNum);
    SetDWord(kWinLineNum, static_cast<u32>(p.LineNum));
    // Multiplying before dividing keeps depths below 8 bits exact: 2480 pixels at 1 bit give 310
    // bytes. A remainder is dropped, so 2481 pixels also give 310.
    SetDWord(kWinBytesPerLine, pixelNum * p.BitsPerPixel / 8);
    SetDWord(kWinModeBits, ModeBits(p.ScanMode, p.BitsPerPixel));
    SetWord(kWinScanMethod, p.ScanMethod);

    const u16 ctrlMode = p.CtrlMode;
    u8 encoding = 0;
    u8 subType = 0;
    bool jpeg = false;
    Encoding(p.ScanMode, (ctrlMode & TL_CTRL_FIXED_LENGTH) != 0, &encoding, &subType, &jpeg);
    bData[kWinEncoding] = encoding;
    bData[kWinEncodingSubType] = subType;
    if (jpeg) {
        bData[kWinCompression] = static_cast<u8>(p.Compression);
    }

    // Contrast and brightness go to the device centred on 0.
    bData[kWinContrast] = static_cast<u8>(static_cast<u8>(p.Contrast) - 128);
    // 128 becomes 0, 255 becomes 127 and 0 becomes 0x80, which is -128 as a signed byte.
    bData[kWinBrightness] = static_cast<u8>(static_cast<u8>(p.Brightness) - 128);
    bData[kWinDitherIndex] = p.DitherIndex;
    bData[kWinHighlight] = p.Highlight;
    bData[kWinShadow] = p.Shadow;
    // Speed takes bits 5-7, the filter bits 1-4 and invert bit 0: speed 1, filter 2 and invert on
    // give 0x25.
    bData[kWinSpeedFilterInvert] =
        static_cast<u8>((p.SpeedMode << 5) | ((p.ColorFilter & 0x0F) << 1) | (p.Invert != 0 ? 1 : 0));
    bData[kWinThreshold] = p.Threshold;

    // A duplex job counts sheets, two pages to a sheet.
    const u32 jobPages = static_cast<u32>(p.JobPages) & 0xFFFFu;
    // An odd page count rounds up, so 5 pages make 3 sheets. The sum is done in 32 bits, so 0xFFFF
    // gives 0x8000 and does not wrap to 0.
    const u32 pageCount = p.ScanMethod == kScanMethodDuplex ? (jobPages + 1) / 2 : jobPages;
    SetWord(kWinPageCount, static_cast<u16>(pageCount));
    bData[kWinBackgroundLines] = p.byBackgroundLines;
    // A detect length of 0 leaves the field 0. Otherwise the device gets the distance beyond the
    // scan length, as its low 16 bits: 4200 against 3300 gives 900.
    if (p.DetectFeedLength != 0) {
        SetWord(kWinFeedLengthExcess,
                static_cast<u16>(static_cast<u32>(p.DetectFeedLength) - static_cast<u32>(p.Length)));
    }

    const u32 ext = p.ExtParam0;
    // Only the low byte goes to the option helpers, so the page mode and continuous flags must lie
    // within it.
    const u8 ctrl = static_cast<u8>(ctrlMode);
    bData[kWinOptions62] = Options62(ext, ctrl);
    bData[kWinOptions63] = Options63(ext, ctrl);
    bData[kWinOptions64] = Options64(ext);

    // Bytes 82-85 of the scan parameters reach the device as the host left
    // them; bytes 82-83 are one value in host order.
    bData[kWinReserved85] = static_cast<u8>(p.bData[85] << 5);
    // Byte 82 is the low half of the value, and SetWord sends the high half first: bytes 0x34,
    // 0x12 go out as 0x12, 0x34.
    SetWord(kWinReserved82, static_cast<u16>(p.bData[82] | (p.bData[83] << 8)));
    bData[kWinReserved84] = p.bData[84];
    // ModeBits gives both lineart modes the same bit; this byte tells the dynamic one apart.
    if ((p.ScanMode & TL_SCANMODE_COLOUR_MASK) == TL_COLOUR_LINEART_DYNAMIC) {
        bData[kWinDynamicThreshold] = 1;
    }
}
