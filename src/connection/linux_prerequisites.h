// What a tunnel needs on a Linux host, checked at start when "Check
// pre-requisites on Start" is on: the monitor's ICMP socket, the policy
// agent's executable and, when the agent enforces through strongSwan, a
// charon that answers and can install the tool's proposal. No window code:
// the main window shows the message this builds.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/charon_capabilities.h"

namespace tavrel::connection {

enum class LinuxProblem {
    NoIcmpSocket,       // detail: this program's path
    AgentCannotStart,   // detail: the agent's executable
    CharonSilent,       // detail: the vici socket and why (strongswan backend set)
    ProposalNotInstallable,  // detail: what charon lacks
};

struct LinuxPrerequisiteProblem {
    LinuxProblem problem;
    std::string detail;
};

// What the checks look at; the defaults are this host's.
struct LinuxPrerequisiteProbes {
    // Whether an ICMP echo socket (ping or raw) opens for this process.
    std::function<bool()> icmpSocketOpens;
    // The agent's executable, and whether it can be started.
    std::function<std::string()> agentExecutable;
    // The agent's backend as configured ("strongswan", "record" or empty).
    std::function<std::string()> agentBackend;
    // charon on the socket the agent's parameters name, with this proposal.
    std::function<agent::strongswan_readiness(const agent::ike_proposal&, const agent::esp_proposal&, bool)>
        charonReadiness;
    // This program's path, for the capability command.
    std::function<std::string()> ownProgram;
};
LinuxPrerequisiteProbes HostProbes();

// The proposal every connection starts from: main mode 3DES/SHA1 with
// group 2, quick mode 3DES/SHA1 with group 2 for PFS.
agent::ike_proposal StandardIkeProposal();
agent::esp_proposal StandardEspProposal();

// True when the host is Linux itself, not a Windows identity emulated from
// the machine registry.
bool HostIsLinux();

// The problems, in the order the tunnel meets them; none when all is there.
std::vector<LinuxPrerequisiteProblem> CheckLinuxPrerequisites(const LinuxPrerequisiteProbes& probes);

// Message identifiers (English; passed through the UI translation). Each
// takes its problem's detail for %s.
inline constexpr const char* kLinuxPrerequisitesIntro =
    "This computer is missing what an IPSec tunnel needs:\n";
inline constexpr const char* kNoIcmpSocketText =
    "- The connection monitor cannot open an ICMP socket. Run the tool as root, or give it the capability "
    "with: setcap cap_net_raw=ep %s\n";
inline constexpr const char* kAgentCannotStartText =
    "- The policy agent cannot be started: %s is missing or not executable. Reinstall the tool.\n";
inline constexpr const char* kCharonSilentText =
    "- strongSwan is not ready: %s. Install the Debian packages charon-systemd, strongswan-swanctl, "
    "libstrongswan-standard-plugins and libcharon-extra-plugins, and start charon.\n";
inline constexpr const char* kProposalNotInstallableText =
    "- strongSwan's charon cannot install the proposal 3DES/SHA1/MODP-1024: %s. Install the Debian packages "
    "libstrongswan-standard-plugins and libcharon-extra-plugins, and load the openssl plugin with "
    "load_legacy = yes.\n";

// One message for all the problems; "" when there are none. translate maps a
// message identifier to the text to show.
std::string LinuxPrerequisitesMessage(const std::vector<LinuxPrerequisiteProblem>& problems,
                                      const std::function<std::string(const char*)>& translate);

}  // namespace tavrel::connection
