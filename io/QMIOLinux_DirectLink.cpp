/*
 * Turns the device description file into a usable scanner connection, in two separate stages. The
 * listing reads the file into a record, connects, fetches three USB descriptors to fill in the
 * endpoint numbers, and drops that connection before handing the record over. Opening starts from
 * such a record: InitializeDevice connects afresh and copies the endpoints and transfer size into
 * the new client, so descriptors are not read again. From then on commands, data and button reads
 * all go through Client(), which renews the transfer deadline. pClient and bConnected are set and
 * cleared together, and LinkOpen requires both.
 */
#include "QMIOLinux_DirectLink.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "JsonLookup.h"
#include "dbg.h"
#include "tlstatus.h"

namespace {

// Given to Connect by both the listing and InitializeDevice.
constexpr i32 kReceiveTimeoutSeconds = 3;
// A text of 64 characters still goes out whole; from 65 on it is split at its newlines, one log
// call a line.
constexpr std::size_t kLogContentAsOneLine = 65; // shorter content is logged as one line

// USB descriptors read by the listing.
constexpr u8 kDescriptorDevice = 1;
constexpr u8 kDescriptorConfiguration = 2;
// The standard USB sizes: the first two are the lengths requested from the device, the next two
// are the steps of the walk in QMFindEndpoints.
constexpr u32 kDeviceDescriptorLength = 18;
constexpr u32 kConfigurationHeaderLength = 9;
constexpr u32 kInterfaceDescriptorLength = 9;
constexpr u32 kEndpointDescriptorLength = 7;
constexpr u8 kClassPrinter = 7;
constexpr u8 kEndpointBulk = 2;
constexpr u8 kEndpointInterrupt = 3;
constexpr u8 kEndpointIn = 0x80;

const IoLinkTexts kTexts = {"=>CQMIO_DIRECTLINK::DoIo  cmd=", "<=CQMIO_DIRECTLINK::DoIo", "Not connected."};

// The level-1 entry line of an operation, and its exit line with the result.
class CDirectLinkTrace {
public:
    // Only the entry line is automatic. The exit line comes from Return, so every way out of a
    // traced method has to pass its result through it.
    explicit CDirectLinkTrace(const char* name) : szName(name) {
        DbgPrintf(1, "=>CQMIO_DIRECTLINK::%s", szName);
    }
    bool Return(bool ret) {
        DbgPrintf(1, "<=CQMIO_DIRECTLINK::%s ret=%d", szName, ret ? 1 : 0);
        return ret;
    }

private:
    // The pointer is kept, not the text, so the name must outlive the object; string literals do.
    const char* szName;
};

// A text of the device file into a record field of size bytes; a text that
// does not fit refuses the file rather than name another device.
bool CopyValue(const char* key, const std::string& value, char* field, std::size_t size) {
    if (value.size() >= size) {
        DbgPrintf(1, " device file value too long - %s (%d characters, at most %d)", key,
                  static_cast<int>(value.size()), static_cast<int>(size - 1));
        return false;
    }
    std::memcpy(field, value.data(), value.size());
    field[value.size()] = '\0';
    return true;
}

// A required key's value: Get tells whether it is there and not empty,
// GetJson gives the value.
bool RequiredValue(JsonLookup& json, const char* key, std::string* value) {
    // On failure the caller's string is left as it was, and the log names the first key that is
    // missing.
    if (json.Get(key, true).empty()) {
        DbgPrintf(1, " jsonParser Error Get - %s", key);
        return false;
    }
    *value = json.GetJson(key);
    return true;
}

void LogFileContent(const char* path, const std::string& text) {
    DbgPrintf(1, "json file path = %s , content as below", path);
    if (text.size() < kLogContentAsOneLine) {
        DbgPrintf(1, "%s", text.c_str());
        return;
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        DbgPrintf(1, "%s", line.c_str());
    }
}

bool ReadWholeFile(const char* path, std::string* text) {
    // Cleared so that an old error is not reported for this open. A stream need not set errno when
    // it fails to open, hence the ENOENT fallback below.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        DbgPrintf(1, " no device file: %s", std::strerror(errno != 0 ? errno : ENOENT));
        return false;
    }
    std::ostringstream s;
    // For an empty file this sets the fail state of s, not of in, so the function still returns
    // true with an empty text; QMReadDeviceFile tells that case apart in its log.
    s << in.rdbuf();
    *text = s.str();
    return !in.bad();
}

