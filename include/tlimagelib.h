/*
 * Exported C interface of the image library (JPEG codec, JFIF/EXIF, strip
 * assembly, crop) and its result codes.
 *
 * Every image operation reports two codes: a message code as its result and a
 * detail status code through its status pointer (when that is not null).
 * Buffers the library hands out are returned with FreeMemory.
 */
#ifndef TLDRV_TLIMAGELIB_H
#define TLDRV_TLIMAGELIB_H

#include <stddef.h>

#include "tldrv_export.h"

/* Message codes: the result of every encode, decode, crop and EXIF function. */
enum PTMessageCode {
    PT_MSG_OK = 0,              /* success; the status may still carry a warning */
    PT_MSG_FAILURE = -4000,     /* illegal image id or id pointer, no free id, empty result,
                                   an own-codec failure without a class of its own */
    PT_MSG_NO_MEMORY = -4001,   /* a buffer cannot be allocated */
    PT_MSG_UNSUPPORTED = -4002, /* bit depth, pixel layout, component count or JPEG form
                                   the codecs cannot handle */
    PT_MSG_BAD_VALUE = -4003,   /* null pointer, size or count out of range, bad quality or
                                   sampling code */
    PT_MSG_CRITICAL = -4004,    /* the memory probe failed, or libjpeg-turbo raised the error
                                   class that switches it off for the process */
    PT_MSG_BAD_DATA = -4005,    /* damaged or unreadable JPEG data, wrong calling sequence,
                                   libjpeg-turbo not loaded or failing internally */
    /* -4006 is not used. */
    PT_MSG_BAD_BUFFERS = -4007 /* illegal combination of input and output buffers */
};

/* Status codes: the detail stored through the status pointer. */
enum PTStatusCode {
    PT_STATUS_OK = 0,
    PT_STATUS_UNSUPPORTED_FORMAT = -1006, /* bit depth, pixel layout or channel sequence */
    PT_STATUS_BAD_VALUE = -1007,          /* value out of range, short or damaged JPEG stream,
                                             or a libjpeg-turbo warning */
    PT_STATUS_CROP_UNSUPPORTED = -1008,   /* crop output the own codec does not support */
    PT_STATUS_EMPTY_IMAGE = -1009,        /* the crop jobs' conversion met an empty image */
    PT_STATUS_MEMORY_TEST = -1011,        /* the memory probe failed */
    PT_STATUS_NO_MEMORY = -1012,          /* a buffer cannot be allocated */
    PT_STATUS_NULL_POINTER = -1013,       /* a required pointer is null */
    PT_STATUS_UNSUPPORTED_MODE = -1014,   /* encoder input depth, crop scan mode, or a feature
                                             libjpeg-turbo does not implement */
    PT_STATUS_SEQUENCE = -1015,           /* libjpeg-turbo not loaded, illegal or busy image
                                             id, wrong calling sequence, libjpeg-turbo
                                             internal failure */
    PT_STATUS_BAD_BUFFER = -1018,         /* illegal input or output buffer */
    PT_STATUS_MORE_STRIPS = -1036         /* further output strips follow (with message 0) */
};

/* EXIF texts of a JPEG: Software (EXIF tag 0x131) and Artist (tag 0x13B),
   256 characters each; a text of 256 characters given to the encoder needs
   no terminator. Texts read back keep at most 255 characters and always end
   with a terminator. */
typedef struct EXIFIMAGEINFO {
    char Software[256];
    char Artist[256];
} EXIFIMAGEINFO;

/* Compile-time checks of the record layout, for C and C++. */
#ifdef __cplusplus
#define TL_IMAGELIB_ASSERT(cond, what) static_assert(cond, what)
#else
#define TL_IMAGELIB_ASSERT(cond, what) _Static_assert(cond, what)
#endif

/* NIDATA: the description of one image operation, 269 bytes, packed; every
   field at a fixed byte offset (given in the comments), multi-byte fields
   little-endian. Reserved bytes are zero and carry nothing. The encoder reads
   the input image and the JPEG options; the decoder writes the image
   description; the image id and the strip position carry a strip-wise
   decode (or a crop job) from call to call. */
#pragma pack(push, 1)

