// The service manager on Linux. A service is defined in the machine registry
// under "SYSTEM\\CurrentControlSet\\Services\\<name>" ("ImagePath" = its
// executable). Starting launches that executable as a detached daemon; its
// status comes from the record the daemon writes (service_host), checked
// against the live process. Controls go over the service's unix socket.
#include "platform/service_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/linux/service_runtime_linux.h"
#include "platform/machine_root.h"
#include "platform/registry.h"

namespace tavrel::platform {

using namespace service_runtime;

struct service_handle_s {
    enum class kind { manager, service } type;
    uint32_t access = 0;
    std::string name;  // services only, as stored in the registry
};

namespace {

constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services\\";
constexpr const char* kControlKey = "SYSTEM\\CurrentControlSet\\Control";
constexpr const char* kPolicyAgentName = "PolicyAgent";
constexpr const char* kPolicyAgentExecutable = "tavrel-policy-agent";
constexpr uint32_t kDefaultControlWaitMs = 30000;

std::mutex handles_mutex;
std::unordered_set<service_handle_s*> live_handles;

bool is_live(SC_HANDLE handle, service_handle_s::kind type) {
    std::lock_guard<std::mutex> lock(handles_mutex);
    return handle && live_handles.count(handle) && handle->type == type;
}

SC_HANDLE new_handle(service_handle_s::kind type, uint32_t access, std::string name) {
    auto* handle = new service_handle_s{type, access, std::move(name)};
    std::lock_guard<std::mutex> lock(handles_mutex);
    live_handles.insert(handle);
    return handle;
}

bool equals_ignoring_case(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

// A REG_SZ or REG_EXPAND_SZ value of an open key, without its trailing zero.
win32_error read_text_value(HKEY key, const char* value, std::string* text) {
    uint32_t type = 0, size = 0;
    win32_error rc = RegQueryValueEx(key, value, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) return rc;
    if ((type != REG_SZ && type != REG_EXPAND_SZ) || size > 4096) return ERROR_BADKEY;
    std::vector<uint8_t> data(size);
    rc = RegQueryValueEx(key, value, &type, data.data(), &size);
    if (rc != ERROR_SUCCESS) return rc;
    text->assign(reinterpret_cast<const char*>(data.data()), size);
    while (!text->empty() && text->back() == '\0') text->pop_back();
    return ERROR_SUCCESS;
}

bool read_dword_value(const char* key_path, const char* value, uint32_t* out) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, key_path, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return false;
    }
    uint32_t type = 0, data = 0, size = sizeof data;
    bool ok = RegQueryValueEx(key, value, &type, reinterpret_cast<uint8_t*>(&data), &size) ==
                  ERROR_SUCCESS &&
              type == REG_DWORD && size == sizeof data;
    RegCloseKey(key);
    if (ok) *out = data;
    return ok;
}

// The folder this program runs from, so the agent is found beside it.
std::string own_folder() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    std::string exe(path, static_cast<size_t>(n));
    size_t slash = exe.rfind('/');
    return slash == std::string::npos ? std::string{} : exe.substr(0, slash);
}

// Defines the policy agent service the first time it is asked for: the
// executable beside this program, demand start, own process.
win32_error define_policy_agent(const std::string& key_path) {
    HKEY key = nullptr;
    uint32_t disposition = 0;
    win32_error rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, key_path.c_str(), REG_OPTION_NON_VOLATILE,
                                    KEY_ALL_ACCESS, &key, &disposition);
    if (rc != ERROR_SUCCESS) return rc;
    std::string existing;
    if (read_text_value(key, "ImagePath", &existing) == ERROR_SUCCESS) {
        RegCloseKey(key);  // another process defined it meanwhile
        return ERROR_SUCCESS;
    }
    std::string folder = own_folder();
    if (folder.empty()) {
        RegCloseKey(key);
        return ERROR_FILE_NOT_FOUND;
    }
    const std::string image = folder + "/" + kPolicyAgentExecutable;
    const std::string display = "IPSec Policy Agent";
    const uint32_t own_process = 0x10, demand_start = 3, error_normal = 1;
    auto set_text = [&](const char* name, const std::string& text) {
        return RegSetValueEx(key, name, REG_SZ, reinterpret_cast<const uint8_t*>(text.c_str()),
                             static_cast<uint32_t>(text.size() + 1));
    };
    auto set_dword = [&](const char* name, uint32_t value) {
        return RegSetValueEx(key, name, REG_DWORD, reinterpret_cast<const uint8_t*>(&value),
                             sizeof value);
    };
    rc = set_text("DisplayName", display);
    if (rc == ERROR_SUCCESS) rc = set_dword("Type", own_process);
    if (rc == ERROR_SUCCESS) rc = set_dword("Start", demand_start);
    if (rc == ERROR_SUCCESS) rc = set_dword("ErrorControl", error_normal);
    if (rc == ERROR_SUCCESS) rc = set_text("ImagePath", image);  // last: marks it defined
    RegCloseKey(key);
    return rc;
}

