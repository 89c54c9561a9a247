// The tunnel turned into charon's connection: proposal keywords, the IKE
// lifetime split, traffic selectors, the authority's DN, what charon cannot
// carry, the load-conn message itself, and the causes read from charon's log.
#include <gtest/gtest.h>

#include <string>

#include "agent/charon_capabilities.h"
#include "agent/negotiation_report.h"
#include "agent/strongswan_connection.h"
#include "agent/vici_message.h"

namespace {

using namespace tavrel::agent;

// What the charon of the end-to-end tests offers (userspace ESP, OpenSSL).
charon_capabilities userspace_charon() {
    charon_capabilities capabilities;
    capabilities.version = "charon-systemd 5.9.8";
    capabilities.userspace_esp = true;
    // The set names only DES and 3DES, MD5 and SHA1, and MODP 768, 1024 and 2048, in charon's
    // "kind/NAME" form; the refusal cases erase single entries from a copy of it to make charon
    // lack exactly one algorithm.
    for (const char* name : {"encryption/DES_CBC", "encryption/3DES_CBC", "integrity/HMAC_MD5_96",
                             "integrity/HMAC_SHA1_96", "prf/PRF_HMAC_MD5", "prf/PRF_HMAC_SHA1", "dh/MODP_768",
                             "dh/MODP_1024", "dh/MODP_2048"}) {
        capabilities.algorithms.insert(name);
    }
    return capabilities;
}

// The policy id is a braced GUID; the connection test expects it to turn into the name "tavrel-"
// plus the lowercase GUID without braces.
tunnel_description sample_tunnel(tunnel_auth auth = tunnel_auth::pre_shared_key) {
    tunnel_description tunnel;
    tunnel.policy_id = "{0A1B2C3D-0000-1111-2222-333344445555}";
    tunnel.local_endpoint = {10, 98, 0, 2};
    tunnel.remote_endpoint = {10, 98, 0, 1};
    // Selectors are {address, mask, port}: outbound runs from our single address (/32) to the /24
    // behind the gateway, and inbound is that pair swapped.
    tunnel.outbound.source = {{10, 98, 0, 2}, {255, 255, 255, 255}, 0};
    tunnel.outbound.destination = {{10, 99, 0, 0}, {255, 255, 255, 0}, 0};
    tunnel.inbound.source = tunnel.outbound.destination;
    tunnel.inbound.destination = tunnel.outbound.source;
    // The fields are cipher, integrity, DH group and lifetime. Group 2 becomes modp1024 in the
    // proposal, and the 3000 s lifetime is split 2700 + 300 by split_ike_lifetime.
    tunnel.ike = {cipher_3des, integrity_sha1, 2, 3000};
    tunnel.esp = {cipher_3des, integrity_sha1};
    tunnel.pfs = true;
    tunnel.auth = auth;
    if (auth == tunnel_auth::pre_shared_key) {
        // The length 21 is the length of the marker text. The marker is distinctive so that later
        // tests can search serialized messages and descriptions for it.
        tunnel.pre_shared_key.assign("not-in-the-connection", 21);
    } else {
        // The authority comes in the quoted name-string form; authority_dn_text has to strip the
        // quotes before charon can use it as a DN.
        tunnel.ca_name = "C=\"XX\", O=\"Tavrel Test\", CN=\"Tavrel Test CA\"";
    }
    return tunnel;
}

// The cases map group 1 to modp768, 2 to modp1024 and 14 to modp2048, and the IKE text is always
// cipher-hash-group.
TEST(StrongswanProposals, SpeakStrongswansKeywordsForEveryStoredAlgorithm) {
    struct ike_case {
        ike_proposal ike;
        const char* text;
    };
    for (const ike_case& c : {ike_case{{cipher_3des, integrity_sha1, 2, 1}, "3des-sha1-modp1024"},
                              ike_case{{cipher_des, integrity_md5, 1, 1}, "des-md5-modp768"},
                              ike_case{{cipher_3des, integrity_md5, 14, 1}, "3des-md5-modp2048"}}) {
        std::string text;
        ASSERT_TRUE(ike_proposal_text(c.ike, text)) << c.text;
        EXPECT_EQ(text, c.text);
    }
    struct esp_case {
        esp_proposal esp;
        bool pfs;
        uint32_t group;
        const char* text;
    };
    // For ESP the group is appended only when pfs is true, so group 2 without PFS gives
    // "3des-sha1". integrity_none drops the hash part entirely and leaves just "des".
    for (const esp_case& c : {esp_case{{cipher_3des, integrity_sha1}, false, 2, "3des-sha1"},
                              esp_case{{cipher_3des, integrity_sha1}, true, 2, "3des-sha1-modp1024"},
                              esp_case{{cipher_des, integrity_md5}, true, 14, "des-md5-modp2048"},
                              esp_case{{cipher_des, integrity_none}, false, 2, "des"}}) {
        std::string text;
        ASSERT_TRUE(esp_proposal_text(c.esp, c.pfs, c.group, text)) << c.text;
        EXPECT_EQ(text, c.text);
    }
    std::string text;
    // Each refusal breaks one rule: cipher value 2 has no keyword, IKE cannot go without a hash,
    // group 5 has no mapping, and integrity value 3 has no mapping.
    EXPECT_FALSE(ike_proposal_text({2, integrity_sha1, 2, 1}, text)) << "cipher 2 has no keyword";
    EXPECT_FALSE(ike_proposal_text({cipher_3des, integrity_none, 2, 1}, text)) << "IKE needs a hash";
    EXPECT_FALSE(ike_proposal_text({cipher_3des, integrity_sha1, 5, 1}, text)) << "group 5 is not stored";
    EXPECT_FALSE(esp_proposal_text({cipher_3des, 3}, false, 2, text)) << "integrity 3";
}

// The split must be exact, reauth + over == lifetime, with reauth never zero, even for a 1 s
// lifetime. Summing in uint64_t keeps 0xffffffff from wrapping around in 32 bits.
TEST(StrongswanProposals, SplitTheIkeLifetimeSoThatItIsProposedExactly) {
    for (uint32_t lifetime : {1u, 9u, 10u, 3000u, 28800u, 86400u, 0xffffffffu}) {
        uint32_t reauth = 0, over = 0;
        split_ike_lifetime(lifetime, reauth, over);
        EXPECT_EQ(uint64_t(reauth) + over, lifetime) << lifetime;
        EXPECT_GT(reauth, 0u) << lifetime;
    }
    uint32_t reauth = 0, over = 0;
    // A worked example: 3000 s is split as 2700 s to re-authentication plus a 300 s margin, a
    // tenth of the lifetime.
    split_ike_lifetime(3000, reauth, over);
    EXPECT_EQ(reauth, 2700u);
    EXPECT_EQ(over, 300u);
}

TEST(StrongswanSelectors, TakeAddressMaskProtocolAndPort) {
    struct selector_case {
        traffic_selector selector;
        uint32_t protocol;
        const char* text;
    };
    for (const selector_case& c : {
             selector_case{{{10, 98, 0, 2}, {255, 255, 255, 255}, 0}, 0, "10.98.0.2/32"},
             selector_case{{{10, 99, 0, 0}, {255, 255, 255, 0}, 0}, 0, "10.99.0.0/24"},
             selector_case{{{10, 99, 7, 9}, {255, 255, 0, 0}, 0}, 0, "10.99.0.0/16"},
             selector_case{{{0, 0, 0, 0}, {0, 0, 0, 0}, 0}, 0, "0.0.0.0/0"},
             selector_case{{{10, 99, 0, 0}, {255, 255, 255, 0}, 53}, 17, "10.99.0.0/24[17/53]"},
             selector_case{{{10, 99, 0, 0}, {255, 255, 255, 0}, 0}, 6, "10.99.0.0/24[6]"},
         }) {
        std::string text, reason;
        ASSERT_TRUE(traffic_selector_text(c.selector, c.protocol, text, reason)) << c.text << ": " << reason;
        EXPECT_EQ(text, c.text);
    }
    std::string text, reason;
    // A mask whose one-bits are not contiguous has no prefix length, and the reason quotes it.
    // Protocol 256 does not fit the 0–255 protocol range, so it is refused too.
    EXPECT_FALSE(traffic_selector_text({{10, 0, 0, 0}, {255, 0, 255, 0}, 0}, 0, text, reason));
    EXPECT_NE(reason.find("255.0.255.0"), std::string::npos) << reason;
    EXPECT_FALSE(traffic_selector_text({{10, 0, 0, 0}, {255, 0, 0, 0}, 0}, 256, text, reason));
}

// The conversion removes the quotes around values, renames S to ST, and escapes with a backslash
// any quote or comma inside a value, so charon reads each value as one piece.
TEST(StrongswanAuthority, TurnsTheNameStringIntoADistinguishedName) {
    struct dn_case {
        const char* name_string;
        const char* dn;
    };
    for (const dn_case& c : {
             dn_case{"C=\"XX\", O=\"Tavrel Test\", CN=\"Tavrel Test CA\"", "C=XX, O=Tavrel Test, CN=Tavrel Test CA"},
             dn_case{"C=\"XX\", S=\"Some State\", L=\"Town\", OU=\"Lab\", CN=\"CA\", E=\"ca@example.org\"",
                     "C=XX, ST=Some State, L=Town, OU=Lab, CN=CA, E=ca@example.org"},
             dn_case{"O=\"Org \"Quoted\"\", CN=\"Root\"", "O=Org \\\"Quoted\\\", CN=Root"},
             dn_case{"O=\"Smith, Jones\", CN=\"Root\"", "O=Smith\\, Jones, CN=Root"},
         }) {
        std::string dn;
        ASSERT_TRUE(authority_dn_text(c.name_string, dn)) << c.name_string;
        EXPECT_EQ(dn, c.dn);
    }
    // The refusals are an empty string, a value without quotes, an attribute name with no mapping
    // (X), and a quote that never closes.
    for (const char* bad : {"", "CN=Root", "X=\"y\"", "CN=\"unterminated"}) {
        std::string dn;
        EXPECT_FALSE(authority_dn_text(bad, dn)) << bad;
    }
}

// In the PSK case with userspace ESP, the ESP proposal carries modp1024 because the sample tunnel
// has PFS on with group 2.
TEST(StrongswanConnection, BuildsTheConnectionFromTheTunnel) {
    connection_config config;
    std::string reason;
    ASSERT_TRUE(make_connection_config(sample_tunnel(), userspace_charon(), config, reason)) << reason;
    EXPECT_EQ(config.name, "tavrel-0a1b2c3d-0000-1111-2222-333344445555");
    EXPECT_EQ(config.local_address, "10.98.0.2");
    EXPECT_EQ(config.remote_address, "10.98.0.1");
    EXPECT_EQ(config.ike_proposal, "3des-sha1-modp1024");
    EXPECT_EQ(config.esp_proposal, "3des-sha1-modp1024");
    EXPECT_EQ(config.reauth_time + config.over_time, 3000u);
    EXPECT_EQ(config.local_ts, "10.98.0.2/32");
    EXPECT_EQ(config.remote_ts, "10.99.0.0/24");
    EXPECT_FALSE(config.trap) << "userspace ESP raises no acquires";

    // The same capabilities with only userspace_esp cleared, and certificate authentication.
    // config is reused, so every checked field must be rewritten by the second call.
    charon_capabilities kernel = userspace_charon();
    kernel.userspace_esp = false;
    ASSERT_TRUE(make_connection_config(sample_tunnel(tunnel_auth::certificate), kernel, config, reason)) << reason;
    EXPECT_TRUE(config.trap);
    EXPECT_EQ(config.authority_dn, "C=XX, O=Tavrel Test, CN=Tavrel Test CA");
}

TEST(StrongswanConnection, RefusesWhatCharonCannotCarryAndSaysWhy) {
    struct refusal {
        const char* what;
        // A plain function pointer, which the captureless lambdas below convert to. Each case
        // mutates a fresh tunnel and capability set, so no change carries over into the next case.
        void (*change)(tunnel_description&, charon_capabilities&);
        const char* reason_part;
    };
    const refusal cases[] = {
        {"ESP without integrity on userspace ESP",
         [](tunnel_description& t, charon_capabilities&) { t.esp.integrity = integrity_none; },
         "ESP without integrity cannot be installed"},
        {"DES that charon lacks",
         [](tunnel_description& t, charon_capabilities& c) {
             t.esp.encryption = cipher_des;
             c.algorithms.erase("encryption/DES_CBC");
         },
         "DES_CBC"},
        {"a group charon lacks",
         [](tunnel_description& t, charon_capabilities& c) {
             t.ike.dh_group = 14;
             c.algorithms.erase("dh/MODP_2048");
         },
         "MODP_2048"},
        {"a mask that is no prefix",
         [](tunnel_description& t, charon_capabilities&) { t.outbound.destination.mask = {255, 0, 255, 0}; },
         "not a prefix"},
    };
    for (const refusal& c : cases) {
        tunnel_description tunnel = sample_tunnel();
        charon_capabilities capabilities = userspace_charon();
        c.change(tunnel, capabilities);
        connection_config config;
        std::string reason;
        EXPECT_FALSE(make_connection_config(tunnel, capabilities, config, reason)) << c.what;
        EXPECT_NE(reason.find(c.reason_part), std::string::npos) << c.what << ": " << reason;
    }
    // With kernel ESP integrity none is the kernel's to judge.
    tunnel_description tunnel = sample_tunnel();
    tunnel.esp.integrity = integrity_none;
    charon_capabilities kernel = userspace_charon();
    kernel.userspace_esp = false;
    std::string reason;
    // proposal_installable is called directly here, because the refusal for missing integrity
    // depends only on userspace_esp being set.
    EXPECT_TRUE(proposal_installable(kernel, tunnel.ike, tunnel.esp, tunnel.pfs, reason)) << reason;
}

// The load-conn message must not hold the pre-shared key at all; the key travels only in the
// separate load-shared message.
TEST(StrongswanConnection, LoadConnMessageCarriesTheTunnelButNeverTheKey) {
    const tunnel_description tunnel = sample_tunnel();
    connection_config config;
    std::string reason;
    ASSERT_TRUE(make_connection_config(tunnel, userspace_charon(), config, reason)) << reason;
    vici::message_writer writer;
    write_load_conn(config, nullptr, writer);
    ASSERT_TRUE(writer.ok());
    // The search runs over the raw bytes, so it catches the key in any field or section, not only
    // in the fields checked below.
    const std::string raw(writer.bytes().begin(), writer.bytes().end());
    EXPECT_EQ(raw.find("not-in-the-connection"), std::string::npos);

    vici::section message;
    ASSERT_TRUE(vici::parse_message(writer.bytes().data(), writer.bytes().size(), message, reason)) << reason;
    // The connection is a section named after config.name, and its child SA is nested under
    // "children" with that same name.
    const vici::section* conn = message.child(config.name);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->text("version"), "1");
    EXPECT_EQ(conn->text("aggressive"), "no");
    EXPECT_EQ(*conn->list("proposals"), std::vector<std::string>{"3des-sha1-modp1024"});
    // Only the sum is checked here; how the lifetime is split is covered by the split test above.
    EXPECT_EQ(std::stoul(conn->text("reauth_time")) + std::stoul(conn->text("over_time")), 3000u);
    EXPECT_EQ(conn->text("rand_time"), "0") << "a random margin would shorten the proposed lifetime";
    EXPECT_EQ(conn->child("local")->text("auth"), "psk");
    EXPECT_EQ(conn->child("remote")->text("id"), "10.98.0.1");
    const vici::section* child = conn->child("children")->child(config.name);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(*child->list("local_ts"), std::vector<std::string>{"10.98.0.2/32"});
    EXPECT_EQ(*child->list("remote_ts"), std::vector<std::string>{"10.99.0.0/24"});
    EXPECT_EQ(*child->list("esp_proposals"), std::vector<std::string>{"3des-sha1-modp1024"});

