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
   256 characters each; a text of 256 characters has no terminator. */
typedef struct EXIFIMAGEINFO {
    char Software[256];
    char Artist[256];
} EXIFIMAGEINFO;

/* The description of one image operation (269 bytes, packed): the input
   image, the wanted output, the JPEG and crop options, the image id that
   carries a decode or a crop job across calls and the strip position. */
typedef struct NIDATA NIDATA;

TL_BEGIN_C_DECLS

/* Starts the library; only the first of several starts does the work.
   Always 0. */
TL_EXPORT long InitializeLib(void);

/* Lowers the start count; at 0 the codec and crop state is reset and the
   run-time JPEG library unloaded. Always 0. */
TL_EXPORT long TerminateLib(void);

/* Sets the library's debug word and log folder. Always 0. */
TL_EXPORT long SetDebugMode(long lLevel, const char* pszPath);

/* Encodes the raw image in pSrc into one JFIF stream in *ppDes. */
TL_EXPORT long JpegEncoder(void* pSrc, void** ppDes, NIDATA* pNi, unsigned long* pulJFIFSize, long* plStatus);

/* Decodes the JPEG in pSrc (*pulJpegSize bytes) into raw lines in *ppDes,
   whole or one strip per call. */
TL_EXPORT long JpegDecoder(void* pSrc, void** ppDes, NIDATA* pNi, unsigned long* pulJpegSize, long* plStatus);

/* One function for the life of a page: strips in, the page out, the job
   released. */
TL_EXPORT long JpegCrop(void* pSrc, void** pDes, NIDATA* pNi, unsigned long* pulDesJFIFSize, long* plStatus,
                        unsigned long ulSrcSize, long* plDesStripHeight);

/* JpegCrop for continuous scanning. */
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
