/*
 * Answers ICMP echo requests from a thread inside a network namespace whose kernel has been told
 * to ignore them. The constructor sets that sysctl, starts serve and blocks until serve reports
 * whether both raw sockets opened. serve answers requests carrying the faithful identifier at
 * once; for any other request it records the IP header fields under the mutex, builds the replies
 * that the answer mode calls for, and queues them with a due time. Each loop pass first sends the
 * replies that are due, then polls for no longer than the nearest due time or 20 ms. The
 * destructor sets stop_, joins the thread and restores the sysctl.
 */
#include "echo_responder.h"

#include <linux/icmp.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace tavrel::testing {

namespace {

// Internet checksum: the one's-complement sum of big-endian 16-bit words, with an odd last byte
// taken as a high byte padded with zero and carries folded back in. For example, the words 0x0800
// and 0x0001 sum to 0x0801, and the result is 0xF7FE.
uint16_t checksum(const uint8_t* data, size_t size) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (size % 2 != 0) sum += static_cast<uint32_t>(data[size - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// The checksum bytes 2 and 3 and the code byte are still zero from the vector's initialisation
// when the sum is taken; the checksum is then written in network order.
std::vector<uint8_t> make_reply(uint16_t identifier, uint16_t sequence, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> packet(8 + data.size());
    packet[0] = 0;  // echo reply
    packet[4] = static_cast<uint8_t>(identifier >> 8);
    packet[5] = static_cast<uint8_t>(identifier);
    packet[6] = static_cast<uint8_t>(sequence >> 8);
    packet[7] = static_cast<uint8_t>(sequence);
    std::copy(data.begin(), data.end(), packet.begin() + 8);
    uint16_t sum = checksum(packet.data(), packet.size());
    packet[2] = static_cast<uint8_t>(sum >> 8);
    packet[3] = static_cast<uint8_t>(sum);
    return packet;
}

// The sendto result is not checked, so a failed send reaches the pinger only as a missing reply.
void send_packet(int fd, const sockaddr_in& to, const std::vector<uint8_t>& packet) {
    sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Sends packet with a forged source address through an IPPROTO_RAW socket
// (the kernel fills in length and header checksum).
void send_forged(int forger, in_addr_t source, const sockaddr_in& to, const std::vector<uint8_t>& packet) {
    // A 20-byte header with no options (0x45 is version 4 with a 5-word header length). TOS, id
    // and fragment fields stay zero. The addresses are copied as they are, already in network byte
    // order.
    std::vector<uint8_t> datagram(20 + packet.size());
    datagram[0] = 0x45;
    datagram[8] = 64;  // time-to-live
    datagram[9] = IPPROTO_ICMP;
    std::memcpy(&datagram[12], &source, 4);
    std::memcpy(&datagram[16], &to.sin_addr.s_addr, 4);
    std::copy(packet.begin(), packet.end(), datagram.begin() + 20);
    send_packet(forger, to, datagram);
}

constexpr const char* kForgedSource = "10.200.2.77";

// A reply held back until its time, while other requests are answered.
struct delayed_reply {
    std::chrono::steady_clock::time_point due;
    sockaddr_in to;
    bool forged;
    std::vector<uint8_t> packet;
};

}  // namespace

// If the sysctl cannot be set, no thread starts and ok_ stays false. ready lives on this stack
// frame, and started.get() blocks until serve has set its value.
echo_responder::echo_responder(const network_namespace& where, echo_answer answer, uint16_t faithful_identifier,
                               int delay_ms)
    : where_(where), answer_(answer), faithful_identifier_(faithful_identifier), delay_ms_(delay_ms) {
    if (!where.set_sysctl("net.ipv4.icmp_echo_ignore_all", "1")) return;
    std::promise<bool> ready;
    std::future<bool> started = ready.get_future();
    thread_ = std::thread([this, &ready] { serve(&ready); });
    ok_ = started.get();
}

// The join comes before the sysctl is restored, so the kernel resumes answering only after the
// thread has stopped; stop_ is checked at least once per poll timeout of at most 20 ms.
echo_responder::~echo_responder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    where_.set_sysctl("net.ipv4.icmp_echo_ignore_all", "0");
}

seen_request echo_responder::last_request() const {
    std::lock_guard<std::mutex> hold(lock_);
    return last_;
}

void echo_responder::serve(std::promise<bool>* ready) {
    int fd = -1;
    // The socket is opened after entering the namespace on this thread, so it belongs to where_.
    if (where_.enter_on_this_thread()) fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd >= 0) {
        icmp_filter filter{};
        // The kernel drops every type whose bit is set; here every bit except ICMP_ECHO is set, so
        // only echo requests are read.
        filter.data = ~(1u << ICMP_ECHO);
        setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    }
    // If fd opened but forger did not, ready reports false and fd is closed before returning.
    int forger = fd >= 0 ? socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW) : -1;
    ready->set_value(fd >= 0 && forger >= 0);
    if (fd < 0 || forger < 0) {
        if (fd >= 0) close(fd);
        return;
    }
    const in_addr_t forged_source = inet_addr(kForgedSource);

