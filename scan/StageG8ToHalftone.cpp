/*
 * Compares each grey byte with an entry of an 8x8 table and clears the output bit of those above
 * it. The 16 built-in tables are expanded at compile time from 11 distinct ones. Init copies the
 * chosen table, built-in or the caller's, into the work block, where Do reads it. The line counter
 * there carries the table row from one block to the next, and Reset puts it back to 0.
 */
#include "StageG8ToHalftone.h"

#include <cstring>

#include "CImageProcess_Parameter.h"
#include "StagePixelHelpers.h"

namespace {

// The distinct patterns; patterns 8 to 12 repeat patterns 3, 4, 5, 6 and 0.
// clang-format off
constexpr u8 kDistinctPatterns[11][64] = {
    // 0
    {127, 201, 174, 147, 120, 46, 73, 100,   103, 83, 56, 110, 137, 157, 184, 130,
     53, 19, 26, 90, 194, 228, 221, 151,     76, 39, 32, 63, 164, 208, 215, 178,
     117, 46, 70, 97, 124, 201, 171, 144,    140, 161, 188, 134, 107, 86, 59, 113,
     194, 228, 221, 154, 53, 19, 26, 93,     167, 208, 215, 181, 80, 39, 32, 66},
    // 1
    {127, 140, 130, 144, 134, 147, 124, 137, 154, 167, 157, 171, 161, 174, 151, 164,
     181, 194, 184, 198, 188, 201, 178, 191, 208, 221, 211, 225, 215, 228, 205, 218,
     19, 32, 22, 36, 26, 39, 16, 29,         46, 59, 49, 63, 53, 66, 43, 56,
     73, 86, 76, 90, 80, 93, 70, 83,         100, 113, 103, 117, 107, 120, 97, 110},
    // 2
    {127, 154, 181, 208, 19, 46, 73, 100,    140, 167, 194, 221, 32, 59, 86, 113,
     130, 157, 184, 211, 22, 49, 76, 103,    144, 171, 198, 225, 36, 63, 90, 117,
     134, 161, 188, 215, 26, 53, 80, 107,    147, 174, 201, 228, 39, 66, 93, 120,
     124, 151, 178, 205, 16, 43, 70, 97,     137, 164, 191, 218, 29, 56, 83, 110},
    // 3
    {127, 46, 154, 26, 134, 53, 161, 19,     73, 208, 100, 188, 80, 215, 120, 181,
     167, 32, 140, 66, 174, 39, 147, 59,     113, 194, 86, 228, 120, 201, 93, 221,
     134, 53, 161, 19, 127, 46, 154, 26,     80, 215, 120, 181, 73, 208, 100, 188,
     174, 39, 147, 59, 167, 32, 140, 66,     120, 201, 93, 221, 113, 194, 86, 228},
    // 4
    {124, 137, 97, 110, 124, 137, 97, 110,   29, 151, 83, 16, 29, 151, 83, 16,
     43, 164, 70, 56, 43, 164, 70, 56,       191, 178, 218, 205, 191, 178, 218, 205,
     124, 137, 97, 110, 124, 137, 97, 110,   29, 151, 83, 16, 29, 151, 83, 16,
     43, 164, 70, 56, 43, 164, 70, 56,       191, 178, 218, 205, 191, 178, 218, 205},
    // 5
    {124, 97, 56, 137, 124, 97, 56, 137,     83, 43, 178, 110, 83, 43, 178, 110,
     29, 164, 205, 70, 29, 164, 205, 70,     151, 191, 218, 16, 151, 191, 218, 16,
     124, 97, 56, 137, 124, 97, 56, 137,     83, 43, 178, 110, 83, 43, 178, 110,
     29, 164, 205, 70, 29, 164, 205, 70,     151, 191, 218, 16, 151, 191, 218, 16},
    // 6
    {191, 70, 124, 178, 191, 70, 124, 178,   205, 151, 97, 218, 205, 151, 97, 218,
     83, 29, 43, 164, 83, 29, 43, 164,       137, 16, 56, 110, 137, 16, 56, 110,
     191, 70, 124, 178, 191, 70, 124, 178,   205, 151, 97, 218, 205, 151, 97, 218,
     83, 29, 43, 164, 83, 29, 43, 164,       137, 16, 56, 110, 137, 16, 56, 110},
    // 7
    {45, 155, 234, 237, 81, 165, 233, 236,   194, 217, 240, 244, 200, 220, 240, 243,
     229, 235, 111, 175, 231, 235, 135, 185, 238, 241, 206, 223, 238, 242, 211, 227,
     98, 170, 233, 236, 63, 160, 234, 237,   203, 221, 239, 243, 197, 218, 240, 245,
     232, 235, 147, 189, 230, 235, 122, 180, 238, 242, 214, 228, 238, 241, 208, 225},
    // 13, at index 8
    {202, 194, 186, 178, 74, 66, 58, 50,     210, 250, 242, 170, 82, 10, 2, 42,
     218, 226, 234, 162, 90, 18, 26, 34,     130, 138, 146, 154, 98, 106, 114, 122,
     78, 70, 62, 54, 206, 198, 190, 182,     86, 14, 6, 46, 214, 254, 246, 174,
     94, 22, 30, 38, 222, 230, 238, 166,     102, 110, 118, 126, 134, 142, 150, 158},
    // 14, at index 9
    {82, 178, 98, 50, 90, 186, 106, 58,      146, 2, 226, 194, 154, 10, 234, 202,
     210, 34, 66, 130, 218, 42, 74, 138,     114, 242, 162, 18, 122, 250, 170, 26,
     94, 190, 110, 62, 86, 182, 102, 54,     158, 14, 238, 206, 150, 6, 230, 198,
     222, 46, 78, 142, 214, 38, 70, 134,     126, 254, 174, 30, 118, 246, 166, 22},
    // 15, at index 10
    {6, 238, 62, 222, 10, 226, 50, 210,      134, 70, 190, 126, 138, 74, 178, 114,
     38, 198, 22, 254, 42, 202, 26, 242,     166, 102, 150, 86, 170, 106, 154, 90,
     14, 230, 54, 214, 2, 234, 58, 218,      142, 78, 182, 118, 130, 66, 186, 122,
     46, 206, 30, 246, 34, 194, 18, 250,     174, 110, 158, 94, 162, 98, 146, 82},
};
// clang-format on

// Where each of the 16 patterns is in kDistinctPatterns.
constexpr int kPatternSource[16] = {0, 1, 2, 3, 4, 5, 6, 7, 3, 4, 5, 6, 0, 8, 9, 10};

// Wraps the array because a C++ function can't return a bare array by value.
struct HalftonePatterns {
    u8 bPattern[16][64];
};

// Looks each pattern up through kPatternSource: pattern 9, for example, gets the 64 bytes of
// kDistinctPatterns[4], and pattern 13 those of kDistinctPatterns[8].
constexpr HalftonePatterns BuildPatterns() {
    HalftonePatterns t{};
    for (int i = 0; i < 16; ++i) {
        for (int j = 0; j < 64; ++j) {
            t.bPattern[i][j] = kDistinctPatterns[kPatternSource[i]][j];
        }
    }
    return t;
}

// Being constexpr, the tables are ready before any run-time initialiser of the program could read
// them.
constexpr HalftonePatterns kPatterns = BuildPatterns();

} // namespace

