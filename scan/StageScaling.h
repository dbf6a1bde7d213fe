// The scaling stages: they bring the device's image to the size the host
// asked for when the device scanned at another resolution. Their record is
// CImageProcess_Parameter_Scale.
//  - NearestScale (0x14): nearest source pixel and line, 1, 8 or 24 bits per
//    pixel (1-bit lines are width / 8 bytes: widths are meant to be
//    multiples of 8, and the bits beyond the whole bytes are left out);
//  - BiLinearScale (0x13): interpolates each byte of a pixel between the
//    two nearest source pixels and lines (8, 16, 24 or 48 bits per pixel),
//    carrying source lines from block to block;
//  - HighQualityScaleUp (0x15): repeats source pixels and lines, each block
//    on its own.
// The horizontal mapping is fixed for the page; the line count of a block
// follows the page's running totals (or the vertical resolution fraction
// when the page length is not known), so the page reaches its destination
// length over all blocks. A record the stage cannot work with (a line of 0
// bytes, a width of 0, a zero divisor, a bit depth the stage does not
// handle) is refused with -2005.
#pragma once

#include "CImageProcess.h"

void InitNearestScale(CImageProcess_StageInformation* info);
void ResetNearestScale(CImageProcess_StageInformation* info);
void DoNearestScale(CImageProcess_StageInformation* info);
void TerminateNearestScale(CImageProcess_StageInformation* info);

void InitBiLinearScale(CImageProcess_StageInformation* info);
void ResetBiLinearScale(CImageProcess_StageInformation* info);
void DoBiLinearScale(CImageProcess_StageInformation* info);
void TerminateBiLinearScale(CImageProcess_StageInformation* info);

void InitHighQualityScaleUp(CImageProcess_StageInformation* info);
void ResetHighQualityScaleUp(CImageProcess_StageInformation* info);
void DoHighQualityScaleUp(CImageProcess_StageInformation* info);
