// A network peer on 127.0.0.1 whose greeting is any text: Connect must
// stay within its receive buffer, keep the socket open exactly when it
// accepts, and accept only a greeting whose first 125 characters carry the
// expected serial. The input's first byte chooses the expected serial, the
// rest is what the peer sends before it closes the connection.
#include <arpa/inet.h>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "io/FuzzLinkPeer.h"

namespace {

constexpr u16 kVendorId = 0x1A2B;
constexpr u16 kProductId = 0x0C3D;
const char* const kSerials[] = {"SN0001", "", "x",
                                "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789AB"};

// Accepts one connection after another and sends each the greeting of the
// current input, then closes it.
class CGreetingPeer {
public:
    CGreetingPeer() {
        iListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        Require(iListener >= 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        Require(::bind(iListener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
        Require(::listen(iListener, 4) == 0);
        Require(::getsockname(iListener, reinterpret_cast<sockaddr*>(&addr), &length) == 0);
        wPort = ntohs(addr.sin_port);
        std::thread([this] { Serve(); }).detach(); // lives as long as the run
    }

    u16 Port() const { return wPort; }

    void SetGreeting(const std::string& greeting) {
        std::lock_guard<std::mutex> lock(mutex);
        sGreeting = greeting;
    }

    // Waits until the peer has served n connections (at most 2 s, in case
    // the client never reached it).
    void AwaitServed(unsigned n) {
        std::unique_lock<std::mutex> lock(mutex);
        served.wait_for(lock, std::chrono::seconds(2), [&] { return uServed >= n; });
    }

    unsigned Served() {
        std::lock_guard<std::mutex> lock(mutex);
        return uServed;
    }

private:
    void Serve() {
        for (;;) {
            int fd = ::accept4(iListener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            std::string greeting;
            {
                std::lock_guard<std::mutex> lock(mutex);
                greeting = sGreeting;
            }
            if (!greeting.empty()) {
                (void)::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL);
            }
            ::close(fd);
            std::lock_guard<std::mutex> lock(mutex);
            ++uServed;
            served.notify_all();
        }
    }

    int iListener = -1;
    u16 wPort = 0;
    std::mutex mutex;
    std::condition_variable served;
    std::string sGreeting;
    unsigned uServed = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kLongestGreeting = 512;
    if (size == 0 || size - 1 > kLongestGreeting) {
        return 0;
    }
    static CGreetingPeer* peer = new CGreetingPeer();
    const char* serial = kSerials[data[0] % (sizeof kSerials / sizeof kSerials[0])];
    std::string greeting(reinterpret_cast<const char*>(data + 1), size - 1);
    peer->SetGreeting(greeting);
    unsigned before = peer->Served();

    CQMClient_DIRECTLINK& client = CFuzzLinkPeer::Client();
    i32 accepted = client.Connect("127.0.0.1", peer->Port(), kVendorId, kProductId, serial, 1);
    Require(accepted == 0 || accepted == 1);
    Require((accepted == 1) == (client.lSocket >= 0));
    if (accepted == 1) {
        // The serial is matched within the characters that count.
        std::string counted = greeting.substr(0, 125);
        counted = counted.substr(0, std::strlen(counted.c_str()));
        Require(serial[0] != '\0' && strcasestr(counted.c_str(), serial) != nullptr);
        closeSocket(client.lSocket);
        client.lSocket = -1;
    }
    peer->AwaitServed(before + 1);
    return 0;
}
