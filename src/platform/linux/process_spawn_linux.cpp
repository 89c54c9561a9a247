// Programs started with posix_spawn (no shell) and waited for.
#include "platform/process_spawn.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

// Passed to posix_spawn so the child gets this process's current environment.
extern char** environ;

namespace tavrel::platform {

// Uses posix_spawn, not posix_spawnp, so path is used as given with no PATH search, and it also
// becomes argv[0]. outcome.error holds posix_spawn's error number, or waitpid's errno when the
// wait fails.
spawn_outcome run_program_and_wait(const std::string& path, const std::vector<std::string>& arguments) {
    spawn_outcome outcome;
    std::vector<char*> argv;
    // The extra two slots hold argv[0] and the terminating null.
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t child = -1;
    // posix_spawn returns its error number instead of setting errno.
    const int failed = posix_spawn(&child, path.c_str(), nullptr, nullptr, argv.data(), environ);
    if (failed != 0) {
        outcome.error = failed;
        return outcome;
    }
    outcome.started = true;
    int status = 0;
    pid_t waited = -1;
    do {
        waited = waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // Any wait failure other than EINTR ends up here, with started already true.
    if (waited != child) {
        outcome.error = errno;
        return outcome;
    }
    // Only one of the two is set: a normal exit fills exit_status, and a fatal signal fills
    // signal.
    if (WIFEXITED(status)) {
        outcome.exited = true;
        outcome.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.signal = WTERMSIG(status);
    }
    return outcome;
}

// Returns the folder of the running executable, e.g. "/usr/bin" for "/usr/bin/tool" and "/" for
// "/tool". Returns an empty string when the link cannot be read.
std::string program_folder() {
    char buffer[PATH_MAX];
    // readlink writes no terminating null, so the returned size bounds the string.
    const ssize_t size = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (size <= 0) return {};
    const std::string path(buffer, static_cast<size_t>(size));
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace tavrel::platform
