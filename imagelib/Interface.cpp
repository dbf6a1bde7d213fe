/*
 * Encodes and decodes JPEG pages, crops or pads page images, and starts and stops the library
 * behind this. Encoding and decoding try libjpeg-turbo first and fall back to the own codec, with
 * jpgDoRunLibJPEG as the switch between them. The NIDATA record is input and output at once: it
 * describes the image, receives the resulting size, and carries in PTJPGImageId the job that ties
 * together the calls of a page passed in strips. InitializeLib is to come first, since it loads
 * libjpeg-turbo and clears the codec state. Results come as a message, with a finer status through
 * a pointer.
 */
#include "Interface.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "JPGEncoder.h"
#include "JPGJpeg.h"
#include "JPGPTCropJob.h"
#include "JPGPTCropOutput.h"
#include "JPGPTJpegCrop.h"
#include "Public.h"
#include "debug.h"

// Starts not yet matched by a stop. The setup runs at the step from 0 to 1 and the teardown when
// the count is back at 0. It is a plain int, so starts and stops have to come one at a time.
int nPTInitializeCount = 0;
// Nonzero once the debug settings were chosen, by SetDebugMode or by the first start. It keeps
// InitializeLib from replacing a level and folder the caller set beforehand.
int nPTSetDebugMode = 0;
const char kPixelTroveVersion[] = "1.2.158.0";

namespace {

constexpr unsigned int kInitializeExValue = 0x60000;
constexpr char kLibJPEGFileName[] = "libjpeg-turbo.so";
constexpr int kOwnFolderSize = 260;
constexpr unsigned char kJpegCompression = 2;
// The low seven bits of ScanMode hold the layout code and the top bit marks JPEG data: 0x84 is a
// JPEG (0x80) with layout 4.
constexpr unsigned char kLayoutMask = 0x7F;
constexpr unsigned char kJpegBit = 0x80;
constexpr unsigned short kCompactBit = 0x2000;
// A decoding strip has to be a multiple of this many lines; 48 is accepted, 40 is refused.
constexpr unsigned kStripUnit = 16;

// The page counter of the decoder's debug dumps, shared by every decoding
// thread.
std::atomic<long> nCurPages{0};

// Entry of the exported function fn: its run hook (when given) and the
// memory probe, whose failure fn returns.
long Enter(const char* fn, void* pSrc, void (*run)(), long* plStatus) {
    JPGLOG_FOR(fn, 1, "[%s:%d] %s In\n");
    // The hook runs before the probe, so a failed probe can leave through Exit, whose stop hook
    // then has its counterpart. The EXIF functions pass null because the function they wrap runs
    // the hook itself.
    if (run != nullptr) {
        run();
    }
    return MemoryAllocationTest(pSrc, plStatus);
}

// Exit of the exported function fn: the status stored, its stop hook.
long Exit(const char* fn, long message, long status, long* plStatus, void (*stop)()) {
    // The caller's status pointer may be null. The exported functions therefore work on a local
    // status and hand it over here.
    if (plStatus != nullptr) {
        *plStatus = status;
    }
    stop();
    JPGLOG_FOR(fn, 1, "[%s:%d] %s Out: Msg=%d, Status=%d\n", static_cast<int>(message),
               static_cast<int>(status));
    return message;
}

// The four last decimal digits of a page number, for dump names.
void DumpName(char* name, size_t size, const char* format, long page) {
    // Page 12345 gives 2345, which keeps the number within the four digits of the name formats.
    std::snprintf(name, size, format, static_cast<int>(page % 10000));
}

// The channel sequence of a layout code (bits 0-6 of ScanMode or OutMode).
long SequenceOfLayout(unsigned layout, long otherwise) {
    // The whole code is compared, not single bits: 12 (4 and 8 together) matches no case and gives
    // the caller's default. The encoder passes 1 as that default, the decoder 0.
    switch (layout) {
    case 4:
        return 1;
    case 8:
        return 2;
    case 16:
        return 5;
    default:
        return otherwise;
    }
}

// The image description a decode hands back.
struct Description {
    long lBits = 0;
    long lWidth = 0;
    long lHeight = 0;
    long lStride = 0;
    long lXRes = 0;
    long lYRes = 0;
};

// Called after a successful decode or header query, so a failed call leaves the record's image
// description as the caller set it. Width, height and depth go into the input side too, which then
// describes the decoded pixels.
void WriteDescription(NIDATA* pNi, const Description& d) {
    pNi->InImage.BitsPerPixel = static_cast<unsigned char>(d.lBits);
    pNi->InImage.Pixel = static_cast<unsigned int>(d.lWidth);
    pNi->OutImage.ImageWidth = static_cast<unsigned int>(d.lWidth);
    pNi->InImage.Line = static_cast<unsigned int>(d.lHeight);
    pNi->OutImage.ImageHeight = static_cast<unsigned int>(d.lHeight);
    pNi->InImage.BytesPerLine = static_cast<unsigned int>(d.lStride);
    // A resolution of 0 or less leaves the value already in the record, so a caller's own
    // resolution survives an image that gives none.
    if (d.lXRes > 0) {
        pNi->InImage.XRes = static_cast<unsigned short>(d.lXRes);
    }
    if (d.lYRes >= 1) {
        pNi->InImage.YRes = static_cast<unsigned short>(d.lYRes);
    }
    // The JPEG bit is taken before ScanMode is rewritten and put back with the new layout. A JPEG
    // source with 24 bits ends with 0x80 | 4 = 0x84.
    const unsigned char jpegBit = pNi->InImage.ScanMode & kJpegBit;
    if (d.lBits == 8) {
        pNi->InImage.SamplePerPixel = 1;
        pNi->InImage.ScanMode = jpegBit | 2;
    } else if (d.lBits == 24) {
        pNi->InImage.SamplePerPixel = 3;
        pNi->InImage.ScanMode = jpegBit | 4;
    } else if (d.lBits == 32) {
        // Four-byte pixels can have their colours in more than one order, which the depth alone
        // does not tell, so the layout is the one the caller asked for in OutMode.
        pNi->InImage.SamplePerPixel = 4;
        pNi->InImage.ScanMode = static_cast<unsigned char>(jpegBit | (pNi->OutImage.OutMode & kLayoutMask));
    }
}

// The first strip of an image: the source dumps of the debug log.
void DumpDecoderSource(const void* pSrc, unsigned long size, NIDATA* pNi) {
    char name[64];
    // The word is read once to see whether logging is on at all. With level 0 the extra dump is
    // skipped and the shared raw-dump bit is not touched.
    const std::uint32_t word = nDebugLevel.load(std::memory_order_relaxed);
    if ((word & JPG_DBG_LEVEL_MASK) != 0) {
        // Written whatever the raw-dump bit says.
        const std::uint32_t before = nDebugLevel.fetch_or(JPG_DBG_RAW);
        MDBG_RAWLv(1, pSrc, size, "JPGJpegDE_9999_pSrc.jpg");
        // The raw-dump bit is taken away again just when this call had set it, so a setting made
        // through SetDebugMode stays.
        if ((before & JPG_DBG_RAW) == 0) {
            nDebugLevel.fetch_and(~JPG_DBG_RAW);
        }
    }
    long page = pNi->InImage.CurPages;
    // A page number from the caller restarts the shared counter; 0 means the counter supplies it.
    // With CurPages 7 the dump is numbered 0007 and the counter goes to 8, so a following page
    // with CurPages 0 becomes 0008.
    if (page != 0) {
        nCurPages.store(page);
    } else {
        page = nCurPages.load();
    }
    DumpName(name, sizeof name, "JPGJpegDE_%04d_pSrc.jpg", page);
    MDBG_RAWLv(1, pSrc, size, name);
    nCurPages.fetch_add(1);
}

// The libjpeg-turbo path of a decode. True when its result stands (success,
// or a failure in the middle of a page, which the own codec cannot take
// over); false when the own codec is to do the work.
bool DecodeWithLibJPEG(const char* fn, const void* pSrc, unsigned long size, void** ppDes, NIDATA* pNi,
                       long seq, Description* d, long* plMessage, long* plStatus) {
    unsigned char* id = &pNi->PTJPGImageId;
    const long posY = pNi->Jpeg.JPEGPosY;
    const long stripLines = pNi->Jpeg.JPEGDecodeLines;
    const auto* jpeg = static_cast<const unsigned char*>(pSrc);
    long status = PT_STATUS_OK;
    long message;
    if (posY == 0) {
        message = jpgLibJPEGDecoderInitialize(id, jpeg, size, seq, &d->lBits, &d->lWidth, &d->lHeight,
                                              &d->lXRes, &d->lYRes, &status);
    } else {
        message = jpgLibJPEGDecoderSetSource(id, jpeg, size, &status);
        if (message == PT_MSG_OK) {
            message = jpgLibJPEGDecoderGetImageInfo(id, nullptr, 0, &d->lBits, &d->lWidth, &d->lHeight,
                                                    &d->lXRes, &d->lYRes, &status);
        }
        // Strips come in order: this one starts where the decode stands.
        if (message == PT_MSG_OK && posY != jpgLibJPEGLinesDone(*id)) {
            JPGLOG_FOR(fn, 1, "[%s:%d] %s Error!!Wrong Jpeg decoding lines: Jpeg.JPEGPosY=%d\n",
                       static_cast<int>(posY));
            message = PT_MSG_BAD_VALUE;
            status = PT_STATUS_BAD_VALUE;
        }
    }
    if (message == PT_MSG_OK) {
        // Bytes of a line, rounded up: 101 pixels of 24 bits give (2424 + 7) / 8 = 303. The lines
        // are packed, with no alignment added.
        d->lStride = (d->lBits * d->lWidth + 7) / 8;
        const long lines = stripLines == 0 ? 0 : std::min(stripLines, d->lHeight - posY);
        // The strip is read through a local pointer. *ppDes changes on success alone, so after a
        // failure the own codec starts from the buffer the caller gave.
        unsigned char* out = static_cast<unsigned char*>(*ppDes);
        long readStatus = PT_STATUS_OK;
        message = jpgLibJPEGDecoderReadStrip(id, &out, lines, d->lStride, &readStatus);
        if (message == PT_MSG_OK) {
            *ppDes = out;
            // A status from the reading wins over one from the setup; if the reading has nothing
            // to report, the earlier one is kept.
            status = readStatus != PT_STATUS_OK ? readStatus : status;
            // The decoder is finished with a whole page or with the strip that reaches the last
            // line (96 + 16 >= 100). Before that it has to stay, as the next strip continues from
            // it.
            if (stripLines == 0 || posY + stripLines >= d->lHeight) {
                jpgLibJPEGDecoderFinish(id, nullptr);
            }
        } else {
            status = readStatus;
        }
    }
    if (message == PT_MSG_OK) {
        *plMessage = message;
        *plStatus = status;
        return true;
    }
    jpgLibJPEGDecoderFinish(id, nullptr);
    jpgReset(id, 0);
    // Lines of this page were already delivered, and the own codec holds no state for them. The
    // failure is therefore reported as the result instead of being retried.
    if (posY != 0) {
        *plMessage = message;
        *plStatus = status;
        return true;
    }
    // A critical failure turns libjpeg-turbo off for later pages too; a milder one sends just this
    // page to the own codec.
    if (message == PT_MSG_CRITICAL) {
        jpgDoRunLibJPEG(1);
        JPGLOG_FOR(fn, 1, "[%s:%d] %s LibJpeg throws exception. Turn to use VUDeze. Msg=%d, Status=%d\n",
                   static_cast<int>(message), static_cast<int>(status));
    }
    return false;
}

// The libjpeg-turbo path of an encode: true with the JPEG in *ppDes.
bool EncodeWithLibJPEG(const char* fn, const unsigned char* area, void** ppDes, const NIDATA* pNi,
                       unsigned char quality, long seq, long bits, long stride, unsigned long* pulSize,
                       long* plStatus) {
    // The id is local because the page is encoded within this one call; the record's PTJPGImageId
    // is not touched.
    unsigned char id = 0;
    long status = PT_STATUS_OK;
    const long width = pNi->InImage.Pixel;
    const long height = pNi->InImage.Line;
    long message = jpgLibJPEGEncoderInitialize(&id, quality, seq, bits, width, height, pNi->InImage.XRes,
                                               pNi->InImage.YRes, &status);
    if (message == PT_MSG_OK) {
        // The whole page goes in as a single strip of all its lines.
        message = jpgLibJPEGEncoderWriteStrip(&id, area, height, stride, &status);
    }
    unsigned long size = 0;
    if (message == PT_MSG_OK) {
        unsigned char* out = static_cast<unsigned char*>(*ppDes);
        long finishStatus = PT_STATUS_OK;
        message = jpgLibJPEGEncoderFinish(&id, &out, &size, &finishStatus);
        // An empty result counts as a failure even when the message is OK, so that the caller
        // turns to the own codec. The output pointer and size are handed over on success alone.
        if (message == PT_MSG_OK && size != 0) {
            *ppDes = out;
            *pulSize = size;
            *plStatus = finishStatus != PT_STATUS_OK ? finishStatus : status;
            return true;
        }
        status = finishStatus;
    }
    // Each way of failing ends here and gives up the local id, which nobody could reach after the
    // return.
    jpgReset(&id, 0);
    if (message == PT_MSG_CRITICAL) {
        jpgDoRunLibJPEG(1);
        JPGLOG_FOR(fn, 1, "[%s:%d] %s LibJpeg throws exception. Turn to use VUDeze. Msg=%d, Status=%d\n",
                   static_cast<int>(message), static_cast<int>(status));
    }
    return false;
}

} // namespace

