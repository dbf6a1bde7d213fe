/*
 * Defines how packets travel through the pipes between scan threads: a header of fixed size, then
 * dwSize bytes of payload. A writer builds the header and sends both parts in one call, while a
 * reader gets only the checked header and must take the payload off the pipe itself before it
 * reads the next header.
 */
#include "PipePacket.h"

#include <cstring>

#include "CExtPipe.h"
#include "dbg.h"
#include "tlscan.h"

// Returns -1 for types whose payload size varies; the signed 64-bit result keeps that apart from
// every u32 size.
i64 PipePacketFixedPayloadSize(u32 type) {
    switch (type) {
    case PIPEPACKET_TYPE_EOP_EOF:
    case PIPEPACKET_TYPE_EOP_EOS:
    case PIPEPACKET_TYPE_EOP:
    case PIPEPACKET_TYPE_STATUS:
        return 0;
    case PIPEPACKET_TYPE_PAGE_INFO:
        return kPipePageInfoSize;
    case PIPEPACKET_TYPE_MICR:
        return kPipeMICRSize;
    default:
        return -1;
    }
}

// Keeps dwEffectiveSize <= dwSize <= maxPayload, and an exact size for the fixed types: a status
// packet with dwSize 4 fails because 4 is not 0.
bool IsValidPipePacketHeader(const PIPEPACKET_HEADER& header, u32 maxPayload) {
    if (header.dwSize > maxPayload || header.dwEffectiveSize > header.dwSize) {
        return false;
    }
    const i64 fixed = PipePacketFixedPayloadSize(header.dwType);
    return fixed < 0 || static_cast<i64>(header.dwSize) == fixed;
}

// A grey or colour depth without a type of its own keeps current, so grey at 12 bits returns
// current, while an unlisted colour mode gives 0.
u32 PageImageTypeBits(u32 scanMode, u32 bitsPerPixel, u32 current) {
    switch (scanMode & TL_SCANMODE_COLOUR_MASK) {
    case TL_COLOUR_LINEART:
    case TL_COLOUR_LINEART_DYNAMIC:
        return IMAGETYPE_LINEART;
    case TL_COLOUR_HALFTONE:
        return IMAGETYPE_HALFTONE;
    case TL_COLOUR_ERROR_DIFFUSION:
        return IMAGETYPE_ERROR_DIFFUSION;
    case TL_COLOUR_INFRARED:
        return IMAGETYPE_INFRARED;
    case TL_COLOUR_ULTRAVIOLET:
        return IMAGETYPE_ULTRAVIOLET;
    case TL_COLOUR_GREY:
        switch (bitsPerPixel) {
        case 4:
            return IMAGETYPE_GRAY4;
        case 8:
            return IMAGETYPE_GRAY8;
        case 16:
            return IMAGETYPE_GRAY16;
        default:
            return current;
        }
    case TL_COLOUR_COLOUR:
        switch (bitsPerPixel) {
        case 8:
            return IMAGETYPE_COLOR8;
        case 24:
            return IMAGETYPE_COLOR24;
        case 32:
            return IMAGETYPE_COLOR32;
        case 48:
            return IMAGETYPE_COLOR48;
        default:
            return current;
        }
    default:
        return 0;
    }
}

PIPEPACKET_HEADER MakePipePacketHeader(u32 type, u8 mediaStatus, u32 size, u32 effectiveSize, i32 status,
                                       i32 message, bool jobFinished, bool lastOfPage) {
    PIPEPACKET_HEADER h;
    // The header goes out as raw bytes, so whatever is not set below must be zero.
    std::memset(&h, 0, sizeof h);
    h.dwType = type;
    h.bMediaStatus = mediaStatus;
    h.dwSize = size;
    h.dwEffectiveSize = effectiveSize;
    h.lStatusLong = status;
    h.lMessageStatusLong = message;
    h.blJobFinished = jobFinished ? 1 : 0;
    h.blLastOfPage = lastOfPage ? 1 : 0;
    return h;
}

bool WritePipePacket(CExtPipe* pipe, const PIPEPACKET_HEADER& header, const u8* payload) {
    if (!pipe->Write(sizeof header, reinterpret_cast<const u8*>(&header))) {
        return false;
    }
    // With a null payload and a nonzero dwSize only the header is written, and the caller has to
    // send the dwSize bytes next.
    return payload == nullptr || header.dwSize == 0 || pipe->Write(header.dwSize, payload);
}

bool ReadPipePacketHeader(CExtPipe* pipe, PIPEPACKET_HEADER* header, u32 maxPayload, bool wait) {
    u8* bytes = reinterpret_cast<u8*>(header);
    if (!(wait ? pipe->Read(sizeof *header, bytes) : pipe->ReadNoWait(sizeof *header, bytes))) {
        return false;
    }
    if (!IsValidPipePacketHeader(*header, maxPayload)) {
        DbgPrintf(1, "Pipe packet type=%u size=%u effective=%u refused", header->dwType, header->dwSize,
                  header->dwEffectiveSize);
        // After a refused header the start of the next packet is unknown, so reading cannot go on.
        // False therefore means either a failed read or a refused header.
        pipe->Abort();
        return false;
    }
    return true;
}

bool IsEndOfPagePacket(u32 type) {
    return type == PIPEPACKET_TYPE_EOP || type == PIPEPACKET_TYPE_EOP_EOF || type == PIPEPACKET_TYPE_EOP_EOS;
}

void ConsumedEndOfPage(CExtPipe* pipe, u32 type) {
    if (IsEndOfPagePacket(type)) {
        pipe->DecreasePageCount();
    }
}

// The failure status travels in an empty data packet ahead of the job end, whose own status stays
// 0.
bool WriteFailureAndJobEnd(CExtPipe* pipe, u8 mediaStatus, i32 status) {
    return WritePipePacket(pipe,
                           MakePipePacketHeader(PIPEPACKET_TYPE_DATA, mediaStatus, 0, 0, status, 0, false, false),
                           nullptr) &&
           WritePipePacket(pipe, MakePipePacketHeader(PIPEPACKET_TYPE_STATUS, mediaStatus, 0, 0, 0, 0, true, false),
                           nullptr);
}
