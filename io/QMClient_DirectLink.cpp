#include "QMClient_DirectLink.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include "dbg.h"

namespace {

constexpr int kGreetingWaitMilliseconds = 3 * 1000; // whatever the receive time-out
constexpr int kDataWaitMilliseconds = 30 * 1000;    // each wait for data, and for room to send
constexpr std::size_t kGreetingReceiveSize = 126;
constexpr std::size_t kGreetingTextSize = 125; // the characters of the greeting that count

// The vendor request that carries the command on a USB device (host to
// device, vendor, device recipient; request 4; length 12), in every header.
constexpr u8 kCommandSetup[8] = {0x40, 0x04, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x00};

// The peer's state as the greeting tells it; logged only.
enum : int {
    kGreetingAccepted = 0,
    kGreetingNotTheDevice = 4,
    kGreetingNoDevice = 5,
    kGreetingBusy = 6,
    kGreetingRealDevicePlugIn = 7,
};

// The wait for the socket within a transfer: at most kDataWaitMilliseconds,
// and no longer than the transfer has left; 0 once its deadline has passed.
int WaitMilliseconds(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, kDataWaitMilliseconds));
}

// What a wait on the socket saw.
enum class EWait { Failed, TimedOut, Ready, ExceptionOnly };

// Waits until the socket is ready for events (or reports an error or
// hang-up, which the following call then reports); an urgent-data
// condition alone is the exception case.
EWait WaitSocket(int fd, short events, int milliseconds) {
    pollfd p{fd, static_cast<short>(events | POLLPRI), 0};
    int n = ::poll(&p, 1, milliseconds);
    if (n < 0) {
        return EWait::Failed;
    }
    if (n == 0) {
        return EWait::TimedOut;
    }
    if ((p.revents & (events | POLLERR | POLLHUP | POLLNVAL)) != 0) {
        return EWait::Ready;
    }
    return EWait::ExceptionOnly;
}

void SetOption(int fd, int level, int name, const char* text) {
    int one = 1;
    if (::setsockopt(fd, level, name, &one, sizeof one) != 0) {
        DbgPrintf(1, "setsockopt: %s: %s", text, std::strerror(errno));
    }
}

// One hexadecimal field of the identity text ending in '&', read as "%x"
// reads it; *next is the character after the '&'.
bool ParseHexField(const char* text, unsigned long* value, const char** next) {
    char* end = nullptr;
    *value = std::strtoul(text, &end, 16);
    if (end == text || *end != '&') {
        return false;
    }
    *next = end + 1;
    return true;
}

// The identity text "%x&%x&%s": vendor id, product id, then the serial up
// to the first white space. True when all three parse and equal the
// expected ones (the serial without regard to case).
bool IdentityMatches(const char* text, u16 vendorId, u16 productId, const char* serial) {
    unsigned long vid = 0;
    unsigned long pid = 0;
    const char* p = text;
    if (!ParseHexField(p, &vid, &p) || !ParseHexField(p, &pid, &p)) {
        return false;
    }
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    std::size_t n = 0;
    while (p[n] != '\0' && !std::isspace(static_cast<unsigned char>(p[n]))) {
        ++n;
    }
    if (n == 0) {
        return false;
    }
    return vid == vendorId && pid == productId && std::strlen(serial) == n && strncasecmp(p, serial, n) == 0;
}

// The status of a greeting text, compared without regard to case.
int ClassifyGreeting(const char* text, u16 vendorId, u16 productId, const char* serial) {
    if (strcasecmp(text, "BUSY") == 0 || strncasecmp(text, "BUSY_", 5) == 0) {
        return kGreetingBusy;
    }
    if (strcasecmp(text, "HAVEREALDEVICEPLUGIN") == 0) {
        return kGreetingRealDevicePlugIn;
    }
    if (strcasecmp(text, "NODEVICE") == 0) {
        return kGreetingNoDevice;
    }
    if (IdentityMatches(text, vendorId, productId, serial)) {
        return kGreetingAccepted;
    }
    DbgPrintf(1, " NetLink check fail!! = %s", text);
    return kGreetingNotTheDevice;
}

// Why a refused greeting was refused, for the log.
const char* GreetingRefusal(int status) {
    switch (status) {
    case kGreetingBusy:
        return "the device is busy";
    case kGreetingRealDevicePlugIn:
        return "the device is plugged in at the peer";
    case kGreetingNoDevice:
        return "the peer has no device";
    default:
        return "the peer is not the listed device";
    }
}

} // namespace

