/*
 * Client side of the vici stream protocol over a Unix socket. Each packet is a four-byte
 * big-endian length, then a type byte. Named types add a length-prefixed name, and a message body
 * comes last, built by message_writer or read by parse_message. request sends a command and reads
 * until its response, passing events that arrive meanwhile to a handler. register_event waits for
 * the confirmation. wait_event blocks until an event, a timeout or input on a stop descriptor.
 * Errors that could leave the stream mid-packet or out of step close the socket, so open must be
 * called again.
 */
#include "agent/vici_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrel::agent::vici {

namespace {

int64_t now_ms() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The monotonic clock keeps deadlines unaffected by changes to wall-clock time.
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string system_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Only these types carry a name after the type byte.
bool is_named(packet_type type) {
    return type == packet_type::cmd_request || type == packet_type::event_register ||
           type == packet_type::event_unregister || type == packet_type::event;
}

}  // namespace

bool connection::open(const std::string& socket_path, std::string& error) {
    // Closing first keeps a reopen from leaking the previous socket.
    close();
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminator, which the memcpy of size + 1 copies.
    if (socket_path.empty() || socket_path.size() >= sizeof address.sun_path) {
        error = "the socket path is empty or too long";
        return false;
    }
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        error = system_error("socket");
        return false;
    }
    // Writes never block for long: charon reads what it is sent at once.
    struct timeval send_limit {5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = system_error(socket_path.c_str());
        close();
        return false;
    }
    return true;
}

