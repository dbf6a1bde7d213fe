#include "TLJFIFWriter.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include "dbg.h"

// clang-format off
const u8 ZzToOrg[64] = {
     0,  1,  8, 16,  9,  2,  3, 10, 17, 24, 32, 25, 18, 11,  4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13,  6,  7, 14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};
// clang-format on

namespace {

const char kFileName[] = "TLJFIFWriter.cpp";

#define JFIF_LOG(format, ...)                                                                                \
    DbgPrintf(1, "[%s:%d] %s " format, kFileName, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)

constexpr i64 kMiB = 1 << 20;
constexpr i64 kMaxRecordSize = std::numeric_limits<i32>::max();
constexpr i32 kMaxDimension = 65535;
constexpr int kMallocAttempts = 100;
// The end of a device strip is looked for in its last bytes only.
constexpr size_t kEOISearchTail = 256;
// The first strip's header segments are looked for in its first bytes only.
constexpr size_t kHeaderWalkLimit = 1020;
// A segment is at least its marker and length field, so the walk removes at
// most this many segments from the first strip.
constexpr size_t kMaxRemovedSegments = kHeaderWalkLimit / 4 + 1;

constexpr u8 kMarker = 0xFF;
constexpr u8 kSOI = 0xD8;
constexpr u8 kEOI = 0xD9;
constexpr u8 kRST0 = 0xD0;
constexpr u8 kSOS = 0xDA;
constexpr u8 kDRI = 0xDD;
constexpr u8 kAPP0 = 0xE0;
constexpr u8 kAPP1 = 0xE1;
constexpr u8 kAPP14 = 0xEE;
constexpr u8 kCOM = 0xFE;

// The COM segment's text, 66 bytes without a terminator.
constexpr char kBanner[] = "Joined from the JPEG strips of one page by the driver JFIF writer.";
constexpr size_t kBannerSize = sizeof kBanner - 1;
static_assert(kBannerSize == 66);

// Sampling byte of component 1 for nSampling 0 to 3.
constexpr u8 kSamplingByte[4] = {0x11, 0x21, 0x12, 0x22};

// clang-format off
// The luminance table's upper bounds of TLJFIFGetQuantTb, natural order.
const u8 kLumaUpperBound[64] = {
    48,  50,  54,  60,  68,  76,  84,  96,
    50,  54,  60,  68,  76,  84,  96, 104,
    54,  60,  68,  76,  84, 104, 104, 104,
    60,  68,  76,  84, 104, 112, 112, 112,
    68,  76,  84, 104, 120, 120, 120, 120,
    76,  84, 104, 120, 120, 120, 128, 128,
    84, 104, 104, 112, 120, 128, 128, 128,
    96, 104, 104, 112, 120, 128, 128, 128,
};
// clang-format on

int Fail(int code) {
    switch (code) {
    case kJFIFWrongParameters:
        JFIF_LOG("Error!! Wrong parameters.");
        break;
    case kJFIFNotSupported:
        JFIF_LOG("Error!! Function not support!");
        break;
    case kJFIFWrongSequence:
        JFIF_LOG("Error!! Wrong calling sequence.");
        break;
    case kJFIFLowMemory:
        JFIF_LOG("Error!! Low memory!");
        break;
    case kJFIFInvalidMCUCount:
        JFIF_LOG("Error!! Invalid MCU count number.");
        break;
    default:
        break;
    }
    return code;
}

u8* AllocateWithRetry(size_t bytes) {
    for (int attempt = 0; attempt < kMallocAttempts; ++attempt) {
        if (attempt > 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(10));
        }
        if (void* block = std::malloc(bytes); block != nullptr) {
            return static_cast<u8*>(block);
        }
    }
    return nullptr;
}

u16 ReadWord(const u8* at) {
    return static_cast<u16>((at[0] << 8) | at[1]);
}

bool StartsWithSOI(const u8* data, size_t size) {
    return size >= 4 && data[0] == kMarker && data[1] == kSOI && data[2] == kMarker;
}

bool EndsWithEOI(const u8* data, size_t size) {
    return size >= 2 && data[size - 2] == kMarker && data[size - 1] == kEOI;
}

bool IsFrameMarker(u8 marker) {
    return (marker >= 0xC0 && marker <= 0xC3) || (marker >= 0xC9 && marker <= 0xCB);
}

// Markers that stand alone, without a length field.
bool IsStandaloneMarker(u8 marker) {
    return marker == 0x01 || (marker >= kRST0 && marker <= kEOI);
}

struct Segment {
    u8 bMarker;
    size_t start; // the FF of the marker
    size_t end;   // one past the segment
};

enum class WalkStep { Next, Stop };

