/*
 * Checks what an IPsec tunnel needs on a Linux host and turns the problems found into one
 * translated message. HostProbes binds each probe to this host: the ICMP socket, the policy
 * agent's executable and backend, a charon readiness check and this program's path.
 * CheckLinuxPrerequisites reads the host only through the probes it is given and lists problems in
 * a fixed order. LinuxPrerequisitesMessage then joins the intro with one translated line per
 * problem, each with its detail filled in.
 */
#include "connection/linux_prerequisites.h"

#include <unistd.h>

#include <cstdio>

#include "agent/backend_selection.h"
#include "ipsec2k/registry.h"
#include "platform/host_identity.h"
#include "platform/icmp.h"
#include "platform/process_spawn.h"
#include "platform/registry.h"

namespace tavrel::connection {

namespace {

constexpr const char* kPolicyAgentService = "PolicyAgent";
constexpr const char* kPolicyAgentKey = "SYSTEM\\CurrentControlSet\\Services\\PolicyAgent";
constexpr const char* kPolicyAgentExecutable = "tavrel-policy-agent";
constexpr uint32_t kOakleyGroup2 = 2;
constexpr uint32_t kStandardLifetimeSeconds = 3500;

// The service's executable as the service manager will start it: its
// "ImagePath" once defined, else the one beside this program.
std::string PolicyAgentExecutable() {
    // The registry path is used only when the key opens, the value reads and the value is not
    // empty. One pair of surrounding quotes is stripped, so "\"/usr/lib/a\"" becomes /usr/lib/a.
    std::string image;
    ipsec2k::registry_key key;
    if (key.open(platform::HKEY_LOCAL_MACHINE, kPolicyAgentKey, ipsec2k::open_existing, platform::KEY_READ) &&
        key.get_string("ImagePath", image) && !image.empty()) {
        if (image.size() >= 2 && image.front() == '"' && image.back() == '"') image = image.substr(1, image.size() - 2);
        return image;
    }
    return platform::program_folder() + "/" + kPolicyAgentExecutable;
}

std::string OwnProgram() {
    char path[4096];
    // readlink does not add a terminator, so the string is built from the returned length. A
    // failure or a zero length falls back to the bare program name.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string("tavrel-ipsec-tool");
}

// printf-style with one %s (the identifiers hold exactly one).
std::string WithDetail(const std::string& format, const std::string& detail) {
    // Only the first "%s" is replaced. For example, "run %s now" with detail "x" gives "run x
    // now", while a format without "%s" is returned unchanged and the detail is dropped.
    const size_t at = format.find("%s");
    if (at == std::string::npos) return format;
    return format.substr(0, at) + detail + format.substr(at + 2);
}

}  // namespace

LinuxPrerequisiteProbes HostProbes() {
    LinuxPrerequisiteProbes probes;
    probes.icmpSocketOpens = [] { return platform::icmp_handle().is_open(); };
    probes.agentExecutable = PolicyAgentExecutable;
    probes.agentBackend = [] { return agent::read_agent_parameters(kPolicyAgentService).backend; };
    probes.charonReadiness = [](const agent::ike_proposal& ike, const agent::esp_proposal& esp, bool pfs) {
        return agent::check_configured_strongswan(kPolicyAgentService, ike, esp, pfs);
    };
    probes.ownProgram = OwnProgram;
    return probes;
}

agent::ike_proposal StandardIkeProposal() {
    agent::ike_proposal ike;
    ike.encryption = agent::cipher_3des;
    ike.hash = agent::integrity_sha1;
    ike.dh_group = kOakleyGroup2;
    ike.lifetime_seconds = kStandardLifetimeSeconds;
    return ike;
}

agent::esp_proposal StandardEspProposal() {
    agent::esp_proposal esp;
    esp.encryption = agent::cipher_3des;
    esp.integrity = agent::integrity_sha1;
    return esp;
}

bool HostIsLinux() {
    platform::os_version_info info;
    info.dwOSVersionInfoSize = platform::kOsVersionInfoExSize;
    if (!platform::GetVersionEx(&info)) {
        info = platform::os_version_info{};
        info.dwOSVersionInfoSize = platform::kOsVersionInfoSize;
        if (!platform::GetVersionEx(&info)) return false;
    }
    return info.dwPlatformId == platform::VER_PLATFORM_LINUX;
}

std::vector<LinuxPrerequisiteProblem> CheckLinuxPrerequisites(const LinuxPrerequisiteProbes& probes) {
    std::vector<LinuxPrerequisiteProblem> problems;
    // 1. The monitor's echo socket.
    if (!probes.icmpSocketOpens()) problems.push_back({LinuxProblem::NoIcmpSocket, probes.ownProgram()});
    // 2. The policy agent, started by the service manager on Connect.
    const std::string agent = probes.agentExecutable();
    // An empty executable name is reported under the default agent name, so the message never
    // shows an empty path.
    if (agent.empty() || access(agent.c_str(), X_OK) != 0) {
        problems.push_back({LinuxProblem::AgentCannotStart, agent.empty() ? kPolicyAgentExecutable : agent});
    }
    // 3. charon, when the agent enforces through it: set to strongswan, or
    // with no backend set and a charon answering (the agent then takes it;
    // without one it only records policies).
    const std::string backend = probes.agentBackend();
    // With the record backend, charon is not probed at all. Otherwise a charon that does not
    // answer is a problem only when strongswan is set explicitly. A charon that answers but cannot
    // install the standard proposal, probed here with PFS on, is a problem under either backend.
    if (backend != agent::backend_record) {
        const agent::strongswan_readiness charon =
            probes.charonReadiness(StandardIkeProposal(), StandardEspProposal(), true);
        if (!charon.charon_answers) {
            if (backend == agent::backend_strongswan) problems.push_back({LinuxProblem::CharonSilent, charon.detail});
        } else if (!charon.proposal_installable) {
            problems.push_back({LinuxProblem::ProposalNotInstallable, charon.detail});
        }
    }
    return problems;
}

std::string LinuxPrerequisitesMessage(const std::vector<LinuxPrerequisiteProblem>& problems,
                                      const std::function<std::string(const char*)>& translate) {
    if (problems.empty()) return {};
    std::string message = translate(kLinuxPrerequisitesIntro);
    for (const LinuxPrerequisiteProblem& item : problems) {
        // The format starts as the ICMP text, so an enum value outside the switch still yields a
        // line instead of a null format.
        const char* format = kNoIcmpSocketText;
        switch (item.problem) {
        case LinuxProblem::NoIcmpSocket: format = kNoIcmpSocketText; break;
        case LinuxProblem::AgentCannotStart: format = kAgentCannotStartText; break;
        case LinuxProblem::CharonSilent: format = kCharonSilentText; break;
        case LinuxProblem::ProposalNotInstallable: format = kProposalNotInstallableText; break;
        }
        // Each identifier is translated before its "%s" is filled in, so the detail itself is
        // never translated.
        message += WithDetail(translate(format), item.detail);
    }
    return message;
}

}  // namespace tavrel::connection
