// The texts of the driver's log lines, as device tests compare them.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dbg.h"

#include "runtime/dbg_test_support.h"

namespace devtest {

// Log lines (DebugConfTest::LogLines) without their prefixes and
// indentation.
inline std::vector<std::string> LogTexts(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        auto parsed = dbgtest::ParseLine(line);
        out.push_back(parsed ? parsed->text : line);
    }
    return out;
}

// The log's lines once every line printed before the call is in the file:
// the log writer has a thread of its own, so a mark line is printed and
// read back (for at most 3 s; read gives the file's lines).
template <class Read> std::vector<std::string> FlushedLogLines(Read&& read) {
    static std::atomic<int> marks{0};
    const std::string mark = "-- log mark " + std::to_string(++marks) + " --";
    DbgPrintf(1, "%s", mark.c_str());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (;;) {
        std::vector<std::string> lines = read();
        for (const std::string& line : lines) {
            if (line.find(mark) != std::string::npos) {
                return lines;
            }
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return lines;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace devtest
