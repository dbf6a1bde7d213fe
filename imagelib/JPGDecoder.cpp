#include "JPGDecoder.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "JPGEncoder.h"
#include "JPGInfoSettings.h"
#include "JPGJpeg.h"
#include "Public.h"
#include "debug.h"

std::atomic<JPGGetWordFunction> jpgGetWord{nullptr};
std::atomic<JPGGetStreamDWordFunction> jpgGetStreamDWord{nullptr};

// ---- Stream readers ----------------------------------------------------------------------

u16 jpgGetWord_LittleEndian(const u8* pBuffer, i32* pnPos) {
    const u8* p = pBuffer + *pnPos;
    *pnPos += 2;
    return static_cast<u16>((p[0] << 8) | p[1]);
}

u16 jpgGetWord_BigEndian(const u8* pBuffer, i32* pnPos) {
    const u8* p = pBuffer + *pnPos;
    *pnPos += 2;
    return static_cast<u16>((p[1] << 8) | p[0]);
}

u32 jpgGetDWord_LittleEndian(const u8* pBuffer, i32* pnPos) {
    const u8* p = pBuffer + *pnPos;
    *pnPos += 4;
    return (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) | (static_cast<u32>(p[2]) << 8) |
           p[3];
}

u32 jpgGetDWord_BigEndian(const u8* pBuffer, i32* pnPos) {
    const u8* p = pBuffer + *pnPos;
    *pnPos += 4;
    return (static_cast<u32>(p[3]) << 24) | (static_cast<u32>(p[2]) << 16) | (static_cast<u32>(p[1]) << 8) |
           p[0];
}

namespace {

// The 32 bits from bit nBitOffset of pSrc[0] on.
inline u32 StreamWindow(const u8* pSrc, i32 nBitOffset) {
    const std::uint64_t v =
        (static_cast<std::uint64_t>(pSrc[0]) << 32) | (static_cast<std::uint64_t>(pSrc[1]) << 24) |
        (static_cast<std::uint64_t>(pSrc[2]) << 16) | (static_cast<std::uint64_t>(pSrc[3]) << 8) | pSrc[4];
    return static_cast<u32>(v >> (8 - nBitOffset));
}

} // namespace

void jpgGetStreamDWord_LittleEndian(u8* pOut, const u8* pSrc, i32 nBitOffset) {
    const u32 w = StreamWindow(pSrc, nBitOffset);
    for (int i = 0; i < 4; ++i) {
        pOut[i] = static_cast<u8>(w >> (8 * i));
    }
}

void jpgGetStreamDWord_BigEndian(u8* pOut, const u8* pSrc, i32 nBitOffset) {
    const u32 w = StreamWindow(pSrc, nBitOffset);
    for (int i = 0; i < 4; ++i) {
        pOut[i] = static_cast<u8>(w >> (24 - 8 * i));
    }
}

void jpgSelectStreamReaders() {
    if (jpgGetWord.load(std::memory_order_relaxed) != nullptr &&
        jpgGetStreamDWord.load(std::memory_order_relaxed) != nullptr) {
        return;
    }
    const bool bigEndian = jpgIsBigEndian() != 0;
    jpgGetWord.store(bigEndian ? jpgGetWord_BigEndian : jpgGetWord_LittleEndian, std::memory_order_relaxed);
    jpgGetStreamDWord.store(bigEndian ? jpgGetStreamDWord_BigEndian : jpgGetStreamDWord_LittleEndian,
                            std::memory_order_relaxed);
}

u32 jpgPutWordBuffer(long lValue, u8* pOut) {
    if (pOut != nullptr) {
        pOut[0] = static_cast<u8>(lValue >> 8);
        pOut[1] = static_cast<u8>(lValue);
    }
    return static_cast<u32>(lValue) >> 8;
}

// ---- Marker walking ----------------------------------------------------------------------

namespace {

constexpr int kSOI = 0xD8;
constexpr int kEOI = 0xD9;
constexpr int kSOS = 0xDA;
constexpr int kDNL = 0xDC;

bool IsRestart(int code) {
    return code >= 0xD0 && code <= 0xD7;
}

// The next marker from *pos: a byte other than FF is skipped, FF FF is fill
// (the second FF may start the marker). The code, with *pos after it, or -1
// with *pos at the end.
int ScanMarker(const u8* data, unsigned long size, unsigned long* pos) {
    unsigned long p = *pos;
    while (p + 1 < size) {
        if (data[p] != 0xFF || data[p + 1] == 0xFF) {
            ++p;
            continue;
        }
        *pos = p + 2;
        return data[p + 1];
    }
    *pos = size;
    return -1;
}

u16 ReadWord(const u8* data, unsigned long at) {
    return static_cast<u16>((data[at] << 8) | data[at + 1]);
}

} // namespace

long jpgReadJpegTagSize(const u8* pData, unsigned* pnPos, unsigned* pnLength, unsigned long ulSize) {
    JPGLOG(4, "[%s:%d] %s In\n");
    if (pnLength != nullptr) {
        *pnLength = 0;
    }
    long code = -1;
    if (pData != nullptr && pnPos != nullptr && ulSize != 0) {
        // Positions are 32-bit: a larger buffer is walked up to 4 GiB.
        const unsigned long size = std::min<unsigned long>(ulSize, 0xFFFFFFFFUL);
        unsigned long p = *pnPos;
        code = ScanMarker(pData, size, &p);
        if (code >= 0 && code != kSOI && code != kEOI) {
            if (size - p <= 2) {
                code = -1;
            } else if (pnLength != nullptr) {
                *pnLength = ReadWord(pData, p);
            }
        }
        if (code >= 0) {
            *pnPos = static_cast<unsigned>(p);
        }
    }
    JPGLOG(4, "[%s:%d] %s MSGOut: %d\n", static_cast<int>(code));
    return code;
}

long jpgReadJpegTag(const u8* pData, int* pnPos, unsigned long ulSize) {
    JPGLOG(4, "[%s:%d] %s In\n");
    long code = -1;
    if (pData != nullptr && pnPos != nullptr && *pnPos >= 0) {
        unsigned long p = static_cast<unsigned long>(*pnPos);
        code = ScanMarker(pData, std::min<unsigned long>(ulSize, 0x7FFFFFFFUL), &p);
        if (code >= 0) {
            *pnPos = static_cast<int>(p);
        }
    }
    JPGLOG(4, "[%s:%d] %s MSGOut: %d\n", static_cast<int>(code));
    return code;
}

bool jpgMarkerHasLength(long code) {
    return code >= 0xC0 && !(code >= 0xD0 && code <= kEOI);
}

bool jpgSegmentEnd(const u8* pData, unsigned long ulSize, unsigned long ulPos, unsigned long* pulEnd) {
    if (ulPos > ulSize || ulSize - ulPos < 2) {
        return false;
    }
    const unsigned long length = ReadWord(pData, ulPos);
    if (length < 2 || length > ulSize - ulPos) {
        return false;
    }
    *pulEnd = ulPos + length;
    return true;
}

// ---- Header parsing ----------------------------------------------------------------------

