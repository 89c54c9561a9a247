// Connect as the user presses it (from the press to the policy active and
// the monitor started), with a running policy agent, beside the store cycle
// it is built on (build, register, activate, unregister) measured in the same
// run; then the CPU time the program takes over 10 s of an idle window: not
// connected, in the first 10 s of a connection (the monitor's first passes
// and the save when the tunnel comes up) and in the 10 s after. Prints the
// medians, their ratio and the CPU shares.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>
#include <wx/tglbtn.h>
#include <wx/timer.h>

#include "app/authentication_field.h"
#include "app/main_dialog.h"
#include "app/message_box.h"
#include "app/tunnel_tool_app.h"
#include "ipsec2k/ipsec_profile.h"
#include "ipsec2k/ipsec_store.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "window_driving.h"

using namespace tavrel::ipsec2k;
using namespace tavrel::platform;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 21;
constexpr int kIdleMilliseconds = 10000;
constexpr double kTargetRatio = 1.5;
constexpr double kTargetIdlePercent = 1.0;

double MsSince(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

double Median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? 0 : samples[samples.size() / 2];
}

double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One store cycle as the store benchmark runs it: build the profile,
// register, activate, unregister.
double StoreCycleMs() {
    const auto start = clock_type::now();
    auto profile = new_ipsec_profile();
    profile->set_main_mode(3, 2, 2, 3000);
    profile->add_tunnel({{192, 0, 2, 10}, {255, 255, 255, 255}, 0}, {{10, 20, 0, 0}, {255, 255, 0, 0}, 0}, 0,
                        {192, 0, 2, 10}, {198, 51, 100, 7}, 3, 1, true, "bench key", nullptr);
    register_policy(*profile);
    activate_policy(profile->policy_guid());
    unregister_policy(profile->policy_guid());
    return MsSince(start);
}

void FillTunnel(mainDialog* w) {
    windowdriving::FillTunnel(w, {"192.0.2.10", "198.51.100.7", "127.0.0.1", "10.20.0.0", "255.255.0.0"},
                              "bench key");
}

class ConnectBenchApp : public TunnelToolApp {
public:
    bool OnInit() override {
        SetAppName("bench-connection");
        // Nothing may wait on a box.
        SetMessageBoxAnswerer([this](const MessageBoxRequest&) {
            ++boxes;
            return wxOK;
        });
        if (!TunnelToolApp::OnInit() || !theMainWindow) return false;
        timer = std::make_unique<wxTimer>();
        timer->Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
            const std::function<void()> next = nextPhase;
            next();
        });
        theMainWindow->CallAfter([this] { MeasureConnect(); });
        return true;
    }

    int OnExit() override {
        timer.reset();
        SetMessageBoxAnswerer(nullptr);
        return TunnelToolApp::OnExit();
    }

    int result = 1;

