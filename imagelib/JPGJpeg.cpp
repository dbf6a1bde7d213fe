/*
 * Encodes and decodes JPEG images by two routes that share image ids: a bridge that drives
 * libjpeg-turbo, loaded at run time, and wrappers around the library's own codec. A bridge image
 * is opened by an initialise call, fed or read in strips and closed by a finish call, with its
 * state kept in arrays indexed by the id. A libjpeg error jumps back into the bridge; the hooks
 * record codes, and CheckCodes turns them into the caller's message and status. A failed libjpeg
 * call ends in jpgReset, which releases the id in both codecs and zeroes the id byte. The library
 * must be loaded before a coder is initialised.
 */
#include "JPGJpeg.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

// Only the declarations of the libjpeg 6.2 interface are used: the library
// itself is loaded at run time, never linked.
#include <jpeglib.h>

#include "JPGCommon.h"
#include "JPGDecoder.h"
#include "JPGEncoder.h"
#include "JPGJpegLib.h"
#include "Public.h"
#include "debug.h"

#if JPEG_LIB_VERSION != 62
#error "the bridge drives the libjpeg 6.2 interface: build against its headers (libjpeg62-turbo-dev)"
#endif

namespace {

// 1 at load; 0 for good once libjpeg-turbo was switched off.
std::atomic<long> nDoLibJPEG{1};

} // namespace

// Translates a result of the own codec into the pair the exported functions report: the message is
// returned, the status goes to *pStatus if the pointer is given. Results of 0 and above all count
// as success, so a count or id returned by the codec also maps to PT_MSG_OK. A negative code
// without a case of its own becomes PT_MSG_FAILURE with PT_STATUS_BAD_VALUE.
long jpgGetPTMessage(long lResult, long* pStatus) {
    long message;
    long status;
    if (lResult >= 0) {
        message = PT_MSG_OK;
        status = PT_STATUS_OK;
    } else {
        switch (lResult) {
        case JPGMsg_BadArgument:
            message = PT_MSG_BAD_VALUE;
            status = PT_STATUS_BAD_VALUE;
            break;
        case -3:
            message = PT_MSG_CRITICAL;
            status = PT_STATUS_SEQUENCE;
            break;
        case JPGMsg_Unsupported:
            message = PT_MSG_UNSUPPORTED;
            status = PT_STATUS_BAD_VALUE;
            break;
        case JPGMsg_NoImage:
            message = PT_MSG_BAD_DATA;
            status = PT_STATUS_SEQUENCE;
            break;
        case JPGMsg_NoMemory:
            message = PT_MSG_NO_MEMORY;
            status = PT_STATUS_NO_MEMORY;
            break;
        case -10:
            message = PT_MSG_BAD_VALUE;
            status = PT_STATUS_NULL_POINTER;
            break;
        // The one negative code whose message is PT_MSG_OK: a caller that tests just the message
        // goes on, and the damage shows only in the status. jpgDecoder wants the opposite and
        // catches this code before it gets here.
        case JPGMsg_DamagedData: // decoding went on: a warning only
            message = PT_MSG_OK;
            status = PT_STATUS_BAD_VALUE;
            break;
        case JPGMsg_DamagedHeader:
            message = PT_MSG_BAD_DATA;
            status = PT_STATUS_BAD_VALUE;
            break;
        default:
            message = PT_MSG_FAILURE;
            status = PT_STATUS_BAD_VALUE;
            break;
        }
    }
    if (pStatus != nullptr) {
        *pStatus = status;
    }
    return message;
}

// Reads the switch and, for a nonzero argument, turns it off first. The return value is the state
// after the call, so jpgDoRunLibJPEG(0) is a plain query and jpgDoRunLibJPEG(1) returns 0.
long jpgDoRunLibJPEG(long disable) {
    if (disable != 0) {
        long enabled = 1;
        // The exchange succeeds just for the call that finds 1 and stores 0, so the warning is
        // logged once even when several threads switch it off together.
        if (nDoLibJPEG.compare_exchange_strong(enabled, 0)) {
            JPGLOG(1, "[%s:%d] %s Warning!!LibJPEG throws exception.\n");
        }
    }
    return nDoLibJPEG.load();
}

long jpgDoRunIntelJpeg() {
    return 0;
}

// The four run and stop functions have empty bodies: calling them changes no state, and no other
// function here depends on them.
void jpgEncoderRun() {}

void jpgDecoderRun() {}

void jpgEncoderStop() {}

void jpgDecoderStop() {}

// ---------------------------------------------------------------------------
// libjpeg-turbo bridge
// ---------------------------------------------------------------------------