namespace {

constexpr long kECSGrowStep = 0x100000;

// One parse: the stream, the state it fills and what the frame header said
// that the state does not keep (the component identifiers, for the scan).
struct JPGParse {
    JPGCodecState* s;
    const u8* data;
    unsigned long size;
    bool infoOnly;
    bool libJpegUsable;
    unsigned long pos; // marker scan position
    long pending;      // the result unless an error ends the parse
    int frameIds[JPG_MAX_COMPONENTS];
};

// Payload bounds of the segment whose length field is at p->pos: false when
// the length is below 2 or the segment ends beyond the data.
bool Segment(const JPGParse* p, unsigned long* payload, unsigned long* end) {
    if (!jpgSegmentEnd(p->data, p->size, p->pos, end)) {
        return false;
    }
    *payload = p->pos + 2;
    return true;
}

long DamagedData() {
    JPGLOG(1, "[%s:%d] %s Error!!Damaged Jpeg data. MSGOut: %d\n", static_cast<int>(JPGMsg_DamagedHeader));
    return JPGMsg_DamagedHeader;
}

long DamagedHeader() {
    JPGLOG(1, "[%s:%d] %s Error!!Damaged Jpeg header data. MSGOut: %d\n",
           static_cast<int>(JPGMsg_DamagedHeader));
    return JPGMsg_DamagedHeader;
}

long Unsupported() {
    JPGLOG(1, "[%s:%d] %s Error!!MSGOut: %d\n", static_cast<int>(JPGMsg_Unsupported));
    return JPGMsg_Unsupported;
}

long OnlyBaseline() {
    JPGLOG(1, "[%s:%d] %s Error!! Tolvane JPEG only supports baseline Jpeg.\n");
    return JPGMsg_Unsupported;
}

long NoMemory(long size) {
    JPGLOG(1, "[%s:%d] %s Error!!MSGOut: %d, Allocate size: %d\n", static_cast<int>(JPGMsg_NoMemory),
           static_cast<int>(size));
    return JPGMsg_NoMemory;
}

// The result of preparing a table record: memory, or a table id above 3.
long TableRefused(long prepared, long size) {
    return prepared == JPGMsg_NoMemory ? NoMemory(size) : DamagedHeader();
}

// The segment readers below get the payload [payload, end) of a segment that
// lies inside the data; the parse goes on at end.

// DNL (height) and DRI (restart interval): one 16-bit value.
long ReadWordSegment(const JPGParse* p, unsigned long payload, unsigned long end, i32* field) {
    if (end - payload < 2) {
        return DamagedHeader();
    }
    *field = ReadWord(p->data, payload);
    return JPGMsg_Ok;
}

long ReadSOF(JPGParse* p, int code, unsigned long payload, unsigned long end) {
    const u8* f = p->data + payload;
    const unsigned long n = end - payload;
    if (n < 6) {
        return DamagedHeader();
    }
    JPGCodecState* s = p->s;
    s->nPrecision = f[0];
    if (s->nPrecision != 8) {
        return Unsupported();
    }
    s->nHeight = ReadWord(f, 1);
    s->nWidth = ReadWord(f, 3);
    s->nComponents = f[5];
    if (s->nComponents != 1 && s->nComponents != 3) {
        return Unsupported();
    }
    if (n < 6 + 3UL * static_cast<unsigned long>(s->nComponents)) {
        return DamagedHeader();
    }
    for (int c = 0; c < s->nComponents; ++c) {
        const u8* comp = f + 6 + 3 * c;
        p->frameIds[c] = comp[0];
        s->byHFactor[c] = static_cast<i8>(comp[1] >> 4);
        s->byVFactor[c] = static_cast<i8>(comp[1] & 0x0F);
        s->byQuantSel[c] = comp[2];
        if (s->byHFactor[c] < 1 || s->byHFactor[c] > 2 || s->byVFactor[c] < 1 || s->byVFactor[c] > 2) {
            return Unsupported();
        }
    }
    s->nSOFMarker = code;
    if (code != 0xC0 && !(p->infoOnly && p->libJpegUsable)) {
        return OnlyBaseline();
    }
    return JPGMsg_Ok;
}

long ReadDQT(JPGParse* p, unsigned long payload, unsigned long end) {
    if ((end - payload) % 65 != 0) {
        return DamagedHeader();
    }
    for (unsigned long at = payload; at < end; at += 65) {
        const u8 pqtq = p->data[at];
        if ((pqtq >> 4) != 0) {
            return Unsupported(); // 16-bit tables
        }
        JPGQuantTable* table = nullptr;
        const long r = jpgPrepareQuantTb(p->s, pqtq & 0x0F, &table);
        if (r < JPGMsg_Ok) {
            return TableRefused(r, sizeof(JPGQuantTable));
        }
        for (int k = 0; k < 64; ++k) {
            table->byTable[pZz2Org[k]] = p->data[at + 1 + k];
        }
    }
    return JPGMsg_Ok;
}

long ReadDHT(JPGParse* p, unsigned long payload, unsigned long end) {
    unsigned long at = payload;
    while (at < end) {
        const unsigned long left = end - at;
        if (left < 18) {
            return DamagedHeader();
        }
        const u8 tcth = p->data[at];
        JPGHuffTable* table = nullptr;
        const long r =
            jpgPrepareHuffTb(p->s, (tcth >> 4) == 0 ? JPG_HUFF_DC : JPG_HUFF_AC, tcth & 0x0F, &table);
        if (r < JPGMsg_Ok) {
            return TableRefused(r, sizeof(JPGHuffTable));
        }
        int sum = 0;
        for (int i = 0; i < 16; ++i) {
            table->byBits[i] = p->data[at + 1 + i];
            sum += table->byBits[i];
        }
        table->nCodeCount = sum;
        if (sum > JPG_MAX_HUFF_CODES || static_cast<unsigned long>(sum) > left - 17) {
            return DamagedHeader();
        }
        std::memcpy(table->byHuffVal, p->data + at + 17, static_cast<size_t>(sum));
        at += 17 + static_cast<unsigned long>(sum);
    }
    return JPGMsg_Ok;
}

long ReadAPP0(JPGParse* p, unsigned long payload, unsigned long end) {
    JPGCodecState* s = p->s;
    if (end - payload >= 12) {
        const u8* f = p->data + payload;
        const int units = f[7];
        const long x = ReadWord(f, 8);
        const long y = ReadWord(f, 10);
        if (units <= 1) {
            s->nXResolution = static_cast<i32>(x);
            s->nYResolution = static_cast<i32>(y);
        } else if (units == 2) {
            // Dots per centimetre: the integer part of density x 2.54 + 0.5.
            s->nXResolution = static_cast<i32>((x * 254 + 50) / 100);
            s->nYResolution = static_cast<i32>((y * 254 + 50) / 100);
        }
    }
    s->bNoColorTransform = 0;
    return JPGMsg_Ok;
}

long ReadAPP14(JPGParse* p, unsigned long payload, unsigned long end) {
    // The colour transform byte of the Adobe segment is at offset 11.
    if (end - payload >= 12) {
        p->s->bNoColorTransform = ReadWord(p->data, payload + 10) == 0 ? 1 : 0;
    }
    return JPGMsg_Ok;
}

// The resolution tags of an Exif block; TIFF offsets count from base, every
// read stays below end.
long ReadExifResolution(JPGParse* p, unsigned long base, unsigned long end) {
    const u8* d = p->data;
    if (end - base < 8) {
        return DamagedData();
    }
    JPGGetWordFunction word = nullptr;
    u32 (*dword)(const u8*, i32*) = nullptr;
    if (d[base] == 0x4D && d[base + 1] == 0x4D) {
        if (d[base + 2] != 0x00 || d[base + 3] != 0x2A) {
            return DamagedData();
        }
        word = jpgGetWord_LittleEndian;
        dword = jpgGetDWord_LittleEndian;
    } else if (d[base] == 0x49 && d[base + 1] == 0x49) {
        if (d[base + 2] != 0x2A || d[base + 3] != 0x00) {
            return DamagedData();
        }
        word = jpgGetWord_BigEndian;
        dword = jpgGetDWord_BigEndian;
    } else {
        return DamagedData();
    }
    const u8* tiff = d + base;
    const unsigned long limit = end - base; // bytes of the TIFF block
    i32 at = 4;
    const unsigned long ifd = dword(tiff, &at);
    if (ifd > limit || limit - ifd < 2) {
        return DamagedData();
    }
    at = static_cast<i32>(ifd);
    const unsigned entries = word(tiff, &at);
    for (unsigned e = 0; e < entries; ++e) {
        if (static_cast<unsigned long>(at) + 12 > limit) {
            return DamagedData();
        }
        const unsigned tag = word(tiff, &at);
        if (tag != 0x011A && tag != 0x011B) {
            at += 10;
            continue;
        }
        at += 6; // type and count
        const unsigned long offset = dword(tiff, &at);
        if (offset > limit || limit - offset < 8) {
            return DamagedData();
        }
        i32 value = static_cast<i32>(offset);
        const u32 numerator = dword(tiff, &value);
        const u32 denominator = dword(tiff, &value);
        const u32 resolution = denominator != 0 ? numerator / denominator : numerator;
        (tag == 0x011A ? p->s->nXResolution : p->s->nYResolution) = static_cast<i32>(resolution);
    }
    return JPGMsg_Ok;
}

long ReadAPP1(JPGParse* p, unsigned long payload, unsigned long end) {
    const u8* f = p->data + payload;
    const bool exif =
        end - payload >= 6 && std::memcmp(f, "Exif\0", 5) == 0 && (f[5] == 0x00 || f[5] == 0xFF);
    if (!exif) {
        // Another APP1 (XMP, say): noted, skipped; a later EOI clears it.
        p->pending = DamagedData();
        return JPGMsg_Ok;
    }
    return ReadExifResolution(p, payload + 6, end);
}

// Largest sampling factors over the frame's components.
void LargestFactors(const JPGCodecState* s, int* h, int* v) {
    *h = 1;
    *v = 1;
    for (int c = 0; c < s->nComponents && c < JPG_MAX_COMPONENTS; ++c) {
        *h = std::max<int>(*h, s->byHFactor[c]);
        *v = std::max<int>(*v, s->byVFactor[c]);
    }
}

// ---- Entropy-coded data ----

struct JPGRun {
    long length;        // unstuffed bytes
    unsigned long next; // the FF of the marker that ended the run, or the end of the data
    int marker;         // RSTn, EOI or DNL; -1 when the data ended
    bool foreign;       // another marker was met and taken as data
};

// The entropy-coded bytes from pos up to the next RSTn, EOI or DNL marker or
// the end of the data, with stuffing (FF 00) and fill bytes removed; written
// to out when it is given (the first call measures, the second copies).
JPGRun UnstuffRun(const u8* d, unsigned long size, unsigned long pos, u8* out) {
    JPGRun run{0, size, -1, false};
    long n = 0;
    auto put = [&](u8 b) {
        if (out != nullptr) {
            out[n] = b;
        }
        ++n;
    };
    unsigned long at = pos;
    while (at < size) {
        const u8* hit = static_cast<const u8*>(std::memchr(d + at, 0xFF, size - at));
        const unsigned long ff = hit != nullptr ? static_cast<unsigned long>(hit - d) : size;
        if (out != nullptr) {
            std::memcpy(out + n, d + at, ff - at);
        }
        n += static_cast<long>(ff - at);
        if (ff == size) {
            at = size;
            break;
        }
        unsigned long q = ff + 1;
        while (q < size && d[q] == 0xFF) {
            ++q; // fill bytes
        }
        if (q == size) {
            // The data ends inside a marker: the rest is kept as data.
            for (unsigned long i = ff; i < size; ++i) {
                put(0xFF);
            }
            at = size;
            break;
        }
        const int code = d[q];
        if (code == 0x00) {
            put(0xFF);
        } else if (IsRestart(code) || code == kEOI || code == kDNL) {
            run.length = n;
            run.next = q - 1;
            run.marker = code;
            return run;
        } else {
            put(0xFF);
            put(static_cast<u8>(code));
            run.foreign = true;
        }
        at = q + 1;
    }
    run.length = n;
    run.next = size;
    return run;
}

// Collects the scan's data from start into one chunk per restart interval
// (an empty interval adds none). Each chunk's buffer is exactly its data
// plus the zeroed slack, so the work and memory are linear in the stream.
// Chunks beyond maxChunks, which no band would decode, are not kept.
// p->pos ends at the FF of the EOI or DNL marker, or at the end of the data.
long CollectEntropyData(JPGParse* p, unsigned long start, long maxChunks) {
    JPGCodecState* s = p->s;
    unsigned long pos = start;
    bool dropped = false;
    for (;;) {
        JPGRun run = UnstuffRun(p->data, p->size, pos, nullptr);
        if (run.length > 0 && s->nStripCount >= maxChunks) {
            dropped = true;
        } else if (run.length > 0) {
            JPGECSRecord* chunk = jpgAllocateFirstECS(&s->nStripCount, run.length, kECSGrowStep);
            if (chunk == nullptr) {
                JPGLOG(1, "[%s:%d] %s Error!!MSGOut: %d, Allocate ECS\n", static_cast<int>(JPGMsg_NoMemory));
                return JPGMsg_NoMemory;
            }
            UnstuffRun(p->data, p->size, pos, chunk->pData);
            chunk->nSize = static_cast<i32>(run.length);
            if (s->pFirstECS == nullptr) {
                s->pFirstECS = chunk;
            } else {
                s->pCurrentECS->pNext = chunk;
            }
            s->pCurrentECS = chunk;
        }
        if (run.foreign) {
            JPGLOG(1, "[%s:%d] %s Error!!Damaged Jpeg data\n");
        }
        if (IsRestart(run.marker)) {
            pos = run.next + 2;
            continue;
        }
        if (run.marker < 0 || dropped) {
            JPGLOG(1, "[%s:%d] %s Error!!Damaged Jpeg data\n"); // no EOI, or more intervals than MCUs
        }
        p->pos = run.next;
        return JPGMsg_Ok;
    }
}

// The most chunks the frame can use: one per restart interval, or, without
// one, one per MCU (a chunk that ends inside the scan hands over to the
// next). A height still to come from DNL leaves only the absolute limit. An
// image with more restart intervals than the limit is refused.
long ChunkLimit(const JPGCodecState* s, long* limit) {
    *limit = JPG_MAX_ECS_CHUNKS;
    if (s->nWidth < 1 || s->nHeight < 1) {
        return JPGMsg_Ok;
    }
    int maxH = 1;
    int maxV = 1;
    LargestFactors(s, &maxH, &maxV);
    if (s->nComponents == 1) {
        maxH = 1;
        maxV = 1;
    }
    const long long mcus = static_cast<long long>((s->nWidth + 8 * maxH - 1) / (8 * maxH)) *
                           ((s->nHeight + 8 * maxV - 1) / (8 * maxV));
    const long long wanted =
        s->nStripMCUCount > 0 ? (mcus + s->nStripMCUCount - 1) / s->nStripMCUCount : mcus;
    if (s->nStripMCUCount > 0 && wanted > JPG_MAX_ECS_CHUNKS) {
        return Unsupported();
    }
    *limit = static_cast<long>(std::min<long long>(wanted, JPG_MAX_ECS_CHUNKS));
    return JPGMsg_Ok;
}

long ReadSOS(JPGParse* p) {
    JPGCodecState* s = p->s;
    if (s->nSOFMarker != 0xC0) {
        if (p->infoOnly && p->libJpegUsable) {
            // Only the frame is wanted: look for the EOI among the last bytes,
            // never behind the current position.
            if (p->size >= 8) {
                p->pos = std::max(p->pos, p->size - 8);
            }
            return JPGMsg_Ok;
        }
        return OnlyBaseline();
    }
    unsigned long payload = 0;
    unsigned long end = 0;
    if (!Segment(p, &payload, &end)) {
        return DamagedData();
    }
    if (s->pFirstECS != nullptr) {
        return Unsupported(); // a second scan
    }
    const u8* f = p->data + payload;
    const unsigned long n = end - payload;
    if (n < 1) {
        return DamagedHeader();
    }
    const int ns = f[0];
    if (ns != s->nComponents) {
        return Unsupported();
    }
    if (n < 1 + 2UL * static_cast<unsigned long>(ns) + 3) {
        return DamagedHeader();
    }
    for (int j = 0; j < ns; ++j) {
        const u8* comp = f + 1 + 2 * j;
        const int td = comp[1] >> 4;
        const int ta = comp[1] & 0x0F;
        // The scan's components must be the frame's, in frame order.
        if (comp[0] != p->frameIds[j] || td >= JPG_MAX_TABLES || ta >= JPG_MAX_TABLES) {
            return DamagedHeader();
        }
        s->byDCSel[j] = static_cast<u8>(td);
        s->byACSel[j] = static_cast<u8>(ta);
    }
    const u8* selection = f + 1 + 2 * ns; // Ss, Se, Ah and Al
    if (selection[0] != 0 || selection[1] != 63 || selection[2] != 0) {
        return Unsupported();
    }
    s->nStripCount = 0;
    s->nStripIndex = 0;
    if (end >= p->size) {
        p->pos = p->size; // no entropy-coded data
        return JPGMsg_Ok;
    }
    long maxChunks = 0;
    const long limited = ChunkLimit(s, &maxChunks);
    if (limited < JPGMsg_Ok) {
        return limited;
    }
    return CollectEntropyData(p, end, maxChunks);
}

bool SelectorsNameTables(const JPGCodecState* s) {
    for (int c = 0; c < s->nComponents; ++c) {
        if (s->byQuantSel[c] >= JPG_MAX_TABLES || s->pQuantTb[s->byQuantSel[c]] == nullptr ||
            s->byDCSel[c] >= JPG_MAX_TABLES || s->pDCTb[s->byDCSel[c]] == nullptr ||
            s->byACSel[c] >= JPG_MAX_TABLES || s->pACTb[s->byACSel[c]] == nullptr) {
            return false;
        }
    }
    return true;
}

// Whether the collected chunks can hold the frame's blocks.
bool EntropyDataHoldsFrame(const JPGCodecState* s) {
    int h[JPG_MAX_COMPONENTS] = {};
    int v[JPG_MAX_COMPONENTS] = {};
    const int components = std::min(s->nComponents, JPG_MAX_COMPONENTS);
    for (int c = 0; c < components; ++c) {
        h[c] = s->byHFactor[c];
        v[c] = s->byVFactor[c];
    }
    unsigned long long bytes = 0;
    for (const JPGECSRecord* chunk = s->pFirstECS; chunk != nullptr; chunk = chunk->pNext) {
        bytes += static_cast<unsigned long long>(std::max<i32>(chunk->nSize, 0));
    }
    return jpgEntropyDataHoldsBlocks(bytes, jpgFrameLeastBlocks(s->nWidth, s->nHeight, components, h, v),
                                     JPG_LEAST_BITS_SEQUENTIAL_BLOCK);
}

long FinalChecks(JPGParse* p) {
    JPGCodecState* s = p->s;
    if (s->nComponents < 1 || s->nPrecision < 8 || s->nWidth < 1 || s->nHeight < 1) {
        return DamagedHeader();
    }
    // A one-component scan is not interleaved: its MCU is one block, whatever
    // the frame's factors say.
    if (s->nComponents == 1) {
        s->byHFactor[0] = 1;
        s->byVFactor[0] = 1;
    }
    int maxH = 1;
    int maxV = 1;
    LargestFactors(s, &maxH, &maxV);
    s->nMCUWidth = 8 * maxH;
    s->nMCUHeight = 8 * maxV;
    if (p->libJpegUsable && p->infoOnly) {
        return p->pending;
    }
    if (s->pFirstECS == nullptr || s->nStripCount < 1 || (s->nStripCount == 1 && s->pFirstECS->nSize == 0)) {
        JPGLOG(1, "[%s:%d] %s Error!!Damaged Jpeg header data. No ECS data. MSGOut: %d\n",
               static_cast<int>(JPGMsg_DamagedHeader));
        return JPGMsg_DamagedHeader;
    }
    if (p->infoOnly) {
        return p->pending;
    }
    if (!EntropyDataHoldsFrame(s)) {
        JPGLOG(1, "[%s:%d] %s Error!!Damaged Jpeg data. Too little ECS data for the frame. MSGOut: %d\n",
               static_cast<int>(JPGMsg_DamagedHeader));
        return JPGMsg_DamagedHeader;
    }
    for (int c = 0; c < s->nComponents; ++c) {
        s->byHStep[c] = static_cast<i8>(maxH / s->byHFactor[c]);
        s->byVStep[c] = static_cast<i8>(maxV / s->byVFactor[c]);
    }
    if (!SelectorsNameTables(s)) {
        return DamagedHeader();
    }
    const long built = jpgBuildCodecTables(s, 0, 12);
    if (built < JPGMsg_Ok) {
        return built;
    }
    s->pZeroPosTb = static_cast<u8*>(jpgAllocateRetry(nullptr, 256));
    if (s->pZeroPosTb == nullptr) {
        return NoMemory(256);
    }
    std::memset(s->pZeroPosTb, 0, 256);
    jpgBuildZeroPositionTable(0, s->pZeroPosTb);
    s->pCurrentECS = s->pFirstECS;
    return p->pending;
}

// Markers followed by a segment with a length that the parse reads or skips.
bool HasSegment(int code) {
    return (code >= 0xC0 && code <= 0xC4) || code == 0xDB || code == kDNL || code == 0xDD ||
           (code >= 0xE0 && code <= 0xEF) || code == 0xFE;
}

long ReadSegment(JPGParse* p, int code, unsigned long payload, unsigned long end) {
    const bool tablesSkipped = p->infoOnly && p->libJpegUsable;
    switch (code) {
    case 0xC4:
        return tablesSkipped ? JPGMsg_Ok : ReadDHT(p, payload, end);
    case 0xDB:
        return tablesSkipped ? JPGMsg_Ok : ReadDQT(p, payload, end);
    case kDNL:
        return ReadWordSegment(p, payload, end, &p->s->nHeight);
    case 0xDD:
        return ReadWordSegment(p, payload, end, &p->s->nStripMCUCount);
    case 0xE0:
        return ReadAPP0(p, payload, end);
    case 0xE1:
        return ReadAPP1(p, payload, end);
    case 0xEE:
        return ReadAPP14(p, payload, end);
    default:
        if (code >= 0xC0 && code <= 0xC3) {
            return ReadSOF(p, code, payload, end);
        }
        // Other APPn segments and comments (which may hold any bytes, FF
        // pairs included) are skipped whole.
        return JPGMsg_Ok;
    }
}

long ParseMarkers(JPGParse* p) {
    while (p->pos < p->size) {
        const int code = ScanMarker(p->data, p->size, &p->pos);
        if (code < 0) {
            return DamagedData();
        }
        long r = JPGMsg_Ok;
        if (HasSegment(code)) {
            unsigned long payload = 0;
            unsigned long end = 0;
            if (!Segment(p, &payload, &end)) {
                return DamagedData();
            }
            r = ReadSegment(p, code, payload, end);
            p->pos = end;
        } else if (code == kSOS) {
            r = ReadSOS(p);
        } else if (code == kEOI) {
            p->pending = JPGMsg_Ok;
            return FinalChecks(p);
        } else if ((code >= 0xC5 && code <= 0xCF && code != 0xC8 && code != 0xCC)) {
            return Unsupported(); // hierarchical and arithmetic-coded processes
        }
        // Everything else (SOI, restart markers outside the scan's data,
        // reserved codes) needs no action.
        if (r < JPGMsg_Ok) {
            return r;
        }
    }
    return FinalChecks(p);
}

} // namespace

