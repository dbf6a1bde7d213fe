// Table records of the own codec and the builders that prepare them for
// coding and decoding: scaled quantisation tables, Huffman codes with their
// 8-bit look-up and search index, and the leading-ones table. The decoder
// feeds them tables read from outside JPEG data, so every builder refuses a
// table it cannot represent instead of writing outside its record.
#pragma once

#include "JPGCommon.h"

// Table classes of jpgPrepareHuffTb.
constexpr long JPG_HUFF_DC = 0;
constexpr long JPG_HUFF_AC = 1; // any class other than 0 selects the AC set

// The quantisation record of table id lId (0..3) of the state, allocated when
// missing and cleared, into *ppTable. 1; -2 for a null state or output or an
// id outside 0..3; -9 when it cannot be allocated.
long jpgPrepareQuantTb(JPGCodecState* pState, long lId, JPGQuantTable** ppTable);
// The same for the Huffman record of a class (JPG_HUFF_DC, or any other value
// for AC) and table id.
long jpgPrepareHuffTb(JPGCodecState* pState, long lClass, long lId, JPGHuffTable** ppTable);

// nScaled[k] = (byTable[k] x aan[k] + 2^(shift-1)) >> shift with the AAN scale
// factors round(16384 c(u) c(v)). The encoder passes flag 1 and shift 11 (its
// divisors), the decoder flag 0 and shift 12 (IDCT multipliers with 2
// fractional bits); the flag does not change the result. 1, or -2 for a null
// table or a shift outside 1..30.
long jpgBuildQuantTb(long flag, JPGQuantTable* pTable, long shift);

// Builds wCode, byCodeSize, wFirstByOnes, nShortCodes and byLookup from
// nCodeCount and byBits (canonical codes, shortest first). 1; -2 for a null
// table; -302 for a table that is oversize (nCodeCount outside 0..256, or not
// the sum of byBits) or over-subscribed (more codes of a length than the
// shorter codes leave room for): its look-up then holds no code.
long jpgBuildHuffTb(JPGHuffTable* pTable);
// Fills wFirstByOnes from the built codes. 1, or -2 for a null table or a
// code count outside 0..256.
long jpgSortHuffTb(JPGHuffTable* pTable);

// With flag 0 fills the 256-byte leading-ones table: entry b is the number of
// leading one-bits of b (0..7), entry 255 is 255. Another flag does nothing.
// 1, or -2 for a null table.
long jpgBuildZeroPositionTable(long flag, u8* pTable);

// For each table id 0..3: jpgBuildQuantTb (flag, shift) on the quantisation
// record, then jpgBuildHuffTb on the DC and the AC record, each when present;
// the first result below 1 is returned at once. 1, or -2 for a null state.
long jpgBuildCodecTables(JPGCodecState* pState, long flag, long shift);

// ---------------------------------------------------------------------------
// Document detection of the automatic crop: per pixel column and per image
// line, the count of pixels that look like document rather than like the
// scanner's backing, and the range of positions whose counts reach a
// threshold. The arrays belong to the caller, who zeroes them before the
// first strip of a page.
// ---------------------------------------------------------------------------

// Counts one strip of decoded lines (8-bit samples, 1, 3 or 4 bytes per pixel
// in the channel-sequence layout lChannelSeq, lines lStride bytes apart) that
// starts at page line lStartLine of a page of lWidth x lHeight. On the strip
// at line 0 the backing's grey level per column is estimated into
// pBackground (optional; width entries) from the first 0.05 inch of lines; a
// pixel counts when it differs from that backing by 40 or more, or else from
// the pixel lLineDistance lines further down in the same strip by 20 or more.
// Each counted pixel adds 1 to pColumnHist[x] (width entries) and to
// pLineHist[line] (height entries). A strip starting in the page's last
// lLineDistance lines returns 1 untouched. 1, or -2 for a bad argument.
long jpgPositionHistogram(const unsigned char* pStrip, long lBitsPerSample, long lBytesPerPixel,
                          long lChannelSeq, long lWidth, long lHeight, long lStride, long lXResolution,
                          long lYResolution, long lStartLine, long lStripLines, long lLineDistance,
                          int* pColumnHist, int* pLineHist, int* pBackground);

// The first index whose window sum (entries i - lHalfWindow to i +
// lHalfWindow, so the array needs that many zeroed guard entries on each
// side) reaches lThreshold into *pnPos1, and one past the last into *pnPos2.
// Without such an index, or with a range shorter than lMinLength, the whole
// range 0 and lCount. 1, or -2 for a bad argument (the whole range written
// where a pointer is given).
long jpgGetPosition(const int* pCounts, long lCount, long lHalfWindow, long lThreshold, long lMinLength,
                    int* pnPos1, int* pnPos2);
