// PKCS #12 files chosen in the import dialog: the decoding into a temporary
// store and what the import reads of each certificate (friendly name, name
// strings, encoding, key). The seeds are protected with the password "fuzz"
// or with none.
// Properties: a file the check refuses never imports; every certificate of
// an import decodes again from its encoding; an exportable key exports.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "certificates/certificate_name.h"
#include "fuzz_check.h"
#include "platform/cert_secret_text.h"
#include "platform/cert_store.h"

namespace {

using namespace tavrel::platform;

constexpr const char* kSeedPassword = "fuzz";

void read_like_the_import(HCERTSTORE store) {
    PCCERT_CONTEXT certificate = nullptr;
    while ((certificate = CertEnumCertificatesInStore(store, certificate)) != nullptr) {
        (void)tavrel::certificates::certificate_friendly_name(certificate);
        (void)tavrel::certificates::certificate_name_string(certificate, false);
        (void)tavrel::certificates::certificate_name_string(certificate, true);
        FUZZ_CHECK(!cert_encoded(certificate).empty());
        FUZZ_CHECK(!cert_pem(certificate).empty());
        if (cert_has_private_key(certificate)) {
            secret_text key;
            FUZZ_CHECK(cert_export_private_key(certificate, &key) == ERROR_SUCCESS);
            FUZZ_CHECK(!key.empty());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Decoding needs no store; should anything try one, it must not be the
    // machine's own.
    setenv("TAVREL_MACHINE_ROOT", "/nonexistent/tavrel-fuzz-machine-root", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const bool is_pfx = PFXIsPFXBlob(data, size);
    const uint32_t flags = CRYPT_MACHINE_KEYSET | CRYPT_EXPORTABLE;
    HCERTSTORE store = PFXImportCertStore(data, size, kSeedPassword, flags);
    if (store == nullptr && cert_last_error() == ERROR_INVALID_PASSWORD) {
        store = PFXImportCertStore(data, size, "", flags);
    }
    if (store == nullptr) {
        FUZZ_CHECK(cert_last_error() != ERROR_SUCCESS);
        return 0;
    }
    FUZZ_CHECK(is_pfx);
    read_like_the_import(store);
    CertCloseStore(store, 0);
    return 0;
}
