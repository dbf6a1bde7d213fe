// A sharing service that answers the service-link client with any replies:
// any status, any byte count, replies of other types than the one awaited.
// The client runs on queues and segments of the run's own (private queues,
// buffers in place of the shared segments, lock files in the run's scratch
// folder), so that no other user of the machine-wide names is disturbed.
// The input's first four bytes choose the transfers (kind and length), the
// rest is the service's replies, nine bytes each: a type byte (0: the reply
// to the request, else another type), the status and the byte count. Every
// transfer must stay within its buffer (of exactly its length) and the
// segment, give 1 or 0 and end within its short wait. The queues and lock
// files are removed when the run ends; a run stopped by a crash leaves them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "FuzzScratch.h"
#include "QMIOLinux.h"

namespace {

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

constexpr u32 kShortWaitMs = 5;
constexpr std::size_t kReplySize = 9;

struct CServiceReply {
    long lType; // 0: the reply type of the request
    u32 dwStatus;
    u32 dwActual;
};

// The client with its queues and segments, and a service thread that
// answers each request with the next reply of the current input.
class CFuzzService {
public:
    CFuzzService() {
        iRequests = ::msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        iReplies = ::msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        Require(iRequests != -1 && iReplies != -1);
        std::atexit([] { Instance().RemoveQueues(); });
        const std::string& folder = FuzzScratchFolder();
        client.lRequestQueue = iRequests;
        client.lReplyQueue = iReplies;
        for (u32 i = 0; i < QMSEG_COUNT; ++i) {
            buffers[i].assign(kQMSegments[i].dwLength, 0);
            client.segments[i].pMap = buffers[i].data(); // fd -1: the client unmaps nothing
            std::string lock = folder + "/lock" + std::to_string(i);
            Require(CreateTlLockf(&client.segments[i].lock, lock.c_str()));
        }
        client.dwReplyWaitMs = kShortWaitMs;
        client.dwTransferWaitMs = kShortWaitMs;
        std::thread([this] { Serve(); }).detach(); // lives as long as the run
    }

    static CFuzzService& Instance() {
        static CFuzzService* service = new CFuzzService();
        return *service;
    }

    // Gives the replies of an input; the previous input's left-overs go.
    void Begin(std::vector<CServiceReply> replies) {
        std::lock_guard<std::mutex> lock(mutex);
        Drain();
        script = std::move(replies);
        next = 0;
        client.bPending = 0;
    }

    void End() {
        std::lock_guard<std::mutex> lock(mutex);
        script.clear();
        next = 0;
        Drain();
    }

    CQMClient client;

private:
    void Serve() {
        for (;;) {
            bool answered = false;
            {
                std::lock_guard<std::mutex> lock(mutex);
                msgQM request;
                if (next < script.size() &&
                    ::msgrcv(iRequests, &request, kQMPayloadSize, 0, IPC_NOWAIT | MSG_NOERROR) != -1) {
                    const CServiceReply& r = script[next++];
                    msgQM reply;
                    std::memset(&reply, 0, sizeof reply);
                    reply.mtype = r.lType != 0 ? r.lType : request.mtype + 5;
                    std::memcpy(reply.mtext + kQMPayloadStatus, &r.dwStatus, sizeof r.dwStatus);
                    std::memcpy(reply.mtext + kQMPayloadActual, &r.dwActual, sizeof r.dwActual);
                    // The data a bulk-in or interrupt-in reply announces.
                    for (u32 s : {QMSEG_BULK_IN, QMSEG_INTERRUPT_IN}) {
                        std::memset(buffers[s].data(), static_cast<int>(next), buffers[s].size());
                    }
                    Require(::msgsnd(iReplies, &reply, kQMPayloadSize, IPC_NOWAIT) == 0);
                    answered = true;
                }
            }
            if (!answered) {
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        }
    }

    // Both queues emptied.
    void Drain() {
        msgQM m;
        while (::msgrcv(iRequests, &m, kQMPayloadSize, 0, IPC_NOWAIT | MSG_NOERROR) != -1) {
        }
        while (::msgrcv(iReplies, &m, kQMPayloadSize, 0, IPC_NOWAIT | MSG_NOERROR) != -1) {
        }
    }

    void RemoveQueues() {
        ::msgctl(iRequests, IPC_RMID, nullptr);
        ::msgctl(iReplies, IPC_RMID, nullptr);
    }

    int iRequests = -1;
    int iReplies = -1;
    std::vector<u8> buffers[QMSEG_COUNT];
    std::mutex mutex;
    std::vector<CServiceReply> script;
    std::size_t next = 0;
};

u32 Le32(const u8* p) {
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kOps = 4;
    constexpr std::size_t kMostReplies = 64;
    if (size < kOps || (size - kOps) / kReplySize > kMostReplies) {
        return 0;
    }
    std::vector<CServiceReply> replies;
    for (const u8* p = data + kOps; p + kReplySize <= data + size; p += kReplySize) {
        replies.push_back({p[0] == 0 ? 0 : static_cast<long>(p[0] % 10 + 1), Le32(p + 1), Le32(p + 5)});
    }
    CFuzzService& service = CFuzzService::Instance();
    service.Begin(std::move(replies));
    for (std::size_t i = 0; i < kOps; ++i) {
        const u8 op = data[i];
        // Up to about 260 KB: a bulk transfer of two or more segments.
        const u32 length = static_cast<u32>(op >> 2) * 4133u;
        std::vector<u8> buffer(length, 0x5A);
        u8* p = buffer.empty() ? nullptr : buffer.data();
        i32 ok = 0;
        switch (op & 3) {
        case 0:
            ok = service.client.Io(QMMSG_CONTROL_OUT, p, length % (kQMSmallSegmentSize + 8));
            break;
        case 1:
            ok = service.client.Io(QMMSG_BULK_IN, p, length);
            break;
        case 2:
            ok = service.client.Io(QMMSG_BULK_OUT, p, length);
            break;
        default:
            ok = service.client.InterruptIn(false, 0, p, length % (kQMSmallSegmentSize + 8));
            break;
        }
        Require(ok == 0 || ok == 1);
    }
    service.End();
    return 0;
}
