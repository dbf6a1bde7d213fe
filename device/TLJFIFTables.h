// The JPEG tables and the assembler record shared by the device item and the
// driver's JFIF writer. The tables are the example tables of ITU-T T.81
// Annex K, which the device item starts with and a JPEG job replaces with
// its own (quantisation tables in natural, row-major order).
#pragma once

#include "TLDrvTypes.h"

inline constexpr u32 kQuantTableSize = 64;
inline constexpr u32 kHuffmanCountSize = 16;
inline constexpr u32 kHuffmanValueSize = 256;
inline constexpr u32 kHuffmanDcValueCount = 12;
inline constexpr u32 kHuffmanAcValueCount = 162;

// Annex K Tables K.1 (luminance) and K.2 (chrominance).
extern const u8 bDQT_Y[kQuantTableSize];
extern const u8 bDQT_C[kQuantTableSize];

// Annex K Tables K.3 to K.6: the counts of code lengths 1 to 16 (_L) and the
// values in code order (_V).
extern const u8 bDHT_Y_DC_L[kHuffmanCountSize];
extern const u8 bDHT_Y_DC_V[kHuffmanDcValueCount];
extern const u8 bDHT_Y_AC_L[kHuffmanCountSize];
extern const u8 bDHT_Y_AC_V[kHuffmanAcValueCount];
extern const u8 bDHT_C_DC_L[kHuffmanCountSize];
extern const u8 bDHT_C_DC_V[kHuffmanDcValueCount];
extern const u8 bDHT_C_AC_L[kHuffmanCountSize];
extern const u8 bDHT_C_AC_V[kHuffmanAcValueCount];

// One Huffman table as the device item keeps it: the counts, then the values
// zero-filled to 256 bytes.
struct DHT_RECORD {
    u8 bCounts[kHuffmanCountSize];
    u8 bValues[kHuffmanValueSize];
};

static_assert(sizeof(DHT_RECORD) == 272);

// Fills a record from a count table and its values.
void FillDhtRecord(DHT_RECORD* record, const u8* counts, const u8* values, u32 valueCount);

// The JFIF writer's record of one page: the caller owns it and zeroes it
// before the first strip.
struct _JFIF {
    u8* pJFIF;                  // start of the JFIF data (while collecting: of the work buffer)
    i32 nJFIFSize;              // bytes from pJFIF, the 1024-byte header reserve included while collecting
    i32 nJFIFMemSize;           // size of the work buffer
    i32 nBitPerPixel;           // 1, 8 or 24
    i32 nWidth;                 // at most 65535
    i32 nHeight;                // at most 65535
    i32 nHeightStrip;           // lines per strip
    i32 nResolutionX;           // dpi for the APP0 segment
    i32 nResolutionY;           // dpi
    i32 nSampling;              // 0 4:4:4, 1 H2V1, 2 H1V2, 3 H2V2
    i32 nDRI;                   // restart interval in MCUs; 0 none
    i32 nIsZigzagSorted;        // the quantisation tables are in zigzag order
    u8* pLumaTable;             // 64 bytes
    u8* pChromaTable;           // 64 bytes
    i32 nEncoderColorTransform; // 1: an APP14 "Adobe" segment instead of APP0
    struct {
        u8* pJFIFMem;   // the work buffer the writer allocated, null when the caller gave one
        i32 nHasHeader; // the first strip brought the device's own header segments
        i32 nRSTCount;  // strips appended while a restart interval is in use
        i32 nHeightPos; // position of the frame height inside the device's SOF segment
        i32 nDRINumPos; // position of the restart interval inside the device's DRI segment
    } in;
};

static_assert(sizeof(void*) != 8 || sizeof(_JFIF) == 104, "the JFIF record is 104 bytes");
