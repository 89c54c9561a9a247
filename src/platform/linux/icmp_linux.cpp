#include "platform/icmp.h"

#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <new>

namespace tavrel::platform {

namespace {

// The largest IPv4 datagram, so that any reply fits whole.
constexpr size_t kReceiveCapacity = 65536;
constexpr size_t kIcmpHeaderSize = 8;
constexpr size_t kIpHeaderMinimum = 20;
constexpr uint8_t kIcmpEchoReply = 0;
constexpr uint8_t kIcmpDestinationUnreachable = 3;
constexpr uint8_t kIcmpFragmentationNeeded = 4;
constexpr uint8_t kIcmpEcho = 8;

using steady_clock = std::chrono::steady_clock;

// The Winsock code nearest to a system error.
long winsock_code_for(int error) {
    switch (error) {
    case EINTR: return 10004;
    case EPERM:
    case EACCES: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE:
    case ENFILE: return 10024;
    case EAGAIN: return 10035;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    case ECONNRESET: return 10054;
    case ENOBUFS: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ESHUTDOWN: return 10058;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    case ENOMEM: return 8;
    default: return 10107;  // "System call failure"
    }
}

uint16_t internet_checksum(const uint8_t* data, size_t size) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (size % 2 != 0) sum += static_cast<uint32_t>(data[size - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

uint16_t read_u16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

void write_u16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

uint16_t random_u16() {
    uint16_t value = 0;
    if (getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value)) return value;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint16_t>(now.tv_nsec ^ (now.tv_nsec >> 16) ^ getpid());
}

uint16_t next_sequence() {
    static std::atomic<uint16_t> sequence{random_u16()};
    return sequence.fetch_add(1);
}

bool is_our_echo_header(const uint8_t* icmp, size_t size, uint8_t type, const icmp_request_identity& request) {
    return size >= kIcmpHeaderSize && icmp[0] == type && icmp[1] == 0 &&
           read_u16(icmp + 4) == request.identifier && read_u16(icmp + 6) == request.sequence;
}

int remaining_ms(steady_clock::time_point deadline) {
    auto left = deadline - steady_clock::now();
    if (left <= steady_clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

// The code for an error-queue entry, or IP_SUCCESS when the entry is not about
// our request (raw sockets also see the errors of other ICMP senders).
long code_for_queued_error(const sock_extended_err& error, ipv4_address about, const uint8_t* quoted,
                           size_t quoted_size, const icmp_request_identity& request) {
    if (about != request.destination) return IP_SUCCESS;
    if (error.ee_origin == SO_EE_ORIGIN_LOCAL) {
        // Local errors are queued on the socket that caused them.
        return error.ee_errno == EMSGSIZE ? WSAEMSGSIZE : winsock_code_for(static_cast<int>(error.ee_errno));
    }
    if (error.ee_origin != SO_EE_ORIGIN_ICMP) return IP_SUCCESS;
    if (!is_our_echo_header(quoted, quoted_size, kIcmpEcho, request)) return IP_SUCCESS;
    if (error.ee_type == kIcmpDestinationUnreachable && error.ee_code == kIcmpFragmentationNeeded)
        return IP_PACKET_TOO_BIG;
    return winsock_code_for(static_cast<int>(error.ee_errno));
}

// Reads the error queue empty. Returns the code of the first entry about our
// request, or IP_SUCCESS when none was.
long drain_error_queue(int fd, const icmp_request_identity& request) {
    long found = IP_SUCCESS;
    for (;;) {
        uint8_t quoted[576];
        alignas(cmsghdr) uint8_t control[512];
        sockaddr_in about{};
        iovec part{quoted, sizeof quoted};
        msghdr message{};
        message.msg_name = &about;
        message.msg_namelen = sizeof about;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t got = recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        long code = parse_error_queue_message(control, message.msg_controllen, about.sin_addr.s_addr, quoted,
                                              static_cast<size_t>(got), request);
        if (found == IP_SUCCESS) found = code;
    }
    // Clear the pending socket error the queue left behind, so that poll
    // does not report it again.
    int pending = 0;
    socklen_t length = sizeof pending;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length);
    return found;
}

// Finds our reply among the packets waiting on the socket. Returns true with
// *icmp / *icmp_size set (pointing into buffer) when one of them is ours.
bool receive_our_reply(int fd, icmp_socket_kind kind, uint8_t* buffer, const icmp_request_identity& request,
                       const uint8_t** icmp, size_t* icmp_size) {
    for (;;) {
        sockaddr_in from{};
        socklen_t from_size = sizeof from;
        ssize_t got = recvfrom(fd, buffer, kReceiveCapacity, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                               &from_size);
        if (got < 0) {
            if (errno == EINTR) continue;
            // EAGAIN: nothing more. Anything else is a pending error, which
            // the error queue explains.
            return false;
        }
        if (parse_echo_reply(buffer, static_cast<size_t>(got), kind, from.sin_addr.s_addr, request, icmp, icmp_size))
            return true;
    }
}

}  // namespace

bool parse_echo_reply(const uint8_t* packet, size_t size, icmp_socket_kind kind, ipv4_address from,
                      const icmp_request_identity& request, const uint8_t** icmp, size_t* icmp_size) {
    if (kind == icmp_socket_kind::raw_socket) {
        // Raw sockets deliver the IP header too.
        if (size < kIpHeaderMinimum || (packet[0] >> 4) != 4) return false;
        size_t header = static_cast<size_t>(packet[0] & 0x0F) * 4;
        if (header < kIpHeaderMinimum || size < header || packet[9] != IPPROTO_ICMP) return false;
        packet += header;
        size -= header;
        if (internet_checksum(packet, size) != 0) return false;
    }
    if (from != request.destination) return false;
    if (!is_our_echo_header(packet, size, kIcmpEchoReply, request)) return false;
    *icmp = packet;
    *icmp_size = size;
    return true;
}

long parse_error_queue_message(const uint8_t* control, size_t control_size, ipv4_address about,
                               const uint8_t* quoted, size_t quoted_size,
                               const icmp_request_identity& request) {
    // The entries are walked by offsets rather than with CMSG_FIRSTHDR and
    // CMSG_NXTHDR, which do not hold the first entry's length against the
    // data: an entry is read only when all of it lies inside.
    size_t offset = 0;
    while (control_size - offset >= sizeof(cmsghdr)) {
        cmsghdr entry{};
        std::memcpy(&entry, control + offset, sizeof entry);
        if (entry.cmsg_len < sizeof entry || entry.cmsg_len > control_size - offset) break;
        if (entry.cmsg_level == SOL_IP && entry.cmsg_type == IP_RECVERR &&
            entry.cmsg_len >= CMSG_LEN(sizeof(sock_extended_err))) {
            sock_extended_err error{};
            std::memcpy(&error, control + offset + CMSG_LEN(0), sizeof error);
            long code = code_for_queued_error(error, about, quoted, quoted_size, request);
            if (code != IP_SUCCESS) return code;
        }
        const size_t step = CMSG_ALIGN(entry.cmsg_len);
        if (step >= control_size - offset) break;
        offset += step;
    }
    return IP_SUCCESS;
}

bool icmp_service_present() { return true; }

icmp_handle::icmp_handle() {
    receive_buffer_ = new (std::nothrow) uint8_t[kReceiveCapacity];
    if (receive_buffer_ == nullptr) {
        last_error_ = 8;
        return;
    }
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd_ >= 0) {
        kind_ = icmp_socket_kind::ping_socket;
        return;
    }
    fd_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd_ >= 0) {
        kind_ = icmp_socket_kind::raw_socket;
        return;
    }
    last_error_ = winsock_code_for(errno);
}

icmp_handle::~icmp_handle() {
    if (fd_ >= 0) close(fd_);
    delete[] receive_buffer_;
}

uint32_t icmp_handle::send_echo(ipv4_address destination, const uint8_t* data, size_t size,
                                const icmp_request_options& options, uint8_t* reply_buffer,
                                size_t reply_buffer_size, uint32_t timeout_ms, icmp_echo_reply* reply) {
    auto fail = [this](long code) {
        last_error_ = code;
        return 0u;
    };
    if (fd_ < 0) return fail(winsock_code_for(EBADF));
    const steady_clock::time_point deadline = steady_clock::now() + std::chrono::milliseconds(timeout_ms);

    // IP settings. PROBE sets don't-fragment and ignores the cached path MTU,
    // so a size that once drew "fragmentation needed" is sent again and draws
    // the same answer, instead of failing locally from then on.
    const int ttl = options.ttl;
    const int tos = options.tos;
    const int discovery = options.dont_fragment ? IP_PMTUDISC_PROBE : IP_PMTUDISC_DONT;
    const int on = 1;
    if (setsockopt(fd_, SOL_IP, IP_TTL, &ttl, sizeof ttl) != 0 ||
        setsockopt(fd_, SOL_IP, IP_TOS, &tos, sizeof tos) != 0 ||
        setsockopt(fd_, SOL_IP, IP_MTU_DISCOVER, &discovery, sizeof discovery) != 0 ||
        setsockopt(fd_, SOL_IP, IP_RECVERR, &on, sizeof on) != 0)
        return fail(winsock_code_for(errno));

    icmp_request_identity request{destination, 0, next_sequence()};
    if (kind_ == icmp_socket_kind::raw_socket) {
        // A raw socket sees every ICMP packet the host receives; let only
        // echo replies through and mark ours with a random identifier.
        icmp_filter filter{};
        filter.data = ~(1u << kIcmpEchoReply);
        if (setsockopt(fd_, SOL_RAW, ICMP_FILTER, &filter, sizeof filter) != 0) return fail(winsock_code_for(errno));
        request.identifier = random_u16();
    } else {
        // A ping socket's identifier is the port the kernel gives it.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        socklen_t local_size = sizeof local;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &local_size) != 0)
            return fail(winsock_code_for(errno));
        request.identifier = ntohs(local.sin_port);
    }

    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = destination;
    if (connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) return fail(winsock_code_for(errno));

    // The request: ICMP header and data, built in the receive buffer.
    if (size > kReceiveCapacity - kIcmpHeaderSize) return fail(WSAEMSGSIZE);
    uint8_t* packet = receive_buffer_;
    packet[0] = kIcmpEcho;
    packet[1] = 0;
    write_u16(packet + 2, 0);
    write_u16(packet + 4, request.identifier);
    write_u16(packet + 6, request.sequence);
    if (size > 0) std::memcpy(packet + kIcmpHeaderSize, data, size);
    write_u16(packet + 2, internet_checksum(packet, kIcmpHeaderSize + size));
    for (;;) {
        if (send(fd_, packet, kIcmpHeaderSize + size, 0) >= 0) break;
        if (errno == EINTR) continue;
        return fail(errno == EMSGSIZE ? WSAEMSGSIZE : winsock_code_for(errno));
    }

    // Wait for our reply or an error about our request until the deadline.
    for (;;) {
        pollfd watch{fd_, POLLIN, 0};
        int ready = poll(&watch, 1, remaining_ms(deadline));
        if (ready < 0 && errno != EINTR) return fail(winsock_code_for(errno));
        if (ready > 0 && (watch.revents & POLLIN)) {
            const uint8_t* icmp = nullptr;
            size_t icmp_size = 0;
            if (receive_our_reply(fd_, kind_, receive_buffer_, request, &icmp, &icmp_size)) {
                reply->address = destination;
                reply->data_size = icmp_size - kIcmpHeaderSize;
                reply->data = reply_buffer;
                size_t kept = reply->data_size < reply_buffer_size ? reply->data_size : reply_buffer_size;
                if (kept > 0) std::memcpy(reply_buffer, icmp + kIcmpHeaderSize, kept);
                last_error_ = IP_SUCCESS;
                return 1;
            }
        }
        if (ready > 0 && (watch.revents & POLLERR)) {
            long code = drain_error_queue(fd_, request);
            if (code != IP_SUCCESS) return fail(code);
        }
        if (ready == 0 || remaining_ms(deadline) == 0) return fail(IP_REQ_TIMED_OUT);
    }
}

}  // namespace tavrel::platform
