// Debug log front end: configuration read at driver start, levelled lines,
// hex dumps and raw dump files. Level 0 (the default) is silent.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "TLDrvTypes.h"

class CDbgPrint;

// The configuration file, read once by InitializeDbg.
inline constexpr const char kDebugConfPath[] = "/tmp/DrvLog/Debug.conf";
inline constexpr const char kDefaultSavePath[] = "/tmp/DrvLog/";
inline constexpr const char kLogFileName[] = "TLDrv.txt";

extern u32 gdwDebugLevel;    // lines above this level are not written
extern char szSavePath[256]; // folder of the log and dump files, ends in '/'
extern char szLogFile[256];  // szSavePath + "TLDrv.txt"
extern CDbgPrint* pDbg;      // the writer, null before start or after stop
extern bool blDebugInitialized;
extern char DriverPath[260]; // nothing writes it
extern double fCPUSpeed;

// Opens a debug configuration file for reading when it can be trusted. The
// file lies in the shared temporary folder and says where the driver writes
// and what it dumps, so another user's file must not steer this process: it
// is read only when it is a regular file (no symbolic link, no FIFO), owned
// by the process's user or by root and not writable by others. Null
// otherwise, without a log line; the caller keeps its defaults.
std::FILE* OpenDebugConfFile(const char* path);

// Reads a debug configuration file when it exists and can be trusted
// (OpenDebugConfFile), one "key value" pair a line: "DebugLevel" sets
// gdwDebugLevel, "SavePath" the log folder (szSavePath, kept short enough
// for the log file's name to fit), "BufferedLog" *buffered. Keys are
// case-sensitive; other keys (the scan rules' "LLDScanRealRaw", for one)
// are left alone. InitializeDbg reads kDebugConfPath with it.
void ReadDebugConf(const char* path, u32* buffered);

void InitializeDbg(void* unused);
void TerminateDbg();

// Writes one printf-style line when level <= gdwDebugLevel; returns the
// number of characters written, 0 when nothing was written. With the level
// off a call costs one load and compare: the check below is made at the call
// site and the arguments are not evaluated, so they must not carry side
// effects (nor may the level, which is evaluated twice).
int(DbgPrintf)(u32 level, const char* format, ...) __attribute__((format(printf, 2, 3)));

inline bool DbgLevelEnabled(u32 level) {
    return level <= gdwDebugLevel;
}

#define DbgPrintf(level, ...) (DbgLevelEnabled(level) ? (DbgPrintf)((level), __VA_ARGS__) : 0)

// One line per 16 bytes: "%04x : " with the offset, then "%02x " per byte.
void DbgDump(u32 level, const void* data, u32 n);
// Give a job thread its own indentation column and release it.
void DbgNewThread(u64 threadId);
void DbgDelThread(u64 threadId);
// Raw dump files in szSavePath; failures are ignored.
void DeleteDebugRawFile(const char* name);
void AppendDebugRawFile(const char* name, const u8* data, u32 n);
// Builds szSavePath + name into out. A name is a file name in the log folder:
// each '/' in it becomes '_', and a name of "." or ".." has its dots replaced,
// so that outside text in a name (a device's serial text, say) cannot reach
// another folder. False (out empty) when the path does not fit.
bool BuildDebugFilePath(const char* name, char* out, std::size_t size);
void DumpSystemEnvironmentToLog();
// The folder of the library's own code mapping, with a trailing '/'; returns
// the number of characters written (at most size - 1), 0 when none is found.
u32 GetLLDFilePathLinux(char* buf, u32 size);
// The process CPU time in milliseconds.
double MyGetTickCount();

void LogToDV(const char* text);
const char* GetDriverPath();
void DetectCPUSpeed();
