// The JFIF writer: joins the JPEG strips a device sends for one page into a
// single JFIF file, and computes the quantisation tables and the restart
// interval a JPEG job gives the device.
//
// A strip is either a small baseline JPEG of its own (SOI, header segments,
// entropy-coded data, EOI) or entropy-coded data only. The strips of a page
// are collected in a growing work buffer behind a 1024-byte header reserve;
// consecutive strips are joined by restart markers when a restart interval is
// in use. The last call puts a complete header into the reserve right in
// front of the data, so that the data never move inside the writer's own
// buffer.
//
// The writer keeps no global state and takes no locks: one _JFIF record (see
// TLJFIFTables.h), zeroed by its owner before the first call, belongs to one
// page and one thread at a time.
#pragma once

#include "TLDrvTypes.h"
#include "TLJFIFTables.h"

// Return codes of the writer's functions.
inline constexpr int kJFIFSuccess = 1;
inline constexpr int kJFIFWrongParameters = -1;
inline constexpr int kJFIFNotSupported = -3;
inline constexpr int kJFIFWrongSequence = -4;
inline constexpr int kJFIFLowMemory = -5;
inline constexpr int kJFIFInvalidMCUCount = -8;

// Bytes in front of the collected data that the header is built in.
inline constexpr i32 kJFIFHeaderReserve = 1024;

// Entry k of a table in zigzag order comes from natural position ZzToOrg[k].
extern const u8 ZzToOrg[64];

// Appends one strip (when pECSData is set and nECSDataSize positive) and,
// when nDoWriteHeader is not 0, writes the header and finishes the file:
// pJFIF and nJFIFSize then give the file. Strips whose segments run past
// their bytes, and sizes beyond the record's 32-bit fields, are refused with
// kJFIFWrongParameters. On every failure the record stays as it was; a
// record whose header has been written refuses further calls with
// kJFIFWrongSequence.
int TLJFIFWrite(_JFIF* pJFIF, const u8* pECSData, int nECSDataSize, int nDoWriteHeader);

// Frees the work buffer the writer allocated and zeroes the record; a null
// record is ignored.
void TLJFIFFree(_JFIF* pJFIF);

// The number of MCUs in one strip of nHeightStrip lines, stored at *pnDRI.
int TLJFIFGetDRI(int nSampling, int nBitPerPixel, int nWidth, int nHeightStrip, int* pnDRI);

// The quantisation tables (natural order) for a page of nDocWidth x
// nDocHeight pixels: the example tables scaled by the page's block count, so
// that larger pages get finer tables and small ones coarser.
int TLJFIFGetQuantTb(int nSize, int nChannels, int nSampling, int nDocWidth, int nDocHeight, u8* pLumaTable,
                     u8* pChromaTable);

// Two further table rules: by a quality of 0 to 100, and by a level of 0 to
// 15. Nothing in the driver uses them.
int TLJFIFGetQuantTbQuality(int nQuality, int nSampling, int nChannels, u8* pLumaTable, u8* pChromaTable);
int TLJFIFGetQuantTbPT(int nQuality, u8* pLumaTable, u8* pChromaTable);

// Stores the value big-endian in two bytes.
void PutWordBuffer(u16 value, u8* buffer);
