#include "StageScaling.h"

#include <cmath>
#include <cstring>
#include <new>

#include "CImageProcess_Parameter.h"
#include "StageLines.h"

namespace {

// 1.0 in the 23-fraction-bit weights of the interpolation.
constexpr u32 kWeightOne = 0x800000;
constexpr int kWeightBits = 23;

const CImageProcess_Parameter_Scale* ScaleRecord(const CImageProcess_StageInformation* info) {
    return static_cast<const CImageProcess_Parameter_Scale*>(info->pParameter);
}

// The checks every scaling stage makes on its record before it divides by
// its fields; the line sizes in bytes come back on success.
bool CheckScaleRecord(const CImageProcess_Parameter_Scale* p, u32* srcLineBytes, u32* destLineBytes) {
    if (p->dwSrcWidth == 0 || p->dwDestWidth == 0) {
        return false;
    }
    if (p->blUseYRateFraction != 0) {
        if (p->dwYRateFraction[0] == 0 || p->dwYRateFraction[1] == 0) {
            return false;
        }
    } else if (p->dwSrcLength == 0 || p->dwDestLength == 0) {
        return false;
    }
    u64 src = static_cast<u64>(p->dwSrcWidth) * p->dwBitsPerPixel / 8;
    u64 dest = static_cast<u64>(p->dwDestWidth) * p->dwBitsPerPixel / 8;
    if (src == 0 || dest == 0 || !FitsStageBuffer(src) || !FitsStageBuffer(dest)) {
        return false;
    }
    *srcLineBytes = static_cast<u32>(src);
    *destLineBytes = static_cast<u32>(dest);
    return true;
}

// Destination lines of a block of `lines` source lines. With the vertical
// fraction each block counts on its own; else the running totals of the
// page give the target, so that the page reaches dwDestLength over all
// blocks.
u64 BlockDestLines(const CImageProcess_Parameter_Scale* p, u32* srcSoFar, u32* destSoFar, u32 lines) {
    if (p->blUseYRateFraction != 0) {
        // In 64 bits: a long block times the fraction's numerator passes 32.
        return (static_cast<u64>(p->dwYRateFraction[0]) * lines) / p->dwYRateFraction[1];
    }
    *srcSoFar += lines;
    u64 target = static_cast<u64>(*srcSoFar) * p->dwDestLength / p->dwSrcLength;
    if (lines > 0 && target == 0) {
        target = 1;
    }
    // An empty block after a block that was given its first line leaves the
    // target below the lines already made: it makes none (not a wrapped
    // count).
    if (target <= *destSoFar) {
        return 0;
    }
    u64 count = target - *destSoFar;
    *destSoFar = static_cast<u32>(target);
    return count;
}

// Source lines per destination line for the line mapping.
double RowRatio(const CImageProcess_Parameter_Scale* p, bool interpolating) {
    if (p->blUseYRateFraction != 0) {
        return static_cast<double>(p->dwYRateFraction[1]) / p->dwYRateFraction[0];
    }
    if (interpolating) {
        return static_cast<double>(p->dwSrcLength - 1) / (p->dwDestLength - 1);
    }
    return static_cast<double>(p->dwSrcLength) / p->dwDestLength;
}

// ---- NearestScale ----------------------------------------------------------

struct NearestScaleWork {
    u32 dwSrcLines;
    u32 dwDestLines;
    u32 dwEntries;
    u32* pColumns; // byte indices (8 and 24 bits) or bit indices (1 bit)
    u32 dwSrcLineBytes;
    u32 dwDestLineBytes;
};

// ---- BiLinearScale ---------------------------------------------------------

// Two taps of one destination position: source positions and weights.
struct Taps {
    i64 lIndex[2];
    u32 dwWeight[2];
};

struct BiLinearScaleWork {
    u32 dwSrcLines;
    u32 dwDestLines;
    u32 dwSrcLineBytes;
    u32 dwDestLineBytes;
    u32 dwBytesPerPixel;
    // Column taps per destination pixel, source positions as byte offsets
    // of the pixel's first byte.
    Taps* pColumns;
    // Row taps of the current block; negative lines name carried lines.
    Taps* pRows;
    u32 dwRowCapacity;
    double fPhase;
    // The last dwCarried source lines of the page so far, oldest first.
    u32 dwCarried;
    u8* pCarried;
    // Horizontal sums (already shifted down) of up to two source lines, so
    // that a line named by consecutive row taps is summed once.
    u32* pSums;
    i64 lSumLine[2];
    bool blSumValid[2];
};

// Taps for D destination positions over S source positions (S > 0), the
// position starting at `start` and growing by r. Once a position lies
// beyond the last source position it and the rest take the last source
// position alone. Source positions are limited to [lowest, S - 1]: a tap
// with weight 0 at position S is never read, and a row position further
// back than the carried lines takes the oldest of them. Returns the phase
// the next call starts from (0 after a position was limited).
double BuildTaps(Taps* taps, u32 D, u32 S, double start, double r, i64 lowest) {
    double p = start;
    bool beyond = false;
    const double last = static_cast<double>(S) - 1.0;
    const i64 highest = static_cast<i64>(S) - 1;
    for (u32 j = 0; j < D; ++j) {
        Taps& t = taps[j];
        if (!beyond && p <= last) {
            double b = std::floor(p);
            t.dwWeight[0] = static_cast<u32>((1.0 - (p - b)) * kWeightOne);
            t.dwWeight[1] = static_cast<u32>((1.0 - ((b + 1.0) - p)) * kWeightOne);
            if (b < static_cast<double>(lowest)) {
                b = static_cast<double>(lowest);
            }
            i64 i0 = static_cast<i64>(b);
            t.lIndex[0] = i0;
            t.lIndex[1] = i0 + 1 > highest ? highest : i0 + 1;
            p += r;
        } else {
            beyond = true;
            t.lIndex[0] = highest;
            t.lIndex[1] = highest;
            t.dwWeight[0] = kWeightOne;
            t.dwWeight[1] = 0;
        }
    }
    return beyond ? 0.0 : static_cast<double>(S) - p;
}

void FreeBiLinear(BiLinearScaleWork* w) {
    delete[] w->pColumns;
    delete[] w->pRows;
    delete[] w->pCarried;
    delete[] w->pSums;
    w->pColumns = nullptr;
    w->pRows = nullptr;
    w->pCarried = nullptr;
    w->pSums = nullptr;
}

// Horizontal sums of one source line into `sums` (one per destination byte).
void SumLine(const BiLinearScaleWork* w, const u8* line, u32* sums) {
    const u32 unit = w->dwBytesPerPixel;
    const u32 pixels = w->dwDestLineBytes / unit;
    for (u32 x = 0; x < pixels; ++x) {
        const Taps& t = w->pColumns[x];
        const u8* a = line + t.lIndex[0];
        const u8* b = line + t.lIndex[1];
        const u32 wa = t.dwWeight[0];
        const u32 wb = t.dwWeight[1];
        u32* out = sums + static_cast<std::size_t>(x) * unit;
        for (u32 n = 0; n < unit; ++n) {
            out[n] = (a[n] * wa + b[n] * wb) >> kWeightBits;
        }
    }
}

// The sums of source line `index` of the block (negative: carried lines).
// A line not summed yet replaces the slot other than `keep` (the sums the
// caller still holds).
const u32* SumsOf(BiLinearScaleWork* w, const u8* block, i64 index, const u32* keep) {
    for (int k = 0; k < 2; ++k) {
        if (w->blSumValid[k] && w->lSumLine[k] == index) {
            return w->pSums + static_cast<std::size_t>(k) * w->dwDestLineBytes;
        }
    }
    int slot = keep == w->pSums ? 1 : 0;
    const u8* line = index >= 0
                         ? block + static_cast<std::size_t>(index) * w->dwSrcLineBytes
                         : w->pCarried + static_cast<std::size_t>(w->dwCarried + index) * w->dwSrcLineBytes;
    u32* sums = w->pSums + static_cast<std::size_t>(slot) * w->dwDestLineBytes;
    SumLine(w, line, sums);
    w->lSumLine[slot] = index;
    w->blSumValid[slot] = true;
    return sums;
}

// Keeps the last dwCarried source lines of the page: the block's lines go
// to the end, older lines move towards the front.
void CarryLines(BiLinearScaleWork* w, const u8* block, u32 lines) {
    const std::size_t lineBytes = w->dwSrcLineBytes;
    const u32 c = w->dwCarried;
    if (lines >= c) {
        std::memcpy(w->pCarried, block + (lines - c) * lineBytes, c * lineBytes);
        return;
    }
    std::memmove(w->pCarried, w->pCarried + lines * lineBytes, (c - lines) * lineBytes);
    std::memcpy(w->pCarried + (c - lines) * lineBytes, block, lines * lineBytes);
}

} // namespace

