/*
 * Injects registry faults through SQLite's statement trace: write_watch registers watch_connection
 * as an auto extension, so each connection opened afterwards reports its statements to
 * on_statement. That callback counts each BEGIN IMMEDIATE as a write attempt. Following the single
 * shared watch_plan, it either runs a test action or has the registry_lock_holder child take or
 * drop the lock. Holder commands go over two pipes, one command byte and one answer byte at a
 * time. A plan is armed after the watch exists and before the registration it watches.
 */
#include "fault_injection.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <utility>

#include "platform/machine_root.h"
#include "platform/registry.h"

extern char** environ;

namespace faulttest {

// The child gets down[0] as its standard input and up[1] as its standard output; dup2 onto those
// clears close-on-exec, so those are the only ends it keeps. After a failed spawn pid_ is -1 and
// ok() is false.
registry_lock_holder::registry_lock_holder() {
    const std::string database = tavrel::platform::machine_path("registry.db");
    int down[2], up[2];
    if (pipe2(down, O_CLOEXEC) != 0) return;
    if (pipe2(up, O_CLOEXEC) != 0) {
        close(down[0]);
        close(down[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, down[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, up[1], STDOUT_FILENO);
    const char* argv[] = {TAVREL_LOCK_HOLDER, database.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, TAVREL_LOCK_HOLDER, &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(down[0]);
    close(up[1]);
    pid_ = pid;
    to_child_ = down[1];
    from_child_ = up[0];
}

registry_lock_holder::~registry_lock_holder() {
    if (to_child_ >= 0) close(to_child_);  // end of input: it rolls back and ends
    if (pid_ > 0) {
        int status = 0;
        // Bounded: a holder that does not end at the end of its input is killed.
        for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(10000);
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    if (from_child_ >= 0) close(from_child_);
}

// Blocks until the one answer byte arrives; an 'e' from the child or a closed pipe makes the
// result false.
bool registry_lock_holder::command(char what, char expected) {
    if (pid_ <= 0) return false;
    char answer = 0;
    return write(to_child_, &what, 1) == 1 && read(from_child_, &answer, 1) == 1 && answer == expected;
}

bool registry_lock_holder::lock() {
    if (locked_) return true;
    locked_ = command('L', 'l');
    return locked_;
}

bool registry_lock_holder::unlock() {
    if (!locked_) return true;
    locked_ = !command('U', 'u');
    return !locked_;
}

namespace {

// One plan serves all watched connections and the getters, guarded by lock. taken fires at most
// once per arm, and refused counts the write attempts begun while the holder held the lock.
struct watch_plan {
    std::mutex lock;
    bool armed = false;
    registry_lock_holder* holder = nullptr;
    int lock_at = 0;
    int failures = 0;
    int failures_after_read = -1;
    bool read_seen = false;
    int writes = 0;
    int refused = 0;
    bool taken = false;
    bool holder_failed = false;
    std::function<void()> before_write;
    std::function<void()> at_first_read;
};

watch_plan& plan() {
    static watch_plan* const instance = new watch_plan;
    return *instance;
}

void release(watch_plan& p) {
    if (!p.holder->unlock()) p.holder_failed = true;
}

// Set while an action runs: statements of the test's own connections then
// pass unwatched.
thread_local bool in_action = false;

// Runs with p.lock held. An action that runs SQL on its own connection reaches on_statement again,
// and in_action makes that call return before locking a std::mutex this thread already holds.
void run_action(const std::function<void()>& action) {
    if (!action) return;
    in_action = true;
    action();
    in_action = false;
}

int on_statement(unsigned type, void*, void*, void* text) {
    if (type != SQLITE_TRACE_STMT || !text || in_action) return 0;
    const char* sql = static_cast<const char*>(text);
    watch_plan& p = plan();
    std::lock_guard<std::mutex> guard(p.lock);
    if (!p.armed) return 0;
    if (!p.holder) {
        // writes++ runs for every BEGIN IMMEDIATE, and before_write fires when the count before
        // the increment equals lock_at. With kNever nothing fires, so the pass only measures.
        if (std::strcmp(sql, "BEGIN IMMEDIATE") == 0 && p.writes++ == p.lock_at && !p.taken) {
            p.taken = true;
            run_action(p.before_write);
        } else if (std::strcmp(sql, "BEGIN") == 0 && p.taken && !p.read_seen) {
            p.read_seen = true;
            run_action(p.at_first_read);
        }
        return 0;
    }
    // Example with lock_at 2 and failures 1: writes 0 and 1 pass. Write 2 takes the lock and is
    // counted as refused. The next BEGIN IMMEDIATE finds refused 1 >= failures 1 and releases
    // before it runs, so it is not counted.
    if (std::strcmp(sql, "BEGIN IMMEDIATE") == 0) {
        if (!p.taken && p.writes == p.lock_at) {
            p.taken = true;
            if (!p.holder->lock()) p.holder_failed = true;
        } else if (p.holder->locked() && p.refused >= p.failures) {
            release(p);
        }
        if (p.holder->locked()) ++p.refused;
        ++p.writes;
    } else if (std::strcmp(sql, "BEGIN") == 0 && p.holder->locked() && p.failures_after_read >= 0 &&
               !p.read_seen) {
        p.read_seen = true;
        // Restarts the count at this read: with refused 2 and failures_after_read 1, failures
        // becomes 3, so one more write is refused and the next one releases the lock.
        p.failures = p.refused + p.failures_after_read;
        if (p.failures_after_read == 0) release(p);
    }
    return 0;
}

int watch_connection(sqlite3* db, const char**, const void*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, on_statement, nullptr);
    return SQLITE_OK;
}

}  // namespace

write_watch::write_watch() {
    static const bool registered = [] {
        return sqlite3_auto_extension(reinterpret_cast<void (*)()>(watch_connection)) == SQLITE_OK;
    }();
    (void)registered;
    // The next registry call opens a new connection, which the auto extension traces; a connection
    // opened before the registration would stay unwatched.
    tavrel::platform::registry_close_database();
}

write_watch::~write_watch() { disarm(); }

void write_watch::arm(registry_lock_holder& holder, int lock_at, int failures, int failures_after_read) {
    watch_plan& p = plan();
    std::lock_guard<std::mutex> guard(p.lock);
    p.armed = true;
    p.holder = &holder;
    p.lock_at = lock_at;
    p.failures = failures;
    p.failures_after_read = failures_after_read;
    p.read_seen = false;
    p.before_write = nullptr;
    p.at_first_read = nullptr;
    p.writes = 0;
    p.refused = 0;
    p.taken = false;
    p.holder_failed = false;
}

void write_watch::arm_actions(int at, std::function<void()> before_write, std::function<void()> at_first_read) {
    watch_plan& p = plan();
    std::lock_guard<std::mutex> guard(p.lock);
    p.armed = true;
    p.holder = nullptr;
    p.lock_at = at;
    p.writes = 0;
    p.refused = 0;
    p.taken = false;
    p.read_seen = false;
    p.holder_failed = false;
    p.before_write = std::move(before_write);
    p.at_first_read = std::move(at_first_read);
}

// The counters are kept for the getters until the next arm; a lock the holder has is not released
// here.
void write_watch::disarm() {
    watch_plan& p = plan();
    std::lock_guard<std::mutex> guard(p.lock);
    p.armed = false;
    p.holder = nullptr;
    p.before_write = nullptr;
    p.at_first_read = nullptr;
}

int write_watch::writes() const {
    std::lock_guard<std::mutex> guard(plan().lock);
    return plan().writes;
}

int write_watch::refused_writes() const {
    std::lock_guard<std::mutex> guard(plan().lock);
    return plan().refused;
}

bool write_watch::lock_taken() const {
    std::lock_guard<std::mutex> guard(plan().lock);
    return plan().taken;
}

bool write_watch::holder_failed() const {
    std::lock_guard<std::mutex> guard(plan().lock);
    return plan().holder_failed;
}

}  // namespace faulttest