// Walks the segments that start in data[0, limit), from marker to marker;
// every segment must lie within data[0, size). Bytes outside segments (a
// stuffed FF 00, fill bytes, entropy-coded data) are stepped over. False
// when a segment's length is damaged or runs past the data.
template <typename Visit> bool WalkSegments(const u8* data, size_t size, size_t limit, Visit visit) {
    size_t pos = 0;
    while (pos + 1 < limit && pos + 1 < size) {
        if (data[pos] != kMarker) {
            ++pos;
            continue;
        }
        const u8 marker = data[pos + 1];
        if (marker == kMarker) {
            ++pos;
            continue;
        }
        if (marker == 0x00 || IsStandaloneMarker(marker)) {
            pos += 2;
            continue;
        }
        if (pos + 4 > size) {
            return false;
        }
        const size_t length = ReadWord(data + pos + 2);
        if (length < 2 || length > size - pos - 2) {
            return false;
        }
        const Segment segment{marker, pos, pos + 2 + length};
        if (visit(segment) == WalkStep::Stop) {
            break;
        }
        pos = segment.end;
    }
    return true;
}

struct FrameHeader {
    int nPrecision;
    int nComponents;
    int nHeight;
    int nWidth;
    u8 bSampling1; // sampling byte of component 1
};

// False when the segment is too short for the components it names.
bool ParseFrame(const u8* data, const Segment& segment, FrameHeader* frame) {
    const u8* at = data + segment.start;
    const size_t length = segment.end - segment.start - 2;
    if (length < 8 || at[9] == 0 || length < 8 + 3 * static_cast<size_t>(at[9])) {
        return false;
    }
    frame->nPrecision = at[4];
    frame->nHeight = ReadWord(at + 5);
    frame->nWidth = ReadWord(at + 7);
    frame->nComponents = at[9];
    frame->bSampling1 = at[11];
    return true;
}

// What one strip adds to the page, worked out before anything of the record
// changes.
struct StripPlan {
    const u8* pData; // the bytes that are kept start here ...
    size_t size;     // ... and end here, SOI and what follows the EOI left out
    // First strip with the device's header: the segments taken out, in order.
    size_t removed[kMaxRemovedSegments][2];
    size_t removedCount;
    size_t removedBytes;
    bool blDeviceHeader;
    bool blFrame;
    FrameHeader frame;
    size_t heightPos; // output offset of the frame height from the strip's start
    bool blDRI;
    size_t driPos; // output offset of the restart interval
    bool blAdobe;
    // Later strip: the height the page grows to.
    bool blRaiseHeight;
    i32 nNewHeight;

    size_t OutputSize() const { return size - removedBytes; }
};

// The first strip: a device JPEG loses its SOI, what follows its EOI, and
// its APP0, APP1, APP14 and COM segments (the writer puts its own in front),
// and tells the page's format; entropy-coded data are taken as they are.
int PlanFirstStrip(const u8* strip, size_t stripSize, StripPlan* plan) {
    *plan = StripPlan{};
    plan->pData = strip;
    plan->size = stripSize;
    if (!StartsWithSOI(strip, stripSize)) {
        return kJFIFSuccess;
    }
    plan->blDeviceHeader = true;
    const u8* data = strip + 2;
    size_t size = stripSize - 2;
    for (size_t i = size > kEOISearchTail ? size - kEOISearchTail : 0; i + 1 < size; ++i) {
        if (data[i] == kMarker && data[i + 1] == kEOI) {
            size = i + 2;
            break;
        }
    }
    plan->pData = data;
    plan->size = size;
    bool damaged = false;
    const bool walked = WalkSegments(data, size, kHeaderWalkLimit, [&](const Segment& segment) {
        const size_t shift = plan->removedBytes;
        switch (segment.bMarker) {
        case kSOS:
            return plan->blFrame ? WalkStep::Stop : WalkStep::Next;
        case kDRI:
            if (segment.end - segment.start < 6) {
                damaged = true;
                return WalkStep::Stop;
            }
            plan->blDRI = true;
            plan->driPos = segment.start + 4 - shift;
            return WalkStep::Next;
        case kAPP14:
            plan->blAdobe = true;
            [[fallthrough]];
        case kAPP0:
        case kAPP1:
        case kCOM:
            if (plan->removedCount == kMaxRemovedSegments) {
                damaged = true;
                return WalkStep::Stop;
            }
            plan->removed[plan->removedCount][0] = segment.start;
            plan->removed[plan->removedCount][1] = segment.end;
            ++plan->removedCount;
            plan->removedBytes += segment.end - segment.start;
            return WalkStep::Next;
        default:
            break;
        }
        if (IsFrameMarker(segment.bMarker)) {
            if (!ParseFrame(data, segment, &plan->frame)) {
                damaged = true;
                return WalkStep::Stop;
            }
            plan->blFrame = true;
            plan->heightPos = segment.start + 5 - shift;
        }
        return WalkStep::Next;
    });
    return walked && !damaged ? kJFIFSuccess : kJFIFWrongParameters;
}

