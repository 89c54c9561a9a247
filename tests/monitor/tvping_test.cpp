// tvping on real sockets: host A pings across router R to host B (R-B link
// at MTU 1400), each in a network namespace of the test's own.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "echo_responder.h"
#include "monitor/tvping.h"
#include "platform/icmp.h"
#include "support/network_namespaces.h"

namespace {

using tavrel::monitor::tvping;
using tavrel::testing::routed_path;

// --- codes and texts -------------------------------------------------------

struct text_case {
    int32_t code;
    const char* text;
};

TEST(TvpingErrorText, FixedTextsAndTheUnknownCodeFormat) {
    const text_case cases[] = {
        {6, "Specified event object handle is invalid"},
        {26, "Failed to resolve host"},
        {33, "Unable to locate ICMP.DLL!"},
        {35, "Unable to open ping service."},
        {10040, "Message too long"},
        {10065, "No route to host"},
        {11003, "This is a nonrecoverable error"},  // read by number alone
        {11004, "Valid name, no data record of requested type"},
        {11009, "Unknow Error Code 11009"},
        {11010, "Unknow Error Code 11010"},
        {0, "Unknow Error Code 0"},
        {-1, "Unknow Error Code -1"},
        {2147483647, "Unknow Error Code 2147483647"},
    };
    tvping ping;
    for (const text_case& c : cases) {
        ping.lastError = c.code;
        EXPECT_STREQ(ping.errorText(), c.text) << "code " << c.code;
    }
}

TEST(TvpingErrorText, UnknownCodeTextLivesInTheObjectUntilTheNextCall) {
    tvping ping;
    ping.lastError = 11010;
    const char* first = ping.errorText();
    EXPECT_EQ(first, ping.textBuffer.data());
    ping.lastError = 12345;
    ping.errorText();
    EXPECT_STREQ(first, "Unknow Error Code 12345");
}

TEST(Tvping, DefaultsAndServicePresent) {
    tvping ping;
    EXPECT_TRUE(ping.loaded);
    EXPECT_EQ(ping.timeoutMs, 5000u);
    EXPECT_EQ(ping.ttl, 255);
    EXPECT_EQ(ping.tos, 0);
    EXPECT_EQ(ping.dontFragment, 0);
    EXPECT_EQ(ping.dataSize, 32u);
    EXPECT_EQ(ping.lastError, 0);
}

TEST(Tvping, WithoutTheServiceEveryEchoFailsWith33) {
    tvping ping;
    ping.loaded = false;
    EXPECT_EQ(ping.echo("127.0.0.1"), -1);
    EXPECT_EQ(ping.lastError, 33);
    EXPECT_STREQ(ping.errorText(), "Unable to locate ICMP.DLL!");
}

TEST(Tvping, PayloadsNoIpv4EchoCanCarryAreRefusedNotTruncated) {
    // The size is judged once a socket is open; without one the answer is 35.
    if (!tavrel::testing::running_as_root()) GTEST_SKIP() << "needs root (raw sockets)";
    tvping ping;
    ping.dataSize = 65536 + 32;  // would read as 32 if cut to 16 bits
    EXPECT_EQ(ping.echo("127.0.0.1"), -1);
    EXPECT_EQ(ping.lastError, 10040);
}

// --- error queue messages ----------------------------------------------------

// A control message as the kernel queues it for "fragmentation needed" about
// request: one IP_RECVERR entry (the error and the router's address), with
// room for an entry of another kind in front.
struct queued_error {
    std::vector<uint8_t> control;
    std::vector<uint8_t> quoted;
};

queued_error fragmentation_needed(const tavrel::platform::icmp_request_identity& request, bool other_entry_first) {
    queued_error message;
    auto append_entry = [&message](int level, int type, const void* data, size_t size) {
        cmsghdr header{};
        header.cmsg_len = CMSG_LEN(size);
        header.cmsg_level = level;
        header.cmsg_type = type;
        const size_t at = message.control.size();
        message.control.resize(at + CMSG_SPACE(size));
        std::memcpy(message.control.data() + at, &header, sizeof header);
        std::memcpy(message.control.data() + at + CMSG_LEN(0), data, size);
    };
    if (other_entry_first) {
        const int ttl = 64;
        append_entry(SOL_IP, IP_TTL, &ttl, sizeof ttl);
    }
    struct {
        sock_extended_err error;
        sockaddr_in offender;
    } entry{};
    entry.error.ee_errno = EMSGSIZE;
    entry.error.ee_origin = SO_EE_ORIGIN_ICMP;
    entry.error.ee_type = 3;
    entry.error.ee_code = 4;
    entry.error.ee_info = 1400;
    entry.offender.sin_family = AF_INET;
    append_entry(SOL_IP, IP_RECVERR, &entry, sizeof entry);
    // The echo request it is about: type 8, code 0, checksum, identifier, sequence.
    message.quoted = {8, 0, 0, 0, static_cast<uint8_t>(request.identifier >> 8), static_cast<uint8_t>(request.identifier),
                      static_cast<uint8_t>(request.sequence >> 8), static_cast<uint8_t>(request.sequence)};
    return message;
}

void set_entry_length(queued_error& message, size_t entry_offset, size_t length) {
    cmsghdr header{};
    std::memcpy(&header, message.control.data() + entry_offset, sizeof header);
    header.cmsg_len = length;
    std::memcpy(message.control.data() + entry_offset, &header, sizeof header);
}

// Raw sockets queue errors that other hosts' ICMP messages raise; only entries
// lying wholly inside the control data may be read. In the damaged cases the
// intact error still follows in memory, so reading past the data would find it.
TEST(IcmpErrorQueue, OnlyEntriesWhollyInsideTheControlDataAreRead) {
    using namespace tavrel::platform;
    const icmp_request_identity request{0x0202c80a, 0x1234, 7};
    const size_t second_entry = CMSG_SPACE(sizeof(int));
    struct damage_case {
        const char* name;
        bool other_entry_first;
        size_t cut_to;        // control bytes handed over; 0 for all of them
        size_t entry_length;  // written into the IP_RECVERR entry; 0 keeps it
        long expected;
    };
    const damage_case cases[] = {
        {"intact", false, 0, 0, IP_PACKET_TOO_BIG},
        {"intact, after another entry", true, 0, 0, IP_PACKET_TOO_BIG},
        {"cut to the entry's header", false, sizeof(cmsghdr), 0, IP_SUCCESS},
        {"cut inside the error", false, sizeof(cmsghdr) + 4, 0, IP_SUCCESS},
        {"cut inside the second entry", true, second_entry + sizeof(cmsghdr) + 4, 0, IP_SUCCESS},
        {"length beyond the data", false, 0, 4096, IP_SUCCESS},
        {"length beyond any buffer", false, 0, static_cast<size_t>(-8), IP_SUCCESS},
        {"length shorter than the error", false, 0, CMSG_LEN(4), IP_SUCCESS},
        {"length shorter than a header", false, 0, 4, IP_SUCCESS},
    };
    for (const damage_case& c : cases) {
        queued_error message = fragmentation_needed(request, c.other_entry_first);
        if (c.entry_length != 0) set_entry_length(message, c.other_entry_first ? second_entry : 0, c.entry_length);
        const size_t size = c.cut_to != 0 ? c.cut_to : message.control.size();
        EXPECT_EQ(parse_error_queue_message(message.control.data(), size, request.destination, message.quoted.data(),
                                            message.quoted.size(), request),
                  c.expected)
            << c.name;
    }
}

// --- real paths --------------------------------------------------------------

enum class socket_kind { raw, ping };

std::string kind_name(const testing::TestParamInfo<socket_kind>& info) {
    return info.param == socket_kind::raw ? "RawSocket" : "PingSocket";
}

// Makes echoes from A use the given socket kind: a ping socket where the
// group range admits the user, else a raw socket.
void useSocketKind(routed_path& path, socket_kind wanted) {
    if (wanted == socket_kind::ping) {
        ASSERT_TRUE(path.a().set_sysctl("net.ipv4.ping_group_range", "0 2147483647"));
    }
    tavrel::platform::icmp_socket_kind kind = tavrel::platform::icmp_socket_kind::none;
    path.a().run([&] { kind = tavrel::platform::icmp_handle().kind(); });
    ASSERT_EQ(kind, wanted == socket_kind::ping ? tavrel::platform::icmp_socket_kind::ping_socket
                                                : tavrel::platform::icmp_socket_kind::raw_socket);
}

// Host A of a routed path, using the given socket kind for its echoes. R
// drops 10.200.3.0/24 silently and refuses 10.200.4.0/24.
class TvpingPath : public testing::TestWithParam<socket_kind> {
protected:
    void SetUp() override {
        if (!tavrel::testing::running_as_root()) GTEST_SKIP() << "needs root (network namespaces, raw sockets)";
        path_ = std::make_unique<routed_path>();
        ASSERT_TRUE(path_->ok()) << path_->error();
        ASSERT_EQ(path_->r().exec({"ip", "route", "add", "blackhole", "10.200.3.0/24"}), 0);
        ASSERT_EQ(path_->r().exec({"ip", "route", "add", "unreachable", "10.200.4.0/24"}), 0);
        useSocketKind(*path_, GetParam());
    }