// The executable of a service; a quoted path loses its quotes.
win32_error read_image_path(const std::string& name, std::string* image) {
    HKEY key = nullptr;
    win32_error rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, (kServicesKey + name).c_str(), 0,
                                  KEY_QUERY_VALUE, &key);
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
    if (rc != ERROR_SUCCESS) return rc;
    rc = read_text_value(key, "ImagePath", image);
    RegCloseKey(key);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_BADKEY) return ERROR_FILE_NOT_FOUND;
    if (rc != ERROR_SUCCESS) return rc;
    if (image->size() >= 2 && image->front() == '"' && image->back() == '"') {
        *image = image->substr(1, image->size() - 2);
    }
    return ERROR_SUCCESS;
}

win32_error errno_to_win32(int error) {
    switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case ENOEXEC:
    case ELIBBAD: return ERROR_BAD_EXE_FORMAT;
    case ENOMEM:
    case EAGAIN: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_GEN_FAILURE;
    }
}

// Checks before launching, so the usual mistakes give a precise code.
win32_error check_executable(const std::string& image) {
    if (image.empty() || image.front() != '/') return ERROR_FILE_NOT_FOUND;
    struct stat st {};
    if (stat(image.c_str(), &st) != 0) return errno_to_win32(errno);
    if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
    if (access(image.c_str(), X_OK) != 0) return errno_to_win32(errno);
    return ERROR_SUCCESS;
}

// Messages from the two children of a launch, one write each.
struct launch_message {
    int32_t kind;  // 1: daemon pid, 2: exec failed (errno), 3: fork failed (errno)
    int32_t value;
};

// Starts image as a detached daemon (double fork, new session, stdio to
// /dev/null and the service's log file, environment of its own). Returns the
// daemon's pid once its executable is running.
win32_error launch_daemon(const std::string& name, const std::string& image, pid_t* daemon_pid) {
    // Everything the children need is prepared here: after fork only
    // async-signal-safe calls are allowed.
    char root_path[PATH_MAX];
    if (!realpath(machine_root().c_str(), root_path)) return ERROR_PATH_NOT_FOUND;
    std::vector<std::string> environment = {
        std::string(kMachineRootVariable) + "=" + root_path,
        "TAVREL_SERVICE_NAME=" + name,
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "LANG=C.UTF-8",
    };
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string argv0 = image;
    char* argv[] = {argv0.data(), nullptr};

    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    std::string log_path = service_file(name, ".log");
    int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    int report[2] = {-1, -1};
    if (null_fd < 0 || log_fd < 0 || pipe2(report, O_CLOEXEC) != 0) {
        if (null_fd >= 0) close(null_fd);
        if (log_fd >= 0) close(log_fd);
        return ERROR_GEN_FAILURE;
    }

    pid_t first = fork();
    if (first < 0) {
        int error = errno;
        close(null_fd);
        close(log_fd);
        close(report[0]);
        close(report[1]);
        return errno_to_win32(error);
    }
    if (first == 0) {
        // First child: a new session, then the daemon, then leave at once so
        // the daemon belongs to no one of ours.
        close(report[0]);
        setsid();
        pid_t second = fork();
        if (second < 0) {
            launch_message m{3, errno};
            (void)!write(report[1], &m, sizeof m);
            _exit(1);
        }
        if (second == 0) {
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            struct sigaction standard {};
            standard.sa_handler = SIG_DFL;
            for (int s = 1; s < NSIG; ++s) sigaction(s, &standard, nullptr);
            dup2(null_fd, 0);
            dup2(log_fd, 1);
            dup2(log_fd, 2);
            umask(077);
            if (chdir("/") != 0) _exit(126);
            // Nothing else of ours crosses into the daemon; the report pipe
            // closes on a successful exec, which the starter reads as success.
            close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
            execve(argv[0], argv, envp.data());
            launch_message m{2, errno};
            (void)!write(report[1], &m, sizeof m);
            _exit(127);
        }
        launch_message m{1, static_cast<int32_t>(second)};
        (void)!write(report[1], &m, sizeof m);
        _exit(0);
    }

    close(null_fd);
    close(log_fd);
    close(report[1]);
    int status = 0;
    while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    win32_error result = ERROR_GEN_FAILURE;
    pid_t daemon = 0;
    const uint64_t deadline = monotonic_ms() + 10000;
    launch_message m{};
    while (read_exact(report[0], &m, sizeof m, deadline)) {
        if (m.kind == 1) {
            daemon = m.value;
            result = ERROR_SUCCESS;
        } else {
            result = errno_to_win32(m.value);
            break;
        }
    }
    close(report[0]);
    if (result != ERROR_SUCCESS) return result;
    if (daemon <= 0) return ERROR_GEN_FAILURE;
    *daemon_pid = daemon;
    return ERROR_SUCCESS;
}

