/*
 * Decodes the ipsecData blobs of the five policy-store classes into their records. decode_blob
 * checks the frame with open_frame: the type GUID, the little-endian length in bytes 16 to 19, and
 * a zero final byte. It then runs the read_payload overload for the class over the payload through
 * payload_reader, which checks the bounds of every read and keeps only the first problem. A record
 * is replaced only when its whole payload was read with nothing left over; otherwise reason names
 * the class and the problem. identify_ipsec_data tells which class a blob's leading GUID belongs
 * to.
 */
#include "ipsec2k/ipsec_decode.h"

#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "ipsec2k/ipsec_misc.h"

namespace tavrel::ipsec2k {

namespace {

// Smallest encoded sizes of the list elements, for checking counts.
constexpr size_t isakmp_method_size = 64;
// The smallest number of bytes one offer can take; used only to refuse counts that cannot fit.
constexpr size_t security_offer_size = 56;
// An empty wide text: the 4-byte length plus the 2-byte terminating zero unit.
constexpr size_t empty_wtext_size = 6;
// Three empty texts, a 16-byte GUID, the mirrored word, five 4-byte addresses and masks, protocol,
// two 2-byte ports and a 4-byte trailer: 18+16+4+20+4+2+2+4 = 70 bytes.
constexpr size_t min_filter_entry_size = 3 * empty_wtext_size + 16 + 4 + 5 * 4 + 4 + 2 + 2 + 4;
// One type word and an empty text: 10 bytes.
constexpr size_t min_auth_method_size = 4 + empty_wtext_size;

// Sequential, bounds-checked reads over a payload. The first failure is kept
// in problem; every read after it fails too.
class payload_reader {
public:
    explicit payload_reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    // position_ only grows after a size check against remaining(), so it never passes the end and
    // this cannot wrap.
    size_t remaining() const { return bytes_.size() - position_; }
    const std::string& problem() const { return problem_; }

    // Only the first problem is kept, so the reported reason points to where decoding first went
    // wrong. The result is always false, so callers can return fail(...) directly.
    bool fail(std::string problem) {
        if (problem_.empty()) problem_ = std::move(problem);
        return false;
    }

    bool bytes(uint8_t* out, size_t size, const char* field) {
        // After any failure every later read fails without moving, so chained reads stop at the
        // first error.
        if (!problem_.empty()) return false;
        // Comparing against remaining() rather than adding to position_ avoids any overflow in the
        // check.
        if (size > remaining()) return fail(std::string("truncated ") + field);
        std::memcpy(out, bytes_.data() + position_, size);
        position_ += size;
        return true;
    }

    template <size_t N>
    bool bytes(std::array<uint8_t, N>& out, const char* field) {
        return bytes(out.data(), N, field);
    }

    bool u32(uint32_t& out, const char* field) {
        uint8_t raw[4];
        if (!bytes(raw, sizeof raw, field)) return false;
        // Little-endian: bytes 01 00 00 00 give 1, and bytes 00 01 00 00 give 256.
        out = uint32_t{raw[0]} | uint32_t{raw[1]} << 8 | uint32_t{raw[2]} << 16 |
              uint32_t{raw[3]} << 24;
        return true;
    }

    bool u16(uint16_t& out, const char* field) {
        uint8_t raw[2];
        if (!bytes(raw, sizeof raw, field)) return false;
        out = static_cast<uint16_t>(raw[0] | raw[1] << 8);
        return true;
    }

    bool i32(int32_t& out, const char* field) {
        uint32_t raw = 0;
        if (!u32(raw, field)) return false;
        out = static_cast<int32_t>(raw);
        return true;
    }

    // A GUID in its in-memory field order: Data1 as u32, Data2 and Data3 as u16, then the eight
    // Data4 bytes, 16 bytes in all.
    bool guid(GUID& out, const char* field) {
        return u32(out.Data1, field) && u16(out.Data2, field) && u16(out.Data3, field) &&
               bytes(out.Data4, field);
    }

