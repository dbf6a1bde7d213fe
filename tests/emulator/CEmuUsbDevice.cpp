/*
 * Plays the kernel's side of usbfs for one emulated device: ioctls on its node arrive on
 * umockdev's worker thread, take the state's lock and are answered from the descriptor set or the
 * scanner model. A submitted transfer is copied into its client's pending queue, moves to the
 * completed queue once it has an answer, and leaves when a reap collects it. Apart from a discard
 * or an unplug, transfers advance only when a submit, a reap or a reap timer polls them. The
 * public object changes faults and reads the queues under the same lock. A parked reap can outlive
 * it, so the state is shared.
 */
#include "CEmuUsbDevice.h"

#include <glib-object.h>
#include <umockdev.h>

#include <sys/ioctl.h>
// <linux/usbdevice_fs.h> needs the ioctl macros first.
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

namespace emu {

namespace {

// The command: vendor control OUT to the device, request 4, 12 bytes.
constexpr u8 kCommandRequestType = 0x40;
constexpr u8 kCommandRequest = 4;

// Standard requests.
enum : u8 {
    kGetStatus = 0,
    kClearFeature = 1,
    kSetFeature = 3,
    kGetDescriptor = 6,
    kGetConfiguration = 8,
    kSetConfiguration = 9,
    kGetInterface = 10,
    kSetInterface = 11,
};

constexpr u8 kRecipientEndpoint = 0x02;
constexpr u16 kFeatureEndpointHalt = 0;
constexpr u32 kButtonEventSize = 8;
// How long a request for completed transfers waits when none has completed.
constexpr guint kReapDelayMs = 1;
// What the emulated host controller offers: one URB per transfer.
constexpr u32 kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                              USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
                              USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
constexpr int kHighSpeed = 3; // USB_SPEED_HIGH

// Client memory resolved into our own copy; null on failure.
UMockdevIoctlData* Resolve(UMockdevIoctlData* data, std::size_t offset, std::size_t length) {
    GError* error = nullptr;
    // The result carries a reference that the caller must drop, through CDataRef or Release.
    // Changes to the copy reach the client's memory when the ioctl is completed, so handlers write
    // into it first and complete afterwards.
    UMockdevIoctlData* r = umockdev_ioctl_data_resolve(data, offset, length, &error);
    if (error != nullptr) {
        g_error_free(error);
        return nullptr;
    }
    return r;
}

// Drops one reference when the scope ends, which covers the early error returns of the ioctl
// handlers. Null means that resolving failed, so users test p before they read. Copying is off
// because two holders would drop the same reference twice.
struct CDataRef {
    explicit CDataRef(UMockdevIoctlData* d) : p(d) {}
    ~CDataRef() {
        if (p != nullptr) {
            g_object_unref(p);
        }
    }
    CDataRef(const CDataRef&) = delete;
    CDataRef& operator=(const CDataRef&) = delete;
    UMockdevIoctlData* p;
};

// Copies the bytes out instead of casting the pointer, so the buffer needs no particular
// alignment. The length is not checked: d must hold at least sizeof(T) bytes.
template <typename T> T Read(UMockdevIoctlData* d) {
    T v;
    std::memcpy(&v, d->data, sizeof v);
    return v;
}

void Mark(std::set<u8>& endpoints, u8 endpoint, bool on) {
    if (on) {
        endpoints.insert(endpoint);
    } else {
        endpoints.erase(endpoint);
    }
}

std::string Hex(const char* format, unsigned value) {
    char text[96];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

} // namespace

// The mutex guards the members that change; descriptors and bDeviceNumber are const and are read
// without it. The public functions take the lock themselves and the private ones expect it to be
// held, as it is not recursive. enable_shared_from_this lets a parked reap keep the state alive
// after the device has dropped it.
class CEmuUsbDevice::CState : public std::enable_shared_from_this<CEmuUsbDevice::CState> {
public:
    // bConfiguration is set from the member, not from the parameter d, which has been moved from
    // by then. This works because descriptors is declared before bConfiguration. The device starts
    // out configured.
    CState(CEmuScanner& s, CEmuDescriptorSet d, u8 deviceNumber)
        : scanner(s), descriptors(std::move(d)), bDeviceNumber(deviceNumber),
          bConfiguration(descriptors.bConfigurationValue) {}

    // One submitted transfer: our copies of the client's URB and buffer.
    struct CUrb {
        // Copying a CUrb takes no reference. Moving an entry from one queue to the other hands the
        // same references on, and one Release must follow at the end.
        UMockdevIoctlData* pUrb = nullptr;
        UMockdevIoctlData* pBuffer = nullptr; // null for an empty transfer

        usbdevfs_urb* Header() const { return reinterpret_cast<usbdevfs_urb*>(pUrb->data); }
        u8* Data() const { return pBuffer != nullptr ? pBuffer->data : nullptr; }
        std::size_t Size() const {
            return pBuffer != nullptr ? static_cast<std::size_t>(pBuffer->data_len) : 0;
        }
    };
    struct CClient {
        u32 dwLink = 0;
        std::deque<CUrb> pending;   // submitted, not answered yet
        std::deque<CUrb> completed; // answered, waiting to be reaped
        std::set<u8> claimed;
        bool blParked = false; // a reap waits for the reap delay
    };

