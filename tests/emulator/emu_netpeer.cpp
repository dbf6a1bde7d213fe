// tl_emu_netpeer: runs the emulated scanner as a network peer of the direct
// link on 127.0.0.1 until it is interrupted (SIGINT or SIGTERM).
//
//   tl_emu_netpeer [--port N] [--vid HEX] [--pid HEX] [--serial TEXT]
//                  [--greeting TEXT] [--device-type N] [--home DIR]
//                  [--sheets N] [--sheet-lines L] [--sheet-pixels P]
//                  [--continuous-block-rest] [--event SHEET:KIND:BYTES]
//                  [--jam SHEET:BYTES] [--stall SHEET:BYTES]
//                  [--disconnect SHEET:BYTES] [--scan-modes HEX]
//
// --port 0 (the default) takes a free port. --greeting replaces the
// identity greeting (for example BUSY or NODEVICE). With --home, the device
// file DIR/Documents/QMR/QMR.json is written for a host run with HOME=DIR;
// without it the file's text is printed. Once listening, the program prints
// "listening 127.0.0.1:<port>" on a line of its own.
//
// --scan-modes replaces the scan-mode bits of the inquiry record (24 bits;
// ffffff also offers the device's JPEG modes).
//
// The device scans (CEmuScanner::ScanningInquiry) and asks the host that
// opens it for the local date and time. Its feeder holds --sheets sheets
// (default 0: an empty feeder), each --sheet-lines lines long and
// --sheet-pixels pixels wide (0, the default: as the window asks). A host
// that sets a window of continuous scanning gets the sheets as one stream;
// with --continuous-block-rest the rest of the block that ends a page
// carries the next page's first bytes instead of zeros.
//
// --event gives sheet SHEET (counted from 1) an event at byte BYTES of its
// front side. KIND is jam, disconnect, stall, multifeed (only seen with
// multi-feed detection on), skew or cancel (the cancel button), or
// multifeed-end or blank, which change how the page ends and take no BYTES
// (SHEET:KIND). --jam, --stall and --disconnect are short for the --event of
// their kind. Events may be given for several sheets; a sheet has the last
// one given for it. On exit the program prints what the host read of each
// sheet.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "CEmuDeviceFile.h"
#include "CEmuNetPeer.h"
#include "CEmuScanner.h"

namespace {

int Usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s [--port N] [--vid HEX] [--pid HEX] [--serial TEXT] [--greeting TEXT]\n"
                 "          [--device-type N] [--home DIR] [--sheets N] [--sheet-lines L]\n"
                 "          [--sheet-pixels P] [--continuous-block-rest]\n"
                 "          [--event SHEET:KIND:BYTES] [--jam SHEET:BYTES] [--stall SHEET:BYTES]\n"
                 "          [--disconnect SHEET:BYTES] [--scan-modes HEX]\n"
                 "KIND: jam, disconnect, stall, multifeed, skew, cancel (at BYTES);\n"
                 "      multifeed-end, blank (at the page's end, SHEET:KIND)\n",
                 program);
    return 2;
}

struct EventKind {
    const char* szName;
    emu::EEmuSheetEvent eKind;
};

constexpr EventKind kEventKinds[] = {
    {"jam", emu::EEmuSheetEvent::Jam},
    {"disconnect", emu::EEmuSheetEvent::Disconnect},
    {"stall", emu::EEmuSheetEvent::Stall},
    {"multifeed", emu::EEmuSheetEvent::MultiFeed},
    {"multifeed-end", emu::EEmuSheetEvent::MultiFeedAtEnd},
    {"skew", emu::EEmuSheetEvent::Skew},
    {"cancel", emu::EEmuSheetEvent::CancelButton},
    {"blank", emu::EEmuSheetEvent::Blank},
};

bool Number(const char* text, int base, unsigned long max, unsigned long* out) {
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, base);
    if (errno != 0 || end == text || *end != '\0' || v > max) {
        return false;
    }
    *out = v;
    return true;
}