// ---- free functions ----

i32 usbip_header_correct_endian(usbip_header* h, bool send) {
    // The command as the host reads it: before the conversion when the
    // header is about to be sent, after it when it was received.
    u32 command = send ? h->command : ntohl(h->command);
    h->command = htonl(h->command);
    h->seqnum = htonl(h->seqnum);
    h->devid = htonl(h->devid);
    h->direction = htonl(h->direction);
    h->ep = htonl(h->ep);
    h->urb_function = htons(h->urb_function);
    if (command != kUsbipCommandSubmit && command != kUsbipCommandReturn) {
        DbgPrintf(1, "unknown command in pdu header: %d", command);
        return -1;
    }
    h->transfer_flags = htonl(h->transfer_flags);
    h->transfer_buffer_length = htonl(h->transfer_buffer_length);
    h->start_frame = htonl(h->start_frame);
    h->number_of_packets = htonl(h->number_of_packets);
    h->interval = htonl(h->interval);
    return 0;
}

void fix_iso_desc_endian(void* descriptors, i32 count) {
    constexpr std::size_t kDescriptorSize = 16;
    u8* p = static_cast<u8*>(descriptors);
    for (i32 i = 0; i < count; ++i, p += kDescriptorSize) {
        for (std::size_t f = 0; f < kDescriptorSize; f += sizeof(u32)) {
            u32 v;
            std::memcpy(&v, p + f, sizeof v);
            v = ntohl(v);
            std::memcpy(p + f, &v, sizeof v);
        }
    }
}

i32 getSO_ERROR(i32 socket) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return errno;
    }
    if (error != 0) {
        errno = error;
    }
    return error;
}

void closeSocket(i32 socket) {
    if (socket < 0) {
        return;
    }
    getSO_ERROR(socket);
    if (::shutdown(socket, SHUT_RDWR) != 0 && errno != ENOTCONN && errno != EINVAL) {
        DbgPrintf(1, "shutdown: %s", std::strerror(errno));
    }
    if (::close(socket) != 0) {
        DbgPrintf(1, "close: %s", std::strerror(errno));
    }
}

// ---- the client ----

CQMClient_DIRECTLINK::CQMClient_DIRECTLINK()
    : TLObj(), lSocket(-1), bBulkInEndpoint(0), bBulkOutEndpoint(0), bInterruptInEndpoint(0), dwSequence(0),
      dwMaxTransferSize(0), dwTransferWaitMs(kQMTransferWaitMs) {}

CQMClient_DIRECTLINK::~CQMClient_DIRECTLINK() {
    Disconnect();
}

i32 CQMClient_DIRECTLINK::Connect(const char* address, u16 port, u16 vendorId, u16 productId,
                                  const char* serial, i32 receiveTimeout) {
    // A client connects once at a time; an earlier connection is closed.
    if (lSocket >= 0) {
        closeSocket(lSocket);
        lSocket = -1;
    }
    lSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lSocket < 0) {
        lSocket = -1;
        return 0;
    }
    SetOption(lSocket, SOL_SOCKET, SO_REUSEADDR, "SO_REUSEADDR");
    SetOption(lSocket, IPPROTO_TCP, TCP_NODELAY, "TCP_NODELAY");
    SetOption(lSocket, SOL_SOCKET, SO_KEEPALIVE, "SO_KEEPALIVE");
    if (receiveTimeout != 0) {
        timeval tv{receiveTimeout, 0};
        if (::setsockopt(lSocket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
            DbgPrintf(1, "setsockopt: SO_RCVTIMEO: %s", std::strerror(errno));
        }
    }
    // The socket stays non-blocking for its whole life: every wait for data
    // is the bounded wait of SyncRead.
    int flags = ::fcntl(lSocket, F_GETFL, 0);
    if (flags < 0 || ::fcntl(lSocket, F_SETFL, flags | O_NONBLOCK) != 0) {
        // The library writes nothing on the host's standard streams.
        DbgPrintf(1, "fcntl O_NONBLOCK on failed: %s", std::strerror(errno));
    }

    auto refuse = [this]() {
        closeSocket(lSocket);
        lSocket = -1;
        return 0;
    };
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = ::inet_addr(address != nullptr ? address : "");
    if (::connect(lSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
        DbgPrintf(1, "connect error: %s", std::strerror(errno));
        DbgPrintf(1, " connection to %s:%u refused: %s", address != nullptr ? address : "",
                  static_cast<unsigned>(port), std::strerror(errno));
        return refuse();
    }
    if (WaitSocket(lSocket, POLLIN, kGreetingWaitMilliseconds) != EWait::Ready) {
        DbgPrintf(1, "timeout!!");
        DbgPrintf(1, " no greeting from %s:%u within %d ms", address != nullptr ? address : "",
                  static_cast<unsigned>(port), kGreetingWaitMilliseconds);
        return refuse();
    }

    // One receive; the text needs no terminator and counts up to 125
    // characters.
    char greeting[kGreetingReceiveSize + 1] = {};
    ssize_t n = ::recv(lSocket, greeting, kGreetingReceiveSize, 0);
    int status;
    if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            DbgPrintf(1, "timeout");
        }
        if (n == 0) {
            DbgPrintf(1, " no greeting: the peer closed the connection");
        } else {
            DbgPrintf(1, " no greeting: %s", std::strerror(errno));
        }
        status = kGreetingNotTheDevice;
    } else {
        greeting[kGreetingTextSize] = '\0';
        status = ClassifyGreeting(greeting, vendorId, productId, serial != nullptr ? serial : "");
    }
    if (status == kGreetingAccepted) {
        DbgPrintf(1, " NetLink check pass!");
        return 1;
    }
    DbgPrintf(1, "status = %d", status);
    DbgPrintf(1, " connection to %s:%u refused: %s", address != nullptr ? address : "", static_cast<unsigned>(port),
              n <= 0 ? "no greeting" : GreetingRefusal(status));
    return refuse();
}

