// The own baseline JPEG decoder: stream readers, the header parser that turns
// a JPEG held in memory into a decodable codec state (frame, tables, restart
// interval, resolution and the entropy-coded data without stuffing, one chunk
// per restart interval), and the back half that decodes MCUs into samples
// (Huffman decoding, DC prediction, dequantisation, fast integer IDCT,
// replication of subsampled components) and converts them into the caller's
// pixel layout.
//
// Everything here reads outside data: every field is read inside its
// segment, every table id and selector is checked against the tables that
// exist, and the bit reader never leaves a chunk's buffer and its zeroed
// slack.
#pragma once

#include <atomic>

#include "JPGCommon.h"

// ---- Stream readers ----------------------------------------------------------------------

// 16- and 32-bit fields at pBuffer[*pnPos]; the position advances past them.
// The _LittleEndian forms (for a little-endian host) read the most
// significant byte first, as JPEG and "MM" TIFF store them; the _BigEndian
// forms read the least significant byte first ("II" TIFF).
u16 jpgGetWord_LittleEndian(const u8* pBuffer, i32* pnPos);
u16 jpgGetWord_BigEndian(const u8* pBuffer, i32* pnPos);
u32 jpgGetDWord_LittleEndian(const u8* pBuffer, i32* pnPos);
u32 jpgGetDWord_BigEndian(const u8* pBuffer, i32* pnPos);

// The 32 stream bits that start at bit nBitOffset (0..7, most significant
// first) of pSrc[0], taken from pSrc[0..4]. _LittleEndian writes them to
// pOut[0..3] least significant byte first (read as a native value on a
// little-endian host, the first stream bit is bit 31); _BigEndian writes them
// most significant byte first.
void jpgGetStreamDWord_LittleEndian(u8* pOut, const u8* pSrc, i32 nBitOffset);
void jpgGetStreamDWord_BigEndian(u8* pOut, const u8* pSrc, i32 nBitOffset);

using JPGGetWordFunction = u16 (*)(const u8* pBuffer, i32* pnPos);
using JPGGetStreamDWordFunction = void (*)(u8* pOut, const u8* pSrc, i32 nBitOffset);

// The readers in use, chosen on first use through jpgIsBigEndian (the
// little-endian-host forms). Every thread that chooses them stores the same
// values.
extern std::atomic<JPGGetWordFunction> jpgGetWord;
extern std::atomic<JPGGetStreamDWordFunction> jpgGetStreamDWord;
// Chooses both readers when they are not chosen yet.
void jpgSelectStreamReaders();

// Writes the low 16 bits of lValue to pOut[0..1], most significant byte
// first, and returns the value (as unsigned 32 bits) shifted right by 8.
u32 jpgPutWordBuffer(long lValue, u8* pOut);

// ---- Marker walking ----------------------------------------------------------------------

// The code of the next marker from *pnPos (FF followed by a byte other than
// FF; FF FF is fill), with *pnPos just after it. For markers other than SOI
// and EOI, *pnLength (when given) receives the 16-bit segment length at
// *pnPos (the position stays at the length field). -1, with *pnPos and
// *pnLength unchanged and 0, when no marker is found before the end, for
// null data or position, size 0, or a marker with a length whose length
// field does not fit (2 or fewer bytes left).
long jpgReadJpegTagSize(const u8* pData, unsigned* pnPos, unsigned* pnLength, unsigned long ulSize);
// The code of the next marker from *pnPos with *pnPos after it, or -1.
long jpgReadJpegTag(const u8* pData, int* pnPos, unsigned long ulSize);

// True for the markers that a segment length follows: 0xC0 and above,
// except RST0-RST7, SOI and EOI (TEM and the reserved codes below 0xC0 stand
// alone).
bool jpgMarkerHasLength(long code);

// The end (the position after its last byte) of the segment whose length
// field is at ulPos. false when the length field or the segment does not fit
// in the ulSize bytes of pData, or the length is below 2.
bool jpgSegmentEnd(const u8* pData, unsigned long ulSize, unsigned long ulPos, unsigned long* pulEnd);

// ---- Header parsing ----------------------------------------------------------------------

// Largest JPEG the own decoder takes: positions and chunk sizes are 32-bit.
constexpr unsigned long JPG_MAX_JPEG_SIZE = 0x7FFFFF00UL;
// Largest number of entropy-coded chunks (restart intervals) of one image.
// Each chunk costs a JPGECSRecord of some 4 KiB; a stream of restart markers
// must not make the decoder allocate without bound. An image with more
// restart intervals is refused as unsupported; chunks beyond those the frame
// can use (one per restart interval, or one per MCU without an interval) are
// not kept.
constexpr i32 JPG_MAX_ECS_CHUNKS = 65536;

// Parses a whole JPEG stream into a cleared codec state (jpgCreateCodecState):
// frame, tables, restart interval, resolution (APP0 density or Exif
// XResolution/YResolution) and the entropy-coded chunks (stuffing and restart
// markers removed, JPG_ECS_SLACK zeroed bytes after each). Then, unless
// lDoReadInfoOnly, checks that every component's selectors name existing
// tables and that the chunks can hold the frame's blocks (2 bits each at the
// least), and builds the decode tables; pCurrentECS is the first chunk.
// lDoReadInfoOnly only asks for the frame information. While libjpeg-turbo
// is usable, an information-only parse also reads extended and progressive
// frames and skips the tables.
// 1; -2 null state or data, size 0; -4 unsupported content (not a single
// baseline Huffman scan of 8-bit, 1- or 3-component samples; more restart
// intervals than JPG_MAX_ECS_CHUNKS; too large a stream); -9 memory; -302 damaged data or header. On
// failure what was allocated stays in the state, which the caller frees.
long jpgReadJFIFInfo(JPGCodecState* pState, const u8* pData, unsigned long ulSize, long lDoReadInfoOnly);

