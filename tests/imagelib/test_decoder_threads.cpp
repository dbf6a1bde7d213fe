// Several threads decode at once, each its own image id, as the JPEG decode
// threads of several scan jobs do: every result equals the one-thread decode.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "own_decoder_util.h"

namespace {

using imagelib_test::Bytes;
using imagelib_test::DecodeOwn;
using imagelib_test::OwnDecode;

// Expected images are decoded before any thread starts and are only read afterwards, so the shared
// vectors need no lock. Each DecodeOwn call works on its own image.
TEST(ImagelibDecoderThreads, ConcurrentDecodesEqualOneThread) {
    const char* const names[] = {"c420.jpg", "grey.jpg", "c422_restart_1_q30.jpg", "rgb.jpg"};
    std::vector<Bytes> files;
    std::vector<OwnDecode> expected;
    for (const char* name : names) {
        files.push_back(imagelib_test::ReadFixture(name));
        expected.push_back(DecodeOwn(files.back(), 0, 1, 16));
        ASSERT_EQ(expected.back().result, 1) << name;
    }
    // Threads only count failures here, and the one check on the total is made after all have been
    // joined.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while the thread runs.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 10; ++round) {
                // Threads start at different files and move on each round: thread 3 in round 2
                // takes file 5 % 4 = 1.
                const size_t f = static_cast<size_t>(t + round) % files.size();
                const OwnDecode d = DecodeOwn(files[f], 0, 1, 16);
                if (d.result != 1 || d.pixels != expected[f].pixels || d.idAfter != 0) {
                    ++mismatches;
                }
                EXIFIMAGEINFO info{};
                if (PTJPGReadEXIFImageInfo(&info, files[f].data(), static_cast<long>(files[f].size())) != 1) {
                    ++mismatches;
                }
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
