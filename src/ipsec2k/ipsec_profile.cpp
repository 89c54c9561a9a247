#include "ipsec2k/ipsec_profile.h"

#include <new>

#include "ipsec2k/contract.h"
#include "ipsec2k/ipsec_types.h"

namespace tavrel::ipsec2k {

namespace {

constexpr uint32_t policy_polling_interval = 10800;  // seconds
constexpr uint32_t esp_operation = 2;               // the offer's entry does ESP encryption

bool is_zero(const ipv4_address& address) {
    return address == ipv4_address{};
}

bool given(const char* text) {
    return text != nullptr && *text != '\0';
}

// Exactly one credential, and that one not empty: an empty key or an empty
// subject would make IKE accept any peer.
bool one_credential(const char* pre_shared_key, const char* certificate_subject) {
    if ((pre_shared_key == nullptr) == (certificate_subject == nullptr)) return false;
    return given(pre_shared_key != nullptr ? pre_shared_key : certificate_subject);
}

bool uses_ports(uint8_t protocol) {
    return protocol == 6 || protocol == 17;  // TCP, UDP
}

// A one-entry, one-direction filter list from source to destination.
ipsec_filter make_filter_list(const char* name_prefix, const ipv4_selector& source,
                              const ipv4_selector& destination, uint8_t protocol) {
    ipsec_filter list;
    assign_identity(list, class_ipsec_filter);
    list.ipsec_name = name_prefix + list.ipsec_name;

    ipsec_filter_spec entry;
    entry.spec_id = new_guid();
    entry.mirrored = 0;
    entry.source_address = source.address;
    entry.source_mask = source.mask;
    entry.destination_address = destination.address;
    entry.destination_mask = destination.mask;
    entry.protocol = protocol;
    if (uses_ports(protocol)) {
        entry.source_port = source.port;
        entry.destination_port = destination.port;
    }
    list.entries.push_back(std::move(entry));
    return list;
}

// A negotiation policy that secures traffic with one ESP offer.
ipsec_negotiation_policy make_negotiation_policy(uint32_t esp_encryption, uint32_t esp_integrity,
                                                 bool pfs, ipsec_policy_type type) {
    ipsec_negotiation_policy negotiation;
    assign_identity(negotiation, class_ipsec_negotiation_policy);

    ipsec_security_offer offer;
    offer.pfs = pfs ? 1 : 0;
    offer.algorithm_count = 1;
    offer.algorithms[0] = {esp_encryption, esp_integrity, esp_operation};
    negotiation.offers.push_back(offer);

    negotiation.action = ipsec_policy_secure;
    negotiation.type = type;
    return negotiation;
}

// The key when one is given, else the certificate subject.
ipsec_auth_method make_auth_method(const char* pre_shared_key, const char* certificate_subject) {
    if (pre_shared_key != nullptr) return {auth_pre_shared_key, widen_text(pre_shared_key)};
    return {auth_certificate, widen_text(certificate_subject)};
}

// A tunnel rule whose tunnel ends at endpoint (no tunnel when it is zero).
ipsec_nfa make_tunnel_rule(const ipsec_auth_method& method, const ipv4_address& endpoint) {
    ipsec_nfa rule;
    assign_identity(rule, class_ipsec_nfa);
    rule.auth_methods = {method};
    rule.interface_type = nfa_interface_type_all;
    if (!is_zero(endpoint)) {
        rule.tunnel_address = endpoint;
        rule.flag_word_2 = 1;
    }
    return rule;
}

}  // namespace

k7_the_ipsec_profile::k7_the_ipsec_profile() {
    // 1. Empty lists, no default response rule, ISAKMP policy without methods
    //    (the member initialisers).

    // 2. The policy, named by the profile's GUID.
    policy_guid_ = new_guid();
    assign_identity(policy_, class_ipsec_policy, policy_guid_);
    policy_.polling_interval = policy_polling_interval;

    // 3. The ISAKMP policy.
    assign_identity(isakmp_policy_, class_ipsec_isakmp_policy);
    isakmp_policy_.header_word_20 = 1;

    // 4. One main-mode method: DES, SHA1, group 2, eight hours.
    isakmp_security_method method;
    method.encryption = 1;
    method.hash = 2;
    method.group = 2;
    method.lifetime_seconds = 28800;
    isakmp_policy_.security_methods.push_back(method);

    // 5. The policy owns its ISAKMP policy.
    link_single(isakmp_policy_, policy_, policy_.isakmp_reference);
}

GUID k7_the_ipsec_profile::policy_guid() const {
    return policy_guid_;
}

void k7_the_ipsec_profile::set_main_mode(uint32_t encryption, uint32_t hash, uint32_t group,
                                         uint32_t lifetime_seconds) {
    IPSEC2K_CONTRACT(!isakmp_policy_.security_methods.empty());
    isakmp_security_method& method = isakmp_policy_.security_methods.front();
    method.encryption = encryption;
    method.hash = hash;
    method.group = group;
    method.lifetime_seconds = lifetime_seconds;
}

bool k7_the_ipsec_profile::add_tunnel(const ipv4_selector& local, const ipv4_selector& remote,
                                      uint8_t protocol, const ipv4_address& local_endpoint,
                                      const ipv4_address& remote_endpoint,
                                      uint32_t esp_encryption, uint32_t esp_integrity, bool pfs,
                                      const char* pre_shared_key,
                                      const char* certificate_subject) {
    const ipv4_address local_end = local_endpoint;
    const ipv4_address remote_end = remote_endpoint;

    // 1. Refuse a tunnel with only one endpoint, and anything but one credential.
    if (is_zero(local_end) != is_zero(remote_end)) return false;
    if (!one_credential(pre_shared_key, certificate_subject)) return false;

    // 2. Outbound filter list: local to remote.
    ipsec_filter outbound = make_filter_list("out ", local, remote, protocol);

    // 3. Inbound filter list: remote to local.
    ipsec_filter inbound = make_filter_list("in ", remote, local, protocol);

    // 4. The negotiation policy both rules share.
    ipsec_negotiation_policy negotiation =
        make_negotiation_policy(esp_encryption, esp_integrity, pfs, ipsec_policy_type_standard);

    // 5. The authentication method both rules carry.
    const ipsec_auth_method method = make_auth_method(pre_shared_key, certificate_subject);

    // 6. Rule A (outbound), tunnelled to the remote gateway.
    ipsec_nfa rule_a = make_tunnel_rule(method, remote_end);
    link_listed(outbound, rule_a, rule_a.filter_references);
    link_single(negotiation, rule_a, rule_a.negotiation_policy_reference);
    link_listed(rule_a, policy_, policy_.nfa_references);
    rules_.push_back(std::move(rule_a));

    // 7. Rule B (inbound), tunnelled to this computer.
    ipsec_nfa rule_b = make_tunnel_rule(method, local_end);
    link_listed(inbound, rule_b, rule_b.filter_references);
    link_single(negotiation, rule_b, rule_b.negotiation_policy_reference);
    link_listed(rule_b, policy_, policy_.nfa_references);
    rules_.push_back(std::move(rule_b));

    // 8. Keep the negotiation policy and the two filter lists.
    negotiation_policies_.push_back(std::move(negotiation));
    filter_lists_.push_back(std::move(outbound));
    filter_lists_.push_back(std::move(inbound));
    return true;
}

bool k7_the_ipsec_profile::add_default_response(uint32_t esp_encryption, uint32_t esp_integrity,
                                                bool pfs, const char* pre_shared_key,
                                                const char* certificate_subject) {
    // 1. Only once, and with one credential.
    if (have_dynamic_) return false;
    if (!one_credential(pre_shared_key, certificate_subject)) return false;
    have_dynamic_ = true;

    // 2. Its negotiation policy.
    ipsec_negotiation_policy negotiation =
        make_negotiation_policy(esp_encryption, esp_integrity, pfs, ipsec_policy_type_default);

    // 3. Its authentication method.
    const ipsec_auth_method method = make_auth_method(pre_shared_key, certificate_subject);

    // 4. The rule: no filter list, no tunnel.
    ipsec_nfa rule;
    assign_identity(rule, class_ipsec_nfa);
    rule.auth_methods = {method};
    rule.interface_type = nfa_interface_type_all;
    rule.flag_word_1 = 0;
    rule.flag_word_2 = 1;

    // 5. Link it to its negotiation policy and the policy, and keep both.
    link_single(negotiation, rule, rule.negotiation_policy_reference);
    link_listed(rule, policy_, policy_.nfa_references);
    rules_.push_back(std::move(rule));
    negotiation_policies_.push_back(std::move(negotiation));
    return true;
}

std::unique_ptr<k7_the_ipsec_profile> new_ipsec_profile() {
    try {
        return std::unique_ptr<k7_the_ipsec_profile>(new (std::nothrow) k7_the_ipsec_profile);
    } catch (const std::bad_alloc&) {
        // The constructor's own texts and lists could not be allocated.
        return nullptr;
    }
}

}  // namespace tavrel::ipsec2k