// True when the state holds a loaded decodable image: decode tables built,
// 1 or 3 components with factors 1 or 2 and matching steps and MCU size,
// every selector naming an existing table, a size within 1..65535.
bool jpgCheckDecoderState(const JPGCodecState* pState);

// ---- Entropy-coded data against the frame ------------------------------------------------

// The fewest 8 x 8 blocks that any scan layout of the frame codes: for each
// of the nComponents (at most JPG_MAX_COMPONENTS) components its samples,
// width x H / Hmax by height x V / Vmax (rounded up), in whole blocks.
// Factors below 1 count as 1; 0 for a size below 1.
long long jpgFrameLeastBlocks(long lWidth, long lHeight, int nComponents, const int* pnHFactor,
                              const int* pnVFactor);

// The bytes from ulPos up to the EOI marker (FF D9) or the end of the data.
unsigned long jpgEntropyBytesToEOI(const u8* pData, unsigned long ulSize, unsigned long ulPos);

// Bits that every block of a Huffman-coded scan takes at the least: a DC
// category code and an end-of-block code of 1 bit each (sequential), or the
// DC code alone (progressive, whose AC scans may skip blocks by runs).
constexpr int JPG_LEAST_BITS_SEQUENTIAL_BLOCK = 2;
constexpr int JPG_LEAST_BITS_PROGRESSIVE_BLOCK = 1;

// Whether ullBytes of entropy-coded data can hold llBlocks blocks of
// nBitsPerBlock bits. A stream with less data is damaged however large its
// frame claims to be; it is refused before the page buffer is allocated, so
// that a few hundred bytes cannot cost gigabytes.
bool jpgEntropyDataHoldsBlocks(unsigned long long ullBytes, long long llBlocks, int nBitsPerBlock);

// ---- MCU decoding -------------------------------------------------------------------------

// Decodes the next block of the chunk (pData, nSize) at *pnBytePos and
// *pnBitPos: DC difference added to *pnDCPred (kept to 16 bits, as the
// coefficient is), then the AC coefficients, all into pnCoef (64 values,
// natural order, cleared first). 1; -301 when the block starts after the
// end of the chunk's data, no code matches, a DC category is above 11 or a
// run passes coefficient 63. Running out of data inside the AC part ends the
// block.
long jpgDecodeBlock(const JPGECSRecord* pChunk, i32* pnBytePos, i32* pnBitPos, const JPGHuffTable* pDC,
                    const JPGHuffTable* pAC, const u8* pZeroPosTb, i32* pnDCPred, i32* pnCoef);

// Dequantises a block with the IDCT multipliers (jpgBuildQuantTb with shift
// 12), runs the fast integer IDCT and writes the 64 level-shifted samples,
// clamped to 0..255, in row-major order.
void jpgInverseDCT(const i32* pnCoef, const i32* pnScaled, u8* pbySamples);

// Decodes the next MCU of the chunk into the interleaved buffer at pOut
// (Nf bytes a pixel, component c at byte c, lines lStride bytes apart,
// lMCUWidth x lMCUHeight pixels, subsampled components replicated).
// pnBytePos, pnBitPos and pnDCPred are the chunk's nBytePos, nBitPos and
// nDCPred. The state must pass jpgCheckDecoderState. 1, or -301 (the MCU is
// then partly written).
long jpgDecodeMCU(JPGECSRecord* pChunk, i32* pnBytePos, i32* pnBitPos, JPGCodecState* pState, u8* pOut,
                  long lStride, long lMCUWidth, long lMCUHeight, i32* pnDCPred);

// The image line at which the next band of a loaded image must start: bands
// come in order from the top, each where the previous one ended. -1 when the
// decoder's progress does not end on a whole MCU row.
long jpgNextBandLine(const JPGCodecState* pState);

// Decodes the MCU rows of lines [lPosY, lEndY) into the caller's band at
// pBuffer (line lPosY at pBuffer, lines lBytesPerLine apart) as interleaved
// Nf-byte pixels, continuing each chunk where the previous band stopped.
// MCUs inside the band go straight to the caller's lines; those cut by the
// right edge or the band's end go through a side buffer, so nothing beyond
// nWidth pixels or lEndY is written. lPosY must be jpgNextBandLine and
// lBytesPerLine at least Nf x nWidth. 1; -301 damaged or missing data (a
// restart interval without its chunk included).
long jpgDecodeBandMCUs(JPGCodecState* pState, u8* pBuffer, long lPosY, long lEndY, long lBytesPerLine);

// ---- Colour conversion --------------------------------------------------------------------

// Converts width2 x lines2 pixels of interleaved samples (srcComponents bytes
// a pixel) into dstBytesPerPixel-byte pixels of the channel-sequence layout:
// YCbCr to R, G, B with 12 fraction bits, or, with noTransform (components
// already R, G, B), only reordered. The fourth byte of a 4-byte pixel (the
// one that holds no colour) is written 0. In place (src = dst, same stride)
// a 4-byte conversion runs backwards. Grey (1 component) is copied when src
// differs from dst (min(lines, lines2) lines of min(srcStride, dstStride)
// bytes). 1; -2 null src or dst, or fraction bits other than 12; -4 grey to
// 3 or 4 bytes, colour to 1 byte, a 4-byte layout in 3-byte pixels,
// precision other than 8, components other than 1 and 3.
long jpgConvertYCbCrToRGB(long noTransform, const u8* src, u8* dst, long precision, long srcComponents,
                          long dstBytesPerPixel, long channelSeq, long width, long lines, long srcStride,
                          long width2, long lines2, long dstStride, long fractionBits);
