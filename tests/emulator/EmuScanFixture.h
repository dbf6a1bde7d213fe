// What the tests of the emulated scanner's scanning share: command blocks,
// windows, and a fixture that talks to the model's wire side as a host does.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstddef>

#include "CEmuScanner.h"
#include "EmuPattern.h"

namespace emu_scan_test {

using namespace emu;

constexpr u16 kId = 0x1234;

// A Read or Send of a data type.
inline Bytes Typed(u8 opcode, u16 type, u32 length) {
    Bytes b(kCommandSize, 0);
    b[0] = opcode;
    SetBe16(&b[1], kId);
    SetBe16(&b[3], type);
    SetBe32(&b[7], length);
    return b;
}

inline Bytes Unit(u8 opcode, u8 mode) {
    return {opcode, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, mode};
}

inline const Bytes kMediaCheck = {kOpMediaCheck, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 5, 0};
inline const Bytes kSetWindow = {kOpSetWindow, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 96, 0};
inline const Bytes kRequestSense = {kOpRequestSense, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 44, 0};

struct WindowOf {
    u32 dwImageType = kImageGrey8;
    u32 dwPixels = 0;
    u32 dwLines = 0;
    u32 dwBytesPerLine = 0;
    u16 wYRes = 300;
    u16 wScanMethod = 1;
    u8 bBackgroundLines = 0;
    u8 bOptions = 0; // byte 62: 0x01 continuous scanning, 0x08 multi-feed detection off
};

inline Bytes Window(const WindowOf& w) {
    Bytes b(kWindowSize, 0);
    SetBe16(&b[0], kId);
    b[2] = 2;
    SetBe16(&b[3], 96);
    SetBe16(&b[5], 300);
    SetBe16(&b[23], 300);
    SetBe16(&b[25], w.wYRes);
    SetBe32(&b[27], w.dwPixels);
    SetBe32(&b[31], w.dwLines);
    SetBe32(&b[35], w.dwBytesPerLine);
    SetBe32(&b[39], w.dwImageType);
    SetBe16(&b[43], w.wScanMethod);
    b[59] = w.bBackgroundLines;
    b[62] = w.bOptions;
    return b;
}

struct Sense {
    u8 bKey, bAsc, bAscq;
    u32 dwInformation, dwWidth, dwHeight, dwSize, dwBytesPerLine, dwImageType;
};

inline CEmuSheet SheetOf(u32 pixels, u32 lines) {
    CEmuSheet s;
    s.front = {pixels, lines};
    return s;
}

// A host on one link of the model.
class EmuScanFixture : public ::testing::Test {
protected:
    void SetUp() override { link = scanner.OpenLink(); }

    // Sends a block (and its out-data) and takes all the device answers.
    Bytes Exchange(const Bytes& block, const Bytes& out = {}) {
        EXPECT_TRUE(scanner.ReceiveCommand(link, block.data(), block.size()));
        if (!out.empty()) {
            EXPECT_TRUE(scanner.ReceiveData(link, out.data(), out.size()));
        }
        Bytes in;
        u8 piece[1 << 16];
        while (std::size_t n = scanner.TakeInData(link, piece, sizeof piece)) {
            in.insert(in.end(), piece, piece + n);
        }
        return in;
    }

    // The status byte of a command without in-data.
    u8 Status(const Bytes& block, const Bytes& out = {}) {
        Bytes in = Exchange(block, out);
        EXPECT_EQ(in.size(), kStatusSize);
        return in.empty() ? 0xFF : in.back();
    }

    struct Block {
        Bytes data;
        u8 bStatus;
    };

    Block ReadImage(u32 n) {
        Bytes in = Exchange(Typed(kOpRead, kTypeImage, n));
        EXPECT_EQ(in.size(), n + kStatusSize);
        if (in.size() < kStatusSize) {
            return {{}, 0xFF};
        }
        return {Bytes(in.begin(), in.end() - kStatusSize), in.back()};
    }

    Sense RequestSense() {
        Bytes b = Exchange(kRequestSense);
        EXPECT_EQ(b.size(), kSenseReplySize + kStatusSize);
        b.resize(kSenseReplySize, 0);
        return {b[5],         b[7],         b[8],         Be32(&b[9]), Be32(&b[19]),
                Be32(&b[23]), Be32(&b[27]), Be32(&b[33]), Be32(&b[37])};
    }

    u8 MediaCheck() {
        Bytes in = Exchange(kMediaCheck);
        EXPECT_EQ(in.size(), 5 + kStatusSize);
        return in.size() > 4 ? in[4] : 0xFF;
    }

    // Sets the window and feeds the next sheet.
    void Feed(const WindowOf& w) {
        ASSERT_EQ(Status(kSetWindow, Window(w)), kStatusGood);
        ASSERT_EQ(Status(Unit(kOpReserveUnit, 0)), kStatusGood);
    }

    CEmuScanner scanner;
    u32 link = 0;
};

} // namespace emu_scan_test
