// Registration, rollback and removal of a tunnel policy in the real machine
// registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "ipsec2k/ipsec_misc.h"
#include "ipsec2k/ipsec_profile.h"
#include "ipsec2k/ipsec_store.h"
#include "ipsec2k/ipsec_types.h"
#include "ipsec2k/registry.h"
#include "platform/registry.h"
#include "support/temp_machine_root.h"

using namespace tavrel::ipsec2k;
using namespace tavrel::platform;

namespace {

// Store key names are appended straight to this root, as in kRoot + key_name below, so the root
// string must end with its separator.
const std::string kRoot = ipsec_store_root;

// The profile holds one policy, one ISAKMP policy, one negotiation policy, two rules and two
// filter lists. These are the seven keys the registration test counts; the two rules share the
// negotiation policy.
std::unique_ptr<k7_the_ipsec_profile> tunnel_profile(const char* psk = "secret psk",
                                                     const char* ca = nullptr) {
    auto profile = new_ipsec_profile();
    profile->set_main_mode(3, 2, 2, 3000);
    ipv4_selector local{{192, 168, 10, 0}, {255, 255, 255, 0}, 0};
    ipv4_selector remote{{10, 99, 0, 0}, {255, 255, 255, 0}, 0};
    const ipv4_address here{192, 0, 2, 10};
    const ipv4_address gateway{198, 51, 100, 1};
    EXPECT_TRUE(profile->add_tunnel(local, remote, 0, here, gateway, 3, 2, false, psk, ca));
    return profile;
}

// The names of the keys directly below the store root.
std::vector<std::string> store_keys() {
    std::vector<std::string> names;
    HKEY root = nullptr;
    // A store root that does not exist yet gives an empty list rather than a failure.
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kRoot.c_str(), 0, KEY_READ, &root) != ERROR_SUCCESS)
        return names;
    std::string name;
    // Enumeration stops at the first index that does not return ERROR_SUCCESS, which includes the
    // end of the list.
    for (uint32_t i = 0; RegEnumKeyEx(root, i, &name) == ERROR_SUCCESS; ++i) names.push_back(name);
    RegCloseKey(root);
    // Both this list and expected_keys are sorted, so the two can be compared with == whatever
    // order the registry lists keys in.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> expected_keys(const k7_the_ipsec_profile& profile) {
    std::vector<std::string> names{profile.policy().name, profile.isakmp_policy().name};
    for (const auto& np : profile.negotiation_policies()) names.push_back(np.name);
    for (const auto& rule : profile.rules()) names.push_back(rule.name);
    for (const auto& filter : profile.filter_lists()) names.push_back(filter.name);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> owners_of(const std::string& key_name) {
    registry_key key;
    std::vector<std::string> owners;
    // A key that cannot be opened, or that has no ipsecOwnersReference value, gives an empty list.
    if (key.open(HKEY_LOCAL_MACHINE, kRoot + key_name, open_existing, KEY_ALL_ACCESS))
        key.get_multi_string("ipsecOwnersReference", owners);
    return owners;
}

class PolicyStoreTest : public ::testing::Test {
protected:
    // The fixture member lives for one test. The tests rely on the store being absent at the
    // start, as the first deactivate_policy call below expects.
    tavrel::testing::temp_machine_root machine;
};

