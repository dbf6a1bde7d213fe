/*
 * Lists, opens and drives USB devices through libusb-1.0. Listing and opening follow one path:
 * take a library reference, walk a device list, wrap a candidate in a record, set up its interface
 * and read its strings. Listing then closes each record and drops its reference, while opening
 * keeps one record in pHandle, and the reference with it, until TerminateDevice. The transport
 * overrides hand pHandle to the static transfer helpers; DoSimpleIo runs an exchange on a given
 * record instead. Objects share one context, so each successful LibUsb_InitializeLibUsb needs one
 * LibUsb_ExitLibUsb, called after the lists and records made under it are gone.
 */
#include "UsbIOLibUsb_10.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include "IoDeviceModel.h"
#include "IoFields.h"
#include "dbg.h"
#include "tlstatus.h"

// GetDeviceList and InitializeDevice read this pointer without the lock: the reference they hold
// keeps the count above zero, and the pointer changes only when the count leaves or reaches zero.
libusb_context* CUsbIO::pContext = nullptr;
int CUsbIO::iLibusbAttachCount = 0;

namespace {

// The command block: a vendor control transfer, host to device, device
// recipient, request 4.
constexpr u8 kCommandRequestType = 0x40;
constexpr u8 kCommandRequest = 4;

// USB class codes that LibUsb_InitializeInterface tests. A lone interface must have one of the
// three; among several, the printer class is the one passed over.
constexpr u8 kClassStillImage = 0x06;
constexpr u8 kClassPrinter = 0x07;
constexpr u8 kClassVendor = 0xFF;

// In an endpoint address bit 7 is the direction, so 0x81 is endpoint 1 towards the host and 0x01
// the same number towards the device. The low two bits of bmAttributes give the transfer type.
constexpr u8 kEndpointDirIn = 0x80;
constexpr u8 kTransferTypeMask = 0x03;
constexpr u8 kTransferControl = 0;
constexpr u8 kTransferBulk = 2;
constexpr u8 kTransferInterrupt = 3;

// One interrupt read waits this long for a button event.
constexpr unsigned kInterruptReadTimeoutMs = 70;
// libusb takes a time-out of 0 as no limit at all, so 1 is the shortest bounded wait.
constexpr unsigned kInterruptWriteTimeoutMs = 1;

// Also the least size of the buffer given to GetButtonStatus, which writes all 8 bytes of it.
constexpr u32 kButtonBytes = 8;
constexpr u32 kButtonBytesHandedOn = 7;

// Limits handed to libusb for the string reads, terminator included. They are not checked against
// the caller's buffers, so a buffer passed to LibUsb_GetDeviceString must be at least this large.
constexpr u32 kVendorSize = 64;
constexpr u32 kModelSize = 64;
constexpr u32 kSerialSize = 128;

const IoLinkTexts kUsbTexts = {"=>CUsbIO::DoIo cmd=", "<=CUsbIO::DoIo", "NULL handle."};

// Pointers go into the log as the 32-bit values of the trace lines.
unsigned LogValue(const void* p) {
    // On a 64-bit system the upper half is lost: 0x7f1234567890 is logged as 0x34567890, so two
    // different handles can print alike.
    return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p));
}

