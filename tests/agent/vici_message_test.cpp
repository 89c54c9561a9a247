// charon's control protocol: the message encoding against the protocol's own
// example, malformed input refused, and the client against a scripted server
// on a real unix socket (events before the response, unknown commands,
// a server that hangs up or sends garbage).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/vici_client.h"
#include "agent/vici_message.h"

namespace {

using namespace tavrel::agent::vici;

// Copies the writer's bytes into a vector so EXPECT_EQ can compare them with a literal.
std::vector<uint8_t> bytes_of(const message_writer& writer) {
    return std::vector<uint8_t>(writer.bytes().begin(), writer.bytes().end());
}

// In the expected bytes 1 opens a section, 2 ends it, 3 is a key and value, 4 opens a list, 5 is
// an item and 6 ends the list; names carry one length byte, values and items two, high byte first.
TEST(ViciMessage, EncodesTheProtocolsExampleByteForByte) {
    message_writer writer;
    writer.add("key1", "value1")
        .begin_section("section1")
        .begin_section("sub-section")
        .add("key2", "value2")
        .end_section()
        .add_list("list1", {"item1", "item2"})
        .end_section();
    // Traced: 3, then 4 and "key1", then 0, 6 and "value1", which is a key of length 4 and a value
    // of length 0x0006.
    const std::vector<uint8_t> expected = {
        3, 4, 'k', 'e', 'y', '1', 0, 6, 'v', 'a', 'l', 'u', 'e', '1',
        1, 8, 's', 'e', 'c', 't', 'i', 'o', 'n', '1',
        1, 11, 's', 'u', 'b', '-', 's', 'e', 'c', 't', 'i', 'o', 'n',
        3, 4, 'k', 'e', 'y', '2', 0, 6, 'v', 'a', 'l', 'u', 'e', '2',
        2,
        4, 5, 'l', 'i', 's', 't', '1',
        5, 0, 5, 'i', 't', 'e', 'm', '1',
        5, 0, 5, 'i', 't', 'e', 'm', '2',
        6,
        2,
    };
    ASSERT_TRUE(writer.ok());
    EXPECT_EQ(bytes_of(writer), expected);

    // The same bytes are parsed back to check the reader: a missing child comes back as nullptr
    // and missing text as an empty string.
    section parsed;
    std::string error;
    ASSERT_TRUE(parse_message(expected.data(), expected.size(), parsed, error)) << error;
    EXPECT_EQ(parsed.text("key1"), "value1");
    const section* outer = parsed.child("section1");
    ASSERT_NE(outer, nullptr);
    ASSERT_NE(outer->child("sub-section"), nullptr);
    EXPECT_EQ(outer->child("sub-section")->text("key2"), "value2");
    ASSERT_NE(outer->list("list1"), nullptr);
    EXPECT_EQ(*outer->list("list1"), (std::vector<std::string>{"item1", "item2"}));
    EXPECT_EQ(parsed.child("missing"), nullptr);
    EXPECT_EQ(parsed.text("missing"), "");
}

TEST(ViciMessage, CarriesBinaryValuesAndKeepsTheOrderOfSections) {
    // The embedded NUL and 0xff show that value lengths are counted, not terminated.
    const std::string binary("a\0b\xff", 4);
    // A value of exactly max_value_length must still be accepted.
    const std::string longest(max_value_length, 'x');
    message_writer writer;
    writer.add("binary", binary).add("long", longest);
    // Three empty sections; parsed.sections must keep the order they were written in.
    for (const char* name : {"first", "second", "third"}) writer.begin_section(name).end_section();
    ASSERT_TRUE(writer.ok());
    section parsed;
    std::string error;
    ASSERT_TRUE(parse_message(writer.bytes().data(), writer.bytes().size(), parsed, error)) << error;
    EXPECT_EQ(parsed.text("binary"), binary);
    EXPECT_EQ(parsed.text("long"), longest);
    ASSERT_EQ(parsed.sections.size(), 3u);
    EXPECT_EQ(parsed.sections[0].first, "first");
    EXPECT_EQ(parsed.sections[2].first, "third");
}

// Each case runs on a fresh writer and only ok() is checked at the end, so a refusal must stay
// recorded through any calls that follow it.
TEST(ViciMessage, WriterRefusesWhatCannotBeEncoded) {
    struct refused {
        const char* what;
        std::function<void(message_writer&)> write;
    };
    // 256 and 65536 are each one past what a one-byte name length and a two-byte value length can
    // hold.
    const refused cases[] = {
        {"a name over 255 bytes", [](message_writer& w) { w.add(std::string(256, 'n'), "v"); }},
        {"a value over 65535 bytes", [](message_writer& w) { w.add("k", std::string(65536, 'v')); }},
        {"a section left open", [](message_writer& w) { w.begin_section("s"); }},
        {"a list left open", [](message_writer& w) { w.begin_list("l").add_item("i"); }},
        {"a section end without a section", [](message_writer& w) { w.end_section(); }},
        {"an item outside a list", [](message_writer& w) { w.add_item("i"); }},
        {"a value inside a list", [](message_writer& w) { w.begin_list("l").add("k", "v").end_list(); }},
        {"a section inside a list", [](message_writer& w) { w.begin_list("l").begin_section("s").end_section().end_list(); }},
        {"sections nested too deeply",
         [](message_writer& w) {
             // max_section_depth + 1 nested sections is one level too many; closing all of them
             // leaves depth as the only fault.
             for (size_t i = 0; i <= max_section_depth; ++i) w.begin_section("s");
             for (size_t i = 0; i <= max_section_depth; ++i) w.end_section();
         }},
    };
    for (const refused& c : cases) {
        message_writer writer;
        c.write(writer);
        EXPECT_FALSE(writer.ok()) << c.what;
    }
}

TEST(ViciMessage, ParserRefusesMalformedMessages) {
    struct malformed {
        const char* what;
        std::vector<uint8_t> data;
    };
    // For example {3, 9, 'k'} is a key that claims nine name bytes where one follows, and {3, 1,
    // 'k', 0} has only one of its two value-length bytes.
    const malformed cases[] = {
        {"a name longer than the message", {3, 9, 'k'}},
        {"a value longer than the message", {3, 1, 'k', 0, 9, 'v'}},
        {"a value without its length", {3, 1, 'k', 0}},
        {"a section end at the top", {2}},
        {"a section never closed", {1, 1, 's'}},
        {"a list never closed", {4, 1, 'l', 5, 0, 1, 'i'}},
        {"an item outside a list", {5, 0, 1, 'i'}},
        {"a list inside a list", {4, 1, 'l', 4, 1, 'm', 6, 6}},
        {"a value inside a list", {4, 1, 'l', 3, 1, 'k', 0, 1, 'v', 6}},
        {"a section inside a list", {4, 1, 'l', 1, 1, 's', 2, 6}},
        {"an unknown element type", {9}},
        {"a list end without a list", {6}},
    };
    for (const malformed& c : cases) {
        section parsed;
        std::string error;
        EXPECT_FALSE(parse_message(c.data.data(), c.data.size(), parsed, error)) << c.what;
        // A refusal must also come with a reason.
        EXPECT_FALSE(error.empty()) << c.what;
    }
    std::vector<uint8_t> deep;
    // Each {1, 1, 's'} opens a section named "s"; one level more than max_section_depth is opened,
    // then all are closed.
    for (size_t i = 0; i <= max_section_depth; ++i) deep.insert(deep.end(), {1, 1, 's'});
    for (size_t i = 0; i <= max_section_depth; ++i) deep.push_back(2);
    section parsed;
    std::string error;
    EXPECT_FALSE(parse_message(deep.data(), deep.size(), parsed, error)) << "too deep";
}

// A server on a unix socket in a folder of the test's own that answers each
// packet the client sends with the bytes script() returns.
class scripted_server {
public:
    using script = std::function<std::vector<std::vector<uint8_t>>(uint8_t type, const std::string& name)>;

