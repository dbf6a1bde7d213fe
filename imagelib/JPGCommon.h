// What the own baseline JPEG codec's encoder and decoder share: the codec
// result codes, the codec state record of an image id with its table and
// entropy-coded segment records, the constant tables, the channel-sequence
// table, the host byte-order switch and the codec's allocation front.
//
// Ownership: every buffer a JPGCodecState or JPGECSRecord points to comes
// from jpgAllocateRetry (the internal allocator) and goes back through
// FreeMemoryInternal; jpgResetJpeg (JPGEncoder.h) frees all of it.
#pragma once

#include <cstdint>

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using i8 = std::int8_t;
using i32 = std::int32_t;

// Results of every function of the own codec (slots, table builders, encoder,
// decoder, codec interface); jpgGetPTMessage (JPGJpeg.h) turns them into the
// library's message and status codes.
enum JPGMsg : long {
    JPGMsg_Ok = 1,
    JPGMsg_BadArgument = -2,    // bad argument or call
    JPGMsg_Unsupported = -4,    // unsupported request or JPEG
    JPGMsg_NoImage = -6,        // no image (no codec state) under the id
    JPGMsg_NoFreeId = -8,       // all image ids in use
    JPGMsg_NoMemory = -9,       // out of memory
    JPGMsg_DamagedData = -301,  // damaged entropy-coded data
    JPGMsg_DamagedHeader = -302 // damaged header or stream
};

// Image ids: 1 to JPG_MAX_IMAGE_ID are assigned; 0 names no image.
constexpr int JPG_MAX_IMAGE_ID = 64;
// Components of a JPEG the codec handles, and table ids per table kind.
constexpr int JPG_MAX_COMPONENTS = 4;
constexpr int JPG_MAX_TABLES = 4;
// Selector value of a component that uses no table.
constexpr u8 JPG_NO_TABLE = 255;
constexpr int JPG_MAX_HUFF_CODES = 256;

// Bytes that follow the data of every entropy-coded segment buffer and are
// kept zero: the decoder's bit window reads up to 5 bytes from its position.
constexpr long JPG_ECS_SLACK = 8;

// Quantisation table of one table id (0..3).
struct JPGQuantTable {
    u8 byTable[64];  // quantisation values in natural (row-major) order
    i32 nScaled[64]; // jpgBuildQuantTb: decoder multipliers of the fast IDCT (2 fractional
                     // bits, shift 12) or encoder divisors (shift 11)
};

// Huffman table of one class (DC or AC) and table id (0..3).
struct JPGHuffTable {
    i32 nCodeCount;        // number of codes, the sum of byBits (0..256)
    u8 byBits[16];         // number of codes of each length 1..16 (the DHT counts)
    u8 byHuffVal[256];     // symbols in code order (the DHT values)
    u16 wCode[256];        // codes in the order of byHuffVal, right-aligned on their length
    u8 byCodeSize[256];    // length of each code
    u8 bySymbolIndex[256]; // encoder: symbol -> code index; the DHT reader leaves it zero
    u16 wFirstByOnes[17];  // [j]: index of the first code that begins with exactly j one-bits
                           // on its own length; [0] = 0; the code count where no code begins
                           // so (16 bits: a table may hold all 256 codes)
    i32 nShortCodes;       // number of codes of length 8 or less
    u8 byLookup[256];      // byte b whose leading bits are a code of length <= 8: that code's
                           // index; 255 otherwise
};

// The blocks of one component within one MCU.
struct JPGBlockStore {
    i32 nCoef[4][64]; // block k: 64 samples or coefficients in row-major order
    i32 nBlockCount;  // H x V of the component, 0 for a component the image does not have
};

// One entropy-coded segment: the encoder's whole image, or one restart
// interval of a decoded image. pData always has JPG_ECS_SLACK bytes beyond
// nSize, zero while the segment is written.
struct JPGECSRecord {
    u8* pData;     // coded data
    i32 nSize;     // while written: bytes usable in pData; once closed: its size
    i32 nBytePos;  // index of the byte being filled (encoder) or read (decoder)
    i32 nBitPos;   // bits already used in that byte, 0..7
    i32 nMCUCount; // decoder: MCUs decoded from this segment; the encoder leaves it 0
    JPGBlockStore Block[JPG_MAX_COMPONENTS]; // one per component
    i32 nDCPred[JPG_MAX_COMPONENTS];         // last DC value of each component in this segment
    JPGECSRecord* pNext;                     // following segment, or null
};

