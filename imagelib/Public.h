// The image library's own runtime: the allocator front through which every
// buffer of the library passes (optional user hooks, optional byte
// accounting), the memory probe of the exported image functions, the folder
// the library's code was loaded from, a line reader for file descriptors and
// the debug folder. FreeMemory and SetPixelTroveINIPath are exported
// (tlimagelib.h).
#pragma once

#include <cstddef>

#include "tlimagelib.h"

// User allocation hooks: all four set, none set, or partly set (which makes
// every allocation fail and every release do nothing).
using PTAllocFunction = void* (*)(size_t size);
using PTFreeFunction = void (*)(void* block);
using PTReallocFunction = void* (*)(void* block, size_t size);
using PTGlobalSizeFunction = size_t (*)(void* block); // usable bytes of a block

// Flag of AllocateMemory and AllocateMemoryInternal: the returned block is
// zeroed over the requested size, also when it was resized or reused.
constexpr unsigned long JPG_ALLOC_ZERO = 0x40;

// Stores the four hooks, whatever their values; 1 when all four are set,
// else 0. Meant to be called while the library is stopped.
long SetAllocFunctions(PTAllocFunction pAlloc, PTFreeFunction pFree, PTReallocFunction pRealloc,
                       PTGlobalSizeFunction pGlobalSize);

// The public allocator: buffers handed to the library's caller, returned with
// FreeMemory. p null: a new block; p set: p itself when it holds size bytes,
// else p resized (p stays valid when that fails, and null is returned).
void* AllocateMemory(void* p, unsigned long size, unsigned long flags);
// The same on the system heap, for the library's working memory; returned
// with FreeMemoryInternal.
void* AllocateMemoryInternal(void* p, unsigned long size, unsigned long flags);
// Returns a block of AllocateMemoryInternal; null is ignored. Always 0.
long FreeMemoryInternal(void* p);

// Byte accounting, active while bit 29 of the debug word is set. Each block
// is recorded with its size plus 24; a reused or resized block keeps the
// larger of its record and its new size plus 24. The list and the counters
// are shared by every thread that allocates and are kept under one lock.
void MemoryUsage_Add(void* pOld, void* pNew, unsigned long size);
void MemoryUsage_Sub(void* p);
void MemoryUsage_Reset();
unsigned int MemoryUsage_Current(); // accounted bytes now (at most 0xFFFFFFFF)
unsigned int MemoryUsage_Max();     // the highest value reached since the last reset

// The memory probe run first by every exported image function: while the
// debug level is not 0 it allocates and frees 4096 bytes. Returns the
// message code (0 or -4004) and stores the status (0 or -1011).
long MemoryAllocationTest(void* pBuffer, long* pStatus);

// Writes the folder (ending in '/') that holds the library's own code into
// buf and returns its length; 0 when it cannot be found or does not fit in
// size bytes. Read from "/proc/self/maps" once and kept for the process; runs
// from the library start only.
int GetCurrentPath(int size, char* buf);

// Delivers the next line of fd (without its newline) into line: 0 for a line,
// -1 at the end of the data. buf (bufSize bytes) is the caller's read buffer
// and *cursor its read position, null before the first call. A line longer
// than lineSize - 1 comes back in pieces; a last line without a newline is
// delivered before -1.
int PTGetLineFromAFileDescriptor(int fd, char* line, int lineSize, char* buf, int bufSize, char** cursor);

// Copies path into the debug folder (at most 255 characters) and, when the
// folder is not empty and the debug word is not 0, creates it with mode 0777.
void SetFixedFolder(const char* path);
