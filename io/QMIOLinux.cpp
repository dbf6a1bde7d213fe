#include "QMIOLinux.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "QMIOLinux_DirectLink.h"
#include "dbg.h"
#include "tlstatus.h"

const QMSegmentInfo kQMSegments[QMSEG_COUNT] = {
    {"QMRServiceSHM_ControlIn", kQMSmallSegmentSize, false, "/tmp/.QMRServicelockfile_ControlIn"},
    {"QMRServiceSHM_ControlOut", kQMSmallSegmentSize, true, "/tmp/.QMRServicelockfile_ControlOut"},
    {"QMRServiceSHM_BulkIn", kQMBulkSegmentSize, false, "/tmp/.QMRServicelockfile_BulkIn"},
    {"QMRServiceSHM_BulkOut", kQMBulkSegmentSize, true, "/tmp/.QMRServicelockfile_BulkOut"},
    {"QMRServiceSHM_InterruptIn", kQMSmallSegmentSize, false, "/tmp/.QMRServicelockfile_InterruptIn"},
};

namespace {

// Queue keys: ftok project characters on the device file.
constexpr int kRequestQueueProject = 'M';
constexpr int kReplyQueueProject = 'N';
// Queues and segments are for this user only: another user's process could
// otherwise read or take the requests and replies of the link.
constexpr int kQueueMode = 0600;
constexpr mode_t kSegmentMode = 0600;
constexpr mode_t kLockFileMode = 0644;

constexpr i32 kLockSeconds = 30;
constexpr i32 kTimedReceiveStepUs = 100000;
// The wait for a reply looks at the queue this often: from a few
// microseconds, as most replies come at once, up to one millisecond.
constexpr auto kReplyPollFirst = std::chrono::microseconds(5);
constexpr auto kReplyPollLongest = std::chrono::milliseconds(1);
// At most this many stale replies are dropped before a request.
constexpr int kStaleRepliesLimit = 64;

// The vendor request that carries the 12-byte command.
constexpr u8 kCommandSetup[8] = {0x40, 0x04, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x00};

constexpr const char* kLockFilePathFormat = "/private/tmp/.lockfile_%04X%04X%s";

const IoLinkTexts kTexts = {"=>CQMIO::DoIo  cmd=", "<=CQMIO::DoIo", nullptr};

// The level-1 entry line of an operation, and its exit line with the result.
class CQMIOTrace {
public:
    explicit CQMIOTrace(const char* name) : szName(name) { DbgPrintf(1, "=>CQMIO::%s", szName); }
    bool Return(bool ret) {
        DbgPrintf(1, "<=CQMIO::%s ret=%d", szName, ret ? 1 : 0);
        return ret;
    }

private:
    const char* szName;
};

u32 Payload32(const msgQM& m, std::size_t offset) {
    u32 v;
    std::memcpy(&v, m.mtext + offset, sizeof v);
    return v;
}

void SetPayload32(msgQM* m, std::size_t offset, u32 v) {
    std::memcpy(m->mtext + offset, &v, sizeof v);
}

msgQM Request(QMMSGTYPE type, u32 length) {
    msgQM m;
    std::memset(&m, 0, sizeof m);
    m.mtype = type;
    SetPayload32(&m, kQMPayloadLength, length);
    return m;
}

// Opens the queue of the key, creating it when missing; *created tells
// whether this call made it.
i32 OpenQueue(key_t key, bool* created) {
    *created = false;
    int id = msgget(key, IPC_CREAT | IPC_EXCL | kQueueMode);
    if (id != -1) {
        *created = true;
        return id;
    }
    if (errno != EEXIST) {
        return -1;
    }
    return msgget(key, 0);
}

// Opens the segment read-write, creating it when missing; *created tells
// whether this call made it.
int OpenSegment(const char* name, bool* created) {
    *created = false;
    int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, kSegmentMode);
    if (fd != -1) {
        *created = true;
        return fd;
    }
    if (errno != EEXIST) {
        return -1;
    }
    return shm_open(name, O_RDWR, 0);
}

// Opens (and when missing creates) a lock file in the shared folder. A
// symbolic link or anything but a plain file planted at its name is not
// followed: the lock would otherwise create or hold another file of the
// planter's choice.
bool OpenLockFile(lockf_Info* info, const char* path) {
    InitialInvalidTlLockf(info);
    if (std::strlen(path) >= sizeof info->szPath) {
        return false;
    }
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockFileMode);
    if (fd == -1) {
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    info->fd = fd;
    std::snprintf(info->szPath, sizeof info->szPath, "%s", path);
    return true;
}

