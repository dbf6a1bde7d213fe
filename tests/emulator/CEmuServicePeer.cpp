/*
 * Plays the service's end of a message-queue and shared-memory link, passing a driver's requests
 * on to the emulated scanner. Start creates the queues and segments and launches one thread, which
 * receives a request, applies the faults that are due, moves data between a segment and the
 * scanner and sends the reply. The test's own thread injects faults and reads the logs meanwhile,
 * so these share one mutex, while the link, the outstanding request and the pending state are
 * touched by the serving thread alone once it runs. Stop ends that thread before the queues and
 * mappings go.
 */
#include "CEmuServicePeer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

namespace emu {

// The position in this table is also the index into fds and maps, so the order must match the
// index enum below.
const CEmuServiceSegment kServiceSegments[5] = {
    {"QMRServiceSHM_ControlIn", kServiceSmallSize, "/tmp/.QMRServicelockfile_ControlIn"},
    {"QMRServiceSHM_ControlOut", kServiceSmallSize, "/tmp/.QMRServicelockfile_ControlOut"},
    {"QMRServiceSHM_BulkIn", kServiceBulkSize, "/tmp/.QMRServicelockfile_BulkIn"},
    {"QMRServiceSHM_BulkOut", kServiceBulkSize, "/tmp/.QMRServicelockfile_BulkOut"},
    {"QMRServiceSHM_InterruptIn", kServiceSmallSize, "/tmp/.QMRServicelockfile_InterruptIn"},
};

namespace {

enum : std::size_t { kControlIn, kControlOut, kBulkIn, kBulkOut, kInterruptIn };

// Wakes the serving thread; no request has this type.
constexpr long kWakeType = 1;
// Pause between two looks for a button event while a waiting request is open; it bounds how late
// an event or a new request is noticed.
constexpr auto kOutstandingPoll = std::chrono::milliseconds(2);
// A control-out request carries these in payload bytes 8 to 15, where the other types have a
// length. The last two, low byte first, give 12, the size of the command block.
constexpr u8 kCommandSetup[8] = {0x40, 0x04, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x00};
constexpr u32 kButtonEventSize = 8;

// The layout System V queues require: the type first, then the payload. The size given to msgsnd
// and msgrcv counts mtext only.
struct Message {
    long mtype;
    u8 mtext[kServicePayloadSize];
};

// The copy avoids reading a u32 through a pointer that may not be aligned for it.
u32 Host32(const u8* p) {
    u32 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Both values are passed as unsigned long, so a format must use %lu for them; a format with one
// conversion ignores b. Text beyond 159 characters is cut.
std::string Text(const char* format, unsigned long a, unsigned long b = 0) {
    char text[160];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

// Expects a type already checked to be in range, since whatever is not listed falls to
// interrupt-in.
std::size_t SegmentOf(long type) {
    switch (type) {
    case kServiceControlOut:
        return kControlOut;
    case kServiceBulkIn:
        return kBulkIn;
    case kServiceBulkOut:
        return kBulkOut;
    default:
        return kInterruptIn;
    }
}

} // namespace

CEmuServicePeer::CEmuServicePeer(CEmuScanner& s) : scanner(s) {}

// A std::thread that is still joinable when destroyed terminates the process, so the thread is
// joined here first.
CEmuServicePeer::~CEmuServicePeer() {
    Stop();
}

// Refuses while a thread is already serving. Any later failure undoes the partial setup through
// Release, so Start can be tried again.
bool CEmuServicePeer::Start(const std::string& home) {
    if (thread.joinable()) {
        return false;
    }
    std::string path = DeviceFilePath(home);
    // ftok builds the key from the file's identity and the letter, and fails when the file does
    // not exist. The driver gets the same queues only by using the same file and letters.
    key_t request = ftok(path.c_str(), 'M');
    key_t reply = ftok(path.c_str(), 'N');
    if (request == -1 || reply == -1) {
        return false;
    }
    iRequestQueue = msgget(request, IPC_CREAT | 0600);
    iReplyQueue = msgget(reply, IPC_CREAT | 0600);
    bool ok = iRequestQueue != -1 && iReplyQueue != -1;
    // The loop ends at the first failure; entries not reached keep -1 and null, which Release
    // skips.
    for (std::size_t i = 0; ok && i < fds.size(); ++i) {
        const CEmuServiceSegment& s = kServiceSegments[i];
        fds[i] = shm_open(s.szName, O_RDWR | O_CREAT, 0600);
        ok = fds[i] != -1 && ftruncate(fds[i], s.dwLength) == 0;
        if (ok) {
            void* map = mmap(nullptr, s.dwLength, PROT_READ | PROT_WRITE, MAP_SHARED, fds[i], 0);
            ok = map != MAP_FAILED;
            // A failed mapping is stored as null, not as MAP_FAILED, because Release unmaps
            // whatever is not null.
            maps[i] = ok ? static_cast<u8*>(map) : nullptr;
        }
    }
    if (!ok) {
        Release();
        return false;
    }
    // The link and the flags are set before the thread exists, so it starts from settled values
    // without a lock.
    dwLink = scanner.OpenLink();
    blStop = false;
    blOutstanding = false;
    thread = std::thread([this] { Serve(); });
    return true;
}

void CEmuServicePeer::Stop() {
    // The flag is set before the wake message, so a thread woken from a blocking receive finds it
    // on its next round. Should the queue be full, the send fails without blocking, but then the
    // thread has messages to receive and reaches the flag anyway.
    blStop = true;
    if (thread.joinable()) {
        Message wake{};
        wake.mtype = kWakeType;
        msgsnd(iRequestQueue, &wake, kServicePayloadSize, IPC_NOWAIT);
        thread.join();
    }
    // Only after the join, because the thread reads the queue ids and writes through the mappings.
    Release();
}

// Each handle is reset once it is released, so a second call, or one after a half-finished Start,
// does nothing for what is already gone.
void CEmuServicePeer::Release() {
    if (iRequestQueue != -1) {
        msgctl(iRequestQueue, IPC_RMID, nullptr);
        iRequestQueue = -1;
    }
    if (iReplyQueue != -1) {
        msgctl(iReplyQueue, IPC_RMID, nullptr);
        iReplyQueue = -1;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (maps[i] != nullptr) {
            munmap(maps[i], kServiceSegments[i].dwLength);
            maps[i] = nullptr;
        }
        if (fds[i] != -1) {
            shm_unlink(kServiceSegments[i].szName);
            close(fds[i]);
            fds[i] = -1;
        }
    }
}

// ---- configuration and observation ----

void CEmuServicePeer::InjectFault(const CEmuServiceFault& fault) {
    std::lock_guard<std::mutex> guard(lock);
    faults.Add(fault);
}

std::vector<CEmuServiceRequest> CEmuServicePeer::Requests() const {
    std::lock_guard<std::mutex> guard(lock);
    return requests;
}

void CEmuServicePeer::ClearRequests() {
    std::lock_guard<std::mutex> guard(lock);
    requests.clear();
}

u32 CEmuServicePeer::Replies() const {
    std::lock_guard<std::mutex> guard(lock);
    return dwReplies;
}

std::vector<std::string> CEmuServicePeer::Errors() const {
    std::lock_guard<std::mutex> guard(lock);
    return errors;
}

// Takes the mutex itself, and std::mutex is not recursive: a caller must not hold it. The same
// goes for Record and DueFaults.
void CEmuServicePeer::Error(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock);
    errors.push_back(text);
}

void CEmuServicePeer::Record(const CEmuServiceRequest& request) {
    std::lock_guard<std::mutex> guard(lock);
    requests.push_back(request);
}

CEmuDeviceFile CEmuServicePeer::DeviceFile() const {
    CEmuIdentity id = scanner.State().identity;
    CEmuDeviceFile f;
    f.szVendorName = id.szVendor;
    f.szProductName = id.szProduct;
    f.szSerialNo = id.szSerial;
    f.wVendorId = id.wVendorId;
    f.wProductId = id.wProductId;
    return f;
}

// A fault with type 0 matches every request. The list is locked because a test may inject a fault
// while the thread is serving.
std::vector<CEmuServiceFault> CEmuServicePeer::DueFaults(long type) {
    std::lock_guard<std::mutex> guard(lock);
    return faults.Due([type](const CEmuServiceFault& f) { return f.lType == 0 || f.lType == type; });
}

// A lockf lock of this process on the file, as the kernel lists it: "N:
// POSIX ADVISORY WRITE <pid> <major>:<minor>:<inode> <start> <end>".
bool CEmuServicePeer::LockHeld(const char* path) const {
    struct stat st;
    if (stat(path, &st) != 0) {
        return false;
    }
    std::ifstream locks("/proc/locks");
    std::string pid = std::to_string(getpid());
    std::string inode = ":" + std::to_string(st.st_ino);
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, owner, file;
        fields >> number >> kind >> mode >> access >> owner >> file;
        // The inode is compared as the end of the last field, with its colon: ":45" matches
        // "08:01:45" but not "08:01:145".
        if (kind == "POSIX" && owner == pid && file.size() > inode.size() &&
            file.compare(file.size() - inode.size(), inode.size(), inode) == 0) {
            return true;
        }
    }
    return false;
}

// ---- serving ----

void CEmuServicePeer::Serve() {
    // Without an outstanding request the thread sleeps in msgrcv. With one it must watch both the
    // scanner and the queue, so it polls instead.
    while (!blStop) {
        Message m{};
        ssize_t n;
        if (blOutstanding) {
            ServeOutstanding();
            n = msgrcv(iRequestQueue, &m, kServicePayloadSize, 0, IPC_NOWAIT | MSG_NOERROR);
            if (n == -1 && errno == ENOMSG) {
                std::this_thread::sleep_for(kOutstandingPoll);
                continue;
            }
        } else {
            n = msgrcv(iRequestQueue, &m, kServicePayloadSize, 0, MSG_NOERROR);
        }
        if (n == -1) {
            if (errno == EINTR) {
                continue;
            }
            return; // the queue is gone
        }
        if (m.mtype == kWakeType) {
            // A wake message only leads back to the loop condition, where the stop flag is tested.
            continue;
        }
        // A short request is reported but still served; m was zeroed, so the bytes that did not
        // arrive read as 0.
        if (n != static_cast<ssize_t>(kServicePayloadSize)) {
            Error(Text("request of type %lu with %lu payload bytes", static_cast<unsigned long>(m.mtype),
                       static_cast<unsigned long>(n)));
        }
        ServeRequest(m.mtype, m.mtext);
    }
}

// The type is shifted by the offset, so a bulk-in request of type 3 is answered with type 8.
// Payload bytes 0 to 7 stay zero.
bool CEmuServicePeer::Reply(long requestType, u32 status, u32 actual) {
    Message m{};
    m.mtype = requestType + kServiceReplyOffset;
    std::memcpy(m.mtext + 8, &status, sizeof status);
    std::memcpy(m.mtext + 12, &actual, sizeof actual);
    {
        // Counted first, so that a test that sees the reply sees the count.
        std::lock_guard<std::mutex> guard(lock);
        ++dwReplies;
    }
    // A full queue (a driver that stopped reading) must not hold up Stop.
    return msgsnd(iReplyQueue, &m, kServicePayloadSize, IPC_NOWAIT) == 0;
}

void CEmuServicePeer::ServeOutstanding() {
    u8 event[kButtonEventSize];
    if (!scanner.TakeButtonEvent(dwLink, event)) {
        return;
    }
    // The event is in the segment before the reply goes out, because the driver may read it as
    // soon as the reply arrives.
    std::memcpy(maps[kInterruptIn], event, sizeof event);
    blOutstanding = false;
    Reply(kServiceInterruptIn, kServiceDone, kButtonEventSize);
}

// Handles one request in stages: decode and check it, collect the due faults, apply those that
// replace the normal answer, then do the work of its type. Most deviations from the protocol are
// only logged, and serving goes on.
void CEmuServicePeer::ServeRequest(long type, const u8* payload) {
    CEmuServiceRequest r;
    r.lType = type;
    std::memcpy(r.bPayload.data(), payload, kServicePayloadSize);
    r.bWait = payload[0];
    r.dwLength = Host32(payload + 8);
    if (type < kServiceControlOut || type > kServiceInterruptIn) {
        Error(Text("request of type %lu", static_cast<unsigned long>(type)));
        Record(r);
        // No reply is sent for an unknown type, but the request is still recorded.
        return;
    }
    // Looked up before any delay or reply, while the driver should still be holding the lock for
    // this request.
    r.blLocked = LockHeld(kServiceSegments[SegmentOf(type)].szLockFile);
    for (std::size_t i = 1; i < 8; ++i) {
        if (payload[i] != 0) {
            Error(Text("request of type %lu with payload byte %lu set", static_cast<unsigned long>(type), i));
        }
    }
    if (type != kServiceInterruptIn && payload[0] != 0) {
        Error(Text("request of type %lu with the wait flag", static_cast<unsigned long>(type)));
    }

    u32 delayMs = 0;
    bool noReply = false;
    bool pending = false;
    bool statusFault = false;
    u32 status = kServiceDone;
    // Starts at the largest bulk length, so without a ShortData fault it limits nothing.
    u32 shortData = kServiceBulkSize;
    u32 extra = 0;
    // Several faults can come due on one request. Each sets its own variable, so they combine, for
    // instance a delay with a forced status.
    for (const CEmuServiceFault& f : DueFaults(type)) {
        switch (f.eKind) {
        case EEmuServiceFault::NoReply:
            noReply = true;
            break;
        case EEmuServiceFault::Status:
            statusFault = true;
            status = f.dwValue;
            break;
        case EEmuServiceFault::Pending:
            pending = true;
            break;
        case EEmuServiceFault::ShortData:
            shortData = f.dwValue;
            break;
        case EEmuServiceFault::LongData:
            extra = f.dwValue;
            break;
        case EEmuServiceFault::LateReply:
            delayMs = f.dwValue;
            break;
        case EEmuServiceFault::PendingFor:
            lPendingType = type;
            tPendingUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(f.dwValue);
            break;
        }
    }
    // A command clears the pending period of another type, but not one set for commands
    // themselves; otherwise such a fault would cancel itself right here.
    if (type == kServiceControlOut && lPendingType != kServiceControlOut) {
        lPendingType = 0; // a command ends the pending replies
    }
    // With a PendingFor of 500 on bulk-in, each bulk-in request within 500 ms is answered pending,
    // unless a command comes between.
    pending |= lPendingType == type && std::chrono::steady_clock::now() < tPendingUntil;
    if (noReply) {
        Record(r);
        return;
    }
    if (delayMs > 0) {
        // This sleeps on the serving thread, so later requests wait as well, and so does the join
        // in Stop.
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    }
    // The scanner is not touched here, so its data is still there for a later request. A forced
    // status wins over pending.
    if (statusFault || pending) {
        Record(r);
        Reply(type, statusFault ? status : kServicePending, 0);
        return;
    }

    switch (type) {
    case kServiceControlOut: {
        if (std::memcmp(payload + 8, kCommandSetup, sizeof kCommandSetup) != 0) {
            Error("control-out request without the command's setup bytes");
        }
        const u8* block = maps[kControlOut];
        r.data.assign(block, block + 12);
        // Recorded before the reply, so a test that has seen the reply also finds the request.
        Record(r);
        if (!scanner.LinkAlive(dwLink)) {
            dwLink = scanner.OpenLink(); // the service opens its device again
        }
        // The link is tested again after the command, so one that ended while the command was
        // handled is reported as a device that is gone.
        if (dwLink == 0 || !scanner.ReceiveCommand(dwLink, block, 12) || !scanner.LinkAlive(dwLink)) {
            Reply(type, kServiceDeviceGone, 0);
            return;
        }
        Reply(type, kServiceDone, 0);
        return;
    }
    case kServiceBulkIn: {
        Record(r);
        if (r.dwLength == 0 || r.dwLength > kServiceBulkSize) {
            Error(Text("bulk-in request of %lu bytes", r.dwLength));
            Reply(type, kServiceDeviceGone, 0);
            return;
        }
        u32 want = std::min(r.dwLength, shortData);
        u8* out = maps[kBulkIn];
        u32 got = 0;
        // One call may give only part of the data, so it is repeated until the wanted length is
        // reached or nothing more comes.
        while (got < want) {
            std::size_t k = scanner.TakeInData(dwLink, out + got, want - got);
            if (k == 0) {
                break;
            }
            got += static_cast<u32>(k);
        }
        // Silence applies only when bytes were wanted: with a ShortData value of 0, want is 0 and
        // a reply of length 0 is still sent.
        if (got == 0 && want > 0) {
            return; // the device answers nothing: neither does the service
        }
        // Only the claim grows: 100 bytes taken with a LongData value of 5 are reported as 105.
        Reply(type, kServiceDone, got + extra);
        return;
    }
    case kServiceBulkOut: {
        // Checked before the copy, which would otherwise read past the end of the mapped segment.
        // A length of 0 is allowed here, unlike for bulk-in, and does not reach the scanner.
        if (r.dwLength > kServiceBulkSize) {
            Error(Text("bulk-out request of %lu bytes", r.dwLength));
            Record(r);
            Reply(type, kServiceDeviceGone, 0);
            return;
        }
        const u8* in = maps[kBulkOut];
        r.data.assign(in, in + r.dwLength);
        Record(r);
        if (r.dwLength > 0 && !scanner.ReceiveData(dwLink, in, r.dwLength)) {
            Reply(type, kServiceDeviceGone, 0);
            return;
        }
        Reply(type, kServiceDone, 0);
        return;
    }
    default: {
        Record(r);
        if (r.bWait != 0 && blOutstanding) {
            Error("interrupt-in request with wait while one is outstanding");
        }
        if (r.dwLength != kButtonEventSize) {
            Error(Text("interrupt-in request of %lu bytes", r.dwLength));
        }
        u8 event[kButtonEventSize];
        if (scanner.TakeButtonEvent(dwLink, event)) {
            std::memcpy(maps[kInterruptIn], event, sizeof event);
            // All 8 bytes are in the segment whatever the faults; only the reported length
            // changes, to 4 for a ShortData value of 4.
            Reply(type, kServiceDone, std::min(kButtonEventSize, shortData) + extra);
            return;
        }
        if (r.bWait != 0) {
            // A waiting request thus gets two replies of the same type: pending now, and done from
            // ServeOutstanding once an event exists.
            blOutstanding = true; // the event follows when it comes
        }
        Reply(type, kServicePending, 0);
        return;
    }
    }
}

} // namespace emu
