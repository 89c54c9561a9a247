// A PKCS #12 file with the authority's certificate first, then the user's
// certificate with its key. The openssl command always puts the certificate
// of the key first; this one is put together bag by bag, the way other tools
// write it: both certificates in an AES-encrypted safe, the key in a plain
// safe, the user's certificate and the key sharing a local key ID.
#pragma once

#include <string>

namespace tavrel::certificates::testing {

// From PEM files; false when it could not be put together or written.
bool write_authority_first_pfx(const std::string& authority_certificate, const std::string& user_certificate,
                               const std::string& user_key, const char* password, const std::string& path);

}  // namespace tavrel::certificates::testing
