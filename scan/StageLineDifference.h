// The line-difference stage (0x17, record
// CImageProcess_Parameter_LineDifference): for a sensor whose three colours
// see different lines, output line k takes byte c of its 3-byte pixels from
// input line k + dwSkipLines[c]. The first M lines of a page (M the largest
// skip, at least one line) give no output. A line of 0 pixels is refused
// with -2005.
#pragma once

#include "CImageProcess.h"

void InitLineDifference(CImageProcess_StageInformation* info);
void ResetLineDifference(CImageProcess_StageInformation* info);
void DoLineDifference(CImageProcess_StageInformation* info);
void TerminateLineDifference(CImageProcess_StageInformation* info);
