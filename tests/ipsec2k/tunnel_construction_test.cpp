// Building a tunnel's policy objects: identities, references, owners and the
// values each object carries; refusal of broken calls.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ipsec2k/ipsec_profile.h"
#include "ipsec2k/ipsec_types.h"
#include "policy_test_support.h"

using namespace tavrel::ipsec2k;
using policy_test::selector;

namespace {

using paths = std::vector<std::string>;

// The two selectors every tunnel in this file joins; their ports, 1701 and 4500, reach the filter
// entries only for protocols 6 and 17.
const ipv4_selector local_net = selector({192, 168, 1, 0}, {255, 255, 255, 0}, 1701);
const ipv4_selector remote_net = selector({10, 1, 0, 0}, {255, 255, 0, 0}, 4500);
const ipv4_address local_end{192, 168, 1, 20};
const ipv4_address gateway{198, 51, 100, 7};
// An all-zero address is passed for an absent endpoint, and it is what filter entries and
// endpoint-less rules report as their tunnel address.
const ipv4_address nowhere{0, 0, 0, 0};

class TunnelConstruction : public ::testing::Test {
protected:
    // Each test starts with a fresh profile; the port test replaces it for each case.
    std::unique_ptr<k7_the_ipsec_profile> profile = new_ipsec_profile();

