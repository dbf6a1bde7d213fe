/*
 * Carries the scanner model over loopback TCP. A thread accepts a connection, greets it and
 * answers its framed requests in turn until the host closes, a transfer fails, a fault ends it or
 * Stop is called. Out-data are read from the socket and handed to the model, in-data are taken
 * from the model, and the answers go out through one function that applies the link's faults. The
 * link number got from the model at the greeting stays with the connection, so a device that drops
 * its links ends it at a later transfer. The mutex guards the settings and records shared with the
 * callers and is not held during socket transfers.
 */
#include "CEmuNetPeer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace emu {

namespace {

// This also bounds how long Stop waits for a thread that is idle in Serve or ReadExact.
constexpr int kPollMilliseconds = 50; // how often a waiting peer looks at its stop flag
constexpr std::size_t kPieceSize = 64 * 1024;
// With the 1 ms pause after each 16 KiB, a slow reader takes at most about 16 MB per second.
constexpr std::size_t kSlowPieceSize = 16 * 1024;
constexpr int kSlowReceiveBuffer = 32 * 1024;
constexpr auto kSlowPause = std::chrono::milliseconds(1);

// A request must carry 1 and its answer carries 3; ServeRequest ends the connection on another
// command.
constexpr u32 kCommandSubmit = 1;
constexpr u32 kCommandReturn = 3;
constexpr u32 kDirectionIn = 1;

// The setup bytes keep USB's little-endian order while the header fields are big-endian: bytes 12
// 01 give 0x0112.
u16 Le16(const u8* p) {
    return static_cast<u16>(p[0] | p[1] << 8);
}

// send may take fewer bytes than given, so the rest is offered again until all are taken.
// MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE would
// end the process. With n = 0, as for an empty greeting, it succeeds without a call.
bool WriteAll(int fd, const u8* p, std::size_t n) {
    while (n > 0) {
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k <= 0) {
            return false;
        }
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

// The endpoint numbers the device's tables give its scanner function: the
// first interface that is not a printer's.
void ScannerEndpoints(const CEmuDescriptorSet& d, u32* bulkIn, u32* bulkOut) {
    *bulkIn = 0;
    *bulkOut = 0;
    // The search ends at the first interface of another class even if that has no bulk endpoints;
    // the numbers then stay 0.
    for (const CEmuInterface& i : d.interfaces) {
        if (i.bClass == kClassPrinter) {
            continue;
        }
        for (const CEmuEndpoint& e : i.endpoints) {
            // The low two attribute bits are the transfer type, and bit 7 of the address is the
            // direction: 0x81 sets bulkIn to 1, 0x02 sets bulkOut to 2.
            if ((e.bAttributes & 3) == kTransferBulk) {
                *((e.bAddress & 0x80) != 0 ? bulkIn : bulkOut) = e.bAddress & 0x0F;
            }
        }
        return;
    }
}

// Arguments the format does not use are ignored by snprintf, so one helper serves messages with
// one to three values. Text beyond 159 characters is cut.
std::string Text(const char* format, unsigned a, unsigned b = 0, unsigned c = 0) {
    char text[160];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

} // namespace

// h must point at 52 readable bytes; the setup bytes are the last eight, 44-51. Fields not picked
// out here remain visible in bRaw only, and dwConnection is filled in by ServeConnection.
CEmuNetRequest CEmuNetRequest::Decode(const u8* h) {
    CEmuNetRequest r;
    std::memcpy(r.bRaw.data(), h, kNetHeaderSize);
    r.dwCommand = Be32(h);
    r.dwSeqnum = Be32(h + 4);
    r.dwDevid = Be32(h + 8);
    r.dwDirection = Be32(h + 12);
    r.dwEp = Be32(h + 16);
    r.wUrbFunction = Be16(h + 20);
    r.dwTransferFlags = Be32(h + 24);
    r.dwLength = Be32(h + 28);
    std::memcpy(r.bSetup.data(), h + 44, 8);
    return r;
}

// The tables are made from the identity as it is now. A later change of the identity shows in
// Greeting, which reads it anew, but not in these tables.
CEmuNetPeer::CEmuNetPeer(CEmuScanner& s)
    : CEmuNetPeer(s, CEmuDescriptorSet::ForIdentity(s.State().identity)) {}

CEmuNetPeer::CEmuNetPeer(CEmuScanner& s, CEmuDescriptorSet d) : scanner(s), descriptors(std::move(d)) {}

// The thread works on this object, and destroying a std::thread that is still joinable would
// terminate the process.
CEmuNetPeer::~CEmuNetPeer() {
    Stop();
}

bool CEmuNetPeer::Start(u16 port) {
    if (iListen >= 0) {
        return false;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // Lets a fixed port be bound again while connections of an earlier listener linger in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Up to about eight hosts can queue while another is served. getsockname replaces a requested
    // port 0 by the one the system chose.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return false;
    }
    iListen = fd;
    wPort = ntohs(addr.sin_port);
    // Stop leaves the flag true, so it must be cleared before the thread starts, or Serve would
    // return at once after a restart.
    blStop = false;
    thread = std::thread([this] { Serve(); });
    return true;
}

// The join comes before the close, so that the thread does not poll a descriptor number that is
// closed or already used for something else. A second call finds nothing to do, and Start may
// follow.
void CEmuNetPeer::Stop() {
    blStop = true;
    if (thread.joinable()) {
        thread.join();
    }
    if (iListen >= 0) {
        ::close(iListen);
        iListen = -1;
    }
}

// ---- configuration and observation ----

void CEmuNetPeer::GreetWithIdentity() {
    std::lock_guard<std::mutex> guard(lock);
    eGreeting = EGreeting::Identity;
}

void CEmuNetPeer::GreetWith(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock);
    eGreeting = EGreeting::Text;
    szGreetingText = text;
}

void CEmuNetPeer::StaySilent() {
    std::lock_guard<std::mutex> guard(lock);
    eGreeting = EGreeting::Silent;
}

// ServeRequest copies the tables for each request, so a change reaches an open connection at its
// next request.
void CEmuNetPeer::SetDescriptors(CEmuDescriptorSet d) {
    std::lock_guard<std::mutex> guard(lock);
    descriptors = std::move(d);
}

void CEmuNetPeer::InjectFault(const CEmuNetFault& fault) {
    std::lock_guard<std::mutex> guard(lock);
    faults.Add(fault);
}

// The receive buffer is set when a connection begins, whereas ReadOutData looks at the flag anew
// for each request.
void CEmuNetPeer::SetSlowReader(bool slow) {
    std::lock_guard<std::mutex> guard(lock);
    blSlowReader = slow;
}

std::string CEmuNetPeer::Greeting() const {
    std::lock_guard<std::mutex> guard(lock);
    switch (eGreeting) {
    case EGreeting::Text:
        return szGreetingText;
    case EGreeting::Silent:
        return {};
    case EGreeting::Identity:
        break;
    }
    // State takes the scanner's lock while this peer's lock is held, so code running under the
    // scanner's lock must not call into the peer.
    CEmuIdentity id = scanner.State().identity;
    // The ids are lowercase hex without padding: 0x1234 and 0x00AB give "1234&ab&". The serial is
    // appended afterwards so that Text's buffer does not limit its length.
    return Text("%x&%x&", id.wVendorId, id.wProductId) + id.szSerial;
}

std::vector<CEmuNetRequest> CEmuNetPeer::Requests() const {
    std::lock_guard<std::mutex> guard(lock);
    return requests;
}

void CEmuNetPeer::ClearRequests() {
    std::lock_guard<std::mutex> guard(lock);
    requests.clear();
}

u32 CEmuNetPeer::Connections() const {
    std::lock_guard<std::mutex> guard(lock);
    return dwConnections;
}

std::vector<std::string> CEmuNetPeer::Errors() const {
    std::lock_guard<std::mutex> guard(lock);
    return errors;
}

// Takes the lock itself, and the mutex is not recursive, so callers must have released it.
void CEmuNetPeer::Error(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock);
    errors.push_back(text);
}