    // A list count whose elements take at least element_size bytes each must
    // fit into what is left.
    bool count(uint32_t& out, size_t element_size, const char* field) {
        if (!u32(out, field)) return false;
        // Dividing instead of multiplying cannot overflow. Example: with 100 bytes left and
        // 64-byte elements, at most 1 element fits, so a count of 2 is refused before any vector
        // is sized from it.
        if (out > remaining() / element_size) {
            return fail(std::string(field) + " exceeds the data");
        }
        return true;
    }

    // u32 byte count (even, at least 2, counting the terminating zero unit),
    // the UTF-16LE units, the zero unit. Zero units inside the text and
    // unpaired surrogates are refused: readers take the text up to the first
    // zero, and the text must convert to other encodings unchanged.
    bool wtext(std::u16string& out, const char* field) {
        uint32_t length = 0;
        if (!u32(length, field)) return false;
        // Example: a length of 2 is an empty text and a length of 8 is three units plus the zero
        // unit; 0, 1 and odd lengths are refused.
        if (length < 2 || length % 2 != 0) return fail(std::string("bad length of ") + field);
        // Checked before the string is sized, so a huge length cannot drive the allocation.
        if (length > remaining()) return fail(std::string("truncated ") + field);
        const size_t units = length / 2 - 1;
        std::u16string text(units, u'\0');
        for (size_t i = 0; i < units; ++i) {
            uint16_t unit = 0;
            // The result is not checked: the length check above guarantees every unit and the
            // terminator are there.
            u16(unit, field);
            if (unit == 0) return fail(std::string("zero inside ") + field);
            text[i] = static_cast<char16_t>(unit);
        }
        uint16_t terminator = 0;
        u16(terminator, field);
        if (terminator != 0) return fail(std::string(field) + " without its terminating zero");
        // Surrogates are checked once the text is complete, since a high surrogate's partner is
        // the unit after it.
        if (!well_formed_utf16(text)) return fail(std::string("malformed UTF-16 in ") + field);
        out = std::move(text);
        return true;
    }

private:
    static bool well_formed_utf16(const std::u16string& text) {
        for (size_t i = 0; i < text.size(); ++i) {
            const char16_t unit = text[i];
            // A high surrogate must be followed right away by a low one, and the pair is skipped
            // as one; a low surrogate on its own is refused.
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
                    return false;
                }
                ++i;
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                return false;
            }
        }
        return true;
    }

    std::span<const uint8_t> bytes_;
    size_t position_ = 0;
    std::string problem_;
};

// Encodes the GUID with append_guid and compares that many leading bytes of the blob, so a blob
// shorter than the encoding never matches.
bool same_guid_bytes(std::span<const uint8_t> blob, const GUID& type) {
    ipsec_blob expected;
    append_guid(expected, type);
    return blob.size() >= expected.size() &&
           std::memcmp(blob.data(), expected.data(), expected.size()) == 0;
}

// Checks the frame of a blob of the expected class and hands out its payload.
bool open_frame(std::span<const uint8_t> blob, ipsec_class kind,
                std::span<const uint8_t>& payload, std::string& problem) {
    if (blob.size() < ipsec_frame_overhead) {
        problem = "shorter than the frame";
        return false;
    }
    if (!same_guid_bytes(blob, ipsec_data_type_guid(kind))) {
        // When the GUID belongs to another known class, the reason names it, which tells a wrong
        // class apart from unknown data.
        const auto found = identify_ipsec_data(blob);
        problem = found ? std::string("type GUID of ") + class_name(*found) : "unknown type GUID";
        return false;
    }
    const uint32_t length = uint32_t{blob[16]} | uint32_t{blob[17]} << 8 |
                            uint32_t{blob[18]} << 16 | uint32_t{blob[19]} << 24;
    // The stored length must be exactly the payload size left after the frame's overhead, so a
    // blob with extra or missing bytes is refused here.
    if (length != blob.size() - ipsec_frame_overhead) {
        problem = "length field does not match the blob size";
        return false;
    }
    if (blob.back() != 0) {
        problem = "final byte is not zero";
        return false;
    }
    // The payload starts after the frame header and runs for the stored length.
    payload = blob.subspan(ipsec_frame_header_size, length);
    return true;
}

