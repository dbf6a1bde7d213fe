// The software image-processing chain of one job side. A chain is built once
// from a stage list (stage id and parameter record per entry), reset at every
// page start and run over the page's data blocks in order: each stage reads
// the previous stage's output block and writes its own, and the last stage's
// output is the chain's result. The operations return true or false; after a
// false result lLastError holds the failing stage's code, which the callers
// copy into the device item's last status.
//
// A chain holds no lock: it is built on the host's thread before a job's
// threads exist and then used by one thread at a time.
#pragma once

#include "TLDrvTypes.h"

struct CImageProcess_InitializeParameter;

// One stage of a chain, owned by the chain.
struct CImageProcess_StageInformation {
    // The stage's copy of its parameter record, inside the chain's
    // parameter block.
    void* pParameter;
    // State block of the stage (line counters, tables, carried lines). The
    // Init entry obtains it through CImageProcess::AllocateStageWork; the
    // chain frees it with the stage.
    void* pWork;
    // The block to process, set before each Do call; only read.
    u32 dwInputSize;
    const u8* pInput;
    // The output buffer, obtained through CImageProcess::ResizeStageBuffer:
    // pOutput is the 16-byte aligned start inside the allocation
    // pOutputBuffer of dwOutputBufferSize bytes.
    u32 dwOutputBufferSize;
    u8* pOutput;
    u8* pOutputBuffer;
    // Bytes produced from the last block.
    u32 dwOutputSize;
    // 0, or the code with which the last Init, Reset or Do failed. It is
    // never cleared: a stage that failed fails every later call.
    i32 lError;
};

// A stage entry point. An entry reports failure only through lError.
//  Init:      fills pWork from the parameter record;
//  Reset:     clears the page state in pWork;
//  Do:        reads pInput/dwInputSize, takes its output buffer through
//             ResizeStageBuffer, writes pOutput and sets dwOutputSize;
//  Terminate: frees what pWork points to beyond itself (nothing when pWork
//             is null); the chain frees pWork afterwards.
using CImageProcess_StageEntry = void (*)(CImageProcess_StageInformation* info);

// One row of a stage table: the stage id, the bytes of its parameter record
// that the chain copies, and its entry points (pTerminate may be null). A
// table is searched in row order and ends with the row of id kStageTableEnd.
struct CImageProcess_FunctionTableRow {
    u32 dwStageId;
    u32 dwParameterSize;
    CImageProcess_StageEntry pInit;
    CImageProcess_StageEntry pReset;
    CImageProcess_StageEntry pDo;
    CImageProcess_StageEntry pTerminate;
};

class CImageProcess {
public:
    // An empty chain over the driver's stage table (CImageProcess_FunctionTable).
    CImageProcess();
    // An empty chain over another stage table, ended like the driver's.
    explicit CImageProcess(const CImageProcess_FunctionTableRow* table);
    // Terminates and frees every stage.
    ~CImageProcess();
    CImageProcess(const CImageProcess&) = delete;
    CImageProcess& operator=(const CImageProcess&) = delete;

    // Builds the chain from count list entries; each entry's record is
    // copied. False with lLastError -2005 for an id the table does not have
    // (or a missing list or record), -2006 when memory cannot be had, or the
    // code of the stage whose Init failed. A chain that is built again
    // releases its stages first.
    bool Initialize(u32 count, const CImageProcess_InitializeParameter* list);
    // Runs the chain over one block. The output is the last stage's buffer,
    // valid until the next Process or the chain's end; with no stages it is
    // the caller's block. False with a null output of size 0 when a stage
    // fails.
    bool Process(u8* in, u32 size, u8** out, u32* outSize);
    // Prepares every stage for a new page.
    bool Reset();
    // The output of stage index (0 = first) from the last Process; false
    // with size 0 and null for an index not below the stage count or a
    // stage that failed.
    bool GetStageResult(u32 index, u32* size, u8** data) const;

    u32 GetStageCount() const { return dwStageCount; }

    // Gives the stage an output buffer for n bytes: a buffer that holds
    // n + 32 bytes already is kept; otherwise a new one replaces it (its
    // contents are not kept). pOutput is 16-byte aligned, so a Do entry may
    // write up to 16 bytes beyond n. False with lError -2006 when memory
    // cannot be had.
    static bool ResizeStageBuffer(CImageProcess_StageInformation* info, u32 n);
    // Gives the stage a zeroed state block of size bytes in pWork; false
    // with lError -2006 when memory cannot be had.
    static bool AllocateStageWork(CImageProcess_StageInformation* info, u32 size);

    // The chain's last error; 0 until an operation fails.
    i32 lLastError = 0;

private:
    bool Fail(i32 code);
    void Release();

    const CImageProcess_FunctionTableRow* pFunctionTable;
    u32 dwStageCount = 0;
    CImageProcess_StageInformation* pStageInformation = nullptr;
    u8* pParameterBuffer = nullptr;
    u32* pStageTableIndex = nullptr;
    // Stages whose Init entry was called; only they are run and terminated.
    u32 dwInitializedCount = 0;
    // Set when Initialize failed: the chain then refuses to run.
    bool blBroken = false;
};

// Appends the formatted text to the file "C:\CImageDebug.txt" in the current
// folder; nothing happens when it cannot be opened. A debug aid for stage
// work; nothing in the driver calls it.
void TRACE(const char* format, ...) __attribute__((format(printf, 1, 2)));
