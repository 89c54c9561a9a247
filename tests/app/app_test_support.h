// Helpers of the shell's tests: a scratch home and machine root, pumping the
// event loop, answering message boxes, screenshots.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/string.h>

#include "app/message_box.h"
#include "support/temp_machine_root.h"

class mainDialog;
class TunnelToolApp;
class wxWindow;

namespace apptest {

// Runs the event loop (events, idle handlers, pending deletions) until
// `done` holds or a bounded number of rounds has passed; returns `done()`.
bool PumpUntil(const std::function<bool()>& done, int rounds = 400);
// The same bounded by time: until `done` holds or about `seconds` have passed.
bool PumpFor(const std::function<bool()>& done, int seconds);

// The main window is gone and no top-level window is left: the event loop
// of the program would end now.
bool ProgramEnded();

// The X window of a top-level window (0 while it has none).
unsigned long XWindowOf(wxWindow* window);

// Runs the loop until the window is really on screen (or really not), as
// the X server sees it; the toolkit's own flag can lag behind.
bool PumpUntilViewable(wxWindow* window, bool viewable);

// A few rounds of the event loop.
void Pump(int rounds = 5);

TunnelToolApp& App();

// Folder for screenshots: $TAVREL_TEST_OUTPUT/app, else <build>/test-output/app.
std::string ScreenshotFolder();

// Saves the screen area of `window` as <ScreenshotFolder()>/<name>.png (the
// whole screen when window is null) and returns the file's path.
std::string SaveScreenshot(wxWindow* window, const std::string& name);

// The per-user settings file of the test application under $HOME.
std::string SettingsFilePath();
void WriteSettingsFile(const std::string& contents);
std::string ReadSettingsFile();

// Every test of the shell starts from here: HOME and TAVREL_MACHINE_ROOT in
// fresh folders, message boxes answered and recorded, English, no window.
// TearDown closes a main window the test left open.
class ShellTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs the program's start-up (OnInit) and returns the main window.
    mainDialog* StartProgram();

    // Closes the main window with force and runs the loop until it is gone
    // and no top-level window is left; false when something stayed.
    bool CloseProgram();

    std::vector<MessageBoxRequest> boxes;
    int boxAnswer = wxOK;

private:
    tavrel::testing::temp_machine_root machineRoot;
    std::string home;
    std::string oldHome;
};

}  // namespace apptest