// An event of a kind for a sheet (counted from 1) at a byte.
bool MakeEvent(const std::string& sheetText, emu::EEmuSheetEvent kind, const std::string& bytesText,
               unsigned long* sheet, emu::CEmuSheetEvent* event) {
    unsigned long bytes = 0;
    if (!Number(sheetText.c_str(), 10, 0xFFFFFFFF, sheet) || *sheet == 0 ||
        !Number(bytesText.c_str(), 10, 0xFFFFFFFF, &bytes)) {
        return false;
    }
    event->eKind = kind;
    event->dwAfterBytes = static_cast<emu::u32>(bytes);
    return true;
}

// SHEET:BYTES.
bool SheetEvent(const char* text, emu::EEmuSheetEvent kind, unsigned long* sheet,
                emu::CEmuSheetEvent* event) {
    const char* colon = std::strchr(text, ':');
    return colon != nullptr && MakeEvent(std::string(text, colon), kind, colon + 1, sheet, event);
}

// SHEET:KIND:BYTES, or SHEET:KIND for the kinds that change the page's end.
bool KindedSheetEvent(const char* text, unsigned long* sheet, emu::CEmuSheetEvent* event) {
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr) {
        return false;
    }
    const char* second = std::strchr(colon + 1, ':');
    const std::string name = second != nullptr ? std::string(colon + 1, second) : std::string(colon + 1);
    for (const EventKind& k : kEventKinds) {
        const bool atEnd =
            k.eKind == emu::EEmuSheetEvent::MultiFeedAtEnd || k.eKind == emu::EEmuSheetEvent::Blank;
        if (name == k.szName && (second != nullptr || atEnd)) {
            return MakeEvent(std::string(text, colon), k.eKind, second != nullptr ? second + 1 : "0", sheet,
                             event);
        }
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    emu::CEmuIdentity identity = emu::CEmuScanner::DefaultIdentity();
    unsigned long port = 0;
    unsigned long deviceType = 0;
    bool haveDeviceType = false;
    const char* greeting = nullptr;
    const char* home = nullptr;
    unsigned long sheets = 0;
    emu::CEmuSheetSide side;
    std::map<unsigned long, emu::CEmuSheetEvent> events;
    const struct {
        const char* szOption;
        emu::EEmuSheetEvent eKind;
    } kEvents[] = {{"--jam", emu::EEmuSheetEvent::Jam},
                   {"--stall", emu::EEmuSheetEvent::Stall},
                   {"--disconnect", emu::EEmuSheetEvent::Disconnect}};
    bool blockRest = false;
    emu::u32 scanModes = 0; // 0: the scanning inquiry's own
    for (int i = 1; i < argc; ++i) {
        const char* option = argv[i];
        if (std::strcmp(option, "--continuous-block-rest") == 0) {
            blockRest = true;
            continue;
        }
        if (i + 1 >= argc) {
            return Usage(argv[0]);
        }
        const char* value = argv[++i];
        unsigned long v = 0;
        if (std::strcmp(option, "--port") == 0 && Number(value, 10, 0xFFFF, &port)) {
        } else if (std::strcmp(option, "--vid") == 0 && Number(value, 16, 0xFFFF, &v)) {
            identity.wVendorId = static_cast<emu::u16>(v);
        } else if (std::strcmp(option, "--pid") == 0 && Number(value, 16, 0xFFFF, &v)) {
            identity.wProductId = static_cast<emu::u16>(v);
        } else if (std::strcmp(option, "--serial") == 0) {
            identity.szSerial = value;
        } else if (std::strcmp(option, "--greeting") == 0) {
            greeting = value;
        } else if (std::strcmp(option, "--device-type") == 0 && Number(value, 10, 0xFF, &deviceType)) {
            haveDeviceType = true;
        } else if (std::strcmp(option, "--home") == 0) {
            home = value;
        } else if (std::strcmp(option, "--sheets") == 0 && Number(value, 10, 100000, &sheets)) {
        } else if (std::strcmp(option, "--sheet-lines") == 0 && Number(value, 10, 0xFFFFFFFF, &v)) {
            side.dwLines = static_cast<emu::u32>(v);
        } else if (std::strcmp(option, "--sheet-pixels") == 0 && Number(value, 10, 0xFFFFFFFF, &v)) {
            side.dwPixels = static_cast<emu::u32>(v);
        } else if (std::strcmp(option, "--scan-modes") == 0 && Number(value, 16, 0xFFFFFF, &v)) {
            scanModes = static_cast<emu::u32>(v);
        } else if (std::strcmp(option, "--event") == 0) {
            emu::CEmuSheetEvent event;
            if (!KindedSheetEvent(value, &v, &event)) {
                return Usage(argv[0]);
            }
            events[v] = event;
        } else {
            bool known = false;
            for (const auto& e : kEvents) {
                emu::CEmuSheetEvent event;
                if (std::strcmp(option, e.szOption) == 0 && SheetEvent(value, e.eKind, &v, &event)) {
                    events[v] = event;
                    known = true;
                }
            }
            if (!known) {
                return Usage(argv[0]);
            }
        }
    }

    // The signals are taken by sigwait below, on this thread only.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    emu::CEmuScanner scanner(identity);
    scanner.Update([&](emu::CEmuState& s) {
        emu::CEmuInquiryBuilder b = emu::CEmuScanner::ScanningInquiryBuilder(identity);
        if (scanModes != 0) {
            b.ScanModes(scanModes);
        }
        s.inquiry = b.Build();
        s.blContinuousBlockRest = blockRest;
    });
    std::vector<emu::CEmuSheet> script(sheets);
    for (emu::CEmuSheet& sheet : script) {
        sheet.front = side;
        sheet.rear = side;
    }
    for (const auto& [number, event] : events) {
        if (number > script.size()) {
            std::fprintf(stderr, "an event for sheet %lu of %lu\n", number, sheets);
            return 2;
        }
        script[number - 1].event = event;
    }
    scanner.LoadFeeder(std::move(script));
    emu::CEmuNetPeer peer(scanner);
    if (greeting != nullptr) {
        peer.GreetWith(greeting);
    }
    if (!peer.Start(static_cast<emu::u16>(port))) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%lu\n", port);
        return 1;
    }
    emu::CEmuDeviceFile file = peer.DeviceFile();
    if (haveDeviceType) {
        file.iDeviceType = static_cast<int>(deviceType);
    }
    if (home != nullptr) {
        if (!emu::WriteDeviceFile(home, file.Json())) {
            std::fprintf(stderr, "cannot write %s\n", emu::DeviceFilePath(home).c_str());
            return 1;
        }
        std::printf("device file %s\n", emu::DeviceFilePath(home).c_str());
    } else {
        std::fputs(file.Json().c_str(), stdout);
    }
    std::printf("listening 127.0.0.1:%u\n", peer.Port());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stop, &signal);
    peer.Stop();
    for (const std::string& e : peer.Errors()) {
        std::fprintf(stderr, "link error: %s\n", e.c_str());
    }
    for (const std::string& e : scanner.ProtocolErrors()) {
        std::fprintf(stderr, "protocol error: %s\n", e.c_str());
    }
    const std::vector<emu::CEmuSheetReads> reads = scanner.State().sheetReads;
    for (std::size_t i = 0; i < reads.size(); ++i) {
        std::printf("sheet %zu: %u blocks, %llu bytes%s\n", i + 1, reads[i].dwBlocks,
                    static_cast<unsigned long long>(reads[i].qwBytes),
                    reads[i].blPageEnded ? ", page ended" : "");
    }
    return 0;
}
