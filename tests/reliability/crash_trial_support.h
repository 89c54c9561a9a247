// Helpers of the crash trials: processes started in a process group of their
// own (so that SIGKILL takes all of them at once), their standard output read
// line by line with a bound, the real program started and ended the normal
// way, and readers for what the store and the agent hold afterwards.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/root_processes.h"
#include "support/temp_machine_root.h"

namespace crashtest {

// A child process in a new process group; its standard output comes through
// a pipe, its standard error goes to a file. Killed (the whole group) and
// reaped when the object goes.
class child_process {
public:
    child_process(const std::vector<std::string>& argv, const std::string& errorFile);
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    bool ok() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The next line of standard output, nullopt when none came before the
    // deadline or the output ended.
    std::optional<std::string> read_line(std::chrono::steady_clock::time_point deadline);
    // Reads lines until one equals `wanted` (true) or the deadline passes.
    bool wait_for_line(const std::string& wanted, std::chrono::milliseconds bound);
    // The last line read.
    const std::string& last_line() const { return last_; }

    // Sends a signal to the whole group.
    void signal_group(int signal);
    // Waits for the exit; the exit status, 128 + signal, or -1 when it was
    // still running after the bound.
    int wait_exit(std::chrono::milliseconds bound);
    bool running();

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::string last_;
    bool reaped_ = false;
};

// Built executables beside this test program.
std::string driver_program();
std::string tool_program();

// The real program's main window as the X server sees it (xdotool), waited
// for until the bound; false when it did not come up.
bool wait_for_main_window(pid_t pid, int seconds);

// The normal start that follows a kill: tavrel-ipsec-tool with the same home
// and machine root, its window up (start-up removal done), ended with
// SIGTERM as a session's end does. Returns its exit status, -1 when it did
// not come up or end in time (it is then killed).
// `prefix` runs it elsewhere (e.g. {"ip", "netns", "exec", NAME}).
int start_and_end_program(const std::string& errorFile, const std::vector<std::string>& prefix = {});

// --- The store and the agent ------------------------------------------------------
std::vector<std::string> store_keys();
int count_policies(const std::vector<std::string>& keys);
std::optional<std::string> active_policy();
std::optional<std::string> agent_status(const char* value);
bool set_agent_parameter_text(const char* name, const std::string& text);
bool set_agent_parameter_dword(const char* name, uint32_t value);
// Processes (other than this one) whose environment names this machine root.
using tavrel::testing::kill_processes_of_root;
using tavrel::testing::processes_of_root;
// The policy agent of this machine root, -1 when none runs.
pid_t agent_of_root(const std::string& root);

// Every crash test: a machine root and a home of its own, the agent on the
// record backend, and every daemon of the root killed at the end.
class CrashTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string folder;  // scratch: driver and program output
    std::string home;
    std::string machineRoot;
    // Tests that only drive the store and the agent need no display.
    bool needsDisplay = true;

private:
    std::optional<tavrel::testing::temp_machine_root> root_;
    std::string oldHome_;
    bool hadHome_ = false;
};

}  // namespace crashtest