    gboolean HandleIoctl(UMockdevIoctlClient* client);
    void ClientConnected(UMockdevIoctlClient* client);
    gboolean FinishParkedReap(UMockdevIoctlClient* client, bool blocking);
    void Detach();

    mutable std::mutex lock;
    CEmuScanner& scanner;
    const CEmuDescriptorSet descriptors;
    const u8 bDeviceNumber;
    u8 bConfiguration;
    // Keyed by pointer, with a reference held on each key. Entries stay until Detach, so the
    // address of a freed client cannot come back as a new one, and the size of the map is also the
    // number of opens.
    std::map<UMockdevIoctlClient*, CClient> clients;
    // This set and the two below hold endpoint addresses with the direction bit, so 0x81 and 0x01
    // are separate entries. 0 stands for the control pipe.
    std::set<u8> halted;
    std::set<u8> silent;
    std::set<u8> empty;
    bool blClaimRefused = false;
    // Unplugged clients can still reap and discard what they had submitted. Once blDetached is
    // set, the queues are gone and every request gets ENODEV.
    bool blUnplugged = false;
    bool blDetached = false;
    u32 dwPieceSize = 0;
    bool blKeepLate = false;
    Bytes late; // what the bulk IN pipe still holds of a reply the host gave up on
    std::vector<std::string> errors;

private:
    CClient& ClientLocked(UMockdevIoctlClient* client);
    gboolean Submit(UMockdevIoctlClient* client, CClient& c, UMockdevIoctlData* arg);
    gboolean Reap(UMockdevIoctlClient* client, CClient& c, bool blocking);
    bool DeliverReap(UMockdevIoctlClient* client, CClient& c);
    void PollLocked(CClient& c);
    bool Answer(CClient& c, const CUrb& u, int* status, std::size_t* actual);
    int Control(CClient& c, const CUrb& u, std::size_t* actual);
    int StandardRequest(const CClient& c, const u8* setup, u8* data, std::size_t room, std::size_t* actual);
    bool ClaimedByOther(const UMockdevIoctlClient* client, u8 interface) const;
    // Empties the bulk IN pipe: what it kept and what the device has queued.
    void EmptyBulkIn(const CClient& c);
    // Clears the halt of the endpoint; for the bulk IN endpoint that also
    // empties the pipe.
    void PipeReset(const CClient& c, u8 endpoint);
    static void Release(CUrb& u);
};

namespace {

// The state arrives as a bare pointer that holds no reference, so the device's destructor has to
// disconnect the handlers before it lets go of the state.
gboolean OnHandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer state) {
    return static_cast<CEmuUsbDevice::CState*>(state)->HandleIoctl(client);
}

void OnClientConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer state) {
    static_cast<CEmuUsbDevice::CState*>(state)->ClientConnected(client);
}

// A reap answered later; it keeps the state alive until then.
struct CParkedReap {
    std::shared_ptr<CEmuUsbDevice::CState> pState;
    UMockdevIoctlClient* pClient;
    bool blBlocking; // REAPURB: wait until a transfer completes
};

gboolean OnParkedReap(gpointer p) {
    auto* parked = static_cast<CParkedReap*>(p);
    return parked->pState->FinishParkedReap(parked->pClient, parked->blBlocking);
}

// GLib calls this when the timeout source is destroyed, after FinishParkedReap has returned and
// unlocked. Deleting the entry may drop the last reference to the state, and the mutex with it, so
// it must not happen inside that function.
void FreeParkedReap(gpointer p) {
    auto* parked = static_cast<CParkedReap*>(p);
    g_object_unref(parked->pClient);
    delete parked;
}

} // namespace

// ---- the state, on umockdev's worker thread ----

void CEmuUsbDevice::CState::Release(CUrb& u) {
    // Null pointers are skipped, so a URB without a buffer, or one refused before its buffer was
    // resolved, is released the same way.
    if (u.pBuffer != nullptr) {
        g_object_unref(u.pBuffer);
    }
    if (u.pUrb != nullptr) {
        g_object_unref(u.pUrb);
    }
    u.pBuffer = nullptr;
    u.pUrb = nullptr;
}

// Finds the client's entry, or creates it together with a link of the model. HandleIoctl calls it
// as well, so a client gets its link whichever signal comes first, and a repeated call opens no
// second one.
CEmuUsbDevice::CState::CClient& CEmuUsbDevice::CState::ClientLocked(UMockdevIoctlClient* client) {
    auto it = clients.find(client);
    if (it == clients.end()) {
        // Every open of the node is a new link of the model.
        g_object_ref(client);
        it = clients.emplace(client, CClient{}).first;
        it->second.dwLink = scanner.OpenLink();
    }
    return it->second;
}

