// Enumerations of the local IPSec policy store, the class names of its five
// object kinds and the store's registry root.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrel::ipsec2k {

// Relative to HKEY_LOCAL_MACHINE; an object's store path is this root
// followed directly by the object's key name.
inline constexpr const char* ipsec_store_root =
    "SOFTWARE\\Policies\\Microsoft\\Windows\\IPSec\\Policy\\Local\\";

// Class names; each is both an object's "ClassName" and its key name prefix.
inline constexpr const char* class_ipsec_policy = "ipsecPolicy";
inline constexpr const char* class_ipsec_isakmp_policy = "ipsecISAKMPPolicy";
inline constexpr const char* class_ipsec_nfa = "ipsecNFA";
inline constexpr const char* class_ipsec_negotiation_policy = "ipsecNegotiationPolicy";
inline constexpr const char* class_ipsec_filter = "ipsecFilter";

// The five object kinds, for code that handles them generically (the data
// decoder tells a blob's kind from its type GUID).
enum class ipsec_class {
    policy,
    isakmp_policy,
    negotiation_policy,
    filter,
    nfa,
};

const char* class_name(ipsec_class kind);
std::optional<ipsec_class> class_from_name(std::string_view name);

// What a negotiation policy does with matching traffic.
enum ipsec_policy_action : uint32_t {
    ipsec_policy_block = 1,
    ipsec_policy_permit = 2,
    ipsec_policy_secure = 3,
    ipsec_policy_weak = 4,
};

// Which rules a negotiation policy serves: ordinary ones or the default
// response rule.
enum ipsec_policy_type : uint32_t {
    ipsec_policy_type_none = 0,
    ipsec_policy_type_standard = 1,
    ipsec_policy_type_default = 2,
};
inline constexpr uint32_t ipsec_policy_type_max = 3;

// The GUID texts the store keeps for them. An action outside 1..4 or a type
// of ipsec_policy_type_max or more is a programming error and ends the program.
const char* action_text(uint32_t action);
const char* type_text(uint32_t type);

}  // namespace tavrel::ipsec2k
