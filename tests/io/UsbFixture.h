// The USB transport against emulated scanners on an emulated USB bus, seen
// through the real libusb. The program runs under umockdev's preload
// library (TL_UMOCKDEV_EXECUTOR). The driver's log goes at level 1 into a
// scratch file that the tests read.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "CScannerManager.h"
#include "UsbIOLibUsb_10.h"
#include "dbg.h"
#include "emulator/CEmuDescriptors.h"
#include "emulator/CEmuScanner.h"
#include "emulator/CEmuUsbBus.h"
#include "emulator/CEmuUsbDevice.h"
#include "tlstatus.h"

class UsbOverEmulator : public ::testing::Test {
protected:
    static constexpr u16 kCtrlId = 0x1234;

    void SetUp() override {
        ASSERT_TRUE(emu::CEmuUsbBus::Preloaded()) << "run under umockdev's preload library";
        CScannerManager::CtrlID = kCtrlId;
        char pattern[] = "/tmp/tl-usb-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        szScratch = pattern;
        std::snprintf(szLogFile, sizeof szLogFile, "%s/%s", szScratch.c_str(), kLogFileName);
        gdwDebugLevel = 1;
        bus = std::make_unique<emu::CEmuUsbBus>(BusWithRootHub());
    }

    void TearDown() override {
        io.reset();
        // Every object is gone: no library reference may be left, every
        // claim is released, and no transfer waits that libusb would keep
        // polling for.
        EXPECT_EQ(CUsbIO::iLibusbAttachCount, 0);
        EXPECT_EQ(CUsbIO::pContext, nullptr);
        for (const auto& d : devices) {
            EXPECT_EQ(d->ClaimedInterfaces(), std::vector<u8>{});
            EXPECT_EQ(d->PendingTransfers(), 0u);
            for (const std::string& e : d->ProtocolErrors()) {
                ADD_FAILURE() << "USB: " << e;
            }
        }
        for (const auto& s : scanners) {
            for (const std::string& e : s->ProtocolErrors()) {
                ADD_FAILURE() << "device: " << e;
            }
        }
        devices.clear();
        bus.reset();
        scanners.clear();
        gdwDebugLevel = 0;
        szLogFile[0] = '\0';
        std::error_code ec;
        std::filesystem::remove_all(szScratch, ec);
        CScannerManager::CtrlID = 0;
    }

    virtual bool BusWithRootHub() const { return true; }

    // A scanner with this serial, plugged with the default descriptors
    // changed by layout. Devices are plugged before the first listing.
    emu::CEmuScanner& Plug(const std::string& serial = "EMU0001",
                           void (*layout)(emu::CEmuDescriptorSet&) = nullptr) {
        emu::CEmuIdentity identity = emu::CEmuScanner::DefaultIdentity();
        identity.szSerial = serial;
        auto scanner = std::make_unique<emu::CEmuScanner>(identity);
        scanner->SetExpectedCtrlId(kCtrlId);
        emu::CEmuDescriptorSet d = emu::CEmuDescriptorSet::ForIdentity(identity);
        if (layout != nullptr) {
            layout(d);
        }
        devices.push_back(std::make_unique<emu::CEmuUsbDevice>(*bus, *scanner, d));
        scanners.push_back(std::move(scanner));
        return *scanners.back();
    }
    emu::CEmuUsbDevice& Device(std::size_t i = 0) { return *devices.at(i); }
    emu::CEmuScanner& Scanner(std::size_t i = 0) { return *scanners.at(i); }

    // The record under which the device model would open a scanner.
    static TlDrvDeviceInformation Record(const std::string& serial) {
        TlDrvDeviceInformation info;
        std::memset(&info, 0, sizeof info);
        info.dwInterfaceKind = kTlInterfaceUsb;
        info.wVID = emu::CEmuScanner::DefaultIdentity().wVendorId;
        info.wPID = emu::CEmuScanner::DefaultIdentity().wProductId;
        std::snprintf(info.szSerialNumber, sizeof info.szSerialNumber, "%s", serial.c_str());
        return info;
    }

    // Opens the fixture's object on the scanner with this serial.
    void Open(const std::string& serial = "EMU0001") {
        io = std::make_unique<CUsbIO>();
        TlDrvDeviceInformation info = Record(serial);
        ASSERT_TRUE(io->InitializeDevice(&info)) << io->lLastStatus;
    }

    // Opening with this record fails as "no such device", and the library
    // reference count stays what it was, also after the object's close.
    static void ExpectNoDevice(TlDrvDeviceInformation info) {
        const int before = CUsbIO::iLibusbAttachCount;
        CUsbIO refused;
        EXPECT_FALSE(refused.InitializeDevice(&info));
        EXPECT_EQ(refused.lLastStatus, TL_STATUS_NO_SCANNER);
        EXPECT_EQ(CUsbIO::iLibusbAttachCount, before);
        EXPECT_TRUE(refused.TerminateDevice());
        EXPECT_EQ(CUsbIO::iLibusbAttachCount, before);
    }

    // The listing, owned.
    std::vector<TlDrvDeviceInformation> List() {
        TlDrvDeviceInformation* list = reinterpret_cast<TlDrvDeviceInformation*>(1);
        u32 count = 99;
        CUsbIO::GetDeviceList(&list, &count);
        std::vector<TlDrvDeviceInformation> out;
        if (count == 0) {
            EXPECT_EQ(list, nullptr);
        } else {
            out.assign(list, list + count);
        }
        delete[] list;
        return out;
    }

    std::vector<std::string> LogLines() const {
        std::ifstream in(szLogFile);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    // How many log lines hold this text.
    std::size_t Logged(const std::string& text) const {
        std::size_t n = 0;
        for (const std::string& line : LogLines()) {
            n += line.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    void ClearLog() const { std::ofstream(szLogFile, std::ios::trunc); }

    // The opcodes a scanner received, in order.
    static std::vector<u8> Opcodes(const emu::CEmuScanner& scanner) {
        std::vector<u8> ops;
        for (const emu::CEmuLogEntry& e : scanner.CommandLog()) {
            ops.push_back(e.bOpcode);
        }
        return ops;
    }

    std::string szScratch;
    std::unique_ptr<emu::CEmuUsbBus> bus;
    std::vector<std::unique_ptr<emu::CEmuScanner>> scanners;
    std::vector<std::unique_ptr<emu::CEmuUsbDevice>> devices;
    std::unique_ptr<CUsbIO> io;
};
