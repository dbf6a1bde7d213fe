/*
 * Builds a fake sysfs and /dev tree in a umockdev test bed so that libusb finds emulated devices
 * there. AddDevice derives the sysfs attributes and udev properties from the raw descriptors,
 * registers the device, attaches the descriptors in binary form and finally creates its /dev node.
 * The constructor uses the same path for the root hub, whose sysfs path then becomes the parent of
 * each device added later.
 */
#include "CEmuUsbBus.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <umockdev.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace emu {

namespace {

// The major number Linux gives to USB device nodes; the "dev" attribute below repeats it as text.
constexpr unsigned kUsbMajor = 189;
constexpr unsigned kHighSpeedMbps = 480;

// The format must hold exactly one conversion for an unsigned value; the result is cut at 31
// characters.
std::string Format(const char* format, unsigned value) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The texts as the null-ended array of umockdev's calls.
std::vector<gchar*> NullEnded(std::vector<std::string>& texts) {
    std::vector<gchar*> out;
    for (std::string& t : texts) {
        out.push_back(t.data());
    }
    out.push_back(nullptr);
    return out;
}

// Linux reserves 128 minors for each bus and counts devices from 1: device 2 on bus 1 has minor 1.
unsigned Minor(u8 deviceNumber) {
    return (CEmuUsbBus::kBusNumber - 1u) * 128u + (deviceNumber - 1u);
}

// The root hub of the bus: a hub-class device with its status-change pipe.
const Bytes kRootHubDevice = {18, 1, 0x00, 0x02, 9, 0, 1, 64, 0x6b, 0x1d, 0x02, 0x00, 0x00, 0x06, 3, 2, 1, 1};
// The total length of 25 in bytes 2 and 3 is the sum of its parts: 9 for the configuration, 9 for
// the interface and 7 for the endpoint.
const Bytes kRootHubConfiguration = {9, 2, 25, 0, 1, 1, 0, 0xe0, 0, 9, 4, 0, 0,
                                     1, 9, 0,  0, 0, 7, 5, 0x81, 3, 4, 0, 12};

} // namespace

bool CEmuUsbBus::Preloaded() {
    // Judged by the text of the environment variable; an unset variable gives false. The search is
    // for part of the name, so a version suffix does not matter.
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "libumockdev-preload.so") != nullptr;
}

CEmuUsbBus::CEmuUsbBus(bool withRootHub) : pTestbed(umockdev_testbed_new()) {
    if (withRootHub) {
        // szRootHub is still empty during this call, so the hub itself is added without a parent.
        szRootHub = AddDevice("usb1", 1, kRootHubDevice, kRootHubConfiguration, "Emulated bus", "Root hub",
                              "emu-bus-1");
    }
}

CEmuUsbBus::~CEmuUsbBus() {
    g_object_unref(pTestbed);
}

std::string CEmuUsbBus::DeviceNode(u8 deviceNumber) {
    char node[64];
    // Both numbers are padded to three digits, so device 2 on bus 1 is /dev/bus/usb/001/002.
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", kBusNumber, deviceNumber);
    return node;
}

