/*
 * Runs the programs of the crash trials and reads what they leave behind. child_process forks a
 * program into a process group of its own and passes its standard output through a pipe, which
 * read_line splits into lines against a deadline; the destructor kills and reaps the whole group
 * unless wait_exit or running has already reaped it. The program helpers find executables beside
 * this test binary and use xdotool to wait for the tool's window before ending it with SIGTERM.
 * CrashTest::SetUp gives each test its own machine root, scratch home and agent backend, and
 * TearDown kills the root's processes, restores HOME and removes the scratch folder.
 */
#include "crash_trial_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "ipsec2k/ipsec_types.h"
#include "support/registry_values.h"

namespace crashtest {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

const char* const kAgentKey = "SYSTEM\\CurrentControlSet\\Services\\PolicyAgent";

// Resolves the running test executable through /proc/self/exe, so the helper programs are found
// whatever the working directory is.
std::string Folder() {
    return fs::path(fs::read_symlink("/proc/self/exe")).parent_path().string();
}

}  // namespace

// --- child_process ----------------------------------------------------------------

child_process::child_process(const std::vector<std::string>& argv, const std::string& errorFile) {
    int pipe_ends[2];
    // O_CLOEXEC keeps the read end out of later children. dup2 onto fd 1 clears the flag on the
    // copy, so the child's standard output survives execvp. On failure pid_ stays -1 and ok() is
    // false.
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) return;
    std::vector<char*> args;
    // execvp needs a null-terminated array. These pointers point into the caller's strings, which
    // stay alive across fork and exec.
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        return;
    }
    if (pid == 0) {
        // The child puts itself into a group whose id is its own pid, so kill(-pid_) reaches it
        // and anything it starts.
        setpgid(0, 0);
        dup2(pipe_ends[1], 1);
        // Standard error is appended to errorFile, so runs that share the file add to it. If open
        // fails, the test's standard error is inherited.
        const int error = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (error >= 0) dup2(error, 2);
        execvp(args[0], args.data());
        // Reached only when execvp fails; _exit skips the atexit handlers and stdio buffers copied
        // by fork.
        _exit(127);
    }
    // Both sides set the group, so a signal sent right after fork reaches it.
    setpgid(pid, pid);
    // The parent's write end must be closed, or read would never return 0 and the end of output
    // would go unseen.
    close(pipe_ends[1]);
    pid_ = pid;
    out_ = pipe_ends[0];
}

child_process::~child_process() {
    // Only an unreaped child is killed, because once it is reaped its pid may belong to another
    // process.
    if (pid_ > 0 && !reaped_) {
        signal_group(SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
}

std::optional<std::string> child_process::read_line(clock_type::time_point deadline) {
    for (;;) {
        // Lines already buffered come back without polling. A partial line stays in buffer_ until
        // its newline arrives.
        const size_t end = buffer_.find('\n');
        if (end != std::string::npos) {
            last_ = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return last_;
        }
        // The time left is truncated to milliseconds, so 0.7 ms left counts as 0 and the call
        // returns nullopt.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        if (left.count() <= 0 || out_ < 0) return std::nullopt;
        pollfd entry{out_, POLLIN, 0};
        const int ready = poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char chunk[512];
        const ssize_t got = read(out_, chunk, sizeof chunk);
        // End of output or a read error closes the pipe, and every later call returns nullopt at
        // once. A last line without a newline is never returned.
        if (got <= 0) {
            close(out_);
            out_ = -1;
            return std::nullopt;
        }
        buffer_.append(chunk, static_cast<size_t>(got));
    }
}

bool child_process::wait_for_line(const std::string& wanted, std::chrono::milliseconds bound) {
    const auto deadline = clock_type::now() + bound;
    // All reads share one deadline, so the bound covers the whole wait. Lines that do not match
    // are consumed.
    while (auto line = read_line(deadline)) {
        if (*line == wanted) return true;
    }
    return false;
}

void child_process::signal_group(int signal) {
    if (pid_ > 0 && !reaped_) kill(-pid_, signal);
}

int child_process::wait_exit(std::chrono::milliseconds bound) {
    if (pid_ <= 0 || reaped_) return -1;
    const auto deadline = clock_type::now() + bound;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            // Returns the exit code as it is, or 128 plus the signal number, so SIGKILL gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (clock_type::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool child_process::running() {
    if (pid_ <= 0 || reaped_) return false;
    int status = 0;
    // Reaping here sets reaped_, so a later wait_exit returns -1 and the destructor sends no kill.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return false;
    }
    return true;
}

// --- Programs ---------------------------------------------------------------------

std::string driver_program() { return Folder() + "/tavrel-crash-driver"; }
std::string tool_program() { return Folder() + "/tavrel-ipsec-tool"; }

bool wait_for_main_window(pid_t pid, int seconds) {
    // timeout bounds the --sync wait. The window must be visible, belong to pid and carry exactly
    // this title.
    const std::string command = "timeout " + std::to_string(seconds) +
                                " xdotool search --sync --all --onlyvisible --pid " + std::to_string(pid) +
                                " --name '^Tavrel IPSec Tool$' 2>/dev/null";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[128];
        while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
        pclose(pipe);
    }
    // xdotool prints window ids; empty output parses as 0, which means no window.
    return std::strtoul(output.c_str(), nullptr, 10) != 0;
}

