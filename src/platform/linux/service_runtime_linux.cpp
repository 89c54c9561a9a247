/*
 * Helpers shared by the service host and the service manager. Service files live in a private
 * "services" folder under the machine root, each named by the lowercased service name plus a
 * suffix. A process is identified by its pid plus the start time from /proc, so a reused pid does
 * not count as alive. The status record is one text line, written whole through a temporary file
 * and a rename under a flock on a separate lock file. live_status combines that record with the
 * liveness check. read_exact and write_exact move fixed-size messages against a deadline, while
 * peer_credentials and peer_uid_allowed decide who may use a socket.
 */
#include "platform/linux/service_runtime_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/machine_root.h"

namespace tavrel::platform::service_runtime {

namespace {

// Reads a small file whole; false when it cannot be read.
bool read_small_file(const std::string& path, std::string* text, size_t limit = 4096) {
    // Reading stops once the text exceeds limit, and the result is then false. Example: with limit
    // 512, a 600-byte file gives false. An empty file gives true with empty text.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    text->clear();
    char buffer[512];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text->append(buffer, static_cast<size_t>(n));
        if (text->size() > limit) break;
    }
    close(fd);
    return text->size() <= limit;
}

bool make_private_folder(const std::string& path) {
    // An existing path is accepted, then checked with lstat, so a symlink fails the S_ISDIR test.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // Group or other bits are removed only when we own the folder. Otherwise the folder is
    // refused.
    if ((st.st_mode & 0077) != 0) {
        if (st.st_uid != geteuid() || chmod(path.c_str(), 0700) != 0) return false;
    }
    return true;
}

}  // namespace

bool read_process_identity(pid_t pid, process_identity* identity) {
    if (pid <= 0) return false;
    std::string stat_text;
    if (!read_small_file("/proc/" + std::to_string(pid) + "/stat", &stat_text)) return false;
    // "pid (comm) state ppid ..."; comm may hold spaces and parentheses.
    size_t close_paren = stat_text.rfind(')');
    // The two characters after ')' are a space and the state, so both must exist.
    if (close_paren == std::string::npos || close_paren + 2 >= stat_text.size()) return false;
    const char* fields = stat_text.c_str() + close_paren + 2;
    char state = fields[0];
    // Zombie or dead processes count as absent.
    if (state == 'Z' || state == 'X' || state == 'x') return false;
    // Field 3 is the state; the start time is field 22, nineteen fields on.
    const char* p = fields;
    // fields starts at field 3, and each skip passes one space. After 19 skips p is at field 22,
    // the start time.
    for (int skip = 0; skip < 19; ++skip) {
        p = std::strchr(p, ' ');
        if (!p) return false;
        ++p;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long start = std::strtoull(p, &end, 10);
    if (errno != 0 || end == p) return false;
    identity->pid = pid;
    identity->start_time = start;
    return true;
}

bool process_is_alive(const process_identity& identity) {
    process_identity now;
    // A matching pid with a different start time means the pid was reused.
    return read_process_identity(identity.pid, &now) && now.start_time == identity.start_time;
}

process_identity self_identity() {
    process_identity me;
    // If /proc cannot be read, only the pid is filled in.
    if (!read_process_identity(getpid(), &me)) me.pid = getpid();
    return me;
}

bool valid_service_name(const std::string& name) {
    // At most 80 characters, starting alphanumeric, with only '_', '-' and '.' besides. A name
    // therefore holds no '/' and cannot start with '.', so service_file stays inside the folder.
    if (name.empty() || name.size() > 80) return false;
    if (!std::isalnum(static_cast<unsigned char>(name[0]))) return false;
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '_' && c != '-' && c != '.') return false;
    }
    return true;
}

std::string services_folder() {
    std::string folder = machine_root() + "/services";
    // Made before, as on every call but the first: one look is enough.
    struct stat made {};
    // An existing owner-only directory is returned without creating anything. An empty string
    // means the folder is unusable, and service_file passes that on.
    if (lstat(folder.c_str(), &made) == 0 && S_ISDIR(made.st_mode) && (made.st_mode & 0077) == 0) {
        return folder;
    }
    if (!ensure_machine_root()) return {};
    return make_private_folder(folder) ? folder : std::string{};
}

std::string service_file(const std::string& name, const char* suffix) {
    std::string folder = services_folder();
    if (folder.empty()) return {};
    std::string lower;
    // Lowercasing makes names that differ only in case share files. For example, "PolicyAgent" and
    // "policyagent" both map to policyagent.state.
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return folder + "/" + lower + suffix;
}

bool read_record(const std::string& name, service_record* record) {
    std::string path = service_file(name, ".state");
    std::string text;
    if (path.empty() || !read_small_file(path, &text, 512)) return false;
    long long pid = 0;
    unsigned long long start = 0;
    unsigned state = 0, accepted = 0, exit_code = 0, specific = 0, checkpoint = 0, hint = 0;
    int consumed = 0;
    // %n does not count toward the result, so 8 means every field was parsed.
    if (std::sscanf(text.c_str(), "tavrel-service 1 %lld %llu %u %u %u %u %u %u%n", &pid, &start,
                    &state, &accepted, &exit_code, &specific, &checkpoint, &hint,
                    &consumed) != 8) {
        return false;
    }
    // A pid outside 1..0x3fffffff or a state outside the stopped..paused range makes the record
    // count as absent.
    if (pid <= 0 || pid > 0x3fffffff || state < SERVICE_STOPPED || state > SERVICE_PAUSED) {
        return false;
    }
    record->process.pid = static_cast<pid_t>(pid);
    record->process.start_time = start;
    record->status.dwCurrentState = state;
    record->status.dwControlsAccepted = accepted;
    record->status.dwWin32ExitCode = exit_code;
    record->status.dwServiceSpecificExitCode = specific;
    record->status.dwCheckPoint = checkpoint;
    record->status.dwWaitHint = hint;
    return true;
}