// Reads one descriptor over the connection: a GET_DESCRIPTOR request of
// length bytes with its own header, and the reply header and length bytes
// into out. False when a transfer fails or the reply gives another length.
bool ReadDescriptor(CQMClient_DIRECTLINK& client, u32 seqnum, u8 type, u32 length, std::vector<u8>* out) {
    usbip_header h;
    std::memset(&h, 0, sizeof h);
    h.command = kUsbipCommandSubmit;
    h.seqnum = seqnum;
    h.devid = 1;
    h.direction = kUsbipDirectionIn;
    h.ep = 0;
    h.urb_function = kUrbFunctionGetDescriptorFromDevice;
    h.transfer_flags = kUsbipTransferFlags;
    h.transfer_buffer_length = length;
    // The standard setup packet: device-to-host, GET_DESCRIPTOR, the type in the high byte of the
    // value field with index 0, then the length with its low byte first. For the 18-byte device
    // descriptor the last two bytes are 0x12 0x00.
    const u8 setup[8] = {0x80, 0x06, 0x00, type, 0x00, 0x00, static_cast<u8>(length), static_cast<u8>(length >> 8)};
    std::memcpy(h.setup, setup, sizeof setup);
    // The conversion comes last: every numeric field must be filled in before it. The setup bytes
    // are already in USB order. The reply is converted the other way before its length is
    // compared.
    usbip_header_correct_endian(&h, true);
    if (client.SyncWrite(&h, kQMHeaderSize) != kQMHeaderSize) {
        return false;
    }
    usbip_header reply;
    out->assign(length, 0);
    if (client.SyncRead(&reply, kQMHeaderSize) != kQMHeaderSize ||
        client.SyncRead(out->data(), length) != length) {
        return false;
    }
    usbip_header_correct_endian(&reply, false);
    return reply.transfer_buffer_length == length;
}

// The listing's record, or null. The client is destroyed (one second)
// before this returns, on every path.
TlDrvDeviceInformation* ListDevice() {
    TlDrvDeviceInformation info;
    // QMReadDeviceFile fills only some fields, so the rest, the endpoint numbers among them, must
    // start at zero.
    std::memset(&info, 0, sizeof info);
    // The file is read before a client exists, so a missing or refused file costs neither a
    // connection attempt nor the client's one-second wait.
    if (!QMReadDeviceFile(&info)) {
        return nullptr;
    }
    auto client = std::make_unique<CQMClient_DIRECTLINK>();
    if (client->Connect(info.szLinkAddress, info.wLinkPort, info.wVID, info.wPID, info.szSerialNumber,
                        kReceiveTimeoutSeconds) == 0) {
        return nullptr;
    }
    if (!QMReadDeviceEndpoints(*client, &info)) {
        return nullptr;
    }

    // Allocated only after every step that can refuse the device, so no early return has to free
    // it. It is an array because QMStoreDeviceList may release it with delete[].
    auto* list = new TlDrvDeviceInformation[1];
    list[0] = info;
    QMLogDeviceRecord(info);
    DbgPrintf(1, " device info endpoint address bulk in = %d", info.bBulkInEndpoint);
    DbgPrintf(1, " device info endpoint address bulk out = %d", info.bBulkOutEndpoint);
    DbgPrintf(1, " device info endpoint address interrupt in = %d", info.bInterruptInEndpoint);
    DbgPrintf(1, " device info bulk max transfer size = %d", info.dwMaxTransferSize);
    return list;
}

} // namespace

// ---- the device file ----

bool QMDeviceFilePath(char* out, std::size_t size) {
    const char* home = std::getenv("HOME");
    if (home == nullptr) {
        DbgPrintf(1, " can't find HOME path !!");
        return false;
    }
    // snprintf returns the length the whole path would need, even when it cut the text, so a cut
    // shows as n >= size. With the 256-byte buffer of QMReadDeviceFile, 255 characters pass and
    // 256 are refused.
    int n = std::snprintf(out, size, "%s/Documents/QMR/QMR.json", home);
    if (n < 0 || static_cast<std::size_t>(n) > kQMDeviceFilePathLength || static_cast<std::size_t>(n) >= size) {
        // A cut path would name another file.
        DbgPrintf(1, " json file path too long (%d characters, at most %d)", n,
                  static_cast<int>(kQMDeviceFilePathLength));
        // Leaves an empty string rather than the cut path; with size 0 there is no byte to write.
        if (size > 0) {
            out[0] = '\0';
        }
        return false;
    }
    return true;
}

