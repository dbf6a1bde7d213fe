// The texts of the driver's log lines, as device tests compare them.
#pragma once

#include <string>
#include <vector>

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

} // namespace devtest
