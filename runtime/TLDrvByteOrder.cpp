/*
 * Reverses the bytes of 16-, 32- and 64-bit values, by value or in place through a pointer.
 */
#include "TLDrvByteOrder.h"

#include <algorithm>
#include <cstring>

u32 DeviceToHostDWORD(u32 value) { return __builtin_bswap32(value); }

// The shifts work on int, so 0x1234 gives 0x123412 and the cast keeps 0x3412.
u16 DeviceToHostWORD(u16 value) { return static_cast<u16>((value >> 8) | (value << 8)); }

void DeviceToHostQWORDPtr(void* value) {
    u8* p = static_cast<u8*>(value);
    std::reverse(p, p + 8);
}

u32 DeviceToHostDWORDPtr(void* value) {
    u8* p = static_cast<u8*>(value);
    std::reverse(p, p + 4);
    u32 host;
    std::memcpy(&host, p, sizeof host);
    return host;
}

u16 DeviceToHostWORDPtr(void* value) {
    u8* p = static_cast<u8*>(value);
    std::swap(p[0], p[1]);
    u16 host;
    std::memcpy(&host, p, sizeof host);
    return host;
}