// Gives the number of open starts, not a yes or no: 0 means the library is not started.
int GetInitializeStatus() {
    return nPTInitializeCount;
}

// ---- Start and stop ----------------------------------------------------------------------

long InitializeLib(void) {
    JPGLOG(1, "[%s:%d] %s In\n");
    // Further starts just count. A negative count is put back to 1 and treated as a first start.
    if (nPTInitializeCount >= 0) {
        ++nPTInitializeCount;
        if (nPTInitializeCount != 1) {
            JPGLOG(1, "[%s:%d] %s Out: Success, nPTInitializeCount = %d\n", nPTInitializeCount);
            return 0;
        }
    } else {
        nPTInitializeCount = 1;
    }
    // Settings made by SetDebugMode before the first start are kept; otherwise logging begins at
    // level 0 with /tmp/ as its folder.
    if (nPTSetDebugMode == 0) {
        DebugVarInitilize(0, "/tmp/");
        nPTSetDebugMode = 1;
        JPGLOG(1, "[%s:%d] %s In...Set debug info.\n");
    }
    if (jpgPTIsLibJPEGLoaded() == 0) {
        JPGLOG(1, "[%s:%d] %s Load libjpeg.\n");
        // Room for a folder of up to 260 bytes and the library name with its terminator: 260 + 17
        // = 277.
        char path[kOwnFolderSize + sizeof kLibJPEGFileName];
        const int length = GetCurrentPath(kOwnFolderSize, path);
        std::snprintf(path + length, sizeof path - static_cast<size_t>(length), "%s", kLibJPEGFileName);
        long status = 0;
        jpgLibJPEGLoadLibrary(path, &status);
        // The loading is judged by asking again, not by its status. Without libjpeg-turbo the
        // start still succeeds, and the own codec does the work from then on.
        if (jpgPTIsLibJPEGLoaded() == 0) {
            JPGLOG(1, "[%s:%d] %s Load libjpeg failed! Disable libjpeg...\n");
            jpgDoRunLibJPEG(1);
        }
    }
    JPGLOG(1, "[%s:%d] %s Reset the algorithms (JPG) state. nPTInitializeCount = %d\n", nPTInitializeCount);
    JPGLOG(1, "[%s:%d] %s JPG Library Version: %s\n", kPixelTroveVersion);
    // The state is cleared at the first start as well as at the last stop, so nothing from an
    // earlier run reaches the new one.
    jpgEncoderStop();
    jpgDecoderStop();
    jpgPTReset(nullptr, 1);
    jpgReset(nullptr, 1);
    JPGLOG(1, "[%s:%d] %s Out: Success, nPTInitializeCount = %d\n", nPTInitializeCount);
    return 0;
}

// Counts as a start like InitializeLib and needs its own TerminateLib. The output value is the
// same constant whatever the result.
long InitializeLibEx(long, unsigned int* pulOut) {
    const long result = InitializeLib();
    if (pulOut != nullptr) {
        *pulOut = kInitializeExValue;
    }
    return result;
}

long InitializeLibEx2(long, long, long, long, unsigned int* pulOut) {
    const long result = InitializeLib();
    if (pulOut != nullptr) {
        *pulOut = kInitializeExValue;
    }
    return result;
}

long TerminateLib(void) {
    JPGLOG(1, "[%s:%d] %s In: TerminateLib\n");
    // Of two starts, the first stop goes from 2 to 1 and returns with everything kept; the second
    // reaches 0 and tears down. A stop at 0 does not count below zero but runs the teardown again.
    if (nPTInitializeCount > 0) {
        --nPTInitializeCount;
        if (nPTInitializeCount > 0) {
            JPGLOG(1, "[%s:%d] %s Out: TerminateLib, nPTInitializeCount = %d\n", nPTInitializeCount);
            return 0;
        }
    }
    JPGLOG(1, "[%s:%d] %s Reset the algorithms (JPG) state. nPTInitializeCount = %d\n", nPTInitializeCount);
    jpgEncoderStop();
    jpgDecoderStop();
    jpgPTReset(nullptr, 1);
    jpgReset(nullptr, 1);
    // The library is freed after the resets above, which may still have to release objects that
    // belong to it.
    jpgLibJPEGFreeLibrary();
    JPGLOG(1, "[%s:%d] %s Out: TerminateLib, nPTInitializeCount = %d\n", nPTInitializeCount);
    if ((nDebugLevel.load(std::memory_order_relaxed) & JPG_DBG_MEMORY) != 0) {
        JPGLOG(1, "[%s:%d] %s Out: Current memory usage: %u\n", MemoryUsage_Current());
        JPGLOG(1, "[%s:%d] %s Out: Maximum memory usage: %u\n", MemoryUsage_Max());
    }
    // The usage counters are cleared last, after the log lines above have read them.
    MemoryUsage_Reset();
    return 0;
}

