// The ipsecData blobs, byte for byte.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ipsec2k/ipsec_misc.h"
#include "ipsec2k/ipsec_profile.h"
#include "policy_test_support.h"

using namespace tavrel::ipsec2k;
using policy_test::bytes_of;
using policy_test::hex;
using policy_test::selector;

namespace {

const std::string policy_type = "63 21 20 22 4c 4f d1 11 86 3b 00 a0 24 8d 30 21";
const std::string isakmp_type = "b8 20 dc 80 c8 2e d1 11 a8 9e 00 a0 24 8d 30 21";
const std::string negotiation_type = "b9 20 dc 80 c8 2e d1 11 a8 9e 00 a0 24 8d 30 21";
const std::string filter_type = "b5 20 dc 80 c8 2e d1 11 a8 9e 00 a0 24 8d 30 21";
const std::string nfa_type = "00 ac bb 11 8d 49 d1 11 86 39 00 a0 24 8d 30 21";

// A tunnel as the connection start builds it: 192.168.1.0/24 here,
// 10.1.0.0/16 behind the gateway 198.51.100.7, certificate authentication.
std::unique_ptr<k7_the_ipsec_profile> sample_tunnel(const char* pre_shared_key,
                                                    const char* certificate_subject) {
    auto profile = new_ipsec_profile();
    profile->set_main_mode(3, 2, 2, 3000);
    EXPECT_TRUE(profile->add_tunnel(selector({192, 168, 1, 0}, {255, 255, 255, 0}),
                                    selector({10, 1, 0, 0}, {255, 255, 0, 0}), 0,
                                    {192, 168, 1, 20}, {198, 51, 100, 7}, 3, 2, false,
                                    pre_shared_key, certificate_subject));
    return profile;
}

// An empty profile's policy blob has 25 bytes: the 16-byte type identifier, the little-endian
// length 04 00 00 00, four payload bytes and one final zero. The later size checks break every
// blob into these same parts.
TEST(PolicyBlob, IsTheTwentyFiveByteWorkedExample) {
    const auto profile = new_ipsec_profile();
    ipsec_blob blob;
    // encode_ipsec_data fills the blob passed to it, so one buffer can take several encodings in
    // turn; the Encoding test checks that nothing is left over from before.
    encode_ipsec_data(profile->policy(), blob);
    EXPECT_EQ(hex(blob), policy_type + " 04 00 00 00 30 2a 00 00 00");
}

// The 3 and 2 passed to add_tunnel in sample_tunnel show up here as the words 03 00 00 00 and 02
// 00 00 00 after the first zero run.
TEST(NegotiationPolicyBlob, IsTheWorkedExampleFor3desSha1WithoutPfs) {
    const auto profile = sample_tunnel(nullptr, "CN=Test CA");
    ipsec_blob blob;
    encode_ipsec_data(profile->negotiation_policies().at(0), blob);
    // Expected text goes through bytes_of and back through hex, so the "0*16" runs are expanded
    // and a mismatch is shown byte by byte; the payload length 0x3c (60) gives 16 + 4 + 60 + 1 =
    // 81 bytes.
    EXPECT_EQ(hex(blob), hex(bytes_of(negotiation_type +
                                      " 3c 00 00 00  01 00 00 00  0*16  01 00 00 00"
                                      " 03 00 00 00 02 00 00 00 02 00 00 00  0*24  00")));
    EXPECT_EQ(blob.size(), 81u);
}

// The four arguments of set_main_mode(3, 2, 2, 3000) in sample_tunnel are what this blob's single
// method holds; the payload length 0x80 (128) gives the 149 bytes checked in BlobSizes.
TEST(IsakmpPolicyBlob, HoldsHeaderWordAndTheMainModeMethod) {
    const auto profile = sample_tunnel(nullptr, "CN=Test CA");
    ipsec_blob blob;
    encode_ipsec_data(profile->isakmp_policy(), blob);
    // length 128: header (20 zero, word 1, 36 zero), one method of sixteen
    // words: 3DES at 4, SHA1 at 16, group 2 at 44, 3000 s (0x0bb8) at 56.
    EXPECT_EQ(hex(blob), hex(bytes_of(isakmp_type +
                                      " 80 00 00 00  0*20 01 00 00 00 0*36  01 00 00 00"
                                      " 0*4 03 00 00 00 0*8 02 00 00 00 0*24 02 00 00 00"
                                      " 0*8 b8 0b 00 00 0*4  00")));
}

// The selectors carry ports 500 and 4500 with protocol 17, so the port words are written; the mask
// of all ones on the destination is kept byte for byte.
TEST(FilterBlob, KeepsAddressBytesAndWritesPortsForUdp) {
    auto profile = new_ipsec_profile();
    ASSERT_TRUE(profile->add_tunnel(selector({192, 168, 1, 0}, {255, 255, 255, 0}, 500),
                                    selector({10, 0, 0, 5}, {255, 255, 255, 255}, 4500), 17,
                                    {192, 168, 1, 20}, {198, 51, 100, 7}, 3, 2, false, nullptr,
                                    "CN=Test CA"));
    ipsec_filter outbound = profile->filter_lists().at(0);
    // The spec_id is replaced with a fixed GUID so the expected bytes do not depend on whatever
    // value the profile holds; its first three fields come out little-endian (04 03 02 01, 06 05,
    // 08 07) and the last eight bytes keep their order.
    outbound.entries.at(0).spec_id = GUID{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
    ipsec_blob blob;
    encode_ipsec_data(outbound, blob);
    // Ports are two little-endian bytes each: 500 is 0x01f4 and becomes f4 01, and 4500 is 0x1194
    // and becomes 94 11; protocol 17 becomes 11 00 00 00.
    EXPECT_EQ(hex(blob),
              hex(bytes_of(filter_type + " 4a 00 00 00  01 00 00 00"
                                         " 02 00 00 00 00 00  02 00 00 00 00 00  02 00 00 00 00 00"
                                         " 04 03 02 01 06 05 08 07 09 0a 0b 0c 0d 0e 0f 10"
                                         " 00 00 00 00"                     // not mirrored
                                         " c0 a8 01 00  ff ff ff 00"        // source
                                         " 0a 00 00 05  ff ff ff ff"        // destination
                                         " 00 00 00 00"                     // tunnel address
                                         " 11 00 00 00  f4 01  94 11"       // UDP 500 -> 4500
                                         " 00 00 00 00  00")));
    // The length 0x4a (74) gives 16 + 4 + 74 + 1 = 95 bytes.
    EXPECT_EQ(blob.size(), 95u);
}

TEST(RuleBlob, CarriesAuthenticationTunnelFlagsAndTheConstantBlock) {
    const auto profile = sample_tunnel(nullptr, "CA");
    ipsec_blob blob;
    encode_ipsec_data(profile->rules().at(0), blob);
    EXPECT_EQ(hex(blob),
              hex(bytes_of(nfa_type + " 4a 00 00 00  01 00 00 00"
                                      " 03 00 00 00  06 00 00 00 43 00 41 00 00 00"  // certificate "CA"
                                      " fd ff ff ff  02 00 00 00 00 00"              // interface -3, ""
                                      " c6 33 64 07  01 00 00 00  01 00 00 00"       // tunnel to gateway
                                      " 02 00 00 00 00 00"                           // endpoint name ""
                                      " 01*16  01 00 00 00  05 00 00 00  00 00 00 00  00")));
    // As with the filter blob, the length 0x4a gives 95 bytes; that is the "CA" subject size,
    // which BlobSizes reaches as 91 + 2 * 2.
    EXPECT_EQ(blob.size(), 95u);
}

// Only the rule blob depends on the authentication text; every other class keeps the same size
// whatever key or subject the tunnel has.
TEST(BlobSizes, FollowThePayloadOfEachClass) {
    struct size_case {
        const char* name;
        const char* pre_shared_key;
        const char* certificate_subject;
        // Worked from the cases: the rule size is 91 plus two bytes per UTF-16 unit of the key or
        // subject. "CN=Test CA" has ten units and gives 111, and "k" has one unit and gives 93;
        // the last case expects five units.
        size_t rule_size;
    } const cases[] = {
        {"ten-unit certificate subject", nullptr, "CN=Test CA", 111},
        {"one-unit key", "k", nullptr, 93},
        {"non-ASCII key counts UTF-16 units", "cl\xC3\xA9\xF0\x9F\x94\x91", nullptr, 91 + 2 * 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto profile = sample_tunnel(c.pre_shared_key, c.certificate_subject);
        ipsec_blob blob;
        // The same blob is reused on purpose: each size check below only holds if every encoding
        // replaces what the buffer held.
        encode_ipsec_data(profile->policy(), blob);
        EXPECT_EQ(blob.size(), 25u);
        encode_ipsec_data(profile->isakmp_policy(), blob);
        EXPECT_EQ(blob.size(), 149u);
        encode_ipsec_data(profile->negotiation_policies().at(0), blob);
        EXPECT_EQ(blob.size(), 81u);
        // Each filter list is checked, not just the first, so both lists of the tunnel must encode
        // to 95 bytes.
        for (const ipsec_filter& list : profile->filter_lists()) {
            encode_ipsec_data(list, blob);
            EXPECT_EQ(blob.size(), 95u);
        }
        for (const ipsec_nfa& rule : profile->rules()) {
            encode_ipsec_data(rule, blob);
            EXPECT_EQ(blob.size(), c.rule_size);
            // The length field counts the payload only.
            EXPECT_EQ(blob[16] | blob[17] << 8 | blob[18] << 16 | blob[19] << 24,
                      static_cast<int>(c.rule_size - 21));
            EXPECT_EQ(blob.back(), 0);
        }
    }
}

TEST(BlobHead, IsTheTypeGuidOfTheClass) {
    const auto profile = sample_tunnel(nullptr, "CN=Test CA");
    ipsec_blob blob;
    // The lambda captures the blob by reference, so each call reads the first 16 bytes of the
    // latest encoding.
    auto head = [&blob] { return hex({blob.begin(), blob.begin() + 16}); };
    encode_ipsec_data(profile->policy(), blob);
    EXPECT_EQ(head(), policy_type);
    encode_ipsec_data(profile->isakmp_policy(), blob);
    EXPECT_EQ(head(), isakmp_type);
    encode_ipsec_data(profile->negotiation_policies().at(0), blob);
    EXPECT_EQ(head(), negotiation_type);
    encode_ipsec_data(profile->filter_lists().at(0), blob);
    EXPECT_EQ(head(), filter_type);
    encode_ipsec_data(profile->rules().at(0), blob);
    EXPECT_EQ(head(), nfa_type);
}

// The four-byte count is in bytes and includes the two-byte terminator: "" gives 2, "A" gives 4
// and a two-unit character gives 6.
TEST(Wtext, CountsTheTerminatingZero) {
    ipsec_blob buffer;
    append_wtext(buffer, u"");
    EXPECT_EQ(hex(buffer), "02 00 00 00 00 00");
    buffer.clear();
    append_wtext(buffer, u"A");
    EXPECT_EQ(hex(buffer), "04 00 00 00 41 00 00 00");
    buffer.clear();
    append_wtext(buffer, u"\U0001F511");  // two UTF-16 units, little-endian each
    EXPECT_EQ(hex(buffer), "06 00 00 00 3d d8 11 dd 00 00");
}

TEST(Encoding, ReplacesWhatTheBufferHeld) {
    const auto profile = sample_tunnel(nullptr, "CN=Test CA");
    ipsec_blob first;
    encode_ipsec_data(profile->rules().at(1), first);
    // 300 bytes of 0xAA are longer than any blob, so any byte left over would show up as a
    // difference from the first encoding.
    ipsec_blob again(300, 0xAA);
    encode_ipsec_data(profile->rules().at(1), again);
    EXPECT_EQ(hex(again), hex(first));
    // A second encoding into the same buffer must also give identical bytes.
    encode_ipsec_data(profile->rules().at(1), again);
    EXPECT_EQ(hex(again), hex(first));
}

TEST(EncodingDeathTest, AFrameWithoutPayloadEndsTheProgram) {
    ipsec_blob buffer;
    begin_ipsec_frame(buffer, ipsec_data_type_guid(ipsec_class::policy));
    // Closing a frame right after its header fails the assertion named in the message and ends the
    // process; EXPECT_DEATH runs it in a child process.
    EXPECT_DEATH(end_ipsec_frame(buffer), "buffer.size\\(\\) > ipsec_frame_header_size");
}

}  // namespace
