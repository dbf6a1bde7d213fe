// Entropy-coded segment records and their growing buffers, the life of a
// codec state record (create, empty, destroy), and the own baseline encoder:
// quantisation and Huffman tables, JFIF and EXIF framing, colour conversion,
// sampling, forward DCT and entropy coding.
#pragma once

#include "JPGCommon.h"
#include "tlimagelib.h"

// Largest segment capacity: capacities are kept in 32-bit fields (nSize,
// nJFIFSize), so a buffer that would grow beyond this is refused as a memory
// failure rather than cut.
constexpr long JPG_ECS_MAX_CAPACITY = 0x7FFFFFFFL - JPG_ECS_SLACK;

// The buffer to write into next, with JPG_ECS_SLACK zeroed bytes after its
// capacity:
// - free space (*plCapacity - lBytesInUse) larger than lGrowStep: pOld itself;
// - else, with pOld and a capacity: a new buffer of capacity + lGrowStep,
//   holding the first lBytesInUse + 1 bytes of pOld (the byte being filled)
//   and zeros after them; pOld is freed and *plCapacity grows by lGrowStep;
// - else: a new zeroed buffer of lInitialSize; *plCapacity = lInitialSize.
// Null when it cannot be allocated or would exceed JPG_ECS_MAX_CAPACITY (or
// lBytesInUse lies outside 0..capacity); pOld and *plCapacity then stay.
// Callers pass a null pOld and a capacity of 0 for a new buffer.
u8* jpgAllocateECSData(u8* pOld, long lBytesInUse, long* plCapacity, long lInitialSize, long lGrowStep);

// A new zeroed record with a data buffer of lInitialSize (its capacity in
// nSize); *pnStripCount grows by 1. Null for a null or negative count or when
// memory runs out.
JPGECSRecord* jpgAllocateFirstECS(i32* pnStripCount, long lInitialSize, long lGrowStep);

// Closes the current segment and appends a new record, the one to write into
// next:
// - no current record: a first record (both positions, when given, set to 0);
// - no byte position: a new record linked as pCurrent->pNext;
// - byte position 0 and bit position 0 or none: pCurrent itself (still empty);
// - otherwise pCurrent is closed: nSize = byte position (+1 when the bit
//   position is above 0), both positions set to 0, its data trimmed to a copy
//   of nSize bytes plus zeroed slack; the new record is linked after it.
// Null when memory runs out (nothing changed) or when the positions lie
// beyond pCurrent's buffer.
JPGECSRecord* jpgAllocateECS(i32* pnStripCount, JPGECSRecord* pCurrent, i32* pnBytePos, i32* pnBitPos,
                             long lInitialSize, long lGrowStep);

// Frees the chain from pFirst on: each data buffer and each record.
void jpgFreeECS(JPGECSRecord* pFirst);

// Returns a codec state to its empty state: frees everything its fields own
// (JFIF, segment chain, tables, leading-ones table), clears every field, sets
// the MCU size to 8 x 8 and every table selector to 255. 1, or -2 for null.
long jpgResetJpeg(JPGCodecState* pState);

// A new codec state in its empty state, or null when memory runs out.
JPGCodecState* jpgCreateCodecState();
// Empties and frees a codec state; null is ignored.
void jpgDestroyCodecState(JPGCodecState* pState);

// ---------------------------------------------------------------------------
// Encoder: tables and file framing
// ---------------------------------------------------------------------------

// Quality divisor D of the encoder's quality curve and its scale S (1 / D, a
// stored constant from quality 128 on), in single precision with every
// operation rounded on its own. Quality -1 gives D = 0 and an infinite scale.
float jpgQualityDivisor(i32 nQuality, float* pfScale);

// Fills the luminance (ppSteps[0]) and chrominance (ppSteps[1]) step tables,
// 64 bytes each in natural order, from the T.81 Annex K example tables through
// the quality curve; a null member is skipped. 1, or -2 for a null pair.
long jpgInitBaselineDCTQuantTb(u8* const* ppSteps, i32 nQuality);

