#include "CKR410_GlenmoraColorDrop.h"

#include <cmath>
#include <cstring>

namespace {

constexpr u32 kTableEntries = 256;
constexpr u32 kWideTableSize = 512;
constexpr int kMaxLevel = 255;

// The white points and offsets of the dropout colours.
constexpr int kOneBitOffset = 30;
constexpr int kOneBitWhiteFilter2 = 160;
constexpr int kOneBitWhiteFilter3 = 168;
constexpr int kGreyWhiteFilter2 = 220;
constexpr int kGreyWhiteFilter3 = 232;
constexpr u32 kDeviceJpegGreyMode = 0x6000002;

int Clamp(int v) {
    return v < 0 ? 0 : (v > kMaxLevel ? kMaxLevel : v);
}

bool IsOneBitMode(u32 mode) {
    return mode == TL_COLOUR_LINEART || mode == TL_COLOUR_HALFTONE || mode == TL_COLOUR_LINEART_DYNAMIC ||
           mode == TL_COLOUR_ERROR_DIFFUSION;
}

bool IsGreyMode(u32 mode) {
    return mode == TL_COLOUR_GREY || mode == kDeviceJpegGreyMode;
}

} // namespace

CKR410_GlenmoraColorDrop::CKR410_GlenmoraColorDrop()
    : CKR410_GlenmoraColorDrop(KR410_GlenmoraColorDropFeatures) {}

CKR410_GlenmoraColorDrop::CKR410_GlenmoraColorDrop(const Device_Features* list) : CKR410(list) {
    InitializeVariables();
}

CScanner* CKR410_GlenmoraColorDrop::Create() {
    return new CKR410_GlenmoraColorDrop();
}

void CKR410_GlenmoraColorDrop::MakeSpecialGamma(const u8* src, u8* dst, double gamma, int offset,
                                                int contrast, int white, int black) {
    int t[kTableEntries];
    const int r = kMaxLevel - 2 * contrast;
    const int lo = black * r / kMaxLevel + contrast;
    const int hi = (kMaxLevel - white) * r / kMaxLevel + contrast;
    for (int i = 0; i < static_cast<int>(kTableEntries); ++i) {
        if (i < lo) {
            t[i] = 0;
        } else if (i >= kMaxLevel - hi) {
            t[i] = kMaxLevel;
        } else {
            // lo <= i < 255 - hi, so the span is at least 1.
            t[i] = (i - lo) * kMaxLevel / (kMaxLevel - lo - hi);
        }
        if (offset != 0) {
            t[i] = Clamp(t[i] + offset);
        }
        const float ratio = static_cast<float>(t[i]) / 255.0f;
        const float product = static_cast<float>(std::pow(static_cast<double>(ratio), 1.0 / gamma)) * 255.0f;
        const double level = static_cast<double>(product) + 0.5;
        // A gamma that gives no number, or one outside the table, is held
        // to the table's ends.
        t[i] = std::isnan(level)
                   ? 0
                   : (level >= kMaxLevel ? kMaxLevel : (level <= 0 ? 0 : static_cast<int>(level)));
    }
    // src and dst may be the same table: look every entry up first.
    u8 out[kTableEntries];
    for (u32 i = 0; i < kTableEntries; ++i) {
        out[i] = src[t[i]];
    }
    std::memcpy(dst, out, kTableEntries);
}

void CKR410_GlenmoraColorDrop::AdjustSendingGammaTable(u8* table, u8 /*channel*/, u32 size,
                                                       SCANPARAMETER_UNION* param) {
    const u8 filter = param->ColorFilter;
    const u32 mode = param->ScanMode;
    const bool oneBit = IsOneBitMode(mode);
    if ((filter != 2 && filter != 3) || (!oneBit && !IsGreyMode(mode))) {
        // ColorFilter 1 is in the colour-drop set too, but leaves the table.
        return;
    }
    if (size != kTableEntries && size != kWideTableSize) {
        return;
    }
    const u32 step = size / kTableEntries;
    u8 work[kTableEntries];
    for (u32 i = 0; i < kTableEntries; ++i) {
        work[i] = table[i * step];
    }
    int white = 0;
    int offset = 0;
    if (oneBit) {
        white = filter == 2 ? kOneBitWhiteFilter2 : kOneBitWhiteFilter3;
        offset = kOneBitOffset;
    } else {
        white = filter == 2 ? kGreyWhiteFilter2 : kGreyWhiteFilter3;
    }
    MakeSpecialGamma(work, work, 1.0, offset, 0, white, 0);
    for (u32 i = 0; i < kTableEntries; ++i) {
        table[i * step] = work[i];
    }
}
