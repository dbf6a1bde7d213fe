// The driver's bridge to its image library. Driver start creates the one
// instance (pPixelTrove) and starts the library through it; driver stop
// stops the library and deletes it. The scan engine's JPEG threads call the
// library's decoder, its crop-and-encode function and its memory release
// through the wrappers, which add an entry and an exit line to the driver's
// log. The bridge holds no state and takes no lock.
#pragma once

#include "tlimagelib.h"

// The image-library functions the bridge calls. The bridge uses the library
// linked into the driver; tests may have it call others of the same form.
struct PixelTroveLibrary {
    long (*pfnInitializeLib)();
    long (*pfnTerminateLib)();
    long (*pfnSetDebugMode)(long level, const char* path);
    long (*pfnJpegDecoder)(void* src, void** dst, NIDATA* ni, unsigned long* size, long* status);
    long (*pfnJpegEncoder)(void* src, void** dst, NIDATA* ni, unsigned long* size, long* status);
    long (*pfnJpegCrop)(void* src, void** dst, NIDATA* ni, unsigned long* size, long* status,
                        unsigned long srcSize, long* stripHeight);
    long (*pfnJpegCropCont)(void* src, void** dst, NIDATA* ni, unsigned long* size, long* status,
                            unsigned long srcSize, void* request, unsigned long requestSize,
                            long requestLines, long* stripHeight);
    long (*pfnFreeMemory)(void* block);
};

class CPixelTrove {
public:
    CPixelTrove();
    // Stops the library once more; a stop at a start count of 0 is a reset.
    ~CPixelTrove();

    CPixelTrove(const CPixelTrove&) = delete;
    CPixelTrove& operator=(const CPixelTrove&) = delete;

    // Starts the library and hands it the driver's debug level and log
    // folder. False, with "*** PixelTrove initialize fail lRet = %d", when
    // either call returns non-zero.
    bool Initialize();
    // Stops the library.
    void Terminate();

    // Each calls the library function of the same name with the same
    // arguments between an entry and an exit line and returns its result
    // unchanged. The size pointers are the library's unsigned long*.
    long Trove_JpegDecoder(void* src, void** dst, NIDATA* ni, void* size, long* status);
    long Trove_JpegEncoder(void* src, void** dst, NIDATA* ni, void* size, long* status);
    long Trove_JpegCrop(void* src, void** dst, NIDATA* ni, void* size, long* status, unsigned long srcSize,
                        void* stripHeight);
    long Trove_JpegCropCont(void* src, void** dst, NIDATA* ni, void* size, long* status,
                            unsigned long srcSize, void* request, unsigned long requestSize,
                            long requestLines, void* stripHeight);
    long Trove_JFreeMemory(void* block);

    // Has the bridge call the given functions; null: the linked library.
    static void UseLibrary(const PixelTroveLibrary* library);

private:
    static const PixelTroveLibrary* pLibrary;
};

// The bridge of the running driver; null while the driver is stopped.
extern CPixelTrove* pPixelTrove;