    // The fixed 3 and 2 reappear as the first two fields of the negotiation offer's algorithm.
    // With the default arguments, a call carries a shared key and no subject, which selects
    // pre-shared-key authentication.
    bool add(uint8_t protocol, const ipv4_address& local, const ipv4_address& remote,
             const char* key = "s3cret", const char* subject = nullptr, bool pfs = false) {
        return profile->add_tunnel(local_net, remote_net, protocol, local, remote, 3, 2, pfs, key,
                                   subject);
    }
};

TEST_F(TunnelConstruction, FreshProfileHoldsPolicyAndDefaultMainMode) {
    ASSERT_NE(profile, nullptr);
    // The policy's GUID text serves as its id and also appears in both of its names.
    const std::string id = guid_to_text(profile->policy_guid());
    const ipsec_policy& policy = profile->policy();
    const ipsec_isakmp_policy& isakmp = profile->isakmp_policy();

    EXPECT_EQ(policy.ipsec_id, id);
    EXPECT_EQ(policy.name, "ipsecPolicy" + id);
    EXPECT_EQ(policy.ipsec_name, "k7 " + id);
    EXPECT_EQ(policy.polling_interval, 10800u);
    EXPECT_TRUE(policy.owners.empty());
    EXPECT_TRUE(policy.nfa_references.empty());
    // The policy and the ISAKMP policy link both ways: the policy stores the ISAKMP object's store
    // path, and the ISAKMP policy lists the policy as its only owner.
    EXPECT_EQ(policy.isakmp_reference, store_path(isakmp));
    EXPECT_EQ(isakmp.owners, paths{store_path(policy)});
    EXPECT_NE(isakmp.ipsec_id, id);
    EXPECT_EQ(isakmp.name, "ipsecISAKMPPolicy" + isakmp.ipsec_id);
    EXPECT_EQ(isakmp.header_word_20, 1u);

    // The default main-mode method is encryption 1, hash 2, group 2 and a lifetime of 28800
    // seconds.
    isakmp_security_method expected;
    expected.encryption = 1;
    expected.hash = 2;
    expected.group = 2;
    expected.lifetime_seconds = 28800;
    ASSERT_EQ(isakmp.security_methods.size(), 1u);
    EXPECT_EQ(isakmp.security_methods[0], expected);

    EXPECT_TRUE(profile->rules().empty());
    EXPECT_TRUE(profile->filter_lists().empty());
    EXPECT_TRUE(profile->negotiation_policies().empty());
    EXPECT_FALSE(profile->have_dynamic());
}

// Comparing the whole method with a default-constructed one that has only these four fields set
// shows that no other field changes.
TEST_F(TunnelConstruction, MainModeOverwritesOnlyItsFourWords) {
    profile->set_main_mode(3, 2, 14, 3000);
    isakmp_security_method expected;
    expected.encryption = 3;
    expected.hash = 2;
    expected.group = 14;
    expected.lifetime_seconds = 3000;
    ASSERT_EQ(profile->isakmp_policy().security_methods.size(), 1u);
    EXPECT_EQ(profile->isakmp_policy().security_methods[0], expected);
}

// One tunnel produces two rules, two filters and a single negotiation policy that both rules
// reference and that lists both rules as owners.
TEST_F(TunnelConstruction, LinksRulesFiltersAndTheSharedNegotiationPolicy) {
    ASSERT_TRUE(add(0, local_end, gateway));
    const ipsec_policy& policy = profile->policy();
    ASSERT_EQ(profile->rules().size(), 2u);
    ASSERT_EQ(profile->filter_lists().size(), 2u);
    ASSERT_EQ(profile->negotiation_policies().size(), 1u);
    // rule_a pairs with the outbound filter and rule_b with the inbound one, each filter owned by
    // its rule alone.
    const ipsec_nfa& rule_a = profile->rules()[0];
    const ipsec_nfa& rule_b = profile->rules()[1];
    const ipsec_filter& outbound = profile->filter_lists()[0];
    const ipsec_filter& inbound = profile->filter_lists()[1];
    const ipsec_negotiation_policy& negotiation = profile->negotiation_policies()[0];

    EXPECT_EQ(policy.nfa_references, (paths{store_path(rule_a), store_path(rule_b)}));
    EXPECT_EQ(rule_a.owners, paths{store_path(policy)});
    EXPECT_EQ(rule_b.owners, paths{store_path(policy)});
    EXPECT_EQ(negotiation.owners, (paths{store_path(rule_a), store_path(rule_b)}));
    EXPECT_EQ(rule_a.negotiation_policy_reference, store_path(negotiation));
    EXPECT_EQ(rule_b.negotiation_policy_reference, store_path(negotiation));
    EXPECT_EQ(rule_a.filter_references, paths{store_path(outbound)});
    EXPECT_EQ(rule_b.filter_references, paths{store_path(inbound)});
    EXPECT_EQ(outbound.owners, paths{store_path(rule_a)});
    EXPECT_EQ(inbound.owners, paths{store_path(rule_b)});

    // Store names are the object kind followed by the id; display names use "k7 ", with "out " or
    // "in " in front for filters.
    EXPECT_EQ(rule_a.name, "ipsecNFA" + rule_a.ipsec_id);
    EXPECT_EQ(negotiation.name, "ipsecNegotiationPolicy" + negotiation.ipsec_id);
    EXPECT_EQ(outbound.name, "ipsecFilter" + outbound.ipsec_id);
    EXPECT_EQ(outbound.ipsec_name, "out k7 " + outbound.ipsec_id);
    EXPECT_EQ(inbound.ipsec_name, "in k7 " + inbound.ipsec_id);
    EXPECT_EQ(rule_b.ipsec_name, "k7 " + rule_b.ipsec_id);
}

TEST_F(TunnelConstruction, RulesTunnelToTheFarEndAndShareOneOffer) {
    ASSERT_TRUE(add(0, local_end, gateway, "s3cret", nullptr, true));
    const ipsec_nfa& rule_a = profile->rules()[0];
    const ipsec_nfa& rule_b = profile->rules()[1];
    // Each rule tunnels to the end its traffic heads for: outbound to the gateway, inbound back to
    // the local end.
    EXPECT_EQ(rule_a.tunnel_address, gateway);
    EXPECT_EQ(rule_b.tunnel_address, local_end);
    for (const ipsec_nfa* rule : {&rule_a, &rule_b}) {
        // With both endpoints given, both flag words are 1; the endpoint-less test shows
        // flag_word_2 becoming 0.
        EXPECT_EQ(rule->interface_type, -3);
        EXPECT_EQ(rule->flag_word_1, 1u);
        EXPECT_EQ(rule->flag_word_2, 1u);
        EXPECT_TRUE(rule->interface_name.empty());
        EXPECT_TRUE(rule->endpoint_name.empty());
        ASSERT_EQ(rule->auth_methods.size(), 1u);
        EXPECT_EQ(rule->auth_methods[0].type, auth_pre_shared_key);
        // The key is stored as UTF-16 text, so it is compared with a u"" literal.
        EXPECT_TRUE(rule->auth_methods[0].text == u"s3cret");
    }

    const ipsec_negotiation_policy& negotiation = profile->negotiation_policies()[0];
    EXPECT_EQ(negotiation.action, ipsec_policy_secure);
    EXPECT_EQ(negotiation.type, ipsec_policy_type_standard);
    ipsec_security_offer expected;
    expected.pfs = 1;
    expected.algorithm_count = 1;
    // pfs=true in the add call becomes pfs 1; {3, 2, 2} starts with the 3 and 2 passed by add.
    expected.algorithms[0] = {3, 2, 2};
    ASSERT_EQ(negotiation.offers.size(), 1u);
    EXPECT_EQ(negotiation.offers[0], expected);
}

TEST_F(TunnelConstruction, CertificateSubjectIsWidenedIntoBothRules) {
    // The subject is given as UTF-8. The two bytes C3 A9 must come out as the single UTF-16 unit
    // U+00E9, so the conversion decodes UTF-8 rather than widening each byte.
    ASSERT_TRUE(add(0, local_end, gateway, nullptr, "CN=Autorit\xC3\xA9"));
    for (const ipsec_nfa& rule : profile->rules()) {
        ASSERT_EQ(rule.auth_methods.size(), 1u);
        EXPECT_EQ(rule.auth_methods[0].type, auth_certificate);
        EXPECT_TRUE(rule.auth_methods[0].text == u"CN=Autorit\u00E9");
    }
}

TEST_F(TunnelConstruction, FiltersRunOneWayEachAndCarryPortsOnlyForTcpAndUdp) {
    struct port_case {
        uint8_t protocol;
        // Only TCP (6) and UDP (17) carry ports; protocols 0, 1 and 50 get zero ports.
        bool ports;
    } const cases[] = {{0, false}, {1, false}, {6, true}, {17, true}, {50, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "protocol " << int{c.protocol});
        // A fresh profile per case makes filter_lists()[0] and [1] this case's pair.
        profile = new_ipsec_profile();
        ASSERT_TRUE(add(c.protocol, local_end, gateway));
        const ipsec_filter_spec& out = profile->filter_lists()[0].entries.at(0);
        const ipsec_filter_spec& in = profile->filter_lists()[1].entries.at(0);

        // The outbound entry runs from local to remote and the inbound entry swaps them, so
        // neither entry is mirrored and each filter covers one direction.
        EXPECT_EQ(out.source_address, local_net.address);
        EXPECT_EQ(out.source_mask, local_net.mask);
        EXPECT_EQ(out.destination_address, remote_net.address);
        EXPECT_EQ(out.destination_mask, remote_net.mask);
        EXPECT_EQ(in.source_address, remote_net.address);
        EXPECT_EQ(in.source_mask, remote_net.mask);
        EXPECT_EQ(in.destination_address, local_net.address);
        EXPECT_EQ(in.destination_mask, local_net.mask);
        for (const ipsec_filter_spec* entry : {&out, &in}) {
            EXPECT_EQ(entry->mirrored, 0u);
            EXPECT_EQ(entry->protocol, c.protocol);
            // Filter entries carry no tunnel address; the endpoint lives on the rules.
            EXPECT_EQ(entry->tunnel_address, nowhere);
            EXPECT_TRUE(entry->text_1.empty() && entry->text_2.empty() && entry->text_3.empty());
        }
        EXPECT_NE(out.spec_id, in.spec_id);
        // For protocol 6, outbound is 1701 to 4500 and inbound is 4500 to 1701; for protocol 0,
        // all four ports are 0.
        EXPECT_EQ(out.source_port, c.ports ? local_net.port : 0);
        EXPECT_EQ(out.destination_port, c.ports ? remote_net.port : 0);
        EXPECT_EQ(in.source_port, c.ports ? remote_net.port : 0);
        EXPECT_EQ(in.destination_port, c.ports ? local_net.port : 0);
    }
}

TEST_F(TunnelConstruction, WithoutEndpointsNoRuleTunnels) {
    // Giving neither endpoint is accepted; only one of the two is refused, as the refusal test
    // shows.
    ASSERT_TRUE(add(0, nowhere, nowhere));
    for (const ipsec_nfa& rule : profile->rules()) {
        EXPECT_EQ(rule.tunnel_address, nowhere);
        EXPECT_EQ(rule.flag_word_1, 1u);
        EXPECT_EQ(rule.flag_word_2, 0u);
    }
}

// A second tunnel appends its group after the first: rules 2 and 3, filters 2 and 3, and
// negotiation policy 1, with the policy's references kept in order.
TEST_F(TunnelConstruction, ASecondTunnelAddsASecondGroup) {
    ASSERT_TRUE(add(0, local_end, gateway));
    ASSERT_TRUE(add(0, local_end, gateway, nullptr, "CN=Test CA"));
    EXPECT_EQ(profile->rules().size(), 4u);
    EXPECT_EQ(profile->filter_lists().size(), 4u);
    EXPECT_EQ(profile->negotiation_policies().size(), 2u);
    ASSERT_EQ(profile->policy().nfa_references.size(), 4u);
    EXPECT_EQ(profile->policy().nfa_references[2], store_path(profile->rules()[2]));
    EXPECT_EQ(profile->negotiation_policies()[1].owners,
              (paths{store_path(profile->rules()[2]), store_path(profile->rules()[3])}));
}

TEST_F(TunnelConstruction, DefaultResponseRuleHasNoFilterAndNoTunnel) {
    ASSERT_TRUE(add(0, local_end, gateway));
    // A default response adds one rule and its own negotiation policy but no filter, and sets
    // have_dynamic.
    ASSERT_TRUE(profile->add_default_response(1, 1, false, nullptr, "CN=Test CA"));
    EXPECT_TRUE(profile->have_dynamic());
    ASSERT_EQ(profile->rules().size(), 3u);
    ASSERT_EQ(profile->negotiation_policies().size(), 2u);
    const ipsec_nfa& rule = profile->rules()[2];
    const ipsec_negotiation_policy& negotiation = profile->negotiation_policies()[1];

    // Its flag words are the reverse of a tunnel rule's: 0 and 1 instead of 1 and 1.
    EXPECT_EQ(rule.flag_word_1, 0u);
    EXPECT_EQ(rule.flag_word_2, 1u);
    EXPECT_EQ(rule.interface_type, -3);
    EXPECT_EQ(rule.tunnel_address, nowhere);
    EXPECT_TRUE(rule.filter_references.empty());
    EXPECT_EQ(rule.negotiation_policy_reference, store_path(negotiation));
    EXPECT_EQ(rule.owners, paths{store_path(profile->policy())});
    EXPECT_EQ(profile->policy().nfa_references.back(), store_path(rule));
    EXPECT_EQ(negotiation.owners, paths{store_path(rule)});
    EXPECT_EQ(negotiation.type, ipsec_policy_type_default);
    EXPECT_EQ(negotiation.action, ipsec_policy_secure);
    // The arguments 1 and 1 lead the offer, and the third field is again 2.
    EXPECT_EQ(negotiation.offers.at(0).algorithms[0], (ipsec_offer_algorithm{1, 1, 2}));
    ASSERT_EQ(rule.auth_methods.size(), 1u);
    EXPECT_EQ(rule.auth_methods[0].type, auth_certificate);
}

// Everything a profile holds, for checking that a refused call added nothing.
struct profile_contents {
    ipsec_policy policy;
    ipsec_isakmp_policy isakmp;
    std::vector<ipsec_negotiation_policy> negotiation;
    std::vector<ipsec_nfa> rules;
    std::vector<ipsec_filter> filters;
    bool have_dynamic;
    // The defaulted comparison checks every member, so changing, adding or removing any object
    // shows as a difference.
    bool operator==(const profile_contents&) const = default;
};

// Copies every object the profile holds, so the snapshot does not follow later changes.
profile_contents contents(const k7_the_ipsec_profile& profile) {
    return {profile.policy(),          profile.isakmp_policy(), profile.negotiation_policies(),
            profile.rules(),           profile.filter_lists(),  profile.have_dynamic()};
}

TEST_F(TunnelConstruction, BrokenCallsAreRefusedAndAddNothing) {
    ASSERT_TRUE(add(0, local_end, gateway));  // something to keep unchanged
    struct refused_case {
        const char* name;
        ipv4_address local;
        ipv4_address remote;
        const char* key;
        const char* subject;
    } const cases[] = {
        {"only the local endpoint", local_end, nowhere, "s3cret", nullptr},
        {"only the remote endpoint", nowhere, gateway, "s3cret", nullptr},
        {"no credential", local_end, gateway, nullptr, nullptr},
        {"both credentials", local_end, gateway, "s3cret", "CN=Test CA"},
        {"key and empty subject", local_end, gateway, "s3cret", ""},
        {"empty key", local_end, gateway, "", nullptr},
        {"empty subject", local_end, gateway, nullptr, ""},
    };
    // The snapshot includes the first tunnel, so a refused call must also leave that group
    // untouched.
    const profile_contents before = contents(*profile);
    for (const auto& c : cases) {
        EXPECT_FALSE(add(0, c.local, c.remote, c.key, c.subject)) << c.name;
        EXPECT_TRUE(contents(*profile) == before) << c.name;
    }

    for (const auto& c : cases) {
        // The endpoint cases are skipped because add_default_response takes no endpoints, and
        // their credentials ("s3cret", no subject) would be accepted.
        if (c.local != local_end || c.remote != gateway) continue;  // credential cases
        EXPECT_FALSE(profile->add_default_response(3, 2, false, c.key, c.subject)) << c.name;
        EXPECT_TRUE(contents(*profile) == before) << c.name;
    }

    // A default response is accepted once; a second, identical call is refused and changes
    // nothing.
    ASSERT_TRUE(profile->add_default_response(3, 2, false, "s3cret", nullptr));
    const profile_contents with_default = contents(*profile);
    EXPECT_FALSE(profile->add_default_response(3, 2, false, "s3cret", nullptr));
    EXPECT_TRUE(contents(*profile) == with_default);
}

TEST(TunnelIdentity, TwoProfilesFromTheSameParametersShareNoGuid) {
    std::multiset<std::string> ids;
    for (int i = 0; i < 2; ++i) {
        auto profile = new_ipsec_profile();
        ASSERT_TRUE(profile->add_tunnel(local_net, remote_net, 0, local_end, gateway, 3, 2, false,
                                        "s3cret", nullptr));
        ids.insert(guid_to_text(profile->policy_guid()));
        ids.insert(profile->isakmp_policy().ipsec_id);
        for (const auto& n : profile->negotiation_policies()) ids.insert(n.ipsec_id);
        for (const auto& r : profile->rules()) ids.insert(r.ipsec_id);
        for (const auto& f : profile->filter_lists()) {
            ids.insert(f.ipsec_id);
            for (const auto& e : f.entries) ids.insert(guid_to_text(e.spec_id));
        }
    }
    // Each profile holds nine ids: the policy, the ISAKMP policy, one negotiation policy, two
    // rules, two filters and one spec in each filter.
    EXPECT_EQ(ids.size(), 2u * 9u);
    // No duplicates across both profiles means ids are freshly generated, not derived from the
    // parameters.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

TEST(TunnelIdentity, ProfileIsOwnedAndDestroyedThroughTheInterface) {
    // Holding the result as k7_ipsec_profile means the profile is deleted through that type when
    // the test ends.
    std::unique_ptr<k7_ipsec_profile> profile = new_ipsec_profile();
    ASSERT_NE(profile, nullptr);
    EXPECT_TRUE(profile->add_tunnel(local_net, remote_net, 0, local_end, gateway, 3, 2, false,
                                    nullptr, "CN=Test CA"));
    const GUID first = profile->policy_guid();
    // policy_guid returns the same GUID on every call.
    EXPECT_EQ(profile->policy_guid(), first);
}

}  // namespace
