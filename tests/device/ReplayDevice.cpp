/*
 * Plays a byte stream back as a device's replies and builds a device item around it.
 * SendCommandBlock notes whether the coming reply carries the controller id, ReceiveData puts the
 * id in front if so, and Take supplies the remaining bytes by moving one cursor over memory the
 * caller owns.
 */
#include "device/ReplayDevice.h"

#include <cstdlib>
#include <cstring>

#include "CImprinter.h"
#include "CLLDMemoryManager.h"
#include "CScannerManager.h"
#include "IoFields.h"

namespace fuzzdev {

namespace {

// Data types (command bytes 3-4) whose replies carry no controller id; the
// inquiry's page 0 is one of them.
constexpr u16 kImageData = 0x00;
constexpr u16 kRawData = 0x9A;
constexpr u16 kBackgroundData = 0x9B;

} // namespace

const IoLinkTexts& CReplayIO::LinkTexts() const {
    static const IoLinkTexts texts = {"=>CReplayIO::DoIo cmd=", "<=CReplayIO::DoIo", nullptr};
    return texts;
}

bool CReplayIO::SendCommandBlock(const u8* command) {
    // The type is big-endian: bytes 0x00 0x9A give 0x9A, raw data, whose reply gets no id.
    const u16 dataType = static_cast<u16>(command[3] << 8 | command[4]);
    blCarriesId = dataType != kImageData && dataType != kRawData && dataType != kBackgroundData;
    return true;
}

bool CReplayIO::Take(u8* out, u32 length) {
    // A request longer than the rest empties the stream, so later non-empty transfers fail too.
    if (length > dwLeft) {
        dwLeft = 0;
        return false;
    }
    std::memcpy(out, pData, length);
    pData += length;
    dwLeft -= length;
    return true;
}

bool CReplayIO::ReceiveData(u8* data, u32 length) {
    if (!blCarriesId || length < 2) {
        return Take(data, length);
    }
    PutBE16(data, wCtrlID);
    return Take(data + 2, length - 2);
}

bool CReplayIO::ReceiveStatus(u8* status) {
    PutBE16(status, wCtrlID);
    return Take(status + 2, 1);
}

CReplayDevice::CReplayDevice(const u8* data, std::size_t size, CScanner* model) : io(data, size) {
    if (pMemManager == nullptr) {
        pMemManager = new CLLDMemoryManager(); // kept for the whole run
    }
    CScannerManager::InternalInitializeItem(&item);
    item.pIoObject = &io;
    // A model passed in is taken over: the destructor deletes it, so it must come from new.
    item.pScanner = model != nullptr ? model : new CScanner();
}

CReplayDevice::~CReplayDevice() {
    delete item.pImprinter;
    item.pImprinter = nullptr;
    delete item.pScanner;
    CScannerManager::InternalDeleteItem(&item);
}

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

} // namespace fuzzdev