// Binds to the array inside kPatterns without copying its 1024 bytes, so kPatterns has to live as
// long as the program.
const u8 (&CImageProcess_HalftoneTable)[16][64] = kPatterns.bPattern;

// Leaves Do a single table to read, whichever source was chosen. The line size is checked first
// because Do divides by Pixel.
void InitG8ToHalftone(CImageProcess_StageInformation* info) {
    const auto* rec = static_cast<const CImageProcess_Parameter_G8ToHalftone*>(info->pParameter);
    if (!stagepixel::CheckLineSize(info, rec->Pixel)) {
        return;
    }
    if (!CImageProcess::AllocateStageWork(info, sizeof(CImageProcess_HalftoneWork))) {
        return;
    }
    auto* work = static_cast<CImageProcess_HalftoneWork*>(info->pWork);
    work->dwLineCounter = 0;
    if (rec->blCustomHalftoneTable != 0) {
        // Copies 64 bytes; bTableIndex isn't looked at in this case.
        std::memcpy(work->bThreshold, rec->bHalftoneTable, sizeof work->bThreshold);
    } else {
        const u8 index = rec->bTableIndex < 16 ? rec->bTableIndex : 0;
        std::memcpy(work->bThreshold, CImageProcess_HalftoneTable[index], sizeof work->bThreshold);
    }
}

// The table stays in place, so a new page needs no new Init.
void ResetG8ToHalftone(CImageProcess_StageInformation* info) {
    static_cast<CImageProcess_HalftoneWork*>(info->pWork)->dwLineCounter = 0;
}

void DoG8ToHalftone(CImageProcess_StageInformation* info) {
    const u32 pixel = static_cast<const CImageProcess_Parameter_G8ToHalftone*>(info->pParameter)->Pixel;
    auto* work = static_cast<CImageProcess_HalftoneWork*>(info->pWork);
    const u32 lines = info->dwInputSize / pixel;
    // The loops below only clear bits, so they rely on this buffer starting with its bits set to
    // 1.
    u8* out = stagepixel::BeginBitOutput(info);
    if (out == nullptr) {
        return;
    }
    const u8* in = info->pInput;
    u64 bit = 0;
    for (u32 l = 0; l < lines; ++l) {
        const u8* row = work->bThreshold + 8 * ((work->dwLineCounter + l) % 8);
        for (u32 x = 0; x < pixel; ++x, ++bit, ++in) {
            // Row 0 of pattern 0 starts with 127 and 201, so a grey of 150 is light in column 0
            // and dark in column 1. The column follows the bit number, not x: with Pixel 10, the
            // block's second line starts at bit 10, in column 2. An entry of 255 keeps its pixels
            // dark, since no byte exceeds it.
            if (*in > row[bit & 7]) {
                stagepixel::ClearBit(out, bit);
            }
        }
    }
    // Added after the loop, which already adds l itself; counting inside it too would skip rows.
    work->dwLineCounter += lines;
}
