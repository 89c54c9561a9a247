// The policy agent on its strongswan backend, end to end: the policy is
// registered and activated exactly as the tool's Connect does it, with the
// agent running in the client namespace and talking to the client's charon;
// the gateway is a second charon in its own namespace with 10.99.0.0/24
// behind it. The tunnel must come up on both sides, carry the monitor's
// echo, and go away on Disconnect; failed negotiations must be named.
#include <chrono>
#include <functional>
#include <thread>

#include "agent/backend_selection.h"
#include "certificates/certificate_name.h"
#include "charon_testbed.h"
#include "ipsec2k/ipsec_profile.h"
#include "ipsec2k/ipsec_store.h"
#include "ipsec2k/ipsec_types.h"
#include "monitor/tvping.h"
#include "platform/cert_store.h"
#include "service_fixture.h"

namespace agent_test {
namespace {

using namespace tavrel::ipsec2k;
using namespace std::chrono_literals;
using swan_test::charon_daemon;
using swan_test::gateway_settings;
using swan_test::tunnel_testbed;

// A key no file but the policy store may hold, and no test output may show.
const std::string kSecret = "swan-Geheimnis-\xc3\x84-7f3a";
// Files are searched for this ASCII prefix of kSecret, so a copy is found even where the bytes
// after it are written differently.
const std::string kSecretCore = "swan-Geheimnis";

// Integrity values as add_tunnel and check_configured_strongswan take them; 0 is the value the
// host check reports as ESP without integrity.
constexpr uint32_t kIntegritySha1 = 2;
constexpr uint32_t kIntegrityNone = 0;

bool tunnel_up(const charon_daemon& charon) {
    const std::string sas = charon.list_sas();
    // Both states must be listed: ESTABLISHED for the IKE SA and INSTALLED for the child SA. A
    // finished main mode alone does not count as up.
    return sas.find("state=ESTABLISHED") != std::string::npos && sas.find("state=INSTALLED") != std::string::npos;
}


// The number after "key=" in charon's raw output, or -1.
long number_after(const std::string& text, const std::string& key) {
    const size_t at = text.find(key + "=");
    // Only the first "key=" is read. strtol stops at the first character that is not a digit.
    return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + key.size() + 1, nullptr, 10);
}

// Adds the certificates of a PKCS #12 file to one of the machine's stores.
bool import_into_store(const std::string& pfx_path, const char* store_name) {
    // Opens the PFX with the testbed's password and copies each certificate into the named
    // local-machine store, replacing an equal one already there. The loop stops at the first add
    // that fails.
    const std::string data = read_text_file(pfx_path);
    using namespace tavrel::platform;
    HCERTSTORE pfx = PFXImportCertStore(reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                        swan_test::kPfxPassword, 0);
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE, store_name);
    bool added = pfx && store;
    PCCERT_CONTEXT certificate = nullptr;
    while (added && (certificate = CertEnumCertificatesInStore(pfx, certificate)) != nullptr) {
        added = CertAddCertificateContextToStore(store, certificate, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    }
    // After a full loop the context is null; one is left only when an add failed, and it is
    // released here.
    if (certificate) CertFreeCertificateContext(certificate);
    if (store) CertCloseStore(store, 0);
    if (pfx) CertCloseStore(pfx, 0);
    return added;
}

class StrongswanTunnelTest : public service_fixture {
protected:
    void SetUp() override {
        // Both skips come before service_fixture::SetUp and before ready_ is set, so TearDown of a
        // skipped test touches nothing.
        if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        const std::string missing = swan_test::missing_programs();
        if (!missing.empty()) GTEST_SKIP() << "strongSwan is not installed (" << missing << "); see scripts/install-deps";
        service_fixture::SetUp();
        ready_ = true;
        // mkdtemp replaces the XXXXXX in place, which is why pattern is passed as a writable
        // buffer.
        std::string pattern = fs::temp_directory_path().string() + "/tavrel-swan.XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        testbed_ = std::make_unique<tunnel_testbed>(folder_);
        ASSERT_TRUE(testbed_->ok()) << testbed_->error();
        // The agent's parameters point it at the client charon's vici socket and force the
        // strongswan backend; one test later deletes "Backend" to test the automatic choice.
        ASSERT_TRUE(set_string(parameters_, vici_value(), testbed_->client_charon().socket()));
        ASSERT_TRUE(set_string(parameters_, "Backend", "strongswan"));
    }

