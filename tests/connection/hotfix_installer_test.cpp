// Hotfix installers run from the program's "extras" folder, started directly
// (no shell) and waited for, whatever their outcome.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "connection/host_os.h"
#include "test_folders.h"

namespace {

using namespace tavrel::connection;
namespace fs = std::filesystem;

// Each test gets its own temporary home, so the installer's record file and any stray marker files
// stay inside a folder that is thrown away afterwards.
class HotfixInstallerTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.ok());
        // Every character here would mean something to a shell.
        programFolder = home.path() + "/prog dir;touch SHELL_RAN;$(touch SUBSTITUTED)`touch QUOTED`";
        fs::create_directories(programFolder + "/extras/win2k_sp4");
        fs::create_directories(programFolder + "/extras/winxp_sp1");
    }

    // An installer that records how it was started, then ends as told.
    std::string writeInstaller(const std::string& windowsPath, const std::string& ending) {
        std::string native = windowsPath;
        // HotfixInstallerPath gives a backslash-separated relative path, and the script is written
        // at the slash form of it; the test then expects the installer to be started under this
        // converted path.
        for (char& c : native) c = c == '\\' ? '/' : c;
        const std::string file = programFolder + "/" + native;
        std::ofstream out(file);
        out << "#!/bin/sh\nprintf '%s|%s' \"$0\" \"$#\" > \"$HOME/ran\"\n" << ending << "\n";
        out.close();
        // Executable for the owner and everyone; the second test drops it to 0644 to get a file
        // that exists but cannot be run.
        chmod(file.c_str(), 0755);
        return file;
    }

    std::string ranRecord() const {
        std::ifstream in(home.path() + "/ran");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    bool anyShellTraces() const {
        for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
            const std::string name = entry.path().filename().string();
            if (name == "SHELL_RAN" || name == "SUBSTITUTED" || name == "QUOTED") return true;
        }
        // Marker files are also looked for in the test's current directory, because relative touch
        // commands run by a shell would land there rather than under the home folder.
        return fs::exists("SHELL_RAN") || fs::exists("SUBSTITUTED") || fs::exists("QUOTED");
    }

    tavrel::testing::temp_home home;
    std::string programFolder;
};

TEST_F(HotfixInstallerTest, InstallerOfTheTableRunsBesideTheProgramAndItsOutcomeIsReported) {
    const struct {
        const char* what;
        int os;
        uint16_t language;
        const char* ending;
        bool exited;
        int status;
        int signal;
    } cases[] = {
        {"Windows 2000, Spanish, succeeds", kOsWindows2000, kLanguageSpanish, "exit 0", true, 0, 0},
        {"Windows XP, English, fails", kOsWindowsXp, kLanguageEnglish, "exit 3", true, 3, 0},
        {"Windows XP, other language, killed", kOsWindowsXp, 7, "kill -TERM $$", false, -1, SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The record from an earlier case is removed, so a stale one cannot satisfy this case's
        // check.
        fs::remove(home.path() + "/ran");
        const std::string path = HotfixInstallerPath(c.os, c.language);
        const std::string file = writeInstaller(path, c.ending);

        // The Windows-style path from the table is passed, not the native file path, so any
        // conversion must happen inside RunHotfixInstaller.
        const tavrel::platform::spawn_outcome outcome = RunHotfixInstaller(path, programFolder);
        EXPECT_TRUE(outcome.started);
        EXPECT_EQ(outcome.exited, c.exited);
        // For a process killed by SIGTERM the expected exit_status is -1 and exited is false; for
        // a normal exit signal stays 0.
        EXPECT_EQ(outcome.exit_status, c.status);
        EXPECT_EQ(outcome.signal, c.signal);
        // Started by its own path, with no arguments, and waited for.
        EXPECT_EQ(ranRecord(), file + "|0");
    }
    EXPECT_FALSE(anyShellTraces());
}

TEST_F(HotfixInstallerTest, MissingOrUnusableInstallersAreReportedAsNotStarted) {
    // No installer file was written for this combination, so starting it must fail with ENOENT.
    const std::string missing = HotfixInstallerPath(kOsWindows2000, kLanguageEnglish);
    tavrel::platform::spawn_outcome outcome = RunHotfixInstaller(missing, programFolder);
    EXPECT_FALSE(outcome.started);
    EXPECT_EQ(outcome.error, ENOENT);

    const std::string path = HotfixInstallerPath(kOsWindowsXp, kLanguageSpanish);
    const std::string file = writeInstaller(path, "exit 0");
    // Removing the execute bits leaves a file that exists but that exec refuses, which should come
    // back as EACCES.
    chmod(file.c_str(), 0644);
    outcome = RunHotfixInstaller(path, programFolder);
    EXPECT_FALSE(outcome.started);
    EXPECT_EQ(outcome.error, EACCES);
    // No record file shows that the script never ran at all, not even partly.
    EXPECT_FALSE(fs::exists(home.path() + "/ran"));
    EXPECT_FALSE(anyShellTraces());
}

TEST(HotfixInstallerPaths, OnlyWindows2000AndXpHaveAnInstaller) {
    // Any system other than Windows 2000 and XP, including an unidentified one, gets an empty
    // path.
    EXPECT_EQ(HotfixInstallerPath(kOsServer2003, kLanguageEnglish), "");
    EXPECT_EQ(HotfixInstallerPath(kNotIdentified, kLanguageSpanish), "");
}

}  // namespace
