// The demonstration behind `make demo` (scripts/run-demo starts the display
// and the tray host): two namespaces with a charon each and the gateway
// configured, the program's window with its GUI thread in the client
// namespace and its agent on the strongswan backend, then Connect, the
// tunnel up, and Disconnect. At each state the screen (window on its Status
// page, tray host included) and the tray icon are saved into the folder
// given; the window's log and the agent's log are printed at the end.
// Everything it made is removed when it ends.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/notebook.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tglbtn.h>

#include "agent/backend_selection.h"
#include "app/authentication_field.h"
#include "app/images.h"
#include "app/main_dialog.h"
#include "app/message_box.h"
#include "app/task_bar_icon.h"
#include "app/tunnel_tool_app.h"
#include "charon_testbed.h"
#include "ipsec2k/ipsec_store.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "support/network_namespaces.h"
#include "window_driving.h"

using namespace tavrel::platform;
using clock_type = std::chrono::steady_clock;

namespace {

// Notebook index that Capture selects so that every screenshot shows the same page of the window;
// Run switches back to page 0 before it fills the fields.
constexpr int kStatusPage = 2;

// Polls `done` and yields to the wx event loop between checks, so the window's handlers and timers
// keep running while the demo waits; `done` is checked before the deadline, so a condition that
// already holds returns true at once. It returns false once `seconds` have passed, and the 5 ms
// sleep keeps the loop from spinning.
bool PumpUntil(const std::function<bool()>& done, int seconds) {
    const auto until = clock_type::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (clock_type::now() > until) return false;
        wxYield();
        usleep(5000);
    }
    return true;
}

// Runs the event loop for a fixed time by waiting on a condition that only the clock can make
// true; the 10-second limit given to PumpUntil caps the wait, so a longer request stops after
// about 10 s.
void Pump(int milliseconds) {
    const auto until = clock_type::now() + std::chrono::milliseconds(milliseconds);
    PumpUntil([&] { return clock_type::now() > until; }, 10);
}

// Reads the whole file byte for byte; if the file cannot be opened, the result is an empty string.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates the parameters key if it is missing and writes `text` as a string value; the size passed
// counts the terminating NUL, so "strongswan" is written as 11 bytes. The result is false if the
// key cannot be created or the value cannot be set.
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

// Each call returns 0 on success here, and a call only runs if the one before it succeeded. After
// the stop request is sent, the loop polls at most 100 times, 50 ms apart (about 5 s), and ends
// early when the query fails or the service reports stopped. Only the handles that were actually
// opened are closed.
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

// A key for this run only; it goes to the gateway through vici and into the
// window's field, never into a file of ours.
std::string RunKey() {
    return windowdriving::RunKey("demo-");
}

// Drives the whole demo from inside the event loop. OnInit schedules Run, Run works the window
// through each state and then closes it, and closing ends the loop so that main can read `result`.
class DemoApp : public TunnelToolApp {
public:
    DemoApp(swan_test::tunnel_testbed& testbed, std::string key, std::string output)
        : testbed(testbed), key(std::move(key)), output(std::move(output)) {}

    bool OnInit() override {
        SetAppName("tavrel-demo");
        // Each message box is printed and answered with OK, so no modal dialog can stall a run
        // that nobody is watching.
        SetMessageBoxAnswerer([](const MessageBoxRequest& box) {
            std::printf("demo: message box: %s\n", static_cast<const char*>(box.message.utf8_str()));
            return wxOK;
        });
        // If the base initialisation fails or there is no main window, false tells main not to
        // call OnRun.
        if (!TunnelToolApp::OnInit() || !theMainWindow) return false;
        // CallAfter defers Run until the event loop handles events, which happens only after main
        // has called OnRun.
        theMainWindow->CallAfter([this] { Run(); });
        return true;
    }

    int OnExit() override {
        // The answerer is cleared before the base shutdown, so no message box raised during exit
        // reaches the demo's lambda.
        SetMessageBoxAnswerer(nullptr);
        return TunnelToolApp::OnExit();
    }

    // Stays 1 unless Run saw the window report the tunnel active; main returns it as the exit
    // code.
    int result = 1;

private:
    void Fill(mainDialog* w) {
        windowdriving::FillTunnel(w,
                                  {swan_test::kClientAddress, swan_test::kGatewayAddress,
                                   swan_test::kGatewayPrivateAddress, "10.99.0.0", "255.255.255.0"},
                                  wxString::FromUTF8(key));
        w->ikeEncryptionChoice->SetStringSelection("3DES");
        w->ikeIntegrityChoice->SetStringSelection("SHA1");
        w->pfsCheck->SetValue(true);
    }

