#include "JPGInfoSettings.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "debug.h"

namespace {

// round(16384 x c(u) x c(v)), c(0) = 1, c(k) = sqrt(2) cos(k pi / 16), row-major.
constexpr i32 kAanScales[64] = {
    16384, 22725, 21407, 19266, 16384, 12873, 8867,  4520, //
    22725, 31521, 29692, 26722, 22725, 17855, 12299, 6270, //
    21407, 29692, 27969, 25172, 21407, 16819, 11585, 5906, //
    19266, 26722, 25172, 22654, 19266, 15137, 10426, 5315, //
    16384, 22725, 21407, 19266, 16384, 12873, 8867,  4520, //
    12873, 17855, 16819, 15137, 12873, 10114, 6967,  3552, //
    8867,  12299, 11585, 10426, 8867,  6967,  4799,  2446, //
    4520,  6270,  5906,  5315,  4520,  3552,  2446,  1247, //
};

constexpr u8 kNoCode = 255;

// The record stays in the state's slot and *ppTable only borrows it. A second call for the same
// slot hands back the same memory wiped, so an earlier pointer stays usable but its contents are
// gone. When allocation fails, *ppTable is not written.
template <typename Table> long PrepareTable(Table** slot, Table** ppTable) {
    if (*slot == nullptr) {
        *slot = static_cast<Table*>(jpgAllocateRetry(nullptr, sizeof(Table)));
        if (*slot == nullptr) {
            return JPGMsg_NoMemory;
        }
    }
    std::memset(*slot, 0, sizeof(Table));
    *ppTable = *slot;
    return JPGMsg_Ok;
}

bool ValidTableId(long lId) {
    return lId >= 0 && lId < JPG_MAX_TABLES;
}

// Annex C of T.81: code lengths and canonical codes from the counts.
long GenerateCodes(JPGHuffTable* t) {
    t->wCode[0] = 0;
    if (t->nCodeCount < 0 || t->nCodeCount > JPG_MAX_HUFF_CODES) {
        return JPGMsg_DamagedHeader;
    }
    if (t->nCodeCount == 0) {
        return JPGMsg_Ok;
    }
    // The sum must match before any code is written, because the loop below is bounded by byBits
    // alone. With nCodeCount at most JPG_MAX_HUFF_CODES, this keeps k inside the record.
    int sum = 0;
    for (u8 count : t->byBits) {
        sum += count;
    }
    if (sum != t->nCodeCount) {
        return JPGMsg_DamagedHeader;
    }
    // Codes of one length count upwards, and moving to the next length appends a zero bit. With
    // two codes of length 2 and one of length 3 this gives 00 and 01, then code 2 shifted to 4,
    // which is 100.
    u32 code = 0;
    int k = 0;
    for (int length = 1; length <= 16; ++length) {
        for (int n = 0; n < t->byBits[length - 1]; ++n) {
            // A length-bit code must be below 2^length. Three codes of length 1 would get 0, 1 and
            // 2, and the third is refused here. Codes before it are already stored, so the caller
            // has to clear them.
            if (code >= (1u << length)) {
                return JPGMsg_DamagedHeader; // over-subscribed
            }
            t->wCode[k] = static_cast<u16>(code);
            t->byCodeSize[k] = static_cast<u8>(length);
            ++k;
            ++code;
        }
        code <<= 1;
    }
    return JPGMsg_Ok;
}

// Number of one-bits at the top of a code written on its length.
int LeadingOnes(u32 code, int length) {
    int ones = 0;
    while (ones < length && (code & (1u << (length - 1 - ones))) != 0) {
        ++ones;
    }
    return ones;
}

// Indexes the codes of up to 8 bits by the next 8 bits of input, so one read finds the code
// whatever bits follow it. It needs the codes from GenerateCodes in order of length, since the
// loop stops at the first longer one. Inputs that begin no short code keep kNoCode.
void FillLookup(JPGHuffTable* t) {
    std::memset(t->byLookup, kNoCode, sizeof t->byLookup);
    t->nShortCodes = 0;
    for (int i = 0; i < t->nCodeCount && t->byCodeSize[i] <= 8; ++i) {
        const int spread = 8 - t->byCodeSize[i];
        // The code is moved to the top of the byte and each value of the free low bits gets its
        // index. Code 100 of length 3 has a spread of 5, so it fills the 32 entries 128 to 159.
        const int first = t->wCode[i] << spread;
        std::memset(t->byLookup + first, i, static_cast<size_t>(1) << spread);
        t->nShortCodes = i + 1;
    }
}

// The derived fields of a refused table: nothing can be looked up in it.
void ClearDerived(JPGHuffTable* t) {
    std::memset(t->wCode, 0, sizeof t->wCode);
    std::memset(t->byCodeSize, 0, sizeof t->byCodeSize);
    std::memset(t->wFirstByOnes, 0, sizeof t->wFirstByOnes);
    std::memset(t->byLookup, kNoCode, sizeof t->byLookup);
    t->nShortCodes = 0;
}

} // namespace

