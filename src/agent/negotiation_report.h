// What charon's log says about a negotiation of our connection, in the
// words of the agent's log: the lines that tell why a tunnel does not come
// up (proposals refused, keys that differ, certificates not trusted, no
// answer) turned into a cause.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrel::agent {

// main_mode_done: the IKE SA of this attempt was established, so a refused
// proposal is the quick mode's. Nothing when the line tells no failure.
std::optional<std::string> negotiation_failure_cause(std::string_view charon_message, bool main_mode_done);

}  // namespace tavrel::agent