void CEmuUsbDevice::CState::ClientConnected(UMockdevIoctlClient* client) {
    std::lock_guard<std::mutex> guard(lock);
    if (!blDetached) {
        ClientLocked(client);
    }
}

// Drops the references held for URBs, buffers and clients. The flag is set in the same locked
// section that clears the map; otherwise a late ioctl could add an entry that nobody releases.
// Parked reaps hold their own client reference and find blDetached when their timer fires.
void CEmuUsbDevice::CState::Detach() {
    std::lock_guard<std::mutex> guard(lock);
    blDetached = true;
    for (auto& [client, c] : clients) {
        for (CUrb& u : c.pending) {
            Release(u);
        }
        for (CUrb& u : c.completed) {
            Release(u);
        }
        g_object_unref(client);
    }
    clients.clear();
}

bool CEmuUsbDevice::CState::ClaimedByOther(const UMockdevIoctlClient* client, u8 interface) const {
    for (const auto& [other, c] : clients) {
        if (other != client && c.claimed.count(interface) != 0) {
            return true;
        }
    }
    return false;
}

void CEmuUsbDevice::CState::EmptyBulkIn(const CClient& c) {
    late.clear();
    u8 drop[512];
    // Relies on each call removing what it copies out, and stops at the first one that returns 0.
    while (scanner.TakeInData(c.dwLink, drop, sizeof drop) != 0) {
    }
}

// Both the clear-halt ioctl and the CLEAR_FEATURE request end here. An endpoint that is not halted
// is accepted too. Bit 0x80 marks the IN direction and the low two attribute bits the transfer
// type: a bulk endpoint 0x82 of the scanner interface is emptied, while 0x02 only loses its halt.
void CEmuUsbDevice::CState::PipeReset(const CClient& c, u8 endpoint) {
    halted.erase(endpoint);
    for (const CEmuEndpoint& e : descriptors.Scanner().endpoints) {
        if (e.bAddress == endpoint && (endpoint & 0x80) != 0 && (e.bAttributes & 3) == kTransferBulk) {
            EmptyBulkIn(c);
        }
    }
}

// TRUE tells umockdev that the request is taken care of, and each request must be completed
// exactly once. done() does both together, while Reap may return TRUE with the completion still
// owed by a timer.
gboolean CEmuUsbDevice::CState::HandleIoctl(UMockdevIoctlClient* client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    auto done = [client](long result, int error) {
        umockdev_ioctl_client_complete(client, result, error);
        return TRUE;
    };

    std::lock_guard<std::mutex> guard(lock);
    if (blDetached) {
        return done(-1, ENODEV);
    }
    CClient& c = ClientLocked(client);
    // Reaping and discarding come before the unplugged check, because Unplug leaves the transfers
    // it ended in the completed queue and the client must still be able to collect them. The
    // capability USBDEVFS_CAP_REAP_AFTER_DISCONNECT promises this.
    if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) {
        return Reap(client, c, request == USBDEVFS_REAPURB);
    }
    if (request == USBDEVFS_DISCARDURB) {
        // The argument is the address of the client's URB itself.
        const unsigned long address = arg->data != nullptr ? Read<unsigned long>(arg) : 0;
        for (auto it = c.pending.begin(); it != c.pending.end(); ++it) {
            if (it->pUrb->client_addr == address) {
                // A discarded transfer is not dropped. It ends with ENOENT and passes through the
                // completed queue, so the client gets its URB back from a reap like any other.
                it->Header()->status = -ENOENT;
                it->Header()->actual_length = 0;
                c.completed.push_back(*it);
                c.pending.erase(it);
                return done(0, 0);
            }
        }
        return done(-1, EINVAL); // already answered: the client reaps it
    }
    if (blUnplugged) {
        return done(-1, ENODEV);
    }

    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        CDataRef d(Resolve(arg, 0, sizeof(u32)));
        if (d.p == nullptr) {
            return done(-1, EFAULT);
        }
        std::memcpy(d.p->data, &kCapabilities, sizeof kCapabilities);
        return done(0, 0);
    }
    case USBDEVFS_SETCONFIGURATION: {
        CDataRef d(Resolve(arg, 0, sizeof(int)));
        // -2 stands for an argument that could not be read and fails the next test with EINVAL. -1
        // asks for the unconfigured state and is stored as 0.
        int value = d.p != nullptr ? Read<int>(d.p) : -2;
        if (value != -1 && value != 0 && value != descriptors.bConfigurationValue) {
            return done(-1, EINVAL);
        }
        bConfiguration = static_cast<u8>(value < 0 ? 0 : value);
        return done(0, 0);
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE: {
        CDataRef d(Resolve(arg, 0, sizeof(unsigned)));
        if (d.p == nullptr) {
            return done(-1, EFAULT);
        }
        const unsigned number = Read<unsigned>(d.p);
        bool known = std::any_of(descriptors.interfaces.begin(), descriptors.interfaces.end(),
                                 [number](const CEmuInterface& i) { return i.bNumber == number; });
        if (!known) {
            return done(-1, ENOENT);
        }
        const u8 interface = static_cast<u8>(number);
        if (request == USBDEVFS_RELEASEINTERFACE) {
            return c.claimed.erase(interface) != 0 ? done(0, 0) : done(-1, EINVAL);
        }
        // The client's own earlier claim does not count here, so claiming the same interface twice
        // succeeds.
        if (blClaimRefused || ClaimedByOther(client, interface)) {
            return done(-1, EBUSY);
        }
        c.claimed.insert(interface);
        return done(0, 0);
    }
    case USBDEVFS_GETDRIVER:
        return done(-1, ENODATA); // no kernel driver is bound
    case USBDEVFS_IOCTL: {
        CDataRef d(Resolve(arg, 0, sizeof(usbdevfs_ioctl)));
        if (d.p == nullptr) {
            return done(-1, EFAULT);
        }
        // Reconnecting a driver succeeds and changes nothing. Other codes, such as detaching the
        // driver, get ENODATA, in line with the answer to GETDRIVER.
        return Read<usbdevfs_ioctl>(d.p).ioctl_code == static_cast<int>(USBDEVFS_CONNECT) ? done(0, 0)
                                                                                          : done(-1, ENODATA);
    }
    case USBDEVFS_SETINTERFACE: {
        CDataRef d(Resolve(arg, 0, sizeof(usbdevfs_setinterface)));
        if (d.p == nullptr) {
            return done(-1, EFAULT);
        }
        return Read<usbdevfs_setinterface>(d.p).altsetting == 0 ? done(0, 0) : done(-1, EINVAL);
    }
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP: {
        CDataRef d(Resolve(arg, 0, sizeof(unsigned)));
        if (d.p == nullptr) {
            return done(-1, EFAULT);
        }
        PipeReset(c, static_cast<u8>(Read<unsigned>(d.p)));
        return done(0, 0);
    }
    case USBDEVFS_RESET:
        halted.clear();
        EmptyBulkIn(c);
        return done(0, 0);
    case USBDEVFS_GET_SPEED:
        // The speed is returned as the result of the ioctl, not through its argument.
        return done(kHighSpeed, 0);
    case USBDEVFS_CONNECTINFO: {
        CDataRef d(Resolve(arg, 0, sizeof(usbdevfs_connectinfo)));
        if (d.p == nullptr) {
            return done(-1, EFAULT);
        }
        usbdevfs_connectinfo info{};
        info.devnum = bDeviceNumber;
        info.slow = 0;
        std::memcpy(d.p->data, &info, sizeof info);
        return done(0, 0);
    }
    case USBDEVFS_SUBMITURB:
        return Submit(client, c, arg);
    default:
        return done(-1, ENOTTY);
    }
}