bool read_payload(payload_reader& in, ipsec_policy& policy) {
    return in.u32(policy.polling_interval, "polling interval");
}

bool read_payload(payload_reader& in, ipsec_isakmp_policy& isakmp) {
    const char* header = "main-mode policy header";
    // The header is read as opaque bytes and one word, in the order they sit in the payload.
    if (!in.bytes(isakmp.header_bytes_0, header) || !in.u32(isakmp.header_word_20, header) ||
        !in.bytes(isakmp.header_bytes_24, header)) {
        return false;
    }
    uint32_t count = 0;
    // The count is checked against 64-byte methods before the vector below is sized from it.
    if (!in.count(count, isakmp_method_size, "security method count")) return false;
    std::vector<isakmp_security_method> methods(count);
    for (isakmp_security_method& method : methods) {
        const char* field = "security method";
        // The ok chain makes no further reads after the first failure; the reader would refuse
        // them anyway.
        bool ok = in.u32(method.word_0, field) && in.u32(method.encryption, field);
        for (uint32_t& word : method.words_8) ok = ok && in.u32(word, field);
        ok = ok && in.u32(method.hash, field);
        for (uint32_t& word : method.words_20) ok = ok && in.u32(word, field);
        ok = ok && in.u32(method.group, field) && in.u32(method.word_48, field) &&
             in.u32(method.word_52, field) && in.u32(method.lifetime_seconds, field) &&
             in.u32(method.word_60, field);
        if (!ok) return false;
    }
    isakmp.security_methods = std::move(methods);
    return true;
}

bool read_payload(payload_reader& in, ipsec_negotiation_policy& negotiation) {
    uint32_t count = 0;
    // As in the main-mode reader, the count is checked against the smallest offer size before the
    // vector is sized.
    if (!in.count(count, security_offer_size, "offer count")) return false;
    std::vector<ipsec_security_offer> offers(count);
    for (ipsec_security_offer& offer : offers) {
        const char* field = "security offer";
        bool ok = in.u32(offer.word_0, field) && in.u32(offer.word_4, field) &&
                  in.u32(offer.word_8, field) && in.u32(offer.pfs, field) &&
                  in.u32(offer.algorithm_count, field);
        // Every slot of the algorithms array is read, whatever algorithm_count holds; the count is
        // kept as read.
        for (ipsec_offer_algorithm& algorithm : offer.algorithms) {
            ok = ok && in.u32(algorithm.encryption, field) && in.u32(algorithm.integrity, field) &&
                 in.u32(algorithm.operation, field);
        }
        if (!ok) return false;
    }
    negotiation.offers = std::move(offers);
    return true;
}

bool read_payload(payload_reader& in, ipsec_filter& filter) {
    uint32_t count = 0;
    if (!in.count(count, min_filter_entry_size, "filter entry count")) return false;
    std::vector<ipsec_filter_spec> entries(count);
    for (ipsec_filter_spec& entry : entries) {
        const char* field = "filter entry";
        // The three texts keep their own field name, so a problem with a length or with UTF-16
        // names the text rather than the whole entry.
        const bool ok =
            in.wtext(entry.text_1, "filter entry text") &&
            in.wtext(entry.text_2, "filter entry text") &&
            in.wtext(entry.text_3, "filter entry text") && in.guid(entry.spec_id, field) &&
            in.u32(entry.mirrored, field) && in.bytes(entry.source_address, field) &&
            in.bytes(entry.source_mask, field) && in.bytes(entry.destination_address, field) &&
            in.bytes(entry.destination_mask, field) && in.bytes(entry.tunnel_address, field) &&
            in.u32(entry.protocol, field) && in.u16(entry.source_port, field) &&
            in.u16(entry.destination_port, field) && in.bytes(entry.trailer, field);
        if (!ok) return false;
    }
    filter.entries = std::move(entries);
    return true;
}