TEST_F(PolicyStoreTest, RegistrationWritesTheSevenKeysWithTheirValues) {
    auto profile = tunnel_profile();
    // The whenChanged value is checked against this time, up to 60 seconds later.
    const uint32_t before = static_cast<uint32_t>(std::time(nullptr));
    ASSERT_TRUE(register_policy(*profile));
    EXPECT_EQ(store_keys(), expected_keys(*profile));
    ASSERT_EQ(store_keys().size(), 7u);

    // The common values of one object, and the class-specific ones of each class.
    const ipsec_nfa& rule_a = profile->rules()[0];
    registry_key key;
    ASSERT_TRUE(key.open(HKEY_LOCAL_MACHINE, store_path(rule_a), open_existing, KEY_ALL_ACCESS));
    std::string text;
    std::vector<uint8_t> data;
    uint32_t type = 0;
    EXPECT_TRUE(key.get_string("ClassName", text));
    EXPECT_EQ(text, "ipsecNFA");
    // The description value is never written, so get_string must fail for it.
    EXPECT_FALSE(key.get_string("description", text));
    std::vector<uint8_t> blob;
    encode_ipsec_data(rule_a, blob);
    EXPECT_TRUE(key.get_value("ipsecData", data, type));
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(data, blob);
    EXPECT_TRUE(key.get_value("ipsecDataType", data, type));
    EXPECT_EQ(type, REG_DWORD);
    // ipsecDataType is the little-endian DWORD 0x100.
    EXPECT_EQ(data, (std::vector<uint8_t>{0x00, 0x01, 0x00, 0x00}));
    EXPECT_TRUE(key.get_string("ipsecID", text));
    EXPECT_EQ(text, rule_a.ipsec_id);
    // 38 characters is the length of a braced GUID in text form: 32 hex digits, 4 hyphens and 2
    // braces.
    EXPECT_EQ(text.size(), 38u);
    EXPECT_TRUE(key.get_string("ipsecName", text));
    EXPECT_EQ(text, "k7 " + rule_a.ipsec_id);
    EXPECT_TRUE(key.get_string("name", text));
    EXPECT_EQ(text, "ipsecNFA" + rule_a.ipsec_id);
    EXPECT_TRUE(key.get_value("whenChanged", data, type));
    ASSERT_EQ(data.size(), 4u);
    // data[3] is widened to uint32_t before the shift by 24, so a high byte of 0x80 or more does
    // not overflow a signed int.
    const uint32_t when = data[0] | data[1] << 8 | data[2] << 16 | uint32_t(data[3]) << 24;
    EXPECT_GE(when, before);
    EXPECT_LE(when, before + 60);
    std::vector<std::string> list;
    EXPECT_TRUE(key.get_multi_string("ipsecFilterReference", list));
    EXPECT_EQ(list, rule_a.filter_references);
    EXPECT_TRUE(key.get_string("ipsecNegotiationPolicyReference", text));
    // References between objects are full store paths made by store_path, while the keys listed
    // under the root are bare names.
    EXPECT_EQ(text, store_path(profile->negotiation_policies()[0]));

    ASSERT_TRUE(key.open(HKEY_LOCAL_MACHINE, store_path(profile->policy()), open_existing,
                         KEY_ALL_ACCESS));
    // The policy is the top object, so it has no owners value at all.
    EXPECT_FALSE(key.get_multi_string("ipsecOwnersReference", list));
    EXPECT_TRUE(key.get_string("ipsecISAKMPReference", text));
    EXPECT_EQ(text, store_path(profile->isakmp_policy()));
    EXPECT_TRUE(key.get_multi_string("ipsecNFAReference", list));
    EXPECT_EQ(list, profile->policy().nfa_references);

    ASSERT_TRUE(key.open(HKEY_LOCAL_MACHINE, store_path(profile->negotiation_policies()[0]),
                         open_existing, KEY_ALL_ACCESS));
    EXPECT_TRUE(key.get_string("ipsecNegotiationPolicyAction", text));
    EXPECT_EQ(text, "{8a171dd3-77e3-11d1-8659-a04f00000000}");
    EXPECT_TRUE(key.get_string("ipsecNegotiationPolicyType", text));
    EXPECT_EQ(text, "{62f49e10-6c37-11d1-864c-14a300000000}");

    // Owners: each filter list one, the negotiation policy both rules.
    for (const auto& filter : profile->filter_lists()) EXPECT_EQ(owners_of(filter.name).size(), 1u);
    // The shared negotiation policy lists both rules as owners, in rule order.
    EXPECT_EQ(owners_of(profile->negotiation_policies()[0].name),
              (std::vector<std::string>{store_path(profile->rules()[0]),
                                        store_path(profile->rules()[1])}));
}

