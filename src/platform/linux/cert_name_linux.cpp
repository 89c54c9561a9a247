// CertGetNameString: one attribute of a certificate's subject or issuer name,
// or its friendly display name, as UTF-8 text in the caller's buffer.
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>

#include "platform/cert_store.h"
#include "platform/linux/cert_objects_linux.h"

namespace tavrel::platform {

namespace {

// The text of the first value of the attribute `object` in name; "" when absent.
std::string first_value(const X509_NAME* name, const ASN1_OBJECT* object) {
    const int index = X509_NAME_get_index_by_OBJ(name, object, -1);
    if (index < 0) return "";
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0) return "";
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
    OPENSSL_free(utf8);
    // A C string ends at the first zero, however the value was encoded.
    text.resize(std::strlen(text.c_str()));
    return text;
}

std::string attribute_text(const X509_NAME* name, const char* object_identifier) {
    if (object_identifier == nullptr) return "";
    ASN1_OBJECT* object = OBJ_txt2obj(object_identifier, 1);  // dotted numbers only
    if (object == nullptr) return "";
    std::string text = first_value(name, object);
    ASN1_OBJECT_free(object);
    return text;
}

// The common name, else the first present of organisational unit,
// organisation and e-mail address.
std::string friendly_display_text(const X509_NAME* name) {
    for (const int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName,
                          NID_pkcs9_emailAddress}) {
        std::string text = first_value(name, OBJ_nid2obj(nid));
        if (!text.empty()) return text;
    }
    return "";
}

// Length of the longest prefix of text that fits in limit bytes without
// splitting a UTF-8 sequence.
size_t fitting_length(const std::string& text, size_t limit) {
    if (text.size() <= limit) return text.size();
    size_t length = limit;
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    return length;
}

}  // namespace

uint32_t CertGetNameString(PCCERT_CONTEXT context, uint32_t type, uint32_t flags,
                           const void* type_parameter, char* name, uint32_t name_size) {
    std::string text;
    if (context == nullptr ||
        (type != CERT_NAME_ATTR_TYPE && type != CERT_NAME_FRIENDLY_DISPLAY_TYPE)) {
        cert_detail::set_last_error(E_INVALIDARG);
    } else {
        const X509_NAME* source = (flags & CERT_NAME_ISSUER_FLAG) ? X509_get_issuer_name(context->x509)
                                                                  : X509_get_subject_name(context->x509);
        text = type == CERT_NAME_ATTR_TYPE
                   ? attribute_text(source, static_cast<const char*>(type_parameter))
                   : friendly_display_text(source);
        cert_detail::set_last_error(ERROR_SUCCESS);
    }
    if (name == nullptr || name_size == 0) return static_cast<uint32_t>(text.size() + 1);
    const size_t length = fitting_length(text, name_size - 1);
    std::memcpy(name, text.data(), length);
    name[length] = '\0';
    return static_cast<uint32_t>(length + 1);
}

}  // namespace tavrel::platform
