// Byte buffers and big-endian fields, as the scanner's firmware reads and
// writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace emu {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using Bytes = std::vector<u8>;

// The caller guarantees two readable bytes; p needs no alignment. Bytes 0x01, 0x2C give 300.
inline u16 Be16(const u8* p) {
    return static_cast<u16>(p[0] << 8 | p[1]);
}

inline u32 Be24(const u8* p) {
    return static_cast<u32>(p[0]) << 16 | static_cast<u32>(p[1]) << 8 | p[2];
}

// Each byte is widened before shifting, since a top byte of 0x80 or more would overflow a signed
// int.
inline u32 Be32(const u8* p) {
    return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 | p[3];
}

// Keeps only the low 16 bits: 0x12345 is written as 0x23, 0x45.
inline void SetBe16(u8* p, u32 v) {
    p[0] = static_cast<u8>(v >> 8);
    p[1] = static_cast<u8>(v);
}

inline void SetBe32(u8* p, u32 v) {
    p[0] = static_cast<u8>(v >> 24);
    p[1] = static_cast<u8>(v >> 16);
    p[2] = static_cast<u8>(v >> 8);
    p[3] = static_cast<u8>(v);
}

} // namespace emu
