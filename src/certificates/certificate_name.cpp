/*
 * Builds the two texts a certificate is listed and matched by, reading each one through
 * CertGetNameString into fixed buffers.
 */
#include "certificates/certificate_name.h"

namespace tavrel::certificates {

using namespace tavrel::platform;

std::string certificate_name_string(PCCERT_CONTEXT certificate, bool from_issuer) {
    std::string joined;
    for (const name_attribute& attribute : kNameAttributes) {
        char value[kNameBufferSize];
        const uint32_t length =
            CertGetNameString(certificate, CERT_NAME_ATTR_TYPE, from_issuer ? CERT_NAME_ISSUER_FLAG : 0,
                              attribute.object_identifier, value, sizeof value);
        // More than the terminator: at least one character.
        if (length <= 1) continue;
        // The separator goes in only once a value is present, so a subject with only C and CN
        // gives C="XX", CN="Example CA" with no empty fields.
        if (!joined.empty()) joined += ", ";
        joined += std::string(attribute.label) + "=\"" + value + "\"";
    }
    return joined;
}

std::string certificate_friendly_name(PCCERT_CONTEXT certificate) {
    char name[kNameBufferSize];
    CertGetNameString(certificate, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, name, sizeof name);
    return name;
}

}  // namespace tavrel::certificates