// How long ControlService waits for the service's answer: "ServicesPipeTimeout"
// (milliseconds) under the Control key when set, else 30 seconds.
uint32_t control_wait_ms() {
    uint32_t configured = 0;
    if (read_dword_value(kControlKey, "ServicesPipeTimeout", &configured) && configured > 0) {
        return configured > 600000 ? 600000 : configured;
    }
    return kDefaultControlWaitMs;
}

// The access right a control code needs, or 0 for a code no one may send.
uint32_t access_needed(uint32_t control) {
    if (control == SERVICE_CONTROL_STOP) return SERVICE_STOP;
    if (control == 2 || control == 3) return SERVICE_PAUSE_CONTINUE;
    if (control == SERVICE_CONTROL_INTERROGATE) return SERVICE_INTERROGATE;
    if (control >= 128 && control <= 255) return SERVICE_USER_DEFINED_CONTROL;
    return 0;
}

// Connects to the service's socket and checks that the listener is the
// service's own process, run by root or the machine root's owner.
win32_error connect_to_service(const std::string& name, const process_identity& process, int* fd_out) {
    std::string path = service_file(name, ".sock");
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return ERROR_PATH_NOT_FOUND;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return ERROR_NOT_ENOUGH_MEMORY;
    while (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno == EINTR) continue;
        int error = errno;
        close(fd);
        if (error == EACCES || error == EPERM) return ERROR_ACCESS_DENIED;
        // Alive but not (or no longer) listening.
        return process_is_alive(process) ? ERROR_SERVICE_REQUEST_TIMEOUT : ERROR_SERVICE_NOT_ACTIVE;
    }
    pid_t peer_pid = 0;
    uid_t peer_uid = 0;
    if (!peer_credentials(fd, &peer_pid, &peer_uid) || peer_pid != process.pid ||
        !peer_uid_allowed(peer_uid)) {
        close(fd);
        return ERROR_ACCESS_DENIED;
    }
    *fd_out = fd;
    return ERROR_SUCCESS;
}

}  // namespace

win32_error OpenSCManager(uint32_t desiredAccess, SC_HANDLE* manager) {
    if (!manager) return ERROR_INVALID_PARAMETER;
    *manager = nullptr;
    if (services_folder().empty()) return ERROR_ACCESS_DENIED;
    *manager = new_handle(service_handle_s::kind::manager, desiredAccess, {});
    return ERROR_SUCCESS;
}

win32_error OpenService(SC_HANDLE manager, const char* serviceName, uint32_t desiredAccess,
                        SC_HANDLE* service) {
    if (!service) return ERROR_INVALID_PARAMETER;
    *service = nullptr;
    if (!is_live(manager, service_handle_s::kind::manager)) return ERROR_INVALID_HANDLE;
    if (!serviceName) return ERROR_INVALID_PARAMETER;
    const std::string name = serviceName;
    if (!valid_service_name(name)) return ERROR_INVALID_NAME;
    const std::string key_path = kServicesKey + name;

    std::string image;
    win32_error rc = read_image_path(name, &image);
    if ((rc == ERROR_SERVICE_DOES_NOT_EXIST || rc == ERROR_FILE_NOT_FOUND) &&
        equals_ignoring_case(name, kPolicyAgentName)) {
        rc = define_policy_agent(kServicesKey + std::string(kPolicyAgentName));
        if (rc == ERROR_SUCCESS) rc = read_image_path(name, &image);
    }
    if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;  // defined, image checked at start
    if (rc != ERROR_SUCCESS) return rc;
    *service = new_handle(service_handle_s::kind::service, desiredAccess, name);
    return ERROR_SUCCESS;
}

