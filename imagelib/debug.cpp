#include "debug.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "Public.h"

std::atomic<std::uint32_t> nDebugLevel{0};
char DebugPath[JPG_DEBUG_PATH_SIZE] = "";

namespace {

constexpr int kMaxNames = 50;
constexpr int kNameSize = 50; // 49 characters and the terminator
constexpr long kLogSizeLimit = 16777216;
constexpr int kOpenAttempts = 1024;
constexpr int kLogPathSize = 600;
constexpr int kDumpPathSize = 256;
const char kDefaultName[] = "PTJPGDebugLog.Log";

// The log file names this process has written to. The size check and the
// "Start time:" header come with the first message of each name.
char nameList[kMaxNames][kNameSize];
int numName = 0;
int preIndex = 0;
// The JPEG threads of several jobs log at once; the name list is the one
// state of the log they share, so its look-up is serialised.
std::mutex nameLock;

enum NameLookUp { kNameKnown, kNameNew, kNameListFull };

NameLookUp LookUpName(const char* name) {
    std::lock_guard<std::mutex> guard(nameLock);
    if (numName > 0) {
        if (std::strcmp(nameList[preIndex], name) == 0) {
            return kNameKnown;
        }
        for (int i = 0; i < numName; ++i) {
            if (std::strcmp(nameList[i], name) == 0) {
                preIndex = i;
                return kNameKnown;
            }
        }
    }
    if (numName >= kMaxNames) {
        return kNameListFull;
    }
    std::snprintf(nameList[numName], kNameSize, "%s", name);
    preIndex = numName;
    ++numName;
    return kNameNew;
}

// folder + '/' (when the folder is not empty) + name; false when it does not fit.
bool BuildPath(char* path, int size, const char* name) {
    const char* separator = DebugPath[0] != 0 ? "/" : "";
    int n = std::snprintf(path, size, "%s%s%s", DebugPath, separator, name);
    return n >= 0 && n < size;
}

// Opens a file of the debug folder for writing, appended to or anew. The
// folder is shared: a symbolic link planted there under the file's name is
// not followed, and a file made here is its owner's alone.
FILE* OpenDebugFile(const char* path, bool anew) {
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (anew ? O_TRUNC : O_APPEND);
    const int fd = open(path, flags, 0600);
    if (fd < 0) {
        return nullptr;
    }
    FILE* file = fdopen(fd, anew ? "w" : "a");
    if (file == nullptr) {
        close(fd);
    }
    return file;
}

unsigned long MonotonicMilliseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<unsigned long>(ts.tv_sec) * 1000ul + static_cast<unsigned long>(ts.tv_nsec / 1000000);
}

// The header written before the first message of a name in this process; a
// file above the size limit is emptied first.
FILE* StartLogFile(FILE* file, const char* path) {
    std::fseek(file, 0, SEEK_END);
    if (std::ftell(file) > kLogSizeLimit) {
        std::fclose(file);
        file = OpenDebugFile(path, true);
        if (file == nullptr) {
            return nullptr;
        }
        std::fputs("Delete the previous log data.\n", file);
    }
    time_t now = std::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char text[64] = "";
    asctime_r(&local, text);
    std::fprintf(file, "\nStart time:\t%s\n", text);
    return file;
}

} // namespace

void DebugVarInitilize(unsigned long level, const char* path) {
    nDebugLevel.store(static_cast<std::uint32_t>(level));
    SetFixedFolder(path);
}

void MDBG(long level, const char* name, const char* prefix, const char* format, ...) {
    const std::uint32_t word = nDebugLevel.load(std::memory_order_relaxed);
    if (word == 0) {
        return;
    }
    if (name == nullptr) {
        name = "";
    }
    if (strnlen(name, kNameSize) >= static_cast<size_t>(kNameSize)) {
        return;
    }
    const auto levelWord = static_cast<std::uint32_t>(level);
    if ((levelWord & JPG_DBG_LEVEL_MASK) > (word & JPG_DBG_LEVEL_MASK) &&
        !((levelWord & JPG_DBG_MARK) && (word & JPG_DBG_ALL_MARKED))) {
        return;
    }
    if (name[0] == 0) {
        name = kDefaultName;
    }
    const NameLookUp known = LookUpName(name);
    if (known == kNameListFull) {
        return;
    }
    char path[kLogPathSize];
    if (!BuildPath(path, sizeof path, name)) {
        return;
    }
    FILE* file = nullptr;
    for (int attempt = 0; attempt < kOpenAttempts && file == nullptr; ++attempt) {
        file = OpenDebugFile(path, false);
    }
    if (file == nullptr) {
        return;
    }
    if (known == kNameNew) {
        file = StartLogFile(file, path);
        if (file == nullptr) {
            return;
        }
    }
    if (levelWord & JPG_DBG_MARK) {
        std::fprintf(file, "%11lu => ", MonotonicMilliseconds());
    }
    if (prefix != nullptr) {
        std::fputs(prefix, file);
    }
    va_list args;
    va_start(args, format);
    std::vfprintf(file, format, args);
    va_end(args);
    std::fclose(file);
}

void MDBG_RAWLv(unsigned long level, const void* buffer, unsigned long size, const char* name) {
    const std::uint32_t word = nDebugLevel.load(std::memory_order_relaxed);
    if (word == 0 || name == nullptr || name[0] == 0 || buffer == nullptr || size == 0 ||
        (word & JPG_DBG_RAW) == 0 || level > (word & JPG_DBG_LEVEL_MASK)) {
        return;
    }
    char path[kDumpPathSize];
    if (!BuildPath(path, sizeof path, name)) {
        return;
    }
    FILE* file = OpenDebugFile(path, true);
    if (file == nullptr) {
        return;
    }
    std::fwrite(buffer, 1, size, file);
    std::fclose(file);
}

void MDBG_IMG() {}

void MGetTickCount() {}
