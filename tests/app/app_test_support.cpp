/*
 * Helpers for the GUI tests: pumping the event loop by rounds or against a time bound, finding a
 * window's X id, waiting until both the X server and GDK see a window mapped or unmapped, saving
 * screenshots with the import command, and reading and writing the settings file. GTK and GDK
 * functions are looked up at run time with dlsym, and each helper falls back to a default when a
 * symbol is not found. ShellTest::SetUp gives each test a fresh HOME in a temporary folder and a
 * message-box answerer that records every request. TearDown closes a program that is still open,
 * restores HOME and removes the folder. StartProgram calls the app's OnInit, and CloseProgram
 * pumps until ProgramEnded is true.
 */
#include "app_test_support.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <wx/app.h>
#include <wx/fileconf.h>
#include <wx/toplevel.h>
#include <wx/uiaction.h>
#include <wx/utils.h>
#include <wx/window.h>

#include "app/log_window.h"
#include "app/main_dialog.h"
#include "app/tunnel_tool_app.h"
#include "recorded_operations.h"
#include "x11_window.h"

namespace apptest {

namespace fs = std::filesystem;

// Stops early once done is true; done is evaluated once more after the loop, so the result
// reflects the state after the last round, and 0 rounds only checks it.
bool PumpUntil(const std::function<bool()>& done, int rounds) {
    for (int i = 0; i < rounds && !done(); ++i) {
        wxYield();
        // Give the X server and GTK a moment between rounds.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// Bounded by wall-clock time rather than a round count; between checks it pumps 4 rounds, at least
// about 20 ms of sleeps.
bool PumpFor(const std::function<bool()>& done, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        Pump(4);
    }
    return true;
}

// done is never true, so all rounds always run: Pump(20) yields 20 times with about 100 ms of
// sleeps.
void Pump(int rounds) {
    PumpUntil([] { return false; }, rounds);
}

unsigned long XWindowOf(wxWindow* window) {
    // GTK and GDK are loaded with the GUI library; their headers are not needed.
    using WidgetWindow = void* (*)(void*);
    using WindowXid = unsigned long (*)(void*);
    // The lookups are static, so they happen once per process.
    static auto widgetWindow =
        reinterpret_cast<WidgetWindow>(dlsym(RTLD_DEFAULT, "gtk_widget_get_window"));
    static auto windowXid =
        reinterpret_cast<WindowXid>(dlsym(RTLD_DEFAULT, "gdk_x11_window_get_xid"));
    // Returns 0 for a null window, for a missing symbol, or when the widget has no GDK window yet.
    if (!window || !widgetWindow || !windowXid) return 0;
    void* gdkWindow = widgetWindow(window->GetHandle());
    return gdkWindow ? windowXid(gdkWindow) : 0;
}

bool PumpUntilViewable(wxWindow* window, bool viewable) {
    // The X server and GDK must agree. GDK drops its "withdrawn" state when
    // it takes in the map notification, which the same pumping round then
    // hands to the library (which updates its own flag from it).
    using WidgetWindow = void* (*)(void*);
    using WindowState = int (*)(void*);
    constexpr int kWithdrawn = 1;  // GDK_WINDOW_STATE_WITHDRAWN
    static auto widgetWindow =
        reinterpret_cast<WidgetWindow>(dlsym(RTLD_DEFAULT, "gtk_widget_get_window"));
    static auto windowState =
        reinterpret_cast<WindowState>(dlsym(RTLD_DEFAULT, "gdk_window_get_state"));
    const bool reached = PumpUntil([&] {
        const unsigned long xid = XWindowOf(window);
        void* gdkWindow = widgetWindow ? widgetWindow(window->GetHandle()) : nullptr;
        // A window without an X or GDK window counts as not viewable, so the wait succeeds only
        // when unviewable was asked for.
        if (!xid || !gdkWindow || !windowState) return !viewable;
        const bool mappedForGdk = (windowState(gdkWindow) & kWithdrawn) == 0;
        // Both the X server's view and GDK's withdrawn bit must match the wanted state.
        return IsWindowViewable(xid) == viewable && mappedForGdk == viewable;
    });
    // Every notification the server has sent so far reaches the toolkit now.
    using DefaultDisplay = void* (*)();
    using DisplaySync = void (*)(void*);
    static auto defaultDisplay =
        reinterpret_cast<DefaultDisplay>(dlsym(RTLD_DEFAULT, "gdk_display_get_default"));
    static auto displaySync = reinterpret_cast<DisplaySync>(dlsym(RTLD_DEFAULT, "gdk_display_sync"));
    // The sync makes the server's pending notifications arrive, and Pump(3) dispatches them; the
    // result is still the outcome of the wait.
    if (defaultDisplay && displaySync) displaySync(defaultDisplay());
    Pump(3);
    return reached;
}

TunnelToolApp& App() {
    return *static_cast<TunnelToolApp*>(wxTheApp);
}

std::string ScreenshotFolder() {
    const char* output = std::getenv("TAVREL_TEST_OUTPUT");
    // When TAVREL_TEST_OUTPUT is set and non-empty, its app subfolder is used, otherwise the
    // built-in default; creation errors are ignored.
    const std::string folder = output && *output ? std::string(output) + "/app"
                                                 : std::string(TAVREL_APP_TEST_OUTPUT_DEFAULT);
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    return folder;
}

std::string SaveScreenshot(wxWindow* window, const std::string& name) {
    const std::string path = ScreenshotFolder() + "/" + name + ".png";
    // Captures the root window; with a window given, it is cropped to the window's screen
    // rectangle, for example " -crop 400x300+10+20 +repage" for 400x300 at 10,20, and +repage
    // drops the page offset.
    std::string command = "import -window root";
    if (window) {
        // The pointer in a corner, away from the window: no tool tip shows.
        wxUIActionSimulator().MouseMove(0, wxGetDisplaySize().y - 1);
        window->Raise();
        Pump(20);
        const wxRect area = window->GetScreenRect();
        std::ostringstream crop;
        crop << " -crop " << area.width << "x" << area.height << "+" << area.x << "+" << area.y
             << " +repage";
        command += crop.str();
    }
    command += " '" + path + "' 2>/dev/null";
    // A non-zero exit status from the command gives an empty path.
    if (std::system(command.c_str()) != 0) return std::string();
    std::printf("screenshot: %s\n", path.c_str());
    return path;
}

std::string SettingsFilePath() {
    // The file wxFileConfig uses for the app name that SetUp sets, located under the HOME that
    // SetUp points to the temporary folder.
    return std::string(wxFileConfig::GetLocalFileName(wxTheApp->GetAppName()).utf8_str());
}

void WriteSettingsFile(const std::string& contents) {
    // The temporary stream truncates the file, writes, and closes at the end of the statement.
    std::ofstream(SettingsFilePath(), std::ios::trunc) << contents;
}

std::string ReadSettingsFile() {
    std::ifstream in(SettingsFilePath());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void ShellTest::SetUp() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tavrel-app-home.XXXXXX";
    home = mkdtemp(pattern.data()) ? pattern : std::string();
    // A failed mkdtemp leaves home empty, and the assertion ends SetUp there.
    ASSERT_FALSE(home.empty());
    // Remembered so that TearDown can restore it, or unset HOME if there was none.
    if (const char* old = std::getenv("HOME")) oldHome = old;
    setenv("HOME", home.c_str(), 1);

    wxTheApp->SetAppName("tavrel-app-test");
    // Each request is recorded and answered with boxAnswer, which is read at call time so a test
    // can change it.
    MessageBoxAnswerer answerer = [this](const MessageBoxRequest& request) {
        boxes.push_back(request);
        return boxAnswer;
    };
    SetMessageBoxAnswerer(answerer);
    App().SetUpTranslation(kLanguageIdEnglish);
    currentLanguageId = kLanguageIdEnglish;
    logWindowShown = false;
    theMainWindow = nullptr;
    // Clears operations recorded by earlier tests.
    RecordedOperations().clear();
}

void ShellTest::TearDown() {
    if (theMainWindow) {
        // A main window still open at the end is closed here, and the test fails if it does not go
        // away.
        EXPECT_TRUE(CloseProgram()) << "the main window did not go away";
    }
    SetMessageBoxAnswerer(nullptr);
    App().SetUpTranslation(kLanguageIdEnglish);
    currentLanguageId = kLanguageIdEnglish;
    logWindowShown = false;
    if (oldHome.empty()) {
        unsetenv("HOME");
    } else {
        setenv("HOME", oldHome.c_str(), 1);
    }
    std::error_code ignored;
    if (!home.empty()) fs::remove_all(home, ignored);
}

mainDialog* ShellTest::StartProgram() {
    EXPECT_TRUE(App().OnInit());
    Pump();
    return theMainWindow;
}

bool ShellTest::CloseProgram() {
    if (theMainWindow) theMainWindow->Close(true);
    // Close(true) forces the close; PumpUntil then waits its default rounds for ProgramEnded.
    return PumpUntil(ProgramEnded);
}

bool ProgramEnded() {
    // Requires both the main-window pointer to be cleared and no top-level windows to remain.
    return theMainWindow == nullptr && wxTopLevelWindows.empty();
}

}  // namespace apptest
