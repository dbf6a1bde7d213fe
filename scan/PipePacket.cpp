#include "PipePacket.h"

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

bool IsValidPipePacketHeader(const PIPEPACKET_HEADER& header, u32 maxPayload) {
    if (header.dwSize > maxPayload || header.dwEffectiveSize > header.dwSize) {
        return false;
    }
    const i64 fixed = PipePacketFixedPayloadSize(header.dwType);
    return fixed < 0 || static_cast<i64>(header.dwSize) == fixed;
}
