// The cut stage (0x16, record CImageProcess_Parameter_CutImage): removes
// dwCutLeft and dwCutRight pixels from every line (1 or 3 bytes a pixel) and
// either drops the page's first dwCutTop lines or, with blDelayCutTop,
// delays the page by dwCutTop lines (its last dwCutTop lines stay behind).
// A line of 0 pixels or cuts wider than the line are refused with -2005.
#pragma once

#include "CImageProcess.h"

void InitCutImage(CImageProcess_StageInformation* info);
void ResetCutImage(CImageProcess_StageInformation* info);
void DoCutImage(CImageProcess_StageInformation* info);
void TerminateCutImage(CImageProcess_StageInformation* info);
