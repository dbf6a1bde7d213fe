// The scan engine's encode and decode threads at once: several threads
// encode and decode pages through the exported functions (with whichever
// codec the program has), each with its own record; every result equals the
// one-thread result and no image id stays in use.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "codec_test_util.h"

namespace {

using codec_test::Bytes;

// One thread first produces the reference streams and pixels. The workers then only read these
// vectors, so they need no lock, and the library object is declared first so that it outlives
// them.
TEST(ImagelibCodecThreads, EncodersAndDecodersAtOnce) {
    codec_test::StartedLibrary library;
    constexpr int kThreads = 6;
    constexpr int kRounds = 4;
    std::vector<Bytes> pages;
    std::vector<Bytes> jpegs;
    std::vector<Bytes> lines;
    for (int t = 0; t < kThreads; ++t) {
        const int components = t % 2 == 0 ? 1 : 3;
        // Width, component count and seed depend on t, so results swapped between threads would
        // not match. Thread 3, for instance, has 51 colour pixels per line, a stride of 153.
        pages.push_back(codec_test::Page(48 + t, 70, components, static_cast<unsigned>(t)));
        const codec_test::Encoded e = codec_test::EncodeExported(
            pages.back(),
            codec_test::EncodeRecord(8 * components, components == 1 ? codec_test::kGrey : codec_test::kRGB,
                                     0x3A, 48 + t, 70, components * (48 + t)));
        ASSERT_EQ(e.message, 0);
        jpegs.push_back(e.jpeg);
        lines.push_back(codec_test::DecodeExported(e.jpeg, 16).pixels);
    }
    // Sized before any thread starts; each thread writes only its own element, so no lock is
    // needed.
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while threads run.
        threads.emplace_back([&, t] {
            const int components = t % 2 == 0 ? 1 : 3;
            for (int round = 0; round < kRounds; ++round) {
                const codec_test::Encoded e = codec_test::EncodeExported(
                    pages[static_cast<size_t>(t)],
                    codec_test::EncodeRecord(8 * components,
                                             components == 1 ? codec_test::kGrey : codec_test::kRGB, 0x3A,
                                             48 + t, 70, components * (48 + t)));
                const codec_test::Decoded d = codec_test::DecodeExported(jpegs[static_cast<size_t>(t)], 16);
                if (e.message != 0 || e.jpeg != jpegs[static_cast<size_t>(t)] || d.message != 0 ||
                    d.pixels != lines[static_cast<size_t>(t)] || d.idAfter != 0) {
                    // A round counts once however many checks fail.
                    ++failures[static_cast<size_t>(t)];
                }
            }
        });
    }
    // All threads must be finished before their counts are read.
    for (std::thread& th : threads) {
        th.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[static_cast<size_t>(t)], 0) << "thread " << t;
    }
    EXPECT_EQ(codec_test::IdsInUse(), 0);
}

} // namespace