    vici::message_writer shared;
    // The secret message carries the key as "data", uses the connection name as its id, and is
    // owned by the local and then the remote address.
    write_load_shared(config, tunnel.pre_shared_key, shared);
    vici::section secret;
    ASSERT_TRUE(vici::parse_message(shared.bytes().data(), shared.bytes().size(), secret, reason));
    EXPECT_EQ(secret.text("data"), "not-in-the-connection");
    EXPECT_EQ(secret.text("id"), config.name);
    EXPECT_EQ(*secret.list("owners"), (std::vector<std::string>{"10.98.0.2", "10.98.0.1"}));
    EXPECT_EQ(describe_connection(config).find("not-in-the-connection"), std::string::npos);
}

// In pubkey mode our certificate goes into local "certs", and only the named CA goes into remote
// "cacerts". The remote side is also pinned with ca_id.
TEST(StrongswanConnection, CertificateConnectionTrustsOnlyTheNamedAuthority) {
    connection_config config;
    std::string reason;
    ASSERT_TRUE(make_connection_config(sample_tunnel(tunnel_auth::certificate), userspace_charon(), config, reason));
    certificate_material material;
    material.authority_pem = "-----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----\n";
    material.own_pem = "-----BEGIN CERTIFICATE-----\nOWN\n-----END CERTIFICATE-----\n";
    // Arbitrary bytes; the test only checks that ca_id renders them as "asn1dn:#" followed by
    // lowercase hex, here "30033101ab".
    material.authority_subject = {0x30, 0x03, 0x31, 0x01, 0xab};
    vici::message_writer writer;
    write_load_conn(config, &material, writer);
    vici::section message;
    ASSERT_TRUE(vici::parse_message(writer.bytes().data(), writer.bytes().size(), message, reason));
    const vici::section* conn = message.child(config.name);
    EXPECT_EQ(conn->child("local")->text("auth"), "pubkey");
    EXPECT_EQ(*conn->child("local")->list("certs"), std::vector<std::string>{material.own_pem});
    const vici::section* remote = conn->child("remote");
    EXPECT_EQ(remote->text("auth"), "pubkey");
    EXPECT_EQ(*remote->list("cacerts"), std::vector<std::string>{material.authority_pem});
    EXPECT_EQ(remote->text("ca_id"), "asn1dn:#30033101ab");
}