CEmuDeviceFile CEmuNetPeer::DeviceFile() const {
    CEmuIdentity id = scanner.State().identity;
    CEmuDeviceFile f;
    f.szVendorName = id.szVendor;
    f.szProductName = id.szProduct;
    f.szSerialNo = id.szSerial;
    f.wVendorId = id.wVendorId;
    f.wProductId = id.wProductId;
    // The port is 0 until Start has succeeded.
    f.wPort = wPort;
    return f;
}

// Due counts matching requests, so this must run once per request; ServeRequest calls it after the
// command check.
std::vector<CEmuNetFault> CEmuNetPeer::DueFaults(const CEmuNetRequest& r) {
    std::lock_guard<std::mutex> guard(lock);
    return faults.Due(
        [&](const CEmuNetFault& f) { return f.wUrbFunction == 0 || f.wUrbFunction == r.wUrbFunction; });
}

// ---- serving ----

void CEmuNetPeer::Serve() {
    while (!blStop) {
        pollfd p{iListen, POLLIN, 0};
        // Accepting only after poll reports a connection keeps the loop returning to the stop
        // flag.
        if (::poll(&p, 1, kPollMilliseconds) <= 0) {
            continue;
        }
        int fd = ::accept4(iListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        u32 connection;
        {
            std::lock_guard<std::mutex> guard(lock);
            connection = ++dwConnections;
        }
        // Runs on this thread, so a second host waits in the listen queue meanwhile. The
        // descriptor is closed here for every way out of ServeConnection, which must not close it
        // itself.
        ServeConnection(fd, connection);
        ::close(fd);
    }
}

// False means stop, close or error, and out may then be partly filled. With n = 0 it returns true
// without touching the socket.
bool CEmuNetPeer::ReadExact(int fd, u8* out, std::size_t n) const {
    while (n > 0) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, kPollMilliseconds);
        // Tested before the data, so a stop wins even when the host keeps sending.
        if (blStop) {
            return false;
        }
        if (ready <= 0) {
            continue;
        }
        ssize_t k = ::recv(fd, out, n, 0);
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k <= 0) {
            return false; // the host closed the connection
        }
        out += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