typedef struct NIDATA_INIMAGE {
    unsigned char ScanType;       /* 28: paper side, 1 front, 3 rear, 2 alternating by CurPages */
    unsigned char ScanMode;       /* 29: bits 0-6 layout 2 grey, 4 R,G,B, 8 R,G,B,X, 16 X,R,G,B;
                                     bit 7 (128) the input is JPEG */
    unsigned char BitsPerPixel;   /* 30: 8, 24 or 32 */
    unsigned char SamplePerPixel; /* 31: 1, 3 or 4 */
    unsigned short StartX;        /* 32: first column of the area to encode */
    unsigned short StartY;        /* 34: first line of the area to encode */
    unsigned int Pixel;           /* 36: width in pixels */
    unsigned int Line;            /* 40: height in lines (of the whole image when decoding) */
    unsigned short CurPages;      /* 44: page number */
    unsigned char Reserved46[2];  /* 46 */
    unsigned short XRes;          /* 48: horizontal resolution, dots per inch */
    unsigned short YRes;          /* 50: vertical resolution, dots per inch */
    unsigned int BytesPerLine;    /* 52: line stride of the raw image */
    unsigned char Reserved56[8];  /* 56 */
} NIDATA_INIMAGE;

typedef struct NIDATA_GRAY {
    unsigned char PadValue;        /* 110: pad level of a grey output */
    unsigned char Compression;     /* 111: 2 = JPEG output for 8-bit images */
    unsigned char Reserved112[9];  /* 112 */
    unsigned char JPEGQuality;     /* 121: quality byte for 8-bit images */
    unsigned char Reserved122[17]; /* 122 */
} NIDATA_GRAY;

typedef struct NIDATA_COLOR {
    unsigned char PadValue[3];     /* 139: pad colour red, green, blue */
    unsigned char Reserved142[35]; /* 142 */
    unsigned char Compression;     /* 177: 2 = JPEG output for 24- and 32-bit images */
    unsigned char JPEGQuality;     /* 178: quality byte for 24- and 32-bit images */
    unsigned char Reserved179[4];  /* 179 */
} NIDATA_COLOR;

typedef struct NIDATA_OUTIMAGE {
    unsigned short OutMode;       /* 64: bits 0-6 output layout (as ScanMode); bit 7 (128) JPEG
                                     was produced; bit 13 (0x2000) compact JPEG */
    unsigned char Reserved66[44]; /* 66 */
    NIDATA_GRAY Gray;             /* 110 */
    NIDATA_COLOR Color;           /* 139 */
    unsigned char Reserved183[2]; /* 183: AutoCrop and Rotate of the record */
    unsigned int ImageWidth;      /* 185: output width in pixels */
    unsigned int ImageHeight;     /* 189: output height in lines */
} NIDATA_OUTIMAGE;

typedef struct NIDATA_JPEG {
    unsigned short JPEGPosY;        /* 233: first line of the strip to decode */
    unsigned short JPEGDecodeLines; /* 235: lines per strip, a multiple of 16; 0 the whole image */
} NIDATA_JPEG;

typedef struct NIDATA {
    unsigned char Reserved0[28]; /* 0 */
    NIDATA_INIMAGE InImage;      /* 28 */
    /* AutoCrop and Rotate lie between the output fields. */
    TL_EXTENSION union {
        NIDATA_OUTIMAGE OutImage; /* 64 */
        TL_EXTENSION struct {
            unsigned char ReservedOutImage[119]; /* 64: the output fields before AutoCrop */
            unsigned char AutoCrop;              /* 183: crop options; bit value 4 fixed-size crop */
            unsigned char Rotate;                /* 184: rotation option */
        };
    };
    unsigned char Reserved193[7];  /* 193 */
    unsigned char PTJPGImageId;    /* 200: image id of a strip-wise decode or crop job, 0 none */
    unsigned char Reserved201[3];  /* 201 */
    unsigned char EdgeCleanup;     /* 204: edge-cleanup option */
    unsigned char Reserved205[28]; /* 205 */
    NIDATA_JPEG Jpeg;              /* 233 */
    unsigned char Reserved237[32]; /* 237 */
} NIDATA;

#pragma pack(pop)

