// Connect over a real tunnel: from the press to "Active [ OK ]", with the
// window's GUI thread in the client namespace and the agent on the
// strongswan backend, beside strongSwan alone bringing the same tunnel up
// (swanctl --initiate) plus the monitor's fixed 1 s warm-up before its first
// echo, measured in turns in the same run. Prints the medians and their
// ratio. Skips (exit 0) without root or strongSwan.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/choice.h>
#include <wx/checkbox.h>
#include <wx/init.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tglbtn.h>

#include "agent/backend_selection.h"
#include "agent/vici_client.h"
#include "app/authentication_field.h"
#include "app/main_dialog.h"
#include "app/message_box.h"
#include "app/tunnel_tool_app.h"
#include "charon_testbed.h"
#include "ipsec2k/ipsec_store.h"
#include "platform/registry.h"
#include "platform/service_manager.h"

using namespace tavrel::platform;
using clock_type = std::chrono::steady_clock;

namespace {

// Seven rounds each take one sample of both sides, so each median is the fourth of seven sorted
// values.
constexpr int kRounds = 7;
// Added to every baseline sample in AloneOnce, because the window shows "Active [ OK ]" only after
// the monitor's first echo, which waits this long.
constexpr double kMonitorWarmUpMs = 1000;
// Only printed beside the ratio; the exit code does not depend on it.
constexpr double kTargetRatio = 1.2;
// Names both the IKE connection and its child in the file LoadBaseline writes, so --initiate
// --child and --terminate --ike both find it.
const char* const kBaselineConnection = "bench-alone";

double MsSince(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// Takes a copy so the caller's order is kept; with an even count it picks the upper of the two
// middle values, and it gives 0 when empty.
double Median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? 0 : samples[samples.size() / 2];
}

// An SA listing holds "state=" for each SA, so its absence means that charon has none at all.
bool NoSa(const swan_test::charon_daemon& charon) { return charon.list_sas().find("state=") == std::string::npos; }

// Runs the event loop until done holds; false after `seconds`.
bool PumpUntil(const std::function<bool()>& done, int seconds) {
    // done is checked before the deadline, so a condition met on the last pass still counts;
    // wxYield lets the window's handlers and timers run, and the 1 ms sleep keeps the wait from
    // spinning.
    const auto until = clock_type::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (clock_type::now() > until) return false;
        wxYield();
        usleep(1000);
    }
    return true;
}

// Creates the PolicyAgent Parameters key if it is missing and stores text as a string value; the
// size counts the terminating NUL.
bool SetParameter(const char* name, const std::string& text) {
    HKEY key = nullptr;
    uint32_t disposition = 0;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\PolicyAgent\\Parameters",
                       REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &key, &disposition) != ERROR_SUCCESS)
        return false;
    const bool ok = RegSetValueEx(key, name, REG_SZ, reinterpret_cast<const uint8_t*>(text.c_str()),
                                  static_cast<uint32_t>(text.size() + 1)) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

// Each service call here reports success as 0, so the stop is sent only once both handles are
// open; it then polls up to 100 times at 50 ms (5 s) for SERVICE_STOPPED, and also stops polling
// when a status query fails.
void StopAgent() {
    SC_HANDLE manager = nullptr, agent = nullptr;
    SERVICE_STATUS status;
    if (OpenSCManager(SC_MANAGER_ALL_ACCESS, &manager) == 0 &&
        OpenService(manager, tavrel::ipsec2k::policy_agent_service, SERVICE_ALL_ACCESS, &agent) == 0 &&
        ControlService(agent, SERVICE_CONTROL_STOP, &status) == 0) {
        for (int poll = 0; poll < 100; ++poll) {
            if (QueryServiceStatus(agent, &status) != 0 || status.dwCurrentState == SERVICE_STOPPED) break;
            usleep(50000);
        }
    }
    if (agent) CloseServiceHandle(agent);
    if (manager) CloseServiceHandle(manager);
}

