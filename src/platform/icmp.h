// The echo service, where ICMP.DLL stood: open a handle, send one echo request
// and wait for its reply, close the handle (IcmpCreateFile, IcmpSendEcho,
// IcmpCloseHandle).
//
// On Linux a handle is one socket: an ICMP ping socket where the system allows
// it (net.ipv4.ping_group_range), else a raw ICMP socket, which needs root or
// CAP_NET_RAW. Each echo opens its own handle, so no answer depends on what an
// earlier echo left behind.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/resolver.h"

namespace tavrel::platform {

// Codes an echo ends with. Failures the network reports are IP status values
// or the Winsock code nearest to the system's error.
constexpr long IP_SUCCESS = 0;
constexpr long IP_PACKET_TOO_BIG = 11009;   // a router answered "fragmentation needed"
constexpr long IP_REQ_TIMED_OUT = 11010;    // no reply of ours before the deadline
constexpr long IP_GENERAL_FAILURE = 11050;
constexpr long WSAEMSGSIZE = 10040;         // larger than the local interface allows
constexpr long WSAENETUNREACH = 10051;
constexpr long WSAEHOSTUNREACH = 10065;

// The IP layer settings of one request.
struct icmp_request_options {
    uint8_t ttl = 255;
    uint8_t tos = 0;
    bool dont_fragment = false;
};

// The reply to our request: where it came from and the data it echoed.
struct icmp_echo_reply {
    ipv4_address address = 0;
    size_t data_size = 0;            // bytes the reply echoed
    const uint8_t* data = nullptr;   // the first min(data_size, reply buffer size) of them
};

enum class icmp_socket_kind { none, ping_socket, raw_socket };

// True when echoes can be sent on this system at all. Always true on Linux:
// a missing privilege only shows when a handle is opened.
bool icmp_service_present();

// ---- The parsing behind send_echo, on plain bytes. ----

// What a reply or an error must carry to be taken as the answer to our request.
struct icmp_request_identity {
    ipv4_address destination = 0;
    uint16_t identifier = 0;
    uint16_t sequence = 0;
};

// One packet as the socket delivered it (a raw socket puts the IP header
// first) from the address from. True when it is the echo reply to request,
// with *icmp and *icmp_size set to its ICMP header and data inside packet.
bool parse_echo_reply(const uint8_t* packet, size_t size, icmp_socket_kind kind, ipv4_address from,
                      const icmp_request_identity& request, const uint8_t** icmp, size_t* icmp_size);

// One message read from the error queue: its control data (control_size
// bytes), the destination the error is about and the packet it quotes. The
// code for the first IP_RECVERR entry about request, or IP_SUCCESS when no
// entry is about it. Entries that do not lie wholly inside the control data
// are not read.
long parse_error_queue_message(const uint8_t* control, size_t control_size, ipv4_address about,
                               const uint8_t* quoted, size_t quoted_size,
                               const icmp_request_identity& request);

class icmp_handle {
public:
    // Opens the socket. is_open() tells whether it worked.
    icmp_handle();
    ~icmp_handle();
    icmp_handle(const icmp_handle&) = delete;
    icmp_handle& operator=(const icmp_handle&) = delete;

    bool is_open() const { return fd_ >= 0; }
    icmp_socket_kind kind() const { return kind_; }

    // Sends one echo request carrying size bytes of data to destination and
    // waits up to timeout_ms for the reply to it. Replies and errors meant for
    // other requests (other processes' pings) are passed over. Returns 1 when
    // the reply came (its data copied into reply_buffer), else 0 with
    // last_error() holding the code.
    uint32_t send_echo(ipv4_address destination, const uint8_t* data, size_t size,
                       const icmp_request_options& options, uint8_t* reply_buffer,
                       size_t reply_buffer_size, uint32_t timeout_ms, icmp_echo_reply* reply);

    long last_error() const { return last_error_; }

private:
    int fd_ = -1;
    icmp_socket_kind kind_ = icmp_socket_kind::none;
    long last_error_ = IP_SUCCESS;
    uint8_t* receive_buffer_ = nullptr;
};

}  // namespace tavrel::platform
