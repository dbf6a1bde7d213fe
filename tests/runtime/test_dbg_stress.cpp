// Many threads logging at once: every line comes out exactly once and
// intact, in buffered mode after many wraps of the ring and with the last
// lines written just before the log stops.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "DbgPrint.h"
#include "TLDrvThreadType.h"
#include "dbg.h"
#include "dbg_test_support.h"

namespace {

using dbgtest::DebugConfTest;
using dbgtest::ParseLine;
using dbgtest::TempDir;

// The payload of line i of thread t: its length varies from 0 to 149, so
// that the whole line stays within the 255-byte bound.
std::string Payload(unsigned t, unsigned i) {
    return std::string((i * 37 + t * 11) % 150, static_cast<char>('a' + (i + t) % 26));
}

using DebugLogStress = DebugConfTest;

TEST_F(DebugLogStress, EveryLineOnceAndIntact) {
    struct Case {
        int buffered;
        unsigned linesPerThread;
    } cases[] = {{1, 6000}, {0, 250}};
    constexpr unsigned kThreads = 8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.buffered);
        TempDir dir;
        WriteConf("DebugLevel 2\nBufferedLog " + std::to_string(c.buffered) + "\nSavePath " + dir.path() +
                  "\n");
        InitializeDbg(nullptr);
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < kThreads; ++t) {
            threads.emplace_back([t, &c] {
                u64 self = GetCurrentTlThreadId();
                DbgNewThread(self);
                for (unsigned i = 0; i < c.linesPerThread; ++i) {
                    DbgPrintf(2, "T%u L%u %s", t, i, Payload(t, i).c_str());
                    DbgPrintf(3, "filtered T%u L%u", t, i);
                }
                DbgDelThread(self);
            });
        }
        for (auto& th : threads) {
            th.join();
        }
        DbgPrintf(1, "last line");
        TerminateDbg();

        auto content = dbgtest::ReadFile(dir / "TLDrv.txt");
        ASSERT_TRUE(content);
        if (c.buffered) {
            EXPECT_GT(content->size(), 8u * CDbgPrint::kRingSize);
        }
        ASSERT_EQ(content->substr(content->size() - 2), "\r\n");
        std::map<std::pair<unsigned, unsigned>, int> seen;
        std::size_t bad = 0;
        std::string lastText;
        for (const auto& line : dbgtest::SplitCrLf(*content)) {
            auto parsed = ParseLine(line);
            if (!parsed || parsed->indent % 4 != 0 || parsed->indent > 28) {
                ++bad;
                continue;
            }
            lastText = parsed->text;
            unsigned t = 0;
            unsigned i = 0;
            int consumed = 0;
            if (std::sscanf(parsed->text.c_str(), "T%u L%u %n", &t, &i, &consumed) == 2) {
                if (t >= kThreads || i >= c.linesPerThread ||
                    parsed->text.substr(consumed) != Payload(t, i)) {
                    ++bad;
                    continue;
                }
                ++seen[{t, i}];
            } else if (!IsBanner(parsed->text) && parsed->text != "last line") {
                ++bad;
            }
        }
        EXPECT_EQ(bad, 0u);
        EXPECT_EQ(seen.size(), kThreads * c.linesPerThread);
        std::size_t repeated = 0;
        for (const auto& [key, count] : seen) {
            repeated += count != 1 ? 1 : 0;
        }
        EXPECT_EQ(repeated, 0u);
        EXPECT_EQ(lastText, "last line");
    }
}

// A burst from one thread right before the stop: whatever is still in the
// ring when the stop is requested is written before the print thread ends.
TEST_F(DebugLogStress, LinesStillInTheRingAtStopAreWritten) {
    constexpr unsigned kLines = 3000;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        TempDir dir;
        WriteConf("DebugLevel 1\nSavePath " + dir.path() + "\n");
        InitializeDbg(nullptr);
        for (unsigned i = 0; i < kLines; ++i) {
            DbgPrintf(1, "burst %u %s", i, Payload(0, i).c_str());
        }
        TerminateDbg();
        auto content = dbgtest::ReadFile(dir / "TLDrv.txt");
        ASSERT_TRUE(content);
        unsigned next = 0;
        for (const auto& line : dbgtest::SplitCrLf(*content)) {
            auto parsed = ParseLine(line);
            ASSERT_TRUE(parsed) << line;
            unsigned i = 0;
            if (std::sscanf(parsed->text.c_str(), "burst %u", &i) == 1) {
                ASSERT_EQ(i, next);
                ++next;
            }
        }
        EXPECT_EQ(next, kLines);
    }
}

} // namespace
