// Two programs of the same user at once (same home, same machine root). The
// second must leave the first's settings file and its live policy alone: it
// says that the program is already running and ends without a window.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "crash_trial_support.h"
#include "ipsec2k/ipsec_store.h"

namespace crashtest {
namespace {

using std::chrono::seconds;

const char* const kAlreadyRunning = "Tavrel IPSec Tool is already running.";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The value of a root key of the settings file ("lastprofileid"), empty when
// missing. The file must be one wxFileConfig can read: lines of groups,
// "key=value" entries and nothing else.
bool ParseSettings(const std::string& text, std::string& lastProfileId, std::string& problem) {
    std::istringstream lines(text);
    bool inRoot = true;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            if (line.back() != ']') {
                problem = "broken group line: " + line;
                return false;
            }
            inRoot = false;
            continue;
        }
        const size_t equals = line.find('=');
        if (equals == std::string::npos || equals == 0) {
            problem = "broken entry line: " + line;
            return false;
        }
        if (inRoot && line.compare(0, equals, "lastprofileid") == 0) lastProfileId = line.substr(equals + 1);
    }
    return true;
}

class TwoInstancesTest : public CrashTest {
protected:
    std::string SettingsFile() const { return home + "/.tavrel-ipsec-tool"; }
    std::string ErrorFile(const char* name) const { return folder + "/" + name + ".err"; }

    // Waits until the program's standard error says it is already running.
    bool SaysAlreadyRunning(const char* name, int seconds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (ReadFile(ErrorFile(name)).find(kAlreadyRunning) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
};

// The first program is connected (its policy registered, active and applied
// by the agent) when the second starts: the second's start-up would take
// that policy for one a killed run left, and remove it.
TEST_F(TwoInstancesTest, SecondStartLeavesTheFirstsLivePolicyAndSettingsAlone) {
    child_process first({driver_program(), "hold"}, ErrorFile("first"));
    ASSERT_TRUE(first.wait_for_line("holding", seconds(40)))
        << "last line \"" << first.last_line() << "\"\n" << ReadFile(ErrorFile("first"));
    const std::string settingsBefore = ReadFile(SettingsFile());
    std::string policyId, problem;
    ASSERT_TRUE(ParseSettings(settingsBefore, policyId, problem)) << problem;
    ASSERT_FALSE(policyId.empty());
    const std::string policyPath = tavrel::ipsec2k::policy_store_path(policyId);
    ASSERT_EQ(active_policy(), policyPath);
    ASSERT_EQ(agent_status("AppliedPolicy"), policyPath);
    const size_t keysBefore = store_keys().size();

    child_process second({tool_program()}, ErrorFile("second"));
    ASSERT_TRUE(second.ok());
    const bool refused = SaysAlreadyRunning("second", 30);
    EXPECT_TRUE(refused) << ReadFile(ErrorFile("second"));
    // Its box waits for the user; it holds nothing.
    second.signal_group(SIGKILL);
    second.wait_exit(seconds(10));

    const bool policyIntact = active_policy() == policyPath && agent_status("AppliedPolicy") == policyPath &&
                              store_keys().size() == keysBefore;
    const bool settingsIntact = ReadFile(SettingsFile()) == settingsBefore;
    EXPECT_EQ(active_policy(), policyPath);
    EXPECT_EQ(agent_status("AppliedPolicy"), policyPath);
    EXPECT_EQ(store_keys().size(), keysBefore);
    EXPECT_TRUE(settingsIntact);
    EXPECT_TRUE(first.running());
    std::printf("figure: two programs at once: second start %s, the first's policy %s, its settings %s\n",
                refused ? "refused" : "NOT refused", policyIntact ? "intact" : "DAMAGED",
                settingsIntact ? "intact" : "CHANGED");

    // The first still ends cleanly and takes its policy with it.
    first.signal_group(SIGTERM);
    EXPECT_EQ(first.wait_exit(seconds(20)), 0) << ReadFile(ErrorFile("first"));
    EXPECT_FALSE(active_policy().has_value());
    EXPECT_TRUE(store_keys().empty());
}

// Both started in the same instant: exactly one comes up, the other refuses,
// and the settings file stays one wxFileConfig reads.
TEST_F(TwoInstancesTest, TwoStartsAtOnceGiveOneProgram) {
    child_process one({tool_program()}, ErrorFile("one"));
    child_process two({tool_program()}, ErrorFile("two"));
    ASSERT_TRUE(one.ok() && two.ok());
    // Whichever lost says so.
    bool oneRefused = false, twoRefused = false;
    const auto until = std::chrono::steady_clock::now() + seconds(30);
    while (!oneRefused && !twoRefused && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        oneRefused = ReadFile(ErrorFile("one")).find(kAlreadyRunning) != std::string::npos;
        twoRefused = ReadFile(ErrorFile("two")).find(kAlreadyRunning) != std::string::npos;
    }
    EXPECT_NE(oneRefused, twoRefused) << ReadFile(ErrorFile("one")) << ReadFile(ErrorFile("two"));
    child_process& running = oneRefused ? two : one;
    child_process& refused = oneRefused ? one : two;
    EXPECT_TRUE(wait_for_main_window(running.pid(), 30));
    refused.signal_group(SIGKILL);
    refused.wait_exit(seconds(10));
    running.signal_group(SIGTERM);
    EXPECT_EQ(running.wait_exit(seconds(20)), 0);

    std::string lastProfileId, problem;
    EXPECT_TRUE(ParseSettings(ReadFile(SettingsFile()), lastProfileId, problem)) << problem;
    EXPECT_TRUE(store_keys().empty());
}

// A lock that cannot be taken (its file cannot be opened) does not keep the
// program from starting: nobody knows of another instance then.
TEST_F(TwoInstancesTest, ALockFileThatCannotBeOpenedStillStartsTheProgram) {
    std::filesystem::create_directories(SettingsFile() + ".lock");
    child_process program({tool_program()}, ErrorFile("program"));
    ASSERT_TRUE(program.ok());
    EXPECT_TRUE(wait_for_main_window(program.pid(), 30)) << ReadFile(ErrorFile("program"));
    program.signal_group(SIGTERM);
    EXPECT_EQ(program.wait_exit(seconds(20)), 0);
    EXPECT_EQ(ReadFile(ErrorFile("program")).find(kAlreadyRunning), std::string::npos);
}

}  // namespace
}  // namespace crashtest
