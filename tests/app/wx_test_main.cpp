// GoogleTest main for tests with real windows. Listing the tests needs no
// display (CTest discovers them at build time); running them starts the GUI
// library on $DISPLAY (scripts/run-tests provides Xvfb and a tray host).
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include "app/tunnel_tool_app.h"

namespace {

void FailOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                  const wxString& msg) {
    ADD_FAILURE_AT(file.utf8_str(), line)
        << "wx assertion in " << func.utf8_str() << ": " << cond.utf8_str() << " "
        << msg.utf8_str();
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();

    // No accessibility bus: nothing may wait on a session bus.
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GTK_A11Y", "none", 1);

    // The program's own application class, so the tests can run its start-up.
    wxApp::SetInstance(new TunnelToolApp);
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "app tests: cannot start the GUI library (is DISPLAY set?)\n");
        return 1;
    }
    wxSetAssertHandler(FailOnAssert);
    // Nothing logged outside a main window may turn into a modal box.
    delete wxLog::SetActiveTarget(new wxLogStderr);

    const int result = RUN_ALL_TESTS();
    wxEntryCleanup();
    return result;
}