    void TearDown() override {
        if (!ready_) return;
        // The testbed is destroyed only after the agent is stopped, so the agent never sees its
        // charon vanish during teardown.
        service_fixture::TearDown();  // the agent goes first
        testbed_.reset();
        std::error_code ignored;
        if (!folder_.empty()) fs::remove_all(folder_, ignored);
    }

    static const char* vici_value() { return tavrel::agent::vici_socket_value; }

    // The profile the tool builds on Connect: our address alone, the network
    // behind the gateway, main mode 3DES/SHA1/group 2 for 3000 s.
    std::unique_ptr<k7_the_ipsec_profile> profile(bool certificates, bool pfs, uint32_t esp_integrity = kIntegritySha1) {
        auto made = new_ipsec_profile();
        // The arguments are cipher 3, integrity 2, group 2 and a 3000 s lifetime; the connection
        // tests expect them to come out as "3des-sha1-modp1024".
        made->set_main_mode(3, 2, 2, 3000);
        const ipv4_selector local{{10, 98, 0, 2}, {255, 255, 255, 255}, 0};
        const ipv4_selector remote{{10, 99, 0, 0}, {255, 255, 255, 0}, 0};
        const ipv4_address local_endpoint{10, 98, 0, 2};
        const ipv4_address remote_endpoint{10, 98, 0, 1};
        const std::string authority = certificates ? import_certificates() : std::string();
        // Exactly one way of authenticating is given: the secret for PSK, or the authority's name
        // string for certificates, with the other left null.
        EXPECT_TRUE(made->add_tunnel(local, remote, 0, local_endpoint, remote_endpoint, 3, esp_integrity, pfs,
                                     certificates ? nullptr : kSecret.c_str(),
                                     certificates ? authority.c_str() : nullptr));
        return made;
    }

    // The CA into "Root", our certificate and key into "MY"; the authority's
    // name string as the certificate dialog gives it.
    std::string import_certificates() {
        // An empty folder means the shared certificates could not be made; the imports below would
        // then fail as well.
        const swan_test::test_certificates& made = swan_test::certificates();
        EXPECT_FALSE(made.folder.empty()) << "openssl could not make the certificates";
        EXPECT_TRUE(import_into_store(made.ca_pfx, tavrel::platform::kRootStoreName));
        EXPECT_TRUE(import_into_store(made.client_pfx, tavrel::platform::kPersonalStoreName));
        using namespace tavrel::platform;
        HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                        CERT_SYSTEM_STORE_LOCAL_MACHINE, kRootStoreName);
        // The first certificate listed in Root is taken to be the authority, since the test
        // imports its CA there just before this.
        PCCERT_CONTEXT authority = root ? CertEnumCertificatesInStore(root, nullptr) : nullptr;
        std::string name = authority ? tavrel::certificates::certificate_name_string(authority, false) : "";
        if (authority) CertFreeCertificateContext(authority);
        if (root) CertCloseStore(root, 0);
        return name;
    }

    // The key defaults to the client's secret; the wrong-key case passes another one.
    bool configure_gateway(const gateway_settings& settings, const std::string& key = kSecret) {
        std::string error;
        const bool configured = testbed_->configure_gateway(settings, key, error);
        EXPECT_TRUE(configured) << error;
        return configured;
    }

    // Connect as the tool does it: register, then activate, which starts the
    // agent (here from inside the client namespace, so it runs there).
    void connect(const k7_the_ipsec_profile& made) {
        // The policy id is taken from the profile's GUID before registering, and it is what
        // activate_policy and unregister_policy take.
        const std::string id = guid_to_text(made.policy_guid());
        ASSERT_TRUE(register_policy(made));
        bool activated = false;
        // Activation runs inside the client namespace, so the agent process it starts lives there
        // and reaches the client charon's socket.
        ASSERT_TRUE(testbed_->client().run([&] { activated = activate_policy(id); }));
        ASSERT_TRUE(activated) << agent_log();
        // Recorded only after a successful activation, so disconnect unregisters only policies
        // that were fully connected.
        policy_ids_.push_back(id);
    }

