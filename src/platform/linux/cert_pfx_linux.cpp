// PFXIsPFXBlob and PFXImportCertStore on OpenSSL 3. Files made by current
// tools protect their contents with AES (PBES2); older ones with RC2 and
// 3DES, which OpenSSL 3 keeps in its legacy provider. Both providers are
// loaded into a library context of our own, so the rest of the process keeps
// OpenSSL's defaults.
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cert_store.h"
#include "platform/linux/cert_objects_linux.h"

namespace tavrel::platform {

namespace {

constexpr uint32_t kKnownImportFlags =
    CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED | CRYPT_MACHINE_KEYSET | CRYPT_USER_KEYSET;
constexpr int kDeepestNesting = 4;  // safe contents bags inside safe contents bags

OSSL_LIB_CTX* pfx_library() {
    static OSSL_LIB_CTX* library = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        library = OSSL_LIB_CTX_new();
        if (library == nullptr) return;
        OSSL_PROVIDER_load(library, "default");
        // Without it only files protected with current ciphers import.
        OSSL_PROVIDER_load(library, "legacy");
        ERR_clear_error();
    });
    return library;
}

struct pkcs12_free {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct authsafes_free {
    void operator()(STACK_OF(PKCS7) * p) const { sk_PKCS7_pop_free(p, PKCS7_free); }
};
struct bags_free {
    void operator()(STACK_OF(PKCS12_SAFEBAG) * p) const { sk_PKCS12_SAFEBAG_pop_free(p, PKCS12_SAFEBAG_free); }
};
struct x509_free {
    void operator()(X509* p) const { X509_free(p); }
};
using pkcs12_ptr = std::unique_ptr<PKCS12, pkcs12_free>;
using authsafes_ptr = std::unique_ptr<STACK_OF(PKCS7), authsafes_free>;
using bags_ptr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), bags_free>;
using x509_ptr = std::unique_ptr<X509, x509_free>;
using key_ptr = std::shared_ptr<EVP_PKEY>;

key_ptr adopt_key(EVP_PKEY* key) { return key_ptr(key, EVP_PKEY_free); }

struct found_certificate {
    x509_ptr certificate;
    std::string local_key_id;
};
struct found_key {
    key_ptr key;
    std::string local_key_id;
};
struct pfx_contents {
    std::vector<found_certificate> certificates;  // in file order
    std::vector<found_key> keys;
};

pkcs12_ptr decode(const uint8_t* data, size_t size) {
    if (data == nullptr || size == 0 || size > static_cast<size_t>(LONG_MAX)) return nullptr;
    const unsigned char* cursor = data;
    pkcs12_ptr pfx(d2i_PKCS12(nullptr, &cursor, static_cast<long>(size)));
    ERR_clear_error();
    return pfx;
}

std::string local_key_id(const PKCS12_SAFEBAG* bag) {
    const ASN1_TYPE* attribute = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
    if (attribute == nullptr || attribute->type != V_ASN1_OCTET_STRING) return "";
    const ASN1_OCTET_STRING* id = attribute->value.octet_string;
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(id)),
                       static_cast<size_t>(ASN1_STRING_length(id)));
}

// The safe bags of one authenticated safe: plain data, or data encrypted
// with the password.
bags_ptr open_safe(PKCS7* safe, const char* password) {
    const int type = OBJ_obj2nid(safe->type);
    if (type == NID_pkcs7_data) return bags_ptr(PKCS12_unpack_p7data(safe));
    if (type != NID_pkcs7_encrypted || safe->d.encrypted == nullptr ||
        safe->d.encrypted->enc_data == nullptr) {
        return nullptr;
    }
    const PKCS7_ENC_CONTENT* content = safe->d.encrypted->enc_data;
    return bags_ptr(static_cast<STACK_OF(PKCS12_SAFEBAG)*>(PKCS12_item_decrypt_d2i_ex(
        content->algorithm, ASN1_ITEM_rptr(PKCS12_SAFEBAGS), password, -1, content->enc_data, 1,
        pfx_library(), nullptr)));
}

// Collects the certificates and keys of bags. False when a key cannot be
// decrypted or a bag is malformed.
bool collect(const STACK_OF(PKCS12_SAFEBAG) * bags, const char* password, int depth,
             pfx_contents* contents) {
    if (depth > kDeepestNesting) return false;
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
            case NID_certBag: {
                if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;
                x509_ptr certificate(PKCS12_SAFEBAG_get1_cert(bag));
                if (!certificate) return false;
                contents->certificates.push_back({std::move(certificate), local_key_id(bag)});
                break;
            }
            case NID_keyBag: {
                const PKCS8_PRIV_KEY_INFO* info = PKCS12_SAFEBAG_get0_p8inf(bag);
                key_ptr key = adopt_key(info ? EVP_PKCS82PKEY_ex(info, pfx_library(), nullptr) : nullptr);
                if (!key) return false;
                contents->keys.push_back({std::move(key), local_key_id(bag)});
                break;
            }
            case NID_pkcs8ShroudedKeyBag: {
                PKCS8_PRIV_KEY_INFO* info =
                    PKCS12_decrypt_skey_ex(bag, password, -1, pfx_library(), nullptr);
                if (info == nullptr) return false;
                key_ptr key = adopt_key(EVP_PKCS82PKEY_ex(info, pfx_library(), nullptr));
                PKCS8_PRIV_KEY_INFO_free(info);  // clears the key octets
                if (!key) return false;
                contents->keys.push_back({std::move(key), local_key_id(bag)});
                break;
            }
            case NID_safeContentsBag:
                if (!collect(PKCS12_SAFEBAG_get0_safes(bag), password, depth + 1, contents)) {
                    return false;
                }
                break;
            default:  // CRL and secret bags carry nothing for the stores
                break;
        }
    }
    return true;
}

