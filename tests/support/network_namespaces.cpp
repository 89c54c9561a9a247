/*
 * Creates network namespaces and background processes for tests through the `ip` command, and
 * records each one so it can be removed even when the run ends badly. Every namespace and process
 * goes into fixed slots under `registry_lock` before or right after it is made, and is taken out
 * again when its object goes. `prepare_once`, run by the first `network_namespace`, sweeps away
 * namespaces of dead runs, installs an exit hook and handlers for fatal signals. Those then kill
 * the recorded processes and delete the recorded namespaces. `routed_path` builds three namespaces
 * and links them into a routed line with `run_command`.
 */
#include "support/network_namespaces.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace tavrel::testing {

namespace {

// Where `ip netns add` leaves the bind-mounted namespace files; slot paths and
// `enter_on_this_thread` build on it.
constexpr const char* kNamespaceFolder = "/run/netns/";
// Leads every name made here, so `remove_stale_namespaces` can pick out this program's entries and
// read the process id that follows it.
constexpr const char* kNamePrefix = "tvt-";

// What the crash handler removes: fixed slots that a signal handler can read
// without taking a lock.
constexpr int kSlots = 64;
// Each slot names the process that made the entry: a forked child inherits
// the slots but must not remove its parent's namespaces when it ends.
struct namespace_slot {
    // Set last when a slot is filled and cleared by exchange when it is emptied, so the handler
    // sees either a complete path or nothing.
    std::atomic<bool> used{false};
    pid_t owner = 0;
    // Holds `kNamespaceFolder` plus the name; `snprintf` cuts longer paths to 127 bytes.
    char path[128] = {};
};
struct process_slot {
    std::atomic<pid_t> pid{0};
    pid_t owner = 0;
};
// Plain globals with no constructors that can fail, so they exist before any handler runs and stay
// readable from one.
namespace_slot namespace_slots[kSlots];
process_slot process_slots[kSlots];

constexpr int kFatalSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTERM, SIGINT, SIGHUP, SIGQUIT};
// One saved action per entry of `kFatalSignals`, by the same index, filled by `prepare_once`.
struct sigaction previous_actions[sizeof kFatalSignals / sizeof kFatalSignals[0]];

// Called from `atexit` and from signal handlers, so it uses only atomics, `kill`, `umount2` and
// `unlink`, and takes no lock. Processes are killed first so none keeps a namespace busy. Slots
// whose `owner` is another process id are skipped, which keeps a forked child from tearing down
// its parent's namespaces.
void remove_everything_registered() {
    const pid_t self = getpid();
    for (auto& slot : process_slots) {
        if (slot.owner != self) continue;
        // The exchange empties the slot, so a second call (exit hook after a handler, say) finds
        // nothing left to do.
        pid_t pid = slot.pid.exchange(0);
        if (pid > 0) kill(pid, SIGKILL);
    }
    for (auto& slot : namespace_slots) {
        if (slot.owner != self) continue;
        if (slot.used.exchange(false)) {
            // What "ip netns del" does: the bind mount keeps the namespace alive.
            umount2(slot.path, MNT_DETACH);
            unlink(slot.path);
        }
    }
}

// After cleanup the earlier action is put back and the signal raised again. The signal is blocked
// while its handler runs, so it stays pending and takes effect under that earlier action once this
// returns: the default ends the process with the same signal.
void on_fatal_signal(int signal_number) {
    remove_everything_registered();
    for (size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i)
        if (kFatalSignals[i] == signal_number) sigaction(signal_number, &previous_actions[i], nullptr);
    raise(signal_number);
}

// `kill` with signal 0 only checks. Any error other than ESRCH, such as EPERM for another user's
// process, still means the process exists.
bool process_alive(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

}  // namespace

// Reads the number after the prefix: for "tvt-4242-0-A", `strtol` stops at the dash and gives
// 4242. Entries of this process, entries whose number is not positive and entries of a living
// process are kept. Names are collected first and deleted after `closedir`, so the folder is not
// changed while it is being read. A missing folder means there is nothing to sweep.
void remove_stale_namespaces() {
    DIR* folder = opendir(kNamespaceFolder);
    if (folder == nullptr) return;
    std::vector<std::string> stale;
    while (dirent* entry = readdir(folder)) {
        std::string name = entry->d_name;
        if (name.rfind(kNamePrefix, 0) != 0) continue;
        long owner = std::strtol(name.c_str() + std::strlen(kNamePrefix), nullptr, 10);
        if (owner > 0 && owner != getpid() && !process_alive(static_cast<pid_t>(owner))) stale.push_back(name);
    }
    closedir(folder);
    for (const std::string& name : stale) run_command({"ip", "netns", "del", name});
}

