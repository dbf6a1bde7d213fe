// The packets that travel through a job's pipes: a 28-byte header followed by
// the number of payload bytes it announces. Headers and payloads lie in the
// pipe in host byte order and are always read and written whole.
#pragma once

#include <cstddef>

#include "TLDrvTypes.h"

// Packet types.
inline constexpr u32 PIPEPACKET_TYPE_DATA = 0;      // image bytes of the current page (size may be 0)
inline constexpr u32 PIPEPACKET_TYPE_EOP_EOF = 1;   // page complete, the host sees end of file
inline constexpr u32 PIPEPACKET_TYPE_EOP_EOS = 2;   // page complete, the host sees end of scan
inline constexpr u32 PIPEPACKET_TYPE_EOP = 3;       // page complete
inline constexpr u32 PIPEPACKET_TYPE_STATUS = 4;    // status of the page; with job finished, job end
inline constexpr u32 PIPEPACKET_TYPE_PAGE_INFO = 6; // PIPEPACKET_PAGEINFO payload
inline constexpr u32 PIPEPACKET_TYPE_MICR = 7;      // PIPEPACKET_MICR payload

// Message codes a packet may carry.
inline constexpr i32 PIPEPACKET_MESSAGE_BLANK_PAGE = -2039;
inline constexpr i32 PIPEPACKET_MESSAGE_MULTI_FEED = -3101;
inline constexpr i32 PIPEPACKET_MESSAGE_SKEW = -2033;

struct PIPEPACKET_HEADER {
    u32 dwType;      // packet type
    u8 bMediaStatus; // feeder media status of the device read that made the packet
    u8 bReserved1[3];
    u32 dwSize;             // payload bytes that follow
    u32 dwEffectiveSize;    // bytes of the payload that carry image data
    i32 lStatusLong;        // status code, 0 = none
    i32 lMessageStatusLong; // message code, 0 = none
    u8 blJobFinished;       // set on the job's last status packet
    u8 blLastOfPage;        // set on the last data packet of a page
    u8 bReserved2[2];
};

static_assert(sizeof(PIPEPACKET_HEADER) == 28, "a packet header is 28 bytes");
static_assert(offsetof(PIPEPACKET_HEADER, bMediaStatus) == 4);
static_assert(offsetof(PIPEPACKET_HEADER, dwSize) == 8);
static_assert(offsetof(PIPEPACKET_HEADER, dwEffectiveSize) == 12);
static_assert(offsetof(PIPEPACKET_HEADER, lStatusLong) == 16);
static_assert(offsetof(PIPEPACKET_HEADER, lMessageStatusLong) == 20);
static_assert(offsetof(PIPEPACKET_HEADER, blJobFinished) == 24);
static_assert(offsetof(PIPEPACKET_HEADER, blLastOfPage) == 25);

inline constexpr u32 kPipeQuantTableSize = 64;

#pragma pack(push, 1)
// Payload of a page-information packet: the page's geometry and JPEG tables.
struct PIPEPACKET_PAGEINFO {
    u32 dwImageWidth;  // pixels
    u32 dwImageHeight; // lines
    u32 dwImageSize;   // bytes
    u16 wJpegDRI;      // JPEG restart interval
    u32 dwBytesPerLine;
    u32 dwImageType; // image-type bits
    u8 QuantTableLuma[kPipeQuantTableSize];
    u8 QuantTableChroma[kPipeQuantTableSize];
};

// The fixed part of a MICR record.
struct PIPEPACKET_MICR_RECORD {
    u64 qwRecordNo;
    u32 dwFontType;
    u8 bReserved[12];
};

inline constexpr u32 kPipeMICRTextSize = 80;

// Payload of a MICR packet: the record and the recognised characters.
struct PIPEPACKET_MICR {
    PIPEPACKET_MICR_RECORD Record;
    char szCharacters[kPipeMICRTextSize];
};
#pragma pack(pop)

inline constexpr u32 kPipePageInfoSize = 150;
inline constexpr u32 kPipeMICRSize = 104;

