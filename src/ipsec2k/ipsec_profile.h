// The complete policy of one tunnel as in-memory objects: the policy, its
// main-mode (ISAKMP) policy, and per tunnel two filter lists, two rules and
// the negotiation policy they share, all cross-referenced by store path.
// Nothing here touches the registry; registration reads the objects through
// the accessors of k7_the_ipsec_profile.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ipsec2k/ipsec_objects.h"
#include "ipsec2k/misc.h"

namespace tavrel::ipsec2k {

class k7_ipsec_profile {
public:
    // The policy's GUID; guid_to_text of it is the policy ID.
    virtual GUID policy_guid() const = 0;

    // Main-mode encryption (1 = DES, 3 = 3DES), hash (1 = MD5, 2 = SHA1),
    // Diffie-Hellman group and lifetime in seconds.
    virtual void set_main_mode(uint32_t encryption, uint32_t hash, uint32_t group,
                               uint32_t lifetime_seconds) = 0;

    // Adds the rule pair of one tunnel. Refused (false, nothing added) unless
    // the two endpoints are both zero or both non-zero and exactly one of
    // pre_shared_key and certificate_subject is given (nullptr = not given),
    // as a non-empty text.
    virtual bool add_tunnel(const ipv4_selector& local, const ipv4_selector& remote,
                            uint8_t protocol, const ipv4_address& local_endpoint,
                            const ipv4_address& remote_endpoint, uint32_t esp_encryption,
                            uint32_t esp_integrity, bool pfs, const char* pre_shared_key,
                            const char* certificate_subject) = 0;

    // Adds the default response rule. Refused (false, nothing added) on a
    // second call or unless exactly one non-empty credential text is given.
    virtual bool add_default_response(uint32_t esp_encryption, uint32_t esp_integrity, bool pfs,
                                      const char* pre_shared_key,
                                      const char* certificate_subject) = 0;

    virtual ~k7_ipsec_profile() = default;
};

class k7_the_ipsec_profile final : public k7_ipsec_profile {
public:
    // A profile holding the policy (with a fresh GUID) and its ISAKMP policy
    // with one default main-mode method, and nothing else yet.
    k7_the_ipsec_profile();

    GUID policy_guid() const override;
    void set_main_mode(uint32_t encryption, uint32_t hash, uint32_t group,
                       uint32_t lifetime_seconds) override;
    bool add_tunnel(const ipv4_selector& local, const ipv4_selector& remote, uint8_t protocol,
                    const ipv4_address& local_endpoint, const ipv4_address& remote_endpoint,
                    uint32_t esp_encryption, uint32_t esp_integrity, bool pfs,
                    const char* pre_shared_key, const char* certificate_subject) override;
    bool add_default_response(uint32_t esp_encryption, uint32_t esp_integrity, bool pfs,
                              const char* pre_shared_key,
                              const char* certificate_subject) override;

    const ipsec_policy& policy() const { return policy_; }
    const ipsec_isakmp_policy& isakmp_policy() const { return isakmp_policy_; }
    const std::vector<ipsec_negotiation_policy>& negotiation_policies() const {
        return negotiation_policies_;
    }
    const std::vector<ipsec_nfa>& rules() const { return rules_; }
    const std::vector<ipsec_filter>& filter_lists() const { return filter_lists_; }
    bool have_dynamic() const { return have_dynamic_; }

private:
    GUID policy_guid_;
    ipsec_policy policy_;
    ipsec_isakmp_policy isakmp_policy_;
    std::vector<ipsec_negotiation_policy> negotiation_policies_;
    std::vector<ipsec_nfa> rules_;
    std::vector<ipsec_filter> filter_lists_;
    bool have_dynamic_ = false;
};

// A new profile, or nullptr when it cannot be allocated. The caller owns it.
std::unique_ptr<k7_the_ipsec_profile> new_ipsec_profile();

}  // namespace tavrel::ipsec2k