// The codec state of one image id; it lives between calls so that an image
// is encoded from, or decoded into, successive bands of lines. Created with
// jpgCreateCodecState, emptied with jpgResetJpeg, deleted with
// jpgDestroyCodecState (JPGEncoder.h). Used by one thread at a time: the one
// that owns the image id.
struct JPGCodecState {
    u8* pJFIF;                 // encoder: the finished JFIF file, built by the last band
    u32 nJFIFSize;             // encoder: capacity, then size of pJFIF
    i32 bCompactMode;          // encoder: compact-mode flag of the set-up
    JPGECSRecord* pFirstECS;   // first entropy-coded segment of the image
    JPGECSRecord* pCurrentECS; // segment being written (encoder) or filled (reader); the
                               // first one once a JPEG is loaded
    i32 nStripCount;           // number of segments (restart intervals)
    i32 nStripIndex;           // decoder: segment where the next band continues (no restart interval)
    i32 nStripMCUCount;        // restart interval in MCUs, 0 for none
    i32 nBytesPerPixel;        // bytes per pixel of the caller's raw image: 1, 3 or 4
    i32 nChannelSeq;           // channel-sequence code of the caller's raw image
    i32 nComponents;           // JPEG components, 1 or 3
    i32 nPrecision;            // sample precision, 8
    i32 nWidth;                // image width in pixels
    i32 nHeight;               // image height in lines
    i32 nXResolution;          // dots per inch
    i32 nYResolution;
    i32 bNoColorTransform;            // the three components are R, G, B as stored (no YCbCr)
    i32 nSOFMarker;                   // frame marker code, 0xC0 for baseline
    i8 byHFactor[JPG_MAX_COMPONENTS]; // sampling factors per component
    i8 byVFactor[JPG_MAX_COMPONENTS];
    i8 byHStep[JPG_MAX_COMPONENTS]; // largest factor / the component's factor
    i8 byVStep[JPG_MAX_COMPONENTS];
    i32 nMCUWidth; // MCU size in pixels: 8 x the largest factor
    i32 nMCUHeight;
    u8 byQuantSel[JPG_MAX_COMPONENTS];       // quantisation table id per component (255 none)
    JPGQuantTable* pQuantTb[JPG_MAX_TABLES]; // quantisation tables by table id
    u8 byDCSel[JPG_MAX_COMPONENTS];          // DC table id per component (255 none)
    JPGHuffTable* pDCTb[JPG_MAX_TABLES];     // DC tables by table id
    u8 byACSel[JPG_MAX_COMPONENTS];          // AC table id per component (255 none)
    JPGHuffTable* pACTb[JPG_MAX_TABLES];     // AC tables by table id
    u8* pZeroPosTb;                          // decoder: 256-byte leading-ones table
    i32 nEncodedLines;                       // encoder: lines encoded so far, where the next
                                             // band must start
};

// Natural (row-major) index of each zig-zag position.
extern const u8 pZz2Org[64];

// Working memory of the codecs and the crop engine (internal allocator,
// returned with FreeMemoryInternal). A negative size is refused (null).
void* jpgAllocateRetry(void* p, long size);
// Buffers handed to the library's caller (public allocator, returned with
// FreeMemory). A negative size is refused (null).
void* jpgAllocateRetryExt(void* p, long size);

// 0: the host is taken as little-endian; the stream readers and writers are
// chosen through it.
long jpgIsBigEndian();

// Byte offsets of red, green, blue and the fourth byte X within a pixel of
// channels bytes (1, 3 or 4) for a channel-sequence code (0..5):
//   0 grey or R,G,B  1 R,G,B  2 R,G,B,X  3 B,G,R  4 B,G,R,X  5 X,R,G,B
// offsets has room for four entries; with one channel only offsets[0] is
// written. Returns 1, or -2 for a bad channel count, code or null offsets.
long jpgGetRGBChannelSequence(long channels, unsigned long sequence, unsigned* offsets);

// ---------------------------------------------------------------------------
// Luminance sampling of a colour JPEG (the chrominance components are always
// 1 x 1). Three scales of plain numbers name it, and the same number means
// different sampling on different scales:
// - the quality byte of the encoders, bits 4-6: 0 luma 2 x 1, 1 luma 1 x 1,
//   2 luma 1 x 2, 3 luma 2 x 2, 4 to 7 refused;
// - the codec sampling value of both encoders: 0x00, 0x10, 0x20, 0x30, where
//   bit 5 doubles the luma horizontally and bit 4 vertically (0x10 is 1 x 2),
//   255 for a refused quality-byte code;
// - the strip assembler's code: 0, 16, 32, 48, where 16 is 2 x 1 and 32 is
//   1 x 2.
// Every conversion between them goes through this type.
// ---------------------------------------------------------------------------

enum class JPGLumaSampling : u8 { H1V1, H2V1, H1V2, H2V2, Refused };

// From bits 4-6 of a quality byte.
JPGLumaSampling jpgSamplingFromQualityByte(unsigned long ulQualityByte);
// From a codec sampling value; any value but 0x00, 0x10, 0x20, 0x30 is Refused.
JPGLumaSampling jpgSamplingFromCodecValue(long lValue);
// From a strip assembler code; any code but 0, 16, 32, 48 is Refused.
JPGLumaSampling jpgSamplingFromAssemblerCode(long lCode);
// From the luminance factors of a frame; anything but 1 or 2 each is Refused.
JPGLumaSampling jpgSamplingFromFactors(long lH, long lV);

// The codec sampling value (255 for Refused).
long jpgCodecSamplingValue(JPGLumaSampling sampling);
// The strip assembler code (-1 for Refused).
long jpgAssemblerSamplingCode(JPGLumaSampling sampling);
// Luminance factors (0 for Refused).
long jpgSamplingHFactor(JPGLumaSampling sampling);
long jpgSamplingVFactor(JPGLumaSampling sampling);
