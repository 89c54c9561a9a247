// The tool end to end over a real tunnel. The window runs with its GUI
// thread in the client namespace (so Connect starts the agent and the
// monitor there), the agent on the strongswan backend talks to the client's
// charon, and the gateway's charon has 10.99.0.0/24 behind it. Connect must
// bring the tunnel up on both sides, the monitor's echo must be answered
// through it, and the window must show it; Disconnect takes it down.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/fileconf.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "agent/backend_selection.h"
#include "app/authentication_field.h"
#include "app/main_dialog.h"
#include "app/task_bar_icon.h"
#include "charon_testbed.h"
#include "window_test_support.h"

namespace conntest {
namespace {

namespace fs = std::filesystem;
using apptest::PumpUntil;
using swan_test::charon_daemon;
using swan_test::gateway_settings;
using swan_test::tunnel_testbed;

const char* const kParameters = "SYSTEM\\CurrentControlSet\\Services\\PolicyAgent\\Parameters";

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool TunnelUp(const charon_daemon& charon) {
    const std::string sas = charon.list_sas();
    return sas.find("state=ESTABLISHED") != std::string::npos && sas.find("state=INSTALLED") != std::string::npos;
}

bool NoSa(const charon_daemon& charon) { return charon.list_sas().find("state=") == std::string::npos; }

// Runs the event loop until done holds or about `seconds` have passed.
bool PumpFor(const std::function<bool()>& done, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        PumpUntil([] { return false; }, 4);
    }
    return true;
}

bool WaitFor(const std::function<bool()>& done, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class TunnelWindowTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        if (HasFatalFailure()) return;
        if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        const std::string missing = swan_test::missing_programs();
        if (!missing.empty()) GTEST_SKIP() << "strongSwan is not installed (" << missing << "); see scripts/install-deps";
        std::string pattern = fs::temp_directory_path().string() + "/tavrel-e2e.XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        testbed = std::make_unique<tunnel_testbed>(folder);
        ASSERT_TRUE(testbed->ok()) << testbed->error();
        ASSERT_TRUE(SetRegistryText(kParameters, tavrel::agent::vici_socket_value, testbed->client_charon().socket()));
        ASSERT_TRUE(SetRegistryText(kParameters, "Backend", "strongswan"));
    }

    void TearDown() override {
        if (window) window->Close(true);
        PumpUntil(apptest::ProgramEnded);
        inside.reset();
        program.reset();
        WindowTest::TearDown();  // the agent goes before its charon
        testbed.reset();
        std::error_code ignored;
        if (!folder.empty()) fs::remove_all(folder, ignored);
    }

    // The program with its GUI thread in the client namespace.
    void StartInClient() {
        inside = std::make_unique<ThreadInNamespace>(testbed->client().name());
        ASSERT_TRUE(inside->ok());
        ASSERT_TRUE(Start());
    }

    bool ConfigureGateway(const gateway_settings& settings, const std::string& key) {
        std::string error;
        const bool configured = testbed->configure_gateway(settings, key, error);
        EXPECT_TRUE(configured) << error;
        return configured;
    }

    // Our address alone, the gateway's network behind it, the monitor
    // probing the gateway's private address, 3DES/SHA1 main mode.
    void FillTunnel(bool pfs) {
        window->localAddressText->ChangeValue(swan_test::kClientAddress);
        window->localNetworkText->ChangeValue(swan_test::kClientAddress);
        window->localNetmaskText->ChangeValue("255.255.255.255");
        window->gatewayText->ChangeValue(swan_test::kGatewayAddress);
        window->remoteInternalAddressText->ChangeValue(swan_test::kGatewayPrivateAddress);
        window->remoteNetworkText->ChangeValue("10.99.0.0");
        window->remoteNetmaskText->ChangeValue("255.255.255.0");
        window->preSharedKeyRadio->SetValue(true);
        window->authenticationField->SetMasked(true);
        window->authenticationField->SetValue(wxString::FromUTF8(kKey));
        window->ikeEncryptionChoice->SetStringSelection("3DES");
        window->ikeIntegrityChoice->SetStringSelection("SHA1");
        window->pfsCheck->SetValue(pfs);
    }

