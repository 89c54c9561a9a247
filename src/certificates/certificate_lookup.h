// Finding the certificates of a certification authority by its name string
// (as the profile keeps it in "auth"), for the policy agent's certificate
// authentication.
#pragma once

#include <string>

#include "platform/cert_store.h"

namespace tavrel::certificates {

// The first certificate in the trusted root store whose subject has this
// name string. nullptr when there is none. Free the result with
// CertFreeCertificateContext.
platform::PCCERT_CONTEXT find_authority_certificate(const std::string& authority_name);

// The first certificate in the personal store issued by the authority of
// this name string that has a private key. Its key is read with
// cert_private_key_file() by the machine's services, or with
// cert_export_private_key() where it was imported as exportable.
// nullptr when there is none. Free the result with CertFreeCertificateContext.
platform::PCCERT_CONTEXT find_personal_certificate(const std::string& authority_name);

}  // namespace tavrel::certificates
