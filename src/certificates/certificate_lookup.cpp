/*
 * Walks one store of the local computer and returns the first certificate whose name string equals
 * the given text: the root store is matched on the subject, and the personal store on the issuer
 * and only with a private key.
 */
#include "certificates/certificate_lookup.h"

#include "certificates/certificate_name.h"
#include "certificates/store_handle.h"

namespace tavrel::certificates {

using namespace tavrel::platform;

namespace {

PCCERT_CONTEXT find_certificate(const char* store_name, const std::string& authority_name,
                                bool from_issuer, bool with_key) {
    // An empty name would otherwise match a certificate with none of the name attributes, whose
    // name string is empty too.
    if (authority_name.empty()) return nullptr;
    const store_handle store(open_machine_store(store_name));
    if (!store) return nullptr;
    PCCERT_CONTEXT certificate = nullptr;
    while ((certificate = CertEnumCertificatesInStore(store.get(), certificate)) != nullptr) {
        if (certificate_name_string(certificate, from_issuer) == authority_name &&
            (!with_key || cert_has_private_key(certificate))) {
            return certificate;  // the context outlives the store handle
        }
    }
    return nullptr;
}

}  // namespace

PCCERT_CONTEXT find_authority_certificate(const std::string& authority_name) {
    return find_certificate(kRootStoreName, authority_name, false, false);
}

PCCERT_CONTEXT find_personal_certificate(const std::string& authority_name) {
    return find_certificate(kPersonalStoreName, authority_name, true, true);
}

}  // namespace tavrel::certificates
