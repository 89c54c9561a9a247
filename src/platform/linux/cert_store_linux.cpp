// The system certificate stores "Root" and "MY" as folders of PEM files
// (see cert_store_folder_linux.h for the layout), and the certificate
// contexts handed out from them and from temporary stores.
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <strings.h>
#include <unistd.h>

#include <cerrno>

#include "platform/cert_store.h"
#include "platform/linux/cert_objects_linux.h"
#include "platform/linux/cert_store_folder_linux.h"

namespace tavrel::platform {

namespace {

// Each thread sees only the code from its own last call, which cert_last_error returns.
thread_local win32_error last_error = ERROR_SUCCESS;

// The location bits of the open flags; CertOpenStore accepts only CERT_SYSTEM_STORE_LOCAL_MACHINE
// there.
constexpr uint32_t kLocationMask = 0x00FF0000;
constexpr uint32_t kKnownOpenFlags =
    kLocationMask | CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG;

// The store's name as its folder is called, or nullptr for an unknown store.
const char* canonical_store_name(const char* name) {
    // The comparison ignores case, but the known constant is returned, so any spelling opens the
    // same folder.
    for (const char* known : {kRootStoreName, kPersonalStoreName}) {
        if (strcasecmp(name, known) == 0) return known;
    }
    return nullptr;
}

bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as failure rather than being retried without end.
        if (written <= 0) return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

bool write_certificate_pem(int fd, X509* certificate) {
    // BIO_NOCLOSE leaves the descriptor to write_file, which syncs and closes it; the flush sends
    // the buffered PEM out before that.
    BIO* bio = BIO_new_fd(fd, BIO_NOCLOSE);
    const bool written = bio && PEM_write_bio_X509(bio, certificate) == 1 && BIO_flush(bio) == 1;
    BIO_free(bio);
    return written;
}

// Writes the private key linked to context into fd as PKCS #8 PEM: straight
// from memory for a temporary store's context, copied from its file for a
// system store's.
bool write_private_key(int fd, const cert_context& context) {
    if (context.key) {
        BIO* bio = BIO_new_fd(fd, BIO_NOCLOSE);
        // No cipher or passphrase is given, so the key is written unencrypted, in the file that
        // write_entry creates with mode 0600.
        const bool written =
            bio &&
            PEM_write_bio_PrivateKey(bio, context.key.get(), nullptr, nullptr, 0, nullptr,
                                     nullptr) == 1 &&
            BIO_flush(bio) == 1;
        BIO_free(bio);
        return written;
    }
    // The state picks which file to copy, the non-exportable one when both exist, and its bytes
    // are copied unchanged.
    const cert_folder::key_state state = cert_folder::read_key_state(context.folder, context.entry);
    secret_text key;
    const std::string path = cert_folder::key_path(context.folder, context.entry,
                                                   state == cert_folder::key_state::exportable);
    if (cert_folder::read_key_file(path, &key) != ERROR_SUCCESS) return false;
    return write_all(fd, key.c_str(), key.size());
}

// Which key a context brings along: none, or one that is or is not
// exportable. The caller holds the lock of the context's folder if needed
// (a writer may be adding from the very store it has locked).
cert_folder::key_state key_state_of(const cert_context& context) {
    // A key held in memory comes before any files in the context's folder.
    if (context.key) {
        return context.key_exportable ? cert_folder::key_state::exportable
                                      : cert_folder::key_state::kept;
    }
    if (!context.folder.empty()) return cert_folder::read_key_state(context.folder, context.entry);
    return cert_folder::key_state::none;
}

// Writes the entry `name` of a system store: the key first (or removes the
// one there when the certificate comes without one), then the certificate,
// so a reader that finds the certificate finds its key.
win32_error write_entry(const std::string& folder, const std::string& name,
                        const cert_context& context) {
    // The key state is read before any file of name changes, which matters when the context is
    // itself an entry of this folder.
    const cert_folder::key_state state = key_state_of(context);
    win32_error error = ERROR_SUCCESS;
    if (state == cert_folder::key_state::none) {
        // A certificate without a key removes both key files, so a replaced entry keeps no old
        // key.
        error = cert_folder::remove_file(cert_folder::key_path(folder, name, false));
        if (error == ERROR_SUCCESS) {
            error = cert_folder::remove_file(cert_folder::key_path(folder, name, true));
        }
    } else {
        const bool exportable = state == cert_folder::key_state::exportable;
        error = cert_folder::write_file(folder, cert_folder::key_path(folder, name, exportable),
                                        0600, [&](int fd) { return write_private_key(fd, context); });
        // The other kind is removed only after the new file is in place; a crash in between leaves
        // both, and the non-exportable one then counts.
        if (error == ERROR_SUCCESS) {
            error = cert_folder::remove_file(cert_folder::key_path(folder, name, !exportable));
        }
    }
    if (error == ERROR_SUCCESS) {
        error = cert_folder::write_file(folder, cert_folder::certificate_path(folder, name), 0644,
                                        [&](int fd) { return write_certificate_pem(fd, context.x509); });
    }
    // The folder is synced even after a failure, so files already renamed are durable.
    cert_folder::sync_folder(folder);
    return error;
}

// The context that store hands out for a certificate it now holds at
// `position`.
cert_context* stored_copy(const cert_store& store, const cert_context& source,
                          const std::string& entry, size_t position) {
    cert_context* copy = cert_detail::copy_context(source);
    if (copy == nullptr) return nullptr;
    copy->position = position;
    // For a temporary store the copy keeps the source's folder and entry, so a context taken from
    // a system store still reads its key from there.
    if (store.system) {
        // The key now lives in the store's file.
        copy->key.reset();
        copy->key_exportable = false;
        copy->folder = store.folder;
        copy->entry = entry;
    }
    return copy;
}

// Puts copy into the store's list: in place of the context of the same
// entry (or the same certificate, for a temporary store), else at the end.
void place(cert_store* store, cert_context* copy) {
    for (size_t i = 0; i < store->contexts.size(); ++i) {
        const cert_context* held = store->contexts[i];
        // A system store matches by entry name, so a rewritten entry replaces its context; a
        // temporary store matches by DER.
        const bool same = store->system ? held->entry == copy->entry : held->der == copy->der;
        if (same) {
            // This corrects the position passed to stored_copy to the slot actually taken.
            copy->position = i;
            // Only the store's reference is dropped; a caller that holds its own reference keeps a
            // usable context.
            cert_detail::release(held);
            store->contexts[i] = copy;
            return;
        }
    }
    copy->position = store->contexts.size();
    store->contexts.push_back(copy);
}

bool hand_out(cert_context* copy, PCCERT_CONTEXT* stored_context) {
    // The store keeps its own reference, and the caller gets a separate one to free.
    if (stored_context) *stored_context = CertDuplicateCertificateContext(copy);
    cert_detail::set_last_error(ERROR_SUCCESS);
    return true;
}

bool fail(win32_error error) {
    cert_detail::set_last_error(error);
    return false;
}

bool add_to_temporary_store(cert_store* store, const cert_context& context, uint32_t disposition,
                            PCCERT_CONTEXT* stored_context) {
    for (const cert_context* held : store->contexts) {
        // Only CERT_STORE_ADD_NEW fails on a duplicate; with CERT_STORE_ADD_REPLACE_EXISTING,
        // place swaps out the old context.
        if (held->der == context.der && disposition == CERT_STORE_ADD_NEW) {
            return fail(CRYPT_E_EXISTS);
        }
    }
    cert_context* copy = stored_copy(*store, context, "", store->contexts.size());
    if (copy == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY);
    place(store, copy);
    return hand_out(copy, stored_context);
}

bool add_to_system_store(cert_store* store, const cert_context& context, uint32_t disposition,
                         PCCERT_CONTEXT* stored_context) {
    // The exclusive lock covers lookup, naming and writing, so two writers cannot choose the same
    // sequence.
    const cert_folder::store_lock lock(store->folder, true);
    if (!lock.held()) return fail(lock.error());
    // Temporaries are removed only while the exclusive lock is held, when no other writer can be
    // filling one.
    cert_folder::remove_leftovers(store->folder);

    // The store's present content decides, not what this handle saw at opening.
    const std::string sha1 = cert_folder::sha1_hex(context.der);
    if (sha1.empty()) return fail(NTE_BAD_DATA);
    const std::vector<cert_folder::entry> entries = cert_folder::list_entries(store->folder);
    std::string name;
    for (const cert_folder::entry& existing : entries) {
        std::vector<uint8_t> der;
        // The SHA-1 in the name narrows the search, and reading back and comparing DER confirms
        // it; an entry whose file fails the check never matches.
        if (existing.sha1 == sha1 && cert_folder::read_certificate(store->folder, existing.name, &der) &&
            der == context.der) {
            name = existing.name;
            break;
        }
    }
    if (!name.empty() && disposition == CERT_STORE_ADD_NEW) return fail(CRYPT_E_EXISTS);
    // When a match was found its name is reused, so the certificate keeps its place in the order.
    if (name.empty()) {
        // A new entry takes one past the highest sequence: entries 00000003 and 00000005 give
        // 00000006, and an empty store starts at 1.
        const unsigned long sequence = entries.empty() ? 1 : entries.back().sequence + 1;
        name = cert_folder::entry_name(sequence, sha1);
    }

    // The files change before this handle's list does; on failure the list stays as it was.
    if (const win32_error error = write_entry(store->folder, name, context); error != ERROR_SUCCESS) {
        return fail(error);
    }
    // This handle's list may lack entries added by others since it was opened; place then appends.
    cert_context* copy = stored_copy(*store, context, name, store->contexts.size());
    if (copy == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY);
    place(store, copy);
    return hand_out(copy, stored_context);
}

}  // namespace

namespace cert_detail {

void set_last_error(win32_error code) { last_error = code; }

cert_context* new_context(const uint8_t* der, size_t size) {
    const unsigned char* cursor = der;
    // d2i_X509 moves the cursor forward, which is why it gets a copy of der rather than der
    // itself.
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(size));
    if (certificate == nullptr) return nullptr;
    auto* context = new cert_context;
    context->x509 = certificate;
    context->der.assign(der, der + size);
    return context;
}

cert_context* copy_context(const cert_context& source) {
    // The parsed certificate is shared through its reference count rather than parsed again.
    if (X509_up_ref(source.x509) != 1) return nullptr;
    auto* copy = new cert_context;
    copy->x509 = source.x509;
    copy->der = source.der;
    copy->key = source.key;
    copy->key_exportable = source.key_exportable;
    copy->folder = source.folder;
    copy->entry = source.entry;
    return copy;
}

void release(const cert_context* context) {
    // fetch_sub returns the old count, so 1 means this call dropped the last reference.
    if (context && context->references.fetch_sub(1) == 1) delete context;
}

}  // namespace cert_detail