TEST_F(PolicyStoreTest, UnregisterRemovesEverythingThePolicyAloneOwned) {
    auto profile = tunnel_profile();
    ASSERT_TRUE(register_policy(*profile));
    // unregister_policy is called both with the text form of the GUID and, in the tests below,
    // with the GUID itself.
    const std::string id = guid_to_text(profile->policy_guid());
    EXPECT_TRUE(unregister_policy(id));
    EXPECT_TRUE(store_keys().empty());
    // A second unregister of the same policy returns false because its key is gone.
    EXPECT_FALSE(unregister_policy(id)) << "a policy that is gone";
}

TEST_F(PolicyStoreTest, TwoPoliciesLeaveEachOtherAlone) {
    auto first = tunnel_profile();
    auto second = tunnel_profile(nullptr, "C=ES, O=Tavrel, CN=Root CA");
    ASSERT_TRUE(register_policy(*first));
    ASSERT_TRUE(register_policy(*second));
    // Two profiles give 14 distinct keys, so no name is shared between them; removing the first
    // must leave exactly the second's seven.
    EXPECT_EQ(store_keys().size(), 14u);
    EXPECT_TRUE(unregister_policy(first->policy_guid()));
    EXPECT_EQ(store_keys(), expected_keys(*second));
}

TEST_F(PolicyStoreTest, ASharedChildLosesOnlyThisPolicysOwnerEntry) {
    auto profile = tunnel_profile();
    ASSERT_TRUE(register_policy(*profile));
    const std::string np = profile->negotiation_policies()[0].name;
    const std::string isakmp = profile->isakmp_policy().name;
    const std::string foreign = kRoot + "ipsecNFA{00000000-0000-0000-0000-0000000000aa}";

    // The negotiation policy and the ISAKMP policy are also owned by another rule.
    for (const std::string& name : {np, isakmp}) {
        registry_key key;
        ASSERT_TRUE(key.open(HKEY_LOCAL_MACHINE, kRoot + name, open_existing, KEY_ALL_ACCESS));
        auto owners = owners_of(name);
        // The foreign owner is inserted after the first entry, between this policy's own entries,
        // so the removal must take out matching entries wherever they sit. The insert needs at
        // least one owner to be present.
        owners.insert(owners.begin() + 1, foreign);
        ASSERT_TRUE(key.set_multi_string("ipsecOwnersReference", owners));
    }
    EXPECT_TRUE(unregister_policy(profile->policy_guid()));
    // The two children survive because the foreign owner remains, while every other key of the
    // policy is deleted.
    EXPECT_EQ(store_keys(), (std::vector<std::string>{std::min(np, isakmp), std::max(np, isakmp)}));
    EXPECT_EQ(owners_of(np), std::vector<std::string>{foreign});
    EXPECT_EQ(owners_of(isakmp), std::vector<std::string>{foreign});
}

TEST_F(PolicyStoreTest, AChildWhoseOwnersLackTheRuleIsLeftUntouched) {
    auto profile = tunnel_profile();
    ASSERT_TRUE(register_policy(*profile));
    const std::string np = profile->negotiation_policies()[0].name;
    const std::vector<std::string> foreign{kRoot + "ipsecNFA{00000000-0000-0000-0000-0000000000bb}"};
    {
        registry_key key;
        ASSERT_TRUE(key.open(HKEY_LOCAL_MACHINE, kRoot + np, open_existing, KEY_ALL_ACCESS));
        // This replaces the whole owner list, so no rule of this policy is named there any more.
        ASSERT_TRUE(key.set_multi_string("ipsecOwnersReference", foreign));
    }
    EXPECT_TRUE(unregister_policy(profile->policy_guid()));
    // A child whose owners do not include the rule is neither deleted nor rewritten.
    EXPECT_EQ(store_keys(), std::vector<std::string>{np});
    EXPECT_EQ(owners_of(np), foreign);
}

