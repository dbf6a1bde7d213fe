// Helpers of the tests that scan from the emulated scanner through the
// exported functions: a host that collects what its data callback gets, the
// scan parameters of a small page, and the fixtures that start the driver
// with the emulated scanner behind its network peer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <functional>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "device/DriverFixtures.h"
#include "emulator/CEmuFeeder.h"
#include "emulator/CEmuInquiryBuilder.h"
#include "emulator/EmuPattern.h"
#include "tlapi.h"

namespace scantest {

// One call of the host's data callback.
struct CallbackRecord {
    std::vector<u8> data;
    u32 dwSize = 0;
    long lLines = 0;
    long lPixels = 0;
    std::vector<i64> codes; // the status list's filled entries
};

// What one host page received.
struct ReceivedPage {
    std::vector<u8> bytes;
    std::vector<CallbackRecord> calls;
    bool HasCode(i64 code) const {
        for (const CallbackRecord& c : calls) {
            for (i64 k : c.codes) {
                if (k == code) {
                    return true;
                }
            }
        }
        return false;
    }
};

// A host: its data callback collects the page's blocks; a test waits for
// the page's end (an end of page, or a status in the list) before it calls
// TLStopScan, as a host does. The callback's answer is settable.
class CHost {
public:
    static constexpr u32 kContext = 0x5CA7;

    CHost() { Current() = this; }
    ~CHost() { Current() = nullptr; }
    CHost(const CHost&) = delete;
    CHost& operator=(const CHost&) = delete;

    static long Callback(uint32_t ctx, uint32_t* /*phDevice*/, void* data, uint32_t size, long lines,
                         long pixels, STATUSLIST* list) {
        CHost* host = Current();
        if (host == nullptr || ctx != kContext) {
            return 2;
        }
        return host->Take(data, size, lines, pixels, list);
    }

    void StartPage() {
        std::lock_guard<std::mutex> lock(mutex);
        pages.emplace_back();
        blPageDone = false;
    }
    // Drops the pages received so far (a long run keeps only what it checks).
    void ForgetPages() {
        std::lock_guard<std::mutex> lock(mutex);
        pages.clear();
    }
    // Waits until the page has ended or failed; false after the time-out.
    bool WaitPageEnd(std::chrono::seconds timeout = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(mutex);
        return done.wait_for(lock, timeout, [this] { return blPageDone; });
    }
    std::vector<ReceivedPage> Pages() {
        std::lock_guard<std::mutex> lock(mutex);
        return pages;
    }
    void SetAnswer(long answer) { lAnswer = answer; }
    // A code that may be a message ends the page when it comes: the test
    // knows the page ends with it as its status.
    void ExpectStatus(i64 code) {
        std::lock_guard<std::mutex> lock(mutex);
        lStatusCode = code;
    }
    // Runs on the delivery thread at each call, after the call is recorded;
    // its result is the callback's answer.
    void SetHook(std::function<long(u32 call)> hook) {
        std::lock_guard<std::mutex> lock(mutex);
        onCall = std::move(hook);
    }

private:
    static CHost*& Current() {
        static CHost* host = nullptr;
        return host;
    }

    long Take(void* data, uint32_t size, long lines, long pixels, STATUSLIST* list) {
        std::lock_guard<std::mutex> lock(mutex);
        if (pages.empty()) {
            pages.emplace_back();
        }
        CallbackRecord r;
        r.dwSize = size;
        r.lLines = lines;
        r.lPixels = pixels;
        if (data != nullptr && size != 0 && size != 0xFFFFFFFFu) {
            const u8* p = static_cast<const u8*>(data);
            r.data.assign(p, p + size);
            pages.back().bytes.insert(pages.back().bytes.end(), p, p + size);
        }
        bool ended = false;
        const bool withData = r.dwSize != 0 && r.dwSize != 0xFFFFFFFFu;
        for (i64 code : list->StatusCode) {
            if (code != 0) {
                r.codes.push_back(code);
                // An end of page, feed or scan, or a status, ends the page
                // for the host. The codes that may also be messages ride
                // along with the page's data; alone they are its status.
                const bool mayBeMessage =
                    code == TL_STATUS_MULTIFEED || code == TL_STATUS_BLANK_PAGE || code == TL_STATUS_SKEW;
                ended = ended || !mayBeMessage || !withData || code == lStatusCode;
            }
        }
        pages.back().calls.push_back(std::move(r));
        ++dwCalls;
        std::function<long(u32)> hook = onCall;
        const u32 call = dwCalls;
        long answer = lAnswer;
        if (hook) {
            mutex.unlock();
            answer = hook(call);
            mutex.lock();
        }
        if (ended || answer != 0) {
            blPageDone = true;
            done.notify_all();
        }
        return answer;
    }