int start_and_end_program(const std::string& errorFile, const std::vector<std::string>& prefix) {
    std::vector<std::string> argv = prefix;
    argv.push_back(tool_program());
    // On each early return, including a wait_exit timeout, the destructor kills and reaps the
    // group.
    child_process program(argv, errorFile);
    if (!program.ok()) return -1;
    if (!wait_for_main_window(program.pid(), 30)) return -1;
    program.signal_group(SIGTERM);
    return program.wait_exit(std::chrono::seconds(20));
}

// --- The store and the agent ------------------------------------------------------

std::vector<std::string> store_keys() {
    return tavrel::testing::registry_subkeys(tavrel::ipsec2k::ipsec_store_root);
}

int count_policies(const std::vector<std::string>& keys) {
    int count = 0;
    // rfind at position 0 tests for a prefix: it counts the keys that begin with the policy class
    // name.
    for (const std::string& key : keys) count += key.rfind(tavrel::ipsec2k::class_ipsec_policy, 0) == 0;
    return count;
}

std::optional<std::string> active_policy() {
    return tavrel::testing::read_registry_text(tavrel::ipsec2k::ipsec_store_root, "ActivePolicy");
}

std::optional<std::string> agent_status(const char* value) {
    return tavrel::testing::read_registry_text(std::string(kAgentKey) + "\\Status", value);
}

bool set_agent_parameter_text(const char* name, const std::string& text) {
    return tavrel::testing::set_registry_text(std::string(kAgentKey) + "\\Parameters", name, text);
}

bool set_agent_parameter_dword(const char* name, uint32_t value) {
    return tavrel::testing::set_registry_dword(std::string(kAgentKey) + "\\Parameters", name, value);
}

pid_t agent_of_root(const std::string& root) {
    for (pid_t pid : processes_of_root(root)) {
        std::error_code ignored;
        // A process that has already exited gives an empty path and is skipped.
        const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored);
        if (exe.filename() == "tavrel-policy-agent" && !tavrel::testing::process_gone(pid)) return pid;
    }
    return -1;
}

// --- Fixture ----------------------------------------------------------------------

void CrashTest::SetUp() {
    if (needsDisplay) {
        // Skipped before anything is created, so TearDown has nothing to undo.
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run through scripts/run-tests)";
        if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool is not installed";
    }
    root_.emplace();
    machineRoot = root_->root();
    const char* base = std::getenv("TMPDIR");
    // mkdtemp writes the unique name in place into pattern's buffer.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tavrel-crash.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder = pattern;
    home = folder + "/home";
    fs::create_directories(home);
    // Whether HOME was set is recorded so that TearDown can restore it or unset it.
    if (const char* old = std::getenv("HOME")) {
        hadHome_ = true;
        oldHome_ = old;
    }
    setenv("HOME", home.c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GTK_A11Y", "none", 1);
    // The agent records the tunnels it is given; a charon the host may run
    // takes no part.
    ASSERT_TRUE(set_agent_parameter_text("Backend", "record"));
}

void CrashTest::TearDown() {
    // Each step checks what SetUp got to, because a test skipped or stopped early leaves some
    // fields empty.
    if (!machineRoot.empty()) kill_processes_of_root(machineRoot);
    if (hadHome_) setenv("HOME", oldHome_.c_str(), 1);
    else unsetenv("HOME");
    std::error_code ignored;
    if (!folder.empty()) fs::remove_all(folder, ignored);
    root_.reset();
}

}  // namespace crashtest
