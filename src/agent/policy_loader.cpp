/*
 * Reads the active IPsec policy from the registry store and turns it into one tunnel_description,
 * or gives the reason it cannot. load_active_policy follows references from ActivePolicy to the
 * policy object, then to its ISAKMP policy and each rule, and from each rule to its negotiation
 * policy and filter lists. load_object performs the shared path, identity and ipsecData checks for
 * every object. check_tunnel_rule and the step 6 comparisons then require exactly two standard
 * rules that mirror each other. Buffers that may hold the pre-shared key are cleansed after use,
 * and a rejection also wipes any key already copied into the result.
 */
#include "agent/policy_loader.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <cctype>
#include <cstring>
#include <vector>

#include "ipsec2k/ipsec_decode.h"
#include "ipsec2k/ipsec_objects.h"
#include "ipsec2k/ipsec_types.h"
#include "ipsec2k/registry.h"
#include "platform/registry.h"

namespace tavrel::agent {

using namespace ipsec2k;
using platform::HKEY_LOCAL_MACHINE;
using platform::KEY_READ;
using platform::REG_BINARY;
using platform::REG_DWORD;
using platform::REG_SZ;

namespace {

// Every object's ipsecDataType must hold this value; read as a little-endian REG_DWORD, the bytes
// 00 01 00 00 give 0x100.
constexpr uint32_t ipsec_data_type_value = 0x100;

// Registry texts in messages: quoted, and cut short, since they may be anything.
std::string quoted(const std::string& text) {
    // A 200-character text becomes its first 120 characters plus "...", all inside quotes.
    constexpr size_t limit = 120;
    return "\"" + (text.size() > limit ? text.substr(0, limit) + "..." : text) + "\"";
}

bool equal_ignoring_case(const std::string& a, const std::string& b) {
    // Sizes are compared first, so strncasecmp covers both texts in full and "ab" does not match
    // "abc".
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

bool is_guid_text(const std::string& text) {
    // Accepts only the braced form: 38 characters, "{" and "}" at the ends, dashes at indexes 9,
    // 14, 19 and 24, and hex digits elsewhere, which gives 8-4-4-4-12 digits between the braces.
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
    for (size_t i = 1; i < 37; ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// A reference must be a store path naming an object key of the expected
// class: the store root, the class name and a GUID text, nothing else.
bool reference_key_name(const std::string& path, const char* class_name, std::string& key_name,
                        std::string& reason) {
    const std::string root = ipsec_store_root;
    const size_t class_length = std::strlen(class_name);
    // Exact length first: the root, the class name and 38 GUID characters, with nothing left over.
    // The root and the class name are compared ignoring case.
    if (path.size() != root.size() + class_length + 38 ||
        strncasecmp(path.c_str(), root.c_str(), root.size()) != 0 ||
        strncasecmp(path.c_str() + root.size(), class_name, class_length) != 0 ||
        !is_guid_text(path.substr(root.size() + class_length))) {
        reason = quoted(path) + " does not name an " + std::string(class_name) + " object";
        return false;
    }
    // key_name is the path without the root, that is the class name plus the GUID; load_object
    // later compares it with the object's own name.
    key_name = path.substr(root.size());
    return true;
}

// Wipes a UTF-16 text that may hold the pre-shared key.
void wipe(std::u16string& text) {
    // Cleanses the whole capacity, not only the current size, so bytes past the end that once held
    // text are covered too.
    if (text.capacity() > 0) OPENSSL_cleanse(text.data(), text.capacity() * sizeof(char16_t));
    text.clear();
}

// Opens the object a reference names, checks its identity values and decodes
// its "ipsecData". The key stays open for the class's own values.
template <typename Record>
bool load_object(const std::string& path, const char* class_name, Record& record,
                 registry_key& key, std::string& reason) {
    std::string key_name;
    if (!reference_key_name(path, class_name, key_name, reason)) return false;
    if (!key.open(HKEY_LOCAL_MACHINE, path, open_existing, KEY_READ)) {
        reason = std::string(class_name) + " object " + quoted(key_name) + " does not exist";
        return false;
    }
    std::string text;
    if (!key.get_string("ClassName", text) || text != class_name) {
        reason = key_name + ": ClassName is not " + class_name;
        return false;
    }
    std::vector<uint8_t> data;
    uint32_t type = 0;
    if (!key.get_value("ipsecDataType", data, type) || type != REG_DWORD || data.size() != 4 ||
        (data[0] | data[1] << 8 | data[2] << 16 | uint32_t(data[3]) << 24) != ipsec_data_type_value) {
        reason = key_name + ": ipsecDataType is not 256";
        return false;
    }
    // ipsecID must be a GUID, and name must be exactly the class name followed by that GUID. name
    // must also equal the key name apart from case, so an object whose values name a different key
    // is refused.
    if (!key.get_string("ipsecID", record.ipsec_id) || !is_guid_text(record.ipsec_id) ||
        !key.get_string("name", record.name) || record.name != class_name + record.ipsec_id ||
        !equal_ignoring_case(record.name, key_name)) {
        reason = key_name + ": ipsecID and name do not match the key";
        return false;
    }
    key.get_string("ipsecName", record.ipsec_name);  // optional
    key.get_string("description", record.description);  // optional

    // The value is read and decoded first, then the blob is cleansed whether decoding succeeded or
    // not, and only after that is a failure reported.
    std::vector<uint8_t> blob;
    std::string decode_reason;
    bool decoded = key.get_value("ipsecData", blob, type) && type == REG_BINARY &&
                   decode_ipsec_data(blob, record, decode_reason);
    if (!blob.empty()) OPENSSL_cleanse(blob.data(), blob.size());  // a rule's holds the key
    if (!decoded) {
        // An empty decode_reason means the value could not be read or had the wrong type, so the
        // generic text is used.
        reason = key_name + ": " +
                 (decode_reason.empty() ? std::string("ipsecData is missing, not REG_BINARY or larger than 64 KiB") : decode_reason);
        return false;
    }
    return true;
}

bool parse_action(const std::string& text, uint32_t& action) {
    // Compares the text, ignoring case, with action_text of each value from block to weak
    // inclusive; the first match wins and unknown text fails.
    for (uint32_t value = ipsec_policy_block; value <= ipsec_policy_weak; ++value) {
        if (equal_ignoring_case(text, action_text(value))) {
            action = value;
            return true;
        }
    }
    return false;
}

bool parse_type(const std::string& text, uint32_t& type) {
    // Same for types, from none up to but not including ipsec_policy_type_max.
    for (uint32_t value = ipsec_policy_type_none; value < ipsec_policy_type_max; ++value) {
        if (equal_ignoring_case(text, type_text(value))) {
            type = value;
            return true;
        }
    }
    return false;
}

// One rule as loaded, with the negotiation policy and filter lists it
// references. Its authentication texts are wiped when it goes.
struct loaded_rule {
    ipsec_nfa rule;
    ipsec_negotiation_policy negotiation;
    // One decoded filter list per entry of rule.filter_references, in the same order.
    std::vector<ipsec_filter> filters;

    loaded_rule() = default;
    // Copying is deleted, so each set of authentication texts belongs to one loaded_rule, whose
    // destructor wipes it once.
    loaded_rule(const loaded_rule&) = delete;
    loaded_rule& operator=(const loaded_rule&) = delete;
    ~loaded_rule() {
        for (ipsec_auth_method& method : rule.auth_methods) wipe(method.text);
    }
};

bool load_rule(const std::string& path, loaded_rule& loaded, std::string& reason) {
    registry_key key;
    if (!load_object(path, class_ipsec_nfa, loaded.rule, key, reason)) return false;
    const std::string& name = loaded.rule.name;
    std::vector<uint8_t> data;
    uint32_t type = 0;
    // ipsecFilterReference may be absent, which leaves the list empty; if it is present, it must
    // read as a multi-string.
    if (key.get_value("ipsecFilterReference", data, type) &&
        !key.get_multi_string("ipsecFilterReference", loaded.rule.filter_references)) {
        reason = name + ": ipsecFilterReference is not a list of store paths";
        return false;
    }
    if (loaded.rule.filter_references.size() > max_rule_filters) {
        reason = name + ": too many filter lists";
        return false;
    }
    if (!key.get_string("ipsecNegotiationPolicyReference", loaded.rule.negotiation_policy_reference)) {
        reason = name + ": no ipsecNegotiationPolicyReference";
        return false;
    }

    registry_key negotiation_key;
    if (!load_object(loaded.rule.negotiation_policy_reference, class_ipsec_negotiation_policy,
                     loaded.negotiation, negotiation_key, reason)) {
        return false;
    }
    std::string action, policy_type;
    if (!negotiation_key.get_string("ipsecNegotiationPolicyAction", action) ||
        !parse_action(action, loaded.negotiation.action) ||
        !negotiation_key.get_string("ipsecNegotiationPolicyType", policy_type) ||
        !parse_type(policy_type, loaded.negotiation.type)) {
        reason = loaded.negotiation.name + ": unknown negotiation policy action or type";
        return false;
    }

    // Sized to the references first, so filters[i] is decoded in place for reference i; any list
    // that fails fails the whole rule.
    loaded.filters.resize(loaded.rule.filter_references.size());
    for (size_t i = 0; i < loaded.filters.size(); ++i) {
        registry_key filter_key;
        if (!load_object(loaded.rule.filter_references[i], class_ipsec_filter, loaded.filters[i],
                         filter_key, reason)) {
            return false;
        }
    }
    return true;
}

// UTF-16 to UTF-8; false on an unpaired surrogate. out is reserved up front
// so a secret is never left behind in a reallocated buffer.
bool narrow_utf16(const std::u16string& text, std::string& out) {
    out.clear();
    // Each UTF-16 unit yields at most 3 bytes, and a surrogate pair of 2 units yields 4, so size*3
    // plus 1 is never outgrown; for example, 10 units reserve 31 bytes.
    out.reserve(text.size() * 3 + 1);
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
            // A high surrogate combines with the low one after it: 0xD83D then 0xDE00 give 0x10000
            // + (0x3D << 10) + 0x200 = 0x1F600, which is written as 4 bytes.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            // A low surrogate with no high one before it.
            return false;
        }
        // UTF-8 lengths: below 0x80 one byte, below 0x800 two, below 0x10000 three, otherwise
        // four.
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return true;
}

traffic_direction direction_of(const ipsec_filter_spec& entry) {
    traffic_direction direction;
    // Copies address, mask and port for each side, plus the protocol, unchanged.
    direction.source = {entry.source_address, entry.source_mask, entry.source_port};
    direction.destination = {entry.destination_address, entry.destination_mask, entry.destination_port};
    direction.protocol = entry.protocol;
    return direction;
}

bool same_selector(const traffic_selector& a, const traffic_selector& b) {
    return a.address == b.address && a.mask == b.mask && a.port == b.port;
}

bool is_zero(const ipv4_bytes& address) { return address == ipv4_bytes{}; }

// What a tunnel rule must be: secure, standard, one filter list with one
// one-way entry, an authentication method and one ESP offer we know.
bool check_tunnel_rule(const loaded_rule& loaded, std::string& reason) {
    const std::string& name = loaded.rule.name;
    if (loaded.negotiation.action != ipsec_policy_secure) {
        reason = name + ": only the secure action is supported";
        return false;
    }
    if (loaded.filters.size() != 1 || loaded.filters[0].entries.size() != 1) {
        reason = name + ": a tunnel rule needs exactly one filter list with one entry";
        return false;
    }
    if (loaded.filters[0].entries[0].mirrored != 0) {
        reason = name + ": mirrored filters are not supported";
        return false;
    }
    if (loaded.rule.auth_methods.empty()) {
        reason = name + ": no authentication method";
        return false;
    }
    // Only the first authentication method and the first offer are checked here and used later;
    // any further ones are ignored.
    const ipsec_auth_method& method = loaded.rule.auth_methods[0];
    if ((method.type != auth_pre_shared_key && method.type != auth_certificate) || method.text.empty()) {
        reason = name + ": unsupported or empty authentication method";
        return false;
    }
    if (loaded.negotiation.offers.empty()) {
        reason = loaded.negotiation.name + ": no security offer";
        return false;
    }
    const ipsec_security_offer& offer = loaded.negotiation.offers[0];
    const ipsec_offer_algorithm& algorithm = offer.algorithms[0];
    // Besides the count of 1 to 3, only the first algorithm is checked; a pfs of 1 later becomes
    // tunnel.pfs true and 0 false.
    if (offer.algorithm_count < 1 || offer.algorithm_count > 3 || algorithm.operation != 2 ||
        (algorithm.encryption != cipher_des && algorithm.encryption != cipher_3des) ||
        algorithm.integrity > integrity_sha1 || offer.pfs > 1) {
        reason = loaded.negotiation.name + ": unsupported ESP offer";
        return false;
    }
    return true;
}

}  // namespace

load_result load_active_policy() {
    load_result result;
    // Every rejection goes through here: it marks the result rejected, wipes any key already
    // assigned and moves the result out.
    auto reject = [&result](const std::string& reason) {
        result.outcome = load_outcome::rejected;
        result.message = reason;
        result.tunnel.pre_shared_key.wipe();
        return std::move(result);
    };

    // Everything below is read from one state of the store, so a policy the
    // tool is writing or removing meanwhile is never read half.
    platform::registry_snapshot snapshot;

    // 1. "ActivePolicy" of the store root names the policy; none means nothing to enforce.
    registry_key store;
    std::vector<uint8_t> data;
    uint32_t type = 0;
    // A missing store key or a missing ActivePolicy value gives the quiet no-policy outcome; a
    // value that exists but is not REG_SZ text is a rejection.
    if (!store.open(HKEY_LOCAL_MACHINE, ipsec_store_root, open_existing, KEY_READ) ||
        !store.get_value("ActivePolicy", data, type)) {
        result.outcome = load_outcome::no_active_policy;
        result.message = "no active policy";
        return result;
    }
    std::string policy_path;
    if (type != REG_SZ || !store.get_string("ActivePolicy", policy_path)) {
        return reject("ActivePolicy is not a REG_SZ store path");
    }
    result.tunnel.policy_path = policy_path;

    // 2. The policy: its blob, its ISAKMP reference and its rule list.
    std::string reason;
    ipsec_policy policy;
    registry_key policy_key;
    if (!load_object(policy_path, class_ipsec_policy, policy, policy_key, reason)) {
        return reject("ActivePolicy: " + reason);
    }
    if (!policy_key.get_string("ipsecISAKMPReference", policy.isakmp_reference)) {
        return reject(policy.name + ": no ipsecISAKMPReference");
    }
    if (!policy_key.get_multi_string("ipsecNFAReference", policy.nfa_references)) {
        return reject(policy.name + ": ipsecNFAReference is not a list of store paths");
    }
    if (policy.nfa_references.empty() || policy.nfa_references.size() > max_policy_rules) {
        return reject(policy.name + ": needs 1 to " + std::to_string(max_policy_rules) + " rules");
    }

    // 3. The ISAKMP policy and its first main-mode method.
    ipsec_isakmp_policy isakmp;
    registry_key isakmp_key;
    if (!load_object(policy.isakmp_reference, class_ipsec_isakmp_policy, isakmp, isakmp_key, reason)) {
        return reject(reason);
    }
    if (isakmp.security_methods.empty()) return reject(isakmp.name + ": no main-mode method");
    // Only this first main-mode method is checked, and it alone is copied into tunnel.ike; later
    // methods are ignored.
    const isakmp_security_method& method = isakmp.security_methods[0];
    if ((method.encryption != cipher_des && method.encryption != cipher_3des) ||
        (method.hash != integrity_md5 && method.hash != integrity_sha1) ||
        (method.group != 1 && method.group != 2 && method.group != 14) || method.lifetime_seconds == 0) {
        return reject(isakmp.name + ": unsupported main-mode method");
    }

    // 4. Every rule with its negotiation policy and filter lists.
    std::vector<loaded_rule> rules(policy.nfa_references.size());
    for (size_t i = 0; i < rules.size(); ++i) {
        if (!load_rule(policy.nfa_references[i], rules[i], reason)) return reject(reason);
    }

    // 5. The tunnel rules, outbound first, then inbound; default response
    //    rules (no filters) answer nothing here and are passed over.
    std::vector<const loaded_rule*> tunnel_rules;
    for (const loaded_rule& loaded : rules) {
        // A default-type rule is skipped only when it has no filter lists; one with filters
        // reaches the type check and is rejected.
        if (loaded.negotiation.type == ipsec_policy_type_default && loaded.filters.empty()) continue;
        if (loaded.negotiation.type != ipsec_policy_type_standard) {
            return reject(loaded.rule.name + ": unsupported negotiation policy type");
        }
        if (!check_tunnel_rule(loaded, reason)) return reject(reason);
        // Pointers into rules, which stays unchanged and alive until the function returns.
        tunnel_rules.push_back(&loaded);
    }
    if (tunnel_rules.size() != 2) {
        return reject(policy.name + ": needs one outbound and one inbound tunnel rule, found " +
                      std::to_string(tunnel_rules.size()) + " tunnel rules");
    }
    // The order comes from ipsecNFAReference: the first tunnel rule found is taken as outbound and
    // the second as inbound.
    const loaded_rule& outbound = *tunnel_rules[0];
    const loaded_rule& inbound = *tunnel_rules[1];

    // 6. The two rules must describe one tunnel: mirrored traffic, both
    //    endpoints, the same offer and the same authentication.
    tunnel_description& tunnel = result.tunnel;
    tunnel.outbound = direction_of(outbound.filters[0].entries[0]);
    tunnel.inbound = direction_of(inbound.filters[0].entries[0]);
    if (!same_selector(tunnel.outbound.source, tunnel.inbound.destination) ||
        !same_selector(tunnel.outbound.destination, tunnel.inbound.source) ||
        tunnel.outbound.protocol != tunnel.inbound.protocol) {
        return reject(policy.name + ": the inbound filter does not mirror the outbound filter");
    }
    // The remote endpoint comes from the outbound rule's tunnel address and the local one from the
    // inbound rule's.
    tunnel.remote_endpoint = outbound.rule.tunnel_address;
    tunnel.local_endpoint = inbound.rule.tunnel_address;
    if (is_zero(tunnel.remote_endpoint) || is_zero(tunnel.local_endpoint)) {
        return reject(policy.name + ": rules without tunnel endpoints (transport mode) are not supported");
    }
    const ipsec_security_offer& offer = outbound.negotiation.offers[0];
    const ipsec_security_offer& inbound_offer = inbound.negotiation.offers[0];
    // Only the pfs flag and the first algorithm of each rule's first offer are compared.
    if (offer.pfs != inbound_offer.pfs || !(offer.algorithms[0] == inbound_offer.algorithms[0])) {
        return reject(policy.name + ": the two rules offer different ESP proposals");
    }
    const ipsec_auth_method& auth = outbound.rule.auth_methods[0];
    if (!(auth == inbound.rule.auth_methods[0])) {
        return reject(policy.name + ": the two rules authenticate differently");
    }

    tunnel.policy_id = policy.ipsec_id;
    tunnel.policy_name = policy.ipsec_name;
    tunnel.polling_interval_seconds = policy.polling_interval;
    tunnel.ike = {method.encryption, method.hash, method.group, method.lifetime_seconds};
    tunnel.esp = {offer.algorithms[0].encryption, offer.algorithms[0].integrity};
    tunnel.pfs = offer.pfs == 1;
    std::string text;
    // The narrowed text lives in a buffer reserved once in narrow_utf16, so the single cleanse
    // below covers it whichever branch ran, even if narrowing failed partway.
    const bool narrowed = narrow_utf16(auth.text, text);
    if (narrowed && auth.type == auth_pre_shared_key) {
        tunnel.auth = tunnel_auth::pre_shared_key;
        // Copied into the key holder; the UTF-16 original is wiped by the loaded_rule destructors
        // when rules goes out of scope.
        tunnel.pre_shared_key.assign(text.data(), text.size());
    } else if (narrowed) {
        tunnel.auth = tunnel_auth::certificate;
        tunnel.ca_name = text;
    }
    OPENSSL_cleanse(text.data(), text.capacity());
    // Checked only after the cleanse, so a failed narrowing leaves no partial text behind.
    if (!narrowed) return reject(outbound.rule.name + ": authentication text is not valid UTF-16");

    result.outcome = load_outcome::loaded;
    result.message = "policy " + tunnel.policy_id + " loaded";
    return result;
}

}  // namespace tavrel::agent