long long jpgFrameLeastBlocks(long lWidth, long lHeight, int nComponents, const int* pnHFactor,
                              const int* pnVFactor) {
    if (lWidth < 1 || lHeight < 1 || nComponents < 1 || nComponents > JPG_MAX_COMPONENTS) {
        return 0;
    }
    long long maxH = 1;
    long long maxV = 1;
    for (int c = 0; c < nComponents; ++c) {
        maxH = std::max<long long>(maxH, pnHFactor[c]);
        maxV = std::max<long long>(maxV, pnVFactor[c]);
    }
    long long blocks = 0;
    for (int c = 0; c < nComponents; ++c) {
        const long long h = std::max(pnHFactor[c], 1);
        const long long v = std::max(pnVFactor[c], 1);
        const long long samplesWide = (lWidth * h + maxH - 1) / maxH;
        const long long samplesHigh = (lHeight * v + maxV - 1) / maxV;
        blocks += ((samplesWide + 7) / 8) * ((samplesHigh + 7) / 8);
    }
    return blocks;
}

unsigned long jpgEntropyBytesToEOI(const u8* pData, unsigned long ulSize, unsigned long ulPos) {
    unsigned long at = ulPos;
    while (at < ulSize) {
        const u8* hit = static_cast<const u8*>(std::memchr(pData + at, 0xFF, ulSize - at));
        if (hit == nullptr) {
            break;
        }
        const unsigned long ff = static_cast<unsigned long>(hit - pData);
        if (ff + 1 < ulSize && pData[ff + 1] == kEOI) {
            return ff - ulPos;
        }
        at = ff + 1;
    }
    return ulSize > ulPos ? ulSize - ulPos : 0;
}

