// The emulated scanner as a network peer of the direct link: a TCP server on
// 127.0.0.1 that presents the scanner as a USB device. It accepts one
// connection at a time (the host's listing connects, reads descriptors and
// closes; then the host's transport connects), greets each with the device's
// identity "%x&%x&%s" (vendor id, product id, serial) or a refusal, and then
// serves framed transfers: every request is a 52-byte header (big-endian
// fields, the setup bytes as they stand), followed by its out-data; every
// answer is a 52-byte return header, followed by exactly the asked in-data.
//
//   urb 0x0017, out, ep 0        the 12-byte command
//   urb 0x0009, out, bulk-out ep out-data of the open command
//   urb 0x0009, in,  bulk-in ep  in-data of the open command, then its
//                                status; with no command open, the button
//                                query (20 bytes, bytes 4-11 the buttons)
//   urb 0x000B, in,  ep 0        GET_DESCRIPTOR from the descriptor tables
//
// The scanner model answers the commands; the peer carries them. Faults of
// the link itself (wrong sequence numbers, a close in the middle of a reply,
// a lying descriptor length, answers that trickle in, claim more than was
// asked or leave stray bytes behind, a slow reader, silence or a refusal
// instead of the greeting) are injected here; the device's own faults (stall, dropped
// links, check conditions) in the model.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CEmuDescriptors.h"
#include "CEmuDeviceFile.h"
#include "CEmuFaultList.h"
#include "CEmuScanner.h"
#include "EmuBytes.h"

namespace emu {

constexpr u32 kNetHeaderSize = 52;
constexpr u32 kNetButtonReplySize = 20;

// Request-block functions of the header.
enum : u16 {
    kUrbBulkOrInterrupt = 0x0009,
    kUrbGetDescriptor = 0x000B,
    kUrbVendorDevice = 0x0017,
};

// One request header as the peer read it.
struct CEmuNetRequest {
    u32 dwConnection = 0; // 1 for the first connection accepted
    std::array<u8, kNetHeaderSize> bRaw{};
    u32 dwCommand = 0;
    u32 dwSeqnum = 0;
    u32 dwDevid = 0;
    u32 dwDirection = 0;
    u32 dwEp = 0;
    u16 wUrbFunction = 0;
    u32 dwTransferFlags = 0;
    u32 dwLength = 0; // transfer_buffer_length
    std::array<u8, 8> bSetup{};

    static CEmuNetRequest Decode(const u8* header);
};

enum class EEmuNetFault {
    WrongSeqnum,      // the return header carries another sequence number
    CloseMidFrame,    // the peer closes the connection halfway through its answer
    DescriptorLength, // a descriptor answer's length field is one more than the bytes returned
    SlowAnswer,       // the answer goes out one byte at a time, dwValue milliseconds apart
    LongAnswer,       // the length field claims dwValue bytes more than asked, and they follow
    StrayBytes,       // dwValue bytes that belong to no answer follow it
};

// A fault that comes due on the n-th request of a kind (0: any request
// function), counted from its injection, and then is spent.
struct CEmuNetFault {
    EEmuNetFault eKind = EEmuNetFault::WrongSeqnum;
    u16 wUrbFunction = 0;
    u32 dwNth = 1;
    u32 dwValue = 0;
};

class CEmuNetPeer {
public:
    explicit CEmuNetPeer(CEmuScanner& scanner);
    CEmuNetPeer(CEmuScanner& scanner, CEmuDescriptorSet descriptors);
    ~CEmuNetPeer();
    CEmuNetPeer(const CEmuNetPeer&) = delete;
    CEmuNetPeer& operator=(const CEmuNetPeer&) = delete;

    // Listens on 127.0.0.1 at port (0: a free port chosen by the system)
    // and serves connections on a thread of its own until Stop.
    bool Start(u16 port = 0);
    void Stop();
    u16 Port() const { return wPort; }

    // ---- configuration, for the connections accepted after the call ----

    // Greets with the identity text of the scanner (the default).
    void GreetWithIdentity();
    // Greets with any text: a refusal ("BUSY", "BUSY_...",
    // "HAVEREALDEVICEPLUGIN", "NODEVICE") or another identity.
    void GreetWith(const std::string& text);
    // Sends no greeting; the connection is served once the host gives up
    // and closes it.
    void StaySilent();
    void SetDescriptors(CEmuDescriptorSet descriptors);
    void InjectFault(const CEmuNetFault& fault);
    // A slow reader takes out-data in pieces of 16 KiB with a pause after
    // each, through a receive buffer of 32 KiB, so that a large bulk-out
    // finds the host's socket full.
    void SetSlowReader(bool slow);

    // ---- observation ----

    // The greeting sent to the next connection.
    std::string Greeting() const;
    std::vector<CEmuNetRequest> Requests() const;
    void ClearRequests();
    // Connections accepted so far.
    u32 Connections() const;
    // What the host did against the link's framing (unknown requests, a
    // bulk-in asking for more than the device answers, ...); empty for a
    // well-behaved host.
    std::vector<std::string> Errors() const;
    // The device file that points a host at this peer: the scanner's
    // identity, 127.0.0.1 and the port.
    CEmuDeviceFile DeviceFile() const;

private:
    enum class EGreeting { Identity, Text, Silent };

    void Serve();
    void ServeConnection(int fd, u32 connection);
    // Serves one request; false when the connection is to end.
    // How an answer goes out, by the faults due on its request.
    struct CAnswerFaults {
        bool blCut = false; // close halfway through
        u32 dwSlowMs = 0;   // pause between single bytes
        u32 dwLong = 0;     // more bytes claimed and sent
        u32 dwStray = 0;    // more bytes sent
    };

    bool ServeRequest(int fd, u32 link, const CEmuNetRequest& request);
    bool ServeBulkIn(int fd, u32 link, const CEmuNetRequest& request, const CAnswerFaults& faults,
                     u32 seqnum);
    // Sends the return header and the in-data as the faults say; false when
    // the connection is to end.
    bool Answer(int fd, u8* header, const u8* data, std::size_t n, const CAnswerFaults& faults) const;
    bool ReadExact(int fd, u8* out, std::size_t n) const;
    bool ReadOutData(int fd, u32 link, const CEmuNetRequest& request);
    void Error(const std::string& text);
    std::vector<CEmuNetFault> DueFaults(const CEmuNetRequest& request);

    CEmuScanner& scanner;

    mutable std::mutex lock;
    CEmuDescriptorSet descriptors;
    EGreeting eGreeting = EGreeting::Identity;
    std::string szGreetingText;
    bool blSlowReader = false;
    CEmuFaultList<CEmuNetFault> faults;
    std::vector<CEmuNetRequest> requests;
    std::vector<std::string> errors;
    u32 dwConnections = 0;

    int iListen = -1;
    u16 wPort = 0;
    std::atomic<bool> blStop{false};
    std::thread thread;
};

} // namespace emu
