// A connection to charon's control socket (vici): a unix stream socket
// carrying packets, each a 32-bit length in network order, a packet type, a
// name for named types and a message. One command is active at a time; events
// of the kinds registered for may arrive at any moment, also while a command
// waits for its response.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "agent/vici_message.h"

namespace tavrel::agent::vici {

enum class packet_type : uint8_t {
    cmd_request = 0,
    cmd_response = 1,
    cmd_unknown = 2,
    event_register = 3,
    event_unregister = 4,
    event_confirm = 5,
    event_unknown = 6,
    event = 7,
};

// charon takes at most 512 KiB per packet; we read no more either.
constexpr size_t max_packet_size = 512 * 1024;
constexpr int default_timeout_ms = 10000;

using event_handler = std::function<void(const std::string& name, const section& message)>;

class connection {
public:
    connection() = default;
    ~connection() { close(); }
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    bool open(const std::string& socket_path, std::string& error);
    void close();
    bool is_open() const { return fd_ >= 0; }

    // Sends a command and waits (at most timeout_ms) for its response. Events
    // that arrive first go to on_event. False when the command could not be
    // carried out at all (no connection, unknown command, time-out); the
    // response's own "success" is for the caller to judge.
    bool request(std::string_view command, const message_writer* message, section& response,
                 std::string& error, const event_handler& on_event = {},
                 int timeout_ms = default_timeout_ms);

    // Asks for events of this kind from now on.
    bool register_event(std::string_view name, std::string& error);

    enum class wait_result { event, timed_out, stopped, closed, failed };
    // Waits for the next event. stop_fd, when readable, ends the wait
    // (stopped); a closed socket gives closed.
    wait_result wait_event(int stop_fd, int timeout_ms, std::string& name, section& message,
                           std::string& error);

private:
    bool send_packet(packet_type type, std::string_view name, const message_writer* message,
                     std::string& error);
    enum class read_result { packet, timed_out, stopped, closed, failed };
    read_result read_packet(int timeout_ms, int stop_fd, packet_type& type, std::string& name,
                            section& message, std::string& error);
    read_result read_exact(uint8_t* data, size_t size, int64_t deadline_ms, int stop_fd,
                           std::string& error);

    int fd_ = -1;
};

// A command's outcome from its response: "success" = "yes", else "errmsg".
bool succeeded(const section& response, std::string& error);

}  // namespace tavrel::agent::vici
