// Running one driver stage over pages: the chain is built from a one-entry
// list, every block is handed over in a buffer of its exact size (so that a
// read past the block is an address-sanitizer error), and the outputs of a
// page's blocks are joined.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "CImageProcess.h"
#include "CImageProcess_Parameter.h"
#include "CScanner.h"

namespace stagetest {

using Bytes = std::vector<u8>;

// A chain of the one stage `id` over the driver's table; `error` gets the
// chain's last error (0 when it was built).
template <class Record>
std::unique_ptr<CImageProcess> Build(u32 id, const Record& record, i32* error = nullptr) {
    auto chain = std::make_unique<CImageProcess>();
    CImageProcess_InitializeParameter list[] = {{id, const_cast<Record*>(&record)}};
    bool built = chain->Initialize(1, list);
    if (error != nullptr) {
        *error = chain->lLastError;
    }
    if (!built) {
        return nullptr;
    }
    return chain;
}

// The page in blocks of linesPerBlock lines (the last block may be short)
// after a Reset; the joined output. A failing block ends the test.
inline Bytes RunPage(CImageProcess& chain, const Bytes& page, std::size_t lineBytes,
                     std::size_t linesPerBlock) {
    EXPECT_TRUE(chain.Reset());
    Bytes out;
    const std::size_t block = lineBytes * linesPerBlock;
    for (std::size_t at = 0; at < page.size(); at += block) {
        const std::size_t n = std::min(block, page.size() - at);
        Bytes exact(page.begin() + static_cast<std::ptrdiff_t>(at),
                    page.begin() + static_cast<std::ptrdiff_t>(at + n));
        u8* result = nullptr;
        u32 size = 0;
        EXPECT_TRUE(chain.Process(exact.data(), static_cast<u32>(n), &result, &size)) << chain.lLastError;
        if (size != 0) {
            out.insert(out.end(), result, result + size);
        }
    }
    return out;
}

// One block through the chain; false with the chain's code in `error`.
inline bool RunBlock(CImageProcess& chain, const Bytes& block, Bytes* out, i32* error) {
    Bytes exact(block);
    u8* result = nullptr;
    u32 size = 0;
    bool ok = chain.Process(exact.data(), static_cast<u32>(exact.size()), &result, &size);
    *error = chain.lLastError;
    out->assign(result, result + size);
    return ok;
}

// Bytes that differ from line to line and from place to place.
inline Bytes Pattern(std::size_t n, u32 seed = 1) {
    Bytes v(n);
    u32 x = seed * 2654435761u + 12345u;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<u8>(x >> 16);
    }
    return v;
}

// The record of a scaling stage from srcW x srcL to destW x destL, its
// vertical rate destL / srcL.
inline CImageProcess_Parameter_Scale Scale(u32 srcW, u32 srcL, u32 destW, u32 destL, u32 bpp) {
    CImageProcess_Parameter_Scale p{};
    p.dwSrcWidth = srcW;
    p.dwSrcLength = srcL;
    p.dwDestWidth = destW;
    p.dwDestLength = destL;
    p.dwYRateFraction[0] = destL;
    p.dwYRateFraction[1] = srcL;
    p.dwBitsPerPixel = bpp;
    return p;
}

} // namespace stagetest
