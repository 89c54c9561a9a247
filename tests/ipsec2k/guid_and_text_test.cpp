// GUIDs, address text, text widening, the enumeration texts and the identity
// and reference helpers of the policy objects.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ipsec2k/ipsec_objects.h"
#include "ipsec2k/ipsec_types.h"
#include "ipsec2k/misc.h"

using namespace tavrel::ipsec2k;

namespace {

// Each case pairs a GUID with its expected text: the first field as eight hex digits, the next two
// as four each, then the eight bytes split two and six, all zero-padded and lower case. So 0xab
// becomes 000000ab and 0xDEADBEEF becomes deadbeef.
TEST(GuidText, FieldsAreZeroFilledLowerCaseInBraces) {
    struct guid_case {
        GUID guid;
        const char* text;
    } const cases[] = {
        {GUID{}, "{00000000-0000-0000-0000-000000000000}"},
        {GUID{0xab, 0xc, 0xd, {0, 1, 2, 3, 4, 5, 6, 7}}, "{000000ab-000c-000d-0001-020304050607}"},
        {GUID{0xDEADBEEF, 0xABCD, 0xEF01, {0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99, 0x88}},
         "{deadbeef-abcd-ef01-ffee-ddccbbaa9988}"},
    };
    for (const auto& c : cases) EXPECT_EQ(guid_to_text(c.guid), c.text);
}

// The 200 GUIDs must all have the same text shape and must differ from one another; the set
// catches any repeat.
TEST(NewGuid, IsRandomVersionFourOfTheStandardVariant) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string text = guid_to_text(new_guid());
        // 38 characters are 32 hex digits, four hyphens and two braces.
        ASSERT_EQ(text.size(), 38u);
        // Index 15 is the first digit of the third group, the version digit, which must be 4.
        EXPECT_EQ(text[15], '4') << text;
        // Index 20 is the first digit of the fourth group; the variant digit must be 8, 9, a or b.
        EXPECT_NE(std::string("89ab").find(text[20]), std::string::npos) << text;
        EXPECT_TRUE(seen.insert(text).second) << "repeated " << text;
    }
}

// Each byte is written in decimal without padding, first byte first; the all-zero and all-255
// addresses check that neither end is dropped or wrapped.
TEST(Ipv4Text, ShowsTheFourBytesInOrder) {
    EXPECT_EQ(ipv4_to_text({192, 168, 1, 0}), "192.168.1.0");
    EXPECT_EQ(ipv4_to_text({0, 0, 0, 0}), "0.0.0.0");
    EXPECT_EQ(ipv4_to_text({255, 255, 255, 255}), "255.255.255.255");
}

