// Stages that turn a sensor front end's raw line layout into ordinary pixel
// lines:
//  - ZE417ColorPack (0x12, CImageProcess_Parameter_Pixel): a line of three
//    colour planes of Pixel bytes becomes Pixel 3-byte pixels;
//  - TrestleCisPack (0x1F): a raw line of three interleaved sensor sections
//    (5160 pixels at 600 dpi, else 2580) is put in section order, optionally
//    reversed, and dwPixels pixels from dwLeft are kept;
//  - VM6100RgbCisPack (0x20): a raw line of byte planes over four
//    interleaved sections is put in pixel order, sections reordered and cut
//    as the record says, optionally reversed; dwPixels pixels from dwLeft
//    are kept and pixels beyond the valid ones are 0xFF.
// The two sensor stages look raw bytes up in a table of 16-bit indices, so a
// raw line is at most 65536 bytes; a larger one, a kept range beyond the
// line, cuts wider than a section or a section number above 3 are refused
// with -2005. Their table allocation fails with 123.
#pragma once

#include "CImageProcess.h"

void InitZE417ColorPack(CImageProcess_StageInformation* info);
void ResetZE417ColorPack(CImageProcess_StageInformation* info);
void DoZE417ColorPack(CImageProcess_StageInformation* info);

void InitTrestleCisPack(CImageProcess_StageInformation* info);
void ResetTrestleCisPack(CImageProcess_StageInformation* info);
void DoTrestleCisPack(CImageProcess_StageInformation* info);

void InitVM6100RgbCisPack(CImageProcess_StageInformation* info);
void ResetVM6100RgbCisPack(CImageProcess_StageInformation* info);
void DoVM6100RgbCisPack(CImageProcess_StageInformation* info);

// Code of a sensor stage whose index table cannot be had.
constexpr i32 kSensorTableError = 123;