namespace {

// Sizes the per-id arrays so that an id is used as the index without subtracting 1. Loops over ids
// therefore start at 1, and 0 is free to mean "no image" in the caller's byte.
constexpr int kIds = JPG_MAX_IMAGE_ID + 1; // indexed by image id; entry 0 is never used
// Narrower than the array bound where JPG_MAX_IMAGE_ID is larger: the operations check against
// this value through BridgeId, whereas jpgReset and the two query functions accept every index
// below kIds.
constexpr int kBridgeIds = 8;              // ids the bridge's operations accept
constexpr int kLibJPEGVersion = JPEG_LIB_VERSION;
constexpr int kMessageText = 200;
// Serves twice: as the smallest first size of the encoder's output buffer and as the smallest step
// by which EmptyOutputBuffer enlarges it.
constexpr unsigned long kMinOutputBuffer = 4000000;
// The coder type tells which of an id's two libjpeg objects is live. It decides which destroy
// function a reset calls and which strip and finish operations accept the id.
constexpr int kCoderNone = 0;
constexpr int kCoderCompress = 1;
constexpr int kCoderDecompress = 2;
// libjpeg 6.2 message code of an allocation failure (JERR_OUT_OF_MEMORY).
constexpr int kLibJPEGOutOfMemory = 54;

// Null means not loaded. The operations that start, feed or finish a coder test it before they
// call through a LibJPEG_ pointer, because those pointers are null at the same times.
void* jpgLibJPEGHandle = nullptr;

// The 18 functions, null while libjpeg-turbo is not loaded. The pointer types
// come from the declarations; no symbol of libjpeg is referenced.
#define TL_LIBJPEG_FUNCTIONS(X)                                                                              \
    X(jpeg_std_error)                                                                                        \
    X(jpeg_CreateCompress)                                                                                   \
    X(jpeg_stdio_dest)                                                                                       \
    X(jpeg_set_defaults)                                                                                     \
    X(jpeg_set_quality)                                                                                      \
    X(jpeg_start_compress)                                                                                   \
    X(jpeg_write_scanlines)                                                                                  \
    X(jpeg_finish_compress)                                                                                  \
    X(jpeg_destroy_compress)                                                                                 \
    X(jpeg_CreateDecompress)                                                                                 \
    X(jpeg_stdio_src)                                                                                        \
    X(jpeg_read_header)                                                                                      \
    X(jpeg_start_decompress)                                                                                 \
    X(jpeg_read_scanlines)                                                                                   \
    X(jpeg_finish_decompress)                                                                                \
    X(jpeg_destroy_decompress)                                                                               \
    X(jpeg_mem_dest)                                                                                         \
    X(jpeg_mem_src)

// Declares one pointer per listed function, named with a prefix: jpeg_std_error is reached through
// LibJPEG_jpeg_std_error. The same list drives the lookup by name and the clearing, so a function
// added to the list is declared, loaded and cleared without further edits.
#define TL_LIBJPEG_POINTER(name) decltype(&::name) LibJPEG_##name = nullptr;
TL_LIBJPEG_FUNCTIONS(TL_LIBJPEG_POINTER)
#undef TL_LIBJPEG_POINTER

// Per-id state. Each entry belongs to the thread that owns the id; the start
// and stop of the library reset all of them while no JPEG work runs.
jpeg_compress_struct ljJCS[kIds];
// The addresses of these entries and of those in ljJCS identify the image inside the hooks, where
// libjpeg passes nothing but the object. An object must therefore stay in its array slot; one
// placed elsewhere would not be found by IdOfObject.
jpeg_decompress_struct ljJDS[kIds];
jpeg_error_mgr ljJCSErr[kIds];
jpeg_error_mgr ljJDSErr[kIds];
char strljLastErrorMsg[kIds][kMessageText];
// A negative value here means that the libjpeg call just made has failed. CheckCodes consumes it
// after the call and sets it back to 0, so that the next call starts without an old failure.
long lljMsgCode[kIds];    // recorded by the error hook: 0 or negative
// Negative with a message code of 0 stands for a warning: the operation goes on and reports this
// status at its end.
long lljStatusCode[kIds]; // recorded by the error and warning hooks: 0 or negative
// The layout of the caller's pixels, 0 to 5: 0 is grey, 1 and 3 are three-byte colour, 2, 4 and 5
// need four bytes. The encoder stores the caller's value, the decoder the one it settled on after
// reading the header.
long lljChannelSeq[kIds];
long lljImagePosY[kIds]; // lines written or read so far
// The encoder's compressed output: its buffer, the buffer's capacity while
// compressing and the size of the JPEG once compression ended.
unsigned char* pbyljBuffer[kIds];
// For a decoder the same entry holds the byte size of the source JPEG, which
// jpgLibJPEGDecoderSetSource compares with the size of the new buffer.
unsigned long long ulljBufferSize[kIds];
int nljCoderType[kIds];
// Bytes per pixel of the encoder's input lines (1, 3 or 4).
long lljBytesPerPixel[kIds];
// The decoder's JPEG as the caller handed it over.
const unsigned char* pbyljSource[kIds];
// The encoder's destination: its output grows in the library's own buffer.
jpeg_destination_mgr ljJCSDest[kIds];
// Where the error hook resumes the bridge operation of an id; set before
// each libjpeg call.
std::jmp_buf ljReturnPoint[kIds];
// 0 until the first reset, which only clears.
std::atomic<int> nljLibraryHasReset{0};

// Runs one libjpeg call with the id's return point set: false when the error
// hook ended it. The frames a libjpeg error unwinds (this one, libjpeg's, the
// hooks) hold no object with a destructor.
template <typename... P, typename... A> bool LjRun(int id, void (*fn)(P...), A... args) {
    // setjmp returns 0 when the point is set and nonzero when jpgLibJPEGError_Exit jumps here. The
    // point is valid only while this frame is active, which is why each libjpeg call needs its own
    // LjRun or LjRunR and none may be made directly once the hooks are installed.
    if (setjmp(ljReturnPoint[id]) != 0) {
        return false;
    }
    fn(args...);
    return true;
}

// The variant for functions with a result. When the error hook ends the call, *result keeps what
// the caller put there, so callers initialise it to a value that means failure, such as FALSE or 0
// lines.
template <typename R, typename... P, typename... A> bool LjRunR(int id, R* result, R (*fn)(P...), A... args) {
    if (setjmp(ljReturnPoint[id]) != 0) {
        return false;
    }
    *result = fn(args...);
    return true;
}

// Finds the id by comparing the object's address with each slot of both arrays, starting at 1. The
// result 0 means that the object belongs to no image, which the hooks have to handle.
int IdOfObject(const jpeg_common_struct* object) {
    for (int i = 1; i < kIds; ++i) {
        if (object == reinterpret_cast<const jpeg_common_struct*>(&ljJCS[i]) ||
            object == reinterpret_cast<const jpeg_common_struct*>(&ljJDS[i])) {
            return i;
        }
    }
    return 0;
}

long Store(long* pStatus, long status) {
    if (pStatus != nullptr) {
        *pStatus = status;
    }
    return status;
}

// libjpeg's message codes (as numbered by the 6.2 interface) and the codes
// they record: message code and status code, 0 where the code leaves them.
struct LibJPEGCodes {
    // Negative when the code stands for a failure of its own, 0 when the table has nothing to say
    // about the message.
    long lMessage;
    long lStatus;
};

// The rows of the mapping; codes of no row leave both codes as they are.
struct LibJPEGCodeRow {
    long lMessage;
    long lStatus;
    std::initializer_list<int> codes;
};

// Each code stands in one row only, so the order of the rows has no effect on the result. In the
// last row the message is 0: as a warning such a code changes just the status, while as an error
// RecordLibJPEGMessage supplies the message.
const LibJPEGCodeRow kLibJPEGCodeRows[] = {
    // arithmetic coding, CCIR601 sampling, colour conversions not built in; wrong library version
    {PT_MSG_UNSUPPORTED, PT_STATUS_UNSUPPORTED_MODE, {1, 12, 15, 25, 27}},
    // internal state of libjpeg, out of memory
    {PT_MSG_BAD_DATA, PT_STATUS_SEQUENCE, {2, 3, 20, 22, 54}},
    // bad parameters and tables
    {PT_MSG_BAD_VALUE, PT_STATUS_SEQUENCE, {5, 6, 7, 8, 9, 10, 11, 13, 14, 16, 17, 18, 19, 23, 26, 124, 125}},
    // a structure size of another libjpeg version
    {PT_MSG_CRITICAL, PT_STATUS_SEQUENCE, {21}},
    // too little data; damaged or short data (extraneous bytes, hit marker, bad
    // code, premature end, resync, too much data, arithmetic code, ICC profile)
    {0, PT_STATUS_BAD_VALUE, {67, 116, 117, 118, 120, 121, 123, 126, 127}},
};

// Searches the rows one after the other. Code 54 is found in the second row and gives
// PT_MSG_BAD_DATA with PT_STATUS_SEQUENCE; code 4 stands in no row and gives 0 and 0.
LibJPEGCodes MapLibJPEGCode(int code) {
    for (const LibJPEGCodeRow& row : kLibJPEGCodeRows) {
        for (int c : row.codes) {
            if (c == code) {
                return {row.lMessage, row.lStatus};
            }
        }
    }
    return {0, 0};
}

// Formats and logs libjpeg's message for the id and records its codes. An
// error always records a failure: the call it ended cannot go on, so where
// the table leaves the message code, libjpeg-turbo failed internally.
void RecordLibJPEGMessage(int id, jpeg_common_struct* cinfo, bool isError) {
    // libjpeg's formatter expects a buffer of JMSG_LENGTH_MAX bytes. The text starts empty so that
    // the copy below is valid even without a formatter, and snprintf cuts it to the id's slot and
    // terminates it.
    char text[JMSG_LENGTH_MAX] = "";
    if (cinfo->err->format_message != nullptr) {
        (*cinfo->err->format_message)(cinfo, text);
    }
    std::snprintf(strljLastErrorMsg[id], kMessageText, "%s", text);
    // Codes of 128 and above skip the table and count as unmapped.
    const int code = cinfo->err->msg_code;
    JPGLOG(1, "[%s:%d] %s Warning/Error!!libjpeg Code=%d, Msg=%s\n", code, text);
    const LibJPEGCodes codes = code < 128 ? MapLibJPEGCode(code) : LibJPEGCodes{0, 0};
    // For an error both codes end up negative in any case. Code 67 has message 0 and
    // PT_STATUS_BAD_VALUE in the table, so it records PT_MSG_BAD_DATA with PT_STATUS_BAD_VALUE; an
    // unmapped error gives PT_MSG_BAD_DATA with PT_STATUS_SEQUENCE. A negative code recorded
    // earlier is kept where the table has none to replace it.
    if (isError) {
        if (codes.lMessage < 0) {
            lljMsgCode[id] = codes.lMessage;
        } else if (lljMsgCode[id] >= 0) {
            lljMsgCode[id] = PT_MSG_BAD_DATA;
        }
        if (codes.lStatus < 0) {
            lljStatusCode[id] = codes.lStatus;
        } else if (lljStatusCode[id] >= 0) {
            lljStatusCode[id] = PT_STATUS_SEQUENCE;
        }
    } else if (codes.lStatus < 0) {
        // A warning touches the status alone, even if its row has a message code: a negative
        // message code would make CheckCodes end the operation.
        lljStatusCode[id] = codes.lStatus;
    }
}

// Must run after jpeg_std_error, which fills in the whole error manager with libjpeg's defaults
// and would overwrite these hooks. The default error_exit ends the process, so an object without
// them must not reach another libjpeg call. The message formatter and the reset function stay
// libjpeg's own.
void InstallHooks(jpeg_error_mgr* err) {
    err->error_exit = jpgLibJPEGError_Exit;
    err->emit_message = jpgLibJPEGError_Warning;
    err->output_message = jpgLibJPEGError_Message;
}

// After a libjpeg call: a recorded failure fails the operation (both codes
// taken, the id reset, 0 in *pbyId); a recorded warning becomes the status
// the operation reports (*plStatus) and the operation goes on. Returns the
// message code.
long CheckCodes(const char* fn, int id, unsigned char* pbyId, long* plStatus) {
    // The codes are copied out before jpgReset, which clears them together with the rest of the
    // id's state. After a negative return the libjpeg object is zeroed and the id byte is 0, so
    // the caller may no longer use cinfo, only leave and free its own temporary memory.
    if (lljMsgCode[id] < 0) {
        const long message = lljMsgCode[id];
        *plStatus = lljStatusCode[id];
        lljMsgCode[id] = 0;
        lljStatusCode[id] = 0;
        JPGLOG_FOR(fn, 1, "[%s:%d] %s Error!!Illegal image Id: byId=%d\n", static_cast<int>(*pbyId));
        jpgReset(pbyId, 0);
        return message;
    }
    // *plStatus is written only when there is something to report. A warning from an early call
    // therefore survives later calls that raise none, and a later warning replaces it.
    if (lljStatusCode[id] < 0) {
        *plStatus = lljStatusCode[id];
        lljMsgCode[id] = 0;
        lljStatusCode[id] = 0;
        JPGLOG_FOR(fn, 1, "[%s:%d] %s Warning!!Illegal image Id: byId=%d\n", static_cast<int>(*pbyId));
    }
    return PT_MSG_OK;
}

// Ends an operation: logs, stores the status, returns the message.
long Out(const char* fn, long message, long status, long* pStatus, int level = 2) {
    if (level <= 2) {
        JPGLOG_FOR(fn, 2, "[%s:%d] %s Out: lOut=%d, lStatus=%d\n", static_cast<int>(message),
                   static_cast<int>(status));
    } else {
        JPGLOG_FOR(fn, 3, "[%s:%d] %s Out: lOut=%d, lStatus=%d\n", static_cast<int>(message),
                   static_cast<int>(status));
    }
    Store(pStatus, status);
    return message;
}

// A refused call on the caller's id byte: the image the byte names is
// released, so that no id is left in use once the byte is 0.
long Refuse(const char* fn, unsigned char* pbyId, long message, long status, long* pStatus) {
    // Reached for every kind of refusal, including one for a missing id pointer, so null has to be
    // accepted. The order matters: the reset reads the byte to learn what to release and then
    // zeroes it.
    if (pbyId != nullptr) {
        jpgReset(pbyId, 0);
    }
    return Out(fn, message, status, pStatus);
}

// Also guards the array accesses: callers test it before they use the byte as an index.
bool BridgeId(unsigned char byId) {
    return byId >= 1 && byId <= kBridgeIds;
}

// The refusals of both strip operations, in their order: libjpeg-turbo not
// loaded, no buffer or a stride below 1, no id pointer, an id outside 1 to 8
// or one the bridge runs no such coder on. 0 when the call may go on, else
// the refusal's message (the caller's byte released and 0).
long CheckStripCall(const char* fn, unsigned char* pbyId, const void* pbyBuffer, long lLinesNum,
                    long lBytesPerLine, int coder, long* pStatus) {
    // This comes first, so that without the library each strip call gives the same answer whatever
    // its other arguments are.
    if (jpgLibJPEGHandle == nullptr) {
        JPGLOG_FOR(fn, 1, "[%s:%d] %s Error!!LibJPEG isn't loaded.\n");
        return Refuse(fn, pbyId, PT_MSG_BAD_DATA, PT_STATUS_SEQUENCE, pStatus);
    }
    if (pbyBuffer == nullptr || lBytesPerLine < 1) {
        JPGLOG_FOR(fn, 1, "[%s:%d] %s Error!!Bad value: pbyBuffer=%p, lLinesNum=%d, lBytesPerLine=%d\n",
                   pbyBuffer, static_cast<int>(lLinesNum), static_cast<int>(lBytesPerLine));
        return Refuse(fn, pbyId, PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, pStatus);
    }
    // Uses Out, not Refuse, since there is no byte to release.
    if (pbyId == nullptr) {
        JPGLOG_FOR(fn, 1, "[%s:%d] %s Error!!Illegal image Id address: pbyId=%p\n",
                   static_cast<void*>(pbyId));
        return Out(fn, PT_MSG_FAILURE, PT_STATUS_SEQUENCE, pStatus);
    }
    // The range test stands first in the condition, so that nljCoderType is not read with an id
    // outside the accepted range. The type test also rejects an id that was never initialised, one
    // already finished and one opened for the other direction.
    if (!BridgeId(*pbyId) || nljCoderType[*pbyId] != coder) {
        JPGLOG_FOR(fn, 1, "[%s:%d] %s Error!!Wrong calling sequence. byId=%d\n", static_cast<int>(*pbyId));
        return Refuse(fn, pbyId, PT_MSG_BAD_DATA, PT_STATUS_SEQUENCE, pStatus);
    }
    return PT_MSG_OK;
}

// Clears the bridge's state of one id; with libjpeg loaded after the first
// reset its object is destroyed and its buffer freed.
void ResetBridgeId(int id, bool hasReset) {
    // The object has to be destroyed before the memset below: libjpeg reaches its own allocations
    // through pointers inside the structure, and zeroing it first would lose them. The coder type
    // selects the object, and kCoderNone skips the step, which is how the finish operations avoid
    // a second destroy.
    if (hasReset && jpgLibJPEGHandle != nullptr) {
        if (nljCoderType[id] == kCoderCompress) {
            LjRun(id, LibJPEG_jpeg_destroy_compress, &ljJCS[id]);
        } else if (nljCoderType[id] == kCoderDecompress) {
            LjRun(id, LibJPEG_jpeg_destroy_decompress, &ljJDS[id]);
        }
    }
    // Clearing the codes after the destroy also drops anything the hooks recorded during it, so
    // the next user of the id does not inherit a failure.
    lljMsgCode[id] = 0;
    lljStatusCode[id] = 0;
    std::memset(strljLastErrorMsg[id], 0, kMessageText);
    std::memset(&ljJCS[id], 0, sizeof ljJCS[id]);
    std::memset(&ljJDS[id], 0, sizeof ljJDS[id]);
    std::memset(&ljJCSErr[id], 0, sizeof ljJCSErr[id]);
    std::memset(&ljJDSErr[id], 0, sizeof ljJDSErr[id]);
    std::memset(&ljJCSDest[id], 0, sizeof ljJCSDest[id]);
    lljChannelSeq[id] = 0;
    lljImagePosY[id] = 0;
    lljBytesPerPixel[id] = 0;
    // Only forgotten, not freed: the source JPEG belongs to the caller.
    pbyljSource[id] = nullptr;
    // Before the first reset no buffer has been handed out, so the pointer is just cleared. Later
    // the buffer of an encoder that was abandoned or failed is freed here.
    if (hasReset) {
        FreeMemoryInternal(pbyljBuffer[id]);
    }
    pbyljBuffer[id] = nullptr;
    ulljBufferSize[id] = 0;
    nljCoderType[id] = kCoderNone;
}

// The id assignment of both initialise operations: the caller's former id
// (1 to 8) is reset, a new one is assigned into *pbyNew.
long AssignForCoder(const char* fn, unsigned char* pbyId, unsigned char* pbyNew, long* plStatus) {
    // On every path that returns an error the new id stays 0 and the caller has nothing to
    // release. The message is returned and the status goes to *plStatus, which must not be null
    // here.
    if (pbyId == nullptr) {
        JPGLOG_FOR(fn, 1, "[%s:%d] %s Error!!Illegal image Id address: pbyId=%p\n",
                   static_cast<void*>(pbyId));
        *plStatus = PT_STATUS_SEQUENCE;
        return PT_MSG_FAILURE;
    }
    // A byte above 8 cannot come from the bridge, so the call fails instead of opening a new
    // image. The byte is still reset, and so is whatever it names in the own codec.
    if (*pbyId > kBridgeIds) {
        JPGLOG_FOR(fn, 1, "[%s:%d] %s Error!!Illegal image Id: byId=%d\n", static_cast<int>(*pbyId));
        jpgReset(pbyId, 0);
        *plStatus = PT_STATUS_SEQUENCE;
        return PT_MSG_FAILURE;
    }
    // An id still in use is released before the new one is assigned, so a caller that initialises
    // again with the same byte does not use up a second id.
    if (*pbyId != 0) {
        jpgReset(pbyId, 0);
    }
    *pbyNew = 0;
    const long message = jpgAssign(pbyNew, plStatus);
    if (message < 0) {
        return message;
    }
    // Drops an output buffer the slot may still hold, because the encoder stores a new pointer in
    // it later and the old one would be lost.
    FreeMemoryInternal(pbyljBuffer[*pbyNew]);
    pbyljBuffer[*pbyNew] = nullptr;
    return PT_MSG_OK;
}

// The encoder's memory destination. Its buffer grows through the library's
// allocator, so the buffer the id holds is always the one to free.
void InitDestination(j_compress_ptr) {}

// Called by libjpeg when the output buffer is full. The whole capacity then counts as written, so
// the data continues at offset "used" in the larger buffer.
boolean EmptyOutputBuffer(j_compress_ptr cinfo) {
    const int id = IdOfObject(reinterpret_cast<jpeg_common_struct*>(cinfo));
    const unsigned long long used = ulljBufferSize[id];
    // Grows by half, but by at least 4,000,000 bytes: 4,000,000 becomes 8,000,000, then
    // 12,000,000, and from there half wins and gives 18,000,000.
    const unsigned long long grown = used + std::max<unsigned long long>(used / 2, kMinOutputBuffer);
    void* p = jpgAllocateRetry(pbyljBuffer[id], static_cast<long>(grown));
    if (p == nullptr) {
        // error_exit does not return: it jumps to the id's return point, so the lines below run
        // only with a valid pointer. The code is set by hand because the hook reads it from the
        // error manager and looks it up in the table.
        cinfo->err->msg_code = kLibJPEGOutOfMemory;
        (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
    }
    // The block may have moved, so both the stored pointer and libjpeg's write position are set
    // anew. The stored pointer is the one a later reset frees.
    pbyljBuffer[id] = static_cast<unsigned char*>(p);
    ulljBufferSize[id] = grown;
    cinfo->dest->next_output_byte = pbyljBuffer[id] + used;
    cinfo->dest->free_in_buffer = static_cast<size_t>(grown - used);
    // TRUE tells libjpeg that room was made. Returning FALSE would suspend the compressor, and the
    // write loop counts on each line being taken.
    return TRUE;
}

// Called from jpeg_finish_compress. It turns the capacity into the size of the JPEG by taking off
// the unused tail: a capacity of 4,000,000 with 3,900,000 bytes free leaves 100,000.
void TermDestination(j_compress_ptr cinfo) {
    const int id = IdOfObject(reinterpret_cast<jpeg_common_struct*>(cinfo));
    ulljBufferSize[id] -= cinfo->dest->free_in_buffer;
}

// Bytes per pixel of a decoder's output layout.
long OutputPixelBytes(long seq, int components) {
    if (seq == 0) {
        return components;
    }
    return seq == 1 || seq == 3 ? 3 : 4;
}

long BitsOfSequence(long seq) {
    if (seq == 2 || seq == 4 || seq == 5) {
        return 32;
    }
    return seq == 0 ? 8 : 24;
}

// The JFIF density in dots per inch: as stored for unit 1, converted from
// dots per centimetre for unit 2; any other unit leaves the outputs.
// Whether the data after the header (up to EOI or the end of the stream) can
// hold the blocks of the frame just read. Arithmetic-coded data may code a
// block in less than a bit, so it is not estimated.
bool EntropyDataHoldsFrame(const jpeg_decompress_struct* cinfo, const unsigned char* pbyJFIF,
                           unsigned long ulJFIFSize) {
    // Returning true means "no objection": without a source, or with more components than the
    // arrays below can hold, no estimate is made and libjpeg decides by itself.
    if (cinfo->arith_code || cinfo->src == nullptr || cinfo->num_components > JPG_MAX_COMPONENTS) {
        return true;
    }
    // A position outside the stream is the memory source's own end marker:
    // the header used up every byte.
    const auto start = reinterpret_cast<std::uintptr_t>(cinfo->src->next_input_byte);
    const auto base = reinterpret_cast<std::uintptr_t>(pbyJFIF);
    // The first comparison keeps the unsigned subtraction from wrapping around. A position exactly
    // at the end is still inside and leaves no bytes of data.
    const bool inside = start >= base && start - base <= ulJFIFSize;
    int h[JPG_MAX_COMPONENTS] = {};
    int v[JPG_MAX_COMPONENTS] = {};
    for (int c = 0; c < cinfo->num_components; ++c) {
        h[c] = cinfo->comp_info[c].h_samp_factor;
        v[c] = cinfo->comp_info[c].v_samp_factor;
    }
    const unsigned long bytes =
        inside ? jpgEntropyBytesToEOI(pbyJFIF, ulJFIFSize, static_cast<unsigned long>(start - base)) : 0;
    // Compares two bounds: the bytes present after the header and the smallest number of blocks
    // that a frame of this size and sampling needs. A progressive file has its own lower limit of
    // bits per block, hence the choice in the last argument.
    const long long blocks = jpgFrameLeastBlocks(static_cast<long>(cinfo->image_width),
                                                 static_cast<long>(cinfo->image_height),
                                                 cinfo->num_components, h, v);
    return jpgEntropyDataHoldsBlocks(bytes, blocks,
                                     cinfo->progressive_mode ? JPG_LEAST_BITS_PROGRESSIVE_BLOCK
                                                             : JPG_LEAST_BITS_SEQUENTIAL_BLOCK);
}

// Adding 0.5 before the cast rounds to the nearest whole number: 118 dots per centimetre give
// 299.72, then 300.22, and finally 300. With a unit other than 1 or 2 neither output is written,
// so callers see the values they passed in.
void Resolution(const jpeg_decompress_struct* cinfo, long* plX, long* plY) {
    if (cinfo->density_unit == 1) {
        *plX = cinfo->X_density;
        *plY = cinfo->Y_density;
    } else if (cinfo->density_unit == 2) {
        *plX = static_cast<long>(cinfo->X_density * 2.54 + 0.5);
        *plY = static_cast<long>(cinfo->Y_density * 2.54 + 0.5);
    }
}

// R, G, B of a line (from the decoder) into the caller's layout; the fourth
// byte of a 4-byte pixel is 0.
void SpreadLine(const unsigned char* rgb, unsigned char* out, long width, long seq) {
    unsigned off[4];
    // Asks for the offsets of a 4-byte pixel even when the layout has 3 bytes; the fourth offset
    // is used only if the pixel really has 4 bytes.
    jpgGetRGBChannelSequence(4, static_cast<unsigned long>(seq), off);
    const long bytes = OutputPixelBytes(seq, 3);
    for (long x = 0; x < width; ++x) {
        unsigned char* p = out + x * bytes;
        if (bytes == 4) {
            p[off[3]] = 0;
        }
        p[off[0]] = rgb[3 * x];
        p[off[1]] = rgb[3 * x + 1];
        p[off[2]] = rgb[3 * x + 2];
    }
}

// A caller's pixel line in R, G, B order for the encoder.
void GatherLine(const unsigned char* in, unsigned char* rgb, long width, long bytes, long seq) {
    unsigned off[4];
    jpgGetRGBChannelSequence(bytes, static_cast<unsigned long>(seq), off);
    for (long x = 0; x < width; ++x) {
        const unsigned char* p = in + x * bytes;
        rgb[3 * x] = p[off[0]];
        rgb[3 * x + 1] = p[off[1]];
        rgb[3 * x + 2] = p[off[2]];
    }
}

} // namespace

void jpgLibJPEGError_Exit(jpeg_common_struct* cinfo) {
    const int id = IdOfObject(cinfo);
    // There is no return point to jump to, and libjpeg does not allow this hook to return to it,
    // so ending the process is all that remains.
    if (id == 0) {
        // Every object the bridge hands to libjpeg is one of the id's; an
        // error of another cannot be resumed anywhere.
        JPGLOG(1, "[%s:%d] %s Error!!libjpeg object of no image Id: %p\n", static_cast<void*>(cinfo));
        std::abort();
    }
    // The codes have to be stored before the jump, because CheckCodes finds the reason of the
    // failure only there. The jump makes the LjRun or LjRunR that made the call return false.
    RecordLibJPEGMessage(id, cinfo, true);
    std::longjmp(ljReturnPoint[id], 1);
}

// libjpeg passes a negative level for a warning about damaged data and 0 or more for trace output.
// The hook returns to libjpeg, which goes on with the data it has.
void jpgLibJPEGError_Warning(jpeg_common_struct* cinfo, int msgLevel) {
    if (msgLevel >= 0) {
        return; // trace messages
    }
    const int id = IdOfObject(cinfo);
    // Unlike an error, a warning of an unknown object can be passed over, as nothing has to be
    // resumed.
    if (id != 0) {
        RecordLibJPEGMessage(id, cinfo, false);
    }
    // Replacing the default hook also replaces its counting, so the warning count is kept up here.
    ++cinfo->err->num_warnings;
}

// Empty on purpose of the interface: libjpeg's default would print the text to stderr, while here
// the hooks have already logged it.
void jpgLibJPEGError_Message(jpeg_common_struct*) {}

long jpgPTIsLibJPEGLoaded() {
    return jpgLibJPEGHandle != nullptr ? 1 : 0;
}

// Returns PT_MSG_OK and PT_STATUS_OK whether or not the library could be loaded; callers learn the
// outcome from jpgPTIsLibJPEGLoaded. With a library already loaded, or a null path, it does
// nothing but log and store the status.
long jpgLibJPEGLoadLibrary(const char* path, long* pStatus) {
    JPGLOG(3, "[%s:%d] %s In\n");
    if (jpgLibJPEGHandle == nullptr && path != nullptr) {
        jpgLibJPEGFreeLibrary();
        void* handle = dlopen(path, RTLD_LAZY);
        if (handle == nullptr) {
            JPGLOG(1, "[%s:%d] %s Warning!!Load libjpeg library failed! %s\n", path);
        } else {
            // Stored before the lookups so that jpgLibJPEGFreeLibrary can close the handle again
            // if a name is missing.
            jpgLibJPEGHandle = handle;
            // Loading is all or nothing: one missing function unloads the library, so a set handle
            // implies that every pointer of the list is set.
            bool all = true;
#define TL_LIBJPEG_LOOKUP(name)                                                                              \
    if (void* symbol = dlsym(handle, #name); symbol != nullptr) {                                            \
        LibJPEG_##name = reinterpret_cast<decltype(LibJPEG_##name)>(symbol);                                 \
    } else {                                                                                                 \
        all = false;                                                                                         \
    }
            TL_LIBJPEG_FUNCTIONS(TL_LIBJPEG_LOOKUP)
#undef TL_LIBJPEG_LOOKUP
            if (!all) {
                JPGLOG(1, "[%s:%d] %s Warning!!Load libjpeg functions failed! %s\n", path);
                jpgLibJPEGFreeLibrary();
            } else {
                JPGLOG(3, "[%s:%d] %s Load libjpeg library success. %s\n", path);
            }
        }
    }
    JPGLOG(3, "[%s:%d] %s Out: msg=%d, lStatus=%d\n", 0, 0);
    Store(pStatus, PT_STATUS_OK);
    return PT_MSG_OK;
}

// Open images have to be reset before this call. Once the handle is null, ResetBridgeId no longer
// calls libjpeg's destroy functions, and the memory inside those objects would stay allocated.
void jpgLibJPEGFreeLibrary() {
    JPGLOG(3, "[%s:%d] %s \n");
    if (jpgLibJPEGHandle != nullptr) {
        dlclose(jpgLibJPEGHandle);
    }
    jpgLibJPEGHandle = nullptr;
#define TL_LIBJPEG_CLEAR(name) LibJPEG_##name = nullptr;
    // The pointers would otherwise refer to code that is no longer mapped.
    TL_LIBJPEG_FUNCTIONS(TL_LIBJPEG_CLEAR)
#undef TL_LIBJPEG_CLEAR
}

// Returns 1 and the name, or 0 if it does not fit. The name takes 14 bytes with its terminator, so
// a buffer of 13 gets an empty string and the result 0; a null buffer or a size below 1 is left
// alone.
long jpgLibJPEGGetLibraryFileName(char* buf, long size) {
    static const char kName[] = "libjpeg.so.62";
    if (buf == nullptr || size < 1) {
        return 0;
    }
    buf[0] = 0;
    if (size < static_cast<long>(sizeof kName)) {
        return 0;
    }
    std::memcpy(buf, kName, sizeof kName);
    return 1;
}

// The low four bits are a step from 0 to 15, spread over the libjpeg qualities 20 to 98. Step 0
// gives 20, step 7 gives 7 * 78 / 15 = 36 and so 56, and step 15 gives 98. The division is done in
// integers after the multiplication, which keeps the steps apart.
long jpgQualityOfByte(unsigned char byQuality) {
    return (byQuality & 0x0F) * 78 / 15 + 20;
}

// Both encoders compare the result with 255 and refuse the call on a match, so a quality byte may
// fail on its sampling part even though its quality part is in range.
long jpgSamplingOfByte(unsigned char byQuality) {
    return jpgCodecSamplingValue(jpgSamplingFromQualityByte(byQuality));
}

// An id outside the arrays counts as one without a coder, so callers may ask with an unchecked
// byte.
int jpgLibJPEGCoderType(unsigned char byId) {
    return byId >= 1 && byId < kIds ? nljCoderType[byId] : kCoderNone;
}

long jpgLibJPEGLinesDone(unsigned char byId) {
    return byId >= 1 && byId < kIds ? lljImagePosY[byId] : 0;
}

// Releases one image, or all of them if "all" is nonzero, in the bridge and in the own codec.
// Refusals, failures and the finish operations end here. It returns PT_MSG_OK in every case, so
// callers need not test it.
long jpgReset(unsigned char* pbyImageId, long all) {
    JPGLOG(6, "[%s:%d] %s In\n");
    if (pbyImageId == nullptr && all == 0) {
        JPGLOG(6, "[%s:%d] %s Out\n");
        return PT_MSG_OK;
    }
    // This empty range stays in place when the byte is 0 or beyond the arrays: the loop then does
    // nothing, but the own codec is still called with the byte.
    int first = 0;
    int last = -1;
    if (all != 0) {
        JPGLOG(1, "[%s:%d] %s LIBJPEG_VERSION=%d\n", kLibJPEGVersion);
        first = 1;
        last = kIds - 1;
    } else {
        JPGLOG(6, "[%s:%d] %s In: pbyImageId[0]=%d\n", static_cast<int>(*pbyImageId));
        if (*pbyImageId >= 1 && *pbyImageId < kIds) {
            first = last = *pbyImageId;
        }
    }
    // Read once before the loop and set after it, so the first reset treats all the ids it covers
    // alike, namely as having nothing to free.
    const bool hasReset = nljLibraryHasReset.load(std::memory_order_relaxed) != 0;
    for (int id = first; id <= last; ++id) {
        ResetBridgeId(id, hasReset);
    }
    nljLibraryHasReset.store(1, std::memory_order_relaxed);
    // The own codec takes -1 for all images. With "all" at 0 the pointer cannot be null, as the
    // test at the top has returned already.
    int own = all != 0 ? -1 : *pbyImageId;
    PTJPGResetJpeg(&own);
    // Zeroed last, because the byte is still needed above to choose the image in both codecs.
    if (pbyImageId != nullptr) {
        *pbyImageId = 0;
        JPGLOG(6, "[%s:%d] %s Out: pbyImageId[0]=%d\n", static_cast<int>(*pbyImageId));
    }
    JPGLOG(6, "[%s:%d] %s Out\n");
    return PT_MSG_OK;
}

long jpgAssign(unsigned char* pbyImageId, long* pStatus) {
    JPGLOG(2, "[%s:%d] %s In\n");
    if (pbyImageId == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!MSGOut: %d\n", static_cast<int>(JPGMsg_BadArgument));
        return jpgGetPTMessage(JPGMsg_BadArgument, pStatus);
    }
    JPGLOG(6, "[%s:%d] %s In: pbyImageId[0]=%d\n", static_cast<int>(*pbyImageId));
    // Frees the image the byte names before asking for a new id, and leaves the byte at 0. If no
    // id is available it stays 0, so a failed assignment looks like "no image" to the caller.
    jpgReset(pbyImageId, 0);
    int id = 0;
    long status = 0;
    // The status goes to a local first, as pStatus may be null while the message is needed in any
    // case.
    const long message = jpgGetPTMessage(jpgAssignImageId(&id), &status);
    if (message >= 0) {
        *pbyImageId = static_cast<unsigned char>(id);
    }
    JPGLOG(6, "[%s:%d] %s Out: pbyImageId[0]=%d\n", static_cast<int>(*pbyImageId));
    if (pStatus != nullptr) {
        *pStatus = status;
        JPGLOG(2, "[%s:%d] %s Out: *pStatus=%d\n", static_cast<int>(status));
    }
    JPGLOG(2, "[%s:%d] %s MSGOut: %d\n", static_cast<int>(message));
    return message;
}

// Opens an image for compression. The arguments are checked first, then an id is assigned, then
// the libjpeg object is created, configured and started. The caller's byte gets the new id only at
// the very end; until then the id lives in byNew, and a failure leaves the byte at 0.
long jpgLibJPEGEncoderInitialize(unsigned char* pbyId, unsigned char byQuality, long lChannelSeq,
                                 long lBitsPerPixel, long lWidth, long lHeight, long lResolutionX,
                                 long lResolutionY, long* pStatus) {
    JPGLOG(2, "[%s:%d] %s In: pbyId=%p, byQuality=%d, lChannelSeq=%d, lBitsPerPixel=%d\n",
           static_cast<void*>(pbyId), static_cast<int>(byQuality), static_cast<int>(lChannelSeq),
           static_cast<int>(lBitsPerPixel));
    JPGLOG(2, "[%s:%d] %s In: lWidth=%d, lHeight=%d, lResolutionX=%d, lResolutionY=%d\n",
           static_cast<int>(lWidth), static_cast<int>(lHeight), static_cast<int>(lResolutionX),
           static_cast<int>(lResolutionY));
    const long sampling = jpgSamplingOfByte(byQuality);
    const long quality = jpgQualityOfByte(byQuality);
    if (jpgLibJPEGHandle == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!LibJPEG isn't loaded.\n");
        return Refuse(__func__, pbyId, PT_MSG_BAD_DATA, PT_STATUS_SEQUENCE, pStatus);
    }
    if (lChannelSeq < 0 || lChannelSeq >= 6) {
        JPGLOG(1, "[%s:%d] %s Error!!Bad value: lChannelSeq=%d\n", static_cast<int>(lChannelSeq));
        return Refuse(__func__, pbyId, PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, pStatus);
    }
    // A 3-byte pixel has no room for the 4-byte layouts 2, 4 and 5.
    const bool threeBytes = lBitsPerPixel == 24 && (lChannelSeq == 1 || lChannelSeq == 3);
    // What remains allowed: 8 bits with layout 0, 24 bits with layouts 1 and 3, and 32 bits with
    // layouts 1 to 5. With 32 bits and layout 1 the fourth byte is carried along and dropped by
    // GatherLine.
    if ((lBitsPerPixel == 8 && lChannelSeq != 0) || (lBitsPerPixel == 24 && !threeBytes) ||
        (lBitsPerPixel == 32 && lChannelSeq == 0) ||
        (lBitsPerPixel != 8 && lBitsPerPixel != 24 && lBitsPerPixel != 32)) {
        JPGLOG(1, "[%s:%d] %s Error!!Unsupported image: lBitsPerPixel=%d\n", static_cast<int>(lBitsPerPixel));
        return Refuse(__func__, pbyId, PT_MSG_UNSUPPORTED, PT_STATUS_UNSUPPORTED_FORMAT, pStatus);
    }
    if (lWidth < 1 || lHeight < 1) {
        JPGLOG(1, "[%s:%d] %s Error!!Bad value: lWidth=%d, lHeight=%d\n", static_cast<int>(lWidth),
               static_cast<int>(lHeight));
        return Refuse(__func__, pbyId, PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, pStatus);
    }
    if (sampling == 255) {
        JPGLOG(1, "[%s:%d] %s Error!!Bad value: lPTJpgSampling=%d, lPTQuality=%d\n", 255,
               static_cast<int>(quality));
        return Refuse(__func__, pbyId, PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, pStatus);
    }
    long status = PT_STATUS_OK;
    unsigned char byNew = 0;
    long message = AssignForCoder(__func__, pbyId, &byNew, &status);
    if (message < 0) {
        return Out(__func__, message, status, pStatus);
    }
    const int id = byNew;
    JPGLOG(6, "[%s:%d] %s nDoGetID=%d, byId=%d\n", 1, id);
    JPGLOG(6, "[%s:%d] %s Set variables: Id=%d\n", id);
    // Set before the object is created, so that a reset after any later failure knows to destroy a
    // compressor. If the creation itself fails, libjpeg's destroy copes with the half-made object,
    // as it checks for a memory manager first.
    nljCoderType[id] = kCoderCompress;
    lljImagePosY[id] = 0;
    ulljBufferSize[id] = 0;
    lljBytesPerPixel[id] = lBitsPerPixel / 8;
    std::memset(strljLastErrorMsg[id], 0, kMessageText);
    // The components libjpeg sees, not those of the caller: 32-bit lines are reduced to R, G, B
    // first and count as 3.
    const int components = lBitsPerPixel == 8 ? 1 : 3;

    jpeg_compress_struct* cinfo = &ljJCS[id];
    // The error manager has to be in place before jpeg_CreateCompress, which can already fail, for
    // example on a different structure size; libjpeg keeps this pointer when it clears the rest of
    // the structure.
    cinfo->err = LibJPEG_jpeg_std_error(&ljJCSErr[id]);
    InstallHooks(&ljJCSErr[id]);
    LjRun(id, LibJPEG_jpeg_CreateCompress, cinfo, kLibJPEGVersion, sizeof(jpeg_compress_struct));
    if ((message = CheckCodes(__func__, id, &byNew, &status)) < 0) {
        return Out(__func__, message, status, pStatus);
    }
    // The size of the raw image in bytes, rounded up from bits and computed in 64 bits. A 24-bit
    // image of 1000 by 1000 pixels has 3,000,000 bytes; 35 percent of that is 1,050,000, so the
    // minimum of 4,000,000 is allocated. For 4000 by 3000 pixels the share wins with about
    // 12,600,000 bytes.
    const unsigned long long raw =
        (static_cast<unsigned long long>(lBitsPerPixel) * static_cast<unsigned long long>(lWidth) *
             static_cast<unsigned long long>(lHeight) +
         7) /
        8;
    const unsigned long long size = std::max<unsigned long long>(
        static_cast<unsigned long long>(static_cast<double>(raw) * 0.35), kMinOutputBuffer);
    pbyljBuffer[id] = static_cast<unsigned char*>(jpgAllocateRetry(nullptr, static_cast<long>(size)));
    if (pbyljBuffer[id] == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!MSGOut: %d, Allocate size: %u\n", static_cast<int>(PT_MSG_NO_MEMORY),
               static_cast<unsigned>(size));
        jpgReset(&byNew, 0);
        return Out(__func__, PT_MSG_NO_MEMORY, PT_STATUS_NO_MEMORY, pStatus);
    }
    // From here to the end of compression this is the capacity, and it has to match the buffer:
    // EmptyOutputBuffer takes it as the amount written, TermDestination subtracts the free rest
    // from it.
    ulljBufferSize[id] = size;
    ljJCSDest[id].next_output_byte = pbyljBuffer[id];
    ljJCSDest[id].free_in_buffer = static_cast<size_t>(size);
    ljJCSDest[id].init_destination = InitDestination;
    ljJCSDest[id].empty_output_buffer = EmptyOutputBuffer;
    ljJCSDest[id].term_destination = TermDestination;
    cinfo->dest = &ljJCSDest[id];

    cinfo->image_width = static_cast<JDIMENSION>(lWidth);
    cinfo->image_height = static_cast<JDIMENSION>(lHeight);
    cinfo->input_components = components;
    // Must be set before jpeg_set_defaults, which derives the colour space of the file and the
    // component table from it. Colour is announced as RGB for every layout, since the strips are
    // brought into that order.
    cinfo->in_color_space = lChannelSeq == 0 ? JCS_GRAYSCALE : JCS_RGB;
    lljChannelSeq[id] = lChannelSeq;
    LjRun(id, LibJPEG_jpeg_set_defaults, cinfo);
    if ((message = CheckCodes(__func__, id, &byNew, &status)) < 0) {
        return Out(__func__, message, status, pStatus);
    }
    // Unit 1 means dots per inch. Density and sampling follow jpeg_set_defaults, because that call
    // writes its own values into the same fields.
    cinfo->density_unit = 1;
    cinfo->X_density = static_cast<UINT16>(lResolutionX);
    cinfo->Y_density = static_cast<UINT16>(lResolutionY);
    // Only the luma factors vary; with both chroma components at 1 by 1, a luma of 2 by 2 stores
    // chroma at half the width and half the height. A grey image has one component and keeps the
    // default.
    if (components == 3) {
        const JPGLumaSampling luma = jpgSamplingFromCodecValue(sampling);
        cinfo->comp_info[0].h_samp_factor = static_cast<int>(jpgSamplingHFactor(luma));
        cinfo->comp_info[0].v_samp_factor = static_cast<int>(jpgSamplingVFactor(luma));
        for (int c = 1; c < 3; ++c) {
            cinfo->comp_info[c].h_samp_factor = 1;
            cinfo->comp_info[c].v_samp_factor = 1;
        }
    }
    // The last argument limits the quantisation values to the 8-bit range that baseline JPEG
    // allows.
    LjRun(id, LibJPEG_jpeg_set_quality, cinfo, static_cast<int>(quality), static_cast<boolean>(TRUE));
    if ((message = CheckCodes(__func__, id, &byNew, &status)) < 0) {
        return Out(__func__, message, status, pStatus);
    }
    JPGLOG(6, "[%s:%d] %s LibJPEG_jpeg_start_compress: Id=%d\n", id);
    // TRUE makes libjpeg write all the tables, so the result can be decoded on its own. No setting
    // of the image may change after this call.
    LjRun(id, LibJPEG_jpeg_start_compress, cinfo, static_cast<boolean>(TRUE));
    if ((message = CheckCodes(__func__, id, &byNew, &status)) < 0) {
        return Out(__func__, message, status, pStatus);
    }
    *pbyId = byNew;
    // The status may still be a warning gathered on the way, even though the message is PT_MSG_OK.
    return Out(__func__, PT_MSG_OK, status, pStatus);
}

// Compresses the lines of one strip, one libjpeg call per line. Strips may have any number of
// lines and must come from top to bottom, as the position is kept in lljImagePosY and not passed
// in.
long jpgLibJPEGEncoderWriteStrip(unsigned char* pbyId, const unsigned char* pbyBuffer, long lLinesNum,
                                 long lBytesPerLine, long* pStatus) {
    JPGLOG(3, "[%s:%d] %s In\n");
    if (const long refused =
            CheckStripCall(__func__, pbyId, pbyBuffer, lLinesNum, lBytesPerLine, kCoderCompress, pStatus);
        refused != PT_MSG_OK) {
        return refused;
    }
    const int id = *pbyId;
    // An empty strip succeeds and leaves the image open.
    if (lLinesNum < 1) {
        return Out(__func__, PT_MSG_OK, PT_STATUS_OK, pStatus, 3);
    }
    jpeg_compress_struct* cinfo = &ljJCS[id];
    const long width = static_cast<long>(cinfo->image_width);
    const long bytes = lljBytesPerPixel[id];
    // Lines may be longer than the pixels need, the rest being padding, but not shorter: otherwise
    // the end of a line would be read from the next one.
    if (lBytesPerLine < width * bytes) {
        JPGLOG(1, "[%s:%d] %s Error!!Bad value: pbyBuffer=%p, lLinesNum=%d, lBytesPerLine=%d\n",
               static_cast<const void*>(pbyBuffer), static_cast<int>(lLinesNum),
               static_cast<int>(lBytesPerLine));
        return Refuse(__func__, pbyId, PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, pStatus);
    }
    // Lines in another order than R, G, B, or 4-byte pixels, go through a
    // line of R, G, B.
    const long seq = lljChannelSeq[id];
    // Grey lines and 3-byte lines of layout 1 already have libjpeg's order and go in without a
    // copy. Layout 3 with 24 bits and every 32-bit layout go through GatherLine.
    const bool gather = seq != 0 && (seq != 1 || bytes != 3);
    unsigned char* line = nullptr;
    if (gather) {
        line = static_cast<unsigned char*>(jpgAllocateRetry(nullptr, 3 * width));
        if (line == nullptr) {
            JPGLOG(1, "[%s:%d] %s Error!!MSGOut: %d, Allocate size: %d\n", static_cast<int>(PT_MSG_NO_MEMORY),
                   static_cast<int>(3 * width));
            jpgReset(pbyId, 0);
            return Out(__func__, PT_MSG_NO_MEMORY, PT_STATUS_NO_MEMORY, pStatus, 3);
        }
    }
    JPGLOG(6, "[%s:%d] %s EncoderWriteStrip: Id=%d\n", id);
    long message = PT_MSG_OK;
    long status = PT_STATUS_OK;
    // Lines beyond the image height are ignored without an error. With a height of 100 and 96
    // lines done, a strip of 16 uses its first 4 lines.
    for (long i = 0; i < lLinesNum && lljImagePosY[id] < static_cast<long>(cinfo->image_height); ++i) {
        const unsigned char* src = pbyBuffer + i * lBytesPerLine;
        // libjpeg's parameter type is not const although the input is only read, so the cast does
        // not expose the caller's pixels to a change.
        JSAMPROW row = const_cast<JSAMPROW>(src);
        if (gather) {
            GatherLine(src, line, width, bytes, seq);
            row = line;
        }
        JDIMENSION written = 0;
        LjRunR(id, &written, LibJPEG_jpeg_write_scanlines, cinfo, &row, static_cast<JDIMENSION>(1));
        // On failure the id has been reset and cinfo is zeroed, so the loop has to be left before
        // its condition reads the image height again.
        if ((message = CheckCodes(__func__, id, pbyId, &status)) < 0) {
            break;
        }
        ++lljImagePosY[id];
    }
    // Reached after a failure too, which is why the loop breaks and does not return.
    FreeMemoryInternal(line);
    return Out(__func__, message, status, pStatus, 3);
}

// Ends the compression and hands over the JPEG, in the caller's buffer if *pbyJFIF is set, else in
// a newly allocated one. Whatever the outcome, the id is released and the byte is 0 afterwards.
long jpgLibJPEGEncoderFinish(unsigned char* pbyId, unsigned char** pbyJFIF, unsigned long* pulJFIFBufferSize,
                             long* pStatus) {
    JPGLOG(3, "[%s:%d] %s In\n");
    if (jpgLibJPEGHandle == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!LibJPEG isn't loaded.\n");
        return Refuse(__func__, pbyId, PT_MSG_BAD_DATA, PT_STATUS_SEQUENCE, pStatus);
    }
    if (pbyJFIF == nullptr || pulJFIFBufferSize == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!Bad value: pbyJFIF=%p, pulJFIFBufferSize=%p\n",
               static_cast<void*>(pbyJFIF), static_cast<void*>(pulJFIFBufferSize));
        return Refuse(__func__, pbyId, PT_MSG_BAD_VALUE, PT_STATUS_NULL_POINTER, pStatus);
    }
    if (pbyId == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!Illegal image Id address: pbyId=%p\n", static_cast<void*>(pbyId));
        return Out(__func__, PT_MSG_FAILURE, PT_STATUS_SEQUENCE, pStatus);
    }
    const int id = *pbyId;
    // A byte of 0 means there is nothing to finish: the call succeeds and writes neither the
    // buffer pointer nor the size.
    if (id == 0) {
        return Out(__func__, PT_MSG_OK, PT_STATUS_OK, pStatus);
    }
    if (!BridgeId(*pbyId)) {
        JPGLOG(1, "[%s:%d] %s Error!!Illegal image Id: byId=%d\n", id);
        return Refuse(__func__, pbyId, PT_MSG_FAILURE, PT_STATUS_SEQUENCE, pStatus);
    }
    if (nljCoderType[id] != kCoderCompress) {
        JPGLOG(1, "[%s:%d] %s Error!!Wrong calling sequence. byId=%d\n", id);
        return Refuse(__func__, pbyId, PT_MSG_BAD_DATA, PT_STATUS_SEQUENCE, pStatus);
    }
    JPGLOG(6, "[%s:%d] %s Finish compression: Id=%d\n", id);
    jpeg_compress_struct* cinfo = &ljJCS[id];
    // Without a single line there is no image to complete, so the call is refused and the
    // half-open object destroyed through the reset.
    if (lljImagePosY[id] == 0 || cinfo->image_height == 0) {
        JPGLOG(1, "[%s:%d] %s Error!!Bad value: ljJCS[byId].image_height=%d\n",
               static_cast<int>(cinfo->image_height));
        return Refuse(__func__, pbyId, PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, pStatus);
    }
    long status = PT_STATUS_OK;
    // jpeg_finish_compress raises an error if fewer lines than image_height were written. Lowering
    // the height to the lines present, say from 100 to 96, avoids that: the JPEG is still
    // delivered, and PT_STATUS_BAD_VALUE beside PT_MSG_OK tells the caller that lines were
    // missing.
    if (lljImagePosY[id] < static_cast<long>(cinfo->image_height)) {
        JPGLOG(1,
               "[%s:%d] %s Warning!!Wrong jpeg length. byId=%d, lljImagePosY[byId]=%d, "
               "ljJCS[byId].image_height=%d\n",
               id, static_cast<int>(lljImagePosY[id]), static_cast<int>(cinfo->image_height));
        cinfo->image_height = static_cast<JDIMENSION>(lljImagePosY[id]);
        status = PT_STATUS_BAD_VALUE;
    }
    // Flushes the last data and calls TermDestination, so from here on ulljBufferSize is the size
    // of the JPEG and no longer the capacity.
    LjRun(id, LibJPEG_jpeg_finish_compress, cinfo);
    long message = CheckCodes(__func__, id, pbyId, &status);
    if (message < 0) {
        return Out(__func__, message, status, pStatus);
    }
    // Frees libjpeg's working memory. The output buffer is the bridge's own and survives, so it
    // can be copied below.
    LjRun(id, LibJPEG_jpeg_destroy_compress, cinfo);
    if ((message = CheckCodes(__func__, id, pbyId, &status)) < 0) {
        return Out(__func__, message, status, pStatus);
    }
    std::memset(cinfo, 0, sizeof *cinfo);
    std::memset(&ljJCSErr[id], 0, sizeof ljJCSErr[id]);
    // With the type at kCoderNone, the jpgReset at the end does not destroy the object again.
    nljCoderType[id] = kCoderNone;
    JPGLOG(6, "[%s:%d] %s Output image buffer: Id=%d\n", id);
    if (pbyljBuffer[id] != nullptr && ulljBufferSize[id] != 0) {
        const unsigned long long size = ulljBufferSize[id];
        // The buffer for the caller comes from jpgAllocateRetryExt, while the bridge's own comes
        // from jpgAllocateRetry. In this code the first kind is released with FreeMemory and the
        // second with FreeMemoryInternal, and the two are not mixed.
        if (*pbyJFIF == nullptr) {
            *pbyJFIF = static_cast<unsigned char*>(jpgAllocateRetryExt(nullptr, static_cast<long>(size)));
            if (*pbyJFIF == nullptr) {
                JPGLOG(1, "[%s:%d] %s Error!!MSGOut: %d, Allocate size: %d\n",
                       static_cast<int>(PT_MSG_NO_MEMORY), static_cast<int>(size));
                return Refuse(__func__, pbyId, PT_MSG_NO_MEMORY, PT_STATUS_NO_MEMORY, pStatus);
            }
        }
        std::memcpy(*pbyJFIF, pbyljBuffer[id], static_cast<size_t>(size));
        *pulJFIFBufferSize = static_cast<unsigned long>(size);
        FreeMemoryInternal(pbyljBuffer[id]);
        pbyljBuffer[id] = nullptr;
        ulljBufferSize[id] = 0;
        lljImagePosY[id] = 0;
    }
    JPGLOG(6, "[%s:%d] %s Out: pbyId[0]=%d\n", id);
    jpgReset(pbyId, 0);
    return Out(__func__, PT_MSG_OK, status, pStatus);
}

