// The tool end to end over a real tunnel. The window runs with its GUI
// thread in the client namespace (so Connect starts the agent and the
// monitor there), the agent on the strongswan backend talks to the client's
// charon, and the gateway's charon has 10.99.0.0/24 behind it. Connect must
// bring the tunnel up on both sides, the monitor's echo must be answered
// through it, and the window must show it; Disconnect takes it down.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include <wx/choice.h>
#include <wx/fileconf.h>
#include <wx/textctrl.h>
#include <wx/tglbtn.h>

#include "app/main_dialog.h"
#include "tunnel_window_fixture.h"

namespace conntest {
namespace {

namespace fs = std::filesystem;
using swan_test::gateway_settings;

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

    ExpectDisconnected();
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

// The real program, connected through its own window (pointer events of
// the X server, as a person's clicks), is killed with SIGKILL: the policy
// stays active and the tunnel up. Its next start removes the policy and the
// agent takes the tunnel down on both sides.
class KilledProgramTest : public TunnelWindowTest {
protected:
    // Saves the tunnel as a profile of the program's own settings file and
    // notes where the profile name field and the Connect button are on the
    // window (the program's is laid out the same).
    void PrepareProfileAndLayout() {
        StartInClient();
        ASSERT_NE(window, nullptr);
        FillTunnel(false);
        ASSERT_GT(window->interfaceChoice->GetCount(), 0u);
        window->interfaceChoice->SetSelection(0);  // c0, the client's only Ethernet adapter
        ASSERT_TRUE(window->SaveProfile("e2e"));
        ASSERT_TRUE(apptest::PumpUntilViewable(window, true));
        windowSize = window->GetSize();
        profileNameAt = CentreWithinWindow(window->newProfileNameText);
        connectAt = CentreWithinWindow(window->connectToggle);
        ASSERT_TRUE(CloseProgram());
        window = nullptr;
        programSettings = std::string(wxFileConfig::GetLocalFileName("tavrel-ipsec-tool").utf8_str());
        std::error_code copied;
        fs::copy_file(apptest::SettingsFilePath(), programSettings, fs::copy_options::overwrite_existing, copied);
        ASSERT_FALSE(copied) << copied.message();
    }

    void TearDown() override {
        if (!programSettings.empty()) {
            std::error_code ignored;
            fs::remove(programSettings, ignored);
        }
        TunnelWindowTest::TearDown();
    }

    wxPoint CentreWithinWindow(wxWindow* control) const {
        const wxSize size = control->GetSize();
        return control->GetScreenPosition() - window->GetScreenPosition() + wxPoint(size.x / 2, size.y / 2);
    }

    // The real program's main window, its position on the screen.
    bool FindProgramWindow(wxPoint& origin, std::string& error) {
        std::string found;
        if (tavrel::testing::run_command({"timeout", "20", "xdotool", "search", "--sync", "--onlyvisible",
                                          "--name", "^Tavrel IPSec Tool$"},
                                         &found) != 0) {
            error = "no window of the program: " + found;
            return false;
        }
        const std::string id = found.substr(0, found.find('\n'));
        std::string geometry;
        if (tavrel::testing::run_command({"xdotool", "getwindowgeometry", "--shell", id}, &geometry) != 0) {
            error = "no geometry: " + geometry;
            return false;
        }
        auto field = [&](const std::string& name) {
            const size_t at = geometry.find("\n" + name + "=");
            return at == std::string::npos ? -1 : std::atoi(geometry.c_str() + at + name.size() + 2);
        };
        origin = wxPoint(field("X"), field("Y"));
        if (field("WIDTH") != windowSize.x || field("HEIGHT") != windowSize.y) {
            error = "the program's window is laid out otherwise than the test's:\n" + geometry;
            return false;
        }
        return true;
    }

    // Waits until the program has done what it does on its own (start-up,
    // loading a profile): its CPU time stays the same for half a second. A
    // slower build (the sanitizers') takes longer to get there, and input
    // sent before then can be lost.
    static void WaitUntilSettled(pid_t pid) {
        auto cpuTicks = [pid]() -> long long {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            const size_t close = text.rfind(')');
            if (close == std::string::npos) return -1;
            std::istringstream fields(text.substr(close + 2));
            std::string field;
            long long utime = 0, stime = 0;
            for (int index = 3; fields >> field; ++index) {
                if (index == 14) utime = std::atoll(field.c_str());
                if (index == 15) {
                    stime = std::atoll(field.c_str());
                    break;
                }
            }
            return utime + stime;
        };
        long long last = cpuTicks();
        int quiet = 0;
        for (int poll = 0; poll < 80 && quiet < 2; ++poll) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            const long long now = cpuTicks();
            quiet = now == last ? quiet + 1 : 0;
            last = now;
        }
    }