void LogStatus(u32 status) {
    DbgPrintf(1, "return status = %d", static_cast<int>(status));
}

} // namespace

// ---- the client ----

CQMClient::CQMClient()
    : TLObj(), lRequestQueue(-1), lReplyQueue(-1), bPending(0), blRequestQueueCreated(false),
      blReplyQueueCreated(false), dwReplyWaitMs(kQMReplyWaitMs),
      dwTransferWaitMs(kIoDefaultTransferTimeoutMs) {
    for (Segment& s : segments) {
        s.fd = -1;
        s.pMap = nullptr;
        InitialInvalidTlLockf(&s.lock);
        s.blCreated = false;
    }
}

CQMClient::~CQMClient() {
    if (lRequestQueue != -1 && blRequestQueueCreated) {
        msgctl(lRequestQueue, IPC_RMID, nullptr);
    }
    if (lReplyQueue != -1 && blReplyQueueCreated) {
        msgctl(lReplyQueue, IPC_RMID, nullptr);
    }
    for (u32 i = 0; i < QMSEG_COUNT; ++i) {
        Segment& s = segments[i];
        if (s.fd == -1) {
            continue;
        }
        if (s.pMap != nullptr) {
            munmap(s.pMap, kQMSegments[i].dwLength);
        }
        if (s.blCreated) {
            shm_unlink(kQMSegments[i].szName);
        }
        close(s.fd);
    }
    for (Segment& s : segments) {
        if (IsValidTlLockf(&s.lock)) {
            DestroyTlLockf(&s.lock);
        }
    }
}

i32 CQMClient::InitMsgQueue() {
    char path[kQMDeviceFilePathLength + 1];
    if (!QMDeviceFilePath(path, sizeof path)) {
        return 0; // logged there
    }
    key_t request = ftok(path, kRequestQueueProject);
    key_t reply = ftok(path, kReplyQueueProject);
    if (request == -1 || reply == -1) {
        return 0; // without the device file there is no key
    }
    lRequestQueue = OpenQueue(request, &blRequestQueueCreated);
    if (lRequestQueue == -1) {
        return 0;
    }
    lReplyQueue = OpenQueue(reply, &blReplyQueueCreated);
    return lReplyQueue == -1 ? 0 : 1;
}

i32 CQMClient::InitSharedMemory() {
    for (u32 i = 0; i < QMSEG_COUNT; ++i) {
        const QMSegmentInfo& info = kQMSegments[i];
        Segment& s = segments[i];
        s.fd = OpenSegment(info.szName, &s.blCreated);
        if (s.fd == -1 || ftruncate(s.fd, info.dwLength) != 0) {
            return 0;
        }
        void* map =
            mmap(nullptr, info.dwLength, info.blDriverWrites ? PROT_WRITE : PROT_READ, MAP_SHARED, s.fd, 0);
        if (map == MAP_FAILED) {
            return 0;
        }
        s.pMap = static_cast<u8*>(map);
        if (!OpenLockFile(&s.lock, info.szLockFile)) {
            return 0;
        }
    }
    return 1;
}

i32 CQMClient::sendMsgToQueue(msgQM* message) {
    if (msgsnd(lRequestQueue, message, kQMPayloadSize, IPC_NOWAIT) == -1) {
        DbgPrintf(1, "msgsnd: %s", std::strerror(errno));
        return 0;
    }
    return 1;
}

i32 CQMClient::getMsgFromQueue(QMMSGTYPE type, msgQM* message, i32 seconds) {
    std::memset(message->mtext, 0, sizeof message->mtext);
    if (seconds == 0) {
        // The service answers every transfer; a service that stopped
        // answering is given up on after the reply wait.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwReplyWaitMs);
        auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(kReplyPollFirst);
        for (;;) {
            if (msgrcv(lReplyQueue, message, kQMPayloadSize, type, IPC_NOWAIT | MSG_NOERROR) != -1) {
                return 1;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != ENOMSG) {
                DbgPrintf(1, "msgrcv: %s", std::strerror(errno));
                return -1;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                DbgPrintf(1, "msgrcv: no reply of type %d within %d ms", static_cast<int>(type),
                          static_cast<int>(dwReplyWaitMs));
                return 0;
            }
            std::this_thread::sleep_for(pause);
            pause = std::min<std::chrono::nanoseconds>(pause * 2, kReplyPollLongest);
        }
    }
    long long budget = static_cast<long long>(seconds) * 1000000LL;
    do {
        ssize_t n = msgrcv(lReplyQueue, message, kQMPayloadSize, type, IPC_NOWAIT | MSG_NOERROR);
        if (n != -1) {
            return n > 0 ? static_cast<i32>(n) : 1;
        }
        if (errno != ENOMSG && errno != EINTR) {
            DbgPrintf(1, "msgrcv: %s", std::strerror(errno));
            return -1;
        }
        usleep(kTimedReceiveStepUs);
        budget -= kTimedReceiveStepUs;
    } while (budget > 0);
    return 0;
}

