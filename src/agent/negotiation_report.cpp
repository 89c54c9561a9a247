/*
 * Maps one charon log message to a cause by looking for fixed substrings. The groups are checked
 * in the order shown, and the first group that matches decides the cause.
 */
#include "agent/negotiation_report.h"

namespace tavrel::agent {

std::optional<std::string> negotiation_failure_cause(std::string_view message, bool main_mode_done) {
    auto has = [&](std::string_view part) { return message.find(part) != std::string_view::npos; };
    // The same refusal text is blamed on quick mode once the IKE SA is up and on main mode before
    // that; for example, "NO_PROPOSAL_CHOSEN" with main_mode_done false names the IKE proposals.
    if (has("NO_PROPOSAL_CHOSEN") || has("no acceptable proposal found") || has("no proposal found")) {
        return main_mode_done ? "the gateway accepted none of our quick mode (ESP) proposals"
                              : "the gateway accepted none of our main mode (IKE) proposals";
    }
    if (has("decryption failed") || has("could not decrypt payloads")) {
        return "the pre-shared keys differ: the gateway's answer cannot be decrypted";
    }
    if (has("INVALID_HASH_INFORMATION") || has("calculated HASH does not match")) {
        return "the pre-shared keys differ: the authentication hash does not match";
    }
    if (has("AUTHENTICATION_FAILED")) return "the gateway refused our authentication";
    if (has("INVALID_ID_INFORMATION")) return "the gateway refused our identity or traffic selectors";
    if (has("no trusted") || has("signature validation failed") || has("constraint check failed")) {
        return "the gateway's certificate is not trusted: it must be issued by the authority the rule names";
    }
    if (has("no private key found")) return "there is no private key for our certificate";
    if (has("giving up after")) return "no answer from the gateway";
    if (has("unable to install") || has("unable to add SAD entry")) {
        return "charon could not install the ESP SAs";
    }
    // A line that matches none of the texts, such as an ordinary progress line, gives no cause.
    return std::nullopt;
}

}  // namespace tavrel::agent