bool jpgEntropyDataHoldsBlocks(unsigned long long ullBytes, long long llBlocks, int nBitsPerBlock) {
    if (llBlocks <= 0) {
        return true;
    }
    // Blocks stay below 2^40 (65535 x 65535 samples of 4 components) and the
    // bytes below 2^32, so neither product overflows.
    return ullBytes * 8 >= static_cast<unsigned long long>(llBlocks) * static_cast<unsigned>(nBitsPerBlock);
}

long jpgReadJFIFInfo(JPGCodecState* pState, const u8* pData, unsigned long ulSize, long lDoReadInfoOnly) {
    JPGLOG(4, "[%s:%d] %s In\n");
    jpgSelectStreamReaders();
    long result;
    if (pState == nullptr || pData == nullptr || ulSize == 0) {
        JPGLOG(1, "[%s:%d] %s Error!!MSGOut: %d\n", static_cast<int>(JPGMsg_BadArgument));
        result = JPGMsg_BadArgument;
    } else if (ulSize > JPG_MAX_JPEG_SIZE) {
        result = Unsupported();
    } else {
        JPGParse p{};
        p.s = pState;
        p.data = pData;
        p.size = ulSize;
        p.infoOnly = lDoReadInfoOnly != 0;
        p.libJpegUsable = jpgDoRunLibJPEG(0) == 1;
        p.pending = JPGMsg_Ok;
        result = ParseMarkers(&p);
    }
    JPGLOG(4, "[%s:%d] %s MSGOut: %d\n", static_cast<int>(result));
    return result;
}

