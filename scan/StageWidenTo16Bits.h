// The stages that widen 8-bit samples to 16 bits: C24ToC48 (0x04) for
// colour, G8ToG16 (0x0C) for grey. Every byte b becomes the two bytes b, b
// (the 16-bit sample b x 257), so the output is twice the input. Their record
// is CImageProcess_Parameter_Pixel, which they do not read; they keep no
// state.
#pragma once

#include "CImageProcess.h"

void InitC24ToC48(CImageProcess_StageInformation* info);
void ResetC24ToC48(CImageProcess_StageInformation* info);
void DoC24ToC48(CImageProcess_StageInformation* info);

void InitG8ToG16(CImageProcess_StageInformation* info);
void ResetG8ToG16(CImageProcess_StageInformation* info);
void DoG8ToG16(CImageProcess_StageInformation* info);
