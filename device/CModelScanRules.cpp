#include "CModelScanRules.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dbg.h"

namespace {

constexpr std::size_t kLineSize = 1024;
constexpr std::size_t kWordMax = 255;

} // namespace

bool ReadScanRealRawFlag(const char* path) {
    FILE* file = OpenDebugConfFile(path);
    if (file == nullptr) {
        return false;
    }
    bool raw = false;
    char line[kLineSize];
    // Words as long as the line may be, so that a long word is seen whole
    // and its line left out rather than read as two words.
    char key[kLineSize];
    char value[kLineSize];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        if (std::sscanf(line, "%1023s %1023s", key, value) != 2) {
            continue;
        }
        if (std::strlen(key) > kWordMax || std::strlen(value) > kWordMax) {
            continue;
        }
        if (std::strcmp(key, kScanRealRawKey) == 0) {
            raw = std::strtol(value, nullptr, 10) != 0;
        }
    }
    std::fclose(file);
    return raw;
}