// Works in stages: read, parse, collect all required texts, then copy. The record is untouched
// until the copying starts, but a text that is too long stops it midway with earlier fields
// already written, so a caller must discard the record on false, as ListDevice does.
bool QMReadDeviceFile(TlDrvDeviceInformation* record) {
    char path[kQMDeviceFilePathLength + 1];
    if (!QMDeviceFilePath(path, sizeof path)) {
        return false;
    }
    std::string text;
    bool read = ReadWholeFile(path, &text);
    // Runs before the result is tested, so a failed read still logs the path, followed by an empty
    // line.
    LogFileContent(path, text);
    if (!read || text.empty()) {
        if (read) {
            DbgPrintf(1, " the device file is empty");
        }
        DbgPrintf(1, " json file error");
        return false;
    }
    // The parser gets the text without newlines, so the error index logged below counts characters
    // of the joined text, not of the file on disk.
    text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
    JsonLookup json;
    i64 errorPos = 0;
    if (!json.Load(text, &errorPos)) {
        DbgPrintf(1, " jsonParser Load fail , error index = %d", static_cast<int>(errorPos));
        return false;
    }

    std::string vendor;
    std::string product;
    std::string serial;
    std::string vid;
    std::string pid;
    std::string address;
    std::string port;
    if (!RequiredValue(json, "VendorName", &vendor) || !RequiredValue(json, "ProductName", &product) ||
        !RequiredValue(json, "SerialNo", &serial) || !RequiredValue(json, "VID", &vid) ||
        !RequiredValue(json, "PID", &pid) || !RequiredValue(json, "IpAddr", &address) ||
        !RequiredValue(json, "ScSiPort", &port)) {
        return false;
    }
    // The one optional key: when it is absent the text stays empty, converts to 0 and selects the
    // larger transfer size.
    std::string type = json.Get("DeviceType", true);
    if (!type.empty()) {
        type = json.GetJson("DeviceType");
    }
    if (!CopyValue("VendorName", vendor, record->szVendorName, sizeof record->szVendorName) ||
        !CopyValue("ProductName", product, record->szModelName, sizeof record->szModelName) ||
        !CopyValue("SerialNo", serial, record->szSerialNumber, sizeof record->szSerialNumber) ||
        !CopyValue("IpAddr", address, record->szLinkAddress, sizeof record->szLinkAddress)) {
        return false;
    }
    // Conversions read the leading digits and ignore the rest; a text
    // without digits gives 0.
    record->dwInterfaceKind = kTlInterfaceVirtual;
    // The ids are hexadecimal, with or without 0x, while the port is decimal: "1234" gives 0x1234
    // as an id but 1234 as a port.
    record->wVID = static_cast<u16>(std::strtoul(vid.c_str(), nullptr, 16));
    record->wPID = static_cast<u16>(std::strtoul(pid.c_str(), nullptr, 16));
    record->wLinkPort = static_cast<u16>(std::strtol(port.c_str(), nullptr, 10));
    u8 deviceType = static_cast<u8>(std::strtol(type.c_str(), nullptr, 10));
    // "1" gives 0x10000 bytes; "2" or no DeviceType gives 0x20000.
    record->dwMaxTransferSize = deviceType == 1 ? kQMMaxTransferSizeType1 : kQMMaxTransferSize;
    return true;
}

void QMLogDeviceRecord(const TlDrvDeviceInformation& info) {
    DbgPrintf(1, " device USB ID=%04X:%04X", info.wVID, info.wPID);
    DbgPrintf(1, " device info VendorName = %s", info.szVendorName);
    DbgPrintf(1, " device info ModelName = %s", info.szModelName);
    DbgPrintf(1, " device info SerialNumber = %s", info.szSerialNumber);
    DbgPrintf(1, " device info QM Address = %s", info.szLinkAddress);
    DbgPrintf(1, " device info QM Port = %d", info.wLinkPort);
}

// The count tells what was found, not what was handed over: with a null list and a found device
// the array is freed, yet the count is still 1.
u32 QMStoreDeviceList(TlDrvDeviceInformation* found, TlDrvDeviceInformation** list, u32* count) {
    u32 n = found != nullptr ? 1 : 0;
    if (list != nullptr) {
        *list = found;
    } else {
        delete[] found;
    }
    if (count != nullptr) {
        *count = n;
    }
    return n;
}