// ---- NearestScale ----------------------------------------------------------

void InitNearestScale(CImageProcess_StageInformation* info) {
    const CImageProcess_Parameter_Scale* p = ScaleRecord(info);
    u32 srcLine = 0;
    u32 destLine = 0;
    const u32 bpp = p->dwBitsPerPixel;
    if ((bpp != 1 && bpp != 8 && bpp != 24) || !CheckScaleRecord(p, &srcLine, &destLine)) {
        RefuseStageRecord(info);
        return;
    }
    if (!CImageProcess::AllocateStageWork(info, sizeof(NearestScaleWork))) {
        return;
    }
    auto* w = static_cast<NearestScaleWork*>(info->pWork);
    // 1-bit lines are packed at width / 8 bytes: with a width that is not a
    // multiple of 8 only the whole bytes' bits are written and read.
    const u64 entries = bpp == 24 ? static_cast<u64>(p->dwDestWidth) * 3
                                  : (bpp == 1 ? static_cast<u64>(destLine) * 8 : p->dwDestWidth);
    w->pColumns = new (std::nothrow) u32[entries];
    if (w->pColumns == nullptr) {
        info->lError = TL_STATUS_NO_MEMORY;
        return;
    }
    w->dwEntries = static_cast<u32>(entries);
    w->dwSrcLineBytes = srcLine;
    w->dwDestLineBytes = destLine;
    const float q = static_cast<float>(static_cast<double>(p->dwSrcWidth) / p->dwDestWidth);
    const u32 lastPixel = bpp == 1 ? srcLine * 8 - 1 : p->dwSrcWidth - 1;
    const u32 pixels = bpp == 1 ? static_cast<u32>(entries) : p->dwDestWidth;
    for (u32 x = 0; x < pixels; ++x) {
        const float product = static_cast<float>(x) * q;
        double s = std::trunc(static_cast<double>(product) + 0.5);
        u32 source = s >= static_cast<double>(lastPixel) ? lastPixel : static_cast<u32>(s);
        if (bpp == 24) {
            w->pColumns[3 * x] = 3 * source;
            w->pColumns[3 * x + 1] = 3 * source + 1;
            w->pColumns[3 * x + 2] = 3 * source + 2;
        } else {
            w->pColumns[x] = source;
        }
    }
}