long jpgPrepareQuantTb(JPGCodecState* pState, long lId, JPGQuantTable** ppTable) {
    if (pState == nullptr || ppTable == nullptr || !ValidTableId(lId)) {
        return JPGMsg_BadArgument;
    }
    return PrepareTable(&pState->pQuantTb[lId], ppTable);
}

long jpgPrepareHuffTb(JPGCodecState* pState, long lClass, long lId, JPGHuffTable** ppTable) {
    if (pState == nullptr || ppTable == nullptr || !ValidTableId(lId)) {
        return JPGMsg_BadArgument;
    }
    JPGHuffTable** slot = lClass == JPG_HUFF_DC ? &pState->pDCTb[lId] : &pState->pACTb[lId];
    return PrepareTable(slot, ppTable);
}

long jpgBuildQuantTb(long flag, JPGQuantTable* pTable, long shift) {
    (void)flag;
    JPGLOG(4, "[%s:%d] %s In\n");
    long result = JPGMsg_Ok;
    if (pTable == nullptr || shift < 1 || shift > 30) {
        result = JPGMsg_BadArgument;
    } else {
        // Half of the divisor is added so that the shift rounds to nearest. byTable must be in the
        // row-major order of the scale factors. An entry of 16 at k = 0 with shift 12 gives
        // (262144 + 2048) >> 12 = 64, which is 16 with 2 fractional bits.
        const i32 rounding = 1 << (shift - 1);
        for (int k = 0; k < 64; ++k) {
            pTable->nScaled[k] = (pTable->byTable[k] * kAanScales[k] + rounding) >> shift;
        }
    }
    JPGLOG(4, "[%s:%d] %s MSGOut: %d, Return: JPGMsg_Ok\n", static_cast<int>(result));
    return result;
}

long jpgBuildHuffTb(JPGHuffTable* pTable) {
    JPGLOG(4, "[%s:%d] %s In\n");
    long result = JPGMsg_BadArgument;
    if (pTable != nullptr) {
        result = GenerateCodes(pTable);
        if (result == JPGMsg_Ok) {
            // Both steps read wCode and byCodeSize, so they run only after GenerateCodes has
            // succeeded.
            jpgSortHuffTb(pTable);
            FillLookup(pTable);
        } else {
            ClearDerived(pTable);
            JPGLOG(1, "[%s:%d] %s Error!!MSGOut: %d\n", static_cast<int>(result));
        }
    }
    JPGLOG(4, "[%s:%d] %s MSGOut: %d, Return: JPGMsg_Ok\n", static_cast<int>(result));
    return result;
}

long jpgSortHuffTb(JPGHuffTable* pTable) {
    JPGLOG(4, "[%s:%d] %s In\n");
    long result = JPGMsg_BadArgument;
    if (pTable != nullptr && pTable->nCodeCount >= 0 && pTable->nCodeCount <= JPG_MAX_HUFF_CODES) {
        const int count = pTable->nCodeCount;
        pTable->wFirstByOnes[0] = 0;
        // Entries for a number of leading ones that no code has keep the code count, one past the
        // last index.
        std::fill(pTable->wFirstByOnes + 1, pTable->wFirstByOnes + 17, static_cast<u16>(count));
        int previous = 0;
        // Canonical codes written from the top bit only ascend, so their number of leading ones
        // never falls and a change marks the first code of a new group. For 00, 01 and 100 the
        // ones are 0, 0 and 1: entry 1 becomes 2, and entries 2 to 16 stay 3.
        for (int i = 0; i < count; ++i) {
            const int ones = LeadingOnes(pTable->wCode[i], pTable->byCodeSize[i]);
            if (ones != previous) {
                pTable->wFirstByOnes[ones] = static_cast<u16>(i);
                previous = ones;
            }
        }
        result = JPGMsg_Ok;
    }
    JPGLOG(4, "[%s:%d] %s MSGOut: %d, Return: JPGMsg_Ok\n", static_cast<int>(result));
    return result;
}

