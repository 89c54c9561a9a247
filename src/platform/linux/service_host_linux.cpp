/*
 * Runs the service side of a control channel. start checks the name, refuses when another live
 * process owns the service record, binds an owner-only unix socket in the services folder, writes
 * a start-pending record and then spawns one control thread. That thread polls the listening
 * socket and a wake pipe and serves one connection at a time: it checks peer credentials, reads a
 * fixed-size request, hands the control to the handler through dispatch and replies with the
 * result and the current status. set_status updates the status held under the mutex and saves it
 * as the record other processes read. stop writes to the wake pipe, joins the thread and closes
 * the socket and pipe, and the destructor calls stop.
 */
#include "platform/service_host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/linux/service_runtime_linux.h"

namespace tavrel::platform {

using namespace service_runtime;

namespace {

// A client gets this long to send its request once connected.
constexpr uint64_t kRequestWaitMs = 5000;

}  // namespace

struct service_host::impl {
    std::string name;
    service_control_handler handler;
    process_identity self;
    std::string socket_path;
    // Device and inode of the socket file as bound, so close_socket can recognise the file this
    // instance created.
    dev_t socket_device = 0;
    ino_t socket_inode = 0;
    int listen_fd = -1;
    // Wake pipe: stop writes one byte to [1], and the control loop ends on any event on [0].
    int wake[2] = {-1, -1};
    std::thread control_thread;

    // Guards name and status, which the control thread and the callers of set_status and status
    // share.
    mutable std::mutex mutex;
    SERVICE_STATUS status;

    void control_loop();
    void serve(int fd);
    win32_error dispatch(uint32_t control);
    void close_socket();
};

service_host::service_host() : impl_(std::make_unique<impl>()) {}

service_host::~service_host() { stop(); }

std::string service_host::name_from_environment() {
    const char* name = std::getenv(kServiceNameVariable);
    return name ? std::string(name) : std::string();
}

win32_error service_host::start(const std::string& name, service_control_handler handler,
                                std::string* error) {
    // Reports the reason, releases any socket or pipe opened so far and clears name, so a later
    // set_status returns ERROR_INVALID_HANDLE.
    auto fail = [&](win32_error code, const std::string& reason) {
        if (error) *error = reason;
        impl_->close_socket();
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->name.clear();
        return code;
    };
    // A joinable thread means an earlier start succeeded and stop has not run since.
    if (impl_->control_thread.joinable()) {
        if (error) *error = "already started";
        return ERROR_SERVICE_ALREADY_RUNNING;
    }
    if (!valid_service_name(name)) {
        return fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, "not started as a service");
    }
    if (services_folder().empty()) return fail(ERROR_ACCESS_DENIED, "cannot reach the services folder");
    impl_->name = name;
    impl_->handler = std::move(handler);
    impl_->self = self_identity();

    // A record is held by another instance only if its pid and start time match a live process
    // that is not this one. A record carrying our own pid does not block the start.
    service_record current;
    if (read_record(name, &current) && process_is_alive(current.process) &&
        current.process.pid != impl_->self.pid) {
        return fail(ERROR_SERVICE_ALREADY_RUNNING,
                    "process " + std::to_string(current.process.pid) + " already runs the service");
    }

    impl_->socket_path = service_file(name, ".sock");
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating zero, hence >=. The memcpy below copies size + 1
    // bytes for the same reason.
    if (impl_->socket_path.size() >= sizeof address.sun_path) {
        return fail(ERROR_PATH_NOT_FOUND, "socket path too long: " + impl_->socket_path);
    }
    std::memcpy(address.sun_path, impl_->socket_path.c_str(), impl_->socket_path.size() + 1);
    impl_->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl_->listen_fd < 0) return fail(ERROR_NOT_ENOUGH_MEMORY, std::strerror(errno));
    // bind fails on a path that already exists, so any earlier file is removed first.
    unlink(impl_->socket_path.c_str());  // left by a process that died
    // The mask is 077 only around bind, so the socket file is created owner-only. The old mask is
    // restored whether or not bind succeeded.
    mode_t old_mask = umask(077);
    int bound = bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    umask(old_mask);
    struct stat st {};
    if (bound != 0 || listen(impl_->listen_fd, 8) != 0 || stat(impl_->socket_path.c_str(), &st) != 0) {
        return fail(ERROR_ACCESS_DENIED, "control socket: " + std::string(std::strerror(errno)));
    }
    // Saved for close_socket's identity check.
    impl_->socket_device = st.st_dev;
    impl_->socket_inode = st.st_ino;
    if (pipe2(impl_->wake, O_CLOEXEC) != 0) return fail(ERROR_NOT_ENOUGH_MEMORY, std::strerror(errno));

    // The record is written before the thread exists. If writing fails, fail undoes the socket and
    // pipe, and no thread is left running.
    win32_error rc = set_status(SERVICE_START_PENDING, 0, ERROR_SUCCESS, 30000);
    if (rc != ERROR_SUCCESS) return fail(rc, "cannot write the service status");
    impl_->control_thread = std::thread([this] { impl_->control_loop(); });
    return ERROR_SUCCESS;
}

