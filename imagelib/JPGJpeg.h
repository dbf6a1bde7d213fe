// The library's result codes behind the own codec, and the process-wide
// switch that stops the use of libjpeg-turbo.
#pragma once

#include "tlimagelib.h"

// Turns an own-codec result (JPGCommon.h) into the library's message code and
// stores the status code through pStatus when it is not null.
long jpgGetPTMessage(long lResult, long* pStatus);

// Returns 1 while libjpeg-turbo may be used, 0 once it was switched off.
// A non-zero disable switches it off for the rest of the process (logged
// once); nothing switches it on again.
long jpgDoRunLibJPEG(long disable);

// 0: the own decoder's header reader takes its usual path.
long jpgDoRunIntelJpeg();

// Run and stop hooks of the encode, decode and crop entry points and of the
// library's start and stop; they do nothing.
void jpgEncoderRun();
void jpgDecoderRun();
void jpgEncoderStop();
void jpgDecoderStop();

// ---------------------------------------------------------------------------
// libjpeg-turbo bridge. libjpeg-turbo is not linked: InitializeLib loads
// "libjpeg-turbo.so" from the library's own folder and looks up 18 functions
// of the libjpeg 6.2 interface. The bridge drives them per image id (ids 1 to
// 8; they come from the own codec's id slots, which both codecs share): an
// encoder initialised, fed lines and finished into memory, a decoder
// initialised on a JPEG in memory, read in strips and finished.
//
// Every operation returns the library's message code and stores the status
// code through pStatus when it is not null. A failure resets the id and
// leaves 0 in the caller's id byte, so that the caller can go on with the own
// codec. A libjpeg error ends the libjpeg call at once (its error hook jumps
// back into the bridge operation, which then fails); a libjpeg warning only
// leaves its status (-1007) for the operation to report.
// ---------------------------------------------------------------------------

// 1 while libjpeg-turbo is loaded, else 0.
long jpgPTIsLibJPEGLoaded();

// Loads the libjpeg-turbo file at path unless one is loaded or path is null;
// a file without one of the 18 functions is unloaded again. Returns 0 and
// stores 0 always: jpgPTIsLibJPEGLoaded tells whether it worked. Runs only
// from the library's start.
long jpgLibJPEGLoadLibrary(const char* path, long* pStatus);

// Unloads libjpeg-turbo (when loaded) and clears the 18 functions.
void jpgLibJPEGFreeLibrary();

// Writes "libjpeg.so.62" into buf when it fits (size 14 or more) and returns
// 1; else 0 with buf empty (when buf can take that).
long jpgLibJPEGGetLibraryFileName(char* buf, long size);

// Quality byte of the encoders: bits 0-3 the level q (IJG quality q x 78 / 15
// + 20), bits 4-6 the sampling code (0 luma 2x1, 1 luma 1x1, 2 luma 1x2, 3
// luma 2x2, 4-7 refused).
// The IJG quality of a quality byte.
long jpgQualityOfByte(unsigned char byQuality);
// The sampling value of a quality byte: 0x20, 0x00, 0x10 or 0x30 for the
// codes 0 to 3 (bit 5 doubles the luma horizontally, bit 4 vertically), 255
// for a refused code. The own encoder takes the same values.
long jpgSamplingOfByte(unsigned char byQuality);

// Starts an encoding under a new id in *pbyId (a former id 1 to 8 there is
// reset first): lChannelSeq 0 (grey, 8 bits) or 1 to 5 (24 or 32 bits; a
// 24-bit image takes the 3-byte layouts 1 and 3 only), lWidth and lHeight 1
// or more, resolutions in dots per inch.
long jpgLibJPEGEncoderInitialize(unsigned char* pbyId, unsigned char byQuality, long lChannelSeq,
                                 long lBitsPerPixel, long lWidth, long lHeight, long lResolutionX,
                                 long lResolutionY, long* pStatus);

// Encodes the next lLinesNum lines (lBytesPerLine bytes apart); lines beyond
// the image height are ignored. lLinesNum below 1 writes nothing: (0, 0).
long jpgLibJPEGEncoderWriteStrip(unsigned char* pbyId, const unsigned char* pbyBuffer, long lLinesNum,
                                 long lBytesPerLine, long* pStatus);

// Finishes the encoding: the JPEG goes into *pbyJFIF (a buffer of exactly its
// size from the public allocator when *pbyJFIF is null, returned with
// FreeMemory; a caller's buffer must hold the whole JPEG), its size into
// *pulJFIFBufferSize. Finishing before the last line lowers the height to the
// lines written (status -1007). The id is released in every case.
long jpgLibJPEGEncoderFinish(unsigned char* pbyId, unsigned char** pbyJFIF, unsigned long* pulJFIFBufferSize,
                             long* pStatus);

// Starts a decoding of the JPEG (pbyJFIF, ulJFIFSize; it must stay in place
// until the finish) under a new id in *pbyId, output layout lChannelSeq (0..5;
// a grey JPEG always gets 0, a colour JPEG 1 for 0). The outputs that are
// given receive bits per pixel (8, 24 or 32 by the layout), width, height and
// the resolution in dots per inch (when the JPEG states one).
long jpgLibJPEGDecoderInitialize(unsigned char* pbyId, const unsigned char* pbyJFIF, unsigned long ulJFIFSize,
                                 long lChannelSeq, long* plBitsPerPixel, long* plWidth, long* plHeight,
                                 long* plResolutionX, long* plResolutionY, long* pStatus);

