// IPv4 name resolution: dotted quads as they are, names through the system.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "platform/resolver.h"
#include "support/network_namespaces.h"

namespace {

using namespace tavrel::platform;

// Builds the address in network byte order: 10, 200, 2, 2 packs to 0x0AC80202 in host order, which
// htonl then converts.
ipv4_address octets(unsigned a, unsigned b, unsigned c, unsigned d) {
    return htonl(a << 24 | b << 16 | c << 8 | d);
}

struct quad_case {
    const char* text;
    bool isQuad;
    ipv4_address address;
};

TEST(Resolver, DottedQuadsAreReadAsTheyStand) {
    // Rejected: an octet over 255, three or five parts, spaces at either end, empty text and a
    // name.
    const quad_case cases[] = {
        {"10.200.2.2", true, octets(10, 200, 2, 2)},
        {"0.0.0.0", true, octets(0, 0, 0, 0)},
        {"255.255.255.255", true, octets(255, 255, 255, 255)},
        {"192.0.2.1", true, octets(192, 0, 2, 1)},
        {"256.1.1.1", false, 0},
        {"1.2.3", false, 0},
        {"1.2.3.4.5", false, 0},
        {" 1.2.3.4", false, 0},
        {"1.2.3.4 ", false, 0},
        {"", false, 0},
        {"localhost", false, 0},
    };
    for (const quad_case& c : cases) {
        // Preloaded so that an accepted quad must overwrite it.
        ipv4_address address = 0x01020304;
        EXPECT_EQ(parse_dotted_quad(c.text, &address), c.isQuad) << "'" << c.text << "'";
        if (c.isQuad) {
            EXPECT_EQ(address, c.address) << c.text;
            // Accepted cases are written in canonical form, so formatting the address must give
            // the text back exactly.
            EXPECT_EQ(ipv4_text(address), c.text);
            ipv4_address resolved = 0;
            // For a dotted quad, resolve_ipv4 must give the same address as the parser.
            EXPECT_TRUE(resolve_ipv4(c.text, &resolved));
            EXPECT_EQ(resolved, c.address);
        }
    }
}

TEST(Resolver, NamesFromTheHostsFile) {
    ipv4_address address = 0;
    ASSERT_TRUE(resolve_ipv4("localhost", &address));
    EXPECT_EQ(address, octets(127, 0, 0, 1));
}

// Run where no name server can be reached, so that a lookup fails at once.
TEST(Resolver, UnknownNamesAndEmptyTextFail) {
    if (!tavrel::testing::running_as_root()) GTEST_SKIP() << "needs root (a namespace without name servers)";
    tavrel::testing::network_namespace isolated("N");
    ASSERT_TRUE(isolated.ok());
    ASSERT_TRUE(isolated.run([] {
        for (const char* name : {"no-such-host.invalid", "", "256.1.1.1"}) {
            ipv4_address address = 0x01020304;
            EXPECT_FALSE(resolve_ipv4(name, &address)) << "'" << name << "'";
            // A failed resolution leaves the output untouched.
            EXPECT_EQ(address, 0x01020304u) << "'" << name << "'";
        }
    }));
}

}  // namespace