win32_error cert_last_error() { return last_error; }

HCERTSTORE CertOpenStore(uint32_t provider, uint32_t encoding_type, uintptr_t crypt_provider,
                         uint32_t flags, const char* store_name) {
    // Any flag outside kKnownOpenFlags, another location or a null name fails with E_INVALIDARG.
    if (provider != CERT_STORE_PROV_SYSTEM || (flags & ~kKnownOpenFlags) != 0 ||
        (flags & kLocationMask) != CERT_SYSTEM_STORE_LOCAL_MACHINE || store_name == nullptr) {
        cert_detail::set_last_error(E_INVALIDARG);
        return nullptr;
    }
    const char* canonical = canonical_store_name(store_name);
    if (canonical == nullptr) {
        cert_detail::set_last_error(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    std::string folder;
    if (const win32_error error = cert_folder::prepare(canonical, &folder); error != ERROR_SUCCESS) {
        cert_detail::set_last_error(error);
        return nullptr;
    }
    // A shared lock keeps writers out while the folder is listed and read, so no half-written
    // entry is seen; it is released when the function returns.
    const cert_folder::store_lock lock(folder, false);
    if (!lock.held()) {
        cert_detail::set_last_error(lock.error());
        return nullptr;
    }

    auto* store = new cert_store;
    store->system = true;
    store->read_only = (flags & CERT_STORE_READONLY_FLAG) != 0;
    store->folder = folder;
    for (const cert_folder::entry& entry : cert_folder::list_entries(folder)) {
        std::vector<uint8_t> der;
        // An entry that does not read back as its name says is passed over.
        if (!cert_folder::read_certificate(folder, entry.name, &der)) continue;
        cert_context* context = cert_detail::new_context(der.data(), der.size());
        // A certificate whose DER fails to parse a second time is skipped as well.
        if (context == nullptr) continue;
        context->folder = folder;
        context->entry = entry.name;
        // Positions follow the order of the list, and CertEnumCertificatesInStore uses them to
        // find the next context.
        context->position = store->contexts.size();
        store->contexts.push_back(context);
    }
    cert_detail::set_last_error(ERROR_SUCCESS);
    return store;
}

bool CertCloseStore(HCERTSTORE store, uint32_t flags) {
    if (store == nullptr) return true;
    // Only the store's references are dropped; contexts already handed out last until their
    // holders free them.
    for (const cert_context* context : store->contexts) cert_detail::release(context);
    delete store;
    cert_detail::set_last_error(ERROR_SUCCESS);
    return true;
}

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous) {
    // position is read before release, which may delete previous; a previous at 2 asks for index
    // 3.
    const size_t next = previous ? previous->position + 1 : 0;
    // previous is given up on every call, failures included.
    cert_detail::release(previous);
    if (store == nullptr) {
        cert_detail::set_last_error(E_INVALIDARG);
        return nullptr;
    }
    if (next >= store->contexts.size()) {
        cert_detail::set_last_error(CRYPT_E_NOT_FOUND);
        return nullptr;
    }
    // Each context returned carries its own reference, which the next call or
    // CertFreeCertificateContext releases.
    return CertDuplicateCertificateContext(store->contexts[next]);
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context) {
    if (context) context->references.fetch_add(1);
    return context;
}

bool CertFreeCertificateContext(PCCERT_CONTEXT context) {
    cert_detail::release(context);
    return true;
}

bool CertAddCertificateContextToStore(HCERTSTORE store, PCCERT_CONTEXT context,
                                      uint32_t disposition, PCCERT_CONTEXT* stored_context) {
    // It is cleared first, so every failure leaves the out parameter null.
    if (stored_context) *stored_context = nullptr;
    if (store == nullptr || context == nullptr ||
        (disposition != CERT_STORE_ADD_NEW && disposition != CERT_STORE_ADD_REPLACE_EXISTING)) {
        return fail(E_INVALIDARG);
    }
    // The check comes before dispatch, so a read-only store is never locked or written.
    if (store->read_only) return fail(E_ACCESSDENIED);
    return store->system ? add_to_system_store(store, *context, disposition, stored_context)
                         : add_to_temporary_store(store, *context, disposition, stored_context);
}

const std::vector<uint8_t>& cert_encoded(PCCERT_CONTEXT context) { return context->der; }

std::string cert_pem(PCCERT_CONTEXT context) {
    BIO* bio = BIO_new(BIO_s_mem());
    std::string text;
    if (bio && PEM_write_bio_X509(bio, context->x509) == 1) {
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        if (size > 0) text.assign(data, static_cast<size_t>(size));
    }
    BIO_free(bio);
    return text;
}

bool cert_has_private_key(PCCERT_CONTEXT context) {
    if (context == nullptr) return false;
    // Without a folder, only a key held in memory counts.
    if (context->folder.empty()) return context->key != nullptr;
    // The shared lock keeps a writer from being between writing one key file and removing the
    // other while the state is read.
    const cert_folder::store_lock lock(context->folder, false);
    return lock.held() && key_state_of(*context) != cert_folder::key_state::none;
}

win32_error cert_export_private_key(PCCERT_CONTEXT context, secret_text* key_pem) {
    key_pem->clear();
    if (context == nullptr) return E_INVALIDARG;
    if (context->key) {
        // A non-exportable key held in memory is never written out.
        if (!context->key_exportable) return NTE_BAD_KEY_STATE;
        BIO* bio = BIO_new(BIO_s_secmem());
        win32_error result = NTE_BAD_DATA;
        if (bio && PEM_write_bio_PrivateKey(bio, context->key.get(), nullptr, nullptr, 0, nullptr,
                                            nullptr) == 1) {
            char* data = nullptr;
            const long size = BIO_get_mem_data(bio, &data);
            if (size > 0) {
                key_pem->assign(data, static_cast<size_t>(size));
                result = ERROR_SUCCESS;
            }
        }
        BIO_free(bio);  // clears its buffer
        return result;
    }
    if (context->folder.empty()) return NTE_NO_KEY;
    const cert_folder::store_lock lock(context->folder, false);
    if (!lock.held()) return lock.error();
    // The non-exportable file wins, so an entry left with both key files refuses export.
    switch (cert_folder::read_key_state(context->folder, context->entry)) {
        case cert_folder::key_state::none: return NTE_NO_KEY;
        case cert_folder::key_state::kept: return NTE_BAD_KEY_STATE;
        case cert_folder::key_state::exportable: break;
    }
    return cert_folder::read_key_file(cert_folder::key_path(context->folder, context->entry, true),
                                      key_pem);
}

std::string cert_private_key_file(PCCERT_CONTEXT context) {
    if (context == nullptr || context->folder.empty()) return "";
    // The path is chosen under a shared lock, with the same preference for the non-exportable file
    // as read_key_state; no key gives an empty string.
    const cert_folder::store_lock lock(context->folder, false);
    if (!lock.held()) return "";
    switch (cert_folder::read_key_state(context->folder, context->entry)) {
        case cert_folder::key_state::none: return "";
        case cert_folder::key_state::kept:
            return cert_folder::key_path(context->folder, context->entry, false);
        case cert_folder::key_state::exportable:
            return cert_folder::key_path(context->folder, context->entry, true);
    }
    return "";
}

}  // namespace tavrel::platform
