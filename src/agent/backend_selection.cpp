/*
 * Reads the service's Parameters values and builds the policy backend from them. A configured name
 * is matched without regard to case; with no name, a live probe of charon's vici socket chooses
 * between strongswan_backend and record_backend. check_configured_strongswan reads the same
 * parameters, so host checks use the socket the agent itself would use.
 */
#include "agent/backend_selection.h"

#include <strings.h>

#include "agent/policy_backend.h"
#include "agent/strongswan_backend.h"
#include "agent/vici_client.h"
#include "ipsec2k/registry.h"
#include "platform/machine_root.h"
#include "platform/registry.h"

namespace tavrel::agent {

std::string parameters_key_path(const std::string& service_name) {
    return "SYSTEM\\CurrentControlSet\\Services\\" + service_name + "\\Parameters";
}

agent_parameters read_agent_parameters(const std::string& service_name) {
    agent_parameters parameters;
    ipsec2k::registry_key key;
    if (key.open(platform::HKEY_LOCAL_MACHINE, parameters_key_path(service_name), ipsec2k::open_existing,
                 platform::KEY_READ)) {
        // When the key cannot be opened all three fields stay empty; the fallbacks below then fill
        // in socket and folder, and the empty backend means the probe decides.
        key.get_string(backend_value, parameters.backend);
        key.get_string(vici_socket_value, parameters.vici_socket);
        key.get_string(strongswan_folder_value, parameters.strongswan_folder);
    }
    if (parameters.vici_socket.empty()) parameters.vici_socket = default_vici_socket;
    if (parameters.strongswan_folder.empty()) {
        parameters.strongswan_folder = platform::machine_root() + "/agent/strongswan";
    }
    return parameters;
}

std::unique_ptr<policy_backend> select_backend(const agent_parameters& parameters, const std::string& service_name,
                                               agent_log& log,
                                               std::function<void(const std::string&)> request_reload,
                                               std::string& why) {
    // 1. The configured backend, or with none the one that can work here.
    bool strongswan = false;
    if (strcasecmp(parameters.backend.c_str(), backend_strongswan) == 0) {
        strongswan = true;
        why = "configured";
    } else if (strcasecmp(parameters.backend.c_str(), backend_record) == 0) {
        why = "configured";
    } else if (!parameters.backend.empty()) {
        why = "the configured backend \"" + parameters.backend + "\" is unknown, so nothing is enforced";
    } else {
        vici::connection charon;
        std::string error;
        vici::section version;
        // charon counts as present only if the socket opens and a version request is answered; the
        // reply itself is not used.
        strongswan = charon.open(parameters.vici_socket, error) &&
                     charon.request("version", nullptr, version, error);
        why = strongswan ? "no backend configured and charon answers on " + parameters.vici_socket
                         : "no backend configured and no charon answers on " + parameters.vici_socket;
    }
    // Every case but strongswan, including an unknown configured name, gets the record backend, so
    // an unknown name never probes charon.
    if (!strongswan) return std::make_unique<record_backend>(log);

    // 2. The strongswan backend watches charon from the start.
    auto backend = std::make_unique<strongswan_backend>(
        log, strongswan_settings{service_name, parameters.vici_socket, parameters.strongswan_folder},
        std::move(request_reload));
    std::string error;
    // A failed start still returns the strongswan backend; the error only lengthens why, e.g.
    // "configured; <error>; vici socket /var/run/charon.vici, folder <folder>".
    if (!backend->start(error)) why += "; " + error;
    why += "; vici socket " + parameters.vici_socket + ", folder " + parameters.strongswan_folder;
    return backend;
}

strongswan_readiness check_configured_strongswan(const std::string& service_name, const ike_proposal& ike,
                                                 const esp_proposal& esp, bool pfs) {
    return check_strongswan(read_agent_parameters(service_name).vici_socket, ike, esp, pfs);
}

}  // namespace tavrel::agent
