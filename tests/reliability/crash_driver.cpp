// tavrel-crash-driver: the program's real window, started in this process,
// driven the way a user drives it, for the crash trials to kill at any
// moment. It fills a tunnel that passes every check (the monitor probes
// 127.0.0.1, so the tunnel comes up with the agent on any backend) and
// prints a line at every step, flushed at once, so that the trial knows
// where the kill landed:
//
//   tavrel-crash-driver cycle   Connect, up, Disconnect, again and again
//   tavrel-crash-driver hold    Connect, up, then stays until SIGTERM
//
// With a second argument "swan" the tunnel is the one of the strongSwan
// testbed (run inside its client namespace): 10.98.0.2 to the gateway
// 10.98.0.1 with 10.99.0.0/24 behind it, the monitor probing 10.99.0.1, and
// the gateway's pre-shared key from TAVREL_CRASH_DRIVER_KEY.
//
// Lines: "ready", "connect begin", "connect end", "up" (or "not up"),
// "disconnect begin", "disconnect end", "holding". HOME, TAVREL_MACHINE_ROOT
// and DISPLAY come from the caller. The pre-shared key is made for the run
// and never printed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tglbtn.h>

#include "app/authentication_field.h"
#include "app/main_dialog.h"
#include "app/message_box.h"
#include "app/tunnel_tool_app.h"
#include "window_driving.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace windowdriving;

void Say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

bool PumpUntil(const std::function<bool()>& done, int milliseconds) {
    const auto until = clock_type::now() + std::chrono::milliseconds(milliseconds);
    while (!done()) {
        if (clock_type::now() > until) return false;
        wxYield();
        usleep(2000);
    }
    return true;
}

class CrashDriverApp : public TunnelToolApp {
public:
    CrashDriverApp(bool hold, bool swan) : hold(hold), swan(swan) {}

    bool OnInit() override {
        // The real program's name: the settings file is the one a normal
        // start of tavrel-ipsec-tool reads afterwards.
        SetAppName("tavrel-ipsec-tool");
        SetMessageBoxAnswerer([](const MessageBoxRequest& box) {
            std::printf("message box: %s\n", static_cast<const char*>(box.message.utf8_str()));
            std::fflush(stdout);
            return wxOK;
        });
        if (!TunnelToolApp::OnInit() || !theMainWindow) return false;
        theMainWindow->CallAfter([this] { Run(); });
        return true;
    }

    int OnExit() override {
        SetMessageBoxAnswerer(nullptr);
        return TunnelToolApp::OnExit();
    }

private:
    void Fill(mainDialog* w) {
        if (swan) {
            const char* key = std::getenv("TAVREL_CRASH_DRIVER_KEY");
            FillTunnel(w, {"10.98.0.2", "10.98.0.1", "10.99.0.1", "10.99.0.0", "255.255.255.0"},
                       wxString::FromUTF8(key ? key : ""));
            return;
        }
        FillTunnel(w, {"192.0.2.10", "198.51.100.7", "127.0.0.1", "10.20.0.0", "255.255.0.0"},
                   wxString::FromUTF8(RunKey("crash-")));
    }

    static bool Up() {
        return theMainWindow && theMainWindow->connectionStatusText->GetLabel() == "Active [ OK ]";
    }

    void Run() {
        mainDialog* w = theMainWindow;
        if (!w) return;
        Fill(w);
        Say("ready");
        for (;;) {
            Say("connect begin");
            PressConnect(w, true);
            Say("connect end");
            Say(PumpUntil(Up, 5000) ? "up" : "not up");
            if (hold) {
                Say("holding");
                return;  // the event loop goes on; SIGTERM closes the window
            }
            Say("disconnect begin");
            PressConnect(w, false);
            Say("disconnect end");
            PumpUntil([] { return false; }, 50);
            if (!theMainWindow) return;
        }
    }

    bool hold;
    bool swan;
};

}  // namespace

int main(int argc, char** argv) {
    const bool hold = argc >= 2 && std::strcmp(argv[1], "hold") == 0;
    if (argc < 2 || (!hold && std::strcmp(argv[1], "cycle") != 0)) {
        std::fprintf(stderr, "usage: tavrel-crash-driver cycle|hold [swan]\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const bool swan = argc >= 3 && std::strcmp(argv[2], "swan") == 0;
    auto* app = new CrashDriverApp(hold, swan);
    wxApp::SetInstance(app);
    int argcCopy = 1;
    if (!wxEntryStart(argcCopy, argv)) {
        std::fprintf(stderr, "tavrel-crash-driver: cannot open the display\n");
        return 1;
    }
    int result = 1;
    if (app->CallOnInit()) {
        result = app->OnRun();
        app->OnExit();
    } else {
        Say("start refused");
    }
    wxEntryCleanup();
    return result;
}
