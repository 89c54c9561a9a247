// The texts a certificate is shown and chosen by: its friendly name and its
// name string, the distinguished-name text of a certification authority that
// the profile keeps in "auth", e.g.
//   C="XX", O="Example Org", CN="Example CA"
#pragma once

#include <cstddef>
#include <string>

#include "platform/cert_store.h"

namespace tavrel::certificates {

// Each attribute value and the friendly name are read into buffers of this
// size, so longer texts are cut to 127 bytes.
constexpr size_t kNameBufferSize = 128;

// The attributes of a name string, in their order: label and object identifier.
struct name_attribute {
    const char* label;
    const char* object_identifier;
};
inline constexpr name_attribute kNameAttributes[] = {
    {"C", "2.5.4.6"},   {"S", "2.5.4.8"},  {"L", "2.5.4.7"},
    {"O", "2.5.4.10"},  {"OU", "2.5.4.11"}, {"CN", "2.5.4.3"},
    {"E", "1.2.840.113549.1.9.1"},
};

// The name string of the certificate's subject, or of its issuer when
// from_issuer: label="value" for each attribute present, joined with ", ".
// Values are copied as they are, without escaping.
std::string certificate_name_string(platform::PCCERT_CONTEXT certificate, bool from_issuer);

// The friendly display name of the certificate's subject ("" when it has none).
std::string certificate_friendly_name(platform::PCCERT_CONTEXT certificate);

}  // namespace tavrel::certificates
