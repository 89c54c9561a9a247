/*
 * Maps the five object kinds to their class names and back, and turns negotiation-policy action
 * and type numbers into the GUID texts the store keeps. Values outside the accepted ranges end the
 * program through the contract checks instead of returning a text.
 */
#include "ipsec2k/ipsec_types.h"

#include "ipsec2k/contract.h"

namespace tavrel::ipsec2k {

namespace {

// Indexed directly by action value, so slot 0 only keeps 1..4 at their own positions; action_text
// never reads it, because its contract admits only 1..4.
constexpr const char* action_texts[] = {
    nullptr,  // 0: no action
    "{3f91a819-7647-11d1-864d-d46a00000000}",  // block
    "{8a171dd2-77e3-11d1-8659-a04f00000000}",  // permit
    "{8a171dd3-77e3-11d1-8659-a04f00000000}",  // secure
    "{3f91a81a-7647-11d1-864d-d46a00000000}",  // weak
};

// Sized by ipsec_policy_type_max, the same bound type_text checks, so every type that passes the
// check has a slot here.
constexpr const char* type_texts[ipsec_policy_type_max] = {
    "{00000000-0000-0000-0000-000000000000}",  // none
    "{62f49e10-6c37-11d1-864c-14a300000000}",  // standard
    "{62f49e13-6c37-11d1-864c-14a300000000}",  // default response
};

// The search order of class_from_name; each kind appears once, so the first match is the only one.
constexpr ipsec_class all_classes[] = {
    ipsec_class::policy, ipsec_class::isakmp_policy, ipsec_class::negotiation_policy,
    ipsec_class::filter, ipsec_class::nfa,
};

}  // namespace

const char* class_name(ipsec_class kind) {
    switch (kind) {
        case ipsec_class::policy: return class_ipsec_policy;
        case ipsec_class::isakmp_policy: return class_ipsec_isakmp_policy;
        case ipsec_class::negotiation_policy: return class_ipsec_negotiation_policy;
        case ipsec_class::filter: return class_ipsec_filter;
        case ipsec_class::nfa: return class_ipsec_nfa;
    }
    // Reached only for a value outside the enumerators, such as a cast integer; the function has
    // no return after this call, so contract_violation is relied on not to return.
    contract_violation("kind is a known ipsec_class", __FILE__, __LINE__);
}

// Exact, case-sensitive comparison; "ipsecpolicy" or any unknown name gives nullopt.
std::optional<ipsec_class> class_from_name(std::string_view name) {
    for (const ipsec_class kind : all_classes) {
        if (name == class_name(kind)) return kind;
    }
    return std::nullopt;
}

const char* action_text(uint32_t action) {
    IPSEC2K_CONTRACT(action >= ipsec_policy_block && action <= ipsec_policy_weak);
    return action_texts[action];
}

const char* type_text(uint32_t type) {
    IPSEC2K_CONTRACT(type < ipsec_policy_type_max);
    return type_texts[type];
}

}  // namespace tavrel::ipsec2k
