// The policy agent daemon reacting to what the policy store holds: a policy
// registered and activated the way the tool does it, then broken in the ways
// a hostile or damaged store can be.
#include <functional>

#include "ipsec2k/ipsec_misc.h"
#include "ipsec2k/ipsec_profile.h"
#include "ipsec2k/ipsec_store.h"
#include "ipsec2k/ipsec_types.h"
#include "service_fixture.h"

namespace agent_test {
namespace {

using namespace tavrel::ipsec2k;

// A std::string copy, so paths can be built by concatenation.
const std::string kStoreRoot = ipsec_store_root;

// A key no log or status file may ever show.
const std::string kSecret = "Tr0ub4dor&3-Geheimnis-\xc3\x84\xc3\x96";
// The plain ASCII start of kSecret. Finding it in any file counts as a leak.
const std::string kSecretCore = "Tr0ub4dor";
const std::string kCaSubject = "C=XX, O=Example Org, CN=Example Root CA";

// certificate selects a CA subject in place of the pre-shared key. default_response adds a default
// response rule that uses the same secret.
std::unique_ptr<k7_the_ipsec_profile> tunnel_profile(bool certificate, bool default_response = false) {
    auto profile = new_ipsec_profile();
    profile->set_main_mode(3, 2, 2, 3000);
    const ipv4_selector local{{192, 168, 10, 0}, {255, 255, 255, 0}, 0};
    const ipv4_selector remote{{10, 20, 0, 0}, {255, 255, 0, 0}, 0};
    const ipv4_address local_endpoint{192, 0, 2, 10};
    const ipv4_address remote_endpoint{198, 51, 100, 7};
    EXPECT_TRUE(profile->add_tunnel(local, remote, 0, local_endpoint, remote_endpoint, 3, 2, true,
                                    certificate ? nullptr : kSecret.c_str(),
                                    certificate ? kCaSubject.c_str() : nullptr));
    if (default_response) {
        EXPECT_TRUE(profile->add_default_response(3, 2, true, kSecret.c_str(), nullptr));
    }
    return profile;
}

class PolicyAgentTest : public service_fixture {
protected:
    void SetUp() override {
        service_fixture::SetUp();
        // What the agent decodes and records is tested here: a charon the
        // host may run takes no part.
        ASSERT_TRUE(set_string(services_key + "PolicyAgent\\Parameters", "Backend", "record"));
    }

    // Registers the profile and activates it as the tool does: the agent is
    // started when stopped, "ActivePolicy" set and control 129 sent.
    void register_and_activate(bool certificate = false, bool default_response = false) {
        // Kept in profile_ so that hostile cases can find the store paths of its objects.
        profile_ = tunnel_profile(certificate, default_response);
        policy_id_ = guid_to_text(profile_->policy_guid());
        ASSERT_TRUE(register_policy(*profile_));
        ASSERT_TRUE(activate_policy(policy_id_));
    }

    // An absent value reads back as "<absent>", as the deactivation checks expect.
    std::string status(const char* value) const {
        return get_string(services_key + "PolicyAgent\\Status", value);
    }

    // Every file the agent and the service manager write, the registry aside.
    std::string everything_but_the_registry() const {
        std::string all;
        // Walks the whole test root. rfind at position 0 is a prefix test, so any file whose name
        // starts with "registry" is skipped: the store legitimately holds the secret.
        for (const auto& entry : fs::recursive_directory_iterator(root())) {
            if (!entry.is_regular_file()) continue;
            if (entry.path().filename().string().rfind("registry", 0) == 0) continue;
            all += read_text_file(entry.path().string());
        }
        return all;
    }