long GetPixelTroveVersion(long size, char* buf) {
    if (size < 1 || buf == nullptr) {
        return 0;
    }
    // The version has 9 characters and the terminator is not counted in the result. The text ends
    // with a zero just when the buffer has 10 bytes or more; a size of 5 gives the bytes 1.2.1 and
    // returns 5.
    const long count = std::min<long>(size, sizeof kPixelTroveVersion - 1);
    std::memset(buf, 0, static_cast<size_t>(size));
    std::memcpy(buf, kPixelTroveVersion, static_cast<size_t>(count));
    return count;
}

long SetDebugMode(long level, const char* path) {
    JPGLOG(1, "[%s:%d] %s In\n");
    nDebugLevel.store(static_cast<std::uint32_t>(level));
    const char* folder = path != nullptr ? path : "";
    const size_t length = std::strlen(folder);
    // A null or empty path means the current folder. The stored folder is to end in a slash
    // because dump names are put right behind it.
    if (length == 0) {
        std::snprintf(DebugPath, sizeof DebugPath, "./");
    } else if (folder[length - 1] == '/') {
        std::snprintf(DebugPath, sizeof DebugPath, "%s", folder);
    } else {
        // Room is kept for the '/' that ends the folder.
        std::snprintf(DebugPath, sizeof DebugPath, "%.*s/", static_cast<int>(sizeof DebugPath - 2), folder);
    }
    // A folder is created just when the caller named one and logging is on. mkdir makes the last
    // part of the path alone, so the parent has to exist.
    if (length != 0 && level != 0) {
        mkdir(DebugPath, 0777); // an existing folder is no error
    }
    // Tells a later InitializeLib to leave these settings alone.
    nPTSetDebugMode = 1;
    JPGLOG(1, "[%s:%d] %s JPG Library Version: %s\n", kPixelTroveVersion);
    JPGLOG(1, "[%s:%d] %s Out\n");
    return 0;
}

// ---- Encode and decode -------------------------------------------------------------------

long JpegEncoder(void* pSrc, void** ppDes, NIDATA* pNi, unsigned long* pulJFIFSize, long* plStatus) {
    long status = PT_STATUS_OK;
    // From here on each return goes through Exit, so that the stop hook follows the run hook on
    // failures too.
    long message = Enter(__func__, pSrc, jpgEncoderRun, &status);
    if (message != PT_MSG_OK) {
        return Exit(__func__, message, status, plStatus, jpgEncoderStop);
    }
    JPGLOG(1, "[%s:%d] %s In: pSrc=%p, pDes=%p, pNi=%p, pulJFIFSize=%p\n", pSrc, static_cast<void*>(ppDes),
           static_cast<void*>(pNi), static_cast<void*>(pulJFIFSize));
    // The record and the size are needed by the reset call below as well, so they are checked
    // before the two kinds of call are told apart.
    if (pNi == nullptr || pulJFIFSize == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!Bad value: pNi=%p, pulJFIFSize=%p\n", static_cast<void*>(pNi),
               static_cast<void*>(pulJFIFSize));
        return Exit(__func__, PT_MSG_BAD_VALUE, PT_STATUS_NULL_POINTER, plStatus, jpgEncoderStop);
    }
    JPGLOG(3, "[%s:%d] %s In: pNi->InImage.ScanType=%d, pNi->InImage.ScanMode=%d\n", pNi->InImage.ScanType,
           pNi->InImage.ScanMode);
    JPGLOG(3, "[%s:%d] %s In: pNi->InImage.CurPages=%d\n", pNi->InImage.CurPages);
    // Both buffers null is the closing call: it releases the id and encodes nothing. It succeeds
    // if the caller's size still holds the nonzero length of a finished JPEG, and reports a
    // sequence failure if it is 0.
    if (pSrc == nullptr && ppDes == nullptr) {
        JPGLOG(2, "[%s:%d] %s Reset Jpeg Encoder.\n");
        jpgReset(&pNi->PTJPGImageId, 0);
        if (*pulJFIFSize == 0) {
            JPGLOG(1, "[%s:%d] %s Error!!Wrong Jpeg size: pulJFIFSize[0]=0x%d", 0);
            return Exit(__func__, PT_MSG_FAILURE, PT_STATUS_SEQUENCE, plStatus, jpgEncoderStop);
        }
        JPGLOG(1, "[%s:%d] %s Out: OutImage.ImageWidth=%d, OutImage.ImageHeight=%d, ulJFIFSize=%ld\n",
               static_cast<int>(pNi->OutImage.ImageWidth), static_cast<int>(pNi->OutImage.ImageHeight),
               static_cast<long>(*pulJFIFSize));
        return Exit(__func__, PT_MSG_OK, PT_STATUS_OK, plStatus, jpgEncoderStop);
    }
    if (pSrc == nullptr || ppDes == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!Illegal input buffer: pSrc=%p, pDes=%p\n", pSrc,
               static_cast<void*>(ppDes));
        return Exit(__func__, PT_MSG_BAD_BUFFERS, PT_STATUS_BAD_BUFFER, plStatus, jpgEncoderStop);
    }
    const unsigned layout = pNi->InImage.ScanMode & kLayoutMask;
    // Layout codes 0 and 1 are refused, whatever the JPEG bit says, before the output size is
    // cleared.
    if (layout < 2) {
        JPGLOG(1, "[%s:%d] %s Error!!Bad value: pNi->InImage.ScanMode=%d\n", pNi->InImage.ScanMode);
        return Exit(__func__, PT_MSG_BAD_VALUE, PT_STATUS_UNSUPPORTED_FORMAT, plStatus, jpgEncoderStop);
    }
    *pulJFIFSize = 0;
    const long bits = pNi->InImage.BitsPerPixel;
    unsigned char quality = 0;
    long seq = 0;
    // Quality and compression come from the grey or the colour part of the output settings, by
    // input depth. Grey keeps channel sequence 0; colour takes the one of its layout.
    if (bits == 8) {
        if (pNi->OutImage.Gray.Compression != kJpegCompression) {
            JPGLOG(1, "[%s:%d] %s Error!!Bad value: pNi->OutImage.Gray.Compression=%d\n",
                   pNi->OutImage.Gray.Compression);
            return Exit(__func__, PT_MSG_BAD_VALUE, PT_STATUS_UNSUPPORTED_FORMAT, plStatus, jpgEncoderStop);
        }
        quality = pNi->OutImage.Gray.JPEGQuality;
    } else if (bits == 24 || bits == 32) {
        if (pNi->OutImage.Color.Compression != kJpegCompression) {
            JPGLOG(1, "[%s:%d] %s Error!!Bad value: pNi->OutImage.Color.Compression=%d\n",
                   pNi->OutImage.Color.Compression);
            return Exit(__func__, PT_MSG_BAD_VALUE, PT_STATUS_UNSUPPORTED_FORMAT, plStatus, jpgEncoderStop);
        }
        quality = pNi->OutImage.Color.JPEGQuality;
        seq = SequenceOfLayout(layout, 1);
    } else {
        JPGLOG(1, "[%s:%d] %s Error!!Not supported: pNi->InImage.BitsPerPixel=%d\n", static_cast<int>(bits));
        return Exit(__func__, PT_MSG_UNSUPPORTED, PT_STATUS_UNSUPPORTED_MODE, plStatus, jpgEncoderStop);
    }
    const long width = pNi->InImage.Pixel;
    const long height = pNi->InImage.Line;
    // A line length of 0 or one too short is replaced by the packed length, 303 bytes for 101
    // pixels of 24 bits. A longer one is kept, as its lines carry padding.
    const long stride = std::max<long>(pNi->InImage.BytesPerLine, (bits * width + 7) / 8);
    // The region starts StartX pixels into line StartY. At 24 bits, StartX 10 adds (240 + 7) / 8 =
    // 30 bytes.
    const unsigned char* area = static_cast<const unsigned char*>(pSrc) +
                                (pNi->InImage.StartX * bits + 7) / 8 +
                                static_cast<long>(pNi->InImage.StartY) * stride;
    unsigned long size = 0;
    message = PT_MSG_OK;
    status = PT_STATUS_OK;
    // The own codec runs when libjpeg-turbo is switched off or its attempt failed. Such an attempt
    // leaves *ppDes and size unset, so both codecs begin from the same arguments.
    if (jpgDoRunLibJPEG(0) == 0 ||
        !EncodeWithLibJPEG(__func__, area, ppDes, pNi, quality, seq, bits, stride, &size, &status)) {
        message =
            jpgEncoder(area, ppDes, (pNi->OutImage.OutMode & kCompactBit) != 0 ? 1 : 0, quality, bits, seq,
                       width, height, stride, pNi->InImage.XRes, pNi->InImage.YRes, &size, &status);
    }
    // The own codec's result is held to the same rule: an OK message is not passed on with an
    // empty JPEG.
    if (message == PT_MSG_OK && size == 0) {
        JPGLOG(1, "[%s:%d] %s Error!!Wrong Jpeg size: pulJFIFSize[0]=0x%d", 0);
        message = PT_MSG_FAILURE;
        status = PT_STATUS_SEQUENCE;
    }
    MDBG_IMG(); // the source "JPGJpegEN_XXXX_pSrc.tif"
    if (message == PT_MSG_OK) {
        *pulJFIFSize = size;
        // The output mode takes over the layout of the input and gains the JPEG bit; bits already
        // set, such as the compact bit, stay.
        pNi->OutImage.OutMode =
            static_cast<unsigned short>(pNi->OutImage.OutMode | pNi->InImage.ScanMode | kJpegBit);
        pNi->OutImage.ImageWidth = pNi->InImage.Pixel;
        pNi->OutImage.ImageHeight = pNi->InImage.Line;
        JPGLOG(1, "[%s:%d] %s Out: OutImage.ImageWidth=%d, OutImage.ImageHeight=%d, ulJFIFSize=%ld\n",
               static_cast<int>(pNi->OutImage.ImageWidth), static_cast<int>(pNi->OutImage.ImageHeight),
               static_cast<long>(size));
        JPGLOG(1, "[%s:%d] %s Out: *pDes=%p\n", *ppDes);
        char name[64];
        DumpName(name, sizeof name, "JPGJpegEn_%04d_pDes.jpg", pNi->InImage.CurPages);
        MDBG_RAWLv(1, *ppDes, size, name);
    }
    return Exit(__func__, message, status, plStatus, jpgEncoderStop);
}