    wxString Status() const { return window->connectionStatusText->GetLabel(); }
    std::string AgentLog() const { return ReadText(machineRoot + "/agent/agent.log"); }
    bool BothSidesUp() { return TunnelUp(testbed->client_charon()) && TunnelUp(testbed->gateway_charon()); }

    std::string Diagnostics() {
        return "client:\n" + testbed->client_charon().list_sas() + "\ngateway:\n" +
               testbed->gateway_charon().list_sas() + "\nagent log:\n" + AgentLog();
    }

    // Up on both sides, the echo answered, the window showing it.
    void ExpectConnected() {
        ASSERT_TRUE(PumpFor([&] { return BothSidesUp(); }, 20)) << Diagnostics();
        ASSERT_TRUE(PumpFor([&] { return Status() == "Active [ OK ]"; }, 20))
            << Status().utf8_str().data() << "\n" << Diagnostics();
        EXPECT_TRUE(window->tunnelUp);
        EXPECT_EQ(window->taskBarIcon->CurrentIconName(), "icon_tbconn");
        EXPECT_TRUE(ActivePolicy().has_value());
    }

    std::unique_ptr<tunnel_testbed> testbed;
    std::unique_ptr<ThreadInNamespace> inside;
    std::unique_ptr<tavrel::testing::background_process> program;
    std::string folder;
};

class ConnectTest : public TunnelWindowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ConnectTest, ConnectBringsTheTunnelUpAndDisconnectTakesItDown) {
    const bool pfs = GetParam();
    gateway_settings gateway;
    gateway.esp_proposal = pfs ? "3des-sha1-modp1024" : "3des-sha1";
    ASSERT_TRUE(ConfigureGateway(gateway, kKey));
    StartInClient();
    FillTunnel(pfs);
    SetConnect(window, true);
    ExpectConnected();
    if (HasFatalFailure()) return;

    // Echoes went through the tunnel, and the proposal was the profile's.
    const std::string gatewaySas = testbed->gateway_charon().list_sas();
    EXPECT_NE(gatewaySas.find("local-ts=[10.99.0.0/24] remote-ts=[10.98.0.2/32]"), std::string::npos) << gatewaySas;
    EXPECT_EQ(gatewaySas.find("dh-group=MODP_1024", gatewaySas.find("child-sas")) != std::string::npos, pfs)
        << gatewaySas;
    EXPECT_EQ(gatewaySas.find("packets-in=0 "), std::string::npos) << gatewaySas;

    // Disconnect: the SAs go on both sides, and "ActivePolicy" with them.
    SetConnect(window, false);
    EXPECT_TRUE(PumpFor([&] { return NoSa(testbed->client_charon()); }, 10)) << Diagnostics();
    EXPECT_TRUE(PumpFor([&] { return NoSa(testbed->gateway_charon()); }, 15)) << Diagnostics();
    EXPECT_FALSE(ActivePolicy().has_value());
    EXPECT_TRUE(StoreKeys().empty());
    EXPECT_TRUE(PumpFor([&] { return Status() == "Inactive"; }, 5));
    EXPECT_EQ(window->taskBarIcon->CurrentIconName(), "icon_notactive");
    // The key reached charon, never the agent's log.
    EXPECT_EQ(AgentLog().find("Kl4v3-geheim"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Pfs, ConnectTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "with_pfs" : "without_pfs"); });

struct FailureCase {
    const char* label;
    const char* gatewayKey;  // nullptr: the window's key
    const char* ikeProposal;
    const char* cause;       // in the agent's log
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.label; }

