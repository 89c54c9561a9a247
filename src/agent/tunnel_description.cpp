/*
 * Implements secret_text's wiping storage and the log texts for a tunnel. secret_text keeps its
 * bytes in one std::string and cleanses its whole allocation before that string is cleared,
 * replaced or moved from. ipv4_text, cipher_text and integrity_text turn store numbers into words.
 * describe_tunnel joins them into one line per aspect, leaving the pre-shared key out.
 */
#include "agent/tunnel_description.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <utility>

namespace tavrel::agent {

secret_text::secret_text(secret_text&& other) noexcept { *this = std::move(other); }

// Self-move is a no-op. Otherwise the target is wiped before it receives the new bytes, so its old
// contents do not linger.
secret_text& secret_text::operator=(secret_text&& other) noexcept {
    if (this != &other) {
        wipe();
        // Copy, then wipe the source: moving a short string copies its bytes
        // and would leave them behind in the other object's buffer.
        text_.assign(other.text_.data(), other.text_.size());
        other.wipe();
    }
    return *this;
}

void secret_text::assign(const char* data, size_t size) {
    wipe();
    // Reserving first lets assign write into a buffer already large enough.
    text_.reserve(size);
    text_.assign(data, size);
}

void secret_text::wipe() {
    // The whole capacity is cleansed, not just size(), because bytes of an earlier, longer text
    // can remain past the current end.
    if (text_.capacity() > 0) OPENSSL_cleanse(text_.data(), text_.capacity());
    text_.clear();
}

std::string ipv4_text(const ipv4_bytes& address) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
    return text;
}

std::string cipher_text(uint32_t cipher) {
    switch (cipher) {
    case cipher_des: return "DES";
    case cipher_3des: return "3DES";
    // Unknown numbers are named rather than refused, for example "cipher 2".
    default: return "cipher " + std::to_string(cipher);
    }
}

std::string integrity_text(uint32_t integrity) {
    switch (integrity) {
    case integrity_none: return "no integrity";
    case integrity_md5: return "MD5";
    case integrity_sha1: return "SHA1";
    default: return "integrity " + std::to_string(integrity);
    }
}

namespace {

std::string selector_text(const traffic_selector& selector) {
    std::string text = ipv4_text(selector.address) + "/" + ipv4_text(selector.mask);
    // Port 0 means any and is left out of the text.
    if (selector.port != 0) text += " port " + std::to_string(selector.port);
    return text;
}

std::string direction_text(const char* label, const traffic_direction& direction) {
    std::string text = std::string(label) + " traffic: " +
                       selector_text(direction.source) + " -> " +
                       selector_text(direction.destination) + ", protocol ";
    text += direction.protocol == 0 ? std::string("any") : std::to_string(direction.protocol);
    return text;
}

}  // namespace

std::vector<std::string> describe_tunnel(const tunnel_description& tunnel) {
    std::vector<std::string> lines;
    lines.push_back("policy " + tunnel.policy_id + " \"" + tunnel.policy_name + "\"");
    lines.push_back("tunnel endpoints: local " + ipv4_text(tunnel.local_endpoint) + ", remote " +
                    ipv4_text(tunnel.remote_endpoint));
    lines.push_back(direction_text("outbound", tunnel.outbound));
    lines.push_back(direction_text("inbound", tunnel.inbound));
    lines.push_back("IKE main mode: " + cipher_text(tunnel.ike.encryption) + " " +
                    integrity_text(tunnel.ike.hash) + " DH group " +
                    std::to_string(tunnel.ike.dh_group) + ", lifetime " +
                    std::to_string(tunnel.ike.lifetime_seconds) + " s");
    lines.push_back("ESP quick mode: " + cipher_text(tunnel.esp.encryption) + " " +
                    integrity_text(tunnel.esp.integrity) + ", PFS " + (tunnel.pfs ? "on" : "off"));
    if (tunnel.auth == tunnel_auth::pre_shared_key) {
        lines.push_back("authentication: pre-shared key");
    } else {
        lines.push_back("authentication: certificate, CA \"" + tunnel.ca_name + "\"");
    }
    return lines;
}

}  // namespace tavrel::agent