namespace {

// `call_once` makes the sweep, the exit hook and the handler setup happen once per process, even
// when threads make namespaces at the same time.
void prepare_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        remove_stale_namespaces();
        std::atexit(remove_everything_registered);
        for (size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i) {
            struct sigaction action {};
            action.sa_handler = on_fatal_signal;
            sigemptyset(&action.sa_mask);
            // The earlier action is kept so `on_fatal_signal` can hand the signal on to it.
            sigaction(kFatalSignals[i], &action, &previous_actions[i]);
        }
    });
}

std::mutex registry_lock;

// The lock keeps two threads from filling one free slot. `owner` and `path` are written before
// `used` is set. When all `kSlots` slots are taken, the call returns without recording anything.
void register_namespace(const std::string& name) {
    std::lock_guard<std::mutex> hold(registry_lock);
    for (auto& slot : namespace_slots) {
        if (slot.used.load()) continue;
        slot.owner = getpid();
        std::snprintf(slot.path, sizeof slot.path, "%s%s", kNamespaceFolder, name.c_str());
        slot.used.store(true);
        return;
    }
}

// Compares whole paths, so it clears every used slot that holds this name.
void unregister_namespace(const std::string& name) {
    std::lock_guard<std::mutex> hold(registry_lock);
    std::string path = kNamespaceFolder + name;
    for (auto& slot : namespace_slots)
        if (slot.used.load() && path == slot.path) slot.used.store(false);
}

// A pid of 0 marks a free slot. Same order as `register_namespace`: owner first, then the pid that
// makes the slot count.
void register_process(pid_t pid) {
    std::lock_guard<std::mutex> hold(registry_lock);
    for (auto& slot : process_slots) {
        if (slot.pid.load() != 0) continue;
        slot.owner = getpid();
        slot.pid.store(pid);
        return;
    }
}

// The compare-exchange clears only slots that still hold this pid, so entries already emptied by
// the handler are left alone.
void unregister_process(pid_t pid) {
    std::lock_guard<std::mutex> hold(registry_lock);
    for (auto& slot : process_slots) {
        pid_t expected = pid;
        slot.pid.compare_exchange_strong(expected, 0);
    }
}