long jpgBuildZeroPositionTable(long flag, u8* pTable) {
    JPGLOG(4, "[%s:%d] %s In\n");
    long result = JPGMsg_Ok;
    if (pTable == nullptr) {
        result = JPGMsg_BadArgument;
    } else if (flag == 0) {
        for (int n = 0; n < 8; ++n) {
            // Bytes with n leading ones form one block of 2^(7-n) entries. For n = 2 it starts at
            // 255 - 63 = 192 and has 32 entries, 192 to 223. The block for n = 7 also covers 255,
            // which is why that entry is set afterwards.
            std::memset(pTable + (255 - (255 >> n)), n, static_cast<size_t>(1) << (7 - n));
        }
        pTable[255] = 255;
    }
    JPGLOG(4, "[%s:%d] %s MSGOut: %d, Return: JPGMsg_Ok\n", static_cast<int>(result));
    return result;
}

long jpgBuildCodecTables(JPGCodecState* pState, long flag, long shift) {
    if (pState == nullptr) {
        return JPGMsg_BadArgument;
    }
    // Absent records are skipped. On a failure, the records handled earlier stay built and the
    // later ones are not touched.
    for (int id = 0; id < JPG_MAX_TABLES; ++id) {
        long result = JPGMsg_Ok;
        if (pState->pQuantTb[id] != nullptr) {
            result = jpgBuildQuantTb(flag, pState->pQuantTb[id], shift);
        }
        if (result >= JPGMsg_Ok && pState->pDCTb[id] != nullptr) {
            result = jpgBuildHuffTb(pState->pDCTb[id]);
        }
        if (result >= JPGMsg_Ok && pState->pACTb[id] != nullptr) {
            result = jpgBuildHuffTb(pState->pACTb[id]);
        }
        if (result < JPGMsg_Ok) {
            return result;
        }
    }
    return JPGMsg_Ok;
}