// Failures found here end the ioctl itself with an errno, release the copies and queue nothing.
// Once the transfer is queued the ioctl succeeds, and later trouble is reported in the URB's
// status when it is reaped.
gboolean CEmuUsbDevice::CState::Submit(UMockdevIoctlClient* client, CClient& c, UMockdevIoctlData* arg) {
    auto done = [client](long result, int error) {
        umockdev_ioctl_client_complete(client, result, error);
        return TRUE;
    };
    CUrb u;
    u.pUrb = Resolve(arg, 0, sizeof(usbdevfs_urb));
    if (u.pUrb == nullptr) {
        return done(-1, EFAULT);
    }
    usbdevfs_urb* urb = u.Header();
    const u8 endpoint = urb->endpoint;
    // The host controller's checks: the endpoint exists and has the
    // transfer's type, a control transfer carries its setup packet.
    int refuse = 0;
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
        // Control depends on this check: it reads the 8 setup bytes unconditionally and takes
        // Size() - 8 as the room for data, which would wrap around for a shorter buffer.
        if (urb->buffer_length < 8) {
            refuse = EINVAL;
        }
    } else if (std::optional<CEmuEndpoint> ep = descriptors.FindEndpoint(endpoint); !ep) {
        refuse = ENOENT;
    } else if ((urb->type == USBDEVFS_URB_TYPE_BULK && ep->Type() != kTransferBulk) ||
               (urb->type == USBDEVFS_URB_TYPE_INTERRUPT && ep->Type() != kTransferInterrupt) ||
               urb->type == USBDEVFS_URB_TYPE_ISO) {
        refuse = EINVAL;
    }
    if (refuse == 0 && urb->buffer_length > 0) {
        u.pBuffer =
            Resolve(u.pUrb, offsetof(usbdevfs_urb, buffer), static_cast<std::size_t>(urb->buffer_length));
        if (u.pBuffer == nullptr) {
            refuse = EFAULT;
        }
    }
    if (refuse != 0) {
        Release(u);
        return done(-1, refuse);
    }
    if (urb->type != USBDEVFS_URB_TYPE_CONTROL) {
        std::optional<u8> interface = descriptors.InterfaceOf(endpoint);
        if (interface && c.claimed.count(*interface) == 0) {
            // The breach is only recorded. The transfer is still queued and answered as usual, and
            // the test learns of it from ProtocolErrors.
            errors.push_back(Hex("transfer on endpoint 0x%02X", endpoint) +
                             Hex(" of interface %u, which the host did not claim", *interface));
        }
    }
    urb->status = 0;
    urb->actual_length = 0;
    c.pending.push_back(u);
    // Polling at once lets a command or out-data reach the model during the submit, unless the
    // endpoint is silent or has an older transfer waiting. The result still waits for a reap.
    PollLocked(c);
    return done(0, 0);
}

