// What the agent last did, for the tool to read: values under the service's
// "Status" key ("SYSTEM\\CurrentControlSet\\Services\\<name>\\Status"):
//   "LastResult"    REG_SZ    "applied", "cleared", "rejected" or "failed"
//   "LastMessage"   REG_SZ    the tunnel applied, or why not
//   "AppliedPolicy" REG_SZ    store path of the enforced policy; absent when none
//   "LastChange"    REG_DWORD seconds since 1970-01-01 UTC
// and, from a backend that negotiates (strongswan), the tunnel itself, which
// changes after the control has been acknowledged:
//   "TunnelState"   REG_SZ    "connecting", "waiting for traffic", "up", "failed" or "down"
//   "TunnelMessage" REG_SZ    the SAs that are up, or why the tunnel is not
#pragma once

#include <string>

namespace tavrel::agent {

inline constexpr const char* status_applied = "applied";
inline constexpr const char* status_cleared = "cleared";
inline constexpr const char* status_rejected = "rejected";
inline constexpr const char* status_failed = "failed";

inline constexpr const char* tunnel_connecting = "connecting";
inline constexpr const char* tunnel_waiting = "waiting for traffic";
inline constexpr const char* tunnel_up = "up";
inline constexpr const char* tunnel_failed = "failed";
inline constexpr const char* tunnel_down = "down";

std::string status_key_path(const std::string& service_name);

// False when the key cannot be written; the agent logs that and goes on.
bool write_agent_status(const std::string& service_name, const char* result,
                        const std::string& message, const std::string& applied_policy);

bool write_tunnel_state(const std::string& service_name, const char* state, const std::string& message);

// What the agent last did, as it wrote it; false when it wrote nothing yet.
struct agent_status {
    std::string result;   // "LastResult"
    std::string message;  // "LastMessage"
};
bool read_agent_status(const std::string& service_name, agent_status& status);

// True for a result that leaves no tunnel enforced because of the policy
// (rejected) or the backend (failed).
bool agent_refused(const agent_status& status);

}  // namespace tavrel::agent
