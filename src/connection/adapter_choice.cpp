#include "connection/adapter_choice.h"

#include "monitor/regkey.h"

namespace tavrel::connection {

std::vector<InterfaceEntry> InterfaceEntriesFromAdapters(const std::vector<platform::adapter_info>& adapters) {
    std::vector<InterfaceEntry> entries;
    for (const platform::adapter_info& adapter : adapters) {
        if (adapter.type == platform::MIB_IF_TYPE_ETHERNET) {
            entries.push_back({adapter.description + kEthernetSuffix, adapter.name});
        } else if (adapter.type == platform::MIB_IF_TYPE_PPP) {
            entries.push_back({adapter.description + kPppSuffix, adapter.name});
        }
    }
    return entries;
}

std::optional<LocalSide> LocalSideFromAdapters(const std::vector<platform::adapter_info>& adapters,
                                               const std::string& adapterName) {
    std::optional<LocalSide> side;
    for (const platform::adapter_info& adapter : adapters) {
        if (adapter.name == adapterName) side = LocalSide{adapter.ip_address, adapter.ip_address, kSingleHostNetmask};
    }
    return side;
}

MtuResetOutcome ResetInterfaceMtu(const std::string& adapterName, const std::function<bool()>& confirm) {
    // 1. A registry key object on HKEY_LOCAL_MACHINE.
    monitor::regkey key(platform::HKEY_LOCAL_MACHINE);
    // 2. The adapter's TCP/IP settings key.
    const std::string path = monitor::interfaceKeyPath(adapterName);
    // 3. Nothing to do when it does not open.
    if (!key.open(platform::HKEY_LOCAL_MACHINE, path)) return MtuResetOutcome::NoInterfaceKey;
    // 4. Nor when it holds no MTU.
    if (!key.hasValue(monitor::kMtuValueName)) return MtuResetOutcome::NoMtuValue;
    // 5. Ask.
    if (!confirm()) return MtuResetOutcome::Declined;
    // 6. Remove it.
    return key.deleteValue(monitor::kMtuValueName) ? MtuResetOutcome::Removed : MtuResetOutcome::RemoveFailed;
    // 7. The key closes with the object.
}

}  // namespace tavrel::connection