// The device descriptor must have its full 18 bytes and the configuration at least 8, as both are
// indexed without a length check. Throws when the device or its node cannot be created.
std::string CEmuUsbBus::AddDevice(const std::string& name, u8 deviceNumber, const Bytes& device,
                                  const Bytes& configuration, const std::string& manufacturer,
                                  const std::string& product, const std::string& serial) {
    const u8* d = device.data();
    const u8* c = configuration.data();
    // Descriptor words have the low byte first: the root hub's 0x6b, 0x1d give 0x1d6b.
    const unsigned vendor = d[8] | d[9] << 8;
    const unsigned productId = d[10] | d[11] << 8;
    const unsigned bcd = d[12] | d[13] << 8;
    const std::string node = DeviceNode(deviceNumber);
    // Attribute values end in a line feed, as the kernel writes them.
    std::vector<std::string> attributes = {
        "busnum",
        Format("%u\n", kBusNumber),
        "devnum",
        Format("%u\n", deviceNumber),
        "speed",
        Format("%u\n", kHighSpeedMbps),
        "idVendor",
        Format("%04x\n", vendor),
        "idProduct",
        Format("%04x\n", productId),
        "bcdDevice",
        Format("%04x\n", bcd),
        "bDeviceClass",
        Format("%02x\n", d[4]),
        "bDeviceSubClass",
        Format("%02x\n", d[5]),
        "bDeviceProtocol",
        Format("%02x\n", d[6]),
        "bMaxPacketSize0",
        Format("%u\n", d[7]),
        "bNumConfigurations",
        Format("%u\n", d[17]),
        "bConfigurationValue",
        Format("%u\n", c[5]),
        "bNumInterfaces",
        Format("%2u\n", c[4]),
        "bmAttributes",
        Format("%02x\n", c[7]),
        "maxchild",
        "0\n",
        "dev",
        Format("189:%u\n", Minor(deviceNumber)),
    };
    const std::pair<const char*, const std::string*> texts[] = {
        {"manufacturer", &manufacturer}, {"product", &product}, {"serial", &serial}};
    for (const auto& [attribute, text] : texts) {
        // An empty text leaves the attribute out altogether, as for a device without that string
        // descriptor.
        if (!text->empty()) {
            attributes.push_back(attribute);
            attributes.push_back(*text + "\n");
        }
    }
    // DEVNAME comes before the major and minor so that umockdev gives the
    // node its device number.
    std::vector<std::string> properties = {
        "DEVTYPE", "usb_device",
        "DRIVER",  "usb",
        "DEVNAME", node,
        "BUSNUM",  Format("%03u", kBusNumber),
        "DEVNUM",  Format("%03u", deviceNumber),
        "MAJOR",   Format("%u", kUsbMajor),
        "MINOR",   Format("%u", Minor(deviceNumber)),
        "PRODUCT", Format("%x/", vendor) + Format("%x/", productId) + Format("%x", bcd),
        "TYPE",    Format("%u/", d[4]) + Format("%u/", d[5]) + Format("%u", d[6]),
    };
    // Both string lists are complete by now; adding to them after this could move the strings and
    // leave these pointers dangling.
    std::vector<gchar*> a = NullEnded(attributes);
    std::vector<gchar*> p = NullEnded(properties);

    const char* parent = szRootHub.empty() ? nullptr : szRootHub.c_str();
    gchar* made = umockdev_testbed_add_devicev(pTestbed, "usb", name.c_str(), parent, a.data(), p.data());
    if (made == nullptr) {
        throw std::runtime_error("cannot add the emulated USB device " + name);
    }
    // The returned path belongs to the caller, so it is copied and then freed with GLib's own
    // function.
    std::string sysfs = made;
    g_free(made);

    // libusb reads the device descriptor and the configurations from the
    // binary "descriptors" attribute.
    Bytes all = device;
    // Device descriptor first, configuration directly after it, as in the kernel's attribute: 18 +
    // 25 = 43 bytes for the root hub.
    all.insert(all.end(), configuration.begin(), configuration.end());
    umockdev_testbed_set_attribute_binary(pTestbed, sysfs.c_str(), "descriptors", all.data(),
                                          static_cast<gint>(all.size()));

    // umockdev leaves the /dev node to the caller; libusb only opens it.
    gchar* root = umockdev_testbed_get_root_dir(pTestbed);
    // The node is created under the test bed's root folder, not in the real /dev; the preload
    // library redirects the plain path there.
    std::string path = std::string(root) + node;
    g_free(root);
    gchar* folder = g_path_get_dirname(path.c_str());
    g_mkdir_with_parents(folder, 0755);
    g_free(folder);
    // An empty file is enough for the node to exist; the folder for the bus had to be made first.
    if (!g_file_set_contents(path.c_str(), "", 0, nullptr)) {
        throw std::runtime_error("cannot create " + path);
    }
    return sysfs;
}

} // namespace emu