    // Disconnect as the tool does it.
    void disconnect() {
        // Deactivation comes first, with no policy named, and each recorded policy is unregistered
        // afterwards; the list is then cleared so a second disconnect does nothing.
        EXPECT_TRUE(deactivate_policy(std::nullopt));
        for (const std::string& id : policy_ids_) EXPECT_TRUE(unregister_policy(id));
        policy_ids_.clear();
    }

    // Polls every 20 ms. The condition is checked at least once and again after each sleep, and
    // false is returned only once the limit has passed with it still false.
    static bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit = 15s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    bool both_sides_up() { return tunnel_up(testbed_->client_charon()) && tunnel_up(testbed_->gateway_charon()); }

    // The monitor's echo from the client to the gateway's private address;
    // a few tries, as the monitor's warm-up echo allows.
    int32_t echo_through_tunnel() {
        // result starts at -1, so a run that never pings reports failure. Each of at most three
        // echoes waits 2000 ms, and the loop stops at the first answered one.
        int32_t result = -1;
        testbed_->client().run([&] {
            tavrel::monitor::tvping ping;
            ping.timeoutMs = 2000;
            for (int attempt = 0; attempt < 3 && result != 0; ++attempt) result = ping.echo(swan_test::kGatewayPrivateAddress);
        });
        return result;
    }

    std::string status(const char* value) const { return get_string(services_key + "PolicyAgent\\Status", value); }

    std::string sas_of_both() {
        return "client:\n" + testbed_->client_charon().list_sas() + "\ngateway:\n" +
               testbed_->gateway_charon().list_sas() + "\nagent log:\n" + agent_log();
    }

    // Every file of the machine root but the registry, and both charons' folders.
    std::string every_file_but_the_registry() const {
        // Walks both trees recursively and concatenates every regular file. rfind(..., 0) == 0 is
        // a prefix test, so any file whose name starts with "registry" is skipped.
        std::string all;
        for (const std::string& top : {root(), folder_}) {
            for (const auto& entry : fs::recursive_directory_iterator(top)) {
                if (!entry.is_regular_file()) continue;
                if (entry.path().filename().string().rfind("registry", 0) == 0) continue;
                all += read_text_file(entry.path().string());
            }
        }
        return all;
    }

    std::string agent_folder() const { return root() + "/agent/strongswan"; }

    // Set at construction from the fixture's services_key. SetUp writes into it, and the
    // default-backend test deletes a value from it.
    const std::string parameters_ = services_key + "PolicyAgent\\Parameters";
    std::unique_ptr<tunnel_testbed> testbed_;
    std::vector<std::string> policy_ids_;
    std::string folder_;
    bool ready_ = false;
};

struct tunnel_case {
    const char* label;
    bool certificates;
    bool pfs;
};

// Gives gtest the case label instead of a byte dump in test names and failure output.
void PrintTo(const tunnel_case& c, std::ostream* out) { *out << c.label; }

class TunnelTest : public StrongswanTunnelTest, public ::testing::WithParamInterface<tunnel_case> {};