// Runs argv[0] looked up in PATH, without a shell. Standard input always comes from /dev/null, and
// output goes to `output_fd` or is thrown away. Returns the child's pid, or -1 when it could not
// be started.
pid_t spawn(const std::vector<std::string>& argv, int output_fd) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (output_fd >= 0) {
        // The descriptors made by dup2 lack the close-on-exec flag of the pipe end, so only fds 1
        // and 2 stay open in the command.
        posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
        posix_spawn_file_actions_adddup2(&actions, output_fd, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

std::atomic<int> namespace_counter{0};

}  // namespace

bool running_as_root() { return geteuid() == 0; }

// Returns -1 when the pipe or the spawn fails, when the wait fails, or when the child did not exit
// normally.
int run_command(const std::vector<std::string>& argv, std::string* output) {
    int pipe_fds[2] = {-1, -1};
    if (output != nullptr && pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    pid_t pid = spawn(argv, output != nullptr ? pipe_fds[1] : -1);
    if (output != nullptr) {
        // The parent closes its write end at once. Then `read` returns 0, ending the loop, once
        // the child and everything it started have closed theirs. If the spawn failed this happens
        // right away.
        close(pipe_fds[1]);
        output->clear();
        char buffer[4096];
        // All output is read before `waitpid`. Waiting first could stall a child that fills the
        // pipe.
        for (;;) {
            ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
            if (got > 0) {
                output->append(buffer, static_cast<size_t>(got));
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            break;
        }
        close(pipe_fds[0]);
    }
    if (pid < 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The name takes the pid and a per-process counter, e.g. the first namespace with role "A" in
// process 4242 is "tvt-4242-0-A". It is registered before `ip netns add`, so a crash between the
// two still leads to removal. `ok_` needs both the add and bringing up loopback to succeed.
network_namespace::network_namespace(const std::string& role) {
    prepare_once();
    name_ = kNamePrefix + std::to_string(getpid()) + "-" + std::to_string(namespace_counter++) + "-" + role;
    register_namespace(name_);
    ok_ = run_command({"ip", "netns", "add", name_}) == 0 &&
          run_command({"ip", "-n", name_, "link", "set", "lo", "up"}) == 0;
}

// Deletes even when the constructor failed. The result of `ip` is not checked.
network_namespace::~network_namespace() {
    run_command({"ip", "netns", "del", name_});
    unregister_namespace(name_);
}

// `setns` moves only the calling thread, and nothing here moves it back.
bool network_namespace::enter_on_this_thread() const {
    int fd = open((kNamespaceFolder + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return entered;
}

// A fresh thread enters, runs `fn` and ends, so the caller's thread stays in its own namespace.
// The lambda captures by reference, which holds because `join` comes before return. `fn` is
// skipped when entering failed.
bool network_namespace::run(const std::function<void()>& fn) const {
    bool entered = false;
    std::thread inside([&] {
        entered = enter_on_this_thread();
        if (entered) fn();
    });
    inside.join();
    return entered;
}

int network_namespace::exec(const std::vector<std::string>& argv, std::string* output) const {
    std::vector<std::string> full = {"ip", "netns", "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    return run_command(full, output);
}

// For example, key "net.ipv4.ip_forward" and value "1" run `sysctl -qw net.ipv4.ip_forward=1`
// inside the namespace. True only on exit status 0.
bool network_namespace::set_sysctl(const std::string& key, const std::string& value) const {
    return exec({"sysctl", "-qw", key + "=" + value}) == 0;
}

// Output goes to /dev/null. The pid is registered only when the spawn worked, and `ok()` reports
// that.
background_process::background_process(const network_namespace& where, const std::vector<std::string>& argv) {
    std::vector<std::string> full = {"ip", "netns", "exec", where.name()};
    full.insert(full.end(), argv.begin(), argv.end());
    pid_ = spawn(full, -1);
    if (pid_ > 0) register_process(pid_);
}

background_process::~background_process() { stop(); }

// WNOWAIT leaves an exited child unreaped, so `stop` can still collect it. With WNOHANG, `si_pid`
// stays 0 while no child has exited.
bool background_process::running() const {
    if (pid_ <= 0) return false;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;
}

// Kills, reaps (retrying after EINTR), unregisters and sets `pid_` to -1, so a second call and the
// destructor do nothing.
void background_process::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    unregister_process(pid_);
    pid_ = -1;
}

// The three namespaces are made first, and any failure stops before a link exists. The steps run
// in a fixed order: veth pairs made straight inside their namespaces, addresses, links up, default
// routes in A and B, then forwarding in R. Both ends of the R–B pair get `kRouterToBMtu`.
routed_path::routed_path() {
    a_ = std::make_unique<network_namespace>("A");
    r_ = std::make_unique<network_namespace>("R");
    b_ = std::make_unique<network_namespace>("B");
    if (!a_->ok() || !r_->ok() || !b_->ok()) {
        error_ = "cannot create the namespaces";
        return;
    }
    const std::string& A = a_->name();
    const std::string& R = r_->name();
    const std::string& B = b_->name();
    const std::string mtu = std::to_string(kRouterToBMtu);
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "add", "a0", "netns", A, "type", "veth", "peer", "name", "r0", "netns", R},
        {"ip", "link", "add", "r1", "netns", R, "mtu", mtu, "type", "veth", "peer", "name", "b0", "netns", B, "mtu",
         mtu},
        {"ip", "-n", A, "addr", "add", std::string(kHostA) + "/24", "dev", "a0"},
        {"ip", "-n", R, "addr", "add", std::string(kRouterNearA) + "/24", "dev", "r0"},
        {"ip", "-n", R, "addr", "add", std::string(kRouterNearB) + "/24", "dev", "r1"},
        {"ip", "-n", B, "addr", "add", std::string(kHostB) + "/24", "dev", "b0"},
        {"ip", "-n", A, "link", "set", "a0", "up"},
        {"ip", "-n", R, "link", "set", "r0", "up"},
        {"ip", "-n", R, "link", "set", "r1", "up"},
        {"ip", "-n", B, "link", "set", "b0", "up"},
        {"ip", "-n", A, "route", "add", "default", "via", kRouterNearA},
        {"ip", "-n", B, "route", "add", "default", "via", kRouterNearB},
        {"ip", "netns", "exec", R, "sysctl", "-qw", "net.ipv4.ip_forward=1"},
    };
    // Stops at the first failing step. `error_` then holds the words of that step and what it
    // printed, e.g. "failed: ip -n … addr add … : <output>". Namespaces already made are removed
    // by the members' destructors.
    for (const auto& step : steps) {
        std::string output;
        if (run_command(step, &output) != 0) {
            error_ = "failed: ";
            for (const std::string& part : step) error_ += part + " ";
            error_ += ": " + output;
            return;
        }
    }
}

routed_path::~routed_path() = default;

}  // namespace tavrel::testing
