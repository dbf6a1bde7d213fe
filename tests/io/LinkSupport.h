// Helpers of the network and service-link tests: the driver's log lines
// caught in a file of the test's own, data patterns, and the check of a
// check condition carried over a link.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "IoObject.h"
#include "dbg.h"
#include "emulator/CEmuScanner.h"
#include "tlstatus.h"

// Turns the log on at level 1 with the lines appended to a file of the
// test's own (the log's writer is not started, so each line is appended
// bare with a line feed); the log's state is put back at the end. It does
// not touch the log's configuration file.
class LogCapture {
public:
    LogCapture() {
        char pattern[] = "/tmp/tl-netlog-XXXXXX";
        int fd = mkstemp(pattern);
        if (fd >= 0) {
            close(fd);
            szPath = pattern;
        }
        EXPECT_EQ(pDbg, nullptr) << "the log's writer runs; its lines would not reach the capture";
        dwSavedLevel = gdwDebugLevel;
        std::memcpy(szSavedLogFile, szLogFile, sizeof szLogFile);
        std::snprintf(szLogFile, sizeof szLogFile, "%s", szPath.c_str());
        gdwDebugLevel = 1;
    }
    ~LogCapture() {
        gdwDebugLevel = dwSavedLevel;
        std::memcpy(szLogFile, szSavedLogFile, sizeof szLogFile);
        if (!szPath.empty()) {
            unlink(szPath.c_str());
        }
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Lines() const {
        std::ifstream in(szPath);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    // The lines written since the last call.
    std::vector<std::string> Take() {
        std::vector<std::string> all = Lines();
        std::vector<std::string> fresh(all.begin() + static_cast<long>(std::min(dwTaken, all.size())),
                                       all.end());
        dwTaken = all.size();
        return fresh;
    }
    static bool Has(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    bool Has(const std::string& line) const { return Has(Lines(), line); }

private:
    std::string szPath;
    u32 dwSavedLevel = 0;
    char szSavedLogFile[sizeof szLogFile] = {};
    std::size_t dwTaken = 0;
};

inline std::string Joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) {
        s += l + "\n";
    }
    return s;
}

// n bytes of a pseudo-random pattern of the seed.
inline emu::Bytes Pattern(std::size_t n, u32 seed) {
    emu::Bytes b(n);
    u32 x = seed;
    for (u8& v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<u8>(x >> 16);
    }
    return b;
}

// A read that ends in a check condition is followed by request sense, whose
// translation is the object's last status.
inline void ExpectCheckConditionIsSensed(IoObject& io, emu::CEmuScanner& scanner) {
    scanner.SetReadBlock(0x69, emu::Bytes(16, 0x5A));
    scanner.InjectFault(emu::CEmuFault::Check(emu::kOpRead, 0x69, emu::CEmuSense::Condition(2, 0x80, 0x03)));
    scanner.ClearLog();
    u8 nvm[16] = {};
    EXPECT_FALSE(io.Read(nvm, sizeof nvm, 0x69));
    EXPECT_EQ(io.lLastStatus, TL_STATUS_NO_PAPER);
    ASSERT_EQ(scanner.CommandLog().size(), 2u);
    EXPECT_EQ(scanner.CommandLog()[1].bOpcode, emu::kOpRequestSense);
}
