// The driver's connection to one scanner. IoObject owns the device command
// protocol: every device operation is one 12-byte command block carrying the
// driver's controller id, at most one data phase (in or out) and a 3-byte
// status that echoes the controller id. A check condition in the status is
// turned into a status code by reading and translating the device's sense
// data (ProcessSense, IoObjectSense.cpp).
//
// The exchange itself (DoIo) is written once, here, over a few transport
// primitives; each transport (USB, network direct link, local service link)
// supplies those primitives and its device opening, closing and checking.
#pragma once

#include <mutex>
#include <new>

#include "TLDrvTypes.h"
#include "TlDrvDeviceInformation.h"
#include "tlobj.h"

// Transfer kinds of the raw pass-through transfer (DoIoPass).
enum TLUSBIOTYPE : u32 {
    TLUSBIO_CONTROL = 2,   // control transfer
    TLUSBIO_BULK_IN = 3,   // bulk, non-zero direction value
    TLUSBIO_BULK_OUT = 4,  // bulk, zero direction value
    TLUSBIO_INTERRUPT = 5, // interrupt transfer
};

// Opcodes of the command blocks (byte 0).
enum : u8 {
    kIoOpInquiry = 0xE2,
    kIoOpRequestSense = 0xE3,
    kIoOpSetWindow = 0xE4,
    kIoOpReserveUnit = 0xE6,
    kIoOpReleaseUnit = 0xE7,
    kIoOpMediaCheck = 0xE8,
    kIoOpRead = 0xA8,
    kIoOpSend = 0xAA,
};

constexpr u32 kIoCommandSize = 12;
constexpr u32 kIoStatusSize = 3;
constexpr u32 kIoSenseSize = 44;

// The time-out of one transfer when no I/O time-out is set: as long as the
// longest time-out the driver sets itself for a device to answer (the
// reservation at job start).
constexpr u32 kIoDefaultTransferTimeoutMs = 180000;

// Status byte (byte 2 of the status).
enum : u8 {
    kIoStatusGood = 0,
    kIoStatusCheckCondition = 2,
};

// The texts in which one transport's exchange differs from the others'; the
// step texts are common to all transports and live in DoIo.
struct IoLinkTexts {
    const char* szDoIoEnter; // entry line up to the command bytes, e.g. "=>CUsbIO::DoIo cmd="
    const char* szDoIoExit;  // exit line before " ret=%d", e.g. "<=CUsbIO::DoIo"
    const char* szNotOpen;   // logged when the link is not open; null for a link without that state
};

class IoObject : public TLObj {
public:
    IoObject();
    virtual ~IoObject();

    IoObject(const IoObject&) = delete;
    IoObject& operator=(const IoObject&) = delete;

    // ---- device opening, closing and checking (transports override) ----

    // The base copies the whole record into the object, marks the link in
    // step and returns true. A transport first opens the device and then
    // calls the base.
    virtual bool InitializeDevice(TlDrvDeviceInformation* info);
    // The base runs IoLockEnd and returns true. A transport first closes the
    // device and then calls the base.
    virtual bool TerminateDevice();
    // True while the device is present and its link in step. The base
    // reports it present unless an exchange broke off (blLinkBroken).
    virtual bool CheckDevice();

    // ---- the command set ----

    // Reads 44 bytes of sense data with the caller's argument in byte 11 and
    // translates them: true when the device reports no condition, false when
    // the transfer failed or a condition was recorded as the last status.
    // A status an earlier command left is cleared first, so that sense data
    // that is not translated reports no condition rather than that status.
    virtual bool RequestSense(u8 argument);
    // Translates the stored sense data into the last status and the image
    // information (IoObjectSense.cpp).
    virtual bool ProcessSense();
    // Mode 2 sends length bytes, every other mode reads them.
    virtual bool MediaCheck(u8* buffer, u32 length, u8 mode);
    // Inquiry of page 0.
    virtual bool Inquiry(u8* buffer, u32 length);
    // Two-step inquiry: 5 bytes give the record's total length, then
    // min(length, total) bytes are read into the buffer from its start.
    virtual bool Inquiry(u8* buffer, u32 length, u8 page);
    virtual bool ReserveUnit(u8 mode);
    // Releases the unit, then sets the released flag.
    virtual bool ReleaseUnit(u8 mode);
    // Sets the window multi-feed flag from the window, sends the window, then
    // sets the released flag.
    virtual bool SetWindow(u8* window, u32 length);
    virtual bool Read(u8* buffer, u32 length, u16 dataType);
    // A Read with the control link in byte 11, for this one command.
    virtual bool ReadWithControlLink(u8* buffer, u32 length, u16 dataType, u8 link);
    // Reads one block of the front side, the rear side or both and merges
    // their end conditions; *valid gets the bytes of the block that belong
    // to the page. The item argument is not used.
    virtual bool ReadImage(void* item, u8* front, u8* rear, u32 length, u16 dataType, u32* valid);
    virtual bool Send(u8* buffer, u32 length, u16 dataType);

