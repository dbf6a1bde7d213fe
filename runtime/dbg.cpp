// Placeholder of the debug log: the configuration globals and a DbgPrintf
// that filters by level. The writer with its ring buffer replaces this.
#include "dbg.h"

u32 gdwDebugLevel = 0;
char szSavePath[256] = "/tmp/DrvLog/";
char szLogFile[256] = "";
CDbgPrint* pDbg = nullptr;
bool blDebugInitialized = false;

void InitializeDbg(void*) { blDebugInitialized = true; }
void TerminateDbg() { blDebugInitialized = false; }

int DbgPrintf(u32 level, const char*, ...) {
    if (level > gdwDebugLevel) {
        return 0;
    }
    return 0;
}

void DbgDump(u32, const void*, u32) {}
void DbgNewThread(u64) {}
void DbgDelThread(u64) {}
void DeleteDebugRawFile(const char*) {}
void AppendDebugRawFile(const char*, const u8*, u32) {}
void DumpSystemEnvironmentToLog() {}
u32 GetLLDFilePathLinux(char*, u32) { return 0; }
double MyGetTickCount() { return 0.0; }
