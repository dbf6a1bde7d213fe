// Helpers of the colour-drop gamma tests: the identity table, the table a
// white point and an offset make of it, and a case of a dropout scan.
#pragma once

#include <algorithm>
#include <array>

#include "TLDrvTypes.h"

namespace gammatest {

inline std::array<u8, 256> Identity() {
    std::array<u8, 256> t{};
    for (u32 i = 0; i < 256; ++i) {
        t[i] = static_cast<u8>(i);
    }
    return t;
}

// The table a white point and an offset give from an identity table:
// floor(i * 255 / white) + offset up to 255 below white, 255 from white on.
inline std::array<u8, 256> Reshaped(u32 white, u32 offset) {
    std::array<u8, 256> t{};
    for (u32 i = 0; i < 256; ++i) {
        t[i] = static_cast<u8>(i < white ? std::min(255u, i * 255 / white + offset) : 255u);
    }
    return t;
}

// A scan mode and colour filter, and the white point and offset its table
// is reshaped with (white 0: the table stays as it is).
struct DropCase {
    u32 dwMode;
    u8 bFilter;
    u32 dwWhite;
    u32 dwOffset;

    std::array<u8, 256> Expected() const { return dwWhite == 0 ? Identity() : Reshaped(dwWhite, dwOffset); }
};

} // namespace gammatest
