// Debug log front end: configuration read at driver start, levelled lines,
// hex dumps and raw dump files. Level 0 (the default) is silent.
#pragma once

#include <cstdarg>

#include "TLDrvTypes.h"

class CDbgPrint;

extern u32 gdwDebugLevel;      // lines above this level are not written
extern char szSavePath[256];   // folder of the log and dump files, ends in '/'
extern char szLogFile[256];    // szSavePath + "TLDrv.txt"
extern CDbgPrint* pDbg;        // the writer, null before start or after stop
extern bool blDebugInitialized;

void InitializeDbg(void* unused);
void TerminateDbg();

int DbgPrintf(u32 level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void DbgDump(u32 level, const void* data, u32 n);
void DbgNewThread(u64 threadId);
void DbgDelThread(u64 threadId);
void DeleteDebugRawFile(const char* name);
void AppendDebugRawFile(const char* name, const u8* data, u32 n);
void DumpSystemEnvironmentToLog();
u32 GetLLDFilePathLinux(char* buf, u32 size);
double MyGetTickCount();
