// Start and stop of the image library, its version and debug mode, the
// exported encode and decode functions over NIDATA (declared in
// tlimagelib.h), and the centred crop, pad and edge cleanup of raw pages.
#pragma once

#include "tlimagelib.h"

// The start count: raised by each library start, lowered by each stop; the
// library is started while it is above 0. Changed only by the host thread
// that starts and stops the driver.
extern int nPTInitializeCount;
// 1 once SetDebugMode or the first start has set the debug word and folder.
extern int nPTSetDebugMode;

// The library's version text.
extern const char kPixelTroveVersion[];

// Returns the start count.
int GetInitializeStatus();

// ---- Centred crop, pad and edge cleanup of a raw page ----------------------------------
// Each takes the input pixels pSrc, the output pointer pDes[0] (a null
// pDes[0] receives a buffer from AllocateMemory, returned with FreeMemory; a
// caller's buffer must hold the whole output), the record pNi and a fourth
// argument, and returns the message code with the status through pStatus
// (when given). The input is described by pNi->InImage: BitsPerPixel 8 (grey),
// 24 (R, G, B) or 32 (R, G, B, X; X, R, G, B with ScanMode bit value 16),
// lines BytesPerLine apart. Output lines follow each other without a gap.

// Settles the output size: the input size, or the fixed target
// OutImage.ImageWidth x OutImage.ImageHeight with AutoCrop bit value 4
// (refused with -4003, -1007 when either is 0). pResult, when given, is a
// 260-byte result block that is cleared.
long DeskewCropCont(void* pSrc, void** pDes, NIDATA* pNi, void* pResult, long* pStatus);
// Settles the size again (the record may have changed since), then builds
// the output: a canvas filled with the pad (OutImage.Gray.PadValue, or
// OutImage.Color.PadValue red, green, blue with 0 in the fourth byte), the
// input copied onto it from the top, centred horizontally (an odd difference
// leaves the extra column on the right). The input may be the output buffer
// or overlap it. pShown is only shown to the memory probe.
long GetDeskewCropContImage(void* pSrc, void** pDes, NIDATA* pNi, void* pShown, long* pStatus);
// DeskewCropCont, then GetDeskewCropContImage.
long DeskewCrop(void* pSrc, void** pDes, NIDATA* pNi, void* pResult, long* pStatus);
// Copies the input into tightly packed lines of (BitsPerPixel x Pixel + 7) /
// 8 bytes and sets the output size to the input size; with pDes[0] equal to
// pSrc the lines are packed in that buffer. The fourth argument is not used.
long INT_EdgeCleanup(void* pSrc, void** pDes, NIDATA* pNi, void* pUnused, long* pStatus);
// INT_EdgeCleanup behind the memory probe.
long EdgeCleanup(void* pSrc, void** pDes, NIDATA* pNi, void* pUnused, long* pStatus);