// A later strip: a device JPEG keeps only its entropy-coded data; its frame
// header may make the page taller.
int PlanLaterStrip(const _JFIF* record, const u8* strip, size_t stripSize, StripPlan* plan) {
    *plan = StripPlan{};
    plan->pData = strip;
    plan->size = stripSize;
    if (!StartsWithSOI(strip, stripSize)) {
        return kJFIFSuccess;
    }
    const u8* data = strip + 2;
    size_t size = stripSize - 2;
    const size_t from = size > kEOISearchTail ? size - kEOISearchTail : 0;
    for (size_t i = size - 1; i-- > from;) {
        if (data[i] == kMarker && data[i + 1] == kEOI) {
            size = i;
            break;
        }
    }
    bool damaged = false;
    bool frameSeen = false;
    bool scanSeen = false;
    size_t skip = 0;
    i64 height = record->nHeight;
    const bool walked = WalkSegments(data, size, size, [&](const Segment& segment) {
        if (IsFrameMarker(segment.bMarker)) {
            FrameHeader frame{};
            if (!ParseFrame(data, segment, &frame)) {
                damaged = true;
                return WalkStep::Stop;
            }
            frameSeen = true;
            const i64 grown = frame.nHeight +
                              static_cast<i64>(record->nHeightStrip) * static_cast<i64>(record->in.nRSTCount);
            if (grown > height) {
                height = grown;
            }
        } else if (segment.bMarker == kSOS) {
            scanSeen = true;
            skip = segment.end;
        }
        return frameSeen && scanSeen ? WalkStep::Stop : WalkStep::Next;
    });
    if (!walked || damaged || height > kMaxDimension) {
        return kJFIFWrongParameters;
    }
    plan->pData = data + skip;
    plan->size = size - skip;
    plan->blRaiseHeight = height > record->nHeight;
    plan->nNewHeight = static_cast<i32>(height);
    return kJFIFSuccess;
}

// The first allocation is sized from the page up front: about the strip
// size times the page's share of blocks per 135000.
i64 InitialBufferSize(const _JFIF* record, int nECSDataSize) {
    if (nECSDataSize <= 0) {
        return 6 * kMiB;
    }
    i64 factor = 8;
    if (record->nWidth > 0) {
        const i64 height = record->nHeight >= 32 && record->nHeight <= kMaxDimension ? record->nHeight : 2048;
        const i64 blocks = ((static_cast<i64>(record->nWidth) + 7) / 8) * ((height + 7) / 8);
        factor = blocks / 135000 + 1;
    }
    const i64 bytes = 2 * kMiB + static_cast<i64>(nECSDataSize) * factor;
    return bytes < 4 * kMiB ? 4 * kMiB : bytes;
}

// Gives the record a buffer that holds need bytes (0 when no strip comes,
// at most kMaxRecordSize - 1): allocated when there is none, grown when the
// writer's own buffer is too small.
int EnsureBuffer(_JFIF* record, int nECSDataSize, i64 need) {
    if (record->in.pJFIFMem == nullptr && record->pJFIF == nullptr) {
        i64 bytes = InitialBufferSize(record, nECSDataSize);
        if (bytes > kMaxRecordSize) {
            bytes = kMaxRecordSize;
        }
        if (bytes <= need) {
            bytes = need + 1;
        }
        u8* buffer = AllocateWithRetry(static_cast<size_t>(bytes));
        if (buffer == nullptr) {
            return Fail(kJFIFLowMemory);
        }
        record->pJFIF = buffer;
        record->in.pJFIFMem = buffer;
        record->nJFIFSize = 0;
        record->nJFIFMemSize = static_cast<i32>(bytes);
    }
    if (need <= record->nJFIFMemSize) {
        return kJFIFSuccess;
    }
    if (record->in.pJFIFMem == nullptr) {
        JFIF_LOG("buffer of %d bytes too small for %lld", record->nJFIFMemSize, static_cast<long long>(need));
        return Fail(kJFIFWrongSequence);
    }
    const i64 more = need - record->nJFIFMemSize + kMiB;
    i64 bytes = static_cast<i64>(record->nJFIFMemSize) + (more > 2 * kMiB ? more : 2 * kMiB);
    if (bytes > kMaxRecordSize) {
        bytes = kMaxRecordSize;
    }
    u8* buffer = AllocateWithRetry(static_cast<size_t>(bytes));
    if (buffer == nullptr) {
        return Fail(kJFIFLowMemory);
    }
    std::memcpy(buffer, record->pJFIF, static_cast<size_t>(record->nJFIFSize));
    std::free(record->in.pJFIFMem);
    record->pJFIF = buffer;
    record->in.pJFIFMem = buffer;
    record->nJFIFMemSize = static_cast<i32>(bytes);
    JFIF_LOG("buffer grown to %d bytes", record->nJFIFMemSize);
    return kJFIFSuccess;
}

void CommitFirstStrip(_JFIF* record, const StripPlan& plan) {
    std::memset(record->pJFIF, 0, kJFIFHeaderReserve);
    record->nJFIFSize = kJFIFHeaderReserve;
    if (!plan.blDeviceHeader) {
        return;
    }
    record->in.nHasHeader = 1;
    if (plan.blFrame) {
        const FrameHeader& frame = plan.frame;
        record->nBitPerPixel = frame.nPrecision * frame.nComponents;
        if (record->nBitPerPixel == 8) {
            record->nSampling = 0;
        } else if (record->nBitPerPixel == 24) {
            for (int sampling = 0; sampling < 4; ++sampling) {
                if (frame.bSampling1 == kSamplingByte[sampling]) {
                    record->nSampling = sampling;
                }
            }
        }
        record->nWidth = frame.nWidth;
        record->nHeightStrip = frame.nHeight;
        if (record->nDRI == 0) {
            record->nHeight = frame.nHeight;
        }
        record->in.nHeightPos = kJFIFHeaderReserve + static_cast<i32>(plan.heightPos);
    }
    if (plan.blDRI) {
        record->in.nDRINumPos = kJFIFHeaderReserve + static_cast<i32>(plan.driPos);
    }
    if (plan.blAdobe) {
        record->nEncoderColorTransform = 1;
    }
}