    // A click at a point of the screen through XTEST, as the pointer makes
    // it. The pauses let the toolkit take in the pointer's move before the
    // press and the press before the release (instant ones are dropped).
    static bool ClickAt(const wxPoint& at) {
        return tavrel::testing::run_command({"xdotool", "mousemove", "--sync", std::to_string(at.x),
                                             std::to_string(at.y), "sleep", "0.3", "mousedown", "1", "sleep",
                                             "0.1", "mouseup", "1", "sleep", "0.5"}) == 0;
    }

    // Keys through XTEST, to whatever has the keyboard (an open list does).
    static bool Keys(const std::vector<std::string>& keys) {
        std::vector<std::string> command{"xdotool", "key", "--delay", "100"};
        command.insert(command.end(), keys.begin(), keys.end());
        command.insert(command.end(), {"sleep", "0.5"});
        return tavrel::testing::run_command(command) == 0;
    }

    wxSize windowSize;
    wxPoint profileNameAt, connectAt;
    std::string programSettings;
};

TEST_F(KilledProgramTest, TheNextStartRemovesWhatTheKilledProgramLeft) {
    if (tavrel::testing::run_command({"xdotool", "version"}) != 0) GTEST_SKIP() << "xdotool is not installed";
    ASSERT_TRUE(ConfigureGateway({}, kKey));
    PrepareProfileAndLayout();
    if (HasFatalFailure()) return;

    program = std::make_unique<tavrel::testing::background_process>(
        testbed->client(), std::vector<std::string>{TAVREL_TOOL_PROGRAM});
    ASSERT_TRUE(program->ok());
    wxPoint origin;
    std::string error;
    ASSERT_TRUE(FindProgramWindow(origin, error)) << error;
    WaitUntilSettled(program->pid());
    // A click into the profile name field, Shift+Tab back to the profile
    // list, Down to the profile after "..." (which loads it), then a click
    // on Connect.
    ASSERT_TRUE(ClickAt(origin + profileNameAt));
    ASSERT_TRUE(Keys({"shift+Tab", "Down"}));
    WaitUntilSettled(program->pid());
    ASSERT_TRUE(ClickAt(origin + connectAt));

    ASSERT_TRUE(WaitFor([&] { return BothSidesUp(); }, 20)) << Diagnostics();
    ASSERT_TRUE(ActivePolicy().has_value());
    // The monitor's echoes went through the tunnel.
    EXPECT_TRUE(WaitFor([&] {
        const std::string sas = testbed->gateway_charon().list_sas();
        return sas.find("packets-in=") != std::string::npos && sas.find("packets-in=0 ") == std::string::npos;
    }, 20)) << Diagnostics();

    program->stop();  // SIGKILL
    ASSERT_TRUE(ActivePolicy().has_value());
    ASSERT_TRUE(BothSidesUp()) << Diagnostics();

    // The next start, with the same home and machine root.
    program = std::make_unique<tavrel::testing::background_process>(
        testbed->client(), std::vector<std::string>{TAVREL_TOOL_PROGRAM});
    ASSERT_TRUE(program->ok());
    EXPECT_TRUE(WaitFor([&] { return !ActivePolicy().has_value(); }, 20)) << Diagnostics();
    EXPECT_TRUE(WaitFor([&] { return StoreKeys().empty(); }, 10));
    EXPECT_TRUE(WaitFor([&] { return testbed->client_charon().has_no_sa(); }, 20)) << Diagnostics();
    EXPECT_TRUE(WaitFor([&] { return testbed->gateway_charon().has_no_sa(); }, 20)) << Diagnostics();
    EXPECT_TRUE(program->running());
    // Killed again while idle, it leaves nothing behind.
    program->stop();
    EXPECT_FALSE(ActivePolicy().has_value());
}

}  // namespace
}  // namespace conntest
