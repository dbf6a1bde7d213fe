// The I/O object of scanners attached by USB, over libusb-1.0. It lists the
// USB devices for the device model, opens a listed device by vendor id,
// product id and serial number, claims its scanner interface and carries the
// command exchange: the 12-byte command goes out as a vendor control
// transfer, data and status move on the bulk pipes, and the panel buttons
// are read from the interrupt pipe.
#pragma once

#include <mutex>

#include "IoObject.h"
#include "TLDrvTypes.h"
#include "TlDrvDeviceInformation.h"

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;

// One opened (or probed) device. Created zero-filled; the record holds a
// reference on its libusb device for as long as it lives.
struct LibUsbIoHandleStructure {
    libusb_device* pDevice;        // the listed device
    libusb_device_handle* pHandle; // null until the device is opened
    bool blClaimed;                // the interface has been claimed
    u32 dwInterface;               // number of the claimed interface
    u32 dwControlEndpoint;         // a control-type endpoint of the interface, when it lists one
    u32 dwBulkInEndpoint;
    u32 dwBulkOutEndpoint;
    u32 dwInterruptInEndpoint; // 0 when the interface has none
};

class CUsbIO : public IoObject {
public:
    CUsbIO();
    ~CUsbIO() override;

    // ---- the transport-table row ----

    // Lists the USB devices: one record per device, with interface kind and
    // ids; a device that the device table knows is opened once to read its
    // vendor, model and serial strings. Null and 0 when nothing was listed.
    static void GetDeviceList(TlDrvDeviceInformation** list, u32* count);
    // A CUsbIO with the device of the record open, or null.
    static IoObject* Create(TlDrvDeviceInformation* info);

    // ---- overrides ----

    // Opens the first attached device with the record's ids whose scanner
    // interface can be claimed and, when the record has a match text, whose
    // serial string equals it. -2019 when there is none.
    bool InitializeDevice(TlDrvDeviceInformation* info) override;
    // Closes the device, releases the library reference of the open, then
    // the base. A second call releases nothing.
    bool TerminateDevice() override;
    // True while the device is open and no exchange broke off on it. A
    // device that vanished is not noticed here; the next transfer fails
    // instead.
    bool CheckDevice() override;
    // Reads the 8 button bytes from the interrupt pipe (zeros when no event
    // is pending) and hands on the first 7; out's last byte is cleared.
    bool GetButtonStatus(u8* out) override;

    // The time-out of command, data and status transfers in milliseconds
    // (TransferTimeoutMs).
    u32 TransferTimeout() const;
    static constexpr u32 kDefaultTransferTimeoutMs = kIoDefaultTransferTimeoutMs;

    // ---- static helpers on a handle record ----

    // Takes a library reference; the first creates the context. False (no
    // reference taken) when libusb cannot be initialised.
    static bool LibUsb_InitializeLibUsb();
    // Releases one library reference; the last ends the context.
    static bool LibUsb_ExitLibUsb();
    static LibUsbIoHandleStructure* LibUsb_CreateDeviceHandle(libusb_device* device);
    // Releases the interface when claimed, closes the handle when open and
    // frees the record.
    static void LibUsb_CloseDeviceHandle(LibUsbIoHandleStructure* record);
    // Chooses the scanner interface and its endpoints, opens the device and
    // claims the interface. A failure may leave the handle open; the caller
    // closes the record in every case.
    static bool LibUsb_InitializeInterface(LibUsbIoHandleStructure* record);
    // Reads the manufacturer, product and serial strings into 64, 64 and 128
    // bytes (each buffer optional); the first failure stops the reading.
    static bool LibUsb_GetDeviceString(LibUsbIoHandleStructure* record, char* vendor, char* model,
                                       char* serial);
    // The command block as a vendor control transfer; true when all of it went out.
    static bool LibUsb_ControlOut(LibUsbIoHandleStructure* record, const u8* data, u32 length, u32 timeoutMs);
    // One bulk transfer to the bulk-out endpoint; true when all of it went out.
    static bool LibUsb_WriteFile(LibUsbIoHandleStructure* record, const u8* data, u32 length, u32 timeoutMs);
    // Bulk transfers from the bulk-in endpoint until length bytes are in;
    // the whole read ends within timeoutMs.
    static bool LibUsb_ReadFile(LibUsbIoHandleStructure* record, u8* data, u32 length, u32 timeoutMs);
    // Empties both bulk pipes of what the device still holds from an
    // exchange that broke off: their halts are cleared, which resets the
    // pipes; when that fails, the device is reset. False when neither works.
    static bool LibUsb_ResetPipes(LibUsbIoHandleStructure* record);
    // Interrupt transfers of 70 ms each until length bytes are in; a time-out
    // (no event pending) counts as success.
    static bool LibUsb_Interrupt_Read(LibUsbIoHandleStructure* record, u8* data, u32 length);
    // One interrupt transfer towards the device with a 1 ms time-out.
    static bool LibUsb_Interrupt_Write(LibUsbIoHandleStructure* record, u8* data, u32 length);
    static bool LibUsb_CheckDevice(LibUsbIoHandleStructure* record);
    static const char* LibUsb_GetUSBSpeed(LibUsbIoHandleStructure* record);
    // One command exchange on a record: the id of every data-in reply is
    // checked, status 0 and 2 both count as success (no request sense), and
    // no status is recorded.
    static bool DoSimpleIo(LibUsbIoHandleStructure* record, u8* command, u8* data, u32 inLength,
                           u32 outLength);

    // ---- state ----

    // The process-wide context and the number of its users; guarded by
    // ContextLock.
    static libusb_context* pContext;
    static int iLibusbAttachCount;

    LibUsbIoHandleStructure* pHandle; // null while the device is not open
    // The open holds a library reference. Kept apart from the handle, since
    // an open that found no device holds one too until TerminateDevice.
    bool blHoldsLibusbReference;

protected:
    const IoLinkTexts& LinkTexts() const override;
    bool LinkOpen() override;
    bool SendCommandBlock(const u8* command) override;
    bool ReceiveData(u8* data, u32 length) override;
    bool SendData(const u8* data, u32 length) override;

private:
    static std::mutex& ContextLock();
};
