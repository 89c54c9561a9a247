/*
 * Writes the "ipsecData" blobs the header describes, one encoder per policy class. Each encoder
 * calls begin_ipsec_frame, which empties the buffer and reserves the length word; appends its
 * fields in a fixed order through the primitive appenders; then calls end_ipsec_frame, which
 * back-fills the length and adds the closing zero byte. All integers go out little-endian byte by
 * byte, so the result does not depend on host byte order. The decoders in ipsec_decode.h must read
 * the fields in exactly the order written here.
 */
#include "ipsec2k/ipsec_misc.h"

#include <limits>

#include "ipsec2k/contract.h"

namespace tavrel::ipsec2k {

namespace {

constexpr GUID policy_data_type{0x22202163, 0x4F4C, 0x11D1,
                                {0x86, 0x3B, 0x00, 0xA0, 0x24, 0x8D, 0x30, 0x21}};
constexpr GUID isakmp_policy_data_type{0x80DC20B8, 0x2EC8, 0x11D1,
                                       {0xA8, 0x9E, 0x00, 0xA0, 0x24, 0x8D, 0x30, 0x21}};
constexpr GUID negotiation_policy_data_type{0x80DC20B9, 0x2EC8, 0x11D1,
                                            {0xA8, 0x9E, 0x00, 0xA0, 0x24, 0x8D, 0x30, 0x21}};
constexpr GUID filter_data_type{0x80DC20B5, 0x2EC8, 0x11D1,
                                {0xA8, 0x9E, 0x00, 0xA0, 0x24, 0x8D, 0x30, 0x21}};
constexpr GUID nfa_data_type{0x11BBAC00, 0x498D, 0x11D1,
                             {0x86, 0x39, 0x00, 0xA0, 0x24, 0x8D, 0x30, 0x21}};

// Copies a fixed-size byte array verbatim; used for addresses, GUID Data4 and the raw header and
// trailer arrays.
template <size_t N>
void append_array(ipsec_blob& buffer, const std::array<uint8_t, N>& bytes) {
    append_bytes(buffer, bytes.data(), bytes.size());
}

}  // namespace

const GUID& ipsec_data_type_guid(ipsec_class kind) {
    switch (kind) {
        case ipsec_class::policy: return policy_data_type;
        case ipsec_class::isakmp_policy: return isakmp_policy_data_type;
        case ipsec_class::negotiation_policy: return negotiation_policy_data_type;
        case ipsec_class::filter: return filter_data_type;
        case ipsec_class::nfa: return nfa_data_type;
    }
    // Reached only when kind holds none of the five enumerators, for example a value cast from an
    // integer.
    contract_violation("kind is a known ipsec_class", __FILE__, __LINE__);
}

void begin_ipsec_frame(ipsec_blob& buffer, const GUID& type) {
    buffer.clear();
    append_guid(buffer, type);
    // The four placeholder bytes sit at offsets 16 to 19, right after the 16-byte GUID, where
    // end_ipsec_frame overwrites them.
    append_u32(buffer, 0);  // length, filled in by end_ipsec_frame
}

void end_ipsec_frame(ipsec_blob& buffer) {
    // The payload must not be empty; each encoder writes at least one u32, so a header-only buffer
    // means the frame was never begun or was cut short.
    IPSEC2K_CONTRACT(buffer.size() > ipsec_frame_header_size);
    // The length counts only the payload, not the header or the closing zero. For a policy blob
    // the payload is 4 bytes, so the length is 4 and the blob is 4 + ipsec_frame_overhead = 25
    // bytes.
    const size_t payload = buffer.size() - ipsec_frame_header_size;
    IPSEC2K_CONTRACT(payload <= std::numeric_limits<uint32_t>::max());
    for (size_t i = 0; i < 4; ++i) {
        // Byte i of the little-endian length goes to offset 16 + i.
        buffer[16 + i] = static_cast<uint8_t>(payload >> (8 * i));
    }
    // The closing zero byte is appended after the length is computed, so it never counts toward
    // the length.
    buffer.push_back(0);
}

void append_u32(ipsec_blob& buffer, uint32_t value) {
    for (int i = 0; i < 4; ++i) buffer.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void append_u16(ipsec_blob& buffer, uint16_t value) {
    buffer.push_back(static_cast<uint8_t>(value));
    buffer.push_back(static_cast<uint8_t>(value >> 8));
}

void append_i32(ipsec_blob& buffer, int32_t value) {
    append_u32(buffer, static_cast<uint32_t>(value));
}

void append_addr(ipsec_blob& buffer, const ipv4_address& address) {
    append_array(buffer, address);
}

// Data1, Data2 and Data3 are written as little-endian integers and Data4 as its 8 raw bytes,
// giving 16 bytes.
void append_guid(ipsec_blob& buffer, const GUID& guid) {
    append_u32(buffer, guid.Data1);
    append_u16(buffer, guid.Data2);
    append_u16(buffer, guid.Data3);
    append_array(buffer, guid.Data4);
}

void append_wtext(ipsec_blob& buffer, const std::u16string& text) {
    // The bound keeps 2 x size + 2 within a u32.
    IPSEC2K_CONTRACT(text.size() < (std::numeric_limits<uint32_t>::max() - 2) / 2);
    // The byte count includes the zero unit. For "ab" it is 6, and the whole wtext takes 4 + 6 =
    // 10 bytes; an empty text takes 6 bytes.
    append_u32(buffer, static_cast<uint32_t>(2 * text.size() + 2));
    for (const char16_t unit : text) append_u16(buffer, static_cast<uint16_t>(unit));
    append_u16(buffer, 0);
}

void append_bytes(ipsec_blob& buffer, const uint8_t* bytes, size_t size) {
    buffer.insert(buffer.end(), bytes, bytes + size);
}

void encode_ipsec_data(const ipsec_policy& policy, ipsec_blob& buffer) {
    begin_ipsec_frame(buffer, policy_data_type);
    append_u32(buffer, policy.polling_interval);
    end_ipsec_frame(buffer);
}

void encode_ipsec_data(const ipsec_isakmp_policy& isakmp, ipsec_blob& buffer) {
    begin_ipsec_frame(buffer, isakmp_policy_data_type);
    // The three header parts are 20 + 4 + 36 = 60 bytes. The method count follows, then 16 words
    // (64 bytes) per method.
    append_array(buffer, isakmp.header_bytes_0);
    append_u32(buffer, isakmp.header_word_20);
    append_array(buffer, isakmp.header_bytes_24);
    append_u32(buffer, static_cast<uint32_t>(isakmp.security_methods.size()));
    for (const isakmp_security_method& method : isakmp.security_methods) {
        append_u32(buffer, method.word_0);
        append_u32(buffer, method.encryption);
        for (const uint32_t word : method.words_8) append_u32(buffer, word);
        append_u32(buffer, method.hash);
        for (const uint32_t word : method.words_20) append_u32(buffer, word);
        append_u32(buffer, method.group);
        append_u32(buffer, method.word_48);
        append_u32(buffer, method.word_52);
        append_u32(buffer, method.lifetime_seconds);
        append_u32(buffer, method.word_60);
    }
    end_ipsec_frame(buffer);
}

void encode_ipsec_data(const ipsec_negotiation_policy& negotiation, ipsec_blob& buffer) {
    begin_ipsec_frame(buffer, negotiation_policy_data_type);
    append_u32(buffer, static_cast<uint32_t>(negotiation.offers.size()));
    for (const ipsec_security_offer& offer : negotiation.offers) {
        append_u32(buffer, offer.word_0);
        append_u32(buffer, offer.word_4);
        append_u32(buffer, offer.word_8);
        append_u32(buffer, offer.pfs);
        // algorithm_count is written as stored, but all three algorithm entries follow regardless.
        // Each offer is therefore 14 words (56 bytes), unused entries included.
        append_u32(buffer, offer.algorithm_count);
        for (const ipsec_offer_algorithm& algorithm : offer.algorithms) {
            append_u32(buffer, algorithm.encryption);
            append_u32(buffer, algorithm.integrity);
            append_u32(buffer, algorithm.operation);
        }
    }
    end_ipsec_frame(buffer);
}

void encode_ipsec_data(const ipsec_filter& filter, ipsec_blob& buffer) {
    begin_ipsec_frame(buffer, filter_data_type);
    append_u32(buffer, static_cast<uint32_t>(filter.entries.size()));
    for (const ipsec_filter_spec& entry : filter.entries) {
        append_wtext(buffer, entry.text_1);
        append_wtext(buffer, entry.text_2);
        append_wtext(buffer, entry.text_3);
        // Apart from the three texts, each entry has a fixed 52 bytes: GUID 16, mirrored 4, five
        // addresses 20, protocol 4, two ports 4, trailer 4.
        append_guid(buffer, entry.spec_id);
        append_u32(buffer, entry.mirrored);
        append_addr(buffer, entry.source_address);
        append_addr(buffer, entry.source_mask);
        append_addr(buffer, entry.destination_address);
        append_addr(buffer, entry.destination_mask);
        append_addr(buffer, entry.tunnel_address);
        append_u32(buffer, entry.protocol);
        append_u16(buffer, entry.source_port);
        append_u16(buffer, entry.destination_port);
        append_array(buffer, entry.trailer);
    }
    end_ipsec_frame(buffer);
}

void encode_ipsec_data(const ipsec_nfa& rule, ipsec_blob& buffer) {
    begin_ipsec_frame(buffer, nfa_data_type);
    append_u32(buffer, static_cast<uint32_t>(rule.auth_methods.size()));
    for (const ipsec_auth_method& method : rule.auth_methods) {
        append_u32(buffer, method.type);
        append_wtext(buffer, method.text);
    }
    // The signed value is stored as two's complement, so nfa_interface_type_all (-3) becomes
    // 0xFFFFFFFD.
    append_i32(buffer, rule.interface_type);
    append_wtext(buffer, rule.interface_name);
    append_addr(buffer, rule.tunnel_address);
    append_u32(buffer, rule.flag_word_1);
    append_u32(buffer, rule.flag_word_2);
    append_wtext(buffer, rule.endpoint_name);
    // All seven words are written unconditionally, closing the payload.
    for (const uint32_t word : rule.constant_block) append_u32(buffer, word);
    end_ipsec_frame(buffer);
}

}  // namespace tavrel::ipsec2k