long JpegEncoderEXIF(void* pSrc, void** ppDes, NIDATA* pNi, EXIFIMAGEINFO* pExifInfo,
                     unsigned long* pulJFIFSize, long* plStatus) {
    long status = PT_STATUS_OK;
    long message = Enter(__func__, pSrc, nullptr, &status);
    if (message != PT_MSG_OK) {
        return Exit(__func__, message, status, plStatus, jpgEncoderStop);
    }
    // Taken before the encoding, which fills *ppDes; afterwards a buffer made by the encoder could
    // not be told from the caller's.
    const bool allocates = ppDes != nullptr && *ppDes == nullptr;
    message = JpegEncoder(pSrc, ppDes, pNi, pulJFIFSize, &status);
    if (message == PT_MSG_OK && pSrc != nullptr && ppDes != nullptr && *ppDes != nullptr &&
        pulJFIFSize != nullptr && pExifInfo != nullptr) {
        // The segment goes into the result itself, which must have room for
        // it: a buffer the encoder made is grown, a caller's buffer is taken
        // to hold it.
        const unsigned long capacity = *pulJFIFSize + jpgEXIFAPP1Size(pExifInfo);
        void* grown = allocates ? jpgAllocateRetryExt(*ppDes, static_cast<long>(capacity)) : *ppDes;
        // When growing fails, *ppDes still names the encoder's buffer, so the cleanup below can
        // free it.
        if (grown == nullptr) {
            JPGLOG(1, "[%s:%d] %s Error!!MSGOut: %d, Allocate size: %d\n", static_cast<int>(PT_MSG_NO_MEMORY),
                   static_cast<int>(capacity));
            message = PT_MSG_NO_MEMORY;
            status = PT_STATUS_NO_MEMORY;
        } else {
            *ppDes = grown;
            message =
                jpgWriteEXIFImageInfo(*ppDes, *pulJFIFSize, ppDes, capacity, pulJFIFSize, pExifInfo, &status);
        }
        // A buffer the encoder made is freed when the segment cannot be written, and the caller
        // gets null and size 0. A caller's own buffer is left to its owner.
        if (message != PT_MSG_OK && allocates) {
            FreeMemory(*ppDes);
            *ppDes = nullptr;
            *pulJFIFSize = 0;
        }
    }
    return Exit(__func__, message, status, plStatus, jpgEncoderStop);
}

long JpegDecoder(void* pSrc, void** ppDes, NIDATA* pNi, unsigned long* pulJpegSize, long* plStatus) {
    long status = PT_STATUS_OK;
    long message = Enter(__func__, pSrc, jpgDecoderRun, &status);
    if (message != PT_MSG_OK) {
        return Exit(__func__, message, status, plStatus, jpgDecoderStop);
    }
    JPGLOG(1, "[%s:%d] %s In: pSrc=%p, pDes=%p, pNi=%p, pulJpegSize=%p\n", pSrc, static_cast<void*>(ppDes),
           static_cast<void*>(pNi), static_cast<void*>(pulJpegSize));
    // The size may be missing just when there is no source, since the reset call below needs
    // nothing but the record.
    if (pNi == nullptr || (pSrc != nullptr && pulJpegSize == nullptr)) {
        JPGLOG(1, "[%s:%d] %s Error!!Bad value: pNi=%p, pulJpegSize=%p\n", static_cast<void*>(pNi),
               static_cast<void*>(pulJpegSize));
        return Exit(__func__, PT_MSG_BAD_VALUE, PT_STATUS_NULL_POINTER, plStatus, jpgDecoderStop);
    }
    // Both buffers null ends a page early: the job of the id is given up and later strips cannot
    // continue it.
    if (pSrc == nullptr && ppDes == nullptr) {
        JPGLOG(2, "[%s:%d] %s Reset Jpeg Decoder.\n");
        jpgReset(&pNi->PTJPGImageId, 0);
        return Exit(__func__, PT_MSG_OK, PT_STATUS_OK, plStatus, jpgDecoderStop);
    }
    const unsigned long size = pulJpegSize != nullptr ? *pulJpegSize : 0;
    const unsigned posY = pNi->Jpeg.JPEGPosY;
    const unsigned stripLines = pNi->Jpeg.JPEGDecodeLines;
    if (posY == 0 && size != 0) {
        DumpDecoderSource(pSrc, size, pNi);
    }
    if ((posY != 0 && stripLines == 0) || stripLines % kStripUnit != 0) {
        JPGLOG(1, "[%s:%d] %s Error!!Wrong Jpeg decoding lines: Jpeg.JPEGDecodeLines=0x%d\n", stripLines);
        return Exit(__func__, PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, plStatus, jpgDecoderStop);
    }
    if (pSrc == nullptr || size == 0) {
        JPGLOG(1, "[%s:%d] %s Error!!Parameters: pSrc=%p, pulJpegSize=%p\n", pSrc,
               static_cast<void*>(pulJpegSize));
        return Exit(__func__, PT_MSG_BAD_BUFFERS, PT_STATUS_BAD_BUFFER, plStatus, jpgDecoderStop);
    }
    Description d;
    // Without an output pointer the header alone is read. The record is filled as after a decode,
    // so a caller can size its buffer first.
    if (ppDes == nullptr) {
        message = jpgGetJFIFImageInfo(pSrc, size, &d.lBits, &d.lWidth, &d.lHeight, &d.lXRes, &d.lYRes,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, &status);
        d.lStride = (d.lBits * d.lWidth + 7) / 8;
    } else {
        const long seq = SequenceOfLayout(pNi->OutImage.OutMode & kLayoutMask, 0);
        // A page stays with the codec that began it.
        const bool libjpeg =
            posY == 0 ? jpgDoRunLibJPEG(0) != 0 : jpgLibJPEGCoderType(pNi->PTJPGImageId) == 2;
        if (!libjpeg || !DecodeWithLibJPEG(__func__, pSrc, size, ppDes, pNi, seq, &d, &message, &status)) {
            // The failed attempt may have filled part of the description, and none of that may mix
            // with what the own codec reports.
            d = Description{};
            message = jpgDecoder(&pNi->PTJPGImageId, pSrc, ppDes, size, posY, stripLines, seq, &d.lBits,
                                 &d.lWidth, &d.lHeight, &d.lStride, &d.lXRes, &d.lYRes, &status);
        }
    }
    if (message == PT_MSG_OK) {
        WriteDescription(pNi, d);
    }
    JPGLOG(1, "[%s:%d] %s Out: pNi->InImage.BitsPerPixel=%d, pNi->InImage.Pixel=%d, pNi->InImage.Line=%d\n",
           pNi->InImage.BitsPerPixel, static_cast<int>(pNi->InImage.Pixel),
           static_cast<int>(pNi->InImage.Line));
    if (ppDes != nullptr) {
        JPGLOG(1, "[%s:%d] %s Out: *pDes=%p\n", *ppDes);
        if (message == PT_MSG_OK && stripLines == 0) {
            MDBG_IMG(); // the result "JPGJpegDE_XXXX_pDes.tif"
        }
    }
    return Exit(__func__, message, status, plStatus, jpgDecoderStop);
}

