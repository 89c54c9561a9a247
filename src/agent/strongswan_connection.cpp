/*
 * Turns a decoded tunnel_description into a connection_config of strongSwan keyword strings. That
 * config is then written as vici load-conn, load-shared and load-key messages, or as
 * swanctl.conf-style text. make_connection_config runs the helpers in a fixed order: name,
 * addresses, proposals, lifetime, selectors, authentication, start. It stops at the first step
 * that cannot be expressed and leaves a reason. The writers and describe_connection only read the
 * finished config, so make_connection_config has to succeed first. Certificate material and keys
 * are handed to the writers separately and are never stored in the config, so describe_connection
 * cannot print them.
 */
#include "agent/strongswan_connection.h"

#include <cctype>
#include <cstring>

#include "agent/charon_capabilities.h"
#include "agent/strongswan_algorithms.h"
#include "agent/vici_message.h"

namespace tavrel::agent {

namespace {

// The policy GUID without its braces, in lower case.
std::string connection_name(const std::string& policy_id) {
    // Example: policy_id "{AB12-CD}" gives "tavrel-ab12-cd". The unsigned char cast keeps tolower
    // defined for bytes above 127.
    std::string name = charon_name_prefix;
    for (char c : policy_id) {
        if (c == '{' || c == '}') continue;
        name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return name;
}

// The prefix length of a contiguous mask, or -1.
int prefix_length(const ipv4_bytes& mask) {
    const uint32_t bits = uint32_t(mask[0]) << 24 | uint32_t(mask[1]) << 16 | uint32_t(mask[2]) << 8 | mask[3];
    const uint32_t inverted = ~bits;
    if ((inverted & (inverted + 1)) != 0) return -1;  // ones must come first, then zeros only
    int length = 0;
    // Counts leading ones; for 0xFFFFFF00 the loop stops after 24 shifts.
    for (uint32_t b = bits; b & 0x80000000u; b <<= 1) ++length;
    return length;
}

// Lower-case hex, two digits per byte with the high nibble first: bytes 0x0A 0xF3 give "0af3", and
// an empty vector gives an empty string.
std::string hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

}  // namespace

// Fails when any of the three numbers has no keyword entry; text is then left unchanged.
bool ike_proposal_text(const ike_proposal& ike, std::string& text) {
    const algorithm_name* cipher = cipher_name(ike.encryption);
    const algorithm_name* hash = integrity_name(ike.hash);
    const algorithm_name* group = dh_group_name(ike.dh_group);
    if (!cipher || !hash || !group) return false;
    text = std::string(cipher->keyword) + "-" + hash->keyword + "-" + group->keyword;
    return true;
}

bool esp_proposal_text(const esp_proposal& esp, bool pfs, uint32_t dh_group, std::string& text) {
    const algorithm_name* cipher = cipher_name(esp.encryption);
    const algorithm_name* integrity = integrity_name(esp.integrity);
    const algorithm_name* group = dh_group_name(dh_group);
    // A missing integrity keyword is accepted only for integrity_none and then leaves the
    // integrity part out. A group keyword is needed only when PFS is on. So with integrity_none
    // and no PFS the text can be just the cipher keyword.
    if (!cipher || (esp.integrity != integrity_none && !integrity) || (pfs && !group)) return false;
    text = cipher->keyword;
    if (integrity) text += std::string("-") + integrity->keyword;
    if (pfs) text += std::string("-") + group->keyword;
    return true;
}

void split_ike_lifetime(uint32_t lifetime, uint32_t& reauth_time, uint32_t& over_time) {
    // Re-authentication starts a tenth of the lifetime before it ends.
    over_time = lifetime / 10;
    // Example: 28800 s gives over_time 2880 and reauth_time 25920. Taking reauth_time as the
    // difference keeps the sum exact for lifetimes that are not multiples of ten: 28805 gives 2880
    // and 25925. Any lifetime under 10 gives over_time 0.
    reauth_time = lifetime - over_time;
}

bool traffic_selector_text(const traffic_selector& selector, uint32_t protocol, std::string& text,
                           std::string& reason) {
    // The mask is checked before the protocol, so a selector failing both reports the mask.
    const int prefix = prefix_length(selector.mask);
    if (prefix < 0) {
        reason = "the filter mask " + ipv4_text(selector.mask) + " is not a prefix, which strongSwan cannot carry";
        return false;
    }
    if (protocol > 255) {
        reason = "the filter protocol " + std::to_string(protocol) + " is not an IP protocol";
        return false;
    }
    ipv4_bytes network = selector.address;
    for (size_t i = 0; i < 4; ++i) network[i] &= selector.mask[i];
    text = ipv4_text(network) + "/" + std::to_string(prefix);
    if (protocol != 0) {
        text += "[" + std::to_string(protocol);
        if (selector.port != 0) text += "/" + std::to_string(selector.port);
        text += "]";
    }
    return true;
}

// Rebuilds label="value" pairs separated by ", " as label=value, mapping the label S to ST:
// C="XX", S="Y" gives "C=XX, ST=Y". It returns false on an unknown label, a value without an
// ending quote, or empty input. On false, dn may hold a partial result.
bool authority_dn_text(const std::string& name_string, std::string& dn) {
    static const struct {
        const char* label;
        const char* attribute;
    } labels[] = {{"C", "C"}, {"S", "ST"}, {"L", "L"}, {"O", "O"}, {"OU", "OU"}, {"CN", "CN"}, {"E", "E"}};
    // A label matches only when =" follows it directly, so "C" never matches the start of "CN=";
    // after is set to the first byte of the value.
    auto attribute_at = [&](size_t at, size_t& after) -> const char* {
        for (const auto& entry : labels) {
            const size_t length = std::strlen(entry.label);
            if (name_string.compare(at, length, entry.label) == 0 &&
                name_string.compare(at + length, 2, "=\"") == 0) {
                after = at + length + 2;
                return entry.attribute;
            }
        }
        return nullptr;
    };
    dn.clear();
    size_t at = 0;
    while (at < name_string.size()) {
        size_t value_start = 0;
        const char* attribute = attribute_at(at, value_start);
        if (!attribute) return false;
        // Values are not escaped: a value ends at the quote that ends the
        // text or is followed by ", " and the next label.
        size_t value_end = std::string::npos;
        // A quote ends the value only if it is the last character, or if ", " and a known label
        // follow it. So O="A"B" keeps the inner quote in the value A"B.
        for (size_t quote = name_string.find('"', value_start); quote != std::string::npos;
             quote = name_string.find('"', quote + 1)) {
            size_t ignored = 0;
            if (quote + 1 == name_string.size() ||
                (name_string.compare(quote + 1, 2, ", ") == 0 && attribute_at(quote + 3, ignored))) {
                value_end = quote;
                break;
            }
        }
        if (value_end == std::string::npos) return false;
        if (!dn.empty()) dn += ", ";
        dn += std::string(attribute) + "=";
        for (size_t i = value_start; i < value_end; ++i) {
            // DN special characters in the value are backslash-escaped, so O="A,B" becomes O=A\,B.
            if (std::strchr(",+\"\\<>;=", name_string[i])) dn += '\\';
            dn += name_string[i];
        }
        at = value_end + 1;
        // Skips the ", " that the value-end search already confirmed is there.
        if (at < name_string.size()) at += 2;  // ", "
    }
    return !dn.empty();
}

bool make_connection_config(const tunnel_description& tunnel, const charon_capabilities& capabilities,
                            connection_config& config, std::string& reason) {
    // Resetting first means a reused config keeps nothing from an earlier tunnel, though a failure
    // part-way leaves the earlier steps filled in.
    config = connection_config{};

    // 1. One name for the connection, its child and its shared key.
    config.name = connection_name(tunnel.policy_id);

    // 2. IKE between the rules' tunnel addresses.
    config.local_address = ipv4_text(tunnel.local_endpoint);
    config.remote_address = ipv4_text(tunnel.remote_endpoint);

    // 3. Main mode from the ISAKMP method, quick mode from the offer; PFS
    //    takes the main mode's group.
    if (!proposal_installable(capabilities, tunnel.ike, tunnel.esp, tunnel.pfs, reason)) return false;
    // proposal_installable runs first, so a refusal there keeps its own reason. This message
    // replaces reason only after that check passed. ESP's PFS group is the IKE group,
    // tunnel.ike.dh_group.
    if (!ike_proposal_text(tunnel.ike, config.ike_proposal) ||
        !esp_proposal_text(tunnel.esp, tunnel.pfs, tunnel.ike.dh_group, config.esp_proposal)) {
        reason = "the proposal has no strongSwan keywords";
        return false;
    }

    // 4. The IKE lifetime exactly as the method gives it.
    split_ike_lifetime(tunnel.ike.lifetime_seconds, config.reauth_time, config.over_time);

    // 5. Traffic selectors from the outbound filter (the inbound one mirrors it).
    if (!traffic_selector_text(tunnel.outbound.source, tunnel.outbound.protocol, config.local_ts, reason) ||
        !traffic_selector_text(tunnel.outbound.destination, tunnel.outbound.protocol, config.remote_ts, reason)) {
        return false;
    }

    // 6. Authentication: the key, or certificates under the rule's authority.
    config.auth = tunnel.auth;
    // When the CA name string does not parse, the raw name string is kept as the DN. In this file
    // authority_dn is read only by describe_connection.
    if (tunnel.auth == tunnel_auth::certificate && !authority_dn_text(tunnel.ca_name, config.authority_dn)) {
        config.authority_dn = tunnel.ca_name;
    }

    // 7. Traps where the kernel raises acquires; userspace ESP never does.
    config.trap = !capabilities.userspace_esp;
    return true;
}

void write_load_conn(const connection_config& config, const certificate_material* certificates,
                     vici::message_writer& message) {
    const bool with_certificates = config.auth == tunnel_auth::certificate && certificates != nullptr;
    // The sections must close in opening order. local and remote each close right after their
    // entries, the child and children close together, and the connection section closes last.
    message.begin_section(config.name)
        .add("version", "1")
        .add("aggressive", "no")
        .add_list("local_addrs", {config.local_address})
        .add_list("remote_addrs", {config.remote_address})
        .add_list("proposals", {config.ike_proposal})
        .add("reauth_time", std::to_string(config.reauth_time))
        .add("over_time", std::to_string(config.over_time))
        .add("rand_time", "0")
        .add("rekey_time", "0")
        .add("keyingtries", "0");  // keep trying while the policy is active

    message.begin_section("local");
    if (with_certificates) {
        // Only our certificate's PEM goes here; its private key is sent on its own by
        // write_load_key.
        message.add("auth", "pubkey").add_list("certs", {certificates->own_pem});
    } else {
        message.add("auth", "psk").add("id", config.local_address);
    }
    message.end_section();

    message.begin_section("remote");
    if (with_certificates) {
        // The peer may present any identity but must chain to this CA. ca_id gives the CA subject
        // as hex of its DER bytes after "asn1dn:#".
        message.add("auth", "pubkey")
            .add("id", "%any")
            .add_list("cacerts", {certificates->authority_pem})
            .add("ca_id", "asn1dn:#" + hex(certificates->authority_subject));
    } else {
        message.add("auth", "psk").add("id", config.remote_address);
    }
    message.end_section();

    message.begin_section("children")
        .begin_section(config.name)
        .add("mode", "tunnel")
        .add_list("local_ts", {config.local_ts})
        .add_list("remote_ts", {config.remote_ts})
        .add_list("esp_proposals", {config.esp_proposal})
        .add("start_action", "none")  // the agent installs or initiates itself
        .add("close_action", config.trap ? "trap" : "start")
        .end_section()
        .end_section();
    message.end_section();
}

void write_load_shared(const connection_config& config, const secret_text& key, vici::message_writer& message) {
    // The shared key's id is the connection name, so it carries the same prefix. owners binds it
    // to both tunnel addresses, and the key bytes go only into this message.
    message.add("id", config.name)
        .add("type", "IKE")
        .add("data", key.reveal())
        .add_list("owners", {config.local_address, config.remote_address});
}

void write_load_key(const platform::secret_text& key_pem, vici::message_writer& message) {
    // The string_view over the buffer's bytes avoids building a std::string temporary of the key
    // at this call.
    message.add("type", "any").add("data", std::string_view(key_pem.c_str(), key_pem.size()));
}

// Mirrors write_load_conn's fields for the log, leaving out aggressive, mode and start_action.
// Certificates appear as placeholders and the CA by its DN; no key appears in either branch.
std::string describe_connection(const connection_config& config) {
    const bool certificates = config.auth == tunnel_auth::certificate;
    std::string text;
    text += "# Loaded into charon through vici by the policy agent; the ";
    text += certificates ? "private key" : "pre-shared key";
    text += " went through vici only.\n";
    text += "connections {\n  " + config.name + " {\n";
    text += "    version = 1\n";
    text += "    local_addrs = " + config.local_address + "\n";
    text += "    remote_addrs = " + config.remote_address + "\n";
    text += "    proposals = " + config.ike_proposal + "\n";
    // The "s" suffix is added only in this text; the vici message carries bare numbers.
    text += "    reauth_time = " + std::to_string(config.reauth_time) + "s\n";
    text += "    over_time = " + std::to_string(config.over_time) + "s\n";
    text += "    rand_time = 0s\n    rekey_time = 0s\n    keyingtries = 0\n";
    if (certificates) {
        text += "    local { auth = pubkey  certs = <our certificate from MY> }\n";
        text += "    remote { auth = pubkey  id = %any  cacerts = <\"" + config.authority_dn +
                "\" from Root> }\n";
    } else {
        text += "    local { auth = psk  id = " + config.local_address + " }\n";
        text += "    remote { auth = psk  id = " + config.remote_address + " }\n";
    }
    text += "    children {\n      " + config.name + " {\n";
    text += "        local_ts = " + config.local_ts + "\n";
    text += "        remote_ts = " + config.remote_ts + "\n";
    text += "        esp_proposals = " + config.esp_proposal + "\n";
    text += std::string("        close_action = ") + (config.trap ? "trap" : "start") + "\n";
    text += std::string("        # started by ") + (config.trap ? "a trap policy" : "initiating at once") + "\n";
    text += "      }\n    }\n  }\n}\n";
    return text;
}

}  // namespace tavrel::agent
