// The connection monitor on a real main window, over a namespace path:
//   - from the start of the monitor to the tunnel shown up (tunnelUp seen on
//     the GUI thread and the "up" tray icon set), beside the floor the
//     monitor itself sets: its 1 s warm-up sleep plus the warm-up echo and
//     the first echo, measured with a new echo object each on the same path;
//   - the CPU time of the whole program while a monitor watches an up tunnel
//     with a 30 s interval, over 20 s, beside the same window without one.
// Needs root (network namespaces) and a display (scripts/run-bench).
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <wx/app.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/textctrl.h>

#include "app/main_dialog.h"
#include "app/message_box.h"
#include "app/task_bar_icon.h"
#include "app/tunnel_tool_app.h"
#include "monitor/tvping.h"
#include "support/network_namespaces.h"
#include "support/temp_machine_root.h"

namespace {

using clock_type = std::chrono::steady_clock;
using tavrel::testing::routed_path;

constexpr int kConnectRuns = 5;
constexpr auto kCpuWindow = std::chrono::seconds(20);

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs the event loop (idle handlers included) until done() or the limit.
bool PumpUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = clock_type::now() + limit;
    while (!done() && clock_type::now() < deadline) {
        wxYield();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return done();
}

// The real event loop for a while: the program as it sits in the tray.
void RunEventLoopFor(std::chrono::seconds duration) {
    wxGUIEventLoop loop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(duration);
        wxTheApp->CallAfter([&loop] { loop.Exit(); });
    });
    loop.Run();
    stopper.join();
}

// Milliseconds of a new echo object's first two echoes, as the monitor's
// warm-up and first pass make them.
double TwoEchoesMs(routed_path& path) {
    std::vector<double> runs;
    path.a().run([&] {
        for (int i = 0; i < 9; ++i) {
            const auto start = clock_type::now();
            tavrel::monitor::tvping warmUp;
            warmUp.timeoutMs = 2000;
            warmUp.echo(routed_path::kHostB);
            warmUp.echo(routed_path::kHostB);
            runs.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
        }
    });
    return Median(runs);
}

class MonitorBench {
public:
    explicit MonitorBench(routed_path& path) : path_(path) {}

    bool Open() {
        wxTheApp->SetAppName("tavrel-monitor-bench");
        SetMessageBoxAnswerer([](const MessageBoxRequest&) { return wxNO; });
        if (!wxTheApp->CallOnInit() || !theMainWindow) return false;
        window_ = theMainWindow;
        window_->profileChoice->Append("bench");
        window_->profileChoice->SetSelection(0);
        window_->remoteInternalAddressText->ChangeValue(routed_path::kHostB);
        window_->gatewayText->ChangeValue(routed_path::kRouterNearA);
        window_->gatewayAddress = routed_path::kRouterNearA;
        window_->echoIntervalText->ChangeValue("30");
        window_->echoTimeoutText->ChangeValue("2");
        window_->failedAttemptsText->ChangeValue("3");
        window_->setMtuCheck->SetValue(false);
        window_->debugCheck->SetValue(false);
        return true;
    }

    void Close() {
        if (!window_) return;
        window_->StopMonitor();
        window_->Close(true);
        PumpUntil([] { return theMainWindow == nullptr; }, std::chrono::seconds(5));
    }

    // The monitor's echoes leave from host A: its thread starts there.
    void Start() {
        InHostA([this] { window_->StartMonitor(); });
    }

    // Milliseconds from the start to the tunnel shown up, or -1.
    double StartToUp() {
        window_->tunnelUp = false;
        const auto start = clock_type::now();
        Start();
        const bool up = PumpUntil(
            [this] { return window_->tunnelUp && window_->taskBarIcon->CurrentIconName() == "icon_tbconn"; },
            std::chrono::seconds(10));
        const double took = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
        window_->StopMonitor();
        return up ? took : -1.0;
    }

    // Process CPU seconds over kCpuWindow, with a monitor in its interval
    // wait or without any.
    double CpuSeconds(bool withMonitor) {
        if (withMonitor) {
            Start();
            // Passes 0 to 5 run back to back; the seventh pass starts with
            // the interval wait.
            if (!PumpUntil([this] { return window_->echoReplies >= 6; }, std::chrono::seconds(20))) return -1.0;
        }
        const double before = ProcessCpuSeconds();
        RunEventLoopFor(kCpuWindow);
        const double used = ProcessCpuSeconds() - before;
        if (withMonitor) {
            const bool stillUp = window_->tunnelUp && window_->monitorRunning;
            window_->StopMonitor();
            if (!stillUp) return -1.0;
        }
        return used;
    }

private:
    template <typename Fn>
    void InHostA(Fn fn) {
        // The GUI thread enters A for the start only; the thread it makes stays.
        const int original = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original < 0 || !path_.a().enter_on_this_thread()) {
            std::fprintf(stderr, "cannot enter host A\n");
            std::exit(1);
        }
        fn();
        if (setns(original, CLONE_NEWNET) != 0) std::abort();
        close(original);
    }

    routed_path& path_;
    mainDialog* window_ = nullptr;
};

int RunBench() {
    routed_path path;
    if (!path.ok()) {
        std::fprintf(stderr, "cannot build the namespaces: %s\n", path.error().c_str());
        return 1;
    }
    MonitorBench bench(path);
    if (!bench.Open()) {
        std::fprintf(stderr, "cannot open the main window\n");
        return 1;
    }

    std::vector<double> runs;
    for (int i = 0; i < kConnectRuns; ++i) runs.push_back(bench.StartToUp());
    const double floorMs = 1000.0 + TwoEchoesMs(path);
    if (*std::min_element(runs.begin(), runs.end()) < 0) {
        std::printf("monitor start to tunnel up: failed\n");
    } else {
        const double took = Median(runs);
        std::printf("monitor start to tunnel up: %.1f ms, floor (1 s warm-up sleep + two echoes): %.1f ms, "
                    "ratio %.3f (target 1.2 or less)\n",
                    took, floorMs, took / floorMs);
    }

    const double seconds = std::chrono::duration<double>(kCpuWindow).count();
    const double idle = bench.CpuSeconds(false);
    const double watching = bench.CpuSeconds(true);
    if (watching < 0) {
        std::printf("cpu while watching an up tunnel: failed (the tunnel did not stay up)\n");
    } else {
        std::printf("cpu while watching an up tunnel (30 s interval) over %.0f s: %.3f%% of a core, "
                    "window alone: %.3f%% (target under 0.5%%)\n",
                    seconds, 100.0 * watching / seconds, 100.0 * idle / seconds);
    }
    bench.Close();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (geteuid() != 0) {
        std::printf("monitor start to tunnel up: skipped (needs root)\n");
        std::printf("cpu while watching an up tunnel: skipped (needs root)\n");
        return 0;
    }
    // A home and machine root of the bench's own.
    tavrel::testing::temp_machine_root machineRoot;
    const std::string home = machineRoot.root() + "-home";
    std::filesystem::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GTK_A11Y", "none", 1);

    wxApp::SetInstance(new TunnelToolApp);
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "cannot start the GUI library (is DISPLAY set?)\n");
        return 1;
    }
    delete wxLog::SetActiveTarget(new wxLogStderr);
    const int result = RunBench();
    wxEntryCleanup();
    return result;
}
