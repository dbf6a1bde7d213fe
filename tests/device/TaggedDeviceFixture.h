// A driver with one emulated scanner on the in-process link, opened with an
// inquiry record of the test's choice: the fixture of the tagged-settings
// and pass-through tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "CScannerManager.h"
#include "TlApiGuard.h"
#include "device/FakeImageLibrary.h"
#include "device/DriverFixtures.h"
#include "device/LogTexts.h"
#include "emulator/CEmuInquiryBuilder.h"
#include "emulator/CEmuScanner.h"
#include "io/CInProcessIO.h"
#include "runtime/dbg_test_support.h"
#include "tlapi.h"

namespace devtest {

inline constexpr u16 kTestCtrlId = 0x1234;

// A record with the emulated scanner's texts and the given capability
// bytes (offset, bits).
inline emu::Bytes InquiryWithCapabilities(const std::vector<std::pair<u32, u8>>& capabilities) {
    emu::CEmuInquiryBuilder builder;
    builder.Texts("TLDRV", "Emulated Scanner", "1.00");
    for (const auto& [offset, bits] : capabilities) {
        builder.Capability(offset, bits);
    }
    return builder.Build();
}

class TaggedDeviceTest : public devtest::InProcessDriverTest {
protected:
    void SetUp() override {
        InProcessDriverTest::SetUp();
        CInProcessIO::CarryRawTransfers(true);
    }
    void TearDown() override {
        InProcessDriverTest::TearDown();
        CInProcessIO::CarryRawTransfers(false);
        ExpectNoProtocolErrors();
    }

    // Starts the driver and opens the device with this inquiry record; the
    // device's command log and the driver's log start empty afterwards.
    void Open(const emu::Bytes& inquiry) {
        scanner.Update([&](emu::CEmuState& s) { s.inquiry = inquiry; });
        ASSERT_EQ(TLInitializeDriver(kTestCtrlId), 0);
        ASSERT_EQ(TLInitializeDevice(0, nullptr, &hDevice), 0);
        ASSERT_EQ(hDevice, 1u);
        item = TlFindItem(hDevice);
        ASSERT_NE(item, nullptr);
        scanner.ClearLog();
        ClearLog();
    }
    // Later log lines only.
    void ClearLog() { dwLogMark = LogLines(folder.path()).size(); }
    std::vector<std::string> Texts() const {
        std::vector<std::string> lines = LogLines(folder.path());
        lines.erase(lines.begin(), lines.begin() + static_cast<long>(std::min(dwLogMark, lines.size())));
        return LogTexts(lines);
    }
    // Log lines that hold the text.
    int Logged(const std::string& text) const {
        std::vector<std::string> t = Texts();
        return static_cast<int>(std::count_if(t.begin(), t.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        }));
    }
    void SetBlock(u16 dataType, emu::Bytes block) {
        scanner.Update([&](emu::CEmuState& s) { s.settingBlocks[dataType] = std::move(block); });
    }
    // The commands the device saw as "<opcode> <data type> <length>".
    std::vector<std::string> Commands() const {
        std::vector<std::string> out;
        char text[48];
        for (const emu::CEmuLogEntry& e : scanner.CommandLog()) {
            std::snprintf(text, sizeof text, "%02X %04X %u", e.bOpcode, e.wDataType, e.dwLength);
            out.push_back(text);
        }
        return out;
    }

    u32 hDevice = 0;
    std::size_t dwLogMark = 0;
    CScannerManagerScannerItem* item = nullptr;
};

} // namespace devtest