TEST_F(PolicyStoreTest, AMissingRuleKeyHidesItsChildren) {
    auto profile = tunnel_profile();
    ASSERT_TRUE(register_policy(*profile));
    const ipsec_nfa& rule_b = profile->rules()[1];
    ASSERT_TRUE(delete_key(HKEY_LOCAL_MACHINE, store_path(rule_b)));
    // Unregister still reports success although one rule key cannot be found.
    EXPECT_TRUE(unregister_policy(profile->policy_guid()));
    // Rule B's inbound filter list is not visited; the negotiation policy
    // still lists rule B as an owner once rule A's entry is gone.
    const std::string inbound = profile->filter_lists()[1].name;
    const std::string np = profile->negotiation_policies()[0].name;
    // Rule A's outbound list is removed, but rule B's inbound list (index 1) and the negotiation
    // policy remain.
    EXPECT_EQ(store_keys(), (std::vector<std::string>{std::min(inbound, np), std::max(inbound, np)}));
    EXPECT_EQ(owners_of(np), std::vector<std::string>{store_path(rule_b)});
}

TEST_F(PolicyStoreTest, RegisteringTwiceFailsAndRollsBackTheFirst) {
    auto profile = tunnel_profile();
    ASSERT_TRUE(register_policy(*profile));
    // The second registration hits keys that already exist, and its rollback also removes the keys
    // the first registration wrote, leaving an empty store.
    EXPECT_FALSE(register_policy(*profile));
    EXPECT_TRUE(store_keys().empty());
}

TEST_F(PolicyStoreTest, AnExistingChildKeyFailsRegistrationAndLeavesNoPolicyKey) {
    auto profile = tunnel_profile();
    // Another object already holds the inbound filter list's key.
    registry_key squatter;
    const std::string taken = store_path(profile->filter_lists()[1]);
    // create_new makes the key ahead of registration, and registration then hits it.
    ASSERT_TRUE(squatter.open(HKEY_LOCAL_MACHINE, taken, create_new, KEY_ALL_ACCESS));
    ASSERT_TRUE(squatter.set_string("ClassName", "ipsecFilter"));
    squatter.close();

    EXPECT_FALSE(register_policy(*profile));
    const auto left = store_keys();
    // The policy key itself must not be left behind after the failure.
    EXPECT_EQ(std::count(left.begin(), left.end(), profile->policy().name), 0);
    // The rollback reaches and removes everything but the key that was there.
    EXPECT_EQ(left, std::vector<std::string>{profile->filter_lists()[1].name});
    registry_key key;
    std::string text;
    ASSERT_TRUE(key.open(HKEY_LOCAL_MACHINE, taken, open_existing, KEY_ALL_ACCESS));
    EXPECT_TRUE(key.get_string("ClassName", text));
    // The squatter keeps only its ClassName, so registration wrote nothing into a key it did not
    // create.
    EXPECT_FALSE(key.get_string("ipsecID", text)) << "nothing written into a key that was there";
}

TEST_F(PolicyStoreTest, DeactivationOnlyClearsTheNamedPolicy) {
    // No store root yet, then no ActivePolicy: both fail.
    EXPECT_FALSE(deactivate_policy(std::nullopt));
    auto profile = tunnel_profile();
    ASSERT_TRUE(register_policy(*profile));
    EXPECT_FALSE(deactivate_policy(std::nullopt));

    const std::string id = guid_to_text(profile->policy_guid());
    registry_key root;
    ASSERT_TRUE(root.open(HKEY_LOCAL_MACHINE, kRoot, open_existing, KEY_ALL_ACCESS));
    // The ActivePolicy value holds the full store path of the policy, which is kRoot +
    // "ipsecPolicy" + id as checked below.
    ASSERT_TRUE(root.set_string("ActivePolicy", policy_store_path(id)));

    // A different id fails and leaves the value as it was.
    EXPECT_FALSE(deactivate_policy(std::string("{00000000-0000-0000-0000-000000000001}")));
    std::string active;
    EXPECT_TRUE(root.get_string("ActivePolicy", active));
    EXPECT_EQ(active, kRoot + "ipsecPolicy" + id);

    EXPECT_TRUE(deactivate_policy(id));
    EXPECT_FALSE(root.get_string("ActivePolicy", active));

    ASSERT_TRUE(root.set_string("ActivePolicy", policy_store_path(id)));
    // With std::nullopt, any ActivePolicy value is cleared whatever policy it names.
    EXPECT_TRUE(deactivate_policy(std::nullopt));
    EXPECT_FALSE(root.get_string("ActivePolicy", active));
}

}  // namespace