void ResetNearestScale(CImageProcess_StageInformation* info) {
    auto* w = static_cast<NearestScaleWork*>(info->pWork);
    w->dwSrcLines = 0;
    w->dwDestLines = 0;
}

void DoNearestScale(CImageProcess_StageInformation* info) {
    const CImageProcess_Parameter_Scale* p = ScaleRecord(info);
    auto* w = static_cast<NearestScaleWork*>(info->pWork);
    const u32 lines = info->dwInputSize / w->dwSrcLineBytes;
    const u64 count = BlockDestLines(p, &w->dwSrcLines, &w->dwDestLines, lines);
    if (!ResizeStageLines(info, count, w->dwDestLineBytes)) {
        return;
    }
    const std::size_t destLine = w->dwDestLineBytes;
    const double r = RowRatio(p, false);
    u64 previous = UINT64_MAX;
    for (u64 j = 0; j < count; ++j) {
        u64 source;
        if (lines < count) {
            source = (j * lines) / count;
        } else {
            double s = std::trunc(static_cast<double>(j) * r + 0.5);
            source = s >= static_cast<double>(lines - 1) ? lines - 1 : static_cast<u64>(s);
        }
        u8* out = info->pOutput + j * destLine;
        if (source == previous) {
            std::memcpy(out, out - destLine, destLine);
            continue;
        }
        previous = source;
        const u8* in = info->pInput + source * w->dwSrcLineBytes;
        if (p->dwBitsPerPixel == 1) {
            std::memset(out, 0, destLine);
            for (u32 x = 0; x < w->dwEntries; ++x) {
                const u32 s = w->pColumns[x];
                const u32 bit = (in[s >> 3] >> (7 - (s & 7))) & 1u;
                out[x >> 3] = static_cast<u8>(out[x >> 3] | (bit << (7 - (x & 7))));
            }
        } else {
            for (u32 k = 0; k < w->dwEntries; ++k) {
                out[k] = in[w->pColumns[k]];
            }
        }
    }
    info->dwOutputSize = static_cast<u32>(count * destLine);
}