long JpegDecoderEXIF(void* pSrc, void** ppDes, NIDATA* pNi, EXIFIMAGEINFO* pExifInfo,
                     unsigned long* pulJpegSize, long* plStatus) {
    long status = PT_STATUS_OK;
    long message = Enter(__func__, pSrc, nullptr, &status);
    if (message != PT_MSG_OK) {
        return Exit(__func__, message, status, plStatus, jpgDecoderStop);
    }
    message = JpegDecoder(pSrc, ppDes, pNi, pulJpegSize, &status);
    // The EXIF data is read from the JPEG source, not from the decoded pixels. It is thus also
    // available from a header query without output, and it is read again with each strip.
    if (message == PT_MSG_OK && pSrc != nullptr && pulJpegSize != nullptr && pExifInfo != nullptr) {
        message = jpgReadEXIFImageInfo(pSrc, *pulJpegSize, pExifInfo, &status);
    }
    return Exit(__func__, message, status, plStatus, jpgDecoderStop);
}

// ---- Crop --------------------------------------------------------------------------------

namespace {

constexpr unsigned char kFixedSizeBit = 4;

// Calls with a source since the job of each id was last released, one
// array per function (ids 1 to 8; each counter belongs to the thread that
// holds its id).
long long lIsFirstDocCrop[JPG_CROP_RECORDS];
// Kept apart from the other array because a job's first call is judged separately for each of the
// two functions.
long long lIsFirstDocCont[JPG_CROP_RECORDS];

// One call of JpegCropEx or JpegCropContEx.
struct CropCall {
    // The exported function's name, for the log lines of the helpers below, whose own names would
    // say nothing to the caller.
    const char* fn;
    // Tells whether the three request values below are passed on; for JpegCropEx they are null and
    // 0.
    bool cont;
    long long* counters;
    void* pSrc;
    void** pDes;
    NIDATA* pNi;
    void* pExtra;
    unsigned long* pulDesJFIFSize;
    unsigned long ulSrcSize;
    void* pSrcRequest;
    unsigned long ulSrcRequestJFIFSize;
    long lSrcRequestLines;
    long* plDesStripHeight;
};

// An id names a job of the caller only while it is assigned: an id left in
// a record after the library was stopped and started again counts as none.
bool IsJobId(unsigned char id) {
    // Also guards the counters: an id of 0 or above the highest job id must not be used as an
    // index.
    return id >= 1 && id <= JPG_CROP_MAX_JOB_ID;
}

bool HoldsJob(unsigned char id) {
    return IsJobId(id) && jpgPTIdInUse(id) != 0;
}

// The job's counter follows it when it moved to another id. The id it left
// may already be another caller's: its counter is left alone (an id's
// counter starts at 0 whenever the id is assigned to a caller).
void FollowId(const CropCall& c, unsigned char before, long long count) {
    // The caller reads the count before the call that may move the job. If id 3 with 2 calls
    // becomes id 5, entry 5 is set to 2 and entry 3 stays as it is.
    const unsigned char now = c.pNi->PTJPGImageId;
    if (IsJobId(now) && now != before) {
        c.counters[now] = count;
    }
}

void ReleaseJob(const CropCall& c) {
    JPGLOG_FOR(c.fn, 1, "[%s:%d] %s Function resets. PTJPGImageId=%d\n", c.pNi->PTJPGImageId);
    // The counter is cleared while the id is still held. Once jpgPTReset has given the id up,
    // another thread may own it, and clearing then would wipe that thread's count.
    const unsigned char id = c.pNi->PTJPGImageId;
    if (IsJobId(id)) {
        c.counters[id] = 0;
    }
    jpgPTReset(&c.pNi->PTJPGImageId, 0);
}

long AssignJob(const CropCall& c, long* plStatus) {
    const long message = jpgPTAssignedImageId(&c.pNi->PTJPGImageId, plStatus);
    if (message == PT_MSG_OK && IsJobId(c.pNi->PTJPGImageId)) {
        c.counters[c.pNi->PTJPGImageId] = 0; // a new job has had no calls
    }
    JPGLOG_FOR(c.fn, 1, "[%s:%d] %s PTJPGImageId, ptr=%p, Id=%d\n", static_cast<void*>(&c.pNi->PTJPGImageId),
               c.pNi->PTJPGImageId);
    return message;
}

long ProbeMemory(const CropCall& c, long* plStatus) {
    long message = MemoryAllocationTest(c.pSrc, plStatus);
    // The second source exists for the continued form alone and is probed once the first has
    // passed.
    if (message == PT_MSG_OK && c.cont) {
        message = MemoryAllocationTest(c.pSrcRequest, plStatus);
    }
    return message;
}

void LogCropArguments(const CropCall& c) {
    if (c.cont) {
        JPGLOG_FOR(c.fn, 1,
                   "[%s:%d] %s In: pSrc=%p, pSrcRequest=%p, pDes=%p, pNi=%p, pulDesJFIFSize=%p, "
                   "plDesStripHeight=%p\n",
                   c.pSrc, c.pSrcRequest, static_cast<void*>(c.pDes), static_cast<void*>(c.pNi),
                   static_cast<void*>(c.pulDesJFIFSize), static_cast<void*>(c.plDesStripHeight));
    } else {
        JPGLOG_FOR(c.fn, 1,
                   "[%s:%d] %s In: pSrc=%p, pDes=%p, pNi=%p, pulDesJFIFSize=%p, plDesStripHeight=%p\n",
                   c.pSrc, static_cast<void*>(c.pDes), static_cast<void*>(c.pNi),
                   static_cast<void*>(c.pulDesJFIFSize), static_cast<void*>(c.plDesStripHeight));
    }
}

// What the call's record asks for.
struct CropSettings {
    long lIsRearSide;
    bool bCompact;
    bool bJpegSource;
    bool bJpegOut;
    unsigned char byQuality;
    bool bFixedSize;
};

CropSettings SettingsOf(const CropCall& c) {
    NIDATA* ni = c.pNi;
    CropSettings s{};
    const unsigned char type = ni->InImage.ScanType;
    // Scan type 3 is the rear side throughout. Type 2 alternates by page number: page 4 is a rear
    // side, page 3 a front side.
    s.lIsRearSide = type == 3 || (type == 2 && ni->InImage.CurPages % 2 == 0) ? 1 : 0;
    s.bCompact = (ni->OutImage.OutMode & kCompactBit) != 0;
    s.bJpegSource = (ni->InImage.ScanMode & kJpegBit) != 0;
    // A JPEG source may come without its depth, which is then read from the JPEG header into the
    // caller's record. This comes before the output choice, which is made from the same record. An
    // unreadable header leaves the depth at 0.
    if (s.bJpegSource && ni->InImage.BitsPerPixel == 0 && c.pSrc != nullptr && c.ulSrcSize != 0) {
        long bits = 0;
        if (jpgGetJFIFImageInfo(c.pSrc, c.ulSrcSize, &bits, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr) == PT_MSG_OK) {
            ni->InImage.BitsPerPixel = static_cast<unsigned char>(bits);
        }
    }
    s.bJpegOut = jpgPTCropJpegOutput(ni, &s.byQuality);
    s.bFixedSize = (ni->AutoCrop & kFixedSizeBit) != 0;
    return s;
}

// The strip the call brings into the job.
long AddStrip(const CropCall& c, const CropSettings& s, long* plStatus) {
    NIDATA* ni = c.pNi;
    const long bits = ni->InImage.BitsPerPixel;
    const unsigned char* src = static_cast<const unsigned char*>(c.pSrc);
    // A JPEG source has fixed sequences, 0 for one-byte pixels and 1 for colour; for raw pixels
    // the record decides.
    long seq = s.bJpegSource ? (bits == 8 ? 0 : 1) : jpgPTCropChannelSeq(ni);
    if (!s.bJpegSource) {
        // A raw strip starts at its region's origin.
        src += (static_cast<long>(ni->InImage.StartX) * bits + 7) / 8 +
               static_cast<long>(ni->InImage.StartY) * static_cast<long>(ni->InImage.BytesPerLine);
    }
    // The count is saved first because jpgPTSetInput gets the address of the id and may put the
    // job under another one.
    const unsigned char before = ni->PTJPGImageId;
    const long long count = IsJobId(before) ? c.counters[before] : 0;
    const long message = jpgPTSetInput(
        &ni->PTJPGImageId, s.lIsRearSide, s.bJpegSource ? 1 : 0, 0, s.bCompact ? 1 : 0, s.bJpegOut ? 1 : 0,
        s.byQuality, src, c.ulSrcSize, bits, seq, ni->InImage.Pixel, ni->InImage.Line,
        ni->InImage.BytesPerLine, ni->InImage.XRes, ni->InImage.YRes, plStatus);
    FollowId(c, before, count);
    return message;
}

// The output of the gathered job, or its next piece; the job is released
// with the last piece.
long Deliver(const CropCall& c, const CropSettings& s, long* plStatus) {
    NIDATA* ni = c.pNi;
    // A call without a source has passed no assignment in CropWork, so an id is obtained here
    // before the job is finished.
    if (c.pSrc == nullptr && !HoldsJob(ni->PTJPGImageId)) {
        const long message = AssignJob(c, plStatus);
        if (message != PT_MSG_OK) {
            return message;
        }
    }
    long message =
        jpgPTFinishInput(&ni->PTJPGImageId, s.lIsRearSide, s.bJpegOut ? 1 : 0, s.byQuality, plStatus);
    if (message != PT_MSG_OK) {
        return message;
    }
    const unsigned char before = ni->PTJPGImageId;
    const long long count = IsJobId(before) ? c.counters[before] : 0;
    message = jpgPTJpegCropStrip(1, c.cont ? 1 : 0, c.cont ? c.pSrcRequest : nullptr,
                                 c.cont ? c.ulSrcRequestJFIFSize : 0, c.cont ? c.lSrcRequestLines : 0, c.pDes,
                                 c.pulDesJFIFSize, c.plDesStripHeight, ni, c.pExtra, plStatus);
    FollowId(c, before, count);
    // An OK message with a status other than PT_STATUS_OK keeps the job, so that the next call can
    // fetch the next piece. The status pointer must not be null here; CropEntry passes its local
    // one.
    if (message == PT_MSG_OK && *plStatus == PT_STATUS_OK) {
        ReleaseJob(c);
    }
    return message;
}

long CropWork(const CropCall& c, long* plStatus) {
    NIDATA* ni = c.pNi;
    LogCropArguments(c);
    JPGLOG_FOR(c.fn, 1, "[%s:%d] %s In: pNi->InImage.ScanType=%d, pNi->InImage.ScanMode=%d\n",
               ni->InImage.ScanType, ni->InImage.ScanMode);
    JPGLOG_FOR(c.fn, 1, "[%s:%d] %s In: pNi->InImage.CurPages=%d\n", ni->InImage.CurPages);
    if (!c.cont) {
        JPGLOG_FOR(c.fn, 1, "[%s:%d] %s In: pNi->OutImage.OutMode=%d\n", ni->OutImage.OutMode);
    }
    const CropSettings s = SettingsOf(c);
    // Both outputs are cleared before any work, so a call that gathers or fails does not leave
    // values of an earlier call in them.
    if (c.pulDesJFIFSize != nullptr) {
        *c.pulDesJFIFSize = 0;
    }
    if (c.plDesStripHeight != nullptr) {
        *c.plDesStripHeight = 0;
    }
    long message = PT_MSG_OK;
    if (c.pSrc != nullptr) {
        // The first strip of a page gets its id here; later strips find the job held and join it.
        if (!HoldsJob(ni->PTJPGImageId)) {
            message = AssignJob(c, plStatus);
            if (message != PT_MSG_OK) {
                return message;
            }
        }
        const unsigned char id = ni->PTJPGImageId;
        // The count goes up with each call that has a source, whatever the other conditions say. A
        // first call with an output goes straight to the crop. A page given as one strip without
        // output (count 1) and one with it (count 2) is gathered and delivered. A fixed size is
        // gathered even on the first call.
        if (++c.counters[id] == 1 && c.pDes != nullptr && !s.bFixedSize) {
            // The page comes whole with its first call: it is produced from
            // this source alone and never gathered.
            message =
                jpgPTFinishInput(&ni->PTJPGImageId, s.lIsRearSide, s.bJpegOut ? 1 : 0, s.byQuality, plStatus);
            if (message == PT_MSG_OK) {
                message = jpgPTJpegCrop(1, c.cont ? 1 : 0, s.bJpegSource && s.bJpegOut && s.bCompact ? 1 : 0,
                                        c.pSrc, c.ulSrcSize, c.cont ? c.pSrcRequest : nullptr,
                                        c.cont ? c.ulSrcRequestJFIFSize : 0, c.cont ? c.lSrcRequestLines : 0,
                                        c.pDes, c.pulDesJFIFSize, ni, c.pExtra, plStatus);
            }
            if (message == PT_MSG_OK) {
                if (c.plDesStripHeight != nullptr) {
                    *c.plDesStripHeight = static_cast<long>(ni->OutImage.ImageHeight);
                }
                // A page produced in one go has no further pieces, so its job ends at once and the
                // id's count returns to 0 for the next page.
                ReleaseJob(c);
            }
            return message;
        }
        message = AddStrip(c, s, plStatus);
        // Without an output the strip is just stored, and the job stays held for the next call.
        if (message != PT_MSG_OK || c.pDes == nullptr) {
            return message;
        }
    }
    // Reached with a source after its strip was added, or without one to fetch a further piece of
    // the gathered job.
    if (c.pDes != nullptr) {
        return Deliver(c, s, plStatus);
    }
    // Neither source nor output is the caller's reset: the job and its gathered strips are given
    // up.
    ReleaseJob(c);
    return message;
}

long CropEntry(const CropCall& c, long* plStatus) {
    JPGLOG_FOR(c.fn, 1, "[%s:%d] %s In\n");
    long status = PT_STATUS_OK;
    NIDATA* ni = c.pNi;
    // Without a record there is no id to release. The call does no more than probe the memory and
    // report the result.
    if (ni == nullptr) {
        const long message = ProbeMemory(c, &status);
        LogCropArguments(c);
        JPGLOG_FOR(c.fn, 1, "[%s:%d] %s Reset both side.\n");
        if (plStatus != nullptr) {
            *plStatus = status;
        }
        JPGLOG_FOR(c.fn, 1, "[%s:%d] %s Out: Msg=%d, Status=%d\n", static_cast<int>(message),
                   static_cast<int>(status));
        return message;
    }
    // Only the fixed size of the crop options applies to the call.
    const unsigned char autoCrop = ni->AutoCrop;
    // The three options are saved and changed in the caller's record itself, because the crop
    // functions below read that record. An AutoCrop of 7, for example, is reduced to 4 for the
    // call.
    const unsigned char rotate = ni->Rotate;
    const unsigned char edgeCleanup = ni->EdgeCleanup;
    ni->AutoCrop = static_cast<unsigned char>(autoCrop & kFixedSizeBit);
    ni->Rotate = 0;
    ni->EdgeCleanup = 0;
    long message = ProbeMemory(c, &status);
    if (message != PT_MSG_OK) {
        ReleaseJob(c);
    } else {
        message = CropWork(c, &status);
        // A failure at any stage ends the job, so strips gathered so far are lost and the page has
        // to be sent again from its first strip.
        if (message != PT_MSG_OK) {
            ReleaseJob(c);
        }
    }
    // Restored after success and failure alike, as CropWork returns here in both cases. Other
    // changes, such as a depth filled in by SettingsOf, stay.
    ni->AutoCrop = autoCrop;
    ni->Rotate = rotate;
    ni->EdgeCleanup = edgeCleanup;
    if (plStatus != nullptr) {
        *plStatus = status;
    }
    JPGLOG_FOR(c.fn, 1, "[%s:%d] %s Out: Msg=%d, Status=%d\n", static_cast<int>(message),
               static_cast<int>(status));
    return message;
}

} // namespace