bool jpgCheckDecoderState(const JPGCodecState* pState) {
    const JPGCodecState* s = pState;
    if (s == nullptr || s->pZeroPosTb == nullptr || (s->nComponents != 1 && s->nComponents != 3) ||
        s->nPrecision != 8 || s->nWidth < 1 || s->nWidth > 65535 || s->nHeight < 1 || s->nHeight > 65535) {
        return false;
    }
    int maxH = 1;
    int maxV = 1;
    for (int c = 0; c < s->nComponents; ++c) {
        if (s->byHFactor[c] < 1 || s->byHFactor[c] > 2 || s->byVFactor[c] < 1 || s->byVFactor[c] > 2) {
            return false;
        }
    }
    LargestFactors(s, &maxH, &maxV);
    if (s->nMCUWidth != 8 * maxH || s->nMCUHeight != 8 * maxV) {
        return false;
    }
    for (int c = 0; c < s->nComponents; ++c) {
        if (s->byHFactor[c] * s->byHStep[c] != maxH || s->byVFactor[c] * s->byVStep[c] != maxV) {
            return false;
        }
    }
    return SelectorsNameTables(s);
}

// ---- MCU decoding -------------------------------------------------------------------------

namespace {

// The bit reader of one chunk: the 32-bit window at the position, and the
// consumption of bits. A window is taken only while the byte position lies
// inside the data, so it reads at most 4 bytes past the data (the slack).
struct JPGBits {
    const u8* data;
    i32 size;
    i32* bytePos;
    i32* bitPos;

