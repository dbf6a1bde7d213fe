// Where the parameter records of the three stage lists lie in a model's
// stage-parameter block, and the writer that appends entries to a list.
//
// Every list has records of its own, one per stage it can name, so building
// one list never changes the records another list points to. Each list's
// area starts on a 16-byte boundary of the block.
#pragma once

#include <cstddef>
#include <new>

#include "CImageProcess_Parameter.h"
#include "CScanner.h"

// The records of the page list (front and rear pages).
struct CPageStageRecords {
    CImageProcess_Parameter_CutImage Cut;
    CImageProcess_Parameter_Scale Scale;
    CImageProcess_Parameter_YCCToC24 YCCToC24;
    CImageProcess_Parameter_ColorToGray ColorToGray; // to 16-bit or to 8-bit grey
    CImageProcess_Parameter_C24ToK5YCC C24ToK5YCC;
    CImageProcess_Parameter_G8ToLineart Lineart;
    CImageProcess_Parameter_G8ToHalftone Halftone;
    CImageProcess_Parameter_Pixel ErrorDiffusion;
    CImageProcess_Parameter_ModifyWidth ModifyWidth;
};

// The records of the background list.
struct CBackgroundStageRecords {
    CImageProcess_Parameter_Scale Scale;
    CImageProcess_Parameter_ColorToGray ColorToGray;
    CImageProcess_Parameter_C24ToK5YCC C24ToK5YCC;
    CImageProcess_Parameter_G8ToLineart Lineart;
    CImageProcess_Parameter_G8ToHalftone Halftone;
    CImageProcess_Parameter_Pixel ColorUnpack;
};

// The records of the infrared and ultraviolet list.
struct CIRUVStageRecords {
    CImageProcess_Parameter_CutImage Cut;
    CImageProcess_Parameter_Scale Scale;
};

inline constexpr u32 kStageRecordsAlignment = 16;

constexpr u32 AlignStageRecords(std::size_t size) {
    return static_cast<u32>((size + kStageRecordsAlignment - 1) / kStageRecordsAlignment *
                            kStageRecordsAlignment);
}

inline constexpr u32 kPageStageRecordsOffset = 0;
inline constexpr u32 kBackgroundStageRecordsOffset =
    kPageStageRecordsOffset + AlignStageRecords(sizeof(CPageStageRecords));
inline constexpr u32 kIRUVStageRecordsOffset =
    kBackgroundStageRecordsOffset + AlignStageRecords(sizeof(CBackgroundStageRecords));
inline constexpr u32 kStageRecordsEnd =
    kIRUVStageRecordsOffset + AlignStageRecords(sizeof(CIRUVStageRecords));

static_assert(kStageRecordsEnd <= kStageParameterBlockSize,
              "the records of the three stage lists must fit the stage-parameter block");
static_assert(alignof(CPageStageRecords) <= kStageRecordsAlignment &&
                  alignof(CBackgroundStageRecords) <= kStageRecordsAlignment &&
                  alignof(CIRUVStageRecords) <= kStageRecordsAlignment,
              "a list's records must be placeable on a 16-byte boundary");
static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= kStageRecordsAlignment,
              "the block must start on a 16-byte boundary");

// Starts a list's records afresh (all fields 0) at their place in the block
// and returns them.
template <typename Records> Records* StartStageRecords(u8* block, u32 offset) {
    return ::new (block + offset) Records{};
}

// Appends entries to a stage list of at most kMaxStageCount entries; the
// list starts empty. An entry beyond the list's room is not written.
class CStageListWriter {
public:
    CStageListWriter(CImageProcess_InitializeParameter* list, u32* count) : pList(list), pCount(count) {
        *pCount = 0;
        for (u32 i = 0; i < kMaxStageCount; ++i) {
            pList[i] = CImageProcess_InitializeParameter{0, nullptr};
        }
    }

    void Append(u32 stageId, void* record) {
        if (*pCount < kMaxStageCount) {
            pList[*pCount] = CImageProcess_InitializeParameter{stageId, record};
            ++*pCount;
        }
    }

private:
    CImageProcess_InitializeParameter* pList;
    u32* pCount;
};
