/*
 * Checks the helpers that reverse the byte order of 16-, 32- and 64-bit fields, as plain values
 * and through pointers that convert a field in place. The value tests compare memory bytes, and a
 * second swap must restore the input; the pointer tests repeat each width at eight successive
 * offsets.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "TLDrvByteOrder.h"

namespace {

TEST(ByteOrder, ValuesSwapBothWays) {
    u8 bytes[4] = {0x01, 0x02, 0x03, 0x04};
    u32 v;
    std::memcpy(&v, bytes, 4);
    u32 swapped = DeviceToHostDWORD(v);
    u8 out[4];
    std::memcpy(out, &swapped, 4);
    EXPECT_EQ(out[0], 0x04);
    EXPECT_EQ(out[1], 0x03);
    EXPECT_EQ(out[2], 0x02);
    EXPECT_EQ(out[3], 0x01);
    EXPECT_EQ(DeviceToHostDWORD(DeviceToHostDWORD(0xDEADBEEF)), 0xDEADBEEFu);
    EXPECT_EQ(DeviceToHostWORD(0x1234), 0x3412);
    EXPECT_EQ(DeviceToHostWORD(DeviceToHostWORD(0xA55A)), 0xA55A);
}

// The pointer forms convert big-endian device fields found at any offset of a
// device record, so they must work on unaligned addresses.
TEST(ByteOrder, PointerFormsWorkInPlaceAtEveryOffset) {
    for (int offset = 0; offset < 8; ++offset) {
        // The buffer is 8-aligned, so offset is the real misalignment. Its 24 bytes hold the
        // widest field at offset 7 (bytes 7 to 14) and the byte after it.
        alignas(8) u8 buf[24] = {};
        u8* p = buf + offset;
        p[0] = 0x12;
        p[1] = 0x34;
        EXPECT_EQ(DeviceToHostWORDPtr(p), 0x1234) << offset;
        EXPECT_EQ(p[0], 0x34);
        EXPECT_EQ(p[1], 0x12);

        const u8 dw[4] = {0x01, 0x02, 0x03, 0x04};
        std::memcpy(p, dw, 4);
        EXPECT_EQ(DeviceToHostDWORDPtr(p), 0x01020304u) << offset;
        EXPECT_EQ(p[0], 0x04);
        EXPECT_EQ(p[3], 0x01);

        const u8 qw[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        std::memcpy(p, qw, 8);
        DeviceToHostQWORDPtr(p);
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(p[i], 8 - i);
        }
        EXPECT_EQ(buf[offset + 8], 0) << "wrote past the field";
    }
}

} // namespace
