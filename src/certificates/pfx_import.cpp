#include "certificates/pfx_import.h"

#include <cstdio>
#include <vector>

#include "certificates/certificate_name.h"
#include "certificates/store_handle.h"
#include "platform/cert_file.h"
#include "platform/cert_store.h"

namespace tavrel::certificates {

using namespace tavrel::platform;

namespace {

pfx_import_outcome stopped(pfx_import_failure failure, win32_error error, std::string summary) {
    pfx_import_outcome outcome;
    outcome.result = -1;
    outcome.failure = failure;
    outcome.error = error;
    outcome.summary = std::move(summary);
    return outcome;
}

}  // namespace

std::string replace_question_text(const std::string& friendly_name, certificate_target target) {
    return "Un Certificado equivalente a ( " + friendly_name + " ) existe en " +
           (target == certificate_target::root ? "CERTIFICADOS RAIZ." : "CERTIFICADOS PERSONALES.");
}

pfx_import_outcome import_pfx_file(const std::string& path, const secret_text& password,
                                   bool exportable, replace_question& question) {
    // Released in reverse order: the temporary store, "MY", "Root", then the file's data.
    std::vector<uint8_t> data;
    store_handle root;
    store_handle personal;
    store_handle imported;

    // 1. The summary's opening line.
    std::string summary = " IMPORTANDO CERTIFICADOS\n";

    // 2. The whole file, opened as a plain file.
    const win32_error read_error = read_certificate_file(path, kLargestPfxFile, &data);

    // 3. It must be readable and hold PKCS #12 data.
    if (read_error != ERROR_SUCCESS) {
        return stopped(pfx_import_failure::not_a_pfx_file, read_error, summary);
    }
    if (!PFXIsPFXBlob(data.data(), data.size())) {
        return stopped(pfx_import_failure::not_a_pfx_file, CRYPT_E_BAD_ENCODE, summary);
    }

    // 4. Keys go to the machine's key set, exportable only when asked for.
    const uint32_t flags = CRYPT_MACHINE_KEYSET | (exportable ? CRYPT_EXPORTABLE : 0);

    // 5.-6. Decode the file into a temporary store with the password.
    imported.reset(PFXImportCertStore(data.data(), data.size(), password.c_str(), flags));
    if (!imported) return stopped(pfx_import_failure::cannot_open_pfx_store, cert_last_error(), summary);

    // 7. The personal store.
    personal.reset(open_machine_store(kPersonalStoreName));
    if (!personal) {
        return stopped(pfx_import_failure::cannot_open_personal_store, cert_last_error(), summary);
    }

    // 8. The trusted root store.
    root.reset(open_machine_store(kRootStoreName));
    if (!root) return stopped(pfx_import_failure::cannot_open_root_store, cert_last_error(), summary);

    // 9. Each certificate by its position: the first to "Root", the others to "MY".
    unsigned long index = 0;
    PCCERT_CONTEXT certificate = nullptr;
    while ((certificate = CertEnumCertificatesInStore(imported.get(), certificate)) != nullptr) {
        // 9.1 Its number and friendly name.
        const std::string name = certificate_friendly_name(certificate);
        char number[32];
        std::snprintf(number, sizeof number, "%lu", index + 1);
        summary += std::string(number) + ".- " + name + " ";

        // 9.2 The target store.
        const certificate_target target = index == 0 ? certificate_target::root : certificate_target::personal;
        HCERTSTORE store = target == certificate_target::root ? root.get() : personal.get();
        const bool to_root = target == certificate_target::root;

        // 9.3 Add it as a new certificate, with the link to its key.
        if (CertAddCertificateContextToStore(store, certificate, CERT_STORE_ADD_NEW, nullptr)) {
            // 9.4
            summary += std::string("Importado Exitósamente") +
                       (to_root ? " a CERTIFICADOS RAIZ.\n" : " a CERTIFICADOS PERSONALES.\n");
        } else if (const win32_error error = cert_last_error(); error == CRYPT_E_EXISTS) {
            // 9.5 An equal certificate is there: ask.
            if (question.replace_existing(name, target)) {
                // 9.6 Replace it.
                if (!CertAddCertificateContextToStore(store, certificate, CERT_STORE_ADD_REPLACE_EXISTING,
                                                      nullptr)) {
                    const win32_error replace_error = cert_last_error();
                    CertFreeCertificateContext(certificate);
                    return stopped(pfx_import_failure::cannot_add_certificate, replace_error, summary);
                }
                summary += std::string("Reemplazdo ") +
                           (to_root ? " en CERTIFICADOS RAIZ.\n" : " en CERTIFICADOS PERSONALES.\n");
            } else {
                // 9.7 Keep the one there.
                summary += "No ha sido Reemplazado.\n";
            }
        } else {
            // 9.8 Any other failure stops the import.
            CertFreeCertificateContext(certificate);
            return stopped(pfx_import_failure::cannot_add_certificate, error, summary);
        }
        ++index;
    }

    // 10. Done: the summary is to be shown.
    pfx_import_outcome outcome;
    outcome.result = 1;
    outcome.summary = std::move(summary);
    // 11. The stores and the file's data are released as their holders go.
    return outcome;
}

}  // namespace tavrel::certificates
