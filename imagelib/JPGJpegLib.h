// Image ids of the own codec: 64 process-wide slots, each naming the codec
// state of one image between calls. The libjpeg-turbo bridge takes its ids
// from the same slots. The JPEG threads of several scan jobs take and release
// ids at once: taking a slot and releasing one are atomic with respect to each
// other, so two images never receive the same id. The work on one image id is
// confined to the thread that owns it.
#pragma once

#include "JPGCommon.h"
#include "tlimagelib.h"

// Releases the image of *pnJPGImageId and sets *pnJPGImageId to 0. Releasing
// frees the id's codec state. -1 releases every image (the library's start
// and stop do this, while no JPEG work runs). Ids outside 1..64 release
// nothing. Returns 1 (also for a null pointer, which is only logged).
long PTJPGResetJpeg(int* pnJPGImageId);

// Releases the caller's current image, then takes the lowest free id into
// *pnJPGImageId. 1; -2 for a null pointer; -8 when no id came free within
// 1000 passes (*pnJPGImageId is then 0).
long jpgAssignImageId(int* pnJPGImageId);

// The codec-state slot of an assigned image id, for the thread that owns the
// id: null when nId is outside 1..64 or not assigned. The owner stores its
// state there (a state it created with jpgCreateCodecState); a release
// destroys it.
JPGCodecState** jpgStateSlot(int nId);

// The codec state of an assigned image id; null when there is none.
JPGCodecState* jpgGetCodecState(int nId);

// ---------------------------------------------------------------------------
// Own encoder: set-up, band encoding, copy-out of the finished JFIF, and the
// EXIF insert. Results are codec message codes (JPGCommon.h). A failure after
// the argument checks releases the image id (the caller's variable is then 0).
// ---------------------------------------------------------------------------

// Starts an encoding under a new id in *pnJPGImageId. lJpgSampling 0x00, 0x10,
// 0x20 or 0x30 (luminance H = 1 + bit 5, V = 1 + bit 4; ignored for grey),
// lQuality 0..100, bitsPerPixel 8, 24 or 32, channelSeq 0..5, width 1..65535,
// height 0..65535 (0 is taken as 65535). 1, -2, -4, -8, -9.
long PTJPGJpegEncoder(int* pnJPGImageId, long lCompactMode, long lJpgSampling, long lQuality,
                      long bitsPerPixel, long channelSeq, long width, long height, long xResolution,
                      long yResolution);

// Encodes lines lPosY to lPosY + lLinesNum - 1 (cut at the image height); line
// i of the band is at pBuffer + i x lBytesPerLine. Bands come in order from the
// top: lPosY must be the line after the previous band, and every band that does
// not reach the last line holds a multiple of 16 lines. After the band that
// reaches the last line the finished JFIF waits under the id and *pulJFIFSize
// is its size (0 before). 1, -2, -4, -6, -9.
long PTJPGWriteStrip(int* pnJPGImageId, const u8* pBuffer, long lPosY, long lLinesNum, long lBytesPerLine,
                     unsigned long* pulJFIFSize);

// PTJPGWriteStrip for the whole image.
long PTJPGWriteImage(int* pnJPGImageId, const u8* pBuffer, long lBytesPerLine, unsigned long* pulJFIFSize);

// PTJPGJpegEncoder and PTJPGWriteImage in one call; the finished JFIF waits
// under the id for PTJPGReadJFIF.
long PTJPGJpegEncoderImage(int* pnJPGImageId, const u8* pBuffer, long lCompactMode, long lJpgSampling,
                           long lQuality, long bitsPerPixel, long channelSeq, long width, long height,
                           long lBytesPerLine, long xResolution, long yResolution,
                           unsigned long* pulJFIFSize);

// Copies the finished JFIF of the id into pJFIF (capacity ulJFIFSize) and
// releases the id, also when the copy fails. 1; -2 (null pointer, buffer too
// small); -6 (no finished JFIF under the id).
long PTJPGReadJFIF(int* pnJPGImageId, u8* pJFIF, unsigned long ulJFIFSize);

