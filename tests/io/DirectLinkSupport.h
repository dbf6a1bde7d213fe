// Helpers of the network direct-link tests: a fixture that runs the emulated
// scanner as a network peer on 127.0.0.1 with the device file in a temporary
// HOME.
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
#include "io/LinkSupport.h"
#include "emulator/CEmuDeviceFile.h"
#include "emulator/CEmuNetPeer.h"
#include "emulator/CEmuScanner.h"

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
