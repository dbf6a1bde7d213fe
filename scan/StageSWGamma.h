// The software gamma stage SWGamma (0x1C): byte j of every pixel passes
// through table j of its record (CImageProcess_Parameter_SWGamma). A line is
// dwSamplesPerPixel x dwPixelsPerLine bytes; a line size of 0 is refused
// (-2005). Pixels of more than three bytes keep their bytes beyond the third
// unchanged (the record has three tables). No state.
#pragma once

#include "CImageProcess.h"

void InitSWGamma(CImageProcess_StageInformation* info);
void ResetSWGamma(CImageProcess_StageInformation* info);
void DoSWGamma(CImageProcess_StageInformation* info);
