// The colour-to-grey stages C24ToG8 (0x06) and C24ToG16 (0x05). A pixel's
// grey is the weighted sum of its three bytes (weights x 10000, integer sum
// over 10000) or, with a colour filter, one of its bytes. C24ToG8 writes one
// byte per pixel, C24ToG16 the grey twice (a 16-bit sample). Both take
// CImageProcess_Parameter_ColorToGray and share one Init.
#pragma once

#include "CImageProcess.h"

// State of both stages.
struct CImageProcess_ColorToGrayWork {
    u8 bWeighted; // 1: weighted sum; 0: take byte bChannel of each pixel
    u8 bChannel;
    u32 dwDivisor; // 10000
    u32 dwWeightR;
    u32 dwWeightG;
    u32 dwWeightB;
};

// Init of both stages: the weights, or the channel of ColorFilter (1 to 3;
// a larger filter is refused with -2005). -2006 without memory.
void InitColorToGray(CImageProcess_StageInformation* info);

void ResetC24ToG8(CImageProcess_StageInformation* info);
void DoC24ToG8(CImageProcess_StageInformation* info);

void ResetC24ToG16(CImageProcess_StageInformation* info);
void DoC24ToG16(CImageProcess_StageInformation* info);
