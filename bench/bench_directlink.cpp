// Bulk-in throughput of the network direct link: image blocks read with the
// client's Io from the emulated scanner's network peer over loopback (the
// data in pieces of 131,072 bytes, each with its request and reply headers,
// then the status), against a plain socket loop that reads the same bytes, sent
// in the same pieces, over a loopback connection of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <vector>

#include "CEmuNetPeer.h"
#include "CEmuScanner.h"
#include "QMClient_DirectLink.h"
#include "bench_ratio.h"

namespace {

constexpr u32 kBlock = 4u << 20;
constexpr u32 kPiece = 131072;

// The peer and a connected client, made once for all runs of the program
// (a closed client waits a second).
struct LinkSetup {
    emu::CEmuScanner scanner;
    emu::CEmuNetPeer peer{scanner};
    CQMClient_DIRECTLINK client;
    bool blReady = false;

    LinkSetup() {
        scanner.SetReadBlock(0, emu::Bytes(kBlock, 0x5A));
        if (!peer.Start()) {
            return;
        }
        emu::CEmuIdentity id = scanner.State().identity;
        blReady = client.Connect("127.0.0.1", peer.Port(), id.wVendorId, id.wProductId, id.szSerial.c_str(), 3) == 1;
        client.SetEndpointAddress(1, 2, 3);
        client.dwMaxTransferSize = kPiece;
    }
};

LinkSetup& Link() {
    static LinkSetup setup;
    return setup;
}

void BM_DirectLinkBulkIn(benchmark::State& state) {
    LinkSetup& link = Link();
    if (!link.blReady) {
        state.SkipWithError("no connection to the peer");
        return;
    }
    u8 block[12] = {0xA8, 0, 0, 0, 0, 0, 0, static_cast<u8>(kBlock >> 24), static_cast<u8>(kBlock >> 16),
                    static_cast<u8>(kBlock >> 8), static_cast<u8>(kBlock), 0};
    std::vector<u8> data(kBlock);
    u8 status[3];
    for (auto _ : state) {
        // The command, and the emulated device's preparing of its reply,
        // are outside the measured time: only the bulk-in of the block and
        // its status are timed.
        state.PauseTiming();
        link.peer.ClearRequests();
        link.scanner.ClearLog();
        u8 command[12];
        std::copy(block, block + 12, command);
        bool sent = link.client.Io(QMIO_CONTROL_OUT, command, 12) == 1;
        state.ResumeTiming();
        if (!sent || link.client.Io(QMIO_BULK_IN, data.data(), kBlock) != 1 ||
            link.client.Io(QMIO_BULK_IN, status, 3) != 1) {
            state.SkipWithError("transfer failed");
            return;
        }
        benchmark::DoNotOptimize(data.data());
    }
    state.SetItemsProcessed(static_cast<i64>(state.iterations()) * kBlock);
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * kBlock);
}
BENCHMARK(BM_DirectLinkBulkIn)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: for each request byte, a thread sends a block of the same
// size in pieces of the same size; the reader loops on recv until it has
// the block.
struct PlainSetup {
    int iListen = -1;
    int iServer = -1;
    int iClient = -1;
    std::thread server;
    std::vector<u8> bytes = std::vector<u8>(kBlock, 0x5A);

    PlainSetup() {
        iListen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(iListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(iListen, 1) != 0 ||
            ::getsockname(iListen, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            return;
        }
        iClient = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(iClient, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            return;
        }
        iServer = ::accept(iListen, nullptr, nullptr);
        int one = 1;
        ::setsockopt(iClient, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(iServer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        server = std::thread([this] {
            u8 go;
            while (::recv(iServer, &go, 1, 0) == 1) {
                for (u32 sent = 0; sent < kBlock;) {
                    ssize_t n = ::send(iServer, bytes.data() + sent, std::min(kPiece, kBlock - sent), MSG_NOSIGNAL);
                    if (n <= 0) {
                        return;
                    }
                    sent += static_cast<u32>(n);
                }
            }
        });
    }
    ~PlainSetup() {
        ::shutdown(iClient, SHUT_RDWR);
        if (server.joinable()) {
            server.join();
        }
        ::close(iClient);
        ::close(iServer);
        ::close(iListen);
    }
};

void BM_PlainSocketReadLoop(benchmark::State& state) {
    static PlainSetup plain;
    if (plain.iServer < 0) {
        state.SkipWithError("no loopback connection");
        return;
    }
    std::vector<u8> data(kBlock);
    for (auto _ : state) {
        u8 go = 1;
        if (::send(plain.iClient, &go, 1, MSG_NOSIGNAL) != 1) {
            state.SkipWithError("send failed");
            return;
        }
        for (u32 got = 0; got < kBlock;) {
            ssize_t n = ::recv(plain.iClient, data.data() + got, kBlock - got, 0);
            if (n <= 0) {
                state.SkipWithError("recv failed");
                return;
            }
            got += static_cast<u32>(n);
        }
        benchmark::DoNotOptimize(data.data());
    }
    state.SetItemsProcessed(static_cast<i64>(state.iterations()) * kBlock);
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * kBlock);
}
BENCHMARK(BM_PlainSocketReadLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return tlbench::RunWithRatios(
        argc, argv, {{"BM_DirectLinkBulkIn/real_time", "BM_PlainSocketReadLoop/real_time", true}});
}