// Fills DC slots 0 and 1 (ppDC) and AC slots 0 and 1 (ppAC) with the Annex K
// example Huffman tables (nCodeCount, byBits, byHuffVal, bySymbolIndex); a null
// member is skipped. 1, or -2 for a null pair.
long jpgInitBaselineDCTHuffmanTb(JPGHuffTable* const* ppDC, JPGHuffTable* const* ppAC);

// Byte writers of the JFIF and EXIF framing: 16 and 32 bits at *pnPos,
// advancing it. The _LittleEndian pair is the one for this (little-endian)
// host and writes the most significant byte first, as JPEG and the big-endian
// TIFF header want; the _BigEndian pair writes the least significant first.
using JPGPutFn = void (*)(u32 nValue, u8* pBuffer, u32* pnPos);
void jpgPutWord_LittleEndian(u32 nValue, u8* pBuffer, u32* pnPos);
void jpgPutDWord_LittleEndian(u32 nValue, u8* pBuffer, u32* pnPos);
void jpgPutWord_BigEndian(u32 nValue, u8* pBuffer, u32* pnPos);
void jpgPutDWord_BigEndian(u32 nValue, u8* pBuffer, u32* pnPos);
// The pair in use; chosen once through jpgIsBigEndian by the first
// jpgWriteJFIFInfo or jpgWriteEXIFAPP1 (or jpgSelectPutWriters).
extern JPGPutFn jpgPutWord;
extern JPGPutFn jpgPutDWord;
void jpgSelectPutWriters();

// Writes the whole JFIF file of an encoded image into a fresh pJFIF: SOI,
// APP0 (APP14 for bNoColorTransform), COM, DQT, SOF, DHT, SOS, the segment
// chain with byte stuffing, EOI; nJFIFSize becomes the file size. The buffer
// is sized for the stuffed segments, so no segment can overflow it. 1; -2 for
// a null state or SOF marker code 0; -6 without a segment; -9 out of memory.
long jpgWriteJFIFInfo(JPGCodecState* pState);

// Size in bytes of the EXIF APP1 segment jpgWriteEXIFAPP1 writes for pInfo
// (24 to 562); 0 for null.
unsigned long jpgEXIFAPP1Size(const EXIFIMAGEINFO* pInfo);
// Writes an EXIF APP1 segment with the non-empty Software and Artist texts
// (each up to its zero byte, at most 256 characters; each stored with its
// terminator and, when shorter than 4 characters, zeros up to 5 bytes, so
// that it always lies behind its value offset) at *pnPos and advances it;
// pBuffer must hold jpgEXIFAPP1Size(pInfo) bytes from there. 1, or -2 (nothing
// written) for a null argument.
long jpgWriteEXIFAPP1(const EXIFIMAGEINFO* pInfo, u8* pBuffer, u32* pnPos);

// ---------------------------------------------------------------------------
// Encoder: colour conversion, sampling, forward DCT and entropy coding
// ---------------------------------------------------------------------------

// Fixed-point shift of the RGB-to-YCbCr tables.
constexpr long JPG_YCC_SHIFT = 12;
// Contributions of R, G and B to Y, Cb and Cr (256 entries each, in that
// order), built once per process with JPG_YCC_SHIFT by jpgGetRGBToYCbCrTables.
extern i32 jpgR[768];
extern i32 jpgG[768];
extern i32 jpgB[768];
// Builds jpgR, jpgG and jpgB on the first call (a once-initialisation: two
// encoders that start together neither build them twice nor read them half
// built).
void jpgGetRGBToYCbCrTables();
// Fills nine 256-entry tables (R to Y, Cb, Cr; G to ...; B to ...): entry i is
// i x trunc(c x 2^shift + 0.5), plus 128 x 2^shift in the B-to-Cb and B-to-Cr
// tables.
void jpgCreateRGBToYCbCr(i32* pRY, i32* pRCb, i32* pRCr, i32* pGY, i32* pGCb, i32* pGCr, i32* pBY, i32* pBCb,
                         i32* pBCr, long lShift);

