// Entropy-coded segment records and their growing buffers, and the life of a
// codec state record (create, empty, destroy).
#pragma once

#include "JPGCommon.h"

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