// Opens a JPEG for decoding: checks the arguments, assigns an id, reads the header, starts the
// decompressor and then reports the size and layout. No output value is written before the image
// has been accepted, and the caller's byte gets the id only after that.
long jpgLibJPEGDecoderInitialize(unsigned char* pbyId, const unsigned char* pbyJFIF, unsigned long ulJFIFSize,
                                 long lChannelSeq, long* plBitsPerPixel, long* plWidth, long* plHeight,
                                 long* plResolutionX, long* plResolutionY, long* pStatus) {
    JPGLOG(2, "[%s:%d] %s In: pbyId=%p, pbyJFIF=%p, ulJFIFSize=%lu, lChannelSeq=%d\n",
           static_cast<void*>(pbyId), static_cast<const void*>(pbyJFIF), ulJFIFSize,
           static_cast<int>(lChannelSeq));
    if (jpgLibJPEGHandle == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!LibJPEG isn't loaded.\n");
        return Refuse(__func__, pbyId, PT_MSG_BAD_DATA, PT_STATUS_SEQUENCE, pStatus);
    }
    if (pbyJFIF == nullptr || ulJFIFSize == 0) {
        JPGLOG(1, "[%s:%d] %s Error!!Bad value: pbyJFIF=%p, ulJFIFSize=%u\n",
               static_cast<const void*>(pbyJFIF), static_cast<unsigned>(ulJFIFSize));
        return Refuse(__func__, pbyId, PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, pStatus);
    }
    if (lChannelSeq < 0 || lChannelSeq >= 6) {
        JPGLOG(1, "[%s:%d] %s Error!!Bad value: lChannelSeq=%d\n", static_cast<int>(lChannelSeq));
        return Refuse(__func__, pbyId, PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, pStatus);
    }
    long status = PT_STATUS_OK;
    unsigned char byNew = 0;
    long message = AssignForCoder(__func__, pbyId, &byNew, &status);
    if (message < 0) {
        return Out(__func__, message, status, pStatus);
    }
    const int id = byNew;
    lljChannelSeq[id] = 0;
    // Set before the object is created, as in the encoder, so that a reset after any later failure
    // destroys a decompressor.
    nljCoderType[id] = kCoderDecompress;
    lljImagePosY[id] = 0;
    // Records size and address of the source for jpgLibJPEGDecoderSetSource. The data is not
    // copied: libjpeg reads from the caller's buffer during each strip, so it must stay valid
    // until the image is finished or has been moved to another buffer.
    ulljBufferSize[id] = ulJFIFSize;
    pbyljSource[id] = pbyJFIF;
    std::memset(strljLastErrorMsg[id], 0, kMessageText);

    jpeg_decompress_struct* cinfo = &ljJDS[id];
    JPGLOG(7, "[%s:%d] %s Set LibJPEG_jpeg_std_error()\n");
    cinfo->err = LibJPEG_jpeg_std_error(&ljJDSErr[id]);
    InstallHooks(&ljJDSErr[id]);
    JPGLOG(7, "[%s:%d] %s Set LibJPEG_jpeg_create_decompress()\n");
    LjRun(id, LibJPEG_jpeg_CreateDecompress, cinfo, kLibJPEGVersion, sizeof(jpeg_decompress_struct));
    if ((message = CheckCodes(__func__, id, &byNew, &status)) < 0) {
        return Out(__func__, message, status, pStatus);
    }
    JPGLOG(7, "[%s:%d] %s Set LibJPEG_jpeg_mem_src()\n");
    LjRun(id, LibJPEG_jpeg_mem_src, cinfo, pbyJFIF, ulJFIFSize);
    if ((message = CheckCodes(__func__, id, &byNew, &status)) < 0) {
        return Out(__func__, message, status, pStatus);
    }
    int header = 0;
    // TRUE demands an image, so a stream with tables only is reported as an error. Any result but
    // JPEG_HEADER_OK is refused as bad data.
    const bool read = LjRunR(id, &header, LibJPEG_jpeg_read_header, cinfo, static_cast<boolean>(TRUE));
    if ((message = CheckCodes(__func__, id, &byNew, &status)) < 0) {
        return Out(__func__, message, status, pStatus);
    }
    if (!read || header != JPEG_HEADER_OK) {
        JPGLOG(1, "[%s:%d] %s Error!!Wrong jpeg format.\n");
        jpgReset(&byNew, 0);
        return Out(__func__, PT_MSG_BAD_DATA, PT_STATUS_BAD_VALUE, pStatus);
    }
    // The output colour space has to be chosen between reading the header and starting the
    // decompressor. Four components are also asked for as RGB; if libjpeg has no conversion from
    // the file's colour space, starting fails through the error hook. Other component counts are
    // refused here.
    if (cinfo->num_components == 1) {
        cinfo->out_color_space = JCS_GRAYSCALE;
    } else if (cinfo->num_components == 3 || cinfo->num_components == 4) {
        cinfo->out_color_space = JCS_RGB;
    } else {
        JPGLOG(1, "[%s:%d] %s Error!!Unsupported jpeg format.\n");
        jpgReset(&byNew, 0);
        return Out(__func__, PT_MSG_UNSUPPORTED, PT_STATUS_UNSUPPORTED_FORMAT, pStatus);
    }
    // Checked before the start, because jpeg_start_decompress allocates by the frame size in the
    // header and, for a progressive file, reads all the scans. A short stream that announces a
    // huge frame is thus refused at little cost.
    if (!EntropyDataHoldsFrame(cinfo, pbyJFIF, ulJFIFSize)) {
        JPGLOG(1, "[%s:%d] %s Error!!Wrong jpeg format. Too little data for the frame.\n");
        jpgReset(&byNew, 0);
        return Out(__func__, PT_MSG_BAD_DATA, PT_STATUS_BAD_VALUE, pStatus);
    }
    JPGLOG(6, "[%s:%d] %s LibJPEG_jpeg_start_decompress: Id=%d\n", id);
    // FALSE is also what remains when the error hook ends the call, though CheckCodes returns
    // first in that case. The test further down is for a start that stopped without an error.
    boolean started = FALSE;
    LjRunR(id, &started, LibJPEG_jpeg_start_decompress, cinfo);
    if ((message = CheckCodes(__func__, id, &byNew, &status)) < 0) {
        return Out(__func__, message, status, pStatus);
    }
    if (!started) {
        JPGLOG(1, "[%s:%d] %s Error!!Wrong jpeg format.\n");
        jpgReset(&byNew, 0);
        return Out(__func__, PT_MSG_BAD_DATA, PT_STATUS_BAD_VALUE, pStatus);
    }
    JPGLOG(6, "[%s:%d] %s Check image info: Id=%d\n", id);
    // The strips are written as one byte per sample, so only 8-bit data can be delivered.
    if (cinfo->data_precision != 8) {
        JPGLOG(1, "[%s:%d] %s Error!!Unsupported jpeg format.\n");
        jpgReset(&byNew, 0);
        return Out(__func__, PT_MSG_UNSUPPORTED, PT_STATUS_UNSUPPORTED_FORMAT, pStatus);
    }
    if (cinfo->output_width == 0 || cinfo->output_height == 0) {
        JPGLOG(1, "[%s:%d] %s Error!!Wrong jpeg image size.\n");
        jpgReset(&byNew, 0);
        return Out(__func__, PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, pStatus);
    }
    JPGLOG(6, "[%s:%d] %s Output information: Id=%d\n", id);
    // The file decides between grey and colour, the caller only chooses the colour layout. If
    // layout 4 is asked for, a grey file gives 0 and 8 bits, a colour file 4 and 32 bits; if 0 is
    // asked for, a colour file gives 1 and 24 bits.
    lljChannelSeq[id] = cinfo->output_components == 1 ? 0 : (lChannelSeq == 0 ? 1 : lChannelSeq);
    if (plBitsPerPixel != nullptr) {
        *plBitsPerPixel = BitsOfSequence(lljChannelSeq[id]);
        JPGLOG(2, "[%s:%d] %s Out: plBitsPerPixel[0]=%d\n", static_cast<int>(*plBitsPerPixel));
    }
    if (plWidth != nullptr) {
        *plWidth = static_cast<long>(cinfo->output_width);
        JPGLOG(2, "[%s:%d] %s Out: plWidth[0]=%d\n", static_cast<int>(*plWidth));
    }
    if (plHeight != nullptr) {
        *plHeight = static_cast<long>(cinfo->output_height);
        JPGLOG(2, "[%s:%d] %s Out: plHeight[0]=%d\n", static_cast<int>(*plHeight));
    }
    // The resolution is filled in only when both pointers are given; one alone is ignored.
    if (plResolutionX != nullptr && plResolutionY != nullptr) {
        Resolution(cinfo, plResolutionX, plResolutionY);
        JPGLOG(2, "[%s:%d] %s Out: plResolutionX[0]=%d\n", static_cast<int>(*plResolutionX));
        JPGLOG(2, "[%s:%d] %s Out: plResolutionY[0]=%d\n", static_cast<int>(*plResolutionY));
    }
    *pbyId = byNew;
    return Out(__func__, PT_MSG_OK, status, pStatus);
}

