// A device file of any content in a temporary HOME: reading it must stay
// within the record's fields, and a file that is taken gives terminated
// texts, the virtual interface kind and one of the two transfer sizes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "FuzzScratch.h"
#include "QMIOLinux_DirectLink.h"
#include "io/FuzzLinkPeer.h"

namespace {

// The file's path in the run's scratch folder, which is HOME.
const std::string& DeviceFile() {
    static const std::string path = [] {
        const std::string& home = FuzzScratchFolder();
        Require(::setenv("HOME", home.c_str(), 1) == 0);
        std::filesystem::create_directories(home + "/Documents/QMR");
        return home + "/Documents/QMR/QMR.json";
    }();
    return path;
}

bool Terminated(const char* field, std::size_t size) {
    return std::memchr(field, '\0', size) != nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzWriteFile(DeviceFile(), data, size);

    TlDrvDeviceInformation record;
    std::memset(&record, 0xA5, sizeof record); // no terminator to be found by chance
    if (QMReadDeviceFile(&record)) {
        Require(Terminated(record.szVendorName, sizeof record.szVendorName));
        Require(Terminated(record.szModelName, sizeof record.szModelName));
        Require(Terminated(record.szSerialNumber, sizeof record.szSerialNumber));
        Require(Terminated(record.szLinkAddress, sizeof record.szLinkAddress));
        Require(record.dwInterfaceKind == kTlInterfaceVirtual);
        Require(record.dwMaxTransferSize == kQMMaxTransferSizeType1 ||
                record.dwMaxTransferSize == kQMMaxTransferSize);
    }
    return 0;
}
