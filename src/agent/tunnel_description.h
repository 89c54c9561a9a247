// The tunnel the policy agent enforces, as read from the active policy: plain
// values a backend can turn into its own configuration. The pre-shared key is
// held only in memory, in a secret_text that wipes itself.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tavrel::agent {

using ipv4_bytes = std::array<uint8_t, 4>;

// Text that is wiped (OPENSSL_cleanse) when replaced or destroyed, and never
// copied: the one place the pre-shared key lives while the agent uses it.
class secret_text {
public:
    secret_text() = default;
    ~secret_text() { wipe(); }
    secret_text(secret_text&& other) noexcept;
    secret_text& operator=(secret_text&& other) noexcept;
    secret_text(const secret_text&) = delete;
    secret_text& operator=(const secret_text&) = delete;

    void assign(const char* data, size_t size);
    void wipe();
    bool empty() const { return text_.empty(); }
    const std::string& reveal() const { return text_; }

private:
    std::string text_;
};

// One side of the traffic in one direction.
struct traffic_selector {
    ipv4_bytes address{};
    ipv4_bytes mask{};
    uint16_t port = 0;  // 0 = any
};

// Traffic of one direction: from source to destination, protocol 0 = any.
struct traffic_direction {
    traffic_selector source;
    traffic_selector destination;
    uint32_t protocol = 0;
};

// Algorithm numbers as the policy store holds them.
constexpr uint32_t cipher_des = 1;
constexpr uint32_t cipher_3des = 3;
constexpr uint32_t integrity_none = 0;
constexpr uint32_t integrity_md5 = 1;
constexpr uint32_t integrity_sha1 = 2;

struct ike_proposal {
    uint32_t encryption = 0;  // cipher_des, cipher_3des
    uint32_t hash = 0;        // integrity_md5, integrity_sha1
    uint32_t dh_group = 0;    // Oakley group number
    uint32_t lifetime_seconds = 0;
};

struct esp_proposal {
    uint32_t encryption = 0;  // cipher_des, cipher_3des
    uint32_t integrity = 0;   // integrity_none, integrity_md5, integrity_sha1
};

enum class tunnel_auth : uint32_t {
    pre_shared_key = 1,
    certificate = 3,
};

struct tunnel_description {
    std::string policy_path;  // store path of the policy ("ActivePolicy")
    std::string policy_id;    // its GUID text
    std::string policy_name;
    uint32_t polling_interval_seconds = 0;  // how often the store is read again
    ipv4_bytes local_endpoint{};
    ipv4_bytes remote_endpoint{};
    traffic_direction outbound;  // local network to remote network
    traffic_direction inbound;   // remote network to local network
    ike_proposal ike;
    esp_proposal esp;
    bool pfs = false;
    tunnel_auth auth = tunnel_auth::pre_shared_key;
    std::string ca_name;        // certificate authentication: the issuer's subject
    secret_text pre_shared_key; // pre-shared key authentication (UTF-8)
};

// Texts for the log: every field but the key.
std::string ipv4_text(const ipv4_bytes& address);
std::string cipher_text(uint32_t cipher);
std::string integrity_text(uint32_t integrity);
std::vector<std::string> describe_tunnel(const tunnel_description& tunnel);

}  // namespace tavrel::agent
