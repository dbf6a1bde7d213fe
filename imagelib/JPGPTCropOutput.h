// What a crop job delivers to the caller of the exported crop functions: one
// image turned into the output page in one call (copied, converted between
// pixel layouts, passed through as JPEG, or run through the whole-page crop
// engine), or a gathered job delivered whole when that is possible, else one
// piece per call (image by image, or through the strip-wise crop engine).
//
// The only crop option that reaches these functions is the fixed target size
// (AutoCrop bit value 4, target OutImage.ImageWidth x OutImage.ImageHeight).
// Output buffers they (or the engines) allocate come from the public
// allocator and are returned by the caller with FreeMemory; a buffer the
// caller passes in pDes[0] is used directly and must hold the whole output.
// pExtra is an optional caller block whose first 32-bit word becomes 0 after
// a successful output.
#pragma once

#include "tlimagelib.h"

// Turns the image pSrc (raw lines described by pNi, or a JFIF stream of
// ulSrcJFIFSize bytes when InImage.ScanMode has bit value 128) into the
// output page in *pDes. Writes the output size into OutImage.ImageWidth and
// OutImage.ImageHeight and sets bit value 128 of OutImage.OutMode for JPEG
// output (its size in *pulDesJFIFSize). The continuous-scan request data are
// only checked. Returns the message code; the status through pStatus.
long jpgPTJpegCrop(long lDoSetLongPage, long lIsContScan, long lDoDirectJpegOutput, void* pSrc,
                   unsigned long ulSrcJFIFSize, void* pSrcRequest, unsigned long ulSrcRequestJFIFSize,
                   long lSrcRequestLines, void** pDes, unsigned long* pulDesJFIFSize, NIDATA* pNi,
                   void* pExtra, long* pStatus);

// Delivers the gathered job of pNi->PTJPGImageId: status 0 with the page
// (or its last piece), -1036 with a piece when more follow (call again).
// *plDesStripHeight receives the lines delivered; pNi takes the job's input
// description and the output's size. A job gathered again under a new id
// leaves that id in pNi->PTJPGImageId.
long jpgPTJpegCropStrip(long lDoSetLongPage, long lIsContScan, void* pSrcRequest,
                        unsigned long ulSrcRequestJFIFSize, long lSrcRequestLines, void** pDes,
                        unsigned long* pulDesJFIFSize, long* plDesStripHeight, NIDATA* pNi, void* pExtra,
                        long* pStatus);

// The JPEG output the record asks for, as the exported crop functions read
// it: 8 bits with grey compression 2, or 24 and 32 bits with colour
// compression 2; the quality byte of that output into *pbyQuality (0 for
// raw output).
bool jpgPTCropJpegOutput(const NIDATA* pNi, unsigned char* pbyQuality);

// The channel sequence of the record's raw pixels: 0 for 8 bits, else from
// the layout bits of InImage.ScanMode (8: R,G,B,X; 16: X,R,G,B; else R,G,B).
long jpgPTCropChannelSeq(const NIDATA* pNi);
