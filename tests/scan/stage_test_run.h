// Runs one stage (or a short list of stages) of the driver's stage table over
// a page given as blocks, for the tests of the stages.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "CImageProcess.h"
#include "CScanner.h"

namespace stagetest {

using Bytes = std::vector<std::uint8_t>;

// A chain over the given entries; lLastError tells why it was refused.
struct Chain {
    CImageProcess chain;
    bool built = false;

    Chain(std::uint32_t id, const void* record) {
        CImageProcess_InitializeParameter entry{id, const_cast<void*>(record)};
        built = chain.Initialize(1, &entry);
    }
    explicit Chain(const std::vector<CImageProcess_InitializeParameter>& list) {
        built = chain.Initialize(static_cast<std::uint32_t>(list.size()), list.data());
    }

    // One block through the chain; the output is copied.
    Bytes Block(const Bytes& in, std::size_t from = 0, std::size_t size = SIZE_MAX) {
        if (size == SIZE_MAX) {
            size = in.size() - from;
        }
        Bytes copy(in.begin() + static_cast<std::ptrdiff_t>(from),
                   in.begin() + static_cast<std::ptrdiff_t>(from + size));
        u8* out = nullptr;
        u32 outSize = 0;
        EXPECT_TRUE(chain.Process(copy.data(), static_cast<u32>(copy.size()), &out, &outSize))
            << "code " << chain.lLastError;
        return Bytes(out, out + outSize);
    }

    // The page cut into blocks of the given sizes in turn (the last block
    // takes what is left); the blocks' outputs one after the other.
    Bytes Page(const Bytes& in, const std::vector<std::size_t>& blockSizes) {
        Bytes all;
        std::size_t at = 0;
        for (std::size_t i = 0; at < in.size(); ++i) {
            std::size_t size = blockSizes.empty() ? in.size() : blockSizes[i % blockSizes.size()];
            if (size > in.size() - at) {
                size = in.size() - at;
            }
            Bytes part = Block(in, at, size);
            all.insert(all.end(), part.begin(), part.end());
            at += size;
        }
        return all;
    }
};

inline Bytes RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes out(n);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(gen() & 0xFF);
    }
    return out;
}

} // namespace stagetest