// Steps 10 and 11 of every strip: the EOI ending the collected data becomes
// the restart marker that joins them to this strip, or goes; the strip goes
// to the end and the data end with an EOI again.
void AppendStrip(_JFIF* record, const StripPlan& plan) {
    u8* buffer = record->pJFIF;
    i32 size = record->nJFIFSize;
    if (size >= 3 && EndsWithEOI(buffer, static_cast<size_t>(size))) {
        if (record->in.nRSTCount > 0 && record->nDRI != 0) {
            buffer[size - 1] = static_cast<u8>(kRST0 + ((record->in.nRSTCount - 1) & 7));
        } else {
            size -= 2;
        }
    }
    u8* out = buffer + size;
    size_t from = 0;
    for (size_t r = 0; r < plan.removedCount; ++r) {
        const size_t length = plan.removed[r][0] - from;
        std::memcpy(out, plan.pData + from, length);
        out += length;
        from = plan.removed[r][1];
    }
    std::memcpy(out, plan.pData + from, plan.size - from);
    out += plan.size - from;
    if (!EndsWithEOI(out - plan.OutputSize(), plan.OutputSize())) {
        *out++ = kMarker;
        *out++ = kEOI;
    }
    record->nJFIFSize = static_cast<i32>(out - buffer);
    if (record->nDRI != 0) {
        ++record->in.nRSTCount;
    }
}

// The restart interval the header carries: from the strip height when
// there is one. A positive interval the caller gave is kept when the strip
// height gives none (the failure becomes *result); a negative one cannot be
// written and ends the call.
bool ResolveDRI(const _JFIF* record, i32* dri, int* result) {
    if (*dri == 0) {
        return true;
    }
    if (record->nHeightStrip > 0) {
        int computed = 0;
        const int code = TLJFIFGetDRI(record->nSampling, record->nBitPerPixel, record->nWidth,
                                      record->nHeightStrip, &computed);
        if (code == kJFIFSuccess && computed > 0) {
            *dri = computed;
            return true;
        }
        if (code != kJFIFSuccess) {
            *result = code;
            return *dri > 0;
        }
    }
    if (*dri < 0) {
        JFIF_LOG("no restart interval for nDRI=%d", *dri);
        *result = Fail(kJFIFWrongParameters);
        return false;
    }
    return true;
}

size_t PutWord(u8* out, u16 value) {
    PutWordBuffer(value, out);
    return 2;
}

size_t PutSOI(u8* out) {
    out[0] = kMarker;
    out[1] = kSOI;
    return 2;
}

size_t PutApplicationSegment(u8* out, const _JFIF* record) {
    if (record->nEncoderColorTransform == 1) {
        static const u8 adobe[16] = {0xFF, 0xEE, 0x00, 0x0E, 'A', 'd', 'o', 'b', 'e', 0, 0, 0, 0, 0, 0, 0};
        std::memcpy(out, adobe, sizeof adobe);
        return sizeof adobe;
    }
    static const u8 jfif[] = {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x00, 0x01};
    size_t at = sizeof jfif;
    std::memcpy(out, jfif, at);
    at += PutWord(out + at, static_cast<u16>(record->nResolutionX));
    at += PutWord(out + at, static_cast<u16>(record->nResolutionY));
    out[at++] = 0; // no thumbnail
    out[at++] = 0;
    return at;
}

size_t PutComment(u8* out) {
    out[0] = kMarker;
    out[1] = kCOM;
    PutWordBuffer(static_cast<u16>(kBannerSize + 2), out + 2);
    std::memcpy(out + 4, kBanner, kBannerSize);
    return 4 + kBannerSize;
}

size_t PutQuantTable(u8* out, u8 id, const u8* table, bool zigzagSorted) {
    static const u8 head[4] = {0xFF, 0xDB, 0x00, 0x43};
    std::memcpy(out, head, sizeof head);
    out[4] = id;
    for (size_t k = 0; k < 64; ++k) {
        out[5 + k] = zigzagSorted ? table[k] : table[ZzToOrg[k]];
    }
    return 5 + 64;
}

size_t PutFrame(u8* out, const _JFIF* record, bool colour) {
    static const u8 grey[13] = {0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x55, 0xAA, 0xAA, 0x55, 0x01, 0x01, 0x11, 0x00};
    static const u8 colour444[19] = {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x55, 0xAA, 0xAA, 0x55, 0x03,
                                     0x01, 0x11, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01};
    size_t size = colour ? sizeof colour444 : sizeof grey;
    std::memcpy(out, colour ? colour444 : grey, size);
    if (colour) {
        out[11] = kSamplingByte[record->nSampling];
    }
    PutWordBuffer(static_cast<u16>(record->nHeight), out + 5);
    PutWordBuffer(static_cast<u16>(record->nWidth), out + 7);
    return size;
}

