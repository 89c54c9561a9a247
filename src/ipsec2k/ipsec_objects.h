// The in-memory policy objects of one tunnel. Each record starts with the
// identity part (written as separate registry values); the fields after it
// are the class-specific part, whose blob fields form the object's
// "ipsecData" value (ipsec_misc.h) and whose references are registry values
// of their own. Objects refer to each other only by store path.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipsec2k/misc.h"

namespace tavrel::ipsec2k {

// The identity part every object begins with.
struct ipsec_object {
    std::string description;          // empty in everything we build
    std::string ipsec_id;             // guid_to_text of the object's GUID
    std::string ipsec_name;           // "k7 " + ipsec_id ("out "/"in " in front for filter lists)
    std::vector<std::string> owners;  // store paths of the referencing objects, in link order
    std::string name;                 // class name + ipsec_id; also the key name

    bool operator==(const ipsec_object&) const = default;
};

// One side of the tunnelled traffic.
struct ipv4_selector {
    ipv4_address address{};
    ipv4_address mask{};
    uint16_t port = 0;

    bool operator==(const ipv4_selector&) const = default;
};

struct ipsec_policy : ipsec_object {
    uint32_t polling_interval = 0;  // seconds
    std::string isakmp_reference;
    std::vector<std::string> nfa_references;  // in the order the rules were added

    bool operator==(const ipsec_policy&) const = default;
};

// One main-mode proposal, sixteen 32-bit words.
struct isakmp_security_method {
    uint32_t word_0 = 0;
    uint32_t encryption = 0;  // 1 = DES, 3 = 3DES
    std::array<uint32_t, 2> words_8{};
    uint32_t hash = 0;  // 1 = MD5, 2 = SHA1
    std::array<uint32_t, 6> words_20{};
    uint32_t group = 0;  // Diffie-Hellman (Oakley) group number
    uint32_t word_48 = 0;
    uint32_t word_52 = 0;
    uint32_t lifetime_seconds = 0;
    uint32_t word_60 = 0;

    bool operator==(const isakmp_security_method&) const = default;
};

struct ipsec_isakmp_policy : ipsec_object {
    // The 60-byte main-mode policy header: zero except the word at byte 20.
    std::array<uint8_t, 20> header_bytes_0{};
    uint32_t header_word_20 = 0;
    std::array<uint8_t, 36> header_bytes_24{};
    std::vector<isakmp_security_method> security_methods;

    bool operator==(const ipsec_isakmp_policy&) const = default;
};

// One algorithm entry of a quick-mode offer.
struct ipsec_offer_algorithm {
    uint32_t encryption = 0;  // 1 = DES, 3 = 3DES
    uint32_t integrity = 0;   // 0 = none, 1 = MD5, 2 = SHA1
    uint32_t operation = 0;   // 2 = encryption (ESP)

    bool operator==(const ipsec_offer_algorithm&) const = default;
};

// One quick-mode offer, fourteen 32-bit words.
struct ipsec_security_offer {
    uint32_t word_0 = 0;
    uint32_t word_4 = 0;
    uint32_t word_8 = 0;
    uint32_t pfs = 0;              // perfect forward secrecy: 1 = yes, 0 = no
    uint32_t algorithm_count = 0;  // entries in use
    std::array<ipsec_offer_algorithm, 3> algorithms{};

    bool operator==(const ipsec_security_offer&) const = default;
};

struct ipsec_negotiation_policy : ipsec_object {
    std::vector<ipsec_security_offer> offers;
    uint32_t action = 0;  // ipsec_policy_action; a registry value, not in the blob
    uint32_t type = 0;    // ipsec_policy_type; a registry value, not in the blob

    bool operator==(const ipsec_negotiation_policy&) const = default;
};

// One filter entry: matches one direction of traffic.
struct ipsec_filter_spec {
    std::u16string text_1;
    std::u16string text_2;
    std::u16string text_3;
    GUID spec_id;
    uint32_t mirrored = 0;
    ipv4_address source_address{};
    ipv4_address source_mask{};
    ipv4_address destination_address{};
    ipv4_address destination_mask{};
    ipv4_address tunnel_address{};
    uint32_t protocol = 0;  // IP protocol number, 0 = any
    uint16_t source_port = 0;
    uint16_t destination_port = 0;
    std::array<uint8_t, 4> trailer{};

    bool operator==(const ipsec_filter_spec&) const = default;
};

// A filter list.
struct ipsec_filter : ipsec_object {
    std::vector<ipsec_filter_spec> entries;

    bool operator==(const ipsec_filter&) const = default;
};

inline constexpr uint32_t auth_pre_shared_key = 1;
inline constexpr uint32_t auth_certificate = 3;

// How IKE authenticates: the pre-shared key itself (a user secret: never
// logged), or the subject text naming the certification authority.
struct ipsec_auth_method {
    uint32_t type = 0;  // auth_pre_shared_key or auth_certificate
    std::u16string text;

    bool operator==(const ipsec_auth_method&) const = default;
};

inline constexpr int32_t nfa_interface_type_all = -3;

// A rule: binds a filter list, a negotiation policy and authentication.
struct ipsec_nfa : ipsec_object {
    std::vector<ipsec_auth_method> auth_methods;
    int32_t interface_type = 0;
    std::u16string interface_name;
    ipv4_address tunnel_address{};  // tunnel endpoint; 0 when none
    uint32_t flag_word_1 = 1;       // 1 in tunnel rules, 0 in the default response rule
    uint32_t flag_word_2 = 0;       // 1 with a tunnel endpoint, and in the default response rule
    std::u16string endpoint_name;
    std::array<uint32_t, 7> constant_block{0x01010101, 0x01010101, 0x01010101, 0x01010101,
                                           1, 5, 0};
    std::vector<std::string> filter_references;
    std::string negotiation_policy_reference;

    bool operator==(const ipsec_nfa&) const = default;
};

// Gives a freshly made object its identity: the given GUID, or a new one when
// none is given. Description and owners are left as they are.
void assign_identity(ipsec_object& object, const char* class_name,
                     const std::optional<GUID>& guid = std::nullopt);

// ipsec_store_root followed by the object's key name.
std::string store_path(const ipsec_object& object);

// child becomes owned by parent, and parent_field (a single reference field
// of parent) points at child.
void link_single(ipsec_object& child, const ipsec_object& parent, std::string& parent_field);

// child becomes owned by parent, and child's path is appended to parent_list
// (a reference list of parent).
void link_listed(ipsec_object& child, const ipsec_object& parent,
                 std::vector<std::string>& parent_list);

}  // namespace tavrel::ipsec2k
