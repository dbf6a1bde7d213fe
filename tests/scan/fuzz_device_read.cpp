// A device whose image blocks, their statuses and the sense data of their
// conditions are anything: whole one-page jobs run through the exported scan
// functions, the device-read thread reading the page until the device's
// replies end it. Every other command (inquiry, window, reserve and release,
// media check, calibration and tables) goes to the emulated scanner on the
// in-process link, so that the job gets to its reads. Each image read takes
// its block from the input, then one status byte (0 good, 2 a check
// condition whose 42 sense bytes behind the id come next, else an undefined
// status); an input that has run out fails the read. The first input byte
// chooses the page. The job must end, with its threads, whatever the device
// says.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "CScannerManager.h"
#include "IoFields.h"
#include "emulator/CEmuScanner.h"
#include "io/CInProcessIO.h"
#include "tlapi.h"

namespace {

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The replies of the current input, taken by the device-read thread.
std::mutex gStreamLock;
const u8* gStream = nullptr;
std::size_t gLeft = 0;

bool TakeFromStream(u8* out, u32 length) {
    std::lock_guard<std::mutex> guard(gStreamLock);
    if (length > gLeft) {
        gLeft = 0;
        return false;
    }
    std::memcpy(out, gStream, length);
    gStream += length;
    gLeft -= length;
    return true;
}

emu::CEmuScanner& Scanner() {
    static emu::CEmuScanner scanner;
    return scanner;
}

class CFuzzImageIO : public CInProcessIO {
public:
    CFuzzImageIO() : CInProcessIO(Scanner()) {}
    ~CFuzzImageIO() override { CFuzzImageIO::TerminateDevice(); }

    static IoObject* Create(TlDrvDeviceInformation* info) {
        auto* io = new CFuzzImageIO();
        if (!io->InitializeDevice(info)) {
            delete io;
            return nullptr;
        }
        return io;
    }

protected:
    bool SendCommandBlock(const u8* command) override {
        const bool imageRead = command[0] == kIoOpRead && GetBE16(command + 3) == 0;
        blFromStream = imageRead || (command[0] == kIoOpRequestSense && blSenseFromStream);
        blImageRead = imageRead;
        return blFromStream || CInProcessIO::SendCommandBlock(command);
    }
    bool ReceiveData(u8* data, u32 length) override {
        if (!blFromStream) {
            return CInProcessIO::ReceiveData(data, length);
        }
        if (blImageRead || length < 2) {
            return TakeFromStream(data, length);
        }
        PutBE16(data, wCtrlID);
        return TakeFromStream(data + 2, length - 2);
    }
    bool ReceiveStatus(u8* status) override {
        if (!blFromStream) {
            return CInProcessIO::ReceiveData(status, kIoStatusSize);
        }
        PutBE16(status, wCtrlID);
        const bool ok = TakeFromStream(status + 2, 1);
        blSenseFromStream = ok && blImageRead && status[2] == kIoStatusCheckCondition;
        return ok;
    }

private:
    bool blFromStream = false;
    bool blImageRead = false;
    bool blSenseFromStream = false; // the next request sense answers the block's condition
};

constexpr IoObjectsRow kTable[] = {
    {&CInProcessIO::GetDeviceList, &CFuzzImageIO::Create},
    {nullptr, nullptr},
};

// The host: its callback marks the page's end (a status in the list, other
// than the messages that ride along with data).
std::mutex gHostLock;
std::condition_variable gHostDone;
bool gPageEnded = false;

long Callback(uint32_t, uint32_t*, void* data, uint32_t size, long, long, STATUSLIST* list) {
    const bool withData = data != nullptr && size != 0 && size != 0xFFFFFFFFu;
    bool ended = false;
    for (i64 code : list->StatusCode) {
        const bool message =
            code == TL_STATUS_MULTIFEED || code == TL_STATUS_BLANK_PAGE || code == TL_STATUS_SKEW;
        ended = ended || (code != 0 && (!message || !withData));
    }
    if (ended) {
        std::lock_guard<std::mutex> guard(gHostLock);
        gPageEnded = true;
        gHostDone.notify_all();
    }
    return 0;
}

u32 StartDriver() {
    emu::CEmuScanner& scanner = Scanner();
    scanner.Update([](emu::CEmuState& s) { s.inquiry = emu::CEmuScanner::ScanningInquiry(s.identity); });
    CScannerManager::SetTransportTable(kTable);
    CInProcessIO::Attach(&scanner);
    Require(TLInitializeDriver(0x1234) == 0);
    u32 handle = 0;
    Require(TLInitializeDevice(0, nullptr, &handle) == 0);
    return handle;
}

// The host's parameters of the pages the first byte chooses from.
SCANPARAMETER_UNION Page(u8 choice) {
    struct Shape {
        u32 dwMode;
        u8 bBits;
        u32 dwPixels;
        u32 dwLines;
        u16 wMethod;
    };
    constexpr Shape kShapes[] = {
        {TL_COLOUR_GREY, 8, 200, 120, TL_METHOD_FEEDER_FRONT},
        {TL_COLOUR_COLOUR, 24, 160, 100, TL_METHOD_FEEDER_FRONT},
        {TL_COLOUR_LINEART, 1, 256, 80, TL_METHOD_FEEDER_FRONT},
        {TL_COLOUR_GREY, 8, 120, 90, TL_METHOD_FEEDER_DUPLEX},
    };
    const Shape& s = kShapes[choice % 4];
    SCANPARAMETER_UNION p;
    std::memset(&p, 0, sizeof p);
    p.Version = TL_RECORD_VERSION;
    p.Size = TL_SCANPARAMETER_SIZE;
    p.BaseRes = 300;
    p.XRes = 200;
    p.YRes = 200;
    p.Width = static_cast<i32>(s.dwPixels * 300 / 200);
    p.Length = static_cast<i32>(s.dwLines * 300 / 200);
    p.PixelNum = static_cast<i32>(s.dwPixels);
    // Bit 2: a page of unknown length, read to the device's end mark.
    p.LineNum = (choice & 4) != 0 ? -1 : static_cast<i32>(s.dwLines);
    p.BytesPerLine = static_cast<i32>((s.dwPixels * s.bBits + 7) / 8);
    p.ScanMode = s.dwMode;
    p.BitsPerPixel = s.bBits;
    p.ScanMethod = s.wMethod;
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static u32 handle = StartDriver();
    if (size == 0) {
        return 0;
    }
    {
        std::lock_guard<std::mutex> guard(gStreamLock);
        gStream = data + 1;
        gLeft = size - 1;
    }
    Scanner().LoadFeeder({emu::CEmuSheet{}, emu::CEmuSheet{}});
    Require(TLStartJob(0, &handle) == 0);
    SCANPARAMETER_UNION p = Page(data[0]);
    Require(TLSetParameter(0, &handle, &p) == 0);
    {
        std::lock_guard<std::mutex> guard(gHostLock);
        gPageEnded = false;
    }
    if (TLStartScan(0, &handle, &Callback, 0) == 0) {
        // A page that never ends is a hang, which the fuzzer's time-out reports.
        std::unique_lock<std::mutex> lock(gHostLock);
        gHostDone.wait(lock, [] { return gPageEnded; });
    }
    TLStopScan(0, &handle, 0);
    TLStopJob(0, &handle);
    return 0;
}