private:
    void MeasureConnect() {
        mainDialog* w = theMainWindow;
        FillTunnel(w);
        // The agent starts once, outside the samples.
        windowdriving::PressConnect(w, true);
        windowdriving::PressConnect(w, false);

        // Connects and store cycles take turns, each going first in every
        // other round, so that both meet the same state of the machine
        // (caches, the agent's work after the last change, other load).
        std::vector<double> connects, cycles;
        for (int round = 0; round < kRounds; ++round) {
            for (int turn = 0; turn < 2; ++turn) {
                if ((turn == 0) == (round % 2 == 0)) {
                    cycles.push_back(StoreCycleMs());
                    continue;
                }
                FillTunnel(w);
                const auto start = clock_type::now();
                windowdriving::PressConnect(w, true);
                const double ms = MsSince(start);
                if (!w->policyActive || !w->monitorThread) {
                    std::fprintf(stderr,
                                 "bench-connection: Connect did not activate the policy and start the monitor\n");
                    return Finish(false);
                }
                connects.push_back(ms);
                windowdriving::PressConnect(w, false);
            }
        }
        const double store = Median(cycles);
        const double connect = Median(connects);
        std::printf("connect (press to policy active, monitor started): median %.2f ms over %d\n", connect,
                    kRounds);
        std::printf("store cycle (build, register, activate, unregister): median %.2f ms over %d\n", store,
                    kRounds);
        std::printf("ratio %.2f (target %.1f or less)\n", connect / store, kTargetRatio);
        std::fflush(stdout);

        // The idle window, not connected.
        StartIdlePhase([this] { IdleNotConnectedDone(); });
    }

    void IdleNotConnectedDone() {
        ReportIdle("not connected");
        FillTunnel(theMainWindow);
        windowdriving::PressConnect(theMainWindow, true);
        StartIdlePhase([this] { IdleConnectingDone(); });
    }

    // The first seconds of a connection hold the monitor's first passes
    // (tray icon, echoes back to back) and the save when the tunnel comes up.
    void IdleConnectingDone() {
        ReportIdle("connected, first 10 s");
        StartIdlePhase([this] { IdleConnectedDone(); });
    }

    void IdleConnectedDone() {
        ReportIdle("connected, the 10 s after");
        windowdriving::PressConnect(theMainWindow, false);
        Finish(boxes == 0);
    }

    void StartIdlePhase(std::function<void()> next) {
        phaseStart = clock_type::now();
        phaseCpu = ProcessCpuSeconds();
        nextPhase = std::move(next);
        timer->StartOnce(kIdleMilliseconds);
    }

    void ReportIdle(const char* what) {
        const double wall = MsSince(phaseStart) / 1000;
        const double cpu = ProcessCpuSeconds() - phaseCpu;
        std::printf("idle window, %s: %.3f s CPU over %.1f s = %.2f %% of one core (target under %.0f %%)\n", what,
                    cpu, wall, 100 * cpu / wall, kTargetIdlePercent);
        std::fflush(stdout);
    }

    void Finish(bool ok) {
        result = ok ? 0 : 1;
        if (theMainWindow) theMainWindow->Close(true);
    }

    std::unique_ptr<wxTimer> timer;
    std::function<void()> nextPhase;
    clock_type::time_point phaseStart;
    double phaseCpu = 0;
    int boxes = 0;
};

// Stops the agent this run started and waits (5 s at most) until it has
// ended, so that it writes nothing into the folder once that is removed.
void StopAgent() {
    SC_HANDLE manager = nullptr, agent = nullptr;
    SERVICE_STATUS status;
    if (OpenSCManager(SC_MANAGER_ALL_ACCESS, &manager) == 0 &&
        OpenService(manager, policy_agent_service, SERVICE_ALL_ACCESS, &agent) == 0 &&
        ControlService(agent, SERVICE_CONTROL_STOP, &status) == 0) {
        for (int poll = 0; poll < 100; ++poll) {
            if (QueryServiceStatus(agent, &status) != 0 || status.dwCurrentState == SERVICE_STOPPED) break;
            usleep(50000);
        }
    }
    if (agent) CloseServiceHandle(agent);
    if (manager) CloseServiceHandle(manager);
}

bool SetAgentBackend(const char* backend) {
    HKEY key = nullptr;
    uint32_t disposition = 0;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\PolicyAgent\\Parameters",
                       REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &key, &disposition) != ERROR_SUCCESS)
        return false;
    const std::string text = backend;
    const bool ok = RegSetValueEx(key, "Backend", REG_SZ, reinterpret_cast<const uint8_t*>(text.c_str()),
                                  static_cast<uint32_t>(text.size() + 1)) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "bench-connection: needs a display; run it through scripts/run-bench\n");
        return 1;
    }
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tavrel-bench-connection.XXXXXX";
    if (!mkdtemp(pattern.data())) return 1;
    const std::string folder = pattern;
    std::filesystem::create_directories(folder + "/home");
    setenv("HOME", (folder + "/home").c_str(), 1);
    setenv("TAVREL_MACHINE_ROOT", (folder + "/root").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GTK_A11Y", "none", 1);
    // The agent records the tunnels; a charon the host may run takes no part.
    if (!SetAgentBackend("record")) {
        std::fprintf(stderr, "bench-connection: cannot write the machine registry\n");
        return 1;
    }

    auto* app = new ConnectBenchApp;
    wxApp::SetInstance(app);
    int result = 1;
    if (wxEntryStart(argc, argv)) {
        if (app->CallOnInit()) {
            app->OnRun();
            result = app->result;
        }
        app->OnExit();
        wxEntryCleanup();
    }
    StopAgent();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return result;
}