// Decodes the next lines into the caller's buffer, or into a new one if *pbyBuffer is null. Strips
// are delivered from top to bottom, with lljImagePosY as the position. A null pbyBuffer itself has
// already been refused by CheckStripCall.
long jpgLibJPEGDecoderReadStrip(unsigned char* pbyId, unsigned char** pbyBuffer, long lLinesNum,
                                long lBytesPerLine, long* pStatus) {
    JPGLOG(3, "[%s:%d] %s In\n");
    if (const long refused =
            CheckStripCall(__func__, pbyId, pbyBuffer, lLinesNum, lBytesPerLine, kCoderDecompress, pStatus);
        refused != PT_MSG_OK) {
        return refused;
    }
    const int id = *pbyId;
    jpeg_decompress_struct* cinfo = &ljJDS[id];
    const long height = static_cast<long>(cinfo->output_height);
    const long width = static_cast<long>(cinfo->output_width);
    long lines = lLinesNum;
    // A count of 0 or less asks for the whole image, but only as long as no line has been read;
    // after that it asks for nothing.
    if (lines <= 0) {
        lines = lljImagePosY[id] == 0 ? height : 0;
    }
    // Cuts the request to what is left: with a height of 100 and 96 lines read, a request for 16
    // becomes 4, and at the end of the image it becomes 0.
    lines = std::min(lines, height - lljImagePosY[id]);
    const long seq = lljChannelSeq[id];
    if (cinfo->output_components == 1 && seq != 0) {
        JPGLOG(1, "[%s:%d] %s Error!!Unsupported image: lBitsPerPixel=%d\n",
               static_cast<int>(BitsOfSequence(seq)));
        return Refuse(__func__, pbyId, PT_MSG_UNSUPPORTED, PT_STATUS_UNSUPPORTED_FORMAT, pStatus);
    }
    if (seq < 0 || seq >= 6) {
        JPGLOG(1, "[%s:%d] %s Error!!Unsupported image: lljChannelSeq[byId]=%d\n", static_cast<int>(seq));
        return Refuse(__func__, pbyId, PT_MSG_UNSUPPORTED, PT_STATUS_UNSUPPORTED_FORMAT, pStatus);
    }
    // The line must hold every pixel in the output layout. A width of 100 needs 100 bytes in grey,
    // 300 in layouts 1 and 3 and 400 in the others.
    if (lBytesPerLine < width * OutputPixelBytes(seq, cinfo->output_components)) {
        JPGLOG(1, "[%s:%d] %s Error!!Bad value: lBytesPerLine=%d\n", static_cast<int>(lBytesPerLine));
        return Refuse(__func__, pbyId, PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, pStatus);
    }
    JPGLOG(6, "[%s:%d] %s DecoderReadStrip: Id=%d\n", id);
    // At the end of the image the call succeeds without touching the buffer pointer, so no empty
    // buffer is allocated.
    if (lines <= 0) {
        return Out(__func__, PT_MSG_OK, PT_STATUS_OK, pStatus, 3);
    }
    // Remembers that the buffer was made by this call. Only then may a failure free it and set the
    // caller's pointer back to null; a buffer the caller brought is never freed.
    unsigned char* allocated = nullptr;
    if (*pbyBuffer == nullptr) {
        const long size = lines * lBytesPerLine;
        allocated = static_cast<unsigned char*>(jpgAllocateRetryExt(nullptr, size));
        if (allocated == nullptr) {
            JPGLOG(1, "[%s:%d] %s Error!!MSGOut: %d, Allocate size: %u\n", static_cast<int>(PT_MSG_NO_MEMORY),
                   static_cast<unsigned>(size));
            return Refuse(__func__, pbyId, PT_MSG_NO_MEMORY, PT_STATUS_NO_MEMORY, pStatus);
        }
        *pbyBuffer = allocated;
    }
    // Grey and layout 1 are what libjpeg writes, so it decodes straight into the output. The other
    // layouts are decoded into a spare line of 3 bytes per pixel and rearranged by SpreadLine.
    const bool spread = seq != 0 && seq != 1;
    unsigned char* line = nullptr;
    if (spread) {
        line = static_cast<unsigned char*>(jpgAllocateRetry(nullptr, 3 * width));
        if (line == nullptr) {
            JPGLOG(1, "[%s:%d] %s Error!!MSGOut: %d, Allocate size: %d\n", static_cast<int>(PT_MSG_NO_MEMORY),
                   static_cast<int>(3 * width));
            if (allocated != nullptr) {
                FreeMemory(allocated);
                *pbyBuffer = nullptr;
            }
            return Refuse(__func__, pbyId, PT_MSG_NO_MEMORY, PT_STATUS_NO_MEMORY, pStatus);
        }
    }
    long message = PT_MSG_OK;
    long status = PT_STATUS_OK;
    for (long i = 0; i < lines; ++i) {
        unsigned char* out = *pbyBuffer + i * lBytesPerLine;
        JSAMPROW row = spread ? line : out;
        JDIMENSION got = 0;
        LjRunR(id, &got, LibJPEG_jpeg_read_scanlines, cinfo, &row, static_cast<JDIMENSION>(1));
        if ((message = CheckCodes(__func__, id, pbyId, &status)) < 0) {
            break;
        }
        // No line and no error means that libjpeg got no further. The call then ends with
        // PT_MSG_OK and PT_STATUS_BAD_VALUE; the lines decoded so far remain in the buffer and in
        // the count, the rest of the buffer is not written.
        if (got == 0) {
            JPGLOG(1, "[%s:%d] %s Warning!!Wrong jpeg length.\n");
            status = PT_STATUS_BAD_VALUE;
            break;
        }
        if (spread) {
            SpreadLine(line, out, width, seq);
        }
        // Counted only after the line has been delivered, so the position stays equal to the
        // number of lines the caller has received.
        ++lljImagePosY[id];
    }
    FreeMemoryInternal(line);
    if (message < 0 && allocated != nullptr) {
        FreeMemory(allocated);
        *pbyBuffer = nullptr;
    }
    return Out(__func__, message, status, pStatus, 3);
}