long JpegCropEx(void* pSrc, void** pDes, NIDATA* pNi, void* pExtra, unsigned long* pulDesJFIFSize,
                long* plStatus, unsigned long ulSrcSize, long* plDesStripHeight) {
    // The values are given in the order of the fields of CropCall; a field added or moved there
    // has to be followed here and in JpegCropContEx.
    const CropCall c{__func__, false,  lIsFirstDocCrop, pSrc,      pDes,
                     pNi,      pExtra, pulDesJFIFSize,  ulSrcSize, nullptr,
                     0,        0,      plDesStripHeight};
    return CropEntry(c, plStatus);
}

long JpegCrop(void* pSrc, void** pDes, NIDATA* pNi, unsigned long* pulDesJFIFSize, long* plStatus,
              unsigned long ulSrcSize, long* plDesStripHeight) {
    return JpegCropEx(pSrc, pDes, pNi, nullptr, pulDesJFIFSize, plStatus, ulSrcSize, plDesStripHeight);
}

long JpegCropContEx(void* pSrc, void** pDes, NIDATA* pNi, void* pExtra, unsigned long* pulDesJFIFSize,
                    long* plStatus, unsigned long ulSrcSize, void* pSrcRequest,
                    unsigned long ulSrcRequestJFIFSize, long lSrcRequestLines, long* plDesStripHeight) {
    const CropCall c{__func__,
                     true,
                     lIsFirstDocCont,
                     pSrc,
                     pDes,
                     pNi,
                     pExtra,
                     pulDesJFIFSize,
                     ulSrcSize,
                     pSrcRequest,
                     ulSrcRequestJFIFSize,
                     lSrcRequestLines,
                     plDesStripHeight};
    return CropEntry(c, plStatus);
}

