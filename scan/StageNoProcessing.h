// The pass-through stage (0xFFFE): its output is a copy of its input. Its
// record is CImageProcess_Parameter_Pixel, which it does not read.
#pragma once

#include "CImageProcess.h"

void InitNoProcessing(CImageProcess_StageInformation* info);
void ResetNoProcessing(CImageProcess_StageInformation* info);
void DoNoProcessing(CImageProcess_StageInformation* info);
