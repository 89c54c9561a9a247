// Importing the certificates of a PKCS #12 file into the local computer's
// stores: the first certificate of the file into the trusted root store,
// every later one into the personal store, each with its private key. The
// import dialog supplies the file, the password and the "Exportable" choice,
// answers the replace question and shows what the outcome asks for.
#pragma once

#include <cstddef>
#include <string>

#include "platform/cert_secret_text.h"
#include "platform/win32_codes.h"

namespace tavrel::certificates {

// Larger files are not taken for PKCS #12 files.
constexpr size_t kLargestPfxFile = 1024 * 1024;

enum class certificate_target { root, personal };

// Why an import stopped; the dialog shows the matching text.
enum class pfx_import_failure {
    none,
    not_a_pfx_file,              // box "The file is not a valid PFX file"
    cannot_open_pfx_store,       // box "The certificate Store pfx can't be open!!!"
    cannot_open_personal_store,  // error log "Cant open Certificate Store (MY)"
    cannot_open_root_store,      // error log "Cant open Certificate Store (ROOT)"
    cannot_add_certificate,      // error log "Can't add Certificate to the Store !"
};

class replace_question {
public:
    virtual ~replace_question() = default;
    // An equal certificate is already in target. True replaces it.
    virtual bool replace_existing(const std::string& friendly_name, certificate_target target) = 0;
};

struct pfx_import_outcome {
    int result = -1;  // the dialog's result: 1 when the whole file was imported, else -1
    pfx_import_failure failure = pfx_import_failure::none;
    platform::win32_error error = platform::ERROR_SUCCESS;  // the platform's reason
    std::string summary;  // to be shown when result is 1
};

// Imports the file at path. The password is only handed to the decoder.
pfx_import_outcome import_pfx_file(const std::string& path, const platform::secret_text& password,
                                   bool exportable, replace_question& question);

// The replace question for the certificate friendly_name, before translation:
// "Un Certificado equivalente a ( <name> ) existe en CERTIFICADOS RAIZ." or
// "... existe en CERTIFICADOS PERSONALES."
std::string replace_question_text(const std::string& friendly_name, certificate_target target);

}  // namespace tavrel::certificates