    // The Status page and the whole screen, and the tray icon by itself.
    void Capture(mainDialog* w, const std::string& state) {
        // The monitor hides the window to the tray unless the user asked for
        // it there; ask for it, as the tray icon's menu does.
        w->windowRequested = true;
        // The window is shown only when it is hidden, and Raise brings it to the front so the
        // screenshot of the root window shows it.
        if (!w->IsShown()) w->Show(true);
        w->Raise();
        w->notebook->SetSelection(kStatusPage);
        // Gives the page switch and the repaint 700 ms to reach the screen before the capture.
        Pump(700);
        const std::string screen = output + "/" + state + "-status.png";
        const std::string icon = output + "/" + state + "-tray-icon.png";
        // ImageMagick's import captures the whole X root window, so the tray host appears in the
        // image as well. The path is single-quoted and stderr is dropped, and a nonzero exit
        // status is reported as "(no screenshot)".
        const std::string command = "import -window root '" + screen + "' 2>/dev/null";
        const bool shot = std::system(command.c_str()) == 0;
        wxBitmap bitmap;
        // Saves the icon the tray is showing now, looked up by its current name, not a fixed
        // image.
        bitmap.CopyFromIcon(LoadIconByName(w->taskBarIcon->CurrentIconName()));
        const bool saved = bitmap.IsOk() && bitmap.SaveFile(wxString::FromUTF8(icon), wxBITMAP_TYPE_PNG);
        std::printf("demo: %-12s status \"%s\", tray icon %s -> %s, %s\n", state.c_str(),
                    static_cast<const char*>(w->connectionStatusText->GetLabel().utf8_str()),
                    static_cast<const char*>(w->taskBarIcon->CurrentIconName().utf8_str()),
                    shot ? screen.c_str() : "(no screenshot)", saved ? icon.c_str() : "(no icon)");
        std::fflush(stdout);
    }

    // Checks only that a child SA is installed, which is looser than the fixture's TunnelUp
    // because that one also requires an established IKE SA.
    static bool TunnelUp(const swan_test::charon_daemon& charon) {
        return charon.list_sas().find("state=INSTALLED") != std::string::npos;
    }

    void Run() {
        mainDialog* w = theMainWindow;
        Pump(500);
        Capture(w, "1-inactive");
        // Moves from the Status page back to the first page before the fields are filled.
        w->notebook->SetSelection(0);
        Fill(w);
        windowdriving::PressConnect(w, true);
        // A short pump so the "2-connecting" capture catches the state after Connect but before
        // the tunnel comes up.
        Pump(150);
        Capture(w, "2-connecting");
        // The tunnel counts as up only if the label reads exactly "Active [ OK ]" within 20 s.
        // Otherwise the "3-up" capture is skipped, but Disconnect and the rest still run.
        const bool up = PumpUntil([w] { return w->connectionStatusText->GetLabel() == "Active [ OK ]"; }, 20);
        if (up) Capture(w, "3-up");
        std::printf("demo: tunnel on the client %s, on the gateway %s\n",
                    TunnelUp(testbed.client_charon()) ? "installed" : "NOT installed",
                    TunnelUp(testbed.gateway_charon()) ? "installed" : "NOT installed");
        windowdriving::PressConnect(w, false);
        // The wait result is ignored, so "4-disconnected" is captured even if the label never
        // reaches "Inactive".
        PumpUntil([w] { return w->connectionStatusText->GetLabel() == "Inactive"; }, 10);
        Capture(w, "4-disconnected");

        std::printf("\n----- the window's log -----\n");
        if (w->logWindow) {
            // The window's log is taken from each text control in the log frame.
            for (wxWindow* child : w->logWindow->GetFrame()->GetChildren()) {
                if (auto* text = wxDynamicCast(child, wxTextCtrl))
                    std::printf("%s", static_cast<const char*>(text->GetValue().utf8_str()));
            }
        }
        // main sets TAVREL_MACHINE_ROOT before the app exists, so getenv is not null here.
        std::printf("\n----- the policy agent's log -----\n%s",
                    ReadText(std::string(std::getenv("TAVREL_MACHINE_ROOT")) + "/agent/agent.log").c_str());
        std::fflush(stdout);
        result = up ? 0 : 1;
        // A forced close ends the event loop, so OnRun returns to main.
        w->Close(true);
    }

