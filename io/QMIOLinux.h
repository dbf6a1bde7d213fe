// The local service link. A scanner that a sharing service on this machine
// holds is reached through that service: short requests and replies travel
// through two System V message queues keyed from the network device file
// ("$HOME/Documents/QMR/QMR.json", which must exist), and the transfers'
// data through five POSIX shared-memory segments of agreed names. A lock
// file beside each segment serialises its use between processes: a transfer
// holds it from before its request until it has copied the reply's data.
//
// CQMClient owns the queues, segments and lock files; CQMIO is the IoObject
// that carries the command protocol through it. The transport table does not
// list this link: CQMIO's GetDeviceList and Create are reached only through
// a table row that names them.
//
// Queues and segments are opened with create permission, so whichever side
// starts first creates them; a client removes at its end only the queues
// and segments it created itself, so that a service that set them up keeps
// them for its other clients.
#pragma once

#include <cstddef>
#include <memory>

#include "IoObject.h"
#include "TLDrvThreadType.h"
#include "tlobj.h"

// Message types of the two queues: a request of type n is answered by a
// reply of type n + 5.
enum QMMSGTYPE : long {
    QMMSG_CONTROL_OUT = 2, // the 12-byte command
    QMMSG_BULK_IN = 3,
    QMMSG_BULK_OUT = 4,
    QMMSG_INTERRUPT_IN = 5,
    QMMSG_CONTROL_OUT_REPLY = 7,
    QMMSG_BULK_IN_REPLY = 8,
    QMMSG_BULK_OUT_REPLY = 9,
    QMMSG_INTERRUPT_IN_REPLY = 10,
};

constexpr std::size_t kQMPayloadSize = 16; // the size given to every send and receive

// The message of both queues. Payload fields are in host byte order:
//   0      wait flag of an interrupt-in request (0 or 1), 0 otherwise
//   1-7    0
//   8-11   request: the length asked for (bulk-in, bulk-out, interrupt-in);
//          reply: the status (0 done, 0x40000000 data pending, else error)
//   12-15  reply: the bytes placed in the segment (bulk-in, interrupt-in)
// A control-out request carries the setup bytes 40 04 00 00 00 00 0C 00 in
// payload bytes 8-15 instead.
struct msgQM {
    long mtype;
    u8 mtext[kQMPayloadSize];
};

constexpr std::size_t kQMPayloadWait = 0;
constexpr std::size_t kQMPayloadLength = 8; // the length of a request
constexpr std::size_t kQMPayloadStatus = 8; // the status of a reply
constexpr std::size_t kQMPayloadActual = 12;

// Reply statuses; every other value is an error of the service.
constexpr u32 kQMStatusDone = 0;
constexpr u32 kQMStatusPending = 0x40000000;

// The five segments, in the order in which they are opened and released.
enum QMSegment : u32 {
    QMSEG_CONTROL_IN = 0, // set up, used by no transfer
    QMSEG_CONTROL_OUT,    // the 12-byte command
    QMSEG_BULK_IN,        // one chunk of bulk-in data
    QMSEG_BULK_OUT,       // bulk-out data
    QMSEG_INTERRUPT_IN,   // interrupt-in data
    QMSEG_COUNT,
};

struct QMSegmentInfo {
    const char* szName;     // the shared-memory name
    u32 dwLength;           // bytes
    bool blDriverWrites;    // the driver maps it for writing; the others read-only
    const char* szLockFile; // the lock file beside it
};

extern const QMSegmentInfo kQMSegments[QMSEG_COUNT];

constexpr u32 kQMBulkSegmentSize = 131072;
constexpr u32 kQMSmallSegmentSize = 64;

// How long a transfer waits for its reply, unless the client is told
// otherwise: as long as the network link waits for data.
constexpr u32 kQMReplyWaitMs = 30000;

class CQMClient : public TLObj {
public:
    // No queues, segments or lock files; pending flag clear.
    CQMClient();
    // Removes the queues and unlinks the segments this client created,
    // unmaps and closes every segment and closes the lock files (which stay).
    ~CQMClient();

    CQMClient(const CQMClient&) = delete;
    CQMClient& operator=(const CQMClient&) = delete;

