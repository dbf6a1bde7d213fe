// Stages that change a line on its own, without state:
//  - HorizontalMirror (0x21): the pixels of a line in reverse order, the
//    bytes of each pixel in theirs;
//  - LeftRightPadding (0x22): padding bytes before and after every line;
//  - ModifyWidth (0x23): every line padded or cut at its end to a width.
// A block is taken in whole lines (a rest shorter than a line is not
// output). A source line of 0 bytes is refused with -2005.
#pragma once

#include "CImageProcess.h"

void InitHorizontalMirror(CImageProcess_StageInformation* info);
void ResetHorizontalMirror(CImageProcess_StageInformation* info);
void DoHorizontalMirror(CImageProcess_StageInformation* info);

void InitLeftRightPadding(CImageProcess_StageInformation* info);
void ResetLeftRightPadding(CImageProcess_StageInformation* info);
void DoLeftRightPadding(CImageProcess_StageInformation* info);

void InitModifyWidth(CImageProcess_StageInformation* info);
void ResetModifyWidth(CImageProcess_StageInformation* info);
void DoModifyWidth(CImageProcess_StageInformation* info);