class FailedNegotiationTest : public TunnelWindowTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedNegotiationTest, StaysConnectingAndTheLogNamesTheCause) {
    const FailureCase& c = GetParam();
    gateway_settings gateway;
    gateway.ike_proposal = c.ikeProposal;
    ASSERT_TRUE(ConfigureGateway(gateway, c.gatewayKey ? c.gatewayKey : kKey));
    StartInClient();
    FillTunnel(false);
    SetConnect(window, true);
    ASSERT_TRUE(PumpFor([&] { return AgentLog().find(c.cause) != std::string::npos; }, 30)) << Diagnostics();
    // The monitor keeps trying; nothing is up on either side.
    PumpFor([] { return false; }, 2);
    EXPECT_EQ(Status(), "Active [ Connecting... ]");
    EXPECT_FALSE(window->tunnelUp);
    EXPECT_FALSE(TunnelUp(testbed->client_charon()));
    EXPECT_FALSE(TunnelUp(testbed->gateway_charon()));
    EXPECT_EQ(AgentLog().find("Kl4v3-geheim"), std::string::npos);
}

const FailureCase kFailures[] = {
    {"wrong_key", "a-key-the-window-does-not-have", "3des-sha1-modp1024", "the pre-shared keys differ"},
    {"main_mode_proposal", nullptr, "aes128-sha256-modp2048",
     "the gateway accepted none of our main mode (IKE) proposals"},
};

INSTANTIATE_TEST_SUITE_P(Mismatches, FailedNegotiationTest, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.label); });

// A run that ends without Disconnect leaves its policy active and the
// tunnel up; the next start of the program removes the policy and the agent
// takes the tunnel down.
TEST_F(TunnelWindowTest, TheNextStartRemovesWhatAKilledRunLeft) {
    ASSERT_TRUE(ConfigureGateway({}, kKey));
    StartInClient();
    FillTunnel(false);
    SetConnect(window, true);
    ExpectConnected();
    if (HasFatalFailure()) return;
    const std::optional<wxString> recorded = StoredSetting("/lastprofileid");
    ASSERT_TRUE(recorded.has_value());

    // The run ends as a killed one does: the window goes without touching
    // the store or the agent.
    window->policyActive = false;
    window->policyRegistered = false;
    window->Close(true);
    window = nullptr;
    ASSERT_TRUE(PumpUntil(apptest::ProgramEnded));
    ASSERT_TRUE(ActivePolicy().has_value());
    ASSERT_TRUE(BothSidesUp()) << Diagnostics();

    // The program itself, started again in the client namespace with the
    // same home and machine root: its settings file is the one this run wrote.
    const std::string settings =
        std::string(wxFileConfig::GetLocalFileName("tavrel-ipsec-tool").utf8_str());
    std::error_code copied;
    fs::copy_file(apptest::SettingsFilePath(), settings, fs::copy_options::overwrite_existing, copied);
    ASSERT_FALSE(copied) << copied.message();
    program = std::make_unique<tavrel::testing::background_process>(
        testbed->client(), std::vector<std::string>{TAVREL_TOOL_PROGRAM});
    ASSERT_TRUE(program->ok());

    EXPECT_TRUE(WaitFor([&] { return !ActivePolicy().has_value(); }, 20)) << Diagnostics();
    EXPECT_TRUE(WaitFor([&] { return StoreKeys().empty(); }, 10));
    EXPECT_TRUE(WaitFor([&] { return NoSa(testbed->client_charon()); }, 20)) << Diagnostics();
    EXPECT_TRUE(WaitFor([&] { return NoSa(testbed->gateway_charon()); }, 20)) << Diagnostics();
    EXPECT_TRUE(program->running());
    // And killed with SIGKILL while idle, it leaves nothing behind.
    program->stop();
    EXPECT_FALSE(ActivePolicy().has_value());
    std::error_code ignored;
    fs::remove(settings, ignored);
}

}  // namespace
}  // namespace conntest
