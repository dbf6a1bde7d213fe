/*
 * Rearranges raw sensor bytes into pixel lines through MapStageLines. ZE417ColorPack computes its
 * source positions directly; for the two table stages, Init checks the record and fills the work
 * block with raw byte indices in output order, and Do copies through them. Do checks neither pWork
 * nor the record again, so Init must have succeeded first. The record must also stay unchanged in
 * between, because Do derives the line lengths and left offset from it anew.
 */
#include "StageSensorPack.h"

#include <cstring>
#include <new>
#include <utility>

#include "CImageProcess_Parameter.h"
#include "StageLines.h"

namespace {

// Raw lines are indexed with 16-bit byte indices.
constexpr u64 kMaxRawLine = 65536;

template <class Record> const Record* RecordOf(const CImageProcess_StageInformation* info) {
    return static_cast<const Record*>(info->pParameter);
}

// The work block of a sensor stage: the number of valid table entries, then
// the table of raw byte indices in output order.
struct SensorTable {
    u32 dwValid;
    u32 dwEntries;
};

// The callers pass at most 65536 entries, so the size fits the u32 cast. On false the caller must
// return before it touches pWork.
bool AllocateTable(CImageProcess_StageInformation* info, u64 entries) {
    const u64 bytes = sizeof(SensorTable) + entries * sizeof(u16);
    if (!CImageProcess::AllocateStageWork(info, static_cast<u32>(bytes))) {
        info->lError = kSensorTableError;
        return false;
    }
    return true;
}

SensorTable* TableOf(const CImageProcess_StageInformation* info) {
    return static_cast<SensorTable*>(info->pWork);
}

u16* IndexOf(const CImageProcess_StageInformation* info) {
    return reinterpret_cast<u16*>(static_cast<u8*>(info->pWork) + sizeof(SensorTable));
}

// Reverses the pixel order of the first `pixels` pixels of `unit` entries.
void ReversePixels(u16* index, u32 pixels, u32 unit) {
    // Swaps whole pixels and keeps the byte order inside each; an odd middle pixel stays. With 3
    // pixels of 2 entries, 0 1 2 3 4 5 becomes 4 5 2 3 0 1.
    for (u32 i = 0; i < pixels / 2; ++i) {
        u16* a = index + static_cast<std::size_t>(i) * unit;
        u16* b = index + static_cast<std::size_t>(pixels - 1 - i) * unit;
        for (u32 n = 0; n < unit; ++n) {
            std::swap(a[n], b[n]);
        }
    }
}

u32 TrestlePixels(const CImageProcess_Parameter_TrestleCisPack* p) {
    // Both widths divide by 3 (1720 or 860 pixels a section), so the loops in Init fill the table
    // without a gap.
    return p->dwResolution == 600 ? 5160 : 2580;
}

} // namespace

// ---- ZE417ColorPack --------------------------------------------------------

void InitZE417ColorPack(CImageProcess_StageInformation* info) {
    const auto* p = RecordOf<CImageProcess_Parameter_Pixel>(info);
    if (p->Pixel == 0 || !FitsStageBuffer(static_cast<u64>(p->Pixel) * 3)) {
        RefuseStageRecord(info);
    }
}

void ResetZE417ColorPack(CImageProcess_StageInformation*) {}

void DoZE417ColorPack(CImageProcess_StageInformation* info) {
    const std::size_t pixel = RecordOf<CImageProcess_Parameter_Pixel>(info)->Pixel;
    MapStageLines(info, pixel * 3, pixel * 3, [&](const u8* in, u8* out) {
        for (std::size_t x = 0; x < pixel; ++x) {
            // With Pixel = 4, output pixel 1 takes input bytes 1, 5 and 9.
            out[3 * x] = in[x];
            out[3 * x + 1] = in[pixel + x];
            out[3 * x + 2] = in[2 * pixel + x];
        }
    });
}

// ---- TrestleCisPack --------------------------------------------------------

void InitTrestleCisPack(CImageProcess_StageInformation* info) {
    const auto* p = RecordOf<CImageProcess_Parameter_TrestleCisPack>(info);
    const u32 n = TrestlePixels(p);
    const u64 size = p->dwPixelSize;
    // The size limit keeps the largest index at 65535, which a u16 holds: at 5160 pixels, 12 bytes
    // per pixel pass (61920) and 13 do not (67080). The range check lets Do start at dwLeft
    // without a bound of its own.
    if (size == 0 || n * size > kMaxRawLine || static_cast<u64>(p->dwLeft) + p->dwPixels > n) {
        RefuseStageRecord(info);
        return;
    }
    if (!AllocateTable(info, n * size)) {
        return;
    }
    u16* index = IndexOf(info);
    const u32 third = n / 3;
    for (u32 s = 0; s < 3; ++s) {
        for (u32 k = 0; k < third; ++k) {
            for (u32 b = 0; b < size; ++b) {
                // At 5160 pixels of one byte, entry 1721 (s = 1, k = 1) is raw byte 4.
                index[(s * third + k) * size + b] = static_cast<u16>((3 * k + s) * size + b);
            }
        }
    }
    // The whole line is reversed before Do applies dwLeft, which then counts from the other end.
    if (p->blReverse != 0) {
        ReversePixels(index, n, static_cast<u32>(size));
    }
    TableOf(info)->dwValid = static_cast<u32>(n * size);
    TableOf(info)->dwEntries = static_cast<u32>(n * size);
}