namespace {

// round(v) of the detection: the integer part of v + 0.5.
long RoundHalfUp(double v) {
    return static_cast<long>(v + 0.5);
}

// Zone statistics of the backing estimate: the mean of the entries and the
// spread (mean squared difference from it), both rounded.
struct ZoneStats {
    long lMean;
    long lSpread;
};

// Works on columns lFrom up to but not including lTo. The zone must not be empty, as both results
// divide by its width; adding c / 2 first rounds them to nearest.
ZoneStats ZoneOf(const int* pRow, long lFrom, long lTo) {
    const long c = lTo - lFrom;
    long long sum = 0;
    for (long x = lFrom; x < lTo; ++x) {
        sum += pRow[x];
    }
    const long mean = static_cast<long>((sum + c / 2) / c);
    long long squares = 0;
    for (long x = lFrom; x < lTo; ++x) {
        const long long d = pRow[x] - mean;
        squares += d * d;
    }
    return {mean, static_cast<long>((squares + c / 2) / c)};
}

constexpr long kFlatSpread = 140;     // a zone below this spread shows plain backing
constexpr long kZonesAgree = 23;      // two plain zones this close are the same backing
constexpr long kNotBacking = 24;      // a column this far from the reference is no backing
constexpr long kBackingContrast = 40; // a pixel this far from the backing is document
constexpr long kLineContrast = 20;    // a pixel this far from the one below is an edge

class GreyReader {
public:
    GreyReader(long lBytesPerPixel, const unsigned* pOffsets)
        : lBytes_(lBytesPerPixel), r_(pOffsets[0]), g_(lBytesPerPixel > 1 ? pOffsets[1] : 0),
          b_(lBytesPerPixel > 1 ? pOffsets[2] : 0) {}
    long operator()(const unsigned char* pLine, long x) const {
        const unsigned char* p = pLine + x * lBytes_;
        if (lBytes_ == 1) {
            return p[0];
        }
        // Green counts double, so the weights add up to 4 and the result stays in 0..255: red 100,
        // green 200 and blue 60 give 560 >> 2 = 140.
        return (p[r_] + 2 * p[g_] + p[b_]) >> 2;
    }

private:
    long lBytes_;
    unsigned r_;
    unsigned g_;
    unsigned b_;
};

// Averages the first lines' sums and marks the columns that do not show the
// backing (-1), judged against the plain zones left and right of the middle.
void EstimateBacking(int* pRow, long lWidth, long lLines, long lXResolution) {
    for (long x = 0; x < lWidth; ++x) {
        pRow[x] = static_cast<int>((pRow[x] + lLines / 2) / lLines);
    }
    const long a = RoundHalfUp(0.8 * static_cast<double>(lXResolution));
    const long b = RoundHalfUp(0.6 * static_cast<double>(lXResolution));
    // Ensures that both zones are at least a columns wide. At 200 dpi a is 160 and b is 120, so
    // the width must exceed 880; at 1700 the zones are 160 to 729 and 970 to 1539. A narrower page
    // keeps its averages with no column marked.
    if (2 * (2 * a + b) >= lWidth) {
        return;
    }
    const long half = lWidth / 2;
    const ZoneStats left = ZoneOf(pRow, a, half - b);
    const ZoneStats right = ZoneOf(pRow, half + b, lWidth - a);
    long reference = 0;
    if (left.lSpread < kFlatSpread && right.lSpread < kFlatSpread &&
        std::labs(left.lMean - right.lMean) <= kZonesAgree) {
        reference = (left.lMean + right.lMean) / 2;
    } else if (left.lSpread < kFlatSpread) {
        // Also reached when both zones are plain but disagree, in which case the left one decides.
        // With means of 200 and 230 the reference is 200, and columns at 176 or below or 224 or
        // above are marked.
        reference = left.lMean;
    } else if (right.lSpread < kFlatSpread) {
        reference = right.lMean;
    } else {
        return;
    }
    for (long x = 0; x < lWidth; ++x) {
        if (std::labs(pRow[x] - reference) >= kNotBacking) {
            pRow[x] = -1;
        }
    }
}

} // namespace