    bool AtEnd() const { return *bytePos >= size; }
    u32 Window() const { return StreamWindow(data + *bytePos, *bitPos); }
    void Consume(int n) {
        const i32 bits = *bitPos + n;
        *bytePos += bits >> 3;
        *bitPos = bits & 7;
    }
};

long DamagedEntropy(const char* function) {
    // The function field names the decoding step.
    if (nDebugLevel.load(std::memory_order_relaxed) != 0) {
        MDBG(static_cast<long>(1u | JPG_DBG_MARK), "", "",
             "[%s:%d] %s Error!!Damaged Jpeg data. MSGOut: %d\n", __FILE_NAME__, __LINE__, function,
             static_cast<int>(JPGMsg_DamagedData));
    }
    return JPGMsg_DamagedData;
}

// Index of the code at the top of the window, or -1. Codes of up to 8 bits
// are one look-up; longer ones are searched among the codes that begin with
// as many one-bits as the window (the leading-ones table narrows the range),
// or, for DC, among all long codes.
inline int LookUpCode(const JPGHuffTable* t, u32 window, const u8* zeroPos, bool byLeadingOnes) {
    const unsigned top = window >> 24;
    const int shortIndex = t->byLookup[top];
    if (shortIndex != 255) {
        return shortIndex;
    }
    int first = t->nShortCodes;
    int last = t->nCodeCount;
    if (byLeadingOnes) {
        int ones = zeroPos[top];
        if (ones == 255) {
            ones = 8;
            for (u32 bit = 1u << 23; bit != 0 && (window & bit) != 0; bit >>= 1) {
                ++ones;
            }
        }
        if (ones >= 16) {
            return -1;
        }
        first = std::max<int>(first, t->wFirstByOnes[ones]);
        last = std::min<int>(last, t->wFirstByOnes[ones + 1]);
    }
    for (int i = first; i < last; ++i) {
        const int length = t->byCodeSize[i];
        if (length > 8 && (window >> (32 - length)) == t->wCode[i]) {
            return i;
        }
    }
    return -1;
}

// The signed value of s magnitude bits v.
inline i32 Extend(u32 v, int s) {
    return (v >> (s - 1)) != 0 ? static_cast<i32>(v) : static_cast<i32>(v) - ((1 << s) - 1);
}

long jpgDecodingDCFirst(JPGBits* bits, const JPGHuffTable* dc, i32* pred, i32* coef) {
    if (bits->AtEnd()) {
        return DamagedEntropy(__func__);
    }
    const int index = LookUpCode(dc, bits->Window(), nullptr, false);
    if (index < 0) {
        return DamagedEntropy(__func__);
    }
    bits->Consume(dc->byCodeSize[index]);
    const int s = dc->byHuffVal[index];
    if (s > 11) {
        return DamagedEntropy(__func__);
    }
    i32 diff = 0;
    if (s != 0) {
        diff = Extend(bits->Window() >> (32 - s), s);
        bits->Consume(s);
    }
    // Coefficients are 16-bit; the predictor wraps with them and never
    // overflows, however many blocks a stream has.
    *pred = static_cast<std::int16_t>(*pred + diff);
    coef[0] = *pred;
    return JPGMsg_Ok;
}

long jpgDecodingHuff(JPGBits* bits, const JPGHuffTable* ac, const u8* zeroPos, i32* coef) {
    int k = 1;
    while (k < 64) {
        if (bits->AtEnd()) {
            break; // the rest of the block stays 0
        }
        const u32 window = bits->Window();
        const int index = LookUpCode(ac, window, zeroPos, true);
        if (index < 0) {
            return DamagedEntropy(__func__);
        }
        const int length = ac->byCodeSize[index];
        bits->Consume(length);
        const int rs = ac->byHuffVal[index];
        if (rs == 0x00) {
            break; // end of block
        }
        if (rs == 0xF0) {
            if (k + 16 > 64) {
                return DamagedEntropy(__func__);
            }
            k += 16;
            continue;
        }
        const int r = rs >> 4;
        const int s = rs & 0x0F;
        if (k + r > 63) {
            return DamagedEntropy(__func__);
        }
        i32 v = 0;
        if (s != 0) {
            v = Extend((window << length) >> (32 - s), s);
            bits->Consume(s);
        }
        coef[pZz2Org[k + r]] = v;
        k += r + 1;
    }
    return JPGMsg_Ok;
}

} // namespace

long jpgDecodeBlock(const JPGECSRecord* pChunk, i32* pnBytePos, i32* pnBitPos, const JPGHuffTable* pDC,
                    const JPGHuffTable* pAC, const u8* pZeroPosTb, i32* pnDCPred, i32* pnCoef) {
    std::memset(pnCoef, 0, 64 * sizeof(i32));
    JPGBits bits{pChunk->pData, pChunk->nSize, pnBytePos, pnBitPos};
    const long r = jpgDecodingDCFirst(&bits, pDC, pnDCPred, pnCoef);
    if (r < JPGMsg_Ok) {
        return r;
    }
    return jpgDecodingHuff(&bits, pAC, pZeroPosTb, pnCoef);
}

namespace {

using i64 = std::int64_t;

// One 8-point pass of the AAN fast IDCT on d[0], d[step], ..., d[7 step];
// the constants are sqrt(2), 1.847759, 2.613126 and 1.082392 with 8
// fraction bits. The arithmetic is wide enough for any 16-bit coefficient
// times any 8-bit table's multiplier; within the range of real images it
// gives exactly the 32-bit results.
inline void Butterfly(const i64* d, i64 step, i64* out, i64 outStep) {
    const i64 t10 = d[0] + d[4 * step];
    const i64 t11 = d[0] - d[4 * step];
    const i64 t13 = d[2 * step] + d[6 * step];
    const i64 t12 = (((d[2 * step] - d[6 * step]) * 362) >> 8) - t13;
    const i64 e0 = t10 + t13;
    const i64 e3 = t10 - t13;
    const i64 e1 = t11 + t12;
    const i64 e2 = t11 - t12;

    const i64 z13 = d[5 * step] + d[3 * step];
    const i64 z10 = d[5 * step] - d[3 * step];
    const i64 z11 = d[1 * step] + d[7 * step];
    const i64 z12 = d[1 * step] - d[7 * step];
    const i64 o7 = z11 + z13;
    const i64 z5 = ((z10 + z12) * 473) >> 8;
    const i64 o6 = ((z10 * -669) >> 8) + z5 - o7;
    const i64 o5 = (((z11 - z13) * 362) >> 8) - o6;
    const i64 o4 = ((z12 * 277) >> 8) - z5 + o5;

    out[0] = e0 + o7;
    out[1 * outStep] = e1 + o6;
    out[2 * outStep] = e2 + o5;
    out[3 * outStep] = e3 - o4;
    out[4 * outStep] = e3 + o4;
    out[5 * outStep] = e2 - o5;
    out[6 * outStep] = e1 - o6;
    out[7 * outStep] = e0 - o7;
}

inline u8 Sample(i64 v) {
    const i64 level = (v >> 5) + 128;
    return static_cast<u8>(level < 0 ? 0 : (level > 255 ? 255 : level));
}

} // namespace