// Well-formed UTF-8 is decoded, and a four-byte form becomes a surrogate pair. Bytes that are not
// valid UTF-8 (truncated, overlong, an encoded surrogate, or above U+10FFFF) become code units of
// the same value. For example, "a\xE2\x82" yields 'a', U+00E2 and U+0082.
TEST(WidenText, DecodesUtf8AndFallsBackToLatin1ByteForByte) {
    struct widen_case {
        const char* name;
        std::string narrow;
        std::u16string wide;
    } const cases[] = {
        {"empty", "", u""},
        {"ascii", "CN=Test CA", u"CN=Test CA"},
        {"two-byte utf-8", "clav\xC3\xA9", u"clav\u00E9"},
        {"three-byte utf-8", "\xE2\x82\xAC", u"\u20AC"},
        {"four-byte utf-8 becomes a surrogate pair", "\xF0\x9F\x94\x91", u"\U0001F511"},
        {"lone latin-1 byte", "clav\xE9", u"clav\u00E9"},
        {"truncated sequence", "a\xE2\x82", u"a\u00E2\u0082"},
        {"overlong form", "\xC0\xAF", u"\u00C0\u00AF"},
        {"encoded surrogate", "\xED\xA0\x80", u"\u00ED\u00A0\u0080"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\u00F4\u0090\u0080\u0080"},
    };
    for (const auto& c : cases) EXPECT_TRUE(widen_text(c.narrow) == c.wide) << c.name;
}

// action_text and type_text return C strings, so EXPECT_STREQ compares the characters. Each action
// and policy type has its own fixed text.
TEST(EnumerationText, MatchesTheStoreTexts) {
    EXPECT_STREQ(action_text(ipsec_policy_block), "{3f91a819-7647-11d1-864d-d46a00000000}");
    EXPECT_STREQ(action_text(ipsec_policy_permit), "{8a171dd2-77e3-11d1-8659-a04f00000000}");
    EXPECT_STREQ(action_text(ipsec_policy_secure), "{8a171dd3-77e3-11d1-8659-a04f00000000}");
    EXPECT_STREQ(action_text(ipsec_policy_weak), "{3f91a81a-7647-11d1-864d-d46a00000000}");
    EXPECT_STREQ(type_text(ipsec_policy_type_none), "{00000000-0000-0000-0000-000000000000}");
    EXPECT_STREQ(type_text(ipsec_policy_type_standard), "{62f49e10-6c37-11d1-864c-14a300000000}");
    EXPECT_STREQ(type_text(ipsec_policy_type_default), "{62f49e13-6c37-11d1-864c-14a300000000}");
}

// Each death message is the condition that failed. action_text takes only values from
// ipsec_policy_block to ipsec_policy_weak, and type_text only values below ipsec_policy_type_max.
TEST(EnumerationTextDeathTest, ValuesWithoutTextEndTheProgram) {
    EXPECT_DEATH(action_text(0), "action >= ipsec_policy_block");
    EXPECT_DEATH(action_text(5), "action <= ipsec_policy_weak");
    EXPECT_DEATH(type_text(ipsec_policy_type_max), "type < ipsec_policy_type_max");
}

// class_from_name and class_name invert each other for all five class names. The lookup is case
// sensitive, so "ipsecpolicy" finds nothing.
TEST(ClassNames, RoundTripThroughTheEnumeration) {
    for (const char* name : {"ipsecPolicy", "ipsecISAKMPPolicy", "ipsecNFA",
                             "ipsecNegotiationPolicy", "ipsecFilter"}) {
        const auto kind = class_from_name(name);
        ASSERT_TRUE(kind.has_value()) << name;
        EXPECT_STREQ(class_name(*kind), name);
    }
    EXPECT_FALSE(class_from_name("ipsecpolicy").has_value());
}

TEST(Identity, TakesTheGivenGuidOrANewOne) {
    const GUID guid{0x12, 0x3456, 0x789a, {0xbc, 0xde, 0xf0, 1, 2, 3, 4, 5}};
    const std::string id = "{00000012-3456-789a-bcde-f00102030405}";

    // assign_identity sets ipsec_id to the GUID text, ipsec_name to "k7 " plus that text, and name
    // to the class name plus it. It leaves description and owners as they were.
    ipsec_policy policy;
    policy.description = "kept";
    policy.owners = {"kept too"};
    assign_identity(policy, class_ipsec_policy, guid);
    ipsec_filter filter;
    // Given the same GUID, both objects get the same ipsec_id; only the class part of name
    // differs.
    assign_identity(filter, class_ipsec_filter, guid);

    EXPECT_EQ(policy.ipsec_id, id);
    EXPECT_EQ(policy.ipsec_name, "k7 " + id);
    EXPECT_EQ(policy.name, "ipsecPolicy" + id);
    EXPECT_EQ(policy.description, "kept");
    EXPECT_EQ(policy.owners, std::vector<std::string>{"kept too"});
    EXPECT_EQ(filter.ipsec_id, policy.ipsec_id);
    EXPECT_EQ(filter.name, "ipsecFilter" + id);
    EXPECT_EQ(store_path(filter),
              "SOFTWARE\\Policies\\Microsoft\\Windows\\IPSec\\Policy\\Local\\ipsecFilter" + id);

    // Without a GUID argument, each call draws a new one, so two fresh rules get different ids.
    ipsec_nfa fresh_a, fresh_b;
    assign_identity(fresh_a, class_ipsec_nfa);
    assign_identity(fresh_b, class_ipsec_nfa);
    EXPECT_EQ(fresh_a.ipsec_id.size(), 38u);
    EXPECT_NE(fresh_a.ipsec_id, fresh_b.ipsec_id);
}

TEST(Links, RecordOwnersAndReferencesInLinkOrder) {
    ipsec_policy policy;
    ipsec_isakmp_policy isakmp;
    ipsec_nfa first, second;
    assign_identity(policy, class_ipsec_policy);
    assign_identity(isakmp, class_ipsec_isakmp_policy);
    assign_identity(first, class_ipsec_nfa);
    assign_identity(second, class_ipsec_nfa);

    // The parent's reference field receives the child's store_path, and the child's owners receive
    // the parent's store_path. Listed links keep the order of the calls, and the parent gets no
    // owner of its own.
    link_single(isakmp, policy, policy.isakmp_reference);
    link_listed(first, policy, policy.nfa_references);
    link_listed(second, policy, policy.nfa_references);

    const std::vector<std::string> policy_owner{store_path(policy)};
    EXPECT_EQ(policy.isakmp_reference, store_path(isakmp));
    EXPECT_EQ(policy.nfa_references,
              (std::vector<std::string>{store_path(first), store_path(second)}));
    EXPECT_EQ(isakmp.owners, policy_owner);
    EXPECT_EQ(first.owners, policy_owner);
    EXPECT_EQ(second.owners, policy_owner);
    EXPECT_TRUE(policy.owners.empty());
}

}  // namespace
