// The driver over one emulated scanner, with its log written directly into a
// folder of the test: the bases of the tests that open a device and call the
// exported device functions, on the in-process link or over the network
// direct link on loopback.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "CScannerManager.h"
#include "device/FakeImageLibrary.h"
#include "emulator/CEmuDeviceFile.h"
#include "emulator/CEmuNetPeer.h"
#include "emulator/CEmuScanner.h"
#include "io/CInProcessIO.h"
#include "runtime/dbg_test_support.h"
#include "tlapi.h"

namespace devtest {

class EmulatedDriverTest : public dbgtest::DebugConfTest {
protected:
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

    // With TL_TEST_KEEP_LOG naming a folder, a failed test's driver log is
    // copied there under the test's name before its own folder goes.
    void KeepLogOfAFailure() const {
        const char* keep = std::getenv("TL_TEST_KEEP_LOG");
        if (keep == nullptr || !::testing::Test::HasFailure()) {
            return;
        }
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name() + ".txt";
        std::replace(name.begin(), name.end(), '/', '_');
        std::error_code ignored;
        std::filesystem::copy_file(folder.path() + "/" + kLogFileName, std::string(keep) + "/" + name,
                                   std::filesystem::copy_options::overwrite_existing, ignored);
    }

    dbgtest::TempDir folder;
    fake::ImageLibrary library;
    emu::CEmuScanner scanner;
};

// The scanner on the in-process link, attached for the whole test.
class InProcessDriverTest : public EmulatedDriverTest {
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
        KeepLogOfAFailure();
        CInProcessIO::Detach(&scanner);
        CScannerManager::SetTransportTable(nullptr);
        DebugConfTest::TearDown();
    }
};

// The scanner behind its network peer, found through the device file of a
// temporary HOME. A test sets the scanner up, then calls StartDriver.
class NetworkDriverTest : public EmulatedDriverTest {
protected:
    void SetUp() override {
        DebugConfTest::SetUp();
        CScannerManager::SetTransportTable(nullptr);
        WriteLogConf();
    }
    void TearDown() override {
        TLTerminateDriver();
        KeepLogOfAFailure();
        peer.Stop();
        DebugConfTest::TearDown();
        ExpectNoProtocolErrors();
        std::string errors;
        for (const std::string& e : peer.Errors()) {
            errors += e + "\n";
        }
        EXPECT_EQ(errors, "");
    }

    // Starts the peer, writes its device file and starts the driver.
    void StartDriver() {
        ASSERT_TRUE(peer.Start());
        ASSERT_TRUE(home.Write(peer.DeviceFile()));
        ASSERT_EQ(TLInitializeDriver(0x1234), 0);
    }

    emu::CEmuNetPeer peer{scanner};
    emu::CEmuTempHome home;
};

} // namespace devtest