// Writes the JFIF of pJFIFSrc into pJFIFDst (capacity ulJFIFCapacityDst; it
// may be the source) with a new EXIF APP1 segment after the first APP0 or
// APP14 segment (after SOI without one); the first Exif APP1 segment after that
// point is replaced, every other segment kept. With a null pEXIFImageInfo the
// source is copied unchanged. *pulJFIFSizeDst receives the size written. 1; -2
// (null argument, destination too small: nothing written); -9; -302 (no SOI, or
// a header segment running past the data).
long PTJPGWriteEXIFImageInfo(EXIFIMAGEINFO* pEXIFImageInfo, const u8* pJFIFSrc, long ulJFIFSizeSrc,
                             u8* pJFIFDst, unsigned long ulJFIFCapacityDst, unsigned long* pulJFIFSizeDst);

// ---- Decoding: loading a JPEG, its frame information, band decoding, EXIF texts ----------
//
// A JPEG is loaded under a new image id with PTJPGWriteJFIF and decoded band
// after band from the top with PTJPGJpegDecoderStrip; the band that reaches
// the last line, and any failure, releases the id.


// Parses the JPEG (pJFIF, ulJFIFSize bytes) and reports its frame through the
// outputs that are not null: bits per pixel (8 x components), width, height,
// resolutions, MCU count, chunk (restart interval) count, restart interval in
// MCUs, MCU width and height. Unless nDoReadInfoOnly, the parsed image is
// kept under a new id in *pnJPGImageId (the caller's former image released);
// with it, no id is touched and pnJPGImageId may be null. A failure without
// nDoReadInfoOnly releases the caller's id. 1, -2, -4, -8, -9, -302.
long PTJPGWriteJFIF(int* pnJPGImageId, const u8* pJFIF, long ulJFIFSize, long nDoReadInfoOnly,
                    long* bitsPerPixel, long* width, long* height, long* xResolution, long* yResolution,
                    long* lMCUCount, long* lStripCount, long* lStripMCUCount, long* lMCUWidth,
                    long* lMCUHeight);

// The same frame information for the image loaded under *pnJPGImageId; the
// id stays in use. bitsPerPixel, width and height are required. 1; -2 null id
// pointer or required output, or no image under the id; -6 an id below 1.
long PTJPGGetJFIFInfo(int* pnJPGImageId, long* bitsPerPixel, long* width, long* height, long* xResolution,
                      long* yResolution, long* lMCUCount, long* lStripCount, long* lStripMCUCount,
                      long* lMCUWidth, long* lMCUHeight);

// Decodes image lines lPosY to lPosY + lLinesNum - 1 (cut at the image
// height) of the image under *pnJPGImageId into pBuffer, line lPosY + i at
// pBuffer + i x lBytesPerLine, as lImgBitsPerPixel (8, 24 or 32) pixels of
// the channel-sequence layout lImgChannelSeq (0..5; a colour image takes a
// code outside 1..5 as 1). A grey image goes to 8 bits, a colour image to 24
// or 32 bits; a 32-bit pixel's fourth byte is written 0. Bands come in order
// from the top, each where the previous one ended, and hold a multiple of 16
// lines unless they reach the last line; only the band's lines and the
// image's width are written. The band that reaches the last line, and any
// failure, releases the id (*pnJPGImageId becomes 0).
// 1; -2 bad arguments or a band out of order; -4 an output the image cannot
// take; -6 no loaded image under the id; -301 damaged or missing data.
long PTJPGJpegDecoderStrip(int* pnJPGImageId, u8* pBuffer, long lImgBitsPerPixel, long lImgChannelSeq,
                           long lPosY, long lLinesNum, long lBytesPerLine);

// The whole image in one band.
long PTJPGJpegDecoder(int* pnJPGImageId, u8* pBuffer, long lImgBitsPerPixel, long lImgChannelSeq,
                      long lBytesPerLine);

// Reads the Software and Artist texts of the JPEG's Exif APP1 segment (the
// first APP1 before the scan) into *pEXIFImageInfo; a field is zero-filled
// and receives at most 256 characters. Without such a segment, or with
// another APP1, *pEXIFImageInfo stays as it was. 1; -2 a null argument or
// size 0; -302 no SOI, or an entry or text outside the segment.
long PTJPGReadEXIFImageInfo(EXIFIMAGEINFO* pEXIFImageInfo, const u8* pJFIF, long ulJFIFSize);