// Copies at most size - 1 characters and always terminates: size 4 turns "abcdef" into "abc". The
// size must be at least 1, since size - 1 would wrap round at 0.
void CopyText(char* dst, std::size_t size, const char* src) {
    std::size_t n = strnlen(src, size - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// A device list of the context with its release; the count is negative when
// listing failed.
class CUsbDeviceList {
public:
    explicit CUsbDeviceList(libusb_context* context) : lCount(libusb_get_device_list(context, &pDevices)) {}
    ~CUsbDeviceList() {
        // After a failed listing there is no array to free. The argument 1 also drops the list's
        // reference on each device; a device that must outlive the list needs its own, which
        // LibUsb_CreateDeviceHandle takes.
        if (lCount >= 0) {
            libusb_free_device_list(pDevices, 1);
        }
    }
    // A copy would free the same array a second time.
    CUsbDeviceList(const CUsbDeviceList&) = delete;
    CUsbDeviceList& operator=(const CUsbDeviceList&) = delete;

    ssize_t Count() const { return lCount; }
    libusb_device* operator[](ssize_t i) const { return pDevices[i]; }

private:
    // Must stay declared before lCount. Members are initialised in this order, and the initialiser
    // of lCount stores the array here; the other way round, the null would overwrite it.
    libusb_device** pDevices = nullptr;
    ssize_t lCount;
};

// Index 0 means that the device has no such string, and libusb answers it with an error, so a
// missing string counts as a failed read.
bool ReadAsciiString(libusb_device_handle* handle, u8 index, char* out, u32 size) {
    int r = libusb_get_string_descriptor_ascii(handle, index, reinterpret_cast<unsigned char*>(out),
                                               static_cast<int>(size));
    if (r < 0) {
        DbgPrintf(1, "Libusb return error code: %d", r);
        return false;
    }
    return true;
}

} // namespace

// A function-local static is built on first use, by one thread only, so the lock exists even when
// another static object's constructor needs it.
std::mutex& CUsbIO::ContextLock() {
    static std::mutex lock;
    return lock;
}

CUsbIO::CUsbIO() : IoObject(), pHandle(nullptr), blHoldsLibusbReference(false) {
    std::strcpy(szInterface, "USB");
    std::strcpy(szInterface2, "USB");
}

// The base destructor can no longer reach this class's override, so the handle and the library
// reference have to be released here.
CUsbIO::~CUsbIO() {
    CUsbIO::TerminateDevice();
}

u32 CUsbIO::TransferTimeout() const {
    return TransferTimeoutMs();
}

// ---- the transport-table row ----

void CUsbIO::GetDeviceList(TlDrvDeviceInformation** list, u32* count) {
    DbgPrintf(1, "=>CUsbIO::GetDeviceList");
    // With a null argument neither output is written. In other cases both are cleared first, so
    // each later return leaves them defined.
    if (list == nullptr || count == nullptr) {
        DbgPrintf(1, "<=CUsbIO::GetDeviceList ret=%d", 0);
        return;
    }
    *list = nullptr;
    *count = 0;
    if (!LibUsb_InitializeLibUsb()) {
        DbgPrintf(1, "<=CUsbIO::GetDeviceList ret=%d", 0);
        return;
    }
    TlDrvDeviceInformation* records = nullptr;
    u32 used = 0;
    bool ok = true;
    {
        // The inner block ends the list's life before LibUsb_ExitLibUsb below, which may end the
        // context the list belongs to.
        CUsbDeviceList devices(pContext);
        if (devices.Count() < 0) {
            DbgPrintf(1, "Get Error code = %d", static_cast<int>(devices.Count()));
            ok = false;
        } else {
            DbgPrintf(1, " list device count=%d", static_cast<int>(devices.Count()));
        }
        if (ok && devices.Count() > 0) {
            // One slot per listed device is enough, as each round of the loop fills at most one.
            // The array comes from new[], so whoever receives it has to release it with delete[].
            records = new (std::nothrow) TlDrvDeviceInformation[devices.Count()];
            ok = records != nullptr;
            if (ok) {
                std::memset(records, 0, sizeof(TlDrvDeviceInformation) * devices.Count());
            }
        }
        // A record that cannot be allocated skips its device, whereas an unreadable descriptor
        // gives up the whole listing.
        for (ssize_t i = 0; ok && i < devices.Count(); ++i) {
            LibUsbIoHandleStructure* record = LibUsb_CreateDeviceHandle(devices[i]);
            if (record == nullptr) {
                continue;
            }
            libusb_device_descriptor descriptor;
            int r = libusb_get_device_descriptor(devices[i], &descriptor);
            if (r < 0) {
                DbgPrintf(1, "Get Error code = %d", r);
                LibUsb_CloseDeviceHandle(record);
                ok = false;
                break;
            }
            // The slot is counted before the device table is asked, so unknown devices and those
            // that cannot be opened are listed too, with their ids but no strings read. With three
            // devices attached and one known, the count is 3.
            TlDrvDeviceInformation& info = records[used++];
            info.dwInterfaceKind = kTlInterfaceUsb;
            info.wVID = descriptor.idVendor;
            info.wPID = descriptor.idProduct;
            DbgPrintf(1, " device %d USB ID=%04X:%04X", static_cast<int>(i), info.wVID, info.wPID);
            if (!IoMatchDefaultDeviceArray(&info)) {
                DbgPrintf(1, "Not match.");
            } else if (!LibUsb_InitializeInterface(record)) {
                DbgPrintf(1, "initialize fail.");
            } else {
                // The result is not needed: a device with an unreadable string stays listed, and
                // the strings after the failed one keep their zero fill.
                LibUsb_GetDeviceString(record, info.szVendorName, info.szModelName, info.szDeviceSerial);
                // szSerialNumber is the field InitializeDevice matches against, so passing a
                // listed record back selects the unit with this serial.
                CopyText(info.szSerialNumber, sizeof info.szSerialNumber, info.szDeviceSerial);
                info.wReserved = 0;
                DbgPrintf(1, "Record device info VendorName = %s", info.szVendorName);
                DbgPrintf(1, "Record device info ModelName = %s", info.szModelName);
                DbgPrintf(1, "Record device info SerialNumber = %s", info.szDeviceSerial);
            }
            LibUsb_CloseDeviceHandle(record);
        }
    }
    LibUsb_ExitLibUsb();
    // A failed listing hands nothing on and keeps nothing.
    if (!ok || used == 0) {
        // Reached with a null pointer too, when listing or allocation failed; delete[] ignores it.
        delete[] records;
        records = nullptr;
        used = 0;
    }
    *list = records;
    *count = used;
    DbgPrintf(1, "<=CUsbIO::GetDeviceList ret=%d", static_cast<int>(used));
}

IoObject* CUsbIO::Create(TlDrvDeviceInformation* info) {
    return CreateOpenedIoObject<CUsbIO>(info);
}

// ---- overrides ----

bool CUsbIO::InitializeDevice(TlDrvDeviceInformation* info) {
    DbgPrintf(1, "=>CUsbIO::InitializeDevice");
    if (info == nullptr) {
        DbgPrintf(1, "<=CUsbIO::InitializeDevice ret=%d", 0);
        return Fail(TL_STATUS_PARAMETER_ERROR);
    }
    // An open device is closed first, so that the object keeps one handle
    // and one library reference.
    if (pHandle != nullptr || blHoldsLibusbReference) {
        TerminateDevice();
    }
    const u16 vendorId = info->wVID;
    const u16 productId = info->wPID;
    char match[sizeof info->szSerialNumber];
    // The bounded copy is terminated whatever the record holds, which the log line and the
    // comparison below rely on.
    CopyText(match, sizeof match, info->szSerialNumber);
    DbgPrintf(1, "CUsbIO::InitializeDevice: find target USB device %04X:%04X serial number %s", vendorId,
              productId, match);

    if (!LibUsb_InitializeLibUsb()) {
        DbgPrintf(1, "<=CUsbIO::InitializeDevice ret=%d", 0);
        return Fail(TL_STATUS_NO_SCANNER);
    }
    // Set at once, so that every failure from here on can give the reference back through
    // TerminateDevice.
    blHoldsLibusbReference = true;

    LibUsbIoHandleStructure* chosen = nullptr;
    // Turns false when the list or a descriptor could not be read. The code then does not report
    // "no scanner", since a matching device may still be attached.
    bool searched = true; // the whole list was searched
    {
        CUsbDeviceList devices(pContext);
        if (devices.Count() < 0) {
            DbgPrintf(1, "Get Error code = %d", static_cast<int>(devices.Count()));
            searched = false;
        }
        // A negative count from a failed listing ends this loop before its first round.
        for (ssize_t i = 0; chosen == nullptr && i < devices.Count(); ++i) {
            libusb_device_descriptor descriptor;
            int r = libusb_get_device_descriptor(devices[i], &descriptor);
            if (r < 0) {
                DbgPrintf(1, "Get Error code = %d", r);
                searched = false;
                break;
            }
            DbgPrintf(1, "CUsbIO::InitializeDevice  check device %d USB ID %04X:%04X", static_cast<int>(i),
                      descriptor.idVendor, descriptor.idProduct);
            // Checked before a record is made, so devices with other ids are never opened.
            if (descriptor.idVendor != vendorId || descriptor.idProduct != productId) {
                continue;
            }
            LibUsbIoHandleStructure* record = LibUsb_CreateDeviceHandle(devices[i]);
            if (record == nullptr) {
                continue;
            }
            bool take = false;
            // The interface comes first because it opens the handle that the serial string is read
            // through. With two like scanners "A1" and "B2" and the match text "B2", the first is
            // opened, read and closed again, and the second is kept.
            if (LibUsb_InitializeInterface(record)) {
                if (match[0] == '\0') {
                    take = true;
                } else {
                    char serial[kSerialSize] = {};
                    // Null for vendor and model leaves those strings unread, so a device lacking
                    // them can still be matched by its serial number.
                    take = LibUsb_GetDeviceString(record, nullptr, nullptr, serial) &&
                           std::strncmp(serial, match, sizeof serial) == 0;
                }
            }
            if (take) {
                chosen = record;
            } else {
                LibUsb_CloseDeviceHandle(record);
            }
        }
    }

    if (chosen == nullptr) {
        if (searched) {
            lLastStatus = TL_STATUS_NO_SCANNER;
        }
        // pHandle is still null here, so this gives back the library reference and runs the base's
        // part.
        TerminateDevice();
        DbgPrintf(1, "<=CUsbIO::InitializeDevice ret=%d", 0);
        return false;
    }
    DbgPrintf(1, "  Initialize device use handle 0x%x", LogValue(chosen->pHandle));
    // Opened again after an exchange that broke off: the device may still
    // hold that exchange's data and status for the host, which the next
    // command would take for its own.
    if (blLinkBroken && !LibUsb_ResetPipes(chosen)) {
        // The record is not in pHandle yet, so TerminateDevice would not close it. It has to go
        // first, while the context is still held.
        LibUsb_CloseDeviceHandle(chosen);
        TerminateDevice();
        DbgPrintf(1, "<=CUsbIO::InitializeDevice ret=%d", 0);
        return false;
    }
    pHandle = chosen;
    // The base runs last, with pHandle set, so LinkOpen already answers true during the call.
    bool ok = IoObject::InitializeDevice(info);
    DbgPrintf(1, "<=CUsbIO::InitializeDevice ret=%d", ok ? 1 : 0);
    return ok;
}

bool CUsbIO::TerminateDevice() {
    DbgPrintf(1, "=>CUsbIO::TerminateDevice");
    // The device is closed before the library reference goes, since the last reference ends the
    // context that the handle depends on.
    if (pHandle != nullptr) {
        LibUsb_CloseDeviceHandle(pHandle);
        pHandle = nullptr;
    }
    if (blHoldsLibusbReference) {
        blHoldsLibusbReference = false;
        LibUsb_ExitLibUsb();
    }
    bool ok = IoObject::TerminateDevice();
    DbgPrintf(1, "<=CUsbIO::TerminateDevice ret=%d", ok ? 1 : 0);
    return ok;
}

bool CUsbIO::CheckDevice() {
    DbgPrintf(1, "  CheckDevice for device handle 0x%x",
              LogValue(pHandle != nullptr ? pHandle->pHandle : nullptr));
    return pHandle != nullptr && pHandle->pHandle != nullptr && IoObject::CheckDevice();
}

bool CUsbIO::GetButtonStatus(u8* out) {
    auto exchange = DeviceLock(); // the link carries one exchange at a time
    DbgPrintf(1, "=>CUsbIO::GetButtonStatus");
    if (out == nullptr) {
        DbgPrintf(1, "<=CUsbIO::GetButtonStatus ret=%d", 0);
        return Fail(TL_STATUS_PARAMETER_ERROR);
    }
    // The zero fill stands in for bytes that do not arrive: if 3 bytes come before the time-out,
    // the other 5 stay 0 and the call still succeeds.
    u8 buttons[kButtonBytes] = {};
    bool ok = LibUsb_Interrupt_Read(pHandle, buttons, kButtonBytes);
    // Press state, five button indexes and the function number; the spare
    // last byte is handed on cleared.
    std::memset(out, 0, kButtonBytes);
    // Copied before the result is looked at, so after a failure out holds zeros and whatever bytes
    // had arrived, not its old content.
    std::memcpy(out, buttons, kButtonBytesHandedOn);
    if (!ok) {
        Fail(TL_STATUS_SYSTEM_ERROR);
    }
    DbgPrintf(1, "<=CUsbIO::GetButtonStatus ret=%d", ok ? 1 : 0);
    return ok;
}

// ---- transport primitives ----

const IoLinkTexts& CUsbIO::LinkTexts() const {
    return kUsbTexts;
}

// Looks at the pointers only and sends nothing to the device.
bool CUsbIO::LinkOpen() {
    return pHandle != nullptr && pHandle->pHandle != nullptr;
}

// The command must point to at least kIoCommandSize bytes. Like the two methods below, this asks
// for the time-out anew at each transfer, and a null pHandle is turned into false by the helper.
bool CUsbIO::SendCommandBlock(const u8* command) {
    return LibUsb_ControlOut(pHandle, command, kIoCommandSize, TransferTimeout());
}

bool CUsbIO::ReceiveData(u8* data, u32 length) {
    return LibUsb_ReadFile(pHandle, data, length, TransferTimeout());
}

bool CUsbIO::SendData(const u8* data, u32 length) {
    return LibUsb_WriteFile(pHandle, data, length, TransferTimeout());
}

// ---- static helpers ----

bool CUsbIO::LibUsb_InitializeLibUsb() {
    // Held across the test, the creation and the count, so two threads cannot both find 0 and each
    // make a context. A listing while a device is open moves the count from 1 to 2 and back, and
    // the context stays.
    std::lock_guard<std::mutex> guard(ContextLock());
    if (iLibusbAttachCount == 0) {
        libusb_context* context = nullptr;
        int r = libusb_init(&context);
        if (r < 0) {
            // Without a context nothing can be listed or opened; no reference
            // is taken.
            DbgPrintf(1, "Libusb return error code: %d", r);
            return false;
        }
        pContext = context;
    }
    ++iLibusbAttachCount;
    return true;
}

bool CUsbIO::LibUsb_ExitLibUsb() {
    std::lock_guard<std::mutex> guard(ContextLock());
    // A surplus call changes nothing. A count of -1 would make the next LibUsb_InitializeLibUsb
    // miss its test for 0 and go on without a context.
    if (iLibusbAttachCount <= 0) {
        return true;
    }
    if (--iLibusbAttachCount == 0) {
        libusb_exit(pContext);
        pContext = nullptr;
    }
    return true;
}

LibUsbIoHandleStructure* CUsbIO::LibUsb_CreateDeviceHandle(libusb_device* device) {
    if (device == nullptr) {
        return nullptr;
    }
    // The empty parentheses zero the record. Later code depends on it: a null handle means not
    // opened, and endpoint 0 means not found yet.
    auto* record = new (std::nothrow) LibUsbIoHandleStructure();
    if (record == nullptr) {
        return nullptr;
    }
    // This reference keeps the device usable after the device list is freed;
    // LibUsb_CloseDeviceHandle gives it back.
    record->pDevice = libusb_ref_device(device);
    return record;
}

void CUsbIO::LibUsb_CloseDeviceHandle(LibUsbIoHandleStructure* record) {
    if (record == nullptr) {
        return;
    }
    if (record->pHandle != nullptr) {
        // Set only after a successful claim, so a record whose setup stopped halfway is closed
        // without releasing an interface it never had. The release needs the handle and therefore
        // precedes libusb_close.
        if (record->blClaimed) {
            libusb_release_interface(record->pHandle, static_cast<int>(record->dwInterface));
            record->blClaimed = false;
        }
        DbgPrintf(1, "  close device handle 0x%x", LogValue(record->pHandle));
        libusb_close(record->pHandle);
        record->pHandle = nullptr;
    }
    if (record->pDevice != nullptr) {
        libusb_unref_device(record->pDevice);
    }
    delete record;
}

bool CUsbIO::LibUsb_InitializeInterface(LibUsbIoHandleStructure* record) {
    if (record == nullptr || record->pDevice == nullptr) {
        return false;
    }
    libusb_config_descriptor* config = nullptr;
    // Works on the unopened device, so one without a suitable interface is turned down before
    // libusb_open. From here on failures only clear ok, so that each path reaches the release of
    // config at the end.
    int r = libusb_get_active_config_descriptor(record->pDevice, &config);
    if (r < 0) {
        DbgPrintf(1, "Get Error code = %d", r);
        return false;
    }
    const int interfaces = config->bNumInterfaces;
    DbgPrintf(1, "=>LibUsb-1.0: num of interfaces: %d", interfaces);

    const libusb_interface_descriptor* chosen = nullptr;
    // A lone interface is judged by class, so one of class 0x03 is refused. With several, the
    // first that is not a printer is taken whatever its class: of classes 0x07 and 0xFF the second
    // is chosen. Only alternate setting 0 counts, and a device with no interfaces leaves chosen
    // null.
    if (interfaces == 1) {
        const libusb_interface_descriptor* alt =
            config->interface[0].num_altsetting > 0 ? &config->interface[0].altsetting[0] : nullptr;
        if (alt != nullptr &&
            (alt->bInterfaceClass == kClassStillImage || alt->bInterfaceClass == kClassPrinter ||
             alt->bInterfaceClass == kClassVendor)) {
            chosen = alt;
        }
    } else {
        for (int i = 0; chosen == nullptr && i < interfaces; ++i) {
            if (config->interface[i].num_altsetting < 1) {
                continue;
            }
            const libusb_interface_descriptor* alt = &config->interface[i].altsetting[0];
            DbgPrintf(1, "=>LibUsb-1.0: checking interface[%d] class:0x%x", i, alt->bInterfaceClass);
            if (alt->bInterfaceClass == kClassPrinter) {
                DbgPrintf(1, "=>LibUsb-1.0: printer interface class founded.(MFP)");
                continue;
            }
            chosen = alt;
        }
    }

    bool ok = chosen != nullptr;
    if (ok) {
        // The number from the descriptor, not the position in the array: claiming and releasing go
        // by number, and the two can differ.
        record->dwInterface = chosen->bInterfaceNumber;
        // The first endpoint of each kind serves. An interface whose
        // endpoint descriptors libusb could not parse may keep its count
        // without an endpoint array.
        const int endpoints = chosen->endpoint != nullptr ? chosen->bNumEndpoints : 0;
        for (int e = 0; e < endpoints; ++e) {
            const libusb_endpoint_descriptor& ep = chosen->endpoint[e];
            const u8 type = ep.bmAttributes & kTransferTypeMask;
            const bool in = (ep.bEndpointAddress & kEndpointDirIn) != 0;
            // Stays null for interrupt-out and isochronous endpoints, which are passed over.
            u32* slot = nullptr;
            if (type == kTransferBulk) {
                slot = in ? &record->dwBulkInEndpoint : &record->dwBulkOutEndpoint;
            } else if (type == kTransferInterrupt && in) {
                slot = &record->dwInterruptInEndpoint;
            } else if (type == kTransferControl) {
                slot = &record->dwControlEndpoint;
            }
            // Zero marks a free slot, as bulk and interrupt endpoints never have address 0. With
            // bulk-in endpoints 0x81 and 0x82, 0x81 is kept.
            if (slot != nullptr && *slot == 0) {
                *slot = ep.bEndpointAddress;
            }
        }
        // Data and status need both bulk pipes. The interrupt pipe serves the buttons alone, so
        // its absence is merely logged.
        if (record->dwBulkInEndpoint == 0 || record->dwBulkOutEndpoint == 0) {
            DbgPrintf(1, "Not all pipe found");
            ok = false;
        } else if (record->dwInterruptInEndpoint == 0) {
            DbgPrintf(1, "Warning: Interrupt End Point is missing...");
        }
    }
    if (ok) {
        r = libusb_open(record->pDevice, &record->pHandle);
        if (r < 0) {
            // Keeps LibUsb_CloseDeviceHandle from closing a handle that was never opened.
            record->pHandle = nullptr;
            DbgPrintf(1, "libusb_open fail!");
            DbgPrintf(1, " the device cannot be opened: %s", libusb_error_name(r));
            ok = false;
        }
    }
    if (ok) {
        // Remains -1 when the query fails, and setup then goes on. Only 0, the unconfigured state,
        // leads to setting configuration 1, which has to happen before an interface is claimed.
        int configuration = -1;
        if (libusb_get_configuration(record->pHandle, &configuration) < 0) {
            DbgPrintf(1, "libusb_get_configuration fail!");
        }
        DbgPrintf(1, "  configuration %d, interface %u, bulk-in 0x%02X, bulk-out 0x%02X, interrupt-in 0x%02X",
                  configuration, record->dwInterface, record->dwBulkInEndpoint, record->dwBulkOutEndpoint,
                  record->dwInterruptInEndpoint);
        if (configuration == 0) {
            DbgPrintf(1, " libusb_set_configuration config to 1");
            if (libusb_set_configuration(record->pHandle, 1) < 0) {
                DbgPrintf(1, "libusb_set_configuration failure for configuration value 1");
                ok = false;
            }
        }
    }
    if (ok) {
        const int claimed = libusb_claim_interface(record->pHandle, static_cast<int>(record->dwInterface));
        if (claimed < 0) {
            DbgPrintf(1, "usb_claim_interface failure for interface %d",
                      static_cast<int>(record->dwInterface));
            // LIBUSB_ERROR_BUSY: another program or a kernel driver holds it.
            DbgPrintf(1, " the interface cannot be claimed: %s", libusb_error_name(claimed));
            ok = false;
        } else {
            record->blClaimed = true;
        }
    }
    // chosen points into config, so this cannot move further up.
    libusb_free_config_descriptor(config);
    DbgPrintf(1, "<=LibUsb_InitializeInterface %s", ok ? "true" : "false");
    return ok;
}

bool CUsbIO::LibUsb_GetDeviceString(LibUsbIoHandleStructure* record, char* vendor, char* model,
                                    char* serial) {
    if (record == nullptr || record->pDevice == nullptr || record->pHandle == nullptr) {
        return false;
    }
    libusb_device_descriptor descriptor;
    int r = libusb_get_device_descriptor(record->pDevice, &descriptor);
    if (r < 0) {
        DbgPrintf(1, "Libusb return error code: %d", r);
        return false;
    }
    struct {
        char* szOut;
        u8 bIndex;
        u32 dwSize;
    } const strings[] = {
        {vendor, descriptor.iManufacturer, kVendorSize},
        {model, descriptor.iProduct, kModelSize},
        {serial, descriptor.iSerialNumber, kSerialSize},
    };
    // Read in table order, skipping null buffers. When the model fails, for example, vendor is
    // already filled and serial is left untouched.
    for (const auto& s : strings) {
        if (s.szOut != nullptr && !ReadAsciiString(record->pHandle, s.bIndex, s.szOut, s.dwSize)) {
            return false;
        }
    }
    return true;
}

bool CUsbIO::LibUsb_ControlOut(LibUsbIoHandleStructure* record, const u8* data, u32 length, u32 timeoutMs) {
    // The length field of a control transfer has 16 bits; a longer block would be cut by the cast
    // below.
    if (record == nullptr || record->pHandle == nullptr || length > 0xFFFF) {
        return false;
    }
    // The const_cast only satisfies libusb's signature, which serves both directions; an outgoing
    // transfer reads the buffer. The result is the number of bytes sent or a negative error, so a
    // short transfer fails as well.
    int r = libusb_control_transfer(record->pHandle, kCommandRequestType, kCommandRequest, 0, 0,
                                    const_cast<unsigned char*>(data), static_cast<u16>(length), timeoutMs);
    if (r < 0 || static_cast<u32>(r) != length) {
        DbgPrintf(1, "LibUsb_ControlOut: Out command to pipe error = %d", r);
        return false;
    }
    return true;
}

bool CUsbIO::LibUsb_WriteFile(LibUsbIoHandleStructure* record, const u8* data, u32 length, u32 timeoutMs) {
    // libusb takes the length as an int, so a larger value would turn negative in the cast.
    if (record == nullptr || record->pHandle == nullptr || length > INT_MAX) {
        return false;
    }
    int sent = 0;
    int r =
        libusb_bulk_transfer(record->pHandle, static_cast<unsigned char>(record->dwBulkOutEndpoint),
                             const_cast<unsigned char*>(data), static_cast<int>(length), &sent, timeoutMs);
    if (r < 0) {
        DbgPrintf(1, "LibUsb_WriteFile: Write command to pipe error error=%d", r);
        return false;
    }
    DbgPrintf(1, "LibUsb_WriteFile : Write data return = %d", sent);
    return static_cast<u32>(sent) == length;
}

bool CUsbIO::LibUsb_ReadFile(LibUsbIoHandleStructure* record, u8* data, u32 length, u32 timeoutMs) {
    // Decided before the record is looked at, so an empty read succeeds even without an open
    // device.
    if (length == 0) {
        return true;
    }
    if (record == nullptr || record->pHandle == nullptr || length > INT_MAX) {
        return false;
    }
    // The whole read, however many pieces the device sends, ends by the
    // deadline: a device that keeps sending empty packets fails it too.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    u32 received = 0;
    while (received < length) {
        // Rounded up, so 0.4 ms left still gives a 1 ms transfer. A 0 must not reach libusb, which
        // would wait without limit; it ends the read here, and a timeoutMs of 0 therefore fails
        // without any transfer.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            DbgPrintf(1, "LibUsb_ReadFile : Read data from pipe error. error = %d", LIBUSB_ERROR_TIMEOUT);
            return false;
        }
        int piece = 0;
        int r = libusb_bulk_transfer(record->pHandle, static_cast<unsigned char>(record->dwBulkInEndpoint),
                                     data + received, static_cast<int>(length - received), &piece,
                                     static_cast<unsigned>(left));
        if (r < 0) {
            DbgPrintf(1, "LibUsb_ReadFile : Read data from pipe error. error = %d", r);
            return false;
        }
        DbgPrintf(1, "LibUsb_ReadFile : Read data transferred return = %d", piece);
        // Each request asks for no more than what is missing, so received cannot pass length: 100
        // bytes may come as 64 and then 36.
        received += static_cast<u32>(piece);
    }
    return true;
}