// A throwaway key for this run, never written to a file of ours.
std::string RunKey() {
    // The 12 random bytes become 24 hex digits, each byte split into a high and a low nibble, e.g.
    // 0xa7 gives "a7"; the key is "bench-" followed by those digits.
    uint8_t bytes[12] = {};
    std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(bytes), sizeof bytes);
    std::string key = "bench-";
    static const char kHex[] = "0123456789abcdef";
    for (uint8_t b : bytes) key += {kHex[b >> 4], kHex[b & 15]};
    return key;
}

// Drives the real main window from inside the wx event loop: OnInit schedules Measure, which
// alternates tool and baseline samples, then closes the window and leaves the exit code in result.
class TunnelBenchApp : public TunnelToolApp {
public:
    TunnelBenchApp(swan_test::tunnel_testbed& testbed, std::string key) : testbed(testbed), key(std::move(key)) {}

    bool OnInit() override {
        SetAppName("bench-agent-tunnel");
        // Every message box is logged to stderr and answered OK at once, so no modal box can stall
        // a timed connect.
        SetMessageBoxAnswerer([](const MessageBoxRequest& box) {
            std::fprintf(stderr, "bench-agent-tunnel: box: %s\n", static_cast<const char*>(box.message.utf8_str()));
            return wxOK;
        });
        if (!TunnelToolApp::OnInit() || !theMainWindow) return false;
        // Deferred so that Measure runs inside the event loop, which PumpUntil's wxYield needs.
        theMainWindow->CallAfter([this] { Measure(); });
        return true;
    }

    int OnExit() override {
        SetMessageBoxAnswerer(nullptr);
        return TunnelToolApp::OnExit();
    }

    // Stays 1 unless Measure completes every round; main returns it.
    int result = 1;

private:
    void Fill(mainDialog* w) {
        w->localAddressText->ChangeValue(swan_test::kClientAddress);
        w->localNetworkText->ChangeValue(swan_test::kClientAddress);
        w->localNetmaskText->ChangeValue("255.255.255.255");
        w->gatewayText->ChangeValue(swan_test::kGatewayAddress);
        w->remoteInternalAddressText->ChangeValue(swan_test::kGatewayPrivateAddress);
        w->remoteNetworkText->ChangeValue("10.99.0.0");
        w->remoteNetmaskText->ChangeValue("255.255.255.0");
        w->preSharedKeyRadio->SetValue(true);
        w->authenticationField->SetValue(wxString::FromUTF8(key));
        w->ikeEncryptionChoice->SetStringSelection("3DES");
        w->ikeIntegrityChoice->SetStringSelection("SHA1");
        w->pfsCheck->SetValue(false);
    }

    // SetValue alone sends no event, so a toggle event carrying the new state is built and
    // dispatched to the button, as a click would do.
    void Press(mainDialog* w, bool pressed) {
        w->connectToggle->SetValue(pressed);
        wxCommandEvent event(wxEVT_TOGGLEBUTTON, w->connectToggle->GetId());
        event.SetEventObject(w->connectToggle);
        event.SetInt(pressed ? 1 : 0);
        w->connectToggle->ProcessWindowEvent(event);
    }

    // The same tunnel as a charon connection of its own on the client, the
    // key given through vici.
    bool LoadBaseline() {
        // The config goes into the client charon's own folder; only the connection is on disk, and
        // the PSK is sent over vici below.
        const std::string folder = testbed.client_charon().folder();
        std::ofstream(folder + "/bench-alone.conf")
            << "connections {\n  " << kBaselineConnection << " {\n    version = 1\n"
            << "    local_addrs = " << swan_test::kClientAddress << "\n    remote_addrs = " << swan_test::kGatewayAddress
            << "\n    proposals = 3des-sha1-modp1024\n    local { auth = psk }\n    remote { auth = psk }\n"
            << "    children {\n      " << kBaselineConnection << " {\n        local_ts = " << swan_test::kClientAddress
            << "/32\n        remote_ts = 10.99.0.0/24\n        esp_proposals = 3des-sha1\n      }\n    }\n  }\n}\n";
        std::string output;
        if (testbed.client_charon().swanctl({"--load-conns", "--file", folder + "/bench-alone.conf"}, &output) != 0) {
            std::fprintf(stderr, "bench-agent-tunnel: swanctl --load-conns failed: %s\n", output.c_str());
            return false;
        }
        std::string error;
        // succeeded is checked as well, because a vici request can be delivered and still be
        // refused in its response.
        tavrel::agent::vici::connection charon;
        tavrel::agent::vici::message_writer secret;
        secret.add("id", "bench-alone-psk").add("type", "IKE").add("data", key);
        tavrel::agent::vici::section response;
        if (!charon.open(testbed.client_charon().socket(), error) ||
            !charon.request("load-shared", &secret, response, error) || !tavrel::agent::vici::succeeded(response, error)) {
            std::fprintf(stderr, "bench-agent-tunnel: cannot load the key: %s\n", error.c_str());
            return false;
        }
        return true;
    }