void jpgInverseDCT(const i32* pnCoef, const i32* pnScaled, u8* pbySamples) {
    i64 work[64];
    i64 column[8];
    for (int j = 0; j < 8; ++j) {
        bool acZero = true;
        for (int k = 1; k < 8 && acZero; ++k) {
            acZero = pnCoef[8 * k + j] == 0;
        }
        if (acZero) {
            const i64 dc = static_cast<i64>(pnCoef[j]) * pnScaled[j];
            for (int k = 0; k < 8; ++k) {
                work[8 * k + j] = dc;
            }
            continue;
        }
        for (int k = 0; k < 8; ++k) {
            column[k] = static_cast<i64>(pnCoef[8 * k + j]) * pnScaled[8 * k + j];
        }
        Butterfly(column, 1, work + j, 8);
    }
    for (int i = 0; i < 8; ++i) {
        const i64* row = work + 8 * i;
        u8* out = pbySamples + 8 * i;
        bool acZero = true;
        for (int k = 1; k < 8 && acZero; ++k) {
            acZero = row[k] == 0;
        }
        if (acZero) {
            std::memset(out, Sample(row[0]), 8);
            continue;
        }
        i64 result[8];
        Butterfly(row, 1, result, 1);
        for (int k = 0; k < 8; ++k) {
            out[k] = Sample(result[k]);
        }
    }
}

long jpgDecodeMCU(JPGECSRecord* pChunk, i32* pnBytePos, i32* pnBitPos, JPGCodecState* pState, u8* pOut,
                  long lStride, long lMCUWidth, long lMCUHeight, i32* pnDCPred) {
    const JPGCodecState* s = pState;
    const int nf = s->nComponents;
    i32 coef[64];
    u8 samples[64];
    for (int c = 0; c < nf; ++c) {
        const int h = s->byHFactor[c];
        const int v = s->byVFactor[c];
        const int hStep = s->byHStep[c];
        const int vStep = s->byVStep[c];
        if (8L * h * hStep > lMCUWidth || 8L * v * vStep > lMCUHeight) {
            return JPGMsg_BadArgument;
        }
        const i32* scaled = s->pQuantTb[s->byQuantSel[c]]->nScaled;
        const JPGHuffTable* dc = s->pDCTb[s->byDCSel[c]];
        const JPGHuffTable* ac = s->pACTb[s->byACSel[c]];
        for (int b = 0; b < h * v; ++b) {
            const long r =
                jpgDecodeBlock(pChunk, pnBytePos, pnBitPos, dc, ac, s->pZeroPosTb, &pnDCPred[c], coef);
            if (r < JPGMsg_Ok) {
                return r;
            }
            jpgInverseDCT(coef, scaled, samples);
            const long x0 = 8L * (b % h) * hStep;
            const long y0 = 8L * (b / h) * vStep;
            for (int row = 0; row < 8; ++row) {
                u8* line = pOut + (y0 + static_cast<long>(row) * vStep) * lStride + x0 * nf + c;
                const u8* in = samples + 8 * row;
                if (hStep == 1) {
                    for (int i = 0; i < 8; ++i) {
                        line[i * nf] = in[i];
                    }
                } else {
                    for (int i = 0; i < 8; ++i) {
                        line[2 * i * nf] = in[i];
                        line[(2 * i + 1) * nf] = in[i];
                    }
                }
                for (int rep = 1; rep < vStep; ++rep) {
                    u8* copy = line + rep * lStride;
                    for (int i = 0; i < 8 * hStep; ++i) {
                        copy[i * nf] = line[i * nf];
                    }
                }
            }
        }
    }
    return JPGMsg_Ok;
}

// ---- Band decoding ------------------------------------------------------------------------

namespace {

long MCUsPerRow(const JPGCodecState* s) {
    return (s->nWidth + s->nMCUWidth - 1) / s->nMCUWidth;
}

} // namespace

long jpgNextBandLine(const JPGCodecState* pState) {
    const JPGCodecState* s = pState;
    const JPGECSRecord* cursor = s->pCurrentECS;
    if (cursor == nullptr) {
        return -1;
    }
    long long decoded = 0;
    if (s->nStripMCUCount > 0) {
        decoded = static_cast<long long>(s->nStripIndex) * s->nStripMCUCount + cursor->nMCUCount;
    } else {
        for (const JPGECSRecord* c = s->pFirstECS; c != nullptr; c = c->pNext) {
            decoded += c->nMCUCount;
            if (c == cursor) {
                break;
            }
        }
    }
    const long perRow = MCUsPerRow(s);
    if (decoded % perRow != 0) {
        return -1;
    }
    return static_cast<long>(decoded / perRow) * s->nMCUHeight;
}

long jpgDecodeBandMCUs(JPGCodecState* pState, u8* pBuffer, long lPosY, long lEndY, long lBytesPerLine) {
    JPGCodecState* s = pState;
    const long nf = s->nComponents;
    const long mcuW = s->nMCUWidth;
    const long mcuH = s->nMCUHeight;
    const long perRow = MCUsPerRow(s);
    const long interval = s->nStripMCUCount > 0 ? s->nStripMCUCount : 0;
    // An MCU cut by the right edge or the band's end: at most 16 x 16 pixels
    // of 3 bytes.
    u8 side[16 * 16 * 3];
    const long sideStride = mcuW * nf;
    if (s->pCurrentECS == nullptr || lPosY < 0 || lPosY % mcuH != 0 || lEndY > s->nHeight) {
        return JPGMsg_BadArgument;
    }
    for (long y = (lPosY / mcuH) * mcuH; y < lEndY; y += mcuH) {
        const long yEnd = std::min(y + mcuH, lEndY);
        for (long m = 0; m < perRow; ++m) {
            const long x = m * mcuW;
            JPGECSRecord* chunk = s->pCurrentECS;
            // With a restart interval every chunk holds that many MCUs; a
            // missing chunk (a missing restart marker) is damaged data.
            while (interval > 0 && chunk->nMCUCount >= interval) {
                if (chunk->pNext == nullptr) {
                    JPGLOG(1, "[%s:%d] %s Error!!Damaged Jpeg data. MSGOut: %d\n",
                           static_cast<int>(JPGMsg_DamagedData));
                    return JPGMsg_DamagedData;
                }
                chunk = chunk->pNext;
                ++s->nStripIndex;
                s->pCurrentECS = chunk;
            }
            const bool direct = x + mcuW <= s->nWidth && y + mcuH <= lEndY;
            u8* target = direct ? pBuffer + (y - lPosY) * lBytesPerLine + x * nf : side;
            const long stride = direct ? lBytesPerLine : sideStride;
            for (;;) {
                const long r = jpgDecodeMCU(chunk, &chunk->nBytePos, &chunk->nBitPos, s, target, stride, mcuW,
                                            mcuH, chunk->nDCPred);
                if (r >= JPGMsg_Ok) {
                    break;
                }
                // Without a restart interval a chunk that ran out of data
                // continues in the next one; the MCU is decoded again there.
                if (interval == 0 && chunk->nBytePos >= chunk->nSize && chunk->pNext != nullptr) {
                    chunk = chunk->pNext;
                    ++s->nStripIndex;
                    s->pCurrentECS = chunk;
                    continue;
                }
                return r;
            }
            ++chunk->nMCUCount;
            if (!direct) {
                const long xEnd = std::min(x + mcuW, static_cast<long>(s->nWidth));
                for (long line = y; line < yEnd; ++line) {
                    std::memcpy(pBuffer + (line - lPosY) * lBytesPerLine + x * nf,
                                side + (line - y) * sideStride, static_cast<size_t>((xEnd - x) * nf));
                }
            }
        }
    }
    return JPGMsg_Ok;
}