void CQMClient_DIRECTLINK::Disconnect() {
    if (lSocket >= 0) {
        closeSocket(lSocket);
    }
    lSocket = -1;
    // The peer is given time to see the close before anything connects to
    // it again.
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

CQMClient_DIRECTLINK::Deadline CQMClient_DIRECTLINK::TransferDeadline() const {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(dwTransferWaitMs);
}

i64 CQMClient_DIRECTLINK::SyncRead(void* buffer, i64 length) {
    return ReadBy(buffer, length, TransferDeadline());
}

i64 CQMClient_DIRECTLINK::SyncWrite(const void* buffer, i64 length) {
    return WriteBy(buffer, length, TransferDeadline());
}

i64 CQMClient_DIRECTLINK::ReadBy(void* buffer, i64 length, Deadline deadline) {
    if (length <= 0) {
        return length == 0 ? 0 : -1;
    }
    u8* p = static_cast<u8*>(buffer);
    i64 count = 0;
    while (count < length) {
        ssize_t n = ::recv(lSocket, p + count, static_cast<std::size_t>(length - count), 0);
        if (n > 0) {
            count += n;
            continue;
        }
        if (n == 0) {
            DbgPrintf(1, " connection closed by peer");
            return -1;
        }
        int error = errno;
        if (error != EAGAIN && error != EWOULDBLOCK) {
            DbgPrintf(1, " errno = %d", error);
            return -1;
        }
        // A peer that sends a byte now and then may not hold the read
        // beyond its deadline.
        int wait = WaitMilliseconds(deadline);
        if (wait == 0) {
            DbgPrintf(1, " select timeout");
            return -1;
        }
        switch (WaitSocket(lSocket, POLLIN, wait)) {
        case EWait::Failed:
            DbgPrintf(1, " errno = %d", error);
            break;
        case EWait::TimedOut:
            DbgPrintf(1, " select timeout");
            return -1;
        case EWait::Ready:
            n = ::recv(lSocket, p + count, static_cast<std::size_t>(length - count), 0);
            if (n > 0) {
                count += n;
            } else if (n == 0) {
                DbgPrintf(1, " connection closed by peer");
                return -1;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                DbgPrintf(1, " recv timeout");
                return -1;
            }
            // Any other failure is reported by the next receive.
            break;
        case EWait::ExceptionOnly:
            break;
        }
    }
    return count;
}

i64 CQMClient_DIRECTLINK::WriteBy(const void* buffer, i64 length, Deadline deadline) {
    if (length <= 0) {
        return length == 0 ? 0 : -1;
    }
    const u8* p = static_cast<const u8*>(buffer);
    i64 count = 0;
    while (count < length) {
        // MSG_NOSIGNAL: a peer that has gone away is a failed send, not a
        // signal that ends the host process.
        ssize_t n = ::send(lSocket, p + count, static_cast<std::size_t>(length - count), MSG_NOSIGNAL);
        if (n > 0) {
            count += n;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The socket is full: wait for room, bounded as a read is.
            int wait = WaitMilliseconds(deadline);
            EWait w = wait == 0 ? EWait::TimedOut : WaitSocket(lSocket, POLLOUT, wait);
            if (w == EWait::TimedOut) {
                DbgPrintf(1, " send timeout");
                return -1;
            }
            if (w == EWait::Failed && errno != EINTR) {
                DbgPrintf(1, " errno = %d", errno);
                return -1;
            }
            continue;
        }
        return -1;
    }
    return count;
}

void CQMClient_DIRECTLINK::packQMHeader(usbip_header* h, QMIOTYPE type, u32 length) {
    std::memset(h, 0, sizeof *h);
    h->seqnum = ++dwSequence;
    h->command = kUsbipCommandSubmit;
    h->devid = 1;
    h->transfer_flags = kUsbipTransferFlags;
    h->transfer_buffer_length = length;
    std::memcpy(h->setup, kCommandSetup, sizeof kCommandSetup);
    switch (type) {
    case QMIO_CONTROL_OUT:
        h->urb_function = kUrbFunctionVendorDevice;
        h->ep = 0;
        h->direction = kUsbipDirectionOut;
        break;
    case QMIO_BULK_IN:
        h->urb_function = kUrbFunctionBulkOrInterrupt;
        h->ep = bBulkInEndpoint;
        h->direction = kUsbipDirectionIn;
        break;
    case QMIO_BULK_OUT:
        h->urb_function = kUrbFunctionBulkOrInterrupt;
        h->ep = bBulkOutEndpoint;
        h->direction = kUsbipDirectionOut;
        break;
    case QMIO_INTERRUPT_IN:
        h->urb_function = kUrbFunctionBulkOrInterrupt;
        h->ep = bInterruptInEndpoint;
        h->direction = kUsbipDirectionIn;
        break;
    }
}

void CQMClient_DIRECTLINK::SetEndpointAddress(u8 bulkIn, u8 bulkOut, u8 interruptIn) {
    bBulkInEndpoint = bulkIn;
    bBulkOutEndpoint = bulkOut;
    bInterruptInEndpoint = interruptIn;
}

bool CQMClient_DIRECTLINK::Transfer(QMIOTYPE type, u8* buffer, u32 length) {
    // One deadline for the request and its whole reply.
    const Deadline deadline = TransferDeadline();
    usbip_header h;
    packQMHeader(&h, type, length);
    u32 seqnum = h.seqnum;
    usbip_header_correct_endian(&h, true);
    if (WriteBy(&h, kQMHeaderSize, deadline) != kQMHeaderSize) {
        return false;
    }
    bool in = type == QMIO_BULK_IN;
    if (!in && length > 0 && WriteBy(buffer, length, deadline) != length) {
        return false;
    }
    usbip_header reply;
    if (ReadBy(&reply, kQMHeaderSize, deadline) != kQMHeaderSize) {
        return false;
    }
    // In-data follows its reply header; it is read before the reply is
    // judged, so that a refused reply leaves the connection at a frame
    // boundary.
    if (in && length > 0 && ReadBy(buffer, length, deadline) != length) {
        return false;
    }
    usbip_header_correct_endian(&reply, false);
    if (reply.seqnum != seqnum) {
        DbgPrintf(1, "error receive wrong seqnum");
        return false;
    }
    // More than was asked for does not follow in the frame of this request.
    if (reply.transfer_buffer_length > length) {
        DbgPrintf(1, "error receive length %u for a request of %u", reply.transfer_buffer_length, length);
        return false;
    }
    return true;
}

i32 CQMClient_DIRECTLINK::Io(QMIOTYPE type, u8* buffer, u32 length) {
    switch (type) {
    case QMIO_CONTROL_OUT:
    case QMIO_BULK_OUT:
        return Transfer(type, buffer, length) ? 1 : 0;
    case QMIO_BULK_IN:
        if (dwMaxTransferSize == 0) {
            return Transfer(type, buffer, length) ? 1 : 0;
        }
        // Pieces of at most the maximum, each its own request, read
        // straight into the caller's buffer.
        for (u32 offset = 0; offset < length;) {
            u32 chunk = std::min(length - offset, dwMaxTransferSize);
            DbgPrintf(1, " change transfer to = %d", chunk);
            if (!Transfer(type, buffer + offset, chunk)) {
                return 0;
            }
            offset += chunk;
        }
        return 1;
    case QMIO_INTERRUPT_IN:
        // The link carries no interrupt transfer; the button state is read
        // with a bulk-in.
        return 1;
    }
    return 0;
}