size_t PutHuffmanSegment(u8* out, u8 classId, const u8* counts, const u8* values, u32 valueCount) {
    out[0] = kMarker;
    out[1] = 0xC4;
    PutWordBuffer(static_cast<u16>(2 + 1 + kHuffmanCountSize + valueCount), out + 2);
    out[4] = classId;
    std::memcpy(out + 5, counts, kHuffmanCountSize);
    std::memcpy(out + 5 + kHuffmanCountSize, values, valueCount);
    return 5 + kHuffmanCountSize + valueCount;
}

// The four example Huffman tables; grey images use the two luminance ones.
size_t PutHuffmanTables(u8* out, bool colour) {
    size_t at = PutHuffmanSegment(out, 0x00, bDHT_Y_DC_L, bDHT_Y_DC_V, kHuffmanDcValueCount);
    at += PutHuffmanSegment(out + at, 0x10, bDHT_Y_AC_L, bDHT_Y_AC_V, kHuffmanAcValueCount);
    if (colour) {
        at += PutHuffmanSegment(out + at, 0x01, bDHT_C_DC_L, bDHT_C_DC_V, kHuffmanDcValueCount);
        at += PutHuffmanSegment(out + at, 0x11, bDHT_C_AC_L, bDHT_C_AC_V, kHuffmanAcValueCount);
    }
    return at;
}

size_t PutRestartInterval(u8* out, i32 dri) {
    static const u8 head[4] = {0xFF, kDRI, 0x00, 0x04};
    std::memcpy(out, head, sizeof head);
    PutWordBuffer(static_cast<u16>(dri), out + 4);
    return 6;
}

size_t PutScan(u8* out, bool colour) {
    static const u8 grey[10] = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00};
    static const u8 yuv[14] = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00,
                               0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};
    const size_t size = colour ? sizeof yuv : sizeof grey;
    std::memcpy(out, colour ? yuv : grey, size);
    return size;
}

// Puts the header in front of the collected data and makes the record
// describe the finished file.
void FinishFile(_JFIF* record, const u8* header, size_t headerSize, i32 dataSize) {
    u8* start = record->pJFIF + kJFIFHeaderReserve - headerSize;
    std::memcpy(start, header, headerSize);
    record->nJFIFSize = static_cast<i32>(headerSize) + dataSize;
    if (record->in.pJFIFMem != nullptr) {
        record->pJFIF = start;
    } else {
        std::memmove(record->pJFIF, start, static_cast<size_t>(record->nJFIFSize));
    }
}

// The bi-level header: the 20-byte image header of a T.82 stream, 128 lines
// a stripe; the data lose their final EOI.
void WriteBiLevelHeader(_JFIF* record) {
    u8 header[20] = {0x00, 0x00, 0x01, 0x00};
    const u32 width = static_cast<u32>(record->nWidth);
    const u32 height = static_cast<u32>(record->nHeight);
    for (int i = 0; i < 4; ++i) {
        header[4 + i] = static_cast<u8>(width >> (24 - 8 * i));
        header[8 + i] = static_cast<u8>(height >> (24 - 8 * i));
    }
    static const u8 tail[8] = {0x00, 0x00, 0x00, 0x80, 0x10, 0x00, 0x00, 0x40};
    std::memcpy(header + 12, tail, sizeof tail);
    i32 dataSize = record->nJFIFSize - kJFIFHeaderReserve;
    if (EndsWithEOI(record->pJFIF + kJFIFHeaderReserve, static_cast<size_t>(dataSize))) {
        dataSize -= 2;
    }
    FinishFile(record, header, sizeof header, dataSize);
}

// The full header, for strips that brought none: SOI, APP0 or APP14, COM,
// the quantisation tables, SOF0, the Huffman tables, DRI and SOS.
int WriteFullHeader(_JFIF* record) {
    if (record->nJFIFSize < kJFIFHeaderReserve) {
        return Fail(kJFIFWrongSequence);
    }
    if (record->nBitPerPixel == 1) {
        WriteBiLevelHeader(record);
        return kJFIFSuccess;
    }
    if (record->nBitPerPixel != 8 && record->nBitPerPixel != 24) {
        return Fail(kJFIFWrongParameters);
    }
    const bool colour = record->nBitPerPixel == 24;
    if (colour && (record->nSampling < 0 || record->nSampling > 3)) {
        return Fail(kJFIFWrongParameters);
    }
    // Colour components 2 and 3 refer to the chrominance table: a file
    // without it could not be decoded.
    if (record->pLumaTable == nullptr || (colour && record->pChromaTable == nullptr)) {
        return Fail(kJFIFWrongParameters);
    }
    int result = kJFIFSuccess;
    i32 dri = record->nDRI;
    if (!ResolveDRI(record, &dri, &result)) {
        return result;
    }
    record->nDRI = dri;
    const bool zigzag = record->nIsZigzagSorted != 0;
    u8 header[kJFIFHeaderReserve];
    size_t at = PutSOI(header);
    at += PutApplicationSegment(header + at, record);
    at += PutComment(header + at);
    at += PutQuantTable(header + at, 0, record->pLumaTable, zigzag);
    if (colour) {
        at += PutQuantTable(header + at, 1, record->pChromaTable, zigzag);
    }
    at += PutFrame(header + at, record, colour);
    at += PutHuffmanTables(header + at, colour);
    if (dri != 0) {
        at += PutRestartInterval(header + at, dri);
    }
    at += PutScan(header + at, colour);
    FinishFile(record, header, at, record->nJFIFSize - kJFIFHeaderReserve);
    return result;
}