// Closes a decoder. The byte is 0 afterwards on every path with an id pointer, whether the call
// succeeds, fails or is refused.
long jpgLibJPEGDecoderFinish(unsigned char* pbyId, long* pStatus) {
    JPGLOG(3, "[%s:%d] %s In\n");
    if (pbyId == nullptr) {
        if (jpgLibJPEGHandle == nullptr) {
            return Out(__func__, PT_MSG_BAD_DATA, PT_STATUS_SEQUENCE, pStatus);
        }
        JPGLOG(1, "[%s:%d] %s Error!!Illegal image Id address: pbyId=%p\n", static_cast<void*>(pbyId));
        return Out(__func__, PT_MSG_FAILURE, PT_STATUS_SEQUENCE, pStatus);
    }
    if (jpgLibJPEGHandle == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!LibJPEG isn't loaded.\n");
        return Refuse(__func__, pbyId, PT_MSG_BAD_DATA, PT_STATUS_SEQUENCE, pStatus);
    }
    const int id = *pbyId;
    // Nothing is open under 0, so finishing it succeeds, as in the encoder.
    if (id == 0) {
        return Out(__func__, PT_MSG_OK, PT_STATUS_OK, pStatus, 3);
    }
    if (!BridgeId(*pbyId)) {
        JPGLOG(1, "[%s:%d] %s Error!!Illegal image Id: byId=%d\n", id);
        return Refuse(__func__, pbyId, PT_MSG_FAILURE, PT_STATUS_SEQUENCE, pStatus);
    }
    if (nljCoderType[id] != kCoderDecompress) {
        JPGLOG(1, "[%s:%d] %s Error!!Wrong calling sequence. byId=%d\n", id);
        return Refuse(__func__, pbyId, PT_MSG_BAD_DATA, PT_STATUS_SEQUENCE, pStatus);
    }
    jpeg_decompress_struct* cinfo = &ljJDS[id];
    long status = PT_STATUS_OK;
    boolean finished = FALSE;
    // libjpeg raises its "too little data" error if not all lines have been read. Ending an image
    // early therefore gives PT_MSG_BAD_DATA, and the id is released all the same by CheckCodes;
    // jpgReset is the way to drop an image without that message.
    LjRunR(id, &finished, LibJPEG_jpeg_finish_decompress, cinfo);
    long message = CheckCodes(__func__, id, pbyId, &status);
    if (message < 0) {
        return Out(__func__, message, status, pStatus, 3);
    }
    if (!finished) {
        JPGLOG(1, "[%s:%d] %s Error!!Illegal image Id address: pbyId=%p\n", static_cast<void*>(pbyId));
        return Refuse(__func__, pbyId, PT_MSG_FAILURE, PT_STATUS_SEQUENCE, pStatus);
    }
    LjRun(id, LibJPEG_jpeg_destroy_decompress, cinfo);
    if ((message = CheckCodes(__func__, id, pbyId, &status)) < 0) {
        return Out(__func__, message, status, pStatus, 3);
    }
    std::memset(cinfo, 0, sizeof *cinfo);
    std::memset(&ljJDSErr[id], 0, sizeof ljJDSErr[id]);
    // Keeps the reset on the next line from destroying the object a second time.
    nljCoderType[id] = kCoderNone;
    jpgReset(pbyId, 0);
    return Out(__func__, PT_MSG_OK, status, pStatus, 3);
}