// ---- Colour conversion --------------------------------------------------------------------

namespace {

// (i - 128) x factor for i = 0..255, factors in 12-bit fixed point: the
// integer part of 4096 f + 0.5 for Cr to R (1.402), Cb to G (-0.34414), Cr to
// G (-0.71414) and Cb to B (1.772). Constant data, so two threads that
// convert their first bands at once read complete tables.
constexpr std::array<i32, 256> Products(i32 factor) {
    std::array<i32, 256> t{};
    for (int i = 0; i < 256; ++i) {
        t[static_cast<size_t>(i)] = (i - 128) * factor;
    }
    return t;
}
constexpr std::array<i32, 256> kCrToR = Products(5743);
constexpr std::array<i32, 256> kCbToG = Products(-1409);
constexpr std::array<i32, 256> kCrToG = Products(-2924);
constexpr std::array<i32, 256> kCbToB = Products(7258);
constexpr long kFractionBits = 12;

inline u8 Clamp(i32 v) {
    return static_cast<u8>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

void CopyLines(const u8* src, u8* dst, long lines, long srcStride, long dstStride) {
    if (src == dst || lines < 1) {
        return;
    }
    const long bytes = std::min(srcStride, dstStride);
    for (long y = 0; y < lines; ++y) {
        std::memmove(dst + y * dstStride, src + y * srcStride, static_cast<size_t>(bytes));
    }
}

// Byte offsets of red, green and blue in an output pixel, and of the
// fourth byte (the one that holds no colour) of a 4-byte pixel.
struct JPGPixelOffsets {
    unsigned r, g, b, x;
};

// Converts (or, without a transform, only reorders) 3-sample pixels into
// Bytes-byte pixels. In place, 4-byte pixels grow: they are converted from
// the last one backwards, so that no sample is overwritten before it is
// read; each pixel's samples are read before its results are written.
template <bool Transform, int Bytes>
void ConvertPixels(const u8* src, u8* dst, long width, long lines, long srcStride, long dstStride,
                   const JPGPixelOffsets& o) {
    auto convert = [&o](const u8* in, u8* out) {
        const int c0 = in[0];
        const int c1 = in[1];
        const int c2 = in[2];
        u8 r = static_cast<u8>(c0);
        u8 g = static_cast<u8>(c1);
        u8 b = static_cast<u8>(c2);
        if constexpr (Transform) {
            r = Clamp(c0 + (kCrToR[static_cast<size_t>(c2)] >> kFractionBits));
            g = Clamp(c0 +
                      ((kCbToG[static_cast<size_t>(c1)] + kCrToG[static_cast<size_t>(c2)]) >> kFractionBits));
            b = Clamp(c0 + (kCbToB[static_cast<size_t>(c1)] >> kFractionBits));
        }
        if constexpr (Bytes == 4) {
            out[o.x] = 0;
        }
        out[o.r] = r;
        out[o.g] = g;
        out[o.b] = b;
    };
    if (Bytes == 4 && src == dst) {
        for (long y = lines - 1; y >= 0; --y) {
            for (long x = width - 1; x >= 0; --x) {
                convert(src + y * srcStride + 3 * x, dst + y * dstStride + 4 * x);
            }
        }
        return;
    }
    for (long y = 0; y < lines; ++y) {
        const u8* in = src + y * srcStride;
        u8* out = dst + y * dstStride;
        for (long x = 0; x < width; ++x) {
            convert(in + 3 * x, out + Bytes * x);
        }
    }
}

} // namespace

long jpgConvertYCbCrToRGB(long noTransform, const u8* src, u8* dst, long precision, long srcComponents,
                          long dstBytesPerPixel, long channelSeq, long width, long lines, long srcStride,
                          long width2, long lines2, long dstStride, long fractionBits) {
    JPGLOG(4, "[%s:%d] %s In\n");
    if (src == nullptr || dst == nullptr) {
        JPGLOG(1, "[%s:%d] %s Error (!pSrc || !pDst)!!MSGOut: %d\n", static_cast<int>(JPGMsg_BadArgument));
        return JPGMsg_BadArgument;
    }
    long result = JPGMsg_Ok;
    unsigned offsets[4] = {0, 1, 2, 3};
    const long bytes = dstBytesPerPixel;
    if (srcComponents == 1) {
        if (bytes != 1) {
            result = JPGMsg_Unsupported;
        } else {
            CopyLines(src, dst, std::min(lines, lines2), srcStride, dstStride);
        }
    } else if (srcComponents != 3) {
        result = JPGMsg_Unsupported;
    } else if (noTransform != 0 && bytes == 3 && (channelSeq == 0 || channelSeq == 1)) {
        CopyLines(src, dst, std::min(lines, lines2), srcStride, dstStride);
    } else if ((bytes != 3 && bytes != 4) || precision != 8) {
        result = JPGMsg_Unsupported;
    } else if (width < 1 || lines < 1 || width2 < 1 || lines2 < 1) {
        result = JPGMsg_Ok;
    } else if (channelSeq < 0 ||
               jpgGetRGBChannelSequence(bytes, static_cast<unsigned long>(channelSeq), offsets) < JPGMsg_Ok) {
        result = JPGMsg_BadArgument;
    } else if (bytes == 3 && std::max({offsets[0], offsets[1], offsets[2]}) > 2) {
        result = JPGMsg_Unsupported; // a 4-byte layout asked for 3-byte pixels
    } else if (fractionBits != kFractionBits) {
        result = JPGMsg_BadArgument;
    } else {
        const JPGPixelOffsets o{offsets[0], offsets[1], offsets[2], 6 - offsets[0] - offsets[1] - offsets[2]};
        const bool transform = noTransform == 0;
        if (transform && bytes == 3) {
            ConvertPixels<true, 3>(src, dst, width2, lines2, srcStride, dstStride, o);
        } else if (transform) {
            ConvertPixels<true, 4>(src, dst, width2, lines2, srcStride, dstStride, o);
        } else if (bytes == 3) {
            ConvertPixels<false, 3>(src, dst, width2, lines2, srcStride, dstStride, o);
        } else {
            ConvertPixels<false, 4>(src, dst, width2, lines2, srcStride, dstStride, o);
        }
    }
    if (result < JPGMsg_Ok) {
        JPGLOG(1, "[%s:%d] %s Error!!MSGOut: %d\n", static_cast<int>(result));
    }
    JPGLOG(4, "[%s:%d] %s MSGOut: %d\n", static_cast<int>(result));
    return result;
}
