// Which backend the agent enforces policies with, from the values under
// HKEY_LOCAL_MACHINE "SYSTEM\\CurrentControlSet\\Services\\<service>\\Parameters":
//   "Backend"          REG_SZ  "strongswan" (charon enforces the tunnel) or
//                              "record" (decode, validate and log only). With
//                              no value: strongswan when a charon answers on
//                              the socket, else record.
//   "ViciSocket"       REG_SZ  charon's vici socket; default /var/run/charon.vici
//   "StrongSwanFolder" REG_SZ  the strongswan backend's folder for generated
//                              files (made 0700); default <machine root>/agent/strongswan
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/charon_capabilities.h"

namespace tavrel::agent {

class agent_log;
class policy_backend;

inline constexpr const char* backend_value = "Backend";
inline constexpr const char* vici_socket_value = "ViciSocket";
inline constexpr const char* strongswan_folder_value = "StrongSwanFolder";
inline constexpr const char* default_vici_socket = "/var/run/charon.vici";
inline constexpr const char* backend_strongswan = "strongswan";
inline constexpr const char* backend_record = "record";

struct agent_parameters {
    std::string backend;  // as configured; empty when there is no value
    std::string vici_socket;
    std::string strongswan_folder;
};

std::string parameters_key_path(const std::string& service_name);

// The values, defaults filled in.
agent_parameters read_agent_parameters(const std::string& service_name);

// The backend to use; `why` says which and why, for the agent's log. A
// strongswan backend asks for a reload through request_reload (from its own
// thread) when charon starts answering.
std::unique_ptr<policy_backend> select_backend(const agent_parameters& parameters, const std::string& service_name,
                                               agent_log& log,
                                               std::function<void(const std::string&)> request_reload,
                                               std::string& why);

// For the host checks before a connection: does a charon answer on the
// socket the service's parameters name, and can it install this proposal.
strongswan_readiness check_configured_strongswan(const std::string& service_name, const ike_proposal& ike,
                                                 const esp_proposal& esp, bool pfs);

}  // namespace tavrel::agent
