/*
 * Turns a raw command block into the fields the emulator works with: opcode, controller id,
 * argument, data length and transfer direction. Decode also keeps a copy of the block, from which
 * UnexpectedBytes later lists nonzero bytes that the opcode does not use. Decode and FieldBytes
 * describe the same byte layout separately, so a field added to one has to be added to the other.
 * An unknown opcode is flagged, not rejected.
 */
#include "CEmuCommand.h"

#include <cstdio>

namespace emu {

namespace {

// Bit i set: byte i of the block is a field of that opcode.
u32 FieldBytes(u8 opcode) {
    constexpr u32 kHeader = 0x007; // opcode and controller id
    switch (opcode) {
    case kOpInquiry:
        return kHeader | 1u << 4 | 1u << 9 | 1u << 10;
    case kOpRequestSense:
        return kHeader | 1u << 10 | 1u << 11;
    case kOpSetWindow:
        return kHeader | 1u << 8 | 1u << 9 | 1u << 10;
    case kOpReserveUnit:
    case kOpReleaseUnit:
        return kHeader | 1u << 11;
    case kOpMediaCheck:
        return kHeader | 1u << 9 | 1u << 10;
    case kOpRead:
        // Bits 3 and 4 cover the data type, bits 7 to 10 the length. Send lacks bit 11, so a
        // nonzero last byte is reported there.
        return kHeader | 0x018 | 0x780 | 1u << 11;
    case kOpSend:
        return kHeader | 0x018 | 0x780;
    default:
        // With no known layout every byte counts as a field, so nothing is reported.
        return 0xFFF;
    }
}

} // namespace

CEmuCommand CEmuCommand::Decode(const u8* block) {
    CEmuCommand c;
    for (u32 i = 0; i < kCommandSize; ++i) {
        c.bBlock[i] = block[i];
    }
    const u8* b = c.bBlock.data();
    c.bOpcode = b[0];
    c.wCtrlId = Be16(b + 1);
    c.blKnown = true;
    switch (c.bOpcode) {
    case kOpInquiry:
        c.bArgument = b[4];
        c.dwLength = Be16(b + 9);
        c.ePhase = EPhase::In;
        break;
    case kOpRequestSense:
        c.bArgument = b[11];
        c.dwLength = b[10];
        c.ePhase = EPhase::In;
        break;
    case kOpSetWindow:
        c.dwLength = Be24(b + 8);
        c.ePhase = EPhase::Out;
        break;
    case kOpReserveUnit:
    case kOpReleaseUnit:
        c.bArgument = b[11];
        break;
    case kOpMediaCheck:
        c.bArgument = b[9];
        c.dwLength = b[10];
        // The only opcode whose direction depends on its argument: 2 sends data to the device,
        // other values read from it.
        c.ePhase = c.bArgument == 2 ? EPhase::Out : EPhase::In;
        break;
    case kOpRead:
    case kOpSend:
        c.wDataType = Be16(b + 3);
        c.dwLength = Be32(b + 7);
        c.bArgument = c.bOpcode == kOpRead ? b[11] : 0;
        c.ePhase = c.bOpcode == kOpRead ? EPhase::In : EPhase::Out;
        break;
    default:
        c.blKnown = false;
        break;
    }
    return c;
}

// For reads and sends the data type tells commands apart; a read's argument is not part of the
// code.
u32 CEmuCommand::Code() const {
    if (bOpcode == kOpRead || bOpcode == kOpSend) {
        return wDataType;
    }
    return bOpcode == kOpSetWindow ? 0 : bArgument;
}

std::string CEmuCommand::UnexpectedBytes() const {
    u32 fields = FieldBytes(bOpcode);
    std::string out;
    for (u32 i = 0; i < kCommandSize; ++i) {
        if ((fields >> i & 1u) == 0 && bBlock[i] != 0) {
            char text[32];
            std::snprintf(text, sizeof text, "%sbyte %u = 0x%02X", out.empty() ? "" : ", ", i, bBlock[i]);
            out += text;
        }
    }
    return out;
}

} // namespace emu
