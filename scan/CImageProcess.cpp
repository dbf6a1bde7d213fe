/*
 * Runs a block of bytes through a chain of stages, each stage's output becoming the next one's
 * input without a copy. Initialize finds each stage's row in the function table, copies the
 * parameter records into one shared buffer and calls pInit; after that Process and Reset walk the
 * chain in list order through pDo and pReset. Stages report failure through lError, and the first
 * one met ends the walk and is kept in lLastError. Release ends the stages and frees what the
 * chain holds, and both Initialize and the destructor go through it.
 */
#include "CImageProcess.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "CImageProcess_FunctionTable.h"
#include "CImageProcess_Parameter.h"
#include "CScanner.h"
#include "DbgPrint.h"
#include "tlstatus.h"

namespace {

// Bytes a stage's output allocation holds beyond the bytes asked for: room
// for the 16-byte alignment of pOutput and for a Do entry that writes up to
// 16 bytes past its block.
constexpr u32 kOutputSlack = 32;
constexpr std::uintptr_t kOutputAlignment = 16;
// Each record copy starts on this boundary, so that a record with doubles
// placed after a shorter record is read at its own alignment.
constexpr std::size_t kParameterAlignment = alignof(std::max_align_t);

std::size_t AlignedParameterSize(u32 size) {
    // The mask rounds up because the alignment is a power of two: with 16, a size of 20 gives 32,
    // while 0 and 32 stay as they are.
    return (static_cast<std::size_t>(size) + kParameterAlignment - 1) & ~(kParameterAlignment - 1);
}

} // namespace

CImageProcess::CImageProcess() : CImageProcess(CImageProcess_FunctionTable) {}

// Only the pointer is kept, so the table must outlive the object. It must end with a
// kStageTableEnd row, which stops the search in Initialize.
CImageProcess::CImageProcess(const CImageProcess_FunctionTableRow* table) : pFunctionTable(table) {}

CImageProcess::~CImageProcess() {
    Release();
}

bool CImageProcess::Fail(i32 code) {
    lLastError = code;
    return false;
}

void CImageProcess::Release() {
    // Covers just the stages whose pInit was called, including one that failed in it, so
    // pTerminate must cope with a partly built stage.
    for (u32 i = 0; i < dwInitializedCount; ++i) {
        CImageProcess_StageInformation& info = pStageInformation[i];
        const CImageProcess_FunctionTableRow& row = pFunctionTable[pStageTableIndex[i]];
        if (row.pTerminate != nullptr) {
            // Comes before the frees, so the stage can still use its work block and output buffer
            // here.
            row.pTerminate(&info);
        }
        ::operator delete(info.pWork);
        delete[] info.pOutputBuffer;
    }
    delete[] pStageInformation;
    delete[] pParameterBuffer;
    delete[] pStageTableIndex;
    pStageInformation = nullptr;
    pParameterBuffer = nullptr;
    pStageTableIndex = nullptr;
    dwStageCount = 0;
    dwInitializedCount = 0;
    blBroken = false;
}

bool CImageProcess::Initialize(u32 count, const CImageProcess_InitializeParameter* list) {
    Release();
    lLastError = 0;
    if (count == 0) {
        return true;
    }
    // From here on a failure leaves the chain refusing to run until it is
    // built again or destroyed.
    blBroken = true;
    if (list == nullptr) {
        return Fail(TL_STATUS_PARAMETER_ERROR);
    }
    // The trailing parentheses zero both arrays. If either allocation fails, the other stays in
    // its member until the next Release.
    pStageInformation = new (std::nothrow) CImageProcess_StageInformation[count]();
    pStageTableIndex = new (std::nothrow) u32[count]();
    if (pStageInformation == nullptr || pStageTableIndex == nullptr) {
        return Fail(TL_STATUS_NO_MEMORY);
    }
    dwStageCount = count;

    // The whole list is checked before any pInit runs, so a bad entry leaves no stage to
    // terminate.
    std::size_t total = 0;
    for (u32 i = 0; i < count; ++i) {
        u32 row = 0;
        while (pFunctionTable[row].dwStageId != kStageTableEnd &&
               pFunctionTable[row].dwStageId != list[i].dwStageId) {
            ++row;
        }
        if (pFunctionTable[row].dwStageId == kStageTableEnd) {
            return Fail(TL_STATUS_PARAMETER_ERROR);
        }
        // A record is copied whole; an entry without one cannot be built.
        if (pFunctionTable[row].dwParameterSize != 0 && list[i].pParameter == nullptr) {
            return Fail(TL_STATUS_PARAMETER_ERROR);
        }
        pStageTableIndex[i] = row;
        total += AlignedParameterSize(pFunctionTable[row].dwParameterSize);
    }

    if (total != 0) {
        pParameterBuffer = new (std::nothrow) u8[total];
        if (pParameterBuffer == nullptr) {
            return Fail(TL_STATUS_NO_MEMORY);
        }
    }

    // Must advance by the same rounded sizes that were summed above. With an alignment of 16,
    // records of 20 and 8 bytes lie at 0 and 32 in a buffer of 48.
    std::size_t offset = 0;
    for (u32 i = 0; i < count; ++i) {
        const CImageProcess_FunctionTableRow& row = pFunctionTable[pStageTableIndex[i]];
        CImageProcess_StageInformation& info = pStageInformation[i];
        info = CImageProcess_StageInformation{};
        if (row.dwParameterSize != 0) {
            info.pParameter = pParameterBuffer + offset;
            std::memcpy(info.pParameter, list[i].pParameter, row.dwParameterSize);
            offset += AlignedParameterSize(row.dwParameterSize);
        }
        // Counted before pInit, so that Release also cleans up after a stage whose pInit fails
        // halfway.
        dwInitializedCount = i + 1;
        row.pInit(&info);
        if (info.lError != 0) {
            return Fail(info.lError);
        }
    }
    blBroken = false;
    return true;
}