    std::mutex mutex;
    std::condition_variable done;
    std::vector<ReceivedPage> pages;
    bool blPageDone = false;
    long lAnswer = 0;
    i64 lStatusCode = 0;
    u32 dwCalls = 0;
    std::function<long(u32)> onCall;
};

// The host's parameters of a page of pixels x lines at dpi, from the
// feeder's front side.
inline SCANPARAMETER_UNION PageParameters(u32 mode, u8 bits, u32 pixels, u32 lines, u16 dpi = 200) {
    SCANPARAMETER_UNION p;
    std::memset(&p, 0, sizeof p);
    p.Version = TL_RECORD_VERSION;
    p.Size = TL_SCANPARAMETER_SIZE;
    p.BaseRes = 300;
    p.XRes = dpi;
    p.YRes = dpi;
    p.Width = static_cast<i32>(pixels * 300u / dpi);
    p.Length = static_cast<i32>(lines * 300u / dpi);
    p.PixelNum = static_cast<i32>(pixels);
    p.LineNum = static_cast<i32>(lines);
    p.BytesPerLine = static_cast<i32>((pixels * bits + 7) / 8);
    p.ScanMode = mode;
    p.BitsPerPixel = bits;
    p.ScanMethod = TL_METHOD_FEEDER_FRONT;
    return p;
}

// The image type of the window the device gets for a host mode.
inline u32 ImageTypeOf(u32 mode, u8 bits) {
    if (mode == TL_COLOUR_COLOUR) {
        return bits == 48 ? emu::kImageColour48 : emu::kImageColour24;
    }
    if (mode == TL_COLOUR_GREY) {
        return bits == 16 ? emu::kImageGrey16 : emu::kImageGrey8;
    }
    return emu::kImageLineArt;
}

// The pattern page the feeder's sheet delivers for the parameters.
inline std::vector<u8> ExpectedPage(const SCANPARAMETER_UNION& p, u32 sheet, u32 lines) {
    return emu::PatternPage(ImageTypeOf(p.ScanMode, p.BitsPerPixel), sheet, 0, static_cast<u32>(p.PixelNum),
                            static_cast<u32>(p.PixelNum), lines);
}

// Entries of a folder of /proc/self (threads in "task", descriptors in "fd").
inline int ProcEntries(const char* folder) {
    int n = 0;
    DIR* dir = opendir(folder);
    if (dir == nullptr) {
        return -1;
    }
    while (dirent* e = readdir(dir)) {
        n += e->d_name[0] != '.' ? 1 : 0;
    }
    closedir(dir);
    return n;
}
inline int ThreadCount() {
    return ProcEntries("/proc/self/task");
}
inline int DescriptorCount() {
    return ProcEntries("/proc/self/fd") - 1; // the folder's own descriptor
}

// The driver started over the emulated scanner behind its network peer,
// which scans as its feeder script says.
class ScanOverNetwork : public devtest::NetworkDriverTest {
protected:
    void SetUp() override {
        NetworkDriverTest::SetUp();
        scanner.Update([](emu::CEmuState& s) { s.inquiry = emu::CEmuScanner::ScanningInquiry(s.identity); });
    }
    void TearDown() override {
        if (hDevice != 0) {
            TLStopJob(0, &hDevice);
        }
        NetworkDriverTest::TearDown();
    }

    // Starts the driver with sheets in the feeder and opens the device.
    void Open(std::vector<emu::CEmuSheet> sheets) {
        scanner.LoadFeeder(std::move(sheets));
        StartDriver();
        ASSERT_EQ(TLInitializeDevice(0, nullptr, &hDevice), 0);
    }

    // Starts one page and waits for its end; the page's TLStartScan result.
    long ScanPage(u32 blockSize = 0) {
        host.StartPage();
        const long rc = TLStartScan(CHost::kContext, &hDevice, &CHost::Callback, blockSize);
        if (rc == 0) {
            EXPECT_TRUE(host.WaitPageEnd()) << "the page did not end";
        }
        return rc;
    }

    static std::vector<u8> Expected(const SCANPARAMETER_UNION& p, u32 sheet, u32 lines) {
        return ExpectedPage(p, sheet, lines);
    }

    u32 hDevice = 0;
    CHost host;
};

// The driver over the emulated scanner on the in-process link, with the
// scanning inquiry record a test may change before it opens the device.
class ScanInProcess : public devtest::InProcessDriverTest {
protected:
    void Open(emu::CEmuInquiryBuilder inquiry) {
        scanner.Update([&](emu::CEmuState& s) { s.inquiry = inquiry.Build(); });
        ASSERT_EQ(TLInitializeDriver(0x1234), 0);
        ASSERT_EQ(TLInitializeDevice(0, nullptr, &hDevice), 0);
    }
    emu::CEmuInquiryBuilder Scanning() const {
        return emu::CEmuScanner::ScanningInquiryBuilder(scanner.State().identity);
    }
    // One job of one page, which must succeed.
    void ScanOnePage(const SCANPARAMETER_UNION& p) {
        ASSERT_EQ(TLStartJob(0, &hDevice), 0);
        SCANPARAMETER_UNION copy = p;
        ASSERT_EQ(TLSetParameter(0, &hDevice, &copy), 0);
        host.StartPage();
        ASSERT_EQ(TLStartScan(CHost::kContext, &hDevice, &CHost::Callback, 0), 0);
        ASSERT_TRUE(host.WaitPageEnd());
        EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0);
        EXPECT_EQ(TLStopJob(0, &hDevice), 0);
    }

    u32 hDevice = 0;
    CHost host;
};

} // namespace scantest
