// Helpers of the network direct-link tests: the driver's log lines caught in
// a file of the test's own, and a fixture that runs the emulated scanner as
// a network peer on 127.0.0.1 with the device file in a temporary HOME.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "CScannerManager.h"
#include "dbg.h"
#include "emulator/CEmuDeviceFile.h"
#include "emulator/CEmuNetPeer.h"
#include "emulator/CEmuScanner.h"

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
        std::vector<std::string> fresh(all.begin() + static_cast<long>(std::min(dwTaken, all.size())), all.end());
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

// The emulated scanner served on 127.0.0.1 at a free port, a temporary HOME
// holding the device file that points at it, and the driver's controller
// id set as the driver start sets it. TearDown checks that neither the
// device nor the link saw a protocol error.
class NetPeerTest : public ::testing::Test {
public:
    static constexpr u16 kCtrlId = 0x1234;

protected:
    void SetUp() override {
        CScannerManager::CtrlID = kCtrlId;
        scanner.SetExpectedCtrlId(kCtrlId);
        ASSERT_TRUE(peer.Start());
        ASSERT_FALSE(home.Path().empty());
    }

    void TearDown() override {
        peer.Stop();
        CScannerManager::CtrlID = 0;
        EXPECT_EQ(Joined(scanner.ProtocolErrors()), "");
        EXPECT_EQ(Joined(peer.Errors()), "");
    }

    // Writes the device file for the peer, with a device type when given.
    void WriteDeviceFile(std::optional<int> deviceType = std::nullopt) {
        emu::CEmuDeviceFile file = peer.DeviceFile();
        file.iDeviceType = deviceType;
        ASSERT_TRUE(home.Write(file));
    }

    std::vector<emu::CEmuNetRequest> RequestsOf(u16 urbFunction) const {
        std::vector<emu::CEmuNetRequest> out;
        for (const emu::CEmuNetRequest& r : peer.Requests()) {
            if (r.wUrbFunction == urbFunction) {
                out.push_back(r);
            }
        }
        return out;
    }

    emu::CEmuScanner scanner;
    emu::CEmuNetPeer peer{scanner};
    emu::CEmuTempHome home;
};