bool CQMClient::Lock(QMSegment segment) {
    if (!LockTlLockf(&segments[segment].lock, kLockSeconds, false)) {
        int e = errno;
        DbgPrintf(1, " LockTlLockf non-blocking error(%d) = %s", e, std::strerror(e));
        return false;
    }
    return true;
}

void CQMClient::Unlock(QMSegment segment) {
    UnlockTlLockf(&segments[segment].lock);
}

void CQMClient::DropStaleReplies(QMMSGTYPE type) {
    msgQM stale;
    for (int i = 0; i < kStaleRepliesLimit; ++i) {
        if (msgrcv(lReplyQueue, &stale, kQMPayloadSize, type, IPC_NOWAIT | MSG_NOERROR) == -1) {
            return;
        }
        DbgPrintf(1, " dropped a late reply of type %d", static_cast<int>(type));
    }
}

bool CQMClient::Exchange(msgQM* request, QMMSGTYPE replyType, msgQM* reply) {
    DropStaleReplies(replyType);
    return sendMsgToQueue(request) == 1 && getMsgFromQueue(replyType, reply, 0) > 0;
}

bool CQMClient::ControlOut(const u8* buffer, u32 length) {
    if (length > kQMSegments[QMSEG_CONTROL_OUT].dwLength) {
        DbgPrintf(1, " control-out of %d bytes does not fit its segment", static_cast<int>(length));
        return false;
    }
    if (!Lock(QMSEG_CONTROL_OUT)) {
        return false;
    }
    // A command of no data has no buffer to copy from.
    if (length > 0) {
        std::memcpy(segments[QMSEG_CONTROL_OUT].pMap, buffer, length);
    }
    msgQM request = Request(QMMSG_CONTROL_OUT, 0);
    std::memcpy(request.mtext + kQMPayloadLength, kCommandSetup, sizeof kCommandSetup);
    msgQM reply;
    bool ok = Exchange(&request, QMMSG_CONTROL_OUT_REPLY, &reply);
    if (ok && Payload32(reply, kQMPayloadStatus) != kQMStatusDone) {
        LogStatus(Payload32(reply, kQMPayloadStatus));
        ok = false;
    }
    Unlock(QMSEG_CONTROL_OUT);
    return ok;
}

bool CQMClient::BulkIn(u8* buffer, u32 length) {
    const u8* segment = segments[QMSEG_BULK_IN].pMap;
    // A service that keeps answering data pending is asked again only until
    // this deadline.
    const u32 waitMs = std::max(dwReplyWaitMs, dwTransferWaitMs);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    u32 offset = 0;
    u32 remaining = length;
    while (remaining > 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            DbgPrintf(1, " no data within %u ms, transfer failed", waitMs);
            return false;
        }
        if (!Lock(QMSEG_BULK_IN)) {
            return false;
        }
        u32 chunk = std::min(remaining, kQMSegments[QMSEG_BULK_IN].dwLength);
        msgQM request = Request(QMMSG_BULK_IN, chunk);
        msgQM reply;
        if (!Exchange(&request, QMMSG_BULK_IN_REPLY, &reply)) {
            Unlock(QMSEG_BULK_IN);
            return false;
        }
        u32 status = Payload32(reply, kQMPayloadStatus);
        if (status == kQMStatusPending) {
            DbgPrintf(1, "data is pending...");
            Unlock(QMSEG_BULK_IN);
            continue;
        }
        if (status != kQMStatusDone) {
            LogStatus(status);
            Unlock(QMSEG_BULK_IN);
            return false;
        }
        u32 actual = Payload32(reply, kQMPayloadActual);
        if (actual != chunk) {
            DbgPrintf(1, "loop receive data size = %d", static_cast<int>(actual));
        }
        // The chunk asked for fits both the segment and what the caller's
        // buffer has left; more than that is not the reply to this request.
        // A reply of no data moves nothing: asking again would repeat it
        // for ever.
        if (actual > chunk || actual == 0) {
            DbgPrintf(1, " reply of %u bytes to a request of %u, transfer failed", actual, chunk);
            Unlock(QMSEG_BULK_IN);
            return false;
        }
        std::memcpy(buffer + offset, segment, actual);
        offset += actual;
        remaining -= actual;
        Unlock(QMSEG_BULK_IN);
    }
    return true;
}

