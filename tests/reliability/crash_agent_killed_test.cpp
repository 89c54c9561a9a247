// The policy agent killed with SIGKILL, once while it is starting (held in
// start pending by "StartDelayMs", before it applies the active policy) and
// once while it enforces the tunnel. The next activation must start it again
// and the tunnel must be applied: "AppliedPolicy" names the policy.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "agent/backend_selection.h"
#include "charon_testbed.h"
#include "crash_trial_support.h"
#include "ipsec2k/ipsec_profile.h"
#include "ipsec2k/ipsec_store.h"
#include "ipsec2k/misc.h"

namespace crashtest {
namespace {

using tavrel::ipsec2k::activate_policy;
using tavrel::ipsec2k::policy_store_path;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool WaitFor(const std::function<bool()>& done, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A process killed with SIGKILL has ended once it is gone or a zombie. Its
// executable and environment vanish from /proc earlier, while it is still
// exiting; the service manager, which reads the process's state, still sees
// it running then, and an activation in that moment meets a dying agent.
bool Ended(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' ||
           stat[close + 2] == 'X';
}

struct KillCase {
    const char* label;
    unsigned startDelayMs;  // 0: killed once it runs and enforces the tunnel
};

class AgentKilledTest : public CrashTest {
protected:
    AgentKilledTest() { needsDisplay = false; }

    // A tunnel policy registered in the store; its ID.
    std::string RegisterTunnel() {
        auto profile = tavrel::ipsec2k::new_ipsec_profile();
        EXPECT_TRUE(profile);
        if (!profile) return {};
        profile->set_main_mode(3, 2, 2, 3000);
        const tavrel::ipsec2k::ipv4_selector local{{192, 0, 2, 10}, {255, 255, 255, 255}, 0};
        const tavrel::ipsec2k::ipv4_selector remote{{10, 20, 0, 0}, {255, 255, 0, 0}, 0};
        EXPECT_TRUE(profile->add_tunnel(local, remote, 0, {192, 0, 2, 10}, {198, 51, 100, 7}, 3, 2, false,
                                        "agent-killed-test-key", nullptr));
        EXPECT_TRUE(tavrel::ipsec2k::register_policy(*profile));
        return tavrel::ipsec2k::guid_to_text(profile->policy_guid());
    }

    std::string AgentLog() const { return ReadFile(machineRoot + "/agent/agent.log"); }

    // The agent process of this machine root, once it is there.
    pid_t WaitForAgent() {
        pid_t agent = -1;
        WaitFor([&] { return (agent = agent_of_root(machineRoot)) > 0; }, 10);
        return agent;
    }
};

TEST_F(AgentKilledTest, TheNextActivationRestartsTheAgentAndAppliesTheTunnel) {
    const KillCase cases[] = {
        {"while starting, before it applies", 3000},
        {"while it enforces the tunnel", 0},
    };
    int killed = 0, restarted = 0, applied = 0;
    for (const KillCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string policyId = RegisterTunnel();
        ASSERT_FALSE(policyId.empty());
        const std::string policyPath = policy_store_path(policyId);
        ASSERT_TRUE(set_agent_parameter_dword("StartDelayMs", c.startDelayMs));

        if (c.startDelayMs > 0) {
            // The activation waits for the agent, which is held in start pending.
            auto activation = std::async(std::launch::async, [&] { return activate_policy(policyId); });
            const pid_t agent = WaitForAgent();
            ASSERT_GT(agent, 0);
            ASSERT_TRUE(WaitFor([&] { return AgentLog().find("start delayed") != std::string::npos; }, 10))
                << AgentLog();
            ASSERT_EQ(kill(agent, SIGKILL), 0);
            ASSERT_TRUE(WaitFor([&] { return Ended(agent); }, 10));
            ++killed;
            // A start that died is no running agent.
            EXPECT_FALSE(activation.get());
        } else {
            ASSERT_TRUE(activate_policy(policyId)) << AgentLog();
            ASSERT_EQ(agent_status("AppliedPolicy"), policyPath);
            const pid_t agent = WaitForAgent();
            ASSERT_GT(agent, 0);
            ASSERT_EQ(kill(agent, SIGKILL), 0);
            ASSERT_TRUE(WaitFor([&] { return Ended(agent); }, 10));
            ++killed;
        }
        ASSERT_TRUE(WaitFor([&] { return agent_of_root(machineRoot) < 0; }, 10));

        // The next activation.
        ASSERT_TRUE(set_agent_parameter_dword("StartDelayMs", 0));
        const bool activated = activate_policy(policyId);
        EXPECT_TRUE(activated) << AgentLog();
        const bool running = agent_of_root(machineRoot) > 0;
        EXPECT_TRUE(running);
        restarted += activated && running;
        const bool isApplied = agent_status("AppliedPolicy") == policyPath;
        EXPECT_TRUE(isApplied) << AgentLog();
        applied += isApplied;

        // Clean for the next case: nothing active, nothing registered.
        EXPECT_TRUE(tavrel::ipsec2k::deactivate_policy(policyId));
        EXPECT_TRUE(tavrel::ipsec2k::unregister_policy(policyId));
        EXPECT_FALSE(agent_status("AppliedPolicy").has_value());
    }
    EXPECT_EQ(AgentLog().find("agent-killed-test-key"), std::string::npos);
    std::printf("figure: policy agent killed %d times (while starting, while enforcing), restarted by the next "
                "activation %d, tunnel applied again %d\n",
                killed, restarted, applied);
}

// The same with strongSwan: the agent in the client namespace of two, on the
// strongswan backend, a charon on each side. Killed while it enforces the
// tunnel (and charon restarted, so nothing it loaded is left), the next
// activation starts it again, it loads the tunnel and the tunnel comes up.
TEST_F(AgentKilledTest, StrongSwanTunnelIsUpAgainAfterTheNextActivation) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    const std::string missing = swan_test::missing_programs();
    if (!missing.empty()) GTEST_SKIP() << "strongSwan is not installed (" << missing << ")";
    std::filesystem::create_directories(folder + "/swan");
    auto testbed = std::make_unique<swan_test::tunnel_testbed>(folder + "/swan");
    ASSERT_TRUE(testbed->ok()) << testbed->error();
    const std::string key = "agent-killed-swan-key";
    std::string error;
    ASSERT_TRUE(testbed->configure_gateway({}, key, error)) << error;
    ASSERT_TRUE(set_agent_parameter_text(tavrel::agent::backend_value, "strongswan"));
    ASSERT_TRUE(set_agent_parameter_text(tavrel::agent::vici_socket_value, testbed->client_charon().socket()));

    auto profile = tavrel::ipsec2k::new_ipsec_profile();
    ASSERT_TRUE(profile);
    profile->set_main_mode(3, 2, 2, 3000);
    const tavrel::ipsec2k::ipv4_selector local{{10, 98, 0, 2}, {255, 255, 255, 255}, 0};
    const tavrel::ipsec2k::ipv4_selector remote{{10, 99, 0, 0}, {255, 255, 255, 0}, 0};
    ASSERT_TRUE(profile->add_tunnel(local, remote, 0, {10, 98, 0, 2}, {10, 98, 0, 1}, 3, 2, false, key.c_str(),
                                    nullptr));
    ASSERT_TRUE(tavrel::ipsec2k::register_policy(*profile));
    const std::string policyId = tavrel::ipsec2k::guid_to_text(profile->policy_guid());

    // Activations from the client namespace: the agent starts there.
    auto activate = [&] {
        bool activated = false;
        EXPECT_TRUE(testbed->client().run([&] { activated = activate_policy(policyId); }));
        return activated;
    };
    auto up = [&](swan_test::charon_daemon& charon) {
        const std::string sas = charon.list_sas();
        return sas.find("state=ESTABLISHED") != std::string::npos &&
               sas.find("state=INSTALLED") != std::string::npos;
    };
    auto diagnostics = [&] {
        return "client:\n" + testbed->client_charon().list_sas() + "\nagent log:\n" + AgentLog();
    };
    ASSERT_TRUE(activate()) << AgentLog();
    ASSERT_TRUE(WaitFor([&] { return up(testbed->client_charon()); }, 20)) << diagnostics();

    const pid_t agent = WaitForAgent();
    ASSERT_GT(agent, 0);
    ASSERT_EQ(kill(agent, SIGKILL), 0);
    ASSERT_TRUE(WaitFor([&] { return Ended(agent); }, 10));
    ASSERT_TRUE(WaitFor([&] { return agent_of_root(machineRoot) < 0; }, 10));
    // What the killed agent had loaded goes with a charon restarted fresh,
    // so only the next agent can bring the tunnel up.
    testbed->client_charon().stop();
    ASSERT_TRUE(testbed->client_charon().start(error)) << error;
    ASSERT_FALSE(up(testbed->client_charon()));

    const bool activated = activate();
    EXPECT_TRUE(activated) << AgentLog();
    const bool upAgain = WaitFor([&] { return up(testbed->client_charon()); }, 20);
    EXPECT_TRUE(upAgain) << diagnostics();
    EXPECT_EQ(agent_status("AppliedPolicy"), policy_store_path(policyId));
    std::printf("figure: policy agent on strongSwan killed while enforcing, restarted by the next activation %d, "
                "tunnel up again %d\n",
                activated ? 1 : 0, upAgain ? 1 : 0);

    // Down again, the agent before its charon.
    EXPECT_TRUE(tavrel::ipsec2k::deactivate_policy(policyId));
    EXPECT_TRUE(tavrel::ipsec2k::unregister_policy(policyId));
    if (const pid_t last = agent_of_root(machineRoot); last > 0) kill(last, SIGKILL);
    WaitFor([&] { return agent_of_root(machineRoot) < 0; }, 10);
    testbed.reset();
    EXPECT_EQ(AgentLog().find(key), std::string::npos);
}

}  // namespace
}  // namespace crashtest
