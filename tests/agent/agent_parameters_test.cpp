// The agent's backend as its "Parameters" choose it, and the store read
// again every polling interval of the active policy, against the real daemon.
// No charon takes part: the vici socket named is one nothing listens on.
#include <chrono>
#include <thread>

#include "agent/backend_selection.h"
#include "ipsec2k/ipsec_misc.h"
#include "ipsec2k/ipsec_profile.h"
#include "ipsec2k/ipsec_store.h"
#include "service_fixture.h"

namespace agent_test {
namespace {

using namespace tavrel::ipsec2k;

// One tunnel rule between two fixed subnets and endpoints, authenticated with a pre-shared key. A
// failed add_tunnel fails the test but still returns the profile.
std::unique_ptr<k7_the_ipsec_profile> small_tunnel() {
    auto profile = new_ipsec_profile();
    profile->set_main_mode(3, 2, 2, 3000);
    const ipv4_selector local{{192, 168, 10, 0}, {255, 255, 255, 0}, 0};
    const ipv4_selector remote{{10, 20, 0, 0}, {255, 255, 0, 0}, 0};
    const ipv4_address local_endpoint{192, 0, 2, 10};
    const ipv4_address remote_endpoint{198, 51, 100, 7};
    EXPECT_TRUE(profile->add_tunnel(local, remote, 0, local_endpoint, remote_endpoint, 3, 2, false,
                                    "parameters-test-key", nullptr));
    return profile;
}

class AgentParametersTest : public service_fixture {
protected:
    // The key whose "Backend" and "ViciSocket" values these tests write for the agent.
    const std::string parameters = services_key + "PolicyAgent\\Parameters";
    // A path inside the test's own root where nothing listens, so any charon probe the agent makes
    // gets no answer.
    std::string missing_socket() const { return root() + "/no-charon.vici"; }

    // policy_id_ is set before the asserts, so status and store lookups can use it. A failing
    // ASSERT returns from this helper only.
    void activate(const k7_the_ipsec_profile& profile) {
        policy_id_ = guid_to_text(profile.policy_guid());
        ASSERT_TRUE(register_policy(profile));
        ASSERT_TRUE(activate_policy(policy_id_));
    }
    std::string status(const char* value) const { return get_string(services_key + "PolicyAgent\\Status", value); }

    std::string policy_id_;
};

struct selection_case {
    const char* label;
    // The case with nullptr writes no "Backend" value at all, so the agent chooses by itself.
    const char* backend;  // nullptr: no value
    const char* logged;   // what the start line says
    const char* result;   // LastResult after activation
};

class BackendSelectionTest : public AgentParametersTest, public ::testing::WithParamInterface<selection_case> {};

TEST_P(BackendSelectionTest, LogsWhichBackendAndWhy) {
    const selection_case& c = GetParam();
    // ViciSocket is set in every case. Even the unconfigured case therefore probes a socket that
    // nothing answers on.
    ASSERT_TRUE(set_string(parameters, "ViciSocket", missing_socket()));
    if (c.backend) {
        ASSERT_TRUE(set_string(parameters, "Backend", c.backend));
    }
    auto profile = small_tunnel();
    activate(*profile);
    const std::string log = agent_log();
    // The whole log is printed on a mismatch.
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_EQ(status("LastResult"), c.result) << status("LastMessage");
}

// Without "Backend" and without charon, and with an unknown name, the agent falls back to record
// and the policy applies. An explicit strongswan stays strongswan, so activation fails for lack of
// charon.
const selection_case kSelections[] = {
    {"none_and_no_charon", nullptr, "backend record (no backend configured and no charon answers on", "applied"},
    {"record", "record", "backend record (configured)", "applied"},
    {"unknown", "ipsec-tools", "backend record (the configured backend \"ipsec-tools\" is unknown", "applied"},
    {"strongswan_without_charon", "strongswan", "backend strongswan (configured", "failed"},
};

// Each instance is named after its label instead of an index.
INSTANTIATE_TEST_SUITE_P(Backends, BackendSelectionTest, ::testing::ValuesIn(kSelections),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(AgentParametersTest, StrongswanWithoutCharonSaysSoToTheTool) {
    ASSERT_TRUE(set_string(parameters, "Backend", "strongswan"));
    ASSERT_TRUE(set_string(parameters, "ViciSocket", missing_socket()));
    auto profile = small_tunnel();
    activate(*profile);
    EXPECT_EQ(status("LastResult"), "failed");
    EXPECT_NE(status("LastMessage").find("charon does not answer on " + missing_socket()), std::string::npos)
        << status("LastMessage");
    // The folder for generated files exists and is the agent's alone.
    const auto folder = fs::status(root() + "/agent/strongswan");
    ASSERT_TRUE(fs::is_directory(folder));
    // Masking with perms::all compares only the nine rwx bits, so any special bits do not affect
    // the check.
    EXPECT_EQ(folder.permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(AgentParametersTest, ReadsTheStoreAgainEveryPollingInterval) {
    ASSERT_TRUE(set_string(parameters, "Backend", "record"));
    auto profile = small_tunnel();
    // The policy's own polling interval, shortened to one second.
    ipsec_policy policy = profile->policy();
    policy.polling_interval = 1;
    ipsec_blob blob;
    // The re-encoded blob differs from the registered one only in its one-second interval.
    encode_ipsec_data(policy, blob);
    activate(*profile);
    {
        tavrel::ipsec2k::registry_key key;
        ASSERT_TRUE(key.open(HKEY_LOCAL_MACHINE, policy_store_path(policy_id_), open_existing, KEY_ALL_ACCESS));
        // The registered policy's ipsecData is overwritten with the one-second blob after
        // activation. The reload below makes the agent read it.
        ASSERT_TRUE(key.set_binary("ipsecData", blob));
    }
    sc_handle agent = open_service("PolicyAgent", 0x114);
    // Control 129 is the reload, as in activation. It makes the agent reread the store and take up
    // the shortened interval.
    ASSERT_EQ(control(agent, 129), ERROR_SUCCESS);
    ASSERT_EQ(status("LastResult"), "applied");

    // "ActivePolicy" goes without a control: the next poll notices.
    {
        tavrel::ipsec2k::registry_key key;
        ASSERT_TRUE(key.open(HKEY_LOCAL_MACHINE, ipsec_store_root, open_existing, KEY_ALL_ACCESS));
        ASSERT_TRUE(key.delete_value("ActivePolicy"));
    }
    // Polls every 20 ms for at most 15 s. With a one-second interval, a poll should clear the
    // tunnel well inside that bound.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (status("LastResult") != "cleared" && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Checked again after the loop, so a timeout fails with the last value seen.
    EXPECT_EQ(status("LastResult"), "cleared");
    const std::string log = agent_log();
    EXPECT_NE(log.find("reading the active policy (polling interval)"), std::string::npos) << log;
    EXPECT_NE(log.find("tunnel taken down (no active policy)"), std::string::npos) << log;
}

}  // namespace
}  // namespace agent_test