long jpgPositionHistogram(const unsigned char* pStrip, long lBitsPerSample, long lBytesPerPixel,
                          long lChannelSeq, long lWidth, long lHeight, long lStride, long lXResolution,
                          long lYResolution, long lStartLine, long lStripLines, long lLineDistance,
                          int* pColumnHist, int* pLineHist, int* pBackground) {
    JPGLOG(4, "[%s:%d] %s In\n");
    if (lStartLine >= lHeight - lLineDistance) {
        JPGLOG(4, "[%s:%d] %s MSGOut: %d\n", static_cast<int>(JPGMsg_Ok));
        return JPGMsg_Ok;
    }
    if (pStrip == nullptr || lBitsPerSample != 8 ||
        (lBytesPerPixel != 1 && lBytesPerPixel != 3 && lBytesPerPixel != 4) || lWidth < 1 || lHeight < 1 ||
        lXResolution < 1 || lYResolution < 1 || lStride < lBytesPerPixel * lWidth || lStartLine < 0 ||
        lStripLines < 1 || lLineDistance < 1 || lLineDistance >= lStripLines || pColumnHist == nullptr ||
        pLineHist == nullptr) {
        JPGLOG(4, "[%s:%d] %s MSGOut: %d\n", static_cast<int>(JPGMsg_BadArgument));
        return JPGMsg_BadArgument;
    }
    const long window = RoundHalfUp(0.05 * static_cast<double>(lYResolution));
    // A vertical resolution below 10 rounds the window to 0 lines, which turns the backing test
    // off and leaves only the edge test.
    const bool useBacking = pBackground != nullptr && window >= 1;
    unsigned offsets[4] = {};
    const long sequence =
        jpgGetRGBChannelSequence(lBytesPerPixel, static_cast<unsigned long>(lChannelSeq), offsets);
    if (sequence < 1) {
        JPGLOG(4, "[%s:%d] %s MSGOut: %d\n", static_cast<int>(sequence));
        return sequence;
    }
    // A layout with a fourth byte does not fit three-byte pixels.
    if (lBytesPerPixel > 1 && (offsets[0] >= static_cast<unsigned>(lBytesPerPixel) ||
                               offsets[1] >= static_cast<unsigned>(lBytesPerPixel) ||
                               offsets[2] >= static_cast<unsigned>(lBytesPerPixel))) {
        JPGLOG(4, "[%s:%d] %s MSGOut: %d\n", static_cast<int>(JPGMsg_BadArgument));
        return JPGMsg_BadArgument;
    }
    const GreyReader grey(lBytesPerPixel, offsets);
    const long lines = lStartLine + lStripLines > lHeight ? lHeight - lStartLine : lStripLines;
    if (lStartLine == 0 && useBacking) {
        const long n = window < lines ? window : lines;
        for (long r = 0; r < n; ++r) {
            const unsigned char* line = pStrip + r * lStride;
            for (long x = 0; x < lWidth; ++x) {
                // Sums are added to what the array holds, so it must be zero at the start of a
                // page. EstimateBacking then turns them into averages.
                pBackground[x] += static_cast<int>(grey(line, x));
            }
        }
        EstimateBacking(pBackground, lWidth, n, lXResolution);
    }
    for (long r = 0; r < lines; ++r) {
        const unsigned char* line = pStrip + r * lStride;
        // The last lLineDistance lines have no partner within the strip, so only the backing test
        // can count their pixels.
        const unsigned char* below = r < lines - lLineDistance ? line + lLineDistance * lStride : nullptr;
        int counted = 0;
        for (long x = 0; x < lWidth; ++x) {
            const long g = grey(line, x);
            bool counts = false;
            // A column marked -1 has no usable backing level and is left to the edge test, as is a
            // pixel too close to its backing.
            if (useBacking && pBackground[x] != -1 && std::labs(pBackground[x] - g) >= kBackingContrast) {
                counts = true;
            } else if (below != nullptr && std::labs(grey(below, x) - g) >= kLineContrast) {
                counts = true;
            }
            if (counts) {
                ++pColumnHist[x];
                ++counted;
            }
        }
        pLineHist[lStartLine + r] += counted;
    }
    JPGLOG(4, "[%s:%d] %s MSGOut: %d\n", static_cast<int>(JPGMsg_Ok));
    return JPGMsg_Ok;
}

long jpgGetPosition(const int* pCounts, long lCount, long lHalfWindow, long lThreshold, long lMinLength,
                    int* pnPos1, int* pnPos2) {
    JPGLOG(4, "[%s:%d] %s In\n");
    if (pCounts == nullptr || lCount < 1 || lHalfWindow < 0 || lThreshold < 0 || lMinLength < 1 ||
        pnPos1 == nullptr || pnPos2 == nullptr || lCount > 0x7FFFFFFFL) {
        if (pnPos1 != nullptr) {
            *pnPos1 = 0;
        }
        if (pnPos2 != nullptr) {
            *pnPos2 = static_cast<int>(lCount);
        }
        JPGLOG(4, "[%s:%d] %s MSGOut: %d\n", static_cast<int>(JPGMsg_BadArgument));
        return JPGMsg_BadArgument;
    }
    long first = -1;
    long last = -1;
    for (long i = 0; i < lCount; ++i) {
        long long sum = 0;
        // Near both ends this reads up to lHalfWindow entries outside 0..lCount - 1, so pCounts
        // must point past the leading guard entries.
        for (long k = i - lHalfWindow; k <= i + lHalfWindow; ++k) {
            sum += pCounts[k];
        }
        if (sum >= lThreshold) {
            if (first < 0) {
                first = i;
            }
            // Gaps below the threshold do not end the range, as the last hit decides. Counts 0 0 5
            // 6 0 with a half window of 1 and a threshold of 10 sum to 0 5 11 11 6, giving 2 and
            // 4; a minimum length of 3 would give 0 and 5 instead.
            last = i + 1;
        }
    }
    if (first < 0 || last - first < lMinLength) {
        first = 0;
        last = lCount;
    }
    *pnPos1 = static_cast<int>(first);
    *pnPos2 = static_cast<int>(last);
    JPGLOG(4, "[%s:%d] %s nPos1=%d, nPos2=%d\n", *pnPos1, *pnPos2);
    JPGLOG(4, "[%s:%d] %s MSGOut: %d\n", static_cast<int>(JPGMsg_Ok));
    return JPGMsg_Ok;
}
