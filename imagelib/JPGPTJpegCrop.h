// The crop engines: a scanned page, raw or JPEG, cut to the detected
// document or brought to a fixed size around its centre column, delivered as
// raw lines or as one JPEG file built from 128-line strips joined by the JFIF
// strip assembler. Neither the decoded page nor the encoder input is ever
// held whole: the input is read and the output encoded 128 lines at a time.
//
// The building blocks below serve the whole-page engine JPGVUDezeCrop and the
// strip-wise engine, which share the detection, the output geometry, the pad
// colour, the chunk encoding and the JFIF assembly. Each call picks one codec
// (libjpeg-turbo while it is loaded and not switched off, else the own codec)
// for all its work, so that every strip of a page carries the same tables.
#pragma once

#include "JPGCommon.h"
#include "JPGEncoder.h"

// Lines of one input strip and of one encoded chunk.
constexpr long JPG_CROP_STRIP_LINES = 128;
// Largest JPEG output of the engines.
constexpr long JPG_CROP_MAX_JPEG_WIDTH = 65535;
constexpr long JPG_CROP_MAX_JPEG_HEIGHT = 65520;

// ---- Quality byte of the JPEG output ----------------------------------------

struct JPGCropQuality {
    unsigned long ulQualityByte; // as given; libjpeg-turbo decodes it itself
    long lOwnQuality;            // the own encoder's quality: level (bits 0-3) x 5 + 25
    JPGLumaSampling sampling;    // from bits 4-6
    long lLineMultiple;          // 16 for luma 2 x 2, else 8; 1 without JPEG output
};

// Decodes lQuality. false for a refused sampling code (bits 4-6 of 4 or more)
// with JPEG output; without JPEG output the sampling is not looked at.
bool jpgCropQuality(long lQuality, bool bJpegOutput, JPGCropQuality* pQuality);

// ---- Crop range and output geometry -----------------------------------------

struct JPGCropGeometry {
    long lTop;       // first page line of the content
    long lBottom;    // one past its last line
    long lLeft;      // first page column
    long lRight;     // one past its last column
    long lPadLeft;   // pad pixels in front of the content on each output line
    long lOutWidth;  // output size; the content keeps its lines from the top,
    long lOutHeight; // lines below it are pad
};

// The whole page, no pad.
void jpgCropWholePage(JPGCropGeometry* pGeometry, long lWidth, long lHeight);
// Brings a range (set in pGeometry) to lTargetWidth x lTargetHeight: a
// narrower target keeps the middle columns (an odd difference drops the
// extra column on the right), a wider one centres the content between pad; a
// shorter target cuts at the bottom, a taller one pads there.
void jpgCropFixedSize(JPGCropGeometry* pGeometry, long lTargetWidth, long lTargetHeight);

// ---- Pad colour -------------------------------------------------------------

// The grey pad level of a pad colour (red, green, blue): trunc(0.299 R +
// 0.587 G + 0.114 B + 0.5), low 8 bits.
u8 jpgCropGreyPadLevel(const long* plPad);
// Fills lWidth pixels of lBytesPerPixel bytes with the pad colour: red,
// green and blue at pOffsets[0..2], 0 in a fourth byte; one-byte pixels get
// the grey pad level.
void jpgCropFillPad(u8* pLine, long lWidth, long lBytesPerPixel, const unsigned* pOffsets, const long* plPad);

// ---- Decoding a JPEG page ---------------------------------------------------

// One open JPEG: grey decodes to 8 bits, colour to 24 bits R, G, B.
struct JPGCropDecoder {
    bool bLibJpeg;
    u8 byLibId; // libjpeg-turbo bridge id (0: none)
    int nOwnId; // own codec id (0: none)
    long lBits; // bits per pixel of the decoded lines: 8 or 24
    long lWidth;
    long lHeight;
    long lXResolution;
    long lYResolution;
    long lNextLine; // next line the decoder delivers
};

// Opens the stream. Resolutions the stream does not give are taken from
// lXResolution and lYResolution. Message code; the status through pStatus.
long jpgCropDecoderOpen(JPGCropDecoder* pDecoder, bool bLibJpeg, const u8* pStream, unsigned long ulSize,
                        long lXResolution, long lYResolution, long* pStatus);