bool CUsbIO::LibUsb_ResetPipes(LibUsbIoHandleStructure* record) {
    if (record == nullptr || record->pHandle == nullptr) {
        return false;
    }
    // Both pipes are tried even if the first fails, and one failure is enough to go on to the
    // device reset.
    int in = libusb_clear_halt(record->pHandle, static_cast<unsigned char>(record->dwBulkInEndpoint));
    int out = libusb_clear_halt(record->pHandle, static_cast<unsigned char>(record->dwBulkOutEndpoint));
    if (in == 0 && out == 0) {
        DbgPrintf(1, "  bulk pipes reset");
        return true;
    }
    DbgPrintf(1, "LibUsb_ResetPipes: clear halt error = %d, %d", in, out);
    // A successful reset keeps the handle and its claimed interface. An error can mean that the
    // device has to be found anew, so the caller must close the record.
    int r = libusb_reset_device(record->pHandle);
    if (r != 0) {
        DbgPrintf(1, "LibUsb_ResetPipes: reset device error = %d", r);
        return false;
    }
    return true;
}

bool CUsbIO::LibUsb_Interrupt_Read(LibUsbIoHandleStructure* record, u8* data, u32 length) {
    if (length == 0) {
        return true;
    }
    if (record == nullptr || record->pHandle == nullptr || length > INT_MAX) {
        return false;
    }
    // True does not promise length bytes: 4 of 8 followed by a time-out also succeeds, and the
    // count is not returned. The caller should therefore clear the buffer first. The time-out
    // applies to each transfer, so a device sending small pieces can stretch the whole read beyond
    // it.
    u32 received = 0;
    while (received < length) {
        int piece = 0;
        int r = libusb_interrupt_transfer(
            record->pHandle, static_cast<unsigned char>(record->dwInterruptInEndpoint), data + received,
            static_cast<int>(length - received), &piece, kInterruptReadTimeoutMs);
        if (r == LIBUSB_ERROR_TIMEOUT) {
            // No event pending: the buffer keeps what it holds.
            DbgPrintf(1, "LibUsbReadFile : Read interrupt return = %d", piece);
            return true;
        }
        if (r < 0) {
            DbgPrintf(1, "LibUsbReadFile : Read interrupt from pipe error. error = %d", r);
            return false;
        }
        DbgPrintf(1, "LibUsbReadFile : Read interrupt return = %d", piece);
        // An empty packet says as much as a time-out; asking again would
        // repeat it for ever.
        if (piece == 0) {
            return true;
        }
        received += static_cast<u32>(piece);
    }
    return true;
}