void CEmuNetPeer::ServeConnection(int fd, u32 connection) {
    // Sends small writes at once; otherwise the single bytes of a slow answer could be gathered
    // into larger segments.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool slow;
    bool silent;
    {
        std::lock_guard<std::mutex> guard(lock);
        slow = blSlowReader;
        silent = eGreeting == EGreeting::Silent;
    }
    if (slow) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSlowReceiveBuffer, sizeof kSlowReceiveBuffer);
    }
    // An absent device is reported as such, whatever the greeting would be.
    u32 link = scanner.OpenLink();
    // With link 0 the host gets the refusal, but its requests are still read: descriptors are
    // answered, while command and bulk transfers end the connection because the link is not alive.
    std::string greeting = link == 0 ? std::string("NODEVICE") : Greeting();
    if (!silent || link == 0) {
        if (!WriteAll(fd, reinterpret_cast<const u8*>(greeting.data()), greeting.size())) {
            return;
        }
    }
    u8 header[kNetHeaderSize];
    while (ReadExact(fd, header, sizeof header)) {
        CEmuNetRequest request = CEmuNetRequest::Decode(header);
        request.dwConnection = connection;
        {
            std::lock_guard<std::mutex> guard(lock);
            // Recorded before it is served, so that Requests also shows the request on which a
            // connection ended.
            requests.push_back(request);
        }
        if (!ServeRequest(fd, link, request)) {
            return;
        }
    }
}

namespace {

// The return header of a request: command 3, the sequence number given,
// devid, direction and endpoint mirrored, the length field given.
void BuildReturn(const CEmuNetRequest& r, u32 seqnum, u32 length, u8* h) {
    // The callers' header arrays are uninitialised; this clears the bytes no field below covers.
    std::memset(h, 0, kNetHeaderSize);
    SetBe32(h, kCommandReturn);
    SetBe32(h + 4, seqnum);
    SetBe32(h + 8, r.dwDevid);
    SetBe32(h + 12, r.dwDirection);
    SetBe32(h + 16, r.dwEp);
    SetBe32(h + 28, length);
}

} // namespace

// A cut answer sends only the first half of the header and the in-data,
// and then the connection closes; a long answer raises the length field and
// sends that many bytes more, as stray bytes are sent; a slow one goes out
// byte by byte.
bool CEmuNetPeer::Answer(int fd, u8* header, const u8* data, std::size_t n, const CAnswerFaults& f) const {
    if (f.dwLong != 0) {
        SetBe32(header + 28, Be32(header + 28) + f.dwLong);
    }
    Bytes bytes(header, header + kNetHeaderSize);
    bytes.insert(bytes.end(), data, data + n);
    bytes.insert(bytes.end(), f.dwLong + f.dwStray, 0xA5);
    // The half is taken without the extra bytes: 100 bytes of in-data give (52 + 100) / 2 = 76,
    // the header and 24 bytes; an answer without data is cut inside its header, at 26.
    std::size_t send = f.blCut ? (kNetHeaderSize + n) / 2 : bytes.size();
    if (f.dwSlowMs == 0) {
        // A cut answer returns false even when its bytes went out, which makes the caller close
        // the connection.
        return WriteAll(fd, bytes.data(), send) && !f.blCut;
    }
    for (std::size_t i = 0; i < send; ++i) {
        if (blStop || !WriteAll(fd, bytes.data() + i, 1)) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(f.dwSlowMs));
    }
    return !f.blCut;
}