TEST_P(TunnelTest, ComesUpCarriesTheEchoAndGoesDownOnDisconnect) {
    const tunnel_case& c = GetParam();
    gateway_settings gateway;
    gateway.certificates = c.certificates;
    // The gateway offers the modp1024 group for ESP only when the client uses PFS; otherwise the
    // two sides' proposals would not match.
    gateway.esp_proposal = c.pfs ? "3des-sha1-modp1024" : "3des-sha1";
    ASSERT_TRUE(configure_gateway(gateway));
    auto made = profile(c.certificates, c.pfs);
    connect(*made);

    // Up on both sides, with what the store holds.
    ASSERT_TRUE(wait_until([&] { return both_sides_up(); })) << sas_of_both();
    const std::string client_sas = testbed_->client_charon().list_sas();
    const std::string gateway_sas = testbed_->gateway_charon().list_sas();
    EXPECT_NE(client_sas.find("version=1"), std::string::npos) << client_sas;
    EXPECT_NE(client_sas.find("encr-alg=3DES_CBC integ-alg=HMAC_SHA1_96 prf-alg=PRF_HMAC_SHA1 dh-group=MODP_1024"),
              std::string::npos)
        << client_sas;
    // The expected value is 2700 from the split of 3000; the lower bound leaves room for the
    // listed value to fall as time passes before the listing.
    const long reauth = number_after(client_sas, "reauth-time");
    EXPECT_GT(reauth, 2600) << "the main mode lifetime is 3000 s, re-authenticated 300 s early";
    EXPECT_LE(reauth, 2700);
    EXPECT_NE(gateway_sas.find("integ-alg=HMAC_SHA1_96"), std::string::npos);
    // The search starts at "child-sas" so the IKE SA's own dh-group is not counted; a group on the
    // child SA must be present exactly when PFS is on.
    EXPECT_EQ(gateway_sas.find("dh-group=MODP_1024", gateway_sas.find("child-sas")) != std::string::npos, c.pfs)
        << gateway_sas;
    // The gateway lists the selectors mirrored: its local side is the protected /24 and its remote
    // side is our /32.
    EXPECT_NE(gateway_sas.find("local-ts=[10.99.0.0/24] remote-ts=[10.98.0.2/32]"), std::string::npos) << gateway_sas;

    // The monitor's echo is answered, through the tunnel.
    EXPECT_EQ(echo_through_tunnel(), 0);
    // packets-in on the gateway shows the echo went through the SA, not merely that an answer
    // arrived.
    EXPECT_GT(number_after(testbed_->gateway_charon().list_sas(), "packets-in"), 0) << sas_of_both();
    EXPECT_TRUE(wait_until([&] { return status("TunnelState") == "up"; })) << status("TunnelMessage");
    EXPECT_EQ(status("LastResult"), "applied");

    // The agent's folder: private, the connection described, no secret.
    EXPECT_EQ(fs::status(agent_folder()).permissions() & fs::perms::all, fs::perms::owner_all);
    for (const char* file : {"connection.conf", "loaded"}) {
        EXPECT_EQ(fs::status(agent_folder() + "/" + file).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << file;
    }
    EXPECT_NE(read_text_file(agent_folder() + "/connection.conf").find("esp_proposals = " + gateway.esp_proposal),
              std::string::npos);

    // Disconnect: the SAs go on both sides, and so does "ActivePolicy".
    disconnect();
    // Disconnect must take the client's SAs down before it returns. The gateway learns of it over
    // the network, so its side is waited for.
    EXPECT_TRUE(testbed_->client_charon().has_no_sa()) << sas_of_both();
    EXPECT_TRUE(wait_until([&] { return testbed_->gateway_charon().has_no_sa(); })) << sas_of_both();
    // "<absent>" is what get_string gives for a value that does not exist.
    EXPECT_EQ(get_string(ipsec_store_root, "ActivePolicy"), "<absent>");
    EXPECT_EQ(status("TunnelState"), "down");
    EXPECT_FALSE(fs::exists(agent_folder() + "/loaded"));
    std::string conns;
    testbed_->client_charon().swanctl({"--list-conns"}, &conns);
    EXPECT_EQ(conns.find("tavrel-"), std::string::npos) << conns;

    const std::string log = agent_log();
    // Each line is searched for independently, so their order in the log is not checked.
    for (const char* line : {"backend strongswan (configured", "strongswan: loaded connection tavrel-",
                             "strongswan: initiating main mode with 10.98.0.1", "strongswan: tunnel up: 10.98.0.2/32 === 10.99.0.0/24",
                             "strongswan: took down tavrel-"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_EQ(every_file_but_the_registry().find(kSecretCore), std::string::npos);
}

const tunnel_case kTunnels[] = {
    {"psk", false, false},
    {"psk_pfs", false, true},
    {"certificates", true, false},
    {"certificates_pfs", true, true},
};

INSTANTIATE_TEST_SUITE_P(Authentication, TunnelTest, ::testing::ValuesIn(kTunnels),
                         [](const auto& info) { return std::string(info.param.label); });

struct failure_case {
    const char* label;
    const char* gateway_key;
    const char* ike_proposal;
    const char* esp_proposal;
    bool foreign_certificate;  // certificates, the gateway's from another CA
    const char* cause;
};

void PrintTo(const failure_case& c, std::ostream* out) { *out << c.label; }

class NegotiationFailureTest : public StrongswanTunnelTest, public ::testing::WithParamInterface<failure_case> {};

TEST_P(NegotiationFailureTest, BringsNoTunnelAndTheLogNamesTheCause) {
    const failure_case& c = GetParam();
    gateway_settings gateway;
    gateway.ike_proposal = c.ike_proposal;
    gateway.esp_proposal = c.esp_proposal;
    // A foreign certificate implies certificate authentication on both sides, so the client's
    // profile below also uses certificates in that case alone.
    gateway.certificates = gateway.foreign_certificate = c.foreign_certificate;
    ASSERT_TRUE(configure_gateway(gateway, c.gateway_key ? c.gateway_key : kSecret));
    auto made = profile(c.foreign_certificate, false);
    connect(*made);
    // LastResult is already "applied" right after connect, even though negotiation fails later;
    // the failure shows only in TunnelState and TunnelMessage.
    EXPECT_EQ(status("LastResult"), "applied") << "the control is answered once the tunnel is loaded";

    EXPECT_TRUE(wait_until([&] { return agent_log().find(c.cause) != std::string::npos; })) << agent_log();
    EXPECT_TRUE(wait_until([&] { return status("TunnelState") == "failed"; }));
    EXPECT_NE(status("TunnelMessage").find(c.cause), std::string::npos) << status("TunnelMessage");
    // No child SA may be installed on the gateway, and the echo below must fail.
    EXPECT_EQ(testbed_->gateway_charon().list_sas().find("state=INSTALLED"), std::string::npos) << sas_of_both();
    EXPECT_NE(echo_through_tunnel(), 0);
    EXPECT_EQ(every_file_but_the_registry().find(kSecretCore), std::string::npos);
}

// Each case differs from a working setup in exactly one point: the gateway's key, its IKE
// proposal, its ESP proposal, or the CA behind its certificate.
const failure_case kFailures[] = {
    {"wrong_key", "a-key-the-client-does-not-have", "3des-sha1-modp1024", "3des-sha1", false,
     "the pre-shared keys differ"},
    {"main_mode_proposal", nullptr, "aes128-sha256-modp2048", "3des-sha1", false,
     "the gateway accepted none of our main mode (IKE) proposals"},
    {"quick_mode_proposal", nullptr, "3des-sha1-modp1024", "aes128-sha256", false,
     "the gateway accepted none of our quick mode (ESP) proposals"},
    {"gateway_certificate_of_another_authority", nullptr, "3des-sha1-modp1024", "3des-sha1", true,
     "the gateway's certificate is not trusted"},
};

INSTANTIATE_TEST_SUITE_P(Mismatches, NegotiationFailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.label); });

// With integrity 0 the agent must refuse before loading anything: LastResult is "failed", the
// reason appears in both the message and the log, and no tavrel- connection remains in charon.
TEST_F(StrongswanTunnelTest, EspWithoutIntegrityIsReportedNotHidden) {
    ASSERT_TRUE(configure_gateway({}));
    auto made = profile(false, false, kIntegrityNone);
    connect(*made);
    const std::string reason = "ESP without integrity cannot be installed by charon's userspace ESP";
    EXPECT_EQ(status("LastResult"), "failed");
    EXPECT_NE(status("LastMessage").find(reason), std::string::npos) << status("LastMessage");
    EXPECT_NE(agent_log().find(reason), std::string::npos) << agent_log();
    std::string conns;
    testbed_->client_charon().swanctl({"--list-conns"}, &conns);
    EXPECT_EQ(conns.find("tavrel-"), std::string::npos) << "nothing is half loaded: " << conns;
    EXPECT_TRUE(testbed_->gateway_charon().has_no_sa());
}

TEST_F(StrongswanTunnelTest, TunnelIsLoadedAgainWhenCharonRestarts) {
    gateway_settings gateway;
    gateway.esp_proposal = "3des-sha1-modp1024";
    ASSERT_TRUE(configure_gateway(gateway));
    auto made = profile(false, true);
    connect(*made);
    ASSERT_TRUE(wait_until([&] { return both_sides_up(); })) << sas_of_both();

    // charon dies and comes back knowing nothing of the tunnel.
    testbed_->client_charon().stop();
    ASSERT_TRUE(wait_until([&] { return agent_log().find("charon stopped answering") != std::string::npos; }))
        << agent_log();
    std::string error;
    ASSERT_TRUE(testbed_->client_charon().start(error)) << error;
    EXPECT_TRUE(wait_until([&] { return tunnel_up(testbed_->client_charon()); })) << sas_of_both();
    EXPECT_EQ(echo_through_tunnel(), 0) << sas_of_both();
    const std::string log = agent_log();
    const size_t gone = log.find("charon stopped answering");
    // Each search starts where the previous match was found, which enforces order. If the first
    // line is missing, gone is npos and back becomes npos too.
    const size_t back = log.find("reading the active policy (charon answers)", gone);
    EXPECT_NE(back, std::string::npos) << log;
    EXPECT_NE(log.find("strongswan: loaded connection", back), std::string::npos) << log;
    EXPECT_EQ(every_file_but_the_registry().find(kSecretCore), std::string::npos);
}

TEST_F(StrongswanTunnelTest, NewActivePolicyReplacesTheTunnelAndTheSamePolicyKeepsIt) {
    ASSERT_TRUE(configure_gateway({}));
    auto first = profile(false, false);
    connect(*first);
    ASSERT_TRUE(wait_until([&] { return both_sides_up(); })) << sas_of_both();

    // The same policy again (a poll, a second control): the SA stays.
    const long first_sa = number_after(testbed_->client_charon().list_sas(), "uniqueid");
    sc_handle agent = open_service("PolicyAgent", SERVICE_ALL_ACCESS);
    ASSERT_EQ(control(agent, 129), ERROR_SUCCESS);
    EXPECT_EQ(number_after(testbed_->client_charon().list_sas(), "uniqueid"), first_sa);
    EXPECT_NE(agent_log().find("unchanged"), std::string::npos) << agent_log();

    // Another policy named active: the old tunnel goes, the new one comes.
    auto second = profile(false, false);
    connect(*second);
    // substr(1, 36) drops the braces of the id text, giving the GUID part of the connection name.
    const std::string second_name = "tavrel-" + policy_ids_.back().substr(1, 36);
    std::string conns;
    testbed_->client_charon().swanctl({"--list-conns"}, &conns);
    EXPECT_NE(conns.find(second_name), std::string::npos) << conns;
    EXPECT_EQ(conns.find("tavrel-" + policy_ids_.front().substr(1, 36)), std::string::npos) << conns;
    EXPECT_TRUE(wait_until([&] { return tunnel_up(testbed_->client_charon()); })) << sas_of_both();
    EXPECT_NE(testbed_->client_charon().list_sas().find(second_name), std::string::npos);

    // The service stops: everything goes first.
    ASSERT_EQ(control(agent, SERVICE_CONTROL_STOP), ERROR_SUCCESS);
    ASSERT_TRUE(wait_for_state(agent, SERVICE_STOPPED));
    EXPECT_TRUE(testbed_->client_charon().has_no_sa()) << sas_of_both();
    EXPECT_TRUE(wait_until([&] { return testbed_->gateway_charon().has_no_sa(); })) << sas_of_both();
}

TEST_F(StrongswanTunnelTest, WhatACrashedAgentLeftInCharonGoesAtItsNextStart) {
    ASSERT_TRUE(configure_gateway({}));
    auto first = profile(false, false);
    connect(*first);
    ASSERT_TRUE(wait_until([&] { return both_sides_up(); })) << sas_of_both();
    const std::string first_name = "tavrel-" + policy_ids_.front().substr(1, 36);

    // The agent dies; the tool's Disconnect cannot reach it.
    auto record = record_of("PolicyAgent");
    ASSERT_TRUE(record);
    // SIGKILL leaves the agent no chance to clean up. The following disconnect therefore only
    // changes the store, and charon keeps the first connection.
    ASSERT_EQ(kill(record->process.pid, SIGKILL), 0);
    ASSERT_TRUE(wait_gone(record->process.pid));
    disconnect();
    std::string conns;
    testbed_->client_charon().swanctl({"--list-conns"}, &conns);
    ASSERT_NE(conns.find(first_name), std::string::npos) << "charon still holds the tunnel";

    // The next Connect starts the agent, which clears what it finds first.
    auto second = profile(false, false);
    // Starting the agent for the second policy must first remove the stale connection from before
    // the crash, which the log line confirms, and then bring up the new tunnel.
    connect(*second);
    testbed_->client_charon().swanctl({"--list-conns"}, &conns);
    EXPECT_EQ(conns.find(first_name), std::string::npos) << conns;
    EXPECT_NE(agent_log().find("strongswan: took down " + first_name), std::string::npos) << agent_log();
    EXPECT_TRUE(wait_until([&] { return both_sides_up(); })) << sas_of_both();
    EXPECT_EQ(testbed_->client_charon().list_sas().find(first_name), std::string::npos);
}

TEST_F(StrongswanTunnelTest, HostCheckSaysWhetherCharonAnswersAndCanInstallTheProposal) {
    using tavrel::agent::check_configured_strongswan;
    const tavrel::agent::ike_proposal ike{3, 2, 2, 3000};
    // The arguments are the service name, the IKE proposal, the ESP proposal as {cipher,
    // integrity}, and PFS. The detail also names charon's version, checked here by its "5.9".
    auto readiness = check_configured_strongswan("PolicyAgent", ike, {3, 2}, true);
    EXPECT_TRUE(readiness.charon_answers) << readiness.detail;
    EXPECT_TRUE(readiness.proposal_installable) << readiness.detail;
    EXPECT_NE(readiness.detail.find("5.9"), std::string::npos) << readiness.detail;

    // With integrity 0 charon still answers, but the proposal is not installable against the
    // testbed's charon.
    readiness = check_configured_strongswan("PolicyAgent", ike, {3, 0}, false);
    EXPECT_TRUE(readiness.charon_answers);
    EXPECT_FALSE(readiness.proposal_installable);
    EXPECT_NE(readiness.detail.find("ESP without integrity"), std::string::npos) << readiness.detail;

    // With the client charon stopped, the check must report that charon does not answer, and name
    // the socket it tried.
    testbed_->client_charon().stop();
    readiness = check_configured_strongswan("PolicyAgent", ike, {3, 2}, true);
    EXPECT_FALSE(readiness.charon_answers);
    EXPECT_NE(readiness.detail.find("charon does not answer on " + testbed_->client_charon().socket()),
              std::string::npos)
        << readiness.detail;
}

TEST_F(StrongswanTunnelTest, WithoutABackendValueChoosesStrongswanWhenCharonAnswers) {
    {
        tavrel::ipsec2k::registry_key key;
        ASSERT_TRUE(key.open(HKEY_LOCAL_MACHINE, parameters_, open_existing, KEY_ALL_ACCESS));
        ASSERT_TRUE(key.delete_value("Backend"));
    }
    ASSERT_TRUE(configure_gateway({}));
    auto made = profile(false, false);
    connect(*made);
    EXPECT_NE(agent_log().find("backend strongswan (no backend configured and charon answers on " +
                               testbed_->client_charon().socket()),
              std::string::npos)
        << agent_log();
    EXPECT_TRUE(wait_until([&] { return both_sides_up(); })) << sas_of_both();
}

}  // namespace
}  // namespace agent_test