    // 65536 bytes holds any IPv4 datagram.
    std::vector<uint8_t> buffer(65536);
    std::vector<delayed_reply> waiting;
    while (!stop_) {
        // Send what is due, then wait for the next request or the next due reply.
        auto now = std::chrono::steady_clock::now();
        int wait_ms = 20;
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (it->due <= now) {
                if (it->forged)
                    send_forged(forger, forged_source, it->to, it->packet);
                else
                    send_packet(fd, it->to, it->packet);
                it = waiting.erase(it);
                continue;
            }
            // Rounding up keeps poll from waking just before a reply is due: 3.2 ms left becomes a
            // wait of 4 ms.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(it->due - now).count();
            if (left < wait_ms) wait_ms = static_cast<int>(left);
            ++it;
        }
        pollfd watch{fd, POLLIN, 0};
        if (poll(&watch, 1, wait_ms) <= 0) continue;
        sockaddr_in from{};
        socklen_t from_size = sizeof from;
        ssize_t got = recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                               &from_size);
        // 28 bytes is a 20-byte IP header plus the 8-byte ICMP header; a raw socket delivers the
        // IP header too.
        if (got < 28) continue;
        const uint8_t* ip = buffer.data();
        // The header length field counts 32-bit words: a first byte of 0x46 gives 24 bytes.
        size_t header = static_cast<size_t>(ip[0] & 0x0F) * 4;
        if (static_cast<size_t>(got) < header + 8) continue;
        const uint8_t* icmp = ip + header;
        if (icmp[0] != ICMP_ECHO) continue;
        uint16_t identifier = static_cast<uint16_t>(icmp[4] << 8 | icmp[5]);
        uint16_t sequence = static_cast<uint16_t>(icmp[6] << 8 | icmp[7]);
        std::vector<uint8_t> data(icmp + 8, static_cast<const uint8_t*>(buffer.data()) + got);

        // The other pinger's requests get an immediate faithful reply, with no delay and no record
        // in last_.
        if (identifier == faithful_identifier_) {
            send_packet(fd, from, make_reply(identifier, sequence, data));
            ++answered_other_;
            continue;
        }
        {
            // The lock is needed because last_request reads last_ from another thread.
            std::lock_guard<std::mutex> hold(lock_);
            last_.ttl = ip[8];
            last_.tos = ip[1];
            last_.dont_fragment = (ip[6] & 0x40) != 0;
            last_.data_size = data.size();
        }
        // Wraps around: sequence 0xFFFF gives 0.
        const uint16_t other_sequence = static_cast<uint16_t>(sequence + 1);
        std::vector<std::vector<uint8_t>> replies;
        switch (answer_) {
        case echo_answer::faithful:
            replies.push_back(make_reply(identifier, sequence, data));
            break;
        case echo_answer::altered_data:
            // Flips the middle byte: with 56 bytes of data, index 28 changes.
            if (!data.empty()) data[data.size() / 2] ^= 0xFF;
            replies.push_back(make_reply(identifier, sequence, data));
            break;
        case echo_answer::short_data:
            if (!data.empty()) data.pop_back();
            replies.push_back(make_reply(identifier, sequence, data));
            break;
        case echo_answer::long_data:
            // Repeats the last byte, or appends 0x45 when the data is empty.
            data.push_back(data.empty() ? 0x45 : data.back());
            replies.push_back(make_reply(identifier, sequence, data));
            break;
        case echo_answer::wrong_sequence_only:
            replies.push_back(make_reply(identifier, other_sequence, data));
            break;
        case echo_answer::wrong_sequence_first:
            replies.push_back(make_reply(identifier, other_sequence, data));
            replies.push_back(make_reply(identifier, sequence, data));
            break;
        case echo_answer::other_source_only:
            replies.push_back(make_reply(identifier, sequence, data));
            break;
        }
        const bool forged = answer_ == echo_answer::other_source_only;
        // All replies to one request share a due time, and the send loop walks the queue in
        // insertion order, so wrong_sequence_first still sends the wrong-sequence reply first.
        const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms_);
        for (auto& packet : replies) waiting.push_back({due, from, forged, std::move(packet)});
    }
    // Replies still waiting when stop_ is set are dropped.
    close(forger);
    close(fd);
}

}  // namespace tavrel::testing