void connection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool connection::send_packet(packet_type type, std::string_view name, const message_writer* message,
                             std::string& error) {
    if (fd_ < 0) return error = "not connected", false;
    // The name length is sent as a single byte below, so it is bounded first.
    if (name.size() > max_name_length || (message && !message->ok())) {
        return error = "invalid message", false;
    }
    // Example: cmd_request "version" with no message gives body 1 + 1 + 7 = 9, sent as 00 00 00
    // 09, then the type, 7 and the name.
    const size_t body = 1 + (is_named(type) ? 1 + name.size() : 0) + (message ? message->bytes().size() : 0);
    if (body > max_packet_size) return error = "message too large", false;
    byte_buffer packet;
    packet.reserve(4 + body);
    for (int shift = 24; shift >= 0; shift -= 8) packet.push_back(static_cast<uint8_t>(body >> shift));
    packet.push_back(static_cast<uint8_t>(type));
    if (is_named(type)) {
        packet.push_back(static_cast<uint8_t>(name.size()));
        packet.insert(packet.end(), name.begin(), name.end());
    }
    if (message) packet.insert(packet.end(), message->bytes().begin(), message->bytes().end());
    size_t sent = 0;
    while (sent < packet.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. A failed send closes
        // the socket, since part of the packet may already be out.
        ssize_t n = ::send(fd_, packet.data() + sent, packet.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = system_error("send");
            close();
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

connection::read_result connection::read_exact(uint8_t* data, size_t size, int64_t deadline_ms,
                                               int stop_fd, std::string& error) {
    size_t got = 0;
    while (got < size) {
        struct pollfd watched[2] = {{fd_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        // A negative deadline waits without limit. Otherwise the time left is recomputed each
        // pass, so EINTR retries do not extend the wait.
        const int64_t left = deadline_ms < 0 ? -1 : deadline_ms - now_ms();
        if (deadline_ms >= 0 && left <= 0) return read_result::timed_out;
        const int ready = poll(watched, stop_fd >= 0 ? 2 : 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return error = system_error("poll"), read_result::failed;
        if (ready == 0) return read_result::timed_out;
        // When data and the stop descriptor are both ready, the stop wins and nothing is read on
        // this pass.
        if (stop_fd >= 0 && (watched[1].revents & POLLIN)) return read_result::stopped;
        ssize_t n = ::recv(fd_, data + got, size - got, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n == 0) return error = "charon closed the connection", read_result::closed;
        if (n < 0) return error = system_error("recv"), read_result::failed;
        got += static_cast<size_t>(n);
    }
    return read_result::packet;
}

connection::read_result connection::read_packet(int timeout_ms, int stop_fd, packet_type& type,
                                                std::string& name, section& message,
                                                std::string& error) {
    if (fd_ < 0) return error = "not connected", read_result::failed;
    const int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    uint8_t header[4];
    read_result result = read_exact(header, sizeof header, deadline, stop_fd, error);
    if (result != read_result::packet) return result;
    const size_t length = size_t(header[0]) << 24 | size_t(header[1]) << 16 | size_t(header[2]) << 8 | header[3];
    // A zero length could not hold even the type byte.
    if (length == 0 || length > max_packet_size) {
        close();
        return error = "charon sent a packet of " + std::to_string(length) + " bytes", read_result::failed;
    }
    byte_buffer body(length);
    // Once a packet has begun, the rest follows at once: a stop no longer
    // interrupts it, or the stream would lose its place.
    result = read_exact(body.data(), length, now_ms() + default_timeout_ms, -1, error);
    if (result != read_result::packet) {
        close();
        return result == read_result::timed_out ? (error = "charon sent half a packet", read_result::failed)
                                                : result;
    }
    type = static_cast<packet_type>(body[0]);
    size_t at = 1;
    name.clear();
    if (is_named(type)) {
        // The name needs room after the type and length bytes: a body of 5 can carry a name of at
        // most 3 bytes.
        if (length < 2 || length - 2 < body[1]) {
            close();
            return error = "charon sent a truncated packet name", read_result::failed;
        }
        name.assign(reinterpret_cast<const char*>(body.data() + 2), body[1]);
        at = 2 + body[1];
    }
    if (!parse_message(body.data() + at, length - at, message, error)) {
        close();
        return error = "charon sent a malformed message: " + error, read_result::failed;
    }
    return read_result::packet;
}

bool connection::request(std::string_view command, const message_writer* message, section& response,
                         std::string& error, const event_handler& on_event, int timeout_ms) {
    if (!send_packet(packet_type::cmd_request, command, message, error)) return false;
    const int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        const int64_t left = deadline - now_ms();
        if (left <= 0) break;
        packet_type type{};
        std::string name;
        section received;
        const read_result result = read_packet(static_cast<int>(left), -1, type, name, received, error);
        if (result == read_result::timed_out) break;
        if (result != read_result::packet) return false;
        if (type == packet_type::event) {
            if (on_event) on_event(name, received);
            continue;
        }
        // An unknown command still arrives as a whole packet, so the stream stays in step and the
        // socket stays open.
        if (type == packet_type::cmd_unknown) {
            error = "charon does not know the command " + std::string(command);
            return false;
        }
        // Any other type means request and answer no longer match, so the socket is closed.
        if (type != packet_type::cmd_response) {
            error = "charon answered with packet type " + std::to_string(int(type));
            close();
            return false;
        }
        response = std::move(received);
        return true;
    }
    // The response may still come; the connection has lost its place.
    close();
    error = "charon did not answer " + std::string(command) + " in time";
    return false;
}

bool connection::register_event(std::string_view name, std::string& error) {
    if (!send_packet(packet_type::event_register, name, nullptr, error)) return false;
    for (;;) {
        packet_type type{};
        std::string packet_name;
        section received;
        const read_result result =
            read_packet(default_timeout_ms, -1, type, packet_name, received, error);
        if (result == read_result::timed_out) {
            close();
            return error = "charon did not confirm the event " + std::string(name), false;
        }
        if (result != read_result::packet) return false;
        if (type == packet_type::event) continue;  // one registered before
        // Any other answer fails the registration without closing, since that packet was read
        // whole.
        if (type == packet_type::event_confirm) return true;
        error = "charon has no event " + std::string(name);
        return false;
    }
}

connection::wait_result connection::wait_event(int stop_fd, int timeout_ms, std::string& name,
                                               section& message, std::string& error) {
    for (;;) {
        packet_type type{};
        // Each pass starts a full timeout_ms, so non-event packets can stretch the total wait.
        const read_result result = read_packet(timeout_ms, stop_fd, type, name, message, error);
        switch (result) {
        case read_result::packet:
            if (type == packet_type::event) return wait_result::event;
            continue;  // nothing else is expected here; pass it over
        case read_result::timed_out: return wait_result::timed_out;
        case read_result::stopped: return wait_result::stopped;
        case read_result::closed: return wait_result::closed;
        case read_result::failed: return wait_result::failed;
        }
    }
}

bool succeeded(const section& response, std::string& error) {
    // Only the exact text "yes" counts as success; otherwise errmsg becomes the error, with a
    // fixed text when it is empty.
    if (response.text("success") == "yes") return true;
    error = response.text("errmsg");
    if (error.empty()) error = "charon reported a failure without a reason";
    return false;
}

}  // namespace tavrel::agent::vici
