// A network peer that answers the listing's three descriptor reads with any
// bytes, the configuration's total length included: the reads must stay
// within their buffers, a refused reply must leave the record alone, and a
// read that succeeds gives endpoint numbers of 0 to 15.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "QMIOLinux_DirectLink.h"
#include "io/FuzzLinkPeer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kLongestStream = 1 << 18;
    if (size == 0 || size - 1 > kLongestStream) {
        return 0;
    }
    CFuzzLinkPeer peer(data + 1, size - 1, (data[0] & 1) == 0);
    peer.client.dwSequence = 0;
    constexpr u8 kUnset = 0xEE;
    TlDrvDeviceInformation record;
    std::memset(&record, 0, sizeof record);
    record.bBulkInEndpoint = kUnset;
    record.bBulkOutEndpoint = kUnset;
    record.bInterruptInEndpoint = kUnset;
    if (QMReadDeviceEndpoints(peer.client, &record)) {
        Require(record.bBulkInEndpoint <= 15 && record.bBulkOutEndpoint <= 15 &&
                record.bInterruptInEndpoint <= 15);
    } else {
        Require(record.bBulkInEndpoint == kUnset && record.bBulkOutEndpoint == kUnset &&
                record.bInterruptInEndpoint == kUnset);
    }
    return 0;
}
