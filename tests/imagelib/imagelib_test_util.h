// Helpers of the image library's tests: a temporary folder, whole-file reads,
// the debug word for the length of a test, and byte accounting as a leak
// check that works without a sanitizer.
#pragma once

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "Public.h"
#include "debug.h"

namespace imagelib_test {

class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/imagelib-test-XXXXXX";
        const char* made = mkdtemp(pattern);
        path_ = made != nullptr ? made : "";
    }
    ~TempFolder() {
        if (!path_.empty()) {
            nftw(
                path_.c_str(),
                [](const char* p, const struct stat*, int, struct FTW*) { return std::remove(p); }, 8,
                FTW_DEPTH | FTW_PHYS);
        }
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline bool FileExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline int CountOf(const std::string& text, const std::string& what) {
    int count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// Sets the debug word and folder; the quiet defaults come back at the end.
class DebugWord {
public:
    DebugWord(std::uint32_t word, const std::string& folder) { DebugVarInitilize(word, folder.c_str()); }
    ~DebugWord() { DebugVarInitilize(0, ""); }
    DebugWord(const DebugWord&) = delete;
    DebugWord& operator=(const DebugWord&) = delete;
};

// Byte accounting on (debug level 0: nothing is logged) with the counters
// reset, so that MemoryUsage_Current() is the memory still held.
class Accounting {
public:
    Accounting() : word_(JPG_DBG_MEMORY, "") { MemoryUsage_Reset(); }
    ~Accounting() { MemoryUsage_Reset(); }

private:
    DebugWord word_;
};

} // namespace imagelib_test