void ResetTrestleCisPack(CImageProcess_StageInformation*) {}

void DoTrestleCisPack(CImageProcess_StageInformation* info) {
    const auto* p = RecordOf<CImageProcess_Parameter_TrestleCisPack>(info);
    const std::size_t size = p->dwPixelSize;
    const std::size_t raw = TrestlePixels(p) * size;
    const std::size_t line = p->dwPixels * size;
    const u16* index = IndexOf(info) + p->dwLeft * size;
    MapStageLines(info, raw, line, [&](const u8* in, u8* out) {
        for (std::size_t i = 0; i < line; ++i) {
            out[i] = in[index[i]];
        }
    });
}

// ---- VM6100RgbCisPack ------------------------------------------------------

void InitVM6100RgbCisPack(CImageProcess_StageInformation* info) {
    const auto* p = RecordOf<CImageProcess_Parameter_VM6100RgbCisPack>(info);
    const u64 s = p->dwPixelsPerSection;
    const u64 b = p->dwBytesPerPixel;
    const u8 cuts[4][2] = {{p->bCutSection0Left, p->bCutSection0Right},
                           {p->bCutSection1Left, p->bCutSection1Right},
                           {p->bCutSection2Left, p->bCutSection2Right},
                           {p->bCutSection3Left, p->bCutSection3Right}};
    // The output line needs its own size check because dwPixels may exceed the pixels of the raw
    // line; Do pads the difference.
    bool refused =
        s == 0 || b == 0 || 4 * s * b > kMaxRawLine || !FitsStageBuffer(static_cast<u64>(p->dwPixels) * b);
    for (int k = 0; k < 4 && !refused; ++k) {
        // Keeps the subtraction for `kept` below from wrapping; cuts that add up to exactly s
        // leave an empty section.
        if (p->blNotCutUnUsedPixels == 0 && static_cast<u64>(cuts[k][0]) + cuts[k][1] > s) {
            refused = true;
        }
        // The number indexes cuts below, so it must be 0 to 3.
        if (p->blNotReorderSection == 0 && p->bSectionOrder[k] > 3) {
            refused = true;
        }
    }
    if (refused) {
        RefuseStageRecord(info);
        return;
    }
    const u64 raw = 4 * s * b;
    if (!AllocateTable(info, raw)) {
        return;
    }
    SensorTable* table = TableOf(info);
    u16* index = IndexOf(info);
    u32 valid = 0;
    for (u32 place = 0; place < 4; ++place) {
        const u32 section = p->blNotReorderSection != 0 ? place : p->bSectionOrder[place];
        const u32 left = p->blNotCutUnUsedPixels != 0 ? 0 : cuts[section][0];
        const u32 kept = p->blNotCutUnUsedPixels != 0
                             ? static_cast<u32>(s)
                             : static_cast<u32>(s) - cuts[section][0] - cuts[section][1];
        // Raw plane n starts at n × 4 × s, and pixel j of a section lies at 4 × j + section within
        // it. With s = 100, section 2, j = 5 and n = 1 the index is 22 + 400 = 422.
        for (u32 j = left; j < left + kept; ++j) {
            for (u32 n = 0; n < b; ++n) {
                // Repeated section numbers cannot give more entries than
                // the raw line has: four places of at most s pixels each.
                index[valid++] = static_cast<u16>((4 * j + section) + n * 4 * s);
            }
        }
    }
    // Only the filled entries take part, so the valid ones stay at the front of the table.
    if (p->blReverse != 0) {
        ReversePixels(index, valid / static_cast<u32>(b), static_cast<u32>(b));
    }
    table->dwValid = valid;
    table->dwEntries = static_cast<u32>(raw);
}

void ResetVM6100RgbCisPack(CImageProcess_StageInformation*) {}

void DoVM6100RgbCisPack(CImageProcess_StageInformation* info) {
    const auto* p = RecordOf<CImageProcess_Parameter_VM6100RgbCisPack>(info);
    const SensorTable* table = TableOf(info);
    const u16* index = IndexOf(info);
    const u64 b = p->dwBytesPerPixel;
    const std::size_t raw = 4 * static_cast<std::size_t>(p->dwPixelsPerSection) * b;
    const std::size_t line = p->dwPixels * b;
    // Table entries dwLeft × B up to the lesser of (dwLeft + dwPixels) × B
    // and the valid entries; the rest of the line is 0xFF.
    const u64 first = static_cast<u64>(p->dwLeft) * b;
    u64 end = (static_cast<u64>(p->dwLeft) + p->dwPixels) * b;
    if (end > table->dwValid) {
        end = table->dwValid;
    }
    // With s = 100, b = 3 and 5 pixels cut from each section, 1140 entries are valid. dwLeft = 370
    // and dwPixels = 20 then give 1110 to 1170, cut to 1140: 30 bytes are copied and 30 filled. A
    // dwLeft at or beyond the valid pixels fills the whole line.
    const std::size_t taken = first < end ? static_cast<std::size_t>(end - first) : 0;
    MapStageLines(info, raw, line, [&](const u8* in, u8* out) {
        for (std::size_t i = 0; i < taken; ++i) {
            out[i] = in[index[first + i]];
        }
        std::memset(out + taken, 0xFF, line - taken);
    });
}
