// The image library's own log "PTJPGDebugLog.Log" and its raw dump files,
// independent of the driver's log. The debug word chooses what is written,
// the debug folder where. Each message opens, appends to and closes its file,
// so the log survives a crash and can be read while the library runs.
#pragma once

#include <atomic>
#include <cstdint>

// Bits of the debug word.
constexpr std::uint32_t JPG_DBG_LEVEL_MASK = 0x0FFFFFFFu; // messages of this level or lower are written
constexpr std::uint32_t JPG_DBG_MEMORY = 1u << 29;        // memory accounting on
constexpr std::uint32_t JPG_DBG_RAW = 1u << 30;           // raw dumps on
constexpr std::uint32_t JPG_DBG_ALL_MARKED = 1u << 31;    // every marked message, whatever its level
// Bit 31 of a message's level word marks it; every message of the library is marked.
constexpr std::uint32_t JPG_DBG_MARK = 1u << 31;

constexpr int JPG_DEBUG_PATH_SIZE = 256;

// The debug word; 0 at load, and 0 writes nothing at all. Read by the JPEG
// threads of every scan job, so it is an atomic word.
extern std::atomic<std::uint32_t> nDebugLevel;
// The debug folder (at most 255 characters), empty at load. Set while the
// library starts, before any JPEG work runs.
extern char DebugPath[JPG_DEBUG_PATH_SIZE];

// Sets the debug word and the folder (through SetFixedFolder, which creates
// the folder when the word is not 0).
void DebugVarInitilize(unsigned long level, const char* path);

// Writes one message. level: bits 0-27 the message's level, bit 31 marks it.
// An empty name selects "PTJPGDebugLog.Log"; prefix goes before the message.
// With a debug word of 0 it returns after one test.
void MDBG(long level, const char* name, const char* prefix, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Writes buffer (size bytes) to the file name in the debug folder, replacing
// it, when raw dumps are on and level is within the debug level.
void MDBG_RAWLv(unsigned long level, const void* buffer, unsigned long size, const char* name);

// Image dumps are not written; the encode and decode entry points call it.
void MDBG_IMG();
// Kept for completeness; nothing calls it.
void MGetTickCount();

// One marked message of the library into "PTJPGDebugLog.Log". format begins
// with "[%s:%d] %s ", which receives the source file, line and function.
#define JPGLOG(level, format, ...) JPGLOG_FOR(__func__, level, format __VA_OPT__(, ) __VA_ARGS__)
// The same for a helper that logs on behalf of the operation `function`.
#define JPGLOG_FOR(function, level, format, ...)                                                             \
    do {                                                                                                     \
        if (nDebugLevel.load(std::memory_order_relaxed) != 0) {                                              \
            MDBG(static_cast<long>(static_cast<std::uint32_t>(level) | JPG_DBG_MARK), "", "", format,        \
                 __FILE_NAME__, __LINE__, function __VA_OPT__(, ) __VA_ARGS__);                              \
        }                                                                                                    \
    } while (0)