// Moves an open decoder to another buffer with the same JPEG, for callers whose data lies at a new
// address between two strips. The new buffer must hold the same bytes, since decoding goes on in
// the middle of them; only the size is compared.
long jpgLibJPEGDecoderSetSource(unsigned char* pbyId, const unsigned char* pbyJFIF, unsigned long ulJFIFSize,
                                long* pStatus) {
    if (pbyId == nullptr) {
        return Out(__func__, PT_MSG_FAILURE, PT_STATUS_SEQUENCE, pStatus, 3);
    }
    const int id = *pbyId;
    // The range test comes before the array access. A refusal releases the image, as the decoder
    // would otherwise go on with a source the caller may have given up.
    if (!BridgeId(*pbyId) || nljCoderType[id] != kCoderDecompress || pbyJFIF == nullptr ||
        ulJFIFSize != ulljBufferSize[id]) {
        JPGLOG(1, "[%s:%d] %s Error!!Wrong calling sequence. byId=%d\n", id);
        return Refuse(__func__, pbyId, PT_MSG_BAD_DATA, PT_STATUS_SEQUENCE, pStatus);
    }
    if (pbyJFIF != pbyljSource[id]) {
        // Past the end of the data the memory source reads a marker of its
        // own, which stays where it is.
        jpeg_source_mgr* src = ljJDS[id].src;
        const auto at = reinterpret_cast<std::uintptr_t>(src->next_input_byte);
        const auto base = reinterpret_cast<std::uintptr_t>(pbyljSource[id]);
        // The read position is kept as an offset: 500 bytes into the old buffer becomes 500 bytes
        // into the new one. The count of bytes left is unchanged, since the size is the same. The
        // old buffer is used as an address only and is not read.
        if (at >= base && at - base <= ulJFIFSize) {
            src->next_input_byte = pbyJFIF + (at - base);
        }
        // The new address is the base for the next move.
        pbyljSource[id] = pbyJFIF;
    }
    return Out(__func__, PT_MSG_OK, PT_STATUS_OK, pStatus, 3);
}

