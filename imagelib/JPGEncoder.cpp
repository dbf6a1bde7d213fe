/*
 * Encodes images as baseline JPEG and joins separately encoded strips into one file. Sampling
 * fills a block store per component, jpgEncodeMCU transforms, quantises and Huffman-codes those
 * blocks into an entropy-coded record, and jpgWriteJFIFInfo frames the state's chain of records
 * with headers and byte stuffing. Tables, DC predictions and the bit position carry over from MCU
 * to MCU and must be set up before the first. The strip assembler works apart from the codec
 * state: jpgJFIFWrite collects strips behind a reserved gap in its own record, and a finishing
 * call fills that gap with the header. Both paths write through the jpgPut pointers, which are
 * null until jpgSelectPutWriters has run.
 */
#include "JPGEncoder.h"

#include <cfloat>
#include <cstring>
#include <mutex>

#include "Public.h"
#include "debug.h"

namespace {

// The slack is zeroed together with the payload because jpgPutStreamWord ORs bits into the current
// byte and clears the byte after each one it completes, which can lie just past the nominal size.
u8* NewZeroedData(long size) {
    auto* data = static_cast<u8*>(jpgAllocateRetry(nullptr, size + JPG_ECS_SLACK));
    if (data != nullptr) {
        std::memset(data, 0, static_cast<size_t>(size + JPG_ECS_SLACK));
    }
    return data;
}

} // namespace

// Returns a buffer with more than lGrowStep bytes free, or null. It has three outcomes: the old
// buffer when enough is free, a larger copy when it is not, or a fresh block of lInitialSize when
// there is no buffer yet. When growing fails, pOld and *plCapacity are left as they were, so the
// caller still owns the old buffer and has to free it, as jpgWriteJFIFInfo does.
u8* jpgAllocateECSData(u8* pOld, long lBytesInUse, long* plCapacity, long lInitialSize, long lGrowStep) {
    if (plCapacity == nullptr) {
        return nullptr;
    }
    const long capacity = *plCapacity;
    // The comparison is strict: with a capacity of 1000, 900 bytes in use and a step of 100,
    // exactly 100 bytes are free and the buffer still grows, to 1100.
    if (capacity - lBytesInUse > lGrowStep) {
        return pOld;
    }
    if (pOld != nullptr && capacity != 0) {
        // Written as a subtraction from the maximum so that the addition below cannot overflow.
        // The checks on lBytesInUse keep the copy length from going negative or far beyond the old
        // buffer.
        if (lBytesInUse < 0 || lBytesInUse > capacity || lGrowStep < 0 ||
            capacity > JPG_ECS_MAX_CAPACITY - lGrowStep) {
            return nullptr;
        }
        const long grown = capacity + lGrowStep;
        u8* data = static_cast<u8*>(jpgAllocateRetry(nullptr, grown + JPG_ECS_SLACK));
        if (data == nullptr) {
            return nullptr;
        }
        // The byte at lBytesInUse may already hold bits of the code being written.
        const long kept = lBytesInUse + 1;
        std::memcpy(data, pOld, static_cast<size_t>(kept));
        // The rest of the new block is cleared for the same reason as in NewZeroedData: the bit
        // writer relies on zeros behind its position.
        std::memset(data + kept, 0, static_cast<size_t>(grown + JPG_ECS_SLACK - kept));
        // The old buffer goes only after its contents are copied, and from here on any pointer the
        // caller kept into it is dead.
        FreeMemoryInternal(pOld);
        *plCapacity = grown;
        return data;
    }
    if (lInitialSize < 0 || lInitialSize > JPG_ECS_MAX_CAPACITY) {
        return nullptr;
    }
    u8* data = NewZeroedData(lInitialSize);
    if (data != nullptr) {
        *plCapacity = lInitialSize;
    }
    return data;
}

// Makes one record with its own data buffer and counts it in *pnStripCount. The count rises only
// once both allocations have succeeded, so a failed call leaves it unchanged. A count of
// 0x7FFFFFFF is refused because the increment would overflow.
JPGECSRecord* jpgAllocateFirstECS(i32* pnStripCount, long lInitialSize, long lGrowStep) {
    if (pnStripCount == nullptr || *pnStripCount < 0 || *pnStripCount == 0x7FFFFFFF) {
        return nullptr;
    }
    auto* record = static_cast<JPGECSRecord*>(jpgAllocateRetry(nullptr, sizeof(JPGECSRecord)));
    if (record == nullptr) {
        return nullptr;
    }
    std::memset(record, 0, sizeof *record);
    long capacity = 0;
    // Passing a capacity of 0 and no old buffer steers jpgAllocateECSData to its first-allocation
    // branch. A negative lGrowStep makes it return the null old pointer at once, so this call then
    // fails.
    record->pData = jpgAllocateECSData(nullptr, 0, &capacity, lInitialSize, lGrowStep);
    if (record->pData == nullptr) {
        FreeMemoryInternal(record);
        return nullptr;
    }
    // Until the record is closed, nSize is the capacity of pData and not the number of bytes
    // coded; jpgAllocateECS replaces it with the used length.
    record->nSize = static_cast<i32>(capacity);
    ++*pnStripCount;
    return record;
}

// Closes pCurrent at the given write position and links a new empty record behind it. Without a
// current record it starts a chain and sets the position to 0. pCurrent has to be the last record
// of its chain, because its pNext is overwritten.
JPGECSRecord* jpgAllocateECS(i32* pnStripCount, JPGECSRecord* pCurrent, i32* pnBytePos, i32* pnBitPos,
                             long lInitialSize, long lGrowStep) {
    if (pCurrent == nullptr) {
        JPGECSRecord* first = jpgAllocateFirstECS(pnStripCount, lInitialSize, lGrowStep);
        if (first != nullptr && pnBytePos != nullptr && pnBitPos != nullptr) {
            *pnBytePos = 0;
            *pnBitPos = 0;
        }
        return first;
    }
    // Without a write position there is nothing to tell how much of pCurrent is used, so its nSize
    // stays as it is and the new record is simply linked on.
    if (pnBytePos == nullptr) {
        JPGECSRecord* next = jpgAllocateFirstECS(pnStripCount, lInitialSize, lGrowStep);
        if (next != nullptr) {
            pCurrent->pNext = next;
        }
        return next;
    }
    // A byte that holds only a few bits still counts as a whole byte: byte position 100 with bit
    // position 3 closes the record at 101 bytes.
    const bool partialByte = pnBitPos != nullptr && *pnBitPos > 0;
    // A record with nothing written is handed back for reuse, so the chain gains no empty record
    // and the strip count does not rise.
    if (*pnBytePos == 0 && !partialByte) {
        return pCurrent;
    }
    const long size = static_cast<long>(*pnBytePos) + (partialByte ? 1 : 0);
    if (*pnBytePos < 0 || size > pCurrent->nSize) {
        return nullptr;
    }
    // The new record is allocated before pCurrent or the position is touched, so on failure the
    // caller can go on using the current record unchanged.
    JPGECSRecord* next = jpgAllocateFirstECS(pnStripCount, lInitialSize, lGrowStep);
    if (next == nullptr) {
        return nullptr;
    }
    pCurrent->nSize = static_cast<i32>(size);
    if (pnBitPos != nullptr) {
        *pnBitPos = 0;
    }
    *pnBytePos = 0;
    if (size > 0) {
        u8* trimmed = static_cast<u8*>(jpgAllocateRetry(nullptr, size + JPG_ECS_SLACK));
        // Trimming only saves memory. If the smaller block cannot be had, the record keeps its
        // larger buffer, which is still correct because nSize already holds the used length.
        if (trimmed != nullptr) {
            std::memcpy(trimmed, pCurrent->pData, static_cast<size_t>(size));
            std::memset(trimmed + size, 0, JPG_ECS_SLACK);
            FreeMemoryInternal(pCurrent->pData);
            pCurrent->pData = trimmed;
        }
    }
    pCurrent->pNext = next;
    return next;
}

// Frees the records together with their data. The link is read before its record is freed, since
// it lies inside that memory.
void jpgFreeECS(JPGECSRecord* pFirst) {
    while (pFirst != nullptr) {
        JPGECSRecord* next = pFirst->pNext;
        FreeMemoryInternal(pFirst->pData);
        FreeMemoryInternal(pFirst);
        pFirst = next;
    }
}

// Frees what the state owns and brings it back to the empty state, ready for another image. It
// reads the pointers first, so the state must have been initialised; on raw memory it would free
// garbage.
long jpgResetJpeg(JPGCodecState* pState) {
    if (pState == nullptr) {
        return JPGMsg_BadArgument;
    }
    FreeMemoryInternal(pState->pJFIF);
    jpgFreeECS(pState->pFirstECS);
    for (int i = 0; i < JPG_MAX_TABLES; ++i) {
        FreeMemoryInternal(pState->pQuantTb[i]);
        FreeMemoryInternal(pState->pDCTb[i]);
        FreeMemoryInternal(pState->pACTb[i]);
    }
    FreeMemoryInternal(pState->pZeroPosTb);
    // Everything owned is gone: every field is cleared, then the empty
    // state's MCU size and "no table" selectors are set.
    std::memset(pState, 0, sizeof *pState);
    pState->nMCUWidth = 8;
    pState->nMCUHeight = 8;
    // memset fills byte by byte, so JPG_NO_TABLE lands in each byte of the selector arrays.
    std::memset(pState->byQuantSel, JPG_NO_TABLE, sizeof pState->byQuantSel);
    std::memset(pState->byDCSel, JPG_NO_TABLE, sizeof pState->byDCSel);
    std::memset(pState->byACSel, JPG_NO_TABLE, sizeof pState->byACSel);
    return JPGMsg_Ok;
}

JPGCodecState* jpgCreateCodecState() {
    auto* state = static_cast<JPGCodecState*>(jpgAllocateRetry(nullptr, sizeof(JPGCodecState)));
    if (state != nullptr) {
        // The zeroing has to come first, because jpgResetJpeg frees the pointers it finds before
        // it sets the defaults.
        std::memset(state, 0, sizeof *state); // owns nothing yet
        jpgResetJpeg(state);
    }
    return state;
}

void jpgDestroyCodecState(JPGCodecState* pState) {
    if (pState != nullptr) {
        jpgResetJpeg(pState);
        FreeMemoryInternal(pState);
    }
}

// ---------------------------------------------------------------------------
// Encoder: tables and file framing
// ---------------------------------------------------------------------------

// The quality curve is single-precision arithmetic with every operation
// rounded on its own; this unit is built without floating-point contraction
// (imagelib/CMakeLists.txt), and intermediate results must not be kept wider.
static_assert(FLT_EVAL_METHOD == 0, "float arithmetic must be evaluated in single precision");

