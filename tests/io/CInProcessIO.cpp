/*
 * Connects the driver's I/O interface to emulated scanners in the same process. Attached scanners
 * sit in one mutex-guarded list, from which device records are built and in which Create looks for
 * a match. Create then opens the object's link, and from there commands and data pass through the
 * overrides straight to that link. The list holds plain pointers and owns nothing, so a scanner
 * must be detached before it is destroyed and must outlive the objects created on it.
 */
#include "io/CInProcessIO.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "tlstatus.h"

namespace {

std::mutex gAttachedLock;
std::vector<emu::CEmuScanner*> gAttached;
// One switch for all objects of this class, read anew at each raw transfer; it stays on until a
// test turns it off.
std::atomic<bool> gCarryRawTransfers{false};

// Cuts the text to fit and always terminates it: a size of 8 keeps at most 7 characters. size must
// be at least 1, since size - 1 would wrap around at 0.
void CopyText(char* dst, std::size_t size, const std::string& src) {
    std::size_t n = std::min(src.size(), size - 1);
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

const IoLinkTexts kTexts = {"=>CInProcessIO::DoIo cmd=", "<=CInProcessIO::DoIo", "Link not open."};

} // namespace

TlDrvDeviceInformation InProcessDeviceRecord(const emu::CEmuScanner& scanner) {
    emu::CEmuIdentity id = scanner.State().identity;
    TlDrvDeviceInformation info;
    std::memset(&info, 0, sizeof info);
    info.dwInterfaceKind = kTlInterfaceUsb;
    info.wVID = id.wVendorId;
    info.wPID = id.wProductId;
    CopyText(info.szVendorName, sizeof info.szVendorName, id.szVendor);
    CopyText(info.szModelName, sizeof info.szModelName, id.szProduct);
    CopyText(info.szDeviceSerial, sizeof info.szDeviceSerial, id.szSerial);
    CopyText(info.szSerialNumber, sizeof info.szSerialNumber, id.szSerial);
    return info;
}

CInProcessIO::CInProcessIO(emu::CEmuScanner& scanner) : link(scanner) {}

CInProcessIO::~CInProcessIO() {
    // Also runs when initialization failed or the device was already terminated, so closing must
    // tolerate being repeated.
    CInProcessIO::TerminateDevice();
}

bool CInProcessIO::InitializeDevice(TlDrvDeviceInformation* info) {
    if (!link.Open()) {
        return Fail(TL_STATUS_NO_SCANNER);
    }
    // If the base fails here the link stays open until TerminateDevice, which Create reaches by
    // deleting the object.
    return IoObject::InitializeDevice(info);
}

bool CInProcessIO::TerminateDevice() {
    link.Close();
    return IoObject::TerminateDevice();
}

bool CInProcessIO::CheckDevice() {
    return link.IsOpen();
}

bool CInProcessIO::GetButtonStatus(u8* out) {
    if (!link.ReadButtons(out)) {
        return Fail(TL_STATUS_SYSTEM_ERROR);
    }
    return true;
}

void CInProcessIO::CarryRawTransfers(bool on) {
    gCarryRawTransfers = on;
}

bool CInProcessIO::DoIoPass(TLUSBIOTYPE type, u8* buffer, u32 length, u32 timeout) {
    if (!gCarryRawTransfers) {
        return IoObject::DoIoPass(type, buffer, length, timeout);
    }
    bool ok = false;
    switch (type) {
    case TLUSBIO_BULK_OUT:
        // The choice is made per transfer: the first bulk-out opens an exchange as a command, and
        // the next one goes out as its data while that exchange is still open.
        ok = link.Idle() ? link.SendCommand(buffer, length) : link.SendData(buffer, length);
        break;
    case TLUSBIO_BULK_IN:
        ok = link.ReceiveData(buffer, length);
        break;
    case TLUSBIO_INTERRUPT:
        // ReadButtons is given no length, so the size is checked before the call.
        ok = length == 8 && link.ReadButtons(buffer);
        break;
    default:
        break;
    }
    return ok || Fail(TL_STATUS_SYSTEM_ERROR);
}

bool CInProcessIO::Open() {
    TlDrvDeviceInformation info = InProcessDeviceRecord(link.Scanner());
    return InitializeDevice(&info);
}

const IoLinkTexts& CInProcessIO::LinkTexts() const {
    return kTexts;
}

bool CInProcessIO::LinkOpen() {
    return link.IsOpen();
}

bool CInProcessIO::SendCommandBlock(const u8* command) {
    return link.SendCommand(command, kIoCommandSize);
}

bool CInProcessIO::ReceiveData(u8* data, u32 length) {
    return link.ReceiveData(data, length);
}

bool CInProcessIO::SendData(const u8* data, u32 length) {
    return link.SendData(data, length);
}

void CInProcessIO::Attach(emu::CEmuScanner* scanner) {
    std::lock_guard<std::mutex> guard(gAttachedLock);
    gAttached.push_back(scanner);
}

void CInProcessIO::Detach(emu::CEmuScanner* scanner) {
    std::lock_guard<std::mutex> guard(gAttachedLock);
    // Drops every entry for the scanner, even if it was attached twice, and does nothing for one
    // that is not listed.
    gAttached.erase(std::remove(gAttached.begin(), gAttached.end(), scanner), gAttached.end());
}

void CInProcessIO::GetDeviceList(TlDrvDeviceInformation** list, u32* count) {
    std::lock_guard<std::mutex> guard(gAttachedLock);
    *list = nullptr;
    *count = 0;
    // With nothing attached the caller gets null and 0; otherwise it receives an array to release
    // with delete[].
    if (gAttached.empty()) {
        return;
    }
    *list = new TlDrvDeviceInformation[gAttached.size()];
    for (emu::CEmuScanner* scanner : gAttached) {
        (*list)[(*count)++] = InProcessDeviceRecord(*scanner);
    }
}

IoObject* CInProcessIO::Create(TlDrvDeviceInformation* info) {
    emu::CEmuScanner* found = nullptr;
    {
        std::lock_guard<std::mutex> guard(gAttachedLock);
        for (emu::CEmuScanner* scanner : gAttached) {
            TlDrvDeviceInformation own = InProcessDeviceRecord(*scanner);
            bool ids = own.wVID == info->wVID && own.wPID == info->wPID;
            // With serials A1 and B2 under equal ids, a record naming B2 skips the first scanner,
            // while an empty serial takes it.
            bool serial =
                info->szSerialNumber[0] == '\0' ||
                std::strncmp(own.szSerialNumber, info->szSerialNumber, sizeof own.szSerialNumber) == 0;
            if (ids && serial) {
                found = scanner;
                break;
            }
        }
    }
    if (found == nullptr) {
        return nullptr;
    }
    auto* io = new CInProcessIO(*found);
    if (!io->InitializeDevice(info)) {
        delete io;
        return nullptr;
    }
    return io;
}