#define TL_NIDATA_AT(field, offset) TL_IMAGELIB_ASSERT(offsetof(NIDATA, field) == (offset), "NIDATA " #field)
TL_IMAGELIB_ASSERT(sizeof(NIDATA) == 269, "NIDATA is 269 bytes");
TL_NIDATA_AT(InImage.ScanType, 28);
TL_NIDATA_AT(InImage.ScanMode, 29);
TL_NIDATA_AT(InImage.BitsPerPixel, 30);
TL_NIDATA_AT(InImage.SamplePerPixel, 31);
TL_NIDATA_AT(InImage.StartX, 32);
TL_NIDATA_AT(InImage.StartY, 34);
TL_NIDATA_AT(InImage.Pixel, 36);
TL_NIDATA_AT(InImage.Line, 40);
TL_NIDATA_AT(InImage.CurPages, 44);
TL_NIDATA_AT(InImage.XRes, 48);
TL_NIDATA_AT(InImage.YRes, 50);
TL_NIDATA_AT(InImage.BytesPerLine, 52);
TL_NIDATA_AT(OutImage.OutMode, 64);
TL_NIDATA_AT(OutImage.Gray.PadValue, 110);
TL_NIDATA_AT(OutImage.Gray.Compression, 111);
TL_NIDATA_AT(OutImage.Gray.JPEGQuality, 121);
TL_NIDATA_AT(OutImage.Color.PadValue, 139);
TL_NIDATA_AT(OutImage.Color.Compression, 177);
TL_NIDATA_AT(OutImage.Color.JPEGQuality, 178);
TL_NIDATA_AT(AutoCrop, 183);
TL_NIDATA_AT(Rotate, 184);
TL_NIDATA_AT(OutImage.ImageWidth, 185);
TL_NIDATA_AT(OutImage.ImageHeight, 189);
TL_NIDATA_AT(PTJPGImageId, 200);
TL_NIDATA_AT(EdgeCleanup, 204);
TL_NIDATA_AT(Jpeg.JPEGPosY, 233);
TL_NIDATA_AT(Jpeg.JPEGDecodeLines, 235);
#undef TL_NIDATA_AT

TL_BEGIN_C_DECLS

/* ---- Start and stop -------------------------------------------------------------------- */

/* Starts the library; only the first of several starts does the work (it
   loads libjpeg-turbo from the library's folder and resets every image).
   Always 0. */
TL_EXPORT long InitializeLib(void);
/* InitializeLib, then 0x60000 into *pulOut (when given). lReserved is not
   used. */
TL_EXPORT long InitializeLibEx(long lReserved, unsigned int* pulOut);
TL_EXPORT long InitializeLibEx2(long lReserved1, long lReserved2, long lReserved3, long lReserved4,
                                unsigned int* pulOut);
/* Undoes one start; the last one resets every image and unloads
   libjpeg-turbo. The debug settings stay. Always 0. */
TL_EXPORT long TerminateLib(void);
/* Copies the version text "1.2.158.0" into buf (size bytes, zero-filled;
   terminated only when size is 10 or more). Returns the characters copied,
   0 for size below 1 or a null buf. */
TL_EXPORT long GetPixelTroveVersion(long size, char* buf);
/* Sets the debug word (bits 0-27 level, 29 memory accounting, 30 raw dumps,
   31 every message) and the log folder (a '/' is added; empty is "./"; it is
   created when the level is not 0). Always 0. */
TL_EXPORT long SetDebugMode(long level, const char* path);

/* ---- Encode and decode ------------------------------------------------------------------
   Each returns the message code and stores the status code through its last
   argument when it is not null. libjpeg-turbo does the work when it can; the
   library's own codec repeats it after any libjpeg-turbo failure. */

/* Encodes the raw area described by pNi->InImage (from StartX, StartY of
   pSrc) into one JFIF in *ppDes: a null *ppDes receives a buffer returned with
   FreeMemory; a caller's buffer must hold the whole JFIF. pSrc and ppDes both
   null reset the record's image id. */
TL_EXPORT long JpegEncoder(void* pSrc, void** ppDes, NIDATA* pNi, unsigned long* pulJFIFSize, long* plStatus);
/* JpegEncoder, then an EXIF segment with the two texts is inserted into the
   result (a caller's buffer must hold the JFIF and the segment). */
TL_EXPORT long JpegEncoderEXIF(void* pSrc, void** ppDes, NIDATA* pNi, EXIFIMAGEINFO* pExifInfo,
                               unsigned long* pulJFIFSize, long* plStatus);