bool write_record(const std::string& name, const service_record& record,
                  bool only_if_other_process) {
    std::string path = service_file(name, ".state");
    if (path.empty()) return false;
    // rename replaces the inode of .state, so a lock held on .state itself would not order
    // writers. A separate lock file is used instead.
    file_lock lock(service_file(name, ".state-lock"));
    if (!lock.held()) return false;
    // Used by a starter to skip writing when the record already belongs to the same process
    // identity. Skipping still returns true.
    if (only_if_other_process) {
        service_record current;
        if (read_record(name, &current) && current.process.pid == record.process.pid &&
            current.process.start_time == record.process.start_time) {
            return true;
        }
    }
    char text[200];
    const SERVICE_STATUS& s = record.status;
    int length = std::snprintf(text, sizeof text, "tavrel-service 1 %lld %" PRIu64 " %u %u %u %u %u %u\n",
                               static_cast<long long>(record.process.pid), record.process.start_time,
                               s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode,
                               s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint);
    // Readers see either the old line or the new one whole, never a partial write.
    std::string temporary = path + ".new";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool written = write_exact(fd, text, static_cast<size_t>(length), monotonic_ms() + 5000);
    // A failed close also counts as a failed write.
    written = (close(fd) == 0) && written;
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

SERVICE_STATUS live_status(const std::string& name, process_identity* process) {
    SERVICE_STATUS status;
    service_record record;
    if (!read_record(name, &record)) return status;  // never started: stopped
    // For a dead process, a record that said stopped keeps its exit code. Any other state reports
    // ERROR_PROCESS_ABORTED, for example a process that died while running.
    if (!process_is_alive(record.process)) {
        status.dwWin32ExitCode = record.status.dwCurrentState == SERVICE_STOPPED
                                     ? record.status.dwWin32ExitCode
                                     : static_cast<uint32_t>(ERROR_PROCESS_ABORTED);
        status.dwServiceSpecificExitCode = record.status.dwServiceSpecificExitCode;
        return status;
    }
    status = record.status;
    // The process reported stopped but has not exited yet.
    if (status.dwCurrentState == SERVICE_STOPPED) {
        // Reported stopped, not yet gone.
        status.dwCurrentState = SERVICE_STOP_PENDING;
        status.dwControlsAccepted = 0;
    }
    // process is filled in only while the recorded process is alive.
    if (process) *process = record.process;
    return status;
}

file_lock::file_lock(const std::string& path) {
    if (path.empty()) return;
    // O_NOFOLLOW refuses a symlink at the lock path. On failure fd_ stays -1.
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    // Blocks until the exclusive lock is granted. EINTR retries, and any other error gives up.
    while (flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        close(fd_);
        fd_ = -1;
        return;
    }
}

file_lock::~file_lock() {
    if (fd_ >= 0) close(fd_);  // closing the only descriptor drops the lock
}

bool peer_uid_allowed(uid_t uid) {
    // Root, or the owner of the machine root folder.
    if (uid == 0) return true;
    struct stat st {};
    return stat(machine_root().c_str(), &st) == 0 && st.st_uid == uid;
}

bool peer_credentials(int fd, pid_t* pid, uid_t* uid) {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    // A reply of an unexpected size is treated as a failure.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials) {
        return false;
    }
    *pid = credentials.pid;
    *uid = credentials.uid;
    return true;
}

uint64_t monotonic_ms() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Example: 2 s and 500000000 ns give 2500 ms.
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

namespace {

// Waits until fd is ready for events or the deadline passes.
bool wait_ready(int fd, short events, uint64_t deadline_ms) {
    for (;;) {
        uint64_t now = monotonic_ms();
        // The deadline is checked before polling, so a deadline already passed fails even on a
        // ready descriptor.
        if (now >= deadline_ms) return false;
        uint64_t left = deadline_ms - now;
        struct pollfd p {fd, events, 0};
        // The timeout is capped at 60000 ms to fit poll's int, and the loop recomputes what is
        // left.
        int r = poll(&p, 1, left > 60000 ? 60000 : static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        // Ready also covers errors and hangup, which the next recv or send then reports.
        if (r > 0) return true;
    }
}

}  // namespace

bool read_exact(int fd, void* buffer, size_t size, uint64_t deadline_ms) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < size) {
        if (!wait_ready(fd, POLLIN, deadline_ms)) return false;
        // MSG_DONTWAIT keeps each read from blocking past the deadline. On a non-socket descriptor
        // such as a pipe, ENOTSOCK sends the read through read instead.
        ssize_t n = recv(fd, bytes + done, size - done, MSG_DONTWAIT);
        if (n < 0 && errno == ENOTSOCK) n = read(fd, bytes + done, size - done);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        // End of file before size bytes have arrived returns false, and any bytes already read are
        // discarded.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool write_exact(int fd, const void* buffer, size_t size, uint64_t deadline_ms) {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    size_t done = 0;
    while (done < size) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE. The send is tried first,
        // and the loop waits only when it would block.
        ssize_t n = send(fd, bytes + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == ENOTSOCK) n = write(fd, bytes + done, size - done);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_ready(fd, POLLOUT, deadline_ms)) return false;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace tavrel::platform::service_runtime
