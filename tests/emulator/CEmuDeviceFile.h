// The network device description file that points a host at an emulated
// scanner: "$HOME/Documents/QMR/QMR.json", written the way a user writes it,
// and a temporary HOME folder to hold it for the length of a test.
#pragma once

#include <optional>
#include <string>

#include "EmuBytes.h"

namespace emu {

struct CEmuDeviceFile {
    std::string szVendorName;
    std::string szProductName;
    std::string szSerialNo;
    u16 wVendorId = 0;
    u16 wProductId = 0;
    std::string szIpAddr = "127.0.0.1";
    u16 wPort = 0;
    std::optional<int> iDeviceType; // "DeviceType", left out when unset

    // The file's text: one member per line, ids as "0x%04x" texts, the
    // port and the device type as decimal texts.
    std::string Json() const;
};

// home + "/Documents/QMR/QMR.json".
std::string DeviceFilePath(const std::string& home);
// Writes text as the device file under home, creating its folders; false
// when it cannot be written.
bool WriteDeviceFile(const std::string& home, const std::string& text);

// A new folder under /tmp that HOME points to while the object lives; the
// earlier HOME (or its absence) is put back and the folder removed at the
// end. Not for concurrent use: HOME belongs to the whole process.
class CEmuTempHome {
public:
    CEmuTempHome();
    ~CEmuTempHome();
    CEmuTempHome(const CEmuTempHome&) = delete;
    CEmuTempHome& operator=(const CEmuTempHome&) = delete;

    const std::string& Path() const { return szPath; }
    bool Write(const CEmuDeviceFile& file) const { return WriteDeviceFile(szPath, file.Json()); }
    bool Write(const std::string& text) const { return WriteDeviceFile(szPath, text); }

private:
    std::string szPath;
    std::optional<std::string> szOldHome;
};

} // namespace emu