// Delivers a completed transfer if there is one, fails with ENODEV if the device is unplugged and
// nothing is left to collect, and parks the request otherwise. The non-blocking variant is parked
// too: its EAGAIN comes after the delay.
gboolean CEmuUsbDevice::CState::Reap(UMockdevIoctlClient* client, CClient& c, bool blocking) {
    PollLocked(c);
    if (DeliverReap(client, c)) {
        return TRUE;
    }
    if (blUnplugged) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    // libusb asks again at once whenever the node polls ready, which it
    // always does here: answer after a short delay instead of spinning.
    c.blParked = true;
    auto* parked = new CParkedReap{shared_from_this(), client, blocking};
    // The parked entry owns this reference, and FreeParkedReap drops it.
    g_object_ref(client);
    GSource* source = g_timeout_source_new(kReapDelayMs);
    g_source_set_callback(source, OnParkedReap, parked, FreeParkedReap);
    // Attached to the context of the thread that runs this handler, so the timer fires on the same
    // thread. The context keeps its own reference to the source, which is why ours can be dropped
    // next.
    g_source_attach(source, g_main_context_get_thread_default());
    g_source_unref(source);
    return TRUE;
}

gboolean CEmuUsbDevice::CState::FinishParkedReap(UMockdevIoctlClient* client, bool blocking) {
    std::lock_guard<std::mutex> guard(lock);
    // Looked up again because Detach may have cleared the map during the wait; a CClient reference
    // kept from Reap would then dangle.
    auto it = clients.find(client);
    if (blDetached || it == clients.end()) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return G_SOURCE_REMOVE;
    }
    CClient& c = it->second;
    PollLocked(c);
    if (!DeliverReap(client, c)) {
        if (blocking && !blUnplugged) {
            // The same source fires again after another delay. The request stays unanswered and
            // blParked stays set, so PendingTransfers goes on counting it.
            return G_SOURCE_CONTINUE;
        }
        umockdev_ioctl_client_complete(client, -1, blUnplugged ? ENODEV : EAGAIN);
    }
    c.blParked = false;
    return G_SOURCE_REMOVE;
}

// True means that the request has been answered, even if with EFAULT, and the caller must not
// complete it again. False means that nothing had completed and the answer is still owed.
bool CEmuUsbDevice::CState::DeliverReap(UMockdevIoctlClient* client, CClient& c) {
    if (c.completed.empty()) {
        return false;
    }
    CUrb u = c.completed.front();
    c.completed.pop_front();
    // The argument is a `struct usbdevfs_urb **`: it is pointed at the
    // client's URB, and our copies of URB and buffer are written back.
    CDataRef slot(Resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(void*)));
    if (slot.p != nullptr) {
        umockdev_ioctl_data_set_ptr(slot.p, 0, u.pUrb);
    }
    Release(u);
    umockdev_ioctl_client_complete(client, slot.p != nullptr ? 0 : -1, slot.p != nullptr ? 0 : EFAULT);
    return true;
}

void CEmuUsbDevice::CState::PollLocked(CClient& c) {
    // Transfers of one endpoint are answered in the order they came.
    std::set<u8> waiting;
    for (auto it = c.pending.begin(); it != c.pending.end();) {
        // A control URB counts under 0 whatever its endpoint field says, the same key that Halt,
        // SetSilent and WaitingTransfers use.
        const u8 endpoint = it->Header()->type == USBDEVFS_URB_TYPE_CONTROL ? 0 : it->Header()->endpoint;
        int status = 0;
        std::size_t actual = 0;
        // The waiting test must come first, since Answer for a later transfer could take data that
        // belongs to the earlier one. With transfers queued for 0x81, 0x82 and 0x81 and no data
        // for the first, the second can complete while the third is passed over unasked.
        if (waiting.count(endpoint) != 0 || !Answer(c, *it, &status, &actual)) {
            waiting.insert(endpoint);
            ++it;
            continue;
        }
        it->Header()->status = status;
        it->Header()->actual_length = static_cast<int>(actual);
        c.completed.push_back(*it);
        it = c.pending.erase(it);
    }
}