    // Waits up to 15 s until neither side lists an SA, so the next sample starts with no tunnel
    // left over.
    bool GatewayClear() {
        return PumpUntil([this] { return NoSa(testbed.gateway_charon()) && NoSa(testbed.client_charon()); }, 15);
    }

    // Press to "Active [ OK ]"; -1 when it did not get there.
    double ConnectOnce(mainDialog* w) {
        // Each sample refills the fields and measures up to 30 s for the window to reach the
        // status; it then needs 10 s for "Inactive" and 15 s for no SAs, or the sample is -1.
        Fill(w);
        // The window keeps the last run's echo result until the new monitor's
        // first echo; each sample starts from a window that never saw a tunnel.
        w->tunnelUp = false;
        const auto start = clock_type::now();
        Press(w, true);
        const bool up = PumpUntil(
            [w] { return w->tunnelUp && w->connectionStatusText->GetLabel() == "Active [ OK ]"; }, 30);
        // Taken before disconnecting, so teardown time is not in the sample, but the sample still
        // fails if teardown or cleanup does not finish.
        const double ms = MsSince(start);
        Press(w, false);
        // The status shows "Inactive" again before the next press.
        const bool down = PumpUntil([w] { return w->connectionStatusText->GetLabel() == "Inactive"; }, 10);
        return up && down && GatewayClear() ? ms : -1;
    }

    // swanctl --initiate until it returns (the tunnel installed) plus the warm-up.
    double AloneOnce() {
        const auto start = clock_type::now();
        // Blocks until charon answers or 20 s pass; the terminate result is not checked, only that
        // both charons end with no SA.
        const int rc = testbed.client_charon().swanctl({"--initiate", "--child", kBaselineConnection, "--timeout", "20"});
        const double ms = MsSince(start) + kMonitorWarmUpMs;
        testbed.client_charon().swanctl({"--terminate", "--ike", kBaselineConnection, "--timeout", "10"});
        return rc == 0 && GatewayClear() ? ms : -1;
    }

    void Measure() {
        mainDialog* w = theMainWindow;
        bool ok = LoadBaseline();
        std::vector<double> tool, alone;
        for (int round = 0; ok && round < kRounds; ++round) {
            for (int turn = 0; ok && turn < 2; ++turn) {
                // Round 0 runs the tool first, round 1 the baseline first, and so on, so neither
                // side always runs first.
                const bool toolTurn = (turn == 0) == (round % 2 == 0);
                const double ms = toolTurn ? ConnectOnce(w) : AloneOnce();
                // A failed sample ends both loops through ok; it is still pushed, but no median is
                // printed.
                if (ms < 0) {
                    std::fprintf(stderr, "bench-agent-tunnel: %s did not bring the tunnel up\n",
                                 toolTurn ? "Connect" : "swanctl --initiate");
                    ok = false;
                }
                (toolTurn ? tool : alone).push_back(ms);
            }
        }
        if (ok) {
            const double connect = Median(tool);
            const double baseline = Median(alone);
            std::printf("connect (press to \"Active [ OK ]\" over the tunnel): median %.1f ms over %d\n", connect,
                        kRounds);
            std::printf("strongSwan alone (swanctl --initiate) + 1 s monitor warm-up: median %.1f ms over %d\n",
                        baseline, kRounds);
            // For example, a connect median of 1450 ms against a baseline of 1250 ms gives 1.16.
            std::printf("ratio %.2f (target %.1f or less)\n", connect / baseline, kTargetRatio);
            std::fflush(stdout);
        }
        result = ok ? 0 : 1;
        // Closing the main window ends OnRun in main.
        theMainWindow->Close(true);
    }

