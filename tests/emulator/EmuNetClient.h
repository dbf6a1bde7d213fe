// A bare client of the emulated scanner's network peer, for the tests of
// the emulator that reach it without the driver.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "CEmuCommand.h"
#include "CEmuNetPeer.h"
#include "EmuBytes.h"

namespace emu {

// A bare client of the peer's framing (CEmuNetPeer.h): commands, bulk-out
// and bulk-in transfers, each a request header and its reply.
class RawNetClient {
public:
    ~RawNetClient() {
        if (fd >= 0) {
            ::close(fd);
        }
    }

    bool Connect(u16 port, std::size_t greetingSize) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Bytes greeting(greetingSize);
        return fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
               Read(greeting);
    }

    bool Command(const Bytes& block) { return Transfer(kUrbVendorDevice, 0, 0, block, 0).has_value(); }
    bool BulkOut(const Bytes& data) { return Transfer(kUrbBulkOrInterrupt, 0, 2, data, 0).has_value(); }
    Bytes BulkIn(u32 n) { return Transfer(kUrbBulkOrInterrupt, 1, 1, {}, n).value_or(Bytes{}); }

    // A command, its out-data, its in-data and its status: the in-data
    // followed by the status byte.
    Bytes Exchange(const Bytes& block, const Bytes& out, u32 in) {
        if (!Command(block) || (!out.empty() && !BulkOut(out))) {
            return {};
        }
        Bytes data = in != 0 ? BulkIn(in) : Bytes{};
        Bytes status = BulkIn(kStatusSize);
        if (data.size() != in || status.size() != kStatusSize) {
            return {};
        }
        data.push_back(status.back());
        return data;
    }

private:
    std::optional<Bytes> Transfer(u16 function, u32 direction, u32 ep, const Bytes& out, u32 in) {
        Bytes h(kNetHeaderSize, 0);
        SetBe32(&h[0], 1); // submit
        SetBe32(&h[4], ++dwSeqnum);
        SetBe32(&h[8], 1);
        SetBe32(&h[12], direction);
        SetBe32(&h[16], ep);
        SetBe16(&h[20], function);
        SetBe32(&h[24], 2);
        SetBe32(&h[28], direction == 1 ? in : static_cast<u32>(out.size()));
        const u8 setup[8] = {0x40, 4, 0, 0, 0, 0, 12, 0};
        std::memcpy(&h[44], setup, sizeof setup);
        h.insert(h.end(), out.begin(), out.end());
        Bytes reply(kNetHeaderSize + in);
        if (::send(fd, h.data(), h.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(h.size()) || !Read(reply) ||
            Be32(&reply[0]) != 3 || Be32(&reply[4]) != dwSeqnum) {
            return std::nullopt;
        }
        return Bytes(reply.begin() + kNetHeaderSize, reply.end());
    }

    bool Read(Bytes& out) {
        for (std::size_t got = 0; got < out.size();) {
            ssize_t k = ::recv(fd, out.data() + got, out.size() - got, 0);
            if (k <= 0) {
                return false;
            }
            got += static_cast<std::size_t>(k);
        }
        return true;
    }

    int fd = -1;
    u32 dwSeqnum = 0;
};

} // namespace emu