// Copies lLines lines of (width x bytes per pixel x bits + 7) / 8 bytes from
// pSrc (stride lSrcStride) into pDst (stride lDstStride), repeats each line's
// last pixel up to lPaddedWidth and the last line up to lPaddedLines.
void jpgSetBuffer(const u8* pSrc, u8* pDst, long lBitsPerSample, long lBytesPerPixel, long lWidth,
                  long lLines, long lSrcStride, long lPaddedWidth, long lPaddedLines, long lDstStride);

// Samplers: fill the block stores of one MCU whose top-left pixel is pOrigin.
// Component c's blocks are read with steps pHStep[c] x pVStep[c] (the top-left
// pixel of each group), level-shifted by -128, in the order (0,0), (8h,0),
// (0,8v), (8h,8v) as far as they lie inside the MCU. jpgSampling_C1 reads one
// byte per pixel; jpgSampling_C3 converts R, G, B (at pOffsets[0..2]) through
// the tables, or with lNoColorTransform takes component c from pOffsets[c].
using JPGSamplingFn = void (*)(long lNoColorTransform, const u8* pOrigin, JPGBlockStore* pStores,
                               long lBytesPerPixel, const unsigned* pOffsets, long lStride, long lComponents,
                               long lMCUWidth, long lMCUHeight, const i32* pRTables, const i32* pGTables,
                               const i32* pBTables, long lShift, const i8* pHStep, const i8* pVStep);
void jpgSampling_C1(long lNoColorTransform, const u8* pOrigin, JPGBlockStore* pStores, long lBytesPerPixel,
                    const unsigned* pOffsets, long lStride, long lComponents, long lMCUWidth, long lMCUHeight,
                    const i32* pRTables, const i32* pGTables, const i32* pBTables, long lShift,
                    const i8* pHStep, const i8* pVStep);
void jpgSampling_C3(long lNoColorTransform, const u8* pOrigin, JPGBlockStore* pStores, long lBytesPerPixel,
                    const unsigned* pOffsets, long lStride, long lComponents, long lMCUWidth, long lMCUHeight,
                    const i32* pRTables, const i32* pGTables, const i32* pBTables, long lShift,
                    const i8* pHStep, const i8* pVStep);

// Fast integer forward DCT (rows, then columns, in place, outputs scaled as
// jpgBuildQuantTb's divisors expect) and quantisation: coefficient i is
// divided by pDivisors[i], truncating toward zero.
void jpgFDCTQuant(i32* pBlock, const i32* pDivisors);

// Appends the n low bits of nValue (n 0..16), most significant first, ORing
// into the zeroed buffer at *pnBytePos / *pnBitPos; no byte stuffing.
void jpgPutStreamWord(u32 nValue, int n, u8* pBuffer, i32* pnBytePos, i32* pnBitPos);

// Appends the AC part of one quantised block (64 coefficients, natural order):
// run/size codes in zig-zag order with ZRL, and end-of-block unless
// coefficient 63 is not 0.
void jpgEncodingHuff(u8* pBuffer, i32* pnBytePos, i32* pnBitPos, const i32* pBlock, const u16* pCodes,
                     const u8* pCodeSizes, const u8* pSymbolIndex);

// Appends one quantised block: its DC difference to *pnDCPred (which becomes
// the block's DC) with pDC, then the AC part with pAC.
void jpgEncodeBlock(u8* pBuffer, i32* pnBytePos, i32* pnBitPos, const i32* pBlock, i32* pnDCPred,
                    const JPGHuffTable* pDC, const JPGHuffTable* pAC);

// Transforms, quantises and codes the blocks of one MCU (each component's
// nBlockCount blocks of pStores, in store order) into pRecord's data; the
// blocks hold the quantised coefficients afterwards. 1, or -2 when a
// component's table is missing.
long jpgEncodeMCU(JPGECSRecord* pRecord, i32* pnBytePos, i32* pnBitPos, const JPGCodecState* pState,
                  JPGBlockStore* pStores, i32* pnDCPred);

// Most bytes one block can take in the entropy-coded data: DC code and value
// (16 + 11 bits) and 63 AC codes with their values (16 + 10 bits each).
constexpr long JPG_MAX_BLOCK_BYTES = (16 + 11 + 63 * (16 + 10) + 7) / 8;