// The short header, for strips that brought the device's own segments:
// the page height and the restart interval are patched into them, and
// SOI, APP0 or APP14 and COM go in front.
int WriteShortHeader(_JFIF* record) {
    if (record->nJFIFSize < kJFIFHeaderReserve) {
        return Fail(kJFIFWrongSequence);
    }
    const i32 size = record->nJFIFSize;
    u8* buffer = record->pJFIF;
    const bool heightField =
        record->nHeight > 0 && record->in.nHeightPos > 0 && record->in.nHeightPos <= size - 2;
    int result = kJFIFSuccess;
    i32 dri = record->nDRI;
    bool driSegment = false;
    bool driField = false;
    if (record->nDRI != 0 && record->in.nRSTCount >= 2) {
        if (record->in.nDRINumPos > 0 && record->in.nDRINumPos <= size - 2) {
            driField = true;
            if (ReadWord(buffer + record->in.nDRINumPos) == 0 || dri < 0) {
                if (!ResolveDRI(record, &dri, &result)) {
                    return result;
                }
            }
        } else {
            if (!ResolveDRI(record, &dri, &result)) {
                return result;
            }
            driSegment = true;
        }
    }
    if (heightField) {
        PutWordBuffer(static_cast<u16>(record->nHeight), buffer + record->in.nHeightPos);
    }
    record->nDRI = dri;
    if (driField) {
        PutWordBuffer(static_cast<u16>(dri), buffer + record->in.nDRINumPos);
    }
    u8 header[kJFIFHeaderReserve];
    size_t at = PutSOI(header);
    at += PutApplicationSegment(header + at, record);
    at += PutComment(header + at);
    if (driSegment) {
        at += PutRestartInterval(header + at, dri);
    }
    FinishFile(record, header, at, size - kJFIFHeaderReserve);
    return result;
}

// True once the header has been written: the writer's own buffer no longer
// starts at pJFIF, and a caller's buffer no longer starts with the cleared
// header reserve.
bool HeaderWritten(const _JFIF* record) {
    if (record->pJFIF == nullptr || record->nJFIFSize <= 0) {
        return false;
    }
    if (record->in.pJFIFMem != nullptr) {
        return record->pJFIF != record->in.pJFIFMem;
    }
    return record->nJFIFSize >= 4 &&
           (record->pJFIF[0] | record->pJFIF[1] | record->pJFIF[2] | record->pJFIF[3]) != 0;
}

// A record the writer can work on: its sizes agree with its buffer.
bool RecordConsistent(const _JFIF* record) {
    if (record->pJFIF == nullptr) {
        return record->in.pJFIFMem == nullptr && record->nJFIFSize == 0;
    }
    if (record->nJFIFSize < 0 || record->nJFIFSize > record->nJFIFMemSize) {
        return false;
    }
    return record->nJFIFSize == 0 || record->nJFIFSize >= kJFIFHeaderReserve;
}

int Write(_JFIF* record, const u8* pECSData, int nECSDataSize, int nDoWriteHeader) {
    if (record == nullptr || nDoWriteHeader < 0) {
        return Fail(kJFIFWrongParameters);
    }
    const bool hasData = pECSData != nullptr && nECSDataSize > 0;
    const bool collected = record->pJFIF != nullptr && record->nJFIFSize > 0;
    if (!collected && !hasData && nDoWriteHeader != 0) {
        return Fail(kJFIFWrongSequence);
    }
    if (HeaderWritten(record) || !RecordConsistent(record)) {
        return Fail(kJFIFWrongSequence);
    }
    if (static_cast<u32>(record->nWidth) > kMaxDimension ||
        static_cast<u32>(record->nHeight) > kMaxDimension) {
        return Fail(kJFIFWrongParameters);
    }
    if (static_cast<u32>(record->nDRI) + 1u > 65536u) {
        return Fail(kJFIFInvalidMCUCount);
    }
    const bool first = record->nJFIFSize == 0;
    const i64 base = first ? kJFIFHeaderReserve : record->nJFIFSize;
    // The collected data, the strip and the EOI that may follow it.
    const i64 need = hasData ? base + nECSDataSize + 2 : 0;
    if (need >= kMaxRecordSize) {
        JFIF_LOG("strip of %d bytes too large", nECSDataSize);
        return Fail(kJFIFWrongParameters);
    }
    StripPlan plan;
    if (hasData) {
        const size_t size = static_cast<size_t>(nECSDataSize);
        const int planned =
            first ? PlanFirstStrip(pECSData, size, &plan) : PlanLaterStrip(record, pECSData, size, &plan);
        if (planned != kJFIFSuccess) {
            JFIF_LOG("damaged strip of %d bytes refused", nECSDataSize);
            return Fail(planned);
        }
    }
    if (const int buffered = EnsureBuffer(record, nECSDataSize, need); buffered != kJFIFSuccess) {
        return buffered;
    }
    if (hasData) {
        if (first) {
            CommitFirstStrip(record, plan);
        } else if (plan.blRaiseHeight) {
            record->nHeight = plan.nNewHeight;
        }
        AppendStrip(record, plan);
    }
    if (nDoWriteHeader == 0) {
        return kJFIFSuccess;
    }
    return record->in.nHasHeader != 0 ? WriteShortHeader(record) : WriteFullHeader(record);
}

