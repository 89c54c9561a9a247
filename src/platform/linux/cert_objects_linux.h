// What a store handle and a certificate context hold on Linux, shared by the
// cert_*_linux.cpp files.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/cert_store.h"

namespace tavrel::platform {

struct cert_context {
    mutable std::atomic<int> references{1};
    std::vector<uint8_t> der;
    X509* x509 = nullptr;  // decoded from der
    size_t position = 0;   // its place in the store it was handed out from

    // The linked private key. A context of a temporary store holds it in
    // memory; a context of a system store names its entry in the folder and
    // the key stays in its file until it is asked for.
    std::shared_ptr<EVP_PKEY> key;
    bool key_exportable = false;
    std::string folder;  // system store folder, empty for a temporary store
    std::string entry;   // "<sequence>-<sha1>" in that folder

    ~cert_context() { X509_free(x509); }
};

struct cert_store {
    bool system = false;
    bool read_only = false;
    std::string folder;
    std::vector<cert_context*> contexts;  // one reference each, in order
};

namespace cert_detail {

void set_last_error(win32_error code);

// A new context (one reference) for the DER certificate, or nullptr when it
// does not decode.
cert_context* new_context(const uint8_t* der, size_t size);

// A context that shares the certificate and key of source but not its
// place: for adding it to another store.
cert_context* copy_context(const cert_context& source);

void release(const cert_context* context);

}  // namespace cert_detail
}  // namespace tavrel::platform
