// The emulated scanner behind a local sharing service: the service's side
// of the service link, served on a thread of its own in the test process.
// It keys its two System V message queues from the device file in a HOME
// folder (ftok on "$HOME/Documents/QMR/QMR.json", 'M' for requests and 'N'
// for replies), creates the five shared-memory segments of agreed names and
// answers each request with a reply of the request's type + 5:
//
//   2 control-out   the 12 command bytes in "QMRServiceSHM_ControlOut"
//   3 bulk-in       in-data of the open command, then its status, into
//                   "QMRServiceSHM_BulkIn"; payload 12 tells how many bytes
//   4 bulk-out      out-data of the open command from "QMRServiceSHM_BulkOut"
//   5 interrupt-in  one 8-byte button event into "QMRServiceSHM_InterruptIn";
//                   with no event a data-pending reply, and for a request
//                   with wait the event follows later, unasked
//
// Message payloads are 16 bytes in host byte order (offset 0 the wait flag,
// 8 the length asked for or the reply's status, 12 the reply's length). The
// service never takes the segments' lock files: the driver holds them while
// it waits for a reply. Each request records whether its segment's lock was
// held by this process when the request came in.
//
// The names of the segments and lock files are fixed for the whole machine:
// one peer at a time, and Stop (or the destructor) removes the queues and
// unlinks the segments; the lock files stay.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CEmuDeviceFile.h"
#include "CEmuFaultList.h"
#include "CEmuScanner.h"
#include "EmuBytes.h"

namespace emu {

// Request types; a reply carries the request's type + kServiceReplyOffset.
enum : long {
    kServiceControlOut = 2,
    kServiceBulkIn = 3,
    kServiceBulkOut = 4,
    kServiceInterruptIn = 5,
    kServiceReplyOffset = 5,
};

constexpr u32 kServiceDone = 0;
constexpr u32 kServicePending = 0x40000000;
constexpr u32 kServiceDeviceGone = 0x80000001; // the status when the device cannot be reached
constexpr u32 kServiceBulkSize = 131072;
constexpr u32 kServiceSmallSize = 64;
constexpr std::size_t kServicePayloadSize = 16;

struct CEmuServiceSegment {
    const char* szName;
    u32 dwLength;
    const char* szLockFile;
};

// In the order control-in, control-out, bulk-in, bulk-out, interrupt-in.
extern const CEmuServiceSegment kServiceSegments[5];

// One request as the service read it.
struct CEmuServiceRequest {
    long lType = 0;
    std::array<u8, kServicePayloadSize> bPayload{};
    u8 bWait = 0;          // payload byte 0
    u32 dwLength = 0;      // payload bytes 8-11
    bool blLocked = false; // the segment's lock file was locked by this process
    Bytes data;            // control-out: the command; bulk-out: the data
};

enum class EEmuServiceFault {
    NoReply,   // the request is taken and never answered
    Status,    // answered with dwValue as the status, nothing done
    Pending,   // answered data pending, nothing done
    ShortData, // a bulk-in or button event answered with at most dwValue bytes
    LongData,  // a bulk-in or button event whose reply claims dwValue bytes more
    LateReply, // answered after dwValue milliseconds
    // this request and every later one of its type answered data pending,
    // for dwValue milliseconds or until the next command
    PendingFor,
};

// A fault that comes due on the n-th request of a type (0: any type),
// counted from its injection, and then is spent.
struct CEmuServiceFault {
    EEmuServiceFault eKind = EEmuServiceFault::NoReply;
    long lType = 0;
    u32 dwNth = 1;
    u32 dwValue = 0;
};

class CEmuServicePeer {
public:
    explicit CEmuServicePeer(CEmuScanner& scanner);
    ~CEmuServicePeer();
    CEmuServicePeer(const CEmuServicePeer&) = delete;
    CEmuServicePeer& operator=(const CEmuServicePeer&) = delete;

    // Sets up the queues keyed from the device file under home (which must
    // exist) and the segments, and serves on a thread of its own; false
    // when any of them cannot be set up.
    bool Start(const std::string& home);
    // The service goes away: it stops serving, removes its queues and
    // unlinks its segments.
    void Stop();

    void InjectFault(const CEmuServiceFault& fault);

    // ---- observation ----

    std::vector<CEmuServiceRequest> Requests() const;
    void ClearRequests();
    // Replies sent so far.
    u32 Replies() const;
    // What the driver did against the link (a wrong setup, a length beyond
    // its segment, an interrupt request while one is outstanding, ...);
    // empty for a well-behaved driver.
    std::vector<std::string> Errors() const;
    // The device file that names the scanner of this service.
    CEmuDeviceFile DeviceFile() const;

private:
    void Serve();
    void ServeRequest(long type, const u8* payload);
    // Answers a waiting interrupt-in request when a button event came.
    void ServeOutstanding();
    bool Reply(long requestType, u32 status, u32 actual);
    bool LockHeld(const char* path) const;
    std::vector<CEmuServiceFault> DueFaults(long type);
    void Error(const std::string& text);
    void Record(const CEmuServiceRequest& request);
    void Release();

    CEmuScanner& scanner;
    u32 dwLink = 0;

    mutable std::mutex lock;
    CEmuFaultList<CEmuServiceFault> faults;
    std::vector<CEmuServiceRequest> requests;
    std::vector<std::string> errors;
    u32 dwReplies = 0;

    int iRequestQueue = -1;
    int iReplyQueue = -1;
    std::array<int, 5> fds{{-1, -1, -1, -1, -1}};
    std::array<u8*, 5> maps{};
    bool blOutstanding = false; // an interrupt-in request with wait awaits its event
    long lPendingType = 0;      // requests of this type are answered data pending (PendingFor)
    std::chrono::steady_clock::time_point tPendingUntil;

    std::atomic<bool> blStop{false};
    std::thread thread;
};

} // namespace emu
