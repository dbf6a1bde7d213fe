// A network peer that answers the client's transfers with any bytes: reply
// headers of any sequence number, length and command, in-data of any size,
// bulk-in split into pieces of any size. The input's first byte chooses the
// maximum transfer size (0: no splitting; high bit: the peer keeps its side
// open), the next four bytes the transfers (kind and length), the rest is
// the reply stream. Every transfer must stay within its buffer (of exactly
// its length), give 1 or 0, end within its short wait, and number its
// requests one after the other.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "io/FuzzLinkPeer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kOps = 4;
    constexpr std::size_t kHead = 1 + kOps;
    constexpr std::size_t kLongestStream = 1 << 16;
    if (size < kHead || size - kHead > kLongestStream) {
        return 0;
    }
    CFuzzLinkPeer peer(data + kHead, size - kHead, (data[0] & 0x80) == 0);
    CQMClient_DIRECTLINK& client = peer.client;
    client.dwSequence = 0;
    client.dwMaxTransferSize = static_cast<u32>(data[0] & 0x7F) * 8u;
    client.SetEndpointAddress(1, 2, 3);
    for (std::size_t i = 0; i < kOps; ++i) {
        const u8 op = data[1 + i];
        const u32 length = static_cast<u32>(op >> 2) * 61u; // up to about 3.8 KB
        const QMIOTYPE type = static_cast<QMIOTYPE>(op & 3);
        std::vector<u8> buffer(length, 0x5A);
        const u32 before = client.dwSequence;
        i32 ok = client.Io(type, buffer.empty() ? nullptr : buffer.data(), length);
        Require(ok == 0 || ok == 1);
        if (type == QMIO_INTERRUPT_IN) {
            // The link has no interrupt transfer: nothing goes out.
            Require(ok == 1 && client.dwSequence == before);
        } else {
            // Requests are numbered after the last one; a split bulk-in
            // sends no more pieces than the length needs (none for no
            // data), and a transfer that went well sent all of them.
            const u32 pieces = client.dwSequence - before;
            const bool split = type == QMIO_BULK_IN && client.dwMaxTransferSize != 0;
            const u32 all = split ? (length + client.dwMaxTransferSize - 1) / client.dwMaxTransferSize : 1;
            Require(pieces <= all && (pieces >= 1 || all == 0));
            Require(ok == 0 || pieces == all);
        }
    }
    return 0;
}