// With an interrupt-in endpoint of 0x83 the transfer goes to 0x03.
bool CUsbIO::LibUsb_Interrupt_Write(LibUsbIoHandleStructure* record, u8* data, u32 length) {
    if (record == nullptr || record->pHandle == nullptr || length > INT_MAX) {
        return false;
    }
    // Towards the device: the interrupt endpoint's number, direction out.
    auto endpoint = static_cast<unsigned char>(record->dwInterruptInEndpoint & ~u32{kEndpointDirIn});
    int sent = 0;
    int r = libusb_interrupt_transfer(record->pHandle, endpoint, data, static_cast<int>(length), &sent,
                                      kInterruptWriteTimeoutMs);
    return r == 0;
}

bool CUsbIO::LibUsb_CheckDevice(LibUsbIoHandleStructure*) {
    return true;
}

const char* CUsbIO::LibUsb_GetUSBSpeed(LibUsbIoHandleStructure*) {
    return "USB";
}

bool CUsbIO::DoSimpleIo(LibUsbIoHandleStructure* record, u8* command, u8* data, u32 inLength, u32 outLength) {
    // data may be null only for a command without a data phase.
    if (record == nullptr || record->pHandle == nullptr || command == nullptr ||
        ((inLength > 0 || outLength > 0) && data == nullptr)) {
        return false;
    }
    // Taken once before the command goes out; the data reply and the status block must both begin
    // with this id.
    const u16 ctrlId = IoGetCtrlID();
    const u32 timeout = kDefaultTransferTimeoutMs;
    if (!LibUsb_ControlOut(record, command, kIoCommandSize, timeout)) {
        return false;
    }
    // Data moves one way per exchange: when both lengths are given, the read is done and outLength
    // is ignored.
    if (inLength > 0) {
        if (!LibUsb_ReadFile(record, data, inLength, timeout)) {
            return false;
        }
        // A one-byte reply is too short to hold an id and passes unchecked.
        if (inLength >= 2 && GetBE16(data) != ctrlId) {
            DbgPrintf(1, "Control ID not match.");
            return false;
        }
    } else if (outLength > 0 && !LibUsb_WriteFile(record, data, outLength, timeout)) {
        return false;
    }
    // The status block follows the data phase on the same bulk-in pipe, so it can only be read
    // after the data has been taken in full. Its third byte carries the status code.
    u8 status[kIoStatusSize] = {};
    if (!LibUsb_ReadFile(record, status, kIoStatusSize, timeout) || GetBE16(status) != ctrlId) {
        return false;
    }
    if (status[2] != kIoStatusGood && status[2] != kIoStatusCheckCondition) {
        DbgPrintf(1, "Status return %d, undefined value", status[2]);
        return false;
    }
    return true;
}
