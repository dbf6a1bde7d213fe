// The network device description file as the listing reads it, and the walk
// of a configuration descriptor for the scanner's endpoints. Neither needs a
// connection.
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "QMIOLinux_DirectLink.h"
#include "emulator/CEmuDescriptors.h"
#include "io/DirectLinkSupport.h"
#include "io/IoFixture.h"

namespace {

using Members = std::map<std::string, std::string>;

// The members of a complete file, as a user writes them.
Members FullFile() {
    // Each value carries its own JSON quotes because Text adds none. That lets a case put a bare
    // number in place of a quoted one. DeviceType is absent, so cases that need it add it through
    // With.
    return {{"VendorName", "\"TLDRV\""},   {"ProductName", "\"Net Scanner\""}, {"SerialNo", "\"SN01\""},
            {"VID", "\"0x04a5\""},         {"PID", "\"0x001b\""},              {"IpAddr", "\"127.0.0.1\""},
            {"ScSiPort", "\"5000\""}};
}

// One member per line; the values are written as given (quoted or not).
std::string Text(const Members& m) {
    std::string t = "{\n";
    // The map iterates in key order, so the file starts with IpAddr, not VendorName. The last
    // member gets no comma, which keeps the text valid JSON whichever member With added or Without
    // removed.
    for (auto it = m.begin(); it != m.end(); ++it) {
        t += "  \"" + it->first + "\": " + it->second + (std::next(it) == m.end() ? "\n" : ",\n");
    }
    return t + "}\n";
}

// The map is taken by value, so the change stays in the copy that is returned and calls can be
// nested. Indexing replaces a member that exists and adds one that doesn't.
Members With(Members m, const std::string& key, const std::string& value) {
    m[key] = value;
    return m;
}

Members Without(Members m, const std::string& key) {
    m.erase(key);
    return m;
}

// Nothing is escaped: a quote or backslash in the text would go into the file as it is.
std::string Quoted(const std::string& s) {
    return "\"" + s + "\"";
}

// Failing cases leave out the four numbers at the end, since the test returns before it compares
// them.
struct FileCase {
    const char* szWhat;
    // An empty string is not the same as none: it writes a file of no bytes, and the two cases
    // expect different log lines.
    std::optional<std::string> text; // none: no file
    bool blOk;
    // Null means the log isn't checked, not that it must be empty.
    const char* szLine; // a log line the case must write; null for none
    u16 wVID = 0;
    u16 wPID = 0;
    u16 wPort = 0;
    u32 dwMaxTransferSize = 0;
};

// Cases print as their description.
void PrintTo(const FileCase& c, std::ostream* os) {
    *os << c.szWhat;
}

// Expected numbers follow from width and base. Port 70000 keeps 70000 - 65536 = 4464, vendor id
// 0x104a5 keeps 0x04A5, and device type 257 keeps 257 - 256 = 1. An unquoted 4660 is still read as
// hexadecimal digits, giving 0x4660. Type 1 selects transfers of 65536 bytes; no type, an empty
// one or 2 gives 131072. Error index 15 is the zero-based position of the closing brace where a
// value should stand. Text limits are tested on both sides for the vendor name (63 and 64) and the
// serial (127 and 128).
const FileCase kFiles[] = {
    {"no device type", Text(FullFile()), true, nullptr, 0x04A5, 0x001B, 5000, 131072},
    {"device type 1", Text(With(FullFile(), "DeviceType", "\"1\"")), true, nullptr, 0x04A5, 0x001B, 5000, 65536},
    {"device type 257 is 1 in 8 bits", Text(With(FullFile(), "DeviceType", "\"257\"")), true, nullptr, 0x04A5,
     0x001B, 5000, 65536},
    {"device type 2", Text(With(FullFile(), "DeviceType", "\"2\"")), true, nullptr, 0x04A5, 0x001B, 5000, 131072},
    {"empty device type", Text(With(FullFile(), "DeviceType", "\"\"")), true, nullptr, 0x04A5, 0x001B, 5000,
     131072},
    {"device type as a number", Text(With(FullFile(), "DeviceType", "1")), true, nullptr, 0x04A5, 0x001B, 5000,
     65536},
    {"vendor id without 0x", Text(With(FullFile(), "VID", "\"4A5\"")), true, nullptr, 0x04A5, 0x001B, 5000,
     131072},
    {"vendor id as a number is read as hexadecimal", Text(With(FullFile(), "VID", "4660")), true, nullptr, 0x4660,
     0x001B, 5000, 131072},
    {"vendor id beyond 16 bits keeps the low 16", Text(With(FullFile(), "VID", "\"0x104a5\"")), true, nullptr,
     0x04A5, 0x001B, 5000, 131072},
    {"digits end at the first other character", Text(With(FullFile(), "ScSiPort", "\"5001abc\"")), true, nullptr,
     0x04A5, 0x001B, 5001, 131072},
    {"port beyond 16 bits keeps the low 16", Text(With(FullFile(), "ScSiPort", "\"70000\"")), true, nullptr,
     0x04A5, 0x001B, 4464, 131072},
    {"a text without digits is 0", Text(With(FullFile(), "PID", "\"zz\"")), true, nullptr, 0x04A5, 0, 5000,
     131072},
    {"single quotes and bare names", "{VendorName:'TLDRV',ProductName:'Net Scanner',SerialNo:'SN01',VID:'4a5',"
                                     "PID:'1b',IpAddr:'127.0.0.1',ScSiPort:'5000'}",
     true, nullptr, 0x04A5, 0x001B, 5000, 131072},
    {"empty serial", Text(With(FullFile(), "SerialNo", "\"\"")), false, " jsonParser Error Get - SerialNo"},
    {"no vendor name", Text(Without(FullFile(), "VendorName")), false, " jsonParser Error Get - VendorName"},
    {"no product name", Text(Without(FullFile(), "ProductName")), false, " jsonParser Error Get - ProductName"},
    {"no serial", Text(Without(FullFile(), "SerialNo")), false, " jsonParser Error Get - SerialNo"},
    {"no vendor id", Text(Without(FullFile(), "VID")), false, " jsonParser Error Get - VID"},
    {"no product id", Text(Without(FullFile(), "PID")), false, " jsonParser Error Get - PID"},
    {"no address", Text(Without(FullFile(), "IpAddr")), false, " jsonParser Error Get - IpAddr"},
    {"no port", Text(Without(FullFile(), "ScSiPort")), false, " jsonParser Error Get - ScSiPort"},
    {"not JSON", std::string("{\"VendorName\": }"), false, " jsonParser Load fail , error index = 15"},
    {"empty file", std::string(), false, " the device file is empty"},
    {"no file", std::nullopt, false, " no device file: No such file or directory"},
    {"vendor name of 63 characters", Text(With(FullFile(), "VendorName", Quoted(std::string(63, 'v')))), true,
     nullptr, 0x04A5, 0x001B, 5000, 131072},
    {"vendor name of 64 characters", Text(With(FullFile(), "VendorName", Quoted(std::string(64, 'v')))), false,
     " device file value too long - VendorName (64 characters, at most 63)"},
    {"product name of 64 characters", Text(With(FullFile(), "ProductName", Quoted(std::string(64, 'p')))), false,
     " device file value too long - ProductName (64 characters, at most 63)"},
    {"serial of 127 characters", Text(With(FullFile(), "SerialNo", Quoted(std::string(127, 's')))), true, nullptr,
     0x04A5, 0x001B, 5000, 131072},
    {"serial of 128 characters", Text(With(FullFile(), "SerialNo", Quoted(std::string(128, 's')))), false,
     " device file value too long - SerialNo (128 characters, at most 127)"},
    {"address of 16 characters", Text(With(FullFile(), "IpAddr", "\"127.000.000.001 \"")), false,
     " device file value too long - IpAddr (16 characters, at most 15)"},
};

class DirectLinkDeviceFile : public ::testing::TestWithParam<FileCase> {
protected:
    // GoogleTest builds a new fixture for each case, so a case without text starts with a home
    // into which it has written nothing.
    emu::CEmuTempHome home;
    LogCapture log;
};

TEST_P(DirectLinkDeviceFile, IsReadAsTheTableSays) {
    const FileCase& c = GetParam();
    // This asks whether a text is present, not whether it has characters, so the empty file is
    // still written.
    if (c.text) {
        ASSERT_TRUE(home.Write(*c.text));
    }
    TlDrvDeviceInformation info;
    // Fields the reader doesn't set stay zero, which gives the comparisons below a defined value
    // to meet.
    std::memset(&info, 0, sizeof info);
    // The captured log is printed on a mismatch, since the reader's return value alone doesn't
    // tell which member stopped it.
    ASSERT_EQ(QMReadDeviceFile(&info), c.blOk) << Joined(log.Lines());
    if (c.szLine != nullptr) {
        EXPECT_TRUE(log.Has(c.szLine)) << Joined(log.Lines());
    }
    if (!c.blOk) {
        return;
    }
    EXPECT_EQ(info.dwInterfaceKind, static_cast<u32>(kTlInterfaceVirtual));
    EXPECT_EQ(info.wVID, c.wVID);
    EXPECT_EQ(info.wPID, c.wPID);
    EXPECT_EQ(info.wLinkPort, c.wPort);
    EXPECT_EQ(info.dwMaxTransferSize, c.dwMaxTransferSize);
    // The address is fixed here rather than in the table because the only case that changes it is
    // one that must fail.
    EXPECT_STREQ(info.szLinkAddress, "127.0.0.1");
    EXPECT_EQ(info.szDeviceName[0], '\0');
}

INSTANTIATE_TEST_SUITE_P(Cases, DirectLinkDeviceFile, ::testing::ValuesIn(kFiles),
                         [](const auto& info) { return CaseName(info.param.szWhat); });

TEST(DirectLinkDeviceFileTexts, TextsGoToTheirFieldsWithLineFeedsRemoved) {
    emu::CEmuTempHome home;
    // A line feed inside a quoted value is removed with all the others.
    ASSERT_TRUE(home.Write(Text(With(With(FullFile(), "SerialNo", "\"SN\n01\""), "VendorName",
                                     Quoted(std::string(63, 'v'))))));
    TlDrvDeviceInformation info;
    std::memset(&info, 0, sizeof info);
    ASSERT_TRUE(QMReadDeviceFile(&info));
    // The full 63 characters must come back, which shows that the longest accepted name is not
    // cut.
    EXPECT_EQ(std::string(info.szVendorName), std::string(63, 'v'));
    EXPECT_STREQ(info.szModelName, "Net Scanner");
    EXPECT_STREQ(info.szSerialNumber, "SN01");
    EXPECT_STREQ(info.szDeviceSerial, "");
}

TEST(DirectLinkDeviceFileTexts, WithoutHomeThereIsNoFile) {
    emu::CEmuTempHome home;
    // A valid file is written before HOME is removed, so the failure can come only from the
    // missing variable.
    ASSERT_TRUE(home.Write(Text(FullFile())));
    LogCapture log;
    unsetenv("HOME");
    TlDrvDeviceInformation info;
    std::memset(&info, 0, sizeof info);
    EXPECT_FALSE(QMReadDeviceFile(&info));
    EXPECT_TRUE(log.Has(" can't find HOME path !!"));
}

// A HOME folder whose device file path has the given length.
std::string HomeForPathLength(const std::string& base, std::size_t length) {
    // The tail is 23 characters and the added slash is one more. With a base of 20 characters and
    // a length of 255, the filler is 255 - 23 - 20 - 1 = 211. The length must be at least the base
    // plus 24, or the unsigned subtraction wraps round to a huge count.
    const std::size_t tail = std::strlen("/Documents/QMR/QMR.json");
    return base + "/" + std::string(length - tail - base.size() - 1, 'h');
}

TEST(DirectLinkDeviceFileTexts, APathOf255CharactersIsReadAndALongerOneRefused) {
    emu::CEmuTempHome base;
    LogCapture log;
    for (std::size_t length : {255u, 256u}) {
        SCOPED_TRACE(length);
        std::string home = HomeForPathLength(base.Path(), length);
        // Checks the helper's tail against the path the emulator really uses; if they differed,
        // the limit would be tested at the wrong length.
        ASSERT_EQ(emu::DeviceFilePath(home).size(), length);
        // The file exists at both lengths, so a refusal at 256 isn't due to a missing file.
        ASSERT_TRUE(emu::WriteDeviceFile(home, Text(FullFile())));
        setenv("HOME", home.c_str(), 1);
        TlDrvDeviceInformation info;
        std::memset(&info, 0, sizeof info);
        // Discards earlier lines, so the check below sees only what this length logged.
        log.Take();
        EXPECT_EQ(QMReadDeviceFile(&info), length == 255);
        bool refused = LogCapture::Has(log.Take(), " json file path too long (256 characters, at most 255)");
        EXPECT_EQ(refused, length == 256);
    }
}

// ---- the configuration walk ----

using emu::Bytes;
using emu::CEmuDescriptorSet;

Bytes Config(const CEmuDescriptorSet& d) {
    return d.ConfigurationDescriptor();
}

// Must stay above kWalks, whose initialisers use it: objects in one source file are initialised in
// order of definition.
const emu::CEmuIdentity kId = emu::CEmuScanner::DefaultIdentity();

// A configuration of interfaces given as raw bytes after a header that
// claims count interfaces.
Bytes RawConfig(u8 count, const Bytes& body) {
    // Bytes 2 and 3 hold the total length, low byte first, and can be filled in only after the
    // body is appended. One interface with four endpoints gives 9 + 9 + 4 * 7 = 46. The interface
    // count is written as given, so it may disagree with the body.
    Bytes b = {9, 2, 0, 0, count, 1, 0, 0xC0, 50};
    b.insert(b.end(), body.begin(), body.end());
    b[2] = static_cast<u8>(b.size());
    b[3] = static_cast<u8>(b.size() >> 8);
    return b;
}

// The endpoint count is only a claim; the caller appends as many endpoints as the case needs.
// Class 7 is the printer class, 0xFF vendor specific.
Bytes Interface(u8 cls, u8 endpoints) {
    return {9, 4, 0, 0, endpoints, cls, 0, 0, 0};
}

// Bit 7 of the address marks an in endpoint and the low four bits are its number. The low two bits
// of the attributes give the kind: 0 control, 1 isochronous, 2 bulk, 3 interrupt.
Bytes Endpoint(u8 address, u8 attributes) {
    return {7, 5, address, attributes, 0, 2, 0};
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) {
        b.insert(b.end(), p.begin(), p.end());
    }
    return b;
}

