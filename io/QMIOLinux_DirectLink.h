// The network direct-link transport. A network scanner is not discovered: it
// is described in the JSON file "$HOME/Documents/QMR/QMR.json", and the
// driver presents it to the rest of the system as a virtual USB device
// (interface kind 0xF01). The listing reads the file, connects to the
// device, reads its USB descriptors to learn its endpoints and closes again;
// the transport object connects once more and carries the command protocol
// through its own socket client.
#pragma once

#include <cstddef>
#include <memory>

#include "IoObject.h"
#include "QMClient_DirectLink.h"

// The device file path holds at most this many characters.
constexpr std::size_t kQMDeviceFilePathLength = 255;

// Largest bulk-in piece of the device types: 1, and every other.
constexpr u32 kQMMaxTransferSizeType1 = 0x10000;
constexpr u32 kQMMaxTransferSize = 0x20000;

// Builds "%s/Documents/QMR/QMR.json" from HOME into out; false, with its
// log line, when HOME is not set or the path would be longer than 255
// characters (or longer than out holds).
bool QMDeviceFilePath(char* out, std::size_t size);

// Reads the device description file into the record: interface kind
// 0xF01, vendor and product ids, vendor, model and match texts, link
// address and port, and the maximum transfer size of the device type. The
// record's other fields are left alone. False, with a log line, when HOME
// is not set, the file cannot be read, is empty or is not JSON, a required
// key is missing or empty, or a text is longer than its field holds.
bool QMReadDeviceFile(TlDrvDeviceInformation* record);

// Logs the values of the device file in a listed record: ids, vendor,
// model and match texts, link address and port.
void QMLogDeviceRecord(const TlDrvDeviceInformation& record);

// Hands a listing's array (null when nothing was found) to the caller: each
// pointer is written only when not null, and an array that cannot be handed
// over is freed. Returns the count, 1 or 0.
u32 QMStoreDeviceList(TlDrvDeviceInformation* found, TlDrvDeviceInformation** list, u32* count);

// Finds the endpoint numbers of the scanner function in a configuration
// descriptor of length bytes: interfaces of the printer class are passed
// over and the first other interface is used; its bulk IN, bulk OUT and
// interrupt IN endpoints give the numbers (address & 0x0F), a later one of
// a kind replacing an earlier one. Numbers not found are 0. The walk never
// reads beyond length bytes.
void QMFindEndpoints(const u8* configuration, u32 length, u8* bulkIn, u8* bulkOut, u8* interruptIn);

// Reads the device descriptor, the configuration descriptor's header and
// then the whole configuration (as long as the header's total length says)
// over a connected client, with the sequence numbers 1 to 3, and sets the
// record's endpoint numbers from it (QMFindEndpoints). False when a transfer
// fails or a reply gives another length than was asked for; the record is
// then left alone.
bool QMReadDeviceEndpoints(CQMClient_DIRECTLINK& client, TlDrvDeviceInformation* record);

class CQMIO_DIRECTLINK : public IoObject {
public:
    CQMIO_DIRECTLINK();
    // TerminateDevice, then the base.
    ~CQMIO_DIRECTLINK() override;

    // Lists the device of the device file: a new array of one record and the
    // count 1, or null and 0. Each pointer is written only when not null.
    static void GetDeviceList(TlDrvDeviceInformation** list, u32* count);
    // A new object connected to the device of the record; null when it
    // cannot be connected or allocated.
    static IoObject* Create(TlDrvDeviceInformation* info);

    // Connects a new client with the record's address, port, ids and match
    // text, gives it the record's endpoints and maximum transfer size, then
    // runs the base.
    bool InitializeDevice(TlDrvDeviceInformation* info) override;
    // Closes the connection and releases its client (one second), then runs
    // the base.
    bool TerminateDevice() override;
    // Reports the device present without traffic unless a transfer broke
    // off on the connection, which may have left it out of frame: IoLockStart
    // then connects again. A lost connection shows as a failed transfer.
    bool CheckDevice() override;
    // Reads the 20-byte button state with a bare bulk-in; its bytes 4-11 are
    // the buttons. A failed read leaves the connection out of frame, as a
    // failed exchange does.
    bool GetButtonStatus(u8* out) override;

    std::unique_ptr<CQMClient_DIRECTLINK> pClient; // the open connection's client; null when none
    u8 bConnected;                                // set while InitializeDevice's connection is open

protected:
    const IoLinkTexts& LinkTexts() const override;
    bool LinkOpen() override;
    bool SendCommandBlock(const u8* command) override;
    bool ReceiveData(u8* data, u32 length) override;
    bool SendData(const u8* data, u32 length) override;

private:
    // The client, with the transfer deadline of the object's I/O time-out.
    CQMClient_DIRECTLINK& Client();
};
