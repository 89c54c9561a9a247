/*
 * Writes and reads the agent's values in the service's Status key under HKEY_LOCAL_MACHINE. The
 * two writers create the key when it is missing and attempt every value even after one fails,
 * returning false if any failed; the reader only opens an existing key.
 */
#include "agent/agent_status.h"

#include <ctime>
#include <vector>

#include "ipsec2k/registry.h"
#include "platform/registry.h"

namespace tavrel::agent {

std::string status_key_path(const std::string& service_name) {
    return "SYSTEM\\CurrentControlSet\\Services\\" + service_name + "\\Status";
}

bool write_agent_status(const std::string& service_name, const char* result,
                        const std::string& message, const std::string& applied_policy) {
    ipsec2k::registry_key key;
    if (!key.open(platform::HKEY_LOCAL_MACHINE, status_key_path(service_name),
                  ipsec2k::open_existing | ipsec2k::create_new, platform::KEY_ALL_ACCESS)) {
        return false;
    }
    bool ok = key.set_string("LastResult", result);
    // ok stays on the right of && so each later write still runs after an earlier one failed.
    ok = key.set_string("LastMessage", message) && ok;
    if (applied_policy.empty()) {
        std::vector<uint8_t> unused;
        uint32_t type = 0;
        // AppliedPolicy is deleted only when it is present, so an absent value is not counted as a
        // failure.
        if (key.get_value("AppliedPolicy", unused, type)) ok = key.delete_value("AppliedPolicy") && ok;
    } else {
        ok = key.set_string("AppliedPolicy", applied_policy) && ok;
    }
    // The time is cast to 32 bits to fit the REG_DWORD.
    ok = key.set_dword("LastChange", static_cast<uint32_t>(std::time(nullptr))) && ok;
    return ok;
}

bool write_tunnel_state(const std::string& service_name, const char* state, const std::string& message) {
    ipsec2k::registry_key key;
    if (!key.open(platform::HKEY_LOCAL_MACHINE, status_key_path(service_name),
                  ipsec2k::open_existing | ipsec2k::create_new, platform::KEY_ALL_ACCESS)) {
        return false;
    }
    bool ok = key.set_string("TunnelState", state);
    ok = key.set_string("TunnelMessage", message) && ok;
    return ok;
}

bool read_agent_status(const std::string& service_name, agent_status& status) {
    ipsec2k::registry_key key;
    status = {};
    if (!key.open(platform::HKEY_LOCAL_MACHINE, status_key_path(service_name), ipsec2k::open_existing,
                  platform::KEY_READ)) {
        return false;
    }
    // Without LastResult the status counts as never written; a missing LastMessage is not a
    // failure.
    if (!key.get_string("LastResult", status.result)) return false;
    key.get_string("LastMessage", status.message);
    return true;
}

bool agent_refused(const agent_status& status) {
    return status.result == status_rejected || status.result == status_failed;
}

}  // namespace tavrel::agent
