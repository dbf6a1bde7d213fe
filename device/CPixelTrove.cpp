/*
 * Forwards image-library calls through one table of function pointers, shared by every CPixelTrove
 * object. Initialize starts the library and then passes it the debug settings; the wrappers log a
 * line, call the table entry, log again and return the result untouched. Terminate stops the
 * library, and the destructor calls it too. An entry line in the log with no exit line after it
 * means that the call did not return.
 */
#include "CPixelTrove.h"

#include "dbg.h"

// The crop entry points come with the image library's crop jobs; until they
// are linked in, the references stay weak and a call through the bridge finds
// no function.
#pragma weak JpegCrop
#pragma weak JpegCropCont

namespace {

// The values are matched to the fields of PixelTroveLibrary by position. Decoder and encoder have
// the same signature, so swapping them would still compile.
const PixelTroveLibrary kLinkedLibrary = {
    &InitializeLib, &TerminateLib, &SetDebugMode, &JpegDecoder,
    &JpegEncoder,   &JpegCrop,     &JpegCropCont, &FreeMemory,
};

} // namespace

CPixelTrove* pPixelTrove = nullptr;
const PixelTroveLibrary* CPixelTrove::pLibrary = &kLinkedLibrary;

// Keeps the pointer, not a copy, so the table must outlive its use. Switch tables only while the
// library is stopped; otherwise one library is started and another one stopped.
void CPixelTrove::UseLibrary(const PixelTroveLibrary* library) {
    pLibrary = library != nullptr ? library : &kLinkedLibrary;
}

CPixelTrove::CPixelTrove() = default;

CPixelTrove::~CPixelTrove() {
    Terminate();
}

// The debug call is made only after a start that returned 0, and a null entry counts as
// PT_MSG_FAILURE. When only the debug call fails, the result is false although the library has
// started; Terminate or the destructor then stops it.
bool CPixelTrove::Initialize() {
    DbgPrintf(1, "*** Use PixelTrove static library.");
    long lRet = pLibrary->pfnInitializeLib != nullptr ? pLibrary->pfnInitializeLib()
                                                      : static_cast<long>(PT_MSG_FAILURE);
    if (lRet == 0) {
        lRet = pLibrary->pfnSetDebugMode != nullptr
                   ? pLibrary->pfnSetDebugMode(static_cast<long>(gdwDebugLevel), szSavePath)
                   : static_cast<long>(PT_MSG_FAILURE);
    }
    if (lRet != 0) {
        DbgPrintf(1, "*** PixelTrove initialize fail lRet = %d", static_cast<int>(lRet));
        return false;
    }
    return true;
}

void CPixelTrove::Terminate() {
    if (pLibrary->pfnTerminateLib != nullptr) {
        pLibrary->pfnTerminateLib();
    }
}

// size is untyped here but is handed on as unsigned long*, so it must point to a full unsigned
// long, not to a narrower integer.
long CPixelTrove::Trove_JpegDecoder(void* src, void** dst, NIDATA* ni, void* size, long* status) {
    DbgPrintf(1, "=> Trove image - JpegDecoder");
    long ret = pLibrary->pfnJpegDecoder(src, dst, ni, static_cast<unsigned long*>(size), status);
    DbgPrintf(1, "<= Trove image - JpegDecoder");
    return ret;
}

long CPixelTrove::Trove_JpegEncoder(void* src, void** dst, NIDATA* ni, void* size, long* status) {
    DbgPrintf(1, "=> Trove image - JpegEncoder");
    long ret = pLibrary->pfnJpegEncoder(src, dst, ni, static_cast<unsigned long*>(size), status);
    DbgPrintf(1, "<= Trove image - JpegEncoder");
    return ret;
}

long CPixelTrove::Trove_JpegCrop(void* src, void** dst, NIDATA* ni, void* size, long* status,
                                 unsigned long srcSize, void* stripHeight) {
    DbgPrintf(1, "=> Trove image - JpegCrop");
    long ret = pLibrary->pfnJpegCrop(src, dst, ni, static_cast<unsigned long*>(size), status, srcSize,
                                     static_cast<long*>(stripHeight));
    DbgPrintf(1, "<= Trove image - JpegCrop");
    return ret;
}

long CPixelTrove::Trove_JpegCropCont(void* src, void** dst, NIDATA* ni, void* size, long* status,
                                     unsigned long srcSize, void* request, unsigned long requestSize,
                                     long requestLines, void* stripHeight) {
    DbgPrintf(1, "=> Trove image - JpegCropCont");
    long ret = pLibrary->pfnJpegCropCont(src, dst, ni, static_cast<unsigned long*>(size), status, srcSize,
                                         request, requestSize, requestLines, static_cast<long*>(stripHeight));
    DbgPrintf(1, "<= Trove image - JpegCropCont");
    return ret;
}

long CPixelTrove::Trove_JFreeMemory(void* block) {
    DbgPrintf(1, "=> Trove image - FreeMemory");
    long ret = pLibrary->pfnFreeMemory(block);
    DbgPrintf(1, "<= Trove image - FreeMemory");
    return ret;
}