// ---------------------------------------------------------------------------
// JFIF strip assembler: joins JPEG strips, each encoded on its own, into one
// JFIF file. Each strip becomes one restart interval: where two strips meet,
// the end-of-image marker of the first becomes the next restart marker RST0
// to RST7. A strip is bare entropy-coded data or a complete JFIF file; the
// header of a first JFIF strip is kept (without its APP0, APP1, APP14 and COM
// segments), the headers of later strips are dropped, so all strips of a file
// must share their quantisation and Huffman tables.
// ---------------------------------------------------------------------------

// Bytes reserved in front of the collected strips for the header the
// finishing call writes (the longest header is well below it).
constexpr i32 JPG_JFIF_HEADER_RESERVE = 1024;

// What the assembler keeps for itself; zero in a fresh record.
struct PTJPGJFIFInternal {
    u8* pJFIFMem;   // the block the assembler allocated (null with a caller's buffer)
    i32 nHasHeader; // 1: the first strip brought its own JFIF header
    i32 nRSTCount;  // strips appended while nDRI is not 0
    i32 nHeightPos; // offset in pJFIF of the kept SOF0's height field (0: none)
    i32 nDRINumPos; // offset in pJFIF of the kept DRI's interval field (0: none)
    i32 nFinished;  // 1 once the header is written: the record takes no further call
};

// The assembler record, owned by the caller. The caller fills the fields up
// to nEncoderColorTransform and leaves `in` zero; it may supply pJFIF and
// nJFIFMemSize itself (a buffer that is never grown).
struct PTJPGJFIF {
    u8* pJFIF;        // while collecting: the buffer, its first 1024 bytes reserved; then the file
    i32 nJFIFSize;    // bytes in pJFIF (the reserve included until the header is written)
    i32 nJFIFMemSize; // capacity of the buffer
    i32 nBitPerPixel; // 8 (one component) or 24 (three components)
    i32 nWidth;       // 1..65535
    i32 nHeight;      // 0..65535 (0: not given)
    i32 nHeightStrip; // lines per strip, for the restart interval
    i32 nResolutionX; // APP0 densities, dots per inch
    i32 nResolutionY;
    i32 nSampling;          // assembler sampling code: 0, 16 (luma 2 x 1), 32 (1 x 2), 48 (2 x 2)
    i32 nDRI;               // restart interval in MCUs: 0 none, -1 computed from nHeightStrip, up to 65535
    i32 nIsZigzagSorted;    // non-zero: the step tables are in zig-zag order already
    const u8* pLumaTable;   // 64 luminance steps (natural order unless nIsZigzagSorted)
    const u8* pChromaTable; // 64 chrominance steps
    i32 nEncoderColorTransform; // 1: APP14 (components stored as R, G, B) instead of APP0
    PTJPGJFIFInternal in;
};

// MCUs of one strip of lStripHeight lines (a multiple of 16) and lWidth
// pixels for an assembler sampling code and 8 or 24 bits per pixel, into
// *plDRI. 1; -4 for 1 bit per pixel; -2 for a bad argument (*plDRI 0) or an
// interval of 65536 or more (*plDRI still written).
long jpgJFIFGetDRI(long lSampling, long lBitsPerPixel, long lWidth, long lStripHeight, long* plDRI);

// Appends the strip pData (lSize bytes; none for null or size 0) and, with a
// positive lFinish, then writes the header in front of the collected strips:
// pJFIF and nJFIFSize are the whole file afterwards. Header walks stop where
// a segment would run past the strip's bytes. 1; -2 bad argument (nothing
// appended); -4 or -2 from the interval
// computation (a finishing call may still have written the header); -6 wrong
// sequence (caller's buffer too small, finishing before anything was
// collected, any call on a finished record); -9 out of memory (the record
// keeps its buffer).
long jpgJFIFWrite(PTJPGJFIF* pJFIF, const u8* pData, long lSize, long lFinish);

// Frees the assembler's block and zeroes the whole record; null is ignored.
void jpgJFIFFree(PTJPGJFIF* pJFIF);