void LogTable(const char* name, const u8* table) {
    JFIF_LOG("%s", name);
    for (int row = 0; row < 8; ++row) {
        const u8* t = table + 8 * row;
        JFIF_LOG("%4d %4d %4d %4d %4d %4d %4d %4d ", t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7]);
    }
}

// Logs both tables row by row; the tables are made.
int LogTables(const u8* luma, const u8* chroma) {
    LogTable("Luma", luma);
    LogTable("Chroma", chroma);
    JFIF_LOG("Out: MSGOut: %d", kJFIFSuccess);
    return kJFIFSuccess;
}

// Scales a base table by the divisor s, rounding upwards by trunc(s) - 1;
// entries stay 4 to 255 (and below the bound when one is given).
void ScaleTable(const u8* base, float s, const u8* bound, u8* out) {
    const float bias = s > 1.0f ? std::trunc(s) - 1.0f : 0.0f;
    for (int i = 0; i < 64; ++i) {
        const float q = std::trunc((static_cast<float>(base[i]) + bias) / s);
        int entry = q < 256.0f ? (q > 4.0f ? static_cast<int>(q) : 4) : 255;
        if (bound != nullptr && entry > bound[i]) {
            entry = bound[i];
        }
        out[i] = static_cast<u8>(entry);
    }
    if (out[0] < 4) {
        out[0] = 4;
    }
}

// Both example tables scaled by s (the luminance one below its bounds when
// given), logged.
int ScaleTables(float s, const u8* lumaBound, u8* luma, u8* chroma) {
    ScaleTable(bDQT_Y, s, lumaBound, luma);
    ScaleTable(bDQT_C, s, nullptr, chroma);
    return LogTables(luma, chroma);
}

} // namespace

void PutWordBuffer(u16 value, u8* buffer) {
    buffer[0] = static_cast<u8>(value >> 8);
    buffer[1] = static_cast<u8>(value);
}

int TLJFIFWrite(_JFIF* pJFIF, const u8* pECSData, int nECSDataSize, int nDoWriteHeader) {
    JFIF_LOG("In: pJFIF=%p pECSData=%p nECSDataSize=%d nDoWriteHeader=%d", static_cast<void*>(pJFIF),
             static_cast<const void*>(pECSData), nECSDataSize, nDoWriteHeader);
    const int result = Write(pJFIF, pECSData, nECSDataSize, nDoWriteHeader);
    if (pJFIF != nullptr) {
        JFIF_LOG("Out: pJFIF=%p nJFIFSize=%d nHeight=%d nDRI=%d nRSTCount=%d",
                 static_cast<void*>(pJFIF->pJFIF), pJFIF->nJFIFSize, pJFIF->nHeight, pJFIF->nDRI,
                 pJFIF->in.nRSTCount);
    }
    JFIF_LOG("Out: MSGOut: %d", result);
    return result;
}

void TLJFIFFree(_JFIF* pJFIF) {
    JFIF_LOG("In: pJFIF=%p", static_cast<void*>(pJFIF));
    if (pJFIF == nullptr) {
        return;
    }
    std::free(pJFIF->in.pJFIFMem);
    std::memset(pJFIF, 0, sizeof *pJFIF);
}

int TLJFIFGetDRI(int nSampling, int nBitPerPixel, int nWidth, int nHeightStrip, int* pnDRI) {
    JFIF_LOG("In: nSampling=%d nBitPerPixel=%d nWidth=%d nHeightStrip=%d", nSampling, nBitPerPixel, nWidth,
             nHeightStrip);
    int result = kJFIFSuccess;
    int mcuWidth = 8;
    int mcuHeight = 8;
    if (nBitPerPixel == 1) {
        result = kJFIFNotSupported;
    } else if ((nBitPerPixel != 8 && nBitPerPixel != 24) || nWidth < 1 || nHeightStrip <= 0 ||
               pnDRI == nullptr) {
        result = kJFIFWrongParameters;
    } else if (nBitPerPixel == 24 && nSampling != 0) {
        switch (nSampling) {
        case 1:
            mcuWidth = 16;
            break;
        case 2:
            mcuHeight = 16;
            break;
        case 3:
            mcuWidth = 16;
            mcuHeight = 16;
            break;
        default:
            result = kJFIFWrongParameters;
            break;
        }
    }
    if (result == kJFIFSuccess && nHeightStrip % mcuHeight != 0) {
        result = kJFIFWrongParameters;
    }
    if (result != kJFIFSuccess) {
        if (pnDRI != nullptr) {
            *pnDRI = 0;
        }
        return Fail(result);
    }
    const i64 count = ((static_cast<i64>(nWidth) + mcuWidth - 1) / mcuWidth) * (nHeightStrip / mcuHeight);
    *pnDRI = count > kMaxRecordSize ? static_cast<int>(kMaxRecordSize) : static_cast<int>(count);
    JFIF_LOG("Out: DRI=%d", *pnDRI);
    if (count >= 65536) {
        return Fail(kJFIFInvalidMCUCount);
    }
    return kJFIFSuccess;
}