// Links each key to its certificate: the one with the same local key ID,
// else the one whose public key it matches.
void link_keys(const pfx_contents& contents, const std::vector<cert_context*>& contexts,
               bool exportable) {
    for (const found_key& found : contents.keys) {
        cert_context* owner = nullptr;
        for (size_t i = 0; i < contexts.size() && owner == nullptr; ++i) {
            if (!found.local_key_id.empty() &&
                contents.certificates[i].local_key_id == found.local_key_id) {
                owner = contexts[i];
            }
        }
        for (size_t i = 0; i < contexts.size() && owner == nullptr; ++i) {
            if (!contexts[i]->key && X509_check_private_key(contexts[i]->x509, found.key.get()) == 1) {
                owner = contexts[i];
            }
        }
        if (owner == nullptr) continue;  // a key without its certificate cannot be stored
        owner->key = found.key;
        owner->key_exportable = exportable;
    }
    ERR_clear_error();
}

// The password the file was made with, as OpenSSL's own reader chooses it:
// an empty one may have been taken as no password at all or as "".
bool choose_password(PKCS12* pfx, const char* given, const char** chosen) {
    const bool empty = given == nullptr || *given == '\0';
    if (!PKCS12_mac_present(pfx)) {
        *chosen = empty ? nullptr : given;
        return true;
    }
    if (!empty) {
        *chosen = given;
        return PKCS12_verify_mac(pfx, given, -1) == 1;
    }
    if (PKCS12_verify_mac(pfx, nullptr, 0) == 1) {
        *chosen = nullptr;
        return true;
    }
    *chosen = "";
    return PKCS12_verify_mac(pfx, "", 0) == 1;
}

HCERTSTORE failed(win32_error error) {
    ERR_clear_error();
    cert_detail::set_last_error(error);
    return nullptr;
}

}  // namespace

bool PFXIsPFXBlob(const uint8_t* data, size_t size) { return decode(data, size) != nullptr; }

HCERTSTORE PFXImportCertStore(const uint8_t* data, size_t size, const char* password,
                              uint32_t flags) {
    if ((flags & ~kKnownImportFlags) != 0 ||
        (flags & (CRYPT_MACHINE_KEYSET | CRYPT_USER_KEYSET)) == (CRYPT_MACHINE_KEYSET | CRYPT_USER_KEYSET)) {
        return failed(E_INVALIDARG);
    }
    if (pfx_library() == nullptr) return failed(ERROR_NOT_ENOUGH_MEMORY);
    pkcs12_ptr pfx = decode(data, size);
    if (!pfx) return failed(CRYPT_E_BAD_ENCODE);

    const char* chosen = nullptr;
    if (!choose_password(pfx.get(), password, &chosen)) return failed(ERROR_INVALID_PASSWORD);
    // Without a MAC a wrong password only shows when decryption fails.
    const win32_error undecryptable = PKCS12_mac_present(pfx.get()) ? NTE_BAD_DATA : ERROR_INVALID_PASSWORD;

    authsafes_ptr safes(PKCS12_unpack_authsafes(pfx.get()));
    if (!safes) return failed(CRYPT_E_BAD_ENCODE);
    pfx_contents contents;
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        bags_ptr bags = open_safe(sk_PKCS7_value(safes.get(), i), chosen);
        if (!bags || !collect(bags.get(), chosen, 0, &contents)) return failed(undecryptable);
    }

    auto* store = new cert_store;
    for (const found_certificate& found : contents.certificates) {
        unsigned char* der = nullptr;
        const int length = i2d_X509(found.certificate.get(), &der);
        cert_context* context = length > 0 ? cert_detail::new_context(der, static_cast<size_t>(length)) : nullptr;
        OPENSSL_free(der);
        if (context == nullptr) {
            CertCloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG);
            return failed(CRYPT_E_BAD_ENCODE);
        }
        context->position = store->contexts.size();
        store->contexts.push_back(context);
    }
    link_keys(contents, store->contexts, (flags & CRYPT_EXPORTABLE) != 0);
    ERR_clear_error();
    cert_detail::set_last_error(ERROR_SUCCESS);
    return store;
}

}  // namespace tavrel::platform
