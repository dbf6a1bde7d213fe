// BackgroundColorUnpack (0x1A): each line of Pixel 3-byte pixels becomes
// three planes of Pixel bytes (all first bytes, all second bytes, all third
// bytes), how the background capture hands its colour background on. Record
// CImageProcess_Parameter_Pixel; Pixel 0 is refused (-2005). No state.
#pragma once

#include "CImageProcess.h"

void InitBackgroundColorUnpack(CImageProcess_StageInformation* info);
void ResetBackgroundColorUnpack(CImageProcess_StageInformation* info);
void DoBackgroundColorUnpack(CImageProcess_StageInformation* info);