/* Decodes the JPEG in pSrc (*pulJpegSize bytes) into raw lines in *ppDes and
   writes its description into pNi->InImage: the whole image
   (Jpeg.JPEGDecodeLines 0), or strip by strip (JPEGDecodeLines a multiple of
   16; Jpeg.JPEGPosY 0 on the first call, then advanced by the caller; the
   decode lives under PTJPGImageId until the strip that reaches the last
   line). Every call of one page passes the same JPEG. A null *ppDes receives
   a buffer returned with FreeMemory; a caller's buffer must hold the strip.
   ppDes null: the description only. pSrc and ppDes both null: reset of the
   record's image id (a page given up). */
TL_EXPORT long JpegDecoder(void* pSrc, void** ppDes, NIDATA* pNi, unsigned long* pulJpegSize, long* plStatus);
/* JpegDecoder, then the EXIF texts of pSrc into *pExifInfo (both fields
   zero-filled first). */
TL_EXPORT long JpegDecoderEXIF(void* pSrc, void** ppDes, NIDATA* pNi, EXIFIMAGEINFO* pExifInfo,
                               unsigned long* pulJpegSize, long* plStatus);

/* ---- Crop ------------------------------------------------------------------------------
   One function serves the whole life of a page, its job found through
   pNi->PTJPGImageId (assigned on first use, 0 once the job is released):

     pSrc    pDes
     given   null    the strip is added to the job (raw lines described by
                     pNi->InImage from StartX, StartY, or a JFIF stream of
                     ulSrcSize bytes when InImage.ScanMode has bit value 128)
     given   given   a first call without a fixed size produces the page from
                     this source alone; otherwise the strip is added and the
                     output delivered as below
     null    given   the input is closed and the page, or its next piece,
                     delivered: *pDes (a null *pDes receives a buffer returned
                     with FreeMemory), *pulDesJFIFSize for JPEG output,
                     *plDesStripHeight the lines delivered
     null    null    the job is released

   An output call returns 0 with status 0 for the page (or its last piece,
   the job then released) and 0 with status -1036 for a piece when more
   follow; a failure releases the job. Output is JPEG when
   OutImage.Gray.Compression (8 bits) or OutImage.Color.Compression (24, 32
   bits) is 2, at that JPEGQuality byte; OutImage.OutMode bit value 0x2000
   gathers raw strips as JPEG strips from the start (compact mode). Of the
   crop options only the fixed size of AutoCrop (bit value 4, target
   OutImage.ImageWidth x OutImage.ImageHeight, cropped or padded around the
   centre column and at the bottom) applies; AutoCrop, Rotate and EdgeCleanup
   are restored on return. pExtra, when given, gets 0 in its first 32-bit
   word after a successful output. */
TL_EXPORT long JpegCropEx(void* pSrc, void** pDes, NIDATA* pNi, void* pExtra, unsigned long* pulDesJFIFSize,
                          long* plStatus, unsigned long ulSrcSize, long* plDesStripHeight);
/* JpegCropEx without pExtra. */
TL_EXPORT long JpegCrop(void* pSrc, void** pDes, NIDATA* pNi, unsigned long* pulDesJFIFSize, long* plStatus,
                        unsigned long ulSrcSize, long* plDesStripHeight);

/* JpegCropEx for continuous scanning: the request data are checked and
   passed on. */
TL_EXPORT long JpegCropContEx(void* pSrc, void** pDes, NIDATA* pNi, void* pExtra, unsigned long* pulDesJFIFSize,
                              long* plStatus, unsigned long ulSrcSize, void* pSrcRequest,
                              unsigned long ulSrcRequestJFIFSize, long lSrcRequestLines, long* plDesStripHeight);
/* JpegCropContEx without pExtra. */
TL_EXPORT long JpegCropCont(void* pSrc, void** pDes, NIDATA* pNi, unsigned long* pulDesJFIFSize,
                            long* plStatus, unsigned long ulSrcSize, void* pSrcRequest,
                            unsigned long ulSrcRequestJFIFSize, long lSrcRequestLines,
                            long* plDesStripHeight);

/* Returns a buffer that an encode, decode, crop or EXIF call handed out.
   A null block is ignored. Always 0. */
TL_EXPORT long FreeMemory(void* pBlock);

/* Kept for hosts that call it; the library reads no configuration file. */
TL_EXPORT void SetPixelTroveINIPath(void);

TL_END_C_DECLS

#endif