// Reports size, layout and resolution, either of the open decoder the byte names or, if the byte
// is 0, of the JPEG passed in. Its own refusals use Out, not Refuse: a failed query leaves the
// caller's image open.
long jpgLibJPEGDecoderGetImageInfo(unsigned char* pbyId, const unsigned char* pbyJFIF,
                                   unsigned long ulJFIFSize, long* plBitsPerPixel, long* plWidth,
                                   long* plHeight, long* plResolutionX, long* plResolutionY, long* pStatus) {
    JPGLOG(3, "[%s:%d] %s In\n");
    if (jpgLibJPEGHandle == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!LibJPEG isn't loaded.\n");
        return Out(__func__, PT_MSG_BAD_DATA, PT_STATUS_SEQUENCE, pStatus);
    }
    if (pbyId == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!Illegal image Id address: pbyId=%p\n", static_cast<void*>(pbyId));
        return Out(__func__, PT_MSG_FAILURE, PT_STATUS_SEQUENCE, pStatus);
    }
    if (*pbyId == 0) {
        if (pbyJFIF == nullptr || ulJFIFSize == 0) {
            JPGLOG(1, "[%s:%d] %s Error!!Bad value: pbyJFIF=%p, ulJFIFSize=%u\n",
                   static_cast<const void*>(pbyJFIF), static_cast<unsigned>(ulJFIFSize));
            return Out(__func__, PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, pStatus);
        }
        // Opens the JPEG under an id of its own and releases it at once, so the caller's byte
        // stays 0. Asking for layout 0 makes a colour file report 24 bits and a grey one 8.
        unsigned char byTemporary = 0;
        const long message =
            jpgLibJPEGDecoderInitialize(&byTemporary, pbyJFIF, ulJFIFSize, 0, plBitsPerPixel, plWidth,
                                        plHeight, plResolutionX, plResolutionY, pStatus);
        jpgReset(&byTemporary, 0);
        return message;
    }
    const int id = *pbyId;
    if (!BridgeId(*pbyId) || nljCoderType[id] != kCoderDecompress) {
        JPGLOG(1, "[%s:%d] %s Error!!Wrong calling sequence. byId=%d\n", id);
        return Out(__func__, PT_MSG_BAD_DATA, PT_STATUS_SEQUENCE, pStatus);
    }
    // Everything is taken from the open object; pbyJFIF and ulJFIFSize are not used on this path.
    const jpeg_decompress_struct* cinfo = &ljJDS[id];
    if (plBitsPerPixel != nullptr) {
        *plBitsPerPixel = BitsOfSequence(lljChannelSeq[id]);
    }
    if (plWidth != nullptr) {
        *plWidth = static_cast<long>(cinfo->output_width);
    }
    if (plHeight != nullptr) {
        *plHeight = static_cast<long>(cinfo->output_height);
    }
    if (plResolutionX != nullptr && plResolutionY != nullptr) {
        Resolution(cinfo, plResolutionX, plResolutionY);
    }
    return Out(__func__, PT_MSG_OK, PT_STATUS_OK, pStatus, 3);
}

// ---------------------------------------------------------------------------
// Own-codec operations of the exported encode and decode functions
// ---------------------------------------------------------------------------

namespace {

constexpr unsigned long kSpareJFIFBytes = 4000000; // room a library-made JFIF keeps for an EXIF segment
constexpr long kMaxSide = 65535;
constexpr long kStripUnit = 16;

// A failure of an own-codec operation: logs nothing more, stores the status.
long Fail(long message, long status, long* pStatus) {
    Store(pStatus, status);
    return message;
}

} // namespace

// Encodes a whole image with the own codec in three steps under a temporary id: PTJPGJpegEncoder
// sets it up, PTJPGWriteImage takes the pixels and gives the size, and PTJPGReadJFIF copies the
// result out. Each step runs only if the one before gave PT_MSG_OK.
long jpgEncoder(const void* pImage, void** ppJFIF, long lCompactMode, unsigned char byQuality,
                long lBitsPerPixel, long lChannelSeq, long lWidth, long lHeight, long lBytesPerLine,
                long lXResolution, long lYResolution, unsigned long* pulJFIFSize, long* pStatus) {
    JPGLOG(2, "[%s:%d] %s In\n");
    const long sampling = jpgSamplingOfByte(byQuality);
    const long quality = jpgQualityOfByte(byQuality);
    if (lChannelSeq < 0 || lChannelSeq >= 6) {
        JPGLOG(1, "[%s:%d] %s Error!!Bad value: lChannelSeq=%d\n", static_cast<int>(lChannelSeq));
        return Fail(PT_MSG_UNSUPPORTED, PT_STATUS_UNSUPPORTED_FORMAT, pStatus);
    }
    if (pulJFIFSize == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!Bad value\n");
        // Returns without writing the status, unlike the refusals that follow.
        return PT_MSG_BAD_VALUE;
    }
    if (pImage == nullptr || ppJFIF == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!Bad value: pImage=%p, pJFIF=%p\n", pImage, static_cast<void*>(ppJFIF));
        return Fail(PT_MSG_BAD_VALUE, PT_STATUS_NULL_POINTER, pStatus);
    }
    // A line must hold all its pixels: 24 bits and a width of 10 need 30 bytes.
    if (lWidth < 1 || lHeight < 1 || lBytesPerLine < lBitsPerPixel * lWidth / 8) {
        JPGLOG(1, "[%s:%d] %s Error!!Bad value: lWidth=%d, lHeight=%d, lBytesPerLine=%d\n",
               static_cast<int>(lWidth), static_cast<int>(lHeight), static_cast<int>(lBytesPerLine));
        return Fail(PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, pStatus);
    }
    if (sampling == 255) {
        JPGLOG(1, "[%s:%d] %s Error!!Bad value: lPTJpgSampling=%d, lPTQuality=%d\n", 255,
               static_cast<int>(quality));
        return Fail(PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, pStatus);
    }
    // A 3-byte pixel has no room for the 4-byte layouts 2, 4 and 5.
    if ((lBitsPerPixel != 8 && lBitsPerPixel != 24 && lBitsPerPixel != 32) ||
        (lBitsPerPixel == 24 && (lChannelSeq == 2 || lChannelSeq == 4 || lChannelSeq == 5))) {
        JPGLOG(1, "[%s:%d] %s Error!!Bad value: lBitsPerPixel=%d\n", static_cast<int>(lBitsPerPixel));
        return Fail(PT_MSG_UNSUPPORTED, PT_STATUS_UNSUPPORTED_FORMAT, pStatus);
    }
    int id = 0;
    unsigned long size = 0;
    long status = PT_STATUS_OK;
    long message =
        jpgGetPTMessage(PTJPGJpegEncoder(&id, lCompactMode > 0 ? 1 : 0, sampling, quality, lBitsPerPixel,
                                         lChannelSeq, lWidth, lHeight, lXResolution, lYResolution),
                        &status);
    if (message == PT_MSG_OK) {
        message = jpgGetPTMessage(PTJPGWriteImage(&id, static_cast<const u8*>(pImage), lBytesPerLine, &size),
                                  &status);
    }
    // A success without any data is turned into a failure here, so the steps below can rely on a
    // size above 0.
    if (message == PT_MSG_OK && size == 0) {
        message = PT_MSG_FAILURE;
        status = PT_STATUS_BAD_VALUE;
    }
    if (message == PT_MSG_OK) {
        void* allocated = nullptr;
        // A buffer of the caller is taken to have exactly the room the JPEG needs. One made here
        // is larger: for a JPEG of 200,000 bytes it has 4,200,000, so an EXIF segment can be added
        // later in place. The reported size is that of the JPEG, not of the buffer.
        unsigned long capacity = size;
        if (*ppJFIF == nullptr) {
            capacity = size + kSpareJFIFBytes;
            allocated = jpgAllocateRetryExt(nullptr, static_cast<long>(capacity));
            if (allocated == nullptr) {
                JPGLOG(1, "[%s:%d] %s Error!!MSGOut: %d, Allocate size: %d\n",
                       static_cast<int>(PT_MSG_NO_MEMORY), static_cast<int>(capacity));
                message = PT_MSG_NO_MEMORY;
                status = PT_STATUS_NO_MEMORY;
            }
            *ppJFIF = allocated;
        }
        if (message == PT_MSG_OK) {
            message = jpgGetPTMessage(PTJPGReadJFIF(&id, static_cast<u8*>(*ppJFIF), capacity), &status);
            // Frees only what this call allocated; a buffer of the caller stays his, whatever is
            // in it.
            if (message != PT_MSG_OK && allocated != nullptr) {
                FreeMemory(allocated);
                *ppJFIF = nullptr;
            }
        }
    }
    // Runs on every path after the encoder was set up, so the temporary id does not stay in use
    // after a failure.
    PTJPGResetJpeg(&id);
    if (message == PT_MSG_OK) {
        *pulJFIFSize = size;
    }
    JPGLOG(2, "[%s:%d] %s Out: Msg=%d, Status=%d\n", static_cast<int>(message), static_cast<int>(status));
    Store(pStatus, status);
    return message;
}

