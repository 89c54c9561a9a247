// The machine's network adapters, as the adapter table of the IP helper
// (GetAdaptersInfo) reports them: one record per adapter with its name,
// description, type and first IPv4 address.
//
// On Linux every network interface is one adapter: the interface name is the
// adapter name (the identifier the TCP/IP settings key is named after), the
// link's hardware type gives the adapter type, and the description comes
// from what sysfs knows about the device behind the interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32_codes.h"

namespace tavrel::platform {

// Adapter types (ipifcons.h).
constexpr uint32_t MIB_IF_TYPE_OTHER = 1;
constexpr uint32_t MIB_IF_TYPE_ETHERNET = 6;
constexpr uint32_t MIB_IF_TYPE_PPP = 23;
constexpr uint32_t MIB_IF_TYPE_LOOPBACK = 24;

struct adapter_info {
    // Interface name ("eth0", "ppp0").
    std::string name;
    // Readable text for the adapter: the device's driver (with its PCI ids
    // when it sits on a PCI bus), the kind of virtual device, or else the
    // interface name.
    std::string description;
    uint32_t type = MIB_IF_TYPE_OTHER;
    // First IPv4 address of the interface and its mask, dotted; "0.0.0.0"
    // for both when the interface has none (as the adapter table reports it).
    std::string ip_address;
    std::string ip_mask;
};

// The adapter type for a link's hardware type (ARPHRD_* of <net/if_arp.h>):
// Ethernet and PPP as such, loopback as loopback, anything else "other".
uint32_t adapter_type_for_hardware(unsigned hardware_type);

// Fills *adapters with every interface of the calling thread's network
// namespace, in the order the system reports them (interface index order).
// Returns ERROR_SUCCESS, or an error code when the table cannot be read
// (*adapters is then empty).
win32_error read_adapter_table(std::vector<adapter_info>* adapters);

}  // namespace tavrel::platform