    // One command with its data phase and status. The contract:
    //  1. The link must be open (LinkOpen); otherwise the exchange fails.
    //  2. The 12 command bytes are sent (SendCommandBlock).
    //  3. With inLength > 0, exactly inLength bytes are received into data
    //     (ReceiveData). When the data type code (command bytes 3-4) is
    //     neither 0, 0x9A nor 0x9B and at least two bytes came, the first two,
    //     big-endian, must equal the controller id ("Control ID not match.").
    //     Otherwise, with outLength > 0, outLength bytes are sent from data
    //     (SendData). A command never has both phases; inLength wins.
    //  4. The 3-byte status is received (ReceiveStatus); its bytes 0-1 must
    //     equal the controller id ("Control ID not match.").
    //  5. Status 0: true. Status 2 (check condition): true for request sense
    //     itself; for every other command RequestSense(0) runs and its result
    //     is the result. Any other status: "Status return %d, undefined
    //     value", failure.
    //  6. Every failure but the check condition records -2023.
    // A step that fails once the command has gone out (or a reply whose
    // controller id says it belongs to another exchange) leaves the link out
    // of step: it is marked broken until the device is opened again.
    virtual bool DoIo(u8* command, u8* data, u32 inLength, u32 outLength);
    // Raw pass-through transfer. No transport of the driver carries one:
    // it logs so, records -2005 (the driver's code for what it does not
    // support) and fails, so that a host is never told data moved.
    virtual bool DoIoPass(TLUSBIOTYPE type, u8* buffer, u32 length, u32 timeout);
    // Hooks around a transfer; nothing in the driver calls them.
    virtual bool FilterBeforeIo(u8* command, u8* data, u32 inLength, u32 outLength);
    virtual bool FilterAfterIo(u8* command, u8* data, u32 inLength, u32 outLength, bool* retry);
    // Reads the panel-button state and writes 8 button bytes to out.
    virtual bool GetButtonStatus(u8* out) = 0;
    // Hooks of the scan engine before the unit is reserved at job start and
    // at job end; both return true.
    virtual bool PrepareReadImage();
    virtual bool FinishReadImage();
    // Opens the device-access bracket: clears the last status and checks the
    // device; a lost device is closed and opened again from the stored
    // record, at most once per call. Holds no lock.
    virtual bool IoLockStart();
    // Closes the bracket; releases nothing.
    virtual bool IoLockEnd();

    // ---- not virtual ----

    // The device's one lock: it is held across each whole exchange (DoIo
    // with its nested request sense, every read of ReadImage, the bracket's
    // reopening), so that exchanges of two threads never interleave on the
    // link. A caller that reads the object's results after an exchange (the
    // last status, the sense-derived image fields) holds it across the
    // exchange and the reading. The lock is recursive: the exchange takes it
    // again inside.
    std::unique_lock<std::recursive_mutex> DeviceLock() {
        return std::unique_lock<std::recursive_mutex>(ExchangeMutex);
    }

    // Stores the I/O time-out for the transports.
    void SetIOTimeout(u32 value);
    // The time-out of one transfer in milliseconds: the I/O time-out
    // (seconds) when one is set, otherwise kIoDefaultTransferTimeoutMs, so
    // that a silent device fails a transfer instead of blocking its thread.
    u32 TransferTimeoutMs() const;
    bool GetCtrlID(u16* out);
    // Writes the lock name of in (a fixed prefix and the letters and digits
    // of in) into out, cut to outSize - 1 characters and zero-terminated.
    bool GetLockName(const char* in, char* out, u32 outSize);
    // Clears all n bytes of text when none of them is 0.
    static void CheckAndFixString(char* text, int n);

    // The 12-byte inquiry template of 96 bytes; the driver's start writes the
    // controller id into bytes 1-2.
    static u8 bInquiryCommand[kIoCommandSize];

    // ---- state ----

