/*
 * Renders the description of a network scanner as JSON and stores it at a fixed path below a home
 * folder. CEmuTempHome supplies a throwaway folder for it and redirects HOME, so it must be
 * constructed before the code that looks up HOME runs.
 */
#include "CEmuDeviceFile.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace emu {

namespace {

// A JSON string with its quotes; the device's texts need no more escaping
// than quotes and backslashes.
std::string Quoted(const std::string& text) {
    std::string q = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            q += '\\';
        }
        q += c;
    }
    return q + "\"";
}

std::string Hex16(u16 value) {
    // "0x", four digits and the terminator take 7 bytes.
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

} // namespace

std::string CEmuDeviceFile::Json() const {
    std::string j = "{\n";
    j += "  \"VendorName\": " + Quoted(szVendorName) + ",\n";
    j += "  \"ProductName\": " + Quoted(szProductName) + ",\n";
    j += "  \"SerialNo\": " + Quoted(szSerialNo) + ",\n";
    j += "  \"VID\": " + Quoted(Hex16(wVendorId)) + ",\n";
    j += "  \"PID\": " + Quoted(Hex16(wProductId)) + ",\n";
    j += "  \"IpAddr\": " + Quoted(szIpAddr) + ",\n";
    // No comma here: the optional member below brings its own, as JSON allows none after the last
    // member.
    j += "  \"ScSiPort\": " + Quoted(std::to_string(wPort));
    if (iDeviceType) {
        j += ",\n  \"DeviceType\": " + Quoted(std::to_string(*iDeviceType));
    }
    return j + "\n}\n";
}

std::string DeviceFilePath(const std::string& home) {
    return home + "/Documents/QMR/QMR.json";
}

bool WriteDeviceFile(const std::string& home, const std::string& text) {
    std::error_code ec;
    std::filesystem::create_directories(home + "/Documents/QMR", ec);
    if (ec) {
        return false;
    }
    std::ofstream out(DeviceFilePath(home), std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing pushes buffered bytes out, so a failed write shows in the result; a failed open
    // does too.
    return static_cast<bool>(out.flush());
}

CEmuTempHome::CEmuTempHome() {
    char pattern[] = "/tmp/tl-home-XXXXXX";
    // mkdtemp fills in the X's in place, so the pattern must be a writable array.
    if (const char* made = mkdtemp(pattern)) {
        szPath = made;
    }
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("HOME")) {
        szOldHome = old;
    }
    if (!szPath.empty()) {
        setenv("HOME", szPath.c_str(), 1);
    }
}

CEmuTempHome::~CEmuTempHome() {
    if (szOldHome) {
        setenv("HOME", szOldHome->c_str(), 1);
    } else {
        unsetenv("HOME");
    }
    if (!szPath.empty()) {
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(szPath, ec);
    }
}

} // namespace emu
