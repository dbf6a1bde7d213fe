// Description texts and device records of any content: a row built from a
// text keeps its texts terminated within their fields and describes itself
// within the description buffer; a device name built from a record of any
// bytes (no text terminated) stays within the name's 256 bytes. The input's
// first byte chooses the record's interface kind, the next bytes fill the
// record, and the same bytes, cut at the first NUL, are the description
// text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CDeviceDescription.h"

namespace {

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool Terminated(const char* field, std::size_t size) {
    return std::memchr(field, '\0', size) != nullptr;
}

constexpr u32 kKinds[] = {kTlInterfaceNone,    kTlInterfaceUsb,   kTlInterfaceScsi,    kTlInterfaceFirewire,
                          kTlInterfaceDualUsb, kTlInterfaceTcpIp, kTlInterfaceVirtual, 0x555};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    CDeviceDescription row(text.c_str());
    Require(Terminated(row.szModelClassName, sizeof row.szModelClassName));
    Require(Terminated(row.szMatchName, sizeof row.szMatchName));
    Require(row.pfnCreate == nullptr);
    if (row.dwInterface == kTlInterfaceScsi || row.dwInterface == kTlInterfaceTcpIp) {
        Require(Terminated(row.szVendor, sizeof row.szVendor));
        Require(Terminated(row.szProduct, sizeof row.szProduct));
    }
    char description[CDeviceDescription::kDescriptionStringSize];
    std::memset(description, 0xA5, sizeof description);
    u32 length = row.GetDescriptionString(description);
    Require(length < sizeof description && Terminated(description, sizeof description) &&
            std::strlen(description) == length);
    (void)row.CheckMatch(&row);

    // A record filled from the input, repeated, with no text terminated.
    TlDrvDeviceInformation record;
    for (std::size_t i = 0; i < sizeof record; ++i) {
        reinterpret_cast<u8*>(&record)[i] = size > 1 ? data[1 + i % (size - 1)] | 1u : 1u;
    }
    record.dwInterfaceKind = kKinds[data[0] % (sizeof kKinds / sizeof kKinds[0])];
    (void)row.CheckMatch(&record);
    (void)MatchDefaultDeviceArray(&record);
    CDeviceDescription::FillDeviceName(&record);
    Require(Terminated(record.szDeviceName, sizeof record.szDeviceName));
    return 0;
}