static_assert(sizeof(PIPEPACKET_PAGEINFO) == kPipePageInfoSize, "page information is 150 bytes");
static_assert(offsetof(PIPEPACKET_PAGEINFO, wJpegDRI) == 12);
static_assert(offsetof(PIPEPACKET_PAGEINFO, dwBytesPerLine) == 14);
static_assert(offsetof(PIPEPACKET_PAGEINFO, dwImageType) == 18);
static_assert(offsetof(PIPEPACKET_PAGEINFO, QuantTableLuma) == 22);
static_assert(offsetof(PIPEPACKET_PAGEINFO, QuantTableChroma) == 86);
static_assert(sizeof(PIPEPACKET_MICR_RECORD) == 24, "the MICR record is 24 bytes");
static_assert(offsetof(PIPEPACKET_MICR_RECORD, dwFontType) == 8);
static_assert(sizeof(PIPEPACKET_MICR) == kPipeMICRSize, "a MICR payload is 104 bytes");
static_assert(offsetof(PIPEPACKET_MICR, szCharacters) == 24);

// Image-type bits of the page information.
inline constexpr u32 IMAGETYPE_LINEART = 0x1;
inline constexpr u32 IMAGETYPE_HALFTONE = 0x2;
inline constexpr u32 IMAGETYPE_ERROR_DIFFUSION = 0x4;
inline constexpr u32 IMAGETYPE_GRAY4 = 0x8;
inline constexpr u32 IMAGETYPE_GRAY8 = 0x10;
inline constexpr u32 IMAGETYPE_GRAY16 = 0x20;
inline constexpr u32 IMAGETYPE_COLOR8 = 0x40;
inline constexpr u32 IMAGETYPE_COLOR24 = 0x80;
inline constexpr u32 IMAGETYPE_COLOR32 = 0x100;
inline constexpr u32 IMAGETYPE_COLOR48 = 0x200;
inline constexpr u32 IMAGETYPE_INFRARED = 0x400;
inline constexpr u32 IMAGETYPE_ULTRAVIOLET = 0x800;

// The image-type bits of a page the host receives in the colour mode (the
// low 24 bits of scanMode count) at the bits per pixel: current for a grey
// or colour depth that has no bit of its own, 0 for modes 8 and above.
u32 PageImageTypeBits(u32 scanMode, u32 bitsPerPixel, u32 current);

// The payload size a packet of the type must announce; -1 for types whose
// size is free (data and unknown types, which stages pass on unchanged).
i64 PipePacketFixedPayloadSize(u32 type);

// True when the header's sizes are consistent: a type with a fixed payload
// announces exactly that many bytes, the effective size is not above the
// size, and the size is at most maxPayload. A reader checks every header it
// takes from a pipe before it reads the payload into its buffer.
bool IsValidPipePacketHeader(const PIPEPACKET_HEADER& header, u32 maxPayload);

class CExtPipe;

// A header with the type, media status, sizes, codes and flags given; the
// unused bytes 0.
PIPEPACKET_HEADER MakePipePacketHeader(u32 type, u8 mediaStatus, u32 size, u32 effectiveSize, i32 status,
                                       i32 message, bool jobFinished, bool lastOfPage);
// Writes the header, then its dwSize payload bytes from payload (a null
// payload writes none; the header must then announce 0). False when the
// pipe ended (failed or aborted).
bool WritePipePacket(CExtPipe* pipe, const PIPEPACKET_HEADER& header, const u8* payload);
// The end a stage thread gives its reader when it cannot go on: a data
// packet of no bytes with the status, then a status packet with the job
// finished. False when the pipe takes no more packets.
bool WriteFailureAndJobEnd(CExtPipe* pipe, u8 mediaStatus, i32 status);
// Reads one header: waiting for it, or (wait false) only when it is there
// whole. False when none could be read; a header whose sizes are not
// consistent (IsValidPipePacketHeader with maxPayload) is refused too and
// fails the pipe, since its payload cannot be told from the next packet.
bool ReadPipePacketHeader(CExtPipe* pipe, PIPEPACKET_HEADER* header, u32 maxPayload, bool wait = true);

// True for the packets that end a page: end of page, of feed, of scan.
bool IsEndOfPagePacket(u32 type);
// Every reader that consumes a packet of a type that ends a page calls this:
// the pipe's page count falls, and a writer waiting for it wakes.
void ConsumedEndOfPage(CExtPipe* pipe, u32 type);