bool CEmuNetPeer::ReadOutData(int fd, u32 link, const CEmuNetRequest& r) {
    bool slow;
    {
        std::lock_guard<std::mutex> guard(lock);
        slow = blSlowReader;
    }
    std::size_t pieceSize = slow ? kSlowPieceSize : kPieceSize;
    // Large enough for every n below and empty for length 0, when the loop is skipped. A slow
    // reader takes 40 KiB as 16, 16 and 8 KiB.
    Bytes piece(std::min<std::size_t>(pieceSize, r.dwLength));
    for (std::size_t left = r.dwLength; left > 0;) {
        std::size_t n = std::min(left, pieceSize);
        if (!ReadExact(fd, piece.data(), n)) {
            return false;
        }
        // A refusal is the model's protocol error; the framing goes on.
        scanner.ReceiveData(link, piece.data(), n);
        left -= n;
        if (slow) {
            std::this_thread::sleep_for(kSlowPause);
        }
    }
    return true;
}

bool CEmuNetPeer::ServeRequest(int fd, u32 link, const CEmuNetRequest& r) {
    if (r.dwCommand != kCommandSubmit) {
        Error(Text("request %u with command %u", r.dwSeqnum, r.dwCommand));
        return false;
    }
    bool wrongSeqnum = false;
    CAnswerFaults answer;
    u32 lengthExtra = 0;
    for (const CEmuNetFault& f : DueFaults(r)) {
        // Several faults may be due on one request: the flags add up, while of two faults with a
        // value of the same kind the later one counts.
        wrongSeqnum |= f.eKind == EEmuNetFault::WrongSeqnum;
        answer.blCut |= f.eKind == EEmuNetFault::CloseMidFrame;
        lengthExtra += f.eKind == EEmuNetFault::DescriptorLength ? 1 : 0;
        switch (f.eKind) {
        case EEmuNetFault::SlowAnswer:
            answer.dwSlowMs = f.dwValue;
            break;
        case EEmuNetFault::LongAnswer:
            answer.dwLong = f.dwValue;
            break;
        case EEmuNetFault::StrayBytes:
            answer.dwStray = f.dwValue;
            break;
        default:
            break;
        }
    }
    // Adding 1 yields a different number for every value, as 0xFFFFFFFF wraps to 0.
    u32 seqnum = wrongSeqnum ? r.dwSeqnum + 1 : r.dwSeqnum;
    u8 header[kNetHeaderSize];
    u32 bulkIn;
    u32 bulkOut;
    CEmuDescriptorSet tables;
    {
        std::lock_guard<std::mutex> guard(lock);
        tables = descriptors;
    }
    ScannerEndpoints(tables, &bulkIn, &bulkOut);

    switch (r.wUrbFunction) {
    case kUrbVendorDevice: {
        // A wrong direction or endpoint is only recorded; the data are still read, which keeps the
        // next header in step.
        if (r.dwDirection != 0 || r.dwEp != 0) {
            Error(Text("command request %u with direction %u, endpoint %u", r.dwSeqnum, r.dwDirection, r.dwEp));
        }
        Bytes block(r.dwLength);
        if (!ReadExact(fd, block.data(), block.size()) || !scanner.LinkAlive(link)) {
            return false;
        }
        scanner.ReceiveCommand(link, block.data(), block.size());
        // A device that drops its links on the command answers nothing.
        if (!scanner.LinkAlive(link)) {
            return false;
        }
        // The model's refusal of a command shows in its protocol errors and not here: the host
        // still gets a return header with the full length.
        BuildReturn(r, seqnum, r.dwLength, header);
        return Answer(fd, header, nullptr, 0, answer);
    }
    case kUrbBulkOrInterrupt:
        if (r.dwDirection == kDirectionIn) {
            if (r.dwEp != bulkIn) {
                Error(Text("bulk-in request %u on endpoint %u, the device's is %u", r.dwSeqnum, r.dwEp, bulkIn));
            }
            return ServeBulkIn(fd, link, r, answer, seqnum);
        }
        if (r.dwEp != bulkOut) {
            Error(Text("bulk-out request %u on endpoint %u, the device's is %u", r.dwSeqnum, r.dwEp, bulkOut));
        }
        // The link is tested after the data, because their last piece runs the command, and that
        // may drop the links.
        if (!ReadOutData(fd, link, r) || !scanner.LinkAlive(link)) {
            return false;
        }
        BuildReturn(r, seqnum, r.dwLength, header);
        return Answer(fd, header, nullptr, 0, answer);
    case kUrbGetDescriptor: {
        const u8* s = r.bSetup.data();
        if (r.dwDirection != kDirectionIn || s[0] != 0x80 || s[1] != 6) {
            Error(Text("descriptor request %u is not a GET_DESCRIPTOR from the device", r.dwSeqnum));
        }
        // Setup bytes 2-3 hold the index and the type, 4-5 the language, 6-7 the wanted length: 80
        // 06 00 02 00 00 09 00 asks for 9 bytes of descriptor type 2, index 0.
        Bytes d = tables.Descriptor(s[3], s[2], Le16(s + 4));
        // For an 18-byte descriptor with 18 wanted and a transfer length of 64, the field says 18
        // and 64 bytes follow, 46 of them zero.
        std::size_t n = std::min<std::size_t>({d.size(), Le16(s + 6), r.dwLength});
        // Exactly the asked bytes follow; the length field tells how many
        // of them are the descriptor's.
        d.resize(r.dwLength, 0);
        BuildReturn(r, seqnum, static_cast<u32>(n) + lengthExtra, header);
        return Answer(fd, header, d.data(), d.size(), answer);
    }
    default: {
        // An unknown function is kept in frame: its out-data are read and dropped, its in-data are
        // zeros under a length field of 0, and the connection goes on.
        Error(Text("request %u with function 0x%04X", r.dwSeqnum, r.wUrbFunction));
        Bytes zeros(r.dwLength, 0);
        if (r.dwDirection != kDirectionIn && !ReadExact(fd, zeros.data(), zeros.size())) {
            return false;
        }
        BuildReturn(r, seqnum, 0, header);
        return Answer(fd, header, zeros.data(), r.dwDirection == kDirectionIn ? zeros.size() : 0, answer);
    }
    }
}