// False leaves the transfer pending; true makes *status and *actual its final result. PollLocked
// sets both to 0 beforehand, so a branch that succeeds without data writes neither. The order of
// the checks is a priority: unplugged beats silent, and silent beats halted, so an endpoint that
// is both silent and halted does not answer.
bool CEmuUsbDevice::CState::Answer(CClient& c, const CUrb& u, int* status, std::size_t* actual) {
    const usbdevfs_urb* urb = u.Header();
    const bool control = urb->type == USBDEVFS_URB_TYPE_CONTROL;
    const u8 endpoint = control ? 0 : urb->endpoint;
    if (blUnplugged) {
        *status = -ESHUTDOWN;
        return true;
    }
    if (silent.count(endpoint) != 0) {
        return false;
    }
    if (halted.count(endpoint) != 0) {
        *status = -EPIPE;
        return true;
    }
    if (control) {
        *status = Control(c, u, actual);
        return true;
    }
    const CEmuInterface& scannerInterface = descriptors.Scanner();
    // Submit has only checked that the endpoint exists somewhere in the descriptors. The model
    // serves the scanner interface alone, so endpoints of other interfaces are sorted out here.
    bool own = std::any_of(scannerInterface.endpoints.begin(), scannerInterface.endpoints.end(),
                           [endpoint](const CEmuEndpoint& e) { return e.bAddress == endpoint; });
    if (!own) {
        errors.push_back(Hex("transfer on endpoint 0x%02X, which is not the scanner's", endpoint));
        *status = -EPIPE;
        return true;
    }
    if ((endpoint & 0x80) == 0) {
        // The model takes the whole buffer or refuses it. LinkAlive then tells the two causes of a
        // refusal apart: a dead link ends the transfer without a halt, while a live one stalls and
        // stays halted until the host clears it.
        if (scanner.ReceiveData(c.dwLink, u.Data(), u.Size())) {
            *actual = u.Size();
        } else if (!scanner.LinkAlive(c.dwLink)) {
            *status = -ESHUTDOWN;
        } else {
            halted.insert(endpoint); // the firmware refused the data
            *status = -EPIPE;
        }
        return true;
    }
    if (!scanner.LinkAlive(c.dwLink)) {
        *status = -ESHUTDOWN;
        return true;
    }
    // Ends with status 0 and no bytes, and takes nothing from the model, so what is queued there
    // can still be read once the fault is off. OUT transfers have returned above and are not
    // affected.
    if (empty.count(endpoint) != 0) {
        return true;
    }
    if (urb->type == USBDEVFS_URB_TYPE_INTERRUPT) {
        u8 event[kButtonEventSize];
        if (!scanner.TakeButtonEvent(c.dwLink, event)) {
            return false; // no event: the transfer stays pending
        }
        *actual = std::min<std::size_t>(u.Size(), kButtonEventSize);
        std::memcpy(u.Data(), event, *actual);
        return true;
    }
    // With a piece size of 100, a 512-byte transfer gets at most 100 bytes and a 64-byte one at
    // most 64.
    std::size_t room = dwPieceSize != 0 ? std::min<std::size_t>(u.Size(), dwPieceSize) : u.Size();
    // Kept bytes go out before the model is asked and are not mixed with new data in one transfer.
    // With 700 bytes kept and room for 512, the first transfer gets 512, the second 188, and the
    // third reads from the model.
    if (!late.empty()) {
        *actual = std::min(room, late.size());
        std::memcpy(u.Data(), late.data(), *actual);
        late.erase(late.begin(), late.begin() + static_cast<long>(*actual));
        return true;
    }
    *actual = room != 0 ? scanner.TakeInData(c.dwLink, u.Data(), room) : 0;
    // No bytes from the model leaves the transfer pending. One without room completes at once,
    // since waiting could never fill it.
    return *actual != 0 || room == 0;
}

int CEmuUsbDevice::CState::Control(CClient& c, const CUrb& u, std::size_t* actual) {
    const u8* setup = u.Data();
    u8* data = u.Data() + 8;
    const std::size_t room = u.Size() - 8;
    const u8 requestType = setup[0];
    const u8 request = setup[1];
    // Setup fields are little-endian: bytes 0x00 and 0x01 at offset 2 give the value 0x0100.
    const u16 value = static_cast<u16>(setup[2] | setup[3] << 8);
    const u16 index = static_cast<u16>(setup[4] | setup[5] << 8);
    const u16 length = static_cast<u16>(setup[6] | setup[7] << 8);
    *actual = 0;
    // Bits 5 and 6 hold the kind of request, and both are zero for a standard one. The command's
    // 0x40 has bit 6 set and goes on below.
    if ((requestType & 0x60) == 0) {
        return StandardRequest(c, setup, data, room, actual);
    }
    if (requestType == kCommandRequestType && request == kCommandRequest && value == 0 && index == 0) {
        // length is what the setup packet announces and room is what the buffer holds. Without
        // this test the model would be told to read past the end of our copy.
        if (length > room) {
            return -EPIPE;
        }
        if (blKeepLate) {
            // What the host left unread stays in the pipe, ahead of this
            // command's reply.
            u8 piece[512];
            for (std::size_t n; (n = scanner.TakeInData(c.dwLink, piece, sizeof piece)) != 0;) {
                late.insert(late.end(), piece, piece + n);
            }
        }
        if (scanner.ReceiveCommand(c.dwLink, data, length)) {
            *actual = length;
            return 0;
        }
        return scanner.LinkAlive(c.dwLink) ? -EPIPE : -ESHUTDOWN;
    }
    // The command itself also lands here when its value or index is not 0. The host sees a stall,
    // and the recorded text names the fields that did not match.
    errors.push_back(Hex("control request type 0x%02X", requestType) + Hex(" request %u", request) +
                     Hex(" value 0x%04X", value) + Hex(" index 0x%04X", index));
    return -EPIPE;
}

