/*
 * Implements TunnelWindowTest for tunnels between two network namespaces. SetUp skips without root
 * or strongSwan, builds a testbed in a temporary folder and points the agent's registry parameters
 * at the client charon. StartInClient must run before the program starts, so that its GUI thread
 * lives in the client namespace. Tests fill the window, connect, and then poll both charons and
 * the window through ExpectConnected and ExpectDisconnected. TearDown closes the window, waits for
 * the program to end, and releases things in order, ending with the testbed and the folder.
 */
#include "tunnel_window_fixture.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "agent/backend_selection.h"
#include "app/authentication_field.h"
#include "app/main_dialog.h"
#include "app/task_bar_icon.h"

namespace conntest {

namespace fs = std::filesystem;
using apptest::PumpUntil;

namespace {
const char* const kParameters = "SYSTEM\\CurrentControlSet\\Services\\PolicyAgent\\Parameters";
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool TunnelUp(const swan_test::charon_daemon& charon) {
    const std::string sas = charon.list_sas();
    return sas.find("state=ESTABLISHED") != std::string::npos && sas.find("state=INSTALLED") != std::string::npos;
}


// Sleeps 20 ms between checks without pumping events. It returns false once `seconds` have passed.
bool WaitFor(const std::function<bool()>& done, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void TunnelWindowTest::SetUp() {
    WindowTest::SetUp();
    if (HasFatalFailure()) return;
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    const std::string missing = swan_test::missing_programs();
    if (!missing.empty()) GTEST_SKIP() << "strongSwan is not installed (" << missing << "); see scripts/install-deps";
    std::string pattern = fs::temp_directory_path().string() + "/tavrel-e2e.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder = pattern;
    testbed = std::make_unique<swan_test::tunnel_testbed>(folder);
    ASSERT_TRUE(testbed->ok()) << testbed->error();
    // Sets the client charon's vici socket and the strongswan backend, so the agent started by
    // Connect talks to that charon.
    ASSERT_TRUE(SetRegistryText(kParameters, tavrel::agent::vici_socket_value, testbed->client_charon().socket()));
    ASSERT_TRUE(SetRegistryText(kParameters, "Backend", "strongswan"));
}

void TunnelWindowTest::TearDown() {
    if (window) window->Close(true);
    // Waits for the program to end before the namespace thread and the process handle are
    // released.
    PumpUntil(apptest::ProgramEnded);
    inside.reset();
    program.reset();
    WindowTest::TearDown();  // the agent goes before its charon
    // The testbed goes after the base teardown and before the folder it lives in is removed.
    testbed.reset();
    std::error_code ignored;
    if (!folder.empty()) fs::remove_all(folder, ignored);
}

void TunnelWindowTest::StartInClient() {
    // The namespace thread exists before Start, so the program starts inside the client namespace.
    inside = std::make_unique<ThreadInNamespace>(testbed->client().name());
    ASSERT_TRUE(inside->ok());
    ASSERT_TRUE(Start());
}

bool TunnelWindowTest::ConfigureGateway(const swan_test::gateway_settings& settings, const std::string& key) {
    std::string error;
    const bool configured = testbed->configure_gateway(settings, key, error);
    // A failure is recorded with the testbed's error, but the caller decides whether to stop.
    EXPECT_TRUE(configured) << error;
    return configured;
}

void TunnelWindowTest::FillTunnel(bool pfs) {
    window->localAddressText->ChangeValue(swan_test::kClientAddress);
    // The local network is the client's own address with a /32 mask.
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

wxString TunnelWindowTest::Status() const { return window->connectionStatusText->GetLabel(); }

std::string TunnelWindowTest::AgentLog() const { return ReadText(machineRoot + "/agent/agent.log"); }

bool TunnelWindowTest::BothSidesUp() {
    return TunnelUp(testbed->client_charon()) && TunnelUp(testbed->gateway_charon());
}

std::string TunnelWindowTest::Diagnostics() {
    return "client:\n" + testbed->client_charon().list_sas() + "\ngateway:\n" + testbed->gateway_charon().list_sas() +
           "\nagent log:\n" + AgentLog();
}

void TunnelWindowTest::ExpectConnected() {
    // The charons on both sides must come up within 20 s before the window's status is checked.
    ASSERT_TRUE(PumpFor([&] { return BothSidesUp(); }, 20)) << Diagnostics();
    ASSERT_TRUE(PumpFor([&] { return Status() == "Active [ OK ]"; }, 20))
        << Status().utf8_str().data() << "\n" << Diagnostics();
    EXPECT_TRUE(window->tunnelUp);
    EXPECT_EQ(window->taskBarIcon->CurrentIconName(), "icon_tbconn");
    EXPECT_TRUE(ActivePolicy().has_value());
}

void TunnelWindowTest::ExpectDisconnected() {
    SetConnect(window, false);
    // The client's SAs must go within 10 s, and the gateway gets 15 s to drop its own.
    EXPECT_TRUE(PumpFor([&] { return testbed->client_charon().has_no_sa(); }, 10)) << Diagnostics();
    EXPECT_TRUE(PumpFor([&] { return testbed->gateway_charon().has_no_sa(); }, 15)) << Diagnostics();
    EXPECT_FALSE(ActivePolicy().has_value());
    // After a disconnect, the store keeps no keys.
    EXPECT_TRUE(StoreKeys().empty());
    EXPECT_TRUE(PumpFor([&] { return Status() == "Inactive"; }, 5));
    EXPECT_EQ(window->taskBarIcon->CurrentIconName(), "icon_notactive");
}

}  // namespace conntest