    TlDrvDeviceInformation DeviceInformation; // record the device was opened with
    // Two short interface texts reported in the device ability record: the
    // first names the open interface, the second the transport.
    char szInterface[16];
    char szInterface2[16];

    bool blWindowMultifeed; // the window turned multi-feed detection on
    bool blStoredMultifeed; // a multi-feed kept by FilterAfterIo
    bool blReleased;        // set by ReleaseUnit and SetWindow, cleared by an image Read
    u32 dwIOTimeout;
    // An exchange broke off after its command went out: the device may
    // still send what belonged to it, or the link lost its framing.
    // CheckDevice then fails, so that IoLockStart opens the device again
    // (which clears the flag) before the next command.
    bool blLinkBroken;

    u8 bSenseData[kIoSenseSize]; // the last request-sense reply

    // Image information taken from the sense data of a condition.
    u32 dwSenseInfo; // valid bytes of the block that ended in an end condition
    u32 dwImageWidth;
    u32 dwImageHeight;
    u32 dwImageSize;
    u32 dwImageBytesPerLine;
    u32 dwImageScanMode;
    u16 wImageJPEGDRI;

    u16 wCtrlID; // the driver's controller id, taken at construction

protected:
    // ---- transport primitives ----
    // Each transport implements these; DoIo strings them together, so no
    // transport repeats the exchange. A primitive logs its own transfer
    // details but records no status: DoIo records -2023 for any failing
    // step. Exceptions thrown by a primitive are caught by DoIo and count as
    // a failed step.

    // The transport's own texts of the exchange.
    virtual const IoLinkTexts& LinkTexts() const = 0;
    // Step 1: true while the link can carry an exchange. A link without an
    // open state returns true.
    virtual bool LinkOpen() = 0;
    // Step 2: sends the 12 command bytes; true only when all 12 went out.
    virtual bool SendCommandBlock(const u8* command) = 0;
    // Step 3, in: receives exactly length bytes (length > 0) into data,
    // however the link delivers them; false when fewer came.
    virtual bool ReceiveData(u8* data, u32 length) = 0;
    // Step 3, out: sends exactly length bytes (length > 0) from data.
    virtual bool SendData(const u8* data, u32 length) = 0;
    // Step 4: receives the 3 status bytes. The default receives them as data
    // (ReceiveData), as every link of this driver carries the status on the
    // same pipe as the data.
    virtual bool ReceiveStatus(u8* status);

    // Records code as the last status and returns false.
    bool Fail(i32 code);
    // A failed step of an exchange whose command has gone out (or a failed
    // transfer that leaves the link out of frame): records -2023, marks the
    // link broken and returns false.
    bool BreakLink();

    // Command templates: opcode in byte 0, controller id in bytes 1-2, all
    // other bytes 0 until an operation fills them.
    u8 bRequestSenseCmd[kIoCommandSize];
    u8 bMediaCheckCmd[kIoCommandSize];
    u8 bInquiryCmd[kIoCommandSize];
    u8 bReserveUnitCmd[kIoCommandSize];
    u8 bReleaseUnitCmd[kIoCommandSize];
    u8 bSetWindowCmd[kIoCommandSize];
    u8 bReadCmd[kIoCommandSize];
    u8 bSendCmd[kIoCommandSize];

private:
    std::recursive_mutex ExchangeMutex;

    bool Exchange(u8* command, u8* data, u32 inLength, u32 outLength);
    void ClearImageInformation();
};

// One row of the transport table: a transport's device listing and its
// object factory.
struct IoObjectsRow {
    // Lists the transport's devices into a new array that the caller frees
    // with array delete; on failure a null list and a count of 0.
    void (*GetDeviceList)(TlDrvDeviceInformation** list, u32* count);
    // Creates the transport's object and opens the device; null (the object
    // deleted) when the device cannot be opened.
    IoObject* (*Create)(TlDrvDeviceInformation* info);
};

// The transport table, walked in order by the device model; a row of two
// nulls ends it.
extern const IoObjectsRow IoObjects[];

// The Create of a transport's table row: makes the transport's object and
// opens the device at once; null when the object cannot be made or the
// device cannot be opened.
template <class TTransport> IoObject* CreateOpenedIoObject(TlDrvDeviceInformation* info) {
    auto* io = new (std::nothrow) TTransport();
    if (io == nullptr) {
        return nullptr;
    }
    if (!io->InitializeDevice(info)) {
        delete io;
        return nullptr;
    }
    return io;
}