bool read_payload(payload_reader& in, ipsec_nfa& rule) {
    uint32_t count = 0;
    if (!in.count(count, min_auth_method_size, "authentication method count")) return false;
    std::vector<ipsec_auth_method> methods(count);
    // Each authentication method is a type word followed by its text; the first failure ends the
    // whole payload.
    for (ipsec_auth_method& method : methods) {
        if (!in.u32(method.type, "authentication method") ||
            !in.wtext(method.text, "authentication text")) {
            return false;
        }
    }
    const char* field = "rule";
    // The rule's own fields follow the method list in the payload; the methods are stored only
    // once everything has been read.
    bool ok = in.i32(rule.interface_type, field) &&
              in.wtext(rule.interface_name, "interface name") &&
              in.bytes(rule.tunnel_address, field) && in.u32(rule.flag_word_1, field) &&
              in.u32(rule.flag_word_2, field) && in.wtext(rule.endpoint_name, "endpoint name");
    // Every word of the fixed block is read, stopping at the first failed read.
    for (uint32_t& word : rule.constant_block) ok = ok && in.u32(word, "rule");
    if (!ok) return false;
    rule.auth_methods = std::move(methods);
    return true;
}

// Frame, payload, nothing after it; the record changes only on success.
template <typename Record>
bool decode_blob(std::span<const uint8_t> blob, ipsec_class kind, Record& record,
                 std::string& reason) {
    try {
        std::span<const uint8_t> payload;
        std::string problem;
        if (open_frame(blob, kind, payload, problem)) {
            payload_reader in(payload);
            // Decoding goes into a copy, so a failure midway leaves the caller's record exactly as
            // it was.
            Record decoded = record;
            if (!read_payload(in, decoded)) {
                problem = in.problem();
            } else if (in.remaining() != 0) {
                problem = "trailing bytes after the payload";
            } else {
                record = std::move(decoded);
                // On success reason is cleared, so a reason left from an earlier failed call does
                // not linger.
                reason.clear();
                return true;
            }
        }
        // Both a frame problem and a payload problem end up here, prefixed with the class name.
        reason = std::string("ipsecData of ") + class_name(kind) + ": " + problem;
    } catch (const std::bad_alloc&) {
        reason = std::string("ipsecData of ") + class_name(kind) + ": out of memory";
    }
    return false;
}

}  // namespace

// Tries each class's GUID in turn and returns the first match; a blob that matches none gives
// nullopt.
std::optional<ipsec_class> identify_ipsec_data(std::span<const uint8_t> blob) {
    for (const ipsec_class kind : {ipsec_class::policy, ipsec_class::isakmp_policy,
                                   ipsec_class::negotiation_policy, ipsec_class::filter,
                                   ipsec_class::nfa}) {
        if (same_guid_bytes(blob, ipsec_data_type_guid(kind))) return kind;
    }
    return std::nullopt;
}

// Each overload fixes the expected class by the type of the record it decodes into.
bool decode_ipsec_data(std::span<const uint8_t> blob, ipsec_policy& policy, std::string& reason) {
    return decode_blob(blob, ipsec_class::policy, policy, reason);
}

bool decode_ipsec_data(std::span<const uint8_t> blob, ipsec_isakmp_policy& isakmp,
                       std::string& reason) {
    return decode_blob(blob, ipsec_class::isakmp_policy, isakmp, reason);
}

bool decode_ipsec_data(std::span<const uint8_t> blob, ipsec_negotiation_policy& negotiation,
                       std::string& reason) {
    return decode_blob(blob, ipsec_class::negotiation_policy, negotiation, reason);
}

bool decode_ipsec_data(std::span<const uint8_t> blob, ipsec_filter& filter, std::string& reason) {
    return decode_blob(blob, ipsec_class::filter, filter, reason);
}

bool decode_ipsec_data(std::span<const uint8_t> blob, ipsec_nfa& rule, std::string& reason) {
    return decode_blob(blob, ipsec_class::nfa, rule, reason);
}

}  // namespace tavrel::ipsec2k
