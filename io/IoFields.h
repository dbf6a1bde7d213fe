// Big-endian fields of command blocks, statuses, sense data and device
// blocks, read and written at any byte offset.
#pragma once

#include <cstring>

#include "TLDrvByteOrder.h"
#include "TLDrvTypes.h"

inline u16 GetBE16(const u8* p) {
    u16 device;
    std::memcpy(&device, p, sizeof device);
    return DeviceToHostWORD(device);
}

inline u32 GetBE32(const u8* p) {
    u32 device;
    std::memcpy(&device, p, sizeof device);
    return DeviceToHostDWORD(device);
}

inline void PutBE16(u8* p, u32 value) {
    u16 device = DeviceToHostWORD(static_cast<u16>(value));
    std::memcpy(p, &device, sizeof device);
}

inline void PutBE24(u8* p, u32 value) {
    p[0] = static_cast<u8>(value >> 16);
    p[1] = static_cast<u8>(value >> 8);
    p[2] = static_cast<u8>(value);
}

inline void PutBE32(u8* p, u32 value) {
    u32 device = DeviceToHostDWORD(value);
    std::memcpy(p, &device, sizeof device);
}