long jpgDecoder(unsigned char* pbyImageId, const void* pJFIF, void** ppImage, unsigned long ulJFIFSize,
                long lPosY, long lStripLines, long lRGBChannelSeq, long* plBitsPerPixel, long* plWidth,
                long* plHeight, long* plBytesPerLine, long* plXResolution, long* plYResolution,
                long* pStatus) {
    JPGLOG(2, "[%s:%d] %s In\n");
    // Taken before the pointer checks because the log lines below show it, and for those
    // pbyImageId may be null.
    const int shownId = pbyImageId != nullptr ? *pbyImageId : 0;
    if (pbyImageId == nullptr || pJFIF == nullptr || ppImage == nullptr || plBitsPerPixel == nullptr ||
        plWidth == nullptr || plHeight == nullptr || plBytesPerLine == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!ID=%d, Bad value: pJFIF=%p, pImage=%p\n", shownId, pJFIF,
               static_cast<void*>(ppImage));
        JPGLOG(1, "[%s:%d] %s Error!!ID=%d, Bad value: plBitsPerPixel=%p, plWidth=%p\n", shownId,
               static_cast<void*>(plBitsPerPixel), static_cast<void*>(plWidth));
        JPGLOG(1, "[%s:%d] %s Error!!ID=%d, Bad value: plHeight=%p, plBytesPerLine=%p\n", shownId,
               static_cast<void*>(plHeight), static_cast<void*>(plBytesPerLine));
        return Fail(PT_MSG_BAD_VALUE, PT_STATUS_NULL_POINTER, pStatus);
    }
    if (ulJFIFSize == 0 || lPosY < 0 || lStripLines < 0) {
        JPGLOG(1, "[%s:%d] %s Error!!ID=%d, Bad value: ulJFIFSize=%d, lPosY=%d\n", shownId,
               static_cast<int>(ulJFIFSize), static_cast<int>(lPosY));
        JPGLOG(1, "[%s:%d] %s Error!!ID=%d, Bad value: lStripLines=%d\n", shownId,
               static_cast<int>(lStripLines));
        return Fail(PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, pStatus);
    }
    // The first strip opens the JPEG under a new id; whatever the caller's
    // byte named before is released (in both codecs).
    if (lPosY == 0) {
        jpgReset(pbyImageId, 0);
    }
    int id = *pbyImageId;
    // Ends the image in both codecs and zeroes the local id and the caller's byte together, so
    // neither can be used again. A copy is passed because jpgReset takes a byte, not an int.
    const auto release = [&id, pbyImageId] {
        unsigned char byId = static_cast<unsigned char>(id);
        jpgReset(&byId, 0);
        id = 0;
        *pbyImageId = 0;
    };
    long status = PT_STATUS_OK;
    long bits = 0, width = 0, height = 0, xRes = 0, yRes = 0;
    long message;
    // Only the first strip hands the JPEG to the codec. For later ones the size and resolution
    // come from the image already open, and pJFIF and ulJFIFSize are just checked for null and 0.
    if (lPosY == 0) {
        message = jpgGetPTMessage(PTJPGWriteJFIF(&id, static_cast<const u8*>(pJFIF),
                                                 static_cast<long>(ulJFIFSize), 0, &bits, &width, &height,
                                                 &xRes, &yRes, nullptr, nullptr, nullptr, nullptr, nullptr),
                                  &status);
    } else {
        message = jpgGetPTMessage(PTJPGGetJFIFInfo(&id, &bits, &width, &height, &xRes, &yRes, nullptr,
                                                   nullptr, nullptr, nullptr, nullptr),
                                  &status);
    }
    if (message != PT_MSG_OK) {
        release();
        JPGLOG(1, "[%s:%d] %s Error!!ID=%d, MSGOut: %d\n", shownId, static_cast<int>(message));
        return Fail(message, status, pStatus);
    }
    *pbyImageId = static_cast<unsigned char>(id);
    // The output layout follows the file and the request: grey gives 8 bits whatever was asked
    // for, layouts 2, 4 and 5 give 32 bits, 3 gives 24 bits, and any other value falls back to
    // layout 1 with 24 bits.
    long outBits = 24;
    long seq = 1;
    if (bits == 8) {
        outBits = 8;
        seq = 0;
    } else if (lRGBChannelSeq == 2 || lRGBChannelSeq == 4 || lRGBChannelSeq == 5) {
        outBits = 32;
        seq = lRGBChannelSeq;
    } else if (lRGBChannelSeq == 3) {
        seq = 3;
    }
    // Also catches a later call whose id no longer names a usable image, which is why the status
    // speaks of the calling sequence.
    if ((bits != 8 && bits != 24) || width < 1 || width > kMaxSide || height < 1 || height > kMaxSide) {
        JPGLOG(1, "[%s:%d] %s Error!!ID=%d, Wrong Jpeg calling sequence.\n", id);
        release();
        return Fail(PT_MSG_BAD_DATA, PT_STATUS_SEQUENCE, pStatus);
    }
    // Lines are packed without padding to 4 bytes: 101 pixels of 24 bits take 303 bytes.
    const long stride = (outBits * width + 7) / 8;
    // A strip that stops before the last line holds a multiple of 16 lines;
    // 0 lines (or the height or more) is the whole image, from line 0.
    const bool whole = lStripLines == 0 || lStripLines >= height;
    if ((whole && lPosY != 0) || (!whole && lPosY + lStripLines < height && lStripLines % kStripUnit != 0)) {
        JPGLOG(1, "[%s:%d] %s Error!!ID=%d, Wrong Jpeg decoding lines: lPosY=%d, lStripLines=%d\n", id,
               static_cast<int>(lPosY), static_cast<int>(lStripLines));
        release();
        return Fail(PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, pStatus);
    }
    const long lines = std::max(0L, std::min(whole ? height : lStripLines, height - lPosY));
    void* allocated = nullptr;
    if (*ppImage == nullptr) {
        // At least one line is allocated, so the size is not 0 even if no line is left.
        const long size = stride * std::max(lines, 1L);
        allocated = jpgAllocateRetryExt(nullptr, size);
        if (allocated == nullptr) {
            JPGLOG(1, "[%s:%d] %s Error!!ID=%d, MSGOut: %d, Allocate size: %d\n", id,
                   static_cast<int>(PT_MSG_NO_MEMORY), static_cast<int>(size));
            release();
            return Fail(PT_MSG_NO_MEMORY, PT_STATUS_NO_MEMORY, pStatus);
        }
        *ppImage = allocated;
    }
    // Gets the unclipped line count and the id by pointer; the caller's byte is set from that id
    // afterwards, in case the codec changed it.
    const long result = PTJPGJpegDecoderStrip(&id, static_cast<u8*>(*ppImage), outBits, seq, lPosY,
                                              whole ? height : lStripLines, stride);
    // Damaged data ends the decoding (the id is released): the strip is not
    // delivered.
    if (result == JPGMsg_DamagedData) {
        // jpgGetPTMessage would report this code as PT_MSG_OK, so the failure is spelled out here.
        message = PT_MSG_BAD_DATA;
        status = PT_STATUS_BAD_VALUE;
    } else {
        message = jpgGetPTMessage(result, &status);
    }
    // The caller's size, layout and stride are written only below this point, so a failed strip
    // leaves them as they were.
    if (message != PT_MSG_OK) {
        release();
        if (allocated != nullptr) {
            FreeMemory(allocated);
            *ppImage = nullptr;
        }
        JPGLOG(1, "[%s:%d] %s Error!!ID=%d, MSGOut: %d\n", shownId, static_cast<int>(message));
        return Fail(message, status, pStatus);
    }
    *pbyImageId = static_cast<unsigned char>(id);
    *plBitsPerPixel = outBits;
    *plWidth = width;
    *plHeight = height;
    *plBytesPerLine = stride;
    if (plXResolution != nullptr) {
        *plXResolution = xRes;
    }
    if (plYResolution != nullptr) {
        *plYResolution = yRes;
    }
    JPGLOG(2, "[%s:%d] %s Out: Msg=%d, Status=%d\n", static_cast<int>(message), static_cast<int>(status));
    Store(pStatus, status);
    return message;
}

// Reads the header data of a JPEG without opening an image: PTJPGWriteJFIF is called with no id
// and with 1 where jpgDecoder passes an id and 0. The caller's pointers go to the codec as they
// are, and nothing has to be released afterwards.
long jpgGetJFIFImageInfo(const void* pJFIF, unsigned long ulJFIFSize, long* plBitsPerPixel, long* plWidth,
                         long* plHeight, long* plXResolution, long* plYResolution, long* plMCUCount,
                         long* plStripCount, long* plStripMCUCount, long* plMCUWidth, long* plMCUHeight,
                         long* pStatus) {
    JPGLOG(2, "[%s:%d] %s In\n");
    if (pJFIF == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!ID=0, Bad value: pJFIF=%p\n", pJFIF);
        return Fail(PT_MSG_BAD_VALUE, PT_STATUS_NULL_POINTER, pStatus);
    }
    if (ulJFIFSize == 0) {
        JPGLOG(1, "[%s:%d] %s Error!!ID=0, Bad value: ulJFIFSize=%d\n", static_cast<int>(ulJFIFSize));
        return Fail(PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, pStatus);
    }
    long status = PT_STATUS_OK;
    const long message =
        jpgGetPTMessage(PTJPGWriteJFIF(nullptr, static_cast<const u8*>(pJFIF), static_cast<long>(ulJFIFSize),
                                       1, plBitsPerPixel, plWidth, plHeight, plXResolution, plYResolution,
                                       plMCUCount, plStripCount, plStripMCUCount, plMCUWidth, plMCUHeight),
                        &status);
    JPGLOG(2, "[%s:%d] %s Out: Msg=%d, Status=%d\n", static_cast<int>(message), static_cast<int>(status));
    Store(pStatus, status);
    return message;
}

// Writes a copy of a JPEG with the software and artist texts added as EXIF. The target is the
// caller's buffer with its capacity, or a new one if *pJFIFDst is null. On success *pulJFIFSizeDst
// is the size of the new JPEG.
long jpgWriteEXIFImageInfo(const void* pJFIFSrc, unsigned long ulJFIFSizeSrc, void** pJFIFDst,
                           unsigned long ulJFIFCapacityDst, unsigned long* pulJFIFSizeDst,
                           const EXIFIMAGEINFO* pInfo, long* pStatus) {
    JPGLOG(2, "[%s:%d] %s In\n");
    if (pJFIFDst == nullptr || pJFIFSrc == nullptr || pulJFIFSizeDst == nullptr || pInfo == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!Bad value: pJFIFSrc=%p, pJFIFDst=%p, pulJFIFSizeDst=%p\n", pJFIFSrc,
               static_cast<void*>(pJFIFDst), static_cast<void*>(pulJFIFSizeDst));
        // On a missing pointer the size is set to 0 if possible, so a caller that ignores the
        // message does not take an old size for the new one. The later failures leave the size as
        // it was.
        if (pulJFIFSizeDst != nullptr) {
            *pulJFIFSizeDst = 0;
        }
        return Fail(PT_MSG_BAD_VALUE, PT_STATUS_NULL_POINTER, pStatus);
    }
    if (ulJFIFSizeSrc == 0) {
        JPGLOG(1, "[%s:%d] %s Error!!Bad value.\n");
        return Fail(PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, pStatus);
    }
    void* allocated = nullptr;
    unsigned long capacity = ulJFIFCapacityDst;
    // The caller's capacity is disregarded when the buffer is made here. The new one has the
    // source size plus 4,000,000 bytes, so a source of 300,000 bytes gets 4,300,000.
    if (*pJFIFDst == nullptr) {
        capacity = ulJFIFSizeSrc + kSpareJFIFBytes;
        allocated = jpgAllocateRetryExt(nullptr, static_cast<long>(capacity));
        if (allocated == nullptr) {
            JPGLOG(1, "[%s:%d] %s Error!!MSGOut: %d, Allocate size: %d\n", static_cast<int>(PT_MSG_NO_MEMORY),
                   static_cast<int>(capacity));
            return Fail(PT_MSG_NO_MEMORY, PT_STATUS_NO_MEMORY, pStatus);
        }
        *pJFIFDst = allocated;
    }
    // Each text is cut at 256 characters (a text of 256 has no terminator).
    EXIFIMAGEINFO texts;
    // Copies the full fixed size of each field, whatever its content, so both arrays of pInfo must
    // be readable to their end. The codec works on this copy and cannot alter the caller's
    // structure.
    std::memcpy(texts.Software, pInfo->Software, sizeof texts.Software);
    std::memcpy(texts.Artist, pInfo->Artist, sizeof texts.Artist);
    unsigned long size = 0;
    long status = PT_STATUS_OK;
    const long message = jpgGetPTMessage(
        PTJPGWriteEXIFImageInfo(&texts, static_cast<const u8*>(pJFIFSrc), static_cast<long>(ulJFIFSizeSrc),
                                static_cast<u8*>(*pJFIFDst), capacity, &size),
        &status);
    if (message != PT_MSG_OK) {
        // A buffer made by this call is freed and the pointer is null again; one from the caller
        // is left in place.
        if (allocated != nullptr) {
            FreeMemory(allocated);
            *pJFIFDst = nullptr;
        }
        return Fail(message, status, pStatus);
    }
    *pulJFIFSizeDst = size;
    JPGLOG(2, "[%s:%d] %s Out: Msg=%d, Status=%d\n", static_cast<int>(message), static_cast<int>(status));
    Store(pStatus, status);
    return message;
}

// Reads the two texts into a local structure and copies them to the caller only on success, so a
// failure leaves *pInfo unchanged.
long jpgReadEXIFImageInfo(const void* pJFIF, unsigned long ulJFIFSize, EXIFIMAGEINFO* pInfo, long* pStatus) {
    JPGLOG(2, "[%s:%d] %s In\n");
    if (pJFIF == nullptr || pInfo == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!Bad pointer.\n");
        return Fail(PT_MSG_BAD_VALUE, PT_STATUS_NULL_POINTER, pStatus);
    }
    if (ulJFIFSize == 0) {
        JPGLOG(1, "[%s:%d] %s Error!!Bad value.\n");
        return Fail(PT_MSG_BAD_VALUE, PT_STATUS_BAD_VALUE, pStatus);
    }
    EXIFIMAGEINFO texts;
    // Cleared first, so that a text the codec does not fill in comes back empty and not as
    // leftover stack data.
    std::memset(&texts, 0, sizeof texts);
    long status = PT_STATUS_OK;
    const long message = jpgGetPTMessage(
        PTJPGReadEXIFImageInfo(&texts, static_cast<const u8*>(pJFIF), static_cast<long>(ulJFIFSize)),
        &status);
    if (message == PT_MSG_OK) {
        *pInfo = texts;
    }
    JPGLOG(2, "[%s:%d] %s Out: Msg=%d, Status=%d\n", static_cast<int>(message), static_cast<int>(status));
    Store(pStatus, status);
    return message;
}
