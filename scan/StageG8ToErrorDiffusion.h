// G8ToErrorDiffusion (0x0F): 8-bit grey to 1 bit per pixel by error
// diffusion on darkness values (255 - grey), the error of each pixel spread
// to its right and lower neighbours with the weights 7, 1, 5 and 3
// sixteenths. Where the local contrast is high (71 or more) no error is
// carried, so edges stay sharp. Record CImageProcess_Parameter_Pixel.
#pragma once

#include "CImageProcess.h"

// State: lines converted since the last Init or Reset and the error buffer
// of 2 x Pixel + 45 entries holding two error rows, A at entry 0 and B at
// entry Pixel, each addressed 0 to Pixel (A's last entry is B's first). The
// error of pixel x is at index x + 1 of its row.
struct CImageProcess_ErrorDiffusionWork {
    u32 dwLineCounter;
    i16* pError;
};

// Pixel 0 is refused (-2005); -2006 without memory.
void InitG8ToErrorDiffusion(CImageProcess_StageInformation* info);
// The next block starts the page with fresh error rows.
void ResetG8ToErrorDiffusion(CImageProcess_StageInformation* info);
void DoG8ToErrorDiffusion(CImageProcess_StageInformation* info);
// Frees the error buffer.
void TerminateG8ToErrorDiffusion(CImageProcess_StageInformation* info);
