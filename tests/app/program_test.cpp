// The program as a process on the test display: it starts, shows its window
// and its notification-area icon, and ends with exit code 0 through the close
// box, the Exit item of the tray menu, and a termination signal.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <wx/taskbar.h>

#include "app_test_support.h"
#include "x11_window.h"
#include "support/temp_machine_root.h"

namespace apptest {
namespace {

namespace fs = std::filesystem;

// Output of a shell command, or an empty text.
std::string RunCommand(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
        pclose(pipe);
    }
    return output;
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
        if (RunCommand("command -v xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/tavrel-program.XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        fs::create_directories(folder + "/home");
    }

    void TearDown() override {
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        std::error_code ignored;
        if (!folder.empty()) fs::remove_all(folder, ignored);
    }

    void Start() {
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            setenv("HOME", (folder + "/home").c_str(), 1);
            setenv("NO_AT_BRIDGE", "1", 1);
            setenv("GTK_A11Y", "none", 1);
            setenv("TAVREL_LOG_STDERR", "1", 1);
            const int out = open((folder + "/output.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            execl(TAVREL_PROGRAM_PATH, TAVREL_PROGRAM_PATH, static_cast<char*>(nullptr));
            _exit(127);
        }
    }

    // The main window's X id once it is mapped, 0 when it did not come up.
    unsigned long WaitForMainWindow() {
        const std::string id = RunCommand("timeout 20 xdotool search --sync --all --onlyvisible --pid " +
                                   std::to_string(child) + " --name '^Tavrel IPSec Tool$' 2>/dev/null");
        return std::strtoul(id.c_str(), nullptr, 10);
    }

    // The exit status, or -1 when the program is still running after the bound.
    int WaitForExit() {
        for (int round = 0; round < 400; ++round) {
            int status = 0;
            if (waitpid(child, &status, WNOHANG) == child) {
                child = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }

    std::string Output() const {
        std::ifstream in(folder + "/output.txt");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    tavrel::testing::temp_machine_root machineRoot;
    std::string folder;
    pid_t child = -1;
};

TEST_F(ProgramTest, CloseBoxEndsTheProgram) {
    Start();
    const unsigned long window = WaitForMainWindow();
    ASSERT_NE(window, 0u) << Output();
    ASSERT_TRUE(SendCloseRequest(window));
    EXPECT_EQ(WaitForExit(), 0) << Output();
}

TEST_F(ProgramTest, TerminationSignalEndsTheProgramCleanly) {
    Start();
    ASSERT_NE(WaitForMainWindow(), 0u) << Output();
    kill(child, SIGTERM);
    EXPECT_EQ(WaitForExit(), 0) << Output();
}

TEST_F(ProgramTest, ExitItemOfTheTrayMenuEndsTheProgram) {
    if (!wxTaskBarIcon::IsAvailable()) GTEST_SKIP() << "no notification area on this display";
    Start();
    ASSERT_NE(WaitForMainWindow(), 0u) << Output();

    // The program's icon: a small window of its own at the top of the screen,
    // inside the tray host (embedded a moment after the main window shows).
    // Right-click it as a user does.
    int iconX = -1, iconY = -1;
    for (int round = 0; round < 100 && iconX < 0; ++round) {
        std::istringstream windows(RunCommand(
            "for w in $(xdotool search --onlyvisible --pid " + std::to_string(child) +
            " 2>/dev/null); do xdotool getwindowgeometry $w; done"));
        int x = -1, y = -1;
        for (std::string line; std::getline(windows, line);) {
            int width = 0, height = 0;
            std::sscanf(line.c_str(), " Position: %d,%d", &x, &y);
            if (std::sscanf(line.c_str(), " Geometry: %dx%d", &width, &height) == 2 &&
                width <= 48 && height <= 48 && y >= 0 && y < 48) {
                iconX = x + width / 2;
                iconY = y + height / 2;
            }
        }
        if (iconX < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(iconX, 0) << "the icon is not in the notification area";

    // The menu is up once the program shows a window beside the main window
    // and the icon; its last item is Exit.
    const std::string visible = "xdotool search --onlyvisible --pid " + std::to_string(child) + " | wc -l";
    const int before = std::atoi(RunCommand(visible).c_str());
    RunCommand("xdotool mousemove " + std::to_string(iconX) + " " + std::to_string(iconY) + " click 3");
    bool menuShown = false;
    for (int round = 0; round < 100 && !menuShown; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        menuShown = std::atoi(RunCommand(visible).c_str()) > before;
    }
    ASSERT_TRUE(menuShown) << Output();
    const std::string shot = ScreenshotFolder() + "/tray_menu_of_the_program.png";
    if (RunCommand("import -window root '" + shot + "' 2>&1 && echo saved").find("saved") != std::string::npos)
        std::printf("screenshot: %s\n", shot.c_str());

    RunCommand("xdotool key Up Return");
    EXPECT_EQ(WaitForExit(), 0) << Output();
}

}  // namespace
}  // namespace apptest