long JpegCropCont(void* pSrc, void** pDes, NIDATA* pNi, unsigned long* pulDesJFIFSize, long* plStatus,
                  unsigned long ulSrcSize, void* pSrcRequest, unsigned long ulSrcRequestJFIFSize,
                  long lSrcRequestLines, long* plDesStripHeight) {
    return JpegCropContEx(pSrc, pDes, pNi, nullptr, pulDesJFIFSize, plStatus, ulSrcSize, pSrcRequest,
                          ulSrcRequestJFIFSize, lSrcRequestLines, plDesStripHeight);
}

// ---- Centred crop, pad and edge cleanup ------------------------------------------------

namespace {

constexpr unsigned short kGreyOutputBit = 2;
constexpr unsigned char kGreyLayoutBit = 2;
constexpr unsigned char kRGBXLayoutBit = 8;
constexpr unsigned char kXRGBLayoutBit = 16;
constexpr size_t kDeskewResultSize = 260;

long Report(long message, long status, long* pStatus) {
    if (pStatus != nullptr) {
        *pStatus = status;
    }
    return message;
}

// The output size: the input size, or the fixed target the caller set.
long SettleDeskewSize(const char* fn, NIDATA* pNi, long* pStatus) {
    // Without the fixed-size option, sizes left in the output part of the record are overwritten.
    // With it, they are the caller's target and have to be nonzero.
    if ((pNi->AutoCrop & kFixedSizeBit) == 0) {
        pNi->OutImage.ImageWidth = pNi->InImage.Pixel;
        pNi->OutImage.ImageHeight = pNi->InImage.Line;
        return Report(PT_MSG_OK, PT_STATUS_OK, pStatus);
    }
    if (pNi->OutImage.ImageWidth == 0 || pNi->OutImage.ImageHeight == 0) {
        JPGLOG_FOR(fn, 1, "[%s:%d] %s : Error!!Wrong arugments. \n");
        return Report(PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, pStatus);
    }
    return Report(PT_MSG_OK, PT_STATUS_OK, pStatus);
}

// Bytes of ulLines lines of ulLineBytes each, when such a buffer can exist at all.
bool ImageBytes(const char* fn, std::uint64_t ulLineBytes, std::uint64_t ulLines, size_t* pSize) {
    std::uint64_t size = 0;
    // Width and lines are 32-bit numbers: 2^32 pixels of 4 bytes times 2^32 lines would be 2^66
    // and wrap in 64 bits. The second limit keeps offsets into the buffer within what pointer
    // arithmetic can express.
    if (__builtin_mul_overflow(ulLineBytes, ulLines, &size) ||
        size > static_cast<std::uint64_t>(PTRDIFF_MAX)) {
        JPGLOG_FOR(fn, 1, "[%s:%d] %s : Error!!Image too large: %llu x %llu bytes. \n",
                   static_cast<unsigned long long>(ulLineBytes), static_cast<unsigned long long>(ulLines));
        return false;
    }
    *pSize = static_cast<size_t>(size);
    return true;
}

// Bytes of the input that are read: every line but the last at its stride,
// the last up to its end.
size_t InputBytes(std::uint32_t stride, std::uint32_t lines, std::uint64_t ulLineBytes) {
    // With stride 400, 100 lines and 300 bytes a line this is 400 * 99 + 300 = 39900, not 40000,
    // as the padding of the last line need not exist. The number of lines must not be 0, or lines
    // - 1 wraps; the callers return earlier for an empty image.
    return static_cast<size_t>(stride) * (lines - 1) + static_cast<size_t>(ulLineBytes);
}

// A stride below the line length would read each line into the next and the
// last one past the end of the input.
bool StrideHoldsLine(const char* fn, const NIDATA* pNi, std::uint64_t ulLineBytes) {
    if (pNi->InImage.BytesPerLine >= ulLineBytes) {
        return true;
    }
    JPGLOG_FOR(fn, 1, "[%s:%d] %s : Error!!Wrong arugments: BytesPerLine=%u, line=%llu bytes. \n",
               pNi->InImage.BytesPerLine, static_cast<unsigned long long>(ulLineBytes));
    return false;
}

// The input as it may be read while the output is written: the input itself,
// or, when the two buffers overlap, a copy from the internal allocator (freed
// by the holder).
class CDeskewInput {
public:
    CDeskewInput(const u8* pSrc, size_t ulSize) : pRead(pSrc), ulSize(ulSize) {}
    ~CDeskewInput() { FreeMemoryInternal(pCopy); }
    // Not copyable, since two holders of one copy would both free it.
    CDeskewInput(const CDeskewInput&) = delete;
    CDeskewInput& operator=(const CDeskewInput&) = delete;

