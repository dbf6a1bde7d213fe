// tl_emu_netpeer: runs the emulated scanner as a network peer of the direct
// link on 127.0.0.1 until it is interrupted (SIGINT or SIGTERM).
//
//   tl_emu_netpeer [--port N] [--vid HEX] [--pid HEX] [--serial TEXT]
//                  [--greeting TEXT] [--device-type N] [--home DIR]
//
// --port 0 (the default) takes a free port. --greeting replaces the
// identity greeting (for example BUSY or NODEVICE). With --home, the device
// file DIR/Documents/QMR/QMR.json is written for a host run with HOME=DIR;
// without it the file's text is printed. Once listening, the program prints
// "listening 127.0.0.1:<port>" on a line of its own. The device asks the
// host that opens it for the local date and time.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CEmuDeviceFile.h"
#include "CEmuInquiryBuilder.h"
#include "CEmuNetPeer.h"
#include "CEmuScanner.h"

namespace {

int Usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s [--port N] [--vid HEX] [--pid HEX] [--serial TEXT] [--greeting TEXT]\n"
                 "          [--device-type N] [--home DIR]\n",
                 program);
    return 2;
}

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

} // namespace

int main(int argc, char** argv) {
    emu::CEmuIdentity identity = emu::CEmuScanner::DefaultIdentity();
    unsigned long port = 0;
    unsigned long deviceType = 0;
    bool haveDeviceType = false;
    const char* greeting = nullptr;
    const char* home = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char* option = argv[i];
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
        } else {
            return Usage(argv[0]);
        }
    }

    // The signals are taken by sigwait below, on this thread only.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    emu::CEmuScanner scanner(identity);
    // The stand-alone device asks for the local date and time when a host
    // opens it, and reports its resolutions.
    scanner.Update([&](emu::CEmuState& s) {
        s.inquiry = emu::CEmuInquiryBuilder()
                        .Texts(identity.szVendor, identity.szProduct, identity.szFirmware)
                        .BaseResolution(1200)
                        .Resolutions(600, 600, 600, 50)
                        .Capability(125, 0x04)
                        .Build();
    });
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
    return 0;
}
