// G8ToLineart (0x0D): 8-bit grey to 1 bit per pixel by a fixed threshold. A
// pixel at or below bThreshold is dark (a 1 bit). Every byte of the block is
// a pixel; the bits run on from line to line, the top bit of each byte
// first. Record CImageProcess_Parameter_G8ToLineart; no state.
#pragma once

#include "CImageProcess.h"

void InitG8ToLineart(CImageProcess_StageInformation* info);
void ResetG8ToLineart(CImageProcess_StageInformation* info);
void DoG8ToLineart(CImageProcess_StageInformation* info);
