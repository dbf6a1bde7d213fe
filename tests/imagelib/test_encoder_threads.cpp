// Encoders in several threads at once: the first use of the process-wide
// colour tables and byte writers is raced on purpose; every thread's files
// equal the ones one thread makes alone.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "encoder_test_util.h"

namespace {

TEST(EncoderThreads, ConcurrentEncodersMakeTheSameFiles) {
    constexpr int kThreads = 6;
    const encoder_test::Image colour = encoder_test::MakeImage(45, 33, 3, 9);
    const encoder_test::Image grey = encoder_test::MakeImage(45, 33, 1, 9);
    const encoder_test::Settings colourSet{0x30, 80, 1};
    const encoder_test::Settings greySet{0, 80, 0};
    std::vector<encoder_test::Bytes> colourFiles(kThreads);
    std::vector<encoder_test::Bytes> greyFiles(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                colourFiles[static_cast<size_t>(t)] = encoder_test::EncodeBands(colour, colourSet, 16);
                greyFiles[static_cast<size_t>(t)] = encoder_test::EncodeWhole(grey, greySet);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    const encoder_test::Bytes colourAlone = encoder_test::EncodeWhole(colour, colourSet);
    const encoder_test::Bytes greyAlone = encoder_test::EncodeWhole(grey, greySet);
    ASSERT_FALSE(colourAlone.empty());
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(colourFiles[static_cast<size_t>(t)], colourAlone) << "thread " << t;
        EXPECT_EQ(greyFiles[static_cast<size_t>(t)], greyAlone) << "thread " << t;
    }
}

} // namespace
