// What the service manager and the service host share on Linux: where a
// service keeps its files, the status record a running service writes, how a
// process is identified across pid reuse, and the control socket's wire form.
//
// Files of service <name> (lower-cased), all in machine_root()/services (0700):
//   <name>.lock   held (flock) around a start, so two starters launch one daemon
//   <name>.state  the status record: pid, process start time, SERVICE_STATUS
//   <name>.sock   the control socket the running service listens on
//   <name>.log    the daemon's stdout and stderr
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/service_manager.h"

namespace tavrel::platform::service_runtime {

// A process as the kernel knows it: pid plus start time (clock ticks after
// boot, field 22 of /proc/<pid>/stat), so a reused pid is not mistaken.
struct process_identity {
    pid_t pid = 0;
    uint64_t start_time = 0;
};

// The identity of a live process; false when it is gone or a zombie.
bool read_process_identity(pid_t pid, process_identity* identity);
bool process_is_alive(const process_identity& identity);
process_identity self_identity();

// Service names: 1 to 80 characters of letters, digits, '_', '-' and '.',
// starting with a letter or digit (they become file names).
bool valid_service_name(const std::string& name);

// machine_root()/services, created 0700 on first use; empty when it cannot be made.
std::string services_folder();
// services_folder() + "/" + lower-cased name + suffix (".lock", ".state", ...).
std::string service_file(const std::string& name, const char* suffix);

// The status record of a service as its process last reported it.
struct service_record {
    process_identity process;
    SERVICE_STATUS status;
};

// False when there is no record or it is not readable as one.
bool read_record(const std::string& name, service_record* record);
// Replaces the record atomically (temporary file, then rename), under the
// record lock. With only_if_other_process, the record is left alone when it
// already names record.process (the service reported before the starter).
bool write_record(const std::string& name, const service_record& record,
                  bool only_if_other_process = false);

// The status a caller sees: the record's, but read against the real process.
// No record or a dead process reads as stopped (a process that died without
// reporting stopped gets exit code ERROR_PROCESS_ABORTED); a live process
// that already reported stopped reads as stop pending until it is gone.
SERVICE_STATUS live_status(const std::string& name, process_identity* process = nullptr);

constexpr win32_error ERROR_PROCESS_ABORTED = 1067;
constexpr win32_error ERROR_INVALID_NAME = 123;
constexpr win32_error ERROR_BAD_EXE_FORMAT = 193;
constexpr win32_error ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;

// An exclusive flock on a file, released when the object goes.
class file_lock {
public:
    explicit file_lock(const std::string& path);
    ~file_lock();
    file_lock(const file_lock&) = delete;
    file_lock& operator=(const file_lock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Who may talk to a service over its socket: root, or the owner of the machine root.
bool peer_uid_allowed(uid_t uid);
// SO_PEERCRED of a connected unix socket.
bool peer_credentials(int fd, pid_t* pid, uid_t* uid);

// Wire form of one control exchange (host byte order, same machine).
constexpr uint32_t control_request_magic = 0x31435354;  // "TSC1"
constexpr uint32_t control_reply_magic = 0x31525354;    // "TSR1"

struct control_request {
    uint32_t magic = control_request_magic;
    uint32_t control = 0;
};

struct control_reply {
    uint32_t magic = control_reply_magic;
    int32_t result = 0;
    SERVICE_STATUS status;
};

// Reads or writes exactly size bytes before the deadline (CLOCK_MONOTONIC
// milliseconds); false on time-out, end of stream or error.
uint64_t monotonic_ms();
bool read_exact(int fd, void* buffer, size_t size, uint64_t deadline_ms);
bool write_exact(int fd, const void* buffer, size_t size, uint64_t deadline_ms);

}  // namespace tavrel::platform::service_runtime