    std::unique_ptr<k7_the_ipsec_profile> profile_;
    std::string policy_id_;
};

TEST_F(PolicyAgentTest, ActivatedTunnelIsLoggedInFullButNeverTheKey) {
    register_and_activate();
    const std::string log = agent_log();
    for (const char* line : {
             "tunnel endpoints: local 192.0.2.10, remote 198.51.100.7",
             "outbound traffic: 192.168.10.0/255.255.255.0 -> 10.20.0.0/255.255.0.0, protocol any",
             "inbound traffic: 10.20.0.0/255.255.0.0 -> 192.168.10.0/255.255.255.0, protocol any",
             "IKE main mode: 3DES SHA1 DH group 2, lifetime 3000 s",
             "ESP quick mode: 3DES SHA1, PFS on",
             "authentication: pre-shared key",
         }) {
        // The failing line and the whole log are printed.
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_NE(log.find("policy " + policy_id_ + " applied"), std::string::npos);
    EXPECT_EQ(status("LastResult"), "applied");
    EXPECT_EQ(status("AppliedPolicy"), policy_store_path(policy_id_));

    // Deactivating takes the tunnel down again.
    ASSERT_TRUE(deactivate_policy(std::nullopt));
    EXPECT_NE(agent_log().find("tunnel taken down (no active policy)"), std::string::npos);
    EXPECT_EQ(status("LastResult"), "cleared");
    EXPECT_EQ(status("AppliedPolicy"), "<absent>");

    // Checked after both activation and deactivation have run and logged.
    EXPECT_EQ(everything_but_the_registry().find(kSecretCore), std::string::npos);
    // The log must be readable and writable by its owner and nothing else; perms::all masks out
    // the special bits.
    EXPECT_EQ(fs::status(root() + "/agent/agent.log").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(PolicyAgentTest, CertificateTunnelNamesItsAuthority) {
    register_and_activate(/*certificate=*/true);
    EXPECT_NE(agent_log().find("authentication: certificate, CA \"" + kCaSubject + "\""), std::string::npos)
        << agent_log();
    EXPECT_EQ(status("LastResult"), "applied");
}

TEST_F(PolicyAgentTest, StopTakesTheTunnelDownFirst) {
    register_and_activate();
    sc_handle agent = open_service("PolicyAgent", 0x124);
    EXPECT_EQ(control(agent, SERVICE_CONTROL_STOP), ERROR_SUCCESS);
    ASSERT_TRUE(wait_for_state(agent, SERVICE_STOPPED));
    const std::string log = agent_log();
    const size_t down = log.find("tunnel taken down (service stop)");
    ASSERT_NE(down, std::string::npos) << log;
    // "stopped" is searched for from the take-down line on, so the take-down must come first.
    EXPECT_LT(down, log.find("stopped", down));
    EXPECT_EQ(status("LastResult"), "cleared");
}

TEST_F(PolicyAgentTest, TerminationSignalStopsCleanly) {
    register_and_activate();
    sc_handle agent = open_service("PolicyAgent", SERVICE_QUERY_STATUS);
    auto record = record_of("PolicyAgent");
    ASSERT_TRUE(record);
    // SIGTERM goes straight to the agent's process, bypassing the service manager. It must still
    // lead to the same take-down and a zero exit code.
    ASSERT_EQ(kill(record->process.pid, SIGTERM), 0);
    ASSERT_TRUE(wait_for_state(agent, SERVICE_STOPPED));
    SERVICE_STATUS status;
    ASSERT_EQ(QueryServiceStatus(agent.get(), &status), ERROR_SUCCESS);
    EXPECT_EQ(status.dwWin32ExitCode, 0u) << "a clean stop, not a crash";
    EXPECT_NE(agent_log().find("tunnel taken down (service stop)"), std::string::npos);
}

TEST_F(PolicyAgentTest, DefaultResponseRuleIsPassedOver) {
    register_and_activate(/*certificate=*/false, /*default_response=*/true);
    // Three rules, the default response rule among them. The agent applies the tunnel and logs its
    // endpoints all the same.
    ASSERT_EQ(profile_->rules().size(), 3u);
    EXPECT_EQ(status("LastResult"), "applied") << status("LastMessage");
    EXPECT_NE(agent_log().find("tunnel endpoints: local 192.0.2.10, remote 198.51.100.7"), std::string::npos);
}

// The slow-start knob lets the tool's "start pending fails at once" rule be
// seen against the real agent.
TEST_F(PolicyAgentTest, ActivationFailsWhileTheAgentIsStartPending) {
    // 600000 ms keeps the agent in start pending for the whole test.
    ASSERT_TRUE(set_dword(services_key + "PolicyAgent\\Parameters", "StartDelayMs", 600000));
    sc_handle agent = open_service("PolicyAgent", SERVICE_ALL_ACCESS);
    ASSERT_EQ(StartService(agent.get()), ERROR_SUCCESS);
    ASSERT_EQ(state_of(agent), SERVICE_START_PENDING);
    profile_ = tunnel_profile(false);
    policy_id_ = guid_to_text(profile_->policy_guid());
    ASSERT_TRUE(register_policy(*profile_));
    // Activation refuses instead of waiting, and leaves ActivePolicy unset.
    EXPECT_FALSE(activate_policy(policy_id_));
    EXPECT_EQ(get_string(kStoreRoot, "ActivePolicy"), "<absent>");
    EXPECT_EQ(state_of(agent), SERVICE_START_PENDING);
}

TEST_F(PolicyAgentTest, ActivationWaitsForAStoppedAgentToComeUp) {
    // The agent takes a while in start pending; activation starts it and
    // polls until it runs, then names the policy and sends the reload.
    ASSERT_TRUE(set_dword(services_key + "PolicyAgent\\Parameters", "StartDelayMs", 400));
    sc_handle agent = open_service("PolicyAgent", SERVICE_ALL_ACCESS);
    ASSERT_EQ(state_of(agent), SERVICE_STOPPED);
    register_and_activate();
    EXPECT_EQ(state_of(agent), SERVICE_RUNNING);
    // ActivePolicy holds the full store path: the store root, "ipsecPolicy", then the policy's
    // GUID text.
    EXPECT_EQ(get_string(kStoreRoot, "ActivePolicy"),
              std::string(ipsec_store_root) + "ipsecPolicy" + policy_id_);
    EXPECT_EQ(status("LastResult"), "applied");
}

TEST_F(PolicyAgentTest, RepeatedReloadsReapplyTheSamePolicy) {
    register_and_activate();
    sc_handle agent = open_service("PolicyAgent", 0x114);
    // Two reloads in a row of an unchanged policy keep it applied and the agent running.
    EXPECT_EQ(control(agent, 129), ERROR_SUCCESS);
    EXPECT_EQ(control(agent, 129), ERROR_SUCCESS);
    EXPECT_EQ(status("LastResult"), "applied");
    EXPECT_EQ(state_of(agent), SERVICE_RUNNING);
}

// Store edits, each given the profile whose objects it breaks.
void set_value(const std::string& path, const char* name, uint32_t type, const std::vector<uint8_t>& data) {
    HKEY key = nullptr;
    // The ASSERT returns from this helper only, and the failing path is printed.
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS) << path;
    EXPECT_EQ(RegSetValueEx(key, name, type, data.data(), static_cast<uint32_t>(data.size())), ERROR_SUCCESS);
    RegCloseKey(key);
}

std::vector<uint8_t> blob_of(const std::string& path) {
    tavrel::ipsec2k::registry_key key;
    std::vector<uint8_t> data;
    uint32_t type = 0;
    // get_value runs only when open succeeds. Either failure yields an empty vector and a failed
    // expectation.
    EXPECT_TRUE(key.open(HKEY_LOCAL_MACHINE, path, open_existing, KEY_READ) && key.get_value("ipsecData", data, type));
    return data;
}

std::vector<uint8_t> text_bytes(const std::string& text) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    // REG_SZ data carries its terminating NUL, as the registry stores strings.
    bytes.push_back(0);
    return bytes;
}

struct hostile_case {
    const char* label;
    // Edits the store using the registered profile to find the objects it breaks.
    std::function<void(const k7_the_ipsec_profile&)> damage;
    // The part of the logged reason that shows the agent saw the fault.
    std::function<std::string(const k7_the_ipsec_profile&)> reason;
};

const hostile_case kHostileCases[] = {
    {"truncated_rule_blob",
     [](const auto& p) {
         auto blob = blob_of(store_path(p.rules()[0]));
         // Keeps only the first 40 bytes of the rule blob.
         blob.resize(40);
         set_value(store_path(p.rules()[0]), "ipsecData", REG_BINARY, blob);
     },
     [](const auto& p) { return p.rules()[0].name + ": ipsecData of ipsecNFA"; }},
    {"wrong_type_guid",
     [](const auto& p) {
         // A well-formed filter blob where the negotiation policy's belongs.
         set_value(store_path(p.negotiation_policies()[0]), "ipsecData", REG_BINARY,
                   blob_of(store_path(p.filter_lists()[0])));
     },
     [](const auto& p) { return p.negotiation_policies()[0].name + ": ipsecData of ipsecNegotiationPolicy"; }},
    {"wrong_length_field",
     [](const auto& p) {
         auto blob = blob_of(store_path(p.isakmp_policy()));
         // Raises a single byte by one, wrapping at 255.
         blob[16] += 1;
         set_value(store_path(p.isakmp_policy()), "ipsecData", REG_BINARY, blob);
     },
     [](const auto& p) { return p.isakmp_policy().name + ": ipsecData of ipsecISAKMPPolicy"; }},
    {"garbage_count",
     [](const auto& p) {
         auto blob = blob_of(store_path(p.rules()[1]));
         for (int i = 20; i < 24; ++i) blob[i] = 0xff;  // authentication method count
         set_value(store_path(p.rules()[1]), "ipsecData", REG_BINARY, blob);
     },
     [](const auto& p) { return p.rules()[1].name + ": ipsecData of ipsecNFA"; }},
    {"oversized_blob",
     [](const auto& p) {
         // The expected reason shows that a value of this size is reported as missing, not as
         // malformed.
         set_value(store_path(p.rules()[0]), "ipsecData", REG_BINARY, std::vector<uint8_t>(70000, 0x41));
     },
     [](const auto& p) { return p.rules()[0].name + ": ipsecData is missing"; }},
    {"dangling_filter_reference",
     [](const auto& p) { ASSERT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, store_path(p.filter_lists()[0]).c_str()), ERROR_SUCCESS); },
     [](const auto& p) { return "ipsecFilter object \"" + p.filter_lists()[0].name + "\" does not exist"; }},
    {"active_policy_naming_no_key",
     [](const auto&) {
         // A well-formed path inside the store whose key does not exist.
         set_value(kStoreRoot, "ActivePolicy", REG_SZ,
                   text_bytes(kStoreRoot + "ipsecPolicy{00000000-0000-0000-0000-000000000001}"));
     },
     [](const auto&) { return std::string("ActivePolicy: ipsecPolicy object \"ipsecPolicy{00000000-0000-0000-0000-000000000001}\" does not exist"); }},
    {"active_policy_outside_the_store",
     [](const auto&) { set_value(kStoreRoot, "ActivePolicy", REG_SZ, text_bytes("SYSTEM\\CurrentControlSet\\Services\\PolicyAgent")); },
     [](const auto&) { return std::string("does not name an ipsecPolicy object"); }},
    {"active_policy_not_text",
     [](const auto&) { set_value(kStoreRoot, "ActivePolicy", REG_BINARY, {1, 2, 3}); },
     [](const auto&) { return std::string("ActivePolicy is not a REG_SZ store path"); }},
    {"reference_leaving_the_store",
     [](const auto& p) {
         // Starts inside the store but climbs out through ".." segments; it must be refused.
         set_value(store_path(p.policy()), "ipsecISAKMPReference", REG_SZ,
                   text_bytes(kStoreRoot + "..\\..\\..\\ipsecISAKMPPolicy{00000000-0000-0000-0000-000000000000}"));
     },
     [](const auto&) { return std::string("does not name an ipsecISAKMPPolicy object"); }},
    {"wrong_class_name",
     [](const auto& p) { set_value(store_path(p.rules()[0]), "ClassName", REG_SZ, text_bytes("ipsecFilter")); },
     [](const auto& p) { return p.rules()[0].name + ": ClassName is not ipsecNFA"; }},
    {"rule_list_not_multi_string",
     [](const auto& p) { set_value(store_path(p.policy()), "ipsecNFAReference", REG_SZ, text_bytes(store_path(p.rules()[0]))); },
     [](const auto& p) { return p.policy().name + ": ipsecNFAReference is not a list of store paths"; }},
    {"unknown_action",
     [](const auto& p) {
         set_value(store_path(p.negotiation_policies()[0]), "ipsecNegotiationPolicyAction", REG_SZ,
                   text_bytes("{00000000-0000-0000-0000-0000000000ff}"));
     },
     [](const auto& p) { return p.negotiation_policies()[0].name + ": unknown negotiation policy action or type"; }},
    {"filters_not_mirrored",
     [](const auto& p) {
         // The inbound filter list is given the outbound list's data, so the two no longer mirror
         // each other.
         set_value(store_path(p.filter_lists()[1]), "ipsecData", REG_BINARY, blob_of(store_path(p.filter_lists()[0])));
     },
     [](const auto& p) { return p.policy().name + ": the inbound filter does not mirror the outbound filter"; }},
};

// gtest prints parameters through PrintTo, which shows the label instead of the function objects.
void PrintTo(const hostile_case& c, std::ostream* out) { *out << c.label; }

class HostileStoreTest : public PolicyAgentTest, public ::testing::WithParamInterface<hostile_case> {};

// Each fault is logged and rejected, the tunnel enforced before is taken
// down, and the agent keeps running and answering.
TEST_P(HostileStoreTest, IsRejectedAndTheAgentKeepsServing) {
    register_and_activate();
    // Applied before the damage, so the rejection must also take down a live tunnel.
    ASSERT_EQ(status("LastResult"), "applied");
    GetParam().damage(*profile_);
    sc_handle agent = open_service("PolicyAgent", 0x114);
    // Control 129 reloads the now damaged store.
    EXPECT_EQ(control(agent, 129), ERROR_SUCCESS);

    const std::string log = agent_log();
    const std::string reason = GetParam().reason(*profile_);
    EXPECT_NE(log.find("policy rejected: "), std::string::npos) << log;
    EXPECT_NE(log.find(reason), std::string::npos) << "expected: " << reason << "\n" << log;
    EXPECT_NE(log.find("tunnel taken down (policy rejected)"), std::string::npos);
    EXPECT_EQ(status("LastResult"), "rejected");
    EXPECT_NE(status("LastMessage").find(reason), std::string::npos);
    // After a rejection, no policy counts as applied.
    EXPECT_EQ(status("AppliedPolicy"), "<absent>");

    EXPECT_EQ(state_of(agent), SERVICE_RUNNING);
    // A second reload is still accepted, proving the agent answers after the rejection.
    EXPECT_EQ(control(agent, 129), ERROR_SUCCESS);
    // Rejection messages must not leak the secret either.
    EXPECT_EQ(everything_but_the_registry().find(kSecretCore), std::string::npos);
}

// Each fault is named after its label in the test output.
INSTANTIATE_TEST_SUITE_P(Faults, HostileStoreTest, ::testing::ValuesIn(kHostileCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace agent_test
