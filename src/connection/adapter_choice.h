// The logic behind the "Network Interface" choice: which adapters it lists
// and how, what the local side of the tunnel becomes for an adapter, and the
// removal of an interface MTU written earlier ("Reset MTU").
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/adapters.h"

namespace tavrel::connection {

inline constexpr const char* kEthernetSuffix = ", ETHERNET";
inline constexpr const char* kPppSuffix = ", PPP";
inline constexpr const char* kSingleHostNetmask = "255.255.255.255";

// Texts of the boxes (English message identifiers for the UI translation).
inline constexpr const char* kNoAdapterTableMessage = "Cant obtaine information about Network Interfaces!!!";
inline constexpr const char* kResetMtuCaption = "Reset MTU Value";
inline constexpr const char* kResetMtuQuestionStart = "Reset the MTU Value from interface ";
inline constexpr const char* kMtuResetDoneMessage =
    "The MTU Value has been set on the registry, you need to reboot the Operating System to this changes take "
    "effect!";

struct InterfaceEntry {
    // Description followed by kEthernetSuffix or kPppSuffix.
    std::string displayText;
    // Attached to the entry; what a profile stores as leftiface.
    std::string adapterName;
};

// The entries of the interface choice: the Ethernet and PPP adapters of the
// table, in table order.
std::vector<InterfaceEntry> InterfaceEntriesFromAdapters(const std::vector<platform::adapter_info>& adapters);

struct LocalSide {
    std::string address;
    std::string network;
    std::string netmask;
};

// The local side of a tunnel from the adapter of that name (its first IPv4
// address as a single-host network); nothing when the table has no such
// adapter. With several of that name the last one counts.
std::optional<LocalSide> LocalSideFromAdapters(const std::vector<platform::adapter_info>& adapters,
                                               const std::string& adapterName);

enum class MtuResetOutcome {
    // The adapter has no TCP/IP settings key: nothing to ask, nothing to say.
    NoInterfaceKey,
    // The key has no "MTU" value: nothing to ask, nothing to say.
    NoMtuValue,
    // The user kept the value.
    Declined,
    // The value is gone: show kMtuResetDoneMessage.
    Removed,
    // The value could not be removed: nothing is shown.
    RemoveFailed,
};

// Removes the "MTU" value under the adapter's TCP/IP settings key once
// confirm() (the Yes/No question, asked only when there is a value) says yes.
MtuResetOutcome ResetInterfaceMtu(const std::string& adapterName, const std::function<bool()>& confirm);

}  // namespace tavrel::connection
