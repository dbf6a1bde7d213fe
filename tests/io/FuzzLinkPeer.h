// Helpers of the network-link fuzz targets: a network client whose peer is
// the other end of a socket pair holding a fixed reply stream, and a check
// that aborts the run.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "QMClient_DirectLink.h"

inline void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// A client connected to a peer that has sent the reply stream. With
// closeAfter the peer then ends its side, so that a read beyond the stream
// fails at once; otherwise the read waits out the client's short transfer
// wait. The client's own sends are kept by the pair and never read.
class CFuzzLinkPeer {
public:
    static constexpr u32 kTransferWaitMs = 5;

    CFuzzLinkPeer(const u8* replies, std::size_t size, bool closeAfter) {
        int fds[2];
        Require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
        iPeer = fds[1];
        // The pair must hold the whole stream and the client's requests
        // without a reader.
        int room = 1 << 20;
        ::setsockopt(iPeer, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        std::size_t sent = 0;
        while (sent < size) {
            ssize_t n = ::send(iPeer, replies + sent, size - sent, MSG_NOSIGNAL);
            Require(n > 0);
            sent += static_cast<std::size_t>(n);
        }
        if (closeAfter) {
            ::shutdown(iPeer, SHUT_WR);
        }
        // The client's socket is non-blocking, as Connect leaves it.
        Require(::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL, 0) | O_NONBLOCK) == 0);
        client.lSocket = fds[0];
        client.dwTransferWaitMs = kTransferWaitMs;
    }

    // The socket is closed here: the client's own Disconnect would wait its
    // second, and the client is never destroyed for the same reason.
    ~CFuzzLinkPeer() {
        closeSocket(client.lSocket);
        client.lSocket = -1;
        ::close(iPeer);
    }

    CFuzzLinkPeer(const CFuzzLinkPeer&) = delete;
    CFuzzLinkPeer& operator=(const CFuzzLinkPeer&) = delete;

    // One client for the whole run, reset to its first sequence number.
    static CQMClient_DIRECTLINK& Client() {
        static CQMClient_DIRECTLINK* shared = new CQMClient_DIRECTLINK();
        return *shared;
    }

    CQMClient_DIRECTLINK& client = Client();

private:
    int iPeer = -1;
};