int TLJFIFGetQuantTb(int nSize, int nChannels, int nSampling, int nDocWidth, int nDocHeight, u8* pLumaTable,
                     u8* pChromaTable) {
    JFIF_LOG("In: nSize=%d nChannels=%d nSampling=%d nDocWidth=%d nDocHeight=%d", nSize, nChannels, nSampling,
             nDocWidth, nDocHeight);
    if (pLumaTable == nullptr || pChromaTable == nullptr || (nChannels != 1 && nChannels != 3) ||
        (nChannels == 3 && (nSampling < 0 || nSampling > 3))) {
        return Fail(kJFIFWrongParameters);
    }
    float k = 1215000.0f;
    if (nChannels == 3 && (nSampling == 1 || nSampling == 2)) {
        k = 1944000.125f;
    } else if (nChannels == 3 && nSampling == 3) {
        k = 3645000.0f;
    }
    const i64 blocks = ((static_cast<i64>(nDocWidth) + 7) / 8) * ((static_cast<i64>(nDocHeight) + 7) / 8);
    const float d = static_cast<float>(blocks > 40000 ? blocks : 40000);
    float s = k / d * static_cast<float>(nSize > 1 ? nSize : 1) / 6.0f;
    if (s < 1.0f) {
        s = 1.0f;
    } else if (s > 255.0f) {
        s = 255.0f;
    }
    return ScaleTables(s, kLumaUpperBound, pLumaTable, pChromaTable);
}

int TLJFIFGetQuantTbQuality(int nQuality, int nSampling, int nChannels, u8* pLumaTable, u8* pChromaTable) {
    JFIF_LOG("In: nQuality=%d nSampling=%d nChannels=%d", nQuality, nSampling, nChannels);
    if (nQuality < 0 || nQuality > 100 || pLumaTable == nullptr || pChromaTable == nullptr) {
        return Fail(kJFIFWrongParameters);
    }
    const int r = nQuality * 60 / 100 + 40;
    const float rf = static_cast<float>(r);
    float divisor;
    if (r < 51) {
        divisor = std::trunc(rf * 0.22f * 100.0f) / 100.0f + 1.0f;
    } else if (r < 76) {
        divisor = std::trunc((rf - 50.0f) * 0.4f * 100.0f) / 100.0f + 12.0f;
    } else if (r < 91) {
        divisor = std::trunc((rf - 75.0f) * 0.53333336f * 100.0f) / 100.0f + 22.0f;
    } else {
        divisor = std::trunc((rf - 90.0f) * 0.7f) + 30.0f;
    }
    if (nChannels != 3) {
        divisor *= 0.6f;
    } else if (nSampling == 0) {
        divisor *= 0.25f;
    } else if (nSampling == 3) {
        divisor *= 0.8f;
    } else {
        divisor *= 0.43f;
    }
    return ScaleTables(divisor, nullptr, pLumaTable, pChromaTable);
}

int TLJFIFGetQuantTbPT(int nQuality, u8* pLumaTable, u8* pChromaTable) {
    JFIF_LOG("In: nQuality=%d", nQuality);
    if (nQuality < 0 || nQuality > 15 || pLumaTable == nullptr || pChromaTable == nullptr) {
        return Fail(kJFIFWrongParameters);
    }
    const int q = 78 * nQuality / 15 + 21;
    const float qf = static_cast<float>(q);
    float d;
    if (q < 51) {
        const float root = qf * 0.025f / 50.0f * 64.0f;
        d = root * root;
    } else if (q < 76) {
        d = (qf - 50.0f) * 0.045f / 25.0f * 32.0f + 1.0f;
    } else if (q < 91) {
        d = (qf - 75.0f) * 1.5f / 15.0f * 20.0f + 1.44f;
    } else {
        d = static_cast<float>((q - 90) * 6 / 10 * 12) + 31.44f;
    }
    const float bias = d > 1.0f ? std::trunc(d) - 1.0f : 0.0f;
    const float inverse = 1.0f / d;
    const u8* bases[2] = {bDQT_Y, bDQT_C};
    u8* outs[2] = {pLumaTable, pChromaTable};
    for (int t = 0; t < 2; ++t) {
        for (int i = 0; i < 64; ++i) {
            const float scaled = std::trunc((static_cast<float>(bases[t][i]) + bias) * inverse);
            float entry = scaled;
            if (ZzToOrg[i] < 7) {
                entry = std::trunc(scaled * 0.9f + 0.5f);
            } else if (ZzToOrg[i] <= 15) {
                entry = std::trunc(scaled * 0.95f + 0.5f);
            }
            outs[t][i] = static_cast<u8>(entry < 1.0f ? 1 : (entry > 255.0f ? 255 : static_cast<int>(entry)));
        }
    }
    return LogTables(pLumaTable, pChromaTable);
}
