// Crop jobs: a page that arrives in strips is gathered under one of eight
// image ids, so that it can later be delivered whole, strip-wise or cut to a
// fixed size (JPGPTCropOutput.h). A job keeps a list of images; an image is
// one buffer, either raw lines or one JFIF stream joined from JPEG strips,
// each strip one restart interval. Raw strips stay raw while the page is
// short; from 32 inches of page length on (or from the start in compact
// mode) they are encoded into JPEG strips of a fixed number of lines, so that
// a long page is never held raw. JPEG strips that come from outside are
// joined without decoding.
//
// Ownership: the records, images and buffers come from the internal
// allocator and belong to the job until it is reset. Ids are taken and
// released atomically; the work on one job is confined to the thread that
// holds its id.
#pragma once

#include <cstdint>

#include "JPGCommon.h"

// Crop-job ids 1 to JPG_CROP_MAX_JOB_ID are handed out; record 0 exists and
// is reset with the others but is never assigned.
constexpr int JPG_CROP_MAX_JOB_ID = 8;
constexpr int JPG_CROP_RECORDS = JPG_CROP_MAX_JOB_ID + 1;
// An image holds fewer lines than this (the JPEG frame's height is 16-bit).
constexpr long JPG_CROP_IMAGE_LINE_LIMIT = 65521;
// The page length in inches from which raw strips are held as JPEG strips.
constexpr double JPG_CROP_JPEG_PAGE_INCHES = 32.0;
// Spare bytes behind the used capacity of every image buffer.
constexpr long JPG_CROP_IMAGE_SPARE = 1024;
// The quality byte of the strips a job encodes for raw output: level 14,
// no chroma subsampling.
constexpr unsigned char JPG_CROP_RAW_OUT_QUALITY = 30;

// One image of a job (a list node).
struct JPGCropImage {
    i32 nStripNum;             // JPEG strips joined into this image (0 for raw images)
    i32 nClosed;               // 1: no further strip may be joined
    u8* pMemory;               // the data; JPG_CROP_IMAGE_SPARE bytes larger than nMemorySize
    i32 nMemorySize;           // capacity in bytes
    i32 nImageSize;            // bytes used
    i32 nLines;                // lines held
    i32 nFirstStripLines;      // lines of the first strip
    i32 nSofHeightPos;         // JPEG: position of the frame's 16-bit height field in pMemory
    JPGCropImage* pNext;       // next image of the list
    std::uint64_t ulCodingKey; // JPEG: digest of the coding tables and frame of its strips
};

// One crop job.
struct JPGCrop {
    JPGCropImage* pFirst; // first image (null when empty)
    i32 nIsJpeg;          // 1: the images hold JPEG strips; 0: raw lines
    i32 nDirectJpegOut;   // 1: the stored JPEG may be handed out unchanged
    i32 nChannels;        // bytes per stored pixel: 1, 3 or 4
    i32 nDepth;           // bits per channel: 8
    i32 nChannelSeq;      // channel-sequence code of the stored pixels
    i32 nResolutionX;     // dots per inch
    i32 nResolutionY;
    i32 nImageWidth;     // pixels per line
    i32 nImageHeight;    // lines gathered so far, over all images
    i32 nImageWidthStep; // stride of the stored raw lines (JPEG jobs: packed line bytes)
    i32 nImageStripNum;  // images in the list
    // The output window kept between output calls; right and bottom exclusive.
    i32 nCropTop;
    i32 nCropLeft;
    i32 nCropRight;
    i32 nCropBottom;
    i32 nPadLeft;       // pad pixels in front of the content on each output line
    i32 nContentRight;  // nPadLeft + content width
    i32 nContentHeight; // content lines of the output
    // Geometry of the output being delivered piece by piece.
    i32 nOutWidth;
    i32 nOutHeight;
    i32 nOutWidthStep;
    i32 nNowPosOfImage; // lines of the gathered page already consumed by the output
    i32 nNowPosOfPage;  // output lines the strip-wise engine has delivered
    u8* pPendingLines;  // raw lines waiting to be encoded as one JPEG strip (null: none)
    i32 nPendingLines;  // lines waiting there
    i32 nMaxStripLines; // lines of one encoded strip
    // The pending lines' own layout (a JPEG job's record describes its JPEG
    // strips, which are 8 or 24 bits whatever the raw strips were).
    i32 nPendingBits;
    i32 nPendingChannelSeq;
    i32 nPendingWidthStep; // packed: the lines' own bytes, no padding
};

// The record of a job id (0 to 8); null for larger ids. The thread that
// holds the id works on it.
JPGCrop* jpgPTCropRecord(unsigned char byId);
// 1 while the id is assigned.
int jpgPTIdInUse(unsigned char byId);

// Every function returns the message code and stores the status code through
// pStatus when it is not null.

// Resets the caller's current job, then gives it a free id (1 to 8) in
// *pbyJPGImageId. -4000/-1015 when none came free within 1000 passes.
long jpgPTAssignedImageId(unsigned char* pbyJPGImageId, long* pStatus);

// all non-zero: resets all nine records (pbyJPGImageId may be null); else
// the record of the id in *pbyJPGImageId (nothing for a null pointer, id 0 or
// an id above 8). A reset frees everything the job holds and releases the
// id. The id byte (when given) becomes 0.
void jpgPTReset(unsigned char* pbyJPGImageId, long all);

// A new image of nImageSize bytes linked into the list of job byJPGImageId in
// front of pImage (null: at the end). Null for an id above 8, a size below 1
// or a failed allocation.
JPGCropImage* jpgPTCreateImage(unsigned char byJPGImageId, long nImageSize, JPGCropImage* pImage);

// 1 when pImage can take nAddSize more bytes (grown when needed; nAddSize 0
// compacts the capacity to the used size), 0 otherwise.
long jpgPTDoJpegResize(JPGCropImage* pImage, long nAddSize);

// Adds one strip to the job *pbyId: a JFIF stream of ulSrcJFIFSize bytes
// (lIsJpeg; the geometry arguments are then ignored), or lHeight raw lines of
// lWidth pixels of lBitsPerPixel bits (8, 24, 32) in the layout lChannelSeq,
// lWidthStep bytes apart. lIsJpegOut and byJpegQuality describe the output
// the job will deliver; lIsRearSide names the job in log lines. On return
// *pbyId holds the job's id: a new one after the job was turned into JPEG
// strips, 0 after a failure that reset the job.
long jpgPTSetInput(unsigned char* pbyId, long lIsRearSide, long lIsJpeg, long lDoDirectJpegOut,
                   long lIsCompactMode, long lIsJpegOut, unsigned char byJpegQuality, const void* pSrc,
                   unsigned long ulSrcJFIFSize, long lBitsPerPixel, long lChannelSeq, long lWidth,
                   long lHeight, long lWidthStep, long lResolutionX, long lResolutionY, long* pStatus);

// Encodes and adds the lines still pending; called once after the last
// strip, before the output is asked for.
long jpgPTFinishInput(unsigned char* pbyId, long lIsRearSide, long lIsJpegOut, unsigned char byJpegQuality,
                      long* pStatus);

// Lines of one strip the job encodes itself for lWidth pixels: the most
// whole MCU rows (16 lines for a colour quality byte that doubles the luma
// vertically, else 8) whose 8 x 8 blocks stay below 65,536 and which an image
// can hold.
long jpgPTMaxStripLines(long lWidth, long lBitsPerPixel, unsigned char byQuality);
