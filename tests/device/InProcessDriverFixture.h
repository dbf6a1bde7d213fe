// The driver over one emulated scanner on the in-process link, with its log
// written directly into a folder of the test: the base of the tests that
// open a device and call the exported device functions.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "CScannerManager.h"
#include "device/FakeImageLibrary.h"
#include "emulator/CEmuScanner.h"
#include "io/CInProcessIO.h"
#include "runtime/dbg_test_support.h"
#include "tlapi.h"

namespace devtest {

class InProcessDriverTest : public dbgtest::DebugConfTest {
protected:
    static constexpr IoObjectsRow kInProcessTable[] = {
        {&CInProcessIO::GetDeviceList, &CInProcessIO::Create},
        {nullptr, nullptr},
    };

    void SetUp() override {
        DebugConfTest::SetUp();
        WriteLogConf();
        CScannerManager::SetTransportTable(kInProcessTable);
        CInProcessIO::Attach(&scanner);
    }
    void TearDown() override {
        TLTerminateDriver();
        CInProcessIO::Detach(&scanner);
        CScannerManager::SetTransportTable(nullptr);
        DebugConfTest::TearDown();
    }

    // Level 1, written directly: every line is in the file when a call returns.
    void WriteLogConf() { WriteConf("DebugLevel 1\nSavePath " + folder.path() + "\nBufferedLog 0\n"); }
    // The emulated scanner saw no request it could not make sense of.
    void ExpectNoProtocolErrors() const {
        std::string errors;
        for (const std::string& e : scanner.ProtocolErrors()) {
            errors += e + "\n";
        }
        EXPECT_EQ(errors, "");
    }

    dbgtest::TempDir folder;
    fake::ImageLibrary library;
    emu::CEmuScanner scanner;
};

} // namespace devtest
