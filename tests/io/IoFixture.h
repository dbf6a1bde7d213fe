// An IoObject connected to an emulated scanner over the in-process link,
// with the driver's controller id set as the driver start sets it.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "CScannerManager.h"
#include "emulator/CEmuScanner.h"
#include "io/CInProcessIO.h"

// A test name from a case's description: letters and digits kept, the
// rest turned into '_'.
inline std::string CaseName(const char* what) {
    std::string name;
    for (const char* p = what; *p != '\0'; ++p) {
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    return name;
}

class IoOverEmulator : public ::testing::Test {
protected:
    static constexpr u16 kCtrlId = 0x1234;

    void SetUp() override {
        CScannerManager::CtrlID = kCtrlId;
        scanner.SetExpectedCtrlId(kCtrlId);
        io = std::make_unique<CInProcessIO>(scanner);
        ASSERT_TRUE(io->Open());
    }

    void TearDown() override {
        io.reset();
        CScannerManager::CtrlID = 0;
        std::string errors;
        for (const std::string& e : scanner.ProtocolErrors()) {
            errors += e + "\n";
        }
        EXPECT_TRUE(errors.empty()) << errors;
    }

    // The opcodes the device has received, in order.
    std::vector<u8> Opcodes() const {
        std::vector<u8> ops;
        for (const emu::CEmuLogEntry& e : scanner.CommandLog()) {
            ops.push_back(e.bOpcode);
        }
        return ops;
    }

    emu::CEmuScanner scanner;
    std::unique_ptr<CInProcessIO> io;
};