// The result still belongs to the chain: it is the last stage's pOutput, or the input pointer
// itself when the chain is empty.
bool CImageProcess::Process(u8* in, u32 size, u8** out, u32* outSize) {
    *out = nullptr;
    *outSize = 0;
    if (blBroken) {
        return false;
    }
    u8* current = in;
    u32 currentSize = size;
    for (u32 i = 0; i < dwStageCount; ++i) {
        CImageProcess_StageInformation& info = pStageInformation[i];
        // A failed stage is not run again; its error ends every later call here until Initialize
        // rebuilds the chain, though the stages before it do run.
        if (info.lError == 0) {
            info.pInput = current;
            info.dwInputSize = currentSize;
            pFunctionTable[pStageTableIndex[i]].pDo(&info);
        }
        if (info.lError != 0) {
            return Fail(info.lError);
        }
        current = info.pOutput;
        currentSize = info.dwOutputSize;
    }
    *out = current;
    *outSize = currentSize;
    return true;
}

// Does not clear a stage's error, and stages after a failing one are not reset.
bool CImageProcess::Reset() {
    if (blBroken) {
        return false;
    }
    for (u32 i = 0; i < dwStageCount; ++i) {
        CImageProcess_StageInformation& info = pStageInformation[i];
        if (info.lError == 0) {
            pFunctionTable[pStageTableIndex[i]].pReset(&info);
        }
        if (info.lError != 0) {
            return Fail(info.lError);
        }
    }
    return true;
}

bool CImageProcess::GetStageResult(u32 index, u32* size, u8** data) const {
    if (index >= dwStageCount || pStageInformation[index].lError != 0) {
        *size = 0;
        *data = nullptr;
        return false;
    }
    *size = pStageInformation[index].dwOutputSize;
    *data = pStageInformation[index].pOutput;
    return true;
}

// Grows only: n = 100 allocates 132 bytes, which later serve any n up to 100. Growing moves
// pOutput and drops the old contents; on failure the old buffer stays.
bool CImageProcess::ResizeStageBuffer(CImageProcess_StageInformation* info, u32 n) {
    // n + 32 must not wrap: a wrapped size would pass the check below with
    // a buffer far smaller than the block.
    if (n > UINT32_MAX - kOutputSlack) {
        info->lError = TL_STATUS_NO_MEMORY;
        return false;
    }
    u32 wanted = n + kOutputSlack;
    if (info->dwOutputBufferSize >= wanted) {
        return true;
    }
    // The new buffer is had before the old one goes, so that a grown
    // buffer never lies where the old one was.
    u8* buffer = new (std::nothrow) u8[wanted];
    if (buffer == nullptr) {
        info->lError = TL_STATUS_NO_MEMORY;
        return false;
    }
    delete[] info->pOutputBuffer;
    info->pOutputBuffer = buffer;
    auto address = reinterpret_cast<std::uintptr_t>(buffer);
    // The outer modulo turns a step of 16 into 0 for an aligned address. The step is at most 15,
    // which leaves at least 17 of the 32 extra bytes behind the block.
    info->pOutput = buffer + ((kOutputAlignment - (address % kOutputAlignment)) % kOutputAlignment);
    info->dwOutputBufferSize = wanted;
    return true;
}

// Replaces the stage's work block with a zeroed one, carrying nothing over. The old block is freed
// only once the new one is had.
bool CImageProcess::AllocateStageWork(CImageProcess_StageInformation* info, u32 size) {
    void* work = ::operator new(size != 0 ? size : 1, std::nothrow);
    if (work == nullptr) {
        info->lError = TL_STATUS_NO_MEMORY;
        return false;
    }
    std::memset(work, 0, size);
    ::operator delete(info->pWork);
    info->pWork = work;
    return true;
}

void TRACE(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n <= 0) {
        return;
    }
    // vsnprintf returns the full length even when it cut the text, so a message of 2000 characters
    // is saved as its first 1023.
    u32 length = static_cast<u32>(n) < sizeof text ? static_cast<u32>(n) : static_cast<u32>(sizeof text - 1);
    CDbgPrint::DebugSaveFileBin("C:\\CImageDebug.txt", text, length, CDbgPrint::kSaveAppend);
}
