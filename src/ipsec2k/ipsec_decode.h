// Reading "ipsecData" blobs back into the records: the exact inverse of the
// encoders in ipsec_misc.h, for the policy agent and for checks of what was
// stored. Blobs come from the registry and are not trusted: every read is
// bounds-checked, counts are checked against the bytes left before anything
// is allocated, and anything but a canonical encoding is rejected, so a blob
// that decodes re-encodes to the same bytes.
//
// Only the blob fields are decoded; a record's identity part, references,
// action and type are registry values of their own and are left untouched.
// On failure the record is unchanged and reason says what was wrong, e.g.
// "ipsecData of ipsecNFA: truncated authentication text". Never throws.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "ipsec2k/ipsec_objects.h"
#include "ipsec2k/ipsec_types.h"

namespace tavrel::ipsec2k {

// The class whose type GUID the blob starts with; nullopt for a blob shorter
// than a GUID or with an unknown one. Nothing else of the blob is checked.
std::optional<ipsec_class> identify_ipsec_data(std::span<const uint8_t> blob);

bool decode_ipsec_data(std::span<const uint8_t> blob, ipsec_policy& policy, std::string& reason);
bool decode_ipsec_data(std::span<const uint8_t> blob, ipsec_isakmp_policy& isakmp,
                       std::string& reason);
bool decode_ipsec_data(std::span<const uint8_t> blob, ipsec_negotiation_policy& negotiation,
                       std::string& reason);
bool decode_ipsec_data(std::span<const uint8_t> blob, ipsec_filter& filter, std::string& reason);
bool decode_ipsec_data(std::span<const uint8_t> blob, ipsec_nfa& rule, std::string& reason);

}  // namespace tavrel::ipsec2k