void TerminateNearestScale(CImageProcess_StageInformation* info) {
    auto* w = static_cast<NearestScaleWork*>(info->pWork);
    if (w == nullptr) {
        return;
    }
    delete[] w->pColumns;
    w->pColumns = nullptr;
}

// ---- BiLinearScale ---------------------------------------------------------

void InitBiLinearScale(CImageProcess_StageInformation* info) {
    const CImageProcess_Parameter_Scale* p = ScaleRecord(info);
    u32 srcLine = 0;
    u32 destLine = 0;
    const u32 bpp = p->dwBitsPerPixel;
    if (bpp == 0 || bpp % 8 != 0 || !CheckScaleRecord(p, &srcLine, &destLine)) {
        RefuseStageRecord(info);
        return;
    }
    if (!CImageProcess::AllocateStageWork(info, sizeof(BiLinearScaleWork))) {
        return;
    }
    auto* w = static_cast<BiLinearScaleWork*>(info->pWork);
    w->dwSrcLineBytes = srcLine;
    w->dwDestLineBytes = destLine;
    w->dwBytesPerPixel = bpp / 8;
    double carried = p->blUseYRateFraction != 0
                         ? std::trunc(static_cast<double>(p->dwYRateFraction[1]) / p->dwYRateFraction[0])
                         : std::trunc(static_cast<double>(p->dwSrcLength) / p->dwDestLength);
    u64 carriedBytes = (static_cast<u64>(carried) + 1) * srcLine;
    if (!FitsStageBuffer(carriedBytes)) {
        info->lError = TL_STATUS_NO_MEMORY;
        return;
    }
    w->dwCarried = static_cast<u32>(carried) + 1;
    w->pCarried = new (std::nothrow) u8[carriedBytes]();
    w->pColumns = new (std::nothrow) Taps[p->dwDestWidth];
    w->pSums = new (std::nothrow) u32[2 * static_cast<std::size_t>(destLine)];
    if (w->pCarried == nullptr || w->pColumns == nullptr || w->pSums == nullptr) {
        info->lError = TL_STATUS_NO_MEMORY;
        return;
    }
    BuildTaps(w->pColumns, p->dwDestWidth, p->dwSrcWidth, 0.0,
              static_cast<double>(p->dwSrcWidth) / p->dwDestWidth, 0);
    for (u32 x = 0; x < p->dwDestWidth; ++x) {
        w->pColumns[x].lIndex[0] *= w->dwBytesPerPixel;
        w->pColumns[x].lIndex[1] *= w->dwBytesPerPixel;
    }
}

void ResetBiLinearScale(CImageProcess_StageInformation* info) {
    auto* w = static_cast<BiLinearScaleWork*>(info->pWork);
    w->dwSrcLines = 0;
    w->dwDestLines = 0;
    w->fPhase = 0.0;
}