namespace {

// T.81 Annex K, Table K.1 (luminance) and Table K.2 (chrominance), natural order.
constexpr u8 kLuminanceSteps[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  //
    12, 12, 14, 19, 26,  58,  60,  55,  //
    14, 13, 16, 24, 40,  57,  69,  56,  //
    14, 17, 22, 29, 51,  87,  80,  62,  //
    18, 22, 37, 56, 68,  109, 103, 77,  //
    24, 35, 55, 64, 81,  104, 113, 92,  //
    49, 64, 78, 87, 103, 121, 120, 101, //
    72, 92, 95, 98, 112, 100, 103, 99,  //
};
constexpr u8 kChrominanceSteps[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, //
    18, 21, 26, 66, 99, 99, 99, 99, //
    24, 26, 56, 99, 99, 99, 99, 99, //
    47, 66, 99, 99, 99, 99, 99, 99, //
    99, 99, 99, 99, 99, 99, 99, 99, //
    99, 99, 99, 99, 99, 99, 99, 99, //
    99, 99, 99, 99, 99, 99, 99, 99, //
    99, 99, 99, 99, 99, 99, 99, 99, //
};

// T.81 Annex K, Tables K.3 to K.6: the counts of each code length and the
// symbols in code order.
struct StdHuffTable {
    // byBits[n] is the number of codes of n + 1 bits, and byVal lists their symbols from the
    // shortest code up. The counts add up to the symbols in use: 1 + 5 + 6 = 12 for the luminance
    // DC table, while each AC table fills the full 162.
    u8 byBits[16];
    u8 byVal[162];
};
constexpr StdHuffTable kDCLuminance = {{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
                                       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};
constexpr StdHuffTable kDCChrominance = {{0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
                                         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};
constexpr StdHuffTable kACLuminance = {
    {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d},
    {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22,
     0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33,
     0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34,
     0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55,
     0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76,
     0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96,
     0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5,
     0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4,
     0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1,
     0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa}};
constexpr StdHuffTable kACChrominance = {
    {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
    {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13,
     0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62,
     0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29,
     0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54,
     0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75,
     0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94,
     0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3,
     0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2,
     0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea,
     0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa}};

// The single-precision value nearest to 1 / 305.04, the scale from quality 128 on.
constexpr float kTopScale = 0.0032782587f;

// Float to integer, truncating toward zero; values beyond the 32-bit range
// (the infinite scale of quality -1) saturate instead of being undefined.
i32 TruncToInt(float f) {
    // The tests are negated comparisons so that a NaN, for which each comparison is false, takes
    // this branch and never reaches the cast.
    if (!(f < 2147483648.0f)) {
        return INT32_MAX;
    }
    if (!(f > -2147483648.0f)) {
        return INT32_MIN;
    }
    return static_cast<i32>(f);
}

// Derives 64 quantiser steps in natural order from an example table. nBias and fScale come from
// the divisor d as trunc(d) - 1 and 1 / d, which makes the truncating product round up for most
// values: at quality 89 d is 31.44, so an example step of 99 gives (99 + 30) / 31.44 = 4.10, hence
// 4, where 99 / 31.44 alone would give 3.
void FillStepTable(u8* pSteps, const u8* pExample, i32 nBias, float fScale) {
    for (int i = 0; i < 64; ++i) {
        i32 v = TruncToInt(static_cast<float>(pExample[i] + nBias) * fScale);
        // The low frequencies are quantised a little finer: the first seven
        // zig-zag positions by 0.9, the next nine by 0.95 (the position is
        // looked up through the natural index, as the tables always were).
        const int z = pZz2Org[i];
        if (z < 7) {
            // Adding 0.5 before truncation rounds to nearest with halves going up: a step of 20
            // becomes 18 here, and 19 in the 0.95 band.
            v = TruncToInt(static_cast<float>(v) * 0.9f + 0.5f);
        } else if (z < 16) {
            v = TruncToInt(static_cast<float>(v) * 0.95f + 0.5f);
        }
        // A step has to fit one byte and must not be 0, since it ends up in a divisor. The clamp
        // also settles the extreme qualities: the infinite scale of quality -1 gives 255
        // throughout, and the negative scale from -2 down gives 1 throughout.
        pSteps[i] = static_cast<u8>(v > 255 ? 255 : (v < 1 ? 1 : v));
    }
}

// Copies an example table and builds bySymbolIndex, the inverse of byHuffVal, which lets the
// encoder go from a symbol to its position in code order. wCode and byCodeSize are not touched
// here, and both have to be filled before jpgEncodeBlock uses the table.
void FillHuffTable(JPGHuffTable* pTable, const StdHuffTable& example) {
    int count = 0;
    for (u8 n : example.byBits) {
        count += n;
    }
    pTable->nCodeCount = count;
    std::memcpy(pTable->byBits, example.byBits, sizeof pTable->byBits);
    std::memset(pTable->byHuffVal, 0, sizeof pTable->byHuffVal);
    std::memcpy(pTable->byHuffVal, example.byVal, static_cast<size_t>(count));
    std::memset(pTable->bySymbolIndex, 0, sizeof pTable->bySymbolIndex);
    for (int k = 0; k < count; ++k) {
        // Symbols the table does not contain keep index 0 and so cannot be told from the first
        // symbol; the encoder must not ask for them.
        pTable->bySymbolIndex[pTable->byHuffVal[k]] = static_cast<u8>(k);
    }
}

std::once_flag writerOnce;

} // namespace

// Maps a quality to the number the example steps are divided by, so a larger divisor means finer
// steps, and stores its reciprocal in *pfScale when wanted. The upper pieces meet at their ends:
// quality 89 gives 1.5 * 20 + 1.44 = 31.44, the constant of the next piece, and quality 127 gives
// 38 * 7.2 + 31.44 = 305.04, the fixed value used from 128 on. Regrouping the factors would change
// the rounding and with it single steps.
float jpgQualityDivisor(i32 nQuality, float* pfScale) {
    float d;
    const i32 q = nQuality;
    if (q <= -2) {
        d = static_cast<float>(q + 1);
    } else if (q <= 49) {
        // For quality -1 the factor q + 1 is 0, so d is 0 and the scale becomes infinite;
        // TruncToInt is what keeps that usable.
        const float r = ((static_cast<float>(q + 1) * 0.025f) / 50.0f) * 64.0f;
        d = r * r;
    } else if (q <= 74) {
        d = (((static_cast<float>(q - 49) * 0.045f) / 25.0f) * 32.0f) + 1.0f;
    } else if (q <= 89) {
        d = (((static_cast<float>(q - 74) * 1.5f) / 15.0f) * 20.0f) + 1.44f;
    } else if (q <= 127) {
        d = (((static_cast<float>(q - 89) * 6.0f) / 10.0f) * 12.0f) + 31.44f;
    } else {
        if (pfScale != nullptr) {
            *pfScale = kTopScale;
        }
        return 305.04f;
    }
    if (pfScale != nullptr) {
        *pfScale = 1.0f / d;
    }
    return d;
}

// ppSteps must have two entries, luminance first and chrominance second; a null entry skips that
// table. Only the byte steps are filled, while the encoder divides by the separate nScaled values,
// which have to be prepared from them before jpgEncodeMCU runs.
long jpgInitBaselineDCTQuantTb(u8* const* ppSteps, i32 nQuality) {
    JPGLOG(4, "[%s:%d] %s In\n");
    if (ppSteps == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!MSGOut: %d\n", static_cast<int>(JPGMsg_BadArgument));
        return JPGMsg_BadArgument;
    }
    float scale = 0.0f;
    const float d = jpgQualityDivisor(nQuality, &scale);
    // A divisor of 1 or less makes steps larger or leaves them alone, so no bias is needed there;
    // above 1 the bias is the whole part of d less one.
    const i32 bias = d > 1.0f ? TruncToInt(d) - 1 : 0;
    if (ppSteps[0] != nullptr) {
        FillStepTable(ppSteps[0], kLuminanceSteps, bias, scale);
    }
    if (ppSteps[1] != nullptr) {
        FillStepTable(ppSteps[1], kChrominanceSteps, bias, scale);
    }
    JPGLOG(4, "[%s:%d] %s MSGOut: %d\n", static_cast<int>(JPGMsg_Ok));
    return JPGMsg_Ok;
}

// Fills up to four tables with the example codes. Both arrays need two entries, slot 0 for
// luminance and slot 1 for chrominance, and a null entry is passed over.
long jpgInitBaselineDCTHuffmanTb(JPGHuffTable* const* ppDC, JPGHuffTable* const* ppAC) {
    JPGLOG(4, "[%s:%d] %s In\n");
    if (ppDC == nullptr || ppAC == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!MSGOut: %d\n", static_cast<int>(JPGMsg_BadArgument));
        return JPGMsg_BadArgument;
    }
    const StdHuffTable* examples[4] = {&kDCLuminance, &kDCChrominance, &kACLuminance, &kACChrominance};
    JPGHuffTable* tables[4] = {ppDC[0], ppDC[1], ppAC[0], ppAC[1]};
    for (int i = 0; i < 4; ++i) {
        if (tables[i] != nullptr) {
            FillHuffTable(tables[i], *examples[i]);
        }
    }
    JPGLOG(4, "[%s:%d] %s MSGOut: %d\n", static_cast<int>(JPGMsg_Ok));
    return JPGMsg_Ok;
}

// Stores the low 16 bits most significant byte first, as JPEG segment fields need: 0x0102 is
// written as 01 02. The name refers to the host it is selected for in jpgSelectPutWriters, not to
// the order of the bytes. *pnPos advances past them, and the size of the buffer is not checked.
void jpgPutWord_LittleEndian(u32 nValue, u8* pBuffer, u32* pnPos) {
    pBuffer[*pnPos] = static_cast<u8>(nValue >> 8);
    pBuffer[*pnPos + 1] = static_cast<u8>(nValue);
    *pnPos += 2;
}

// The 32-bit counterpart with the same byte order, used for the EXIF counts and offsets: 8 is
// written as 00 00 00 08.
void jpgPutDWord_LittleEndian(u32 nValue, u8* pBuffer, u32* pnPos) {
    pBuffer[*pnPos] = static_cast<u8>(nValue >> 24);
    pBuffer[*pnPos + 1] = static_cast<u8>(nValue >> 16);
    pBuffer[*pnPos + 2] = static_cast<u8>(nValue >> 8);
    pBuffer[*pnPos + 3] = static_cast<u8>(nValue);
    *pnPos += 4;
}

void jpgPutWord_BigEndian(u32 nValue, u8* pBuffer, u32* pnPos) {
    pBuffer[*pnPos] = static_cast<u8>(nValue);
    pBuffer[*pnPos + 1] = static_cast<u8>(nValue >> 8);
    *pnPos += 2;
}

void jpgPutDWord_BigEndian(u32 nValue, u8* pBuffer, u32* pnPos) {
    pBuffer[*pnPos] = static_cast<u8>(nValue);
    pBuffer[*pnPos + 1] = static_cast<u8>(nValue >> 8);
    pBuffer[*pnPos + 2] = static_cast<u8>(nValue >> 16);
    pBuffer[*pnPos + 3] = static_cast<u8>(nValue >> 24);
    *pnPos += 4;
}

// Null until jpgSelectPutWriters has run, so each entry point that writes segments calls it before
// its first use.
JPGPutFn jpgPutWord = nullptr;
JPGPutFn jpgPutDWord = nullptr;

void jpgSelectPutWriters() {
    // The call_once makes concurrent first callers wait until both pointers are set; afterwards
    // they are only read.
    std::call_once(writerOnce, [] {
        const bool bigEndian = jpgIsBigEndian() != 0;
        jpgPutWord = bigEndian ? jpgPutWord_BigEndian : jpgPutWord_LittleEndian;
        jpgPutDWord = bigEndian ? jpgPutDWord_BigEndian : jpgPutDWord_LittleEndian;
    });
}

namespace {

// The first block has to take the complete header, because the segment writers below do not check
// for room; only the entropy data is measured before it is copied.
constexpr long kJFIFInitialSize = 0x200000;
constexpr long kJFIFGrowStep = 0x100000;
// Room kept beyond the stuffed entropy data when the output grows.
constexpr long kJFIFGrowMargin = 0x10000;

// Text of the COM segment: exactly 57 bytes, no terminator written.
constexpr char kBanner[] = "tldrv image library, baseline JPEG written by own encoder";
static_assert(sizeof kBanner - 1 == 57, "the COM text is 57 bytes");

void PutByte(u8* out, u32* pos, u32 value) {
    out[(*pos)++] = static_cast<u8>(value);
}

void PutMarker(u8* out, u32* pos, u32 code) {
    PutByte(out, pos, 0xFF);
    PutByte(out, pos, code);
}

void PutBytes(u8* out, u32* pos, const void* data, size_t size) {
    std::memcpy(out + *pos, data, size);
    *pos += static_cast<u32>(size);
}

// APP14 (Adobe, no colour transform) or APP0 (JFIF with densities in dots per inch).
void WriteAppSegment(bool bNoColorTransform, u32 nXResolution, u32 nYResolution, u8* out, u32* pos) {
    // The length fields count themselves but not the marker: 14 = 2 + 5 for the name + 7 zero
    // bytes here, and 16 = 2 + 5 + 2 + 1 + 2 + 2 + 2 for APP0.
    if (bNoColorTransform) {
        // Adobe APP14, transform 0: the three components are R, G, B as stored.
        PutMarker(out, pos, 0xEE);
        jpgPutWord(0x0E, out, pos);
        PutBytes(out, pos, "Adobe", 5);
        for (int i = 0; i < 7; ++i) {
            PutByte(out, pos, 0); // version, flags0, flags1, transform
        }
        return;
    }
    PutMarker(out, pos, 0xE0);
    jpgPutWord(0x10, out, pos);
    PutBytes(out, pos, "JFIF", 5); // with its terminating zero
    jpgPutWord(0x0100, out, pos);  // version 1.00
    PutByte(out, pos, 1);          // densities in dots per inch
    jpgPutWord(nXResolution, out, pos);
    jpgPutWord(nYResolution, out, pos);
    jpgPutWord(0, out, pos); // no thumbnail
}

// Writes one DQT segment per filled slot, with length 0x43 = 2 + 1 + 64. The steps are kept in
// natural order, while the file wants them in zig-zag order, hence the lookup through pZz2Org.
void WriteTables(const JPGCodecState* s, u8* out, u32* pos) {
    for (int slot = 0; slot < JPG_MAX_TABLES; ++slot) {
        const JPGQuantTable* q = s->pQuantTb[slot];
        if (q == nullptr) {
            continue;
        }
        PutMarker(out, pos, 0xDB);
        jpgPutWord(0x43, out, pos);
        PutByte(out, pos, static_cast<u32>(slot)); // 8-bit steps
        for (int k = 0; k < 64; ++k) {
            PutByte(out, pos, q->byTable[pZz2Org[k]]);
        }
    }
}

// Writes one DHT segment per table, DC tables first. The id byte carries the class in its high
// nibble, so AC slot 1 becomes 0x11. A table of 12 symbols has the length 12 + 19 = 31: the length
// field, the id, 16 counts and the symbols.
void WriteHuffmanTables(const JPGCodecState* s, u8* out, u32* pos) {
    for (int kind = 0; kind < 2; ++kind) {
        for (int slot = 0; slot < JPG_MAX_TABLES; ++slot) {
            const JPGHuffTable* h = kind == 0 ? s->pDCTb[slot] : s->pACTb[slot];
            if (h == nullptr) {
                continue;
            }
            // The clamp limits the copy from byHuffVal to the 256 values a one-byte symbol can
            // take.
            const int count = h->nCodeCount < 0 ? 0 : (h->nCodeCount > 256 ? 256 : h->nCodeCount);
            PutMarker(out, pos, 0xC4);
            jpgPutWord(static_cast<u32>(count + 19), out, pos);
            PutByte(out, pos, static_cast<u32>(kind == 0 ? slot : (0x10 | slot)));
            PutBytes(out, pos, h->byBits, 16);
            PutBytes(out, pos, h->byHuffVal, static_cast<size_t>(count));
        }
    }
}

// Writes the frame header with length 8 + 3 per component, so 17 for three components. nSOFMarker
// is the second byte of the marker. Components are numbered from 1, and WriteScanHeader has to use
// the same numbers for the decoder to match them.
void WriteFrame(const JPGCodecState* s, u8* out, u32* pos) {
    const int n = s->nComponents;
    PutMarker(out, pos, static_cast<u32>(s->nSOFMarker));
    jpgPutWord(static_cast<u32>(8 + 3 * n), out, pos);
    PutByte(out, pos, static_cast<u32>(s->nPrecision));
    jpgPutWord(static_cast<u32>(s->nHeight), out, pos);
    jpgPutWord(static_cast<u32>(s->nWidth), out, pos);
    PutByte(out, pos, static_cast<u32>(n));
    for (int c = 0; c < n; ++c) {
        PutByte(out, pos, static_cast<u32>(c + 1));
        PutByte(out, pos, (static_cast<u32>(s->byHFactor[c] & 0x0F) << 4) | (s->byVFactor[c] & 0x0F));
        PutByte(out, pos, s->byQuantSel[c]);
    }
}

// Length 6 + 2 per component, so 12 for three. The last three bytes select coefficients 0 to 63
// without successive approximation, the only values a baseline scan may have.
void WriteScanHeader(const JPGCodecState* s, u8* out, u32* pos) {
    const int n = s->nComponents;
    PutMarker(out, pos, 0xDA);
    jpgPutWord(static_cast<u32>(6 + 2 * n), out, pos);
    PutByte(out, pos, static_cast<u32>(n));
    for (int c = 0; c < n; ++c) {
        PutByte(out, pos, static_cast<u32>(c + 1));
        PutByte(out, pos, (static_cast<u32>(s->byDCSel[c] & 0x0F) << 4) | (s->byACSel[c] & 0x0F));
    }
    PutByte(out, pos, 0x00); // Ss
    PutByte(out, pos, 0x3F); // Se
    PutByte(out, pos, 0x00); // Ah/Al
}

// Bytes the chain's data takes in the file: every FF byte gets a 00 after it.
long StuffedSize(const JPGECSRecord* first) {
    long total = 0;
    for (const JPGECSRecord* r = first; r != nullptr; r = r->pNext) {
        // A negative size counts as empty here, which agrees with CopyStuffed, whose loop then
        // does not run. The two must agree byte for byte, since CopyStuffed writes without
        // checking for room.
        const long size = r->nSize > 0 ? r->nSize : 0;
        total += size;
        for (long i = 0; i < size; ++i) {
            total += r->pData[i] == 0xFF ? 1 : 0;
        }
    }
    return total;
}

// Copies the records one after another as a single scan and returns the new write position. The 00
// after each FF tells a decoder that the FF is data and not the start of a marker.
u32 CopyStuffed(const JPGECSRecord* first, u8* out, u32 pos) {
    for (const JPGECSRecord* r = first; r != nullptr; r = r->pNext) {
        for (i32 i = 0; i < r->nSize; ++i) {
            const u8 b = r->pData[i];
            out[pos++] = b;
            if (b == 0xFF) {
                out[pos++] = 0x00;
            }
        }
    }
    return pos;
}

long FailJFIF(long code, bool allocation) {
    if (allocation) {
        JPGLOG(1, "[%s:%d] %s Error!!MSGOut: %d, Allocate ECS\n", static_cast<int>(code));
    } else {
        JPGLOG(1, "[%s:%d] %s Error!!MSGOut: %d\n", static_cast<int>(code));
    }
    return code;
}

} // namespace

// Builds the complete file in pState->pJFIF from the tables, the frame fields and the chain of
// entropy-coded records. The state owns the buffer, and jpgResetJpeg or the next call frees it.
// The preceding output is dropped before anything is checked, so a failed call does not leave the
// old file in place.
long jpgWriteJFIFInfo(JPGCodecState* pState) {
    JPGLOG(4, "[%s:%d] %s In\n");
    if (pState == nullptr) {
        return FailJFIF(JPGMsg_BadArgument, false);
    }
    jpgSelectPutWriters();
    FreeMemoryInternal(pState->pJFIF);
    pState->pJFIF = nullptr;
    pState->nJFIFSize = 0;
    if (pState->nStripCount < 1 || pState->pFirstECS == nullptr) {
        return FailJFIF(JPGMsg_NoImage, false);
    }
    long capacity = 0;
    u8* out = jpgAllocateECSData(nullptr, 0, &capacity, kJFIFInitialSize, kJFIFGrowStep);
    if (out == nullptr) {
        return FailJFIF(JPGMsg_NoMemory, true);
    }
    pState->pJFIF = out;
    // Holds the capacity for the time being; the real file length replaces it once that is known.
    pState->nJFIFSize = static_cast<u32>(capacity);

    u32 pos = 0;
    PutMarker(out, &pos, 0xD8);
    WriteAppSegment(pState->bNoColorTransform != 0, static_cast<u32>(pState->nXResolution),
                    static_cast<u32>(pState->nYResolution), out, &pos);
    PutMarker(out, &pos, 0xFE);
    // The segment length is 2 + 57 = 59: sizeof counts the terminator, which is taken off because
    // it is not written.
    jpgPutWord(2 + sizeof kBanner - 1, out, &pos);
    PutBytes(out, &pos, kBanner, sizeof kBanner - 1);
    WriteTables(pState, out, &pos);
    if (pState->nSOFMarker == 0) {
        pState->nJFIFSize = pos;
        return FailJFIF(JPGMsg_BadArgument, false);
    }
    WriteFrame(pState, out, &pos);
    WriteHuffmanTables(pState, out, &pos);
    // One entropy-coded segment without a restart interval: no DRI.
    WriteScanHeader(pState, out, &pos);

    // The stuffed entropy data and EOI must fit: grow the output first.
    const long needed = StuffedSize(pState->pFirstECS) + 2;
    // The growth step passed here exceeds the free space, so jpgAllocateECSData is certain to
    // grow. With a capacity of 2097152, a header of 600 bytes and 3000000 bytes needed, it adds
    // 3000000 + 65536 and returns 5162688 bytes.
    if (capacity - static_cast<long>(pos) < needed) {
        u8* grown = jpgAllocateECSData(out, pos, &capacity, kJFIFInitialSize, needed + kJFIFGrowMargin);
        if (grown == nullptr) {
            // The failed growth left the old buffer allocated, so it is released here and the
            // state is cleared to keep it from pointing at freed memory.
            FreeMemoryInternal(out);
            pState->pJFIF = nullptr;
            pState->nJFIFSize = 0;
            return FailJFIF(JPGMsg_NoMemory, true);
        }
        out = grown;
        pState->pJFIF = out;
    }
    pos = CopyStuffed(pState->pFirstECS, out, pos);
    PutMarker(out, &pos, 0xD9);
    pState->nJFIFSize = pos;
    JPGLOG(4, "[%s:%d] %s MSGOut: %d\n", static_cast<int>(JPGMsg_Ok));
    return JPGMsg_Ok;
}

namespace {

constexpr size_t kExifTextMax = 256;
// A value of 4 bytes or less belongs in the entry's offset field itself, so
// readers take it from there; a shorter text is padded with zeros to 5 bytes
// and stays behind its offset, where every reader finds it.
constexpr u32 kExifMinCount = 5;

// Looks at 256 bytes at most, so a text that fills its field without a terminator is measured as
// 256 instead of being read beyond it.
size_t ExifTextLength(const char* text) {
    return strnlen(text, kExifTextMax);
}

// Bytes stored for a text: its characters, a terminator, zeros up to 5.
u32 ExifCount(size_t length) {
    // The count includes the terminator: three characters need 4 bytes and are raised to 5, while
    // five characters need 6 and stay at 6.
    const u32 count = static_cast<u32>(length + 1);
    return count < kExifMinCount ? kExifMinCount : count;
}

} // namespace

// Gives the bytes jpgWriteEXIFAPP1 will write for the same pInfo, marker included, so that the
// caller can provide the room. The fixed 24 are the marker and length (4), the Exif identifier
// (6), the TIFF header (8), the entry count (2) and the next-IFD offset (4). Each text that is not
// empty adds a 12-byte entry and its stored bytes.
unsigned long jpgEXIFAPP1Size(const EXIFIMAGEINFO* pInfo) {
    if (pInfo == nullptr) {
        return 0;
    }
    unsigned long size = 24;
    for (const char* text : {pInfo->Software, pInfo->Artist}) {
        const size_t length = ExifTextLength(text);
        if (length > 0) {
            size += 12 + ExifCount(length);
        }
    }
    return size;
}

// Writes the APP1 segment at *pnPos and advances it. The buffer size is not checked, so it has to
// hold jpgEXIFAPP1Size bytes from there on. An empty text gets no entry; with both empty, a valid
// segment without entries is written.
long jpgWriteEXIFAPP1(const EXIFIMAGEINFO* pInfo, u8* pBuffer, u32* pnPos) {
    JPGLOG(4, "[%s:%d] %s In\n");
    if (pInfo == nullptr || pBuffer == nullptr || pnPos == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!MSGOut: %d\n", static_cast<int>(JPGMsg_BadArgument));
        return JPGMsg_BadArgument;
    }
    jpgSelectPutWriters();
    struct Text {
        u16 wTag;
        const char* pText;
        u32 nLength; // characters
        u32 nCount;  // bytes stored: characters, terminator, padding
    };
    Text texts[2];
    int n = 0;
    const size_t softwareLength = ExifTextLength(pInfo->Software);
    const size_t artistLength = ExifTextLength(pInfo->Artist);
    // Software goes before Artist because TIFF wants the entries of a directory in ascending tag
    // order, and 0x0131 is below 0x013B.
    if (softwareLength > 0) {
        texts[n++] = {0x0131, pInfo->Software, static_cast<u32>(softwareLength), ExifCount(softwareLength)};
    }
    if (artistLength > 0) {
        texts[n++] = {0x013B, pInfo->Artist, static_cast<u32>(artistLength), ExifCount(artistLength)};
    }
    u32 counts = 0;
    for (int i = 0; i < n; ++i) {
        counts += texts[i].nCount;
    }
    u8* out = pBuffer;
    u32* pos = pnPos;
    PutMarker(out, pos, 0xE1);
    // This is jpgEXIFAPP1Size less the two marker bytes. A single text of three characters gives 2
    // + 6 + 8 + 2 + 12 + 4 + 5 = 39, against a total of 41.
    jpgPutWord(2 + 6 + 8 + 2 + 12 * static_cast<u32>(n) + 4 + counts, out, pos);
    PutBytes(out, pos, "Exif\0", 6); // "Exif", 00, 00
    PutBytes(out, pos, "MM", 2);     // TIFF header, most significant byte first
    jpgPutWord(0x002A, out, pos);
    jpgPutDWord(8, out, pos); // IFD0 right after the header
    jpgPutWord(static_cast<u32>(n), out, pos);
    // The texts follow the 8-byte header, the 2-byte count, the entries and the 4-byte next-IFD
    // offset, so a single entry puts the first text at 26. The loops over entries and texts must
    // run in the same order for these offsets to hold.
    u32 offset = 14 + 12 * static_cast<u32>(n); // from the TIFF header
    for (int i = 0; i < n; ++i) {
        jpgPutWord(texts[i].wTag, out, pos);
        jpgPutWord(2, out, pos); // ASCII
        jpgPutDWord(texts[i].nCount, out, pos);
        jpgPutDWord(offset, out, pos);
        offset += texts[i].nCount;
    }
    jpgPutDWord(0, out, pos); // no next IFD
    for (int i = 0; i < n; ++i) {
        PutBytes(out, pos, texts[i].pText, texts[i].nLength);
        // Writes the terminator and any padding, and so always at least one zero, because nCount
        // is greater than nLength.
        for (u32 k = texts[i].nLength; k < texts[i].nCount; ++k) {
            PutByte(out, pos, 0);
        }
    }
    JPGLOG(4, "[%s:%d] %s MSGOut: %d\n", static_cast<int>(JPGMsg_Ok));
    return JPGMsg_Ok;
}

// ---------------------------------------------------------------------------
// Encoder: colour conversion, sampling, forward DCT and entropy coding
// ---------------------------------------------------------------------------

i32 jpgR[768];
// Like the red and blue arrays beside it, this holds three runs of 256 entries, for Y, Cb and Cr
// in that order, each indexed by the channel's value. jpgGetRGBToYCbCrTables fills them.
i32 jpgG[768];
i32 jpgB[768];

namespace {

std::once_flag nDoGetTb;

// Turns a coefficient into fixed point with lShift fraction bits: at a shift of 16, 0.299 gives
// 19595. The cast truncates toward zero, so -0.16876 gives -11059.
i32 FixedStep(double coefficient, long shift) {
    return static_cast<i32>(coefficient * static_cast<double>(1L << shift) + 0.5);
}

void FillColourTable(i32* table, double coefficient, long shift, i32 base) {
    const i32 step = FixedStep(coefficient, shift);
    for (i32 i = 0; i < 256; ++i) {
        // Each entry is a multiple of the rounded step and is not rounded on its own, so the only
        // other rounding is the shift after the three lookups are added.
        table[i] = i * step + base;
    }
}

} // namespace

// Fills nine tables so that a component of a pixel is one lookup per channel, added up and shifted
// right by lShift. At a shift of 16 the Y steps are 19595, 38470 and 7471, which sum to exactly
// 65536, so white stays at 255.
void jpgCreateRGBToYCbCr(i32* pRY, i32* pRCb, i32* pRCr, i32* pGY, i32* pGCb, i32* pGCr, i32* pBY, i32* pBCb,
                         i32* pBCr, long lShift) {
    // The chroma offset of 128, scaled like the entries. It goes into the blue tables only,
    // because the three lookups are added and it may count just once. It fits in 32 bits up to a
    // shift of 23.
    const i32 half = static_cast<i32>(128L << lShift);
    FillColourTable(pRY, 0.299, lShift, 0);
    FillColourTable(pRCb, -0.16876, lShift, 0);
    FillColourTable(pRCr, 0.5, lShift, 0);
    FillColourTable(pGY, 0.587, lShift, 0);
    FillColourTable(pGCb, -0.33124, lShift, 0);
    FillColourTable(pGCr, -0.41868, lShift, 0);
    FillColourTable(pBY, 0.114, lShift, 0);
    FillColourTable(pBCb, 0.5, lShift, half);
    FillColourTable(pBCr, -0.08132, lShift, half);
}

void jpgGetRGBToYCbCrTables() {
    // Filling the shared tables under call_once lets several threads encode at the same time. This
    // has to have run before jpgSampling_C3 converts colours with these tables.
    std::call_once(nDoGetTb, [] {
        jpgCreateRGBToYCbCr(jpgR, jpgR + 256, jpgR + 512, jpgG, jpgG + 256, jpgG + 512, jpgB, jpgB + 256,
                            jpgB + 512, JPG_YCC_SHIFT);
    });
}

// Copies the image lines and extends them to the padded size by repeating the last pixel and the
// last line, so that sampling can read complete MCUs at the right and lower edge. Repeating the
// edge adds no sharp step there, which would cost extra coefficients. The padding moves by
// lBytesPerPixel alone, so it suits samples of 8 bits.
void jpgSetBuffer(const u8* pSrc, u8* pDst, long lBitsPerSample, long lBytesPerPixel, long lWidth,
                  long lLines, long lSrcStride, long lPaddedWidth, long lPaddedLines, long lDstStride) {
    const size_t lineBytes = static_cast<size_t>((lWidth * lBytesPerPixel * lBitsPerSample + 7) / 8);
    u8* line = pDst;
    for (long y = 0; y < lLines; ++y, line += lDstStride) {
        std::memcpy(line, pSrc + y * lSrcStride, lineBytes);
        if (lWidth >= lPaddedWidth || lWidth < 1) {
            continue;
        }
        // The line's last pixel, whole (also the fourth byte of four-byte
        // pixels, so that no padding byte is left undefined), in every
        // further pixel.
        const u8* last = line + (lWidth - 1) * lBytesPerPixel;
        for (long x = lWidth; x < lPaddedWidth; ++x) {
            std::memcpy(line + x * lBytesPerPixel, last, static_cast<size_t>(lBytesPerPixel));
        }
    }
    // Without a first line there is nothing to repeat, and line - lDstStride would lie in front of
    // the buffer.
    if (lLines < 1) {
        return;
    }
    const size_t paddedBytes = static_cast<size_t>(lPaddedWidth * lBytesPerPixel);
    for (long y = lLines; y < lPaddedLines; ++y, line += lDstStride) {
        // Copying from the line just above carries the last image line downwards, with its
        // right-hand padding already in place.
        std::memcpy(line, line - lDstStride, paddedBytes);
    }
}

namespace {

// Block origins of one component within the MCU, in store order.
int BlockOrigins(int h, int v, long mcuWidth, long mcuHeight, int (*origins)[2]) {
    int n = 0;
    origins[n][0] = 0;
    origins[n++][1] = 0;
    // A step of h pixels between samples makes one block span 8 * h pixels; a second block is
    // needed when that is less than the MCU. In a 16 x 16 MCU, step 1 in both directions gives
    // four blocks, at (0,0), (8,0), (0,8) and (8,8), while step 2 gives one. That order, left to
    // right and then down, is the order in which a scan interleaves them.
    const bool right = 8 * h < mcuWidth;
    const bool below = 8 * v < mcuHeight;
    if (right) {
        origins[n][0] = 8 * h;
        origins[n++][1] = 0;
    }
    if (below) {
        origins[n][0] = 0;
        origins[n++][1] = 8 * v;
    }
    if (right && below) {
        origins[n][0] = 8 * h;
        origins[n++][1] = 8 * v;
    }
    return n;
}

} // namespace

void jpgSampling_C1(long lNoColorTransform, const u8* pOrigin, JPGBlockStore* pStores, long lBytesPerPixel,
                    const unsigned* pOffsets, long lStride, long lComponents, long lMCUWidth, long lMCUHeight,
                    const i32* pRTables, const i32* pGTables, const i32* pBTables, long lShift,
                    const i8* pHStep, const i8* pVStep) {
    (void)lNoColorTransform, (void)lBytesPerPixel, (void)pOffsets, (void)lComponents, (void)pRTables,
        (void)pGTables, (void)pBTables, (void)lShift;
    // Single-component variant with the same parameter list as jpgSampling_C3. It reads one byte
    // per pixel and ignores the colour arguments.
    const int h = pHStep[0];
    const int v = pVStep[0];
    int origins[4][2];
    const int blocks = BlockOrigins(h, v, lMCUWidth, lMCUHeight, origins);
    for (int b = 0; b < blocks; ++b) {
        i32* out = pStores[0].nCoef[b];
        const u8* base = pOrigin + origins[b][1] * lStride + origins[b][0];
        for (int r = 0; r < 8; ++r) {
            const u8* line = base + r * v * lStride;
            for (int k = 0; k < 8; ++k) {
                // Subtracting 128 centres the samples on zero, from -128 to 127, as the JPEG
                // transform expects.
                out[r * 8 + k] = static_cast<i32>(line[k * h]) - 128;
            }
        }
    }
}

// Fills the blocks of one MCU for each component straight from interleaved pixels. pOffsets gives
// the byte position of each channel within a pixel, so it also settles the channel order.
// Subsampling picks every h-th pixel of every v-th line and does not average. nBlockCount is not
// set here, although jpgEncodeMCU depends on it.
void jpgSampling_C3(long lNoColorTransform, const u8* pOrigin, JPGBlockStore* pStores, long lBytesPerPixel,
                    const unsigned* pOffsets, long lStride, long lComponents, long lMCUWidth, long lMCUHeight,
                    const i32* pRTables, const i32* pGTables, const i32* pBTables, long lShift,
                    const i8* pHStep, const i8* pVStep) {
    for (long c = 0; c < lComponents; ++c) {
        const int h = pHStep[c];
        const int v = pVStep[c];
        // The distance in bytes between two samples: a step of 2 with four-byte pixels moves 8
        // bytes.
        const long pixelStep = h * lBytesPerPixel;
        int origins[4][2];
        const int blocks = BlockOrigins(h, v, lMCUWidth, lMCUHeight, origins);
        const i32* rTable = pRTables + 256 * c;
        const i32* gTable = pGTables + 256 * c;
        const i32* bTable = pBTables + 256 * c;
        for (int b = 0; b < blocks; ++b) {
            i32* out = pStores[c].nCoef[b];
            const u8* base = pOrigin + origins[b][1] * lStride + origins[b][0] * lBytesPerPixel;
            for (int r = 0; r < 8; ++r) {
                const u8* pixel = base + r * v * lStride;
                for (int k = 0; k < 8; ++k, pixel += pixelStep) {
                    i32 sample;
                    if (lNoColorTransform != 0) {
                        // Without a colour transform component c is simply the channel at
                        // pOffsets[c], which matches the Adobe segment WriteAppSegment then
                        // writes.
                        sample = pixel[pOffsets[c]];
                    } else {
                        sample = (rTable[pixel[pOffsets[0]]] + gTable[pixel[pOffsets[1]]] +
                                  bTable[pixel[pOffsets[2]]]) >>
                                 lShift;
                    }
                    out[r * 8 + k] = sample - 128;
                }
            }
        }
    }
}

namespace {

// m(x, k) of the fast DCT: the product shifted right arithmetically by 8.
inline i32 Mul8(i32 x, i32 k) {
    return (x * k) >> 8;
}

// One 8-point pass of the scaled Arai-Agui-Nakajima DCT over d[0], d[step],
// ..., d[7 step]; with divisors, the outputs are quantised on the way out.
inline void FdctPass(i32* d, int step, const i32* divisors, int divisorStep) {
    // The inputs are all read into locals before anything is stored, so the pass can work in
    // place. This first stage splits them into sums, which give the even outputs, and differences,
    // which give the odd ones.
    const i32 t0 = d[0] + d[7 * step];
    const i32 t7 = d[0] - d[7 * step];
    const i32 t1 = d[step] + d[6 * step];
    const i32 t6 = d[step] - d[6 * step];
    const i32 t2 = d[2 * step] + d[5 * step];
    const i32 t5 = d[2 * step] - d[5 * step];
    const i32 t3 = d[3 * step] + d[4 * step];
    const i32 t4 = d[3 * step] - d[4 * step];

    const i32 e10 = t0 + t3;
    const i32 e13 = t0 - t3;
    const i32 e11 = t1 + t2;
    const i32 e12 = t1 - t2;
    i32 out[8];
    out[0] = e10 + e11;
    out[4] = e10 - e11;
    // 181 / 256 is about 0.7071, the cosine of 45 degrees; the other factors in this function are
    // on the same scale of 256.
    const i32 z1 = Mul8(e12 + e13, 181);
    out[2] = e13 + z1;
    out[6] = e13 - z1;

    const i32 o10 = t4 + t5;
    const i32 o11 = t5 + t6;
    const i32 o12 = t6 + t7;
    // z5 is shared by z2 and z4, which turns a rotation that would need four products into one
    // with three.
    const i32 z5 = Mul8(o10 - o12, 98);
    const i32 z2 = Mul8(o10, 139) + z5;
    const i32 z4 = Mul8(o12, 334) + z5;
    const i32 z3 = Mul8(o11, 181);
    const i32 z11 = t7 + z3;
    const i32 z13 = t7 - z3;
    out[5] = z13 + z2;
    out[3] = z13 - z2;
    out[1] = z11 + z4;
    out[7] = z11 - z4;

    for (int k = 0; k < 8; ++k) {
        // Integer division truncates toward zero, so small coefficients of either sign fall to 0:
        // -7 / 4 gives -1. A divisor must not be 0.
        d[k * step] = divisors != nullptr ? out[k] / divisors[k * divisorStep] : out[k];
    }
}

} // namespace

// Transforms and quantises a block in place, rows first and then columns, dividing only in the
// second pass so that the first keeps its precision. The outputs carry the scale factors of this
// DCT, which the divisors have to include along with the step. A flat block of 10 yields 80 in the
// row pass and 640 at the DC position, where the true coefficient is 80; for a step of 16 the
// divisor is therefore 128, and the result 5.
void jpgFDCTQuant(i32* pBlock, const i32* pDivisors) {
    for (int row = 0; row < 8; ++row) {
        FdctPass(pBlock + row * 8, 1, nullptr, 0);
    }
    for (int column = 0; column < 8; ++column) {
        FdctPass(pBlock + column, 8, pDivisors + column, 8);
    }
}

// Appends the low n bits of nValue, most significant first, at the byte and bit position. Bits
// behind the position must be 0, because new bits are ORed in. Writing 101101 at bit position 5
// puts 101 into the current byte and 101 at the top of the next, and leaves the position at bit 3.
// n must stay below 32, and the caller has to ensure room, including one byte beyond the last one
// written.
void jpgPutStreamWord(u32 nValue, int n, u8* pBuffer, i32* pnBytePos, i32* pnBitPos) {
    if (n <= 0) {
        return;
    }
    // The mask drops the high bits, which lets callers pass negative values as they are.
    u32 value = nValue & ((1u << n) - 1);
    i32 byte = *pnBytePos;
    int room = 8 - *pnBitPos;
    while (n > room) {
        n -= room;
        pBuffer[byte] = static_cast<u8>(pBuffer[byte] | (value >> n));
        value &= (1u << n) - 1;
        // Each byte is cleared on entry, which is what makes the OR correct whatever the buffer
        // held before.
        pBuffer[++byte] = 0;
        room = 8;
    }
    pBuffer[byte] = static_cast<u8>(pBuffer[byte] | (value << (room - n)));
    int bit = 8 - room + n;
    // A full byte is closed at once, so the bit position handed back is always between 0 and 7.
    if (bit == 8) {
        pBuffer[++byte] = 0;
        bit = 0;
    }
    *pnBytePos = byte;
    *pnBitPos = bit;
}

namespace {

// Magnitude category: the number of bits of |x|.
inline int Category(i32 x) {
    // For 5 and -5 the result is 3, and for 0 it is 0, the category that has no value bits.
    u32 m = static_cast<u32>(x < 0 ? -x : x);
    int s = 0;
    while (m != 0) {
        ++s;
        m >>= 1;
    }
    return s;
}

// The code of symbol, then s value bits: x itself, or the low s bits of x - 1
// when x is negative.
inline void PutCoded(u8* buf, i32* bytePos, i32* bitPos, int symbol, i32 x, int s, const u16* codes,
                     const u8* sizes, const u8* index) {
    // The index leads from the symbol to its position in code order, where its code and length are
    // stored.
    const u8 i = index[symbol];
    jpgPutStreamWord(codes[i], sizes[i], buf, bytePos, bitPos);
    if (s > 0) {
        // For 5 the three bits are 101; for -5, x - 1 is -6, whose low three bits are 010. A
        // leading 0 therefore marks a negative value, and no separate sign bit is needed.
        jpgPutStreamWord(static_cast<u32>(x < 0 ? x - 1 : x), s, buf, bytePos, bitPos);
    }
}

} // namespace

// Codes the 63 AC coefficients in zig-zag order, each non-zero one as a symbol of zero run and
// category followed by its value bits. The last non-zero position is found first, so that trailing
// zeros are covered by the end-of-block code alone. If there is no non-zero AC coefficient, last
// drops to 0 and just that code is written.
void jpgEncodingHuff(u8* pBuffer, i32* pnBytePos, i32* pnBitPos, const i32* pBlock, const u16* pCodes,
                     const u8* pCodeSizes, const u8* pSymbolIndex) {
    int last = 63;
    if (pBlock[pZz2Org[63]] == 0) {
        last = 62;
        while (last >= 1 && pBlock[pZz2Org[last]] == 0) {
            --last;
        }
    }
    int run = 0;
    for (int k = 1; k <= last; ++k) {
        const i32 v = pBlock[pZz2Org[k]];
        if (v == 0) {
            // A symbol can express a run of 15 zeros at most, so 16 zeros are written as 0xF0.
            // Since a non-zero value is sure to follow, this cannot be wasted on trailing zeros.
            // With 17 zeros before a 3, the output is 0xF0, then symbol 0x12 with the bits 11.
            if (++run == 16) {
                PutCoded(pBuffer, pnBytePos, pnBitPos, 0xF0, 0, 0, pCodes, pCodeSizes, pSymbolIndex);
                run = 0;
            }
            continue;
        }
        const int s = Category(v);
        PutCoded(pBuffer, pnBytePos, pnBitPos, (run << 4) | s, v, s, pCodes, pCodeSizes, pSymbolIndex);
        run = 0;
    }
    // A block whose last coefficient is non-zero is full, and the decoder knows it has ended, so
    // no end-of-block code may follow.
    if (last < 63) {
        PutCoded(pBuffer, pnBytePos, pnBitPos, 0x00, 0, 0, pCodes, pCodeSizes, pSymbolIndex);
    }
}

// Codes the DC value as its difference from the preceding block of the same component, and then
// the AC part. *pnDCPred has to be 0 at the start of a scan and belongs to one component; mixing
// components would break decoding. The DC symbol is the category itself.
void jpgEncodeBlock(u8* pBuffer, i32* pnBytePos, i32* pnBitPos, const i32* pBlock, i32* pnDCPred,
                    const JPGHuffTable* pDC, const JPGHuffTable* pAC) {
    const i32 diff = pBlock[0] - *pnDCPred;
    *pnDCPred = pBlock[0];
    const int s = Category(diff);
    PutCoded(pBuffer, pnBytePos, pnBitPos, s, diff, s, pDC->wCode, pDC->byCodeSize, pDC->bySymbolIndex);
    jpgEncodingHuff(pBuffer, pnBytePos, pnBitPos, pBlock, pAC->wCode, pAC->byCodeSize, pAC->bySymbolIndex);
}

// Encodes one MCU with the components in turn and their blocks in store order, which is the
// interleaving a scan needs. The blocks are transformed in place, so the stores must be sampled
// afresh for the next MCU. Room in pRecord->pData is not checked here; the caller provides it
// beforehand.
long jpgEncodeMCU(JPGECSRecord* pRecord, i32* pnBytePos, i32* pnBitPos, const JPGCodecState* pState,
                  JPGBlockStore* pStores, i32* pnDCPred) {
    for (int c = 0; c < pState->nComponents; ++c) {
        const u8 q = pState->byQuantSel[c];
        const u8 dc = pState->byDCSel[c];
        const u8 ac = pState->byACSel[c];
        // The selectors are checked before they index the tables, which also catches a component
        // that has no table assigned. Components handled earlier in the loop are already in the
        // stream when a later one fails.
        if (q >= JPG_MAX_TABLES || dc >= JPG_MAX_TABLES || ac >= JPG_MAX_TABLES ||
            pState->pQuantTb[q] == nullptr || pState->pDCTb[dc] == nullptr || pState->pACTb[ac] == nullptr) {
            return JPGMsg_BadArgument;
        }
        const i32* divisors = pState->pQuantTb[q]->nScaled;
        for (int b = 0; b < pStores[c].nBlockCount && b < 4; ++b) {
            i32* block = pStores[c].nCoef[b];
            jpgFDCTQuant(block, divisors);
            jpgEncodeBlock(pRecord->pData, pnBytePos, pnBitPos, block, &pnDCPred[c], pState->pDCTb[dc],
                           pState->pACTb[ac]);
        }
    }
    return JPGMsg_Ok;
}

// ---------------------------------------------------------------------------
// JFIF strip assembler
// ---------------------------------------------------------------------------

namespace {

// nJFIFSize and nJFIFMemSize are 32-bit fields: no buffer grows beyond this.
constexpr long kAssemblerMaxSize = 0x7FFFFFFFL;
constexpr long kAssemblerGrowStep = 2097152;      // added to the strip size when the block grows
constexpr long kAssemblerEmptyFirst = 6291456;    // first block when the first call brings no strip
constexpr long kAssemblerFirstMin = 4194304;      // smallest first block for a strip
constexpr long kAssemblerFirstBase = 2097152;     // first block: this plus a multiple of the strip
constexpr long kAssemblerBlocksPerStrip = 135000; // 8 x 8 blocks of the page per strip size
constexpr long kAssemblerEndSearch = 258;         // the end marker is looked for in the last bytes
constexpr long kAssemblerWalkLimit = 1020;        // a first strip's header is walked this far

// The COM text of the assembled files: 56 bytes, space-padded, no terminator.
constexpr size_t kAssemblerBannerSize = 56;
constexpr char kAssemblerBannerText[] = "tldrv image library, JPEG strips in one file";
static_assert(sizeof kAssemblerBannerText - 1 <= kAssemblerBannerSize, "the COM text is 56 bytes");

long AssemblerOut(long code) {
    JPGLOG(4, "[%s:%d] %s Out: Msg=%d\n", static_cast<int>(code));
    return code;
}

long AssemblerParameterFault() {
    JPGLOG(1, "[%s:%d] %s Error!!Wrong parameters.\n");
    return AssemblerOut(JPGMsg_BadArgument);
}

long AssemblerSequenceFault() {
    JPGLOG(1, "[%s:%d] %s Error!!Wrong calling sequence.\n");
    return AssemblerOut(JPGMsg_NoImage);
}

long AssemblerMemoryFault(long lCapacity) {
    // The requested size is capped for the log only, because it is printed as a 32-bit int.
    JPGLOG(1, "[%s:%d] %s Error!!MSGOut: %d, Allocate size: %d\n", static_cast<int>(JPGMsg_NoMemory),
           static_cast<int>(lCapacity > kAssemblerMaxSize ? kAssemblerMaxSize : lCapacity));
    return AssemblerOut(JPGMsg_NoMemory);
}

u32 ReadBE16(const u8* p) {
    return (static_cast<u32>(p[0]) << 8) | p[1];
}

void WriteBE16(u8* p, u32 value) {
    p[0] = static_cast<u8>(value >> 8);
    p[1] = static_cast<u8>(value);
}

bool IsMarker(const u8* p, u8 code) {
    return p[0] == 0xFF && p[1] == code;
}

bool StartsAsJFIF(const u8* pData, long lSize) {
    // Looks for FF D8 and the FF of a following marker. A strip that does not start this way is
    // treated as bare entropy-coded data and appended unchanged.
    return lSize >= 4 && pData[0] == 0xFF && pData[1] == 0xD8 && pData[2] == 0xFF;
}

// Length field of the segment whose marker is at pos, when the whole segment
// lies before lEnd; 0 otherwise (a length below 2 is no segment either).
long SegmentLength(const u8* s, long pos, long lEnd) {
    if (pos + 3 >= lEnd) {
        return 0;
    }
    const long length = static_cast<long>(ReadBE16(s + pos + 2));
    // A segment may end exactly at lEnd: at position 2 with length 16 it ends at 20, so an lEnd of
    // 20 accepts it and 19 does not.
    if (length < 2 || pos + 2 + length > lEnd) {
        return 0;
    }
    return length;
}

// Steps a header walk from *pPos to the next segment that starts below
// lLimit, passing bytes that are no marker, stuffed FF 00 and fill bytes.
// Returns its marker code with *pPos at its marker and its length field in
// *plLength; 0 when no segment starts there or the next one would run past
// lEnd (the walk ends).
u8 NextSegment(const u8* s, long* pPos, long lLimit, long lEnd, long* plLength) {
    long pos = *pPos;
    // lLimit bounds where a segment may start, while its end is checked against lEnd, so a segment
    // may reach beyond the walk limit.
    while (pos < lLimit && pos + 1 < lEnd) {
        if (s[pos] != 0xFF) {
            ++pos;
            continue;
        }
        const u8 code = s[pos + 1];
        if (code == 0x00) {
            pos += 2;
        } else if (code == 0xFF) { // fill byte
            // Only one byte is skipped, since the second FF may itself begin the marker, as in FF
            // FF DB.
            ++pos;
        } else {
            *pPos = pos;
            *plLength = SegmentLength(s, pos, lEnd);
            return *plLength == 0 ? 0 : code;
        }
    }
    *pPos = pos;
    return 0;
}

// Makes room for lNeeded bytes in the record's buffer: grows the assembler's
// block, refuses a caller's buffer that is too small, or allocates the first
// block (sized from the strip of lStripSize bytes).
long EnsureAssemblerRoom(PTJPGJFIF* p, long lNeeded, long lStripSize) {
    // in.pJFIFMem tells who owns the buffer: it is set only for a block allocated here. pJFIF
    // without it is the caller's memory.
    if (p->in.pJFIFMem != nullptr) {
        if (lNeeded <= p->nJFIFMemSize) {
            return JPGMsg_Ok;
        }
        // The block grows by the strip plus a fixed step, which leaves space for later strips and
        // avoids a copy on each call.
        const long capacity = static_cast<long>(p->nJFIFMemSize) + lStripSize + kAssemblerGrowStep;
        if (capacity > kAssemblerMaxSize || lNeeded > capacity) {
            return AssemblerMemoryFault(capacity);
        }
        u8* block = static_cast<u8*>(jpgAllocateRetry(nullptr, capacity));
        if (block == nullptr) {
            return AssemblerMemoryFault(capacity);
        }
        std::memcpy(block, p->in.pJFIFMem, static_cast<size_t>(p->nJFIFSize));
        FreeMemoryInternal(p->in.pJFIFMem);
        // Both pointers are set to the start of the block. PlaceHeader later moves pJFIF forward,
        // so only in.pJFIFMem stays fit for freeing.
        p->pJFIF = block;
        p->in.pJFIFMem = block;
        p->nJFIFMemSize = static_cast<i32>(capacity);
        return JPGMsg_Ok;
    }
    if (p->pJFIF != nullptr) {
        // The caller's buffer is never grown; it must hold the reserve as well.
        return lNeeded <= p->nJFIFMemSize ? JPGMsg_Ok : AssemblerSequenceFault();
    }
    long capacity = kAssemblerEmptyFirst;
    if (lStripSize > 0) {
        // Estimates the page from its width and height in 8 x 8 blocks; a height outside 32 to
        // 65535 counts as 256 block rows. For 2480 x 3508 this is 310 * 439 = 136090 blocks, so
        // 136090 / 135000 + 1 = 2 strips, and with a strip of 3000000 bytes the first block is
        // 2097152 + 6000000 = 8097152 bytes.
        const long rows = (p->nHeight >= 32 && p->nHeight <= 65535) ? (p->nHeight + 7) / 8 : 256;
        const long blocks = (static_cast<long>(p->nWidth) + 7) / 8 * rows;
        const long scaled = (blocks / kAssemblerBlocksPerStrip + 1) * lStripSize;
        capacity = kAssemblerFirstBase + scaled;
        if (capacity < kAssemblerFirstMin) {
            capacity = kAssemblerFirstMin;
        }
        if (capacity > kAssemblerMaxSize) {
            capacity = kAssemblerMaxSize;
        }
    }
    // The estimate is not raised to fit: when even the capped size is too small for this strip,
    // the call fails.
    if (lNeeded > capacity) {
        return AssemblerMemoryFault(lNeeded);
    }
    u8* block = static_cast<u8*>(jpgAllocateRetry(nullptr, capacity));
    if (block == nullptr) {
        return AssemblerMemoryFault(capacity);
    }
    p->pJFIF = block;
    p->in.pJFIFMem = block;
    p->nJFIFSize = 0;
    p->nJFIFMemSize = static_cast<i32>(capacity);
    return JPGMsg_Ok;
}

// Appends one strip. With bJoin, an end marker at the end of the collected
// data becomes the next restart marker (or goes, without restart markers).
void AppendStrip(PTJPGJFIF* p, const u8* s, long n, bool bJoin) {
    // The collected data ends with an end marker after each append, which makes it a closed stream
    // at any time; the next strip then has to replace or remove that marker.
    u8* buf = p->pJFIF;
    if (bJoin && p->nJFIFSize >= 3 && IsMarker(buf + p->nJFIFSize - 2, 0xD9)) {
        if (p->in.nRSTCount > 0 && p->nDRI != 0) {
            // nRSTCount is the number of strips appended so far, so the second strip turns the
            // marker into D0 and the third into D1; after D7 it starts again at D0, as decoders
            // expect.
            buf[p->nJFIFSize - 1] = static_cast<u8>(0xD0 + (p->in.nRSTCount - 1) % 8);
        } else {
            p->nJFIFSize -= 2;
        }
    }
    JPGLOG(4, "[%s:%d] %s Copy Jpeg data into output JFIF buffer...\n");
    if (n > 0) {
        std::memcpy(buf + p->nJFIFSize, s, static_cast<size_t>(n));
        p->nJFIFSize += static_cast<i32>(n);
    }
    // These two bytes are the ones jpgJFIFWrite adds to the room it requests. Later JFIF strips
    // arrive without their end marker, so they regularly take this path.
    if (n < 2 || !IsMarker(s + n - 2, 0xD9)) {
        buf[p->nJFIFSize] = 0xFF;
        buf[p->nJFIFSize + 1] = 0xD9;
        p->nJFIFSize += 2;
    }
    // Any non-zero nDRI, including the -1 that asks for a computed interval, means restart markers
    // between strips.
    if (p->nDRI != 0) {
        ++p->in.nRSTCount;
    }
}

void ClearReserve(PTJPGJFIF* p) {
    JPGLOG(4, "[%s:%d] %s Reset pJFIF->pJFIF buffer...\n");
    // The gap ahead of the data gets defined contents until PlaceHeader copies the header to its
    // end.
    std::memset(p->pJFIF, 0, JPG_JFIF_HEADER_RESERVE);
}

// The entropy-coded part of a later strip that is a JFIF file: up to its
// last end marker within the final bytes, from after its SOS segment.
void LaterStripRange(const u8* s, long lSize, long* plStart, long* plEnd) {
    long end = lSize;
    const long stop = lSize > kAssemblerEndSearch ? lSize - kAssemblerEndSearch : 0;
    // Searching backwards finds the last end marker and drops bytes padded on after it. If none is
    // found in the final 258 bytes, the strip is taken to its end.
    for (long i = lSize - 2; i >= stop; --i) {
        if (IsMarker(s + i, 0xD9)) {
            end = i;
            break;
        }
    }
    long start = 2; // without an SOS, everything after FF D8 is kept
    long pos = 2;
    long length = 0;
    for (u8 code; (code = NextSegment(s, &pos, end, end, &length)) != 0; pos += 2 + length) {
        // The walk stops at the scan header, so entropy-coded data is not searched for segments.
        if (code == 0xDA) {
            start = pos + 2 + length;
            break;
        }
    }
    *plStart = start;
    *plEnd = end;
}

// Walks the header of a first strip that is a JFIF file: copies the header
// without its APP0, APP1, APP14 and COM segments to the collected data,
// takes the frame's facts into the record and appends the rest of the strip.
void TakeSourceHeader(PTJPGJFIF* p, const u8* s, long lSize) {
    long dataEnd = lSize - 2; // offset of the end marker kept with the strip
    const long from = lSize > kAssemblerEndSearch ? lSize - kAssemblerEndSearch : 0;
    for (long i = from; i + 1 < lSize; ++i) {
        if (IsMarker(s + i, 0xD9)) {
            dataEnd = i;
            break;
        }
    }
    const long keptEnd = dataEnd + 2;
    // The walk ends at the kept end marker or after 1020 bytes, whichever comes first; what it did
    // not pass is still copied with the remainder.
    const long limit = dataEnd < kAssemblerWalkLimit ? dataEnd : kAssemblerWalkLimit;
    // Source bytes below this offset are either copied or dropped. It starts at 2 because
    // PutAssemblerFront writes its own FF D8.
    long copied = 2;
    long pos = 2;
    long length = 0;
    for (u8 code; (code = NextSegment(s, &pos, limit, keptEnd, &length)) != 0 && code != 0xDA;
         pos += 2 + length) {
        // Bytes between copied and pos are still waiting to be copied, so their number is added.
        // With an APP0 of 18 bytes dropped at offset 2 and a 69-byte quantisation segment after
        // it, a frame header at 89 lands 69 bytes behind the reserve.
        const long outPos = p->nJFIFSize + (pos - copied); // where the segment lands
        const u8* seg = s + pos;
        switch (code) {
        case 0xDD:
            if (length >= 4) {
                p->in.nDRINumPos = static_cast<i32>(outPos + 4);
            }
            break;
        case 0xC0:
            // The first test makes seg[9], the component count, readable; the second makes sure
            // the component entries are there before seg[11], the first component's factors, is
            // read.
            if (length >= 8 && length >= 8 + 3 * static_cast<long>(seg[9])) {
                const long components = seg[9];
                p->nBitPerPixel = static_cast<i32>(seg[4] * components);
                if (p->nBitPerPixel == 8) {
                    p->nSampling = 0;
                } else if (p->nBitPerPixel == 24) {
                    const JPGLumaSampling sampling = jpgSamplingFromFactors(seg[11] >> 4, seg[11] & 0x0F);
                    if (sampling != JPGLumaSampling::Refused) {
                        p->nSampling = static_cast<i32>(jpgAssemblerSamplingCode(sampling));
                    }
                }
                p->nWidth = static_cast<i32>(ReadBE16(seg + 7));
                p->nHeightStrip = static_cast<i32>(ReadBE16(seg + 5));
                // Without restart markers the source's height is taken for the file. Otherwise it
                // is only the height of one strip, and the caller's nHeight stands.
                if (p->nDRI == 0) {
                    p->nHeight = p->nHeightStrip;
                }
                p->in.nHeightPos = static_cast<i32>(outPos + 5);
            }
            break;
        case 0xEE:
            // Remembers that the source carried an Adobe segment, so that PutAssemblerFront writes
            // one as well in place of APP0.
            p->nEncoderColorTransform = 1;
            [[fallthrough]];
        case 0xE0:
        case 0xE1:
        case 0xFE:
            // Copies what has gathered since the last dropped segment, then moves copied beyond
            // this one, which leaves it out of the file.
            std::memcpy(p->pJFIF + p->nJFIFSize, s + copied, static_cast<size_t>(pos - copied));
            p->nJFIFSize += static_cast<i32>(pos - copied);
            copied = pos + 2 + length;
            break;
        default:
            break;
        }
    }
    ClearReserve(p);
    // The remainder runs from the last dropped segment through the end marker and includes the
    // scan. There is no earlier strip, hence no join.
    AppendStrip(p, s + copied, keptEnd - copied, false);
}

// Header pieces of the assembler's own header.
void PutAssemblerFront(const PTJPGJFIF* p, u8* out, u32* pos) {
    // Writes the part both finishing paths share. It takes 2 + 18 + 60 = 80 bytes with APP0, or 78
    // with APP14.
    PutMarker(out, pos, 0xD8);
    WriteAppSegment(p->nEncoderColorTransform == 1, static_cast<u32>(p->nResolutionX),
                    static_cast<u32>(p->nResolutionY), out, pos);
    PutMarker(out, pos, 0xFE);
    jpgPutWord(2 + kAssemblerBannerSize, out, pos);
    const size_t text = sizeof kAssemblerBannerText - 1;
    PutBytes(out, pos, kAssemblerBannerText, text);
    for (size_t i = text; i < kAssemblerBannerSize; ++i) {
        PutByte(out, pos, ' ');
    }
}

void PutDRI(long lInterval, u8* out, u32* pos) {
    PutMarker(out, pos, 0xDD);
    jpgPutWord(4, out, pos);
    jpgPutWord(static_cast<u32>(lInterval) & 0xFFFF, out, pos);
}

void PutStepTable(u32 nTable, const u8* pSteps, bool bZigzag, u8* out, u32* pos) {
    PutMarker(out, pos, 0xDB);
    jpgPutWord(0x43, out, pos);
    PutByte(out, pos, nTable);
    for (int k = 0; k < 64; ++k) {
        // With bZigzag the steps are already in file order; otherwise they are in natural order
        // and are picked through pZz2Org.
        PutByte(out, pos, bZigzag ? pSteps[k] : pSteps[pZz2Org[k]]);
    }
}

void PutStdHuffTable(u32 nClassId, const StdHuffTable& table, u8* out, u32* pos) {
    int count = 0;
    for (u8 bits : table.byBits) {
        count += bits;
    }
    PutMarker(out, pos, 0xC4);
    jpgPutWord(static_cast<u32>(2 + 1 + 16 + count), out, pos);
    PutByte(out, pos, nClassId);
    PutBytes(out, pos, table.byBits, 16);
    PutBytes(out, pos, table.byVal, static_cast<size_t>(count));
}

// The interval a finishing call writes: computed for one strip of
// nHeightStrip lines when that is positive. A failure with a negative nDRI
// is returned (the call ends); with nDRI 0 or above it goes to *plLate, the
// code the call returns after writing the header.
long ResolveDRI(PTJPGJFIF* p, long* plLate) {
    if (p->nHeightStrip <= 0) {
        return JPGMsg_Ok;
    }
    long interval = 0;
    const long code = jpgJFIFGetDRI(p->nSampling, p->nBitPerPixel, p->nWidth, p->nHeightStrip, &interval);
    if (code == JPGMsg_Ok) {
        if (interval > 0) {
            p->nDRI = static_cast<i32>(interval);
        }
        return JPGMsg_Ok;
    }
    if (p->nDRI < 0) {
        return code;
    }
    *plLate = code;
    return JPGMsg_Ok;
}

// Puts the header of h bytes in front of the collected data and makes
// pJFIF and nJFIFSize the file.
long PlaceHeader(PTJPGJFIF* p, const u8* pHeader, u32 h, long lResult) {
    // The header is set right-aligned in the reserve so that it ends where the data begins; shift
    // is the number of unused bytes in front of it.
    const i32 shift = JPG_JFIF_HEADER_RESERVE - static_cast<i32>(h);
    std::memcpy(p->pJFIF + shift, pHeader, h);
    p->nJFIFSize -= shift;
    // In its own block the assembler can just move pJFIF to the start of the file. A caller's
    // buffer has to start with the file, so there the contents are moved down; the ranges overlap,
    // which calls for memmove.
    if (p->in.pJFIFMem != nullptr) {
        p->pJFIF += shift;
    } else {
        std::memmove(p->pJFIF, p->pJFIF + shift, static_cast<size_t>(p->nJFIFSize));
    }
    // From here on the buffer no longer has a reserve in front, so jpgJFIFWrite refuses further
    // calls until jpgJFIFFree has cleared the record.
    p->in.nFinished = 1;
    return AssemblerOut(lResult);
}

// Finishes a file made from bare strips, where the record supplies everything the header says: the
// quantiser tables, size, sampling and interval, with the example Huffman tables. The strips must
// therefore have been coded with exactly those. The parameter checks come before anything is
// changed.
long FinishOwnHeader(PTJPGJFIF* p) {
    const bool colour = p->nBitPerPixel == 24;
    if (!colour && p->nBitPerPixel != 8) {
        return AssemblerParameterFault();
    }
    const JPGLumaSampling sampling =
        colour ? jpgSamplingFromAssemblerCode(p->nSampling) : JPGLumaSampling::H1V1;
    if (sampling == JPGLumaSampling::Refused || p->pLumaTable == nullptr) {
        return AssemblerParameterFault();
    }
    long late = JPGMsg_Ok;
    if (p->nDRI != 0) {
        const long code = ResolveDRI(p, &late);
        if (code != JPGMsg_Ok) {
            return AssemblerOut(code);
        }
    }
    // The largest header, colour with two quantiser tables and a restart interval, takes 80 + 138
    // + 19 + 432 + 6 + 14 = 689 bytes; the reserve must not become smaller than that.
    u8 header[JPG_JFIF_HEADER_RESERVE];
    u32 pos = 0;
    PutAssemblerFront(p, header, &pos);
    const bool zigzag = p->nIsZigzagSorted != 0;
    if (colour && p->pChromaTable != nullptr) {
        PutStepTable(1, p->pChromaTable, zigzag, header, &pos);
    }
    PutStepTable(0, p->pLumaTable, zigzag, header, &pos);
    PutMarker(header, &pos, 0xC0);
    jpgPutWord(colour ? 0x11 : 0x0B, header, &pos);
    PutByte(header, &pos, 8);
    jpgPutWord(static_cast<u32>(p->nHeight), header, &pos);
    jpgPutWord(static_cast<u32>(p->nWidth), header, &pos);
    if (colour) {
        const u32 luma = static_cast<u32>((jpgSamplingHFactor(sampling) << 4) | jpgSamplingVFactor(sampling));
        // Three bytes per component: id, sampling factors and quantiser table. Only the first
        // component has variable factors; the chroma components have 1 x 1.
        const u8 components[9] = {1, static_cast<u8>(luma), 0, 2, 0x11, 1, 3, 0x11, 1};
        PutByte(header, &pos, 3);
        PutBytes(header, &pos, components, sizeof components);
    } else {
        const u8 component[4] = {1, 1, 0x11, 0};
        PutBytes(header, &pos, component, sizeof component);
    }
    PutStdHuffTable(0x00, kDCLuminance, header, &pos);
    PutStdHuffTable(0x10, kACLuminance, header, &pos);
    if (colour) {
        PutStdHuffTable(0x01, kDCChrominance, header, &pos);
        PutStdHuffTable(0x11, kACChrominance, header, &pos);
    }
    if (p->nDRI != 0) {
        PutDRI(p->nDRI, header, &pos);
    }
    PutMarker(header, &pos, 0xDA);
    if (colour) {
        const u8 scan[10] = {3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 0x3F, 0};
        jpgPutWord(0x0C, header, &pos);
        PutBytes(header, &pos, scan, sizeof scan);
    } else {
        const u8 scan[6] = {1, 1, 0x00, 0, 0x3F, 0};
        jpgPutWord(0x08, header, &pos);
        PutBytes(header, &pos, scan, sizeof scan);
    }
    return PlaceHeader(p, header, pos, late);
}

// Finishes a file whose tables and frame came from the first strip. The stored field positions
// count from the start of the buffer, so the patches have to be made before PlaceHeader shifts
// anything.
long FinishSourceHeader(PTJPGJFIF* p) {
    u8* buf = p->pJFIF;
    if (p->nHeight > 0 && p->in.nHeightPos > 0 && p->in.nHeightPos + 1 < p->nJFIFSize) {
        // The frame header was copied from one strip and gives that strip's height, so it is
        // replaced by the height of the page.
        WriteBE16(buf + p->in.nHeightPos, static_cast<u32>(p->nHeight));
    }
    long late = JPGMsg_Ok;
    bool insertDRI = false;
    // A single strip has no restart marker behind it, so an interval is needed only from two
    // strips on.
    if (p->nDRI != 0 && p->in.nRSTCount >= 2) {
        const bool kept = p->in.nDRINumPos > 0 && p->in.nDRINumPos + 1 < p->nJFIFSize;
        if (!kept || ReadBE16(buf + p->in.nDRINumPos) == 0) {
            const long code = ResolveDRI(p, &late);
            if (code != JPGMsg_Ok) {
                return AssemblerOut(code);
            }
        }
        if (kept) {
            WriteBE16(buf + p->in.nDRINumPos, static_cast<u32>(p->nDRI) & 0xFFFF);
        } else {
            // The source had no DRI segment to patch, so one is added after the comment; it has to
            // come before the scan header, which lies in the collected data.
            insertDRI = true;
        }
    }
    u8 header[JPG_JFIF_HEADER_RESERVE];
    u32 pos = 0;
    PutAssemblerFront(p, header, &pos);
    if (insertDRI) {
        PutDRI(p->nDRI, header, &pos);
    }
    return PlaceHeader(p, header, pos, late);
}

} // namespace

// Computes the MCUs in one strip, so that a decoder expects each restart marker exactly at a strip
// boundary. For 24-bit data 2481 pixels wide, strips of 64 lines and 16 x 16 MCUs, this is 156 * 4
// = 624. The strip height must be a multiple of 16, which keeps strips at whole rows of 8- or
// 16-line MCUs.
long jpgJFIFGetDRI(long lSampling, long lBitsPerPixel, long lWidth, long lStripHeight, long* plDRI) {
    if (lBitsPerPixel == 1) {
        JPGLOG(1, "[%s:%d] %s Error!!Wrong parameters.\n");
        if (plDRI != nullptr) {
            *plDRI = 0;
        }
        return JPGMsg_Unsupported;
    }
    if ((lBitsPerPixel != 8 && lBitsPerPixel != 24) || lWidth < 1 || lWidth > kAssemblerMaxSize ||
        lStripHeight < 1 || lStripHeight > kAssemblerMaxSize || lStripHeight % 16 != 0 || plDRI == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error!!Wrong parameters.\n");
        if (plDRI != nullptr) {
            *plDRI = 0;
        }
        return JPGMsg_BadArgument;
    }
    const JPGLumaSampling sampling =
        lBitsPerPixel == 8 ? JPGLumaSampling::H1V1 : jpgSamplingFromAssemblerCode(lSampling);
    if (sampling == JPGLumaSampling::Refused) {
        *plDRI = 0;
        return JPGMsg_BadArgument;
    }
    const long mcuWidth = 8 * jpgSamplingHFactor(sampling);
    const long mcuHeight = 8 * jpgSamplingVFactor(sampling);
    const long interval = (lWidth + mcuWidth - 1) / mcuWidth * ((lStripHeight + mcuHeight - 1) / mcuHeight);
    *plDRI = interval;
    // The DRI field has 16 bits. *plDRI already holds the too large value at this point, so
    // callers have to look at the return code, as ResolveDRI does.
    if (interval >= 65536) {
        JPGLOG(1, "[%s:%d] %s Error!!Wrong parameters.\n");
        return JPGMsg_BadArgument;
    }
    return JPGMsg_Ok;
}

// Adds one strip and, with lFinish above 0, completes the file. The record has to be zeroed apart
// from the caller's settings before the first call, since nJFIFSize of 0 is what marks it. To use
// a buffer of their own, callers set pJFIF and nJFIFMemSize and leave in.pJFIFMem null. A
// finishing call may come without a strip.
long jpgJFIFWrite(PTJPGJFIF* pJFIF, const u8* pData, long lSize, long lFinish) {
    JPGLOG(4, "[%s:%d] %s In\n");
    PTJPGJFIF* p = pJFIF;
    if (p == nullptr || lFinish < 0 || p->nWidth < 1 || p->nWidth > 65535 || p->nHeight < 0 ||
        p->nHeight > 65535 || p->nDRI < -1 || p->nDRI > 65535 || lSize < 0 || lSize > kAssemblerMaxSize) {
        return AssemblerParameterFault();
    }
    if (p->in.nFinished != 0) {
        return AssemblerSequenceFault();
    }
    jpgSelectPutWriters();
    const bool hasStrip = pData != nullptr && lSize > 0;
    const bool jfifStrip = hasStrip && StartsAsJFIF(pData, lSize);
    long start = 0;
    long end = hasStrip ? lSize : 0;
    // Only strips after the first lose their header here; the first one's is needed and goes
    // through TakeSourceHeader.
    if (jfifStrip && p->nJFIFSize != 0) {
        LaterStripRange(pData, lSize, &start, &end);
    }
    // The first append also takes the header reserve; the strip may need an
    // end marker of two bytes.
    const long used = p->nJFIFSize > JPG_JFIF_HEADER_RESERVE ? p->nJFIFSize : JPG_JFIF_HEADER_RESERVE;
    // The room is requested in one go before anything is written, because AppendStrip and
    // TakeSourceHeader copy without checks of their own.
    const long needed = used + (hasStrip ? end - start + 2 : 0);
    if (needed > kAssemblerMaxSize) {
        return p->in.pJFIFMem == nullptr && p->pJFIF != nullptr ? AssemblerSequenceFault()
                                                                : AssemblerMemoryFault(needed);
    }
    const long room = EnsureAssemblerRoom(p, needed, hasStrip ? lSize : 0);
    if (room != JPGMsg_Ok) {
        return room;
    }
    if (p->nJFIFSize == 0) {
        // The reserve counts as collected data until PlaceHeader subtracts its unused part, so
        // strip data starts right behind it.
        p->nJFIFSize = JPG_JFIF_HEADER_RESERVE;
        if (jfifStrip) {
            p->in.nHasHeader = 1;
            TakeSourceHeader(p, pData, lSize);
        } else {
            ClearReserve(p);
            if (hasStrip) {
                AppendStrip(p, pData, lSize, false);
            }
        }
    } else if (hasStrip) {
        AppendStrip(p, pData + start, end - start, true);
    }
    if (lFinish == 0) {
        return AssemblerOut(JPGMsg_Ok);
    }
    JPGLOG(4, "[%s:%d] %s Write JFIF header...\n");
    if (p->nJFIFSize < JPG_JFIF_HEADER_RESERVE) {
        return AssemblerSequenceFault();
    }
    // The first strip decided which header is used; later strips do not change nHasHeader.
    return p->in.nHasHeader != 0 ? FinishSourceHeader(p) : FinishOwnHeader(p);
}

// Releases the assembler's own block through in.pJFIFMem, as pJFIF may point into its middle by
// now. A buffer supplied by the caller is not freed. The whole record is cleared, settings
// included, so they must be set again before it is reused.
void jpgJFIFFree(PTJPGJFIF* pJFIF) {
    JPGLOG(4, "[%s:%d] %s In\n");
    if (pJFIF == nullptr) {
        return;
    }
    FreeMemoryInternal(pJFIF->in.pJFIFMem);
    std::memset(pJFIF, 0, sizeof *pJFIF);
    JPGLOG(4, "[%s:%d] %s Out\n");
}