// Each charon log line is classified on its own. main_mode_done decides whether NO_PROPOSAL_CHOSEN
// blames the IKE or the ESP proposals. Progress lines such as initiating or a single retransmit
// give no cause.
TEST(NegotiationReport, NamesTheCauseOfAFailedNegotiation) {
    struct cause_case {
        const char* charon_line;
        bool main_mode_done;
        const char* cause_part;  // nullptr: no failure
    };
    const cause_case cases[] = {
        {"received NO_PROPOSAL_CHOSEN error notify", false, "none of our main mode (IKE) proposals"},
        {"received NO_PROPOSAL_CHOSEN error notify", true, "none of our quick mode (ESP) proposals"},
        {"invalid HASH_V1 payload length, decryption failed?", false, "pre-shared keys differ"},
        {"could not decrypt payloads", false, "pre-shared keys differ"},
        {"received AUTHENTICATION_FAILED error notify", false, "refused our authentication"},
        {"received INVALID_ID_INFORMATION error notify", true, "traffic selectors"},
        {"no trusted RSA public key found for 'C=XX, CN=gw'", false, "not trusted"},
        {"giving up after 5 retransmits", false, "no answer"},
        {"initiating Main Mode IKE_SA tavrel-x[1] to 10.98.0.1", false, nullptr},
        {"sending retransmit 1 of request message ID 0, seq 3", false, nullptr},
    };
    for (const cause_case& c : cases) {
        const std::optional<std::string> cause = negotiation_failure_cause(c.charon_line, c.main_mode_done);
        if (!c.cause_part) {
            EXPECT_FALSE(cause) << c.charon_line;
            continue;
        }
        ASSERT_TRUE(cause) << c.charon_line;
        EXPECT_NE(cause->find(c.cause_part), std::string::npos) << c.charon_line << ": " << *cause;
    }
}

}  // namespace