win32_error QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
    if (!is_live(service, service_handle_s::kind::service)) return ERROR_INVALID_HANDLE;
    if (!status) return ERROR_INVALID_PARAMETER;
    if ((service->access & SERVICE_QUERY_STATUS) == 0) return ERROR_ACCESS_DENIED;
    if (services_folder().empty()) return ERROR_ACCESS_DENIED;
    *status = live_status(service->name);
    return ERROR_SUCCESS;
}

win32_error StartService(SC_HANDLE service) {
    if (!is_live(service, service_handle_s::kind::service)) return ERROR_INVALID_HANDLE;
    if ((service->access & SERVICE_START) == 0) return ERROR_ACCESS_DENIED;
    if (services_folder().empty()) return ERROR_ACCESS_DENIED;
    const std::string& name = service->name;

    // One starter at a time, across processes.
    file_lock start_lock(service_file(name, ".lock"));
    if (!start_lock.held()) return ERROR_ACCESS_DENIED;
    if (live_status(name).dwCurrentState != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;

    std::string image;
    win32_error rc = read_image_path(name, &image);
    if (rc != ERROR_SUCCESS) return rc;
    rc = check_executable(image);
    if (rc != ERROR_SUCCESS) return rc;

    pid_t daemon = 0;
    rc = launch_daemon(name, image, &daemon);
    if (rc != ERROR_SUCCESS) return rc;

    // Start pending until the daemon reports for itself (it may already have).
    service_record record;
    if (!read_process_identity(daemon, &record.process)) return ERROR_SUCCESS;  // already gone
    record.status.dwCurrentState = SERVICE_START_PENDING;
    record.status.dwWaitHint = kDefaultControlWaitMs;
    write_record(name, record, /*only_if_other_process=*/true);
    return ERROR_SUCCESS;
}

win32_error ControlService(SC_HANDLE service, uint32_t control, SERVICE_STATUS* status) {
    if (!is_live(service, service_handle_s::kind::service)) return ERROR_INVALID_HANDLE;
    if (!status) return ERROR_INVALID_PARAMETER;
    const uint32_t needed = access_needed(control);
    if (needed == 0) return ERROR_INVALID_PARAMETER;
    if ((service->access & needed) == 0) return ERROR_ACCESS_DENIED;
    if (services_folder().empty()) return ERROR_ACCESS_DENIED;
    const std::string& name = service->name;

    process_identity process;
    SERVICE_STATUS current = live_status(name, &process);
    *status = current;
    if (current.dwCurrentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
    if (current.dwCurrentState == SERVICE_START_PENDING ||
        current.dwCurrentState == SERVICE_STOP_PENDING) {
        return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    }
    if (control == SERVICE_CONTROL_STOP && (current.dwControlsAccepted & 0x1) == 0) {
        return ERROR_INVALID_SERVICE_CONTROL;
    }

    int fd = -1;
    win32_error rc = connect_to_service(name, process, &fd);
    if (rc != ERROR_SUCCESS) return rc;
    const uint64_t deadline = monotonic_ms() + control_wait_ms();
    control_request request;
    request.control = control;
    control_reply reply;
    // A refusal may come before the request is read (and the write then
    // fails), so the answer is read whatever the write gave.
    write_exact(fd, &request, sizeof request, deadline);
    bool answered = read_exact(fd, &reply, sizeof reply, deadline) &&
                    reply.magic == control_reply_magic;
    close(fd);
    if (!answered) {
        if (!process_is_alive(process)) return ERROR_SERVICE_NOT_ACTIVE;
        return ERROR_SERVICE_REQUEST_TIMEOUT;
    }
    *status = reply.status;
    return reply.result;
}

win32_error CloseServiceHandle(SC_HANDLE handle) {
    std::lock_guard<std::mutex> lock(handles_mutex);
    if (!handle || live_handles.erase(handle) == 0) return ERROR_INVALID_HANDLE;
    delete handle;
    return ERROR_SUCCESS;
}

}  // namespace tavrel::platform
