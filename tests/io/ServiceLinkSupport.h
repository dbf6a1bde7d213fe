// Helpers of the local service-link tests: a fixture that runs the emulated
// scanner behind the test sharing service, keyed from the device file in a
// temporary HOME.
//
// The segment and lock-file names are the same for the whole machine. CTest
// runs these tests one at a time (RESOURCE_LOCK qmr_service); a lock file of
// the tests' own also keeps test runs of other build folders out while a
// test runs. Every test leaves no queue or segment behind.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "CScannerManager.h"
#include "QMIOLinux.h"
#include "emulator/CEmuDeviceFile.h"
#include "emulator/CEmuScanner.h"
#include "emulator/CEmuServicePeer.h"
#include "io/LinkSupport.h"

// Whether a segment of that name exists.
inline bool SegmentExists(const char* name) {
    int fd = shm_open(name, O_RDONLY, 0);
    if (fd == -1) {
        return false;
    }
    close(fd);
    return true;
}

// Whether a queue of the device file's key exists.
inline bool QueueExists(const std::string& home, int project) {
    key_t key = ftok(emu::DeviceFilePath(home).c_str(), project);
    return key != -1 && msgget(key, 0) != -1;
}

class ServicePeerTest : public ::testing::Test {
public:
    static constexpr u16 kCtrlId = 0x1234;
    // The reply wait of the tests' clients, in place of 30 seconds.
    static constexpr u32 kShortReplyWaitMs = 300;

protected:
    // Whether the service runs from the start of the test.
    virtual bool WithService() const { return true; }

    void SetUp() override {
        iRunLock = open("/tmp/tl-qmr-service-tests.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        ASSERT_NE(iRunLock, -1);
        ASSERT_EQ(flock(iRunLock, LOCK_EX), 0);
        CScannerManager::CtrlID = kCtrlId;
        scanner.SetExpectedCtrlId(kCtrlId);
        ASSERT_FALSE(home.Path().empty());
        ASSERT_TRUE(home.Write(peer.DeviceFile()));
        if (WithService()) {
            ASSERT_TRUE(peer.Start(home.Path()));
        }
    }

    void TearDown() override {
        peer.Stop();
        CScannerManager::CtrlID = 0;
        EXPECT_EQ(Joined(scanner.ProtocolErrors()), "");
        EXPECT_EQ(Joined(peer.Errors()), "");
        // What a failed test may have left.
        for (const emu::CEmuServiceSegment& s : emu::kServiceSegments) {
            shm_unlink(s.szName);
        }
        for (int project : {'M', 'N'}) {
            key_t key = ftok(emu::DeviceFilePath(home.Path()).c_str(), project);
            int id = key == -1 ? -1 : msgget(key, 0);
            if (id != -1) {
                msgctl(id, IPC_RMID, nullptr);
            }
        }
        if (iRunLock != -1) {
            close(iRunLock);
        }
    }

    // The device listed from the file and its object created, with the
    // short reply wait.
    std::unique_ptr<CQMIO> Open() {
        TlDrvDeviceInformation* list = nullptr;
        u32 count = 0;
        CQMIO::GetDeviceList(&list, &count);
        if (count != 1) {
            return nullptr;
        }
        record = list[0];
        delete[] list;
        std::unique_ptr<CQMIO> io(static_cast<CQMIO*>(CQMIO::Create(&record)));
        if (io != nullptr) {
            io->pClient->dwReplyWaitMs = kShortReplyWaitMs;
        }
        return io;
    }

    std::vector<emu::CEmuServiceRequest> RequestsOf(long type) const {
        std::vector<emu::CEmuServiceRequest> out;
        for (const emu::CEmuServiceRequest& r : peer.Requests()) {
            if (r.lType == type) {
                out.push_back(r);
            }
        }
        return out;
    }

    // Waits until the service has sent n replies in all (at most 5 s).
    void AwaitReplies(u32 n) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (peer.Replies() < n && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_GE(peer.Replies(), n);
    }

    int iRunLock = -1;
    emu::CEmuTempHome home;
    emu::CEmuScanner scanner;
    emu::CEmuServicePeer peer{scanner};
    TlDrvDeviceInformation record{};
};

class ServiceLinkWithoutService : public ServicePeerTest {
protected:
    bool WithService() const override { return false; }
};
