// Reading ipsecData blobs back: exact round trips, and refusal of every kind
// of damaged or hostile blob without a crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ipsec2k/ipsec_decode.h"
#include "ipsec2k/ipsec_misc.h"
#include "ipsec2k/ipsec_profile.h"
#include "policy_test_support.h"

using namespace tavrel::ipsec2k;
using policy_test::selector;

namespace {

// The record as the blob alone describes it: identity, references, action
// and type are registry values and never pass through the blob.
ipsec_policy blob_part(ipsec_policy record) {
    // Assigning a default base wipes every field of the ipsec_object base in one step. Only the
    // fields the blob carries are left for the comparison with a decoded record.
    static_cast<ipsec_object&>(record) = {};
    record.isakmp_reference.clear();
    record.nfa_references.clear();
    return record;
}
// For this class, only the base fields lie outside the blob.
ipsec_isakmp_policy blob_part(ipsec_isakmp_policy record) {
    static_cast<ipsec_object&>(record) = {};
    return record;
}
ipsec_negotiation_policy blob_part(ipsec_negotiation_policy record) {
    static_cast<ipsec_object&>(record) = {};
    // action and type are zeroed because the blob never carries them.
    record.action = record.type = 0;
    return record;
}
ipsec_filter blob_part(ipsec_filter record) {
    static_cast<ipsec_object&>(record) = {};
    return record;
}
ipsec_nfa blob_part(ipsec_nfa record) {
    static_cast<ipsec_object&>(record) = {};
    // A rule's filter and negotiation references are registry links, so the blob cannot restore
    // them.
    record.filter_references.clear();
    record.negotiation_policy_reference.clear();
    return record;
}

// One encoded object with a way to decode blobs as its class.
struct sample {
    // name labels failures; kind is the class that the blob's type GUID must identify.
    std::string name;
    ipsec_class kind;
    // Encoded once by make_sample; tests copy it before damaging it.
    ipsec_blob blob;
    // Decodes into a fresh record; true when the result equals the original's
    // blob part. reason receives the decoder's text.
    std::function<bool(const ipsec_blob&, std::string&, bool&)> decode;
};

template <typename Record>
sample make_sample(std::string name, ipsec_class kind, const Record& record) {
    // The lambda captures the blob part by value, so each sample carries its own expected record.
    // The lambda's Record type decodes every blob as the sample's class, whatever GUID the blob
    // holds.
    sample s{std::move(name), kind, {}, {}};
    encode_ipsec_data(record, s.blob);
    s.decode = [expected = blob_part(record)](const ipsec_blob& blob, std::string& reason,
                                              bool& same) {
        Record decoded;
        const bool ok = decode_ipsec_data(blob, decoded, reason);
        // same is true only after a successful decode, so a failed decode never counts as a match.
        same = ok && decoded == expected;
        return ok;
    };
    return s;
}

std::vector<sample> samples() {
    // Each of the three profiles adds its policy, its ISAKMP policy, and every negotiation policy,
    // filter list and rule it makes. The profiles differ in protocol, PFS, and key or certificate
    // subject. Hand-built objects then cover field values and list lengths that no profile
    // produces.
    std::vector<sample> all;
    auto add_profile = [&all](const std::string& label, uint8_t protocol, bool pfs,
                              const char* key, const char* subject) {
        auto profile = new_ipsec_profile();
        profile->set_main_mode(3, 2, 2, 3000);
        EXPECT_TRUE(profile->add_tunnel(selector({192, 168, 1, 0}, {255, 255, 255, 0}, 1701),
                                        selector({10, 1, 0, 0}, {255, 255, 0, 0}, 4500),
                                        protocol, {192, 168, 1, 20}, {198, 51, 100, 7}, 3, 2, pfs,
                                        key, subject));
        EXPECT_TRUE(profile->add_default_response(1, 0, !pfs, key, subject));
        all.push_back(make_sample(label + " policy", ipsec_class::policy, profile->policy()));
        all.push_back(
            make_sample(label + " isakmp", ipsec_class::isakmp_policy, profile->isakmp_policy()));
        for (const auto& n : profile->negotiation_policies()) {
            all.push_back(make_sample(label + " negotiation", ipsec_class::negotiation_policy, n));
        }
        for (const auto& f : profile->filter_lists()) {
            all.push_back(make_sample(label + " filter", ipsec_class::filter, f));
        }
        for (const auto& r : profile->rules()) {
            all.push_back(make_sample(label + " rule", ipsec_class::nfa, r));
        }
    };
    // The key holds two-, three- and four-byte UTF-8 sequences, so its widened text contains a
    // surrogate pair.
    add_profile("non-ASCII key, UDP ports, PFS", 17, true, "p\xC3\xA4ss \xE2\x82\xAC\xF0\x9F\x94\x91",
                nullptr);
    add_profile("certificate subject, any protocol", 0, false, nullptr, "CN=Test CA, O=Tavrel");
    // A lone 0xE9 byte is not valid UTF-8, so this key takes widen_text's byte-for-byte path.
    add_profile("latin-1 key, TCP", 6, false, "cl\xE9", nullptr);

    // Objects with contents the profile never makes, to cover every field.
    ipsec_isakmp_policy isakmp;
    // Nonzero values in spare header bytes and in each method word make a misplaced or skipped
    // field show up as a mismatch. word_0 numbers the three methods 1 to 3, so their order is
    // checked too.
    isakmp.header_bytes_0[3] = 7;
    isakmp.header_word_20 = 0xFFFFFFFF;
    isakmp.header_bytes_24[35] = 9;
    for (uint32_t i = 0; i < 3; ++i) {
        isakmp_security_method m;
        m.word_0 = i + 1;
        m.encryption = 3;
        m.words_8 = {4, 5};
        m.hash = 1;
        m.words_20 = {6, 7, 8, 9, 10, 11};
        m.group = 14;
        m.word_48 = 12;
        m.word_52 = 13;
        m.lifetime_seconds = 0x12345678;
        m.word_60 = 15;
        isakmp.security_methods.push_back(m);
    }
    all.push_back(make_sample("isakmp with three methods", ipsec_class::isakmp_policy, isakmp));
    // The empty lists here and below cover a count of zero.
    all.push_back(make_sample("isakmp without methods", ipsec_class::isakmp_policy,
                              ipsec_isakmp_policy{}));

    ipsec_negotiation_policy negotiation;
    negotiation.offers.resize(2);
    // Only the second offer is filled, so the decoder must read both offers from their own places.
    negotiation.offers[1] = {1, 2, 3, 1, 3, {{{1, 0, 2}, {3, 1, 2}, {3, 2, 2}}}};
    all.push_back(make_sample("negotiation with two offers", ipsec_class::negotiation_policy,
                              negotiation));

    ipsec_filter filter;
    filter.entries.resize(2);
    filter.entries[1].text_1 = u"one";
    filter.entries[1].text_3 = u"\U0001F511 three";
    // new_guid makes spec_id random, so each call of samples() yields a different blob for this
    // filter.
    filter.entries[1].spec_id = new_guid();
    filter.entries[1].mirrored = 1;
    filter.entries[1].tunnel_address = {203, 0, 113, 1};
    filter.entries[1].source_port = 0xFFFF;
    filter.entries[1].trailer = {1, 2, 3, 4};
    all.push_back(make_sample("filter with two entries and texts", ipsec_class::filter, filter));
    all.push_back(make_sample("filter without entries", ipsec_class::filter, ipsec_filter{}));

    ipsec_nfa rule;
    rule.auth_methods = {{auth_certificate, u"CN=A"}, {auth_pre_shared_key, u""}};
    // -1 sets every bit of the field.
    rule.interface_type = -1;
    rule.interface_name = u"eth0";
    rule.endpoint_name = u"gw.example";
    rule.constant_block = {1, 2, 3, 4, 5, 6, 7};
    all.push_back(make_sample("rule with two methods and names", ipsec_class::nfa, rule));
    all.push_back(make_sample("rule without methods", ipsec_class::nfa, ipsec_nfa{}));
    return all;
}

// A frame around the given payload, with the right length and final zero.
ipsec_blob framed(ipsec_class kind, const ipsec_blob& payload) {
    // The frame is a 16-byte type GUID, then a little-endian payload length at offset 16, the
    // payload from offset 20, and a final zero byte. end_ipsec_frame fills in the length and the
    // zero.
    ipsec_blob blob;
    begin_ipsec_frame(blob, ipsec_data_type_guid(kind));
    blob.insert(blob.end(), payload.begin(), payload.end());
    if (payload.empty()) {
        blob.push_back(0);  // end_ipsec_frame insists on a payload; length stays 0
        return blob;
    }
    end_ipsec_frame(blob);
    return blob;
}

ipsec_blob payload_of(const ipsec_blob& blob) {
    // Strips the 20-byte head and the final zero; the blob must hold at least 21 bytes.
    return {blob.begin() + 20, blob.end() - 1};
}

void put_u32(ipsec_blob& bytes, size_t offset, uint32_t value) {
    // Little-endian, least significant byte first: 5 becomes 05 00 00 00. at() throws instead of
    // writing past the end.
    for (size_t i = 0; i < 4; ++i) bytes.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
}

std::string prefix_of(ipsec_class kind) {
    // Every failure reason begins with this, for example "ipsecData of ipsecFilter: ".
    return std::string("ipsecData of ") + class_name(kind) + ": ";
}

TEST(PolicyDecode, EveryClassRoundTripsExactly) {
    for (const sample& s : samples()) {
        // reason starts as "stale", so a success must actively clear it.
        std::string reason = "stale";
        bool same = false;
        EXPECT_TRUE(s.decode(s.blob, reason, same)) << s.name << ": " << reason;
        EXPECT_TRUE(same) << s.name;
        EXPECT_EQ(reason, "") << s.name;
        // The class must be read from the type GUID alone, independent of the decode above.
        EXPECT_EQ(identify_ipsec_data(s.blob), s.kind) << s.name;
    }
}

TEST(PolicyDecode, LeavesIdentityAndReferencesAlone) {
    auto profile = new_ipsec_profile();
    ASSERT_TRUE(profile->add_tunnel(selector({192, 168, 1, 0}, {255, 255, 255, 0}),
                                    selector({10, 1, 0, 0}, {255, 255, 0, 0}), 0,
                                    {192, 168, 1, 20}, {198, 51, 100, 7}, 3, 2, false, nullptr,
                                    "CN=Test CA"));
    const ipsec_nfa& original = profile->rules().at(0);
    ipsec_blob blob;
    encode_ipsec_data(original, blob);

    // target starts as a copy, so its identity and references already equal the original's. The
    // decode must refill only the cleared fields from the blob and keep the rest.
    ipsec_nfa target = original;
    target.auth_methods.clear();
    target.tunnel_address = {};
    std::string reason;
    ASSERT_TRUE(decode_ipsec_data(blob, target, reason)) << reason;
    EXPECT_TRUE(target == original);
}

TEST(PolicyDecode, FailureLeavesTheRecordUnchanged) {
    auto profile = new_ipsec_profile();
    ipsec_blob blob;
    encode_ipsec_data(profile->isakmp_policy(), blob);
    // Dropping two bytes breaks the frame; the decode must fail without touching target.
    blob.erase(blob.end() - 2, blob.end());
    ipsec_isakmp_policy target = profile->isakmp_policy();
    std::string reason;
    EXPECT_FALSE(decode_ipsec_data(blob, target, reason));
    EXPECT_TRUE(target == profile->isakmp_policy());
}

TEST(PolicyDecode, RefusesEveryTruncation) {
    for (const sample& s : samples()) {
        SCOPED_TRACE(s.name);
        std::string reason;
        bool same = false;
        // Cut anywhere: the frame no longer adds up.
        for (size_t size = 0; size < s.blob.size(); ++size) {
            // Every prefix shorter than the blob, from the empty one up, must fail with the class
            // prefix.
            const ipsec_blob cut(s.blob.begin(), s.blob.begin() + size);
            ASSERT_FALSE(s.decode(cut, reason, same)) << size;
            ASSERT_EQ(reason.rfind(prefix_of(s.kind), 0), 0u) << reason;
        }
        // Payload cut anywhere inside a frame that adds up: the fields don't.
        const ipsec_blob payload = payload_of(s.blob);
        for (size_t size = 0; size < payload.size(); ++size) {
            // framed recomputes the length, so the frame is consistent and only the payload
            // decoder can catch the cut.
            const ipsec_blob cut = framed(s.kind, {payload.begin(), payload.begin() + size});
            ASSERT_FALSE(s.decode(cut, reason, same)) << size;
            ASSERT_EQ(reason.rfind(prefix_of(s.kind), 0), 0u) << reason;
        }
    }
}

TEST(PolicyDecode, RefusesBrokenFrames) {
    auto profile = new_ipsec_profile();
    ipsec_blob good;
    // The default profile's policy is four payload bytes long, so its length field reads 4. In the
    // cases below, 5 and 3 miss by one, and 24 adds the 20-byte head.
    encode_ipsec_data(profile->policy(), good);
    struct frame_case {
        const char* name;
        std::function<void(ipsec_blob&)> damage;
        const char* reason;
    } const cases[] = {
        {"another class's GUID",
         [](ipsec_blob& b) {
             // The NFA class's GUID replaces the first 16 bytes, and the reason names the class it
             // belongs to.
             ipsec_blob head;
             append_guid(head, ipsec_data_type_guid(ipsec_class::nfa));
             std::copy(head.begin(), head.end(), b.begin());
         },
         "type GUID of ipsecNFA"},
        {"unknown GUID", [](ipsec_blob& b) { b[15] ^= 1; }, "unknown type GUID"},
        {"length one more", [](ipsec_blob& b) { put_u32(b, 16, 5); },
         "length field does not match the blob size"},
        {"length one less", [](ipsec_blob& b) { put_u32(b, 16, 3); },
         "length field does not match the blob size"},
        {"length counting the header", [](ipsec_blob& b) { put_u32(b, 16, 24); },
         "length field does not match the blob size"},
        {"huge length", [](ipsec_blob& b) { put_u32(b, 16, 0xFFFFFFFF); },
         "length field does not match the blob size"},
        {"no final zero", [](ipsec_blob& b) { b.back() = 1; }, "final byte is not zero"},
        {"extra payload byte", [](ipsec_blob& b) { b.insert(b.end() - 1, 0); put_u32(b, 16, 5); },
         "trailing bytes after the payload"},
    };
    for (const auto& c : cases) {
        // Each case damages its own copy of the good blob.
        ipsec_blob blob = good;
        c.damage(blob);
        ipsec_policy target;
        std::string reason;
        EXPECT_FALSE(decode_ipsec_data(blob, target, reason)) << c.name;
        // The reason must match the full text, not just the prefix.
        EXPECT_EQ(reason, prefix_of(ipsec_class::policy) + c.reason) << c.name;
    }
}

TEST(PolicyDecode, RefusesCountsBeyondTheData) {
    struct count_case {
        const char* name;
        ipsec_class kind;
        size_t count_offset;  // in the payload
        const char* reason;
    } const cases[] = {
        {"isakmp", ipsec_class::isakmp_policy, 60, "security method count exceeds the data"},
        {"negotiation", ipsec_class::negotiation_policy, 0, "offer count exceeds the data"},
        {"filter", ipsec_class::filter, 0, "filter entry count exceeds the data"},
        {"rule", ipsec_class::nfa, 0, "authentication method count exceeds the data"},
    };
    // Each count offset locates a list count within the payload. The first sample of each class is
    // one made by a profile.
    std::vector<sample> all = samples();
    for (const auto& c : cases) {
        const auto s = std::find_if(all.begin(), all.end(),
                                    [&c](const sample& x) { return x.kind == c.kind; });
        ASSERT_NE(s, all.end());
        // Counts from 0x04000000 up cannot fit in what is left of the payload, so the count check
        // must refuse them. For 2, the data may hold enough bytes, so only the failure is checked,
        // not its text.
        for (const uint32_t count : {0xFFFFFFFFu, 0x80000000u, 0x04000000u, 2u}) {
            ipsec_blob blob = s->blob;
            // The offset adds the 20-byte frame head to the count's place in the payload.
            put_u32(blob, 20 + c.count_offset, count);
            std::string reason;
            bool same = false;
            EXPECT_FALSE(s->decode(blob, reason, same)) << c.name << " " << count;
            if (count > 2) {
                EXPECT_EQ(reason, prefix_of(c.kind) + c.reason) << c.name;
            }
        }
    }
}

TEST(PolicyDecode, RefusesMalformedTexts) {
    // A rule with certificate "CA": the text's byte count sits at payload
    // offset 8, its units at 12 and 14, its terminator at 16.
    ipsec_nfa rule;
    rule.auth_methods = {{auth_certificate, u"CA"}};
    ipsec_blob good;
    encode_ipsec_data(rule, good);
    const ipsec_blob payload = payload_of(good);
    // The byte count for "CA" is 6: two units plus the terminator. Setting it to 4 makes 'A' at 14
    // the last counted unit, and since 'A' is not zero the terminator is reported missing. Writing
    // 0xD800 at 14 leaves a high surrogate with no low one after it. Writing 0xDC00 at 12 puts a
    // low surrogate first.
    struct text_case {
        const char* name;
        std::function<void(ipsec_blob&)> damage;
        const char* reason;
    } const cases[] = {
        {"odd length", [](ipsec_blob& p) { put_u32(p, 8, 5); }, "bad length of authentication text"},
        {"zero length", [](ipsec_blob& p) { put_u32(p, 8, 0); }, "bad length of authentication text"},
        {"huge length", [](ipsec_blob& p) { put_u32(p, 8, 0xFFFFFFFE); },
         "truncated authentication text"},
        {"no terminator", [](ipsec_blob& p) { p[16] = 'X'; },
         "authentication text without its terminating zero"},
        {"zero inside", [](ipsec_blob& p) { p[12] = 0; }, "zero inside authentication text"},
        {"lone high surrogate", [](ipsec_blob& p) { p[14] = 0x00, p[15] = 0xd8; },
         "malformed UTF-16 in authentication text"},
        {"lone low surrogate", [](ipsec_blob& p) { p[12] = 0x00, p[13] = 0xdc; },
         "malformed UTF-16 in authentication text"},
        {"shorter length leaves bytes", [](ipsec_blob& p) { put_u32(p, 8, 4); },
         "authentication text without its terminating zero"},
        {"interface name odd", [](ipsec_blob& p) { put_u32(p, 22, 3); },
         "bad length of interface name"},
    };
    for (const auto& c : cases) {
        ipsec_blob damaged = payload;
        c.damage(damaged);
        ipsec_nfa target;
        std::string reason;
        // framed rebuilds the frame around the damaged payload, so the length still adds up and
        // the text checks are what fail.
        EXPECT_FALSE(decode_ipsec_data(framed(ipsec_class::nfa, damaged), target, reason))
            << c.name;
        EXPECT_EQ(reason, prefix_of(ipsec_class::nfa) + c.reason) << c.name;
    }
}

// Damage valid blobs at random (the frame kept consistent, so the payload
// decoder sees it): the decoder either refuses with a reason or accepts, and
// what it accepts encodes back to exactly the same bytes.
TEST(PolicyDecode, RandomDamageIsRefusedOrReadCanonically) {
    // A fixed seed makes the damage the same on every run.
    std::mt19937 random(20240611);
    int accepted = 0;
    for (const sample& s : samples()) {
        const ipsec_blob payload = payload_of(s.blob);
        for (int round = 0; round < 400; ++round) {
            ipsec_blob damaged = payload;
            // One to three edits, each one of: overwrite with a random byte, flip one bit, drop a
            // byte, or insert a random byte.
            const int edits = 1 + static_cast<int>(random() % 3);
            // The emptiness check keeps the modulo valid once erasures have used up the payload.
            for (int e = 0; e < edits && !damaged.empty(); ++e) {
                const size_t at = random() % damaged.size();
                switch (random() % 4) {
                    case 0: damaged[at] = static_cast<uint8_t>(random()); break;
                    case 1: damaged[at] ^= static_cast<uint8_t>(1u << (random() % 8)); break;
                    case 2: damaged.erase(damaged.begin() + static_cast<long>(at)); break;
                    default: damaged.insert(damaged.begin() + static_cast<long>(at),
                                            static_cast<uint8_t>(random()));
                }
            }
            // Framing after the damage keeps the length field right, so the payload decoder sees
            // every edit.
            const ipsec_blob blob = framed(s.kind, damaged);
            std::string reason;
            bool ok = false;
            ipsec_blob again;
            // Each class needs its own record type, so decode and re-encode are written out per
            // class.
            switch (s.kind) {
                case ipsec_class::policy: {
                    ipsec_policy r;
                    if ((ok = decode_ipsec_data(blob, r, reason))) encode_ipsec_data(r, again);
                    break;
                }
                case ipsec_class::isakmp_policy: {
                    ipsec_isakmp_policy r;
                    if ((ok = decode_ipsec_data(blob, r, reason))) encode_ipsec_data(r, again);
                    break;
                }
                case ipsec_class::negotiation_policy: {
                    ipsec_negotiation_policy r;
                    if ((ok = decode_ipsec_data(blob, r, reason))) encode_ipsec_data(r, again);
                    break;
                }
                case ipsec_class::filter: {
                    ipsec_filter r;
                    if ((ok = decode_ipsec_data(blob, r, reason))) encode_ipsec_data(r, again);
                    break;
                }
                case ipsec_class::nfa: {
                    ipsec_nfa r;
                    if ((ok = decode_ipsec_data(blob, r, reason))) encode_ipsec_data(r, again);
                    break;
                }
            }
            if (ok) {
                ++accepted;
                // Whatever is accepted must re-encode to the same bytes, so the decoder accepts
                // only the encoding it would write itself.
                ASSERT_TRUE(again == blob) << s.name << " round " << round;
            } else {
                ASSERT_EQ(reason.rfind(prefix_of(s.kind), 0), 0u) << reason;
                // A refusal must say more than the prefix.
                ASSERT_GT(reason.size(), prefix_of(s.kind).size());
            }
        }
    }
    EXPECT_GT(accepted, 0);  // byte edits inside plain words still decode
}

TEST(PolicyDecode, IdentifiesOnlyKnownTypeGuids) {
    ipsec_blob blob;
    encode_ipsec_data(ipsec_filter{}, blob);
    EXPECT_EQ(identify_ipsec_data(blob), ipsec_class::filter);
    // Only the first 16 bytes count: a 16-byte prefix still identifies the filter, but 15 bytes do
    // not.
    EXPECT_EQ(identify_ipsec_data({blob.begin(), blob.begin() + 16}), ipsec_class::filter);
    EXPECT_FALSE(identify_ipsec_data({blob.begin(), blob.begin() + 15}).has_value());
    // Flipping the top bit of byte 6 leaves a GUID that matches no class.
    blob[6] ^= 0x80;
    EXPECT_FALSE(identify_ipsec_data(blob).has_value());
    EXPECT_FALSE(identify_ipsec_data({}).has_value());
}

}  // namespace