    std::unique_ptr<routed_path> path_;
};

struct echo_case {
    const char* name;
    char from;  // 'A' or 'R'
    const char* host;
    uint32_t size;
    bool dontFragment;
    uint8_t ttl;
    uint32_t timeoutMs;
    int32_t result;
    int32_t lastError;  // checked when result is -1
};

TEST_P(TvpingPath, OutcomesMapOntoTheCodesTheCallersBranchOn) {
    const echo_case cases[] = {
        {"reply", 'A', routed_path::kHostB, 32, false, 255, 2000, 0, 0},
        {"empty payload", 'A', routed_path::kHostB, 0, true, 255, 2000, 0, 0},
        {"largest that passes the 1400 link", 'A', routed_path::kHostB, 1372, true, 255, 2000, 0, 0},
        {"one byte too big for the 1400 link", 'A', routed_path::kHostB, 1373, true, 255, 2000, -1, 11009},
        {"too big again: same answer, not the cached MTU", 'A', routed_path::kHostB, 1373, true, 255, 2000, -1,
         11009},
        {"too big for A's own link", 'A', routed_path::kHostB, 1473, true, 255, 2000, -1, 10040},
        {"fragments allowed", 'A', routed_path::kHostB, 1473, false, 255, 2000, 0, 0},
        {"name from the hosts file", 'A', "localhost", 32, true, 255, 2000, 0, 0},
        {"silent address", 'A', "10.200.2.99", 32, true, 255, 300, -1, 11010},
        {"router drops", 'A', "10.200.3.1", 32, true, 255, 300, -1, 11010},
        {"router refuses", 'A', "10.200.4.1", 32, true, 255, 2000, -1, 10065},
        {"time-to-live runs out at the router", 'A', routed_path::kHostB, 32, true, 1, 2000, -1, 10065},
        {"no route at all", 'R', "10.99.0.1", 32, true, 255, 2000, -1, 10051},
        {"name that does not resolve", 'R', "no-such-host.invalid", 32, true, 255, 2000, -1, 26},
        {"empty host", 'R', "", 32, true, 255, 2000, -1, 26},
    };
    for (const echo_case& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t result = 99;
        int32_t lastError = 0;
        std::string text;
        auto& where = c.from == 'A' ? path_->a() : path_->r();
        ASSERT_TRUE(where.run([&] {
            tvping ping;
            ping.dataSize = c.size;
            ping.dontFragment = c.dontFragment ? 1 : 0;
            ping.ttl = c.ttl;
            ping.timeoutMs = c.timeoutMs;
            result = ping.echo(c.host);
            lastError = ping.lastError;
            text = ping.errorText();
        }));
        EXPECT_EQ(result, c.result);
        if (c.result != 0) {
            EXPECT_EQ(lastError, c.lastError) << text;
            tvping reader;
            reader.lastError = c.lastError;
            EXPECT_EQ(text, reader.errorText());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BothSocketKinds, TvpingPath, testing::Values(socket_kind::raw, socket_kind::ping),
                         kind_name);

// --- a peer that answers badly, beside another pinger -------------------------

constexpr uint16_t kOtherPingerId = 4242;
constexpr uint32_t kSmallPayload = 7;  // iputils puts no time stamp in fewer than 8 bytes

struct peer_case {
    const char* name;
    tavrel::testing::echo_answer answer;
    int32_t result;
    int32_t lastError;
};

class TvpingFaultyPeer : public testing::TestWithParam<socket_kind> {
protected:
    void SetUp() override {
        if (!tavrel::testing::running_as_root()) GTEST_SKIP() << "needs root (network namespaces, raw sockets)";
        path_ = std::make_unique<routed_path>();
        ASSERT_TRUE(path_->ok()) << path_->error();
        useSocketKind(*path_, GetParam());
    }

    std::unique_ptr<routed_path> path_;
};

// Another process on A pings B all the time with replies that look exactly
// like ours (7 bytes of 0x45), so only identifier and sequence tell them
// apart. B answers our request 100 ms late, so several of those replies
// arrive while we wait.
TEST_P(TvpingFaultyPeer, OnlyOurOwnIntactReplyCounts) {
    using tavrel::testing::echo_answer;
    const peer_case cases[] = {
        {"intact reply", echo_answer::faithful, 0, 0},
        {"reply with altered data", echo_answer::altered_data, -1, tavrel::monitor::kPingReplyDamaged},
        {"reply one byte short", echo_answer::short_data, -1, tavrel::monitor::kPingReplyDamaged},
        {"reply one byte long", echo_answer::long_data, -1, tavrel::monitor::kPingReplyDamaged},
        {"reply under another sequence number", echo_answer::wrong_sequence_only, -1, 11010},
        {"wrong sequence first, then ours", echo_answer::wrong_sequence_first, 0, 0},
        {"our reply, but from another address", echo_answer::other_source_only, -1, 11010},
    };
    for (const peer_case& c : cases) {
        SCOPED_TRACE(c.name);
        tavrel::testing::echo_responder peer(path_->b(), c.answer, kOtherPingerId, 100);
        ASSERT_TRUE(peer.ok());
        tavrel::testing::background_process other(
            path_->a(), {"ping", "-q", "-n", "-e", std::to_string(kOtherPingerId), "-s",
                         std::to_string(kSmallPayload), "-p", "45", "-i", "0.01", routed_path::kHostB});
        ASSERT_TRUE(other.ok());
        for (int i = 0; i < 500 && peer.answered_other_pinger() < 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GE(peer.answered_other_pinger(), 3) << "the other pinger gets no replies";

        int32_t result = 99;
        int32_t lastError = 0;
        const int answeredBefore = peer.answered_other_pinger();
        ASSERT_TRUE(path_->a().run([&] {
            tvping ping;
            ping.dataSize = kSmallPayload;
            ping.timeoutMs = 600;
            result = ping.echo(routed_path::kHostB);
            lastError = ping.lastError;
        }));
        EXPECT_GT(peer.answered_other_pinger(), answeredBefore) << "no foreign replies arrived while we waited";
        EXPECT_EQ(result, c.result);
        if (c.result != 0) {
            EXPECT_EQ(lastError, c.lastError);
        }
    }
}

// Another sender on A keeps drawing "fragmentation needed" from R for the same
// destination while we wait for our (late) reply: the raw socket's error
// queue holds those errors too, and they are not ours.
TEST_P(TvpingFaultyPeer, ErrorsAboutOtherRequestsAreNotOurs) {
    tavrel::testing::echo_responder peer(path_->b(), tavrel::testing::echo_answer::faithful, kOtherPingerId, 150);
    ASSERT_TRUE(peer.ok());
    std::atomic<bool> stop{false};
    std::atomic<int> tooBig{0};
    std::thread other([&] {
        path_->a().run([&] {
            tvping big;
            big.dataSize = 1380;
            big.dontFragment = 1;
            big.timeoutMs = 500;
            while (!stop) {
                if (big.echo(routed_path::kHostB) == -1 && big.lastError == 11009) ++tooBig;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    });
    for (int i = 0; i < 500 && tooBig < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int32_t result = 99;
    int32_t lastError = 0;
    const int tooBigBefore = tooBig;
    path_->a().run([&] {
        tvping ping;
        ping.timeoutMs = 2000;
        result = ping.echo(routed_path::kHostB);
        lastError = ping.lastError;
    });
    const int tooBigDuring = tooBig - tooBigBefore;
    stop = true;
    other.join();
    ASSERT_GE(tooBigBefore, 2) << "the other sender draws no errors";
    EXPECT_GT(tooBigDuring, 0) << "no foreign errors arrived while we waited";
    EXPECT_EQ(result, 0) << lastError;
}

TEST_P(TvpingFaultyPeer, RequestCarriesTheTtlTosAndDontFragmentAsSet) {
    struct options_case {
        uint8_t ttl;
        uint8_t tos;
        bool dontFragment;
    };
    const options_case cases[] = {{255, 0, false}, {64, 0x10, true}, {2, 0xB8, false}};
    tavrel::testing::echo_responder peer(path_->b(), tavrel::testing::echo_answer::faithful, kOtherPingerId, 0);
    ASSERT_TRUE(peer.ok());
    for (const options_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ttl " << int(c.ttl) << " tos " << int(c.tos) << " df " << c.dontFragment);
        int32_t result = 99;
        ASSERT_TRUE(path_->a().run([&] {
            tvping ping;
            ping.ttl = c.ttl;
            ping.tos = c.tos;
            ping.dontFragment = c.dontFragment;
            ping.dataSize = 100;
            ping.timeoutMs = 2000;
            result = ping.echo(routed_path::kHostB);
        }));
        EXPECT_EQ(result, 0);
        tavrel::testing::seen_request seen = peer.last_request();
        EXPECT_EQ(seen.ttl, c.ttl - 1) << "one hop through R";
        EXPECT_EQ(seen.tos, c.tos);
        EXPECT_EQ(seen.dont_fragment, c.dontFragment);
        EXPECT_EQ(seen.data_size, 100u);
    }
}

INSTANTIATE_TEST_SUITE_P(BothSocketKinds, TvpingFaultyPeer, testing::Values(socket_kind::raw, socket_kind::ping),
                         kind_name);

// --- without the privilege ----------------------------------------------------

// Runs `body` in a forked child that entered `where` and became user nobody,
// keeping CAP_NET_RAW or not. The child's exit status comes back (-1 when it
// crashed or hung; the wait is a guard against a hang, not a timing check).
int runAsNobody(const tavrel::testing::network_namespace& where, bool keepNetRaw, int (*body)()) {
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (!where.enter_on_this_thread()) _exit(100);
        if (prctl(PR_SET_KEEPCAPS, keepNetRaw ? 1 : 0) != 0) _exit(101);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(102);
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (keepNetRaw) data[0].effective = data[0].permitted = 1u << CAP_NET_RAW;
        if (syscall(SYS_capset, &header, data) != 0) _exit(103);
        _exit(body());
    }
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 1000 && (done = waitpid(child, &status, WNOHANG)) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Neither a ping socket (the group range of a new namespace admits nobody)
// nor a raw socket (no CAP_NET_RAW): every echo gives 35 at once.
int echoesWithoutPrivilege() {
    int status = 0;
    for (const char* host : {"127.0.0.1", "localhost"}) {
        tvping ping;
        if (ping.echo(host) != -1) status |= 1;
        if (ping.lastError != 35) status |= 2;
        if (std::strcmp(ping.errorText(), "Unable to open ping service.") != 0) status |= 4;
    }
    return status;
}

// CAP_NET_RAW alone (what the installed program gets) is enough.
int echoesWithNetRaw() {
    tvping ping;
    ping.timeoutMs = 2000;
    return ping.echo("127.0.0.1") == 0 ? 0 : 1;
}

TEST(TvpingPrivilege, WithoutItEveryEchoGives35AndWithCapNetRawEchoesWork) {
    if (!tavrel::testing::running_as_root()) GTEST_SKIP() << "needs root (network namespaces, setuid)";
    tavrel::testing::network_namespace alone("P");
    ASSERT_TRUE(alone.ok());
    EXPECT_EQ(runAsNobody(alone, false, echoesWithoutPrivilege), 0)
        << "1: echo succeeded, 2: wrong code, 4: wrong text, 100+: setup failed, -1: crashed or hung";
    EXPECT_EQ(runAsNobody(alone, true, echoesWithNetRaw), 0) << "1: echo failed, 100+: setup failed";
}

}  // namespace