    // false when the copy that an overlap needs cannot be allocated.
    bool Separate(const void* pOut, size_t ulOutSize) {
        const auto in = reinterpret_cast<std::uintptr_t>(pRead);
        const auto out = reinterpret_cast<std::uintptr_t>(pOut);
        // Two ranges are apart when one starts at or after the end of the other. For 100 input
        // bytes at 1000, an output at 1100 needs no copy and one at 1099 does. A null output is
        // allocated later and cannot overlap.
        if (pOut == nullptr || in >= out + ulOutSize || out >= in + ulSize) {
            return true;
        }
        pCopy = static_cast<u8*>(AllocateMemoryInternal(nullptr, ulSize, 0));
        if (pCopy == nullptr) {
            return false;
        }
        std::memcpy(pCopy, pRead, ulSize);
        // Line reads from the copy from now on, so the callers need not know whether one was made.
        pRead = pCopy;
        return true;
    }
    // y has 64 bits, so the product does not wrap where a 32-bit one would on large images.
    const u8* Line(std::uint64_t y, std::uint32_t stride) const { return pRead + y * stride; }

private:
    const u8* pRead;
    size_t ulSize;
    u8* pCopy = nullptr;
};

// The output buffer: the caller's, or a new one from the public allocator
// (pDes[0] stays null when it cannot be allocated).
bool DeskewOutput(void** pDes, size_t ulSize) {
    // A buffer given by the caller is used as it is and has to hold ulSize bytes; its size cannot
    // be checked here.
    if (pDes[0] == nullptr) {
        pDes[0] = AllocateMemory(nullptr, ulSize, 0);
    }
    return pDes[0] != nullptr;
}

long LowMemory(const char* fn, long* pStatus) {
    JPGLOG_FOR(fn, 1, "[%s:%d] %s : Error!!Low memory. \n");
    return Report(PT_MSG_NO_MEMORY, PT_STATUS_NO_MEMORY, pStatus);
}

// Pixel size and colour positions of the input, which the output keeps. The
// pixel size follows BitsPerPixel and the layout must fit into it: a one-byte
// pixel is grey, a three-byte pixel is R, G, B, a four-byte pixel is R, G, B,
// X (X, R, G, B with layout bit 16; R, G, B and a fourth byte without a
// four-byte layout bit). Grey output (OutMode bit value 2) is served for a
// one-byte input only.
struct DeskewPixel {
    long lBytes;
    // Byte positions of the colours within a pixel, used to place the pad colour.
    unsigned offsets[4];
};

bool DeskewPixelOf(const char* fn, const NIDATA* pNi, DeskewPixel* pPixel) {
    const unsigned bits = pNi->InImage.BitsPerPixel;
    const unsigned char layout = pNi->InImage.ScanMode;
    const bool greyOut = (pNi->OutImage.OutMode & kGreyOutputBit) != 0;
    bool fits = false;
    unsigned long sequence = 1;
    // Depth 8 is accepted first, whatever layout the record names, so the grey checks below
    // concern wider pixels alone.
    if (bits == 8) {
        fits = true;
    } else if ((layout & kGreyLayoutBit) != 0 || greyOut) {
        // A wider pixel marked as grey, or one that would have to be turned grey, is refused:
        // lines are copied byte for byte and no conversion takes place.
        fits = false;
    } else if ((layout & kRGBXLayoutBit) != 0) {
        fits = bits == 32;
        sequence = 2;
    } else if ((layout & kXRGBLayoutBit) != 0) {
        fits = bits == 32;
        sequence = 5;
    } else {
        fits = bits == 24 || bits == 32;
    }
    if (!fits) {
        JPGLOG_FOR(fn, 1, "[%s:%d] %s : Error!!Not supported: BitsPerPixel=%u, ScanMode=%d, OutMode=%d. \n",
                   bits, layout, pNi->OutImage.OutMode);
        return false;
    }
    pPixel->lBytes = static_cast<long>(bits / 8);
    // The sequence numbers are the ones SequenceOfLayout gives: 1, 2 for layout 8 and 5 for layout
    // 16.
    jpgGetRGBChannelSequence(pPixel->lBytes, sequence, pPixel->offsets);
    return true;
}

// Fills the first output line with the pad and copies it to every further line.
void FillDeskewPad(u8* pOut, const NIDATA* pNi, const DeskewPixel& px, std::uint64_t ulLineBytes,
                   std::uint64_t ulLines) {
    // A grey pixel is one byte, so the line can be set directly; a colour pixel needs its three
    // pad values put at the positions of its layout.
    if (px.lBytes == 1) {
        std::memset(pOut, pNi->OutImage.Gray.PadValue, ulLineBytes);
    } else {
        const long pad[3] = {pNi->OutImage.Color.PadValue[0], pNi->OutImage.Color.PadValue[1],
                             pNi->OutImage.Color.PadValue[2]};
        jpgCropFillPad(pOut, static_cast<long>(pNi->OutImage.ImageWidth), px.lBytes, px.offsets, pad);
    }
    for (std::uint64_t y = 1; y < ulLines; ++y) {
        std::memcpy(pOut + y * ulLineBytes, pOut, ulLineBytes);
    }
}

long BuildDeskewImage(const char* fn, void* pSrc, void** pDes, NIDATA* pNi, long* pStatus) {
    const std::uint32_t inWidth = pNi->InImage.Pixel;
    const std::uint32_t inLines = pNi->InImage.Line;
    const std::uint32_t outWidth = pNi->OutImage.ImageWidth;
    const std::uint32_t outLines = pNi->OutImage.ImageHeight;
    // Nothing to build is no error: the call reports OK and leaves pDes untouched, so a caller can
    // use it to settle the size alone.
    if (pSrc == nullptr || pDes == nullptr || inWidth == 0 || inLines == 0 || outWidth == 0 ||
        outLines == 0 || pNi->InImage.BitsPerPixel == 0) {
        return Report(PT_MSG_OK, PT_STATUS_OK, pStatus);
    }
    DeskewPixel px{};
    if (!DeskewPixelOf(fn, pNi, &px)) {
        return Report(PT_MSG_UNSUPPORTED, PT_STATUS_UNSUPPORTED_FORMAT, pStatus);
    }
    const std::uint32_t stride = pNi->InImage.BytesPerLine;
    // Widened to 64 bits before the multiplication, as a 32-bit width times the pixel size could
    // wrap and slip past the checks below.
    const std::uint64_t inLineBytes = static_cast<std::uint64_t>(inWidth) * px.lBytes;
    const std::uint64_t outLineBytes = static_cast<std::uint64_t>(outWidth) * px.lBytes;
    size_t outSize = 0;
    if (!StrideHoldsLine(fn, pNi, inLineBytes) || !ImageBytes(fn, outLineBytes, outLines, &outSize)) {
        return Report(PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, pStatus);
    }
    CDeskewInput in(static_cast<const u8*>(pSrc), InputBytes(stride, inLines, inLineBytes));
    // The order matters: the input is moved out of the way before the output is written, and the
    // output is allocated just when the caller gave none.
    if (!in.Separate(pDes[0], outSize) || !DeskewOutput(pDes, outSize)) {
        return LowMemory(fn, pStatus);
    }
    u8* out = static_cast<u8*>(pDes[0]);
    // The pad covers the whole output first and the content is laid over it, so the borders need
    // no handling of their own.
    FillDeskewPad(out, pNi, px, outLineBytes, outLines);

    // The content keeps its lines from the top and its centre column.
    JPGCropGeometry g{};
    jpgCropWholePage(&g, inWidth, inLines);
    jpgCropFixedSize(&g, outWidth, outLines);
    // The same bytes are copied from each line: the columns from lLeft up to, but not including,
    // lRight.
    const size_t count = static_cast<size_t>(g.lRight - g.lLeft) * px.lBytes;
    // y counts lines in both images, so input line y lands in output line y. Sideways, the content
    // starts lLeft pixels into the input and lPadLeft pixels into the output.
    for (long y = g.lTop; y < g.lBottom; ++y) {
        std::memcpy(out + y * outLineBytes + g.lPadLeft * px.lBytes, in.Line(y, stride) + g.lLeft * px.lBytes,
                    count);
    }
    return Report(PT_MSG_OK, PT_STATUS_OK, pStatus);
}

} // namespace

long DeskewCropCont(void* pSrc, void** /*pDes*/, NIDATA* pNi, void* pResult, long* pStatus) {
    const long message = MemoryAllocationTest(pSrc, pStatus);
    // In these functions a negative result is the failure; other values let the call go on.
    if (message < 0) {
        return message;
    }
    if (pNi == nullptr) {
        return Report(PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, pStatus);
    }
    // The caller's result block has to hold 260 bytes. It is returned all zero, even when the size
    // is refused afterwards.
    if (pResult != nullptr) {
        std::memset(pResult, 0, kDeskewResultSize);
    }
    return SettleDeskewSize(__func__, pNi, pStatus);
}

long GetDeskewCropContImage(void* pSrc, void** pDes, NIDATA* pNi, void* pShown, long* pStatus) {
    long message = MemoryAllocationTest(pSrc, pStatus);
    if (message >= 0) {
        message = MemoryAllocationTest(pShown, pStatus);
    }
    if (message < 0) {
        return message;
    }
    if (pNi == nullptr) {
        return Report(PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, pStatus);
    }
    // The record may have changed since the size was settled.
    message = SettleDeskewSize(__func__, pNi, pStatus);
    if (message != PT_MSG_OK) {
        return message;
    }
    return BuildDeskewImage(__func__, pSrc, pDes, pNi, pStatus);
}

long DeskewCrop(void* pSrc, void** pDes, NIDATA* pNi, void* pResult, long* pStatus) {
    long message = MemoryAllocationTest(pSrc, pStatus);
    if (message < 0) {
        return message;
    }
    // The size is settled first and the image built second. The second step settles the size
    // again, which changes nothing, as the record is the same in between.
    message = DeskewCropCont(pSrc, pDes, pNi, pResult, pStatus);
    if (message != PT_MSG_OK) {
        return message;
    }
    return GetDeskewCropContImage(pSrc, pDes, pNi, nullptr, pStatus);
}

// Copies the image with its lines packed and leaves the pixel values as they are. The output size
// is set to the input size even when there is nothing to copy.
long INT_EdgeCleanup(void* pSrc, void** pDes, NIDATA* pNi, void* /*pUnused*/, long* pStatus) {
    if (pNi == nullptr) {
        return Report(PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, pStatus);
    }
    const std::uint32_t width = pNi->InImage.Pixel;
    const std::uint32_t lines = pNi->InImage.Line;
    const unsigned bits = pNi->InImage.BitsPerPixel;
    pNi->OutImage.ImageWidth = width;
    pNi->OutImage.ImageHeight = lines;
    if (pSrc == nullptr || pDes == nullptr || width == 0 || lines == 0 || bits == 0) {
        return Report(PT_MSG_OK, PT_STATUS_OK, pStatus);
    }
    const std::uint32_t stride = pNi->InImage.BytesPerLine;
    // The depth may be below one byte here, so the bits are rounded up: 10 pixels of 1 bit take
    // (10 + 7) / 8 = 2 bytes.
    const std::uint64_t lineBytes = (static_cast<std::uint64_t>(bits) * width + 7) / 8;
    size_t outSize = 0;
    if (!StrideHoldsLine(__func__, pNi, lineBytes) || !ImageBytes(__func__, lineBytes, lines, &outSize)) {
        return Report(PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, pStatus);
    }
    u8* const src = static_cast<u8*>(pSrc);
    if (pDes[0] == pSrc) {
        // Packed in place: each line moves towards the start of the buffer,
        // never over a line that has not moved yet.
        if (stride != lineBytes) {
            for (std::uint64_t y = 1; y < lines; ++y) {
                std::memmove(src + y * lineBytes, src + y * stride, lineBytes);
            }
        }
        return Report(PT_MSG_OK, PT_STATUS_OK, pStatus);
    }
    CDeskewInput in(src, InputBytes(stride, lines, lineBytes));
    // Buffers that overlap without starting at the same address come this way and are read from a
    // copy.
    if (!in.Separate(pDes[0], outSize) || !DeskewOutput(pDes, outSize)) {
        return LowMemory(__func__, pStatus);
    }
    u8* out = static_cast<u8*>(pDes[0]);
    for (std::uint64_t y = 0; y < lines; ++y) {
        std::memcpy(out + y * lineBytes, in.Line(y, stride), lineBytes);
    }
    return Report(PT_MSG_OK, PT_STATUS_OK, pStatus);
}

long EdgeCleanup(void* pSrc, void** pDes, NIDATA* pNi, void* pUnused, long* pStatus) {
    const long message = MemoryAllocationTest(pSrc, pStatus);
    if (message < 0) {
        return message;
    }
    return INT_EdgeCleanup(pSrc, pDes, pNi, pUnused, pStatus);
}