// Decodes the next lLines lines (a multiple of 16 unless they reach the last
// line; lines past the last are not written) into pBuffer, lStride apart.
long jpgCropDecoderRead(JPGCropDecoder* pDecoder, u8* pBuffer, long lLines, long lStride, long* pStatus);
// Finishes and resets whatever the decoder holds; its ids are free after it.
void jpgCropDecoderClose(JPGCropDecoder* pDecoder);

// ---- Page lines in order ----------------------------------------------------

// A window of consecutive page lines: the raw page itself, or decoded strips
// of 128 lines (the last up to the read limit, rounded up to 16) held in a
// buffer of lBufferLines lines.
struct JPGCropLines {
    const u8* pRaw;           // raw page (null for JPEG)
    JPGCropDecoder* pDecoder; // JPEG page
    u8* pBuffer;              // JPEG: the held lines from buffer line 0
    long lBufferLines;        // at least 2 x 128 + 16
    long lStride;
    long lHeight;
    long lFirst; // page line of buffer line 0
    long lCount; // lines held
};

// Makes page lines lY to lY + lLines - 1 available and points *ppLine at line
// lY (the next lines follow at lStride). Requests go down the page; lines
// above lY are let go; no strip is read past lLimit (rounded up to 16).
long jpgCropLinesFetch(JPGCropLines* pLines, long lY, long lLines, long lLimit, const u8** ppLine,
                       long* pStatus);

// ---- Detection of the document ----------------------------------------------

// The counts of one page: strips are added from the top, in order; a strip
// may come from any buffer.
struct JPGCropDetector {
    int* pCounts; // guards, column counts, guards, line counts, guards, backing row, guards
    int* pColumns;
    int* pLines;
    int* pBacking;
    long lHalfWindow; // also the line distance of the vertical comparison
    double dFactor;   // threshold factor of the resolution
    long lBytesPerPixel;
    long lChannelSeq;
    long lWidth;
    long lHeight;
    long lXResolution;
    long lYResolution;
};

// Allocates and zeroes the counts of a page; the half-window, line distance
// and threshold factor follow the Y resolution (below 151 dpi 1 and 0.8,
// below 401 dpi 3 and 2.4, else 5 and 4.0).
long jpgCropDetectorStart(JPGCropDetector* pDetector, long lBytesPerPixel, long lChannelSeq, long lWidth,
                          long lHeight, long lXResolution, long lYResolution, long* pStatus);
// Counts the lLines lines at pStrip (lStride apart), page lines lStartLine on.
long jpgCropDetectorAdd(JPGCropDetector* pDetector, const u8* pStrip, long lStride, long lStartLine,
                        long lLines, long* pStatus);
// The crop range from the counts (the whole range in a direction where the
// document is shorter than an inch) into pGeometry, without pad.
long jpgCropDetectorFinish(JPGCropDetector* pDetector, JPGCropGeometry* pGeometry, long* pStatus);
// Frees the counts; a detector never started is ignored.
void jpgCropDetectorFree(JPGCropDetector* pDetector);

// The detection over one page read through pLines in strips of 128 lines.
long jpgCropDetect(JPGCropLines* pLines, long lBytesPerPixel, long lChannelSeq, long lWidth, long lHeight,
                   long lXResolution, long lYResolution, JPGCropGeometry* pGeometry, long* pStatus);

// ---- Pixels -------------------------------------------------------------------

// Copies lCount pixels from pIn (lInBytes bytes each, red, green and blue at
// pInOffsets) to pOut: byte for byte when both have one byte per pixel or the
// same bytes and channel sequence, else red, green and blue to pOutOffsets
// with the rest of each output pixel 0.
void jpgCropConvertPixels(const u8* pIn, long lInBytes, long lInSeq, const unsigned* pInOffsets, u8* pOut,
                          long lOutBytes, long lOutSeq, const unsigned* pOutOffsets, long lCount);

// ---- Chunk encoding and JFIF assembly ---------------------------------------