void DoBiLinearScale(CImageProcess_StageInformation* info) {
    const CImageProcess_Parameter_Scale* p = ScaleRecord(info);
    auto* w = static_cast<BiLinearScaleWork*>(info->pWork);
    const u32 lines = info->dwInputSize / w->dwSrcLineBytes;
    const u64 count = BlockDestLines(p, &w->dwSrcLines, &w->dwDestLines, lines);
    if (!ResizeStageLines(info, count, w->dwDestLineBytes)) {
        return;
    }
    info->dwOutputSize = 0;
    if (count == 0) {
        // The block's lines still pass: the next block's positions count
        // from behind them and its taps may name them as carried lines.
        w->fPhase += lines;
        CarryLines(w, info->pInput, lines);
        return;
    }
    if (count > w->dwRowCapacity) {
        const u64 capacity = count + 100;
        if (capacity > UINT32_MAX) {
            info->lError = TL_STATUS_NO_MEMORY;
            return;
        }
        Taps* rows = new (std::nothrow) Taps[capacity];
        if (rows == nullptr) {
            info->lError = TL_STATUS_NO_MEMORY;
            return;
        }
        delete[] w->pRows;
        w->pRows = rows;
        w->dwRowCapacity = static_cast<u32>(capacity);
    }
    w->fPhase = BuildTaps(w->pRows, static_cast<u32>(count), lines, -w->fPhase, RowRatio(p, true),
                          -static_cast<i64>(w->dwCarried));
    w->blSumValid[0] = false;
    w->blSumValid[1] = false;
    const std::size_t destLine = w->dwDestLineBytes;
    for (u64 j = 0; j < count; ++j) {
        const Taps& t = w->pRows[j];
        const u32* a = t.dwWeight[0] != 0 ? SumsOf(w, info->pInput, t.lIndex[0], nullptr) : nullptr;
        const u32* b = t.dwWeight[1] != 0 ? SumsOf(w, info->pInput, t.lIndex[1], a) : nullptr;
        u8* out = info->pOutput + j * destLine;
        for (std::size_t k = 0; k < destLine; ++k) {
            u32 v = 0;
            if (a != nullptr) {
                v += a[k] * t.dwWeight[0];
            }
            if (b != nullptr) {
                v += b[k] * t.dwWeight[1];
            }
            v >>= kWeightBits;
            out[k] = static_cast<u8>(v > 255 ? 255 : v);
        }
    }
    CarryLines(w, info->pInput, lines);
    info->dwOutputSize = static_cast<u32>(count * destLine);
}

void TerminateBiLinearScale(CImageProcess_StageInformation* info) {
    auto* w = static_cast<BiLinearScaleWork*>(info->pWork);
    if (w == nullptr) {
        return;
    }
    FreeBiLinear(w);
}

// ---- HighQualityScaleUp ----------------------------------------------------

void InitHighQualityScaleUp(CImageProcess_StageInformation* info) {
    const CImageProcess_Parameter_Scale* p = ScaleRecord(info);
    u32 srcLine = 0;
    u32 destLine = 0;
    // The stage always scales by the page's lengths: the fraction is not
    // read, and a destination length of 0 only gives no lines.
    CImageProcess_Parameter_Scale lengths = *p;
    lengths.blUseYRateFraction = 1;
    lengths.dwYRateFraction[0] = 1;
    lengths.dwYRateFraction[1] = 1;
    if (p->dwBitsPerPixel == 0 || p->dwBitsPerPixel % 8 != 0 || p->dwSrcLength == 0 ||
        !CheckScaleRecord(&lengths, &srcLine, &destLine)) {
        RefuseStageRecord(info);
    }
}

void ResetHighQualityScaleUp(CImageProcess_StageInformation*) {}

void DoHighQualityScaleUp(CImageProcess_StageInformation* info) {
    const CImageProcess_Parameter_Scale* p = ScaleRecord(info);
    const u32 unit = p->dwBitsPerPixel / 8;
    const u32 srcLine = p->dwSrcWidth * unit;
    const u32 destLine = p->dwDestWidth * unit;
    const u32 lines = info->dwInputSize / srcLine;
    // In 64 bits, as the other scaling stages count: a long block times the
    // destination length passes 32.
    const u64 count = (static_cast<u64>(lines) * p->dwDestLength) / p->dwSrcLength;
    if (!ResizeStageLines(info, count, destLine)) {
        return;
    }
    const double rowRatio = static_cast<double>(p->dwSrcLength) / p->dwDestLength;
    const double columnRatio = static_cast<double>(p->dwSrcWidth) / p->dwDestWidth;
    for (u64 j = 0; j < count; ++j) {
        double s = std::trunc(static_cast<double>(j) * rowRatio);
        u32 source = s >= static_cast<double>(lines - 1) ? lines - 1 : static_cast<u32>(s);
        const u8* in = info->pInput + static_cast<std::size_t>(source) * srcLine;
        u8* out = info->pOutput + static_cast<std::size_t>(j) * destLine;
        for (u32 x = 0; x < p->dwDestWidth; ++x) {
            double c = std::trunc(x * columnRatio);
            u32 column =
                c >= static_cast<double>(p->dwSrcWidth - 1) ? p->dwSrcWidth - 1 : static_cast<u32>(c);
            std::memcpy(out + static_cast<std::size_t>(x) * unit,
                        in + static_cast<std::size_t>(column) * unit, unit);
        }
    }
    info->dwOutputSize = static_cast<u32>(count * destLine);
}
