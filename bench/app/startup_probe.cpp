// The program as it starts for the user, reporting the moment its main
// window sees its first idle event (CLOCK_MONOTONIC, nanoseconds) on
// standard output, then ending the way the Exit item ends it.
#include <time.h>

#include <cstdio>

#include <wx/event.h>

#include "app/main_dialog.h"
#include "app/tunnel_tool_app.h"

namespace {

long long MonotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

class StartupProbeApp : public TunnelToolApp {
public:
    bool OnInit() override {
        const bool started = TunnelToolApp::OnInit();
        if (theMainWindow) {
            theMainWindow->Bind(wxEVT_IDLE, [this](wxIdleEvent& event) {
                event.Skip();
                if (reported) return;
                reported = true;
                std::printf("first-idle %lld\n", MonotonicNanoseconds());
                std::fflush(stdout);
                theMainWindow->CallAfter([] {
                    if (theMainWindow) theMainWindow->Close(true);
                });
            });
        }
        return started;
    }

private:
    bool reported = false;
};

}  // namespace

wxIMPLEMENT_APP(StartupProbeApp);