void QMFindEndpoints(const u8* configuration, u32 length, u8* bulkIn, u8* bulkOut, u8* interruptIn) {
    *bulkIn = 0;
    *bulkOut = 0;
    *interruptIn = 0;
    if (length < kConfigurationHeaderLength) {
        return;
    }
    // Byte 4 of the configuration header is the number of interfaces. It is only an upper limit;
    // the length check in the loop ends the walk earlier when the data is shorter.
    u32 interfaces = configuration[4];
    u32 pos = kConfigurationHeaderLength;
    for (u32 i = 0; i < interfaces && pos + kInterfaceDescriptorLength <= length; ++i) {
        const u8* interface = configuration + pos;
        u32 endpoints = interface[4];
        pos += kInterfaceDescriptorLength;
        // Byte 5 is the interface class. A printer interface at offset 9 with two endpoints moves
        // pos from 9 to 18 and then by 14 to 32, where the next interface is read. The skipped
        // endpoints are not looked at, and a skip past the end stops the loop.
        if (interface[5] == kClassPrinter) {
            pos += endpoints * kEndpointDescriptorLength;
            continue;
        }
        for (u32 e = 0; e < endpoints && pos + kEndpointDescriptorLength <= length;
             ++e, pos += kEndpointDescriptorLength) {
            // In an endpoint descriptor byte 2 is the address, whose top bit means IN, and the low
            // two bits of byte 3 are the transfer type. A bulk endpoint 0x81 sets bulkIn to 1, a
            // bulk 0x02 sets bulkOut to 2, and an interrupt 0x83 sets interruptIn to 3.
            u8 address = configuration[pos + 2];
            u8 kind = configuration[pos + 3] & 3;
            if (kind == kEndpointBulk) {
                *((address & kEndpointIn) != 0 ? bulkIn : bulkOut) = address & 0x0F;
            } else if (kind == kEndpointInterrupt && (address & kEndpointIn) != 0) {
                *interruptIn = address & 0x0F;
            }
        }
        // Ends after the first interface that is not a printer, even if it had no matching
        // endpoints.
        return;
    }
}

bool QMReadDeviceEndpoints(CQMClient_DIRECTLINK& client, TlDrvDeviceInformation* record) {
    std::vector<u8> device;
    std::vector<u8> head;
    std::vector<u8> configuration;
    // The device descriptor's content is not used; its read only has to succeed. The 9-byte header
    // is needed for the total length in its bytes 2 and 3, low byte first: 0x27 0x00 is 39, one
    // interface with three endpoints (9 + 9 + 21).
    if (!ReadDescriptor(client, 1, kDescriptorDevice, kDeviceDescriptorLength, &device) ||
        !ReadDescriptor(client, 2, kDescriptorConfiguration, kConfigurationHeaderLength, &head)) {
        return false;
    }
    // The whole configuration, however long its total length says it is:
    // the reply buffer is sized to it.
    u32 total = static_cast<u32>(head[2] | head[3] << 8);
    if (!ReadDescriptor(client, 3, kDescriptorConfiguration, total, &configuration)) {
        return false;
    }
    // A total below 9 makes the search return zeros, and the result is still true: success means
    // that the reads worked, not that endpoints were found.
    QMFindEndpoints(configuration.data(), total, &record->bBulkInEndpoint, &record->bBulkOutEndpoint,
                    &record->bInterruptInEndpoint);
    return true;
}

// ---- the transport object ----

CQMIO_DIRECTLINK::CQMIO_DIRECTLINK() : IoObject(), bConnected(0) {}

CQMIO_DIRECTLINK::~CQMIO_DIRECTLINK() {
    // Named with its class because a virtual call in a destructor reaches no further than this
    // class. After an earlier TerminateDevice the client is already gone, so there is no second
    // wait.
    CQMIO_DIRECTLINK::TerminateDevice();
}

void CQMIO_DIRECTLINK::GetDeviceList(TlDrvDeviceInformation** list, u32* count) {
    DbgPrintf(1, "=>CQMIO_DIRECTLINK::GetDeviceList");
    TlDrvDeviceInformation* found = nullptr;
    try {
        found = ListDevice();
    } catch (...) {
        found = nullptr; // the listing never throws to its caller
    }
    u32 n = QMStoreDeviceList(found, list, count);
    DbgPrintf(1, "<=CQMIO_DIRECTLINK::GetDeviceList ret=%d", n);
}

IoObject* CQMIO_DIRECTLINK::Create(TlDrvDeviceInformation* info) {
    return CreateOpenedIoObject<CQMIO_DIRECTLINK>(info);
}