struct WalkCase {
    const char* szWhat;
    Bytes configuration;
    // The expected values are endpoint numbers without the direction bit, so 0x81 is expected as
    // 1; 0 means none was found.
    u8 bIn;
    u8 bOut;
    u8 bInterrupt;
};

// Cases print as their description.
void PrintTo(const WalkCase& c, std::ostream* os) {
    *os << c.szWhat;
}

// In the case where a later endpoint wins, 0x81 is replaced by 0x84 and 0x02 by 0x05, hence 4 and
// 5. A second usable interface adds nothing, even when the first has no bulk-out. Claims are
// bounded by the bytes present: nine claimed endpoints with one present still give that one, while
// an endpoint of 4 bytes out of 7 counts as none. A printer claiming 200 endpoints hides the
// interface behind it.
const WalkCase kWalks[] = {
    {"the scanner's tables", Config(CEmuDescriptorSet::ForIdentity(kId)), 1, 2, 3},
    {"printer interface first", Config(CEmuDescriptorSet::PrinterInterfaceFirst(kId)), 1, 2, 3},
    {"only a printer interface", Config(CEmuDescriptorSet::PrinterInterfaceOnly(kId)), 0, 0, 0},
    {"no interrupt endpoint", Config(CEmuDescriptorSet::WithoutInterruptEndpoint(kId)), 1, 2, 0},
    {"any class but the printer's is used", Config(CEmuDescriptorSet::MassStorageOnly(kId)), 1, 2, 3},
    {"a later endpoint of a kind wins",
     RawConfig(1, Cat({Interface(0xFF, 4), Endpoint(0x81, 2), Endpoint(0x02, 2), Endpoint(0x84, 2),
                       Endpoint(0x05, 2)})),
     4, 5, 0},
    {"interrupt out, control and isochronous endpoints are ignored",
     RawConfig(1, Cat({Interface(0xFF, 3), Endpoint(0x03, 3), Endpoint(0x86, 1), Endpoint(0x87, 0)})), 0, 0, 0},
    {"only the first usable interface counts",
     RawConfig(2, Cat({Interface(0xFF, 1), Endpoint(0x81, 2), Interface(0xFF, 1), Endpoint(0x02, 2)})), 1, 0, 0},
    {"more interfaces claimed than present", RawConfig(5, Cat({Interface(7, 0)})), 0, 0, 0},
    {"more endpoints claimed than present", RawConfig(1, Cat({Interface(0xFF, 9), Endpoint(0x81, 2)})), 1, 0, 0},
    {"an endpoint cut short", RawConfig(1, Cat({Interface(0xFF, 1), Bytes{7, 5, 0x81, 2}})), 0, 0, 0},
    {"a printer claiming endpoints beyond the end",
     RawConfig(2, Cat({Interface(7, 200), Interface(0xFF, 1), Endpoint(0x81, 2)})), 0, 0, 0},
    {"an interface cut short", RawConfig(1, Bytes{9, 4, 0, 0, 1, 0xFF}), 0, 0, 0},
    {"the header alone", RawConfig(1, {}), 0, 0, 0},
    {"shorter than its header", Bytes{9, 2, 5, 0, 1}, 0, 0, 0},
    {"empty", Bytes{}, 0, 0, 0},
};

class DirectLinkEndpointWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(DirectLinkEndpointWalk, FindsTheScannerEndpointsWithinTheBytes) {
    const WalkCase& c = GetParam();
    // Exactly as many bytes as the descriptor has: a read beyond them is an
    // error under the address sanitizer.
    std::vector<u8> bytes(c.configuration.begin(), c.configuration.end());
    // An empty vector's data() may or may not be null, so null is passed explicitly to make the
    // empty case the same everywhere.
    u8* data = bytes.empty() ? nullptr : bytes.data();
    // 0xEE is no expected value, so a walk that returns without writing its outputs fails even
    // where 0 is expected.
    u8 in = 0xEE;
    u8 out = 0xEE;
    u8 interrupt = 0xEE;
    QMFindEndpoints(data, static_cast<u32>(bytes.size()), &in, &out, &interrupt);
    EXPECT_EQ(in, c.bIn);
    EXPECT_EQ(out, c.bOut);
    EXPECT_EQ(interrupt, c.bInterrupt);
}

// GoogleTest needs distinct test names within a suite, so each description must still differ from
// the others after CaseName has converted it.
INSTANTIATE_TEST_SUITE_P(Cases, DirectLinkEndpointWalk, ::testing::ValuesIn(kWalks),
                         [](const auto& info) { return CaseName(info.param.szWhat); });

} // namespace
