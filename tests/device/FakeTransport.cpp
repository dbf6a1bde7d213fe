/*
 * Serves device lists kept in two process-wide vectors through rows of function pointers, so that
 * devices can be listed and opened without hardware. The template argument N ties each row to its
 * vector. Listing copies the records out; opening finds a record again by its serial text. The
 * counters outlive a single test, so Reset belongs between tests. It leaves gOpen alone, because
 * that number follows the live objects.
 */
#include "device/FakeTransport.h"

#include <atomic>
#include <cstring>

namespace fake {

namespace {

std::vector<FakeDevice> gDevices[2];
std::atomic<int> gOpen{0};
std::atomic<int> gOpenedInAll{0};
std::atomic<int> gListings{0};

const IoLinkTexts kTexts = {"=>FakeIo::DoIo cmd=", "<=FakeIo::DoIo", nullptr};

class FakeIo : public IoObject {
public:
    explicit FakeIo(const TlDrvDeviceInformation& info) {
        DeviceInformation = info;
        ++gOpen;
        ++gOpenedInAll;
    }
    ~FakeIo() override { --gOpen; }
    bool GetButtonStatus(u8* out) override {
        std::memset(out, 0, 8);
        return true;
    }

protected:
    const IoLinkTexts& LinkTexts() const override { return kTexts; }
    bool LinkOpen() override { return true; }
    bool SendCommandBlock(const u8*) override { return false; }
    bool ReceiveData(u8*, u32) override { return false; }
    bool SendData(const u8*, u32) override { return false; }
};

// The caller receives an array from new[], or null with count 0 for an empty list; both cases
// count as a listing.
template <int N> void GetDeviceList(TlDrvDeviceInformation** list, u32* count) {
    ++gListings;
    *list = nullptr;
    *count = static_cast<u32>(gDevices[N].size());
    if (*count == 0) {
        return;
    }
    *list = new TlDrvDeviceInformation[*count];
    for (u32 i = 0; i < *count; ++i) {
        (*list)[i] = gDevices[N][i].info;
    }
}

template <int N> IoObject* Create(TlDrvDeviceInformation* info) {
    for (const FakeDevice& d : gDevices[N]) {
        // The first record with this serial decides, so a second device with the same serial
        // cannot be reached.
        if (std::strcmp(d.info.szSerialNumber, info->szSerialNumber) == 0) {
            return d.blOpenFails ? nullptr : new FakeIo(*info);
        }
    }
    return nullptr;
}

FakeDevice Device(u32 kind, const std::string& serial, u16 vid, u16 pid) {
    FakeDevice d;
    // Zeroing first keeps the texts terminated: strncpy writes at most size - 1 bytes, and a
    // longer serial is cut there.
    std::memset(&d.info, 0, sizeof d.info);
    d.info.dwInterfaceKind = kind;
    d.info.wVID = vid;
    d.info.wPID = pid;
    std::strncpy(d.info.szVendorName, "TLDRV", sizeof d.info.szVendorName - 1);
    std::strncpy(d.info.szModelName, "Fake Scanner", sizeof d.info.szModelName - 1);
    std::strncpy(d.info.szSerialNumber, serial.c_str(), sizeof d.info.szSerialNumber - 1);
    return d;
}

} // namespace

const IoObjectsRow kTable[] = {
    {&GetDeviceList<0>, &Create<0>},
    {&GetDeviceList<1>, &Create<1>},
    {nullptr, nullptr},
};

const IoObjectsRow kTableFirstOnly[] = {
    {&GetDeviceList<0>, &Create<0>},
    {nullptr, nullptr},
};

FakeDevice UsbDevice(const std::string& serial, u16 vid, u16 pid) {
    return Device(kTlInterfaceUsb, serial, vid, pid);
}

FakeDevice VirtualDevice(const std::string& serial) {
    return Device(kTlInterfaceVirtual, serial, TL_DEVICE_USB_VENDOR_ID, TL_DEVICE_USB_PRODUCT_ID);
}

void SetDevices(int transport, std::vector<FakeDevice> devices) {
    // The transport must be 0 or 1, the two indexes of gDevices.
    gDevices[transport] = std::move(devices);
}

void Reset() {
    gDevices[0].clear();
    gDevices[1].clear();
    gOpenedInAll = 0;
    gListings = 0;
}

int OpenDevices() {
    return gOpen;
}

int OpenedInAll() {
    return gOpenedInAll;
}

int Listings() {
    return gListings;
}

std::string SerialOf(const IoObject* io) {
    return io->DeviceInformation.szSerialNumber;
}

} // namespace fake
