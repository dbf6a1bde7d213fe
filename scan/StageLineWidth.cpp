/*
 * Mirrors, pads or resizes lines, each output line depending on one input line alone. The Init
 * functions compute source and output line sizes from the record and pass them to CheckLine, so
 * that the Do functions can divide the input by the source size. Each Do function then hands
 * MapStageLines the two sizes and a lambda that fills one output line; the helper sizes the
 * buffer, walks the lines and sets the output size.
 */
#include "StageLineWidth.h"

#include <cstring>

#include "CImageProcess_Parameter.h"
#include "StageLines.h"

namespace {

template <class Record> const Record* RecordOf(const CImageProcess_StageInformation* info) {
    return static_cast<const Record*>(info->pParameter);
}

// Refuses a source line of 0 bytes or an output line no buffer holds.
void CheckLine(CImageProcess_StageInformation* info, u64 sourceBytes, u64 outputBytes) {
    if (sourceBytes == 0 || !FitsStageBuffer(sourceBytes) || !FitsStageBuffer(outputBytes)) {
        RefuseStageRecord(info);
    }
}

} // namespace

// ---- HorizontalMirror ------------------------------------------------------

void InitHorizontalMirror(CImageProcess_StageInformation* info) {
    const auto* p = RecordOf<CImageProcess_Parameter_HorizontalMirror>(info);
    // Widened before multiplying, so an oversized line reaches CheckLine as its true size and not
    // as a wrapped 32-bit product.
    const u64 line = static_cast<u64>(p->dwPixelPerLine) * p->dwBytePerPixel;
    CheckLine(info, line, line);
}

void ResetHorizontalMirror(CImageProcess_StageInformation*) {}

void DoHorizontalMirror(CImageProcess_StageInformation* info) {
    const auto* p = RecordOf<CImageProcess_Parameter_HorizontalMirror>(info);
    const std::size_t unit = p->dwBytePerPixel;
    const std::size_t pixels = p->dwPixelPerLine;
    const std::size_t line = unit * pixels;
    MapStageLines(info, line, line, [&](const u8* in, u8* out) {
        for (std::size_t x = 0; x < pixels; ++x) {
            // Copying whole units keeps the byte order within a pixel. With 3 pixels of 2 bytes,
            // output pixel 0 comes from input bytes 4 and 5.
            std::memcpy(out + x * unit, in + (pixels - 1 - x) * unit, unit);
        }
    });
}

// ---- LeftRightPadding ------------------------------------------------------

void InitLeftRightPadding(CImageProcess_StageInformation* info) {
    const auto* p = RecordOf<CImageProcess_Parameter_LeftRightPadding>(info);
    CheckLine(info, p->dwSourceBytesPerLine,
              static_cast<u64>(p->dwLeftPaddingBytes) + p->dwSourceBytesPerLine + p->dwRightPaddingBytes);
}

void ResetLeftRightPadding(CImageProcess_StageInformation*) {}

void DoLeftRightPadding(CImageProcess_StageInformation* info) {
    const auto* p = RecordOf<CImageProcess_Parameter_LeftRightPadding>(info);
    const std::size_t source = p->dwSourceBytesPerLine;
    const std::size_t left = p->dwLeftPaddingBytes;
    const std::size_t right = p->dwRightPaddingBytes;
    const u8 value = p->bPaddingValue;
    // The three parts fill the output line without a gap: left 2, source 5 and right 1 give 8
    // bytes, with the source at bytes 2 to 6 and padding at byte 7.
    MapStageLines(info, source, left + source + right, [&](const u8* in, u8* out) {
        std::memset(out, value, left);
        std::memcpy(out + left, in, source);
        std::memset(out + left + source, value, right);
    });
}

// ---- ModifyWidth -----------------------------------------------------------

void InitModifyWidth(CImageProcess_StageInformation* info) {
    const auto* p = RecordOf<CImageProcess_Parameter_ModifyWidth>(info);
    // A destination width of 0 passes this check, and the stage then outputs no bytes.
    CheckLine(info, p->dwSrcBytesPerLine, p->dwDstBytesPerLine);
}

void ResetModifyWidth(CImageProcess_StageInformation*) {}

void DoModifyWidth(CImageProcess_StageInformation* info) {
    const auto* p = RecordOf<CImageProcess_Parameter_ModifyWidth>(info);
    const std::size_t source = p->dwSrcBytesPerLine;
    const std::size_t line = p->dwDstBytesPerLine;
    // The smaller width bounds the copy, so neither line is overrun. From 6 to 8 bytes, 6 are
    // copied and 2 padded; from 10 to 8, 8 are copied and none padded.
    const std::size_t copied = source < line ? source : line;
    const u8 value = p->bPaddingValue;
    MapStageLines(info, source, line, [&](const u8* in, u8* out) {
        std::memcpy(out, in, copied);
        std::memset(out + copied, value, line - copied);
    });
}