    // Refers to the testbed in main's block, which outlives the app.
    swan_test::tunnel_testbed& testbed;
    std::string key;
    std::string output;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: tavrel-demo OUTPUT_FOLDER (run it through scripts/run-demo)\n");
        return 2;
    }
    if (geteuid() != 0) {
        std::fprintf(stderr, "tavrel-demo: needs root for network namespaces\n");
        return 1;
    }
    const std::string missing = swan_test::missing_programs();
    if (!missing.empty()) {
        std::fprintf(stderr, "tavrel-demo: strongSwan is not installed (%s); run make deps\n", missing.c_str());
        return 1;
    }
    // The path is made absolute so that the screenshot command and the icon save do not depend on
    // the working directory.
    const std::string output = std::filesystem::absolute(argv[1]).string();
    std::filesystem::create_directories(output);
    const char* base = std::getenv("TMPDIR");
    // The mkdtemp template uses TMPDIR when it is set and not empty, and /tmp otherwise.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tavrel-demo.XXXXXX";
    if (!mkdtemp(pattern.data())) return 1;
    const std::string folder = pattern;
    std::filesystem::create_directories(folder + "/home");
    std::filesystem::create_directories(folder + "/swan");
    // HOME and the machine root point into the temporary folder, so what the program and the agent
    // write there, including the agent log that Run reads, is removed with the folder.
    setenv("HOME", (folder + "/home").c_str(), 1);
    setenv("TAVREL_MACHINE_ROOT", (folder + "/root").c_str(), 1);
    // These two variables turn off GTK's accessibility bridge for this process.
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GTK_A11Y", "none", 1);

    int result = 1;
    {
        std::printf("demo: two namespaces, a charon in each, the gateway with 10.99.0.0/24 behind it\n");
        swan_test::tunnel_testbed testbed(folder + "/swan");
        const std::string key = RunKey();
        std::string error;
        // The gateway gets the same proposal string in both entries, together with this run's key.
        if (!testbed.ok() || !testbed.configure_gateway({"3des-sha1-modp1024", "3des-sha1-modp1024"}, key, error)) {
            std::fprintf(stderr, "tavrel-demo: no testbed: %s%s\n", testbed.error().c_str(), error.c_str());
        } else if (!SetParameter(tavrel::agent::backend_value, "strongswan") ||
                   !SetParameter(tavrel::agent::vici_socket_value, testbed.client_charon().socket())) {
            std::fprintf(stderr, "tavrel-demo: cannot write the machine registry\n");
        } else {
            auto* app = new DemoApp(testbed, key, output);
            wxApp::SetInstance(app);
            if (wxEntryStart(argc, argv)) {
                // Deletes the old log target and sends wx log messages to stderr.
                delete wxLog::SetActiveTarget(new wxLogStderr);
                // setns moves only the calling thread. The GUI thread is this one, so the window,
                // and what Connect starts from it, run in the client namespace. The current
                // namespace is opened first so that the thread can return to it.
                const int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
                const int target = open(("/run/netns/" + testbed.client().name()).c_str(), O_RDONLY | O_CLOEXEC);
                if (home >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0) {
                    // wxEntryStart does not run the app, so initialisation and the event loop are
                    // called here one after the other.
                    if (app->CallOnInit()) {
                        app->OnRun();
                        result = app->result;
                    }
                    // OnExit runs even when OnInit failed, so the message-box answerer is cleared
                    // either way.
                    app->OnExit();
                    // The agent is stopped inside the client namespace and before the testbed, and
                    // with it the charons, goes away.
                    StopAgent();
                    if (setns(home, CLONE_NEWNET) != 0) std::fprintf(stderr, "tavrel-demo: cannot leave the namespace\n");
                } else {
                    std::fprintf(stderr, "tavrel-demo: cannot enter the client namespace\n");
                }
                if (target >= 0) close(target);
                if (home >= 0) close(home);
                // Shuts wx down only after the thread is back in its own namespace.
                wxEntryCleanup();
            } else {
                std::fprintf(stderr, "tavrel-demo: cannot open the display\n");
            }
        }
    }
    // Uses the error_code overload, so a failed cleanup does not throw and the result is still
    // printed.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    std::printf("demo: %s; everything it made is removed\n", result == 0 ? "done" : "FAILED");
    return result;
}