bool CQMClient::BulkOut(const u8* buffer, u32 length) {
    u8* segment = segments[QMSEG_BULK_OUT].pMap;
    u32 offset = 0;
    u32 remaining = length;
    // One request in any case; data longer than the segment goes in further
    // chunks, so that none of it is lost.
    do {
        if (!Lock(QMSEG_BULK_OUT)) {
            return false;
        }
        u32 chunk = std::min(remaining, kQMSegments[QMSEG_BULK_OUT].dwLength);
        DbgPrintf(1, "send data size = %d", static_cast<int>(chunk));
        if (chunk > 0) {
            std::memcpy(segment, buffer + offset, chunk);
        }
        msgQM request = Request(QMMSG_BULK_OUT, chunk);
        msgQM reply;
        bool ok = Exchange(&request, QMMSG_BULK_OUT_REPLY, &reply);
        if (ok && Payload32(reply, kQMPayloadStatus) != kQMStatusDone) {
            LogStatus(Payload32(reply, kQMPayloadStatus));
            ok = false;
        }
        Unlock(QMSEG_BULK_OUT);
        if (!ok) {
            return false;
        }
        offset += chunk;
        remaining -= chunk;
    } while (remaining > 0);
    return true;
}

i32 CQMClient::Io(QMMSGTYPE type, u8* buffer, u32 length) {
    if (type != QMMSG_CONTROL_OUT && type != QMMSG_BULK_IN && type != QMMSG_BULK_OUT) {
        DbgPrintf(1, " Io not support this message type %d", static_cast<int>(type));
        return 0;
    }
    bool ready = lRequestQueue != -1 && lReplyQueue != -1;
    for (const Segment& s : segments) {
        ready = ready && s.pMap != nullptr && IsValidTlLockf(&s.lock);
    }
    if (!ready || (buffer == nullptr && length > 0)) {
        return 0;
    }
    switch (type) {
    case QMMSG_CONTROL_OUT:
        return ControlOut(buffer, length) ? 1 : 0;
    case QMMSG_BULK_IN:
        return BulkIn(buffer, length) ? 1 : 0;
    default:
        return BulkOut(buffer, length) ? 1 : 0;
    }
}

i32 CQMClient::InterruptIn(bool wait, i32 seconds, u8* buffer, u32 length) {
    Segment& s = segments[QMSEG_INTERRUPT_IN];
    if (lRequestQueue == -1 || lReplyQueue == -1 || s.pMap == nullptr || !IsValidTlLockf(&s.lock) ||
        (buffer == nullptr && length > 0)) {
        return 0;
    }
    if (!Lock(QMSEG_INTERRUPT_IN)) {
        return 0;
    }
    i32 ret = InterruptInLocked(wait, seconds, buffer, length);
    Unlock(QMSEG_INTERRUPT_IN);
    return ret;
}

i32 CQMClient::InterruptInLocked(bool wait, i32 seconds, u8* buffer, u32 length) {
    const u8* segment = segments[QMSEG_INTERRUPT_IN].pMap;
    // The reply's data, held to the segment and to the length asked for.
    auto copy = [&](u32 actual) {
        if (actual > length || actual > kQMSegments[QMSEG_INTERRUPT_IN].dwLength) {
            return false;
        }
        if (actual > 0) { // a read of no data may have no buffer
            std::memcpy(buffer, segment, actual);
        }
        return true;
    };
    msgQM request = Request(QMMSG_INTERRUPT_IN, length);
    request.mtext[kQMPayloadWait] = wait ? 1 : 0;
    msgQM reply;

    if (!wait) {
        DropStaleReplies(QMMSG_INTERRUPT_IN_REPLY);
        if (sendMsgToQueue(&request) != 1 || getMsgFromQueue(QMMSG_INTERRUPT_IN_REPLY, &reply, 0) <= 0) {
            return 0;
        }
        u32 status = Payload32(reply, kQMPayloadStatus);
        if (status == kQMStatusPending) {
            DbgPrintf(1, "data is pending...");
            return 1;
        }
        if (status != kQMStatusDone) {
            LogStatus(status);
            return 0;
        }
        u32 actual = Payload32(reply, kQMPayloadActual);
        if (!copy(actual)) {
            DbgPrintf(1, "return wrong data size = %d", static_cast<int>(actual));
            return 0;
        }
        return 1;
    }

    // An outstanding request is answered later: it is not sent again. With
    // none outstanding, a reply still queued answers a request given up on.
    if (bPending == 0) {
        DropStaleReplies(QMMSG_INTERRUPT_IN_REPLY);
        if (sendMsgToQueue(&request) != 1) {
            return 0;
        }
    }
    i32 got = getMsgFromQueue(QMMSG_INTERRUPT_IN_REPLY, &reply, seconds);
    if (got == 0) {
        DbgPrintf(1, " 1 sec timeout...");
        return 1;
    }
    if (got < 0) {
        bPending = 0;
        return 0;
    }
    u32 status = Payload32(reply, kQMPayloadStatus);
    if (status == kQMStatusPending) {
        DbgPrintf(1, "data is pending...");
        bPending = 1;
        return 1;
    }
    bPending = 0;
    if (status != kQMStatusDone) {
        LogStatus(status);
        return 0;
    }
    u32 actual = Payload32(reply, kQMPayloadActual);
    if (!copy(actual) || actual != length) {
        DbgPrintf(1, "return wrong data size = %d", static_cast<int>(actual));
        return 0;
    }
    return 1;
}

