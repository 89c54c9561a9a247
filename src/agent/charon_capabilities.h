// What the running charon can carry: its version, whether it moves ESP in
// userspace (kernel-libipsec: no acquires, so no traps, and ESP must have an
// integrity algorithm) and the algorithms its plugins provide. Also the check
// the host checks call before a connection: does charon answer on the
// configured socket, and can it install a proposal.
#pragma once

#include <set>
#include <string>

#include "agent/tunnel_description.h"

namespace tavrel::agent {

namespace vici {
class connection;
}

struct charon_capabilities {
    std::string version;
    bool userspace_esp = false;
    std::set<std::string> algorithms;  // "<kind>/<name>", e.g. "encryption/3DES_CBC", "dh/MODP_1024"

    bool has(const std::string& kind, const std::string& name) const {
        return algorithms.count(kind + "/" + name) != 0;
    }
};

// Asks charon ("version", "stats", "get-algorithms").
bool query_capabilities(vici::connection& charon, charon_capabilities& capabilities, std::string& error);

// Whether charon can negotiate and install this main mode and quick mode
// proposal; reason says what it cannot carry.
bool proposal_installable(const charon_capabilities& capabilities, const ike_proposal& ike,
                          const esp_proposal& esp, bool pfs, std::string& reason);

// For the host checks: whether a charon answers on vici_socket (detail: its
// version, or why not) and, if so, whether it can install the proposal.
struct strongswan_readiness {
    bool charon_answers = false;
    bool proposal_installable = false;
    std::string detail;
};
strongswan_readiness check_strongswan(const std::string& vici_socket, const ike_proposal& ike,
                                      const esp_proposal& esp, bool pfs);

}  // namespace tavrel::agent
