// An image library for the tests of the driver start and the bridge: it
// records each call (with what the driver looked like at a stop) and
// returns the results the test sets. Install() has the bridge call it;
// the destructor puts the linked library back.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace fake {

class ImageLibrary {
public:
    ImageLibrary();
    ~ImageLibrary();
    ImageLibrary(const ImageLibrary&) = delete;
    ImageLibrary& operator=(const ImageLibrary&) = delete;

    // The calls in order: "InitializeLib", "SetDebugMode <level> <path>",
    // "TerminateLib manager=<0|1> devices=<open devices> allocator=<0|1>",
    // "JpegDecoder", "JpegEncoder", "JpegCrop", "JpegCropCont",
    // "FreeMemory".
    std::vector<std::string> Calls() const;
    void ClearCalls();

    long lInitializeResult = 0;
    long lDebugModeResult = 0;
    long lCodecResult = 0;
    // When set, the log's lines as each call sees them, in LinesAtCall.
    std::function<std::vector<std::string>()> pfnLogLines;
    std::vector<std::vector<std::string>> LinesAtCall;
};

} // namespace fake