bool CQMIO_DIRECTLINK::InitializeDevice(TlDrvDeviceInformation* info) {
    CDirectLinkTrace trace("InitializeDevice");
    if (info == nullptr) {
        // Tested before anything is closed, so a null record leaves an existing connection as it
        // was.
        return trace.Return(Fail(TL_STATUS_PARAMETER_ERROR));
    }
    // An earlier connection is closed first.
    pClient.reset();
    // Cleared before the new attempt, so that after a failed connect LinkOpen reports the link
    // closed.
    bConnected = 0;
    // The record's texts, terminated within their fields.
    char address[sizeof info->szLinkAddress + 1] = {};
    // One byte longer than the record's field and zeroed, so a field filled to its last byte still
    // ends in a zero after the whole-field copy.
    char serial[sizeof info->szSerialNumber + 1] = {};
    std::memcpy(address, info->szLinkAddress, sizeof info->szLinkAddress);
    std::memcpy(serial, info->szSerialNumber, sizeof info->szSerialNumber);
    std::unique_ptr<CQMClient_DIRECTLINK> client(new (std::nothrow) CQMClient_DIRECTLINK());
    if (client == nullptr ||
        client->Connect(address, info->wLinkPort, info->wVID, info->wPID, serial, kReceiveTimeoutSeconds) == 0) {
        return trace.Return(false); // the refused client is destroyed on the way out (one second)
    }
    // Set before the client is moved into pClient, so that no transfer can meet a published client
    // without its endpoints.
    client->bBulkInEndpoint = info->bBulkInEndpoint;
    client->bBulkOutEndpoint = info->bBulkOutEndpoint;
    client->bInterruptInEndpoint = info->bInterruptInEndpoint;
    client->dwMaxTransferSize = info->dwMaxTransferSize;
    pClient = std::move(client);
    bConnected = 1;
    IoObject::InitializeDevice(info);
    return trace.Return(true);
}

bool CQMIO_DIRECTLINK::TerminateDevice() {
    CDirectLinkTrace trace("TerminateDevice");
    // Releasing the client closes its connection and waits its second.
    pClient.reset();
    bConnected = 0;
    return trace.Return(IoObject::TerminateDevice());
}

bool CQMIO_DIRECTLINK::CheckDevice() {
    return IoObject::CheckDevice();
}

bool CQMIO_DIRECTLINK::GetButtonStatus(u8* out) {
    // Held until the method returns, so the read and any BreakLink happen under the same lock.
    auto exchange = DeviceLock(); // the link carries one exchange at a time
    CDirectLinkTrace trace("GetButtonStatus");
    constexpr u32 kButtonReplySize = 20;
    constexpr u32 kButtonOffset = 4;
    constexpr u32 kButtonBytes = 8;
    // Cleared first, so that every failure below leaves zeros, not the caller's old bytes.
    if (out != nullptr) {
        std::memset(out, 0, kButtonBytes);
    }
    u8 reply[kButtonReplySize] = {};
    if (out == nullptr || pClient == nullptr) {
        return trace.Return(Fail(TL_STATUS_SYSTEM_ERROR));
    }
    // Two failures are kept apart: without a client only a status is set, while a failed read
    // marks the link as broken, because part of the reply may still be on its way.
    if (Client().Io(QMIO_BULK_IN, reply, kButtonReplySize) == 0) {
        return trace.Return(BreakLink());
    }
    std::memcpy(out, reply + kButtonOffset, kButtonBytes);
    return trace.Return(true);
}

// ---- transport primitives ----

const IoLinkTexts& CQMIO_DIRECTLINK::LinkTexts() const {
    return kTexts;
}

bool CQMIO_DIRECTLINK::LinkOpen() {
    return bConnected != 0 && pClient != nullptr;
}

// Sets the deadline at each use, so a changed I/O time-out applies from the next transfer. pClient
// is dereferenced untested: callers must know that the link is open.
CQMClient_DIRECTLINK& CQMIO_DIRECTLINK::Client() {
    pClient->dwTransferWaitMs = TransferTimeoutMs();
    return *pClient;
}

bool CQMIO_DIRECTLINK::SendCommandBlock(const u8* command) {
    // Io takes a writable buffer and the command is const, so a copy is passed. The command must
    // hold kIoCommandSize bytes.
    u8 block[kIoCommandSize];
    std::memcpy(block, command, sizeof block);
    return Client().Io(QMIO_CONTROL_OUT, block, kIoCommandSize) != 0;
}

bool CQMIO_DIRECTLINK::ReceiveData(u8* data, u32 length) {
    return Client().Io(QMIO_BULK_IN, data, length) != 0;
}

bool CQMIO_DIRECTLINK::SendData(const u8* data, u32 length) {
    // Io only reads the buffer of an out-transfer.
    return Client().Io(QMIO_BULK_OUT, const_cast<u8*>(data), length) != 0;
}
