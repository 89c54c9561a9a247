/*
 * Records the tunnel instead of enforcing it: apply logs each described line and remembers the
 * policy ID, and clear logs the take-down and forgets it. Neither ever fails.
 */
#include "agent/agent_log.h"
#include "agent/policy_backend.h"

namespace tavrel::agent {

bool record_backend::apply(const tunnel_description& tunnel, std::string& error) {
    if (!enforced_policy_.empty()) {
        log_.write("record: replacing the tunnel of policy " + enforced_policy_);
    }
    for (const std::string& line : describe_tunnel(tunnel)) log_.write("record: " + line);
    enforced_policy_ = tunnel.policy_id;
    return true;
}

bool record_backend::clear(std::string& error) {
    // An empty policy ID means nothing is recorded, so a second clear logs nothing.
    if (enforced_policy_.empty()) return true;
    log_.write("record: tunnel of policy " + enforced_policy_ + " taken down");
    enforced_policy_.clear();
    return true;
}

}  // namespace tavrel::agent