// The JPEG output of one call: 128-line chunks encoded one by one into the
// chunk buffer and appended to the strip assembler, whose file is the output
// buffer *ppOut.
struct JPGCropEncoder {
    bool bLibJpeg;
    JPGCropQuality quality;
    long lXResolution;
    long lYResolution;
    u8* pChunk;          // the encoded chunk (internal allocator)
    long lChunkCapacity; // grown when a chunk is larger
    void** ppOut;        // the output buffer
    bool bOwnsOutput;    // allocated here (public allocator): grown when full, freed on failure
    PTJPGJFIF jfif;
};

// Prepares the output of lOutWidth x lOutHeight pixels of lBytesPerPixel
// bytes: the output buffer (*ppOut, or a new one when it is null), the chunk
// buffer and the assembler record (restart interval of one 128-line chunk
// when the output is taller).
long jpgCropEncoderStart(JPGCropEncoder* pEncoder, bool bLibJpeg, const JPGCropQuality* pQuality,
                         long lOutWidth, long lOutHeight, long lBytesPerPixel, long lXResolution,
                         long lYResolution, void** ppOut, long* pStatus);
// Encodes lLines lines of lWidth pixels (lBits 8 or 24 with lChannelSeq 0 or
// 1, or the other layouts both encoders take) as one chunk and appends it.
long jpgCropEncodeChunk(JPGCropEncoder* pEncoder, const u8* pLines, long lStride, long lBits,
                        long lChannelSeq, long lWidth, long lLines, long* pStatus);
// Writes the header: the file starts at *ppOut, *pulSize bytes.
long jpgCropEncoderFinish(JPGCropEncoder* pEncoder, unsigned long* pulSize, long* pStatus);
// Frees the chunk buffer and the record; with bFailed also an output buffer
// allocated here (*ppOut becomes null).
void jpgCropEncoderFree(JPGCropEncoder* pEncoder, bool bFailed);

// ---- The whole-page crop engine ---------------------------------------------

// Turns one page into the output page (see the unit comment). pDes[0] is the
// output buffer (allocated with the public allocator when null; the caller
// returns it with FreeMemory). Writes the output width and height, the JPEG
// size (0 for raw output) and the raw output stride (0 for JPEG output) and
// the detail status; returns the message code.
long JPGVUDezeCrop(long lNumThreads, long lDoCrop, long lDoFixedSizeCrop, long lDoInputJpeg, void* pSrc,
                   unsigned long ulJpegSizeSrc, long lBitsPerPixel, long lChannelSeq, long lSrcWidth,
                   long lSrcHeight, long lSrcBytesPerLine, long lXResolution, long lYResolution,
                   long lDoOutputJpeg, long lQuality, void** pDes, unsigned long* pulJpegSizeDes,
                   long lDesRGBChannelSeq, long* plDesImagePadVal, long* plDesWidth, long* plDesHeight,
                   long* plDesBytesPerLine, long* pStatus);

// ---- The strip-wise crop engine ---------------------------------------------

struct JPGCrop;

// Delivers the page a crop job gathered (JPGPTCropJob.h) one output strip
// per call. The first call settles the crop range and the output geometry of
// the whole page and keeps them in the job record; every call then delivers
// the next strip (raw lines, or one JPEG of at most 64,000 lines) from the
// job's position and moves it on. A strip never crosses an image of the job;
// lDesStripHeight asks for its lines (JPEG output: 1 to 65,520, others mean
// 65,520; raw output: 0 is the rest of the current image). pDes[0] receives
// the strip (allocated with the public allocator when null). Writes the
// strip's lines, the output width and the page's output height, the JPEG
// size (0 for raw output) and the raw output stride (0 for JPEG output); the
// status is -1036 while strips follow, 0 with the last one (and for a call
// after it, which delivers no lines). A failure leaves the position where it
// was, so that the same strip can be asked for again.
long JPGVUDezeCropStrip(long lNumThreads, long lDoCrop, long lDoFixedSizeCrop, long lDoInputJpeg,
                        JPGCrop* pJPGCrop, long lDoOutputJpeg, long lDesStripHeight, long lQuality,
                        void** pDes, unsigned long* pulJpegSizeDes, long lDesRGBChannelSeq,
                        long* plDesImagePadVal, long* plDesStripHeight, long* plDesWidth, long* plDesHeight,
                        long* plDesBytesPerLine, long* pStatus);
