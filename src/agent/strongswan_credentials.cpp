/*
 * Gathers the material for certificate authentication. It first finds the authority certificate by
 * name, then our certificate issued by it. It fills certificate_material with both PEMs, the
 * authority's DER subject and our private key. Each certificate context sits in a context_holder,
 * so it is freed on every return path. The key comes from its file when the store names one,
 * through read_key_file, and otherwise from cert_export_private_key. On failure reason names the
 * step, and material may already hold fields filled before it.
 */
#include "agent/strongswan_credentials.h"

#include <fcntl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "certificates/certificate_lookup.h"

namespace tavrel::agent {

using namespace platform;

namespace {

// Key files larger than 64 KiB are refused rather than read.
constexpr size_t largest_key_file = 64 * 1024;

// Frees a certificate context when it goes.
struct context_holder {
    PCCERT_CONTEXT context = nullptr;
    ~context_holder() {
        if (context) CertFreeCertificateContext(context);
    }
};

// Parses the stored DER with OpenSSL and re-encodes only the subject name. i2d_X509_NAME allocates
// der when handed a null pointer, hence OPENSSL_free. On a parse or encoding failure it returns
// false and leaves subject unchanged.
bool subject_of(PCCERT_CONTEXT certificate, std::vector<uint8_t>& subject) {
    const std::vector<uint8_t>& encoded = cert_encoded(certificate);
    const unsigned char* at = encoded.data();
    X509* parsed = d2i_X509(nullptr, &at, static_cast<long>(encoded.size()));
    if (!parsed) return false;
    unsigned char* der = nullptr;
    const int length = i2d_X509_NAME(X509_get_subject_name(parsed), &der);
    if (length > 0) subject.assign(der, der + length);
    OPENSSL_free(der);
    X509_free(parsed);
    return length > 0;
}

// The key file as the store keeps it: a regular file, never through a link.
bool read_key_file(const std::string& path, platform::secret_text& key, std::string& reason) {
    // O_NOFOLLOW makes open fail on a symbolic link. fstat then checks the opened descriptor
    // rather than the path, so the file tested is the file read.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<size_t>(st.st_size) > largest_key_file) {
        reason = "cannot read the private key of our certificate: " +
                 std::string(fd < 0 ? std::strerror(errno) : "not a key file");
        if (fd >= 0) close(fd);
        return false;
    }
    // The buffer is sized from fstat. A file that shrinks before reading ends leaves got short and
    // is refused, while bytes added later are not read.
    key = platform::secret_text::of_size(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < key.size()) {
        const ssize_t n = read(fd, key.data() + got, key.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got != key.size()) {
        key.clear();
        reason = "cannot read the private key of our certificate";
        return false;
    }
    return true;
}

}  // namespace

bool gather_certificates(const std::string& authority_name, certificate_material& material,
                         std::string& reason) {
    context_holder authority{certificates::find_authority_certificate(authority_name)};
    if (!authority.context) {
        reason = "no certificate of the authority \"" + authority_name + "\" in the Root store";
        return false;
    }
    material.authority_pem = cert_pem(authority.context);
    if (material.authority_pem.empty() || !subject_of(authority.context, material.authority_subject)) {
        reason = "the certificate of the authority \"" + authority_name + "\" cannot be read";
        return false;
    }

    context_holder own{certificates::find_personal_certificate(authority_name)};
    if (!own.context) {
        reason = "no certificate with a private key issued by \"" + authority_name + "\" in the MY store";
        return false;
    }
    material.own_pem = cert_pem(own.context);
    const std::string key_file = cert_private_key_file(own.context);
    // A key file path takes precedence: its read decides the outcome, and export is not tried.
    if (!key_file.empty()) return read_key_file(key_file, material.own_key_pem, reason);
    if (cert_export_private_key(own.context, &material.own_key_pem) != ERROR_SUCCESS) {
        reason = "the private key of our certificate cannot be read";
        return false;
    }
    return true;
}

}  // namespace tavrel::agent
