/*
 * Stands in for the image library with a table of functions that note each call as text and return
 * the result the test chose. An ImageLibrary object makes itself current and hands the table to
 * CPixelTrove for its lifetime. The call list and the current object are shared by all the
 * functions here, with one mutex around changes to them.
 */
#include "device/FakeImageLibrary.h"

#include <mutex>

#include "CLLDMemoryManager.h"
#include "CPixelTrove.h"
#include "CScannerManager.h"
#include "device/FakeTransport.h"

namespace fake {

namespace {

std::mutex gLock;
ImageLibrary* gLibrary = nullptr;
std::vector<std::string> gCalls;

// pfnLogLines runs with the lock held, so it must not call Calls or ClearCalls, which would lock
// the same mutex again.
void Record(const std::string& call) {
    std::lock_guard<std::mutex> guard(gLock);
    gCalls.push_back(call);
    if (gLibrary != nullptr && gLibrary->pfnLogLines) {
        gLibrary->LinesAtCall.push_back(gLibrary->pfnLogLines());
    }
}

long InitializeLib() {
    Record("InitializeLib");
    return gLibrary->lInitializeResult;
}

long TerminateLib() {
    // Notes which driver objects exist at this moment, so a test can check the order of the
    // shutdown.
    Record("TerminateLib manager=" + std::to_string(pManager != nullptr ? 1 : 0) + " devices=" +
           std::to_string(OpenDevices()) + " allocator=" + std::to_string(pMemManager != nullptr ? 1 : 0));
    return 0;
}

long SetDebugMode(long level, const char* path) {
    Record("SetDebugMode " + std::to_string(level) + " " + (path != nullptr ? path : "(null)"));
    return gLibrary->lDebugModeResult;
}

long JpegDecoder(void*, void**, NIDATA*, unsigned long*, long*) {
    Record("JpegDecoder");
    return gLibrary->lCodecResult;
}

long JpegEncoder(void*, void**, NIDATA*, unsigned long*, long*) {
    Record("JpegEncoder");
    return gLibrary->lCodecResult;
}

long JpegCrop(void*, void**, NIDATA*, unsigned long*, long*, unsigned long, long*) {
    Record("JpegCrop");
    return gLibrary->lCodecResult;
}

long JpegCropCont(void*, void**, NIDATA*, unsigned long*, long*, unsigned long, void*, unsigned long, long,
                  long*) {
    Record("JpegCropCont");
    return gLibrary->lCodecResult;
}

long FreeMemory(void*) {
    Record("FreeMemory");
    return gLibrary->lCodecResult;
}

const PixelTroveLibrary kFakeLibrary = {
    &InitializeLib, &TerminateLib, &SetDebugMode, &JpegDecoder,
    &JpegEncoder,   &JpegCrop,     &JpegCropCont, &FreeMemory,
};

} // namespace

ImageLibrary::ImageLibrary() {
    std::lock_guard<std::mutex> guard(gLock);
    gLibrary = this;
    gCalls.clear();
    // Installed last, because the table's functions use gLibrary without a null check; the
    // destructor goes the other way round.
    CPixelTrove::UseLibrary(&kFakeLibrary);
}

ImageLibrary::~ImageLibrary() {
    CPixelTrove::UseLibrary(nullptr);
    std::lock_guard<std::mutex> guard(gLock);
    gLibrary = nullptr;
}

std::vector<std::string> ImageLibrary::Calls() const {
    std::lock_guard<std::mutex> guard(gLock);
    return gCalls;
}

void ImageLibrary::ClearCalls() {
    std::lock_guard<std::mutex> guard(gLock);
    gCalls.clear();
    // Cleared along with the calls, so that entries of both lists keep matching.
    LinesAtCall.clear();
}

} // namespace fake
