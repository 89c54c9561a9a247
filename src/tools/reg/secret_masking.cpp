/*
 * Masks the pre-shared keys held in a registry key's "ipsecData" values. mask_pre_shared_keys
 * selects values by name, ignoring case, and passes each one to mask_rule_blob. That function
 * first checks that the blob is an ipsecNFA, then decodes it, overwrites each pre-shared-key text
 * and encodes it again. A blob of another class, one that fails to decode, or one with no
 * pre-shared key keeps its bytes.
 */
#include "tools/reg/secret_masking.h"

#include <strings.h>

#include <cstdint>
#include <span>
#include <vector>

#include "ipsec2k/ipsec_decode.h"
#include "ipsec2k/ipsec_misc.h"
#include "ipsec2k/ipsec_objects.h"
#include "ipsec2k/ipsec_types.h"

namespace tavrel::reg {

namespace {

bool mask_rule_blob(std::string& data) {
    const std::span<const uint8_t> blob(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    if (ipsec2k::identify_ipsec_data(blob) != ipsec2k::ipsec_class::nfa) return false;
    ipsec2k::ipsec_nfa rule;
    std::string reason;
    if (!ipsec2k::decode_ipsec_data(blob, rule, reason)) return false;
    bool masked = false;
    for (ipsec2k::ipsec_auth_method& method : rule.auth_methods) {
        if (method.type != ipsec2k::auth_pre_shared_key) continue;
        method.text.assign(method.text.size(), u'*');
        masked = true;
    }
    // With nothing masked, the stored bytes stay exactly as read rather than being re-encoded.
    if (!masked) return false;
    std::vector<uint8_t> encoded;
    ipsec2k::encode_ipsec_data(rule, encoded);
    data.assign(reinterpret_cast<const char*>(encoded.data()), encoded.size());
    return true;
}

}  // namespace

int mask_pre_shared_keys(key_entry& key) {
    int changed = 0;
    for (value_entry& value : key.values) {
        if (strcasecmp(value.name.c_str(), "ipsecData") == 0 && mask_rule_blob(value.data))
            ++changed;
    }
    return changed;
}

}  // namespace tavrel::reg