// Decodes the next lLinesNum lines (at most the lines left; 0 or less on the
// first read: the whole image) into *pbyBuffer, lBytesPerLine bytes apart. A
// null *pbyBuffer receives a buffer of lines x lBytesPerLine bytes from the
// public allocator. The id stays in use until the finish.
long jpgLibJPEGDecoderReadStrip(unsigned char* pbyId, unsigned char** pbyBuffer, long lLinesNum,
                                long lBytesPerLine, long* pStatus);

// Finishes and releases the decoding of *pbyId; the byte ends as 0.
long jpgLibJPEGDecoderFinish(unsigned char* pbyId, long* pStatus);

// The description of a JPEG without decoding it (*pbyId 0), or of the
// running decoding of *pbyId (1 to 8).
long jpgLibJPEGDecoderGetImageInfo(unsigned char* pbyId, const unsigned char* pbyJFIF,
                                   unsigned long ulJFIFSize, long* plBitsPerPixel, long* plWidth,
                                   long* plHeight, long* plResolutionX, long* plResolutionY, long* pStatus);

// What the bridge does with an id: 0 nothing, 1 compression, 2 decompression.
int jpgLibJPEGCoderType(unsigned char byId);
// Lines the bridge has written or read so far under byId.
long jpgLibJPEGLinesDone(unsigned char byId);

// Points the running decoding of *pbyId at another copy of its JPEG (a
// caller may pass the same JPEG from another buffer on each strip): the read
// position moves along. -4005 (status -1015) when *pbyId runs no decoding or
// the size differs, which also releases the id (the byte becomes 0).
long jpgLibJPEGDecoderSetSource(unsigned char* pbyId, const unsigned char* pbyJFIF, unsigned long ulJFIFSize,
                                long* pStatus);

// The hooks installed in every libjpeg error manager of the bridge: the
// error exit (records the codes and jumps back into the bridge operation,
// never returns to libjpeg), the warning hook (records a warning's status)
// and the message output (prints nothing).
struct jpeg_common_struct;
void jpgLibJPEGError_Exit(jpeg_common_struct* cinfo);
void jpgLibJPEGError_Warning(jpeg_common_struct* cinfo, int msgLevel);
void jpgLibJPEGError_Message(jpeg_common_struct* cinfo);

// Resets the bridge's and the own codec's state of the id in *pbyImageId, or
// of every id when all is not 0; *pbyImageId (when given) becomes 0. Always 0.
long jpgReset(unsigned char* pbyImageId, long all);

// Releases the image of *pbyImageId and assigns a new id there (0 on
// failure). Returns the message code.
long jpgAssign(unsigned char* pbyImageId, long* pStatus);

// ---------------------------------------------------------------------------
// Own-codec operations of the exported encode and decode functions. Each
// returns the message code and stores the status code through its last
// argument when it is not null.
// ---------------------------------------------------------------------------

// Encodes a whole image (lWidth x lHeight pixels of lBitsPerPixel, lines
// lBytesPerLine bytes apart) into one JFIF in *ppJFIF; a null *ppJFIF
// receives a buffer of the JFIF size plus 4,000,000 bytes from the public
// allocator (returned with FreeMemory), a caller's buffer must hold the JFIF.
long jpgEncoder(const void* pImage, void** ppJFIF, long lCompactMode, unsigned char byQuality,
                long lBitsPerPixel, long lChannelSeq, long lWidth, long lHeight, long lBytesPerLine,
                long lXResolution, long lYResolution, unsigned long* pulJFIFSize, long* pStatus);

// Decodes lines lPosY to lPosY + lStripLines - 1 (whole image for 0) of the
// JPEG into *ppImage (a null *ppImage receives a buffer of stride x lines from
// the public allocator). lPosY 0 opens the JPEG under a new id in
// *pbyImageId; later strips continue under that id, which is released by the
// strip that reaches the last line and by any failure.
long jpgDecoder(unsigned char* pbyImageId, const void* pJFIF, void** ppImage, unsigned long ulJFIFSize,
                long lPosY, long lStripLines, long lRGBChannelSeq, long* plBitsPerPixel, long* plWidth,
                long* plHeight, long* plBytesPerLine, long* plXResolution, long* plYResolution,
                long* pStatus);

// The description of a JPEG by the own codec's parser; every output may be
// null.
long jpgGetJFIFImageInfo(const void* pJFIF, unsigned long ulJFIFSize, long* plBitsPerPixel, long* plWidth,
                         long* plHeight, long* plXResolution, long* plYResolution, long* plMCUCount,
                         long* plStripCount, long* plStripMCUCount, long* plMCUWidth, long* plMCUHeight,
                         long* pStatus);

// Writes the JFIF of pJFIFSrc with an EXIF segment holding pInfo's texts
// into *pJFIFDst, which holds ulJFIFCapacityDst bytes (it may be the source).
// A null *pJFIFDst receives a buffer of ulJFIFSizeSrc + 4,000,000 bytes from
// the public allocator (capacity ignored), which a failure returns again.
long jpgWriteEXIFImageInfo(const void* pJFIFSrc, unsigned long ulJFIFSizeSrc, void** pJFIFDst,
                           unsigned long ulJFIFCapacityDst, unsigned long* pulJFIFSizeDst,
                           const EXIFIMAGEINFO* pInfo, long* pStatus);

// Reads the EXIF texts of the JFIF into *pInfo: both fields zero-filled, then
// each receives its text (at most 256 characters).
long jpgReadEXIFImageInfo(const void* pJFIF, unsigned long ulJFIFSize, EXIFIMAGEINFO* pInfo, long* pStatus);