    // Opens both queues, keyed from the device file; 1 or 0.
    i32 InitMsgQueue();
    // Opens, sizes and maps the five segments and opens their lock files; 1
    // or 0. The first failure stops; what was opened stays in the client.
    i32 InitSharedMemory();
    // Sends to the request queue without waiting; 1 or 0.
    i32 sendMsgToQueue(msgQM* message);
    // Receives the first reply of the type. seconds 0: waits for it, at most
    // dwReplyWaitMs, and returns 1; seconds > 0: looks every 100 ms for at
    // most that many seconds and returns the payload bytes received. 0 when
    // the time ran out, -1 on failure.
    i32 getMsgFromQueue(QMMSGTYPE type, msgQM* message, i32 seconds);
    // One transfer through the service (control-out, bulk-in or bulk-out);
    // 1 or 0. Every length the service reports is held to the segment and
    // to the caller's buffer. A bulk-in fails on a reply of no data, and
    // asks again for pending data until dwTransferWaitMs (at least the
    // reply wait) have passed since it started.
    i32 Io(QMMSGTYPE type, u8* buffer, u32 length);
    // One interrupt-in read of length bytes; with wait, a reply is awaited
    // for seconds and an outstanding request is not sent again. A reply that
    // came after an earlier read gave up on it is dropped before a new
    // request goes out. 1 or 0.
    i32 InterruptIn(bool wait, i32 seconds, u8* buffer, u32 length);

    i32 lRequestQueue; // -1 when none
    i32 lReplyQueue;   // -1 when none
    struct Segment {
        i32 fd;   // -1 when none
        u8* pMap; // null when not mapped
        lockf_Info lock;
        bool blCreated; // this client created the segment
    } segments[QMSEG_COUNT];
    u8 bPending; // an interrupt-in request is outstanding at the service
    bool blRequestQueueCreated;
    bool blReplyQueueCreated;
    u32 dwReplyWaitMs; // the longest wait for the reply of a transfer
    // The longest a bulk-in goes on asking for data the service reports
    // pending; the transport sets it from its I/O time-out.
    u32 dwTransferWaitMs;

private:
    // Takes the segment's lock (30 seconds, polled); false with its log line.
    bool Lock(QMSegment segment);
    void Unlock(QMSegment segment);
    // Drops replies of the type that no request of this client awaits (left
    // by a transfer that gave up waiting), so that none is taken for the
    // reply of the next request.
    void DropStaleReplies(QMMSGTYPE type);
    // A request and its reply under a held lock.
    bool Exchange(msgQM* request, QMMSGTYPE replyType, msgQM* reply);
    bool ControlOut(const u8* buffer, u32 length);
    bool BulkIn(u8* buffer, u32 length);
    bool BulkOut(const u8* buffer, u32 length);
    i32 InterruptInLocked(bool wait, i32 seconds, u8* buffer, u32 length);
};

class CQMIO : public IoObject {
public:
    CQMIO();
    // TerminateDevice, then the base; releasing the client then removes what
    // it created.
    ~CQMIO() override;

    // Lists the device of the device file without any traffic: a new array
    // of one record and the count 1, or null and 0. Each pointer is written
    // only when not null.
    static void GetDeviceList(TlDrvDeviceInformation** list, u32* count);
    // A new object with the service link set up; null when it cannot be.
    static IoObject* Create(TlDrvDeviceInformation* info);

    // Makes a new client and opens its queues and segments, then runs the
    // base; a client that cannot be set up is released.
    bool InitializeDevice(TlDrvDeviceInformation* info) override;
    // The base only: the client stays, with its queues and segments.
    bool TerminateDevice() override;
    // Reports the device present without traffic unless an exchange broke
    // off; IoLockStart then sets up a new client.
    bool CheckDevice() override;
    // One interrupt-in read of 8 bytes with wait, 1 second; the output may
    // stay zero after a time-out or a data-pending reply.
    bool GetButtonStatus(u8* out) override;

    std::unique_ptr<CQMClient> pClient; // null when none

protected:
    const IoLinkTexts& LinkTexts() const override;
    bool LinkOpen() override;
    bool SendCommandBlock(const u8* command) override;
    bool ReceiveData(u8* data, u32 length) override;
    bool SendData(const u8* data, u32 length) override;
};
