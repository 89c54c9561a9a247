/*
 * Builds a PKCS #12 file from three PEM files step by step, so that the authority's certificate
 * comes before the user's. Both certificates go into one AES-256 encrypted safe. The key goes, as
 * a password-encrypted key bag, into a safe with no encryption of its own. A local key ID, the
 * SHA-1 digest of the user's certificate, ties that certificate to the key, and a SHA-256 MAC
 * covers the whole file. Each step is chained through one flag, so the first failure skips the
 * rest, and the cleanup at the end frees whatever was built.
 */
#include "authority_first_pfx.h"

#include <cstdio>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

namespace tavrel::certificates::testing {

namespace {

// Returns null when the file cannot be opened or holds no PEM certificate; the caller owns and
// frees the result.
X509* load_certificate(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "r");
    X509* certificate = file ? PEM_read_X509(file, nullptr, nullptr, nullptr) : nullptr;
    if (file) std::fclose(file);
    return certificate;
}

EVP_PKEY* load_key(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "r");
    EVP_PKEY* key = file ? PEM_read_PrivateKey(file, nullptr, nullptr, nullptr) : nullptr;
    if (file) std::fclose(file);
    return key;
}

}  // namespace

bool write_authority_first_pfx(const std::string& authority_certificate, const std::string& user_certificate,
                               const std::string& user_key, const char* password, const std::string& path) {
    X509* authority = load_certificate(authority_certificate);
    X509* user = load_certificate(user_certificate);
    EVP_PKEY* key = load_key(user_key);
    unsigned char key_id[EVP_MAX_MD_SIZE];
    unsigned int key_id_length = 0;
    // The local key ID is the SHA-1 digest of the user's certificate, which fills 20 bytes of the
    // EVP_MAX_MD_SIZE buffer.
    bool done = authority && user && key && X509_digest(user, EVP_sha1(), key_id, &key_id_length) == 1;

    STACK_OF(PKCS12_SAFEBAG)* certificate_bags = nullptr;
    STACK_OF(PKCS12_SAFEBAG)* key_bags = nullptr;
    STACK_OF(PKCS7)* safes = nullptr;
    PKCS12* pfx = nullptr;
    if (done) {
        // The authority is added first; the order of the bags in the stack is the order in the
        // file.
        done = PKCS12_add_cert(&certificate_bags, authority) != nullptr;
        PKCS12_SAFEBAG* user_bag = done ? PKCS12_add_cert(&certificate_bags, user) : nullptr;
        PKCS12_SAFEBAG* key_bag = user_bag ? PKCS12_add_key(&key_bags, key, 0, PKCS12_DEFAULT_ITER,
                                                            NID_aes_256_cbc, password)
                                           : nullptr;
        // -1 as the safe's encryption NID leaves the key's safe unencrypted, since the key bag is
        // already encrypted with the password.
        done = key_bag && PKCS12_add_localkeyid(user_bag, key_id, static_cast<int>(key_id_length)) &&
               PKCS12_add_localkeyid(key_bag, key_id, static_cast<int>(key_id_length)) &&
               PKCS12_add_safe(&safes, certificate_bags, NID_aes_256_cbc, PKCS12_DEFAULT_ITER, password) &&
               PKCS12_add_safe(&safes, key_bags, -1, 0, nullptr);
    }
    if (done) pfx = PKCS12_add_safes(safes, 0);
    // Runs even after a failure, but pfx is then null and the short-circuit keeps done false.
    done = pfx && PKCS12_set_mac(pfx, password, -1, nullptr, 0, PKCS12_DEFAULT_ITER, EVP_sha256()) == 1;
    if (done) {
        FILE* file = std::fopen(path.c_str(), "wb");
        done = file && i2d_PKCS12_fp(file, pfx) == 1;
        // fclose's result is kept so that a failed final flush still reports failure.
        if (file) done = std::fclose(file) == 0 && done;
    }
    // These free functions accept null, so the same cleanup serves every point at which building
    // stopped.
    PKCS12_free(pfx);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    sk_PKCS12_SAFEBAG_pop_free(certificate_bags, PKCS12_SAFEBAG_free);
    sk_PKCS12_SAFEBAG_pop_free(key_bags, PKCS12_SAFEBAG_free);
    EVP_PKEY_free(key);
    X509_free(user);
    X509_free(authority);
    return done;
}

}  // namespace tavrel::certificates::testing
