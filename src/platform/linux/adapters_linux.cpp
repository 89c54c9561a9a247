// The adapter table from getifaddrs (links, their hardware types and IPv4
// addresses, all from netlink) and /sys/class/net (what the device is).
#include "platform/adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace tavrel::platform {

namespace {

constexpr const char* kSysClassNet = "/sys/class/net/";
// tun_flags bit of a TAP device (IFF_TAP of <linux/if_tun.h>).
constexpr unsigned long kTunFlagTap = 0x0002;

// First line of a small sysfs file, without its line end; empty when the
// file cannot be read.
std::string read_first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return {};
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

bool file_exists(const std::string& path) {
    std::ifstream in(path);
    return static_cast<bool>(in);
}

// KEY=value lines of a uevent file: the value of key, or empty.
std::string uevent_value(const std::string& path, const std::string& key) {
    std::ifstream in(path);
    std::string line;
    const std::string prefix = key + "=";
    while (std::getline(in, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
    }
    return {};
}

long read_number(const std::string& path) {
    const std::string text = read_first_line(path);
    if (text.empty()) return -1;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str()) return -1;
    return value;
}

// "0x8086" -> "8086".
std::string pci_id(const std::string& path) {
    std::string text = read_first_line(path);
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.erase(0, 2);
    return text;
}

std::string describe_virtual_device(const std::string& folder, uint32_t type, long ifindex) {
    if (file_exists(folder + "tun_flags")) {
        const long flags = read_number(folder + "tun_flags");
        return flags >= 0 && (static_cast<unsigned long>(flags) & kTunFlagTap) != 0 ? "TAP Virtual Adapter"
                                                                                    : "TUN Virtual Adapter";
    }
    const std::string device_type = uevent_value(folder + "uevent", "DEVTYPE");
    if (device_type == "bridge") return "Bridge";
    if (device_type == "vlan") return "VLAN";
    if (device_type == "bond") return "Bonding Adapter";
    if (device_type == "wlan") return "Wireless Adapter";
    if (device_type == "ppp") return "PPP Adapter";
    if (!device_type.empty()) return device_type;
    // A virtual Ethernet pair: no device behind it, linked to its peer.
    const long iflink = read_number(folder + "iflink");
    if (type == MIB_IF_TYPE_ETHERNET && iflink > 0 && iflink != ifindex) return "Virtual Ethernet";
    return {};
}

// What sysfs tells about the interface: the driver of the device behind it
// (with the PCI vendor and device ids), else the kind of virtual device.
// Empty when sysfs shows another namespace's interfaces (a thread that
// entered a network namespace still sees the sysfs it was mounted with) or
// knows nothing useful.
std::string describe_interface(const std::string& name, uint32_t type, int ifindex) {
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return {};
    const std::string folder = kSysClassNet + name + "/";
    if (read_number(folder + "ifindex") != ifindex) return {};

    const std::string device = folder + "device/";
    const std::string driver = uevent_value(device + "uevent", "DRIVER");
    if (!driver.empty()) {
        const std::string vendor = pci_id(device + "vendor");
        const std::string product = pci_id(device + "device");
        if (!vendor.empty() && !product.empty()) return driver + " (" + vendor + ":" + product + ")";
        return driver;
    }
    return describe_virtual_device(folder, type, ifindex);
}

std::string dotted(const sockaddr* address) {
    if (address == nullptr || address->sa_family != AF_INET) return "0.0.0.0";
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&in->sin_addr.s_addr);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

// An IPv4 entry belongs to an interface by its name or by a label made from
// the name ("eth0:1"; the kernel only accepts labels that begin with it).
bool address_belongs_to(const char* entry_name, const std::string& interface_name) {
    const std::string entry = entry_name ? entry_name : "";
    if (entry == interface_name) return true;
    return entry.size() > interface_name.size() && entry.compare(0, interface_name.size(), interface_name) == 0 &&
           entry[interface_name.size()] == ':';
}

struct link_identity {
    int index = 0;
    unsigned hardware_type = 0;
};

// Index and hardware type of a link by name, asked of the calling thread's
// network namespace.
bool identify_link(const char* name, link_identity* identity) {
    ifreq request {};
    if (std::strlen(name) >= sizeof request.ifr_name) return false;
    std::strncpy(request.ifr_name, name, sizeof request.ifr_name - 1);
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    bool known = ioctl(probe, SIOCGIFINDEX, &request) == 0;
    if (known) identity->index = request.ifr_ifindex;
    known = known && ioctl(probe, SIOCGIFHWADDR, &request) == 0;
    if (known) identity->hardware_type = request.ifr_hwaddr.sa_family;
    close(probe);
    return known;
}

}  // namespace

uint32_t adapter_type_for_hardware(unsigned hardware_type) {
    switch (hardware_type) {
    case ARPHRD_ETHER: return MIB_IF_TYPE_ETHERNET;
    case ARPHRD_PPP: return MIB_IF_TYPE_PPP;
    case ARPHRD_LOOPBACK: return MIB_IF_TYPE_LOOPBACK;
    default: return MIB_IF_TYPE_OTHER;
    }
}

win32_error read_adapter_table(std::vector<adapter_info>* adapters) {
    adapters->clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_GEN_FAILURE;

    // The link entries come first, in interface index order; each one
    // carries the hardware type, except for links without a hardware
    // address (TUN devices), whose entry has no address at all.
    std::vector<int> indexes;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr) continue;
        link_identity identity;
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_PACKET) {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
            identity = {link->sll_ifindex, link->sll_hatype};
        } else if (entry->ifa_addr != nullptr || !identify_link(entry->ifa_name, &identity)) {
            continue;
        }
        adapter_info adapter;
        adapter.name = entry->ifa_name;
        adapter.type = adapter_type_for_hardware(identity.hardware_type);
        adapter.ip_address = "0.0.0.0";
        adapter.ip_mask = "0.0.0.0";
        adapters->push_back(std::move(adapter));
        indexes.push_back(identity.index);
    }

    // The first IPv4 address of each interface.
    for (adapter_info& adapter : *adapters) {
        for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
            if (!address_belongs_to(entry->ifa_name, adapter.name)) continue;
            adapter.ip_address = dotted(entry->ifa_addr);
            adapter.ip_mask = dotted(entry->ifa_netmask);
            break;
        }
    }
    freeifaddrs(list);

    for (size_t i = 0; i < adapters->size(); ++i) {
        adapter_info& adapter = (*adapters)[i];
        adapter.description = describe_interface(adapter.name, adapter.type, indexes[i]);
        if (adapter.description.empty()) adapter.description = adapter.name;
    }
    return ERROR_SUCCESS;
}

}  // namespace tavrel::platform