// ---- the transport object ----

CQMIO::CQMIO() : IoObject() {}

CQMIO::~CQMIO() {
    CQMIO::TerminateDevice();
}

void CQMIO::GetDeviceList(TlDrvDeviceInformation** list, u32* count) {
    DbgPrintf(1, "=>CQMIO::GetDeviceList");
    TlDrvDeviceInformation* found = nullptr;
    TlDrvDeviceInformation info;
    std::memset(&info, 0, sizeof info);
    if (QMReadDeviceFile(&info)) {
        // The service moves the data: no endpoints, no transfer size.
        info.dwMaxTransferSize = 0;
        std::snprintf(info.szLockFilePath, sizeof info.szLockFilePath, kLockFilePathFormat, info.wVID,
                      info.wPID, info.szSerialNumber);
        QMLogDeviceRecord(info);
        found = new (std::nothrow) TlDrvDeviceInformation[1];
        if (found != nullptr) {
            found[0] = info;
        }
    }
    u32 n = QMStoreDeviceList(found, list, count);
    DbgPrintf(1, "<=CQMIO::GetDeviceList ret=%d", n);
}

IoObject* CQMIO::Create(TlDrvDeviceInformation* info) {
    return CreateOpenedIoObject<CQMIO>(info);
}

bool CQMIO::InitializeDevice(TlDrvDeviceInformation* info) {
    CQMIOTrace trace("InitializeDevice");
    if (info == nullptr) {
        return trace.Return(Fail(TL_STATUS_PARAMETER_ERROR));
    }
    // An earlier client goes first, so that what it created is not removed
    // under the new one.
    pClient.reset();
    std::unique_ptr<CQMClient> client(new (std::nothrow) CQMClient());
    if (client == nullptr || client->InitMsgQueue() == 0 || client->InitSharedMemory() == 0) {
        return trace.Return(false); // the client is released on the way out
    }
    pClient = std::move(client);
    IoObject::InitializeDevice(info);
    return trace.Return(true);
}

bool CQMIO::TerminateDevice() {
    CQMIOTrace trace("TerminateDevice");
    return trace.Return(IoObject::TerminateDevice());
}

bool CQMIO::CheckDevice() {
    return IoObject::CheckDevice();
}

bool CQMIO::GetButtonStatus(u8* out) {
    auto exchange = DeviceLock(); // the link carries one exchange at a time
    CQMIOTrace trace("GetButtonStatus");
    constexpr u32 kButtonBytes = 8;
    constexpr i32 kButtonWaitSeconds = 1;
    if (out != nullptr) {
        std::memset(out, 0, kButtonBytes);
    }
    if (out == nullptr || pClient == nullptr ||
        pClient->InterruptIn(true, kButtonWaitSeconds, out, kButtonBytes) != 1) {
        return trace.Return(Fail(TL_STATUS_SYSTEM_ERROR));
    }
    return trace.Return(true);
}

// ---- transport primitives ----

const IoLinkTexts& CQMIO::LinkTexts() const {
    return kTexts;
}

bool CQMIO::LinkOpen() {
    return pClient != nullptr;
}

bool CQMIO::SendCommandBlock(const u8* command) {
    u8 block[kIoCommandSize];
    std::memcpy(block, command, sizeof block);
    return pClient->Io(QMMSG_CONTROL_OUT, block, kIoCommandSize) == 1;
}

bool CQMIO::ReceiveData(u8* data, u32 length) {
    pClient->dwTransferWaitMs = TransferTimeoutMs();
    return pClient->Io(QMMSG_BULK_IN, data, length) == 1;
}

bool CQMIO::SendData(const u8* data, u32 length) {
    // Io only reads the buffer of an out-transfer.
    return pClient->Io(QMMSG_BULK_OUT, const_cast<u8*>(data), length) == 1;
}