win32_error service_host::set_status(uint32_t state, uint32_t controls_accepted, uint32_t exit_code,
                                     uint32_t wait_hint) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->name.empty()) return ERROR_INVALID_HANDLE;
    SERVICE_STATUS& s = impl_->status;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
                         state == SERVICE_CONTINUE_PENDING || state == SERVICE_PAUSE_PENDING;
    // Example: the first START_PENDING after a non-pending state gives checkpoint 1, and a repeat
    // gives 2. RUNNING resets it to 0, and STOP_PENDING starts again at 1.
    s.dwCheckPoint = (pending && s.dwCurrentState == state) ? s.dwCheckPoint + 1 : (pending ? 1 : 0);
    s.dwCurrentState = state;
    // Pending states advertise no controls, whatever the caller passes.
    s.dwControlsAccepted = pending ? 0 : controls_accepted;
    s.dwWin32ExitCode = exit_code;
    s.dwWaitHint = wait_hint;
    // The record pairs our process identity with the status so readers can tell a stale record
    // from a live one.
    return write_record(impl_->name, service_record{impl_->self, s}) ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

SERVICE_STATUS service_host::status() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->status;
}

void service_host::stop() {
    if (impl_->control_thread.joinable()) {
        const char byte = 1;
        (void)!write(impl_->wake[1], &byte, 1);
        impl_->control_thread.join();
    }
    impl_->close_socket();
}

void service_host::impl::close_socket() {
    if (listen_fd >= 0) {
        close(listen_fd);
        listen_fd = -1;
        // Only our own socket: a successor may have bound the path meanwhile.
        struct stat st {};
        if (stat(socket_path.c_str(), &st) == 0 && st.st_dev == socket_device &&
            st.st_ino == socket_inode) {
            unlink(socket_path.c_str());
        }
    }
    for (int& fd : wake) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

void service_host::impl::control_loop() {
    for (;;) {
        // No timeout: the loop wakes only for a client or for stop.
        struct pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        int r = poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        // A poll error other than EINTR, or any event on the wake pipe (data or hangup), ends the
        // loop.
        if (r < 0 || fds[1].revents != 0) return;
        if (fds[0].revents & POLLIN) {
            int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // Served on this thread, so one slow client can delay the next by up to
                // kRequestWaitMs for reading plus the same for writing.
                serve(fd);
                close(fd);
            }
        } else if (fds[0].revents != 0) {
            return;
        }
    }
}

void service_host::impl::serve(int fd) {
    control_reply reply;
    pid_t peer_pid = 0;
    uid_t peer_uid = 0;
    // Credentials are checked before anything is read, so a refused peer still gets an
    // ERROR_ACCESS_DENIED reply with the current status.
    if (!peer_credentials(fd, &peer_pid, &peer_uid) || !peer_uid_allowed(peer_uid)) {
        // Not ours to command: answer without reading, nothing reaches the handler.
        reply.result = ERROR_ACCESS_DENIED;
    } else {
        control_request request;
        // A short, late or wrongly tagged request closes the connection with no reply, which the
        // caller sees as no answer.
        if (!read_exact(fd, &request, sizeof request, monotonic_ms() + kRequestWaitMs) ||
            request.magic != control_request_magic) {
            return;
        }
        reply.result = dispatch(request.control);
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The status is read after the handler ran, so a set_status made inside the handler shows
        // in the reply.
        reply.status = status;
    }
    // The write result is ignored, since control_loop closes the connection either way.
    write_exact(fd, &reply, sizeof reply, monotonic_ms() + kRequestWaitMs);
}

win32_error service_host::impl::dispatch(uint32_t control) {
    // The snapshot is copied and the lock released before the handler runs. The handler can then
    // call set_status without deadlocking on this non-recursive mutex.
    SERVICE_STATUS now;
    {
        std::lock_guard<std::mutex> lock(mutex);
        now = status;
    }
    // Interrogate succeeds in any state and never reaches the handler.
    if (control == SERVICE_CONTROL_INTERROGATE) return ERROR_SUCCESS;
    if (now.dwCurrentState != SERVICE_RUNNING && now.dwCurrentState != SERVICE_PAUSED) {
        return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    }
    if (control == SERVICE_CONTROL_STOP && (now.dwControlsAccepted & SERVICE_ACCEPT_STOP) == 0) {
        return ERROR_INVALID_SERVICE_CONTROL;
    }
    // Codes 2 and 3 pass only when the current status accepts pause and continue.
    if ((control == 2 || control == 3) && (now.dwControlsAccepted & SERVICE_ACCEPT_PAUSE_CONTINUE) == 0) {
        return ERROR_INVALID_SERVICE_CONTROL;
    }
    // With no handler installed, every control that passes the checks gets
    // ERROR_SERVICE_NO_THREAD.
    return handler ? handler(control) : ERROR_SERVICE_NO_THREAD;
}

}  // namespace tavrel::platform
