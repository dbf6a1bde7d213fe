// The socket client of the network direct link. The link carries the device
// command protocol over one TCP connection to a network peer that presents
// the scanner as a USB device: every USB transfer travels as a 52-byte
// header, modelled on the USB/IP submit and return headers, followed (out)
// or answered (in) by the transfer's data. The peer opens each connection
// with a greeting: the device's identity, or a text saying why it refuses.
//
// Calling order: construct, Connect, any number of Io calls, Disconnect (or
// the destructor). The client has no lock; one transfer must finish before
// the next starts.
#pragma once

#include <chrono>

#include "TLDrvTypes.h"
#include "tlobj.h"

// Transfer kinds of Io and packQMHeader.
enum QMIOTYPE : u32 {
    QMIO_CONTROL_OUT = 0, // the 12-byte command
    QMIO_BULK_IN = 1,     // data in, status in, button state
    QMIO_BULK_OUT = 2,    // data out
    QMIO_INTERRUPT_IN = 3,
};

// The 52-byte transfer header. The 32-bit fields and urb_function travel in
// network byte order; the setup bytes travel as they stand. A reply has the
// same layout with command 3 and the request's seqnum.
struct usbip_header {
    u32 command;   // 1 submit, 3 return
    u32 seqnum;    // the request's sequence number
    u32 devid;     // 1
    u32 direction; // 0 out, 1 in
    u32 ep;        // endpoint number; 0 for control transfers
    u16 urb_function;
    u16 reserved;
    u32 transfer_flags;         // 2
    u32 transfer_buffer_length; // length of the data phase
    u32 start_frame;
    u32 number_of_packets;
    u32 interval;
    u8 setup[8]; // the USB setup packet
};

static_assert(sizeof(usbip_header) == 52, "the transfer header is 52 bytes");

// Values of the header fields.
enum : u32 {
    kUsbipCommandSubmit = 1,
    kUsbipCommandReturn = 3,
    kUsbipDirectionOut = 0,
    kUsbipDirectionIn = 1,
    kUsbipTransferFlags = 2,
};

// Request-block function codes (urb_function).
enum : u16 {
    kUrbFunctionBulkOrInterrupt = 0x0009,
    kUrbFunctionGetDescriptorFromDevice = 0x000B,
    kUrbFunctionVendorDevice = 0x0017,
};

constexpr u32 kQMHeaderSize = sizeof(usbip_header);

// The longest one transfer (a request and its reply, or one SyncRead or
// SyncWrite) may take, unless the client is told otherwise.
constexpr u32 kQMTransferWaitMs = 180000;

class CQMClient_DIRECTLINK : public TLObj {
public:
    CQMClient_DIRECTLINK();
    // Disconnect (one second), then the base.
    ~CQMClient_DIRECTLINK();

    CQMClient_DIRECTLINK(const CQMClient_DIRECTLINK&) = delete;
    CQMClient_DIRECTLINK& operator=(const CQMClient_DIRECTLINK&) = delete;

    // Opens the connection to address:port and checks the peer's greeting
    // against the expected vendor id, product id and serial. 1 when the
    // peer is the expected device (the socket stays open), otherwise 0 with
    // the socket closed. The receive time-out is in seconds (0: none).
    i32 Connect(const char* address, u16 port, u16 vendorId, u16 productId, const char* serial,
                i32 receiveTimeout);
    // Closes the socket when open and then waits one second, also when no
    // socket was open.
    void Disconnect();
    // Reads exactly length bytes; the count, or -1. Each wait for data is at
    // most 30 seconds and the whole read at most dwTransferWaitMs; a peer
    // that closed the connection ends the read at once.
    i64 SyncRead(void* buffer, i64 length);
    // Sends exactly length bytes; the count, or -1. A full socket is waited
    // on for at most 30 seconds at a time, and the whole send takes at most
    // dwTransferWaitMs.
    i64 SyncWrite(const void* buffer, i64 length);
    // One framed transfer; 1 on success, 0 on failure. The buffer is read
    // for the out kinds and written for bulk-in. Bulk-in is requested in
    // pieces of at most the maximum transfer size when that is not 0. Each
    // request with its reply ends within dwTransferWaitMs, however the peer
    // spreads its bytes; a reply that claims more data than was asked for
    // fails its transfer.
    i32 Io(QMIOTYPE type, u8* buffer, u32 length);
    // Fills a submit header for the kind and length with the next sequence
    // number, in host byte order.
    void packQMHeader(usbip_header* header, QMIOTYPE type, u32 length);
    void SetEndpointAddress(u8 bulkIn, u8 bulkOut, u8 interruptIn);

    i32 lSocket;             // -1 when closed
    u8 bBulkInEndpoint;      // endpoint numbers without the direction bit
    u8 bBulkOutEndpoint;
    u8 bInterruptInEndpoint;
    u32 dwSequence;          // the last sequence number given; the first request carries 1
    u32 dwMaxTransferSize;   // largest data phase of one bulk-in request; 0: no splitting
    u32 dwTransferWaitMs;    // the longest one transfer may take (kQMTransferWaitMs)

private:
    using Deadline = std::chrono::steady_clock::time_point;

    Deadline TransferDeadline() const;
    // SyncRead and SyncWrite, ending by the deadline.
    i64 ReadBy(void* buffer, i64 length, Deadline deadline);
    i64 WriteBy(const void* buffer, i64 length, Deadline deadline);
    // One request and its reply: the header, the out-data, the reply
    // header, the in-data. False when a send or receive fails or the reply
    // carries another sequence number than the request.
    bool Transfer(QMIOTYPE type, u8* buffer, u32 length);
};

// Converts a header between host and network byte order; send tells which
// side the header is on now. 0, or -1 for a command other than 1 and 3 (then
// only the first 22 bytes are converted).
i32 usbip_header_correct_endian(usbip_header* header, bool send);
// Reverses the byte order of the four 32-bit fields of each of count 16-byte
// isochronous packet descriptors.
void fix_iso_desc_endian(void* descriptors, i32 count);
// Reads the pending error, shuts the socket down both ways and closes it;
// nothing for a negative descriptor.
void closeSocket(i32 socket);
// Reads (and so clears) the socket's pending error; a non-zero error is also
// stored in errno. Returns it.
i32 getSO_ERROR(i32 socket);