    // Owned by main, which keeps it alive for the whole app run.
    swan_test::tunnel_testbed& testbed;
    std::string key;
};

}  // namespace

int main(int argc, char** argv) {
    // root is needed for the namespaces and for setns below; both skips exit 0, so a run without
    // them does not fail.
    if (geteuid() != 0) {
        std::printf("bench-agent-tunnel: skipped (needs root for network namespaces)\n");
        return 0;
    }
    const std::string missing = swan_test::missing_programs();
    if (!missing.empty()) {
        std::printf("bench-agent-tunnel: skipped (strongSwan is not installed: %s)\n", missing.c_str());
        return 0;
    }
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "bench-agent-tunnel: needs a display; run it through scripts/run-bench\n");
        return 1;
    }
    // All state lives in a fresh scratch folder: HOME, TAVREL_MACHINE_ROOT and the testbed's
    // files; the two GTK variables keep accessibility services out.
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tavrel-bench-tunnel.XXXXXX";
    if (!mkdtemp(pattern.data())) return 1;
    const std::string folder = pattern;
    std::filesystem::create_directories(folder + "/home");
    std::filesystem::create_directories(folder + "/swan");
    setenv("HOME", (folder + "/home").c_str(), 1);
    setenv("TAVREL_MACHINE_ROOT", (folder + "/root").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GTK_A11Y", "none", 1);

    int result = 1;
    {
        // The testbed is destroyed at the end of this block, before remove_all deletes the folder
        // under it.
        swan_test::tunnel_testbed testbed(folder + "/swan");
        const std::string key = RunKey();
        std::string error;
        // configure_gateway gives the gateway the same key; its error and the testbed's are
        // printed together.
        if (!testbed.ok() || !testbed.configure_gateway({}, key, error)) {
            std::fprintf(stderr, "bench-agent-tunnel: no testbed: %s%s\n", testbed.error().c_str(), error.c_str());
        } else if (!SetParameter(tavrel::agent::backend_value, "strongswan") ||
                   !SetParameter(tavrel::agent::vici_socket_value, testbed.client_charon().socket())) {
            std::fprintf(stderr, "bench-agent-tunnel: cannot write the machine registry\n");
        } else {
            // OnInit, OnRun and OnExit are called by hand rather than through wxEntry, so the
            // namespace switch can sit between opening the display and running the app.
            auto* app = new TunnelBenchApp(testbed, key);
            wxApp::SetInstance(app);
            if (wxEntryStart(argc, argv)) {
                // The display is open; from here on the GUI thread (and the
                // agent and monitor it starts) lives in the client namespace.
                const int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
                const int target = open(("/run/netns/" + testbed.client().name()).c_str(), O_RDONLY | O_CLOEXEC);
                if (home >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0) {
                    if (app->CallOnInit()) {
                        app->OnRun();
                        result = app->result;
                    }
                    // OnExit runs even when OnInit failed; StopAgent follows while the thread is
                    // still in the client namespace, where the window's agent was started.
                    app->OnExit();
                    StopAgent();
                    if (setns(home, CLONE_NEWNET) != 0) std::fprintf(stderr, "bench-agent-tunnel: cannot leave the namespace\n");
                } else {
                    std::fprintf(stderr, "bench-agent-tunnel: cannot enter the client namespace\n");
                }
                if (target >= 0) close(target);
                if (home >= 0) close(home);
                wxEntryCleanup();
            }
        }
    }
    std::error_code ignored;
    // A failure to remove only leaves the folder behind; it does not change the exit code.
    std::filesystem::remove_all(folder, ignored);
    return result;
}