int CEmuUsbDevice::CState::StandardRequest(const CClient& c, const u8* setup, u8* data, std::size_t room,
                                           std::size_t* actual) {
    const u8 requestType = setup[0];
    const u16 value = static_cast<u16>(setup[2] | setup[3] << 8);
    const u16 index = static_cast<u16>(setup[4] | setup[5] << 8);
    const u16 length = static_cast<u16>(setup[6] | setup[7] << 8);
    // Sends no more than exists, than the buffer holds or than the host asked for. An 18-byte
    // device descriptor requested with length 8 yields its first 8 bytes and still counts as
    // success.
    auto reply = [&](const Bytes& b) {
        *actual = std::min({b.size(), room, static_cast<std::size_t>(length)});
        std::memcpy(data, b.data(), *actual);
        return 0;
    };
    switch (setup[1]) {
    case kGetStatus:
        return reply({0, 0});
    case kClearFeature:
        if ((requestType & 0x1F) == kRecipientEndpoint && value == kFeatureEndpointHalt) {
            PipeReset(c, static_cast<u8>(index));
        }
        return 0;
    case kSetFeature:
        return 0;
    case kGetDescriptor: {
        // The high byte of the value is the descriptor type and the low byte its number: 0x0302
        // asks for type 3, number 2.
        const u8 type = static_cast<u8>(value >> 8);
        const u8 number = static_cast<u8>(value);
        if (type == kDescriptorDevice) {
            return reply(descriptors.DeviceDescriptor());
        }
        if (type == kDescriptorConfiguration && number == 0) {
            return reply(descriptors.ConfigurationDescriptor());
        }
        if (type == kDescriptorString) {
            std::optional<Bytes> s = descriptors.StringDescriptor(number);
            return s ? reply(*s) : -EPIPE;
        }
        return -EPIPE;
    }
    case kGetConfiguration:
        return reply({bConfiguration});
    case kSetConfiguration:
        if (value != 0 && value != descriptors.bConfigurationValue) {
            return -EPIPE;
        }
        bConfiguration = static_cast<u8>(value);
        return 0;
    case kGetInterface:
        return reply({0});
    case kSetInterface:
        return value == 0 ? 0 : -EPIPE;
    default:
        return -EPIPE;
    }
}

// ---- the device ----

CEmuUsbDevice::CEmuUsbDevice(CEmuUsbBus& bus, CEmuScanner& scanner, CEmuDescriptorSet descriptors)
    : pTestbed(bus.Testbed()) {
    const u8 number = bus.NextDeviceNumber();
    pState = std::make_shared<CState>(scanner, std::move(descriptors), number);
    // The parameter has been moved into the state, so the descriptors are read from there from now
    // on.
    const CEmuDescriptorSet& d = pState->descriptors;
    // The port is one below the device number: device 5 sits on port 4.
    const std::string port = std::to_string(CEmuUsbBus::kBusNumber) + "-" + std::to_string(number - 1);
    szSysfs = bus.AddDevice(port, number, d.DeviceDescriptor(), d.ConfigurationDescriptor(),
                            d.StringText(d.iManufacturer).value_or(""), d.StringText(d.iProduct).value_or(""),
                            d.StringText(d.iSerialNumber).value_or(""));
    szNode = CEmuUsbBus::DeviceNode(number);

    pHandler = umockdev_ioctl_base_new();
    // Connected before the handler is attached to the node, so that no open or ioctl arrives
    // without a receiver.
    g_signal_connect(pHandler, "handle-ioctl", G_CALLBACK(OnHandleIoctl), pState.get());
    g_signal_connect(pHandler, "client-connected", G_CALLBACK(OnClientConnected), pState.get());
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(pTestbed, szNode.c_str(), pHandler, &error)) {
        std::string why = error != nullptr ? error->message : "unknown";
        if (error != nullptr) {
            g_error_free(error);
        }
        // The destructor does not run when the constructor throws, so the handler has to be
        // released by hand here.
        g_object_unref(pHandler);
        throw std::runtime_error("cannot attach the emulated USB device: " + why);
    }
}

