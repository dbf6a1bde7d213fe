// A 12-byte command block as the device decodes it.
#pragma once

#include <array>
#include <string>

#include "EmuBytes.h"

namespace emu {

constexpr u32 kCommandSize = 12;
constexpr u32 kStatusSize = 3;

// Opcodes the firmware knows.
enum : u8 {
    kOpInquiry = 0xE2,
    kOpRequestSense = 0xE3,
    kOpSetWindow = 0xE4,
    kOpReserveUnit = 0xE6,
    kOpReleaseUnit = 0xE7,
    kOpMediaCheck = 0xE8,
    kOpRead = 0xA8,
    kOpSend = 0xAA,
};

// Status bytes the firmware answers.
enum : u8 {
    kStatusGood = 0,
    kStatusCheckCondition = 2,
};

// Direction of a command's data phase, seen from the host.
enum class EPhase : u8 { None, In, Out };

struct CEmuCommand {
    std::array<u8, kCommandSize> bBlock{};
    u8 bOpcode = 0;
    u16 wCtrlId = 0;   // bytes 1-2
    u16 wDataType = 0; // Read and Send: bytes 3-4
    u32 dwLength = 0;  // length of the data phase (none when 0)
    // Inquiry: the page; request sense: byte 11; media check: the mode;
    // reserve and release: the mode; Read: the control link.
    u8 bArgument = 0;
    EPhase ePhase = EPhase::None; // direction of the data phase by opcode (and media-check mode)
    bool blKnown = false;         // an opcode of the command set
    Bytes out;                    // the out-phase data, when the handler runs

    static CEmuCommand Decode(const u8* block);

    // The code under which handlers are registered: the data type of Read and
    // Send, the argument of the others (0 for set window).
    u32 Code() const;
    // The bytes that the command's layout leaves 0 but that are not; empty
    // when the block is well formed.
    std::string UnexpectedBytes() const;
};

} // namespace emu