bool CEmuNetPeer::ServeBulkIn(int fd, u32 link, const CEmuNetRequest& r, const CAnswerFaults& answer,
                              u32 seqnum) {
    if (!scanner.LinkAlive(link)) {
        return false;
    }
    // One buffer for all answers of the connection's thread.
    thread_local Bytes data;
    // The buffer may still hold bytes of an earlier answer, so both branches below must overwrite
    // or clear whatever they send.
    data.resize(r.dwLength);
    if (scanner.Idle(link)) {
        std::fill(data.begin(), data.end(), 0);
        // No command open: the host asks for the panel buttons.
        if (r.dwLength != kNetButtonReplySize) {
            Error(Text("bulk-in request %u of %u bytes with no command open", r.dwSeqnum, r.dwLength));
        }
        u8 buttons[8] = {};
        scanner.TakeButtonEvent(link, buttons);
        // The second bound serves short requests: one of 6 bytes gets only the first two button
        // bytes. Without an event the zeros stay.
        for (std::size_t i = 0; i < 8 && 4 + i < data.size(); ++i) {
            data[4 + i] = buttons[i];
        }
    } else {
        std::size_t got = 0;
        // The model keeps the status behind the data in one stream, so a request longer than what
        // is left of the data takes status bytes too.
        while (got < data.size()) {
            std::size_t k = scanner.TakeInData(link, data.data() + got, data.size() - got);
            if (k == 0) {
                break;
            }
            got += k;
        }
        if (got == 0) {
            return true; // the device answers nothing (a stall): neither header nor data
        }
        if (got < data.size()) {
            // The header announces the full asked length, so a short answer is filled up;
            // otherwise the host would read the next header as data.
            std::fill(data.begin() + static_cast<long>(got), data.end(), 0);
            Error(Text("bulk-in request %u of %u bytes, the device answered %u", r.dwSeqnum, r.dwLength,
                       static_cast<unsigned>(got)));
        }
    }
    u8 header[kNetHeaderSize];
    BuildReturn(r, seqnum, r.dwLength, header);
    return Answer(fd, header, data.data(), data.size(), answer);
}

} // namespace emu
