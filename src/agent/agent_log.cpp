/*
 * Opens the agent's append-only log file under the machine root and writes timestamped lines to
 * it, or to stderr while no file is open. open() and write() share fd_ under one mutex, so a whole
 * entry goes out before another thread's entry starts, and a repeated open() keeps the descriptor
 * it already holds.
 */
#include "agent/agent_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/machine_root.h"

namespace tavrel::agent {

agent_log::~agent_log() {
    if (fd_ >= 0) close(fd_);
}

std::string agent_log::default_path() { return platform::machine_root() + "/agent/agent.log"; }

bool agent_log::open(std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0) return true;
    auto fail = [&](const std::string& what) {
        if (error) *error = what + ": " + std::strerror(errno);
        return false;
    };
    if (!platform::ensure_machine_root(error)) return false;
    const std::string folder = platform::machine_root() + "/agent";
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(folder);
    struct stat st {};
    // lstat rather than stat, so a symlink standing where the folder should be fails the S_ISDIR
    // check instead of being followed.
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(folder);
    if ((st.st_mode & 0077) != 0 && chmod(folder.c_str(), 0700) != 0) return fail(folder);
    const std::string path = folder + "/agent.log";
    // O_NOFOLLOW refuses a symlink at the log path; the 0600 mode applies only when the file is
    // created, hence the fchmod on an existing file.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return fail(path);
    fchmod(fd_, 0600);
    return true;
}

void agent_log::write(const std::string& line) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm utc {};
    gmtime_r(&now.tv_sec, &utc);
    char stamp[80];
    // Milliseconds come from truncating nanoseconds: 123987654 ns gives ".123".
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  now.tv_nsec / 1000000);
    std::string entry = stamp;
    entry.reserve(entry.size() + line.size() + 1);
    for (char c : line) {
        unsigned char u = static_cast<unsigned char>(c);
        entry += (u < 0x20 || u == 0x7f) ? '?' : c;
    }
    entry += '\n';

    std::lock_guard<std::mutex> lock(mutex_);
    int fd = fd_ >= 0 ? fd_ : STDERR_FILENO;
    size_t done = 0;
    while (done < entry.size()) {
        ssize_t n = ::write(fd, entry.data() + done, entry.size() - done);
        // An interrupted write is retried; an error or a zero-byte write drops the rest of the
        // entry.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}

}  // namespace tavrel::agent
