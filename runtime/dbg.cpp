/*
 * Keeps the process-wide debug log settings and offers the functions that write to the log.
 * InitializeDbg resets the settings, lets the configuration file change them, joins the log path
 * and creates the writer. From then on a line passes DbgPrintf, which compares its level with
 * gdwDebugLevel and hands it to pDbg, or appends it to szLogFile when there is no writer. DbgDump
 * and the start banner go through DbgPrintf too, while the raw dump functions ignore the level and
 * call CDbgPrint directly.
 */
#include "dbg.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "DbgPrint.h"
#include "TLDrvThreadType.h"

u32 gdwDebugLevel = 0;
char szSavePath[256] = "/tmp/DrvLog/";
char szLogFile[256] = "";
CDbgPrint* pDbg = nullptr;
bool blDebugInitialized = false;
char DriverPath[260] = "";
double fCPUSpeed = 0.0;

namespace {

constexpr std::size_t kConfLineSize = 1024; // lines up to 1023 characters
constexpr std::size_t kMapsLineSize = 1024;
constexpr std::size_t kBannerPathSize = 260;
constexpr u32 kDumpBytesPerLine = 16;

// Copies at most size - 1 characters and ends the copy with a zero, so a longer text is cut. The
// size must be at least 1, as size - 1 would wrap round at 0.
void CopyText(char* dst, std::size_t size, const char* src) {
    std::size_t n = strnlen(src, size - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Takes a "SavePath" value; a '/' is added when missing. A folder whose log
// file path would not fit its 256-character field is refused and the folder
// set so far kept, since a cut path would name another folder.
void SetSavePath(const char* value) {
    std::size_t len = std::strlen(value);
    // Looking at the last character needs a value that is not empty; the "%s" scan in
    // ReadDebugConf yields at least one character.
    bool addSlash = value[len - 1] != '/';
    std::size_t folderLen = len + (addSlash ? 1 : 0);
    // The 256-character field holds the folder, the 9 characters of "TLDrv.txt" and the closing
    // zero. A folder of 246 characters, slash included, still passes (255), one of 247 is refused
    // (256).
    if (folderLen + std::strlen(kLogFileName) >= sizeof szLogFile) {
        return;
    }
    std::memcpy(szSavePath, value, len);
    if (addSlash) {
        szSavePath[len] = '/';
    }
    szSavePath[folderLen] = '\0';
}

// Reads the leading decimal digits and ignores what follows: "3x" gives 3, and a text without
// digits gives 0, which for "DebugLevel" means silence.
u32 ParseNumber(const char* value) {
    return static_cast<u32>(std::strtol(value, nullptr, 10));
}

} // namespace

void ReadDebugConf(const char* path, u32* buffered) {
    FILE* file = OpenDebugConfFile(path);
    if (file == nullptr) {
        return;
    }
    char line[kConfLineSize];
    char key[kConfLineSize];
    char value[kConfLineSize];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        // The width of 1023 leaves room for the zero in each 1024-character buffer. Lines with
        // fewer than two words are skipped, and text after the second word is ignored, so a value
        // cannot contain blanks.
        if (std::sscanf(line, "%1023s %1023s", key, value) != 2) {
            continue;
        }
        if (std::strcmp(key, "DebugLevel") == 0) {
            gdwDebugLevel = ParseNumber(value);
        } else if (std::strcmp(key, "SavePath") == 0) {
            SetSavePath(value);
        } else if (std::strcmp(key, "BufferedLog") == 0) {
            *buffered = ParseNumber(value);
        }
    }
    std::fclose(file);
}

std::FILE* OpenDebugConfFile(const char* path) {
    // O_NONBLOCK: a FIFO planted under the name must not hold the open.
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st {};
    // The checks use the open descriptor, not the path, so they describe the very file that is
    // read afterwards, even if the name is replaced meanwhile.
    const bool trusted = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                         (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & S_IWOTH) == 0;
    FILE* file = trusted ? ::fdopen(fd, "r") : nullptr;
    // Once fdopen succeeds, the stream owns the descriptor and fclose closes it. On a refusal or a
    // failed fdopen it still belongs to this function.
    if (file == nullptr) {
        ::close(fd);
    }
    return file;
}

void InitializeDbg(void* /*unused*/) {
    if (blDebugInitialized) {
        return;
    }
    // Defaults come before the file is read, since it may set only some keys and a restart after
    // TerminateDbg must not inherit earlier values.
    gdwDebugLevel = 0;
    CopyText(szSavePath, sizeof szSavePath, kDefaultSavePath);
    u32 buffered = 1;
    fCPUSpeed = 100.0;
    ReadDebugConf(kDebugConfPath, &buffered);
    // SetSavePath keeps the folder short enough for the file name to fit.
    std::size_t folderLen = std::strlen(szSavePath);
    std::memcpy(szLogFile, szSavePath, folderLen);
    CopyText(szLogFile + folderLen, sizeof szLogFile - folderLen, kLogFileName);
    u32 flags = CDbgPrint::kFlagTime | CDbgPrint::kFlagIds | (buffered != 0 ? CDbgPrint::kFlagBuffered : 0);
    // Without memory for the writer pDbg stays null, and DbgPrintf falls back to appending bare
    // lines to szLogFile.
    try {
        pDbg = new CDbgPrint(szLogFile, flags, gdwDebugLevel);
    } catch (const std::bad_alloc&) {
        pDbg = nullptr;
    }
    DumpSystemEnvironmentToLog();
    blDebugInitialized = true;
}

// Clearing the flag lets InitializeDbg run again. The level and szLogFile keep their values, so
// later lines are still appended without a writer.
void TerminateDbg() {
    delete pDbg;
    pDbg = nullptr;
    blDebugInitialized = false;
}

// The parentheses round the name keep the macro of the same name from expanding here.
int(DbgPrintf)(u32 level, const char* format, ...) {
    // Level 0 is silent, also for a line of level 0.
    if (level > gdwDebugLevel || gdwDebugLevel == 0) {
        return 0;
    }
    va_list args;
    va_start(args, format);
    int n = 0;
    if (pDbg != nullptr) {
        n = pDbg->ThreadvPrintf(GetCurrentTlThreadId(), level, format, args);
    } else if (szLogFile[0] != '\0') {
        // Without a writer the line is appended bare, with a line feed.
        char line[CDbgPrint::kLineSize];
        int len = std::vsnprintf(line, sizeof line - 1, format, args);
        if (len >= 0) {
            // vsnprintf returns the length the full text would have had, so it is capped at what
            // was stored. The line feed then overwrites the closing zero; the write goes by length
            // and needs none.
            len = std::min(len, static_cast<int>(sizeof line) - 2);
            line[len++] = '\n';
            CDbgPrint::DebugSaveFileBin(szLogFile, line, static_cast<u32>(len), CDbgPrint::kSaveAppend);
            n = len;
        }
    }
    va_end(args);
    return n;
}

void DbgDump(u32 level, const void* data, u32 n) {
    if (level > gdwDebugLevel || n == 0) {
        return;
    }
    const u8* bytes = static_cast<const u8*>(data);
    for (u32 offset = 0; offset < n;) {
        u32 count = std::min(kDumpBytesPerLine, n - offset);
        // The longest line takes 8 hex digits of offset, 3 characters of " : ", 48 for 16 bytes
        // and the zero: 60 of the 64 characters.
        char line[16 + 3 * kDumpBytesPerLine];
        int len = std::snprintf(line, sizeof line, "%04x : ", offset);
        for (u32 i = 0; i < count; ++i) {
            len += std::snprintf(line + len, sizeof line - static_cast<std::size_t>(len), "%02x ",
                                 bytes[offset + i]);
        }
        DbgPrintf(level, "%s", line);
        offset += count;
    }
}

void DbgNewThread(u64 threadId) {
    if (pDbg != nullptr) {
        pDbg->NewThreadColumn(threadId);
    }
}

void DbgDelThread(u64 threadId) {
    if (pDbg != nullptr) {
        pDbg->DeleteThreadColumn(threadId);
    }
}

bool BuildDebugFilePath(const char* name, char* out, std::size_t size) {
    if (size == 0) {
        return false;
    }
    out[0] = '\0';
    std::size_t folderLen = std::strlen(szSavePath);
    std::size_t nameLen = std::strlen(name);
    // An equal length is refused as well, because the closing zero needs a place. The replacements
    // below swap one character for one, so this check stays valid for them.
    if (folderLen + nameLen >= size) {
        return false;
    }
    std::memcpy(out, szSavePath, folderLen);
    char* file = out + folderLen;
    for (std::size_t i = 0; i < nameLen; ++i) {
        file[i] = name[i] == '/' ? '_' : name[i];
    }
    file[nameLen] = '\0';
    if (std::strcmp(file, ".") == 0 || std::strcmp(file, "..") == 0) {
        std::memset(file, '_', nameLen);
    }
    return true;
}

void DeleteDebugRawFile(const char* name) {
    CDbgPrint::DebugSaveFileBin(name, nullptr, 0, CDbgPrint::kSaveInSavePath | CDbgPrint::kSaveNew);
}

void AppendDebugRawFile(const char* name, const u8* data, u32 n) {
    CDbgPrint::DebugSaveFileBin(name, data, n, CDbgPrint::kSaveInSavePath | CDbgPrint::kSaveAppend);
}

void DumpSystemEnvironmentToLog() {
    DbgPrintf(1, "============Debug Start============");
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    DbgPrintf(1, "Date: %d/%d/%d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
              local.tm_hour, local.tm_min, local.tm_sec);
    DbgPrintf(1, "Process ID: %x", GetCurrentTlProcessId());
    utsname system{};
    bool named = uname(&system) == 0;
    DbgPrintf(1, "%s: Version %s", named ? system.sysname : "", named ? system.release : "");
    char path[kBannerPathSize] = {};
    GetLLDFilePathLinux(path, sizeof path);
    // The "version" is the date and time at which this source was compiled.
    DbgPrintf(1, "Driver LLD path (%s) version = %s.%s", path, __DATE__, __TIME__);
}

u32 GetLLDFilePathLinux(char* buf, u32 size) {
    if (size == 0) {
        return 0;
    }
    FILE* maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr) {
        return 0;
    }
    // The address of this very function picks the mapping that holds the library's code, whatever
    // name the library was loaded under.
    auto self = reinterpret_cast<std::uintptr_t>(&GetLLDFilePathLinux);
    char line[kMapsLineSize];
    u32 written = 0;
    while (std::fgets(line, sizeof line, maps) != nullptr) {
        const char* first = std::strchr(line, '/');
        if (std::strstr(line, " r-xp ") == nullptr || first == nullptr) {
            continue;
        }
        unsigned long low = 0;
        unsigned long high = 0;
        if (std::sscanf(line, "%lx-%lx ", &low, &high) != 2 || self < low || self >= high) {
            continue;
        }
        const char* last = std::strrchr(line, '/');
        // Keeps the path up to and including its last '/': "/usr/lib/x.so" gives the 9 characters
        // "/usr/lib/". The cap of size - 1 leaves a zero from the memset at the end.
        std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(last - first) + 1, size - 1);
        std::memset(buf, 0, size);
        std::memcpy(buf, first, n);
        written = static_cast<u32>(n);
        break;
    }
    std::fclose(maps);
    return written;
}

double MyGetTickCount() {
    // POSIX fixes clock() at 1,000,000 ticks a second, hence the divisor; 2,500,000 ticks give
    // 2500 ms.
    return static_cast<double>(std::clock()) * 1000.0 / 1000000.0;
}

void LogToDV(const char* /*text*/) {}

const char* GetDriverPath() {
    return DriverPath;
}

void DetectCPUSpeed() {
    fCPUSpeed = 100.0;
}
