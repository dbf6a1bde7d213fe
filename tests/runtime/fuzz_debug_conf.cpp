// A debug configuration file of any content, read from a temporary file of
// the run's own: the reader must stay within its line and value buffers,
// and the log folder it takes must stay terminated, end in '/' and leave
// room for the log file's name.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "FuzzScratch.h"
#include "dbg.h"

namespace {

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

const std::string& ConfFile() {
    static const std::string path = FuzzScratchFolder() + "/Debug.conf";
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzWriteFile(ConfFile(), data, size);

    std::snprintf(szSavePath, sizeof szSavePath, "%s", kDefaultSavePath);
    u32 buffered = 1;
    ReadDebugConf(ConfFile().c_str(), &buffered);
    const char* end = static_cast<const char*>(std::memchr(szSavePath, '\0', sizeof szSavePath));
    Require(end != nullptr && end != szSavePath && end[-1] == '/');
    Require(static_cast<std::size_t>(end - szSavePath) + std::strlen(kLogFileName) < sizeof szLogFile);
    // No line of the library is written during the run.
    gdwDebugLevel = 0;
    return 0;
}
