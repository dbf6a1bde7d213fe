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

// Builds wCode, byCodeSize, byFirstByOnes, nShortCodes and byLookup from
// nCodeCount and byBits (canonical codes, shortest first). 1; -2 for a null
// table; -302 for a table that is oversize (nCodeCount outside 0..256, or not
// the sum of byBits) or over-subscribed (more codes of a length than the
// shorter codes leave room for): its look-up then holds no code.
long jpgBuildHuffTb(JPGHuffTable* pTable);
// Fills byFirstByOnes from the built codes. 1, or -2 for a null table or a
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
