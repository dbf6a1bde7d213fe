// G8ToHalftone (0x0E): 8-bit grey to 1 bit per pixel through an 8x8
// threshold table. Line L of the page uses table row L mod 8; a pixel's
// column is its bit position in its output byte. A pixel at or below the
// entry is dark (a 1 bit). Record CImageProcess_Parameter_G8ToHalftone.
#pragma once

#include "CImageProcess.h"

// The 16 built-in 8x8 patterns, row by row.
extern const u8 (&CImageProcess_HalftoneTable)[16][64];

// State: lines converted since the last Init or Reset, and the table in use.
struct CImageProcess_HalftoneWork {
    u32 dwLineCounter;
    u8 bThreshold[64];
};

// The caller's table, or built-in pattern bTableIndex (16 and above select
// pattern 0). Pixel 0 is refused (-2005); -2006 without memory.
void InitG8ToHalftone(CImageProcess_StageInformation* info);
// Starts the page at table row 0.
void ResetG8ToHalftone(CImageProcess_StageInformation* info);
void DoG8ToHalftone(CImageProcess_StageInformation* info);