    explicit scripted_server(script answer) : answer_(std::move(answer)) {
        // mkdtemp fills in the XXXXXX inside pattern's own buffer, so pattern then holds the
        // created folder's name.
        std::string pattern = std::filesystem::temp_directory_path().string() + "/tavrel-vici.XXXXXX";
        folder_ = mkdtemp(pattern.data()) ? pattern : "";
        path_ = folder_ + "/charon.vici";
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // snprintf cuts the path to fit sun_path and always ends it with a NUL.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        // bind creates the socket file at path_; a backlog of 1 is enough for the single client
        // serve accepts.
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 1);
        // The thread starts after listen, so a client that connects right after construction is
        // queued rather than refused.
        thread_ = std::thread([this] { serve(); });
    }
    ~scripted_server() {
        // Shutting down the listener lets a serve still blocked in accept4 return, so join can
        // finish.
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        thread_.join();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    const std::string& path() const { return path_; }

    // A packet as charon frames it: length, type, name, message bytes.
    static std::vector<uint8_t> packet(uint8_t type, const std::string& name, const std::vector<uint8_t>& message,
                                       bool named) {
        // The body is the type, then, when named is set, a one-byte length and the name, then the
        // message bytes.
        std::vector<uint8_t> body{type};
        if (named) {
            body.push_back(static_cast<uint8_t>(name.size()));
            body.insert(body.end(), name.begin(), name.end());
        }
        body.insert(body.end(), message.begin(), message.end());
        std::vector<uint8_t> framed;
        framed.reserve(4 + body.size());
        // Prefixes the body's length as four bytes, high byte first, not counting the prefix
        // itself: a 10-byte body gives 0, 0, 0, 10.
        for (int shift = 24; shift >= 0; shift -= 8) framed.push_back(static_cast<uint8_t>(body.size() >> shift));
        for (uint8_t b : body) framed.push_back(b);
        return framed;
    }

private:
    void serve() {
        // Only one client is served; serve returns at once if accept4 fails.
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        for (;;) {
            uint8_t header[4];
            // MSG_WAITALL waits for the full count, so a short read means the client closed or the
            // socket failed, and the loop ends.
            if (recv(client, header, 4, MSG_WAITALL) != 4) break;
            const size_t length = size_t(header[0]) << 24 | size_t(header[1]) << 16 | size_t(header[2]) << 8 | header[3];
            std::vector<uint8_t> body(length);
            if (recv(client, body.data(), length, MSG_WAITALL) != static_cast<ssize_t>(length)) break;
            // Reads body[0] as the type and body[1] as the length of the name that follows, the
            // layout packet() builds with named set.
            const std::string name(reinterpret_cast<const char*>(body.data() + 2), body[1]);
            bool hang_up = false;
            // Replies are sent in order; an empty one marks a hang-up, which takes effect only
            // after the remaining replies are sent.
            for (const std::vector<uint8_t>& reply : answer_(body[0], name)) {
                if (reply.empty()) hang_up = true;
                else send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            if (hang_up) break;
        }
        close(client);
    }

    script answer_;
    std::string folder_, path_;
    int listener_ = -1;
    std::thread thread_;
};

// A response of "success" = "yes", which succeeded() takes as success.
std::vector<uint8_t> success_message() {
    message_writer writer;
    writer.add("success", "yes");
    return bytes_of(writer);
}

TEST(ViciClient, HandsEventsThatComeFirstToTheHandlerThenReturnsTheResponse) {
    scripted_server server([](uint8_t type, const std::string& name) -> std::vector<std::vector<uint8_t>> {
        // A type-3 request gets a type-5 answer, which the inline comment calls the confirmation;
        // any other request gets two type-7 packets named list-sa and then a type-1 packet with
        // the success message.
        if (type == 3) return {scripted_server::packet(5, "", {}, false)};  // event confirmed
        message_writer event;
        event.begin_section("tunnel").add("state", "ESTABLISHED").end_section();
        return {scripted_server::packet(7, "list-sa", bytes_of(event), true),
                scripted_server::packet(7, "list-sa", bytes_of(event), true),
                scripted_server::packet(1, "", success_message(), false)};
    });
    connection client;
    std::string error;
    ASSERT_TRUE(client.open(server.path(), error)) << error;
    ASSERT_TRUE(client.register_event("list-sa", error)) << error;
    int events = 0;
    section response;
    ASSERT_TRUE(client.request("list-sas", nullptr, response, error,
                               [&](const std::string& name, const section& message) {
                                   EXPECT_EQ(name, "list-sa");
                                   ASSERT_NE(message.child("tunnel"), nullptr);
                                   EXPECT_EQ(message.child("tunnel")->text("state"), "ESTABLISHED");
                                   ++events;
                               }))
        << error;
    // The handler ran once for each of the two event packets, both before request returned.
    EXPECT_EQ(events, 2);
    EXPECT_TRUE(succeeded(response, error));
}

TEST(ViciClient, ReportsWhatTheServerCannotDoOrDoesWrong) {
    struct scripted_failure {
        const char* what;
        std::vector<std::vector<uint8_t>> replies;  // an empty reply hangs up
        const char* error_part;
    };
    // {{}} hangs up at once; {} sends nothing, so the 200 ms timeout fires; the oversized header
    // declares 0x7f000000 bytes, which is 2130706432, followed by a single byte.
    const scripted_failure cases[] = {
        {"an unknown command", {scripted_server::packet(2, "", {}, false)}, "does not know"},
        {"a hang-up", {{}}, "closed"},
        {"an oversized packet", {{0x7f, 0, 0, 0, 1}}, "bytes"},
        {"a malformed message", {scripted_server::packet(1, "", {3, 9, 'k'}, false)}, "malformed"},
        {"no answer in time", {}, "in time"},
    };
    for (const scripted_failure& c : cases) {
        // Each case gets its own server, and the lambda captures c by reference; the server is
        // destroyed at the end of the iteration, which joins its thread.
        scripted_server server([&](uint8_t, const std::string&) { return c.replies; });
        connection client;
        std::string error;
        ASSERT_TRUE(client.open(server.path(), error)) << error;
        section response;
        EXPECT_FALSE(client.request("version", nullptr, response, error, {}, /*timeout_ms=*/200)) << c.what;
        EXPECT_NE(error.find(c.error_part), std::string::npos) << c.what << ": " << error;
        // Closing the client lets serve's blocking recv return; the destructor only shuts the
        // listener down, so join would otherwise keep waiting.
        client.close();
    }
}

TEST(ViciClient, ReadsAFailureAndItsReasonFromTheResponse) {
    section response;
    // errmsg becomes the error text; without errmsg the error must still be set.
    response.values = {{"success", "no"}, {"errmsg", "no such connection"}};
    std::string error;
    EXPECT_FALSE(succeeded(response, error));
    EXPECT_EQ(error, "no such connection");
    response.values = {{"success", "no"}};
    EXPECT_FALSE(succeeded(response, error));
    EXPECT_FALSE(error.empty());
}

TEST(ViciClient, RefusesAMissingSocketAndAnOverlongPath) {
    connection client;
    std::string error;
    EXPECT_FALSE(client.open("/nonexistent/charon.vici", error));
    // A slash and 200 characters is longer than sun_path can hold, so open must refuse.
    EXPECT_FALSE(client.open("/" + std::string(200, 'x'), error));
    EXPECT_FALSE(client.is_open());
}

}  // namespace