// The order matters: disconnecting first stops new ioctls from reaching the state through its bare
// pointer, then the node is detached, and only then are the clients' leftovers released. A parked
// reap may hold the state a little longer.
CEmuUsbDevice::~CEmuUsbDevice() {
    g_signal_handlers_disconnect_by_data(pHandler, pState.get());
    GError* error = nullptr;
    umockdev_testbed_detach_ioctl(pTestbed, szNode.c_str(), &error);
    if (error != nullptr) {
        g_error_free(error);
    }
    pState->Detach();
    g_object_unref(pHandler);
}

void CEmuUsbDevice::SetClaimRefused(bool refused) {
    std::lock_guard<std::mutex> guard(pState->lock);
    pState->blClaimRefused = refused;
}

// Transfers already pending on the endpoint are hit as well: they end with EPIPE at the next poll,
// unless the endpoint is also silent.
void CEmuUsbDevice::Halt(u8 endpoint) {
    std::lock_guard<std::mutex> guard(pState->lock);
    pState->halted.insert(endpoint);
}

// Switching silence off answers nothing by itself. Transfers that piled up are answered at the
// client's next submit or reap.
void CEmuUsbDevice::SetSilent(u8 endpoint, bool silent) {
    std::lock_guard<std::mutex> guard(pState->lock);
    Mark(pState->silent, endpoint, silent);
}

void CEmuUsbDevice::SetEmptyPackets(u8 endpoint, bool empty) {
    std::lock_guard<std::mutex> guard(pState->lock);
    Mark(pState->empty, endpoint, empty);
}

void CEmuUsbDevice::SetInPieceSize(u32 bytes) {
    std::lock_guard<std::mutex> guard(pState->lock);
    pState->dwPieceSize = bytes;
}

// Takes effect when the next command arrives. Switching it off does not drop bytes that are
// already kept.
void CEmuUsbDevice::SetKeepsLateReplies(bool keep) {
    std::lock_guard<std::mutex> guard(pState->lock);
    pState->blKeepLate = keep;
}

void CEmuUsbDevice::Unplug() {
    {
        // The lock covers the state change only and is released before umockdev is called, so the
        // worker thread can go on answering requests, which already see blUnplugged.
        std::lock_guard<std::mutex> guard(pState->lock);
        // A second call must not announce or remove the device again.
        if (pState->blUnplugged) {
            return;
        }
        pState->blUnplugged = true;
        for (auto& [client, c] : pState->clients) {
            c.claimed.clear(); // a vanished device holds no claims
            // Only pending transfers are ended here. Those already completed keep their own result
            // and stay ahead of these in the queue.
            for (CState::CUrb& u : c.pending) {
                u.Header()->status = -ESHUTDOWN;
                u.Header()->actual_length = 0;
                c.completed.push_back(u);
            }
            c.pending.clear();
        }
    }
    // libusb's hotplug monitor hears of it through umockdev's uevent socket.
    umockdev_testbed_uevent(pTestbed, szSysfs.c_str(), "remove");
    // Comes after the uevent, which names a sysfs entry that must still exist.
    umockdev_testbed_remove_device(pTestbed, szSysfs.c_str());
}

const CEmuDescriptorSet& CEmuUsbDevice::Descriptors() const {
    return pState->descriptors;
}

const std::string& CEmuUsbDevice::SysfsPath() const {
    return szSysfs;
}

std::vector<u8> CEmuUsbDevice::ClaimedInterfaces() const {
    std::lock_guard<std::mutex> guard(pState->lock);
    // The set merges the claims of all clients and puts them in ascending order.
    std::set<u8> all;
    for (const auto& [client, c] : pState->clients) {
        all.insert(c.claimed.begin(), c.claimed.end());
    }
    return {all.begin(), all.end()};
}

u32 CEmuUsbDevice::Opens() const {
    std::lock_guard<std::mutex> guard(pState->lock);
    return static_cast<u32>(pState->clients.size());
}

u32 CEmuUsbDevice::PendingTransfers() const {
    std::lock_guard<std::mutex> guard(pState->lock);
    std::size_t n = 0;
    for (const auto& [client, c] : pState->clients) {
        // A parked reap counts as one more: two pending transfers, one completed and a waiting
        // reap make 4.
        n += c.pending.size() + c.completed.size() + (c.blParked ? 1 : 0);
    }
    return static_cast<u32>(n);
}

u32 CEmuUsbDevice::WaitingTransfers(u8 endpoint) const {
    std::lock_guard<std::mutex> guard(pState->lock);
    std::size_t n = 0;
    for (const auto& [client, c] : pState->clients) {
        // Completed transfers are left out, unlike in PendingTransfers, because the device has
        // already answered them.
        n += std::count_if(c.pending.begin(), c.pending.end(), [endpoint](const CState::CUrb& u) {
            return (u.Header()->type == USBDEVFS_URB_TYPE_CONTROL ? 0 : u.Header()->endpoint) == endpoint;
        });
    }
    return static_cast<u32>(n);
}

std::vector<std::string> CEmuUsbDevice::ProtocolErrors() const {
    std::lock_guard<std::mutex> guard(pState->lock);
    return pState->errors;
}

} // namespace emu
